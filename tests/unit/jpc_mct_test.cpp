// Multicomponent transforms: RCT exactness, ICT accuracy against the real
// colour-transform equations, and the synthesis weights.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "jpc/cs/jpc_fix.h"
#include "jpc/transform/jpc_mct.h"
#include "lorq/lorq_seq.h"

namespace {

// Three components as windows onto larger matrices, so that the row step
// differs from the width and writes outside the window show.
struct Planes {
  std::array<lorq_matrix_t *, 3> parent{}, m{};
  int rows, cols;
  Planes(int rows_, int cols_) : rows(rows_), cols(cols_) {
    for (int i = 0; i < 3; ++i) {
      parent[i] = lorq_matrix_create(rows + 2, cols + 3);
      m[i] = lorq_matrix_create(0, 0);
      lorq_matrix_bindsub(m[i], parent[i], 1, 2, rows, cols + 1);
    }
  }
  ~Planes() {
    for (int i = 0; i < 3; ++i) {
      lorq_matrix_destroy(m[i]);
      lorq_matrix_destroy(parent[i]);
    }
  }
  std::vector<int32_t> all(int c) const {
    std::vector<int32_t> v;
    for (int r = 0; r < rows + 2; ++r)
      for (int k = 0; k < cols + 3; ++k) v.push_back(lorq_matrix_get(parent[c], r, k));
    return v;
  }
  void set(int r, int k, int32_t a, int32_t b, int32_t c) {
    lorq_matrix_set(m[0], r, k, a);
    lorq_matrix_set(m[1], r, k, b);
    lorq_matrix_set(m[2], r, k, c);
  }
  std::array<int32_t, 3> get(int r, int k) const {
    return {lorq_matrix_get(m[0], r, k), lorq_matrix_get(m[1], r, k), lorq_matrix_get(m[2], r, k)};
  }
};

using Triple = std::array<int32_t, 3>;

TEST(JpcMct, RctKnownValues) {
  Planes p(1, 2);
  p.set(0, 0, 10, 20, 30);
  p.set(0, 1, 0, 0, -1);
  jpc_rct(p.m[0], p.m[1], p.m[2]);
  EXPECT_EQ(p.get(0, 0), (Triple{20, 10, -10}));
  EXPECT_EQ(p.get(0, 1), (Triple{-1, -1, 0}));  // the quarter rounds toward minus infinity
  jpc_irct(p.m[0], p.m[1], p.m[2]);
  EXPECT_EQ(p.get(0, 0), (Triple{10, 20, 30}));
  EXPECT_EQ(p.get(0, 1), (Triple{0, 0, -1}));
}

TEST(JpcMct, RctRoundTripIsExact) {
  std::mt19937 rng(5);
  for (int bits : {8, 16, 28}) {
    std::uniform_int_distribution<int32_t> val(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    Planes p(13, 37);
    for (int c = 0; c < 3; ++c)
      for (int r = 0; r < p.rows + 2; ++r)
        for (int k = 0; k < p.cols + 3; ++k) lorq_matrix_set(p.parent[c], r, k, val(rng));
    const auto a0 = p.all(0), a1 = p.all(1), a2 = p.all(2);
    jpc_rct(p.m[0], p.m[1], p.m[2]);
    jpc_irct(p.m[0], p.m[1], p.m[2]);
    EXPECT_EQ(p.all(0), a0) << bits;
    EXPECT_EQ(p.all(1), a1) << bits;
    EXPECT_EQ(p.all(2), a2) << bits;
  }
}

TEST(JpcMct, IctOfWhiteIsWithinUnits) {
  // Y of white is 1 (the three weights sum to 1), U and V are 0 (their
  // weights sum to 0 and -0.00001): off by at most 2.5 units of 2^-13.
  Planes p(1, 1);
  p.set(0, 0, 8192, 8192, 8192);
  jpc_ict(p.m[0], p.m[1], p.m[2]);
  const Triple t = p.get(0, 0);
  EXPECT_NEAR(t[0], 8192, 3);
  EXPECT_NEAR(t[1], 0, 3);
  EXPECT_NEAR(t[2], 0, 3);
}

// Fixed-point ICT on 8-bit samples (as jpc_fix_t) against the real YCbCr
// equations: forward within 0.001 (the constants carry 25 fraction bits),
// inverse of the real forward result within 0.02 (the standard's inverse
// constants are rounded to five digits), fixed-point round trip within 0.08.
TEST(JpcMct, IctMatchesRealEquations) {
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> val(-128, 127);
  Planes p(9, 21), q(9, 21);
  std::vector<std::array<double, 3>> rgb, ycc;
  for (int r = 0; r < p.rows; ++r)
    for (int k = 0; k < p.cols; ++k) {
      const double R = val(rng), G = val(rng), B = val(rng);
      rgb.push_back({R, G, B});
      const double Y = 0.299 * R + 0.587 * G + 0.114 * B;
      const double U = -0.16875 * R - 0.33126 * G + 0.5 * B;
      const double V = 0.5 * R - 0.41869 * G - 0.08131 * B;
      ycc.push_back({Y, U, V});
      p.set(r, k, jpc_dbltofix(R), jpc_dbltofix(G), jpc_dbltofix(B));
      q.set(r, k, jpc_dbltofix(Y), jpc_dbltofix(U), jpc_dbltofix(V));
    }
  jpc_ict(p.m[0], p.m[1], p.m[2]);
  jpc_iict(q.m[0], q.m[1], q.m[2]);
  double fwd = 0, inv = 0;
  size_t i = 0;
  for (int r = 0; r < p.rows; ++r)
    for (int k = 0; k < p.cols; ++k, ++i) {
      const auto y = p.get(r, k), x = q.get(r, k);
      for (int c = 0; c < 3; ++c) {
        fwd = std::max(fwd, std::fabs(jpc_fixtodbl(y[c]) - ycc[i][c]));
        inv = std::max(inv, std::fabs(jpc_fixtodbl(x[c]) - rgb[i][c]));
      }
    }
  EXPECT_LT(fwd, 0.001);
  EXPECT_LT(inv, 0.02);
  jpc_iict(p.m[0], p.m[1], p.m[2]);
  double rt = 0;
  i = 0;
  for (int r = 0; r < p.rows; ++r)
    for (int k = 0; k < p.cols; ++k, ++i) {
      const auto x = p.get(r, k);
      for (int c = 0; c < 3; ++c) rt = std::max(rt, std::fabs(jpc_fixtodbl(x[c]) - rgb[i][c]));
    }
  EXPECT_LT(rt, 0.08);
}

TEST(JpcMct, SynthesisWeights) {
  struct Case {
    int mctid, cmptno;
    jpc_fix_t expect;
  };
  for (Case c : {Case{1, 0, 14188}, Case{1, 1, 14787}, Case{1, 2, 12889}, Case{1, 3, 8192}, Case{2, 0, 14188},
                 Case{2, 1, 6792}, Case{2, 2, 6792}, Case{2, 5, 8192}, Case{0, 0, 8192}, Case{0, 2, 8192},
                 Case{7, 1, 8192}}) {
    EXPECT_EQ(jpc_mct_getsynweight(c.mctid, c.cmptno), c.expect) << c.mctid << " " << c.cmptno;
  }
}

}  // namespace
