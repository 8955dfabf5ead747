// High-throughput block decoder.
#pragma once

#include "jpc/t1/jpc_blkcoder.h"

// The HT block coder's decoding (its jpc_blkcoder_t decode operation): the
// latest cleanup segment of the block and the refinement segment after it,
// decoded in one call; every segment of the block is consumed. 0, or -1 when
// memory runs out.
int jpc_htdec_decode(const jpc_blkdec_t *job);
