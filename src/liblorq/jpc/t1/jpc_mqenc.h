// MQ arithmetic encoder: adaptive binary decisions in a fixed set of contexts
// turned into a codeword segment on a byte stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "jpc/t1/jpc_mqcod.h"
#include "lorq/lorq_stream.h"

// Termination modes of jpc_mqenc_flush.
#define JPC_MQENC_DEFTERM 0   // standard termination
#define JPC_MQENC_PTERM 1     // predictable termination

struct jpc_mqenc_t {
  uint32_t creg;                  // code register C
  uint32_t areg;                  // interval register A
  uint32_t ctreg;                 // shifts left before the next byte goes out
  int maxctxs;
  const jpc_mqstate_t **ctxs;     // current state entry of each context
  const jpc_mqstate_t **curctx;   // slot of the context of the next decision
  lorq_stream_t *out;             // not owned
  int outbuf;                     // held byte, -1 when none
  int lastbyte;                   // byte last handed to the stream, -1 before any
  int err;                        // 1 once a byte write has failed
};

// Register snapshot, taken after each pass to find its truncation length.
struct jpc_mqencstate_t {
  uint32_t areg;
  uint32_t creg;
  uint32_t ctreg;
  int lastbyte;
  int outbuf;  // the held byte, -1 when none
};

jpc_mqenc_t *jpc_mqenc_create(int maxctxs, lorq_stream_t *out);
void jpc_mqenc_destroy(jpc_mqenc_t *enc);
void jpc_mqenc_init(jpc_mqenc_t *enc);
void jpc_mqenc_setctxs(jpc_mqenc_t *enc, int numctxs, const jpc_mqctx_t *ctxs);
int jpc_mqenc_putbit_func(jpc_mqenc_t *enc, int bit);
int jpc_mqenc_codemps2(jpc_mqenc_t *enc);
int jpc_mqenc_codelps(jpc_mqenc_t *enc);
int jpc_mqenc_flush(jpc_mqenc_t *enc, int termmode);
void jpc_mqenc_getstate(const jpc_mqenc_t *enc, jpc_mqencstate_t *state);
int jpc_mqenc_dump(const jpc_mqenc_t *enc, FILE *out);

inline void jpc_mqenc_setcurctx(jpc_mqenc_t *enc, int ctxno) { enc->curctx = &enc->ctxs[ctxno]; }

inline int jpc_mqenc_error(const jpc_mqenc_t *enc) { return enc->err != 0; }

// Codes an MPS in the current context. Without renormalisation this is one
// subtraction, one test and one addition; the rest is out of line.
inline int jpc_mqenc_codemps(jpc_mqenc_t *enc) {
  const jpc_mqstate_t *state = *enc->curctx;
  enc->areg -= state->qeval;
  if (enc->areg & 0x8000) {
    enc->creg += state->qeval;
    return enc->err ? -1 : 0;
  }
  return jpc_mqenc_codemps2(enc);
}

// Codes one decision in the current context.
inline int jpc_mqenc_putbit(jpc_mqenc_t *enc, int bit) {
  if ((*enc->curctx)->mps == bit) return jpc_mqenc_codemps(enc);
  return jpc_mqenc_codelps(enc);
}
