// Integer helpers, fixed-point arithmetic and the small sequence helpers of
// the JPEG-2000 codec.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "jpc/cs/jpc_fix.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/cs/jpc_util.h"
#include "lorq/lorq_malloc.h"

namespace {

// Checks the codec's integer, fixed-point, text-to-double and sequence helpers against literal
// results, mostly at rounding boundaries and range limits. Fixed-point values carry 13 fraction
// bits, so 8192 stands for 1.0. Conversion, multiplication, division and rounding each treat
// negative fractions in their own way, which is why the tests pair positive and negative operands.
// Helpers that hand back allocated results are wrapped in small guard structs, so a fatal
// assertion that leaves the test early still releases them.
TEST(JpcMath, LogarithmsMatchHalvingCount) {
  EXPECT_EQ(jpc_firstone(0), -1);
  EXPECT_EQ(jpc_firstone(1), 0);
  EXPECT_EQ(jpc_floorlog2(1), 0);
  EXPECT_EQ(jpc_floorlog2(7), 2);
  EXPECT_EQ(jpc_floorlog2(8), 3);
  EXPECT_EQ(jpc_firstone(INT_MAX), 30);
  // The values sit on and beside powers of two, where an off-by-one shows: 255 halves 7 times, 256
  // and 257 halve 8 times.
  for (int x : {2, 3, 4, 5, 255, 256, 257, 65535, 1 << 20, (1 << 20) + 1, 123456789}) {
    int halvings = 0;
    for (int v = x; v > 1; v /= 2) ++halvings;
    EXPECT_EQ(jpc_floorlog2(x), halvings) << x;
    EXPECT_EQ(jpc_firstone(x), halvings) << x;
  }
}

TEST(JpcMath, PowerOfTwoDivisions) {
  EXPECT_EQ(jpc_ceildivpow2(5, 1), 3);
  EXPECT_EQ(jpc_ceildivpow2(4, 2), 1);
  EXPECT_EQ(jpc_ceildivpow2(0, 5), 0);
  EXPECT_EQ(jpc_ceildivpow2(-3, 1), -1);  // ceil(-1.5)
  EXPECT_EQ(jpc_floordivpow2(-3, 1), -2);
  // Unsigned coordinates near the top of their range must not wrap.
  EXPECT_EQ(jpc_ceildivpow2(UINT32_MAX, 1), 2147483648u);
  // Adding 31 in 32 bits before the shift would wrap to 30 and give 0.
  EXPECT_EQ(jpc_ceildivpow2(UINT32_MAX, 5), 134217728u);
  EXPECT_EQ(jpc_floortomultpow2(37u, 4), 32u);
  EXPECT_EQ(jpc_ceiltomultpow2(37u, 4), 48u);
  EXPECT_EQ(jpc_ceiltomultpow2(32u, 4), 32u);
  EXPECT_EQ(jpc_ceildiv(7u, 2), 4u);
  // 3 divides this value exactly, so rounding up must add nothing; a 32-bit sum with 2 would wrap
  // to 1.
  EXPECT_EQ(jpc_ceildiv(UINT32_MAX, 3u), 1431655765u);
}

TEST(JpcFix, ConversionsTruncateTowardZero) {
  EXPECT_EQ(jpc_inttofix(1), 8192);
  EXPECT_EQ(jpc_inttofix(-3), -24576);
  // 0.299 * 8192 is 2449.4, and the negative case below is -1382.4; both lose their fraction.
  EXPECT_EQ(jpc_dbltofix(0.299), 2449);
  EXPECT_EQ(jpc_dbltofix(-0.16875), -1382);   // not -1383
  EXPECT_EQ(jpc_dbltofix(-1.0 / 8192 / 2), 0);
  EXPECT_DOUBLE_EQ(jpc_fixtodbl(-12288), -1.5);
  EXPECT_EQ(jpc_fixtoint(-1), -1);  // the fraction is dropped downward
}

TEST(JpcFix, ProductShiftsTowardMinusInfinity) {
  const jpc_fix_t half = 4096, one = 8192;
  EXPECT_EQ(jpc_fix_mul(one, one), one);
  EXPECT_EQ(jpc_fix_mul(half, -3), -2);     // -1.5 units -> -2
  EXPECT_EQ(jpc_fix_mul(half, 3), 1);       // 1.5 units -> 1
  EXPECT_EQ(jpc_fix_mul(-1, 1), -1);        // tiny negative product is -1, not 0
  EXPECT_EQ(jpc_fix_mul(-12993, 2 * 8192), -25986);
  // The product is formed in 64 bits: no overflow for large operands.
  EXPECT_EQ(jpc_fix_mul(1 << 20, 1 << 20), 1 << 27);
  EXPECT_EQ(jpc_fix_mul(-(1 << 20), 3 << 19), -(3 << 26));
}

TEST(JpcFix, QuotientTruncatesTowardZero) {
  EXPECT_EQ(jpc_fix_div(8192, 3 * 8192), 2730);
  EXPECT_EQ(jpc_fix_div(-8192, 3 * 8192), -2730);  // not -2731
  EXPECT_EQ(jpc_fix_div(8192, -3 * 8192), -2730);
  // -1 * 8192 / 3 is -2730.67, cut to -2730.
  EXPECT_EQ(jpc_fix_div(-1, 3), -2730);
  EXPECT_EQ(jpc_fix_div(3 * 8192, 2 * 8192), 12288);
  // Dividend widened before the scaling by 8192.
  EXPECT_EQ(jpc_fix_div(1 << 30, 1 << 20), 1 << 23);
}

TEST(JpcFix, RoundingTiesTowardZero) {
  struct Case {
    double v;
    int expect;
  };
  for (Case c : {Case{2.5, 2}, Case{-2.5, -2}, Case{2.75, 3}, Case{-2.75, -3}, Case{0.25, 0}, Case{-0.25, 0},
                 Case{-0.5, 0}, Case{0.5, 0}, Case{1.5, 1}, Case{-1.5, -1}, Case{7.0, 7}}) {
    EXPECT_EQ(jpc_fix_roundtoint(jpc_dbltofix(c.v)), c.expect) << c.v;
    // Same rounding, but the result stays in fixed point.
    EXPECT_EQ(jpc_fix_round(jpc_dbltofix(c.v)), jpc_inttofix(c.expect)) << c.v;
  }
  // INT32_MAX is just under 262144.0 and rounds up to it; adding half a unit in 32 bits would
  // overflow first.
  EXPECT_EQ(jpc_fix_roundtoint(INT32_MAX), 262144);
  EXPECT_EQ(jpc_fix_roundtoint(INT32_MIN), -262144);
}

// Owns the array returned by jpc_atoaf; count starts at -1 so that an unwritten count cannot pass
// for an empty result.
struct AtoafResult {
  int count = -1;
  double *values = nullptr;
  ~AtoafResult() { lorq_free(values); }
};

TEST(JpcAtoaf, SplitsOnRunsOfDelimiters) {
  AtoafResult r;
  ASSERT_EQ(jpc_atoaf("1.5, 2,,-3e1", &r.count, &r.values), 0);
  ASSERT_EQ(r.count, 3);
  EXPECT_DOUBLE_EQ(r.values[0], 1.5);
  EXPECT_DOUBLE_EQ(r.values[1], 2.0);
  EXPECT_DOUBLE_EQ(r.values[2], -30.0);

  AtoafResult t;
  // The letter x is no delimiter, so "0.25x" stays one item, and the trailing comma adds none.
  ASSERT_EQ(jpc_atoaf("\t 0.25x\nfoo ,", &t.count, &t.values), 0);
  ASSERT_EQ(t.count, 2);
  EXPECT_DOUBLE_EQ(t.values[0], 0.25);  // numeric prefix
  EXPECT_DOUBLE_EQ(t.values[1], 0.0);   // no number at all
}

TEST(JpcAtoaf, EmptyAndOverlongTexts) {
  for (const char *s : {"", " ,\t\n,,"}) {
    double dummy = 0;
    // Starts non-null so that the null check below proves the call stored it.
    double *values = &dummy;
    int count = -1;
    ASSERT_EQ(jpc_atoaf(s, &count, &values), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(values, nullptr);
  }
  // Only the first 4095 characters count: the number straddling the limit is
  // cut, the one beyond it is dropped.
  std::string s(4090, ' ');
  // 4090 spaces leave room for five characters, hence 12345.
  s += "123456789 5";
  AtoafResult r;
  ASSERT_EQ(jpc_atoaf(s.c_str(), &r.count, &r.values), 0);
  ASSERT_EQ(r.count, 1);
  EXPECT_DOUBLE_EQ(r.values[0], 12345.0);
}

struct SeqGuard {
  lorq_seq_t *s;
  ~SeqGuard() {
    // A failed call may leave null here, which ASSERT_NE then reports.
    if (s) lorq_seq_destroy(s);
  }
};

// The end index is exclusive: start -1 with three values covers -1 to 1. The caller owns the
// result.
lorq_seq_t *make_seq(int start, std::initializer_list<int> v) {
  lorq_seq_t *s = lorq_seq_create(start, start + static_cast<int>(v.size()));
  int i = start;
  for (int x : v) lorq_seq_set(s, i++, x);
  return s;
}

TEST(JpcSeq, UpsampleKeepsNegativeIndices) {
  SeqGuard x{make_seq(-1, {5, 6, 7})};
  // Index i moves to 3 * i, so -1 becomes -3 and the last value lands on 3, with no zeros after
  // it.
  SeqGuard z{jpc_seq_upsample(x.s, 3)};
  ASSERT_NE(z.s, nullptr);
  EXPECT_EQ(lorq_seq_start(z.s), -3);
  EXPECT_EQ(lorq_seq_end(z.s), 4);
  const int expect[] = {5, 0, 0, 6, 0, 0, 7};
  for (int i = -3; i < 4; ++i) EXPECT_EQ(lorq_seq_get(z.s, i), expect[i + 3]) << i;
}

TEST(JpcSeq, ConvolutionAndNorm) {
  const int one = 8192, half = 4096;
  SeqGuard x{make_seq(-1, {half, one, half})};  // 5/3 low-pass synthesis taps
  SeqGuard y{make_seq(2, {one, -2 * one})};
  // Starts add up, -1 + 2 = 1, and the length is 3 + 2 - 1 = 4, so the end is 5.
  SeqGuard z{jpc_seq_conv(x.s, y.s)};
  ASSERT_NE(z.s, nullptr);
  EXPECT_EQ(lorq_seq_start(z.s), 1);
  EXPECT_EQ(lorq_seq_end(z.s), 5);
  // The second entry, for example, is one * one + half * (-2 * one), which cancels to 0.
  const int expect[] = {half, one - one, half - 2 * one, -one};
  for (int i = 1; i < 5; ++i) EXPECT_EQ(lorq_seq_get(z.s, i), expect[i - 1]) << i;
  // sqrt(1.5) = 1.2247..., the low-pass energy weight of the first level.
  EXPECT_EQ(jpc_seq_norm(x.s), static_cast<jpc_fix_t>(std::sqrt(1.5) * 8192));
}

}  // namespace
