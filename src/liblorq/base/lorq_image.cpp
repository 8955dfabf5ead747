// The in-memory image model: components with their sample streams, sample
// conversion, resampling and palettes, and the format registry.
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_string.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_tvp.h"
#include "base/lorq_errcall.h"
#include "base/lorq_imgcod.h"
#include "base/lorq_opts.h"
#include "base/lorq_streamdirect.h"
#include "formats/lorq_formats.h"

lorq_image_fmtinfo_t lorq_image_fmtinfos[LORQ_IMAGE_MAXFMTS];
int lorq_image_numfmts = 0;

namespace {

// Samples are stored in at most four bytes, so precisions run from 1 to 32.
constexpr int maxprec = 32;
// Components kept in temporary files are refused beyond this many bytes
// (1 TiB): such sizes only come from damaged or hostile headers.
constexpr int64_t maxfilecmptsize = int64_t{1} << 40;
// Growth of the component array when it is full.
constexpr int cmptsgrowth = 128;

// The sample limit of the decode running on this thread; 0 while none runs,
// so that images built by other code are not limited.
thread_local uint64_t decode_maxsamples = 0;
// Whether that limit was given ("maxsamples=N"): it then replaces the
// default bound on memory and temporary files.
thread_local bool decode_givenlimit = false;

// Sets the limit for the duration of a decode and restores the outer one.
struct decode_scope {
  uint64_t saved;
  bool savedgiven;
  decode_scope(uint64_t limit, bool given) : saved(decode_maxsamples), savedgiven(decode_givenlimit) {
    decode_maxsamples = limit;
    decode_givenlimit = given;
  }
  ~decode_scope() {
    decode_maxsamples = saved;
    decode_givenlimit = savedgiven;
  }
  decode_scope(const decode_scope &) = delete;
  decode_scope &operator=(const decode_scope &) = delete;
};

// Bytes of sample storage of `numsamples` samples of `prec` bits.
inline uint64_t store_bytes(uint64_t numsamples, int prec) {
  return numsamples * static_cast<uint64_t>(prec > 0 ? (prec + 7) / 8 : 1);
}

// Refuses, while a decode runs, an image that would hold more samples, or
// need more memory or temporary file space, than its limits allow.
bool within_decode_limit(uint64_t numsamples, uint64_t storebytes) {
  return !decode_maxsamples || lorq_image_checkneeds(numsamples, storebytes, 0) == 0;
}

inline uint64_t parm_samples(const lorq_image_cmptparm_t &p) {
  return static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height);
}

// Owns a buffer from lorq_alloc2 for the duration of a scope.
template <typename T>
struct tmpbuf {
  T *p;
  explicit tmpbuf(size_t n) : p(static_cast<T *>(lorq_alloc2(n ? n : 1, sizeof(T)))) {}
  ~tmpbuf() { lorq_free(p); }
  tmpbuf(const tmpbuf &) = delete;
  tmpbuf &operator=(const tmpbuf &) = delete;
};

// Last grid position of a run of n samples from start with the given step,
// plus one; computed wide.
inline int64_t grid_end(int64_t start, int64_t step, int64_t n) { return start + step * (n - 1) + 1; }

// Checks a component description: positive size and steps, a precision
// storable in four bytes, and a grid extent that fits a coordinate.
bool parm_ok(const lorq_image_cmptparm_t &p) {
  if (p.width < 1 || p.height < 1 || p.hstep < 1 || p.vstep < 1) return false;
  if (p.prec < 1 || p.prec > maxprec) return false;
  if (grid_end(p.tlx, p.hstep, p.width) > INT32_MAX) return false;
  if (grid_end(p.tly, p.vstep, p.height) > INT32_MAX) return false;
  // Widths and heights are below 2^31 and cps at most 4: no wrap here.
  const uint64_t bytes = static_cast<uint64_t>(p.width) * static_cast<uint64_t>(p.height) * ((p.prec + 7) / 8);
  return bytes <= static_cast<uint64_t>(maxfilecmptsize);
}

inline int64_t cmpt_bytes(const lorq_image_cmpt_t *c) {
  return static_cast<int64_t>(c->width_) * c->height_ * c->cps_;
}

void cmpt_destroy(lorq_image_cmpt_t *cmpt) {
  if (!cmpt) return;
  if (cmpt->stream_) lorq_stream_close(cmpt->stream_);
  lorq_free(cmpt);
}

lorq_image_cmpt_t *cmpt_alloc(const lorq_image_cmptparm_t &p) {
  auto *c = static_cast<lorq_image_cmpt_t *>(lorq_malloc(sizeof(lorq_image_cmpt_t)));
  if (!c) return nullptr;
  c->tlx_ = p.tlx;
  c->tly_ = p.tly;
  c->hstep_ = p.hstep;
  c->vstep_ = p.vstep;
  c->width_ = p.width;
  c->height_ = p.height;
  c->prec_ = p.prec;
  c->sgnd_ = p.sgnd;
  c->cps_ = (p.prec + 7) / 8;
  c->type_ = LORQ_IMAGE_CT_UNKNOWN;
  c->stream_ = nullptr;
  return c;
}

// Creates a component whose samples all read 0, in a fixed-size memory
// stream of zero bytes (cleared memory, not written here: whoever stores
// the samples touches it first, on as many threads as it uses) or in an
// anonymous temporary file extended to its size (a hole reading as zeros).
lorq_image_cmpt_t *cmpt_create(const lorq_image_cmptparm_t &p, bool inmem) {
  if (!parm_ok(p)) return nullptr;
  lorq_image_cmpt_t *c = cmpt_alloc(p);
  if (!c) return nullptr;
  const int64_t size = cmpt_bytes(c);
  if (inmem) {
    if (size > INT_MAX || !(c->stream_ = lorq_stream_memopen0(static_cast<int>(size)))) {
      cmpt_destroy(c);
      return nullptr;
    }
    return c;
  }
  c->stream_ = lorq_stream_tmpfile();
  if (!c->stream_ || lorq_stream_seek(c->stream_, static_cast<long>(size - 1), SEEK_SET) < 0 ||
      lorq_stream_putc(c->stream_, 0) == EOF || lorq_stream_seek(c->stream_, 0, SEEK_SET) < 0) {
    cmpt_destroy(c);
    return nullptr;
  }
  return c;
}

// Copies a component's samples byte for byte into a growable memory stream.
lorq_image_cmpt_t *cmpt_copy(const lorq_image_cmpt_t *src) {
  const int64_t size = cmpt_bytes(src);
  if (size > INT_MAX) return nullptr;
  auto *c = static_cast<lorq_image_cmpt_t *>(lorq_malloc(sizeof(lorq_image_cmpt_t)));
  if (!c) return nullptr;
  *c = *src;
  c->stream_ = lorq_stream_memopen(nullptr, 0);
  if (!c->stream_ || lorq_stream_seek(src->stream_, 0, SEEK_SET) < 0) {
    cmpt_destroy(c);
    return nullptr;
  }
  unsigned char buf[LORQ_STREAM_BUFSIZE];
  int64_t left = size;
  while (left > 0) {
    int n = left < static_cast<int64_t>(sizeof buf) ? static_cast<int>(left) : static_cast<int>(sizeof buf);
    if (lorq_stream_read(src->stream_, buf, n) != n || lorq_stream_write(c->stream_, buf, n) != n) {
      cmpt_destroy(c);
      return nullptr;
    }
    left -= n;
  }
  if (lorq_stream_seek(c->stream_, 0, SEEK_SET) < 0 || lorq_stream_seek(src->stream_, 0, SEEK_SET) < 0) {
    cmpt_destroy(c);
    return nullptr;
  }
  return c;
}

void image_setbbox(lorq_image_t *image) {
  if (image->numcmpts_ <= 0) {
    image->tlx_ = image->tly_ = image->brx_ = image->bry_ = 0;
    return;
  }
  int64_t tlx = INT64_MAX, tly = INT64_MAX, brx = INT64_MIN, bry = INT64_MIN;
  for (int i = 0; i < image->numcmpts_; ++i) {
    const lorq_image_cmpt_t *c = image->cmpts_[i];
    tlx = c->tlx_ < tlx ? c->tlx_ : tlx;
    tly = c->tly_ < tly ? c->tly_ : tly;
    int64_t x = grid_end(c->tlx_, c->hstep_, c->width_);
    int64_t y = grid_end(c->tly_, c->vstep_, c->height_);
    brx = x > brx ? x : brx;
    bry = y > bry ? y : bry;
  }
  image->tlx_ = static_cast<lorq_image_coord_t>(tlx);
  image->tly_ = static_cast<lorq_image_coord_t>(tly);
  image->brx_ = static_cast<lorq_image_coord_t>(brx);
  image->bry_ = static_cast<lorq_image_coord_t>(bry);
}

// Makes room for one more component pointer.
bool image_reserve(lorq_image_t *image) {
  if (image->numcmpts_ < image->maxcmpts_) return true;
  if (image->maxcmpts_ > INT_MAX - cmptsgrowth) return false;
  int newmax = image->maxcmpts_ + cmptsgrowth;
  auto *p = static_cast<lorq_image_cmpt_t **>(lorq_realloc2(image->cmpts_, newmax, sizeof(lorq_image_cmpt_t *)));
  if (!p) return false;
  for (int i = image->maxcmpts_; i < newmax; ++i) p[i] = nullptr;
  image->cmpts_ = p;
  image->maxcmpts_ = newmax;
  return true;
}

// Inserts a component at a position (negative: at the end); on failure the
// component is destroyed and the image left as it was.
int image_insert(lorq_image_t *image, int cmptno, lorq_image_cmpt_t *cmpt) {
  if (!cmpt) return -1;
  if (cmptno < 0) cmptno = image->numcmpts_;
  if (cmptno > image->numcmpts_ || !image_reserve(image)) {
    cmpt_destroy(cmpt);
    return -1;
  }
  std::memmove(image->cmpts_ + cmptno + 1, image->cmpts_ + cmptno,
               (image->numcmpts_ - cmptno) * sizeof(lorq_image_cmpt_t *));
  image->cmpts_[cmptno] = cmpt;
  ++image->numcmpts_;
  image_setbbox(image);
  return 0;
}


// Sample conversion.  Stored samples are big-endian in cps_ bytes holding the
// low prec_ bits; signed ones in two's complement within prec_ bits.  The
// converters are specialised for one and two bytes per sample (CPS 1, 2);
// CPS 0 handles any count.

constexpr int rowchunk = 1024;  // samples moved per stream transfer

inline uint32_t precmask(int prec) { return prec >= 32 ? 0xffffffffu : (uint32_t{1} << prec) - 1; }

template <int CPS>
inline uint32_t load_be(const unsigned char *p, int cps) {
  if constexpr (CPS == 1) {
    return p[0];
  } else if constexpr (CPS == 2) {
    return (uint32_t{p[0]} << 8) | p[1];
  } else {
    uint32_t v = 0;
    for (int k = 0; k < cps; ++k) v = (v << 8) | p[k];
    return v;
  }
}

template <int CPS>
inline void store_be(unsigned char *p, uint32_t v, int cps) {
  if constexpr (CPS == 1) {
    p[0] = static_cast<unsigned char>(v);
  } else if constexpr (CPS == 2) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
  } else {
    for (int k = cps - 1; k >= 0; --k, v >>= 8) p[k] = static_cast<unsigned char>(v);
  }
}

template <int CPS, typename T>
void decode_samples(const unsigned char *buf, int n, int cps, int prec, bool sign, T *out) {
  const int stride = CPS ? CPS : cps;
  if (sign) {
    const int sh = 32 - prec;
    for (int i = 0; i < n; ++i)
      out[i] = static_cast<T>(static_cast<int32_t>(load_be<CPS>(buf + i * stride, cps) << sh) >> sh);
  } else {
    const uint32_t mask = precmask(prec);
    for (int i = 0; i < n; ++i) out[i] = static_cast<T>(load_be<CPS>(buf + i * stride, cps) & mask);
  }
}

template <int CPS, typename T>
void encode_samples(const T *in, int n, int cps, int prec, unsigned char *buf) {
  const int stride = CPS ? CPS : cps;
  const uint32_t mask = precmask(prec);
  for (int i = 0; i < n; ++i)
    store_be<CPS>(buf + i * stride, static_cast<uint32_t>(static_cast<int64_t>(in[i])) & mask, cps);
}

// Byte offset of sample (x, y).
inline long sample_offset(const lorq_image_cmpt_t *c, int64_t x, int64_t y) {
  return static_cast<long>(c->cps_ * (x + static_cast<int64_t>(c->width_) * y));
}

// Positions a component stream for reading or writing at an offset.  When
// the stream is already there in the same direction (the rows of a
// full-width window follow each other), the seek is skipped so that the
// stream buffer keeps its contents instead of being refilled or flushed.
int cmpt_seek(lorq_stream_t *s, long off, bool writing) {
  const int other = writing ? LORQ_STREAM_RDBUF : LORQ_STREAM_WRBUF;
  if (!(s->bufmode_ & other) && !(s->flags_ & LORQ_STREAM_ERRMASK) && lorq_stream_tell(s) == off) return 0;
  return lorq_stream_seek(s, off, SEEK_SET) < 0 ? -1 : 0;
}

// Reads n samples of row y from column x, with sign extension if `sign`.
// One seek, then the row streams through a small conversion buffer.
template <typename T>
void decode_any(const unsigned char *buf, int n, int cps, int prec, bool sign, T *out) {
  switch (cps) {
    case 1: decode_samples<1>(buf, n, cps, prec, sign, out); break;
    case 2: decode_samples<2>(buf, n, cps, prec, sign, out); break;
    default: decode_samples<0>(buf, n, cps, prec, sign, out); break;
  }
}

template <typename T>
int cmpt_getrow(lorq_image_cmpt_t *c, int64_t x, int64_t y, int n, bool sign, T *out) {
  if (n <= 0) return 0;
  const long off = sample_offset(c, x, y);
  const int cps = c->cps_;
  lorq_stream_t *s = c->stream_;
  unsigned char *mem;
  int64_t memlen;
  if (!(s->flags_ & LORQ_STREAM_ERRMASK) && lorq_stream_memview(s, &mem, &memlen) == 0) {
    // A memory component is converted straight from its memory once pending
    // writes are out: refilling the stream buffer for every row of a narrow
    // window would copy far more bytes than the window holds. Without
    // pending writes the stream is left untouched.
    if ((s->bufmode_ & LORQ_STREAM_WRBUF) && s->ptr_ != s->bufstart_) {
      if (lorq_stream_flush(s)) return -1;
      lorq_stream_memview(s, &mem, &memlen);  // the writes may have moved the memory
    }
    if (off + static_cast<int64_t>(n) * cps > memlen) return -1;
    decode_any(mem + off, n, cps, c->prec_, sign, out);
    return 0;
  }
  if (cmpt_seek(s, off, false)) return -1;
  unsigned char buf[rowchunk * 4];
  while (n > 0) {
    const int k = n < rowchunk ? n : rowchunk;
    if (lorq_stream_read(s, buf, k * cps) != k * cps) return -1;
    decode_any(buf, k, cps, c->prec_, sign, out);
    out += k;
    n -= k;
  }
  return 0;
}

// Writes n samples to row y from column x, storing the low prec_ bits.
template <typename T>
int cmpt_putrow(lorq_image_cmpt_t *c, int64_t x, int64_t y, int n, const T *in) {
  if (n <= 0) return 0;
  if (cmpt_seek(c->stream_, sample_offset(c, x, y), true)) return -1;
  unsigned char buf[rowchunk * 4];
  const int cps = c->cps_;
  while (n > 0) {
    const int k = n < rowchunk ? n : rowchunk;
    switch (cps) {
      case 1: encode_samples<1>(in, k, cps, c->prec_, buf); break;
      case 2: encode_samples<2>(in, k, cps, c->prec_, buf); break;
      default: encode_samples<0>(in, k, cps, c->prec_, buf); break;
    }
    if (lorq_stream_write(c->stream_, buf, k * cps) != k * cps) return -1;
    in += k;
    n -= k;
  }
  return 0;
}

// Checks a window against a component: the origin inside it, the size not
// negative, and the window within its bounds.
bool window_ok(const lorq_image_t *image, int cmptno, int64_t x, int64_t y, int64_t w, int64_t h) {
  if (cmptno < 0 || cmptno >= image->numcmpts_) return false;
  const lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  if (x < 0 || y < 0 || w < 0 || h < 0 || x >= c->width_ || y >= c->height_) return false;
  return x + w <= c->width_ && y + h <= c->height_;
}

// Floor and ceiling of a / b for b > 0.
inline int64_t floordiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline int64_t ceildiv(int64_t a, int64_t b) { return -floordiv(-a, b); }

// Index of the old sample nearest to grid position pos along one axis, ties
// going to the lower (left or upper) neighbour; both neighbours are clamped to
// the old component's samples.
inline int nearest_index(int64_t pos, int64_t step, int64_t n) {
  int64_t lo = floordiv(pos, step), hi = ceildiv(pos, step);
  lo = lo < 0 ? 0 : (lo > n - 1 ? n - 1 : lo);
  hi = hi < 0 ? 0 : (hi > n - 1 ? n - 1 : hi);
  int64_t dlo = pos - lo * step, dhi = hi * step - pos;
  if (dlo < 0) dlo = -dlo;
  if (dhi < 0) dhi = -dhi;
  return static_cast<int>(dlo <= dhi ? lo : hi);
}

}  // namespace

// Images and components.

lorq_image_t *lorq_image_create0() {
  auto *image = static_cast<lorq_image_t *>(lorq_malloc(sizeof(lorq_image_t)));
  if (!image) return nullptr;
  image->tlx_ = image->tly_ = image->brx_ = image->bry_ = 0;
  image->numcmpts_ = 0;
  image->maxcmpts_ = 0;
  image->cmpts_ = nullptr;
  image->clrspc_ = LORQ_CLRSPC_UNKNOWN;
  image->cmprof_ = nullptr;
  image->inmem_ = 1;
  return image;
}

lorq_image_t *lorq_image_create(int numcmpts, const lorq_image_cmptparm_t *cmptparms, lorq_clrspc_t clrspc) {
  if (numcmpts < 0 || (numcmpts > 0 && !cmptparms)) return nullptr;
  // All descriptions are checked first so that the size sum below is exact.
  uint64_t rawsize = 0, numsamples = 0;
  for (int i = 0; i < numcmpts; ++i) {
    const lorq_image_cmptparm_t &p = cmptparms[i];
    if (!parm_ok(p)) return nullptr;
    // Each term is below 2^46 after the check above; the sums saturate.
    const uint64_t term = parm_samples(p) * ((p.prec + 7) / 8);
    rawsize = rawsize > UINT64_MAX - term ? UINT64_MAX : rawsize + term;
    numsamples = numsamples > UINT64_MAX - parm_samples(p) ? UINT64_MAX : numsamples + parm_samples(p);
  }
  if (!within_decode_limit(numsamples, rawsize)) return nullptr;
  lorq_image_t *image = lorq_image_create0();
  if (!image) return nullptr;
  image->clrspc_ = clrspc;
  if (numcmpts > 0) {
    image->cmpts_ = static_cast<lorq_image_cmpt_t **>(lorq_calloc(numcmpts, sizeof(lorq_image_cmpt_t *)));
    if (!image->cmpts_) {
      lorq_image_destroy(image);
      return nullptr;
    }
    image->maxcmpts_ = numcmpts;
  }
  const bool inmem = rawsize < static_cast<uint64_t>(LORQ_IMAGE_INMEMTHRESH);
  for (int i = 0; i < numcmpts; ++i) {
    lorq_image_cmpt_t *c = cmpt_create(cmptparms[i], inmem);
    if (!c) {
      lorq_image_destroy(image);
      return nullptr;
    }
    image->cmpts_[i] = c;
    ++image->numcmpts_;
  }
  image_setbbox(image);
  return image;
}

lorq_image_t *lorq_image_copy(const lorq_image_t *image) {
  lorq_image_t *copy = lorq_image_create0();
  if (!copy) return nullptr;
  if (image->numcmpts_ > 0) {
    copy->cmpts_ =
        static_cast<lorq_image_cmpt_t **>(lorq_calloc(image->numcmpts_, sizeof(lorq_image_cmpt_t *)));
    if (!copy->cmpts_) {
      lorq_image_destroy(copy);
      return nullptr;
    }
    copy->maxcmpts_ = image->numcmpts_;
  }
  for (int i = 0; i < image->numcmpts_; ++i) {
    lorq_image_cmpt_t *c = cmpt_copy(image->cmpts_[i]);
    if (!c) {
      lorq_image_destroy(copy);
      return nullptr;
    }
    copy->cmpts_[i] = c;
    ++copy->numcmpts_;
  }
  image_setbbox(copy);
  copy->clrspc_ = image->clrspc_;
  if (image->cmprof_) {
    copy->cmprof_ = lorq_cmprof_copy(image->cmprof_);
    if (!copy->cmprof_) {
      lorq_image_destroy(copy);
      return nullptr;
    }
  }
  return copy;
}

void lorq_image_destroy(lorq_image_t *image) {
  if (!image) return;
  for (int i = 0; i < image->numcmpts_; ++i) cmpt_destroy(image->cmpts_[i]);
  lorq_free(image->cmpts_);
  if (image->cmprof_) lorq_cmprof_destroy(image->cmprof_);
  lorq_free(image);
}

void lorq_image_setcmprof(lorq_image_t *image, lorq_cmprof_t *cmprof) {
  if (image->cmprof_ && image->cmprof_ != cmprof) lorq_cmprof_destroy(image->cmprof_);
  image->cmprof_ = cmprof;
}

int lorq_image_addcmpt(lorq_image_t *image, int cmptno, const lorq_image_cmptparm_t *cmptparm) {
  if (!cmptparm || cmptno > image->numcmpts_) return -1;
  // Added components (resampled, depalettized, decoded into an existing
  // image) normally live in memory; one as large as the in-memory limit
  // goes to a temporary file like the components of a large new image, so
  // that a small file announcing a huge palette image cannot exhaust memory.
  // (The description itself is checked when the component is made.)
  const uint64_t w = cmptparm->width > 0 ? static_cast<uint64_t>(cmptparm->width) : 0;
  const uint64_t h = cmptparm->height > 0 ? static_cast<uint64_t>(cmptparm->height) : 0;
  const uint64_t cps = cmptparm->prec > 0 ? static_cast<uint64_t>((cmptparm->prec + 7) / 8) : 1;
  const uint64_t thresh = LORQ_IMAGE_INMEMTHRESH;
  const bool inmem = w * h < thresh && w * h * cps < thresh;
  if (decode_maxsamples) {
    uint64_t total = w * h, bytes = w * h * cps;
    for (int i = 0; i < image->numcmpts_; ++i) {
      const uint64_t n =
          static_cast<uint64_t>(image->cmpts_[i]->width_) * static_cast<uint64_t>(image->cmpts_[i]->height_);
      total += n;
      bytes += n * static_cast<uint64_t>(image->cmpts_[i]->cps_);
    }
    if (!within_decode_limit(total, bytes)) return -1;
  }
  return image_insert(image, cmptno, cmpt_create(*cmptparm, inmem));
}

void lorq_image_delcmpt(lorq_image_t *image, int cmptno) {
  if (cmptno < 0 || cmptno >= image->numcmpts_) return;
  cmpt_destroy(image->cmpts_[cmptno]);
  std::memmove(image->cmpts_ + cmptno, image->cmpts_ + cmptno + 1,
               (image->numcmpts_ - cmptno - 1) * sizeof(lorq_image_cmpt_t *));
  --image->numcmpts_;
  image->cmpts_[image->numcmpts_] = nullptr;
  image_setbbox(image);
}

int lorq_image_copycmpt(lorq_image_t *dstimage, int dstcmptno, const lorq_image_t *srcimage, int srccmptno) {
  if (srccmptno < 0 || srccmptno >= srcimage->numcmpts_ || dstcmptno > dstimage->numcmpts_) return -1;
  return image_insert(dstimage, dstcmptno, cmpt_copy(srcimage->cmpts_[srccmptno]));
}

const char *lorq_clrspc_name(lorq_clrspc_t c) {
  if (lorq_clrspc_isunknown(c)) return "unknown";
  switch (c) {
    case LORQ_CLRSPC_SRGB: return "sRGB";
    case LORQ_CLRSPC_SGRAY: return "grey";
    case LORQ_CLRSPC_SYCBCR: return "sYCC";
    case LORQ_CLRSPC_CIEXYZ: return "CIE XYZ";
    case LORQ_CLRSPC_CIELAB: return "CIE Lab";
    default: break;
  }
  switch (lorq_clrspc_fam(c)) {
    case LORQ_CLRSPC_FAM_GRAY: return "grey";
    case LORQ_CLRSPC_FAM_RGB: return "RGB";
    case LORQ_CLRSPC_FAM_YCBCR: return "YCbCr";
    case LORQ_CLRSPC_FAM_XYZ: return "XYZ";
    case LORQ_CLRSPC_FAM_LAB: return "Lab";
    default: return "unknown";
  }
}

const char *lorq_clrspc_channame(lorq_clrspc_t c, int chan) {
  static const char *const rgb[] = {"red", "green", "blue"};
  static const char *const ycc[] = {"Y", "Cb", "Cr"};
  if (chan < 0 || chan > 2) return "colour";
  switch (lorq_clrspc_fam(c)) {
    case LORQ_CLRSPC_FAM_GRAY: return chan == 0 ? "grey" : "colour";
    case LORQ_CLRSPC_FAM_RGB: return rgb[chan];
    case LORQ_CLRSPC_FAM_YCBCR: return ycc[chan];
    default: return "colour";
  }
}

int lorq_image_movecmpt(lorq_image_t *dstimage, int dstcmptno, lorq_image_t *srcimage, int srccmptno,
                        const lorq_image_cmptparm_t *parm) {
  if (srccmptno < 0 || srccmptno >= srcimage->numcmpts_ || dstcmptno > dstimage->numcmpts_ || !parm_ok(*parm))
    return -1;
  lorq_image_cmpt_t *c = srcimage->cmpts_[srccmptno];
  if (c->width_ != parm->width || c->height_ != parm->height || c->prec_ != parm->prec ||
      (c->sgnd_ != 0) != (parm->sgnd != 0))
    return -1;
  if (decode_maxsamples) {
    uint64_t total = parm_samples(*parm), bytes = store_bytes(parm_samples(*parm), parm->prec);
    for (int i = 0; i < dstimage->numcmpts_; ++i) {
      const uint64_t n =
          static_cast<uint64_t>(dstimage->cmpts_[i]->width_) * static_cast<uint64_t>(dstimage->cmpts_[i]->height_);
      total += n;
      bytes += n * static_cast<uint64_t>(dstimage->cmpts_[i]->cps_);
    }
    if (!within_decode_limit(total, bytes)) return -1;
  }
  if (dstcmptno < 0) dstcmptno = dstimage->numcmpts_;
  if (!image_reserve(dstimage)) return -1;
  // Take it out of the source without destroying it, then place it.
  std::memmove(srcimage->cmpts_ + srccmptno, srcimage->cmpts_ + srccmptno + 1,
               (srcimage->numcmpts_ - srccmptno - 1) * sizeof(lorq_image_cmpt_t *));
  --srcimage->numcmpts_;
  srcimage->cmpts_[srcimage->numcmpts_] = nullptr;
  image_setbbox(srcimage);
  c->tlx_ = parm->tlx;
  c->tly_ = parm->tly;
  c->hstep_ = parm->hstep;
  c->vstep_ = parm->vstep;
  return image_insert(dstimage, dstcmptno, c);
}

uint64_t lorq_image_rawsize64(const lorq_image_t *image) {
  uint64_t size = 0;
  for (int i = 0; i < image->numcmpts_; ++i) {
    const lorq_image_cmpt_t *c = image->cmpts_[i];
    size += (static_cast<uint64_t>(c->width_) * static_cast<uint64_t>(c->height_) * c->prec_ + 7) / 8;
  }
  return size;
}

uint32_t lorq_image_rawsize(const lorq_image_t *image) {
  return static_cast<uint32_t>(lorq_image_rawsize64(image));
}

int lorq_image_ishomosamp(const lorq_image_t *image) {
  for (int i = 1; i < image->numcmpts_; ++i)
    if (image->cmpts_[i]->hstep_ != image->cmpts_[0]->hstep_ ||
        image->cmpts_[i]->vstep_ != image->cmpts_[0]->vstep_)
      return 0;
  return 1;
}

int lorq_image_getcmptbytype(const lorq_image_t *image, int ctype) {
  for (int i = 0; i < image->numcmpts_; ++i)
    if (image->cmpts_[i]->type_ == ctype) return i;
  return -1;
}

int lorq_image_unknowncolorcmpts(const lorq_image_t *image, int *cmptnos) {
  const int n = image->numcmpts_;
  if (n < 1) return 0;
  if (n < 3) {
    cmptnos[0] = 0;
    lorq_eprintf("warning: inaccurate color\n");
    return 1;
  }
  const lorq_image_cmpt_t *c0 = image->cmpts_[0];
  for (int i = 1; i < 3; ++i) {
    const lorq_image_cmpt_t *c = image->cmpts_[i];
    if (c->width_ != c0->width_ || c->height_ != c0->height_ || c->tlx_ != c0->tlx_ || c->tly_ != c0->tly_ ||
        c->hstep_ != c0->hstep_ || c->vstep_ != c0->vstep_)
      return 0;
  }
  for (int i = 0; i < 3; ++i) cmptnos[i] = i;
  lorq_eprintf("warning: inaccurate color\n");
  return 3;
}

void lorq_image_dump(lorq_image_t *image, FILE *out) {
  constexpr int maxshown = 16;
  long buf[maxshown];
  for (int i = 0; i < image->numcmpts_; ++i) {
    const lorq_image_cmpt_t *c = image->cmpts_[i];
    std::fprintf(out, "prec=%d, sgnd=%d, cmpttype=%d\n", c->prec_, c->sgnd_, c->type_);
    const int n = c->width_ < maxshown ? c->width_ : maxshown;
    if (lorq_image_readcmpt2(image, i, 0, 0, n, 1, buf)) return;
    for (int x = 0; x < n; ++x) std::fprintf(out, " f(%d,%d)=%ld", x, 0, buf[x]);
    std::fputc('\n', out);
    const int x0 = c->width_ - n, y = c->height_ - 1;
    if (lorq_image_readcmpt2(image, i, x0, y, n, 1, buf)) return;
    for (int x = 0; x < n; ++x) std::fprintf(out, " f(%d,%d)=%ld", x0 + x, y, buf[x]);
    std::fputc('\n', out);
  }
}

// Sample access.

namespace {

// A window of whole component rows held in a matrix whose rows follow each
// other in memory is one run of samples in the component as well, so it is
// converted in one piece instead of a row at a time (a tall narrow image
// would otherwise cost a call per few samples).
bool full_rows(const lorq_image_cmpt_t *c, lorq_image_coord_t x, lorq_image_coord_t width,
               lorq_image_coord_t height, const lorq_matrix_t *data) {
  if (x != 0 || width != c->width_ || height < 2 || static_cast<int64_t>(width) * height > INT_MAX) return false;
  for (int i = 1; i < height; ++i)
    if (data->rows_[i] != data->rows_[0] + static_cast<ptrdiff_t>(i) * width) return false;
  return true;
}

// Windows of this many bytes and more move straight between the matrix and
// the component's memory or file (in pieces of at least this size per
// thread) instead of through the stream buffer.
constexpr int64_t bulkbytes = 256 * 1024;

// Moves the samples of a window between data and the component, bypassing
// the stream: a memory component is converted in its memory, a file is
// read or written at the offsets of the rows (positioned transfers, which
// leave the descriptor's offset alone), the rows shared among numthreads
// threads. The stream buffer is emptied first (pending bytes written, bytes
// read ahead dropped), so that the stream and the samples agree afterwards.
// 1 when the component's stream has no such access (the caller then goes
// through the stream), else 0 or -1.
int cmpt_bulk(lorq_image_cmpt_t *c, int64_t x, int64_t y, int w, int h, lorq_matrix_t *data, bool write,
              int numthreads) {
  lorq_stream_t *s = c->stream_;
  unsigned char *membase = nullptr;
  int64_t memlen = 0;
  const bool mem = lorq_stream_memview(s, &membase, &memlen) == 0;
  const bool file = lorq_stream_haspio(s);
  if (!mem && !file) return 1;
  if (s->flags_ & LORQ_STREAM_ERRMASK) return -1;
  const long pos = lorq_stream_tell(s);
  if (pos < 0 || lorq_stream_seek(s, pos, SEEK_SET) < 0) return -1;
  if (mem) lorq_stream_memview(s, &membase, &memlen);  // as the emptied buffer left it
  const int cps = c->cps_;
  const bool sign = c->sgnd_ != 0;
  const size_t rowbytes = static_cast<size_t>(w) * static_cast<size_t>(cps);
  // Rows follow each other in the component when the window is as wide as
  // it: a file then moves a range of rows in one transfer.
  const bool whole = x == 0 && w == c->width_;
  if (mem && sample_offset(c, x + w - 1, y + h - 1) + cps > memlen) return -1;
  std::atomic<bool> failed{false};
  const size_t grain = std::max<size_t>(1, static_cast<size_t>(bulkbytes) / std::max<size_t>(rowbytes, 1));
  lorq_parallel_ranges(numthreads, static_cast<size_t>(h), grain, [&](size_t r0, size_t r1, int) {
    auto convert = [&](unsigned char *bytes, size_t r) {
      if (write) {
        const lorq_seqent_t *in = data->rows_[r];
        switch (cps) {
          case 1: encode_samples<1>(in, w, cps, c->prec_, bytes); break;
          case 2: encode_samples<2>(in, w, cps, c->prec_, bytes); break;
          default: encode_samples<0>(in, w, cps, c->prec_, bytes); break;
        }
      } else {
        decode_any(bytes, w, cps, c->prec_, sign, data->rows_[r]);
      }
    };
    if (mem) {
      for (size_t r = r0; r < r1; ++r) convert(membase + sample_offset(c, x, y + static_cast<int64_t>(r)), r);
      return;
    }
    const size_t step = whole ? std::min(r1 - r0, 4 * grain) : 1;  // rows per transfer
    tmpbuf<unsigned char> buf(step * rowbytes);
    if (!buf.p) {
      failed = true;
      return;
    }
    for (size_t r = r0; r < r1 && !failed; r += step) {
      const size_t n = std::min(step, r1 - r);
      const int64_t off = sample_offset(c, x, y + static_cast<int64_t>(r));
      if (write) {
        for (size_t k = 0; k < n; ++k) convert(buf.p + k * rowbytes, r + k);
        if (lorq_stream_pwrite(s, buf.p, n * rowbytes, off)) failed = true;
      } else {
        if (lorq_stream_pread(s, buf.p, n * rowbytes, off)) {
          failed = true;
          break;
        }
        for (size_t k = 0; k < n; ++k) convert(buf.p + k * rowbytes, r + k);
      }
    }
  });
  return failed ? -1 : 0;
}

int readcmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y, lorq_image_coord_t width,
             lorq_image_coord_t height, lorq_matrix_t *data, int numthreads) {
  if (!window_ok(image, cmptno, x, y, width, height)) return -1;
  if ((lorq_matrix_numrows(data) != height || lorq_matrix_numcols(data) != width) &&
      lorq_matrix_resize(data, height, width))
    return -1;
  lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  if (static_cast<int64_t>(width) * height * c->cps_ >= bulkbytes) {
    const int r = cmpt_bulk(c, x, y, width, height, data, false, numthreads);
    if (r <= 0) return r;
  }
  if (full_rows(c, x, width, height, data))
    return cmpt_getrow(c, 0, y, width * height, c->sgnd_ != 0, data->rows_[0]);
  for (int i = 0; i < height; ++i)
    if (cmpt_getrow(c, x, static_cast<int64_t>(y) + i, width, c->sgnd_ != 0, data->rows_[i])) return -1;
  return 0;
}

int writecmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y, lorq_image_coord_t width,
              lorq_image_coord_t height, lorq_matrix_t *data, int numthreads) {
  if (!window_ok(image, cmptno, x, y, width, height)) return -1;
  if (lorq_matrix_numrows(data) != height || lorq_matrix_numcols(data) != width) return -1;
  lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  if (static_cast<int64_t>(width) * height * c->cps_ >= bulkbytes) {
    const int r = cmpt_bulk(c, x, y, width, height, data, true, numthreads);
    if (r <= 0) return r;
  }
  if (full_rows(c, x, width, height, data)) return cmpt_putrow(c, 0, y, width * height, data->rows_[0]);
  for (int i = 0; i < height; ++i)
    if (cmpt_putrow(c, x, static_cast<int64_t>(y) + i, width, data->rows_[i])) return -1;
  return 0;
}

}  // namespace

int lorq_image_readcmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                        lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data) {
  return readcmpt(image, cmptno, x, y, width, height, data, 1);
}

int lorq_image_writecmpt(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                         lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data) {
  return writecmpt(image, cmptno, x, y, width, height, data, 1);
}

int lorq_image_readcmpt_threads(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data,
                                int numthreads) {
  return readcmpt(image, cmptno, x, y, width, height, data, numthreads);
}

int lorq_image_writecmpt_threads(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                                 lorq_image_coord_t width, lorq_image_coord_t height, lorq_matrix_t *data,
                                 int numthreads) {
  return writecmpt(image, cmptno, x, y, width, height, data, numthreads);
}

namespace {

// Empties a component stream's buffer (pending bytes stored, bytes read
// ahead dropped) so that its memory or file can be used directly; -1 on
// failure.
int cmpt_sync(lorq_image_cmpt_t *c) {
  lorq_stream_t *s = c->stream_;
  if (s->flags_ & LORQ_STREAM_ERRMASK) return -1;
  if (!(s->bufmode_ & (LORQ_STREAM_RDBUF | LORQ_STREAM_WRBUF))) return 0;
  const long pos = lorq_stream_tell(s);
  return pos < 0 || lorq_stream_seek(s, pos, SEEK_SET) < 0 ? -1 : 0;
}

// The component of a byte range inside it, else null.
lorq_image_cmpt_t *cmpt_range(lorq_image_t *image, int cmptno, int64_t off, size_t n) {
  if (cmptno < 0 || cmptno >= image->numcmpts_ || off < 0) return nullptr;
  lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  const int64_t size = cmpt_bytes(c);
  return off <= size && n <= static_cast<uint64_t>(size - off) ? c : nullptr;
}

// Moves n bytes at off through the stream itself (a back end without
// direct access), in pieces an int can count: a read into unsigned char,
// a write from const unsigned char.
template <class Byte>
int cmpt_streambytes(lorq_image_cmpt_t *c, int64_t off, Byte *buf, size_t n) {
  if (lorq_stream_seek(c->stream_, static_cast<long>(off), SEEK_SET) < 0) return -1;
  constexpr size_t piece = size_t{1} << 30;
  for (size_t done = 0; done < n;) {
    const int k = static_cast<int>(std::min(piece, n - done));
    int moved;
    if constexpr (std::is_const_v<Byte>)
      moved = lorq_stream_write(c->stream_, buf + done, k);
    else
      moved = lorq_stream_read(c->stream_, buf + done, k);
    if (moved != k) return -1;
    done += static_cast<size_t>(k);
  }
  return 0;
}

}  // namespace

unsigned char *lorq_image_cmptbytes(lorq_image_t *image, int cmptno) {
  if (cmptno < 0 || cmptno >= image->numcmpts_) return nullptr;
  lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  unsigned char *mem;
  int64_t len;
  if (lorq_stream_memview(c->stream_, &mem, &len) || cmpt_sync(c)) return nullptr;
  lorq_stream_memview(c->stream_, &mem, &len);  // as the emptied buffer left it
  return len >= cmpt_bytes(c) ? mem : nullptr;
}

namespace {

// Moves n stored bytes at byte off of a component: into buf (Byte
// unsigned char) or from it (const unsigned char), through memory, the
// file's descriptor or the stream.
template <class Byte>
int cmpt_movebytes(lorq_image_t *image, int cmptno, int64_t off, Byte *buf, size_t n) {
  constexpr bool store = std::is_const_v<Byte>;
  lorq_image_cmpt_t *c = cmpt_range(image, cmptno, off, n);
  if (!c || cmpt_sync(c)) return -1;
  if (n == 0) return 0;
  if (unsigned char *mem = lorq_image_cmptbytes(image, cmptno)) {
    if constexpr (store)
      std::memcpy(mem + off, buf, n);
    else
      std::memcpy(buf, mem + off, n);
    return 0;
  }
  if (!lorq_stream_haspio(c->stream_)) return cmpt_streambytes(c, off, buf, n);
  if constexpr (store)
    return lorq_stream_pwrite(c->stream_, buf, n, off);
  else
    return lorq_stream_pread(c->stream_, buf, n, off);
}

}  // namespace

int lorq_image_readcmptbytes(lorq_image_t *image, int cmptno, int64_t off, void *buf, size_t n) {
  return cmpt_movebytes(image, cmptno, off, static_cast<unsigned char *>(buf), n);
}

int lorq_image_writecmptbytes(lorq_image_t *image, int cmptno, int64_t off, const void *buf, size_t n) {
  return cmpt_movebytes(image, cmptno, off, static_cast<const unsigned char *>(buf), n);
}

int lorq_image_readcmpt2(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                         lorq_image_coord_t width, lorq_image_coord_t height, long *buf) {
  if (!window_ok(image, cmptno, x, y, width, height)) return -1;
  lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  if (c->sgnd_) return -1;
  if (x == 0 && width == c->width_ && static_cast<int64_t>(width) * height <= INT_MAX)
    return cmpt_getrow(c, 0, y, width * height, false, buf);
  for (int i = 0; i < height; ++i)
    if (cmpt_getrow(c, x, static_cast<int64_t>(y) + i, width, false, buf + static_cast<size_t>(i) * width))
      return -1;
  return 0;
}

int lorq_image_writecmpt2(lorq_image_t *image, int cmptno, lorq_image_coord_t x, lorq_image_coord_t y,
                          lorq_image_coord_t width, lorq_image_coord_t height, const long *buf) {
  if (!window_ok(image, cmptno, x, y, width, height)) return -1;
  lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  if (c->sgnd_) return -1;
  if (x == 0 && width == c->width_ && static_cast<int64_t>(width) * height <= INT_MAX)
    return cmpt_putrow(c, 0, y, width * height, buf);
  for (int i = 0; i < height; ++i)
    if (cmpt_putrow(c, x, static_cast<int64_t>(y) + i, width, buf + static_cast<size_t>(i) * width)) return -1;
  return 0;
}

int lorq_image_readcmptsample(lorq_image_t *image, int cmptno, int x, int y) {
  if (!window_ok(image, cmptno, x, y, 1, 1)) return -1;
  lorq_image_cmpt_t *c = image->cmpts_[cmptno];
  int v;
  if (cmpt_getrow(c, x, y, 1, c->sgnd_ != 0, &v)) return -1;
  return v;
}

void lorq_image_writecmptsample(lorq_image_t *image, int cmptno, int x, int y, int v) {
  if (!window_ok(image, cmptno, x, y, 1, 1)) return;
  cmpt_putrow(image->cmpts_[cmptno], x, y, 1, &v);
}

int lorq_image_sampcmpt(lorq_image_t *image, int cmptno, int newcmptno, lorq_image_coord_t ho,
                        lorq_image_coord_t vo, lorq_image_coord_t hs, lorq_image_coord_t vs, int sgnd, int prec) {
  if (cmptno < 0 || cmptno >= image->numcmpts_ || newcmptno > image->numcmpts_) return -1;
  lorq_image_cmpt_t *oldcmpt = image->cmpts_[cmptno];
  // Only unsigned components at the grid origin can be resampled; refuse
  // before adding anything.
  if (oldcmpt->tlx_ != 0 || oldcmpt->tly_ != 0 || oldcmpt->sgnd_ || hs < 1 || vs < 1) return -1;

  // Inclusive bounding box of all components: the last sample positions.
  int64_t bx = INT64_MIN, by = INT64_MIN;
  for (int i = 0; i < image->numcmpts_; ++i) {
    const lorq_image_cmpt_t *c = image->cmpts_[i];
    int64_t x = grid_end(c->tlx_, c->hstep_, c->width_) - 1, y = grid_end(c->tly_, c->vstep_, c->height_) - 1;
    bx = x > bx ? x : bx;
    by = y > by ? y : by;
  }
  const int64_t w = (bx - ho + hs) / hs, h = (by - vo + vs) / vs;
  if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return -1;
  lorq_image_cmptparm_t parm = {ho, vo, hs, vs, static_cast<lorq_image_coord_t>(w),
                                static_cast<lorq_image_coord_t>(h), prec, sgnd};
  if (lorq_image_addcmpt(image, newcmptno, &parm)) return -1;
  lorq_image_cmpt_t *newcmpt = image->cmpts_[newcmptno < 0 ? image->numcmpts_ - 1 : newcmptno];

  // The nearest old sample is chosen per axis: the squared distance is the
  // sum of the two axes' terms, and ties go to the left and upper neighbours.
  tmpbuf<int> colmap(newcmpt->width_);
  tmpbuf<int64_t> oldrow(oldcmpt->width_);
  tmpbuf<int64_t> newrow(newcmpt->width_);
  if (!colmap.p || !oldrow.p || !newrow.p) return -1;
  for (int i = 0; i < newcmpt->width_; ++i)
    colmap.p[i] = nearest_index(static_cast<int64_t>(ho) + static_cast<int64_t>(i) * hs, oldcmpt->hstep_,
                                oldcmpt->width_);
  const int dprec = prec - oldcmpt->prec_;
  int cachedrow = -1;
  for (int j = 0; j < newcmpt->height_; ++j) {
    const int oy = nearest_index(static_cast<int64_t>(vo) + static_cast<int64_t>(j) * vs, oldcmpt->vstep_,
                                 oldcmpt->height_);
    if (oy != cachedrow) {
      if (cmpt_getrow(oldcmpt, 0, oy, oldcmpt->width_, false, oldrow.p)) return -1;
      cachedrow = oy;
    }
    for (int i = 0; i < newcmpt->width_; ++i) {
      int64_t v = oldrow.p[colmap.p[i]];
      newrow.p[i] = dprec >= 0 ? v << dprec : v >> -dprec;
    }
    if (cmpt_putrow(newcmpt, 0, j, newcmpt->width_, newrow.p)) return -1;
  }
  return 0;
}

int lorq_image_depalettize(lorq_image_t *image, int cmptno, int numlutents, const int *lutents, int dtype,
                           int newcmptno) {
  if (cmptno < 0 || cmptno >= image->numcmpts_ || numlutents < 1 || !lutents) return -1;
  if (newcmptno > image->numcmpts_) return -1;
  lorq_image_cmpt_t *idx = image->cmpts_[cmptno];
  lorq_image_cmptparm_t parm = {idx->tlx_, idx->tly_, idx->hstep_, idx->vstep_, idx->width_, idx->height_,
                                LORQ_IMAGE_CDT_GETPREC(dtype), LORQ_IMAGE_CDT_GETSGND(dtype)};
  if (lorq_image_addcmpt(image, newcmptno, &parm)) return -1;
  lorq_image_cmpt_t *out = image->cmpts_[newcmptno < 0 ? image->numcmpts_ - 1 : newcmptno];
  tmpbuf<int> row(idx->width_);
  if (!row.p) return -1;
  for (int y = 0; y < idx->height_; ++y) {
    if (cmpt_getrow(idx, 0, y, idx->width_, idx->sgnd_ != 0, row.p)) return -1;
    for (int x = 0; x < idx->width_; ++x) {
      int i = row.p[x];
      i = i < 0 ? 0 : (i >= numlutents ? numlutents - 1 : i);
      row.p[x] = lutents[i];
    }
    if (cmpt_putrow(out, 0, y, idx->width_, row.p)) return -1;
  }
  return 0;
}

// Registry and dispatch.

int lorq_image_addfmt(int id, const char *name, const char *ext, const char *desc,
                      const lorq_image_fmtops_t *ops) {
  if (id < 0 || !name || !ext || !ops || lorq_image_numfmts >= LORQ_IMAGE_MAXFMTS) return -1;
  lorq_image_fmtinfo_t &f = lorq_image_fmtinfos[lorq_image_numfmts];
  f.name = lorq_strdup(name);
  f.ext = lorq_strdup(ext);
  f.desc = lorq_strdup(desc ? desc : "");
  if (!f.name || !f.ext || !f.desc) {
    lorq_free(f.name);
    lorq_free(f.ext);
    lorq_free(f.desc);
    f = lorq_image_fmtinfo_t{};
    return -1;
  }
  f.id = id;
  f.ops = *ops;
  ++lorq_image_numfmts;
  return 0;
}

void lorq_image_clearfmts() {
  for (int i = 0; i < lorq_image_numfmts; ++i) {
    lorq_image_fmtinfo_t &f = lorq_image_fmtinfos[i];
    lorq_free(f.name);
    lorq_free(f.ext);
    lorq_free(f.desc);
    f = lorq_image_fmtinfo_t{};
  }
  lorq_image_numfmts = 0;
}

const lorq_image_fmtinfo_t *lorq_image_lookupfmtbyid(int id) {
  for (int i = 0; i < lorq_image_numfmts; ++i)
    if (lorq_image_fmtinfos[i].id == id) return &lorq_image_fmtinfos[i];
  return nullptr;
}

const lorq_image_fmtinfo_t *lorq_image_lookupfmtbyname(const char *name) {
  if (!name) return nullptr;
  for (int i = 0; i < lorq_image_numfmts; ++i)
    if (std::strcmp(lorq_image_fmtinfos[i].name, name) == 0) return &lorq_image_fmtinfos[i];
  return nullptr;
}

int lorq_image_strtofmt(const char *s) {
  const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyname(s);
  return f ? f->id : -1;
}

const char *lorq_image_fmttostr(int fmt) {
  const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyid(fmt);
  return f ? f->name : nullptr;
}

namespace {

// Equality of two texts with the ASCII letters of either case taken as one
// (not the locale's notion of case).
bool same_ignoring_case(const char *a, const char *b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (; *a && *b; ++a, ++b)
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

}  // namespace

int lorq_image_fmtfromname(const char *filename) {
  if (!filename) return -1;
  const char *dot = std::strrchr(filename, '.');
  if (!dot || !dot[1]) return -1;
  // An exact match first, then one in the other case (photo.JP2), so that
  // a name matched exactly always gives the format it gave before.
  for (int i = 0; i < lorq_image_numfmts; ++i)
    if (std::strcmp(lorq_image_fmtinfos[i].ext, dot + 1) == 0) return lorq_image_fmtinfos[i].id;
  for (int i = 0; i < lorq_image_numfmts; ++i)
    if (same_ignoring_case(lorq_image_fmtinfos[i].ext, dot + 1)) return lorq_image_fmtinfos[i].id;
  return -1;
}

int lorq_image_getfmt(lorq_stream_t *in) {
  for (int i = 0; i < lorq_image_numfmts; ++i) {
    const lorq_image_fmtinfo_t &f = lorq_image_fmtinfos[i];
    if (f.ops.validate && f.ops.validate(in) == 0) return f.id;
  }
  return -1;
}

namespace {

// The sample limit, an option of every decoder: taken out of the options
// before the codec sees them.
struct decode_limit {
  uint64_t limit;
  bool given;
};

int store_maxsamples(void *rec, const lorq_optarg_t *a) {
  auto *d = static_cast<decode_limit *>(rec);
  d->limit = static_cast<uint64_t>(a->i);
  d->given = true;
  return 0;
}

const lorq_optrow_t maxsamples_rows[] = {lorq_optint("maxsamples", 1, LLONG_MAX, store_maxsamples)};

}  // namespace

namespace {

// What this machine has for a decode; UINT64_MAX where unknown.  Tests set
// fixed figures through lorq_image_setresources().
std::atomic<uint64_t> fixedmem{0}, fixeddisk{0};

// A number from the first line of a file, or UINT64_MAX ("max", absent).
uint64_t read_number(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (!f) return UINT64_MAX;
  unsigned long long v;
  const bool ok = std::fscanf(f, "%llu", &v) == 1;
  std::fclose(f);
  return ok ? static_cast<uint64_t>(v) : UINT64_MAX;
}

// Memory available: the smaller of the system's available memory and what
// the control group of the process may still take.
uint64_t available_memory() {
  if (fixedmem) return fixedmem;
  uint64_t avail = UINT64_MAX;
  if (FILE *f = std::fopen("/proc/meminfo", "r")) {
    char line[128];
    unsigned long long kb;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        avail = static_cast<uint64_t>(kb) * 1024;
        break;
      }
    std::fclose(f);
  }
  uint64_t cg = read_number("/sys/fs/cgroup/memory.max");
  if (cg != UINT64_MAX) {
    const uint64_t used = read_number("/sys/fs/cgroup/memory.current");
    if (used != UINT64_MAX) cg = cg > used ? cg - used : 0;
  } else {
    cg = read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    const uint64_t used = read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes");
    if (cg != UINT64_MAX && used != UINT64_MAX) cg = cg > used ? cg - used : 0;
  }
  return std::min(avail, cg);
}

// The directory of temporary sample files: $TMPDIR, or /tmp where that is
// unset or cannot be examined (as the temporary files themselves fall back).
const char *tmpdir() {
  const char *d = std::getenv("TMPDIR");
  struct statvfs st;
  return d && *d && ::statvfs(d, &st) == 0 ? d : "/tmp";
}

// Free space there for an unprivileged writer.
uint64_t available_disk() {
  if (fixeddisk) return fixeddisk;
  struct statvfs st;
  if (::statvfs(tmpdir(), &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// A byte count for messages: "17.2 GB", "615.0 MB", "12.0 kB".
void format_bytes(uint64_t n, char *buf, size_t size) {
  const double v = static_cast<double>(n);
  if (v >= 1e9) {
    std::snprintf(buf, size, "%.1f GB", v / 1e9);
  } else if (v >= 1e6) {
    std::snprintf(buf, size, "%.1f MB", v / 1e6);
  } else {
    std::snprintf(buf, size, "%.1f kB", v / 1e3);
  }
}

constexpr char raisehint[] = "(raise the limit with the decoder option maxsamples=N or lorq --max-samples N)";

}  // namespace

void lorq_image_setresources(uint64_t memory, uint64_t disk) {
  fixedmem = memory;
  fixeddisk = disk;
}

bool lorq_image_limitgiven() { return decode_givenlimit; }

uint64_t lorq_image_maxsamples() { return decode_maxsamples ? decode_maxsamples : LORQ_IMAGE_MAXSAMPLES; }

int lorq_image_checkneeds(uint64_t numsamples, uint64_t storebytes, uint64_t workbytes) {
  const uint64_t limit = lorq_image_maxsamples();
  if (numsamples > limit) {
    lorq_seterrkind(LORQ_ERR_LIMIT);
    lorq_eprintf("error: image too large: %llu samples, more than the limit of %llu"
                 " (raise it with the decoder option maxsamples=N or lorq --max-samples N)\n",
                 static_cast<unsigned long long>(numsamples), static_cast<unsigned long long>(limit));
    return -1;
  }
  // A limit given for the decode replaces the bound on resources.
  if (decode_givenlimit) return 0;
  // Small images keep their samples in memory, large ones in temporary
  // files (see lorq_image_create()).
  const bool inmem = storebytes < static_cast<uint64_t>(LORQ_IMAGE_INMEMTHRESH);
  const uint64_t mem = workbytes + (inmem ? storebytes : 0);
  const uint64_t disk = inmem ? 0 : storebytes;
  char need[32], have[32];
  if (mem > 0) {
    const uint64_t avail = available_memory();
    if (mem > avail) {
      format_bytes(mem, need, sizeof need);
      format_bytes(avail, have, sizeof have);
      lorq_seterrkind(LORQ_ERR_LIMIT);
      lorq_eprintf("error: image too large: decoding it needs about %s of memory, more than the %s available %s\n",
                   need, have, raisehint);
      return -1;
    }
  }
  if (disk > 0) {
    const uint64_t avail = available_disk();
    if (disk > avail) {
      format_bytes(disk, need, sizeof need);
      format_bytes(avail, have, sizeof have);
      lorq_seterrkind(LORQ_ERR_LIMIT);
      lorq_eprintf("error: image too large: its samples need about %s of temporary files in %s,"
                   " more than the %s free there %s\n",
                   need, tmpdir(), have, raisehint);
      return -1;
    }
  }
  return 0;
}

int lorq_image_checksamples(uint64_t numsamples) { return lorq_image_checkneeds(numsamples, 0, 0); }

namespace {

// The library's typed entry points of the format, when the registry holds
// its own codec under that name (a caller may register another).
const lorq_fmtopts_t *typed_ops(const lorq_image_fmtinfo_t *f, bool enc) {
  const lorq_fmtopts_t *o = lorq_formats_opts(f->name);
  if (!o || (enc ? !o->encode || o->textencode != f->ops.encode : !o->decode || o->textdecode != f->ops.decode))
    return nullptr;
  return o;
}

// The decode of lorq_image_decode() and lorq_image_decode_opts(): the
// sample limit taken out of the options, the rest for the codec, as the
// handle to a codec that takes it, else as text (`text` when nothing was
// taken out).
lorq_image_t *decode_with(lorq_stream_t *in, int fmt, lorq_opts_t *opts, const char *text) {
  if (!opts) return nullptr;
  // Data of no format known here, or of one this build cannot decode.
  if (fmt < 0 && (fmt = lorq_image_getfmt(in)) < 0) {
    lorq_seterrkind(LORQ_ERR_UNSUPPORTED);
    return nullptr;
  }
  const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyid(fmt);
  if (!f || !f->ops.decode) {
    lorq_seterrkind(LORQ_ERR_UNSUPPORTED);
    return nullptr;
  }
  decode_limit d{lorq_image_maxsamples(), false};
  if (lorq_opts_parse(maxsamples_rows, opts, &d, LORQ_OPTS_PICK)) return nullptr;
  // A decode nested in another (the data of a MIF component) keeps the
  // outer decode's kind of limit, whatever sample count it is handed.
  if (decode_maxsamples) d.given = decode_givenlimit;
  const lorq_fmtopts_t *typed = typed_ops(f, false);
  char *rest = nullptr;
  if (!typed && lorq_opts_rest(opts, text, &rest)) return nullptr;
  lorq_image_t *image;
  {
    decode_scope scope(d.limit, d.given);
    image = typed ? typed->decode(in, opts) : f->ops.decode(in, rest);
  }
  lorq_free(rest);
  if (!image) return nullptr;
  const lorq_clrspc_t cs = image->clrspc_;
  if (!lorq_clrspc_isunknown(cs) && !lorq_clrspc_isgeneric(cs) && !image->cmprof_) {
    image->cmprof_ = lorq_cmprof_createfromclrspc(cs);
    if (!image->cmprof_) {
      lorq_image_destroy(image);
      return nullptr;
    }
  }
  return image;
}

int encode_text(lorq_image_t *image, lorq_stream_t *out, int fmt, const char *optstr) {
  const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyid(fmt);
  if (!f || !f->ops.encode) return -1;
  if (lorq_imgcod_hascmpts(image)) return -1;
  return f->ops.encode(image, out, optstr);
}

int encode_typed(lorq_image_t *image, lorq_stream_t *out, int fmt, const lorq_optval_t *vals, size_t n) {
  const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyid(fmt);
  if (!f || !f->ops.encode) return -1;
  if (lorq_imgcod_hascmpts(image)) return -1;
  lorq_opts_t *opts = lorq_opts_fromvals(vals, n);
  if (!opts) return -1;
  int ret = -1;
  if (const lorq_fmtopts_t *typed = typed_ops(f, true)) {
    ret = typed->encode(image, out, opts);
  } else {
    char *rest = nullptr;
    if (!lorq_opts_rest(opts, nullptr, &rest)) ret = f->ops.encode(image, out, rest);
    lorq_free(rest);
  }
  lorq_opts_destroy(opts);
  return ret;
}

}  // namespace

// A decode that fails without saying why found data that makes no image; an
// encode, an image or options that the format cannot take.
lorq_image_t *lorq_image_decode(lorq_stream_t *in, int fmt, const char *optstr) {
  return lorq_errcall(LORQ_ERR_CORRUPT, [&] {
    lorq_opts_t *opts = lorq_opts_fromtext(optstr);
    lorq_image_t *image = decode_with(in, fmt, opts, optstr);
    lorq_opts_destroy(opts);
    return image;
  });
}

lorq_image_t *lorq_image_decode_opts(lorq_stream_t *in, int fmt, const lorq_optval_t *vals, size_t n) {
  return lorq_errcall(LORQ_ERR_CORRUPT, [&] {
    lorq_opts_t *opts = lorq_opts_fromvals(vals, n);
    lorq_image_t *image = decode_with(in, fmt, opts, nullptr);
    lorq_opts_destroy(opts);
    return image;
  });
}

int lorq_image_transcode(lorq_stream_t *in, const char *inopts, lorq_stream_t *out, int outfmt,
                         const char *outopts) {
  return lorq_errcall(LORQ_ERR_CORRUPT, [&] {
    const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyid(outfmt);
    if (!f) return lorq_fail(LORQ_ERR_UNSUPPORTED, "error: transcoding writes JPEG-2000 code streams and JP2 files only\n");
    lorq_opts_t *dopts = lorq_opts_fromtext(inopts);
    lorq_opts_t *eopts = lorq_opts_fromtext(outopts);
    int ret = -1;
    decode_limit d{lorq_image_maxsamples(), false};
    if (dopts && eopts && lorq_opts_parse(maxsamples_rows, dopts, &d, LORQ_OPTS_PICK) == 0) {
      decode_scope scope(d.limit, d.given);
      ret = lorq_formats_transcode(in, out, f->name, dopts, eopts);
    }
    lorq_opts_destroy(eopts);
    lorq_opts_destroy(dopts);
    return ret;
  });
}

int lorq_image_encode(lorq_image_t *image, lorq_stream_t *out, int fmt, const char *optstr) {
  return lorq_errcall(LORQ_ERR_UNSUPPORTED, [&] { return encode_text(image, out, fmt, optstr); });
}

int lorq_image_encode_opts(lorq_image_t *image, lorq_stream_t *out, int fmt, const lorq_optval_t *vals, size_t n) {
  return lorq_errcall(LORQ_ERR_UNSUPPORTED, [&] { return encode_typed(image, out, fmt, vals, n); });
}

const lorq_optinfo_t *lorq_image_optinfo(int fmt, int enc, int i) {
  const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyid(fmt);
  if (!f || i < 0) return nullptr;
  if (!enc && i-- == 0) return &maxsamples_rows[0].info;
  const lorq_fmtopts_t *o = lorq_formats_opts(f->name);
  if (!o) return nullptr;
  for (const lorq_optrow_t &r : enc ? o->enc : o->dec) {
    if (r.hidden) continue;
    if (i-- == 0) return &r.info;
  }
  return nullptr;
}
