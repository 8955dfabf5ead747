// Encoder: tier-1 coding of a tile's code blocks, shared among threads, and
// the estimate of the slope below which the blocks may stop early.
#include "jpc/enc/jpc_enct1.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "jpc/t1/jpc_t1enc.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_task.h"

namespace {

// How far below the estimated threshold the slope of a bit plane must fall
// before a block stops (the coder then waits for a second such plane): the
// estimate comes from a sample and ignores the packet headers. With this
// value the code streams of the benchmark images at 10:1 to 160:1 are the
// same as with every pass coded.
constexpr double stopmargin = 0.5;

// The slope threshold at which the passes of the sampled blocks (each
// standing for `sample` blocks) fill budget bytes, times the margin; 0 when
// they never fill it (nothing can be left out then). forsampled(f) calls
// f on each sampled block.
template <class F>
double stop_threshold(size_t numblocks, size_t sample, uint32_t budget, F forsampled) {
  struct point {
    double slope;
    long bytes;
  };
  std::vector<point> pts;
  pts.reserve(numblocks / sample * 16);
  forsampled([&](jpc_enc_cblk_t *cblk) {
    jpc_enc_calcrdslopes(cblk);
    long prev = 0;
    for (int k = 0; k < cblk->numpasses; ++k) {
      const jpc_enc_pass_t *pass = &cblk->passes[k];
      if (pass->rdslope <= 0) continue;
      pts.push_back({pass->rdslope, pass->end - prev});
      prev = pass->end;
    }
  });
  // Slopes of a block's hull fall, so taking the points by falling slope
  // takes each block's passes in order.
  std::sort(pts.begin(), pts.end(), [](const point &a, const point &b) { return a.slope > b.slope; });
  double bytes = 0;
  for (const point &pt : pts) {
    bytes += static_cast<double>(pt.bytes) * static_cast<double>(sample);
    if (bytes >= budget) return pt.slope * stopmargin;
  }
  return 0;
}

// The job of coding cblk of band in tcmpt.
jpc_blkenc_t make_job(const jpc_enc_tcmpt_t *tcmpt, const jpc_enc_band_t *band, jpc_enc_cblk_t *cblk,
                      jpc_t1enc_scratch_t *scratch) {
  return jpc_blkenc_t{cblk,
                      tcmpt->cblksty,
                      band->orient,
                      band->wide,
                      !tcmpt->tile || !tcmpt->tile->nodist,
                      tcmpt->synweight,
                      band->synweight,
                      band->absstep,
                      scratch};
}

// The coder of tcmpt's code blocks; null, with a message, when its style has
// none.
const jpc_blkcoder_t *coder_of(const jpc_enc_tcmpt_t *tcmpt) {
  const jpc_blkcoder_t *coder = jpc_blkcoder_for(tcmpt->cblksty);
  if (!coder) lorq_eprintf("error: high-throughput (HT) code blocks are not supported\n");
  return coder;
}

}  // namespace

int jpc_enc_tile_enccblks(jpc_enc_tile_t *tile, int numthreads) {
  struct job {
    jpc_enc_tcmpt_t *tcmpt;
    jpc_enc_band_t *band;
    jpc_enc_cblk_t *cblk;
    const jpc_blkcoder_t *coder;
  };
  std::vector<job> jobs;
  const jpc_enc_tcmpt_t *lasttcmpt = nullptr;
  const jpc_blkcoder_t *coder = nullptr;
  const int walked = jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band, jpc_enc_prc_t *prc) {
    // One coder per tile-component, chosen before any block is coded.
    if (tcmpt != lasttcmpt) {
      lasttcmpt = tcmpt;
      if (!(coder = coder_of(tcmpt))) return -1;
    }
    for (int k = 0; k < prc->numcblks; ++k) jobs.push_back({tcmpt, band, &prc->cblks[k], coder});
    return 0;
  });
  if (walked) return -1;
  // Each block is coded on its own; the results stay in its record. Each
  // thread working on the tile codes with its own scratch.
  std::atomic<bool> failed{false};
  std::vector<jpc_t1enc_scratch_t> scratch(static_cast<size_t>(std::max(numthreads, 1)));
  auto code = [&](const job &j, double stopslope, int slot) {
    jpc_enc_cblk_t *cblk = j.cblk;
    cblk->numbps = cblk->data ? jpc_enc_cblknumbps(cblk->data, j.band->wide) : 0;
    cblk->numimsbs = j.band->numbps - cblk->numbps;
    cblk->stopslope = stopslope;
    // The tile pipeline's guard-bit check keeps this from happening; a
    // negative count cannot be signalled, so refuse it.
    if (cblk->numimsbs < 0) {
      failed = true;
      return;
    }
    const jpc_blkenc_t bj = make_job(j.tcmpt, j.band, cblk, &scratch[static_cast<size_t>(slot)]);
    if (j.coder->encode(&bj)) failed = true;
  };
  // With a byte budget, rate control keeps only the passes whose slope
  // reaches a threshold, so most of the lower bit planes coded would be
  // thrown away. Every stopsample-th block (a fixed choice) is coded in full
  // first; the threshold that their passes, scaled up, would need to fill
  // the budget is an estimate of the final one, and the other blocks stop
  // after a bit plane whose slope falls well below it. The estimate depends
  // only on the blocks chosen, never on the order in which threads finish,
  // so the code stream is the same for every thread count.
  constexpr size_t stopsample = 8;
  double stopslope = 0;
  const bool lazy = std::any_of(jobs.begin(), jobs.end(), [](const job &j) { return j.tcmpt->cblksty & JPC_COX_LAZY; });
  if (!tile->nodist && tile->stopbudget != JPC_ENC_UNLIMITED && !lazy && jobs.size() >= 16 * stopsample) {
    lorq_parallel_for(numthreads, (jobs.size() + stopsample - 1) / stopsample,
                      [&](size_t i, int slot) { code(jobs[i * stopsample], 0, slot); });
    if (failed) return -1;
    stopslope = stop_threshold(jobs.size(), stopsample, tile->stopbudget, [&](auto f) {
      for (size_t i = 0; i < jobs.size(); i += stopsample) f(jobs[i].cblk);
    });
    lorq_parallel_for(numthreads, jobs.size(), [&](size_t i, int slot) {
      if (i % stopsample) code(jobs[i], stopslope, slot);
    });
  } else {
    lorq_parallel_for(numthreads, jobs.size(), [&](size_t i, int slot) { code(jobs[i], 0, slot); });
  }
  return failed ? -1 : 0;
}

int jpc_enc_enccblk(jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band, jpc_enc_cblk_t *cblk,
                    jpc_t1enc_scratch_t *scratch) {
  const jpc_blkcoder_t *coder = coder_of(tcmpt);
  if (!coder) return -1;
  const jpc_blkenc_t job = make_job(tcmpt, band, cblk, scratch);
  return coder->encode(&job);
}
