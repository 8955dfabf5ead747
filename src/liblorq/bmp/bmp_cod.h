// BMP (Windows bitmap) codec: shared definitions.
#pragma once

#include <cstdint>

#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

// "BM", read as a little-endian 16-bit value.
#define BMP_MAGIC 0x4d42

// Sizes in the file: file header, information header (as written, and the
// longest read), palette entry (OS/2 1.x files: 3 bytes).
#define BMP_HDRLEN 14
#define BMP_INFOLEN 40
#define BMP_MAXINFOLEN 124
#define BMP_PALENTLEN 4

// Compression types.  An OS/2 2.x header gives 3 and 4 other meanings
// (Huffman coding, 24-bit run lengths), which are not decoded.
#define BMP_ENC_RGB 0
#define BMP_ENC_RLE8 1
#define BMP_ENC_RLE4 2
#define BMP_ENC_BITFIELDS 3
#define BMP_ENC_ALPHABITFIELDS 6

// Colour space of a header of 108 or more bytes: an ICC profile inside the
// file.
#define BMP_CS_EMBEDDED 0x4d424544

// Palette entries an 8-bit index can reach; entries beyond them are read
// over but not kept.
#define BMP_MAXPALENTS 256

// Pixels moved between the file and the image per piece of a row, so that
// the memory used does not grow with the width a header announces.
#define BMP_CHUNK 4096

// File header.
struct bmp_hdr_t {
  uint16_t magic;
  uint32_t siz;  // size of the file
  uint16_t reserved1;
  uint16_t reserved2;
  uint32_t off;  // offset of the pixel data
};

// Palette entry (stored blue, green, red, reserved).
struct bmp_palent_t {
  unsigned char red;
  unsigned char grn;
  unsigned char blu;
  unsigned char res;
};

// Information header: the Windows one of 40 bytes and its longer forms
// (52, 56, 108 and 124 bytes: bit fields in the header, colour space), OS/2
// 1.x (12 bytes: 16-bit sizes, 3-byte palette entries) and OS/2 2.x (16 to
// 64 bytes: the Windows fields as far as it goes).
struct bmp_info_t {
  uint32_t len;
  int32_t width;
  int32_t height;  // absolute value of the stored height
  uint16_t numplanes;
  uint16_t depth;
  uint32_t enctype;
  uint32_t siz;
  int32_t hres;
  int32_t vres;
  int32_t numcolors;  // palette entries in the file
  int32_t mincolors;
  int topdown;           // 1 when the stored height was negative
  int numpalents;        // entries kept in palents: min(numcolors, BMP_MAXPALENTS)
  bmp_palent_t *palents;
  int os2;               // 1 for an OS/2 1.x header, 2 for OS/2 2.x, else 0
  int palentlen;         // bytes of a stored palette entry
  uint32_t masklen;      // bytes of bit fields stored after a 40-byte header
  uint32_t masks[4];     // red, green, blue and alpha bit fields
  uint32_t cstype;       // colour space (headers of 108 bytes and more)
  uint32_t profoff;      // embedded ICC profile: offset from the header's start
  uint32_t profsize;     //   and length
};

// The encoder's choice of components: image component numbers of the
// channels, in channel order.
struct bmp_enc_t {
  int numcmpts;
  int cmpts[4];
};

bmp_info_t *bmp_info_create();
void bmp_info_destroy(bmp_info_t *info);

// 1 when every entry has equal red, green and blue (also for no entries).
int bmp_isgrayscalepal(const bmp_palent_t *palents, int numpalents);
// Colour components for a file: for palette depths (8 bits and less), 1
// with a grey palette and 3 otherwise; 3 for the other depths.
int bmp_numcmpts(const bmp_info_t *info);

// Bytes of a stored row of `width` pixels of `depth` bits, padded to a
// multiple of 4.
inline uint64_t bmp_rowbytes(uint64_t width, int depth) {
  return (width * static_cast<uint64_t>(depth) + 31) / 32 * 4;
}

// Little-endian integers of n (1 to 4) bytes.  Return 0, or -1 at the end
// of the data or on a write error.
int bmp_getint(lorq_stream_t *in, int n, uint32_t *val);
int bmp_putint(lorq_stream_t *out, int n, uint32_t val);

// One single-row matrix per channel (colour and opacity) for a full piece
// of a row and, when the width is not a multiple of the piece size, one for
// the last piece.
struct bmp_rowbufs_t {
  int cols = 0;
  lorq_matrix_t *full[4] = {nullptr, nullptr, nullptr, nullptr};
  lorq_matrix_t *tail[4] = {nullptr, nullptr, nullptr, nullptr};

  bmp_rowbufs_t() = default;
  bmp_rowbufs_t(const bmp_rowbufs_t &) = delete;
  bmp_rowbufs_t &operator=(const bmp_rowbufs_t &) = delete;
  ~bmp_rowbufs_t() {
    for (int i = 0; i < 4; ++i) {
      if (full[i]) lorq_matrix_destroy(full[i]);
      if (tail[i]) lorq_matrix_destroy(tail[i]);
    }
  }
  // Returns 0, or -1 if memory runs out.
  int init(int numchans, int width) {
    if (width <= 0 || numchans < 1 || numchans > 4) return -1;
    cols = width < BMP_CHUNK ? width : BMP_CHUNK;
    const int rest = width % cols;
    for (int i = 0; i < numchans; ++i) {
      if (!(full[i] = lorq_matrix_create(1, cols))) return -1;
      if (rest && !(tail[i] = lorq_matrix_create(1, rest))) return -1;
    }
    return 0;
  }
  // The matrix of channel i for a piece of n pixels.
  lorq_matrix_t *get(int i, int n) const { return n == cols ? full[i] : tail[i]; }
};

lorq_image_t *bmp_decode(lorq_stream_t *in, const char *optstr);
int bmp_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
int bmp_validate(lorq_stream_t *in);
