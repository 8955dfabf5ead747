// BMP decoder: uncompressed bitmaps with the 40-byte information header,
// 8-bit palette pixels and 24-bit colour pixels, rows stored bottom-up or
// top-down.
#include <climits>
#include <cstdint>
#include <memory>

#include "bmp/bmp_cod.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"

namespace {

struct bmp_infodel_t {
  void operator()(bmp_info_t *p) const { bmp_info_destroy(p); }
};
using bmp_infoptr_t = std::unique_ptr<bmp_info_t, bmp_infodel_t>;

inline uint32_t bmp_le(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int bmp_gethdr(lorq_stream_t *in, bmp_hdr_t *hdr) {
  unsigned char b[BMP_HDRLEN];
  if (lorq_stream_read(in, b, BMP_HDRLEN) != BMP_HDRLEN) return -1;
  hdr->magic = static_cast<uint16_t>(bmp_le(b, 2));
  hdr->siz = bmp_le(b + 2, 4);
  hdr->reserved1 = static_cast<uint16_t>(bmp_le(b + 6, 2));
  hdr->reserved2 = static_cast<uint16_t>(bmp_le(b + 8, 2));
  hdr->off = bmp_le(b + 10, 4);
  return hdr->magic == BMP_MAGIC ? 0 : -1;
}

// Reads and drops n bytes; -1 if the data end first.
int bmp_skip(lorq_stream_t *in, uint64_t n) {
  unsigned char buf[1024];
  while (n > 0) {
    const int k = n < sizeof buf ? static_cast<int>(n) : static_cast<int>(sizeof buf);
    if (lorq_stream_read(in, buf, k) != k) return -1;
    n -= static_cast<uint64_t>(k);
  }
  return 0;
}

// Reads the information header and the palette that follows it.
bmp_info_t *bmp_getinfo(lorq_stream_t *in, const bmp_hdr_t &hdr) {
  bmp_infoptr_t info(bmp_info_create());
  if (!info) return nullptr;
  if (bmp_getint(in, 4, &info->len) || info->len != BMP_INFOLEN) return nullptr;
  unsigned char b[BMP_INFOLEN - 4];
  if (lorq_stream_read(in, b, sizeof b) != static_cast<int>(sizeof b)) return nullptr;
  info->width = static_cast<int32_t>(bmp_le(b, 4));
  int32_t height = static_cast<int32_t>(bmp_le(b + 4, 4));
  info->numplanes = static_cast<uint16_t>(bmp_le(b + 8, 2));
  info->depth = static_cast<uint16_t>(bmp_le(b + 10, 2));
  info->enctype = bmp_le(b + 12, 4);
  info->siz = bmp_le(b + 16, 4);
  info->hres = static_cast<int32_t>(bmp_le(b + 20, 4));
  info->vres = static_cast<int32_t>(bmp_le(b + 24, 4));
  info->numcolors = static_cast<int32_t>(bmp_le(b + 28, 4));
  info->mincolors = static_cast<int32_t>(bmp_le(b + 32, 4));
  if (height < 0) {
    // The most negative height has no positive counterpart.
    if (height == INT32_MIN) return nullptr;
    info->topdown = 1;
    height = -height;
  }
  info->height = height;
  if (info->width <= 0 || info->height <= 0 || info->numplanes == 0 || info->depth == 0 || info->numcolors < 0 ||
      info->mincolors < 0)
    return nullptr;
  if (info->enctype != BMP_ENC_RGB) {
    lorq_eprintf("unsupported BMP encoding\n");
    return nullptr;
  }
  // An 8-bit file that gives no colour count has a full palette of 256
  // entries when the pixel data start far enough behind the headers for one.
  if (info->depth == 8 && info->numcolors == 0 &&
      hdr.off >= BMP_HDRLEN + BMP_INFOLEN + BMP_PALENTLEN * BMP_MAXPALENTS)
    info->numcolors = BMP_MAXPALENTS;

  // Only the entries an 8-bit index can reach are kept; the others are
  // read over, so that a huge count costs no memory.
  info->numpalents = info->numcolors < BMP_MAXPALENTS ? info->numcolors : BMP_MAXPALENTS;
  if (info->numpalents > 0) {
    info->palents = static_cast<bmp_palent_t *>(lorq_alloc2(info->numpalents, sizeof(bmp_palent_t)));
    if (!info->palents) return nullptr;
    unsigned char pal[BMP_PALENTLEN * BMP_MAXPALENTS];
    const int n = info->numpalents * BMP_PALENTLEN;
    if (lorq_stream_read(in, pal, n) != n) return nullptr;
    for (int i = 0; i < info->numpalents; ++i) {
      bmp_palent_t &e = info->palents[i];
      e.blu = pal[4 * i];
      e.grn = pal[4 * i + 1];
      e.red = pal[4 * i + 2];
      e.res = pal[4 * i + 3];
    }
  }
  const uint64_t extra = static_cast<uint64_t>(info->numcolors - info->numpalents) * BMP_PALENTLEN;
  if (bmp_skip(in, extra)) return nullptr;
  return info.release();
}

// Reads the pixel rows into the image.
int bmp_getdata(lorq_stream_t *in, const bmp_info_t &info, lorq_image_t *image) {
  const int numcmpts = lorq_image_numcmpts(image);
  const int width = info.width;
  const int height = info.height;
  const int bpp = info.depth / 8;
  const int pad = static_cast<int>(bmp_rowbytes(static_cast<uint64_t>(width), info.depth) -
                                   static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp));

  bmp_rowbufs_t bufs;
  if (bufs.init(numcmpts, width)) return -1;
  std::unique_ptr<unsigned char, decltype(&lorq_free)> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(bufs.cols), static_cast<size_t>(bpp))), lorq_free);
  if (!bytes) return -1;

  // Index to colour: palette entries, then grey levels for indices beyond
  // the palette.
  unsigned char lut[BMP_MAXPALENTS][3];
  for (int v = 0; v < BMP_MAXPALENTS; ++v) {
    if (v < info.numpalents) {
      lut[v][0] = info.palents[v].red;
      lut[v][1] = info.palents[v].grn;
      lut[v][2] = info.palents[v].blu;
    } else {
      lut[v][0] = lut[v][1] = lut[v][2] = static_cast<unsigned char>(v);
    }
  }

  for (int k = 0; k < height; ++k) {
    const int y = info.topdown ? k : height - 1 - k;
    for (int x0 = 0; x0 < width; x0 += bufs.cols) {
      const int n = width - x0 < bufs.cols ? width - x0 : bufs.cols;
      const unsigned char *p = bytes.get();
      if (lorq_stream_read(in, bytes.get(), n * bpp) != n * bpp) return -1;
      lorq_seqent_t *r[3] = {nullptr, nullptr, nullptr};
      for (int c = 0; c < numcmpts; ++c) r[c] = lorq_matrix_getref(bufs.get(c, n), 0, 0);
      if (bpp == 3) {
        for (int x = 0; x < n; ++x, p += 3) {
          r[0][x] = p[2];
          r[1][x] = p[1];
          r[2][x] = p[0];
        }
      } else if (numcmpts == 3) {
        for (int x = 0; x < n; ++x) {
          const unsigned char *e = lut[p[x]];
          r[0][x] = e[0];
          r[1][x] = e[1];
          r[2][x] = e[2];
        }
      } else {
        for (int x = 0; x < n; ++x) r[0][x] = lut[p[x]][0];
      }
      for (int c = 0; c < numcmpts; ++c) {
        if (lorq_image_writecmpt(image, c, x0, y, n, 1, bufs.get(c, n))) return -1;
      }
    }
    if (pad && bmp_skip(in, static_cast<uint64_t>(pad))) return -1;
  }
  return 0;
}

}  // namespace

lorq_image_t *bmp_decode(lorq_stream_t *in, const char *optstr) {
  if (optstr) lorq_eprintf("warning: ignoring BMP decoder options\n");
  lorq_eprintf(
      "THE BMP FORMAT IS NOT FULLY SUPPORTED!\n"
      "THAT IS, THE LORQ SOFTWARE CANNOT DECODE ALL TYPES OF BMP DATA.\n"
      "IF YOU HAVE ANY PROBLEMS, PLEASE TRY CONVERTING YOUR IMAGE DATA\n"
      "TO THE PNM FORMAT, AND USING THIS FORMAT INSTEAD.\n");

  bmp_hdr_t hdr;
  if (bmp_gethdr(in, &hdr)) {
    lorq_eprintf("cannot get header\n");
    return nullptr;
  }
  bmp_infoptr_t info(bmp_getinfo(in, hdr));
  if (!info) {
    lorq_eprintf("cannot get info\n");
    return nullptr;
  }
  if (hdr.magic != BMP_MAGIC || hdr.reserved1 != 0 || hdr.reserved2 != 0 || info->numplanes != 1 ||
      (info->depth != 8 && info->depth != 24) || info->enctype != BMP_ENC_RGB) {
    lorq_eprintf("error: unsupported BMP encoding\n");
    return nullptr;
  }

  const int64_t gap = static_cast<int64_t>(hdr.off) -
                      (int64_t{BMP_PALENTLEN} * info->numcolors + BMP_HDRLEN + BMP_INFOLEN);
  if (gap < 0) {
    lorq_eprintf("error: possibly bad bitmap offset?\n");
    return nullptr;
  }
  if (gap > 0) {
    lorq_eprintf("skipping unknown data in BMP file\n");
    if (bmp_skip(in, static_cast<uint64_t>(gap))) {
      lorq_eprintf("error: image data truncated\n");
      return nullptr;
    }
  }

  // Where the length of the data is known, a file too short for the
  // announced rows is refused before the image is allocated.  Widths and
  // heights are below 2^31, so the product fits in 64 bits.
  const uint64_t datasize =
      bmp_rowbytes(static_cast<uint64_t>(info->width), info->depth) * static_cast<uint64_t>(info->height);
  if (lorq_stream_isseekable(in)) {
    const long pos = lorq_stream_tell(in);
    const long end = lorq_stream_length(in);
    if (pos >= 0 && end >= pos && datasize > static_cast<uint64_t>(end - pos)) {
      lorq_eprintf("error: image data truncated\n");
      return nullptr;
    }
  }

  const int numcmpts = bmp_numcmpts(info.get());
  lorq_image_cmptparm_t parms[3];
  for (int c = 0; c < numcmpts; ++c) parms[c] = {0, 0, 1, 1, info->width, info->height, 8, 0};
  lorq_image_t *image = lorq_image_create(numcmpts, parms, numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
  if (!image) return nullptr;
  if (numcmpts == 3) {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_RGB_R);
    lorq_image_setcmpttype(image, 1, LORQ_IMAGE_CT_RGB_G);
    lorq_image_setcmpttype(image, 2, LORQ_IMAGE_CT_RGB_B);
  } else {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_GRAY_Y);
  }

  if (bmp_getdata(in, *info, image)) {
    if (lorq_stream_eof(in)) lorq_eprintf("error: image data truncated\n");
    lorq_image_destroy(image);
    return nullptr;
  }
  return image;
}

int bmp_validate(lorq_stream_t *in) {
  unsigned char buf[2];
  const int n = lorq_stream_read(in, buf, 2);
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < 2) return -1;
  return buf[0] == 'B' && buf[1] == 'M' ? 0 : -1;
}
