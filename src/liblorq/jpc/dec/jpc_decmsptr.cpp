// JPEG-2000 code-stream decoder: the handlers of the pointer marker
// segments (PLT, TLM) and of the packed packet headers (PPM, PPT), and the
// tables and stream lists that hold those headers until their tile-parts.

#include <algorithm>
#include <climits>

#include "jpc/dec/jpc_dec.h"
#include "lorq/lorq_malloc.h"

// ---------------------------------------------------------------------------
// Marker handlers
// ---------------------------------------------------------------------------

namespace {

// Moves the data of a PPM or PPT segment into a new entry of the table.
int ppx_add(jpc_ppxstab_t **tabp, uint32_t ind, uint32_t len, unsigned char **data) {
  if (!*tabp && !(*tabp = jpc_ppxstab_create())) return -1;
  jpc_ppxstabent_t *ent = jpc_ppxstabent_create();
  if (!ent) return -1;
  ent->ind = ind;
  ent->len = len;
  ent->data = *data;
  *data = nullptr;
  if (jpc_ppxstab_insert(*tabp, ent)) {
    jpc_ppxstabent_destroy(ent);
    return -1;
  }
  return 0;
}

}  // namespace

int jpc_dec_process_ppm(jpc_dec_t *dec, jpc_ms_t *ms) {
  jpc_ppm_t *ppm = &ms->parms.ppm;
  return ppx_add(&dec->ppmstab, ppm->ind, ppm->len, &ppm->data);
}

int jpc_dec_process_ppt(jpc_dec_t *dec, jpc_ms_t *ms) {
  jpc_dec_tile_t *tile = dec->curtile;
  if (!tile) return -1;
  jpc_ppt_t *ppt = &ms->parms.ppt;
  return ppx_add(&tile->pptstab, ppt->ind, ppt->len, &ppt->data);
}

int jpc_dec_process_plt(jpc_dec_t *dec, jpc_ms_t *ms) {
  jpc_dec_tile_t *tile = dec->curtile;
  if (!tile) return -1;
  const jpc_unk_t *plt = &ms->parms.unk;
  if (!plt->data || plt->len < 1) return 0;
  // After the index byte, each length in 7-bit groups, the first group the
  // most significant, every group but the last with bit 7 set. A length cut
  // off at the end of the segment is not used.
  uint64_t v = 0;
  for (unsigned i = 1; i < plt->len; ++i) {
    const unsigned char b = plt->data[i];
    v = (v << 7) | (b & 0x7f);
    if (v > UINT32_MAX) return 0;  // not a usable length: the rest is read the slow way
    if (b & 0x80) continue;
    if (tile->numpktlens >= tile->maxpktlens) {
      const int newmax = std::max(256, tile->maxpktlens * 2);
      auto *lens = static_cast<uint32_t *>(lorq_realloc2(tile->pktlens, newmax, sizeof(uint32_t)));
      if (!lens) return -1;
      tile->pktlens = lens;
      tile->maxpktlens = newmax;
    }
    tile->pktlens[tile->numpktlens++] = static_cast<uint32_t>(v);
    v = 0;
  }
  return 0;
}

int jpc_dec_process_tlm(jpc_dec_t *dec, jpc_ms_t *ms) {
  const jpc_unk_t *tlm = &ms->parms.unk;
  if (!dec->tlmok && dec->numtlm == 0 && !dec->tlmtiles) dec->tlmok = 1;
  if (!tlm->data || tlm->len < 2) {
    dec->tlmok = 0;
    return 0;
  }
  // Ztlm, Stlm (bits 4-5: bytes of the tile numbers, 0 for tiles in order;
  // bit 6: 32-bit lengths), then the entries.
  const int st = (tlm->data[1] >> 4) & 3;
  const int sp = (tlm->data[1] >> 6) & 1 ? 4 : 2;
  if (st == 3) {
    dec->tlmok = 0;
    return 0;
  }
  const unsigned entlen = static_cast<unsigned>(st + sp);
  if ((tlm->len - 2u) % entlen) dec->tlmok = 0;
  for (unsigned i = 2; i + entlen <= tlm->len; i += entlen) {
    const unsigned char *e = tlm->data + i;
    uint32_t t = static_cast<uint32_t>(dec->numtlm);
    if (st == 1) t = e[0];
    if (st == 2) t = (uint32_t{e[0]} << 8) | e[1];
    const unsigned char *q = e + st;
    const uint32_t len = sp == 2 ? (uint32_t{q[0]} << 8) | q[1]
                                 : (uint32_t{q[0]} << 24) | (uint32_t{q[1]} << 16) | (uint32_t{q[2]} << 8) | q[3];
    if (dec->numtlm >= dec->maxtlm) {
      if (dec->maxtlm >= (1 << 24)) {
        dec->tlmok = 0;
        return 0;
      }
      const int newmax = std::max(256, dec->maxtlm * 2);
      auto *tiles = static_cast<uint32_t *>(lorq_realloc2(dec->tlmtiles, newmax, sizeof(uint32_t)));
      if (!tiles) return -1;
      dec->tlmtiles = tiles;
      auto *lens = static_cast<uint32_t *>(lorq_realloc2(dec->tlmlens, newmax, sizeof(uint32_t)));
      if (!lens) return -1;
      dec->tlmlens = lens;
      dec->maxtlm = newmax;
    }
    dec->tlmtiles[dec->numtlm] = t;
    dec->tlmlens[dec->numtlm++] = len;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Packed packet headers
// ---------------------------------------------------------------------------

jpc_ppxstab_t *jpc_ppxstab_create() {
  return static_cast<jpc_ppxstab_t *>(lorq_calloc(1, sizeof(jpc_ppxstab_t)));
}

void jpc_ppxstab_destroy(jpc_ppxstab_t *tab) {
  if (!tab) return;
  for (int i = 0; i < tab->numents; ++i) jpc_ppxstabent_destroy(tab->ents[i]);
  lorq_free(tab->ents);
  lorq_free(tab);
}

int jpc_ppxstab_grow(jpc_ppxstab_t *tab, int maxents) {
  if (maxents <= tab->maxents) return 0;
  auto *ents = static_cast<jpc_ppxstabent_t **>(lorq_realloc2(tab->ents, maxents, sizeof(jpc_ppxstabent_t *)));
  if (!ents) return -1;
  tab->ents = ents;
  tab->maxents = maxents;
  return 0;
}

int jpc_ppxstab_insert(jpc_ppxstab_t *tab, jpc_ppxstabent_t *ent) {
  int pos = 0;
  while (pos < tab->numents && tab->ents[pos]->ind <= ent->ind) ++pos;
  if (tab->numents >= tab->maxents && jpc_ppxstab_grow(tab, tab->maxents + 128)) return -1;
  for (int i = tab->numents; i > pos; --i) tab->ents[i] = tab->ents[i - 1];
  tab->ents[pos] = ent;
  ++tab->numents;
  return 0;
}

jpc_ppxstabent_t *jpc_ppxstabent_create() {
  return static_cast<jpc_ppxstabent_t *>(lorq_calloc(1, sizeof(jpc_ppxstabent_t)));
}

void jpc_ppxstabent_destroy(jpc_ppxstabent_t *ent) {
  if (!ent) return;
  lorq_free(ent->data);
  lorq_free(ent);
}

jpc_streamlist_t *jpc_ppmstabtostreams(jpc_ppxstab_t *tab) {
  jpc_streamlist_t *list = jpc_streamlist_create();
  if (!list) return nullptr;
  uint64_t total = 0;
  for (int i = 0; i < tab->numents; ++i) total += tab->ents[i]->len;
  int entno = 0;
  uint32_t off = 0;  // position in the current entry
  auto fail = [&]() {
    jpc_streamlist_destroy(list);
    return nullptr;
  };
  while (entno < tab->numents) {
    const jpc_ppxstabent_t *ent = tab->ents[entno];
    if (ent->len - off < 4) return fail();
    const unsigned char *p = ent->data + off;
    const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    off += 4;
    total -= 4;
    if (n > total) return fail();
    lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
    if (!s) return fail();
    if (jpc_streamlist_insert(list, jpc_streamlist_numstreams(list), s)) {
      lorq_stream_close(s);
      return fail();
    }
    uint32_t left = n;
    while (left > 0) {
      if (off == tab->ents[entno]->len) {
        if (++entno >= tab->numents) return fail();
        off = 0;
        continue;
      }
      const jpc_ppxstabent_t *e = tab->ents[entno];
      const uint32_t k = std::min(left, e->len - off);
      if (lorq_stream_write(s, e->data + off, static_cast<int>(k)) != static_cast<int>(k)) return fail();
      off += k;
      left -= k;
    }
    total -= n;
    if (lorq_stream_rewind(s) < 0) return fail();
    // Move on when the entry is used up; the next length must start there.
    if (off == tab->ents[entno]->len) {
      ++entno;
      off = 0;
    }
  }
  return list;
}

int jpc_pptstabwrite(lorq_stream_t *out, jpc_ppxstab_t *tab) {
  for (int i = 0; i < tab->numents; ++i) {
    const jpc_ppxstabent_t *ent = tab->ents[i];
    if (ent->len > INT32_MAX) return -1;
    if (lorq_stream_write(out, ent->data, static_cast<int>(ent->len)) != static_cast<int>(ent->len)) return -1;
  }
  return 0;
}

jpc_streamlist_t *jpc_streamlist_create() {
  return static_cast<jpc_streamlist_t *>(lorq_calloc(1, sizeof(jpc_streamlist_t)));
}

void jpc_streamlist_destroy(jpc_streamlist_t *list) {
  if (!list) return;
  for (int i = 0; i < list->numstreams; ++i) lorq_stream_close(list->streams[i]);
  lorq_free(list->streams);
  lorq_free(list);
}

int jpc_streamlist_insert(jpc_streamlist_t *list, int streamno, lorq_stream_t *stream) {
  if (streamno != list->numstreams) return -1;
  if (list->numstreams >= list->maxstreams) {
    const int newmax = list->maxstreams + 1024;
    auto *streams = static_cast<lorq_stream_t **>(lorq_realloc2(list->streams, newmax, sizeof(lorq_stream_t *)));
    if (!streams) return -1;
    list->streams = streams;
    list->maxstreams = newmax;
  }
  list->streams[list->numstreams++] = stream;
  return 0;
}

lorq_stream_t *jpc_streamlist_remove(jpc_streamlist_t *list, int streamno) {
  if (streamno < 0 || streamno >= list->numstreams) return nullptr;
  lorq_stream_t *s = list->streams[streamno];
  for (int i = streamno + 1; i < list->numstreams; ++i) list->streams[i - 1] = list->streams[i];
  --list->numstreams;
  return s;
}

lorq_stream_t *jpc_streamlist_get(jpc_streamlist_t *list, int streamno) {
  if (streamno < 0 || streamno >= list->numstreams) return nullptr;
  return list->streams[streamno];
}

int jpc_streamlist_numstreams(const jpc_streamlist_t *list) { return list->numstreams; }
