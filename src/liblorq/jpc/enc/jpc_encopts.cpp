// JPEG-2000 code-stream encoder: the option table, the coding parameters
// derived from the options and checked, and the rate texts.

#include "jpc/enc/jpc_enc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

#include "jpc/cs/jpc_math.h"
#include "jpc/transform/jpc_mct.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"
#include "base/lorq_opts.h"

namespace {

constexpr uint32_t UNSET = UINT32_MAX;

// Largest intermediate rate kept: beyond it the fixed-point form overflows
// (and any such rate means "everything" anyway).
constexpr double MAXILYRRATE = 262143.0;

}  // namespace

// ---------------------------------------------------------------------------
// Coding parameters

uint32_t jpc_enc_ratetosize(double r, uint64_t rawsize) {
  // Budgets of images beyond 4 GB raw are held to the largest byte count
  // below the no-limit value.
  if (r > 1.0) return rawsize >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rawsize + 1);
  return static_cast<uint32_t>(std::min(r * static_cast<double>(rawsize), static_cast<double>(UINT32_MAX - 1)));
}

int jpc_enc_ratestrtosize(const char *s, uint64_t rawsize, uint32_t *size) {
  lorq_optarg_t a{};
  if (lorq_opts_readrate(s, &a)) return -1;
  *size = a.bytes ? static_cast<uint32_t>(a.i) : jpc_enc_ratetosize(a.r, rawsize);
  return 0;
}

void jpc_enc_cp_destroy(jpc_enc_cp_t *cp) {
  if (!cp) return;
  lorq_free(cp->ccps);
  lorq_free(cp->cmpttccps);
  lorq_free(cp->tcp.ilyrrates);
  lorq_free(cp);
}

namespace {

struct cp_deleter {
  void operator()(jpc_enc_cp_t *cp) const { jpc_enc_cp_destroy(cp); }
};
using cp_ptr = std::unique_ptr<jpc_enc_cp_t, cp_deleter>;

// What the options give, with the defaults, kept until the parameters are
// derived from them and checked.
struct cp_opts {
  int debug = 0;
  uint32_t imgareatlx = UNSET;
  uint32_t imgareatly = UNSET;
  uint32_t tilegrdoffx = UNSET;
  uint32_t tilegrdoffy = UNSET;
  uint32_t tilewidth = 0;
  uint32_t tileheight = 0;
  int intmode = 1;
  uint8_t prg = JPC_COD_LRCPPRG;
  uint8_t csty = 0;     // SOP, EPH
  uint8_t cblksty = 0;  // the code-block style flags
  int plt = 0;
  int tlm = 0;
  int numthreads = 0;           // 0: the library's default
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
  bool nomct = false;
  long long jp2overhead = 0;
  bool ratespecified = false;
  bool ratebytes = false;  // the rate is the byte count ratebytecount
  uint32_t ratebytecount = 0;
  double rate = 0.0;  // else a fraction of the raw size
  uint64_t hprod = 1;  // products of the components' sampling steps
  uint64_t vprod = 1;
  int numlyrs = 1;
  uint32_t usertotalsize = 0;  // the budget the rate gives, before the overhead comes off

  cp_opts() = default;
  cp_opts(const cp_opts &) = delete;
  cp_opts &operator=(const cp_opts &) = delete;
  ~cp_opts() { lorq_free(ilyrrates); }
};

// ---------------------------------------------------------------------------
// Option table

int store_tilesize(void *rec, const lorq_optarg_t *a) {
  auto *o = static_cast<cp_opts *>(rec);
  const bool across = std::strcmp(a->tag, "tilewidth") == 0;
  // 0 is the default: the tiles span the image in that direction.
  if (a->i == 0) lorq_eprintf("warning: %s=0 gives one tile %s the image\n", a->tag, across ? "across" : "down");
  (across ? o->tilewidth : o->tileheight) = static_cast<uint32_t>(a->i);
  return 0;
}

int store_prcsize(void *rec, const lorq_optarg_t *a) {
  auto *o = static_cast<cp_opts *>(rec);
  (std::strcmp(a->tag, "prcwidth") == 0 ? o->prcwidthexpn : o->prcheightexpn) =
      jpc_floorlog2(static_cast<uint32_t>(a->i));
  return 0;
}

int store_cblksize(void *rec, const lorq_optarg_t *a) {
  auto *o = static_cast<cp_opts *>(rec);
  const bool width = std::strcmp(a->tag, "cblkwidth") == 0;
  (width ? o->cblkwidthval : o->cblkheightval) = static_cast<int>(a->i);
  (width ? o->cblkwidthexpn : o->cblkheightexpn) = jpc_floorlog2(static_cast<uint32_t>(a->i));
  return 0;
}

int store_rate(void *rec, const lorq_optarg_t *a) {
  auto *o = static_cast<cp_opts *>(rec);
  o->ratespecified = true;
  o->ratebytes = a->bytes;
  o->ratebytecount = a->bytes ? static_cast<uint32_t>(a->i) : 0;
  o->rate = a->bytes ? 0.0 : a->r;
  return 0;
}

int store_ilyrrates(void *rec, const lorq_optarg_t *a) {
  auto *o = static_cast<cp_opts *>(rec);
  auto *v = static_cast<double *>(lorq_alloc2(a->n, sizeof(double)));
  if (!v) return -1;
  std::copy(a->reals, a->reals + a->n, v);
  lorq_free(o->ilyrrates);
  o->ilyrrates = v;
  o->numilyrrates = static_cast<int>(a->n);
  return 0;
}

constexpr const char *modenames[] = {"int", "real", nullptr};
constexpr int modeids[] = {1, 0};  // the integer mode's flag
constexpr const char *prgnames[] = {"lrcp", "rlcp", "rpcl", "pcrl", "cprl", nullptr};
constexpr int prgids[] = {JPC_COD_LRCPPRG, JPC_COD_RLCPPRG, JPC_COD_RPCLPRG, JPC_COD_PCRLPRG, JPC_COD_CPRLPRG};

// Numbers must be whole and in range: a value that is not is an error,
// never a silent default.  The published ranges are those of a valid
// option set; values beyond them that the table reads are refused (or
// rounded down) by the checks of the option set below, with their messages.
const lorq_optrow_t encrows[] = {
    lorq_optrow("rate", LORQ_OPTKIND_RATE, 0, 0, store_rate),
    lorq_optwarns(lorq_optrow("ilyrrates", LORQ_OPTKIND_RATES, 0, 0, store_ilyrrates),
                  "warning: invalid intermediate layer rates specifier ignored (%s)\n"),
    lorq_optwarns(lorq_optchoice("mode", modenames, modeids, lorq_optset<&cp_opts::intmode>),
                  "ignoring invalid mode %s\n"),
    lorq_optint("numrlvls", 1, JPC_ENC_MAXRLVLS, INT_MIN, INT_MAX, lorq_optset<&cp_opts::maxrlvls>),
    lorq_optwarns(lorq_optchoice("prg", prgnames, prgids, lorq_optset<&cp_opts::prg>),
                  "ignoring invalid progression order %s\n"),
    lorq_optint("imgareatlx", 0, INT32_MAX, lorq_optset<&cp_opts::imgareatlx>),
    lorq_optint("imgareatly", 0, INT32_MAX, lorq_optset<&cp_opts::imgareatly>),
    lorq_optint("tilegrdtlx", 0, INT32_MAX, lorq_optset<&cp_opts::tilegrdoffx>),
    lorq_optint("tilegrdtly", 0, INT32_MAX, lorq_optset<&cp_opts::tilegrdoffy>),
    lorq_optint("tilewidth", 0, INT32_MAX, store_tilesize),
    lorq_optint("tileheight", 0, INT32_MAX, store_tilesize),
    // Rounded down to 2^0 .. 2^15 and 2^2 .. 2^12.
    lorq_optint("prcwidth", 1, 65535, 1, INT32_MAX, store_prcsize),
    lorq_optint("prcheight", 1, 65535, 1, INT32_MAX, store_prcsize),
    lorq_optint("cblkwidth", 4, 8191, 1, INT32_MAX, store_cblksize),
    lorq_optint("cblkheight", 4, 8191, 1, INT32_MAX, store_cblksize),
    lorq_optflag("nomct", lorq_optset<&cp_opts::nomct>),
    lorq_optflag("sop", lorq_optbit<&cp_opts::csty, JPC_COD_SOP>),
    lorq_optflag("eph", lorq_optbit<&cp_opts::csty, JPC_COD_EPH>),
    lorq_optflag("lazy", lorq_optbit<&cp_opts::cblksty, JPC_COX_LAZY>),
    lorq_optflag("termall", lorq_optbit<&cp_opts::cblksty, JPC_COX_TERMALL>),
    lorq_optflag("segsym", lorq_optbit<&cp_opts::cblksty, JPC_COX_SEGSYM>),
    lorq_optflag("vcausal", lorq_optbit<&cp_opts::cblksty, JPC_COX_VSC>),
    lorq_optflag("pterm", lorq_optbit<&cp_opts::cblksty, JPC_COX_PTERM>),
    lorq_optflag("resetprob", lorq_optbit<&cp_opts::cblksty, JPC_COX_RESET>),
    lorq_optflag("ht", lorq_optbit<&cp_opts::cblksty, JPC_COX_HT>),
    lorq_optint("numgbits", 0, 7, INT_MIN, INT_MAX, lorq_optset<&cp_opts::numgbits>),
    lorq_optint("threads", 1, LORQ_TASK_MAXTHREADS, lorq_optset<&cp_opts::numthreads>),
    lorq_optflag("plt", lorq_optset<&cp_opts::plt>),
    lorq_optflag("tlm", lorq_optset<&cp_opts::tlm>),
    lorq_optint("debug", INT_MIN, INT_MAX, lorq_optset<&cp_opts::debug>),
    // The size of the boxes of an enclosing JP2 file, from the JP2 encoder.
    lorq_opthidden(lorq_optint("_jp2overhead", 0, LLONG_MAX, lorq_optset<&cp_opts::jp2overhead>)),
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
    ccp->roishift = 0;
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

// The options read into o, and the parameters they set directly stored;
// false after a message.
bool cp_options(jpc_enc_cp_t *cp, lorq_opts_t *opts, cp_opts &o) {
  if (lorq_opts_parse(encrows, opts, &o, LORQ_OPTS_SYNTAXAT)) return false;
  cp->debug = o.debug;
  cp->imgareatlx = o.imgareatlx;
  cp->imgareatly = o.imgareatly;
  cp->tilegrdoffx = o.tilegrdoffx;
  cp->tilegrdoffy = o.tilegrdoffy;
  cp->tilewidth = o.tilewidth;
  cp->tileheight = o.tileheight;
  cp->tcp.intmode = o.intmode;
  cp->tcp.prg = o.prg;
  cp->tcp.csty = o.csty;
  cp->tccp.cblksty = o.cblksty;
  cp->plt = o.plt;
  cp->tlm = o.tlm;
  if (o.numthreads) cp->numthreads = o.numthreads;
  if (o.ratespecified) cp->totalsize = o.ratebytes ? o.ratebytecount : jpc_enc_ratetosize(o.rate, cp->rawsize);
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
  if (mctvalid && !o.nomct && !rgb) lorq_eprintf("warning: color space apparently not RGB\n");
  if (mctvalid && !o.nomct && rgb) {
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
  // set per block is sent in one layer.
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

jpc_enc_cp_t *jpc_enc_cp_create(lorq_opts_t *opts, lorq_image_t *image) {
  cp_ptr cp(static_cast<jpc_enc_cp_t *>(lorq_calloc(1, sizeof(jpc_enc_cp_t))));
  if (!cp) return nullptr;
  cp_opts o;
  if (!cp_init(cp.get(), image, o) || !cp_options(cp.get(), opts, o) || !cp_grid(cp.get(), image, o)) return nullptr;
  cp_coding(cp.get(), image, o);
  if (!cp_tiles(cp.get()) || !cp_layers(cp.get(), o) || !cp_check(cp.get(), o)) return nullptr;
  return cp.release();
}

jpc_enc_cp_t *jpc_enc_cp_create(const char *optstr, lorq_image_t *image) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return nullptr;
  jpc_enc_cp_t *cp = jpc_enc_cp_create(opts, image);
  lorq_opts_destroy(opts);
  return cp;
}

const std::span<const lorq_optrow_t> jpc_enc_optrows(encrows);
