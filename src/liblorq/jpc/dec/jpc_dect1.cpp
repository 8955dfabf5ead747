// Decoder: tier-1 decoding of code blocks through their block coder.
#include "jpc/dec/jpc_dect1.h"

#include "lorq/lorq_debug.h"

// Picks the block coder from the component's style and hands it one job record;
// jpc_dec_decodecblks drives this over a whole tile, one block at a time.
int jpc_dec_decodecblk(jpc_dec_tile_t *tile, jpc_dec_tcomp_t *tcomp, jpc_dec_band_t *band,
                       jpc_dec_cblk_t *cblk, int dopartial, int maxlyrs, jpc_t1dec_scratch_t *scratch) {
  // tcomp must point into tile->tcomps: its offset there is the index of its coding parameters.
  const jpc_dec_ccp_t *ccp = &tile->cp->ccps[tcomp - tile->tcomps];
  const int cblksty = jpc_blkcoder_decstyle(ccp->cblkctx, ccp->roishift);
  const jpc_blkcoder_t *coder = jpc_blkcoder_for(cblksty);
  if (!coder || !coder->decode) {
    // The coding parameters refuse such styles; a tile built without them
    // is refused here alike.
    lorq_eprintf("error: high-throughput (HT) code blocks are not supported\n");
    return -1;
  }
  // Both ROI shifts go along because the band's is capped to keep numbps plus shift at 31: with
  // numbps 10, a component shift of 25 becomes 21.
  const jpc_blkdec_t job{cblk,          cblksty,      band->orient, band->numbps, band->roishift,
                         ccp->roishift, dopartial,    maxlyrs,      scratch};
  return coder->decode(&job);
}

int jpc_dec_decodecblks(jpc_dec_tile_t *tile) {
  // jpc_dec_tilefini nulls both pointers, so a released tile fails here.
  if (!tile->tcomps || !tile->cp) return -1;
  const int numcomps = tile->cp->numcomps;
  for (int compno = 0; compno < numcomps; ++compno) {
    jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    if (!tcomp->rlvls) continue;
    for (int rlvlno = 0; rlvlno < tcomp->numrlvls; ++rlvlno) {
      jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[rlvlno];
      if (!rlvl->bands) continue;
      for (int bandno = 0; bandno < rlvl->numbands; ++bandno) {
        jpc_dec_band_t *band = &rlvl->bands[bandno];
        // Empty bands, bands outside the window and those of discarded levels have no
        // coefficients.
        if (!band->data || !band->prcs) continue;
        for (int prcno = 0; prcno < rlvl->numprcs; ++prcno) {
          jpc_dec_prc_t *prc = &band->prcs[prcno];
          // Precincts outside the window stay unbuilt until a packet header needs them.
          if (!prc->cblks) continue;
          for (int cblkno = 0; cblkno < prc->numcblks; ++cblkno) {
            if (jpc_dec_decodecblk(tile, tcomp, band, &prc->cblks[cblkno], 1, JPC_DEC_MAXLYRS))
              return -1;
          }
        }
      }
    }
  }
  return 0;
}
