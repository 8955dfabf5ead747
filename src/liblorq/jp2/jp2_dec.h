// JP2 decoder: walks the boxes of a JP2 file, decodes its code stream and
// applies the colour specification, palette, component mapping and channel
// definitions to the decoded image.
#pragma once

#include <cstdint>

#include "jp2/jp2_cod.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

// Decoder state for one file; every box is owned.
struct jp2_dec_t {
  jp2_box_t *pclr;
  jp2_box_t *cdef;
  jp2_box_t *ihdr;
  jp2_box_t *bpcc;
  jp2_box_t *cmap;
  jp2_box_t *colr;
  lorq_image_t *image;
  uint16_t numchans;
  uint16_t *chantocmptlut;  // image component carrying each channel
};

lorq_image_t *jp2_decode(lorq_stream_t *in, const char *optstr);
// The same with the options as a handle, read by the code-stream decoder.
lorq_image_t *jp2_decodeopts(lorq_stream_t *in, struct lorq_opts_t *opts);
int jp2_validate(lorq_stream_t *in);

// The stages of jp2_decode, usable on their own.
jp2_dec_t *jp2_dec_create();
void jp2_dec_destroy(jp2_dec_t *dec);
// Reads the signature and file-type boxes and walks the boxes up to the
// first code-stream box, keeping the first header box of each kind.  On
// success the stream is at the start of the code stream; 0 or -1.
int jp2_dec_getboxes(jp2_dec_t *dec, lorq_stream_t *in);
// Applies the header boxes to dec->image (as the code-stream decoder left
// it) and hands the image over: returns it and clears dec->image, or
// returns null (the image stays with the decoder state).
lorq_image_t *jp2_dec_finish(jp2_dec_t *dec);

// Colour space of an enumerated colour specification.
lorq_clrspc_t jp2_getcs(const jp2_colr_t *colr);
// Colour space from the data colour space signature of an ICC header.
lorq_clrspc_t jp2_fromiccpcs(uint32_t sig);
// Component type of a channel of the given definition type and association.
lorq_image_cmpttype_t jp2_getct(lorq_clrspc_t clrspc, int type, int assoc);
