// JPEG-2000 code-stream encoder: option parsing into coding parameters, the
// main header, the per-tile pipeline (level shift, colour transform, wavelet,
// quantisation, tier-1, rate allocation, tier-2) and the tile-part writer.

#include "jpc/enc/jpc_enc.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "jpc/cs/jpc_math.h"
#include "jpc/transform/jpc_mct.h"
#include "jpc/transform/jpc_simd.h"
#include "jpc/t2/jpc_t2enc.h"
#include "jpc/cs/jpc_util.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_string.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_tvp.h"
#include "lorq/lorq_version.h"
#include "base/lorq_imgcod.h"

namespace {

// ---------------------------------------------------------------------------
// Option tables

enum {
  OPT_DEBUG,
  OPT_IMGAREATLX,
  OPT_IMGAREATLY,
  OPT_TILEGRDTLX,
  OPT_TILEGRDTLY,
  OPT_TILEWIDTH,
  OPT_TILEHEIGHT,
  OPT_PRCWIDTH,
  OPT_PRCHEIGHT,
  OPT_CBLKWIDTH,
  OPT_CBLKHEIGHT,
  OPT_MODE,
  OPT_PRG,
  OPT_NOMCT,
  OPT_MAXRLVLS,
  OPT_SOP,
  OPT_EPH,
  OPT_LAZY,
  OPT_TERMALL,
  OPT_SEGSYM,
  OPT_VCAUSAL,
  OPT_RESET,
  OPT_PTERM,
  OPT_NUMGBITS,
  OPT_RATE,
  OPT_ILYRRATES,
  OPT_JP2OVERHEAD,
  OPT_THREADS,
  OPT_PLT,
  OPT_TLM,
};

const lorq_taginfo_t encopts[] = {
    {OPT_DEBUG, "debug"},
    {OPT_IMGAREATLX, "imgareatlx"},
    {OPT_IMGAREATLY, "imgareatly"},
    {OPT_TILEGRDTLX, "tilegrdtlx"},
    {OPT_TILEGRDTLY, "tilegrdtly"},
    {OPT_TILEWIDTH, "tilewidth"},
    {OPT_TILEHEIGHT, "tileheight"},
    {OPT_PRCWIDTH, "prcwidth"},
    {OPT_PRCHEIGHT, "prcheight"},
    {OPT_CBLKWIDTH, "cblkwidth"},
    {OPT_CBLKHEIGHT, "cblkheight"},
    {OPT_MODE, "mode"},
    {OPT_PRG, "prg"},
    {OPT_NOMCT, "nomct"},
    {OPT_MAXRLVLS, "numrlvls"},
    {OPT_SOP, "sop"},
    {OPT_EPH, "eph"},
    {OPT_LAZY, "lazy"},
    {OPT_TERMALL, "termall"},
    {OPT_SEGSYM, "segsym"},
    {OPT_VCAUSAL, "vcausal"},
    {OPT_PTERM, "pterm"},
    {OPT_RESET, "resetprob"},
    {OPT_NUMGBITS, "numgbits"},
    {OPT_RATE, "rate"},
    {OPT_ILYRRATES, "ilyrrates"},
    {OPT_JP2OVERHEAD, "_jp2overhead"},
    {OPT_THREADS, "threads"},
    {OPT_PLT, "plt"},
    {OPT_TLM, "tlm"},
    {-1, nullptr},
};

enum { MODE_INT, MODE_REAL };

const lorq_taginfo_t modetab[] = {
    {MODE_INT, "int"},
    {MODE_REAL, "real"},
    {-1, nullptr},
};

const lorq_taginfo_t prgordtab[] = {
    {JPC_COD_LRCPPRG, "lrcp"}, {JPC_COD_RLCPPRG, "rlcp"}, {JPC_COD_RPCLPRG, "rpcl"},
    {JPC_COD_PCRLPRG, "pcrl"}, {JPC_COD_CPRLPRG, "cprl"}, {-1, nullptr},
};

constexpr uint32_t UNSET = UINT32_MAX;

// Largest intermediate rate kept: beyond it the fixed-point form overflows
// (and any such rate means "everything" anyway).
constexpr double MAXILYRRATE = 262143.0;

// A comma-separated list of rates, each a finite real above 0: 0 with the
// list (the caller frees it), or -1.
int parserates(const char *s, int *count, double **rates) {
  int n = 1;
  for (const char *p = s; *p; ++p) n += *p == ',';
  auto *v = static_cast<double *>(lorq_alloc2(static_cast<size_t>(n), sizeof(double)));
  char *buf = lorq_strdup(s);
  if (!v || !buf) {
    lorq_free(v);
    lorq_free(buf);
    return -1;
  }
  int i = 0;
  for (char *tok = buf, *next; tok; tok = next, ++i) {
    next = std::strchr(tok, ',');
    if (next) *next++ = '\0';
    if (lorq_strtoreal(tok, DBL_MIN, DBL_MAX, &v[i])) {
      lorq_free(v);
      lorq_free(buf);
      return -1;
    }
  }
  lorq_free(buf);
  *count = n;
  *rates = v;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Coding parameters

int jpc_enc_ratestrtosize(const char *s, uint64_t rawsize, uint32_t *size) {
  // A byte count: digits and a final B.
  const size_t len = std::strlen(s);
  if (len > 1 && s[len - 1] == 'B') {
    char digits[32];
    long long n;
    if (len - 1 >= sizeof digits) return -1;
    std::memcpy(digits, s, len - 1);
    digits[len - 1] = '\0';
    if (lorq_strtoint(digits, 0, UINT32_MAX, &n)) return -1;
    *size = static_cast<uint32_t>(n);
    return 0;
  }
  double r;
  if (lorq_strtoreal(s, -DBL_MAX, DBL_MAX, &r)) return -1;
  if (r < 0.0) {
    lorq_eprintf("warning: rate %s is below 0; a rate of 0 is used\n", s);
    r = 0.0;
  }
  // Budgets of images beyond 4 GB raw are held to the largest byte count
  // below the no-limit value.
  if (r > 1.0) {
    *size = rawsize >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rawsize + 1);
  } else {
    *size = static_cast<uint32_t>(std::min(r * static_cast<double>(rawsize), static_cast<double>(UINT32_MAX - 1)));
  }
  return 0;
}

void jpc_enc_cp_destroy(jpc_enc_cp_t *cp) {
  if (!cp) return;
  lorq_free(cp->ccps);
  lorq_free(cp->tcp.ilyrrates);
  lorq_free(cp);
}

jpc_enc_cp_t *jpc_enc_cp_create(const char *optstr, lorq_image_t *image) {
  jpc_enc_cp_t *cp = nullptr;
  lorq_tvparser_t *tvp = nullptr;
  double *ilyrrates = nullptr;
  int numilyrrates = 0;
  int prcwidthexpn = 15;
  int prcheightexpn = 15;
  int cblkwidthexpn = 6;
  int cblkheightexpn = 6;
  int cblkwidthval = 64;
  int cblkheightval = 64;
  int maxrlvls = 6;
  int numgbits = 2;
  bool enablemct = true;
  long long jp2overhead = 0;
  bool ratespecified = false;
  uint64_t hprod = 1;
  uint64_t vprod = 1;
  int numlyrs;
  int tvpret;
  uint32_t usertotalsize;

  if (!(cp = static_cast<jpc_enc_cp_t *>(lorq_calloc(1, sizeof(jpc_enc_cp_t))))) goto error;
  cp->debug = 0;
  cp->imgareatlx = UNSET;
  cp->imgareatly = UNSET;
  cp->refgrdwidth = 0;
  cp->refgrdheight = 0;
  cp->tilegrdoffx = UNSET;
  cp->tilegrdoffy = UNSET;
  cp->tilewidth = 0;
  cp->tileheight = 0;
  if (lorq_image_numcmpts(image) < 1 || lorq_image_numcmpts(image) > JPC_MAXCOMPS) {
    lorq_eprintf("error: unsupported image type\n");
    goto error;
  }
  cp->numcmpts = static_cast<uint16_t>(lorq_image_numcmpts(image));

  for (int c = 0; c < cp->numcmpts; ++c) {
    const int64_t hs = lorq_image_cmpthstep(image, c);
    const int64_t vs = lorq_image_cmptvstep(image, c);
    // The code stream holds sampling steps in 8 bits and precisions up to
    // 38 bits; the encoder's arithmetic needs at most 32.
    if (hs < 1 || vs < 1 || hs > 255 || vs > 255 ||
        lorq_image_cmpttlx(image, c) + lorq_image_cmptwidth(image, c) * hs + hs <= lorq_image_brx(image) ||
        lorq_image_cmpttly(image, c) + lorq_image_cmptheight(image, c) * vs + vs <= lorq_image_bry(image)) {
      lorq_eprintf("error: unsupported image type\n");
      goto error;
    }
    hprod = std::min<uint64_t>(hprod * static_cast<uint64_t>(hs), uint64_t{1} << 33);
    vprod = std::min<uint64_t>(vprod * static_cast<uint64_t>(vs), uint64_t{1} << 33);
  }

  if (!(cp->ccps = static_cast<jpc_enc_ccp_t *>(lorq_alloc2(cp->numcmpts, sizeof(jpc_enc_ccp_t))))) goto error;
  for (int c = 0; c < cp->numcmpts; ++c) {
    jpc_enc_ccp_t *ccp = &cp->ccps[c];
    ccp->sampgrdstepx = static_cast<uint8_t>(lorq_image_cmpthstep(image, c));
    ccp->sampgrdstepy = static_cast<uint8_t>(lorq_image_cmptvstep(image, c));
    ccp->sampgrdsubstepx = 0;
    ccp->sampgrdsubstepy = 0;
    ccp->prec = static_cast<uint8_t>(lorq_image_cmptprec(image, c));
    ccp->sgnd = lorq_image_cmptsgnd(image, c);
    ccp->numstepsizes = 0;
    std::memset(ccp->stepsizes, 0, sizeof(ccp->stepsizes));
  }

  cp->rawsize = lorq_image_rawsize64(image);
  cp->totalsize = JPC_ENC_UNLIMITED;
  cp->numthreads = lorq_task_defaultthreads();

  cp->tcp.csty = 0;
  cp->tcp.intmode = 1;
  cp->tcp.prg = JPC_COD_LRCPPRG;
  cp->tcp.numlyrs = 1;
  cp->tcp.ilyrrates = nullptr;

  cp->tccp.csty = 0;
  cp->tccp.maxrlvls = 6;
  cp->tccp.cblkwidthexpn = 6;
  cp->tccp.cblkheightexpn = 6;
  cp->tccp.cblksty = 0;
  cp->tccp.numgbits = 2;

  if (!(tvp = lorq_tvparser_create(optstr ? optstr : ""))) goto error;
  while ((tvpret = lorq_tvparser_next(tvp)) == 0) {
    const char *tag = lorq_tvparser_gettag(tvp);
    const char *val = lorq_tvparser_getval(tvp);
    const lorq_taginfo_t *ti = lorq_taginfos_lookup(encopts, tag);
    // Numbers must be whole and in range: a value that is not is an error,
    // never a silent default.
    long long iv = 0;
    auto getint = [&](long long lo, long long hi) { return lorq_tvparser_getint(tvp, lo, hi, &iv) == 0; };
    switch (ti ? ti->id : -1) {
      case OPT_DEBUG:
        if (!getint(INT_MIN, INT_MAX)) goto error;
        cp->debug = static_cast<int>(iv);
        break;
      case OPT_IMGAREATLX:
      case OPT_IMGAREATLY:
      case OPT_TILEGRDTLX:
      case OPT_TILEGRDTLY:
        if (!getint(0, INT32_MAX)) goto error;
        (ti->id == OPT_IMGAREATLX   ? cp->imgareatlx
         : ti->id == OPT_IMGAREATLY ? cp->imgareatly
         : ti->id == OPT_TILEGRDTLX ? cp->tilegrdoffx
                                    : cp->tilegrdoffy) = static_cast<uint32_t>(iv);
        break;
      case OPT_TILEWIDTH:
      case OPT_TILEHEIGHT:
        if (!getint(0, INT32_MAX)) goto error;
        // 0 is the default: the tiles span the image in that direction.
        if (iv == 0)
          lorq_eprintf("warning: %s=0 gives one tile %s the image\n", tag, ti->id == OPT_TILEWIDTH ? "across" : "down");
        (ti->id == OPT_TILEWIDTH ? cp->tilewidth : cp->tileheight) = static_cast<uint32_t>(iv);
        break;
      case OPT_PRCWIDTH:
      case OPT_PRCHEIGHT:
        if (!getint(1, INT32_MAX)) goto error;
        (ti->id == OPT_PRCWIDTH ? prcwidthexpn : prcheightexpn) = jpc_floorlog2(static_cast<uint32_t>(iv));
        break;
      case OPT_CBLKWIDTH:
      case OPT_CBLKHEIGHT:
        if (!getint(1, INT32_MAX)) goto error;
        (ti->id == OPT_CBLKWIDTH ? cblkwidthval : cblkheightval) = static_cast<int>(iv);
        (ti->id == OPT_CBLKWIDTH ? cblkwidthexpn : cblkheightexpn) = jpc_floorlog2(static_cast<uint32_t>(iv));
        break;
      case OPT_MODE: {
        const lorq_taginfo_t *m = lorq_taginfos_lookupval(modetab, val);
        if (!m) {
          lorq_eprintf("ignoring invalid mode %s\n", val);
        } else {
          cp->tcp.intmode = m->id == MODE_INT ? 1 : 0;
        }
        break;
      }
      case OPT_PRG: {
        const lorq_taginfo_t *p = lorq_taginfos_lookupval(prgordtab, val);
        if (!p) {
          lorq_eprintf("ignoring invalid progression order %s\n", val);
        } else {
          cp->tcp.prg = static_cast<uint8_t>(p->id);
        }
        break;
      }
      case OPT_NOMCT: enablemct = false; break;
      case OPT_MAXRLVLS:
        if (!getint(INT_MIN, INT_MAX)) goto error;
        maxrlvls = static_cast<int>(iv);
        break;
      case OPT_SOP: cp->tcp.csty |= JPC_COD_SOP; break;
      case OPT_PLT: cp->plt = 1; break;
      case OPT_TLM: cp->tlm = 1; break;
      case OPT_EPH: cp->tcp.csty |= JPC_COD_EPH; break;
      case OPT_LAZY: cp->tccp.cblksty |= JPC_COX_LAZY; break;
      case OPT_TERMALL: cp->tccp.cblksty |= JPC_COX_TERMALL; break;
      case OPT_SEGSYM: cp->tccp.cblksty |= JPC_COX_SEGSYM; break;
      case OPT_VCAUSAL: cp->tccp.cblksty |= JPC_COX_VSC; break;
      case OPT_RESET: cp->tccp.cblksty |= JPC_COX_RESET; break;
      case OPT_PTERM: cp->tccp.cblksty |= JPC_COX_PTERM; break;
      case OPT_NUMGBITS:
        if (!getint(INT_MIN, INT_MAX)) goto error;
        numgbits = static_cast<int>(iv);
        break;
      case OPT_RATE:
        if (jpc_enc_ratestrtosize(val, cp->rawsize, &cp->totalsize)) {
          lorq_tvparser_badval(tvp);
          goto error;
        }
        ratespecified = true;
        break;
      case OPT_ILYRRATES: {
        int n = 0;
        double *v = nullptr;
        if (parserates(val, &n, &v)) {
          lorq_eprintf("warning: invalid intermediate layer rates specifier ignored (%s)\n", val);
          break;
        }
        lorq_free(ilyrrates);
        ilyrrates = v;
        numilyrrates = n;
        break;
      }
      case OPT_THREADS:
        if (!getint(1, LORQ_TASK_MAXTHREADS)) goto error;
        cp->numthreads = static_cast<int>(iv);
        break;
      case OPT_JP2OVERHEAD:
        if (!getint(0, LLONG_MAX)) goto error;
        jp2overhead = iv;
        break;
      default: lorq_eprintf("warning: ignoring invalid option %s\n", tag); break;
    }
  }
  if (tvpret < 0) {
    lorq_tvparser_badsyntax(tvp);
    goto error;
  }
  lorq_tvparser_destroy(tvp);
  tvp = nullptr;

  // The layer rates are checked against the rate the user gave, before an
  // enclosing file's overhead comes off the budget.
  usertotalsize = cp->totalsize;
  if (cp->totalsize != JPC_ENC_UNLIMITED) {
    cp->totalsize = static_cast<uint64_t>(jp2overhead) < cp->totalsize
                        ? cp->totalsize - static_cast<uint32_t>(jp2overhead)
                        : 0;
  }

  // Image area on the reference grid.
  if (cp->imgareatlx == UNSET) {
    cp->imgareatlx = 0;
  } else {
    if (hprod != 1) lorq_eprintf("warning: overriding imgareatlx value\n");
    const uint64_t v = static_cast<uint64_t>(cp->imgareatlx) * hprod;
    if (v > UINT32_MAX) {
      lorq_eprintf("error: invalid image area offset\n");
      goto error;
    }
    cp->imgareatlx = static_cast<uint32_t>(v);
  }
  if (cp->imgareatly == UNSET) {
    cp->imgareatly = 0;
  } else {
    if (vprod != 1) lorq_eprintf("warning: overriding imgareatly value\n");
    const uint64_t v = static_cast<uint64_t>(cp->imgareatly) * vprod;
    if (v > UINT32_MAX) {
      lorq_eprintf("error: invalid image area offset\n");
      goto error;
    }
    cp->imgareatly = static_cast<uint32_t>(v);
  }
  {
    const uint64_t w = static_cast<uint64_t>(cp->imgareatlx) +
                       static_cast<uint64_t>(static_cast<int64_t>(lorq_image_brx(image)) - lorq_image_tlx(image));
    const uint64_t h = static_cast<uint64_t>(cp->imgareatly) +
                       static_cast<uint64_t>(static_cast<int64_t>(lorq_image_bry(image)) - lorq_image_tly(image));
    if (lorq_image_brx(image) <= lorq_image_tlx(image) || lorq_image_bry(image) <= lorq_image_tly(image)) {
      lorq_eprintf("error: unsupported image type\n");
      goto error;
    }
    // Coordinates on the reference grid are handled as int.
    if (w > INT32_MAX || h > INT32_MAX) {
      lorq_eprintf("error: invalid image area offset\n");
      goto error;
    }
    cp->refgrdwidth = static_cast<uint32_t>(w);
    cp->refgrdheight = static_cast<uint32_t>(h);
  }

  if (cp->tilegrdoffx == UNSET) cp->tilegrdoffx = cp->imgareatlx;
  if (cp->tilegrdoffy == UNSET) cp->tilegrdoffy = cp->imgareatly;
  if (!cp->tilewidth) cp->tilewidth = cp->refgrdwidth - cp->tilegrdoffx;
  if (!cp->tileheight) cp->tileheight = cp->refgrdheight - cp->tilegrdoffy;

  // Multicomponent transform, of the first three components: for three
  // components of equal size, or for more (colour plus opacity or extra
  // channels) when the first three are colour channels 0, 1 and 2.
  {
    bool mctvalid = cp->numcmpts == 3;
    if (cp->numcmpts > 3) {
      mctvalid = true;
      for (int c = 0; c < 3; ++c)
        if (lorq_image_cmpttype(image, c) != LORQ_IMAGE_CT_COLOR(c)) mctvalid = false;
    }
    for (int c = 1; mctvalid && c < 3; ++c) {
      // Equal sampling steps as well: the transform pairs samples of equally
      // sized tile-components.
      if (lorq_image_cmptprec(image, c) != lorq_image_cmptprec(image, 0) ||
          lorq_image_cmptsgnd(image, c) != lorq_image_cmptsgnd(image, 0) ||
          lorq_image_cmptwidth(image, c) != lorq_image_cmptwidth(image, 0) ||
          lorq_image_cmptheight(image, c) != lorq_image_cmptheight(image, 0) ||
          lorq_image_cmpthstep(image, c) != lorq_image_cmpthstep(image, 0) ||
          lorq_image_cmptvstep(image, c) != lorq_image_cmptvstep(image, 0))
        mctvalid = false;
    }
    const bool rgb = lorq_clrspc_fam(lorq_image_clrspc(image)) == LORQ_CLRSPC_FAM_RGB;
    if (mctvalid && enablemct && !rgb) lorq_eprintf("warning: color space apparently not RGB\n");
    if (mctvalid && enablemct && rgb) {
      cp->tcp.mctid = cp->tcp.intmode ? JPC_MCT_RCT : JPC_MCT_ICT;
    } else {
      cp->tcp.mctid = JPC_MCT_NONE;
    }
  }
  cp->tccp.qmfbid = cp->tcp.intmode ? JPC_COX_RFT : JPC_COX_INS;

  // The level count is validated below; the tables only take what fits.
  cp->tccp.maxrlvls = static_cast<uint8_t>(std::clamp(maxrlvls, 0, JPC_ENC_MAXRLVLS));
  for (int r = 0; r < cp->tccp.maxrlvls; ++r) {
    cp->tccp.prcwidthexpns[r] = static_cast<uint16_t>(prcwidthexpn < 0 ? 0 : prcwidthexpn);
    cp->tccp.prcheightexpns[r] = static_cast<uint16_t>(prcheightexpn < 0 ? 0 : prcheightexpn);
  }
  if (prcwidthexpn != 15 || prcheightexpn != 15) cp->tccp.csty |= JPC_COX_PRT;

  if (!cp->tilewidth) {
    lorq_eprintf("error: invalid tile width %lu\n", static_cast<unsigned long>(cp->tilewidth));
    goto error;
  }
  if (!cp->tileheight) {
    lorq_eprintf("error: invalid tile height %lu\n", static_cast<unsigned long>(cp->tileheight));
    goto error;
  }
  if (cp->tilegrdoffx > cp->imgareatlx || cp->tilegrdoffy > cp->imgareatly ||
      static_cast<uint64_t>(cp->tilegrdoffx) + cp->tilewidth <= cp->imgareatlx ||
      static_cast<uint64_t>(cp->tilegrdoffy) + cp->tileheight <= cp->imgareatly) {
    lorq_eprintf("error: invalid tile grid offset (%lu, %lu)\n", static_cast<unsigned long>(cp->tilegrdoffx),
                 static_cast<unsigned long>(cp->tilegrdoffy));
    goto error;
  }
  {
    const uint64_t nh = jpc_ceildiv(static_cast<uint64_t>(cp->refgrdwidth - cp->tilegrdoffx), cp->tilewidth);
    const uint64_t nv = jpc_ceildiv(static_cast<uint64_t>(cp->refgrdheight - cp->tilegrdoffy), cp->tileheight);
    // Tile numbers are 16-bit in the code stream.
    if (nh * nv > 65535) {
      lorq_eprintf("error: too many tiles (%llu; a code stream holds at most 65535)\n",
                   static_cast<unsigned long long>(nh * nv));
      goto error;
    }
    cp->numhtiles = static_cast<uint32_t>(nh);
    cp->numvtiles = static_cast<uint32_t>(nv);
    cp->numtiles = static_cast<uint32_t>(nh * nv);
  }

  numlyrs = 1;
  if (ilyrrates && numilyrrates > 0) {
    numlyrs = numilyrrates + 1;
    if (!(cp->tcp.ilyrrates = static_cast<jpc_fix_t *>(lorq_alloc2(numilyrrates, sizeof(jpc_fix_t))))) goto error;
    for (int i = 0; i < numilyrrates; ++i) {
      const double r = std::isnan(ilyrrates[i]) ? 0.0 : std::clamp(ilyrrates[i], 0.0, MAXILYRRATE);
      cp->tcp.ilyrrates[i] = jpc_dbltofix(r);
    }
  }
  cp->tcp.numlyrs = static_cast<uint16_t>(numlyrs);

  if (!ratespecified && !cp->tcp.intmode) {
    lorq_eprintf("error: cannot use real mode for lossless coding\n");
    goto error;
  }
  if (prcwidthexpn < 0 || prcwidthexpn > 15 || (maxrlvls > 1 && prcwidthexpn < 1)) {
    lorq_eprintf("error: invalid precinct width\n");
    goto error;
  }
  if (prcheightexpn < 0 || prcheightexpn > 15 || (maxrlvls > 1 && prcheightexpn < 1)) {
    lorq_eprintf("error: invalid precinct height\n");
    goto error;
  }
  if (cblkwidthexpn < 2 || cblkwidthexpn > 12) {
    lorq_eprintf("error: invalid code block width %d\n", cblkwidthval);
    goto error;
  }
  if (cblkheightexpn < 2 || cblkheightexpn > 12) {
    lorq_eprintf("error: invalid code block height %d\n", cblkheightval);
    goto error;
  }
  cp->tccp.cblkwidthexpn = static_cast<uint16_t>(cblkwidthexpn);
  cp->tccp.cblkheightexpn = static_cast<uint16_t>(cblkheightexpn);
  if (cblkwidthexpn + cblkheightexpn > 12) {
    lorq_eprintf("error: code block size too large\n");
    goto error;
  }
  if (numlyrs > 16384) {
    lorq_eprintf("error: too many layers\n");
    goto error;
  }
  if (maxrlvls < 1) {
    lorq_eprintf("error: must be at least one resolution level\n");
    goto error;
  }
  if (maxrlvls > JPC_ENC_MAXRLVLS) {
    lorq_eprintf("error: too many resolution levels\n");
    goto error;
  }
  if (numgbits < 0 || numgbits > 7) {
    lorq_eprintf("error: invalid number of guard bits\n");
    goto error;
  }
  cp->tccp.numgbits = static_cast<uint8_t>(numgbits);

  if (ratespecified && cp->totalsize > cp->rawsize) {
    lorq_eprintf("warning: specified rate is unreasonably large (%lu > %lu)\n",
                 static_cast<unsigned long>(cp->totalsize), static_cast<unsigned long>(cp->rawsize));
  }

  if (cp->tcp.numlyrs > 1) {
    for (int i = 1; i < cp->tcp.numlyrs - 1; ++i) {
      if (cp->tcp.ilyrrates[i] <= cp->tcp.ilyrrates[i - 1]) {
        lorq_eprintf("error: intermediate layer rates must increase monotonically\n");
        goto error;
      }
    }
    if (ratespecified) {
      const double overall = cp->rawsize ? static_cast<double>(usertotalsize) / cp->rawsize : 0.0;
      for (int i = 0; i < cp->tcp.numlyrs - 1; ++i) {
        if (jpc_fixtodbl(cp->tcp.ilyrrates[i]) > overall) {
          lorq_eprintf("warning: intermediate layer rates must be less than overall rate\n");
          goto error;
        }
      }
    }
  }

  lorq_free(ilyrrates);
  return cp;

error:
  if (tvp) lorq_tvparser_destroy(tvp);
  lorq_free(ilyrrates);
  jpc_enc_cp_destroy(cp);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Encoder object

jpc_enc_t *jpc_enc_create(jpc_enc_cp_t *cp, lorq_stream_t *out, lorq_image_t *image) {
  auto *enc = static_cast<jpc_enc_t *>(lorq_calloc(1, sizeof(jpc_enc_t)));
  if (!enc) return nullptr;
  if (!(enc->cstate = jpc_cstate_create())) {
    lorq_free(enc);
    return nullptr;
  }
  enc->image = image;
  enc->out = out;
  enc->cp = cp;
  enc->curtile = nullptr;
  enc->len = 0;
  enc->mainbodysize = 0;
  enc->mrk = nullptr;
  enc->tmpstream = nullptr;
  enc->tilelens = nullptr;
  enc->tlmoff = -1;
  return enc;
}

void jpc_enc_destroy(jpc_enc_t *enc) {
  if (!enc) return;
  if (enc->curtile) jpc_enc_tile_destroy(enc->curtile);
  if (enc->cp) jpc_enc_cp_destroy(enc->cp);
  if (enc->cstate) jpc_cstate_destroy(enc->cstate);
  if (enc->mrk) jpc_ms_destroy(enc->mrk);
  if (enc->tmpstream) lorq_stream_close(enc->tmpstream);
  lorq_free(enc->tilelens);
  lorq_free(enc);
}

// ---------------------------------------------------------------------------
// Quantisation helpers

uint32_t jpc_abstorelstepsize(jpc_fix_t absdelta, int scaleexpn) {
  if (absdelta <= 0) return 0;
  const int p = jpc_firstone(absdelta);
  const uint32_t a = static_cast<uint32_t>(absdelta);
  const uint32_t mant = (p >= 11 ? a >> (p - 11) : a << (11 - p)) & 0x7ff;
  int expn = scaleexpn - p + JPC_FIX_FRACBITS;
  // Exponents are 5 bits; out-of-range steps cannot be signalled.
  expn = std::clamp(expn, 0, 31);
  return (static_cast<uint32_t>(expn) << 11) | mant;
}

void jpc_quantize(lorq_matrix_t *data, jpc_fix_t stepsize) {
  if (stepsize == JPC_FIX_ONE || stepsize <= 0) return;
  for (int i = 0; i < lorq_matrix_numrows(data); ++i) {
    lorq_seqent_t *row = lorq_matrix_getref(data, i, 0);
    for (int j = 0; j < lorq_matrix_numcols(data); ++j) {
      const int64_t c = row[j];
      const int64_t q = (c < 0 ? -c : c) * JPC_FIX_ONE / stepsize;
      row[j] = static_cast<lorq_seqent_t>(c < 0 ? -q : q);
    }
  }
}

namespace {

// The quantiser step of a band in its code-stream form and in sample units.
struct band_step {
  int packed;     // exponent << 11 | mantissa
  double absstep;
};

// Integer mode: 1. Real mode: the base step 2^(gain + 1) over the band's
// synthesis energy weight, times 2^-stepexpn, with its 11-bit mantissa
// truncated; the step in sample units is then the one the code stream gives
// (2^(numbits - exponent) * (1 + mantissa / 2^11)), so that the quantiser
// and the decoder use the same step. Exponents outside 0 to 31 cannot be
// signalled and are clamped (the step-size choice avoids them).
band_step make_band_step(int intmode, int numbits, int gain, jpc_fix_t synweight, int stepexpn) {
  if (intmode || synweight <= 0) {
    return {static_cast<int>(jpc_abstorelstepsize(JPC_FIX_ONE, numbits)), 1.0};
  }
  const double d = std::ldexp(1.0, gain + 1 - stepexpn) / jpc_fixtodbl(synweight);
  int e = 0;
  const double f = std::frexp(d, &e);  // d = f * 2^e, 0.5 <= f < 1
  int mant = std::clamp(static_cast<int>((2 * f - 1) * 2048), 0, 2047);
  int expn = numbits - (e - 1);
  if (expn < 0) {
    expn = 0;
    mant = 2047;
  } else if (expn > 31) {
    expn = 31;
    mant = 0;
  }
  return {(expn << 11) | mant, std::ldexp(1.0 + mant / 2048.0, numbits - expn)};
}

// log2 of the base step of a band (stepexpn 0) in sample units.
double base_steplog2(int gain, jpc_fix_t synweight) {
  return gain + 1 - std::log2(synweight > 0 ? jpc_fixtodbl(synweight) : 1.0);
}

// Marker segment of the given kind; on failure prints msg (when given).
struct ms_guard {
  jpc_ms_t *ms = nullptr;
  ~ms_guard() {
    if (ms) jpc_ms_destroy(ms);
  }
};

int put_simple(jpc_enc_t *enc, lorq_stream_t *out, int type, const char *msg) {
  ms_guard g;
  if (!(g.ms = jpc_ms_create(type)) || jpc_putms(out, enc->cstate, g.ms)) {
    if (msg) lorq_eprintf("%s", msg);
    return -1;
  }
  return 0;
}

int put_qcx(jpc_enc_t *enc, lorq_stream_t *out, int type, int compno, const uint16_t *stepsizes,
            int numstepsizes) {
  const jpc_enc_cp_t *cp = enc->cp;
  ms_guard g;
  if (!(g.ms = jpc_ms_create(type))) return -1;
  jpc_qcxcp_t *qcx = type == JPC_MS_QCD ? &g.ms->parms.qcd.compparms : &g.ms->parms.qcc.compparms;
  if (type == JPC_MS_QCC) g.ms->parms.qcc.compno = static_cast<uint16_t>(compno);
  qcx->qntsty = cp->tccp.qmfbid == JPC_COX_INS ? JPC_QCX_SEQNT : JPC_QCX_NOQNT;
  qcx->numguard = cp->tccp.numgbits;
  qcx->numstepsizes = numstepsizes;
  if (!(qcx->stepsizes = static_cast<uint16_t *>(lorq_alloc2(numstepsizes, sizeof(uint16_t))))) return -1;
  std::memcpy(qcx->stepsizes, stepsizes, sizeof(uint16_t) * static_cast<size_t>(numstepsizes));
  return jpc_putms(out, enc->cstate, g.ms);
}

bool same_stepsizes(const uint16_t *a, const uint16_t *b, int n) {
  return std::memcmp(a, b, sizeof(uint16_t) * static_cast<size_t>(n)) == 0;
}

// The quantisation segments of a tile-part header: the tile's step sizes
// where they differ from what the main header gives each component. Either
// a QCC for each such component, or, when that takes more segments, a QCD
// with the step sizes of component 0 (it overrides the main header's QCC
// segments too) and a QCC for each component that differs from those.
int put_tile_qcx(jpc_enc_t *enc, const jpc_enc_tile_t *tile) {
  const jpc_enc_cp_t *cp = enc->cp;
  const jpc_enc_tcmpt_t *t0 = &tile->tcmpts[0];
  int nqcc = 0;
  int nqcd = 1;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    const jpc_enc_tcmpt_t *tc = &tile->tcmpts[c];
    if (!same_stepsizes(tc->stepsizes, cp->ccps[c].stepsizes, tc->numstepsizes)) ++nqcc;
    if (c > 0 && !same_stepsizes(tc->stepsizes, t0->stepsizes, tc->numstepsizes)) ++nqcd;
  }
  const bool withqcd = nqcd < nqcc;
  if (withqcd && put_qcx(enc, enc->tmpstream, JPC_MS_QCD, 0, t0->stepsizes, t0->numstepsizes)) return -1;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    const jpc_enc_tcmpt_t *tc = &tile->tcmpts[c];
    const uint16_t *given = withqcd ? t0->stepsizes : cp->ccps[c].stepsizes;
    if (!same_stepsizes(tc->stepsizes, given, tc->numstepsizes) &&
        put_qcx(enc, enc->tmpstream, JPC_MS_QCC, c, tc->stepsizes, tc->numstepsizes))
      return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tile-part index and packet lengths

namespace {

// Tile-parts a TLM segment lists at most (16-bit tile numbers, 32-bit
// lengths: 6 bytes each).
constexpr uint32_t JPC_ENC_TLMENTS = (65535 - 4) / 6;

// The TLM segments of the main header, one tile-part per tile in tile
// order, with the lengths known so far (zero for tiles not yet written).
int put_tlm(jpc_enc_t *enc, lorq_stream_t *out) {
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
int put_plt(lorq_stream_t *out, const std::vector<uint32_t> &lens) {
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

}  // namespace

// ---------------------------------------------------------------------------
// Main header

int jpc_enc_encodemainhdr(jpc_enc_t *enc) {
  jpc_enc_cp_t *cp = enc->cp;
  lorq_stream_t *out = enc->out;
  const long startoff = lorq_stream_getrwcount(out);

  if (put_simple(enc, out, JPC_MS_SOC, "error: cannot write SOC marker\n")) return -1;

  {
    ms_guard g;
    if (!(g.ms = jpc_ms_create(JPC_MS_SIZ))) {
      lorq_eprintf("error: cannot write SIZ marker\n");
      return -1;
    }
    jpc_siz_t *siz = &g.ms->parms.siz;
    siz->caps = 0;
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
    if (jpc_putms(out, enc->cstate, g.ms)) {
      lorq_eprintf("error: cannot write SIZ marker\n");
      return -1;
    }
  }

  {
    ms_guard g;
    char buf[128];
    std::snprintf(buf, sizeof(buf), "Creator: Lorq Version %s", lorq_getversion());
    const size_t n = std::strlen(buf);
    if (!(g.ms = jpc_ms_create(JPC_MS_COM))) {
      lorq_eprintf("error: cannot write COM marker\n");
      return -1;
    }
    jpc_com_t *com = &g.ms->parms.com;
    com->regid = 1;
    com->len = static_cast<uint16_t>(n);
    if (!(com->data = static_cast<unsigned char *>(lorq_malloc(n ? n : 1)))) {
      lorq_eprintf("error: cannot write COM marker\n");
      return -1;
    }
    std::memcpy(com->data, buf, n);
    if (jpc_putms(out, enc->cstate, g.ms)) {
      lorq_eprintf("error: cannot write COM marker\n");
      return -1;
    }
  }

  // Step sizes of every band of every component.
  {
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
            make_band_step(cp->tcp.intmode, ccp->prec + g, g, bandinfos[k].synenergywt, cp->stepexpn).packed);
      }
      ccp->numstepsizes = static_cast<uint16_t>(numbands);
    }
  }

  {
    ms_guard g;
    if (!(g.ms = jpc_ms_create(JPC_MS_COD))) {
      lorq_eprintf("error: cannot write COD marker\n");
      return -1;
    }
    jpc_cod_t *cod = &g.ms->parms.cod;
    cod->csty = static_cast<uint8_t>(cp->tccp.csty | cp->tcp.csty);
    cod->compparms.csty = cod->csty;
    cod->prg = cp->tcp.prg;
    cod->numlyrs = cp->tcp.numlyrs;
    cod->mctrans = cp->tcp.mctid != JPC_MCT_NONE ? 1 : 0;
    cod->compparms.numdlvls = static_cast<uint8_t>(cp->tccp.maxrlvls - 1);
    cod->compparms.numrlvls = cp->tccp.maxrlvls;
    cod->compparms.cblkwidthval = static_cast<uint8_t>(cp->tccp.cblkwidthexpn - 2);
    cod->compparms.cblkheightval = static_cast<uint8_t>(cp->tccp.cblkheightexpn - 2);
    cod->compparms.cblksty = cp->tccp.cblksty;
    cod->compparms.qmfbid = cp->tccp.qmfbid;
    if (cp->tccp.csty & JPC_COX_PRT) {
      for (int r = 0; r < cp->tccp.maxrlvls; ++r) {
        cod->compparms.rlvls[r].parwidthval = static_cast<uint8_t>(cp->tccp.prcwidthexpns[r]);
        cod->compparms.rlvls[r].parheightval = static_cast<uint8_t>(cp->tccp.prcheightexpns[r]);
      }
    }
    if (jpc_putms(out, enc->cstate, g.ms)) {
      lorq_eprintf("error: cannot write COD marker\n");
      return -1;
    }
  }

  // The QCD gives the step sizes of component 0 to all; a QCC follows only
  // for a component whose step sizes differ.
  if (put_qcx(enc, out, JPC_MS_QCD, 0, cp->ccps[0].stepsizes, cp->ccps[0].numstepsizes)) return -1;
  for (int c = 1; c < cp->numcmpts; ++c) {
    if (!same_stepsizes(cp->ccps[c].stepsizes, cp->ccps[0].stepsizes, cp->ccps[c].numstepsizes) &&
        put_qcx(enc, out, JPC_MS_QCC, c, cp->ccps[c].stepsizes, cp->ccps[c].numstepsizes))
      return -1;
  }

  if (cp->tlm) {
    // The index is written with zero lengths and completed once the tiles
    // are out, which needs an output that can be sought.
    if (!lorq_stream_isseekable(out)) {
      lorq_eprintf("error: option tlm needs an output file that can be sought\n");
      return -1;
    }
    if (!(enc->tilelens = static_cast<uint32_t *>(lorq_calloc(cp->numtiles, sizeof(uint32_t))))) return -1;
    if (lorq_stream_flush(out) || (enc->tlmoff = lorq_stream_tell(out)) < 0 || put_tlm(enc, out)) {
      lorq_eprintf("error: cannot write TLM marker\n");
      return -1;
    }
  }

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

// ---------------------------------------------------------------------------
// Tiles

namespace {

// Level shift of rows r0 to r1 - 1 of an unsigned component (adj is half
// its range, 0 for a signed one) and, in real mode, conversion to fixed
// point with fracbits fraction bits (a negative count drops low bits), in
// one pass.
JPC_SIMD_KERNEL(void, levelshift_tcmpt, (lorq_matrix_t *m, int r0, int r1, uint32_t adj, int fracbits),
                (m, r0, r1, adj, fracbits)) {
  const int numcols = lorq_matrix_numcols(m);
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *__restrict row = lorq_matrix_getref(m, i, 0);
    if (fracbits >= 0) {
      for (int j = 0; j < numcols; ++j) {
        row[j] = static_cast<lorq_seqent_t>((static_cast<uint32_t>(row[j]) - adj) << fracbits);
      }
    } else {
      for (int j = 0; j < numcols; ++j) {
        row[j] = static_cast<lorq_seqent_t>(static_cast<int32_t>(static_cast<uint32_t>(row[j]) - adj) >> -fracbits);
      }
    }
  }
}

inline uint32_t magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

inline lorq_seqent_t clamp_maxmag(uint32_t mx) { return static_cast<lorq_seqent_t>(std::min<uint32_t>(mx, INT32_MAX)); }

// Integer mode: the largest magnitude of rows r0 to r1 - 1 of a band; their
// coefficients get the
// 6 fraction bits tier-1 works with (shifting the bit pattern, so negative
// values shift as their two's complement).
JPC_SIMD_KERNEL(lorq_seqent_t, prepare_band_int, (lorq_matrix_t *m, int r0, int r1), (m, r0, r1)) {
  const int numcols = lorq_matrix_numcols(m);
  uint32_t mx = 0;
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *__restrict row = lorq_matrix_getref(m, i, 0);
    for (int j = 0; j < numcols; ++j) {
      const int32_t v = row[j];
      mx = std::max(mx, magnitude(v));
      row[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(v) << JPC_NMSEDEC_FRACBITS);
    }
  }
  return clamp_maxmag(mx);
}

// The largest magnitude of rows r0 to r1 - 1 of a band, which stays as it
// is (the integer coefficients of a wide band).
JPC_SIMD_KERNEL(lorq_seqent_t, maxmag_rows, (const lorq_matrix_t *m, int r0, int r1), (m, r0, r1)) {
  const int numcols = lorq_matrix_numcols(m);
  uint32_t mx = 0;
  for (int i = r0; i < r1; ++i) {
    const lorq_seqent_t *row = lorq_matrix_getref(const_cast<lorq_matrix_t *>(m), i, 0);
    for (int j = 0; j < numcols; ++j) mx = std::max(mx, magnitude(row[j]));
  }
  return clamp_maxmag(mx);
}

// Real mode: the largest magnitude of rows r0 to r1 - 1 of a band before
// quantisation; each
// coefficient c (d its step in units of the coefficients) becomes
// sign(c) * floor(|c| * 2^6 / d), the quantisation index with the 6
// fraction bits tier-1 works with. The quotient is formed in double
// precision and is exact: the dividend is an integer below 2^38 and d has a
// mantissa of 12 bits, so the rounding error of the division stays below
// the distance from any integer the true quotient is not equal to.
JPC_SIMD_KERNEL(lorq_seqent_t, prepare_band_real, (lorq_matrix_t *m, int r0, int r1, double d), (m, r0, r1, d)) {
  const int numcols = lorq_matrix_numcols(m);
  const double scale = static_cast<double>(1 << JPC_NMSEDEC_FRACBITS);
  // Bounds the quotient so that it converts to int whatever the input;
  // magnitudes that large are refused after the pass.
  const double qmax = static_cast<double>(INT32_MAX);
  uint32_t mx = 0;
  for (int i = r0; i < r1; ++i) {
    lorq_seqent_t *__restrict row = lorq_matrix_getref(m, i, 0);
    // Two loops over the row, which the first brings into the cache: each
    // vectorises alone, together they do not.
    for (int j = 0; j < numcols; ++j) mx = std::max(mx, magnitude(row[j]));
    for (int j = 0; j < numcols; ++j) {
      const int32_t v = row[j];
      const double q = std::min(std::fabs(static_cast<double>(v)) * scale / d, qmax);
      const int32_t a = static_cast<int32_t>(q);
      row[j] = v < 0 ? -a : a;
    }
  }
  return clamp_maxmag(mx);
}

// Rows a task of the level shift, colour transform and quantisation
// handles at least (some 64K samples), so that small tiles stay on one
// thread.
size_t row_grain(int cols) { return std::max<size_t>(1, 65536 / static_cast<size_t>(std::max(cols, 1))); }

// The band prepared for tier-1 as prepare_band_int or prepare_band_real (d
// the step in units of the coefficients), or left as it is when it is wide,
// the rows shared among numthreads threads; the largest magnitude.
lorq_seqent_t prepare_band(const jpc_enc_tile_t *tile, jpc_enc_band_t *band, double d, int numthreads) {
  lorq_matrix_t *m = band->data;
  std::atomic<lorq_seqent_t> mag{0};
  lorq_parallel_ranges(numthreads, static_cast<size_t>(lorq_matrix_numrows(m)), row_grain(lorq_matrix_numcols(m)),
                       [&](size_t r0, size_t r1, int) {
                         const int a = static_cast<int>(r0), b = static_cast<int>(r1);
                         const lorq_seqent_t v = band->wide     ? maxmag_rows(m, a, b)
                                                 : tile->intmode ? prepare_band_int(m, a, b)
                                                                 : prepare_band_real(m, a, b, d);
                         lorq_seqent_t cur = mag.load();
                         while (v > cur && !mag.compare_exchange_weak(cur, v)) {
                         }
                       });
  return mag.load();
}

// Fraction bits of the coefficients of component c: none in integer mode,
// jpc_fix_samplefracbits (fewer for deep samples) in real mode.
int tcmpt_fracbits(const jpc_enc_cp_t *cp, int c) {
  return cp->tcp.intmode ? 0 : jpc_fix_samplefracbits(cp->ccps[c].prec);
}

// Quantises the tile-component with the real-mode steps scaled by
// 2^-stepexpn and brings it to 6 fraction bits. 0, or -1 after a message
// when the guard bits do not suffice.
int quantize_tcmpt(jpc_enc_t *enc, jpc_enc_tcmpt_t *tcmpt, int cmptno, int stepexpn) {
  const jpc_enc_cp_t *cp = enc->cp;
  const jpc_enc_tile_t *tile = tcmpt->tile;
  const int prec = cp->ccps[cmptno].prec;
  const int fracbits = tcmpt_fracbits(cp, cmptno);
  int mxmag = 0;
  std::memset(tcmpt->stepsizes, 0, sizeof(tcmpt->stepsizes));
  int bandno = 0;
  for (int r = 0; r < tcmpt->numrlvls; ++r) {
    jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
    const int nbands = r ? 3 : 1;
    if (!rlvl->bands) {
      bandno += nbands;
      continue;
    }
    for (int b = 0; b < rlvl->numbands; ++b, ++bandno) {
      jpc_enc_band_t *band = &rlvl->bands[b];
      if (!band->data) continue;
      const int g = band->analgain;
      const band_step st = make_band_step(tile->intmode, prec + g, g, band->synweight, stepexpn);
      band->absstep = st.absstep;
      band->absstepsize = static_cast<jpc_fix_t>(std::clamp(st.absstep * JPC_FIX_ONE, 1.0, double{INT32_MAX}));
      // The step in units of the coefficients.
      const double d = std::ldexp(st.absstep, fracbits);
      band->stepsize = st.packed;
      band->numbps = (band->stepsize >> 11) + cp->tccp.numgbits - 1;
      // Integer coefficients of more than 24 bit planes (deep samples) do
      // not fit 31 bits with the 6 fraction bits: tier-1 adds those in 64.
      band->wide = tile->intmode && band->numbps + JPC_NMSEDEC_FRACBITS > 30;
      // The band's samples are read once: the largest magnitude comes out
      // of the same pass that quantises them.
      const lorq_seqent_t mag = prepare_band(tile, band, d, cp->numthreads);
      const int actualnumbps = jpc_firstone(mag) - g - prec - fracbits + 2;
      mxmag = std::max(mxmag, actualnumbps);
      // Otherwise tier-1 needs the quantisation indices with 6 fraction
      // bits to fit 31 bits.
      const double index = std::ldexp(static_cast<double>(mag) / d, JPC_NMSEDEC_FRACBITS);
      if (!band->wide && index > std::ldexp(1.0, 30)) {
        lorq_eprintf("error: coefficient magnitudes too large for the coder\n");
        return -1;
      }
      tcmpt->stepsizes[bandno] = static_cast<uint16_t>(band->stepsize);
    }
  }
  if (mxmag > cp->tccp.numgbits) {
    lorq_eprintf("error: the coefficients of component %d need %d guard bit%s, more than numgbits=%d gives\n", cmptno,
                 mxmag, mxmag == 1 ? "" : "s", cp->tccp.numgbits);
    lorq_eprintf("error: too few guard bits (need at least %d)\n", mxmag);
    return -1;
  }
  return 0;
}

// Builds tile tileno and brings its samples to wavelet coefficients: level
// shift, conversion to fixed point, multicomponent and wavelet transforms.
int tile_transform(jpc_enc_t *enc, uint32_t tileno) {
  jpc_enc_cp_t *cp = enc->cp;
  if (!(enc->curtile = jpc_enc_tile_create(cp, enc->image, static_cast<int>(tileno)))) return -1;
  jpc_enc_tile_t *tile = enc->curtile;
  if (lorq_getdbglevel() > 9) jpc_enc_dump(enc);

  // The rows, components and column groups of each step are shared among
  // the encoder's threads.
  const int nt = cp->numthreads;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    lorq_matrix_t *m = tile->tcmpts[c].data;
    const uint32_t adj = cp->ccps[c].sgnd ? 0 : uint32_t{1} << (cp->ccps[c].prec - 1);
    const int fracbits = tcmpt_fracbits(cp, c);
    if (!adj && !fracbits) continue;
    lorq_parallel_ranges(nt, static_cast<size_t>(lorq_matrix_numrows(m)), row_grain(lorq_matrix_numcols(m)),
                         [&](size_t r0, size_t r1, int) {
                           levelshift_tcmpt(m, static_cast<int>(r0), static_cast<int>(r1), adj, fracbits);
                         });
  }

  if (tile->mctid == JPC_MCT_ICT || tile->mctid == JPC_MCT_RCT) {
    lorq_matrix_t *d0 = tile->tcmpts[0].data, *d1 = tile->tcmpts[1].data, *d2 = tile->tcmpts[2].data;
    if (lorq_matrix_numrows(d0) != lorq_matrix_numrows(d1) || lorq_matrix_numrows(d0) != lorq_matrix_numrows(d2) ||
        lorq_matrix_numcols(d0) != lorq_matrix_numcols(d1) || lorq_matrix_numcols(d0) != lorq_matrix_numcols(d2))
      return -1;
    lorq_parallel_ranges(nt, static_cast<size_t>(lorq_matrix_numrows(d0)), row_grain(lorq_matrix_numcols(d0)),
                         [&](size_t r0, size_t r1, int) {
                           jpc_mct_rows(tile->mctid, 0, d0, d1, d2, static_cast<int>(r0), static_cast<int>(r1));
                         });
  }

  // The reversible wavelet works on 32-bit integers. Its coefficients reach
  // up to about 8.2 times the largest magnitude of its input (the high-pass
  // bands of many levels), and a lifting step adds two of them, so an input
  // within 2^26 in magnitude is safe: every component of up to 27 bits once
  // level-shifted and colour-transformed. Deeper ones are checked.
  if (tile->intmode) {
    for (int c = 0; c < tile->numtcmpts; ++c) {
      const lorq_matrix_t *m = tile->tcmpts[c].data;
      const int bits = cp->ccps[c].prec + (tile->mctid == JPC_MCT_RCT && c < 3 ? 1 : 0);
      if (bits > 27 && maxmag_rows(m, 0, lorq_matrix_numrows(m)) > (1 << 26)) {
        lorq_eprintf("error: coefficient magnitudes too large for the coder\n");
        return -1;
      }
    }
  }

  std::atomic<bool> failed{false};
  lorq_parallel_for(nt, static_cast<size_t>(tile->numtcmpts), [&](size_t c, int) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    tcmpt->tsfb->numthreads = nt;
    if (jpc_tsfb_analyze(tcmpt->tsfb, tcmpt->data)) failed = true;
  });
  return failed ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Choice of the real-mode step sizes
//
// The base steps (stepexpn 0) make every band's quantisation noise about
// equal once weighted; scaling all of them by 2^-stepexpn keeps that
// balance. Rate control truncates the bit planes of the code blocks, so a
// finer step never costs quality at a given rate (truncating a plane of a
// fine quantiser is a coarser quantiser), but it adds bit planes to code;
// too coarse a step caps the rate, since all its passes may fit the budget.
// The tile therefore takes the coarsest scale at which coding every pass
// would take comfortably more than its budget, as estimated from the
// magnitudes of its coefficients, down to a step of 1/32 of a sample unit,
// where decoding is lossless to the nearest sample.

// The estimate: a coefficient of magnitude q in steps costs about
// log2(q) + 2 bits (its magnitude bits and its sign) when q >= 1, and
// nothing otherwise; the MQ coder spends 1.4 to 2.2 times that on
// photographs (bits of insignificance, contexts), and the lower factor is
// taken so that the estimate stays below the truth.
constexpr double kEstimateFactor = 1.4;
// Coding every pass should take at least this many times the budget.
constexpr double kBudgetMargin = 1.5;
// The finest step, in sample units, as a power of two.
constexpr int kFinestStepLog2 = -5;

struct band_stats {
  uint64_t hist[33];  // coefficients by the bit length of their magnitude
  double steplog2;    // log2 of the base step in units of the coefficients
  int numbits;        // precision plus gain
  int maxbits;        // bit length of the largest magnitude
};

// Bit length of a magnitude (0 for 0), without a branch: zeros and
// non-zeros alternate unpredictably in a band.
inline int bitlength(uint32_t a) { return 32 - __builtin_clz(a | 1) - (a == 0); }

// Adds to hist the coefficients of rows r0 to r1 - 1 by the bit length of
// their magnitude. Four partial counts in turn keep neighbouring
// coefficients, which mostly share a length, from waiting on one counter.
JPC_SIMD_KERNEL(void, bitlength_histogram, (const lorq_matrix_t *m, int r0, int r1, uint64_t *hist),
                (m, r0, r1, hist)) {
  const int numcols = lorq_matrix_numcols(m);
  uint64_t part[4][33] = {};
  for (int i = r0; i < r1; ++i) {
    const lorq_seqent_t *row = lorq_matrix_getref(const_cast<lorq_matrix_t *>(m), i, 0);
    int j = 0;
    for (; j + 4 <= numcols; j += 4) {
      for (int k = 0; k < 4; ++k) {
        ++part[k][bitlength(magnitude(row[j + k]))];
      }
    }
    for (; j < numcols; ++j) {
      ++part[0][bitlength(magnitude(row[j]))];
    }
  }
  for (int e = 0; e < 33; ++e) hist[e] += part[0][e] + part[1][e] + part[2][e] + part[3][e];
}

// The histogram of a whole band, its rows shared among numthreads threads
// (counts add up the same in any order).
void band_histogram(const lorq_matrix_t *m, uint64_t *hist, int numthreads) {
  std::atomic<uint64_t> sum[33] = {};
  lorq_parallel_ranges(numthreads, static_cast<size_t>(lorq_matrix_numrows(m)), row_grain(lorq_matrix_numcols(m)),
                       [&](size_t r0, size_t r1, int) {
                         uint64_t h[33] = {};
                         bitlength_histogram(m, static_cast<int>(r0), static_cast<int>(r1), h);
                         for (int e = 0; e < 33; ++e)
                           if (h[e]) sum[e].fetch_add(h[e], std::memory_order_relaxed);
                       });
  for (int e = 0; e < 33; ++e) hist[e] = sum[e].load(std::memory_order_relaxed);
}

// Estimated bytes of coding every pass with the steps scaled by 2^-k.
double estimate_bytes(const band_stats *bands, size_t numbands, int k) {
  double bits = 0;
  for (size_t b = 0; b < numbands; ++b) {
    for (int e = 1; e <= 32; ++e) {
      if (!bands[b].hist[e]) continue;
      // A magnitude of bit length e is about 2^(e - 1/2).
      const double j = std::floor(e - 0.5 - bands[b].steplog2 + k);
      if (j >= 0) bits += static_cast<double>(bands[b].hist[e]) * (j + 2);
    }
  }
  return kEstimateFactor * bits / 8;
}

struct stepexpn_range {
  int lo;    // coarsest scale whose exponents can be signalled
  int hi;    // finest scale worth coding (and that tier-1 can hold)
  int pick;  // the choice for the budget
};

// The scale for a tile whose passes should fill budget bytes (the tile
// is transformed, not yet quantised).
stepexpn_range choose_stepexpn(jpc_enc_t *enc, double budget) {
  const jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_tile_t *tile = enc->curtile;
  size_t numbands = 0;
  for (int c = 0; c < tile->numtcmpts; ++c) numbands += static_cast<size_t>(tile->tcmpts[c].numbands);
  struct stats_guard {
    band_stats *p;
    ~stats_guard() { lorq_free(p); }
  } stats{static_cast<band_stats *>(lorq_alloc2(numbands ? numbands : 1, sizeof(band_stats)))};
  stepexpn_range r{-1000, 1000, 0};
  if (!stats.p) return r;
  size_t n = 0;
  double maxsteplog2 = -1e9;  // of the base steps in sample units
  for (int c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    const int fracbits = tcmpt_fracbits(cp, c);
    for (int rl = 0; rl < tcmpt->numrlvls; ++rl) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[rl];
      if (!rlvl->bands) continue;
      for (int b = 0; b < rlvl->numbands; ++b) {
        jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data) continue;
        band_stats &st = stats.p[n++];
        band_histogram(band->data, st.hist, cp->numthreads);
        const double sl = base_steplog2(band->analgain, band->synweight);
        maxsteplog2 = std::max(maxsteplog2, sl);
        st.steplog2 = sl + fracbits;
        st.numbits = cp->ccps[c].prec + band->analgain;
        st.maxbits = 0;
        for (int e = 32; e > 0 && !st.maxbits; --e)
          if (st.hist[e]) st.maxbits = e;
        // Exponent numbits - floor(log2 step) within 0 to 31; indices with
        // 6 fraction bits below 2^30 (a margin of one bit for the
        // mantissa and the rounding of the logarithm).
        const int fl = static_cast<int>(std::floor(sl));
        r.lo = std::max(r.lo, fl - st.numbits);
        r.hi = std::min(r.hi, 31 - st.numbits + fl);
        if (st.maxbits) r.hi = std::min(r.hi, static_cast<int>(std::floor(sl + fracbits)) + 23 - st.maxbits);
      }
    }
  }
  if (n == 0) return {0, 0, 0};
  r.hi = std::min(r.hi, static_cast<int>(std::ceil(maxsteplog2)) - kFinestStepLog2);
  if (r.hi < r.lo) r.hi = r.lo;
  r.pick = r.hi;
  for (int k = r.lo; k < r.hi; ++k) {
    if (estimate_bytes(stats.p, n, k) >= kBudgetMargin * budget) {
      r.pick = k;
      break;
    }
  }
  return r;
}

// The tile's share of a byte count of the whole image.
double tile_share(const jpc_enc_cp_t *cp, const jpc_enc_tile_t *tile) {
  const double tilearea = static_cast<double>(tile->brx - tile->tlx) * static_cast<double>(tile->bry - tile->tly);
  const double imgarea =
      static_cast<double>(cp->refgrdwidth - cp->imgareatlx) * static_cast<double>(cp->refgrdheight - cp->imgareatly);
  return imgarea > 0 ? tilearea / imgarea : 0.0;
}

// Bytes of all passes of all code blocks of the current tile.
uint64_t coded_bytes(jpc_enc_tile_t *tile) {
  uint64_t n = 0;
  jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) {
      const jpc_enc_cblk_t *cblk = &prc->cblks[k];
      if (cblk->numpasses > 0) n += static_cast<uint64_t>(cblk->passes[cblk->numpasses - 1].end);
    }
    return 0;
  });
  return n;
}

}  // namespace

int jpc_enc_encodemainbody(jpc_enc_t *enc) {
  jpc_enc_cp_t *cp = enc->cp;
  const bool choose = !cp->tcp.intmode && cp->totalsize != JPC_ENC_UNLIMITED;
  for (uint32_t tileno = 0; tileno < cp->numtiles; ++tileno) {
    // In real mode with a budget the tile's steps are chosen for it; if
    // the estimate proves too coarse (every pass fits), the tile is coded
    // again with finer steps.
    int stepexpn = cp->stepexpn;
    stepexpn_range range{stepexpn, stepexpn, stepexpn};
    for (int attempt = 0;; ++attempt) {
      if (tile_transform(enc, tileno)) return -1;
      jpc_enc_tile_t *tile = enc->curtile;
      const double share = tile_share(cp, tile);
      if (choose && attempt == 0) {
        const uint32_t body = enc->len ? enc->mainbodysize : cp->totalsize;
        range = choose_stepexpn(enc, share * body);
        stepexpn = range.pick;
        // After the first tile, the main header's steps unless the tile
        // needs finer ones (finer steps cost no quality at a given rate,
        // while steps of its own cost the tile a QCD segment).
        if (enc->len) stepexpn = std::clamp(std::max(stepexpn, cp->stepexpn), range.lo, range.hi);
      }
      // The main header goes out with the steps of the first tile.
      if (!enc->len) {
        cp->stepexpn = stepexpn;
        if (jpc_enc_encodemainhdr(enc)) return -1;
      }
      for (int c = 0; c < tile->numtcmpts; ++c) {
        if (quantize_tcmpt(enc, &tile->tcmpts[c], c, stepexpn)) return -1;
      }
      // Without a byte budget every pass goes into the one layer whatever
      // its distortion, so tier-1 need not sum it; with one, the tile's
      // share of the main body bounds what rate control can keep of its
      // passes (the packet headers take their part of it too).
      tile->nodist = tile->numlyrs == 1 && enc->mainbodysize == JPC_ENC_UNLIMITED;
      tile->stopbudget = JPC_ENC_UNLIMITED;
      if (enc->mainbodysize != JPC_ENC_UNLIMITED) {
        const double b = share * enc->mainbodysize;
        tile->stopbudget = b >= static_cast<double>(UINT32_MAX - 1) ? JPC_ENC_UNLIMITED : static_cast<uint32_t>(b);
      }
      if (jpc_enc_enccblks(enc)) return -1;
      const double budget = share * enc->mainbodysize;
      if (!choose || attempt >= 4 || stepexpn >= range.hi || static_cast<double>(coded_bytes(tile)) >= budget) break;
      stepexpn = std::min(range.hi, stepexpn + (static_cast<double>(coded_bytes(tile)) < budget / 2 ? 2 : 1));
      jpc_enc_tile_destroy(enc->curtile);
      enc->curtile = nullptr;
    }
    jpc_enc_tile_t *tile = enc->curtile;

    if (!(enc->tmpstream = lorq_stream_memopen(nullptr, 0))) {
      lorq_eprintf("error: cannot open tmp file\n");
      return -1;
    }

    // Tile-part header.
    {
      ms_guard g;
      if (!(g.ms = jpc_ms_create(JPC_MS_SOT))) {
        lorq_eprintf("error: cannot write SOT marker\n");
        return -1;
      }
      g.ms->parms.sot.tileno = static_cast<uint16_t>(tileno);
      g.ms->parms.sot.len = 0;
      g.ms->parms.sot.partno = 0;
      g.ms->parms.sot.numparts = 1;
      if (jpc_putms(enc->tmpstream, enc->cstate, g.ms)) {
        lorq_eprintf("error: cannot write SOT marker\n");
        return -1;
      }
    }
    if (put_tile_qcx(enc, tile)) return -1;
    // With PLT the packets are written aside first, as their lengths go into
    // the header.
    if (!cp->plt && put_simple(enc, enc->tmpstream, JPC_MS_SOD, "error: cannot write SOD marker\n")) return -1;
    const long hdrlen = lorq_stream_tell(enc->tmpstream) + (cp->plt ? 2 : 0);
    if (hdrlen < 2) return -1;

    // Layer budgets.
    {
      const double f = tile_share(cp, tile);
      tile->rawsize =
          static_cast<uint32_t>(std::min(static_cast<double>(cp->rawsize) * f, static_cast<double>(UINT32_MAX)));
      for (int l = 0; l < tile->numlyrs - 1; ++l) {
        const double s = tile->rawsize * jpc_fixtodbl(cp->tcp.ilyrrates[l]);
        tile->lyrsizes[l] = s >= static_cast<double>(UINT32_MAX) ? UINT32_MAX - 1 : static_cast<uint32_t>(s);
      }
      tile->lyrsizes[tile->numlyrs - 1] = enc->mainbodysize == JPC_ENC_UNLIMITED
                                              ? JPC_ENC_UNLIMITED
                                              : static_cast<uint32_t>(f * enc->mainbodysize);
      for (int l = 0; l < tile->numlyrs; ++l) {
        if (tile->lyrsizes[l] == JPC_ENC_UNLIMITED) continue;
        tile->lyrsizes[l] = tile->lyrsizes[l] > static_cast<uint32_t>(hdrlen)
                                ? tile->lyrsizes[l] - static_cast<uint32_t>(hdrlen)
                                : 0;
      }
    }

    if (jpc_enc_rateallocate(enc, tile->numlyrs, tile->lyrsizes)) return -1;

    if (cp->plt) {
      std::vector<uint32_t> lens;
      lorq_stream_t *pkts = lorq_stream_memopen(nullptr, 0);
      if (!pkts) return -1;
      const long n = jpc_enc_encpkts(enc, pkts, &lens) ? -1 : lorq_stream_tell(pkts);
      const bool ok = n >= 0 && put_plt(enc->tmpstream, lens) == 0 &&
                      put_simple(enc, enc->tmpstream, JPC_MS_SOD, "error: cannot write SOD marker\n") == 0 &&
                      lorq_stream_seek(pkts, 0, SEEK_SET) == 0 && jpc_putdata(enc->tmpstream, pkts, n) == 0;
      lorq_stream_close(pkts);
      if (!ok) {
        lorq_eprintf("error: cannot write the packets of tile %u\n", static_cast<unsigned>(tileno));
        lorq_eprintf("dotile failed\n");
        return -1;
      }
    } else if (jpc_enc_encodetiledata(enc)) {
      lorq_eprintf("error: cannot write the packets of tile %u\n", static_cast<unsigned>(tileno));
      lorq_eprintf("dotile failed\n");
      return -1;
    }

    // Patch the tile-part length into SOT and copy the tile-part out.
    const long tilelen = lorq_stream_tell(enc->tmpstream);
    if (tilelen < 0 || tilelen > static_cast<long>(UINT32_MAX)) return -1;
    if (lorq_stream_seek(enc->tmpstream, 6, SEEK_SET) < 0 ||
        jpc_putuint32(enc->tmpstream, static_cast<uint32_t>(tilelen)) ||
        lorq_stream_seek(enc->tmpstream, 0, SEEK_SET) < 0)
      return -1;
    // The tile-part goes out (into a file mostly the kernel's copy into its
    // cache, a large share of a big tile's time) while the other threads
    // free the tile, which nothing reads any more.
    bool written = false;
    lorq_parallel_for(std::min(cp->numthreads, 2), 2, [&](size_t i, int) {
      if (i == 0) written = jpc_putdata(enc->out, enc->tmpstream, tilelen) == 0;
      else jpc_enc_tile_release(enc->curtile, cp->numthreads);
    });
    if (!written) return -1;
    enc->len += static_cast<uint32_t>(tilelen);
    if (enc->tilelens) enc->tilelens[tileno] = static_cast<uint32_t>(tilelen);

    lorq_stream_close(enc->tmpstream);
    enc->tmpstream = nullptr;
    jpc_enc_tile_destroy(enc->curtile);
    enc->curtile = nullptr;
  }
  return 0;
}

int jpc_enc_encodetiledata(jpc_enc_t *enc) { return jpc_enc_encpkts(enc, enc->tmpstream) ? -1 : 0; }

// ---------------------------------------------------------------------------
// Rate control

void jpc_enc_calcrdslopes(jpc_enc_cblk_t *cblk) {
  if (cblk->numpasses <= 0) return;
  jpc_enc_pass_t *const passes = cblk->passes;
  jpc_enc_pass_t *const endpasses = passes + cblk->numpasses;
  jpc_enc_pass_t *boundary = passes;
  double slope0 = 0;
  while (boundary != endpasses) {
    jpc_enc_pass_t *pred = nullptr;
    for (jpc_enc_pass_t *pass = passes; pass != endpasses; ++pass) {
      const double dd = pass->cumwmsedec - (pred ? pred->cumwmsedec : 0.0);
      const long dr = static_cast<long>(pass->end) - (pred ? pred->end : 0);
      if (dd <= 0) {
        pass->rdslope = -1;
        if (pass >= boundary) boundary = pass + 1;
        continue;
      }
      if (pass < boundary && pass->rdslope <= 0) continue;
      if (!dr) {
        if (pred) {
          pred->rdslope = 0;
          break;
        }
        // A first pass without bytes cannot arise from tier-1; treat it as
        // one byte rather than dividing by zero.
      }
      const double slope = dd / static_cast<double>(dr ? dr : 1);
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

namespace {

template <class F>
void for_each_cblk(jpc_enc_tile_t *tile, F f) {
  jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *, jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) f(&prc->cblks[k]);
    return 0;
  });
}

// Gives layer lyrno to each block's remaining passes down to the last one
// whose slope reaches thresh, and no layer to the rest. With hasthresh
// false the layer gets no passes.
void assign_cblk(jpc_enc_cblk_t *cblk, int lyrno, bool hasthresh, double thresh) {
  if (!cblk->curpass) return;
  jpc_enc_pass_t *endpasses = cblk->passes + cblk->numpasses;
  jpc_enc_pass_t *last = nullptr;
  if (hasthresh) {
    // The last pass that reaches the threshold: the first found from the end.
    for (jpc_enc_pass_t *pass = endpasses; pass != cblk->curpass;) {
      --pass;
      if (pass->rdslope >= thresh) {
        last = pass;
        break;
      }
    }
  }
  jpc_enc_pass_t *pass = cblk->curpass;
  if (last) {
    for (; pass != last + 1; ++pass) pass->lyrno = lyrno;
  }
  for (; pass != endpasses; ++pass) pass->lyrno = -1;
}

// Bytes of the passes a layer could still take: the rest of every block.
uint64_t remaining_bytes(jpc_enc_tile_t *tile) {
  uint64_t n = 0;
  for_each_cblk(tile, [&](jpc_enc_cblk_t *cblk) {
    if (cblk->curpass) n += static_cast<uint64_t>(cblk->passes[cblk->numpasses - 1].end - cblk->curpass->start);
  });
  return n;
}

// The positive rate-distortion slopes of a tile's passes. The search below
// ranks them from the largest down; a range of ranks it has narrowed to
// holds exactly the slopes of those ranks, so each rank is placed by a
// partial sort of that range only.
struct slope_list {
  double *v = nullptr;
  size_t n = 0;
  ~slope_list() { lorq_free(v); }
  // The slope of rank m, with the ranks lo to hi - 1 (m among them) in
  // positions lo to hi - 1.
  double at(size_t lo, size_t m, size_t hi) {
    std::nth_element(v + lo, v + m, v + hi, std::greater<double>());
    return v[m];
  }
};

// A packet of the tile as rate control sizes it: level r of component c,
// precinct p. Packets touch disjoint precincts and code blocks, so the
// packets of a layer are sized in parallel. A packet's length follows from
// the tier-2 state left by the layers before and from the number of passes
// each of its blocks sends, so a trial that gives every block of the packet
// the passes of its last trial in the same layer reuses that length.
struct ra_packet {
  int c, r, p;
  size_t numcblks;  // of all its precincts: the work of sizing it
  size_t cblkoff;   // where its blocks' pass counts start in the trial record
  int sizedlyr;     // the layer of the last trial, or -1 for none
  long sizedlen;    // the length that trial found
};

// Blocks that take passes beyond a layer's threshold: each up to and
// including its pass `last`.
struct extension {
  jpc_enc_prc_t *prc;  // the precinct that holds the block
  jpc_enc_cblk_t *cblk;
  jpc_enc_pass_t *last;
  int64_t bytes;  // body bytes the extension adds
};

// Calls f on precinct p of every band of level r of component c that
// tier-2 codes, in band order.
template <class F>
void for_each_pkt_prc(jpc_enc_tile_t *tile, const ra_packet &pk, F f) {
  jpc_enc_rlvl_t *rlvl = &tile->tcmpts[pk.c].rlvls[pk.r];
  for (int b = 0; b < rlvl->numbands; ++b) {
    jpc_enc_band_t *band = &rlvl->bands[b];
    if (!band->data || !band->prcs) continue;
    jpc_enc_prc_t *prc = &band->prcs[pk.p];
    if (!prc->cblks || prc->numcblks <= 0) continue;
    f(prc);
  }
}

// The layer's passes of one packet and its length in bytes (SOP and EPH,
// header, body). A trial leaves the packet-header state as it found it;
// otherwise the blocks move past the passes sent. scratch receives the
// header and markers.
int size_packet(jpc_enc_t *enc, ra_packet &pk, int *sizedpasses, lorq_stream_t *scratch, int l, bool hasthresh,
                double thresh, const extension *ext, int numext, bool trial, long *len) {
  jpc_enc_tile_t *tile = enc->curtile;
  bool same = trial && pk.sizedlyr == l;
  int *np = sizedpasses + pk.cblkoff;
  for_each_pkt_prc(tile, pk, [&](jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) assign_cblk(&prc->cblks[k], l, hasthresh, thresh);
    for (int i = 0; i < numext; ++i) {
      if (ext[i].prc != prc) continue;
      for (jpc_enc_pass_t *pass = ext[i].cblk->curpass; pass != ext[i].last + 1; ++pass) pass->lyrno = l;
    }
    // The passes each block sends, against those of the last trial.
    for (int k = 0; k < prc->numcblks; ++k, ++np) {
      const jpc_enc_cblk_t *cblk = &prc->cblks[k];
      int n = 0;
      if (cblk->curpass) {
        const jpc_enc_pass_t *const endpasses = cblk->passes + cblk->numpasses;
        for (const jpc_enc_pass_t *pass = cblk->curpass; pass != endpasses && pass->lyrno == l; ++pass) ++n;
      }
      if (*np != n) {
        *np = n;
        same = false;
      }
    }
  });
  if (same) {
    *len = pk.sizedlen;
    return 0;
  }
  if (trial) for_each_pkt_prc(tile, pk, [](jpc_enc_prc_t *prc) { jpc_save_prcstate(prc); });
  long bodylen = 0;
  int ret = lorq_stream_seek(scratch, 0, SEEK_SET) < 0 ? -1 : 0;
  if (!ret) ret = jpc_enc_encpkt_sized(enc, scratch, pk.c, pk.r, pk.p, l, &bodylen);
  const long hdrlen = lorq_stream_tell(scratch);
  if (trial) for_each_pkt_prc(tile, pk, [](jpc_enc_prc_t *prc) { jpc_restore_prcstate(prc); });
  if (ret || hdrlen < 0) return -1;
  *len = hdrlen + bodylen;
  // After a layer is sent the next trials start from a new state.
  pk.sizedlyr = trial ? l : -1;
  pk.sizedlen = *len;
  return 0;
}

}  // namespace

int jpc_enc_rateallocate(jpc_enc_t *enc, int numlyrs, uint32_t *cumlens) {
  jpc_enc_tile_t *tile = enc->curtile;
  for (int l = 1; l < numlyrs - 1; ++l) {
    if (cumlens[l - 1] > cumlens[l]) return -1;
  }
  const int nt = std::max(enc->cp->numthreads, 1);

  struct buffers {
    jpc_enc_cblk_t **cblks = nullptr;
    size_t *counts = nullptr;  // positive slopes of each block
    ra_packet *pkts = nullptr;
    size_t *order = nullptr;  // the packets, those of most code blocks first
    long *pktlens = nullptr;
    int *sizedpasses = nullptr;  // passes of each block in the last trial of its packet
    lorq_stream_t **scratch = nullptr;  // one per thread slot
    int numscratch = 0;
    ~buffers() {
      for (int i = 0; i < numscratch; ++i) {
        if (scratch[i]) lorq_stream_close(scratch[i]);
      }
      lorq_free(scratch);
      lorq_free(sizedpasses);
      lorq_free(pktlens);
      lorq_free(order);
      lorq_free(pkts);
      lorq_free(counts);
      lorq_free(cblks);
    }
  } buf;

  // The code blocks in tile order and the packets of a layer.
  size_t numcblks = 0;
  for_each_cblk(tile, [&](jpc_enc_cblk_t *) { ++numcblks; });
  size_t numpkts = 0;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    for (int r = 0; r < tile->tcmpts[c].numrlvls; ++r) {
      if (tile->tcmpts[c].rlvls[r].bands) numpkts += static_cast<size_t>(std::max(tile->tcmpts[c].rlvls[r].numprcs, 0));
    }
  }
  if (!(buf.cblks = static_cast<jpc_enc_cblk_t **>(lorq_alloc2(numcblks + 1, sizeof(jpc_enc_cblk_t *)))) ||
      !(buf.counts = static_cast<size_t *>(lorq_alloc2(numcblks + 1, sizeof(size_t)))) ||
      !(buf.pkts = static_cast<ra_packet *>(lorq_alloc2(numpkts + 1, sizeof(ra_packet)))) ||
      !(buf.order = static_cast<size_t *>(lorq_alloc2(numpkts + 1, sizeof(size_t)))) ||
      !(buf.pktlens = static_cast<long *>(lorq_alloc2(numpkts + 1, sizeof(long)))) ||
      !(buf.sizedpasses = static_cast<int *>(lorq_alloc2(numcblks + 1, sizeof(int)))) ||
      !(buf.scratch = static_cast<lorq_stream_t **>(lorq_alloc2(static_cast<size_t>(nt), sizeof(lorq_stream_t *)))))
    return -1;
  for (int i = 0; i < nt; ++i) buf.scratch[i] = nullptr;
  buf.numscratch = nt;
  {
    size_t i = 0;
    for_each_cblk(tile, [&](jpc_enc_cblk_t *cblk) { buf.cblks[i++] = cblk; });
    size_t n = 0;
    size_t off = 0;
    for (int c = 0; c < tile->numtcmpts; ++c) {
      for (int r = 0; r < tile->tcmpts[c].numrlvls; ++r) {
        const jpc_enc_rlvl_t *rlvl = &tile->tcmpts[c].rlvls[r];
        if (!rlvl->bands) continue;
        for (int p = 0; p < rlvl->numprcs; ++p) {
          ra_packet pk{c, r, p, 0, off, -1, 0};
          for_each_pkt_prc(tile, pk, [&](jpc_enc_prc_t *prc) { pk.numcblks += static_cast<size_t>(prc->numcblks); });
          off += pk.numcblks;
          buf.order[n] = n;
          buf.pkts[n++] = pk;
        }
      }
    }
    if (off != numcblks) return -1;
    std::fill(buf.sizedpasses, buf.sizedpasses + numcblks, 0);
    // Threads claim the packets in this order: the largest first, so that
    // the small ones even out the end of a layer.
    std::stable_sort(buf.order, buf.order + numpkts,
                     [&](size_t a, size_t b) { return buf.pkts[a].numcblks > buf.pkts[b].numcblks; });
  }

  // Slopes of every block, counted per block so that the list below keeps
  // the tile's order whatever the threads.
  constexpr size_t kCblkGrain = 64;
  lorq_parallel_ranges(nt, numcblks, kCblkGrain, [&](size_t b0, size_t b1, int) {
    for (size_t i = b0; i < b1; ++i) {
      jpc_enc_cblk_t *cblk = buf.cblks[i];
      jpc_enc_calcrdslopes(cblk);
      size_t n = 0;
      for (int k = 0; k < cblk->numpasses; ++k) n += cblk->passes[k].rdslope > 0;
      buf.counts[i] = n;
    }
  });
  size_t numslopes = 0;
  for (size_t i = 0; i < numcblks; ++i) {
    const size_t n = buf.counts[i];
    buf.counts[i] = numslopes;  // from here: where the block's slopes start
    numslopes += n;
  }
  const int dbg = lorq_getdbglevel();
  if (dbg > 0) {
    double mnrdslope = DBL_MAX;
    double mxrdslope = 0;
    for_each_cblk(tile, [&](jpc_enc_cblk_t *cblk) {
      for (int n = 0; n < cblk->numpasses; ++n) {
        const double s = cblk->passes[n].rdslope;
        if (s > 0) {
          mnrdslope = std::min(mnrdslope, s);
          mxrdslope = std::max(mxrdslope, s);
        }
      }
    });
    lorq_eprintf("min rdslope = %f max rdslope = %f\n", mnrdslope, mxrdslope);
  }

  // Layers without a budget need no search.
  bool anybudget = false;
  for (int l = 0; l < numlyrs; ++l) anybudget = anybudget || cumlens[l] != JPC_ENC_UNLIMITED;
  slope_list slopes;
  if (anybudget && numslopes > 0) {
    if (!(slopes.v = static_cast<double *>(lorq_alloc2(numslopes, sizeof(double))))) return -1;
    slopes.n = numslopes;
    lorq_parallel_ranges(nt, numcblks, kCblkGrain, [&](size_t b0, size_t b1, int) {
      for (size_t i = b0; i < b1; ++i) {
        const jpc_enc_cblk_t *cblk = buf.cblks[i];
        double *v = slopes.v + buf.counts[i];
        for (int n = 0; n < cblk->numpasses; ++n) {
          const double s = cblk->passes[n].rdslope;
          if (s > 0) *v++ = s;
        }
      }
    });
  }

  jpc_init_t2state(enc, 1);

  // The layers are sized, not kept: each packet's header and markers go to
  // the scratch stream of the thread that sizes it, and the body bytes are
  // counted. A trial gives layer l the passes down to the last one whose
  // slope reaches the threshold (a threshold of -1 takes every pass) and
  // tells whether the packets of all layers so far stay within the budget.
  long committed = 0;  // bytes of the layers decided so far
  constexpr int kMaxFillTrials = 16;
  extension extended[kMaxFillTrials + 1];
  int numextended = 0;
  // The bytes of layer l, its packets sized in parallel and summed in
  // packet order.
  // A trial of a small tile takes less than waking the threads costs:
  // a thread is given some thousands of code blocks at least.
  constexpr size_t kTrialCblksPerThread = 4096;
  const int trialthreads =
      static_cast<int>(std::clamp<size_t>(numcblks / kTrialCblksPerThread, 1, static_cast<size_t>(nt)));
  auto size_layer = [&](int l, bool hasthresh, double thresh, bool trial, long *total) {
    std::atomic<bool> failed{false};
    lorq_parallel_for(trialthreads, numpkts, [&](size_t j, int slot) {
      const size_t i = buf.order[j];
      if (!buf.scratch[slot] && !(buf.scratch[slot] = lorq_stream_memopen(nullptr, 0))) {
        failed = true;
        return;
      }
      if (size_packet(enc, buf.pkts[i], buf.sizedpasses, buf.scratch[slot], l, hasthresh, thresh, extended, numextended, trial,
                      &buf.pktlens[i]))
        failed = true;
    });
    if (failed) return -1;
    long sum = 0;
    for (size_t i = 0; i < numpkts; ++i) sum += buf.pktlens[i];
    *total = sum;
    return 0;
  };
  long lastpos = 0;  // the length of the last trial
  auto fits = [&](int l, double thresh, uint32_t cumlen, bool *ok, const extension *extra = nullptr) {
    // The extra extension rides at the end of the list for this trial only.
    if (extra) extended[numextended++] = *extra;
    long len = 0;
    const int ret = size_layer(l, true, thresh, true, &len);
    if (extra) --numextended;
    if (ret) return -1;
    const long pos = committed + len;
    *ok = pos <= static_cast<long>(cumlen);
    lastpos = pos;
    if (dbg > 0) lorq_eprintf("maxlen=%08ld actuallen=%08ld thresh=%f\n", static_cast<long>(cumlen), pos, thresh);
    return 0;
  };

  // What the threshold leaves of a layer's budget may still hold the next
  // passes of some blocks (the pass of the next rank is too large, not
  // every pass below it): those blocks take their next pass on the convex
  // hull (with the passes before it), the steepest first, as long as the
  // layer still fits. Only extensions whose bytes fit what is left are
  // tried, and a few trials at most.
  auto fill_layer = [&](int l, double thresh, uint32_t cumlen) -> int {
    bool ok = false;
    if (fits(l, thresh, cumlen, &ok)) return -1;
    if (!ok) return 0;
    long pos = lastpos;
    struct cands_guard {
      extension *p;
      ~cands_guard() { lorq_free(p); }
    } cands{static_cast<extension *>(lorq_alloc2(numcblks ? numcblks : 1, sizeof(extension)))};
    if (!cands.p) return 0;  // the layer stays as the threshold gives it
    // The trial above left the blocks' passes as the threshold gives them.
    size_t numcands = 0;
    jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *, jpc_enc_prc_t *prc) {
      for (int k = 0; k < prc->numcblks; ++k) {
        jpc_enc_cblk_t *cblk = &prc->cblks[k];
        if (!cblk->curpass) continue;
        jpc_enc_pass_t *const endpasses = cblk->passes + cblk->numpasses;
        jpc_enc_pass_t *next = cblk->curpass;
        while (next != endpasses && next->lyrno == l) ++next;  // after what the threshold gives
        const int from = next == cblk->curpass ? cblk->curpass->start : (next - 1)->end;
        while (next != endpasses && next->rdslope <= 0) ++next;
        if (next == endpasses) continue;
        cands.p[numcands++] = {prc, cblk, next, static_cast<int64_t>(next->end) - from};
      }
      return 0;
    });
    std::stable_sort(cands.p, cands.p + numcands,
                     [](const extension &a, const extension &b) { return a.last->rdslope > b.last->rdslope; });
    int trials = 0;
    for (size_t i = 0; i < numcands && trials < kMaxFillTrials; ++i) {
      const extension &e = cands.p[i];
      if (e.bytes > static_cast<int64_t>(cumlen) - pos) continue;
      ++trials;
      if (fits(l, thresh, cumlen, &ok, &e)) return -1;
      if (ok) {
        extended[numextended++] = e;
        pos = lastpos;
      }
    }
    return 0;
  };

  // Ranks of the slopes above every threshold tried so far that fits, and
  // at or below every one that does not: the next layer's threshold is not
  // above this layer's.
  size_t fitrank = 0;
  for (int l = 0; l < numlyrs; ++l) {
    const uint32_t cumlen = cumlens[l];
    bool success = false;
    double goodthresh = 0;
    bool ok = false;
    if (cumlen == JPC_ENC_UNLIMITED) {
      goodthresh = -1;
      success = true;
    } else if (static_cast<uint64_t>(committed) + remaining_bytes(tile) <= cumlen) {
      // Everything left may fit, packet headers included: then the layer
      // takes every pass, also those that gain nothing by the estimate, so
      // that a budget that holds the whole tile gives the whole tile (in
      // integer mode, lossless).
      if (fits(l, -1, cumlen, &ok)) return -1;
      if (ok) {
        goodthresh = -1;
        success = true;
      }
    }
    if (!success && cumlen != JPC_ENC_UNLIMITED) {
      // The largest rank whose slope still fits, by bisection over the
      // ranks: lo fits (or is none), hi does not (or is past the end).
      size_t lo = fitrank;  // one more than the largest rank known to fit
      size_t hi = slopes.n;  // the smallest rank known not to fit
      while (lo < hi) {
        const size_t m = lo + (hi - lo) / 2;
        const double t = slopes.at(lo, m, hi);
        if (fits(l, t, cumlen, &ok)) return -1;
        if (ok) {
          lo = m + 1;
          success = true;
          goodthresh = t;
        } else {
          hi = m;
        }
      }
      fitrank = lo;
      if (success && fill_layer(l, goodthresh, cumlen)) return -1;
    }
    if (!success) lorq_eprintf("warning: empty layer generated\n");
    if (dbg > 0) lorq_eprintf("success %d goodthresh %f\n", success ? 1 : 0, goodthresh);
    long len = 0;
    if (size_layer(l, success, goodthresh, false, &len)) return -1;
    committed += len;
    numextended = 0;
  }

  if (dbg > 4) jpc_enc_dump_layeringinfo(enc);
  return 0;
}

// ---------------------------------------------------------------------------
// Entry point

int jpc_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  jpc_initluts();
  jpc_enc_cp_t *cp = jpc_enc_cp_create(optstr, image);
  if (!cp) {
    lorq_eprintf("invalid JP encoder options\n");
    return -1;
  }
  const struct huge_guard {
    int old;
    ~huge_guard() { lorq_matrix_sethugepages(old); }
  } huge{lorq_matrix_sethugepages(cp->numthreads > 1)};
  jpc_enc_t *enc = jpc_enc_create(cp, out, image);
  if (!enc) {
    jpc_enc_cp_destroy(cp);
    return -1;
  }
  // The main header is written with the first tile, whose steps it gives.
  if (jpc_enc_encodemainbody(enc)) {
    jpc_enc_destroy(enc);
    return -1;
  }
  if (enc->tlmoff >= 0) {
    // The tile-part lengths into the index of the main header.
    if (lorq_stream_seek(out, enc->tlmoff, SEEK_SET) < 0 || put_tlm(enc, out) || lorq_stream_flush(out) ||
        lorq_stream_seek(out, 0, SEEK_END) < 0) {
      lorq_eprintf("error: cannot write TLM marker\n");
      jpc_enc_destroy(enc);
      return -1;
    }
  }
  {
    ms_guard g;
    if (!(g.ms = jpc_ms_create(JPC_MS_EOC)) || jpc_putms(out, enc->cstate, g.ms)) {
      lorq_eprintf("error: cannot write EOI marker\n");
      jpc_enc_destroy(enc);
      return -1;
    }
  }
  if (lorq_stream_flush(out)) {
    jpc_enc_destroy(enc);
    return -1;
  }
  // Rate control never exceeds a budget that the headers leave room in; when
  // it was exceeded, the markers and empty packets alone did not fit.
  const uint64_t written = uint64_t{enc->len} + 2;
  if (cp->totalsize != JPC_ENC_UNLIMITED && written > cp->totalsize) {
    lorq_eprintf("warning: the code stream's headers need %llu bytes, more than the %lu bytes the rate allows\n",
                 static_cast<unsigned long long>(written), static_cast<unsigned long>(cp->totalsize));
  }
  jpc_enc_destroy(enc);
  return 0;
}
