// JPEG-2000 code-stream encoder: the option text parsed into the coding
// parameters, and the rate texts.

#include "jpc/enc/jpc_enc.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "jpc/cs/jpc_math.h"
#include "jpc/transform/jpc_mct.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_string.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_tvp.h"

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
  OPT_HT,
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
    {OPT_HT, "ht"},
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

namespace {

struct cp_deleter {
  void operator()(jpc_enc_cp_t *cp) const { jpc_enc_cp_destroy(cp); }
};
using cp_ptr = std::unique_ptr<jpc_enc_cp_t, cp_deleter>;

struct tvp_deleter {
  void operator()(lorq_tvparser_t *tvp) const { lorq_tvparser_destroy(tvp); }
};

// What the options give beyond the fields they set directly, kept until the
// parameters are derived from them and checked.
struct cp_opts {
  double *ilyrrates = nullptr;  // owned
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
  uint64_t hprod = 1;  // products of the components' sampling steps
  uint64_t vprod = 1;
  int numlyrs = 1;
  uint32_t usertotalsize = 0;  // the budget the rate gives, before the overhead comes off

  cp_opts() = default;
  cp_opts(const cp_opts &) = delete;
  cp_opts &operator=(const cp_opts &) = delete;
  ~cp_opts() { lorq_free(ilyrrates); }
};

// The components' parameters from the image and the defaults of the rest;
// false (after a message for an image the encoder cannot take) on failure.
bool cp_init(jpc_enc_cp_t *cp, lorq_image_t *image, cp_opts &o) {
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
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported image type\n");
    return false;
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
      lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported image type\n");
      return false;
    }
    o.hprod = std::min<uint64_t>(o.hprod * static_cast<uint64_t>(hs), uint64_t{1} << 33);
    o.vprod = std::min<uint64_t>(o.vprod * static_cast<uint64_t>(vs), uint64_t{1} << 33);
  }

  if (!(cp->ccps = static_cast<jpc_enc_ccp_t *>(lorq_alloc2(cp->numcmpts, sizeof(jpc_enc_ccp_t))))) return false;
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
  return true;
}

// One option of the text at the parser's position into cp or o; false
// after the parser's message for a bad value.
bool cp_option(jpc_enc_cp_t *cp, lorq_tvparser_t *tvp, cp_opts &o) {
  const char *tag = lorq_tvparser_gettag(tvp);
  const char *val = lorq_tvparser_getval(tvp);
  const lorq_taginfo_t *ti = lorq_taginfos_lookup(encopts, tag);
  // Numbers must be whole and in range: a value that is not is an error,
  // never a silent default.
  long long iv = 0;
  auto getint = [&](long long lo, long long hi) { return lorq_tvparser_getint(tvp, lo, hi, &iv) == 0; };
  switch (ti ? ti->id : -1) {
    case OPT_DEBUG:
      if (!getint(INT_MIN, INT_MAX)) return false;
      cp->debug = static_cast<int>(iv);
      break;
    case OPT_IMGAREATLX:
    case OPT_IMGAREATLY:
    case OPT_TILEGRDTLX:
    case OPT_TILEGRDTLY:
      if (!getint(0, INT32_MAX)) return false;
      (ti->id == OPT_IMGAREATLX   ? cp->imgareatlx
       : ti->id == OPT_IMGAREATLY ? cp->imgareatly
       : ti->id == OPT_TILEGRDTLX ? cp->tilegrdoffx
                                  : cp->tilegrdoffy) = static_cast<uint32_t>(iv);
      break;
    case OPT_TILEWIDTH:
    case OPT_TILEHEIGHT:
      if (!getint(0, INT32_MAX)) return false;
      // 0 is the default: the tiles span the image in that direction.
      if (iv == 0)
        lorq_eprintf("warning: %s=0 gives one tile %s the image\n", tag, ti->id == OPT_TILEWIDTH ? "across" : "down");
      (ti->id == OPT_TILEWIDTH ? cp->tilewidth : cp->tileheight) = static_cast<uint32_t>(iv);
      break;
    case OPT_PRCWIDTH:
    case OPT_PRCHEIGHT:
      if (!getint(1, INT32_MAX)) return false;
      (ti->id == OPT_PRCWIDTH ? o.prcwidthexpn : o.prcheightexpn) = jpc_floorlog2(static_cast<uint32_t>(iv));
      break;
    case OPT_CBLKWIDTH:
    case OPT_CBLKHEIGHT:
      if (!getint(1, INT32_MAX)) return false;
      (ti->id == OPT_CBLKWIDTH ? o.cblkwidthval : o.cblkheightval) = static_cast<int>(iv);
      (ti->id == OPT_CBLKWIDTH ? o.cblkwidthexpn : o.cblkheightexpn) = jpc_floorlog2(static_cast<uint32_t>(iv));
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
    case OPT_NOMCT: o.enablemct = false; break;
    case OPT_MAXRLVLS:
      if (!getint(INT_MIN, INT_MAX)) return false;
      o.maxrlvls = static_cast<int>(iv);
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
    case OPT_HT: cp->tccp.cblksty |= JPC_COX_HT; break;
    case OPT_NUMGBITS:
      if (!getint(INT_MIN, INT_MAX)) return false;
      o.numgbits = static_cast<int>(iv);
      break;
    case OPT_RATE:
      if (jpc_enc_ratestrtosize(val, cp->rawsize, &cp->totalsize)) {
        lorq_tvparser_badval(tvp);
        return false;
      }
      o.ratespecified = true;
      break;
    case OPT_ILYRRATES: {
      int n = 0;
      double *v = nullptr;
      if (parserates(val, &n, &v)) {
        lorq_eprintf("warning: invalid intermediate layer rates specifier ignored (%s)\n", val);
        break;
      }
      lorq_free(o.ilyrrates);
      o.ilyrrates = v;
      o.numilyrrates = n;
      break;
    }
    case OPT_THREADS:
      if (!getint(1, LORQ_TASK_MAXTHREADS)) return false;
      cp->numthreads = static_cast<int>(iv);
      break;
    case OPT_JP2OVERHEAD:
      if (!getint(0, LLONG_MAX)) return false;
      o.jp2overhead = iv;
      break;
    default: lorq_eprintf("warning: ignoring invalid option %s\n", tag); break;
  }
  return true;
}

// Every option of the text in turn; false after a message.
bool cp_options(jpc_enc_cp_t *cp, const char *optstr, cp_opts &o) {
  const std::unique_ptr<lorq_tvparser_t, tvp_deleter> tvp(lorq_tvparser_create(optstr ? optstr : ""));
  if (!tvp) return false;
  int tvpret;
  while ((tvpret = lorq_tvparser_next(tvp.get())) == 0) {
    if (!cp_option(cp, tvp.get(), o)) return false;
  }
  if (tvpret < 0) {
    lorq_tvparser_badsyntax(tvp.get());
    return false;
  }
  return true;
}

// The budget left by an enclosing file's overhead, the image area and the
// reference grid, the tile grid's defaults; false after a message.
bool cp_grid(jpc_enc_cp_t *cp, lorq_image_t *image, cp_opts &o) {
  // The layer rates are checked against the rate the user gave, before an
  // enclosing file's overhead comes off the budget.
  o.usertotalsize = cp->totalsize;
  if (cp->totalsize != JPC_ENC_UNLIMITED) {
    cp->totalsize = static_cast<uint64_t>(o.jp2overhead) < cp->totalsize
                        ? cp->totalsize - static_cast<uint32_t>(o.jp2overhead)
                        : 0;
  }

  // Image area on the reference grid.
  if (cp->imgareatlx == UNSET) {
    cp->imgareatlx = 0;
  } else {
    if (o.hprod != 1) lorq_eprintf("warning: overriding imgareatlx value\n");
    const uint64_t v = static_cast<uint64_t>(cp->imgareatlx) * o.hprod;
    if (v > UINT32_MAX) {
      lorq_fail(LORQ_ERR_OPTION, "error: invalid image area offset\n");
      return false;
    }
    cp->imgareatlx = static_cast<uint32_t>(v);
  }
  if (cp->imgareatly == UNSET) {
    cp->imgareatly = 0;
  } else {
    if (o.vprod != 1) lorq_eprintf("warning: overriding imgareatly value\n");
    const uint64_t v = static_cast<uint64_t>(cp->imgareatly) * o.vprod;
    if (v > UINT32_MAX) {
      lorq_fail(LORQ_ERR_OPTION, "error: invalid image area offset\n");
      return false;
    }
    cp->imgareatly = static_cast<uint32_t>(v);
  }
  const uint64_t w = static_cast<uint64_t>(cp->imgareatlx) +
                     static_cast<uint64_t>(static_cast<int64_t>(lorq_image_brx(image)) - lorq_image_tlx(image));
  const uint64_t h = static_cast<uint64_t>(cp->imgareatly) +
                     static_cast<uint64_t>(static_cast<int64_t>(lorq_image_bry(image)) - lorq_image_tly(image));
  if (lorq_image_brx(image) <= lorq_image_tlx(image) || lorq_image_bry(image) <= lorq_image_tly(image)) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported image type\n");
    return false;
  }
  // Coordinates on the reference grid are handled as int.
  if (w > INT32_MAX || h > INT32_MAX) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid image area offset\n");
    return false;
  }
  cp->refgrdwidth = static_cast<uint32_t>(w);
  cp->refgrdheight = static_cast<uint32_t>(h);

  if (cp->tilegrdoffx == UNSET) cp->tilegrdoffx = cp->imgareatlx;
  if (cp->tilegrdoffy == UNSET) cp->tilegrdoffy = cp->imgareatly;
  if (!cp->tilewidth) cp->tilewidth = cp->refgrdwidth - cp->tilegrdoffx;
  if (!cp->tileheight) cp->tileheight = cp->refgrdheight - cp->tilegrdoffy;
  return true;
}

// The colour transform, the wavelet and the precinct sizes of every level.
void cp_coding(jpc_enc_cp_t *cp, lorq_image_t *image, const cp_opts &o) {
  // Multicomponent transform, of the first three components: for three
  // components of equal size, or for more (colour plus opacity or extra
  // channels) when the first three are colour channels 0, 1 and 2.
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
  if (mctvalid && o.enablemct && !rgb) lorq_eprintf("warning: color space apparently not RGB\n");
  if (mctvalid && o.enablemct && rgb) {
    cp->tcp.mctid = cp->tcp.intmode ? JPC_MCT_RCT : JPC_MCT_ICT;
  } else {
    cp->tcp.mctid = JPC_MCT_NONE;
  }
  cp->tccp.qmfbid = cp->tcp.intmode ? JPC_COX_RFT : JPC_COX_INS;

  // The level count is validated below; the tables only take what fits.
  cp->tccp.maxrlvls = static_cast<uint8_t>(std::clamp(o.maxrlvls, 0, JPC_ENC_MAXRLVLS));
  for (int r = 0; r < cp->tccp.maxrlvls; ++r) {
    cp->tccp.prcwidthexpns[r] = static_cast<uint16_t>(o.prcwidthexpn < 0 ? 0 : o.prcwidthexpn);
    cp->tccp.prcheightexpns[r] = static_cast<uint16_t>(o.prcheightexpn < 0 ? 0 : o.prcheightexpn);
  }
  if (o.prcwidthexpn != 15 || o.prcheightexpn != 15) cp->tccp.csty |= JPC_COX_PRT;
}

// The tile size and grid checked and the tiles counted; false after a
// message.
bool cp_tiles(jpc_enc_cp_t *cp) {
  if (!cp->tilewidth) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid tile width %lu\n", static_cast<unsigned long>(cp->tilewidth));
    return false;
  }
  if (!cp->tileheight) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid tile height %lu\n", static_cast<unsigned long>(cp->tileheight));
    return false;
  }
  if (cp->tilegrdoffx > cp->imgareatlx || cp->tilegrdoffy > cp->imgareatly ||
      static_cast<uint64_t>(cp->tilegrdoffx) + cp->tilewidth <= cp->imgareatlx ||
      static_cast<uint64_t>(cp->tilegrdoffy) + cp->tileheight <= cp->imgareatly) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid tile grid offset (%lu, %lu)\n", static_cast<unsigned long>(cp->tilegrdoffx),
              static_cast<unsigned long>(cp->tilegrdoffy));
    return false;
  }
  const uint64_t nh = jpc_ceildiv(static_cast<uint64_t>(cp->refgrdwidth - cp->tilegrdoffx), cp->tilewidth);
  const uint64_t nv = jpc_ceildiv(static_cast<uint64_t>(cp->refgrdheight - cp->tilegrdoffy), cp->tileheight);
  // Tile numbers are 16-bit in the code stream.
  if (nh * nv > 65535) {
    lorq_fail(LORQ_ERR_LIMIT, "error: too many tiles (%llu; a code stream holds at most 65535)\n",
              static_cast<unsigned long long>(nh * nv));
    return false;
  }
  cp->numhtiles = static_cast<uint32_t>(nh);
  cp->numvtiles = static_cast<uint32_t>(nv);
  cp->numtiles = static_cast<uint32_t>(nh * nv);
  return true;
}

// The layers and the fixed-point rates of the intermediate ones; false when
// memory runs out.
bool cp_layers(jpc_enc_cp_t *cp, cp_opts &o) {
  o.numlyrs = 1;
  if (o.ilyrrates && o.numilyrrates > 0) {
    o.numlyrs = o.numilyrrates + 1;
    if (!(cp->tcp.ilyrrates = static_cast<jpc_fix_t *>(lorq_alloc2(o.numilyrrates, sizeof(jpc_fix_t))))) return false;
    for (int i = 0; i < o.numilyrrates; ++i) {
      const double r = std::isnan(o.ilyrrates[i]) ? 0.0 : std::clamp(o.ilyrrates[i], 0.0, MAXILYRRATE);
      cp->tcp.ilyrrates[i] = jpc_dbltofix(r);
    }
  }
  cp->tcp.numlyrs = static_cast<uint16_t>(o.numlyrs);
  return true;
}

// The remaining values checked and stored; false after a message.
bool cp_check(jpc_enc_cp_t *cp, const cp_opts &o) {
  if (!o.ratespecified && !cp->tcp.intmode) {
    lorq_fail(LORQ_ERR_OPTION, "error: cannot use real mode for lossless coding\n");
    return false;
  }
  if (o.prcwidthexpn < 0 || o.prcwidthexpn > 15 || (o.maxrlvls > 1 && o.prcwidthexpn < 1)) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid precinct width\n");
    return false;
  }
  if (o.prcheightexpn < 0 || o.prcheightexpn > 15 || (o.maxrlvls > 1 && o.prcheightexpn < 1)) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid precinct height\n");
    return false;
  }
  if (o.cblkwidthexpn < 2 || o.cblkwidthexpn > 12) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid code block width %d\n", o.cblkwidthval);
    return false;
  }
  if (o.cblkheightexpn < 2 || o.cblkheightexpn > 12) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid code block height %d\n", o.cblkheightval);
    return false;
  }
  cp->tccp.cblkwidthexpn = static_cast<uint16_t>(o.cblkwidthexpn);
  cp->tccp.cblkheightexpn = static_cast<uint16_t>(o.cblkheightexpn);
  if (o.cblkwidthexpn + o.cblkheightexpn > 12) {
    lorq_fail(LORQ_ERR_OPTION, "error: code block size too large\n");
    return false;
  }
  if (o.numlyrs > 16384) {
    lorq_fail(LORQ_ERR_OPTION, "error: too many layers\n");
    return false;
  }
  if (o.maxrlvls < 1) {
    lorq_fail(LORQ_ERR_OPTION, "error: must be at least one resolution level\n");
    return false;
  }
  if (o.maxrlvls > JPC_ENC_MAXRLVLS) {
    lorq_fail(LORQ_ERR_OPTION, "error: too many resolution levels\n");
    return false;
  }
  if (o.numgbits < 0 || o.numgbits > 7) {
    lorq_fail(LORQ_ERR_OPTION, "error: invalid number of guard bits\n");
    return false;
  }
  cp->tccp.numgbits = static_cast<uint8_t>(o.numgbits);
  // HT code blocks have none of the MQ coder's pass options, and one HT
  // cleanup pass per block cannot be spread over several layers.
  if (cp->tccp.cblksty & JPC_COX_HT) {
    if (cp->tccp.cblksty & ~JPC_COX_HT) {
      lorq_fail(LORQ_ERR_OPTION, "error: ht cannot be combined with lazy, termall, segsym, vcausal, pterm or resetprob\n");
      return false;
    }
    if (cp->tcp.numlyrs > 1) {
      lorq_fail(LORQ_ERR_OPTION, "error: ht codes a single layer (no ilyrrates)\n");
      return false;
    }
  }

  if (o.ratespecified && cp->totalsize > cp->rawsize) {
    lorq_eprintf("warning: specified rate is unreasonably large (%lu > %lu)\n",
                 static_cast<unsigned long>(cp->totalsize), static_cast<unsigned long>(cp->rawsize));
  }

  if (cp->tcp.numlyrs > 1) {
    for (int i = 1; i < cp->tcp.numlyrs - 1; ++i) {
      if (cp->tcp.ilyrrates[i] <= cp->tcp.ilyrrates[i - 1]) {
        lorq_fail(LORQ_ERR_OPTION, "error: intermediate layer rates must increase monotonically\n");
        return false;
      }
    }
    if (o.ratespecified) {
      const double overall = cp->rawsize ? static_cast<double>(o.usertotalsize) / cp->rawsize : 0.0;
      for (int i = 0; i < cp->tcp.numlyrs - 1; ++i) {
        if (jpc_fixtodbl(cp->tcp.ilyrrates[i]) > overall) {
          lorq_eprintf("warning: intermediate layer rates must be less than overall rate\n");
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

jpc_enc_cp_t *jpc_enc_cp_create(const char *optstr, lorq_image_t *image) {
  cp_ptr cp(static_cast<jpc_enc_cp_t *>(lorq_calloc(1, sizeof(jpc_enc_cp_t))));
  if (!cp) return nullptr;
  cp_opts o;
  if (!cp_init(cp.get(), image, o) || !cp_options(cp.get(), optstr, o) || !cp_grid(cp.get(), image, o)) return nullptr;
  cp_coding(cp.get(), image, o);
  if (!cp_tiles(cp.get()) || !cp_layers(cp.get(), o) || !cp_check(cp.get(), o)) return nullptr;
  return cp.release();
}
