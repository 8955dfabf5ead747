// Shared pieces of the MQ arithmetic coder: the probability state table and
// the initial-context record.
#pragma once

#include <cstdint>

// One entry of the state table. There are two entries per probability state,
// one for each value of the more probable symbol, so a context is a single
// pointer and an MPS switch is already folded into `nlps`.
struct jpc_mqstate_t {
  uint_least16_t qeval;        // Qe, the LPS probability estimate
  int mps;                     // the more probable symbol of this entry
  const jpc_mqstate_t *nmps;   // entry after coding an MPS
  const jpc_mqstate_t *nlps;   // entry after coding an LPS (MPS switched where due)
};

#define JPC_MQ_NUMSTATES 47

// Entry 2 * I + m holds state I with more probable symbol m.
extern const jpc_mqstate_t jpc_mqstates[2 * JPC_MQ_NUMSTATES];

// Initial state of a context.
struct jpc_mqctx_t {
  int mps;               // more probable symbol, 0 or 1
  int_fast16_t ind;      // state index, 0 to 46
};

// Table entry of an initial context.
inline const jpc_mqstate_t *jpc_mqctx_state(const jpc_mqctx_t &ctx) {
  return &jpc_mqstates[2 * ctx.ind + ctx.mps];
}

// Fills slots [0, maxctxs) of a context array from n initial contexts; slots
// past n take entry 0 (state 0, MPS 0).
void jpc_mqcod_setctxs(const jpc_mqstate_t **ctxs, int maxctxs, int n, const jpc_mqctx_t *init);
