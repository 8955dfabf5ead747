// JP2 boxes: one record for every known box type, reading, writing and
// dumping through a table of operations.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lorq/lorq_stream.h"

#define JP2_BOX_TYPE(a, b, c, d)                                                          \
  ((static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) | \
   static_cast<uint32_t>(d))

// Box types.
#define JP2_BOX_JP JP2_BOX_TYPE('j', 'P', ' ', ' ')    // signature
#define JP2_BOX_FTYP JP2_BOX_TYPE('f', 't', 'y', 'p')  // file type
#define JP2_BOX_JP2H JP2_BOX_TYPE('j', 'p', '2', 'h')  // header (superbox)
#define JP2_BOX_IHDR JP2_BOX_TYPE('i', 'h', 'd', 'r')  // image header
#define JP2_BOX_BPCC JP2_BOX_TYPE('b', 'p', 'c', 'c')  // bits per component
#define JP2_BOX_COLR JP2_BOX_TYPE('c', 'o', 'l', 'r')  // colour specification
#define JP2_BOX_PCLR JP2_BOX_TYPE('p', 'c', 'l', 'r')  // palette
#define JP2_BOX_CMAP JP2_BOX_TYPE('c', 'm', 'a', 'p')  // component mapping
#define JP2_BOX_CDEF JP2_BOX_TYPE('c', 'd', 'e', 'f')  // channel definition
#define JP2_BOX_RES JP2_BOX_TYPE('r', 'e', 's', ' ')   // resolution (superbox)
#define JP2_BOX_RESC JP2_BOX_TYPE('r', 'e', 's', 'c')  // capture resolution
#define JP2_BOX_RESD JP2_BOX_TYPE('r', 'e', 's', 'd')  // default display resolution
#define JP2_BOX_JP2C JP2_BOX_TYPE('j', 'p', '2', 'c')  // contiguous code stream
#define JP2_BOX_JP2I JP2_BOX_TYPE('j', 'p', '2', 'i')  // intellectual property
#define JP2_BOX_XML JP2_BOX_TYPE('x', 'm', 'l', ' ')
#define JP2_BOX_UUID JP2_BOX_TYPE('u', 'u', 'i', 'd')
#define JP2_BOX_UINF JP2_BOX_TYPE('u', 'i', 'n', 'f')  // UUID info (superbox)
#define JP2_BOX_ULST JP2_BOX_TYPE('u', 'l', 's', 't')
#define JP2_BOX_URL JP2_BOX_TYPE('u', 'r', 'l', ' ')

// Box table flags.
#define JP2_BOX_SUPER 0x01   // the contents are boxes
#define JP2_BOX_NODATA 0x02  // the contents are not read into memory

#define JP2_BOX_HDRLEN(ext) ((ext) ? 16 : 8)

// Signature box contents.
#define JP2_JP_MAGIC 0x0d0a870a
#define JP2_JP_LEN 12

// File type box.
#define JP2_FTYP_MAXCOMPATCODES 32
#define JP2_FTYP_MAJVER 0x6a703220  // "jp2 "
#define JP2_FTYP_MINVER 0
#define JP2_FTYP_COMPATCODE JP2_FTYP_MAJVER
#define JP2_FTYP_JPH 0x6a706820  // "jph ": the brand of JPH files (HT code blocks), also their compatibility

// Image header box.
#define JP2_IHDR_COMPTYPE 7  // JPEG 2000
#define JP2_IHDR_BPCNULL 255  // components differ in bit depth or signedness

// Bit-depth bytes (image header, bits-per-component and palette boxes).
#define JP2_BPC_SGND 0x80
#define JP2_BPC_PRECMASK 0x7f

// Colour specification box.
#define JP2_COLR_ENUM 1  // enumerated colour space
#define JP2_COLR_ICC 2   // embedded ICC profile
#define JP2_COLR_PRI 0
#define JP2_COLR_SRGB 16
#define JP2_COLR_SGRAY 17
#define JP2_COLR_SYCC 18

// Component mapping types.
#define JP2_CMAP_DIRECT 0
#define JP2_CMAP_PALETTE 1

// Channel definition types and associations.
#define JP2_CDEF_TYPE_COLOR 0
#define JP2_CDEF_TYPE_OPACITY 1
#define JP2_CDEF_TYPE_PREOPACITY 2
#define JP2_CDEF_TYPE_UNSPEC 65535
#define JP2_CDEF_ASOC_ALL 0
#define JP2_CDEF_ASOC_NONE 65535
#define JP2_CDEF_RGB_R 1
#define JP2_CDEF_RGB_G 2
#define JP2_CDEF_RGB_B 3
#define JP2_CDEF_YCBCR_Y 1
#define JP2_CDEF_YCBCR_CB 2
#define JP2_CDEF_YCBCR_CR 3
#define JP2_CDEF_GRAY_Y 1

// Content records.

struct jp2_jp_t {
  uint32_t magic;
};

struct jp2_ftyp_t {
  uint32_t majver;
  uint32_t minver;
  uint32_t numcompatcodes;
  uint32_t compatcodes[JP2_FTYP_MAXCOMPATCODES];
};

struct jp2_ihdr_t {
  uint32_t width;
  uint32_t height;
  uint16_t numcmpts;
  uint8_t bpc;
  uint8_t comptype;
  uint8_t csunk;
  uint8_t ipr;
};

struct jp2_bpcc_t {
  uint32_t numcmpts;
  uint8_t *bpcs;
};

struct jp2_colr_t {
  uint8_t method;
  uint8_t pri;
  uint8_t approx;
  uint32_t csid;
  uint8_t *iccp;
  int iccplen;
};

struct jp2_pclr_t {
  uint16_t numlutents;
  uint8_t numchans;
  int32_t *lutdata;  // entry i, channel j at i * numchans + j
  uint8_t *bpc;
};

struct jp2_cmapent_t {
  uint16_t cmptno;
  uint8_t map;
  uint8_t pcol;
};

struct jp2_cmap_t {
  uint16_t numchans;
  jp2_cmapent_t *ents;
};

struct jp2_cdefchan_t {
  uint16_t channo;
  uint16_t type;
  uint16_t assoc;
};

struct jp2_cdef_t {
  uint16_t numchans;
  jp2_cdefchan_t *ents;
};

struct jp2_box_t;

struct jp2_boxops_t {
  void (*init)(jp2_box_t *box);
  void (*destroy)(jp2_box_t *box);
  int (*getdata)(jp2_box_t *box, lorq_stream_t *in);
  int (*putdata)(jp2_box_t *box, lorq_stream_t *out);
  void (*dumpdata)(jp2_box_t *box, FILE *out);
};

struct jp2_boxinfo_t {
  int type;
  const char *name;
  int flags;
  jp2_boxops_t ops;
};

struct jp2_box_t {
  const jp2_boxops_t *ops;
  const jp2_boxinfo_t *info;
  uint32_t type;
  uint32_t len;
  uint32_t datalen;
  union {
    jp2_jp_t jp;
    jp2_ftyp_t ftyp;
    jp2_ihdr_t ihdr;
    jp2_bpcc_t bpcc;
    jp2_colr_t colr;
    jp2_pclr_t pclr;
    jp2_cmap_t cmap;
    jp2_cdef_t cdef;
  } data;
};

// The table of known box types, ending with an entry without a name, and the
// entry that stands for every other type.
extern const jp2_boxinfo_t jp2_boxinfos[];
extern const jp2_boxinfo_t jp2_boxinfo_unk;

jp2_box_t *jp2_box_create(int type);
void jp2_box_destroy(jp2_box_t *box);
// Reads one box from the current position; null on failure.  Superboxes and
// the code-stream box leave their contents in the stream.
jp2_box_t *jp2_box_get(lorq_stream_t *in);
// Writes one box; 0 or -1.  For superboxes and the code-stream box only the
// header is written, with the `len` the caller has set.
int jp2_box_put(jp2_box_t *box, lorq_stream_t *out);
void jp2_box_dump(jp2_box_t *box, FILE *out);

const jp2_boxinfo_t *jp2_boxinfolookup(int type);
// The first channel definition entry for channel `channo`, or null.
jp2_cdefchan_t *jp2_cdef_lookup(jp2_cdef_t *cdef, int channo);
