// Decoder robustness harness for libFuzzer.
//
// Every input is decoded from a memory stream; a hostile input must end in a
// clean failure (a null result), never a crash, a hang, an out-of-bounds
// access, undefined behaviour or runaway memory.
//
// Build (with clang for libFuzzer; with gcc the harness only replays the
// files it is given, see lorq_fuzz_main.cpp):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DLORQ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build-fuzz --target lorq_fuzz_jpc   (or lorq_fuzz_all, _jp2, _icc, ...)
// Run, e.g.:
//   mkdir -p /tmp/corpus-jpc && cp some/*.j2k /tmp/corpus-jpc/
//   build-fuzz/fuzz/lorq_fuzz_jpc /tmp/corpus-jpc -max_len=65536 -rss_limit_mb=2048 -timeout=10
//
// LORQ_FUZZ_FMT selects what one binary decodes: a format id (0 mif, 1 pnm,
// 2 bmp, 3 ras, 4 jp2, 5 jpc, 6 jpg, 7 pgx, 8 png, 9 tif), -1 for an ICC
// profile, or undefined: then the first input byte picks the target
// (byte % 11, 10 being the ICC profile) and the rest of the input is the file.  With
// LORQ_FUZZ_OPTS the first byte instead picks decoder options from a small
// table (partial decoding of JPEG-2000 layers and packets).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

namespace {

constexpr int icc_target = -1;

#ifdef LORQ_FUZZ_OPTS
constexpr const char *opt_table[] = {nullptr,       "maxlyrs=1",  "maxlyrs=2", "maxpkts=1", "maxpkts=3",
                                     "maxpkts=17", "maxlyrs=1 maxpkts=5", "maxlyrs=0", "bogus"};
constexpr int num_opts = sizeof opt_table / sizeof opt_table[0];
#endif

// The sample limit of every decode: 2^24 unless LORQ_FUZZ_MAXSAMPLES gives
// another (0 for the library's default).  A few bytes can announce an image
// of gigabytes that the decoder rightly allocates; the fuzzer looks for
// faults, and a header's cost is the business of the limit's own tests.
std::string limited(const char *opts) {
  static const std::string limit = [] {
    const char *env = std::getenv("LORQ_FUZZ_MAXSAMPLES");
    if (!env) return std::string("maxsamples=16777216");
    return std::strtoull(env, nullptr, 10) ? "maxsamples=" + std::string(env) : std::string();
  }();
  if (!opts) return limit;
  return limit.empty() ? std::string(opts) : limit + "\n" + opts;
}

void decode(int target, const uint8_t *data, size_t size, const char *opts = nullptr) {
  // The memory stream reads from a mutable buffer of int size.
  if (size > 0x7fffffff) return;
  std::vector<char> buf(data, data + size);
  if (buf.empty()) buf.push_back(0);  // a zero size would make a growable stream
  lorq_stream_t *in = lorq_stream_memopen(buf.data(), static_cast<int>(size ? size : 1));
  if (!in) return;
  const std::string text = limited(opts);
  if (target == icc_target) {
    if (lorq_iccprof_t *prof = lorq_iccprof_load(in)) lorq_iccprof_destroy(prof);
  } else if (lorq_image_t *image = lorq_image_decode(in, target, text.empty() ? nullptr : text.c_str())) {
    lorq_image_destroy(image);
  }
  lorq_stream_close(in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lorq_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
#if defined(LORQ_FUZZ_FMT) && defined(LORQ_FUZZ_OPTS)
  if (size < 1) return 0;
  decode(LORQ_FUZZ_FMT, data + 1, size - 1, opt_table[data[0] % num_opts]);
#elif defined(LORQ_FUZZ_FMT)
  decode(LORQ_FUZZ_FMT, data, size);
#else
  if (size < 1) return 0;
  int pick = data[0] % 11;
  decode(pick == 10 ? icc_target : pick, data + 1, size - 1);
#endif
  return 0;
}
