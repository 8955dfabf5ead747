// Shared pieces of the MQ arithmetic coder: the probability state table and
// the initial-context record.
#pragma once

#include <cassert>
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

// Contexts the coders hold in registers while they run (the 19 of tier-1);
// a coder may have more, which then keep their initial states.
#define JPC_MQ_MAXCTXS 19

// Entry 2 * I + m holds state I with more probable symbol m: for state I
// its Qe, the state after an MPS and after an LPS, and whether an LPS
// switches the MPS. After an LPS in a switching state the successor carries
// the other MPS.
#define JPC_MQSTATE(qe, nmps, nlps, sw)                                                        \
  {qe, 0, &jpc_mqstates[2 * (nmps)], &jpc_mqstates[2 * (nlps) + ((sw) ? 1 : 0)]},              \
  {                                                                                            \
    qe, 1, &jpc_mqstates[2 * (nmps) + 1], &jpc_mqstates[2 * (nlps) + ((sw) ? 0 : 1)]           \
  }

inline constexpr jpc_mqstate_t jpc_mqstates[2 * JPC_MQ_NUMSTATES] = {
    JPC_MQSTATE(0x5601, 1, 1, 1),    //  0
    JPC_MQSTATE(0x3401, 2, 6, 0),    //  1
    JPC_MQSTATE(0x1801, 3, 9, 0),    //  2
    JPC_MQSTATE(0x0ac1, 4, 12, 0),   //  3
    JPC_MQSTATE(0x0521, 5, 29, 0),   //  4
    JPC_MQSTATE(0x0221, 38, 33, 0),  //  5
    JPC_MQSTATE(0x5601, 7, 6, 1),    //  6
    JPC_MQSTATE(0x5401, 8, 14, 0),   //  7
    JPC_MQSTATE(0x4801, 9, 14, 0),   //  8
    JPC_MQSTATE(0x3801, 10, 14, 0),  //  9
    JPC_MQSTATE(0x3001, 11, 17, 0),  // 10
    JPC_MQSTATE(0x2401, 12, 18, 0),  // 11
    JPC_MQSTATE(0x1c01, 13, 20, 0),  // 12
    JPC_MQSTATE(0x1601, 29, 21, 0),  // 13
    JPC_MQSTATE(0x5601, 15, 14, 1),  // 14
    JPC_MQSTATE(0x5401, 16, 14, 0),  // 15
    JPC_MQSTATE(0x5101, 17, 15, 0),  // 16
    JPC_MQSTATE(0x4801, 18, 16, 0),  // 17
    JPC_MQSTATE(0x3801, 19, 17, 0),  // 18
    JPC_MQSTATE(0x3401, 20, 18, 0),  // 19
    JPC_MQSTATE(0x3001, 21, 19, 0),  // 20
    JPC_MQSTATE(0x2801, 22, 19, 0),  // 21
    JPC_MQSTATE(0x2401, 23, 20, 0),  // 22
    JPC_MQSTATE(0x2201, 24, 21, 0),  // 23
    JPC_MQSTATE(0x1c01, 25, 22, 0),  // 24
    JPC_MQSTATE(0x1801, 26, 23, 0),  // 25
    JPC_MQSTATE(0x1601, 27, 24, 0),  // 26
    JPC_MQSTATE(0x1401, 28, 25, 0),  // 27
    JPC_MQSTATE(0x1201, 29, 26, 0),  // 28
    JPC_MQSTATE(0x1101, 30, 27, 0),  // 29
    JPC_MQSTATE(0x0ac1, 31, 28, 0),  // 30
    JPC_MQSTATE(0x09c1, 32, 29, 0),  // 31
    JPC_MQSTATE(0x08a1, 33, 30, 0),  // 32
    JPC_MQSTATE(0x0521, 34, 31, 0),  // 33
    JPC_MQSTATE(0x0441, 35, 32, 0),  // 34
    JPC_MQSTATE(0x02a1, 36, 33, 0),  // 35
    JPC_MQSTATE(0x0221, 37, 34, 0),  // 36
    JPC_MQSTATE(0x0141, 38, 35, 0),  // 37
    JPC_MQSTATE(0x0111, 39, 36, 0),  // 38
    JPC_MQSTATE(0x0085, 40, 37, 0),  // 39
    JPC_MQSTATE(0x0049, 41, 38, 0),  // 40
    JPC_MQSTATE(0x0025, 42, 39, 0),  // 41
    JPC_MQSTATE(0x0015, 43, 40, 0),  // 42
    JPC_MQSTATE(0x0009, 44, 41, 0),  // 43
    JPC_MQSTATE(0x0005, 45, 42, 0),  // 44
    JPC_MQSTATE(0x0001, 45, 43, 0),  // 45
    JPC_MQSTATE(0x5601, 46, 46, 0),  // 46: the uniform state
};

#undef JPC_MQSTATE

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
inline void jpc_mqcod_setctxs(const jpc_mqstate_t **ctxs, int maxctxs, int n, const jpc_mqctx_t *init) {
  int i = 0;
  for (; i < maxctxs && i < n; ++i) {
    assert(init[i].ind >= 0 && init[i].ind < JPC_MQ_NUMSTATES && (init[i].mps & ~1) == 0);
    ctxs[i] = jpc_mqctx_state(init[i]);
  }
  for (; i < maxctxs; ++i) ctxs[i] = &jpc_mqstates[0];
}
