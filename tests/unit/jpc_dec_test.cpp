// JPEG-2000 decoder: the conformance code streams against their reference
// components, code streams written by a peer encoder with many option sets
// against the peer's own decoding, marker handling and coding-parameter
// rules, and damaged files that must fail cleanly.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jpc/jpc_cs.h"
#include "jpc/jpc_dec.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

using lorqtest::ImagePtr;

struct Registry {
  Registry() { lorq_init(); }
  ~Registry() { lorq_cleanup(); }
};

ImagePtr decode_file(const std::string &path, int fmt, const char *opts = nullptr, std::string *err = nullptr) {
  lorq_stream_t *s = lorq_stream_fopen(path.c_str(), "rb");
  if (!s) return nullptr;
  testing::internal::CaptureStderr();
  lorq_image_t *im = fmt < 0 ? jpc_decode(s, opts) : lorq_image_decode(s, fmt, opts);
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  lorq_stream_close(s);
  return ImagePtr(im);
}

ImagePtr decode_bytes(const std::string &data, const char *opts = nullptr, std::string *err = nullptr) {
  return lorqtest::decode_with(jpc_decode, data, err, opts);
}

std::vector<int32_t> samples(lorq_image_t *im, int c) {
  const int w = lorq_image_cmptwidth(im, c);
  const int h = lorq_image_cmptheight(im, c);
  lorq_matrix_t *m = lorq_matrix_create(h, w);
  std::vector<int32_t> v;
  if (m && lorq_image_readcmpt(im, c, 0, 0, w, h, m) == 0) {
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) v.push_back(lorq_matrix_get(m, i, j));
  }
  lorq_matrix_destroy(m);
  return v;
}

struct Diff {
  int64_t peak = 0;
  double mse = 0;
};

Diff compare(const std::vector<int32_t> &a, const std::vector<int32_t> &b) {
  Diff d;
  if (a.size() != b.size() || a.empty()) {
    d.peak = INT64_MAX;
    return d;
  }
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t e = static_cast<int64_t>(a[i]) - b[i];
    d.peak = std::max(d.peak, e < 0 ? -e : e);
    sum += static_cast<double>(e) * static_cast<double>(e);
  }
  d.mse = sum / static_cast<double>(a.size());
  return d;
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// ---------------------------------------------------------------------------
// Conformance code streams
// ---------------------------------------------------------------------------

TEST(JpcDec, ConformanceStreamsMatchReferences) {
  LORQ_REQUIRE_DATA(tsv, "conformance/tolerances.tsv");
  Registry reg;
  const int pgx = lorq_image_strtofmt("pgx");
  ASSERT_GE(pgx, 0);
  std::ifstream in(tsv);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split(line, '\t');
    ASSERT_EQ(f.size(), 5u) << line;
    SCOPED_TRACE(f[0]);
    ++rows;
    std::string err;
    ImagePtr im = decode_file(lorqtest::testdata("conformance/" + f[0]), -1, nullptr, &err);
    ASSERT_TRUE(im) << err;
    const int numrefs = std::stoi(f[2]);
    const std::vector<std::string> peaks = split(f[3], ':');
    const std::vector<std::string> mses = split(f[4], ':');
    ASSERT_GE(lorq_image_numcmpts(im.get()), numrefs);
    for (int k = 0; k < numrefs; ++k) {
      SCOPED_TRACE("component " + std::to_string(k));
      ImagePtr ref = decode_file(lorqtest::testdata("conformance/" + f[1] + "_" + std::to_string(k) + ".pgx"), pgx);
      ASSERT_TRUE(ref);
      EXPECT_EQ(lorq_image_cmptwidth(im.get(), k), lorq_image_cmptwidth(ref.get(), 0));
      EXPECT_EQ(lorq_image_cmptheight(im.get(), k), lorq_image_cmptheight(ref.get(), 0));
      EXPECT_EQ(lorq_image_cmptprec(im.get(), k), lorq_image_cmptprec(ref.get(), 0));
      EXPECT_EQ(lorq_image_cmptsgnd(im.get(), k), lorq_image_cmptsgnd(ref.get(), 0));
      const Diff d = compare(samples(im.get(), k), samples(ref.get(), 0));
      EXPECT_LE(d.peak, std::stoll(peaks[k]));
      EXPECT_LE(d.mse, std::stod(mses[k]));
    }
  }
  EXPECT_EQ(rows, 14);
}

// ---------------------------------------------------------------------------
// Damaged and unusual files
// ---------------------------------------------------------------------------

TEST(JpcDec, CorruptFilesDecodeOrFailCleanly) {
  LORQ_REQUIRE_DATA(dir, "corrupt");
  if (access(lorqtest::program_path("lorq").c_str(), X_OK) != 0) GTEST_SKIP() << "lorq program not built";
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  const std::string out = lorqtest::scratch_path("corrupt.pnm");
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", dir + "/" + name, "-T", "pnm", "-F", out});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
    if (r.status == 1) {
      EXPECT_FALSE(r.err.empty());
    }
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err.substr(0, 2000);
    unlink(out.c_str());
  }
}

}  // namespace
