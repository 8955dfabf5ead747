// MQ arithmetic decoder.
// As in the tier-1 decoder: the two registers live side by side in the
// coder; vectorising their updates into SIMD lanes only adds moves.
#pragma GCC optimize("no-tree-slp-vectorize")

#include "jpc/t1/jpc_mqdec.h"

#include <cassert>

#include "lorq/lorq_malloc.h"

namespace {

// Next input byte, or EOF.
inline int next_byte(jpc_mqdec_t *dec) {
  // A stream takes precedence when set. With neither source, ptr and end are both null and the
  // read yields EOF.
  if (dec->in) return lorq_stream_getc(dec->in);
  return dec->ptr < dec->end ? *dec->ptr++ : EOF;
}

}  // namespace

uint32_t jpc_mqdec_bytein(jpc_mqdec_t *dec, uint32_t c) {
  if (dec->eof) {
    dec->ctreg = 8;
    return c + 0xff00;
  }
  int b = next_byte(dec);
  // The substitute 0xff leads to the 0xff00, 8-bit result whether or not the previous byte was
  // 0xff, matching what later calls return through eof.
  if (b == EOF) {
    dec->eof = 1;
    b = 0xff;
  }
  const unsigned prev = dec->inbuffer;
  dec->inbuffer = static_cast<uint8_t>(b);
  if (prev == 0xff) {
    if (b > 0x8f) {
      dec->ctreg = 8;
      return c + 0xff00;
    }
    dec->ctreg = 7;
    // A byte up to 0x8f shifted by 9 can reach bit 16: 0x8f gives 0x11e00, whose top bit carries
    // into Chigh.
    return c + (static_cast<uint32_t>(b) << 9);
  }
  dec->ctreg = 8;
  return c + (static_cast<uint32_t>(b) << 8);
}

jpc_mqdec_t *jpc_mqdec_create(int maxctxs, lorq_stream_t *in) {
  assert(maxctxs > 0);
  auto *dec = static_cast<jpc_mqdec_t *>(lorq_malloc(sizeof(jpc_mqdec_t)));
  if (!dec) return nullptr;
  dec->ctxs = static_cast<const jpc_mqstate_t **>(
      lorq_alloc2(static_cast<size_t>(maxctxs), sizeof(const jpc_mqstate_t *)));
  if (!dec->ctxs) {
    lorq_free(dec);
    return nullptr;
  }
  dec->maxctxs = maxctxs;
  dec->in = in;
  dec->ptr = nullptr;
  dec->end = nullptr;
  dec->creg = 0;
  dec->areg = 0x8000;
  dec->ctreg = 0;
  dec->inbuffer = 0;
  dec->eof = 0;
  dec->cwide = 0;
  dec->ctwide = 0;
  dec->wide = 0;
  // Without a stream the caller has to follow with jpc_mqdec_setbuf() and jpc_mqdec_init() before
  // decoding.
  if (in) jpc_mqdec_init(dec);
  jpc_mqdec_setctxs(dec, 0, nullptr);
  return dec;
}

void jpc_mqdec_destroy(jpc_mqdec_t *dec) {
  if (!dec) return;
  lorq_free(dec->ctxs);
  lorq_free(dec);
}

// Switches the source only: the registers, eof and any bits read ahead stay until
// jpc_mqdec_init().
void jpc_mqdec_setinput(jpc_mqdec_t *dec, lorq_stream_t *in) {
  dec->in = in;
  dec->ptr = nullptr;
  dec->end = nullptr;
}

void jpc_mqdec_setbuf(jpc_mqdec_t *dec, const uint8_t *data, long len) {
  dec->in = nullptr;
  dec->ptr = data;
  // Null data or a length of zero or less gives an empty range, so the first read reports EOF.
  dec->end = data && len > 0 ? data + len : data;
}

void jpc_mqdec_init(jpc_mqdec_t *dec) {
  dec->eof = 0;
  dec->wide = 0;
  int c = next_byte(dec);
  if (c == EOF) {
    dec->eof = 1;
    c = 0xff;
  }
  dec->inbuffer = static_cast<uint8_t>(c);
  dec->creg = static_cast<uint32_t>(c) << 16;
  dec->ctreg = 0;
  dec->creg = jpc_mqdec_bytein(dec, dec->creg);
  dec->creg <<= 7;
  // Leaves 1 bit, or 0 when the first byte was 0xff. Bytes 0x12 0x34 make C 0x00123400, then
  // 0x091a0000 after the shift.
  dec->ctreg -= 7;
  dec->areg = 0x8000;
}

void jpc_mqdec_setctxs(jpc_mqdec_t *dec, int numctxs, const jpc_mqctx_t *ctxs) {
  jpc_mqcod_setctxs(dec->ctxs, dec->maxctxs, numctxs, ctxs);
}

// Not for use while a jpc_mqdec_coder_t is live: it copied the contexts when constructed, and its
// finish() overwrites this change.
void jpc_mqdec_setctx(jpc_mqdec_t *dec, int ctxno, const jpc_mqctx_t *ctx) {
  assert(ctxno >= 0 && ctxno < dec->maxctxs);
  dec->ctxs[ctxno] = jpc_mqctx_state(*ctx);
}

int jpc_mqdec_dump(const jpc_mqdec_t *dec, int ctxno, FILE *out) {
  const jpc_mqstate_t *state = dec->ctxs[ctxno];
  fprintf(out, "MQDEC A = %08lx, C = %08lx, CT=%08lx, ", static_cast<unsigned long>(dec->areg),
          static_cast<unsigned long>(dec->creg), static_cast<unsigned long>(dec->ctreg));
  fprintf(out, "CTX = %d, ", ctxno);
  fprintf(out, "IND %d, MPS %d, QEVAL %x\n", static_cast<int>(state - jpc_mqstates), state->mps,
          static_cast<unsigned>(state->qeval));
  return 0;
}

void jpc_mqdec_decode(jpc_mqdec_t *dec, const uint8_t *ctxs, uint8_t *bits, size_t n) {
  jpc_mqdec_coder_t mq(dec);
  for (size_t i = 0; i < n; ++i) bits[i] = static_cast<uint8_t>(mq.decode(ctxs[i]));
  // Reading ahead has moved dec->ptr past bytes that only the local C holds, so without this step
  // they would be lost to the next run.
  mq.finish();
}
