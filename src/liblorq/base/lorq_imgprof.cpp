// Colour profiles of images from the colour information of PNG, TIFF and
// BMP files, and ICC profiles of images for those files.
#include "base/lorq_imgprof.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_owners.h"

namespace {

using lorq::iccprof_ptr;
using lorq::stream_ptr;
using attrval_ptr = lorq::iccattrval_ptr;

// Attaches a colour-management profile built from `icc` with the generic
// colour space of its family; 0 or -1.
int attach(lorq_image_t *image, const lorq_iccprof_t *icc, int numchans) {
  lorq_icchdr_t hdr;
  lorq_iccprof_gethdr(icc, &hdr);
  lorq_clrspc_t clrspc;
  switch (hdr.colorspc) {
    case LORQ_ICC_CS_GRAY:
      clrspc = LORQ_CLRSPC_GENGRAY;
      break;
    case LORQ_ICC_CS_RGB:
      clrspc = LORQ_CLRSPC_GENRGB;
      break;
    default:
      return -1;
  }
  // A profile whose family does not fit the samples is refused, such as a grey profile for an
  // image with three colour channels.
  if (lorq_clrspc_numchans(clrspc) != numchans) return -1;
  lorq_cmprof_t *prof = lorq_cmprof_createfromiccprof(icc);
  if (!prof) return -1;
  // The image is changed only from here on, after the steps that can fail, so -1 leaves its
  // profile and colour space as they were.
  lorq_image_setcmprof(image, prof);
  lorq_image_setclrspc(image, clrspc);
  return 0;
}

// --- Profiles from a gamma and chromaticities ----------------------------

using mat3 = double[3][3];

// `r` must not be the same array as `a` or `b`, because its entries are written while theirs are
// still being read.
void mul(const mat3 a, const mat3 b, mat3 r) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

// `r` must be distinct from `v`, which is read again for each row.
void mulv(const mat3 a, const double *v, double *r) {
  for (int i = 0; i < 3; ++i) r[i] = a[i][0] * v[0] + a[i][1] * v[1] + a[i][2] * v[2];
}

bool invert(const mat3 a, mat3 r) {
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  // Primaries that lie on one line make the determinant zero, or nearly so after rounding. The
  // finiteness test also stops NaN, which would pass the comparison.
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Taking rows from j and columns from i transposes the cofactors, and the cyclic order
      // supplies their signs. For i = 0, j = 1 the entry is (a[2][1] * a[0][2] - a[2][2] *
      // a[0][1]) / det, already with the right sign.
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      r[i][j] = (a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1]) / det;
    }
  return true;
}

// XYZ (Y = 1) of a chromaticity; false for one that is not a colour.
bool fromxy(double x, double y, double *xyz) {
  // The negated comparisons also reject NaN. The lower bound on y keeps the divisions below from
  // blowing up, and the small excess allowed in x + y absorbs rounding in the stored values.
  if (!(y > 1e-6) || !(x >= 0) || x + y > 1.0 + 1e-6) return false;
  xyz[0] = x / y;
  xyz[1] = 1.0;
  xyz[2] = (1.0 - x - y) / y;
  return true;
}

// The columns of the matrix that takes RGB to XYZ under the connection
// space's D50 illuminant (Bradford adaptation from the given white), and
// the white itself; false for chromaticities that make no matrix.
bool colorants(const double *chroma, mat3 cols, double *white) {
  double p[3][3];
  if (!fromxy(chroma[0], chroma[1], white)) return false;
  // `chroma` holds x, y pairs in the order white, red, green, blue, so green (c = 1) is read from
  // entries 4 and 5.
  for (int c = 0; c < 3; ++c)
    if (!fromxy(chroma[2 + 2 * c], chroma[3 + 2 * c], p[c])) return false;
  const mat3 prim = {{p[0][0], p[1][0], p[2][0]}, {p[0][1], p[1][1], p[2][1]}, {p[0][2], p[1][2], p[2][2]}};
  mat3 inv;
  if (!invert(prim, inv)) return false;
  double s[3];
  // The primaries have only a direction so far, each with Y = 1. Solving prim * s = white gives
  // the amount of each that makes RGB (1, 1, 1) come out as the white.
  mulv(inv, white, s);
  const mat3 rgb2xyz = {{prim[0][0] * s[0], prim[0][1] * s[1], prim[0][2] * s[2]},
                        {prim[1][0] * s[0], prim[1][1] * s[1], prim[1][2] * s[2]},
                        {prim[2][0] * s[0], prim[2][1] * s[1], prim[2][2] * s[2]}};
  static constexpr mat3 bradford = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
  static constexpr double d50[3] = {0.9642, 1.0, 0.8249};
  mat3 binv;
  if (!invert(bradford, binv)) return false;
  double src[3], dst[3];
  // Both whites are taken into the Bradford cone space, where adaptation is a separate scale for
  // each axis. `adapt` then goes into that space, scales and comes back, so the order of the
  // products matters. As a check, the three finished columns add up to the D50 white.
  mulv(bradford, white, src);
  mulv(bradford, d50, dst);
  mat3 scale = {};
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(src[i]) < 1e-9) return false;
    scale[i][i] = dst[i] / src[i];
  }
  mat3 t, adapt;
  mul(scale, bradford, t);
  mul(binv, t, adapt);
  mul(adapt, rgb2xyz, cols);
  return true;
}

// ICC stores XYZ as signed 16.16 fixed point: 1.0 becomes 65536 and 0.9642 becomes 63190.
int32_t tofixed(double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); }

int setxyz(lorq_iccprof_t *icc, lorq_iccsig_t name, const double *xyz) {
  attrval_ptr v(lorq_iccattrval_create(LORQ_ICC_TYPE_XYZ));
  if (!v) return -1;
  v->data.xyz = {tofixed(xyz[0]), tofixed(xyz[1]), tofixed(xyz[2])};
  return lorq_iccprof_setattr(icc, name, v.get());
}

int setdesc(lorq_iccprof_t *icc, const char *text) {
  attrval_ptr v(lorq_iccattrval_create(LORQ_ICC_TYPE_TXTDESC));
  if (!v) return -1;
  // The length includes the terminating null, which is copied and counted in asclen.
  const size_t n = std::strlen(text) + 1;
  auto *asc = static_cast<char *>(lorq_malloc(n));
  if (!asc) return -1;
  std::memcpy(asc, text, n);
  v->data.txtdesc.ascdata = asc;
  v->data.txtdesc.asclen = static_cast<uint32_t>(n);
  return lorq_iccprof_setattr(icc, LORQ_ICC_TAG_DESC, v.get());
}

}  // namespace

int lorq_image_seticc(lorq_image_t *image, const unsigned char *buf, size_t len, int numchans) {
  // The parser takes its length as an int, so a larger buffer is refused before the cast below
  // could change its value.
  if (!buf || len > INT_MAX) return -1;
  iccprof_ptr icc(lorq_iccprof_createfrombuf(buf, static_cast<int>(len)));
  return icc ? attach(image, icc.get(), numchans) : -1;
}

// Null means either that the image has no profile or that a step failed; `len` is set only on
// success. The buffer comes from lorq_malloc and passes to the caller, who must release it with
// lorq_free.
unsigned char *lorq_image_geticc(const lorq_image_t *image, size_t *len) {
  const lorq_cmprof_t *cmprof = lorq_image_cmprof(image);
  if (!cmprof) return nullptr;
  iccprof_ptr icc(lorq_iccprof_createfromcmprof(cmprof));
  if (!icc) return nullptr;
  stream_ptr mem(lorq_stream_memopen(nullptr, 0));
  if (!mem || lorq_iccprof_save(icc.get(), mem.get()) || lorq_stream_flush(mem.get())) return nullptr;
  // After the save and flush the position stands at the end of the data, so it gives the size. The
  // stream must then be rewound before it can be read back.
  const long n = lorq_stream_tell(mem.get());
  if (n <= 0) return nullptr;
  auto *buf = static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(n)));
  if (!buf) return nullptr;
  if (lorq_stream_rewind(mem.get()) || lorq_stream_read(mem.get(), buf, static_cast<int>(n)) != n) {
    lorq_free(buf);
    return nullptr;
  }
  *len = static_cast<size_t>(n);
  return buf;
}

// Starts from the built-in sRGB or grey profile and replaces its tone curves, then its primaries
// and white point when `chroma` is given. Without `chroma` the sRGB primaries stay; for grey it is
// ignored. The image is touched only by the final attach, so earlier failures leave it unchanged.
int lorq_image_setgammaprof(lorq_image_t *image, int numchans, double gamma, const double *chroma) {
  // The tone curve is stored as an unsigned 8.8 fixed-point exponent.
  if (!(gamma >= 1.0 / 256) || gamma > 255.0 || (numchans != 1 && numchans != 3)) return -1;
  // The range test above keeps this between 1 and 65280, which fits 16 bits. A gamma of 2.2 gives
  // 563.2, stored as 563, or about 2.199.
  const uint16_t exponent = static_cast<uint16_t>(std::lround(gamma * 256.0));
  iccprof_ptr icc(lorq_iccprof_createfromclrspc(numchans == 1 ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB));
  if (!icc) return -1;
  attrval_ptr curv(lorq_iccattrval_create(LORQ_ICC_TYPE_CURV));
  if (!curv) return -1;
  if (!(curv->data.curv.ents = static_cast<uint16_t *>(lorq_malloc(sizeof(uint16_t))))) return -1;
  // In an ICC curve a single entry is read as a gamma exponent, not as a table of samples.
  curv->data.curv.numents = 1;
  curv->data.curv.ents[0] = exponent;
  char text[64];
  if (numchans == 1) {
    if (lorq_iccprof_setattr(icc.get(), LORQ_ICC_TAG_KTRC, curv.get())) return -1;
    std::snprintf(text, sizeof text, "Grey, gamma %.2f", gamma);
  } else {
    for (lorq_iccsig_t tag : {LORQ_ICC_TAG_RTRC, LORQ_ICC_TAG_GTRC, LORQ_ICC_TAG_BTRC})
      if (lorq_iccprof_setattr(icc.get(), tag, curv.get())) return -1;
    if (chroma) {
      mat3 cols;
      double white[3];
      if (!colorants(chroma, cols, white)) return -1;
      const lorq_iccsig_t names[3] = {LORQ_ICC_TAG_RXYZ, LORQ_ICC_TAG_GXYZ, LORQ_ICC_TAG_BXYZ};
      for (int c = 0; c < 3; ++c) {
        // Column c of the matrix is the XYZ of primary c, so the entries are gathered down the
        // rows.
        const double col[3] = {cols[0][c], cols[1][c], cols[2][c]};
        if (setxyz(icc.get(), names[c], col)) return -1;
      }
      // The white point is stored as the file gave it, whereas the colorants above are already
      // adapted to D50.
      if (setxyz(icc.get(), LORQ_ICC_TAG_WTPT, white)) return -1;
    }
    // Descriptions of the sRGB viewing conditions no longer apply.
    for (lorq_iccsig_t tag : {LORQ_ICC_SIG('d', 'm', 'n', 'd'), LORQ_ICC_SIG('d', 'm', 'd', 'd'),
                              LORQ_ICC_SIG('v', 'u', 'e', 'd'), LORQ_ICC_SIG('l', 'u', 'm', 'i')})
      if (lorq_iccprof_setattr(icc.get(), tag, nullptr)) return -1;
    std::snprintf(text, sizeof text, chroma ? "RGB, gamma %.2f" : "RGB, sRGB primaries, gamma %.2f", gamma);
  }
  if (setdesc(icc.get(), text)) return -1;
  return attach(image, icc.get(), numchans);
}

bool lorq_gammaprof_issrgb(double gamma, const double *chroma) {
  // Same order as in colorants: the D65 white, then red, green and blue. The tolerance of 0.0005
  // accepts values rounded to three decimals, such as 0.313 for 0.3127.
  static constexpr double srgb[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
  if (std::fabs(gamma - 2.2) > 0.01) return false;
  if (chroma)
    for (int i = 0; i < 8; ++i)
      if (std::fabs(chroma[i] - srgb[i]) > 0.0005) return false;
  return true;
}
