// TIFF encoder: grey or RGB with an optional opacity sample, contiguous,
// in strips, at the components' precision (1 to 32 bits, unsigned or
// signed), without compression or with LZW or Deflate, with the image's
// ICC profile.
#include "tif/tif_cod.h"

#include <cstdint>

#include "base/lorq_opts.h"

namespace {

struct tif_encopts_t {
  uint16_t compression = 8;  // a TIFF compression scheme: Deflate
};

// The values of the compression option and their TIFF schemes (none, LZW,
// Adobe Deflate).
constexpr const char *tif_comps[] = {"none", "lzw", "deflate", nullptr};
constexpr int tif_compids[] = {1, 5, 8};

const lorq_optrow_t tif_encrows[] = {
    lorq_optchoice("compression", tif_comps, tif_compids, lorq_optset<&tif_encopts_t::compression>),
};

}  // namespace

const std::span<const lorq_optrow_t> tif_enc_optrows(tif_encrows);

#if LORQ_HAVE_LIBTIFF

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/lorq_imgcod.h"
#include "base/lorq_imgprof.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_owners.h"

namespace {

static_assert(tif_compids[0] == COMPRESSION_NONE && tif_compids[1] == COMPRESSION_LZW &&
              tif_compids[2] == COMPRESSION_ADOBE_DEFLATE && tif_encopts_t{}.compression == COMPRESSION_ADOBE_DEFLATE);

using lorq::matrix_ptr;

// Packs n samples of `bps` bits into a row of the file, in the layout the
// decoder's reader expects: the 8-, 16-, 24- and 32-bit sizes in the
// machine's byte order, the others most significant bit first.
void tif_putsamples(const uint32_t *v, uint32_t n, int bps, unsigned char *row) {
  switch (bps) {
    case 8:
      for (uint32_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(v[i]);
      return;
    case 16:
      for (uint32_t i = 0; i < n; ++i) {
        const auto s = static_cast<uint16_t>(v[i]);
        std::memcpy(row + 2 * i, &s, 2);
      }
      return;
    case 32:
      std::memcpy(row, v, size_t{n} * 4);
      return;
    case 24:
      for (uint32_t i = 0; i < n; ++i) {
        unsigned char *p = row + 3 * i;
        const uint32_t x = v[i];
        const bool le = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
        p[le ? 0 : 2] = static_cast<unsigned char>(x);
        p[1] = static_cast<unsigned char>(x >> 8);
        p[le ? 2 : 0] = static_cast<unsigned char>(x >> 16);
      }
      return;
    default: {
      const uint64_t mask = (uint64_t{1} << bps) - 1;
      uint64_t acc = 0;
      int nbits = 0;
      for (uint32_t i = 0; i < n; ++i) {
        acc = (acc << bps) | (v[i] & mask);
        nbits += bps;
        while (nbits >= 8) {
          nbits -= 8;
          *row++ = static_cast<unsigned char>(acc >> nbits);
        }
        acc &= (uint64_t{1} << nbits) - 1;
      }
      if (nbits > 0) *row = static_cast<unsigned char>(acc << (8 - nbits));
      return;
    }
  }
}

// Writes the directory and the rows into `file`; 0 or -1.
int tif_putimage(tif_file_t *file, lorq_image_t *image, const lorq_imgcod_chans_t &ch, const tif_encopts_t &opts) {
  TIFF *tif = file->tif;
  const int c0 = ch.cmpts[0];
  const auto width = static_cast<uint32_t>(lorq_image_cmptwidth(image, c0));
  const auto height = static_cast<uint32_t>(lorq_image_cmptheight(image, c0));
  const int bps = ch.maxprec;
  const int spp = ch.numcmpts;
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, ch.sgnd ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ch.numchans == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, opts.compression);
  // Horizontal differencing helps the dictionary coders; libtiff offers it
  // for whole-byte samples.
  if (ok && opts.compression != COMPRESSION_NONE && (bps == 8 || bps == 16 || bps == 32))
    ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (ok && spp > ch.numchans) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  if (ok && clrspc != LORQ_CLRSPC_SRGB && clrspc != LORQ_CLRSPC_SGRAY) {
    // TIFF readers take data without a profile for sRGB.
    size_t icclen = 0;
    lorq::free_ptr<unsigned char> icc(lorq_image_geticc(image, &icclen));
    if (icc && icclen <= UINT32_MAX)
      ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icclen), icc.get());
    else
      lorq_eprintf("warning: inaccurate color\n");
  }
  if (ok) ok = TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  if (!ok) return tif_fail(file, "cannot write the directory");

  const tmsize_t rowsize = TIFFScanlineSize(tif);
  if (rowsize <= 0) return tif_fail(file, "bad row size");
  lorq::free_ptr<unsigned char> row(static_cast<unsigned char *>(lorq_calloc(static_cast<size_t>(rowsize), 1)));
  lorq::free_ptr<uint32_t> vals(
      static_cast<uint32_t *>(lorq_alloc2(size_t{width} * static_cast<size_t>(spp), sizeof(uint32_t))));
  matrix_ptr m[4];
  for (int i = 0; i < spp; ++i)
    if (!(m[i] = matrix_ptr(lorq_matrix_create(1, static_cast<int>(width))))) return -1;
  if (!row || !vals) return -1;
  for (uint32_t y = 0; y < height; ++y) {
    for (int i = 0; i < spp; ++i) {
      if (lorq_image_readcmpt(image, ch.cmpts[i], 0, static_cast<lorq_image_coord_t>(y),
                              static_cast<lorq_image_coord_t>(width), 1, m[i].get()))
        return -1;
      const lorq_seqent_t *r = lorq_matrix_getref(m[i].get(), 0, 0);
      uint32_t *v = vals.get() + i;
      // Signed samples keep their two's complement bits; narrower unsigned
      // components are scaled to the file's depth.
      for (uint32_t x = 0; x < width; ++x, v += spp)
        *v = ch.sgnd ? static_cast<uint32_t>(r[x]) : lorq_sample_rescale(static_cast<uint32_t>(r[x]), ch.precs[i], bps);
    }
    tif_putsamples(vals.get(), width * static_cast<uint32_t>(spp), bps, row.get());
    if (TIFFWriteScanline(tif, row.get(), y, 0) < 0) return tif_fail(file, "cannot write the image data");
  }
  if (!TIFFWriteDirectory(tif)) return tif_fail(file, "cannot write the directory");
  return 0;
}

}  // namespace

int tif_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  lorq_opts_t *o = lorq_opts_fromtext(optstr);
  if (!o) return -1;
  const int ret = tif_encodeopts(image, out, o);
  lorq_opts_destroy(o);
  return ret;
}

int tif_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *o) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  tif_encopts_t opts;
  if (lorq_opts_parse(tif_enc_optrows, o, &opts, LORQ_OPTS_SYNTAXPLAIN)) return -1;
  lorq_imgcod_chans_t ch;
  if (lorq_imgcod_getchans(image, "TIFF", true, &ch)) return -1;
  // Signed components of different precisions would need a sign-aware
  // scaling; such images are not written.
  for (int i = 0; i < ch.numcmpts; ++i)
    if (ch.sgnd && ch.precs[i] != ch.maxprec) {
      lorq_eprintf("error: The TIFF format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  // libtiff seeks back in what it writes, so the file is made in a
  // temporary file and then copied out.  Files that may pass 4 GiB are
  // written as BigTIFF.
  lorq::stream_ptr tmp(lorq_stream_tmpfile());
  if (!tmp) return -1;
  const uint64_t rawsize = static_cast<uint64_t>(lorq_image_cmptwidth(image, ch.cmpts[0])) *
                           static_cast<uint64_t>(lorq_image_cmptheight(image, ch.cmpts[0])) *
                           static_cast<uint64_t>(ch.numcmpts) * static_cast<uint64_t>(ch.maxprec) / 8;
  {
    tif_file_t file;
    if (tif_open(&file, tmp.get(), rawsize > (uint64_t{3} << 30) ? "w8" : "w")) return -1;
    if (tif_putimage(&file, image, ch, opts)) return -1;
  }
  if (lorq_stream_flush(tmp.get()) || lorq_stream_rewind(tmp.get())) return -1;
  if (lorq_stream_copy(out, tmp.get(), -1) || lorq_stream_flush(out)) return -1;
  return 0;
}

#endif  // LORQ_HAVE_LIBTIFF
