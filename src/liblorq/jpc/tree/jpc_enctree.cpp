// The encoder's tile tree: building a tile with its tile-components,
// resolution levels, bands, precincts and code blocks, reading the tile's
// samples, and freeing the whole tree with what tier-1 and tier-2 attached;
// the rate-distortion slopes of a block's passes; the tile's packet
// iterator.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <cstring>
#include <vector>

#include "jpc/tree/jpc_enctree.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/transform/jpc_mct.h"
#include "base/lorq_owners.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"

// Drops what coding produced for a block but keeps its coefficient view. Each pointer is nulled
// and each count zeroed along with its buffer, so a later cblk_destroy on the same block finds
// nothing left to free twice.
void jpc_enc_cblk_release(jpc_enc_cblk_t *cblk) {
  lorq_free(cblk->passes);
  cblk->passes = nullptr;
  cblk->numpasses = 0;
  lorq_free(cblk->bytes);
  cblk->bytes = nullptr;
  cblk->numbytes = 0;
  cblk->ht = false;
}

namespace {

// ---------------------------------------------------------------------------
// Destruction (each level frees what it owns; safe on partly built records)

void cblk_destroy(jpc_enc_cblk_t *cblk) {
  // May run twice on one block: first from jpc_enc_tile_release, then again through
  // jpc_enc_tile_destroy. Nulling the view below is what makes the second run harmless.
  jpc_enc_cblk_release(cblk);
  if (cblk->data) lorq_matrix_destroy(cblk->data);
  cblk->data = nullptr;
}

// Works on a precinct whose construction stopped halfway: the records were zeroed before use, so
// whatever was not reached is a null pointer or a count of 0.
void prc_destroy(jpc_enc_prc_t *prc) {
  if (prc->cblks) {
    for (int i = 0; i < prc->numcblks; ++i) cblk_destroy(&prc->cblks[i]);
    lorq_free(prc->cblks);
    prc->cblks = nullptr;
  }
  // Any of the four trees may be null, since an empty precinct has none and prc_create stops at
  // the first one it cannot allocate.
  for (jpc_tagtree_t **t : {&prc->incltree, &prc->nlibtree, &prc->savincltree, &prc->savnlibtree}) {
    if (*t) jpc_tagtree_destroy(*t);
    *t = nullptr;
  }
}

void band_destroy(jpc_enc_band_t *band) {
  if (band->prcs) {
    // The band does not store how many precincts it has; the count lives in its level. The back
    // pointer to the level must therefore still be valid here, so bands go before the level array.
    for (int i = 0; i < band->rlvl->numprcs; ++i) prc_destroy(&band->prcs[i]);
    lorq_free(band->prcs);
    band->prcs = nullptr;
  }
  if (band->data) lorq_matrix_destroy(band->data);
  band->data = nullptr;
}

void rlvl_destroy(jpc_enc_rlvl_t *rlvl) {
  if (rlvl->bands) {
    for (int i = 0; i < rlvl->numbands; ++i) band_destroy(&rlvl->bands[i]);
    lorq_free(rlvl->bands);
    rlvl->bands = nullptr;
  }
}

// Frees from the leaves upwards: the views held by bands and code blocks point into the
// component's matrix, so they are destroyed before the matrix itself.
void tcmpt_destroy(jpc_enc_tcmpt_t *tcmpt) {
  if (tcmpt->rlvls) {
    for (int i = 0; i < tcmpt->numrlvls; ++i) rlvl_destroy(&tcmpt->rlvls[i]);
    lorq_free(tcmpt->rlvls);
    tcmpt->rlvls = nullptr;
  }
  if (tcmpt->data) lorq_matrix_destroy(tcmpt->data);
  tcmpt->data = nullptr;
  if (tcmpt->tsfb) jpc_tsfb_destroy(tcmpt->tsfb);
  tcmpt->tsfb = nullptr;
}

// ---------------------------------------------------------------------------
// Construction

// A window of `parent` over [x0, x1) x [y0, y1) in the parent's coordinates.
lorq_matrix_t *make_view(lorq_matrix_t *parent, int x0, int y0, int x1, int y1) {
  lorq_matrix_t *m = lorq_matrix_create(0, 0);
  if (!m) return nullptr;
  lorq_seq2d_bindsub(m, parent, x0, y0, x1, y1);
  // The bind is judged by its outcome: if the view does not have exactly the requested rows and
  // columns it is destroyed, and the caller sees null just as when memory runs out.
  if (lorq_matrix_numrows(m) != y1 - y0 || lorq_matrix_numcols(m) != x1 - x0) {
    lorq_matrix_destroy(m);
    return nullptr;
  }
  return m;
}

// Blocks are numbered row by row within the precinct. The view is cut in band coordinates, so
// band->data must already carry the band's own extent.
int cblk_create(jpc_enc_cblk_t *cblk, jpc_enc_prc_t *prc, int cblkno) {
  jpc_enc_band_t *band = prc->band;
  jpc_enc_rlvl_t *rlvl = band->rlvl;
  const int cw = rlvl->cblkwidthexpn;
  const int ch = rlvl->cblkheightexpn;
  const int col = cblkno % prc->numhcblks;
  const int row = cblkno / prc->numhcblks;
  // The block grid is anchored at multiples of the block size, not at the precinct corner, and the
  // outer blocks are clipped. With cw = 6 and a precinct spanning 70 to 200, ux is 64 and the
  // three columns cover 70-128, 128-192 and 192-200.
  const int64_t ux = jpc_floortomultpow2(static_cast<int64_t>(prc->tlx), cw);
  const int64_t uy = jpc_floortomultpow2(static_cast<int64_t>(prc->tly), ch);
  const int64_t x0 = std::max<int64_t>(prc->tlx, ux + (static_cast<int64_t>(col) << cw));
  const int64_t x1 = std::min<int64_t>(prc->brx, ux + (static_cast<int64_t>(col + 1) << cw));
  const int64_t y0 = std::max<int64_t>(prc->tly, uy + (static_cast<int64_t>(row) << ch));
  const int64_t y1 = std::min<int64_t>(prc->bry, uy + (static_cast<int64_t>(row + 1) << ch));
  cblk->prc = prc;
  cblk->numlenbits = 0;
  cblk->numencpasses = 0;
  cblk->curpass = nullptr;
  if (!(cblk->data = make_view(band->data, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                               static_cast<int>(y1))))
    return -1;
  return 0;
}

int prc_create(jpc_enc_prc_t *prc, jpc_enc_band_t *band, int prcno) {
  jpc_enc_rlvl_t *rlvl = band->rlvl;
  // The level number is taken from the record's position in the array, so rlvl must be an element
  // of rlvl->tcmpt->rlvls and not a copy.
  const int rlvlno = static_cast<int>(rlvl - rlvl->tcmpt->rlvls);
  const int col = prcno % rlvl->numhprcs;
  const int row = prcno / rlvl->numhprcs;
  prc->band = band;
  // Precincts are laid out on the level's grid, starting at the multiple of the precinct size at
  // or below the level's corner. The first one may thus begin before the level does and is clipped
  // further down.
  int64_t tx = jpc_floortomultpow2(static_cast<int64_t>(rlvl->tlx), rlvl->prcwidthexpn);
  int64_t ty = jpc_floortomultpow2(static_cast<int64_t>(rlvl->tly), rlvl->prcheightexpn);
  // Bands above level 0 have half the level's resolution, so the anchor is halved too. With tlx =
  // 300 and a precinct exponent of 7, the anchor goes from 256 to 128; cbgw is 64, so column 1
  // starts at 192.
  if (rlvlno > 0) {
    tx = jpc_ceildivpow2(tx, 1);
    ty = jpc_ceildivpow2(ty, 1);
  }
  const int64_t cbgw = int64_t{1} << rlvl->cbgwidthexpn;
  const int64_t cbgh = int64_t{1} << rlvl->cbgheightexpn;
  const int64_t x0 = tx + col * cbgw;
  const int64_t y0 = ty + row * cbgh;
  const lorq_matrix_t *bd = band->data;
  const int64_t tlx = std::max<int64_t>(x0, lorq_seq2d_xstart(bd));
  const int64_t tly = std::max<int64_t>(y0, lorq_seq2d_ystart(bd));
  const int64_t brx = std::min<int64_t>(x0 + cbgw, lorq_seq2d_xend(bd));
  const int64_t bry = std::min<int64_t>(y0 + cbgh, lorq_seq2d_yend(bd));
  if (brx <= tlx || bry <= tly) {
    // Empty precinct: no code blocks, no tag trees.
    prc->tlx = prc->brx = static_cast<uint32_t>(std::max<int64_t>(tlx, 0));
    // Both corners become the same point, so width and height read as 0 even if only one direction
    // was empty. The precinct keeps its slot in the array and counts as success.
    prc->tly = prc->bry = static_cast<uint32_t>(std::max<int64_t>(tly, 0));
    return 0;
  }
  prc->tlx = static_cast<uint32_t>(tlx);
  prc->tly = static_cast<uint32_t>(tly);
  prc->brx = static_cast<uint32_t>(brx);
  prc->bry = static_cast<uint32_t>(bry);
  const int cw = rlvl->cblkwidthexpn;
  const int ch = rlvl->cblkheightexpn;
  // Counts the grid cells that the precinct touches, including partly covered ones: for 70 to 200
  // and cw = 6 this is (256 - 64) >> 6 = 3. Every cell counted holds at least one sample, so
  // cblk_create never asks for an empty view.
  prc->numhcblks = static_cast<int>((jpc_ceiltomultpow2(brx, cw) - jpc_floortomultpow2(tlx, cw)) >> cw);
  prc->numvcblks = static_cast<int>((jpc_ceiltomultpow2(bry, ch) - jpc_floortomultpow2(tly, ch)) >> ch);
  const int64_t n = static_cast<int64_t>(prc->numhcblks) * prc->numvcblks;
  // The product is formed in 64 bits and bounded before it is narrowed to the int count.
  if (n > INT32_MAX / 2) return -1;
  prc->numcblks = static_cast<int>(n);
  // Each tree has one leaf per code block, laid out like the block grid.
  if (!(prc->incltree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks)) ||
      !(prc->nlibtree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks)) ||
      !(prc->savincltree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks)) ||
      !(prc->savnlibtree = jpc_tagtree_create(prc->numhcblks, prc->numvcblks)))
    return -1;
  if (!(prc->cblks = static_cast<jpc_enc_cblk_t *>(lorq_alloc2(prc->numcblks, sizeof(jpc_enc_cblk_t)))))
    return -1;
  // Zeroed as a whole before the first block is built: if block i fails, prc_destroy still walks
  // all numcblks entries and must find null pointers in those never reached.
  std::memset(prc->cblks, 0, sizeof(jpc_enc_cblk_t) * static_cast<size_t>(prc->numcblks));
  for (int i = 0; i < prc->numcblks; ++i) {
    if (cblk_create(&prc->cblks[i], prc, i)) return -1;
  }
  return 0;
}

int band_create(jpc_enc_band_t *band, jpc_enc_rlvl_t *rlvl, int bandno, const jpc_tsfb_band_t *bandinfos) {
  jpc_enc_tcmpt_t *tcmpt = rlvl->tcmpt;
  const int rlvlno = static_cast<int>(rlvl - tcmpt->rlvls);
  // bandinfos holds the single LL band first and then three bands per level, so level 1 uses
  // entries 1 to 3 and level 2 starts at 3 * 2 - 2 = 4. The order of bands within a level is that
  // of jpc_tsfb_getbands.
  const jpc_tsfb_band_t *bi = &bandinfos[rlvlno ? 3 * rlvlno - 2 + bandno : 0];
  band->rlvl = rlvl;
  band->orient = bi->orient;
  band->synweight = bi->synenergywt;
  band->analgain = JPC_NOMINALGAIN(tcmpt->qmfbid, tcmpt->numrlvls, rlvlno, band->orient);
  band->numbps = 0;
  band->absstepsize = 0;
  band->absstep = 0;
  band->stepsize = 0;
  // An empty band is a success with its descriptive fields filled but data and prcs null. Code
  // that walks the tree has to test for this.
  if (bi->xend <= bi->xstart || bi->yend <= bi->ystart) return 0;  // no samples
  // The loc coordinates say where the band lies in the transformed matrix and serve only to cut
  // the view; the band's own extent is different. For a component spanning 0 to 100 with one
  // decomposition, the HL band has x from 0 to 50 but lies at 50 to 100.
  if (!(band->data = make_view(tcmpt->data, bi->locxstart, bi->locystart, bi->locxend, bi->locyend))) return -1;
  // Relabel the view with the band's own coordinates.
  band->data->xstart_ = bi->xstart;
  // This has to be done before the precincts are made: prc_create clips against the view's extent
  // and cblk_create cuts windows from it, both in band coordinates.
  band->data->ystart_ = bi->ystart;
  band->data->xend_ = bi->xend;
  band->data->yend_ = bi->yend;
  if (rlvl->numprcs > 0) {
    if (!(band->prcs = static_cast<jpc_enc_prc_t *>(lorq_alloc2(rlvl->numprcs, sizeof(jpc_enc_prc_t)))))
      return -1;
    std::memset(band->prcs, 0, sizeof(jpc_enc_prc_t) * static_cast<size_t>(rlvl->numprcs));
    for (int i = 0; i < rlvl->numprcs; ++i) {
      if (prc_create(&band->prcs[i], band, i)) return -1;
    }
  }
  return 0;
}

// Derives the level's extent, its precinct grid and its block size, then builds the bands.
// Everything below depends on these values, so they are complete before the first band_create.
int rlvl_create(jpc_enc_rlvl_t *rlvl, jpc_enc_tcmpt_t *tcmpt, int rlvlno, const jpc_tsfb_band_t *bandinfos) {
  rlvl->tcmpt = tcmpt;
  // Number of halvings between the full component and this level; the top level has 0. With three
  // levels and a right edge of 101, rounding up gives 26, 51 and 101 for levels 0, 1 and 2.
  const int sh = tcmpt->numrlvls - 1 - rlvlno;
  const lorq_matrix_t *d = tcmpt->data;
  const int64_t tlx = jpc_ceildivpow2(static_cast<int64_t>(lorq_seq2d_xstart(d)), sh);
  const int64_t tly = jpc_ceildivpow2(static_cast<int64_t>(lorq_seq2d_ystart(d)), sh);
  const int64_t brx = jpc_ceildivpow2(static_cast<int64_t>(lorq_seq2d_xend(d)), sh);
  const int64_t bry = jpc_ceildivpow2(static_cast<int64_t>(lorq_seq2d_yend(d)), sh);
  rlvl->tlx = static_cast<uint32_t>(tlx);
  rlvl->tly = static_cast<uint32_t>(tly);
  rlvl->brx = static_cast<uint32_t>(brx);
  rlvl->bry = static_cast<uint32_t>(bry);
  rlvl->prcwidthexpn = tcmpt->prcwidthexpns[rlvlno];
  rlvl->prcheightexpn = tcmpt->prcheightexpns[rlvlno];
  // Not an error: a small tile-component can vanish at some level. The record stays in the array
  // with zero counts and a null bands pointer.
  if (brx <= tlx || bry <= tly) {
    // Empty level: no bands, no precincts.
    rlvl->numbands = 0;
    rlvl->numhprcs = rlvl->numvprcs = rlvl->numprcs = 0;
    rlvl->cbgwidthexpn = rlvl->cbgheightexpn = 0;
    rlvl->cblkwidthexpn = rlvl->cblkheightexpn = 0;
    return 0;
  }
  rlvl->numbands = rlvlno ? 3 : 1;
  // A precinct is sized on the level's grid, but above level 0 its samples are spread over three
  // bands of half that resolution, so its share in each band has an exponent one smaller.
  rlvl->cbgwidthexpn = rlvlno ? rlvl->prcwidthexpn - 1 : rlvl->prcwidthexpn;
  rlvl->cbgheightexpn = rlvlno ? rlvl->prcheightexpn - 1 : rlvl->prcheightexpn;
  // A precinct of exponent 0 cannot be halved for the bands above level 0, and the shifts in
  // prc_create need exponents of 0 or more.
  if (rlvl->cbgwidthexpn < 0 || rlvl->cbgheightexpn < 0) return -1;
  // A code block may not reach beyond its precinct's share of the band. With a nominal exponent of
  // 6 and a precinct exponent of 6 on level 1, that share has exponent 5 and the blocks shrink to
  // 32.
  rlvl->cblkwidthexpn = static_cast<uint16_t>(std::min<int>(tcmpt->cblkwidthexpn, rlvl->cbgwidthexpn));
  rlvl->cblkheightexpn = static_cast<uint16_t>(std::min<int>(tcmpt->cblkheightexpn, rlvl->cbgheightexpn));
  const int pw = rlvl->prcwidthexpn;
  const int ph = rlvl->prcheightexpn;
  // Counts every precinct cell touched by the level, partly covered ones at the edges included.
  // All bands of the level share this count, even if a precinct is empty in one of them.
  const int64_t nh = (jpc_ceiltomultpow2(brx, pw) - jpc_floortomultpow2(tlx, pw)) >> pw;
  const int64_t nv = (jpc_ceiltomultpow2(bry, ph) - jpc_floortomultpow2(tly, ph)) >> ph;
  if (nh * nv > INT32_MAX / 2) return -1;
  rlvl->numhprcs = static_cast<int>(nh);
  rlvl->numvprcs = static_cast<int>(nv);
  rlvl->numprcs = static_cast<int>(nh * nv);
  if (!(rlvl->bands = static_cast<jpc_enc_band_t *>(lorq_alloc2(rlvl->numbands, sizeof(jpc_enc_band_t)))))
    return -1;
  std::memset(rlvl->bands, 0, sizeof(jpc_enc_band_t) * static_cast<size_t>(rlvl->numbands));
  for (int i = 0; i < rlvl->numbands; ++i) {
    rlvl->bands[i].rlvl = rlvl;
  }
  for (int i = 0; i < rlvl->numbands; ++i) {
    if (band_create(&rlvl->bands[i], rlvl, i, bandinfos)) return -1;
  }
  return 0;
}

int tcmpt_create(jpc_enc_tcmpt_t *tcmpt, const jpc_enc_cp_t *cp, lorq_image_t *image, jpc_enc_tile_t *tile,
                 int cmptno) {
  const jpc_enc_ccp_t *ccp = &cp->ccps[cmptno];
  tcmpt->tile = tile;
  const int64_t hs = ccp->sampgrdstepx;
  const int64_t vs = ccp->sampgrdstepy;
  // Maps the tile from the reference grid to the component's samples, rounding both edges up so
  // that neighbouring tiles meet without gap or overlap. A tile from 0 to 101 with a step of 2
  // gives 0 to 51.
  const int64_t tlx = jpc_ceildiv(static_cast<int64_t>(tile->tlx), hs);
  const int64_t tly = jpc_ceildiv(static_cast<int64_t>(tile->tly), vs);
  const int64_t brx = jpc_ceildiv(static_cast<int64_t>(tile->brx), hs);
  const int64_t bry = jpc_ceildiv(static_cast<int64_t>(tile->bry), vs);
  if (brx > INT32_MAX || bry > INT32_MAX) return -1;
  if (!(tcmpt->data = lorq_seq2d_create(static_cast<int>(tlx), static_cast<int>(tly), static_cast<int>(brx),
                                        static_cast<int>(bry))))
    return -1;
  // The image component is read from its own first sample, which lies at the rounded-up image
  // offset. With an offset of 5, a step of 2 and a tile starting at 128, reading starts at 64 - 3
  // = 61.
  const int64_t x = tlx - jpc_ceildiv(static_cast<int64_t>(cp->imgareatlx), hs);
  const int64_t y = tly - jpc_ceildiv(static_cast<int64_t>(cp->imgareatly), vs);
  if (x < 0 || y < 0 || x > INT32_MAX || y > INT32_MAX) return -1;
  // Without an image the tree is built all the same but no samples are read into the matrix. A
  // tile-component without samples skips the read too.
  if (image && brx > tlx && bry > tly &&
      lorq_image_readcmpt_threads(image, cmptno, static_cast<int>(x), static_cast<int>(y),
                                  static_cast<int>(brx - tlx), static_cast<int>(bry - tly), tcmpt->data,
                                  cp->numthreads))
    return -1;
  // Only a placeholder: jpc_enc_tile_create sets the weight once all components are built.
  tcmpt->synweight = 0;
  const jpc_enc_tccp_t *tccp = jpc_enc_cmpttccp(cp, cmptno);
  tcmpt->qmfbid = tccp->qmfbid;
  tcmpt->numrlvls = tccp->maxrlvls;
  // One LL band plus three for each further level: 6 levels give 16 bands.
  tcmpt->numbands = 3 * tcmpt->numrlvls - 2;
  for (int i = 0; i < JPC_ENC_MAXRLVLS; ++i) {
    tcmpt->prcwidthexpns[i] = tccp->prcwidthexpns[i];
    tcmpt->prcheightexpns[i] = tccp->prcheightexpns[i];
  }
  tcmpt->cblkwidthexpn = tccp->cblkwidthexpn;
  tcmpt->cblkheightexpn = tccp->cblkheightexpn;
  tcmpt->csty = tccp->csty;
  tcmpt->cblksty = tccp->cblksty;
  tcmpt->roishift = cp->ccps[cmptno].roishift;
  tcmpt->numstepsizes = tcmpt->numbands;
  std::memset(tcmpt->stepsizes, 0, sizeof(tcmpt->stepsizes));
  // One decomposition fewer than resolution levels. The call also returns null when the depth
  // exceeds JPC_TSFB_MAXDEPTH, which keeps jpc_tsfb_getbands within the fixed bandinfos array
  // below.
  if (!(tcmpt->tsfb = jpc_cod_gettsfb(tcmpt->qmfbid, tcmpt->numrlvls - 1))) return -1;
  jpc_tsfb_band_t bandinfos[JPC_TSFB_MAXBANDS];
  jpc_tsfb_getbands(tcmpt->tsfb, lorq_seq2d_xstart(tcmpt->data), lorq_seq2d_ystart(tcmpt->data),
                    lorq_seq2d_xend(tcmpt->data), lorq_seq2d_yend(tcmpt->data), bandinfos);
  if (!(tcmpt->rlvls = static_cast<jpc_enc_rlvl_t *>(lorq_alloc2(tcmpt->numrlvls, sizeof(jpc_enc_rlvl_t)))))
    return -1;
  std::memset(tcmpt->rlvls, 0, sizeof(jpc_enc_rlvl_t) * static_cast<size_t>(tcmpt->numrlvls));
  for (int i = 0; i < tcmpt->numrlvls; ++i) tcmpt->rlvls[i].tcmpt = tcmpt;
  for (int i = 0; i < tcmpt->numrlvls; ++i) {
    if (rlvl_create(&tcmpt->rlvls[i], tcmpt, i, bandinfos)) return -1;
  }
  return 0;
}

}  // namespace

// Returns null on a bad tile number or on any failure. Each early return below relies on the
// owner, which frees what exists so far, so new members must be null or valid from the start.
jpc_enc_tile_t *jpc_enc_tile_create(jpc_enc_cp_t *cp, lorq_image_t *image, int tileno) {
  if (tileno < 0 || static_cast<uint32_t>(tileno) >= cp->numtiles) return nullptr;
  // The owner destroys a partly built tile.
  lorq_owner<jpc_enc_tile_t, jpc_enc_tile_destroy> tile(
      static_cast<jpc_enc_tile_t *>(lorq_calloc(1, sizeof(jpc_enc_tile_t))));
  if (!tile) return nullptr;
  tile->tileno = static_cast<uint32_t>(tileno);
  const uint64_t col = tile->tileno % cp->numhtiles;
  const uint64_t row = tile->tileno / cp->numhtiles;
  // The tile's cell in the tile grid is clipped to the image area. The 64-bit col and row keep the
  // products from wrapping. With no grid offset, a tile width of 128 and an image from 5 to 300,
  // column 0 spans 5-128 and column 2 spans 256-300.
  tile->tlx = static_cast<uint32_t>(std::max<uint64_t>(cp->imgareatlx, cp->tilegrdoffx + col * cp->tilewidth));
  tile->tly = static_cast<uint32_t>(std::max<uint64_t>(cp->imgareatly, cp->tilegrdoffy + row * cp->tileheight));
  tile->brx = static_cast<uint32_t>(std::min<uint64_t>(cp->refgrdwidth, cp->tilegrdoffx + (col + 1) * cp->tilewidth));
  tile->bry =
      static_cast<uint32_t>(std::min<uint64_t>(cp->refgrdheight, cp->tilegrdoffy + (row + 1) * cp->tileheight));
  tile->csty = cp->tcp.csty;
  tile->prg = cp->tcp.prg;
  tile->numlyrs = cp->tcp.numlyrs;
  tile->mctid = cp->tcp.mctid;
  tile->intmode = cp->tcp.intmode;
  tile->numtcmpts = cp->numcmpts;
  tile->rawsize = 0;
  if (!(tile->lyrsizes = static_cast<uint32_t *>(lorq_alloc2(tile->numlyrs, sizeof(uint32_t))))) return nullptr;
  std::memset(tile->lyrsizes, 0, sizeof(uint32_t) * static_cast<size_t>(tile->numlyrs));
  if (!(tile->tcmpts = static_cast<jpc_enc_tcmpt_t *>(lorq_alloc2(tile->numtcmpts, sizeof(jpc_enc_tcmpt_t)))))
    return nullptr;
  // Zeroed before the threads start, so that jpc_enc_tile_destroy can handle components that
  // failed early.
  std::memset(tile->tcmpts, 0, sizeof(jpc_enc_tcmpt_t) * static_cast<size_t>(tile->numtcmpts));
  {
    // Each component reads its own samples (a stream of its own) and builds
    // its own records.
    std::atomic<bool> failed{false};
    // Each call writes only to its own component record and to the atomic flag. A failure does not
    // stop the others; the flag is read after the loop.
    lorq_parallel_for(cp->numthreads, static_cast<size_t>(tile->numtcmpts), [&](size_t c, int) {
      if (tcmpt_create(&tile->tcmpts[c], cp, image, tile.get(), static_cast<int>(c))) failed = true;
    });
    if (failed) return nullptr;
  }
  // The weights are square roots of the squared gains of the inverse colour transform, summed over
  // its three outputs. For a chroma channel of the RCT these gains are -1/4, -1/4 and 3/4, giving
  // 11/16 = 0.6875. Components past the third are not transformed and get 1.
  for (int c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    if (tile->mctid == JPC_MCT_ICT) {
      static const double w[3] = {3.0, 3.2584, 2.4755};
      tcmpt->synweight = c < 3 ? jpc_dbltofix(std::sqrt(w[c])) : JPC_FIX_ONE;
    } else if (tile->mctid == JPC_MCT_RCT) {
      static const double w[3] = {3.0, 0.6875, 0.6875};
      tcmpt->synweight = c < 3 ? jpc_dbltofix(std::sqrt(w[c])) : JPC_FIX_ONE;
    } else {
      tcmpt->synweight = JPC_FIX_ONE;
    }
  }
  // Built last, because it copies level and precinct counts from the finished components.
  if (!(tile->pi = jpc_enc_pi_create(cp, tile.get()))) return nullptr;
  return tile.release();
}

// An optional first step that speeds up freeing; the records themselves stay, and
// jpc_enc_tile_destroy must still be called. With one thread it does nothing, since the destroy
// call frees everything anyway.
void jpc_enc_tile_release(jpc_enc_tile_t *tile, int numthreads) {
  if (!tile || !tile->tcmpts || numthreads <= 1) return;
  // Most of a tile's allocations are its code blocks' (their bytes,
  // passes and views, tens of thousands on a large tile): they are freed
  // by threads in parallel, and the coefficient matrices with them.
  std::vector<jpc_enc_cblk_t *> cblks;
  jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) cblks.push_back(&prc->cblks[k]);
    return 0;
  });
  constexpr size_t kGrain = 256;
  // One index range covers both kinds of work: with 1000 blocks and 3 components, indices 0 to 999
  // are blocks and 1000 to 1002 are component matrices. No two indices touch the same object.
  lorq_parallel_ranges(numthreads, cblks.size() + static_cast<size_t>(tile->numtcmpts), kGrain,
                       [&](size_t i0, size_t i1, int) {
                         for (size_t i = i0; i < i1; ++i) {
                           if (i < cblks.size()) {
                             cblk_destroy(cblks[i]);
                             continue;
                           }
                           // The band and block views only point into the
                           // matrix; nothing reads them any more.
                           jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[i - cblks.size()];
                           if (tcmpt->data) lorq_matrix_destroy(tcmpt->data);
                           tcmpt->data = nullptr;
                         }
                       });
}

// Accepts null, a partly built tile, and one already emptied by jpc_enc_tile_release.
void jpc_enc_tile_destroy(jpc_enc_tile_t *tile) {
  if (!tile) return;
  if (tile->tcmpts) {
    for (int c = 0; c < tile->numtcmpts; ++c) tcmpt_destroy(&tile->tcmpts[c]);
    lorq_free(tile->tcmpts);
  }
  lorq_free(tile->lyrsizes);
  if (tile->pi) jpc_pi_destroy(tile->pi);
  lorq_free(tile);
}

// ---------------------------------------------------------------------------
// Debug listings

void jpc_enc_dump(jpc_enc_tile_t *tile) {
  if (!tile) return;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    const jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    lorq_eprintf("  tcmpt %5d %5d %5d %5d\n", lorq_seq2d_xstart(tcmpt->data), lorq_seq2d_ystart(tcmpt->data),
                 lorq_seq2d_xend(tcmpt->data), lorq_seq2d_yend(tcmpt->data));
    for (int r = 0; r < tcmpt->numrlvls; ++r) {
      const jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      lorq_eprintf("    rlvl %5d %5d %5d %5d\n", static_cast<int>(rlvl->tlx), static_cast<int>(rlvl->tly),
                   static_cast<int>(rlvl->brx), static_cast<int>(rlvl->bry));
      // Empty levels have no band array, and empty bands have no view whose extent could be
      // printed.
      if (!rlvl->bands) continue;
      for (int b = 0; b < rlvl->numbands; ++b) {
        const jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data) continue;
        lorq_eprintf("      band %5d %5d %5d %5d\n", lorq_seq2d_xstart(band->data), lorq_seq2d_ystart(band->data),
                     lorq_seq2d_xend(band->data), lorq_seq2d_yend(band->data));
        for (int p = 0; band->prcs && p < rlvl->numprcs; ++p) {
          const jpc_enc_prc_t *prc = &band->prcs[p];
          lorq_eprintf("        prc %5d %5d %5d %5d (%5d %5d)\n", static_cast<int>(prc->tlx),
                       static_cast<int>(prc->tly), static_cast<int>(prc->brx), static_cast<int>(prc->bry),
                       static_cast<int>(prc->brx - prc->tlx), static_cast<int>(prc->bry - prc->tly));
          for (int k = 0; prc->cblks && k < prc->numcblks; ++k) {
            const lorq_matrix_t *d = prc->cblks[k].data;
            lorq_eprintf("         cblk %5d %5d %5d %5d\n", lorq_seq2d_xstart(d), lorq_seq2d_ystart(d),
                         lorq_seq2d_xend(d), lorq_seq2d_yend(d));
          }
        }
      }
    }
  }
}

void jpc_enc_dump_layeringinfo(jpc_enc_tile_t *tile) {
  if (!tile) return;
  for (int l = 0; l < tile->numlyrs; ++l) {
    lorq_eprintf("lyrno = %02d\n", l);
    for (int c = 0; c < tile->numtcmpts; ++c) {
      const jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
      for (int r = 0; r < tcmpt->numrlvls; ++r) {
        const jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
        if (!rlvl->bands) continue;
        for (int b = 0; b < rlvl->numbands; ++b) {
          const jpc_enc_band_t *band = &rlvl->bands[b];
          // A band with a view also has its precinct array, as band_create fails otherwise, so
          // prcs needs no test of its own here.
          if (!band->data) continue;
          for (int p = 0; p < rlvl->numprcs; ++p) {
            const jpc_enc_prc_t *prc = &band->prcs[p];
            for (int k = 0; prc->cblks && k < prc->numcblks; ++k) {
              const jpc_enc_cblk_t *cblk = &prc->cblks[k];
              for (int n = 0; n < cblk->numpasses; ++n) {
                if (cblk->passes[n].lyrno != l) break;
                lorq_eprintf("lyrno=%02d cmptno=%02d rlvlno=%02d bandno=%02d prcno=%02d cblkno=%03d passno=%03d\n",
                             l, c, r, b, p, k, n);
              }
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Rate-distortion slopes

void jpc_enc_calcrdslopes(jpc_enc_cblk_t *cblk) {
  // Keeps the passes whose slopes (distortion removed per byte since the last kept pass) strictly
  // fall, and marks the others 0 or -1. With ends 10, 20, 30 and cumulative gains 100, 120, 200
  // the slopes start as 10, 2, 8; the 8 exceeds the 2, so pass 1 is dropped and pass 2 is measured
  // from pass 0: 100 / 20 = 5. The result is 10, 0, 5.
  if (cblk->numpasses <= 0) return;
  jpc_enc_pass_t *const passes = cblk->passes;
  jpc_enc_pass_t *const endpasses = passes + cblk->numpasses;
  jpc_enc_pass_t *boundary = passes;
  double slope0 = 0;
  // Each round restarts at the first pass, because dropping a pass changes the reference of those
  // after it. boundary marks the end of the passes already judged; it never moves back, and each
  // restart has dropped one more pass, so the loop ends.
  while (boundary != endpasses) {
    jpc_enc_pass_t *pred = nullptr;
    for (jpc_enc_pass_t *pass = passes; pass != endpasses; ++pass) {
      const double dd = pass->cumwmsedec - (pred ? pred->cumwmsedec : 0.0);
      const long dr = static_cast<long>(pass->end) - (pred ? pred->end : 0);
      // A pass that brings no gain over the last kept one is no candidate for truncation. pred
      // stays as it is, so the next pass is measured across it.
      if (dd <= 0) {
        pass->rdslope = -1;
        if (pass >= boundary) boundary = pass + 1;
        continue;
      }
      // Dropped in an earlier round. Passes at or after boundary have no valid slope yet, so
      // theirs is not looked at.
      if (pass < boundary && pass->rdslope <= 0) continue;
      // The same bytes with a larger gain make the previous kept pass pointless, so that one is
      // dropped and the round starts over.
      if (!dr) {
        if (pred) {
          pred->rdslope = 0;
          break;
        }
        // A first pass without bytes cannot arise from tier-1; treat it as
        // one byte rather than dividing by zero.
      }
      const double slope = dd / static_cast<double>(dr ? dr : 1);
      // Equal slopes count as a violation too, so the kept slopes fall strictly.
      if (pred && slope >= slope0) {
        pred->rdslope = 0;
        break;
      }
      pass->rdslope = slope;
      slope0 = slope;
      if (pass >= boundary) boundary = pass + 1;
      pred = pass;
    }
  }
}

// ---------------------------------------------------------------------------
// Packet iterator

namespace {

// Lets the unique_ptr below free a half-built iterator on every early return.
struct pi_deleter {
  void operator()(jpc_pi_t *pi) const { jpc_pi_destroy(pi); }
};

}  // namespace

// Copies the geometry that packet ordering needs out of the tile, so the tile's components and
// levels must be complete. The caller owns the result.
jpc_pi_t *jpc_enc_pi_create(jpc_enc_cp_t *cp, jpc_enc_tile_t *tile) {
  std::unique_ptr<jpc_pi_t, pi_deleter> pi(jpc_pi_create0());
  if (!pi) return nullptr;
  pi->pktno = -1;
  const int numcomps = tile->numtcmpts;
  if (numcomps > 0) {
    pi->picomps = static_cast<jpc_picomp_t *>(lorq_calloc(static_cast<size_t>(numcomps), sizeof(jpc_picomp_t)));
    if (!pi->picomps) return nullptr;
  }
  // From here the iterator frees whatever the components hold.
  pi->numcomps = numcomps;
  pi->maxrlvls = 0;
  for (int c = 0; c < numcomps; ++c) {
    jpc_picomp_t *picomp = &pi->picomps[c];
    const jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    picomp->hsamp = cp->ccps[c].sampgrdstepx;
    picomp->vsamp = cp->ccps[c].sampgrdstepy;
    if (tcmpt->numrlvls > 0) {
      picomp->pirlvls =
          static_cast<jpc_pirlvl_t *>(lorq_calloc(static_cast<size_t>(tcmpt->numrlvls), sizeof(jpc_pirlvl_t)));
      if (!picomp->pirlvls) return nullptr;
    }
    // Set only after the level array exists, so the count never promises entries behind a null
    // pointer if the allocation fails.
    picomp->numrlvls = tcmpt->numrlvls;
    for (int r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_pirlvl_t *pirlvl = &picomp->pirlvls[r];
      const jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      pirlvl->numprcs = rlvl->numprcs;
      // These are the exponents on the level's own grid, not the halved ones used inside the
      // bands.
      pirlvl->prcwidthexpn = rlvl->prcwidthexpn;
      pirlvl->prcheightexpn = rlvl->prcheightexpn;
      pirlvl->numhprcs = rlvl->numhprcs;
      if (rlvl->numprcs > 0) {
        // One counter per precinct, starting at 0.
        pirlvl->prclyrnos = static_cast<int *>(lorq_calloc(static_cast<size_t>(rlvl->numprcs), sizeof(int)));
        if (!pirlvl->prclyrnos) return nullptr;
      }
    }
    // Components may differ in their number of levels; the largest becomes the upper end of the
    // default progression.
    pi->maxrlvls = std::max(pi->maxrlvls, picomp->numrlvls);
  }
  pi->numlyrs = tile->numlyrs;
  pi->xstart = static_cast<int>(tile->tlx);
  pi->ystart = static_cast<int>(tile->tly);
  pi->xend = static_cast<int>(tile->brx);
  pi->yend = static_cast<int>(tile->bry);

  pi->picomp = nullptr;
  pi->pirlvl = nullptr;
  pi->compno = pi->rlvlno = pi->prcno = pi->lyrno = 0;
  pi->x = pi->y = pi->xstep = pi->ystep = 0;
  pi->pchg = nullptr;
  pi->pchgno = -1;
  pi->valid = 0;

  // The default progression spans all components, levels and layers in the tile's order. The ends
  // are exclusive and are limited to what their 16-bit and 8-bit fields can hold, so a larger
  // count is cut off instead of wrapping to a small one.
  pi->defaultpchg.prgord = tile->prg;
  pi->defaultpchg.compnostart = 0;
  pi->defaultpchg.compnoend = static_cast<uint16_t>(std::min(numcomps, 0xffff));
  pi->defaultpchg.rlvlnostart = 0;
  pi->defaultpchg.rlvlnoend = static_cast<uint8_t>(std::min(pi->maxrlvls, 0xff));
  pi->defaultpchg.lyrnoend = static_cast<uint16_t>(std::clamp(pi->numlyrs, 0, 0xffff));
  return pi.release();
}
