// Tier-2 decoder: reads the packets of a tile-part in the order of the tile's
// packet iterator, decodes their headers (code-block inclusion, missing bit
// planes, new coding passes, codeword-segment lengths) and moves the packet
// bodies into the codeword segments of the code blocks.
//
// jpc_dec_decodepkts and jpc_dec_pi_create are declared with the decoder
// records in jpc_dec.h.
#pragma once

#include "jpc/cs/jpc_bs.h"
#include "jpc/dec/jpc_dec.h"
#include "lorq/lorq_stream.h"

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
int jpc_dec_decodepkt(jpc_dec_t *dec, lorq_stream_t *pkthdrstream, lorq_stream_t *in, int compno,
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
