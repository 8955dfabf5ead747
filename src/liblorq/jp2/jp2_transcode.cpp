// Lossless transcoding between the JPEG-2000 containers.

#include "jp2/jp2_transcode.h"

#include <cstdint>

#include "jp2/jp2_cod.h"
#include "jp2/jp2_dec.h"
#include "jp2/jp2_enc.h"
#include "jpc/jpc_codec.h"
#include "base/lorq_opts.h"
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

// Bytes of the boxes before the code stream that a transcoding keeps at
// most (they are held in memory until they are checked).
constexpr uint64_t JP2_TC_MAXHEADER = uint64_t{1} << 28;

// Copies n bytes from in to out. 0 or -1.
int copy_bytes(lorq_stream_t *in, lorq_stream_t *out, uint64_t n) {
  unsigned char buf[65536];
  while (n > 0) {
    const int k = static_cast<int>(n < sizeof buf ? n : sizeof buf);
    if (lorq_stream_read(in, buf, k) != k || lorq_stream_write(out, buf, k) != k) return -1;
    n -= static_cast<uint64_t>(k);
  }
  return 0;
}

// The file type box of brand `brand` (also its one compatibility code), as
// the JP2 encoder writes it. 0 or -1.
int put_ftyp(lorq_stream_t *out, uint32_t brand) {
  return put_be(out, 4, 20) || put_be(out, 4, JP2_BOX_FTYP) || put_be(out, 4, brand) ||
                 put_be(out, 4, JP2_FTYP_MINVER) || put_be(out, 4, brand)
             ? -1
             : 0;
}

// Reads the boxes of a JP2 file up to and including the header of its
// code-stream box into hdr, leaving in at the start of the code stream; the
// length of that last box header in *jp2clen. The file type box is
// replaced by one of brand "jph " for HT output (ht), and by one of brand
// "jp2 " where a JPH file goes to MQ code blocks; other brands stay. 0, or
// -1 after a message.
int read_boxes(lorq_stream_t *in, lorq_stream_t *hdr, int *jp2clen, bool ht) {
  uint64_t total = 0;
  for (;;) {
    uint64_t len, type, xlen = 0;
    if (get_be(in, 4, &len) || get_be(in, 4, &type) || (len == 1 && get_be(in, 8, &xlen)))
      return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
    const int hlen = len == 1 ? 16 : 8;
    const uint64_t size = len == 1 ? xlen : len;
    if (type == JP2_BOX_FTYP && len > 1 && size >= static_cast<uint64_t>(hlen) + 4) {
      uint64_t brand = 0;
      if (get_be(in, 4, &brand)) return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
      const uint32_t want = ht ? JP2_FTYP_JPH : brand == JP2_FTYP_JPH ? JP2_FTYP_MAJVER : static_cast<uint32_t>(brand);
      if ((total += size) > JP2_TC_MAXHEADER)
        return lorq_fail(LORQ_ERR_LIMIT, "error: the JP2 boxes before the code stream take more than %llu bytes\n",
                         static_cast<unsigned long long>(JP2_TC_MAXHEADER));
      if (want != brand) {
        if (put_ftyp(hdr, want)) return -1;
        lorq_stream_t *null = lorq_stream_memopen(nullptr, 0);
        const int ret = null ? copy_bytes(in, null, size - static_cast<uint64_t>(hlen) - 4) : -1;
        if (null) lorq_stream_close(null);
        if (ret) return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
        continue;
      }
      if (put_be(hdr, 4, len) || put_be(hdr, 4, type) || put_be(hdr, 4, brand)) return -1;
      if (copy_bytes(in, hdr, size - static_cast<uint64_t>(hlen) - 4))
        return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
      continue;
    }
    if (put_be(hdr, 4, len) || put_be(hdr, 4, type) || (len == 1 && put_be(hdr, 8, xlen))) return -1;
    if (type == JP2_BOX_JP2C) {
      *jp2clen = hlen;
      return 0;
    }
    if (len == 0 || size < static_cast<uint64_t>(hlen))
      return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
    if ((total += size) > JP2_TC_MAXHEADER)
      return lorq_fail(LORQ_ERR_LIMIT, "error: the JP2 boxes before the code stream take more than %llu bytes\n",
                       static_cast<unsigned long long>(JP2_TC_MAXHEADER));
    if (copy_bytes(in, hdr, size - static_cast<uint64_t>(hlen)))
      return lorq_fail(LORQ_ERR_CORRUPT, "error: no code stream found\n");
  }
}

// Takes the boxes of a JP2 file before its code stream, checks them as the
// JP2 decoder reads them, and copies them to out (when given), followed by
// the header of a code-stream box that runs to the end of the file. in is
// left at the start of the code stream. 0, or -1 after a message.
int carry_boxes(lorq_stream_t *in, lorq_stream_t *out, bool ht) {
  lorq_stream_t *hdr = lorq_stream_memopen(nullptr, 0);
  if (!hdr) return -1;
  int jp2clen = 0;
  int ret = read_boxes(in, hdr, &jp2clen, ht);
  const long n = lorq_stream_tell(hdr);
  if (!ret && (n < jp2clen || lorq_stream_seek(hdr, 0, SEEK_SET) < 0)) ret = -1;
  if (!ret) {
    jp2_dec_t *dec = jp2_dec_create();
    if (!dec || jp2_dec_getboxes(dec, hdr)) {
      ret = -1;
    } else if (!dec->ihdr) {
      ret = lorq_fail(LORQ_ERR_CORRUPT, "error: missing IHDR box\n");
    }
    jp2_dec_destroy(dec);
  }
  if (!ret && out) {
    if (lorq_stream_seek(hdr, 0, SEEK_SET) < 0 || copy_bytes(hdr, out, static_cast<uint64_t>(n - jp2clen)) ||
        put_be(out, 4, 0) || put_be(out, 4, JP2_BOX_JP2C))
      ret = -1;
  }
  lorq_stream_close(hdr);
  return ret;
}

// Writes the boxes of a JP2 file for the code stream's image, coloured as
// the code-stream decoder colours what it decodes.
int put_boxes(void *arg, lorq_image_t *image, bool ht) {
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
  return jp2_enc_putboxes(image, static_cast<lorq_stream_t *>(arg), ht);
}

int put_jp2boxes(void *arg, lorq_image_t *image) { return put_boxes(arg, image, false); }
int put_jphboxes(void *arg, lorq_image_t *image) { return put_boxes(arg, image, true); }

struct tc_ht {
  bool ht = false;
};

// The ht flag, which decides the brand.
const lorq_optrow_t htrow[] = {lorq_optflag("ht", lorq_optset<&tc_ht::ht>)};

}  // namespace

int jp2_transcode(lorq_stream_t *in, lorq_stream_t *out, bool outjp2, lorq_opts_t *decopts, lorq_opts_t *encopts) {
  const bool injp2 = jp2_validate(in) == 0;
  if (!injp2 && jpc_validate(in) != 0)
    return lorq_fail(LORQ_ERR_UNSUPPORTED, "error: transcoding reads JPEG-2000 code streams and JP2 files only\n");
  // The flag is taken out to be read here and goes on to the code stream.
  tc_ht ht;
  if (encopts && lorq_opts_parse(htrow, encopts, &ht, LORQ_OPTS_PICK)) return -1;
  if (ht.ht && lorq_opts_addint(encopts, "ht", 1)) return -1;
  if (injp2 && carry_boxes(in, outjp2 ? out : nullptr, ht.ht)) return -1;
  const bool makeboxes = outjp2 && !injp2;
  return jpc_transcode(in, out, decopts, encopts, makeboxes ? (ht.ht ? put_jphboxes : put_jp2boxes) : nullptr, out);
}
