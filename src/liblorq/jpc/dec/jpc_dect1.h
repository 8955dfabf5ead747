// Decoder: tier-1 decoding of the code blocks of a tile through the block
// coder their code-block style selects.
#pragma once

#include "jpc/t1/jpc_blkcoder.h"
#include "jpc/tree/jpc_dectree.h"

// Decodes the pending segments of one code block of the band of tile
// component tcomp with the block coder of the component's code-block style
// (see jpc_blkdec_t): those of a layer below maxlyrs (all of them when
// maxlyrs is negative), and, when dopartial is set, also segments that have
// not received all their passes. scratch, when given, is the calling
// thread's. 0, or -1 when memory runs out, a pass cannot be run or there is
// no coder for the style.
int jpc_dec_decodecblk(jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp, jpc_dec_band_t *band,
                       jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs, jpc_t1dec_scratch_t *scratch = nullptr);

// Decodes every code block of the tile; 0 or -1.
int jpc_dec_decodecblks(jpc_dec_tile_t *tile);
