// PNG codec through libpng.  Detection needs no library; decoding and
// encoding exist only when the library is built with libpng.
#pragma once

#include <span>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

struct lorq_opts_t;
struct lorq_optrow_t;

// The eight bytes every PNG file starts with.
#define PNG_MAGICLEN 8
extern const unsigned char png_magic[PNG_MAGICLEN];

int png_validate(lorq_stream_t *in);

// The encoder's option table (in every build, for the list of options).
extern const std::span<const lorq_optrow_t> png_enc_optrows;

#if LORQ_HAVE_LIBPNG
#include <png.h>

lorq_image_t *png_decode(lorq_stream_t *in, const char *optstr);
int png_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
int png_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts);

// What both directions hand libpng as its error and memory callbacks.  A
// fatal error prints libpng's message, as an error, or as a warning once
// `soft` is set (the image is complete by then), and jumps back to the
// codec through png_jmpbuf; warnings appear at debug levels above 0.
struct png_errctx_t {
  int soft;
};

// The largest single allocation libpng may make through png_cod_malloc when
// this record is its memory pointer (0: no bound).  The decoder keeps it at
// the ancillary-chunk bound until the header has passed the limits, then
// raises it to what the announced rows need, so that a chunk announcing
// gigabytes is refused instead of allocated.
struct png_memctx_t {
  size_t maxalloc = 0;
};

[[noreturn]] void png_cod_error(png_structp png, png_const_charp msg);
void png_cod_warning(png_structp png, png_const_charp msg);
png_voidp png_cod_malloc(png_structp png, png_alloc_size_t size);
void png_cod_free(png_structp png, png_voidp ptr);

#endif
