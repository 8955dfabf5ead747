// Fixed-point numbers of the JPEG-2000 codec: a signed 32-bit integer holding
// the value times 8192 (13 fraction bits).
//
// Rounding rules, which encoder and decoder must share bit for bit:
//   from an integer  shift left by 13;
//   from a real      multiply by 8192, truncate toward zero;
//   to a real        divide by 8192.0;
//   product          64-bit product of the stored integers, arithmetic shift
//                    right by 13 (rounds toward minus infinity), kept to 32 bits;
//   quotient         dividend widened to 64 bits, times 8192, divided by the
//                    divisor with truncation toward zero, kept to 32 bits.
#pragma once

#include <cstdint>

typedef int32_t jpc_fix_t;
typedef int64_t jpc_fix_big_t;

#define JPC_FIX_FRACBITS 13
#define JPC_FIX_ONE (1 << JPC_FIX_FRACBITS)
#define JPC_FIX_HALF (1 << (JPC_FIX_FRACBITS - 1))
#define JPC_FIX_ZERO 0

// Fraction bits of fixed-point samples of the given precision in the
// irreversible path: 13 up to 12 bits, one fewer for each further bit, so
// that a sample's magnitude stays within 2^24 units and its wavelet
// coefficients clear of the 32-bit limit; from 26 bits on the count is
// negative (the lowest bits of such samples are not kept).
constexpr int jpc_fix_samplefracbits(int prec) {
  return JPC_FIX_FRACBITS - (prec < 12 ? 0 : prec > 32 ? 20 : prec - 12);
}

// Integer to fixed point. Done on unsigned bits so that negative values shift
// without undefined behaviour; the result wraps like the 32-bit shift would.
constexpr jpc_fix_t jpc_inttofix(int32_t x) {
  return static_cast<jpc_fix_t>(static_cast<uint32_t>(x) << JPC_FIX_FRACBITS);
}

// Fixed point to integer by dropping the fraction (rounds toward minus infinity).
constexpr int32_t jpc_fixtoint(jpc_fix_t x) { return x >> JPC_FIX_FRACBITS; }

// Real to fixed point: times 8192, truncated toward zero, and held to the
// range of jpc_fix_t (the energy weights of very deep levels exceed it; a
// plain conversion of those is undefined and differs between builds).
constexpr jpc_fix_t jpc_dbltofix(double x) {
  const double v = x * static_cast<double>(JPC_FIX_ONE);
  if (!(v > static_cast<double>(INT32_MIN))) return v != v ? 0 : INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<jpc_fix_t>(v);
}

constexpr double jpc_fixtodbl(jpc_fix_t x) {
  return static_cast<double>(x) / static_cast<double>(JPC_FIX_ONE);
}

// Sums and differences wrap in 32 bits (the coefficients never come close).
constexpr jpc_fix_t jpc_fix_add(jpc_fix_t x, jpc_fix_t y) {
  return static_cast<jpc_fix_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(y));
}
constexpr jpc_fix_t jpc_fix_sub(jpc_fix_t x, jpc_fix_t y) {
  return static_cast<jpc_fix_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(y));
}
constexpr jpc_fix_t jpc_fix_add3(jpc_fix_t x, jpc_fix_t y, jpc_fix_t z) {
  return jpc_fix_add(jpc_fix_add(x, y), z);
}
constexpr jpc_fix_t jpc_fix_neg(jpc_fix_t x) { return jpc_fix_sub(0, x); }

constexpr jpc_fix_t jpc_fix_mul(jpc_fix_t x, jpc_fix_t y) {
  return static_cast<jpc_fix_t>((static_cast<jpc_fix_big_t>(x) * y) >> JPC_FIX_FRACBITS);
}

// Product of a fixed-point number and a plain integer (no rescaling).
constexpr jpc_fix_t jpc_fix_mulbyint(jpc_fix_t x, int32_t y) {
  return static_cast<jpc_fix_t>(static_cast<jpc_fix_big_t>(x) * y);
}

// A real constant held with 25 fraction bits, for products that must keep
// the full precision of samples up to 2^24 in fixed point: the value is
// hi / 2^13 + lo / 2^25 with 0 <= lo < 2^12 (hi is the constant rounded down
// to 13 fraction bits, lo what remains of it).
struct jpc_fixconst_t {
  int32_t hi;
  int32_t lo;
};

// From a real (|c| < 2^17), rounded to the nearest multiple of 2^-25.
constexpr jpc_fixconst_t jpc_fixconst(double c) {
  const double scaled = c * 33554432.0;  // 2^25
  const int64_t t = static_cast<int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  const int64_t hi = t >= 0 ? t / 4096 : -((-t + 4095) / 4096);  // floor(t / 2^12)
  return {static_cast<int32_t>(hi), static_cast<int32_t>(t - hi * 4096)};
}

// Product of such a constant and a fixed-point number, keeping the scale of
// x, computed in 32-bit arithmetic (so that it vectorises) and the same on
// every compiler: with x = xh * 2^13 + xl (0 <= xl < 2^13),
//   hi * xh + ((hi * xl) >> 13) + ((lo * xh) >> 12),
// where hi * xl and lo * xh fit in 32 bits and only the low 32 bits of
// hi * xh are kept (sums wrap). It is below (hi / 2^13 + lo / 2^25) * x by
// less than 3 units of the last place, for every x (the constant held is
// within 2^-26 of the real): the two shifts round down, and the term
// lo * xl / 2^25, below one unit, is left out.
constexpr jpc_fix_t jpc_fix_mulconst(jpc_fixconst_t c, jpc_fix_t x) {
  const int32_t xh = x >> JPC_FIX_FRACBITS;
  const int32_t xl = x & (JPC_FIX_ONE - 1);
  return static_cast<jpc_fix_t>(static_cast<uint32_t>(c.hi) * static_cast<uint32_t>(xh) +
                                static_cast<uint32_t>((c.hi * xl) >> JPC_FIX_FRACBITS) +
                                static_cast<uint32_t>((c.lo * xh) >> 12));
}

// Quotient; the divisor must not be 0.
constexpr jpc_fix_t jpc_fix_div(jpc_fix_t x, jpc_fix_t y) {
  return static_cast<jpc_fix_t>((static_cast<jpc_fix_big_t>(x) * JPC_FIX_ONE) / y);
}

constexpr jpc_fix_t jpc_fix_asl(jpc_fix_t x, int n) {
  return static_cast<jpc_fix_t>(static_cast<uint32_t>(x) << n);
}
constexpr jpc_fix_t jpc_fix_asr(jpc_fix_t x, int n) { return x >> n; }

constexpr jpc_fix_t jpc_fix_abs(jpc_fix_t x) { return x < 0 ? jpc_fix_neg(x) : x; }

// Largest whole value not above x, still in fixed point.
constexpr jpc_fix_t jpc_fix_floor(jpc_fix_t x) {
  return static_cast<jpc_fix_t>(static_cast<uint32_t>(x) & ~static_cast<uint32_t>(JPC_FIX_ONE - 1));
}

// Nearest whole value, ties toward zero, in 64 bits: a negative v becomes
// floor(v + 1/2), a non-negative one -floor(-v + 1/2).
constexpr jpc_fix_big_t jpc_fix_round_big(jpc_fix_t x) {
  const jpc_fix_big_t v = x;
  const jpc_fix_big_t mask = JPC_FIX_ONE - 1;
  if (v < 0) {
    const jpc_fix_big_t t = v + JPC_FIX_HALF;
    return t - (t & mask);
  }
  const jpc_fix_big_t t = -v + JPC_FIX_HALF;
  return -(t - (t & mask));
}

// Nearest whole value (ties toward zero), still in fixed point. The result
// wraps for x within half a unit of the positive limit.
constexpr jpc_fix_t jpc_fix_round(jpc_fix_t x) { return static_cast<jpc_fix_t>(jpc_fix_round_big(x)); }

// Rounded (as jpc_fix_round) and converted to an integer; exact for every x.
constexpr int32_t jpc_fix_roundtoint(jpc_fix_t x) {
  return static_cast<int32_t>(jpc_fix_round_big(x) >> JPC_FIX_FRACBITS);
}
