// Tier-1 encoder: codes the quantised coefficients of each code block bit
// plane by bit plane in significance propagation, magnitude refinement and
// cleanup passes, through the MQ coder or (in bypass mode) as raw bits, and
// records for every pass its truncation point and distortion reduction.
#pragma once

#include <cstdint>

#include "jpc/cs/jpc_bs.h"
#include "jpc/t1/jpc_blkcoder.h"
#include "jpc/t1/jpc_mqenc.h"
#include "jpc/tree/jpc_enctree.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

// The MQ block coder's coding (its jpc_blkcoder_t encode operation): the
// passes of one code block as jpc_blkenc_t describes. 0 or -1.
int jpc_t1enc_mqencode(const jpc_blkenc_t *job);

// Pass termination kinds.
#define JPC_T1ENC_NOTERM 0    // the segment goes on
#define JPC_T1ENC_TERM 1      // standard MQ termination
#define JPC_T1ENC_PTERM 2     // predictable MQ termination

// The pass coders. bitpos is the bit plane p of the quantisation index (bit
// p + 6 of the magnitudes in data, which carry 6 fraction bits). flags holds
// the block's coding state between passes: all zero before the first pass,
// with at least ceil(h / 4) + 2 rows and w + 2 columns for an h x w block
// (a matrix of data's shape plus a border of one all round will do); a
// smaller one, or a bit plane outside 0 to 25, is refused with -1. term
// is one of the termination kinds above; raw passes only align their bit
// stream when it is not 0. *nmsedec receives the pass's unweighted distortion
// reduction. Each returns 0, or -1 when a byte could not be written.
int jpc_encsigpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausalflag, lorq_matrix_t *flags,
                   lorq_matrix_t *data, int term, int64_t *nmsedec);
int jpc_encrefpass(jpc_mqenc_t *mqenc, int bitpos, int vcausalflag, lorq_matrix_t *flags, lorq_matrix_t *data,
                   int term, int64_t *nmsedec);
int jpc_encclnpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausalflag, int segsymflag,
                   lorq_matrix_t *flags, lorq_matrix_t *data, int term, int64_t *nmsedec);
int jpc_encrawsigpass(jpc_bitstream_t *out, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data, int term, int64_t *nmsedec);
int jpc_encrawrefpass(jpc_bitstream_t *out, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data, int term, int64_t *nmsedec);

// Number of magnitude bit planes above the 6 fraction bits of the largest
// coefficient of data (0 when every magnitude is below 64), or above none
// when wide (the coefficients of a wide band carry no fraction bits).
int jpc_enc_cblknumbps(const lorq_matrix_t *data, bool wide = false);

// The byte at offset off of the stream, leaving its position as it was; -1
// at the end of the data or on a seek failure.
int jpc_t1enc_getthebyte(lorq_stream_t *in, long off);
