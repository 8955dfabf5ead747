// Sun Rasterfile decoder: grey images of 1 to 32 bits per pixel (at 1 bit
// a set bit is black), palette images of up to 8 bits with their colour
// map applied, and 24-bit or 32-bit colour images (the fourth byte of a
// 32-bit pixel as opacity when any pixel sets it), in blue-green-red or
// red-green-blue order, uncompressed or run-length coded.
#include <cerrno>
#include <cstdint>
#include <memory>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"
#include "base/lorq_imgcod.h"
#include "base/lorq_owners.h"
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

using lorq::matrix_ptr;

// The bytes of the pixel data, as stored or run-length decoded.  A run may
// cross the end of a row.
struct ras_src_t {
  lorq_stream_t *in;
  bool rle;
  int runlen = 0;  // bytes of `runval` still to come
  int runval = 0;

  // n bytes into buf; the number read (short at the end of the data).
  int read(unsigned char *buf, int n) {
    if (!rle) return lorq_stream_read(in, buf, n);
    for (int i = 0; i < n; ++i) {
      if (runlen > 0) {
        --runlen;
        buf[i] = static_cast<unsigned char>(runval);
        continue;
      }
      const int c = lorq_stream_getc(in);
      if (c == EOF) return i;
      if (c != RAS_RLE_ESC) {
        buf[i] = static_cast<unsigned char>(c);
        continue;
      }
      const int count = lorq_stream_getc(in);
      if (count == EOF) return i;
      if (count == 0) {
        buf[i] = RAS_RLE_ESC;
        continue;
      }
      const int v = lorq_stream_getc(in);
      if (v == EOF) return i;
      buf[i] = static_cast<unsigned char>(v);
      runlen = count;
      runval = v;
    }
    return n;
  }
};

// How stored pixels become samples.
struct ras_layout_t {
  int depth;
  int numchans;       // colour components: 1 or 3
  bool rgb;           // bytes red, green, blue rather than blue, green, red
  bool alpha;         // a component for the fourth byte of 32-bit pixels
  bool invert;        // 1-bit without a colour map: a set bit is black
  const ras_cmap_t *cmap;  // applied to indices, or null
};

// Unpacks n pixels of `depth` bits, most significant bit first, from p into
// the sample rows; returns whether any pixel has a non-zero fourth byte.
bool ras_unpack(const unsigned char *p, int n, const ras_layout_t &lay, lorq_seqent_t *const *row) {
  const int depth = lay.depth;
  if (depth == 24 || depth == 32) {
    const int step = depth / 8;
    const int r = lay.rgb ? 0 : 2, b = 2 - r;
    unsigned any = 0;
    for (int x = 0; x < n; ++x, p += step) {
      const unsigned char *q = p;
      if (depth == 32) {
        any |= *q;
        if (lay.alpha) row[3][x] = *q;
        ++q;
      }
      row[0][x] = q[r];
      row[1][x] = q[1];
      row[2][x] = q[b];
    }
    return any != 0;
  }
  // Indices or grey levels, then the map or the inversion.
  lorq_seqent_t *v = row[0];
  if (depth == 8) {
    for (int x = 0; x < n; ++x) v[x] = p[x];
  } else if (depth == 16) {
    for (int x = 0; x < n; ++x, p += 2) v[x] = (p[0] << 8) | p[1];
  } else if (depth == 1) {
    for (int x = 0; x < n; ++x) v[x] = (p[x >> 3] >> (7 - (x & 7))) & 1;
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
      v[x] = static_cast<lorq_seqent_t>(static_cast<uint32_t>((acc >> nbits) & mask));
    }
  }
  if (lay.cmap) {
    const int *map = lay.cmap->data;
    // The red component last: it holds the indices.
    for (int c = lay.numchans - 1; c >= 0; --c)
      for (int x = 0; x < n; ++x) row[c][x] = (map[v[x]] >> (8 * c)) & 0xff;
  } else if (lay.invert) {
    for (int x = 0; x < n; ++x) v[x] ^= 1;
  }
  return false;
}

// Reads the rows into the image; *anyalpha tells whether a 32-bit pixel
// has a non-zero fourth byte.
// Failures of ras_getdata.
enum { RAS_SHORT = -1, RAS_NOMEM = -2, RAS_STOREFAIL = -3 };

int ras_getdata(ras_src_t &src, const ras_hdr_t &hdr, const ras_layout_t &lay, lorq_image_t *image, bool *anyalpha) {
  const int numcmpts = lorq_image_numcmpts(image);
  const int width = hdr.width;
  const int depth = hdr.depth;
  const int cols = width < RAS_CHUNK ? width : RAS_CHUNK;
  const int rest = width % cols;
  matrix_ptr full[4], tail[4];
  for (int c = 0; c < numcmpts; ++c) {
    full[c].reset(lorq_matrix_create(1, cols));
    if (!full[c]) return RAS_NOMEM;
    if (rest) {
      tail[c].reset(lorq_matrix_create(1, rest));
      if (!tail[c]) return RAS_NOMEM;
    }
  }
  lorq::free_ptr<unsigned char> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(cols), 4)));
  if (!bytes) return RAS_NOMEM;
  // Whatever of the row is left after the pixels' whole bytes: nothing or
  // one byte of padding.
  const int64_t databytes = (static_cast<int64_t>(width) * depth + 7) / 8;
  const int pad = static_cast<int>(ras_rowsize(width, depth) - databytes);

  *anyalpha = false;
  for (int y = 0; y < hdr.height; ++y) {
    for (int x0 = 0; x0 < width; x0 += cols) {
      const int n = width - x0 < cols ? width - x0 : cols;
      const int nbytes = static_cast<int>((static_cast<int64_t>(n) * depth + 7) / 8);
      if (src.read(bytes.get(), nbytes) != nbytes) return RAS_SHORT;
      lorq_matrix_t *m[4] = {nullptr, nullptr, nullptr, nullptr};
      lorq_seqent_t *row[4] = {nullptr, nullptr, nullptr, nullptr};
      for (int c = 0; c < numcmpts; ++c) {
        m[c] = n == cols ? full[c].get() : tail[c].get();
        row[c] = lorq_matrix_getref(m[c], 0, 0);
      }
      if (ras_unpack(bytes.get(), n, lay, row)) *anyalpha = true;
      errno = 0;
      for (int c = 0; c < numcmpts; ++c) {
        if (lorq_image_writecmpt(image, c, x0, y, n, 1, m[c])) return RAS_STOREFAIL;
      }
    }
    unsigned char padbyte;
    if (pad && src.read(&padbyte, 1) != 1) return RAS_SHORT;
  }
  return 0;
}

}  // namespace

lorq_image_t *ras_decode(lorq_stream_t *in, const char *optstr) {
  if (optstr) lorq_eprintf("warning: ignoring RAS decoder options\n");

  ras_hdr_t hdr;
  if (ras_gethdr(in, &hdr)) {
    lorq_eprintf("error: the RAS header is cut short\n");
    return nullptr;
  }
  if (hdr.magic != RAS_MAGIC) {
    lorq_eprintf("error: not a RAS file (bad magic number)\n");
    return nullptr;
  }
  if (hdr.width <= 0 || hdr.height <= 0) {
    lorq_eprintf("error: the RAS image size %ld x %ld is not positive\n", static_cast<long>(hdr.width),
                 static_cast<long>(hdr.height));
    return nullptr;
  }
  if (hdr.depth < 1 || hdr.depth > 32) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: RAS depth %ld is not supported (1 to 32 bits a pixel)\n", static_cast<long>(hdr.depth));
    return nullptr;
  }
  if (hdr.type == RAS_TYPE_OLD) {
    // Row size times height can exceed 64 bits for the largest headers; the
    // length saturates at the 32-bit maximum either way.
    int64_t length;
    if (__builtin_mul_overflow(ras_rowsize(hdr.width, hdr.depth), static_cast<int64_t>(hdr.height), &length) ||
        length > INT32_MAX)
      length = INT32_MAX;
    hdr.length = static_cast<int32_t>(length);
  }
  const bool direct = hdr.depth == 24 || hdr.depth == 32;

  ras_cmap_t cmap;
  if (ras_getcmap(in, hdr, &cmap)) {
    lorq_eprintf("error: bad or cut short RAS colour map (type %ld, %ld bytes, depth %ld)\n",
                 static_cast<long>(hdr.maptype), static_cast<long>(hdr.maplength), static_cast<long>(hdr.depth));
    return nullptr;
  }

  switch (hdr.type) {
    case RAS_TYPE_OLD:
    case RAS_TYPE_STD:
    case RAS_TYPE_RLE:
    case RAS_TYPE_RGB:
      break;
    default:
      lorq_fail(LORQ_ERR_UNSUPPORTED, "error: encoding method not supported\n");
      return nullptr;
  }

  // A map whose entries are all grey makes a grey image.
  bool greymap = true;
  for (int i = 0; i < cmap.len; ++i) {
    const int e = cmap.data[i];
    if ((e & 0xff) != ((e >> 8) & 0xff) || (e & 0xff) != ((e >> 16) & 0xff)) greymap = false;
  }
  ras_layout_t lay;
  lay.depth = hdr.depth;
  lay.cmap = !direct && hdr.maptype == RAS_MT_EQUALRGB && hdr.maplength > 0 ? &cmap : nullptr;
  lay.numchans = direct || (lay.cmap && !greymap) ? 3 : 1;
  lay.rgb = hdr.type == RAS_TYPE_RGB;
  lay.alpha = hdr.depth == 32;
  lay.invert = hdr.depth == 1 && !lay.cmap;
  const int numcmpts = lay.numchans + (lay.alpha ? 1 : 0);

  lorq_image_cmptparm_t parms[4];
  for (int c = 0; c < numcmpts; ++c) {
    parms[c].tlx = 0;
    parms[c].tly = 0;
    parms[c].hstep = 1;
    parms[c].vstep = 1;
    parms[c].width = hdr.width;
    parms[c].height = hdr.height;
    parms[c].prec = direct || lay.cmap ? 8 : hdr.depth;
    parms[c].sgnd = 0;
  }
  // Where the length of the file is known, a header announcing more rows
  // than it can hold is refused before the image is made.  Widths and
  // heights are below 2^31 and rows at most 4 bytes a pixel: no wrap.  A
  // run of coded data (an escape, a count and a value) gives at most 256
  // bytes for 3.
  const uint64_t datasize = static_cast<uint64_t>(ras_rowsize(hdr.width, hdr.depth)) * static_cast<uint64_t>(hdr.height);
  const bool rle = hdr.type == RAS_TYPE_RLE;
  if (lorq_image_checksamples(lorq_imgcod_numsamples(static_cast<uint64_t>(hdr.width), static_cast<uint64_t>(hdr.height),
                                                     static_cast<uint64_t>(numcmpts))) ||
      lorq_imgcod_checkinput(in, "RAS", datasize, rle ? (datasize / 256) * 3 : datasize,
                             rle ? "run-length coded data expand at most 256 bytes for 3" : nullptr))
    return nullptr;

  // Created in one step so that a large image keeps its samples in
  // temporary files rather than in memory.
  lorq_image_t *image =
      lorq_imgcod_create("RAS", numcmpts, parms, lay.numchans == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
  if (!image) return nullptr;
  ras_src_t src{in, rle};
  bool anyalpha = false;
  if (const int r = ras_getdata(src, hdr, lay, image, &anyalpha)) {
    if (r == RAS_STOREFAIL)
      lorq_imgcod_storefail("RAS");
    else if (r == RAS_NOMEM)
      lorq_imgcod_nomem("RAS");
    else
      lorq_eprintf("error: RAS image data truncated\n");
    lorq_image_destroy(image);
    return nullptr;
  }
  for (int c = 0; c < lay.numchans; ++c) lorq_image_setcmpttype(image, c, LORQ_IMAGE_CT_COLOR(c));
  // A fourth byte that no pixel uses is padding.
  if (lay.alpha && !anyalpha)
    lorq_image_delcmpt(image, 3);
  else if (lay.alpha)
    lorq_image_setcmpttype(image, 3, LORQ_IMAGE_CT_OPACITY);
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
