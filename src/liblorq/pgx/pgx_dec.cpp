// PGX decoder.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_imgcod.h"
#include "base/lorq_owners.h"
#include "pgx/pgx_cod.h"

namespace {

// Parses a short text header and turns the raw samples behind it into a one-component grey image.
// pgx_decode gets the header fields from pgx_gethdr, checks their ranges, creates the image and
// has pgx_getdata fill it row by row. The helpers share nothing but the stream position, so they
// must run in header order. pgx_validate is separate: it peeks at two bytes and puts them back.
inline bool pgx_isspace(int c) { return c >= 0 && std::isspace(c); }
inline bool pgx_isdigit(int c) { return c >= '0' && c <= '9'; }

// Header character source: a "#" starts a comment that runs to the next line
// feed or carriage return; the comment and that line end are dropped.
int pgx_getc(lorq_stream_t *in) {
  // Loops because another comment may start right after the line end just dropped.
  for (;;) {
    int c = lorq_stream_getc(in);
    if (c != '#') return c;
    do {
      c = lorq_stream_getc(in);
    } while (c != EOF && c != '\n' && c != '\r');
    if (c == EOF) return EOF;
  }
}

// Returns the first character that is not white space, or EOF. That character is already consumed,
// so the caller has to use it or push it back.
int pgx_skipspace(lorq_stream_t *in) {
  int c;
  do {
    c = pgx_getc(in);
  } while (pgx_isspace(c));
  return c;
}

// Skips the rest of a token and consumes the white space that ends it.
int pgx_skiptoken(lorq_stream_t *in, int c) {
  while (!pgx_isspace(c)) {
    // A token cut off by the end of the stream is an error, since samples must still follow.
    if (c == EOF) return -1;
    c = pgx_getc(in);
  }
  return 0;
}

int pgx_getbyteorder(lorq_stream_t *in, int *bigendian) {
  int c0 = pgx_skipspace(in);
  int c1 = pgx_getc(in);
  if (c0 == 'M' && c1 == 'L')
    *bigendian = 1;
  else if (c0 == 'L' && c1 == 'M')
    *bigendian = 0;
  else
    return -1;
  // Two letters decide the order; anything else attached to them is skipped.
  return pgx_skiptoken(in, pgx_getc(in));
}

// The signedness: "+" or "-", either as a token of its own or written
// directly before the precision ("+8"), as many files in circulation have
// it.  A header without a sign, going straight to the precision, is taken
// as unsigned.
int pgx_getsgnd(lorq_stream_t *in, int *sgnd) {
  int c = pgx_skipspace(in);
  if (pgx_isdigit(c)) {
    *sgnd = 0;
    // The digit belongs to the precision, so it goes back for pgx_getuint32 to read.
    return lorq_stream_ungetc(in, c) == EOF ? -1 : 0;
  }
  if (c == '+')
    *sgnd = 0;
  else if (c == '-')
    *sgnd = 1;
  else
    return -1;
  c = pgx_getc(in);
  if (pgx_isdigit(c)) return lorq_stream_ungetc(in, c) == EOF ? -1 : 0;
  return pgx_skiptoken(in, c);
}

int pgx_getuint32(lorq_stream_t *in, uint32_t *val) {
  int c = pgx_skipspace(in);
  if (!pgx_isdigit(c)) return -1;
  // 64 bits leave room for one more digit before the check: v is at most 4294967295 here, and ten
  // times that plus 9 still fits.
  uint64_t v = 0;
  while (pgx_isdigit(c)) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xffffffffu) {
      lorq_eprintf("error: header value too large\n");
      return -1;
    }
    c = pgx_getc(in);
  }
  // Exactly one white space character is consumed after the number. Behind the height the samples
  // start at once, and a first sample byte of 0x20 must not be skipped as a space.
  if (!pgx_isspace(c)) return -1;
  *val = static_cast<uint32_t>(v);
  return 0;
}

// Reads the header; -1 after a message naming the field that is bad or
// missing.
int pgx_gethdr(lorq_stream_t *in, pgx_hdr_t *hdr) {
  int c0 = lorq_stream_getc(in);
  int c1 = lorq_stream_getc(in);
  auto bad = [](const char *what) {
    lorq_eprintf("error: bad or cut short PGX header: %s\n", what);
    return -1;
  };
  if (c0 != 'P' || c1 != 'G') return bad("no signature PG");
  hdr->magic = PGX_MAGIC;
  if (!pgx_isspace(pgx_getc(in))) return bad("no white space after PG");
  if (pgx_getbyteorder(in, &hdr->bigendian)) return bad("byte order (ML or LM)");
  if (pgx_getsgnd(in, &hdr->sgnd)) return bad("signedness (+ or -)");
  if (pgx_getuint32(in, &hdr->prec)) return bad("precision");
  if (pgx_getuint32(in, &hdr->width)) return bad("width");
  if (pgx_getuint32(in, &hdr->height)) return bad("height");
  return 0;
}

// A stored word (one to four bytes) as a sample value.
inline lorq_seqent_t pgx_wordtoint(uint32_t v, int prec, int sgnd) {
  // Drops sign-extension bits above the precision. A shift by 32 would be undefined, so a full
  // word is left as it is.
  if (prec < 32) v &= (1u << prec) - 1;
  // With prec 12, the word 0xfffb is masked to 4091; bit 11 is set, so the value is 4091 - 4096 =
  // -5.
  if (sgnd && prec < 32 && ((v >> (prec - 1)) & 1)) return static_cast<lorq_seqent_t>(static_cast<int64_t>(v) - (int64_t{1} << prec));
  return static_cast<lorq_seqent_t>(v);
}

// The bytes available from the position of `in`, up to `want`: from the
// length of a stream that can seek; otherwise the data are copied into a
// temporary file (never more than `want` bytes, so that an endless pipe
// cannot hold the decoder), which then takes the place of `in`.
long pgx_available(lorq_stream_t **in, long want, lorq::stream_ptr *copy) {
  if (lorq_stream_isseekable(*in)) {
    const long pos = lorq_stream_tell(*in), end = lorq_stream_length(*in);
    if (pos >= 0 && end >= pos) return end - pos;
  }
  copy->reset(lorq_stream_tmpfile());
  if (!*copy) return -1;
  char buf[1 << 14];
  long done = 0;
  while (done < want) {
    const int k = lorq_stream_read(*in, buf, static_cast<int>(std::min<long>(want - done, sizeof buf)));
    if (k <= 0) break;
    if (lorq_stream_write(copy->get(), buf, k) != k) return -1;
    done += k;
  }
  if (lorq_stream_error(*in) || lorq_stream_flush(copy->get()) || lorq_stream_rewind(copy->get())) return -1;
  *in = copy->get();
  return done;
}

// Failures of pgx_getdata.
enum { PGX_SHORT = -1, PGX_NOMEM = -2, PGX_STOREFAIL = -3 };

int pgx_getdata(lorq_stream_t *in, lorq_image_t *image, const pgx_hdr_t &hdr, int cps) {
  const int width = static_cast<int>(hdr.width);
  const int height = static_cast<int>(hdr.height);
  const int prec = static_cast<int>(hdr.prec);
  const int cols = width < PGX_CHUNK ? width : PGX_CHUNK;
  const int rest = width % cols;
  const lorq::matrix_ptr full = lorq::make_matrix(1, cols);
  if (!full) return PGX_NOMEM;
  lorq::matrix_ptr tail;
  if (rest && !(tail = lorq::make_matrix(1, rest))) return PGX_NOMEM;
  const lorq::free_ptr<unsigned char> bytes(static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(cols), cps)));
  if (!bytes) return PGX_NOMEM;
  for (int y = 0; y < height; ++y) {
    for (int x0 = 0; x0 < width; x0 += cols) {
      const int n = width - x0 < cols ? width - x0 : cols;
      lorq_matrix_t *m = n == cols ? full.get() : tail.get();
      if (lorq_stream_read(in, bytes.get(), n * cps) != n * cps) return PGX_SHORT;
      lorq_seqent_t *row = lorq_matrix_getref(m, 0, 0);
      const unsigned char *p = bytes.get();
      for (int x = 0; x < n; ++x) {
        uint32_t v = 0;
        if (hdr.bigendian) {
          for (int b = 0; b < cps; ++b) v = (v << 8) | p[b];
        } else {
          for (int b = cps - 1; b >= 0; --b) v = (v << 8) | p[b];
        }
        p += cps;
        row[x] = pgx_wordtoint(v, prec, hdr.sgnd);
      }
      if (lorq_image_writecmpt(image, 0, x0, y, n, 1, m)) return PGX_STOREFAIL;
    }
  }
  return 0;
}

}  // namespace

lorq_image_t *pgx_decode(lorq_stream_t *in, const char *optstr) {
  (void)optstr;
  pgx_hdr_t hdr;
  if (pgx_gethdr(in, &hdr)) return nullptr;
  if (hdr.prec < 1 || hdr.prec > 32) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: PGX precision %lu is not supported (1 to 32 bits)\n", static_cast<unsigned long>(hdr.prec));
    return nullptr;
  }
  if (hdr.width < 1 || hdr.height < 1) {
    lorq_eprintf("error: the PGX image size %lu x %lu is not positive\n", static_cast<unsigned long>(hdr.width),
                 static_cast<unsigned long>(hdr.height));
    return nullptr;
  }
  if (hdr.width > INT32_MAX || hdr.height > INT32_MAX) {
    lorq_fail(LORQ_ERR_LIMIT, "error: image size too large: the PGX image is %lu x %lu samples, more than 2^31 - 1 a side\n",
              static_cast<unsigned long>(hdr.width), static_cast<unsigned long>(hdr.height));
    return nullptr;
  }
  // The sample limit first, then what the file can hold.
  if (lorq_image_checksamples(static_cast<uint64_t>(hdr.width) * hdr.height)) return nullptr;
  uint64_t size;
  if (__builtin_mul_overflow(static_cast<uint64_t>(hdr.width), static_cast<uint64_t>(hdr.height), &size) ||
      __builtin_mul_overflow(size, static_cast<uint64_t>(pgx_wordsize(hdr.prec)), &size) || size > INT64_MAX) {
    lorq_fail(LORQ_ERR_LIMIT, "error: image size too large: the PGX image of %lu x %lu samples takes more than 2^63 bytes\n",
              static_cast<unsigned long>(hdr.width), static_cast<unsigned long>(hdr.height));
    return nullptr;
  }

  lorq_image_cmptparm_t parm;
  parm.tlx = 0;
  parm.tly = 0;
  parm.hstep = 1;
  parm.vstep = 1;
  parm.width = static_cast<lorq_image_coord_t>(hdr.width);
  parm.height = static_cast<lorq_image_coord_t>(hdr.height);
  parm.prec = static_cast<int>(hdr.prec);
  parm.sgnd = hdr.sgnd;
  // Created in one step so that a large image keeps its samples in a
  // temporary file rather than in memory.
  // Where the length of the file is known, a header announcing more
  // samples than it can hold is refused before the image is made (samples
  // of 17 to 24 bits take three bytes at least).
  const uint64_t least = static_cast<uint64_t>(hdr.width) * hdr.height *
                         static_cast<uint64_t>(hdr.prec > 16 && hdr.prec <= 24 ? 3 : pgx_wordsize(hdr.prec));
  if (lorq_imgcod_checkinput(in, "PGX", size, least)) return nullptr;
  lorq_image_t *image = lorq_imgcod_create("PGX", 1, &parm, LORQ_CLRSPC_SGRAY);
  if (!image) return nullptr;
  // Samples of 17 to 24 bits are stored in three bytes or, as most writers
  // and readers have them, in four: data too short for four bytes a sample
  // are taken as three.
  int cps = pgx_wordsize(hdr.prec);
  lorq::stream_ptr copy;
  if (hdr.prec > 16 && hdr.prec <= 24) {
    const uint64_t size4 = static_cast<uint64_t>(hdr.width) * hdr.height * 4;
    const long avail = size4 > LONG_MAX ? -1 : pgx_available(&in, static_cast<long>(size4), &copy);
    if (avail < 0) {
      if (lorq_stream_error(in))
        lorq_eprintf("error: cannot read the PGX data\n");
      else
        lorq_fail(LORQ_ERR_IO, "error: cannot copy the PGX data to a temporary file: %s\n", std::strerror(errno));
      lorq_image_destroy(image);
      return nullptr;
    }
    if (static_cast<uint64_t>(avail) < size4) cps = 3;
  }
  errno = 0;
  if (const int r = pgx_getdata(in, image, hdr, cps)) {
    if (r == PGX_SHORT)
      lorq_eprintf("error: PGX image data truncated\n");
    else if (r == PGX_NOMEM)
      lorq_imgcod_nomem("PGX");
    else
      lorq_imgcod_storefail("PGX");
    lorq_image_destroy(image);
    return nullptr;
  }
  lorq_image_setclrspc(image, LORQ_CLRSPC_SGRAY);
  lorq_image_setcmpttype(image, 0, LORQ_IMAGE_CT_GRAY_Y);
  return image;
}

int pgx_validate(lorq_stream_t *in) {
  unsigned char buf[2];
  int n = lorq_stream_read(in, buf, 2);
  // Last byte first, so that the next reader sees them in their original order, even after a short
  // read.
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < 2) return -1;
  return buf[0] == 'P' && buf[1] == 'G' ? 0 : -1;
}
