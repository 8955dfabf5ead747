// The JPEG-2000 code-stream codec as the rest of the library calls it: the
// three operations of the "jpc" format, and nothing of the layers below.
#pragma once

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

// Decodes a code stream from the stream's current position: the image
// (owned by the caller) or null, after a message.
lorq_image_t *jpc_decode(lorq_stream_t *in, const char *optstr);

// Encodes the image as a code stream. 0, or -1 on failure.
int jpc_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
// Encodes the image as a code stream of HT code blocks (the "jhc" format:
// jpc_encode with option ht added). 0, or -1 on failure.
int jpc_encode_ht(lorq_image_t *image, lorq_stream_t *out, const char *optstr);

// 0 if the stream starts with SOC; the stream is left as it was.
int jpc_validate(lorq_stream_t *in);
