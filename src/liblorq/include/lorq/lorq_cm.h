/// @file
/// Colour management: profiles, transforms and colour-space conversion.
///
/// A colour profile describes a colour space by sequences of steps that take
/// its samples to a connection space (CIE XYZ or Lab) and back; a transform
/// joins the sequences of two profiles.  Sample values travel through the
/// steps as reals scaled to [0, 1].  Nothing here prints a message.
#pragma once

#include "lorq/lorq_export.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"

LORQ_BEGIN_DECLS

/// The real type of colour computations.
typedef double lorq_cmreal_t;

/// Rendering intent: perceptual.
#define LORQ_CMXFORM_INTENT_PER 0
/// Rendering intent: relative colorimetric.
#define LORQ_CMXFORM_INTENT_RELCLR 1
/// Rendering intent: saturation.
#define LORQ_CMXFORM_INTENT_SAT 2
/// Rendering intent: absolute colorimetric.
#define LORQ_CMXFORM_INTENT_ABSCLR 3
/// Number of rendering intents.
#define LORQ_CMXFORM_NUMINTENTS 4

/// Transform operation: from the input profile's space to the output's.
#define LORQ_CMXFORM_OP_FWD 0
/// Transform operation: from the output profile's space to the input's.
#define LORQ_CMXFORM_OP_REV 1
/// Transform operation: proofing (not supported: creation fails).
#define LORQ_CMXFORM_OP_PROOF 2
/// Transform operation: gamut check (not supported: creation fails).
#define LORQ_CMXFORM_OP_GAMUT 3

/// Number of sequence slots of a profile.
#define LORQ_CMPROF_NUMPXFORMSEQS 13
/// Slot of the sequence from the device space to the connection space for
/// an intent (an empty slot falls back to intent 0).
#define LORQ_CMPROF_FWDSLOT(intent) (intent)
/// Slot of the sequence from the connection space to the device space.
#define LORQ_CMPROF_REVSLOT(intent) (4 + (intent))
/// Slot of a simulation sequence (unused by the library's profiles).
#define LORQ_CMPROF_SIMSLOT(intent) (8 + (intent))
/// Slot of the gamut-check sequence (unused by the library's profiles).
#define LORQ_CMPROF_GAMUTSLOT 12

/// A curve sampled on [0, 1]: entry k is the value at k / (size - 1).
/// Zero-initialise it before the first lorq_cmshapmatlut_set().
typedef struct lorq_cmshapmatlut_t {
  lorq_cmreal_t *data;  ///< The entries; owned (lorq_cmshapmatlut_cleanup()).
  int size;             ///< Number of entries (2 or more when filled).
} lorq_cmshapmatlut_t;

/// Parameters of a shaper-matrix step.
typedef struct lorq_cmshapmat_t {
  int mono;     ///< One channel (grey) instead of three.
  int order;    ///< 0: curves then matrix; 1: matrix then curves.
  int useluts;  ///< Non-zero to apply the curves.
  int usemat;   ///< Non-zero to apply the matrix.
  lorq_cmshapmatlut_t luts[3];  ///< One curve per channel.
  lorq_cmreal_t mat[3][4];      ///< 3 x 3 matrix plus an offset column.
} lorq_cmshapmat_t;

/// Parameters of a curve step (no profile of the library uses one).
typedef struct lorq_cmshaplut_t {
  int order;  ///< Order of the curves and the table.
} lorq_cmshaplut_t;

/// Parameters of a connection-space conversion step (unused).
typedef struct lorq_cmclrspcconv_t {
  int inclrspc;   ///< Colour space converted from.
  int outclrspc;  ///< Colour space converted to.
} lorq_cmclrspcconv_t;

/// One step of a transform (see struct lorq_cmpxform_t).
typedef struct lorq_cmpxform_t lorq_cmpxform_t;

/// Operations of a kind of step.
typedef struct lorq_cmpxformops_t {
  /// Releases the step's own data (not the step).
  void (*destroy)(lorq_cmpxform_t *pxform);
  /// Converts `cnt` samples of interleaved channels from `in` to `out`
  /// (which may be `in`); 0 or -1.
  int (*apply)(lorq_cmpxform_t *pxform, lorq_cmreal_t *in, lorq_cmreal_t *out, int cnt);
  /// Debugging dump, or null.
  void (*dump)(lorq_cmpxform_t *pxform);
} lorq_cmpxformops_t;

/// One step of a transform, shared by reference count.
struct lorq_cmpxform_t {
  int refcnt;                      ///< Number of holders; freed at 0.
  const lorq_cmpxformops_t *ops;   ///< Operations of the step's kind.
  int numinchans;                  ///< Values per sample consumed.
  int numoutchans;                 ///< Values per sample produced.
  /// Parameters of the step's kind.
  union {
    lorq_cmreal_t dummy;              ///< Unused.
    lorq_cmshapmat_t shapmat;         ///< A shaper-matrix step (the only kind in use).
    lorq_cmshaplut_t shaplut;         ///< A curve step.
    lorq_cmclrspcconv_t clrspcconv;   ///< A connection-space conversion.
  } data;
};

/// A sequence of steps, each a held reference.
typedef struct lorq_cmpxformseq_t {
  int numpxforms;             ///< Number of steps.
  int maxpxforms;             ///< Capacity of `pxforms`.
  lorq_cmpxform_t **pxforms;  ///< The steps, applied in order.
} lorq_cmpxformseq_t;

/// A colour profile.  Made by lorq_cmprof_createfromclrspc(),
/// lorq_cmprof_createfromiccprof() or lorq_cmprof_copy(); released with
/// lorq_cmprof_destroy().
struct lorq_cmprof_t {
  int clrspc;               ///< Colour space of the data (#lorq_clrspc_t).
  int numchans;             ///< Its number of channels.
  int refclrspc;            ///< Connection space: #LORQ_CLRSPC_CIEXYZ or #LORQ_CLRSPC_CIELAB.
  int numrefchans;          ///< Its number of channels (3).
  lorq_iccprof_t *iccprof;  ///< The ICC profile it was built from; owned.
  /// Step sequences by slot (`LORQ_CMPROF_*SLOT`), or null; owned.
  lorq_cmpxformseq_t *pxformseqs[LORQ_CMPROF_NUMPXFORMSEQS];
};

/// A transform between the colour spaces of two profiles.
typedef struct lorq_cmxform_t {
  int numinchans;                 ///< Channels taken.
  int numoutchans;                ///< Channels produced.
  lorq_cmpxformseq_t *pxformseq;  ///< The steps; owned (the steps are shared).
} lorq_cmxform_t;

/// One component of a pixel map.
typedef struct lorq_cmcmptfmt_t {
  long *buf;   ///< `width` * `height` samples, row after row; the caller's.
  int prec;    ///< Bits per sample, 1 to 31.
  int sgnd;    ///< Non-zero for signed samples.
  int width;   ///< Samples per row.
  int height;  ///< Rows.
} lorq_cmcmptfmt_t;

/// Integer samples handed to lorq_cmxform_apply(), one component per
/// channel.
typedef struct lorq_cmpixmap_t {
  int numcmpts;                ///< Number of components.
  lorq_cmcmptfmt_t *cmptfmts;  ///< The components.
} lorq_cmpixmap_t;

/// Returns a new profile for #LORQ_CLRSPC_SRGB, #LORQ_CLRSPC_SGRAY or
/// #LORQ_CLRSPC_SYCBCR, which the caller destroys with
/// lorq_cmprof_destroy(); null for any other code or on failure.
LORQ_API lorq_cmprof_t *lorq_cmprof_createfromclrspc(lorq_clrspc_t clrspc);
/// Returns a new profile built from an ICC profile of the shaper-matrix kind
/// (a grey tone curve, or three tone curves and colorants for RGB), which
/// it copies: the caller keeps `iccprof`.  Null for any other kind or on
/// failure.
LORQ_API lorq_cmprof_t *lorq_cmprof_createfromiccprof(const lorq_iccprof_t *iccprof);
/// Returns a copy of a profile (sharing its steps), or null.
LORQ_API lorq_cmprof_t *lorq_cmprof_copy(const lorq_cmprof_t *prof);
/// Releases a profile; null does nothing.
LORQ_API void lorq_cmprof_destroy(lorq_cmprof_t *prof);
/// A copy of the ICC profile the colour profile was built from (sRGB for
/// sYCC), which the caller destroys with lorq_iccprof_destroy(), or null.
LORQ_API lorq_iccprof_t *lorq_iccprof_createfromcmprof(const lorq_cmprof_t *prof);
/// The colour space of a profile's data.
LORQ_INLINE lorq_clrspc_t lorq_cmprof_clrspc(const lorq_cmprof_t *prof) { return prof->clrspc; }

/// Returns a new transform for operation `op` (#LORQ_CMXFORM_OP_FWD: from
/// the space of `inprof` to that of `outprof`; #LORQ_CMXFORM_OP_REV: back)
/// with rendering intent `intent`, which the caller destroys with
/// lorq_cmxform_destroy().  It holds the steps it needs, not the profiles.
/// Null for other operations, an intent out of range, or profiles of
/// different connection spaces.  `prfprof` and `optimize` are not used.
LORQ_API lorq_cmxform_t *lorq_cmxform_create(lorq_cmprof_t *inprof, lorq_cmprof_t *outprof, lorq_cmprof_t *prfprof,
                                             int op, int intent, int optimize);
/// Converts every sample of `in` (at least `numinchans` components) into
/// `out` (at least `numoutchans`), all of the size of `in`'s component 0.
/// 0, or -1 on mismatched maps or a value outside its component's range
/// (input or result; results are truncated, never clipped).
LORQ_API int lorq_cmxform_apply(lorq_cmxform_t *xform, lorq_cmpixmap_t *in, lorq_cmpixmap_t *out);
/// Releases a transform; null does nothing.
LORQ_API void lorq_cmxform_destroy(lorq_cmxform_t *xform);

/// Number of channels of a colour-space family (grey 1; XYZ, Lab, RGB,
/// YCbCr 3; 0 for others).
LORQ_API int lorq_clrspc_numchans(lorq_clrspc_t clrspc);

/// Returns a new image holding `image` converted to the colour space of
/// `outprof` with rendering intent `intent` (`LORQ_CMXFORM_INTENT_*`), or
/// null.  The input image is left as it is.
///
/// The image needs a colour profile and unsigned components typed
/// `LORQ_IMAGE_CT_COLOR(0)` and up for its channels; other components
/// (opacity) are not carried over, and components sampled differently are
/// resampled to the finest steps.  The result has one 8-bit unsigned
/// component per channel of `outprof`, typed likewise, and a copy of
/// `outprof`, which stays the caller's.  The caller destroys the result
/// with lorq_image_destroy().
LORQ_API lorq_image_t *lorq_image_chclrspc(lorq_image_t *image, lorq_cmprof_t *outprof, int intent);

// Curve helpers of the shaper-matrix steps, exposed for testing.

/// The value of the curve at `x`, interpolated linearly; `x` outside [0, 1]
/// gives the first or last entry.
LORQ_API lorq_cmreal_t lorq_cmshapmatlut_lookup(const lorq_cmshapmatlut_t *lut, lorq_cmreal_t x);
/// Fills `lut` (which must be empty) from an ICC curve; 0 or -1.
LORQ_API int lorq_cmshapmatlut_set(lorq_cmshapmatlut_t *lut, const lorq_icccurv_t *curv);
/// Fills `inv` (empty) with the n-entry inverse of `lut`; -1 if `lut` decreases.
LORQ_API int lorq_cmshapmatlut_invert(lorq_cmshapmatlut_t *inv, const lorq_cmshapmatlut_t *lut, int n);
/// Releases the entries of a curve and leaves it empty.
LORQ_API void lorq_cmshapmatlut_cleanup(lorq_cmshapmatlut_t *lut);

LORQ_END_DECLS
