// JPEG codec: baseline JPEG through libjpeg.  Detection needs no library;
// decoding and encoding exist only when the library is built with libjpeg.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <span>

#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

struct lorq_opts_t;
struct lorq_optrow_t;

// The two bytes a JPEG file starts with (start-of-image marker).
#define JPG_MAGIC 0xffd8
#define JPG_MAGICLEN 2

int jpg_validate(lorq_stream_t *in);

// The encoder's options, with their defaults.
struct jpg_encopts_t {
  int qual = -1;         // quality, -1 when not given
  bool qualset = false;  // a quality was given (any integer: -1 as well)
};

// The encoder's option table (in every build, for the list of options).
extern const std::span<const lorq_optrow_t> jpg_enc_optrows;

#if LORQ_HAVE_LIBJPEG
#include <jpeglib.h>

lorq_image_t *jpg_decode(lorq_stream_t *in, const char *optstr);
int jpg_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
int jpg_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts);

// Error manager shared by both directions: libjpeg's standard one, except
// that a fatal error prints its message and jumps back to the codec instead
// of ending the process.
struct jpg_errmgr_t {
  jpeg_error_mgr pub;
  std::jmp_buf env;
  // Set when libjpeg reports that the compressed data ended early; the
  // decoder then stops instead of letting libjpeg invent the missing rows.
  int dataended;
};

// Installs the standard error manager with the codec's message output and
// fatal-error exit; returns &err->pub for the libjpeg object's `err`.
jpeg_error_mgr *jpg_std_error(jpg_errmgr_t *err);

// Sink for decompressed rows.
struct jpg_dest_t {
  void (*start_output)(j_decompress_ptr cinfo, jpg_dest_t *dinfo);
  void (*put_pixel_rows)(j_decompress_ptr cinfo, jpg_dest_t *dinfo, JDIMENSION rows_supplied);
  void (*finish_output)(j_decompress_ptr cinfo, jpg_dest_t *dinfo);
  JSAMPARRAY buffer;        // libjpeg's sample rows
  JDIMENSION buffer_height; // rows per batch
  lorq_image_coord_t row;   // next image row
  lorq_image_t *image;
  lorq_matrix_t *data;      // one image row of one component
  int error;                // set when writing a row into the image failed
};

// Channels to compress: image component numbers in channel order.
struct jpg_enc_t {
  int numcmpts;
  int cmpts[4];
};

// Source of rows to compress.
struct jpg_src_t {
  JSAMPARRAY buffer;
  JDIMENSION buffer_height;
  lorq_image_coord_t row;
  lorq_image_t *image;
  lorq_matrix_t *data;
  int error;
  jpg_enc_t *enc;
};

#endif
