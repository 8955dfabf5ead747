// PNM codec: helpers shared by the decoder and the encoder.
#include "pnm/pnm_cod.h"

int pnm_type(int magic) {
  switch (magic) {
    case PNM_MAGIC_TXTPPM:
    case PNM_MAGIC_BINPPM:
      return PNM_TYPE_PPM;
    case PNM_MAGIC_TXTPGM:
    case PNM_MAGIC_BINPGM:
      return PNM_TYPE_PGM;
    case PNM_MAGIC_TXTPBM:
    case PNM_MAGIC_BINPBM:
      return PNM_TYPE_PBM;
    default:
      // The header reader fails on this value, so the decoding steps after it see only the six
      // known magics.
      return PNM_TYPE_INV;
  }
}

int pnm_fmt(int magic) {
  switch (magic) {
    case PNM_MAGIC_TXTPBM:
    case PNM_MAGIC_TXTPGM:
    case PNM_MAGIC_TXTPPM:
      return PNM_FMT_TXT;
    case PNM_MAGIC_BINPBM:
    case PNM_MAGIC_BINPGM:
    case PNM_MAGIC_BINPPM:
      return PNM_FMT_BIN;
    default:
      return PNM_FMT_INV;
  }
}

// Counts the shifts until no set bit is left, which is the width needed to hold maxval: 255 gives
// 8, 256 gives 9, 0 gives 0.
int pnm_maxvaltodepth(unsigned long maxval) {
  int n = 0;
  while (maxval) {
    maxval >>= 1;
    ++n;
  }
  return n;
}
