// JPEG-2000 code-stream encoder: rate control. The layers formed from the
// rate-distortion slopes of the coding passes (jpc_enc_calcrdslopes, with
// the tile tree) under the byte budgets by trial encodings of the packets.

#include "jpc/enc/jpc_enc.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <functional>

#include "jpc/t2/jpc_t2enc.h"
#include "base/lorq_owners.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"

// ---------------------------------------------------------------------------
// Rate control

namespace {

template <class F>
void for_each_cblk(jpc_enc_tile_t *tile, F f) {
  jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) f(&prc->cblks[k]);
    return 0;
  });
}

// Gives layer lyrno to each block's remaining passes down to the last one
// whose slope reaches thresh, and no layer to the rest. With hasthresh
// false the layer gets no passes.
void assign_cblk(jpc_enc_cblk_t *cblk, int lyrno, bool hasthresh, double thresh) {
  if (!cblk->curpass) return;
  jpc_enc_pass_t *endpasses = cblk->passes + cblk->numpasses;
  jpc_enc_pass_t *last = nullptr;
  if (hasthresh) {
    // The last pass that reaches the threshold: the first found from the end.
    for (jpc_enc_pass_t *pass = endpasses; pass != cblk->curpass;) {
      --pass;
      if (pass->rdslope >= thresh) {
        last = pass;
        break;
      }
    }
  }
  jpc_enc_pass_t *pass = cblk->curpass;
  if (last) {
    for (; pass != last + 1; ++pass) pass->lyrno = lyrno;
  }
  for (; pass != endpasses; ++pass) pass->lyrno = -1;
}

// Bytes of the passes a layer could still take: the rest of every block.
uint64_t remaining_bytes(jpc_enc_tile_t *tile) {
  uint64_t n = 0;
  for_each_cblk(tile, [&](jpc_enc_cblk_t *cblk) {
    if (cblk->curpass) n += static_cast<uint64_t>(cblk->passes[cblk->numpasses - 1].end - cblk->curpass->start);
  });
  return n;
}

// The positive rate-distortion slopes of a tile's passes. The search below
// ranks them from the largest down; a range of ranks it has narrowed to
// holds exactly the slopes of those ranks, so each rank is placed by a
// partial sort of that range only.
struct slope_list {
  double *v = nullptr;
  size_t n = 0;
  ~slope_list() { lorq_free(v); }
  // The slope of rank m, with the ranks lo to hi - 1 (m among them) in
  // positions lo to hi - 1.
  double at(size_t lo, size_t m, size_t hi) {
    std::nth_element(v + lo, v + m, v + hi, std::greater<double>());
    return v[m];
  }
};

// A packet of the tile as rate control sizes it: level r of component c,
// precinct p. Packets touch disjoint precincts and code blocks, so the
// packets of a layer are sized in parallel. A packet's length follows from
// the tier-2 state left by the layers before and from the number of passes
// each of its blocks sends, so a trial that gives every block of the packet
// the passes of its last trial in the same layer reuses that length.
struct ra_packet {
  int c, r, p;
  size_t numcblks;  // of all its precincts: the work of sizing it
  size_t cblkoff;   // where its blocks' pass counts start in the trial record
  int sizedlyr;     // the layer of the last trial, or -1 for none
  long sizedlen;    // the length that trial found
};

// Blocks that take passes beyond a layer's threshold: each up to and
// including its pass `last`.
struct extension {
  jpc_enc_prc_t *prc;  // the precinct that holds the block
  jpc_enc_cblk_t *cblk;
  jpc_enc_pass_t *last;
  int64_t bytes;  // body bytes the extension adds
};

// Calls f on precinct p of every band of level r of component c that
// tier-2 codes, in band order.
template <class F>
void for_each_pkt_prc(jpc_enc_tile_t *tile, const ra_packet &pk, F f) {
  jpc_enc_rlvl_t *rlvl = &tile->tcmpts[pk.c].rlvls[pk.r];
  for (int b = 0; b < rlvl->numbands; ++b) {
    jpc_enc_band_t *band = &rlvl->bands[b];
    if (!band->data || !band->prcs) continue;
    jpc_enc_prc_t *prc = &band->prcs[pk.p];
    if (!prc->cblks || prc->numcblks <= 0) continue;
    f(prc);
  }
}

// The layer's passes of one packet and its length in bytes (SOP and EPH,
// header, body). A trial leaves the packet-header state as it found it;
// otherwise the blocks move past the passes sent. scratch receives the
// header and markers.
int size_packet(jpc_enc_t *enc, ra_packet &pk, int *sizedpasses, lorq_stream_t *scratch, int l, bool hasthresh,
                double thresh, const extension *ext, int numext, bool trial, long *len) {
  jpc_enc_tile_t *tile = enc->curtile;
  bool same = trial && pk.sizedlyr == l;
  int *np = sizedpasses + pk.cblkoff;
  for_each_pkt_prc(tile, pk, [&](jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) assign_cblk(&prc->cblks[k], l, hasthresh, thresh);
    for (int i = 0; i < numext; ++i) {
      if (ext[i].prc != prc) continue;
      for (jpc_enc_pass_t *pass = ext[i].cblk->curpass; pass != ext[i].last + 1; ++pass) pass->lyrno = l;
    }
    // The passes each block sends, against those of the last trial.
    for (int k = 0; k < prc->numcblks; ++k, ++np) {
      const jpc_enc_cblk_t *cblk = &prc->cblks[k];
      int n = 0;
      if (cblk->curpass) {
        const jpc_enc_pass_t *const endpasses = cblk->passes + cblk->numpasses;
        for (const jpc_enc_pass_t *pass = cblk->curpass; pass != endpasses && pass->lyrno == l; ++pass) ++n;
      }
      if (*np != n) {
        *np = n;
        same = false;
      }
    }
  });
  if (same) {
    *len = pk.sizedlen;
    return 0;
  }
  if (trial) for_each_pkt_prc(tile, pk, [](jpc_enc_prc_t *prc) { jpc_save_prcstate(prc); });
  long bodylen = 0;
  int ret = lorq_stream_seek(scratch, 0, SEEK_SET) < 0 ? -1 : 0;
  if (!ret) ret = jpc_enc_encpkt_sized(enc->curtile, scratch, pk.c, pk.r, pk.p, l, &bodylen);
  const long hdrlen = lorq_stream_tell(scratch);
  if (trial) for_each_pkt_prc(tile, pk, [](jpc_enc_prc_t *prc) { jpc_restore_prcstate(prc); });
  if (ret || hdrlen < 0) return -1;
  *len = hdrlen + bodylen;
  // After a layer is sent the next trials start from a new state.
  pk.sizedlyr = trial ? l : -1;
  pk.sizedlen = *len;
  return 0;
}

// Code blocks a task of the slope computation takes.
constexpr size_t kCblkGrain = 64;
// Trials of extensions that fill_layer makes at most for one layer.
constexpr int kMaxFillTrials = 16;
// A trial of a small tile takes less than waking the threads costs: a
// thread is given some thousands of code blocks at least.
constexpr size_t kTrialCblksPerThread = 4096;

// What one rate allocation works with: the tile's code blocks and packets
// (the buffers owned), the slopes, and the layers decided so far.
struct ra_state {
  jpc_enc_t *enc = nullptr;
  jpc_enc_tile_t *tile = nullptr;
  int nt = 1;            // threads
  int trialthreads = 1;  // threads of a trial
  int dbg = 0;
  size_t numcblks = 0;
  size_t numpkts = 0;
  jpc_enc_cblk_t **cblks = nullptr;  // in tile order
  size_t *counts = nullptr;  // positive slopes of each block
  ra_packet *pkts = nullptr;
  size_t *order = nullptr;  // the packets, those of most code blocks first
  long *pktlens = nullptr;
  int *sizedpasses = nullptr;  // passes of each block in the last trial of its packet
  lorq_stream_t **scratch = nullptr;  // one per thread slot
  int numscratch = 0;
  slope_list slopes;
  long committed = 0;  // bytes of the layers decided so far
  long lastpos = 0;    // the length of the last trial
  extension extended[kMaxFillTrials + 1];
  int numextended = 0;

  ra_state() = default;
  ra_state(const ra_state &) = delete;
  ra_state &operator=(const ra_state &) = delete;
  ~ra_state() {
    for (int i = 0; i < numscratch; ++i) {
      if (scratch[i]) lorq_stream_close(scratch[i]);
    }
    lorq_free(scratch);
    lorq_free(sizedpasses);
    lorq_free(pktlens);
    lorq_free(order);
    lorq_free(pkts);
    lorq_free(counts);
    lorq_free(cblks);
  }
};

// The code blocks in tile order and the packets of a layer, in the order
// the threads claim them. 0 or -1.
int ra_lists(ra_state &s) {
  jpc_enc_tile_t *tile = s.tile;
  for_each_cblk(tile, [&](jpc_enc_cblk_t *) { ++s.numcblks; });
  for (int c = 0; c < tile->numtcmpts; ++c) {
    for (int r = 0; r < tile->tcmpts[c].numrlvls; ++r) {
      const jpc_enc_rlvl_t *rlvl = &tile->tcmpts[c].rlvls[r];
      if (rlvl->bands) s.numpkts += static_cast<size_t>(std::max(rlvl->numprcs, 0));
    }
  }
  const size_t numcblks = s.numcblks;
  const size_t numpkts = s.numpkts;
  if (!(s.cblks = static_cast<jpc_enc_cblk_t **>(lorq_alloc2(numcblks + 1, sizeof(jpc_enc_cblk_t *)))) ||
      !(s.counts = static_cast<size_t *>(lorq_alloc2(numcblks + 1, sizeof(size_t)))) ||
      !(s.pkts = static_cast<ra_packet *>(lorq_alloc2(numpkts + 1, sizeof(ra_packet)))) ||
      !(s.order = static_cast<size_t *>(lorq_alloc2(numpkts + 1, sizeof(size_t)))) ||
      !(s.pktlens = static_cast<long *>(lorq_alloc2(numpkts + 1, sizeof(long)))) ||
      !(s.sizedpasses = static_cast<int *>(lorq_alloc2(numcblks + 1, sizeof(int)))) ||
      !(s.scratch = static_cast<lorq_stream_t **>(lorq_alloc2(static_cast<size_t>(s.nt), sizeof(lorq_stream_t *)))))
    return -1;
  for (int i = 0; i < s.nt; ++i) s.scratch[i] = nullptr;
  s.numscratch = s.nt;
  size_t i = 0;
  for_each_cblk(tile, [&](jpc_enc_cblk_t *cblk) { s.cblks[i++] = cblk; });
  size_t n = 0;
  size_t off = 0;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    for (int r = 0; r < tile->tcmpts[c].numrlvls; ++r) {
      const jpc_enc_rlvl_t *rlvl = &tile->tcmpts[c].rlvls[r];
      if (!rlvl->bands) continue;
      for (int p = 0; p < rlvl->numprcs; ++p) {
        ra_packet pk{c, r, p, 0, off, -1, 0};
        for_each_pkt_prc(tile, pk, [&](jpc_enc_prc_t *prc) { pk.numcblks += static_cast<size_t>(prc->numcblks); });
        off += pk.numcblks;
        s.order[n] = n;
        s.pkts[n++] = pk;
      }
    }
  }
  if (off != numcblks) return -1;
  std::fill(s.sizedpasses, s.sizedpasses + numcblks, 0);
  // Threads claim the packets in this order: the largest first, so that
  // the small ones even out the end of a layer.
  std::stable_sort(s.order, s.order + numpkts,
                   [&](size_t a, size_t b) { return s.pkts[a].numcblks > s.pkts[b].numcblks; });
  return 0;
}

// The slopes of every block's passes, and, when some layer has a budget,
// the list of the positive ones for the search. 0 or -1.
int ra_slopes(ra_state &s, int numlyrs, const uint32_t *cumlens) {
  // Slopes of every block, counted per block so that the list below keeps
  // the tile's order whatever the threads.
  lorq_parallel_ranges(s.nt, s.numcblks, kCblkGrain, [&](size_t b0, size_t b1, int) {
    for (size_t i = b0; i < b1; ++i) {
      jpc_enc_cblk_t *cblk = s.cblks[i];
      jpc_enc_calcrdslopes(cblk);
      size_t n = 0;
      for (int k = 0; k < cblk->numpasses; ++k) n += cblk->passes[k].rdslope > 0;
      s.counts[i] = n;
    }
  });
  size_t numslopes = 0;
  for (size_t i = 0; i < s.numcblks; ++i) {
    const size_t n = s.counts[i];
    s.counts[i] = numslopes;  // from here: where the block's slopes start
    numslopes += n;
  }
  if (s.dbg > 0) {
    double mnrdslope = DBL_MAX;
    double mxrdslope = 0;
    for_each_cblk(s.tile, [&](jpc_enc_cblk_t *cblk) {
      for (int n = 0; n < cblk->numpasses; ++n) {
        const double v = cblk->passes[n].rdslope;
        if (v > 0) {
          mnrdslope = std::min(mnrdslope, v);
          mxrdslope = std::max(mxrdslope, v);
        }
      }
    });
    lorq_eprintf("min rdslope = %f max rdslope = %f\n", mnrdslope, mxrdslope);
  }

  // Layers without a budget need no search.
  bool anybudget = false;
  for (int l = 0; l < numlyrs; ++l) anybudget = anybudget || cumlens[l] != JPC_ENC_UNLIMITED;
  if (anybudget && numslopes > 0) {
    if (!(s.slopes.v = static_cast<double *>(lorq_alloc2(numslopes, sizeof(double))))) return -1;
    s.slopes.n = numslopes;
    lorq_parallel_ranges(s.nt, s.numcblks, kCblkGrain, [&](size_t b0, size_t b1, int) {
      for (size_t i = b0; i < b1; ++i) {
        const jpc_enc_cblk_t *cblk = s.cblks[i];
        double *v = s.slopes.v + s.counts[i];
        for (int n = 0; n < cblk->numpasses; ++n) {
          const double sl = cblk->passes[n].rdslope;
          if (sl > 0) *v++ = sl;
        }
      }
    });
  }
  return 0;
}

// The layers are sized, not kept: each packet's header and markers go to
// the scratch stream of the thread that sizes it, and the body bytes are
// counted. A trial gives layer l the passes down to the last one whose
// slope reaches the threshold (a threshold of -1 takes every pass) and
// tells whether the packets of all layers so far stay within the budget.

// The bytes of layer l, its packets sized in parallel and summed in packet
// order. 0 or -1.
int ra_size_layer(ra_state &s, int l, bool hasthresh, double thresh, bool trial, long *total) {
  std::atomic<bool> failed{false};
  lorq_parallel_for(s.trialthreads, s.numpkts, [&](size_t j, int slot) {
    const size_t i = s.order[j];
    if (!s.scratch[slot] && !(s.scratch[slot] = lorq_stream_memopen(nullptr, 0))) {
      failed = true;
      return;
    }
    if (size_packet(s.enc, s.pkts[i], s.sizedpasses, s.scratch[slot], l, hasthresh, thresh, s.extended, s.numextended,
                    trial, &s.pktlens[i]))
      failed = true;
  });
  if (failed) return -1;
  long sum = 0;
  for (size_t i = 0; i < s.numpkts; ++i) sum += s.pktlens[i];
  *total = sum;
  return 0;
}

// A trial of layer l with the threshold (and the extension extra, when
// given): *ok tells whether the layers so far fit cumlen bytes. 0 or -1.
int ra_fits(ra_state &s, int l, double thresh, uint32_t cumlen, bool *ok, const extension *extra = nullptr) {
  // The extra extension rides at the end of the list for this trial only.
  if (extra) s.extended[s.numextended++] = *extra;
  long len = 0;
  const int ret = ra_size_layer(s, l, true, thresh, true, &len);
  if (extra) --s.numextended;
  if (ret) return -1;
  const long pos = s.committed + len;
  *ok = pos <= static_cast<long>(cumlen);
  s.lastpos = pos;
  if (s.dbg > 0) lorq_eprintf("maxlen=%08ld actuallen=%08ld thresh=%f\n", static_cast<long>(cumlen), pos, thresh);
  return 0;
}

// What the threshold leaves of a layer's budget may still hold the next
// passes of some blocks (the pass of the next rank is too large, not
// every pass below it): those blocks take their next pass on the convex
// hull (with the passes before it), the steepest first, as long as the
// layer still fits. Only extensions whose bytes fit what is left are
// tried, and a few trials at most. 0 or -1.
int ra_fill_layer(ra_state &s, int l, double thresh, uint32_t cumlen) {
  bool ok = false;
  if (ra_fits(s, l, thresh, cumlen, &ok)) return -1;
  if (!ok) return 0;
  long pos = s.lastpos;
  const lorq::free_ptr<extension[]> cands(
      static_cast<extension *>(lorq_alloc2(s.numcblks ? s.numcblks : 1, sizeof(extension))));
  if (!cands) return 0;  // the layer stays as the threshold gives it
  // The trial above left the blocks' passes as the threshold gives them.
  size_t numcands = 0;
  jpc_enc_walkprcs(s.tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      if (!cblk->curpass) continue;
      jpc_enc_pass_t *const endpasses = cblk->passes + cblk->numpasses;
      jpc_enc_pass_t *next = cblk->curpass;
      while (next != endpasses && next->lyrno == l) ++next;  // after what the threshold gives
      const int from = next == cblk->curpass ? cblk->curpass->start : (next - 1)->end;
      while (next != endpasses && next->rdslope <= 0) ++next;
      if (next == endpasses) continue;
      cands[numcands++] = {prc, cblk, next, static_cast<int64_t>(next->end) - from};
    }
    return 0;
  });
  std::stable_sort(cands.get(), cands.get() + numcands,
                   [](const extension &a, const extension &b) { return a.last->rdslope > b.last->rdslope; });
  int trials = 0;
  for (size_t i = 0; i < numcands && trials < kMaxFillTrials; ++i) {
    const extension &e = cands[i];
    if (e.bytes > static_cast<int64_t>(cumlen) - pos) continue;
    ++trials;
    if (ra_fits(s, l, thresh, cumlen, &ok, &e)) return -1;
    if (ok) {
      s.extended[s.numextended++] = e;
      pos = s.lastpos;
    }
  }
  return 0;
}

// Layer l formed under cumlen bytes and committed. fitrank holds the ranks
// of the slopes above every threshold tried so far that fits, and at or
// below every one that does not: the next layer's threshold is not above
// this layer's. 0 or -1.
int ra_layer(ra_state &s, int l, uint32_t cumlen, size_t &fitrank) {
  bool success = false;
  double goodthresh = 0;
  bool ok = false;
  if (cumlen == JPC_ENC_UNLIMITED) {
    goodthresh = -1;
    success = true;
  } else if (static_cast<uint64_t>(s.committed) + remaining_bytes(s.tile) <= cumlen) {
    // Everything left may fit, packet headers included: then the layer
    // takes every pass, also those that gain nothing by the estimate, so
    // that a budget that holds the whole tile gives the whole tile (in
    // integer mode, lossless).
    if (ra_fits(s, l, -1, cumlen, &ok)) return -1;
    if (ok) {
      goodthresh = -1;
      success = true;
    }
  }
  if (!success && cumlen != JPC_ENC_UNLIMITED) {
    // The largest rank whose slope still fits, by bisection over the
    // ranks: lo fits (or is none), hi does not (or is past the end).
    size_t lo = fitrank;     // one more than the largest rank known to fit
    size_t hi = s.slopes.n;  // the smallest rank known not to fit
    while (lo < hi) {
      const size_t m = lo + (hi - lo) / 2;
      const double t = s.slopes.at(lo, m, hi);
      if (ra_fits(s, l, t, cumlen, &ok)) return -1;
      if (ok) {
        lo = m + 1;
        success = true;
        goodthresh = t;
      } else {
        hi = m;
      }
    }
    fitrank = lo;
    if (success && ra_fill_layer(s, l, goodthresh, cumlen)) return -1;
  }
  if (!success) lorq_eprintf("warning: empty layer generated\n");
  if (s.dbg > 0) lorq_eprintf("success %d goodthresh %f\n", success ? 1 : 0, goodthresh);
  long len = 0;
  if (ra_size_layer(s, l, success, goodthresh, false, &len)) return -1;
  s.committed += len;
  s.numextended = 0;
  return 0;
}

}  // namespace

int jpc_enc_rateallocate(jpc_enc_t *enc, int numlyrs, uint32_t *cumlens) {
  jpc_enc_tile_t *tile = enc->curtile;
  for (int l = 1; l < numlyrs - 1; ++l) {
    if (cumlens[l - 1] > cumlens[l]) return -1;
  }
  ra_state s;
  s.enc = enc;
  s.tile = tile;
  s.nt = std::max(enc->cp->numthreads, 1);
  s.dbg = lorq_getdbglevel();
  if (ra_lists(s) || ra_slopes(s, numlyrs, cumlens)) return -1;
  s.trialthreads =
      static_cast<int>(std::clamp<size_t>(s.numcblks / kTrialCblksPerThread, 1, static_cast<size_t>(s.nt)));

  jpc_init_t2state(tile, 1);
  size_t fitrank = 0;
  for (int l = 0; l < numlyrs; ++l) {
    if (ra_layer(s, l, cumlens[l], fitrank)) return -1;
  }

  if (s.dbg > 4) jpc_enc_dump_layeringinfo(tile);
  return 0;
}
