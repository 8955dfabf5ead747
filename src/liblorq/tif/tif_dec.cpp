// TIFF decoder: the first image of the file.  Grey (black or white at
// zero), RGB and palette images of 1 to 32 bits per sample, unsigned or
// signed, in strips or tiles, contiguous or planar, with the first extra
// sample as opacity, are read as they are stored; contiguous CMYK becomes
// RGB of its precision and JPEG-compressed YCbCr 8-bit RGB; the other
// kinds libtiff can render (other YCbCr, planar CMYK, ...) come as 8-bit
// RGB through libtiff's RGBA interface.  Data
// move strip by strip, row by row or tile by tile into the image: never
// the whole file at once.
#include "tif/tif_cod.h"

#if LORQ_HAVE_LIBTIFF

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/lorq_imgprof.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_opts.h"
#include "base/lorq_owners.h"

namespace {

// Pixels converted per piece of a row or tile row, so that the memory the
// codec uses besides libtiff's own buffers does not grow with the width.
constexpr uint32_t TIF_CHUNK = 4096;

// Bytes of the raster that libtiff's RGBA interface fills at most, unless
// one row or one row of tiles needs more.
constexpr uint64_t TIF_MAXRASTER = 64u << 20;

// Bytes of data at most copied from a stream that cannot seek, per sample
// of the limit (a sample takes at most 4 bytes uncompressed), plus room
// for the directories.
constexpr uint64_t TIF_BYTESPERSAMPLE = 4;
constexpr uint64_t TIF_COPYSLACK = 16 * 1024 * 1024;

using lorq::image_ptr;
using lorq::matrix_ptr;
using lorq::stream_ptr;
template <typename T>
using buf_ptr = lorq::free_ptr<T>;

// How the file stores its samples and what the image gets.
struct tif_layout_t {
  uint32_t width = 0, height = 0;
  uint16_t spp = 1, bps = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, sampleformat = SAMPLEFORMAT_UINT;
  bool tiled = false;
  uint32_t tw = 0, th = 0;  // tile size
  bool palette = false;
  int colsamples = 1;   // samples of a pixel that carry colour: 3 for RGB, 4 for CMYK, else 1
  int numchans = 1;     // colour components of the image: 1 or 3
  int numcmpts = 1;     // components of the image
  int prec = 8;         // precision of the colour components
  bool invert = false;  // white is zero
  bool cmyk = false;    // samples cyan, magenta, yellow, black, made RGB
  bool assoc = false;   // the colour is premultiplied by the opacity
  // Palette: colours of the indices, scaled to `prec` bits.
  uint16_t *cmap[3] = {nullptr, nullptr, nullptr};
};

// n samples of `bps` bits from a row of the file, starting with sample
// `first`: whole bytes and the 16-, 24- and 32-bit sizes are in the
// machine's byte order (libtiff swaps them), the others packed most
// significant bit first.
void tif_getsamples(const unsigned char *row, uint64_t first, uint32_t n, int bps, uint32_t *out) {
  switch (bps) {
    case 8:
      for (uint32_t i = 0; i < n; ++i) out[i] = row[first + i];
      return;
    case 16:
      for (uint32_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, row + 2 * (first + i), 2);
        out[i] = v;
      }
      return;
    case 32:
      for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[i], row + 4 * (first + i), 4);
      return;
    case 24:
      for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *p = row + 3 * (first + i);
        out[i] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16)
                                                          : (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
      }
      return;
    default: {
      uint64_t bit = first * static_cast<uint64_t>(bps);
      const unsigned char *p = row + bit / 8;
      uint64_t acc = *p++;
      int nbits = 8 - static_cast<int>(bit % 8);
      acc &= (1u << nbits) - 1;
      for (uint32_t i = 0; i < n; ++i) {
        while (nbits < bps) {
          acc = (acc << 8) | *p++;
          nbits += 8;
        }
        nbits -= bps;
        out[i] = static_cast<uint32_t>(acc >> nbits) & static_cast<uint32_t>((uint64_t{1} << bps) - 1);
        acc &= (uint64_t{1} << nbits) - 1;
      }
      return;
    }
  }
}

// Converts a piece of n pixels of one row or tile row and writes it into
// the image at (x, y).  `row` holds whole pixels (contiguous) or the
// samples of plane `plane` (planar) of the row; `first` is the piece's
// first pixel in it.
struct tif_writer_t {
  const tif_layout_t &lay;
  lorq_image_t *image;
  matrix_ptr full[64 + 2], tail[64 + 2];  // pieces of `cols` pixels and a shorter one
  buf_ptr<uint32_t> vals;
  uint32_t cols = 0;

  tif_writer_t(const tif_layout_t &l, lorq_image_t *im) : lay(l), image(im) {}

  // Matrices for pieces of up to `width` pixels; 0 or -1.
  int init(uint32_t width) {
    cols = width < TIF_CHUNK ? width : TIF_CHUNK;
    for (int c = 0; c < lay.numcmpts; ++c) {
      full[c].reset(lorq_matrix_create(1, static_cast<int>(cols)));
      if (!full[c]) return -1;
    }
    vals.reset(static_cast<uint32_t *>(lorq_alloc2(static_cast<size_t>(cols) * lay.spp, sizeof(uint32_t))));
    return vals ? 0 : -1;
  }

  // The matrix of component c for a piece of n pixels (a shorter piece at
  // the end of a row or of an image's last column of tiles).
  lorq_matrix_t *get(int c, uint32_t n) {
    if (n == cols) return full[c].get();
    if (!tail[c] || lorq_matrix_numcols(tail[c].get()) != static_cast<int>(n)) {
      tail[c].reset(lorq_matrix_create(1, static_cast<int>(n)));
      if (!tail[c]) return nullptr;
    }
    return tail[c].get();
  }

  // The image component a sample of the file goes to (the first of them:
  // a palette index goes to numchans components, CMYK to three).
  int cmptof(int sample) const {
    if (lay.palette && sample > 0) return sample + lay.numchans - 1;
    if (lay.cmyk && sample >= 4) return sample - 1;
    return sample;
  }

  // Contiguous CMYK pixels to RGB: each channel is the product of the
  // complements of its ink and of black, truncated as libtiff does.
  void putcmyk(const uint32_t *v, uint32_t n) {
    const uint64_t max = (uint64_t{1} << lay.bps) - 1;
    lorq_seqent_t *r[3];
    for (int k = 0; k < 3; ++k) r[k] = lorq_matrix_getref(get(k, n), 0, 0);
    for (uint32_t x = 0; x < n; ++x, v += lay.spp) {
      const uint64_t white = max - v[3];
      for (int k = 0; k < 3; ++k) r[k][x] = static_cast<lorq_seqent_t>((max - v[k]) * white / max);
    }
  }

  void put(int sample, const uint32_t *v, uint32_t n, uint32_t step) {
    const int c = cmptof(sample);
    if (lay.palette && sample == 0) {
      for (int k = 0; k < lay.numchans; ++k) {
        lorq_seqent_t *r = lorq_matrix_getref(get(c + k, n), 0, 0);
        const uint16_t *map = lay.cmap[k];
        for (uint32_t x = 0; x < n; ++x) r[x] = map[v[x * step]];
      }
      return;
    }
    lorq_seqent_t *r = lorq_matrix_getref(get(c, n), 0, 0);
    const uint32_t mask = static_cast<uint32_t>((uint64_t{1} << lay.bps) - 1);
    if (lay.invert && sample < lay.colsamples) {
      for (uint32_t x = 0; x < n; ++x) r[x] = static_cast<lorq_seqent_t>(~v[x * step] & mask);
    } else {
      for (uint32_t x = 0; x < n; ++x) r[x] = static_cast<lorq_seqent_t>(v[x * step]);
    }
  }

  int write(int cfirst, int clast, uint32_t x, uint32_t y, uint32_t n) {
    for (int c = cfirst; c < clast; ++c)
      if (lorq_image_writecmpt(image, c, static_cast<lorq_image_coord_t>(x), static_cast<lorq_image_coord_t>(y),
                               static_cast<lorq_image_coord_t>(n), 1, get(c, n)))
        return -1;
    return 0;
  }

  // A row (or tile row) of `width` pixels at image column x0, row y.
  // plane < 0: contiguous pixels of all samples.
  int row(const unsigned char *data, int plane, uint32_t x0, uint32_t y, uint32_t width) {
    for (uint32_t first = 0; first < width; first += cols) {
      const uint32_t n = width - first < cols ? width - first : cols;
      for (int c = 0; c < lay.numcmpts; ++c)
        if (!get(c, n)) return -1;
      if (plane < 0) {
        tif_getsamples(data, uint64_t{first} * lay.spp, n * lay.spp, lay.bps, vals.get());
        if (lay.cmyk) putcmyk(vals.get(), n);
        for (int s = lay.cmyk ? 4 : 0; s < lay.spp; ++s) put(s, vals.get() + s, n, lay.spp);
        if (write(0, lay.numcmpts, x0 + first, y, n)) return -1;
      } else {
        tif_getsamples(data, first, n, lay.bps, vals.get());
        put(plane, vals.get(), n, 1);
        const int c = cmptof(plane);
        if (write(c, c + (lay.palette && plane == 0 ? lay.numchans : 1), x0 + first, y, n)) return -1;
      }
    }
    return 0;
  }
};

// Reads the directory's description of the samples; -1 after printing
// why the file cannot be read this way (the RGBA interface may still read
// it: `*native` is then false).
int tif_getlayout(TIFF *tif, tif_layout_t *lay, bool *native) {
  *native = false;
  uint16_t extra = 0, *extratypes = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &lay->width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &lay->height) ||
      lay->width == 0 || lay->height == 0 || lay->width > 0x7fffffff || lay->height > 0x7fffffff) {
    lorq_eprintf("error: TIFF: bad image size\n");
    return -1;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &lay->spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &lay->bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &lay->planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &lay->sampleformat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extratypes);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &lay->photometric)) {
    // Readers commonly take a file without the tag for grey or RGB.
    lay->photometric = lay->spp - extra >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }
  lay->tiled = TIFFIsTiled(tif) != 0;
  if (lay->tiled && (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &lay->tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &lay->th) ||
                     lay->tw == 0 || lay->th == 0)) {
    lorq_eprintf("error: TIFF: bad tile size\n");
    return -1;
  }
  if (lay->spp < 1 || lay->spp > 64 || lay->bps < 1) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: TIFF: unsupported number of samples\n");
    return -1;
  }
  if (lay->sampleformat == SAMPLEFORMAT_IEEEFP || lay->sampleformat == SAMPLEFORMAT_COMPLEXIEEEFP) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: TIFF: floating-point samples are not supported\n");
    return -1;
  }
  switch (lay->photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      lay->invert = lay->photometric == PHOTOMETRIC_MINISWHITE;
      break;
    case PHOTOMETRIC_RGB:
      lay->colsamples = lay->numchans = 3;
      break;
    case PHOTOMETRIC_PALETTE:
      lay->palette = true;
      break;
    case PHOTOMETRIC_YCBCR: {
      // JPEG-compressed YCbCr (what most writers of JPEG in TIFF make)
      // comes out of libjpeg as RGB rows; other YCbCr is left to the RGBA
      // interface.
      uint16_t compression = COMPRESSION_NONE;
      TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
      if (compression != COMPRESSION_JPEG || lay->bps != 8 || lay->planar != PLANARCONFIG_CONTIG ||
          !TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
        return 0;
      lay->colsamples = lay->numchans = 3;
      break;
    }
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK || lay->spp - extra != 4 || lay->planar != PLANARCONFIG_CONTIG) return 0;
      lay->cmyk = true;
      lay->colsamples = 4;
      lay->numchans = 3;
      break;
    }
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
      // libtiff's rendering of these differs far from other readers'.
      lorq_fail(LORQ_ERR_UNSUPPORTED, "error: TIFF: CIE L*a*b* images are not supported\n");
      return -1;
    default:
      return 0;  // left to the RGBA interface
  }
  const bool intformat = lay->sampleformat == SAMPLEFORMAT_UINT || lay->sampleformat == SAMPLEFORMAT_INT;
  if (!intformat || lay->bps > 32 || lay->spp < lay->colsamples || (lay->palette && lay->bps > 16)) return 0;
  if ((lay->palette || lay->cmyk) && lay->sampleformat != SAMPLEFORMAT_UINT) return 0;
  lay->prec = lay->bps;
  lay->numcmpts = lay->cmyk ? lay->spp - 1 : lay->spp;
  lay->assoc = extra > 0 && extratypes && extratypes[0] == EXTRASAMPLE_ASSOCALPHA;
  *native = true;
  return 0;
}

// The palette's colours; a palette of grey entries makes a grey image, and
// one whose entries all repeat their high byte (8-bit colours widened the
// usual way) an 8-bit image.
int tif_getpalette(TIFF *tif, tif_layout_t *lay) {
  uint16_t *map[3];
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2])) {
    lorq_eprintf("error: TIFF: palette image without a colour map\n");
    return -1;
  }
  const size_t n = size_t{1} << lay->bps;
  bool grey = true, eightbit = true;
  for (size_t i = 0; i < n; ++i) {
    if (map[0][i] != map[1][i] || map[0][i] != map[2][i]) grey = false;
    for (int k = 0; k < 3; ++k)
      if ((map[k][i] >> 8) != (map[k][i] & 0xff)) eightbit = false;
  }
  lay->numchans = grey ? 1 : 3;
  lay->prec = eightbit ? 8 : 16;
  lay->numcmpts = lay->spp - 1 + lay->numchans;
  for (int k = 0; k < lay->numchans; ++k) {
    if (!(lay->cmap[k] = static_cast<uint16_t *>(lorq_alloc2(n, sizeof(uint16_t))))) return -1;
    for (size_t i = 0; i < n; ++i) lay->cmap[k][i] = eightbit ? map[k][i] >> 8 : map[k][i];
  }
  return 0;
}

// Creates the image with its component types and colour.
lorq_image_t *tif_create(TIFF *tif, const tif_layout_t &lay) {
  // The image against the limits before anything is allocated for it: its
  // samples, and the buffer of a tile or a row that the reader will need.
  {
    const uint64_t numsamples = uint64_t{lay.width} * lay.height * static_cast<unsigned>(lay.numcmpts);
    const uint64_t cps = static_cast<uint64_t>((lay.prec + 7) / 8);
    const uint64_t buf = lay.tiled ? static_cast<uint64_t>(TIFFTileSize64(tif)) : static_cast<uint64_t>(TIFFScanlineSize64(tif));
    if (lorq_image_checkneeds(numsamples, numsamples * cps, buf + uint64_t{lay.width} * 4 * static_cast<unsigned>(lay.numcmpts)))
      return nullptr;
  }
  lorq_image_cmptparm_t parms[64 + 2];
  const bool sgnd = lay.sampleformat == SAMPLEFORMAT_INT;
  for (int c = 0; c < lay.numcmpts; ++c) {
    const bool colour = c < lay.numchans;
    // Extra samples beside a palette index keep their own precision.
    parms[c] = {0, 0, 1, 1, static_cast<lorq_image_coord_t>(lay.width), static_cast<lorq_image_coord_t>(lay.height),
                lay.palette && !colour ? lay.bps : lay.prec, sgnd ? 1 : 0};
  }
  image_ptr image(lorq_image_create(lay.numcmpts, parms, lay.numchans == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY));
  if (!image) return nullptr;
  for (int c = 0; c < lay.numcmpts; ++c) {
    lorq_image_cmpttype_t type = LORQ_IMAGE_CT_UNKNOWN;
    if (c < lay.numchans)
      type = LORQ_IMAGE_CT_COLOR(c);
    else if (c == lay.numchans)
      type = LORQ_IMAGE_CT_OPACITY;
    lorq_image_setcmpttype(image.get(), c, type);
  }
  uint32_t icclen = 0;
  void *icc = nullptr;
  if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &icclen, &icc) && icc &&
      lorq_image_seticc(image.get(), static_cast<const unsigned char *>(icc), icclen, lay.numchans))
    lorq_eprintf("warning: ignoring the ICC profile of the TIFF file\n");
  return image.release();
}

// Uncompressed data must lie in the file: a directory that announces more
// rows than the file can hold is refused before the image is made.
int tif_checkraw(const tif_file_t *file, const tif_layout_t &lay) {
  TIFF *tif = file->tif;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_NONE) return 0;
  const uint64_t planes = lay.planar == PLANARCONFIG_SEPARATE ? lay.spp : 1;
  const uint64_t need = lay.tiled ? static_cast<uint64_t>(TIFFTileSize64(tif)) * TIFFNumberOfTiles(tif)
                                  : static_cast<uint64_t>(TIFFScanlineSize64(tif)) * lay.height * planes;
  const long len = lorq_stream_length(file->stream);
  if (len >= file->base && need > static_cast<uint64_t>(len - file->base)) {
    lorq_eprintf("error: TIFF: image data truncated\n");
    return -1;
  }
  return 0;
}

// Strips, row by row (plane after plane when planar).
int tif_readstrips(tif_file_t *file, const tif_layout_t &lay, lorq_image_t *image) {
  TIFF *tif = file->tif;
  tif_writer_t w(lay, image);
  if (w.init(lay.width)) return -1;
  const tmsize_t size = TIFFScanlineSize(tif);
  if (size <= 0) return tif_fail(file, "bad row size");
  buf_ptr<unsigned char> buf(static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(size))));
  if (!buf) return -1;
  const int planes = lay.planar == PLANARCONFIG_SEPARATE ? lay.spp : 1;
  for (int s = 0; s < planes; ++s) {
    for (uint32_t y = 0; y < lay.height; ++y) {
      if (TIFFReadScanline(tif, buf.get(), y, static_cast<uint16_t>(s)) < 0)
        return tif_fail(file, "cannot read the image data");
      if (w.row(buf.get(), planes == 1 ? -1 : s, 0, y, lay.width)) return -1;
    }
  }
  return 0;
}

// Tiles, each clipped to the image.
int tif_readtiles(tif_file_t *file, const tif_layout_t &lay, lorq_image_t *image) {
  TIFF *tif = file->tif;
  const int planes = lay.planar == PLANARCONFIG_SEPARATE ? lay.spp : 1;
  // A tile may be far larger than the image it belongs to; its buffer is
  // bounded like the image.
  if (lorq_image_checkneeds(uint64_t{lay.tw} * lay.th * static_cast<unsigned>(lay.spp), 0,
                           static_cast<uint64_t>(TIFFTileSize64(tif))))
    return -1;
  const tmsize_t size = TIFFTileSize(tif), rowsize = TIFFTileRowSize(tif);
  if (size <= 0 || rowsize <= 0) return tif_fail(file, "bad tile size");
  buf_ptr<unsigned char> buf(static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(size))));
  if (!buf) return -1;
  tif_writer_t w(lay, image);
  if (w.init(lay.tw < lay.width ? lay.tw : lay.width)) return -1;
  for (int s = 0; s < planes; ++s) {
    for (uint32_t ty = 0; ty < lay.height; ty += lay.th) {
      for (uint32_t tx = 0; tx < lay.width; tx += lay.tw) {
        if (TIFFReadTile(tif, buf.get(), tx, ty, 0, static_cast<uint16_t>(s)) < 0)
          return tif_fail(file, "cannot read the image data");
        const uint32_t n = lay.width - tx < lay.tw ? lay.width - tx : lay.tw;
        const uint32_t rows = lay.height - ty < lay.th ? lay.height - ty : lay.th;
        for (uint32_t r = 0; r < rows; ++r)
          if (w.row(buf.get() + r * rowsize, planes == 1 ? -1 : s, tx, ty + r, n)) return -1;
      }
    }
  }
  return 0;
}

// Colour premultiplied by the opacity is divided by it, as other readers
// do, so that the image holds the unassociated colour the model expects.
int tif_unpremultiply(const tif_layout_t &lay, lorq_image_t *image) {
  // A file may declare an extra sample that its samples per pixel leave
  // no room for.
  if (lay.sampleformat != SAMPLEFORMAT_UINT || lorq_image_numcmpts(image) <= lay.numchans) return 0;
  const int a = lay.numchans;
  const int prec = lorq_image_cmptprec(image, a);
  const uint64_t amax = (uint64_t{1} << prec) - 1;
  const uint64_t cmax = (uint64_t{1} << lorq_image_cmptprec(image, 0)) - 1;
  const auto width = static_cast<lorq_image_coord_t>(lay.width);
  matrix_ptr m[4];
  for (int c = 0; c <= a; ++c)
    if (!(m[c] = matrix_ptr(lorq_matrix_create(1, width)))) return -1;
  for (uint32_t y = 0; y < lay.height; ++y) {
    const auto yy = static_cast<lorq_image_coord_t>(y);
    for (int c = 0; c <= a; ++c)
      if (lorq_image_readcmpt(image, c, 0, yy, width, 1, m[c].get())) return -1;
    const lorq_seqent_t *alpha = lorq_matrix_getref(m[a].get(), 0, 0);
    for (int c = 0; c < a; ++c) {
      lorq_seqent_t *v = lorq_matrix_getref(m[c].get(), 0, 0);
      for (lorq_image_coord_t x = 0; x < width; ++x) {
        const uint64_t al = static_cast<uint32_t>(alpha[x]);
        const uint64_t cv = static_cast<uint32_t>(v[x]);
        uint64_t u = al == 0 ? 0 : (cv * amax + al / 2) / al;
        if (u > cmax) u = cmax;
        v[x] = static_cast<lorq_seqent_t>(u);
      }
      if (lorq_image_writecmpt(image, c, 0, yy, width, 1, m[c].get())) return -1;
    }
  }
  return 0;
}

// Everything else libtiff renders, as 8-bit RGB, a band of strips or
// tiles at a time.
lorq_image_t *tif_readrgba(tif_file_t *file, tif_layout_t *lay) {
  TIFF *tif = file->tif;
  char emsg[1024] = "";
  if (!TIFFRGBAImageOK(tif, emsg)) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: TIFF: %s\n", emsg[0] ? emsg : "unsupported kind of image");
    return nullptr;
  }
  uint16_t extra = 0, *extratypes = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extratypes);
  if (extra > 0) lorq_eprintf("warning: ignoring the extra samples of the TIFF file\n");
  lay->numchans = lay->numcmpts = 3;
  lay->prec = 8;
  lay->palette = false;
  lay->sampleformat = SAMPLEFORMAT_UINT;
  image_ptr image(tif_create(tif, *lay));
  if (!image) return nullptr;
  uint32_t band;
  if (lay->tiled) {
    band = lay->th;
  } else {
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band);
  }
  if (band == 0 || band > lay->height) band = lay->height;
  // A large strip is taken in bands of rows (libtiff decodes the strip
  // again for each), so that the raster stays small.
  if (!lay->tiled && uint64_t{lay->width} * band * 4 > TIF_MAXRASTER) {
    const uint64_t rows = TIF_MAXRASTER / (uint64_t{lay->width} * 4);
    band = rows > 0 ? static_cast<uint32_t>(rows) : 1;
  }
  if (lorq_image_checkneeds(uint64_t{lay->width} * band * 4, 0, uint64_t{lay->width} * band * 4)) return nullptr;
  buf_ptr<uint32_t> raster(static_cast<uint32_t *>(lorq_alloc2(size_t{lay->width} * band, sizeof(uint32_t))));
  if (!raster) return nullptr;
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 0, emsg)) {
    lorq_eprintf("error: TIFF: %s\n", emsg);
    return nullptr;
  }
  img.req_orientation = ORIENTATION_TOPLEFT;
  matrix_ptr rows[3];
  const uint32_t cols = lay->width < TIF_CHUNK ? lay->width : TIF_CHUNK;
  int ret = 0;
  for (int c = 0; c < 3; ++c)
    if (!(rows[c] = matrix_ptr(lorq_matrix_create(1, static_cast<int>(cols))))) ret = -1;
  for (uint32_t y0 = 0; ret == 0 && y0 < lay->height; y0 += band) {
    const uint32_t n = lay->height - y0 < band ? lay->height - y0 : band;
    img.row_offset = static_cast<int>(y0);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.get(), lay->width, n)) {
      ret = tif_fail(file, "cannot read the image data");
      break;
    }
    for (uint32_t r = 0; ret == 0 && r < n; ++r) {
      const uint32_t *px = raster.get() + size_t{r} * lay->width;
      for (uint32_t x0 = 0; ret == 0 && x0 < lay->width; x0 += cols) {
        const uint32_t k = lay->width - x0 < cols ? lay->width - x0 : cols;
        for (int c = 0; c < 3; ++c) {
          lorq_matrix_t *m = rows[c].get();
          if (lorq_matrix_resize(m, 1, static_cast<int>(k))) {
            ret = -1;
            break;
          }
          lorq_seqent_t *d = lorq_matrix_getref(m, 0, 0);
          for (uint32_t x = 0; x < k; ++x) d[x] = static_cast<lorq_seqent_t>((px[x0 + x] >> (8 * c)) & 0xff);
          if (lorq_image_writecmpt(image.get(), c, static_cast<lorq_image_coord_t>(x0),
                                   static_cast<lorq_image_coord_t>(y0 + r), static_cast<lorq_image_coord_t>(k), 1, m))
            ret = -1;
        }
      }
    }
  }
  TIFFRGBAImageEnd(&img);
  return ret == 0 ? image.release() : nullptr;
}

// A stream that cannot seek is copied into a temporary file first, no
// further than a file of an image within the sample limit could reach.
lorq_stream_t *tif_seekable(lorq_stream_t *in) {
  lorq_stream_t *tmp = lorq_stream_tmpfile();
  if (!tmp) return nullptr;
  const uint64_t max = lorq_image_maxsamples() * TIF_BYTESPERSAMPLE + TIF_COPYSLACK;
  uint64_t total = 0;
  char buf[LORQ_STREAM_BUFSIZE];
  int n;
  while ((n = lorq_stream_read(in, buf, sizeof buf)) > 0) {
    total += static_cast<uint64_t>(n);
    if (total > max) {
      lorq_fail(LORQ_ERR_LIMIT, "error: TIFF data too large\n");
      lorq_stream_close(tmp);
      return nullptr;
    }
    if (lorq_stream_write(tmp, buf, n) != n) {
      lorq_stream_close(tmp);
      return nullptr;
    }
  }
  if (lorq_stream_error(in) || lorq_stream_flush(tmp) || lorq_stream_rewind(tmp)) {
    lorq_stream_close(tmp);
    return nullptr;
  }
  return tmp;
}

}  // namespace

lorq_image_t *tif_decode(lorq_stream_t *in, const char *optstr) {
  // The decoder takes no options: each warns.
  if (optstr && lorq_opts_parsetext({}, optstr, nullptr, LORQ_OPTS_SYNTAXPLAIN)) return nullptr;
  stream_ptr copy;
  if (!lorq_stream_isseekable(in)) {
    copy.reset(tif_seekable(in));
    if (!copy) return nullptr;
    in = copy.get();
  }
  tif_file_t file;
  if (tif_open(&file, in, "rm")) return nullptr;
  tif_layout_t lay;
  bool native;
  if (tif_getlayout(file.tif, &lay, &native)) return nullptr;
  const lorq_scope_exit free_cmap([&lay] {
    for (uint16_t *m : lay.cmap) lorq_free(m);
  });
  if (!native) return tif_readrgba(&file, &lay);
  if (lay.palette && tif_getpalette(file.tif, &lay)) return nullptr;
  if (tif_checkraw(&file, lay)) return nullptr;
  image_ptr image(tif_create(file.tif, lay));
  if (!image) return nullptr;
  if ((lay.tiled ? tif_readtiles(&file, lay, image.get()) : tif_readstrips(&file, lay, image.get()))) return nullptr;
  if (lay.assoc && tif_unpremultiply(lay, image.get())) return nullptr;
  return image.release();
}

#endif  // LORQ_HAVE_LIBTIFF
