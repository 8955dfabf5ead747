// JPEG-2000 code-stream encoder: the main header, the marker segments of
// the tile-part headers (quantisation, packet lengths) and the tile-part
// index.

#include "jpc/enc/jpc_encint.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "jpc/cs/jpc_math.h"
#include "jpc/cs/jpc_util.h"
#include "jpc/transform/jpc_mct.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_version.h"

namespace {

int put_qcx(jpc_enc_t *enc, lorq_stream_t *out, int type, int compno, const uint16_t *stepsizes,
            int numstepsizes) {
  const jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_ms_ptr ms(jpc_ms_create(type));
  if (!ms) return -1;
  jpc_qcxcp_t *qcx = type == JPC_MS_QCD ? &ms->parms.qcd.compparms : &ms->parms.qcc.compparms;
  if (type == JPC_MS_QCC) ms->parms.qcc.compno = static_cast<uint16_t>(compno);
  const jpc_enc_tccp_t *tccp = jpc_enc_cmpttccp(cp, compno);
  qcx->qntsty = tccp->qmfbid == JPC_COX_INS ? JPC_QCX_SEQNT : JPC_QCX_NOQNT;
  qcx->numguard = tccp->numgbits;
  qcx->numstepsizes = numstepsizes;
  if (!(qcx->stepsizes = static_cast<uint16_t *>(lorq_alloc2(numstepsizes, sizeof(uint16_t))))) return -1;
  std::memcpy(qcx->stepsizes, stepsizes, sizeof(uint16_t) * static_cast<size_t>(numstepsizes));
  return jpc_putms(out, enc->cstate, ms.get());
}

// An RGN segment: the region of interest of component compno shifted up by
// roishift bit planes. 0, or -1 after a message.
int put_rgn(jpc_enc_t *enc, lorq_stream_t *out, int compno, int roishift) {
  jpc_enc_ms_ptr ms(jpc_ms_create(JPC_MS_RGN));
  if (!ms) return -1;
  ms->parms.rgn.compno = static_cast<uint16_t>(compno);
  ms->parms.rgn.roisty = 0;
  ms->parms.rgn.roishift = static_cast<uint8_t>(roishift);
  if (jpc_putms(out, enc->cstate, ms.get())) {
    lorq_eprintf("error: cannot write RGN marker\n");
    return -1;
  }
  return 0;
}

bool same_stepsizes(const uint16_t *a, const uint16_t *b, int n) {
  return std::memcmp(a, b, sizeof(uint16_t) * static_cast<size_t>(n)) == 0;
}

// Whether components a (with steps sa) and b (steps sb) are quantised alike:
// the same step sizes, guard bits and quantisation style.
bool same_qcx(const jpc_enc_cp_t *cp, int a, const uint16_t *sa, int na, int b, const uint16_t *sb, int nb) {
  const jpc_enc_tccp_t *ta = jpc_enc_cmpttccp(cp, a), *tb = jpc_enc_cmpttccp(cp, b);
  return na == nb && ta->numgbits == tb->numgbits && ta->qmfbid == tb->qmfbid && same_stepsizes(sa, sb, na);
}

// Tile-parts a TLM segment lists at most (16-bit tile numbers, 32-bit
// lengths: 6 bytes each).
constexpr uint32_t JPC_ENC_TLMENTS = (65535 - 4) / 6;

}  // namespace

// ---------------------------------------------------------------------------
// Marker segments of the tile-part headers

int jpc_enc_put_simple(jpc_enc_t *enc, lorq_stream_t *out, int type, const char *msg) {
  jpc_enc_ms_ptr ms(jpc_ms_create(type));
  if (!ms || jpc_putms(out, enc->cstate, ms.get())) {
    if (msg) lorq_eprintf("%s", msg);
    return -1;
  }
  return 0;
}

// The quantisation and region-of-interest segments of a tile-part header:
// the tile's step sizes and ROI shifts where they differ from what the main
// header gives each component. Either
// a QCC for each such component, or, when that takes more segments, a QCD
// with the step sizes of component 0 (it overrides the main header's QCC
// segments too) and a QCC for each component that differs from those.
int jpc_enc_put_tile_qcx(jpc_enc_t *enc, const jpc_enc_tile_t *tile) {
  const jpc_enc_cp_t *cp = enc->cp;
  const jpc_enc_tcmpt_t *t0 = &tile->tcmpts[0];
  int nqcc = 0;
  int nqcd = 1;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    const jpc_enc_tcmpt_t *tc = &tile->tcmpts[c];
    if (!same_stepsizes(tc->stepsizes, cp->ccps[c].stepsizes, tc->numstepsizes)) ++nqcc;
    if (c > 0 && !same_qcx(cp, c, tc->stepsizes, tc->numstepsizes, 0, t0->stepsizes, t0->numstepsizes)) ++nqcd;
  }
  const bool withqcd = nqcd < nqcc;
  if (withqcd && put_qcx(enc, enc->tmpstream, JPC_MS_QCD, 0, t0->stepsizes, t0->numstepsizes)) return -1;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    const jpc_enc_tcmpt_t *tc = &tile->tcmpts[c];
    const bool differs = withqcd ? !same_qcx(cp, c, tc->stepsizes, tc->numstepsizes, 0, t0->stepsizes, t0->numstepsizes)
                                 : !same_stepsizes(tc->stepsizes, cp->ccps[c].stepsizes, tc->numstepsizes);
    if (differs &&
        put_qcx(enc, enc->tmpstream, JPC_MS_QCC, c, tc->stepsizes, tc->numstepsizes))
      return -1;
    if (tc->roishift != cp->ccps[c].roishift && put_rgn(enc, enc->tmpstream, c, tc->roishift)) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Tile-part index and packet lengths

// The TLM segments of the main header, one tile-part per tile in tile
// order, with the lengths known so far (zero for tiles not yet written).
int jpc_enc_put_tlm(jpc_enc_t *enc, lorq_stream_t *out) {
  const uint32_t numtiles = enc->cp->numtiles;
  if (numtiles > 256 * JPC_ENC_TLMENTS) return -1;
  for (uint32_t first = 0, z = 0; first < numtiles; first += JPC_ENC_TLMENTS, ++z) {
    const uint32_t n = std::min(JPC_ENC_TLMENTS, numtiles - first);
    if (jpc_putuint16(out, JPC_MS_TLM) || jpc_putuint16(out, 4 + 6 * n) || jpc_putuint8(out, z) ||
        jpc_putuint8(out, 0x60))  // Stlm: 16-bit tile numbers, 32-bit lengths
      return -1;
    for (uint32_t t = first; t < first + n; ++t)
      if (jpc_putuint16(out, t) || jpc_putuint32(out, enc->tilelens[t])) return -1;
  }
  return 0;
}

// The PLT segments of a tile-part: each packet's length in 7-bit groups,
// most significant first, bit 7 set on all groups but the last; a length is
// never split between segments.
int jpc_enc_put_plt(lorq_stream_t *out, const std::vector<uint32_t> &lens) {
  std::vector<unsigned char> seg;
  int z = 0;
  auto flush = [&]() {
    if (seg.empty()) return 0;
    if (z > 255) return -1;
    if (jpc_putuint16(out, JPC_MS_PLT) || jpc_putuint16(out, static_cast<uint32_t>(seg.size() + 3)) ||
        jpc_putuint8(out, static_cast<uint32_t>(z++)) ||
        lorq_stream_write(out, seg.data(), static_cast<int>(seg.size())) != static_cast<int>(seg.size()))
      return -1;
    seg.clear();
    return 0;
  };
  for (uint32_t len : lens) {
    unsigned char b[5];
    int n = 0;
    do {
      b[n++] = static_cast<unsigned char>(len & 0x7f);
      len >>= 7;
    } while (len);
    if (seg.size() + n > 65535 - 3 && flush()) return -1;
    for (int i = n - 1; i >= 0; --i) seg.push_back(static_cast<unsigned char>(b[i] | (i ? 0x80 : 0)));
  }
  return flush();
}

// ---------------------------------------------------------------------------
// Main header

namespace {

// The SIZ segment: the image and tile grids and the components. 0, or -1
// after a message.
int put_siz(jpc_enc_t *enc, lorq_stream_t *out) {
  const jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_ms_ptr ms(jpc_ms_create(JPC_MS_SIZ));
  if (!ms) {
    lorq_eprintf("error: cannot write SIZ marker\n");
    return -1;
  }
  jpc_siz_t *siz = &ms->parms.siz;
  siz->caps = (cp->tccp.cblksty & JPC_COX_HT) ? JPC_SIZ_CAPS_HT : 0;
  siz->width = cp->refgrdwidth;
  siz->height = cp->refgrdheight;
  siz->xoff = cp->imgareatlx;
  siz->yoff = cp->imgareatly;
  siz->tilewidth = cp->tilewidth;
  siz->tileheight = cp->tileheight;
  siz->tilexoff = cp->tilegrdoffx;
  siz->tileyoff = cp->tilegrdoffy;
  siz->numcomps = cp->numcmpts;
  if (!(siz->comps = static_cast<jpc_sizcomp_t *>(lorq_alloc2(cp->numcmpts, sizeof(jpc_sizcomp_t))))) {
    lorq_eprintf("error: cannot write SIZ marker\n");
    return -1;
  }
  for (int c = 0; c < cp->numcmpts; ++c) {
    siz->comps[c].prec = cp->ccps[c].prec;
    siz->comps[c].sgnd = static_cast<uint8_t>(cp->ccps[c].sgnd);
    siz->comps[c].hsamp = cp->ccps[c].sampgrdstepx;
    siz->comps[c].vsamp = cp->ccps[c].sampgrdstepy;
  }
  if (jpc_putms(out, enc->cstate, ms.get())) {
    lorq_eprintf("error: cannot write SIZ marker\n");
    return -1;
  }
  return 0;
}

// The CAP segment of HT code blocks (none otherwise): Part 15 used, all
// blocks HT, and the largest number of magnitude bit planes of any band.
// Needs the step sizes. 0, or -1 after a message.
int put_cap(jpc_enc_t *enc, lorq_stream_t *out) {
  const jpc_enc_cp_t *cp = enc->cp;
  if (!(cp->tccp.cblksty & JPC_COX_HT)) return 0;
  // Each component with its own guard bits and region up-shift.
  int maxbps = 0;
  for (int c = 0; c < cp->numcmpts; ++c) {
    int maxexpn = 0;
    for (int k = 0; k < cp->ccps[c].numstepsizes; ++k) maxexpn = std::max(maxexpn, cp->ccps[c].stepsizes[k] >> 11);
    maxbps = std::max(maxbps, maxexpn + jpc_enc_cmpttccp(cp, c)->numgbits - 1 + cp->ccps[c].roishift);
  }
  uint16_t ccap15 = jpc_cap15_magb(maxbps);
  if (cp->tccp.qmfbid == JPC_COX_INS) ccap15 |= JPC_CAP15_HTIRV;
  if (jpc_putcap(out, JPC_CAP_PART15, &ccap15, 1)) {
    lorq_eprintf("error: cannot write CAP marker\n");
    return -1;
  }
  return 0;
}

// The COM segment naming the program. 0, or -1 after a message.
int put_com(jpc_enc_t *enc, lorq_stream_t *out) {
  char buf[128];
  std::snprintf(buf, sizeof(buf), "Creator: Lorq Version %s", lorq_getversion());
  const size_t n = std::strlen(buf);
  jpc_enc_ms_ptr ms(jpc_ms_create(JPC_MS_COM));
  if (!ms) {
    lorq_eprintf("error: cannot write COM marker\n");
    return -1;
  }
  jpc_com_t *com = &ms->parms.com;
  com->regid = 1;
  com->len = static_cast<uint16_t>(n);
  if (!(com->data = static_cast<unsigned char *>(lorq_malloc(n ? n : 1)))) {
    lorq_eprintf("error: cannot write COM marker\n");
    return -1;
  }
  std::memcpy(com->data, buf, n);
  if (jpc_putms(out, enc->cstate, ms.get())) {
    lorq_eprintf("error: cannot write COM marker\n");
    return -1;
  }
  return 0;
}

// The main header's step sizes of every band of every component, for the
// steps scaled by 2^-cp->stepexpn. 0 or -1.
int set_stepsizes(jpc_enc_cp_t *cp) {
  jpc_tsfb_t *tsfb = jpc_cod_gettsfb(cp->tccp.qmfbid, cp->tccp.maxrlvls - 1);
  if (!tsfb) return -1;
  jpc_tsfb_band_t bandinfos[JPC_TSFB_MAXBANDS];
  const int numbands = jpc_tsfb_getbands(tsfb, 0, 0, 1, 1, bandinfos);
  jpc_tsfb_destroy(tsfb);
  for (int c = 0; c < cp->numcmpts; ++c) {
    jpc_enc_ccp_t *ccp = &cp->ccps[c];
    for (int k = 0; k < numbands; ++k) {
      const int rlvlno = k ? (k - 1) / 3 + 1 : 0;
      const int g = JPC_NOMINALGAIN(cp->tccp.qmfbid, cp->tccp.maxrlvls, rlvlno, bandinfos[k].orient);
      ccp->stepsizes[k] = static_cast<uint16_t>(
          jpc_enc_make_band_step(cp->tcp.intmode, ccp->prec + g, g, bandinfos[k].synenergywt, cp->stepexpn).packed);
    }
    ccp->numstepsizes = static_cast<uint16_t>(numbands);
  }
  return 0;
}

// The component parameters of COD or COC (all but the coding style byte)
// from tccp.
void set_coxcp(jpc_coxcp_t *cx, const jpc_enc_tccp_t *tccp) {
  cx->numdlvls = static_cast<uint8_t>(tccp->maxrlvls - 1);
  cx->numrlvls = tccp->maxrlvls;
  cx->cblkwidthval = static_cast<uint8_t>(tccp->cblkwidthexpn - 2);
  cx->cblkheightval = static_cast<uint8_t>(tccp->cblkheightexpn - 2);
  cx->cblksty = tccp->cblksty;
  cx->qmfbid = tccp->qmfbid;
  if (tccp->csty & JPC_COX_PRT) {
    for (int r = 0; r < tccp->maxrlvls; ++r) {
      cx->rlvls[r].parwidthval = static_cast<uint8_t>(tccp->prcwidthexpns[r]);
      cx->rlvls[r].parheightval = static_cast<uint8_t>(tccp->prcheightexpns[r]);
    }
  }
}

// Whether two coding styles are written alike.
bool same_tccp(const jpc_enc_tccp_t &a, const jpc_enc_tccp_t &b) {
  if (a.csty != b.csty || a.maxrlvls != b.maxrlvls || a.cblkwidthexpn != b.cblkwidthexpn ||
      a.cblkheightexpn != b.cblkheightexpn || a.cblksty != b.cblksty || a.qmfbid != b.qmfbid)
    return false;
  for (int r = 0; (a.csty & JPC_COX_PRT) && r < a.maxrlvls; ++r)
    if (a.prcwidthexpns[r] != b.prcwidthexpns[r] || a.prcheightexpns[r] != b.prcheightexpns[r]) return false;
  return true;
}

// The COC segments of the components whose coding style differs from the
// COD's, and the RGN segments of the components with a region of interest.
// 0, or -1 after a message.
int put_coc_rgn(jpc_enc_t *enc, lorq_stream_t *out) {
  const jpc_enc_cp_t *cp = enc->cp;
  for (int c = 0; c < cp->numcmpts; ++c) {
    const jpc_enc_tccp_t *tccp = jpc_enc_cmpttccp(cp, c);
    if (!same_tccp(*tccp, cp->tccp)) {
      jpc_enc_ms_ptr ms(jpc_ms_create(JPC_MS_COC));
      if (!ms) return -1;
      ms->parms.coc.compno = static_cast<uint16_t>(c);
      ms->parms.coc.compparms.csty = static_cast<uint8_t>(tccp->csty & JPC_COX_PRT);
      set_coxcp(&ms->parms.coc.compparms, tccp);
      if (jpc_putms(out, enc->cstate, ms.get())) {
        lorq_eprintf("error: cannot write COC marker\n");
        return -1;
      }
    }
    if (cp->ccps[c].roishift && put_rgn(enc, out, c, cp->ccps[c].roishift)) return -1;
  }
  return 0;
}

// The COD segment: the coding style of every tile. 0, or -1 after a
// message.
int put_cod(jpc_enc_t *enc, lorq_stream_t *out) {
  const jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_ms_ptr ms(jpc_ms_create(JPC_MS_COD));
  if (!ms) {
    lorq_eprintf("error: cannot write COD marker\n");
    return -1;
  }
  jpc_cod_t *cod = &ms->parms.cod;
  cod->csty = static_cast<uint8_t>(cp->tccp.csty | cp->tcp.csty);
  cod->compparms.csty = cod->csty;
  cod->prg = cp->tcp.prg;
  cod->numlyrs = cp->tcp.numlyrs;
  cod->mctrans = cp->tcp.mctid != JPC_MCT_NONE ? 1 : 0;
  set_coxcp(&cod->compparms, &cp->tccp);
  if (jpc_putms(out, enc->cstate, ms.get())) {
    lorq_eprintf("error: cannot write COD marker\n");
    return -1;
  }
  return 0;
}

// With option tlm, the TLM segments with zero lengths, their place kept for
// jpc_encode to complete. 0, or -1 after a message.
int put_tlm_place(jpc_enc_t *enc, lorq_stream_t *out) {
  const jpc_enc_cp_t *cp = enc->cp;
  // The index is written with zero lengths and completed once the tiles
  // are out, which needs an output that can be sought.
  if (!lorq_stream_isseekable(out)) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: option tlm needs an output file that can be sought\n");
    return -1;
  }
  if (!(enc->tilelens = static_cast<uint32_t *>(lorq_calloc(cp->numtiles, sizeof(uint32_t))))) return -1;
  if (lorq_stream_flush(out) || (enc->tlmoff = lorq_stream_tell(out)) < 0 || jpc_enc_put_tlm(enc, out)) {
    lorq_eprintf("error: cannot write TLM marker\n");
    return -1;
  }
  return 0;
}

}  // namespace

int jpc_enc_encodemainhdr(jpc_enc_t *enc) {
  jpc_enc_cp_t *cp = enc->cp;
  lorq_stream_t *out = enc->out;
  const long startoff = lorq_stream_getrwcount(out);

  if (jpc_enc_put_simple(enc, out, JPC_MS_SOC, "error: cannot write SOC marker\n")) return -1;

  if (put_siz(enc, out)) return -1;

  // Step sizes of every band of every component.
  if (!cp->givensteps && set_stepsizes(cp)) return -1;

  if (put_cap(enc, out) || put_com(enc, out)) return -1;

  if (put_cod(enc, out) || put_coc_rgn(enc, out)) return -1;

  // The QCD gives the step sizes of component 0 to all; a QCC follows only
  // for a component whose step sizes differ.
  if (put_qcx(enc, out, JPC_MS_QCD, 0, cp->ccps[0].stepsizes, cp->ccps[0].numstepsizes)) return -1;
  for (int c = 1; c < cp->numcmpts; ++c) {
    if (!same_qcx(cp, c, cp->ccps[c].stepsizes, cp->ccps[c].numstepsizes, 0, cp->ccps[0].stepsizes,
                  cp->ccps[0].numstepsizes) &&
        put_qcx(enc, out, JPC_MS_QCC, c, cp->ccps[c].stepsizes, cp->ccps[c].numstepsizes))
      return -1;
  }

  if (cp->tlm && put_tlm_place(enc, out)) return -1;

  const long hdrlen = lorq_stream_getrwcount(out) - startoff;
  enc->len += static_cast<uint32_t>(hdrlen);
  if (cp->totalsize != JPC_ENC_UNLIMITED) {
    const int64_t left = static_cast<int64_t>(cp->totalsize) - (hdrlen + 2);
    enc->mainbodysize = left > 0 ? static_cast<uint32_t>(left) : 0;
  } else {
    enc->mainbodysize = JPC_ENC_UNLIMITED;
  }
  return 0;
}
