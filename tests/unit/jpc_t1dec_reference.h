// A second, plain tier-1 decoder for the tests: the three passes over a
// code block's bordered flags matrix (one flags word per sample, two more
// rows and columns than the coefficients), written for clarity rather than
// speed. The tests check the codec's column-word decoder against it.
#pragma once

#include <cstdint>

#include "jpc/cs/jpc_bs.h"
#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t1/jpc_t1cod.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_seq.h"

namespace t1ref {
namespace detail {

// The MQ decoder as the passes over the bordered flags matrix use it.
struct MqRegs : jpc_mqdec_coder_t {
  using jpc_mqdec_coder_t::jpc_mqdec_coder_t;
  bool failed() const { return false; }
};

// Bit source of the raw passes.
struct RawBits {
  jpc_bitstream_t *in;
  bool bad = false;
  explicit RawBits(jpc_bitstream_t *b) : in(b) {}
  void finish() {}
  bool failed() const { return bad; }
  inline int get() {
    const int b = jpc_bitstream_getbit(in);
    if (b < 0) {
      bad = true;
      return 0;
    }
    return b;
  }
};

// Geometry of a pass: the flags with their row step (the flags matrix is
// owned and contiguous) and the data rows (a view into the band).
struct Block {
  int32_t *flags;           // flags of sample (0, 0)
  long fstep;               // flags row step
  lorq_seqent_t **rows;     // data rows
  int width;
  int height;
};

bool block_setup(Block &b, lorq_matrix_t *flags, lorq_matrix_t *data) {
  if (!flags || !data) return false;
  const int h = lorq_matrix_numrows(data);
  const int w = lorq_matrix_numcols(data);
  if (lorq_matrix_numrows(flags) != h + 2 || lorq_matrix_numcols(flags) != w + 2) return false;
  b.width = w;
  b.height = h;
  b.rows = data->rows_;
  b.fstep = lorq_matrix_rowstep(flags);
  b.flags = lorq_matrix_getref(flags, 1, 1);
  return true;
}

// Value of a sample that becomes significant at bit plane p, and the
// refinement steps: the reconstruction sits in the middle of the interval
// still possible.
inline int32_t oneplushalf(int p) { return p > 0 ? static_cast<int32_t>(3u << (p - 1)) : 1; }
inline int32_t poshalf(int p) { return p > 0 ? static_cast<int32_t>(1u << (p - 1)) : 0; }
inline int32_t neghalf(int p) { return p > 0 ? -static_cast<int32_t>(1u << (p - 1)) : -1; }

// Marks the sample at fp significant and tells its eight neighbours. With
// kNoNorth (first row of a stripe in vertically causal mode) the row above
// is left alone.
template <bool kNoNorth>
inline void set_sig(int32_t *fp, long fstep, int neg) {
  if constexpr (!kNoNorth) {
    int32_t *n = fp - fstep;
    n[-1] |= JPC_SESIG;
    n[0] |= JPC_SSIG | (neg ? JPC_SSGN : 0);
    n[1] |= JPC_SWSIG;
  }
  fp[-1] |= JPC_ESIG | (neg ? JPC_ESGN : 0);
  fp[0] |= JPC_SIG;
  fp[1] |= JPC_WSIG | (neg ? JPC_WSGN : 0);
  int32_t *s = fp + fstep;
  s[-1] |= JPC_NESIG;
  s[0] |= JPC_NSIG | (neg ? JPC_NSGN : 0);
  s[1] |= JPC_NWSIG;
}

template <class Src>
inline int decode_sign(Src &src, int32_t f);

template <>
inline int decode_sign<MqRegs>(MqRegs &mq, int32_t f) {
  const int i = (f >> 4) & 0xff;
  return mq.decode(jpc_scctxnolut[i]) ^ jpc_spblut[i];
}
template <>
inline int decode_sign<RawBits>(RawBits &raw, int32_t) {
  return raw.get();
}

template <class Src>
inline int decode_zc(Src &src, const uint8_t *zclut, int32_t f);
template <>
inline int decode_zc<MqRegs>(MqRegs &mq, const uint8_t *zclut, int32_t f) {
  return mq.decode(zclut[f & JPC_OTHSIGMSK]);
}
template <>
inline int decode_zc<RawBits>(RawBits &raw, const uint8_t *, int32_t) {
  return raw.get();
}

template <class Src>
inline int decode_ref(Src &src, int32_t f);
template <>
inline int decode_ref<MqRegs>(MqRegs &mq, int32_t f) {
  return mq.decode(jpc_magctxnolut[((f & JPC_REFINE) >> 2) | (f & JPC_OTHSIGMSK)]);
}
template <>
inline int decode_ref<RawBits>(RawBits &raw, int32_t) {
  return raw.get();
}

// Significance step for one sample.
template <bool kNoNorth, class Src>
inline void sig_step(Src &src, const uint8_t *zclut, int32_t *fp, long fstep, lorq_seqent_t *dp,
                     int32_t one) {
  const int32_t f = *fp;
  if ((f & JPC_OTHSIGMSK) && !(f & (JPC_SIG | JPC_VISIT))) {
    if (decode_zc(src, zclut, f)) {
      const int neg = decode_sign(src, f);
      set_sig<kNoNorth>(fp, fstep, neg);
      *dp = neg ? -one : one;
    }
    *fp |= JPC_VISIT;
  }
}

template <bool kVc, class Src, class Dec>
int sigpass(Dec *dec, int bitpos, const uint8_t *zclut, const Block &b) {
  Src src(dec);
  const int32_t one = oneplushalf(bitpos);
  const long fs = b.fstep;
  for (int y = 0; y < b.height; y += 4) {
    int32_t *fcol = b.flags + y * fs;
    const int n = b.height - y < 4 ? b.height - y : 4;
    lorq_seqent_t *d0 = b.rows[y];
    if (n == 4) {
      lorq_seqent_t *d1 = b.rows[y + 1];
      lorq_seqent_t *d2 = b.rows[y + 2];
      lorq_seqent_t *d3 = b.rows[y + 3];
      for (int x = 0; x < b.width; ++x, ++fcol) {
        if (!((fcol[0] | fcol[fs] | fcol[2 * fs] | fcol[3 * fs]) & JPC_OTHSIGMSK)) continue;
        sig_step<kVc>(src, zclut, fcol, fs, d0 + x, one);
        sig_step<false>(src, zclut, fcol + fs, fs, d1 + x, one);
        sig_step<false>(src, zclut, fcol + 2 * fs, fs, d2 + x, one);
        sig_step<false>(src, zclut, fcol + 3 * fs, fs, d3 + x, one);
      }
    } else {
      for (int x = 0; x < b.width; ++x, ++fcol) {
        sig_step<kVc>(src, zclut, fcol, fs, d0 + x, one);
        for (int i = 1; i < n; ++i) sig_step<false>(src, zclut, fcol + i * fs, fs, b.rows[y + i] + x, one);
      }
    }
  }
  src.finish();
  return src.failed() ? -1 : 0;
}

// Refinement step for one sample.
template <class Src>
inline void ref_step(Src &src, int32_t *fp, lorq_seqent_t *dp, int32_t up, int32_t down) {
  const int32_t f = *fp;
  if ((f & (JPC_SIG | JPC_VISIT)) == JPC_SIG) {
    const int32_t t = decode_ref(src, f) ? up : down;
    const int32_t v = *dp;
    // Move the magnitude by t, keeping the sign (no branch: signs are random).
    const int32_t s = v >> 31;
    *dp = v + ((t ^ s) - s);
    *fp = f | JPC_REFINE;
  }
}

template <class Src, class Dec>
int refpass(Dec *dec, int bitpos, const Block &b) {
  Src src(dec);
  const int32_t up = poshalf(bitpos);
  const int32_t down = neghalf(bitpos);
  const long fs = b.fstep;
  for (int y = 0; y < b.height; y += 4) {
    int32_t *fcol = b.flags + y * fs;
    const int n = b.height - y < 4 ? b.height - y : 4;
    lorq_seqent_t *d0 = b.rows[y];
    if (n == 4) {
      lorq_seqent_t *d1 = b.rows[y + 1];
      lorq_seqent_t *d2 = b.rows[y + 2];
      lorq_seqent_t *d3 = b.rows[y + 3];
      for (int x = 0; x < b.width; ++x, ++fcol) {
        if (!((fcol[0] | fcol[fs] | fcol[2 * fs] | fcol[3 * fs]) & JPC_SIG)) continue;
        ref_step(src, fcol, d0 + x, up, down);
        ref_step(src, fcol + fs, d1 + x, up, down);
        ref_step(src, fcol + 2 * fs, d2 + x, up, down);
        ref_step(src, fcol + 3 * fs, d3 + x, up, down);
      }
    } else {
      for (int x = 0; x < b.width; ++x, ++fcol) {
        for (int i = 0; i < n; ++i) ref_step(src, fcol + i * fs, b.rows[y + i] + x, up, down);
      }
    }
  }
  src.finish();
  return src.failed() ? -1 : 0;
}

// Cleanup step for one sample: samples not yet significant nor visited get
// their significance decision; the visited mark is cleared in any case.
template <bool kNoNorth>
inline void cln_step(MqRegs &mq, const uint8_t *zclut, int32_t *fp, long fstep, lorq_seqent_t *dp,
                     int32_t one) {
  const int32_t f = *fp;
  if (!(f & (JPC_SIG | JPC_VISIT))) {
    if (mq.decode(zclut[f & JPC_OTHSIGMSK])) {
      const int neg = decode_sign(mq, f);
      set_sig<kNoNorth>(fp, fstep, neg);
      *dp = neg ? -one : one;
    }
  } else {
    *fp = f & ~JPC_VISIT;
  }
}

// The sample found by the run-length decision: significant without a
// significance decision of its own.
template <bool kNoNorth>
inline void cln_runsig(MqRegs &mq, int32_t *fp, long fstep, lorq_seqent_t *dp, int32_t one) {
  const int neg = decode_sign(mq, *fp);
  set_sig<kNoNorth>(fp, fstep, neg);
  *dp = neg ? -one : one;
}

template <bool kVc>
void clnpass(jpc_mqdec_t *dec, int bitpos, const uint8_t *zclut, int segsymflag, const Block &b) {
  MqRegs mq(dec);
  const int32_t one = oneplushalf(bitpos);
  const long fs = b.fstep;
  for (int y = 0; y < b.height; y += 4) {
    int32_t *fcol = b.flags + y * fs;
    const int n = b.height - y < 4 ? b.height - y : 4;
    lorq_seqent_t *d0 = b.rows[y];
    if (n == 4) {
      lorq_seqent_t *d1 = b.rows[y + 1];
      lorq_seqent_t *d2 = b.rows[y + 2];
      lorq_seqent_t *d3 = b.rows[y + 3];
      for (int x = 0; x < b.width; ++x, ++fcol) {
        int32_t *f1 = fcol + fs;
        int32_t *f2 = fcol + 2 * fs;
        int32_t *f3 = fcol + 3 * fs;
        if (!((fcol[0] | *f1 | *f2 | *f3) & (JPC_SIG | JPC_VISIT | JPC_OTHSIGMSK))) {
          // Run-length mode: one decision says whether any of the four
          // samples becomes significant, two more say which is first.
          if (!mq.decode(JPC_AGGCTXNO)) continue;
          int r = mq.decode(JPC_UCTXNO) << 1;
          r |= mq.decode(JPC_UCTXNO);
          switch (r) {
            case 0:
              cln_runsig<kVc>(mq, fcol, fs, d0 + x, one);
              cln_step<false>(mq, zclut, f1, fs, d1 + x, one);
              cln_step<false>(mq, zclut, f2, fs, d2 + x, one);
              cln_step<false>(mq, zclut, f3, fs, d3 + x, one);
              break;
            case 1:
              cln_runsig<false>(mq, f1, fs, d1 + x, one);
              cln_step<false>(mq, zclut, f2, fs, d2 + x, one);
              cln_step<false>(mq, zclut, f3, fs, d3 + x, one);
              break;
            case 2:
              cln_runsig<false>(mq, f2, fs, d2 + x, one);
              cln_step<false>(mq, zclut, f3, fs, d3 + x, one);
              break;
            default:
              cln_runsig<false>(mq, f3, fs, d3 + x, one);
              break;
          }
        } else {
          cln_step<kVc>(mq, zclut, fcol, fs, d0 + x, one);
          cln_step<false>(mq, zclut, f1, fs, d1 + x, one);
          cln_step<false>(mq, zclut, f2, fs, d2 + x, one);
          cln_step<false>(mq, zclut, f3, fs, d3 + x, one);
        }
      }
    } else {
      for (int x = 0; x < b.width; ++x, ++fcol) {
        cln_step<kVc>(mq, zclut, fcol, fs, d0 + x, one);
        for (int i = 1; i < n; ++i) cln_step<false>(mq, zclut, fcol + i * fs, fs, b.rows[y + i] + x, one);
      }
    }
  }
  if (segsymflag) {
    int v = mq.decode(JPC_UCTXNO) << 3;
    v |= mq.decode(JPC_UCTXNO) << 2;
    v |= mq.decode(JPC_UCTXNO) << 1;
    v |= mq.decode(JPC_UCTXNO);
    if (v != 0xa) lorq_eprintf("warning: bad segmentation symbol\n");
  }
  mq.finish();
}

inline bool valid_plane(int bitpos) { return bitpos >= 0 && bitpos <= 30; }
inline bool valid_orient(int orient) { return orient >= 0 && orient <= 3; }

}  // namespace detail

using namespace detail;

// One pass over a code block at bit plane bitpos (0 to 30). flags is the
// code block's bordered flags matrix (two more rows and columns than data,
// zero before the first pass), data the code block's coefficients. Each
// returns 0, or -1 if the arguments are inconsistent or a bit could not be
// read.
inline int decode_sigpass(jpc_mqdec_t *mqdec, int bitpos, int orient, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data) {
  Block b;
  if (!mqdec || !valid_plane(bitpos) || !valid_orient(orient) || !block_setup(b, flags, data)) return -1;
  const uint8_t *zclut = &jpc_zcctxnolut[orient << 8];
  return vcausalflag ? sigpass<true, MqRegs>(mqdec, bitpos, zclut, b)
                     : sigpass<false, MqRegs>(mqdec, bitpos, zclut, b);
}

inline int decode_refpass(jpc_mqdec_t *mqdec, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                      lorq_matrix_t *data) {
  (void)vcausalflag;  // refinement contexts come from flags already shaped by it
  Block b;
  if (!mqdec || !valid_plane(bitpos) || !block_setup(b, flags, data)) return -1;
  return refpass<MqRegs>(mqdec, bitpos, b);
}

inline int decode_clnpass(jpc_mqdec_t *mqdec, int bitpos, int orient, int vcausalflag, int segsymflag,
                      lorq_matrix_t *flags, lorq_matrix_t *data) {
  Block b;
  if (!mqdec || !valid_plane(bitpos) || !valid_orient(orient) || !block_setup(b, flags, data)) return -1;
  const uint8_t *zclut = &jpc_zcctxnolut[orient << 8];
  if (vcausalflag) {
    clnpass<true>(mqdec, bitpos, zclut, segsymflag, b);
  } else {
    clnpass<false>(mqdec, bitpos, zclut, segsymflag, b);
  }
  return 0;
}

inline int decode_rawsigpass(jpc_bitstream_t *in, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                         lorq_matrix_t *data) {
  Block b;
  if (!in || !valid_plane(bitpos) || !block_setup(b, flags, data)) return -1;
  return vcausalflag ? sigpass<true, RawBits>(in, bitpos, nullptr, b)
                     : sigpass<false, RawBits>(in, bitpos, nullptr, b);
}

inline int decode_rawrefpass(jpc_bitstream_t *in, int bitpos, int vcausalflag, lorq_matrix_t *flags,
                         lorq_matrix_t *data) {
  (void)vcausalflag;
  Block b;
  if (!in || !valid_plane(bitpos) || !block_setup(b, flags, data)) return -1;
  return refpass<RawBits>(in, bitpos, b);
}

}  // namespace t1ref
