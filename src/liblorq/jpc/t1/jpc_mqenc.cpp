// MQ arithmetic encoder.
#include "jpc/t1/jpc_mqenc.h"

#include <algorithm>
#include <cassert>

#include "lorq/lorq_malloc.h"

namespace {

// Hands the held byte (if any) to the stream and records it as the last byte.
inline void mqenc_writeheld(jpc_mqenc_t *enc) {
  if (enc->outbuf >= 0 && lorq_stream_putc(enc->out, enc->outbuf) == EOF) enc->err |= 1;
  enc->lastbyte = enc->outbuf;
}

// Moves the top byte of C into the held byte, keeping the codeword free of
// marker codes: after 0xFF only 7 bits are taken.
void mqenc_byteout(jpc_mqenc_t *enc) {
  if (enc->outbuf == 0xff) {
    mqenc_writeheld(enc);
    enc->outbuf = (enc->creg >> 20) & 0xff;
    enc->creg &= 0xfffff;
    enc->ctreg = 7;
    return;
  }
  if (enc->creg & 0x8000000) {
    ++enc->outbuf;
    if (enc->outbuf == 0xff) {
      enc->creg &= 0x7ffffff;
      mqenc_writeheld(enc);
      enc->outbuf = (enc->creg >> 20) & 0xff;
      enc->creg &= 0xfffff;
      enc->ctreg = 7;
      return;
    }
  }
  mqenc_writeheld(enc);
  enc->outbuf = (enc->creg >> 19) & 0xff;
  enc->creg &= 0x7ffff;
  enc->ctreg = 8;
}

// Doubles A and C until A is at least 0x8000, emitting a byte whenever the
// shift counter runs out. Shifts are done in runs up to the next byte
// boundary, which gives the same result as shifting one bit at a time.
inline void mqenc_renorm(jpc_mqenc_t *enc) {
  assert(enc->areg != 0 && enc->areg < 0x8000);
  unsigned n = static_cast<unsigned>(__builtin_clz(enc->areg)) - 16;
  do {
    const unsigned s = std::min<unsigned>(n, enc->ctreg);
    enc->areg <<= s;
    enc->creg <<= s;
    enc->ctreg -= s;
    n -= s;
    if (enc->ctreg == 0) mqenc_byteout(enc);
  } while (n);
}

}  // namespace

jpc_mqenc_t *jpc_mqenc_create(int maxctxs, lorq_stream_t *out) {
  assert(maxctxs > 0);
  auto *enc = static_cast<jpc_mqenc_t *>(lorq_malloc(sizeof(jpc_mqenc_t)));
  if (!enc) return nullptr;
  enc->ctxs = static_cast<const jpc_mqstate_t **>(
      lorq_alloc2(static_cast<size_t>(maxctxs), sizeof(const jpc_mqstate_t *)));
  if (!enc->ctxs) {
    lorq_free(enc);
    return nullptr;
  }
  enc->maxctxs = maxctxs;
  enc->out = out;
  enc->curctx = &enc->ctxs[0];
  jpc_mqenc_init(enc);
  jpc_mqenc_setctxs(enc, 0, nullptr);
  return enc;
}

void jpc_mqenc_destroy(jpc_mqenc_t *enc) {
  if (!enc) return;
  lorq_free(enc->ctxs);
  lorq_free(enc);
}

void jpc_mqenc_init(jpc_mqenc_t *enc) {
  enc->areg = 0x8000;
  enc->creg = 0;
  enc->ctreg = 12;
  enc->outbuf = -1;
  enc->lastbyte = -1;
  enc->err = 0;
}

void jpc_mqenc_setctxs(jpc_mqenc_t *enc, int numctxs, const jpc_mqctx_t *ctxs) {
  jpc_mqcod_setctxs(enc->ctxs, enc->maxctxs, numctxs, ctxs);
}

int jpc_mqenc_putbit_func(jpc_mqenc_t *enc, int bit) { return jpc_mqenc_putbit(enc, bit); }

int jpc_mqenc_codemps2(jpc_mqenc_t *enc) {
  const jpc_mqstate_t *state = *enc->curctx;
  if (enc->areg < state->qeval) {
    enc->areg = state->qeval;
  } else {
    enc->creg += state->qeval;
  }
  *enc->curctx = state->nmps;
  mqenc_renorm(enc);
  return enc->err ? -1 : 0;
}

int jpc_mqenc_codelps(jpc_mqenc_t *enc) {
  const jpc_mqstate_t *state = *enc->curctx;
  enc->areg -= state->qeval;
  if (enc->areg < state->qeval) {
    enc->creg += state->qeval;
  } else {
    enc->areg = state->qeval;
  }
  *enc->curctx = state->nlps;
  mqenc_renorm(enc);
  return enc->err ? -1 : 0;
}

int jpc_mqenc_flush(jpc_mqenc_t *enc, int termmode) {
  switch (termmode) {
    case JPC_MQENC_DEFTERM: {
      // Choose the value in the final interval with the most trailing 1 bits.
      const uint32_t t = enc->creg + enc->areg;
      enc->creg |= 0xffff;
      if (enc->creg >= t) enc->creg -= 0x8000;
      enc->creg <<= enc->ctreg;
      mqenc_byteout(enc);
      enc->creg <<= enc->ctreg;
      mqenc_byteout(enc);
      break;
    }
    case JPC_MQENC_PTERM: {
      int k = 12 - static_cast<int>(enc->ctreg);
      while (k > 0) {
        enc->creg <<= enc->ctreg;
        enc->ctreg = 0;
        mqenc_byteout(enc);
        k -= static_cast<int>(enc->ctreg);
      }
      break;
    }
    default:
      assert(!"unknown MQ termination mode");
      return 0;
  }
  // Write out the held byte unless it is 0xFF, which a segment never ends with.
  if (enc->outbuf != 0xff) mqenc_byteout(enc);
  return 0;
}

void jpc_mqenc_getstate(const jpc_mqenc_t *enc, jpc_mqencstate_t *state) {
  state->areg = enc->areg;
  state->creg = enc->creg;
  state->ctreg = enc->ctreg;
  state->lastbyte = enc->lastbyte;
  state->outbuf = enc->outbuf;
}

int jpc_mqenc_dump(const jpc_mqenc_t *enc, FILE *out) {
  const jpc_mqstate_t *state = *enc->curctx;
  fprintf(out, "AREG = %08x, CREG = %08x, CTREG = %d\n", static_cast<unsigned>(enc->areg),
          static_cast<unsigned>(enc->creg), static_cast<int>(enc->ctreg));
  fprintf(out, "IND = %02d, MPS = %d, QEVAL = %04x\n", static_cast<int>(state - jpc_mqstates),
          state->mps, static_cast<unsigned>(state->qeval));
  return 0;
}
