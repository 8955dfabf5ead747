// Tier-2 encoder: packet headers (inclusion and missing bit planes through
// tag trees, new pass counts, Lblock increments, codeword-segment lengths),
// packet bodies copied from the code blocks' streams, SOP/EPH markers and the
// tier-2 state of rate control.
#include "jpc/t2/jpc_t2enc.h"

#include <algorithm>
#include <memory>

#include "jpc/cs/jpc_cs.h"
#include "jpc/cs/jpc_math.h"
#include "lorq/lorq_malloc.h"

namespace {

// Bits a segment length needs beyond Lblock: the length's bit count minus
// floor(log2 of the pass count). A length of 0 needs no bits.
inline int lenbits_needed(int len, int numpasses) {
  return jpc_firstone(len) + 1 - jpc_floorlog2(numpasses);
}

// Writes the low n bits of v for any n >= 0; v must be below 2^31, so bits
// beyond the 31 a single call can take are leading zeros.
int putbits_wide(jpc_bitstream_t *out, int n, long v) {
  for (; n > 31; --n) {
    if (jpc_bitstream_putbit(out, 0) < 0) return -1;
  }
  return jpc_bitstream_putbits(out, n, v);
}

// The last pass of the run that starts at the block's current pass and
// belongs to layer lyrno; the block must be included in that layer.
jpc_enc_pass_t *run_end(const jpc_enc_cblk_t *cblk, int lyrno) {
  jpc_enc_pass_t *last = cblk->curpass;
  jpc_enc_pass_t *const endpasses = cblk->passes + cblk->numpasses;
  while (last + 1 != endpasses && last[1].lyrno == lyrno) ++last;
  return last;
}

inline bool included(const jpc_enc_cblk_t *cblk, int lyrno) {
  return cblk->curpass && cblk->curpass->lyrno == lyrno;
}

// The missing bit planes the header signals for a block whose passes up to
// last are sent: for an HT block, those down to the bit plane of the
// cleanup pass chosen.
inline int signalled_imsbs(const jpc_enc_cblk_t *cblk, const jpc_enc_pass_t *last) {
  return cblk->ht && last ? cblk->numimsbs + last->htplane : cblk->numimsbs;
}

// Header bits of the passes of an HT block sent in this layer: the HT set
// chosen (a cleanup pass, then up to a SigProp and a MagRef pass) and the
// lengths of its segments, the cleanup segment's and that of the
// refinement passes together. A block has one HT set in all, so once sent
// it has nothing more.
int put_htpasses(jpc_bitstream_t *out, jpc_enc_cblk_t *cblk, const jpc_enc_pass_t *last) {
  const int nref = last->htnumpasses - 1;
  if (cblk->numencpasses > 0 || last->htlen < 0 || nref < 0 || nref > 2 || last->htreflen < 0) return -1;
  if (jpc_putnumnewpasses(out, last->htnumpasses)) return -1;
  int need = std::max(0, lenbits_needed(last->htlen, 1) - cblk->numlenbits);
  if (nref) need = std::max(need, lenbits_needed(last->htreflen, nref) - cblk->numlenbits);
  if (jpc_putcommacode(out, need)) return -1;
  cblk->numlenbits += need;
  if (putbits_wide(out, cblk->numlenbits, last->htlen)) return -1;
  return nref ? putbits_wide(out, cblk->numlenbits + jpc_floorlog2(nref), last->htreflen) : 0;
}

inline bool prc_hascblks(const jpc_enc_prc_t *prc) { return prc->cblks && prc->numcblks > 0; }

// Calls f(band, prc) on every precinct of the tile that tier-2 handles.
template <class F>
void for_each_prc(jpc_enc_tile_t *tile, F f) {
  jpc_enc_walkprcs(tile, [&](jpc_enc_tcmpt_t *, jpc_enc_band_t *band, jpc_enc_prc_t *prc) {
    f(band, prc);
    return 0;
  });
}

// Calls f on precinct prcno of every band of the level, in band order,
// skipping bands without samples and precincts without code blocks. Stops
// at the first non-zero result and returns it.
template <class F>
int for_each_pktprc(jpc_enc_rlvl_t *rlvl, int prcno, F f) {
  if (!rlvl->bands) return 0;
  for (int b = 0; b < rlvl->numbands; ++b) {
    jpc_enc_band_t *band = &rlvl->bands[b];
    if (!band->data || !band->prcs) continue;
    jpc_enc_prc_t *prc = &band->prcs[prcno];
    if (!prc_hascblks(prc)) continue;
    if (int ret = f(prc)) return ret;
  }
  return 0;
}

// Header bits of one code block. The tag-tree leaves have been set.
int put_cblkhdr(jpc_bitstream_t *out, jpc_enc_prc_t *prc, int cblkno, int lyrno) {
  jpc_enc_cblk_t *cblk = &prc->cblks[cblkno];
  const bool incl = included(cblk, lyrno);

  // Inclusion: one bit once the block has contributed, otherwise the
  // inclusion tag tree against the next layer.
  if (cblk->numencpasses > 0) {
    if (jpc_bitstream_putbit(out, incl ? 1 : 0) < 0) return -1;
  } else {
    jpc_tagtreenode_t *leaf = jpc_tagtree_getleaf(prc->incltree, cblkno);
    if (jpc_tagtree_encode(prc->incltree, leaf, lyrno + 1, out) < 0) return -1;
  }
  if (!incl) return 0;

  // Missing bit planes, on first inclusion. Coding against numimsbs + 1 in
  // one call emits the same bits as rising thresholds 1, 2, ... would.
  jpc_enc_pass_t *const first = cblk->curpass;
  jpc_enc_pass_t *const last = run_end(cblk, lyrno);
  if (cblk->numencpasses == 0) {
    jpc_tagtreenode_t *leaf = jpc_tagtree_getleaf(prc->nlibtree, cblkno);
    if (jpc_tagtree_encode(prc->nlibtree, leaf, signalled_imsbs(cblk, last) + 1, out) != 1) return -1;
  }
  if (cblk->ht) return put_htpasses(out, cblk, last);
  if (jpc_putnumnewpasses(out, static_cast<int>(last - first) + 1)) return -1;

  // Segments end after every terminated pass and after the run's last pass.
  // The Lblock increase makes the longest of them fit.
  int need = 0;
  int prevend = first->start;
  int segpasses = 0;
  for (jpc_enc_pass_t *pass = first; pass <= last; ++pass) {
    ++segpasses;
    if (pass->term || pass == last) {
      const int len = pass->end - prevend;
      if (len < 0) return -1;
      need = std::max(need, lenbits_needed(len, segpasses) - cblk->numlenbits);
      prevend = pass->end;
      segpasses = 0;
    }
  }
  if (jpc_putcommacode(out, need)) return -1;
  cblk->numlenbits += need;

  prevend = first->start;
  segpasses = 0;
  for (jpc_enc_pass_t *pass = first; pass <= last; ++pass) {
    ++segpasses;
    if (pass->term || pass == last) {
      const int len = pass->end - prevend;
      if (putbits_wide(out, cblk->numlenbits + jpc_floorlog2(segpasses), len)) return -1;
      prevend = pass->end;
      segpasses = 0;
    }
  }
  return 0;
}

// Header of the packet: the non-empty bit, then every code block of every
// precinct of the packet.
int put_pkthdr(jpc_bitstream_t *out, jpc_enc_rlvl_t *rlvl, int prcno, int lyrno) {
  // Every packet is declared non-empty, even when no code block is included.
  if (jpc_bitstream_putbit(out, 1) < 0) return -1;
  return for_each_pktprc(rlvl, prcno, [&](jpc_enc_prc_t *prc) {
    // The missing bit planes of HT blocks depend on the pass chosen, so the
    // tree takes its values afresh (setting a leaf only ever lowers nodes).
    if (lyrno == 0 && prc->cblks[0].ht) jpc_tagtree_reset(prc->nlibtree);
    for (int k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      if (lyrno == 0) {
        const jpc_enc_pass_t *last = included(cblk, 0) ? run_end(cblk, 0) : nullptr;
        jpc_tagtree_setvalue(prc->nlibtree, jpc_tagtree_getleaf(prc->nlibtree, k), signalled_imsbs(cblk, last));
      }
      if (included(cblk, lyrno) && cblk->numencpasses == 0) {
        jpc_tagtree_setvalue(prc->incltree, jpc_tagtree_getleaf(prc->incltree, k), lyrno);
      }
    }
    for (int k = 0; k < prc->numcblks; ++k) {
      if (put_cblkhdr(out, prc, k, lyrno)) return -1;
    }
    return 0;
  });
}

// Body of the packet: the new bytes of every included code block, in header
// order; the blocks' tier-2 state moves past the passes sent. With bodylen
// given, the bytes are only counted there instead of being written.
int put_pktbody(lorq_stream_t *out, jpc_enc_rlvl_t *rlvl, int prcno, int lyrno, long *bodylen) {
  return for_each_pktprc(rlvl, prcno, [&](jpc_enc_prc_t *prc) {
    for (int k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      if (!included(cblk, lyrno)) continue;
      jpc_enc_pass_t *const first = cblk->curpass;
      jpc_enc_pass_t *const last = run_end(cblk, lyrno);
      // An HT block sends the segments of its last pass alone: the
      // cleanup segment, then the refinement segment.
      const int from = cblk->ht ? last->htoff : first->start;
      const int len = cblk->ht ? last->htlen : last->end - first->start;
      const int reflen = cblk->ht ? last->htreflen : 0;
      if (len < 0 || reflen < 0) return -1;
      if (bodylen) {
        *bodylen += len + reflen;
      } else {
        auto put = [&](int at, int n) {
          return n == 0 || (cblk->bytes && at >= 0 && at + n <= cblk->numbytes &&
                            lorq_stream_write(out, cblk->bytes + at, n) == n);
        };
        if (!put(from, len) || !put(last->htrefoff, reflen)) return -1;
      }
      cblk->curpass = last + 1 == cblk->passes + cblk->numpasses ? nullptr : last + 1;
      cblk->numencpasses += static_cast<int>(last - first) + 1;
    }
    return 0;
  });
}

// The six bytes of an SOP marker segment with the given sequence number.
int put_sop(lorq_stream_t *out, int pktno) {
  return jpc_putuint16(out, JPC_MS_SOP) || jpc_putuint16(out, 4) ||
                 jpc_putuint16(out, static_cast<uint32_t>(pktno) & 0xffff)
             ? -1
             : 0;
}


}  // namespace

// ---------------------------------------------------------------------------
// Variable-length codes

int jpc_putcommacode(jpc_bitstream_t *out, int n) {
  for (; n > 0; --n) {
    if (jpc_bitstream_putbit(out, 1) < 0) return -1;
  }
  return jpc_bitstream_putbit(out, 0) < 0 ? -1 : 0;
}

int jpc_putnumnewpasses(jpc_bitstream_t *out, int n) {
  if (n < 1 || n > JPC_T2ENC_MAXNEWPASSES) return -1;
  int ret;
  if (n == 1) {
    ret = jpc_bitstream_putbits(out, 1, 0);
  } else if (n == 2) {
    ret = jpc_bitstream_putbits(out, 2, 2);
  } else if (n <= 5) {
    ret = jpc_bitstream_putbits(out, 4, 0xc | (n - 3));
  } else if (n <= 36) {
    ret = jpc_bitstream_putbits(out, 9, 0x1e0 | (n - 6));
  } else {
    ret = jpc_bitstream_putbits(out, 16, 0xff80 | (n - 37));
  }
  return ret ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Packets

int jpc_enc_encpkt(jpc_enc_tile_t *tile, lorq_stream_t *out, int compno, int rlvlno, int prcno, int lyrno) {
  return jpc_enc_encpkt_sized(tile, out, compno, rlvlno, prcno, lyrno, nullptr);
}

int jpc_enc_encpkt_sized(jpc_enc_tile_t *tile, lorq_stream_t *out, int compno, int rlvlno, int prcno, int lyrno,
                         long *bodylen) {
  if (compno < 0 || compno >= tile->numtcmpts || lyrno < 0) return -1;
  jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[compno];
  if (rlvlno < 0 || rlvlno >= tcmpt->numrlvls) return -1;
  jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[rlvlno];
  if (prcno < 0 || prcno >= rlvl->numprcs) return -1;

  if ((tile->csty & JPC_ENC_SOP) && put_sop(out, tile->pi ? tile->pi->pktno : 0)) return -1;

  jpc_bitstream_t *bs = jpc_bitstream_sopen(out, "w+");
  if (!bs) return -1;
  const int hdrret = put_pkthdr(bs, rlvl, prcno, lyrno);
  // Closing aligns the header to a byte with zero fill.
  if (jpc_bitstream_close(bs) || hdrret) return -1;

  if ((tile->csty & JPC_ENC_EPH) && jpc_putuint16(out, JPC_MS_EPH)) return -1;

  return put_pktbody(out, rlvl, prcno, lyrno, bodylen);
}

int jpc_enc_encpkts(jpc_enc_tile_t *tile, lorq_stream_t *out, std::vector<uint32_t> *pktlens) {
  jpc_pi_t *pi = tile->pi;
  jpc_init_t2state(tile, 0);
  if (!pi || jpc_pi_init(pi)) return -1;
  while (jpc_pi_next(pi) == 0) {
    const long start = lorq_stream_getrwcount(out);
    if (jpc_enc_encpkt(tile, out, pi->compno, pi->rlvlno, pi->prcno, pi->lyrno)) return -1;
    if (pktlens) pktlens->push_back(static_cast<uint32_t>(lorq_stream_getrwcount(out) - start));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Tier-2 state

void jpc_init_t2state(jpc_enc_tile_t *tile, int raflag) {
  for_each_prc(tile, [&](jpc_enc_band_t *band, jpc_enc_prc_t *prc) {
    jpc_tagtree_reset(prc->incltree);
    jpc_tagtree_reset(prc->nlibtree);
    for (int k = 0; k < prc->numcblks; ++k) {
      jpc_enc_cblk_t *cblk = &prc->cblks[k];
      cblk->curpass = cblk->numpasses > 0 ? cblk->passes : nullptr;
      cblk->numencpasses = 0;
      cblk->numlenbits = 3;
      cblk->numimsbs = std::max(band->numbps - cblk->numbps, 0);
      jpc_tagtree_setvalue(prc->nlibtree, jpc_tagtree_getleaf(prc->nlibtree, k), cblk->numimsbs);
      if (raflag) {
        for (int n = 0; n < cblk->numpasses; ++n) cblk->passes[n].lyrno = 0;
      }
    }
  });
}

void jpc_save_prcstate(jpc_enc_prc_t *prc) {
  jpc_tagtree_copy(prc->savincltree, prc->incltree);
  jpc_tagtree_copy(prc->savnlibtree, prc->nlibtree);
  for (int k = 0; k < prc->numcblks; ++k) {
    jpc_enc_cblk_t *cblk = &prc->cblks[k];
    cblk->savedcurpass = cblk->curpass;
    cblk->savednumencpasses = cblk->numencpasses;
    cblk->savednumlenbits = cblk->numlenbits;
  }
}

void jpc_restore_prcstate(jpc_enc_prc_t *prc) {
  jpc_tagtree_copy(prc->incltree, prc->savincltree);
  jpc_tagtree_copy(prc->nlibtree, prc->savnlibtree);
  for (int k = 0; k < prc->numcblks; ++k) {
    jpc_enc_cblk_t *cblk = &prc->cblks[k];
    cblk->curpass = cblk->savedcurpass;
    cblk->numencpasses = cblk->savednumencpasses;
    cblk->numlenbits = cblk->savednumlenbits;
  }
}

void jpc_save_t2state(jpc_enc_tile_t *tile) {
  for_each_prc(tile, [](jpc_enc_band_t *, jpc_enc_prc_t *prc) { jpc_save_prcstate(prc); });
}

void jpc_restore_t2state(jpc_enc_tile_t *tile) {
  for_each_prc(tile, [](jpc_enc_band_t *, jpc_enc_prc_t *prc) { jpc_restore_prcstate(prc); });
}
