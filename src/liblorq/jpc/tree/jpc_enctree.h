// JPEG-2000 encoder's tile tree: the coding parameters a tile is built
// from, the records one tile is coded through (tile, tile-components,
// resolution levels, bands, precincts, code blocks, coding passes), their
// construction from the image's samples and the tile's packet iterator.
// Tier-1 and tier-2 work on these records; the encoder that drives them
// (jpc/enc) sits above.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jpc/cs/jpc_bs.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/cs/jpc_fix.h"
#include "jpc/t1/jpc_mqenc.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t2/jpc_t2cod.h"
#include "jpc/t2/jpc_tagtree.h"
#include "jpc/transform/jpc_tsfb.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

// Capacity of the per-component step-size table (one entry per band).
#define JPC_ENC_MAXSTEPSIZES 100
// Capacity of the per-level precinct tables.
#define JPC_ENC_MAXRLVLS 33

// Byte budget meaning "no limit" (lossless coding).
#define JPC_ENC_UNLIMITED UINT32_MAX

// Tile coding style bits (tcp csty).
#define JPC_ENC_SOP JPC_COD_SOP
#define JPC_ENC_EPH JPC_COD_EPH

// ---------------------------------------------------------------------------
// Coding parameters

// Per-component parameters.
struct jpc_enc_ccp_t {
  uint8_t sampgrdstepx;  // sampling steps on the reference grid
  uint8_t sampgrdstepy;
  uint8_t sampgrdsubstepx;  // always 0
  uint8_t sampgrdsubstepy;
  uint8_t prec;  // bits per sample
  int sgnd;      // 1 if signed
  uint16_t numstepsizes;
  uint16_t stepsizes[JPC_ENC_MAXSTEPSIZES];  // QCD/QCC form, band order
  uint8_t roishift;  // region-of-interest up-shift (RGN); 0 for none
};

// Tile coding parameters (the same for every tile).
struct jpc_enc_tcp_t {
  int intmode;         // 1 integer (reversible), 0 real (irreversible)
  uint8_t csty;        // JPC_ENC_SOP, JPC_ENC_EPH
  uint8_t prg;         // progression order code
  uint8_t mctid;       // JPC_MCT_NONE, JPC_MCT_ICT, JPC_MCT_RCT
  uint16_t numlyrs;    // quality layers
  jpc_fix_t *ilyrrates;  // numlyrs - 1 rates of the intermediate layers (owned)
};

// Tile-component coding parameters (the same for every component).
struct jpc_enc_tccp_t {
  uint8_t csty;       // JPC_COX_PRT when precinct sizes are explicit
  uint8_t maxrlvls;   // resolution levels (decomposition levels + 1)
  uint16_t cblkwidthexpn;  // log2 of the nominal code-block size
  uint16_t cblkheightexpn;
  uint8_t cblksty;    // JPC_COX_LAZY ... JPC_COX_SEGSYM
  uint8_t qmfbid;     // JPC_COX_INS (9/7) or JPC_COX_RFT (5/3)
  uint16_t prcwidthexpns[JPC_ENC_MAXRLVLS];  // log2 of the precinct size per level
  uint16_t prcheightexpns[JPC_ENC_MAXRLVLS];
  uint8_t numgbits;   // guard bits
};

struct jpc_enc_cp_t {
  int debug;  // stored only
  uint32_t imgareatlx;  // image area offset on the reference grid
  uint32_t imgareatly;
  uint32_t refgrdwidth;  // reference grid size
  uint32_t refgrdheight;
  uint32_t tilegrdoffx;  // tile grid offset
  uint32_t tilegrdoffy;
  uint32_t tilewidth;  // nominal tile size
  uint32_t tileheight;
  uint32_t numhtiles;
  uint32_t numvtiles;
  uint32_t numtiles;
  uint16_t numcmpts;
  jpc_enc_ccp_t *ccps;  // numcmpts entries (owned)
  jpc_enc_tcp_t tcp;
  jpc_enc_tccp_t tccp;
  uint32_t totalsize;  // byte budget of the code stream; JPC_ENC_UNLIMITED for none
  uint64_t rawsize;    // size of the uncompressed image
  int stepexpn;        // real mode: the main header's steps are the base steps times 2^-stepexpn
  int numthreads;      // threads that code the tiles (1: the caller alone)
  int plt;             // 1: PLT packet lengths in every tile-part header
  int tlm;             // 1: a TLM tile-part index in the main header
  int givensteps;      // 1: the components' step sizes are given (transcoding), not derived from stepexpn
  jpc_enc_tccp_t *cmpttccps;  // numcmpts entries when components differ in their coding style (COC; tccp
                              // then holds component 0's), or null when tccp is every component's (owned)
};

// The coding style of component c.
inline const jpc_enc_tccp_t *jpc_enc_cmpttccp(const jpc_enc_cp_t *cp, int c) {
  return cp->cmpttccps ? &cp->cmpttccps[c] : &cp->tccp;
}

// ---------------------------------------------------------------------------
// Tile tree

struct jpc_enc_tile_t;
struct jpc_enc_tcmpt_t;
struct jpc_enc_rlvl_t;
struct jpc_enc_band_t;
struct jpc_enc_prc_t;
struct jpc_enc_cblk_t;

// One coding pass of a code block.
struct jpc_enc_pass_t {
  int start;  // offset of the pass's data in the block's stream
  int end;    // truncation point: bytes needed to decode up to this pass
  int type;   // JPC_SEG_MQ or JPC_SEG_RAW
  int term;   // 1 if the segment is terminated after this pass
  jpc_mqencstate_t mqencstate;  // MQ registers just after the pass
  int lyrno;       // layer carrying the pass; -1 for none
  double rdslope;  // rate-distortion slope
  double wmsedec;  // weighted squared-error reduction of this pass
  double cumwmsedec;  // sum of wmsedec up to and including this pass
  int64_t nmsedec;    // unweighted error reduction (jpc_fix_t units)
  int htoff;          // HT block: where the cleanup segment is in the block's bytes
  int htlen;          // HT block: its length
  int htrefoff;       // HT block: the refinement segment (SigProp and MagRef passes), where and
  int htreflen;       //   how long (0 without those passes)
  int htnumpasses;    // HT block: the coding passes sent: 1 cleanup, 2 with SigProp, 3 with MagRef too
  int htplane;        // HT block: the bit plane of the cleanup pass, from the block's top (0)
};

struct jpc_enc_cblk_t {
  int numpasses;
  jpc_enc_pass_t *passes;  // owned
  int numencpasses;        // passes already sent in packets
  int numimsbs;            // missing most significant bit planes
  int numlenbits;          // Lblock of the packet header
  unsigned char *bytes;    // coded bytes of all passes, exactly numbytes (owned; null when none)
  int numbytes;
  lorq_matrix_t *data;     // view into the band's coefficients (owned view)
  int numbps;              // magnitude bit planes of the block
  jpc_enc_pass_t *curpass;  // next pass to send; null when none is left
  jpc_enc_prc_t *prc;       // parent
  jpc_enc_pass_t *savedcurpass;  // copies kept while rate control tries a layer
  int savednumlenbits;
  int savednumencpasses;
  double stopslope;  // tier-1 stops after a bit plane whose slope falls below this; 0: codes every pass
  bool ht;           // coded by the HT coder: each pass an HT set (a cleanup pass at its own bit plane
                     // and up to two refinement passes), an alternative to the others (see
                     // jpc_t1enc_htencode)
};

struct jpc_enc_prc_t {
  uint32_t tlx;  // bounds in band coordinates
  uint32_t tly;
  uint32_t brx;
  uint32_t bry;
  int numhcblks;
  int numvcblks;
  int numcblks;
  jpc_enc_cblk_t *cblks;     // numcblks entries, or null (owned)
  jpc_tagtree_t *incltree;   // first layer of inclusion per code block (owned)
  jpc_tagtree_t *nlibtree;   // missing bit planes per code block (owned)
  jpc_enc_band_t *band;      // parent
  jpc_tagtree_t *savincltree;  // save areas of the same shape (owned)
  jpc_tagtree_t *savnlibtree;
};

struct jpc_enc_band_t {
  jpc_enc_prc_t *prcs;   // numprcs of the level, or null (owned)
  lorq_matrix_t *data;   // view of the band's coefficients in band coordinates; null when empty
  int orient;            // JPC_TSFB_LL ... JPC_TSFB_HH
  int numbps;            // maximum number of magnitude bit planes (Mb)
  jpc_fix_t absstepsize;  // quantiser step (fixed point, truncated)
  double absstep;         // quantiser step in sample units, exactly as the code stream gives it
  int stepsize;           // the step in its code-stream form
  jpc_fix_t synweight;    // synthesis energy weight
  int analgain;           // log2 of the nominal gain
  jpc_enc_rlvl_t *rlvl;   // parent
  bool wide;              // integer coefficients too deep for tier-1's 6 fraction bits in 32 bits: data keeps
                          // them plain, tier-1 adds the fraction bits in 64
};

struct jpc_enc_rlvl_t {
  uint32_t tlx;  // bounds at this resolution
  uint32_t tly;
  uint32_t brx;
  uint32_t bry;
  int prcwidthexpn;  // precinct size exponents
  int prcheightexpn;
  int numhprcs;
  int numvprcs;
  int numprcs;
  int cbgwidthexpn;  // precinct size as seen inside a band
  int cbgheightexpn;
  uint16_t cblkwidthexpn;  // code-block size exponents
  uint16_t cblkheightexpn;
  int numbands;
  jpc_enc_band_t *bands;  // numbands entries, or null when the level is empty (owned)
  jpc_enc_tcmpt_t *tcmpt;  // parent
};

struct jpc_enc_tcmpt_t {
  int numrlvls;
  jpc_enc_rlvl_t *rlvls;  // owned
  lorq_matrix_t *data;    // samples in tile-component coordinates, transformed in place (owned)
  int qmfbid;
  int numbands;           // 3 * numrlvls - 2
  jpc_tsfb_t *tsfb;       // owned
  jpc_fix_t synweight;    // multicomponent synthesis weight
  int prcwidthexpns[JPC_ENC_MAXRLVLS];
  int prcheightexpns[JPC_ENC_MAXRLVLS];
  int cblkwidthexpn;
  int cblkheightexpn;
  int csty;
  int cblksty;
  int numstepsizes;
  uint16_t stepsizes[JPC_ENC_MAXSTEPSIZES];  // per band, band order
  int roishift;          // region-of-interest up-shift in this tile (a tile-part RGN where it is not the main header's)
  jpc_enc_tile_t *tile;  // parent
};

struct jpc_enc_tile_t {
  uint32_t tileno;  // raster order from 0
  uint32_t tlx;     // bounds on the reference grid (end exclusive)
  uint32_t tly;
  uint32_t brx;
  uint32_t bry;
  uint8_t csty;  // JPC_ENC_SOP, JPC_ENC_EPH
  uint8_t prg;
  int numlyrs;
  uint8_t mctid;
  jpc_pi_t *pi;  // packet iterator, created by tier-2 (owned)
  int intmode;
  uint32_t *lyrsizes;  // cumulative byte budget after each layer (owned)
  int numtcmpts;
  jpc_enc_tcmpt_t *tcmpts;  // owned
  uint32_t rawsize;  // the tile's share of the raw size
  bool nodist;       // nothing reads the passes' distortion (one layer without a budget): tier-1 skips it
  uint32_t stopbudget;  // bytes the tile's passes can have at most, for stopping tier-1 early; JPC_ENC_UNLIMITED: none
};

// Calls f(tcmpt, band, prc) on every precinct of the tile that holds code
// blocks (levels with bands, bands with samples), in component, level, band
// and precinct order; stops at the first call returning non-zero and
// returns that value (0 when all are visited).
template <class F>
int jpc_enc_walkprcs(jpc_enc_tile_t *tile, F f) {
  for (int c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    for (int r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      if (!rlvl->bands) continue;
      for (int b = 0; b < rlvl->numbands; ++b) {
        jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data || !band->prcs) continue;
        for (int p = 0; p < rlvl->numprcs; ++p) {
          jpc_enc_prc_t *prc = &band->prcs[p];
          if (!prc->cblks || prc->numcblks <= 0) continue;
          if (const int ret = f(tcmpt, band, prc)) return ret;
        }
      }
    }
  }
  return 0;
}

// Builds the tree of tile tileno with its samples read from the image (with
// no image, the coefficients are left for the caller to fill); null after
// freeing what was built when memory runs out or a read fails.
jpc_enc_tile_t *jpc_enc_tile_create(jpc_enc_cp_t *cp, lorq_image_t *image, int tileno);
// Frees the tree with everything tier-1 and tier-2 attached to it.
void jpc_enc_tile_destroy(jpc_enc_tile_t *tile);
// Frees the code blocks' coding results and the coefficients of a tile that
// is done with, shared among numthreads threads (nothing with one); the
// rest goes with jpc_enc_tile_destroy.
void jpc_enc_tile_release(jpc_enc_tile_t *tile, int numthreads);
// Frees what coding left in a code block (its passes and bytes), keeping
// its samples; the block can be coded again.
void jpc_enc_cblk_release(jpc_enc_cblk_t *cblk);

// Rate-distortion slopes of the passes of a code block (convex hull), for
// tier-1's early stop and rate control.
void jpc_enc_calcrdslopes(jpc_enc_cblk_t *cblk);
// The tile's packet iterator; null when memory runs out.
jpc_pi_t *jpc_enc_pi_create(jpc_enc_cp_t *cp, jpc_enc_tile_t *tile);

// Debug listings of the tile's tree and of the layers its passes went to.
void jpc_enc_dump(jpc_enc_tile_t *tile);
void jpc_enc_dump_layeringinfo(jpc_enc_tile_t *tile);
