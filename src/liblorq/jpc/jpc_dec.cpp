// JPEG-2000 code-stream decoder: marker processing, coding parameters,
// packed packet headers, tile set-up and reconstruction.

#include "jpc/jpc_dec.h"

#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"

// ---------------------------------------------------------------------------
// Codeword segments
// ---------------------------------------------------------------------------

jpc_dec_seg_t *jpc_seg_alloc() {
  auto *seg = static_cast<jpc_dec_seg_t *>(lorq_malloc(sizeof(jpc_dec_seg_t)));
  if (!seg) return nullptr;
  seg->next = nullptr;
  seg->prev = nullptr;
  seg->passno = -1;
  seg->numpasses = 0;
  seg->maxpasses = 0;
  seg->type = JPC_SEG_INVALID;
  seg->stream = nullptr;
  seg->cnt = 0;
  seg->complete = 0;
  seg->lyrno = -1;
  return seg;
}

void jpc_seg_destroy(jpc_dec_seg_t *seg) {
  if (!seg) return;
  if (seg->stream) lorq_stream_close(seg->stream);
  lorq_free(seg);
}

void jpc_seglist_insert(jpc_dec_seglist_t *list, jpc_dec_seg_t *ins, jpc_dec_seg_t *seg) {
  if (ins) {
    seg->prev = ins;
    seg->next = ins->next;
    if (ins->next) ins->next->prev = seg;
    else list->tail = seg;
    ins->next = seg;
  } else {
    // No predecessor: the segment goes to the front, so that nothing already
    // in the list is lost.
    seg->prev = nullptr;
    seg->next = list->head;
    if (list->head) list->head->prev = seg;
    else list->tail = seg;
    list->head = seg;
  }
}

void jpc_seglist_remove(jpc_dec_seglist_t *list, jpc_dec_seg_t *seg) {
  if (seg->prev) seg->prev->next = seg->next;
  else list->head = seg->next;
  if (seg->next) seg->next->prev = seg->prev;
  else list->tail = seg->prev;
  seg->next = nullptr;
  seg->prev = nullptr;
}
