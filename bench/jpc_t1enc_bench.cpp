// Tier-1 encoding speed on 64 x 64 code blocks of real wavelet coefficients:
// the green channel of a photograph, three levels of the reversible 5/3
// transform, coefficients in the tier-1 scale (6 fraction bits). The blocks
// are from a first-level HL and HH band and from the third-level HL band,
// coded in the plain style, with bypass and with vertically causal contexts.
// Reported as coded samples and decisions (MQ and raw) per second; the time includes everything
// jpc_enc_enccblk does (its scratch stream, coder and state words, the
// truncation points and the block's copy of its bytes). Each case runs five times and reports, besides the mean, the
// time of the fastest run, which is the steadier figure on a loaded machine
// (the counters of that "min" row are the lowest of each, not that run's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../tests/unit/jpc_t1dec_minienc.h"
#include "jpc/enc/jpc_enct1.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t1/jpc_t1enc.h"
#include "jpc/transform/jpc_qmfb.h"
#include "jpc/tree/jpc_enctree.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

namespace {

constexpr int kRegion = 512;
constexpr int kBlock = 64;

// The transformed region, or empty when the image cannot be read.
std::vector<int32_t> load_coefficients() {
  std::vector<int32_t> a;
  // The benchmark images sit in the shared directory beside the repository.
  std::string path = __FILE__;
  path = path.substr(0, path.find_last_of('/') + 1) + "../../shared/bench/photo_1280.ppm";
  lorq_init();
  lorq_stream_t *in = lorq_stream_fopen(path.c_str(), "rb");
  if (!in) return a;
  lorq_image_t *image = lorq_image_decode(in, -1, nullptr);
  lorq_stream_close(in);
  if (!image) return a;
  lorq_matrix_t *m = lorq_matrix_create(kRegion, kRegion);
  if (m && lorq_image_readcmpt(image, 1, 384, 224, kRegion, kRegion, m) == 0) {
    a.resize(static_cast<size_t>(kRegion) * kRegion);
    for (int y = 0; y < kRegion; ++y)
      for (int x = 0; x < kRegion; ++x) a[static_cast<size_t>(y) * kRegion + x] = lorq_matrix_get(m, y, x) - 128;
    for (int lvl = 0, n = kRegion; lvl < 3; ++lvl, n /= 2) jpc_ft_analyze(a.data(), 0, 0, n, n, kRegion);
  }
  lorq_matrix_destroy(m);
  lorq_image_destroy(image);
  return a;
}

const std::vector<int32_t> &coefficients() {
  static const std::vector<int32_t> a = load_coefficients();
  return a;
}

void BM_EncodeCblk(benchmark::State &state) {
  const int style = static_cast<int>(state.range(0));
  const int which = static_cast<int>(state.range(1));
  const std::vector<int32_t> &a = coefficients();
  if (a.empty()) {
    state.SkipWithError("photo_1280.ppm not readable");
    return;
  }
  jpc_initluts();
  // 0: level-1 HL, 1: level-1 HH, 2: level-3 HL.
  const int x0 = which == 2 ? kBlock : kRegion / 2;
  const int y0 = which == 1 ? kRegion / 2 : 0;
  const int orient = which == 1 ? 3 : 2;

  jpc_enc_tcmpt_t tcmpt{};
  tcmpt.cblksty = style;
  tcmpt.synweight = 8192;
  jpc_enc_band_t band{};
  band.orient = orient;
  band.synweight = 8192;
  band.absstepsize = 8192;
  jpc_enc_cblk_t cblk{};
  cblk.data = lorq_matrix_create(kBlock, kBlock);
  for (int y = 0; y < kBlock; ++y)
    for (int x = 0; x < kBlock; ++x)
      lorq_matrix_set(cblk.data, y, x, a[static_cast<size_t>(y0 + y) * kRegion + x0 + x] * 64);
  cblk.numbps = jpc_enc_cblknumbps(cblk.data);
  // The plain test encoder counts the decisions and raw bits.
  t1test::Block tb;
  tb.w = tb.h = kBlock;
  for (int y = 0; y < kBlock; ++y)
    for (int x = 0; x < kBlock; ++x) tb.v.push_back(a[static_cast<size_t>(y0 + y) * kRegion + x0 + x]);
  const t1test::Encoded te = t1test::MiniEncoder(tb, orient, style).run();
  band.numbps = cblk.numbps;

  for (auto _ : state) {
    if (jpc_enc_enccblk(&tcmpt, &band, &cblk)) state.SkipWithError("coding failed");
  }
  const long bytes = cblk.numbytes;
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * kBlock, benchmark::Counter::kIsRate);
  state.counters["planes"] = cblk.numbps;
  state.counters["decisions/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(te.decisions + te.rawbits),
      benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes);

  jpc_enc_cblk_release(&cblk);
  lorq_matrix_destroy(cblk.data);
}

double fastest(const std::vector<double> &v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_EncodeCblk)
    ->ArgNames({"style", "block"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({JPC_COX_LAZY, 0})
    ->Args({JPC_COX_VSC, 0})
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
