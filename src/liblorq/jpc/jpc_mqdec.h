// MQ arithmetic decoder: recovers the decisions of a codeword segment read
// from a byte stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jpc/jpc_mqcod.h"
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
};

jpc_mqdec_t *jpc_mqdec_create(int maxctxs, lorq_stream_t *in);
void jpc_mqdec_destroy(jpc_mqdec_t *dec);
void jpc_mqdec_setinput(jpc_mqdec_t *dec, lorq_stream_t *in);
void jpc_mqdec_init(jpc_mqdec_t *dec);
void jpc_mqdec_setctxs(jpc_mqdec_t *dec, int numctxs, const jpc_mqctx_t *ctxs);
void jpc_mqdec_setctx(jpc_mqdec_t *dec, int ctxno, const jpc_mqctx_t *ctx);
int jpc_mqdec_getbit_func(jpc_mqdec_t *dec);
int jpc_mqdec_mpsexchrenormd(jpc_mqdec_t *dec);
int jpc_mqdec_lpsexchrenormd(jpc_mqdec_t *dec);
int jpc_mqdec_dump(const jpc_mqdec_t *dec, FILE *out);

inline void jpc_mqdec_setcurctx(jpc_mqdec_t *dec, int ctxno) { dec->curctx = &dec->ctxs[ctxno]; }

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
