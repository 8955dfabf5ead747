// PNM encoder: greymaps and pixmaps in binary (default) or text form.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/lorq_owners.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"
#include "base/lorq_opts.h"
#include "pnm/pnm_cod.h"
#include "base/lorq_imgcod.h"

namespace {

struct pnm_encopts_t {
  int bin = 1;  // 1: binary form, 0: text form
};

int store_text(void *rec, const lorq_optarg_t *) {
  static_cast<pnm_encopts_t *>(rec)->bin = 0;
  return 0;
}

const lorq_optrow_t pnm_encrows[] = {lorq_optflag("text", store_text)};

// Binary samples are written as the image stores them: big-endian in
// (precision + 7) / 8 bytes holding the low precision bits, negative values
// in two's complement within them. Every value a component holds lies in
// the range written, so the stored bytes go out as they are, only the bits
// of the first byte above the precision cleared.


// Interleaves npix pixels from NC runs of stored samples of CPS bytes.
template <int CPS, int NC>
void pnm_merge_t(unsigned char *dst, size_t npix, const unsigned char *const *src, unsigned char topmask) {
  // A single component with no bits to clear is already laid out as the file wants it, so the run
  // is copied whole.
  if (NC == 1 && topmask == 0xff) {
    std::memcpy(dst, src[0], npix * CPS);
    return;
  }
  // Local copies walk through the runs, leaving the caller's pointers where they were.
  const unsigned char *s[NC];
  for (int c = 0; c < NC; ++c) s[c] = src[c];
  // Each turn writes NC * CPS bytes, six for three components of two bytes. Only a sample's first
  // byte is masked, since the bits above the precision lie there.
  for (size_t x = 0; x < npix; ++x) {
    for (int c = 0; c < NC; ++c) {
      *dst++ = s[c][0] & topmask;
      for (int b = 1; b < CPS; ++b) *dst++ = s[c][b];
      s[c] += CPS;
    }
  }
}

// Turns the run-time sample size into a template argument, so the loops of pnm_merge_t have fixed
// counts. The default stands for 4 bytes: pnm_encode admits precisions of 1 to 32, hence sizes of
// 1 to 4.
template <int NC>
void pnm_merge_nc(unsigned char *dst, size_t npix, int cps, const unsigned char *const *src, unsigned char topmask) {
  switch (cps) {
    case 1: return pnm_merge_t<1, NC>(dst, npix, src, topmask);
    case 2: return pnm_merge_t<2, NC>(dst, npix, src, topmask);
    case 3: return pnm_merge_t<3, NC>(dst, npix, src, topmask);
    default: return pnm_merge_t<4, NC>(dst, npix, src, topmask);
  }
}

// Formats v in decimal at p (no terminator); returns the length.
int pnm_fmtlong(char *p, long v) {
  // Digits come out lowest first and are copied back in reverse: -120 leaves 0, 2, 1 here, then a
  // minus sign and 120 at p, length 4.
  char tmp[24];
  int n = 0;
  // The magnitude is taken in unsigned arithmetic because that of the smallest long does not fit
  // in a long.
  unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  // The test comes last so that zero still yields one digit.
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  int len = 0;
  if (v < 0) p[len++] = '-';
  while (n) p[len++] = tmp[--n];
  return len;
}

// -1 after saying that memory ran out.
int pnm_nomem() {
  lorq_fail(LORQ_ERR_NOMEM, "error: out of memory writing the PNM image\n");
  return -1;
}

// Writes n bytes (in pieces an int can count); 0, or -1 on failure.
int pnm_writeall(lorq_stream_t *out, const unsigned char *buf, size_t n) {
  // 2.5 GiB go out as two pieces of 1 GiB and one of half that; with n at 0 nothing is written and
  // the result is 0.
  constexpr size_t piece = size_t{1} << 30;
  for (size_t done = 0; done < n;) {
    const int k = static_cast<int>(std::min(piece, n - done));
    if (lorq_stream_write(out, buf + done, k) != k) return -1;
    done += static_cast<size_t>(k);
  }
  return 0;
}

// Binary samples: strips of rows interleaved by rows shared among threads,
// straight from the memory of the components or from a strip per component
// read from its file in one transfer, and written at once.
int pnm_putstrips(lorq_image_t *image, lorq_stream_t *out, int nc, const int *cmptnos, long width, long height,
                  int cps, int prec, int numthreads) {
  constexpr size_t budget = size_t{4} << 20;  // bytes of output a strip holds
  const size_t cmptrow = static_cast<size_t>(width) * static_cast<size_t>(cps);  // in a component
  const size_t rowbytes = cmptrow * static_cast<size_t>(nc);                      // in the file
  const size_t pixbytes = static_cast<size_t>(nc * cps);
  // Rows wider than the budget go a piece of `cols` pixels at a time, one
  // row a strip; narrower ones by strips of whole rows.
  const size_t cols = rowbytes > budget ? budget / pixbytes : static_cast<size_t>(width);
  const size_t strip = cols < static_cast<size_t>(width)
                           ? 1
                           : std::clamp<size_t>(budget / rowbytes, 1, static_cast<size_t>(height));
  const size_t piecebytes = cols * pixbytes;  // of a strip row in the file
  const unsigned char topmask = pnm_topmask(prec);
  using bytes_t = lorq::free_ptr<unsigned char>;
  bytes_t bytes(static_cast<unsigned char *>(lorq_alloc2(strip, piecebytes)));
  if (!bytes) return pnm_nomem();
  const unsigned char *mem[3] = {nullptr, nullptr, nullptr};  // components in memory
  bytes_t strips[3];
  for (int i = 0; i < nc; ++i) {
    if ((mem[i] = lorq_image_cmptbytes(image, cmptnos[i]))) continue;
    strips[i].reset(static_cast<unsigned char *>(lorq_alloc2(strip, cols * static_cast<size_t>(cps))));
    if (!strips[i]) return pnm_nomem();
  }
  for (size_t y0 = 0; y0 < static_cast<size_t>(height); y0 += strip) {
    const size_t rows = std::min(strip, static_cast<size_t>(height) - y0);
    for (size_t x0 = 0; x0 < static_cast<size_t>(width); x0 += cols) {
      const size_t n = std::min(cols, static_cast<size_t>(width) - x0);  // pixels of each strip row
      const size_t cmptn = n * static_cast<size_t>(cps), filen = n * pixbytes;
      // Where the strip starts in a component: its rows follow each other
      // when they are whole (a piece is one row).
      const size_t start = y0 * cmptrow + x0 * static_cast<size_t>(cps);
      // The strips of components in files, each from its own file.
      std::atomic<bool> failed{false};
      std::atomic<int> err{0};
      lorq_parallel_for(numthreads, static_cast<size_t>(nc), [&](size_t i, int) {
        errno = 0;
        if (!mem[i] && lorq_image_readcmptbytes(image, cmptnos[i], static_cast<int64_t>(start), strips[i].get(),
                                                rows * cmptn)) {
          err = errno;
          failed = true;
        }
      });
      if (failed) {
        lorq_fail(LORQ_ERR_IO, "error: cannot read the temporary sample file of the image: %s\n",
                  err ? std::strerror(err) : "data missing");
        return -1;
      }
      lorq_parallel_ranges(numthreads, rows, std::max<size_t>(1, (size_t{64} << 10) / filen),
                           [&](size_t r0, size_t r1, int) {
                             for (size_t r = r0; r < r1; ++r) {
                               const unsigned char *src[3] = {nullptr, nullptr, nullptr};
                               for (int i = 0; i < nc; ++i)
                                 src[i] = mem[i] ? mem[i] + start + r * cmptrow : strips[i].get() + r * cmptn;
                               unsigned char *dst = bytes.get() + r * filen;
                               if (nc == 3)
                                 pnm_merge_nc<3>(dst, n, cps, src, topmask);
                               else
                                 pnm_merge_nc<1>(dst, n, cps, src, topmask);
                             }
                           });
      if (pnm_writeall(out, bytes.get(), rows * filen) || lorq_stream_error(out)) return -1;
    }
  }
  return lorq_stream_flush(out) ? -1 : 0;
}

// Encodes with samples of at most maxprec bits.
int pnm_encode_upto(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts, int maxprec) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  pnm_encopts_t encopts;
  if (lorq_opts_parse(pnm_encrows, opts, &encopts, LORQ_OPTS_SYNTAXAT)) {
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
        lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported color space\n");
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
      lorq_eprintf("error: The PNM format cannot be used to represent an image with this geometry.\n");
      return -1;
    }
  }
  if (prec > maxprec) {
    lorq_eprintf("error: PNM holds at most %d bits a sample (the image has %d); use %s\n", maxprec, prec,
                 lorq_imgcod_deepfmts(numcmpts, prec));
    return -1;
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

  if (encopts.bin)
    return pnm_putstrips(image, out, numcmpts, cmptnos, width, height, cps, prec,
                         width * height * numcmpts >= (int64_t{1} << 20) ? lorq_task_defaultthreads() : 1);

  pnm_rowbufs_t bufs;
  if (bufs.init(numcmpts, width)) return pnm_nomem();
  // Room for one piece of text samples of at most 12 characters each (sign,
  // ten digits and a space) plus line ends.
  lorq::free_ptr<char> text(
      static_cast<char *>(lorq_alloc2(static_cast<size_t>(bufs.cols) * numcmpts, 13)));
  if (!text) return pnm_nomem();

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
      if (lorq_stream_write(out, text.get(), static_cast<int>(p - text.get())) != p - text.get()) return -1;
    }
    if (lorq_stream_putc(out, '\n') == EOF) return -1;
    if (lorq_stream_error(out)) return -1;
  }
  return lorq_stream_flush(out) ? -1 : 0;
}

}  // namespace

// Other programs read at most 16 bits a sample (a maximum value up to 65535).
int pnm_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts) {
  return pnm_encode_upto(image, out, opts, 16);
}

int pnm_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return -1;
  const int ret = pnm_encode_upto(image, out, opts, 16);
  lorq_opts_destroy(opts);
  return ret;
}

int pnm_encode_deep(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return -1;
  const int ret = pnm_encode_upto(image, out, opts, 32);
  lorq_opts_destroy(opts);
  return ret;
}

const std::span<const lorq_optrow_t> pnm_enc_optrows(pnm_encrows);
