// JPEG-2000 code-stream decoder: the coding parameters of the main header
// and of each tile, from COD, COC, QCD, QCC, RGN and POC.

#include <cstring>

#include "jpc/dec/jpc_dec.h"
#include "jpc/t1/jpc_blkcoder.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"

// ---------------------------------------------------------------------------
// Coding parameters
// ---------------------------------------------------------------------------

jpc_dec_cp_t *jpc_dec_cp_create(uint16_t numcomps) {
  // The zeroed record lets jpc_dec_cp_destroy run on a half-built object, and starts all flags
  // clear, so jpc_dec_cp_isvalid refuses parameters until both COD and QCD have been applied.
  auto *cp = static_cast<jpc_dec_cp_t *>(lorq_calloc(1, sizeof(jpc_dec_cp_t)));
  if (!cp) return nullptr;
  cp->numcomps = numcomps;
  // At least one entry is requested, so that a null result means only that memory ran out.
  cp->ccps = static_cast<jpc_dec_ccp_t *>(lorq_calloc(numcomps ? numcomps : 1, sizeof(jpc_dec_ccp_t)));
  cp->pchglist = jpc_pchglist_create();
  if (!cp->ccps || !cp->pchglist) {
    jpc_dec_cp_destroy(cp);
    return nullptr;
  }
  return cp;
}

jpc_dec_cp_t *jpc_dec_cp_copy(const jpc_dec_cp_t *cp) {
  auto *newcp = static_cast<jpc_dec_cp_t *>(lorq_malloc(sizeof(jpc_dec_cp_t)));
  if (!newcp) return nullptr;
  *newcp = *cp;
  // The structure copy above shares the source's list. It is dropped before any step that can
  // fail, or the clean-up below would destroy a list that the source still owns.
  newcp->pchglist = nullptr;
  newcp->ccps = static_cast<jpc_dec_ccp_t *>(lorq_alloc2(cp->numcomps ? cp->numcomps : 1, sizeof(jpc_dec_ccp_t)));
  if (newcp->ccps) std::memcpy(newcp->ccps, cp->ccps, sizeof(jpc_dec_ccp_t) * cp->numcomps);
  newcp->pchglist = jpc_pchglist_copy(cp->pchglist);
  if (!newcp->ccps || !newcp->pchglist) {
    jpc_dec_cp_destroy(newcp);
    return nullptr;
  }
  return newcp;
}

void jpc_dec_cp_destroy(jpc_dec_cp_t *cp) {
  if (!cp) return;
  lorq_free(cp->ccps);
  if (cp->pchglist) jpc_pchglist_destroy(cp->pchglist);
  lorq_free(cp);
}

// Run on a tile's fresh copy of the main parameters. The values and the two "set" bits stay, so a
// tile without its own COD or QCD is still complete. Clearing the component flags lets a tile's
// COD or QCD override a COC or QCC of the main header, while one in the tile's own header still
// wins.
void jpc_dec_cp_resetflags(jpc_dec_cp_t *cp) {
  cp->flags &= JPC_CSET | JPC_QSET;
  for (int c = 0; c < cp->numcomps; ++c) cp->ccps[c].flags = 0;
}

// Must run before jpc_dec_cp_prepare, which expands the single step size of JPC_QCX_SIQNT and so
// breaks the count of one demanded here.
int jpc_dec_cp_isvalid(const jpc_dec_cp_t *cp) {
  if ((cp->flags & (JPC_CSET | JPC_QSET)) != (JPC_CSET | JPC_QSET)) return 0;
  for (int c = 0; c < cp->numcomps; ++c) {
    const jpc_dec_ccp_t *ccp = &cp->ccps[c];
    if (ccp->numrlvls < 1 || ccp->numrlvls > JPC_MAXRLVLS) return 0;
    if (ccp->qsty == JPC_QCX_SIQNT) {
      if (ccp->numstepsizes != 1) return 0;
    } else if (ccp->numstepsizes < 3 * ccp->numrlvls - 2) {
      return 0;
    }
    // Code blocks of at most 2^10 samples a side and 2^12 in all.
    if (ccp->cblkwidthexpn < 2 || ccp->cblkheightexpn < 2 || ccp->cblkwidthexpn > 10 ||
        ccp->cblkheightexpn > 10 || ccp->cblkwidthexpn + ccp->cblkheightexpn > 12)
      return 0;
  }
  return 1;
}

// The reference is passed by value, so the output array may be the one it came from. On failure
// the entries already written stay changed.
int jpc_dec_calcstepsizes(uint16_t refstepsize, int numrlvls, uint16_t *stepsizes) {
  const int expn = JPC_QCX_GETEXPN(refstepsize);
  const int mant = JPC_QCX_GETMANT(refstepsize);
  const int numbands = 3 * numrlvls - 2;
  for (int bandno = 0; bandno < numbands; ++bandno) {
    // The level of the band: band 0 gives 0, bands 1 to 3 give 1, bands 4 to 6 give 2. With 3
    // levels and a reference exponent of 10 the exponents are 10, 10, 10, 10, 9, 9, 9.
    const int r = (bandno + 2) / 3;
    const int e = bandno == 0 ? expn : expn - (r - 1);
    if (e < 0) return -1;
    stepsizes[bandno] = static_cast<uint16_t>(JPC_QCX_EXPN(e) | JPC_QCX_MANT(mant));
  }
  return 0;
}

// Fills in what depends on several segments, once all of them are read. The level count must have
// passed jpc_dec_cp_isvalid, as it decides how many step sizes are written.
int jpc_dec_cp_prepare(jpc_dec_cp_t *cp) {
  for (int c = 0; c < cp->numcomps; ++c) {
    jpc_dec_ccp_t *ccp = &cp->ccps[c];
    // A segment without precinct sizes clears the flag but leaves older exponents in place, so
    // they are overwritten here with the default of 2^15.
    if (!(ccp->csty & JPC_COX_PRT)) {
      for (int r = 0; r < JPC_MAXRLVLS; ++r) {
        ccp->prcwidthexpns[r] = 15;
        ccp->prcheightexpns[r] = 15;
      }
    }
    if (ccp->qsty == JPC_QCX_SIQNT) {
      if (jpc_dec_calcstepsizes(ccp->stepsizes[0], ccp->numrlvls, ccp->stepsizes)) return -1;
      ccp->numstepsizes = static_cast<uint16_t>(3 * ccp->numrlvls - 2);
    }
  }
  return 0;
}

int jpc_dec_cp_setfromcod(jpc_dec_cp_t *cp, const jpc_cod_t *cod) {
  cp->flags |= JPC_CSET;
  cp->prgord = cod->prg;
  cp->numlyrs = cod->numlyrs;
  // The precinct bit of the same byte is kept per component, by jpc_dec_cp_setfromcox.
  cp->csty = cod->csty & (JPC_COD_SOP | JPC_COD_EPH);
  if (!cod->mctrans) {
    cp->mctid = 0;
  } else if (cp->numcomps < 3) {
    // Nothing to transform; other decoders ignore the flag too.
    lorq_eprintf("warning: multicomponent transform with fewer than three components ignored\n");
    cp->mctid = 0;
  } else {
    // 2 selects the reversible component transform, 1 the irreversible one, to match the wavelet.
    cp->mctid = cod->compparms.qmfbid == JPC_COX_RFT ? 2 : 1;
  }
  for (int c = 0; c < cp->numcomps; ++c)
    if (jpc_dec_cp_setfromcox(cp, &cp->ccps[c], &cod->compparms, 0)) return -1;
  return 0;
}

int jpc_dec_cp_setfromcoc(jpc_dec_cp_t *cp, const jpc_coc_t *coc) {
  if (coc->compno >= cp->numcomps) return -1;
  return jpc_dec_cp_setfromcox(cp, &cp->ccps[coc->compno], &coc->compparms, JPC_COC);
}

int jpc_dec_cp_setfromcox(jpc_dec_cp_t *, jpc_dec_ccp_t *ccp, const jpc_coxcp_t *compparms, int flags) {
  // A component with its own COC ignores COD, so the two may come in either order; a later COC
  // still replaces an earlier one.
  if (!(flags & JPC_COC) && (ccp->flags & JPC_COC)) return 0;
  // Coding tools this decoder does not have are refused, never ignored:
  // code-block styles without a block decoder (high-throughput code blocks)
  // and style bits beyond Part 1.
  if (const jpc_blkcoder_t *coder = jpc_blkcoder_for(compparms->cblksty); !coder || !coder->decode) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: high-throughput (HT) code blocks are not supported\n");
    return -1;
  }
  if (compparms->cblksty & ~JPC_COX_CBLKSTYMASK) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: code-block style 0x%02x is not supported\n", static_cast<unsigned>(compparms->cblksty));
    return -1;
  }
  if (compparms->qmfbid != JPC_COX_INS && compparms->qmfbid != JPC_COX_RFT) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: wavelet transform %d is not supported\n", static_cast<int>(compparms->qmfbid));
    return -1;
  }
  // Resolution levels are counted here, one more than the decomposition levels in the message. All
  // checks precede the first write, so a refused segment leaves the component unchanged.
  if (compparms->numrlvls < 1 || compparms->numrlvls > JPC_MAXRLVLS) {
    lorq_eprintf("error: invalid number of decomposition levels (%d)\n", compparms->numrlvls - 1);
    return -1;
  }
  ccp->numrlvls = static_cast<uint8_t>(compparms->numdlvls + 1);
  // The segment stores the exponent less 2: a value of 4 gives 6, blocks 64 samples wide.
  // jpc_dec_cp_isvalid checks the range later.
  ccp->cblkwidthexpn = static_cast<uint8_t>(compparms->cblkwidthval + 2);
  ccp->cblkheightexpn = static_cast<uint8_t>(compparms->cblkheightval + 2);
  ccp->qmfbid = compparms->qmfbid;
  ccp->cblkctx = compparms->cblksty;
  ccp->csty = compparms->csty & JPC_COX_PRT;
  if (compparms->csty & JPC_COX_PRT) {
    for (int r = 0; r < compparms->numrlvls; ++r) {
      ccp->prcwidthexpns[r] = compparms->rlvls[r].parwidthval;
      ccp->prcheightexpns[r] = compparms->rlvls[r].parheightval;
    }
  }
  ccp->flags |= flags | JPC_CCP_CSET;
  return 0;
}

int jpc_dec_cp_setfromqcd(jpc_dec_cp_t *cp, const jpc_qcd_t *qcd) {
  for (int c = 0; c < cp->numcomps; ++c)
    if (jpc_dec_cp_setfromqcx(cp, &cp->ccps[c], &qcd->compparms, 0)) return -1;
  cp->flags |= JPC_QSET;
  return 0;
}

int jpc_dec_cp_setfromqcc(jpc_dec_cp_t *cp, const jpc_qcc_t *qcc) {
  if (qcc->compno >= cp->numcomps) return -1;
  return jpc_dec_cp_setfromqcx(cp, &cp->ccps[qcc->compno], &qcc->compparms, JPC_QCC);
}

int jpc_dec_cp_setfromqcx(jpc_dec_cp_t *, jpc_dec_ccp_t *ccp, const jpc_qcxcp_t *compparms, int flags) {
  // The same precedence as for COC over COD.
  if (!(flags & JPC_QCC) && (ccp->flags & JPC_QCC)) return 0;
  // Only the array's capacity is checked: the number of levels may still change with a later COD,
  // so jpc_dec_cp_isvalid compares the two.
  if (compparms->numstepsizes < 0 || compparms->numstepsizes > JPC_DEC_MAXSTEPSIZES) return -1;
  ccp->flags |= flags | JPC_CCP_QSET;
  for (int i = 0; i < compparms->numstepsizes; ++i) ccp->stepsizes[i] = compparms->stepsizes[i];
  ccp->numstepsizes = static_cast<uint16_t>(compparms->numstepsizes);
  ccp->numguardbits = compparms->numguard;
  ccp->qsty = compparms->qntsty;
  return 0;
}

int jpc_dec_cp_setfromrgn(jpc_dec_cp_t *cp, const jpc_rgn_t *rgn) {
  if (rgn->compno >= cp->numcomps) return -1;
  // No precedence flag is needed, since RGN always names one component; a tile's value simply
  // replaces the one copied from the main header.
  cp->ccps[rgn->compno].roishift = rgn->roishift;
  return 0;
}

namespace {

// Returns a heap copy that the caller owns until a list or iterator accepts it, or null on
// failure.
jpc_pchg_t *pchg_frompoc(const jpc_pocpchg_t *p) {
  jpc_pchg_t tmp;
  tmp.prgord = p->prgord;
  tmp.rlvlnostart = p->rlvlnostart;
  tmp.rlvlnoend = p->rlvlnoend;
  tmp.compnostart = p->compnostart;
  tmp.compnoend = p->compnoend;
  tmp.lyrnoend = p->lyrnoend;
  return jpc_pchg_copy(&tmp);
}

}  // namespace

int jpc_dec_cp_setfrompoc(jpc_dec_cp_t *cp, const jpc_poc_t *poc, int reset) {
  // With reset, the new changes replace the old list, so a tile's POC supersedes the one inherited
  // from the main header.
  if (reset) {
    while (jpc_pchglist_numpchgs(cp->pchglist) > 0) jpc_pchg_destroy(jpc_pchglist_remove(cp->pchglist, 0));
  }
  for (int i = 0; i < poc->numpchgs; ++i) {
    jpc_pchg_t *pchg = pchg_frompoc(&poc->pchgs[i]);
    if (!pchg) return -1;
    if (jpc_pchglist_insert(cp->pchglist, -1, pchg)) {
      // A refused entry still belongs to this function. Those inserted before it stay in the list
      // and are freed with it.
      jpc_pchg_destroy(pchg);
      return -1;
    }
  }
  return 0;
}

// For a POC in a later tile-part: the tile's packet iterator already exists by then, so the
// changes go straight to it and not to the tile's parameters.
int jpc_pi_addpchgfrompoc(jpc_pi_t *pi, const jpc_poc_t *poc) {
  for (int i = 0; i < poc->numpchgs; ++i) {
    jpc_pchg_t *pchg = pchg_frompoc(&poc->pchgs[i]);
    if (!pchg) return -1;
    if (jpc_pi_addpchg(pi, pchg)) {
      jpc_pchg_destroy(pchg);
      return -1;
    }
  }
  return 0;
}
