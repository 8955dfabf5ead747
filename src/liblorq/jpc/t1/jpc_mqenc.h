// MQ arithmetic encoder: adaptive binary decisions in a fixed set of contexts
// turned into a codeword segment on a byte stream. The coder itself is
// jpc_mqenc_coder_t, which the tier-1 passes hold in locals for a whole
// pass; jpc_mqenc_code and jpc_mqenc_putbit run it on decisions given one
// by one or as a sequence.
#pragma once

#include <algorithm>
#include <cstddef>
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
void jpc_mqenc_setctxs(jpc_mqenc_t *enc, int numctxs, const jpc_mqctx_t *ctxs);
// Terminates the segment in the given mode. Returns 0; write failures show
// in jpc_mqenc_error.
int jpc_mqenc_flush(jpc_mqenc_t *enc, int termmode);
// Prints the registers and the state of context ctxno.
int jpc_mqenc_dump(const jpc_mqenc_t *enc, int ctxno, FILE *out);

// Starts a segment: registers cleared, no byte held, no error; the contexts
// keep their states.
inline void jpc_mqenc_init(jpc_mqenc_t *enc) {
  enc->areg = 0x8000;
  enc->creg = 0;
  enc->ctreg = 12;
  enc->outbuf = -1;
  enc->lastbyte = -1;
  enc->err = 0;
}

inline int jpc_mqenc_error(const jpc_mqenc_t *enc) { return enc->err != 0; }

inline void jpc_mqenc_getstate(const jpc_mqenc_t *enc, jpc_mqencstate_t *state) {
  state->areg = enc->areg;
  state->creg = enc->creg;
  state->ctreg = enc->ctreg;
  state->lastbyte = enc->lastbyte;
  state->outbuf = enc->outbuf;
}

// Moves the top byte of C into the held byte B and hands the previous one to
// the stream (BYTEOUT). After a 0xFF only 7 bits of C are taken, so the
// codeword carries no marker code.
inline void jpc_mqenc_byteout(jpc_mqenc_t *mq) {
  if (mq->outbuf != 0xff && (mq->creg & 0x8000000)) {
    ++mq->outbuf;
    if (mq->outbuf == 0xff) mq->creg &= 0x7ffffff;
  }
  if (mq->outbuf >= 0 && lorq_stream_putc(mq->out, mq->outbuf) == EOF) mq->err |= 1;
  mq->lastbyte = mq->outbuf;
  if (mq->lastbyte == 0xff) {
    mq->outbuf = static_cast<int>((mq->creg >> 20) & 0xff);
    mq->creg &= 0xfffff;
    mq->ctreg = 7;
  } else {
    mq->outbuf = static_cast<int>((mq->creg >> 19) & 0xff);
    mq->creg &= 0x7ffff;
    mq->ctreg = 8;
  }
}

// The n doubling steps of renormalisation of A (a) and C when they reach the
// end of the shift counter: a byte goes out each time it runs out.
[[gnu::noinline]] inline void jpc_mqenc_renormbytes(jpc_mqenc_t *mq, uint32_t a, uint32_t n) {
  while (n >= mq->ctreg) {
    const uint32_t s = mq->ctreg;
    a <<= s;
    mq->creg <<= s;
    n -= s;
    jpc_mqenc_byteout(mq);
  }
  mq->areg = a << n;
  mq->creg <<= n;
  mq->ctreg -= n;
}

// The probability states as small numbers: entry i of jpc_mqstates is
// number i, its more probable symbol is bit 0. For each, Qe and the number
// that follows a decision, indexed by 2 * (decision was the MPS) + (an MPS
// left A below 0x8000), so the update is a load and not a choice.
struct jpc_mqenc_trans_t {
  uint16_t qe[2 * JPC_MQ_NUMSTATES];
  uint8_t next[2 * JPC_MQ_NUMSTATES][4];
};

inline constexpr jpc_mqenc_trans_t jpc_mqenc_trans = [] {
  jpc_mqenc_trans_t t{};
  for (int i = 0; i < 2 * JPC_MQ_NUMSTATES; ++i) {
    const jpc_mqstate_t &st = jpc_mqstates[i];
    t.qe[i] = static_cast<uint16_t>(st.qeval);
    t.next[i][0] = t.next[i][1] = static_cast<uint8_t>(st.nlps - jpc_mqstates);
    t.next[i][2] = static_cast<uint8_t>(i);
    t.next[i][3] = static_cast<uint8_t>(st.nmps - jpc_mqstates);
  }
  return t;
}();

// The MQ encoder as one pass sees it: A, C, CT and the context states in
// local variables, so that the in-line path keeps them in registers and on
// the stack; sync_regs puts the registers back before the coder is used
// directly (byte output), finish also the contexts. Contexts from
// JPC_MQ_MAXCTXS on are not coded.
struct jpc_mqenc_coder_t {
  jpc_mqenc_t *mq;
  uint32_t a;
  uint32_t c;
  uint32_t ct;
  uint32_t cx[JPC_MQ_MAXCTXS];  // state number of each context

  explicit jpc_mqenc_coder_t(jpc_mqenc_t *enc) : mq(enc), a(enc->areg), c(enc->creg), ct(enc->ctreg) {
    const int n = std::min(enc->maxctxs, JPC_MQ_MAXCTXS);
    for (int i = 0; i < n; ++i) cx[i] = static_cast<uint32_t>(enc->ctxs[i] - jpc_mqstates);
    for (int i = n; i < JPC_MQ_MAXCTXS; ++i) cx[i] = 0;
  }

  void sync_regs() {
    mq->areg = a;
    mq->creg = c;
    mq->ctreg = ct;
  }

  void finish() {
    sync_regs();
    const int n = std::min(mq->maxctxs, JPC_MQ_MAXCTXS);
    for (int i = 0; i < n; ++i) mq->ctxs[i] = &jpc_mqstates[cx[i]];
  }

  // Codes decision bit (0 or 1) in context ctxno. An MPS that leaves A at
  // 0x8000 or more, by far the most common case, is a subtraction, a test
  // and an addition; renormalisation is a single shift unless a byte is
  // due, and only the emission of bytes leaves the line. Write failures are
  // collected in the coder's error flag, which the passes check once at
  // their end.
  [[gnu::always_inline]] inline void put(int ctxno, int bit) {
    const uint32_t st = cx[ctxno];
    const uint32_t qe = jpc_mqenc_trans.qe[st];
    uint32_t an = a - qe;
    if ((st & 1) == static_cast<uint32_t>(bit)) {
      if (an & 0x8000) {
        a = an;
        c += qe;
        return;
      }
      // Conditional exchange: the MPS takes the larger part.
      if (an < qe) {
        an = qe;
      } else {
        c += qe;
      }
      cx[ctxno] = jpc_mqenc_trans.next[st][3];
    } else {
      if (an < qe) {
        c += qe;
      } else {
        an = qe;
      }
      cx[ctxno] = jpc_mqenc_trans.next[st][0];
    }
    renorm(an);
  }

  // Brings A (an, at least 1 and below 0x8000) back to 0x8000 or more.
  [[gnu::always_inline]] inline void renorm(uint32_t an) {
    const uint32_t n = static_cast<uint32_t>(__builtin_clz(an)) - 16;
    if (n < ct) {
      a = an << n;
      c <<= n;
      ct -= n;
    } else {
      sync_regs();
      jpc_mqenc_renormbytes(mq, an, n);
      a = mq->areg;
      c = mq->creg;
      ct = mq->ctreg;
    }
  }
};

// Codes decision bits[i] in context ctxs[i] (below JPC_MQ_MAXCTXS) for i
// below n, leaving the registers and context states in enc; the caller
// flushes. 0, or -1 once a byte could not be written.
int jpc_mqenc_code(jpc_mqenc_t *enc, const uint8_t *ctxs, const uint8_t *bits, size_t n);

// Codes one decision bit in context ctxno.
inline int jpc_mqenc_putbit(jpc_mqenc_t *enc, int ctxno, int bit) {
  const auto c = static_cast<uint8_t>(ctxno);
  const auto b = static_cast<uint8_t>(bit != 0);
  return jpc_mqenc_code(enc, &c, &b, 1);
}
