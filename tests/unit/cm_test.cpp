// Colour profiles, transforms and image colour-space conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_malloc.h"
#include "testsupport.h"

namespace {

// Checks colour profiles and transforms at rising levels: one sample through a profile's steps,
// single tone curves, integer pixel maps, whole images and finally the command-line program. Slot
// 0 of pxformseqs holds a profile's forward sequence and slot 4 its reverse one, and steps are
// shared by reference count, which several tests read directly. Owning handles sit in unique_ptr
// types, so an ASSERT that returns early from a test still releases them. The sRGB round trips
// rest on one property: results are truncated to integers, so a sample comes back equal or one
// lower.
struct ProfDel {
  void operator()(lorq_cmprof_t *p) const { lorq_cmprof_destroy(p); }
};
typedef std::unique_ptr<lorq_cmprof_t, ProfDel> ProfPtr;

// Runs a profile's forward sequence (device to connection space) on one sample.
std::vector<double> forward(const lorq_cmprof_t *prof, std::vector<double> v) {
  // The forward sequence must exist; callers check the profile itself first, not this slot.
  const lorq_cmpxformseq_t *seq = prof->pxformseqs[LORQ_CMPROF_FWDSLOT(0)];
  // The arrays hold one sample of up to 8 channels, so neither the input nor the output of a step
  // may be wider than that.
  double a[8] = {}, b[8] = {};
  std::copy(v.begin(), v.end(), a);
  double *cur = a, *other = b;
  int n = static_cast<int>(v.size());
  for (int i = 0; i < seq->numpxforms; ++i) {
    lorq_cmpxform_t *p = seq->pxforms[i];
    // Channel counts have to chain: what one step puts out is what the next one takes in.
    EXPECT_EQ(p->numinchans, n);
    // A failing step gives an empty vector, which the caller notices as a wrong size.
    if (p->ops->apply(p, cur, other, 1)) return {};
    // After the swap cur holds the newest result and the older buffer is free to be overwritten,
    // so no step reads and writes the same array.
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
      // One reference belongs to the original's sequence and one to the copy's, so destroying
      // either profile leaves the step alive for the other.
      EXPECT_EQ(p->pxformseqs[s]->pxforms[0]->refcnt, 2);
    }
  }
  // These spaces have no built-in profile, so creation gives null. The temporary ProfPtr would
  // still release a profile returned by mistake.
  for (int cs : {LORQ_CLRSPC_GENRGB, LORQ_CLRSPC_GENGRAY, LORQ_CLRSPC_CIEXYZ, LORQ_CLRSPC_UNKNOWN})
    EXPECT_FALSE(ProfPtr(lorq_cmprof_createfromclrspc(cs))) << cs;
}

TEST(CmProfile, SrgbToXyz) {
  ProfPtr p(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(p);
  // The rows for pure red, green and blue give the columns of the matrix, and white gives their
  // sum: Y is 0.2225 + 0.7169 + 0.0606 = 1.0. The half-grey row tests the curve: ((0.5 + 0.055) /
  // 1.055) ^ 2.4 is about 0.2140, which then scales the white point.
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


using lorqtest::ImagePtr;
using lorqtest::cmpt_samples;

struct XformDel {
  void operator()(lorq_cmxform_t *p) const { lorq_cmxform_destroy(p); }
};
typedef std::unique_ptr<lorq_cmxform_t, XformDel> XformPtr;

// The result only borrows the vector's storage, so the vector must outlive it and must not be
// resized meanwhile. An empty vector gives a count of 0.
lorq_icccurv_t make_curv(std::vector<uint16_t> &ents) {
  return {static_cast<uint32_t>(ents.size()), ents.data()};
}

TEST(CmCurve, TablesLookupAndInversion) {
  // The three inputs cover the three readings of a curve: no entries is the identity, one entry is
  // a gamma in 8.8 fixed point (0x0100 is 1.0), and more entries are samples spread evenly over 0
  // to 1.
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
  for (int k = 0; k < 256; ++k) EXPECT_DOUBLE_EQ(lut.data[k], k / 255.0);
  // 0.3 falls at position 0.3 * 255 = 76.5, midway between entries 76 and 77, so this passes only
  // with linear interpolation.
  EXPECT_NEAR(lorq_cmshapmatlut_lookup(&lut, 0.3), 0.3, 1e-12);

  c = make_curv(four);
  ASSERT_EQ(lorq_cmshapmatlut_set(&lut, &c), 0);
  ASSERT_EQ(lut.size, 4);
  EXPECT_EQ(lorq_cmshapmatlut_lookup(&lut, 1.0), 1.0);
  // Arguments outside 0 to 1 are clamped to the end entries rather than extrapolated.
  EXPECT_EQ(lorq_cmshapmatlut_lookup(&lut, 1.5), 1.0);
  EXPECT_EQ(lorq_cmshapmatlut_lookup(&lut, -0.1), 0.0);
  // Position 0.5 * 3 = 1.5 lies midway between entry 1, which is 0, and entry 2, which is 32768 /
  // 65535; the result is half of the latter.
  EXPECT_NEAR(lorq_cmshapmatlut_lookup(&lut, 0.5), 32768 / 65535.0 / 2, 1e-9);
  // The inverse has 5 entries, for y = 0, 0.25, 0.5, 0.75 and 1. Entries 0 and 1 of the forward
  // table are both 0, so y = 0 matches the whole stretch from x = 0 to 1/3.
  ASSERT_EQ(lorq_cmshapmatlut_invert(&inv, &lut, 5), 0);
  ASSERT_EQ(inv.size, 5);
  EXPECT_NEAR(inv.data[0], 1.0 / 6, 1e-12);  // middle of the flat run at 0
  EXPECT_NEAR(inv.data[4], 1.0, 1e-12);
  // y = 0.5 lies just below entry 2 (32768 / 65535).
  EXPECT_NEAR(inv.data[2], 1.0 / 3 + (0.5 / (32768 / 65535.0)) / 3, 1e-9);
  // Entry 3 of the inverse is the x for y = 0.75, so looking it up in the forward table has to
  // give 0.75 again.
  EXPECT_NEAR(lorq_cmshapmatlut_lookup(&lut, inv.data[3]), 0.75, 1e-9);

  // The drop from 40000 to 30000 means some outputs have more than one input, so the table has no
  // inverse.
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
  // Forward, the YCbCr matrix is step 0 and the other step follows it; in reverse the order is
  // turned round, so the matching matrix is step 1.
  ASSERT_EQ(f->numpxforms, 2);
  ASSERT_EQ(r->numpxforms, 2);
  lorq_cmpxform_t *ycc = f->pxforms[0];
  // Two interleaved samples of three channels. The first is white with neutral chroma, the second
  // has Cb - 0.5 = -0.3 and Cr - 0.5 = 0.4.
  double in[6] = {1, 0.5, 0.5, 0.3, 0.2, 0.9}, out[6];
  // The last argument counts samples, not values: 2 samples are 6 doubles.
  ASSERT_EQ(ycc->ops->apply(ycc, in, out, 2), 0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], 1.0, 1e-12);
  EXPECT_NEAR(out[3], 0.3 + 1.402 * 0.4, 1e-12);
  // This blue value is about -0.23. The step must not clamp it, or the reverse step below could
  // not restore the input.
  EXPECT_NEAR(out[5], 0.3 + 1.772 * -0.3, 1e-12);
  // The reverse step undoes it: offsets 0, 0.5, 0.5.
  lorq_cmpxform_t *rev = r->pxforms[1];
  // Column 3 of the matrix holds the offset added to each output channel.
  EXPECT_NEAR(rev->data.shapmat.mat[1][3], 0.5, 1e-6);
  // Input and output are the same array here, so the step has to read a whole sample before it
  // writes one.
  ASSERT_EQ(rev->ops->apply(rev, out, out, 2), 0);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[i], in[i], 1e-9);
  // The sYCC profile carries the sRGB ICC profile.
  lorq_iccprof_t *icc = lorq_iccprof_createfromcmprof(p.get());
  ASSERT_TRUE(icc);
  EXPECT_EQ(icc->hdr.colorspc, LORQ_ICC_CS_RGB);
  lorq_iccprof_destroy(icc);
}

// An ICC profile that is not of the shaper-matrix kind, or unusable.
TEST(CmProfile, UnusableIccProfiles) {
  // Builds a built-in ICC profile, lets the caller change it and converts the result. The ICC
  // profile is destroyed before the colour profile is returned, so the latter has to stand on its
  // own.
  auto edited = [](lorq_clrspc_t base, auto edit) {
    lorq_iccprof_t *icc = lorq_iccprof_createfromclrspc(base);
    edit(icc);
    lorq_cmprof_t *p = lorq_cmprof_createfromiccprof(icc);
    lorq_iccprof_destroy(icc);
    return ProfPtr(p);
  };
  // The unedited profile converts, which ties the failures below to the edits.
  EXPECT_TRUE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *) {}));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) { i->hdr.colorspc = LORQ_ICC_CS_CMYK; }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) { i->hdr.refcolorspc = LORQ_ICC_CS_RGB; }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) {
    // Setting an attribute to null deletes it, which leaves the green tone curve missing.
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_GTRC, nullptr);
  }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SGRAY, [](lorq_iccprof_t *i) {
    // getattr returns a reference of its own, and setattr takes another for the profile; hence the
    // destroy after the set.
    lorq_iccattrval_t *w = lorq_iccprof_getattr(i, LORQ_ICC_TAG_WTPT);
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_KTRC, w);  // mistyped tone curve
    lorq_iccattrval_destroy(w);
  }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) {  // singular colorants
    lorq_iccattrval_t *r = lorq_iccprof_getattr(i, LORQ_ICC_TAG_RXYZ);
    // With green equal to red the matrix has two equal columns and a determinant of zero, so it
    // cannot be inverted for the reverse direction.
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_GXYZ, r);
    lorq_iccattrval_destroy(r);
  }));
  EXPECT_FALSE(edited(LORQ_CLRSPC_SRGB, [](lorq_iccprof_t *i) {  // decreasing tone curve
    lorq_iccattrval_t *c = lorq_iccattrval_create(LORQ_ICC_TYPE_CURV);
    c->data.curv.numents = 3;
    // Three 16-bit entries take 6 bytes. The array now belongs to the attribute value and is not
    // freed here.
    c->data.curv.ents = static_cast<uint16_t *>(lorq_malloc(6));
    c->data.curv.ents[0] = 0;
    c->data.curv.ents[1] = 50000;
    c->data.curv.ents[2] = 40000;
    lorq_iccprof_setattr(i, LORQ_ICC_TAG_BTRC, c);
    lorq_iccattrval_destroy(c);
  }));
}

// Owns n sample planes and describes them as a pixel map. The pointers run from map to fmts and
// from fmts into bufs, so a copied Pixmap would still point at the original's storage, and a plane
// must not be reallocated after construction.
struct Pixmap {
  std::vector<std::vector<long>> bufs;
  std::vector<lorq_cmcmptfmt_t> fmts;
  lorq_cmpixmap_t map;
  Pixmap(int n, int w, int h, int prec = 8, int sgnd = 0) : bufs(n, std::vector<long>(size_t(w) * h)) {
    for (auto &b : bufs) fmts.push_back({b.data(), prec, sgnd, w, h});
    // Taken after the loop, because push_back can move the array of formats.
    map = {n, fmts.data()};
  }
};

TEST(CmXform, SrgbToSrgbTruncates) {
  ProfPtr p(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(p);
  // The same profile serves as input and output, so the path runs from sRGB to the connection
  // space and back.
  XformPtr x(lorq_cmxform_create(p.get(), p.get(), nullptr, LORQ_CMXFORM_OP_FWD, 0, 0));
  ASSERT_TRUE(x);
  EXPECT_EQ(p->pxformseqs[0]->pxforms[0]->refcnt, 2);  // shared with the transform
  // Every 8-bit triple of a coarse lattice, plus all grey levels: more
  // than one work buffer.
  Pixmap in(3, 64, 80), out(3, 64, 80);
  size_t n = 0;
  // The lattice has 18 * 18 * 6 = 1944 triples. The 256 grey levels bring it to 2200 of the 64 *
  // 80 = 5120 samples, and the rest stay black.
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 51) {
        in.bufs[0][n] = r, in.bufs[1][n] = g, in.bufs[2][n] = b;
        ++n;
      }
  for (int v = 0; v < 256 && n < in.bufs[0].size(); ++v, ++n) in.bufs[0][n] = in.bufs[1][n] = in.bufs[2][n] = v;
  ASSERT_EQ(lorq_cmxform_apply(x.get(), &in.map, &out.map), 0);
  int exact = 0;
  for (size_t i = 0; i < in.bufs[0].size(); ++i)
    for (int c = 0; c < 3; ++c) {
      // A difference of 1 is the truncation; an output above its input, or 2 below it, fails.
      long d = in.bufs[c][i] - out.bufs[c][i];
      ASSERT_TRUE(d == 0 || d == 1) << i << " " << c << " " << in.bufs[c][i] << " -> " << out.bufs[c][i];
      exact += d == 0;
    }
  EXPECT_GT(exact, 0);
  // Errors: a sample out of range, maps that do not match.
  in.bufs[1][7] = 256;
  EXPECT_EQ(lorq_cmxform_apply(x.get(), &in.map, &out.map), -1);
  // Back in range, so that the next two failures can only come from the shape of the maps.
  in.bufs[1][7] = 0;
  // The first is one row too short for the input; the second has two channels where the transform
  // takes three.
  Pixmap small(3, 64, 79), two(2, 64, 80);
  EXPECT_EQ(lorq_cmxform_apply(x.get(), &in.map, &small.map), -1);
  EXPECT_EQ(lorq_cmxform_apply(x.get(), &two.map, &out.map), -1);
  // Signed samples map onto the same scale, shifted by half.
  Pixmap sin(3, 2, 1, 8, 1), sout(3, 2, 1, 8, 1);
  // The ends of the signed 8-bit range stand for 0.0 and 1.0. Black has to come back exactly,
  // while white may truncate from 127 to 126. The lists have as many items as the planes already
  // hold.
  for (int c = 0; c < 3; ++c) sin.bufs[c] = {-128, 127};
  ASSERT_EQ(lorq_cmxform_apply(x.get(), &sin.map, &sout.map), 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(sout.bufs[c][0], -128);
    EXPECT_GE(sout.bufs[c][1], 126);
  }
}

TEST(CmXform, GreyAndConnectionSpaces) {
  ProfPtr grey(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SGRAY)), rgb(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(grey && rgb);
  XformPtr x(lorq_cmxform_create(grey.get(), rgb.get(), nullptr, LORQ_CMXFORM_OP_FWD, 2, 0));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->numinchans, 1);
  EXPECT_EQ(x->numoutchans, 3);
  Pixmap in(1, 256, 1), out(3, 256, 1);
  for (int v = 0; v < 256; ++v) in.bufs[0][v] = v;
  ASSERT_EQ(lorq_cmxform_apply(x.get(), &in.map, &out.map), 0);
  for (int v = 0; v < 256; ++v) {
    // Gamma 1.8 to the sRGB curve, on the neutral axis.
    double lin = std::pow(v / 255.0, 461 / 256.0);
    double s = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.bufs[c][v], s * 255, 1.5) << v;
  }
  // The reverse operation, sRGB back to grey, undoes it within truncation.
  XformPtr back(lorq_cmxform_create(grey.get(), rgb.get(), nullptr, LORQ_CMXFORM_OP_REV, 0, 0));
  ASSERT_TRUE(back);
  Pixmap g(1, 256, 1);
  ASSERT_EQ(lorq_cmxform_apply(back.get(), &out.map, &g.map), 0);
  // Levels near black are left out because one sRGB step there spans several grey levels: sRGB 1
  // corresponds to a grey of about 2.8, so losing a single step to truncation already exceeds the
  // tolerance.
  for (int v = 16; v < 256; ++v) EXPECT_NEAR(g.bufs[0][v], v, 2) << v;

  // Different connection spaces, unknown operations and intents fail.
  ProfPtr lab(lorq_cmprof_copy(rgb.get()));
  // Only the copy's field changes; grey still refers to CIEXYZ, so the two profiles no longer meet
  // in one space.
  lab->refclrspc = LORQ_CLRSPC_CIELAB;
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(grey.get(), lab.get(), nullptr, LORQ_CMXFORM_OP_FWD, 0, 0)));
  // The proofing operation is refused even though a proofing profile is supplied.
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(rgb.get(), rgb.get(), rgb.get(), LORQ_CMXFORM_OP_PROOF, 0, 0)));
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(rgb.get(), rgb.get(), nullptr, 7, 0, 0)));
  EXPECT_FALSE(XformPtr(lorq_cmxform_create(rgb.get(), rgb.get(), nullptr, LORQ_CMXFORM_OP_FWD, 4, 0)));
}

// Creates an image with one type per component, so types must be as long as parms, fills it with a
// pattern and attaches the built-in profile of clrspc. Returns null if the image cannot be
// created.
ImagePtr make_image(const std::vector<lorq_image_cmptparm_t> &parms, const std::vector<int> &types,
                  lorq_clrspc_t clrspc) {
  ImagePtr img(lorq_image_create(static_cast<int>(parms.size()), parms.data(), clrspc));
  if (!img) return img;
  for (size_t c = 0; c < parms.size(); ++c) {
    lorq_image_setcmpttype(img.get(), static_cast<int>(c), types[c]);
    std::vector<long> v(size_t(parms[c].width) * parms[c].height);
    // 37 is odd, so a plane runs through all 256 values before repeating, and c * 91 shifts the
    // pattern per component. The values assume 8-bit unsigned samples.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<long>((i * 37 + c * 91) % 256);
    lorq_image_writecmpt2(img.get(), static_cast<int>(c), 0, 0, parms[c].width, parms[c].height, v.data());
  }
  // The new profile is handed to the image and not destroyed here.
  lorq_image_setcmprof(img.get(), lorq_cmprof_createfromclrspc(clrspc));
  return img;
}

TEST(CmImage, ChangeColourSpace) {
  ProfPtr srgb(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(srgb);
  // sRGB with an opacity plane: converts to itself within truncation, the
  // opacity is dropped, the input is left alone.
  lorq_image_cmptparm_t full = {0, 0, 1, 1, 13, 7, 8, 0};
  // The components are stored as opacity, blue, red, green, so the conversion has to find its
  // channels by type and not by position.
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
  // The output needs a profile object of its own, since srgb stays owned by this test.
  EXPECT_NE(out->cmprof_, srgb.get());
  EXPECT_EQ(img->numcmpts_, 4);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(lorq_image_cmpttype(out.get(), k), LORQ_IMAGE_CT_COLOR(k));
    EXPECT_EQ(lorq_image_cmptprec(out.get(), k), 8);
    // Maps output channel k to its place in the shuffled input: red is component 2, green 3 and
    // blue 1.
    std::vector<long> a = cmpt_samples(img.get(), k == 2 ? 1 : k + 2), b = cmpt_samples(out.get(), k);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(a[i] == b[i] || a[i] == b[i] + 1) << k << " " << i;
  }

  // Subsampled chroma: resampled to the finest grid first.
  lorq_image_cmptparm_t half = {0, 0, 2, 2, 7, 4, 8, 0};
  // With a step of 2, chroma covers the 13 by 7 luma grid in 7 by 4 samples, both rounded up.
  ImagePtr ycc = make_image({full, half, half},
                          {LORQ_IMAGE_CT_COLOR(0), LORQ_IMAGE_CT_COLOR(1), LORQ_IMAGE_CT_COLOR(2)},
                          LORQ_CLRSPC_SYCBCR);
  ASSERT_TRUE(ycc && ycc->cmprof_);
  for (int c = 1; c < 3; ++c) {
    // Overwrites the 7 * 4 = 28 patterned chroma samples, leaving luma as the only thing that
    // varies.
    std::vector<long> mid(28, 128);
    lorq_image_writecmpt2(ycc.get(), c, 0, 0, 7, 4, mid.data());
  }
  ImagePtr rgb(lorq_image_chclrspc(ycc.get(), srgb.get(), 0));
  ASSERT_TRUE(rgb);
  ASSERT_EQ(lorq_image_cmptwidth(rgb.get(), 0), 13);
  ASSERT_EQ(lorq_image_cmptheight(rgb.get(), 2), 7);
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
  ImagePtr gback(lorq_image_chclrspc(grgb.get(), grey.get(), 0));
  ASSERT_TRUE(gback);
  EXPECT_EQ(gback->numcmpts_, 1);
  EXPECT_EQ(gback->clrspc_, LORQ_CLRSPC_SGRAY);
  // With its only component marked as opacity, the image has no grey channel to convert.
  lorq_image_setcmpttype(gimg.get(), 0, LORQ_IMAGE_CT_OPACITY);
  EXPECT_FALSE(ImagePtr(lorq_image_chclrspc(gimg.get(), srgb.get(), 0)));
  // The type is restored first, so that the second failure is due to the missing profile alone.
  lorq_image_setcmpttype(gimg.get(), 0, LORQ_IMAGE_CT_GRAY_Y);
  lorq_image_setcmprof(gimg.get(), nullptr);
  EXPECT_FALSE(ImagePtr(lorq_image_chclrspc(gimg.get(), srgb.get(), 0)));
}

// The transcoder's sRGB conversion, end to end on PNM files.
TEST(CmCli, ForceSrgb) {
  std::string ppm = "P6\n4 2\n255\n";
  // Each expression stays within a byte up to i = 7: 252, 45 and 147.
  for (int i = 0; i < 8; ++i) ppm += {char(i * 36), char(255 - i * 30), char(i * i * 3)};
  std::string pgm = "P5\n3 2\n255\n";
  for (int i = 0; i < 6; ++i) pgm += char(i * 51);
  // A plain transcode without conversion comes first; if that does not work, the test is skipped
  // instead of blaming the colour code.
  lorqtest::RunResult probe = lorqtest::run_program("lorq", {"-t", "pnm", "-T", "pnm"}, ppm);
  if (probe.status != 0 || probe.out.size() != ppm.size())
    GTEST_SKIP() << "lorq cannot transcode PNM yet: " << probe.err;

  lorqtest::RunResult r = lorqtest::run_program("lorq", {"-t", "pnm", "-T", "pnm", "--force-srgb"}, ppm);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), ppm.size());
  // The header "P6\n4 2\n255\n" is 11 bytes long, so the samples start at offset 11.
  EXPECT_EQ(r.out.substr(0, 11), ppm.substr(0, 11));
  for (size_t i = 11; i < ppm.size(); ++i) {
    // The casts matter where char is signed: samples of 128 and more would otherwise compare as
    // negative numbers.
    int d = static_cast<unsigned char>(ppm[i]) - static_cast<unsigned char>(r.out[i]);
    EXPECT_TRUE(d == 0 || d == 1) << i;
  }

  r = lorqtest::run_program("lorq", {"-t", "pnm", "-T", "pnm", "--force-srgb"}, pgm);
  ASSERT_EQ(r.status, 0) << r.err;
  // Grey input comes out as a P6 file, since the sRGB result has three components: 6 pixels give
  // 18 bytes.
  ASSERT_EQ(r.out.substr(0, 11), "P6\n3 2\n255\n");
  ASSERT_EQ(r.out.size(), 11u + 18u);
  for (int i = 0; i < 6; ++i) {
    int rr = static_cast<unsigned char>(r.out[11 + 3 * i]);
    for (int c = 1; c < 3; ++c) EXPECT_NEAR(static_cast<unsigned char>(r.out[11 + 3 * i + c]), rr, 1);
  }
  EXPECT_EQ(static_cast<unsigned char>(r.out[11]), 0);
  // Offset 15 is the red byte of the last pixel, whose grey was 5 * 51 = 255; truncation may leave
  // 254.
  EXPECT_GE(static_cast<unsigned char>(r.out[11 + 15]), 254);
}

}  // namespace
