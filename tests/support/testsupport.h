// Helpers shared by the test programs: running the command-line programs,
// locating shared test data and scratch files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lorq/lorq_cxx.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

namespace lorqtest {

struct RunResult {
  int status = -1;     // exit status, or -1 if the program did not exit normally
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
  long maxrss_kb = 0;  // the program's peak resident memory in kB
};

// Runs one of the built programs (by name, e.g. "lorq") with the given
// arguments, feeding `input` on standard input.
RunResult run_program(const std::string &prog, const std::vector<std::string> &args,
                      const std::string &input = std::string());

// Full path of a built program.
std::string program_path(const std::string &prog);

// Path below the shared test data directory, or empty if it does not exist.
std::string testdata(const std::string &rel);

// A fresh scratch directory for this test process (removed at exit).
std::string scratch_dir();
std::string scratch_path(const std::string &name);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// True if an executable of that name is on PATH.
bool have_tool(const std::string &name);

// False for a format whose codec was built without its library (jpg, png,
// tif without libjpeg, libpng, libtiff): registered and detected, but
// neither decoded nor encoded. True for every other format.
bool codec_built(const std::string &fmt);

// Runs a shell command, returning its exit status and capturing stdout.
int run_shell(const std::string &cmd, std::string *out = nullptr);

// Owning handles of an image and of a stream (closed on release).
using ImagePtr = lorq::image_ptr;
using StreamPtr = lorq::stream_ptr;

// Everything written so far to a memory stream (flushed first).
std::string mem_contents(lorq_stream_t *s);

// Decodes `data` from a memory stream (with `pipe`, from a pipe, which
// cannot seek) with one codec's decode operation, capturing what it prints
// on standard error in *err.
ImagePtr decode_with(lorq_image_t *(*decode)(lorq_stream_t *, const char *), const std::string &data,
                     std::string *err = nullptr, const char *opts = nullptr, bool pipe = false);

// Encodes `image` into a memory stream with one codec's encode operation;
// returns its status, the bytes in *out and what it printed on standard
// error in *err.
int encode_with(int (*encode)(lorq_image_t *, lorq_stream_t *, const char *), lorq_image_t *image,
                const char *opts, std::string *out, std::string *err = nullptr);

// Decodes a file through the format registry (fmt -1: detect the format),
// capturing what is printed on standard error in *err.
ImagePtr decode_file(const std::string &path, int fmt = -1, std::string *err = nullptr);

// An image of `numcmpts` components of w x h samples, component c of type
// c, filled with pseudo-random samples over the full range of the
// precision; every component starts with its minimum and, where w > 1, its
// maximum, so that each image exercises both.
ImagePtr make_image(int numcmpts, int w, int h, int prec, int sgnd, lorq_clrspc_t clrspc, unsigned seed);

// The samples of one component, row by row.
std::vector<long> cmpt_samples(lorq_image_t *image, int cmptno);

// What `print` writes to the FILE it is handed (for the dump functions).
std::string printed(const std::function<void(FILE *)> &print);

// n pseudo-random bytes.
std::string random_bytes(size_t n, unsigned seed);

// Full path of one of ImageMagick's programs ("convert", "compare").  The
// programs are taken from /usr/bin only: a `convert` found elsewhere on
// PATH may be a stand-in that is not ImageMagick.
std::string imagemagick(const std::string &tool);
bool have_imagemagick(const std::string &tool);

// The samples of the components `cmpts` of `image`, interleaved pixel by
// pixel, each scaled from its precision to `depth` (1 to 16) bits and
// stored in one byte, or two big-endian ones above 8 bits: the layout of
// ImageMagick's raw gray:, graya:, rgb: and rgba: outputs.
std::string interleaved(lorq_image_t *image, const std::vector<int> &cmpts, int depth);

// ImageMagick's reading of the file at `path` as raw samples of the
// channels `map` ("gray", "graya", "rgb", "rgba") at `depth` bits.  With
// `asstored`, the samples as stored: files that declare linear light (a
// gamma of 1) are not converted to sRGB on the way out; without it,
// ImageMagick converts what it read (CMYK, YCbCr, linear) to sRGB.  The
// exit status of convert in *status.
std::string imagemagick_raw(const std::string &path, const std::string &map, int depth, int *status = nullptr,
                            bool asstored = true);

// The samples of one component, row by row, as 32-bit values (empty when
// they cannot be read).
std::vector<int32_t> samples(lorq_image_t *im, int c);

// The peak absolute and the mean squared difference of two sample lists;
// a peak of INT64_MAX when they differ in length or are empty.
struct Diff {
  int64_t peak = 0;
  double mse = 0;
};
Diff compare(const std::vector<int32_t> &a, const std::vector<int32_t> &b);

// The fields of `s` between the separators `sep`.
std::vector<std::string> split(const std::string &s, char sep);

}  // namespace lorqtest

// Skips the current test when a file of the shared test data is missing.
#define LORQ_REQUIRE_DATA(var, rel)                                        \
  std::string var = ::lorqtest::testdata(rel);                             \
  if (var.empty()) GTEST_SKIP() << "test data " << (rel) << " not found"

#define LORQ_REQUIRE_TOOL(name)                                            \
  if (!::lorqtest::have_tool(name)) GTEST_SKIP() << "peer tool " << (name) << " not installed"

// Skips the current test when a format's codec was built without its library.
#define LORQ_REQUIRE_CODEC(fmt)                                            \
  if (!::lorqtest::codec_built(fmt))                                       \
  GTEST_SKIP() << "the " << (fmt) << " codec is built without its library"

// Skips the current test when one of ImageMagick's programs is missing.
#define LORQ_REQUIRE_IMAGEMAGICK(tool)                                      \
  if (!::lorqtest::have_imagemagick(tool))                                  \
  GTEST_SKIP() << "ImageMagick (" << ::lorqtest::imagemagick(tool) << ") not installed"
