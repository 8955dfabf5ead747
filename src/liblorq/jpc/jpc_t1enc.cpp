// Tier-1 encoder: the coding passes of a code block and the bookkeeping of
// their truncation points and distortion reductions.
#include "jpc/jpc_t1enc.h"

#include <algorithm>
#include <cstdio>

#include "jpc/jpc_math.h"
#include "jpc/jpc_t1cod.h"
#include "lorq/lorq_malloc.h"

namespace {

// Fraction bits below the quantisation index in the coefficients.
constexpr int kFracBits = 6;
constexpr int kNmsedecMask = (1 << JPC_NMSEDEC_BITS) - 1;

inline uint32_t magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

// Moves the top byte of C into the held byte B and hands the previous one to
// the stream (BYTEOUT). After a 0xFF only 7 bits of C are taken, so the
// codeword carries no marker code.
void mq_byteout(jpc_mqenc_t *mq) {
  auto writeheld = [mq]() {
    if (mq->outbuf >= 0 && lorq_stream_putc(mq->out, mq->outbuf) == EOF) mq->err |= 1;
    mq->lastbyte = mq->outbuf;
  };
  if (mq->outbuf != 0xff && (mq->creg & 0x8000000)) {
    ++mq->outbuf;
    if (mq->outbuf == 0xff) mq->creg &= 0x7ffffff;
  }
  writeheld();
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

// The n doubling steps of renormalisation when they reach the end of the
// shift counter: a byte goes out each time it runs out.
__attribute__((noinline)) void mq_renorm_bytes(jpc_mqenc_t *mq, uint32_t a, uint32_t n) {
  while (n >= mq->ctreg) {
    const uint32_t s = mq->ctreg;
    a <<= s;
    mq->creg <<= s;
    n -= s;
    mq_byteout(mq);
  }
  mq->areg = a << n;
  mq->creg <<= n;
  mq->ctreg -= n;
}

// The MQ encoder as one pass sees it: A, C and CT in local variables, so that
// the in-line path keeps them in registers; sync puts them back before the
// coder is used directly (termination, register snapshots).
struct mqcoder {
  jpc_mqenc_t *mq;
  const jpc_mqstate_t **ctxs;
  uint32_t a;
  uint32_t c;
  uint32_t ct;

  explicit mqcoder(jpc_mqenc_t *enc) : mq(enc), ctxs(enc->ctxs), a(enc->areg), c(enc->creg), ct(enc->ctreg) {}

  void sync() {
    mq->areg = a;
    mq->creg = c;
    mq->ctreg = ct;
  }

  // Codes one decision in context ctxno. The MPS and LPS cases (with the
  // conditional exchange) share one sequence of selections instead of
  // separate paths, as tier-1 decisions are hard to predict, and the
  // renormalisation is a single shift unless a byte is due; only the
  // emission of bytes leaves the line. Write failures are collected in the
  // coder's error flag, which the passes check once at their end.
  inline void put(int ctxno, int bit) {
    const jpc_mqstate_t **ctx = &ctxs[ctxno];
    const jpc_mqstate_t *st = *ctx;
    const uint32_t qe = st->qeval;
    const uint32_t a1 = a - qe;
    const bool ismps = st->mps == bit;
    // The decision takes the upper part of the interval (C moves up by Qe
    // and A becomes A - Qe) for an MPS, or for an LPS when the exchange
    // applies; otherwise A becomes Qe.
    const bool upper = ismps != (a1 < qe);
    const uint32_t an = upper ? a1 : qe;
    c += upper ? qe : 0;
    const jpc_mqstate_t *next = an < 0x8000 ? st->nmps : st;
    *ctx = ismps ? next : st->nlps;
    // an is at least 1 and below 0x10000.
    const uint32_t n = static_cast<uint32_t>(__builtin_clz(an)) - 16;
    if (n < ct) {
      a = an << n;
      c <<= n;
      ct -= n;
    } else {
      sync();
      mq_renorm_bytes(mq, an, n);
      a = mq->areg;
      c = mq->creg;
      ct = mq->ctreg;
    }
  }
};

// Makes the sample whose state word is at fp significant: its own bit, and
// the bits naming it in the state words of its neighbours (fs is the row
// step of the state matrix). North is false for the first row of a stripe in
// vertically causal mode, so nothing reaches the stripe above.
template <bool North>
inline void setsig(int32_t *fp, long fs, int neg) {
  fp[0] |= JPC_SIG;
  fp[-1] |= JPC_ESIG | (neg * JPC_ESGN);
  fp[1] |= JPC_WSIG | (neg * JPC_WSGN);
  int32_t *s = fp + fs;
  s[0] |= JPC_NSIG | (neg * JPC_NSGN);
  s[-1] |= JPC_NESIG;
  s[1] |= JPC_NWSIG;
  if constexpr (North) {
    int32_t *n = fp - fs;
    n[0] |= JPC_SSIG | (neg * JPC_SSGN);
    n[-1] |= JPC_SESIG;
    n[1] |= JPC_SWSIG;
  }
}

// Visits the block in scan order: stripes of four rows from the top, the
// columns of a stripe from the left. col(fp, dp, n) handles the n (1 to 4)
// samples of one stripe column, fp pointing at the state word and dp at the
// coefficient of its top sample; it returns non-zero to stop the scan.
template <class Col>
inline int scan_block(lorq_matrix_t *flags, lorq_matrix_t *data, Col &&col) {
  const int h = lorq_matrix_numrows(data);
  const int w = lorq_matrix_numcols(data);
  for (int y = 0; y < h; y += 4) {
    const int n = std::min(4, h - y);
    int32_t *fp = lorq_matrix_getref(flags, y + 1, 1);
    const int32_t *dp = lorq_matrix_getref(data, y, 0);
    for (int x = 0; x < w; ++x) {
      if (col(fp + x, dp + x, n)) return -1;
    }
  }
  return 0;
}

inline long data_rowstep(const lorq_matrix_t *data) { return lorq_matrix_rowstep(data); }

// Shared state of one pass over one block.
struct passctx {
  long fs;  // row step of the state words
  long ds;  // row step of the coefficients
  int shift;  // bit of the magnitude being coded (p + 6)
  int p;      // bit plane
  int64_t nmsedec = 0;
};

// ---------------------------------------------------------------------------
// Significance propagation

template <bool North>
inline void sig_mq(mqcoder &mq, passctx &pc, int32_t *fp, const int32_t *dp, const uint8_t *zclut,
                   const jpc_fix_t *sigtab) {
  const int f = *fp;
  if ((f & (JPC_SIG | JPC_VISIT)) || !(f & JPC_OTHSIGMSK)) return;
  const int32_t v = *dp;
  const uint32_t m = magnitude(v);
  const int bit = static_cast<int>((m >> pc.shift) & 1);
  mq.put(zclut[f & JPC_OTHSIGMSK], bit);
  if (bit) {
    pc.nmsedec += sigtab[(m >> pc.p) & kNmsedecMask];
    const int sc = (f >> 4) & 0xff;
    const int neg = v < 0;
    mq.put(jpc_scctxnolut[sc], neg ^ jpc_spblut[sc]);
    setsig<North>(fp, pc.fs, neg);
  }
  *fp |= JPC_VISIT;
}

template <bool VC>
int sigpass_mq(jpc_mqenc_t *mqenc, int p, int orient, lorq_matrix_t *flags, lorq_matrix_t *data, int64_t *nmsedec) {
  mqcoder mq(mqenc);
  passctx pc{lorq_matrix_rowstep(flags), data_rowstep(data), p + kFracBits, p};
  const uint8_t *zclut = &jpc_zcctxnolut[orient << 8];
  const jpc_fix_t *sigtab = p > 0 ? jpc_signmsedec : jpc_signmsedec0;
  const long fs = pc.fs;
  const long ds = pc.ds;
  scan_block(flags, data, [&](int32_t *fp, const int32_t *dp, int n) {
    if (n == 4) {
      // Nothing to do in a column without a significant neighbour.
      if (!((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_OTHSIGMSK)) return 0;
      sig_mq<!VC>(mq, pc, fp, dp, zclut, sigtab);
      sig_mq<true>(mq, pc, fp + fs, dp + ds, zclut, sigtab);
      sig_mq<true>(mq, pc, fp + 2 * fs, dp + 2 * ds, zclut, sigtab);
      sig_mq<true>(mq, pc, fp + 3 * fs, dp + 3 * ds, zclut, sigtab);
    } else {
      sig_mq<!VC>(mq, pc, fp, dp, zclut, sigtab);
      for (int k = 1; k < n; ++k) sig_mq<true>(mq, pc, fp + k * fs, dp + k * ds, zclut, sigtab);
    }
    return 0;
  });
  mq.sync();
  *nmsedec = pc.nmsedec;
  return 0;
}

// Raw variant: returns -1 when a bit could not be written.
template <bool North>
inline int sig_raw(jpc_bitstream_t *out, passctx &pc, int32_t *fp, const int32_t *dp, const jpc_fix_t *sigtab) {
  const int f = *fp;
  if ((f & (JPC_SIG | JPC_VISIT)) || !(f & JPC_OTHSIGMSK)) return 0;
  const int32_t v = *dp;
  const uint32_t m = magnitude(v);
  const int bit = static_cast<int>((m >> pc.shift) & 1);
  if (jpc_bitstream_putbit(out, bit) < 0) return -1;
  if (bit) {
    pc.nmsedec += sigtab[(m >> pc.p) & kNmsedecMask];
    const int neg = v < 0;
    if (jpc_bitstream_putbit(out, neg) < 0) return -1;
    setsig<North>(fp, pc.fs, neg);
  }
  *fp |= JPC_VISIT;
  return 0;
}

template <bool VC>
int sigpass_raw(jpc_bitstream_t *out, int p, lorq_matrix_t *flags, lorq_matrix_t *data, int64_t *nmsedec) {
  passctx pc{lorq_matrix_rowstep(flags), data_rowstep(data), p + kFracBits, p};
  const jpc_fix_t *sigtab = p > 0 ? jpc_signmsedec : jpc_signmsedec0;
  const long fs = pc.fs;
  const long ds = pc.ds;
  const int ret = scan_block(flags, data, [&](int32_t *fp, const int32_t *dp, int n) {
    if (n == 4 && !((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_OTHSIGMSK)) return 0;
    if (sig_raw<!VC>(out, pc, fp, dp, sigtab)) return -1;
    for (int k = 1; k < n; ++k) {
      if (sig_raw<true>(out, pc, fp + k * fs, dp + k * ds, sigtab)) return -1;
    }
    return 0;
  });
  *nmsedec = pc.nmsedec;
  return ret;
}

// ---------------------------------------------------------------------------
// Magnitude refinement

// The refinement context index: the refined bit moved to bit 11 and the
// neighbour significance bits.
inline int magidx(int f) { return ((f & JPC_REFINE) >> 2) | (f & JPC_OTHSIGMSK); }

inline void ref_mq(mqcoder &mq, passctx &pc, int32_t *fp, const int32_t *dp, const jpc_fix_t *reftab) {
  const int f = *fp;
  if ((f & (JPC_SIG | JPC_VISIT)) != JPC_SIG) return;
  const uint32_t m = magnitude(*dp);
  pc.nmsedec += reftab[(m >> pc.p) & kNmsedecMask];
  mq.put(jpc_magctxnolut[magidx(f)], static_cast<int>((m >> pc.shift) & 1));
  *fp = f | JPC_REFINE;
}

int refpass_mq(jpc_mqenc_t *mqenc, int p, lorq_matrix_t *flags, lorq_matrix_t *data, int64_t *nmsedec) {
  mqcoder mq(mqenc);
  passctx pc{lorq_matrix_rowstep(flags), data_rowstep(data), p + kFracBits, p};
  const jpc_fix_t *reftab = p > 0 ? jpc_refnmsedec : jpc_refnmsedec0;
  const long fs = pc.fs;
  const long ds = pc.ds;
  scan_block(flags, data, [&](int32_t *fp, const int32_t *dp, int n) {
    if (n == 4) {
      if (!((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_SIG)) return 0;
      ref_mq(mq, pc, fp, dp, reftab);
      ref_mq(mq, pc, fp + fs, dp + ds, reftab);
      ref_mq(mq, pc, fp + 2 * fs, dp + 2 * ds, reftab);
      ref_mq(mq, pc, fp + 3 * fs, dp + 3 * ds, reftab);
    } else {
      for (int k = 0; k < n; ++k) ref_mq(mq, pc, fp + k * fs, dp + k * ds, reftab);
    }
    return 0;
  });
  mq.sync();
  *nmsedec = pc.nmsedec;
  return 0;
}

inline int ref_raw(jpc_bitstream_t *out, passctx &pc, int32_t *fp, const int32_t *dp, const jpc_fix_t *reftab) {
  const int f = *fp;
  if ((f & (JPC_SIG | JPC_VISIT)) != JPC_SIG) return 0;
  const uint32_t m = magnitude(*dp);
  pc.nmsedec += reftab[(m >> pc.p) & kNmsedecMask];
  if (jpc_bitstream_putbit(out, static_cast<int>((m >> pc.shift) & 1)) < 0) return -1;
  *fp = f | JPC_REFINE;
  return 0;
}

int refpass_raw(jpc_bitstream_t *out, int p, lorq_matrix_t *flags, lorq_matrix_t *data, int64_t *nmsedec) {
  passctx pc{lorq_matrix_rowstep(flags), data_rowstep(data), p + kFracBits, p};
  const jpc_fix_t *reftab = p > 0 ? jpc_refnmsedec : jpc_refnmsedec0;
  const long fs = pc.fs;
  const long ds = pc.ds;
  const int ret = scan_block(flags, data, [&](int32_t *fp, const int32_t *dp, int n) {
    if (n == 4 && !((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & JPC_SIG)) return 0;
    for (int k = 0; k < n; ++k) {
      if (ref_raw(out, pc, fp + k * fs, dp + k * ds, reftab)) return -1;
    }
    return 0;
  });
  *nmsedec = pc.nmsedec;
  return ret;
}

// ---------------------------------------------------------------------------
// Cleanup

// Codes the sign of a sample known to become significant and updates the
// state words.
template <bool North>
inline void cln_newsig(mqcoder &mq, passctx &pc, int32_t *fp, int32_t v, uint32_t m, int f,
                       const jpc_fix_t *sigtab) {
  pc.nmsedec += sigtab[(m >> pc.p) & kNmsedecMask];
  const int sc = (f >> 4) & 0xff;
  const int neg = v < 0;
  mq.put(jpc_scctxnolut[sc], neg ^ jpc_spblut[sc]);
  setsig<North>(fp, pc.fs, neg);
}

template <bool North>
inline void cln_mq(mqcoder &mq, passctx &pc, int32_t *fp, const int32_t *dp, const uint8_t *zclut,
                   const jpc_fix_t *sigtab) {
  const int f = *fp;
  if (!(f & (JPC_SIG | JPC_VISIT))) {
    const int32_t v = *dp;
    const uint32_t m = magnitude(v);
    const int bit = static_cast<int>((m >> pc.shift) & 1);
    mq.put(zclut[f & JPC_OTHSIGMSK], bit);
    if (bit) cln_newsig<North>(mq, pc, fp, v, m, f, sigtab);
  }
  *fp &= ~JPC_VISIT;
}

template <bool VC>
int clnpass_mq(jpc_mqenc_t *mqenc, int p, int orient, int segsym, lorq_matrix_t *flags, lorq_matrix_t *data,
               int64_t *nmsedec) {
  mqcoder mq(mqenc);
  passctx pc{lorq_matrix_rowstep(flags), data_rowstep(data), p + kFracBits, p};
  const uint8_t *zclut = &jpc_zcctxnolut[orient << 8];
  const jpc_fix_t *sigtab = p > 0 ? jpc_signmsedec : jpc_signmsedec0;
  const long fs = pc.fs;
  const long ds = pc.ds;
  const int shift = pc.shift;
  scan_block(flags, data, [&](int32_t *fp, const int32_t *dp, int n) {
    int k = 0;
    if (n == 4 && (fp[0] & fp[fs] & fp[2 * fs] & fp[3 * fs] & JPC_SIG)) {
      // All four already significant: nothing to code.
      fp[0] &= ~JPC_VISIT;
      fp[fs] &= ~JPC_VISIT;
      fp[2 * fs] &= ~JPC_VISIT;
      fp[3 * fs] &= ~JPC_VISIT;
      return 0;
    }
    if (n == 4 && !((fp[0] | fp[fs] | fp[2 * fs] | fp[3 * fs]) & (JPC_SIG | JPC_VISIT | JPC_OTHSIGMSK))) {
      // Run mode: one decision for four insignificant samples without
      // significant neighbours, then the position of the first 1 bit.
      const uint32_t m0 = magnitude(dp[0]);
      const uint32_t m1 = magnitude(dp[ds]);
      const uint32_t m2 = magnitude(dp[2 * ds]);
      const uint32_t m3 = magnitude(dp[3 * ds]);
      if (!(((m0 | m1 | m2 | m3) >> shift) & 1)) {
        mq.put(JPC_AGGCTXNO, 0);
        return 0;
      }
      mq.put(JPC_AGGCTXNO, 1);
      const int i = ((m0 >> shift) & 1) ? 0 : ((m1 >> shift) & 1) ? 1 : ((m2 >> shift) & 1) ? 2 : 3;
      mq.put(JPC_UCTXNO, i >> 1);
      mq.put(JPC_UCTXNO, i & 1);
      int32_t *f = fp + i * fs;
      const int32_t v = dp[i * ds];
      if (i == 0) {
        cln_newsig<!VC>(mq, pc, f, v, magnitude(v), *f, sigtab);
      } else {
        cln_newsig<true>(mq, pc, f, v, magnitude(v), *f, sigtab);
      }
      *f &= ~JPC_VISIT;
      k = i + 1;
    } else {
      cln_mq<!VC>(mq, pc, fp, dp, zclut, sigtab);
      k = 1;
    }
    for (; k < n; ++k) cln_mq<true>(mq, pc, fp + k * fs, dp + k * ds, zclut, sigtab);
    return 0;
  });
  if (segsym) {
    mq.put(JPC_UCTXNO, 1);
    mq.put(JPC_UCTXNO, 0);
    mq.put(JPC_UCTXNO, 1);
    mq.put(JPC_UCTXNO, 0);
  }
  mq.sync();
  *nmsedec = pc.nmsedec;
  return 0;
}

// Ends an MQ pass: terminates the segment when asked and reports write
// failures.
int mq_endpass(jpc_mqenc_t *mq, int term) {
  if (term != JPC_T1ENC_NOTERM) jpc_mqenc_flush(mq, term - 1);
  return jpc_mqenc_error(mq) ? -1 : 0;
}

// Ends a raw pass: a terminated raw segment is padded to a byte boundary.
int raw_endpass(jpc_bitstream_t *out, int term) {
  if (term != JPC_T1ENC_NOTERM && jpc_bitstream_outalign(out, 0x2a)) return -1;
  return 0;
}

// Frees what an earlier coding of the block left behind.
void cblk_release(jpc_enc_cblk_t *cblk) {
  lorq_free(cblk->passes);
  cblk->passes = nullptr;
  cblk->numpasses = 0;
  if (cblk->mqenc) jpc_mqenc_destroy(cblk->mqenc);
  cblk->mqenc = nullptr;
  if (cblk->stream) lorq_stream_close(cblk->stream);
  cblk->stream = nullptr;
  if (cblk->flags) lorq_matrix_destroy(cblk->flags);
  cblk->flags = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pass coders

int jpc_encsigpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausalflag, lorq_matrix_t *flags,
                   lorq_matrix_t *data, int term, int64_t *nmsedec) {
  if (vcausalflag) {
    sigpass_mq<true>(mqenc, bitpos, orient, flags, data, nmsedec);
  } else {
    sigpass_mq<false>(mqenc, bitpos, orient, flags, data, nmsedec);
  }
  return mq_endpass(mqenc, term);
}

int jpc_encrefpass(jpc_mqenc_t *mqenc, int bitpos, int vcausalflag, lorq_matrix_t *flags, lorq_matrix_t *data,
                   int term, int64_t *nmsedec) {
  // The refinement pass touches no neighbour, so the causal mode does not
  // change it.
  (void)vcausalflag;
  refpass_mq(mqenc, bitpos, flags, data, nmsedec);
  return mq_endpass(mqenc, term);
}

int jpc_encclnpass(jpc_mqenc_t *mqenc, int bitpos, int orient, int vcausalflag, int segsymflag,
                   lorq_matrix_t *flags, lorq_matrix_t *data, int term, int64_t *nmsedec) {
  if (vcausalflag) {
    clnpass_mq<true>(mqenc, bitpos, orient, segsymflag, flags, data, nmsedec);
  } else {
    clnpass_mq<false>(mqenc, bitpos, orient, segsymflag, flags, data, nmsedec);
  }
  return mq_endpass(mqenc, term);
}

int jpc_encrawsigpass(jpc_bitstream_t *out, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data, int term, int64_t *nmsedec) {
  const int ret = vcausalflag ? sigpass_raw<true>(out, bitpos, flags, data, nmsedec)
                              : sigpass_raw<false>(out, bitpos, flags, data, nmsedec);
  if (ret) return -1;
  return raw_endpass(out, term);
}

int jpc_encrawrefpass(jpc_bitstream_t *out, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data, int term, int64_t *nmsedec) {
  (void)vcausalflag;
  if (refpass_raw(out, bitpos, flags, data, nmsedec)) return -1;
  return raw_endpass(out, term);
}

// ---------------------------------------------------------------------------
// Helpers

int jpc_enc_cblknumbps(const lorq_matrix_t *data) {
  // The OR of all magnitudes has the same highest bit as the largest one.
  uint32_t acc = 0;
  const int h = lorq_matrix_numrows(data);
  const int w = lorq_matrix_numcols(data);
  for (int y = 0; y < h; ++y) {
    const int32_t *row = lorq_matrix_getref(data, y, 0);
    for (int x = 0; x < w; ++x) acc |= magnitude(row[x]);
  }
  const int top = acc ? 31 - __builtin_clz(acc) : -1;
  return top >= kFracBits ? top - (kFracBits - 1) : 0;
}

int getthebyte(lorq_stream_t *in, long off) {
  const long old = lorq_stream_tell(in);
  if (old < 0 || lorq_stream_seek(in, off, SEEK_SET) < 0) return -1;
  const int c = lorq_stream_getc(in);
  if (lorq_stream_seek(in, old, SEEK_SET) < 0) return -1;
  return c;
}

// ---------------------------------------------------------------------------
// Code blocks

int jpc_enc_enccblks(jpc_enc_t *enc) {
  jpc_enc_tile_t *tile = enc->curtile;
  for (int c = 0; c < tile->numtcmpts; ++c) {
    jpc_enc_tcmpt_t *tcmpt = &tile->tcmpts[c];
    for (int r = 0; r < tcmpt->numrlvls; ++r) {
      jpc_enc_rlvl_t *rlvl = &tcmpt->rlvls[r];
      if (!rlvl->bands) continue;
      for (int b = 0; b < rlvl->numbands; ++b) {
        jpc_enc_band_t *band = &rlvl->bands[b];
        if (!band->data || !band->prcs) continue;
        for (int p = 0; p < rlvl->numprcs; ++p) {
          jpc_enc_prc_t *prc = &band->prcs[p];
          if (!prc->cblks) continue;
          for (int k = 0; k < prc->numcblks; ++k) {
            jpc_enc_cblk_t *cblk = &prc->cblks[k];
            cblk->numbps = cblk->data ? jpc_enc_cblknumbps(cblk->data) : 0;
            cblk->numimsbs = band->numbps - cblk->numbps;
            // The tile pipeline's guard-bit check keeps this from happening;
            // a negative count cannot be signalled, so refuse it.
            if (cblk->numimsbs < 0) return -1;
            if (jpc_enc_enccblk(enc, tcmpt, band, cblk)) return -1;
          }
        }
      }
    }
  }
  return 0;
}

int jpc_enc_enccblk(jpc_enc_t *enc, jpc_enc_tcmpt_t *tcmpt, jpc_enc_band_t *band, jpc_enc_cblk_t *cblk) {
  (void)enc;
  cblk_release(cblk);
  if (!cblk->data) return -1;
  lorq_matrix_t *data = cblk->data;

  if (!(cblk->stream = lorq_stream_memopen(nullptr, 0))) return -1;
  if (!(cblk->mqenc = jpc_mqenc_create(JPC_NUMCTXS, cblk->stream))) return -1;
  jpc_mqenc_t *mq = cblk->mqenc;
  lorq_stream_t *out = cblk->stream;
  jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);

  const int sty = tcmpt->cblksty;
  const int lazy = (sty & JPC_COX_LAZY) != 0;
  const int termall = (sty & JPC_COX_TERMALL) != 0;
  const int reset = (sty & JPC_COX_RESET) != 0;
  const int vcausal = (sty & JPC_COX_VSC) != 0;
  const int pterm = (sty & JPC_COX_PTERM) != 0;
  const int segsym = (sty & JPC_COX_SEGSYM) != 0;

  const int numpasses = cblk->numbps > 0 ? 3 * cblk->numbps - 2 : 0;
  if (numpasses > 0) {
    cblk->passes = static_cast<jpc_enc_pass_t *>(lorq_alloc2(static_cast<size_t>(numpasses), sizeof(jpc_enc_pass_t)));
    if (!cblk->passes) return -1;
  }
  cblk->numpasses = numpasses;
  for (int k = 0; k < numpasses; ++k) {
    jpc_enc_pass_t *pass = &cblk->passes[k];
    pass->start = 0;
    pass->end = 0;
    pass->lyrno = -1;
    pass->term = JPC_ISTERMINATED(k, 0, numpasses, termall, lazy);
    pass->type = JPC_SEGTYPE(k, 0, lazy);
    pass->mqencstate = jpc_mqencstate_t{};
    pass->rdslope = 0.0;
    pass->wmsedec = 0.0;
    pass->cumwmsedec = 0.0;
    pass->nmsedec = 0;
  }

  const int h = lorq_matrix_numrows(data);
  const int w = lorq_matrix_numcols(data);
  if (!(cblk->flags = lorq_matrix_create(h + 2, w + 2))) return -1;
  lorq_matrix_t *flags = cblk->flags;

  // Weight of a unit of nmsedec at bit plane 0.
  const double wc = tcmpt->synweight / 8192.0;
  const double wb = band->synweight / 8192.0;
  const double delta = band->absstepsize / 8192.0;

  jpc_bitstream_t *bs = nullptr;
  auto fail = [&]() {
    if (bs) jpc_bitstream_close(bs);
    return -1;
  };

  int p = cblk->numbps - 1;
  for (int k = 0; k < numpasses; ++k) {
    jpc_enc_pass_t *pass = &cblk->passes[k];
    const bool raw = pass->type == JPC_SEG_RAW;
    if (raw && !bs) {
      if (!(bs = jpc_bitstream_sopen(out, "w"))) return fail();
    }
    const long start = lorq_stream_tell(out);
    if (start < 0) return fail();
    pass->start = static_cast<int>(start);
    const int termkind = !pass->term ? JPC_T1ENC_NOTERM : pterm ? JPC_T1ENC_PTERM : JPC_T1ENC_TERM;
    int64_t nmsedec = 0;
    int ret;
    switch (JPC_PASSTYPE(k)) {
      case JPC_SIGPASS:
        ret = raw ? jpc_encrawsigpass(bs, p, vcausal, flags, data, termkind, &nmsedec)
                  : jpc_encsigpass(mq, p, band->orient, vcausal, flags, data, termkind, &nmsedec);
        break;
      case JPC_REFPASS:
        ret = raw ? jpc_encrawrefpass(bs, p, vcausal, flags, data, termkind, &nmsedec)
                  : jpc_encrefpass(mq, p, vcausal, flags, data, termkind, &nmsedec);
        break;
      default:
        ret = jpc_encclnpass(mq, p, band->orient, vcausal, segsym, flags, data, termkind, &nmsedec);
        break;
    }
    if (ret) return fail();

    long end;
    if (!raw) {
      if (pass->term) jpc_mqenc_init(mq);
      jpc_mqenc_getstate(mq, &pass->mqencstate);
      end = lorq_stream_tell(out);
      if (reset) jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
    } else if (pass->term) {
      if (jpc_bitstream_pending(bs) && jpc_bitstream_outalign(bs, 0x2a)) return fail();
      const int cret = jpc_bitstream_close(bs);
      bs = nullptr;
      if (cret) return -1;
      end = lorq_stream_tell(out);
    } else {
      end = lorq_stream_tell(out);
      if (end >= 0) end += jpc_bitstream_pending(bs) ? 1 : 0;
    }
    if (end < 0) return fail();
    pass->end = static_cast<int>(end);

    pass->nmsedec = nmsedec;
    const double pw = jpc_pow2i(p);
    pass->wmsedec = wc * wc * wb * wb * delta * delta * pw * pw * (static_cast<double>(nmsedec) / 8192.0);
    pass->cumwmsedec = pass->wmsedec + (k > 0 ? cblk->passes[k - 1].cumwmsedec : 0.0);

    if (JPC_PASSTYPE(k) == JPC_CLNPASS) --p;
  }
  if (bs) {
    const int cret = jpc_bitstream_close(bs);
    bs = nullptr;
    if (cret) return -1;
  }

  // Truncation points. A pass that does not end its segment can be cut after
  // the bytes the coder would still emit if it were terminated there, but
  // never past the end of its segment, and never right after a 0xFF.
  if (numpasses > 0) {
    if (lorq_stream_flush(out)) return -1;
    const unsigned char *buf = nullptr;
    long len = 0;
    if (out->ops_ == &lorq_stream_memops) {
      const auto *m = static_cast<const lorq_stream_memobj_t *>(out->obj_);
      buf = m->buf_;
      len = m->len_;
    }
    auto byteat = [&](long off) -> int {
      if (buf) return off >= 0 && off < len ? buf[off] : -1;
      return getthebyte(out, off);
    };
    int n = 0;
    int termno = 0;  // first terminated pass at or after the current one
    for (int k = 0; k < numpasses; ++k) {
      jpc_enc_pass_t *pass = &cblk->passes[k];
      if (pass->start < n) pass->start = n;
      if (pass->end < n) pass->end = n;
      if (!pass->term) {
        if (termno <= k) {
          termno = k + 1;
          while (!cblk->passes[termno].term) ++termno;
        }
        const jpc_enc_pass_t *termpass = &cblk->passes[termno];
        if (pass->type == JPC_SEG_MQ) {
          pass->end += 4;
          if (pass->mqencstate.lastbyte == 0xff) ++pass->end;
          if (pass->mqencstate.ctreg < 5) ++pass->end;
        }
        if (pass->end > termpass->end) pass->end = termpass->end;
        if (pass->end > 0) {
          const int c = byteat(pass->end - 1);
          if (c < 0) return -1;
          if (c == 0xff) ++pass->end;
        }
      }
      n = std::max(n, pass->end);
    }
  }
  return 0;
}
