// The table of formats, kept apart from the library's base so that the
// base includes no codec.
#pragma once

// Adds every codec to the format registry in the fixed order of the format
// ids (0 mif, 1 pnm, 2 bmp, 3 ras, 4 jp2, 5 jpc, 6 jpg, 7 pgx, 8 png,
// 9 tif), which is also the order of detection.
void lorq_formats_register();

struct lorq_opts_t;
struct lorq_stream_t;

// Lossless transcoding of a JPEG-2000 input into the JPEG-2000 format named
// outname ("jpc" or "jp2"; jp2_transcode); 0, or -1 after a message.
int lorq_formats_transcode(lorq_stream_t *in, lorq_stream_t *out, const char *outname, lorq_opts_t *decopts,
                           lorq_opts_t *encopts);
