// One-level wavelet filter banks: the reversible 5/3 and the irreversible 9/7
// transform in lifting form.
//
// Every one-dimensional operation is written once, as a template over the
// number of parallel signals ("lanes") it handles: a row is one lane with unit
// step, a column one lane with the row stride as step, a column group 16
// adjacent lanes, so that each step walks whole rows of 16 samples and the
// lane loop vectorises. Arithmetic wraps in 32 bits: coefficients from a
// damaged code stream may be huge, and must give garbage, not undefined
// behaviour.
#include "jpc/transform/jpc_qmfb.h"
#include "jpc/transform/jpc_simd.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lorq/lorq_malloc.h"

const double jpc_ft_lpenergywts[JPC_QMFB_MAXLVLS] = {
    1.224744871391589,  1.6583123951777,    2.318404623873926,  3.2691742076555053,
    4.619929653144082,  6.53237131522696,   9.237745260614194,  13.063995129744958,
    18.475226233391567, 26.12789681906104,  36.95041943055248,  52.25578195804628,
    73.90083473157416,  104.51156245608291, 147.80166894695697, 209.0231247296646,
    295.60333782939,    418.04624943470594, 591.2066756503631,  836.0924988714709,
    836.0924988714709,  836.0924988714709,  836.0924988714709,  836.0924988714709,
    836.0924988714709,  836.0924988714709,  836.0924988714709,  836.0924988714709,
    836.0924988714709,  836.0924988714709,  836.0924988714709,  836.0924988714709};

const double jpc_ft_hpenergywts[JPC_QMFB_MAXLVLS] = {
    0.8477912478906585, 0.960143218483576,  1.2593401049756179, 1.744410717119108,
    2.4538713036750726, 3.4656517695088755, 4.899527639859786,  6.928397040216084,
    9.798027494013144,  13.856430687111265, 19.59592650765356,  27.71281594942455,
    39.191836955204586, 55.425626220744405, 78.38367190289591,  110.85125173172568,
    156.7673435548527,  221.70250337392443, 313.53468707875516, 443.40500673516595,
    443.40500673516595, 443.40500673516595, 443.40500673516595, 443.40500673516595,
    443.40500673516595, 443.40500673516595, 443.40500673516595, 443.40500673516595,
    443.40500673516595, 443.40500673516595, 443.40500673516595, 443.40500673516595};

const double jpc_ns_lpenergywts[JPC_QMFB_MAXLVLS] = {
    1.4021081679297411, 2.0303718560817923, 2.9011625562785555, 4.1152851751758,
    5.824510863772807,  8.238759934572517,  11.651954647921084, 16.478560647064437,
    23.30427764446068,  32.95725156137404,  46.60860134877828,  65.91451940768609,
    93.2172084551804,   131.82904085100043, 186.43441763006257, 263.6580819564562,
    372.86883535009554, 527.3161639447194,  745.7376707114039,  1054.6323278917823,
    1054.6323278917823, 1054.6323278917823, 1054.6323278917823, 1054.6323278917823,
    1054.6323278917823, 1054.6323278917823, 1054.6323278917823, 1054.6323278917823,
    1054.6323278917823, 1054.6323278917823, 1054.6323278917823, 1054.6323278917823};

const double jpc_ns_hpenergywts[JPC_QMFB_MAXLVLS] = {
    1.4425227650161456, 1.9669426082455688, 2.883924808278889,  4.147520839343298,
    5.894649753067782,  8.347178917859095,  11.808604655104746, 16.70127804156478,
    23.619665703224662, 33.403425510859236, 47.23963888816326,  66.8069597416714,
    94.47931621545007,  133.6139330736999,  188.95863723582494, 267.22786784618694,
    377.91727507223914, 534.4557359047059,  755.8345502191498,  1068.911471835357,
    1068.911471835357,  1068.911471835357,  1068.911471835357,  1068.911471835357,
    1068.911471835357,  1068.911471835357,  1068.911471835357,  1068.911471835357,
    1068.911471835357,  1068.911471835357,  1068.911471835357,  1068.911471835357};


namespace {

using fix = jpc_fix_t;

// Lifting constants of the 9/7 bank. The one-neighbour (edge) forms are made
// from the doubled real, so they are not simply twice the plain constants.
constexpr double NS_ALPHA = -1.586134342059924;
constexpr double NS_BETA = -0.052980118572961;
constexpr double NS_GAMMA = 0.882911075530934;
constexpr double NS_DELTA = 0.443506852043971;
constexpr double NS_LGAIN = 1.23017410558578;
constexpr double NS_HGAIN = 1.62578613134411;

using fixc = jpc_fixconst_t;
constexpr fixc NS_ALPHA_F = jpc_fixconst(NS_ALPHA);
constexpr fixc NS_ALPHA2_F = jpc_fixconst(2.0 * NS_ALPHA);
constexpr fixc NS_BETA_F = jpc_fixconst(NS_BETA);
constexpr fixc NS_BETA2_F = jpc_fixconst(2.0 * NS_BETA);
constexpr fixc NS_GAMMA_F = jpc_fixconst(NS_GAMMA);
constexpr fixc NS_GAMMA2_F = jpc_fixconst(2.0 * NS_GAMMA);
constexpr fixc NS_DELTA_F = jpc_fixconst(NS_DELTA);
constexpr fixc NS_DELTA2_F = jpc_fixconst(2.0 * NS_DELTA);
constexpr fixc NS_FWDLSCALE_F = jpc_fixconst(1.0 / NS_LGAIN);
constexpr fixc NS_FWDHSCALE_F = jpc_fixconst(1.0 / NS_HGAIN);
constexpr fixc NS_INVLSCALE_F = jpc_fixconst(NS_LGAIN);
constexpr fixc NS_INVHSCALE_F = jpc_fixconst(NS_HGAIN);

static_assert(NS_ALPHA_F.hi == -12994 && NS_ALPHA_F.lo == 1587);
static_assert(NS_DELTA_F.hi == 3633 && NS_DELTA_F.lo == 853);

constexpr int COLGRP = JPC_QMFB_COLGRPSIZE;

// The lanes of one step never depend on each other (they are different
// columns, and source and target channels are disjoint): let the compiler
// vectorise across them.
#if defined(__clang__)
#define JPC_QMFB_LANES  // clang judges these loops by itself
#else
#define JPC_QMFB_LANES _Pragma("GCC ivdep")
#endif

inline fix wadd(fix a, fix b) { return static_cast<fix>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline fix wsub(fix a, fix b) { return static_cast<fix>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// Product of a lifting constant and a sample (jpc_fix_mulconst: 25-bit
// constants, exact 32-bit arithmetic that vectorises).
inline fix fmul(fixc c, fix x) { return jpc_fix_mulconst(c, x); }

inline int numlow(int n, int parity) { return (n + 1 - parity) >> 1; }

// Scratch space for split and join: a stack buffer for small signals, the
// heap beyond it.
class jpc_qmfb_scratch {
 public:
  explicit jpc_qmfb_scratch(size_t count) {
    if (count <= sizeof(local_) / sizeof(local_[0])) {
      buf_ = local_;
    } else {
      buf_ = static_cast<fix *>(lorq_alloc2(count, sizeof(fix)));
    }
  }
  ~jpc_qmfb_scratch() {
    if (buf_ != local_) {
      lorq_free(buf_);
    }
  }
  jpc_qmfb_scratch(const jpc_qmfb_scratch &) = delete;
  jpc_qmfb_scratch &operator=(const jpc_qmfb_scratch &) = delete;
  fix *get() const { return buf_; }

 private:
  fix local_[1024];
  fix *buf_;
};

inline size_t scratch_count(int n, int lanes) {
  return (static_cast<size_t>(n > 0 ? n : 0) + 1) / 2 * static_cast<size_t>(lanes > 0 ? lanes : 1);
}

// NL is the number of lanes when known at compile time, or 0 to take nlanes.
template <int NL>
inline void split(fix *a, int n, ptrdiff_t step, int nlanes, int parity, fix *buf) {
  const int L = NL ? NL : nlanes;
  if (n < 2) {
    return;
  }
  const int nl = numlow(n, parity);
  const int nh = n - nl;
  // Save the high-pass samples (odd coordinates), compact the low-pass
  // samples to the front, then put the saved samples behind them.
  fix *bp = buf;
  for (int j = 0; j < nh; ++j, bp += L) {
    const fix *s = a + (2 * static_cast<ptrdiff_t>(j) + 1 - parity) * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      bp[k] = s[k];
    }
  }
  for (int i = parity ? 0 : 1; i < nl; ++i) {
    const fix *s = a + (2 * static_cast<ptrdiff_t>(i) + parity) * step;
    fix *d = a + i * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      d[k] = s[k];
    }
  }
  bp = buf;
  for (int j = 0; j < nh; ++j, bp += L) {
    fix *d = a + (static_cast<ptrdiff_t>(nl) + j) * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      d[k] = bp[k];
    }
  }
}

template <int NL>
inline void join(fix *a, int n, ptrdiff_t step, int nlanes, int parity, fix *buf) {
  const int L = NL ? NL : nlanes;
  if (n < 2) {
    return;
  }
  const int nl = numlow(n, parity);
  const int nh = n - nl;
  fix *bp = buf;
  for (int j = 0; j < nh; ++j, bp += L) {
    const fix *s = a + (static_cast<ptrdiff_t>(nl) + j) * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      bp[k] = s[k];
    }
  }
  // Spread the low-pass samples from the back, so none is overwritten early.
  for (int i = nl - 1; i >= (parity ? 0 : 1); --i) {
    const fix *s = a + i * step;
    fix *d = a + (2 * static_cast<ptrdiff_t>(i) + parity) * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      d[k] = s[k];
    }
  }
  bp = buf;
  for (int j = 0; j < nh; ++j, bp += L) {
    fix *d = a + (2 * static_cast<ptrdiff_t>(j) + 1 - parity) * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      d[k] = bp[k];
    }
  }
}

// One lifting step on split signals: target sample i (of ntgt) is updated
// from the source samples i + off and i + off + 1 (of nsrc) where both exist
// (op2), or from the one that exists (op1). The target and source channels
// never overlap.
template <int NL, class Op2, class Op1>
[[gnu::always_inline]] inline void lift(fix *__restrict tgt, int ntgt, const fix *__restrict src, int nsrc,
                                        int off, ptrdiff_t step, int nlanes, Op2 op2, Op1 op1) {
  const int L = NL ? NL : nlanes;
  int e1 = off < 0 ? -off : 0;
  if (e1 > ntgt) {
    e1 = ntgt;
  }
  int e2 = nsrc - 1 - off;
  if (e2 > ntgt) {
    e2 = ntgt;
  }
  if (e2 < e1) {
    e2 = e1;
  }
  int i = 0;
  if constexpr (NL == 1) {
    // A single signal: loop straight along it, which vectorises for rows.
    if (step == 1) {
      for (; i < e1; ++i) {
        tgt[i] = op1(tgt[i], src[i + off + 1]);
      }
      const fix *__restrict s0 = src + off;
      JPC_QMFB_LANES
      for (int j = e1; j < e2; ++j) {
        tgt[j] = op2(tgt[j], s0[j], s0[j + 1]);
      }
      for (i = e2; i < ntgt; ++i) {
        tgt[i] = op1(tgt[i], src[i + off]);
      }
      return;
    }
  }
  for (; i < e1; ++i) {
    fix *t = tgt + i * step;
    const fix *s = src + (i + off + 1) * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      t[k] = op1(t[k], s[k]);
    }
  }
  for (; i < e2; ++i) {
    fix *t = tgt + i * step;
    const fix *s0 = src + (i + off) * step;
    const fix *s1 = s0 + step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      t[k] = op2(t[k], s0[k], s1[k]);
    }
  }
  for (; i < ntgt; ++i) {
    fix *t = tgt + i * step;
    const fix *s = src + (i + off) * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      t[k] = op1(t[k], s[k]);
    }
  }
}

template <int NL>
[[gnu::always_inline]] inline void scale(fix *a, int n, ptrdiff_t step, int nlanes, fixc c) {
  const int L = NL ? NL : nlanes;
  if constexpr (NL == 1) {
    if (step == 1) {
      JPC_QMFB_LANES
      for (int i = 0; i < n; ++i) {
        a[i] = fmul(c, a[i]);
      }
      return;
    }
  }
  for (int i = 0; i < n; ++i) {
    fix *t = a + i * step;
    JPC_QMFB_LANES
    for (int k = 0; k < L; ++k) {
      t[k] = fmul(c, t[k]);
    }
  }
}

// A lifting step "target += product(c, neighbours)" of the 9/7 bank, or its
// inverse "target -= ...".
template <int NL, bool INV>
[[gnu::always_inline]] inline void ns_step(fix *tgt, int ntgt, const fix *src, int nsrc, int off, ptrdiff_t step,
                                           int nlanes, fixc c, fixc c2) {
  if constexpr (INV) {
    lift<NL>(
        tgt, ntgt, src, nsrc, off, step, nlanes, [c](fix t, fix x, fix y) { return wsub(t, fmul(c, wadd(x, y))); },
        [c2](fix t, fix x) { return wsub(t, fmul(c2, x)); });
  } else {
    lift<NL>(
        tgt, ntgt, src, nsrc, off, step, nlanes, [c](fix t, fix x, fix y) { return wadd(t, fmul(c, wadd(x, y))); },
        [c2](fix t, fix x) { return wadd(t, fmul(c2, x)); });
  }
}

// The two banks as lifting kernels on split signals. For parity p, high-pass
// sample i has the low-pass neighbours i - p and i - p + 1, low-pass sample i
// the high-pass neighbours i + p - 1 and i + p.
struct ft_bank {
  template <int NL>
  [[gnu::always_inline]] static inline void fwd(fix *a, int n, ptrdiff_t step, int nlanes, int parity) {
    const int L = NL ? NL : nlanes;
    if (n == 1) {
      if (parity) {
        JPC_QMFB_LANES
        for (int k = 0; k < L; ++k) {
          a[k] = wadd(a[k], a[k]);
        }
      }
      return;
    }
    if (n < 2) {
      return;
    }
    const int nl = numlow(n, parity), nh = n - nl;
    fix *lo = a, *hi = a + nl * step;
    lift<NL>(
        hi, nh, lo, nl, -parity, step, L, [](fix t, fix x, fix y) { return wsub(t, wadd(x, y) >> 1); },
        [](fix t, fix x) { return wsub(t, x); });
    lift<NL>(
        lo, nl, hi, nh, parity - 1, step, L, [](fix t, fix x, fix y) { return wadd(t, wadd(wadd(x, y), 2) >> 2); },
        [](fix t, fix x) { return wadd(t, wadd(x, 1) >> 1); });
  }
  template <int NL>
  [[gnu::always_inline]] static inline void inv(fix *a, int n, ptrdiff_t step, int nlanes, int parity) {
    const int L = NL ? NL : nlanes;
    if (n == 1) {
      if (parity) {
        JPC_QMFB_LANES
        for (int k = 0; k < L; ++k) {
          a[k] >>= 1;
        }
      }
      return;
    }
    if (n < 2) {
      return;
    }
    const int nl = numlow(n, parity), nh = n - nl;
    fix *lo = a, *hi = a + nl * step;
    lift<NL>(
        lo, nl, hi, nh, parity - 1, step, L, [](fix t, fix x, fix y) { return wsub(t, wadd(wadd(x, y), 2) >> 2); },
        [](fix t, fix x) { return wsub(t, wadd(x, 1) >> 1); });
    lift<NL>(
        hi, nh, lo, nl, -parity, step, L, [](fix t, fix x, fix y) { return wadd(t, wadd(x, y) >> 1); },
        [](fix t, fix x) { return wadd(t, x); });
  }
};

struct ns_bank {
  template <int NL>
  [[gnu::always_inline]] static inline void fwd(fix *a, int n, ptrdiff_t step, int nlanes, int parity) {
    if (n < 2) {
      return;
    }
    const int nl = numlow(n, parity), nh = n - nl;
    fix *lo = a, *hi = a + nl * step;
    ns_step<NL, false>(hi, nh, lo, nl, -parity, step, nlanes, NS_ALPHA_F, NS_ALPHA2_F);
    ns_step<NL, false>(lo, nl, hi, nh, parity - 1, step, nlanes, NS_BETA_F, NS_BETA2_F);
    ns_step<NL, false>(hi, nh, lo, nl, -parity, step, nlanes, NS_GAMMA_F, NS_GAMMA2_F);
    ns_step<NL, false>(lo, nl, hi, nh, parity - 1, step, nlanes, NS_DELTA_F, NS_DELTA2_F);
    scale<NL>(lo, nl, step, nlanes, NS_FWDLSCALE_F);
    scale<NL>(hi, nh, step, nlanes, NS_FWDHSCALE_F);
  }
  template <int NL>
  [[gnu::always_inline]] static inline void inv(fix *a, int n, ptrdiff_t step, int nlanes, int parity) {
    if (n < 2) {
      return;
    }
    const int nl = numlow(n, parity), nh = n - nl;
    fix *lo = a, *hi = a + nl * step;
    scale<NL>(lo, nl, step, nlanes, NS_INVLSCALE_F);
    scale<NL>(hi, nh, step, nlanes, NS_INVHSCALE_F);
    ns_step<NL, true>(lo, nl, hi, nh, parity - 1, step, nlanes, NS_DELTA_F, NS_DELTA2_F);
    ns_step<NL, true>(hi, nh, lo, nl, -parity, step, nlanes, NS_GAMMA_F, NS_GAMMA2_F);
    ns_step<NL, true>(lo, nl, hi, nh, parity - 1, step, nlanes, NS_BETA_F, NS_BETA2_F);
    ns_step<NL, true>(hi, nh, lo, nl, -parity, step, nlanes, NS_ALPHA_F, NS_ALPHA2_F);
  }
};

// Column pass over a whole region: full groups of 16 columns, then the rest.
// Rows of a large region lie a wide stride apart, so sweeping a column group
// several times in place would make the rows' cache lines evict each other.
// Instead each group is gathered once into a contiguous buffer (16 samples a
// row), split on the way in for analysis, lifted there, and scattered back
// once, joined on the way out for synthesis. The result is the same as
// splitting and lifting in place.
template <int NL>
[[gnu::always_inline]] inline void gather(const fix *a, int n, ptrdiff_t stride, int nlanes, int parity, bool dosplit,
                                          fix *buf) {
  const int L = NL ? NL : nlanes;
  const int nl = dosplit ? numlow(n, parity) : 0;
  for (int r = 0; r < n; ++r) {
    // Row r goes to position r, or, when splitting, low-pass rows (even
    // absolute coordinate) to the front and high-pass rows behind them.
    int pos = r;
    if (dosplit) {
      pos = (((r + parity) & 1) ? nl : 0) + (r >> 1);
    }
    memcpy(buf + static_cast<ptrdiff_t>(pos) * COLGRP, a + r * stride, sizeof(fix) * L);
  }
}

template <int NL>
[[gnu::always_inline]] inline void scatter(fix *a, int n, ptrdiff_t stride, int nlanes, int parity, bool dojoin,
                                           const fix *buf) {
  const int L = NL ? NL : nlanes;
  const int nl = dojoin ? numlow(n, parity) : 0;
  for (int r = 0; r < n; ++r) {
    int pos = r;
    if (dojoin) {
      pos = (((r + parity) & 1) ? nl : 0) + (r >> 1);
    }
    memcpy(a + r * stride, buf + static_cast<ptrdiff_t>(pos) * COLGRP, sizeof(fix) * L);
  }
}

template <class Bank, bool INV, int NL>
[[gnu::always_inline]] inline void colgroup(fix *a, int height, ptrdiff_t stride, int nlanes, int parity, fix *buf) {
  const bool reorder = height >= 2;
  if constexpr (INV) {
    gather<NL>(a, height, stride, nlanes, parity, false, buf);
    Bank::template inv<NL>(buf, height, COLGRP, nlanes, parity);
    scatter<NL>(a, height, stride, nlanes, parity, reorder, buf);
  } else {
    gather<NL>(a, height, stride, nlanes, parity, reorder, buf);
    Bank::template fwd<NL>(buf, height, COLGRP, nlanes, parity);
    scatter<NL>(a, height, stride, nlanes, parity, false, buf);
  }
}

// Column pass over columns c0 to c1 - 1 of a region (c0 a multiple of the
// group size): full groups of 16 columns, then the rest.
template <class Bank, bool INV>
void colpass(fix *a, int c0, int c1, int height, ptrdiff_t stride, int parity, fix *buf) {
  int c = c0;
  for (; c + COLGRP <= c1; c += COLGRP) {
    colgroup<Bank, INV, COLGRP>(a + c, height, stride, COLGRP, parity, buf);
  }
  if (c < c1) {
    colgroup<Bank, INV, 0>(a + c, height, stride, c1 - c, parity, buf);
  }
}

// Split of a row for analysis through a scratch row of n samples: the
// samples are dealt into their halves in one strided sweep that vectorises,
// and copied back.
[[gnu::always_inline]] inline void split_row(fix *a, int n, int parity, fix *__restrict buf) {
  if (n < 2) {
    return;
  }
  const int nl = numlow(n, parity);
  fix *__restrict lo = buf;
  fix *__restrict hi = buf + nl;
  // Even absolute coordinates are low-pass.
  fix *__restrict first = parity ? hi : lo;
  fix *__restrict second = parity ? lo : hi;
  const fix *__restrict src = a;
  const int npairs = n / 2;
  for (int i = 0; i < npairs; ++i) {
    first[i] = src[2 * i];
    second[i] = src[2 * i + 1];
  }
  if (n & 1) {
    first[npairs] = src[n - 1];
  }
  memcpy(a, buf, sizeof(fix) * static_cast<size_t>(n));
}

// The horizontal step of one level on rows r0 to r1 - 1 of a region.
template <class Bank, bool INV>
void rowpass(fix *a, int xstart, int width, ptrdiff_t stride, int r0, int r1, fix *buf) {
  for (int r = r0; r < r1; ++r) {
    fix *row = a + static_cast<ptrdiff_t>(r) * stride;
    if constexpr (INV) {
      Bank::template inv<1>(row, width, 1, 1, xstart & 1);
      join<1>(row, width, 1, 1, xstart & 1, buf);
    } else {
      split_row(row, width, xstart & 1, buf);
      Bank::template fwd<1>(row, width, 1, 1, xstart & 1);
    }
  }
}

// The steps of one level, with their AVX2 and plain copies. They are
// declared here first, as some compilers require of multiversioned
// functions (the public entry points are used in the bank tables above).
JPC_SIMD_KERNEL(void, ft_analyze_rows_kernel, (fix *a, int xstart, int width, int stride, int r0, int r1, fix *buf),
                (a, xstart, width, stride, r0, r1, buf)) {
  rowpass<ft_bank, false>(a, xstart, width, stride, r0, r1, buf);
}
JPC_SIMD_KERNEL(void, ft_analyze_cols_kernel, (fix *a, int ystart, int height, int stride, int c0, int c1, fix *buf),
                (a, ystart, height, stride, c0, c1, buf)) {
  colpass<ft_bank, false>(a, c0, c1, height, stride, ystart & 1, buf);
}
JPC_SIMD_KERNEL(void, ft_synthesize_rows_kernel, (fix *a, int xstart, int width, int stride, int r0, int r1, fix *buf),
                (a, xstart, width, stride, r0, r1, buf)) {
  rowpass<ft_bank, true>(a, xstart, width, stride, r0, r1, buf);
}
JPC_SIMD_KERNEL(void, ft_synthesize_cols_kernel, (fix *a, int ystart, int height, int stride, int c0, int c1, fix *buf),
                (a, ystart, height, stride, c0, c1, buf)) {
  colpass<ft_bank, true>(a, c0, c1, height, stride, ystart & 1, buf);
}
JPC_SIMD_KERNEL_WIDE(void, ns_analyze_rows_kernel,
                     (fix *a, int xstart, int width, int stride, int r0, int r1, fix *buf),
                     (a, xstart, width, stride, r0, r1, buf)) {
  rowpass<ns_bank, false>(a, xstart, width, stride, r0, r1, buf);
}
JPC_SIMD_KERNEL_WIDE(void, ns_analyze_cols_kernel,
                     (fix *a, int ystart, int height, int stride, int c0, int c1, fix *buf),
                     (a, ystart, height, stride, c0, c1, buf)) {
  colpass<ns_bank, false>(a, c0, c1, height, stride, ystart & 1, buf);
}
JPC_SIMD_KERNEL_WIDE(void, ns_synthesize_rows_kernel,
                     (fix *a, int xstart, int width, int stride, int r0, int r1, fix *buf),
                     (a, xstart, width, stride, r0, r1, buf)) {
  rowpass<ns_bank, true>(a, xstart, width, stride, r0, r1, buf);
}
JPC_SIMD_KERNEL_WIDE(void, ns_synthesize_cols_kernel,
                     (fix *a, int ystart, int height, int stride, int c0, int c1, fix *buf),
                     (a, ystart, height, stride, c0, c1, buf)) {
  colpass<ns_bank, true>(a, c0, c1, height, stride, ystart & 1, buf);
}

// A whole level in one thread: analysis runs the vertical step first,
// synthesis undoes the horizontal step first.
int level(const jpc_qmfb2d_t &bank, bool inverse, fix *a, int xstart, int ystart, int width, int height,
          int stride) {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  jpc_qmfb_scratch scratch(jpc_qmfb_scratchsize(width, height));
  fix *buf = scratch.get();
  if (!buf) {
    return -1;
  }
  if (inverse) {
    bank.synthesize_rows(a, xstart, width, stride, 0, height, buf);
    bank.synthesize_cols(a, ystart, height, stride, 0, width, buf);
  } else {
    bank.analyze_cols(a, ystart, height, stride, 0, width, buf);
    bank.analyze_rows(a, xstart, width, stride, 0, height, buf);
  }
  return 0;
}

// Split or join with their own scratch space.
template <int NL, bool JOIN>
int split_join(fix *a, int n, ptrdiff_t step, int nlanes, int parity) {
  if (n < 2) {
    return 0;
  }
  jpc_qmfb_scratch scratch(scratch_count(n, NL ? NL : nlanes));
  if (!scratch.get()) {
    return -1;
  }
  if constexpr (JOIN) {
    join<NL>(a, n, step, nlanes, parity, scratch.get());
  } else {
    split<NL>(a, n, step, nlanes, parity, scratch.get());
  }
  return 0;
}

}  // namespace

size_t jpc_qmfb_scratchsize(int width, int height) {
  const size_t cols = static_cast<size_t>(height > 0 ? height : 0) * COLGRP;
  const size_t rows = static_cast<size_t>(width > 0 ? width : 0);
  return cols > rows ? cols : rows;
}

int jpc_ft_analyze(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride) {
  return level(jpc_ft_qmfb2d, false, a, xstart, ystart, width, height, stride);
}
int jpc_ft_synthesize(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride) {
  return level(jpc_ft_qmfb2d, true, a, xstart, ystart, width, height, stride);
}
int jpc_ns_analyze(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride) {
  return level(jpc_ns_qmfb2d, false, a, xstart, ystart, width, height, stride);
}
int jpc_ns_synthesize(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride) {
  return level(jpc_ns_qmfb2d, true, a, xstart, ystart, width, height, stride);
}

int jpc_qmfb_split_row(jpc_fix_t *a, int numcols, int parity) {
  return split_join<1, false>(a, numcols, 1, 1, parity & 1);
}
int jpc_qmfb_split_col(jpc_fix_t *a, int numrows, int stride, int parity) {
  return split_join<1, false>(a, numrows, stride, 1, parity & 1);
}
int jpc_qmfb_split_colgrp(jpc_fix_t *a, int numrows, int stride, int parity) {
  return split_join<COLGRP, false>(a, numrows, stride, COLGRP, parity & 1);
}
int jpc_qmfb_split_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity) {
  return split_join<0, false>(a, numrows, stride, numcols, parity & 1);
}
int jpc_qmfb_join_row(jpc_fix_t *a, int numcols, int parity) {
  return split_join<1, true>(a, numcols, 1, 1, parity & 1);
}
int jpc_qmfb_join_col(jpc_fix_t *a, int numrows, int stride, int parity) {
  return split_join<1, true>(a, numrows, stride, 1, parity & 1);
}
int jpc_qmfb_join_colgrp(jpc_fix_t *a, int numrows, int stride, int parity) {
  return split_join<COLGRP, true>(a, numrows, stride, COLGRP, parity & 1);
}
int jpc_qmfb_join_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity) {
  return split_join<0, true>(a, numrows, stride, numcols, parity & 1);
}

void jpc_ft_fwdlift_row(jpc_fix_t *a, int numcols, int parity) { ft_bank::fwd<1>(a, numcols, 1, 1, parity & 1); }
void jpc_ft_fwdlift_col(jpc_fix_t *a, int numrows, int stride, int parity) {
  ft_bank::fwd<1>(a, numrows, stride, 1, parity & 1);
}
void jpc_ft_fwdlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity) {
  ft_bank::fwd<COLGRP>(a, numrows, stride, COLGRP, parity & 1);
}
void jpc_ft_fwdlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity) {
  ft_bank::fwd<0>(a, numrows, stride, numcols, parity & 1);
}
void jpc_ft_invlift_row(jpc_fix_t *a, int numcols, int parity) { ft_bank::inv<1>(a, numcols, 1, 1, parity & 1); }
void jpc_ft_invlift_col(jpc_fix_t *a, int numrows, int stride, int parity) {
  ft_bank::inv<1>(a, numrows, stride, 1, parity & 1);
}
void jpc_ft_invlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity) {
  ft_bank::inv<COLGRP>(a, numrows, stride, COLGRP, parity & 1);
}
void jpc_ft_invlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity) {
  ft_bank::inv<0>(a, numrows, stride, numcols, parity & 1);
}
void jpc_ns_fwdlift_row(jpc_fix_t *a, int numcols, int parity) { ns_bank::fwd<1>(a, numcols, 1, 1, parity & 1); }
void jpc_ns_fwdlift_col(jpc_fix_t *a, int numrows, int stride, int parity) {
  ns_bank::fwd<1>(a, numrows, stride, 1, parity & 1);
}
void jpc_ns_fwdlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity) {
  ns_bank::fwd<COLGRP>(a, numrows, stride, COLGRP, parity & 1);
}
void jpc_ns_fwdlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity) {
  ns_bank::fwd<0>(a, numrows, stride, numcols, parity & 1);
}
void jpc_ns_invlift_row(jpc_fix_t *a, int numcols, int parity) { ns_bank::inv<1>(a, numcols, 1, 1, parity & 1); }
void jpc_ns_invlift_col(jpc_fix_t *a, int numrows, int stride, int parity) {
  ns_bank::inv<1>(a, numrows, stride, 1, parity & 1);
}
void jpc_ns_invlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity) {
  ns_bank::inv<COLGRP>(a, numrows, stride, COLGRP, parity & 1);
}
void jpc_ns_invlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity) {
  ns_bank::inv<0>(a, numrows, stride, numcols, parity & 1);
}

const jpc_qmfb2d_t jpc_ft_qmfb2d = {jpc_ft_analyze,           jpc_ft_synthesize,         ft_analyze_rows_kernel,
                                    ft_analyze_cols_kernel,   ft_synthesize_rows_kernel, ft_synthesize_cols_kernel,
                                    jpc_ft_lpenergywts,       jpc_ft_hpenergywts};
const jpc_qmfb2d_t jpc_ns_qmfb2d = {jpc_ns_analyze,           jpc_ns_synthesize,         ns_analyze_rows_kernel,
                                    ns_analyze_cols_kernel,   ns_synthesize_rows_kernel, ns_synthesize_cols_kernel,
                                    jpc_ns_lpenergywts,       jpc_ns_hpenergywts};
