// Tier-1 context tables and the distortion-reduction tables.
#include "jpc/t1/jpc_t1cod.h"

#include <cassert>
#include <cmath>
#include <mutex>

uint8_t jpc_zcctxnolut[4 * 256];
uint8_t jpc_scctxnolut[256];
uint8_t jpc_spblut[256];
uint8_t jpc_magctxnolut[4096];
jpc_fix_t jpc_signmsedec[1 << JPC_NMSEDEC_BITS];
jpc_fix_t jpc_signmsedec0[1 << JPC_NMSEDEC_BITS];
jpc_fix_t jpc_refnmsedec[1 << JPC_NMSEDEC_BITS];
jpc_fix_t jpc_refnmsedec0[1 << JPC_NMSEDEC_BITS];
jpc_mqctx_t jpc_mqctxs[JPC_NUMCTXS];

namespace {

// Signed contributions of the horizontal (west, east) and vertical (north,
// south) neighbours to sign coding, each -1, 0 or 1.
void sign_contribs(int f, int *h, int *v) {
  const int hpos = ((f & JPC_ESIG) && !(f & JPC_ESGN)) || ((f & JPC_WSIG) && !(f & JPC_WSGN));
  const int hneg = ((f & JPC_ESIG) && (f & JPC_ESGN)) || ((f & JPC_WSIG) && (f & JPC_WSGN));
  const int vpos = ((f & JPC_NSIG) && !(f & JPC_NSGN)) || ((f & JPC_SSIG) && !(f & JPC_SSGN));
  const int vneg = ((f & JPC_NSIG) && (f & JPC_NSGN)) || ((f & JPC_SSIG) && (f & JPC_SSGN));
  *h = hpos - hneg;
  *v = vpos - vneg;
}

// x rounded to a multiple of 1/64 (nearest, halves up), as fixed point.
jpc_fix_t msedec_round(float x) {
  return jpc_dbltofix(std::floor(x * 64.0f + 0.5f) / 64.0f);
}

void build_luts() {
  for (int orient = 0; orient < 4; ++orient) {
    for (int i = 0; i < 256; ++i) jpc_zcctxnolut[orient * 256 + i] = static_cast<uint8_t>(jpc_getzcctxno(i, orient));
  }
  for (int i = 0; i < 256; ++i) {
    jpc_scctxnolut[i] = static_cast<uint8_t>(jpc_getscctxno(i << 4));
    jpc_spblut[i] = static_cast<uint8_t>(jpc_getspb(i << 4));
  }
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2048; ++i)
      jpc_magctxnolut[i + 2048 * j] = static_cast<uint8_t>(jpc_getmagctxno(i | (j ? JPC_REFINE : 0)));
  }
  for (int i = 0; i < (1 << JPC_NMSEDEC_BITS); ++i) {
    const float t = static_cast<float>(i) / 64.0f;
    jpc_signmsedec[i] = msedec_round(t * t - (t - 1.5f) * (t - 1.5f));
    jpc_signmsedec0[i] = msedec_round(t * t);
    jpc_refnmsedec[i] = i >= 64 ? msedec_round((t - 1.0f) * (t - 1.0f) - (t - 1.5f) * (t - 1.5f))
                                : msedec_round((t - 1.0f) * (t - 1.0f) - (t - 0.5f) * (t - 0.5f));
    jpc_refnmsedec0[i] = msedec_round((t - 1.0f) * (t - 1.0f));
  }
  jpc_initmqctxs();
}

std::once_flag luts_once;

}  // namespace

void jpc_initluts() { std::call_once(luts_once, build_luts); }

void jpc_initctxs(jpc_mqctx_t *ctxs) {
  for (int i = 0; i < JPC_NUMCTXS; ++i) {
    ctxs[i].mps = 0;
    switch (i) {
      case JPC_UCTXNO: ctxs[i].ind = 46; break;
      case JPC_ZCCTXNO: ctxs[i].ind = 4; break;
      case JPC_AGGCTXNO: ctxs[i].ind = 3; break;
      default: ctxs[i].ind = 0; break;
    }
  }
}

void jpc_initmqctxs() { jpc_initctxs(jpc_mqctxs); }

int jpc_getzcctxno(int f, int orient) {
  int h = ((f & JPC_WSIG) != 0) + ((f & JPC_ESIG) != 0);
  int v = ((f & JPC_NSIG) != 0) + ((f & JPC_SSIG) != 0);
  const int d = ((f & JPC_NWSIG) != 0) + ((f & JPC_NESIG) != 0) + ((f & JPC_SESIG) != 0) +
                ((f & JPC_SWSIG) != 0);
  int n;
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
    default:
      assert(!"bad band orientation");
      n = 0;
      break;
  }
  return JPC_ZCCTXNO + n;
}

int jpc_getspb(int f) {
  int h, v;
  sign_contribs(f, &h, &v);
  return (h < 0 || (h == 0 && v < 0)) ? 1 : 0;
}

int jpc_getscctxno(int f) {
  int h, v;
  sign_contribs(f, &h, &v);
  // Negating both contributions flips the prediction and keeps the context.
  if (h < 0) {
    h = -h;
    v = -v;
  }
  int n;
  if (h == 0) n = v == 0 ? 0 : 1;
  else n = 3 + v;  // h = 1: v = -1, 0, 1 give 2, 3, 4
  return JPC_SCCTXNO + n;
}

int jpc_getmagctxno(int f) {
  if (f & JPC_REFINE) return JPC_MAGCTXNO + 2;
  return JPC_MAGCTXNO + ((f & JPC_OTHSIGMSK) ? 1 : 0);
}

jpc_fix_t jpc_getsignmsedec_func(int32_t x, int bitpos) {
  assert(bitpos >= 0 && bitpos < 31 && x >= 0 && (x >> bitpos) <= 1);
  return jpc_getsignmsedec(x, bitpos);
}

double jpc_pow2i(int n) {
  double x = 1.0;
  if (n >= 0) {
    while (n-- > 0) x *= 2.0;
  } else {
    while (n++ < 0) x *= 0.5;
  }
  return x;
}
