// PNM decoder: bitmaps, greymaps and pixmaps in text and binary form, with
// wide (more than 16-bit) and signed samples.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_task.h"
#include "pnm/pnm_cod.h"

namespace {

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
  if (type == PNM_TYPE_INV) return -1;
  long width, height, maxval = 1;
  int r;
  if ((r = pnm_getnum(in, true, false, &width)) != PNM_TOK_OK ||
      (r = pnm_getnum(in, true, false, &height)) != PNM_TOK_OK) {
    if (r == PNM_TOK_BIG) lorq_eprintf("error: image size too large\n");
    return -1;
  }
  if (type != PNM_TYPE_PBM && (r = pnm_getnum(in, true, false, &maxval)) != PNM_TOK_OK) {
    if (r == PNM_TOK_BIG) lorq_eprintf("error: maximum value too large\n");
    return -1;
  }
  if (width > INT32_MAX || height > INT32_MAX || width < INT32_MIN || height < INT32_MIN) {
    lorq_eprintf("error: image size too large\n");
    return -1;
  }
  if (maxval > INT_MAX || maxval < -static_cast<long>(INT_MAX)) {
    lorq_eprintf("error: maximum value too large\n");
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

// Sign-extends the low `prec` bits of v when the image is signed.
inline lorq_seqent_t pnm_tosample(uint32_t v, int prec, int sgnd) {
  uint32_t mask = prec >= 32 ? 0xffffffffu : ((1u << prec) - 1);
  v &= mask;
  if (sgnd && prec < 32 && (v >> (prec - 1)) & 1) return static_cast<lorq_seqent_t>(static_cast<int64_t>(v) - (int64_t{1} << prec));
  return static_cast<lorq_seqent_t>(v);
}

// Converts npix pixels of big-endian binary samples into the rows.
template <int CPS, int NC>
void pnm_unpack_t(const unsigned char *p, int npix, lorq_seqent_t *const *row, int prec, int sgnd) {
  const uint32_t mask = (uint32_t{1} << prec) - 1;  // prec is at most 31
  const uint32_t sbit = sgnd ? uint32_t{1} << (prec - 1) : 0;
  lorq_seqent_t *r[NC];
  for (int c = 0; c < NC; ++c) r[c] = row[c];
  for (int x = 0; x < npix; ++x) {
    for (int c = 0; c < NC; ++c) {
      uint32_t v = 0;
      for (int b = 0; b < CPS; ++b) v = (v << 8) | *p++;
      v &= mask;
      // Sign extension from bit prec - 1 (nothing for unsigned samples).
      r[c][x] = static_cast<lorq_seqent_t>(v ^ sbit) - static_cast<lorq_seqent_t>(sbit);
    }
  }
}

template <int NC>
void pnm_unpack_nc(const unsigned char *p, int npix, int cps, lorq_seqent_t *const *row, int prec, int sgnd) {
  switch (cps) {
    case 1:
      return pnm_unpack_t<1, NC>(p, npix, row, prec, sgnd);
    case 2:
      return pnm_unpack_t<2, NC>(p, npix, row, prec, sgnd);
    case 3:
      return pnm_unpack_t<3, NC>(p, npix, row, prec, sgnd);
    default:
      return pnm_unpack_t<4, NC>(p, npix, row, prec, sgnd);
  }
}

void pnm_unpack(const unsigned char *p, int npix, int numcmpts, int cps, lorq_seqent_t *const *row, int prec,
                int sgnd) {
  if (numcmpts == 3)
    pnm_unpack_nc<3>(p, npix, cps, row, prec, sgnd);
  else
    pnm_unpack_nc<1>(p, npix, cps, row, prec, sgnd);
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

  int done = n * numcmpts;  // samples filled
  if (fmt == PNM_FMT_BIN) {
    const int want = n * numcmpts * dec.cps;
    int got = lorq_stream_read(dec.in, bytes, want);
    if (got < 0) got = 0;
    done = got / dec.cps;
    const int npix = done / numcmpts;
    pnm_unpack(bytes, npix, numcmpts, dec.cps, row, dec.prec, sgnd);
    // The samples of a last, incomplete pixel.
    const unsigned char *p = bytes + static_cast<size_t>(npix) * numcmpts * dec.cps;
    for (int k = npix * numcmpts; k < done; ++k) {
      uint32_t v = 0;
      for (int b = 0; b < dec.cps; ++b) v = (v << 8) | *p++;
      row[k % numcmpts][k / numcmpts] = pnm_tosample(v, dec.prec, sgnd);
    }
  } else {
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
  }
  if (done == n * numcmpts) return 0;
  for (int k = done; k < n * numcmpts; ++k) row[k % numcmpts][k / numcmpts] = 0;
  return 1;
}

// Binary greymaps and pixmaps of many samples: strips of rows read at once,
// their samples converted by rows shared among threads and stored in the
// components in bulk. Data ending early leaves zeros from there on.
int pnm_getstrips(pnm_dec_t &dec, int numthreads) {
  const pnm_hdr_t &hdr = *dec.hdr;
  const int nc = hdr.numcmpts;
  const size_t rowbytes = static_cast<size_t>(hdr.width) * nc * dec.cps;
  const int strip = static_cast<int>(std::clamp<size_t>((size_t{4} << 20) / rowbytes, 1, hdr.height));
  std::unique_ptr<unsigned char, decltype(&lorq_free)> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(strip), rowbytes)), lorq_free);
  if (!bytes) return -1;
  struct matrices {
    lorq_matrix_t *m[3] = {nullptr, nullptr, nullptr};
    ~matrices() {
      for (lorq_matrix_t *x : m)
        if (x) lorq_matrix_destroy(x);
    }
  } mats;
  for (int c = 0; c < nc; ++c)
    if (!(mats.m[c] = lorq_matrix_create(strip, hdr.width))) return -1;
  for (int y0 = 0; y0 < hdr.height; y0 += strip) {
    const int rows = std::min(strip, hdr.height - y0);
    const size_t want = static_cast<size_t>(rows) * rowbytes;
    int got = lorq_stream_read(dec.in, bytes.get(), static_cast<int>(want));
    if (got < 0) got = 0;
    const int full = static_cast<int>(static_cast<size_t>(got) / rowbytes);
    lorq_parallel_ranges(numthreads, static_cast<size_t>(full), 16, [&](size_t r0, size_t r1, int) {
      for (size_t r = r0; r < r1; ++r) {
        lorq_seqent_t *row[3] = {nullptr, nullptr, nullptr};
        for (int c = 0; c < nc; ++c) row[c] = lorq_matrix_getref(mats.m[c], static_cast<int>(r), 0);
        pnm_unpack(bytes.get() + r * rowbytes, hdr.width, nc, dec.cps, row, dec.prec, hdr.sgnd);
      }
    });
    int stored = full;
    if (full < rows) {
      // The row the data ends in: its whole pixels, the samples of a last
      // incomplete one, zeros after.
      lorq_seqent_t *row[3] = {nullptr, nullptr, nullptr};
      for (int c = 0; c < nc; ++c) {
        row[c] = lorq_matrix_getref(mats.m[c], full, 0);
        for (int x = 0; x < hdr.width; ++x) row[c][x] = 0;
      }
      const unsigned char *p = bytes.get() + static_cast<size_t>(full) * rowbytes;
      const int done = static_cast<int>((static_cast<size_t>(got) - static_cast<size_t>(full) * rowbytes) / dec.cps);
      const int npix = done / nc;
      pnm_unpack(p, npix, nc, dec.cps, row, dec.prec, hdr.sgnd);
      p += static_cast<size_t>(npix) * nc * dec.cps;
      for (int k = npix * nc; k < done; ++k) {
        uint32_t v = 0;
        for (int b = 0; b < dec.cps; ++b) v = (v << 8) | *p++;
        row[k % nc][k / nc] = pnm_tosample(v, dec.prec, hdr.sgnd);
      }
      stored = full + 1;
      dec.truncated = true;
    }
    for (int c = 0; c < nc; ++c) {
      if (lorq_matrix_resize(mats.m[c], stored, hdr.width) ||
          lorq_image_writecmpt_threads(dec.image, c, 0, y0, hdr.width, stored, mats.m[c], numthreads))
        return -1;
      lorq_matrix_resize(mats.m[c], strip, hdr.width);
    }
    if (dec.truncated) return 0;
  }
  return 0;
}

int pnm_getdata(pnm_dec_t &dec) {
  const pnm_hdr_t &hdr = *dec.hdr;
  // Large binary grey and colour data go by strips, with threads.
  constexpr int64_t stripsamples = int64_t{1} << 20;
  if (pnm_type(hdr.magic) != PNM_TYPE_PBM && pnm_fmt(hdr.magic) == PNM_FMT_BIN &&
      static_cast<int64_t>(hdr.width) * hdr.height * hdr.numcmpts >= stripsamples)
    return pnm_getstrips(dec, lorq_task_defaultthreads());
  pnm_rowbufs_t bufs;
  if (bufs.init(hdr.numcmpts, hdr.width)) return -1;
  std::unique_ptr<unsigned char, decltype(&lorq_free)> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(bufs.cols) * hdr.numcmpts, dec.cps)),
      lorq_free);
  if (!bytes) return -1;
  for (int y = 0; y < hdr.height; ++y) {
    for (int x0 = 0; x0 < hdr.width; x0 += bufs.cols) {
      int n = hdr.width - x0 < bufs.cols ? hdr.width - x0 : bufs.cols;
      int r = pnm_getpiece(dec, bufs, n, bytes.get());
      if (r < 0) return -1;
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

}  // namespace

lorq_image_t *pnm_decode(lorq_stream_t *in, const char *optstr) {
  if (optstr) lorq_eprintf("warning: ignoring options\n");

  pnm_hdr_t hdr;
  if (pnm_gethdr(in, &hdr)) return nullptr;
  if (hdr.maxval == 0 || hdr.width <= 0 || hdr.height <= 0) return nullptr;
  const int prec = pnm_maxvaltodepth(static_cast<unsigned long>(hdr.maxval));
  const int cps = (prec + 7) / 8;
  long size;
  if (__builtin_mul_overflow(static_cast<long>(hdr.width), static_cast<long>(hdr.height), &size) ||
      __builtin_mul_overflow(size, static_cast<long>(cps) * hdr.numcmpts, &size)) {
    lorq_eprintf("error: image size too large\n");
    return nullptr;
  }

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
      lorq_image_create(hdr.numcmpts, parms, hdr.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
  if (!image) return nullptr;
  if (hdr.numcmpts == 3) {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_RGB_R);
    lorq_image_setcmpttype(image, 1, LORQ_IMAGE_CT_RGB_G);
    lorq_image_setcmpttype(image, 2, LORQ_IMAGE_CT_RGB_B);
  } else {
    lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_GRAY_Y);
  }

  pnm_dec_t dec{in, image, &hdr, prec, cps, false};
  if (pnm_getdata(dec)) {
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
