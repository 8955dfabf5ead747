// Wavelet filter banks: the 5/3 and 9/7 lifting transforms against a
// reference written from the lifting equations on the interleaved signal
// with symmetric extension, exact 5/3 reconstruction, 9/7 error bounds, and
// the band geometry of the tree-structured filter bank.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "jpc/cs/jpc_fix.h"
#include "jpc/transform/jpc_qmfb.h"
#include "jpc/transform/jpc_tsfb.h"
#include "lorq/lorq_seq.h"

namespace {

// ---------------------------------------------------------------------------
// Reference transforms. A signal x of n samples starts at absolute coordinate
// i0; it is extended symmetrically about its first and last samples (period
// 2(n - 1)), lifted on the interleaved coordinates, and the result is returned
// deinterleaved: even coordinates first, then odd ones.

int mirror(int i, int i0, int n) {
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  int j = (i - i0) % period;
  if (j < 0) j += period;
  return j < n ? j : period - j;
}

int64_t floordiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

template <class T>
std::vector<T> deinterleave(const std::vector<T> &y, int i0) {
  std::vector<T> out;
  for (int pass = 0; pass < 2; ++pass)
    for (size_t k = 0; k < y.size(); ++k)
      if (((i0 + static_cast<int>(k)) & 1) == pass) out.push_back(y[k]);
  return out;
}

// Reversible 5/3, integer.
std::vector<int64_t> ref53(const std::vector<int64_t> &x, int i0) {
  const int n = static_cast<int>(x.size());
  if (n == 1) return {(i0 & 1) ? 2 * x[0] : x[0]};
  const int m = 2;  // margin of the extended signal
  auto X = [&](int i) { return x[mirror(i, i0, n)]; };
  std::vector<int64_t> y(n + 2 * m);
  auto Y = [&](int i) -> int64_t & { return y[i - i0 + m]; };
  for (int k = i0 - 1; k <= i0 + n; ++k)
    if (k & 1) Y(k) = X(k) - floordiv(X(k - 1) + X(k + 1), 2);
  for (int k = i0; k < i0 + n; ++k)
    if (!(k & 1)) Y(k) = X(k) + floordiv(Y(k - 1) + Y(k + 1) + 2, 4);
  for (int k = i0; k < i0 + n; ++k)
    if (k & 1) Y(k) = Y(k);  // odd samples already final
  return deinterleave(std::vector<int64_t>(y.begin() + m, y.begin() + m + n), i0);
}

// Irreversible 9/7 in doubles, low-pass scaled by 1/K and high-pass by K/2.
std::vector<double> ref97(const std::vector<double> &x, int i0) {
  const int n = static_cast<int>(x.size());
  if (n == 1) return x;
  const double a = -1.586134342059924, b = -0.052980118572961, g = 0.882911075530934, d = 0.443506852043971;
  const double K = 1.23017410558578;
  const int m = 4;
  std::vector<double> y(n + 2 * m);
  auto Y = [&](int i) -> double & { return y[i - i0 + m]; };
  for (int k = i0 - m; k < i0 + n + m; ++k) Y(k) = x[mirror(k, i0, n)];
  auto step = [&](int parity, int margin, double c) {
    for (int k = i0 - margin; k < i0 + n + margin; ++k)
      if ((k & 1) == parity) Y(k) += c * (Y(k - 1) + Y(k + 1));
  };
  step(1, 3, a);
  step(0, 2, b);
  step(1, 1, g);
  step(0, 0, d);
  for (int k = i0; k < i0 + n; ++k) Y(k) *= (k & 1) ? K / 2 : 1 / K;
  return deinterleave(std::vector<double>(y.begin() + m, y.begin() + m + n), i0);
}

// Multi-level separable reference on a w x h array (row stride w) whose first
// sample sits at (x0, y0): columns first, then rows, then again on the
// low-low corner with halved (rounded up) coordinates.
template <class T, class F>
void ref2d(std::vector<T> &arr, int stride, int x0, int y0, int w, int h, int levels, F f1d) {
  for (int lvl = 0; lvl < levels && w > 0 && h > 0; ++lvl) {
    for (int c = 0; c < w; ++c) {
      std::vector<T> col(h);
      for (int r = 0; r < h; ++r) col[r] = arr[r * stride + c];
      col = f1d(col, y0);
      for (int r = 0; r < h; ++r) arr[r * stride + c] = col[r];
    }
    for (int r = 0; r < h; ++r) {
      std::vector<T> row(arr.begin() + r * stride, arr.begin() + r * stride + w);
      row = f1d(row, x0);
      std::copy(row.begin(), row.end(), arr.begin() + r * stride);
    }
    const int nx0 = (x0 + 1) >> 1, ny0 = (y0 + 1) >> 1;
    w = ((x0 + w + 1) >> 1) - nx0;
    h = ((y0 + h + 1) >> 1) - ny0;
    x0 = nx0;
    y0 = ny0;
  }
}

// ---------------------------------------------------------------------------
// Test fixtures: a region [xs, xs + w) x [ys, ys + h) as a window onto a
// larger sequence, so that the transforms see a stride wider than the region
// and any write outside it shows.

struct Region {
  lorq_seq2d_t *parent = nullptr;
  lorq_seq2d_t *win = nullptr;
  int xs, ys, w, h;
  Region(int xs_, int ys_, int w_, int h_) : xs(xs_), ys(ys_), w(w_), h(h_) {
    parent = lorq_seq2d_create(xs - 2, ys - 1, xs + w + 3, ys + h + 2);
    win = lorq_seq2d_create(0, 0, 0, 0);
    lorq_seq2d_bindsub(win, parent, xs, ys, xs + w, ys + h);
  }
  ~Region() {
    lorq_matrix_destroy(win);
    lorq_matrix_destroy(parent);
  }
  std::vector<int32_t> all() const {
    std::vector<int32_t> v;
    for (int r = 0; r < parent->numrows_; ++r)
      for (int c = 0; c < parent->numcols_; ++c) v.push_back(lorq_matrix_get(parent, r, c));
    return v;
  }
  std::vector<int32_t> inside() const {
    std::vector<int32_t> v;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) v.push_back(lorq_matrix_get(win, r, c));
    return v;
  }
  // Cells of the parent outside the window.
  std::vector<int32_t> outside() const {
    std::vector<int32_t> v;
    for (int r = 0; r < parent->numrows_; ++r)
      for (int c = 0; c < parent->numcols_; ++c) {
        const int x = parent->xstart_ + c, y = parent->ystart_ + r;
        if (x < xs || x >= xs + w || y < ys || y >= ys + h) v.push_back(lorq_matrix_get(parent, r, c));
      }
    return v;
  }
};

struct Tsfb {
  jpc_tsfb_t *t;
  Tsfb(int qmfbid, int levels) : t(jpc_cod_gettsfb(qmfbid, levels)) {}
  ~Tsfb() {
    if (t) jpc_tsfb_destroy(t);
  }
};

std::vector<int64_t> to64(const std::vector<int32_t> &v) { return {v.begin(), v.end()}; }

// ---------------------------------------------------------------------------

TEST(JpcQmfb, SplitAndJoinFollowTheAbsoluteParity) {
  // Absolute coordinates 1..5: the even ones (2 and 4) are low-pass.
  jpc_fix_t row[7] = {-1, 10, 11, 12, 13, 14, -1};
  ASSERT_EQ(jpc_qmfb_split_row(row + 1, 5, 1), 0);
  EXPECT_EQ(std::vector<int>(row, row + 7), (std::vector<int>{-1, 11, 13, 10, 12, 14, -1}));
  ASSERT_EQ(jpc_qmfb_join_row(row + 1, 5, 1), 0);
  EXPECT_EQ(std::vector<int>(row, row + 7), (std::vector<int>{-1, 10, 11, 12, 13, 14, -1}));
  ASSERT_EQ(jpc_qmfb_split_row(row + 1, 5, 0), 0);
  EXPECT_EQ(std::vector<int>(row, row + 7), (std::vector<int>{-1, 10, 12, 14, 11, 13, -1}));
}

TEST(JpcQmfb, SingleSamples) {
  for (int parity : {0, 1}) {
    jpc_fix_t v = 7;
    jpc_ft_fwdlift_row(&v, 1, parity);
    EXPECT_EQ(v, parity ? 14 : 7);
    jpc_ft_invlift_row(&v, 1, parity);
    EXPECT_EQ(v, 7);
    v = -7;
    jpc_ns_fwdlift_row(&v, 1, parity);
    EXPECT_EQ(v, -7);
    jpc_ns_invlift_row(&v, 1, parity);
    EXPECT_EQ(v, -7);
  }
  // A 1 x 1 region at odd coordinates is high-pass in both directions.
  Region r(1, 1, 1, 1);
  lorq_matrix_set(r.win, 0, 0, 7);
  Tsfb ft(1, 3);
  ASSERT_EQ(jpc_tsfb_analyze(ft.t, r.win), 0);
  EXPECT_EQ(lorq_matrix_get(r.win, 0, 0), 28);
  ASSERT_EQ(jpc_tsfb_synthesize(ft.t, r.win), 0);
  EXPECT_EQ(lorq_matrix_get(r.win, 0, 0), 7);
}

// The products of the 9/7 steps keep constants of 25 fraction bits (within
// 2^-26 of the real) and are below the exact product with the constant held
// by less than 3 units of the last place, for samples of every size up to
// the 32-bit limit.
TEST(JpcQmfb, ConstantProductsAreWithinThreeUnits) {
  std::mt19937 rng(3);
  const double consts[] = {-1.586134342059924, -0.052980118572961, 0.882911075530934, 0.443506852043971,
                           1.23017410558578,   1.62578613134411,   1.0 / 1.23017410558578, -3.172268684119848};
  for (const double c : consts) {
    const jpc_fixconst_t k = jpc_fixconst(c);
    EXPECT_NEAR(k.hi / 8192.0 + k.lo / 33554432.0, c, 0.5 / 33554432.0) << c;
    EXPECT_GE(k.lo, 0);
    EXPECT_LT(k.lo, 4096);
    for (int i = 0; i < 20000; ++i) {
      const int bits = static_cast<int>(rng() % 29) + 1;  // |x| below 2^bits, c * x within 32 bits
      const int32_t x = static_cast<int32_t>(rng() % (1u << bits)) * ((rng() & 1) ? 1 : -1);
      const double want = (k.hi / 8192.0 + k.lo / 33554432.0) * x;
      const jpc_fix_t got = jpc_fix_mulconst(k, x);
      ASSERT_LE(got, want) << "c " << c << " x " << x;
      ASSERT_GT(got, want - 3) << "c " << c << " x " << x;
    }
  }
}

// Two samples: each has a single neighbour, so every 9/7 step uses its edge
// constant, made from the doubled real; forward and inverse follow the
// lifting equations to within a few units of the last place.
TEST(JpcQmfb, NsEdgeConstantsTwoSamples) {
  const double A = -1.586134342059924, B = -0.052980118572961, G = 0.882911075530934, D = 0.443506852043971;
  const double KL = 1.23017410558578, KH = 1.62578613134411;
  const int32_t L = 100 * 8192, H = -3 * 8192 + 5;
  double l = L, h = H;
  h += 2 * A * l;
  l += 2 * B * h;
  h += 2 * G * l;
  l += 2 * D * h;
  const double el = l / KL, eh = h / KH;
  jpc_fix_t sig[2] = {L, H};
  jpc_ns_fwdlift_row(sig, 2, 0);
  EXPECT_NEAR(sig[0], el, 8);
  EXPECT_NEAR(sig[1], eh, 8);
  jpc_ns_invlift_row(sig, 2, 0);
  EXPECT_NEAR(sig[0], L, 16);
  EXPECT_NEAR(sig[1], H, 16);
}

// Every layout (row, single column, group of 16 columns, fewer columns) must
// compute the reference on each of its signals.
// The 9/7 results may differ from the reference by a few units of the last
// fixed-point place: each product rounds down by less than 3 units, and the
// signals here are small (1/64 is 128 units).
TEST(JpcQmfb, AllLayoutsMatchTheReference) {
  const double kNsTol = 0.25;
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> val(-1000, 1000);
  for (int n = 1; n <= 37; ++n) {
    for (int parity = 0; parity < 2; ++parity) {
      for (int lanes : {1, 16, 5}) {
        const int stride = lanes + 3;
        std::vector<jpc_fix_t> ft(n * stride), ns(n * stride);
        for (auto &v : ft) v = val(rng);
        for (size_t i = 0; i < ns.size(); ++i) ns[i] = ft[i] * 64;
        const std::vector<jpc_fix_t> ft0 = ft, ns0 = ns;
        if (lanes == 1 && parity == 0) {  // the contiguous row layout
          std::vector<jpc_fix_t> r(ft.begin(), ft.begin() + n), q(ns.begin(), ns.begin() + n);
          ASSERT_EQ(jpc_qmfb_split_row(r.data(), n, parity), 0);
          jpc_ft_fwdlift_row(r.data(), n, parity);
          ASSERT_EQ(jpc_qmfb_split_row(q.data(), n, parity), 0);
          jpc_ns_fwdlift_row(q.data(), n, parity);
          std::vector<int64_t> x(ft.begin(), ft.begin() + n);
          EXPECT_EQ(to64(r), ref53(x, parity)) << n;
          std::vector<double> xd(x.begin(), x.end());
          auto e = ref97(xd, parity);
          for (int i = 0; i < n; ++i) EXPECT_NEAR(q[i] / 64.0, e[i], kNsTol) << n << " " << i;
          jpc_ft_invlift_row(r.data(), n, parity);
          ASSERT_EQ(jpc_qmfb_join_row(r.data(), n, parity), 0);
          EXPECT_EQ(r, std::vector<jpc_fix_t>(ft.begin(), ft.begin() + n));
        }
        if (lanes == 1) {
          ASSERT_EQ(jpc_qmfb_split_col(ft.data(), n, stride, parity), 0);
          jpc_ft_fwdlift_col(ft.data(), n, stride, parity);
          ASSERT_EQ(jpc_qmfb_split_col(ns.data(), n, stride, parity), 0);
          jpc_ns_fwdlift_col(ns.data(), n, stride, parity);
        } else if (lanes == 16) {
          ASSERT_EQ(jpc_qmfb_split_colgrp(ft.data(), n, stride, parity), 0);
          jpc_ft_fwdlift_colgrp(ft.data(), n, stride, parity);
          ASSERT_EQ(jpc_qmfb_split_colgrp(ns.data(), n, stride, parity), 0);
          jpc_ns_fwdlift_colgrp(ns.data(), n, stride, parity);
        } else {
          ASSERT_EQ(jpc_qmfb_split_colres(ft.data(), n, lanes, stride, parity), 0);
          jpc_ft_fwdlift_colres(ft.data(), n, lanes, stride, parity);
          ASSERT_EQ(jpc_qmfb_split_colres(ns.data(), n, lanes, stride, parity), 0);
          jpc_ns_fwdlift_colres(ns.data(), n, lanes, stride, parity);
        }
        for (int c = 0; c < stride; ++c) {
          std::vector<int64_t> x, got;
          std::vector<double> xd;
          std::vector<jpc_fix_t> gotns;
          for (int r = 0; r < n; ++r) {
            x.push_back(ft0[r * stride + c]);
            xd.push_back(ft0[r * stride + c]);
            got.push_back(ft[r * stride + c]);
            gotns.push_back(ns[r * stride + c]);
          }
          if (c >= lanes) {  // columns beside the group stay untouched
            EXPECT_EQ(got, x) << n << " " << c;
            continue;
          }
          EXPECT_EQ(got, ref53(x, parity)) << "n " << n << " lanes " << lanes << " col " << c;
          auto e = ref97(xd, parity);
          for (int r = 0; r < n; ++r) EXPECT_NEAR(gotns[r] / 64.0, e[r], kNsTol) << n << " " << r;
        }
        // The inverse in the same layout restores the input.
        if (lanes == 1) {
          jpc_ft_invlift_col(ft.data(), n, stride, parity);
          ASSERT_EQ(jpc_qmfb_join_col(ft.data(), n, stride, parity), 0);
          jpc_ns_invlift_col(ns.data(), n, stride, parity);
          ASSERT_EQ(jpc_qmfb_join_col(ns.data(), n, stride, parity), 0);
        } else if (lanes == 16) {
          jpc_ft_invlift_colgrp(ft.data(), n, stride, parity);
          ASSERT_EQ(jpc_qmfb_join_colgrp(ft.data(), n, stride, parity), 0);
          jpc_ns_invlift_colgrp(ns.data(), n, stride, parity);
          ASSERT_EQ(jpc_qmfb_join_colgrp(ns.data(), n, stride, parity), 0);
        } else {
          jpc_ft_invlift_colres(ft.data(), n, lanes, stride, parity);
          ASSERT_EQ(jpc_qmfb_join_colres(ft.data(), n, lanes, stride, parity), 0);
          jpc_ns_invlift_colres(ns.data(), n, lanes, stride, parity);
          ASSERT_EQ(jpc_qmfb_join_colres(ns.data(), n, lanes, stride, parity), 0);
        }
        EXPECT_EQ(ft, ft0);
        // The truncated 9/7 scale factors do not multiply to exactly 1: an
        // error of a few 1e-4 of the signal's peak (64000 here) remains.
        for (size_t i = 0; i < ns.size(); ++i) ASSERT_NEAR(ns[i], ns0[i], 40) << n << " " << i;
      }
    }
  }
}

// Known answers: a constant has no detail and passes the low-pass filter
// unchanged; a ramp has no detail away from the ends and its low-pass samples
// equal the ramp at the even coordinates.
TEST(JpcQmfb, ConstantAndRampKnownAnswers) {
  for (int parity = 0; parity < 2; ++parity) {
    const int n = 20;
    const int nl = (n + 1 - parity) / 2;
    std::vector<jpc_fix_t> c53(n, 37), c97(n, 37 * 8192), r53(n), r97(n);
    for (int i = 0; i < n; ++i) {
      r53[i] = 4 * (parity + i);
      r97[i] = (parity + i) * 8192;
    }
    for (auto *v : {&c53, &r53}) {
      ASSERT_EQ(jpc_qmfb_split_row(v->data(), n, parity), 0);
      jpc_ft_fwdlift_row(v->data(), n, parity);
    }
    for (auto *v : {&c97, &r97}) {
      ASSERT_EQ(jpc_qmfb_split_row(v->data(), n, parity), 0);
      jpc_ns_fwdlift_row(v->data(), n, parity);
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(c53[i], i < nl ? 37 : 0);
      EXPECT_NEAR(c97[i] / 8192.0, i < nl ? 37.0 : 0.0, 0.01);
    }
    // Interior samples only: the ends see the mirrored extension.
    for (int i = 2; i < nl - 2; ++i) {
      const int coord = 2 * i + ((parity + 1) & ~1);  // i-th even coordinate
      EXPECT_EQ(r53[i], 4 * coord) << i;
      EXPECT_NEAR(r97[i] / 8192.0, coord, 0.01) << i;
      EXPECT_EQ(r53[nl + i], 0) << i;
      EXPECT_NEAR(r97[nl + i] / 8192.0, 0.0, 0.01) << i;
    }
  }
}

// Random regions: sizes 1 to 40 (rows and columns beyond a column group),
// start coordinates of both parities and 0 to 6 levels, more than small
// regions can take. 5/3 must match the reference exactly and come back
// exactly; nothing outside the region may change.
TEST(JpcTsfb, Ft53MatchesReferenceAndReconstructsExactly) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> size(1, 40), start(0, 9), val(-32768, 32767);
  for (int iter = 0; iter < 300; ++iter) {
    const int levels = iter % 7;
    int xs = start(rng), ys = start(rng), w = size(rng), h = size(rng);
    if (iter < 8) {  // single rows and single columns
      (iter & 4 ? w : h) = 1;
      xs = iter & 1;
      ys = (iter >> 1) & 1;
    }
    Region reg(xs, ys, w, h);
    for (int r = 0; r < reg.parent->numrows_; ++r)
      for (int c = 0; c < reg.parent->numcols_; ++c) lorq_matrix_set(reg.parent, r, c, val(rng));
    const auto before = reg.all(), outside = reg.outside();
    auto ref = to64(reg.inside());
    ref2d(ref, reg.w, reg.xs, reg.ys, reg.w, reg.h, levels, ref53);
    Tsfb ft(1, levels);
    ASSERT_NE(ft.t, nullptr);
    ASSERT_EQ(jpc_tsfb_analyze(ft.t, reg.win), 0);
    EXPECT_EQ(to64(reg.inside()), ref) << reg.xs << "," << reg.ys << " " << reg.w << "x" << reg.h << " L" << levels;
    EXPECT_EQ(reg.outside(), outside);
    ASSERT_EQ(jpc_tsfb_synthesize(ft.t, reg.win), 0);
    ASSERT_EQ(reg.all(), before) << reg.xs << "," << reg.ys << " " << reg.w << "x" << reg.h << " L" << levels;
  }
}

// 9/7 on 8-bit samples in fixed point, up to 6 levels: within 0.05 of the
// double-precision reference after analysis, and within 0.15 of the input
// after synthesis (the truncated scale factors of analysis and synthesis
// multiply to 0.99977 and 0.99993, not 1).
TEST(JpcTsfb, Ns97NearReferenceAndRoundTripBound) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> size(1, 40), start(0, 9), val(-128, 127);
  double worst_fwd = 0, worst_rt = 0;
  for (int iter = 0; iter < 200; ++iter) {
    const int levels = iter % 7;
    Region reg(start(rng), start(rng), size(rng), size(rng));
    for (int r = 0; r < reg.parent->numrows_; ++r)
      for (int c = 0; c < reg.parent->numcols_; ++c) lorq_matrix_set(reg.parent, r, c, val(rng) * 8192);
    const auto before = reg.all(), outside = reg.outside();
    std::vector<double> ref;
    for (int32_t v : reg.inside()) ref.push_back(v / 8192.0);
    ref2d(ref, reg.w, reg.xs, reg.ys, reg.w, reg.h, levels, ref97);
    Tsfb ns(0, levels);
    ASSERT_EQ(jpc_tsfb_analyze(ns.t, reg.win), 0);
    const auto got = reg.inside();
    for (size_t i = 0; i < got.size(); ++i) worst_fwd = std::max(worst_fwd, std::fabs(got[i] / 8192.0 - ref[i]));
    EXPECT_EQ(reg.outside(), outside);
    ASSERT_EQ(jpc_tsfb_synthesize(ns.t, reg.win), 0);
    const auto after = reg.all();
    for (size_t i = 0; i < after.size(); ++i) worst_rt = std::max(worst_rt, std::fabs(after[i] - before[i]) / 8192.0);
  }
  EXPECT_LT(worst_fwd, 0.05);
  EXPECT_LT(worst_rt, 0.15);
  RecordProperty("worst_forward_error", std::to_string(worst_fwd));
  RecordProperty("worst_roundtrip_error", std::to_string(worst_rt));
}

TEST(JpcTsfb, FilterBankSelection) {
  Tsfb a(0, 3), b(1, 3), c(7, 3), d(1, 0), e(0, 32), f(1, 33);
  ASSERT_TRUE(a.t && b.t && c.t && d.t && e.t);
  EXPECT_EQ(a.t->qmfb, &jpc_ns_qmfb2d);
  EXPECT_EQ(b.t->qmfb, &jpc_ft_qmfb2d);
  EXPECT_EQ(c.t->qmfb, &jpc_ft_qmfb2d);
  EXPECT_EQ(d.t->qmfb, nullptr);
  EXPECT_EQ(d.t->numlvls, 0);
  EXPECT_EQ(f.t, nullptr);  // beyond the weight tables
  // No levels: the samples are left alone.
  Region reg(3, 1, 4, 4);
  lorq_matrix_setall(reg.parent, 5);
  ASSERT_EQ(jpc_tsfb_analyze(d.t, reg.win), 0);
  EXPECT_EQ(reg.inside(), std::vector<int32_t>(16, 5));
}

TEST(JpcTsfb, BandsOfASmallRegion) {
  Tsfb ft(1, 1);
  jpc_tsfb_band_t b[4];
  ASSERT_EQ(jpc_tsfb_getbands(ft.t, 0, 0, 5, 3, b), 4);
  struct Want {
    int orient, xs, ys, xe, ye, lx, ly;
  };
  const Want want[4] = {{JPC_TSFB_LL, 0, 0, 3, 2, 0, 0},
                        {JPC_TSFB_HL, 0, 0, 2, 2, 3, 0},
                        {JPC_TSFB_LH, 0, 0, 3, 1, 0, 2},
                        {JPC_TSFB_HH, 0, 0, 2, 1, 3, 2}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i].orient, want[i].orient) << i;
    EXPECT_EQ(b[i].xstart, want[i].xs) << i;
    EXPECT_EQ(b[i].ystart, want[i].ys) << i;
    EXPECT_EQ(b[i].xend, want[i].xe) << i;
    EXPECT_EQ(b[i].yend, want[i].ye) << i;
    EXPECT_EQ(b[i].locxstart, want[i].lx) << i;
    EXPECT_EQ(b[i].locystart, want[i].ly) << i;
    EXPECT_EQ(b[i].locxend - b[i].locxstart, want[i].xe - want[i].xs) << i;
    EXPECT_EQ(b[i].locyend - b[i].locystart, want[i].ye - want[i].ys) << i;
  }
  const double lp = 1.224744871391589, hp = 0.8477912478906585;
  EXPECT_EQ(b[0].synenergywt, jpc_dbltofix(lp * lp));
  EXPECT_EQ(b[1].synenergywt, jpc_dbltofix(hp * lp));
  EXPECT_EQ(b[3].synenergywt, jpc_dbltofix(hp * hp));

  Tsfb none(1, 0);
  ASSERT_EQ(jpc_tsfb_getbands(none.t, 3, 4, 10, 9, b), 1);
  EXPECT_EQ(b[0].orient, JPC_TSFB_LL);
  EXPECT_EQ(b[0].synenergywt, 8192);
  EXPECT_EQ(b[0].locxstart, 3);
  EXPECT_EQ(b[0].locyend, 9);
}

TEST(JpcTsfb, DeepestLevelsReuseLevelTwentyWeights) {
  Tsfb ns(0, 32);
  std::vector<jpc_tsfb_band_t> b(JPC_TSFB_MAXBANDS);
  ASSERT_EQ(jpc_tsfb_getbands(ns.t, 0, 0, 1000, 1000, b.data()), 97);
  EXPECT_EQ(jpc_ns_hpenergywts[31], jpc_ns_hpenergywts[19]);
  EXPECT_EQ(b[3].orient, JPC_TSFB_HH);  // coarsest level, table row 32
  EXPECT_EQ(b[3].synenergywt, jpc_dbltofix(1068.911471835357 * 1068.911471835357));
  EXPECT_EQ(b[96].synenergywt, jpc_dbltofix(1.4425227650161456 * 1.4425227650161456));
}

// For random regions and levels, the bands tile the transformed array
// exactly, in the documented order; and after a 5/3 analysis of a constant
// image everything outside the LL band is zero.
TEST(JpcTsfb, BandsTileTheTransformedArray) {
  std::mt19937 rng(4);
  for (int iter = 0; iter < 100; ++iter) {
    const int levels = 1 + iter % 5;
    const int xs = rng() % 9, ys = rng() % 9;
    const int w = (2 << levels) + rng() % 20, h = (2 << levels) + rng() % 20;
    Tsfb ft(1, levels);
    std::vector<jpc_tsfb_band_t> b(3 * levels + 1);
    ASSERT_EQ(jpc_tsfb_getbands(ft.t, xs, ys, xs + w, ys + h, b.data()), 3 * levels + 1);
    std::vector<int> owner(w * h, -1);
    for (int i = 0; i < 3 * levels + 1; ++i) {
      const int expect_orient = i == 0 ? JPC_TSFB_LL : (const int[]){JPC_TSFB_HL, JPC_TSFB_LH, JPC_TSFB_HH}[(i - 1) % 3];
      EXPECT_EQ(b[i].orient, expect_orient);
      EXPECT_EQ(b[i].locxend - b[i].locxstart, b[i].xend - b[i].xstart);
      EXPECT_EQ(b[i].locyend - b[i].locystart, b[i].yend - b[i].ystart);
      for (int y = b[i].locystart; y < b[i].locyend; ++y)
        for (int x = b[i].locxstart; x < b[i].locxend; ++x) {
          ASSERT_TRUE(x >= xs && x < xs + w && y >= ys && y < ys + h) << i;
          EXPECT_EQ(owner[(y - ys) * w + (x - xs)], -1) << "bands overlap";
          owner[(y - ys) * w + (x - xs)] = i;
        }
    }
    EXPECT_EQ(std::count(owner.begin(), owner.end(), -1), 0) << "bands leave gaps";

    Region reg(xs, ys, w, h);
    lorq_matrix_setall(reg.parent, 77);
    ASSERT_EQ(jpc_tsfb_analyze(ft.t, reg.win), 0);
    const auto v = reg.inside();
    for (int k = 0; k < w * h; ++k) ASSERT_EQ(v[k], owner[k] == 0 ? 77 : 0) << k;
  }
}

}  // namespace
