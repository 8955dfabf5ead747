// JPEG-2000 code-stream decoder: the decoder object, the coding parameters of
// the main header and of each tile, the tile tree (tile components, resolution
// levels, bands, precincts, code blocks) down to the codeword segments that
// tier-2 fills and tier-1 consumes, and the entry points of the decoder.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jpc/cs/jpc_bs.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/cs/jpc_fix.h"
#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t2/jpc_t2cod.h"
#include "jpc/t2/jpc_tagtree.h"
#include "jpc/transform/jpc_tsfb.h"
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

// Tile states.
#define JPC_TILE_INIT 0
#define JPC_TILE_ACTIVE 1
#define JPC_TILE_DONE 3

// Marks of jpc_dec_cp_t::flags.
#define JPC_CSET 0x0001  // a COD has been seen
#define JPC_QSET 0x0002  // a QCD has been seen

// Marks of jpc_dec_ccp_t::flags.
#define JPC_CCP_CSET 0x0001  // coding-style values set
#define JPC_CCP_QSET 0x0002  // quantisation values set
#define JPC_COC 0x0004       // set by a COC
#define JPC_QCC 0x0008       // set by a QCC

// Capacity of the step-size table of a component.
#define JPC_DEC_MAXSTEPSIZES 100

// Layer limit of tier-1 (segments of a higher layer are not decoded).
#define JPC_DEC_MAXLYRS 16384

// Decoder options.
struct jpc_dec_importopts_t {
  int debug;    // kept, not otherwise used
  int maxlyrs;  // packets of this layer and above are discarded
  int maxpkts;  // packets read at most; -1 for no limit
  int numthreads;  // threads that reconstruct the tiles (1: the caller alone)
  int reduce;      // highest resolution levels discarded
  int hasarea;     // 1: only the window areax0.. of the reference grid is decoded
  uint32_t areaxstart;  // the window (x1, y1 exclusive), full-resolution coordinates
  uint32_t areaystart;
  uint32_t areaxend;
  uint32_t areayend;
  int tileno;      // only this tile is decoded; -1 for all
};

// Image component geometry from SIZ.
struct jpc_dec_cmpt_t {
  uint32_t hstep;  // XRsiz
  uint32_t vstep;  // YRsiz
  uint32_t width;  // ceil(xend / hstep) - ceil(xstart / hstep)
  uint32_t height;
  uint16_t prec;
  int sgnd;
  uint32_t hsubstep;  // 0, not otherwise used
  uint32_t vsubstep;
};

// Coding parameters of one component.
struct jpc_dec_ccp_t {
  int flags;               // JPC_CCP_CSET, JPC_CCP_QSET, JPC_COC, JPC_QCC
  uint8_t csty;            // JPC_COX_PRT: explicit precinct sizes
  uint8_t numrlvls;        // decomposition levels + 1
  uint8_t cblkwidthexpn;   // log2 of the nominal code-block size
  uint8_t cblkheightexpn;
  uint8_t qmfbid;          // JPC_COX_INS or JPC_COX_RFT
  uint8_t qsty;            // JPC_QCX_NOQNT, JPC_QCX_SIQNT, JPC_QCX_SEQNT
  uint16_t numstepsizes;
  uint16_t stepsizes[JPC_DEC_MAXSTEPSIZES];  // packed: exponent << 11 | mantissa
  uint8_t numguardbits;
  uint8_t roishift;        // from RGN
  uint8_t cblkctx;         // code-block style bits (JPC_COX_LAZY ...)
  uint8_t prcwidthexpns[JPC_MAXRLVLS];
  uint8_t prcheightexpns[JPC_MAXRLVLS];
};

// Coding parameters of the main header or of a tile.
struct jpc_dec_cp_t {
  int flags;                  // JPC_CSET, JPC_QSET
  jpc_pchglist_t *pchglist;   // progression changes from POC, owned
  uint8_t prgord;             // progression order
  uint16_t numlyrs;
  uint8_t mctid;              // 0 none, 1 ICT, 2 RCT
  uint8_t csty;               // JPC_COD_SOP | JPC_COD_EPH
  int numcomps;
  jpc_dec_ccp_t *ccps;        // numcomps entries, owned
};

// A codeword segment: the data of one or more consecutive coding passes that
// are terminated together.
struct jpc_dec_seg_t {
  jpc_dec_seg_t *next;
  jpc_dec_seg_t *prev;
  int passno;             // first pass of the segment; -1 until set
  int numpasses;          // passes whose data have arrived
  int maxpasses;          // passes the segment can hold
  int type;               // JPC_SEG_MQ or JPC_SEG_RAW; 0 until set
  unsigned char *data;    // the segment's bytes received so far, owned
  int len;                // bytes in data
  int cap;                // bytes allocated for data
  lorq_stream_t *stream;  // when set, a memory stream holding the segment's
                          // bytes instead of data, owned
  int cnt;                // byte count still to be read from the packet body
  int complete;           // 1 once all maxpasses passes have arrived
  int lyrno;              // layer that last contributed; -1 until set
};

struct jpc_dec_seglist_t {
  jpc_dec_seg_t *head;
  jpc_dec_seg_t *tail;
};

// Decoding state of one code block.
struct jpc_dec_cblk_t {
  int numpasses;           // passes received over all layers
  jpc_dec_seglist_t segs;  // segments not yet decoded, in pass order, owned
  jpc_dec_seg_t *curseg;   // the segment receiving passes
  int numimsbs;            // missing most significant bit planes
  int numlenbits;          // Lblock
  int firstpassno;         // first pass of the code block; -1 until included
  jpc_mqdec_t *mqdec;      // created on first use, owned
  jpc_bitstream_t *nulldec;  // reader of the raw segment being decoded
  lorq_matrix_t *flags;    // tier-1 state, one word per stripe column ((h + 3) / 4 + 2 rows of
                           // w + 2 words); created on first use, freed once the block has no
                           // segments left
  lorq_matrix_t *data;     // view into the band's coefficients over the part of the block that is
                           // reconstructed (the whole block unless a window cuts it), owned view;
                           // none when no sample of the block is needed
  uint32_t xstart;         // the code block's extent within the band
  uint32_t ystart;
  uint32_t xend;
  uint32_t yend;
  int64_t discardcnt;      // body bytes of the current packet that are skipped (block not needed)
};

struct jpc_dec_prc_t {
  uint32_t xstart;  // extent within the band
  uint32_t ystart;
  uint32_t xend;
  uint32_t yend;
  int numhcblks;
  int numvcblks;
  int numcblks;
  jpc_dec_cblk_t *cblks;  // none for an empty precinct
  jpc_tagtree_t *incltagtree;
  jpc_tagtree_t *numimsbstagtree;
  int wanted;  // some sample of the precinct is reconstructed; otherwise its code blocks are
               // built only if a packet header has to be read
};

struct jpc_dec_band_t {
  jpc_dec_prc_t *prcs;   // numprcs of the level; none for an empty band
  lorq_seq2d_t *data;    // view of the component matrix in band coordinates
  int orient;            // JPC_TSFB_LL ...
  uint16_t stepsize;     // packed
  jpc_fix_t absstepsize;
  int numbps;            // magnitude bit planes
  int analgain;          // log2 of the nominal gain
  int roishift;
};

struct jpc_dec_rlvl_t {
  int numbands;           // 1 for level 0, else 3
  jpc_dec_band_t *bands;  // none for an empty level
  uint32_t xstart;
  uint32_t ystart;
  uint32_t xend;
  uint32_t yend;
  int prcwidthexpn;
  int prcheightexpn;
  int numhprcs;
  int numvprcs;
  int numprcs;
  int cbgwidthexpn;   // precinct exponents inside this level's bands
  int cbgheightexpn;
  int cblkwidthexpn;  // code-block exponents in use
  int cblkheightexpn;
  // The part of the level that is reconstructed (empty above the tile
  // component's top level and where the window misses the component), and,
  // when the component is reconstructed by windows, the coefficients of that
  // region (owned): the low-pass samples of each direction first, as the
  // one-level synthesis expects them.
  uint32_t winxstart;
  uint32_t winystart;
  uint32_t winxend;
  uint32_t winyend;
  lorq_seq2d_t *windata;
};

struct jpc_dec_tcomp_t {
  uint32_t xstart;  // the tile on the component's grid
  uint32_t ystart;
  uint32_t xend;
  uint32_t yend;
  lorq_seq2d_t *data;  // sample matrix indexed by these coordinates (at the resolution of
                       // toprlvl); with a window, the reconstructed region of toprlvl
  int numrlvls;        // 0 until set up
  int toprlvl;         // the level reconstructed: numrlvls - 1 - the levels discarded
  int windowed;        // 1: reconstructed level by level in per-level buffers sized to the
                       // window's support; 0: the whole level toprlvl in place in data
  uint32_t winxstart;  // the part of level toprlvl that goes into the image (empty: none)
  uint32_t winystart;
  uint32_t winxend;
  uint32_t winyend;
  jpc_dec_rlvl_t *rlvls;
  jpc_tsfb_t *tsfb;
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

struct jpc_dec_tile_t {
  int state;  // JPC_TILE_*
  uint32_t xstart;  // on the reference grid
  uint32_t ystart;
  uint32_t xend;
  uint32_t yend;
  jpc_ppxstab_t *pptstab;        // PPT data of the current tile-part
  lorq_stream_t *pkthdrstream;   // packet headers from PPM/PPT, owned, or none
  long pkthdrstreampos;          // 0, not otherwise used
  jpc_dec_cp_t *cp;              // owned
  jpc_dec_tcomp_t *tcomps;       // one per component, owned
  int partno;                    // next expected tile-part number
  int numparts;                  // 0 while unknown
  int realmode;                  // 1: reconstruction in fixed point
  jpc_pi_t *pi;                  // owned
  uint64_t treemem;              // memory of the tile's tree, counted in the decoder's total
  int wanted;                    // some sample of the tile lies in the window
  uint32_t *pktlens;             // packet lengths from PLT, in packet order over the tile-parts, owned
  int numpktlens;
  int maxpktlens;
  int pltstart;                  // index in pktlens of the current tile-part's first packet
};

struct jpc_dec_t {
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
  jpc_dec_tile_t *curtile;
  int numcomps;
  lorq_stream_t *in;  // not owned
  jpc_dec_cp_t *cp;   // main-header parameters
  int maxlyrs;
  int maxpkts;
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
  int numpkts;  // packets read so far over the whole code stream
  int ppmseqno;
  int state;  // JPC_MHSOC ...
  jpc_dec_cmpt_t *cmpts;  // numcomps entries, owned
  jpc_ppxstab_t *ppmstab;
  jpc_streamlist_t *pkthdrstreams;
  long curtileendoff;  // offset in `in` just past the current tile-part; 0 unknown
  bool tpcountchecked;  // the stream was searched for a superfluous tile-part
  int tpcountextra;     // 1: every tile has one tile-part more than announced
  jpc_cstate_t *cstate;
  uint64_t treemem;  // memory of the trees of the tiles set up and not yet released
  jpc_dec_tile_t **pending;  // complete tiles waiting to be reconstructed together (numthreads entries), owned
  int numpending;
};

// Marker handler table.
struct jpc_dec_mstabent_t {
  int id;
  int validstates;
  int (*action)(jpc_dec_t *dec, jpc_ms_t *ms);
};

// The decoder: returns the image (owned by the caller) or null.
lorq_image_t *jpc_decode(lorq_stream_t *in, const char *optstr);

int jpc_dec_parseopts(const char *optstr, jpc_dec_importopts_t *opts);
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

// A rectangle of a grid, half-open.
struct jpc_dec_rect_t {
  int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  int64_t area() const { return empty() ? 0 : (x1 - x0) * (y1 - y0); }
};

// The part of an image component that the decoder produces: the window
// asked for on the component's sampling grid, at the resolution asked for.
jpc_dec_rect_t jpc_dec_imagewin(const jpc_dec_t *dec, const jpc_dec_cmpt_t *cmpt);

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

// Builds the code blocks and tag trees of a precinct whose packet headers
// must be read although none of its samples is needed (they are not built
// at set-up). 0 or -1.
int jpc_dec_prc_build(jpc_dec_t *dec, jpc_dec_tile_t *tile, jpc_dec_rlvl_t *rlvl, jpc_dec_band_t *band,
                      jpc_dec_prc_t *prc);

// Codeword segments.
jpc_dec_seg_t *jpc_seg_alloc();
void jpc_seg_destroy(jpc_dec_seg_t *seg);
// Links seg after ins (with ins null: at the head of the list).
void jpc_seglist_insert(jpc_dec_seglist_t *list, jpc_dec_seg_t *ins, jpc_dec_seg_t *seg);
void jpc_seglist_remove(jpc_dec_seglist_t *list, jpc_dec_seg_t *seg);

// Tier-1 (jpc_t1dec.cpp): decodes every code block of the tile; 0 or -1.
int jpc_dec_decodecblks(jpc_dec_t *dec, jpc_dec_tile_t *tile);

// Tier-2 (jpc_t2dec.cpp): reads the packets of the current tile-part; 0 when
// the tile-part ends normally or the packet limit is reached, nonzero on
// failure.
int jpc_dec_decodepkts(jpc_dec_t *dec, lorq_stream_t *pkthdrstream, lorq_stream_t *in);
// The tile's packet iterator before its progression changes are added and it
// is initialised; null when memory runs out.
jpc_pi_t *jpc_dec_pi_create(jpc_dec_t *dec, jpc_dec_tile_t *tile);
