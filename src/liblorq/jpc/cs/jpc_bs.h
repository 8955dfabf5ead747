// Bit-level reader and writer over a byte stream, with the code stream's bit
// stuffing: the byte after a 0xFF byte carries only seven data bits.
#pragma once

#include "lorq/lorq_stream.h"

#define JPC_BITSTREAM_NOCLOSE 0x01  // the byte stream is not closed with the bit stream
#define JPC_BITSTREAM_EOF 0x02      // end of data met while reading

#define JPC_BITSTREAM_READ 0x01
#define JPC_BITSTREAM_WRITE 0x02

struct jpc_bitstream_t {
  int flags_;
  unsigned buf_;  // low byte: current byte; high byte: the byte before it
  int cnt_;       // reading: bits left in the current byte; writing: free positions
  lorq_stream_t *stream_;
  int openmode_;
};

jpc_bitstream_t *jpc_bitstream_sopen(lorq_stream_t *stream, const char *mode);
int jpc_bitstream_close(jpc_bitstream_t *bitstream);

int jpc_bitstream_fillbuf(jpc_bitstream_t *bitstream);
int jpc_bitstream_getbit_func(jpc_bitstream_t *bitstream);
int jpc_bitstream_putbit_func(jpc_bitstream_t *bitstream, int b);
long jpc_bitstream_getbits(jpc_bitstream_t *bitstream, int n);
int jpc_bitstream_putbits(jpc_bitstream_t *bitstream, int n, long v);

int jpc_bitstream_align(jpc_bitstream_t *bitstream);
int jpc_bitstream_inalign(jpc_bitstream_t *bitstream, int fillmask, int filldata);
int jpc_bitstream_outalign(jpc_bitstream_t *bitstream, int filldata);
int jpc_bitstream_needalign(jpc_bitstream_t *bitstream);
int jpc_bitstream_pending(jpc_bitstream_t *bitstream);

inline int jpc_bitstream_eof(const jpc_bitstream_t *bitstream) {
  return (bitstream->flags_ & JPC_BITSTREAM_EOF) != 0;
}

// Refills from the byte stream when the current byte is used up; otherwise
// delivers the next bit in line.
inline int jpc_bitstream_getbit(jpc_bitstream_t *bitstream) {
  if (--bitstream->cnt_ >= 0) return (bitstream->buf_ >> bitstream->cnt_) & 1;
  return jpc_bitstream_fillbuf(bitstream);
}

// Out-of-line path of the writer: the pending byte is complete.
int jpc_bitstream_putbit_slow(jpc_bitstream_t *bitstream, int b);

inline int jpc_bitstream_putbit(jpc_bitstream_t *bitstream, int b) {
  b &= 1;
  if (--bitstream->cnt_ >= 0) {
    bitstream->buf_ |= static_cast<unsigned>(b) << bitstream->cnt_;
    return b;
  }
  return jpc_bitstream_putbit_slow(bitstream, b);
}
