// Tree-structured filter bank: a dyadic wavelet decomposition over several
// levels (only the low-low band is split again) and the description of the
// subbands it produces.
#pragma once

#include "jpc/cs/jpc_fix.h"
#include "jpc/transform/jpc_qmfb.h"
#include "lorq/lorq_seq.h"

// Band orientations: first letter horizontal filter, second vertical filter.
#define JPC_TSFB_LL 0
#define JPC_TSFB_LH 1
#define JPC_TSFB_HL 2
#define JPC_TSFB_HH 3

#define JPC_TSFB_MAXDEPTH JPC_QMFB_MAXLVLS
#define JPC_TSFB_MAXBANDS (3 * JPC_TSFB_MAXDEPTH + 1)

struct jpc_tsfb_t {
  int numlvls;               // decomposition levels, 0 or more
  const jpc_qmfb2d_t *qmfb;  // null when numlvls < 1
  int numthreads;            // threads that share the steps of each level (1 when made)
};

struct jpc_tsfb_band_t {
  int32_t xstart, ystart;  // extent in the band's own (subsampled) coordinates
  int32_t xend, yend;
  int32_t orient;                // JPC_TSFB_*
  int32_t locxstart, locystart;  // position inside the transformed array, in the
  int32_t locxend, locyend;      // coordinates of the untransformed region
  jpc_fix_t synenergywt;         // synthesis energy weight
};

// New filter bank of numlvls levels: qmfbid 0 selects the 9/7 bank, any other
// value the 5/3 bank. Null when memory is exhausted or numlvls exceeds
// JPC_TSFB_MAXDEPTH.
jpc_tsfb_t *jpc_cod_gettsfb(int qmfbid, int numlvls);
void jpc_tsfb_destroy(jpc_tsfb_t *tsfb);

// Forward / inverse transform of the whole sequence, in place, the rows and
// column groups of each level shared among numthreads threads (the result
// is the same for every count). 0, or -1 when a one-level step fails.
int jpc_tsfb_analyze(jpc_tsfb_t *tsfb, lorq_seq2d_t *a);
int jpc_tsfb_synthesize(jpc_tsfb_t *tsfb, lorq_seq2d_t *a);
// One level of inverse transform over the whole sequence, whose low-pass
// samples of each direction come first (the parity of the signals from its
// start coordinates), shared among numthreads threads. 0 or -1.
int jpc_tsfb_synthesize1(jpc_tsfb_t *tsfb, lorq_seq2d_t *a);
int jpc_tsfb_analyze2(jpc_tsfb_t *tsfb, jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride,
                      int numlvls);
int jpc_tsfb_synthesize2(jpc_tsfb_t *tsfb, jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride,
                         int numlvls);

// Describes the subbands of the region [xstart, xend) x [ystart, yend): LL of
// the coarsest level, then HL, LH, HH of each level from coarsest to finest.
// bands must hold 3 * numlvls + 1 entries. Returns the number of bands.
int jpc_tsfb_getbands(jpc_tsfb_t *tsfb, int xstart, int ystart, int xend, int yend, jpc_tsfb_band_t *bands);
void jpc_tsfb_getbands2(jpc_tsfb_t *tsfb, int locxstart, int locystart, int xstart, int ystart, int xend, int yend,
                        jpc_tsfb_band_t **bands, int numlvls);
