// JP2 encoder: the signature and file-type boxes, a header superbox that
// describes the image (size, bit depths, colour specification, channel
// definitions), and a code-stream box holding what the JPEG-2000 code-stream
// encoder writes.
#pragma once

#include <cstdint>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

// Writes `image` as a JP2 file; 0 or -1.  `optstr` (may be null) holds the
// code-stream encoder's options; the rate budget they give covers the boxes
// as well as the code stream.  Every component is written: an image of
// unknown colour space as RGB or grey ("warning: inaccurate color") with
// its other components marked unspecified or opacity.
int jp2_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
// The same with the options as a handle, read by the code-stream encoder's
// table (which this adds the boxes' size to).
int jp2_encodeopts(lorq_image_t *image, lorq_stream_t *out, struct lorq_opts_t *opts);
// Writes `image` as a JPH file: as jp2_encode with option ht, under the
// brand "jph ". jp2_encode given ht writes the same file: a code stream of
// HT code blocks is no JP2 file's.
int jp2_encode_jph(lorq_image_t *image, lorq_stream_t *out, const char *optstr);
// The same with the options as a handle.
int jp2_encodeopts_jph(lorq_image_t *image, lorq_stream_t *out, struct lorq_opts_t *opts);

// The stages of jp2_encode, usable on their own.
// Writes every box up to and including the header of the code-stream box
// (length 0: the code stream runs to the end of the file); 0 or -1.
// jph: the file type says JPH (brand and compatibility "jph ").
int jp2_enc_putboxes(lorq_image_t *image, lorq_stream_t *out, bool jph = false);
// The code-stream encoder's options: `optstr` (or nothing) followed by the
// byte count of the boxes before the code stream.  Owned by the caller
// (lorq_free); null when memory runs out.
char *jp2_enc_mkopts(const char *optstr, unsigned long overhead);
// Channel definition of a component: type << 16 | association.
uint32_t jp2_gettypeasoc(lorq_clrspc_t clrspc, lorq_image_cmpttype_t ctype);
