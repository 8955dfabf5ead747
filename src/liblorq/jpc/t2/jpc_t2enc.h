// Tier-2 encoder: packets (headers and bodies) of the current tile, the
// tile's packet iterator, and the reset, save and restore of the per-tile
// packet-header state that rate control uses for trial encodings.
//
// jpc_enc_encpkts, jpc_enc_encpkt, jpc_init_t2state, jpc_save_t2state,
// jpc_restore_t2state and jpc_enc_pi_create are declared with the encoder
// records in jpc_enc.h.
#pragma once

#include "jpc/cs/jpc_bs.h"
#include "jpc/enc/jpc_enc.h"

// The most new passes one packet can announce for a code block.
#define JPC_T2ENC_MAXNEWPASSES 164

// Writes n one bits followed by a zero bit (n >= 0). 0, or -1 if a bit could
// not be written.
int jpc_putcommacode(jpc_bitstream_t *out, int n);

// Writes the variable-length code of a number of new passes (1 to 164).
// 0, or -1 for a write failure or a number out of range.
int jpc_putnumnewpasses(jpc_bitstream_t *out, int n);

// jpc_enc_encpkt, except that with bodylen given the packet body is not
// written: its length is added to *bodylen. Everything else (header, SOP
// and EPH markers, the blocks' tier-2 state) is as jpc_enc_encpkt leaves it.
// Rate control's trial encodings need only the sizes. 0 or -1.
int jpc_enc_encpkt_sized(jpc_enc_t *enc, lorq_stream_t *out, int compno, int rlvlno, int prcno, int lyrno,
                         long *bodylen);

// The packet-header state of one precinct (its tag trees, and the tier-2
// state of its code blocks) saved beside it, and restored from there. Trials
// on disjoint precincts may run at the same time.
void jpc_save_prcstate(jpc_enc_prc_t *prc);
void jpc_restore_prcstate(jpc_enc_prc_t *prc);
