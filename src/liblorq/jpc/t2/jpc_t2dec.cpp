// Tier-2 decoder: packet headers and packet bodies of the tile-parts.

#include "jpc/t2/jpc_t2dec.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "jpc/cs/jpc_cs.h"
#include "jpc/cs/jpc_math.h"
#include "jpc/t1/jpc_blkcoder.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t2/jpc_tagtree.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"

namespace {

// Closes the packet-header bit reader on every path out of the header.
struct bitstream_closer {
  jpc_bitstream_t *bs;
  ~bitstream_closer() {
    if (bs) jpc_bitstream_close(bs);
  }
  int close() {
    int ret = jpc_bitstream_close(bs);
    bs = nullptr;
    return ret;
  }
};

struct ms_closer {
  jpc_ms_t *ms;
  ~ms_closer() {
    if (ms) jpc_ms_destroy(ms);
  }
};

// Appends n bytes of the packet body to the segment's data. The first
// contribution is allocated to size, as most segments get all their bytes in
// one packet; later ones grow the buffer by half again. 0, or -1 when memory
// runs out or the body is short.
int append_bytes(jpc_dec_seg_t *seg, lorq_stream_t *in, int n) {
  if (n > INT_MAX - seg->len) return -1;
  const int need = seg->len + n;
  if (need > seg->cap) {
    int cap = need;
    if (seg->cap > 0) cap = static_cast<int>(std::min<int64_t>(INT_MAX, std::max<int64_t>(need, seg->cap + seg->cap / 2)));
    auto *data = static_cast<unsigned char *>(lorq_realloc(seg->data, static_cast<size_t>(cap)));
    if (!data) return -1;
    seg->data = data;
    seg->cap = cap;
  }
  if (lorq_stream_read(in, seg->data + seg->len, n) != n) return -1;
  seg->len = need;
  return 0;
}

// Calls fn(cblk) for every code block of the packet's precinct, in band
// order then raster order; stops at the first nonzero result and returns it.
// Precincts outside the window get their code blocks here, when a header of
// theirs is read for the first time.
template <class Fn>
int for_each_cblk(jpc_t2dec_state_t *dec, jpc_dec_tile_t *tile, jpc_dec_rlvl_t *rlvl, int prcno, Fn fn) {
  if (!rlvl->bands) return 0;
  for (int bandno = 0; bandno < rlvl->numbands; ++bandno) {
    jpc_dec_band_t *band = &rlvl->bands[bandno];
    if (!band->prcs) continue;
    jpc_dec_prc_t *prc = &band->prcs[prcno];
    if (!prc->cblks && jpc_dec_prc_build(&dec->treemem, tile, rlvl, band, prc)) return -1;
    if (!prc->cblks) continue;
    if (!prc->incltagtree || !prc->numimsbstagtree) return -1;
    for (int cblkno = 0; cblkno < prc->numcblks; ++cblkno) {
      if (int ret = fn(prc, cblkno, &prc->cblks[cblkno])) return ret;
    }
  }
  return 0;
}

// Whether any sample of the packet's precinct is reconstructed.
bool prc_wanted(const jpc_dec_rlvl_t *rlvl, int prcno) {
  if (!rlvl->bands) return false;
  for (int bandno = 0; bandno < rlvl->numbands; ++bandno) {
    const jpc_dec_band_t *band = &rlvl->bands[bandno];
    if (band->prcs && band->prcs[prcno].wanted) return true;
  }
  return false;
}

// Skips n bytes of the stream; 0, or -1 when fewer are available.
int skip_bytes(lorq_stream_t *in, int64_t n) {
  if (n <= 0) return 0;
  if (n > LONG_MAX) return -1;
  return lorq_stream_skip(in, static_cast<long>(n)) == n ? 0 : -1;
}

// Header fields of one code block in one packet. Returns 0, or -1 when the
// header is truncated or corrupt. bodylen accumulates the announced bytes.
int decode_cblk_header(jpc_bitstream_t *bs, jpc_dec_prc_t *prc, int cblkno, jpc_dec_cblk_t *cblk, int lyrno,
                       bool discard, int bypass, int termall, bool ht, int64_t *bodylen) {
  const bool first = cblk->numpasses == 0;
  // A block without samples in the window keeps no data: its bytes are
  // passed over.
  discard = discard || !cblk->data;
  cblk->discardcnt = 0;
  int included;
  if (first) {
    jpc_tagtreenode_t *leaf = jpc_tagtree_getleaf(prc->incltagtree, cblkno);
    included = jpc_tagtree_decode(prc->incltagtree, leaf, lyrno + 1, bs);
  } else {
    included = jpc_bitstream_getbit(bs);
  }
  if (included < 0 || jpc_bitstream_eof(bs)) return -1;
  if (!included) return 0;

  if (first) {
    // The number of missing bit planes: the first threshold the leaf lies
    // below, minus one.
    jpc_tagtreenode_t *leaf = jpc_tagtree_getleaf(prc->numimsbstagtree, cblkno);
    int t = 1;
    for (;;) {
      const int ret = jpc_tagtree_decode(prc->numimsbstagtree, leaf, t, bs);
      if (ret < 0 || jpc_bitstream_eof(bs)) return -1;
      if (ret) break;
      if (t > JPC_T2DEC_MAXBPS) return -1;
      ++t;
    }
    cblk->numimsbs = t - 1;
    cblk->firstpassno = 3 * cblk->numimsbs;
  }

  const int numnewpasses = jpc_getnumnewpasses(bs);
  if (numnewpasses < 0) return -1;
  // firstpassno + numpasses stays within the passes the bit planes allow, so
  // pass numbers and segment capacities below never overflow.
  if (cblk->numpasses > JPC_T2DEC_MAXPASSES - cblk->firstpassno - numnewpasses) return -1;

  // Lblock increment. Segment lengths take numlenbits + floorlog2(n) bits,
  // and a length wider than 31 bits cannot be read.
  const int inc = jpc_getcommacode(bs);
  if (inc < 0 || inc > 31 - cblk->numlenbits) return -1;
  cblk->numlenbits += inc;

  jpc_dec_seg_t *seg = cblk->curseg;
  int left = numnewpasses;
  int passno = cblk->firstpassno + cblk->numpasses;
  // High-throughput blocks: the passes up to the last cleanup pass of the
  // contribution (the earlier ones placeholders without data) form one
  // cleanup segment, the refinement passes after it a refinement segment
  // of at most two passes that a later contribution may complete.
  int htcup = 0;
  if (ht) {
    const int rel = passno - cblk->firstpassno;
    const int last = rel + numnewpasses - 1;
    const int lastcup = last - last % 3;
    if (lastcup >= rel) htcup = lastcup - rel + 1;
    seg = cblk->segs.tail;
    if (htcup > 0 || !seg || seg->type != JPC_SEG_HTREF || seg->numpasses >= seg->maxpasses) seg = nullptr;
  }
  bool firstseg = true;
  long lastcuplen = -1;
  while (left > 0) {
    if (ht) {
      int n, maxpasses, type;
      if (htcup > 0) {
        n = maxpasses = htcup;
        type = JPC_SEG_HTCUP;
        htcup = 0;
      } else {
        type = JPC_SEG_HTREF;
        const int r = (passno - cblk->firstpassno) % 3;
        maxpasses = r == 0 ? 2 : 3 - r;
        n = std::min(left, maxpasses);
      }
      if (!discard && !seg) {
        seg = jpc_seg_alloc();
        if (!seg) return -1;
        jpc_seglist_insert(&cblk->segs, cblk->segs.tail, seg);
        seg->passno = passno;
        seg->type = type;
        seg->maxpasses = maxpasses;
      }
      if (!discard && firstseg) cblk->curseg = seg;
      firstseg = false;
      // After an empty (placeholder) cleanup segment in the same packet,
      // the refinement length takes only the bits that make both lengths
      // together numlenbits + floorlog2 of all the new passes wide.
      int nbits = cblk->numlenbits + jpc_floorlog2(n);
      if (type == JPC_SEG_HTREF && lastcuplen == 0)
        nbits = jpc_floorlog2(numnewpasses) - jpc_floorlog2(numnewpasses - n);
      if (nbits > 31) return -1;
      const long len = jpc_bitstream_getbits(bs, nbits);
      if (len < 0 || jpc_bitstream_eof(bs)) return -1;
      if (type == JPC_SEG_HTCUP) lastcuplen = len;
      if (discard) {
        cblk->discardcnt += len;
      } else {
        seg->lyrno = lyrno;
        seg->numpasses += n;
        seg->cnt = static_cast<int>(len);
        seg = nullptr;
      }
      *bodylen += len;
      left -= n;
      passno += n;
      continue;
    }
    const int maxpasses = JPC_SEGPASSCNT(passno, cblk->firstpassno, 10000, bypass, termall);
    if (maxpasses <= 0) return -1;
    if (!discard && !seg) {
      seg = jpc_seg_alloc();
      if (!seg) return -1;
      jpc_seglist_insert(&cblk->segs, cblk->segs.tail, seg);
      if (!cblk->curseg) cblk->curseg = seg;
      seg->passno = passno;
      seg->type = JPC_SEGTYPE(passno, cblk->firstpassno, bypass);
      seg->maxpasses = maxpasses;
    }
    const int n = std::min(left, maxpasses);
    const int nbits = cblk->numlenbits + jpc_floorlog2(n);
    if (nbits > 31) return -1;
    const long len = jpc_bitstream_getbits(bs, nbits);
    if (len < 0 || jpc_bitstream_eof(bs)) return -1;
    if (discard) {
      cblk->discardcnt += len;
    } else {
      seg->lyrno = lyrno;
      seg->numpasses += n;
      seg->cnt = static_cast<int>(len);
      seg = seg->next;
    }
    *bodylen += len;
    left -= n;
    passno += n;
  }
  cblk->numpasses += numnewpasses;
  return 0;
}

}  // namespace

int jpc_dec_lookahead(lorq_stream_t *in) {
  const int c1 = lorq_stream_getc(in);
  if (c1 < 0) return -1;
  const int c2 = lorq_stream_getc(in);
  if (c2 < 0) {
    lorq_stream_ungetc(in, c1);
    return -1;
  }
  if (lorq_stream_ungetc(in, c2) || lorq_stream_ungetc(in, c1)) return -1;
  const int x = (c1 << 8) | c2;
  return x >= 0xff80 ? x : 0;
}

int jpc_getcommacode(jpc_bitstream_t *in) {
  int n = 0;
  for (;;) {
    const int b = jpc_bitstream_getbit(in);
    if (b < 0 || jpc_bitstream_eof(in)) return -1;
    if (!b) return n;
    if (++n >= 32) return -1;
  }
}

int jpc_getnumnewpasses(jpc_bitstream_t *in) {
  int ret;
  if (!jpc_bitstream_getbit(in)) {
    ret = 1;
  } else if (!jpc_bitstream_getbit(in)) {
    ret = 2;
  } else {
    const long v = jpc_bitstream_getbits(in, 2);
    if (v < 0) return -1;
    if (v < 3) {
      ret = 3 + static_cast<int>(v);
    } else {
      const long w = jpc_bitstream_getbits(in, 5);
      if (w < 0) return -1;
      if (w < 31) {
        ret = 6 + static_cast<int>(w);
      } else {
        const long z = jpc_bitstream_getbits(in, 7);
        if (z < 0) return -1;
        ret = 37 + static_cast<int>(z);
      }
    }
  }
  // Past the end of the data every bit reads as 1.
  return jpc_bitstream_eof(in) ? -1 : ret;
}

int jpc_dec_decodepkt(jpc_t2dec_state_t *dec, lorq_stream_t *pkthdrstream, lorq_stream_t *in, int compno,
                      int rlvlno, int prcno, int lyrno, long pktlen) {
  jpc_dec_tile_t *tile = dec->curtile;
  if (!tile || !tile->cp || !tile->tcomps || compno < 0 || compno >= dec->numcomps ||
      compno >= tile->cp->numcomps)
    return -1;
  jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
  if (rlvlno < 0 || rlvlno >= tcomp->numrlvls || !tcomp->rlvls) return -1;
  jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[rlvlno];
  if (prcno < 0 || prcno >= rlvl->numprcs || lyrno < 0) return -1;
  const jpc_dec_ccp_t *ccp = &tile->cp->ccps[compno];
  const int bypass = (ccp->cblkctx & JPC_COX_LAZY) != 0;
  const int termall = (ccp->cblkctx & JPC_COX_TERMALL) != 0;
  const bool ht = (jpc_blkcoder_decstyle(ccp->cblkctx, ccp->roishift) & JPC_COX_HT) != 0;
  const bool discard = lyrno >= dec->maxlyrs;
  const int dbg = lorq_getdbglevel();

  // A packet that contributes nothing to the window, or to the layers kept,
  // is passed over by its length when PLT gives it and the header is in the
  // tile data (a packet of a precinct outside the window, or of a level
  // above the one asked for, is never needed later either).
  if (pktlen >= 0 && pkthdrstream == in && (discard || rlvlno > tcomp->toprlvl || !prc_wanted(rlvl, prcno))) {
    if (dbg > 0) lorq_eprintf("packet skipped by its length (%ld bytes)\n", pktlen);
    return skip_bytes(in, pktlen);
  }

  if ((tile->cp->csty & JPC_COD_SOP) && jpc_dec_lookahead(in) == JPC_MS_SOP) {
    ms_closer sop{jpc_getms(in, dec->cstate)};
    if (!sop.ms) return -1;
    if (sop.ms->id != JPC_MS_SOP) {
      lorq_eprintf("error: missing SOP marker segment\n");
      return -1;
    }
  }

  const long hdroffstart = lorq_stream_getrwcount(pkthdrstream);
  bitstream_closer bs{jpc_bitstream_sopen(pkthdrstream, "r")};
  if (!bs.bs) return -1;
  const int present = jpc_bitstream_getbit(bs.bs);
  if (present < 0 || jpc_bitstream_eof(bs.bs)) return -1;

  int64_t bodylen = 0;
  if (present) {
    const int ret = for_each_cblk(dec, tile, rlvl, prcno, [&](jpc_dec_prc_t *prc, int cblkno, jpc_dec_cblk_t *cblk) {
      return decode_cblk_header(bs.bs, prc, cblkno, cblk, lyrno, discard, bypass, termall, ht, &bodylen);
    });
    if (ret) return -1;
  }
  // The padding bits after the header should be zero; other decoders
  // accept any value, and so does this one.
  jpc_bitstream_inalign(bs.bs, 0, 0);
  if (bs.close()) return -1;
  if (dbg >= 5) {
    lorq_eprintf("hdrlen=%lu bodylen=%lu \n",
                 static_cast<unsigned long>(lorq_stream_getrwcount(pkthdrstream) - hdroffstart),
                 static_cast<unsigned long>(bodylen));
  }

  if ((tile->cp->csty & JPC_COD_EPH) && jpc_dec_lookahead(pkthdrstream) == JPC_MS_EPH) {
    ms_closer eph{jpc_getms(pkthdrstream, dec->cstate)};
    if (!eph.ms) {
      lorq_eprintf("error: cannot get (EPH) marker segment\n");
      return -1;
    }
    if (eph.ms->id != JPC_MS_EPH) {
      lorq_eprintf("error: missing EPH marker segment\n");
      return -1;
    }
  }

  if (dbg > 0) lorq_eprintf("packet body offset=%06ld\n", lorq_stream_getrwcount(in));

  if (discard) return skip_bytes(in, bodylen);

  if (!present) return 0;
  // The bytes of blocks outside the window, passed over in one step up to
  // the next block that keeps its data.
  int64_t skip = 0;
  const int ret = for_each_cblk(dec, tile, rlvl, prcno, [&](jpc_dec_prc_t *, int, jpc_dec_cblk_t *cblk) {
    if (!cblk->data) {
      skip += cblk->discardcnt;
      cblk->discardcnt = 0;
      return 0;
    }
    if (skip > 0 && skip_bytes(in, skip)) return -1;
    skip = 0;
    for (jpc_dec_seg_t *seg = cblk->curseg; seg; seg = seg->next) {
      if (seg->cnt > 0 && append_bytes(seg, in, seg->cnt)) return -1;
      seg->cnt = 0;
      if (seg->numpasses >= seg->maxpasses) {
        seg->complete = 1;
        cblk->curseg = seg->next;
      }
    }
    return 0;
  });
  if (ret || skip_bytes(in, skip)) return -1;
  return 0;
}

namespace {

// Whether no packet from the iterator's current one to the end of the tile
// contributes anything: in the orders with the resolution level outermost,
// once it passes the highest level kept; in layer order, once it reaches the
// layer limit. Only without progression changes, with the headers in the
// tile data and a known tile-part length.
bool rest_unneeded(const jpc_t2dec_state_t *dec, const jpc_dec_tile_t *tile, const jpc_pi_t *pi, bool inlinehdrs) {
  if (!inlinehdrs || dec->curtileendoff <= 0 || lorq_stream_getrwcount(dec->in) > dec->curtileendoff) return false;
  if (pi->pchglist && jpc_pchglist_numpchgs(pi->pchglist) > 0) return false;
  const int prg = jpc_pi_prg(pi);
  if (prg == JPC_COD_LRCPPRG) return jpc_pi_lyrno(pi) >= dec->maxlyrs;
  if (prg != JPC_COD_RLCPPRG && prg != JPC_COD_RPCLPRG) return false;
  int top = -1;
  for (int c = 0; c < dec->numcomps; ++c) top = std::max(top, tile->tcomps[c].toprlvl);
  return jpc_pi_rlvlno(pi) > top;
}

}  // namespace

int jpc_dec_decodepkts(jpc_t2dec_state_t *dec, lorq_stream_t *pkthdrstream, lorq_stream_t *in) {
  jpc_dec_tile_t *tile = dec->curtile;
  if (!tile || !tile->pi) return -1;
  jpc_pi_t *pi = tile->pi;
  int partpktno = 0;  // packets of this tile-part so far
  for (;;) {
    if (!tile->pkthdrstream || lorq_stream_peekc(tile->pkthdrstream) < 0) {
      switch (jpc_dec_lookahead(in)) {
        case JPC_MS_SOT:
        case JPC_MS_EOC: return 0;
        case JPC_MS_SOP:
        case JPC_MS_EPH:
        case 0: break;
        case -1:
          // Fewer than two bytes are left. One byte is packet data inside the
          // tile-part, or past its end what the marker loop must judge.
          if (lorq_stream_peekc(in) >= 0) {
            if (dec->curtileendoff > 0 && lorq_stream_getrwcount(in) >= dec->curtileendoff) return 0;
            break;
          }
          // The code stream ends here. That is the end of the tile-part when
          // its length says so, or, for one that runs to the end of the
          // code stream, when no packet is left; otherwise data are missing.
          if (!lorq_stream_eof(in)) return -1;
          if (dec->curtileendoff > 0) return lorq_stream_getrwcount(in) == dec->curtileendoff ? 0 : -1;
          return jpc_pi_next(pi) ? 0 : -1;
        default: return -1;
      }
    }
    // Every packet read: what is left of the tile-part is skipped by the
    // caller (with a warning) where its length is known.
    if (jpc_pi_next(pi)) return dec->curtileendoff > 0 ? 0 : 1;
    if (rest_unneeded(dec, tile, pi, pkthdrstream == in)) {
      // Every packet from here on lies above the levels kept or at or above
      // the layer limit: the rest of the tile-part is passed over by its
      // length.
      const long n = dec->curtileendoff - lorq_stream_getrwcount(in);
      if (lorq_getdbglevel() > 0) lorq_eprintf("rest of the tile-part skipped (%ld bytes)\n", n);
      return skip_bytes(in, n);
    }
    if (dec->maxpkts >= 0 && dec->numpkts >= dec->maxpkts) {
      lorq_eprintf("warning: stopping decode prematurely as requested\n");
      // The packets left unread were asked for: they are passed over by the
      // tile-part's length, without a warning about trailing data.
      return dec->curtileendoff > 0 ? skip_bytes(in, dec->curtileendoff - lorq_stream_getrwcount(in)) : 0;
    }
    if (lorq_getdbglevel() > 0) {
      lorq_eprintf("packet offset=%08ld prg=%d cmptno=%02d rlvlno=%02d prcno=%03d lyrno=%02d\n",
                   lorq_stream_getrwcount(in), jpc_pi_prg(pi), jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi),
                   jpc_pi_prcno(pi), jpc_pi_lyrno(pi));
    }
    const int lenno = tile->pltstart + partpktno;
    const long pktlen = lenno < tile->numpktlens ? static_cast<long>(tile->pktlens[lenno]) : -1;
    if (jpc_dec_decodepkt(dec, pkthdrstream, in, jpc_pi_cmptno(pi), jpc_pi_rlvlno(pi), jpc_pi_prcno(pi),
                          jpc_pi_lyrno(pi), pktlen))
      return -1;
    ++dec->numpkts;
    ++partpktno;
  }
}

jpc_pi_t *jpc_dec_pi_create(jpc_t2dec_state_t *dec, jpc_dec_tile_t *tile) {
  jpc_pi_t *pi = jpc_pi_create0();
  if (!pi) return nullptr;
  auto fail = [pi]() -> jpc_pi_t * {
    jpc_pi_destroy(pi);
    return nullptr;
  };
  pi->numcomps = dec->numcomps;
  if (pi->numcomps > 0) {
    pi->picomps = static_cast<jpc_picomp_t *>(lorq_calloc(pi->numcomps, sizeof(jpc_picomp_t)));
    if (!pi->picomps) return fail();
  }
  pi->maxrlvls = 0;
  for (int compno = 0; compno < pi->numcomps; ++compno) {
    jpc_picomp_t *picomp = &pi->picomps[compno];
    const jpc_dec_tcomp_t *tcomp = &tile->tcomps[compno];
    picomp->hsamp = static_cast<int>(dec->cmpts[compno].hstep);
    picomp->vsamp = static_cast<int>(dec->cmpts[compno].vstep);
    if (tcomp->numrlvls > 0) {
      picomp->pirlvls = static_cast<jpc_pirlvl_t *>(lorq_calloc(tcomp->numrlvls, sizeof(jpc_pirlvl_t)));
      if (!picomp->pirlvls) return fail();
    }
    picomp->numrlvls = tcomp->numrlvls;
    for (int rlvlno = 0; rlvlno < picomp->numrlvls; ++rlvlno) {
      jpc_pirlvl_t *pirlvl = &picomp->pirlvls[rlvlno];
      const jpc_dec_rlvl_t *rlvl = &tcomp->rlvls[rlvlno];
      pirlvl->numprcs = rlvl->numprcs;
      if (pirlvl->numprcs > 0) {
        // calloc: every layer counter starts at 0.
        pirlvl->prclyrnos = static_cast<int *>(lorq_calloc(pirlvl->numprcs, sizeof(int)));
        if (!pirlvl->prclyrnos) return fail();
      }
      pirlvl->prcwidthexpn = rlvl->prcwidthexpn;
      pirlvl->prcheightexpn = rlvl->prcheightexpn;
      pirlvl->numhprcs = rlvl->numhprcs;
    }
    pi->maxrlvls = std::max(pi->maxrlvls, picomp->numrlvls);
  }
  pi->numlyrs = tile->cp->numlyrs;
  pi->xstart = static_cast<int>(tile->xstart);
  pi->ystart = static_cast<int>(tile->ystart);
  pi->xend = static_cast<int>(tile->xend);
  pi->yend = static_cast<int>(tile->yend);

  pi->defaultpchg.prgord = tile->cp->prgord;
  pi->defaultpchg.rlvlnostart = 0;
  pi->defaultpchg.rlvlnoend = static_cast<uint8_t>(std::min(pi->maxrlvls, 255));
  pi->defaultpchg.compnostart = 0;
  pi->defaultpchg.compnoend = static_cast<uint16_t>(std::min(pi->numcomps, 65535));
  pi->defaultpchg.lyrnoend = static_cast<uint16_t>(pi->numlyrs);
  pi->pchg = nullptr;
  pi->pchgno = -1;
  pi->valid = 0;
  return pi;
}
