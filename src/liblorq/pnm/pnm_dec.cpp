// PNM decoder: bitmaps, greymaps and pixmaps in text and binary form, with
// wide (more than 16-bit) and signed samples.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/lorq_imgcod.h"
#include "base/lorq_owners.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"
#include "pnm/pnm_cod.h"

namespace {

// Bitmap data ending early (pnm_getdata).
constexpr int PNM_SHORT = -2;

// Results of the text number readers.
enum { PNM_TOK_OK = 0, PNM_TOK_BAD = -1, PNM_TOK_EOF = -2, PNM_TOK_BIG = -3 };

inline bool pnm_isspace(int c) { return c >= 0 && std::isspace(c); }
inline bool pnm_isdigit(int c) { return c >= '0' && c <= '9'; }

// Text character source: a "#" starts a comment that runs to the next line
// feed or carriage return; the comment and that line end are dropped.
int pnm_getc(lorq_stream_t *in) {
  for (;;) {
    int c = lorq_stream_getc(in);
    if (c != '#') return c;
    do {
      c = lorq_stream_getc(in);
    } while (c != EOF && c != '\n' && c != '\r');
    if (c == EOF) return EOF;
  }
}

// Reads a decimal number that must be followed by one white-space
// character, which is consumed.  With `sgnd`, an optional sign may precede
// the digits (a lone sign reads as 0).  A well-formed number whose magnitude
// exceeds 2^32 - 1 gives PNM_TOK_BIG.  Every malformed token consumes at least one character, so a
// caller that goes on reading always makes progress.  With `eofok`, digits
// that run up to the end of the data still make a number (the last sample of
// a text file without a final line end).
int pnm_getnum(lorq_stream_t *in, bool sgnd, bool eofok, long *val) {
  int c;
  do {
    c = pnm_getc(in);
  } while (pnm_isspace(c));
  if (c == EOF) return PNM_TOK_EOF;
  bool neg = false;
  bool hassign = false;
  if (sgnd && (c == '-' || c == '+')) {
    neg = (c == '-');
    hassign = true;
    c = pnm_getc(in);
  }
  uint64_t v = 0;
  bool any = false;
  bool big = false;
  while (pnm_isdigit(c)) {
    any = true;
    if (!big) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      big = v > 0xffffffffu;
    }
    c = pnm_getc(in);
  }
  if (c == EOF) {
    if (!(any && eofok)) return PNM_TOK_EOF;
  } else if (!pnm_isspace(c) || !(any || hassign)) {
    return PNM_TOK_BAD;
  }
  if (big) return PNM_TOK_BIG;
  *val = neg ? -static_cast<long>(v) : static_cast<long>(v);
  return PNM_TOK_OK;
}

int pnm_gethdr(lorq_stream_t *in, pnm_hdr_t *hdr) {
  int c0 = lorq_stream_getc(in);
  int c1 = lorq_stream_getc(in);
  if (c0 == EOF || c1 == EOF) return -1;
  hdr->magic = (c0 << 8) | c1;
  int type = pnm_type(hdr->magic);
  if (type == PNM_TYPE_INV) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: PNM magic number %c%c is not supported (P1 to P6)\n", c0, c1);
    return -1;
  }
  long width, height, maxval = 1;
  int r;
  // A token that is not a number, or the end of the data within the header.
  auto bad = [](int r, const char *what) {
    if (r == PNM_TOK_EOF)
      lorq_eprintf("error: the PNM header ends before its %s\n", what);
    else
      lorq_eprintf("error: the PNM header's %s is not a number\n", what);
    return -1;
  };
  if ((r = pnm_getnum(in, true, false, &width)) != PNM_TOK_OK ||
      (r = pnm_getnum(in, true, false, &height)) != PNM_TOK_OK) {
    if (r == PNM_TOK_BIG) {
      lorq_fail(LORQ_ERR_LIMIT, "error: image size too large\n");
      return -1;
    }
    return bad(r, "image size");
  }
  if (type != PNM_TYPE_PBM && (r = pnm_getnum(in, true, false, &maxval)) != PNM_TOK_OK) {
    if (r == PNM_TOK_BIG) {
      lorq_fail(LORQ_ERR_LIMIT, "error: maximum value too large\n");
      return -1;
    }
    return bad(r, "maximum value");
  }
  if (width > INT32_MAX || height > INT32_MAX || width < INT32_MIN || height < INT32_MIN) {
    lorq_fail(LORQ_ERR_LIMIT, "error: image size too large: %ld x %ld, more than 2^31 - 1 a side\n", width, height);
    return -1;
  }
  if (maxval > INT_MAX || maxval < -static_cast<long>(INT_MAX)) {
    lorq_fail(LORQ_ERR_LIMIT, "error: maximum value too large\n");
    return -1;
  }
  hdr->width = static_cast<int>(width);
  hdr->height = static_cast<int>(height);
  hdr->sgnd = maxval < 0;
  hdr->maxval = static_cast<int>(maxval < 0 ? -maxval : maxval);
  hdr->numcmpts = type == PNM_TYPE_PPM ? 3 : 1;
  return 0;
}

// Decoding state shared by the sample readers.
struct pnm_dec_t {
  lorq_stream_t *in;
  lorq_image_t *image;
  const pnm_hdr_t *hdr;
  int prec;
  int cps;        // bytes per binary sample
  bool truncated;  // grey or colour data ended early
};

// Binary greymap and pixmap samples are big-endian in (precision + 7) / 8
// bytes, as the image stores them; a stored sample keeps the low precision
// bits (two's complement within them for signed images, the same bits), so
// the file's bytes move into the components as they are, only the bits of
// the first byte above the precision cleared.


// Splits npix pixels of NC interleaved samples of CPS bytes into one run of
// stored samples per component.
template <int CPS, int NC>
void pnm_split_t(const unsigned char *src, size_t npix, unsigned char *const *dst, unsigned char topmask) {
  if (NC == 1 && topmask == 0xff) {
    std::memcpy(dst[0], src, npix * CPS);
    return;
  }
  unsigned char *d[NC];
  for (int c = 0; c < NC; ++c) d[c] = dst[c];
  for (size_t x = 0; x < npix; ++x) {
    for (int c = 0; c < NC; ++c) {
      d[c][0] = *src++ & topmask;
      for (int b = 1; b < CPS; ++b) d[c][b] = *src++;
      d[c] += CPS;
    }
  }
}

template <int NC>
void pnm_split_nc(const unsigned char *src, size_t npix, int cps, unsigned char *const *dst, unsigned char topmask) {
  switch (cps) {
    case 1: return pnm_split_t<1, NC>(src, npix, dst, topmask);
    case 2: return pnm_split_t<2, NC>(src, npix, dst, topmask);
    case 3: return pnm_split_t<3, NC>(src, npix, dst, topmask);
    default: return pnm_split_t<4, NC>(src, npix, dst, topmask);
  }
}

void pnm_split(const unsigned char *src, size_t npix, int numcmpts, int cps, unsigned char *const *dst,
               unsigned char topmask) {
  if (numcmpts == 3)
    pnm_split_nc<3>(src, npix, cps, dst, topmask);
  else
    pnm_split_nc<1>(src, npix, cps, dst, topmask);
}

// Reads up to n bytes (in pieces an int can count); returns the count read.
size_t pnm_readall(lorq_stream_t *in, unsigned char *buf, size_t n) {
  constexpr size_t piece = size_t{1} << 30;
  size_t done = 0;
  while (done < n) {
    const int k = static_cast<int>(std::min(piece, n - done));
    const int got = lorq_stream_read(in, buf + done, k);
    if (got > 0) done += static_cast<size_t>(got);
    if (got < k) break;
  }
  return done;
}

// Fills one piece of n pixels starting at column x0.  Returns 1 when the
// data ended (the piece holds zeros from there on), 0 normally, -1 on error.
int pnm_getpiece(pnm_dec_t &dec, const pnm_rowbufs_t &bufs, int n, unsigned char *bytes) {
  const int numcmpts = dec.hdr->numcmpts;
  const int sgnd = dec.hdr->sgnd;
  lorq_seqent_t *row[3] = {nullptr, nullptr, nullptr};
  for (int c = 0; c < numcmpts; ++c) row[c] = lorq_matrix_getref(bufs.get(c, n), 0, 0);
  const int type = pnm_type(dec.hdr->magic);
  const int fmt = pnm_fmt(dec.hdr->magic);

  if (type == PNM_TYPE_PBM) {
    if (fmt == PNM_FMT_BIN) {
      int nbytes = (n + 7) / 8;
      if (lorq_stream_read(dec.in, bytes, nbytes) != nbytes) return -1;
      for (int x = 0; x < n; ++x) row[0][x] = ((bytes[x >> 3] >> (7 - (x & 7))) & 1) ? 0 : 1;
    } else {
      for (int x = 0; x < n; ++x) {
        int c;
        do {
          c = pnm_getc(dec.in);
        } while (c != EOF && c != '0' && c != '1');
        if (c == EOF) return -1;
        row[0][x] = 1 - (c - '0');
      }
    }
    return 0;
  }

  // Text greymaps and pixmaps (binary ones go by strips).
  int done = n * numcmpts;  // samples filled
  for (int k = 0; k < n * numcmpts; ++k) {
    long v = 0;
    int r = pnm_getnum(dec.in, sgnd != 0, true, &v);
    if (r == PNM_TOK_EOF) {
      done = k;
      break;
    }
    // A malformed token gives the sample 0; reading goes on.
    row[k % numcmpts][k / numcmpts] = r == PNM_TOK_OK ? static_cast<lorq_seqent_t>(static_cast<uint32_t>(v)) : 0;
  }
  if (done == n * numcmpts) return 0;
  for (int k = done; k < n * numcmpts; ++k) row[k % numcmpts][k / numcmpts] = 0;
  return 1;
}

// Binary greymaps and pixmaps: strips of rows read at once, their samples
// split by rows shared among threads straight into the memory of the
// components, or into a strip per component that goes to its file in one
// transfer. The components read as zeros where nothing is stored, so data
// ending early leave zeros from there on.
int pnm_getstrips(pnm_dec_t &dec, int numthreads) {
  constexpr size_t budget = size_t{4} << 20;  // bytes of the file a strip holds
  const pnm_hdr_t &hdr = *dec.hdr;
  const int nc = hdr.numcmpts;
  const int cps = dec.cps;
  const size_t width = static_cast<size_t>(hdr.width);
  const size_t pixbytes = static_cast<size_t>(nc * cps);
  const size_t rowbytes = width * pixbytes;                        // in the file
  const size_t cmptrow = width * static_cast<size_t>(cps);         // in a component
  // Rows wider than the budget go a piece of `cols` pixels at a time, one
  // row a strip; narrower ones by strips of whole rows.
  const size_t cols = rowbytes > budget ? budget / pixbytes : width;
  const size_t strip = cols < width ? 1 : std::clamp<size_t>(budget / rowbytes, 1, static_cast<size_t>(hdr.height));
  const unsigned char topmask = pnm_topmask(dec.prec);
  using bytes_t = lorq::free_ptr<unsigned char>;
  bytes_t bytes(static_cast<unsigned char *>(lorq_alloc2(strip, cols * pixbytes)));
  if (!bytes) return -1;
  unsigned char *mem[3] = {nullptr, nullptr, nullptr};  // components in memory
  bytes_t strips[3];
  for (int c = 0; c < nc; ++c) {
    if ((mem[c] = lorq_image_cmptbytes(dec.image, c))) continue;
    strips[c].reset(static_cast<unsigned char *>(lorq_alloc2(strip, cols * static_cast<size_t>(cps))));
    if (!strips[c]) return -1;
  }
  for (size_t y0 = 0; y0 < static_cast<size_t>(hdr.height); y0 += strip) {
    const size_t rows = std::min(strip, static_cast<size_t>(hdr.height) - y0);
    for (size_t x0 = 0; x0 < width; x0 += cols) {
      const size_t n = std::min(cols, width - x0);  // pixels of each strip row
      const size_t filen = n * pixbytes, cmptn = n * static_cast<size_t>(cps);
      // Where the strip starts in a component: its rows follow each other
      // when they are whole (a piece is one row).
      const size_t start = y0 * cmptrow + x0 * static_cast<size_t>(cps);
      // Where row r of the strip goes in component c.
      auto dest = [&](int c, size_t r) {
        return mem[c] ? mem[c] + start + r * cmptrow : strips[c].get() + r * cmptn;
      };
      const size_t got = pnm_readall(dec.in, bytes.get(), rows * filen);
      const size_t full = got / filen;
      lorq_parallel_ranges(numthreads, full, std::max<size_t>(1, (size_t{64} << 10) / filen),
                           [&](size_t r0, size_t r1, int) {
                             for (size_t r = r0; r < r1; ++r) {
                               unsigned char *d[3] = {nullptr, nullptr, nullptr};
                               for (int c = 0; c < nc; ++c) d[c] = dest(c, r);
                               pnm_split(bytes.get() + r * filen, n, nc, cps, d, topmask);
                             }
                           });
      size_t stored = full;
      if (full < rows) {
        // The row the data end in: its whole samples, zeros after (a strip
        // buffer is cleared first; a component's memory holds zeros already).
        unsigned char *d[3] = {nullptr, nullptr, nullptr};
        for (int c = 0; c < nc; ++c) {
          d[c] = dest(c, full);
          if (!mem[c]) std::memset(d[c], 0, cmptn);
        }
        const unsigned char *p = bytes.get() + full * filen;
        const size_t samples = (got - full * filen) / static_cast<size_t>(cps);
        const size_t npix = samples / static_cast<size_t>(nc);
        pnm_split(p, npix, nc, cps, d, topmask);
        for (size_t k = npix * nc; k < samples; ++k) {
          unsigned char *s = d[k % nc] + npix * cps;
          const unsigned char *q = p + k * cps;
          s[0] = q[0] & topmask;
          for (int b = 1; b < cps; ++b) s[b] = q[b];
        }
        stored = full + 1;
        dec.truncated = true;
      }
      // The strips of components in files, each to its own file.
      // errno is per thread: the failure's reason is handed back.
      std::atomic<bool> failed{false};
      std::atomic<int> err{0};
      lorq_parallel_for(numthreads, static_cast<size_t>(nc), [&](size_t c, int) {
        errno = 0;
        if (!mem[c] && lorq_image_writecmptbytes(dec.image, static_cast<int>(c), static_cast<int64_t>(start),
                                                 strips[c].get(), stored * cmptn)) {
          err = errno;
          failed = true;
        }
      });
      if (failed) {
        errno = err;
        return -1;
      }
      if (dec.truncated) return 0;
    }
  }
  return 0;
}

int pnm_getdata(pnm_dec_t &dec) {
  // Failures: PNM_SHORT for bitmap data ending early, -1 otherwise.
  const pnm_hdr_t &hdr = *dec.hdr;
  // Binary grey and colour data go by strips, large ones with threads.
  constexpr int64_t threadsamples = int64_t{1} << 20;
  if (pnm_type(hdr.magic) != PNM_TYPE_PBM && pnm_fmt(hdr.magic) == PNM_FMT_BIN)
    return pnm_getstrips(dec, static_cast<int64_t>(hdr.width) * hdr.height * hdr.numcmpts >= threadsamples
                                  ? lorq_task_defaultthreads()
                                  : 1);
  pnm_rowbufs_t bufs;
  if (bufs.init(hdr.numcmpts, hdr.width)) return -1;
  lorq::free_ptr<unsigned char> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(bufs.cols) * hdr.numcmpts, dec.cps)));
  if (!bytes) return -1;
  for (int y = 0; y < hdr.height; ++y) {
    for (int x0 = 0; x0 < hdr.width; x0 += bufs.cols) {
      int n = hdr.width - x0 < bufs.cols ? hdr.width - x0 : bufs.cols;
      int r = pnm_getpiece(dec, bufs, n, bytes.get());
      if (r < 0) return PNM_SHORT;
      for (int c = 0; c < hdr.numcmpts; ++c) {
        if (lorq_image_writecmpt(dec.image, c, x0, y, n, 1, bufs.get(c, n))) return -1;
      }
      if (r > 0) {
        // The data ended: every sample not yet written is already 0.
        dec.truncated = true;
        return 0;
      }
    }
  }
  return 0;
}

// Where the length of the file is known, refuses a header that announces
// more samples than the file can hold, before the image is made.  Bitmap
// data must be complete: a bit a sample in binary form, a digit in text
// form.  Grey and colour data ending early are padded with zeros, so these
// are refused only when most of the data and more than PNM_SLACK bytes are
// missing; in text form each sample takes a digit and, but for the last, a
// separator.
int pnm_checkinput(lorq_stream_t *in, const pnm_hdr_t &hdr, int cps, uint64_t binsize) {
  constexpr uint64_t PNM_SLACK = uint64_t{16} << 20;
  const uint64_t w = static_cast<uint64_t>(hdr.width), h = static_cast<uint64_t>(hdr.height);
  const uint64_t n = w * h * static_cast<uint64_t>(hdr.numcmpts);
  const bool bin = pnm_fmt(hdr.magic) == PNM_FMT_BIN;
  if (pnm_type(hdr.magic) == PNM_TYPE_PBM)
    return lorq_imgcod_checkinput(in, "PNM", (w + 7) / 8 * h, bin ? (w + 7) / 8 * h : n,
                                  bin ? nullptr : "a plain bitmap takes a byte a sample");
  (void)cps;
  return lorq_imgcod_checkpadded(in, "PNM", binsize, bin ? binsize : 2 * n - 1, PNM_SLACK);
}

}  // namespace

lorq_image_t *pnm_decode(lorq_stream_t *in, const char *optstr) {
  if (optstr) lorq_eprintf("warning: ignoring options\n");

  pnm_hdr_t hdr;
  if (pnm_gethdr(in, &hdr)) return nullptr;
  if (hdr.width <= 0 || hdr.height <= 0) {
    lorq_eprintf("error: the PNM image size %d x %d is not positive\n", hdr.width, hdr.height);
    return nullptr;
  }
  if (hdr.maxval == 0) {
    lorq_eprintf("error: the PNM maximum value is 0 (it must be 1 or more, or -1 or less for signed samples)\n");
    return nullptr;
  }
  const int prec = pnm_maxvaltodepth(static_cast<unsigned long>(hdr.maxval));
  const int cps = (prec + 7) / 8;
  long size;
  if (__builtin_mul_overflow(static_cast<long>(hdr.width), static_cast<long>(hdr.height), &size) ||
      __builtin_mul_overflow(size, static_cast<long>(cps) * hdr.numcmpts, &size)) {
    lorq_fail(LORQ_ERR_LIMIT, "error: image size too large\n");
    return nullptr;
  }
  // The sample limit first, then what the file can hold.
  if (lorq_image_checksamples(static_cast<uint64_t>(hdr.width) * static_cast<uint64_t>(hdr.height) *
                              static_cast<uint64_t>(hdr.numcmpts)) ||
      pnm_checkinput(in, hdr, cps, static_cast<uint64_t>(size)))
    return nullptr;

  lorq_image_cmptparm_t parms[3];
  for (int c = 0; c < hdr.numcmpts; ++c) {
    parms[c].tlx = 0;
    parms[c].tly = 0;
    parms[c].hstep = 1;
    parms[c].vstep = 1;
    parms[c].width = hdr.width;
    parms[c].height = hdr.height;
    parms[c].prec = prec;
    parms[c].sgnd = hdr.sgnd;
  }
  lorq_image_t *image =
      lorq_imgcod_create("PNM", hdr.numcmpts, parms, hdr.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
  if (!image) return nullptr;
  if (hdr.numcmpts == 3) {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_RGB_R);
    lorq_image_setcmpttype(image, 1, LORQ_IMAGE_CT_RGB_G);
    lorq_image_setcmpttype(image, 2, LORQ_IMAGE_CT_RGB_B);
  } else {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_GRAY_Y);
  }

  pnm_dec_t dec{in, image, &hdr, prec, cps, false};
  errno = 0;
  if (const int r = pnm_getdata(dec)) {
    if (r == PNM_SHORT)
      lorq_eprintf("error: PNM bitmap data truncated\n");
    else
      lorq_imgcod_storefail("PNM");
    lorq_image_destroy(image);
    return nullptr;
  }
  if (dec.truncated) lorq_eprintf("warning: image data truncated\n");
  return image;
}

int pnm_validate(lorq_stream_t *in) {
  unsigned char buf[2];
  int n = lorq_stream_read(in, buf, 2);
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < 2) return -1;
  return buf[0] == 'P' && pnm_isdigit(buf[1]) ? 0 : -1;
}
