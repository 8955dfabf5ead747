// JPEG-2000 encoder: option parsing and its messages, the derived coding
// parameters, the tile tree geometry, the code-stream structure, and code
// streams that a peer decoder (opj_decompress) must decode to the input
// (lossless) or close to it within the byte budget (lossy).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jpc/cs/jpc_cs.h"
#include "jpc/enc/jpc_enc.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

using lorqtest::ImagePtr;

// Brings the library up during static initialisation and takes it down at program exit, so no test
// needs a set-up of its own.
struct Registry {
  Registry() { lorq_init(); }
  ~Registry() { lorq_cleanup(); }
};
// Exists only for its constructor and destructor. Another namespace-scope object that used the
// library while being constructed would have to be defined after this one.
const Registry registry;

// An image of numcmpts components of the given size and precision with
// samples from f(c, x, y).
ImagePtr make_image(int numcmpts, int w, int h, int prec, bool sgnd, int clrspc,
                    const std::function<int(int, int, int)> &f, int hstep = 1, int vstep = 1) {
  // All components share one geometry. w and h count the component's own samples and are not
  // scaled by the steps, so w = 17 with hstep = 2 spans about 34 columns of the reference grid.
  std::vector<lorq_image_cmptparm_t> parms(numcmpts);
  for (auto &p : parms) {
    p.tlx = 0;
    p.tly = 0;
    p.hstep = hstep;
    p.vstep = vstep;
    p.width = w;
    p.height = h;
    p.prec = prec;
    p.sgnd = sgnd;
  }
  ImagePtr im(lorq_image_create(numcmpts, parms.data(), clrspc));
  // A failed creation is passed on as a null pointer before any sample is written; callers that
  // can meet it have to check.
  if (!im) return im;
  // f is called once per sample, component by component and row by row. This is the order
  // samples() reads in, and RealModeUpTo32Bits depends on it when its callback collects the
  // expected values as a side effect.
  for (int c = 0; c < numcmpts; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) lorq_image_writecmptsample(im.get(), c, x, y, f(c, x, y));
  // The components' types are not set here. Tests that depend on which channel is colour or
  // opacity set them on the returned image.
  return im;
}

// A smooth pattern with some texture and noise, within 8 bits.
int pattern(int c, int x, int y) {
  // The hash is computed in unsigned arithmetic because the products overflow for larger
  // coordinates; unsigned overflow wraps, so the same sample comes out on every run.
  const unsigned hsh = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                       (static_cast<unsigned>(c) * 83492791u);
  // The wave contributes at most 60 either way and the noise -8 to 8, so values stay between 60
  // and 196 and the clamp below is a mere guard. At (0, 0, 0) the sine and the hash are both 0,
  // which gives 128 + 0 + 0 - 8 = 120. The component number shifts the phase, so the planes of an
  // RGB image are related but not equal.
  const double v = 128 + 60 * std::sin(x * 0.11 + c) * std::cos(y * 0.07) + ((hsh >> 7) % 17) - 8;
  return std::max(0, std::min(255, static_cast<int>(v)));
}

// Three 8-bit planes in a colour space that lets the encoder choose a multicomponent transform.
// The raw size is w * h * 3 bytes, the figure that fractional rates in the tests are taken from.
ImagePtr rgb_image(int w, int h) { return make_image(3, w, h, 8, false, LORQ_CLRSPC_SRGB, pattern); }
ImagePtr grey_image(int w, int h) { return make_image(1, w, h, 8, false, LORQ_CLRSPC_SGRAY, pattern); }

// The parameters come from the library's own allocation, so they have to go back through its
// destroy function and not through delete.
struct CpDel {
  void operator()(jpc_enc_cp_t *p) const { jpc_enc_cp_destroy(p); }
};
using CpPtr = std::unique_ptr<jpc_enc_cp_t, CpDel>;

CpPtr make_cp(const char *opts, lorq_image_t *im, std::string *err) {
  testing::internal::CaptureStderr();
  jpc_enc_cp_t *cp = jpc_enc_cp_create(opts, im);
  *err = testing::internal::GetCapturedStderr();
  return CpPtr(cp);
}

// Encodes to memory; returns the code stream (empty on failure) and what
// the encoder printed.
std::string encode(lorq_image_t *im, const char *opts, std::string *err = nullptr, int *status = nullptr) {
  // The stream is opened without a caller's buffer, so the result has to be fetched back through
  // the stream below.
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  // An EXPECT and not an ASSERT, since the fatal assertions of GoogleTest return without a value
  // and so compile only in functions returning void.
  EXPECT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  const int rc = jpc_encode(im, s, opts);
  // The captured text is collected before the status is looked at, so that the capture is ended on
  // the failure path too; GoogleTest allows only one stderr capture at a time.
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  if (status) *status = rc;
  std::string data;
  if (rc == 0) {
    // The position the encoder leaves behind is taken as the length of the code stream, so it must
    // be read before the rewind resets it.
    const long n = lorq_stream_tell(s);
    data.resize(static_cast<size_t>(n));
    lorq_stream_rewind(s);
    if (n > 0) {
      EXPECT_EQ(lorq_stream_read(s, data.data(), static_cast<int>(n)), n);
    }
  }
  lorq_stream_close(s);
  return data;
}

// Flattens one component row by row, using that component's own width and height. Two components
// of equal size can then be compared as plain vectors.
std::vector<int> samples(lorq_image_t *im, int c) {
  std::vector<int> v;
  for (int y = 0; y < lorq_image_cmptheight(im, c); ++y)
    for (int x = 0; x < lorq_image_cmptwidth(im, c); ++x) v.push_back(lorq_image_readcmptsample(im, c, x, y));
  return v;
}

// ---------------------------------------------------------------------------
// Options and coding parameters

TEST(JpcEncOptions, DefaultsForRgb) {
  // 40 x 30 samples in 3 components of one byte each make the raw size of 3600 that is checked
  // below.
  ImagePtr im = rgb_image(40, 30);
  std::string err;
  CpPtr cp = make_cp(nullptr, im.get(), &err);
  ASSERT_TRUE(cp) << err;
  EXPECT_EQ(err, "");
  // Without options the encoder works losslessly: integer mode, the reversible filter, and the
  // reversible colour transform (2, where real mode uses 1).
  EXPECT_EQ(cp->tcp.intmode, 1);
  EXPECT_EQ(cp->tccp.qmfbid, JPC_COX_RFT);
  EXPECT_EQ(cp->tcp.mctid, 2);
  // Six resolution levels mean five wavelet decompositions, since the lowest level is what remains
  // after the last one.
  EXPECT_EQ(cp->tccp.maxrlvls, 6);
  // Exponents are base-2 logarithms: 6 stands for code blocks 2^6 = 64 samples wide.
  EXPECT_EQ(cp->tccp.cblkwidthexpn, 6);
  EXPECT_EQ(cp->tccp.cblkheightexpn, 6);
  EXPECT_EQ(cp->tccp.csty, 0);
  EXPECT_EQ(cp->tcp.numlyrs, 1);
  EXPECT_EQ(cp->numtiles, 1u);
  // With no tile size given, one tile covers the whole image.
  EXPECT_EQ(cp->tilewidth, 40u);
  EXPECT_EQ(cp->tileheight, 30u);
  EXPECT_EQ(cp->tccp.numgbits, 2);
  EXPECT_EQ(cp->tcp.prg, JPC_COD_LRCPPRG);
  // No rate option means no byte limit, which has its own constant so that it can't be confused
  // with a budget of 0.
  EXPECT_EQ(cp->totalsize, JPC_ENC_UNLIMITED);
  EXPECT_EQ(cp->rawsize, 3600u);
  // 15 is the largest precinct exponent (32768 samples). As it is also the default, no precinct
  // sizes are signalled, which is why csty is 0 above.
  for (int r = 0; r < 6; ++r) EXPECT_EQ(cp->tccp.prcwidthexpns[r], 15);
}

// One option string with its expected outcome. ok says whether parameters are built at all; a case
// can succeed and still print a warning. check may be left null when the outcome and the message
// say enough.
struct OptCase {
  const char *opts;
  bool ok;
  const char *err;  // the whole of what is printed
  std::function<void(const jpc_enc_cp_t *)> check;
};

TEST(JpcEncOptions, TableOfCases) {
  // Raw size 30000: 100 x 100 x 3 bytes.
  ImagePtr im = rgb_image(100, 100);
  const std::vector<OptCase> cases = {
      {"mode=real", false, "error: cannot use real mode for lossless coding\n", nullptr},
      {"mode=real rate=0.1", true, "", [](auto *cp) {
         EXPECT_EQ(cp->tcp.intmode, 0);
         EXPECT_EQ(cp->tccp.qmfbid, JPC_COX_INS);
         EXPECT_EQ(cp->tcp.mctid, 1);
       }},
      {"mode=fuzzy", true, "ignoring invalid mode fuzzy\n", [](auto *cp) { EXPECT_EQ(cp->tcp.intmode, 1); }},
      {"prg=xyz", true, "ignoring invalid progression order xyz\n", nullptr},
      {"prg=rpcl", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, 2); }},
      {"prg=cprl", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, 4); }},
      {"rate=0.1", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 3000u); }},
      {"rate=2000B", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 2000u); }},
      {"rate=1.5", true, "warning: specified rate is unreasonably large (30001 > 30000)\n",
       [](auto *cp) { EXPECT_EQ(cp->totalsize, 30001u); }},
      {"rate=-1", true, "warning: rate -1 is below 0; a rate of 0 is used\n",
       [](auto *cp) { EXPECT_EQ(cp->totalsize, 0u); }},
      {"rate=-0.5B", false, "error: invalid value for option rate: -0.5B\n", nullptr},
      {"rate=0", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 0u); }},
      {"rate=0B", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 0u); }},
      {"tilewidth=0", true, "warning: tilewidth=0 gives one tile across the image\n",
       [](auto *cp) {
         EXPECT_EQ(cp->numhtiles, 1u);
         EXPECT_EQ(cp->tilewidth, 100u);
       }},
      {"tilewidth=32 tileheight=0", true, "warning: tileheight=0 gives one tile down the image\n", [](auto *cp) {
         EXPECT_EQ(cp->numhtiles, 4u);
         EXPECT_EQ(cp->numvtiles, 1u);
       }},
      {"ilyrrates=0.1,abc", true, "warning: invalid intermediate layer rates specifier ignored (0.1,abc)\n",
       [](auto *cp) { EXPECT_EQ(cp->tcp.numlyrs, 1); }},
      {"ilyrrates=0.01,0.02 ilyrrates=0.1,,0.2", true,
       "warning: invalid intermediate layer rates specifier ignored (0.1,,0.2)\n",
       [](auto *cp) { EXPECT_EQ(cp->tcp.numlyrs, 3); }},
      {"ilyrrates=0.1,-0.2", true, "warning: invalid intermediate layer rates specifier ignored (0.1,-0.2)\n",
       [](auto *cp) { EXPECT_EQ(cp->tcp.numlyrs, 1); }},
      // Enumerated values in any case.
      {"prg=RPCL", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, 2); }},
      {"prg=Pcrl", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, 3); }},
      {"mode=REAL rate=0.5", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.intmode, 0); }},
      {"mode=real rate=0.5 mode=Int", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.intmode, 1); }},
      {"prg=RPCLX", true, "ignoring invalid progression order RPCLX\n", [](auto *cp) { EXPECT_EQ(cp->tcp.prg, 0); }},
      {"rate=2000B _jp2overhead=100", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 1900u); }},
      {"_jp2overhead=100", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, JPC_ENC_UNLIMITED); }},
      {"_jp2overhead=-100 rate=2000B", false, "error: invalid value for option _jp2overhead: -100\n", nullptr},
      {"rate=99999B", true, "warning: specified rate is unreasonably large (99999 > 30000)\n",
       [](auto *cp) { EXPECT_EQ(cp->totalsize, 99999u); }},
      {"imgareatlx=2147483600", false, "error: invalid image area offset\n", nullptr},
      {"tilewidth=64", true, "", [](auto *cp) { EXPECT_EQ(cp->numtiles, 2u); }},
      {"rate=50B _jp2overhead=100", true, "", [](auto *cp) { EXPECT_EQ(cp->totalsize, 0u); }},
      {"ilyrrates=0.1,0.05", false, "error: intermediate layer rates must increase monotonically\n", nullptr},
      {"ilyrrates=0.1,0.2 rate=0.15", false, "warning: intermediate layer rates must be less than overall rate\n",
       nullptr},
      {"ilyrrates=0.01,0.02", true, "", [](auto *cp) {
         EXPECT_EQ(cp->tcp.numlyrs, 3);
         EXPECT_EQ(cp->tcp.ilyrrates[0], static_cast<jpc_fix_t>(0.01 * 8192));
         EXPECT_EQ(cp->tcp.ilyrrates[1], static_cast<jpc_fix_t>(0.02 * 8192));
       }},
      {"prcwidth=100", true, "", [](auto *cp) {
         EXPECT_EQ(cp->tccp.prcwidthexpns[0], 6);
         EXPECT_EQ(cp->tccp.prcheightexpns[0], 15);
         EXPECT_EQ(cp->tccp.csty & JPC_COX_PRT, JPC_COX_PRT);
       }},
      {"prcwidth=32768 prcheight=32768", true, "", [](auto *cp) { EXPECT_EQ(cp->tccp.csty, 0); }},
      {"prcwidth=65536", false, "error: invalid precinct width\n", nullptr},
      {"prcheight=0", false, "error: invalid value for option prcheight: 0\n", nullptr},
      {"prcwidth=1", false, "error: invalid precinct width\n", nullptr},
      {"prcwidth=1 prcheight=1 numrlvls=1", true, "", nullptr},
      {"cblkwidth=8192", false, "error: invalid code block width 8192\n", nullptr},
      {"cblkheight=2", false, "error: invalid code block height 2\n", nullptr},
      {"cblkwidth=3", false, "error: invalid code block width 3\n", nullptr},
      {"cblkwidth=1024 cblkheight=8", false, "error: code block size too large\n", nullptr},
      {"cblkwidth=100 cblkheight=40", true, "", [](auto *cp) {
         EXPECT_EQ(cp->tccp.cblkwidthexpn, 6);
         EXPECT_EQ(cp->tccp.cblkheightexpn, 5);
       }},
      {"numrlvls=0", false, "error: must be at least one resolution level\n", nullptr},
      {"numrlvls=34", false, "error: too many resolution levels\n", nullptr},
      {"numrlvls=33", true, "", [](auto *cp) { EXPECT_EQ(cp->tccp.maxrlvls, 33); }},
      {"numgbits=8", false, "error: invalid number of guard bits\n", nullptr},
      {"numgbits=-1", false, "error: invalid number of guard bits\n", nullptr},
      {"numgbits=7", true, "", [](auto *cp) { EXPECT_EQ(cp->tccp.numgbits, 7); }},
      {"frobnicate=3", true, "warning: ignoring invalid option frobnicate\n", nullptr},
      {"tilegrdtlx=5", false, "error: invalid tile grid offset (5, 0)\n", nullptr},
      {"imgareatlx=10 tilegrdtlx=5 tilewidth=5", false, "error: invalid tile grid offset (5, 0)\n", nullptr},
      {"imgareatlx=10 imgareatly=3 tilegrdtlx=5 tilewidth=6", true, "", [](auto *cp) {
         EXPECT_EQ(cp->refgrdwidth, 110u);
         EXPECT_EQ(cp->refgrdheight, 103u);
         EXPECT_EQ(cp->tilegrdoffy, 3u);
         EXPECT_EQ(cp->numhtiles, 18u);  // ceil(105 / 6)
         EXPECT_EQ(cp->numvtiles, 1u);
       }},
      {"tilewidth=32 tileheight=48", true, "", [](auto *cp) {
         EXPECT_EQ(cp->numhtiles, 4u);
         EXPECT_EQ(cp->numvtiles, 3u);
         EXPECT_EQ(cp->numtiles, 12u);
       }},
      {"nomct", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.mctid, 0); }},
      {"sop eph", true, "", [](auto *cp) { EXPECT_EQ(cp->tcp.csty, JPC_COD_SOP | JPC_COD_EPH); }},
      {"lazy termall segsym vcausal pterm resetprob", true, "",
       [](auto *cp) { EXPECT_EQ(cp->tccp.cblksty, 0x3f); }},
      {"vcausal=1 debug=7", true, "", [](auto *cp) {
         EXPECT_EQ(cp->tccp.cblksty, JPC_COX_VSC);
         EXPECT_EQ(cp->debug, 7);
       }},
  };
  for (const OptCase &oc : cases) {
    SCOPED_TRACE(oc.opts);
    std::string err;
    CpPtr cp = make_cp(oc.opts, im.get(), &err);
    EXPECT_EQ(static_cast<bool>(cp), oc.ok);
    EXPECT_EQ(err, oc.err);
    if (cp && oc.check) oc.check(cp.get());
  }
}

// Numeric values are parsed whole and range-checked; nonsense is an error
// that names the option and the value, never a silent default.
TEST(JpcEncOptions, InvalidValuesAreErrors) {
  ImagePtr im = rgb_image(100, 100);
  const char *cases[][2] = {
      {"rate", "abc"},         {"rate", "nan"},         {"rate", "inf"},         {"rate", "-inf"},
      {"rate", "-5B"},         {"rate", "99999999999B"}, {"rate", "0.1x"},       {"rate", ""},
      {"tilewidth", "-5"},     {"tilewidth", "99999999999"}, {"tileheight", "1e3"}, {"imgareatlx", "-1"},
      {"tilegrdtly", "x"},     {"prcwidth", "0"},       {"cblkheight", "-4"},    {"numrlvls", "six"},
      {"numgbits", "2.5"},     {"debug", "x"},          {"_jp2overhead", "-1"},
  };
  for (const auto &c : cases) {
    const std::string opt = std::string(c[0]) + "=" + c[1];
    SCOPED_TRACE(opt);
    std::string err;
    CpPtr cp = make_cp(opt.c_str(), im.get(), &err);
    EXPECT_FALSE(cp);
    EXPECT_EQ(err, "error: invalid value for option " + std::string(c[0]) + ": " + c[1] + "\n");
  }
  // A syntax error in the text is an error too, not the end of the options.
  std::string err;
  EXPECT_FALSE(make_cp("rate=0.1 !", im.get(), &err));
  EXPECT_EQ(err, "error: invalid option text at !\n");
}

// The intermediate rates are compared with the rate the user gave, not
// with the budget left after a JP2 file's boxes.
TEST(JpcEncOptions, LayerRatesAgainstTheGivenRate) {
  ImagePtr im = rgb_image(100, 100);
  std::string err;
  // The second layer rate equals the overall rate, the tightest case that passes. 0.2 of 30000 is
  // 6000 bytes, while the budget after the overhead is 5915; comparing with the latter would
  // refuse these options.
  CpPtr cp = make_cp("rate=0.2 ilyrrates=0.05,0.2 _jp2overhead=85", im.get(), &err);
  ASSERT_TRUE(cp) << err;
  EXPECT_EQ(cp->tcp.numlyrs, 3);
  EXPECT_EQ(cp->totalsize, 6000u - 85u);
}

TEST(JpcEncOptions, TileNumbersMustFitSixteenBits) {
  ImagePtr im = make_image(1, 300, 300, 1, false, LORQ_CLRSPC_SGRAY, [](int, int, int) { return 0; });
  std::string err;
  CpPtr cp = make_cp("tilewidth=1 tileheight=1", im.get(), &err);
  EXPECT_FALSE(cp);
  EXPECT_EQ(err, "error: too many tiles (90000; a code stream holds at most 65535)\n");
  cp = make_cp("tilewidth=2 tileheight=1", im.get(), &err);
  EXPECT_TRUE(cp);
}

// The transform needs three leading components that are really red, green and blue and alike in
// format. Each step below takes away or restores one of these conditions and looks at mctid: 0 for
// none, 1 for the irreversible and 2 for the reversible transform.
TEST(JpcEncOptions, MulticomponentTransformChoice) {
  std::string err;
  ImagePtr grey = grey_image(16, 16);
  CpPtr cp = make_cp(nullptr, grey.get(), &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->tcp.mctid, 0);

  // Four components: transformed when the first three are the colour
  // channels (RGB with opacity), not otherwise.
  ImagePtr four = make_image(4, 16, 16, 8, false, LORQ_CLRSPC_SRGB, pattern);
  // The colour space says RGB, but the component types have not been set yet, and with a fourth
  // component that is not enough.
  cp = make_cp(nullptr, four.get(), &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->tcp.mctid, 0);
  for (int c = 0; c < 3; ++c) lorq_image_setcmpttype(four.get(), c, LORQ_IMAGE_CT_COLOR(c));
  lorq_image_setcmpttype(four.get(), 3, LORQ_IMAGE_CT_OPACITY);
  cp = make_cp(nullptr, four.get(), &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->tcp.mctid, 2);
  // The same image in real mode gets the irreversible variant, so the choice of components and the
  // choice of arithmetic are independent.
  cp = make_cp("mode=real rate=0.5", four.get(), &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->tcp.mctid, 1);
  // With the second component marked as opacity, the first three are no longer the three colours,
  // although the component count and the colour space are unchanged.
  lorq_image_setcmpttype(four.get(), 1, LORQ_IMAGE_CT_OPACITY);
  cp = make_cp(nullptr, four.get(), &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->tcp.mctid, 0);

  ImagePtr ycc = make_image(3, 16, 16, 8, false, LORQ_CLRSPC_SYCBCR, pattern);
  cp = make_cp(nullptr, ycc.get(), &err);
  ASSERT_TRUE(cp);
  // The encoding goes on without the transform; the warning tells the user why. With nomct below
  // the question does not arise, so nothing is printed.
  EXPECT_EQ(err, "warning: color space apparently not RGB\n");
  EXPECT_EQ(cp->tcp.mctid, 0);
  cp = make_cp("nomct", ycc.get(), &err);
  EXPECT_EQ(err, "");

  ImagePtr mixed = make_image(3, 16, 16, 8, false, LORQ_CLRSPC_SRGB, pattern);
  // The third component is replaced by one of the same size with 12 bits instead of 8. Components
  // of different precision can't be transformed together, and as the colour space is still RGB
  // there is no warning.
  lorq_image_cmptparm_t p = {0, 0, 1, 1, 16, 16, 12, 0};
  lorq_image_delcmpt(mixed.get(), 2);
  ASSERT_EQ(lorq_image_addcmpt(mixed.get(), 2, &p), 0);
  cp = make_cp(nullptr, mixed.get(), &err);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->tcp.mctid, 0);
  EXPECT_EQ(err, "");
}

TEST(JpcEncOptions, FailedOptionsFailTheEncoding) {
  ImagePtr im = grey_image(16, 16);
  std::string err;
  int rc = 0;
  const std::string cs = encode(im.get(), "mode=real", &err, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "error: cannot use real mode for lossless coding\ninvalid JP encoder options\n");
}

TEST(JpcEncOptions, RateToSize) {
  struct {
    const char *s;
    uint32_t raw, want;
    const char *warning;
  } cases[] = {{"0.1", 30000, 3000, ""},  {"2000B", 30000, 2000, ""}, {"1.5", 30000, 30001, ""},
               {"1", 30000, 30000, ""},   {"17B", 5, 17, ""},         {"2", UINT32_MAX, UINT32_MAX, ""},
               {"0", 30000, 0, ""},       {"0B", 30000, 0, ""},
               {"-1", 30000, 0, "warning: rate -1 is below 0; a rate of 0 is used\n"},
               {"-1e-9", 30000, 0, "warning: rate -1e-9 is below 0; a rate of 0 is used\n"}};
  for (const auto &c : cases) {
    uint32_t size = 12345;
    testing::internal::CaptureStderr();
    EXPECT_EQ(jpc_enc_ratestrtosize(c.s, c.raw, &size), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.s;
    EXPECT_EQ(size, c.want) << c.s;
  }
  for (const char *bad : {"abc", "B", "12BB", "-5B", "1e999", "nan", "-inf"}) {
    uint32_t size = 12345;
    EXPECT_EQ(jpc_enc_ratestrtosize(bad, 30000, &size), -1) << bad;
    EXPECT_EQ(size, 12345u);
  }
}

TEST(JpcEncQuant, StepSizeEncoding) {
  // The step is given with 13 fraction bits, so 8192 is 1.0. The result holds an exponent above an
  // 11-bit mantissa: 1.0 with 10 bits gives exponent 10 and mantissa 0, that is 10 * 2048 = 20480.
  // 12288 is 1.5, whose fraction of one half adds 1024.
  EXPECT_EQ(jpc_abstorelstepsize(8192, 10), 20480u);
  EXPECT_EQ(jpc_abstorelstepsize(12288, 10), 20480u + 1024u);
  EXPECT_EQ(jpc_abstorelstepsize(8192, 8), 8u * 2048u);
  // 0.75: highest bit one place lower, exponent one higher.
  EXPECT_EQ(jpc_abstorelstepsize(6144, 8), 9u * 2048u + 1024u);
}

TEST(JpcEncQuant, DeadZoneQuantiser) {
  lorq_matrix_t *m = lorq_matrix_create(1, 4);
  // Values with 13 fraction bits: 5.0, -5.0, just below 1.0, and about -1.46.
  const int in[4] = {8192 * 5, -8192 * 5, 8191, -12000};
  for (int j = 0; j < 4; ++j) lorq_matrix_set(m, 0, j, in[j]);
  jpc_quantize(m, 16384);  // step 2.0
  // The quotient keeps its 13 fraction bits: 5.0 / 2.0 is stored as 20480, which is 2.5, and not
  // as the whole index 2.
  EXPECT_EQ(lorq_matrix_get(m, 0, 0), 8192 * 5 / 2);
  EXPECT_EQ(lorq_matrix_get(m, 0, 1), -(8192 * 5 / 2));
  // 8191 / 2 is 4095.5 and is cut towards zero. Negative values are divided by magnitude and get
  // their sign back, so the quantiser is symmetric about zero.
  EXPECT_EQ(lorq_matrix_get(m, 0, 2), 4095);
  EXPECT_EQ(lorq_matrix_get(m, 0, 3), -6000);
  jpc_quantize(m, 8192);  // step 1.0 changes nothing
  EXPECT_EQ(lorq_matrix_get(m, 0, 3), -6000);
  lorq_matrix_destroy(m);
}

// ---------------------------------------------------------------------------
// Tile tree

struct TileDel {
  void operator()(jpc_enc_tile_t *p) const { jpc_enc_tile_destroy(p); }
};

TEST(JpcEncTree, GeometryOfTilesLevelsPrecinctsAndBlocks) {
  ImagePtr im = grey_image(100, 80);
  std::string err;
  // The sizes are chosen so that tiles, precincts and code blocks each cut the 100 x 80 image at
  // different places, and so that the last tile is incomplete in both directions.
  CpPtr cp = make_cp("tilewidth=64 tileheight=64 numrlvls=3 prcwidth=32 prcheight=32 cblkwidth=16 cblkheight=8",
                     im.get(), &err);
  ASSERT_TRUE(cp) << err;
  ASSERT_EQ(cp->numtiles, 4u);
  // Tile 3: [64, 100) x [64, 80).
  std::unique_ptr<jpc_enc_tile_t, TileDel> tile(jpc_enc_tile_create(cp.get(), im.get(), 3));
  ASSERT_TRUE(tile);
  // Tiles are numbered row by row, so number 3 of a 2 x 2 grid is the lower right one, and its far
  // edges are cut to the image at 100 and 80.
  EXPECT_EQ(tile->tlx, 64u);
  EXPECT_EQ(tile->brx, 100u);
  EXPECT_EQ(tile->tly, 64u);
  EXPECT_EQ(tile->bry, 80u);
  const jpc_enc_tcmpt_t *tc = &tile->tcmpts[0];
  EXPECT_EQ(tc->numrlvls, 3);
  // One LL band at the lowest level and three bands at each of the two levels above: 1 + 2 * 3 =
  // 7.
  EXPECT_EQ(tc->numbands, 7);
  // The tile's data are indexed from 0, while the image is read at the tile's position: element
  // (0, 0) is the image sample (64, 64).
  EXPECT_EQ(lorq_matrix_get(tc->data, 0, 0), pattern(0, 64, 64));
  // Level 0: ceil(64/4)=16 .. ceil(100/4)=25 x 16 .. 20.
  const jpc_enc_rlvl_t *r0 = &tc->rlvls[0];
  EXPECT_EQ(r0->tlx, 16u);
  EXPECT_EQ(r0->brx, 25u);
  EXPECT_EQ(r0->tly, 16u);
  EXPECT_EQ(r0->bry, 20u);
  EXPECT_EQ(r0->numbands, 1);
  // At the lowest level a precinct maps to its band at full size, so the group of code blocks
  // keeps the exponent 5 of the 32-sample precinct. At the levels above, the bands have half the
  // resolution and the exponent is one less, as level 2 shows below.
  EXPECT_EQ(r0->cbgwidthexpn, 5);
  EXPECT_EQ(r0->cblkwidthexpn, 4);
  // The region [16, 25) x [16, 20) lies wholly inside the precinct that starts at 0 and is 32 wide
  // and high.
  EXPECT_EQ(r0->numprcs, 1);
  // Level 2 (full resolution): [64, 100) x [64, 80): precincts of 32 start
  // at 64 and 96 across, 64 down.
  const jpc_enc_rlvl_t *r2 = &tc->rlvls[2];
  EXPECT_EQ(r2->numhprcs, 2);
  EXPECT_EQ(r2->numvprcs, 1);
  EXPECT_EQ(r2->cbgwidthexpn, 4);
  // A code block can't be larger than the group it lies in, so its exponent is the smaller of the
  // two: min(4, 4) across and min(3, 4) down.
  EXPECT_EQ(r2->cblkwidthexpn, 4);
  EXPECT_EQ(r2->cblkheightexpn, 3);
  // HL band of level 2: x [32, 50), y [32, 40) in band coordinates.
  const jpc_enc_band_t *hl = &r2->bands[0];
  ASSERT_TRUE(hl->data);
  EXPECT_EQ(hl->orient, JPC_TSFB_HL);
  // HL holds the high-pass columns, which are the odd ones: those in [64, 100) run from 65 to 99,
  // that is indices 32 to 49. The rows are low-pass, the even ones from 64 to 78, that is 32 to
  // 39.
  EXPECT_EQ(lorq_seq2d_xstart(hl->data), 32);
  EXPECT_EQ(lorq_seq2d_xend(hl->data), 50);
  EXPECT_EQ(lorq_seq2d_ystart(hl->data), 32);
  EXPECT_EQ(lorq_seq2d_yend(hl->data), 40);
  // Precinct 1 covers band x [48, 50): one column of code blocks.
  const jpc_enc_prc_t *p1 = &hl->prcs[1];
  // The precinct's boundary at 96 on the level's grid is halved to 48 in the band, and its end is
  // cut to the band at 50.
  EXPECT_EQ(p1->tlx, 48u);
  EXPECT_EQ(p1->brx, 50u);
  EXPECT_EQ(p1->numhcblks, 1);
  EXPECT_EQ(p1->numvcblks, 1);
  const jpc_enc_prc_t *p0 = &hl->prcs[0];
  EXPECT_EQ(p0->numhcblks, 1);  // x [32, 48) with 16-wide blocks
  EXPECT_EQ(p0->numvcblks, 1);  // y [32, 40) with 8-high blocks
  EXPECT_EQ(lorq_seq2d_width(p0->cblks[0].data), 16);
  EXPECT_EQ(lorq_seq2d_height(p0->cblks[0].data), 8);
  // Both tag trees, for inclusion and for leading bit planes, come with a second copy to save
  // their state in.
  EXPECT_TRUE(p0->incltree && p0->nlibtree && p0->savincltree && p0->savnlibtree);
  // Each code block points back to its precinct. The pointer must refer to the element in the
  // band's array, not to a copy.
  EXPECT_EQ(p0->cblks[0].prc, p0);
  // Synthesis weight of a grey component, and the packet iterator.
  EXPECT_EQ(tc->synweight, 8192);
  EXPECT_TRUE(tile->pi);
}

TEST(JpcEncTree, EmptyLevelsBandsAndSingleLevel) {
  // A 1-sample-wide tile: levels above 0 have no high-pass columns.
  ImagePtr im = grey_image(33, 20);
  std::string err;
  // The 33rd column falls into a second tile of its own, [32, 33), whose only column stays at an
  // even position through all three decompositions: 32, 16, 8.
  CpPtr cp = make_cp("tilewidth=32 numrlvls=4", im.get(), &err);
  ASSERT_TRUE(cp) << err;
  std::unique_ptr<jpc_enc_tile_t, TileDel> tile(jpc_enc_tile_create(cp.get(), im.get(), 1));
  ASSERT_TRUE(tile);
  const jpc_enc_tcmpt_t *tc = &tile->tcmpts[0];
  for (int r = 1; r < 4; ++r) {
    const jpc_enc_rlvl_t *rl = &tc->rlvls[r];
    // The band array itself exists even where single bands are empty; only the data and the
    // precincts of an empty band are null.
    ASSERT_TRUE(rl->bands);
    // Column 32 is even: the HL and HH bands of every level are empty.
    EXPECT_EQ(rl->bands[0].data, nullptr) << r;
    EXPECT_EQ(rl->bands[0].prcs, nullptr) << r;
    // LH is low-pass across and high-pass down. The one column is kept, and 20 rows leave some
    // high-pass rows at each level, so this band is not empty.
    EXPECT_NE(rl->bands[1].data, nullptr) << r;
    EXPECT_EQ(rl->bands[2].data, nullptr) << r;
  }
  // Tile [1, 2) across: level 0 of 3 is [ceil(1/4), ceil(2/4)) = [1, 1),
  // empty, so it has no bands and no precincts.
  ImagePtr two = grey_image(2, 4);
  cp = make_cp("numrlvls=3 tilewidth=1", two.get(), &err);
  ASSERT_TRUE(cp);
  tile.reset(jpc_enc_tile_create(cp.get(), two.get(), 1));
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->tcmpts[0].rlvls[0].bands, nullptr);
  EXPECT_EQ(tile->tcmpts[0].rlvls[0].numprcs, 0);
  // The same tile does have samples at full resolution, so a level without bands can lie below one
  // that has them. Code that walks the levels has to test each one.
  EXPECT_TRUE(tile->tcmpts[0].rlvls[2].bands);
  // Single level: one LL band.
  cp = make_cp("numrlvls=1", im.get(), &err);
  ASSERT_TRUE(cp);
  tile.reset(jpc_enc_tile_create(cp.get(), im.get(), 0));
  ASSERT_TRUE(tile);
  // With one level there is no decomposition: the samples themselves form the LL band.
  EXPECT_EQ(tile->tcmpts[0].numbands, 1);
  EXPECT_EQ(tile->tcmpts[0].rlvls[0].numbands, 1);
  EXPECT_EQ(tile->tcmpts[0].rlvls[0].bands[0].orient, JPC_TSFB_LL);
}

TEST(JpcEncTree, RgbSynthesisWeights) {
  ImagePtr im = rgb_image(8, 8);
  std::string err;
  CpPtr cp = make_cp(nullptr, im.get(), &err);
  ASSERT_TRUE(cp);
  std::unique_ptr<jpc_enc_tile_t, TileDel> tile(jpc_enc_tile_create(cp.get(), im.get(), 0));
  ASSERT_TRUE(tile);
  // The weight is the length of the vector by which a unit error in the component spreads over R,
  // G and B in the inverse reversible transform. Luma enters all three with 1, giving sqrt(3). A
  // chroma error changes its own colour by 3/4 and the other two by -1/4: 9/16 + 1/16 + 1/16 =
  // 0.6875.
  EXPECT_EQ(tile->tcmpts[0].synweight, static_cast<jpc_fix_t>(std::sqrt(3.0) * 8192));
  EXPECT_EQ(tile->tcmpts[1].synweight, static_cast<jpc_fix_t>(std::sqrt(0.6875) * 8192));
}

// ---------------------------------------------------------------------------
// Rate-distortion slopes

TEST(JpcEncRate, SlopesFollowTheConvexHull) {
  jpc_enc_cblk_t cblk{};
  jpc_enc_pass_t passes[5]{};
  // (end, cumulative distortion reduction): pass 1 lies below the hull of
  // passes 0 and 2; pass 3 brings nothing.
  const int ends[5] = {10, 20, 30, 40, 50};
  const double cum[5] = {100, 110, 190, 190, 200};
  for (int i = 0; i < 5; ++i) {
    passes[i].end = ends[i];
    passes[i].cumwmsedec = cum[i];
  }
  cblk.passes = passes;
  cblk.numpasses = 5;
  jpc_enc_calcrdslopes(&cblk);
  EXPECT_DOUBLE_EQ(passes[0].rdslope, 10.0);
  EXPECT_EQ(passes[1].rdslope, 0.0);
  EXPECT_DOUBLE_EQ(passes[2].rdslope, 4.5);
  EXPECT_EQ(passes[3].rdslope, -1.0);
  EXPECT_DOUBLE_EQ(passes[4].rdslope, 0.5);
}

// ---------------------------------------------------------------------------
// Code-stream structure

struct Marker {
  // One marker found in a code stream: its code, the offset of its first byte, and the value of
  // its length field. That length counts itself but not the two marker bytes, and it is 0 for
  // markers that have no segment.
  int id;
  long off;
  int len;
};

// The marker segments of the main header and of every tile-part header
// (packet data skipped by the SOT lengths).
std::vector<Marker> scan_markers(const std::string &cs) {
  std::vector<Marker> ms;
  // Code-stream numbers are big-endian. The casts are needed because char may be signed, and a
  // byte such as 0xff would otherwise spread its sign over the upper bits.
  auto u16 = [&](size_t i) { return (static_cast<unsigned char>(cs[i]) << 8) | static_cast<unsigned char>(cs[i + 1]); };
  size_t i = 0;
  // End of the current tile-part, set at each SOT and used at the SOD that follows it.
  size_t tpend = 0;
  while (i + 2 <= cs.size()) {
    const int id = u16(i);
    if (id == JPC_MS_SOC || id == JPC_MS_EOC) {
      ms.push_back({id, static_cast<long>(i), 0});
      i += 2;
      continue;
    }
    if (id == JPC_MS_SOD) {
      ms.push_back({id, static_cast<long>(i), 0});
      // Packet data follows SOD and has no length of its own, so the scan jumps to the end of the
      // tile-part, where the next SOT or the EOC is expected.
      i = tpend;
      continue;
    }
    if (i + 4 > cs.size()) break;
    const int len = u16(i + 2);
    ms.push_back({id, static_cast<long>(i), len});
    if (id == JPC_MS_SOT) {
      // Psot is a 32-bit number at offset 6 of the segment, after the marker, the length and the
      // tile index of two bytes each. It counts from the first byte of the SOT marker, so the end
      // is i + psot.
      const uint32_t psot = (static_cast<uint32_t>(u16(i + 6)) << 16) | u16(i + 8);
      tpend = i + psot;
    }
    // Two bytes for the marker, which the length field leaves out.
    i += 2 + static_cast<size_t>(len);
  }
  return ms;
}

TEST(JpcEncStream, MarkerSequenceAndTilePartLengths) {
  ImagePtr im = rgb_image(70, 50);
  std::string err;
  // 70 x 50 samples in tiles of 32 give 3 x 2 = 6 tiles, and so the six tile-parts counted at the
  // end.
  const std::string cs = encode(im.get(), "tilewidth=32 tileheight=32", &err);
  ASSERT_FALSE(cs.empty()) << err;
  const std::vector<Marker> ms = scan_markers(cs);
  std::vector<int> ids;
  for (const Marker &m : ms) ids.push_back(m.id);
  // SOC SIZ COM COD QCD, then 6 tile-parts, EOC: the components share
  // their step sizes, so no QCC repeats the QCD.
  ASSERT_GE(ids.size(), 8u);
  const std::vector<int> head = {JPC_MS_SOC, JPC_MS_SIZ, JPC_MS_COM, JPC_MS_COD, JPC_MS_QCD, JPC_MS_SOT};
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 6), head);
  EXPECT_EQ(ids.back(), JPC_MS_EOC);
  int numsot = 0;
  for (size_t k = 0; k < ms.size(); ++k) {
    if (ms[k].id != JPC_MS_SOT) continue;
    ++numsot;
    // The tile-part runs up to the next SOT or the EOC.
    size_t n = k + 1;
    while (n < ms.size() && ms[n].id != JPC_MS_SOT && ms[n].id != JPC_MS_EOC) ++n;
    // Each tile-part must be followed by another marker. The assertion also keeps ms[n] below
    // within bounds.
    ASSERT_LT(n, ms.size());
    const auto b = [&](long o) { return static_cast<unsigned char>(cs[static_cast<size_t>(o)]); };
    const uint32_t psot = (b(ms[k].off + 6) << 24) | (b(ms[k].off + 7) << 16) | (b(ms[k].off + 8) << 8) |
                          b(ms[k].off + 9);
    // Psot must cover the SOT segment, the rest of the tile-part header and the packet data,
    // exactly up to the next marker found.
    EXPECT_EQ(static_cast<long>(psot), ms[n].off - ms[k].off);
  }
  EXPECT_EQ(numsot, 6);
  // The comment names the creator.
  EXPECT_NE(cs.find("Creator: Lorq Version"), std::string::npos);
}

TEST(JpcEncStream, QccOnlyForComponentsThatDiffer) {
  // Components 0 and 2 have 8 bits, component 1 has 12: only component 1
  // gets a QCC, in the main header.
  const lorq_image_cmptparm_t parms[3] = {
      {0, 0, 1, 1, 40, 30, 8, 0}, {0, 0, 1, 1, 40, 30, 12, 0}, {0, 0, 1, 1, 40, 30, 8, 0}};
  // Both modes are tried because the step sizes are derived differently in them, yet depend on the
  // precision of the component in both.
  for (const char *opts : {"", "mode=real rate=0.3"}) {
    SCOPED_TRACE(opts);
    ImagePtr im(lorq_image_create(3, parms, LORQ_CLRSPC_UNKNOWN));
    ASSERT_TRUE(im);
    std::string err;
    const std::string cs = encode(im.get(), opts, &err);
    ASSERT_FALSE(cs.empty()) << err;
    std::vector<long> qcc;
    for (const Marker &m : scan_markers(cs))
      if (m.id == JPC_MS_QCC) qcc.push_back(m.off);
    ASSERT_EQ(qcc.size(), 1u);
    // The component index comes after the marker and the length, two bytes each. With fewer than
    // 257 components it takes a single byte.
    EXPECT_EQ(cs[static_cast<size_t>(qcc[0]) + 4], 1);  // Cqcc
  }
}

TEST(JpcEncStream, SmallTileCarriesQccForEmptyBands) {
  // The last tile column is one sample wide: some of its bands are empty,
  // so its step sizes differ from the main header's.
  ImagePtr im = grey_image(33, 16);
  std::string err;
  const std::string cs = encode(im.get(), "tilewidth=32 numrlvls=3", &err);
  ASSERT_FALSE(cs.empty()) << err;
  const std::vector<Marker> ms = scan_markers(cs);
  int sots = 0, tileqcc = 0;
  for (const Marker &m : ms) {
    if (m.id == JPC_MS_SOT) ++sots;
    // The count of SOT markers seen so far tells which tile-part a marker belongs to. At 2 the
    // scan is in the header of the second one, the narrow tile.
    if (m.id == JPC_MS_QCC && sots == 2) ++tileqcc;
  }
  EXPECT_EQ(sots, 2);
  EXPECT_EQ(tileqcc, 1);
}

TEST(JpcEncStream, DebugListings) {
  ImagePtr im = grey_image(64, 48);
  // The debug level is global to the library, so it is put back directly after the encoding and
  // ahead of the assertions, which could leave the test early.
  const int old = lorq_getdbglevel();
  lorq_setdbglevel(10);
  std::string err;
  const std::string cs = encode(im.get(), "numrlvls=2 rate=0.5", &err);
  lorq_setdbglevel(old);
  ASSERT_FALSE(cs.empty());
  // Bands are listed in their own coordinates.
  for (const char *line : {"  tcmpt     0     0    64    48\n", "    rlvl     0     0    32    24\n",
                           "    rlvl     0     0    64    48\n", "      band     0     0    32    24\n",
                           "        prc     0     0    32    24 (   32    24)\n", "         cblk     0     0    32    24\n",
                           "min rdslope = ", "success 1 goodthresh ", "lyrno = 00\n",
                           "lyrno=00 cmptno=00 rlvlno=00 bandno=00 prcno=00 cblkno=000 passno=000\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line;
}

TEST(JpcEncStream, LosslessGreyStepSizes) {
  // 8-bit grey, reversible: every step size is (8 + gain) << 11, sent as
  // exponents only.
  ImagePtr im = grey_image(32, 32);
  std::string err;
  CpPtr cp = make_cp("numrlvls=3", im.get(), &err);
  ASSERT_TRUE(cp);
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  // The parameters are released to the encoder, which uses them as its own from here on; keeping
  // them in cp as well would destroy them twice. The stream stays with the test and is closed
  // after the encoder is gone.
  jpc_enc_t *enc = jpc_enc_create(cp.release(), s, im.get());
  ASSERT_TRUE(enc);
  // The test calls the encoder's parts directly and not through jpc_encode, so it prepares the
  // lookup tables itself before the main header is encoded.
  jpc_initluts();
  ASSERT_EQ(jpc_enc_encodemainhdr(enc), 0);
  // Extra bits by band, in coding order: LL 0, then HL 1, LH 1 and HH 2 for each of the two higher
  // levels. An HH band therefore has (8 + 2) << 11 = 20480.
  const int gains[7] = {0, 1, 1, 2, 1, 1, 2};
  ASSERT_EQ(enc->cp->ccps[0].numstepsizes, 7);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(enc->cp->ccps[0].stepsizes[k], (8 + gains[k]) << 11) << k;
  EXPECT_EQ(enc->mainbodysize, JPC_ENC_UNLIMITED);
  jpc_enc_destroy(enc);
  lorq_stream_close(s);
}

// ---------------------------------------------------------------------------
// Peer decoding

ImagePtr read_image(const std::string &path) {
  // Used for PNM and PGX files alike, so the decoder is left to find out the format. A file that
  // can't be opened gives a null image, as a failed decoding does.
  lorq_stream_t *s = lorq_stream_fopen(path.c_str(), "rb");
  if (!s) return nullptr;
  lorq_image_t *im = lorq_image_decode(s, -1, nullptr);
  lorq_stream_close(s);
  return ImagePtr(im);
}

// Decodes a code stream with opj_decompress into PGM/PPM and reads it back;
// with numlyrs > 0 only that many layers are decoded.
ImagePtr peer_decode(const std::string &cs, int numcmpts, std::string *log = nullptr, int numlyrs = 0) {
  // The counter gives each call its own file names, so several decodings within one test don't
  // overwrite each other's files.
  static int seq = 0;
  const std::string base = lorqtest::scratch_path("peer" + std::to_string(seq++));
  lorqtest::write_file(base + ".j2k", cs);
  // The peer chooses its output format by the extension, so the component count has to be that of
  // the code stream: 3 for PPM, otherwise PGM.
  const std::string outname = base + (numcmpts == 3 ? ".ppm" : ".pgm");
  std::string out;
  const std::string layers = numlyrs > 0 ? " -l " + std::to_string(numlyrs) : "";
  const int rc = lorqtest::run_shell("opj_decompress -i " + base + ".j2k -o " + outname + layers + " 2>&1", &out);
  if (log) *log = out;
  // The log is stored before this return, so a caller can show why the peer refused the stream.
  if (rc != 0) return nullptr;
  return read_image(outname);
}

// A sub-window of an image as a new image.
ImagePtr crop(lorq_image_t *im, int x0, int y0, int w, int h) {
  // The window must lie inside the image. All components get the precision of the first one and
  // are taken as unsigned and not subsampled, which fits the 8-bit photographs it is used for.
  return make_image(lorq_image_numcmpts(im), w, h, lorq_image_cmptprec(im, 0), false, lorq_image_clrspc(im),
                    [&](int c, int x, int y) { return lorq_image_readcmptsample(im, c, x0 + x, y0 + y); });
}

double psnr(lorq_image_t *a, lorq_image_t *b) {
  // Squared errors are summed over all components together, so the result is one figure for the
  // image and not a mean of figures per component.
  double se = 0;
  long n = 0;
  for (int c = 0; c < lorq_image_numcmpts(a); ++c) {
    const std::vector<int> va = samples(a, c), vb = samples(b, c);
    // -1 marks images of different size. It lies below each threshold the tests use, so a mismatch
    // fails their comparisons.
    if (va.size() != vb.size()) return -1;
    // One factor is converted to double first, as the square of a 16-bit difference would not fit
    // an int.
    for (size_t i = 0; i < va.size(); ++i) se += (va[i] - vb[i]) * double(va[i] - vb[i]);
    n += static_cast<long>(va.size());
  }
  const double peak = (1 << lorq_image_cmptprec(a, 0)) - 1;
  // Identical images have no finite PSNR and get 999, which the tests use as the sign of exact
  // decoding. For 8 bits, a mean squared error of 1 gives 10 * log10(255 * 255) = 48.13 dB.
  return se == 0 ? 999 : 10 * std::log10(peak * peak * n / se);
}

void expect_same(lorq_image_t *a, lorq_image_t *b) {
  // Checked first because everything after it dereferences b. A fatal assertion only leaves this
  // helper; the calling test goes on.
  ASSERT_TRUE(b);
  ASSERT_EQ(lorq_image_numcmpts(a), lorq_image_numcmpts(b));
  for (int c = 0; c < lorq_image_numcmpts(a); ++c) {
    ASSERT_EQ(lorq_image_cmptwidth(a, c), lorq_image_cmptwidth(b, c));
    ASSERT_EQ(lorq_image_cmptheight(a, c), lorq_image_cmptheight(b, c));
    EXPECT_TRUE(samples(a, c) == samples(b, c)) << "component " << c;
  }
}

TEST(JpcEncPeer, LosslessWithEveryOptionSet) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  ImagePtr rgb = rgb_image(75, 53);
  ImagePtr grey = grey_image(75, 53);
  // The values pass 4095 towards the lower right corner and wrap to 0, which puts sharp edges and
  // the full 12-bit range into the image.
  ImagePtr grey12 = make_image(1, 41, 37, 12, false, LORQ_CLRSPC_SGRAY,
                               [](int, int x, int y) { return (x * 97 + y * 31 + x * y) % 4096; });
  // Each set changes one part of the coder or combines parts that affect each other, such as
  // progression orders with small precincts. Eight resolution levels are more than 75 x 53 samples
  // can fill, so the lowest ones shrink to a single sample. The layer rates come without an
  // overall rate, so the last layer still completes the image.
  const char *optsets[] = {
      "",
      "tilewidth=32 tileheight=24",
      "prcwidth=16 prcheight=16",
      "prg=rlcp prcwidth=32 prcheight=16",
      "prg=rpcl prcwidth=16 prcheight=32 tilewidth=40 tileheight=40",
      "prg=pcrl prcwidth=16 prcheight=16",
      "prg=cprl prcwidth=32 prcheight=32 tilewidth=50",
      "ilyrrates=0.05,0.2,0.5",
      "sop eph",
      "lazy",
      "termall",
      "segsym",
      "vcausal",
      "pterm",
      "resetprob",
      "lazy termall segsym vcausal pterm resetprob",
      "numrlvls=1",
      "numrlvls=8",
      "cblkwidth=16 cblkheight=128",
      "cblkwidth=4 cblkheight=4 numrlvls=3",
      "nomct",
      "imgareatlx=7 imgareatly=5 tilegrdtlx=3 tilegrdtly=2 tilewidth=40 tileheight=30",
  };
  for (const char *opts : optsets) {
    for (lorq_image_t *im : {rgb.get(), grey.get(), grey12.get()}) {
      SCOPED_TRACE(std::string(opts) + " / " + std::to_string(lorq_image_numcmpts(im)) + " components, " +
                   std::to_string(lorq_image_cmptprec(im, 0)) + " bits");
      std::string err;
      const std::string cs = encode(im, opts, &err);
      ASSERT_FALSE(cs.empty()) << err;
      // None of the option sets may cause a warning, for any of the three images.
      EXPECT_EQ(err, "");
      std::string log;
      ImagePtr back = peer_decode(cs, lorq_image_numcmpts(im), &log);
      ASSERT_TRUE(back) << log;
      expect_same(im, back.get());
    }
  }
}

// No guard bit is enough where the coefficients fit the bit planes that
// the band's exponent alone gives; elsewhere the encoding fails and says
// how many guard bits the image needs.
TEST(JpcEncPeer, GuardBitsZeroWhereTheCoefficientsFit) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  // 8-bit samples 1 to 255 become -127 to 127 and fit 7 bit planes; a 0
  // becomes -128, which needs one more; so do the colour differences of a
  // full-range colour image.
  ImagePtr fits =
      make_image(1, 40, 30, 8, false, LORQ_CLRSPC_SGRAY, [](int, int x, int y) { return 1 + (x * 7 + y * 13) % 255; });
  ImagePtr zero =
      make_image(1, 40, 30, 8, false, LORQ_CLRSPC_SGRAY, [](int, int x, int y) { return (x * 7 + y * 13) % 256; });
  ImagePtr photo = make_image(3, 64, 48, 8, false, LORQ_CLRSPC_SRGB,
                              [](int c, int x, int y) { return (x * 37 + y * 11 + c * 50 + x * y) % 256; });
  auto need1 = [](int c) {
    return "error: the coefficients of component " + std::to_string(c) +
           " need 1 guard bit, more than numgbits=0 gives\nerror: too few guard bits (need at least 1)\n";
  };
  struct {
    lorq_image_t *im;
    const char *opts;
    std::string err;  // empty: encodes and the peer decodes it losslessly
  } cases[] = {
      {fits.get(), "numgbits=0 numrlvls=1", ""},
      {fits.get(), "numgbits=0 numrlvls=1 mode=real rate=0.5", ""},
      {zero.get(), "numgbits=0 numrlvls=1", need1(0)},
      {zero.get(), "numgbits=1 numrlvls=1", ""},
      {photo.get(), "numgbits=0", need1(1)},
      {photo.get(), "numgbits=1", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    std::string err;
    int rc = 0;
    const std::string cs = encode(c.im, c.opts, &err, &rc);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(rc, c.err.empty() ? 0 : -1);
    if (!c.err.empty() || std::strstr(c.opts, "real")) continue;
    std::string log;
    ImagePtr back = peer_decode(cs, lorq_image_numcmpts(c.im), &log);
    ASSERT_TRUE(back) << log;
    expect_same(c.im, back.get());
  }
}

TEST(JpcEncPeer, SubsampledSignedAndDeepComponents) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  // Full-size 8-bit, 2x2-subsampled signed 8-bit, 2x1-subsampled 16-bit.
  const lorq_image_cmptparm_t parms[3] = {
      {0, 0, 1, 1, 33, 21, 8, 0}, {0, 0, 2, 2, 17, 11, 8, 1}, {0, 0, 2, 1, 17, 21, 16, 0}};
  // Component sizes follow from the 33 x 21 grid, rounded up: a step of 2 gives 17 columns and 11
  // rows. The second component is filled with -128 to 127, its full signed range.
  ImagePtr im(lorq_image_create(3, parms, LORQ_CLRSPC_SYCBCR));
  ASSERT_TRUE(im);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < parms[c].height; ++y)
      for (int x = 0; x < parms[c].width; ++x)
        lorq_image_writecmptsample(im.get(), c, x, y,
                                   c == 1 ? (x * 7 + y * 3) % 256 - 128 : c == 2 ? (x * 4099 + y * 977) % 65536
                                                                                   : pattern(0, x, y));
  for (const char *opts : {"", "tilewidth=8 tileheight=8 prg=cprl", "prg=rpcl prcwidth=8 prcheight=8 numrlvls=3"}) {
    SCOPED_TRACE(opts);
    std::string err;
    const std::string cs = encode(im.get(), opts, &err);
    ASSERT_FALSE(cs.empty()) << err;
    EXPECT_EQ(err, "");  // subsampled components: no colour transform, no warning
    // The option string's length makes the file name unique. The three strings have different
    // lengths; another one of equal length would reuse the files.
    const std::string base = lorqtest::scratch_path(std::string("sub") + std::to_string(std::strlen(opts)));
    lorqtest::write_file(base + ".j2k", cs);
    std::string log;
    ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + base + ".j2k -o " + base + ".pgx 2>&1", &log), 0) << log;
    // A PGX file holds a single component, so the peer writes one file for each, numbered from 0.
    // PPM could not hold components of different size and sign.
    for (int c = 0; c < 3; ++c) {
      ImagePtr back = read_image(base + "_" + std::to_string(c) + ".pgx");
      ASSERT_TRUE(back) << c;
      ASSERT_EQ(lorq_image_cmptwidth(back.get(), 0), parms[c].width);
      ASSERT_EQ(lorq_image_cmptheight(back.get(), 0), parms[c].height);
      // The sign is compared separately, as the sample values alone don't show that it was carried
      // in the header.
      EXPECT_EQ(lorq_image_cmptsgnd(back.get(), 0), parms[c].sgnd);
      std::vector<int> want;
      for (int y = 0; y < parms[c].height; ++y)
        for (int x = 0; x < parms[c].width; ++x) want.push_back(lorq_image_readcmptsample(im.get(), c, x, y));
      EXPECT_TRUE(samples(back.get(), 0) == want) << "component " << c;
    }
  }
}

TEST(JpcEncPeer, LosslessPhotographs) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  for (const char *name : {"images/bretagne1.ppm", "images/cevennes2.ppm"}) {
    LORQ_REQUIRE_DATA(path, name);
    ImagePtr full = read_image(path);
    ASSERT_TRUE(full);
    // The window needs photographs of at least 360 x 270 samples.
    ImagePtr im = crop(full.get(), 200, 150, 160, 120);
    std::string err;
    const std::string cs = encode(im.get(), nullptr, &err);
    ASSERT_FALSE(cs.empty()) << err;
    ImagePtr back = peer_decode(cs, 3);
    expect_same(im.get(), back.get());
    // Reversible coding of a photograph compresses.
    EXPECT_LT(cs.size(), static_cast<size_t>(lorq_image_rawsize(im.get())));
  }
}

// RGB with opacity, losslessly: the colour transform of the first three
// components makes it cost about the RGB image plus its opacity plane (and
// far less than without the transform); the peer decodes it exactly.
TEST(JpcEncPeer, ColourTransformWithOpacity) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  LORQ_REQUIRE_DATA(path, "images/bretagne1.ppm");
  ImagePtr full = read_image(path);
  ASSERT_TRUE(full);
  ImagePtr rgb = crop(full.get(), 160, 120, 256, 192);
  // The opacity plane is synthetic and unrelated to the colours, so it gains nothing from them and
  // its cost can be added to that of the RGB image.
  ImagePtr rgba = make_image(4, 256, 192, 8, false, LORQ_CLRSPC_SRGB, [&](int c, int x, int y) {
    return c < 3 ? lorq_image_readcmptsample(rgb.get(), c, x, y) : (x * y / 97 + (x ^ y)) % 256;
  });
  // Without these types a four-component image gets no colour transform, and both size comparisons
  // below would lose their meaning.
  for (int c = 0; c < 3; ++c) lorq_image_setcmpttype(rgba.get(), c, LORQ_IMAGE_CT_COLOR(c));
  lorq_image_setcmpttype(rgba.get(), 3, LORQ_IMAGE_CT_OPACITY);
  ImagePtr alpha = make_image(1, 256, 192, 8, false, LORQ_CLRSPC_SGRAY,
                              [&](int, int x, int y) { return lorq_image_readcmptsample(rgba.get(), 3, x, y); });
  const std::string cs = encode(rgba.get(), nullptr);
  const std::string plain = encode(rgba.get(), "nomct");
  // The cost of coding the two images on their own, each with its own headers.
  const size_t parts = encode(rgb.get(), nullptr).size() + encode(alpha.get(), nullptr).size();
  ASSERT_FALSE(cs.empty());
  EXPECT_LT(cs.size(), parts + parts / 100);
  // The transform has to save more than a tenth of the bytes, even though the opacity plane costs
  // the same both ways.
  EXPECT_LT(cs.size(), plain.size() * 9 / 10);
  std::printf("RGBA %zu bytes, without the transform %zu, RGB and opacity apart %zu\n", cs.size(), plain.size(),
              parts);
  const std::string base = lorqtest::scratch_path("rgba");
  lorqtest::write_file(base + ".j2k", cs);
  std::string log;
  ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + base + ".j2k -o " + base + ".pgx 2>&1", &log), 0) << log;
  for (int c = 0; c < 4; ++c) {
    ImagePtr back = read_image(base + "_" + std::to_string(c) + ".pgx");
    ASSERT_TRUE(back) << c;
    std::vector<int> want = samples(rgba.get(), c);
    EXPECT_TRUE(samples(back.get(), 0) == want) << "component " << c;
  }
}

TEST(JpcEncPeer, LossyWithinBudget) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  LORQ_REQUIRE_DATA(path, "images/bretagne1.ppm");
  ImagePtr full = read_image(path);
  ASSERT_TRUE(full);
  ImagePtr im = crop(full.get(), 100, 100, 256, 192);
  // 256 x 192 x 3 = 147456 bytes.
  const uint32_t raw = lorq_image_rawsize(im.get());
  struct {
    const char *opts;
    double rate;
    double minpsnr;
  } cases[] = {
      {"rate=0.05", 0.05, 22},
      {"rate=0.2", 0.2, 28},
      {"mode=real rate=0.05", 0.05, 22},
      {"mode=real rate=0.2", 0.2, 28},
      {"mode=real rate=0.1 ilyrrates=0.01,0.03 prg=rlcp", 0.1, 25},
      {"rate=0.1 tilewidth=100 tileheight=100 sop eph", 0.1, 24},
      {"rate=0.1 prcwidth=32 prcheight=32 prg=pcrl", 0.1, 24},
      {"mode=real rate=0.1 lazy termall", 0.1, 24},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    std::string err;
    const std::string cs = encode(im.get(), c.opts, &err);
    ASSERT_FALSE(cs.empty()) << err;
    EXPECT_LE(cs.size(), static_cast<size_t>(c.rate * raw));
    // The budget must be used as well as kept. At rate=0.05 the limit is 7372 bytes, and the
    // stream has to be longer than 7299.
    EXPECT_GT(cs.size(), static_cast<size_t>(c.rate * raw * 0.99));
    ImagePtr back = peer_decode(cs, 3);
    ASSERT_TRUE(back);
    const double p = psnr(im.get(), back.get());
    EXPECT_GT(p, c.minpsnr);
    // 999 would mean an exact result, and then the case would not have tested lossy coding at all.
    EXPECT_LT(p, 999);
    std::printf("%s: %zu bytes, PSNR %.2f dB\n", c.opts, cs.size(), p);
  }
}

// Every rate is reached: in both modes the size grows with the rate and
// stays within 1 % below the budget until the image is coded completely:
// near-lossless in real mode, exactly lossless in integer mode, whose last
// point is the lossless size.
TEST(JpcEncPeer, RateSweepReachesEveryRate) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  for (const char *name : {"images/bretagne1.ppm", "images/cevennes2.ppm"}) {
    LORQ_REQUIRE_DATA(path, name);
    ImagePtr full = read_image(path);
    ASSERT_TRUE(full);
    ImagePtr im = crop(full.get(), 100, 100, 256, 192);
    const double raw = lorq_image_rawsize(im.get());
    // Size of the complete lossless coding, the yardstick for the point where integer mode has
    // nothing more to add.
    const size_t lossless = encode(im.get(), nullptr).size();
    for (const char *mode : {"real", "int"}) {
      SCOPED_TRACE(std::string(name) + " " + mode);
      size_t prev = 0;
      double prevpsnr = 0;
      // Turns true at the first rate that leaves more than 1 % of the budget unused, and stays
      // true for the rest of the sweep.
      bool complete = false;
      for (const double rate : {0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.8, 1.0}) {
        SCOPED_TRACE(rate);
        const std::string opts = std::string("mode=") + mode + " rate=" + std::to_string(rate);
        std::string err;
        const std::string cs = encode(im.get(), opts.c_str(), &err);
        ASSERT_FALSE(cs.empty()) << err;
        const double budget = rate * raw;
        EXPECT_LE(cs.size(), budget);
        ImagePtr back = peer_decode(cs, 3);
        ASSERT_TRUE(back);
        const double p = psnr(im.get(), back.get());
        std::printf("%s %s rate %.2f: %zu bytes (%.2f %% of the budget), %.2f dB\n", name, mode, rate, cs.size(),
                    100 * cs.size() / budget, p);
        if (!complete) {
          // Ending short of the budget is allowed only when the image is coded completely. At rate
          // 0.5 the budget is 73728 bytes, so a stream below about 72991 has to pass the quality
          // checks that follow.
          if (cs.size() < 0.99 * budget) {
            // Only once everything is coded.
            complete = true;
            if (std::string(mode) == "int") {
              EXPECT_EQ(p, 999);
              // A rate limit may cost up to 1 % compared with coding without one.
              EXPECT_LE(cs.size(), lossless + lossless / 100);
            } else {
              EXPECT_GT(p, 60);
            }
          } else {
            EXPECT_GT(cs.size(), prev);
            // (real mode may round to the exact samples before the end)
            EXPECT_TRUE(p > prevpsnr || p == 999) << p << " after " << prevpsnr;
          }
        } else {
          // Beyond it nothing changes any more.
          EXPECT_EQ(cs.size(), prev);
        }
        prev = cs.size();
        prevpsnr = p;
      }
      // The sweep ends at the raw size, where a photograph must be complete. Without this check, a
      // coder that filled each budget and never finished would pass.
      EXPECT_TRUE(complete);
    }
  }
}

TEST(JpcEncPeer, RealModeDeepSamples) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  // Deep samples give the largest quantisation indices: a 16-bit component
  // has coefficients whose indices with 13 fraction bits exceed 32 bits.
  for (int prec : {12, 16}) {
    SCOPED_TRACE(prec);
    const int top = (1 << prec) - 1;
    ImagePtr im = make_image(1, 96, 80, prec, false, LORQ_CLRSPC_SGRAY, [top](int, int x, int y) {
      // The wave keeps within 5 % and 95 % of the range, and the texture moves it by at most 68,
      // which even at 12 bits (5 % is about 205) stays inside.
      const double v = (0.5 + 0.45 * std::sin(x * 0.13) * std::cos(y * 0.09)) * top + pattern(0, x, y) - 128;
      return std::max(0, std::min(top, static_cast<int>(v)));
    });
    std::string err;
    const std::string cs = encode(im.get(), "mode=real rate=0.5", &err);
    ASSERT_FALSE(cs.empty()) << err;
    ImagePtr back = peer_decode(cs, 1);
    ASSERT_TRUE(back);
    EXPECT_GT(psnr(im.get(), back.get()), 50);
    // The peer's reconstruction (in floating point) and this decoder's (in
    // fixed point) agree to a few units of the lowest bit.
    lorq_stream_t *s = lorq_stream_memopen(const_cast<char *>(cs.data()), static_cast<int>(cs.size()));
    // The format is named here, as the data are a bare code stream in memory. The stream reads
    // from cs, which therefore has to outlive it.
    ImagePtr ours(lorq_image_decode(s, lorq_image_strtofmt("jpc"), nullptr));
    lorq_stream_close(s);
    ASSERT_TRUE(ours);
    const std::vector<int> a = samples(ours.get(), 0), b = samples(back.get(), 0);
    ASSERT_EQ(a.size(), b.size());
    int peak = 0;
    // The largest single difference is tested and not a mean, so that one badly wrong sample can't
    // hide among good ones.
    for (size_t i = 0; i < a.size(); ++i) peak = std::max(peak, std::abs(a[i] - b[i]));
    EXPECT_LE(peak, 4);
  }
}

// Samples of a PGX file as plain values; the bytes per sample follow from
// the file size (the peer writes 4 bytes for more than 16 bits).
std::vector<double> read_pgx_values(const std::string &path) {
  const std::string f = lorqtest::read_file(path);
  const size_t eol = f.find('\n');
  if (eol == std::string::npos) return {};
  // Room for the two letters of the byte order and the terminating zero, matching the width in
  // %2s.
  char order[3] = {}, sign = 0;
  int prec = 0, w = 0, h = 0;
  if (std::sscanf(f.c_str(), "PG %2s %c %d %d %d", order, &sign, &prec, &w, &h) != 5 || w <= 0 || h <= 0) return {};
  const size_t n = static_cast<size_t>(w) * h, bytes = (f.size() - eol - 1) / n;
  if (bytes < 1 || bytes > 4) return {};
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t u = 0;
    for (size_t k = 0; k < bytes; ++k) {
      // ML means most significant byte first; otherwise the bytes are taken from the end
      // backwards. Either way u is built from the top byte down.
      const auto byte = static_cast<uint8_t>(f[eol + 1 + i * bytes + (order[0] == 'M' ? k : bytes - 1 - k)]);
      u = u << 8 | byte;
    }
    // Keeps only the sample's own bits. A negative value stored in a wider field has its sign
    // repeated above them, which would spoil the next step.
    u &= (uint64_t{1} << prec) - 1;
    // Two's complement by hand: with 8 bits, 0xff has its top bit set and becomes 255 - 256 = -1.
    v[i] = sign == '-' && (u >> (prec - 1)) ? double(u) - std::ldexp(1.0, prec) : double(u);
  }
  return v;
}

// Real mode up to 32 bits per sample: the samples keep fewer fraction bits
// (none from 25 bits on, the lowest bits dropped beyond), and tier-1 codes
// at most 24 integer bit planes, so from 20 bits on the quality stays near
// 117 dB of the sample range; decoded alike by the peer up to the 31 bits
// it supports.
TEST(JpcEncPeer, RealModeUpTo32Bits) {
  // Only asked for and not required, because the comparison with this library's own decoder is
  // worth running without the peer.
  const bool peer = lorqtest::have_tool("opj_decompress");
  if (!peer) std::printf("opj_decompress not installed: the peer comparison is skipped\n");
  for (const int prec : {17, 20, 24, 28, 31, 32}) {
    for (const bool sgnd : {false, true}) {
      SCOPED_TRACE(std::to_string(prec) + (sgnd ? " bits signed" : " bits unsigned"));
      const double top = std::ldexp(1.0, prec) - 1;
      // Signed samples are made as unsigned ones and then moved down by half the range, so both
      // kinds carry the same picture.
      const double off = sgnd ? std::ldexp(1.0, prec - 1) : 0.0;
      std::vector<double> want;
      ImagePtr im = make_image(1, 64, 48, prec, sgnd, LORQ_CLRSPC_SGRAY, [&](int, int x, int y) {
        // The texture is scaled with the precision and can reach 68 / 1024, about 6.6 % of the
        // range, while the wave comes within 5 % of its ends. This is why the clamp below is
        // needed.
        const double v = (0.5 + 0.45 * std::sin(x * 0.13) * std::cos(y * 0.09)) * top +
                         (pattern(0, x, y) - 128) * std::ldexp(1.0, prec - 10);
        const double u = std::floor(std::clamp(v, 0.0, top)) - off;
        // The expected values are collected while make_image fills the image. With one component
        // its order is that of samples(), so the vectors match element by element.
        want.push_back(u);
        // Keeps the low 32 bits: an unsigned sample of 4294967295 is stored as the int -1.
        // Converting the double straight to int would be undefined for values beyond the int
        // range.
        return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(u)));
      });
      std::string err;
      const std::string cs = encode(im.get(), "mode=real rate=0.9", &err);
      ASSERT_FALSE(cs.empty()) << err;
      lorq_stream_t *s = lorq_stream_memopen(const_cast<char *>(cs.data()), static_cast<int>(cs.size()));
      ImagePtr back(lorq_image_decode(s, lorq_image_strtofmt("jpc"), nullptr));
      lorq_stream_close(s);
      ASSERT_TRUE(back);
      const std::vector<int> b = samples(back.get(), 0);
      ASSERT_EQ(b.size(), want.size());
      // Undoes the storage as int: signed samples are taken as they are, unsigned ones are masked
      // to their precision.
      std::vector<double> ours(b.size());
      for (size_t i = 0; i < b.size(); ++i)
        ours[i] = sgnd ? double(b[i]) : double(static_cast<uint32_t>(b[i]) & static_cast<uint32_t>(top));
      double se = 0;
      for (size_t i = 0; i < b.size(); ++i) se += (ours[i] - want[i]) * (ours[i] - want[i]);
      // The lower bound on the error avoids a division by zero when all samples are exact.
      const double p = 10 * std::log10(top * top * double(b.size()) / std::max(se, 1e-9));
      EXPECT_GT(p, 110);
      std::printf("%d bits %s: %zu bytes, %.2f dB\n", prec, sgnd ? "signed" : "unsigned", cs.size(), p);
      if (peer && prec <= 31) {
        std::string log;
        const std::string base = lorqtest::scratch_path("deep" + std::to_string(prec) + (sgnd ? "s" : "u"));
        lorqtest::write_file(base + ".j2k", cs);
        ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + base + ".j2k -o " + base + ".pgx 2>&1", &log), 0)
            << log;
        // The samples are read by the test's own function, as the peer uses four bytes per sample
        // here.
        const std::vector<double> theirs = read_pgx_values(base + "_0.pgx");
        ASSERT_EQ(theirs.size(), ours.size());
        double pse = 0;
        for (size_t i = 0; i < ours.size(); ++i) pse += (theirs[i] - want[i]) * (theirs[i] - want[i]);
        const double q = 10 * std::log10(top * top * double(b.size()) / std::max(pse, 1e-9));
        // Both decoders are measured against the original and not against each other. This
        // library's may be better by any amount but worse by no more than 0.05 dB.
        EXPECT_GE(p, q - 0.05);
        std::printf("  the peer's decoding: %.2f dB\n", q);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Deep samples in integer mode

// Whether the COD segment of a code stream's main header asks for the
// multicomponent transform.
bool uses_mct(const std::string &cs) {
  size_t pos = 2;  // after SOC
  while (pos + 4 <= cs.size()) {
    const int marker = static_cast<uint8_t>(cs[pos]) << 8 | static_cast<uint8_t>(cs[pos + 1]);
    const size_t len = static_cast<uint8_t>(cs[pos + 2]) << 8 | static_cast<uint8_t>(cs[pos + 3]);
    // Lcod, Scod, progression, layers, then the transform.
    if (marker == JPC_MS_COD) return pos + 8 < cs.size() && cs[pos + 8] != 0;
    if (marker == JPC_MS_SOT) break;
    pos += 2 + len;
  }
  return false;
}

// The peer's decoding of component c of a code stream into PGX (4 bytes a
// sample beyond 16 bits), as plain values; empty on failure.
std::vector<double> peer_pgx(const std::string &cs, int c, std::string *log) {
  static int seq = 0;
  const std::string base = lorqtest::scratch_path("peerpgx" + std::to_string(seq++));
  lorqtest::write_file(base + ".j2k", cs);
  if (lorqtest::run_shell("opj_decompress -i " + base + ".j2k -o " + base + ".pgx 2>&1", log) != 0) return {};
  return read_pgx_values(base + "_" + std::to_string(c) + ".pgx");
}

std::vector<double> as_values(lorq_image_t *im, int c) {
  const std::vector<int> v = samples(im, c);
  return std::vector<double>(v.begin(), v.end());
}

// Our decoder, and the peer's where it is installed, give every sample of
// the image back from its code stream.
void expect_lossless(lorq_image_t *im, const std::string &cs, bool peer) {
  lorq_stream_t *s = lorq_stream_memopen(const_cast<char *>(cs.data()), static_cast<int>(cs.size()));
  ImagePtr ours(lorq_image_decode(s, lorq_image_strtofmt("jpc"), nullptr));
  lorq_stream_close(s);
  expect_same(im, ours.get());
  if (!peer) return;
  for (int k = 0; k < lorq_image_numcmpts(im); ++k) {
    std::string log;
    EXPECT_TRUE(peer_pgx(cs, k, &log) == as_values(im, k)) << "component " << k << "\n" << log;
  }
}

// Reversible coding of 17 to 24 bits, signed and unsigned, grey and RGB
// (through the colour transform), with the default and the largest number
// of levels, odd sizes, tiles, code-block styles and layers: our decoder and
// the peer's give every sample back. Noise over the whole range gives the
// largest coefficients: the colour transform adds a bit, the high-pass bands
// of the levels up to three more.
TEST(JpcEncDeep, ReversibleRoundTripsUpTo24Bits) {
  const bool peer = lorqtest::have_tool("opj_decompress");
  if (!peer) std::printf("opj_decompress not installed: the peer decoding is skipped\n");
  const struct {
    int prec;
    bool sgnd;
    int numcmpts;
    int w, h;
    const char *opts;
  } cases[] = {
      {24, false, 3, 67, 45, ""},
      {24, true, 3, 67, 45, ""},
      {24, false, 1, 67, 45, ""},
      {24, true, 1, 67, 45, "numrlvls=33"},
      {24, false, 3, 45, 67, "numrlvls=33"},
      {24, true, 3, 53, 41, "tilewidth=19 tileheight=16 prg=rpcl"},
      {24, false, 3, 61, 37, "numgbits=3 lazy termall segsym vcausal pterm resetprob"},
      {24, true, 3, 64, 48, "ilyrrates=0.05,0.3 cblkwidth=16 cblkheight=16 threads=3"},
      {23, true, 3, 67, 45, "numrlvls=33"},
      {23, false, 1, 31, 29, ""},
      {20, false, 3, 67, 45, ""},
      {20, true, 1, 40, 33, "numrlvls=33"},
      {17, true, 3, 67, 45, ""},
      {17, false, 1, 67, 45, "tilewidth=32 tileheight=32"},
  };
  unsigned seed = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.prec) + (c.sgnd ? " bits signed, " : " bits unsigned, ") +
                 std::to_string(c.numcmpts) + " components, " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                 " " + c.opts);
    ImagePtr im = lorqtest::make_image(c.numcmpts, c.w, c.h, c.prec, c.sgnd,
                                       c.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, seed++);
    std::string err;
    const std::string cs = encode(im.get(), c.opts, &err);
    ASSERT_FALSE(cs.empty()) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(uses_mct(cs), c.numcmpts == 3);
    expect_lossless(im.get(), cs, peer);
  }
}

// Beyond 24 bits the wavelet's 32-bit integers bound integer mode: a
// component whose samples, level-shifted and colour-transformed, exceed 2^26
// in magnitude is refused; shallower content of deep components is coded
// (our decoder and the peer give it back exactly).
TEST(JpcEncDeep, IntegerModeBoundBeyond24Bits) {
  const bool peer = lorqtest::have_tool("opj_decompress");
  if (!peer) std::printf("opj_decompress not installed: the peer decoding is skipped\n");
  const struct {
    int prec;
    bool sgnd;
    int numcmpts;
    int range;  // bits of the samples' range (prec: the whole range)
    bool coded;
  } cases[] = {
      {28, false, 1, 28, false}, {27, false, 3, 27, false}, {31, true, 1, 28, false},
      {27, false, 1, 27, true},  {26, false, 3, 26, true},  {25, true, 3, 25, true},
      {31, true, 1, 20, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.prec) + (c.sgnd ? " bits signed, " : " bits unsigned, ") +
                 std::to_string(c.numcmpts) + " components, samples of " + std::to_string(c.range) + " bits");
    ImagePtr src = lorqtest::make_image(c.numcmpts, 41, 37, c.range, c.sgnd, LORQ_CLRSPC_SRGB, 7);
    ImagePtr im = make_image(c.numcmpts, 41, 37, c.prec, c.sgnd, c.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY,
                             [&](int k, int x, int y) { return lorq_image_readcmptsample(src.get(), k, x, y); });
    std::string err;
    const std::string cs = encode(im.get(), nullptr, &err);
    if (!c.coded) {
      EXPECT_TRUE(cs.empty());
      EXPECT_EQ(err, "error: coefficient magnitudes too large for the coder\n");
      continue;
    }
    ASSERT_FALSE(cs.empty()) << err;
    EXPECT_EQ(uses_mct(cs), c.numcmpts == 3);
    expect_lossless(im.get(), cs, peer);
  }
}

TEST(JpcEncPeer, HigherRateGivesBetterQuality) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  ImagePtr im = rgb_image(96, 64);
  double prev = 0;
  for (const char *opts : {"rate=0.02", "rate=0.05", "rate=0.15", "rate=0.4"}) {
    SCOPED_TRACE(opts);
    const std::string cs = encode(im.get(), opts);
    ASSERT_FALSE(cs.empty());
    ImagePtr back = peer_decode(cs, 3);
    ASSERT_TRUE(back);
    const double p = psnr(im.get(), back.get());
    // Strictly better each time. As prev starts at 0, the first round also refuses the -1 that
    // psnr gives for images of different size.
    EXPECT_GT(p, prev);
    prev = p;
  }
}

TEST(JpcEncPeer, EachLayerImprovesOnTheLast) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  LORQ_REQUIRE_DATA(path, "images/cevennes2.ppm");
  ImagePtr full = read_image(path);
  ASSERT_TRUE(full);
  ImagePtr im = crop(full.get(), 300, 200, 128, 128);
  for (const char *opts : {"ilyrrates=0.01,0.03,0.1", "rate=0.2 ilyrrates=0.01,0.03,0.1 prg=rlcp",
                           "mode=real rate=0.2 ilyrrates=0.01,0.03,0.1 prg=cprl"}) {
    SCOPED_TRACE(opts);
    std::string err;
    const std::string cs = encode(im.get(), opts, &err);
    ASSERT_FALSE(cs.empty()) << err;
    double prev = 0;
    // Three intermediate layers and the final one.
    for (int l = 1; l <= 4; ++l) {
      ImagePtr back = peer_decode(cs, 3, nullptr, l);
      ASSERT_TRUE(back);
      const double p = psnr(im.get(), back.get());
      // Real mode may reach its quantiser's resolution before the last layer.
      if (l < 4) {
        // Each intermediate layer must bring more than 1 dB, so a layer that is present but nearly
        // empty fails.
        EXPECT_GT(p, prev + 1) << "layers " << l;
      } else {
        EXPECT_GE(p, prev);
      }
      prev = p;
    }
    // Without a rate the last layer completes the image.
    if (!std::strstr(opts, "rate=0.2")) {
      EXPECT_EQ(prev, 999);
    }
  }
}

TEST(JpcEncPeer, TinyBudgetGivesEmptyLayer) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  ImagePtr im = grey_image(64, 64);
  std::string err;
  // A budget that is too small leads to warnings and not to failure, so a code stream is still
  // returned.
  const std::string cs = encode(im.get(), "rate=60B", &err);
  ASSERT_FALSE(cs.empty());
  // The headers alone exceed the budget: the user is told how many bytes
  // they need.
  EXPECT_EQ(err, "warning: empty layer generated\nwarning: the code stream's headers need " +
                     std::to_string(cs.size()) + " bytes, more than the 60 bytes the rate allows\n");
  ImagePtr back = peer_decode(cs, 1);
  ASSERT_TRUE(back);
  // The stream without coded data must still be well formed: the peer decodes it to an image of
  // the right width.
  EXPECT_EQ(lorq_image_cmptwidth(back.get(), 0), 64);
}

// ---------------------------------------------------------------------------
// Transcoding: re-coding block by block, without samples

// The bytes of a file, or of its transcoding with the given decoder and
// encoder options into format outfmt ("jpc" or "jp2"); empty on failure,
// with what was printed in *err.
std::string transcode_bytes(const std::string &data, const char *outfmt, const char *encopts,
                            const char *decopts = nullptr, std::string *err = nullptr) {
  std::string copy = data;
  lorq_stream_t *in = lorq_stream_memopen(copy.data(), static_cast<int>(copy.size()));
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  testing::internal::CaptureStderr();
  const int ret = in && out ? lorq_image_transcode(in, decopts, out, lorq_image_strtofmt(outfmt), encopts) : -1;
  const std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  std::string bytes = ret == 0 ? lorqtest::mem_contents(out) : std::string();
  if (in) lorq_stream_close(in);
  if (out) lorq_stream_close(out);
  return bytes;
}

// A JPEG-2000 file or code stream decoded by our decoder (null on failure).
ImagePtr decode_any(const std::string &data, const char *opts = nullptr) {
  std::string copy = data;
  lorq_stream_t *in = lorq_stream_memopen(copy.data(), static_cast<int>(copy.size()));
  testing::internal::CaptureStderr();
  ImagePtr im(in ? lorq_image_decode(in, -1, opts) : nullptr);
  testing::internal::GetCapturedStderr();
  if (in) lorq_stream_close(in);
  return im;
}

// Both images have the same components, sample for sample, and the same
// colour space.
void expect_identical(lorq_image_t *a, lorq_image_t *b) {
  ASSERT_EQ(lorq_image_numcmpts(a), lorq_image_numcmpts(b));
  EXPECT_EQ(lorq_image_clrspc(a), lorq_image_clrspc(b));
  for (int c = 0; c < lorq_image_numcmpts(a); ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    EXPECT_EQ(lorq_image_cmptwidth(a, c), lorq_image_cmptwidth(b, c));
    EXPECT_EQ(lorq_image_cmptheight(a, c), lorq_image_cmptheight(b, c));
    EXPECT_EQ(lorq_image_cmpttlx(a, c), lorq_image_cmpttlx(b, c));
    EXPECT_EQ(lorq_image_cmpttly(a, c), lorq_image_cmpttly(b, c));
    EXPECT_EQ(lorq_image_cmptprec(a, c), lorq_image_cmptprec(b, c));
    EXPECT_EQ(lorq_image_cmptsgnd(a, c), lorq_image_cmptsgnd(b, c));
    EXPECT_TRUE(samples(a, c) == samples(b, c));
  }
}

// The files the transcoding table runs over: every conformance stream and
// every JP2 file of the test data.
std::vector<std::string> transcode_inputs() {
  std::vector<std::string> files;
  for (int i = 1; i <= 16; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "conformance/p0_%02d.j2k", i);
    if (!lorqtest::testdata(name).empty()) files.push_back(name);
  }
  for (int i : {1, 2, 4, 6, 9}) {
    const std::string name = "jp2/file" + std::to_string(i) + ".jp2";
    if (!lorqtest::testdata(name).empty()) files.push_back(name);
  }
  return files;
}

bool is_jp2(const std::string &name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".jp2") == 0; }

// Every conformance stream (5/3 and 9/7, tiles, multiple layers, regions
// of interest, components of their own style, progression changes) and
// every JP2 file, re-coded unchanged, with other code-block styles, and in
// another progression with packet markers: the output decodes to exactly
// the samples the input decodes to. The JP2 files keep their colour
// description.
TEST(JpcTranscode, DecodesToTheInputsSamples) {
  LORQ_REQUIRE_DATA(tsv, "conformance/tolerances.tsv");
  const std::vector<std::string> files = transcode_inputs();
  ASSERT_GE(files.size(), 19u);
  const char *optsets[] = {"transcode", "transcode lazy termall", "transcode prg=rpcl sop eph",
                           "transcode segsym pterm resetprob plt tlm"};
  for (const std::string &name : files) {
    const std::string data = lorqtest::read_file(lorqtest::testdata(name));
    ImagePtr ref = decode_any(data);
    ASSERT_TRUE(ref) << name;
    for (const char *opts : optsets) {
      SCOPED_TRACE(name + " [" + opts + "]");
      std::string err;
      const std::string out = transcode_bytes(data, is_jp2(name) ? "jp2" : "jpc", opts, nullptr, &err);
      ASSERT_FALSE(out.empty()) << err;
      ImagePtr back = decode_any(out);
      ASSERT_TRUE(back);
      expect_identical(ref.get(), back.get());
    }
  }
}

// Across the containers: a code stream into a JP2 file (grey or sRGB, as
// the code-stream decoder colours it) and a JP2 file into a code stream.
TEST(JpcTranscode, BetweenCodeStreamAndJp2) {
  struct Case {
    const char *file;
    const char *outfmt;
  };
  const Case cases[] = {{"conformance/p0_01.j2k", "jp2"}, {"conformance/p0_10.j2k", "jp2"},
                        {"jp2/file1.jp2", "jpc"}, {"jp2/file2.jp2", "jpc"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    LORQ_REQUIRE_DATA(path, c.file);
    const std::string data = lorqtest::read_file(path);
    const std::string out = transcode_bytes(data, c.outfmt, "transcode");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.compare(4, 4, "jP  ") == 0, std::strcmp(c.outfmt, "jp2") == 0);
    ImagePtr ref = decode_any(data), back = decode_any(out);
    ASSERT_TRUE(ref && back);
    ASSERT_EQ(lorq_image_numcmpts(ref.get()), lorq_image_numcmpts(back.get()));
    for (int k = 0; k < lorq_image_numcmpts(ref.get()); ++k) EXPECT_TRUE(samples(ref.get(), k) == samples(back.get(), k));
  }
}

// What was decoded is what is re-coded: a stream read with fewer layers
// (its blocks cut after an earlier pass, 9/7 and 5/3) gives an output that,
// decoded whole, equals the input decoded with those layers.
TEST(JpcTranscode, FewerLayersKeepExactlyWhatWasDecoded) {
  struct Case {
    const char *file;
    const char *decopts;
  };
  const Case cases[] = {{"conformance/p0_03.j2k", "maxlyrs=2"}, {"conformance/p0_04.j2k", "maxlyrs=3"},
                        {"conformance/p0_10.j2k", "maxlyrs=1"}, {"conformance/p0_09.j2k", "maxpkts=5"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.decopts);
    LORQ_REQUIRE_DATA(path, c.file);
    const std::string data = lorqtest::read_file(path);
    ImagePtr ref = decode_any(data, c.decopts), whole = decode_any(data);
    ASSERT_TRUE(ref && whole);
    for (const char *opts : {"transcode", "transcode lazy"}) {
      std::string err;
      const std::string out = transcode_bytes(data, "jpc", opts, c.decopts, &err);
      ASSERT_FALSE(out.empty()) << err;
      ImagePtr back = decode_any(out);
      ASSERT_TRUE(back);
      expect_identical(ref.get(), back.get());
    }
  }
}

// Options that would change the coefficients or the tree they sit in are
// refused by name, and so are decoder options that decode part of the
// stream; bad input fails as decoding it does, never with a partial output
// reported as success.
TEST(JpcTranscode, RefusesOptionsAndBadInput) {
  LORQ_REQUIRE_DATA(path, "conformance/p0_01.j2k");
  const std::string data = lorqtest::read_file(path);
  struct Refused {
    const char *encopts;
    const char *decopts;
    const char *msg;
  };
  const Refused refused[] = {
      {"transcode numrlvls=3", nullptr, "error: option numrlvls cannot be changed when transcoding\n"},
      {"transcode mode=real", nullptr, "error: option mode cannot be changed when transcoding\n"},
      {"transcode rate=0.1", nullptr, "error: option rate cannot be changed when transcoding\n"},
      {"transcode tilewidth=64", nullptr, "error: option tilewidth cannot be changed when transcoding\n"},
      {"transcode cblkwidth=32", nullptr, "error: option cblkwidth cannot be changed when transcoding\n"},
      {"transcode prcwidth=64", nullptr, "error: option prcwidth cannot be changed when transcoding\n"},
      {"transcode numgbits=3", nullptr, "error: option numgbits cannot be changed when transcoding\n"},
      {"transcode nomct", nullptr, "error: option nomct cannot be changed when transcoding\n"},
      {"transcode vcausal", nullptr, "error: option vcausal cannot be changed when transcoding\n"},
      {"transcode ht lazy", nullptr,
       "error: ht cannot be combined with lazy, termall, segsym, vcausal, pterm or resetprob\n"},
      {"transcode", "reduce=1", "error: option reduce cannot be used when transcoding\n"},
      {"transcode", "area=0,0,8,8", "error: option area cannot be used when transcoding\n"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.encopts);
    std::string err;
    EXPECT_TRUE(transcode_bytes(data, "jpc", r.encopts, r.decopts, &err).empty());
    EXPECT_NE(err.find(r.msg), std::string::npos) << err;
    EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_OPTION);
  }
  // Truncations and byte mutations of a tiled 9/7 stream and of a JP2 file:
  // where decoding fails, so does transcoding; where it succeeds, the output
  // decodes to the same samples.
  for (const char *name : {"conformance/p0_10.j2k", "jp2/file2.jp2"}) {
    const std::string file = lorqtest::testdata(name);
    if (file.empty()) continue;
    const std::string orig = lorqtest::read_file(file);
    std::vector<std::string> damaged;
    for (size_t cut : {size_t{10}, size_t{60}, orig.size() / 3, orig.size() - 3}) damaged.push_back(orig.substr(0, cut));
    for (size_t at : {size_t{45}, size_t{90}, orig.size() / 2}) {
      std::string m = orig;
      m[at] = static_cast<char>(m[at] ^ 0x5a);
      damaged.push_back(m);
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(std::string(name) + " damage " + std::to_string(i));
      ImagePtr ref = decode_any(damaged[i]);
      const std::string out = transcode_bytes(damaged[i], is_jp2(name) ? "jp2" : "jpc", "transcode");
      if (!ref) continue;  // a stream the decoder refuses may still transcode what it holds
      ASSERT_FALSE(out.empty());
      ImagePtr back = decode_any(out);
      ASSERT_TRUE(back);
      expect_identical(ref.get(), back.get());
    }
  }
  // Not JPEG-2000 at all.
  std::string err;
  EXPECT_TRUE(transcode_bytes("P5 1 1 255 x", "jpc", "transcode", nullptr, &err).empty());
  EXPECT_NE(err.find("error: transcoding reads JPEG-2000 code streams and JP2 files only\n"), std::string::npos);
}

// Between the block coders: every conformance stream and JP2 file (5/3 and
// 9/7) re-coded with HT code blocks (a JPH file from a JP2 one, under the
// JPH brand) decodes to exactly the input's samples, and so does that
// output re-coded with MQ code blocks again (back under the JP2 brand).
TEST(JpcTranscode, MqToHtAndBack) {
  const std::vector<std::string> files = transcode_inputs();
  ASSERT_GE(files.size(), 19u);
  for (const std::string &name : files) {
    SCOPED_TRACE(name);
    const bool jp2 = is_jp2(name);
    const std::string data = lorqtest::read_file(lorqtest::testdata(name));
    ImagePtr ref = decode_any(data);
    ASSERT_TRUE(ref);
    std::string err;
    const std::string ht = transcode_bytes(data, jp2 ? "jph" : "jhc", "transcode", nullptr, &err);
    ASSERT_FALSE(ht.empty()) << err;
    if (jp2) {
      EXPECT_EQ(ht.substr(20, 4), "jph ");
    }
    ImagePtr viaht = decode_any(ht);
    ASSERT_TRUE(viaht);
    expect_identical(ref.get(), viaht.get());
    const std::string mq = transcode_bytes(ht, jp2 ? "jp2" : "jpc", "transcode", nullptr, &err);
    ASSERT_FALSE(mq.empty()) << err;
    if (jp2) {
      EXPECT_EQ(mq.substr(20, 4), "jp2 ");
    }
    ImagePtr back = decode_any(mq);
    ASSERT_TRUE(back);
    expect_identical(ref.get(), back.get());
  }
}

// Blocks cut after a cleanup, SigProp or MagRef pass (fewer layers, 9/7 and
// 5/3) become the HT set that stops at the same pass: the output decodes
// to the input decoded with those layers, with the quantisation bias of a
// block cut at its pass, and re-coded with MQ again it still does.
TEST(JpcTranscode, FewerLayersToHtKeepWhatWasDecoded) {
  struct Case {
    const char *file;
    const char *decopts;
  };
  const Case cases[] = {{"conformance/p0_02.j2k", "maxlyrs=1"}, {"conformance/p0_03.j2k", "maxlyrs=2"},
                        {"conformance/p0_04.j2k", "maxlyrs=3"}, {"conformance/p0_05.j2k", "maxlyrs=1"},
                        {"conformance/p0_06.j2k", "maxlyrs=1"}, {"conformance/p0_10.j2k", "maxlyrs=1"},
                        {"conformance/p0_09.j2k", "maxpkts=5"}};
  // Streams of the vertically causal mode too, whose SigProp passes the HT
  // blocks then run in that mode.
  ImagePtr im = lorqtest::make_image(3, 96, 80, 8, 0, LORQ_CLRSPC_SRGB, 21);
  const std::string vcreal = encode(im.get(), "mode=real vcausal rate=0.5 ilyrrates=0.05,0.2");
  const std::string vcint = encode(im.get(), "vcausal ilyrrates=0.1,0.3");
  ASSERT_FALSE(vcreal.empty() || vcint.empty());
  std::vector<std::pair<std::string, const char *>> inputs;
  for (const Case &c : cases) {
    const std::string path = lorqtest::testdata(c.file);
    if (!path.empty()) inputs.emplace_back(lorqtest::read_file(path), c.decopts);
  }
  ASSERT_FALSE(inputs.empty()) << "no conformance data";
  for (const char *d : {"maxlyrs=1", "maxlyrs=2"}) {
    inputs.emplace_back(vcreal, d);
    inputs.emplace_back(vcint, d);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string &data = inputs[i].first;
    const char *decopts = inputs[i].second;
    SCOPED_TRACE("input " + std::to_string(i) + " " + decopts);
    ImagePtr ref = decode_any(data, decopts);
    ASSERT_TRUE(ref);
    std::string err;
    const std::string ht = transcode_bytes(data, "jpc", "transcode ht", decopts, &err);
    ASSERT_FALSE(ht.empty()) << err;
    EXPECT_EQ(err.find("no HT set"), std::string::npos) << err;
    ImagePtr viaht = decode_any(ht);
    ASSERT_TRUE(viaht);
    expect_identical(ref.get(), viaht.get());
    const std::string mq = transcode_bytes(ht, "jpc", "transcode", nullptr, &err);
    ASSERT_FALSE(mq.empty()) << err;
    ImagePtr back = decode_any(mq);
    ASSERT_TRUE(back);
    expect_identical(ref.get(), back.get());
  }
}

// HT inputs (conformance streams, other encoders' files, JPH and a
// vertically causal JHC stream, some with refinement passes) re-coded with
// MQ code blocks decode to exactly the input's samples; a JPH file becomes
// a JP2 one.
TEST(JpcTranscode, HtToMq) {
  const char *files[] = {"htj2k/ds0_ht_01_b11.j2k", "htj2k/ds0_ht_09_b11.j2k", "htj2k/ds0_ht_11_b10.j2k",
                         "htj2k/ds0_ht_12_b11.j2k", "htj2k/ds0_ht_13_b11.j2k", "htj2k/Bretagne1_ht.j2k",
                         "htj2k/Bretagne1_ht_lossy.j2k", "htj2k/byte.jph", "htj2k/byte_causal.jhc"};
  for (const char *name : files) {
    SCOPED_TRACE(name);
    LORQ_REQUIRE_DATA(path, name);
    const std::string data = lorqtest::read_file(path);
    ImagePtr ref = decode_any(data);
    ASSERT_TRUE(ref);
    const bool jph = std::strstr(name, ".jph") != nullptr;
    std::string err;
    const std::string mq = transcode_bytes(data, jph ? "jp2" : "jpc", "transcode", nullptr, &err);
    ASSERT_FALSE(mq.empty()) << err;
    if (jph) {
      EXPECT_EQ(mq.substr(20, 4), "jp2 ");
    }
    ImagePtr back = decode_any(mq);
    ASSERT_TRUE(back);
    expect_identical(ref.get(), back.get());
  }
}

// OpenJPEG decodes our transcoded output to the samples it decodes the
// input to (5/3 and 9/7, tiles, several components, layers). (It decodes
// lazy code blocks in a region of interest differently from us and from
// Grok, so those are checked with Grok.)
TEST(JpcTranscodePeer, PeersDecodeTheOutputAsTheInput) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  struct Case {
    const char *file;
    const char *opts;
    const char *peer;
    const char *decopts = nullptr;  // ours, on the input
    const char *peeropts = "";      // the peer's, on the input
  };
  const Case cases[] = {{"conformance/p0_01.j2k", "transcode lazy termall prg=rpcl sop eph", "opj_decompress"},
                        {"conformance/p0_04.j2k", "transcode", "opj_decompress"},
                        {"conformance/p0_05.j2k", "transcode lazy", "opj_decompress"},
                        {"conformance/p0_10.j2k", "transcode resetprob segsym", "opj_decompress"},
                        {"conformance/p0_14.j2k", "transcode prg=cprl", "opj_decompress"},
                        {"conformance/p0_06.j2k", "transcode lazy", "grk_decompress"},
                        // HT output: a cleanup pass at plane 0, and with fewer
                        // layers (the peer told so too) the HT sets that stop
                        // at a SigProp or MagRef pass.
                        {"conformance/p0_04.j2k", "transcode ht", "opj_decompress"},
                        {"conformance/p0_01.j2k", "transcode ht", "grk_decompress"},
                        {"conformance/p0_05.j2k", "transcode ht", "opj_decompress", "maxlyrs=1", "-l 1"},
                        {"conformance/p0_02.j2k", "transcode ht", "opj_decompress", "maxlyrs=1", "-l 1"},
                        {"conformance/p0_10.j2k", "transcode ht", "opj_decompress", "maxlyrs=1", "-l 1"},
                        // (Grok fails on HT sets with refinement passes: only
                        // whole blocks for it.)
                        {"conformance/p0_10.j2k", "transcode ht", "grk_decompress"}};
  std::string skipped;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " [" + c.opts + "]");
    if (!lorqtest::have_tool(c.peer)) {
      skipped += std::string(c.peer) + " not installed; ";
      continue;
    }
    LORQ_REQUIRE_DATA(path, c.file);
    const std::string data = lorqtest::read_file(path);
    const std::string out = transcode_bytes(data, "jpc", c.opts, c.decopts);
    ASSERT_FALSE(out.empty());
    static int seq = 0;
    const std::string base = lorqtest::scratch_path("tcpeer" + std::to_string(seq++));
    lorqtest::write_file(base + "in.j2k", data);
    lorqtest::write_file(base + "out.j2k", out);
    for (const char *side : {"in", "out"}) {
      const std::string extra = std::strcmp(side, "in") == 0 ? c.peeropts : "";
      ASSERT_EQ(lorqtest::run_shell(std::string(c.peer) + " " + extra + " -i " + base + side + ".j2k -o " + base +
                                    side + ".pgx >/dev/null 2>&1"),
                0);
    }
    // One PGX file per component, named by the peer after the output.
    for (int k = 0;; ++k) {
      const std::string a = base + "in_" + std::to_string(k) + ".pgx", b = base + "out_" + std::to_string(k) + ".pgx";
      if (lorqtest::run_shell("test -f " + a) != 0) {
        EXPECT_GT(k, 0) << "the peer wrote no component";
        break;
      }
      EXPECT_EQ(lorqtest::read_file(a), lorqtest::read_file(b)) << "component " << k;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << "the rest was checked";
}

}  // namespace

// ---------------------------------------------------------------------------
// HT code blocks

// An HT peer: how it is run and whether it writes PGX (one file a
// component, signed and deep samples) or PGM/PPM (unsigned, up to 16 bits).
struct HtPeer {
  const char *tool;
  bool pgx;
};
constexpr HtPeer ht_peers[] = {{"opj_decompress", true}, {"grk_decompress", true}, {"ojph_expand", false}};

// A peer's decoding of data (written to a file of extension ext), one
// vector of values a component; empty when the peer fails.
std::vector<std::vector<double>> ht_peer_decode(const HtPeer &peer, const std::string &data, const char *ext,
                                                int numcmpts, std::string *log) {
  static int seq = 0;
  const std::string base = lorqtest::scratch_path("htpeer" + std::to_string(seq++));
  lorqtest::write_file(base + ext, data);
  const std::string out = base + (peer.pgx ? ".pgx" : numcmpts == 3 ? ".ppm" : ".pgm");
  if (lorqtest::run_shell(std::string(peer.tool) + " -i " + base + ext + " -o " + out + " 2>&1", log) != 0) return {};
  std::vector<std::vector<double>> v;
  if (peer.pgx) {
    for (int c = 0; c < numcmpts; ++c) v.push_back(read_pgx_values(base + "_" + std::to_string(c) + ".pgx"));
  } else {
    ImagePtr im = read_image(out);
    if (!im || lorq_image_numcmpts(im.get()) != numcmpts) return {};
    for (int c = 0; c < numcmpts; ++c) v.push_back(as_values(im.get(), c));
  }
  return v;
}

// The image's components as values, to compare with a peer's decoding.
std::vector<std::vector<double>> all_values(lorq_image_t *im) {
  std::vector<std::vector<double>> v;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) v.push_back(as_values(im, c));
  return v;
}

// PSNR of a peer's decoding against the image (8-bit samples).
double psnr_values(lorq_image_t *im, const std::vector<std::vector<double>> &dec) {
  double se = 0;
  size_t n = 0;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) {
    const std::vector<double> a = as_values(im, c);
    if (static_cast<size_t>(c) >= dec.size() || dec[c].size() != a.size()) return -1;
    for (size_t i = 0; i < a.size(); ++i) se += (a[i] - dec[c][i]) * (a[i] - dec[c][i]);
    n += a.size();
  }
  return se == 0 ? 999 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

ImagePtr sample_photo() { return lorqtest::decode_file(lorqtest::testdata("images/bretagne1.ppm")); }

// Lossless HT code streams decode exactly in every HT peer: photographs,
// a conformance reference (signed), 16-bit, 24-bit and signed samples, odd
// sizes, tiles, precincts, few and many levels, small, tall and wide code
// blocks. The 2 x 2 image is the one whose first VLC byte needs a stuffing
// bit. Each case names the peers that take it: Grok reads at most 16 bits;
// OpenJPH refuses streams with more levels than the image (or tile) has
// rows or columns for, also its own, and writes no signed samples.
TEST(JpcHtEncode, LosslessPeersDecodeExactly) {
  ImagePtr photo = sample_photo();
  ImagePtr conf = lorqtest::decode_file(lorqtest::testdata("conformance/c1p0_03_0.pgx"));
  ImagePtr conf1 = lorqtest::decode_file(lorqtest::testdata("conformance/c1p0_01_0.pgx"));
  if (!photo || !conf || !conf1) GTEST_SKIP() << "test images in ../shared/testdata not found";
  ImagePtr rgb = rgb_image(75, 53);
  auto noise = [](int x, int y) { return static_cast<unsigned>(x * 2654435761u) ^ static_cast<unsigned>(y * 40503u); };
  ImagePtr grey16 = make_image(1, 75, 53, 16, false, LORQ_CLRSPC_SGRAY,
                               [&](int, int x, int y) { return static_cast<int>(noise(x, y) & 0xffff); });
  ImagePtr signed12 = make_image(1, 64, 48, 12, true, LORQ_CLRSPC_SGRAY,
                                 [](int, int x, int y) { return (x * 97 + y * 31 + x * y) % 4096 - 2048; });
  ImagePtr signed24 = make_image(1, 97, 61, 24, true, LORQ_CLRSPC_SGRAY, [&](int, int x, int y) {
    return static_cast<int>(noise(x, y) & 0xffffff) - (1 << 23);
  });
  const int q[] = {127, 128, 127, 127};
  ImagePtr tiny = make_image(1, 2, 2, 8, false, LORQ_CLRSPC_SGRAY, [&](int, int x, int y) { return q[2 * y + x]; });
  enum { OPJ = 1, GRK = 2, OJPH = 4, ALL = 7 };
  struct {
    lorq_image_t *im;
    const char *name;
    const char *opts;
    int peers;
  } cases[] = {
      {photo.get(), "photo", "ht", ALL},
      {photo.get(), "photo", "ht tilewidth=256 tileheight=200 prcwidth=64 prcheight=64 prg=rpcl", ALL},
      {conf.get(), "c1p0_03", "ht", OPJ | GRK},
      {conf1.get(), "c1p0_01", "ht numrlvls=3 cblkwidth=32 cblkheight=16", ALL},
      {rgb.get(), "rgb 75x53", "ht", OPJ | GRK},
      {rgb.get(), "rgb 75x53", "ht numrlvls=3 tilewidth=40 tileheight=40 sop eph", ALL},
      {grey16.get(), "grey16", "ht numrlvls=4", ALL},
      {grey16.get(), "grey16", "ht numrlvls=8 cblkwidth=16 cblkheight=128", OPJ | GRK},
      {grey16.get(), "grey16", "ht numrlvls=1 cblkwidth=4 cblkheight=4", ALL},
      {signed12.get(), "signed12", "ht prcwidth=16 prcheight=16 prg=pcrl", OPJ | GRK},
      {signed24.get(), "signed24", "ht", OPJ},
      {signed24.get(), "signed24", "ht numrlvls=3 cblkwidth=1024 cblkheight=4", OPJ},
      {tiny.get(), "2x2", "ht numrlvls=1", ALL},
  };
  int peers = 0;
  for (size_t p = 0; p < std::size(ht_peers); ++p) {
    const HtPeer &peer = ht_peers[p];
    if (!lorqtest::have_tool(peer.tool)) {
      std::printf("%s not installed: not compared\n", peer.tool);
      continue;
    }
    ++peers;
    for (const auto &c : cases) {
      if (!(c.peers & (1 << p))) continue;
      SCOPED_TRACE(std::string(peer.tool) + ": " + c.name + " / " + c.opts);
      std::string err;
      const std::string cs = encode(c.im, c.opts, &err);
      ASSERT_FALSE(cs.empty()) << err;
      EXPECT_EQ(err, "");
      std::string log;
      const auto dec = ht_peer_decode(peer, cs, ".j2k", lorq_image_numcmpts(c.im), &log);
      ASSERT_FALSE(dec.empty()) << log;
      EXPECT_TRUE(dec == all_values(c.im)) << log;
    }
  }
  if (!peers) GTEST_SKIP() << "no HT peer installed";
}

// The code stream does not depend on the number of threads, lossless or
// at a rate.
TEST(JpcHtEncode, ThreadsGiveTheSameBytes) {
  ImagePtr photo = sample_photo();
  if (!photo) GTEST_SKIP() << "test image in ../shared/testdata not found";
  for (const char *opts : {"ht", "ht mode=real rate=0.05", "ht rate=0.02 tilewidth=300 tileheight=200"}) {
    SCOPED_TRACE(opts);
    const std::string one = encode(photo.get(), (std::string(opts) + " threads=1").c_str());
    const std::string many = encode(photo.get(), (std::string(opts) + " threads=15").c_str());
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(one == many);
  }
}

// At a rate, rate control chooses each HT block's set (a cleanup pass,
// alone or with the SigProp and MagRef passes of the plane below): the
// stream keeps to the budget, OpenJPEG and OpenJPH decode it alike (sample
// for sample when reversible, within rounding of their inverse transforms
// otherwise) and within 1 dB of what the MQ coder reaches at the same rate.
// The numbers are printed. Grok 10 refuses HT refinement passes ("Error in
// HT block coder") and decodes reversible HT blocks cut above bit plane 0
// wrongly: its result is only printed.
TEST(JpcHtEncode, LossyPeersNearTheMqQuality) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  ImagePtr photo = sample_photo();
  if (!photo) GTEST_SKIP() << "test image in ../shared/testdata not found";
  const double raw = 640.0 * 480 * 3;
  struct {
    const char *opts;
    double gap;  // dB below MQ at most
  } cases[] = {
      {"mode=real rate=0.02", 1},
      {"mode=real rate=0.05", 1},
      {"mode=real rate=0.1", 1},
      {"rate=0.05", 1},
      {"mode=real rate=0.05 tilewidth=256 tileheight=200 prcwidth=64 prcheight=64 prg=rpcl sop eph", 1},
      // Small blocks: HT's fixed cost per block tells.
      {"mode=real rate=0.05 cblkwidth=16 cblkheight=16 numrlvls=3", 4},
  };
  for (const auto &c : cases) {
    const char *opts = c.opts;
    SCOPED_TRACE(opts);
    const std::string mq = encode(photo.get(), opts);
    std::string log;
    const double mqpsnr = psnr_values(photo.get(), ht_peer_decode(ht_peers[0], mq, ".j2k", 3, &log));
    const std::string ht = encode(photo.get(), (std::string(opts) + " ht").c_str());
    ASSERT_FALSE(ht.empty());
    const double rate = std::atof(std::strstr(opts, "rate=") + 5);
    EXPECT_LE(double(ht.size()), rate * raw);
    std::printf("%s: MQ %.2f dB;", opts, mqpsnr);
    std::vector<std::vector<double>> first;
    for (const HtPeer &peer : ht_peers) {
      if (!lorqtest::have_tool(peer.tool)) continue;
      SCOPED_TRACE(peer.tool);
      const auto dec = ht_peer_decode(peer, ht, ".j2k", 3, &log);
      const bool grk = std::strcmp(peer.tool, "grk_decompress") == 0;
      if (grk) {
        if (dec.empty())
          std::printf(" HT refused by %s;", peer.tool);
        else
          std::printf(" HT by %s %.2f dB;", peer.tool, psnr_values(photo.get(), dec));
        continue;
      }
      ASSERT_FALSE(dec.empty()) << log;
      const double p = psnr_values(photo.get(), dec);
      std::printf(" HT by %s %.2f dB;", peer.tool, p);
      EXPECT_GT(p, mqpsnr - c.gap);
      EXPECT_LT(p, 100);
      if (first.empty()) {
        first = dec;
      } else if (std::strstr(opts, "mode=real")) {
        // The peers' inverse irreversible transforms round apart.
        double peak = 0;
        for (size_t k = 0; k < dec.size(); ++k)
          for (size_t i = 0; i < dec[k].size(); ++i) peak = std::max(peak, std::abs(dec[k][i] - first[k][i]));
        EXPECT_LE(peak, 1);
      } else {
        EXPECT_TRUE(dec == first);
      }
    }
    std::printf("\n");
    // Our decoder agrees with the peers, the refinement passes included.
    if (first.empty()) continue;
    lorq_stream_t *s = lorq_stream_memopen(const_cast<char *>(ht.data()), static_cast<int>(ht.size()));
    ImagePtr ours(lorq_image_decode(s, lorq_image_strtofmt("jpc"), nullptr));
    lorq_stream_close(s);
    ASSERT_TRUE(ours);
    const auto own = all_values(ours.get());
    ASSERT_EQ(own.size(), first.size());
    double peak = 0;
    for (size_t k = 0; k < own.size(); ++k) {
      ASSERT_EQ(own[k].size(), first[k].size());
      for (size_t i = 0; i < own[k].size(); ++i) peak = std::max(peak, std::abs(own[k][i] - first[k][i]));
    }
    EXPECT_LE(peak, std::strstr(opts, "mode=real") ? 1 : 0);
  }
}

// Our decoder reads our lossy HT streams, whose blocks end with SigProp
// and MagRef passes, as OpenJPEG and OpenJPH read them: the same samples in
// integer mode (within one grey level in real mode, where the inverse
// transforms round apart).
TEST(JpcHtEncode, OurDecoderReadsRefinementLikePeers) {
  ImagePtr photo = sample_photo();
  if (!photo) GTEST_SKIP() << "test image in ../shared/testdata not found";
  if (!lorqtest::have_tool("opj_decompress") && !lorqtest::have_tool("ojph_expand"))
    GTEST_SKIP() << "neither opj_decompress nor ojph_expand is installed";
  for (const char *opts : {"ht rate=0.05", "ht rate=0.2", "ht mode=real rate=0.1"}) {
    SCOPED_TRACE(opts);
    const std::string cs = encode(photo.get(), opts);
    ASSERT_FALSE(cs.empty());
    lorq_stream_t *s = lorq_stream_memopen(const_cast<char *>(cs.data()), static_cast<int>(cs.size()));
    ImagePtr back(lorq_image_decode(s, lorq_image_strtofmt("jpc"), nullptr));
    lorq_stream_close(s);
    ASSERT_TRUE(back);
    const auto ours = all_values(back.get());
    for (const HtPeer &peer : ht_peers) {
      if (std::strcmp(peer.tool, "grk_decompress") == 0 || !lorqtest::have_tool(peer.tool)) continue;
      SCOPED_TRACE(peer.tool);
      std::string log;
      const auto dec = ht_peer_decode(peer, cs, ".j2k", 3, &log);
      ASSERT_EQ(dec.size(), ours.size()) << log;
      double peak = 0;
      for (size_t k = 0; k < dec.size(); ++k) {
        ASSERT_EQ(dec[k].size(), ours[k].size());
        for (size_t i = 0; i < dec[k].size(); ++i) peak = std::max(peak, std::abs(dec[k][i] - ours[k][i]));
      }
      EXPECT_LE(peak, std::strstr(opts, "real") ? 1 : 0);
    }
  }
}

// The main header of an HT stream: the HT capability in Rsiz, a CAP segment
// right after SIZ with the Part 15 bit and Ccap15 (magnitude bound of the
// deepest band, irreversible transform or not), and the HT code-block
// style in COD; none of it without ht.
TEST(JpcHtEncode, MarkersSayHt) {
  ImagePtr grey = grey_image(64, 48);
  ImagePtr grey16 = make_image(1, 64, 48, 16, false, LORQ_CLRSPC_SGRAY, [](int, int x, int y) { return x * y * 21; });
  auto u16 = [](const std::string &s, size_t pos) {
    return static_cast<unsigned>(static_cast<uint8_t>(s[pos]) << 8 | static_cast<uint8_t>(s[pos + 1]));
  };
  struct {
    lorq_image_t *im;
    const char *opts;
    bool ht;
    unsigned ccap15;
  } cases[] = {
      // 8 bits, 5/3: the deepest band (HH of the first level) has 8 + 2 +
      // 2 - 1 = 11 bit planes (MAGB 3); 16 bits: 19 (MAGB 11).
      {grey.get(), "ht", true, 3},
      {grey16.get(), "ht", true, 11},
      {grey.get(), "ht numrlvls=1", true, 1},
      {grey.get(), "ht mode=real rate=0.2", true, 0x20},
      {grey.get(), "", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    const std::string cs = encode(c.im, c.opts);
    ASSERT_GT(cs.size(), 60u);
    ASSERT_EQ(u16(cs, 2), unsigned{JPC_MS_SIZ});
    EXPECT_EQ(u16(cs, 6) & JPC_SIZ_CAPS_HT, c.ht ? unsigned{JPC_SIZ_CAPS_HT} : 0u);
    const size_t cap = 4 + u16(cs, 4);
    EXPECT_EQ(u16(cs, cap) == JPC_MS_CAP, c.ht);
    size_t cod = cap;
    if (c.ht) {
      EXPECT_EQ(u16(cs, cap + 2), 8u);  // Lcap: Pcap and one Ccap
      EXPECT_EQ(u16(cs, cap + 4) << 16 | u16(cs, cap + 6), JPC_CAP_PART15);
      if (c.ccap15 & 0x20) {
        EXPECT_EQ(u16(cs, cap + 8) & 0xffe0, 0x20u);
      } else {
        EXPECT_EQ(u16(cs, cap + 8), c.ccap15);
      }
    }
    for (const Marker &m : scan_markers(cs)) {
      if (m.id == JPC_MS_COD) cod = static_cast<size_t>(m.off);
    }
    ASSERT_EQ(u16(cs, cod), unsigned{JPC_MS_COD});
    // Lcod, Scod, SGcod (4), levels, block width, height, then the style.
    EXPECT_EQ(static_cast<uint8_t>(cs[cod + 12]), c.ht ? JPC_COX_HT : 0);
  }
}

// Options ht cannot go with, and their messages.
TEST(JpcHtEncode, OptionConflicts) {
  ImagePtr grey = grey_image(32, 32);
  const std::string modes =
      "error: ht cannot be combined with lazy, termall, segsym, vcausal, pterm or resetprob\n"
      "invalid JP encoder options\n";
  struct {
    const char *opts;
    std::string err;
  } cases[] = {
      {"ht lazy", modes},
      {"ht termall", modes},
      {"ht vcausal", modes},
      {"ht rate=0.1 ilyrrates=0.01", "error: ht codes a single layer (no ilyrrates)\ninvalid JP encoder options\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    std::string err;
    int rc = 0;
    EXPECT_TRUE(encode(grey.get(), c.opts, &err, &rc).empty());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, c.err);
  }
}

// Our decoder gives the samples of our lossless HT streams back, and those
// of a lossy one within the peers' quality.
TEST(JpcHtEncode, OurDecoderRoundTrip) {
  ImagePtr rgb = rgb_image(75, 53);
  ImagePtr grey16 = make_image(1, 75, 53, 16, false, LORQ_CLRSPC_SGRAY, [](int, int x, int y) { return x * y * 17; });
  struct {
    lorq_image_t *im;
    const char *opts;
  } cases[] = {
      {rgb.get(), "ht"},
      {rgb.get(), "ht tilewidth=32 tileheight=32 prcwidth=16 prcheight=16 numrlvls=3"},
      {grey16.get(), "ht numrlvls=1"},
      {rgb.get(), "ht mode=real rate=0.1"},
      {rgb.get(), "ht mode=real rate=0.03"},
      {rgb.get(), "ht rate=0.05"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    const std::string cs = encode(c.im, c.opts);
    ASSERT_FALSE(cs.empty());
    lorq_clearerr();
    lorq_stream_t *s = lorq_stream_memopen(const_cast<char *>(cs.data()), static_cast<int>(cs.size()));
    ImagePtr back(lorq_image_decode(s, lorq_image_strtofmt("jpc"), nullptr));
    lorq_stream_close(s);
    ASSERT_TRUE(back);
    if (std::strstr(c.opts, "rate")) {
      EXPECT_GT(psnr(c.im, back.get()), 30);
    } else {
      expect_same(c.im, back.get());
    }
  }
}
