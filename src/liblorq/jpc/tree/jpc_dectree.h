// The decoder's tile tree: the component geometry and coding parameters a
// tile is built from, and the records of a tile (tile components, resolution
// levels, bands, precincts, code blocks) down to the codeword segments that
// tier-2 fills and tier-1 consumes. Tier-1 and tier-2 work on these records
// without seeing the decoder that builds them (jpc_dec.h).
#pragma once

#include <cstdint>

#include "jpc/cs/jpc_bs.h"
#include "jpc/cs/jpc_cs.h"
#include "jpc/cs/jpc_fix.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

// Objects of the layers that the records own or point to.
struct jpc_mqdec_t;
struct jpc_tagtree_t;
struct jpc_pchglist_t;
struct jpc_pi_t;
struct jpc_tsfb_t;
struct jpc_ppxstab_t;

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

// Upper bound of the memory that the trees of the tiles alive at one time
// may take (coefficients, flags words of tier-1, records): a code stream
// asking for more is refused instead of exhausting the machine.
constexpr uint64_t JPC_DEC_MAXTREEMEM = uint64_t{8} << 30;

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
  int numdecpasses;        // passes tier-1 decoded from the block's first one; set only when the
                           // decoder hands its coefficients on (jpc_dec_t::tilesink)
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

// A rectangle of a grid, half-open.
struct jpc_dec_rect_t {
  int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  int64_t area() const { return empty() ? 0 : (x1 - x0) * (y1 - y0); }
};

// Codeword segments.
jpc_dec_seg_t *jpc_seg_alloc();
void jpc_seg_destroy(jpc_dec_seg_t *seg);
// Links seg after ins (with ins null: at the head of the list).
void jpc_seglist_insert(jpc_dec_seglist_t *list, jpc_dec_seg_t *ins, jpc_dec_seg_t *seg);
void jpc_seglist_remove(jpc_dec_seglist_t *list, jpc_dec_seg_t *seg);

// Builds the code blocks and tag trees of a precinct whose packet headers
// must be read although none of its samples is needed (they are not built
// at set-up), their memory counted in the tile's and in *treemem (the
// decoder's total, bounded). 0 or -1.
int jpc_dec_prc_build(uint64_t *treemem, jpc_dec_tile_t *tile, jpc_dec_rlvl_t *rlvl, jpc_dec_band_t *band,
                      jpc_dec_prc_t *prc);
