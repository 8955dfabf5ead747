// Kernels over whole arrays (wavelets, colour transforms, sample conversion,
// quantisation) are compiled more than once: a plain copy for any x86-64, one
// for AVX2 and, for the 9/7 wavelet kernels, whose three products per lifting
// step gain from the wider vectors, one for AVX-512 (x86-64-v4).  Everything
// a kernel calls is built into each copy.  Each call runs the best copy of
// the level jpc_simd_level() gives: the best the processor runs, unless a
// test has lowered it to compare the copies, which compute the same integers.
//
// A kernel is written
//   JPC_SIMD_KERNEL(ret, name, (params), (args)) { body }
// with its parameter list and the same names as the argument list; the
// kernel is then called as name(args).
#pragma once

// The levels, each running everything below it too.
enum { JPC_SIMD_PLAIN = 0, JPC_SIMD_AVX2 = 1, JPC_SIMD_X86_64_V4 = 2 };

// The level the kernels run at: the best this processor has, or the one a
// test set.
int jpc_simd_level();

// The best level this processor runs (JPC_SIMD_PLAIN off x86-64).
int jpc_simd_bestlevel();

// Makes the kernels run at `level` (held to what the processor runs; -1:
// the best again) and returns the level before.  For tests, called while no
// codec runs.
int jpc_simd_setlevel(int level);

#if defined(__x86_64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#define JPC_SIMD_COPIES 1
// The attributes of each copy: the instruction set, and everything the
// kernel calls built into it.
#define JPC_SIMD_ATTRS_plain [[gnu::flatten]]
#define JPC_SIMD_ATTRS_avx2 [[gnu::flatten, gnu::target("avx2")]]
#define JPC_SIMD_ATTRS_v4 [[gnu::flatten, gnu::target("arch=x86-64-v4")]]
#define JPC_SIMD_COPY_(ret, name, suffix, params, args) \
  JPC_SIMD_ATTRS_##suffix ret name##_##suffix params { return name##_body args; }
#define JPC_SIMD_KERNEL(ret, name, params, args)                    \
  [[gnu::always_inline]] inline ret name##_body params;             \
  JPC_SIMD_COPY_(ret, name, plain, params, args)                    \
  JPC_SIMD_COPY_(ret, name, avx2, params, args)                     \
  ret name params {                                                 \
    if (jpc_simd_level() >= JPC_SIMD_AVX2) return name##_avx2 args; \
    return name##_plain args;                                       \
  }                                                                 \
  [[gnu::always_inline]] inline ret name##_body params
#define JPC_SIMD_KERNEL_WIDE(ret, name, params, args)          \
  [[gnu::always_inline]] inline ret name##_body params;        \
  JPC_SIMD_COPY_(ret, name, plain, params, args)               \
  JPC_SIMD_COPY_(ret, name, avx2, params, args)                \
  JPC_SIMD_COPY_(ret, name, v4, params, args)                  \
  ret name params {                                            \
    const int level = jpc_simd_level();                        \
    if (level >= JPC_SIMD_X86_64_V4) return name##_v4 args;    \
    if (level >= JPC_SIMD_AVX2) return name##_avx2 args;       \
    return name##_plain args;                                  \
  }                                                            \
  [[gnu::always_inline]] inline ret name##_body params
#else
#define JPC_SIMD_COPIES 0
#define JPC_SIMD_KERNEL(ret, name, params, args) ret name params
#define JPC_SIMD_KERNEL_WIDE(ret, name, params, args) ret name params
#endif
