// The JPEG-2000 code-stream codec as the rest of the library calls it: the
// three operations of the "jpc" format, and nothing of the layers below.
#pragma once

#include <span>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

struct lorq_opts_t;
struct lorq_optrow_t;

// Decodes a code stream from the stream's current position: the image
// (owned by the caller) or null, after a message.
lorq_image_t *jpc_decode(lorq_stream_t *in, const char *optstr);

// Encodes the image as a code stream. 0, or -1 on failure.
int jpc_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
// Encodes the image as a code stream of HT code blocks (the "jhc" format:
// jpc_encode with option ht added). 0, or -1 on failure.
int jpc_encode_ht(lorq_image_t *image, lorq_stream_t *out, const char *optstr);

// The same with the options as a handle (lorq_opts_t), which the codec
// reads by its option tables.
lorq_image_t *jpc_decodeopts(lorq_stream_t *in, lorq_opts_t *opts);
int jpc_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts);
// jpc_encode_ht() with the options as a handle.
int jpc_encodeopts_ht(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts);
extern const std::span<const lorq_optrow_t> jpc_dec_optrows;
extern const std::span<const lorq_optrow_t> jpc_enc_optrows;

// 0 if the stream starts with SOC; the stream is left as it was.
int jpc_validate(lorq_stream_t *in);
