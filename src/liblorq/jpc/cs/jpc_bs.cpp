// Bit streams with bit stuffing.
#include "jpc/cs/jpc_bs.h"

#include <cassert>

#include "lorq/lorq_malloc.h"

// Packs bits into a byte stream and unpacks them, most significant bit first, leaving out the top
// bit of a byte that follows 0xFF. The high half of buf_ keeps the previous byte and the low half
// the current one, while cnt_ counts the low-half bits still unread or, when writing, still free.
// A finished byte stays in buf_ until another bit or an alignment pushes it out, so a writer must
// be aligned or closed to deliver its last byte.
jpc_bitstream_t *jpc_bitstream_sopen(lorq_stream_t *stream, const char *mode) {
  assert(stream && mode);
  auto *bs = static_cast<jpc_bitstream_t *>(lorq_malloc(sizeof(jpc_bitstream_t)));
  if (!bs) return nullptr;
  bs->openmode_ = mode[0] == 'w' ? JPC_BITSTREAM_WRITE : JPC_BITSTREAM_READ;
  bs->flags_ = JPC_BITSTREAM_NOCLOSE;
  bs->buf_ = 0;
  bs->cnt_ = bs->openmode_ == JPC_BITSTREAM_WRITE ? 8 : 0;
  bs->stream_ = stream;
  return bs;
}

// Aligning first writes out a partial last byte. bs is freed even when that fails, and a stream
// attached by jpc_bitstream_sopen stays open.
int jpc_bitstream_close(jpc_bitstream_t *bs) {
  int ret = 0;
  if (jpc_bitstream_align(bs)) ret = -1;
  if (!(bs->flags_ & JPC_BITSTREAM_NOCLOSE) && bs->stream_) {
    if (lorq_stream_close(bs->stream_)) ret = -1;
  }
  lorq_free(bs);
  return ret;
}

int jpc_bitstream_fillbuf(jpc_bitstream_t *bs) {
  assert(bs->openmode_ == JPC_BITSTREAM_READ && bs->cnt_ <= 0);
  if (bs->flags_ & JPC_BITSTREAM_EOF) {
    // Past the end every bit reads as 1.
    bs->buf_ = 0x7f;
    // With 0x7f and not 0xff in the low byte, alignment sees no 0xFF and looks for no stuffed
    // byte.
    bs->cnt_ = 7;
    return 1;
  }
  bs->buf_ = (bs->buf_ << 8) & 0xffff;
  int c = lorq_stream_getc(bs->stream_);
  if (c < 0) {
    bs->flags_ |= JPC_BITSTREAM_EOF;
    return 1;
  }
  if ((bs->buf_ & 0xff00) == 0xff00) {
    // The stuffed bit after 0xFF is dropped.
    bs->cnt_ = 6;
    bs->buf_ |= static_cast<unsigned>(c) & 0x7f;
  } else {
    bs->cnt_ = 7;
    bs->buf_ |= static_cast<unsigned>(c);
  }
  // The first bit is returned here, so cnt_ counts only those after it: 7, or 6 after an 0xFF.
  return (bs->buf_ >> bs->cnt_) & 1;
}

int jpc_bitstream_getbit_func(jpc_bitstream_t *bs) { return jpc_bitstream_getbit(bs); }

int jpc_bitstream_putbit_slow(jpc_bitstream_t *bs, int b) {
  assert(bs->openmode_ == JPC_BITSTREAM_WRITE);
  // The completed byte moves to the high half and is handed to the stream.
  bs->buf_ = (bs->buf_ << 8) & 0xffff;
  bs->cnt_ = (bs->buf_ & 0xff00) == 0xff00 ? 6 : 7;
  bs->buf_ |= static_cast<unsigned>(b & 1) << bs->cnt_;
  if (lorq_stream_putc(bs->stream_, static_cast<int>(bs->buf_ >> 8)) == -1) return -1;
  return b & 1;
}

int jpc_bitstream_putbit_func(jpc_bitstream_t *bs, int b) { return jpc_bitstream_putbit(bs, b); }

long jpc_bitstream_getbits(jpc_bitstream_t *bs, int n) {
  assert(n >= 0 && n < 32);
  long v = 0;
  while (--n >= 0) {
    int u = jpc_bitstream_getbit(bs);
    if (u < 0) return -1;
    v = (v << 1) | u;
  }
  return v;
}

int jpc_bitstream_putbits(jpc_bitstream_t *bs, int n, long v) {
  assert(n >= 0 && n < 32);
  // A value wider than n bits is refused, not truncated.
  assert(v >= 0 && (v >> n) == 0);
  while (--n >= 0) {
    if (jpc_bitstream_putbit(bs, static_cast<int>((v >> n) & 1)) < 0) return -1;
  }
  return 0;
}

int jpc_bitstream_align(jpc_bitstream_t *bs) {
  if (bs->openmode_ == JPC_BITSTREAM_READ) return jpc_bitstream_inalign(bs, 0, 0);
  if (bs->openmode_ == JPC_BITSTREAM_WRITE) return jpc_bitstream_outalign(bs, 0);
  return -1;
}

// Skips to the next byte boundary and returns 1 if the skipped bits differ from filldata where
// fillmask is set, 0 if not, -1 on failure.
int jpc_bitstream_inalign(jpc_bitstream_t *bs, int fillmask, int filldata) {
  assert(bs->openmode_ == JPC_BITSTREAM_READ);
  int n;
  if (bs->cnt_ > 0) {
    n = bs->cnt_;
  } else if (bs->cnt_ == 0 && (bs->buf_ & 0xff) == 0xff) {
    n = 7;
  } else {
    n = 0;
  }
  long v = 0;
  int m = 0;
  if (n > 0) {
    v = jpc_bitstream_getbits(bs, n);
    if (v < 0) return -1;
    m = n;
  }
  if ((bs->buf_ & 0xff) == 0xff) {
    long u = jpc_bitstream_getbits(bs, 7);
    if (u < 0) return -1;
    v = (v << 7) | u;
    m += 7;
  }
  if (m > 7) {
    // Only the first seven skipped bits are compared: 3 left in an 0xFF plus 7 stuffed make m 10,
    // so the last 3 are dropped.
    v >>= m - 7;
  } else {
    filldata >>= 7 - m;
    fillmask >>= 7 - m;
  }
  return ((v ^ filldata) & fillmask) != 0 ? 1 : 0;
}

int jpc_bitstream_outalign(jpc_bitstream_t *bs, int filldata) {
  assert(bs->openmode_ == JPC_BITSTREAM_WRITE);
  // The pattern is seven bits wide with a zero on top, so a padded byte cannot become 0xFF and
  // need a stuffed successor.
  assert((filldata & ~0x3f) == 0);
  if (bs->cnt_ == 0) {
    // A completed 0xFF must be followed by its stuffed byte.
    if ((bs->buf_ & 0xff) == 0xff) {
      if (jpc_bitstream_putbits(bs, 7, filldata)) return -1;
    }
  } else if (bs->cnt_ > 0 && bs->cnt_ < 8) {
    // Takes the leading bits of the pattern: with 3 bits free, filldata >> 4.
    if (jpc_bitstream_putbits(bs, bs->cnt_, filldata >> (7 - bs->cnt_))) return -1;
  } else if (bs->cnt_ >= 8) {
    return 0;
  }
  if (bs->cnt_ < 8) {
    if (lorq_stream_putc(bs->stream_, static_cast<int>(bs->buf_ & 0xff)) == -1) return -1;
    bs->cnt_ = 8;
    bs->buf_ = (bs->buf_ << 8) & 0xffff;
  }
  return 0;
}

int jpc_bitstream_needalign(jpc_bitstream_t *bs) {
  if (bs->openmode_ == JPC_BITSTREAM_READ) {
    // Partly consumed byte, or a fully consumed 0xFF whose stuffed
    // successor alignment must skip.
    if (bs->cnt_ > 0 && bs->cnt_ < 8) return 1;
    return bs->cnt_ == 0 && (bs->buf_ & 0xff) == 0xff ? 1 : 0;
  }
  if (bs->openmode_ == JPC_BITSTREAM_WRITE) {
    // Zero counts too, as a full byte is still waiting in buf_.
    if (bs->cnt_ >= 0 && bs->cnt_ < 8) return 1;
    return (bs->buf_ & 0xff00) == 0xff00 ? 1 : 0;
  }
  return -1;
}

int jpc_bitstream_pending(jpc_bitstream_t *bs) {
  if (bs->openmode_ == JPC_BITSTREAM_WRITE) return bs->cnt_ < 8 ? 1 : 0;
  return -1;
}
