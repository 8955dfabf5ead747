// Lossless transcoding of a code stream: the decoder runs tier-2 and tier-1
// only and hands each tile's quantised coefficients over (jpc_dec_t's tile
// sink); the encoder builds the same tile tree from the coding parameters
// read, codes those coefficients with the block coder of the output's
// code-block style and writes the tile. No sample is reconstructed, so the
// output decodes to exactly what the input decodes to, also for the
// irreversible wavelet. Between the block coders too: a block whose
// decoding stopped after some pass is coded by the HT coder as the HT set
// that stops at the same place, or else at bit plane 0 with the values the
// decoder had.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/lorq_errcall.h"
#include "base/lorq_owners.h"
#include "base/lorq_opts.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/enc/jpc_encint.h"
#include "jpc/enc/jpc_enct1.h"
#include "jpc/t1/jpc_htenc.h"
#include "jpc/jpc_codec.h"
#include "jpc/cs/jpc_util.h"
#include "jpc/transform/jpc_mct.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"

namespace {

// ---------------------------------------------------------------------------
// Options

// What the options of a transcoding give. The code-block style flags, when
// any is given, replace the input's style; SOP and EPH are added to what the
// input has.
struct tc_opts {
  int transcode = 0;
  int prg = -1;         // -1: the input's progression
  uint8_t csty = 0;     // SOP, EPH
  uint8_t cblksty = 0;  // code-block style flags given
  bool stygiven = false;
  int ht = 0;           // HT code blocks out
  int plt = 0;
  int tlm = 0;
  int numthreads = 0;
  int debug = 0;
  long long jp2overhead = 0;
};

template <unsigned Bit>
int store_style(void *rec, const lorq_optarg_t *) {
  auto *o = static_cast<tc_opts *>(rec);
  o->cblksty = static_cast<uint8_t>(o->cblksty | Bit);
  o->stygiven = true;
  return 0;
}

int refuse_option(void *, const lorq_optarg_t *a) {
  return lorq_fail(LORQ_ERR_OPTION, "error: option %s cannot be changed when transcoding\n", a->tag);
}

constexpr const char *prgnames[] = {"lrcp", "rlcp", "rpcl", "pcrl", "cprl", nullptr};
constexpr int prgids[] = {JPC_COD_LRCPPRG, JPC_COD_RLCPPRG, JPC_COD_RPCLPRG, JPC_COD_PCRLPRG, JPC_COD_CPRLPRG};

// The encoder's options that leave the coefficients alone. (vcausal is
// refused with the options that change them: blocks cut after an earlier
// pass do not yet decode exactly with it.)
const lorq_optrow_t tcrows[] = {
    lorq_optflag("transcode", lorq_optset<&tc_opts::transcode>),
    lorq_optwarns(lorq_optchoice("prg", prgnames, prgids, lorq_optset<&tc_opts::prg>),
                  "ignoring invalid progression order %s\n"),
    lorq_optflag("sop", lorq_optbit<&tc_opts::csty, JPC_COD_SOP>),
    lorq_optflag("eph", lorq_optbit<&tc_opts::csty, JPC_COD_EPH>),
    lorq_optflag("lazy", store_style<JPC_COX_LAZY>),
    lorq_optflag("termall", store_style<JPC_COX_TERMALL>),
    lorq_optflag("segsym", store_style<JPC_COX_SEGSYM>),
    lorq_optflag("pterm", store_style<JPC_COX_PTERM>),
    lorq_optflag("resetprob", store_style<JPC_COX_RESET>),
    lorq_optflag("ht", lorq_optset<&tc_opts::ht>),
    lorq_optint("threads", 1, LORQ_TASK_MAXTHREADS, lorq_optset<&tc_opts::numthreads>),
    lorq_optflag("plt", lorq_optset<&tc_opts::plt>),
    lorq_optflag("tlm", lorq_optset<&tc_opts::tlm>),
    lorq_optint("debug", INT_MIN, INT_MAX, lorq_optset<&tc_opts::debug>),
    lorq_opthidden(lorq_optint("_jp2overhead", 0, LLONG_MAX, lorq_optset<&tc_opts::jp2overhead>)),
};

// The rows above, then every other option of the encoder, refused: each of
// them would change the coefficients or the tile tree they sit in.
const std::vector<lorq_optrow_t> &tc_optrows() {
  static const std::vector<lorq_optrow_t> rows = [] {
    std::vector<lorq_optrow_t> v(std::begin(tcrows), std::end(tcrows));
    for (const lorq_optrow_t &r : jpc_enc_optrows) {
      const bool known = std::any_of(std::begin(tcrows), std::end(tcrows),
                                     [&r](const lorq_optrow_t &t) { return std::strcmp(t.info.name, r.info.name) == 0; });
      if (known) continue;
      lorq_optrow_t refused = r;
      refused.store = refuse_option;
      refused.badwarns = false;
      v.push_back(refused);
    }
    return v;
  }();
  return rows;
}

// ---------------------------------------------------------------------------
// Coding parameters

// Why component parameters a and b cannot share the one set the encoder
// writes; null when they can.
const char *ccp_mismatch(const jpc_dec_ccp_t &a, const jpc_dec_ccp_t &b) {
  if (a.numrlvls != b.numrlvls) return "decomposition levels";
  if (a.qmfbid != b.qmfbid) return "wavelet";
  if (a.cblkwidthexpn != b.cblkwidthexpn || a.cblkheightexpn != b.cblkheightexpn) return "code-block size";
  if (a.cblkctx != b.cblkctx) return "code-block style";
  if (a.numguardbits != b.numguardbits) return "guard bits";
  if ((a.csty & JPC_COX_PRT) != (b.csty & JPC_COX_PRT)) return "precinct sizes";
  for (int r = 0; (a.csty & JPC_COX_PRT) && r < a.numrlvls; ++r) {
    if (a.prcwidthexpns[r] != b.prcwidthexpns[r] || a.prcheightexpns[r] != b.prcheightexpns[r])
      return "precinct sizes";
  }
  return nullptr;
}

// The encoder's parameters for the stream whose first complete tile is
// tile: the geometry of the decoder, the coding style, region of interest
// and step sizes of the tile's components (those of the main header). Null
// when memory runs out.
jpc_enc_cp_t *make_cp(const jpc_dec_t *dec, const jpc_dec_tile_t *tile, const tc_opts &o) {
  const jpc_dec_cp_t *tcp = tile->cp;
  const jpc_dec_ccp_t &c0 = tcp->ccps[0];
  auto *cp = static_cast<jpc_enc_cp_t *>(lorq_calloc(1, sizeof(jpc_enc_cp_t)));
  if (!cp) return nullptr;
  if (!(cp->ccps = static_cast<jpc_enc_ccp_t *>(lorq_calloc(static_cast<size_t>(dec->numcomps), sizeof(jpc_enc_ccp_t))))) {
    jpc_enc_cp_destroy(cp);
    return nullptr;
  }
  cp->debug = o.debug;
  cp->imgareatlx = dec->xstart;
  cp->imgareatly = dec->ystart;
  cp->refgrdwidth = dec->xend;
  cp->refgrdheight = dec->yend;
  cp->tilegrdoffx = dec->tilexoff;
  cp->tilegrdoffy = dec->tileyoff;
  cp->tilewidth = dec->tilewidth;
  cp->tileheight = dec->tileheight;
  cp->numhtiles = static_cast<uint32_t>(dec->numhtiles);
  cp->numvtiles = static_cast<uint32_t>(dec->numvtiles);
  cp->numtiles = static_cast<uint32_t>(dec->numtiles);
  cp->numcmpts = static_cast<uint16_t>(dec->numcomps);
  uint64_t rawbits = 0;
  for (int c = 0; c < dec->numcomps; ++c) {
    jpc_enc_ccp_t *ccp = &cp->ccps[c];
    const jpc_dec_cmpt_t &cmpt = dec->cmpts[c];
    ccp->sampgrdstepx = static_cast<uint8_t>(cmpt.hstep);
    ccp->sampgrdstepy = static_cast<uint8_t>(cmpt.vstep);
    ccp->prec = static_cast<uint8_t>(cmpt.prec);
    ccp->sgnd = cmpt.sgnd;
    ccp->numstepsizes = tcp->ccps[c].numstepsizes;
    std::memcpy(ccp->stepsizes, tcp->ccps[c].stepsizes, sizeof(ccp->stepsizes));
    rawbits += uint64_t{cmpt.width} * cmpt.height * cmpt.prec;
  }
  cp->tcp.intmode = c0.qmfbid == JPC_COX_RFT;
  cp->tcp.csty = static_cast<uint8_t>((tcp->csty & (JPC_COD_SOP | JPC_COD_EPH)) | o.csty);
  cp->tcp.prg = static_cast<uint8_t>(o.prg >= 0 ? o.prg : tcp->prgord);
  cp->tcp.mctid = tcp->mctid;
  cp->tcp.numlyrs = 1;
  cp->tcp.ilyrrates = nullptr;
  const auto style = [&o](jpc_enc_tccp_t *t, const jpc_dec_ccp_t &d) {
    t->csty = static_cast<uint8_t>(d.csty & JPC_COX_PRT);
    t->maxrlvls = d.numrlvls;
    t->cblkwidthexpn = d.cblkwidthexpn;
    t->cblkheightexpn = d.cblkheightexpn;
    // HT out takes no MQ pass options but the vertically causal mode of
    // the input, which its SigProp pass needs to visit the same samples;
    // MQ out keeps the input's style
    // without its HT bits unless options give one.
    t->cblksty = o.ht ? JPC_COX_HT | (d.cblkctx & JPC_COX_VSC) : o.stygiven ? o.cblksty : d.cblkctx & ~(JPC_COX_HT | JPC_COX_HTMIXED);
    t->qmfbid = d.qmfbid;
    for (int r = 0; r < JPC_ENC_MAXRLVLS; ++r) {
      const bool given = (d.csty & JPC_COX_PRT) && r < d.numrlvls;
      t->prcwidthexpns[r] = given ? d.prcwidthexpns[r] : 15;
      t->prcheightexpns[r] = given ? d.prcheightexpns[r] : 15;
    }
    t->numgbits = d.numguardbits;
  };
  style(&cp->tccp, c0);
  bool alike = true;
  for (int c = 1; c < dec->numcomps; ++c) alike = alike && !ccp_mismatch(tcp->ccps[c], c0);
  if (!alike) {
    if (!(cp->cmpttccps = static_cast<jpc_enc_tccp_t *>(
              lorq_calloc(static_cast<size_t>(dec->numcomps), sizeof(jpc_enc_tccp_t))))) {
      jpc_enc_cp_destroy(cp);
      return nullptr;
    }
    for (int c = 0; c < dec->numcomps; ++c) style(&cp->cmpttccps[c], tcp->ccps[c]);
  }
  for (int c = 0; c < dec->numcomps; ++c) cp->ccps[c].roishift = tcp->ccps[c].roishift;
  cp->totalsize = JPC_ENC_UNLIMITED;
  cp->rawsize = (rawbits + 7) / 8;
  cp->stepexpn = 0;
  cp->numthreads = o.numthreads ? o.numthreads : lorq_task_defaultthreads();
  cp->plt = o.plt;
  cp->tlm = o.tlm;
  cp->givensteps = 1;
  return cp;
}

// ---------------------------------------------------------------------------
// Tiles

struct tc_state {
  lorq_stream_t *out = nullptr;
  const tc_opts *opts = nullptr;
  // Called once before the main header is written, with the decoder's
  // (header-only) image; may be null.
  int (*beforemain)(void *arg, lorq_image_t *image) = nullptr;
  void *beforemainarg = nullptr;
  jpc_enc_t *enc = nullptr;  // from the first tile on
  std::vector<jpc_dec_ccp_t> styles;  // the coding style of each component in the first tile, which every tile
                                      // must have
  int mctid = 0;
  int numtiles = 0;          // tiles written
};

// Checks that the tile's coding parameters are those the encoder writes
// for every tile; false after a message.
bool tile_fits(const tc_state &s, const jpc_dec_tile_t *tile, int tileno) {
  const jpc_dec_cp_t *cp = tile->cp;
  const char *why = cp->mctid != s.mctid ? "component transform" : nullptr;
  for (int c = 0; !why && c < cp->numcomps; ++c) {
    why = ccp_mismatch(cp->ccps[c], s.styles[static_cast<size_t>(c)]);
  }
  // The decoder refuses to join components of different sizes; so does the
  // transcoder, whose output would not decode either.
  if (!why && cp->mctid != JPC_MCT_NONE) {
    bool ok = cp->numcomps >= 3;
    for (int c = 1; ok && c < 3; ++c) {
      const jpc_dec_tcomp_t *a = &tile->tcomps[0], *b = &tile->tcomps[c];
      ok = a->xend - a->xstart == b->xend - b->xstart && a->yend - a->ystart == b->yend - b->ystart;
    }
    if (!ok) {
      lorq_fail(LORQ_ERR_CORRUPT, "error: invalid component transform\n");
      return false;
    }
  }
  if (!why) return true;
  lorq_fail(LORQ_ERR_UNSUPPORTED, "error: cannot transcode tile %d: it differs from the first tile in its %s\n", tileno,
            why);
  return false;
}

// The step of a band in sample units, from its packed form.
double band_absstep(int stepsize, int numbits) {
  return std::ldexp(1.0 + JPC_QCX_GETMANT(stepsize) / 2048.0, numbits - JPC_QCX_GETEXPN(stepsize));
}

// One code block to be coded and, after tier-1, cut back to the passes the
// input had decoded: the passes down to the same bit plane and pass type.
struct tc_block {
  jpc_enc_cblk_t *cblk;
  int numdecpasses;
  int decnumimsbs;
  int topplane;  // the bit plane of the block's first pass in the input (of the integer coefficients)
  int bandnumbps;
  bool vcausal;  // the input's blocks are of the vertically causal mode
};

// Copies the coefficients of a decoded code block into the encoder's
// block, with the fraction bits tier-1 expects. false when they are too
// large for the coder.
bool copy_block(const jpc_dec_cblk_t *d, jpc_enc_cblk_t *e, bool wide) {
  const int rows = lorq_matrix_numrows(e->data), cols = lorq_matrix_numcols(e->data);
  constexpr int32_t maxmag = INT32_MAX >> JPC_NMSEDEC_FRACBITS;
  for (int i = 0; i < rows; ++i) {
    const lorq_seqent_t *src = lorq_matrix_getref(d->data, i, 0);
    lorq_seqent_t *dst = lorq_matrix_getref(e->data, i, 0);
    if (wide) {
      std::copy(src, src + cols, dst);
      continue;
    }
    int32_t mx = 0;
    for (int j = 0; j < cols; ++j) {
      const int32_t v = src[j];
      mx = std::max(mx, v < 0 ? (v == INT32_MIN ? INT32_MAX : -v) : v);
      dst[j] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(v) << JPC_NMSEDEC_FRACBITS);
    }
    if (mx > maxmag) return false;
  }
  return true;
}

// Fills the encoder's tile from the decoded one, block by block, and lists
// the blocks. false after a message when the trees differ (they are built
// from the same parameters, so only a fault gets here) or a coefficient is
// too large.
bool fill_tile(const jpc_enc_cp_t *cp, const jpc_dec_tile_t *dt, jpc_enc_tile_t *et, std::vector<tc_block> &blocks) {
  const auto differ = [] {
    lorq_eprintf("error: cannot transcode: the tile trees of the decoder and the encoder differ\n");
    return false;
  };
  for (int c = 0; c < et->numtcmpts; ++c) {
    const jpc_dec_tcomp_t *dc = &dt->tcomps[c];
    const jpc_dec_ccp_t *ccp = &dt->cp->ccps[c];
    jpc_enc_tcmpt_t *ec = &et->tcmpts[c];
    if (dc->numrlvls != ec->numrlvls) return differ();
    ec->roishift = ccp->roishift;
    ec->numstepsizes = ec->numbands;
    std::memcpy(ec->stepsizes, ccp->stepsizes, sizeof(ec->stepsizes));
    for (int r = 0; r < ec->numrlvls; ++r) {
      const jpc_dec_rlvl_t *dr = &dc->rlvls[r];
      jpc_enc_rlvl_t *er = &ec->rlvls[r];
      if (!er->bands || !dr->bands) {
        if (er->bands && er->numprcs > 0) return differ();
        continue;
      }
      if (dr->numprcs != er->numprcs || dr->numbands != er->numbands) return differ();
      for (int b = 0; b < er->numbands; ++b) {
        const jpc_dec_band_t *db = &dr->bands[b];
        jpc_enc_band_t *eb = &er->bands[b];
        const int bandno = r ? 3 * r - 2 + b : 0;
        const int stepsize = ccp->stepsizes[bandno];
        eb->stepsize = stepsize;
        // The coefficients come with the region's up-shift, which the
        // block's missing bit planes count above the band's own.
        if (db->roishift != ccp->roishift) {
          lorq_fail(LORQ_ERR_UNSUPPORTED, "error: cannot transcode: ROI shift %d too large for the band's bit planes\n",
                    ccp->roishift);
          return false;
        }
        eb->numbps = JPC_QCX_GETEXPN(stepsize) + ccp->numguardbits - 1 + ccp->roishift;
        eb->absstep = et->intmode ? 1.0 : band_absstep(stepsize, cp->ccps[c].prec + eb->analgain);
        eb->absstepsize = static_cast<jpc_fix_t>(std::clamp(eb->absstep * JPC_FIX_ONE, 1.0, double{INT32_MAX}));
        eb->wide = et->intmode && eb->numbps + JPC_NMSEDEC_FRACBITS > 30;
        if (!eb->data || !eb->prcs) continue;
        if (!db->data || !db->prcs) return differ();
        for (int p = 0; p < er->numprcs; ++p) {
          const jpc_dec_prc_t *dp = &db->prcs[p];
          jpc_enc_prc_t *ep = &eb->prcs[p];
          if (!ep->cblks || ep->numcblks <= 0) continue;
          if (!dp->cblks || dp->numcblks != ep->numcblks) return differ();
          for (int k = 0; k < ep->numcblks; ++k) {
            const jpc_dec_cblk_t *dk = &dp->cblks[k];
            jpc_enc_cblk_t *ek = &ep->cblks[k];
            if (!ek->data) continue;
            if (!dk->data || lorq_matrix_numrows(dk->data) != lorq_matrix_numrows(ek->data) ||
                lorq_matrix_numcols(dk->data) != lorq_matrix_numcols(ek->data))
              return differ();
            if (!copy_block(dk, ek, eb->wide)) {
              lorq_fail(LORQ_ERR_UNSUPPORTED, "error: coefficient magnitudes too large for the coder\n");
              return false;
            }
            blocks.push_back({ek, dk->numdecpasses, dk->numimsbs, eb->numbps - 1 - dk->numimsbs, eb->numbps,
                              (ccp->cblkctx & JPC_COX_VSC) != 0});
          }
        }
      }
    }
  }
  return true;
}

// Bytes a cut of an MQ segment after a pass is given beyond the block
// coder's shortest truncation point: the most a coder terminated there
// could still emit. The shortest point is not always enough to decode the
// pass exactly (seen on blocks cut after a cleanup pass), and a transcoded
// block must decode to exactly its coefficients.
constexpr int JPC_TC_CUTMARGIN = 6;

// Cuts each coded block back to the passes the input had: the same bit
// planes and pass types (the planes above the block's first one carry no
// passes here, while the input may have signalled fewer missing planes).
void truncate_blocks(const std::vector<tc_block> &blocks) {
  for (const tc_block &b : blocks) {
    jpc_enc_cblk_t *cblk = b.cblk;
    const int total = cblk->numpasses;
    const int64_t keep = static_cast<int64_t>(b.numdecpasses) - 3 * (static_cast<int64_t>(cblk->numimsbs) - b.decnumimsbs);
    const int n = static_cast<int>(std::clamp<int64_t>(keep, 0, total));
    if (n == total) continue;
    cblk->numpasses = n;
    if (n == 0) continue;
    jpc_enc_pass_t *last = &cblk->passes[n - 1];
    if (last->term || last->type != JPC_SEG_MQ) continue;
    // The end of the segment the pass belongs to (that of its terminating
    // pass), which the cut never passes.
    int k = n - 1;
    while (k + 1 < total && !cblk->passes[k].term) ++k;
    const int segend = cblk->passes[k].end;
    last->end = std::min(segend, last->end + JPC_TC_CUTMARGIN);
    // Never right after a 0xFF.
    if (last->end > 0 && last->end < segend && cblk->bytes && cblk->bytes[last->end - 1] == 0xff) ++last->end;
  }
}

// Where an MQ decoding that ran numdecpasses passes from the block's top
// plane stops, as an HT set: its cleanup plane (*plane) and coding passes
// (*numpasses: 1 cleanup, 2 with SigProp, 3 with MagRef too). The MQ passes
// from the top are a cleanup pass, then per plane below SigProp, MagRef and
// cleanup, so a stop after the cleanup pass of plane q is the cleanup set
// at q, and one after the SigProp (MagRef) pass of plane q - 1 the set at q
// with 2 (3) passes.
void ht_stop(int numdecpasses, int topplane, int *plane, int *numpasses) {
  if (numdecpasses <= 1) {
    *plane = topplane;
    *numpasses = 1;
    return;
  }
  const int j = (numdecpasses - 2) / 3, t = (numdecpasses - 2) % 3;
  *plane = t == 2 ? topplane - 1 - j : topplane - j;
  *numpasses = t == 2 ? 1 : t + 2;
}

// Re-codes a block that the input's decoding left after some pass (its
// values the middle of the interval each sample was left in) as the HT set
// that stops at the same place, when the HT decoder reconstructs exactly
// those values from it (the SigProp passes of both coders visit the same
// samples, in the same order, from the same significance; each sample is
// checked all the same). Otherwise the block keeps its coding at bit plane
// 0, which holds the values as they are (exact for the reversible wavelet;
// with the irreversible one the decoder then adds the half step of a block
// decoded to its last plane). true when re-coded; false also when memory
// runs out.
bool ht_recode_cut(const tc_block &b, bool wide, jpc_t1enc_scratch_t &sc) {
  jpc_enc_cblk_t *cblk = b.cblk;
  if (b.numdecpasses <= 0 || !cblk->data) return false;
  int q = 0, z = 1;
  ht_stop(b.numdecpasses, b.topplane, &q, &z);
  if (q <= 0 || q > 30 || q + 1 > b.bandnumbps) return false;
  const int h = lorq_matrix_numrows(cblk->data), w = lorq_matrix_numcols(cblk->data);
  if (w < 1 || h < 1 || w > 1024 || h > 1024 || w * h > 4096) return false;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  const int fracbits = wide ? 0 : JPC_NMSEDEC_FRACBITS;
  uint32_t *absmag = lorq_reserve(sc.htabs, sc.htabscap, 2 * n);
  uint8_t *neg = lorq_reserve(sc.htneg, sc.htnegcap, n);
  constexpr size_t segcap = 4096 * 5 + 64 + 4096 + 8192;
  unsigned char *seg = lorq_reserve(sc.htseg, sc.htsegcap, segcap);
  if (!absmag || !neg || !seg) return false;
  uint32_t *mag = absmag + n;
  for (int y = 0; y < h; ++y) {
    const lorq_seqent_t *row = lorq_matrix_getref(cblk->data, y, 0);
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const int32_t v = row[x];
      absmag[i] = (v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v)) >> fracbits;
      neg[i] = v < 0;
      mag[i] = absmag[i] >> q;
    }
  }
  const long len = jpc_htenc_cleanup(sc, mag, neg, w, h, static_cast<size_t>(w), seg, segcap);
  if (len < 0) return false;
  long reflen = 0;
  const uint8_t *sig = nullptr;
  if (z > 1) {
    jpc_htenc_refsizes rs{};
    reflen = jpc_htenc_refine(sc, absmag, neg, w, h, q, seg + len, segcap - static_cast<size_t>(len), &rs, b.vcausal);
    if (reflen < 0) return false;
    sig = rs.sigprop;
    // A SigProp pass that visits no sample carries nothing: the cleanup
    // set alone reconstructs the same.
    if (z == 2) reflen = rs.splen;
    if (z == 2 && reflen == 0) z = 1;
  }
  // The values the HT decoder gives: each significant sample at the middle
  // of what its last plane leaves.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = absmag[i];
    const int st = z > 1 ? sig[i] : (a >> q) != 0;
    uint32_t r = 0;
    if (st) {
      const int p = (st == 2 || z == 3) ? q - 1 : q;
      r = ((a >> p) << p) + (p > 0 ? 1u << (p - 1) : 0u);
    }
    if (r != a) return false;
  }
  const size_t total = static_cast<size_t>(len + reflen);
  auto *bytes = static_cast<unsigned char *>(lorq_malloc(total));
  auto *pass = static_cast<jpc_enc_pass_t *>(lorq_calloc(1, sizeof(jpc_enc_pass_t)));
  if (!bytes || !pass) {
    lorq_free(bytes);
    lorq_free(pass);
    return false;
  }
  std::memcpy(bytes, seg, total);
  jpc_enc_cblk_release(cblk);
  cblk->ht = true;
  cblk->bytes = bytes;
  cblk->numbytes = static_cast<int>(total);
  cblk->passes = pass;
  cblk->numpasses = 1;
  // The missing bit planes put the cleanup pass at plane q.
  cblk->numbps = q + 1;
  pass->htoff = 0;
  pass->htlen = static_cast<int>(len);
  pass->htrefoff = static_cast<int>(len);
  pass->htreflen = static_cast<int>(reflen);
  pass->htnumpasses = z;
  pass->htplane = 0;
  pass->start = 0;
  pass->end = static_cast<int>(total);
  pass->term = 1;
  pass->type = JPC_SEG_MQ;
  pass->lyrno = -1;
  return true;
}

int code_tile(tc_state &s, jpc_dec_t *dec, jpc_dec_tile_t *dtile) {
  const int tileno = static_cast<int>(dtile - dec->tiles);
  if (!s.enc) {
    // The first tile sets the coding parameters.
    s.styles.assign(dtile->cp->ccps, dtile->cp->ccps + dtile->cp->numcomps);
    s.mctid = dtile->cp->mctid;
    if (!tile_fits(s, dtile, tileno)) return -1;
    const auto haspoc = [](const jpc_dec_cp_t *cp) { return cp && cp->pchglist && jpc_pchglist_numpchgs(cp->pchglist) > 0; };
    if (haspoc(dec->cp) || haspoc(dtile->cp))
      lorq_eprintf("warning: the progression order changes (POC) are not carried over; the packets follow one order\n");
    jpc_enc_cp_t *cp = make_cp(dec, dtile, *s.opts);
    if (!cp) return -1;
    if (!(s.enc = jpc_enc_create(cp, s.out, nullptr))) {
      jpc_enc_cp_destroy(cp);
      return -1;
    }
    if (s.beforemain && s.beforemain(s.beforemainarg, dec->image)) return -1;
    if (jpc_enc_encodemainhdr(s.enc)) return -1;
  } else if (!tile_fits(s, dtile, tileno)) {
    return -1;
  }
  jpc_enc_t *enc = s.enc;
  if (!(enc->curtile = jpc_enc_tile_create(enc->cp, nullptr, tileno))) return -1;
  jpc_enc_tile_t *etile = enc->curtile;
  etile->nodist = true;
  etile->stopbudget = JPC_ENC_UNLIMITED;
  std::vector<tc_block> blocks;
  if (!fill_tile(enc->cp, dtile, etile, blocks)) return -1;
  if (jpc_enc_enccblks(enc)) return -1;
  if (s.opts->ht) {
    // Every block is coded at plane 0 now; those the input's decoding cut
    // become the HT set that stops where it stopped.
    jpc_t1enc_scratch_t scratch;
    int inexact = 0;
    for (const tc_block &b : blocks) {
      const jpc_enc_band_t *band = b.cblk->prc->band;
      int q = 0, z = 0;
      ht_stop(b.numdecpasses, b.topplane, &q, &z);
      if (b.numdecpasses > 0 && q > 0 && !ht_recode_cut(b, band->wide, scratch)) ++inexact;
    }
    if (inexact)
      lorq_eprintf("warning: %d code blocks of tile %d cut after a pass have no HT set that stops there; they are "
                   "coded at bit plane 0\n",
                   inexact, tileno);
  } else {
    truncate_blocks(blocks);
  }
  if (jpc_enc_puttile(enc, static_cast<uint32_t>(tileno))) return -1;
  ++s.numtiles;
  return 0;
}

int tile_sink(void *arg, jpc_dec_t *dec, jpc_dec_tile_t *tile) {
  return code_tile(*static_cast<tc_state *>(arg), dec, tile);
}

}  // namespace

const std::span<const lorq_optrow_t> jpc_transcode_optrows() { return tc_optrows(); }

int jpc_transcode(lorq_stream_t *in, lorq_stream_t *out, lorq_opts_t *decopts, lorq_opts_t *encopts,
                  int (*beforemain)(void *arg, lorq_image_t *image), void *arg) {
  jpc_dec_importopts_t dopts;
  if (decopts && jpc_dec_parseopts(decopts, &dopts)) return -1;
  // The coefficients of every block are re-coded: a stream decoded in part
  // would lose the rest.
  const char *partial = dopts.reduce ? "reduce" : dopts.hasarea ? "area" : dopts.tileno >= 0 ? "tile" : nullptr;
  if (partial) return lorq_fail(LORQ_ERR_OPTION, "error: option %s cannot be used when transcoding\n", partial);
  tc_opts o;
  if (encopts && lorq_opts_parse(tc_optrows(), encopts, &o, LORQ_OPTS_SYNTAXAT)) return -1;
  if (o.ht && o.stygiven)
    return lorq_fail(LORQ_ERR_OPTION, "error: ht cannot be combined with lazy, termall, segsym, vcausal, pterm or resetprob\n");
  jpc_initluts();
  // One thread decodes, so that the tiles reach the encoder one at a time
  // and in the order they complete.
  dopts.numthreads = 1;
  jpc_dec_t *dec = jpc_dec_create(&dopts, in);
  if (!dec) return -1;
  tc_state s;
  s.out = out;
  s.opts = &o;
  s.beforemain = beforemain;
  s.beforemainarg = arg;
  dec->tilesink = tile_sink;
  dec->tilesinkarg = &s;
  int ret = lorq_nothrow([dec] { return jpc_dec_decode(dec); });
  if (!ret && !s.enc) {
    lorq_fail(LORQ_ERR_CORRUPT, "error: code stream holds no tile data\n");
    ret = -1;
  }
  if (!ret && s.numtiles < dec->numtiles)
    lorq_eprintf("warning: %d of the %d tiles have no data and are left out\n", dec->numtiles - s.numtiles,
                 dec->numtiles);
  if (!ret && jpc_enc_finish(s.enc)) ret = -1;
  jpc_dec_destroy(dec);
  if (s.enc) jpc_enc_destroy(s.enc);
  return ret ? -1 : 0;
}
