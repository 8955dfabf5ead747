// Packet iterator: the packet order in all five progressions, with and
// without progression changes, compared with a plain enumeration written
// from the definition of each order (scanning every reference-grid position).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "jpc/t2/jpc_t2cod.h"
#include "lorq/lorq_malloc.h"

namespace {

// Precinct size of one resolution level as powers of two, counted in samples of that level and not
// in reference-grid units: an exponent of 2 means precincts 4 samples wide or tall.
struct LevelCfg {
  int ppx, ppy;  // precinct exponents
};

struct CompCfg {
  // Distance on the reference grid between neighbouring samples. Both must be positive, since
  // level_geom divides by them.
  int hsamp, vsamp;
  std::vector<LevelCfg> levels;  // level 0 first
};

struct Cfg {
  // Tile bounds on the reference grid, half-open: xend and yend lie just outside the tile.
  int xstart, ystart, xend, yend;
  int numlyrs;
  std::vector<CompCfg> comps;
};

// Rounds up for a >= 0 and b > 0, so ceildiv(13, 4) is 16 / 4 = 4. The 64-bit type keeps a + b - 1
// from overflowing when a is close to INT_MAX.
int64_t ceildiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Geometry of one level as the tile structure sees it.
struct LevelGeom {
  // Tile bounds in samples of this level, half-open like those in Cfg.
  int64_t trx0, try0, trx1, try1;
  // Precincts across and down. Either both are positive or both are zero.
  int64_t numh, numv;
  int d;  // levels below this one
};

// Scales the tile down in two rounded-up steps, first by the component's sampling and then by 2^d,
// and counts the precincts that the result touches. The first fixed geometry, component 0, level 0
// has d = 2: x bounds 13 and 61 become 4 and 16, and with precincts 4 wide numh is 16/4 - 4/4 = 3.
LevelGeom level_geom(const Cfg &cfg, const CompCfg &comp, int r) {
  LevelGeom g{};
  const int n = static_cast<int>(comp.levels.size());
  g.d = n - 1 - r;
  const int64_t tcx0 = ceildiv(cfg.xstart, comp.hsamp), tcx1 = ceildiv(cfg.xend, comp.hsamp);
  const int64_t tcy0 = ceildiv(cfg.ystart, comp.vsamp), tcy1 = ceildiv(cfg.yend, comp.vsamp);
  g.trx0 = ceildiv(tcx0, int64_t{1} << g.d);
  g.trx1 = ceildiv(tcx1, int64_t{1} << g.d);
  g.try0 = ceildiv(tcy0, int64_t{1} << g.d);
  g.try1 = ceildiv(tcy1, int64_t{1} << g.d);
  const int64_t pw = int64_t{1} << comp.levels[static_cast<size_t>(r)].ppx;
  const int64_t ph = int64_t{1} << comp.levels[static_cast<size_t>(r)].ppy;
  // The first precinct rounds down and the last rounds up, so partly covered ones count. The
  // emptiness test is needed: bounds 3 and 3 with precincts 2 wide would otherwise give 2 - 1 = 1
  // precinct for a level without samples.
  g.numh = g.trx1 > g.trx0 ? ceildiv(g.trx1, pw) - g.trx0 / pw : 0;
  g.numv = g.try1 > g.try0 ? ceildiv(g.try1, ph) - g.try0 / ph : 0;
  if (g.numh == 0 || g.numv == 0) g.numh = g.numv = 0;
  return g;
}

// Reference-grid position at which precinct (i, j) of a level is reached:
// its first column/row, or the tile start for a precinct cut by the tile.
int64_t prc_origin(int64_t k, int64_t tr0, int pexp, int d, int samp, int start) {
  // Precincts are anchored at coordinate 0 and not at the tile, so k counts from the one that
  // contains tr0.
  const int64_t first = (tr0 >> pexp) + k;
  const int64_t u = first << pexp;
  // With tr0 = 13 and pexp = 1, k = 0 gives u = 12, which lies before the tile and is unaligned,
  // so the result is start; k = 1 gives u = 14, scaled back to the grid. An aligned tr0 takes the
  // scaled value too, which can lie after start: start 13 with d = 2 gives tr0 = 4, and for pexp =
  // 2 the position is 16.
  if (u > tr0 || tr0 % (int64_t{1} << pexp) == 0) return u * samp * (int64_t{1} << d);
  return start;
}

// Fills the iterator by hand from the same level_geom that the reference enumeration uses, so both
// sides agree on precinct counts and differ only in how they order packets. The caller owns the
// result and releases it with jpc_pi_destroy.
jpc_pi_t *build_pi(const Cfg &cfg, int prgord) {
  jpc_pi_t *pi = jpc_pi_create0();
  const int numcomps = static_cast<int>(cfg.comps.size());
  pi->numcomps = numcomps;
  pi->numlyrs = cfg.numlyrs;
  pi->picomps = static_cast<jpc_picomp_t *>(lorq_calloc(static_cast<size_t>(numcomps), sizeof(jpc_picomp_t)));
  pi->maxrlvls = 0;
  for (int c = 0; c < numcomps; ++c) {
    const CompCfg &cc = cfg.comps[static_cast<size_t>(c)];
    jpc_picomp_t *pc = &pi->picomps[c];
    pc->hsamp = cc.hsamp;
    pc->vsamp = cc.vsamp;
    pc->numrlvls = static_cast<int>(cc.levels.size());
    pi->maxrlvls = std::max(pi->maxrlvls, pc->numrlvls);
    // One spare element here and in prclyrnos keeps the request above zero bytes, which matters
    // for levels without precincts.
    pc->pirlvls = static_cast<jpc_pirlvl_t *>(lorq_calloc(cc.levels.size() + 1, sizeof(jpc_pirlvl_t)));
    for (int r = 0; r < pc->numrlvls; ++r) {
      const LevelGeom g = level_geom(cfg, cc, r);
      jpc_pirlvl_t *l = &pc->pirlvls[r];
      l->prcwidthexpn = cc.levels[static_cast<size_t>(r)].ppx;
      l->prcheightexpn = cc.levels[static_cast<size_t>(r)].ppy;
      l->numhprcs = static_cast<int>(g.numh);
      l->numprcs = static_cast<int>(g.numh * g.numv);
      l->prclyrnos = static_cast<int *>(lorq_calloc(static_cast<size_t>(l->numprcs) + 1, sizeof(int)));
    }
  }
  pi->xstart = cfg.xstart;
  pi->ystart = cfg.ystart;
  pi->xend = cfg.xend;
  pi->yend = cfg.yend;
  // Levels, components and layers all run over their full range, so this default reaches every
  // packet that no earlier change has delivered.
  pi->defaultpchg = {static_cast<uint8_t>(prgord), 0, static_cast<uint8_t>(pi->maxrlvls), 0,
                     static_cast<uint16_t>(numcomps), static_cast<uint16_t>(cfg.numlyrs)};
  return pi;
}

using Pkt = std::tuple<int, int, int, int>;  // component, level, precinct, layer

// Initialises the iterator and drains it, checking that packet numbers count up from 0 without
// gaps. It leaves pi alive, so a caller can run it again.
std::vector<Pkt> run_pi(jpc_pi_t *pi) {
  std::vector<Pkt> got;
  EXPECT_EQ(jpc_pi_init(pi), 0);
  while (jpc_pi_next(pi) == 0) {
    EXPECT_EQ(pi->valid, 1);
    EXPECT_EQ(pi->pktno, static_cast<int>(got.size()));
    got.emplace_back(pi->compno, pi->rlvlno, pi->prcno, pi->lyrno);
    // Stops an iterator that never reports its end; the geometries used here stay well below this
    // count.
    if (got.size() > 200000) break;
  }
  EXPECT_EQ(jpc_pi_next(pi), 1);  // stays at the end
  return got;
}

// The plain enumeration: each change in turn, in its order, emits the packets
// of its ranges not emitted before.
std::vector<Pkt> expected(const Cfg &cfg, const std::vector<jpc_pchg_t> &changes) {
  std::vector<Pkt> out;
  // Shared by all changes, so a packet covered by two of them keeps the place the earlier one gave
  // it.
  std::set<Pkt> done;
  const int numcomps = static_cast<int>(cfg.comps.size());
  int maxr = 0;
  for (const CompCfg &c : cfg.comps) maxr = std::max(maxr, static_cast<int>(c.levels.size()));
  auto nlev = [&](int c) { return static_cast<int>(cfg.comps[static_cast<size_t>(c)].levels.size()); };
  auto numprcs = [&](int c, int r) {
    const LevelGeom g = level_geom(cfg, cfg.comps[static_cast<size_t>(c)], r);
    return static_cast<int>(g.numh * g.numv);
  };
  auto emit = [&](int c, int r, int p, int l) {
    const Pkt k{c, r, p, l};
    if (done.insert(k).second) out.push_back(k);
  };
  // Precincts of (c, r) reached at (x, y).
  auto prcs_at = [&](int c, int r, int x, int y) {
    // Holds at most one entry, because the origins of successive rows and columns strictly
    // increase.
    std::vector<int> ps;
    const CompCfg &cc = cfg.comps[static_cast<size_t>(c)];
    const LevelGeom g = level_geom(cfg, cc, r);
    const LevelCfg &lc = cc.levels[static_cast<size_t>(r)];
    for (int64_t j = 0; j < g.numv; ++j) {
      if (prc_origin(j, g.try0, lc.ppy, g.d, cc.vsamp, cfg.ystart) != y) continue;
      for (int64_t i = 0; i < g.numh; ++i) {
        if (prc_origin(i, g.trx0, lc.ppx, g.d, cc.hsamp, cfg.xstart) == x)
          ps.push_back(static_cast<int>(j * g.numh + i));
      }
    }
    return ps;
  };
  for (const jpc_pchg_t &ch : changes) {
    // Changes may name ranges beyond what the tile has, such as 33 levels or 16384 components, so
    // each end is clamped. A start at or past its end simply yields no packets.
    const int lend = std::min<int>(cfg.numlyrs, ch.lyrnoend);
    const int cend = std::min<int>(numcomps, ch.compnoend);
    const int rend = std::min<int>(ch.rlvlnoend, maxr);
    switch (ch.prgord) {
      // Layer, level, component, precinct. Components may have fewer levels than maxr, hence the
      // test against nlev before level_geom indexes the level list.
      case 0:
        for (int l = 0; l < lend; ++l)
          for (int r = ch.rlvlnostart; r < rend; ++r)
            for (int c = ch.compnostart; c < cend; ++c)
              if (r < nlev(c))
                for (int p = 0; p < numprcs(c, r); ++p) emit(c, r, p, l);
        break;
      // As order 0 with the two outer loops swapped: all layers of a level come before the next
      // level.
      case 1:
        for (int r = ch.rlvlnostart; r < rend; ++r)
          for (int l = 0; l < lend; ++l)
            for (int c = ch.compnostart; c < cend; ++c)
              if (r < nlev(c))
                for (int p = 0; p < numprcs(c, r); ++p) emit(c, r, p, l);
        break;
      // Level, position, component, layer. Position means y before x, and each precinct is emitted
      // when the scan hits its origin.
      case 2:
        for (int r = ch.rlvlnostart; r < rend; ++r)
          for (int y = cfg.ystart; y < cfg.yend; ++y)
            for (int x = cfg.xstart; x < cfg.xend; ++x)
              for (int c = ch.compnostart; c < cend; ++c)
                if (r < nlev(c))
                  for (int p : prcs_at(c, r, x, y))
                    for (int l = 0; l < lend; ++l) emit(c, r, p, l);
        break;
      // Position, component, level, layer. With the level loop inside the component loop, the
      // component's own level count can bound it directly.
      case 3:
        for (int y = cfg.ystart; y < cfg.yend; ++y)
          for (int x = cfg.xstart; x < cfg.xend; ++x)
            for (int c = ch.compnostart; c < cend; ++c)
              for (int r = ch.rlvlnostart; r < std::min<int>(ch.rlvlnoend, nlev(c)); ++r)
                for (int p : prcs_at(c, r, x, y))
                  for (int l = 0; l < lend; ++l) emit(c, r, p, l);
        break;
      // Component, position, level, layer: the whole tile is scanned again for each component.
      case 4:
        for (int c = ch.compnostart; c < cend; ++c)
          for (int y = cfg.ystart; y < cfg.yend; ++y)
            for (int x = cfg.xstart; x < cfg.xend; ++x)
              for (int r = ch.rlvlnostart; r < std::min<int>(ch.rlvlnoend, nlev(c)); ++r)
                for (int p : prcs_at(c, r, x, y))
                  for (int l = 0; l < lend; ++l) emit(c, r, p, l);
        break;
      default:
        break;  // unknown order: no packets
    }
  }
  return out;
}

// Counts packets from the geometry alone, independent of any order, which gives a check on the
// reference enumeration itself.
int total_packets(const Cfg &cfg) {
  int n = 0;
  for (const CompCfg &cc : cfg.comps) {
    for (int r = 0; r < static_cast<int>(cc.levels.size()); ++r) {
      const LevelGeom g = level_geom(cfg, cc, r);
      n += static_cast<int>(g.numh * g.numv) * cfg.numlyrs;
    }
  }
  return n;
}

// Runs the iterator and the enumeration on the same input and compares them packet by packet. It
// returns void because the ASSERT macros need that; a failed one leaves this function but not the
// calling test.
void check(const Cfg &cfg, int prgord, const std::vector<jpc_pchg_t> &changes, const char *what) {
  jpc_pi_t *pi = build_pi(cfg, prgord);
  // The iterator gets its own copy of each change, so the caller's vector stays usable for the
  // enumeration.
  for (const jpc_pchg_t &ch : changes) ASSERT_EQ(jpc_pi_addpchg(pi, jpc_pchg_copy(&ch)), 0);
  std::vector<jpc_pchg_t> all = changes;
  // The default goes last, matching the iterator's order: explicit changes first, then whatever
  // remains.
  all.push_back(pi->defaultpchg);
  const std::vector<Pkt> got = run_pi(pi);
  const std::vector<Pkt> want = expected(cfg, all);
  // Holds for any list of changes, even empty or unknown ones, because the default at the end
  // picks up every remaining packet.
  ASSERT_EQ(static_cast<int>(want.size()), total_packets(cfg)) << what;
  EXPECT_EQ(std::set<Pkt>(got.begin(), got.end()).size(), got.size()) << what << ": a packet twice";
  ASSERT_EQ(got.size(), want.size()) << what << " order " << prgord;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << what << " order " << prgord << " packet " << i << " of " << got.size();
  }
  jpc_pi_destroy(pi);
}

// Hand-picked geometries: unaligned origins, sub-sampled components, a
// component with fewer levels, levels without precincts.
std::vector<Cfg> fixed_cfgs() {
  std::vector<Cfg> v;
  // Three components, 4:2:0-like sampling, unaligned tile origin.
  v.push_back({13, 7, 61, 45, 2,
               {{1, 1, {{2, 2}, {2, 2}, {1, 2}}},
                {2, 2, {{1, 1}, {1, 1}, {1, 1}}},
                {2, 2, {{1, 1}, {2, 1}, {1, 1}}}}});
  // Component with fewer levels; one with horizontal sampling 2 only.
  v.push_back({0, 0, 40, 24, 3,
               {{1, 1, {{1, 1}, {1, 1}, {1, 1}, {2, 2}}}, {2, 1, {{1, 1}, {2, 2}}}}});
  // Sampling steps that are not powers of two.
  v.push_back({5, 3, 50, 38, 2, {{2, 2, {{1, 1}, {1, 1}}}, {3, 3, {{1, 1}, {1, 1}}}}});
  // A narrow tile whose coarse levels hold no sample.
  v.push_back({5, 9, 6, 30, 2, {{1, 1, {{0, 0}, {1, 1}, {1, 1}, {1, 1}}}}});
  // Large offset, single level.
  v.push_back({100003, 70001, 100030, 70020, 1, {{1, 1, {{2, 2}}}, {1, 1, {{3, 1}}}}});
  return v;
}

Cfg random_cfg(std::mt19937 &rng) {
  Cfg cfg;
  // The generator's sequence is fixed by the C++ standard but the distribution's mapping is not,
  // so the same seed can give other geometries with another standard library.
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  cfg.xstart = rnd(0, 40);
  cfg.ystart = rnd(0, 40);
  // At least 1 wide, so the tile is never empty, though its coarser levels may be.
  cfg.xend = cfg.xstart + rnd(1, 48);
  cfg.yend = cfg.ystart + rnd(1, 48);
  cfg.numlyrs = rnd(1, 3);
  const int numcomps = rnd(1, 3);
  for (int c = 0; c < numcomps; ++c) {
    CompCfg cc;
    const int samps[] = {1, 1, 2, 3, 4};
    cc.hsamp = samps[rnd(0, 4)];
    cc.vsamp = samps[rnd(0, 4)];
    const int n = rnd(1, 4);
    // Exponent 0 is allowed at level 0 only: higher levels split each precinct among subbands of
    // half the size, which needs an exponent of at least 1.
    for (int r = 0; r < n; ++r) cc.levels.push_back({rnd(r ? 1 : 0, 3), rnd(r ? 1 : 0, 3)});
    cfg.comps.push_back(cc);
  }
  return cfg;
}

TEST(PacketIterator, AllOrdersWithoutChanges) {
  for (const Cfg &cfg : fixed_cfgs()) {
    for (int prg = 0; prg < 5; ++prg) check(cfg, prg, {}, "fixed");
  }
  std::mt19937 rng(2024);
  for (int i = 0; i < 150; ++i) {
    const Cfg cfg = random_cfg(rng);
    for (int prg = 0; prg < 5; ++prg) check(cfg, prg, {}, "random");
  }
}

TEST(PacketIterator, LayerZeroChangeThenDefault) {
  for (const Cfg &cfg : fixed_cfgs()) {
    // Order 0 over all levels and components, but with a layer end of 1, so it covers layer 0
    // alone.
    const jpc_pchg_t first = {0, 0, 33, 0, 16384, 1};
    check(cfg, 1, {first}, "lrcp layer 0 then rlcp");
    jpc_pi_t *pi = build_pi(cfg, 1);
    ASSERT_EQ(jpc_pi_addpchg(pi, jpc_pchg_copy(&first)), 0);
    const std::vector<Pkt> got = run_pi(pi);
    // All layer-0 packets come first.
    size_t k = 0;
    while (k < got.size() && std::get<3>(got[k]) == 0) ++k;
    // With a single layer k already equals got.size() and nothing is left to test.
    for (size_t i = k; i < got.size(); ++i) ASSERT_NE(std::get<3>(got[i]), 0);
    jpc_pi_destroy(pi);
  }
}

TEST(PacketIterator, RandomProgressionChanges) {
  std::mt19937 rng(77);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 200; ++i) {
    const Cfg cfg = random_cfg(rng);
    std::vector<jpc_pchg_t> changes;
    const int n = rnd(1, 3);
    for (int k = 0; k < n; ++k) {
      jpc_pchg_t ch{};
      ch.prgord = static_cast<uint8_t>(rnd(0, 9) == 0 ? 7 : rnd(0, 4));  // sometimes unknown
      ch.rlvlnostart = static_cast<uint8_t>(rnd(0, 2));
      // The end may equal the start, giving an empty range; it may also pass the component's last
      // level, which exercises the clamping.
      ch.rlvlnoend = static_cast<uint8_t>(ch.rlvlnostart + rnd(0, 4));
      ch.compnostart = static_cast<uint16_t>(rnd(0, 2));
      ch.compnoend = static_cast<uint16_t>(ch.compnostart + rnd(0, 3));
      ch.lyrnoend = static_cast<uint16_t>(rnd(0, 4));
      changes.push_back(ch);
    }
    check(cfg, rnd(0, 4), changes, "changes");
  }
}

TEST(PacketIterator, RestartsOnInit) {
  const Cfg cfg = fixed_cfgs()[0];
  jpc_pi_t *pi = build_pi(cfg, 3);
  const std::vector<Pkt> a = run_pi(pi);
  // The second jpc_pi_init must forget which packets the first run delivered, or this run would
  // come back short.
  const std::vector<Pkt> b = run_pi(pi);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
  jpc_pi_destroy(pi);
}

TEST(PacketIterator, RejectsGeometryThatDoesNotFit) {
  const Cfg cfg = fixed_cfgs()[1];
  struct Bad {
    const char *what;
    void (*spoil)(jpc_pi_t *);
  } bads[] = {
      {"zero sampling step", [](jpc_pi_t *pi) { pi->picomps[0].hsamp = 0; }},
      {"negative sampling step", [](jpc_pi_t *pi) { pi->picomps[1].vsamp = -2; }},
      {"huge precinct exponent", [](jpc_pi_t *pi) { pi->picomps[0].pirlvls[0].prcwidthexpn = 60; }},
      {"negative precinct exponent", [](jpc_pi_t *pi) { pi->picomps[1].pirlvls[1].prcheightexpn = -1; }},
      {"more levels than maxrlvls", [](jpc_pi_t *pi) { pi->maxrlvls = 2; }},
      {"negative tile start", [](jpc_pi_t *pi) { pi->xstart = -4; }},
      {"end before start", [](jpc_pi_t *pi) { pi->yend = pi->ystart - 1; }},
      {"negative layer count", [](jpc_pi_t *pi) { pi->numlyrs = -1; }},
  };
  // Each entry spoils a freshly built, valid iterator, so a rejection can be due to that one field
  // alone. Destroying it afterwards also requires that a failed init leaves it releasable.
  for (const Bad &bad : bads) {
    jpc_pi_t *pi = build_pi(cfg, 2);
    bad.spoil(pi);
    EXPECT_EQ(jpc_pi_init(pi), -1) << bad.what;
    jpc_pi_destroy(pi);
  }
  // Many levels with maximal precincts are fine: extents are kept in 64 bits.
  Cfg deep{0, 0, 9, 9, 1, {{1, 1, {}}}};
  // The coarsest level has d = 32, so its precincts span 2^(15 + 32) = 2^47 grid units. On this 9
  // by 9 tile every level has exactly one precinct, 33 packets in all.
  for (int r = 0; r < 33; ++r) deep.comps[0].levels.push_back({15, 15});
  for (int prg = 0; prg < 5; ++prg) check(deep, prg, {}, "33 levels");
}

// Coprime sampling steps on a large tile: the scan visits only positions
// where a precinct can start, so this stays quick while every packet still
// comes exactly once.
TEST(PacketIterator, LargeTileCoprimeSampling) {
  const Cfg cfg{0, 0, 1 << 18, 1 << 18, 2,
                {{255, 255, {{4, 4}, {5, 5}}}, {254, 253, {{4, 4}, {4, 5}}}, {1, 1, {{14, 14}}}}};
  // Only orders 2 to 4 scan positions. The result is checked for count and duplicates and not
  // against expected, which would visit 2^36 positions.
  for (int prg = 2; prg < 5; ++prg) {
    jpc_pi_t *pi = build_pi(cfg, prg);
    const std::vector<Pkt> got = run_pi(pi);
    EXPECT_EQ(static_cast<int>(got.size()), total_packets(cfg)) << prg;
    EXPECT_EQ(std::set<Pkt>(got.begin(), got.end()).size(), got.size()) << prg;
    jpc_pi_destroy(pi);
  }
}

TEST(PacketIterator, TilesNearIntLimit) {
  // The tile is 47 by 37, ending at INT_MAX. Rounding that end up to a precinct 4 wide gives 2^31,
  // which no longer fits an int.
  Cfg cfg{2147483600, 2147483610, 2147483647, 2147483647, 2, {{1, 1, {{1, 1}, {2, 2}}}}};
  for (int prg = 0; prg < 5; ++prg) check(cfg, prg, {}, "near INT_MAX");
}

TEST(ProgressionChangeList, InsertRemoveCopy) {
  jpc_pchglist_t *list = jpc_pchglist_create();
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 300; ++i) {
    jpc_pchg_t ch{};
    ch.lyrnoend = static_cast<uint16_t>(i);
    // Index -1 appends, so entry i carries layer end i and later lookups can tell the entries
    // apart.
    ASSERT_EQ(jpc_pchglist_insert(list, -1, jpc_pchg_copy(&ch)), 0);
  }
  EXPECT_EQ(jpc_pchglist_numpchgs(list), 300);
  // Pins the capacity as well as the count, so a different growth policy changes this value.
  EXPECT_EQ(list->maxpchgs, 384);
  jpc_pchg_t front{};
  front.lyrnoend = 999;
  ASSERT_EQ(jpc_pchglist_insert(list, 0, jpc_pchg_copy(&front)), 0);
  EXPECT_EQ(jpc_pchglist_get(list, 0)->lyrnoend, 999);
  EXPECT_EQ(jpc_pchglist_get(list, 1)->lyrnoend, 0);
  // The insertion at the front moved every entry up by one, so the last index is now 300.
  EXPECT_EQ(jpc_pchglist_get(list, 300)->lyrnoend, 299);

  jpc_pchglist_t *copy = jpc_pchglist_copy(list);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(jpc_pchglist_numpchgs(copy), 301);
  // Distinct pointers show that the entries themselves are duplicated, which lets both lists be
  // destroyed independently.
  EXPECT_NE(jpc_pchglist_get(copy, 5), jpc_pchglist_get(list, 5));
  EXPECT_EQ(jpc_pchglist_get(copy, 5)->lyrnoend, 4);

  // Removal hands the entry to the caller, which is why it is destroyed separately from the list.
  jpc_pchg_t *taken = jpc_pchglist_remove(list, 0);
  EXPECT_EQ(taken->lyrnoend, 999);
  EXPECT_EQ(jpc_pchglist_numpchgs(list), 300);
  EXPECT_EQ(jpc_pchglist_get(list, 0)->lyrnoend, 0);
  jpc_pchg_destroy(taken);
  jpc_pchglist_destroy(list);
  jpc_pchglist_destroy(copy);
}

}  // namespace
