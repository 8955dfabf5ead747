// Tier-2 decoder: reads the packets of a tile-part in the order of the tile's
// packet iterator, decodes their headers (code-block inclusion, missing bit
// planes, new coding passes, codeword-segment lengths) and moves the packet
// bodies into the codeword segments of the code blocks.
#pragma once

#include <cstdint>

#include "jpc/cs/jpc_bs.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/t2/jpc_t2cod.h"
#include "jpc/tree/jpc_dectree.h"
#include "lorq/lorq_stream.h"

// What tier-2 reads and updates of the decoder's state (the decoder record
// extends it).
struct jpc_t2dec_state_t {
  lorq_stream_t *in;  // the code stream, not owned
  jpc_cstate_t *cstate;
  jpc_dec_tile_t *curtile;  // the tile whose tile-part is read
  int numcomps;
  jpc_dec_cmpt_t *cmpts;  // numcomps entries
  int maxlyrs;            // packets of this layer and above are discarded
  int maxpkts;            // packets read at most; -1 for no limit
  int numpkts;            // packets read so far over the whole code stream
  long curtileendoff;     // offset in `in` just past the current tile-part; 0 unknown
  uint64_t treemem;       // memory of the trees of the tiles set up and not yet released
};

// Reads the packets of the current tile-part; 0 when the tile-part ends
// normally or the packet limit is reached, nonzero on failure.
int jpc_dec_decodepkts(jpc_t2dec_state_t *dec, lorq_stream_t *pkthdrstream, lorq_stream_t *in);

// The tile's packet iterator before its progression changes are added and it
// is initialised; null when memory runs out.
jpc_pi_t *jpc_dec_pi_create(jpc_t2dec_state_t *dec, jpc_dec_tile_t *tile);

// The most bit planes a code block can carry: an ROI up-shift of 255 (RGN)
// above a band of 7 guard bits and a step-size exponent of 31. Headers that
// announce more missing bit planes, or more passes than these bit planes
// allow, are corrupt.
#define JPC_T2DEC_MAXBPS (255 + 7 + 31 - 1)
#define JPC_T2DEC_MAXPASSES (3 * JPC_T2DEC_MAXBPS - 2)

// Reads one packet of the current tile: header bits from pkthdrstream, SOP
// marker segment and body from in. pktlen is the packet's length from PLT
// (-1 when unknown), used to pass over a packet that the window does not
// need without reading its header. 0 on success, -1 on failure.
int jpc_dec_decodepkt(jpc_t2dec_state_t *dec, lorq_stream_t *pkthdrstream, lorq_stream_t *in, int compno,
                      int rlvlno, int prcno, int lyrno, long pktlen = -1);

// The next marker code of the stream without consuming it: the code when the
// next two bytes form one from 0xff80 up, 0 for other data, -1 when fewer than
// two bytes remain.
int jpc_dec_lookahead(lorq_stream_t *in);

// The number of 1 bits before the first 0 bit; -1 when the data run out or
// the run reaches 32 bits (longer than any packet-header field can use).
int jpc_getcommacode(jpc_bitstream_t *in);

// The number of new coding passes of a code block (1 to 164); -1 when the
// data run out.
int jpc_getnumnewpasses(jpc_bitstream_t *in);
