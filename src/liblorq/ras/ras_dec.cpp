// Sun Rasterfile decoder: uncompressed grey images of 1 to 32 bits per
// pixel and 24-bit or 32-bit colour images.
#include <cstdint>
#include <memory>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"
#include "ras/ras_cod.h"

namespace {

int ras_getint(lorq_stream_t *in, uint32_t *val) {
  unsigned char b[4];
  if (lorq_stream_read(in, b, 4) != 4) return -1;
  *val = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return 0;
}

int ras_getsint(lorq_stream_t *in, int32_t *val) {
  uint32_t v;
  if (ras_getint(in, &v)) return -1;
  *val = static_cast<int32_t>(v);
  return 0;
}

int ras_gethdr(lorq_stream_t *in, ras_hdr_t *hdr) {
  if (ras_getint(in, &hdr->magic) || ras_getsint(in, &hdr->width) || ras_getsint(in, &hdr->height) ||
      ras_getsint(in, &hdr->depth) || ras_getsint(in, &hdr->length) || ras_getsint(in, &hdr->type) ||
      ras_getsint(in, &hdr->maptype) || ras_getsint(in, &hdr->maplength))
    return -1;
  return 0;
}

// Reads (and checks) the colour map that follows the header.
int ras_getcmap(lorq_stream_t *in, const ras_hdr_t &hdr, ras_cmap_t *cmap) {
  cmap->len = 0;
  switch (hdr.maptype) {
    case RAS_MT_NONE:
      return 0;
    case RAS_MT_EQUALRGB:
      break;
    default:
      return -1;
  }
  lorq_eprintf("warning: palettized images not fully supported\n");
  if (hdr.depth > 8) return -1;  // more than 256 entries
  const int numents = 1 << hdr.depth;
  if (hdr.maplength < 0 || hdr.maplength % 3 != 0 || hdr.maplength > 3 * numents) return -1;
  const int n = hdr.maplength / 3;
  unsigned char bytes[3 * RAS_CMAP_MAXSIZ];
  if (n > 0 && lorq_stream_read(in, bytes, 3 * n) != 3 * n) return -1;
  cmap->len = numents;
  for (int i = 0; i < numents; ++i) {
    cmap->data[i] = i < n ? bytes[i] | (bytes[n + i] << 8) | (bytes[2 * n + i] << 16) : 0;
  }
  return 0;
}

struct matrix_del {
  void operator()(lorq_matrix_t *m) const { lorq_matrix_destroy(m); }
};
using matrix_ptr = std::unique_ptr<lorq_matrix_t, matrix_del>;

// Unpacks n pixels of `depth` bits, most significant bit first, from p into
// one or three sample rows.
template <int NC>
void ras_unpack(const unsigned char *p, int n, int depth, lorq_seqent_t *const *row) {
  if constexpr (NC == 3) {
    // Bytes blue, green, red, after an ignored byte for 32-bit pixels.
    const int step = depth / 8;
    if (depth == 32) ++p;
    for (int x = 0; x < n; ++x, p += step) {
      row[0][x] = p[2];
      row[1][x] = p[1];
      row[2][x] = p[0];
    }
  } else if (depth == 8) {
    for (int x = 0; x < n; ++x) row[0][x] = p[x];
  } else if (depth == 16) {
    for (int x = 0; x < n; ++x, p += 2) row[0][x] = (p[0] << 8) | p[1];
  } else if (depth == 1) {
    for (int x = 0; x < n; ++x) row[0][x] = (p[x >> 3] >> (7 - (x & 7))) & 1;
  } else {
    const uint64_t mask = (uint64_t{1} << depth) - 1;
    uint64_t acc = 0;
    int nbits = 0;
    for (int x = 0; x < n; ++x) {
      while (nbits < depth) {
        acc = (acc << 8) | *p++;
        nbits += 8;
      }
      nbits -= depth;
      row[0][x] = static_cast<lorq_seqent_t>(static_cast<uint32_t>((acc >> nbits) & mask));
    }
  }
}

int ras_getdata(lorq_stream_t *in, const ras_hdr_t &hdr, lorq_image_t *image) {
  const int numcmpts = lorq_image_numcmpts(image);
  const int width = hdr.width;
  const int depth = hdr.depth;
  const int cols = width < RAS_CHUNK ? width : RAS_CHUNK;
  const int rest = width % cols;
  matrix_ptr full[3], tail[3];
  for (int c = 0; c < numcmpts; ++c) {
    full[c].reset(lorq_matrix_create(1, cols));
    if (!full[c]) return -1;
    if (rest) {
      tail[c].reset(lorq_matrix_create(1, rest));
      if (!tail[c]) return -1;
    }
  }
  std::unique_ptr<unsigned char, decltype(&lorq_free)> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(cols), 4)), lorq_free);
  if (!bytes) return -1;
  // Whatever of the row is left after the pixels' whole bytes: nothing or
  // one byte of padding.
  const int64_t databytes = (static_cast<int64_t>(width) * depth + 7) / 8;
  const int pad = static_cast<int>(ras_rowsize(width, depth) - databytes);

  for (int y = 0; y < hdr.height; ++y) {
    for (int x0 = 0; x0 < width; x0 += cols) {
      const int n = width - x0 < cols ? width - x0 : cols;
      const int nbytes = static_cast<int>((static_cast<int64_t>(n) * depth + 7) / 8);
      if (lorq_stream_read(in, bytes.get(), nbytes) != nbytes) return -1;
      lorq_matrix_t *m[3] = {nullptr, nullptr, nullptr};
      lorq_seqent_t *row[3] = {nullptr, nullptr, nullptr};
      for (int c = 0; c < numcmpts; ++c) {
        m[c] = n == cols ? full[c].get() : tail[c].get();
        row[c] = lorq_matrix_getref(m[c], 0, 0);
      }
      if (numcmpts == 3)
        ras_unpack<3>(bytes.get(), n, depth, row);
      else
        ras_unpack<1>(bytes.get(), n, depth, row);
      for (int c = 0; c < numcmpts; ++c) {
        if (lorq_image_writecmpt(image, c, x0, y, n, 1, m[c])) return -1;
      }
    }
    if (pad && lorq_stream_gobble(in, pad) != pad) return -1;
  }
  return 0;
}

}  // namespace

lorq_image_t *ras_decode(lorq_stream_t *in, const char *optstr) {
  if (optstr) lorq_eprintf("warning: ignoring RAS decoder options\n");

  ras_hdr_t hdr;
  if (ras_gethdr(in, &hdr)) return nullptr;
  if (hdr.magic != RAS_MAGIC || hdr.width <= 0 || hdr.height <= 0 || hdr.depth < 1 || hdr.depth > 32)
    return nullptr;
  if (hdr.type == RAS_TYPE_OLD) {
    // Row size times height can exceed 64 bits for the largest headers; the
    // length saturates at the 32-bit maximum either way.
    int64_t length;
    if (__builtin_mul_overflow(ras_rowsize(hdr.width, hdr.depth), static_cast<int64_t>(hdr.height), &length) ||
        length > INT32_MAX)
      length = INT32_MAX;
    hdr.length = static_cast<int32_t>(length);
  }
  const bool colour = hdr.depth == 24 || hdr.depth == 32;
  const int numcmpts = colour ? 3 : 1;

  ras_cmap_t cmap;
  if (ras_getcmap(in, hdr, &cmap)) return nullptr;

  switch (hdr.type) {
    case RAS_TYPE_OLD:
    case RAS_TYPE_STD:
      break;
    case RAS_TYPE_RLE:
      lorq_eprintf("error: RLE encoding method not supported\n");
      return nullptr;
    default:
      lorq_eprintf("error: encoding method not supported\n");
      return nullptr;
  }

  lorq_image_cmptparm_t parms[3];
  for (int c = 0; c < numcmpts; ++c) {
    parms[c].tlx = 0;
    parms[c].tly = 0;
    parms[c].hstep = 1;
    parms[c].vstep = 1;
    parms[c].width = hdr.width;
    parms[c].height = hdr.height;
    parms[c].prec = colour ? 8 : hdr.depth;
    parms[c].sgnd = 0;
  }
  // Created in one step so that a large image keeps its samples in
  // temporary files rather than in memory.
  lorq_image_t *image = lorq_image_create(numcmpts, parms, colour ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
  if (!image) return nullptr;
  if (ras_getdata(in, hdr, image)) {
    lorq_image_destroy(image);
    return nullptr;
  }
  if (colour) {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_RGB_R);
    lorq_image_setcmpttype(image, 1, LORQ_IMAGE_CT_RGB_G);
    lorq_image_setcmpttype(image, 2, LORQ_IMAGE_CT_RGB_B);
  } else {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_GRAY_Y);
  }
  return image;
}

int ras_validate(lorq_stream_t *in) {
  unsigned char buf[RAS_MAGICLEN];
  const int n = lorq_stream_read(in, buf, RAS_MAGICLEN);
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < RAS_MAGICLEN) return -1;
  const uint32_t magic = (uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | buf[3];
  return magic == RAS_MAGIC ? 0 : -1;
}
