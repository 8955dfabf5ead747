// Integer helpers of the JPEG-2000 codec: base-2 logarithms and divisions by
// powers of two as the codec's geometry uses them.
#pragma once

#include <cstdint>

// Floor of log2 x, for x > 0 (the number of halvings that bring x to 1).
constexpr int jpc_floorlog2(int x) {
  return x > 0 ? 31 - __builtin_clz(static_cast<unsigned>(x)) : 0;
}

// Index of the most significant 1 bit of x (x >= 0); -1 for 0.
constexpr int jpc_firstone(int x) {
  return x > 0 ? 31 - __builtin_clz(static_cast<unsigned>(x)) : -1;
}

// Integer divisions with the rounding the codec's geometry needs. They are
// computed in 64 bits, so 32-bit coordinates (signed or unsigned) near their
// limits do not overflow; n must be 0 to 62. The shifts are arithmetic, so
// negative values round as the names say.
template <class T>
constexpr T jpc_ceildivpow2(T x, int n) {
  return static_cast<T>((static_cast<int64_t>(x) + (int64_t{1} << n) - 1) >> n);
}
template <class T>
constexpr T jpc_floordivpow2(T x, int n) {
  return static_cast<T>(static_cast<int64_t>(x) >> n);
}
// x rounded down / up to a multiple of 2^n.
template <class T>
constexpr T jpc_floortomultpow2(T x, int n) {
  return static_cast<T>((static_cast<int64_t>(x) >> n) * (int64_t{1} << n));
}
template <class T>
constexpr T jpc_ceiltomultpow2(T x, int n) {
  return static_cast<T>(jpc_ceildivpow2(static_cast<int64_t>(x), n) * (int64_t{1} << n));
}
// ceil(x / y) for x >= 0, y > 0.
template <class T, class U>
constexpr T jpc_ceildiv(T x, U y) {
  return static_cast<T>((static_cast<int64_t>(x) + y - 1) / y);
}

#define JPC_CEILDIVPOW2(x, n) jpc_ceildivpow2((x), (n))
#define JPC_FLOORDIVPOW2(x, n) jpc_floordivpow2((x), (n))
#define JPC_FLOORTOMULTPOW2(x, n) jpc_floortomultpow2((x), (n))
#define JPC_CEILTOMULTPOW2(x, n) jpc_ceiltomultpow2((x), (n))
#define JPC_CEILDIV(x, y) jpc_ceildiv((x), (y))
