// MQ arithmetic decoder: recovers the decisions of a codeword segment read
// from memory or a byte stream. The decoder itself is jpc_mqdec_coder_t,
// which the tier-1 passes hold in locals for a whole pass; jpc_mqdec_decode
// and jpc_mqdec_getbit run it on decisions asked for as a sequence or one by
// one.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "jpc/t1/jpc_mqcod.h"
#include "lorq/lorq_stream.h"

struct jpc_mqdec_t {
  uint32_t creg;                  // code register C; its upper half is Chigh
  uint32_t areg;                  // interval register A
  uint32_t ctreg;                 // bits left before the next byte is read
  const jpc_mqstate_t **ctxs;     // current state entry of each context
  int maxctxs;
  lorq_stream_t *in;              // not owned
  uint8_t inbuffer;               // byte most recently read
  int eof;                        // 1 once the source has run out
  // Without a stream the bytes come from memory: the next byte and the end
  // (not owned; set by jpc_mqdec_setbuf).
  const uint8_t *ptr;
  const uint8_t *end;
  // The decoder keeps C in a 64-bit register with bytes read ahead; between
  // runs over one segment it leaves C and the bits read ahead here (wide
  // set) instead of in creg and ctreg, which then are stale. jpc_mqdec_init
  // clears wide.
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
// Starts a segment: reads its first bytes; the contexts keep their states.
void jpc_mqdec_init(jpc_mqdec_t *dec);
void jpc_mqdec_setctxs(jpc_mqdec_t *dec, int numctxs, const jpc_mqctx_t *ctxs);
void jpc_mqdec_setctx(jpc_mqdec_t *dec, int ctxno, const jpc_mqctx_t *ctx);
// Prints the registers and the state of context ctxno.
int jpc_mqdec_dump(const jpc_mqdec_t *dec, int ctxno, FILE *out);

// Reads the next byte of the segment, adds it to c at bits 8-15 (9-16 after
// 0xFF), returns the sum and sets the bit counter to the bits it brought.
// After 0xFF a byte above 0x8F is a marker code and, like the end of the
// data, reads as 1 bits. Out of line: it runs at the ends of the data only.
uint32_t jpc_mqdec_bytein(jpc_mqdec_t *dec, uint32_t c);

// The probability states packed for the decoder: Qe << 16 | entry << 8 |
// shift << 4 | MPS (shift: the doublings that bring Qe to 0x8000 or more),
// and the packed entries that follow: next[2 * entry] after an MPS,
// next[2 * entry + 1] after an LPS.
struct jpc_mqdec_trans_t {
  uint32_t state[2 * JPC_MQ_NUMSTATES];
  uint32_t next[4 * JPC_MQ_NUMSTATES];
};

inline constexpr jpc_mqdec_trans_t jpc_mqdec_trans = [] {
  jpc_mqdec_trans_t t{};
  auto pack = [](const jpc_mqstate_t *st) {
    const auto k = static_cast<uint32_t>(st - jpc_mqstates);
    const auto shift = static_cast<uint32_t>(std::countl_zero(static_cast<uint16_t>(st->qeval)));
    return static_cast<uint32_t>(st->qeval) << 16 | k << 8 | shift << 4 | static_cast<uint32_t>(st->mps);
  };
  for (int k = 0; k < 2 * JPC_MQ_NUMSTATES; ++k) {
    t.state[k] = pack(&jpc_mqstates[k]);
    t.next[2 * k] = pack(jpc_mqstates[k].nmps);
    t.next[2 * k + 1] = pack(jpc_mqstates[k].nlps);
  }
  return t;
}();

// The MQ decoder held in locals for a pass: registers A, C and the bit
// counter, and the contexts as packed state entries (one load per decision
// instead of a pointer and then its entry). Written back by finish().
// Contexts from JPC_MQ_MAXCTXS on are not decoded.
struct jpc_mqdec_coder_t {
  jpc_mqdec_t *dec;
  uint32_t a;
  // C with its 32 bits in the upper half (Chigh in bits 48-63) and bytes
  // read ahead below them: the ct bits not yet shifted into Chigh lie in
  // bits 48 - ct to 47, all lower bits are zero. Bytes are read several at
  // a time, so the test for input fails about once per four bytes instead
  // of once per byte.
  uint64_t c;
  uint32_t ct;
  uint32_t cx[JPC_MQ_MAXCTXS];

  explicit jpc_mqdec_coder_t(jpc_mqdec_t *d) : dec(d), a(d->areg) {
    if (d->wide) {
      c = d->cwide;
      ct = d->ctwide;
    } else {
      c = static_cast<uint64_t>(d->creg) << 32;
      ct = d->ctreg;
    }
    const int n = std::min(d->maxctxs, JPC_MQ_MAXCTXS);
    for (int i = 0; i < n; ++i) cx[i] = jpc_mqdec_trans.state[d->ctxs[i] - jpc_mqstates];
    for (int i = n; i < JPC_MQ_MAXCTXS; ++i) cx[i] = jpc_mqdec_trans.state[0];
  }
  void finish() {
    dec->areg = a;
    dec->creg = static_cast<uint32_t>(c >> 32);
    dec->cwide = c;
    dec->ctwide = ct;
    dec->wide = 1;
    const int n = std::min(dec->maxctxs, JPC_MQ_MAXCTXS);
    for (int i = 0; i < n; ++i) dec->ctxs[i] = &jpc_mqstates[(cx[i] >> 8) & 0xff];
  }

  // Doubles A and C n times (n at most 15), reading bytes when fewer than n
  // bits are left.
  [[gnu::always_inline]] inline void renorm(uint32_t n) {
    a <<= n;
    if (n > ct) [[unlikely]]
      refill();
    c <<= n;
    ct -= n;
  }

  // Reads bytes until more than 32 bits are left (at most 40). A byte goes
  // in just below the bits left; after 0xFF it brings 7 bits, its top bit
  // adding into the last bit left, as a one-byte decoder would do. Four
  // bytes without 0xFF (and not after one) are taken at once; the rest, the
  // end of the data and stream input go byte by byte through
  // jpc_mqdec_bytein, whose result is placed for the bits left.
  [[gnu::always_inline]] inline void refill() {
    const uint8_t *p = dec->ptr;
    const uint8_t *const end = dec->end;
    uint32_t last = dec->inbuffer;
    if (last != 0xff && end - p >= 4) {
      const uint32_t w = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                         static_cast<uint32_t>(p[2]) << 8 | p[3];
      const uint32_t nw = ~w;  // a zero byte where w has 0xFF
      if (!((nw - 0x01010101u) & ~nw & 0x80808080u)) {
        // ct is below 15 here.
        c += static_cast<uint64_t>(w) << (16 - ct);
        ct += 32;
        p += 4;
        last = w & 0xff;
      }
    }
    while (ct <= 32) {
      if (p < end && last != 0xff) {
        const uint32_t byte = *p++;
        c += static_cast<uint64_t>(byte) << (40 - ct);
        ct += 8;
        last = byte;
      } else {
        dec->ptr = p;
        dec->inbuffer = static_cast<uint8_t>(last);
        const uint32_t x = jpc_mqdec_bytein(dec, 0);
        c += static_cast<uint64_t>(x) << (32 - ct);
        ct += dec->ctreg;
        p = dec->ptr;
        last = dec->inbuffer;
      }
    }
    dec->ptr = p;
    dec->inbuffer = static_cast<uint8_t>(last);
  }

  // One decision. The common case, an MPS with A still at least 0x8000,
  // takes two predictable branches. The renormalisation shift is known
  // without counting leading zeros: after an LPS A is Qe, whose shift the
  // state entry carries; after an MPS A is at least 0x8000 - 0x5601, so one
  // or two doublings bring it back.
  // On both slow paths the conditional exchange is a flag x (1 when the
  // decoded symbol is the LPS) rather than a branch: it is as random as the
  // data where these paths are frequent. The decision is MPS ^ x and the
  // next entry next[2 * entry + x].
  [[gnu::always_inline]] inline int decode(int ctxno) {
    const uint32_t e = cx[ctxno];
    const uint32_t qe = e >> 16;
    const uint32_t k = (e >> 8) & 0xff;
    a -= qe;
    if ((c >> 48) < qe) [[unlikely]] {
      const uint32_t x = a >= qe;
      cx[ctxno] = jpc_mqdec_trans.next[2 * k + x];
      a = qe;
      renorm((e >> 4) & 15);
      return static_cast<int>((e ^ x) & 1);
    }
    c -= static_cast<uint64_t>(qe) << 48;
    if (a & 0x8000) [[likely]]
      return static_cast<int>(e & 1);
    const uint32_t x = a < qe;
    cx[ctxno] = jpc_mqdec_trans.next[2 * k + x];
    renorm(1 + static_cast<uint32_t>(a < 0x4000));
    return static_cast<int>((e ^ x) & 1);
  }

  // The same decision without a branch on its outcome (only byte input
  // branches): for decisions that nothing else depends on by control flow
  // and that are close to random, where the branches of decode would often
  // be mispredicted.
  [[gnu::always_inline]] inline int decode_flat(int ctxno) {
    const uint32_t e = cx[ctxno];
    const uint32_t qe = e >> 16;
    const uint32_t am = a - qe;
    const uint32_t lps = (c >> 48) < qe;  // C in the LPS interval
    const uint32_t x = lps ^ static_cast<uint32_t>(am < qe);  // decoded the LPS
    const uint32_t keep = lps - 1;        // all ones in the MPS interval
    c -= static_cast<uint64_t>(qe & keep) << 48;
    const uint32_t an = (am & keep) | (qe & ~keep);
    const auto shift = static_cast<uint32_t>(__builtin_clz(an)) - 16;  // 0: no renormalisation
    const uint32_t nx = jpc_mqdec_trans.next[2 * ((e >> 8) & 0xff) + x];
    // Stored in any case, by a mask: a test of shift would be the branch
    // this avoids.
    const uint32_t moved = -static_cast<uint32_t>(shift != 0);
    cx[ctxno] = e ^ ((e ^ nx) & moved);
    a = an;
    renorm(shift);
    return static_cast<int>((e ^ x) & 1);
  }
};

// Decodes n decisions in contexts ctxs[i] (below JPC_MQ_MAXCTXS) into
// bits[i]; the registers and context states go back into dec. Compiled as
// the tier-1 passes are, so that it runs the coder as they do.
void jpc_mqdec_decode(jpc_mqdec_t *dec, const uint8_t *ctxs, uint8_t *bits, size_t n);

// Decodes one decision in context ctxno.
inline int jpc_mqdec_getbit(jpc_mqdec_t *dec, int ctxno) {
  jpc_mqdec_coder_t mq(dec);
  const int bit = mq.decode(ctxno);
  mq.finish();
  return bit;
}
