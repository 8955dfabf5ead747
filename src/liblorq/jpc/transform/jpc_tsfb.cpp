// Tree-structured filter bank over several decomposition levels.
#include "jpc/transform/jpc_tsfb.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "jpc/cs/jpc_math.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"

// A qmfbid of 0 picks the 9/7 bank, any other value the 5/3 bank. Without levels (numlvls zero or
// negative) the bank stays null: jpc_tsfb_run then succeeds without touching a sample and
// jpc_tsfb_getbands reports a single band. Null comes back for too many levels or when memory runs
// out; the caller releases the result with jpc_tsfb_destroy.
jpc_tsfb_t *jpc_cod_gettsfb(int qmfbid, int numlvls) {
  // The weight tables stop at JPC_TSFB_MAXDEPTH levels.
  if (numlvls > JPC_TSFB_MAXDEPTH) {
    return nullptr;
  }
  auto *tsfb = static_cast<jpc_tsfb_t *>(lorq_malloc(sizeof(jpc_tsfb_t)));
  if (!tsfb) {
    return nullptr;
  }
  // Also sizes the slot table of jpc_tsfb_scratch, so it has to stay positive.
  tsfb->numthreads = 1;
  if (numlvls > 0) {
    tsfb->numlvls = numlvls;
    tsfb->qmfb = qmfbid == 0 ? &jpc_ns_qmfb2d : &jpc_ft_qmfb2d;
  } else {
    tsfb->numlvls = 0;
    tsfb->qmfb = nullptr;
  }
  return tsfb;
}

void jpc_tsfb_destroy(jpc_tsfb_t *tsfb) { lorq_free(tsfb); }

namespace {

// The low-low band of the region [x, x + w) x [y, y + h) in the next level's
// coordinates (halving rounds up).
struct jpc_tsfb_region {
  int x, y, w, h;
};

// Rounds both ends up and subtracts, which counts the even coordinates of the region; halving w
// would miscount. With w = 5, x = 2 gives 1 to 4, three samples (2, 4, 6), while x = 3 gives 2 to
// 4, two samples (4, 6). A single sample at an odd coordinate leaves an empty band.
jpc_tsfb_region jpc_tsfb_lowlow(int x, int y, int w, int h) {
  // Added in 64 bits, as x + w can exceed an int though both terms fit.
  const int64_t x1 = static_cast<int64_t>(x) + w;
  const int64_t y1 = static_cast<int64_t>(y) + h;
  const int nx = static_cast<int>(jpc_ceildivpow2(static_cast<int64_t>(x), 1));
  const int ny = static_cast<int>(jpc_ceildivpow2(static_cast<int64_t>(y), 1));
  return {nx, ny, static_cast<int>(jpc_ceildivpow2(x1, 1) - nx), static_cast<int>(jpc_ceildivpow2(y1, 1) - ny)};
}

// Whole-sequence geometry for the one-level banks.
bool jpc_tsfb_region_of(lorq_seq2d_t *a, jpc_fix_t **samples, int *stride) {
  // Keeps rows_[0] from being read on an empty sequence; the callers take false as nothing to do
  // and report success.
  if (lorq_seq2d_width(a) <= 0 || lorq_seq2d_height(a) <= 0 || a->numrows_ <= 0 || !a->rows_) {
    return false;
  }
  *samples = a->rows_[0];
  *stride = static_cast<int>(lorq_seq2d_rowstep(a));
  return true;
}

}  // namespace

// numlvls counts the levels after this one, so n runs n + 1 levels and 0 still runs one.
int jpc_tsfb_analyze2(jpc_tsfb_t *tsfb, jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride,
                      int numlvls) {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  if ((*tsfb->qmfb->analyze)(a, xstart, ystart, width, height, stride)) {
    return -1;
  }
  if (numlvls > 0) {
    // The split has moved the low-pass samples to the front of each row and column, so the low-low
    // band begins at the same pointer with the same stride; only coordinates and size change.
    const jpc_tsfb_region r = jpc_tsfb_lowlow(xstart, ystart, width, height);
    return jpc_tsfb_analyze2(tsfb, a, r.x, r.y, r.w, r.h, stride, numlvls - 1);
  }
  return 0;
}

// Recurses before its own step, because the coarser levels rebuild the low-low samples this level
// reads. numlvls counts as in jpc_tsfb_analyze2.
int jpc_tsfb_synthesize2(jpc_tsfb_t *tsfb, jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride,
                         int numlvls) {
  if (numlvls > 0) {
    const jpc_tsfb_region r = jpc_tsfb_lowlow(xstart, ystart, width, height);
    if (jpc_tsfb_synthesize2(tsfb, a, r.x, r.y, r.w, r.h, stride, numlvls - 1)) {
      return -1;
    }
  }
  if (width > 0 && height > 0) {
    return (*tsfb->qmfb->synthesize)(a, xstart, ystart, width, height, stride) ? -1 : 0;
  }
  return 0;
}

namespace {

// Scratch space of each thread working on one transform, made on first use
// and kept for all its levels (the first level needs the most).
class jpc_tsfb_scratch {
 public:
  // Takes the size in samples. get() uses no lock, so slots must lie below numthreads and ranges
  // running at the same time must not share one.
  jpc_tsfb_scratch(int numthreads, size_t size) : bufs_(static_cast<size_t>(numthreads), nullptr), size_(size) {}
  ~jpc_tsfb_scratch() {
    for (jpc_fix_t *b : bufs_) lorq_free(b);
  }
  // A copy would free the same buffers a second time.
  jpc_tsfb_scratch(const jpc_tsfb_scratch &) = delete;
  jpc_tsfb_scratch &operator=(const jpc_tsfb_scratch &) = delete;
  // The buffer of one slot; null when memory runs out.
  jpc_fix_t *get(int slot) {
    jpc_fix_t *&b = bufs_[static_cast<size_t>(slot)];
    // Asks for at least one sample, so that null means a failed allocation and not an empty
    // request.
    if (!b) b = static_cast<jpc_fix_t *>(lorq_alloc2(size_ ? size_ : 1, sizeof(jpc_fix_t)));
    return b;
  }

 private:
  std::vector<jpc_fix_t *> bufs_;
  size_t size_;
};

// Samples a task handles at least, so that small levels stay on one thread.
constexpr size_t JPC_TSFB_GRAIN = 32768;

// One level of region (x, y, w, h), its rows and column groups shared
// among the threads.
int jpc_tsfb_level(const jpc_tsfb_t *tsfb, bool inverse, jpc_fix_t *a, int x, int y, int w, int h, int stride,
                   jpc_tsfb_scratch &scratch) {
  // Also keeps the grain divisions below from dividing by zero.
  if (w <= 0 || h <= 0) {
    return 0;
  }
  const jpc_qmfb2d_t &q = *tsfb->qmfb;
  // Atomic because ranges on several threads may set it; they have no return value to carry the
  // error.
  std::atomic<bool> failed{false};
  const auto rowfn = inverse ? q.synthesize_rows : q.analyze_rows;
  const auto colfn = inverse ? q.synthesize_cols : q.analyze_cols;
  auto rows = [&](size_t r0, size_t r1, int slot) {
    jpc_fix_t *buf = scratch.get(slot);
    if (!buf) {
      failed = true;
      return;
    }
    rowfn(a, x, w, stride, static_cast<int>(r0), static_cast<int>(r1), buf);
  };
  auto cols = [&](size_t g0, size_t g1, int slot) {
    jpc_fix_t *buf = scratch.get(slot);
    if (!buf) {
      failed = true;
      return;
    }
    // The last group may be partial: with w = 40, group 2 covers columns 32 to 39, not 32 to 47.
    const int c1 = static_cast<int>(std::min<size_t>(g1 * JPC_QMFB_COLGRPSIZE, static_cast<size_t>(w)));
    colfn(a, y, h, stride, static_cast<int>(g0 * JPC_QMFB_COLGRPSIZE), c1, buf);
  };
  const size_t numgroups = (static_cast<size_t>(w) + JPC_QMFB_COLGRPSIZE - 1) / JPC_QMFB_COLGRPSIZE;
  // Converts the grain from samples to rows: w = 1000 gives 32 rows, and a row wider than the
  // grain still gives 1.
  const size_t rowgrain = std::max<size_t>(1, JPC_TSFB_GRAIN / static_cast<size_t>(w));
  const size_t colgrain = std::max<size_t>(1, JPC_TSFB_GRAIN / (static_cast<size_t>(h) * JPC_QMFB_COLGRPSIZE));
  // The two steps are separate calls because the second reads samples written by every range of
  // the first, which must all have finished.
  if (inverse) {
    lorq_parallel_ranges(tsfb->numthreads, static_cast<size_t>(h), rowgrain, rows);
    if (!failed) lorq_parallel_ranges(tsfb->numthreads, numgroups, colgrain, cols);
  } else {
    lorq_parallel_ranges(tsfb->numthreads, numgroups, colgrain, cols);
    if (!failed) lorq_parallel_ranges(tsfb->numthreads, static_cast<size_t>(h), rowgrain, rows);
  }
  return failed ? -1 : 0;
}

// The whole transform of a sequence, level by level (the finest first for
// analysis, the coarsest first for synthesis), with the levels shared among
// threads.
int jpc_tsfb_run(const jpc_tsfb_t *tsfb, bool inverse, lorq_seq2d_t *seq) {
  jpc_fix_t *a;
  int stride;
  if (tsfb->numlvls <= 0 || !tsfb->qmfb || !jpc_tsfb_region_of(seq, &a, &stride)) {
    return 0;
  }
  std::vector<jpc_tsfb_region> levels;
  jpc_tsfb_region r{lorq_seq2d_xstart(seq), lorq_seq2d_ystart(seq), lorq_seq2d_width(seq), lorq_seq2d_height(seq)};
  // Records the regions finest first, since synthesis needs the coarsest before it can start.
  // Width 5 at x = 0 with three levels gives 5, 3, 2.
  for (int l = 0; l < tsfb->numlvls; ++l) {
    levels.push_back(r);
    r = jpc_tsfb_lowlow(r.x, r.y, r.w, r.h);
  }
  jpc_tsfb_scratch scratch(tsfb->numthreads, jpc_qmfb_scratchsize(levels[0].w, levels[0].h));
  for (size_t k = 0; k < levels.size(); ++k) {
    const jpc_tsfb_region &l = inverse ? levels[levels.size() - 1 - k] : levels[k];
    // On failure the samples stay partly transformed, as finished levels are not undone.
    if (jpc_tsfb_level(tsfb, inverse, a, l.x, l.y, l.w, l.h, stride, scratch)) {
      return -1;
    }
  }
  return 0;
}

}  // namespace

int jpc_tsfb_analyze(jpc_tsfb_t *tsfb, lorq_seq2d_t *a) { return jpc_tsfb_run(tsfb, false, a); }

int jpc_tsfb_synthesize(jpc_tsfb_t *tsfb, lorq_seq2d_t *a) { return jpc_tsfb_run(tsfb, true, a); }

// Undoes one level over the whole sequence whatever numlvls says, so the low-low band must already
// be rebuilt.
int jpc_tsfb_synthesize1(jpc_tsfb_t *tsfb, lorq_seq2d_t *a) {
  jpc_fix_t *samples;
  int stride;
  if (!tsfb->qmfb || !jpc_tsfb_region_of(a, &samples, &stride)) {
    return 0;
  }
  const int w = lorq_seq2d_width(a), h = lorq_seq2d_height(a);
  jpc_tsfb_scratch scratch(tsfb->numthreads, jpc_qmfb_scratchsize(w, h));
  return jpc_tsfb_level(tsfb, true, samples, lorq_seq2d_xstart(a), lorq_seq2d_ystart(a), w, h, stride, scratch);
}

// Fills 3 * numlvls + 1 entries, 16 for five levels, or one without levels; bands must have room
// for them.
int jpc_tsfb_getbands(jpc_tsfb_t *tsfb, int xstart, int ystart, int xend, int yend, jpc_tsfb_band_t *bands) {
  if (tsfb->numlvls > 0 && tsfb->qmfb) {
    jpc_tsfb_band_t *cursor = bands;
    jpc_tsfb_getbands2(tsfb, xstart, ystart, xstart, ystart, xend, yend, &cursor, tsfb->numlvls);
    return static_cast<int>(cursor - bands);
  }
  jpc_tsfb_band_t &b = bands[0];
  b.xstart = xstart;
  b.ystart = ystart;
  b.xend = xend;
  b.yend = yend;
  b.orient = JPC_TSFB_LL;
  b.locxstart = xstart;
  b.locystart = ystart;
  b.locxend = xend;
  b.locyend = yend;
  b.synenergywt = JPC_FIX_ONE;
  return 1;
}

namespace {

void jpc_tsfb_setband(jpc_tsfb_band_t *b, int orient, int xs, int ys, int xe, int ye, int lx, int ly, double wt) {
  b->xstart = xs;
  b->ystart = ys;
  b->xend = xe;
  b->yend = ye;
  b->orient = orient;
  b->locxstart = lx;
  b->locystart = ly;
  b->locxend = lx + (xe - xs);
  b->locyend = ly + (ye - ys);
  b->synenergywt = jpc_dbltofix(wt);
}

}  // namespace

// The recursion comes first, so the low-low band leads and the others follow from coarsest to
// finest. The loc arguments place the region inside the transformed sequence, the others are its
// coordinates at this level.
void jpc_tsfb_getbands2(jpc_tsfb_t *tsfb, int locxstart, int locystart, int xstart, int ystart, int xend, int yend,
                        jpc_tsfb_band_t **bands, int numlvls) {
  const double *lp = tsfb->qmfb->lpenergywts;
  const double *hp = tsfb->qmfb->hpenergywts;
  const int total = tsfb->numlvls;
  if (numlvls <= 0) {
    jpc_tsfb_setband((*bands)++, JPC_TSFB_LL, xstart, ystart, xend, yend, locxstart, locystart,
                     lp[total - 1] * lp[total - 1]);
    return;
  }
  const int nx0 = jpc_ceildivpow2(xstart, 1), ny0 = jpc_ceildivpow2(ystart, 1);
  const int nx1 = jpc_ceildivpow2(xend, 1), ny1 = jpc_ceildivpow2(yend, 1);
  // High-pass bands hold the odd coordinates, hence rounding down where low-pass rounds up. From 3
  // to 8, low is 2 to 4 (samples 4, 6) and high is 1 to 4 (samples 3, 5, 7).
  const int fx0 = jpc_floordivpow2(xstart, 1), fy0 = jpc_floordivpow2(ystart, 1);
  const int fx1 = jpc_floordivpow2(xend, 1), fy1 = jpc_floordivpow2(yend, 1);
  jpc_tsfb_getbands2(tsfb, locxstart, locystart, nx0, ny0, nx1, ny1, bands, numlvls - 1);
  // Table index of this level: the finest has numlvls equal to total and gets 0, the coarsest gets
  // total - 1.
  const int i = total - numlvls;
  // High-pass samples lie behind the low-pass ones, so their place is offset by the low-pass
  // count.
  const int lx = locxstart + (nx1 - nx0);
  const int ly = locystart + (ny1 - ny0);
  jpc_tsfb_setband((*bands)++, JPC_TSFB_HL, fx0, ny0, fx1, ny1, lx, locystart, hp[i] * lp[i]);
  jpc_tsfb_setband((*bands)++, JPC_TSFB_LH, nx0, fy0, nx1, fy1, locxstart, ly, lp[i] * hp[i]);
  jpc_tsfb_setband((*bands)++, JPC_TSFB_HH, fx0, fy0, fx1, fy1, lx, ly, hp[i] * hp[i]);
}
