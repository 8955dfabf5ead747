// PNM (portable bitmap, greymap and pixmap) codec: shared definitions.
#pragma once

#include <span>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

struct lorq_opts_t;
struct lorq_optrow_t;

// Magic numbers: the two bytes "P" and a digit, read big-endian.
#define PNM_MAGIC_TXTPBM 0x5031  // P1
#define PNM_MAGIC_TXTPGM 0x5032  // P2
#define PNM_MAGIC_TXTPPM 0x5033  // P3
#define PNM_MAGIC_BINPBM 0x5034  // P4
#define PNM_MAGIC_BINPGM 0x5035  // P5
#define PNM_MAGIC_BINPPM 0x5036  // P6
#define PNM_MAGIC_INV 0x0000

// Kinds of image.
#define PNM_TYPE_PPM 0
#define PNM_TYPE_PGM 1
#define PNM_TYPE_PBM 2
#define PNM_TYPE_INV -1

// Data forms.
#define PNM_FMT_TXT 0
#define PNM_FMT_BIN 1
#define PNM_FMT_INV -1

// Decoded header.
struct pnm_hdr_t {
  int magic;
  int width;
  int height;
  int numcmpts;
  int maxval;  // absolute value of the header's maximum
  int sgnd;    // 1 if the header's maximum was negative
};

int pnm_type(int magic);
int pnm_fmt(int magic);
int pnm_maxvaltodepth(unsigned long maxval);

lorq_image_t *pnm_decode(lorq_stream_t *in, const char *optstr);
// Writes samples of 1 to 16 bits, as other programs read them; deeper
// images are refused with a message naming formats that hold them.
int pnm_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
// The same with samples of up to 32 bits (three or four bytes a binary
// sample), for the component data of MIF files, which this library reads.
int pnm_encode_deep(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
// pnm_encode() with the options as a handle, read by the encoder's table.
int pnm_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts);
extern const std::span<const lorq_optrow_t> pnm_enc_optrows;
int pnm_validate(lorq_stream_t *in);

// The mask of the first byte of a binary sample of the given precision:
// the bits a stored sample of that precision may set.
inline unsigned char pnm_topmask(int prec) {
  return prec % 8 ? static_cast<unsigned char>((1u << (prec % 8)) - 1) : 0xff;
}

#include "lorq/lorq_seq.h"

// Rows are moved between the image and the file in pieces of at most this
// many pixels, so that the memory used does not grow with the width that a
// header announces.
#define PNM_CHUNK 4096

// One single-row matrix per component for a full piece and, when the width
// is not a multiple of the piece size, one for the last piece of a row.
struct pnm_rowbufs_t {
  int numcmpts = 0;
  int cols = 0;
  lorq_matrix_t *full[3] = {nullptr, nullptr, nullptr};
  lorq_matrix_t *tail[3] = {nullptr, nullptr, nullptr};

  pnm_rowbufs_t() = default;
  pnm_rowbufs_t(const pnm_rowbufs_t &) = delete;
  pnm_rowbufs_t &operator=(const pnm_rowbufs_t &) = delete;
  ~pnm_rowbufs_t() {
    for (int i = 0; i < 3; ++i) {
      if (full[i]) lorq_matrix_destroy(full[i]);
      if (tail[i]) lorq_matrix_destroy(tail[i]);
    }
  }
  // Returns 0, or -1 if memory runs out.
  int init(int ncmpts, long width) {
    if (width <= 0 || ncmpts < 1 || ncmpts > 3) return -1;
    numcmpts = ncmpts;
    cols = width < PNM_CHUNK ? static_cast<int>(width) : PNM_CHUNK;
    int rest = static_cast<int>(width % cols);
    for (int i = 0; i < ncmpts; ++i) {
      if (!(full[i] = lorq_matrix_create(1, cols))) return -1;
      if (rest && !(tail[i] = lorq_matrix_create(1, rest))) return -1;
    }
    return 0;
  }
  // The matrix of component i for a piece of n pixels.
  lorq_matrix_t *get(int i, int n) const { return n == cols ? full[i] : tail[i]; }
};
