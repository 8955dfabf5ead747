// BMP encoder: 8-bit grey images (with a grey palette) and 24-bit colour
// images, uncompressed, rows stored bottom-up.
#include <cstdint>
#include <memory>

#include "bmp/bmp_cod.h"
#include "base/lorq_owners.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_imgcod.h"

namespace {

// Chooses the components of the channels; -1 after printing why not.
int bmp_getcmpts(lorq_image_t *image, bmp_enc_t *enc) {
  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  // The result maps channel order to the image's own component numbers, so components may be
  // stored in another order than red, green, blue.
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      // Another grey space is only warned about: the samples are still written as they are,
      // without conversion.
      if (clrspc != LORQ_CLRSPC_SGRAY) lorq_eprintf("warning: inaccurate color\n");
      enc->numcmpts = 1;
      enc->cmpts[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_GRAY_Y);
      break;
    case LORQ_CLRSPC_FAM_RGB:
      if (clrspc != LORQ_CLRSPC_SRGB) lorq_eprintf("warning: inaccurate color\n");
      enc->numcmpts = 3;
      enc->cmpts[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_R);
      enc->cmpts[1] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_G);
      enc->cmpts[2] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_B);
      break;
    // The condition also stores the component count, and a count of 0 leads to the refusal.
    default:
      // Of unknown colour: written as grey or RGB where the components fit.
      if (!lorq_clrspc_isunknown(clrspc) || !(enc->numcmpts = lorq_image_unknowncolorcmpts(image, enc->cmpts))) {
        lorq_eprintf("error: BMP output needs a grey or RGB image (the image's colour space is %s)\n",
                     lorq_clrspc_name(clrspc));
        lorq_fail(LORQ_ERR_UNSUPPORTED, "error: BMP format does not support color space\n");
        return -1;
      }
      break;
  }
  // A negative number marks a channel the image lacks. It must be caught here, because bmp_encode
  // passes these numbers straight to the component queries.
  for (int i = 0; i < enc->numcmpts; ++i) {
    if (enc->cmpts[i] < 0) {
      lorq_eprintf("error: the image has no %s component for BMP output\n", lorq_clrspc_channame(clrspc, i));
      lorq_eprintf("error: missing color component\n");
      return -1;
    }
  }
  return 0;
}

// Fields are written one at a time, so struct padding and host byte order don't reach the file: 2
// + 4 + 2 + 2 + 4 bytes make BMP_HDRLEN. The first failed write stops the chain.
int bmp_puthdr(lorq_stream_t *out, const bmp_hdr_t &hdr) {
  return bmp_putint(out, 2, hdr.magic) || bmp_putint(out, 4, hdr.siz) || bmp_putint(out, 2, hdr.reserved1) ||
                 bmp_putint(out, 2, hdr.reserved2) || bmp_putint(out, 4, hdr.off)
             ? -1
             : 0;
}

// Writes exactly the 40 bytes that BMP_INFOLEN announces. The height goes out positive, which
// tells readers that the rows run bottom-up, as bmp_putdata stores them.
int bmp_putinfo(lorq_stream_t *out, const bmp_info_t &info) {
  const int bad = bmp_putint(out, 4, info.len) || bmp_putint(out, 4, static_cast<uint32_t>(info.width)) ||
                  bmp_putint(out, 4, static_cast<uint32_t>(info.height)) || bmp_putint(out, 2, info.numplanes) ||
                  bmp_putint(out, 2, info.depth) || bmp_putint(out, 4, info.enctype) ||
                  bmp_putint(out, 4, info.siz) || bmp_putint(out, 4, static_cast<uint32_t>(info.hres)) ||
                  bmp_putint(out, 4, static_cast<uint32_t>(info.vres)) ||
                  bmp_putint(out, 4, static_cast<uint32_t>(info.numcolors)) ||
                  bmp_putint(out, 4, static_cast<uint32_t>(info.mincolors));
  return bad ? -1 : 0;
}

// Writes the rows from the bottom image row up, each padded to a multiple
// of 4 bytes.
int bmp_putdata(lorq_stream_t *out, lorq_image_t *image, const bmp_enc_t &enc, int width, int height, int pad) {
  const int nc = enc.numcmpts;
  bmp_rowbufs_t bufs;
  if (bufs.init(nc, width)) return -1;
  // Holds one piece of a row, at most BMP_CHUNK pixels, whatever the width.
  lorq::free_ptr<unsigned char> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(bufs.cols), static_cast<size_t>(nc))));
  if (!bytes) return -1;
  static const unsigned char zeros[4] = {0, 0, 0, 0};
  for (int y = height - 1; y >= 0; --y) {
    for (int x0 = 0; x0 < width; x0 += bufs.cols) {
      // A width of 10000 gives pieces of 4096, 4096 and 1808 pixels; bufs.get picks the full or
      // the tail matrix by this count.
      const int n = width - x0 < bufs.cols ? width - x0 : bufs.cols;
      const lorq_seqent_t *r[3] = {nullptr, nullptr, nullptr};
      for (int c = 0; c < nc; ++c) {
        lorq_matrix_t *m = bufs.get(c, n);
        if (lorq_image_readcmpt(image, enc.cmpts[c], x0, y, n, 1, m)) return -1;
        r[c] = lorq_matrix_getref(m, 0, 0);
      }
      unsigned char *p = bytes.get();
      // Pixels are stored blue, green, red, the reverse of the channel order. The casts lose
      // nothing, since bmp_encode admits only unsigned 8-bit components.
      if (nc == 3) {
        for (int x = 0; x < n; ++x) {
          *p++ = static_cast<unsigned char>(r[2][x]);
          *p++ = static_cast<unsigned char>(r[1][x]);
          *p++ = static_cast<unsigned char>(r[0][x]);
        }
      } else {
        // The grey sample serves as the palette index, because entry i of the palette written by
        // bmp_encode is grey level i.
        for (int x = 0; x < n; ++x) *p++ = static_cast<unsigned char>(r[0][x]);
      }
      if (lorq_stream_write(out, bytes.get(), n * nc) != n * nc) return -1;
    }
    // Padding follows the whole row, not each piece; it is at most 3 bytes.
    if (pad && lorq_stream_write(out, zeros, pad) != pad) return -1;
  }
  return 0;
}

}  // namespace

int bmp_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  if (optstr) lorq_eprintf("warning: ignoring BMP encoder options\n");

  bmp_enc_t enc;
  if (bmp_getcmpts(image, &enc)) return -1;

  // The first channel is the reference for the others. The loop includes it too, so that its own
  // sign and origin are checked.
  const int c0 = enc.cmpts[0];
  const int width = lorq_image_cmptwidth(image, c0);
  const int height = lorq_image_cmptheight(image, c0);
  const int prec = lorq_image_cmptprec(image, c0);
  for (int i = 0; i < enc.numcmpts; ++i) {
    const int c = enc.cmpts[i];
    if (lorq_image_cmptwidth(image, c) != width || lorq_image_cmptheight(image, c) != height ||
        lorq_image_cmptprec(image, c) != prec || lorq_image_cmptsgnd(image, c) || lorq_image_cmpttlx(image, c) != 0 ||
        lorq_image_cmpttly(image, c) != 0 || lorq_image_cmpthstep(image, c) != lorq_image_cmpthstep(image, c0) ||
        lorq_image_cmptvstep(image, c) != lorq_image_cmptvstep(image, c0)) {
      lorq_eprintf("error: BMP output needs unsigned colour components alike in size, precision and sampling,"
                   " placed at the origin\n");
      lorq_eprintf("error: The BMP format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  }
  // Only whole bytes per channel are written; other precisions would give a
  // header that does not match its rows.
  if (prec != 8) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: BMP format supports 8-bit samples only\n");
    return -1;
  }

  const uint64_t rowlen = static_cast<uint64_t>(enc.numcmpts) * static_cast<uint64_t>(width);
  // Five colour pixels take 15 bytes and get 1 of padding; four take 12, where the outer remainder
  // turns 4 into 0.
  const int pad = static_cast<int>((4 - rowlen % 4) % 4);
  const uint64_t datasize = static_cast<uint64_t>(height) * (rowlen + static_cast<uint64_t>(pad));
  const int numcolors = enc.numcmpts == 1 ? BMP_MAXPALENTS : 0;
  // Pixel data start at 14 + 40 + 1024 = 1078 for grey and at 54 for colour.
  const uint32_t off = BMP_HDRLEN + BMP_INFOLEN + BMP_PALENTLEN * numcolors;
  // Keeps off + datasize within the 32-bit size field; the sum is computed in 64 bits, and this
  // test comes before any output.
  if (datasize > UINT32_MAX - off) {
    lorq_fail(LORQ_ERR_LIMIT, "error: image too large for the BMP format\n");
    return -1;
  }

  bmp_hdr_t hdr{BMP_MAGIC, static_cast<uint32_t>(off + datasize), 0, 0, off};
  // Zeroed, so the resolution and mincolors fields are written as 0.
  bmp_info_t info{};
  info.len = BMP_INFOLEN;
  info.width = width;
  info.height = height;
  info.numplanes = 1;
  info.depth = static_cast<uint16_t>(8 * enc.numcmpts);
  info.enctype = BMP_ENC_RGB;
  info.siz = static_cast<uint32_t>(datasize);
  info.numcolors = numcolors;
  // Headers, palette and rows must follow in this order without gaps, or off would not point at
  // the pixels.
  if (bmp_puthdr(out, hdr) || bmp_putinfo(out, info)) return -1;
  if (numcolors) {
    unsigned char pal[BMP_PALENTLEN * BMP_MAXPALENTS];
    for (int i = 0; i < BMP_MAXPALENTS; ++i) {
      // Equal blue, green and red make bmp_isgrayscalepal true, so the file decodes to one grey
      // component.
      pal[4 * i] = pal[4 * i + 1] = pal[4 * i + 2] = static_cast<unsigned char>(i);
      pal[4 * i + 3] = 0;
    }
    if (lorq_stream_write(out, pal, sizeof pal) != static_cast<int>(sizeof pal)) return -1;
  }
  if (bmp_putdata(out, image, enc, width, height, pad)) return -1;
  // Data still buffered may fail to go out only now, so a failed flush fails the encoding.
  return lorq_stream_flush(out) ? -1 : 0;
}
