// High-throughput block decoder: the cleanup pass (MEL, VLC and MagSgn
// streams of the cleanup segment) and the significance-propagation and
// magnitude-refinement passes of the refinement segment, decoded into the
// coefficients of the code block in the representation of the MQ decoder.
#include "jpc/t1/jpc_htdec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/lorq_owners.h"
#include "jpc/t1/jpc_httables.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/tree/jpc_dectree.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"

namespace {

// ---------------------------------------------------------------------------
// Lookups built from the code-table rows

// One entry per context and 7 next bits of the VLC stream: the codeword's
// length (0: no codeword starts with these bits), rho, u_off, e_k and e_1.
struct VlcEntry {
  uint8_t len, rho, uoff, ek, e1;
};
using VlcTable = std::array<std::array<VlcEntry, 128>, 8>;

template <size_t N>
constexpr VlcTable make_vlc(const jpc_htvlc_row_t (&rows)[N]) {
  VlcTable t{};
  for (const jpc_htvlc_row_t &r : rows) {
    for (unsigned b = 0; b < 128; ++b) {
      if ((b & ((1u << r.len) - 1)) == r.cwd) t[r.cq][b] = VlcEntry{r.len, r.rho, r.uoff, r.ek, r.e1};
    }
  }
  return t;
}

constexpr VlcTable kVlcInitial = make_vlc(jpc_htvlc_initial);
constexpr VlcTable kVlcOther = make_vlc(jpc_htvlc_other);

// U-VLC prefix by its next 3 bits: u_pfx, prefix length and suffix length.
struct UvlcEntry {
  uint8_t upfx, len, sfxlen;
};

constexpr std::array<UvlcEntry, 8> make_uvlc() {
  std::array<UvlcEntry, 8> t{};
  for (const jpc_htuvlc_row_t &r : jpc_htuvlc) {
    for (unsigned b = 0; b < 8; ++b) {
      if ((b & ((1u << r.prefixlen) - 1)) == r.prefix) t[b] = UvlcEntry{r.upfx, r.prefixlen, r.suffixlen};
    }
  }
  return t;
}

constexpr std::array<UvlcEntry, 8> kUvlc = make_uvlc();

// ---------------------------------------------------------------------------
// Bit readers. Reading past the bytes of a stream never leaves the buffer:
// the forward readers then see 1 bits (MEL) or 0 bits (MagSgn, SigProp), the
// backward ones 0 bits.

// MEL stream: forward from the end of the MagSgn bytes, bits most
// significant first, a byte after 0xFF holding 7 bits.
struct MelReader {
  const uint8_t *d;
  int pos, end;
  int byte = 0, nbits = 0;
  bool stuffed = false;
  int k = 0;
  int run = 0;         // zero symbols left in the current run
  bool one = false;    // the run ends with a one symbol

  int bit() {
    if (nbits == 0) {
      byte = pos < end ? d[pos++] : 0xff;
      nbits = stuffed ? 7 : 8;
      stuffed = byte == 0xff;
    }
    --nbits;
    return (byte >> nbits) & 1;
  }
  int symbol() {
    while (run == 0 && !one) {
      const int e = jpc_htmel_e[k];
      if (bit()) {
        run = 1 << e;
        k = std::min(k + 1, 12);
      } else {
        int r = 0;
        for (int i = 0; i < e; ++i) r = (r << 1) | bit();
        run = r;
        one = true;
        k = std::max(k - 1, 0);
      }
    }
    if (run > 0) {
      --run;
      return 0;
    }
    one = false;
    return 1;
  }
};

// Forward stream read least significant bit first, a byte after 0xFF
// holding 7 bits (MagSgn, SigProp).
struct FwdReader {
  const uint8_t *d;
  int pos, end;
  uint64_t tmp = 0;
  int bits = 0;
  bool stuffed = false;
  unsigned pad = 0;  // byte read past the end

  void fill() {
    while (bits <= 56) {
      const unsigned b = pos < end ? d[pos++] : pad;
      const int nb = stuffed ? 7 : 8;
      stuffed = b == 0xff;
      tmp |= static_cast<uint64_t>(b & ((1u << nb) - 1)) << bits;
      bits += nb;
    }
  }
  // n <= 32 bits.
  uint32_t get(int n) {
    if (n == 0) return 0;
    if (bits < n) fill();
    const uint32_t v = static_cast<uint32_t>(tmp & ((uint64_t{1} << n) - 1));
    tmp >>= n;
    bits -= n;
    return v;
  }
};

// Backward stream read least significant bit first; a byte whose successor
// in the buffer is above 0x8F and whose low 7 bits are all set holds 7 bits
// (VLC, MagRef).
struct BwdReader {
  const uint8_t *d;
  int pos, begin;  // next byte to read (going down), first byte of the stream
  uint64_t tmp = 0;
  int bits = 0;
  unsigned last = 0;

  void fill() {
    while (bits <= 56) {
      const unsigned b = pos >= begin ? d[pos--] : 0;
      const int nb = (last > 0x8f && (b & 0x7f) == 0x7f) ? 7 : 8;
      last = b;
      tmp |= static_cast<uint64_t>(b & ((1u << nb) - 1)) << bits;
      bits += nb;
    }
  }
  uint32_t peek7() {
    if (bits < 7) fill();
    return static_cast<uint32_t>(tmp & 0x7f);
  }
  void skip(int n) {
    tmp >>= n;
    bits -= n;
  }
  uint32_t get(int n) {
    if (n == 0) return 0;
    if (bits < n) fill();
    const uint32_t v = static_cast<uint32_t>(tmp & ((uint64_t{1} << n) - 1));
    tmp >>= n;
    bits -= n;
    return v;
  }
};

// ---------------------------------------------------------------------------
// Sample state: the magnitude at the sample's bit plane, and marks.

constexpr uint8_t kSign = 1;   // negative
constexpr uint8_t kCup = 2;    // significant after the cleanup pass
constexpr uint8_t kSp = 4;     // became significant in the SigProp pass
constexpr uint8_t kRef = 8;    // refined by the MagRef pass

struct Block {
  uint32_t *mag;  // w * h, row-major
  uint8_t *st;    // w * h
  int w, h;
};

inline int bitlen(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

// U-VLC value of one quad from its prefix entry: suffix and extension.
inline uint32_t uvlc_rest(BwdReader &vlc, const UvlcEntry &p) {
  uint32_t u = p.upfx;
  if (p.sfxlen) {
    const uint32_t sfx = vlc.get(p.sfxlen);
    u += sfx;
    if (sfx >= 28) u += 4 * vlc.get(4);
  }
  return u;
}

inline UvlcEntry uvlc_prefix(BwdReader &vlc) {
  const UvlcEntry p = kUvlc[vlc.peek7() & 7];
  vlc.skip(p.len);
  return p;
}

struct Quad {
  VlcEntry v;
  uint32_t u;
};

// Decodes the cleanup pass. The block's arrays are zero on entry. Returns
// false when the data are inconsistent (decoding stops there; what was
// decoded stays).
bool decode_cleanup(const uint8_t *d, int lcup, const Block &b, int plane, uint32_t *eabove, uint32_t *ecur) {
  if (lcup < 2) return false;
  const int scup = (d[lcup - 1] << 4) | (d[lcup - 2] & 0x0f);
  if (scup < 2 || scup > lcup || scup > 4079) return false;
  const int pcup = lcup - scup;
  MelReader mel{d, pcup, lcup};
  BwdReader vlc{d, lcup - 3, pcup};
  // The VLC bits start in the upper half of the byte before the last (its
  // lower half and the last byte give Scup), that half read as if it
  // followed a byte above 0x8F.
  vlc.last = d[lcup - 2] | 0x0f;
  vlc.bits = (vlc.last & 0x7f) == 0x7f ? 3 : 4;
  vlc.tmp = (d[lcup - 2] >> 4) & ((1u << vlc.bits) - 1);
  FwdReader ms{d, 0, pcup};
  ms.pad = 0xff;

  const int w = b.w, h = b.h;
  const int qw = (w + 1) / 2, qh = (h + 1) / 2;
  // Magnitudes at this plane must leave room for the plane's shift.
  const int maxbits = 31 - plane;
  // eabove/ecur: exponents of the bottom row of the quad row above and of
  // this one, indexed by column + 1 (columns -1 .. w + 2 are zero).
  std::memset(eabove, 0, static_cast<size_t>(w + 4) * sizeof(uint32_t));
  for (int qy = 0; qy < qh; ++qy) {
    const bool initial = qy == 0;
    const VlcTable &tab = initial ? kVlcInitial : kVlcOther;
    std::memset(ecur, 0, static_cast<size_t>(w + 4) * sizeof(uint32_t));
    int prevrho = 0;  // the quad to the left
    const int y0 = 2 * qy;
    for (int q = 0; q < qw; q += 2) {
      Quad qd[2]{};
      const int nq = q + 1 < qw ? 2 : 1;
      for (int i = 0; i < nq; ++i) {
        const int x0 = 2 * (q + i);
        int c;
        if (initial) {
          c = ((prevrho & 1) | ((prevrho >> 1) & 1)) | (((prevrho >> 2) & 1) << 1) | (((prevrho >> 3) & 1) << 2);
        } else {
          const uint32_t *ea = eabove + 1;
          const int nw = ea[x0 - 1] != 0, n = ea[x0] != 0, ne = ea[x0 + 1] != 0, nf = ea[x0 + 2] != 0;
          const int wq = (prevrho >> 2) & 1, sw = (prevrho >> 3) & 1;
          c = (nw | n) | ((wq | sw) << 1) | ((ne | nf) << 2);
        }
        if (c == 0 && !mel.symbol()) {
          qd[i].v = VlcEntry{0, 0, 0, 0, 0};
        } else {
          const VlcEntry &e = tab[c][vlc.peek7()];
          if (e.len == 0) return false;
          vlc.skip(e.len);
          qd[i].v = e;
        }
        prevrho = qd[i].v.rho;
      }
      // U-VLC values of the pair.
      const bool u0 = qd[0].v.uoff, u1 = nq == 2 && qd[1].v.uoff;
      if (u0 && u1) {
        if (initial && mel.symbol()) {
          const UvlcEntry p0 = uvlc_prefix(vlc), p1 = uvlc_prefix(vlc);
          qd[0].u = 2 + uvlc_rest(vlc, p0);
          qd[1].u = 2 + uvlc_rest(vlc, p1);
        } else {
          const UvlcEntry p0 = uvlc_prefix(vlc);
          if (initial && p0.upfx > 2) {
            qd[1].u = 1 + vlc.get(1);
            qd[0].u = uvlc_rest(vlc, p0);
          } else {
            const UvlcEntry p1 = uvlc_prefix(vlc);
            // Both suffixes come before the extensions.
            uint32_t s0 = p0.sfxlen ? vlc.get(p0.sfxlen) : 0;
            uint32_t s1 = p1.sfxlen ? vlc.get(p1.sfxlen) : 0;
            uint32_t x0 = p0.sfxlen && s0 >= 28 ? vlc.get(4) : 0;
            uint32_t x1 = p1.sfxlen && s1 >= 28 ? vlc.get(4) : 0;
            qd[0].u = p0.upfx + s0 + 4 * x0;
            qd[1].u = p1.upfx + s1 + 4 * x1;
          }
        }
      } else if (u0) {
        qd[0].u = uvlc_rest(vlc, uvlc_prefix(vlc));
      } else if (u1) {
        qd[1].u = uvlc_rest(vlc, uvlc_prefix(vlc));
      }
      // Magnitudes and signs.
      for (int i = 0; i < nq; ++i) {
        const int x0 = 2 * (q + i);
        const int rho = qd[i].v.rho;
        if (!rho) continue;
        uint32_t kappa = 1;
        if (!initial && (rho & (rho - 1))) {
          const uint32_t *ea = eabove + 1;
          const uint32_t emax = std::max(std::max(ea[x0 - 1], ea[x0]), std::max(ea[x0 + 1], ea[x0 + 2]));
          kappa = emax > 2 ? emax - 1 : 1;
        }
        const uint32_t ubound = qd[i].u + kappa;
        if (ubound > static_cast<uint32_t>(maxbits) + 1) return false;
        for (int n = 0; n < 4; ++n) {
          if (!((rho >> n) & 1)) continue;
          const int kbit = (qd[i].v.ek >> n) & 1;
          const int m = static_cast<int>(ubound) - kbit;
          // m is at most 32: the value and its implied bit need 64 bits.
          const uint64_t v = ms.get(m) | (static_cast<uint64_t>((qd[i].v.e1 >> n) & 1) << m);
          if ((v >> 1) + 1 > (uint64_t{1} << maxbits) - 1) return false;
          const uint32_t mu = static_cast<uint32_t>((v >> 1) + 1);
          const int x = x0 + (n >> 1), y = y0 + (n & 1);
          if (x < w && y < h) {
            const size_t idx = static_cast<size_t>(y) * w + x;
            b.mag[idx] = mu;
            b.st[idx] = static_cast<uint8_t>(kCup | (v & 1));
          }
          if ((n & 1) && x < w) ecur[x + 1] = static_cast<uint32_t>(bitlen(2 * mu - 1));
        }
      }
    }
    std::swap(eabove, ecur);
  }
  return true;
}

// Significance of sample (x, y) for the neighbourhood of the SigProp pass.
inline bool sig(const Block &b, int x, int y) {
  return b.st[static_cast<size_t>(y) * b.w + x] & (kCup | kSp);
}

// SigProp pass over plane p: stripes of four rows, column by column, each
// insignificant sample with a significant neighbour receiving a significance
// bit (significance spreads within the pass); the sign bits of the samples
// that became significant in a group of four columns of the stripe follow
// the group's significance bits, in the same order.
void decode_sigprop(FwdReader &in, const Block &b, bool vcausal) {
  const int w = b.w, h = b.h;
  size_t pending[16];
  for (int y0 = 0; y0 < h; y0 += 4) {
    const int y1 = std::min(h, y0 + 4);
    for (int x0 = 0; x0 < w; x0 += 4) {
      int npending = 0;
      for (int x = x0; x < std::min(w, x0 + 4); ++x) {
        for (int y = y0; y < y1; ++y) {
          const size_t idx = static_cast<size_t>(y) * w + x;
          if (b.st[idx] & (kCup | kSp)) continue;
          bool nb = false;
          for (int dy = -1; dy <= 1 && !nb; ++dy) {
            const int yy = y + dy;
            if (yy < 0 || yy >= h) continue;
            if (vcausal && dy > 0 && yy >= y1) continue;
            for (int dx = -1; dx <= 1; ++dx) {
              const int xx = x + dx;
              if ((dx || dy) && xx >= 0 && xx < w && sig(b, xx, yy)) {
                nb = true;
                break;
              }
            }
          }
          if (!nb || !in.get(1)) continue;
          b.mag[idx] = 1;
          b.st[idx] = kSp;
          pending[npending++] = idx;
        }
      }
      for (int k = 0; k < npending; ++k) b.st[pending[k]] |= static_cast<uint8_t>(in.get(1));
    }
  }
}

// MagRef pass: one bit for each sample significant after the cleanup pass,
// in the same scan order.
void decode_magref(BwdReader &in, const Block &b) {
  const int w = b.w, h = b.h;
  for (int y0 = 0; y0 < h; y0 += 4) {
    const int y1 = std::min(h, y0 + 4);
    for (int x = 0; x < w; ++x) {
      for (int y = y0; y < y1; ++y) {
        const size_t idx = static_cast<size_t>(y) * w + x;
        if (!(b.st[idx] & kCup)) continue;
        b.mag[idx] = (b.mag[idx] << 1) | in.get(1);
        b.st[idx] |= kRef;
      }
    }
  }
}

void drop_all(jpc_dec_cblk_t *cblk) {
  jpc_dec_seg_t *seg = cblk->segs.head;
  while (seg) {
    jpc_dec_seg_t *next = seg->next;
    jpc_seglist_remove(&cblk->segs, seg);
    jpc_seg_destroy(seg);
    seg = next;
  }
  cblk->curseg = nullptr;
}

// The bytes of a segment: its data, or its stream read into buf.
const uint8_t *seg_bytes(const jpc_dec_seg_t *seg, uint8_t *&buf, size_t &cap, int &len) {
  if (!seg->stream) {
    len = seg->len > 0 ? seg->len : 0;
    return seg->data;
  }
  lorq_stream_rewind(seg->stream);
  const long n = lorq_stream_length(seg->stream);
  if (n < 0 || n > INT32_MAX) return nullptr;
  if (!lorq_reserve(buf, cap, static_cast<size_t>(n))) return nullptr;
  len = lorq_stream_read(seg->stream, buf, static_cast<int>(n));
  return len == n ? buf : nullptr;
}

}  // namespace

int jpc_htdec_decode(const jpc_blkdec_t *job) {
  jpc_dec_cblk_t *cblk = job->cblk;
  if (!cblk->segs.head) return 0;
  if (!cblk->data) {
    drop_all(cblk);
    return 0;
  }
  lorq_matrix_t *data = cblk->data;
  const int vh = lorq_matrix_numrows(data);
  const int vw = lorq_matrix_numcols(data);
  const bool cut = cblk->xend > cblk->xstart && cblk->yend > cblk->ystart &&
                   (static_cast<int64_t>(cblk->xend - cblk->xstart) != vw ||
                    static_cast<int64_t>(cblk->yend - cblk->ystart) != vh);
  const int h = cut ? static_cast<int>(cblk->yend - cblk->ystart) : vh;
  const int w = cut ? static_cast<int>(cblk->xend - cblk->xstart) : vw;
  const int px = cut ? data->xstart_ - static_cast<int>(cblk->xstart) : 0;
  const int py = cut ? data->ystart_ - static_cast<int>(cblk->ystart) : 0;
  if (px < 0 || py < 0 || px + vw > w || py + vh > h) return -1;
  for (int i = 0; i < vh && vw > 0; ++i)
    std::memset(lorq_matrix_getref(data, i, 0), 0, static_cast<size_t>(vw) * sizeof(lorq_seqent_t));
  if (w <= 0 || h <= 0) {
    drop_all(cblk);
    return 0;
  }

  jpc_t1dec_scratch_t local;
  jpc_t1dec_scratch_t *sc = job->scratch ? job->scratch : &local;

  // The latest cleanup segment that has bytes (an empty one is a
  // placeholder: it and the passes after it carry nothing), and the
  // refinement segment after it.
  const jpc_dec_seg_t *cup = nullptr, *ref = nullptr;
  bool placeholder = false;
  for (const jpc_dec_seg_t *s = cblk->segs.head; s; s = s->next) {
    if (job->maxlyrs >= 0 && s->lyrno >= job->maxlyrs) break;
    if (!job->dopartial && !s->complete) break;
    if (s->type == JPC_SEG_HTCUP) {
      placeholder = s->len <= 0 && !s->stream;
      if (!placeholder) {
        cup = s;
        ref = nullptr;
      }
    } else if (s->type == JPC_SEG_HTREF && cup && !ref && !placeholder) {
      ref = s;
    }
  }
  if (!cup || cblk->firstpassno < 0) {
    drop_all(cblk);
    return 0;
  }
  const int64_t cuppass = static_cast<int64_t>(cup->passno) + cup->numpasses - 1;
  const int64_t topplane = static_cast<int64_t>(job->roishift) + job->numbps - 1 - cblk->numimsbs;
  const int64_t plane64 = topplane - (cuppass - cblk->firstpassno) / 3;
  if (cblk->numimsbs > job->numbps &&
      (job->cmptroishift == 0 || cblk->numimsbs < job->cmptroishift - job->numbps))
    lorq_eprintf("warning: corrupt code stream\n");
  if (plane64 < 0 || plane64 > 30) {
    if (plane64 > 30) lorq_eprintf("warning: corrupt code stream\n");
    drop_all(cblk);
    return 0;
  }
  const int plane = static_cast<int>(plane64);

  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (!lorq_reserve(sc->htmag, sc->htmagcap, n) || !lorq_reserve(sc->htst, sc->htstcap, n) ||
      !lorq_reserve(sc->htexp, sc->htexpcap, 2 * static_cast<size_t>(w + 4)))
    return -1;
  std::memset(sc->htmag, 0, n * sizeof(uint32_t));
  std::memset(sc->htst, 0, n);
  const Block b{sc->htmag, sc->htst, w, h};

  int cuplen = 0;
  const uint8_t *cupdata = seg_bytes(cup, sc->htbytes, sc->htbytescap, cuplen);
  bool ok = cupdata || cuplen == 0;
  ok = ok && cuplen > 0 && decode_cleanup(cupdata, cuplen, b, plane, sc->htexp, sc->htexp + w + 4);
  if (!ok) lorq_eprintf("warning: corrupt code stream\n");
  int refpasses = ok && ref ? std::min(ref->numpasses, 2) : 0;
  if (refpasses > 0 && plane == 0) refpasses = 0;
  if (refpasses > 0) {
    int reflen = 0;
    // The cleanup segment's bytes may sit in the same buffer: copy them out
    // of the way only when the refinement segment needs it.
    uint8_t *keep = nullptr;
    size_t keepcap = 0;
    const uint8_t *refdata = nullptr;
    if (ref->stream) {
      refdata = seg_bytes(ref, keep, keepcap, reflen);
    } else {
      refdata = ref->data;
      reflen = ref->len > 0 ? ref->len : 0;
    }
    if (!refdata && reflen) {
      lorq_free(keep);
      return -1;
    }
    FwdReader sp{refdata, 0, reflen};
    decode_sigprop(sp, b, (job->cblksty & JPC_COX_VSC) != 0);
    if (refpasses > 1) {
      // Its last byte is read as if it followed a byte above 0x8F (as the
      // VLC stream's first half byte).
      BwdReader mr{refdata, reflen - 1, 0};
      mr.last = 0xff;
      decode_magref(mr, b);
    }
    lorq_free(keep);
  }

  // Coefficients: the magnitude at each sample's plane, at the middle of
  // the interval still possible, with its sign.
  const int lower = plane - 1;
  for (int y = 0; y < vh; ++y) {
    lorq_seqent_t *row = lorq_matrix_getref(data, y, 0);
    const size_t base = static_cast<size_t>(y + py) * w + px;
    for (int x = 0; x < vw; ++x) {
      const uint8_t st = b.st[base + x];
      if (!(st & (kCup | kSp))) continue;
      const int p = (st & (kSp | kRef)) ? lower : plane;
      const uint32_t mu = b.mag[base + x];
      const uint32_t half = p > 0 ? 1u << (p - 1) : 0;
      const uint64_t v = (static_cast<uint64_t>(mu) << p) + half;
      const int32_t mag = v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
      row[x] = (st & kSign) ? -mag : mag;
    }
  }
  drop_all(cblk);
  return 0;
}
