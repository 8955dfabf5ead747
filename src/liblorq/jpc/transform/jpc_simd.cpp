// The level of the kernel copies.
#include "jpc/transform/jpc_simd.h"

#include <atomic>

namespace {

int detect() {
#if JPC_SIMD_COPIES
  __builtin_cpu_init();
#if defined(__clang__)
  // x86-64-v4: AVX-512 F, BW, CD, DQ and VL beside what AVX2 processors have.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"))
    return JPC_SIMD_X86_64_V4;
#else
  if (__builtin_cpu_supports("x86-64-v4")) return JPC_SIMD_X86_64_V4;
#endif
  if (__builtin_cpu_supports("avx2")) return JPC_SIMD_AVX2;
#endif
  return JPC_SIMD_PLAIN;
}

// -1 until the first call looks at the processor.
std::atomic<int> current{-1};

}  // namespace

int jpc_simd_bestlevel() {
  static const int best = detect();
  return best;
}

int jpc_simd_level() {
  int level = current.load(std::memory_order_relaxed);
  if (level < 0) {
    level = jpc_simd_bestlevel();
    current.store(level, std::memory_order_relaxed);
  }
  return level;
}

int jpc_simd_setlevel(int level) {
  const int best = jpc_simd_bestlevel();
  const int before = jpc_simd_level();
  current.store(level < 0 || level > best ? best : level, std::memory_order_relaxed);
  return before;
}
