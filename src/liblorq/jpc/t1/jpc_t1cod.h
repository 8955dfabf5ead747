// Tables and rules shared by the tier-1 encoder and decoder: the per-sample
// flags word, context lookup tables, sign prediction, distortion-reduction
// tables, and the pass and segment rules that tier-1 and tier-2 agree on.
#pragma once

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

// The most passes a code block can have (32 bit planes).
#define JPC_MAXPASSES (3 * 32 - 2)

// Bits of the magnitude used to index the distortion tables.
#define JPC_NMSEDEC_BITS 7
#define JPC_NMSEDEC_FRACBITS (JPC_NMSEDEC_BITS - 1)

// Lookup tables, built by jpc_initluts.
extern uint8_t jpc_zcctxnolut[4 * 256];
extern uint8_t jpc_scctxnolut[256];
extern uint8_t jpc_spblut[256];
extern uint8_t jpc_magctxnolut[4096];
extern jpc_fix_t jpc_signmsedec[1 << JPC_NMSEDEC_BITS];
extern jpc_fix_t jpc_signmsedec0[1 << JPC_NMSEDEC_BITS];
extern jpc_fix_t jpc_refnmsedec[1 << JPC_NMSEDEC_BITS];
extern jpc_fix_t jpc_refnmsedec0[1 << JPC_NMSEDEC_BITS];
extern jpc_mqctx_t jpc_mqctxs[JPC_NUMCTXS];

// Builds every table above. Idempotent and safe to call from several
// threads: the work is done once.
void jpc_initluts();

// Fills the JPC_NUMCTXS initial contexts of tier-1 into ctxs.
void jpc_initctxs(jpc_mqctx_t *ctxs);
// Fills jpc_mqctxs.
void jpc_initmqctxs();

// The rules the tables are built from.
int jpc_getzcctxno(int f, int orient);
int jpc_getspb(int f);
int jpc_getscctxno(int f);
int jpc_getmagctxno(int f);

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
