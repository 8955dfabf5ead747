// Tier-1 decoder: significance propagation, magnitude refinement and cleanup
// passes over the column words of a code block, segment by segment.

// The two MQ registers live side by side in the passes; vectorising their
// updates into SIMD lanes only adds moves on the hottest path. (Before the
// headers: the MQ decoder comes from one.)
#pragma GCC optimize("no-tree-slp-vectorize")

#include "jpc/t1/jpc_t1dec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/lorq_owners.h"
#include "jpc/cs/jpc_bs.h"
#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/tree/jpc_dectree.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"

namespace {

// Value of a sample that becomes significant at bit plane p, and the
// refinement steps: the reconstruction sits in the middle of the interval
// still possible.
inline int32_t oneplushalf(int p) { return p > 0 ? static_cast<int32_t>(3u << (p - 1)) : 1; }
inline int32_t poshalf(int p) { return p > 0 ? static_cast<int32_t>(1u << (p - 1)) : 0; }
inline int32_t neghalf(int p) { return p > 0 ? -static_cast<int32_t>(1u << (p - 1)) : -1; }

// ---------------------------------------------------------------------------
// Whole-code-block decoding. jpc_t1dec_mqdecode keeps one 32-bit word per
// stripe column (four rows), which holds everything the passes need about
// that column, so a column is tested with one load and a sample's eight
// neighbours come from three words held in registers while the scan moves
// along the stripe.
//
// Word of stripe s, column x:
//   bits 0-5    significance of rows -1 to 4: bits 1-4 are the column's own
//               four samples, bit 0 repeats the last row of the stripe above
//               and bit 5 the first row of the stripe below
//   bits 8-13   sign (1 negative) of the same six rows, set with significance
//   bits 16-19  visited mark of rows 0-3
//   bits 20-23  refined mark of rows 0-3
// The words form (stripes + 2) rows of (width + 2) words: the border columns
// stay zero and the border stripes only receive copies that no pass reads,
// so the first and last columns and stripes need no tests. Only a
// sample's own column words change when it becomes significant; the
// neighbouring columns read it from there.
constexpr uint32_t kSigMask = 0x3f;  // significance of rows -1 to 4
constexpr uint32_t kVisMask = 0xfu << 16;
constexpr uint32_t vis_bit(int j) { return 1u << (j + 16); }

// Context tables in terms of the column words. Zero coding, per
// orientation, by the neighbourhood index of nbr_index: bits 0-2 the west
// column (rows j-1, j, j+1), bits 3-5 the own column (bit 4, the sample
// itself, is ignored), bits 6-8 the east column.
constexpr int kNbrFlags[9] = {JPC_NWSIG, JPC_WSIG, JPC_SWSIG, JPC_NSIG, 0, JPC_SSIG, JPC_NESIG, JPC_ESIG, JPC_SESIG};
constexpr auto kZcTables = jpc_make_zctable(kNbrFlags);
// Sign coding by sign_index (bits 0-3 significance of west, north, east,
// south; bits 4-7 their signs): context number in bits 0-6, the predicted
// sign in bit 7.
constexpr int kSignFlags[8] = {JPC_WSIG, JPC_NSIG, JPC_ESIG, JPC_SSIG, JPC_WSGN, JPC_NSGN, JPC_ESGN, JPC_SSGN};
constexpr auto kScTable = jpc_make_sctable(kSignFlags);

inline uint32_t nbr_index(uint32_t wv, uint32_t cv, uint32_t ev, int j) {
  return ((wv >> j) & 7) | (((cv >> j) & 7) << 3) | (((ev >> j) & 7) << 6);
}

inline uint32_t sign_index(uint32_t wv, uint32_t cv, uint32_t ev, int j) {
  const uint32_t t = ((wv >> (j + 1)) & 0x101) | (((cv >> j) & 0x505) << 1) | (((ev >> (j + 1)) & 0x101) << 2);
  return (t & 0xf) | ((t >> 4) & 0xf0);
}

// The MQ decoder with the tier-1 contexts of the column-word passes. The
// refinement pass and the signs take the decisions without a branch on
// their outcome (decode_flat): they are close to random.
struct FastMq : jpc_mqdec_coder_t {
  using jpc_mqdec_coder_t::jpc_mqdec_coder_t;
  bool failed() const { return false; }
  [[gnu::always_inline]] inline int zc(const uint8_t *lut, uint32_t nb) { return decode(lut[nb]); }
  [[gnu::always_inline]] inline int zc_flat(const uint8_t *lut, uint32_t nb) { return decode_flat(lut[nb]); }
  [[gnu::always_inline]] inline int sign(uint32_t sidx) {
    const uint32_t v = kScTable[sidx];
    return decode_flat(static_cast<int>(v & 0x7f)) ^ static_cast<int>(v >> 7);
  }
  [[gnu::always_inline]] inline int ref(int ctx) { return decode_flat(ctx); }
};

// Bit source of the raw passes for the column-word decoder.
struct FastRaw {
  jpc_bitstream_t *in;
  bool bad = false;
  explicit FastRaw(jpc_bitstream_t *b) : in(b) {}
  void finish() {}
  bool failed() const { return bad; }
  inline int get() {
    const int b = jpc_bitstream_getbit(in);
    if (b < 0) {
      bad = true;
      return 0;
    }
    return b;
  }
  inline int zc(const uint8_t *, uint32_t) { return get(); }
  inline int zc_flat(const uint8_t *, uint32_t) { return get(); }
  inline int sign(uint32_t) { return get(); }
  inline int ref(int) { return get(); }
};

// A code block as the column-word passes see it. The coefficients are held
// in the same order as the words: the four samples of a stripe column side by
// side, so a pass reads them as one stream (the rows of a band lie a whole
// tile row apart, and their cache lines would evict each other).
struct Cols {
  uint32_t *f0;          // word of stripe 0, column 0
  long fs;               // words from one stripe to the next
  lorq_seqent_t *dbuf;   // coefficients: sample (x, y) at ((y / 4) * width + x) * 4 + y % 4
  int width;
  int height;
};

// Words needed for a w x h code block.
inline int cols_rows(int h) { return (h + 3) / 4 + 2; }
inline int cols_cols(int w) { return w + 2; }

// The part of a code block that goes into the band: columns x0 to x0 + w - 1
// and rows y0 to y0 + h - 1 (the whole block unless a window cuts it).
struct Part {
  int x0, y0, w, h;
};

// Moves the coefficients between the band and the column order.
void cols_load(const Cols &b, const Part &p, lorq_seqent_t *const *rows) {
  for (int y = 0; y < p.h; ++y) {
    const lorq_seqent_t *r = rows[y];
    const int by = y + p.y0;
    lorq_seqent_t *d = b.dbuf + static_cast<long>(by >> 2) * b.width * 4 + (by & 3) + 4 * p.x0;
    for (int x = 0; x < p.w; ++x) d[4 * x] = r[x];
  }
}
void cols_store(const Cols &b, const Part &p, lorq_seqent_t *const *rows) {
  for (int y = 0; y < p.h; ++y) {
    lorq_seqent_t *r = rows[y];
    const int by = y + p.y0;
    const lorq_seqent_t *d = b.dbuf + static_cast<long>(by >> 2) * b.width * 4 + (by & 3) + 4 * p.x0;
    for (int x = 0; x < p.w; ++x) r[x] = d[4 * x];
  }
}

// one, negated when neg is 1, without a branch (signs are random).
inline int32_t signed_value(int32_t one, uint32_t neg) {
  const int32_t m = -static_cast<int32_t>(neg);
  return (one ^ m) - m;
}

// Makes row j of the column whose word is cv (at fp) significant: the own
// word and the copies in the stripes above (row 0, unless vertically causal)
// and below (row 3). The copies are or-ed in without branches (a mask of 0
// for the other rows): the row is as unpredictable as the data.
template <bool kVc>
[[gnu::always_inline]] inline void fast_setsig(uint32_t &cv, uint32_t *fp, long fs, uint32_t j, uint32_t neg) {
  cv |= (2u | (neg << 9)) << j;
  const uint32_t up = kVc ? 0u : (j == 0 ? ((1u << 5) | (neg << 13)) : 0u);
  const uint32_t down = j == 3 ? (1u | (neg << 8)) : 0u;
  fp[-fs] |= up;
  fp[fs] |= down;
}

// Rows of a column (bits 0-3) with a significant neighbour, from the
// significance bits of the three words. A row's own bit does not count, but
// the rows asked about are never significant themselves.
inline uint32_t nbr_rows(uint32_t wv, uint32_t cv, uint32_t ev) {
  const uint32_t o = (wv | cv | ev) & kSigMask;
  return (o | (o >> 1) | (o >> 2)) & 0xf;
}

// Decodes a significance decision for row j and, when it is 1, the sign.
// True when the sample became significant.
template <bool kVc, class Src, bool kFlat = false>
[[gnu::always_inline]] inline bool fast_zcstep(Src &src, const uint8_t *zc, uint32_t wv, uint32_t &cv,
                                               uint32_t ev, uint32_t *fp, long fs, lorq_seqent_t *dc,
                                               uint32_t j, int32_t one) {
  const uint32_t nb = nbr_index(wv, cv, ev, static_cast<int>(j));
  if (!(kFlat ? src.zc_flat(zc, nb) : src.zc(zc, nb))) return false;
  const auto neg = static_cast<uint32_t>(src.sign(sign_index(wv, cv, ev, static_cast<int>(j))));
  fast_setsig<kVc>(cv, fp, fs, j, neg);
  dc[j] = signed_value(one, neg);
  return true;
}

// The rows of a column are visited through bit masks of the rows that need a
// decision, lowest first, so the branches depend on how many rows there are
// rather than on which.
// The orientation is a template argument so the zero-coding table is a
// constant address rather than one more register in the loop.
template <bool kVc, int kOrient, class Src, class Dec>
[[gnu::noinline]] int fast_sigpass(Dec *dec, int bitpos, const Cols &b) {
  const uint8_t *zc = kZcTables.ctx[kOrient];
  Src src(dec);
  const int32_t one = oneplushalf(bitpos);
  const long fs = b.fs;
  const int width = b.width;
  const int height = b.height;
  uint32_t *const f0 = b.f0;
  lorq_seqent_t *const dbuf = b.dbuf;
  for (int y = 0; y < height; y += 4) {
    uint32_t *fp = f0 + (y >> 2) * fs;
    lorq_seqent_t *const ds = dbuf + static_cast<long>(y >> 2) * width * 4;
    const int n = height - y < 4 ? height - y : 4;
    const uint32_t rowmask = (1u << n) - 1;
    uint32_t wv = fp[-1];
    uint32_t cv = fp[0];
    for (int x = 0; x < width; ++x, ++fp) {
      const uint32_t ev = fp[1];
      // Neither significant nor visited, and with a significant neighbour.
      const uint32_t cand = ~((cv >> 1) | (cv >> 16)) & rowmask;
      uint32_t todo = cand & nbr_rows(wv, cv, ev);
      if (todo) {
        lorq_seqent_t *dc = ds + 4 * x;
        do {
          const auto j = static_cast<uint32_t>(__builtin_ctz(todo));
          todo &= todo - 1;
          // The row below gains a significant neighbour.
          if (fast_zcstep<kVc, Src, true>(src, zc, wv, cv, ev, fp, fs, dc, j, one)) todo |= cand & (2u << j);
          cv |= vis_bit(static_cast<int>(j));
        } while (todo);
        *fp = cv;
      }
      wv = cv;
      cv = ev;
    }
  }
  src.finish();
  return src.failed() ? -1 : 0;
}

// Refinement context offsets of a column's four rows (two bits a row) by the
// rows refined before (index bits 4-7) and the rows with a significant
// neighbour (bits 0-3): 2 once refined, else 1 with a significant neighbour.
constexpr auto kRefOffsets = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int v = 0;
    for (int j = 0; j < 4; ++j) v |= (((i >> (4 + j)) & 1) ? 2 : ((i >> j) & 1)) << (2 * j);
    t[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }
  return t;
}();

// A stripe is refined in two steps: first the samples to refine are listed
// with their contexts (refinement changes no context of the pass, so all are
// known beforehand), then the list is decoded in one loop whose only
// branches are the MQ decoder's own; a loop over the rows of each column
// would mispredict its exit about once a column.
template <class Src, class Dec>
[[gnu::noinline]] int fast_refpass(Dec *dec, int bitpos, const Cols &b) {
  Src src(dec);
  // The step is down, or up when the decision is 1: down plus the span
  // masked by the decision (no branch on a decision as random as these).
  const int32_t down = neghalf(bitpos);
  const int32_t span = poshalf(bitpos) - down;
  // Geometry in locals: the stores to the coefficients could otherwise
  // alias b and force reloads per column.
  const long fs = b.fs;
  const int width = b.width;
  const int height = b.height;
  uint32_t *const f0 = b.f0;
  lorq_seqent_t *const dbuf = b.dbuf;
  // Listed samples: index in the stripe's coefficients << 2 | context
  // offset. Stripes are listed kChunk columns at a time.
  constexpr int kChunk = 256;
  uint32_t list[4 * kChunk];
  for (int y = 0; y < height; y += 4) {
    uint32_t *fp = f0 + (y >> 2) * fs;
    lorq_seqent_t *const ds = dbuf + static_cast<long>(y >> 2) * width * 4;
    uint32_t wv = fp[-1];
    uint32_t cv = fp[0];
    for (int x0 = 0; x0 < width; x0 += kChunk) {
      const int x1 = width - x0 < kChunk ? width : x0 + kChunk;
      uint32_t n = 0;
      for (int x = x0; x < x1; ++x, ++fp) {
        const uint32_t ev = fp[1];
        // Significant and not visited (rows past the block never are).
        const uint32_t todo = (cv >> 1) & ~(cv >> 16) & 0xf;
        if (todo) {
          // Rows with a significant neighbour (own row excluded), and rows
          // refined before; refinement changes neither.
          const uint32_t o = (wv | ev) & kSigMask;
          const uint32_t c5 = cv & kSigMask;
          const uint32_t nbr = (o | (o >> 1) | (o >> 2) | c5 | (c5 >> 2)) & 0xf;
          // Context offsets of the four rows, two bits each.
          const uint32_t offs = kRefOffsets[((cv >> 16) & 0xf0) | nbr];
          const auto base = static_cast<uint32_t>(4 * x) << 2;
          // Every row is written, the count moves only for listed ones.
          list[n] = base | (offs & 3);
          n += todo & 1;
          list[n] = (base + 4) | ((offs >> 2) & 3);
          n += (todo >> 1) & 1;
          list[n] = (base + 8) | ((offs >> 4) & 3);
          n += (todo >> 2) & 1;
          list[n] = (base + 12) | ((offs >> 6) & 3);
          n += todo >> 3;
          cv |= todo << 20;
          *fp = cv;
        }
        wv = cv;
        cv = ev;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t en = list[i];
        const int32_t t = down + (-static_cast<int32_t>(src.ref(JPC_MAGCTXNO + static_cast<int>(en & 3))) & span);
        lorq_seqent_t *const d = ds + (en >> 2);
        const int32_t v = *d;
        const int32_t sg = v >> 31;
        *d = v + ((t ^ sg) - sg);
      }
    }
  }
  src.finish();
  return src.failed() ? -1 : 0;
}

// Cleanup decisions for the rows in todo (neither significant nor visited),
// lowest first.
template <bool kVc>
[[gnu::always_inline]] inline void fast_clnrows(FastMq &mq, const uint8_t *zc, uint32_t wv, uint32_t &cv,
                                                uint32_t ev, uint32_t *fp, long fs, lorq_seqent_t *dc,
                                                uint32_t todo, int32_t one) {
  while (todo) {
    const auto j = static_cast<uint32_t>(__builtin_ctz(todo));
    todo &= todo - 1;
    fast_zcstep<kVc>(mq, zc, wv, cv, ev, fp, fs, dc, j, one);
  }
}

template <bool kVc, int kOrient>
[[gnu::noinline]] void fast_clnpass(jpc_mqdec_t *dec, int bitpos, int segsymflag, const Cols &b) {
  const uint8_t *zc = kZcTables.ctx[kOrient];
  FastMq mq(dec);
  const int32_t one = oneplushalf(bitpos);
  const long fs = b.fs;
  const int width = b.width;
  const int height = b.height;
  uint32_t *const f0 = b.f0;
  lorq_seqent_t *const dbuf = b.dbuf;
  for (int y = 0; y < height; y += 4) {
    uint32_t *fp = f0 + (y >> 2) * fs;
    lorq_seqent_t *const ds = dbuf + static_cast<long>(y >> 2) * width * 4;
    const int n = height - y < 4 ? height - y : 4;
    const uint32_t rowmask = (1u << n) - 1;
    uint32_t wv = fp[-1];
    uint32_t cv = fp[0];
    for (int x = 0; x < width; ++x, ++fp) {
      const uint32_t ev = fp[1];
      lorq_seqent_t *dc = ds + 4 * x;
      if (n == 4 && !(((wv | cv | ev) & kSigMask) | (cv & kVisMask))) {
        // Run-length mode: one decision says whether any of the four
        // samples becomes significant, two more say which is first.
        if (mq.decode(JPC_AGGCTXNO)) {
          uint32_t r = static_cast<uint32_t>(mq.decode(JPC_UCTXNO)) << 1;
          r |= static_cast<uint32_t>(mq.decode(JPC_UCTXNO));
          const auto neg = static_cast<uint32_t>(mq.sign(sign_index(wv, cv, ev, static_cast<int>(r))));
          fast_setsig<kVc>(cv, fp, fs, r, neg);
          dc[r] = signed_value(one, neg);
          fast_clnrows<kVc>(mq, zc, wv, cv, ev, fp, fs, dc, 0xeu << r & 0xf, one);
          *fp = cv;
        }
      } else {
        const uint32_t todo = ~((cv >> 1) | (cv >> 16)) & rowmask;
        if (todo & 1) fast_zcstep<kVc>(mq, zc, wv, cv, ev, fp, fs, dc, 0, one);
        if (todo & 2) fast_zcstep<kVc>(mq, zc, wv, cv, ev, fp, fs, dc, 1, one);
        if (todo & 4) fast_zcstep<kVc>(mq, zc, wv, cv, ev, fp, fs, dc, 2, one);
        if (todo & 8) fast_zcstep<kVc>(mq, zc, wv, cv, ev, fp, fs, dc, 3, one);
        cv &= ~kVisMask;
        *fp = cv;
      }
      wv = cv;
      cv = ev;
    }
  }
  if (segsymflag) {
    int v = mq.decode(JPC_UCTXNO) << 3;
    v |= mq.decode(JPC_UCTXNO) << 2;
    v |= mq.decode(JPC_UCTXNO) << 1;
    v |= mq.decode(JPC_UCTXNO);
    if (v != 0xa) lorq_eprintf("warning: bad segmentation symbol\n");
  }
  mq.finish();
}

// The MQ significance and cleanup passes for the orientation and style.
template <bool kVc>
int fast_mqpass(int passtype, jpc_mqdec_t *dec, int bitpos, int orient, int segsymflag, const Cols &b) {
  if (passtype == JPC_SIGPASS) {
    switch (orient) {
      case 0: return fast_sigpass<kVc, 0, FastMq>(dec, bitpos, b);
      case 1: return fast_sigpass<kVc, 1, FastMq>(dec, bitpos, b);
      case 2: return fast_sigpass<kVc, 2, FastMq>(dec, bitpos, b);
      default: return fast_sigpass<kVc, 3, FastMq>(dec, bitpos, b);
    }
  }
  switch (orient) {
    case 0: fast_clnpass<kVc, 0>(dec, bitpos, segsymflag, b); break;
    case 1: fast_clnpass<kVc, 1>(dec, bitpos, segsymflag, b); break;
    case 2: fast_clnpass<kVc, 2>(dec, bitpos, segsymflag, b); break;
    default: fast_clnpass<kVc, 3>(dec, bitpos, segsymflag, b); break;
  }
  return 0;
}

// Removes the code block's segments from seg on and destroys them.
void drop_segs(jpc_dec_cblk_t *cblk, jpc_dec_seg_t *seg) {
  while (seg) {
    jpc_dec_seg_t *next = seg->next;
    jpc_seglist_remove(&cblk->segs, seg);
    if (cblk->curseg == seg) cblk->curseg = nullptr;
    jpc_seg_destroy(seg);
    seg = next;
  }
}

// Closes the raw bit reader of the code block, if open.
void close_nulldec(jpc_dec_cblk_t *cblk) {
  if (cblk->nulldec) {
    jpc_bitstream_close(cblk->nulldec);
    cblk->nulldec = nullptr;
  }
}

// Frees what tier-1 keeps of a code block between calls (flags, MQ decoder,
// raw reader) once it has no segments left: the flags are needed only while
// the block is decoded, and a tile would otherwise hold them for every block.
void release_state(jpc_dec_cblk_t *cblk) {
  close_nulldec(cblk);
  if (cblk->mqdec) {
    jpc_mqdec_destroy(cblk->mqdec);
    cblk->mqdec = nullptr;
  }
  if (cblk->flags) {
    lorq_matrix_destroy(cblk->flags);
    cblk->flags = nullptr;
  }
}

// Floor of x / 3 for any x.
inline int64_t floordiv3(int64_t x) { return x >= 0 ? x / 3 : -((-x + 2) / 3); }

enum SegResult { kSegDone, kSegStop, kSegFail };

struct CblkParams {
  int orient;
  int vcausal;
  int segsym;
  int reset;
  int pterm;
  int64_t topplane;  // bit plane of the code block's first pass
  bool warn;         // the missing bit planes look corrupt
  int firstpassno;
};

// Runs the passes of one segment. kSegStop when the passes reach below bit
// plane 0 or cannot be represented, kSegFail when a pass fails.
SegResult decode_seg(jpc_dec_cblk_t *cblk, jpc_dec_seg_t *seg, const CblkParams &cp, const Cols &cols,
                     int64_t &nextpass) {
  if (seg->numpasses <= 0) return kSegDone;
  // Passes run forward only: going back to a plane already decoded could
  // refine magnitudes past 31 bits.
  if (seg->passno < nextpass) {
    lorq_eprintf("warning: corrupt code stream\n");
    return kSegStop;
  }
  if (seg->type != JPC_SEG_MQ && seg->type != JPC_SEG_RAW) {
    lorq_eprintf("error: coding pass failed passtype=%d segtype=%d\n", JPC_PASSTYPE(seg->passno), seg->type);
    return kSegFail;
  }

  // MQ segments are decoded straight from the segment's data, or from its
  // own stream when it has one. Raw segments are read through a stream: the
  // segment's own, or one over its data (a segment that received passes but
  // no bytes reads as an empty one).
  // The decoder lets go of its input before the stream over the data
  // closes.
  lorq::stream_ptr own;
  jpc_mqdec_t *mq = nullptr;
  const lorq_scope_exit detach([&mq] {
    if (mq) jpc_mqdec_setinput(mq, nullptr);
  });
  if (seg->type == JPC_SEG_MQ) {
    if (!cblk->mqdec) {
      if (!(cblk->mqdec = jpc_mqdec_create(JPC_NUMCTXS, nullptr))) return kSegFail;
      jpc_mqdec_setctxs(cblk->mqdec, JPC_NUMCTXS, jpc_mqctxs);
    }
    mq = cblk->mqdec;
    if (seg->stream) {
      lorq_stream_rewind(seg->stream);
      lorq_stream_setrwcount(seg->stream, 0);
      jpc_mqdec_setinput(cblk->mqdec, seg->stream);
    } else {
      jpc_mqdec_setbuf(cblk->mqdec, seg->data, seg->len > 0 ? seg->len : 0);
    }
    jpc_mqdec_init(cblk->mqdec);
  } else {
    lorq_stream_t *in = seg->stream;
    if (!in) {
      own = seg->len > 0 ? lorq::open_memory(reinterpret_cast<char *>(seg->data), seg->len)
                         : lorq::open_memory(nullptr, 0);
      if (!own) return kSegFail;
      in = own.get();
    }
    lorq_stream_rewind(in);
    lorq_stream_setrwcount(in, 0);
    close_nulldec(cblk);
    if (!(cblk->nulldec = jpc_bitstream_sopen(in, "r"))) return kSegFail;
  }

  for (int k = 0; k < seg->numpasses; ++k) {
    if (cp.warn) lorq_eprintf("warning: corrupt code stream\n");
    const int64_t passno = static_cast<int64_t>(seg->passno) + k;
    const int64_t bpno = cp.topplane - floordiv3(passno - cp.firstpassno + 2);
    if (bpno < 0) {
      close_nulldec(cblk);
      return kSegStop;
    }
    if (bpno > 30) {
      // Magnitudes of 2^31 and more do not fit the coefficients.
      lorq_eprintf("warning: corrupt code stream\n");
      close_nulldec(cblk);
      return kSegStop;
    }
    const int p = static_cast<int>(bpno);
    const int passtype = JPC_PASSTYPE(static_cast<int>(passno % 3));
    int ret = -1;
    if (seg->type == JPC_SEG_MQ) {
      switch (passtype) {
        case JPC_SIGPASS:
        case JPC_CLNPASS:
          ret = cp.vcausal ? fast_mqpass<true>(passtype, cblk->mqdec, p, cp.orient, cp.segsym, cols)
                           : fast_mqpass<false>(passtype, cblk->mqdec, p, cp.orient, cp.segsym, cols);
          break;
        default: ret = fast_refpass<FastMq>(cblk->mqdec, p, cols); break;
      }
    } else {
      // Cleanup passes are never raw: such a segment is inconsistent.
      switch (passtype) {
        case JPC_SIGPASS:
          // Raw bits need no contexts: one orientation serves all.
          ret = cp.vcausal ? fast_sigpass<true, 0, FastRaw>(cblk->nulldec, p, cols)
                           : fast_sigpass<false, 0, FastRaw>(cblk->nulldec, p, cols);
          break;
        case JPC_REFPASS: ret = fast_refpass<FastRaw>(cblk->nulldec, p, cols); break;
        default: break;
      }
    }
    if (cp.reset && cblk->mqdec) jpc_mqdec_setctxs(cblk->mqdec, JPC_NUMCTXS, jpc_mqctxs);
    if (ret) {
      lorq_eprintf("error: coding pass failed passtype=%d segtype=%d\n", passtype, seg->type);
      close_nulldec(cblk);
      return kSegFail;
    }
  }

  nextpass = static_cast<int64_t>(seg->passno) + seg->numpasses;
  if (seg->type == JPC_SEG_RAW) {
    // The pattern of predictable termination ends a segment the encoder
    // terminated: one holding all its passes. A segment that rate
    // allocation cut after an earlier pass just stops.
    const bool terminated = seg->numpasses >= seg->maxpasses;
    const int r = cp.pterm && terminated ? jpc_bitstream_inalign(cblk->nulldec, 0x7f, 0x2a)
                                         : jpc_bitstream_inalign(cblk->nulldec, 0, 0);
    close_nulldec(cblk);
    if (r < 0) return kSegFail;
    if (r > 0) lorq_eprintf("warning: bad termination pattern detected\n");
  }
  return kSegDone;
}

}  // namespace

jpc_t1dec_scratch_t::~jpc_t1dec_scratch_t() {
  lorq_free(flags);
  lorq_free(dbuf);
  if (mqdec) jpc_mqdec_destroy(mqdec);
  lorq_free(htmag);
  lorq_free(htst);
  lorq_free(htexp);
  lorq_free(htbytes);
}

namespace {

// Room for n elements (at least one) in buf of capacity cap, all zero; null
// without memory.
template <class T>
T *zeroed_scratch(T *&buf, size_t &cap, size_t n) {
  if (!lorq_reserve(buf, cap, n)) return nullptr;
  std::memset(buf, 0, std::max<size_t>(n, 1) * sizeof(T));
  return buf;
}

}  // namespace

int jpc_t1dec_mqdecode(const jpc_blkdec_t *job) {
  jpc_dec_cblk_t *cblk = job->cblk;
  const int dopartial = job->dopartial;
  const int maxlyrs = job->maxlyrs;
  jpc_t1dec_scratch_t *scratch = job->scratch;
  if (!cblk->segs.head || !cblk->data) return 0;
  lorq_matrix_t *data = cblk->data;
  // The view may cover part of the block only (a window cuts it): the
  // passes run over the whole block, and that part is stored.
  const int vh = lorq_matrix_numrows(data);
  const int vw = lorq_matrix_numcols(data);
  const bool cut = cblk->xend > cblk->xstart && cblk->yend > cblk->ystart &&
                   (static_cast<int64_t>(cblk->xend - cblk->xstart) != vw ||
                    static_cast<int64_t>(cblk->yend - cblk->ystart) != vh);
  const int h = cut ? static_cast<int>(cblk->yend - cblk->ystart) : vh;
  const int w = cut ? static_cast<int>(cblk->xend - cblk->xstart) : vw;
  const Part part{cut ? data->xstart_ - static_cast<int>(cblk->xstart) : 0,
                  cut ? data->ystart_ - static_cast<int>(cblk->ystart) : 0, vw, vh};
  if (part.x0 < 0 || part.y0 < 0 || part.x0 + vw > w || part.y0 + vh > h) return -1;

  // The flags matrix holds the column words of the passes above, one row of
  // words per stripe (zero from creation).
  const bool fresh = !cblk->flags;
  // A new block whose segments are all decoded now keeps no state after
  // this call: it works in the scratch.
  bool inscratch = scratch && fresh && !cblk->mqdec;
  for (const jpc_dec_seg_t *s = cblk->segs.head; inscratch && s; s = s->next)
    inscratch = (maxlyrs < 0 || s->lyrno < maxlyrs) && (dopartial || s->complete);
  // A new block starts from zero coefficients (the passes only write samples
  // that become significant); unless it is decoded, its coefficients are
  // cleared here.
  auto clear_data = [&] {
    for (int i = 0; i < vh && vw > 0; ++i)
      std::memset(lorq_matrix_getref(data, i, 0), 0, static_cast<size_t>(vw) * sizeof(lorq_seqent_t));
  };
  Cols cols;
  if (inscratch) {
    const size_t n = static_cast<size_t>(cols_rows(h)) * static_cast<size_t>(cols_cols(w));
    if (!zeroed_scratch(scratch->flags, scratch->flagscap, n)) {
      clear_data();
      return -1;
    }
    if (!scratch->mqdec && !(scratch->mqdec = jpc_mqdec_create(JPC_NUMCTXS, nullptr))) {
      clear_data();
      return -1;
    }
    jpc_mqdec_setctxs(scratch->mqdec, JPC_NUMCTXS, jpc_mqctxs);
    cols.f0 = scratch->flags + cols_cols(w) + 1;
    cols.fs = cols_cols(w);
  } else if (fresh) {
    if (!(cblk->flags = lorq_matrix_create(cols_rows(h), cols_cols(w)))) {
      clear_data();
      return -1;
    }
  } else if (lorq_matrix_numrows(cblk->flags) != cols_rows(h) ||
             lorq_matrix_numcols(cblk->flags) != cols_cols(w)) {
    return -1;
  }
  if (!inscratch) {
    cols.f0 = reinterpret_cast<uint32_t *>(lorq_matrix_getref(cblk->flags, 1, 1));
    cols.fs = lorq_matrix_rowstep(cblk->flags);
  }
  // The scratch's MQ decoder serves the block while it is decoded; it is
  // never the block's own.
  struct MqGuard {
    jpc_dec_cblk_t *cblk;
    bool lent;
    void give_back() {
      if (lent) cblk->mqdec = nullptr;
      lent = false;
    }
    ~MqGuard() { give_back(); }
  } mqguard{cblk, inscratch};
  if (inscratch) cblk->mqdec = scratch->mqdec;
  cols.dbuf = nullptr;
  cols.width = w;
  cols.height = h;

  CblkParams cp;
  cp.orient = job->orient;
  cp.vcausal = (job->cblksty & JPC_COX_VSC) != 0;
  cp.segsym = (job->cblksty & JPC_COX_SEGSYM) != 0;
  cp.reset = (job->cblksty & JPC_COX_RESET) != 0;
  cp.pterm = (job->cblksty & JPC_COX_PTERM) != 0;
  cp.firstpassno = cblk->firstpassno;
  cp.topplane = static_cast<int64_t>(job->roishift) + job->numbps - 1 - cblk->numimsbs;
  // More missing bit planes than the band has, beyond what an ROI up-shift
  // explains.
  cp.warn = cblk->numimsbs > job->numbps &&
            (job->cmptroishift == 0 || cblk->numimsbs < job->cmptroishift - job->numbps);

  if (cp.firstpassno < 0 || cp.orient < 0 || cp.orient > 3) {
    lorq_eprintf("warning: corrupt code stream\n");
    if (fresh) clear_data();
    drop_segs(cblk, cblk->segs.head);
    return 0;
  }

  // The coefficients in column order for the passes (zero for a new block,
  // else those decoded so far), put back into the band however decoding
  // ends.
  const size_t nbuf = static_cast<size_t>((h + 3) / 4) * 4 * static_cast<size_t>(w);
  cols.dbuf = inscratch ? zeroed_scratch(scratch->dbuf, scratch->dbufcap, nbuf)
                        : static_cast<lorq_seqent_t *>(lorq_calloc(nbuf ? nbuf : 1, sizeof(lorq_seqent_t)));
  if (!cols.dbuf) {
    if (fresh) clear_data();
    return -1;
  }
  if (!fresh) {
    // Coefficients decoded before are only held for the part in the band.
    if (cut) {
      lorq_free(cols.dbuf);
      return -1;
    }
    cols_load(cols, part, data->rows_);
  }
  const lorq_scope_exit store([&cols, &part, rows = data->rows_, own = !inscratch] {
    cols_store(cols, part, rows);
    if (own) lorq_free(cols.dbuf);
  });

  int64_t nextpass = cp.firstpassno;
  jpc_dec_seg_t *seg;
  while ((seg = cblk->segs.head) && (maxlyrs < 0 || seg->lyrno < maxlyrs)) {
    if (!dopartial && !seg->complete) break;
    switch (decode_seg(cblk, seg, cp, cols, nextpass)) {
      case kSegFail: return -1;
      case kSegStop:
        // Everything after lies below bit plane 0 or cannot be decoded.
        drop_segs(cblk, seg);
        mqguard.give_back();
        release_state(cblk);
        return 0;
      case kSegDone: break;
    }
    cblk->curseg = seg->next;
    jpc_seglist_remove(&cblk->segs, seg);
    jpc_seg_destroy(seg);
  }
  mqguard.give_back();
  if (!cblk->segs.head) release_state(cblk);
  return 0;
}
