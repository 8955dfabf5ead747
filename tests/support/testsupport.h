// Helpers shared by the test programs: running the command-line programs,
// locating shared test data and scratch files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lorq/lorq_image.h"

namespace lorqtest {

struct RunResult {
  int status = -1;     // exit status, or -1 if the program did not exit normally
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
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

// Runs a shell command, returning its exit status and capturing stdout.
int run_shell(const std::string &cmd, std::string *out = nullptr);

// Owning handle of an image.
struct ImageDel {
  void operator()(lorq_image_t *p) const { lorq_image_destroy(p); }
};
using ImagePtr = std::unique_ptr<lorq_image_t, ImageDel>;

// Decodes `data` from a memory stream with one codec's decode operation,
// capturing what it prints on standard error in *err.
ImagePtr decode_with(lorq_image_t *(*decode)(lorq_stream_t *, const char *), const std::string &data,
                     std::string *err = nullptr, const char *opts = nullptr);

}  // namespace lorqtest

// Skips the current test when a file of the shared test data is missing.
#define LORQ_REQUIRE_DATA(var, rel)                                        \
  std::string var = ::lorqtest::testdata(rel);                             \
  if (var.empty()) GTEST_SKIP() << "test data " << (rel) << " not found"

#define LORQ_REQUIRE_TOOL(name)                                            \
  if (!::lorqtest::have_tool(name)) GTEST_SKIP() << "peer tool " << (name) << " not installed"
