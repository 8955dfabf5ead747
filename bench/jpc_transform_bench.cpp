// Speed of the wavelet and component transforms on a 2560 x 1440 tile
// component: 5/3 and 9/7, forward and inverse, over 5 decomposition levels
// (the encoder's default of 6 resolution levels), and RCT/ICT on three such
// components.
#include <benchmark/benchmark.h>

#include <array>
#include <random>

#include "jpc/cs/jpc_fix.h"
#include "jpc/transform/jpc_mct.h"
#include "jpc/transform/jpc_tsfb.h"
#include "lorq/lorq_seq.h"

namespace {

constexpr int kWidth = 2560;
constexpr int kHeight = 1440;
constexpr int kLevels = 5;

lorq_seq2d_t *make_component(unsigned seed, int scale) {
  lorq_seq2d_t *m = lorq_seq2d_create(0, 0, kWidth, kHeight);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> val(-128, 127);
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) lorq_matrix_set(m, r, c, val(rng) * scale);
  return m;
}

// Transforms keep running on their own output: the arithmetic wraps and has
// no data-dependent branches, so the speed does not depend on the values.
void run_tsfb(benchmark::State &state, int qmfbid, bool inverse) {
  lorq_seq2d_t *m = make_component(1, qmfbid == 0 ? 8192 : 1);
  jpc_tsfb_t *tsfb = jpc_cod_gettsfb(qmfbid, kLevels);
  for (auto _ : state) {
    const int rc = inverse ? jpc_tsfb_synthesize(tsfb, m) : jpc_tsfb_analyze(tsfb, m);
    if (rc) state.SkipWithError("transform failed");
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  jpc_tsfb_destroy(tsfb);
  lorq_matrix_destroy(m);
}

void BM_ft53_analyze(benchmark::State &state) { run_tsfb(state, 1, false); }
void BM_ft53_synthesize(benchmark::State &state) { run_tsfb(state, 1, true); }
void BM_ns97_analyze(benchmark::State &state) { run_tsfb(state, 0, false); }
void BM_ns97_synthesize(benchmark::State &state) { run_tsfb(state, 0, true); }

template <void (*F)(lorq_matrix_t *, lorq_matrix_t *, lorq_matrix_t *)>
void run_mct(benchmark::State &state, int scale) {
  std::array<lorq_seq2d_t *, 3> c{make_component(2, scale), make_component(3, scale), make_component(4, scale)};
  for (auto _ : state) {
    F(c[0], c[1], c[2]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{3} * kWidth * kHeight);
  for (auto *m : c) lorq_matrix_destroy(m);
}

void BM_rct(benchmark::State &state) { run_mct<jpc_rct>(state, 1); }
void BM_irct(benchmark::State &state) { run_mct<jpc_irct>(state, 1); }
void BM_ict(benchmark::State &state) { run_mct<jpc_ict>(state, 8192); }
void BM_iict(benchmark::State &state) { run_mct<jpc_iict>(state, 8192); }

}  // namespace

BENCHMARK(BM_ft53_analyze)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ft53_synthesize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ns97_analyze)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ns97_synthesize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_irct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iict)->Unit(benchmark::kMillisecond);
