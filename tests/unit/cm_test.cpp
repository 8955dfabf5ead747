// Colour profiles, transforms and image colour-space conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_icc.h"
#include "testsupport.h"

namespace {

struct ProfDel {
  void operator()(lorq_cmprof_t *p) const { lorq_cmprof_destroy(p); }
};
typedef std::unique_ptr<lorq_cmprof_t, ProfDel> ProfPtr;

// Runs a profile's forward sequence (device to connection space) on one sample.
std::vector<double> forward(const lorq_cmprof_t *prof, std::vector<double> v) {
  const lorq_cmpxformseq_t *seq = prof->pxformseqs[LORQ_CMPROF_FWDSLOT(0)];
  double a[8] = {}, b[8] = {};
  std::copy(v.begin(), v.end(), a);
  double *cur = a, *other = b;
  int n = static_cast<int>(v.size());
  for (int i = 0; i < seq->numpxforms; ++i) {
    lorq_cmpxform_t *p = seq->pxforms[i];
    EXPECT_EQ(p->numinchans, n);
    if (p->ops->apply(p, cur, other, 1)) return {};
    std::swap(cur, other);
    n = p->numoutchans;
  }
  return std::vector<double>(cur, cur + n);
}

TEST(CmProfile, StandardSpaces) {
  for (int cs : {LORQ_CLRSPC_SRGB, LORQ_CLRSPC_SGRAY, LORQ_CLRSPC_SYCBCR}) {
    ProfPtr p(lorq_cmprof_createfromclrspc(cs));
    ASSERT_TRUE(p) << cs;
    EXPECT_EQ(p->clrspc, cs);
    EXPECT_EQ(p->refclrspc, LORQ_CLRSPC_CIEXYZ);
    EXPECT_EQ(p->numchans, cs == LORQ_CLRSPC_SGRAY ? 1 : 3);
    ASSERT_TRUE(p->iccprof);
    ProfPtr q(lorq_cmprof_copy(p.get()));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->clrspc, cs);
    // The copy shares the steps.
    for (int s : {0, 4}) {
      ASSERT_TRUE(q->pxformseqs[s]);
      EXPECT_EQ(q->pxformseqs[s]->pxforms[0], p->pxformseqs[s]->pxforms[0]);
      EXPECT_EQ(p->pxformseqs[s]->pxforms[0]->refcnt, 2);
    }
  }
  for (int cs : {LORQ_CLRSPC_GENRGB, LORQ_CLRSPC_GENGRAY, LORQ_CLRSPC_CIEXYZ, LORQ_CLRSPC_UNKNOWN})
    EXPECT_FALSE(ProfPtr(lorq_cmprof_createfromclrspc(cs))) << cs;
}

TEST(CmProfile, SrgbToXyz) {
  ProfPtr p(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(p);
  struct {
    std::vector<double> rgb, xyz;
  } cases[] = {
      {{1, 1, 1}, {0.9642, 1.0, 0.8249}},
      {{1, 0, 0}, {0.4361, 0.2225, 0.0139}},
      {{0, 1, 0}, {0.3851, 0.7169, 0.0971}},
      {{0, 0, 1}, {0.1431, 0.0606, 0.7141}},
      {{0, 0, 0}, {0, 0, 0}},
      {{0.5, 0.5, 0.5}, {0.9642 * 0.2140, 0.2140, 0.8249 * 0.2140}},
  };
  for (auto &c : cases) {
    std::vector<double> r = forward(p.get(), c.rgb);
    ASSERT_EQ(r.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.xyz[i], 2e-3) << c.rgb[0] << c.rgb[1] << c.rgb[2];
  }
}

}  // namespace
