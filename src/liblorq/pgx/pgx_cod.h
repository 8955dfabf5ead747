// PGX codec: a one-line text header and raw single-component samples.
#pragma once

#include <cstdint>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

#define PGX_MAGIC 0x5047  // "PG"

// Rows are moved in pieces of at most this many samples.
#define PGX_CHUNK 4096

// Bytes a stored sample takes: 1 up to 8 bits, 2 up to 16, and 4 above, as
// other PGX writers and readers store deep samples.  The decoder also reads
// samples of 17 to 24 bits in three bytes, chosen by the length of the data.
constexpr int pgx_wordsize(uint32_t prec) { return prec <= 8 ? 1 : prec <= 16 ? 2 : 4; }

struct pgx_hdr_t {
  uint16_t magic;
  int bigendian;  // 1: most significant byte first
  int sgnd;
  uint32_t prec;
  uint32_t width;
  uint32_t height;
};

lorq_image_t *pgx_decode(lorq_stream_t *in, const char *optstr);
int pgx_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
int pgx_validate(lorq_stream_t *in);
