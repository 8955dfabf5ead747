// The programs on bad input and bad requests: outputs that survive a failed
// run, option values that are checked, the limit on the size of a decoded
// image, and code streams that use tools this decoder lacks.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using lorqtest::run_program;

const std::string SAMPLE = std::string(LORQ_SOURCE_DIR) + "/sample/bretagne-160.ppm";

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names in a directory, so that a test can see that nothing was left over.
std::vector<std::string> listdir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory per case.
std::string freshdir(const std::string &name) {
  const std::string dir = lorqtest::scratch_path(name);
  mkdir(dir.c_str(), 0755);
  return dir;
}

// A failing run, whether decoding, encoding or the options fail, leaves an
// existing output byte for byte as it was, and creates none where there was
// none; no temporary file is left behind.
TEST(LorqOutput, FailedRunsKeepTheOutput) {
  const std::string garbage = lorqtest::scratch_path("garbage.jp2");
  lorqtest::write_file(garbage, "this is not a JPEG 2000 file");
  const std::string truncated = lorqtest::scratch_path("truncated.jpc");
  ASSERT_EQ(run_program("lorq", {"-f", SAMPLE, "-F", truncated}).status, 0);
  const std::string cs = lorqtest::read_file(truncated);
  lorqtest::write_file(truncated, cs.substr(0, cs.size() / 2));
  struct Case {
    const char *what;
    std::vector<std::string> args;  // the output file is appended
  } cases[] = {
      {"the input cannot be decoded", {"-f", garbage, "-T", "pnm"}},
      {"the input is truncated", {"-f", truncated, "-T", "pnm"}},
      {"the encoder refuses the image", {"-f", SAMPLE, "-T", "pgx"}},
      {"an encoder option is invalid", {"-f", SAMPLE, "-T", "jpc", "-O", "rate=abc"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = freshdir("keep" + std::to_string(n++));
    const std::string out = dir + "/photo.ppm";
    const std::string before = "the user's photograph";
    lorqtest::write_file(out, before);
    chmod(out.c_str(), 0640);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-F", out});
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lorqtest::read_file(out), before);
    EXPECT_EQ(listdir(dir), std::vector<std::string>{"photo.ppm"});

    // No output file existed: none appears.
    ASSERT_EQ(unlink(out.c_str()), 0);
    r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listdir(dir), std::vector<std::string>{});
  }
}

// A successful run replaces the file, keeping its permissions, or creates
// it with those of a new file; the target of a symbolic link is replaced,
// not the link, and devices are written in place.
TEST(LorqOutput, SuccessfulRunsReplaceTheOutput) {
  const std::string dir = freshdir("replace");
  const std::string out = dir + "/photo.pgm";
  lorqtest::write_file(out, "old");
  chmod(out.c_str(), 0640);
  auto r = run_program("lorq", {"-f", SAMPLE, "-F", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lorqtest::read_file(out), lorqtest::read_file(SAMPLE));
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string fresh = dir + "/new.ppm";
  r = run_program("lorq", {"-f", SAMPLE, "-F", fresh});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

  const std::string link = dir + "/link.ppm";
  ASSERT_EQ(symlink("photo.pgm", link.c_str()), 0);
  lorqtest::write_file(out, "old");
  r = run_program("lorq", {"-f", SAMPLE, "-F", link});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat lst;
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(lorqtest::read_file(out), lorqtest::read_file(SAMPLE));

  r = run_program("lorq", {"-f", SAMPLE, "-F", "/dev/null", "-T", "pnm"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"link.ppm", "new.ppm", "photo.pgm"}));
}

TEST(LorqOutput, DifferenceImageKeptOnFailure) {
  const std::string dir = freshdir("diff");
  const std::string grey = dir + "/grey.pgm";
  lorqtest::write_file(grey, std::string("P5\n160 120\n255\n") + std::string(160 * 120, '\x40'));
  const std::string diff = dir + "/diff.ppm";
  lorqtest::write_file(diff, "previous difference");
  // Component counts differ: the comparison fails before the image is made.
  auto r = run_program("lorqdiff", {"-f", SAMPLE, "-F", grey, "-d", diff});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lorqtest::read_file(diff), "previous difference");
  r = run_program("lorqdiff", {"-f", grey, "-F", grey, "-d", diff});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lorqtest::read_file(diff).substr(0, 2), "P6");
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"diff.ppm", "grey.pgm"}));
}

// Option values that are not numbers, not finite or out of range are errors
// naming the option and the value; nothing is written.
TEST(LorqOptions, NonsenseValuesAreErrors) {
  const std::string jpc = lorqtest::scratch_path("values.jpc");
  ASSERT_EQ(run_program("lorq", {"-f", SAMPLE, "-F", jpc}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line printed
  } cases[] = {
      {{"-f", SAMPLE, "-T", "jpc", "-O", "rate=abc"}, "error: invalid value for option rate: abc\n"},
      {{"-f", SAMPLE, "-T", "jpc", "-O", "rate=-1"}, "error: invalid value for option rate: -1\n"},
      {{"-f", SAMPLE, "-T", "jpc", "-O", "rate=nan"}, "error: invalid value for option rate: nan\n"},
      {{"-f", SAMPLE, "-T", "jpc", "-O", "rate=-5B"}, "error: invalid value for option rate: -5B\n"},
      {{"-f", SAMPLE, "-T", "jp2", "-O", "tilewidth=0"}, "error: invalid value for option tilewidth: 0\n"},
      {{"-f", SAMPLE, "-T", "jp2", "-O", "tilewidth=-5"}, "error: invalid value for option tilewidth: -5\n"},
      {{"-f", SAMPLE, "-T", "jp2", "-O", "tilewidth=99999999999"},
       "error: invalid value for option tilewidth: 99999999999\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxlyrs=-1"}, "error: invalid value for option maxlyrs: -1\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxlyrs=abc"}, "error: invalid value for option maxlyrs: abc\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxpkts=-1"}, "error: invalid value for option maxpkts: -1\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxsamples=0"}, "error: invalid value for option maxsamples: 0\n"},
      {{"-f", SAMPLE, "-T", "pnm", "--max-samples", "lots"}, "error: invalid value for option max-samples: lots\n"},
      {{"-f", SAMPLE, "-T", "pnm", "--cmptno", "x"}, "error: invalid value for option cmptno: x\n"},
      {{"-f", SAMPLE, "-T", "pnm", "--debug-level", "1e3"}, "error: invalid value for option debug-level: 1e3\n"},
      {{"-f", SAMPLE, "-t", "xyz", "-T", "pnm"}, "error: invalid input format xyz\n"},
  };
  const std::string out = lorqtest::scratch_path("values.out");
  for (const Case &c : cases) {
    std::string desc;
    for (const std::string &a : c.args) desc += a + " ";
    SCOPED_TRACE(desc);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-F", out});
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << r.err;
  }
}

// Every format refuses an image above the sample limit while reading its
// header, with a message that says how to raise the limit; the same file
// decodes once the limit allows its size.  Small images with a lowered
// limit keep the test cheap; the default limit is checked on headers that
// announce 10^10 samples over a few bytes.
TEST(LorqLimit, EveryFormatHonoursTheSampleLimit) {
  const std::string dir = freshdir("limit");
  // 160 x 120 x 3 = 57600 samples in every format that holds colour, 19200
  // in one component for the others.
  struct Fmt {
    const char *name;
    const char *extra;  // encoder options
    long samples;
  } fmts[] = {{"pnm", "", 57600}, {"bmp", "", 57600}, {"ras", "", 57600}, {"jpg", "", 57600},
              {"jp2", "", 57600}, {"jpc", "", 57600}, {"mif", "", 57600}, {"pgx", "", 19200},
              {"png", "", 57600}, {"tif", "", 57600}};
  for (const Fmt &f : fmts) {
    SCOPED_TRACE(f.name);
    const std::string file = dir + "/image." + f.name;
    std::vector<std::string> enc = {"-f", SAMPLE, "-F", file, "-T", f.name};
    if (std::string(f.name) == "pgx") {
      // PGX holds one grey component: take it from a greymap.
      const std::string pgm = dir + "/grey.pgm";
      lorqtest::write_file(pgm, std::string("P5\n160 120\n255\n") + std::string(19200, '\x50'));
      enc = {"-f", pgm, "-F", file, "-T", "pgx"};
    }
    auto r = run_program("lorq", enc);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program("lorq", {"-f", file, "-T", "mif", "-o", "maxsamples=" + std::to_string(f.samples - 1)});
    EXPECT_EQ(r.status, 1);
    // MIF finds the excess at its last component's data.
    const long over = std::string(f.name) == "mif" ? f.samples / 3 : f.samples;
    const long limit = std::string(f.name) == "mif" ? over - 1 : f.samples - 1;
    EXPECT_NE(r.err.find("error: image too large: " + std::to_string(over) + " samples, more than the limit of " +
                         std::to_string(limit) +
                         " (raise it with the decoder option maxsamples=N or lorq --max-samples N)\n"),
              std::string::npos)
        << r.err;
    r = run_program("lorq", {"-f", file, "-T", "mif", "--max-samples", std::to_string(f.samples)});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Headers announcing 10^10 samples a component over a few bytes fail at
  // once.
  const std::string pgm = dir + "/huge.pgm";
  lorqtest::write_file(pgm, "P5\n100000 100000\n255\n" + std::string(1024, '\x11'));
  std::string jpc = lorqtest::read_file(dir + "/image.jpc");
  ASSERT_GT(jpc.size(), 16u);
  for (int off : {8, 12, 24, 28}) {  // Xsiz, Ysiz, XTsiz, YTsiz: one tile of 10^10 samples
    for (int i = 0; i < 4; ++i) jpc[off + i] = static_cast<char>(100000 >> (24 - 8 * i));
  }
  lorqtest::write_file(dir + "/huge.jpc", jpc);
  for (const auto &[file, samples] : {std::pair{pgm, "10000000000"}, {dir + "/huge.jpc", "30000000000"}}) {
    SCOPED_TRACE(file);
    auto r = run_program("lorq", {"-f", file, "-T", "pnm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: image too large: " + std::string(samples) + " samples, more than the limit of 4294967296", 0),
              0u)
        << r.err;
  }
}

// A MIF file counts the data of its components against the limit along
// with what it has already built, so nested headers cannot add up beyond it.
TEST(LorqLimit, NestedImagesShareTheLimit) {
  const std::string mif = lorqtest::scratch_path("two.mif");
  const std::string grey = std::string("P5\n100 100\n255\n") + std::string(10000, '\x33');
  lorqtest::write_file(mif, "MIF\ncomponent sampperx=1 samppery=1\ncomponent sampperx=1 samppery=1\nend\n" + grey + grey);
  auto r = run_program("lorq", {"-f", mif, "-T", "mif", "-o", "maxsamples=19999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: image too large: 10000 samples, more than the limit of 9999"), std::string::npos)
      << r.err;
  r = run_program("lorq", {"-f", mif, "-T", "mif", "-o", "maxsamples=20000"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// High-throughput code streams, and JPH files holding them, are refused with
// one clear message instead of being decoded into noise.
TEST(LorqUnsupported, HighThroughputStreamsAreRefused) {
  const std::string dir = lorqtest::testdata("htj2k");
  if (dir.empty()) GTEST_SKIP() << "shared test data (htj2k) not found";
  const std::vector<std::string> files = listdir(dir);
  ASSERT_GE(files.size(), 20u);
  for (const std::string &name : files) {
    SCOPED_TRACE(name);
    auto r = run_program("lorq", {"-f", dir + "/" + name, "-T", "pgx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: high-throughput (HT) code blocks are not supported\n", 0), 0u) << r.err;
  }
}

}  // namespace
