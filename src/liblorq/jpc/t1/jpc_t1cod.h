// Tables and rules shared by the tier-1 encoder and decoder: the per-sample
// flags word, context lookup tables, sign prediction, distortion-reduction
// tables, and the pass and segment rules that tier-1 and tier-2 agree on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "jpc/cs/jpc_fix.h"
#include "jpc/t1/jpc_mqcod.h"

// Flags word of a sample: significance of the eight neighbours, signs of the
// four direct neighbours, and the sample's own state.
#define JPC_NESIG 0x0001
#define JPC_SESIG 0x0002
#define JPC_SWSIG 0x0004
#define JPC_NWSIG 0x0008
#define JPC_NSIG 0x0010
#define JPC_ESIG 0x0020
#define JPC_SSIG 0x0040
#define JPC_WSIG 0x0080
#define JPC_OTHSIGMSK 0x00ff
#define JPC_PRCISIGMSK (JPC_NSIG | JPC_ESIG | JPC_SSIG | JPC_WSIG)
#define JPC_NSGN 0x0100
#define JPC_ESGN 0x0200
#define JPC_SSGN 0x0400
#define JPC_WSGN 0x0800
#define JPC_SGNMSK (JPC_NSGN | JPC_ESGN | JPC_SSGN | JPC_WSGN)
#define JPC_SIG 0x1000
#define JPC_REFINE 0x2000
#define JPC_VISIT 0x4000

// Code-block style bits (the COD/COC code-block style field).
#ifndef JPC_COX_LAZY
#define JPC_COX_LAZY 0x01     // selective arithmetic-coding bypass
#define JPC_COX_RESET 0x02    // reset probabilities after each pass
#define JPC_COX_TERMALL 0x04  // terminate every pass
#define JPC_COX_VSC 0x08      // vertically causal context formation
#define JPC_COX_PTERM 0x10    // predictable termination
#define JPC_COX_SEGSYM 0x20   // segmentation symbols
#endif

// Context numbers.
#define JPC_NUMAGGCTXS 1
#define JPC_NUMZCCTXS 9
#define JPC_NUMMAGCTXS 3
#define JPC_NUMSCCTXS 5
#define JPC_NUMUCTXS 1
#define JPC_AGGCTXNO 0
#define JPC_ZCCTXNO (JPC_AGGCTXNO + JPC_NUMAGGCTXS)
#define JPC_MAGCTXNO (JPC_ZCCTXNO + JPC_NUMZCCTXS)
#define JPC_SCCTXNO (JPC_MAGCTXNO + JPC_NUMMAGCTXS)
#define JPC_UCTXNO (JPC_SCCTXNO + JPC_NUMSCCTXS)
#define JPC_NUMCTXS (JPC_UCTXNO + JPC_NUMUCTXS)
static_assert(JPC_NUMCTXS == JPC_MQ_MAXCTXS);

// Pass types.
#define JPC_SIGPASS 0
#define JPC_REFPASS 1
#define JPC_CLNPASS 2

// Segment types.
#define JPC_SEG_INVALID 0
#define JPC_SEG_MQ 1
#define JPC_SEG_RAW 2
#define JPC_SEG_HTCUP 3  // high-throughput cleanup pass, after any placeholder passes
#define JPC_SEG_HTREF 4  // high-throughput refinement passes (SigProp, MagRef)

// The most passes a code block can have (32 bit planes).
#define JPC_MAXPASSES (3 * 32 - 2)

// Bits of the magnitude used to index the distortion tables.
#define JPC_NMSEDEC_BITS 7
#define JPC_NMSEDEC_FRACBITS (JPC_NMSEDEC_BITS - 1)

// The rules the context tables are built from, on a flags word f.
constexpr int jpc_getzcctxno(int f, int orient) {
  int h = ((f & JPC_WSIG) != 0) + ((f & JPC_ESIG) != 0);
  int v = ((f & JPC_NSIG) != 0) + ((f & JPC_SSIG) != 0);
  const int d = ((f & JPC_NWSIG) != 0) + ((f & JPC_NESIG) != 0) + ((f & JPC_SESIG) != 0) +
                ((f & JPC_SWSIG) != 0);
  int n = 0;
  switch (orient) {
    case 2: {
      const int t = h;
      h = v;
      v = t;
    }
      [[fallthrough]];
    case 0:
    case 1:
      if (h == 2) n = 8;
      else if (h == 1) n = v >= 1 ? 7 : (d >= 1 ? 6 : 5);
      else if (v == 2) n = 4;
      else if (v == 1) n = 3;
      else if (d >= 2) n = 2;
      else n = d;
      break;
    case 3: {
      const int s = h + v;
      if (d >= 3) n = 8;
      else if (d == 2) n = s >= 1 ? 7 : 6;
      else if (d == 1) n = s >= 2 ? 5 : (s == 1 ? 4 : 3);
      else n = s >= 2 ? 2 : s;
      break;
    }
    default: break;  // not an orientation: context 0 of zero coding
  }
  return JPC_ZCCTXNO + n;
}

// Signed contributions of the horizontal (west, east) and vertical (north,
// south) neighbours to sign coding, each -1, 0 or 1.
constexpr int jpc_signcontrib(int f, int sig1, int sgn1, int sig2, int sgn2) {
  const int pos = ((f & sig1) && !(f & sgn1)) || ((f & sig2) && !(f & sgn2));
  const int neg = ((f & sig1) && (f & sgn1)) || ((f & sig2) && (f & sgn2));
  return pos - neg;
}

constexpr int jpc_getspb(int f) {
  const int h = jpc_signcontrib(f, JPC_ESIG, JPC_ESGN, JPC_WSIG, JPC_WSGN);
  const int v = jpc_signcontrib(f, JPC_NSIG, JPC_NSGN, JPC_SSIG, JPC_SSGN);
  return (h < 0 || (h == 0 && v < 0)) ? 1 : 0;
}

constexpr int jpc_getscctxno(int f) {
  int h = jpc_signcontrib(f, JPC_ESIG, JPC_ESGN, JPC_WSIG, JPC_WSGN);
  int v = jpc_signcontrib(f, JPC_NSIG, JPC_NSGN, JPC_SSIG, JPC_SSGN);
  // Negating both contributions flips the prediction and keeps the context.
  if (h < 0) {
    h = -h;
    v = -v;
  }
  const int n = h == 0 ? (v == 0 ? 0 : 1) : 3 + v;  // h = 1: v = -1, 0, 1 give 2, 3, 4
  return JPC_SCCTXNO + n;
}

constexpr int jpc_getmagctxno(int f) {
  if (f & JPC_REFINE) return JPC_MAGCTXNO + 2;
  return JPC_MAGCTXNO + ((f & JPC_OTHSIGMSK) ? 1 : 0);
}

// The one builder of the context tables. Each layout of tier-1 state indexes
// them by its own bits: bit i of an index stands for the flags bits[i] (0
// for a bit that does not count). Zero coding: the context of every index
// for each orientation.
template <size_t N>
struct jpc_zctable_t {
  uint8_t ctx[4][size_t{1} << N];
};

template <size_t N>
constexpr jpc_zctable_t<N> jpc_make_zctable(const int (&bits)[N]) {
  jpc_zctable_t<N> t{};
  for (size_t i = 0; i < (size_t{1} << N); ++i) {
    int f = 0;
    for (size_t k = 0; k < N; ++k)
      if (i & (size_t{1} << k)) f |= bits[k];
    for (int o = 0; o < 4; ++o) t.ctx[o][i] = static_cast<uint8_t>(jpc_getzcctxno(f, o));
  }
  return t;
}

// Sign coding: the context of every index in bits 0-6, the predicted sign in
// bit 7.
template <size_t N>
constexpr std::array<uint8_t, size_t{1} << N> jpc_make_sctable(const int (&bits)[N]) {
  std::array<uint8_t, size_t{1} << N> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    int f = 0;
    for (size_t k = 0; k < N; ++k)
      if (i & (size_t{1} << k)) f |= bits[k];
    t[i] = static_cast<uint8_t>(jpc_getscctxno(f) | jpc_getspb(f) << 7);
  }
  return t;
}

// The tables on the flags word: zero coding by its low 8 bits (the eight
// neighbours), sign coding and prediction by bits 4-11 (the four direct
// neighbours and their signs), refinement by bits 0-10 and, in bit 11,
// JPC_REFINE.
inline constexpr int jpc_flagbits_nbrs[8] = {JPC_NESIG, JPC_SESIG, JPC_SWSIG, JPC_NWSIG,
                                             JPC_NSIG,  JPC_ESIG,  JPC_SSIG,  JPC_WSIG};
inline constexpr int jpc_flagbits_sign[8] = {JPC_NSIG, JPC_ESIG, JPC_SSIG, JPC_WSIG,
                                             JPC_NSGN, JPC_ESGN, JPC_SSGN, JPC_WSGN};
inline constexpr auto jpc_zcctxnolut = [] {
  constexpr auto z = jpc_make_zctable(jpc_flagbits_nbrs);
  std::array<uint8_t, 4 * 256> t{};
  for (size_t o = 0; o < 4; ++o)
    for (size_t i = 0; i < 256; ++i) t[o * 256 + i] = z.ctx[o][i];
  return t;
}();
inline constexpr auto jpc_sclut = jpc_make_sctable(jpc_flagbits_sign);
inline constexpr auto jpc_scctxnolut = [] {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < 256; ++i) t[i] = jpc_sclut[i] & 0x7f;
  return t;
}();
inline constexpr auto jpc_spblut = [] {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < 256; ++i) t[i] = jpc_sclut[i] >> 7;
  return t;
}();
inline constexpr auto jpc_magctxnolut = [] {
  std::array<uint8_t, 4096> t{};
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2048; ++i)
      t[static_cast<size_t>(i + 2048 * j)] = static_cast<uint8_t>(jpc_getmagctxno(i | (j ? JPC_REFINE : 0)));
  return t;
}();

// The initial contexts of tier-1: state 3 for the run-length context,
// state 4 for the first zero-coding context, the uniform state 46 for the
// uniform context, state 0 for the others; MPS 0 throughout.
inline constexpr jpc_mqctx_t jpc_mqctxs[JPC_NUMCTXS] = {
    {0, 3}, {0, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 46}};
static_assert(JPC_AGGCTXNO == 0 && JPC_ZCCTXNO == 1 && JPC_UCTXNO == JPC_NUMCTXS - 1);

// Fills the JPC_NUMCTXS initial contexts of tier-1 into ctxs.
constexpr void jpc_initctxs(jpc_mqctx_t *ctxs) {
  for (int i = 0; i < JPC_NUMCTXS; ++i) ctxs[i] = jpc_mqctxs[i];
}

// Distortion-reduction tables, built by jpc_initluts.
extern jpc_fix_t jpc_signmsedec[1 << JPC_NMSEDEC_BITS];
extern jpc_fix_t jpc_signmsedec0[1 << JPC_NMSEDEC_BITS];
extern jpc_fix_t jpc_refnmsedec[1 << JPC_NMSEDEC_BITS];
extern jpc_fix_t jpc_refnmsedec0[1 << JPC_NMSEDEC_BITS];

// Builds the distortion-reduction tables. Idempotent and safe to call from
// several threads: the work is done once.
void jpc_initluts();

// Distortion reduction of a sample of magnitude x becoming significant at bit
// position bitpos (x below 2^(bitpos + 1)).
jpc_fix_t jpc_getsignmsedec_func(int32_t x, int bitpos);

inline int jpc_msedec_index(int32_t x, int bitpos) {
  return (bitpos > JPC_NMSEDEC_FRACBITS
              ? (x >> (bitpos - JPC_NMSEDEC_FRACBITS))
              : static_cast<int32_t>(static_cast<uint32_t>(x) << (JPC_NMSEDEC_FRACBITS - bitpos))) &
         ((1 << JPC_NMSEDEC_BITS) - 1);
}
inline jpc_fix_t jpc_getsignmsedec(int32_t x, int bitpos) {
  const int i = jpc_msedec_index(x, bitpos);
  return bitpos > JPC_NMSEDEC_FRACBITS ? jpc_signmsedec[i] : jpc_signmsedec0[i];
}
inline jpc_fix_t jpc_getrefnmsedec(int32_t x, int bitpos) {
  const int i = jpc_msedec_index(x, bitpos);
  return bitpos > JPC_NMSEDEC_FRACBITS ? jpc_refnmsedec[i] : jpc_refnmsedec0[i];
}

// 2^n as a double.
double jpc_pow2i(int n);

// Pass type of pass number passno (counted from the cleanup pass of the most
// significant bit plane).
constexpr int JPC_PASSTYPE(int passno) {
  switch (passno % 3) {
    case 0: return JPC_CLNPASS;
    case 1: return JPC_SIGPASS;
    default: return JPC_REFPASS;
  }
}

// Base-2 logarithm of the nominal gain of a band; qmfbid 1 is the reversible
// filter bank, level 0 the LL band.
constexpr int JPC_NOMINALGAIN(int qmfbid, int numlvls, int lvlno, int orient) {
  (void)numlvls;
  if (qmfbid != 1 || lvlno == 0) return 0;
  switch (orient) {
    case 1:
    case 2: return 1;
    case 3: return 2;
    default: return 0;
  }
}

// Type of the codeword segment holding pass passno.
constexpr int JPC_SEGTYPE(int passno, int firstpassno, int bypass) {
  if (bypass && JPC_PASSTYPE(passno) != JPC_CLNPASS && passno >= firstpassno + 10)
    return JPC_SEG_RAW;
  return JPC_SEG_MQ;
}

// Number of passes in the codeword segment starting at pass passno, clipped
// to the numpasses - passno passes that remain.
constexpr int JPC_SEGPASSCNT(int passno, int firstpassno, int numpasses, int bypass, int termall) {
  int ret;
  if (termall) {
    ret = 1;
  } else if (!bypass) {
    ret = JPC_MAXPASSES;
  } else if (passno < firstpassno + 10) {
    ret = firstpassno + 10 - passno;
  } else {
    ret = JPC_PASSTYPE(passno) == JPC_SIGPASS ? 2 : 1;
  }
  const int left = numpasses - passno;
  return ret < left ? ret : left;
}

// 1 if the codeword segment ends with pass passno.
constexpr int JPC_ISTERMINATED(int passno, int firstpassno, int numpasses, int termall, int bypass) {
  if (passno - firstpassno == numpasses - 1) return 1;
  return JPC_SEGPASSCNT(passno, firstpassno, numpasses, bypass, termall) <= 1 ? 1 : 0;
}
