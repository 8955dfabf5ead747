// JPEG-2000 code-stream encoder: the encoder object and the order of the
// work (per tile: transform and quantisation, tier-1, rate allocation,
// tier-2, the tile-part written out), the entry point. Options, headers,
// the tile transform and rate control have files of their own
// (jpc_encopts, jpc_enchdr, jpc_enctile, jpc_rate).

#include "jpc/enc/jpc_encint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "jpc/enc/jpc_enct1.h"
#include "jpc/t2/jpc_t2enc.h"
#include "jpc/cs/jpc_util.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_cxx.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"
#include "base/lorq_errcall.h"
#include "base/lorq_imgcod.h"
#include "base/lorq_opts.h"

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
// Tiles

namespace {

// Codes tile tileno into the encoder's current tile: transform,
// quantisation (the main header goes out with the first tile's steps) and
// tier-1. In real mode with a budget the tile's steps are chosen for it; if
// the estimate proves too coarse (every pass fits), the tile is coded again
// with finer steps. 0 or -1.
int code_tile(jpc_enc_t *enc, uint32_t tileno) {
  jpc_enc_cp_t *cp = enc->cp;
  const bool choose = !cp->tcp.intmode && cp->totalsize != JPC_ENC_UNLIMITED;
  int stepexpn = cp->stepexpn;
  jpc_enc_stepexpn_range range{stepexpn, stepexpn, stepexpn};
  for (int attempt = 0;; ++attempt) {
    if (jpc_enc_tile_transform(enc, tileno)) return -1;
    jpc_enc_tile_t *tile = enc->curtile;
    const double share = jpc_enc_tile_share(cp, tile);
    if (choose && attempt == 0) {
      const uint32_t body = enc->len ? enc->mainbodysize : cp->totalsize;
      range = jpc_enc_choose_stepexpn(enc, share * body);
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
      if (jpc_enc_quantize_tcmpt(enc, &tile->tcmpts[c], c, stepexpn)) return -1;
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
    if (!choose || attempt >= 4 || stepexpn >= range.hi || static_cast<double>(jpc_enc_coded_bytes(tile)) >= budget)
      break;
    stepexpn = std::min(range.hi, stepexpn + (static_cast<double>(jpc_enc_coded_bytes(tile)) < budget / 2 ? 2 : 1));
    jpc_enc_tile_destroy(enc->curtile);
    enc->curtile = nullptr;
  }
  return 0;
}

// The SOT segment of tile tileno's tile-part into the scratch stream, its
// length left 0. 0, or -1 after a message.
int put_sot(jpc_enc_t *enc, uint32_t tileno) {
  jpc_enc_ms_ptr ms(jpc_ms_create(JPC_MS_SOT));
  if (!ms) {
    lorq_eprintf("error: cannot write SOT marker\n");
    return -1;
  }
  ms->parms.sot.tileno = static_cast<uint16_t>(tileno);
  ms->parms.sot.len = 0;
  ms->parms.sot.partno = 0;
  ms->parms.sot.numparts = 1;
  if (jpc_putms(enc->tmpstream, enc->cstate, ms.get())) {
    lorq_eprintf("error: cannot write SOT marker\n");
    return -1;
  }
  return 0;
}

// The cumulative byte budgets of the tile's layers after its tile-part
// header of hdrlen bytes.
void set_lyrsizes(jpc_enc_t *enc, jpc_enc_tile_t *tile, long hdrlen) {
  const jpc_enc_cp_t *cp = enc->cp;
  const double f = jpc_enc_tile_share(cp, tile);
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

// The tile's packets into the scratch stream after its header (with PLT,
// the packet lengths and SOD first). 0, or -1 after a message.
int put_packets(jpc_enc_t *enc, jpc_enc_tile_t *tile, uint32_t tileno) {
  if (enc->cp->plt) {
    std::vector<uint32_t> lens;
    lorq_stream_t *pkts = lorq_stream_memopen(nullptr, 0);
    if (!pkts) return -1;
    const long n = jpc_enc_encpkts(tile, pkts, &lens) ? -1 : lorq_stream_tell(pkts);
    const bool ok = n >= 0 && jpc_enc_put_plt(enc->tmpstream, lens) == 0 &&
                    jpc_enc_put_simple(enc, enc->tmpstream, JPC_MS_SOD, "error: cannot write SOD marker\n") == 0 &&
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
  return 0;
}

// Patches the tile-part length into SOT, copies the tile-part out and frees
// the tile and the scratch stream. 0 or -1.
int flush_tilepart(jpc_enc_t *enc, uint32_t tileno) {
  const jpc_enc_cp_t *cp = enc->cp;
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
  return 0;
}

}  // namespace

int jpc_enc_puttile(jpc_enc_t *enc, uint32_t tileno) {
  jpc_enc_cp_t *cp = enc->cp;
  jpc_enc_tile_t *tile = enc->curtile;

  if (!(enc->tmpstream = lorq_stream_memopen(nullptr, 0))) {
    lorq_fail(LORQ_ERR_IO, "error: cannot open tmp file\n");
    return -1;
  }

  // Tile-part header.
  if (put_sot(enc, tileno) || jpc_enc_put_tile_qcx(enc, tile)) return -1;
  // With PLT the packets are written aside first, as their lengths go into
  // the header.
  if (!cp->plt && jpc_enc_put_simple(enc, enc->tmpstream, JPC_MS_SOD, "error: cannot write SOD marker\n")) return -1;
  const long hdrlen = lorq_stream_tell(enc->tmpstream) + (cp->plt ? 2 : 0);
  if (hdrlen < 2) return -1;

  set_lyrsizes(enc, tile, hdrlen);
  if (jpc_enc_rateallocate(enc, tile->numlyrs, tile->lyrsizes)) return -1;
  return put_packets(enc, tile, tileno) || flush_tilepart(enc, tileno) ? -1 : 0;
}

int jpc_enc_encodemainbody(jpc_enc_t *enc) {
  jpc_enc_cp_t *cp = enc->cp;
  for (uint32_t tileno = 0; tileno < cp->numtiles; ++tileno) {
    if (code_tile(enc, tileno) || jpc_enc_puttile(enc, tileno)) return -1;
  }
  return 0;
}

int jpc_enc_finish(jpc_enc_t *enc) {
  lorq_stream_t *out = enc->out;
  if (enc->tlmoff >= 0) {
    // The tile-part lengths into the index of the main header.
    if (lorq_stream_seek(out, enc->tlmoff, SEEK_SET) < 0 || jpc_enc_put_tlm(enc, out) || lorq_stream_flush(out) ||
        lorq_stream_seek(out, 0, SEEK_END) < 0) {
      lorq_eprintf("error: cannot write TLM marker\n");
      return -1;
    }
  }
  jpc_enc_ms_ptr ms(jpc_ms_create(JPC_MS_EOC));
  if (!ms || jpc_putms(out, enc->cstate, ms.get())) {
    lorq_eprintf("error: cannot write EOI marker\n");
    return -1;
  }
  return lorq_stream_flush(out) ? -1 : 0;
}

int jpc_enc_encodetiledata(jpc_enc_t *enc) { return jpc_enc_encpkts(enc->curtile, enc->tmpstream) ? -1 : 0; }

int jpc_enc_enccblks(jpc_enc_t *enc) {
  return jpc_enc_tile_enccblks(enc->curtile, enc->cp ? enc->cp->numthreads : 1);
}

// ---------------------------------------------------------------------------
// Entry point

int jpc_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return -1;
  const int ret = jpc_encodeopts(image, out, opts);
  lorq_opts_destroy(opts);
  return ret;
}

int jpc_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  jpc_initluts();
  jpc_enc_cp_t *cp = jpc_enc_cp_create(opts, image);
  if (!cp) {
    lorq_fail(LORQ_ERR_OPTION, "invalid JP encoder options\n");
    return -1;
  }
  const lorq_scope_exit restore_huge([old = lorq_matrix_sethugepages(cp->numthreads > 1)] {
    lorq_matrix_sethugepages(old);
  });
  jpc_enc_t *enc = jpc_enc_create(cp, out, image);
  if (!enc) {
    jpc_enc_cp_destroy(cp);
    return -1;
  }
  // The main header is written with the first tile, whose steps it gives.
  if (lorq_nothrow([enc] { return jpc_enc_encodemainbody(enc); })) {
    jpc_enc_destroy(enc);
    return -1;
  }
  if (jpc_enc_finish(enc)) {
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

int jpc_encodeopts_ht(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts) {
  if (lorq_opts_addint(opts, "ht", 1)) return -1;
  return jpc_encodeopts(image, out, opts);
}

int jpc_encode_ht(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return -1;
  const int ret = jpc_encodeopts_ht(image, out, opts);
  lorq_opts_destroy(opts);
  return ret;
}
