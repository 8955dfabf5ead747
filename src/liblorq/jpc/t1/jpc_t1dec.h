// Tier-1 decoder: turns the codeword segments of each code block back into
// quantised wavelet coefficients, pass by pass from the most significant bit
// plane down.
#pragma once

#include "jpc/t1/jpc_blkcoder.h"

// The MQ block coder's decoding (its jpc_blkcoder_t decode operation): the
// segments of one code block as jpc_blkdec_t describes. A block left with
// segments keeps its state (state words, MQ decoder) in its record. 0, or -1
// when memory runs out or a pass cannot be run.
int jpc_t1dec_mqdecode(const jpc_blkdec_t *job);
