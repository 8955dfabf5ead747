// JPEG codec: detection, decoding of what cjpeg writes against djpeg's
// samples, encoding against cjpeg's bytes and djpeg's reading, refusals, and
// damaged files that must fail (or decode with a warning) inside the process.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jpg/jpg_cod.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "pnm/pnm_cod.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;

std::string jpeg_sample(const char *bytes, size_t n) { return std::string(bytes, n); }

TEST(JpgVal, Detection) {
  struct Case {
    std::string data;
    int want;
  } cases[] = {
      {jpeg_sample("\xff\xd8\xff\xe0", 4), 0},
      {jpeg_sample("\xff\xd8", 2), 0},
      {jpeg_sample("\xff\x4f\xff\x51", 4), -1},  // JPEG-2000 code stream
      {jpeg_sample("\xd8\xff", 2), -1},
      {jpeg_sample("\xff", 1), -1},
      {std::string(), -1},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.data.size());
    std::string copy = c.data;
    lorq_stream_t *s = lorq_stream_memopen(copy.data(), static_cast<int>(copy.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(jpg_validate(s), c.want);
    // The stream is left as it was.
    std::string back(c.data.size(), '\0');
    EXPECT_EQ(lorq_stream_read(s, back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
    EXPECT_EQ(back, c.data);
    lorq_stream_close(s);
  }

  // Through the registry, JPEG data is format 6 "jpg".
  lorq_init();
  std::string data = jpeg_sample("\xff\xd8\xff\xdb\x00\x43", 6);
  lorq_stream_t *s = lorq_stream_memopen(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(lorq_image_getfmt(s), 6);
  EXPECT_STREQ(lorq_image_fmttostr(6), "jpg");
  lorq_stream_close(s);
  lorq_image_clearfmts();
}

#if LORQ_HAVE_LIBJPEG

// Decodes JPEG data in memory with the codec; stderr holds its messages.
ImagePtr decode(const std::string &data, std::string *err = nullptr) {
  return lorqtest::decode_with(jpg_decode, data, err);
}

// Encodes with the codec; returns the status and the bytes written.
int encode(lorq_image_t *im, const char *opts, std::string *out, std::string *err = nullptr) {
  return lorqtest::encode_with(jpg_encode, im, opts, out, err);
}

ImagePtr load_pnm(const std::string &path) {
  ImagePtr im = lorqtest::decode_with(pnm_decode, lorqtest::read_file(path));
  EXPECT_NE(im, nullptr) << path;
  return im;
}

double psnr8(lorq_image_t *a, lorq_image_t *b) {
  double se = 0;
  size_t n = 0;
  for (int c = 0; c < lorq_image_numcmpts(a); ++c) {
    std::vector<long> x = cmpt_samples(a, c), y = cmpt_samples(b, c);
    for (size_t i = 0; i < x.size(); ++i) se += static_cast<double>((x[i] - y[i]) * (x[i] - y[i]));
    n += x.size();
  }
  return se == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

std::string sh(const std::string &cmd) {
  EXPECT_EQ(lorqtest::run_shell(cmd), 0) << cmd;
  return cmd;
}

// The photograph and a grey version of it, as PNM files.
struct Sources {
  std::string ppm, pgm;
};
bool sources(Sources *s) {
  s->ppm = lorqtest::testdata("images/bretagne1.ppm");
  if (s->ppm.empty()) return false;
  s->pgm = lorqtest::scratch_path("bretagne1-grey.pgm");
  sh("cjpeg -grayscale -quality 100 " + s->ppm + " | djpeg -pnm > " + s->pgm);
  return true;
}

#define REQUIRE_PEERS(src)                                                             \
  LORQ_REQUIRE_TOOL("cjpeg");                                                          \
  LORQ_REQUIRE_TOOL("djpeg");                                                          \
  Sources src;                                                                         \
  if (!sources(&src)) GTEST_SKIP() << "test data images/bretagne1.ppm not found"

// Decoding uses libjpeg's defaults, as djpeg does: the samples must agree
// exactly, for baseline and progressive files, grey and colour, any quality
// and an odd size that leaves partial blocks.
TEST(JpgPeer, DecodesExactlyAsDjpeg) {
  REQUIRE_PEERS(src);
  const std::string odd = lorqtest::scratch_path("odd.ppm");
  {
    // 37 x 13 pixels of noise and ramps.
    std::string p = "P6\n37 13\n255\n";
    std::mt19937 rng(7);
    for (int y = 0; y < 13; ++y)
      for (int x = 0; x < 37; ++x) {
        p += static_cast<char>(x * 7);
        p += static_cast<char>(rng() & 0xff);
        p += static_cast<char>(y * 19);
      }
    lorqtest::write_file(odd, p);
  }
  struct Input {
    const std::string *path;
    int numcmpts;
  } inputs[] = {{&src.ppm, 3}, {&src.pgm, 1}, {&odd, 3}};
  const char *settings[] = {"-quality 75", "-quality 20", "-quality 97 -sample 1x1", "-progressive",
                            "-quality 50 -progressive -optimize"};
  int n = 0;
  for (const Input &in : inputs) {
    for (const char *set : settings) {
      SCOPED_TRACE(testing::Message() << *in.path << " " << set);
      const std::string jpg = lorqtest::scratch_path("peer" + std::to_string(n) + ".jpg");
      const std::string ref = lorqtest::scratch_path("peer" + std::to_string(n++) + ".pnm");
      sh(std::string("cjpeg ") + set + " " + *in.path + " > " + jpg);
      sh("djpeg -pnm " + jpg + " > " + ref);
      ImagePtr want = load_pnm(ref);
      std::string err;
      ImagePtr got = decode(lorqtest::read_file(jpg), &err);
      ASSERT_NE(got, nullptr) << err;
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(err, "");
      ASSERT_EQ(lorq_image_numcmpts(got.get()), in.numcmpts);
      EXPECT_EQ(lorq_image_clrspc(got.get()), in.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
      for (int c = 0; c < in.numcmpts; ++c) {
        EXPECT_EQ(lorq_image_cmpttype(got.get(), c), c);
        EXPECT_EQ(lorq_image_cmptprec(got.get(), c), 8);
        EXPECT_EQ(lorq_image_cmptsgnd(got.get(), c), 0);
        EXPECT_EQ(lorq_image_cmptwidth(got.get(), c), lorq_image_cmptwidth(want.get(), 0));
        EXPECT_EQ(lorq_image_cmptheight(got.get(), c), lorq_image_cmptheight(want.get(), 0));
        EXPECT_TRUE(cmpt_samples(got.get(), c) == cmpt_samples(want.get(), c)) << "component " << c;
      }
    }
  }
}

// The encoder drives libjpeg exactly as cjpeg -baseline does for the same quality, so
// the files are identical; djpeg reads them back close to the original, and
// a higher quality gives a larger file and a closer image.
TEST(JpgPeer, EncodesAsCjpegAndDjpegReadsIt) {
  REQUIRE_PEERS(src);
  for (const std::string *path : {&src.ppm, &src.pgm}) {
    ImagePtr orig = load_pnm(*path);
    ASSERT_NE(orig, nullptr);
    size_t lastsize = 0;
    double lastpsnr = 0;
    for (int q : {10, 50, 75, 95}) {
      SCOPED_TRACE(testing::Message() << *path << " quality " << q);
      std::string ours, err;
      const std::string opt = "quality=" + std::to_string(q);
      ASSERT_EQ(encode(orig.get(), opt.c_str(), &ours, &err), 0);
      EXPECT_EQ(err, "");
      const std::string theirs = lorqtest::scratch_path("cjpeg.jpg");
      // A given quality is applied with baseline tables (entries up to 255).
      sh("cjpeg -baseline -quality " + std::to_string(q) + " " + *path + " > " + theirs);
      EXPECT_TRUE(ours == lorqtest::read_file(theirs)) << "differs from cjpeg's file";

      const std::string mine = lorqtest::scratch_path("ours.jpg"), back = lorqtest::scratch_path("ours.pnm");
      lorqtest::write_file(mine, ours);
      sh("djpeg -pnm " + mine + " > " + back);
      ImagePtr dec = load_pnm(back);
      ASSERT_NE(dec, nullptr);
      ASSERT_EQ(lorq_image_numcmpts(dec.get()), lorq_image_numcmpts(orig.get()));
      const double p = psnr8(orig.get(), dec.get());
      EXPECT_GT(ours.size(), lastsize);
      EXPECT_GT(p, lastpsnr);
      if (q == 75) {
        EXPECT_GT(p, 30.0);
      }
      lastsize = ours.size();
      lastpsnr = p;
    }

    // No option and a bad quality both give libjpeg's default quality (75).
    std::string def, bad, q75, err;
    ASSERT_EQ(encode(orig.get(), nullptr, &def), 0);
    ASSERT_EQ(encode(orig.get(), "quality=75", &q75), 0);
    ASSERT_EQ(encode(orig.get(), "quality=abc", &bad, &err), 0);
    EXPECT_EQ(err, "ignoring bad quality specifier abc\n");
    EXPECT_TRUE(def == q75 && bad == q75);
  }
}

TEST(JpgEncode, RefusalsAndWarnings) {
  auto make = [](int numcmpts, lorq_clrspc_t clrspc, lorq_image_cmptparm_t last) {
    std::vector<lorq_image_cmptparm_t> parms(numcmpts, lorq_image_cmptparm_t{0, 0, 1, 1, 16, 8, 8, 0});
    parms.back() = last;
    ImagePtr im(lorq_image_create(numcmpts, parms.data(), clrspc));
    for (int c = 0; c < numcmpts; ++c) lorq_image_setcmpttype(im.get(), c, c);
    return im;
  };
  const lorq_image_cmptparm_t good{0, 0, 1, 1, 16, 8, 8, 0};
  const char *geometry =
      "error: JPEG output needs unsigned 8-bit colour components covering the image without sub-sampling\n"
      "error: The JPG encoder cannot handle an image with this geometry.\n";
  struct Case {
    const char *name;
    ImagePtr im;
    const char *opts;
    int status;
    std::string err;
  } cases[] = {
      {"12-bit", make(3, LORQ_CLRSPC_SRGB, {0, 0, 1, 1, 16, 8, 12, 0}), nullptr, -1, geometry},
      {"signed", make(1, LORQ_CLRSPC_SGRAY, {0, 0, 1, 1, 16, 8, 8, 1}), nullptr, -1, geometry},
      {"subsampled", make(3, LORQ_CLRSPC_SYCBCR, {0, 0, 2, 2, 8, 4, 8, 0}), nullptr, -1, geometry},
      {"offset", make(1, LORQ_CLRSPC_SGRAY, {1, 0, 1, 1, 16, 8, 8, 0}), nullptr, -1, geometry},
      {"smaller", make(3, LORQ_CLRSPC_SRGB, {0, 0, 1, 1, 15, 8, 8, 0}), nullptr, -1, geometry},
      {"lab", make(3, LORQ_CLRSPC_CIELAB, good), nullptr, -1, "error: JPEG output needs a grey, RGB or YCbCr image (the image's colour space is CIE Lab)\n"
       "error: JPG format does not support color space\n"},
      {"missing", make(2, LORQ_CLRSPC_SRGB, good), nullptr, -1,
       "error: the image has no blue component for JPEG output\nerror: missing color component\n"},
      // A value runs to the next white space, so "5,x" is one value.
      {"no integer", make(1, LORQ_CLRSPC_SGRAY, good), "quality=5,x y", 0,
       "ignoring bad quality specifier 5,x\nwarning: ignoring invalid option y\n"},
      {"syntax error", make(1, LORQ_CLRSPC_SGRAY, good), "-q", -1, "error: invalid option text at -q\n"},
      // Integers outside the scale go to libjpeg, which clamps them.
      {"quality too high", make(1, LORQ_CLRSPC_SGRAY, good), "quality=200", 0,
       "warning: quality 200 outside 0..100, clamped by libjpeg\n"},
      {"quality negative", make(1, LORQ_CLRSPC_SGRAY, good), "quality=-1", 0,
       "warning: quality -1 outside 0..100, clamped by libjpeg\n"},
      {"generic rgb", make(3, LORQ_CLRSPC_GENRGB, good), "bogus quality=60", 0,
       "warning: ignoring invalid option bogus\nwarning: inaccurate color\n"},
      {"generic grey", make(1, LORQ_CLRSPC_GENGRAY, good), "", 0, "warning: inaccurate color\n"},
      {"sycc", make(3, LORQ_CLRSPC_SYCBCR, good), "quality=0", 0, ""},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.im, nullptr);
    std::string out, err;
    EXPECT_EQ(encode(c.im.get(), c.opts, &out, &err), c.status);
    if (c.status == 0) {
      EXPECT_EQ(err, c.err);
      ASSERT_GE(out.size(), 4u);
      EXPECT_EQ(out.substr(0, 2), "\xff\xd8");
      EXPECT_EQ(out.substr(out.size() - 2), "\xff\xd9");
      ImagePtr back = decode(out);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(lorq_image_width(back.get()), 16);
      EXPECT_EQ(lorq_image_height(back.get()), 8);
    } else {
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(out, "");
    }
  }

  // The ends of the scale are given qualities, not the default; libjpeg
  // takes 0 and every quality below it as 1, and every one above 100 as 100.
  ImagePtr im = make(1, LORQ_CLRSPC_SGRAY, good);
  std::string one, hundred, def;
  ASSERT_EQ(encode(im.get(), "quality=1", &one), 0);
  ASSERT_EQ(encode(im.get(), "quality=100", &hundred), 0);
  ASSERT_EQ(encode(im.get(), nullptr, &def), 0);
  EXPECT_FALSE(one == def || hundred == def);
  struct Clamp {
    const char *opts;
    const std::string *as;
  } clamps[] = {{"quality=0", &one},   {"quality=-1", &one},    {"quality=-2147483648", &one},
                {"quality=101", &hundred}, {"quality=2147483647", &hundred}};
  for (const Clamp &c : clamps) {
    SCOPED_TRACE(c.opts);
    std::string out;
    ASSERT_EQ(encode(im.get(), c.opts, &out), 0);
    EXPECT_TRUE(out == *c.as);
  }
}

// Damaged files: libjpeg's fatal errors must come back as a failure with a
// message (the test process would end otherwise); where libjpeg recovers,
// the image has the header's size and a warning was printed.
TEST(JpgDecode, DamagedFiles) {
  REQUIRE_PEERS(src);
  const std::string base = lorqtest::scratch_path("damage.jpg"), prog = lorqtest::scratch_path("damagep.jpg");
  sh("cjpeg -quality 80 " + src.ppm + " > " + base);
  sh("cjpeg -progressive " + src.ppm + " > " + prog);
  for (const std::string &path : {base, prog}) {
    const std::string good = lorqtest::read_file(path);
    const size_t sos = good.find("\xff\xda");
    ASSERT_NE(sos, std::string::npos);
    std::vector<std::string> damaged;
    for (size_t len : {size_t{2}, size_t{20}, size_t{200}, sos, sos + 40, good.size() / 2, good.size() - 2})
      damaged.push_back(good.substr(0, len));
    std::mt19937 rng(11);
    for (int k = 0; k < 6; ++k) {
      std::string d = good;
      for (int i = 0; i < 8 << k; ++i) d[sos + 20 + rng() % (d.size() - sos - 22)] = static_cast<char>(rng());
      damaged.push_back(d);
    }
    // Header damage: 12-bit precision, no components, an absurd size (which
    // libjpeg would need gigabytes to hold for a progressive file).
    const size_t sof = good.find(path == base ? "\xff\xc0" : "\xff\xc2");
    ASSERT_NE(sof, std::string::npos);
    std::string d = good;
    d[sof + 4] = 12;
    damaged.push_back(d);
    d = good;
    d[sof + 9] = 0;
    damaged.push_back(d);
    if (path == prog) {
      d = good;
      d.replace(sof + 5, 4, "\xfd\xe8\xfd\xe8");  // 65000 x 65000
      damaged.push_back(d.substr(0, 4000));
    }
    for (size_t i = 0; i < damaged.size(); ++i) {
      SCOPED_TRACE(testing::Message() << path << " case " << i << ", " << damaged[i].size() << " bytes");
      std::string err;
      ImagePtr im = decode(damaged[i], &err);
      EXPECT_NE(err, "");
      if (im) {
        EXPECT_EQ(lorq_image_numcmpts(im.get()), 3);
        EXPECT_EQ(lorq_image_width(im.get()), 640);
        EXPECT_EQ(lorq_image_height(im.get()), 480);
      }
    }
  }
}

// A file that ends before its last row fails, as a truncated file of the
// other formats does, with one message in place of libjpeg's warnings;
// baseline files are cut inside the scan data, progressive ones between
// and inside scans.  A baseline header announcing a huge image over a few
// kilobytes of data is refused at the header instead of making up billions
// of rows.
TEST(JpgDecode, TruncatedFilesFail) {
  REQUIRE_PEERS(src);
  const std::string base = lorqtest::scratch_path("cut.jpg"), prog = lorqtest::scratch_path("cutp.jpg");
  sh("cjpeg -quality 80 " + src.ppm + " > " + base);
  sh("cjpeg -progressive " + src.ppm + " > " + prog);
  const std::string truncated = "error: JPEG image data truncated (the file ends before its last row)\n";
  for (const std::string &path : {base, prog}) {
    const std::string good = lorqtest::read_file(path);
    std::string err;
    ASSERT_TRUE(decode(good, &err)) << err;
    EXPECT_EQ(err, "");
    const size_t sos = good.find("\xff\xda");
    ASSERT_NE(sos, std::string::npos);
    for (size_t len : {sos + 40, good.size() / 2, good.size() - 100, good.size() - 2}) {
      SCOPED_TRACE(testing::Message() << path << " cut to " << len << " of " << good.size() << " bytes");
      EXPECT_FALSE(decode(good.substr(0, len), &err));
      // 640 x 480 luminance: 4800 blocks, at least 600 bytes.
      EXPECT_EQ(err, len >= 600 ? truncated
                                : "error: the JPEG header announces a 640 x 480 image, but the file holds only " +
                                      std::to_string(len) + " bytes (its coded data take at least one bit for each 8 x 8 block)\n");
    }
  }

  std::string d = lorqtest::read_file(base);
  const size_t sof = d.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // 2000 x 1500 over 10 kB: the blocks fit the file's bits, so the header
  // passes and the decode fails where the data end.
  d.replace(sof + 5, 4, "\x05\xdc\x07\xd0");
  std::string err;
  EXPECT_FALSE(decode(d.substr(0, 10000), &err));
  EXPECT_EQ(err, truncated);
  // 40000 x 30000, within the sample limit, over 4000 bytes: fewer bits
  // than blocks, refused at the header.
  d.replace(sof + 5, 4, "\x75\x30\x9c\x40");
  EXPECT_FALSE(decode(d.substr(0, 4000), &err));
  EXPECT_EQ(err, "error: the JPEG header announces a 40000 x 30000 image, but the file holds only 4000 bytes (its coded"
                 " data take at least one bit for each 8 x 8 block)\n");
  // 65000 x 65000 in colour is beyond it and refused at the header.
  d.replace(sof + 5, 4, "\xfd\xe8\xfd\xe8");
  EXPECT_FALSE(decode(d.substr(0, 4000), &err));
  EXPECT_EQ(err.rfind("error: image too large: 12675000000 samples", 0), 0u) << err;
}

// The transcoder reads and writes JPEG by name and fails with status 1 and
// libjpeg's message on a file that cannot be decoded.
TEST(JpgDecode, Transcoder) {
  REQUIRE_PEERS(src);
  const std::string jpg = lorqtest::scratch_path("t.jpg"), ppm = lorqtest::scratch_path("t.ppm");
  lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", src.ppm, "-F", jpg, "-O", "quality=90"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = lorqtest::run_program("lorq", {"-f", jpg, "-F", ppm});
  ASSERT_EQ(r.status, 0) << r.err;
  ImagePtr a = load_pnm(src.ppm), b = load_pnm(ppm);
  ASSERT_TRUE(a && b);
  EXPECT_GT(psnr8(a.get(), b.get()), 35.0);

  lorqtest::write_file(jpg, lorqtest::read_file(jpg).substr(0, 100));
  r = lorqtest::run_program("lorq", {"-f", jpg, "-F", ppm});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("JPEG"), std::string::npos) << r.err;
}

#else

TEST(JpgDecode, NeedsLibjpeg) { GTEST_SKIP() << "built without libjpeg: only detection is available"; }

#endif  // LORQ_HAVE_LIBJPEG

}  // namespace
