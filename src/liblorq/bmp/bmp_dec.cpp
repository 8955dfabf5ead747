// BMP decoder: the bitmaps other software writes.  Information headers of
// 12 (OS/2 1.x), 16 to 64 (OS/2 2.x), 40, 52, 56, 108 and 124 bytes;
// palette images of 1, 2, 4 and 8 bits, uncompressed or run-length coded
// (RLE4, RLE8); 16- and 32-bit pixels split by bit fields (or the default
// 5-5-5 and 8-8-8 layouts), with an alpha field as an opacity component;
// 24-bit pixels; rows bottom-up or top-down; an embedded ICC profile as the
// image's colour.  Rows move through the image a piece at a time: memory
// does not grow with the file.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/lorq_imgcod.h"
#include "base/lorq_owners.h"
#include "base/lorq_imgprof.h"
#include "bmp/bmp_cod.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"

namespace {

// Embedded profiles larger than this are not read.
constexpr uint32_t BMP_MAXPROFSIZE = 64u << 20;

// Pixels of a run-length coded bitmap that may lie beyond what its data
// code with runs (left by moves or an early end of the bitmap).
constexpr uint64_t BMP_RLESLACK = uint64_t{1} << 22;

// Samples of the blocks in which the rows after the end of run-length data
// are written.
constexpr int BMP_FILLMAX = 1 << 16;

struct bmp_infodel_t {
  void operator()(bmp_info_t *p) const { bmp_info_destroy(p); }
};
using bmp_infoptr_t = std::unique_ptr<bmp_info_t, bmp_infodel_t>;
struct bmp_free_t {
  void operator()(void *p) const { lorq_free(p); }
};
template <typename T>
using bmp_buf_t = std::unique_ptr<T, bmp_free_t>;

inline uint32_t bmp_le(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Refuses a kind of BMP data that is not decoded: the banner, what it is,
// and the common error line.
void bmp_refuse(const char *what, uint32_t val) {
  lorq_eprintf(
      "THE BMP FORMAT IS NOT FULLY SUPPORTED!\n"
      "THAT IS, THE LORQ SOFTWARE CANNOT DECODE ALL TYPES OF BMP DATA.\n"
      "IF YOU HAVE ANY PROBLEMS, PLEASE TRY CONVERTING YOUR IMAGE DATA\n"
      "TO THE PNM FORMAT, AND USING THIS FORMAT INSTEAD.\n");
  lorq_fail(LORQ_ERR_UNSUPPORTED, "error: BMP %s %lu is not supported\n", what, static_cast<unsigned long>(val));
  lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported BMP encoding\n");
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

// Reads n bytes into buf, or drops them when buf is null; -1 if the data
// end first.
int bmp_read(lorq_stream_t *in, unsigned char *buf, uint64_t n) {
  unsigned char tmp[1024];
  while (n > 0) {
    const int k = n < sizeof tmp ? static_cast<int>(n) : static_cast<int>(sizeof tmp);
    if (lorq_stream_read(in, buf ? buf : tmp, k) != k) return -1;
    if (buf) buf += k;
    n -= static_cast<uint64_t>(k);
  }
  return 0;
}
int bmp_skip(lorq_stream_t *in, uint64_t n) { return bmp_read(in, nullptr, n); }

// Reads the information header, its bit fields and the palette that
// follows.  Returns null after a message; *refused tells a kind of file
// that is not decoded (its message printed) from a damaged one.
bmp_info_t *bmp_getinfo(lorq_stream_t *in, const bmp_hdr_t &hdr, bool *refused) {
  *refused = false;
  bmp_infoptr_t info(bmp_info_create());
  if (!info) return nullptr;
  if (bmp_getint(in, 4, &info->len)) return nullptr;
  const uint32_t len = info->len;
  const bool windows = len == 40 || len == 52 || len == 56 || len == 108 || len == 124;
  if (len == 12) {
    info->os2 = 1;
  } else if (!windows && len >= 16 && len <= 64) {
    info->os2 = 2;
  } else if (!windows) {
    bmp_refuse("header length", len);
    *refused = true;
    return nullptr;
  }
  // Fields the header does not reach stay zero.
  unsigned char b[BMP_MAXINFOLEN - 4] = {};
  if (lorq_stream_read(in, b, static_cast<int>(len - 4)) != static_cast<int>(len - 4)) return nullptr;
  int32_t height;
  if (info->os2 == 1) {
    info->width = static_cast<int16_t>(bmp_le(b, 2));
    height = static_cast<int16_t>(bmp_le(b + 2, 2));
    info->numplanes = static_cast<uint16_t>(bmp_le(b + 4, 2));
    info->depth = static_cast<uint16_t>(bmp_le(b + 6, 2));
  } else {
    info->width = static_cast<int32_t>(bmp_le(b, 4));
    height = static_cast<int32_t>(bmp_le(b + 4, 4));
    info->numplanes = static_cast<uint16_t>(bmp_le(b + 8, 2));
    info->depth = static_cast<uint16_t>(bmp_le(b + 10, 2));
    info->enctype = bmp_le(b + 12, 4);
    info->siz = bmp_le(b + 16, 4);
    info->hres = static_cast<int32_t>(bmp_le(b + 20, 4));
    info->vres = static_cast<int32_t>(bmp_le(b + 24, 4));
    info->numcolors = static_cast<int32_t>(bmp_le(b + 28, 4));
    info->mincolors = static_cast<int32_t>(bmp_le(b + 32, 4));
  }
  info->palentlen = info->os2 == 1 ? 3 : BMP_PALENTLEN;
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

  const uint32_t enc = info->enctype;
  if (info->os2 == 2 && enc > BMP_ENC_RLE4) {
    bmp_refuse("OS/2 compression", enc);
    *refused = true;
    return nullptr;
  }
  if (enc == BMP_ENC_BITFIELDS || enc == BMP_ENC_ALPHABITFIELDS) {
    if (len == 40) {
      // The fields follow the header.
      info->masklen = enc == BMP_ENC_BITFIELDS ? 12 : 16;
      unsigned char m[16];
      if (lorq_stream_read(in, m, static_cast<int>(info->masklen)) != static_cast<int>(info->masklen)) return nullptr;
      for (uint32_t i = 0; i < info->masklen / 4; ++i) info->masks[i] = bmp_le(m + 4 * i, 4);
    } else {
      for (int i = 0; i < 4; ++i) info->masks[i] = bmp_le(b + 36 + 4 * i, 4);
      if (len < 56) info->masks[3] = 0;
    }
  }
  if (len >= 108) info->cstype = bmp_le(b + 52, 4);
  if (len >= 124) {
    info->profoff = bmp_le(b + 108, 4);
    info->profsize = bmp_le(b + 112, 4);
  }

  // Without a colour count, a palette image has the full palette of its
  // depth, as far as the space before the pixel data holds it.
  const uint64_t hdrend = uint64_t{BMP_HDRLEN} + len + info->masklen;
  if (info->depth <= 8 && info->numcolors == 0) {
    const uint64_t room = hdr.off > hdrend ? (hdr.off - hdrend) / static_cast<uint64_t>(info->palentlen) : 0;
    const uint64_t full = uint64_t{1} << info->depth;
    info->numcolors = static_cast<int32_t>(room < full ? room : full);
  }

  // Only the entries an 8-bit index can reach are kept; the others are
  // read over, so that a huge count costs no memory.
  info->numpalents = info->numcolors < BMP_MAXPALENTS ? info->numcolors : BMP_MAXPALENTS;
  if (info->numpalents > 0) {
    info->palents = static_cast<bmp_palent_t *>(lorq_alloc2(info->numpalents, sizeof(bmp_palent_t)));
    if (!info->palents) return nullptr;
    unsigned char pal[BMP_PALENTLEN * BMP_MAXPALENTS];
    const int n = info->numpalents * info->palentlen;
    if (lorq_stream_read(in, pal, n) != n) return nullptr;
    for (int i = 0; i < info->numpalents; ++i) {
      bmp_palent_t &e = info->palents[i];
      const unsigned char *p = pal + info->palentlen * i;
      e.blu = p[0];
      e.grn = p[1];
      e.red = p[2];
      e.res = info->palentlen > 3 ? p[3] : 0;
    }
  }
  const uint64_t extra = static_cast<uint64_t>(info->numcolors - info->numpalents) * info->palentlen;
  if (bmp_skip(in, extra)) return nullptr;
  return info.release();
}

// How pixels of 16 and 32 bits split into channels: per channel (red,
// green, blue, alpha) its field's mask, position and width, and the
// precision of its component.
struct bmp_fields_t {
  uint32_t mask[4] = {};
  int shift[4] = {}, bits[4] = {}, prec[4] = {};
  bool alpha = false;       // an opacity component
  bool maybealpha = false;  // opacity kept only if some pixel has any
  bool tab[4] = {};         // widened through `wide`
  uint16_t wide[4][256];

  // A field's value v widened to the component's precision by repeating
  // its bits, as other readers do.
  uint32_t widen(int c, uint32_t v) const {
    uint32_t r = 0;
    for (int have = 0; have < prec[c]; have += bits[c]) {
      const int sh = prec[c] - have - bits[c];
      r |= sh >= 0 ? v << sh : v >> -sh;
    }
    return r;
  }

  // Tables for the fields of up to 8 bits that are widened.
  void settables() {
    for (int c = 0; c < 4; ++c) {
      tab[c] = bits[c] > 0 && bits[c] < prec[c] && bits[c] <= 8;
      if (tab[c])
        for (uint32_t v = 0; v < (1u << bits[c]); ++v) wide[c][v] = static_cast<uint16_t>(widen(c, v));
    }
  }

  uint32_t get(int c, uint32_t px) const {
    const uint32_t v = (px & mask[c]) >> shift[c];
    if (tab[c]) return wide[c][v];
    if (bits[c] == prec[c] || bits[c] == 0) return v;
    return widen(c, v);
  }
};

// Sets up the fields of a 16- or 32-bit file; -1 after a message for
// fields that overlap, have gaps, or are wider than 16 bits.
int bmp_getfields(const bmp_info_t &info, bmp_fields_t *f) {
  const bool given = info.enctype == BMP_ENC_BITFIELDS || info.enctype == BMP_ENC_ALPHABITFIELDS;
  if (given) {
    for (int c = 0; c < 4; ++c) f->mask[c] = info.masks[c];
  } else if (info.depth == 16) {
    f->mask[0] = 0x7c00;
    f->mask[1] = 0x03e0;
    f->mask[2] = 0x001f;
  } else {
    f->mask[0] = 0xff0000;
    f->mask[1] = 0x00ff00;
    f->mask[2] = 0x0000ff;
    // A 40-byte header has no place for an alpha field; files with one
    // use the fourth byte for opacity when any pixel sets it.
    if (info.len == 40) {
      f->mask[3] = 0xff000000;
      f->maybealpha = true;
    }
  }
  if (info.depth == 16)
    for (uint32_t &m : f->mask) m &= 0xffff;
  uint32_t seen = 0;
  int widest = 0;
  bool equal = true;
  for (int c = 0; c < 4; ++c) {
    const uint32_t m = f->mask[c];
    if (!m) continue;
    f->shift[c] = __builtin_ctz(m);
    f->bits[c] = __builtin_popcount(m);
    const uint64_t contiguous = ((uint64_t{1} << f->bits[c]) - 1) << f->shift[c];
    if ((m & seen) || contiguous != m || f->bits[c] > 16) {
      lorq_eprintf("error: bad BMP bit fields\n");
      return -1;
    }
    seen |= m;
    if (c < 3) {
      if (widest && f->bits[c] != widest) equal = false;
      if (f->bits[c] > widest) widest = f->bits[c];
    }
  }
  if (!widest) {
    lorq_eprintf("error: bad BMP bit fields\n");
    return -1;
  }
  // Colour fields of one width keep it; fields of different widths (5-6-5)
  // are all widened to 8 bits, or to the widest of them.
  const int prec = equal ? widest : (widest > 8 ? widest : 8);
  for (int c = 0; c < 3; ++c) f->prec[c] = prec;
  f->prec[3] = f->bits[3];
  f->alpha = f->bits[3] > 0;
  f->settables();
  return 0;
}

// Turns stored pixels into component samples and writes them into the
// image a piece of a row at a time.
struct bmp_reader_t {
  lorq_stream_t *in;
  const bmp_info_t &info;
  const bmp_fields_t &fields;
  lorq_image_t *image;
  int numchans;             // colour components
  int numcmpts;             // with opacity
  bool anyalpha = false;    // some pixel has a non-zero alpha field
  uint64_t consumed = 0;    // bytes read after the start of the pixel data
  unsigned char lut[BMP_MAXPALENTS][3];
  bmp_rowbufs_t bufs;
  bmp_buf_t<unsigned char> bytes;

  bmp_reader_t(lorq_stream_t *s, const bmp_info_t &i, const bmp_fields_t &f, lorq_image_t *im)
      : in(s), info(i), fields(f), image(im), numchans(bmp_numcmpts(&i)), numcmpts(lorq_image_numcmpts(im)) {}

  int init() {
    if (bufs.init(numcmpts, info.width)) return -1;
    const int bpp = (info.depth + 7) / 8;
    bytes.reset(static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(bufs.cols), static_cast<size_t>(bpp))));
    if (!bytes) return -1;
    // Index to colour: palette entries, then grey levels for indices
    // beyond the palette.
    for (int v = 0; v < BMP_MAXPALENTS; ++v) {
      if (v < info.numpalents) {
        lut[v][0] = info.palents[v].red;
        lut[v][1] = info.palents[v].grn;
        lut[v][2] = info.palents[v].blu;
      } else {
        lut[v][0] = lut[v][1] = lut[v][2] = static_cast<unsigned char>(v);
      }
    }
    return 0;
  }

  int row_of(int k) const { return info.topdown ? k : info.height - 1 - k; }

  int write(int x0, int y, int n) {
    for (int c = 0; c < numcmpts; ++c)
      if (lorq_image_writecmpt(image, c, x0, y, n, 1, bufs.get(c, n))) return -1;
    return 0;
  }

  // n palette indices, one a byte, at (x0, y).
  int putindices(const unsigned char *idx, int x0, int y, int n) {
    lorq_seqent_t *r[3] = {};
    for (int c = 0; c < numchans; ++c) r[c] = lorq_matrix_getref(bufs.get(c, n), 0, 0);
    if (numchans == 3) {
      for (int x = 0; x < n; ++x) {
        const unsigned char *e = lut[idx[x]];
        r[0][x] = e[0];
        r[1][x] = e[1];
        r[2][x] = e[2];
      }
    } else {
      for (int x = 0; x < n; ++x) r[0][x] = lut[idx[x]][0];
    }
    return write(x0, y, n);
  }

  // n stored pixels in `bytes`, at (x0, y).
  int putpixels(int x0, int y, int n) {
    const unsigned char *p = bytes.get();
    const int depth = info.depth;
    if (depth <= 8) {
      // Indices packed into bytes, the leftmost pixel in the high bits;
      // unpacked in place from the end.
      if (depth < 8) {
        unsigned char *q = bytes.get();
        const int per = 8 / depth;
        const unsigned mask = (1u << depth) - 1;
        for (int x = n - 1; x >= 0; --x)
          q[x] = static_cast<unsigned char>((q[x / per] >> (8 - depth * (x % per + 1))) & mask);
      }
      return putindices(p, x0, y, n);
    }
    lorq_seqent_t *r[4] = {};
    for (int c = 0; c < numcmpts; ++c) r[c] = lorq_matrix_getref(bufs.get(c, n), 0, 0);
    if (depth == 24) {
      for (int x = 0; x < n; ++x, p += 3) {
        r[0][x] = p[2];
        r[1][x] = p[1];
        r[2][x] = p[0];
      }
      return write(x0, y, n);
    }
    const int bpp = depth / 8;
    uint32_t any = 0;
    for (int x = 0; x < n; ++x, p += bpp) {
      const uint32_t px = bpp == 2 ? p[0] | (uint32_t{p[1]} << 8) : bmp_le(p, 4);
      for (int c = 0; c < 3; ++c) r[c][x] = static_cast<lorq_seqent_t>(fields.get(c, px));
      if (fields.alpha) {
        const uint32_t a = fields.get(3, px);
        any |= a;
        r[3][x] = static_cast<lorq_seqent_t>(a);
      }
    }
    if (any) anyalpha = true;
    return write(x0, y, n);
  }

  // Uncompressed rows.
  int rows() {
    const uint64_t used = (static_cast<uint64_t>(info.width) * info.depth + 7) / 8;
    const uint64_t pad = bmp_rowbytes(static_cast<uint64_t>(info.width), info.depth) - used;
    for (int k = 0; k < info.height; ++k) {
      const int y = row_of(k);
      for (int x0 = 0; x0 < info.width; x0 += bufs.cols) {
        const int n = info.width - x0 < bufs.cols ? info.width - x0 : bufs.cols;
        const int nbytes = static_cast<int>((static_cast<uint64_t>(n) * info.depth + 7) / 8);
        if (lorq_stream_read(in, bytes.get(), nbytes) != nbytes) return -1;
        if (putpixels(x0, y, n)) return -1;
      }
      if (pad && bmp_skip(in, pad)) return -1;
      consumed += used + pad;
    }
    return 0;
  }

  int getbyte() {
    const int c = lorq_stream_getc(in);
    if (c != EOF) ++consumed;
    return c;
  }

  // Run-length coded rows (RLE8, or RLE4 with two indices a byte).  Pixels
  // that the data skip (by a move or an early end of a row or of the
  // bitmap) take index 0; runs beyond the width are cut.
  int rle() {
    const bool four = info.enctype == BMP_ENC_RLE4;
    const auto width = static_cast<int64_t>(info.width);
    bmp_buf_t<unsigned char> idx(static_cast<unsigned char *>(lorq_calloc(static_cast<size_t>(width), 1)));
    if (!idx) return -1;
    int k = 0;      // stored row
    int64_t x = 0;  // position in it
    auto flush = [&]() -> int {
      const int y = row_of(k);
      for (int x0 = 0; x0 < info.width; x0 += bufs.cols) {
        const int n = info.width - x0 < bufs.cols ? info.width - x0 : bufs.cols;
        if (putindices(idx.get() + x0, x0, y, n)) return -1;
      }
      std::memset(idx.get(), 0, static_cast<size_t>(width));
      ++k;
      return 0;
    };
    auto put = [&](int v) {
      if (x < width) idx.get()[x] = static_cast<unsigned char>(v);
      ++x;
    };
    while (k < info.height) {
      const int count = getbyte(), val = getbyte();
      if (val == EOF) return -1;
      if (count > 0) {
        for (int i = 0; i < count; ++i) put(four ? (i & 1 ? val & 15 : val >> 4) : val);
      } else if (val == 0) {  // end of the row
        if (flush()) return -1;
        x = 0;
      } else if (val == 1) {  // end of the bitmap
        break;
      } else if (val == 2) {  // move right and down
        const int dx = getbyte(), dy = getbyte();
        if (dy == EOF) return -1;
        for (int i = 0; i < dy && k < info.height; ++i)
          if (flush()) return -1;
        x += dx;
      } else {  // `val` indices as they are, padded to an even byte count
        const int nbytes = four ? (val + 1) / 2 : val;
        int b = 0;
        for (int i = 0; i < val; ++i) {
          if (!four || !(i & 1)) {
            if ((b = getbyte()) == EOF) return -1;
          }
          put(four ? (i & 1 ? b & 15 : b >> 4) : b);
        }
        if ((nbytes & 1) && getbyte() == EOF) return -1;
      }
    }
    // The row in progress, then the rest of the bitmap at index 0.
    if (k < info.height && flush()) return -1;
    return fillrest(k);
  }

  // Stored rows k to the last, all of index 0, written in blocks of whole
  // rows: a short file that ends its bitmap early costs little time.
  int fillrest(int k) {
    const int n = info.height - k;
    if (n <= 0) return 0;
    const int w = info.width;
    const int rows = w > BMP_FILLMAX ? 1 : (n < BMP_FILLMAX / w ? n : BMP_FILLMAX / w);
    bmp_buf_t<long> buf(static_cast<long *>(lorq_alloc2(static_cast<size_t>(rows) * static_cast<size_t>(w), sizeof(long))));
    if (!buf) return -1;
    const int y0 = info.topdown ? k : 0;  // the image rows y0 to y0 + n - 1
    for (int c = 0; c < numchans; ++c) {
      std::fill_n(buf.get(), static_cast<size_t>(rows) * static_cast<size_t>(w), static_cast<long>(lut[0][c]));
      for (int y = y0; y < y0 + n; y += rows) {
        const int r = y0 + n - y < rows ? y0 + n - y : rows;
        if (lorq_image_writecmpt2(image, c, 0, y, w, r, buf.get())) return -1;
      }
    }
    return 0;
  }
};

// Reads an embedded profile of `size` bytes `skip` bytes ahead and makes it
// the colour of the image; a profile that cannot be read or used leaves
// the image as it is with a warning.
int bmp_getprofile(lorq_stream_t *in, uint64_t skip, uint32_t size, lorq_image_t *image, int numchans) {
  // Where the length is known, a profile beyond the end costs no memory.
  if (lorq_stream_isseekable(in)) {
    const long pos = lorq_stream_tell(in), end = lorq_stream_length(in);
    if (pos < 0 || end < pos || skip + size > static_cast<uint64_t>(end - pos)) {
      lorq_eprintf("warning: ignoring the ICC profile of the BMP file\n");
      return -1;
    }
  }
  bmp_buf_t<unsigned char> prof(size ? static_cast<unsigned char *>(lorq_malloc(size)) : nullptr);
  if (!prof || bmp_skip(in, skip) || bmp_read(in, prof.get(), size) ||
      lorq_image_seticc(image, prof.get(), size, numchans)) {
    lorq_eprintf("warning: ignoring the ICC profile of the BMP file\n");
    return -1;
  }
  return 0;
}

}  // namespace

lorq_image_t *bmp_decode(lorq_stream_t *in, const char *optstr) {
  if (optstr) lorq_eprintf("warning: ignoring BMP decoder options\n");

  bmp_hdr_t hdr;
  if (bmp_gethdr(in, &hdr)) {
    lorq_eprintf("error: not a BMP file, or its file header is cut short\ncannot get header\n");
    return nullptr;
  }
  bool refused;
  bmp_infoptr_t info(bmp_getinfo(in, hdr, &refused));
  if (!info) {
    if (!refused) lorq_eprintf("error: invalid or cut short BMP information header\ncannot get info\n");
    return nullptr;
  }
  const uint32_t enc = info->enctype;
  const int depth = info->depth;
  const bool palette = depth == 1 || depth == 2 || depth == 4 || depth == 8;
  const bool supported = (enc == BMP_ENC_RGB && (palette || depth == 16 || depth == 24 || depth == 32)) ||
                         (enc == BMP_ENC_RLE8 && depth == 8) || (enc == BMP_ENC_RLE4 && depth == 4) ||
                         ((enc == BMP_ENC_BITFIELDS || enc == BMP_ENC_ALPHABITFIELDS) && (depth == 16 || depth == 32));
  if (hdr.reserved1 != 0 || hdr.reserved2 != 0 || info->numplanes != 1) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported BMP encoding\n");
    return nullptr;
  }
  if (!supported) {
    if (enc == BMP_ENC_RGB || enc == BMP_ENC_BITFIELDS || enc == BMP_ENC_ALPHABITFIELDS)
      bmp_refuse("depth", static_cast<uint32_t>(depth));
    else
      bmp_refuse("compression", enc);
    return nullptr;
  }
  bmp_fields_t fields;
  if (!palette && depth != 24 && bmp_getfields(*info, &fields)) return nullptr;

  // What lies between the palette and the pixel data is skipped; an
  // embedded profile there is read on the way.
  const uint64_t palend = uint64_t{BMP_HDRLEN} + info->len + info->masklen +
                          static_cast<uint64_t>(info->palentlen) * static_cast<uint64_t>(info->numcolors);
  if (hdr.off < palend) {
    lorq_eprintf("error: possibly bad bitmap offset?\n");
    return nullptr;
  }
  const bool hasprof = info->cstype == BMP_CS_EMBEDDED && info->profsize > 0 && info->profsize <= BMP_MAXPROFSIZE;
  const uint64_t profpos = uint64_t{BMP_HDRLEN} + info->profoff;
  const bool profbefore = hasprof && profpos >= palend && profpos + info->profsize <= hdr.off;
  bmp_buf_t<unsigned char> gapprof;
  if (profbefore) {
    gapprof.reset(static_cast<unsigned char *>(lorq_malloc(info->profsize)));
    if (!gapprof || bmp_skip(in, profpos - palend) || bmp_read(in, gapprof.get(), info->profsize) ||
        bmp_skip(in, hdr.off - profpos - info->profsize)) {
      lorq_eprintf("error: image data truncated\n");
      return nullptr;
    }
  } else if (hdr.off > palend) {
    lorq_eprintf("skipping unknown data in BMP file\n");
    if (bmp_skip(in, hdr.off - palend)) {
      lorq_eprintf("error: image data truncated\n");
      return nullptr;
    }
  }


  const int numchans = bmp_numcmpts(info.get());
  const int numcmpts = numchans + (fields.alpha ? 1 : 0);
  const auto w = static_cast<uint64_t>(info->width), h = static_cast<uint64_t>(info->height);
  if (lorq_image_checksamples(lorq_imgcod_numsamples(w, h, static_cast<uint64_t>(numcmpts)))) return nullptr;
  // Where the length of the data is known, a file too short for the
  // announced rows is refused before the image is allocated.  Widths and
  // heights are below 2^31, so the product fits in 64 bits.  Run-length
  // coded data give at most 255 pixels for 2 bytes; moves and an early end
  // of the bitmap may leave more pixels at index 0, which is allowed up to
  // BMP_RLESLACK pixels.
  const bool rle = enc == BMP_ENC_RLE8 || enc == BMP_ENC_RLE4;
  const uint64_t datasize = bmp_rowbytes(static_cast<uint64_t>(info->width), depth) * static_cast<uint64_t>(info->height);
  const uint64_t numpix = static_cast<uint64_t>(info->width) * static_cast<uint64_t>(info->height);
  if (lorq_imgcod_checkinput(in, "BMP", datasize,
                             rle ? (numpix > BMP_RLESLACK ? (numpix - BMP_RLESLACK) / 128 : 0) : datasize,
                             rle ? "run-length coded data expand at most 255 pixels for 2 bytes" : nullptr))
    return nullptr;
  lorq_image_cmptparm_t parms[4];
  for (int c = 0; c < numcmpts; ++c) {
    const int prec = palette || depth == 24 ? 8 : fields.prec[c < numchans ? c : 3];
    parms[c] = {0, 0, 1, 1, info->width, info->height, prec, 0};
  }
  lorq::image_ptr image(
      lorq_imgcod_create("BMP", numcmpts, parms, numchans == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY));
  if (!image) return nullptr;
  for (int c = 0; c < numchans; ++c) lorq_image_setcmpttype(image.get(), c, LORQ_IMAGE_CT_COLOR(c));
  if (numcmpts > numchans) lorq_image_setcmpttype(image.get(), numchans, LORQ_IMAGE_CT_OPACITY);

  bmp_reader_t reader(in, *info, fields, image.get());
  if (reader.init()) {
    lorq_imgcod_nomem("BMP");
    return nullptr;
  }
  errno = 0;
  if (rle ? reader.rle() : reader.rows()) {
    if (lorq_stream_eof(in))
      lorq_eprintf("error: image data truncated\n");
    else
      lorq_imgcod_storefail("BMP");
    return nullptr;
  }
  // An opacity byte that no pixel uses is padding.
  if (fields.maybealpha && !reader.anyalpha) lorq_image_delcmpt(image.get(), numchans);

  if (profbefore) {
    if (lorq_image_seticc(image.get(), gapprof.get(), info->profsize, numchans))
      lorq_eprintf("warning: ignoring the ICC profile of the BMP file\n");
  } else if (hasprof) {
    const uint64_t here = hdr.off + reader.consumed;
    if (profpos >= here)
      bmp_getprofile(in, profpos - here, info->profsize, image.get(), numchans);
    else
      lorq_eprintf("warning: ignoring the ICC profile of the BMP file\n");
  }
  return image.release();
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
