// JPEG-2000 code-stream decoder: the tile tree, built when a tile receives its
// first tile-part (geometry, windows, memory bound, precincts and code blocks)
// and released once it is reconstructed; codeword segments.

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t2/jpc_t2dec.h"
#include "jpc/t2/jpc_tagtree.h"
#include "jpc/transform/jpc_mct.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"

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

}  // namespace

jpc_dec_rect_t jpc_dec_band_window(const jpc_dec_rlvl_t *rlvl, int r, int orient) {
  const rect w = rlvl_window(rlvl);
  if (w.empty() || r == 0) return w;
  const bool hx = orient == JPC_TSFB_HL || orient == JPC_TSFB_HH;
  const bool hy = orient == JPC_TSFB_LH || orient == JPC_TSFB_HH;
  auto lo = [](int64_t v) { return jpc_ceildivpow2(v, 1); };
  auto hi = [](int64_t v) { return jpc_floordivpow2(v, 1); };
  return {hx ? hi(w.x0) : lo(w.x0), hy ? hi(w.y0) : lo(w.y0), hx ? hi(w.x1) : lo(w.x1), hy ? hi(w.y1) : lo(w.y1)};
}

namespace {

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
    need = jpc_dec_band_window(rlvl, r, JPC_TSFB_LL);  // the low-low part: the next level's region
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
        const rect bwin = jpc_dec_band_window(rlvl, r, bi->orient);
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

}  // namespace

lorq_matrix_t *jpc_dec_band_view(lorq_seq2d_t *m, const rect &loc, int64_t bx, int64_t by, bool *fail) {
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

int jpc_dec_prc_build(uint64_t *treemem, jpc_dec_tile_t *tile, jpc_dec_rlvl_t *rlvl, jpc_dec_band_t *band,
                      jpc_dec_prc_t *prc) {
  if (prc->cblks || prc->numhcblks <= 0 || prc->numvcblks <= 0) return 0;
  const uint64_t n = static_cast<uint64_t>(prc->numhcblks) * static_cast<uint64_t>(prc->numvcblks);
  const uint64_t size = n * (sizeof(jpc_dec_cblk_t) + 4 * sizeof(jpc_tagtreenode_t)) + 2 * sizeof(jpc_tagtree_t);
  if (size > JPC_DEC_MAXTREEMEM || *treemem > JPC_DEC_MAXTREEMEM - size) {
    lorq_fail(LORQ_ERR_LIMIT, "error: tile too large to decode (about %llu bytes)\n",
              static_cast<unsigned long long>(*treemem + size));
    return -1;
  }
  tile->treemem += size;
  *treemem += size;
  return prc_build(rlvl, band, prc);
}

namespace {

// The bands of every level of each tile component over the whole
// component, and where the bands of the levels reconstructed in place lie
// in the component's matrix; one run of 3 * levels - 2 entries a component.
struct tile_bands {
  std::vector<jpc_tsfb_band_t> bandstore, locstore;
  std::vector<const jpc_tsfb_band_t *> bands;
  std::vector<jpc_tsfb_band_t *> locs;
};

// The resolution levels of a tile component: their extents, precinct and
// code-block sizes and precinct grids.
int tcomp_levels(jpc_dec_tcomp_t *tcomp, const jpc_dec_ccp_t *ccp) {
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
      lorq_fail(LORQ_ERR_LIMIT, "error: too many precincts\n");
      return -1;
    }
    rlvl->numhprcs = static_cast<int>(numhprcs);
    rlvl->numvprcs = static_cast<int>(numvprcs);
    rlvl->numprcs = static_cast<int>(numhprcs * numvprcs);
  }
  return 0;
}

// The geometry of tile component c, without the big allocations: its
// extent, the levels kept, its bands (from `*bandoff` on in `tb`), the
// synthesis of the levels kept, its levels and its window.
int tcomp_geometry(const jpc_dec_t *dec, jpc_dec_tile_t *tile, int c, tile_bands *tb, size_t *bandoff) {
  const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
  const jpc_dec_ccp_t *ccp = &tile->cp->ccps[c];
  jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
  tcomp->xstart = jpc_ceildiv(tile->xstart, cmpt->hstep);
  tcomp->ystart = jpc_ceildiv(tile->ystart, cmpt->vstep);
  tcomp->xend = jpc_ceildiv(tile->xend, cmpt->hstep);
  tcomp->yend = jpc_ceildiv(tile->yend, cmpt->vstep);
  if (dec->reduce > ccp->numrlvls - 1) {
    lorq_fail(LORQ_ERR_OPTION, "error: cannot discard %d resolution levels of a tile-component with %d decomposition levels\n",
              dec->reduce, ccp->numrlvls - 1);
    return -1;
  }
  tcomp->toprlvl = ccp->numrlvls - 1 - dec->reduce;
  jpc_tsfb_t *full = jpc_cod_gettsfb(ccp->qmfbid, ccp->numrlvls - 1);
  if (!full) return -1;
  jpc_tsfb_band_t *bi = &tb->bandstore[*bandoff];
  tb->locs[c] = &tb->locstore[*bandoff];
  *bandoff += 3 * static_cast<size_t>(ccp->numrlvls) - 2;
  tb->bands[c] = bi;
  jpc_tsfb_getbands(full, static_cast<int>(tcomp->xstart), static_cast<int>(tcomp->ystart),
                    static_cast<int>(tcomp->xend), static_cast<int>(tcomp->yend), bi);
  jpc_tsfb_destroy(full);
  // The synthesis runs over the levels kept only.
  if (!(tcomp->tsfb = jpc_cod_gettsfb(ccp->qmfbid, tcomp->toprlvl))) return -1;
  if (!(tcomp->rlvls = static_cast<jpc_dec_rlvl_t *>(lorq_calloc(ccp->numrlvls, sizeof(jpc_dec_rlvl_t)))))
    return -1;
  tcomp->numrlvls = ccp->numrlvls;
  if (tcomp_levels(tcomp, ccp)) return -1;
  if (tile->wanted) tcomp_setwindow(dec, tcomp, cmpt, ccp->qmfbid);
  else tcomp->windowed = 1;  // nothing reconstructed: every window stays empty
  return 0;
}

// Counts the tree of a tile against the decoder's memory bound before it is
// built.
int tile_reservetree(jpc_dec_t *dec, jpc_dec_tile_t *tile, const tile_bands &tb) {
  const uint64_t treesize = tile_treesize(tile, dec->numcomps, tb.bands.data());
  if (treesize > JPC_DEC_MAXTREEMEM || dec->treemem > JPC_DEC_MAXTREEMEM - treesize) {
    lorq_fail(LORQ_ERR_LIMIT, "error: tile too large to decode (about %llu bytes)\n", static_cast<unsigned long long>(treesize));
    return -1;
  }
  tile->treemem += treesize;
  dec->treemem += treesize;
  return 0;
}

// The coefficients of a tile component: one matrix over the whole top
// level, transformed in place (its bands' places in it written to `locs`),
// or one per level over its window.
int tcomp_alloccoeffs(jpc_dec_tcomp_t *tcomp, jpc_tsfb_band_t *locs) {
  const int top = tcomp->toprlvl;
  if (!tcomp->windowed) {
    const jpc_dec_rlvl_t *t = &tcomp->rlvls[top];
    if (!(tcomp->data = lorq_seq2d_create(static_cast<int>(t->xstart), static_cast<int>(t->ystart),
                                          static_cast<int>(t->xend), static_cast<int>(t->yend))))
      return -1;
    jpc_tsfb_getbands(tcomp->tsfb, static_cast<int>(t->xstart), static_cast<int>(t->ystart),
                      static_cast<int>(t->xend), static_cast<int>(t->yend), locs);
    return 0;
  }
  for (int r = 0; r <= top; ++r) {
    jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[r];
    const rect w = rlvl_window(rlvl);
    if (w.empty()) continue;
    if (!(rlvl->windata = lorq_seq2d_create(static_cast<int>(w.x0), static_cast<int>(w.y0), static_cast<int>(w.x1),
                                            static_cast<int>(w.y1))))
      return -1;
  }
  return 0;
}

// The view of a band's coefficients that are reconstructed: none above the
// top level, else the band's part of the level's matrix (li: where it lies
// in the component's matrix). Null without failure when there is none.
lorq_matrix_t *band_coeffview(jpc_dec_tcomp_t *tcomp, jpc_dec_rlvl_t *rlvl, int r, const jpc_dec_band_t *band,
                              const jpc_tsfb_band_t *bi, const jpc_tsfb_band_t *li, bool *fail) {
  const int top = tcomp->toprlvl;
  if (r <= top && !tcomp->windowed)
    return jpc_dec_band_view(tcomp->data, {li->locxstart, li->locystart, li->locxend, li->locyend}, bi->xstart,
                             bi->ystart, fail);
  if (r > top || !rlvl->windata) return nullptr;
  // The synthesis of the level's window expects the low-pass samples of
  // each direction first.
  const rect w = rlvl_window(rlvl);
  const rect bw = jpc_dec_band_window(rlvl, r, band->orient);
  const rect lo = jpc_dec_band_window(rlvl, r, JPC_TSFB_LL);
  const int64_t lx = (r > 0 && (band->orient == JPC_TSFB_HL || band->orient == JPC_TSFB_HH)) ? lo.x1 - lo.x0 : 0;
  const int64_t ly = (r > 0 && (band->orient == JPC_TSFB_LH || band->orient == JPC_TSFB_HH)) ? lo.y1 - lo.y0 : 0;
  const rect loc{w.x0 + lx, w.y0 + ly, w.x0 + lx + (bw.x1 - bw.x0), w.y0 + ly + (bw.y1 - bw.y0)};
  return jpc_dec_band_view(rlvl->windata, loc, bw.x0, bw.y0, fail);
}

// The bands of a tile component: their quantisation and ROI parameters,
// their coefficient views, precincts and code blocks.
int tcomp_buildbands(const jpc_dec_cmpt_t *cmpt, const jpc_dec_ccp_t *ccp, jpc_dec_tcomp_t *tcomp,
                     const jpc_tsfb_band_t *bis, const jpc_tsfb_band_t *locs) {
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
      bool fail = false;
      band->data = band_coeffview(tcomp, rlvl, r, band, bi, &locs[bandno], &fail);
      if (fail) return -1;
      if (rlvl->numprcs > 0 && band_init(rlvl, r, band, bi)) return -1;
    }
  }
  return 0;
}

// The packet iterator of a tile, with the progression changes of its
// coding parameters.
int tile_pisetup(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  const jpc_dec_cp_t *cp = tile->cp;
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

}  // namespace

int jpc_dec_tileinit(jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  jpc_dec_cp_t *cp = tile->cp;
  tile->realmode = cp->mctid == JPC_MCT_ICT;
  for (int c = 0; c < dec->numcomps; ++c)
    if (cp->ccps[c].qmfbid == JPC_COX_INS) tile->realmode = 1;
  if (!(tile->tcomps = static_cast<jpc_dec_tcomp_t *>(lorq_calloc(dec->numcomps, sizeof(jpc_dec_tcomp_t)))))
    return -1;
  size_t numbands = 0;
  for (int c = 0; c < dec->numcomps; ++c) numbands += 3 * static_cast<size_t>(cp->ccps[c].numrlvls) - 2;
  tile_bands tb{std::vector<jpc_tsfb_band_t>(numbands), std::vector<jpc_tsfb_band_t>(numbands),
                std::vector<const jpc_tsfb_band_t *>(dec->numcomps), std::vector<jpc_tsfb_band_t *>(dec->numcomps)};
  size_t bandoff = 0;
  // The geometry of every component first, so that the memory of the whole
  // tree is known before anything big is allocated.
  for (int c = 0; c < dec->numcomps; ++c)
    if (tcomp_geometry(dec, tile, c, &tb, &bandoff)) return -1;
  if (tile_reservetree(dec, tile, tb)) return -1;
  for (int c = 0; c < dec->numcomps; ++c) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[c];
    if (tcomp_alloccoeffs(tcomp, tb.locs[c])) return -1;
    if (tcomp_buildbands(&dec->cmpts[c], &cp->ccps[c], tcomp, tb.bands[c], tb.locs[c])) return -1;
  }
  return tile_pisetup(dec, tile);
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
// Dump of the tree (debug level 10 and more)
// ---------------------------------------------------------------------------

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
