// MQ arithmetic decoder: recovers the decisions of a codeword segment read
// from a byte stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jpc/t1/jpc_mqcod.h"
#include "lorq/lorq_stream.h"

struct jpc_mqdec_t {
  uint32_t creg;                  // code register C; its upper half is Chigh
  uint32_t areg;                  // interval register A
  uint32_t ctreg;                 // bits left before the next byte is read
  const jpc_mqstate_t **curctx;   // slot of the context of the next decision
  const jpc_mqstate_t **ctxs;     // current state entry of each context
  int maxctxs;
  lorq_stream_t *in;              // not owned
  uint8_t inbuffer;               // byte most recently read
  int eof;                        // 1 once the source has run out
  // Without a stream the bytes come from memory: the next byte and the end
  // (not owned; set by jpc_mqdec_setbuf).
  const uint8_t *ptr;
  const uint8_t *end;
  // The tier-1 code-block decoder keeps C in a 64-bit register with bytes
  // read ahead; between its passes over one segment it leaves C and the
  // bits read ahead here (wide set) instead of in creg and ctreg, which then
  // are stale. jpc_mqdec_init clears wide.
  uint64_t cwide;
  uint32_t ctwide;
  int wide;
};

jpc_mqdec_t *jpc_mqdec_create(int maxctxs, lorq_stream_t *in);
void jpc_mqdec_destroy(jpc_mqdec_t *dec);
void jpc_mqdec_setinput(jpc_mqdec_t *dec, lorq_stream_t *in);
// Makes the len bytes at data the decoder's input instead of a stream (no
// stream calls per byte); the bytes must stay until decoding ends.
void jpc_mqdec_setbuf(jpc_mqdec_t *dec, const uint8_t *data, long len);
void jpc_mqdec_init(jpc_mqdec_t *dec);
void jpc_mqdec_setctxs(jpc_mqdec_t *dec, int numctxs, const jpc_mqctx_t *ctxs);
void jpc_mqdec_setctx(jpc_mqdec_t *dec, int ctxno, const jpc_mqctx_t *ctx);
int jpc_mqdec_getbit_func(jpc_mqdec_t *dec);
int jpc_mqdec_mpsexchrenormd(jpc_mqdec_t *dec);
int jpc_mqdec_lpsexchrenormd(jpc_mqdec_t *dec);
int jpc_mqdec_dump(const jpc_mqdec_t *dec, FILE *out);

inline void jpc_mqdec_setcurctx(jpc_mqdec_t *dec, int ctxno) { dec->curctx = &dec->ctxs[ctxno]; }

// The exchange and renormalisation steps on registers A and C held by the
// caller (the tier-1 passes keep them in locals for a whole pass); the bit
// counter and the byte input stay in the decoder. state is the entry of the
// context in slot ctx, a has already been reduced by its Qe.

// Reads the next byte of the segment into c (returned) and sets the bit
// counter. Out of line: it runs once per eight shifts at most.
uint32_t jpc_mqdec_bytein(jpc_mqdec_t *dec, uint32_t c);

// Doubles a and c until a is at least 0x8000, reading a byte whenever the bit
// counter is empty. Shifts are done in runs up to the next byte boundary,
// which gives the same result as shifting one bit at a time.
inline void jpc_mqdec_renorm(jpc_mqdec_t *dec, uint32_t &a, uint32_t &c) {
  unsigned n = static_cast<unsigned>(__builtin_clz(a)) - 16;
  do {
    if (dec->ctreg == 0) c = jpc_mqdec_bytein(dec, c);
    const unsigned s = n < dec->ctreg ? n : dec->ctreg;
    a <<= s;
    c <<= s;
    dec->ctreg -= s;
    n -= s;
  } while (n);
}

// MPS path once A has dropped below 0x8000: conditional exchange, then
// renormalisation.
inline int jpc_mqdec_mpsexch(jpc_mqdec_t *dec, const jpc_mqstate_t **ctx, const jpc_mqstate_t *state,
                             uint32_t &a, uint32_t &c) {
  int bit;
  if (a < state->qeval) {
    bit = state->mps ^ 1;
    *ctx = state->nlps;
  } else {
    bit = state->mps;
    *ctx = state->nmps;
  }
  jpc_mqdec_renorm(dec, a, c);
  return bit;
}

// LPS path (C below Qe): conditional exchange, A set to Qe, renormalisation.
inline int jpc_mqdec_lpsexch(jpc_mqdec_t *dec, const jpc_mqstate_t **ctx, const jpc_mqstate_t *state,
                             uint32_t &a, uint32_t &c) {
  int bit;
  if (a < state->qeval) {
    bit = state->mps;
    *ctx = state->nmps;
  } else {
    bit = state->mps ^ 1;
    *ctx = state->nlps;
  }
  a = state->qeval;
  jpc_mqdec_renorm(dec, a, c);
  return bit;
}

// Decodes one decision in the current context. The common case (an MPS with
// no renormalisation) stays in line; exchanges and byte input are out of line.
inline int jpc_mqdec_getbit(jpc_mqdec_t *dec) {
  const jpc_mqstate_t *state = *dec->curctx;
  dec->areg -= state->qeval;
  if ((dec->creg >> 16) < state->qeval) return jpc_mqdec_lpsexchrenormd(dec);
  dec->creg -= static_cast<uint32_t>(state->qeval) << 16;
  if (dec->areg & 0x8000) return state->mps;
  return jpc_mqdec_mpsexchrenormd(dec);
}
