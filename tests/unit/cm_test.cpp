// Colour profiles, transforms and image colour-space conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_malloc.h"
#include "testsupport.h"

namespace {

// Tests colour management from single curve tables up to whole images and the transcoder program.
// The early tests read a profile's transform sequences directly, stepping samples through them
// with forward or calling one step's apply. The middle ones join two profiles into a transform and
// run it over sample planes held by Pixmap. The later ones convert images built by make_image,
// then run the lorq program on PNM, MIF and JP2 input and compare its output and messages. Smart
// pointers destroy profiles, transforms and images on scope exit, while ICC profiles, attribute
// values and curve tables are released by hand.
struct ProfDel {
  void operator()(lorq_cmprof_t *p) const { lorq_cmprof_destroy(p); }
};
// A failed ASSERT returns from the test at once, so ownership sits in a smart pointer and the
// profile is destroyed on that path too.
typedef std::unique_ptr<lorq_cmprof_t, ProfDel> ProfPtr;

// Runs a profile's forward sequence (device to connection space) on one sample.
std::vector<double> forward(const lorq_cmprof_t *prof, std::vector<double> v) {
  const lorq_cmpxformseq_t *seq = prof->pxformseqs[LORQ_CMPROF_FWDSLOT(0)];
  // Two work buffers of eight doubles, so a sample and each step's output may have at most eight
  // channels.
  double a[8] = {}, b[8] = {};
  std::copy(v.begin(), v.end(), a);
  // The buffers swap roles after each step, so cur points at the newest values. With an empty
  // sequence it still points at the input, which is then returned unchanged.
  double *cur = a, *other = b;
  int n = static_cast<int>(v.size());
  for (int i = 0; i < seq->numpxforms; ++i) {
    lorq_cmpxform_t *p = seq->pxforms[i];
    // The channel count leaving one step must be the count the next one takes. EXPECT is used
    // because the fatal ASSERT macros work only in functions that return void.
    EXPECT_EQ(p->numinchans, n);
    // A failing step gives an empty vector, which the caller catches by checking the size before
    // it indexes the result.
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
      // One reference belongs to p and one to q. The count is exact because q is created anew in
      // each pass and destroyed at its end, before p.
      EXPECT_EQ(p->pxformseqs[s]->pxforms[0]->refcnt, 2);
    }
  }
  for (int cs : {LORQ_CLRSPC_GENRGB, LORQ_CLRSPC_GENGRAY, LORQ_CLRSPC_CIEXYZ, LORQ_CLRSPC_UNKNOWN})
    EXPECT_FALSE(ProfPtr(lorq_cmprof_createfromclrspc(cs))) << cs;
}

// Checks the forward path against known XYZ values. The primaries add up to white: for X, 0.4361 +
// 0.3851 + 0.1431 = 0.9643, against 0.9642 listed. The mid-grey case shows the tone curve at work:
// ((0.5 + 0.055) / 1.055)^2.4 is about 0.2140, and that factor scales all three white values.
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
    // The tolerance absorbs the four-digit rounding of the expected values.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r[i], c.xyz[i], 2e-3) << c.rgb[0] << c.rgb[1] << c.rgb[2];
  }
}


using lorqtest::ImagePtr;
using lorqtest::cmpt_samples;

// Does for transforms what ProfDel does for profiles.
struct XformDel {
  void operator()(lorq_cmxform_t *p) const { lorq_cmxform_destroy(p); }
};
typedef std::unique_ptr<lorq_cmxform_t, XformDel> XformPtr;

// The returned curve borrows the vector's storage, so the vector must outlive it and must not be
// resized while the curve is in use. An empty vector gives a curve with a count of zero.
lorq_icccurv_t make_curv(std::vector<uint16_t> &ents) {
  return {static_cast<uint32_t>(ents.size()), ents.data()};
}

// Covers the three forms of an ICC curve: no entries (identity, stored as two points), one entry
// (an exponent) and a sampled table. It then checks lookup and inversion on the sampled table. The
// same lut is filled four times and cleaned up once at the end, so the test relies on set
// accepting a lut that already holds a table.
TEST(CmCurve, TablesLookupAndInversion) {
  std::vector<uint16_t> none, one = {0x0100}, four = {0, 0, 32768, 65535};
  lorq_cmshapmatlut_t lut{}, inv{};
  lorq_icccurv_t c = make_curv(none);
  ASSERT_EQ(lorq_cmshapmatlut_set(&lut, &c), 0);
  ASSERT_EQ(lut.size, 2);
  EXPECT_EQ(lut.data[0], 0.0);
  EXPECT_EQ(lut.data[1], 1.0);
  c = make_curv(one);
  ASSERT_EQ(lorq_cmshapmatlut_set(&lut, &c), 0);
  ASSERT_EQ(lut.size, 256);
  // A lone entry is an exponent in 8.8 fixed point, so 0x0100 means 1.0 and the expanded table is
  // a straight line: entry 51 is 0.2.
  for (int k = 0; k < 256; ++k) EXPECT_DOUBLE_EQ(lut.data[k], k / 255.0);
  EXPECT_NEAR(lorq_cmshapmatlut_lookup(&lut, 0.3), 0.3, 1e-12);

  c = make_curv(four);
  ASSERT_EQ(lorq_cmshapmatlut_set(&lut, &c), 0);
  ASSERT_EQ(lut.size, 4);
  EXPECT_EQ(lorq_cmshapmatlut_lookup(&lut, 1.0), 1.0);
  // Inputs outside 0 to 1 take the value of the nearer end of the table.
  EXPECT_EQ(lorq_cmshapmatlut_lookup(&lut, 1.5), 1.0);
  EXPECT_EQ(lorq_cmshapmatlut_lookup(&lut, -0.1), 0.0);
  // Position 0.5 * 3 = 1.5 falls halfway between entry 1 (0) and entry 2 (32768 / 65535), so
  // interpolation gives half of entry 2, about 0.25.
  EXPECT_NEAR(lorq_cmshapmatlut_lookup(&lut, 0.5), 32768 / 65535.0 / 2, 1e-9);
  // Five output entries stand for y = 0, 0.25, 0.5, 0.75 and 1. Each holds the x at which the
  // curve reaches that y.
  ASSERT_EQ(lorq_cmshapmatlut_invert(&inv, &lut, 5), 0);
  ASSERT_EQ(inv.size, 5);
  EXPECT_NEAR(inv.data[0], 1.0 / 6, 1e-12);  // middle of the flat run at 0
  EXPECT_NEAR(inv.data[4], 1.0, 1e-12);
  // y = 0.5 lies just below entry 2 (32768 / 65535).
  EXPECT_NEAR(inv.data[2], 1.0 / 3 + (0.5 / (32768 / 65535.0)) / 3, 1e-9);
  // Checks the inverse by a round trip: entry 3 is x of about 0.8333, and looking that up must
  // give 0.75 back.
  EXPECT_NEAR(lorq_cmshapmatlut_lookup(&lut, inv.data[3]), 0.75, 1e-9);

  // The dip from 40000 to 30000 means some outputs are reached from several inputs, so there is no
  // single inverse and invert must report failure.
  std::vector<uint16_t> down = {0, 40000, 30000, 65535};
  c = make_curv(down);
  ASSERT_EQ(lorq_cmshapmatlut_set(&lut, &c), 0);
  EXPECT_EQ(lorq_cmshapmatlut_invert(&inv, &lut, 4), -1);
  lorq_cmshapmatlut_cleanup(&lut);
  lorq_cmshapmatlut_cleanup(&inv);
}

TEST(CmProfile, SyccToRgbBeforeTheCurves) {
  ProfPtr p(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SYCBCR));
  ASSERT_TRUE(p);
  const lorq_cmpxformseq_t *f = p->pxformseqs[0], *r = p->pxformseqs[4];
  // Each direction has two steps, in opposite orders: the YCbCr matrix comes first going forward
  // and last in reverse.
  ASSERT_EQ(f->numpxforms, 2);
  ASSERT_EQ(r->numpxforms, 2);
  lorq_cmpxform_t *ycc = f->pxforms[0];
  // Two pixels packed channel by channel. The first, full luma with neutral chroma, must become
  // white. The second is chosen so that blue leaves the 0 to 1 range.
  double in[6] = {1, 0.5, 0.5, 0.3, 0.2, 0.9}, out[6];
  ASSERT_EQ(ycc->ops->apply(ycc, in, out, 2), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], 1.0, 1e-12);
  EXPECT_NEAR(out[3], 0.3 + 1.402 * 0.4, 1e-12);
  // Blue is 0.3 - 0.5316 = -0.2316. The step must pass it on unclipped, or the reverse step could
  // not restore the input.
  EXPECT_NEAR(out[5], 0.3 + 1.772 * -0.3, 1e-12);
  // The reverse step undoes it: offsets 0, 0.5, 0.5.
  lorq_cmpxform_t *rev = r->pxforms[1];
  EXPECT_NEAR(rev->data.shapmat.mat[1][3], 0.5, 1e-6);
  // Input and output are the same buffer here, so the step must also work in place. Green, not
  // checked on its own above, is covered by this round trip.
  ASSERT_EQ(rev->ops->apply(rev, out, out, 2), 0);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], in[i], 1e-9);
  // The sYCC profile carries the sRGB ICC profile.
  lorq_iccprof_t *icc = lorq_iccprof_createfromcmprof(p.get());
  ASSERT_TRUE(icc);
  // The embedded profile describes RGB, not YCbCr, because the YCbCr matrix is a separate step
  // ahead of the ICC part.
  EXPECT_EQ(icc->hdr.colorspc, LORQ_ICC_CS_RGB);
  lorq_iccprof_destroy(icc);
}

// An ICC profile that is not of the shaper-matrix kind, or unusable.
TEST(CmProfile, UnusableIccProfiles) {
  // Builds a fresh ICC profile, lets the caller alter it and tries to turn it into a colour
  // profile. The ICC profile is destroyed right after the attempt, so an edit cannot leak into the
  // next case.
  auto edited = [](lorq_clrspc_t base, auto edit) {
    lorq_iccprof_t *icc = lorq_iccprof_createfromclrspc(base);
    edit(icc);
    lorq_cmprof_t *p = lorq_cmprof_createfromiccprof(icc);
    lorq_iccprof_destroy(icc);
    return ProfPtr(p);
  };
  // Control case: without an edit the conversion succeeds, so the failures below come from the
  // edits.
  EXPECT_TRUE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *) {}));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) { i->hdr.colorspc = LORQ_ICC_CS_CMYK; }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) { i->hdr.refcolorspc = LORQ_ICC_CS_RGB; }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) {
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_GTRC, nullptr);
  }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SGRAY, [](lorq_iccprof_t *i) {
    lorq_iccattrval_t *w = lorq_iccprof_getattr(i, LORQ_ICC_TAG_WTPT);
    // A white point value is stored under the grey tone curve tag, so the tag is present but holds
    // the wrong type.
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_KTRC, w);  // mistyped tone curve
    lorq_iccattrval_destroy(w);
  }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) {  // singular colorants
    lorq_iccattrval_t *r = lorq_iccprof_getattr(i, LORQ_ICC_TAG_RXYZ);
    // With green equal to red the colorant matrix has two identical columns. Its determinant is
    // zero, so no reverse matrix exists.
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_GXYZ, r);
    lorq_iccattrval_destroy(r);
  }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) {  // decreasing tone curve
    lorq_iccattrval_t *c = lorq_iccattrval_create(LORQ_ICC_TYPE_CURV);
    c->data.curv.numents = 3;
    // Three 16-bit entries take six bytes. The table comes from the library's allocator and has no
    // release of its own here; it goes with the attribute value that holds it.
    c->data.curv.ents = static_cast<uint16_t *>(lorq_malloc(6));
    c->data.curv.ents[0] = 0;
    c->data.curv.ents[1] = 50000;
    c->data.curv.ents[2] = 40000;
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_BTRC, c);
    lorq_iccattrval_destroy(c);
  }));
}

// Owns the sample planes and the descriptors that a transform reads. map points into fmts, and
// fmts points into bufs, so a copy would still refer to the original's storage; pass it by
// reference. Planes start out filled with zeros.
struct Pixmap {
  std::vector<std::vector<long>> bufs;
  std::vector<lorq_cmcmptfmt_t> fmts;
  lorq_cmpixmap_t map;
  Pixmap(int n, int w, int h, int prec = 8, int sgnd = 0) : bufs(n, std::vector<long>(size_t(w) * h)) {
    for (auto &b : bufs) fmts.push_back({b.data(), prec, sgnd, w, h});
    // Set only after the loop, because push_back may move the descriptors while fmts grows.
    map = {n, fmts.data()};
  }
};

TEST(CmXform, SrgbToSrgbIsTheIdentity) {
  ProfPtr p(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(p);
  XformPtr x(lorq_cmxform_create(p.get(), p.get(), nullptr, LORQ_CMXFORM_OP_FWD, 0, 0));
  ASSERT_TRUE(x);
  EXPECT_EQ(p->pxformseqs[0]->pxforms[0]->refcnt, 2);  // shared with the transform
  // Every sample comes back unchanged (the round trip lands within a
  // fraction of a step and is rounded, never truncated): all levels on the
  // neutral axis and a lattice of colours, more than one work buffer.
  const struct {
    // Each step divides the largest level exactly, so the lattice reaches both ends of the range:
    // with 8 bits, 0, 5, ... 255 gives 52 levels per channel and 140608 colours.
    int prec, sgnd, step;
  } cases[] = {{8, 0, 5}, {8, 1, 5}, {1, 0, 1}, {4, 0, 1}, {10, 0, 31}};
  for (const auto &k : cases) {
    SCOPED_TRACE(testing::Message() << k.prec << " bits, signed " << k.sgnd);
    // For 8 signed bits this gives -128 to 127, for 10 unsigned bits 0 to 1023.
    const long lo = k.sgnd ? -(1L << (k.prec - 1)) : 0, hi = lo + (1L << k.prec) - 1;
    std::vector<std::array<long, 3>> px;
    for (long v = lo; v <= hi; ++v) px.push_back({v, v, v});
    for (long r = lo; r <= hi; r += k.step)
      for (long g = lo; g <= hi; g += k.step)
        for (long b = lo; b <= hi; b += k.step) px.push_back({r, g, b});
    const int n = static_cast<int>(px.size());
    Pixmap in(3, n, 1, k.prec, k.sgnd), out(3, n, 1, k.prec, k.sgnd);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) in.bufs[c][i] = px[i][c];
    ASSERT_EQ(lorq_cmxform_apply(x.get(), &in.map, &out.map), 0);
    // Counts every mismatch but prints only the first five, so a broken transform does not flood
    // the log.
    int changed = 0;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < n; ++i)
        if (out.bufs[c][i] != in.bufs[c][i] && changed++ < 5)
          ADD_FAILURE() << "channel " << c << ": " << in.bufs[c][i] << " -> " << out.bufs[c][i];
    EXPECT_EQ(changed, 0) << "of " << 3 * n;
  }
  // Errors: a sample out of range, maps that do not match.
  Pixmap in(3, 64, 80), out(3, 64, 80);
  // One above the largest 8-bit level. The value is put back to 0 afterwards so that the cases
  // below can fail only because the maps differ.
  in.bufs[1][7] = 256;
  EXPECT_EQ(lorq_cmxform_apply(x.get(), &in.map, &out.map), -1);
  in.bufs[1][7] = 0;
  // One map is a row shorter and the other has two channels where the transform takes three.
  Pixmap small(3, 64, 79), two(2, 64, 80);
  EXPECT_EQ(lorq_cmxform_apply(x.get(), &in.map, &small.map), -1);
  EXPECT_EQ(lorq_cmxform_apply(x.get(), &two.map, &out.map), -1);
}

// sRGB to sYCC and back: saturated colours put Cb or Cr at the very end of
// the range.  A result less than one step beyond the end (rounding noise of
// a profile) takes the end of the range instead of failing.
TEST(CmXform, SrgbToSyccAndBack) {
  ProfPtr rgb(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB)), ycc(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SYCBCR));
  ASSERT_TRUE(rgb && ycc);
  XformPtr to(lorq_cmxform_create(rgb.get(), ycc.get(), nullptr, LORQ_CMXFORM_OP_FWD, 0, 0));
  XformPtr from(lorq_cmxform_create(ycc.get(), rgb.get(), nullptr, LORQ_CMXFORM_OP_FWD, 0, 0));
  ASSERT_TRUE(to && from);
  std::vector<std::array<long, 3>> px;
  // Sixteen levels per channel, 0 to 255. The index of a colour is (r / 17) * 256 + (g / 17) * 16
  // + b / 17, which is how the positions of pure blue (15) and pure red (3840) below are found.
  for (long r = 0; r < 256; r += 17)
    for (long g = 0; g < 256; g += 17)
      for (long b = 0; b < 256; b += 17) px.push_back({r, g, b});
  const int n = static_cast<int>(px.size());
  Pixmap in(3, n, 1), mid(3, n, 1), out(3, n, 1);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) in.bufs[c][i] = px[i][c];
  ASSERT_EQ(lorq_cmxform_apply(to.get(), &in.map, &mid.map), 0);
  ASSERT_EQ(lorq_cmxform_apply(from.get(), &mid.map, &out.map), 0);
  // Pure blue and red have the largest Cb and Cr.
  const int blue = 15, red = 15 * 16 * 16;
  EXPECT_EQ(mid.bufs[1][blue], 255);
  EXPECT_EQ(mid.bufs[2][red], 255);
  // Rounding to 8-bit YCbCr in between loses a little, so one level of difference is allowed.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < n; ++i) ASSERT_NEAR(out.bufs[c][i], in.bufs[c][i], 1) << c << " " << i;

  // Shift Cb up by 0.7 of a step: pure blue comes out at 255.7.
  lorq_cmpxformseq_t *rev = ycc->pxformseqs[LORQ_CMPROF_REVSLOT(0)];
  lorq_cmpxform_t *last = rev->pxforms[rev->numpxforms - 1];
  // Row 1 is Cb and column 3 its offset. The transform shares its steps with the profile, so this
  // edit also changes the transform that already exists.
  last->data.shapmat.mat[1][3] += 0.7 / 255;
  ASSERT_EQ(lorq_cmxform_apply(to.get(), &in.map, &mid.map), 0);
  EXPECT_EQ(mid.bufs[1][blue], 255);
  EXPECT_EQ(mid.bufs[1][0], 128);  // black: 127.5 + 0.7
  // A whole step beyond fails, as before (no clipping).
  last->data.shapmat.mat[1][3] += 0.5 / 255;
  // The two shifts add up to 1.2 steps, which puts pure blue at 256.2, more than a full step past
  // 255.
  EXPECT_EQ(lorq_cmxform_apply(to.get(), &in.map, &mid.map), -1);
}

TEST(CmXform, GreyAndConnectionSpaces) {
  ProfPtr grey(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SGRAY)), rgb(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(grey && rgb);
  // Intent 2 is accepted here; further down, intent 4 must be refused.
  XformPtr x(lorq_cmxform_create(grey.get(), rgb.get(), nullptr, LORQ_CMXFORM_OP_FWD, 2, 0));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->numinchans, 1);
  EXPECT_EQ(x->numoutchans, 3);
  // The grey tone curve is sRGB's: every level lands on the same level of
  // each sRGB channel, from 8-bit and from 12-bit grey (scaled to 8 bits).
  for (int prec : {8, 12}) {
    SCOPED_TRACE(testing::Message() << prec << "-bit grey");
    const int n = 1 << prec;
    // The output keeps the default 8 bits whatever the input precision, so the transform has to
    // rescale.
    Pixmap in(1, n, 1, prec), out(3, n, 1);
    for (int v = 0; v < n; ++v) in.bufs[0][v] = v;
    ASSERT_EQ(lorq_cmxform_apply(x.get(), &in.map, &out.map), 0);
    int wrong = 0;
    for (int v = 0; v < n; ++v) {
      // Rounded to the nearest level: 12-bit 2048 is 2048 * 255 / 4095 = 127.53, so 128 is wanted.
      // The 12-bit case may miss by one level, the 8-bit case must be exact.
      const long want = std::lround(v * 255.0 / (n - 1));
      for (int c = 0; c < 3; ++c)
        if (std::abs(out.bufs[c][v] - want) > (prec == 8 ? 0 : 1) && wrong++ < 5)
          ADD_FAILURE() << v << " -> " << out.bufs[c][v] << " in channel " << c << ", want " << want;
    }
    EXPECT_EQ(wrong, 0);
  }
  // The reverse operation, sRGB back to grey, gives every level back.
  Pixmap in(1, 256, 1), out(3, 256, 1);
  for (int v = 0; v < 256; ++v) in.bufs[0][v] = v;
  ASSERT_EQ(lorq_cmxform_apply(x.get(), &in.map, &out.map), 0);
  // The profiles keep their forward order. The reverse operation itself makes the second one
  // (sRGB) the input and the first one (grey) the output.
  XformPtr back(lorq_cmxform_create(grey.get(), rgb.get(), nullptr, LORQ_CMXFORM_OP_REV, 0, 0));
  ASSERT_TRUE(back);
  Pixmap g(1, 256, 1);
  ASSERT_EQ(lorq_cmxform_apply(back.get(), &out.map, &g.map), 0);
  EXPECT_EQ(g.bufs[0], in.bufs[0]);

  // Different connection spaces, unknown operations and intents fail.
  ProfPtr lab(lorq_cmprof_copy(rgb.get()));
  // Only the label on the copy changes, so the mismatch of connection spaces is what must be
  // refused, and rgb stays usable for the cases below.
  lab->refclrspc = LORQ_CLRSPC_CIELAB;
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(grey.get(), lab.get(), nullptr, LORQ_CMXFORM_OP_FWD, 0, 0)));
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(rgb.get(), rgb.get(), rgb.get(), LORQ_CMXFORM_OP_PROOF, 0, 0)));
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(rgb.get(), rgb.get(), nullptr, 7, 0, 0)));
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(rgb.get(), rgb.get(), nullptr, LORQ_CMXFORM_OP_FWD, 4, 0)));
}

// Builds an image with a given type per component, a repeatable sample pattern and the standard
// profile of its colour space. Returns null if the image cannot be created.
ImagePtr make_image(const std::vector<lorq_image_cmptparm_t> &parms, const std::vector<int> &types,
                  lorq_clrspc_t clrspc) {
  ImagePtr img(lorq_image_create(static_cast<int>(parms.size()), parms.data(), clrspc));
  if (!img) return img;
  for (size_t c = 0; c < parms.size(); ++c) {
    lorq_image_setcmpttype(img.get(), static_cast<int>(c), types[c]);
    std::vector<long> v(size_t(parms[c].width) * parms[c].height);
    // 37 is odd, so 256 consecutive samples are all different. The 91 offset makes planes start at
    // 0, 91, 182 and 17, so a mix-up of planes shows in the comparison.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<long>((i * 37 + c * 91) % 256);
    lorq_image_writecmpt2(img.get(), static_cast<int>(c), 0, 0, parms[c].width, parms[c].height, v.data());
  }
  // No smart pointer holds this profile: it is handed over to the image.
  lorq_image_setcmprof(img.get(), lorq_cmprof_createfromclrspc(clrspc));
  return img;
}

TEST(CmImage, ChangeColourSpace) {
  ProfPtr srgb(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(srgb);
  // sRGB with an opacity plane: converts to itself exactly, the opacity is
  // dropped, the input is left alone.
  lorq_image_cmptparm_t full = {0, 0, 1, 1, 13, 7, 8, 0};
  // The planes are stored as opacity, channel 2, channel 0, channel 1, so the conversion must find
  // its channels by type and not by position.
  ImagePtr img = make_image({full, full, full, full},
                          {LORQ_IMAGE_CT_OPACITY, LORQ_IMAGE_CT_COLOR(2), LORQ_IMAGE_CT_COLOR(0),
                           LORQ_IMAGE_CT_COLOR(1)},
                          LORQ_CLRSPC_SRGB);
  ASSERT_TRUE(img && img->cmprof_);
  ImagePtr out(lorq_image_chclrspc(img.get(), srgb.get(), 0));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->numcmpts_, 3);
  EXPECT_EQ(out->clrspc_, LORQ_CLRSPC_SRGB);
  ASSERT_TRUE(out->cmprof_);
  // The result carries its own profile object, so the caller can go on to destroy srgb
  // independently.
  EXPECT_NE(out->cmprof_, srgb.get());
  EXPECT_EQ(img->numcmpts_, 4);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(lorq_image_cmpttype(out.get(), k), LORQ_IMAGE_CT_COLOR(k));
    EXPECT_EQ(lorq_image_cmptprec(out.get(), k), 8);
    // Maps output channel k to its shuffled input plane: 0 to plane 2, 1 to plane 3, 2 to plane 1.
    std::vector<long> a = cmpt_samples(img.get(), k == 2 ? 1 : k + 2), b = cmpt_samples(out.get(), k);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a, b) << k;
  }

  // Subsampled chroma: resampled to the finest grid first.
  lorq_image_cmptparm_t half = {0, 0, 2, 2, 7, 4, 8, 0};
  ImagePtr ycc = make_image({full, half, half},
                          {LORQ_IMAGE_CT_COLOR(0), LORQ_IMAGE_CT_COLOR(1), LORQ_IMAGE_CT_COLOR(2)},
                          LORQ_CLRSPC_SYCBCR);
  ASSERT_TRUE(ycc && ycc->cmprof_);
  for (int c = 1; c < 3; ++c) {
    // 28 samples fill a 7 by 4 chroma plane, the half-size grid that covers 13 by 7 luma samples.
    // Constant chroma makes the expected result independent of how the resampling interpolates.
    std::vector<long> mid(28, 128);
    lorq_image_writecmpt2(ycc.get(), c, 0, 0, 7, 4, mid.data());
  }
  ImagePtr rgb(lorq_image_chclrspc(ycc.get(), srgb.get(), 0));
  ASSERT_TRUE(rgb);
  ASSERT_EQ(lorq_image_cmptwidth(rgb.get(), 0), 13);
  ASSERT_EQ(lorq_image_cmptheight(rgb.get(), 2), 7);
  // With neutral chroma each RGB channel should equal luma. 128 / 255 lies about 0.002 above 0.5,
  // which moves blue by about 1.772 * 0.5 = 0.9 of a level; with rounding, two levels are allowed.
  std::vector<long> y = cmpt_samples(ycc.get(), 0);
  for (int c = 0; c < 3; ++c) {
    std::vector<long> v = cmpt_samples(rgb.get(), c);
    // Cb = Cr = 128 is neutral (half a step off 0.5).
    for (size_t i = 0; i < v.size(); ++i) ASSERT_NEAR(v[i], y[i], 2) << c << " " << i;
  }

  // Grey to sRGB gives three components; no profile or a missing channel fails.
  ProfPtr grey(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SGRAY));
  lorq_image_cmptparm_t g = {0, 0, 1, 1, 5, 3, 8, 0};
  ImagePtr gimg = make_image({g}, {LORQ_IMAGE_CT_GRAY_Y}, LORQ_CLRSPC_SGRAY);
  ImagePtr grgb(lorq_image_chclrspc(gimg.get(), srgb.get(), 0));
  ASSERT_TRUE(grgb);
  EXPECT_EQ(grgb->numcmpts_, 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(cmpt_samples(grgb.get(), c), cmpt_samples(gimg.get(), 0)) << c;
  ImagePtr gback(lorq_image_chclrspc(grgb.get(), grey.get(), 0));
  ASSERT_TRUE(gback);
  EXPECT_EQ(gback->numcmpts_, 1);
  EXPECT_EQ(gback->clrspc_, LORQ_CLRSPC_SGRAY);
  EXPECT_EQ(cmpt_samples(gback.get(), 0), cmpt_samples(gimg.get(), 0));
  // Retyping the only component as opacity leaves no grey channel to convert.
  lorq_image_setcmpttype(gimg.get(), 0, LORQ_IMAGE_CT_OPACITY);
  EXPECT_FALSE(ImagePtr(lorq_image_chclrspc(gimg.get(), srgb.get(), 0)));
  // Restores the type so that the next failure is due to the missing profile alone.
  lorq_image_setcmpttype(gimg.get(), 0, LORQ_IMAGE_CT_GRAY_Y);
  lorq_image_setcmprof(gimg.get(), nullptr);
  EXPECT_FALSE(ImagePtr(lorq_image_chclrspc(gimg.get(), srgb.get(), 0)));
}

// The transcoder's sRGB conversion, end to end on PNM files: sRGB stays
// as it is, grey becomes three equal channels of the same levels.
TEST(CmCli, ForceSrgb) {
  std::string ppm = "P6\n4 2\n255\n";
  for (int i = 0; i < 8; ++i) ppm += {char(i * 36), char(255 - i * 30), char(i * i * 3)};
  std::string pgm = "P5\n3 2\n255\n";
  for (int i = 0; i < 6; ++i) pgm += char(i * 51);
  // A plain PNM copy without the conversion. If even that fails, or its output has a different
  // length, the test is skipped, since a failure would say nothing about colour.
  lorqtest::RunResult probe = lorqtest::run_program("lorq", {"-t", "pnm", "-T", "pnm"}, ppm);
  if (probe.status != 0 || probe.out.size() != ppm.size())
    GTEST_SKIP() << "lorq cannot transcode PNM yet: " << probe.err;

  lorqtest::RunResult r = lorqtest::run_program("lorq", {"-t", "pnm", "-T", "pnm", "--force-srgb"}, ppm);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ppm);

  r = lorqtest::run_program("lorq", {"-t", "pnm", "-T", "pnm", "--force-srgb"}, pgm);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = "P6\n3 2\n255\n";
  // Each grey byte is repeated three times, and the header changes from P5 to P6.
  for (int i = 0; i < 6; ++i) want += std::string(3, char(i * 51));
  EXPECT_EQ(r.out, want);
}

// The note about the conversion appears only on request; a failed
// conversion is an error line.
TEST(CmCli, ForceSrgbMessages) {
  const std::string pgm = "P5\n2 1\n255\n\x10\xf0";
  // A MIF image has no colour space, so it cannot be converted.
  const std::string mif = "MIF\ncomponent tlx=0 tly=0 sampperx=1 samppery=1 width=2 height=1 prec=8 sgnd=0\nend\n" + pgm;
  const std::string note = "forcing conversion to sRGB\n";
  // Two components without a colour space, written as JP2: grey and a
  // component of no known type.
  const std::string mif2 = "MIF\ncomponent tlx=0 tly=0 sampperx=1 samppery=1 width=2 height=1 prec=8 sgnd=0\n"
                           "component tlx=0 tly=0 sampperx=1 samppery=1 width=2 height=1 prec=8 sgnd=0\nend\n" +
                           pgm + pgm;
  // The JP2 input is made by the program itself, so this step must succeed before the table of
  // cases can use it.
  const lorqtest::RunResult made = lorqtest::run_program("lorq", {"-t", "mif", "-T", "jp2"}, mif2);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string grey2 = made.out;
  const struct {
    const char *what;
    std::string input;
    std::vector<std::string> args;
    int status;
    bool hasnote;
    // Null where the wording is not pinned down; then only the exit status and the presence of the
    // note are checked.
    const char *err;  // the rest of standard error, when known exactly
  } cases[] = {
      {"default", pgm, {"-t", "pnm"}, 0, false, ""},
      {"debug level 1", pgm, {"-t", "pnm", "--debug-level", "1"}, 0, true, nullptr},
      {"verbose", pgm, {"-t", "pnm", "--verbose"}, 0, true, nullptr},
      {"no colour space", mif, {"-t", "mif"}, 1, false, "error: cannot convert to sRGB\n"},
      {"grey and a component of no known type", grey2, {"-t", "jp2"}, 0, false,
       "warning: the conversion to sRGB keeps the colour channels only: 1 other component (opacity or of no "
       "known type) left out\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> args = k.args;
    // Added to each case: PNM output, and -S to ask for the sRGB conversion.
    for (const char *a : {"-T", "pnm", "-S"}) args.push_back(a);
    lorqtest::RunResult r = lorqtest::run_program("lorq", args, k.input);
    EXPECT_EQ(r.status, k.status) << r.err;
    EXPECT_EQ(r.err.find(note) != std::string::npos, k.hasnote) << r.err;
    if (k.err) {
      EXPECT_EQ(r.err, k.err);
    }
  }
}

// The JP2 conformance files, grey ones included, rendered to sRGB by the
// transcoder match their reference renderings (grey references in every
// channel) within the listed tolerances; the grey references themselves,
// as greymaps, come through unchanged.
TEST(CmCli, ForceSrgbMatchesReferences) {
  LORQ_REQUIRE_DATA(dir, "jp2/tolerances.tsv");
  // Drops the file name and keeps the directory, against which the names in the list are resolved.
  dir = dir.substr(0, dir.rfind('/'));
  ASSERT_EQ(lorq_init(), 0);  // the format registry, for reading the PNM files
  std::istringstream lines(lorqtest::read_file(dir + "/tolerances.tsv"));
  const std::string out = lorqtest::scratch_path("cm_srgb.ppm");
  int n = 0, grey = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, ref;
    long peak = 0;
    double mse = 0;
    // Four fields separated by white space: input file, reference file, largest allowed error of a
    // sample and largest allowed mean squared error.
    fields >> file >> ref >> peak >> mse;
    SCOPED_TRACE(file);
    ++n;
    ImagePtr want = lorqtest::decode_file(dir + "/" + ref);
    ASSERT_TRUE(want);
    const int nref = lorq_image_numcmpts(want.get());
    std::vector<std::string> inputs = {file};
    // A grey reference is also run as an input of its own, to check that grey levels survive the
    // conversion exactly.
    if (nref == 1) {
      inputs.push_back(ref);
      ++grey;
    }
    for (const std::string &in : inputs) {
      SCOPED_TRACE(in);
      lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", dir + "/" + in, "-F", out, "-T", "pnm", "-S"});
      ASSERT_EQ(r.status, 0) << r.err;
      ImagePtr got = lorqtest::decode_file(out);
      ASSERT_TRUE(got);
      // The output has three channels even where the reference has one.
      ASSERT_EQ(lorq_image_numcmpts(got.get()), 3);
      const std::vector<long> *w = nullptr;
      std::vector<long> wants[3];
      for (int c = 0; c < nref; ++c) wants[c] = cmpt_samples(want.get(), c);
      for (int c = 0; c < 3; ++c) {
        // A grey reference has one plane, and all three output channels are compared with it.
        w = &wants[nref == 1 ? 0 : c];
        std::vector<long> g = cmpt_samples(got.get(), c);
        // Must hold before the loop below, which indexes both vectors by the size of g.
        ASSERT_EQ(g.size(), w->size());
        long pk = 0;
        double sum = 0;
        for (size_t i = 0; i < g.size(); ++i) {
          long e = std::labs(g[i] - (*w)[i]);
          pk = std::max(pk, e);
          sum += static_cast<double>(e) * e;
        }
        // A reference converted from itself must match exactly, so the listed tolerances do not
        // apply to it.
        if (in == ref) {
          EXPECT_EQ(pk, 0) << "channel " << c;
          continue;
        }
        EXPECT_LE(pk, peak) << "channel " << c;
        // The mean is taken per channel, so a bad channel is not hidden by two good ones. Two
        // errors of 3 in 100 samples give 18 / 100 = 0.18.
        EXPECT_LE(sum / static_cast<double>(g.size()), mse) << "channel " << c;
      }
    }
  }
  // Guards against a list that is cut short or not parsed, which would otherwise pass without
  // testing much. The number has to change along with the rows of the list.
  EXPECT_EQ(n, 5);
  // Makes sure the branch for grey references ran at least once.
  EXPECT_GE(grey, 1);
}

}  // namespace
