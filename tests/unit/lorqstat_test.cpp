// lorqstat: the one-line description, standard input, and the failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "testsupport.h"

namespace {

using lorqtest::run_program;
using lorqtest::RunResult;

// A 4x2 image with three 8-bit components, hence 4 * 2 * 3 = 24 sample bytes.
const std::string pixmap = "P6\n4 2\n255\n" + std::string(24, '\x7f');

TEST(Lorqstat, DescribesAnImage) {
  std::string path = lorqtest::scratch_path("a.ppm");
  lorqtest::write_file(path, pixmap);
  RunResult r = run_program("lorqstat", {"-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The fields are format, components, width, height, bits per sample and raw size in bytes.
  EXPECT_EQ(r.out, "pnm 3 4 2 8 24\n");
  EXPECT_EQ(r.err, "");
  // Standard input; a word that is not an option ends the options.
  r = run_program("lorqstat", {}, pixmap);
  EXPECT_EQ(r.out, "pnm 3 4 2 8 24\n");
  // "stray" ends the options, so the -f after it is ignored: the missing file is not opened and
  // the image comes from standard input.
  r = run_program("lorqstat", {"--verbose", "stray", "-f", "/nonexistent"}, pixmap);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pnm 3 4 2 8 24\n");
  // Raw size rounds the bits of each component up to whole bytes.
  r = run_program("lorqstat", {}, "P2\n3 5\n4095\n1 2 3 4 5 6 7 8 9 10 11 12 13 14 4095\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // 15 samples of 12 bits make 180 bits, or 22.5 bytes, reported as 23.
  EXPECT_EQ(r.out, "pnm 1 3 5 12 23\n");
}

TEST(Lorqstat, Failures) {
  RunResult r = run_program("lorqstat", {}, "this is not an image");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: unknown image format\nerror: cannot load image\n");
  EXPECT_EQ(r.out, "");
  r = run_program("lorqstat", {}, "P5\n4 4\n0\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: the PNM maximum value is 0 (it must be 1 or more, or -1 or less for signed samples)\n"
            "error: cannot load image\n");
  r = run_program("lorqstat", {"-f", "/nonexistent/x.ppm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot open input image file /nonexistent/x.ppm: No such file or directory\n");
  for (auto args : {std::vector<std::string>{"--help"}, {"-x"}, {"-f"}}) {
    r = run_program("lorqstat", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Image Information Utility (Version "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage:\nlorqstat [-f image_file]\n"), std::string::npos) << r.err;
  }
  r = run_program("lorqstat", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
}

// Output that cannot be written (a full disk) is a failure, not a success
// with the line lost.
TEST(Lorqstat, UnwritableOutputFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this system";
  std::string path = lorqtest::scratch_path("full.ppm");
  lorqtest::write_file(path, pixmap);
  for (const std::string &args : {"-f '" + path + "'", std::string("--version")}) {
    SCOPED_TRACE(args);
    std::string err;
    const int status = lorqtest::run_shell("'" + lorqtest::program_path("lorqstat") + "' " + args + " 2>&1 >/dev/full", &err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "error: cannot write standard output: No space left on device\n");
  }
}

}  // namespace
