// Encoder: tier-1 coding of the code blocks of a tile through the block
// coder their code-block style selects, with the early stop of rate control.
#pragma once

#include "jpc/t1/jpc_blkcoder.h"
#include "jpc/tree/jpc_enctree.h"

// Codes every code block of a tile, the blocks shared among numthreads
// threads. 0, or -1 on failure (also when a style has no block coder).
int jpc_enc_tile_enccblks(jpc_enc_tile_t *tile, int numthreads);
// Codes one code block of the band of tile-component tcmpt and fills its
// record; scratch, when given, is the calling thread's. cblk->numbps and
// cblk->stopslope are used as they are. 0 or -1.
int jpc_enc_enccblk(jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band, jpc_enc_cblk_t *cblk,
                    jpc_t1enc_scratch_t *scratch = nullptr);
