// Multicomponent transforms. Each visits every sample position and reads the
// three inputs before writing the three outputs. Sums wrap in 32 bits so that
// extreme (damaged) input cannot cause undefined behaviour.
#include "jpc/transform/jpc_mct.h"
#include "jpc/transform/jpc_simd.h"

#include <cassert>
#include <cmath>
#include <cstdint>

namespace {

using fix = jpc_fix_t;

// Adding as unsigned makes overflow wrap, where signed overflow would be undefined.
inline int32_t wadd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wsub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Product of a transform constant and a sample, which keeps the sample's
// scale (jpc_fix_mulconst: 25-bit constants, exact 32-bit arithmetic that
// vectorises).
using fixc = jpc_fixconst_t;
inline int32_t prod(fixc c, int32_t x) { return jpc_fix_mulconst(c, x); }

// The luma weights add up to 1, and each chroma row adds up to about 0, so a grey pixel keeps its
// level and gets almost no chroma.
constexpr fixc ICT_RY = jpc_fixconst(0.299);
constexpr fixc ICT_GY = jpc_fixconst(0.587);
constexpr fixc ICT_BY = jpc_fixconst(0.114);
constexpr fixc ICT_RU = jpc_fixconst(-0.16875);
constexpr fixc ICT_GU = jpc_fixconst(-0.33126);
constexpr fixc ICT_BU = jpc_fixconst(0.5);
constexpr fixc ICT_RV = jpc_fixconst(0.5);
constexpr fixc ICT_GV = jpc_fixconst(-0.41869);
constexpr fixc ICT_BV = jpc_fixconst(-0.08131);
constexpr fixc IICT_VR = jpc_fixconst(1.402);
constexpr fixc IICT_UG = jpc_fixconst(-0.34413);
constexpr fixc IICT_VG = jpc_fixconst(-0.71414);
constexpr fixc IICT_UB = jpc_fixconst(1.772);

// Checks the constant format at compile time: hi counts units of 1/8192, so 0.5 gives 4096 and
// 0.299 (2449.4 units) gives 2449, with the fraction left to lo.
static_assert(ICT_BU.hi == 4096 && ICT_BU.lo == 0 && ICT_RY.hi == 2449);

// Applies op(x0, x1, x2) (updating the three in place) at every position of
// rows r0 to r1 - 1.
template <class Op>
void jpc_mct_apply(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, int r0, int r1, Op op) {
  const int numrows = lorq_matrix_numrows(c0);
  const int numcols = lorq_matrix_numcols(c0);
  assert(lorq_matrix_numrows(c1) == numrows && lorq_matrix_numcols(c1) == numcols);
  assert(lorq_matrix_numrows(c2) == numrows && lorq_matrix_numcols(c2) == numcols);
  // The row range is checked by assertion only, so callers must keep it inside the matrices; an
  // empty range does nothing.
  assert(r0 >= 0 && r1 <= numrows);
  (void)numrows;
  for (int i = r0; i < r1; ++i) {
    // The restrict qualifiers promise that the three rows do not overlap, so the same matrix must
    // not be passed for two components.
    int32_t *__restrict p0 = c0->rows_[i];
    int32_t *__restrict p1 = c1->rows_[i];
    int32_t *__restrict p2 = c2->rows_[i];
    for (int j = 0; j < numcols; ++j) {
      op(p0[j], p1[j], p2[j]);
    }
  }
}

// The transforms, with their AVX2 and plain copies; declared here first, as
// some compilers require of multiversioned functions.
JPC_SIMD_KERNEL(void, rct_kernel, (lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, int r0, int r1),
                (c0, c1, c2, r0, r1)) {
  jpc_mct_apply(c0, c1, c2, r0, r1, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    // The inputs are copied first because x0 to x2 refer to the samples being overwritten.
    const int32_t r = x0, g = x1, b = x2;
    // The shift drops up to two bits, yet nothing is lost: the result equals g + ((u + v) >> 2),
    // with u = b - g and v = r - g, which the inverse can recompute. For r, g, b = 10, 5, 7 this
    // stores 27 >> 2 = 6, then 2 and 5.
    x0 = wadd(wadd(r, wadd(g, g)), b) >> 2;
    x1 = wsub(b, g);
    x2 = wsub(r, g);
  });
}

JPC_SIMD_KERNEL(void, irct_kernel, (lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, int r0, int r1),
                (c0, c1, c2, r0, r1)) {
  jpc_mct_apply(c0, c1, c2, r0, r1, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    const int32_t y = x0, u = x1, v = x2;
    // Green must come first, since red and blue are stored as differences from it. From 6, 2, 5: g
    // = 6 - (7 >> 2) = 5, then r = 5 + 5 = 10 and b = 2 + 5 = 7. The shift has to round exactly as
    // in rct_kernel's identity.
    const int32_t g = wsub(y, wadd(u, v) >> 2);
    x0 = wadd(v, g);
    x1 = g;
    x2 = wadd(u, g);
  });
}

JPC_SIMD_KERNEL(void, ict_kernel, (lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, int r0, int r1),
                (c0, c1, c2, r0, r1)) {
  jpc_mct_apply(c0, c1, c2, r0, r1, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    const int32_t r = x0, g = x1, b = x2;
    // Each product is rounded to the sample's scale on its own, so unlike the RCT this transform
    // does not return the exact input after inversion.
    x0 = wadd(wadd(prod(ICT_RY, r), prod(ICT_GY, g)), prod(ICT_BY, b));
    x1 = wadd(wadd(prod(ICT_RU, r), prod(ICT_GU, g)), prod(ICT_BU, b));
    x2 = wadd(wadd(prod(ICT_RV, r), prod(ICT_GV, g)), prod(ICT_BV, b));
  });
}

JPC_SIMD_KERNEL(void, iict_kernel, (lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, int r0, int r1),
                (c0, c1, c2, r0, r1)) {
  jpc_mct_apply(c0, c1, c2, r0, r1, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    const int32_t y = x0, u = x1, v = x2;
    // Red depends on v alone and blue on u alone; green takes a share of both. With u = v = 0 all
    // three outputs equal y.
    x0 = wadd(y, prod(IICT_VR, v));
    x1 = wadd(wadd(y, prod(IICT_UG, u)), prod(IICT_VG, v));
    x2 = wadd(y, prod(IICT_UB, u));
  });
}

}  // namespace

void jpc_rct(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  rct_kernel(c0, c1, c2, 0, lorq_matrix_numrows(c0));
}
void jpc_irct(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  irct_kernel(c0, c1, c2, 0, lorq_matrix_numrows(c0));
}
void jpc_ict(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  ict_kernel(c0, c1, c2, 0, lorq_matrix_numrows(c0));
}
void jpc_iict(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  iict_kernel(c0, c1, c2, 0, lorq_matrix_numrows(c0));
}

// The kernels are chosen by mctid and direction, and they touch no row outside the range, so
// disjoint ranges can be processed in any order with the same result as one full pass.
void jpc_mct_rows(int mctid, int inverse, lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, int rowstart,
                  int rowend) {
  if (mctid == JPC_MCT_RCT) {
    if (inverse) irct_kernel(c0, c1, c2, rowstart, rowend);
    else rct_kernel(c0, c1, c2, rowstart, rowend);
  } else if (mctid == JPC_MCT_ICT) {
    if (inverse) iict_kernel(c0, c1, c2, rowstart, rowend);
    else ict_kernel(c0, c1, c2, rowstart, rowend);
  }
}

// The weight is the square root of the energy that a unit change in one transformed component adds
// over the three reconstructed ones. An unlisted transform or a component outside 0 to 2 keeps
// energy 1, and so weight 1.
jpc_fix_t jpc_mct_getsynweight(int mctid, int cmptno) {
  double energy = 1.0;
  if (mctid == JPC_MCT_ICT) {
    // Sums of squared inverse coefficients: component 1 reaches green by -0.34413 and blue by
    // 1.772, giving 0.1184 + 3.1400 = 3.2584.
    static constexpr double ict[3] = {3.0, 3.2584, 2.4755};
    if (cmptno >= 0 && cmptno < 3) {
      energy = ict[cmptno];
    }
  } else if (mctid == JPC_MCT_RCT) {
    // Ignoring the shift's rounding, a unit of component 1 moves red and green by -1/4 and blue by
    // 3/4: 1/16 + 1/16 + 9/16 = 0.6875. Component 2 is the same with red and blue exchanged.
    static constexpr double rct[3] = {3.0, 0.6875, 0.6875};
    if (cmptno >= 0 && cmptno < 3) {
      energy = rct[cmptno];
    }
  }
  return jpc_dbltofix(std::sqrt(energy));
}
