// PNM encoder: greymaps and pixmaps in binary (default) or text form.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_tvp.h"
#include "pnm/pnm_cod.h"

namespace {

struct pnm_encopts_t {
  int bin;  // 1: binary form, 0: text form
};

enum { PNM_OPT_TEXT = 0 };

const lorq_taginfo_t pnm_opttab[] = {
    {PNM_OPT_TEXT, "text"},
    {-1, nullptr},
};

int pnm_parseencopts(const char *optstr, pnm_encopts_t *opts) {
  opts->bin = 1;
  lorq_tvparser_t *tvp = lorq_tvparser_create(optstr ? optstr : "");
  if (!tvp) return -1;
  int r;
  while ((r = lorq_tvparser_next(tvp)) == 0) {
    switch (lorq_taginfo_nonull(lorq_taginfos_lookup(pnm_opttab, lorq_tvparser_gettag(tvp)))->id) {
      case PNM_OPT_TEXT:
        opts->bin = 0;
        break;
      default:
        lorq_eprintf("warning: ignoring invalid option %s\n", lorq_tvparser_gettag(tvp));
        break;
    }
  }
  if (r < 0) lorq_tvparser_badsyntax(tvp);
  lorq_tvparser_destroy(tvp);
  return r < 0 ? -1 : 0;
}

// Clips npix pixels to [minval, maxval] and writes them as big-endian
// binary samples; negative values in two's complement within the sample.
template <int CPS, int NC>
char *pnm_pack_t(char *p, int npix, const lorq_seqent_t *const *row, long minval, long maxval) {
  const uint64_t mask = static_cast<uint64_t>(maxval);
  for (int x = 0; x < npix; ++x) {
    for (int c = 0; c < NC; ++c) {
      long v = row[c][x];
      v = v > maxval ? maxval : v < minval ? minval : v;
      const uint64_t w = static_cast<uint64_t>(v) & mask;
      for (int b = CPS - 1; b >= 0; --b) *p++ = static_cast<char>((w >> (8 * b)) & 0xff);
    }
  }
  return p;
}

template <int NC>
char *pnm_pack_nc(char *p, int npix, int cps, const lorq_seqent_t *const *row, long minval, long maxval) {
  switch (cps) {
    case 1:
      return pnm_pack_t<1, NC>(p, npix, row, minval, maxval);
    case 2:
      return pnm_pack_t<2, NC>(p, npix, row, minval, maxval);
    case 3:
      return pnm_pack_t<3, NC>(p, npix, row, minval, maxval);
    default:
      return pnm_pack_t<4, NC>(p, npix, row, minval, maxval);
  }
}

// Formats v in decimal at p (no terminator); returns the length.
int pnm_fmtlong(char *p, long v) {
  char tmp[24];
  int n = 0;
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  int len = 0;
  if (v < 0) p[len++] = '-';
  while (n) p[len++] = tmp[--n];
  return len;
}

// Binary samples of many rows: strips of rows taken from the components in
// bulk, packed by rows shared among threads and written at once.
int pnm_putstrips(lorq_image_t *image, lorq_stream_t *out, int nc, const int *cmptnos, long width, long height,
                  int cps, long minval, long maxval, int numthreads) {
  const size_t rowbytes = static_cast<size_t>(width) * nc * cps;
  const int strip = static_cast<int>(std::clamp<size_t>((size_t{4} << 20) / rowbytes, 1, height));
  std::unique_ptr<char, decltype(&lorq_free)> bytes(
      static_cast<char *>(lorq_alloc2(static_cast<size_t>(strip), rowbytes)), lorq_free);
  if (!bytes) return -1;
  struct matrices {
    lorq_matrix_t *m[3] = {nullptr, nullptr, nullptr};
    ~matrices() {
      for (lorq_matrix_t *x : m)
        if (x) lorq_matrix_destroy(x);
    }
  } mats;
  for (int i = 0; i < nc; ++i)
    if (!(mats.m[i] = lorq_matrix_create(strip, static_cast<int>(width)))) return -1;
  for (long y0 = 0; y0 < height; y0 += strip) {
    const int rows = static_cast<int>(std::min<long>(strip, height - y0));
    for (int i = 0; i < nc; ++i) {
      if (lorq_matrix_resize(mats.m[i], rows, static_cast<int>(width)) ||
          lorq_image_readcmpt_threads(image, cmptnos[i], 0, static_cast<lorq_image_coord_t>(y0),
                                      static_cast<lorq_image_coord_t>(width), rows, mats.m[i], numthreads))
        return -1;
    }
    lorq_parallel_ranges(numthreads, static_cast<size_t>(rows), 16, [&](size_t r0, size_t r1, int) {
      for (size_t r = r0; r < r1; ++r) {
        const lorq_seqent_t *row[3] = {nullptr, nullptr, nullptr};
        for (int i = 0; i < nc; ++i) row[i] = lorq_matrix_getref(mats.m[i], static_cast<int>(r), 0);
        char *p = bytes.get() + r * rowbytes;
        if (nc == 3)
          pnm_pack_nc<3>(p, static_cast<int>(width), cps, row, minval, maxval);
        else
          pnm_pack_nc<1>(p, static_cast<int>(width), cps, row, minval, maxval);
      }
    });
    const int n = static_cast<int>(static_cast<size_t>(rows) * rowbytes);
    if (lorq_stream_write(out, bytes.get(), n) != n || lorq_stream_error(out)) return -1;
  }
  return lorq_stream_flush(out) ? -1 : 0;
}

}  // namespace

int pnm_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  pnm_encopts_t encopts;
  if (pnm_parseencopts(optstr, &encopts)) {
    lorq_eprintf("invalid PNM encoder options specified\n");
    return -1;
  }

  int cmptnos[3];
  int numcmpts;
  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      if (clrspc != LORQ_CLRSPC_SGRAY) lorq_eprintf("warning: inaccurate color\n");
      numcmpts = 1;
      cmptnos[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_GRAY_Y);
      break;
    case LORQ_CLRSPC_FAM_RGB:
      if (clrspc != LORQ_CLRSPC_SRGB) lorq_eprintf("warning: inaccurate color\n");
      numcmpts = 3;
      cmptnos[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_R);
      cmptnos[1] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_G);
      cmptnos[2] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_RGB_B);
      break;
    default:
      // Of unknown colour: written as grey or RGB where the components fit.
      if (!lorq_clrspc_isunknown(clrspc) || !(numcmpts = lorq_image_unknowncolorcmpts(image, cmptnos))) {
        lorq_eprintf("error: PNM output needs a grey or RGB image (the image's colour space is %s)\n",
                     lorq_clrspc_name(clrspc));
        lorq_eprintf("error: unsupported color space\n");
        return -1;
      }
      break;
  }
  for (int i = 0; i < numcmpts; ++i) {
    if (cmptnos[i] < 0) {
      lorq_eprintf("error: the image has no %s component for PNM output\n", lorq_clrspc_channame(clrspc, i));
      lorq_eprintf("error: missing color component\n");
      return -1;
    }
  }

  const int c0 = cmptnos[0];
  const long width = lorq_image_cmptwidth(image, c0);
  const long height = lorq_image_cmptheight(image, c0);
  const int prec = lorq_image_cmptprec(image, c0);
  const int sgnd = lorq_image_cmptsgnd(image, c0);
  for (int i = 0; i < numcmpts; ++i) {
    const int c = cmptnos[i];
    if (lorq_image_cmptwidth(image, c) != width || lorq_image_cmptheight(image, c) != height ||
        lorq_image_cmptprec(image, c) != prec || lorq_image_cmptsgnd(image, c) != sgnd ||
        lorq_image_cmpttlx(image, c) != lorq_image_cmpttlx(image, 0) ||
        lorq_image_cmpttly(image, c) != lorq_image_cmpttly(image, 0) ||
        lorq_image_cmpthstep(image, c) != lorq_image_cmpthstep(image, 0) ||
        lorq_image_cmptvstep(image, c) != lorq_image_cmptvstep(image, 0)) {
      lorq_eprintf("error: PNM output needs colour components alike in size, precision, signedness, position"
                   " and sampling\n");
      lorq_eprintf("The PNM format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  }
  if (prec < 1 || prec > 32 || width < 1 || height < 1) return -1;

  if (sgnd) {
    lorq_eprintf("warning: support for signed sample data requires use of nonstandard extension to PNM format\n");
    lorq_eprintf("You may not be able to read or correctly display the resulting PNM data with other software.\n");
  }

  const int magic = numcmpts == 1 ? (encopts.bin ? PNM_MAGIC_BINPGM : PNM_MAGIC_TXTPGM)
                                  : (encopts.bin ? PNM_MAGIC_BINPPM : PNM_MAGIC_TXTPPM);
  const long maxval = static_cast<long>((uint64_t{1} << prec) - 1);
  const long minval = -(maxval + 1);
  const int cps = (prec + 7) / 8;

  if (lorq_stream_putc(out, (magic >> 8) & 0xff) == EOF || lorq_stream_putc(out, magic & 0xff) == EOF) return -1;
  lorq_stream_printf(out, "\n%lu %lu\n%ld\n", static_cast<unsigned long>(width), static_cast<unsigned long>(height),
                     sgnd ? -maxval : maxval);
  if (lorq_stream_error(out)) return -1;

  if (encopts.bin && width * height * numcmpts >= (int64_t{1} << 20))
    return pnm_putstrips(image, out, numcmpts, cmptnos, width, height, cps, minval, maxval,
                         lorq_task_defaultthreads());

  pnm_rowbufs_t bufs;
  if (bufs.init(numcmpts, width)) return -1;
  // Room for one piece: binary samples, or text samples of at most 12
  // characters each (sign, ten digits and a space) plus line ends.
  const size_t persample = encopts.bin ? static_cast<size_t>(cps) : 13;
  std::unique_ptr<char, decltype(&lorq_free)> text(
      static_cast<char *>(lorq_alloc2(static_cast<size_t>(bufs.cols) * numcmpts, persample)), lorq_free);
  if (!text) return -1;

  for (long y = 0; y < height; ++y) {
    int linelen = 0;
    for (long x0 = 0; x0 < width; x0 += bufs.cols) {
      const int n = static_cast<int>(width - x0 < bufs.cols ? width - x0 : bufs.cols);
      const lorq_seqent_t *row[3] = {nullptr, nullptr, nullptr};
      for (int i = 0; i < numcmpts; ++i) {
        lorq_matrix_t *m = bufs.get(i, n);
        if (lorq_image_readcmpt(image, cmptnos[i], static_cast<lorq_image_coord_t>(x0),
                                static_cast<lorq_image_coord_t>(y), n, 1, m))
          return -1;
        row[i] = lorq_matrix_getref(m, 0, 0);
      }
      char *p = text.get();
      if (encopts.bin) {
        p = numcmpts == 3 ? pnm_pack_nc<3>(p, n, cps, row, minval, maxval)
                          : pnm_pack_nc<1>(p, n, cps, row, minval, maxval);
      } else {
        for (int x = 0; x < n; ++x) {
          for (int i = 0; i < numcmpts; ++i) {
            long v = row[i][x];
            if (v > maxval) v = maxval;
            if (v < minval) v = minval;
            char s[24];
            int len = 0;
            if (x0 + x > 0 || i > 0) s[len++] = ' ';
            len += pnm_fmtlong(s + len, v);
            if (linelen > 0 && linelen + len >= 80) {
              *p++ = '\n';
              linelen = 0;
            }
            for (int k = 0; k < len; ++k) *p++ = s[k];
            linelen += len;
          }
        }
      }
      if (lorq_stream_write(out, text.get(), static_cast<int>(p - text.get())) != p - text.get()) return -1;
    }
    if (!encopts.bin && lorq_stream_putc(out, '\n') == EOF) return -1;
    if (lorq_stream_error(out)) return -1;
  }
  return lorq_stream_flush(out) ? -1 : 0;
}
