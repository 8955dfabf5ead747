// Colour management: profiles as sequences of shaper-matrix steps between
// a device colour space and the connection space, transforms joining two
// profiles, and colour-space conversion of whole images.
#include "lorq/lorq_cm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lorq/lorq_malloc.h"

namespace {

// Slots a new sequence starts with, and the number seq_insert adds when it is full.
constexpr int SEQ_GROW = 16;
constexpr int WORKBUFSIZE = 2048;  // doubles per work buffer
// Sizes the per-channel arrays in lorq_cmxform_apply, which refuses transforms with more input or
// output channels.
constexpr int MAXCHANS = 16;       // channels of a pixel map a transform may use
// XYZ of the D50 white point, scaled so that Y is 1. Full grey maps to this colour.
constexpr double D50X = 0.9642, D50Y = 1.0, D50Z = 0.8249;

// --- Steps -----------------------------------------------------------------

void shapmat_destroy(lorq_cmpxform_t *pxform) {
  for (lorq_cmshapmatlut_t &lut : pxform->data.shapmat.luts) lorq_cmshapmatlut_cleanup(&lut);
}

// Applies one step to cnt pixels whose channels are interleaved. With order 0 the curves come
// before the matrix, with order 1 after it, so a reverse step undoes a forward one in the opposite
// sequence. `in` and `out` may be the same buffer except for the grey forward case, which writes
// three values for each one read and would overwrite input not yet used.
int shapmat_apply(lorq_cmpxform_t *pxform, lorq_cmreal_t *in, lorq_cmreal_t *out, int cnt) {
  const lorq_cmshapmat_t *sm = &pxform->data.shapmat;
  const auto &m = sm->mat;
  if (sm->mono && sm->order == 0) {
    // Grey to connection space: the tone curve, then the white point.
    for (int i = 0; i < cnt; ++i) {
      lorq_cmreal_t x = in[i];
      if (sm->useluts) x = lorq_cmshapmatlut_lookup(&sm->luts[0], x);
      out[3 * i] = x * m[0][0];
      out[3 * i + 1] = x * m[1][0];
      out[3 * i + 2] = x * m[2][0];
    }
    return 0;
  }
  if (sm->mono) {
    // Connection space to grey: the luminance, then the inverse curve.
    for (int i = 0; i < cnt; ++i) {
      // Only the middle value of each triple, Y, contributes to grey. In place this works because
      // out[i] never lies beyond in[3 * i + 1], the value just read.
      lorq_cmreal_t x = in[3 * i + 1] * m[1][0];
      if (sm->useluts) x = lorq_cmshapmatlut_lookup(&sm->luts[0], x);
      out[i] = x;
    }
    return 0;
  }
  for (int i = 0; i < cnt; ++i) {
    // The pixel is copied to locals before anything is stored, which makes working in place
    // possible.
    lorq_cmreal_t a = in[3 * i], b = in[3 * i + 1], c = in[3 * i + 2];
    if (sm->order == 0 && sm->useluts) {
      a = lorq_cmshapmatlut_lookup(&sm->luts[0], a);
      b = lorq_cmshapmatlut_lookup(&sm->luts[1], b);
      c = lorq_cmshapmatlut_lookup(&sm->luts[2], c);
    }
    if (sm->usemat) {
      // All three results need the old a, b and c, so they go to temporaries first. The fourth
      // matrix column is a constant offset.
      lorq_cmreal_t a1 = m[0][0] * a + m[0][1] * b + m[0][2] * c + m[0][3];
      lorq_cmreal_t b1 = m[1][0] * a + m[1][1] * b + m[1][2] * c + m[1][3];
      lorq_cmreal_t c1 = m[2][0] * a + m[2][1] * b + m[2][2] * c + m[2][3];
      a = a1;
      b = b1;
      c = c1;
    }
    if (sm->order == 1 && sm->useluts) {
      a = lorq_cmshapmatlut_lookup(&sm->luts[0], a);
      b = lorq_cmshapmatlut_lookup(&sm->luts[1], b);
      c = lorq_cmshapmatlut_lookup(&sm->luts[2], c);
    }
    out[3 * i] = a;
    out[3 * i + 1] = b;
    out[3 * i + 2] = c;
  }
  return 0;
}

const lorq_cmpxformops_t shapmat_ops = {shapmat_destroy, shapmat_apply, nullptr};

// Returns a zeroed step with one reference, owned by the caller. Flags, channel counts and tables
// start as zero, so a creator sets only what its step uses.
lorq_cmpxform_t *pxform_create_shapmat() {
  auto *p = static_cast<lorq_cmpxform_t *>(lorq_calloc(1, sizeof(lorq_cmpxform_t)));
  if (!p) return nullptr;
  p->refcnt = 1;
  p->ops = &shapmat_ops;
  return p;
}

// Adds an owner and returns the same step. Sequences share steps this way instead of copying
// curves and matrices, so a step must not be changed once it is shared.
lorq_cmpxform_t *pxform_hold(lorq_cmpxform_t *p) {
  ++p->refcnt;
  return p;
}

// Drops one reference. The last one lets the step free its own data through ops->destroy before
// the step itself goes. Null is accepted, which lets pxform_ref hold nothing.
void pxform_release(lorq_cmpxform_t *p) {
  if (!p || --p->refcnt > 0) return;
  if (p->ops->destroy) p->ops->destroy(p);
  lorq_free(p);
}

// Local owner of one step reference.
struct pxform_ref {
  // Null means nothing to release. A function that returns the step clears this field first, so
  // that the reference passes to the caller instead of being dropped.
  lorq_cmpxform_t *p = nullptr;
  ~pxform_ref() { pxform_release(p); }
};

// Inverts the 3 x 3 matrix with offsets of `src` into `dst`, so that `dst`
// undoes `src` exactly; -1 if the matrix is (nearly) singular.
int mat_invert(const lorq_cmreal_t src[3][4], lorq_cmreal_t dst[3][4]) {
  const auto &m = src;
  lorq_cmreal_t det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                      m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                      m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Written as a negated comparison so that a NaN determinant is rejected too.
  if (!(std::fabs(det) >= 1e-06)) return -1;
  lorq_cmreal_t inv[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Cofactor of m[j][i], divided by the determinant.
      int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      // Taking the indexes cyclically builds the cofactor sign into the order of the products. For
      // i = 0 and j = 1 the rows are 2, 0 and the columns 1, 2, giving m[2][1] * m[0][2] - m[2][2]
      // * m[0][1], which is already the negated minor.
      inv[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
    }
  // If y = M * x + t, then x = inv * y - inv * t, so the new offset is minus the inverse times the
  // old offset. `dst` must not be `src`, because the old offsets are still read while `dst` is
  // being written.
  for (int i = 0; i < 3; ++i) {
    dst[i][3] = 0.0;
    for (int j = 0; j < 3; ++j) {
      dst[i][j] = inv[i][j];
      dst[i][3] -= inv[i][j] * m[j][3];
    }
  }
  return 0;
}

// --- Sequences -------------------------------------------------------------

lorq_cmpxformseq_t *seq_create() {
  // A new sequence is empty but already has room for SEQ_GROW steps. If the array cannot be
  // allocated, the header is freed and null returned.
  auto *seq = static_cast<lorq_cmpxformseq_t *>(lorq_calloc(1, sizeof(lorq_cmpxformseq_t)));
  if (!seq) return nullptr;
  if (!(seq->pxforms = static_cast<lorq_cmpxform_t **>(lorq_alloc2(SEQ_GROW, sizeof(lorq_cmpxform_t *))))) {
    lorq_free(seq);
    return nullptr;
  }
  seq->maxpxforms = SEQ_GROW;
  return seq;
}

// Gives up the sequence's references, from the last step to the first, and frees the array. Steps
// that other sequences or local owners still hold survive.
void seq_destroy(lorq_cmpxformseq_t *seq) {
  if (!seq) return;
  while (seq->numpxforms > 0) pxform_release(seq->pxforms[--seq->numpxforms]);
  lorq_free(seq->pxforms);
  lorq_free(seq);
}

// Sets the capacity to n, which must not be below the number of steps held. Pointer and capacity
// change only on success, since callers still destroy the sequence through its old pointer after a
// failure.
int seq_resize(lorq_cmpxformseq_t *seq, int n) {
  auto *np = static_cast<lorq_cmpxform_t **>(lorq_realloc2(seq->pxforms, static_cast<size_t>(n),
                                                           sizeof(lorq_cmpxform_t *)));
  if (!np) return -1;
  seq->pxforms = np;
  seq->maxpxforms = n;
  return 0;
}

// Inserts a reference to `p` before position i (-1: at the end).
int seq_insert(lorq_cmpxformseq_t *seq, int i, lorq_cmpxform_t *p) {
  // Other than -1, i must lie between 0 and the current number of steps.
  if (i < 0) i = seq->numpxforms;
  if (seq->numpxforms >= seq->maxpxforms && seq_resize(seq, seq->maxpxforms + SEQ_GROW)) return -1;
  // Shifts the steps from i onwards up by one. The ranges overlap, hence memmove; when appending,
  // nothing is moved.
  std::memmove(&seq->pxforms[i + 1], &seq->pxforms[i],
               static_cast<size_t>(seq->numpxforms - i) * sizeof(lorq_cmpxform_t *));
  // The sequence takes its own reference and the caller keeps the one it had. This comes after the
  // only point of failure, so a failed insert leaves the count of references unchanged.
  seq->pxforms[i] = pxform_hold(p);
  ++seq->numpxforms;
  return 0;
}

// Appends references to every step of `other`.
int seq_append(lorq_cmpxformseq_t *seq, const lorq_cmpxformseq_t *other) {
  // Grows to the exact size needed in one go, before any step is added, so a failure leaves the
  // sequence as it was.
  int need = seq->numpxforms + other->numpxforms;
  if (need > seq->maxpxforms && seq_resize(seq, need)) return -1;
  // `other` must be a different sequence: its count is the loop bound, and it would grow with
  // every step if a sequence were appended to itself.
  for (int i = 0; i < other->numpxforms; ++i) seq->pxforms[seq->numpxforms++] = pxform_hold(other->pxforms[i]);
  return 0;
}

// Copies the list but shares the steps, each of which gains a reference.
lorq_cmpxformseq_t *seq_copy(const lorq_cmpxformseq_t *src) {
  lorq_cmpxformseq_t *seq = seq_create();
  if (!seq) return nullptr;
  if (seq_append(seq, src)) {
    seq_destroy(seq);
    return nullptr;
  }
  return seq;
}

// A new sequence holding the single step `p`.
lorq_cmpxformseq_t *seq_of(lorq_cmpxform_t *p) {
  lorq_cmpxformseq_t *seq = seq_create();
  if (!seq) return nullptr;
  if (seq_insert(seq, -1, p)) {
    seq_destroy(seq);
    return nullptr;
  }
  return seq;
}

// --- Profiles --------------------------------------------------------------

lorq_cmprof_t *cmprof_create() {
  // Zeroed, so unfilled sequence slots and the ICC profile are null and lorq_cmprof_destroy can be
  // used on a profile that is only partly built.
  return static_cast<lorq_cmprof_t *>(lorq_calloc(1, sizeof(lorq_cmprof_t)));
}

// Maps an ICC colour space signature to a library colour space, or -1 if unsupported. With
// `refspace` only the connection spaces XYZ and Lab are accepted, otherwise only grey, RGB and
// YCbCr, which become the generic variants.
int icctoclrspc(lorq_iccsig_t sig, bool refspace) {
  if (refspace) {
    switch (sig) {
      case LORQ_ICC_CS_XYZ: return LORQ_CLRSPC_CIEXYZ;
      case LORQ_ICC_CS_LAB: return LORQ_CLRSPC_CIELAB;
      default: return -1;
    }
  }
  switch (sig) {
    case LORQ_ICC_CS_GRAY: return LORQ_CLRSPC_GENGRAY;
    case LORQ_ICC_CS_RGB: return LORQ_CLRSPC_GENRGB;
    case LORQ_ICC_CS_YCBCR: return LORQ_CLRSPC_GENYCBCR;
    default: return -1;
  }
}

// The curve attribute `name`, or null if it is absent or of another type.
const lorq_icccurv_t *getcurv(const lorq_iccprof_t *icc, lorq_iccsig_t name, lorq_iccattrval_t **hold) {
  lorq_iccattrval_t *v = lorq_iccprof_getattr(icc, name);
  if (!v) return nullptr;
  if (v->type != LORQ_ICC_TYPE_CURV) {
    lorq_iccattrval_destroy(v);
    return nullptr;
  }
  *hold = v;
  // The result points into the attribute value passed out through `hold`, so the caller may
  // destroy that value only when it is done with the curve. When null is returned, `hold` is left
  // alone and there is nothing to release.
  return &v->data.curv;
}

// Fills `lut` from the curve attribute `name`; with `inverse`, with the
// inverse of that curve, of as many entries as the curve's own table.
int setlut(lorq_cmshapmatlut_t *lut, const lorq_iccprof_t *icc, lorq_iccsig_t name, bool inverse) {
  lorq_iccattrval_t *hold = nullptr;
  const lorq_icccurv_t *curv = getcurv(icc, name, &hold);
  if (!curv) return -1;
  int ret = 0;
  if (!inverse) {
    ret = lorq_cmshapmatlut_set(lut, curv);
  } else {
    // The forward table is only needed to compute the inverse. It has to start zeroed because
    // lorq_cmshapmatlut_set first releases what the table holds.
    lorq_cmshapmatlut_t fwd{};
    ret = lorq_cmshapmatlut_set(&fwd, curv);
    if (!ret) ret = lorq_cmshapmatlut_invert(lut, &fwd, fwd.size);
    lorq_cmshapmatlut_cleanup(&fwd);
  }
  lorq_iccattrval_destroy(hold);
  return ret;
}

// The grey step for one direction (0 forward, 1 reverse), or null.
lorq_cmpxform_t *mono_step(const lorq_iccprof_t *icc, int order) {
  // Owns the step while it is being built, so an early return releases it together with its curve.
  pxform_ref ref;
  if (!(ref.p = pxform_create_shapmat())) return nullptr;
  lorq_cmpxform_t *p = ref.p;
  lorq_cmshapmat_t *sm = &p->data.shapmat;
  sm->mono = 1;
  sm->order = order;
  sm->useluts = 1;
  sm->usemat = 1;
  if (order == 0) {
    p->numinchans = 1;
    p->numoutchans = 3;
    // The white point scales the linear grey value: 1.0 becomes (0.9642, 1.0, 0.8249) and 0.5
    // becomes half of each, so greys keep the hue of the white.
    sm->mat[0][0] = D50X;
    sm->mat[1][0] = D50Y;
    sm->mat[2][0] = D50Z;
  } else {
    p->numinchans = 3;
    p->numoutchans = 1;
    sm->mat[0][0] = 1.0 / D50X;
    sm->mat[1][0] = 1.0 / D50Y;
    sm->mat[2][0] = 1.0 / D50Z;
  }
  // The reverse step needs the inverse tone curve, so a profile whose curve cannot be inverted
  // yields no step.
  if (setlut(&sm->luts[0], icc, LORQ_ICC_TAG_KTRC, order == 1)) return nullptr;
  ref.p = nullptr;
  return p;
}

// The three-colour step for one direction, or null.
lorq_cmpxform_t *triclr_step(const lorq_iccprof_t *icc, int order) {
  static const lorq_iccsig_t trcs[3] = {LORQ_ICC_TAG_RTRC, LORQ_ICC_TAG_GTRC, LORQ_ICC_TAG_BTRC};
  static const lorq_iccsig_t cols[3] = {LORQ_ICC_TAG_RXYZ, LORQ_ICC_TAG_GXYZ, LORQ_ICC_TAG_BXYZ};
  pxform_ref ref;
  if (!(ref.p = pxform_create_shapmat())) return nullptr;
  lorq_cmpxform_t *p = ref.p;
  lorq_cmshapmat_t *sm = &p->data.shapmat;
  p->numinchans = 3;
  p->numoutchans = 3;
  sm->mono = 0;
  sm->order = order;
  sm->useluts = 1;
  sm->usemat = 1;
  // Zeroed so that the offset column stays 0; the loop below fills only the three colour columns.
  lorq_cmreal_t fwd[3][4] = {};
  for (int j = 0; j < 3; ++j) {
    lorq_iccattrval_t *v = lorq_iccprof_getattr(icc, cols[j]);
    if (!v) return nullptr;
    if (v->type != LORQ_ICC_TYPE_XYZ) {
      lorq_iccattrval_destroy(v);
      return nullptr;
    }
    // The numbers are fixed point with 16 fraction bits, so 32768 stands for 0.5. Each colorant
    // fills a column, so that multiplying by linear (R, G, B) adds up the three colorants' XYZ
    // values.
    fwd[0][j] = v->data.xyz.x / 65536.0;
    fwd[1][j] = v->data.xyz.y / 65536.0;
    fwd[2][j] = v->data.xyz.z / 65536.0;
    lorq_iccattrval_destroy(v);
  }
  // The reverse direction fails if the colorants are nearly linearly dependent, as there is then
  // no unique way back to RGB.
  if (order == 0)
    std::memcpy(sm->mat, fwd, sizeof fwd);
  else if (mat_invert(fwd, sm->mat))
    return nullptr;
  for (int j = 0; j < 3; ++j)
    if (setlut(&sm->luts[j], icc, trcs[j], order == 1)) return nullptr;
  ref.p = nullptr;
  return p;
}

// Steps from device to connection space for an intent. An intent without a sequence of its own
// falls back to intent 0, the one slot lorq_cmprof_createfromiccprof fills. The result is borrowed
// from the profile and null if both slots are empty.
const lorq_cmpxformseq_t *fwdseq(const lorq_cmprof_t *prof, int intent) {
  const lorq_cmpxformseq_t *s = prof->pxformseqs[LORQ_CMPROF_FWDSLOT(intent)];
  return s ? s : prof->pxformseqs[LORQ_CMPROF_FWDSLOT(0)];
}

// The same fallback for the way from connection space to device.
const lorq_cmpxformseq_t *revseq(const lorq_cmprof_t *prof, int intent) {
  const lorq_cmpxformseq_t *s = prof->pxformseqs[LORQ_CMPROF_REVSLOT(intent)];
  return s ? s : prof->pxformseqs[LORQ_CMPROF_REVSLOT(0)];
}

// The sYCC extra steps: YCbCr (offset by one half) to RGB and back.
lorq_cmpxform_t *ycc_step(int order) {
  // Cb and Cr are stored with 0.5 as their neutral value, and the last column removes that offset:
  // R = Y + 1.402 * (Cr - 0.5). With Y, Cb and Cr all 0.5, R is 0.5 + 0.701 - 0.701 = 0.5, and G
  // and B are 0.5 as well.
  static const lorq_cmreal_t ycc2rgb[3][4] = {
      {1.0, 0.0, 1.402, -0.5 * 1.402},
      {1.0, -0.34413, -0.71414, -0.5 * (-0.71414 - 0.34413)},
      {1.0, 1.772, 0.0, -0.5 * 1.772},
  };
  lorq_cmpxform_t *p = pxform_create_shapmat();
  if (!p) return nullptr;
  lorq_cmshapmat_t *sm = &p->data.shapmat;
  p->numinchans = 3;
  p->numoutchans = 3;
  // No curves are switched on, so the step is the matrix alone. The tone curves are in the sRGB
  // steps next to it.
  sm->order = order;
  sm->usemat = 1;
  if (order == 0) {
    std::memcpy(sm->mat, ycc2rgb, sizeof ycc2rgb);
  } else if (mat_invert(ycc2rgb, sm->mat)) {
    pxform_release(p);
    return nullptr;
  }
  return p;
}

lorq_cmprof_t *createsycc() {
  // Starts from a complete sRGB profile and extends its sequences, so sYCC uses the same curves
  // and colorants.
  lorq_cmprof_t *prof = lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB);
  if (!prof) return nullptr;
  prof->clrspc = LORQ_CLRSPC_SYCBCR;
  pxform_ref fwd, rev;
  fwd.p = ycc_step(0);
  rev.p = ycc_step(1);
  if (!fwd.p || !rev.p) {
    lorq_cmprof_destroy(prof);
    return nullptr;
  }
  // The conversion to RGB has to run before the sRGB forward step, hence position 0, and the
  // conversion back after the sRGB reverse step, hence the end. Empty slots are skipped and still
  // fall back to intent 0. The sequences hold their own references, so fwd and rev can drop theirs
  // on return.
  for (int i = 0; i < LORQ_CMXFORM_NUMINTENTS; ++i) {
    lorq_cmpxformseq_t *f = prof->pxformseqs[LORQ_CMPROF_FWDSLOT(i)];
    lorq_cmpxformseq_t *r = prof->pxformseqs[LORQ_CMPROF_REVSLOT(i)];
    if ((f && seq_insert(f, 0, fwd.p)) || (r && seq_insert(r, -1, rev.p))) {
      lorq_cmprof_destroy(prof);
      return nullptr;
    }
  }
  return prof;
}

// Checks that the steps of a sequence chain up from `nin` to `nout` channels.
bool seq_chains(const lorq_cmpxformseq_t *seq, int nin, int nout) {
  // n is the channel count coming out of the steps so far. A chain of 1 to 3 and 3 to 3 passes for
  // nin = 1 and nout = 3; an empty sequence passes only if nin equals nout.
  int n = nin;
  for (int i = 0; i < seq->numpxforms; ++i) {
    if (seq->pxforms[i]->numinchans != n) return false;
    n = seq->pxforms[i]->numoutchans;
  }
  return n == nout;
}

}  // namespace

// --- Curves ----------------------------------------------------------------

void lorq_cmshapmatlut_cleanup(lorq_cmshapmatlut_t *lut) {
  // Pointer and size are reset so that the table can be filled again or cleaned up twice without
  // touching freed memory.
  lorq_free(lut->data);
  lut->data = nullptr;
  lut->size = 0;
}

// Turns an ICC curve into a table of values from 0 to 1. No entries means the identity, one entry
// a gamma exponent, and more entries a sampled curve. `lut` must be zeroed or valid beforehand, as
// its old data is released; after a failure it is empty.
int lorq_cmshapmatlut_set(lorq_cmshapmatlut_t *lut, const lorq_icccurv_t *curv) {
  lorq_cmshapmatlut_cleanup(lut);
  // Two points are enough for the identity because lookups interpolate linearly. A pure gamma
  // curve is sampled at 256 points.
  size_t n = curv->numents == 0 ? 2 : curv->numents == 1 ? 256 : curv->numents;
  if (n > static_cast<size_t>(INT32_MAX)) return -1;
  auto *data = static_cast<lorq_cmreal_t *>(lorq_alloc2(n, sizeof(lorq_cmreal_t)));
  if (!data) return -1;
  if (curv->numents == 0) {
    data[0] = 0.0;
    data[1] = 1.0;
  } else if (curv->numents == 1) {
    // The exponent has 8 fraction bits, so an entry of 512 means 2.0 and maps entry 128 to (128 /
    // 255) squared, about 0.252. Entry 0 is set directly because pow(0, 0) is 1, which a zero
    // exponent would put at black.
    double gamma = curv->ents[0] / 256.0;
    for (size_t k = 0; k < n; ++k) data[k] = k == 0 ? 0.0 : std::pow(k / 255.0, gamma);
  } else {
    for (size_t k = 0; k < n; ++k) data[k] = curv->ents[k] / 65535.0;
  }
  lut->data = data;
  lut->size = static_cast<int>(n);
  return 0;
}

// Reads the curve at x by linear interpolation, with inputs outside 0 to 1 pinned to the end
// entries. The table must not be empty. In the table {0, 0.25, 1}, x = 0.75 gives t = 1.5 and the
// result 0.25 + 0.5 * 0.75 = 0.625.
lorq_cmreal_t lorq_cmshapmatlut_lookup(const lorq_cmshapmatlut_t *lut, lorq_cmreal_t x) {
  const lorq_cmreal_t *d = lut->data;
  lorq_cmreal_t t = x * (lut->size - 1);
  if (!(t >= 0.0)) return d[0];  // also for NaN
  if (t >= lut->size - 1) return d[lut->size - 1];
  lorq_cmreal_t f = std::floor(t);
  int i0 = static_cast<int>(f);
  // With ceil, a whole t makes both indexes equal and returns that entry unchanged. As t is below
  // size - 1 here, i1 stays inside the table.
  int i1 = static_cast<int>(std::ceil(t));
  return d[i0] + (t - f) * (d[i1] - d[i0]);
}

// Builds a table of n entries that maps outputs of `lut` back to inputs. The two tables must be
// distinct, since the old data of `inv` is freed while `lut` is still being read.
int lorq_cmshapmatlut_invert(lorq_cmshapmatlut_t *inv, const lorq_cmshapmatlut_t *lut, int n) {
  const lorq_cmreal_t *t = lut->data;
  const int s = lut->size;
  if (n < 2 || s < 2) return -1;
  // A falling curve has no single inverse, and a NaN entry fails the test too. This runs before
  // the cleanup, so a rejected curve leaves `inv` unchanged.
  for (int k = 1; k < s; ++k)
    if (!(t[k - 1] <= t[k])) return -1;
  lorq_cmshapmatlut_cleanup(inv);
  auto *data = static_cast<lorq_cmreal_t *>(lorq_alloc2(static_cast<size_t>(n), sizeof(lorq_cmreal_t)));
  if (!data) return -1;
  // Distance between neighbouring inputs of the source table, which turns an index into an x
  // between 0 and 1.
  const lorq_cmreal_t step = 1.0 / (s - 1);
  for (int i = 0; i < n; ++i) {
    lorq_cmreal_t y = static_cast<lorq_cmreal_t>(i) / (n - 1);
    lorq_cmreal_t x = 1.0;
    // The table is non-decreasing: the first entry not below y decides.
    int k = static_cast<int>(std::lower_bound(t, t + s, y) - t);
    // Where the curve is flat, several inputs give y and the middle of the run is taken: in {0, 0,
    // 0.5, 1}, y = 0 covers entries 0 and 1, so x is 1/6. A run reaching the end of the table
    // keeps x = 1. Between entries the position is interpolated: in {0, 0.25, 1}, y = 0.5 gives
    // 0.5 + (0.25 / 0.75) * 0.5, about 0.667.
    if (k < s && t[k] == y) {
      int m = static_cast<int>(std::upper_bound(t + k, t + s, y) - t);
      if (m < s) x = (k * step + (m - 1) * step) / 2.0;
    } else if (k > 0 && k < s) {
      // t[k - 1] < y < t[k]
      x = (k - 1) * step + (y - t[k - 1]) / (t[k] - t[k - 1]) * step;
    }
    data[i] = x;
  }
  inv->data = data;
  inv->size = n;
  return 0;
}

// --- Profiles --------------------------------------------------------------

int lorq_clrspc_numchans(lorq_clrspc_t clrspc) {
  // Decided by the family alone, so generic and specific spaces of a family agree. An unknown
  // family gives 0, which lorq_cmxform_apply and lorq_image_chclrspc reject.
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY: return 1;
    case LORQ_CLRSPC_FAM_XYZ:
    case LORQ_CLRSPC_FAM_LAB:
    case LORQ_CLRSPC_FAM_RGB:
    case LORQ_CLRSPC_FAM_YCBCR: return 3;
    default: return 0;
  }
}

// Also used on profiles that are only partly built. Transforms made from the profile stay usable,
// because they hold their own references to the steps.
void lorq_cmprof_destroy(lorq_cmprof_t *prof) {
  if (!prof) return;
  for (lorq_cmpxformseq_t *&seq : prof->pxformseqs) {
    seq_destroy(seq);
    seq = nullptr;
  }
  lorq_iccprof_destroy(prof->iccprof);
  lorq_free(prof);
}

lorq_cmprof_t *lorq_cmprof_createfromiccprof(const lorq_iccprof_t *iccprof) {
  if (!iccprof) return nullptr;
  lorq_cmprof_t *prof = cmprof_create();
  if (!prof) return nullptr;
  // Every failure after this point goes through here, which frees whatever the profile has
  // gathered so far.
  auto fail = [&]() -> lorq_cmprof_t * {
    lorq_cmprof_destroy(prof);
    return nullptr;
  };
  lorq_icchdr_t hdr;
  lorq_iccprof_gethdr(iccprof, &hdr);
  // The profile keeps its own copy, so the caller remains the owner of iccprof and may destroy it
  // afterwards.
  if (!(prof->iccprof = lorq_iccprof_copy(iccprof))) return fail();
  prof->clrspc = icctoclrspc(hdr.colorspc, false);
  prof->refclrspc = icctoclrspc(hdr.refcolorspc, true);
  if (prof->clrspc < 0 || prof->refclrspc < 0) return fail();
  prof->numchans = lorq_clrspc_numchans(prof->clrspc);
  prof->numrefchans = lorq_clrspc_numchans(prof->refclrspc);
  pxform_ref fwd, rev;
  // One channel means a grey profile with a single curve. The rest are built from three colorants
  // and three curves, and fail if the ICC profile lacks one of them.
  if (prof->numchans == 1) {
    fwd.p = mono_step(iccprof, 0);
    rev.p = mono_step(iccprof, 1);
  } else {
    fwd.p = triclr_step(iccprof, 0);
    rev.p = triclr_step(iccprof, 1);
  }
  if (!fwd.p || !rev.p) return fail();
  // Only the slots of intent 0 are filled; fwdseq and revseq use them for the other intents. Each
  // sequence takes its own reference, and fwd and rev release theirs on return.
  if (!(prof->pxformseqs[LORQ_CMPROF_FWDSLOT(0)] = seq_of(fwd.p))) return fail();
  if (!(prof->pxformseqs[LORQ_CMPROF_REVSLOT(0)] = seq_of(rev.p))) return fail();
  return prof;
}

lorq_cmprof_t *lorq_cmprof_createfromclrspc(lorq_clrspc_t clrspc) {
  // sYCC is built on top of sRGB, so createsycc calls back into this function with
  // LORQ_CLRSPC_SRGB and the recursion ends there.
  if (clrspc == LORQ_CLRSPC_SYCBCR) return createsycc();
  if (clrspc != LORQ_CLRSPC_SRGB && clrspc != LORQ_CLRSPC_SGRAY) return nullptr;
  lorq_iccprof_t *icc = lorq_iccprof_createfromclrspc(clrspc);
  if (!icc) return nullptr;
  lorq_cmprof_t *prof = lorq_cmprof_createfromiccprof(icc);
  lorq_iccprof_destroy(icc);
  // The ICC header only tells grey from RGB, which gives a generic space, so the specific one
  // asked for is put in its place.
  if (prof) prof->clrspc = clrspc;
  return prof;
}

// The ICC profile and the step lists are duplicated, while the steps themselves are shared by
// reference. On failure the partial copy is destroyed and null returned.
lorq_cmprof_t *lorq_cmprof_copy(const lorq_cmprof_t *prof) {
  lorq_cmprof_t *copy = cmprof_create();
  if (!copy) return nullptr;
  copy->clrspc = prof->clrspc;
  copy->numchans = prof->numchans;
  copy->refclrspc = prof->refclrspc;
  copy->numrefchans = prof->numrefchans;
  if (prof->iccprof && !(copy->iccprof = lorq_iccprof_copy(prof->iccprof))) {
    lorq_cmprof_destroy(copy);
    return nullptr;
  }
  for (int i = 0; i < LORQ_CMPROF_NUMPXFORMSEQS; ++i)
    if (prof->pxformseqs[i] && !(copy->pxformseqs[i] = seq_copy(prof->pxformseqs[i]))) {
      lorq_cmprof_destroy(copy);
      return nullptr;
    }
  return copy;
}

// The caller owns the returned copy. Null means either that the profile holds no ICC data or that
// copying failed.
lorq_iccprof_t *lorq_iccprof_createfromcmprof(const lorq_cmprof_t *prof) {
  return prof->iccprof ? lorq_iccprof_copy(prof->iccprof) : nullptr;
}

// --- Transforms ------------------------------------------------------------

void lorq_cmxform_destroy(lorq_cmxform_t *xform) {
  if (!xform) return;
  seq_destroy(xform->pxformseq);
  lorq_free(xform);
}

// Joins the way from one device space to the connection space with the way from there to the other
// device space. LORQ_CMXFORM_OP_REV swaps the two profiles. The unnamed parameters are ignored.
// The transform holds references to the steps, so both profiles may be destroyed while it is in
// use.
lorq_cmxform_t *lorq_cmxform_create(lorq_cmprof_t *inprof, lorq_cmprof_t *outprof, lorq_cmprof_t *,
                                    int op, int intent, int) {
  // The intent selects a slot in the profiles, so it is checked before fwdseq and revseq use it as
  // an index.
  if (!inprof || !outprof || intent < 0 || intent >= LORQ_CMXFORM_NUMINTENTS) return nullptr;
  const lorq_cmprof_t *from, *to;
  switch (op) {
    case LORQ_CMXFORM_OP_FWD:
      from = inprof;
      to = outprof;
      break;
    case LORQ_CMXFORM_OP_REV:
      from = outprof;
      to = inprof;
      break;
    default:
      // Proofing and gamut checking need simulation and gamut sequences,
      // which no profile built here has.
      return nullptr;
  }
  // Only identical connection spaces can be joined (the conversion between
  // them is then empty).
  if (from->refclrspc != to->refclrspc) return nullptr;
  const lorq_cmpxformseq_t *s0 = fwdseq(from, intent), *s1 = revseq(to, intent);
  if (!s0 || !s1) return nullptr;
  auto *xform = static_cast<lorq_cmxform_t *>(lorq_calloc(1, sizeof(lorq_cmxform_t)));
  if (!xform) return nullptr;
  xform->numinchans = lorq_clrspc_numchans(from->clrspc);
  xform->numoutchans = lorq_clrspc_numchans(to->clrspc);
  // The order matters: the first part ends in the connection space where the second begins. The
  // final check ensures that each step finds the channel count it expects, which the buffer layout
  // in lorq_cmxform_apply relies on.
  if (!(xform->pxformseq = seq_create()) || seq_append(xform->pxformseq, s0) ||
      seq_append(xform->pxformseq, s1) ||
      !seq_chains(xform->pxformseq, xform->numinchans, xform->numoutchans)) {
    lorq_cmxform_destroy(xform);
    return nullptr;
  }
  return xform;
}

// Converts all samples of `in` to `out`, returning 0 or -1. The components used must share one
// size, and each buffer must hold width * height samples without gaps; components beyond the
// needed count are ignored. A failure midway leaves the blocks already converted in `out`.
int lorq_cmxform_apply(lorq_cmxform_t *xform, lorq_cmpixmap_t *in, lorq_cmpixmap_t *out) {
  const int nin = xform->numinchans, nout = xform->numoutchans;
  if (nin < 1 || nout < 1 || in->numcmpts < nin || out->numcmpts < nout) return -1;
  const int width = in->cmptfmts[0].width, height = in->cmptfmts[0].height;
  if (width < 0 || height < 0) return -1;
  for (int c = 0; c < nin; ++c)
    if (in->cmptfmts[c].width != width || in->cmptfmts[c].height != height || in->cmptfmts[c].prec < 1 ||
        in->cmptfmts[c].prec > 31)
      return -1;
  for (int c = 0; c < nout; ++c)
    if (out->cmptfmts[c].width != width || out->cmptfmts[c].height != height ||
        out->cmptfmts[c].prec < 1 || out->cmptfmts[c].prec > 31)
      return -1;
  const lorq_cmpxformseq_t *seq = xform->pxformseq;
  // The widest point of the chain can be in the middle: grey to grey passes through three
  // channels, so sizing blocks by the ends alone would overrun the work buffers.
  int maxchans = std::max(nin, nout);
  for (int i = 0; i < seq->numpxforms; ++i)
    maxchans = std::max({maxchans, seq->pxforms[i]->numinchans, seq->pxforms[i]->numoutchans});
  // Pixels handled at a time. With three channels this is 2048 / 3 = 682, which take up 2046 of
  // the 2048 values.
  const int bufmax = WORKBUFSIZE / maxchans;

  // Integer range and scaling of a component: samples map onto [0, 1], a
  // signed component's range being shifted up by half its span.
  struct chan {
    long *buf;
    double scale;
    long bias, minv, maxv;
  };
  // For 8 bits the span is 255. Unsigned samples run from 0 to 255 with no bias; signed ones run
  // from -128 to 127 with a bias of 128, so -128 becomes 0 and 127 becomes 1.
  auto setup = [](const lorq_cmcmptfmt_t &f) {
    long span = (1L << f.prec) - 1;
    long half = 1L << (f.prec - 1);
    return f.sgnd ? chan{f.buf, static_cast<double>(span), half, -half, half - 1}
                  : chan{f.buf, static_cast<double>(span), 0, 0, span};
  };
  chan ich[MAXCHANS], och[MAXCHANS];
  if (nin > MAXCHANS || nout > MAXCHANS) return -1;
  for (int c = 0; c < nin; ++c) ich[c] = setup(in->cmptfmts[c]);
  for (int c = 0; c < nout; ++c) och[c] = setup(out->cmptfmts[c]);

  lorq_cmreal_t work[2][WORKBUFSIZE];
  const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (size_t off = 0; off < total; off += static_cast<size_t>(bufmax)) {
    const int n = static_cast<int>(std::min(total - off, static_cast<size_t>(bufmax)));
    for (int c = 0; c < nin; ++c) {
      const chan &ch = ich[c];
      const long *src = ch.buf + off;
      for (int j = 0; j < n; ++j) {
        long v = src[j];
        // A sample outside its declared range fails the whole call and is not clamped.
        if (v < ch.minv || v > ch.maxv) return -1;
        work[0][j * nin + c] = static_cast<double>(v + ch.bias) / ch.scale;
      }
    }
    int cur = 0;
    for (int i = 0; i < seq->numpxforms; ++i) {
      lorq_cmpxform_t *p = seq->pxforms[i];
      // A step that adds channels writes ahead of where it reads, so it gets the other buffer and
      // `cur` moves on to it. Other steps work in place, which every apply function used here has
      // to support.
      if (p->numoutchans > p->numinchans) {
        if (p->ops->apply(p, work[cur], work[1 - cur], n)) return -1;
        cur = 1 - cur;
      } else if (p->ops->apply(p, work[cur], work[cur], n)) {
        return -1;
      }
    }
    for (int c = 0; c < nout; ++c) {
      const chan &ch = och[c];
      long *dst = ch.buf + off;
      for (int j = 0; j < n; ++j) {
        double v = work[cur][j * nout + c] * ch.scale;
        // Rounded to the nearest integer, so that a value that comes back a
        // hair below where it started (a conversion between equal spaces)
        // keeps its level.  Values within one step outside the range are
        // rounding noise and pinned to its end; anything further out fails
        // (no clipping).
        if (!(v > -ch.scale - 1.0 && v < 2.0 * ch.scale + 1.0)) return -1;
        // Moves the result back to the range of a signed component, undoing the shift made on
        // input.
        const double r = v - static_cast<double>(ch.bias);
        if (!(r > static_cast<double>(ch.minv) - 1.0 && r < static_cast<double>(ch.maxv) + 1.0)) return -1;
        // For an unsigned 8-bit component, 255.4 rounds to 255, and 255.9 rounds to 256 and is
        // clamped to 255, while 256.0 has already failed the test above. The tests also reject
        // NaN, for which lround has no defined result.
        long t = std::lround(r);
        dst[j] = std::clamp(t, ch.minv, ch.maxv);
      }
    }
  }
  return 0;
}

// --- Images ----------------------------------------------------------------

lorq_image_t *lorq_image_chclrspc(lorq_image_t *image, lorq_cmprof_t *outprof, int intent) {
  // Returns a new image in the space of `outprof`, or null on failure. The work is done on a copy,
  // so resampling does not alter the caller's image.
  if (!image || !outprof || image->numcmpts_ < 1) return nullptr;
  lorq_image_t *work = nullptr, *outimage = nullptr;
  lorq_cmxform_t *xform = nullptr;
  long *bufs = nullptr;
  lorq_cmcmptfmt_t fmts[2][3];
  // Every later exit passes through here. The temporaries are always released, the output image
  // only when it is not the result. All the pointers start as null, so an early failure frees
  // nothing that was never created.
  auto cleanup = [&](lorq_image_t *result) {
    lorq_free(bufs);
    lorq_cmxform_destroy(xform);
    lorq_image_destroy(work);
    if (!result) lorq_image_destroy(outimage);
    return result;
  };
  if (!(work = lorq_image_copy(image))) return cleanup(nullptr);

  if (!lorq_image_ishomosamp(work)) {
    // The smallest steps are the finest sampling present. With a luma step of 1 and chroma steps
    // of 2, all components are resampled to step 1, so that a pixel has one sample in each of
    // them.
    lorq_image_coord_t hs = work->cmpts_[0]->hstep_, vs = work->cmpts_[0]->vstep_;
    for (int i = 1; i < work->numcmpts_; ++i) {
      hs = std::min(hs, work->cmpts_[i]->hstep_);
      vs = std::min(vs, work->cmpts_[i]->vstep_);
    }
    for (int i = 0; i < work->numcmpts_; ++i) {
      const lorq_image_cmpt_t *c = work->cmpts_[i];
      // The type is saved and set again on the resampled component, because the colour channels
      // are looked up by type further down.
      lorq_image_cmpttype_t type = c->type_;
      // The new component goes in right after the old one, which is then deleted. Count and order
      // are therefore the same after each round, and i moves on to the next original component.
      if (lorq_image_sampcmpt(work, i, i + 1, 0, 0, hs, vs, c->sgnd_, c->prec_)) return cleanup(nullptr);
      lorq_image_setcmpttype(work, i + 1, type);
      lorq_image_delcmpt(work, i);
    }
  }

  lorq_cmprof_t *inprof = work->cmprof_;
  if (!inprof) return cleanup(nullptr);
  const int nin = lorq_clrspc_numchans(inprof->clrspc);
  const int nout = lorq_clrspc_numchans(outprof->clrspc);
  // The limits match the three-element arrays used for formats, parameters and component numbers.
  if (nin < 1 || nin > 3 || nout < 1 || nout > 3) return cleanup(nullptr);

  const lorq_image_cmpt_t *c0 = work->cmpts_[0];
  const lorq_image_coord_t width = c0->width_, height = c0->height_;
  lorq_image_cmptparm_t parms[3];
  // The output is always unsigned with 8 bits, whatever the input precision, and takes its size
  // and steps from the first component.
  for (int k = 0; k < nout; ++k) parms[k] = {0, 0, c0->hstep_, c0->vstep_, width, height, 8, 0};
  if (!(outimage = lorq_image_create(nout, parms, outprof->clrspc))) return cleanup(nullptr);
  for (int k = 0; k < nout; ++k) lorq_image_setcmpttype(outimage, k, LORQ_IMAGE_CT_COLOR(k));
  // The output image is given its own copy, so `outprof` stays with the caller.
  lorq_cmprof_t *profcopy = lorq_cmprof_copy(outprof);
  if (!profcopy) return cleanup(nullptr);
  lorq_image_setcmprof(outimage, profcopy);
  lorq_image_setclrspc(outimage, outprof->clrspc);

  if (!(xform = lorq_cmxform_create(inprof, outprof, nullptr, LORQ_CMXFORM_OP_FWD, intent, 0)))
    return cleanup(nullptr);

  int incmpts[3], outcmpts[3];
  // Channels are matched by colour type, not position, so components may be stored in any order.
  // Those that are not colour channels of the input space are not carried over.
  for (int k = 0; k < nin; ++k)
    if ((incmpts[k] = lorq_image_getcmptbytype(work, LORQ_IMAGE_CT_COLOR(k))) < 0) return cleanup(nullptr);
  for (int k = 0; k < nout; ++k)
    if ((outcmpts[k] = lorq_image_getcmptbytype(outimage, LORQ_IMAGE_CT_COLOR(k))) < 0)
      return cleanup(nullptr);

  // One allocation holds one row for each input and output channel: three inputs, one output and a
  // width of 640 take 2560 values. A zero width still asks for a non-empty block, so a null result
  // means failure.
  if (!(bufs = static_cast<long *>(lorq_alloc2(static_cast<size_t>(nin + nout) * (width > 0 ? width : 1),
                                               sizeof(long)))))
    return cleanup(nullptr);
  // The maps point at the format arrays, which are filled in just below and must be complete
  // before the first transform call.
  lorq_cmpixmap_t inmap = {nin, fmts[0]}, outmap = {nout, fmts[1]};
  for (int k = 0; k < nin; ++k) {
    const lorq_image_cmpt_t *c = work->cmpts_[incmpts[k]];
    // A height of 1 makes lorq_cmxform_apply treat the buffers as a single row, so the same
    // buffers serve every row.
    fmts[0][k] = {bufs + static_cast<size_t>(k) * width, c->prec_, c->sgnd_, width, 1};
  }
  for (int k = 0; k < nout; ++k)
    fmts[1][k] = {bufs + static_cast<size_t>(nin + k) * width, 8, 0, width, 1};

  // Each row is read, converted and written before the next. If any step fails, for instance
  // because a colour falls outside the output range, the whole result is discarded.
  for (lorq_image_coord_t y = 0; y < height; ++y) {
    for (int k = 0; k < nin; ++k)
      if (lorq_image_readcmpt2(work, incmpts[k], 0, y, width, 1, fmts[0][k].buf)) return cleanup(nullptr);
    if (lorq_cmxform_apply(xform, &inmap, &outmap)) return cleanup(nullptr);
    for (int k = 0; k < nout; ++k)
      if (lorq_image_writecmpt2(outimage, outcmpts[k], 0, y, width, 1, fmts[1][k].buf))
        return cleanup(nullptr);
  }
  return cleanup(outimage);
}
