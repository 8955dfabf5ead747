// JPEG-2000 code-stream decoder: the entry point, the decoder object and its
// marker state machine, tile set-up and reconstruction.

#include "jpc/dec/jpc_dec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jpc/cs/jpc_fix.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/transform/jpc_mct.h"
#include "jpc/transform/jpc_simd.h"
#include "jpc/t1/jpc_t1dec.h"
#include "jpc/t2/jpc_t2dec.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_tvp.h"

// ---------------------------------------------------------------------------
// Codeword segments
// ---------------------------------------------------------------------------

jpc_dec_seg_t *jpc_seg_alloc() {
  auto *seg = static_cast<jpc_dec_seg_t *>(lorq_malloc(sizeof(jpc_dec_seg_t)));
  if (!seg) return nullptr;
  seg->next = nullptr;
  seg->prev = nullptr;
  seg->passno = -1;
  seg->numpasses = 0;
  seg->maxpasses = 0;
  seg->type = JPC_SEG_INVALID;
  seg->data = nullptr;
  seg->len = 0;
  seg->cap = 0;
  seg->stream = nullptr;
  seg->cnt = 0;
  seg->complete = 0;
  seg->lyrno = -1;
  return seg;
}

void jpc_seg_destroy(jpc_dec_seg_t *seg) {
  if (!seg) return;
  if (seg->stream) lorq_stream_close(seg->stream);
  lorq_free(seg->data);
  lorq_free(seg);
}

void jpc_seglist_insert(jpc_dec_seglist_t *list, jpc_dec_seg_t *ins, jpc_dec_seg_t *seg) {
  if (ins) {
    seg->prev = ins;
    seg->next = ins->next;
    if (ins->next) ins->next->prev = seg;
    else list->tail = seg;
    ins->next = seg;
  } else {
    // No predecessor: the segment goes to the front, so that nothing already
    // in the list is lost.
    seg->prev = nullptr;
    seg->next = list->head;
    if (list->head) list->head->prev = seg;
    else list->tail = seg;
    list->head = seg;
  }
}

void jpc_seglist_remove(jpc_dec_seglist_t *list, jpc_dec_seg_t *seg) {
  if (seg->prev) seg->prev->next = seg->next;
  else list->head = seg->next;
  if (seg->next) seg->next->prev = seg->prev;
  else list->tail = seg->prev;
  seg->next = nullptr;
  seg->prev = nullptr;
}

// ---------------------------------------------------------------------------
// Decoder object and state machine
// ---------------------------------------------------------------------------

lorq_image_t *jpc_decode(lorq_stream_t *in, const char *optstr) {
  jpc_dec_importopts_t opts;
  if (jpc_dec_parseopts(optstr, &opts)) return nullptr;
  jpc_initluts();
  const struct huge_guard {
    int old;
    ~huge_guard() { lorq_matrix_sethugepages(old); }
  } huge{lorq_matrix_sethugepages(opts.numthreads > 1)};
  jpc_dec_t *dec = jpc_dec_create(&opts, in);
  if (!dec) return nullptr;
  if (jpc_dec_decode(dec) || !dec->image) {
    jpc_dec_destroy(dec);
    return nullptr;
  }
  lorq_image_t *image = dec->image;
  if (lorq_image_numcmpts(image) >= 3) {
    lorq_image_setclrspc(image, LORQ_CLRSPC_SRGB);
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_R));
    lorq_image_setcmpttype(image, 1, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_G));
    lorq_image_setcmpttype(image, 2, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_B));
  } else {
    lorq_image_setclrspc(image, LORQ_CLRSPC_SGRAY);
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_GRAY_Y));
  }
  dec->image = nullptr;
  jpc_dec_destroy(dec);
  return image;
}

jpc_dec_t *jpc_dec_create(const jpc_dec_importopts_t *opts, lorq_stream_t *in) {
  auto *dec = static_cast<jpc_dec_t *>(lorq_calloc(1, sizeof(jpc_dec_t)));
  if (!dec) return nullptr;
  dec->in = in;
  dec->maxlyrs = opts->maxlyrs;
  dec->maxpkts = opts->maxpkts;
  dec->numthreads = opts->numthreads > 0 ? opts->numthreads : 1;
  dec->reduce = opts->reduce;
  dec->hasarea = opts->hasarea;
  dec->areaxstart = opts->areaxstart;
  dec->areaystart = opts->areaystart;
  dec->areaxend = opts->areaxend;
  dec->areayend = opts->areayend;
  dec->tileno = opts->tileno;
  dec->state = JPC_MHSOC;
  return dec;
}

void jpc_dec_destroy(jpc_dec_t *dec) {
  if (!dec) return;
  if (dec->cstate) jpc_cstate_destroy(dec->cstate);
  if (dec->pkthdrstreams) jpc_streamlist_destroy(dec->pkthdrstreams);
  if (dec->ppmstab) jpc_ppxstab_destroy(dec->ppmstab);
  if (dec->image) lorq_image_destroy(dec->image);
  if (dec->cp) jpc_dec_cp_destroy(dec->cp);
  lorq_free(dec->cmpts);
  lorq_free(dec->pending);
  lorq_free(dec->tlmtiles);
  lorq_free(dec->tlmlens);
  if (dec->tiles) {
    for (int i = 0; i < dec->numtiles; ++i) jpc_dec_tilefini(dec, &dec->tiles[i]);
    lorq_free(dec->tiles);
  }
  lorq_free(dec);
}

namespace {

const jpc_dec_mstabent_t jpc_dec_mstab[] = {
    {JPC_MS_SOC, JPC_MHSOC, jpc_dec_process_soc},
    {JPC_MS_SOT, JPC_MH | JPC_TPHSOT, jpc_dec_process_sot},
    {JPC_MS_SOD, JPC_TPH, jpc_dec_process_sod},
    {JPC_MS_EOC, JPC_TPHSOT, jpc_dec_process_eoc},
    {JPC_MS_SIZ, JPC_MHSIZ, jpc_dec_process_siz},
    {JPC_MS_COD, JPC_MH | JPC_TPH, jpc_dec_process_cod},
    {JPC_MS_COC, JPC_MH | JPC_TPH, jpc_dec_process_coc},
    {JPC_MS_RGN, JPC_MH | JPC_TPH, jpc_dec_process_rgn},
    {JPC_MS_QCD, JPC_MH | JPC_TPH, jpc_dec_process_qcd},
    {JPC_MS_QCC, JPC_MH | JPC_TPH, jpc_dec_process_qcc},
    {JPC_MS_POC, JPC_MH | JPC_TPH, jpc_dec_process_poc},
    {JPC_MS_TLM, JPC_MH, jpc_dec_process_tlm},
    {JPC_MS_PLM, JPC_MH, nullptr},
    {JPC_MS_PLT, JPC_TPH, jpc_dec_process_plt},
    {JPC_MS_PPM, JPC_MH, jpc_dec_process_ppm},
    {JPC_MS_PPT, JPC_TPH, jpc_dec_process_ppt},
    {JPC_MS_SOP, 0, nullptr},
    {JPC_MS_CRG, JPC_MH, jpc_dec_process_crg},
    {JPC_MS_COM, JPC_MH | JPC_TPH, jpc_dec_process_com},
    {0, JPC_MH | JPC_TPH, jpc_dec_process_unk},
};

}  // namespace

namespace {

// Where in the code stream the decoder is, for messages.
const char *dec_where(const jpc_dec_t *dec) {
  static thread_local char buf[64];
  switch (dec->state) {
    case JPC_MHSOC: return "at its start";
    case JPC_MHSIZ:
    case JPC_MH: return "in the main header";
    case JPC_TPH:
      std::snprintf(buf, sizeof buf, "in a tile-part header of tile %d",
                    dec->curtile ? static_cast<int>(dec->curtile - dec->tiles) : -1);
      return buf;
    default: return "before its end marker";
  }
}

}  // namespace

const jpc_dec_mstabent_t *jpc_dec_mstab_lookup(uint16_t id) {
  const jpc_dec_mstabent_t *ent = jpc_dec_mstab;
  while (ent->id != 0 && ent->id != id) ++ent;
  return ent;
}

int jpc_dec_decode(jpc_dec_t *dec) {
  if (!dec->cstate && !(dec->cstate = jpc_cstate_create())) return -1;
  dec->state = JPC_MHSOC;
  for (;;) {
    const long msoff = lorq_stream_getrwcount(dec->in);
    jpc_ms_t *ms = jpc_getms(dec->in, dec->cstate);
    if (!ms) {
      if (dec->state == JPC_TPHSOT && lorq_stream_eof(dec->in) && lorq_stream_getrwcount(dec->in) == msoff) {
        // The data end where the next tile-part or the end marker would
        // start: only the end marker is missing. Decode what is there.
        lorq_eprintf("warning: missing EOC marker\n");
        // Where the end fell between the tile-parts of a tile, say so: the
        // tile is decoded from the parts that came.
        for (int t = 0; t < dec->numtiles; ++t) {
          const jpc_dec_tile_t *tile = &dec->tiles[t];
          if (tile->state == JPC_TILE_ACTIVE && tile->numparts > 0 && tile->partno < tile->numparts)
            lorq_eprintf("warning: tile %d lacks %d of its %d tile-parts\n", t, tile->numparts - tile->partno,
                         tile->numparts);
        }
        return jpc_dec_process_eoc(dec, nullptr) < 0 ? -1 : 0;
      }
      if (lorq_stream_eof(dec->in)) {
        lorq_eprintf("error: code stream truncated %s\n", dec_where(dec));
      } else {
        lorq_eprintf("error: corrupt marker segment at byte %ld of the code stream\n", msoff);
      }
      lorq_eprintf("cannot get marker segment\n");
      return -1;
    }
    const jpc_dec_mstabent_t *ent = jpc_dec_mstab_lookup(ms->id);
    if (!(dec->state & ent->validstates)) {
      if (ms->id == JPC_MS_EOC && dec->state == JPC_MH) {
        lorq_eprintf("error: code stream holds no tile data\n");
      } else {
        lorq_eprintf("error: marker 0x%04x at byte %ld not allowed %s\n", static_cast<unsigned>(ms->id), msoff,
                     dec_where(dec));
      }
      lorq_eprintf("unexpected marker segment type\n");
      jpc_ms_destroy(ms);
      return -1;
    }
    const int ret = ent->action ? ent->action(dec, ms) : 0;
    jpc_ms_destroy(ms);
    if (ret < 0) return -1;
    if (ret > 0) break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Tile set-up
// ---------------------------------------------------------------------------

namespace {

inline int64_t floortomult(int64_t x, int n) { return (x >> n) << n; }
inline int64_t ceiltomult(int64_t x, int n) { return ((x + (int64_t{1} << n) - 1) >> n) << n; }
inline int64_t ceilpow2(int64_t x, int n) { return (x + (int64_t{1} << n) - 1) >> n; }

using rect = jpc_dec_rect_t;

rect rect_meet(const rect &a, const rect &b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

}  // namespace

// The part of an image component that the decoder produces: the window on
// its sampling grid at the resolution asked for.
jpc_dec_rect_t jpc_dec_imagewin(const jpc_dec_t *dec, const jpc_dec_cmpt_t *cmpt) {
  const int n = dec->reduce;
  return {jpc_ceildivpow2(static_cast<int64_t>(jpc_ceildiv(dec->winxstart, cmpt->hstep)), n),
          jpc_ceildivpow2(static_cast<int64_t>(jpc_ceildiv(dec->winystart, cmpt->vstep)), n),
          jpc_ceildivpow2(static_cast<int64_t>(jpc_ceildiv(dec->winxend, cmpt->hstep)), n),
          jpc_ceildivpow2(static_cast<int64_t>(jpc_ceildiv(dec->winyend, cmpt->vstep)), n)};
}

namespace {

rect rlvl_extent(const jpc_dec_rlvl_t *rlvl) { return {rlvl->xstart, rlvl->ystart, rlvl->xend, rlvl->yend}; }
rect rlvl_window(const jpc_dec_rlvl_t *rlvl) {
  return {rlvl->winxstart, rlvl->winystart, rlvl->winxend, rlvl->winyend};
}

// The part of band k (0 LL at level 0; 0 HL, 1 LH, 2 HH above) of level r
// that the synthesis of the level's window reads: the low-pass or high-pass
// samples of the window in each direction, in band coordinates.
rect band_window(const jpc_dec_rlvl_t *rlvl, int r, int orient) {
  const rect w = rlvl_window(rlvl);
  if (w.empty() || r == 0) return w;
  const bool hx = orient == JPC_TSFB_HL || orient == JPC_TSFB_HH;
  const bool hy = orient == JPC_TSFB_LH || orient == JPC_TSFB_HH;
  auto lo = [](int64_t v) { return jpc_ceildivpow2(v, 1); };
  auto hi = [](int64_t v) { return jpc_floordivpow2(v, 1); };
  return {hx ? hi(w.x0) : lo(w.x0), hy ? hi(w.y0) : lo(w.y0), hx ? hi(w.x1) : lo(w.x1), hy ? hi(w.y1) : lo(w.y1)};
}

// Samples beyond a window that a one-level synthesis over a region must
// compute so that the window's samples are those of the whole level: the
// symmetric extension at the region's edges disturbs two samples inward per
// lifting step pair (two steps for 5/3, four for 9/7); one more is kept.
int synthesis_margin(int qmfbid) { return qmfbid == JPC_COX_INS ? 5 : 3; }

// The window record of a tile component: the part of its top level that
// the image receives, and for each level below, the region whose
// reconstruction that part needs. A component wholly inside the window is
// reconstructed in place over its whole top level.
void tcomp_setwindow(const jpc_dec_t *dec, jpc_dec_tcomp_t *tcomp, const jpc_dec_cmpt_t *cmpt, int qmfbid) {
  const int top = tcomp->toprlvl;
  const rect full = rlvl_extent(&tcomp->rlvls[top]);
  const rect want = jpc_dec_imagewin(dec, cmpt);
  rect win = rect_meet(full, want);
  if (win.empty()) win = {full.x0, full.y0, full.x0, full.y0};
  tcomp->winxstart = static_cast<uint32_t>(win.x0);
  tcomp->winystart = static_cast<uint32_t>(win.y0);
  tcomp->winxend = static_cast<uint32_t>(win.x1);
  tcomp->winyend = static_cast<uint32_t>(win.y1);
  tcomp->windowed = !(win.x0 == full.x0 && win.y0 == full.y0 && win.x1 == full.x1 && win.y1 == full.y1);
  const int m = synthesis_margin(qmfbid);
  rect need = win;
  for (int r = top; r >= 0; --r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    rect reg = need;
    if (!tcomp->windowed) reg = rlvl_extent(rlvl);
    else if (r > 0 && !need.empty())
      reg = rect_meet({need.x0 - m, need.y0 - m, need.x1 + m, need.y1 + m}, rlvl_extent(rlvl));
    if (reg.empty()) reg = {0, 0, 0, 0};
    rlvl->winxstart = static_cast<uint32_t>(reg.x0);
    rlvl->winystart = static_cast<uint32_t>(reg.y0);
    rlvl->winxend = static_cast<uint32_t>(reg.x1);
    rlvl->winyend = static_cast<uint32_t>(reg.y1);
    need = band_window(rlvl, r, JPC_TSFB_LL);  // the low-low part: the next level's region
  }
}

// Memory of a tile tree, computed before anything is allocated: coefficient
// matrices, the flags words tier-1 keeps per code block, and the records.
// Code-block counts are bounded by the blocks of the band's grid plus one
// more per precinct boundary. Only what is reconstructed counts: precincts
// whose code blocks are built later for their packet headers alone are
// counted when they are built.
uint64_t tile_treesize(const jpc_dec_tile_t *tile, int numcomps, const jpc_tsfb_band_t *const *bandinfos) {
  uint64_t total = 0;
  for (int c = 0; c < numcomps; ++c) {
    const jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    uint64_t coeffs = 0;
    for (int r = 0; r <= tcomp->toprlvl; ++r) {
      const rect w = rlvl_window(&tcomp->rlvls[r]);
      if (tcomp->windowed || r == tcomp->toprlvl) coeffs += static_cast<uint64_t>(w.area()) + (w.empty() ? 0 : w.y1 - w.y0);
    }
    total += coeffs * sizeof(lorq_seqent_t) + sizeof(jpc_dec_rlvl_t) * tcomp->numrlvls + sizeof(jpc_dec_tcomp_t) +
             sizeof(jpc_tsfb_t) + sizeof(jpc_picomp_t);
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      if (rlvl->numprcs == 0) continue;
      total += static_cast<uint64_t>(rlvl->numprcs) * sizeof(int);  // packet iterator
      const int first = r == 0 ? 0 : 3 * r - 2;
      const int count = r == 0 ? 1 : 3;
      const int cw = rlvl->cblkwidthexpn;
      const int ch = rlvl->cblkheightexpn;
      for (int b = first; b < first + count; ++b) {
        const jpc_tsfb_band_t *bi = &bandinfos[c][b];
        const uint64_t bw = static_cast<uint64_t>(bi->xend - bi->xstart);
        const uint64_t bh = static_cast<uint64_t>(bi->yend - bi->ystart);
        if (bw == 0 || bh == 0) continue;
        total += sizeof(jpc_dec_band_t) + static_cast<uint64_t>(rlvl->numprcs) * sizeof(jpc_dec_prc_t);
        const rect bwin = band_window(rlvl, r, bi->orient);
        if (bwin.empty()) continue;
        const uint64_t ww = static_cast<uint64_t>(bwin.x1 - bwin.x0);
        const uint64_t wh = static_cast<uint64_t>(bwin.y1 - bwin.y0);
        const uint64_t hcblks = (ww >> cw) + 2 + std::min<uint64_t>(static_cast<uint64_t>(rlvl->numhprcs), ww);
        const uint64_t vcblks = (wh >> ch) + 2 + std::min<uint64_t>(static_cast<uint64_t>(rlvl->numvprcs), wh);
        // The flags words of tier-1 live only while a block is decoded (one
        // block per thread at a time): they are not counted per block.
        const uint64_t cblksize = sizeof(jpc_dec_cblk_t) + sizeof(lorq_matrix_t) +
                                  (uint64_t{1} << ch) * sizeof(lorq_seqent_t *) + 4 * sizeof(jpc_tagtreenode_t);
        total += sizeof(lorq_matrix_t) + wh * sizeof(lorq_seqent_t *);
        total += std::min<uint64_t>(static_cast<uint64_t>(rlvl->numprcs), hcblks * vcblks) * 2 * sizeof(jpc_tagtree_t);
        // hcblks * vcblks * cblksize without overflow: each factor is below 2^34.
        const double est = static_cast<double>(hcblks) * static_cast<double>(vcblks) * static_cast<double>(cblksize);
        if (est > 1e18) return UINT64_MAX;
        total += static_cast<uint64_t>(est);
        if (total > (uint64_t{1} << 62)) return UINT64_MAX;
      }
    }
  }
  return total;
}

// Records of a precinct's code blocks and tag trees, with a view of the
// band's coefficients for each block that has samples in the band's window.
int prc_build(jpc_dec_rlvl_t *rlvl, jpc_dec_band_t *band, jpc_dec_prc_t *prc) {
  const int cw = rlvl->cblkwidthexpn;
  const int ch = rlvl->cblkheightexpn;
  const int64_t xs = prc->xstart, ys = prc->ystart, xe = prc->xend, ye = prc->yend;
  const int64_t cbxs = floortomult(xs, cw);
  const int64_t cbys = floortomult(ys, ch);
  const int numcblks = prc->numhcblks * prc->numvcblks;
  if (!(prc->incltagtree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks))) return -1;
  if (!(prc->numimsbstagtree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks))) return -1;
  if (!(prc->cblks = static_cast<jpc_dec_cblk_t *>(lorq_calloc(numcblks, sizeof(jpc_dec_cblk_t))))) return -1;
  prc->numcblks = numcblks;
  const rect bwin = band->data ? rect{lorq_seq2d_xstart(band->data), lorq_seq2d_ystart(band->data),
                                      lorq_seq2d_xend(band->data), lorq_seq2d_yend(band->data)}
                               : rect{0, 0, 0, 0};
  jpc_dec_cblk_t *cblk = prc->cblks;
  for (int64_t y0 = cbys; y0 < ye; y0 += int64_t{1} << ch) {
    for (int64_t x0 = cbxs; x0 < xe; x0 += int64_t{1} << cw, ++cblk) {
      const rect cr{std::max(x0, xs), std::max(y0, ys), std::min(x0 + (int64_t{1} << cw), xe),
                    std::min(y0 + (int64_t{1} << ch), ye)};
      cblk->firstpassno = -1;
      cblk->numlenbits = 3;
      cblk->xstart = static_cast<uint32_t>(cr.x0);
      cblk->ystart = static_cast<uint32_t>(cr.y0);
      cblk->xend = static_cast<uint32_t>(cr.x1);
      cblk->yend = static_cast<uint32_t>(cr.y1);
      const rect v = rect_meet(cr, bwin);
      if (v.empty()) continue;  // no sample needed: headers only
      if (!(cblk->data = lorq_matrix_create(0, 0))) return -1;
      lorq_seq2d_bindsub(cblk->data, band->data, static_cast<int>(v.x0), static_cast<int>(v.y0),
                         static_cast<int>(v.x1), static_cast<int>(v.y1));
      if (lorq_matrix_numrows(cblk->data) != v.y1 - v.y0) return -1;  // row table not allocated
    }
  }
  return 0;
}

// Lays out the precincts of one band and builds the code blocks of those
// with samples in the band's window; the others are built when a packet
// header of theirs has to be read.
int band_init(jpc_dec_rlvl_t *rlvl, int rlvlno, jpc_dec_band_t *band, const jpc_tsfb_band_t *bi) {
  const int64_t gridx = floortomult(rlvl->xstart, rlvl->prcwidthexpn);
  const int64_t gridy = floortomult(rlvl->ystart, rlvl->prcheightexpn);
  const int64_t cornerx = rlvlno == 0 ? gridx : ceilpow2(gridx, 1);
  const int64_t cornery = rlvlno == 0 ? gridy : ceilpow2(gridy, 1);
  const int cbgw = rlvl->cbgwidthexpn;
  const int cbgh = rlvl->cbgheightexpn;
  const int cw = rlvl->cblkwidthexpn;
  const int ch = rlvl->cblkheightexpn;
  band->prcs = static_cast<jpc_dec_prc_t *>(lorq_calloc(rlvl->numprcs, sizeof(jpc_dec_prc_t)));
  if (!band->prcs) return -1;
  const rect bwin = band->data ? rect{lorq_seq2d_xstart(band->data), lorq_seq2d_ystart(band->data),
                                      lorq_seq2d_xend(band->data), lorq_seq2d_yend(band->data)}
                               : rect{0, 0, 0, 0};
  for (int p = 0; p < rlvl->numprcs; ++p) {
    jpc_dec_prc_t *prc = &band->prcs[p];
    const int64_t cellx = cornerx + (static_cast<int64_t>(p % rlvl->numhprcs) << cbgw);
    const int64_t celly = cornery + (static_cast<int64_t>(p / rlvl->numhprcs) << cbgh);
    const int64_t xs = std::max<int64_t>(cellx, bi->xstart);
    const int64_t ys = std::max<int64_t>(celly, bi->ystart);
    const int64_t xe = std::min<int64_t>(cellx + (int64_t{1} << cbgw), bi->xend);
    const int64_t ye = std::min<int64_t>(celly + (int64_t{1} << cbgh), bi->yend);
    if (xs >= xe || ys >= ye) {
      prc->xstart = prc->xend = static_cast<uint32_t>(std::max<int64_t>(xs, 0));
      prc->ystart = prc->yend = static_cast<uint32_t>(std::max<int64_t>(ys, 0));
      continue;
    }
    prc->xstart = static_cast<uint32_t>(xs);
    prc->ystart = static_cast<uint32_t>(ys);
    prc->xend = static_cast<uint32_t>(xe);
    prc->yend = static_cast<uint32_t>(ye);
    const int64_t cbxs = floortomult(xs, cw);
    const int64_t cbys = floortomult(ys, ch);
    prc->numhcblks = static_cast<int>((ceiltomult(xe, cw) - cbxs) >> cw);
    prc->numvcblks = static_cast<int>((ceiltomult(ye, ch) - cbys) >> ch);
    prc->numcblks = 0;  // until built
    prc->wanted = !rect_meet(rect{xs, ys, xe, ye}, bwin).empty();
    if (prc->wanted && prc_build(rlvl, band, prc)) return -1;
  }
  return 0;
}

// A view of the coefficient matrix m over [x0, x1) x [y0, y1) of its own
// coordinates, addressed by band coordinates from (bx, by); null when empty
// or out of memory (*fail set for the latter).
lorq_matrix_t *band_view(lorq_seq2d_t *m, const rect &loc, int64_t bx, int64_t by, bool *fail) {
  if (!m || loc.empty()) return nullptr;
  lorq_matrix_t *v = lorq_matrix_create(0, 0);
  if (!v) {
    *fail = true;
    return nullptr;
  }
  lorq_seq2d_bindsub(v, m, static_cast<int>(loc.x0), static_cast<int>(loc.y0), static_cast<int>(loc.x1),
                     static_cast<int>(loc.y1));
  if (lorq_matrix_numrows(v) != loc.y1 - loc.y0) {
    lorq_matrix_destroy(v);
    *fail = true;
    return nullptr;
  }
  v->xstart_ = static_cast<int>(bx);
  v->ystart_ = static_cast<int>(by);
  v->xend_ = static_cast<int>(bx + (loc.x1 - loc.x0));
  v->yend_ = static_cast<int>(by + (loc.y1 - loc.y0));
  return v;
}

}  // namespace

int jpc_dec_prc_build(uint64_t *treemem, jpc_dec_tile_t *tile, jpc_dec_rlvl_t *rlvl, jpc_dec_band_t *band,
                      jpc_dec_prc_t *prc) {
  if (prc->cblks || prc->numhcblks <= 0 || prc->numvcblks <= 0) return 0;
  const uint64_t n = static_cast<uint64_t>(prc->numhcblks) * static_cast<uint64_t>(prc->numvcblks);
  const uint64_t size = n * (sizeof(jpc_dec_cblk_t) + 4 * sizeof(jpc_tagtreenode_t)) + 2 * sizeof(jpc_tagtree_t);
  if (size > JPC_DEC_MAXTREEMEM || *treemem > JPC_DEC_MAXTREEMEM - size) {
    lorq_eprintf("error: tile too large to decode (about %llu bytes)\n",
                 static_cast<unsigned long long>(*treemem + size));
    return -1;
  }
  tile->treemem += size;
  *treemem += size;
  return prc_build(rlvl, band, prc);
}

int jpc_dec_tileinit(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  jpc_dec_cp_t *cp = tile->cp;
  tile->realmode = cp->mctid == JPC_MCT_ICT;
  for (int c = 0; c < dec->numcomps; ++c)
    if (cp->ccps[c].qmfbid == JPC_COX_INS) tile->realmode = 1;
  if (!(tile->tcomps = static_cast<jpc_dec_tcomp_t *>(lorq_calloc(dec->numcomps, sizeof(jpc_dec_tcomp_t)))))
    return -1;
  size_t numbands = 0;
  for (int c = 0; c < dec->numcomps; ++c) numbands += 3 * static_cast<size_t>(cp->ccps[c].numrlvls) - 2;
  // The bands of every level over the whole tile component, and where the
  // bands of the levels reconstructed in place lie in the component's matrix.
  std::vector<jpc_tsfb_band_t> bandstore(numbands), locstore(numbands);
  std::vector<const jpc_tsfb_band_t *> bandinfos(dec->numcomps), locinfos(dec->numcomps);
  size_t bandoff = 0;

  // Geometry of the components and levels, without the big allocations.
  for (int c = 0; c < dec->numcomps; ++c) {
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    const jpc_dec_ccp_t *ccp = &cp->ccps[c];
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    tcomp->xstart = jpc_ceildiv(tile->xstart, cmpt->hstep);
    tcomp->ystart = jpc_ceildiv(tile->ystart, cmpt->vstep);
    tcomp->xend = jpc_ceildiv(tile->xend, cmpt->hstep);
    tcomp->yend = jpc_ceildiv(tile->yend, cmpt->vstep);
    if (dec->reduce > ccp->numrlvls - 1) {
      lorq_eprintf("error: cannot discard %d resolution levels of a tile-component with %d decomposition levels\n",
                   dec->reduce, ccp->numrlvls - 1);
      return -1;
    }
    tcomp->toprlvl = ccp->numrlvls - 1 - dec->reduce;
    jpc_tsfb_t *full = jpc_cod_gettsfb(ccp->qmfbid, ccp->numrlvls - 1);
    if (!full) return -1;
    jpc_tsfb_band_t *bi = &bandstore[bandoff];
    locinfos[c] = &locstore[bandoff];
    bandoff += 3 * static_cast<size_t>(ccp->numrlvls) - 2;
    bandinfos[c] = bi;
    jpc_tsfb_getbands(full, static_cast<int>(tcomp->xstart), static_cast<int>(tcomp->ystart),
                      static_cast<int>(tcomp->xend), static_cast<int>(tcomp->yend), bi);
    jpc_tsfb_destroy(full);
    // The synthesis runs over the levels kept only.
    if (!(tcomp->tsfb = jpc_cod_gettsfb(ccp->qmfbid, tcomp->toprlvl))) return -1;
    if (!(tcomp->rlvls = static_cast<jpc_dec_rlvl_t *>(lorq_calloc(ccp->numrlvls, sizeof(jpc_dec_rlvl_t)))))
      return -1;
    tcomp->numrlvls = ccp->numrlvls;
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      const int d = tcomp->numrlvls - 1 - r;
      rlvl->xstart = jpc_ceildivpow2(tcomp->xstart, d);
      rlvl->ystart = jpc_ceildivpow2(tcomp->ystart, d);
      rlvl->xend = jpc_ceildivpow2(tcomp->xend, d);
      rlvl->yend = jpc_ceildivpow2(tcomp->yend, d);
      rlvl->prcwidthexpn = ccp->prcwidthexpns[r];
      rlvl->prcheightexpn = ccp->prcheightexpns[r];
      if (r > 0 && (rlvl->prcwidthexpn == 0 || rlvl->prcheightexpn == 0)) {
        lorq_eprintf("error: invalid precinct size\n");
        return -1;
      }
      rlvl->cbgwidthexpn = r == 0 ? rlvl->prcwidthexpn : rlvl->prcwidthexpn - 1;
      rlvl->cbgheightexpn = r == 0 ? rlvl->prcheightexpn : rlvl->prcheightexpn - 1;
      rlvl->cblkwidthexpn = std::min<int>(ccp->cblkwidthexpn, rlvl->cbgwidthexpn);
      rlvl->cblkheightexpn = std::min<int>(ccp->cblkheightexpn, rlvl->cbgheightexpn);
      rlvl->numbands = r == 0 ? 1 : 3;
      if (rlvl->xstart >= rlvl->xend || rlvl->ystart >= rlvl->yend) {
        rlvl->numbands = 0;  // an empty level has no bands and no packets
        continue;
      }
      const int pw = rlvl->prcwidthexpn;
      const int ph = rlvl->prcheightexpn;
      const int64_t numhprcs = (ceiltomult(rlvl->xend, pw) - floortomult(rlvl->xstart, pw)) >> pw;
      const int64_t numvprcs = (ceiltomult(rlvl->yend, ph) - floortomult(rlvl->ystart, ph)) >> ph;
      if (numhprcs * numvprcs > INT_MAX) {
        lorq_eprintf("error: too many precincts\n");
        return -1;
      }
      rlvl->numhprcs = static_cast<int>(numhprcs);
      rlvl->numvprcs = static_cast<int>(numvprcs);
      rlvl->numprcs = static_cast<int>(numhprcs * numvprcs);
    }
    if (tile->wanted) tcomp_setwindow(dec, tcomp, cmpt, ccp->qmfbid);
    else tcomp->windowed = 1;  // nothing reconstructed: every window stays empty
  }
  const uint64_t treesize = tile_treesize(tile, dec->numcomps, bandinfos.data());
  if (treesize > JPC_DEC_MAXTREEMEM || dec->treemem > JPC_DEC_MAXTREEMEM - treesize) {
    lorq_eprintf("error: tile too large to decode (about %llu bytes)\n", static_cast<unsigned long long>(treesize));
    return -1;
  }
  tile->treemem += treesize;
  dec->treemem += treesize;

  for (int c = 0; c < dec->numcomps; ++c) {
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    const jpc_dec_ccp_t *ccp = &cp->ccps[c];
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    const int top = tcomp->toprlvl;
    // The coefficients: one matrix over the whole top level, transformed in
    // place, or one per level over its window.
    if (!tcomp->windowed) {
      const jpc_dec_rlvl_t *t = &tcomp->rlvls[top];
      if (!(tcomp->data = lorq_seq2d_create(static_cast<int>(t->xstart), static_cast<int>(t->ystart),
                                            static_cast<int>(t->xend), static_cast<int>(t->yend))))
        return -1;
      jpc_tsfb_getbands(tcomp->tsfb, static_cast<int>(t->xstart), static_cast<int>(t->ystart),
                        static_cast<int>(t->xend), static_cast<int>(t->yend),
                        const_cast<jpc_tsfb_band_t *>(locinfos[c]));
    } else {
      for (int r = 0; r <= top; ++r) {
        jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
        const rect w = rlvl_window(rlvl);
        if (w.empty()) continue;
        if (!(rlvl->windata = lorq_seq2d_create(static_cast<int>(w.x0), static_cast<int>(w.y0),
                                                static_cast<int>(w.x1), static_cast<int>(w.y1))))
          return -1;
      }
    }
    const jpc_tsfb_band_t *bis = bandinfos[c];
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      if (rlvl->numbands == 0) continue;
      if (!(rlvl->bands = static_cast<jpc_dec_band_t *>(lorq_calloc(rlvl->numbands, sizeof(jpc_dec_band_t)))))
        return -1;
      for (int k = 0; k < rlvl->numbands; ++k) {
        const int bandno = r == 0 ? 0 : 3 * r - 2 + k;
        const jpc_tsfb_band_t *bi = &bis[bandno];
        jpc_dec_band_t *band = &rlvl->bands[k];
        band->orient = bi->orient;
        band->stepsize = ccp->stepsizes[bandno];
        band->analgain = JPC_NOMINALGAIN(ccp->qmfbid, tcomp->numrlvls - 1, r, band->orient);
        band->absstepsize = jpc_calcabsstepsize(band->stepsize, cmpt->prec + band->analgain);
        band->numbps = ccp->numguardbits + JPC_QCX_GETEXPN(band->stepsize) - 1;
        band->roishift = ccp->roishift + band->numbps >= 32 ? std::max(0, 31 - band->numbps) : ccp->roishift;
        if (bi->xstart >= bi->xend || bi->ystart >= bi->yend) continue;
        // The band's coefficients that are reconstructed: none above the top
        // level, else the band's part of the level's matrix.
        bool fail = false;
        if (r <= top && !tcomp->windowed) {
          const jpc_tsfb_band_t *li = &locinfos[c][bandno];
          band->data = band_view(tcomp->data, {li->locxstart, li->locystart, li->locxend, li->locyend},
                                 bi->xstart, bi->ystart, &fail);
        } else if (r <= top && rlvl->windata) {
          // The synthesis of the level's window expects the low-pass samples
          // of each direction first.
          const rect w = rlvl_window(rlvl);
          const rect bw = band_window(rlvl, r, band->orient);
          const rect lo = band_window(rlvl, r, JPC_TSFB_LL);
          const int64_t lx = (r > 0 && (band->orient == JPC_TSFB_HL || band->orient == JPC_TSFB_HH)) ? lo.x1 - lo.x0 : 0;
          const int64_t ly = (r > 0 && (band->orient == JPC_TSFB_LH || band->orient == JPC_TSFB_HH)) ? lo.y1 - lo.y0 : 0;
          const rect loc{w.x0 + lx, w.y0 + ly, w.x0 + lx + (bw.x1 - bw.x0), w.y0 + ly + (bw.y1 - bw.y0)};
          band->data = band_view(rlvl->windata, loc, bw.x0, bw.y0, &fail);
        }
        if (fail) return -1;
        if (rlvl->numprcs > 0 && band_init(rlvl, r, band, bi)) return -1;
      }
    }
  }

  if (!(tile->pi = jpc_dec_pi_create(dec, tile))) return -1;
  for (int i = 0; i < jpc_pchglist_numpchgs(cp->pchglist); ++i) {
    jpc_pchg_t *pchg = jpc_pchg_copy(jpc_pchglist_get(cp->pchglist, i));
    if (!pchg) return -1;
    if (jpc_pi_addpchg(tile->pi, pchg)) {
      jpc_pchg_destroy(pchg);
      return -1;
    }
  }
  if (jpc_pi_init(tile->pi)) {
    lorq_eprintf("error: unusable tile geometry for the packet order\n");
    return -1;
  }
  return 0;
}
int jpc_dec_tilefini(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (tile->tcomps) {
    for (int c = 0; c < dec->numcomps; ++c) {
      jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
      for (int r = 0; r < tcomp->numrlvls && tcomp->rlvls; ++r) {
        jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
        for (int k = 0; k < rlvl->numbands && rlvl->bands; ++k) {
          jpc_dec_band_t *band = &rlvl->bands[k];
          for (int p = 0; p < rlvl->numprcs && band->prcs; ++p) {
            jpc_dec_prc_t *prc = &band->prcs[p];
            for (int b = 0; b < prc->numcblks && prc->cblks; ++b) {
              jpc_dec_cblk_t *cblk = &prc->cblks[b];
              while (jpc_dec_seg_t *seg = cblk->segs.head) {
                jpc_seglist_remove(&cblk->segs, seg);
                jpc_seg_destroy(seg);
              }
              if (cblk->data) lorq_matrix_destroy(cblk->data);
              if (cblk->mqdec) jpc_mqdec_destroy(cblk->mqdec);
              if (cblk->nulldec) jpc_bitstream_close(cblk->nulldec);
              if (cblk->flags) lorq_matrix_destroy(cblk->flags);
            }
            if (prc->incltagtree) jpc_tagtree_destroy(prc->incltagtree);
            if (prc->numimsbstagtree) jpc_tagtree_destroy(prc->numimsbstagtree);
            lorq_free(prc->cblks);
          }
          if (band->data) lorq_matrix_destroy(band->data);
          lorq_free(band->prcs);
        }
        lorq_free(rlvl->bands);
      }
      for (int r = 0; r < tcomp->numrlvls && tcomp->rlvls; ++r)
        if (tcomp->rlvls[r].windata) lorq_matrix_destroy(tcomp->rlvls[r].windata);
      lorq_free(tcomp->rlvls);
      if (tcomp->data) lorq_matrix_destroy(tcomp->data);
      if (tcomp->tsfb) jpc_tsfb_destroy(tcomp->tsfb);
    }
    lorq_free(tile->tcomps);
    tile->tcomps = nullptr;
  }
  if (tile->cp) {
    jpc_dec_cp_destroy(tile->cp);
    tile->cp = nullptr;
  }
  if (tile->pi) {
    jpc_pi_destroy(tile->pi);
    tile->pi = nullptr;
  }
  if (tile->pkthdrstream) {
    lorq_stream_close(tile->pkthdrstream);
    tile->pkthdrstream = nullptr;
  }
  if (tile->pptstab) {
    jpc_ppxstab_destroy(tile->pptstab);
    tile->pptstab = nullptr;
  }
  lorq_free(tile->pktlens);
  tile->pktlens = nullptr;
  tile->numpktlens = tile->maxpktlens = 0;
  dec->treemem -= std::min(dec->treemem, tile->treemem);
  tile->treemem = 0;
  tile->state = JPC_TILE_DONE;
  return 0;
}

// ---------------------------------------------------------------------------
// Reconstruction
// ---------------------------------------------------------------------------

jpc_fix_t jpc_calcabsstepsize(int stepsize, int numbits) {
  const int expn = JPC_QCX_GETEXPN(stepsize);
  const int mant = JPC_QCX_GETMANT(stepsize);
  const int64_t base = (int64_t{1} << JPC_FIX_FRACBITS) + 4 * mant;  // 1 + mant / 2^11
  const int shift = numbits - expn;
  int64_t v;
  if (shift >= 0) v = shift >= 31 ? INT32_MAX : std::min<int64_t>(base << shift, INT32_MAX);
  else v = -shift >= 63 ? 0 : base >> -shift;
  return static_cast<jpc_fix_t>(v);
}

void jpc_dequantize(lorq_matrix_t *x, jpc_fix_t absstepsize) {
  if (absstepsize == JPC_FIX_ONE) return;
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) p[j] = jpc_fix_mul(p[j], absstepsize);
  }
}

void jpc_undo_roi(lorq_matrix_t *x, int roishift, int bgshift, int numbps) {
  if (roishift <= 0 && bgshift <= 0) return;
  // Shifts beyond the width of the values leave nothing; clamp them so that
  // no shift is out of range.
  const int rs = std::min(std::max(roishift, 0), 31);
  const int bs = std::min(std::max(bgshift, 0), 31);
  const uint32_t thresh = uint32_t{1} << rs;
  const uint32_t mask = numbps >= 32 ? 0xffffffffu : numbps <= 0 ? 0 : (uint32_t{1} << numbps) - 1;
  bool warned = false;
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) {
      const int32_t v = p[j];
      if (v == 0) continue;
      uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
      if (mag >= thresh) {
        mag >>= rs;
      } else {
        const uint64_t m = static_cast<uint64_t>(mag) << bs;
        if (m & ~static_cast<uint64_t>(mask)) {
          if (!warned) {
            lorq_eprintf("warning: possibly corrupt code stream\n");
            warned = true;
          }
          mag = static_cast<uint32_t>(m) & mask;
        } else {
          mag = static_cast<uint32_t>(m);
        }
      }
      const uint32_t mm = std::min<uint32_t>(mag, INT32_MAX);
      p[j] = v < 0 ? -static_cast<int32_t>(mm) : static_cast<int32_t>(mm);
    }
  }
}

namespace {

// Whether component c is reconstructed in fixed point: it uses the 9/7
// filters or takes part in the irreversible colour transform. Under the
// reversible transform the first three components share one mode.
bool cmpt_isreal(const jpc_dec_cp_t *cp, int c) {
  auto real = [cp](int i) { return cp->ccps[i].qmfbid == JPC_COX_INS || (cp->mctid == JPC_MCT_ICT && i < 3); };
  if (cp->mctid == JPC_MCT_RCT && c < 3 && cp->numcomps >= 3) return real(0) || real(1) || real(2);
  return real(c);
}

// How far the coefficients of a code block are resolved once tier-1 has
// decoded its pending segments. Where the last bit plane has been coded,
// a coefficient's magnitude q is exact, and its reconstruction belongs in the
// middle of the quantisation interval [q, q + 1): those values get half a
// step more magnitude. Coefficients coded only down to a higher plane
// already sit in the middle of their interval.
enum { BIAS_NONE, BIAS_ALL, BIAS_ONES };

// The bias a coefficient needs when the last pass decoded was at plane
// bpno (of its own magnitude bits) and of the given type.
int plane_bias(int64_t bpno, int passtype) {
  if (bpno < 0) return BIAS_ALL;
  if (bpno > 0) return BIAS_NONE;
  // Plane 0: after its refinement or cleanup pass every non-zero magnitude is
  // exact; after its significance pass only the magnitudes of 1 found there.
  return passtype == JPC_SIGPASS ? BIAS_ONES : BIAS_ALL;
}

// The bias of a code block. In a band with a region of interest the
// coefficients of the region sit roishift planes above the others, so
// after the last pass they may be exact while the background is not: the
// result is then roi_bias << 2 | background_bias (see dequantize_roi_cblk).
int cblk_bias(const jpc_dec_band_t *band, const jpc_dec_cblk_t *cblk, int bgshift) {
  if (cblk->firstpassno < 0) return BIAS_NONE;
  const jpc_dec_seg_t *last = nullptr;
  for (const jpc_dec_seg_t *seg = cblk->segs.head; seg && seg->lyrno < JPC_DEC_MAXLYRS; seg = seg->next)
    if (seg->numpasses > 0) last = seg;
  if (!last) return BIAS_NONE;
  const int64_t lastpass = static_cast<int64_t>(last->passno) + last->numpasses - 1;
  const int64_t k = lastpass - cblk->firstpassno;
  if (k < 0) return BIAS_NONE;
  const int passtype = JPC_PASSTYPE(static_cast<int>(lastpass % 3));
  // The plane of the last pass, counted in the coded (shifted) magnitudes.
  const int64_t bpno =
      static_cast<int64_t>(band->roishift) + band->numbps - 1 - cblk->numimsbs - (k + 2) / 3;
  if (band->roishift == 0) return plane_bias(bpno, passtype);
  return plane_bias(bpno - band->roishift, passtype) << 2 | plane_bias(bpno + bgshift, passtype);
}

int cmpt_prec(const jpc_dec_t *dec, int c) { return dec->cmpts[c].prec; }

// Fraction bits given up in fixed-point reconstruction so that samples of
// more than 12 bits keep their wavelet coefficients clear of the 32-bit
// limit: the coefficients are held as multiples of 2^(headroom - 13)
// (jpc_fix_samplefracbits, as the encoder does; beyond 25 bits the lowest
// bits of the samples are not reconstructed). The transforms are linear, so
// only the rounding grain changes. Components joined by the irreversible
// colour transform share one value.
int cmpt_headroom(const jpc_dec_t *dec, const jpc_dec_cp_t *cp, int c) {
  auto one = [dec](int i) { return JPC_FIX_FRACBITS - jpc_fix_samplefracbits(cmpt_prec(dec, i)); };
  if (cp->mctid == JPC_MCT_ICT && c < 3 && dec->numcomps >= 3) return std::max({one(0), one(1), one(2)});
  return one(c);
}

// Turns the integer coefficients of tier-1 into dequantised fixed-point
// values: v = (q + bias) * 2^(numbits - e) * (1 + m / 2^11), in 64 bits from
// the packed step size. Neither the step size nor q * 2^13 is formed in 32
// bits first: fine step sizes would lose most of their precision (biasing
// every value) and deep bit planes would overflow. bias is BIAS_NONE,
// BIAS_ALL (every non-zero magnitude is exact, half a step is added) or
// BIAS_ONES (only magnitudes of 1 are exact).
// Brings the reconstructed values of rows r0 to r1 - 1 of a tile component
// to samples: the nearest integer (ties toward zero) of fixed-point values,
// the level shift of unsigned components, and clipping to the precision.
JPC_SIMD_KERNEL(void, to_sample_range, (lorq_matrix_t *m, int r0, int r1, int prec, bool sgnd, bool real, int fracbits),
                (m, r0, r1, prec, sgnd, real, fracbits)) {
  const int64_t half = int64_t{1} << (prec - 1);
  const int64_t shift = sgnd ? 0 : half;
  const int64_t lo = sgnd ? -half : 0;
  // Unsigned 32-bit samples above 2^31 - 1 are stored as their bit pattern
  // (the image model reads them back modulo 2^32).
  const int64_t hi = sgnd ? half - 1 : 2 * half - 1;
  const int cols = lorq_matrix_numcols(m);
  if (real && fracbits <= 0) {
    // Whole numbers already, in units of 2^-fracbits.
    for (int i = r0; i < r1; ++i) {
      lorq_seqent_t *p = m->rows_[i];
      for (int j = 0; j < cols; ++j) {
        const int64_t v = static_cast<int64_t>(p[j]) * (int64_t{1} << -fracbits) + shift;
        p[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(std::clamp(v, lo, hi)));
      }
    }
    return;
  }
  // Integer coefficients have no fraction bits, whatever headroom the
  // component's precision would give fixed-point values.
  if (!real) fracbits = 0;
  const int64_t fhalf = fracbits > 0 ? int64_t{1} << (fracbits - 1) : 0;
  // In 32 bits (the loops vectorise) where clamping the input first is
  // known to give the same samples: the input bound maps beyond the
  // output range, and no sum can leave 32 bits.
  const int64_t margin = int64_t{1} << fracbits;
  const bool narrow = hi < (int64_t{1} << 30) && lo > -(int64_t{1} << 30) &&
                      ((INT32_MAX - margin) >> fracbits) + shift >= hi &&
                      ((INT32_MIN + margin) >> fracbits) + shift <= lo;
  if (narrow) {
    const auto s32 = static_cast<int32_t>(shift), lo32 = static_cast<int32_t>(lo), hi32 = static_cast<int32_t>(hi);
    const int32_t fmax = INT32_MAX - static_cast<int32_t>(margin), fmin = INT32_MIN + static_cast<int32_t>(margin);
    const auto fh = static_cast<int32_t>(fhalf);
    for (int i = r0; i < r1; ++i) {
      lorq_seqent_t *p = m->rows_[i];
      if (real) {
        for (int j = 0; j < cols; ++j) {
          const int32_t f = std::clamp<int32_t>(p[j], fmin, fmax);
          const int32_t v = ((f + fh - 1 + (f < 0)) >> fracbits) + s32;
          p[j] = std::clamp(v, lo32, hi32);
        }
      } else {
        for (int j = 0; j < cols; ++j) p[j] = std::clamp<int32_t>(p[j], lo32 - s32, hi32 - s32) + s32;
      }
    }
    return;
  }
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *p = m->rows_[i];
    if (real) {
      for (int j = 0; j < cols; ++j) {
        // f >= 0: ceil((f - half) / 2^F); f < 0: floor((f + half) / 2^F).
        const int64_t f = p[j];
        const int64_t v = ((f + fhalf - 1 + (f < 0)) >> fracbits) + shift;
        p[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(std::clamp(v, lo, hi)));
      }
    } else {
      for (int j = 0; j < cols; ++j) {
        const int64_t v = static_cast<int64_t>(p[j]) + shift;
        p[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(std::clamp(v, lo, hi)));
      }
    }
  }
}

// The bits of |q| over a code block (q ^ (q >> 31) is |q| - 1 for q < 0,
// so bit 0 also marks any non-zero value: a block of -1s is not all zero):
// a whole-block bound that picks the arithmetic below, in one cheap pass.
JPC_SIMD_KERNEL(uint32_t, magnitude_bits, (const lorq_matrix_t *x, int rows, int cols), (x, rows, cols)) {
  uint32_t acc = 0;
  for (int i = 0; i < rows; ++i) {
    const lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) acc |= static_cast<uint32_t>(p[j] ^ (p[j] >> 31)) | (p[j] != 0);
  }
  return acc;
}

// The product of the formula in 32 bits, for blocks whose magnitudes stay
// within 2^15: with half a step, (q * 2^13 + sgn(q) * 2^12) * mant >> shift
// is exactly (2q + sgn(q)) * mant >> (shift - 12), and without it
// q * mant >> (shift - 13); |2q + 1| <= 2^16 + 1 and mant < 2^15 keep the
// product below 2^31. The loops vectorise.
JPC_SIMD_KERNEL(void, dequantize32, (lorq_matrix_t *x, int rows, int cols, bool half, int32_t mant, int shift),
                (x, rows, cols, half, mant, shift)) {
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    if (half) {
      for (int j = 0; j < cols; ++j) p[j] = ((2 * p[j] + (p[j] > 0) - (p[j] < 0)) * mant) >> shift;
    } else {
      for (int j = 0; j < cols; ++j) p[j] = (p[j] * mant) >> shift;
    }
  }
}

// The formula for one coefficient with any shift, saturating.
inline lorq_seqent_t dequantize_one(int32_t q, int bias, int64_t mant, int shift) {
  if (q == 0) return 0;
  int64_t f = static_cast<int64_t>(q) * JPC_FIX_ONE;
  if (bias == BIAS_ALL || (bias == BIAS_ONES && (q == 1 || q == -1))) f += q > 0 ? JPC_FIX_HALF : -JPC_FIX_HALF;
  const int64_t t = f * mant;  // below 2^45 * 2^14
  int64_t v;
  if (shift >= 0) v = shift >= 63 ? (t < 0 ? -1 : 0) : t >> shift;
  else if (-shift >= 31 || (t < 0 ? -t : t) > (INT64_MAX >> -shift)) v = t < 0 ? INT64_MIN : INT64_MAX;
  else v = t * (int64_t{1} << -shift);
  return static_cast<lorq_seqent_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

int64_t step_mantissa(int stepsize) { return (int64_t{1} << JPC_FIX_FRACBITS) + 4 * JPC_QCX_GETMANT(stepsize); }

// The net right shift applied to (q * 2^13 + bias) * mant.
int step_shift(int stepsize, int numbits, int headroom) {
  return JPC_FIX_FRACBITS - (numbits - JPC_QCX_GETEXPN(stepsize)) + headroom;
}

void dequantize_cblk(lorq_matrix_t *x, int bias, int stepsize, int numbits, int headroom) {
  // v = (q * 2^13 + bias) * mant * 2^(numbits - e) / 2^13.
  const int64_t mant = step_mantissa(stepsize);
  const int shift = step_shift(stepsize, numbits, headroom);
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  if (shift >= JPC_FIX_FRACBITS && shift < 40 && bias != BIAS_ONES) {
    const uint32_t bits = magnitude_bits(x, rows, cols);
    if (bits == 0) return;  // all zero: zero they stay
    if (bits < (1u << 15)) {
      const auto m32 = static_cast<int32_t>(mant);
      if (bias == BIAS_ALL) dequantize32(x, rows, cols, true, m32, std::min(shift - (JPC_FIX_FRACBITS - 1), 31));
      else dequantize32(x, rows, cols, false, m32, std::min(shift - JPC_FIX_FRACBITS, 31));
      return;
    }
  }
  if (shift >= 0 && shift < 63 && bias != BIAS_ONES) {
    // The common case, without branches: half a step where the block asks
    // for it (q = 0 stays 0), a product and a shift.
    const int64_t half = bias == BIAS_ALL ? JPC_FIX_HALF : 0;
    for (int i = 0; i < rows; ++i) {
      lorq_seqent_t *p = x->rows_[i];
      for (int j = 0; j < cols; ++j) {
        const int64_t q = p[j];
        const int64_t f = q * JPC_FIX_ONE + ((q > 0) - (q < 0)) * half;
        const int64_t v = (f * mant) >> shift;
        p[j] = static_cast<lorq_seqent_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      }
    }
    return;
  }
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) p[j] = dequantize_one(p[j], bias, mant, shift);
  }
}

// A code block of a band with a region of interest: the coefficients of
// the region (magnitudes of 2^roishift and more) are shifted down, the
// others up by bgshift, as jpc_undo_roi does, and each is dequantised with
// the bias of its kind (bias: roi_bias << 2 | background_bias).
void dequantize_roi_cblk(lorq_matrix_t *x, int roishift, int bgshift, int numbps, int bias, int stepsize,
                         int numbits, int headroom) {
  if (!x) return;
  const int rows = lorq_matrix_numrows(x);
  const int cols = lorq_matrix_numcols(x);
  // The kind of each coefficient, noted before the shifts: +2 for the
  // region, +1 for the background, 0 for zero; then the shifts, then the
  // two kinds dequantised apart.
  const int rs = std::min(std::max(roishift, 0), 31);
  const uint32_t thresh = uint32_t{1} << rs;
  struct kinds_guard {
    uint8_t *p;
    ~kinds_guard() { lorq_free(p); }
  } kinds{static_cast<uint8_t *>(lorq_alloc2(static_cast<size_t>(rows) * cols + 1, 1))};
  if (!kinds.p) {
    // Without memory for the kinds: the block-wide treatment.
    jpc_undo_roi(x, roishift, bgshift, numbps);
    dequantize_cblk(x, BIAS_NONE, stepsize, numbits, headroom);
    return;
  }
  for (int i = 0; i < rows; ++i) {
    const lorq_seqent_t *p = x->rows_[i];
    for (int j = 0; j < cols; ++j) {
      const int32_t v = p[j];
      const uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
      kinds.p[static_cast<size_t>(i) * cols + j] = v == 0 ? 0 : mag >= thresh ? 2 : 1;
    }
  }
  jpc_undo_roi(x, roishift, bgshift, numbps);
  const int64_t mant = step_mantissa(stepsize);
  const int shift = step_shift(stepsize, numbits, headroom);
  for (int i = 0; i < rows; ++i) {
    lorq_seqent_t *p = x->rows_[i];
    const uint8_t *k = kinds.p + static_cast<size_t>(i) * cols;
    for (int j = 0; j < cols; ++j)
      if (k[j]) p[j] = dequantize_one(p[j], k[j] == 2 ? bias >> 2 : bias & 3, mant, shift);
  }
}

}  // namespace

namespace {

// A code block of a tile with what its reconstruction needs.
struct cblk_job {
  jpc_dec_tcomp_t *tcomp;
  jpc_dec_band_t *band;
  jpc_dec_cblk_t *cblk;
  int bias;             // noted before tier-1 consumes the segments
  bool roi;             // the band undoes an ROI shift before dequantisation
  bool empty;           // no segment: the coefficients stay zero
  lorq_msgbuf_t msgs;   // what decoding the block printed
};

// The inverse wavelet transform of a component reconstructed by windows:
// from the lowest level up, the low-low part of each level's window is
// taken from the level below (already reconstructed over a region that
// holds it with the margin the synthesis needs), one level of synthesis
// runs over the window, and the matrix of the level below is freed. The
// component's matrix becomes the part of the top level that the image
// receives.
int tcomp_synthesize_window(jpc_dec_tcomp_t *tcomp) {
  const int top = tcomp->toprlvl;
  for (int r = 1; r <= top; ++r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    jpc_dec_rlvl_t *below = &tcomp->rlvls[r - 1];
    lorq_seq2d_t *m = rlvl->windata;
    if (!m) continue;
    const rect lo = band_window(rlvl, r, JPC_TSFB_LL);
    if (!lo.empty()) {
      lorq_seq2d_t *src = below->windata;
      if (!src || lo.x0 < lorq_seq2d_xstart(src) || lo.y0 < lorq_seq2d_ystart(src) || lo.x1 > lorq_seq2d_xend(src) ||
          lo.y1 > lorq_seq2d_yend(src))
        return -1;
      const size_t n = static_cast<size_t>(lo.x1 - lo.x0) * sizeof(lorq_seqent_t);
      for (int64_t y = lo.y0; y < lo.y1; ++y)
        std::memcpy(m->rows_[y - lo.y0], lorq_seq2d_getref(src, static_cast<int>(lo.x0), static_cast<int>(y)), n);
    }
    if (jpc_tsfb_synthesize1(tcomp->tsfb, m)) return -1;
    if (below->windata) {
      lorq_matrix_destroy(below->windata);
      below->windata = nullptr;
    }
  }
  jpc_dec_rlvl_t *t = &tcomp->rlvls[top];
  const rect w{tcomp->winxstart, tcomp->winystart, tcomp->winxend, tcomp->winyend};
  if (w.empty() || !t->windata) return 0;
  bool fail = false;
  tcomp->data = band_view(t->windata, w, w.x0, w.y0, &fail);
  return fail ? -1 : 0;
}

// Rows a task of the sample conversion and colour transform handles at
// least (some 64K samples), so that small tiles stay on one thread.
size_t row_grain(int cols) { return std::max<size_t>(1, 65536 / static_cast<size_t>(std::max(cols, 1))); }

// Tier-1 decoding, ROI and dequantisation of every code block, the inverse
// wavelet transform of every component and the inverse colour transform,
// up to samples in the tile's matrices. The code blocks, the components
// and the rows of each step are shared among the decoder's threads.
int tile_reconstruct(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (!tile->tcomps || !tile->cp) return -1;
  const jpc_dec_cp_t *cp = tile->cp;
  const int nt = dec->numthreads;
  // The jobs in the order of the tree, the resolution of each code block
  // noted before tier-1 consumes its segments.
  std::vector<cblk_job> jobs;
  for (int c = 0; c < dec->numcomps; ++c) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    const jpc_dec_ccp_t *ccp = &cp->ccps[c];
    const bool real = cmpt_isreal(cp, c);
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      for (int k = 0; k < rlvl->numbands; ++k) {
        jpc_dec_band_t *band = &rlvl->bands[k];
        if (!band->data || !band->prcs) continue;
        const int bgshift = ccp->roishift - band->roishift;
        // In fixed point the region of interest is undone block by block,
        // together with the dequantisation; otherwise on the whole band
        // after tier-1, before the blocks are dequantised.
        const bool roiband = !(real && band->roishift != 0) && (band->roishift > 0 || bgshift > 0);
        for (int p = 0; p < rlvl->numprcs; ++p) {
          for (int b = 0; b < band->prcs[p].numcblks; ++b) {
            jpc_dec_cblk_t *cblk = &band->prcs[p].cblks[b];
            if (!cblk->data) continue;  // outside the window
            jobs.push_back({tcomp, band, cblk, real ? cblk_bias(band, cblk, bgshift) : BIAS_NONE, roiband,
                            !cblk->segs.head, {}});
          }
        }
      }
    }
  }
  auto dequantize_job = [&](const cblk_job &j) {
    const int c = static_cast<int>(j.tcomp - tile->tcomps);
    // Zero dequantises to zero: a block without data is not even read.
    if (j.empty || !cmpt_isreal(cp, c)) return;
    const jpc_dec_band_t *band = j.band;
    const int numbits = cmpt_prec(dec, c) + band->analgain;
    const int headroom = cmpt_headroom(dec, cp, c);
    if (band->roishift != 0) {
      dequantize_roi_cblk(j.cblk->data, band->roishift, cp->ccps[c].roishift - band->roishift, band->numbps, j.bias,
                          band->stepsize, numbits, headroom);
    } else {
      dequantize_cblk(j.cblk->data, j.bias, band->stepsize, numbits, headroom);
    }
  };
  // Each block is decoded and, unless its band undoes an ROI shift on the
  // whole band (below), dequantised while it is in the cache. Each thread
  // decodes in its own scratch.
  std::atomic<bool> failed{false};
  std::vector<jpc_t1dec_scratch_t> scratch(static_cast<size_t>(std::max(nt, 1)));
  lorq_parallel_for(nt, jobs.size(), [&](size_t i, int slot) {
    cblk_job &j = jobs[i];
    lorq_msgbuf_t *outer = lorq_msgbuf_divert(&j.msgs);
    if (jpc_dec_decodecblk(tile, j.tcomp, j.band, j.cblk, 1, JPC_DEC_MAXLYRS, &scratch[static_cast<size_t>(slot)]))
      failed = true;
    else if (!j.roi) dequantize_job(j);
    lorq_msgbuf_divert(outer);
  });
  for (cblk_job &j : jobs) lorq_msgbuf_flush(&j.msgs);
  if (failed) {
    lorq_eprintf("error: cannot decode the code blocks of tile %d\n", static_cast<int>(tile - dec->tiles));
    return -1;
  }
  for (int c = 0; c < dec->numcomps; ++c) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    const jpc_dec_ccp_t *ccp = &cp->ccps[c];
    const bool real = cmpt_isreal(cp, c);
    for (int r = 0; r < tcomp->numrlvls; ++r) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
      for (int k = 0; k < rlvl->numbands; ++k) {
        jpc_dec_band_t *band = &rlvl->bands[k];
        if (!band->data) continue;
        const int bgshift = ccp->roishift - band->roishift;
        const bool roiblocks = real && band->prcs && band->roishift != 0;
        if (!roiblocks) jpc_undo_roi(band->data, band->roishift, bgshift, band->numbps);
        // A band without code blocks holds zeros, which stay zero.
        if (real && !band->prcs)
          dequantize_cblk(band->data, BIAS_NONE, band->stepsize, cmpt_prec(dec, c) + band->analgain,
                          cmpt_headroom(dec, cp, c));
      }
    }
  }
  for (const cblk_job &j : jobs)
    if (j.roi) dequantize_job(j);

  lorq_parallel_for(nt, static_cast<size_t>(dec->numcomps), [&](size_t c, int) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    tcomp->tsfb->numthreads = nt;
    if (tcomp->windowed ? tcomp_synthesize_window(tcomp) : jpc_tsfb_synthesize(tcomp->tsfb, tcomp->data))
      failed = true;
  });
  if (failed) return -1;

  if (cp->mctid == JPC_MCT_RCT || cp->mctid == JPC_MCT_ICT) {
    // The transform joins the first three components sample by sample.
    bool ok = dec->numcomps >= 3;
    // A window that holds none of their samples leaves nothing to join.
    const int numempty = ok ? !tile->tcomps[0].data + !tile->tcomps[1].data + !tile->tcomps[2].data : 0;
    if (numempty > 0 && numempty < 3) ok = false;
    for (int c = 1; ok && numempty == 0 && c < 3; ++c) {
      if (lorq_matrix_numrows(tile->tcomps[c].data) != lorq_matrix_numrows(tile->tcomps[0].data) ||
          lorq_matrix_numcols(tile->tcomps[c].data) != lorq_matrix_numcols(tile->tcomps[0].data))
        ok = false;
    }
    if (!ok) {
      lorq_eprintf("error: invalid component transform\n");
      return -1;
    }
    lorq_matrix_t *m0 = tile->tcomps[0].data, *m1 = tile->tcomps[1].data, *m2 = tile->tcomps[2].data;
    if (numempty == 0) lorq_parallel_ranges(nt, static_cast<size_t>(lorq_matrix_numrows(m0)), row_grain(lorq_matrix_numcols(m0)),
                         [&](size_t r0, size_t r1, int) {
                           jpc_mct_rows(cp->mctid, 1, m0, m1, m2, static_cast<int>(r0), static_cast<int>(r1));
                         });
  }

  for (int c = 0; c < dec->numcomps; ++c) {
    lorq_matrix_t *m = tile->tcomps[c].data;
    if (!m) continue;
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    // Fixed-point values carry fracbits fraction bits.
    const int fracbits = JPC_FIX_FRACBITS - cmpt_headroom(dec, cp, c);
    const bool real = cmpt_isreal(cp, c);
    lorq_parallel_ranges(nt, static_cast<size_t>(lorq_matrix_numrows(m)), row_grain(lorq_matrix_numcols(m)),
                         [&](size_t r0, size_t r1, int) {
                           to_sample_range(m, static_cast<int>(r0), static_cast<int>(r1), cmpt->prec,
                                           cmpt->sgnd != 0, real, fracbits);
                         });
  }
  return 0;
}

// Writes the samples of a reconstructed tile into the image.
int tile_store(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  for (int c = 0; c < dec->numcomps; ++c) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    lorq_matrix_t *m = tcomp->data;
    if (!m) continue;  // no sample of the window
    const int rows = lorq_matrix_numrows(m);
    const int cols = lorq_matrix_numcols(m);
    const int64_t x = static_cast<int64_t>(tcomp->winxstart) - jpc_dec_imagewin(dec, cmpt).x0;
    const int64_t y = static_cast<int64_t>(tcomp->winystart) - jpc_dec_imagewin(dec, cmpt).y0;
    if (rows == 0 || cols == 0) continue;  // a tile too narrow to hold a sample of this component
    if (lorq_image_writecmpt_threads(dec->image, c, static_cast<lorq_image_coord_t>(x),
                                     static_cast<lorq_image_coord_t>(y), cols, rows, m, dec->numthreads)) {
      lorq_eprintf("error: write component failed\n");
      return -4;
    }
    // The samples are in the image now: give the coefficients back before the
    // next component is written, so that the tile and the image are not both
    // held in full. Only the views of the bands and code blocks still point
    // into them, and those are just freed with the tile.
    lorq_matrix_destroy(tcomp->data);
    tcomp->data = nullptr;
  }
  return 0;
}

}  // namespace

int jpc_dec_tiledecode(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (tile_reconstruct(dec, tile)) return -1;
  return tile_store(dec, tile);
}

namespace {

// Tree memory of the queued tiles beyond which the queue is reconstructed
// before it is full.
constexpr uint64_t JPC_DEC_MAXQUEUEMEM = uint64_t{1} << 30;

}  // namespace

int jpc_dec_tilequeue(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  if (!dec->pending &&
      !(dec->pending = static_cast<jpc_dec_tile_t **>(lorq_alloc2(dec->numthreads, sizeof(jpc_dec_tile_t *)))))
    return -1;
  dec->pending[dec->numpending++] = tile;
  uint64_t mem = 0;
  for (int i = 0; i < dec->numpending; ++i) mem += dec->pending[i]->treemem;
  if (dec->numpending < dec->numthreads && mem < JPC_DEC_MAXQUEUEMEM) return 0;
  return jpc_dec_tileflush(dec);
}

int jpc_dec_tileflush(jpc_dec_t *dec) {
  const int n = dec->numpending;
  if (n == 0) return 0;
  dec->numpending = 0;
  std::vector<int> rets(static_cast<size_t>(n), -1);
  std::vector<lorq_msgbuf_t> msgs(static_cast<size_t>(n), lorq_msgbuf_t{});
  // Each tile prints after the tiles before it, as when they follow each
  // other.
  lorq_parallel_for(dec->numthreads, static_cast<size_t>(n), [&](size_t i, int) {
    lorq_msgbuf_t *outer = n > 1 ? lorq_msgbuf_divert(&msgs[i]) : nullptr;
    rets[i] = tile_reconstruct(dec, dec->pending[i]);
    if (n > 1) lorq_msgbuf_divert(outer);
  });
  int ret = 0;
  for (int i = 0; i < n; ++i) {
    // Nothing after a failure is reported, as if decoding had stopped there.
    if (ret) msgs[static_cast<size_t>(i)].len = 0;
    lorq_msgbuf_flush(&msgs[static_cast<size_t>(i)]);
    jpc_dec_tile_t *tile = dec->pending[i];
    if (ret == 0 && (rets[static_cast<size_t>(i)] || tile_store(dec, tile))) ret = -1;
    jpc_dec_tilefini(dec, tile);
  }
  return ret;
}

namespace {

void dump_bounds(FILE *out, const lorq_seq2d_t *s) {
  std::fprintf(out, "xs =%d, ys = %d, xe = %d, ye = %d, w = %d, h = %d\n", lorq_seq2d_xstart(s),
               lorq_seq2d_ystart(s), lorq_seq2d_xend(s), lorq_seq2d_yend(s), lorq_seq2d_width(s),
               lorq_seq2d_height(s));
}

}  // namespace

int jpc_dec_dump(jpc_dec_t *dec, FILE *out) {
  for (int t = 0; t < dec->numtiles; ++t) {
    const jpc_dec_tile_t *tile = &dec->tiles[t];
    if (!tile->tcomps) continue;
    for (int c = 0; c < dec->numcomps; ++c) {
      const jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
      for (int r = 0; r < tcomp->numrlvls; ++r) {
        const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
        std::fprintf(out, "RESOLUTION LEVEL %d\n", r);
        std::fprintf(out, "xs =%d, ys = %d, xe = %d, ye = %d, w = %d, h = %d\n", static_cast<int>(rlvl->xstart),
                     static_cast<int>(rlvl->ystart), static_cast<int>(rlvl->xend), static_cast<int>(rlvl->yend),
                     static_cast<int>(rlvl->xend - rlvl->xstart), static_cast<int>(rlvl->yend - rlvl->ystart));
        for (int k = 0; k < rlvl->numbands; ++k) {
          const jpc_dec_band_t *band = &rlvl->bands[k];
          if (!band->data) continue;
          std::fprintf(out, "BAND %d\n", k);
          dump_bounds(out, band->data);
          for (int p = 0; p < rlvl->numprcs; ++p) {
            const jpc_dec_prc_t *prc = &band->prcs[p];
            if (!prc->cblks) continue;
            std::fprintf(out, "CODE BLOCK GROUP %d\n", p);
            std::fprintf(out, "xs =%d, ys = %d, xe = %d, ye = %d, w = %d, h = %d\n", static_cast<int>(prc->xstart),
                         static_cast<int>(prc->ystart), static_cast<int>(prc->xend), static_cast<int>(prc->yend),
                         static_cast<int>(prc->xend - prc->xstart), static_cast<int>(prc->yend - prc->ystart));
            for (int b = 0; b < prc->numcblks; ++b) {
              if (!prc->cblks[b].data) continue;  // outside the window
              std::fprintf(out, "CODE BLOCK %d\n", b);
              dump_bounds(out, prc->cblks[b].data);
            }
          }
        }
      }
    }
  }
  return 0;
}
