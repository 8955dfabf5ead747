// The transcoder's command line: options, messages and exit status, run
// through the built program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../src/appl/lorq_addopt.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_version.h"
#include "testsupport.h"

namespace {

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

using lorqtest::run_program;
using lorqtest::scratch_path;

const std::string BADUSAGE =
    "For more information on how to use this command, type:\n"
    "    lorq --help\n";

const std::string HELPBODY =
    "usage: lorq [options]\n"
    "The following options are supported:\n"
    "    --help                  Print this help information and exit.\n"
    "    --version               Print version information and exit.\n"
    "    --verbose               Enable verbose mode.\n"
    "    --debug-level $lev      Set the debug level to $lev.\n"
    "    --input $file           Read the input image from the file named $file\n"
    "                            instead of standard input.\n"
    "    --input-format $fmt     Specify the format of the input image as $fmt.\n"
    "                            (See below for the list of supported formats.)\n"
    "    --input-option $opt     Provide the option $opt to the decoder.\n"
    "    --output $file          Write the output image to the file named $file\n"
    "                            instead of standard output.\n"
    "    --output-format $fmt    Specify the format of the output image as $fmt.\n"
    "                            (See below for the list of supported formats.)\n"
    "    --output-option $opt    Provide the option $opt to the encoder.\n"
    "    --force-srgb            Force conversion to the sRGB color space.\n"
    "    --max-samples $n        Refuse input images of more than $n samples\n"
    "                            (all components; default 4294967296 and what\n"
    "                            free memory and temporary file space allow).\n"
    "Some of the above option names can be abbreviated as follows:\n"
    "    --input = -f, --input-format = -t, --input-option = -o,\n"
    "    --output = -F, --output-format = -T, --output-option = -O\n"
    "The following formats are supported:\n";

const std::string NOTANIMAGE = "hello, this is not an image at all\n";

TEST(LorqCli, Help) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"-F", "x.xyz", "--help", "--nope"}}) {
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Lorq Transcoder (Version ", 0), 0u) << r.err;
    size_t body = r.err.find(HELPBODY);
    ASSERT_NE(body, std::string::npos) << r.err;

    // One line per format id, in registration order, each id once.
    std::string list = r.err.substr(body + HELPBODY.size());
    const char *names[] = {"mif", "pnm", "bmp", "ras", "jp2", "jpc", "jpg", "pgx", "png", "tif", "jph", "jhc"};
    size_t pos = 0;
    for (const char *name : names) {
      std::string prefix = "    " + std::string(name) + "      ";
      ASSERT_EQ(list.compare(pos, prefix.size(), prefix), 0) << list;
      size_t eol = list.find('\n', pos);
      ASSERT_NE(eol, std::string::npos);
      EXPECT_GT(eol, pos + prefix.size()) << "format without description";
      pos = eol + 1;
    }
    EXPECT_EQ(pos, list.size()) << list;
  }
}

TEST(LorqCli, Version) {
  // No output format is needed; warnings of the parse still appear.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--version"}, {"--version", "extra"}}) {
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    std::string tail = "liblorq " + std::string(lorq_getversion()) + "\n";
    std::string pre = args.size() > 1 ? "warning: ignoring bogus command line argument extra\n" : "";
    EXPECT_EQ(r.err, pre + tail);
  }
  // A version that cannot be written is a failure.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full on this system";
  std::string err;
  EXPECT_EQ(lorqtest::run_shell("'" + lorqtest::program_path("lorq") + "' --version 2>&1 >/dev/full", &err), 1);
  EXPECT_EQ(err, "liblorq " + std::string(lorq_getversion()) +
                     "\nerror: cannot write standard output: No space left on device\n");
}

// Command lines rejected before any file is opened.
TEST(LorqCli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string guess = "error: cannot guess image format from output file name\n";
  const std::string nofmt = "error: no output format specified\n";
  const Case cases[] = {
      {{}, nofmt + BADUSAGE},
      {{"-f", "in.pnm"}, nofmt + BADUSAGE},
      {{"-F", "out.xyz"}, guess + nofmt + BADUSAGE},
      {{"-F", "noextension"}, guess + nofmt + BADUSAGE},
      {{"--bogus", "-T", "pnm"}, "error: unknown long option --bogus\n" + BADUSAGE},
      {{"-z"}, "error: unknown short option -z\n" + BADUSAGE},
      {{"-SF", "x.pnm"}, "error: unknown short option -SF\n" + BADUSAGE},
      {{"-T", "pnm", "-F"}, "error: missing argument for option -F\n" + BADUSAGE},
      {{"--output-format"}, "error: missing argument for option --output-format\n" + BADUSAGE},
      {{"-T", "xyz"}, "error: invalid output format xyz\n" + BADUSAGE},
      {{"--nope", "--help"}, "error: unknown long option --nope\n" + BADUSAGE},
  };
  for (const Case &c : cases) {
    std::string desc;
    for (const auto &a : c.args) desc += a + " ";
    SCOPED_TRACE(desc);
    auto r = run_program("lorq", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Command lines that parse; the run then stops at the input.  The exact
// message sequence shows how the words were taken.
TEST(LorqCli, ParsedThenInputFails) {
  const std::string missing = scratch_path("does-not-exist.pnm");
  const std::string out = scratch_path("parsed-out.pgm");
  const std::string noopen = "error: cannot open input image file " + missing + ": No such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // The extension "pgm" selects PNM: no format error.
      {{"-F", out, "-f", missing}, noopen},
      {{"--output", out, "--input", missing, "--verbose"}, ""},
      // An unknown input format name leaves the format to detection.
      {{"-t", "bogus", "-f", missing, "-T", "pnm"}, "warning: ignoring invalid input format bogus\n" + noopen},
      // Option arguments are taken as they are, even with a leading dash.
      {{"-o", "-x", "-O", "--help", "-f", missing, "-F", out}, noopen},
      {{"-F", out, "-f", missing, "--", "a", "-b"},
       "warning: ignoring bogus command line argument a\n"
       "warning: ignoring bogus command line argument -b\n" +
           noopen},
      // Parsing stops at the first word that is not an option.
      {{"-F", out, "-f", missing, "stray", "-T", "xyz"},
       "warning: ignoring bogus command line argument stray\n"
       "warning: ignoring bogus command line argument -T\n"
       "warning: ignoring bogus command line argument xyz\n" +
           noopen},
      // An invalid output format stops at once, whatever follows.
      {{"-T", "xyz", "-F", out, "-f", missing}, "error: invalid output format xyz\n" + BADUSAGE},
      // A later single-valued option replaces an earlier one.
      {{"-F", "x.xyz", "-F", out, "-f", "first", "-f", missing}, noopen},
  };
  for (const Case &c : cases) {
    std::string desc;
    for (const auto &a : c.args) desc += a + " ";
    SCOPED_TRACE(desc);
    auto r = run_program("lorq", c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      // Verbose: the banner comes first, then the failure.
      EXPECT_EQ(r.err.rfind("Lorq Transcoder (Version ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("lorq-announce"), std::string::npos);
      EXPECT_EQ(r.err.substr(r.err.size() - noopen.size()), noopen);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(LorqCli, UnknownInputFormat) {
  const std::string in = scratch_path("notanimage.dat");
  const std::string out = scratch_path("unknown-out.pnm");
  lorqtest::write_file(in, NOTANIMAGE);

  // A failed run leaves an existing output as it was.
  lorqtest::write_file(out, "previous contents");
  auto r = run_program("lorq", {"-f", in, "-F", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: input image has unknown format\n");
  EXPECT_EQ(lorqtest::read_file(out), "previous contents");

  // The same from standard input, with the output on standard output; an
  // unknown name given with -t changes nothing.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-T", "pnm"}, {"-T", "pnm", "-t", "nosuchformat"}}) {
    r = run_program("lorq", args, NOTANIMAGE);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(args.size() > 2 ? "warning: ignoring invalid input format nosuchformat\n" : "") +
                         "error: input image has unknown format\n");
  }
  r = run_program("lorq", {"-T", "pnm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot read standard input: input is empty\n");
}

TEST(LorqCli, OutputCannotBeOpened) {
  const std::string in = scratch_path("notanimage2.dat");
  lorqtest::write_file(in, NOTANIMAGE);
  const std::string out = scratch_path("no-such-dir/out.pnm");
  auto r = run_program("lorq", {"-f", in, "-F", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: cannot open output image file " + out + ": No such file or directory\n");
}

// Writing over the input would destroy it before it is read.
TEST(LorqCli, OutputIsInput) {
  const std::string in = scratch_path("same.pnm");
  lorqtest::write_file(in, NOTANIMAGE);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-f", in, "-F", in}, {"-f", in, "-F", scratch_path(".") + "/same.pnm"}}) {
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: output image file " + args[3] + " is the input image file\n");
    EXPECT_EQ(lorqtest::read_file(in), NOTANIMAGE);
  }
}

TEST(LorqCli, AddOpt) {
  char buf[9];
  buf[0] = '\0';
  EXPECT_EQ(addopt(buf, 8, ""), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(addopt(buf, 8, "ab"), 0);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(addopt(buf, 8, "cd"), 0);
  EXPECT_STREQ(buf, "ab\ncd");
  // 5 + 3 + 1 > 8: refused, unchanged.
  EXPECT_EQ(addopt(buf, 8, "efg"), 1);
  EXPECT_STREQ(buf, "ab\ncd");
  // 5 + 2 + 1 = 8 fits exactly: the text fills all 8 characters.
  EXPECT_EQ(addopt(buf, 8, "ef"), 0);
  EXPECT_STREQ(buf, "ab\ncd\nef");
  EXPECT_EQ(addopt(buf, 8, ""), 1);
  EXPECT_STREQ(buf, "ab\ncd\nef");

  // The first text may use at most maxlen - 1 characters.
  char one[9] = "";
  EXPECT_EQ(addopt(one, 8, "12345678"), 1);
  EXPECT_STREQ(one, "");
  EXPECT_EQ(addopt(one, 8, "1234567"), 0);
  EXPECT_STREQ(one, "1234567");
}

// ---- End to end through the PNM codec ----

class LorqPnm : public testing::Test {
 protected:
  void SetUp() override {
    lorq_init();
    const lorq_image_fmtinfo_t *info = lorq_image_lookupfmtbyname("pnm");
    if (!info || !info->ops.decode || !info->ops.encode || !info->ops.validate)
      GTEST_SKIP() << "PNM codec not available in this build";
    // A 2 x 1 colour image with distinct samples per component.
    ppm_ = scratch_path("in.ppm");
    lorqtest::write_file(ppm_, std::string("P6\n2 1\n255\n") + "\x0a\x14\x1e\x28\x32\x3c");
  }
  std::string ppm_;
};

// A format that stores any set of components, for observing --cmptno:
// PNM itself cannot hold the lone green channel of a colour image.
const char *anycmpt_format() {
  for (const char *name : {"mif", "jpc"}) {
    const lorq_image_fmtinfo_t *info = lorq_image_lookupfmtbyname(name);
    if (info && info->ops.decode && info->ops.encode) return name;
  }
  return nullptr;
}

std::vector<std::vector<int>> decode_file(const std::string &path) {
  std::vector<std::vector<int>> cmpts;
  lorq_stream_t *in = lorq_stream_fopen(path.c_str(), "rb");
  if (!in) return cmpts;
  lorq_image_t *image = lorq_image_decode(in, -1, nullptr);
  lorq_stream_close(in);
  if (!image) return cmpts;
  for (int c = 0; c < lorq_image_numcmpts(image); ++c) {
    std::vector<int> samples;
    for (int x = 0; x < lorq_image_cmptwidth(image, c); ++x)
      samples.push_back(lorq_image_readcmptsample(image, c, x, 0));
    cmpts.push_back(samples);
  }
  lorq_image_destroy(image);
  return cmpts;
}

TEST_F(LorqPnm, CmptnoKeepsOneComponent) {
  const char *fmt = anycmpt_format();
  if (!fmt) GTEST_SKIP() << "no codec for arbitrary components (mif, jpc) in this build";
  const std::string out = scratch_path("cmpt.out");
  auto r = run_program("lorq", {"-f", ppm_, "-F", out, "-T", fmt, "--cmptno", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(decode_file(out), (std::vector<std::vector<int>>{{0x14, 0x32}}));
}

// The kept component is a grey image: PNM and PGX write it (an extracted
// channel is not calibrated grey: PNM says so); and so is a grey image of
// unknown colour (one MIF component) or a three-component one as colour.
TEST_F(LorqPnm, CmptnoWritesGreyChannel) {
  for (const char *ext : {"pgm", "pgx"}) {
    SCOPED_TRACE(ext);
    if (!lorq_image_lookupfmtbyname(std::string(ext) == "pgm" ? "pnm" : ext)) continue;
    const std::string out = scratch_path(std::string("green.") + ext);
    auto r = run_program("lorq", {"-f", ppm_, "--cmptno", "1", "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string(ext) == "pgm" ? "warning: inaccurate color\n" : "");
    EXPECT_EQ(decode_file(out), (std::vector<std::vector<int>>{{0x14, 0x32}}));
  }
  if (!lorq_image_lookupfmtbyname("mif")) GTEST_SKIP() << "MIF codec not in this build";
  const std::string mif = scratch_path("grey.mif");
  auto r = run_program("lorq", {"-f", ppm_, "--cmptno", "2", "-F", mif});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string mif3 = scratch_path("rgb.mif");
  r = run_program("lorq", {"-f", ppm_, "-F", mif3});
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    std::string in, out;
    std::vector<std::vector<int>> want;
  } cases[] = {
      {mif, scratch_path("fromgrey.pgm"), {{0x1e, 0x3c}}},
      {mif, scratch_path("fromgrey.pgx"), {{0x1e, 0x3c}}},
      {mif3, scratch_path("fromrgb.ppm"), {{0x0a, 0x28}, {0x14, 0x32}, {0x1e, 0x3c}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    r = run_program("lorq", {"-f", c.in, "-F", c.out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: inaccurate color\n");
    EXPECT_EQ(decode_file(c.out), c.want);
  }
  // The encoders of grey or RGB with opacity, where built.
  std::string skipped;
  for (const char *ext : {"png", "tif"}) {
    const lorq_image_fmtinfo_t *info = lorq_image_lookupfmtbyname(ext);
    if (!info || !info->ops.encode || !info->ops.decode) {
      skipped += std::string(" ") + ext;
      continue;
    }
    SCOPED_TRACE(ext);
    for (const auto &c : {cases[0], cases[2]}) {
      const std::string out = c.out.substr(0, c.out.rfind('.') + 1) + ext;
      r = run_program("lorq", {"-f", c.in, "-F", out});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "warning: inaccurate color\n");
      EXPECT_EQ(decode_file(out), c.want);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "codecs built without their library skipped:" << skipped;
}

TEST_F(LorqPnm, CmptnoOutOfRangeKeepsAll) {
  // A component that does not exist: every component is kept, with a
  // warning that says so.
  const std::string out = scratch_path("cmpt5.ppm");
  for (const char *n : {"5", "3"}) {
    SCOPED_TRACE(n);
    auto r = run_program("lorq", {"-f", ppm_, "-F", out, "--cmptno", n});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: component " + std::string(n) +
                         " does not exist (the image has 3 components); keeping all components\n");
    EXPECT_EQ(lorqtest::read_file(out), lorqtest::read_file(ppm_));
  }
}

TEST_F(LorqPnm, OptionTextsReachCodecs) {
  // The decoder gets the -o text (the PNM decoder takes none and says so).
  auto r0 = run_program("lorq", {"-f", ppm_, "-T", "pnm", "-o", "x"});
  ASSERT_EQ(r0.status, 0) << r0.err;
  EXPECT_EQ(r0.err, "warning: ignoring options\n");

  // Two texts reach the encoder as one, separated by a newline; each tag is
  // then reported on its own.
  auto r = run_program("lorq", {"-f", ppm_, "-T", "pnm", "-O", "aa", "--output-option", "bb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "warning: ignoring invalid option aa\nwarning: ignoring invalid option bb\n");
  EXPECT_EQ(r.out.substr(0, 2), "P6");

  // A text that would take the total beyond 4096 characters is an error
  // rather than being dropped.
  std::string big(4090, 'x');
  r = run_program("lorq", {"-f", ppm_, "-T", "pnm", "-O", big, "-O", "toolong", "-O", "ok"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: option text too long (at most 4096 characters)\n" + BADUSAGE);
}

// JPEG-2000 option values with a defined result go through with a warning
// where the result differs from what was written; values without one fail
// with status 1 and every error line says what is wrong.
TEST_F(LorqPnm, JpcOptionValuesAndMessages) {
  const lorq_image_fmtinfo_t *info = lorq_image_lookupfmtbyname("jpc");
  if (!info || !info->ops.decode || !info->ops.encode) GTEST_SKIP() << "JPEG-2000 codec not available in this build";
  const std::string jpc = scratch_path("opts.jpc"), out = scratch_path("opts.out");
  ASSERT_EQ(run_program("lorq", {"-f", ppm_, "-F", jpc}).status, 0);
  const std::string cs = lorqtest::read_file(jpc);
  const std::string noeoc = scratch_path("noeoc.jpc");
  lorqtest::write_file(noeoc, cs.substr(0, cs.size() - 2));
  const std::string cut = scratch_path("cut.jpc");
  lorqtest::write_file(cut, cs.substr(0, cs.size() - 3));
  const std::string enc = "invalid JP encoder options\nerror: cannot encode image\n";
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-f", ppm_, "-T", "jpc", "-O", "tilewidth=0"}, 0, "warning: tilewidth=0 gives one tile across the image\n"},
      {{"-f", ppm_, "-T", "jpc", "-O", "tileheight=0"}, 0, "warning: tileheight=0 gives one tile down the image\n"},
      {{"-f", ppm_, "-T", "jpc", "-O", "rate=-1"}, 0,
       "warning: rate -1 is below 0; a rate of 0 is used\nwarning: empty layer generated\n"
       "warning: the code stream's headers need 174 bytes, more than the 0 bytes the rate allows\n"},
      {{"-f", ppm_, "-T", "jpc", "-O", "ilyrrates=x"}, 0,
       "warning: invalid intermediate layer rates specifier ignored (x)\n"},
      {{"-f", ppm_, "-T", "jpc", "-O", "prg=RPCL"}, 0, ""},
      {{"-f", ppm_, "-T", "jpc", "-O", "mode=REAL", "-O", "rate=1000B"}, 0,
       "warning: specified rate is unreasonably large (1000 > 6)\n"},
      {{"-f", ppm_, "-T", "jpc", "-O", "mode=Real"}, 1, "error: cannot use real mode for lossless coding\n" + enc},
      {{"-f", ppm_, "-T", "jpc", "-O", "numgbits=0"}, 0, ""},
      {{"-f", ppm_, "-T", "jpc", "-O", "cblkwidth=1024 cblkheight=8"}, 1, "error: code block size too large\n" + enc},
      {{"-f", ppm_, "-T", "jpc", "-O", "prcwidth=65536"}, 1, "error: invalid precinct width\n" + enc},
      {{"-f", ppm_, "-T", "jpc", "-O", "tilegrdtlx=5"}, 1, "error: invalid tile grid offset (5, 0)\n" + enc},
      {{"-f", ppm_, "-T", "jpc", "-O", "rate=0.1 !"}, 1, "error: invalid option text at !\n" + enc},
      // The JP2 encoder's own item for the code-stream encoder stays out of
      // the message.
      {{"-f", ppm_, "-T", "jp2", "-O", "rate=0.1 !"}, 1, "error: invalid option text at !\n" + enc},
      {{"-f", ppm_, "-T", "jp2", "-O", "=5"}, 1, "error: invalid option text at =5\n" + enc},
      {{"-f", ppm_, "-T", "jp2", "-O", "rate=0.1", "-O", "=5 nomct"}, 1, "error: invalid option text at =5 nomct\n" + enc},
      {{"-f", jpc, "-T", "pnm", "-o", "maxpkts=0"}, 0, "warning: stopping decode prematurely as requested\n"},
      {{"-f", noeoc, "-T", "pnm"}, 0, "warning: missing EOC marker\n"},
      {{"-f", cut, "-T", "pnm"}, 1,
       "error: code stream truncated in tile 0\njpc_dec_decodepkts failed\nerror: cannot load image data\n"},
  };
  for (const auto &c : cases) {
    std::string desc;
    for (const std::string &a : c.args) desc += a + " ";
    SCOPED_TRACE(desc);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-F", out});
    unlink(out.c_str());
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.status != 0) {
      EXPECT_FALSE(file_exists(out));
      continue;
    }
    // What the run wrote: a decoded image is the source (all encodings
    // here are lossless or rounded back to the same 8-bit samples, apart
    // from the empty layer), a code stream has the structure asked for.
    const std::string got = lorqtest::read_file(out);
    const bool encoded = c.args[0] == "-f" && c.args[1] == ppm_;
    if (!encoded) {
      // Decoded to PNM: the whole stream gives the source; no packets give
      // a mid-grey image of the same size.
      ASSERT_EQ(got.substr(0, 2), "P6");
      const std::vector<std::vector<int>> want =
          c.args.back() == "maxpkts=0" ? std::vector<std::vector<int>>{{128, 128}, {128, 128}, {128, 128}} : decode_file(ppm_);
      EXPECT_EQ(decode_file(out), want);
      continue;
    }
    // A code stream (only jpc encodings succeed here): SIZ first, one tile
    // covering the 2 x 1 image, COD and QCD as the options asked.
    ASSERT_GE(got.size(), 40u);
    EXPECT_EQ(got.substr(0, 4), "\xff\x4f\xff\x51");
    auto be32 = [&](size_t at) {
      return (static_cast<unsigned char>(got[at]) << 24) | (static_cast<unsigned char>(got[at + 1]) << 16) |
             (static_cast<unsigned char>(got[at + 2]) << 8) | static_cast<unsigned char>(got[at + 3]);
    };
    EXPECT_GE(be32(24), 2u);
    EXPECT_GE(be32(28), 1u);
    const std::string opts = c.args[5];
    const size_t cod = got.find("\xff\x52");
    ASSERT_NE(cod, std::string::npos);
    ASSERT_LT(cod + 13, got.size());
    EXPECT_EQ(got[cod + 5], opts == "prg=RPCL" ? 2 : 0) << "progression order";
    EXPECT_EQ(got[cod + 13], opts == "mode=REAL" ? 0 : 1) << "wavelet: 0 for 9/7, 1 for 5/3";
    // The guard bits are the top three bits of the quantization style.
    const size_t qcd = got.find("\xff\x5c");
    ASSERT_NE(qcd, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(got[qcd + 4]) >> 5, opts == "numgbits=0" ? 0 : 2) << "guard bits";
    if (c.args[5] == "rate=-1") continue;  // no coded data: nothing to compare
    EXPECT_EQ(decode_file(out), decode_file(ppm_));
  }
  // The stream without its end marker gives the same image as the whole one.
  EXPECT_EQ(decode_file(noeoc), decode_file(jpc));
}

TEST_F(LorqPnm, PgmExtensionSelectsPnm) {
  const std::string out = scratch_path("out.pgm");
  auto r = run_program("lorq", {"-f", ppm_, "-F", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lorqtest::read_file(out).substr(0, 2), "P6");
  EXPECT_EQ(decode_file(out), decode_file(ppm_));
}

// The common names of code streams and JPEG files, and extensions in upper
// or mixed case, choose the format of the output.
TEST_F(LorqPnm, ExtensionsChooseTheFormat) {
  const struct {
    const char *file, *fmt;
  } cases[] = {{"cs.j2k", "jpc"}, {"cs.j2c", "jpc"}, {"CS.J2C", "jpc"}, {"F.JP2", "jp2"}, {"f.Jpc", "jpc"},
               {"p.jpeg", "jpg"}, {"P.JPG", "jpg"},  {"G.PNG", "png"},  {"T.TIFF", "tif"}, {"U.PPM", "pnm"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const lorq_image_fmtinfo_t *info = lorq_image_lookupfmtbyname(c.fmt);
    ASSERT_TRUE(info);
    if (!info->ops.encode) continue;  // codec library absent from this build
    const std::string out = scratch_path(c.file);
    auto r = run_program("lorq", {"-f", ppm_, "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    lorqtest::StreamPtr in(lorq_stream_fopen(out.c_str(), "rb"));
    ASSERT_TRUE(in);
    EXPECT_STREQ(lorq_image_fmttostr(lorq_image_getfmt(in.get())), c.fmt);
    // Every format but JPEG keeps the samples; JPEG at its default quality
    // keeps these flat ones within a few steps.
    const std::vector<std::vector<int>> want = decode_file(ppm_), got = decode_file(out);
    if (std::string(c.fmt) != "jpg") {
      EXPECT_EQ(got, want);
      continue;
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(got[k].size(), want[k].size());
      for (size_t x = 0; x < want[k].size(); ++x) EXPECT_NEAR(got[k][x], want[k][x], 3) << k << "," << x;
    }
  }
}

TEST_F(LorqPnm, ForceSrgb) {
  // The PPM is already sRGB: the conversion keeps the samples (within one
  // step of rounding) and announces itself.
  auto r = run_program("lorq", {"-f", ppm_, "-T", "pnm", "-S", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("forcing conversion to sRGB\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("decoding time = "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("encoding time = "), std::string::npos) << r.err;
  ASSERT_GE(r.out.size(), 6u);
  EXPECT_EQ(r.out.substr(0, 2), "P6");
  const unsigned char want[] = {0x0a, 0x14, 0x1e, 0x28, 0x32, 0x3c};
  for (size_t i = 0; i < 6; ++i) {
    int got = static_cast<unsigned char>(r.out[r.out.size() - 6 + i]);
    EXPECT_NEAR(got, want[i], 1) << "sample " << i;
  }
}

// Transcoding from the command line: an output that decodes as the input,
// refused options and sides that are not JPEG-2000 with their message and
// status 1, and no output left behind.
TEST(LorqCli, Transcode) {
  const std::string in = lorqtest::testdata("conformance/p0_10.j2k");
  if (in.empty()) GTEST_SKIP() << "test data conformance/p0_10.j2k not found";
  const std::string out = scratch_path("transcoded.jp2");
  auto r = run_program("lorq", {"-f", in, "-F", out, "-O", "transcode", "-O", "lazy", "-O", "prg=rpcl"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string a = scratch_path("transcoded-a.mif"), b = scratch_path("transcoded-b.mif");
  ASSERT_EQ(run_program("lorq", {"-f", in, "-F", a, "-T", "mif"}).status, 0);
  ASSERT_EQ(run_program("lorq", {"-f", out, "-F", b, "-T", "mif"}).status, 0);
  EXPECT_EQ(lorqtest::read_file(a), lorqtest::read_file(b));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string failed = "error: cannot transcode image\n";
  const std::string rejected = scratch_path("rejected.j2k");
  const Case cases[] = {
      {{"-f", in, "-F", rejected, "-O", "transcode", "-O", "numrlvls=2"},
       "error: option numrlvls cannot be changed when transcoding\n" + failed},
      {{"-f", in, "-F", rejected, "-O", "transcode rate=0.01"},
       "error: option rate cannot be changed when transcoding\n" + failed},
      {{"-f", in, "-F", rejected, "-o", "reduce=1", "-O", "transcode"},
       "error: option reduce cannot be used when transcoding\n" + failed},
      {{"-f", in, "-F", scratch_path("rejected.pgm"), "-O", "transcode"},
       "error: option transcode needs JPEG-2000 input and output (jp2 or jpc)\n"},
      {{"-f", in, "-F", rejected, "--cmptno", "0", "-O", "transcode"},
       "error: options cmptno and force-srgb cannot be used when transcoding\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    auto rr = run_program("lorq", c.args);
    EXPECT_EQ(rr.status, 1);
    EXPECT_EQ(rr.err, c.err);
    EXPECT_NE(lorqtest::run_shell("test -e " + rejected + " || test -e " + scratch_path("rejected.pgm")), 0);
  }
}

}  // namespace

namespace {

// The byte at which the code stream of a JP2-family file or a bare code
// stream starts, and the file type's brand and first compatibility code
// ("" for a bare code stream).
struct FileKind {
  size_t csoff;
  std::string brand, compat;
};

FileKind file_kind(const std::string &f) {
  if (f.size() > 2 && static_cast<uint8_t>(f[0]) == 0xff && static_cast<uint8_t>(f[1]) == 0x4f) return {0, "", ""};
  const size_t jp2c = f.find("jp2c");
  if (f.size() < 40 || f.compare(16, 4, "ftyp") != 0 || jp2c == std::string::npos) return {std::string::npos, "", ""};
  return {jp2c + 4, f.substr(20, 4), f.substr(28, 4)};
}

// Whether the code stream starting at off has HT code blocks in its COD.
bool cod_is_ht(const std::string &f, size_t off) {
  auto u16 = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(f[i]) << 8 | static_cast<uint8_t>(f[i + 1])); };
  for (size_t i = off + 2; i + 13 < f.size();) {
    if (u16(i) == 0xff52) return (static_cast<uint8_t>(f[i + 12]) & 0x40) != 0;
    if (u16(i) == 0xff90) break;
    i += 2 + u16(i + 2);
  }
  return false;
}

}  // namespace

// HT output: .jph is a JPH file (brand and compatibility "jph ") and .jhc
// a bare code stream, both with HT code blocks without further options;
// -T says the same, and jp2 with ht writes the JPH file. The peers that
// read JPH and HT decode them to the image.
TEST(LorqCli, HtOutputFormats) {
  lorq_init();
  const std::string in = lorqtest::testdata("images/bretagne1.ppm");
  if (!file_exists(in)) GTEST_SKIP() << "test image in ../shared/testdata not found";
  const std::string jph = scratch_path("ht.jph"), jhc = scratch_path("ht.jhc");
  const std::string tjph = scratch_path("ht-T.out"), jp2 = scratch_path("ht.jp2"), tjhc = scratch_path("ht-T.j2k");
  struct {
    std::vector<std::string> args;
    std::string out, brand;  // brand "": a bare code stream
  } cases[] = {
      {{"-f", in, "-F", jph}, jph, "jph "},
      {{"-f", in, "-F", jhc}, jhc, ""},
      {{"-f", in, "-F", tjph, "-T", "jph"}, tjph, "jph "},
      {{"-f", in, "-F", jp2, "-O", "ht"}, jp2, "jph "},
      {{"-f", in, "-F", tjhc, "-T", "jhc", "-O", "rate=0.05"}, tjhc, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    auto r = run_program("lorq", c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string f = lorqtest::read_file(c.out);
    const FileKind k = file_kind(f);
    ASSERT_NE(k.csoff, std::string::npos);
    EXPECT_EQ(k.brand, c.brand);
    EXPECT_EQ(k.compat, c.brand);
    EXPECT_TRUE(cod_is_ht(f, k.csoff));
  }
  EXPECT_EQ(lorqtest::read_file(jph), lorqtest::read_file(tjph));
  EXPECT_EQ(lorqtest::read_file(jph), lorqtest::read_file(jp2));
  // Without ht a JP2 file stays JP2.
  const std::string plain = scratch_path("plain.jp2");
  ASSERT_EQ(run_program("lorq", {"-f", in, "-F", plain}).status, 0);
  const FileKind k = file_kind(lorqtest::read_file(plain));
  EXPECT_EQ(k.brand, "jp2 ");
  EXPECT_FALSE(cod_is_ht(lorqtest::read_file(plain), k.csoff));

  int peers = 0;
  for (const char *peer : {"opj_decompress", "grk_decompress"}) {
    if (!lorqtest::have_tool(peer)) continue;
    ++peers;
    for (const std::string &file : {jph, jhc}) {
      SCOPED_TRACE(std::string(peer) + " " + file);
      // OpenJPEG knows code streams by the extension j2k.
      std::string src = file;
      if (file == jhc) {
        src = scratch_path("ht-jhc.j2k");
        lorqtest::write_file(src, lorqtest::read_file(file));
      }
      const std::string out = scratch_path(std::string("ht-") + peer + ".ppm");
      std::string log;
      ASSERT_EQ(lorqtest::run_shell(std::string(peer) + " -i " + src + " -o " + out + " 2>&1", &log), 0) << log;
      lorqtest::ImagePtr a = lorqtest::decode_file(out), b = lorqtest::decode_file(in);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(lorq_image_numcmpts(a.get()), 3);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(lorqtest::cmpt_samples(a.get(), c), lorqtest::cmpt_samples(b.get(), c));
    }
  }
  if (!peers) GTEST_SKIP() << "no peer decoder installed";
}
