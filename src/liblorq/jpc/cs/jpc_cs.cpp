// Code-stream marker segments.
#include "jpc/cs/jpc_cs.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/lorq_owners.h"
#include "base/lorq_streambe.h"
#include "jpc/jpc_codec.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"

namespace {

// Component numbers take one byte for up to 256 components, else two.
inline int cnum_size(const jpc_cstate_t *cstate) { return cstate->numcomps <= 256 ? 1 : 2; }

int getcnum(lorq_stream_t *in, const jpc_cstate_t *cstate, uint16_t *val) {
  if (cnum_size(cstate) == 1) {
    uint8_t v;
    if (jpc_getuint8(in, &v)) return -1;
    *val = v;
    return 0;
  }
  return jpc_getuint16(in, val);
}

int putcnum(lorq_stream_t *out, const jpc_cstate_t *cstate, uint32_t val) {
  return cnum_size(cstate) == 1 ? jpc_putuint8(out, val) : jpc_putuint16(out, val);
}

// Reads exactly len bytes into a new buffer (null for 0 bytes).
int getbytes(lorq_stream_t *in, long len, unsigned char **data) {
  *data = nullptr;
  if (len <= 0) return 0;
  auto *buf = static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(len)));
  if (!buf) return -1;
  if (lorq_stream_read(in, buf, static_cast<int>(len)) != len) {
    lorq_free(buf);
    return -1;
  }
  *data = buf;
  return 0;
}

int putbytes(lorq_stream_t *out, const unsigned char *data, long len) {
  if (len <= 0) return 0;
  if (!data) return -1;
  return lorq_stream_write(out, data, static_cast<int>(len)) == len ? 0 : -1;
}

/******************************************************************************\
* Unknown segments (also TLM and PLM): raw bytes.
\******************************************************************************/

void unk_destroyparms(jpc_ms_t *ms) {
  lorq_free(ms->parms.unk.data);
  ms->parms.unk.data = nullptr;
}

int unk_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_unk_t *unk = &ms->parms.unk;
  unk->len = 0;
  if (getbytes(in, ms->len, &unk->data)) return -1;
  unk->len = ms->len;
  return 0;
}

int unk_putparms(jpc_ms_t *, jpc_cstate_t *, lorq_stream_t *) {
  // Raw segments are kept for inspection only; they cannot be written.
  return -1;
}

int unk_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_unk_t *unk = &ms->parms.unk;
  for (unsigned i = 0; i < unk->len && unk->data; ++i) std::fprintf(out, "%02x ", unk->data[i]);
  std::fprintf(out, "\n");
  return 0;
}

/******************************************************************************\
* SOT
\******************************************************************************/

int sot_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_sot_t *sot = &ms->parms.sot;
  if (jpc_getuint16(in, &sot->tileno) || jpc_getuint32(in, &sot->len) ||
      jpc_getuint8(in, &sot->partno) || jpc_getuint8(in, &sot->numparts))
    return -1;
  return 0;
}

int sot_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  const jpc_sot_t *sot = &ms->parms.sot;
  if (jpc_putuint16(out, sot->tileno) || jpc_putuint32(out, sot->len) ||
      jpc_putuint8(out, sot->partno) || jpc_putuint8(out, sot->numparts))
    return -1;
  return 0;
}

int sot_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_sot_t *sot = &ms->parms.sot;
  std::fprintf(out, "tileno = %d; len = %u; partno = %d; numparts = %d\n", sot->tileno,
               static_cast<unsigned>(sot->len), sot->partno, sot->numparts);
  return 0;
}

/******************************************************************************\
* SIZ
\******************************************************************************/

void siz_destroyparms(jpc_ms_t *ms) {
  lorq_free(ms->parms.siz.comps);
  ms->parms.siz.comps = nullptr;
}

int siz_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_siz_t *siz = &ms->parms.siz;
  siz->comps = nullptr;
  if (jpc_getuint16(in, &siz->caps) || jpc_getuint32(in, &siz->width) ||
      jpc_getuint32(in, &siz->height) || jpc_getuint32(in, &siz->xoff) ||
      jpc_getuint32(in, &siz->yoff) || jpc_getuint32(in, &siz->tilewidth) ||
      jpc_getuint32(in, &siz->tileheight) || jpc_getuint32(in, &siz->tilexoff) ||
      jpc_getuint32(in, &siz->tileyoff) || jpc_getuint16(in, &siz->numcomps))
    return -1;
  if (!siz->width || !siz->height || !siz->tilewidth || !siz->tileheight || !siz->numcomps)
    return -1;
  if (siz->numcomps > JPC_MAXCOMPS) return -1;
  // The image area must hold a sample and the tile grid must cover its
  // origin: a later geometry computation relies on both.
  if (siz->xoff >= siz->width || siz->yoff >= siz->height) return -1;
  if (siz->tilexoff > siz->xoff || siz->tileyoff > siz->yoff) return -1;
  if (uint64_t{siz->tilexoff} + siz->tilewidth <= siz->xoff ||
      uint64_t{siz->tileyoff} + siz->tileheight <= siz->yoff)
    return -1;
  // The component table must fit the segment before anything is allocated.
  if (ms->len < 36 + 3 * static_cast<long>(siz->numcomps)) return -1;
  siz->comps = static_cast<jpc_sizcomp_t *>(lorq_alloc2(siz->numcomps, sizeof(jpc_sizcomp_t)));
  if (!siz->comps) return -1;
  for (unsigned i = 0; i < siz->numcomps; ++i) {
    uint8_t ssiz;
    jpc_sizcomp_t *comp = &siz->comps[i];
    if (jpc_getuint8(in, &ssiz) || jpc_getuint8(in, &comp->hsamp) ||
        jpc_getuint8(in, &comp->vsamp) || !comp->hsamp || !comp->vsamp ||
        (ssiz & 0x7f) + 1 > JPC_MAXPREC) {
      siz_destroyparms(ms);
      return -1;
    }
    comp->prec = static_cast<uint8_t>((ssiz & 0x7f) + 1);
    comp->sgnd = static_cast<uint8_t>(ssiz >> 7);
  }
  return 0;
}

int siz_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  const jpc_siz_t *siz = &ms->parms.siz;
  if (!siz->width || !siz->height || !siz->tilewidth || !siz->tileheight || !siz->numcomps ||
      !siz->comps)
    return -1;
  if (jpc_putuint16(out, siz->caps) || jpc_putuint32(out, siz->width) ||
      jpc_putuint32(out, siz->height) || jpc_putuint32(out, siz->xoff) ||
      jpc_putuint32(out, siz->yoff) || jpc_putuint32(out, siz->tilewidth) ||
      jpc_putuint32(out, siz->tileheight) || jpc_putuint32(out, siz->tilexoff) ||
      jpc_putuint32(out, siz->tileyoff) || jpc_putuint16(out, siz->numcomps))
    return -1;
  for (unsigned i = 0; i < siz->numcomps; ++i) {
    const jpc_sizcomp_t *comp = &siz->comps[i];
    if (jpc_putuint8(out, ((comp->sgnd & 1u) << 7) | ((comp->prec - 1u) & 0x7f)) ||
        jpc_putuint8(out, comp->hsamp) || jpc_putuint8(out, comp->vsamp))
      return -1;
  }
  return 0;
}

int siz_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_siz_t *siz = &ms->parms.siz;
  std::fprintf(out, "caps = 0x%02x;\n", siz->caps);
  std::fprintf(out, "width = %u; height = %u; xoff = %u; yoff = %u;\n",
               static_cast<unsigned>(siz->width), static_cast<unsigned>(siz->height),
               static_cast<unsigned>(siz->xoff), static_cast<unsigned>(siz->yoff));
  std::fprintf(out, "tilewidth = %u; tileheight = %u; tilexoff = %u; tileyoff = %u;\n",
               static_cast<unsigned>(siz->tilewidth), static_cast<unsigned>(siz->tileheight),
               static_cast<unsigned>(siz->tilexoff), static_cast<unsigned>(siz->tileyoff));
  for (int i = 0; siz->comps && i < siz->numcomps; ++i) {
    const jpc_sizcomp_t *c = &siz->comps[i];
    std::fprintf(out, "prec[%d] = %d; sgnd[%d] = %d; hsamp[%d] = %d; vsamp[%d] = %d\n", i, c->prec,
                 i, c->sgnd, i, c->hsamp, i, c->vsamp);
  }
  return 0;
}

/******************************************************************************\
* Coding-style record (COD, COC)
\******************************************************************************/

int cox_getcompparms(lorq_stream_t *in, jpc_coxcp_t *cp, bool prcflag) {
  if (jpc_getuint8(in, &cp->numdlvls) || jpc_getuint8(in, &cp->cblkwidthval) ||
      jpc_getuint8(in, &cp->cblkheightval) || jpc_getuint8(in, &cp->cblksty) ||
      jpc_getuint8(in, &cp->qmfbid))
    return -1;
  if (cp->numdlvls > JPC_MAXRLVLS - 1) return -1;
  cp->numrlvls = cp->numdlvls + 1;
  if (prcflag) {
    for (int i = 0; i < cp->numrlvls; ++i) {
      uint8_t b;
      if (jpc_getuint8(in, &b)) return -1;
      cp->rlvls[i].parwidthval = b & 0x0f;
      cp->rlvls[i].parheightval = static_cast<uint8_t>(b >> 4);
    }
    cp->csty |= JPC_COX_PRT;
  }
  return 0;
}

int cox_putcompparms(lorq_stream_t *out, const jpc_coxcp_t *cp, bool prcflag) {
  if (cp->numdlvls > JPC_MAXRLVLS - 1) return -1;
  // Precinct bytes are written per resolution level, so the level count
  // must agree with the decomposition count.
  if (prcflag && cp->numrlvls != cp->numdlvls + 1) return -1;
  if (jpc_putuint8(out, cp->numdlvls) || jpc_putuint8(out, cp->cblkwidthval) ||
      jpc_putuint8(out, cp->cblkheightval) || jpc_putuint8(out, cp->cblksty) ||
      jpc_putuint8(out, cp->qmfbid))
    return -1;
  if (prcflag) {
    for (int i = 0; i < cp->numrlvls; ++i) {
      if (jpc_putuint8(out, ((cp->rlvls[i].parheightval & 0x0fu) << 4) |
                                (cp->rlvls[i].parwidthval & 0x0fu)))
        return -1;
    }
  }
  return 0;
}

void cox_destroyparms(jpc_ms_t *) {}

int cod_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_cod_t *cod = &ms->parms.cod;
  if (jpc_getuint8(in, &cod->csty) || jpc_getuint8(in, &cod->prg) ||
      jpc_getuint16(in, &cod->numlyrs) || jpc_getuint8(in, &cod->mctrans))
    return -1;
  return cox_getcompparms(in, &cod->compparms, (cod->csty & JPC_COX_PRT) != 0);
}

int cod_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  const jpc_cod_t *cod = &ms->parms.cod;
  if (!cod->numlyrs || cod->compparms.numdlvls > JPC_MAXRLVLS - 1 ||
      cod->compparms.numdlvls != cod->compparms.numrlvls - 1)
    return -1;
  if (jpc_putuint8(out, cod->compparms.csty) || jpc_putuint8(out, cod->prg) ||
      jpc_putuint16(out, cod->numlyrs) || jpc_putuint8(out, cod->mctrans))
    return -1;
  return cox_putcompparms(out, &cod->compparms, (cod->csty & JPC_COX_PRT) != 0);
}

int cod_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_cod_t *cod = &ms->parms.cod;
  const jpc_coxcp_t *cp = &cod->compparms;
  std::fprintf(out, "csty = 0x%02x;\n", cod->csty);
  std::fprintf(out, "numdlvls = %d; qmfbid = %d; mctrans = %d\n", cp->numdlvls, cp->qmfbid,
               cod->mctrans);
  std::fprintf(out, "prg = %d; numlyrs = %d;\n", cod->prg, cod->numlyrs);
  std::fprintf(out, "cblkwidthval = %d; cblkheightval = %d; cblksty = 0x%02x;\n",
               cp->cblkwidthval, cp->cblkheightval, cp->cblksty);
  if (cod->csty & JPC_COX_PRT) {
    for (int i = 0; i < cp->numrlvls && i < JPC_MAXRLVLS; ++i) {
      std::fprintf(out, "prcwidth[%d] = %d, prcheight[%d] = %d\n", i, cp->rlvls[i].parwidthval,
                   i, cp->rlvls[i].parheightval);
    }
  }
  return 0;
}

int coc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *in) {
  jpc_coc_t *coc = &ms->parms.coc;
  if (getcnum(in, cstate, &coc->compno) || jpc_getuint8(in, &coc->compparms.csty)) return -1;
  return cox_getcompparms(in, &coc->compparms, (coc->compparms.csty & JPC_COX_PRT) != 0);
}

int coc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *out) {
  const jpc_coc_t *coc = &ms->parms.coc;
  if (coc->compparms.numdlvls > JPC_MAXRLVLS - 1) return -1;
  if (putcnum(out, cstate, coc->compno) || jpc_putuint8(out, coc->compparms.csty)) return -1;
  return cox_putcompparms(out, &coc->compparms, (coc->compparms.csty & JPC_COX_PRT) != 0);
}

int coc_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_coc_t *coc = &ms->parms.coc;
  const jpc_coxcp_t *cp = &coc->compparms;
  std::fprintf(out, "compno = %d; csty = 0x%02x; numdlvls = %d;\n", coc->compno, cp->csty,
               cp->numdlvls);
  std::fprintf(out, "cblkwidthval = %d; cblkheightval = %d; cblksty = 0x%02x; qmfbid = %d;\n",
               cp->cblkwidthval, cp->cblkheightval, cp->cblksty, cp->qmfbid);
  return 0;
}

/******************************************************************************\
* RGN
\******************************************************************************/

int rgn_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *in) {
  jpc_rgn_t *rgn = &ms->parms.rgn;
  if (getcnum(in, cstate, &rgn->compno) || jpc_getuint8(in, &rgn->roisty) ||
      jpc_getuint8(in, &rgn->roishift))
    return -1;
  return 0;
}

int rgn_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *out) {
  const jpc_rgn_t *rgn = &ms->parms.rgn;
  if (putcnum(out, cstate, rgn->compno) || jpc_putuint8(out, rgn->roisty) ||
      jpc_putuint8(out, rgn->roishift))
    return -1;
  return 0;
}

int rgn_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_rgn_t *rgn = &ms->parms.rgn;
  std::fprintf(out, "compno = %d; roisty = %d; roishift = %d\n", rgn->compno, rgn->roisty,
               rgn->roishift);
  return 0;
}

/******************************************************************************\
* Quantisation record (QCD, QCC)
\******************************************************************************/

void qcx_destroycompparms(jpc_qcxcp_t *cp) {
  lorq_free(cp->stepsizes);
  cp->stepsizes = nullptr;
}

int qcx_getcompparms(lorq_stream_t *in, jpc_qcxcp_t *cp, long len) {
  cp->stepsizes = nullptr;
  cp->numstepsizes = 0;
  uint8_t sqcx;
  if (jpc_getuint8(in, &sqcx)) return -1;
  cp->qntsty = sqcx & 0x1f;
  cp->numguard = static_cast<uint8_t>(sqcx >> 5);
  long n;
  switch (cp->qntsty) {
    case JPC_QCX_NOQNT: n = len - 1; break;
    case JPC_QCX_SIQNT: n = 1; break;
    case JPC_QCX_SEQNT: n = (len - 1) / 2; break;
    default: n = 0; break;
  }
  if (n > 0) {
    cp->stepsizes = static_cast<uint16_t *>(lorq_alloc2(static_cast<size_t>(n), sizeof(uint16_t)));
    if (!cp->stepsizes) return -1;
    cp->numstepsizes = static_cast<int>(n);
  }
  for (long i = 0; i < n; ++i) {
    int ok;
    if (cp->qntsty == JPC_QCX_NOQNT) {
      uint8_t b = 0;
      ok = !jpc_getuint8(in, &b);
      cp->stepsizes[i] = static_cast<uint16_t>(JPC_QCX_EXPN(b >> 3));
    } else {
      ok = !jpc_getuint16(in, &cp->stepsizes[i]);
    }
    if (!ok) {
      qcx_destroycompparms(cp);
      cp->numstepsizes = 0;
      return -1;
    }
  }
  return 0;
}

int qcx_putcompparms(lorq_stream_t *out, const jpc_qcxcp_t *cp) {
  if (cp->numstepsizes < 0 || (cp->numstepsizes > 0 && !cp->stepsizes)) return -1;
  if (jpc_putuint8(out, ((cp->numguard & 0x07u) << 5) | (cp->qntsty & 0x1fu))) return -1;
  for (int i = 0; i < cp->numstepsizes; ++i) {
    int r = cp->qntsty == JPC_QCX_NOQNT
                ? jpc_putuint8(out, static_cast<uint32_t>(JPC_QCX_GETEXPN(cp->stepsizes[i])) << 3)
                : jpc_putuint16(out, cp->stepsizes[i]);
    if (r) return -1;
  }
  return 0;
}

void qcx_dumpsteps(const jpc_qcxcp_t *cp, FILE *out) {
  for (int i = 0; cp->stepsizes && i < cp->numstepsizes; ++i) {
    std::fprintf(out, "expn[%d] = 0x%04x; mant[%d] = 0x%04x;\n", i,
                 static_cast<unsigned>(JPC_QCX_GETEXPN(cp->stepsizes[i])), i,
                 static_cast<unsigned>(JPC_QCX_GETMANT(cp->stepsizes[i])));
  }
}

void qcd_destroyparms(jpc_ms_t *ms) { qcx_destroycompparms(&ms->parms.qcd.compparms); }

int qcd_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  return qcx_getcompparms(in, &ms->parms.qcd.compparms, ms->len);
}

int qcd_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  return qcx_putcompparms(out, &ms->parms.qcd.compparms);
}

int qcd_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_qcxcp_t *cp = &ms->parms.qcd.compparms;
  std::fprintf(out, "qntsty = %d; numguard = %d; numstepsizes = %d\n", cp->qntsty, cp->numguard,
               cp->numstepsizes);
  qcx_dumpsteps(cp, out);
  return 0;
}

void qcc_destroyparms(jpc_ms_t *ms) { qcx_destroycompparms(&ms->parms.qcc.compparms); }

int qcc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *in) {
  jpc_qcc_t *qcc = &ms->parms.qcc;
  if (getcnum(in, cstate, &qcc->compno)) return -1;
  return qcx_getcompparms(in, &qcc->compparms, ms->len - cnum_size(cstate));
}

int qcc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *out) {
  const jpc_qcc_t *qcc = &ms->parms.qcc;
  if (putcnum(out, cstate, qcc->compno)) return -1;
  return qcx_putcompparms(out, &qcc->compparms);
}

int qcc_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_qcc_t *qcc = &ms->parms.qcc;
  const jpc_qcxcp_t *cp = &qcc->compparms;
  std::fprintf(out, "compno = %d; qntsty = %d; numguard = %d; numstepsizes = %d\n", qcc->compno,
               cp->qntsty, cp->numguard, cp->numstepsizes);
  qcx_dumpsteps(cp, out);
  return 0;
}

/******************************************************************************\
* POC
\******************************************************************************/

void poc_destroyparms(jpc_ms_t *ms) {
  lorq_free(ms->parms.poc.pchgs);
  ms->parms.poc.pchgs = nullptr;
}

int poc_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *in) {
  jpc_poc_t *poc = &ms->parms.poc;
  const bool wide = cnum_size(cstate) == 2;
  poc->pchgs = nullptr;
  poc->numpchgs = ms->len / (wide ? 9 : 7);
  if (poc->numpchgs > 0) {
    poc->pchgs =
        static_cast<jpc_pocpchg_t *>(lorq_alloc2(poc->numpchgs, sizeof(jpc_pocpchg_t)));
    if (!poc->pchgs) return -1;
  }
  for (int i = 0; i < poc->numpchgs; ++i) {
    jpc_pocpchg_t *pc = &poc->pchgs[i];
    if (jpc_getuint8(in, &pc->rlvlnostart) || getcnum(in, cstate, &pc->compnostart) ||
        jpc_getuint16(in, &pc->lyrnoend) || jpc_getuint8(in, &pc->rlvlnoend) ||
        getcnum(in, cstate, &pc->compnoend) || jpc_getuint8(in, &pc->prgord)) {
      poc_destroyparms(ms);
      return -1;
    }
    // With one-byte component numbers an end of 0 stands for 256.
    if (!wide && pc->compnoend == 0) pc->compnoend = 256;
    if (pc->rlvlnoend < pc->rlvlnostart || pc->compnoend < pc->compnostart) {
      poc_destroyparms(ms);
      return -1;
    }
  }
  return 0;
}

int poc_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *out) {
  const jpc_poc_t *poc = &ms->parms.poc;
  if (poc->numpchgs < 0 || (poc->numpchgs > 0 && !poc->pchgs)) return -1;
  for (int i = 0; i < poc->numpchgs; ++i) {
    const jpc_pocpchg_t *pc = &poc->pchgs[i];
    if (jpc_putuint8(out, pc->rlvlnostart) || putcnum(out, cstate, pc->compnostart) ||
        jpc_putuint16(out, pc->lyrnoend) || jpc_putuint8(out, pc->rlvlnoend) ||
        putcnum(out, cstate, pc->compnoend) || jpc_putuint8(out, pc->prgord))
      return -1;
  }
  return 0;
}

int poc_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_poc_t *poc = &ms->parms.poc;
  for (int i = 0; poc->pchgs && i < poc->numpchgs; ++i) {
    const jpc_pocpchg_t *pc = &poc->pchgs[i];
    std::fprintf(out, "po[%d] = %d; ", i, pc->prgord);
    std::fprintf(out, "cs[%d] = %d; ce[%d] = %d; ", i, pc->compnostart, i, pc->compnoend);
    std::fprintf(out, "rs[%d] = %d; re[%d] = %d; ", i, pc->rlvlnostart, i, pc->rlvlnoend);
    std::fprintf(out, "le[%d] = %d\n", i, pc->lyrnoend);
  }
  return 0;
}

/******************************************************************************\
* PPM, PPT
\******************************************************************************/

void ppm_destroyparms(jpc_ms_t *ms) {
  lorq_free(ms->parms.ppm.data);
  ms->parms.ppm.data = nullptr;
}

int ppm_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_ppm_t *ppm = &ms->parms.ppm;
  ppm->data = nullptr;
  if (jpc_getuint8(in, &ppm->ind)) return -1;
  ppm->len = static_cast<uint16_t>(ms->len - 1);
  return getbytes(in, ppm->len, &ppm->data);
}

int ppm_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  const jpc_ppm_t *ppm = &ms->parms.ppm;
  if (jpc_putuint8(out, ppm->ind)) return -1;
  return putbytes(out, ppm->data, ppm->len);
}

int ppx_dump(FILE *out, int ind, unsigned long len, const unsigned char *data) {
  std::fprintf(out, "ind=%d; len = %lu;\n", ind, len);
  if (len && data) {
    std::fprintf(out, "data =\n");
    lorq_memdump(out, data, len);
  }
  return 0;
}

int ppm_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_ppm_t *ppm = &ms->parms.ppm;
  return ppx_dump(out, ppm->ind, ppm->len, ppm->data);
}

void ppt_destroyparms(jpc_ms_t *ms) {
  lorq_free(ms->parms.ppt.data);
  ms->parms.ppt.data = nullptr;
}

int ppt_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_ppt_t *ppt = &ms->parms.ppt;
  ppt->data = nullptr;
  if (jpc_getuint8(in, &ppt->ind)) return -1;
  ppt->len = static_cast<uint32_t>(ms->len - 1);
  return getbytes(in, ppt->len, &ppt->data);
}

int ppt_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  const jpc_ppt_t *ppt = &ms->parms.ppt;
  if (ppt->len > 0xffff) return -1;
  if (jpc_putuint8(out, ppt->ind)) return -1;
  return putbytes(out, ppt->data, ppt->len);
}

int ppt_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_ppt_t *ppt = &ms->parms.ppt;
  return ppx_dump(out, ppt->ind, ppt->len, ppt->data);
}

/******************************************************************************\
* SOP
\******************************************************************************/

int sop_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  return jpc_getuint16(in, &ms->parms.sop.seqno);
}

int sop_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  return jpc_putuint16(out, ms->parms.sop.seqno);
}

int sop_dumpparms(jpc_ms_t *ms, FILE *out) {
  std::fprintf(out, "seqno = %d;\n", ms->parms.sop.seqno);
  return 0;
}

/******************************************************************************\
* CRG
\******************************************************************************/

void crg_destroyparms(jpc_ms_t *ms) {
  lorq_free(ms->parms.crg.comps);
  ms->parms.crg.comps = nullptr;
}

int crg_getparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *in) {
  jpc_crg_t *crg = &ms->parms.crg;
  crg->comps = nullptr;
  crg->numcomps = cstate->numcomps;
  if (4L * crg->numcomps > ms->len) return -1;
  if (crg->numcomps > 0) {
    crg->comps = static_cast<jpc_crgcomp_t *>(lorq_alloc2(crg->numcomps, sizeof(jpc_crgcomp_t)));
    if (!crg->comps) return -1;
  }
  for (int i = 0; i < crg->numcomps; ++i) {
    if (jpc_getuint16(in, &crg->comps[i].hoff) || jpc_getuint16(in, &crg->comps[i].voff)) {
      crg_destroyparms(ms);
      return -1;
    }
  }
  return 0;
}

int crg_putparms(jpc_ms_t *ms, jpc_cstate_t *cstate, lorq_stream_t *out) {
  const jpc_crg_t *crg = &ms->parms.crg;
  // A reader takes the entry count from the state, so the two must agree.
  if (crg->numcomps != cstate->numcomps || (crg->numcomps > 0 && !crg->comps)) return -1;
  for (int i = 0; i < crg->numcomps; ++i) {
    if (jpc_putuint16(out, crg->comps[i].hoff) || jpc_putuint16(out, crg->comps[i].voff))
      return -1;
  }
  return 0;
}

int crg_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_crg_t *crg = &ms->parms.crg;
  for (int i = 0; crg->comps && i < crg->numcomps; ++i) {
    std::fprintf(out, "hoff[%d] = %d; voff[%d] = %d\n", i, crg->comps[i].hoff, i,
                 crg->comps[i].voff);
  }
  return 0;
}

/******************************************************************************\
* COM
\******************************************************************************/

void com_destroyparms(jpc_ms_t *ms) {
  lorq_free(ms->parms.com.data);
  ms->parms.com.data = nullptr;
}

int com_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_com_t *com = &ms->parms.com;
  com->data = nullptr;
  if (jpc_getuint16(in, &com->regid)) return -1;
  com->len = static_cast<uint16_t>(ms->len - 2);
  return getbytes(in, com->len, &com->data);
}

int com_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  const jpc_com_t *com = &ms->parms.com;
  if (jpc_putuint16(out, com->regid)) return -1;
  return putbytes(out, com->data, com->len);
}

int com_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_com_t *com = &ms->parms.com;
  std::fprintf(out, "regid = %d;\n", com->regid);
  bool printable = true;
  for (unsigned i = 0; i < com->len && com->data; ++i) {
    if (!std::isprint(com->data[i])) {
      printable = false;
      break;
    }
  }
  if (printable) {
    std::fprintf(out, "data = ");
    if (com->data) std::fwrite(com->data, 1, com->len, out);
    std::fprintf(out, "\n");
  }
  return 0;
}

/******************************************************************************\
* CAP
\******************************************************************************/

int cap_getparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *in) {
  jpc_cap_t *cap = &ms->parms.cap;
  cap->numccaps = 0;
  if (ms->len < 4 || jpc_getuint32(in, &cap->pcap)) return -1;
  // A Ccap word for each part whose bit is set; a segment that leaves out
  // the last words is read too (what follows the words is trailing garbage
  // to the caller).
  const int n = std::min(__builtin_popcount(cap->pcap), (ms->len - 4) / 2);
  for (int i = 0; i < n; ++i) {
    if (jpc_getuint16(in, &cap->ccaps[i])) return -1;
  }
  cap->numccaps = n;
  return 0;
}

int cap_putparms(jpc_ms_t *ms, jpc_cstate_t *, lorq_stream_t *out) {
  const jpc_cap_t *cap = &ms->parms.cap;
  if (cap->numccaps < 0 || cap->numccaps > __builtin_popcount(cap->pcap) || jpc_putuint32(out, cap->pcap)) return -1;
  for (int i = 0; i < cap->numccaps; ++i) {
    if (jpc_putuint16(out, cap->ccaps[i])) return -1;
  }
  return 0;
}

int cap_dumpparms(jpc_ms_t *ms, FILE *out) {
  const jpc_cap_t *cap = &ms->parms.cap;
  std::fprintf(out, "pcap = 0x%08x;\n", static_cast<unsigned>(cap->pcap));
  for (int i = 0; i < cap->numccaps; ++i) std::fprintf(out, "ccap[%d] = 0x%04x;\n", i, cap->ccaps[i]);
  return 0;
}

constexpr jpc_msops_t noops = {nullptr, nullptr, nullptr, nullptr};
constexpr jpc_msops_t unkops = {unk_destroyparms, unk_getparms, unk_putparms, unk_dumpparms};
constexpr jpc_msops_t rawops = {unk_destroyparms, unk_getparms, unk_putparms, nullptr};

}  // namespace

const jpc_mstabent_t jpc_mstab[] = {
    {JPC_MS_SOC, "SOC", noops},
    {JPC_MS_SOT, "SOT", {nullptr, sot_getparms, sot_putparms, sot_dumpparms}},
    {JPC_MS_SOD, "SOD", noops},
    {JPC_MS_EOC, "EOC", noops},
    {JPC_MS_SIZ, "SIZ", {siz_destroyparms, siz_getparms, siz_putparms, siz_dumpparms}},
    {JPC_MS_COD, "COD", {cox_destroyparms, cod_getparms, cod_putparms, cod_dumpparms}},
    {JPC_MS_COC, "COC", {cox_destroyparms, coc_getparms, coc_putparms, coc_dumpparms}},
    {JPC_MS_RGN, "RGN", {nullptr, rgn_getparms, rgn_putparms, rgn_dumpparms}},
    {JPC_MS_QCD, "QCD", {qcd_destroyparms, qcd_getparms, qcd_putparms, qcd_dumpparms}},
    {JPC_MS_QCC, "QCC", {qcc_destroyparms, qcc_getparms, qcc_putparms, qcc_dumpparms}},
    {JPC_MS_POC, "POC", {poc_destroyparms, poc_getparms, poc_putparms, poc_dumpparms}},
    {JPC_MS_TLM, "TLM", rawops},
    {JPC_MS_PLM, "PLM", rawops},
    {JPC_MS_PPM, "PPM", {ppm_destroyparms, ppm_getparms, ppm_putparms, ppm_dumpparms}},
    {JPC_MS_PPT, "PPT", {ppt_destroyparms, ppt_getparms, ppt_putparms, ppt_dumpparms}},
    {JPC_MS_SOP, "SOP", {nullptr, sop_getparms, sop_putparms, sop_dumpparms}},
    {JPC_MS_EPH, "EPH", noops},
    {JPC_MS_CRG, "CRG", {crg_destroyparms, crg_getparms, crg_putparms, crg_dumpparms}},
    {JPC_MS_COM, "COM", {com_destroyparms, com_getparms, com_putparms, com_dumpparms}},
    {JPC_MS_CAP, "CAP", {nullptr, cap_getparms, cap_putparms, cap_dumpparms}},
    {JPC_MS_CPF, "CPF", rawops},
    {-1, "UNKNOWN", unkops},
};

int jpc_cap_ccap(const jpc_cap_t *cap, int part) {
  if (part < 2 || part > 32) return -1;
  const uint32_t bit = 1u << (32 - part);
  if (!(cap->pcap & bit)) return -1;
  // The words follow the order of the bits from the most significant.
  const int idx = __builtin_popcount(cap->pcap & ~((bit << 1) - 1));
  return idx < cap->numccaps ? cap->ccaps[idx] : -1;
}

const jpc_mstabent_t *jpc_mstab_lookup(int id) {
  const jpc_mstabent_t *ent = jpc_mstab;
  while (ent->id >= 0 && ent->id != id) ++ent;
  return ent;
}

/******************************************************************************\
* Records and state
\******************************************************************************/

jpc_cstate_t *jpc_cstate_create() {
  auto *cstate = static_cast<jpc_cstate_t *>(lorq_malloc(sizeof(jpc_cstate_t)));
  if (cstate) cstate->numcomps = 0;
  return cstate;
}

void jpc_cstate_destroy(jpc_cstate_t *cstate) { lorq_free(cstate); }

jpc_ms_t *jpc_ms_create(int type) {
  auto *ms = static_cast<jpc_ms_t *>(lorq_calloc(1, sizeof(jpc_ms_t)));
  if (!ms) return nullptr;
  ms->id = static_cast<uint16_t>(type);
  ms->len = 0;
  ms->ops = &jpc_mstab_lookup(type)->ops;
  return ms;
}

void jpc_ms_destroy(jpc_ms_t *ms) {
  if (!ms) return;
  if (ms->ops && ms->ops->destroyparms) ms->ops->destroyparms(ms);
  lorq_free(ms);
}

int jpc_ms_dump(jpc_ms_t *ms, FILE *out) {
  const jpc_mstabent_t *ent = jpc_mstab_lookup(ms->id);
  std::fprintf(out, "type = 0x%04x (%s);", static_cast<unsigned>(ms->id), ent->name);
  if (!jpc_ms_hasparms(ms->id)) {
    std::fprintf(out, "\n");
    return 0;
  }
  std::fprintf(out, " len = %d;", ms->len + 2);
  if (ms->ops && ms->ops->dumpparms) {
    ms->ops->dumpparms(ms, out);
  } else {
    std::fprintf(out, "\n");
  }
  return 0;
}

void jpc_ms_eprint(jpc_ms_t *ms) {
  // Written to memory first (the buffer is the C library's own).
  char *text = nullptr;
  size_t len = 0;
  if (FILE *f = open_memstream(&text, &len)) {
    jpc_ms_dump(ms, f);
    if (std::fclose(f) == 0 && text && len > 0) lorq_eprintf("%.*s", static_cast<int>(len), text);
  }
  std::free(text);
}

/******************************************************************************\
* Reading and writing segments
\******************************************************************************/

jpc_ms_t *jpc_getms(lorq_stream_t *in, jpc_cstate_t *cstate) {
  jpc_ms_t *ms = jpc_ms_create(0);
  if (!ms) return nullptr;
  uint16_t id;
  if (jpc_getuint16(in, &id) || id < JPC_MS_MIN) {
    jpc_ms_destroy(ms);
    return nullptr;
  }
  ms->id = id;
  ms->ops = &jpc_mstab_lookup(id)->ops;

  if (!jpc_ms_hasparms(id)) {
    ms->len = 0;
    if (lorq_getdbglevel() > 0) jpc_ms_eprint(ms);
  } else {
    uint16_t len;
    if (jpc_getuint16(in, &len) || len < 3) {
      jpc_ms_destroy(ms);
      return nullptr;
    }
    ms->len = static_cast<uint16_t>(len - 2);

    // Each segment is parsed from its own memory stream, so a parameter
    // reader can never run past the segment.
    // The stream, declared after its buffer, is closed first.
    lorq::free_ptr<char> buf(static_cast<char *>(lorq_malloc(ms->len)));
    lorq::stream_ptr tmp;
    if (!buf || lorq_stream_read(in, buf.get(), ms->len) != ms->len ||
        !(tmp = lorq::open_memory(buf.get(), ms->len))) {
      jpc_ms_destroy(ms);
      return nullptr;
    }
    if (!ms->ops->getparms || ms->ops->getparms(ms, cstate, tmp.get())) {
      ms->ops = nullptr;
      jpc_ms_destroy(ms);
      return nullptr;
    }
    if (lorq_getdbglevel() > 0) jpc_ms_eprint(ms);
    long pos = lorq_stream_tell(tmp.get());
    if (pos != ms->len) {
      lorq_eprintf("warning: trailing garbage in marker segment (%ld bytes)\n",
                   static_cast<long>(ms->len) - pos);
    }
  }
  if (id == JPC_MS_SIZ) cstate->numcomps = ms->parms.siz.numcomps;
  return ms;
}

int jpc_putms(lorq_stream_t *out, jpc_cstate_t *cstate, jpc_ms_t *ms) {
  if (jpc_putuint16(out, ms->id)) return -1;
  if (ms->ops && ms->ops->putparms) {
    lorq::stream_ptr tmp(lorq_stream_memopen(nullptr, 0));
    if (!tmp) return -1;
    if (ms->ops->putparms(ms, cstate, tmp.get())) return -1;
    long len = lorq_stream_tell(tmp.get());
    // The length field (parameters plus itself) must fit 16 bits.
    if (len < 0 || len > 0xffff - 2) return -1;
    ms->len = static_cast<uint16_t>(len);
    if (lorq_stream_rewind(tmp.get()) || jpc_putuint16(out, len + 2) ||
        lorq_stream_copy(out, tmp.get(), static_cast<int>(len)))
      return -1;
  } else if (jpc_ms_hasparms(ms->id)) {
    // A segment kind without a writer cannot be produced.
    return -1;
  }
  if (ms->id == JPC_MS_SIZ) cstate->numcomps = ms->parms.siz.numcomps;
  if (lorq_getdbglevel() > 0) jpc_ms_eprint(ms);
  return 0;
}

/******************************************************************************\
* Detection, data copying and big-endian integers
\******************************************************************************/

int jpc_validate(lorq_stream_t *in) {
  unsigned char buf[2];
  int n = 0;
  while (n < 2) {
    int c = lorq_stream_getc(in);
    if (c < 0) break;
    buf[n++] = static_cast<unsigned char>(c);
  }
  const bool ok = n == 2 && buf[0] == 0xff && buf[1] == (JPC_MS_SOC & 0xff);
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) < 0) return -1;
  }
  return ok ? 0 : -1;
}

int jpc_getdata(lorq_stream_t *in, lorq_stream_t *out, long len) {
  return lorq_stream_copy(out, in, static_cast<int>(len));
}

int jpc_putdata(lorq_stream_t *out, lorq_stream_t *in, long len) {
  return lorq_stream_copy(out, in, static_cast<int>(len));
}

int jpc_getuint8(lorq_stream_t *in, uint8_t *val) { return lorq_stream_getuint8(in, val); }
int jpc_getuint16(lorq_stream_t *in, uint16_t *val) { return lorq_stream_getuint16(in, val); }
int jpc_getuint32(lorq_stream_t *in, uint32_t *val) { return lorq_stream_getuint32(in, val); }
int jpc_putuint8(lorq_stream_t *out, uint32_t val) { return lorq_stream_putuint8(out, val); }
int jpc_putuint16(lorq_stream_t *out, uint32_t val) { return lorq_stream_putuint16(out, val); }
int jpc_putuint32(lorq_stream_t *out, uint32_t val) { return lorq_stream_putuint32(out, val); }

// ---------------------------------------------------------------------------
// CAP marker segment, writing (the encoder's minimal form)

int jpc_putcap(lorq_stream_t *out, uint32_t pcap, const uint16_t *ccap, int numccap) {
  if (numccap < 0 || numccap > 32) return -1;
  if (jpc_putuint16(out, JPC_MS_CAP) || jpc_putuint16(out, static_cast<uint32_t>(6 + 2 * numccap)) ||
      jpc_putuint32(out, pcap))
    return -1;
  for (int i = 0; i < numccap; ++i) {
    if (jpc_putuint16(out, ccap[i])) return -1;
  }
  return 0;
}
