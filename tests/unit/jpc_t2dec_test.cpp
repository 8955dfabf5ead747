// Tier-2 decoder: packets written by a plain packet-header writer in this file
// (bit writer and tag-tree encoder) are read back into codeword segments and
// compared with an independent model of the segments tier-1 must receive;
// variable-length codes, SOP/EPH, separate header streams, tile-part ends,
// layer and packet limits; truncated and corrupted data never crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/t2/jpc_t2dec.h"
#include "jpc/t2/jpc_tagtree.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_stream.h"

namespace {

std::string stream_bytes(lorq_stream_t *s) {
  lorq_stream_flush(s);
  auto *mo = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return std::string(reinterpret_cast<char *>(mo->buf_), mo->len_);
}

// The bytes a segment has received.
std::string seg_bytes(const jpc_dec_seg_t *seg) {
  return seg->len > 0 ? std::string(reinterpret_cast<const char *>(seg->data), seg->len) : std::string();
}

lorq_stream_t *open_bytes(const std::string &data) {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  if (!data.empty()) lorq_stream_write(s, data.data(), static_cast<int>(data.size()));
  lorq_stream_rewind(s);
  lorq_stream_setrwcount(s, 0);
  return s;
}

// Collects bits through a bit writer; finish() aligns and returns the bytes.
struct BitWriter {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  ~BitWriter() {
    if (bs) jpc_bitstream_close(bs);
    lorq_stream_close(s);
  }
  void put(int n, long v) { ASSERT_EQ(jpc_bitstream_putbits(bs, n, v), 0); }
  void put(const char *bits) {
    for (; *bits; ++bits) jpc_bitstream_putbit(bs, *bits == '1');
  }
  std::string finish() {
    jpc_bitstream_close(bs);
    bs = nullptr;
    return stream_bytes(s);
  }
};

// Reads bits given as a string of 0s and 1s with a bit reader.
struct BitReader {
  lorq_stream_t *s;
  jpc_bitstream_t *bs;
  explicit BitReader(const char *bits) {
    BitWriter w;
    w.put(bits);
    s = open_bytes(w.finish());
    bs = jpc_bitstream_sopen(s, "r");
  }
  ~BitReader() {
    jpc_bitstream_close(bs);
    lorq_stream_close(s);
  }
};

// ---------------------------------------------------------------------------
// A small tile: one component, levels of 1 or 3 bands, one precinct per
// level, a grid of code blocks per band.

struct LevelShape {
  int numbands;
  unsigned emptybands;  // bit b: band b has no coefficients
  int cbw, cbh;         // code blocks across and down in each band
};

struct TestTile {
  jpc_dec_t dec{};
  jpc_dec_tile_t tile{};
  jpc_dec_cp_t cp{};
  jpc_dec_ccp_t ccp{};
  jpc_dec_tcomp_t tcomp{};
  jpc_dec_cmpt_t cmpt{};
  std::vector<jpc_dec_rlvl_t> rlvls;
  std::vector<std::vector<jpc_dec_band_t>> bands;
  std::vector<std::vector<jpc_dec_prc_t>> prcs;                     // one per band
  std::vector<std::vector<std::vector<jpc_dec_cblk_t>>> cblks;      // per level, band
  std::vector<lorq_matrix_t *> mats;

  TestTile(const std::vector<LevelShape> &levels, int numlyrs, int cblkctx, int csty) {
    const int numrlvls = static_cast<int>(levels.size());
    rlvls.resize(numrlvls);
    bands.resize(numrlvls);
    prcs.resize(numrlvls);
    cblks.resize(numrlvls);
    for (int r = 0; r < numrlvls; ++r) {
      const LevelShape &ls = levels[r];
      jpc_dec_rlvl_t &rl = rlvls[r];
      rl.numbands = ls.numbands;
      rl.numhprcs = rl.numvprcs = rl.numprcs = 1;
      rl.prcwidthexpn = rl.prcheightexpn = 15;
      rl.xend = rl.yend = 64;
      bands[r].resize(ls.numbands);
      prcs[r].resize(ls.numbands);
      cblks[r].resize(ls.numbands);
      for (int b = 0; b < ls.numbands; ++b) {
        if (ls.emptybands & (1u << b)) continue;
        mats.push_back(lorq_matrix_create(1, 1));
        bands[r][b].data = mats.back();
        bands[r][b].prcs = &prcs[r][b];
        jpc_dec_prc_t &prc = prcs[r][b];
        prc.numhcblks = ls.cbw;
        prc.numvcblks = ls.cbh;
        prc.numcblks = ls.cbw * ls.cbh;
        cblks[r][b].resize(prc.numcblks);
        prc.wanted = 1;
        for (jpc_dec_cblk_t &c : cblks[r][b]) {
          c.numlenbits = 3;
          c.firstpassno = -1;
          c.data = mats.back();  // every block is reconstructed (tier-2 only tests for a view)
        }
        prc.cblks = cblks[r][b].data();
        prc.incltagtree = jpc_tagtree_create(ls.cbw, ls.cbh);
        prc.numimsbstagtree = jpc_tagtree_create(ls.cbw, ls.cbh);
      }
      rl.bands = bands[r].data();
    }
    tcomp.numrlvls = numrlvls;
    tcomp.toprlvl = numrlvls - 1;
    tcomp.rlvls = rlvls.data();
    ccp.cblkctx = static_cast<uint8_t>(cblkctx);
    cp.numcomps = 1;
    cp.ccps = &ccp;
    cp.csty = static_cast<uint8_t>(csty);
    cp.numlyrs = static_cast<uint16_t>(numlyrs);
    cp.prgord = JPC_COD_LRCPPRG;
    tile.cp = &cp;
    tile.tcomps = &tcomp;
    tile.xend = tile.yend = 64;
    tile.state = JPC_TILE_ACTIVE;
    cmpt.hstep = cmpt.vstep = 1;
    dec.numcomps = 1;
    dec.cmpts = &cmpt;
    dec.curtile = &tile;
    dec.maxlyrs = JPC_DEC_MAXLYRS;
    dec.maxpkts = -1;
    dec.cstate = jpc_cstate_create();
    tile.pi = jpc_dec_pi_create(&dec, &tile);
    if (tile.pi && jpc_pi_init(tile.pi)) {
      jpc_pi_destroy(tile.pi);
      tile.pi = nullptr;
    }
  }
  ~TestTile() {
    for (auto &lv : cblks)
      for (auto &bd : lv)
        for (jpc_dec_cblk_t &c : bd)
          while (jpc_dec_seg_t *seg = c.segs.head) {
            jpc_seglist_remove(&c.segs, seg);
            jpc_seg_destroy(seg);
          }
    for (auto &lv : prcs)
      for (jpc_dec_prc_t &p : lv) {
        if (p.incltagtree) jpc_tagtree_destroy(p.incltagtree);
        if (p.numimsbstagtree) jpc_tagtree_destroy(p.numimsbstagtree);
      }
    for (lorq_matrix_t *m : mats) lorq_matrix_destroy(m);
    jpc_pi_destroy(tile.pi);
    jpc_cstate_destroy(dec.cstate);
  }
  // Runs the tier-2 decoder over tile data (and a separate header stream).
  int decode(const std::string &data, const std::string *hdrs = nullptr) {
    lorq_stream_t *in = open_bytes(data);
    lorq_stream_t *hdr = hdrs ? open_bytes(*hdrs) : nullptr;
    tile.pkthdrstream = hdr;
    const int ret = jpc_dec_decodepkts(&dec, hdr ? hdr : in, in);
    tile.pkthdrstream = nullptr;
    if (hdr) lorq_stream_close(hdr);
    lorq_stream_close(in);
    return ret;
  }
};

// ---------------------------------------------------------------------------
// The writer side: a plan of passes and bytes per code block and layer, the
// packet headers and bodies it gives, and the segments it must produce.

struct ExpSeg {
  int passno = -1, numpasses = 0, maxpasses = 0, type = 0, lyrno = -1;
  std::string bytes;
};

struct CblkPlan {
  int firstlyr = -1;  // layer of first inclusion; -1 for never
  int numimsbs = 0;
  std::vector<int> newpasses;  // per layer
  // Writer state.
  int numpasses = 0;
  int numlenbits = 3;
  std::map<int, ExpSeg> segs;  // by segment index
};

struct Style {
  bool bypass, termall;
};

// Which codeword segment holds pass p of a code block whose first pass is f,
// with the segment's first pass, capacity and type.
int segment_of(int p, int f, Style st) {
  const int rel = p - f;
  if (st.termall) return rel;
  if (!st.bypass || rel < 10) return 0;
  const int k = rel - 10;
  return 1 + 2 * (k / 3) + (k % 3 == 2 ? 1 : 0);
}
int segment_capacity(int p, int f, Style st) {
  const int rel = p - f;
  if (st.termall) return 1;
  if (!st.bypass) return 3 * 32 - 2;
  if (rel < 10) return 10 - rel;
  return rel % 3 == 1 ? 2 : 1;
}
int segment_type(int p, int f, Style st) {
  return st.bypass && p - f >= 10 && p % 3 != 0 ? JPC_SEG_RAW : JPC_SEG_MQ;
}

int bitlen(long v) {
  int n = 0;
  while (v >> n) ++n;
  return n;
}

int floorlog2(int n) { return bitlen(n) - 1; }

void put_numpasses(BitWriter &w, int n) {
  if (n == 1) w.put("0");
  else if (n == 2) w.put("10");
  else if (n <= 5) { w.put("11"); w.put(2, n - 3); }
  else if (n <= 36) { w.put("1111"); w.put(5, n - 6); }
  else { w.put("1111"); w.put(5, 31); w.put(7, n - 37); }
}

struct Plan {
  Style style{};
  int numlyrs = 1;
  int maxlyrs = INT_MAX;     // model: layers at or above are discarded
  bool sop = false, eph = false;  // markers written
  bool longsegs = true;           // some segments of hundreds of bytes
  std::vector<LevelShape> levels;
  // Per level and band: the code blocks (empty bands have none).
  std::vector<std::vector<std::vector<CblkPlan>>> cblks;
};

std::vector<LevelShape> small_levels() { return {{1, 0, 2, 2}, {3, 0x2, 3, 1}}; }

// A random plan: each code block is included first in a random layer (or
// never) and gets random passes and byte counts per layer.
Plan random_plan(std::mt19937 &rng, Style st, int numlyrs) {
  Plan plan;
  plan.style = st;
  plan.numlyrs = numlyrs;
  plan.levels = small_levels();
  plan.cblks.resize(plan.levels.size());
  for (size_t r = 0; r < plan.levels.size(); ++r) {
    const LevelShape &ls = plan.levels[r];
    plan.cblks[r].resize(ls.numbands);
    for (int b = 0; b < ls.numbands; ++b) {
      if (ls.emptybands & (1u << b)) continue;
      plan.cblks[r][b].resize(ls.cbw * ls.cbh);
      for (CblkPlan &c : plan.cblks[r][b]) {
        c.firstlyr = static_cast<int>(rng() % (numlyrs + 1)) - 1;
        c.numimsbs = static_cast<int>(rng() % 12);
        c.newpasses.assign(numlyrs, 0);
        int total = 0;
        for (int l = std::max(c.firstlyr, 0); c.firstlyr >= 0 && l < numlyrs; ++l) {
          int n = (l == c.firstlyr || rng() % 3) ? 1 + static_cast<int>(rng() % 20) : 0;
          if (rng() % 8 == 0) n = 37 + static_cast<int>(rng() % 50);  // long pass-count codes
          n = std::min(n, 90 - total);
          if (l == c.firstlyr) n = std::max(n, 1);
          c.newpasses[l] = n;
          total += n;
        }
      }
    }
  }
  return plan;
}

// Writes the packets of the plan in layer-resolution order; headers go to
// *hdrs when given (as from PPM/PPT), else in line with the bodies.
std::string write_packets(std::mt19937 &rng, Plan &plan, std::string *hdrs = nullptr,
                          std::vector<size_t> *offsets = nullptr) {
  std::string data;
  int seqno = 0;
  // Encoder-side tag trees per level and band.
  struct Trees {
    jpc_tagtree_t *incl = nullptr, *imsbs = nullptr;
  };
  std::vector<std::vector<Trees>> trees(plan.levels.size());
  for (size_t r = 0; r < plan.levels.size(); ++r) {
    const LevelShape &ls = plan.levels[r];
    trees[r].resize(ls.numbands);
    for (int b = 0; b < ls.numbands; ++b) {
      if (ls.emptybands & (1u << b)) continue;
      Trees &t = trees[r][b];
      t.incl = jpc_tagtree_create(ls.cbw, ls.cbh);
      t.imsbs = jpc_tagtree_create(ls.cbw, ls.cbh);
      for (int i = 0; i < ls.cbw * ls.cbh; ++i) {
        const CblkPlan &c = plan.cblks[r][b][i];
        jpc_tagtree_setvalue(t.incl, jpc_tagtree_getleaf(t.incl, i), c.firstlyr < 0 ? plan.numlyrs : c.firstlyr);
        jpc_tagtree_setvalue(t.imsbs, jpc_tagtree_getleaf(t.imsbs, i), c.numimsbs);
      }
    }
  }
  for (int l = 0; l < plan.numlyrs; ++l) {
    for (size_t r = 0; r < plan.levels.size(); ++r) {
      const LevelShape &ls = plan.levels[r];
      bool any = false;
      for (int b = 0; b < ls.numbands; ++b)
        for (const CblkPlan &c : plan.cblks[r][b]) any = any || c.newpasses[l] > 0;
      const bool empty = !any && rng() % 2;
      BitWriter w;
      std::string body;
      w.put(empty ? "0" : "1");
      for (int b = 0; !empty && b < ls.numbands; ++b) {
        if (ls.emptybands & (1u << b)) continue;
        for (size_t i = 0; i < plan.cblks[r][b].size(); ++i) {
          CblkPlan &c = plan.cblks[r][b][i];
          const int n = c.newpasses[l];
          const bool first = c.numpasses == 0;
          if (first) {
            const int ret =
                jpc_tagtree_encode(trees[r][b].incl, jpc_tagtree_getleaf(trees[r][b].incl, static_cast<int>(i)),
                                   l + 1, w.bs);
            EXPECT_EQ(ret, n > 0 ? 1 : 0);
          } else {
            w.put(n > 0 ? "1" : "0");
          }
          if (n == 0) continue;
          if (first) {
            EXPECT_EQ(jpc_tagtree_encode(trees[r][b].imsbs,
                                         jpc_tagtree_getleaf(trees[r][b].imsbs, static_cast<int>(i)),
                                         c.numimsbs + 1, w.bs),
                      1);
          }
          put_numpasses(w, n);
          // Group the new passes by segment, each with its bytes.
          const int f = 3 * c.numimsbs;
          struct Group {
            int seg, count;
            std::string bytes;
          };
          std::vector<Group> groups;
          for (int p = f + c.numpasses; p < f + c.numpasses + n; ++p) {
            const int s = segment_of(p, f, plan.style);
            if (groups.empty() || groups.back().seg != s) {
              Group g{s, 0, {}};
              const int len = plan.longsegs && rng() % 10 == 0 ? 200 + static_cast<int>(rng() % 400) : static_cast<int>(rng() % 24);
              for (int k = 0; k < len; ++k) g.bytes += static_cast<char>(rng() % 0x80);
              groups.push_back(g);
              if (!c.segs.count(s)) {
                ExpSeg &e = c.segs[s];
                e.passno = p;
                e.maxpasses = segment_capacity(p, f, plan.style);
                e.type = segment_type(p, f, plan.style);
              }
            }
            ++groups.back().count;
          }
          int need = 0;
          for (const Group &g : groups)
            need = std::max(need, bitlen(static_cast<long>(g.bytes.size())) - floorlog2(g.count));
          const int inc = std::max(0, need - c.numlenbits) + static_cast<int>(rng() % 2);
          for (int k = 0; k < inc; ++k) w.put("1");
          w.put("0");
          c.numlenbits += inc;
          for (const Group &g : groups) {
            w.put(c.numlenbits + floorlog2(g.count), static_cast<long>(g.bytes.size()));
            body += g.bytes;
            if (l < plan.maxlyrs) {
              ExpSeg &e = c.segs[g.seg];
              e.numpasses += g.count;
              e.bytes += g.bytes;
              e.lyrno = l;
            }
          }
          c.numpasses += n;
        }
      }
      std::string hdr = w.finish();
      if (offsets) offsets->push_back(data.size());
      if (plan.eph) hdr += "\xff\x92";
      if (plan.sop) {
        data += "\xff\x91";
        data += '\0';
        data += '\x04';
        data += static_cast<char>(seqno >> 8);
        data += static_cast<char>(seqno & 0xff);
      }
      ++seqno;
      if (hdrs) *hdrs += hdr;
      else data += hdr;
      data += body;
    }
  }
  for (auto &lv : trees)
    for (Trees &t : lv) {
      if (t.incl) jpc_tagtree_destroy(t.incl);
      if (t.imsbs) jpc_tagtree_destroy(t.imsbs);
    }
  // Segments of discarded layers are not created at all.
  for (auto &lv : plan.cblks)
    for (auto &bd : lv)
      for (CblkPlan &c : bd)
        for (auto it = c.segs.begin(); it != c.segs.end();)
          it = it->second.lyrno < 0 ? c.segs.erase(it) : std::next(it);
  return data;
}

const std::string kEOC("\xff\xd9", 2);

// Compares the decoded tile with the plan's expectations.
void expect_segments(TestTile &t, const Plan &plan) {
  for (size_t r = 0; r < plan.levels.size(); ++r)
    for (size_t b = 0; b < plan.cblks[r].size(); ++b)
      for (size_t i = 0; i < plan.cblks[r][b].size(); ++i) {
        SCOPED_TRACE("level " + std::to_string(r) + " band " + std::to_string(b) + " cblk " + std::to_string(i));
        const CblkPlan &c = plan.cblks[r][b][i];
        const jpc_dec_cblk_t &d = t.cblks[r][b][i];
        EXPECT_EQ(d.numpasses, c.numpasses);
        if (c.numpasses > 0) {
          EXPECT_EQ(d.numimsbs, c.numimsbs);
          EXPECT_EQ(d.firstpassno, 3 * c.numimsbs);
          EXPECT_EQ(d.numlenbits, c.numlenbits);
        }
        const jpc_dec_seg_t *seg = d.segs.head;
        for (const auto &[id, e] : c.segs) {
          ASSERT_NE(seg, nullptr) << "segment " << id << " missing";
          EXPECT_EQ(seg->passno, e.passno);
          EXPECT_EQ(seg->numpasses, e.numpasses);
          EXPECT_EQ(seg->maxpasses, e.maxpasses);
          EXPECT_EQ(seg->type, e.type);
          EXPECT_EQ(seg->lyrno, e.lyrno);
          EXPECT_EQ(seg->cnt, 0);
          EXPECT_EQ(seg_bytes(seg), e.bytes);
          seg = seg->next;
        }
        EXPECT_EQ(seg, nullptr) << "extra segments";
        // The current segment is the first one that can still take passes.
        const jpc_dec_seg_t *cur = d.segs.head;
        while (cur && cur->numpasses >= cur->maxpasses) cur = cur->next;
        EXPECT_EQ(d.curseg, cur);
      }
}

int count_packets(const Plan &plan) { return plan.numlyrs * static_cast<int>(plan.levels.size()); }

// ---------------------------------------------------------------------------

TEST(JpcT2dec, VariableLengthCodes) {
  const struct {
    const char *bits;
    int passes;
  } passes[] = {{"0", 1},         {"10", 2},          {"1100", 3},           {"1110", 5},
                {"111100000", 6}, {"1111111110000000", 37}, {"1111111111111111", 164}};
  for (const auto &c : passes) {
    BitReader r(c.bits);
    EXPECT_EQ(jpc_getnumnewpasses(r.bs), c.passes) << c.bits;
  }
  // Codes cut short: past the end of the data bits read as 1.
  for (const std::string &bytes : {std::string(), std::string("\xff", 1), std::string("\xff\x7f", 2)}) {
    lorq_stream_t *s = open_bytes(bytes);
    jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
    EXPECT_EQ(jpc_getnumnewpasses(bs), -1) << bytes.size();
    jpc_bitstream_close(bs);
    lorq_stream_close(s);
  }
  {
    BitReader r("1110110");
    EXPECT_EQ(jpc_getcommacode(r.bs), 3);
    EXPECT_EQ(jpc_getcommacode(r.bs), 2);
    EXPECT_EQ(jpc_getcommacode(r.bs), 0);
  }
  {
    BitReader r("11111111111111111111111111111111110");  // 34 ones
    EXPECT_EQ(jpc_getcommacode(r.bs), -1);
  }
  lorq_stream_t *s = open_bytes(std::string("\xff\x7f", 2));  // 15 ones, then the end
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
  EXPECT_EQ(jpc_getcommacode(bs), -1);
  jpc_bitstream_close(bs);
  lorq_stream_close(s);
}

TEST(JpcT2dec, Lookahead) {
  const struct {
    std::string bytes;
    int code;
  } cases[] = {{std::string("\xff\x90\x00", 3), JPC_MS_SOT}, {std::string("\xff\xd9", 2), JPC_MS_EOC},
               {std::string("\xff\x80", 2), 0xff80},        {std::string("\xff\x7f", 2), 0},
               {std::string("\x12\xff", 2), 0},             {std::string("\xff", 1), -1},
               {std::string(), -1}};
  for (const auto &c : cases) {
    lorq_stream_t *s = open_bytes(c.bytes);
    EXPECT_EQ(jpc_dec_lookahead(s), c.code);
    std::string rest;
    for (int ch; (ch = lorq_stream_getc(s)) >= 0;) rest += static_cast<char>(ch);
    EXPECT_EQ(rest, c.bytes) << "the look-ahead consumed bytes";
    lorq_stream_close(s);
  }
}

TEST(JpcT2dec, PacketIteratorOfTile) {
  TestTile t({{1, 0, 1, 1}, {3, 0, 1, 1}, {3, 0, 1, 1}}, 4, 0, 0);
  ASSERT_NE(t.tile.pi, nullptr);
  jpc_pi_t *pi = t.tile.pi;
  EXPECT_EQ(pi->numcomps, 1);
  EXPECT_EQ(pi->maxrlvls, 3);
  EXPECT_EQ(pi->numlyrs, 4);
  EXPECT_EQ(pi->xend, 64);
  EXPECT_EQ(pi->defaultpchg.rlvlnoend, 3);
  EXPECT_EQ(pi->defaultpchg.lyrnoend, 4);
  EXPECT_EQ(pi->picomps[0].pirlvls[2].numprcs, 1);
  int n = 0;
  while (!jpc_pi_next(pi)) {
    EXPECT_EQ(jpc_pi_lyrno(pi), n / 3);
    EXPECT_EQ(jpc_pi_rlvlno(pi), n % 3);
    ++n;
  }
  EXPECT_EQ(n, 12);
}

// Fixed cases from the coding rules, then random plans in every style, with
// markers, separate header streams and discarded layers.
TEST(JpcT2dec, FixedPlans) {
  std::mt19937 rng(7);
  // Bypass: 12 passes from pass 0 give an MQ segment of 10 and a raw one of
  // 2; a code block first included in layer 2.
  {
    Plan plan;
    plan.style = {true, false};
    plan.numlyrs = 3;
    plan.levels = {{1, 0, 2, 1}};
    plan.cblks = {{std::vector<CblkPlan>(2)}};
    CblkPlan &a = plan.cblks[0][0][0];
    a.firstlyr = 0;
    a.newpasses = {12, 0, 4};
    CblkPlan &b = plan.cblks[0][0][1];
    b.firstlyr = 2;
    b.numimsbs = 5;
    b.newpasses = {0, 0, 3};
    std::string data = write_packets(rng, plan) + kEOC;
    TestTile t(plan.levels, plan.numlyrs, JPC_COX_LAZY, 0);
    ASSERT_EQ(t.decode(data), 0);
    expect_segments(t, plan);
    const jpc_dec_seg_t *s = t.cblks[0][0][0].segs.head;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->numpasses, 10);
    EXPECT_EQ(s->type, JPC_SEG_MQ);
    ASSERT_NE(s->next, nullptr);
    EXPECT_EQ(s->next->passno, 10);
    EXPECT_EQ(s->next->numpasses, 2);
    EXPECT_EQ(s->next->type, JPC_SEG_RAW);
    EXPECT_EQ(t.cblks[0][0][1].firstpassno, 15);
    EXPECT_EQ(t.dec.numpkts, 3);
  }
  // Terminate-all: one segment per pass.
  {
    Plan plan;
    plan.style = {false, true};
    plan.numlyrs = 2;
    plan.levels = {{1, 0, 1, 1}};
    plan.cblks = {{std::vector<CblkPlan>(1)}};
    plan.cblks[0][0][0].firstlyr = 0;
    plan.cblks[0][0][0].newpasses = {3, 2};
    std::string data = write_packets(rng, plan) + kEOC;
    TestTile t(plan.levels, plan.numlyrs, JPC_COX_TERMALL, 0);
    ASSERT_EQ(t.decode(data), 0);
    expect_segments(t, plan);
    int n = 0;
    for (const jpc_dec_seg_t *s = t.cblks[0][0][0].segs.head; s; s = s->next) ++n;
    EXPECT_EQ(n, 5);
  }
}

TEST(JpcT2dec, RandomPlans) {
  const Style styles[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (int iter = 0; iter < 48; ++iter) {
    std::mt19937 rng(1000 + iter);
    const Style st = styles[iter % 4];
    const int variant = (iter / 4) % 4;  // 0 plain, 1 SOP+EPH, 2 separate headers, 3 discarded layers
    Plan plan = random_plan(rng, st, 1 + static_cast<int>(rng() % 5));
    plan.sop = plan.eph = variant == 1 || variant == 2;
    if (variant == 3) plan.maxlyrs = static_cast<int>(rng() % plan.numlyrs);
    std::string hdrs;
    std::string data = write_packets(rng, plan, variant == 2 ? &hdrs : nullptr) + kEOC;
    // Announced markers may be left out: also decode with the flags set
    // when the markers are absent.
    const int csty = (plan.sop || iter % 2) ? JPC_COD_SOP | JPC_COD_EPH : 0;
    const int cblkctx = (st.bypass ? JPC_COX_LAZY : 0) | (st.termall ? JPC_COX_TERMALL : 0);
    TestTile t(plan.levels, plan.numlyrs, cblkctx, csty);
    if (variant == 3) t.dec.maxlyrs = plan.maxlyrs;
    SCOPED_TRACE("iteration " + std::to_string(iter));
    ASSERT_EQ(t.decode(data, variant == 2 ? &hdrs : nullptr), 0);
    EXPECT_EQ(t.dec.numpkts, count_packets(plan));
    expect_segments(t, plan);
  }
}

// A tile in two tile-parts: the first call stops at SOT, the second goes on
// where the iterator stopped.
TEST(JpcT2dec, TilePartsAndLimits) {
  std::mt19937 rng(42);
  Plan plan = random_plan(rng, {true, false}, 4);
  std::vector<size_t> offsets;
  const std::string data = write_packets(rng, plan, nullptr, &offsets);
  ASSERT_EQ(offsets.size(), 8u);
  {
    const size_t cut = offsets[4];  // the first packet of layer 2
    const std::string sot("\xff\x90\x00\x0a\x00\x00\x00\x00\x00\x00\x01\x02", 12);
    lorq_stream_t *in = open_bytes(data.substr(0, cut) + sot + data.substr(cut) + kEOC);
    TestTile t(plan.levels, plan.numlyrs, JPC_COX_LAZY, 0);
    ASSERT_EQ(jpc_dec_decodepkts(&t.dec, in, in), 0);
    EXPECT_EQ(t.dec.numpkts, 4);
    EXPECT_EQ(lorq_stream_gobble(in, 12), 12);
    ASSERT_EQ(jpc_dec_decodepkts(&t.dec, in, in), 0);
    EXPECT_EQ(t.dec.numpkts, count_packets(plan));
    lorq_stream_close(in);
    expect_segments(t, plan);
  }
  // Packet limits: 0 reads nothing, 3 stops after three packets.
  for (int maxpkts : {0, 3}) {
    TestTile t(plan.levels, plan.numlyrs, JPC_COX_LAZY, 0);
    t.dec.maxpkts = maxpkts;
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.decode(data + kEOC), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: stopping decode prematurely as requested\n");
    EXPECT_EQ(t.dec.numpkts, maxpkts);
  }
  // Bytes after the last packet that are not SOT or EOC.
  for (const std::string &tail : {std::string("\0\0", 2), std::string("\xff\x55", 2), std::string("\xff", 1)}) {
    TestTile t(plan.levels, plan.numlyrs, JPC_COX_LAZY, 0);
    EXPECT_NE(t.decode(data + tail), 0);
  }
  // The data end right after the last packet (no end marker): every packet
  // is there. One packet short is not.
  {
    TestTile t(plan.levels, plan.numlyrs, JPC_COX_LAZY, 0);
    EXPECT_EQ(t.decode(data), 0);
    EXPECT_EQ(t.dec.numpkts, count_packets(plan));
    TestTile shorter(plan.levels, plan.numlyrs, JPC_COX_LAZY, 0);
    EXPECT_NE(shorter.decode(data.substr(0, offsets.back())), 0);
  }
}

// Diagnostic lines by debug level: packet position, header and body sizes.
TEST(JpcT2dec, DebugLines) {
  const std::vector<LevelShape> one = {{1, 0, 1, 1}};
  BitWriter w;
  w.put("1110");      // non-empty, included, no missing bit plane, one pass
  w.put("0");         // no Lblock increment
  w.put(3, 2);        // two bytes
  const std::string data = w.finish() + "ab" + kEOC;
  const struct {
    int level;
    const char *text;
  } cases[] = {{0, ""},
               {1, "packet offset=00000000 prg=0 cmptno=00 rlvlno=00 prcno=000 lyrno=00\n"
                   "packet body offset=000001\n"},
               {5, "packet offset=00000000 prg=0 cmptno=00 rlvlno=00 prcno=000 lyrno=00\n"
                   "hdrlen=1 bodylen=2 \n"
                   "packet body offset=000001\n"}};
  const int saved = lorq_getdbglevel();
  for (const auto &c : cases) {
    TestTile t(one, 1, 0, 0);
    lorq_setdbglevel(c.level);
    testing::internal::CaptureStderr();
    const int ret = t.decode(data);
    const std::string err = testing::internal::GetCapturedStderr();
    lorq_setdbglevel(saved);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(err, c.text) << "debug level " << c.level;
    ASSERT_NE(t.cblks[0][0][0].segs.head, nullptr);
    EXPECT_EQ(seg_bytes(t.cblks[0][0][0].segs.head), "ab");
  }
}

TEST(JpcT2dec, CorruptHeaders) {
  const std::vector<LevelShape> one = {{1, 0, 1, 1}};
  struct Case {
    const char *what;
    std::string bytes;
    const char *err;
  };
  auto bits = [](std::initializer_list<const char *> parts) {
    BitWriter w;
    for (const char *p : parts) w.put(p);
    return w.finish();
  };
  std::string ones40(40, '1');
  std::string zeros400(400, '0');
  const Case cases[] = {
      // Included, no missing bit plane, one pass, Lblock increment of 40.
      {"Lblock overflow", bits({"1", "1", "1", "0", ones40.c_str(), "0"}) + kEOC, ""},
      // Missing bit planes beyond any code block's bit planes.
      {"missing bit planes", bits({"1", "1", zeros400.c_str(), "1"}) + kEOC, ""},
      // A segment longer than the data that follow.
      {"segment past the end", bits({"1", "1", "1", "0", "0", "111"}) + std::string("ab") + kEOC, ""},
      {"header cut short", bits({"1", "1"}), ""},
  };
  for (const Case &c : cases) {
    TestTile t(one, 1, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(t.decode(c.bytes), 0) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
  }
  {
    // Padding bits after an empty packet header that are not zero are
    // accepted, as other decoders accept them.
    TestTile t(one, 1, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.decode(bits({"0101"}) + kEOC), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // Passes beyond what any code block can hold: 164 passes per layer,
  // with empty segments, over eight layers.
  {
    const int numlyrs = 8;
    std::string all;
    for (int l = 0; l < numlyrs; ++l) {
      BitWriter w;
      w.put(l == 0 ? "111" : "11");  // non-empty, included (no missing bit plane)
      put_numpasses(w, 164);
      w.put("0");  // no Lblock increment
      // Segments of 94 and 70 passes, zero bytes each.
      w.put(3 + 6, 0);
      w.put(3 + 6, 0);
      all += w.finish();
    }
    TestTile t(one, numlyrs, 0, 0);
    EXPECT_NE(t.decode(all + kEOC), 0);
    EXPECT_EQ(t.cblks[0][0][0].numpasses, 5 * 164);
  }
}

// Every truncation of a tile-part fails cleanly, and corrupted bytes never
// make the decoder misbehave (checked by the sanitizers).
TEST(JpcT2dec, TruncatedAndCorruptData) {
  const Style styles[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (int iter = 0; iter < 4; ++iter) {
    std::mt19937 rng(77 + iter);
    Plan plan = random_plan(rng, styles[iter], 3);
    plan.sop = plan.eph = iter % 2 == 1;
    plan.longsegs = false;
    std::string hdrs;
    const bool separate = iter == 3;
    const std::string data = write_packets(rng, plan, separate ? &hdrs : nullptr) + kEOC;
    const int csty = JPC_COD_SOP | JPC_COD_EPH;
    const int cblkctx = (styles[iter].bypass ? JPC_COX_LAZY : 0) | (styles[iter].termall ? JPC_COX_TERMALL : 0);
    testing::internal::CaptureStderr();
    for (size_t cut = 0; cut < data.size(); ++cut) {
      TestTile t(plan.levels, plan.numlyrs, cblkctx, csty);
      const std::string part = data.substr(0, cut);
      // Only the end marker missing: every packet is there.
      if (cut == data.size() - kEOC.size()) {
        EXPECT_EQ(t.decode(part, separate ? &hdrs : nullptr), 0);
        continue;
      }
      EXPECT_NE(t.decode(part, separate ? &hdrs : nullptr), 0) << "cut at " << cut;
    }
    for (size_t cut = 0; separate && cut < hdrs.size(); ++cut) {
      if (plan.eph && cut == hdrs.size() - 2) continue;  // only the last EPH is missing: accepted
      TestTile t(plan.levels, plan.numlyrs, cblkctx, csty);
      const std::string part = hdrs.substr(0, cut);
      EXPECT_NE(t.decode(data, &part), 0) << "header cut at " << cut;
    }
    for (int k = 0; k < 300; ++k) {
      std::string bad = data;
      std::string badhdrs = hdrs;
      std::string &target = separate && k % 2 ? badhdrs : bad;
      if (target.empty()) continue;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int j = 0; j < flips; ++j) target[rng() % target.size()] = static_cast<char>(rng());
      TestTile t(plan.levels, plan.numlyrs, cblkctx, csty);
      t.decode(bad, separate ? &badhdrs : nullptr);
      for (auto &lv : t.cblks)
        for (auto &bd : lv)
          for (jpc_dec_cblk_t &c : bd) EXPECT_LE(c.firstpassno + c.numpasses, JPC_T2DEC_MAXPASSES);
    }
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
