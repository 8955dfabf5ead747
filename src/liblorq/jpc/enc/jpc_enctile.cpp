// JPEG-2000 code-stream encoder: a tile's samples brought to quantised
// wavelet coefficients (level shift, colour and wavelet transforms, the
// quantisers of the bands) and the choice of the real-mode step sizes for a
// byte budget.

#include "jpc/enc/jpc_encint.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "jpc/cs/jpc_math.h"
#include "jpc/transform/jpc_mct.h"
#include "jpc/transform/jpc_simd.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"

// ---------------------------------------------------------------------------
// Quantisation helpers

uint32_t jpc_abstorelstepsize(jpc_fix_t absdelta, int scaleexpn) {
  if (absdelta <= 0) return 0;
  const int p = jpc_firstone(absdelta);
  const uint32_t a = static_cast<uint32_t>(absdelta);
  const uint32_t mant = (p >= 11 ? a >> (p - 11) : a << (11 - p)) & 0x7ff;
  int expn = scaleexpn - p + JPC_FIX_FRACBITS;
  // Exponents are 5 bits; out-of-range steps cannot be signalled.
  expn = std::clamp(expn, 0, 31);
  return (static_cast<uint32_t>(expn) << 11) | mant;
}

void jpc_quantize(lorq_matrix_t *data, jpc_fix_t stepsize) {
  if (stepsize == JPC_FIX_ONE || stepsize <= 0) return;
  for (int i = 0; i < lorq_matrix_numrows(data); ++i) {
    lorq_seqent_t *row = lorq_matrix_getref(data, i, 0);
    for (int j = 0; j < lorq_matrix_numcols(data); ++j) {
      const int64_t c = row[j];
      const int64_t q = (c < 0 ? -c : c) * JPC_FIX_ONE / stepsize;
      row[j] = static_cast<lorq_seqent_t>(c < 0 ? -q : q);
    }
  }
}

// Integer mode: 1. Real mode: the base step 2^(gain + 1) over the band's
// synthesis energy weight, times 2^-stepexpn, with its 11-bit mantissa
// truncated; the step in sample units is then the one the code stream gives
// (2^(numbits - exponent) * (1 + mantissa / 2^11)), so that the quantiser
// and the decoder use the same step. Exponents outside 0 to 31 cannot be
// signalled and are clamped (the step-size choice avoids them).
jpc_enc_band_step jpc_enc_make_band_step(int intmode, int numbits, int gain, jpc_fix_t synweight, int stepexpn) {
  if (intmode || synweight <= 0) {
    return {static_cast<int>(jpc_abstorelstepsize(JPC_FIX_ONE, numbits)), 1.0};
  }
  const double d = std::ldexp(1.0, gain + 1 - stepexpn) / jpc_fixtodbl(synweight);
  int e = 0;
  const double f = std::frexp(d, &e);  // d = f * 2^e, 0.5 <= f < 1
  int mant = std::clamp(static_cast<int>((2 * f - 1) * 2048), 0, 2047);
  int expn = numbits - (e - 1);
  if (expn < 0) {
    expn = 0;
    mant = 2047;
  } else if (expn > 31) {
    expn = 31;
    mant = 0;
  }
  return {(expn << 11) | mant, std::ldexp(1.0 + mant / 2048.0, numbits - expn)};
}

namespace {

// log2 of the base step of a band (stepexpn 0) in sample units.
double base_steplog2(int gain, jpc_fix_t synweight) {
  return gain + 1 - std::log2(synweight > 0 ? jpc_fixtodbl(synweight) : 1.0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Tiles

namespace {

// Level shift of rows r0 to r1 - 1 of an unsigned component (adj is half
// its range, 0 for a signed one) and, in real mode, conversion to fixed
// point with fracbits fraction bits (a negative count drops low bits), in
// one pass.
JPC_SIMD_KERNEL(void, levelshift_tcmpt, (lorq_matrix_t *m, int r0, int r1, uint32_t adj, int fracbits),
                (m, r0, r1, adj, fracbits)) {
  const int numcols = lorq_matrix_numcols(m);
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *__restrict row = lorq_matrix_getref(m, i, 0);
    if (fracbits >= 0) {
      for (int j = 0; j < numcols; ++j) {
        row[j] = static_cast<lorq_seqent_t>((static_cast<uint32_t>(row[j]) - adj) << fracbits);
      }
    } else {
      for (int j = 0; j < numcols; ++j) {
        row[j] = static_cast<lorq_seqent_t>(static_cast<int32_t>(static_cast<uint32_t>(row[j]) - adj) >> -fracbits);
      }
    }
  }
}

inline uint32_t magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

inline lorq_seqent_t clamp_maxmag(uint32_t mx) { return static_cast<lorq_seqent_t>(std::min<uint32_t>(mx, INT32_MAX)); }

// Integer mode: the largest magnitude of rows r0 to r1 - 1 of a band; their
// coefficients get the
// 6 fraction bits tier-1 works with (shifting the bit pattern, so negative
// values shift as their two's complement).
JPC_SIMD_KERNEL(lorq_seqent_t, prepare_band_int, (lorq_matrix_t *m, int r0, int r1), (m, r0, r1)) {
  const int numcols = lorq_matrix_numcols(m);
  uint32_t mx = 0;
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *__restrict row = lorq_matrix_getref(m, i, 0);
    for (int j = 0; j < numcols; ++j) {
      const int32_t v = row[j];
      mx = std::max(mx, magnitude(v));
      row[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(v) << JPC_NMSEDEC_FRACBITS);
    }
  }
  return clamp_maxmag(mx);
}

// The largest magnitude of rows r0 to r1 - 1 of a band, which stays as it
// is (the integer coefficients of a wide band).
JPC_SIMD_KERNEL(lorq_seqent_t, maxmag_rows, (const lorq_matrix_t *m, int r0, int r1), (m, r0, r1)) {
  const int numcols = lorq_matrix_numcols(m);
  uint32_t mx = 0;
  for (int i = r0; i < r1; ++i) {
    const lorq_seqent_t *row = lorq_matrix_getref(const_cast<lorq_matrix_t *>(m), i, 0);
    for (int j = 0; j < numcols; ++j) mx = std::max(mx, magnitude(row[j]));
  }
  return clamp_maxmag(mx);
}

// Real mode: the largest magnitude of rows r0 to r1 - 1 of a band before
// quantisation; each
// coefficient c (d its step in units of the coefficients) becomes
// sign(c) * floor(|c| * 2^6 / d), the quantisation index with the 6
// fraction bits tier-1 works with. The quotient is formed in double
// precision and is exact: the dividend is an integer below 2^38 and d has a
// mantissa of 12 bits, so the rounding error of the division stays below
// the distance from any integer the true quotient is not equal to.
JPC_SIMD_KERNEL(lorq_seqent_t, prepare_band_real, (lorq_matrix_t *m, int r0, int r1, double d), (m, r0, r1, d)) {
  const int numcols = lorq_matrix_numcols(m);
  const double scale = static_cast<double>(1 << JPC_NMSEDEC_FRACBITS);
  // Bounds the quotient so that it converts to int whatever the input;
  // magnitudes that large are refused after the pass.
  const double qmax = static_cast<double>(INT32_MAX);
  uint32_t mx = 0;
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *__restrict row = lorq_matrix_getref(m, i, 0);
    // Two loops over the row, which the first brings into the cache: each
    // vectorises alone, together they do not.
    for (int j = 0; j < numcols; ++j) mx = std::max(mx, magnitude(row[j]));
    for (int j = 0; j < numcols; ++j) {
      const int32_t v = row[j];
      const double q = std::min(std::fabs(static_cast<double>(v)) * scale / d, qmax);
      const int32_t a = static_cast<int32_t>(q);
      row[j] = v < 0 ? -a : a;
    }
  }
  return clamp_maxmag(mx);
}

// Rows a task of the level shift, colour transform and quantisation
// handles at least (some 64K samples), so that small tiles stay on one
// thread.
size_t row_grain(int cols) { return std::max<size_t>(1, 65536 / static_cast<size_t>(std::max(cols, 1))); }

// The band prepared for tier-1 as prepare_band_int or prepare_band_real (d
// the step in units of the coefficients), or left as it is when it is wide,
// the rows shared among numthreads threads; the largest magnitude.
lorq_seqent_t prepare_band(const jpc_enc_tile_t *tile, jpc_enc_band_t *band, double d, int numthreads) {
  lorq_matrix_t *m = band->data;
  std::atomic<lorq_seqent_t> mag{0};
  lorq_parallel_ranges(numthreads, static_cast<size_t>(lorq_matrix_numrows(m)), row_grain(lorq_matrix_numcols(m)),
                       [&](size_t r0, size_t r1, int) {
                         const int a = static_cast<int>(r0), b = static_cast<int>(r1);
                         const lorq_seqent_t v = band->wide     ? maxmag_rows(m, a, b)
                                                 : tile->intmode ? prepare_band_int(m, a, b)
                                                                 : prepare_band_real(m, a, b, d);
                         lorq_seqent_t cur = mag.load();
                         while (v > cur && !mag.compare_exchange_weak(cur, v)) {
                         }
                       });
  return mag.load();
}

// Fraction bits of the coefficients of component c: none in integer mode,
// jpc_fix_samplefracbits (fewer for deep samples) in real mode.
int tcmpt_fracbits(const jpc_enc_cp_t *cp, int c) {
  return cp->tcp.intmode ? 0 : jpc_fix_samplefracbits(cp->ccps[c].prec);
}

}  // namespace

// Quantises the tile-component with the real-mode steps scaled by
// 2^-stepexpn and brings it to 6 fraction bits. 0, or -1 after a message
// when the guard bits do not suffice.
int jpc_enc_quantize_tcmpt(jpc_enc_t *enc, jpc_enc_tcmpt_t *tcmpt, int cmptno, int stepexpn) {
  const jpc_enc_cp_t *cp = enc->cp;
  const jpc_enc_tile_t *tile = tcmpt->tile;
  const int prec = cp->ccps[cmptno].prec;
  const int fracbits = tcmpt_fracbits(cp, cmptno);
  const int numgbits = jpc_enc_cmpttccp(cp, cmptno)->numgbits;
  int mxmag = 0;
  std::memset(tcmpt->stepsizes, 0, sizeof(tcmpt->stepsizes));
  int bandno = 0;
  for (int r = 0; r < tcmpt->numrlvls; ++r) {
    jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
    const int nbands = r ? 3 : 1;
    if (!rlvl->bands) {
      bandno += nbands;
      continue;
    }
    for (int b = 0; b < rlvl->numbands; ++b, ++bandno) {
      jpc_enc_band_t *band = &rlvl->bands[b];
      if (!band->data) continue;
      const int g = band->analgain;
      const jpc_enc_band_step st = jpc_enc_make_band_step(tile->intmode, prec + g, g, band->synweight, stepexpn);
      band->absstep = st.absstep;
      band->absstepsize = static_cast<jpc_fix_t>(std::clamp(st.absstep * JPC_FIX_ONE, 1.0, double{INT32_MAX}));
      // The step in units of the coefficients.
      const double d = std::ldexp(st.absstep, fracbits);
      band->stepsize = st.packed;
      band->numbps = (band->stepsize >> 11) + numgbits - 1;
      // Integer coefficients of more than 24 bit planes (deep samples) do
      // not fit 31 bits with the 6 fraction bits: tier-1 adds those in 64.
      band->wide = tile->intmode && band->numbps + JPC_NMSEDEC_FRACBITS > 30;
      // The band's samples are read once: the largest magnitude comes out
      // of the same pass that quantises them.
      const lorq_seqent_t mag = prepare_band(tile, band, d, cp->numthreads);
      const int actualnumbps = jpc_firstone(mag) - g - prec - fracbits + 2;
      mxmag = std::max(mxmag, actualnumbps);
      // Otherwise tier-1 needs the quantisation indices with 6 fraction
      // bits to fit 31 bits.
      const double index = std::ldexp(static_cast<double>(mag) / d, JPC_NMSEDEC_FRACBITS);
      if (!band->wide && index > std::ldexp(1.0, 30)) {
        lorq_fail(LORQ_ERR_UNSUPPORTED, "error: coefficient magnitudes too large for the coder\n");
        return -1;
      }
      tcmpt->stepsizes[bandno] = static_cast<uint16_t>(band->stepsize);
    }
  }
  if (mxmag > numgbits) {
    lorq_fail(LORQ_ERR_OPTION, "error: the coefficients of component %d need %d guard bit%s, more than numgbits=%d gives\n", cmptno,
              mxmag, mxmag == 1 ? "" : "s", numgbits);
    lorq_eprintf("error: too few guard bits (need at least %d)\n", mxmag);
    return -1;
  }
  return 0;
}

// Builds tile tileno and brings its samples to wavelet coefficients: level
// shift, conversion to fixed point, multicomponent and wavelet transforms.
int jpc_enc_tile_transform(jpc_enc_t *enc, uint32_t tileno) {
  jpc_enc_cp_t *cp = enc->cp;
  if (!(enc->curtile = jpc_enc_tile_create(cp, enc->image, static_cast<int>(tileno)))) return -1;
  jpc_enc_tile_t *tile = enc->curtile;
  if (lorq_getdbglevel() > 9) jpc_enc_dump(enc->curtile);

  // The rows, components and column groups of each step are shared among
  // the encoder's threads.
  const int nt = cp->numthreads;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    lorq_matrix_t *m = tile->tcmpts[c].data;
    const uint32_t adj = cp->ccps[c].sgnd ? 0 : uint32_t{1} << (cp->ccps[c].prec - 1);
    const int fracbits = tcmpt_fracbits(cp, c);
    if (!adj && !fracbits) continue;
    lorq_parallel_ranges(nt, static_cast<size_t>(lorq_matrix_numrows(m)), row_grain(lorq_matrix_numcols(m)),
                         [&](size_t r0, size_t r1, int) {
                           levelshift_tcmpt(m, static_cast<int>(r0), static_cast<int>(r1), adj, fracbits);
                         });
  }

  if (tile->mctid == JPC_MCT_ICT || tile->mctid == JPC_MCT_RCT) {
    lorq_matrix_t *d0 = tile->tcmpts[0].data, *d1 = tile->tcmpts[1].data, *d2 = tile->tcmpts[2].data;
    if (lorq_matrix_numrows(d0) != lorq_matrix_numrows(d1) || lorq_matrix_numrows(d0) != lorq_matrix_numrows(d2) ||
        lorq_matrix_numcols(d0) != lorq_matrix_numcols(d1) || lorq_matrix_numcols(d0) != lorq_matrix_numcols(d2))
      return -1;
    lorq_parallel_ranges(nt, static_cast<size_t>(lorq_matrix_numrows(d0)), row_grain(lorq_matrix_numcols(d0)),
                         [&](size_t r0, size_t r1, int) {
                           jpc_mct_rows(tile->mctid, 0, d0, d1, d2, static_cast<int>(r0), static_cast<int>(r1));
                         });
  }

  // The reversible wavelet works on 32-bit integers. Its coefficients reach
  // up to about 8.2 times the largest magnitude of its input (the high-pass
  // bands of many levels), and a lifting step adds two of them, so an input
  // within 2^26 in magnitude is safe: every component of up to 27 bits once
  // level-shifted and colour-transformed. Deeper ones are checked.
  if (tile->intmode) {
    for (int c = 0; c < tile->numtcmpts; ++c) {
      const lorq_matrix_t *m = tile->tcmpts[c].data;
      const int bits = cp->ccps[c].prec + (tile->mctid == JPC_MCT_RCT && c < 3 ? 1 : 0);
      if (bits > 27 && maxmag_rows(m, 0, lorq_matrix_numrows(m)) > (1 << 26)) {
        lorq_fail(LORQ_ERR_UNSUPPORTED, "error: coefficient magnitudes too large for the coder\n");
        return -1;
      }
    }
  }

  std::atomic<bool> failed{false};
  lorq_parallel_for(nt, static_cast<size_t>(tile->numtcmpts), [&](size_t c, int) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    tcmpt->tsfb->numthreads = nt;
    if (jpc_tsfb_analyze(tcmpt->tsfb, tcmpt->data)) failed = true;
  });
  return failed ? -1 : 0;
}

namespace {

// ---------------------------------------------------------------------------
// Choice of the real-mode step sizes
//
// The base steps (stepexpn 0) make every band's quantisation noise about
// equal once weighted; scaling all of them by 2^-stepexpn keeps that
// balance. Rate control truncates the bit planes of the code blocks, so a
// finer step never costs quality at a given rate (truncating a plane of a
// fine quantiser is a coarser quantiser), but it adds bit planes to code;
// too coarse a step caps the rate, since all its passes may fit the budget.
// The tile therefore takes the coarsest scale at which coding every pass
// would take comfortably more than its budget, as estimated from the
// magnitudes of its coefficients, down to a step of 1/32 of a sample unit,
// where decoding is lossless to the nearest sample.

// The estimate: a coefficient of magnitude q in steps costs about
// log2(q) + 2 bits (its magnitude bits and its sign) when q >= 1, and
// nothing otherwise; the MQ coder spends 1.4 to 2.2 times that on
// photographs (bits of insignificance, contexts), and the lower factor is
// taken so that the estimate stays below the truth.
constexpr double kEstimateFactor = 1.4;
// Coding every pass should take at least this many times the budget.
constexpr double kBudgetMargin = 1.5;
// The finest step, in sample units, as a power of two.
constexpr int kFinestStepLog2 = -5;

struct band_stats {
  uint64_t hist[33];  // coefficients by the bit length of their magnitude
  double steplog2;    // log2 of the base step in units of the coefficients
  int numbits;        // precision plus gain
  int maxbits;        // bit length of the largest magnitude
};

// Bit length of a magnitude (0 for 0), without a branch: zeros and
// non-zeros alternate unpredictably in a band.
inline int bitlength(uint32_t a) { return 32 - __builtin_clz(a | 1) - (a == 0); }

// Adds to hist the coefficients of rows r0 to r1 - 1 by the bit length of
// their magnitude. Four partial counts in turn keep neighbouring
// coefficients, which mostly share a length, from waiting on one counter.
JPC_SIMD_KERNEL(void, bitlength_histogram, (const lorq_matrix_t *m, int r0, int r1, uint64_t *hist),
                (m, r0, r1, hist)) {
  const int numcols = lorq_matrix_numcols(m);
  uint64_t part[4][33] = {};
  for (int i = r0; i < r1; ++i) {
    const lorq_seqent_t *row = lorq_matrix_getref(const_cast<lorq_matrix_t *>(m), i, 0);
    int j = 0;
    for (; j + 4 <= numcols; j += 4) {
      for (int k = 0; k < 4; ++k) {
        ++part[k][bitlength(magnitude(row[j + k]))];
      }
    }
    for (; j < numcols; ++j) {
      ++part[0][bitlength(magnitude(row[j]))];
    }
  }
  for (int e = 0; e < 33; ++e) hist[e] += part[0][e] + part[1][e] + part[2][e] + part[3][e];
}

// The histogram of a whole band, its rows shared among numthreads threads
// (counts add up the same in any order).
void band_histogram(const lorq_matrix_t *m, uint64_t *hist, int numthreads) {
  std::atomic<uint64_t> sum[33] = {};
  lorq_parallel_ranges(numthreads, static_cast<size_t>(lorq_matrix_numrows(m)), row_grain(lorq_matrix_numcols(m)),
                       [&](size_t r0, size_t r1, int) {
                         uint64_t h[33] = {};
                         bitlength_histogram(m, static_cast<int>(r0), static_cast<int>(r1), h);
                         for (int e = 0; e < 33; ++e)
                           if (h[e]) sum[e].fetch_add(h[e], std::memory_order_relaxed);
                       });
  for (int e = 0; e < 33; ++e) hist[e] = sum[e].load(std::memory_order_relaxed);
}

// Estimated bytes of coding every pass with the steps scaled by 2^-k.
double estimate_bytes(const band_stats *bands, size_t numbands, int k) {
  double bits = 0;
  for (size_t b = 0; b < numbands; ++b) {
    for (int e = 1; e <= 32; ++e) {
      if (!bands[b].hist[e]) continue;
      // A magnitude of bit length e is about 2^(e - 1/2).
      const double j = std::floor(e - 0.5 - bands[b].steplog2 + k);
      if (j >= 0) bits += static_cast<double>(bands[b].hist[e]) * (j + 2);
    }
  }
  return kEstimateFactor * bits / 8;
}

}  // namespace

// The scale for a tile whose passes should fill budget bytes (the tile
// is transformed, not yet quantised).
jpc_enc_stepexpn_range jpc_enc_choose_stepexpn(jpc_enc_t *enc, double budget) {
  const jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_tile_t *tile = enc->curtile;
  size_t numbands = 0;
  for (int c = 0; c < tile->numtcmpts; ++c) numbands += static_cast<size_t>(tile->tcmpts[c].numbands);
  const lorq::free_ptr<band_stats[]> stats(
      static_cast<band_stats *>(lorq_alloc2(numbands ? numbands : 1, sizeof(band_stats))));
  jpc_enc_stepexpn_range r{-1000, 1000, 0};
  if (!stats) return r;
  size_t n = 0;
  double maxsteplog2 = -1e9;  // of the base steps in sample units
  for (int c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    const int fracbits = tcmpt_fracbits(cp, c);
    for (int rl = 0; rl < tcmpt->numrlvls; ++rl) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[rl];
      if (!rlvl->bands) continue;
      for (int b = 0; b < rlvl->numbands; ++b) {
        jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data) continue;
        band_stats &st = stats[n++];
        band_histogram(band->data, st.hist, cp->numthreads);
        const double sl = base_steplog2(band->analgain, band->synweight);
        maxsteplog2 = std::max(maxsteplog2, sl);
        st.steplog2 = sl + fracbits;
        st.numbits = cp->ccps[c].prec + band->analgain;
        st.maxbits = 0;
        for (int e = 32; e > 0 && !st.maxbits; --e)
          if (st.hist[e]) st.maxbits = e;
        // Exponent numbits - floor(log2 step) within 0 to 31; indices with
        // 6 fraction bits below 2^30 (a margin of one bit for the
        // mantissa and the rounding of the logarithm).
        const int fl = static_cast<int>(std::floor(sl));
        r.lo = std::max(r.lo, fl - st.numbits);
        r.hi = std::min(r.hi, 31 - st.numbits + fl);
        if (st.maxbits) r.hi = std::min(r.hi, static_cast<int>(std::floor(sl + fracbits)) + 23 - st.maxbits);
      }
    }
  }
  if (n == 0) return {0, 0, 0};
  r.hi = std::min(r.hi, static_cast<int>(std::ceil(maxsteplog2)) - kFinestStepLog2);
  if (r.hi < r.lo) r.hi = r.lo;
  r.pick = r.hi;
  for (int k = r.lo; k < r.hi; ++k) {
    if (estimate_bytes(stats.get(), n, k) >= kBudgetMargin * budget) {
      r.pick = k;
      break;
    }
  }
  return r;
}

// The tile's share of a byte count of the whole image.
double jpc_enc_tile_share(const jpc_enc_cp_t *cp, const jpc_enc_tile_t *tile) {
  const double tilearea = static_cast<double>(tile->brx - tile->tlx) * static_cast<double>(tile->bry - tile->tly);
  const double imgarea =
      static_cast<double>(cp->refgrdwidth - cp->imgareatlx) * static_cast<double>(cp->refgrdheight - cp->imgareatly);
  return imgarea > 0 ? tilearea / imgarea : 0.0;
}

// Bytes of all passes of all code blocks of the current tile.
uint64_t jpc_enc_coded_bytes(jpc_enc_tile_t *tile) {
  uint64_t n = 0;
  jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) {
      const jpc_enc_cblk_t *cblk = &prc->cblks[k];
      if (cblk->numpasses > 0) n += static_cast<uint64_t>(cblk->passes[cblk->numpasses - 1].end);
    }
    return 0;
  });
  return n;
}
