// Colour management: profiles, transforms and colour-space conversion.
#pragma once

#include "lorq/lorq_export.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"

LORQ_BEGIN_DECLS

typedef double lorq_cmreal_t;

// Rendering intents.
#define LORQ_CMXFORM_INTENT_PER 0
#define LORQ_CMXFORM_INTENT_RELCLR 1
#define LORQ_CMXFORM_INTENT_SAT 2
#define LORQ_CMXFORM_INTENT_ABSCLR 3
#define LORQ_CMXFORM_NUMINTENTS 4

// Transform operations.
#define LORQ_CMXFORM_OP_FWD 0
#define LORQ_CMXFORM_OP_REV 1
#define LORQ_CMXFORM_OP_PROOF 2
#define LORQ_CMXFORM_OP_GAMUT 3

// Sequence slots of a profile.
#define LORQ_CMPROF_NUMPXFORMSEQS 13
#define LORQ_CMPROF_FWDSLOT(intent) (intent)
#define LORQ_CMPROF_REVSLOT(intent) (4 + (intent))
#define LORQ_CMPROF_SIMSLOT(intent) (8 + (intent))
#define LORQ_CMPROF_GAMUTSLOT 12

// A curve sampled on [0, 1]: entry k is the value at k / (size - 1).
typedef struct lorq_cmshapmatlut_t {
  lorq_cmreal_t *data;
  int size;
} lorq_cmshapmatlut_t;

typedef struct lorq_cmshapmat_t {
  int mono;     // one channel (grey) instead of three
  int order;    // 0: curves then matrix; 1: matrix then curves
  int useluts;
  int usemat;
  lorq_cmshapmatlut_t luts[3];
  lorq_cmreal_t mat[3][4];  // 3 x 3 matrix plus an offset column
} lorq_cmshapmat_t;

typedef struct lorq_cmshaplut_t {
  int order;
} lorq_cmshaplut_t;

typedef struct lorq_cmclrspcconv_t {
  int inclrspc;
  int outclrspc;
} lorq_cmclrspcconv_t;

typedef struct lorq_cmpxform_t lorq_cmpxform_t;

typedef struct lorq_cmpxformops_t {
  void (*destroy)(lorq_cmpxform_t *pxform);
  int (*apply)(lorq_cmpxform_t *pxform, lorq_cmreal_t *in, lorq_cmreal_t *out, int cnt);
  void (*dump)(lorq_cmpxform_t *pxform);
} lorq_cmpxformops_t;

// One step of a transform, shared by reference count.
struct lorq_cmpxform_t {
  int refcnt;
  const lorq_cmpxformops_t *ops;
  int numinchans;
  int numoutchans;
  union {
    lorq_cmreal_t dummy;
    lorq_cmshapmat_t shapmat;
    lorq_cmshaplut_t shaplut;
    lorq_cmclrspcconv_t clrspcconv;
  } data;
};

typedef struct lorq_cmpxformseq_t {
  int numpxforms;
  int maxpxforms;
  lorq_cmpxform_t **pxforms;
} lorq_cmpxformseq_t;

struct lorq_cmprof_t {
  int clrspc;
  int numchans;
  int refclrspc;
  int numrefchans;
  lorq_iccprof_t *iccprof;
  lorq_cmpxformseq_t *pxformseqs[LORQ_CMPROF_NUMPXFORMSEQS];
};

typedef struct lorq_cmxform_t {
  int numinchans;
  int numoutchans;
  lorq_cmpxformseq_t *pxformseq;
} lorq_cmxform_t;

typedef struct lorq_cmcmptfmt_t {
  long *buf;
  int prec;
  int sgnd;
  int width;
  int height;
} lorq_cmcmptfmt_t;

typedef struct lorq_cmpixmap_t {
  int numcmpts;
  lorq_cmcmptfmt_t *cmptfmts;
} lorq_cmpixmap_t;

// Profiles.
LORQ_API lorq_cmprof_t *lorq_cmprof_createfromclrspc(lorq_clrspc_t clrspc);
LORQ_API lorq_cmprof_t *lorq_cmprof_createfromiccprof(const lorq_iccprof_t *iccprof);
LORQ_API lorq_cmprof_t *lorq_cmprof_copy(const lorq_cmprof_t *prof);
LORQ_API void lorq_cmprof_destroy(lorq_cmprof_t *prof);
// A copy of the ICC profile the colour profile was built from, or null.
LORQ_API lorq_iccprof_t *lorq_iccprof_createfromcmprof(const lorq_cmprof_t *prof);
LORQ_INLINE lorq_clrspc_t lorq_cmprof_clrspc(const lorq_cmprof_t *prof) { return prof->clrspc; }

// Transforms.
LORQ_API lorq_cmxform_t *lorq_cmxform_create(lorq_cmprof_t *inprof, lorq_cmprof_t *outprof, lorq_cmprof_t *prfprof,
                                             int op, int intent, int optimize);
LORQ_API int lorq_cmxform_apply(lorq_cmxform_t *xform, lorq_cmpixmap_t *in, lorq_cmpixmap_t *out);
LORQ_API void lorq_cmxform_destroy(lorq_cmxform_t *xform);

// Number of channels of a colour-space family (grey 1; XYZ, Lab, RGB, YCbCr 3).
LORQ_API int lorq_clrspc_numchans(lorq_clrspc_t clrspc);

// Returns a new image holding `image` converted to the colour space of
// `outprof`, or null.  The input image is left as it is.
LORQ_API lorq_image_t *lorq_image_chclrspc(lorq_image_t *image, lorq_cmprof_t *outprof, int intent);

// Curve helpers of the shaper-matrix steps, exposed for testing.
LORQ_API lorq_cmreal_t lorq_cmshapmatlut_lookup(const lorq_cmshapmatlut_t *lut, lorq_cmreal_t x);
// Fills `lut` (which must be empty) from an ICC curve; 0 or -1.
LORQ_API int lorq_cmshapmatlut_set(lorq_cmshapmatlut_t *lut, const lorq_icccurv_t *curv);
// Fills `inv` (empty) with the n-entry inverse of `lut`; -1 if `lut` decreases.
LORQ_API int lorq_cmshapmatlut_invert(lorq_cmshapmatlut_t *inv, const lorq_cmshapmatlut_t *lut, int n);
LORQ_API void lorq_cmshapmatlut_cleanup(lorq_cmshapmatlut_t *lut);

LORQ_END_DECLS
