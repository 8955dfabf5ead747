// Tier-2 encoder: packets (headers and bodies) of the current tile, the
// tile's packet iterator, and the reset, save and restore of the per-tile
// packet-header state that rate control uses for trial encodings. The
// tile's packet iterator is built with its tree (jpc_enc_pi_create).
#pragma once

#include <cstdint>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "jpc/tree/jpc_enctree.h"

// The most new passes one packet can announce for a code block.
#define JPC_T2ENC_MAXNEWPASSES 164

// Writes n one bits followed by a zero bit (n >= 0). 0, or -1 if a bit could
// not be written.
int jpc_putcommacode(jpc_bitstream_t *out, int n);

// Writes the variable-length code of a number of new passes (1 to 164).
// 0, or -1 for a write failure or a number out of range.
int jpc_putnumnewpasses(jpc_bitstream_t *out, int n);

// Writes all packets of the tile in iterator order. 0 or -1. With pktlens,
// the length of each packet written is appended to it.
int jpc_enc_encpkts(jpc_enc_tile_t *tile, lorq_stream_t *out, std::vector<uint32_t> *pktlens = nullptr);
// Writes one packet of the tile. 0 or -1.
int jpc_enc_encpkt(jpc_enc_tile_t *tile, lorq_stream_t *out, int compno, int rlvlno, int prcno, int lyrno);
// Resets the tier-2 state of the tile; with raflag set, also sets the layer
// of every pass to 0.
void jpc_init_t2state(jpc_enc_tile_t *tile, int raflag);
// Saves and restores the tier-2 state of the whole tile.
void jpc_save_t2state(jpc_enc_tile_t *tile);
void jpc_restore_t2state(jpc_enc_tile_t *tile);

// jpc_enc_encpkt, except that with bodylen given the packet body is not
// written: its length is added to *bodylen. Everything else (header, SOP
// and EPH markers, the blocks' tier-2 state) is as jpc_enc_encpkt leaves it.
// Rate control's trial encodings need only the sizes. 0 or -1.
int jpc_enc_encpkt_sized(jpc_enc_tile_t *tile, lorq_stream_t *out, int compno, int rlvlno, int prcno, int lyrno,
                         long *bodylen);

// The packet-header state of one precinct (its tag trees, and the tier-2
// state of its code blocks) saved beside it, and restored from there. Trials
// on disjoint precincts may run at the same time.
void jpc_save_prcstate(jpc_enc_prc_t *prc);
void jpc_restore_prcstate(jpc_enc_prc_t *prc);
