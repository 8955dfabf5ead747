// lorqdiff: metrics against an independent computation, --max/--min, the
// difference image, and the error paths with their messages and statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using lorqtest::run_program;
using lorqtest::RunResult;

// Writes a binary PNM (P5 or P6) and returns its path.
std::string pnm_file(const std::string &name, int w, int h, int ncmpts, int maxval, const std::vector<int> &vals) {
  // Exactly three components select P6; other counts fall back to P5, so callers pass 1 or 3. The
  // vector has to hold w * h * ncmpts samples, interleaved by pixel, because nothing here compares
  // its length with the header.
  std::string s = std::string(ncmpts == 3 ? "P6" : "P5") + "\n" + std::to_string(w) + " " + std::to_string(h) +
                  "\n" + std::to_string(maxval) + "\n";
  for (int v : vals) {
    // PNM stores samples in two bytes, high byte first, once the maximum value exceeds 255: with
    // maxval 65535 a sample of 300 becomes 0x01 0x2c. Values are not clamped, so they must already
    // lie within 0 to maxval.
    if (maxval > 255) s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
  }
  std::string path = lorqtest::scratch_path(name);
  lorqtest::write_file(path, s);
  return path;
}

// The first image is the reference (-f) and the second the one under test (-F). Options in extra
// follow both, and an empty extra runs the comparison without a metric.
RunResult diff(const std::string &a, const std::string &b, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-f", a, "-F", b};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program("lorqdiff", args);
}

// strtod turns "inf" into infinity but any word that is no number into 0, so callers check the
// exit status or the number of values before they trust a result.
std::vector<double> numbers(const std::string &out) {
  std::istringstream ss(out);
  std::vector<double> v;
  std::string w;
  while (ss >> w) v.push_back(std::strtod(w.c_str(), nullptr));
  return v;
}

// One sample of four differs by 1, so the expected values can be worked out by hand: mse 1/4 =
// 0.25, rmse 0.5, and psnr 20 * log10(255 / 0.5) = 54.151404. Note the sense of "equal": it prints
// 1 for differing images and 0 for identical ones.
TEST(Lorqdiff, MetricsOfOneDifferingSample) {
  std::string a = pnm_file("a.pgm", 2, 2, 1, 255, {10, 20, 30, 40});
  std::string b = pnm_file("b.pgm", 2, 2, 1, 255, {10, 21, 30, 40});
  const std::pair<const char *, const char *> cases[] = {
      {"mse", "0.250000\n"}, {"rmse", "0.500000\n"}, {"mae", "0.250000\n"},
      {"pae", "1\n"},        {"equal", "1\n"},       {"psnr", "54.151404\n"},
  };
  for (auto [metric, expect] : cases) {
    RunResult r = diff(a, b, {"-m", metric});
    EXPECT_EQ(r.status, 0) << metric << r.err;
    // Comparing text rather than numbers also pins the format: six decimals for the averaged
    // metrics and psnr, plain integers for pae and equal.
    EXPECT_EQ(r.out, expect) << metric;
  }
  // Identical images.
  for (auto [metric, expect] : {std::pair<const char *, const char *>{"equal", "0\n"}, {"pae", "0\n"},
                                {"psnr", "inf\n"}, {"mse", "0.000000\n"}}) {
    RunResult r = diff(a, a, {"-m", metric});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expect) << metric;
  }
  // Without a metric: nothing printed, status 0.
  RunResult r = diff(a, b);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

// Random 16-bit pixmaps: every metric matches a computation made here from
// the samples, for each component, and --max/--min pick the extremes.
TEST(Lorqdiff, MetricsAgreeWithIndependentComputation) {
  // n counts samples, not pixels: 23 * 17 * 3 = 1173, with the component of sample i given by i %
  // 3.
  const int w = 23, h = 17, n = w * h * 3;
  // The fixed seed gives the same images on every run, so a failure can be reproduced.
  std::mt19937 rng(42);
  std::vector<int> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<int>(rng() % 65536);
    int spread = 40 * (1 + i % 3);  // a different error level per component
    // The remainder runs from 0 to 2 * spread, and subtracting spread centres it on zero: for
    // component 0 the error lies between -40 and 40. The clamp keeps the result a valid 16-bit
    // sample, and the expected metrics are taken after it.
    y[i] = std::clamp(x[i] + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 65535);
  }
  std::string a = pnm_file("x.ppm", w, h, 3, 65535, x), b = pnm_file("y.ppm", w, h, 3, 65535, y);
  std::vector<double> mse(3), mae(3), pae(3);
  for (int i = 0; i < n; ++i) {
    double d = y[i] - x[i];
    // Each component has w * h samples, so the division is by pixels rather than by n; dividing
    // every term builds the mean without a second pass.
    mse[i % 3] += d * d / (w * h);
    mae[i % 3] += std::fabs(d) / (w * h);
    pae[i % 3] = std::max(pae[i % 3], std::fabs(d));
  }
  // A failing ASSERT inside the lambda leaves only the lambda, so the remaining metrics are still
  // checked. The size test has to come before got is indexed.
  auto check = [&](const char *metric, const std::vector<double> &expect, double tol) {
    RunResult r = diff(a, b, {"-m", metric});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<double> got = numbers(r.out);
    ASSERT_EQ(got.size(), 3u) << metric;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], expect[c], tol) << metric << " component " << c;
  };
  std::vector<double> rmse(3), psnr(3);
  for (int c = 0; c < 3; ++c) {
    rmse[c] = std::sqrt(mse[c]);
    psnr[c] = 20 * std::log10(65535.0 / rmse[c]);
  }
  check("mse", mse, 1e-5);
  check("rmse", rmse, 1e-5);
  check("mae", mae, 1e-5);
  // A peak error is a whole number that a double holds exactly, hence no tolerance.
  check("pae", pae, 0);
  check("psnr", psnr, 1e-5);

  RunResult r = diff(a, b, {"-m", "mse", "--max"});
  ASSERT_EQ(numbers(r.out).size(), 1u);
  EXPECT_NEAR(numbers(r.out)[0], *std::max_element(mse.begin(), mse.end()), 1e-5);
  r = diff(a, b, {"-m", "mse", "--min"});
  ASSERT_EQ(numbers(r.out).size(), 1u);
  EXPECT_NEAR(numbers(r.out)[0], *std::min_element(mse.begin(), mse.end()), 1e-5);
  r = diff(a, b, {"-m", "pae", "--max", "--min"});
  // With both options given, --max is expected to win. The cast to long drops the decimals
  // to_string would print for a double, as pae is printed as an integer.
  EXPECT_EQ(r.out, std::to_string(static_cast<long>(*std::max_element(pae.begin(), pae.end()))) + "\n");

  // Identical images: an infinite PSNR, printed alike on every line.
  r = diff(a, a, {"-m", "psnr"});
  EXPECT_EQ(r.out, "inf\ninf\ninf\n");
  r = diff(a, a, {"-m", "psnr", "--min"});
  EXPECT_EQ(r.out, "inf\n");
  r = diff(a, a, {"-m", "psnr", "--max"});
  EXPECT_EQ(r.out, "inf\n");
}

TEST(Lorqdiff, AgreesWithImageMagickCompare) {
  LORQ_REQUIRE_IMAGEMAGICK("compare");
  const std::string compare = lorqtest::imagemagick("compare");
  std::mt19937 rng(7);
  std::vector<int> x(64 * 48), y(64 * 48);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<int>(rng() % 256);
    // The remainder of 21 minus 10 gives an error from -10 to 10, cut off at the ends of the 8-bit
    // range.
    y[i] = std::clamp(x[i] + static_cast<int>(rng() % 21) - 10, 0, 255);
  }
  std::string a = pnm_file("ga.pgm", 64, 48, 1, 255, x), b = pnm_file("gb.pgm", 64, 48, 1, 255, y);
  // ImageMagick prints the absolute peak error in quantum units first and
  // the PSNR in decibels.
  std::string out;
  // compare reports the metric on standard error, so 2>&1 is what brings it into out, and "null:"
  // discards the difference image. Its exit status is not tested because it is 1 for images that
  // merely differ.
  lorqtest::run_shell(compare + " -metric PSNR " + a + " " + b + " null: 2>&1", &out);
  double impsnr = std::strtod(out.c_str(), nullptr);
  RunResult r = diff(a, b, {"-m", "psnr"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NEAR(numbers(r.out).at(0), impsnr, 0.01) << out;
  lorqtest::run_shell(compare + " -metric PAE " + a + " " + b + " null: 2>&1", &out);
  // "q (n)": q in 16-bit quantum units, n normalised to 1.
  double norm = std::strtod(out.substr(out.find('(') + 1).c_str(), nullptr);
  r = diff(a, b, {"-m", "pae"});
  // The normalised error is scaled back to 8-bit sample units: a peak of 10 is reported as about
  // 0.0392, and 0.0392 * 255 is 10 within the tolerance.
  EXPECT_NEAR(numbers(r.out).at(0), norm * 255, 0.01) << out;
}

TEST(Lorqdiff, DifferenceImage) {
  std::string a = pnm_file("da.pgm", 3, 1, 1, 255, {100, 50, 7});
  std::string b = pnm_file("db.pgm", 3, 1, 1, 255, {90, 60, 7});
  std::string d = lorqtest::scratch_path("diff.ppm");
  RunResult r = diff(a, b, {"-d", d});
  ASSERT_EQ(r.status, 0) << r.err;
  // A sample larger in the reference gives red (100 against 90), a smaller one green (50 against
  // 60), and equal samples their own grey (7). The explicit length, 11 header bytes plus 9 of
  // pixels, is needed because the data contains zero bytes that would end a C string.
  EXPECT_EQ(lorqtest::read_file(d), std::string("P6\n3 1\n255\n\xff\x00\x00\x00\xff\x00\x07\x07\x07", 20));
  // Equal 16-bit samples: grey of their low 8 bits.
  a = pnm_file("d16.pgm", 1, 1, 1, 65535, {300});
  r = diff(a, a, {"-d", d});
  ASSERT_EQ(r.status, 0) << r.err;
  // 300 is 0x12c, so its low byte 0x2c fills all three channels.
  EXPECT_EQ(lorqtest::read_file(d), std::string("P6\n1 1\n255\n\x2c\x2c\x2c", 14));
}

TEST(Lorqdiff, ErrorsAndUsage) {
  std::string grey = pnm_file("e1.pgm", 2, 2, 1, 255, {1, 2, 3, 4});
  std::string colour = pnm_file("e3.ppm", 2, 2, 3, 255, std::vector<int>(12, 5));
  // Four samples like the 2 x 2 image, but in one row: only a comparison of width and height, not
  // of the sample count, can tell them apart.
  std::string wide = pnm_file("e4.pgm", 4, 1, 1, 255, {1, 2, 3, 4});
  std::string deep = pnm_file("e5.pgm", 2, 2, 1, 65535, {1, 2, 3, 4});
  std::string junk = lorqtest::scratch_path("junk.bin");
  lorqtest::write_file(junk, "not an image at all");
  const std::string missing = lorqtest::scratch_path("absent.pgm");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-f", grey, "-F", colour}, "error: number of components differ\n"},
      {{"-f", grey, "-F", wide}, "error: image dimensions differ\n"},
      {{"-f", grey, "-F", deep}, "error: precisions differ\n"},
      {{"-f", missing, "-F", grey}, "error: cannot open " + missing + ": No such file or directory\n"},
      {{"-f", grey, "-F", missing}, "error: cannot open " + missing + ": No such file or directory\n"},
      {{"-f", junk, "-F", grey}, "error: cannot load original image\n"},
      {{"-f", grey, "-F", junk}, "error: cannot load reconstructed image\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run_program("lorqdiff", c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Usage errors print the usage text.
  for (std::vector<std::string> args : {std::vector<std::string>{"-f", grey, "-F", grey, "-m", "xyz"},
                                        {"-f", grey}, {"--help"}, {"--bogus"}, {"-f"}}) {
    // Even --help counts as a usage error with status 1. The text is searched for in pieces
    // because a version number stands in the middle of it.
    RunResult r = run_program("lorqdiff", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Image Comparison Utility (Version "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage:\nlorqdiff -f reference_image_file -F other_image_file [-m metric]\n"
                         "The metric argument may assume one of the following values:\n"
                         "    psnr .... peak signal to noise ratio\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("    equal ... equality (boolean)\n"), std::string::npos);
  }
  RunResult r = run_program("lorqdiff", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
}

// Values that cannot be written (a full disk) make a failure, not a success
// with the output lost.
TEST(Lorqdiff, UnwritableOutputFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this system";
  const std::string grey = pnm_file("full.pgm", 2, 2, 1, 255, {1, 2, 3, 4});
  const std::string prog = "'" + lorqtest::program_path("lorqdiff") + "' ";
  // Each of these command lines prints something; a comparison without a metric would have no
  // output to lose.
  for (const std::string &args : {"-f '" + grey + "' -F '" + grey + "' -m pae", "-f '" + grey + "' -F '" + grey +
                                 "' -m psnr --max", std::string("--version")}) {
    SCOPED_TRACE(args);
    std::string err;
    // The order of the redirections matters: standard error is first tied to the captured output,
    // and only then is standard output sent to /dev/full. Reversed, the error message would go to
    // the full device too.
    EXPECT_EQ(lorqtest::run_shell(prog + args + " 2>&1 >/dev/full", &err), 1);
    EXPECT_EQ(err, "error: cannot write standard output: No space left on device\n");
  }
}

}  // namespace
