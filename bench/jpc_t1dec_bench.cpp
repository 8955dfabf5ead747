// Tier-1 decoding speed: a 64 x 64 code block with wavelet-like coefficients
// (mostly small magnitudes, a few large ones; scale 256 is dense like the lower
// planes of a lossless stream), all passes, in the plain style, with bypass,
// and with vertically causal contexts. Reported as decoded samples
// and coding passes per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "../tests/unit/jpc_t1dec_minienc.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/dec/jpc_dect1.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t1/jpc_t1dec.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

namespace {

using namespace t1test;

// Laplacian-distributed coefficients, as in a detail band.
Block laplacian_block(int w, int h, double scale, unsigned seed) {
  // The generator is seeded by the caller, so the same arguments give the same block in each run.
  std::mt19937 rng(seed);
  // The rate 1/scale gives a mean magnitude of scale before flooring. At scale 1 about 63 % of the
  // samples floor to 0, at scale 32 about 3 %.
  std::exponential_distribution<double> ex(1.0 / scale);
  std::bernoulli_distribution neg(0.5);
  Block b;
  b.w = w;
  b.h = h;
  b.v.resize(static_cast<size_t>(w) * h);
  for (int32_t &v : b.v) {
    const auto m = static_cast<int32_t>(std::floor(ex(rng)));
    v = neg(rng) ? -m : m;
  }
  // Sets a minimum for the number of planes whatever the scale. At scale 256 a draw can still
  // exceed 2048, so the caller takes the plane count from the encoder's result.
  b.v[0] = 1 << 11;  // 12 bit planes
  return b;
}

// Encodes one block up front with the test encoder, then decodes its segments repeatedly; only the
// decoder call is meant to be timed.
void BM_DecodeCblk(benchmark::State &state) {
  const int style = static_cast<int>(state.range(0));
  const double scale = static_cast<double>(state.range(1));
  jpc_initluts();
  const Block b = laplacian_block(64, 64, scale, 17);
  // The orientation 3 and the style must match band.orient and ccp.cblkctx below, since both sides
  // choose their contexts from them.
  const Encoded e = MiniEncoder(b, 3, style).run();

  jpc_dec_ccp_t ccp{};
  ccp.cblkctx = static_cast<uint8_t>(style);
  jpc_dec_cp_t cp{};
  cp.numcomps = 1;
  cp.ccps = &ccp;
  jpc_dec_tcomp_t tcomp{};
  jpc_dec_tile_t tile{};
  tile.cp = &cp;
  tile.tcomps = &tcomp;
  jpc_dec_band_t band{};
  band.orient = 3;
  // e.top is the index of the highest plane, so a top of 11 means 12 planes.
  band.numbps = e.top + 1;

  // Mutable copies: e is const, while the memory stream takes a non-const pointer.
  std::vector<Bytes> bytes;
  for (const EncSeg &s : e.segs) bytes.push_back(s.bytes);
  long bytecount = 0;
  for (const Bytes &x : bytes) bytecount += static_cast<long>(x.size());

  for (auto _ : state) {
    // The block and its segment list are built anew for each iteration, with the clock stopped.
    state.PauseTiming();
    jpc_dec_cblk_t cblk{};
    cblk.data = lorq_matrix_create(b.h, b.w);
    for (size_t i = 0; i < e.segs.size(); ++i) {
      jpc_dec_seg_t *seg = jpc_seg_alloc();
      seg->passno = e.segs[i].passno;
      seg->numpasses = seg->maxpasses = e.segs[i].numpasses;
      seg->type = e.segs[i].type;
      seg->complete = 1;
      seg->lyrno = 0;
      seg->stream = bytes[i].empty() ? lorq_stream_memopen(nullptr, 0)
                                     : lorq_stream_memopen(reinterpret_cast<char *>(bytes[i].data()),
                                                           static_cast<int>(bytes[i].size()));
      // Inserting at the tail keeps the segments in coding order.
      jpc_seglist_insert(&cblk.segs, cblk.segs.tail, seg);
    }
    state.ResumeTiming();
    if (jpc_dec_decodecblk(&tile, &tcomp, &band, &cblk, 1, JPC_DEC_MAXLYRS)) {
      state.SkipWithError("decoding failed");
    }
    state.PauseTiming();
    benchmark::DoNotOptimize(lorq_matrix_get(cblk.data, 0, 0));
    // Both pointers start out null in the value-initialised block, so what is released here was
    // left by the decoder.
    jpc_mqdec_destroy(cblk.mqdec);
    lorq_matrix_destroy(cblk.flags);
    lorq_matrix_destroy(cblk.data);
    state.ResumeTiming();
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * b.w * b.h, benchmark::Counter::kIsRate);
  state.counters["passes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * e.numpasses, benchmark::Counter::kIsRate);
  // Bypass codes some bits raw, so these are added to the MQ decisions to keep the styles
  // comparable.
  state.counters["decisions/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(e.decisions + e.rawbits),
      benchmark::Counter::kIsRate);
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * bytecount, benchmark::Counter::kIsRate);
}

// Each pair is style, then scale, as range(0) and range(1) read them. Bypass and causal contexts
// run at scale 32, to be compared with the plain case there.
BENCHMARK(BM_DecodeCblk)
    ->ArgNames({"style", "scale"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({0, 32})
    ->Args({0, 256})  // dense, as the lower planes of a lossless stream
    ->Args({JPC_COX_LAZY, 32})
    ->Args({JPC_COX_VSC, 32})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
