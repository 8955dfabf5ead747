// Multicomponent transforms. Each visits every sample position and reads the
// three inputs before writing the three outputs. Sums wrap in 32 bits so that
// extreme (damaged) input cannot cause undefined behaviour.
#include "jpc/jpc_mct.h"

#include <cassert>
#include <cmath>
#include <cstdint>

namespace {

using fix = jpc_fix_t;

inline int32_t wadd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wsub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Fixed-point product of a constant (|c| < 2^17) and a sample, which keeps
// its scale: the 64-bit product shifted right arithmetically by 13, 32 bits
// kept. Computed exactly in 32-bit arithmetic so that it vectorises: with
// x = xh * 2^13 + xl (0 <= xl < 2^13), (c * x) >> 13 = c * xh + ((c * xl) >> 13),
// where c * xl fits in 32 bits and only the low 32 bits of c * xh matter.
inline int32_t prod(fix c, int32_t x) {
  const int32_t xh = x >> JPC_FIX_FRACBITS;
  const int32_t xl = x & (JPC_FIX_ONE - 1);
  return static_cast<int32_t>(static_cast<uint32_t>(c) * static_cast<uint32_t>(xh) +
                              static_cast<uint32_t>((c * xl) >> JPC_FIX_FRACBITS));
}

constexpr fix ICT_RY = jpc_dbltofix(0.299);
constexpr fix ICT_GY = jpc_dbltofix(0.587);
constexpr fix ICT_BY = jpc_dbltofix(0.114);
constexpr fix ICT_RU = jpc_dbltofix(-0.16875);
constexpr fix ICT_GU = jpc_dbltofix(-0.33126);
constexpr fix ICT_BU = jpc_dbltofix(0.5);
constexpr fix ICT_RV = jpc_dbltofix(0.5);
constexpr fix ICT_GV = jpc_dbltofix(-0.41869);
constexpr fix ICT_BV = jpc_dbltofix(-0.08131);
constexpr fix IICT_VR = jpc_dbltofix(1.402);
constexpr fix IICT_UG = jpc_dbltofix(-0.34413);
constexpr fix IICT_VG = jpc_dbltofix(-0.71414);
constexpr fix IICT_UB = jpc_dbltofix(1.772);

static_assert(ICT_RY == 2449 && ICT_GY == 4808 && ICT_BY == 933);
static_assert(ICT_RU == -1382 && ICT_GU == -2713 && ICT_BU == 4096);
static_assert(ICT_GV == -3429 && ICT_BV == -666);
static_assert(IICT_VR == 11485 && IICT_UG == -2819 && IICT_VG == -5850 && IICT_UB == 14516);

// Applies op(x0, x1, x2) (updating the three in place) at every position.
template <class Op>
void jpc_mct_apply(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, Op op) {
  const int numrows = lorq_matrix_numrows(c0);
  const int numcols = lorq_matrix_numcols(c0);
  assert(lorq_matrix_numrows(c1) == numrows && lorq_matrix_numcols(c1) == numcols);
  assert(lorq_matrix_numrows(c2) == numrows && lorq_matrix_numcols(c2) == numcols);
  for (int i = 0; i < numrows; ++i) {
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
JPC_SIMD_KERNEL void rct_kernel(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  jpc_mct_apply(c0, c1, c2, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    const int32_t r = x0, g = x1, b = x2;
    x0 = wadd(wadd(r, wadd(g, g)), b) >> 2;
    x1 = wsub(b, g);
    x2 = wsub(r, g);
  });
}

JPC_SIMD_KERNEL void irct_kernel(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  jpc_mct_apply(c0, c1, c2, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    const int32_t y = x0, u = x1, v = x2;
    const int32_t g = wsub(y, wadd(u, v) >> 2);
    x0 = wadd(v, g);
    x1 = g;
    x2 = wadd(u, g);
  });
}

JPC_SIMD_KERNEL void ict_kernel(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  jpc_mct_apply(c0, c1, c2, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    const int32_t r = x0, g = x1, b = x2;
    x0 = wadd(wadd(prod(ICT_RY, r), prod(ICT_GY, g)), prod(ICT_BY, b));
    x1 = wadd(wadd(prod(ICT_RU, r), prod(ICT_GU, g)), prod(ICT_BU, b));
    x2 = wadd(wadd(prod(ICT_RV, r), prod(ICT_GV, g)), prod(ICT_BV, b));
  });
}

JPC_SIMD_KERNEL void iict_kernel(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) {
  jpc_mct_apply(c0, c1, c2, [](int32_t &x0, int32_t &x1, int32_t &x2) {
    const int32_t y = x0, u = x1, v = x2;
    x0 = wadd(y, prod(IICT_VR, v));
    x1 = wadd(wadd(y, prod(IICT_UG, u)), prod(IICT_VG, v));
    x2 = wadd(y, prod(IICT_UB, u));
  });
}

}  // namespace

void jpc_rct(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) { rct_kernel(c0, c1, c2); }
void jpc_irct(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) { irct_kernel(c0, c1, c2); }
void jpc_ict(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) { ict_kernel(c0, c1, c2); }
void jpc_iict(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2) { iict_kernel(c0, c1, c2); }

jpc_fix_t jpc_mct_getsynweight(int mctid, int cmptno) {
  double energy = 1.0;
  if (mctid == JPC_MCT_ICT) {
    // Each entry is the sum of squares of one component's factors in the inverse transform, for
    // example 0.34413^2 + 1.772^2 = 3.2584 for component 1.
    static constexpr double ict[3] = {3.0, 3.2584, 2.4755};
    if (cmptno >= 0 && cmptno < 3) {
      energy = ict[cmptno];
    }
  } else if (mctid == JPC_MCT_RCT) {
    // A unit in component 1 or 2 changes two outputs by -1/4 and one by 3/4, leaving the rounding
    // aside: 1/16 + 1/16 + 9/16 = 0.6875.
    static constexpr double rct[3] = {3.0, 0.6875, 0.6875};
    if (cmptno >= 0 && cmptno < 3) {
      energy = rct[cmptno];
    }
  }
  // The root turns energy into an amplitude factor, so 3.0 gives 14188 in fixed point. Unknown
  // transforms and components outside 0 to 2 keep energy 1 and give 8192.
  return jpc_dbltofix(std::sqrt(energy));
}
