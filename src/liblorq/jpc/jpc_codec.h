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

// Lossless transcoding: re-codes the code stream read from in block by
// block into out, without reconstructing samples. The decoder (options
// decopts, may be null: maxlyrs and maxpkts; reduce, area and tile are
// refused) stops after tier-1; the encoder takes the coding parameters read
// and codes the same quantised coefficients with the block coder of the
// output's code-block style, all passes of each block in one layer, so the
// output decodes to exactly the samples the input decodes to. encopts (may
// be null) take the encoder's options that leave the coefficients alone
// (jpc_transcode_optrows); the others are refused. beforemain, when given,
// is called once before the main header goes out, with the decoder's image
// (geometry only, no samples), to write what precedes the code stream;
// 0 or -1. Returns 0, or -1 after a message.
int jpc_transcode(lorq_stream_t *in, lorq_stream_t *out, lorq_opts_t *decopts, lorq_opts_t *encopts,
                  int (*beforemain)(void *arg, lorq_image_t *image) = nullptr, void *arg = nullptr);
// The options jpc_transcode takes from encopts (the refused ones among
// them).
const std::span<const lorq_optrow_t> jpc_transcode_optrows();
