// MQ coder throughput (decisions per second) of the coders the tier-1
// passes run, and tier-1 table lookups in a pass-shaped loop over a 64 x 64
// code block.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t1/jpc_mqenc.h"
#include "jpc/t1/jpc_t1cod.h"
#include "lorq/lorq_stream.h"

namespace {

struct Decisions {
  std::vector<uint8_t> ctx;
  std::vector<uint8_t> bit;
};

// Decisions spread over the 19 tier-1 contexts; each context has its own
// probability of a 1 so that the coder adapts as it does on image data.
Decisions make_decisions(size_t n, double skew) {
  std::mt19937 rng(42);
  Decisions d;
  d.ctx.resize(n);
  d.bit.resize(n);
  std::uniform_int_distribution<int> pick(0, JPC_NUMCTXS - 1);
  for (size_t i = 0; i < n; ++i) {
    const int c = pick(rng);
    const double p = skew * (1.0 + c) / JPC_NUMCTXS;
    d.ctx[i] = static_cast<uint8_t>(c);
    d.bit[i] = std::bernoulli_distribution(p)(rng) ? 1 : 0;
  }
  return d;
}

constexpr size_t kDecisions = 1 << 20;

// The bytes written to a growable memory stream.
std::vector<unsigned char> stream_bytes(lorq_stream_t *s) {
  lorq_stream_flush(s);
  auto *m = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return std::vector<unsigned char>(m->buf_, m->buf_ + m->len_);
}

// One segment of the decisions.
void encode_all(jpc_mqenc_t *enc, const Decisions &d) {
  jpc_mqenc_setctxs(enc, JPC_NUMCTXS, jpc_mqctxs);
  jpc_mqenc_init(enc);
  jpc_mqenc_code(enc, d.ctx.data(), d.bit.data(), d.ctx.size());
  jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM);
}

std::vector<unsigned char> encoded(const Decisions &d) {
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(JPC_NUMCTXS, out);
  encode_all(enc, d);
  std::vector<unsigned char> seg = stream_bytes(out);
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);
  return seg;
}

// Argument: skew.
void BM_MqEncode(benchmark::State &state) {
  jpc_initluts();
  const Decisions d = make_decisions(kDecisions, state.range(0) / 100.0);
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(JPC_NUMCTXS, out);
  for (auto _ : state) {
    lorq_stream_rewind(out);
    encode_all(enc, d);
  }
  const std::vector<unsigned char> seg = stream_bytes(out);
  state.counters["bytes"] = static_cast<double>(seg.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDecisions));
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);
}

// Argument as for BM_MqEncode; the decoder reads from memory.
void BM_MqDecode(benchmark::State &state) {
  jpc_initluts();
  const Decisions d = make_decisions(kDecisions, state.range(0) / 100.0);
  std::vector<unsigned char> seg = encoded(d);
  jpc_mqdec_t *dec = jpc_mqdec_create(JPC_NUMCTXS, nullptr);
  std::vector<uint8_t> bits(kDecisions);
  for (auto _ : state) {
    jpc_mqdec_setbuf(dec, seg.data(), static_cast<long>(seg.size()));
    jpc_mqdec_setctxs(dec, JPC_NUMCTXS, jpc_mqctxs);
    jpc_mqdec_init(dec);
    jpc_mqdec_decode(dec, d.ctx.data(), bits.data(), kDecisions);
    benchmark::DoNotOptimize(bits.data());
  }
  if (bits != d.bit) state.SkipWithError("decoded decisions differ");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDecisions));
  jpc_mqdec_destroy(dec);
}

// A 64 x 64 block's flags (bordered to 66 x 66) with about a quarter of the
// samples significant and the neighbour bits set as the coders set them.
std::vector<int> make_flags(int w, int h) {
  const int stride = w + 2;
  std::vector<int> f(static_cast<size_t>(stride * (h + 2)), 0);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (rng() % 4) continue;
      const bool neg = rng() & 1;
      int *p = &f[static_cast<size_t>((y + 1) * stride + x + 1)];
      *p |= JPC_SIG;
      p[-stride - 1] |= JPC_SESIG;
      p[-stride] |= JPC_SSIG | (neg ? JPC_SSGN : 0);
      p[-stride + 1] |= JPC_SWSIG;
      p[-1] |= JPC_ESIG | (neg ? JPC_ESGN : 0);
      p[1] |= JPC_WSIG | (neg ? JPC_WSGN : 0);
      p[stride - 1] |= JPC_NESIG;
      p[stride] |= JPC_NSIG | (neg ? JPC_NSGN : 0);
      p[stride + 1] |= JPC_NWSIG;
    }
  }
  return f;
}

// Significance-propagation scan: stripes of four rows, column by column;
// every insignificant sample with a significant neighbour takes a
// zero-coding context, and a sign context when it would become significant.
void BM_SigPassLookups(benchmark::State &state) {
  jpc_initluts();
  const int w = 64, h = 64, stride = w + 2;
  std::vector<int> flags = make_flags(w, h);
  const int orient = static_cast<int>(state.range(0));
  const uint8_t *zclut = &jpc_zcctxnolut[orient * 256];
  for (auto _ : state) {
    unsigned sum = 0;
    for (int y0 = 0; y0 < h; y0 += 4) {
      const int *col = &flags[static_cast<size_t>((y0 + 1) * stride + 1)];
      for (int x = 0; x < w; ++x, ++col) {
        const int *fp = col;
        for (int k = 0; k < 4 && y0 + k < h; ++k, fp += stride) {
          const int f = *fp;
          if ((f & (JPC_SIG | JPC_VISIT)) == 0 && (f & JPC_OTHSIGMSK)) {
            const int ctx = zclut[f & JPC_OTHSIGMSK];
            sum += ctx;
            if (ctx & 1) sum += jpc_scctxnolut[(f >> 4) & 0xff] ^ jpc_spblut[(f >> 4) & 0xff];
          }
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
}

// The same scan with a decision per visited sample and a sign for each
// that becomes significant, coded by the tier-1 encoder's coder.
void BM_SigPassEncode(benchmark::State &state) {
  jpc_initluts();
  const int w = 64, h = 64, stride = w + 2;
  std::vector<int> flags = make_flags(w, h);
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(JPC_NUMCTXS, out);
  std::mt19937 rng(3);
  std::vector<uint8_t> bits(static_cast<size_t>(w * h));
  for (auto &b : bits) b = (rng() % 8) == 0;
  std::vector<uint8_t> ctxs(static_cast<size_t>(2 * w * h)), decisions(ctxs.size());
  for (auto _ : state) {
    size_t n = 0;
    for (int y0 = 0; y0 < h; y0 += 4) {
      const int *col = &flags[static_cast<size_t>((y0 + 1) * stride + 1)];
      for (int x = 0; x < w; ++x, ++col) {
        const int *fp = col;
        for (int k = 0; k < 4; ++k, fp += stride) {
          const int f = *fp;
          if ((f & JPC_SIG) == 0 && (f & JPC_OTHSIGMSK)) {
            const uint8_t b = bits[static_cast<size_t>((y0 + k) * w + x)];
            ctxs[n] = jpc_zcctxnolut[f & JPC_OTHSIGMSK];
            decisions[n++] = b;
            if (b) {
              const int i = (f >> 4) & 0xff;
              ctxs[n] = jpc_scctxnolut[i];
              decisions[n++] = static_cast<uint8_t>((x & 1) ^ jpc_spblut[i]);
            }
          }
        }
      }
    }
    lorq_stream_rewind(out);
    jpc_mqenc_setctxs(enc, JPC_NUMCTXS, jpc_mqctxs);
    jpc_mqenc_init(enc);
    jpc_mqenc_code(enc, ctxs.data(), decisions.data(), n);
    jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w * h);
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);
}

}  // namespace

// Argument: skew in percent (probability of a 1 grows with the context
// number up to this value).
BENCHMARK(BM_MqEncode)->ArgName("skew")->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MqDecode)->ArgName("skew")->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);
// Argument: band orientation.
BENCHMARK(BM_SigPassLookups)->Arg(0)->Arg(3);
BENCHMARK(BM_SigPassEncode);
