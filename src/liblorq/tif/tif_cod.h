// TIFF codec through libtiff.  Detection needs no library; decoding and
// encoding exist only when the library is built with libtiff.
#pragma once

#include <span>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

struct lorq_opts_t;
struct lorq_optrow_t;

// A TIFF file starts with its byte order ("II" or "MM") and the version 42
// (43 for BigTIFF) in that order.
#define TIF_MAGICLEN 4

int tif_validate(lorq_stream_t *in);

// The encoder's option table (in every build, for the list of options).
extern const std::span<const lorq_optrow_t> tif_enc_optrows;

#if LORQ_HAVE_LIBTIFF
#include <tiffio.h>

lorq_image_t *tif_decode(lorq_stream_t *in, const char *optstr);
int tif_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
int tif_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts);

// A libtiff handle over a stream.  Offsets in the file count from where
// the stream stood when it was opened.  libtiff's errors are kept (the
// last one) and printed by the codec when it fails; its warnings appear at
// debug levels above 0.  Nothing ends the process.
struct tif_file_t {
  TIFF *tif = nullptr;
  lorq_stream_t *stream = nullptr;
  long base = 0;
  char lasterror[256] = "";

  tif_file_t() = default;
  tif_file_t(const tif_file_t &) = delete;
  tif_file_t &operator=(const tif_file_t &) = delete;
  ~tif_file_t() {
    if (tif) TIFFClose(tif);
  }
};

// Opens `file->tif` on `stream` with libtiff's mode ("r", "w", "w8", ...);
// 0, or -1 after printing why not.
int tif_open(tif_file_t *file, lorq_stream_t *stream, const char *mode);

// Prints "error: TIFF: " and libtiff's last error, or `what` when libtiff
// reported none; returns -1.
int tif_fail(const tif_file_t *file, const char *what);
#endif
