// JPEG-2000 code-stream encoder: what its files share beyond jpc_enc.h (the
// helpers of the header writer and the tile transform and step choice that
// the tile loop of jpc_enc.cpp calls). Internal to the encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "base/lorq_owners.h"
#include "jpc/enc/jpc_enc.h"

// ---------------------------------------------------------------------------
// Headers (jpc_enchdr)

// Owner of a marker segment being built.
using jpc_enc_ms_ptr = lorq_owner<jpc_ms_t, jpc_ms_destroy>;

// Writes a marker segment of the given kind without parameters; on failure
// prints msg (when given). 0 or -1.
int jpc_enc_put_simple(jpc_enc_t *enc, lorq_stream_t *out, int type, const char *msg);
// The quantisation and ROI segments of the tile-part header of tile into the
// encoder's scratch stream. 0 or -1.
int jpc_enc_put_tile_qcx(jpc_enc_t *enc, const jpc_enc_tile_t *tile);
// The TLM segments of the main header with the tile-part lengths known so
// far. 0 or -1.
int jpc_enc_put_tlm(jpc_enc_t *enc, lorq_stream_t *out);
// The PLT segments of a tile-part for the packet lengths lens. 0 or -1.
int jpc_enc_put_plt(lorq_stream_t *out, const std::vector<uint32_t> &lens);

// ---------------------------------------------------------------------------
// Tiles and the end of the stream (jpc_enc)

// Writes the encoder's current tile (coded by tier-1) as tile-part tileno:
// its header, rate allocation, the packets; then frees the tile. 0 or -1.
int jpc_enc_puttile(jpc_enc_t *enc, uint32_t tileno);
// Completes the code stream once every tile is out: the TLM lengths (when
// asked for), EOC, the flush. 0, or -1 after a message.
int jpc_enc_finish(jpc_enc_t *enc);

// ---------------------------------------------------------------------------
// Tile transform and step choice (jpc_enctile)

// The quantiser step of a band in its code-stream form and in sample units.
struct jpc_enc_band_step {
  int packed;     // exponent << 11 | mantissa
  double absstep;
};

// The step of a band with the given gain and synthesis weight, its
// exponents for numbits bits, scaled by 2^-stepexpn (real mode).
jpc_enc_band_step jpc_enc_make_band_step(int intmode, int numbits, int gain, jpc_fix_t synweight, int stepexpn);

// Builds tile tileno as the encoder's current tile and brings its samples
// to wavelet coefficients. 0 or -1.
int jpc_enc_tile_transform(jpc_enc_t *enc, uint32_t tileno);
// Quantises the tile-component with the steps scaled by 2^-stepexpn. 0, or
// -1 after a message.
int jpc_enc_quantize_tcmpt(jpc_enc_t *enc, jpc_enc_tcmpt_t *tcmpt, int cmptno, int stepexpn);

struct jpc_enc_stepexpn_range {
  int lo;    // coarsest scale whose exponents can be signalled
  int hi;    // finest scale worth coding (and that tier-1 can hold)
  int pick;  // the choice for the budget
};

// The scale of the steps of the current tile for a budget of budget bytes.
jpc_enc_stepexpn_range jpc_enc_choose_stepexpn(jpc_enc_t *enc, double budget);
// The tile's share of a byte count of the whole image.
double jpc_enc_tile_share(const jpc_enc_cp_t *cp, const jpc_enc_tile_t *tile);
// Bytes of all passes of all code blocks of the tile.
uint64_t jpc_enc_coded_bytes(jpc_enc_tile_t *tile);
