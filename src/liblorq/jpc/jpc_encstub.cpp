// TEMPORARY placeholders for the tier-1 and tier-2 encoders, so that the
// encoder links and its header/tile-part structure can be exercised before
// jpc_t1enc and jpc_t2enc exist. They code no passes and write every packet
// as an empty packet (one zero byte), which yields a valid code stream of a
// flat image. Each half disappears as soon as the real module's header is
// present, and the symbols are weak so a stale object never clashes with
// the real ones. DELETE THIS FILE once jpc_t1enc.cpp and jpc_t2enc.cpp land.

#include "jpc/jpc_enc.h"
#include "jpc/jpc_math.h"
#include "lorq/lorq_malloc.h"

#if !__has_include("jpc/jpc_t1enc.h")

__attribute__((weak)) int jpc_enc_enccblk(jpc_enc_t *, jpc_enc_tcmpt_t *, jpc_enc_band_t *band,
                                          jpc_enc_cblk_t *cblk) {
  cblk->numpasses = 0;
  cblk->numbps = 0;
  cblk->numimsbs = band->numbps;
  return 0;
}

__attribute__((weak)) int jpc_enc_enccblks(jpc_enc_t *enc) {
  jpc_enc_tile_t *tile = enc->curtile;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    for (int r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      if (!rlvl->bands) continue;
      for (int b = 0; b < rlvl->numbands; ++b) {
        jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data) continue;
        for (int p = 0; p < rlvl->numprcs; ++p) {
          jpc_enc_prc_t *prc = &band->prcs[p];
          for (int k = 0; prc->cblks && k < prc->numcblks; ++k) {
            if (jpc_enc_enccblk(enc, tcmpt, band, &prc->cblks[k])) return -1;
          }
        }
      }
    }
  }
  return 0;
}

#endif

#if !__has_include("jpc/jpc_t2enc.h")

__attribute__((weak)) int jpc_enc_encpkt(jpc_enc_t *, lorq_stream_t *out, int, int, int, int) {
  return lorq_stream_putc(out, 0) == EOF ? -1 : 0;
}

__attribute__((weak)) int jpc_enc_encpkts(jpc_enc_t *enc, lorq_stream_t *out) {
  jpc_pi_t *pi = enc->curtile->pi;
  if (jpc_pi_init(pi)) return -1;
  while (!jpc_pi_next(pi)) {
    if (jpc_enc_encpkt(enc, out, pi->compno, pi->rlvlno, pi->prcno, pi->lyrno)) return -1;
  }
  return 0;
}

__attribute__((weak)) void jpc_init_t2state(jpc_enc_t *, int) {}
__attribute__((weak)) void jpc_save_t2state(jpc_enc_t *) {}
__attribute__((weak)) void jpc_restore_t2state(jpc_enc_t *) {}

__attribute__((weak)) jpc_pi_t *jpc_enc_pi_create(jpc_enc_cp_t *cp, jpc_enc_tile_t *tile) {
  jpc_pi_t *pi = jpc_pi_create0();
  if (!pi) return nullptr;
  pi->pktno = -1;
  pi->numcomps = cp->numcmpts;
  pi->picomps = static_cast<jpc_picomp_t *>(lorq_alloc2(pi->numcomps, sizeof(jpc_picomp_t)));
  if (!pi->picomps) {
    pi->numcomps = 0;
    jpc_pi_destroy(pi);
    return nullptr;
  }
  for (int c = 0; c < pi->numcomps; ++c) {
    pi->picomps[c].numrlvls = 0;
    pi->picomps[c].pirlvls = nullptr;
  }
  pi->maxrlvls = 0;
  for (int c = 0; c < pi->numcomps; ++c) {
    jpc_picomp_t *picomp = &pi->picomps[c];
    const jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    picomp->hsamp = cp->ccps[c].sampgrdstepx;
    picomp->vsamp = cp->ccps[c].sampgrdstepy;
    picomp->pirlvls = static_cast<jpc_pirlvl_t *>(lorq_alloc2(tcmpt->numrlvls, sizeof(jpc_pirlvl_t)));
    if (!picomp->pirlvls) {
      jpc_pi_destroy(pi);
      return nullptr;
    }
    for (int r = 0; r < tcmpt->numrlvls; ++r) picomp->pirlvls[r].prclyrnos = nullptr;
    picomp->numrlvls = tcmpt->numrlvls;
    for (int r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_pirlvl_t *pirlvl = &picomp->pirlvls[r];
      const jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      pirlvl->numprcs = rlvl->numprcs;
      pirlvl->prcwidthexpn = rlvl->prcwidthexpn;
      pirlvl->prcheightexpn = rlvl->prcheightexpn;
      pirlvl->numhprcs = rlvl->numhprcs;
      if (rlvl->numprcs > 0) {
        pirlvl->prclyrnos = static_cast<int *>(lorq_calloc(static_cast<size_t>(rlvl->numprcs), sizeof(int)));
        if (!pirlvl->prclyrnos) {
          jpc_pi_destroy(pi);
          return nullptr;
        }
      }
    }
    if (picomp->numrlvls > pi->maxrlvls) pi->maxrlvls = picomp->numrlvls;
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
  pi->pchgno = -1;
  pi->pchg = nullptr;
  pi->valid = 0;
  pi->defaultpchg.prgord = tile->prg;
  pi->defaultpchg.compnostart = 0;
  pi->defaultpchg.compnoend = static_cast<uint16_t>(pi->numcomps);
  pi->defaultpchg.rlvlnostart = 0;
  pi->defaultpchg.rlvlnoend = static_cast<uint8_t>(pi->maxrlvls);
  pi->defaultpchg.lyrnoend = static_cast<uint16_t>(pi->numlyrs);
  return pi;
}

#endif
