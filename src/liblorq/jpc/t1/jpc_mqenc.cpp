// MQ arithmetic encoder.
#include "jpc/t1/jpc_mqenc.h"

#include <cassert>

#include "lorq/lorq_malloc.h"

// Returns an encoder ready to code, with a segment started and every context at entry 0, or null
// with nothing left allocated. The stream stays the caller's and must outlive the coding, because
// bytes go to it as they are completed.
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
  jpc_mqenc_init(enc);
  jpc_mqenc_setctxs(enc, 0, nullptr);
  return enc;
}

void jpc_mqenc_destroy(jpc_mqenc_t *enc) {
  if (!enc) return;
  lorq_free(enc->ctxs);
  lorq_free(enc);
}

void jpc_mqenc_setctxs(jpc_mqenc_t *enc, int numctxs, const jpc_mqctx_t *ctxs) {
  jpc_mqcod_setctxs(enc->ctxs, enc->maxctxs, numctxs, ctxs);
}

// The registers and the held byte keep leftovers afterwards, so another segment needs
// jpc_mqenc_init() first.
int jpc_mqenc_flush(jpc_mqenc_t *enc, int termmode) {
  switch (termmode) {
    case JPC_MQENC_DEFTERM: {
      // Choose the value in the final interval with the most trailing 1 bits.
      const uint32_t t = enc->creg + enc->areg;
      // The interval ends just below t. Filling the low 16 bits may overshoot it, and taking off
      // 0x8000 then lands inside, as A is at least 0x8000. With C 0 and A 0x8000, 0xffff becomes
      // 0x7fff.
      enc->creg |= 0xffff;
      if (enc->creg >= t) enc->creg -= 0x8000;
      enc->creg <<= enc->ctreg;
      jpc_mqenc_byteout(enc);
      enc->creg <<= enc->ctreg;
      jpc_mqenc_byteout(enc);
      break;
    }
    case JPC_MQENC_PTERM: {
      // Counts the bits still to be pushed out. With ctreg 3, k goes 9, 1, -7 over two 8-bit
      // bytes; with ctreg 12 nothing is shifted.
      int k = 12 - static_cast<int>(enc->ctreg);
      while (k > 0) {
        enc->creg <<= enc->ctreg;
        enc->ctreg = 0;
        jpc_mqenc_byteout(enc);
        k -= static_cast<int>(enc->ctreg);
      }
      break;
    }
    default:
      assert(!"unknown MQ termination mode");
      return 0;
  }
  // Write out the held byte unless it is 0xFF, which a segment never ends with.
  if (enc->outbuf != 0xff) jpc_mqenc_byteout(enc);
  return 0;
}

int jpc_mqenc_dump(const jpc_mqenc_t *enc, int ctxno, FILE *out) {
  const jpc_mqstate_t *state = enc->ctxs[ctxno];
  fprintf(out, "AREG = %08x, CREG = %08x, CTREG = %d\n", static_cast<unsigned>(enc->areg),
          static_cast<unsigned>(enc->creg), static_cast<int>(enc->ctreg));
  fprintf(out, "IND = %02d, MPS = %d, QEVAL = %04x\n", static_cast<int>(state - jpc_mqstates),
          state->mps, static_cast<unsigned>(state->qeval));
  return 0;
}

int jpc_mqenc_code(jpc_mqenc_t *enc, const uint8_t *ctxs, const uint8_t *bits, size_t n) {
  jpc_mqenc_coder_t mq(enc);
  // Each bit must be exactly 0 or 1, since put() compares it with the MPS.
  for (size_t i = 0; i < n; ++i) mq.put(ctxs[i], bits[i]);
  mq.finish();
  // The error flag lasts until jpc_mqenc_init(), so a later call also returns -1 after one failed
  // write.
  return jpc_mqenc_error(enc) ? -1 : 0;
}
