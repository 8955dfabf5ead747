// JPEG-2000 code-stream decoder: the entry point, the decoder object and the
// marker state machine that drives the marker handlers, tile set-up and
// reconstruction.

#include "jpc/dec/jpc_dec.h"

#include <cstdio>

#include "base/lorq_owners.h"
#include "base/lorq_errcall.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_opts.h"

// ---------------------------------------------------------------------------
// Decoder object and state machine
// ---------------------------------------------------------------------------

lorq_image_t *jpc_decode(lorq_stream_t *in, const char *optstr) {
  // The parsed options belong to this function; they are released after decoding whether or not an
  // image came out.
  lorq_opts_t *o = lorq_opts_fromtext(optstr);
  if (!o) return nullptr;
  lorq_image_t *image = jpc_decodeopts(in, o);
  lorq_opts_destroy(o);
  return image;
}

lorq_image_t *jpc_decodeopts(lorq_stream_t *in, lorq_opts_t *o) {
  jpc_dec_importopts_t opts;
  // Bad options end the call before the page setting is changed or a decoder exists, so there is
  // nothing to undo.
  if (jpc_dec_parseopts(o, &opts)) return nullptr;
  jpc_initluts();
  // The setter hands back the previous setting, which the scope guard puts back on every later
  // return. Huge pages are asked for only when more than one thread is requested.
  const lorq_scope_exit restore_huge([old = lorq_matrix_sethugepages(opts.numthreads > 1)] {
    lorq_matrix_sethugepages(old);
  });
  jpc_dec_t *dec = jpc_dec_create(&opts, in);
  if (!dec) return nullptr;
  // lorq_nothrow turns an exception such as std::bad_alloc into a failure result, so the decoder
  // is still destroyed here. A run that succeeds without leaving an image counts as a failure too.
  if (lorq_nothrow([dec] { return jpc_dec_decode(dec); }) || !dec->image) {
    jpc_dec_destroy(dec);
    return nullptr;
  }
  lorq_image_t *image = dec->image;
  // The colour space is chosen from the component count alone. With three or more, the first three
  // become R, G and B; with fewer, component 0 becomes grey. Further components keep the type they
  // already have.
  if (lorq_image_numcmpts(image) >= 3) {
    lorq_image_setclrspc(image, LORQ_CLRSPC_SRGB);
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_R));
    lorq_image_setcmpttype(image, 1, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_G));
    lorq_image_setcmpttype(image, 2, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_B));
  } else {
    lorq_image_setclrspc(image, LORQ_CLRSPC_SGRAY);
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_GRAY_Y));
  }
  // Ownership passes to the caller: the pointer must be cleared first, or jpc_dec_destroy would
  // destroy the image being returned.
  dec->image = nullptr;
  jpc_dec_destroy(dec);
  return image;
}

jpc_dec_t *jpc_dec_create(const jpc_dec_importopts_t *opts, lorq_stream_t *in) {
  // Zeroed memory matters: jpc_dec_destroy tests the pointers to decide what to release, so it can
  // run on a decoder that stopped at any stage.
  auto *dec = static_cast<jpc_dec_t *>(lorq_calloc(1, sizeof(jpc_dec_t)));
  if (!dec) return nullptr;
  dec->in = in;
  dec->maxlyrs = opts->maxlyrs;
  dec->maxpkts = opts->maxpkts;
  // A thread count of zero or less falls back to one.
  dec->numthreads = opts->numthreads > 0 ? opts->numthreads : 1;
  dec->reduce = opts->reduce;
  dec->hasarea = opts->hasarea;
  dec->areaxstart = opts->areaxstart;
  dec->areaystart = opts->areaystart;
  dec->areaxend = opts->areaxend;
  dec->areayend = opts->areayend;
  dec->tileno = opts->tileno;
  dec->state = JPC_MHSOC;
  return dec;
}

void jpc_dec_destroy(jpc_dec_t *dec) {
  if (!dec) return;
  if (dec->cstate) jpc_cstate_destroy(dec->cstate);
  if (dec->pkthdrstreams) jpc_streamlist_destroy(dec->pkthdrstreams);
  if (dec->ppmstab) jpc_ppxstab_destroy(dec->ppmstab);
  if (dec->image) lorq_image_destroy(dec->image);
  if (dec->cp) jpc_dec_cp_destroy(dec->cp);
  lorq_free(dec->cmpts);
  lorq_free(dec->pending);
  lorq_free(dec->tlmtiles);
  lorq_free(dec->tlmlens);
  if (dec->tiles) {
    // The tiles are finished while the decoder itself still exists, but after its image and coding
    // parameters have been given up, so jpc_dec_tilefini can rely on neither.
    for (int i = 0; i < dec->numtiles; ++i) jpc_dec_tilefini(dec, &dec->tiles[i]);
    lorq_free(dec->tiles);
  }
  lorq_free(dec);
}

namespace {

// Each row gives a marker, the mask of states in which it may appear, and its handler. A null
// handler means the segment is accepted and skipped, while a mask of 0 (SOP) rejects the marker in
// every state. The row with id 0 must stay last: it ends the lookup and takes all codes not
// listed, CAP among them.
const jpc_dec_mstabent_t jpc_dec_mstab[] = {
    {JPC_MS_SOC, JPC_MHSOC, jpc_dec_process_soc},
    {JPC_MS_SOT, JPC_MH | JPC_TPHSOT, jpc_dec_process_sot},
    {JPC_MS_SOD, JPC_TPH, jpc_dec_process_sod},
    {JPC_MS_EOC, JPC_TPHSOT, jpc_dec_process_eoc},
    {JPC_MS_SIZ, JPC_MHSIZ, jpc_dec_process_siz},
    {JPC_MS_COD, JPC_MH | JPC_TPH, jpc_dec_process_cod},
    {JPC_MS_COC, JPC_MH | JPC_TPH, jpc_dec_process_coc},
    {JPC_MS_RGN, JPC_MH | JPC_TPH, jpc_dec_process_rgn},
    {JPC_MS_QCD, JPC_MH | JPC_TPH, jpc_dec_process_qcd},
    {JPC_MS_QCC, JPC_MH | JPC_TPH, jpc_dec_process_qcc},
    {JPC_MS_POC, JPC_MH | JPC_TPH, jpc_dec_process_poc},
    {JPC_MS_TLM, JPC_MH, jpc_dec_process_tlm},
    {JPC_MS_PLM, JPC_MH, nullptr},
    {JPC_MS_PLT, JPC_TPH, jpc_dec_process_plt},
    {JPC_MS_PPM, JPC_MH, jpc_dec_process_ppm},
    {JPC_MS_PPT, JPC_TPH, jpc_dec_process_ppt},
    {JPC_MS_SOP, 0, nullptr},
    {JPC_MS_CRG, JPC_MH, jpc_dec_process_crg},
    {JPC_MS_COM, JPC_MH | JPC_TPH, jpc_dec_process_com},
    {0, JPC_MH | JPC_TPH, jpc_dec_process_unk},
};

}  // namespace

namespace {

// Where in the code stream the decoder is, for messages.
const char *dec_where(const jpc_dec_t *dec) {
  // One buffer per thread keeps decoders on different threads from overwriting each other's text;
  // the text lasts until the next such call on the same thread.
  static thread_local char buf[64];
  switch (dec->state) {
    case JPC_MHSOC: return "at its start";
    case JPC_MHSIZ:
    case JPC_MH: return "in the main header";
    case JPC_TPH:
      // The tile number is the position of curtile within the tiles array, or -1 when no tile is
      // current.
      std::snprintf(buf, sizeof buf, "in a tile-part header of tile %d",
                    dec->curtile ? static_cast<int>(dec->curtile - dec->tiles) : -1);
      return buf;
    default: return "before its end marker";
  }
}

}  // namespace

const jpc_dec_mstabent_t *jpc_dec_mstab_lookup(uint16_t id) {
  const jpc_dec_mstabent_t *ent = jpc_dec_mstab;
  while (ent->id != 0 && ent->id != id) ++ent;
  // The result is never null. An unlisted code gets the final row, whose mask still applies, so
  // such a marker is refused before SIZ has been handled.
  return ent;
}

int jpc_dec_decode(jpc_dec_t *dec) {
  // The coding state carries the component count from SIZ to the segments read after it, so one
  // object has to serve the whole stream.
  if (!dec->cstate && !(dec->cstate = jpc_cstate_create())) return -1;
  dec->state = JPC_MHSOC;
  for (;;) {
    // Taken before the read, both to name the position in messages and to tell whether the failed
    // read consumed anything.
    const long msoff = lorq_stream_getrwcount(dec->in);
    jpc_ms_t *ms = jpc_getms(dec->in, dec->cstate);
    if (!ms) {
      // A missing end marker is forgiven only between tile-parts and only when not a single byte
      // followed; one stray byte moves the count and makes this a truncation error.
      if (dec->state == JPC_TPHSOT && lorq_stream_eof(dec->in) && lorq_stream_getrwcount(dec->in) == msoff) {
        // The data end where the next tile-part or the end marker would
        // start: only the end marker is missing. Decode what is there.
        lorq_eprintf("warning: missing EOC marker\n");
        // Where the end fell between the tile-parts of a tile, say so: the
        // tile is decoded from the parts that came.
        for (int t = 0; t < dec->numtiles; ++t) {
          // A tile with numparts 3 and partno 1 is reported as lacking 2 parts. A numparts of 0
          // gives no total to compare with, so no warning is printed.
          const jpc_dec_tile_t *tile = &dec->tiles[t];
          if (tile->state == JPC_TILE_ACTIVE && tile->numparts > 0 && tile->partno < tile->numparts)
            lorq_eprintf("warning: tile %d lacks %d of its %d tile-parts\n", t, tile->numparts - tile->partno,
                         tile->numparts);
        }
        // The end-marker handler runs without a segment here, so it must accept a null ms. Its
        // positive result, which would end the loop below, becomes 0 for success.
        return jpc_dec_process_eoc(dec, nullptr) < 0 ? -1 : 0;
      }
      if (lorq_stream_eof(dec->in)) {
        lorq_eprintf("error: code stream truncated %s\n", dec_where(dec));
      } else {
        lorq_eprintf("error: corrupt marker segment at byte %ld of the code stream\n", msoff);
      }
      lorq_eprintf("cannot get marker segment\n");
      return -1;
    }
    const jpc_dec_mstabent_t *ent = jpc_dec_mstab_lookup(ms->id);
    // The state is tested as a bit against the row's mask. This loop never advances the state
    // after setting it to JPC_MHSOC, so the handlers have to do so.
    if (!(dec->state & ent->validstates)) {
      if (ms->id == JPC_MS_EOC && dec->state == JPC_MH) {
        lorq_eprintf("error: code stream holds no tile data\n");
      } else {
        lorq_eprintf("error: marker 0x%04x at byte %ld not allowed %s\n", static_cast<unsigned>(ms->id), msoff,
                     dec_where(dec));
      }
      lorq_eprintf("unexpected marker segment type\n");
      jpc_ms_destroy(ms);
      return -1;
    }
    // A handler's std::bad_alloc stops here, where the segment is released.
    const int ret = ent->action ? lorq_nothrow([&] { return ent->action(dec, ms); }) : 0;
    // The segment is destroyed whatever the handler returned; a handler that keeps parameter data
    // must take it out of ms first.
    jpc_ms_destroy(ms);
    if (ret < 0) return -1;
    // A positive result means that decoding is complete, and whatever follows in the stream is
    // left unread.
    if (ret > 0) break;
  }
  return 0;
}
