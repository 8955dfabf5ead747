// Lossless transcoding between the JPEG-2000 containers: the boxes of a JP2
// input carried over to a JP2 output, those of a code-stream input made
// from its header, around the code stream that jpc_transcode re-codes.
#pragma once

#include "lorq/lorq_stream.h"

struct lorq_opts_t;

// Re-codes the code stream or JP2 file read from in (told apart by its
// signature) into out, as a JP2 file when outjp2 is set, else as a code
// stream; the options as jpc_transcode takes them. A JP2 input's boxes
// before its code stream (header, colour, palette, channel definitions,
// resolution and the rest) go to a JP2 output as they are. 0, or -1 after
// a message.
int jp2_transcode(lorq_stream_t *in, lorq_stream_t *out, bool outjp2, lorq_opts_t *decopts, lorq_opts_t *encopts);
