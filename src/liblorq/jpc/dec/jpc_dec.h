// JPEG-2000 code-stream decoder: the decoder object, its options, the packed
// packet headers, and the entry points of the decoder, of its marker
// handlers, coding parameters, tile set-up and reconstruction. The records
// of the tile tree are in jpc_dectree.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jpc/cs/jpc_bs.h"
#include "jpc/jpc_codec.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/cs/jpc_fix.h"
#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t2/jpc_t2cod.h"
#include "jpc/t2/jpc_t2dec.h"
#include "jpc/t2/jpc_tagtree.h"
#include "jpc/transform/jpc_tsfb.h"
#include "jpc/tree/jpc_dectree.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

// States of the marker state machine (bit set, so that a table entry can
// name several).
#define JPC_MHSOC 0x0001  // expecting SOC
#define JPC_MHSIZ 0x0002  // expecting SIZ
#define JPC_MH 0x0004     // main header
#define JPC_TPHSOT 0x0008 // expecting SOT or EOC
#define JPC_TPH 0x0010    // tile-part header
#define JPC_MT 0x0020     // finished

// Decoder options.
// The decoder's options, with their defaults.
struct jpc_dec_importopts_t {
  int debug = 0;                 // kept, not otherwise used
  int maxlyrs = JPC_DEC_MAXLYRS;  // packets of this layer and above are discarded
  int maxpkts = -1;              // packets read at most; -1 for no limit
  int numthreads = 1;            // threads that reconstruct the tiles (1: the caller alone)
  int reduce = 0;                // highest resolution levels discarded
  int hasarea = 0;               // 1: only the window areax0.. of the reference grid is decoded
  uint32_t areaxstart = 0;       // the window (x1, y1 exclusive), full-resolution coordinates
  uint32_t areaystart = 0;
  uint32_t areaxend = 0;
  uint32_t areayend = 0;
  int tileno = -1;               // only this tile is decoded; -1 for all
};

// Packed packet headers (PPM, PPT).
struct jpc_ppxstabent_t {
  uint32_t ind;  // Zppm or Zppt
  uint32_t len;
  unsigned char *data;  // owned
};

struct jpc_ppxstab_t {
  int numents;
  int maxents;
  jpc_ppxstabent_t **ents;  // sorted by ind, owned
};

struct jpc_streamlist_t {
  int numstreams;
  int maxstreams;
  lorq_stream_t **streams;  // owned
};

// The decoder: the state that tier-2 reads and updates (the code stream, its
// marker-decoding state, the current tile, the component geometry, the
// limits asked for, the packet count, the tree memory; jpc_t2dec.h, cmpts
// owned here), and the rest of the decoding state.
struct jpc_dec_t : jpc_t2dec_state_t {
  lorq_image_t *image;  // created at the first SOT
  uint32_t xstart;
  uint32_t ystart;
  uint32_t xend;
  uint32_t yend;
  uint32_t tilewidth;
  uint32_t tileheight;
  uint32_t tilexoff;
  uint32_t tileyoff;
  int numhtiles;
  int numvtiles;
  int numtiles;
  jpc_dec_tile_t *tiles;  // numtiles entries, owned
  jpc_dec_cp_t *cp;   // main-header parameters
  int numthreads;  // threads for reconstruction, 1 or more
  int reduce;      // resolution levels discarded
  uint32_t winxstart;  // the part of the reference grid decoded (the image when nothing else is asked)
  uint32_t winystart;
  uint32_t winxend;
  uint32_t winyend;
  int hasarea;     // the request as given (applied once SIZ is known)
  uint32_t areaxstart;
  uint32_t areaystart;
  uint32_t areaxend;
  uint32_t areayend;
  int tileno;
  uint32_t *tlmtiles;  // tile-part index from TLM: tile of each tile-part, in code-stream order, owned
  uint32_t *tlmlens;   // and its length
  int numtlm;
  int maxtlm;
  int tlmok;           // 1 while the index is usable
  int tpno;            // tile-parts seen so far
  int numwantedleft;   // tiles of the window not yet complete (-1: all tiles wanted)
  int ppmseqno;
  int state;  // JPC_MHSOC ...
  jpc_ppxstab_t *ppmstab;
  jpc_streamlist_t *pkthdrstreams;
  bool tpcountchecked;  // the stream was searched for a superfluous tile-part
  int tpcountextra;     // 1: every tile has one tile-part more than announced
  jpc_dec_tile_t **pending;  // complete tiles waiting to be reconstructed together (numthreads entries), owned
  int numpending;
  // When set (transcoding, with one thread), each complete tile stops after
  // tier-1: its code blocks hold the quantised coefficients (ROI shift not
  // undone, nothing dequantised, numdecpasses set) and are handed here
  // instead of being reconstructed and stored. 0, or -1 to stop decoding.
  int (*tilesink)(void *arg, jpc_dec_t *dec, jpc_dec_tile_t *tile);
  void *tilesinkarg;
};

// Marker handler table.
struct jpc_dec_mstabent_t {
  int id;
  int validstates;
  int (*action)(jpc_dec_t *dec, jpc_ms_t *ms);
};


// The options read by the decoder's table (the threads default to the
// library's default); 0, or -1 after a message.
int jpc_dec_parseopts(lorq_opts_t *o, jpc_dec_importopts_t *opts);
jpc_dec_t *jpc_dec_create(const jpc_dec_importopts_t *opts, lorq_stream_t *in);
void jpc_dec_destroy(jpc_dec_t *dec);
int jpc_dec_decode(jpc_dec_t *dec);
const jpc_dec_mstabent_t *jpc_dec_mstab_lookup(uint16_t id);

// Marker handlers: 0 to go on, 1 after EOC, negative on failure.
int jpc_dec_process_soc(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_sot(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_sod(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_eoc(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_siz(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_cod(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_coc(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_rgn(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_qcd(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_qcc(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_poc(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_ppm(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_ppt(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_plt(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_tlm(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_com(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_crg(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_cap(jpc_dec_t *dec, jpc_ms_t *ms);
int jpc_dec_process_unk(jpc_dec_t *dec, jpc_ms_t *ms);

// Coding parameters.
jpc_dec_cp_t *jpc_dec_cp_create(uint16_t numcomps);
jpc_dec_cp_t *jpc_dec_cp_copy(const jpc_dec_cp_t *cp);
void jpc_dec_cp_destroy(jpc_dec_cp_t *cp);
void jpc_dec_cp_resetflags(jpc_dec_cp_t *cp);
int jpc_dec_cp_isvalid(const jpc_dec_cp_t *cp);
int jpc_dec_cp_prepare(jpc_dec_cp_t *cp);
int jpc_dec_cp_setfromcod(jpc_dec_cp_t *cp, const jpc_cod_t *cod);
int jpc_dec_cp_setfromcoc(jpc_dec_cp_t *cp, const jpc_coc_t *coc);
int jpc_dec_cp_setfromcox(jpc_dec_cp_t *cp, jpc_dec_ccp_t *ccp, const jpc_coxcp_t *compparms, int flags);
int jpc_dec_cp_setfromqcd(jpc_dec_cp_t *cp, const jpc_qcd_t *qcd);
int jpc_dec_cp_setfromqcc(jpc_dec_cp_t *cp, const jpc_qcc_t *qcc);
int jpc_dec_cp_setfromqcx(jpc_dec_cp_t *cp, jpc_dec_ccp_t *ccp, const jpc_qcxcp_t *compparms, int flags);
int jpc_dec_cp_setfromrgn(jpc_dec_cp_t *cp, const jpc_rgn_t *rgn);
int jpc_dec_cp_setfrompoc(jpc_dec_cp_t *cp, const jpc_poc_t *poc, int reset);
int jpc_pi_addpchgfrompoc(jpc_pi_t *pi, const jpc_poc_t *poc);
// Step sizes of all 3 * numrlvls - 2 bands from the reference one; 0, or -1
// when an exponent would fall below 0.
int jpc_dec_calcstepsizes(uint16_t refstepsize, int numrlvls, uint16_t *stepsizes);

// Packed packet-header tables and stream lists.
jpc_ppxstab_t *jpc_ppxstab_create();
void jpc_ppxstab_destroy(jpc_ppxstab_t *tab);
int jpc_ppxstab_grow(jpc_ppxstab_t *tab, int maxents);
int jpc_ppxstab_insert(jpc_ppxstab_t *tab, jpc_ppxstabent_t *ent);
jpc_ppxstabent_t *jpc_ppxstabent_create();
void jpc_ppxstabent_destroy(jpc_ppxstabent_t *ent);
jpc_streamlist_t *jpc_ppmstabtostreams(jpc_ppxstab_t *tab);
int jpc_pptstabwrite(lorq_stream_t *out, jpc_ppxstab_t *tab);
jpc_streamlist_t *jpc_streamlist_create();
void jpc_streamlist_destroy(jpc_streamlist_t *list);
int jpc_streamlist_insert(jpc_streamlist_t *list, int streamno, lorq_stream_t *stream);
lorq_stream_t *jpc_streamlist_remove(jpc_streamlist_t *list, int streamno);
lorq_stream_t *jpc_streamlist_get(jpc_streamlist_t *list, int streamno);
int jpc_streamlist_numstreams(const jpc_streamlist_t *list);

// The part of an image component that the decoder produces: the window
// asked for on the component's sampling grid, at the resolution asked for.
jpc_dec_rect_t jpc_dec_imagewin(const jpc_dec_t *dec, const jpc_dec_cmpt_t *cmpt);

// The part of band orient (JPC_TSFB_LL ...) of level r that the synthesis of
// the level's window reads: the low-pass or high-pass samples of the window
// in each direction, in band coordinates.
jpc_dec_rect_t jpc_dec_band_window(const jpc_dec_rlvl_t *rlvl, int r, int orient);
// A view of the coefficient matrix m over loc (of its own coordinates),
// addressed by band coordinates from (bx, by); null when loc is empty or
// memory runs out (*fail set for the latter).
lorq_matrix_t *jpc_dec_band_view(lorq_seq2d_t *m, const jpc_dec_rect_t &loc, int64_t bx, int64_t by, bool *fail);

// Tile set-up, reconstruction and release.
int jpc_dec_tileinit(jpc_dec_t *dec, jpc_dec_tile_t *tile);
int jpc_dec_tiledecode(jpc_dec_t *dec, jpc_dec_tile_t *tile);
// Queues a tile whose tile-parts have all been read for reconstruction
// together with others (as many as the decoder has threads), and
// reconstructs the queue when it is full. 0 or -1.
int jpc_dec_tilequeue(jpc_dec_t *dec, jpc_dec_tile_t *tile);
// Reconstructs the queued tiles (in parallel), writes them into the image in
// the order they were queued and releases them. 0 or -1.
int jpc_dec_tileflush(jpc_dec_t *dec);
int jpc_dec_tilefini(jpc_dec_t *dec, jpc_dec_tile_t *tile);
jpc_fix_t jpc_calcabsstepsize(int stepsize, int numbits);
void jpc_dequantize(lorq_matrix_t *x, jpc_fix_t absstepsize);
void jpc_undo_roi(lorq_matrix_t *x, int roishift, int bgshift, int numbps);
int jpc_dec_dump(jpc_dec_t *dec, FILE *out);
