// The in-memory image model and the format registry.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lorq/lorq_export.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

LORQ_BEGIN_DECLS

typedef int32_t lorq_image_coord_t;
typedef int lorq_clrspc_t;
typedef int lorq_image_cmpttype_t;

typedef struct lorq_cmprof_t lorq_cmprof_t;

// Colour-space codes: family << 8 | member.
#define LORQ_CLRSPC_UNKNOWNMASK 0x4000
#define LORQ_CLRSPC_UNKNOWN 0x4000
#define LORQ_CLRSPC_FAM_UNKNOWN 0
#define LORQ_CLRSPC_FAM_XYZ 1
#define LORQ_CLRSPC_FAM_LAB 2
#define LORQ_CLRSPC_FAM_GRAY 3
#define LORQ_CLRSPC_FAM_RGB 4
#define LORQ_CLRSPC_FAM_YCBCR 5
#define LORQ_CLRSPC(fam, mbr) (((fam) << 8) | (mbr))
#define LORQ_CLRSPC_CIEXYZ LORQ_CLRSPC(LORQ_CLRSPC_FAM_XYZ, 1)
#define LORQ_CLRSPC_CIELAB LORQ_CLRSPC(LORQ_CLRSPC_FAM_LAB, 1)
#define LORQ_CLRSPC_GENGRAY LORQ_CLRSPC(LORQ_CLRSPC_FAM_GRAY, 0)
#define LORQ_CLRSPC_SGRAY LORQ_CLRSPC(LORQ_CLRSPC_FAM_GRAY, 1)
#define LORQ_CLRSPC_GENRGB LORQ_CLRSPC(LORQ_CLRSPC_FAM_RGB, 0)
#define LORQ_CLRSPC_SRGB LORQ_CLRSPC(LORQ_CLRSPC_FAM_RGB, 1)
#define LORQ_CLRSPC_GENYCBCR LORQ_CLRSPC(LORQ_CLRSPC_FAM_YCBCR, 0)
#define LORQ_CLRSPC_SYCBCR LORQ_CLRSPC(LORQ_CLRSPC_FAM_YCBCR, 1)

LORQ_INLINE int lorq_clrspc_fam(lorq_clrspc_t c) { return c >> 8; }
LORQ_INLINE int lorq_clrspc_mbr(lorq_clrspc_t c) { return c & 0xff; }
LORQ_INLINE int lorq_clrspc_isunknown(lorq_clrspc_t c) { return (c & LORQ_CLRSPC_UNKNOWNMASK) != 0; }
LORQ_INLINE int lorq_clrspc_isgeneric(lorq_clrspc_t c) { return lorq_clrspc_mbr(c) == 0; }
// A short name of a colour space for messages ("sRGB", "grey", "unknown").
LORQ_API const char *lorq_clrspc_name(lorq_clrspc_t c);
// The name of colour channel `chan` of a colour space ("red", "Cb", "grey").
LORQ_API const char *lorq_clrspc_channame(lorq_clrspc_t c, int chan);

// Component types.
#define LORQ_IMAGE_CT_COLOR(n) ((n) & 0x7fff)
#define LORQ_IMAGE_CT_OPACITY 0x8000
#define LORQ_IMAGE_CT_UNKNOWN 0x10000
#define LORQ_IMAGE_CT_GRAY_Y 0
#define LORQ_IMAGE_CT_RGB_R 0
#define LORQ_IMAGE_CT_RGB_G 1
#define LORQ_IMAGE_CT_RGB_B 2
#define LORQ_IMAGE_CT_YCBCR_Y 0
#define LORQ_IMAGE_CT_YCBCR_CB 1
#define LORQ_IMAGE_CT_YCBCR_CR 2

// Palette data type: bit 7 signed, bits 0-6 precision.
#define LORQ_IMAGE_CDT_GETSGND(dtype) (((dtype) >> 7) & 1)
#define LORQ_IMAGE_CDT_SETSGND(dtype) (((dtype) & 1) << 7)
#define LORQ_IMAGE_CDT_GETPREC(dtype) ((dtype) & 0x7f)
#define LORQ_IMAGE_CDT_SETPREC(dtype) ((dtype) & 0x7f)

#define LORQ_IMAGE_MAXFMTS 32
// Default limit on the number of samples (all components together) of a
// decoded image: far above any real photograph or scan, far below what a
// hostile header can announce.  The decoder option "maxsamples=N" changes it.
#define LORQ_IMAGE_MAXSAMPLES (UINT64_C(1) << 32)
#define LORQ_IMAGE_INMEMTHRESH (16 * 1024 * 1024)

typedef struct lorq_image_cmpt_t {
  lorq_image_coord_t tlx_;
  lorq_image_coord_t tly_;
  lorq_image_coord_t hstep_;
  lorq_image_coord_t vstep_;
  lorq_image_coord_t width_;
  lorq_image_coord_t height_;
  int prec_;
  int sgnd_;
  lorq_stream_t *stream_;
  int cps_;
  lorq_image_cmpttype_t type_;
} lorq_image_cmpt_t;

typedef struct lorq_image_t {
  lorq_image_coord_t tlx_;
  lorq_image_coord_t tly_;
  lorq_image_coord_t brx_;
  lorq_image_coord_t bry_;
  int numcmpts_;
  int maxcmpts_;
  lorq_image_cmpt_t **cmpts_;
  lorq_clrspc_t clrspc_;
  lorq_cmprof_t *cmprof_;
  int inmem_;
} lorq_image_t;

// Description of a component to create.  Components need a width, height and
// steps of at least 1 and a precision of 1 to 32 bits (at most four bytes per
// stored sample); others are refused.
typedef struct lorq_image_cmptparm_t {
  lorq_image_coord_t tlx;
  lorq_image_coord_t tly;
  lorq_image_coord_t hstep;
  lorq_image_coord_t vstep;
  lorq_image_coord_t width;
  lorq_image_coord_t height;
  int prec;
  int sgnd;
} lorq_image_cmptparm_t;

typedef struct lorq_image_fmtops_t {
  lorq_image_t *(*decode)(lorq_stream_t *in, const char *opts);
  int (*encode)(lorq_image_t *image, lorq_stream_t *out, const char *opts);
  int (*validate)(lorq_stream_t *in);
} lorq_image_fmtops_t;

typedef struct lorq_image_fmtinfo_t {
  int id;
  char *name;
  char *ext;
  char *desc;
  lorq_image_fmtops_t ops;
} lorq_image_fmtinfo_t;

LORQ_API extern lorq_image_fmtinfo_t lorq_image_fmtinfos[LORQ_IMAGE_MAXFMTS];
LORQ_API extern int lorq_image_numfmts;

// Accessors.
LORQ_INLINE int lorq_image_numcmpts(const lorq_image_t *image) { return image->numcmpts_; }
LORQ_INLINE lorq_cmprof_t *lorq_image_cmprof(const lorq_image_t *image) { return image->cmprof_; }
LORQ_API void lorq_image_setcmprof(lorq_image_t *image, lorq_cmprof_t *cmprof);  // takes it over
LORQ_INLINE lorq_clrspc_t lorq_image_clrspc(const lorq_image_t *image) { return image->clrspc_; }
LORQ_INLINE void lorq_image_setclrspc(lorq_image_t *image, lorq_clrspc_t c) { image->clrspc_ = c; }
LORQ_INLINE lorq_image_coord_t lorq_image_tlx(const lorq_image_t *image) { return image->tlx_; }
LORQ_INLINE lorq_image_coord_t lorq_image_tly(const lorq_image_t *image) { return image->tly_; }
LORQ_INLINE lorq_image_coord_t lorq_image_brx(const lorq_image_t *image) { return image->brx_; }
LORQ_INLINE lorq_image_coord_t lorq_image_bry(const lorq_image_t *image) { return image->bry_; }
LORQ_INLINE lorq_image_coord_t lorq_image_width(const lorq_image_t *image) { return image->brx_ - image->tlx_; }
LORQ_INLINE lorq_image_coord_t lorq_image_height(const lorq_image_t *image) { return image->bry_ - image->tly_; }
LORQ_INLINE lorq_image_coord_t lorq_image_cmpttlx(const lorq_image_t *image, int c) { return image->cmpts_[c]->tlx_; }
LORQ_INLINE lorq_image_coord_t lorq_image_cmpttly(const lorq_image_t *image, int c) { return image->cmpts_[c]->tly_; }
LORQ_INLINE lorq_image_coord_t lorq_image_cmpthstep(const lorq_image_t *image, int c) { return image->cmpts_[c]->hstep_; }
LORQ_INLINE lorq_image_coord_t lorq_image_cmptvstep(const lorq_image_t *image, int c) { return image->cmpts_[c]->vstep_; }
LORQ_INLINE lorq_image_coord_t lorq_image_cmptwidth(const lorq_image_t *image, int c) { return image->cmpts_[c]->width_; }
LORQ_INLINE lorq_image_coord_t lorq_image_cmptheight(const lorq_image_t *image, int c) { return image->cmpts_[c]->height_; }
LORQ_INLINE int lorq_image_cmptprec(const lorq_image_t *image, int c) { return image->cmpts_[c]->prec_; }
LORQ_INLINE int lorq_image_cmptsgnd(const lorq_image_t *image, int c) { return image->cmpts_[c]->sgnd_; }
LORQ_INLINE lorq_image_cmpttype_t lorq_image_cmpttype(const lorq_image_t *image, int c) { return image->cmpts_[c]->type_; }
LORQ_INLINE void lorq_image_setcmpttype(lorq_image_t *image, int c, lorq_image_cmpttype_t t) { image->cmpts_[c]->type_ = t; }

// Images and components.
LORQ_API lorq_image_t *lorq_image_create(int numcmpts, const lorq_image_cmptparm_t *cmptparms, lorq_clrspc_t clrspc);
LORQ_API lorq_image_t *lorq_image_create0(void);
LORQ_API lorq_image_t *lorq_image_copy(const lorq_image_t *image);
LORQ_API void lorq_image_destroy(lorq_image_t *image);
LORQ_API int lorq_image_addcmpt(lorq_image_t *image, int cmptno, const lorq_image_cmptparm_t *cmptparm);
LORQ_API void lorq_image_delcmpt(lorq_image_t *image, int cmptno);
LORQ_API int lorq_image_copycmpt(lorq_image_t *dstimage, int dstcmptno, const lorq_image_t *srcimage, int srccmptno);
// Moves component srccmptno out of srcimage into dstimage at dstcmptno
// (negative: at the end) without copying its samples, placing it at the
// position and sampling steps of `parm`, whose size, precision and
// signedness must be the component's.  0, or -1 leaving both images as
// they were.
LORQ_API int lorq_image_movecmpt(lorq_image_t *dstimage, int dstcmptno, lorq_image_t *srcimage, int srccmptno,
                                 const lorq_image_cmptparm_t *parm);
LORQ_API uint32_t lorq_image_rawsize(const lorq_image_t *image);
// The exact raw size in bytes (no 32-bit wrap); what memory decisions use.
LORQ_API uint64_t lorq_image_rawsize64(const lorq_image_t *image);
LORQ_API int lorq_image_ishomosamp(const lorq_image_t *image);
LORQ_API int lorq_image_getcmptbytype(const lorq_image_t *image, int ctype);
LORQ_API void lorq_image_dump(lorq_image_t *image, FILE *out);

// Sample access.
LORQ_API int lorq_image_readcmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                 lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data);
LORQ_API int lorq_image_writecmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                  lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data);
LORQ_API int lorq_image_readcmpt2(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                  lorq_image_coord_t width, lorq_image_coord_t height, long *buf);
LORQ_API int lorq_image_writecmpt2(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                   lorq_image_coord_t width, lorq_image_coord_t height, const long *buf);
LORQ_API int lorq_image_readcmptsample(lorq_image_t *image, int cmptno, int x, int y);
LORQ_API void lorq_image_writecmptsample(lorq_image_t *image, int cmptno, int x, int y, int v);
LORQ_API int lorq_image_sampcmpt(lorq_image_t *image, int cmptno, int newcmptno, lorq_image_coord_t ho,
                                 lorq_image_coord_t vo, lorq_image_coord_t hs, lorq_image_coord_t vs, int sgnd,
                                 int prec);
LORQ_API int lorq_image_depalettize(lorq_image_t *image, int cmptno, int numlutents, const int *lutents, int dtype,
                                    int newcmptno);

// Registry and dispatch.
LORQ_API int lorq_init(void);
LORQ_API void lorq_cleanup(void);
LORQ_API int lorq_image_addfmt(int id, const char *name, const char *ext, const char *desc,
                               const lorq_image_fmtops_t *ops);
LORQ_API void lorq_image_clearfmts(void);
LORQ_API const lorq_image_fmtinfo_t *lorq_image_lookupfmtbyid(int id);
LORQ_API const lorq_image_fmtinfo_t *lorq_image_lookupfmtbyname(const char *name);
LORQ_API int lorq_image_strtofmt(const char *s);
LORQ_API const char *lorq_image_fmttostr(int fmt);
LORQ_API int lorq_image_fmtfromname(const char *filename);
LORQ_API int lorq_image_getfmt(lorq_stream_t *in);
// Decodes an image (fmt -1: detect it).  The option "maxsamples=N" is taken
// out of the option text here, for every format: while the codec runs,
// images and components it creates may hold at most N samples in all
// (default LORQ_IMAGE_MAXSAMPLES; a decode nested in another inherits the
// outer limit).
LORQ_API lorq_image_t *lorq_image_decode(lorq_stream_t *in, int fmt, const char *optstr);
// The sample limit of the decode running on this thread (the default when
// none runs).
LORQ_API uint64_t lorq_image_maxsamples(void);
// 0 when an image of `numsamples` samples is within that limit; otherwise
// prints a message naming the limit and how to raise it, and returns -1.
LORQ_API int lorq_image_checksamples(uint64_t numsamples);
LORQ_API int lorq_image_encode(lorq_image_t *image, lorq_stream_t *out, int fmt, const char *optstr);

LORQ_END_DECLS
