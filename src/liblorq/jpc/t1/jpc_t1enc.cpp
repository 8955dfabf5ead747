// Tier-1 encoder: the coding passes of a code block and the bookkeeping of
// their truncation points and distortion reductions.
#include "jpc/t1/jpc_t1enc.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/lorq_owners.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/t1/jpc_t1cod.h"
#include "lorq/lorq_malloc.h"

namespace {

// Fraction bits below the quantisation index in the coefficients.
constexpr int kFracBits = 6;
constexpr int kNmsedecMask = (1 << JPC_NMSEDEC_BITS) - 1;

inline uint32_t magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }
inline uint64_t magnitude(int64_t v) { return v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// ---------------------------------------------------------------------------
// State words
//
// The coding state is kept as one 32-bit word per column of a stripe (four
// rows), so that a column is tested with one load and the context of a
// sample is a shift and a mask away:
//   bits 0-17   significance of the columns x - 1, x, x + 1 (three bits,
//               west first) for the rows -1 to 4 of the stripe (rows -1 and
//               4 belong to the stripes above and below); the 3 x 3
//               neighbourhood of row k is bits 3k to 3k + 8, the sample
//               itself at bit 4 of it
//   bits 18-23  sign of the column's own samples in rows -1 to 4
//   bits 24-27  rows 0 to 3 coded in this bit plane's significance pass
//   bits 28-31  rows 0 to 3 refined at least once
// Stripe s, column x is word (s + 1, x + 1) of the state matrix, whose first
// and last rows and columns are a border the scan never codes.

constexpr uint32_t kSigAll = 0x3ffff;
constexpr uint32_t kOwnSigAll = (1u << 4) | (1u << 7) | (1u << 10) | (1u << 13);
constexpr uint32_t kVisitAll = 0xfu << 24;
constexpr uint32_t kNbSelf = 0x010;    // the sample in its neighbourhood
constexpr uint32_t kNbOthers = 0x1ef;  // its eight neighbours

constexpr uint32_t ownsig(int k) { return 1u << (3 * k + 4); }
constexpr uint32_t visit(int k) { return 1u << (24 + k); }
constexpr uint32_t refined(int k) { return 1u << (28 + k); }
// Neighbourhood of row k, the sample itself included.
constexpr uint32_t nbhood(uint32_t t, int k) { return (t >> (3 * k)) & 0x1ff; }

// Zero-coding contexts by band orientation and neighbourhood: bit i of a
// neighbourhood and the neighbour it stands for.
constexpr int kNbFlags[9] = {JPC_NWSIG, JPC_NSIG, JPC_NESIG, JPC_WSIG, 0, JPC_ESIG, JPC_SWSIG, JPC_SSIG, JPC_SESIG};
constexpr auto kZcTables = jpc_make_zctable(kNbFlags);

// Index into the sign tables (jpc_scctxnolut, jpc_spblut) of row k of the
// column with state word t between the columns with words tw and te:
// significance of the north, east, south and west neighbours in bits 0-3,
// their signs in bits 4-7.
inline int scindex(uint32_t t, uint32_t tw, uint32_t te, int k) {
  const uint32_t nb = nbhood(t, k);
  const uint32_t sig = ((nb >> 1) & 1) | ((nb >> 4) & 2) | ((nb >> 5) & 4) | (nb & 8);
  const uint32_t sgn = ((t >> (18 + k)) & 1) | (((te >> (19 + k)) & 1) << 1) | (((t >> (20 + k)) & 1) << 2) |
                       (((tw >> (19 + k)) & 1) << 3);
  return static_cast<int>(sig | (sgn << 4));
}

// The block as the passes see it. The coefficients are either the data
// matrix itself or a copy laid out stripe by stripe with the four rows of a
// column side by side (packed), which the passes are compiled for
// separately: row k of column x of stripe s is at d[s * dss + x * dxs + k *
// dks]. They are 32-bit, or 64-bit for integer coefficients too deep to
// carry the 6 fraction bits in 32 (C).
template <class C>
struct blockview {
  uint32_t *t;       // state word of stripe 0, column 0
  long ts;           // step between stripes
  const C *d;        // coefficient at row 0, column 0
  long dss;          // step between stripes of the coefficients
  long dks;          // step between the rows of a column (1 when packed)
  int w;
  int h;
};

// Whether the pass coders of the interface can work on these matrices: a
// bit plane within 32-bit magnitudes and a state matrix large enough for
// the block.
bool args_ok(int bitpos, const lorq_matrix_t *flags, const lorq_matrix_t *data) {
  const int h = lorq_matrix_numrows(data);
  return bitpos >= 0 && bitpos + kFracBits < 32 && lorq_matrix_numrows(flags) >= (h + 3) / 4 + 2 &&
         lorq_matrix_numcols(flags) >= lorq_matrix_numcols(data) + 2;
}

blockview<int32_t> view_of(lorq_matrix_t *flags, lorq_matrix_t *data) {
  const long ds = lorq_matrix_rowstep(data);
  return blockview<int32_t>{reinterpret_cast<uint32_t *>(lorq_matrix_getref(flags, 1, 1)),
                            lorq_matrix_rowstep(flags),
                            lorq_matrix_numrows(data) > 0 ? lorq_matrix_getref(data, 0, 0) : nullptr,
                            4 * ds,
                            ds,
                            lorq_matrix_numcols(data),
                            lorq_matrix_numrows(data)};
}

// Column step of the coefficients.
template <bool P>
constexpr long colstep() {
  return P ? 4 : 1;
}

// Makes row k of the column whose state word is at tp significant, with the
// sign neg: the bits naming it in the words of the neighbouring columns and
// stripes, and (returned) the column's own word t. In vertically causal mode
// the first row of a stripe does not reach the stripe above.
template <bool VC>
__attribute__((always_inline)) inline uint32_t setsig(uint32_t t, uint32_t *tp, long ts, int k, uint32_t neg) {
  const int b = 3 * (k + 1);
  tp[-1] |= 4u << b;
  tp[1] |= 1u << b;
  if (k == 0 && !VC) {
    uint32_t *u = tp - ts;
    u[-1] |= 1u << 17;
    u[0] |= (1u << 16) | (neg << 23);
    u[1] |= 1u << 15;
  }
  if (k == 3) {
    uint32_t *u = tp + ts;
    u[-1] |= 4u;
    u[0] |= 2u | (neg << 18);
    u[1] |= 1u;
  }
  return t | (2u << b) | (neg << (19 + k));
}

// The two ways of writing decisions: MQ coding in contexts, or raw bits.
// Write failures are remembered and reported at the end of the pass.
struct mqsink {
  jpc_mqenc_coder_t mq;
  explicit mqsink(jpc_mqenc_t *enc) : mq(enc) {}
  __attribute__((always_inline)) void put(int ctx, int bit) { mq.put(ctx, bit); }
  __attribute__((always_inline)) void sign(int sc, int neg) { mq.put(jpc_scctxnolut[sc], neg ^ jpc_spblut[sc]); }
  int finish() {
    mq.finish();
    return 0;
  }
};

struct rawsink {
  jpc_bitstream_t *out;
  int err = 0;
  explicit rawsink(jpc_bitstream_t *bs) : out(bs) {}
  __attribute__((always_inline)) void put(int, int bit) { err |= jpc_bitstream_putbit(out, bit) < 0; }
  __attribute__((always_inline)) void sign(int, int neg) { err |= jpc_bitstream_putbit(out, neg) < 0; }
  int finish() const { return err ? -1 : 0; }
};

// Shared state of one pass over one block.
template <class C>
struct passctx {
  blockview<C> b;
  int shift;  // bit of the magnitude being coded (p + 6)
  int p;      // bit plane
  const jpc_fix_t *tab;  // distortion reductions for the pass
  int64_t nmsedec = 0;
};

// ---------------------------------------------------------------------------
// Significance propagation

template <bool VC, bool D, class Sink, class C>
__attribute__((always_inline)) inline uint32_t sig_sample(Sink &out, passctx<C> &pc, const uint8_t *zc, uint32_t t,
                                                          uint32_t *tp, const C *dp, long dks, int k) {
  const uint32_t nb = nbhood(t, k);
  if ((nb & kNbSelf) || !nb) return t;
  const C v = dp[k * dks];
  // The bits from the plane down, whose lowest seven index the distortion
  // table: the coded bit is the seventh.
  const auto q = magnitude(v) >> pc.p;
  const int bit = static_cast<int>((q >> kFracBits) & 1);
  out.put(zc[nb], bit);
  if (bit) {
    if constexpr (D) pc.nmsedec += pc.tab[q & kNmsedecMask];
    const uint32_t neg = v < 0;
    out.sign(scindex(t, tp[-1], tp[1], k), static_cast<int>(neg));
    t = setsig<VC>(t, tp, pc.b.ts, k, neg);
  }
  return t | visit(k);
}

template <bool VC, bool P, bool D = true, class Sink, class C>
int sigpass(Sink &sink, int p, int orient, const blockview<C> &view, int64_t *nmsedec) {
  // A local copy of the coder, whose registers nothing else can alias, so
  // that they stay in machine registers.
  Sink out = sink;
  passctx<C> pc{view, p + kFracBits, p, p > 0 ? jpc_signmsedec : jpc_signmsedec0};
  const uint8_t *zc = kZcTables.ctx[orient & 3];
  const blockview<C> &b = pc.b;
  const long xs = colstep<P>();
  const long ks = P ? 1 : b.dks;
  for (int y = 0; y < b.h; y += 4) {
    const int n = std::min(4, b.h - y);
    uint32_t *tp = b.t + (y >> 2) * b.ts;
    const C *dp = b.d + (y >> 2) * b.dss;
    // Nothing to do in a column without a significant neighbour or with
    // four significant samples.
    if (n == 4) {
      for (int x = 0; x < b.w; ++x) {
        uint32_t t = tp[x];
        if (!(t & kSigAll) || (t & kOwnSigAll) == kOwnSigAll) continue;
        t = sig_sample<VC, D>(out, pc, zc, t, tp + x, dp + x * xs, ks, 0);
        t = sig_sample<VC, D>(out, pc, zc, t, tp + x, dp + x * xs, ks, 1);
        t = sig_sample<VC, D>(out, pc, zc, t, tp + x, dp + x * xs, ks, 2);
        t = sig_sample<VC, D>(out, pc, zc, t, tp + x, dp + x * xs, ks, 3);
        tp[x] = t;
      }
    } else {
      for (int x = 0; x < b.w; ++x) {
        uint32_t t = tp[x];
        if (!(t & kSigAll)) continue;
        for (int k = 0; k < n; ++k) t = sig_sample<VC, D>(out, pc, zc, t, tp + x, dp + x * xs, ks, k);
        tp[x] = t;
      }
    }
  }
  *nmsedec = pc.nmsedec;
  const int ret = out.finish();
  sink = out;
  return ret;
}

// ---------------------------------------------------------------------------
// Magnitude refinement

template <bool D, class Sink, class C>
__attribute__((always_inline)) inline uint32_t ref_sample(Sink &out, passctx<C> &pc, uint32_t t, const C *dp,
                                                          long dks, int k) {
  if ((t & (ownsig(k) | visit(k))) != ownsig(k)) return t;
  const auto q = magnitude(dp[k * dks]) >> pc.p;
  if constexpr (D) pc.nmsedec += pc.tab[q & kNmsedecMask];
  // Context 2 after the first refinement, else 1 with a significant
  // neighbour, 0 without.
  const uint32_t r = (t >> (28 + k)) & 1;
  const uint32_t nb = (nbhood(t, k) & kNbOthers) != 0;
  const int ctx = JPC_MAGCTXNO + static_cast<int>((r << 1) | (nb & (r ^ 1)));
  out.put(ctx, static_cast<int>((q >> kFracBits) & 1));
  return t | refined(k);
}

template <bool P, bool D = true, class Sink, class C>
int refpass(Sink &sink, int p, const blockview<C> &view, int64_t *nmsedec) {
  Sink out = sink;
  passctx<C> pc{view, p + kFracBits, p, p > 0 ? jpc_refnmsedec : jpc_refnmsedec0};
  const blockview<C> &b = pc.b;
  const long xs = colstep<P>();
  const long ks = P ? 1 : b.dks;
  for (int y = 0; y < b.h; y += 4) {
    const int n = std::min(4, b.h - y);
    uint32_t *tp = b.t + (y >> 2) * b.ts;
    const C *dp = b.d + (y >> 2) * b.dss;
    if (n == 4) {
      for (int x = 0; x < b.w; ++x) {
        uint32_t t = tp[x];
        if (!(t & kOwnSigAll)) continue;
        t = ref_sample<D>(out, pc, t, dp + x * xs, ks, 0);
        t = ref_sample<D>(out, pc, t, dp + x * xs, ks, 1);
        t = ref_sample<D>(out, pc, t, dp + x * xs, ks, 2);
        t = ref_sample<D>(out, pc, t, dp + x * xs, ks, 3);
        tp[x] = t;
      }
    } else {
      for (int x = 0; x < b.w; ++x) {
        uint32_t t = tp[x];
        if (!(t & kOwnSigAll)) continue;
        for (int k = 0; k < n; ++k) t = ref_sample<D>(out, pc, t, dp + x * xs, ks, k);
        tp[x] = t;
      }
    }
  }
  *nmsedec = pc.nmsedec;
  const int ret = out.finish();
  sink = out;
  return ret;
}

// ---------------------------------------------------------------------------
// Cleanup

// Codes the sign of row k, known to become significant, and updates the
// state words.
template <bool VC, bool D, class C>
__attribute__((always_inline)) inline uint32_t cln_newsig(mqsink &out, passctx<C> &pc, uint32_t t, uint32_t *tp, C v,
                                                          int k) {
  if constexpr (D) pc.nmsedec += pc.tab[(magnitude(v) >> pc.p) & kNmsedecMask];
  const uint32_t neg = v < 0;
  out.sign(scindex(t, tp[-1], tp[1], k), static_cast<int>(neg));
  return setsig<VC>(t, tp, pc.b.ts, k, neg);
}

template <bool VC, bool D, class C>
__attribute__((always_inline)) inline uint32_t cln_sample(mqsink &out, passctx<C> &pc, const uint8_t *zc, uint32_t t,
                                                          uint32_t *tp, const C *dp, long dks, int k) {
  if (t & (ownsig(k) | visit(k))) return t;
  const C v = dp[k * dks];
  const int bit = static_cast<int>((magnitude(v) >> (pc.p + kFracBits)) & 1);
  out.put(zc[nbhood(t, k)], bit);
  if (bit) t = cln_newsig<VC, D>(out, pc, t, tp, v, k);
  return t;
}

template <bool VC, bool P, bool D = true, class C>
int clnpass(mqsink &sink, int p, int orient, int segsym, const blockview<C> &view, int64_t *nmsedec) {
  mqsink out = sink;
  passctx<C> pc{view, p + kFracBits, p, p > 0 ? jpc_signmsedec : jpc_signmsedec0};
  const uint8_t *zc = kZcTables.ctx[orient & 3];
  const blockview<C> &b = pc.b;
  const long xs = colstep<P>();
  const long ds = P ? 1 : b.dks;
  const int shift = pc.shift;
  for (int y = 0; y < b.h; y += 4) {
    const int n = std::min(4, b.h - y);
    uint32_t *tp = b.t + (y >> 2) * b.ts;
    const C *dp = b.d + (y >> 2) * b.dss;
    if (n < 4) {
      for (int x = 0; x < b.w; ++x) {
        uint32_t t = tp[x];
        for (int k = 0; k < n; ++k) t = cln_sample<VC, D>(out, pc, zc, t, tp + x, dp + x * xs, ds, k);
        tp[x] = t & ~kVisitAll;
      }
      continue;
    }
    for (int x = 0; x < b.w; ++x) {
      uint32_t t = tp[x];
      const C *d = dp + x * xs;
      if (!(t & (kSigAll | kVisitAll))) {
        // Run mode: one decision for four insignificant samples without
        // significant neighbours, then the position of the first 1 bit.
        const auto m0 = magnitude(d[0]);
        const auto m1 = magnitude(d[ds]);
        const auto m2 = magnitude(d[2 * ds]);
        const auto m3 = magnitude(d[3 * ds]);
        if (!(((m0 | m1 | m2 | m3) >> shift) & 1)) {
          out.put(JPC_AGGCTXNO, 0);
          continue;
        }
        out.put(JPC_AGGCTXNO, 1);
        const int i = ((m0 >> shift) & 1) ? 0 : ((m1 >> shift) & 1) ? 1 : ((m2 >> shift) & 1) ? 2 : 3;
        out.put(JPC_UCTXNO, i >> 1);
        out.put(JPC_UCTXNO, i & 1);
        t = cln_newsig<VC, D>(out, pc, t, tp + x, d[i * ds], i);
        for (int k = i + 1; k < 4; ++k) t = cln_sample<VC, D>(out, pc, zc, t, tp + x, d, ds, k);
      } else if ((t & kOwnSigAll) != kOwnSigAll) {
        t = cln_sample<VC, D>(out, pc, zc, t, tp + x, d, ds, 0);
        t = cln_sample<VC, D>(out, pc, zc, t, tp + x, d, ds, 1);
        t = cln_sample<VC, D>(out, pc, zc, t, tp + x, d, ds, 2);
        t = cln_sample<VC, D>(out, pc, zc, t, tp + x, d, ds, 3);
      }
      tp[x] = t & ~kVisitAll;
    }
  }
  if (segsym) {
    out.put(JPC_UCTXNO, 1);
    out.put(JPC_UCTXNO, 0);
    out.put(JPC_UCTXNO, 1);
    out.put(JPC_UCTXNO, 0);
  }
  *nmsedec = pc.nmsedec;
  const int ret = out.finish();
  sink = out;
  return ret;
}

// Ends an MQ pass: terminates the segment when asked and reports write
// failures.
int mq_endpass(jpc_mqenc_t *mq, int term) {
  if (term != JPC_T1ENC_NOTERM) jpc_mqenc_flush(mq, term - 1);
  return jpc_mqenc_error(mq) ? -1 : 0;
}

// Ends a raw pass: a terminated raw segment is padded to a byte boundary.
int raw_endpass(jpc_bitstream_t *out, int term) {
  if (term != JPC_T1ENC_NOTERM && jpc_bitstream_outalign(out, 0x2a)) return -1;
  return 0;
}

// Codes pass type passtype of a block whose coefficients are packed, in an
// MQ segment (mq) or a raw one (bs), and ends it as term asks; D: with the
// distortion reduction in *nmsedec (else 0).
template <bool D, class C>
int code_packed_pass(int passtype, jpc_mqenc_t *mq, jpc_bitstream_t *bs, int p, int orient, bool vcausal,
                     bool segsym, const blockview<C> &view, int term, int64_t *nmsedec) {
  if (bs) {
    rawsink sink(bs);
    int ret;
    if (passtype == JPC_SIGPASS) {
      ret = vcausal ? sigpass<true, true, D>(sink, p, 0, view, nmsedec) : sigpass<false, true, D>(sink, p, 0, view, nmsedec);
    } else {
      ret = refpass<true, D>(sink, p, view, nmsedec);
    }
    return ret ? -1 : raw_endpass(bs, term);
  }
  mqsink sink(mq);
  switch (passtype) {
    case JPC_SIGPASS:
      if (vcausal) {
        sigpass<true, true, D>(sink, p, orient, view, nmsedec);
      } else {
        sigpass<false, true, D>(sink, p, orient, view, nmsedec);
      }
      break;
    case JPC_REFPASS:
      refpass<true, D>(sink, p, view, nmsedec);
      break;
    default:
      if (vcausal) {
        clnpass<true, true, D>(sink, p, orient, segsym, view, nmsedec);
      } else {
        clnpass<false, true, D>(sink, p, orient, segsym, view, nmsedec);
      }
      break;
  }
  return mq_endpass(mq, term);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pass coders

int jpc_encsigpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausalflag, lorq_matrix_t *flags,
                   lorq_matrix_t *data, int term, int64_t *nmsedec) {
  if (!args_ok(bitpos, flags, data)) return -1;
  mqsink out(mqenc);
  if (vcausalflag) {
    sigpass<true, false>(out, bitpos, orient, view_of(flags, data), nmsedec);
  } else {
    sigpass<false, false>(out, bitpos, orient, view_of(flags, data), nmsedec);
  }
  return mq_endpass(mqenc, term);
}

int jpc_encrefpass(jpc_mqenc_t *mqenc, int bitpos, int vcausalflag, lorq_matrix_t *flags, lorq_matrix_t *data,
                   int term, int64_t *nmsedec) {
  // The refinement pass changes no neighbour, so the causal mode does not
  // change it.
  (void)vcausalflag;
  if (!args_ok(bitpos, flags, data)) return -1;
  mqsink out(mqenc);
  refpass<false>(out, bitpos, view_of(flags, data), nmsedec);
  return mq_endpass(mqenc, term);
}

int jpc_encclnpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausalflag, int segsymflag,
                   lorq_matrix_t *flags, lorq_matrix_t *data, int term, int64_t *nmsedec) {
  if (!args_ok(bitpos, flags, data)) return -1;
  mqsink out(mqenc);
  if (vcausalflag) {
    clnpass<true, false>(out, bitpos, orient, segsymflag, view_of(flags, data), nmsedec);
  } else {
    clnpass<false, false>(out, bitpos, orient, segsymflag, view_of(flags, data), nmsedec);
  }
  return mq_endpass(mqenc, term);
}

int jpc_encrawsigpass(jpc_bitstream_t *out, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data, int term, int64_t *nmsedec) {
  if (!args_ok(bitpos, flags, data)) return -1;
  rawsink sink(out);
  const int ret = vcausalflag ? sigpass<true, false>(sink, bitpos, 0, view_of(flags, data), nmsedec)
                              : sigpass<false, false>(sink, bitpos, 0, view_of(flags, data), nmsedec);
  if (ret) return -1;
  return raw_endpass(out, term);
}

int jpc_encrawrefpass(jpc_bitstream_t *out, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data, int term, int64_t *nmsedec) {
  (void)vcausalflag;
  if (!args_ok(bitpos, flags, data)) return -1;
  rawsink sink(out);
  if (refpass<false>(sink, bitpos, view_of(flags, data), nmsedec)) return -1;
  return raw_endpass(out, term);
}

// ---------------------------------------------------------------------------
// Helpers

namespace {

// Number of magnitude bit planes above the fracbits fraction bits of the
// largest coefficient of data.
int cblknumbps(const lorq_matrix_t *data, int fracbits) {
  // The OR of all magnitudes has the same highest bit as the largest one.
  uint32_t acc = 0;
  const int h = lorq_matrix_numrows(data);
  const int w = lorq_matrix_numcols(data);
  for (int y = 0; y < h; ++y) {
    const int32_t *row = lorq_matrix_getref(data, y, 0);
    for (int x = 0; x < w; ++x) acc |= magnitude(row[x]);
  }
  const int top = acc ? 31 - __builtin_clz(acc) : -1;
  return top >= fracbits ? top - (fracbits - 1) : 0;
}

}  // namespace

int jpc_enc_cblknumbps(const lorq_matrix_t *data, bool wide) { return cblknumbps(data, wide ? 0 : kFracBits); }

namespace {

// The shortest prefix of an MQ segment that still decodes every decision up
// to a pass, given the coder's registers after that pass (st), the stream
// position then (pos) and the finished segment, which ends at segend. A
// decoder that runs out of data reads 1 bits, so a prefix of n bytes stands
// for the code value "prefix, then 1 bits for ever", the largest value that
// begins with it. That value is at least the value of the whole segment,
// which lies in the pass's final interval [C, C + A); the prefix is long
// enough once it is also below C + A. The values are compared relative to
// the bytes written before the pass ended, which are final, in a frame where
// bit 27 of C << CT is the last bit of the held byte B (a carry from C can
// still reach B; no further) and every later byte of the segment adds 8 bits,
// 7 after a 0xFF. byteat gives the bytes of the finished segment. Returns -1
// when the length would lie beyond the frame (the caller keeps its bound).
template <class ByteAt>
long mq_trunclen(const jpc_mqencstate_t &st, long pos, long segend, ByteAt byteat) {
  constexpr int kExtra = 24;  // frame bits below C's last bit
  constexpr int kTop = 27 + kExtra;
  const bool held = st.outbuf >= 0;
  const uint64_t b = held ? static_cast<uint64_t>(st.outbuf) : 0;
  const uint64_t lo = ((b << 27) + (static_cast<uint64_t>(st.creg) << st.ctreg)) << kExtra;
  const uint64_t hi = lo + ((static_cast<uint64_t>(st.areg) << st.ctreg) << kExtra);
  // No byte from pos on: every bit after the final bytes is 1.
  const int heldbits = !held ? 0 : st.lastbyte == 0xff ? 7 : 8;
  if ((uint64_t{1} << (kTop + heldbits)) <= hi) return pos;
  uint64_t prefix = 0;
  int d = held ? 0 : 8;  // position of the last bit of byte n below bit kTop
  for (long n = pos; n < segend; ++n) {
    if (d > kTop) return -1;
    const int c = byteat(n);
    if (c < 0) return -1;
    prefix += static_cast<uint64_t>(c) << (kTop - d);
    if (prefix + (uint64_t{1} << (kTop - d)) <= hi) return n + 1;
    d += c == 0xff ? 7 : 8;
  }
  return segend;
}

}  // namespace

int jpc_t1enc_getthebyte(lorq_stream_t *in, long off) {
  const long old = lorq_stream_tell(in);
  if (old < 0 || lorq_stream_seek(in, off, SEEK_SET) < 0) return -1;
  const int c = lorq_stream_getc(in);
  if (lorq_stream_seek(in, old, SEEK_SET) < 0) return -1;
  return c;
}

// ---------------------------------------------------------------------------
// Code blocks

jpc_t1enc_scratch_t::~jpc_t1enc_scratch_t() {
  if (mq) jpc_mqenc_destroy(mq);
  if (stream) lorq_stream_close(stream);
  lorq_free(flags);
  lorq_free(packed);
  lorq_free(packed64);
  lorq_free(htbuf);
  lorq_free(htabs);
  lorq_free(htneg);
  lorq_free(htseg);
  lorq_free(htout);
  lorq_free(htsig);
}

namespace {

// A block stops after stopplanes bit planes in a row whose slope fell below
// the stop slope (see jpc_enc_tile_enccblks): a block's slopes do not always
// fall from plane to plane.
constexpr int stopplanes = 2;

// Starts a block in the scratch: the stream written from its start again and
// the coder in its initial state. 0, or -1 without memory.
int start_block(jpc_t1enc_scratch_t &scratch) {
  if (!scratch.stream && !(scratch.stream = lorq_stream_memopen(nullptr, 0))) return -1;
  if (!scratch.mq && !(scratch.mq = jpc_mqenc_create(JPC_NUMCTXS, scratch.stream))) return -1;
  if (lorq_stream_rewind(scratch.stream)) return -1;
  jpc_mqenc_init(scratch.mq);
  jpc_mqenc_setctxs(scratch.mq, JPC_NUMCTXS, jpc_mqctxs);
  return 0;
}

int enccblk(jpc_t1enc_scratch_t &scratch, const jpc_blkenc_t *job) {
  jpc_enc_cblk_t *cblk = job->cblk;
  jpc_enc_cblk_release(cblk);
  if (!cblk->data) return -1;
  lorq_matrix_t *data = cblk->data;

  if (start_block(scratch)) return -1;
  jpc_mqenc_t *mq = scratch.mq;
  lorq_stream_t *out = scratch.stream;

  const int sty = job->cblksty;
  const int lazy = (sty & JPC_COX_LAZY) != 0;
  const int termall = (sty & JPC_COX_TERMALL) != 0;
  const int reset = (sty & JPC_COX_RESET) != 0;
  const int vcausal = (sty & JPC_COX_VSC) != 0;
  const int pterm = (sty & JPC_COX_PTERM) != 0;
  const int segsym = (sty & JPC_COX_SEGSYM) != 0;

  int numpasses = cblk->numbps > 0 ? 3 * cblk->numbps - 2 : 0;
  if (numpasses > 0) {
    cblk->passes = static_cast<jpc_enc_pass_t *>(lorq_alloc2(static_cast<size_t>(numpasses), sizeof(jpc_enc_pass_t)));
    if (!cblk->passes) return -1;
  }
  cblk->numpasses = numpasses;
  for (int k = 0; k < numpasses; ++k) {
    jpc_enc_pass_t *pass = &cblk->passes[k];
    pass->start = 0;
    pass->end = 0;
    pass->lyrno = -1;
    pass->term = JPC_ISTERMINATED(k, 0, numpasses, termall, lazy);
    pass->type = JPC_SEGTYPE(k, 0, lazy);
    pass->mqencstate = jpc_mqencstate_t{};
    pass->rdslope = 0.0;
    pass->wmsedec = 0.0;
    pass->cumwmsedec = 0.0;
    pass->nmsedec = 0;
  }

  const int h = lorq_matrix_numrows(data);
  const int w = lorq_matrix_numcols(data);
  const int numstripes = (h + 3) / 4;
  // The state words: a row per stripe and a border of one all round, all
  // zero before the first pass.
  const long flagstep = static_cast<long>(w) + 2;
  const size_t numflags = static_cast<size_t>(numstripes + 2) * static_cast<size_t>(flagstep);
  uint32_t *flags = lorq_reserve(scratch.flags, scratch.flagscap, numflags);
  if (!flags) return -1;
  std::memset(flags, 0, numflags * sizeof(uint32_t));

  // The coefficients packed for the passes: stripe by stripe, the four rows
  // of a column side by side, zero below the last row. Those of a wide band
  // get their 6 fraction bits here, in 64 bits.
  const bool wide = job->wide;
  const size_t numpacked = static_cast<size_t>(numstripes) * static_cast<size_t>(w) * 4;
  int32_t *packed = nullptr;
  int64_t *packed64 = nullptr;
  if (numpasses > 0 && (wide ? !(packed64 = lorq_reserve(scratch.packed64, scratch.packed64cap, numpacked))
                             : !(packed = lorq_reserve(scratch.packed, scratch.packedcap, numpacked))))
    return -1;
  auto pack = [&](auto *dst0, auto conv) {
    for (int s = 0; s < numstripes; ++s) {
      auto *dst = dst0 + static_cast<size_t>(s) * w * 4;
      for (int k = 0; k < 4; ++k) {
        const int y = 4 * s + k;
        if (y < h) {
          const int32_t *row = lorq_matrix_getref(data, y, 0);
          for (int x = 0; x < w; ++x) dst[4 * x + k] = conv(row[x]);
        } else {
          for (int x = 0; x < w; ++x) dst[4 * x + k] = 0;
        }
      }
    }
  };
  if (packed) pack(packed, [](int32_t v) { return v; });
  if (packed64) pack(packed64, [](int32_t v) { return static_cast<int64_t>(v) * (int64_t{1} << kFracBits); });
  const blockview<int32_t> view{flags + flagstep + 1, flagstep, packed, 4L * w, 1, w, h};
  const blockview<int64_t> view64{flags + flagstep + 1, flagstep, packed64, 4L * w, 1, w, h};

  const bool dist = job->dist;
  // Weight of a unit of nmsedec at bit plane 0.
  const double wc = job->cmptweight / 8192.0;
  const double wb = job->bandweight / 8192.0;
  const double delta = job->absstep;

  jpc_bitstream_t *bs = nullptr;
  auto fail = [&]() {
    if (bs) jpc_bitstream_close(bs);
    return -1;
  };

  int p = cblk->numbps - 1;
  int lowplanes = 0;  // bit planes in a row whose slope fell below the stop slope
  for (int k = 0; k < numpasses; ++k) {
    jpc_enc_pass_t *pass = &cblk->passes[k];
    const bool raw = pass->type == JPC_SEG_RAW;
    if (raw && !bs) {
      if (!(bs = jpc_bitstream_sopen(out, "w"))) return fail();
    }
    const long start = lorq_stream_tell(out);
    if (start < 0) return fail();
    pass->start = static_cast<int>(start);
    const int termkind = !pass->term ? JPC_T1ENC_NOTERM : pterm ? JPC_T1ENC_PTERM : JPC_T1ENC_TERM;
    int64_t nmsedec = 0;
    const int coded =
        wide ? (dist ? code_packed_pass<true, int64_t> : code_packed_pass<false, int64_t>)(
                   JPC_PASSTYPE(k), mq, raw ? bs : nullptr, p, job->orient, vcausal, segsym, view64, termkind,
                   &nmsedec)
             : (dist ? code_packed_pass<true, int32_t> : code_packed_pass<false, int32_t>)(
                   JPC_PASSTYPE(k), mq, raw ? bs : nullptr, p, job->orient, vcausal, segsym, view, termkind,
                   &nmsedec);
    if (coded) return fail();

    long end;
    if (!raw) {
      if (pass->term) jpc_mqenc_init(mq);
      jpc_mqenc_getstate(mq, &pass->mqencstate);
      end = lorq_stream_tell(out);
      if (reset) jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
    } else if (pass->term) {
      if (jpc_bitstream_pending(bs) && jpc_bitstream_outalign(bs, 0x2a)) return fail();
      const int cret = jpc_bitstream_close(bs);
      bs = nullptr;
      if (cret) return -1;
      end = lorq_stream_tell(out);
    } else {
      end = lorq_stream_tell(out);
      if (end >= 0) end += jpc_bitstream_pending(bs) ? 1 : 0;
    }
    if (end < 0) return fail();
    pass->end = static_cast<int>(end);

    pass->nmsedec = nmsedec;
    const double pw = jpc_pow2i(p);
    pass->wmsedec = wc * wc * wb * wb * delta * delta * pw * pw * (static_cast<double>(nmsedec) / 8192.0);
    pass->cumwmsedec = pass->wmsedec + (k > 0 ? cblk->passes[k - 1].cumwmsedec : 0.0);

    if (JPC_PASSTYPE(k) == JPC_CLNPASS) {
      // Bit planes that lower the distortion by less than the stop slope per
      // byte end the block: the planes below gain less still. The segment
      // is terminated here instead of at the last pass.
      const int first = std::max(0, k - 2);
      const double dd = pass->cumwmsedec - (first > 0 ? cblk->passes[first - 1].cumwmsedec : 0.0);
      const long dr = pass->end - (first > 0 ? cblk->passes[first - 1].end : 0);
      const bool low = dr > 0 && dd > 0 && dd < cblk->stopslope * static_cast<double>(dr);
      lowplanes = low ? lowplanes + 1 : 0;
      if (cblk->stopslope > 0 && k + 1 < numpasses && lowplanes >= stopplanes) {
        if (!pass->term) {
          jpc_mqenc_flush(mq, (pterm ? JPC_T1ENC_PTERM : JPC_T1ENC_TERM) - 1);
          if (jpc_mqenc_error(mq)) return fail();
          jpc_mqenc_init(mq);
          jpc_mqenc_getstate(mq, &pass->mqencstate);
          pass->term = 1;
          const long tend = lorq_stream_tell(out);
          if (tend < 0) return fail();
          pass->end = static_cast<int>(tend);
        }
        numpasses = k + 1;
        cblk->numpasses = numpasses;
        break;
      }
      --p;
    }
  }
  if (bs) {
    const int cret = jpc_bitstream_close(bs);
    bs = nullptr;
    if (cret) return -1;
  }

  // Truncation points. A pass that does not end its segment can be cut
  // after the shortest prefix of the segment that decodes it (at most the
  // bytes the coder would still emit if it were terminated there), never
  // past the end of its segment, and never right after a 0xFF. Every pass's
  // data start where the previous pass's end, so that the layers of a block
  // follow each other without a gap.
  if (numpasses > 0) {
    // The block's bytes are the first len of the scratch stream's memory
    // (what follows is left from earlier blocks).
    if (lorq_stream_flush(out)) return -1;
    const long len = lorq_stream_tell(out);
    if (len < 0 || len > INT_MAX || out->ops_ != &lorq_stream_memops) return -1;
    const unsigned char *buf = static_cast<const lorq_stream_memobj_t *>(out->obj_)->buf_;
    auto byteat = [&](long off) -> int { return off >= 0 && off < len ? buf[off] : -1; };
    int n = 0;
    int termno = 0;  // first terminated pass at or after the current one
    for (int k = 0; k < numpasses; ++k) {
      jpc_enc_pass_t *pass = &cblk->passes[k];
      const long pos = pass->end;
      pass->start = n;
      if (pass->end < n) pass->end = n;
      if (!pass->term) {
        if (termno <= k) {
          termno = k + 1;
          while (!cblk->passes[termno].term) ++termno;
        }
        const jpc_enc_pass_t *termpass = &cblk->passes[termno];
        if (pass->type == JPC_SEG_MQ) {
          const long exact = mq_trunclen(pass->mqencstate, pos, termpass->end, byteat);
          if (exact >= 0) {
            pass->end = static_cast<int>(std::max<long>(exact, n));
          } else {
            pass->end += 4;
            if (pass->mqencstate.lastbyte == 0xff) ++pass->end;
            if (pass->mqencstate.ctreg < 5) ++pass->end;
          }
        }
        if (pass->end > termpass->end) pass->end = termpass->end;
        if (pass->end > 0) {
          const int c = byteat(pass->end - 1);
          if (c < 0) return -1;
          if (c == 0xff) ++pass->end;
        }
      }
      n = std::max(n, pass->end);
    }
    // The record keeps a copy of exactly the bytes; the scratch goes on to
    // the next block.
    if (len > 0) {
      if (!(cblk->bytes = static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(len))))) return -1;
      std::memcpy(cblk->bytes, buf, static_cast<size_t>(len));
      cblk->numbytes = static_cast<int>(len);
    }
  }
  return 0;
}

}  // namespace

int jpc_t1enc_mqencode(const jpc_blkenc_t *job) {
  if (job->scratch) return enccblk(*job->scratch, job);
  jpc_t1enc_scratch_t scratch;
  return enccblk(scratch, job);
}
