// Sun Rasterfile encoder: grey images of 1 or 8 bits and 24-bit colour
// images, uncompressed, without a colour map.  In a 1-bit
// image a set bit is black, as readers take it.
#include <cstdint>
#include <memory>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"
#include "ras/ras_cod.h"
#include "base/lorq_owners.h"
#include "base/lorq_imgcod.h"

namespace {

// Writes an image as an uncompressed Sun Rasterfile. ras_encode picks the grey or RGB components,
// refuses what the header or the readers could not represent, and fills in a ras_hdr_t that
// ras_puthdr sends out number by number through ras_putint. The rows follow from top to bottom:
// each is read in pieces of at most RAS_CHUNK pixels, packed by ras_pack and padded at its end.
// The data length stands in the header, so it is worked out from the row size before any pixel is
// read.
int ras_putint(lorq_stream_t *out, uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                              static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return lorq_stream_write(out, b, 4) == 4 ? 0 : -1;
}

// The order of the calls is the order of the fields in the file, eight numbers of four bytes. The
// chain stops at the first one that fails.
int ras_puthdr(lorq_stream_t *out, const ras_hdr_t &hdr) {
  if (ras_putint(out, hdr.magic) || ras_putint(out, static_cast<uint32_t>(hdr.width)) ||
      ras_putint(out, static_cast<uint32_t>(hdr.height)) || ras_putint(out, static_cast<uint32_t>(hdr.depth)) ||
      ras_putint(out, static_cast<uint32_t>(hdr.length)) || ras_putint(out, static_cast<uint32_t>(hdr.type)) ||
      ras_putint(out, static_cast<uint32_t>(hdr.maptype)) || ras_putint(out, static_cast<uint32_t>(hdr.maplength)))
    return -1;
  return 0;
}

// Packs n pixels into bytes, most significant bit first; the last byte's
// unused low bits are zero.  Returns the end of the packed bytes.
template <int NC>
unsigned char *ras_pack(unsigned char *p, int n, int depth, const lorq_seqent_t *const *row) {
  // Colour pixels are whole bytes, so this branch needs neither the depth nor the bit accumulator.
  if constexpr (NC == 3) {
    // 24-bit pixels: blue << 16 | green << 8 | red, so the bytes are blue,
    // green, red.
    for (int x = 0; x < n; ++x) {
      *p++ = static_cast<unsigned char>(row[2][x]);
      *p++ = static_cast<unsigned char>(row[1][x]);
      *p++ = static_cast<unsigned char>(row[0][x]);
    }
    return p;
  } else {
    // Samples of 8 bits are bytes already and skip the accumulator.
    if (depth == 8) {
      for (int x = 0; x < n; ++x) *p++ = static_cast<unsigned char>(row[0][x]);
      return p;
    }
    // Drops the bits above the depth so that they cannot spill into the pixel before. The shift
    // needs 64 bits for a depth of 32.
    const uint64_t mask = (uint64_t{1} << depth) - 1;
    // One bit: white (1) is stored as 0.
    const uint32_t flip = depth == 1 ? 1 : 0;
    // Only the low nbits bits are still to be written; older ones shift upwards and are cut off by
    // the cast to a byte. At most 7 bits wait when up to 32 more arrive. At depth 12, the pixels
    // 0xABC and 0xDEF give the byte AB with 4 bits left over, then CD and EF.
    uint64_t acc = 0;
    int nbits = 0;
    for (int x = 0; x < n; ++x) {
      acc = (acc << depth) | ((static_cast<uint32_t>(row[0][x]) ^ flip) & mask);
      nbits += depth;
      while (nbits >= 8) {
        nbits -= 8;
        *p++ = static_cast<unsigned char>(acc >> nbits);
      }
    }
    // Moves the remaining bits to the top of a last byte. The 1-bit samples 0, 1, 0 are stored as
    // 1, 0, 1 and end up as 0xA0.
    if (nbits > 0) *p++ = static_cast<unsigned char>(acc << (8 - nbits));
    return p;
  }
}

}  // namespace

int ras_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  if (optstr) lorq_eprintf("warning: ignoring RAS encoder options\n");

  ras_enc_t enc;
  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      if (clrspc != LORQ_CLRSPC_SGRAY) lorq_eprintf("warning: inaccurate color\n");
      enc.numcmpts = 1;
      enc.cmpts[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_GRAY_Y);
      break;
    case LORQ_CLRSPC_FAM_RGB:
      if (clrspc != LORQ_CLRSPC_SRGB) lorq_eprintf("warning: inaccurate color\n");
      enc.numcmpts = 3;
      enc.cmpts[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_R);
      enc.cmpts[1] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_G);
      enc.cmpts[2] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_B);
      break;
    default:
      // Of unknown colour: written as grey or RGB where the components fit.
      if (!lorq_clrspc_isunknown(clrspc) || !(enc.numcmpts = lorq_image_unknowncolorcmpts(image, enc.cmpts))) {
        lorq_eprintf("error: RAS output needs a grey or RGB image (the image's colour space is %s)\n",
                     lorq_clrspc_name(clrspc));
        lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported color space\n");
        return -1;
      }
      break;
  }
  for (int i = 0; i < enc.numcmpts; ++i) {
    if (enc.cmpts[i] < 0) {
      lorq_eprintf("error: the image has no %s component for RAS output\n", lorq_clrspc_channame(clrspc, i));
      lorq_eprintf("error: missing color component\n");
      return -1;
    }
  }

  const int c0 = enc.cmpts[0];
  const int width = lorq_image_cmptwidth(image, c0);
  const int height = lorq_image_cmptheight(image, c0);
  const int prec = lorq_image_cmptprec(image, c0);
  for (int i = 0; i < enc.numcmpts; ++i) {
    const int c = enc.cmpts[i];
    if (lorq_image_cmptwidth(image, c) != width || lorq_image_cmptheight(image, c) != height ||
        lorq_image_cmptprec(image, c) != prec || lorq_image_cmptsgnd(image, c) ||
        lorq_image_cmpttlx(image, c) != 0 || lorq_image_cmpttly(image, c) != 0) {
      lorq_eprintf("error: RAS output needs unsigned colour components alike in size and precision, placed at"
                   " the origin\n");
      lorq_eprintf("error: The RAS format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  }
  // Other readers take 1-bit and 8-bit grey pixels and 24-bit colour ones
  // (8 bits a channel); they refuse every other grey depth, and take 24-bit
  // and 32-bit pixels for colour.
  if (enc.numcmpts == 3 && prec != 8) {
    lorq_eprintf("error: RAS holds colour images of 8 bits a sample only (the image has %d); use %s\n", prec,
                 lorq_imgcod_deepfmts(3, prec));
    return -1;
  }
  if (enc.numcmpts == 1 && prec != 1 && prec != 8) {
    lorq_eprintf("error: RAS holds grey images of 1 or 8 bits a sample only (the image has %d); use %s\n", prec,
                 lorq_imgcod_deepfmts(1, prec));
    return -1;
  }
  if (width < 1 || height < 1) return -1;

  ras_hdr_t hdr;
  hdr.magic = RAS_MAGIC;
  hdr.width = width;
  hdr.height = height;
  hdr.depth = enc.numcmpts == 3 ? 24 : prec;
  const int64_t rowsize = ras_rowsize(width, hdr.depth);
  const int64_t length = rowsize * height;
  if (length > INT32_MAX) {
    lorq_fail(LORQ_ERR_LIMIT, "error: image too large for the RAS format\n");
    return -1;
  }
  hdr.length = static_cast<int32_t>(length);
  hdr.type = RAS_TYPE_STD;
  hdr.maptype = RAS_MT_NONE;
  hdr.maplength = 0;
  if (ras_puthdr(out, hdr)) return -1;

  const int cols = width < RAS_CHUNK ? width : RAS_CHUNK;
  lorq::matrix_ptr m[3];
  for (int i = 0; i < enc.numcmpts; ++i) {
    m[i].reset(lorq_matrix_create(1, cols));
    if (!m[i]) return -1;
  }
  // Room for one piece of pixels and the padding byte.
  lorq::free_ptr<unsigned char> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(cols) * 4 + 1, 1)));
  if (!bytes) return -1;
  const int64_t databytes = (static_cast<int64_t>(width) * hdr.depth + 7) / 8;
  const int pad = static_cast<int>(rowsize - databytes);

  for (int y = 0; y < height; ++y) {
    for (int x0 = 0; x0 < width; x0 += cols) {
      const int n = width - x0 < cols ? width - x0 : cols;
      const lorq_seqent_t *row[3] = {nullptr, nullptr, nullptr};
      for (int i = 0; i < enc.numcmpts; ++i) {
        // readcmpt resizes the matrix for the last, narrower piece of a row.
        if (lorq_image_readcmpt(image, enc.cmpts[i], x0, y, n, 1, m[i].get())) return -1;
        row[i] = lorq_matrix_getref(m[i].get(), 0, 0);
      }
      unsigned char *p = enc.numcmpts == 3 ? ras_pack<3>(bytes.get(), n, hdr.depth, row)
                                           : ras_pack<1>(bytes.get(), n, hdr.depth, row);
      if (x0 + n == width && pad) *p++ = 0;
      const int len = static_cast<int>(p - bytes.get());
      if (lorq_stream_write(out, bytes.get(), len) != len) return -1;
    }
  }
  return lorq_stream_flush(out) ? -1 : 0;
}
