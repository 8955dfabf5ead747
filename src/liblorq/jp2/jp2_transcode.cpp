// Lossless transcoding between the JPEG-2000 containers.

#include "jp2/jp2_transcode.h"

#include <cstdint>

#include "jp2/jp2_cod.h"
#include "jp2/jp2_dec.h"
#include "jp2/jp2_enc.h"
#include "jpc/jpc_codec.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_image.h"

namespace {

int get_be(lorq_stream_t *in, int n, uint64_t *v) {
  *v = 0;
  for (int i = 0; i < n; ++i) {
    const int c = lorq_stream_getc(in);
    if (c < 0) return -1;
    *v = *v << 8 | static_cast<unsigned>(c);
  }
  return 0;
}

int put_be(lorq_stream_t *out, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; --i)
    if (lorq_stream_putc(out, static_cast<int>((v >> (8 * i)) & 0xff)) < 0) return -1;
  return 0;
}

// Copies n bytes from in to out (or skips them when out is null). 0 or -1.
int copy_bytes(lorq_stream_t *in, lorq_stream_t *out, uint64_t n) {
  unsigned char buf[65536];
  while (n > 0) {
    const int k = static_cast<int>(n < sizeof buf ? n : sizeof buf);
    if (lorq_stream_read(in, buf, k) != k) return -1;
    if (out && lorq_stream_write(out, buf, k) != k) return -1;
    n -= static_cast<uint64_t>(k);
  }
  return 0;
}

// Walks the boxes of a JP2 file up to its code-stream box, copying each one
// to out (when given), and leaves in at the start of the code stream. 0, or
// -1 after a message.
int carry_boxes(lorq_stream_t *in, lorq_stream_t *out) {
  for (int boxno = 0;; ++boxno) {
    uint64_t len, type, xlen = 0;
    if (get_be(in, 4, &len) || get_be(in, 4, &type) || (len == 1 && get_be(in, 8, &xlen))) {
      return lorq_fail(LORQ_ERR_CORRUPT, "error: %s\n", boxno < 2 ? "cannot get box" : "no code stream found");
    }
    const uint64_t hdr = len == 1 ? 16 : 8;
    const uint64_t size = len == 1 ? xlen : len;
    if (boxno == 0 && type != JP2_BOX_JP)
      return lorq_fail(LORQ_ERR_CORRUPT, "error: expecting signature box\n");
    if (boxno == 1 && type != JP2_BOX_FTYP)
      return lorq_fail(LORQ_ERR_CORRUPT,
                       "error: not a JP2 file: the signature box is not followed by a file type box\n");
    if (type == JP2_BOX_JP2C) {
      // The output's code-stream box runs to the end of the file.
      if (out && (put_be(out, 4, 0) || put_be(out, 4, JP2_BOX_JP2C))) return -1;
      return 0;
    }
    if (len == 0 || size < hdr) return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
    if (out && (put_be(out, 4, len) || put_be(out, 4, type) || (len == 1 && put_be(out, 8, xlen)))) return -1;
    if (copy_bytes(in, out, size - hdr)) return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
  }
}

// Writes the boxes of a JP2 file for the code stream's image, coloured as
// the code-stream decoder colours what it decodes.
int put_boxes(void *arg, lorq_image_t *image) {
  if (!image) return -1;
  if (lorq_image_numcmpts(image) >= 3) {
    lorq_image_setclrspc(image, LORQ_CLRSPC_SRGB);
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_R));
    lorq_image_setcmpttype(image, 1, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_G));
    lorq_image_setcmpttype(image, 2, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_B));
  } else {
    lorq_image_setclrspc(image, LORQ_CLRSPC_SGRAY);
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_GRAY_Y));
  }
  return jp2_enc_putboxes(image, static_cast<lorq_stream_t *>(arg));
}

}  // namespace

int jp2_transcode(lorq_stream_t *in, lorq_stream_t *out, bool outjp2, lorq_opts_t *decopts, lorq_opts_t *encopts) {
  const bool injp2 = jp2_validate(in) == 0;
  if (!injp2 && jpc_validate(in) != 0)
    return lorq_fail(LORQ_ERR_UNSUPPORTED, "error: transcoding reads JPEG-2000 code streams and JP2 files only\n");
  if (injp2 && carry_boxes(in, outjp2 ? out : nullptr)) return -1;
  const bool makeboxes = outjp2 && !injp2;
  return jpc_transcode(in, out, decopts, encopts, makeboxes ? put_boxes : nullptr, out);
}
