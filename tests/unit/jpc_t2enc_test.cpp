// Tier-2 encoder: packets of hand-built tiles are parsed back by a plain
// packet reader in this file (bit reader with stuffing and tag-tree decoder)
// and compared with the pass layout they were built from: inclusion over
// several layers, missing bit planes, pass counts, Lblock growth, segment
// lengths at terminated passes, SOP/EPH, bodies; exact bits of small cases;
// trial encodings undone by save/restore; the tile's packet order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/enc/jpc_enc.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/t2/jpc_t2enc.h"
#include "jpc/t2/jpc_tagtree.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"

namespace {

std::string stream_bytes(lorq_stream_t *s) {
  lorq_stream_flush(s);
  auto *mo = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return std::string(reinterpret_cast<char *>(mo->buf_), static_cast<size_t>(mo->len_));
}

lorq_stream_t *open_bytes(const std::string &data) {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  if (!data.empty()) lorq_stream_write(s, data.data(), static_cast<int>(data.size()));
  lorq_stream_rewind(s);
  return s;
}

// Bits written through a bit writer by f, read back with a bit reader (so
// stuffing is undone) as a string of 0s and 1s of the given length.
std::string written_bits(const std::function<int(jpc_bitstream_t *)> &f, int nbits, int *ret) {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  jpc_bitstream_t *w = jpc_bitstream_sopen(s, "w");
  *ret = f(w);
  jpc_bitstream_close(w);
  const std::string bytes = stream_bytes(s);
  lorq_stream_close(s);
  lorq_stream_t *in = open_bytes(bytes);
  jpc_bitstream_t *r = jpc_bitstream_sopen(in, "r");
  std::string bits;
  for (int i = 0; i < nbits; ++i) bits += jpc_bitstream_getbit(r) ? '1' : '0';
  jpc_bitstream_close(r);
  lorq_stream_close(in);
  return bits;
}

// ---------------------------------------------------------------------------
// A hand-built tile. Every level has one band (level 0) or three, every band
// the same precinct count; precinct grids and passes come from callbacks.

struct PassLayout {
  int len;    // bytes the pass adds to the block's stream
  int term;   // segment terminated after the pass
  int lyrno;  // layer carrying the pass, -1 for none
};

struct CblkLayout {
  int numimsbs = 0;
  std::vector<PassLayout> passes;
};

struct Shape {
  int numcomps = 1;
  int numrlvls = 1;
  int numprcs = 1;
  int numlyrs = 1;
  // Code-block grid of a precinct (0 x 0 for none) and whether a band has
  // samples.
  std::function<std::pair<int, int>(int c, int r, int b, int p)> grid = [](int, int, int, int) {
    return std::make_pair(1, 1);
  };
  std::function<bool(int c, int r, int b)> hassamples = [](int, int, int) { return true; };
  std::function<CblkLayout(int c, int r, int b, int p, int k)> cblk;
};

// Byte k of the coded data of a code block with the given id.
unsigned char data_byte(int id, int k) { return static_cast<unsigned char>((id * 131 + k * 7 + (k >> 3)) & 0xff); }

struct Tile {
  Shape shape;
  jpc_enc_cp_t cp{};
  std::vector<jpc_enc_ccp_t> ccps;
  jpc_enc_t enc{};
  jpc_enc_tile_t tile{};
  std::vector<jpc_enc_cblk_t *> allcblks;

  explicit Tile(const Shape &s) : shape(s) {
    ccps.resize(static_cast<size_t>(s.numcomps));
    for (auto &ccp : ccps) ccp.sampgrdstepx = ccp.sampgrdstepy = 1;
    cp.numcmpts = static_cast<uint16_t>(s.numcomps);
    cp.ccps = ccps.data();
    enc.cp = &cp;
    enc.curtile = &tile;
    tile.brx = tile.bry = 64;
    tile.numlyrs = s.numlyrs;
    tile.numtcmpts = s.numcomps;
    tile.tcmpts = new jpc_enc_tcmpt_t[s.numcomps]();
    int id = 0;
    for (int c = 0; c < s.numcomps; ++c) {
      jpc_enc_tcmpt_t *tcmpt = &tile.tcmpts[c];
      tcmpt->tile = &tile;
      tcmpt->numrlvls = s.numrlvls;
      tcmpt->rlvls = new jpc_enc_rlvl_t[s.numrlvls]();
      for (int r = 0; r < s.numrlvls; ++r) {
        jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
        rlvl->tcmpt = tcmpt;
        rlvl->numprcs = s.numprcs;
        rlvl->numhprcs = s.numprcs;
        rlvl->numvprcs = s.numprcs ? 1 : 0;
        rlvl->prcwidthexpn = rlvl->prcheightexpn = 15;
        rlvl->numbands = r ? 3 : 1;
        rlvl->bands = new jpc_enc_band_t[rlvl->numbands]();
        for (int b = 0; b < rlvl->numbands; ++b) {
          jpc_enc_band_t *band = &rlvl->bands[b];
          band->rlvl = rlvl;
          band->numbps = 12;
          if (!s.hassamples(c, r, b)) continue;
          band->data = lorq_matrix_create(1, 1);
          if (s.numprcs == 0) continue;
          band->prcs = new jpc_enc_prc_t[s.numprcs]();
          for (int p = 0; p < s.numprcs; ++p) {
            jpc_enc_prc_t *prc = &band->prcs[p];
            prc->band = band;
            auto [w, h] = s.grid(c, r, b, p);
            if (w == 0 || h == 0) continue;
            prc->numhcblks = w;
            prc->numvcblks = h;
            prc->numcblks = w * h;
            prc->incltree = jpc_tagtree_create(w, h);
            prc->nlibtree = jpc_tagtree_create(w, h);
            prc->savincltree = jpc_tagtree_create(w, h);
            prc->savnlibtree = jpc_tagtree_create(w, h);
            prc->cblks = new jpc_enc_cblk_t[prc->numcblks]();
            for (int k = 0; k < prc->numcblks; ++k) {
              jpc_enc_cblk_t *cblk = &prc->cblks[k];
              cblk->prc = prc;
              const CblkLayout lay = s.cblk(c, r, b, p, k);
              cblk->numbps = band->numbps - lay.numimsbs;
              cblk->numpasses = static_cast<int>(lay.passes.size());
              cblk->passes = new jpc_enc_pass_t[lay.passes.size() + 1]();
              int pos = 0;
              for (size_t n = 0; n < lay.passes.size(); ++n) {
                jpc_enc_pass_t *pass = &cblk->passes[n];
                pass->start = pos;
                pos += lay.passes[n].len;
                pass->end = pos;
                pass->term = lay.passes[n].term;
                pass->lyrno = lay.passes[n].lyrno;
              }
              cblk->bytes = static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(pos) + 1));
              cblk->numbytes = pos;
              for (int i = 0; i < pos; ++i) cblk->bytes[i] = static_cast<unsigned char>(data_byte(id, i));
              ++id;
              allcblks.push_back(cblk);
            }
          }
        }
      }
    }
  }

  ~Tile() {
    if (tile.pi) jpc_pi_destroy(tile.pi);
    for (int c = 0; c < shape.numcomps; ++c) {
      jpc_enc_tcmpt_t *tcmpt = &tile.tcmpts[c];
      for (int r = 0; r < shape.numrlvls; ++r) {
        jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
        for (int b = 0; b < rlvl->numbands; ++b) {
          jpc_enc_band_t *band = &rlvl->bands[b];
          for (int p = 0; band->prcs && p < rlvl->numprcs; ++p) {
            jpc_enc_prc_t *prc = &band->prcs[p];
            for (int k = 0; k < prc->numcblks; ++k) {
              lorq_free(prc->cblks[k].bytes);
              delete[] prc->cblks[k].passes;
            }
            delete[] prc->cblks;
            for (jpc_tagtree_t *t : {prc->incltree, prc->nlibtree, prc->savincltree, prc->savnlibtree}) {
              if (t) jpc_tagtree_destroy(t);
            }
          }
          delete[] band->prcs;
          if (band->data) lorq_matrix_destroy(band->data);
        }
        delete[] rlvl->bands;
      }
      delete[] tcmpt->rlvls;
    }
    delete[] tile.tcmpts;
  }

  jpc_enc_cblk_t *cblk(int c, int r, int b, int p, int k) {
    return &tile.tcmpts[c].rlvls[r].bands[b].prcs[p].cblks[k];
  }

  // The packets of layers 0 to numlyrs - 1 in layer, level, component,
  // precinct order, each packet separately.
  std::vector<std::string> encode_lrcp(int numlyrs) {
    std::vector<std::string> pkts;
    for (int l = 0; l < numlyrs; ++l) {
      for (int r = 0; r < shape.numrlvls; ++r) {
        for (int c = 0; c < shape.numcomps; ++c) {
          for (int p = 0; p < shape.numprcs; ++p) {
            lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
            EXPECT_EQ(jpc_enc_encpkt(enc.curtile, out, c, r, p, l), 0);
            pkts.push_back(stream_bytes(out));
            lorq_stream_close(out);
          }
        }
      }
    }
    return pkts;
  }
};

// ---------------------------------------------------------------------------
// The plain packet reader and the contributions a packet should carry.

struct Contribution {
  int cblkid = -1;           // index in Tile::allcblks order
  int numimsbs = -1;         // on first inclusion only
  std::vector<int> seglens;  // lengths of the codeword segments
  std::string data;
  bool operator==(const Contribution &o) const {
    return cblkid == o.cblkid && numimsbs == o.numimsbs && seglens == o.seglens && data == o.data;
  }
};

std::ostream &operator<<(std::ostream &os, const Contribution &c) {
  os << "{cblk " << c.cblkid << " imsbs " << c.numimsbs << " segs";
  for (int len : c.seglens) os << ' ' << len;
  return os << " data " << c.data.size() << "}";
}

// Decoder-side state of the tile, driven by the shape and the termination
// flags of the passes (what a decoder derives from the code-block style).
struct Reader {
  struct Block {
    bool seen = false;
    int numlenbits = 3;
    int nextpass = 0;
    std::vector<int> term;
  };
  struct Prc {
    jpc_tagtree_t *incl = nullptr;
    jpc_tagtree_t *nlib = nullptr;
    std::vector<Block> blocks;
    int firstid = 0;
  };
  const Shape &shape;
  bool sop, eph;
  std::vector<Prc> prcs;  // [((c * numrlvls + r) * 3 + b) * numprcs + p]
  std::string error;
  int hdr_ff = 0;  // 0xFF bytes seen inside packet headers

  Reader(const Shape &s, bool sop_, bool eph_) : shape(s), sop(sop_), eph(eph_) {
    prcs.resize(static_cast<size_t>(s.numcomps * s.numrlvls * 3 * std::max(s.numprcs, 1)));
    int id = 0;
    for (int c = 0; c < s.numcomps; ++c) {
      for (int r = 0; r < s.numrlvls; ++r) {
        for (int b = 0; b < (r ? 3 : 1); ++b) {
          if (!s.hassamples(c, r, b)) continue;
          for (int p = 0; p < s.numprcs; ++p) {
            Prc &prc = at(c, r, b, p);
            auto [w, h] = s.grid(c, r, b, p);
            if (w == 0 || h == 0) continue;
            prc.incl = jpc_tagtree_create(w, h);
            prc.nlib = jpc_tagtree_create(w, h);
            prc.firstid = id;
            for (int k = 0; k < w * h; ++k, ++id) {
              Block blk;
              for (const PassLayout &ps : s.cblk(c, r, b, p, k).passes) blk.term.push_back(ps.term);
              prc.blocks.push_back(blk);
            }
          }
        }
      }
    }
  }
  ~Reader() {
    for (Prc &prc : prcs) {
      if (prc.incl) jpc_tagtree_destroy(prc.incl);
      if (prc.nlib) jpc_tagtree_destroy(prc.nlib);
    }
  }
  Prc &at(int c, int r, int b, int p) {
    return prcs[static_cast<size_t>(((c * shape.numrlvls + r) * 3 + b) * shape.numprcs + p)];
  }

  static int getnumnewpasses(jpc_bitstream_t *in) {
    if (!jpc_bitstream_getbit(in)) return 1;
    if (!jpc_bitstream_getbit(in)) return 2;
    int v = static_cast<int>(jpc_bitstream_getbits(in, 2));
    if (v < 3) return 3 + v;
    v = static_cast<int>(jpc_bitstream_getbits(in, 5));
    if (v < 31) return 6 + v;
    return 37 + static_cast<int>(jpc_bitstream_getbits(in, 7));
  }

  // Parses one packet from the front of *pkt; the remainder stays in *pkt.
  std::vector<Contribution> read(std::string *pkt, int c, int r, int p, int l, int pktno) {
    std::vector<Contribution> got;
    std::vector<std::pair<Block *, int>> bodylens;
    size_t pos = 0;
    if (sop) {
      const unsigned char expect[6] = {0xff, 0x91, 0x00, 0x04, static_cast<unsigned char>(pktno >> 8),
                                       static_cast<unsigned char>(pktno)};
      if (pkt->size() < 6 || std::memcmp(pkt->data(), expect, 6)) {
        error = "bad SOP";
        return got;
      }
      pos = 6;
    }
    lorq_stream_t *in = open_bytes(pkt->substr(pos));
    jpc_bitstream_t *bs = jpc_bitstream_sopen(in, "r");
    if (jpc_bitstream_getbit(bs)) {
      for (int b = 0; b < (r ? 3 : 1); ++b) {
        Prc &prc = at(c, r, b, p);
        for (size_t k = 0; k < prc.blocks.size(); ++k) {
          Block &blk = prc.blocks[k];
          Contribution con;
          con.cblkid = prc.firstid + static_cast<int>(k);
          bool incl;
          if (blk.seen) {
            incl = jpc_bitstream_getbit(bs);
          } else {
            incl = jpc_tagtree_decode(prc.incl, jpc_tagtree_getleaf(prc.incl, static_cast<int>(k)), l + 1, bs) == 1;
          }
          if (!incl) continue;
          if (!blk.seen) {
            int t = 1;
            while (jpc_tagtree_decode(prc.nlib, jpc_tagtree_getleaf(prc.nlib, static_cast<int>(k)), t, bs) == 0) ++t;
            con.numimsbs = t - 1;
            blk.seen = true;
          }
          const int n = getnumnewpasses(bs);
          while (jpc_bitstream_getbit(bs)) ++blk.numlenbits;
          int segpasses = 0, total = 0;
          for (int i = 0; i < n; ++i) {
            const int passno = blk.nextpass + i;
            ++segpasses;
            const bool term = passno >= static_cast<int>(blk.term.size()) || blk.term[static_cast<size_t>(passno)];
            if (term || i == n - 1) {
              const int len = static_cast<int>(jpc_bitstream_getbits(bs, blk.numlenbits + jpc_floorlog2(segpasses)));
              con.seglens.push_back(len);
              total += len;
              segpasses = 0;
            }
          }
          blk.nextpass += n;
          bodylens.emplace_back(&blk, total);
          got.push_back(con);
        }
      }
    }
    if (jpc_bitstream_eof(bs)) error = "header runs past the packet";
    jpc_bitstream_close(bs);
    const size_t hdrlen = static_cast<size_t>(lorq_stream_tell(in));
    hdr_ff += static_cast<int>(std::count(pkt->begin() + static_cast<long>(pos),
                                          pkt->begin() + static_cast<long>(pos + hdrlen), '\xff'));
    pos += hdrlen;
    lorq_stream_close(in);
    if (eph) {
      if (pkt->compare(pos, 2, "\xff\x92") != 0) error = "no EPH";
      pos += 2;
    }
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t len = static_cast<size_t>(bodylens[i].second);
      if (pos + len > pkt->size()) {
        error = "body too short";
        break;
      }
      got[i].data = pkt->substr(pos, len);
      pos += len;
    }
    pkt->erase(0, std::min(pos, pkt->size()));
    return got;
  }
};

// What packet (c, r, p, l) must carry, from the pass layout: per included
// block the run of passes of layer l that follows the passes already sent.
struct Expect {
  const Shape &shape;
  std::vector<int> sent;  // passes sent per block id
  std::vector<int> offset;
  explicit Expect(const Shape &s) : shape(s) {}

  std::vector<Contribution> packet(int c, int r, int p, int l) {
    std::vector<Contribution> out;
    int id = 0;
    for (int cc = 0; cc < shape.numcomps; ++cc) {
      for (int rr = 0; rr < shape.numrlvls; ++rr) {
        for (int b = 0; b < (rr ? 3 : 1); ++b) {
          if (!shape.hassamples(cc, rr, b)) continue;
          for (int pp = 0; pp < shape.numprcs; ++pp) {
            auto [w, h] = shape.grid(cc, rr, b, pp);
            for (int k = 0; k < w * h; ++k, ++id) {
              if (static_cast<size_t>(id) >= sent.size()) {
                sent.resize(static_cast<size_t>(id) + 1);
                offset.resize(static_cast<size_t>(id) + 1);
              }
              if (cc != c || rr != r || pp != p) continue;
              const CblkLayout lay = shape.cblk(cc, rr, b, pp, k);
              int &n0 = sent[static_cast<size_t>(id)];
              int n = n0;
              const int np = static_cast<int>(lay.passes.size());
              if (n >= np || lay.passes[static_cast<size_t>(n)].lyrno != l) continue;
              Contribution con;
              con.cblkid = id;
              if (n0 == 0) con.numimsbs = lay.numimsbs;
              int seg = 0, total = 0;
              for (; n < np && lay.passes[static_cast<size_t>(n)].lyrno == l; ++n) {
                seg += lay.passes[static_cast<size_t>(n)].len;
                const bool last = n + 1 == np || lay.passes[static_cast<size_t>(n) + 1].lyrno != l;
                if (lay.passes[static_cast<size_t>(n)].term || last) {
                  con.seglens.push_back(seg);
                  total += seg;
                  seg = 0;
                }
              }
              int &off = offset[static_cast<size_t>(id)];
              for (int i = 0; i < total; ++i) con.data += static_cast<char>(data_byte(id, off + i));
              off += total;
              n0 = n;
              out.push_back(con);
            }
          }
        }
      }
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Variable-length codes

TEST(T2EncCodes, CommaCodeAndNumNewPasses) {
  int ret;
  EXPECT_EQ(written_bits([](jpc_bitstream_t *w) { return jpc_putcommacode(w, 0); }, 1, &ret), "0");
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(written_bits([](jpc_bitstream_t *w) { return jpc_putcommacode(w, 3); }, 4, &ret), "1110");
  EXPECT_EQ(ret, 0);

  const struct {
    int n;
    const char *bits;
  } cases[] = {
      {1, "0"},
      {2, "10"},
      {3, "1100"},
      {4, "1101"},
      {5, "1110"},
      {6, "111100000"},
      {36, "111111110"},
      {37, "1111111110000000"},
      {164, "1111111111111111"},
  };
  for (const auto &tc : cases) {
    const int nbits = static_cast<int>(std::strlen(tc.bits));
    EXPECT_EQ(written_bits([&](jpc_bitstream_t *w) { return jpc_putnumnewpasses(w, tc.n); }, nbits, &ret), tc.bits)
        << tc.n;
    EXPECT_EQ(ret, 0) << tc.n;
    // The reader of this file decodes what was written.
    lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
    jpc_bitstream_t *w = jpc_bitstream_sopen(s, "w");
    jpc_putnumnewpasses(w, tc.n);
    jpc_bitstream_close(w);
    lorq_stream_t *in = open_bytes(stream_bytes(s));
    jpc_bitstream_t *r = jpc_bitstream_sopen(in, "r");
    EXPECT_EQ(Reader::getnumnewpasses(r), tc.n);
    jpc_bitstream_close(r);
    lorq_stream_close(in);
    lorq_stream_close(s);
  }
  for (int bad : {0, -1, 165}) {
    written_bits([&](jpc_bitstream_t *w) { return jpc_putnumnewpasses(w, bad); }, 0, &ret);
    EXPECT_EQ(ret, -1) << bad;
  }
}

// ---------------------------------------------------------------------------
// Exact bytes of small packets

TEST(T2EncPacket, EmptyPacketsAreTheSingleByte0x80) {
  // Precinct 0 has blocks none of which is included (the inclusion tag tree
  // codes a single 0 for its root, which the fill hides); precinct 1 has no
  // blocks; level 1 has a band without samples.
  Shape s;
  s.numrlvls = 2;
  s.numprcs = 2;
  s.grid = [](int, int, int, int p) { return p == 0 ? std::make_pair(2, 2) : std::make_pair(0, 0); };
  s.hassamples = [](int, int r, int b) { return !(r == 1 && b == 1); };
  s.cblk = [](int, int, int, int, int k) {
    CblkLayout lay;
    if (k == 0) lay.passes = {{5, 0, 3}};  // assigned to a later layer
    if (k == 1) lay.passes = {{5, 0, -1}};
    return lay;
  };
  const struct {
    uint8_t csty;
    std::string bytes;
  } cases[] = {
      {0, "\x80"},
      {JPC_ENC_SOP, std::string("\xff\x91\x00\x04\x00\x00\x80", 7)},
      {JPC_ENC_EPH, "\x80\xff\x92"},
      {JPC_ENC_SOP | JPC_ENC_EPH, std::string("\xff\x91\x00\x04\x00\x00\x80\xff\x92", 9)},
  };
  for (const auto &tc : cases) {
    Tile t(s);
    t.tile.csty = tc.csty;
    jpc_init_t2state(t.enc.curtile, 0);
    for (int r = 0; r < 2; ++r) {
      for (int p = 0; p < 2; ++p) {
        lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
        ASSERT_EQ(jpc_enc_encpkt(t.enc.curtile, out, 0, r, p, 0), 0);
        const std::string got = stream_bytes(out);
        lorq_stream_close(out);
        EXPECT_EQ(got, tc.bytes) << "csty " << int(tc.csty) << " r " << r << " p " << p;
      }
    }
  }
}

TEST(T2EncPacket, LblockGrowsToFitAndStays) {
  // One block, 1 pass of 8 bytes: non-empty 1, inclusion 1, zero bit planes
  // 1 (value 0), one pass 0, Lblock increase 10, length 8 in 4 bits 1000.
  Shape s;
  s.numlyrs = 2;
  s.cblk = [](int, int, int, int, int) {
    CblkLayout lay;
    lay.passes = {{8, 0, 0}, {7, 0, 1}};
    return lay;
  };
  Tile t(s);
  jpc_init_t2state(t.enc.curtile, 0);
  const std::vector<std::string> pkts = t.encode_lrcp(2);
  EXPECT_EQ(pkts[0].substr(0, 2), std::string("\xea\x00", 2));
  EXPECT_EQ(pkts[0].size(), 2u + 8u);
  // Layer 1: non-empty 1, inclusion bit 1, one pass 0, no increase 0, 7 in
  // 4 bits 0111: 1100 0111.
  EXPECT_EQ(pkts[1].substr(0, 1), "\xc7");
  EXPECT_EQ(t.cblk(0, 0, 0, 0, 0)->numlenbits, 4);
  EXPECT_EQ(t.cblk(0, 0, 0, 0, 0)->numencpasses, 2);
  EXPECT_EQ(t.cblk(0, 0, 0, 0, 0)->curpass, nullptr);
}

TEST(T2EncPacket, FailuresFailThePacket) {
  Shape s;
  s.grid = [](int, int, int, int) { return std::make_pair(2, 1); };
  s.cblk = [](int, int, int, int, int k) {
    CblkLayout lay;
    lay.numimsbs = 2;
    lay.passes = {{20, 0, 0}, {30, 1, 0}, {9, 0, 0}};
    if (k == 1) lay.passes.resize(1);
    return lay;
  };
  size_t full;
  {
    Tile t(s);
    t.tile.csty = JPC_ENC_SOP | JPC_ENC_EPH;
    jpc_init_t2state(t.enc.curtile, 0);
    full = t.encode_lrcp(1)[0].size();
  }
  // A write refused anywhere (SOP, header, EPH, body) fails the packet.
  for (size_t limit = 0; limit < full; ++limit) {
    Tile t(s);
    t.tile.csty = JPC_ENC_SOP | JPC_ENC_EPH;
    jpc_init_t2state(t.enc.curtile, 0);
    lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
    lorq_stream_setrwlimit(out, static_cast<long>(limit));
    EXPECT_EQ(jpc_enc_encpkt(t.enc.curtile, out, 0, 0, 0, 0), -1) << "limit " << limit;
    lorq_stream_close(out);
  }
  // A packet position outside the tile.
  Tile t(s);
  jpc_init_t2state(t.enc.curtile, 0);
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  EXPECT_EQ(jpc_enc_encpkt(t.enc.curtile, out, 0, 0, 1, 0), -1);
  EXPECT_EQ(jpc_enc_encpkt(t.enc.curtile, out, 0, 1, 0, 0), -1);
  EXPECT_EQ(jpc_enc_encpkt(t.enc.curtile, out, 1, 0, 0, 0), -1);
  lorq_stream_close(out);

  // More new passes than a packet header can announce.
  Shape big;
  big.cblk = [](int, int, int, int, int) {
    CblkLayout lay;
    lay.passes.assign(JPC_T2ENC_MAXNEWPASSES + 1, PassLayout{1, 0, 0});
    return lay;
  };
  Tile tb(big);
  jpc_init_t2state(tb.enc.curtile, 0);
  out = lorq_stream_memopen(nullptr, 0);
  EXPECT_EQ(jpc_enc_encpkt(tb.enc.curtile, out, 0, 0, 0, 0), -1);
  lorq_stream_close(out);
}

// ---------------------------------------------------------------------------
// Packets parsed back

// Passes of a mixed set of blocks: several first layers (0, 1, 2, never),
// termall and bypass-like terminations, long segments (Lblock growth up to
// 16-bit lengths), zero-length passes, many passes in one packet.
CblkLayout mixed_cblk(int c, int r, int b, int p, int k) {
  CblkLayout lay;
  const int id = ((c * 7 + r) * 5 + b) * 3 + p + k * 11;
  lay.numimsbs = id % 6;
  const int firstlyr = (id % 5 == 4) ? 9 : id % 3;  // 9: never included
  // One block sends the most passes a packet can announce, all terminated:
  // the pass count is sixteen 1 bits, so the header holds an 0xFF byte.
  const bool most = id == 12;
  const int numpasses = most ? JPC_T2ENC_MAXNEWPASSES : 1 + id % 40;
  for (int n = 0; n < numpasses; ++n) {
    PassLayout ps;
    ps.len = (n * 37 + id * 13) % (id % 4 == 0 ? 3000 : 50);
    if (id % 9 == 0 && n == 2) ps.len = 70000;
    if (id % 7 == 3) ps.len = 0;
    switch (id % 3) {
      case 0: ps.term = 1; break;                              // every pass
      case 1: ps.term = n == 9 || (n >= 10 && n % 3 != 1); break;  // bypass-like
      default: ps.term = n == numpasses - 1; break;
    }
    ps.lyrno = firstlyr >= 4 ? -1 : std::min(3, firstlyr + n / 7);
    if (most) ps.lyrno = 1;
    lay.passes.push_back(ps);
  }
  return lay;
}

Shape mixed_shape() {
  Shape s;
  s.numcomps = 2;
  s.numrlvls = 3;
  s.numprcs = 2;
  s.numlyrs = 4;
  s.grid = [](int c, int r, int b, int p) {
    if (c == 1 && r == 2 && p == 1) return std::make_pair(0, 0);
    return std::make_pair(1 + (b + p) % 3, 1 + (r + c) % 2);
  };
  s.hassamples = [](int c, int r, int b) { return !(c == 1 && r == 1 && b == 2); };
  s.cblk = mixed_cblk;
  return s;
}

class T2EncParse : public ::testing::TestWithParam<int> {};

TEST_P(T2EncParse, PacketsReadBackAsTheirPassLayout) {
  const uint8_t csty = static_cast<uint8_t>(GetParam());
  const Shape s = mixed_shape();
  Tile t(s);
  t.tile.csty = csty;
  jpc_init_t2state(t.enc.curtile, 0);
  Reader rd(s, csty & JPC_ENC_SOP, csty & JPC_ENC_EPH);
  Expect ex(s);
  int pktno = 0;
  for (int l = 0; l < s.numlyrs; ++l) {
    for (int r = 0; r < s.numrlvls; ++r) {
      for (int c = 0; c < s.numcomps; ++c) {
        for (int p = 0; p < s.numprcs; ++p, ++pktno) {
          lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
          ASSERT_EQ(jpc_enc_encpkt(t.enc.curtile, out, c, r, p, l), 0);
          std::string pkt = stream_bytes(out);
          lorq_stream_close(out);
          // Without an iterator the SOP sequence number is 0.
          const std::vector<Contribution> got = rd.read(&pkt, c, r, p, l, 0);
          ASSERT_EQ(rd.error, "") << "l " << l << " r " << r << " c " << c << " p " << p;
          EXPECT_TRUE(pkt.empty()) << pkt.size() << " bytes left over";
          EXPECT_EQ(got, ex.packet(c, r, p, l)) << "l " << l << " r " << r << " c " << c << " p " << p;
        }
      }
    }
  }
  EXPECT_GT(rd.hdr_ff, 0) << "no header exercised the stuffing after 0xFF";
  // Every block sent all of its assigned passes.
  for (jpc_enc_cblk_t *cblk : t.allcblks) {
    int assigned = 0;
    while (assigned < cblk->numpasses && cblk->passes[assigned].lyrno >= 0) ++assigned;
    EXPECT_EQ(cblk->numencpasses, assigned);
  }
}

INSTANTIATE_TEST_SUITE_P(Csty, T2EncParse,
                         ::testing::Values(0, JPC_ENC_SOP, JPC_ENC_EPH, JPC_ENC_SOP | JPC_ENC_EPH));

// ---------------------------------------------------------------------------
// Tier-2 state

TEST(T2EncState, TrialEncodingsLeaveNoTrace) {
  const Shape s = mixed_shape();
  // Reference: the layers written straight through.
  Tile ref(s);
  jpc_init_t2state(ref.enc.curtile, 0);
  const std::vector<std::string> expect = ref.encode_lrcp(s.numlyrs);

  // The same layers, each preceded by trials with other assignments that
  // are taken back: the trial gives layer l every remaining pass, or none.
  Tile t(s);
  std::vector<std::vector<int>> lyrnos;
  for (jpc_enc_cblk_t *cblk : t.allcblks) {
    std::vector<int> v;
    for (int n = 0; n < cblk->numpasses; ++n) v.push_back(cblk->passes[n].lyrno);
    lyrnos.push_back(v);
  }
  jpc_init_t2state(t.enc.curtile, 1);
  for (jpc_enc_cblk_t *cblk : t.allcblks) {
    for (int n = 0; n < cblk->numpasses; ++n) ASSERT_EQ(cblk->passes[n].lyrno, 0);
  }
  std::vector<std::string> got;
  for (int l = 0; l < s.numlyrs; ++l) {
    for (int trial = 0; trial < 2; ++trial) {
      for (jpc_enc_cblk_t *cblk : t.allcblks) {
        for (jpc_enc_pass_t *pass = cblk->curpass; pass && pass != cblk->passes + cblk->numpasses; ++pass)
          pass->lyrno = trial == 0 ? l : -1;
      }
      jpc_save_t2state(t.enc.curtile);
      lorq_stream_t *scratch = lorq_stream_memopen(nullptr, 0);
      for (int r = 0; r < s.numrlvls; ++r)
        for (int c = 0; c < s.numcomps; ++c)
          for (int p = 0; p < s.numprcs; ++p) ASSERT_EQ(jpc_enc_encpkt(t.enc.curtile, scratch, c, r, p, l), 0);
      lorq_stream_close(scratch);
      jpc_restore_t2state(t.enc.curtile);
    }
    for (size_t i = 0; i < t.allcblks.size(); ++i) {
      jpc_enc_cblk_t *cblk = t.allcblks[i];
      for (int n = 0; n < cblk->numpasses; ++n) cblk->passes[n].lyrno = lyrnos[i][static_cast<size_t>(n)];
    }
    for (int r = 0; r < s.numrlvls; ++r) {
      for (int c = 0; c < s.numcomps; ++c) {
        for (int p = 0; p < s.numprcs; ++p) {
          lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
          ASSERT_EQ(jpc_enc_encpkt(t.enc.curtile, out, c, r, p, l), 0);
          got.push_back(stream_bytes(out));
          lorq_stream_close(out);
        }
      }
    }
  }
  EXPECT_EQ(got, expect);
}

// ---------------------------------------------------------------------------
// The tile's packets in iterator order

TEST(T2EncTile, PacketsFollowTheProgressionOrder) {
  const Shape s = mixed_shape();
  const struct {
    int prg;
    // Loop order outermost first: 'l'ayer, 'r'esolution, 'c'omponent,
    // 'p'recinct. One tile-sized precinct per position here would make the
    // position orders degenerate, so only the two index-driven orders are
    // compared loop by loop.
    const char *loops;
  } cases[] = {{JPC_COD_LRCPPRG, "lrcp"}, {JPC_COD_RLCPPRG, "rlcp"}};
  for (const auto &tc : cases) {
    Tile t(s);
    t.tile.prg = static_cast<uint8_t>(tc.prg);
    t.tile.csty = JPC_ENC_SOP;
    t.tile.pi = jpc_enc_pi_create(&t.cp, &t.tile);
    ASSERT_NE(t.tile.pi, nullptr);
    EXPECT_EQ(t.tile.pi->numcomps, 2);
    EXPECT_EQ(t.tile.pi->maxrlvls, 3);
    EXPECT_EQ(t.tile.pi->numlyrs, 4);
    // Layers assigned by an earlier rate allocation survive the reset.
    for (jpc_enc_cblk_t *cblk : t.allcblks) cblk->numencpasses = 99;
    lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
    ASSERT_EQ(jpc_enc_encpkts(t.enc.curtile, out), 0);
    std::string all = stream_bytes(out);
    lorq_stream_close(out);

    Reader rd(s, true, false);
    Expect ex(s);
    int idx[4];
    int pktno = 0;
    const int lim[4] = {s.numlyrs, s.numrlvls, s.numcomps, s.numprcs};
    auto limit = [&](char ch) { return lim[std::strchr("lrcp", ch) - "lrcp"]; };
    auto slot = [&](char ch) -> int & { return idx[std::strchr("lrcp", ch) - "lrcp"]; };
    for (slot(tc.loops[0]) = 0; slot(tc.loops[0]) < limit(tc.loops[0]); ++slot(tc.loops[0]))
      for (slot(tc.loops[1]) = 0; slot(tc.loops[1]) < limit(tc.loops[1]); ++slot(tc.loops[1]))
        for (slot(tc.loops[2]) = 0; slot(tc.loops[2]) < limit(tc.loops[2]); ++slot(tc.loops[2]))
          for (slot(tc.loops[3]) = 0; slot(tc.loops[3]) < limit(tc.loops[3]); ++slot(tc.loops[3]), ++pktno) {
            const int l = idx[0], r = idx[1], c = idx[2], p = idx[3];
            const std::vector<Contribution> got = rd.read(&all, c, r, p, l, pktno);
            ASSERT_EQ(rd.error, "") << tc.loops << " packet " << pktno;
            EXPECT_EQ(got, ex.packet(c, r, p, l)) << tc.loops << " packet " << pktno;
          }
    EXPECT_TRUE(all.empty()) << all.size() << " bytes left over";
  }
}

TEST(T2EncTile, IteratorCoversEveryPacketOnceInEveryOrder) {
  Shape s = mixed_shape();
  Tile t(s);
  // Component 1 is subsampled and has fewer levels.
  t.ccps[1].sampgrdstepx = 2;
  t.tile.tcmpts[1].numrlvls = 2;
  // Precincts half as wide as each level (two per level), one high.
  for (int c = 0; c < 2; ++c) {
    for (int r = 0; r < 3; ++r) t.tile.tcmpts[c].rlvls[r].prcwidthexpn = 3 + r;
  }
  for (int prg = 0; prg <= 4; ++prg) {
    t.tile.prg = static_cast<uint8_t>(prg);
    jpc_pi_t *pi = jpc_enc_pi_create(&t.cp, &t.tile);
    ASSERT_NE(pi, nullptr);
    EXPECT_EQ(pi->picomps[1].hsamp, 2);
    EXPECT_EQ(pi->defaultpchg.prgord, prg);
    ASSERT_EQ(jpc_pi_init(pi), 0);
    std::vector<int> seen;
    int expectno = 0;
    while (jpc_pi_next(pi) == 0) {
      EXPECT_EQ(pi->pktno, expectno++);
      ASSERT_LT(pi->rlvlno, t.tile.tcmpts[pi->compno].numrlvls);
      seen.push_back(((pi->compno * 3 + pi->rlvlno) * 2 + pi->prcno) * 4 + pi->lyrno);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "prg " << prg;
    EXPECT_EQ(seen.size(), static_cast<size_t>((3 + 2) * 2 * 4)) << "prg " << prg;
    jpc_pi_destroy(pi);
  }
}

}  // namespace
