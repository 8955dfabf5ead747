// ICC colour profiles (version 2 layout): loading, editing, saving, and the
// two profiles built into the library.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lorq/lorq_export.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

LORQ_BEGIN_DECLS

typedef uint8_t lorq_iccuint8_t;
typedef uint16_t lorq_iccuint16_t;
typedef uint32_t lorq_iccuint32_t;
typedef uint64_t lorq_iccuint64_t;
typedef int32_t lorq_iccsint32_t;
typedef int32_t lorq_iccs15fixed16_t;
typedef uint32_t lorq_iccu16fixed16_t;
typedef uint32_t lorq_iccsig_t;

#define LORQ_ICC_SIG(a, b, c, d)                                                      \
  (((lorq_iccsig_t)(a) << 24) | ((lorq_iccsig_t)(b) << 16) | ((lorq_iccsig_t)(c) << 8) | (lorq_iccsig_t)(d))

// Colour-space signatures.
#define LORQ_ICC_CS_XYZ LORQ_ICC_SIG('X', 'Y', 'Z', ' ')
#define LORQ_ICC_CS_LAB LORQ_ICC_SIG('L', 'a', 'b', ' ')
#define LORQ_ICC_CS_RGB LORQ_ICC_SIG('R', 'G', 'B', ' ')
#define LORQ_ICC_CS_GRAY LORQ_ICC_SIG('G', 'R', 'A', 'Y')
#define LORQ_ICC_CS_YCBCR LORQ_ICC_SIG('Y', 'C', 'b', 'r')
#define LORQ_ICC_CS_CMYK LORQ_ICC_SIG('C', 'M', 'Y', 'K')

// Device classes.
#define LORQ_ICC_CLAS_INPUT LORQ_ICC_SIG('s', 'c', 'n', 'r')
#define LORQ_ICC_CLAS_DISPLAY LORQ_ICC_SIG('m', 'n', 't', 'r')
#define LORQ_ICC_CLAS_OUTPUT LORQ_ICC_SIG('p', 'r', 't', 'r')

#define LORQ_ICC_MAGIC LORQ_ICC_SIG('a', 'c', 's', 'p')

// Tag types understood by the library.
#define LORQ_ICC_TYPE_CURV LORQ_ICC_SIG('c', 'u', 'r', 'v')
#define LORQ_ICC_TYPE_XYZ LORQ_ICC_SIG('X', 'Y', 'Z', ' ')
#define LORQ_ICC_TYPE_TXTDESC LORQ_ICC_SIG('d', 'e', 's', 'c')
#define LORQ_ICC_TYPE_TXT LORQ_ICC_SIG('t', 'e', 'x', 't')
#define LORQ_ICC_TYPE_LUT8 LORQ_ICC_SIG('m', 'f', 't', '1')
#define LORQ_ICC_TYPE_LUT16 LORQ_ICC_SIG('m', 'f', 't', '2')

// Tag signatures.
#define LORQ_ICC_TAG_WTPT LORQ_ICC_SIG('w', 't', 'p', 't')
#define LORQ_ICC_TAG_RXYZ LORQ_ICC_SIG('r', 'X', 'Y', 'Z')
#define LORQ_ICC_TAG_GXYZ LORQ_ICC_SIG('g', 'X', 'Y', 'Z')
#define LORQ_ICC_TAG_BXYZ LORQ_ICC_SIG('b', 'X', 'Y', 'Z')
#define LORQ_ICC_TAG_RTRC LORQ_ICC_SIG('r', 'T', 'R', 'C')
#define LORQ_ICC_TAG_GTRC LORQ_ICC_SIG('g', 'T', 'R', 'C')
#define LORQ_ICC_TAG_BTRC LORQ_ICC_SIG('b', 'T', 'R', 'C')
#define LORQ_ICC_TAG_KTRC LORQ_ICC_SIG('k', 'T', 'R', 'C')
#define LORQ_ICC_TAG_DESC LORQ_ICC_SIG('d', 'e', 's', 'c')
#define LORQ_ICC_TAG_CPRT LORQ_ICC_SIG('c', 'p', 'r', 't')

typedef struct lorq_icctime_t {
  lorq_iccuint16_t year;
  lorq_iccuint16_t month;
  lorq_iccuint16_t day;
  lorq_iccuint16_t hour;
  lorq_iccuint16_t min;
  lorq_iccuint16_t sec;
} lorq_icctime_t;

typedef struct lorq_iccxyz_t {
  lorq_iccs15fixed16_t x;
  lorq_iccs15fixed16_t y;
  lorq_iccs15fixed16_t z;
} lorq_iccxyz_t;

typedef struct lorq_icchdr_t {
  lorq_iccuint32_t size;
  lorq_iccsig_t cmmtype;
  lorq_iccuint32_t version;
  lorq_iccsig_t clas;
  lorq_iccsig_t colorspc;
  lorq_iccsig_t refcolorspc;
  lorq_icctime_t ctime;
  lorq_iccsig_t magic;
  lorq_iccsig_t platform;
  lorq_iccuint32_t flags;
  lorq_iccsig_t maker;
  lorq_iccsig_t model;
  lorq_iccuint64_t attr;
  lorq_iccuint32_t intent;
  lorq_iccxyz_t illum;
  lorq_iccsig_t creator;
} lorq_icchdr_t;

typedef struct lorq_icctagtabent_t {
  lorq_iccuint32_t tag;
  lorq_iccuint32_t off;
  lorq_iccuint32_t len;
  void *data;                        // the value this entry writes (saving only)
  struct lorq_icctagtabent_t *first;  // earlier entry whose data is shared, or null
} lorq_icctagtabent_t;

typedef struct lorq_icctagtab_t {
  lorq_iccuint32_t numents;
  lorq_icctagtabent_t *ents;
} lorq_icctagtab_t;

typedef struct lorq_icccurv_t {
  lorq_iccuint32_t numents;
  lorq_iccuint16_t *ents;
} lorq_icccurv_t;

typedef struct lorq_icctxtdesc_t {
  lorq_iccuint32_t asclen;
  char *ascdata;
  lorq_iccuint32_t uclangcode;
  lorq_iccuint32_t uclen;
  lorq_iccuint8_t *ucdata;
  lorq_iccuint16_t sccode;
  lorq_iccuint8_t maclen;
  lorq_iccuint8_t macdata[69];
} lorq_icctxtdesc_t;

typedef struct lorq_icctxt_t {
  char *string;
} lorq_icctxt_t;

typedef struct lorq_icclut8_t {
  lorq_iccuint8_t numinchans;
  lorq_iccuint8_t numoutchans;
  lorq_iccsint32_t e[3][3];
  lorq_iccuint8_t clutlen;
  lorq_iccuint8_t *clut;
  lorq_iccuint16_t numintabents;
  lorq_iccuint8_t **intabs;
  lorq_iccuint8_t *intabsbuf;
  lorq_iccuint16_t numouttabents;
  lorq_iccuint8_t **outtabs;
  lorq_iccuint8_t *outtabsbuf;
} lorq_icclut8_t;

typedef struct lorq_icclut16_t {
  lorq_iccuint8_t numinchans;
  lorq_iccuint8_t numoutchans;
  lorq_iccsint32_t e[3][3];
  lorq_iccuint8_t clutlen;
  lorq_iccuint16_t *clut;
  lorq_iccuint16_t numintabents;
  lorq_iccuint16_t **intabs;
  lorq_iccuint16_t *intabsbuf;
  lorq_iccuint16_t numouttabents;
  lorq_iccuint16_t **outtabs;
  lorq_iccuint16_t *outtabsbuf;
} lorq_icclut16_t;

typedef struct lorq_iccattrval_t lorq_iccattrval_t;

typedef struct lorq_iccattrvalops_t {
  void (*destroy)(lorq_iccattrval_t *);
  int (*copy)(lorq_iccattrval_t *, const lorq_iccattrval_t *);
  int (*input)(lorq_iccattrval_t *, lorq_stream_t *, int);
  int (*output)(lorq_iccattrval_t *, lorq_stream_t *);
  int (*getsize)(const lorq_iccattrval_t *);
  void (*dump)(const lorq_iccattrval_t *, FILE *);
} lorq_iccattrvalops_t;

struct lorq_iccattrval_t {
  int refcnt;
  lorq_iccsig_t type;
  const lorq_iccattrvalops_t *ops;
  union {
    lorq_iccxyz_t xyz;
    lorq_icccurv_t curv;
    lorq_icctxtdesc_t txtdesc;
    lorq_icctxt_t txt;
    lorq_icclut8_t lut8;
    lorq_icclut16_t lut16;
  } data;
};

typedef struct lorq_iccattrvalinfo_t {
  lorq_iccsig_t type;
  lorq_iccattrvalops_t ops;
} lorq_iccattrvalinfo_t;

// The value types the library understands, ending with a zero type.
LORQ_API extern const lorq_iccattrvalinfo_t lorq_iccattrvalinfos[];

typedef struct lorq_iccattr_t {
  lorq_iccsig_t name;
  lorq_iccattrval_t *val;
} lorq_iccattr_t;

typedef struct lorq_iccattrtab_t {
  int numattrs;
  int maxattrs;
  lorq_iccattr_t *attrs;
} lorq_iccattrtab_t;

typedef struct lorq_iccprof_t {
  lorq_icchdr_t hdr;
  lorq_icctagtab_t tagtab;
  lorq_iccattrtab_t *attrtab;
} lorq_iccprof_t;

// Built-in profiles: complete ICC profile images.
LORQ_API extern const unsigned char lorq_iccprofdata_srgb[];
LORQ_API extern const int lorq_iccprofdata_srgblen;
LORQ_API extern const unsigned char lorq_iccprofdata_sgray[];
LORQ_API extern const int lorq_iccprofdata_sgraylen;

// Profiles.
LORQ_API lorq_iccprof_t *lorq_iccprof_load(lorq_stream_t *in);
LORQ_API int lorq_iccprof_save(lorq_iccprof_t *prof, lorq_stream_t *out);
LORQ_API lorq_iccprof_t *lorq_iccprof_createfrombuf(const unsigned char *buf, int len);
LORQ_API lorq_iccprof_t *lorq_iccprof_createfromclrspc(lorq_clrspc_t clrspc);
LORQ_API lorq_iccprof_t *lorq_iccprof_copy(const lorq_iccprof_t *prof);
LORQ_API void lorq_iccprof_destroy(lorq_iccprof_t *prof);
LORQ_API int lorq_iccprof_gethdr(const lorq_iccprof_t *prof, lorq_icchdr_t *hdr);
LORQ_API int lorq_iccprof_sethdr(lorq_iccprof_t *prof, const lorq_icchdr_t *hdr);
// A new reference to the value of the named attribute, or null.
LORQ_API lorq_iccattrval_t *lorq_iccprof_getattr(const lorq_iccprof_t *prof, lorq_iccsig_t name);
LORQ_API int lorq_iccprof_setattr(lorq_iccprof_t *prof, lorq_iccsig_t name, lorq_iccattrval_t *val);
LORQ_API void lorq_iccprof_dump(const lorq_iccprof_t *prof, FILE *out);

// Values.
LORQ_API lorq_iccattrval_t *lorq_iccattrval_create(lorq_iccsig_t type);
LORQ_API lorq_iccattrval_t *lorq_iccattrval_clone(lorq_iccattrval_t *val);
LORQ_API void lorq_iccattrval_destroy(lorq_iccattrval_t *val);
LORQ_API int lorq_iccattrval_allowmodify(lorq_iccattrval_t **val);
LORQ_API void lorq_iccattrval_dump(const lorq_iccattrval_t *val, FILE *out);

// Signature as text: its letters and digits, most significant byte first.
// `buf` must hold at least 5 bytes; returns `buf`.
LORQ_API char *lorq_iccsigtostr(lorq_iccsig_t sig, char *buf);

LORQ_END_DECLS
