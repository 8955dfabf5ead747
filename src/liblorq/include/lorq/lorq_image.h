/// @file
/// The in-memory image model and the format registry.
///
/// An image is an ordered list of components.  Each component is a grid of
/// `width` x `height` integer samples of `prec` bits, signed or not, placed
/// on the image's reference grid: sample (x, y) lies at grid position
/// (`tlx` + x * `hstep`, `tly` + y * `vstep`).  Functions that take a component
/// number and coordinates x, y count samples of that component from its
/// first one (0, 0); the image's bounding box (lorq_image_tlx() ...) is in
/// reference-grid units.  Accessors do not check component numbers.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lorq/lorq_export.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

LORQ_BEGIN_DECLS

/// A coordinate on the reference grid, a sampling step or a count of
/// samples: a 32-bit signed integer.
typedef int32_t lorq_image_coord_t;
/// A colour-space code: family << 8 | member (`LORQ_CLRSPC_*`).
typedef int lorq_clrspc_t;
/// The role of a component (`LORQ_IMAGE_CT_*`).
typedef int lorq_image_cmpttype_t;

/// A colour profile (see lorq_cm.h).
typedef struct lorq_cmprof_t lorq_cmprof_t;

/// Bit of a colour-space code that marks an unknown space.
#define LORQ_CLRSPC_UNKNOWNMASK 0x4000
/// Unknown colour space; that of a new image.
#define LORQ_CLRSPC_UNKNOWN 0x4000
/// Family: unknown.
#define LORQ_CLRSPC_FAM_UNKNOWN 0
/// Family: CIE XYZ.
#define LORQ_CLRSPC_FAM_XYZ 1
/// Family: CIE L*a*b*.
#define LORQ_CLRSPC_FAM_LAB 2
/// Family: grey (one channel).
#define LORQ_CLRSPC_FAM_GRAY 3
/// Family: RGB.
#define LORQ_CLRSPC_FAM_RGB 4
/// Family: YCbCr.
#define LORQ_CLRSPC_FAM_YCBCR 5
/// The code of member `mbr` of family `fam`; member 0 is the family's
/// generic space, which implies no profile.
#define LORQ_CLRSPC(fam, mbr) (((fam) << 8) | (mbr))
/// CIE XYZ.
#define LORQ_CLRSPC_CIEXYZ LORQ_CLRSPC(LORQ_CLRSPC_FAM_XYZ, 1)
/// CIE L*a*b*.
#define LORQ_CLRSPC_CIELAB LORQ_CLRSPC(LORQ_CLRSPC_FAM_LAB, 1)
/// Generic grey, without a profile.
#define LORQ_CLRSPC_GENGRAY LORQ_CLRSPC(LORQ_CLRSPC_FAM_GRAY, 0)
/// Standard grey (the built-in grey profile).
#define LORQ_CLRSPC_SGRAY LORQ_CLRSPC(LORQ_CLRSPC_FAM_GRAY, 1)
/// Generic RGB, without a profile.
#define LORQ_CLRSPC_GENRGB LORQ_CLRSPC(LORQ_CLRSPC_FAM_RGB, 0)
/// sRGB.
#define LORQ_CLRSPC_SRGB LORQ_CLRSPC(LORQ_CLRSPC_FAM_RGB, 1)
/// Generic YCbCr, without a profile.
#define LORQ_CLRSPC_GENYCBCR LORQ_CLRSPC(LORQ_CLRSPC_FAM_YCBCR, 0)
/// sYCC: YCbCr of sRGB.
#define LORQ_CLRSPC_SYCBCR LORQ_CLRSPC(LORQ_CLRSPC_FAM_YCBCR, 1)

/// The family of a colour-space code (`LORQ_CLRSPC_FAM_*`).
LORQ_INLINE int lorq_clrspc_fam(lorq_clrspc_t c) { return c >> 8; }
/// The member of a colour-space code within its family.
LORQ_INLINE int lorq_clrspc_mbr(lorq_clrspc_t c) { return c & 0xff; }
/// Non-zero for an unknown colour space.
LORQ_INLINE int lorq_clrspc_isunknown(lorq_clrspc_t c) { return (c & LORQ_CLRSPC_UNKNOWNMASK) != 0; }
/// Non-zero for the generic space of a family (member 0).
LORQ_INLINE int lorq_clrspc_isgeneric(lorq_clrspc_t c) { return lorq_clrspc_mbr(c) == 0; }
/// A short name of a colour space for messages ("sRGB", "grey", "unknown");
/// static text.
LORQ_API const char *lorq_clrspc_name(lorq_clrspc_t c);
/// The name of colour channel `chan` of a colour space ("red", "Cb", "grey";
/// "colour" when it has no name); static text.
LORQ_API const char *lorq_clrspc_channame(lorq_clrspc_t c, int chan);

/// Component type: colour channel `n` (0 to 32767) of the image's colour
/// space.
#define LORQ_IMAGE_CT_COLOR(n) ((n) & 0x7fff)
/// Component type: opacity.
#define LORQ_IMAGE_CT_OPACITY 0x8000
/// Component type: unknown role; that of a new component.
#define LORQ_IMAGE_CT_UNKNOWN 0x10000
/// Channel of a grey image: the grey level.
#define LORQ_IMAGE_CT_GRAY_Y 0
/// Channel of an RGB image: red.
#define LORQ_IMAGE_CT_RGB_R 0
/// Channel of an RGB image: green.
#define LORQ_IMAGE_CT_RGB_G 1
/// Channel of an RGB image: blue.
#define LORQ_IMAGE_CT_RGB_B 2
/// Channel of a YCbCr image: luma.
#define LORQ_IMAGE_CT_YCBCR_Y 0
/// Channel of a YCbCr image: blue-difference chroma.
#define LORQ_IMAGE_CT_YCBCR_CB 1
/// Channel of a YCbCr image: red-difference chroma.
#define LORQ_IMAGE_CT_YCBCR_CR 2

/// Signedness of a palette data type (bit 7 signed, bits 0-6 precision).
#define LORQ_IMAGE_CDT_GETSGND(dtype) (((dtype) >> 7) & 1)
/// The signedness bit of a palette data type, from 0 or 1.
#define LORQ_IMAGE_CDT_SETSGND(dtype) (((dtype) & 1) << 7)
/// Precision of a palette data type.
#define LORQ_IMAGE_CDT_GETPREC(dtype) ((dtype) & 0x7f)
/// The precision bits of a palette data type, from a precision.
#define LORQ_IMAGE_CDT_SETPREC(dtype) ((dtype) & 0x7f)

/// Capacity of the format registry.
#define LORQ_IMAGE_MAXFMTS 32
/// Default limit on the number of samples (all components together) of a
/// decoded image: far above any real photograph or scan, far below what a
/// hostile header can announce.  By default a decode is also refused when it
/// needs more memory than the machine (or its control group) has available,
/// or more temporary file space than is free; the decoder option
/// "maxsamples=N" replaces both with a limit of N samples.
#define LORQ_IMAGE_MAXSAMPLES (UINT64_C(1) << 32)
/// Raw size in bytes from which lorq_image_create() keeps samples in
/// temporary files instead of memory.
#define LORQ_IMAGE_INMEMTHRESH (16 * 1024 * 1024)

/// A component.  Read its fields through the `lorq_image_cmpt*` accessors.
typedef struct lorq_image_cmpt_t {
  lorq_image_coord_t tlx_;     ///< Grid x of the first sample.
  lorq_image_coord_t tly_;     ///< Grid y of the first sample.
  lorq_image_coord_t hstep_;   ///< Grid distance between samples of a row (1 or more).
  lorq_image_coord_t vstep_;   ///< Grid distance between rows (1 or more).
  lorq_image_coord_t width_;   ///< Samples per row.
  lorq_image_coord_t height_;  ///< Rows.
  int prec_;                   ///< Bits per sample, 1 to 32.
  int sgnd_;                   ///< Non-zero if the samples are signed.
  lorq_stream_t *stream_;      ///< The samples, big-endian in `cps_` bytes each; owned.
  int cps_;                    ///< Bytes per stored sample, (`prec_` + 7) / 8.
  lorq_image_cmpttype_t type_; ///< Role of the component (`LORQ_IMAGE_CT_*`).
} lorq_image_cmpt_t;

/// An image: components, a colour space and an optional colour profile.
/// Made by lorq_image_create() or a decoder, released with
/// lorq_image_destroy(), read through the accessors below.
typedef struct lorq_image_t {
  lorq_image_coord_t tlx_;      ///< Left edge of the bounding box of all components (grid).
  lorq_image_coord_t tly_;      ///< Top edge of the bounding box (grid).
  lorq_image_coord_t brx_;      ///< Right edge of the bounding box, exclusive (grid).
  lorq_image_coord_t bry_;      ///< Bottom edge of the bounding box, exclusive (grid).
  int numcmpts_;                ///< Number of components.
  int maxcmpts_;                ///< Capacity of `cmpts_`.
  lorq_image_cmpt_t **cmpts_;   ///< The components, in order; owned.
  lorq_clrspc_t clrspc_;        ///< Colour-space code.
  lorq_cmprof_t *cmprof_;       ///< Colour profile, or null; owned.
  int inmem_;                   ///< 1; not consulted by the library.
} lorq_image_t;

/// Description of a component to create.  Components need a width, height and
/// steps of at least 1 and a precision of 1 to 32 bits (at most four bytes per
/// stored sample); others are refused.
typedef struct lorq_image_cmptparm_t {
  lorq_image_coord_t tlx;     ///< Grid x of the first sample.
  lorq_image_coord_t tly;     ///< Grid y of the first sample.
  lorq_image_coord_t hstep;   ///< Grid distance between samples of a row.
  lorq_image_coord_t vstep;   ///< Grid distance between rows.
  lorq_image_coord_t width;   ///< Samples per row.
  lorq_image_coord_t height;  ///< Rows.
  int prec;                   ///< Bits per sample.
  int sgnd;                   ///< Non-zero for signed samples.
} lorq_image_cmptparm_t;

/// The operations of a codec; any may be null.
typedef struct lorq_image_fmtops_t {
  /// Decodes an image from `in` with option text `opts` (may be null): a
  /// new image, or null after a message.
  lorq_image_t *(*decode)(lorq_stream_t *in, const char *opts);
  /// Encodes `image` to `out` with option text `opts` (may be null): 0, or
  /// non-zero after a message.
  int (*encode)(lorq_image_t *image, lorq_stream_t *out, const char *opts);
  /// 0 if the leading bytes of `in` (at most 16) belong to the format, else
  /// non-zero; leaves the stream as it was.
  int (*validate)(lorq_stream_t *in);
} lorq_image_fmtops_t;

/// An entry of the format registry.  Several entries may share an id (one
/// format with several file-name extensions); the first stands for it.
typedef struct lorq_image_fmtinfo_t {
  int id;                   ///< Format id (0 or more).
  char *name;               ///< Format name, such as "jp2"; owned by the registry.
  char *ext;                ///< File-name extension without the dot; owned.
  char *desc;               ///< Description; owned.
  lorq_image_fmtops_t ops;  ///< The codec.
} lorq_image_fmtinfo_t;

/// The format registry: its first #lorq_image_numfmts entries, in
/// registration order (also the order of detection).
LORQ_API extern lorq_image_fmtinfo_t lorq_image_fmtinfos[LORQ_IMAGE_MAXFMTS];
/// Number of entries in #lorq_image_fmtinfos.
LORQ_API extern int lorq_image_numfmts;

/// Number of components.
LORQ_INLINE int lorq_image_numcmpts(const lorq_image_t *image) { return image->numcmpts_; }
/// The image's colour profile, or null; it stays the image's.
LORQ_INLINE lorq_cmprof_t *lorq_image_cmprof(const lorq_image_t *image) { return image->cmprof_; }
/// Gives the image the colour profile `cmprof` (may be null), which it takes
/// over, destroying the one it had.
LORQ_API void lorq_image_setcmprof(lorq_image_t *image, lorq_cmprof_t *cmprof);
/// The colour-space code.
LORQ_INLINE lorq_clrspc_t lorq_image_clrspc(const lorq_image_t *image) { return image->clrspc_; }
/// Sets the colour-space code (the profile is not changed).
LORQ_INLINE void lorq_image_setclrspc(lorq_image_t *image, lorq_clrspc_t c) { image->clrspc_ = c; }
/// Left edge of the bounding box of all components, on the reference grid.
LORQ_INLINE lorq_image_coord_t lorq_image_tlx(const lorq_image_t *image) { return image->tlx_; }
/// Top edge of the bounding box, on the reference grid.
LORQ_INLINE lorq_image_coord_t lorq_image_tly(const lorq_image_t *image) { return image->tly_; }
/// Right edge of the bounding box (exclusive), on the reference grid.
LORQ_INLINE lorq_image_coord_t lorq_image_brx(const lorq_image_t *image) { return image->brx_; }
/// Bottom edge of the bounding box (exclusive), on the reference grid.
LORQ_INLINE lorq_image_coord_t lorq_image_bry(const lorq_image_t *image) { return image->bry_; }
/// Width of the bounding box in grid units (the sample width only where the
/// steps are 1; see lorq_image_cmptwidth()).
LORQ_INLINE lorq_image_coord_t lorq_image_width(const lorq_image_t *image) { return image->brx_ - image->tlx_; }
/// Height of the bounding box in grid units.
LORQ_INLINE lorq_image_coord_t lorq_image_height(const lorq_image_t *image) { return image->bry_ - image->tly_; }
/// Grid x of the first sample of component `c`.
LORQ_INLINE lorq_image_coord_t lorq_image_cmpttlx(const lorq_image_t *image, int c) { return image->cmpts_[c]->tlx_; }
/// Grid y of the first sample of component `c`.
LORQ_INLINE lorq_image_coord_t lorq_image_cmpttly(const lorq_image_t *image, int c) { return image->cmpts_[c]->tly_; }
/// Horizontal sampling step of component `c`, in grid units.
LORQ_INLINE lorq_image_coord_t lorq_image_cmpthstep(const lorq_image_t *image, int c) { return image->cmpts_[c]->hstep_; }
/// Vertical sampling step of component `c`, in grid units.
LORQ_INLINE lorq_image_coord_t lorq_image_cmptvstep(const lorq_image_t *image, int c) { return image->cmpts_[c]->vstep_; }
/// Samples per row of component `c`.
LORQ_INLINE lorq_image_coord_t lorq_image_cmptwidth(const lorq_image_t *image, int c) { return image->cmpts_[c]->width_; }
/// Rows of component `c`.
LORQ_INLINE lorq_image_coord_t lorq_image_cmptheight(const lorq_image_t *image, int c) { return image->cmpts_[c]->height_; }
/// Bits per sample of component `c`.
LORQ_INLINE int lorq_image_cmptprec(const lorq_image_t *image, int c) { return image->cmpts_[c]->prec_; }
/// Non-zero if the samples of component `c` are signed.
LORQ_INLINE int lorq_image_cmptsgnd(const lorq_image_t *image, int c) { return image->cmpts_[c]->sgnd_; }
/// Role of component `c` (`LORQ_IMAGE_CT_*`).
LORQ_INLINE lorq_image_cmpttype_t lorq_image_cmpttype(const lorq_image_t *image, int c) { return image->cmpts_[c]->type_; }
/// Sets the role of component `c`.
LORQ_INLINE void lorq_image_setcmpttype(lorq_image_t *image, int c, lorq_image_cmpttype_t t) { image->cmpts_[c]->type_ = t; }

/// Returns a new image of `numcmpts` components described by `cmptparms`,
/// all samples 0 and of type #LORQ_IMAGE_CT_UNKNOWN, with colour space
/// `clrspc` and no profile; the caller destroys it with
/// lorq_image_destroy().  Null for an invalid description or when memory
/// or temporary files fail; during a decode also beyond its sample limit,
/// with a message.  From #LORQ_IMAGE_INMEMTHRESH bytes of samples they are
/// kept in temporary files.
LORQ_API lorq_image_t *lorq_image_create(int numcmpts, const lorq_image_cmptparm_t *cmptparms, lorq_clrspc_t clrspc);
/// Returns a new image without components, colour space
/// #LORQ_CLRSPC_UNKNOWN; null if memory runs out.
LORQ_API lorq_image_t *lorq_image_create0(void);
/// Returns a deep copy of an image (components, colour space, profile);
/// null on failure.
LORQ_API lorq_image_t *lorq_image_copy(const lorq_image_t *image);
/// Releases an image with its components and profile; null does nothing.
LORQ_API void lorq_image_destroy(lorq_image_t *image);
/// Inserts a new component of zeros described by `cmptparm` before
/// component `cmptno` (negative: at the end).  0, or -1 for an invalid
/// position or description, or when memory runs out.
LORQ_API int lorq_image_addcmpt(lorq_image_t *image, int cmptno, const lorq_image_cmptparm_t *cmptparm);
/// Removes and destroys component `cmptno`; later ones move down by one.  A
/// number out of range does nothing.
LORQ_API void lorq_image_delcmpt(lorq_image_t *image, int cmptno);
/// Inserts a copy of component `srccmptno` of `srcimage` before component
/// `dstcmptno` of `dstimage` (negative: at the end); 0 or -1.
LORQ_API int lorq_image_copycmpt(lorq_image_t *dstimage, int dstcmptno, const lorq_image_t *srcimage, int srccmptno);
/// Moves component srccmptno out of srcimage into dstimage at dstcmptno
/// (negative: at the end) without copying its samples, placing it at the
/// position and sampling steps of `parm`, whose size, precision and
/// signedness must be the component's.  0, or -1 leaving both images as
/// they were.
LORQ_API int lorq_image_movecmpt(lorq_image_t *dstimage, int dstcmptno, lorq_image_t *srcimage, int srccmptno,
                                 const lorq_image_cmptparm_t *parm);
/// The raw size in bytes: the sum over components of
/// (width * height * prec + 7) / 8, cut to 32 bits.
LORQ_API uint32_t lorq_image_rawsize(const lorq_image_t *image);
/// The exact raw size in bytes (no 32-bit wrap); what memory decisions use.
LORQ_API uint64_t lorq_image_rawsize64(const lorq_image_t *image);
/// 1 if all components have the sampling steps of the first, else 0.
LORQ_API int lorq_image_ishomosamp(const lorq_image_t *image);
/// The number of the first component of type `ctype`, or -1.
LORQ_API int lorq_image_getcmptbytype(const lorq_image_t *image, int ctype);
/// For an encoder of grey and RGB images given an image whose colour space
/// is unknown: with fewer than three components, component 0 as grey
/// (result 1); with three or more whose first three have equal size,
/// position and sampling steps, components 0, 1, 2 as red, green, blue
/// (result 3). The numbers go to `cmptnos` (room for 3) and
/// "warning: inaccurate color" is printed; 0 when the image fits neither
/// (nothing printed, `cmptnos` untouched).
LORQ_API int lorq_image_unknowncolorcmpts(const lorq_image_t *image, int *cmptnos);
/// Debugging text to `out`: per component its precision, signedness and
/// type, and samples of its first and last rows.
LORQ_API void lorq_image_dump(lorq_image_t *image, FILE *out);

/// Reads the window of `width` x `height` samples from sample (`x`, `y`) of
/// component `cmptno` into `data`, one matrix row per sample row, signed
/// samples sign-extended.  `data` is resized to the window and must have
/// room for it (lorq_matrix_resize()).  0, or -1 for a window outside the
/// component, a bad component number or a failed read.
LORQ_API int lorq_image_readcmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                 lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data);
/// Writes the window of `width` x `height` samples from sample (`x`, `y`) of
/// component `cmptno` from `data`, which must be `height` x `width`; each
/// value is stored as its low `prec` bits (no clipping).  0 or -1.
LORQ_API int lorq_image_writecmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                  lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data);
/// lorq_image_readcmpt() with the rows of the window shared among
/// `numthreads` threads: the same samples move.  Nothing else may use the
/// component meanwhile.  Returns 0, or -1 as lorq_image_readcmpt().
LORQ_API int lorq_image_readcmpt_threads(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                         lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data,
                                         int numthreads);
/// lorq_image_writecmpt() with the rows of the window shared among
/// `numthreads` threads: the same samples move.  Nothing else may use the
/// component meanwhile.  Returns 0, or -1 as lorq_image_writecmpt().
LORQ_API int lorq_image_writecmpt_threads(lorq_image_t *image, int cmptno, lorq_image_coord_t x,
                                          lorq_image_coord_t y, lorq_image_coord_t width, lorq_image_coord_t height,
                                          lorq_matrix_t *data, int numthreads);
/// The stored bytes of a component (lorq_image_cmpt_t: `cps_` bytes per
/// sample, big-endian, holding the low `prec_` bits, rows one after
/// another) when it is kept in memory, to be read or written in place; null
/// when it is kept in a file (then lorq_image_readcmptbytes() and
/// lorq_image_writecmptbytes() move them). The stream is brought up to date
/// first (pending writes stored, bytes read ahead dropped). Bytes written
/// must be stored values (bits above the precision clear). Several threads
/// may use disjoint bytes; the pointer stays valid until the component is
/// accessed through other functions or destroyed.
LORQ_API unsigned char *lorq_image_cmptbytes(lorq_image_t *image, int cmptno);
/// Copies `n` stored bytes starting at byte `off` of a component into
/// `buf`, from memory or straight from its file. Returns 0, or -1 if the
/// bytes lie outside the component or cannot be read.
LORQ_API int lorq_image_readcmptbytes(lorq_image_t *image, int cmptno, int64_t off, void *buf, size_t n);
/// Stores `n` bytes (stored values, as for lorq_image_cmptbytes()) at byte
/// `off` of a component, into memory or straight into its file. Returns 0,
/// or -1 if the bytes lie outside the component or cannot be written.
/// Different components may be written by different threads at once.
LORQ_API int lorq_image_writecmptbytes(lorq_image_t *image, int cmptno, int64_t off, const void *buf, size_t n);
/// lorq_image_readcmpt() into `width` * `height` longs at `buf`, row after
/// row; unsigned components only (-1 for a signed one).
LORQ_API int lorq_image_readcmpt2(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                  lorq_image_coord_t width, lorq_image_coord_t height, long *buf);
/// lorq_image_writecmpt() from `width` * `height` longs at `buf`, row after
/// row; unsigned components only (-1 for a signed one).
LORQ_API int lorq_image_writecmpt2(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                   lorq_image_coord_t width, lorq_image_coord_t height, const long *buf);
/// Returns sample (`x`, `y`) of component `cmptno`, or -1 if it cannot be
/// read (also a valid signed sample: use lorq_image_readcmpt() to tell).
LORQ_API int lorq_image_readcmptsample(lorq_image_t *image, int cmptno, int x, int y);
/// Writes `v` to sample (`x`, `y`) of component `cmptno`; out-of-range
/// positions and failures are ignored.
LORQ_API void lorq_image_writecmptsample(lorq_image_t *image, int cmptno, int x, int y, int v);
/// Inserts before component `newcmptno` (negative: at the end) component
/// `cmptno` resampled by nearest neighbour onto the grid points from
/// (`ho`, `vo`) with steps (`hs`, `vs`) over the image's bounding box, with
/// signedness `sgnd` and precision `prec` (samples shifted by the change in
/// precision).  The source must be unsigned and start at grid (0, 0).  0, or
/// -1 (a failure after the insertion leaves the new component in place).
LORQ_API int lorq_image_sampcmpt(lorq_image_t *image, int cmptno, int newcmptno, lorq_image_coord_t ho,
                                 lorq_image_coord_t vo, lorq_image_coord_t hs, lorq_image_coord_t vs, int sgnd,
                                 int prec);
/// Inserts before component `newcmptno` (negative: at the end) a component
/// of the geometry of index component `cmptno` whose samples are
/// `lutents`[index], indices clamped to 0 .. `numlutents` - 1, with the
/// precision and signedness of palette data type `dtype`
/// (`LORQ_IMAGE_CDT_*`).  The index component stays.  0 or -1.
LORQ_API int lorq_image_depalettize(lorq_image_t *image, int cmptno, int numlutents, const int *lutents, int dtype,
                                    int newcmptno);

/// Registers the library's formats (ids 0 mif, 1 pnm, 2 bmp, 3 ras, 4 jp2,
/// 5 jpc, 6 jpg, 7 pgx, 8 png, 9 tif) and arranges for lorq_cleanup() to run
/// at exit.
/// Call it once, before any other thread uses the library.  Returns 0.
LORQ_API int lorq_init(void);
/// Empties the format registry.
LORQ_API void lorq_cleanup(void);
/// Appends a codec to the registry, copying the texts (`desc` may be null).
/// 0, or -1 for a negative id, a null `name`, `ext` or `ops`, a full
/// registry or when memory runs out.
LORQ_API int lorq_image_addfmt(int id, const char *name, const char *ext, const char *desc,
                               const lorq_image_fmtops_t *ops);
/// Empties the format registry, freeing its texts.
LORQ_API void lorq_image_clearfmts(void);
/// The first registry entry with format id `id`, or null.
LORQ_API const lorq_image_fmtinfo_t *lorq_image_lookupfmtbyid(int id);
/// The first registry entry named `name` (such as "jp2"), or null.
LORQ_API const lorq_image_fmtinfo_t *lorq_image_lookupfmtbyname(const char *name);
/// The id of the format named `s`, or -1.
LORQ_API int lorq_image_strtofmt(const char *s);
/// The name of format id `fmt` (owned by the registry), or null.
LORQ_API const char *lorq_image_fmttostr(int fmt);
/// The id of the format whose extension ends `filename` after its last
/// ".", or -1: the first entry whose extension matches exactly, else the
/// first that matches when the case of ASCII letters is ignored (".JP2").
LORQ_API int lorq_image_fmtfromname(const char *filename);
/// Detects the format of `in` from its first bytes, which are put back:
/// its id, or -1 if no format recognises them.
LORQ_API int lorq_image_getfmt(lorq_stream_t *in);
/// Decodes an image from `in` in format `fmt` (-1: detect it) with the
/// decoder option text `optstr` (may be null).  Returns a new image that the
/// caller destroys with lorq_image_destroy(), or null (after the codec's
/// message; none for an unknown format).  An image in sRGB, standard grey
/// or sYCC gets its colour profile.  The stream stays the caller's.
///
/// The option "maxsamples=N" is taken out of the option text here, for
/// every format: while the codec runs, images and components it creates
/// may hold at most N samples in all (default #LORQ_IMAGE_MAXSAMPLES and
/// the bound on memory and temporary files of lorq_image_checkneeds(); a
/// decode nested in another inherits the outer limit).
///
/// lorq_geterrkind() tells what kind of failure a null result was
/// (lorq/lorq_error.h): LORQ_ERR_UNSUPPORTED for data of no known format.
LORQ_API lorq_image_t *lorq_image_decode(lorq_stream_t *in, int fmt, const char *optstr);
/// Lossless transcoding: re-codes the JPEG-2000 code stream or JP2 file read
/// from `in` block by block, without reconstructing samples, as a code
/// stream or JP2 file of format `outfmt` (jpc or jp2).  The quantised
/// coefficients stay as decoded, so the output decodes to exactly the
/// samples the input decodes to (also for the irreversible wavelet); all
/// passes of each block go into one quality layer.  `inopts` (may be null)
/// are decoder options: "maxlyrs", "maxpkts" and "maxsamples" (which apply
/// as in lorq_image_decode()); "reduce", "area" and "tile" are refused.
/// `outopts` (may be null) are the encoder options that leave the
/// coefficients alone: "prg", "sop", "eph", "plt", "tlm", "threads" and the
/// code-block style flags ("lazy", "termall", "segsym", "vcausal",
/// "pterm", "resetprob"; when any is given they replace the input's
/// style), and "transcode" itself; every other encoder option fails with
/// "error: option X cannot be changed when transcoding".  The boxes of a
/// JP2 input before its code stream go to a JP2 output unchanged.
/// Returns 0, or -1 after a message.
LORQ_API int lorq_image_transcode(lorq_stream_t *in, const char *inopts, lorq_stream_t *out, int outfmt,
                                  const char *outopts);
/// The sample limit of the decode running on this thread (the default when
/// none runs).
LORQ_API uint64_t lorq_image_maxsamples(void);
/// 0 when an image of `numsamples` samples is within that limit; otherwise
/// prints a message naming the limit and how to raise it, and returns -1.
LORQ_API int lorq_image_checksamples(uint64_t numsamples);
/// Like lorq_image_checksamples(), and, unless the decode was given its
/// limit with "maxsamples=N", also refuses (with a message naming what is
/// short and how to raise the limit) a decode whose image stores
/// `storebytes` bytes of samples and whose decoder needs `workbytes` bytes
/// of working memory besides, when that is more than the memory available
/// (small images are stored in memory) or than the free space of the
/// temporary directory (large images are stored in temporary files).  A
/// decoder calls it from the header, before it allocates for the image.
LORQ_API int lorq_image_checkneeds(uint64_t numsamples, uint64_t storebytes, uint64_t workbytes);
/// Encodes `image` to `out` in format `fmt` with the encoder option text
/// `optstr` (may be null).  Image and stream stay the caller's; close or
/// flush `out` and check the result to know that all was written.  Returns
/// 0, -1 for a format that is unknown or cannot encode (no message), -1
/// for an image without components (with a message, nothing written), or
/// the codec's non-zero result after its message; lorq_geterrkind() tells
/// what kind of failure it was (lorq/lorq_error.h).
LORQ_API int lorq_image_encode(lorq_image_t *image, lorq_stream_t *out, int fmt, const char *optstr);

LORQ_END_DECLS
