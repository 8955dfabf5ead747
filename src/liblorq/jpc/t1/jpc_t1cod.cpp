// Tier-1 distortion-reduction tables.
#include "jpc/t1/jpc_t1cod.h"

#include <cassert>
#include <cmath>
#include <mutex>

jpc_fix_t jpc_signmsedec[1 << JPC_NMSEDEC_BITS];
jpc_fix_t jpc_signmsedec0[1 << JPC_NMSEDEC_BITS];
jpc_fix_t jpc_refnmsedec[1 << JPC_NMSEDEC_BITS];
jpc_fix_t jpc_refnmsedec0[1 << JPC_NMSEDEC_BITS];

namespace {

// x rounded to a multiple of 1/64 (nearest, halves up), as fixed point.
jpc_fix_t msedec_round(float x) {
  return jpc_dbltofix(std::floor(x * 64.0f + 0.5f) / 64.0f);
}

void build_luts() {
  for (int i = 0; i < (1 << JPC_NMSEDEC_BITS); ++i) {
    const float t = static_cast<float>(i) / 64.0f;
    // Squared error removed by moving the reconstruction from 0 to 1.5; i = 64 gives t = 1 and 1 -
    // 0.25 = 0.75.
    jpc_signmsedec[i] = msedec_round(t * t - (t - 1.5f) * (t - 1.5f));
    jpc_signmsedec0[i] = msedec_round(t * t);
    // The reconstruction moves from 1 to 1.5 or 0.5, depending on the half t lies in. The result
    // can be negative: t = 1 gives 0 - 0.25.
    jpc_refnmsedec[i] = i >= 64 ? msedec_round((t - 1.0f) * (t - 1.0f) - (t - 1.5f) * (t - 1.5f))
                                : msedec_round((t - 1.0f) * (t - 1.0f) - (t - 0.5f) * (t - 0.5f));
    jpc_refnmsedec0[i] = msedec_round((t - 1.0f) * (t - 1.0f));
  }
}

std::once_flag luts_once;

}  // namespace

// Must run before the tables are read. Concurrent callers wait until they are filled; later calls
// do nothing.
void jpc_initluts() { std::call_once(luts_once, build_luts); }

jpc_fix_t jpc_getsignmsedec_func(int32_t x, int bitpos) {
  assert(bitpos >= 0 && bitpos < 31 && x >= 0 && (x >> bitpos) <= 1);
  return jpc_getsignmsedec(x, bitpos);
}

// Repeated doubling or halving keeps the result exact within the range of double: n = -3 gives
// 0.125, n = 0 gives 1.
double jpc_pow2i(int n) {
  double x = 1.0;
  if (n >= 0) {
    while (n-- > 0) x *= 2.0;
  } else {
    while (n++ < 0) x *= 0.5;
  }
  return x;
}
