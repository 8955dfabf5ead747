// JPEG-2000 code-stream encoder: coding parameters built from the option
// text, the encoder object and the entry points of the tile pipeline, rate
// control and quantisation. The records a tile is coded through are in
// jpc/tree/jpc_enctree.h.
#pragma once

#include <vector>

#include <cstdint>

#include "jpc/cs/jpc_cs.h"
#include "jpc/jpc_codec.h"
#include "jpc/tree/jpc_enctree.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

// ---------------------------------------------------------------------------
// Encoder object

struct jpc_enc_t {
  lorq_image_t *image;  // not owned
  lorq_stream_t *out;   // not owned
  jpc_enc_cp_t *cp;     // owned
  jpc_enc_tile_t *curtile;  // owned while it exists
  jpc_cstate_t *cstate;     // owned
  uint32_t len;             // bytes written so far
  uint32_t mainbodysize;    // budget after the main header; JPC_ENC_UNLIMITED for none
  jpc_ms_t *mrk;            // marker segment being written (owned)
  lorq_stream_t *tmpstream;  // current tile's scratch stream (owned)
  uint32_t *tilelens;        // length of each tile's tile-part, for TLM (owned), or none
  long tlmoff;               // offset in out of the TLM segments; -1 for none
};

// ---------------------------------------------------------------------------
// Options and parameters

// New coding parameters from the options (read by jpc_enc_optrows) for the
// image, or from the option text (null for none); null after printing the
// reason.
jpc_enc_cp_t *jpc_enc_cp_create(lorq_opts_t *opts, lorq_image_t *image);
jpc_enc_cp_t *jpc_enc_cp_create(const char *optstr, lorq_image_t *image);
void jpc_enc_cp_destroy(jpc_enc_cp_t *cp);
// Converts a rate text ("0.05", or a byte count such as "2000B") into a byte
// count for the given raw size: 0, or -1 for a text that is not a rate.
int jpc_enc_ratestrtosize(const char *s, uint64_t rawsize, uint32_t *size);
// The byte count of a rate r (a fraction of the raw size; above 1: all).
uint32_t jpc_enc_ratetosize(double r, uint64_t rawsize);

// New encoder owning cp (on success); null when memory runs out.
jpc_enc_t *jpc_enc_create(jpc_enc_cp_t *cp, lorq_stream_t *out, lorq_image_t *image);
void jpc_enc_destroy(jpc_enc_t *enc);

// ---------------------------------------------------------------------------
// Tile pipeline

int jpc_enc_encodemainhdr(jpc_enc_t *enc);
int jpc_enc_encodemainbody(jpc_enc_t *enc);

// 16-bit code-stream form of the absolute step size (positive) with the given
// scale exponent.
uint32_t jpc_abstorelstepsize(jpc_fix_t absdelta, int scaleexpn);
// Dead-zone scalar quantisation in place with the absolute step stepsize.
void jpc_quantize(lorq_matrix_t *data, jpc_fix_t stepsize);

// Writes the current tile's packets into its scratch stream. 0 or -1.
int jpc_enc_encodetiledata(jpc_enc_t *enc);
// Assigns the passes of the current tile to numlyrs layers under the
// cumulative budgets cumlens. 0 or -1.
int jpc_enc_rateallocate(jpc_enc_t *enc, int numlyrs, uint32_t *cumlens);

// Codes every code block of the current tile with tier-1. 0, or -1 on
// failure.
int jpc_enc_enccblks(jpc_enc_t *enc);
