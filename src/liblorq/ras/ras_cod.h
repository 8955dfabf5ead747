// Sun Rasterfile codec: shared definitions.
#pragma once

#include <cstdint>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

#define RAS_MAGIC 0x59a66a95u
#define RAS_MAGICLEN 4

// Pixel data encodings (`type`): old and standard (pixels blue, green,
// red), run-length coded bytes (0x80 escapes), and pixels red, green, blue.
#define RAS_TYPE_OLD 0
#define RAS_TYPE_STD 1
#define RAS_TYPE_RLE 2
#define RAS_TYPE_RGB 3

// The escape byte of run-length coded data: 0x80 0 is one 0x80, 0x80 n v
// is n + 1 bytes v.
#define RAS_RLE_ESC 0x80

// Colour-map kinds (`maptype`).
#define RAS_MT_NONE 0
#define RAS_MT_EQUALRGB 1

#define RAS_CMAP_MAXSIZ 256

// Pixels are moved between the file and the image in pieces of at most this
// many; a piece of this size always ends on a byte boundary.
#define RAS_CHUNK 4096

// The 32-byte header; every field is a 32-bit big-endian number in the file.
struct ras_hdr_t {
  uint32_t magic;
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t length;
  int32_t type;
  int32_t maptype;
  int32_t maplength;
};

// A colour map: `len` entries of red | green << 8 | blue << 16.
struct ras_cmap_t {
  int len;
  int data[RAS_CMAP_MAXSIZ];
};

// The components the encoder writes, in pixel order.
struct ras_enc_t {
  int numcmpts;
  int cmpts[4];
};

// Bytes per row: rows are padded to a multiple of 16 bits.
inline int64_t ras_rowsize(int64_t width, int64_t depth) { return ((width * depth + 15) / 16) * 2; }

lorq_image_t *ras_decode(lorq_stream_t *in, const char *optstr);
int ras_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
int ras_validate(lorq_stream_t *in);
