// Tier-1 decoder: turns the codeword segments of each code block back into
// quantised wavelet coefficients, pass by pass from the most significant bit
// plane down.
#pragma once

#include "jpc/jpc_bs.h"
#include "jpc/jpc_dec.h"
#include "jpc/jpc_mqdec.h"
#include "lorq/lorq_seq.h"

// jpc_dec_decodecblks (every code block of a tile) is declared with the
// decoder records in jpc_dec.h.

// Decodes the pending segments of one code block of the band into the code
// block's coefficients: those of a layer below maxlyrs (all of them when
// maxlyrs is negative), and, when dopartial is set, also segments that have
// not received all their passes. Decoded segments are removed. 0, or -1 when
// memory runs out or a pass cannot be run.
int jpc_dec_decodecblk(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp,
                       jpc_dec_band_t *band, jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs);

// One pass over a code block at bit plane bitpos (0 to 30). flags is the
// code block's bordered flags matrix (two more rows and columns than data),
// data the code block's coefficients. Each returns 0, or -1 if the arguments
// are inconsistent or a bit could not be read.
int dec_sigpass(jpc_mqdec_t *mqdec, int bitpos, int orient, int vcausalflag, lorq_matrix_t *flags,
                lorq_matrix_t *data);
int dec_refpass(jpc_mqdec_t *mqdec, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                lorq_matrix_t *data);
int dec_clnpass(jpc_mqdec_t *mqdec, int bitpos, int orient, int vcausalflag, int segsymflag,
                lorq_matrix_t *flags, lorq_matrix_t *data);
int dec_rawsigpass(jpc_bitstream_t *in, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                   lorq_matrix_t *data);
int dec_rawrefpass(jpc_bitstream_t *in, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                   lorq_matrix_t *data);
