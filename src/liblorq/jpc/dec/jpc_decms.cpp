// JPEG-2000 code-stream decoder: the handlers of the delimiting, fixed and
// functional marker segments of the main header and the tile-part headers
// (SOC, SIZ, COD, COC, RGN, QCD, QCC, POC, SOT, SOD, EOC and the segments
// passed over).

#include <algorithm>
#include <climits>
#include <vector>

#include "jpc/cs/jpc_math.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/t2/jpc_t2dec.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"

// ---------------------------------------------------------------------------
// Marker handlers
// ---------------------------------------------------------------------------

int jpc_dec_process_soc(jpc_dec_t *dec, jpc_ms_t *) {
  dec->state = JPC_MHSIZ;
  return 0;
}

namespace {

// Refuses a SIZ segment whose geometry or capabilities this decoder cannot
// use, with a message.
int siz_check(const jpc_siz_t *siz) {
  // Geometry that leaves no sample, divides by zero or does not fit the
  // coordinates of the sample matrices is refused before anything is sized.
  bool ok = siz->numcomps > 0 && siz->comps && siz->tilewidth > 0 && siz->tileheight > 0 &&
            siz->xoff < siz->width && siz->yoff < siz->height && siz->tilexoff <= siz->xoff &&
            siz->tileyoff <= siz->yoff &&
            static_cast<uint64_t>(siz->tilexoff) + siz->tilewidth > siz->xoff &&
            static_cast<uint64_t>(siz->tileyoff) + siz->tileheight > siz->yoff &&
            siz->width <= INT32_MAX && siz->height <= INT32_MAX;
  for (int c = 0; ok && c < siz->numcomps; ++c) {
    const jpc_sizcomp_t *sc = &siz->comps[c];
    if (sc->hsamp == 0 || sc->vsamp == 0 || sc->prec < 1 || sc->prec > 32) ok = false;
  }
  if (!ok) {
    lorq_eprintf("error: invalid image geometry in SIZ marker segment\n");
    return -1;
  }
  // Capabilities beyond this decoder are refused rather than decoded wrong
  // (high-throughput code blocks are decoded).
  if ((siz->caps & JPC_SIZ_CAPS_EXT) && (siz->caps & JPC_SIZ_CAPS_EXTFEATURES)) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: extensions of JPEG 2000 Part 2 (capabilities 0x%04x) are not supported\n",
              static_cast<unsigned>(siz->caps));
    return -1;
  }
  return 0;
}

// The image area and the tile grid of the decoder, within the limits on
// the number of tiles and tile-components.
int dec_settilegrid(jpc_dec_t *dec, const jpc_siz_t *siz) {
  dec->xstart = siz->xoff;
  dec->ystart = siz->yoff;
  dec->xend = siz->width;
  dec->yend = siz->height;
  dec->tilewidth = siz->tilewidth;
  dec->tileheight = siz->tileheight;
  dec->tilexoff = siz->tilexoff;
  dec->tileyoff = siz->tileyoff;
  dec->numcomps = siz->numcomps;
  const uint64_t numhtiles = jpc_ceildiv(static_cast<uint64_t>(dec->xend - dec->tilexoff), dec->tilewidth);
  const uint64_t numvtiles = jpc_ceildiv(static_cast<uint64_t>(dec->yend - dec->tileyoff), dec->tileheight);
  // Tile numbers are 16-bit in SOT: a larger grid cannot be addressed.
  if (numhtiles * numvtiles > 65535) {
    lorq_eprintf("error: too many tiles\n");
    return -1;
  }
  // Every tile-component costs set-up work and records: bound their number so
  // that a small code stream cannot ask for hours of work.
  if (numhtiles * numvtiles * siz->numcomps > (uint64_t{1} << 22)) {
    lorq_fail(LORQ_ERR_LIMIT, "error: too many tile-components\n");
    return -1;
  }
  dec->numhtiles = static_cast<int>(numhtiles);
  dec->numvtiles = static_cast<int>(numvtiles);
  dec->numtiles = dec->numhtiles * dec->numvtiles;
  return 0;
}

// The main coding parameters and the image components of the decoder.
int dec_buildcmpts(jpc_dec_t *dec, const jpc_siz_t *siz) {
  if (!(dec->cp = jpc_dec_cp_create(siz->numcomps))) return -1;
  if (!(dec->cmpts = static_cast<jpc_dec_cmpt_t *>(lorq_calloc(dec->numcomps, sizeof(jpc_dec_cmpt_t)))))
    return -1;
  for (int c = 0; c < dec->numcomps; ++c) {
    const jpc_sizcomp_t *sc = &siz->comps[c];
    jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    cmpt->prec = sc->prec;
    cmpt->sgnd = sc->sgnd;
    cmpt->hstep = sc->hsamp;
    cmpt->vstep = sc->vsamp;
    cmpt->width = jpc_ceildiv(dec->xend, cmpt->hstep) - jpc_ceildiv(dec->xstart, cmpt->hstep);
    cmpt->height = jpc_ceildiv(dec->yend, cmpt->vstep) - jpc_ceildiv(dec->ystart, cmpt->vstep);
    cmpt->hsubstep = 0;
    cmpt->vsubstep = 0;
  }
  return 0;
}

// The tile records with their extents on the reference grid.
int dec_buildtiles(jpc_dec_t *dec) {
  if (!(dec->tiles = static_cast<jpc_dec_tile_t *>(lorq_calloc(dec->numtiles, sizeof(jpc_dec_tile_t)))))
    return -1;
  for (int t = 0; t < dec->numtiles; ++t) {
    jpc_dec_tile_t *tile = &dec->tiles[t];
    const uint64_t col = static_cast<uint64_t>(t % dec->numhtiles);
    const uint64_t row = static_cast<uint64_t>(t / dec->numhtiles);
    tile->state = JPC_TILE_INIT;
    tile->xstart = static_cast<uint32_t>(std::max<uint64_t>(dec->tilexoff + col * dec->tilewidth, dec->xstart));
    tile->ystart = static_cast<uint32_t>(std::max<uint64_t>(dec->tileyoff + row * dec->tileheight, dec->ystart));
    tile->xend = static_cast<uint32_t>(std::min<uint64_t>(dec->tilexoff + (col + 1) * dec->tilewidth, dec->xend));
    tile->yend = static_cast<uint32_t>(std::min<uint64_t>(dec->tileyoff + (row + 1) * dec->tileheight, dec->yend));
    // The tile components are made when the tile receives its first
    // tile-part, so that a large tile grid costs nothing until it is used.
  }
  return 0;
}

// The part of the reference grid decoded: the window asked for and the
// tile asked for, clipped to the image; and the tiles it needs.
int dec_setwindow(jpc_dec_t *dec) {
  dec->winxstart = dec->xstart;
  dec->winystart = dec->ystart;
  dec->winxend = dec->xend;
  dec->winyend = dec->yend;
  if (dec->hasarea) {
    dec->winxstart = std::max(dec->winxstart, dec->areaxstart);
    dec->winystart = std::max(dec->winystart, dec->areaystart);
    dec->winxend = std::min(dec->winxend, dec->areaxend);
    dec->winyend = std::min(dec->winyend, dec->areayend);
    if (dec->winxstart >= dec->winxend || dec->winystart >= dec->winyend) {
      lorq_eprintf("error: the area asked for (%lu,%lu,%lu,%lu) lies outside the image (%lu,%lu,%lu,%lu)\n",
                   static_cast<unsigned long>(dec->areaxstart), static_cast<unsigned long>(dec->areaystart),
                   static_cast<unsigned long>(dec->areaxend), static_cast<unsigned long>(dec->areayend),
                   static_cast<unsigned long>(dec->xstart), static_cast<unsigned long>(dec->ystart),
                   static_cast<unsigned long>(dec->xend), static_cast<unsigned long>(dec->yend));
      return -1;
    }
  }
  if (dec->tileno >= 0) {
    if (dec->tileno >= dec->numtiles) {
      lorq_eprintf("error: tile %d asked for, but the image has %d tiles\n", dec->tileno, dec->numtiles);
      return -1;
    }
    const jpc_dec_tile_t *t = &dec->tiles[dec->tileno];
    dec->winxstart = std::max(dec->winxstart, t->xstart);
    dec->winystart = std::max(dec->winystart, t->ystart);
    dec->winxend = std::min(dec->winxend, t->xend);
    dec->winyend = std::min(dec->winyend, t->yend);
    if (dec->winxstart >= dec->winxend || dec->winystart >= dec->winyend) {
      lorq_eprintf("error: the area asked for lies outside tile %d\n", dec->tileno);
      return -1;
    }
  }
  dec->numwantedleft = 0;
  for (int t = 0; t < dec->numtiles; ++t) {
    jpc_dec_tile_t *tile = &dec->tiles[t];
    tile->wanted = tile->xstart < dec->winxend && tile->xend > dec->winxstart && tile->ystart < dec->winyend &&
                   tile->yend > dec->winystart;
    dec->numwantedleft += tile->wanted;
  }
  // Decoding stops once the tiles of the window are complete, unless every
  // tile is wanted (then the code stream is read to its end as usual).
  if (dec->numwantedleft == dec->numtiles) dec->numwantedleft = -1;
  return 0;
}

// The size of the image produced (the window at the resolution asked for)
// is known now: refuses one beyond the sample limit before anything is
// built for it. Besides the image, decoding needs the coefficients of a
// tile (four bytes a sample, for the largest tile; only around the window
// when one is asked for) and the code-block data, which the input bounds.
int dec_checkneeds(jpc_dec_t *dec) {
  uint64_t numsamples = 0, storebytes = 0, tilesamples = 0;
  const uint64_t tw = std::min<uint64_t>(dec->tilewidth, dec->xend - dec->xstart);
  const uint64_t th = std::min<uint64_t>(dec->tileheight, dec->yend - dec->ystart);
  for (int c = 0; c < dec->numcomps; ++c) {
    const jpc_dec_cmpt_t &cmpt = dec->cmpts[c];
    const jpc_dec_rect_t w = jpc_dec_imagewin(dec, &cmpt);
    if (!w.empty()) {
      const uint64_t n = static_cast<uint64_t>(w.x1 - w.x0) * static_cast<uint64_t>(w.y1 - w.y0);
      numsamples += n;
      storebytes += n * static_cast<uint64_t>((cmpt.prec + 7) / 8);
    }
    const uint64_t margin = 64;
    const uint64_t cw = std::min<uint64_t>(tw / static_cast<uint64_t>(cmpt.hstep) + 1,
                                           w.empty() ? 0 : static_cast<uint64_t>(w.x1 - w.x0) + margin);
    const uint64_t ch = std::min<uint64_t>(th / static_cast<uint64_t>(cmpt.vstep) + 1,
                                           w.empty() ? 0 : static_cast<uint64_t>(w.y1 - w.y0) + margin);
    tilesamples += cw * ch;
  }
  const long inlen = lorq_stream_length(dec->in);
  const uint64_t work = 4 * tilesamples + (inlen > 0 ? static_cast<uint64_t>(inlen) : 0);
  return lorq_image_checkneeds(numsamples, storebytes, work) ? -1 : 0;
}

}  // namespace

int jpc_dec_process_siz(jpc_dec_t *dec, jpc_ms_t *ms) {
  const jpc_siz_t *siz = &ms->parms.siz;
  if (siz_check(siz)) return -1;
  if (dec_settilegrid(dec, siz)) return -1;
  if (dec_buildcmpts(dec, siz)) return -1;
  if (dec_buildtiles(dec)) return -1;
  if (dec_setwindow(dec)) return -1;
  if (dec_checkneeds(dec)) return -1;
  dec->state = JPC_MH;
  return 0;
}

namespace {

// The parameters that a main-header or tile-part header segment changes, or
// null after a message when such a segment is not allowed here (a tile-part
// after the first).
jpc_dec_cp_t *dec_curcp(jpc_dec_t *dec, const char *name) {
  if (dec->state == JPC_MH) return dec->cp;
  jpc_dec_tile_t *tile = dec->curtile;
  if (!tile || tile->partno != 0) {
    lorq_eprintf("error: %s marker segment in tile-part %d of tile %d (allowed only in the first)\n", name,
                 tile ? tile->partno : -1, tile ? static_cast<int>(tile - dec->tiles) : -1);
    return nullptr;
  }
  return tile->cp;
}

}  // namespace

int jpc_dec_process_cod(jpc_dec_t *dec, jpc_ms_t *ms) {
  jpc_dec_cp_t *cp = dec_curcp(dec, "COD");
  if (!cp) return -1;
  return jpc_dec_cp_setfromcod(cp, &ms->parms.cod);
}

int jpc_dec_process_coc(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (ms->parms.coc.compno >= dec->numcomps) {
    lorq_eprintf("error: invalid component number in COC marker segment\n");
    return -1;
  }
  jpc_dec_cp_t *cp = dec_curcp(dec, "COC");
  if (!cp) return -1;
  return jpc_dec_cp_setfromcoc(cp, &ms->parms.coc);
}

int jpc_dec_process_rgn(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (ms->parms.rgn.compno >= dec->numcomps) {
    lorq_eprintf("error: invalid component number in RGN marker segment\n");
    return -1;
  }
  jpc_dec_cp_t *cp = dec_curcp(dec, "RGN");
  if (!cp) return -1;
  return jpc_dec_cp_setfromrgn(cp, &ms->parms.rgn);
}

int jpc_dec_process_qcd(jpc_dec_t *dec, jpc_ms_t *ms) {
  jpc_dec_cp_t *cp = dec_curcp(dec, "QCD");
  if (!cp) return -1;
  return jpc_dec_cp_setfromqcd(cp, &ms->parms.qcd);
}

int jpc_dec_process_qcc(jpc_dec_t *dec, jpc_ms_t *ms) {
  if (ms->parms.qcc.compno >= dec->numcomps) {
    lorq_eprintf("error: invalid component number in QCC marker segment\n");
    return -1;
  }
  jpc_dec_cp_t *cp = dec_curcp(dec, "QCC");
  if (!cp) return -1;
  return jpc_dec_cp_setfromqcc(cp, &ms->parms.qcc);
}

int jpc_dec_process_poc(jpc_dec_t *dec, jpc_ms_t *ms) {
  const jpc_poc_t *poc = &ms->parms.poc;
  if (dec->state == JPC_MH) return jpc_dec_cp_setfrompoc(dec->cp, poc, 1);
  jpc_dec_tile_t *tile = dec->curtile;
  if (!tile) return -1;
  if (tile->partno == 0) return jpc_dec_cp_setfrompoc(tile->cp, poc, 1);
  if (!tile->pi) return -1;
  return jpc_pi_addpchgfrompoc(tile->pi, poc);
}

int jpc_dec_process_com(jpc_dec_t *, jpc_ms_t *) { return 0; }

int jpc_dec_process_crg(jpc_dec_t *, jpc_ms_t *) { return 0; }

int jpc_dec_process_cap(jpc_dec_t *, jpc_ms_t *ms) {
  // The capabilities segment announces the tools of later parts that the
  // stream uses: those of Part 15 (high-throughput code blocks) are decoded,
  // those of any other part are refused rather than decoded wrong.
  const uint32_t pcap = ms->parms.cap.pcap;
  if (pcap & ~JPC_CAP_PART15) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: code stream capabilities 0x%08x are not supported\n", static_cast<unsigned>(pcap));
    return -1;
  }
  return 0;
}

int jpc_dec_process_unk(jpc_dec_t *, jpc_ms_t *ms) {
  lorq_eprintf("warning: ignoring unknown marker segment\n");
  // The segment's contents are a diagnostic for debugging.
  if (lorq_getdbglevel() > 0) jpc_ms_eprint(ms);
  return 0;
}

namespace {

// The end of the main header (the first SOT): the image that receives the
// samples, and the packet headers of PPM split into one stream a tile-part.
int dec_endmainheader(jpc_dec_t *dec) {
  std::vector<lorq_image_cmptparm_t> parms(dec->numcomps);
  for (int c = 0; c < dec->numcomps; ++c) {
    const jpc_dec_cmpt_t *cmpt = &dec->cmpts[c];
    lorq_image_cmptparm_t &p = parms[c];
    // The window at the resolution asked for (the whole component when
    // nothing else is asked).
    const jpc_dec_rect_t w = jpc_dec_imagewin(dec, cmpt);
    if (w.empty()) {
      lorq_eprintf("error: the area asked for holds no sample of component %d\n", c);
      return -1;
    }
    p.tlx = 0;
    p.tly = 0;
    p.hstep = static_cast<lorq_image_coord_t>(cmpt->hstep);
    p.vstep = static_cast<lorq_image_coord_t>(cmpt->vstep);
    p.width = static_cast<lorq_image_coord_t>(w.x1 - w.x0);
    p.height = static_cast<lorq_image_coord_t>(w.y1 - w.y0);
    p.prec = cmpt->prec;
    p.sgnd = cmpt->sgnd;
  }
  if (!(dec->image = lorq_image_create(dec->numcomps, parms.data(), LORQ_CLRSPC_UNKNOWN))) {
    lorq_eprintf("error: cannot create an image of this geometry\n");
    return -1;
  }
  if (dec->ppmstab) {
    if (!(dec->pkthdrstreams = jpc_ppmstabtostreams(dec->ppmstab))) {
      lorq_eprintf("error: inconsistent packet headers in PPM marker segments\n");
      return -1;
    }
    jpc_ppxstab_destroy(dec->ppmstab);
    dec->ppmstab = nullptr;
  }
  return 0;
}

// Where the tile-part that the SOT segment ms starts ends in the stream's
// count of bytes read, 0 when it runs to the end of the code stream (its
// length 0).
int sot_settileend(jpc_dec_t *dec, const jpc_ms_t *ms) {
  const jpc_sot_t *sot = &ms->parms.sot;
  if (sot->len == 0) {
    dec->curtileendoff = 0;
    return 0;
  }
  // A tile-part holds at least its SOT segment and the SOD marker.
  if (sot->len < static_cast<uint32_t>(ms->len) + 4 + 2) {
    lorq_eprintf("error: invalid tile-part length in SOT marker segment\n");
    return -1;
  }
  dec->curtileendoff = lorq_stream_getrwcount(dec->in) - ms->len - 4 + static_cast<long>(sot->len);
  return 0;
}

// The tile of a SOT segment, made current, if its tile-part comes in order
// and within the number announced; else null after a message.
jpc_dec_tile_t *sot_tile(jpc_dec_t *dec, const jpc_sot_t *sot) {
  if (sot->tileno >= dec->numtiles) {
    lorq_eprintf("error: invalid tile number in SOT marker segment\n");
    return nullptr;
  }
  jpc_dec_tile_t *tile = &dec->tiles[sot->tileno];
  dec->curtile = tile;
  if (sot->partno != tile->partno) {
    lorq_eprintf("error: tile-part %d of tile %d out of order (part %d expected)\n", sot->partno, sot->tileno,
                 tile->partno);
    return nullptr;
  }
  if (tile->numparts > 0 && sot->partno >= tile->numparts) {
    lorq_eprintf("error: tile %d has more tile-parts than the %d announced\n", sot->tileno, tile->numparts);
    return nullptr;
  }
  if (tile->numparts == 0 && sot->numparts > 0) tile->numparts = sot->numparts + dec->tpcountextra;
  return tile;
}

// Drops the PPM packet headers of a tile-part that is passed over.
int dec_droppkthdrs(jpc_dec_t *dec) {
  if (!dec->pkthdrstreams) return 0;
  lorq_stream_t *hs = jpc_streamlist_remove(dec->pkthdrstreams, 0);
  if (!hs) return -1;
  lorq_stream_close(hs);
  return 0;
}

// Passes over the tile-part of a tile outside the window by its length (by
// seeking where the stream allows it); the tile never gets a tree. Its
// packet headers from PPM go with it. With the tile-part index, the
// unwanted tile-parts that follow go in the same skip, without reading
// their headers.
int sot_skip(jpc_dec_t *dec, jpc_dec_tile_t *tile, const jpc_sot_t *sot) {
  if (dec_droppkthdrs(dec)) return -1;
  long n = dec->curtileendoff - lorq_stream_getrwcount(dec->in);
  ++tile->partno;
  const int first = ++dec->tpno;
  if (dec->tlmok && dec->tpno - 1 < dec->numtlm && dec->tlmtiles[dec->tpno - 1] == sot->tileno &&
      dec->tlmlens[dec->tpno - 1] == sot->len) {
    while (dec->tpno < dec->numtlm && dec->tlmtiles[dec->tpno] < static_cast<uint32_t>(dec->numtiles) &&
           dec->tlmlens[dec->tpno] >= 14 && !dec->tiles[dec->tlmtiles[dec->tpno]].wanted &&
           dec->tiles[dec->tlmtiles[dec->tpno]].state == JPC_TILE_INIT && n < LONG_MAX / 2) {
      if (dec_droppkthdrs(dec)) return -1;
      n += dec->tlmlens[dec->tpno];
      ++dec->tiles[dec->tlmtiles[dec->tpno]].partno;
      ++dec->tpno;
    }
  }
  if (lorq_getdbglevel() > 0)
    lorq_eprintf("tile-part of tile %d skipped (%ld bytes with the %d unwanted tile-parts after it)\n",
                 static_cast<int>(sot->tileno), n, dec->tpno - first);
  if (n < 0 || lorq_stream_skip(dec->in, n) != n) {
    lorq_eprintf("error: tile-part extends beyond the end of the code stream\n");
    return -1;
  }
  dec->curtile = nullptr;
  dec->state = JPC_TPHSOT;
  return 0;
}

// Starts a tile-part that is decoded: the tile's own coding parameters at
// its first, the PPT and PLT state of the part.
int sot_startpart(jpc_dec_t *dec, jpc_dec_tile_t *tile, const jpc_sot_t *sot) {
  ++dec->tpno;
  if (tile->pptstab) {
    jpc_ppxstab_destroy(tile->pptstab);
    tile->pptstab = nullptr;
  }
  // The packet lengths of this tile-part, if it has PLT, follow those of
  // the tile-parts before.
  tile->pltstart = tile->numpktlens;
  switch (tile->state) {
    case JPC_TILE_INIT:
    {
      tile->state = JPC_TILE_ACTIVE;
      const uint64_t cpsize = sizeof(jpc_dec_cp_t) + sizeof(jpc_dec_ccp_t) * static_cast<uint64_t>(dec->numcomps);
      if (dec->treemem > JPC_DEC_MAXTREEMEM - std::min(cpsize, JPC_DEC_MAXTREEMEM)) {
        lorq_fail(LORQ_ERR_LIMIT, "error: too many tiles in progress at once\n");
        return -1;
      }
      if (!(tile->cp = jpc_dec_cp_copy(dec->cp))) return -1;
      tile->treemem += cpsize;
      dec->treemem += cpsize;
      jpc_dec_cp_resetflags(tile->cp);
      break;
    }
    case JPC_TILE_ACTIVE: break;
    default:
      lorq_eprintf("error: tile %d has data after its last tile-part\n", sot->tileno);
      return -1;
  }
  dec->state = JPC_TPH;
  return 0;
}

}  // namespace

int jpc_dec_process_sot(jpc_dec_t *dec, jpc_ms_t *ms) {
  const jpc_sot_t *sot = &ms->parms.sot;
  if (dec->state == JPC_MH && dec_endmainheader(dec)) return -1;
  if (sot_settileend(dec, ms)) return -1;
  jpc_dec_tile_t *tile = sot_tile(dec, sot);
  if (!tile) return -1;
  if (!tile->wanted && dec->curtileendoff > 0 && tile->state != JPC_TILE_ACTIVE) return sot_skip(dec, tile, sot);
  return sot_startpart(dec, tile, sot);
}

namespace {

// Whether a tile-part of tile tileno with index numparts follows the
// current one (whose end is known), found by walking the SOT segments of
// the tile-parts after it by their lengths. The stream is left where it
// was; a stream that cannot seek gives false.
bool superfluous_tilepart_follows(jpc_dec_t *dec, int tileno, int numparts) {
  lorq_stream_t *in = dec->in;
  if (dec->curtileendoff <= 0 || !lorq_stream_isseekable(in)) return false;
  const long pos = lorq_stream_tell(in);
  const long rwcnt = lorq_stream_getrwcount(in);
  if (pos < 0) return false;
  bool found = false;
  // The walk starts at the end of the current tile-part, which may lie
  // beyond what the packets read.
  long next = pos + (dec->curtileendoff - rwcnt);
  for (int n = 0; n < 65536 && !found; ++n) {
    uint8_t b[12];
    if (lorq_stream_seek(in, next, SEEK_SET) < 0 || lorq_stream_read(in, b, 12) != 12) break;
    if (b[0] != 0xff || b[1] != 0x90 || b[2] != 0 || b[3] != 10) break;
    const int t = b[4] << 8 | b[5];
    const uint32_t len = static_cast<uint32_t>(b[6]) << 24 | b[7] << 16 | b[8] << 8 | b[9];
    if (t == tileno && b[10] == numparts) found = true;
    if (len < 14) break;
    next += static_cast<long>(len);
  }
  lorq_stream_seek(in, pos, SEEK_SET);
  lorq_stream_setrwcount(in, rwcnt);
  return found;
}

}  // namespace

int jpc_dec_process_sod(jpc_dec_t *dec, jpc_ms_t *) {
  jpc_dec_tile_t *tile = dec->curtile;
  if (!tile) return -1;
  const int tileno = static_cast<int>(tile - dec->tiles);
  if (tile->partno == 0) {
    if (!jpc_dec_cp_isvalid(tile->cp)) {
      lorq_eprintf("error: incomplete or invalid coding parameters for tile %d\n", tileno);
      return -1;
    }
    if (jpc_dec_cp_prepare(tile->cp)) {
      lorq_eprintf("error: invalid quantisation step sizes for tile %d\n", tileno);
      return -1;
    }
    if (jpc_dec_tileinit(dec, tile)) return -1;
  }
  if (dec->pkthdrstreams) {
    lorq_stream_t *s = jpc_streamlist_remove(dec->pkthdrstreams, 0);
    if (!s) return -1;
    if (tile->pkthdrstream) lorq_stream_close(tile->pkthdrstream);
    tile->pkthdrstream = s;
  }
  if (tile->pptstab) {
    if (!tile->pkthdrstream && !(tile->pkthdrstream = lorq_stream_memopen(nullptr, 0))) return -1;
    const long pos = lorq_stream_tell(tile->pkthdrstream);
    if (pos < 0 || lorq_stream_seek(tile->pkthdrstream, 0, SEEK_END) < 0) return -1;
    if (jpc_pptstabwrite(tile->pkthdrstream, tile->pptstab)) return -1;
    if (lorq_stream_seek(tile->pkthdrstream, pos, SEEK_SET) < 0) return -1;
    jpc_ppxstab_destroy(tile->pptstab);
    tile->pptstab = nullptr;
  }
  if (lorq_getdbglevel() >= 10) jpc_dec_dump(dec, stderr);
  lorq_stream_t *hdrs = tile->pkthdrstream ? tile->pkthdrstream : dec->in;
  if (jpc_dec_decodepkts(dec, hdrs, dec->in)) {
    if (lorq_stream_eof(dec->in) || lorq_stream_eof(hdrs)) {
      lorq_eprintf("error: code stream truncated in tile %d\n", tileno);
    } else {
      lorq_eprintf("error: corrupt packet in tile %d\n", tileno);
    }
    lorq_eprintf("jpc_dec_decodepkts failed\n");
    return -1;
  }
  if (dec->curtileendoff > 0) {
    const long curoff = lorq_stream_getrwcount(dec->in);
    if (curoff < dec->curtileendoff) {
      const unsigned long n = static_cast<unsigned long>(dec->curtileendoff - curoff);
      lorq_eprintf("warning: ignoring trailing garbage (%lu bytes)\n", n);
      for (unsigned long i = 0; i < n; ++i) {
        if (lorq_stream_getc(dec->in) == EOF) {
          lorq_eprintf("error: code stream truncated in tile %d\n", tileno);
          lorq_eprintf("read error\n");
          return -1;
        }
      }
    } else if (curoff > dec->curtileendoff) {
      lorq_eprintf("warning: not enough tile data (%lu bytes)\n",
                   static_cast<unsigned long>(curoff - dec->curtileendoff));
    }
  }
  if (tile->numparts > 0 && tile->partno == tile->numparts - 1 && !dec->tpcountchecked) {
    dec->tpcountchecked = true;
    if (superfluous_tilepart_follows(dec, static_cast<int>(tile - dec->tiles), tile->numparts)) {
      // Some encoders count the tile-parts one short: every tile then has
      // one more, and those that do not are complete at the end.
      lorq_eprintf("warning: tile-part index equals the announced number of tile-parts; one more accepted\n");
      dec->tpcountextra = 1;
      for (int t = 0; t < dec->numtiles; ++t)
        if (dec->tiles[t].numparts > 0) ++dec->tiles[t].numparts;
    }
  }
  const bool last = tile->numparts > 0 && tile->partno == tile->numparts - 1;
  if (last && jpc_dec_tilequeue(dec, tile)) return -1;
  dec->curtile = nullptr;
  ++tile->partno;
  dec->state = JPC_TPHSOT;
  if (last && tile->wanted && dec->numwantedleft > 0 && --dec->numwantedleft == 0) {
    // Every tile of the window is complete: the rest of the code stream is
    // not needed.
    if (lorq_getdbglevel() > 0) lorq_eprintf("the tiles of the window are complete: decoding stops\n");
    return jpc_dec_process_eoc(dec, nullptr);
  }
  return 0;
}

int jpc_dec_process_eoc(jpc_dec_t *dec, jpc_ms_t *) {
  // Tiles of the window that never received a tile-part stay empty (zero
  // samples): say so. (A stream without any tile-part never gets here: EOC
  // is refused in the main header.) Tiles outside the window are passed over
  // and do not count.
  int missing = 0, wanted = 0;
  for (int t = 0; t < dec->numtiles; ++t) {
    wanted += dec->tiles[t].wanted;
    missing += dec->tiles[t].wanted && dec->tiles[t].state == JPC_TILE_INIT;
  }
  if (missing > 0) lorq_eprintf("warning: %d of %d tiles missing\n", missing, wanted);
  if (jpc_dec_tileflush(dec)) return -1;
  for (int t = 0; t < dec->numtiles; ++t) {
    jpc_dec_tile_t *tile = &dec->tiles[t];
    if (tile->state == JPC_TILE_ACTIVE) {
      if (jpc_dec_tilequeue(dec, tile)) return -1;
    } else {
      jpc_dec_tilefini(dec, tile);
    }
  }
  if (jpc_dec_tileflush(dec)) return -1;
  dec->state = JPC_MT;
  return 1;
}
