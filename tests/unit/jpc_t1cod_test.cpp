// Tier-1 context tables, distortion tables and segment rules, checked against
// the tables of ISO/IEC 15444-1 Annex D.
#include <gtest/gtest.h>

#include <string>

#include "jpc/t1/jpc_t1cod.h"

namespace {

class T1Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { jpc_initluts(); }
};

// Flags word from a list of significant neighbours, e.g. "n e sw"; a '-'
// prefix on a direct neighbour marks it negative.
int nbrs(const std::string &spec) {
  int f = 0;
  size_t pos = 0;
  while (pos < spec.size()) {
    size_t end = spec.find(' ', pos);
    if (end == std::string::npos) end = spec.size();
    std::string w = spec.substr(pos, end - pos);
    pos = end + 1;
    if (w.empty()) continue;
    const bool neg = w[0] == '-';
    if (neg) w = w.substr(1);
    if (w == "n") f |= JPC_NSIG | (neg ? JPC_NSGN : 0);
    else if (w == "e") f |= JPC_ESIG | (neg ? JPC_ESGN : 0);
    else if (w == "s") f |= JPC_SSIG | (neg ? JPC_SSGN : 0);
    else if (w == "w") f |= JPC_WSIG | (neg ? JPC_WSGN : 0);
    else if (w == "ne") f |= JPC_NESIG;
    else if (w == "se") f |= JPC_SESIG;
    else if (w == "sw") f |= JPC_SWSIG;
    else if (w == "nw") f |= JPC_NWSIG;
    else ADD_FAILURE() << "bad neighbour " << w;
  }
  return f;
}

int zc(int f, int orient) { return jpc_zcctxnolut[orient * 256 + (f & 0xff)]; }
int sc(int f) { return jpc_scctxnolut[(f >> 4) & 0xff]; }
int spb(int f) { return jpc_spblut[(f >> 4) & 0xff]; }
int mag(int f) { return jpc_magctxnolut[((f & JPC_REFINE) ? 0x800 : 0) + (f & 0xff)]; }

// Table D.1 (labels 0 to 8, our contexts 1 to 9) for LL/LH, HL and HH.
struct ZcCase {
  const char *nbrs;
  int ll_lh, hl, hh;
};

TEST_F(T1Test, ZeroCodingContexts) {
  const ZcCase cases[] = {
      {"", 1, 1, 1},
      {"ne", 2, 2, 4},
      {"ne sw", 3, 3, 7},
      {"ne se sw nw", 3, 3, 9},
      {"nw se sw", 3, 3, 9},
      {"n", 4, 6, 2},
      {"s", 4, 6, 2},
      {"n s", 5, 9, 3},
      {"n s ne", 5, 9, 6},
      {"w", 6, 4, 2},
      {"e nw", 7, 4, 5},
      {"e n", 8, 8, 3},
      {"w n s", 8, 9, 3},
      {"w e", 9, 5, 3},
      {"w e n s ne", 9, 9, 6},
      {"w ne nw", 7, 4, 8},
      {"n e s w ne se sw nw", 9, 9, 9},
  };
  for (const ZcCase &c : cases) {
    const int f = nbrs(c.nbrs);
    EXPECT_EQ(zc(f, 0), c.ll_lh) << c.nbrs;
    EXPECT_EQ(zc(f, 1), c.ll_lh) << c.nbrs;
    EXPECT_EQ(zc(f, 2), c.hl) << c.nbrs;
    EXPECT_EQ(zc(f, 3), c.hh) << c.nbrs;
  }
}

// The context depends only on how many horizontal, vertical and diagonal
// neighbours are significant, never on which ones, and the table agrees with
// the rule it is built from.
TEST_F(T1Test, ZeroCodingDependsOnCountsOnly) {
  auto canon = [](int f) {
    const int h = !!(f & JPC_WSIG) + !!(f & JPC_ESIG);
    const int v = !!(f & JPC_NSIG) + !!(f & JPC_SSIG);
    const int d = !!(f & JPC_NESIG) + !!(f & JPC_SESIG) + !!(f & JPC_SWSIG) + !!(f & JPC_NWSIG);
    const int hb[] = {0, JPC_WSIG, JPC_WSIG | JPC_ESIG};
    const int vb[] = {0, JPC_NSIG, JPC_NSIG | JPC_SSIG};
    const int db[] = {0, JPC_NESIG, JPC_NESIG | JPC_SESIG, JPC_NESIG | JPC_SESIG | JPC_SWSIG, 0x0f};
    return hb[h] | vb[v] | db[d];
  };
  for (int orient = 0; orient < 4; ++orient) {
    for (int f = 0; f < 256; ++f) {
      ASSERT_EQ(zc(f, orient), zc(canon(f), orient)) << orient << " " << f;
      ASSERT_EQ(zc(f, orient), jpc_getzcctxno(f, orient));
      // Bits above the neighbour byte do not matter to the rule.
      ASSERT_EQ(jpc_getzcctxno(f | JPC_SIG | JPC_SGNMSK | JPC_VISIT, orient), zc(f, orient));
    }
  }
}

// Table D.3: sign contexts 9 to 13 (ours 13 to 17) and the XOR bit.
TEST_F(T1Test, SignContextsAndPrediction) {
  struct {
    const char *nbrs;
    int ctx, xorbit;
  } cases[] = {
      {"", 13, 0},          {"ne sw nw se", 13, 0},   // diagonals never count
      {"e -w", 13, 0},      {"-e w", 13, 0},          // H cancels to 0
      {"e w", 16, 0},       {"e", 16, 0},             {"-e", 16, 1},   {"-e -w", 16, 1},
      {"n", 14, 0},         {"-s", 14, 1},            {"n -s", 13, 0},
      {"e n", 17, 0},       {"-w -n", 17, 1},         {"e -n", 15, 0}, {"-w s", 15, 1},
      {"e w n -s", 16, 0},  {"-e -w n -s", 16, 1},    {"e -w -n", 14, 1},
  };
  for (const auto &c : cases) {
    const int f = nbrs(c.nbrs);
    EXPECT_EQ(sc(f), c.ctx) << c.nbrs;
    EXPECT_EQ(spb(f), c.xorbit) << c.nbrs;
    EXPECT_EQ(jpc_getscctxno(f), c.ctx) << c.nbrs;
    EXPECT_EQ(jpc_getspb(f), c.xorbit) << c.nbrs;
  }
  // A sign bit without significance is ignored.
  EXPECT_EQ(sc(JPC_ESGN | JPC_NSGN), 13);
  EXPECT_EQ(spb(JPC_ESGN | JPC_WSGN), 0);
}

TEST_F(T1Test, RefinementContexts) {
  EXPECT_EQ(mag(0), 10);
  EXPECT_EQ(mag(JPC_SIG), 10);
  for (int b = 1; b < 256; b <<= 1) EXPECT_EQ(mag(b), 11) << b;
  EXPECT_EQ(mag(JPC_REFINE), 12);
  EXPECT_EQ(mag(JPC_REFINE | 0xff), 12);
  // Sign bits in bits 8 to 10 of the index do not change the context.
  EXPECT_EQ(jpc_magctxnolut[0x700], 10);
  EXPECT_EQ(jpc_magctxnolut[0x800 | 0x700], 12);
}

// The tier-1 passes index the context tables by the bits of their own state
// layouts: built for a layout that orders the neighbours by column and
// leaves a bit for the sample itself, each index takes the context of the
// flags word it stands for, whatever the sample's own bit.
TEST_F(T1Test, TablesForAnotherLayout) {
  static constexpr int kCols[9] = {JPC_NWSIG, JPC_WSIG, JPC_SWSIG, JPC_NSIG, 0,
                                   JPC_SSIG,  JPC_NESIG, JPC_ESIG, JPC_SESIG};
  static constexpr auto z = jpc_make_zctable(kCols);
  static constexpr int kSign[8] = {JPC_WSIG, JPC_NSIG, JPC_ESIG, JPC_SSIG, JPC_WSGN, JPC_NSGN, JPC_ESGN, JPC_SSGN};
  static constexpr auto s = jpc_make_sctable(kSign);
  for (int i = 0; i < 512; ++i) {
    int f = 0;
    for (int k = 0; k < 9; ++k)
      if (i & (1 << k)) f |= kCols[k];
    for (int o = 0; o < 4; ++o) {
      ASSERT_EQ(z.ctx[o][i], zc(f, o)) << "index " << i << " orientation " << o;
      ASSERT_EQ(z.ctx[o][i], z.ctx[o][i ^ 16]) << "index " << i;
    }
  }
  for (int i = 0; i < 256; ++i) {
    int f = 0;
    for (int k = 0; k < 8; ++k)
      if (i & (1 << k)) f |= kSign[k];
    ASSERT_EQ(s[i] & 0x7f, sc(f)) << "index " << i;
    ASSERT_EQ(s[i] >> 7, spb(f)) << "index " << i;
  }
}

TEST_F(T1Test, InitialContexts) {
  jpc_mqctx_t ctxs[JPC_NUMCTXS];
  jpc_initctxs(ctxs);
  for (int i = 0; i < JPC_NUMCTXS; ++i) {
    const int want = i == 0 ? 3 : i == 1 ? 4 : i == 18 ? 46 : 0;
    EXPECT_EQ(ctxs[i].ind, want) << i;
    EXPECT_EQ(ctxs[i].mps, 0) << i;
    EXPECT_EQ(jpc_mqctxs[i].ind, want) << i;
  }
}

TEST_F(T1Test, DistortionTables) {
  EXPECT_EQ(jpc_signmsedec[0], -18432);
  EXPECT_EQ(jpc_signmsedec[64], 6144);
  EXPECT_EQ(jpc_signmsedec[127], 30336);
  EXPECT_EQ(jpc_signmsedec0[64], 8192);
  EXPECT_EQ(jpc_refnmsedec[0], 6144);
  EXPECT_EQ(jpc_refnmsedec[64], -2048);
  EXPECT_EQ(jpc_refnmsedec[127], 6016);
  EXPECT_EQ(jpc_refnmsedec0[0], 8192);
  EXPECT_EQ(jpc_refnmsedec0[64], 0);
  for (int i = 0; i < 128; ++i) {
    // Every value is a multiple of 1/64.
    EXPECT_EQ(jpc_signmsedec[i] % 128, 0) << i;
    EXPECT_EQ(jpc_refnmsedec0[i] % 128, 0) << i;
  }
  // The index is the 7 magnitude bits from the coded bit down.
  EXPECT_EQ(jpc_getsignmsedec_func(0x1a5, 8), jpc_signmsedec[(0x1a5 >> 2) & 0x7f]);
  EXPECT_EQ(jpc_getsignmsedec_func(0x5, 2), jpc_signmsedec0[0x50]);
  EXPECT_EQ(jpc_getsignmsedec_func(0x40, 6), jpc_signmsedec0[0x40]);
  EXPECT_EQ(jpc_getsignmsedec_func(0x80, 7), jpc_signmsedec[0x40]);
  EXPECT_EQ(jpc_getrefnmsedec(0x3ff, 9), jpc_refnmsedec[0x7f]);
  EXPECT_EQ(jpc_getrefnmsedec(0x3, 1), jpc_refnmsedec0[0x60]);
}

TEST_F(T1Test, TablesAreStableAcrossRebuilds) {
  const int before = jpc_zcctxnolut[3 * 256 + 0x0f] + jpc_refnmsedec[100];
  jpc_initluts();
  EXPECT_EQ(jpc_zcctxnolut[3 * 256 + 0x0f] + jpc_refnmsedec[100], before);
}

TEST(T1Rules, PassAndSegmentRules) {
  EXPECT_EQ(JPC_PASSTYPE(0), JPC_CLNPASS);
  EXPECT_EQ(JPC_PASSTYPE(1), JPC_SIGPASS);
  EXPECT_EQ(JPC_PASSTYPE(2), JPC_REFPASS);
  EXPECT_EQ(JPC_PASSTYPE(93), JPC_CLNPASS);

  // Bypass on, terminate-all off, first pass 0.
  EXPECT_EQ(JPC_SEGPASSCNT(10, 0, 10000, 1, 0), 2);
  EXPECT_EQ(JPC_SEGPASSCNT(11, 0, 10000, 1, 0), 1);
  EXPECT_EQ(JPC_SEGPASSCNT(12, 0, 10000, 1, 0), 1);
  EXPECT_EQ(JPC_SEGPASSCNT(4, 0, 10000, 1, 0), 6);
  EXPECT_EQ(JPC_SEGPASSCNT(4, 0, 8, 1, 0), 4);
  EXPECT_EQ(JPC_SEGPASSCNT(0, 0, 10000, 1, 0), 10);
  // Terminate-all wins; no bypass means one segment for the whole block.
  EXPECT_EQ(JPC_SEGPASSCNT(4, 0, 10000, 1, 1), 1);
  EXPECT_EQ(JPC_SEGPASSCNT(0, 0, 10000, 0, 0), 94);
  EXPECT_EQ(JPC_SEGPASSCNT(5, 0, 20, 0, 0), 15);

  EXPECT_EQ(JPC_SEGTYPE(12, 0, 1), JPC_SEG_MQ);
  EXPECT_EQ(JPC_SEGTYPE(13, 0, 1), JPC_SEG_RAW);
  EXPECT_EQ(JPC_SEGTYPE(14, 0, 1), JPC_SEG_RAW);
  EXPECT_EQ(JPC_SEGTYPE(9, 0, 1), JPC_SEG_MQ);
  EXPECT_EQ(JPC_SEGTYPE(13, 0, 0), JPC_SEG_MQ);
  EXPECT_EQ(JPC_SEGTYPE(13, 6, 1), JPC_SEG_MQ);

  // Lazy: passes 0-9 one segment ending at 9, then sig (open) + ref (ends),
  // cleanup ends; the last pass always ends its segment.
  const int n = 20;
  for (int p = 0; p < n; ++p) {
    const int want = p == 9 || p == n - 1 || (p >= 10 && JPC_PASSTYPE(p) != JPC_SIGPASS);
    EXPECT_EQ(JPC_ISTERMINATED(p, 0, n, 0, 1), want) << p;
    EXPECT_EQ(JPC_ISTERMINATED(p, 0, n, 1, 0), 1) << p;
    EXPECT_EQ(JPC_ISTERMINATED(p, 0, n, 0, 0), p == n - 1) << p;
  }

  EXPECT_EQ(JPC_NOMINALGAIN(0, 5, 3, 3), 0);
  EXPECT_EQ(JPC_NOMINALGAIN(1, 5, 0, 0), 0);
  EXPECT_EQ(JPC_NOMINALGAIN(1, 5, 2, 1), 1);
  EXPECT_EQ(JPC_NOMINALGAIN(1, 5, 2, 2), 1);
  EXPECT_EQ(JPC_NOMINALGAIN(1, 5, 2, 3), 2);

  EXPECT_EQ(jpc_pow2i(0), 1.0);
  EXPECT_EQ(jpc_pow2i(10), 1024.0);
  EXPECT_EQ(jpc_pow2i(-3), 0.125);
}

}  // namespace
