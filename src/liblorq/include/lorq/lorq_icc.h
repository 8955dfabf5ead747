/// @file
/// ICC colour profiles (version 2 layout): loading, editing, saving, and the
/// two profiles built into the library.
///
/// A profile is its header plus a table of attributes, one per tag, each a
/// typed value shared by reference count.  Numbers are held as they are
/// stored: s15Fixed16 values are integers 65536 times the real value.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lorq/lorq_export.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

LORQ_BEGIN_DECLS

typedef uint8_t lorq_iccuint8_t;         ///< uInt8Number.
typedef uint16_t lorq_iccuint16_t;       ///< uInt16Number.
typedef uint32_t lorq_iccuint32_t;       ///< uInt32Number.
typedef uint64_t lorq_iccuint64_t;       ///< uInt64Number.
typedef int32_t lorq_iccsint32_t;        ///< A signed 32-bit number.
typedef int32_t lorq_iccs15fixed16_t;    ///< s15Fixed16Number: the value times 65536.
typedef uint32_t lorq_iccu16fixed16_t;   ///< u16Fixed16Number: the value times 65536.
/// A signature: four characters, the first in the most significant byte.
typedef uint32_t lorq_iccsig_t;

/// The signature of the four characters `a`, `b`, `c`, `d`.
#define LORQ_ICC_SIG(a, b, c, d)                                                      \
  (((lorq_iccsig_t)(a) << 24) | ((lorq_iccsig_t)(b) << 16) | ((lorq_iccsig_t)(c) << 8) | (lorq_iccsig_t)(d))

// Colour-space signatures.
#define LORQ_ICC_CS_XYZ LORQ_ICC_SIG('X', 'Y', 'Z', ' ')  ///< Colour space CIE XYZ.
#define LORQ_ICC_CS_LAB LORQ_ICC_SIG('L', 'a', 'b', ' ')  ///< Colour space CIE L*a*b*.
#define LORQ_ICC_CS_RGB LORQ_ICC_SIG('R', 'G', 'B', ' ')  ///< Colour space RGB.
#define LORQ_ICC_CS_GRAY LORQ_ICC_SIG('G', 'R', 'A', 'Y')  ///< Colour space grey.
#define LORQ_ICC_CS_YCBCR LORQ_ICC_SIG('Y', 'C', 'b', 'r')  ///< Colour space YCbCr.
#define LORQ_ICC_CS_CMYK LORQ_ICC_SIG('C', 'M', 'Y', 'K')  ///< Colour space CMYK.

// Device classes.
#define LORQ_ICC_CLAS_INPUT LORQ_ICC_SIG('s', 'c', 'n', 'r')  ///< Device class: input device.
#define LORQ_ICC_CLAS_DISPLAY LORQ_ICC_SIG('m', 'n', 't', 'r')  ///< Device class: display.
#define LORQ_ICC_CLAS_OUTPUT LORQ_ICC_SIG('p', 'r', 't', 'r')  ///< Device class: output device.

#define LORQ_ICC_MAGIC LORQ_ICC_SIG('a', 'c', 's', 'p')  ///< File signature of a profile header ("acsp").

// Tag types understood by the library.
#define LORQ_ICC_TYPE_CURV LORQ_ICC_SIG('c', 'u', 'r', 'v')  ///< Tag type curveType: a tone curve (#lorq_icccurv_t).
#define LORQ_ICC_TYPE_XYZ LORQ_ICC_SIG('X', 'Y', 'Z', ' ')  ///< Tag type XYZType (#lorq_iccxyz_t).
#define LORQ_ICC_TYPE_TXTDESC LORQ_ICC_SIG('d', 'e', 's', 'c')  ///< Tag type textDescriptionType (#lorq_icctxtdesc_t).
#define LORQ_ICC_TYPE_TXT LORQ_ICC_SIG('t', 'e', 'x', 't')  ///< Tag type textType (#lorq_icctxt_t).
#define LORQ_ICC_TYPE_LUT8 LORQ_ICC_SIG('m', 'f', 't', '1')  ///< Tag type lut8Type (#lorq_icclut8_t).
#define LORQ_ICC_TYPE_LUT16 LORQ_ICC_SIG('m', 'f', 't', '2')  ///< Tag type lut16Type (#lorq_icclut16_t).

// Tag signatures.
#define LORQ_ICC_TAG_WTPT LORQ_ICC_SIG('w', 't', 'p', 't')  ///< Tag: media white point.
#define LORQ_ICC_TAG_RXYZ LORQ_ICC_SIG('r', 'X', 'Y', 'Z')  ///< Tag: red colorant.
#define LORQ_ICC_TAG_GXYZ LORQ_ICC_SIG('g', 'X', 'Y', 'Z')  ///< Tag: green colorant.
#define LORQ_ICC_TAG_BXYZ LORQ_ICC_SIG('b', 'X', 'Y', 'Z')  ///< Tag: blue colorant.
#define LORQ_ICC_TAG_RTRC LORQ_ICC_SIG('r', 'T', 'R', 'C')  ///< Tag: red tone curve.
#define LORQ_ICC_TAG_GTRC LORQ_ICC_SIG('g', 'T', 'R', 'C')  ///< Tag: green tone curve.
#define LORQ_ICC_TAG_BTRC LORQ_ICC_SIG('b', 'T', 'R', 'C')  ///< Tag: blue tone curve.
#define LORQ_ICC_TAG_KTRC LORQ_ICC_SIG('k', 'T', 'R', 'C')  ///< Tag: grey tone curve.
#define LORQ_ICC_TAG_DESC LORQ_ICC_SIG('d', 'e', 's', 'c')  ///< Tag: profile description.
#define LORQ_ICC_TAG_CPRT LORQ_ICC_SIG('c', 'p', 'r', 't')  ///< Tag: copyright.

/// Creation time of a profile.
typedef struct lorq_icctime_t {
  lorq_iccuint16_t year;   ///< Year, such as 2024.
  lorq_iccuint16_t month;  ///< Month, 1 to 12.
  lorq_iccuint16_t day;    ///< Day of the month, 1 to 31.
  lorq_iccuint16_t hour;   ///< Hour, 0 to 23.
  lorq_iccuint16_t min;    ///< Minute, 0 to 59.
  lorq_iccuint16_t sec;    ///< Second, 0 to 59.
} lorq_icctime_t;

/// An XYZ number.
typedef struct lorq_iccxyz_t {
  lorq_iccs15fixed16_t x;  ///< X, s15Fixed16.
  lorq_iccs15fixed16_t y;  ///< Y, s15Fixed16.
  lorq_iccs15fixed16_t z;  ///< Z, s15Fixed16.
} lorq_iccxyz_t;

/// The 128-byte profile header (its 44 reserved bytes are not kept).  It is
/// not validated when loaded.
typedef struct lorq_icchdr_t {
  lorq_iccuint32_t size;      ///< Profile size in bytes.
  lorq_iccsig_t cmmtype;      ///< Preferred colour-management module.
  lorq_iccuint32_t version;   ///< Profile version.
  lorq_iccsig_t clas;         ///< Device class (`LORQ_ICC_CLAS_*`).
  lorq_iccsig_t colorspc;     ///< Colour space of the data (`LORQ_ICC_CS_*`).
  lorq_iccsig_t refcolorspc;  ///< Profile connection space (XYZ or Lab).
  lorq_icctime_t ctime;       ///< Creation time.
  lorq_iccsig_t magic;        ///< #LORQ_ICC_MAGIC in a valid profile.
  lorq_iccsig_t platform;     ///< Primary platform.
  lorq_iccuint32_t flags;     ///< Profile flags.
  lorq_iccsig_t maker;        ///< Device manufacturer.
  lorq_iccsig_t model;        ///< Device model.
  lorq_iccuint64_t attr;      ///< Device attributes.
  lorq_iccuint32_t intent;    ///< Rendering intent.
  lorq_iccxyz_t illum;        ///< Illuminant of the connection space.
  lorq_iccsig_t creator;      ///< Profile creator.
} lorq_icchdr_t;

/// An entry of the tag table as stored.
typedef struct lorq_icctagtabent_t {
  lorq_iccuint32_t tag;               ///< Tag signature.
  lorq_iccuint32_t off;               ///< Offset of the tag data from the start of the profile.
  lorq_iccuint32_t len;               ///< Length of the tag data in bytes.
  void *data;                         ///< The value this entry writes (saving only).
  struct lorq_icctagtabent_t *first;  ///< Earlier entry whose data is shared, or null.
} lorq_icctagtabent_t;

/// The tag table, as last read or written.
typedef struct lorq_icctagtab_t {
  lorq_iccuint32_t numents;   ///< Number of entries.
  lorq_icctagtabent_t *ents;  ///< The entries; owned.
} lorq_icctagtab_t;

/// A tone curve ("curv").
typedef struct lorq_icccurv_t {
  lorq_iccuint32_t numents;  ///< 0: identity; 1: gamma `ents[0]` / 256; more: sampled curve.
  lorq_iccuint16_t *ents;    ///< The entries, 0 to 65535 for a sampled curve; owned.
} lorq_icccurv_t;

/// A text description ("desc").
typedef struct lorq_icctxtdesc_t {
  lorq_iccuint32_t asclen;      ///< Length of `ascdata` with its terminating zero.
  char *ascdata;                ///< ASCII text, zero-terminated; owned.
  lorq_iccuint32_t uclangcode;  ///< Language code of the Unicode text.
  lorq_iccuint32_t uclen;       ///< Characters (2 bytes each) of the Unicode text.
  lorq_iccuint8_t *ucdata;      ///< Unicode text, `uclen` * 2 bytes; owned.
  lorq_iccuint16_t sccode;      ///< ScriptCode code.
  lorq_iccuint8_t maclen;       ///< ScriptCode count.
  lorq_iccuint8_t macdata[69];  ///< ScriptCode text (67 bytes used).
} lorq_icctxtdesc_t;

/// A text ("text").
typedef struct lorq_icctxt_t {
  char *string;  ///< Zero-terminated; owned.
} lorq_icctxt_t;

/// A lookup table of 8-bit values ("mft1").
typedef struct lorq_icclut8_t {
  lorq_iccuint8_t numinchans;      ///< Input channels.
  lorq_iccuint8_t numoutchans;     ///< Output channels.
  lorq_iccsint32_t e[3][3];        ///< Matrix, s15Fixed16, row by row.
  lorq_iccuint8_t clutlen;         ///< Grid points per input dimension.
  lorq_iccuint8_t *clut;           ///< `clutlen`^`numinchans` * `numoutchans` grid values; owned.
  lorq_iccuint16_t numintabents;   ///< Entries per input table (256).
  lorq_iccuint8_t **intabs;        ///< Input table of each channel, into `intabsbuf`; owned.
  lorq_iccuint8_t *intabsbuf;      ///< The input tables; owned.
  lorq_iccuint16_t numouttabents;  ///< Entries per output table (256).
  lorq_iccuint8_t **outtabs;       ///< Output table of each channel, into `outtabsbuf`; owned.
  lorq_iccuint8_t *outtabsbuf;     ///< The output tables; owned.
} lorq_icclut8_t;

/// A lookup table of 16-bit values ("mft2"); as #lorq_icclut8_t.
typedef struct lorq_icclut16_t {
  lorq_iccuint8_t numinchans;      ///< Input channels.
  lorq_iccuint8_t numoutchans;     ///< Output channels.
  lorq_iccsint32_t e[3][3];        ///< Matrix, s15Fixed16, row by row.
  lorq_iccuint8_t clutlen;         ///< Grid points per input dimension.
  lorq_iccuint16_t *clut;          ///< `clutlen`^`numinchans` * `numoutchans` grid values; owned.
  lorq_iccuint16_t numintabents;   ///< Entries per input table.
  lorq_iccuint16_t **intabs;       ///< Input table of each channel, into `intabsbuf`; owned.
  lorq_iccuint16_t *intabsbuf;     ///< The input tables; owned.
  lorq_iccuint16_t numouttabents;  ///< Entries per output table.
  lorq_iccuint16_t **outtabs;      ///< Output table of each channel, into `outtabsbuf`; owned.
  lorq_iccuint16_t *outtabsbuf;    ///< The output tables; owned.
} lorq_icclut16_t;

/// A typed attribute value (see struct lorq_iccattrval_t).
typedef struct lorq_iccattrval_t lorq_iccattrval_t;

/// Operations of a value type; each takes the value first.
typedef struct lorq_iccattrvalops_t {
  /// Releases the value's data (not the value); may be null.
  void (*destroy)(lorq_iccattrval_t *);
  /// Fills a new value from another; 0, or -1 when the type cannot be
  /// copied.  Null: the record is copied as it is.
  int (*copy)(lorq_iccattrval_t *, const lorq_iccattrval_t *);
  /// Reads the value from the stream given the byte count of its data; 0
  /// or -1.
  int (*input)(lorq_iccattrval_t *, lorq_stream_t *, int);
  /// Writes the value's data; 0 or -1.
  int (*output)(lorq_iccattrval_t *, lorq_stream_t *);
  /// The byte count of the value's data as written.
  int (*getsize)(const lorq_iccattrval_t *);
  /// Prints the value as text.
  void (*dump)(const lorq_iccattrval_t *, FILE *);
} lorq_iccattrvalops_t;

/// A typed attribute value, shared by reference count.
struct lorq_iccattrval_t {
  int refcnt;                       ///< Number of holders; freed at 0.
  lorq_iccsig_t type;               ///< Tag type (`LORQ_ICC_TYPE_*`).
  const lorq_iccattrvalops_t *ops;  ///< Operations of the type.
  /// The value, by `type`.
  union {
    lorq_iccxyz_t xyz;           ///< "XYZ ".
    lorq_icccurv_t curv;         ///< "curv".
    lorq_icctxtdesc_t txtdesc;   ///< "desc".
    lorq_icctxt_t txt;           ///< "text".
    lorq_icclut8_t lut8;         ///< "mft1".
    lorq_icclut16_t lut16;       ///< "mft2".
  } data;
};

/// A value type the library understands.
typedef struct lorq_iccattrvalinfo_t {
  lorq_iccsig_t type;         ///< Tag type.
  lorq_iccattrvalops_t ops;   ///< Its operations.
} lorq_iccattrvalinfo_t;

/// The value types the library understands, ending with a zero type.  Tags
/// of other types are skipped when a profile is loaded.
LORQ_API extern const lorq_iccattrvalinfo_t lorq_iccattrvalinfos[];

/// An attribute: a tag and its value.
typedef struct lorq_iccattr_t {
  lorq_iccsig_t name;      ///< Tag signature, unique in a table.
  lorq_iccattrval_t *val;  ///< A held reference to the value.
} lorq_iccattr_t;

/// The attributes of a profile, in the order they were added.
typedef struct lorq_iccattrtab_t {
  int numattrs;           ///< Number of attributes.
  int maxattrs;           ///< Capacity of `attrs`.
  lorq_iccattr_t *attrs;  ///< The attributes; owned.
} lorq_iccattrtab_t;

/// An ICC profile.  Made by lorq_iccprof_load() and the other
/// `lorq_iccprof_create*` functions, released with lorq_iccprof_destroy().
typedef struct lorq_iccprof_t {
  lorq_icchdr_t hdr;           ///< The header.
  lorq_icctagtab_t tagtab;     ///< The tag table as last read or written.
  lorq_iccattrtab_t *attrtab;  ///< The attributes; owned.
} lorq_iccprof_t;

/// The built-in sRGB display profile, a complete ICC profile.
LORQ_API extern const unsigned char lorq_iccprofdata_srgb[];
/// Length of #lorq_iccprofdata_srgb in bytes.
LORQ_API extern const int lorq_iccprofdata_srgblen;
/// The built-in grey profile, a complete ICC profile.
LORQ_API extern const unsigned char lorq_iccprofdata_sgray[];
/// Length of #lorq_iccprofdata_sgray in bytes.
LORQ_API extern const int lorq_iccprofdata_sgraylen;

/// Reads a profile from `in`.  Returns a new profile that the caller
/// destroys with lorq_iccprof_destroy(), or null: after "cannot get header"
/// or "cannot get tab table" for a short header or tag table, silently for
/// bad tag data.
LORQ_API lorq_iccprof_t *lorq_iccprof_load(lorq_stream_t *in);
/// Writes a profile to `out`, rebuilding its tag table and header size
/// (tags of equal values share their data); 0 or -1.
LORQ_API int lorq_iccprof_save(lorq_iccprof_t *prof, lorq_stream_t *out);
/// lorq_iccprof_load() from `len` bytes at `buf`, which stay the caller's.
LORQ_API lorq_iccprof_t *lorq_iccprof_createfrombuf(const unsigned char *buf, int len);
/// A new profile from the built-in data for #LORQ_CLRSPC_SRGB or
/// #LORQ_CLRSPC_SGRAY; null for other colour spaces or on failure.
LORQ_API lorq_iccprof_t *lorq_iccprof_createfromclrspc(lorq_clrspc_t clrspc);
/// A new profile with the header and attributes (sharing their values) of
/// `prof` and an empty tag table; null if memory runs out.
LORQ_API lorq_iccprof_t *lorq_iccprof_copy(const lorq_iccprof_t *prof);
/// Releases a profile, dropping its references to the values; null does
/// nothing.
LORQ_API void lorq_iccprof_destroy(lorq_iccprof_t *prof);
/// Copies the header into `*hdr`; returns 0.
LORQ_API int lorq_iccprof_gethdr(const lorq_iccprof_t *prof, lorq_icchdr_t *hdr);
/// Replaces the header by `*hdr`; returns 0.
LORQ_API int lorq_iccprof_sethdr(lorq_iccprof_t *prof, const lorq_icchdr_t *hdr);
/// A new reference to the value of the named attribute, or null.  The
/// caller releases it with lorq_iccattrval_destroy().
LORQ_API lorq_iccattrval_t *lorq_iccprof_getattr(const lorq_iccprof_t *prof, lorq_iccsig_t name);
/// Sets attribute `name` to `val`, replacing its value or appending it; a
/// null `val` deletes the attribute.  The profile takes its own reference;
/// the caller keeps its own.  0, or -1 if memory runs out.
LORQ_API int lorq_iccprof_setattr(lorq_iccprof_t *prof, lorq_iccsig_t name, lorq_iccattrval_t *val);
/// Prints the attributes and their values to `out`.
LORQ_API void lorq_iccprof_dump(const lorq_iccprof_t *prof, FILE *out);

/// Returns a new value of a type of #lorq_iccattrvalinfos with all data
/// zero and one reference, released with lorq_iccattrval_destroy(); null
/// for another type or if memory runs out.
LORQ_API lorq_iccattrval_t *lorq_iccattrval_create(lorq_iccsig_t type);
/// Adds a reference to `val` and returns it.
LORQ_API lorq_iccattrval_t *lorq_iccattrval_clone(lorq_iccattrval_t *val);
/// Drops a reference to `val`, freeing it with the last; null does nothing.
LORQ_API void lorq_iccattrval_destroy(lorq_iccattrval_t *val);
/// Makes `*val` safe to modify: a value with other holders is replaced by a
/// copy of one reference, given up on the shared one.  0, or -1 (keeping
/// the shared value) if it cannot be copied: only "XYZ " and "text" values
/// can.
LORQ_API int lorq_iccattrval_allowmodify(lorq_iccattrval_t **val);
/// Prints a value to `out`.
LORQ_API void lorq_iccattrval_dump(const lorq_iccattrval_t *val, FILE *out);

/// Signature as text: its letters and digits, most significant byte first.
/// `buf` must hold at least 5 bytes; returns `buf`.
LORQ_API char *lorq_iccsigtostr(lorq_iccsig_t sig, char *buf);

LORQ_END_DECLS
