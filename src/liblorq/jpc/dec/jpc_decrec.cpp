// JPEG-2000 code-stream decoder: reconstruction of the tiles (tier-1 decoding
// of the code blocks, ROI, dequantisation, inverse wavelet and colour
// transforms, conversion to samples, with their SIMD kernels), the queue of
// tiles reconstructed in parallel, and the writing of samples into the image.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "jpc/cs/jpc_fix.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/dec/jpc_dect1.h"
#include "jpc/transform/jpc_mct.h"
#include "jpc/transform/jpc_simd.h"
#include "base/lorq_owners.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"

// ---------------------------------------------------------------------------
// Reconstruction
// ---------------------------------------------------------------------------

jpc_fix_t jpc_calcabsstepsize(int stepsize, int numbits) {
  const int expn = JPC_QCX_GETEXPN(stepsize);
  const int mant = JPC_QCX_GETMANT(stepsize);
  const int64_t base = (int64_t{1} << JPC_FIX_FRACBITS) + 4 * mant;  // 1 + mant / 2^11
  const int shift = numbits - expn;
  int64_t v;
  if (shift >= 0) v = shift >= 31 ? INT32_MAX : std::min<int64_t>(base << shift, INT32_MAX);
  else v = -shift >= 63 ? 0 : base >> -shift;
  return static_cast<jpc_fix_t>(v);
}

void jpc_dequantize(lorq_matrix_t *x, jpc_fix_t absstepsize) {
  if (absstepsize == JPC_FIX_ONE) return;
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) p[j] = jpc_fix_mul(p[j], absstepsize);
  }
}

void jpc_undo_roi(lorq_matrix_t *x, int roishift, int bgshift, int numbps) {
  if (roishift <= 0 && bgshift <= 0) return;
  // Shifts beyond the width of the values leave nothing; clamp them so that
  // no shift is out of range.
  const int rs = std::min(std::max(roishift, 0), 31);
  const int bs = std::min(std::max(bgshift, 0), 31);
  const uint32_t thresh = uint32_t{1} << rs;
  const uint32_t mask = numbps >= 32 ? 0xffffffffu : numbps <= 0 ? 0 : (uint32_t{1} << numbps) - 1;
  bool warned = false;
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) {
      const int32_t v = p[j];
      if (v == 0) continue;
      uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
      if (mag >= thresh) {
        mag >>= rs;
      } else {
        const uint64_t m = static_cast<uint64_t>(mag) << bs;
        if (m & ~static_cast<uint64_t>(mask)) {
          if (!warned) {
            lorq_eprintf("warning: possibly corrupt code stream\n");
            warned = true;
          }
          mag = static_cast<uint32_t>(m) & mask;
        } else {
          mag = static_cast<uint32_t>(m);
        }
      }
      const uint32_t mm = std::min<uint32_t>(mag, INT32_MAX);
      p[j] = v < 0 ? -static_cast<int32_t>(mm) : static_cast<int32_t>(mm);
    }
  }
}

namespace {

using rect = jpc_dec_rect_t;

// Whether component c is reconstructed in fixed point: it uses the 9/7
// filters or takes part in the irreversible colour transform. Under the
// reversible transform the first three components share one mode.
bool cmpt_isreal(const jpc_dec_cp_t *cp, int c) {
  auto real = [cp](int i) { return cp->ccps[i].qmfbid == JPC_COX_INS || (cp->mctid == JPC_MCT_ICT && i < 3); };
  if (cp->mctid == JPC_MCT_RCT && c < 3 && cp->numcomps >= 3) return real(0) || real(1) || real(2);
  return real(c);
}

// How far the coefficients of a code block are resolved once tier-1 has
// decoded its pending segments. Where the last bit plane has been coded,
// a coefficient's magnitude q is exact, and its reconstruction belongs in the
// middle of the quantisation interval [q, q + 1): those values get half a
// step more magnitude. Coefficients coded only down to a higher plane
// already sit in the middle of their interval.
enum { BIAS_NONE, BIAS_ALL, BIAS_ONES };

// The bias a coefficient needs when the last pass decoded was at plane
// bpno (of its own magnitude bits) and of the given type.
int plane_bias(int64_t bpno, int passtype) {
  if (bpno < 0) return BIAS_ALL;
  if (bpno > 0) return BIAS_NONE;
  // Plane 0: after its refinement or cleanup pass every non-zero magnitude is
  // exact; after its significance pass only the magnitudes of 1 found there.
  return passtype == JPC_SIGPASS ? BIAS_ONES : BIAS_ALL;
}

// The bias of a code block. In a band with a region of interest the
// coefficients of the region sit roishift planes above the others, so
// after the last pass they may be exact while the background is not: the
// result is then roi_bias << 2 | background_bias (see dequantize_roi_cblk).
int cblk_bias(const jpc_dec_band_t *band, const jpc_dec_cblk_t *cblk, int bgshift) {
  if (cblk->firstpassno < 0) return BIAS_NONE;
  const jpc_dec_seg_t *last = nullptr;
  for (const jpc_dec_seg_t *seg = cblk->segs.head; seg && seg->lyrno < JPC_DEC_MAXLYRS; seg = seg->next)
    if (seg->numpasses > 0) last = seg;
  if (!last) return BIAS_NONE;
  const int64_t lastpass = static_cast<int64_t>(last->passno) + last->numpasses - 1;
  const int64_t k = lastpass - cblk->firstpassno;
  if (k < 0) return BIAS_NONE;
  const int passtype = JPC_PASSTYPE(static_cast<int>(lastpass % 3));
  // The plane of the last pass, counted in the coded (shifted) magnitudes.
  const int64_t bpno =
      static_cast<int64_t>(band->roishift) + band->numbps - 1 - cblk->numimsbs - (k + 2) / 3;
  if (band->roishift == 0) return plane_bias(bpno, passtype);
  return plane_bias(bpno - band->roishift, passtype) << 2 | plane_bias(bpno + bgshift, passtype);
}

int cmpt_prec(const jpc_dec_t *dec, int c) { return dec->cmpts[c].prec; }

// Fraction bits given up in fixed-point reconstruction so that samples of
// more than 12 bits keep their wavelet coefficients clear of the 32-bit
// limit: the coefficients are held as multiples of 2^(headroom - 13)
// (jpc_fix_samplefracbits, as the encoder does; beyond 25 bits the lowest
// bits of the samples are not reconstructed). The transforms are linear, so
// only the rounding grain changes. Components joined by the irreversible
// colour transform share one value.
int cmpt_headroom(const jpc_dec_t *dec, const jpc_dec_cp_t *cp, int c) {
  auto one = [dec](int i) { return JPC_FIX_FRACBITS - jpc_fix_samplefracbits(cmpt_prec(dec, i)); };
  if (cp->mctid == JPC_MCT_ICT && c < 3 && dec->numcomps >= 3) return std::max({one(0), one(1), one(2)});
  return one(c);
}

// Turns the integer coefficients of tier-1 into dequantised fixed-point
// values: v = (q + bias) * 2^(numbits - e) * (1 + m / 2^11), in 64 bits from
// the packed step size. Neither the step size nor q * 2^13 is formed in 32
// bits first: fine step sizes would lose most of their precision (biasing
// every value) and deep bit planes would overflow. bias is BIAS_NONE,
// BIAS_ALL (every non-zero magnitude is exact, half a step is added) or
// BIAS_ONES (only magnitudes of 1 are exact).
// Brings the reconstructed values of rows r0 to r1 - 1 of a tile component
// to samples: the nearest integer (ties toward zero) of fixed-point values,
// the level shift of unsigned components, and clipping to the precision.
JPC_SIMD_KERNEL(void, to_sample_range, (lorq_matrix_t *m, int r0, int r1, int prec, bool sgnd, bool real, int fracbits),
                (m, r0, r1, prec, sgnd, real, fracbits)) {
  const int64_t half = int64_t{1} << (prec - 1);
  const int64_t shift = sgnd ? 0 : half;
  const int64_t lo = sgnd ? -half : 0;
  // Unsigned 32-bit samples above 2^31 - 1 are stored as their bit pattern
  // (the image model reads them back modulo 2^32).
  const int64_t hi = sgnd ? half - 1 : 2 * half - 1;
  const int cols = lorq_matrix_numcols(m);
  if (real && fracbits <= 0) {
    // Whole numbers already, in units of 2^-fracbits.
    for (int i = r0; i < r1; ++i) {
      lorq_seqent_t *p = m->rows_[i];
      for (int j = 0; j < cols; ++j) {
        const int64_t v = static_cast<int64_t>(p[j]) * (int64_t{1} << -fracbits) + shift;
        p[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(std::clamp(v, lo, hi)));
      }
    }
    return;
  }
  // Integer coefficients have no fraction bits, whatever headroom the
  // component's precision would give fixed-point values.
  if (!real) fracbits = 0;
  const int64_t fhalf = fracbits > 0 ? int64_t{1} << (fracbits - 1) : 0;
  // In 32 bits (the loops vectorise) where clamping the input first is
  // known to give the same samples: the input bound maps beyond the
  // output range, and no sum can leave 32 bits.
  const int64_t margin = int64_t{1} << fracbits;
  const bool narrow = hi < (int64_t{1} << 30) && lo > -(int64_t{1} << 30) &&
                      ((INT32_MAX - margin) >> fracbits) + shift >= hi &&
                      ((INT32_MIN + margin) >> fracbits) + shift <= lo;
  if (narrow) {
    const auto s32 = static_cast<int32_t>(shift), lo32 = static_cast<int32_t>(lo), hi32 = static_cast<int32_t>(hi);
    const int32_t fmax = INT32_MAX - static_cast<int32_t>(margin), fmin = INT32_MIN + static_cast<int32_t>(margin);
    const auto fh = static_cast<int32_t>(fhalf);
    for (int i = r0; i < r1; ++i) {
      lorq_seqent_t *p = m->rows_[i];
      if (real) {
        for (int j = 0; j < cols; ++j) {
          const int32_t f = std::clamp<int32_t>(p[j], fmin, fmax);
          const int32_t v = ((f + fh - 1 + (f < 0)) >> fracbits) + s32;
          p[j] = std::clamp(v, lo32, hi32);
        }
      } else {
        for (int j = 0; j < cols; ++j) p[j] = std::clamp<int32_t>(p[j], lo32 - s32, hi32 - s32) + s32;
      }
    }
    return;
  }
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *p = m->rows_[i];
    if (real) {
      for (int j = 0; j < cols; ++j) {
        // f >= 0: ceil((f - half) / 2^F); f < 0: floor((f + half) / 2^F).
        const int64_t f = p[j];
        const int64_t v = ((f + fhalf - 1 + (f < 0)) >> fracbits) + shift;
        p[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(std::clamp(v, lo, hi)));
      }
    } else {
      for (int j = 0; j < cols; ++j) {
        const int64_t v = static_cast<int64_t>(p[j]) + shift;
        p[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(std::clamp(v, lo, hi)));
      }
    }
  }
}

// The bits of |q| over a code block (q ^ (q >> 31) is |q| - 1 for q < 0,
// so bit 0 also marks any non-zero value: a block of -1s is not all zero):
// a whole-block bound that picks the arithmetic below, in one cheap pass.
JPC_SIMD_KERNEL(uint32_t, magnitude_bits, (const lorq_matrix_t *x, int rows, int cols), (x, rows, cols)) {
  uint32_t acc = 0;
  for (int i = 0; i < rows; ++i) {
    const lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) acc |= static_cast<uint32_t>(p[j] ^ (p[j] >> 31)) | (p[j] != 0);
  }
  return acc;
}

// The product of the formula in 32 bits, for blocks whose magnitudes stay
// within 2^15: with half a step, (q * 2^13 + sgn(q) * 2^12) * mant >> shift
// is exactly (2q + sgn(q)) * mant >> (shift - 12), and without it
// q * mant >> (shift - 13); |2q + 1| <= 2^16 + 1 and mant < 2^15 keep the
// product below 2^31. The loops vectorise.
JPC_SIMD_KERNEL(void, dequantize32, (lorq_matrix_t *x, int rows, int cols, bool half, int32_t mant, int shift),
                (x, rows, cols, half, mant, shift)) {
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    if (half) {
      for (int j = 0; j < cols; ++j) p[j] = ((2 * p[j] + (p[j] > 0) - (p[j] < 0)) * mant) >> shift;
    } else {
      for (int j = 0; j < cols; ++j) p[j] = (p[j] * mant) >> shift;
    }
  }
}

// The formula for one coefficient with any shift, saturating.
inline lorq_seqent_t dequantize_one(int32_t q, int bias, int64_t mant, int shift) {
  if (q == 0) return 0;
  int64_t f = static_cast<int64_t>(q) * JPC_FIX_ONE;
  if (bias == BIAS_ALL || (bias == BIAS_ONES && (q == 1 || q == -1))) f += q > 0 ? JPC_FIX_HALF : -JPC_FIX_HALF;
  const int64_t t = f * mant;  // below 2^45 * 2^14
  int64_t v;
  if (shift >= 0) v = shift >= 63 ? (t < 0 ? -1 : 0) : t >> shift;
  else if (-shift >= 31 || (t < 0 ? -t : t) > (INT64_MAX >> -shift)) v = t < 0 ? INT64_MIN : INT64_MAX;
  else v = t * (int64_t{1} << -shift);
  return static_cast<lorq_seqent_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

int64_t step_mantissa(int stepsize) { return (int64_t{1} << JPC_FIX_FRACBITS) + 4 * JPC_QCX_GETMANT(stepsize); }

// The net right shift applied to (q * 2^13 + bias) * mant.
int step_shift(int stepsize, int numbits, int headroom) {
  return JPC_FIX_FRACBITS - (numbits - JPC_QCX_GETEXPN(stepsize)) + headroom;
}

void dequantize_cblk(lorq_matrix_t *x, int bias, int stepsize, int numbits, int headroom) {
  // v = (q * 2^13 + bias) * mant * 2^(numbits - e) / 2^13.
  const int64_t mant = step_mantissa(stepsize);
  const int shift = step_shift(stepsize, numbits, headroom);
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  if (shift >= JPC_FIX_FRACBITS && shift < 40 && bias != BIAS_ONES) {
    const uint32_t bits = magnitude_bits(x, rows, cols);
    if (bits == 0) return;  // all zero: zero they stay
    if (bits < (1u << 15)) {
      const auto m32 = static_cast<int32_t>(mant);
      if (bias == BIAS_ALL) dequantize32(x, rows, cols, true, m32, std::min(shift - (JPC_FIX_FRACBITS - 1), 31));
      else dequantize32(x, rows, cols, false, m32, std::min(shift - JPC_FIX_FRACBITS, 31));
      return;
    }
  }
  if (shift >= 0 && shift < 63 && bias != BIAS_ONES) {
    // The common case, without branches: half a step where the block asks
    // for it (q = 0 stays 0), a product and a shift.
    const int64_t half = bias == BIAS_ALL ? JPC_FIX_HALF : 0;
    for (int i = 0; i < rows; ++i) {
      lorq_seqent_t *p = x->rows_[i];
      for (int j = 0; j < cols; ++j) {
        const int64_t q = p[j];
        const int64_t f = q * JPC_FIX_ONE + ((q > 0) - (q < 0)) * half;
        const int64_t v = (f * mant) >> shift;
        p[j] = static_cast<lorq_seqent_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      }
    }
    return;
  }
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) p[j] = dequantize_one(p[j], bias, mant, shift);
  }
}

// A code block of a band with a region of interest: the coefficients of
// the region (magnitudes of 2^roishift and more) are shifted down, the
// others up by bgshift, as jpc_undo_roi does, and each is dequantised with
// the bias of its kind (bias: roi_bias << 2 | background_bias).
void dequantize_roi_cblk(lorq_matrix_t *x, int roishift, int bgshift, int numbps, int bias, int stepsize,
                         int numbits, int headroom) {
  if (!x) return;
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  // The kind of each coefficient, noted before the shifts: +2 for the
  // region, +1 for the background, 0 for zero; then the shifts, then the
  // two kinds dequantised apart.
  const int rs = std::min(std::max(roishift, 0), 31);
  const uint32_t thresh = uint32_t{1} << rs;
  const lorq::free_ptr<uint8_t[]> kinds(static_cast<uint8_t *>(lorq_alloc2(static_cast<size_t>(rows) * cols + 1, 1)));
  if (!kinds) {
    // Without memory for the kinds: the block-wide treatment.
    jpc_undo_roi(x, roishift, bgshift, numbps);
    dequantize_cblk(x, BIAS_NONE, stepsize, numbits, headroom);
    return;
  }
  for (int i = 0; i < rows; ++i) {
    const lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) {
      const int32_t v = p[j];
      const uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
      kinds[static_cast<size_t>(i) * cols + j] = v == 0 ? 0 : mag >= thresh ? 2 : 1;
    }
  }
  jpc_undo_roi(x, roishift, bgshift, numbps);
  const int64_t mant = step_mantissa(stepsize);
  const int shift = step_shift(stepsize, numbits, headroom);
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    const uint8_t *k = kinds.get() + static_cast<size_t>(i) * cols;
    for (int j = 0; j < cols; ++j)
      if (k[j]) p[j] = dequantize_one(p[j], k[j] == 2 ? bias >> 2 : bias & 3, mant, shift);
  }
}

}  // namespace

namespace {

// A code block of a tile with what its reconstruction needs.
struct cblk_job {
  jpc_dec_tcomp_t *tcomp;
  jpc_dec_band_t *band;
  jpc_dec_cblk_t *cblk;
  int bias;             // noted before tier-1 consumes the segments
  bool roi;             // the band undoes an ROI shift before dequantisation
  bool empty;           // no segment: the coefficients stay zero
  lorq_msgbuf_t msgs;   // what decoding the block printed
};

// The inverse wavelet transform of a component reconstructed by windows:
// from the lowest level up, the low-low part of each level's window is
// taken from the level below (already reconstructed over a region that
// holds it with the margin the synthesis needs), one level of synthesis
// runs over the window, and the matrix of the level below is freed. The
// component's matrix becomes the part of the top level that the image
// receives.
int tcomp_synthesize_window(jpc_dec_tcomp_t *tcomp) {
  const int top = tcomp->toprlvl;
  for (int r = 1; r <= top; ++r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    jpc_dec_rlvl_t *below = &tcomp->rlvls[r - 1];
    lorq_seq2d_t *m = rlvl->windata;
    if (!m) continue;
    const rect lo = jpc_dec_band_window(rlvl, r, JPC_TSFB_LL);
    if (!lo.empty()) {
      lorq_seq2d_t *src = below->windata;
      if (!src || lo.x0 < lorq_seq2d_xstart(src) || lo.y0 < lorq_seq2d_ystart(src) || lo.x1 > lorq_seq2d_xend(src) ||
          lo.y1 > lorq_seq2d_yend(src))
        return -1;
      const size_t n = static_cast<size_t>(lo.x1 - lo.x0) * sizeof(lorq_seqent_t);
      for (int64_t y = lo.y0; y < lo.y1; ++y)
        std::memcpy(m->rows_[y - lo.y0], lorq_seq2d_getref(src, static_cast<int>(lo.x0), static_cast<int>(y)), n);
    }
    if (jpc_tsfb_synthesize1(tcomp->tsfb, m)) return -1;
    if (below->windata) {
      lorq_matrix_destroy(below->windata);
      below->windata = nullptr;
    }
  }
  jpc_dec_rlvl_t *t = &tcomp->rlvls[top];
  const rect w{tcomp->winxstart, tcomp->winystart, tcomp->winxend, tcomp->winyend};
  if (w.empty() || !t->windata) return 0;
  bool fail = false;
  tcomp->data = jpc_dec_band_view(t->windata, w, w.x0, w.y0, &fail);
  return fail ? -1 : 0;
}

// Rows a task of the sample conversion and colour transform handles at
// least (some 64K samples), so that small tiles stay on one thread.
size_t row_grain(int cols) { return std::max<size_t>(1, 65536 / static_cast<size_t>(std::max(cols, 1))); }

// The code blocks of a tile with samples in the window, in the order of the
// tree, the bias of each noted before tier-1 consumes its segments.
std::vector<cblk_job> tile_cblk_jobs(const jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  const jpc_dec_cp_t *cp = tile->cp;
  std::vector<cblk_job> jobs;
  for (int c = 0; c < dec->numcomps; ++c) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    const jpc_dec_ccp_t *ccp = &cp->ccps[c];
    const bool real = cmpt_isreal(cp, c);
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      for (int k = 0; k < rlvl->numbands; ++k) {
        jpc_dec_band_t *band = &rlvl->bands[k];
        if (!band->data || !band->prcs) continue;
        const int bgshift = ccp->roishift - band->roishift;
        // In fixed point the region of interest is undone block by block,
        // together with the dequantisation; otherwise on the whole band
        // after tier-1, before the blocks are dequantised.
        const bool roiband = !(real && band->roishift != 0) && (band->roishift > 0 || bgshift > 0);
        for (int p = 0; p < rlvl->numprcs; ++p) {
          for (int b = 0; b < band->prcs[p].numcblks; ++b) {
            jpc_dec_cblk_t *cblk = &band->prcs[p].cblks[b];
            if (!cblk->data) continue;  // outside the window
            jobs.push_back({tcomp, band, cblk, real ? cblk_bias(band, cblk, bgshift) : BIAS_NONE, roiband,
                            !cblk->segs.head, {}});
          }
        }
      }
    }
  }
  return jobs;
}

// Dequantises the coefficients of a decoded code block (of a component
// coded in fixed point; the others keep their integers).
void dequantize_job(const jpc_dec_t *dec, const jpc_dec_tile_t *tile, const cblk_job &j) {
  const jpc_dec_cp_t *cp = tile->cp;
  const int c = static_cast<int>(j.tcomp - tile->tcomps);
  // Zero dequantises to zero: a block without data is not even read.
  if (j.empty || !cmpt_isreal(cp, c)) return;
  const jpc_dec_band_t *band = j.band;
  const int numbits = cmpt_prec(dec, c) + band->analgain;
  const int headroom = cmpt_headroom(dec, cp, c);
  if (band->roishift != 0) {
    dequantize_roi_cblk(j.cblk->data, band->roishift, cp->ccps[c].roishift - band->roishift, band->numbps, j.bias,
                        band->stepsize, numbits, headroom);
  } else {
    dequantize_cblk(j.cblk->data, j.bias, band->stepsize, numbits, headroom);
  }
}

// Tier-1 decoding of the code blocks, shared among the decoder's threads,
// each in its own scratch. Each block is dequantised while it is in the
// cache unless its band undoes an ROI shift on the whole band first. What
// the blocks print comes out in the order of the jobs.
int tile_decode_cblks(const jpc_dec_t *dec, jpc_dec_tile_t *tile, std::vector<cblk_job> &jobs) {
  const int nt = dec->numthreads;
  std::atomic<bool> failed{false};
  std::vector<jpc_t1dec_scratch_t> scratch(static_cast<size_t>(std::max(nt, 1)));
  lorq_parallel_for(nt, jobs.size(), [&](size_t i, int slot) {
    cblk_job &j = jobs[i];
    lorq_msgbuf_t *outer = lorq_msgbuf_divert(&j.msgs);
    if (jpc_dec_decodecblk(tile, j.tcomp, j.band, j.cblk, 1, JPC_DEC_MAXLYRS, &scratch[static_cast<size_t>(slot)]))
      failed = true;
    else if (!j.roi) dequantize_job(dec, tile, j);
    lorq_msgbuf_divert(outer);
  });
  for (cblk_job &j : jobs) lorq_msgbuf_flush(&j.msgs);
  if (failed) {
    lorq_eprintf("error: cannot decode the code blocks of tile %d\n", static_cast<int>(tile - dec->tiles));
    return -1;
  }
  return 0;
}

// The steps on whole bands after tier-1: the ROI shift undone where it is
// not done block by block, the bands without code blocks dequantised, then
// the blocks of the bands whose shift was just undone.
void tile_finish_bands(const jpc_dec_t *dec, const jpc_dec_tile_t *tile, const std::vector<cblk_job> &jobs) {
  const jpc_dec_cp_t *cp = tile->cp;
  for (int c = 0; c < dec->numcomps; ++c) {
    const jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    const jpc_dec_ccp_t *ccp = &cp->ccps[c];
    const bool real = cmpt_isreal(cp, c);
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      for (int k = 0; k < rlvl->numbands; ++k) {
        const jpc_dec_band_t *band = &rlvl->bands[k];
        if (!band->data) continue;
        const int bgshift = ccp->roishift - band->roishift;
        const bool roiblocks = real && band->prcs && band->roishift != 0;
        if (!roiblocks) jpc_undo_roi(band->data, band->roishift, bgshift, band->numbps);
        // A band without code blocks holds zeros, which stay zero.
        if (real && !band->prcs)
          dequantize_cblk(band->data, BIAS_NONE, band->stepsize, cmpt_prec(dec, c) + band->analgain,
                          cmpt_headroom(dec, cp, c));
      }
    }
  }
  for (const cblk_job &j : jobs)
    if (j.roi) dequantize_job(dec, tile, j);
}

// The inverse wavelet transform of every component, the components shared
// among the decoder's threads.
int tile_synthesize(const jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  const int nt = dec->numthreads;
  std::atomic<bool> failed{false};
  lorq_parallel_for(nt, static_cast<size_t>(dec->numcomps), [&](size_t c, int) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    tcomp->tsfb->numthreads = nt;
    if (tcomp->windowed ? tcomp_synthesize_window(tcomp) : jpc_tsfb_synthesize(tcomp->tsfb, tcomp->data))
      failed = true;
  });
  return failed ? -1 : 0;
}

// The inverse colour transform, if the tile has one, over the rows of the
// first three components.
int tile_inverse_mct(const jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  const jpc_dec_cp_t *cp = tile->cp;
  if (cp->mctid != JPC_MCT_RCT && cp->mctid != JPC_MCT_ICT) return 0;
  // The transform joins the first three components sample by sample.
  bool ok = dec->numcomps >= 3;
  // A window that holds none of their samples leaves nothing to join.
  const int numempty = ok ? !tile->tcomps[0].data + !tile->tcomps[1].data + !tile->tcomps[2].data : 0;
  if (numempty > 0 && numempty < 3) ok = false;
  for (int c = 1; ok && numempty == 0 && c < 3; ++c) {
    if (lorq_matrix_numrows(tile->tcomps[c].data) != lorq_matrix_numrows(tile->tcomps[0].data) ||
        lorq_matrix_numcols(tile->tcomps[c].data) != lorq_matrix_numcols(tile->tcomps[0].data))
      ok = false;
  }
  if (!ok) {
    lorq_eprintf("error: invalid component transform\n");
    return -1;
  }
  if (numempty > 0) return 0;
  lorq_matrix_t *m0 = tile->tcomps[0].data, *m1 = tile->tcomps[1].data, *m2 = tile->tcomps[2].data;
  lorq_parallel_ranges(dec->numthreads, static_cast<size_t>(lorq_matrix_numrows(m0)),
                       row_grain(lorq_matrix_numcols(m0)), [&](size_t r0, size_t r1, int) {
                         jpc_mct_rows(cp->mctid, 1, m0, m1, m2, static_cast<int>(r0), static_cast<int>(r1));
                       });
  return 0;
}

// The coefficients of every component turned into samples of its
// precision and signedness, the rows shared among the decoder's threads.
void tile_to_samples(const jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  const jpc_dec_cp_t *cp = tile->cp;
  for (int c = 0; c < dec->numcomps; ++c) {
    lorq_matrix_t *m = tile->tcomps[c].data;
    if (!m) continue;
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    // Fixed-point values carry fracbits fraction bits.
    const int fracbits = JPC_FIX_FRACBITS - cmpt_headroom(dec, cp, c);
    const bool real = cmpt_isreal(cp, c);
    lorq_parallel_ranges(dec->numthreads, static_cast<size_t>(lorq_matrix_numrows(m)),
                         row_grain(lorq_matrix_numcols(m)), [&](size_t r0, size_t r1, int) {
                           to_sample_range(m, static_cast<int>(r0), static_cast<int>(r1), cmpt->prec,
                                           cmpt->sgnd != 0, real, fracbits);
                         });
  }
}

// The passes of a code block that tier-1 decodes (from its first pass up to
// the last one received), counted before tier-1 consumes its segments.
int cblk_decpasses(const jpc_dec_cblk_t *cblk) {
  if (cblk->firstpassno < 0) return 0;
  const jpc_dec_seg_t *last = nullptr;
  for (const jpc_dec_seg_t *seg = cblk->segs.head; seg && seg->lyrno < JPC_DEC_MAXLYRS; seg = seg->next)
    if (seg->numpasses > 0) last = seg;
  if (!last) return 0;
  const int64_t n = static_cast<int64_t>(last->passno) + last->numpasses - cblk->firstpassno;
  return n > 0 ? static_cast<int>(n) : 0;
}

// Tier-1 decoding only, for the tile sink: every code block is decoded to
// its quantised coefficients, which the sink takes over from there.
int tile_coefficients(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  std::vector<cblk_job> jobs = tile_cblk_jobs(dec, tile);
  jpc_t1dec_scratch_t scratch;
  for (cblk_job &j : jobs) {
    j.cblk->numdecpasses = cblk_decpasses(j.cblk);
    if (jpc_dec_decodecblk(tile, j.tcomp, j.band, j.cblk, 1, JPC_DEC_MAXLYRS, &scratch)) {
      lorq_eprintf("error: cannot decode the code blocks of tile %d\n", static_cast<int>(tile - dec->tiles));
      return -1;
    }
  }
  return dec->tilesink(dec->tilesinkarg, dec, tile);
}

// Tier-1 decoding, ROI and dequantisation of every code block, the inverse
// wavelet transform of every component and the inverse colour transform,
// up to samples in the tile's matrices. The code blocks, the components
// and the rows of each step are shared among the decoder's threads.
int tile_reconstruct(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (!tile->tcomps || !tile->cp) return -1;
  if (dec->tilesink) return tile_coefficients(dec, tile);
  std::vector<cblk_job> jobs = tile_cblk_jobs(dec, tile);
  if (tile_decode_cblks(dec, tile, jobs)) return -1;
  tile_finish_bands(dec, tile, jobs);
  if (tile_synthesize(dec, tile)) return -1;
  if (tile_inverse_mct(dec, tile)) return -1;
  tile_to_samples(dec, tile);
  return 0;
}

// Writes the samples of a reconstructed tile into the image.
int tile_store(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (dec->tilesink) return 0;  // the sink took the tile's coefficients
  for (int c = 0; c < dec->numcomps; ++c) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    lorq_matrix_t *m = tcomp->data;
    if (!m) continue;  // no sample of the window
    const int rows = lorq_matrix_numrows(m);
    const int cols = lorq_matrix_numcols(m);
    const int64_t x = static_cast<int64_t>(tcomp->winxstart) - jpc_dec_imagewin(dec, cmpt).x0;
    const int64_t y = static_cast<int64_t>(tcomp->winystart) - jpc_dec_imagewin(dec, cmpt).y0;
    if (rows == 0 || cols == 0) continue;  // a tile too narrow to hold a sample of this component
    if (lorq_image_writecmpt_threads(dec->image, c, static_cast<lorq_image_coord_t>(x),
                                     static_cast<lorq_image_coord_t>(y), cols, rows, m, dec->numthreads)) {
      lorq_eprintf("error: write component failed\n");
      return -4;
    }
    // The samples are in the image now: give the coefficients back before the
    // next component is written, so that the tile and the image are not both
    // held in full. Only the views of the bands and code blocks still point
    // into them, and those are just freed with the tile.
    lorq_matrix_destroy(tcomp->data);
    tcomp->data = nullptr;
  }
  return 0;
}

}  // namespace

int jpc_dec_tiledecode(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (tile_reconstruct(dec, tile)) return -1;
  return tile_store(dec, tile);
}

namespace {

// Tree memory of the queued tiles beyond which the queue is reconstructed
// before it is full.
constexpr uint64_t JPC_DEC_MAXQUEUEMEM = uint64_t{1} << 30;

}  // namespace

int jpc_dec_tilequeue(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (!dec->pending &&
      !(dec->pending = static_cast<jpc_dec_tile_t **>(lorq_alloc2(dec->numthreads, sizeof(jpc_dec_tile_t *)))))
    return -1;
  dec->pending[dec->numpending++] = tile;
  uint64_t mem = 0;
  for (int i = 0; i < dec->numpending; ++i) mem += dec->pending[i]->treemem;
  if (dec->numpending < dec->numthreads && mem < JPC_DEC_MAXQUEUEMEM) return 0;
  return jpc_dec_tileflush(dec);
}

int jpc_dec_tileflush(jpc_dec_t *dec) {
  const int n = dec->numpending;
  if (n == 0) return 0;
  dec->numpending = 0;
  std::vector<int> rets(static_cast<size_t>(n), -1);
  std::vector<lorq_msgbuf_t> msgs(static_cast<size_t>(n), lorq_msgbuf_t{});
  // Each tile prints after the tiles before it, as when they follow each
  // other.
  lorq_parallel_for(dec->numthreads, static_cast<size_t>(n), [&](size_t i, int) {
    lorq_msgbuf_t *outer = n > 1 ? lorq_msgbuf_divert(&msgs[i]) : nullptr;
    rets[i] = tile_reconstruct(dec, dec->pending[i]);
    if (n > 1) lorq_msgbuf_divert(outer);
  });
  int ret = 0;
  for (int i = 0; i < n; ++i) {
    // Nothing after a failure is reported, as if decoding had stopped there.
    if (ret) msgs[static_cast<size_t>(i)].len = 0;
    lorq_msgbuf_flush(&msgs[static_cast<size_t>(i)]);
    jpc_dec_tile_t *tile = dec->pending[i];
    if (ret == 0 && (rets[static_cast<size_t>(i)] || tile_store(dec, tile))) ret = -1;
    jpc_dec_tilefini(dec, tile);
  }
  return ret;
}
