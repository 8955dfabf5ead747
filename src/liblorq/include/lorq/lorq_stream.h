// Buffered byte streams over memory, file descriptors, temporary files and
// standard-library file handles.
#pragma once

#include <stdio.h>

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

#define LORQ_STREAM_MAXPUTBACK 16
#define LORQ_STREAM_BUFSIZE 8192
// Data area of a growable memory stream's buffer.
#define LORQ_STREAM_MEMBUFSIZE 512

// Open modes.
#define LORQ_STREAM_READ 0x0001
#define LORQ_STREAM_WRITE 0x0002
#define LORQ_STREAM_APPEND 0x0004
#define LORQ_STREAM_BINARY 0x0008
#define LORQ_STREAM_CREATE 0x0010

// Buffering modes and buffer state bits.
#define LORQ_STREAM_UNBUF 0x0000
#define LORQ_STREAM_LINEBUF 0x0001
#define LORQ_STREAM_FULLBUF 0x0002
#define LORQ_STREAM_BUFMODEMASK 0x000f
#define LORQ_STREAM_FREEBUF 0x0008
#define LORQ_STREAM_RDBUF 0x0010
#define LORQ_STREAM_WRBUF 0x0020

// State flags.
#define LORQ_STREAM_EOF 0x0001
#define LORQ_STREAM_ERR 0x0002
#define LORQ_STREAM_RWLIMIT 0x0004
#define LORQ_STREAM_ERRMASK (LORQ_STREAM_EOF | LORQ_STREAM_ERR | LORQ_STREAM_RWLIMIT)

#define LORQ_STREAM_FILEOBJ_DELONCLOSE 0x01
// Writes always go to the end of the file, so the offset is not tracked.
#define LORQ_STREAM_FILEOBJ_APPENDS 0x02
#define LORQ_STREAM_FILEOBJ_PATHLEN 26

typedef struct lorq_stream_ops_t {
  int (*read_)(void *obj, char *buf, int cnt);
  int (*write_)(void *obj, const char *buf, int cnt);
  long (*seek_)(void *obj, long offset, int origin);
  int (*close_)(void *obj);
} lorq_stream_ops_t;

typedef struct lorq_stream_t {
  int openmode_;
  int bufmode_;
  int flags_;
  unsigned char *bufbase_;
  unsigned char *bufstart_;
  int bufsize_;
  unsigned char *ptr_;
  int cnt_;
  unsigned char tinybuf_[LORQ_STREAM_MAXPUTBACK + 1];
  const lorq_stream_ops_t *ops_;
  void *obj_;
  long rwcnt_;
  long rwlimit_;
} lorq_stream_t;

typedef struct lorq_stream_memobj_t {
  unsigned char *buf_;
  int bufsize_;
  int len_;
  int pos_;
  int growable_;
  int myalloc_;
} lorq_stream_memobj_t;

typedef struct lorq_stream_fileobj_t {
  int fd;
  int flags;
  char pathname[LORQ_STREAM_FILEOBJ_PATHLEN];
  long pos;  // offset of the descriptor as last known, -1 if unknown
} lorq_stream_fileobj_t;

LORQ_API extern const lorq_stream_ops_t lorq_stream_memops;
LORQ_API extern const lorq_stream_ops_t lorq_stream_fileops;
LORQ_API extern const lorq_stream_ops_t lorq_stream_sfileops;

// Opening and closing.
LORQ_API lorq_stream_t *lorq_stream_fopen(const char *filename, const char *mode);
LORQ_API lorq_stream_t *lorq_stream_fdopen(int fd, const char *mode);
LORQ_API lorq_stream_t *lorq_stream_freopen(const char *path, const char *mode, FILE *fp);
LORQ_API lorq_stream_t *lorq_stream_memopen(char *buf, int bufsize);
LORQ_API lorq_stream_t *lorq_stream_tmpfile(void);
LORQ_API int lorq_stream_close(lorq_stream_t *stream);

// Buffer primitives used by the inline byte operations.
LORQ_API int lorq_stream_fillbuf(lorq_stream_t *stream, int getflag);
LORQ_API int lorq_stream_flushbuf(lorq_stream_t *stream, int c);

// Byte input and output.
LORQ_API int lorq_stream_getc_func(lorq_stream_t *stream);
LORQ_API int lorq_stream_putc_func(lorq_stream_t *stream, int c);
LORQ_API int lorq_stream_peekc(lorq_stream_t *stream);
LORQ_API int lorq_stream_ungetc(lorq_stream_t *stream, int c);
LORQ_API int lorq_stream_read(lorq_stream_t *stream, void *buf, int cnt);
LORQ_API int lorq_stream_write(lorq_stream_t *stream, const void *buf, int cnt);
LORQ_API int lorq_stream_puts(lorq_stream_t *stream, const char *s);
LORQ_API int lorq_stream_printf(lorq_stream_t *stream, const char *fmt, ...)
    LORQ_PRINTF(2, 3);
LORQ_API char *lorq_stream_gets(lorq_stream_t *stream, char *buf, int bufsize);
LORQ_API int lorq_stream_gobble(lorq_stream_t *stream, int n);
LORQ_API int lorq_stream_pad(lorq_stream_t *stream, int n, int c);
LORQ_API int lorq_stream_copy(lorq_stream_t *out, lorq_stream_t *in, int n);

// Positioning and state.
LORQ_API long lorq_stream_seek(lorq_stream_t *stream, long offset, int origin);
LORQ_API long lorq_stream_tell(lorq_stream_t *stream);
LORQ_API int lorq_stream_rewind(lorq_stream_t *stream);
LORQ_API long lorq_stream_length(lorq_stream_t *stream);
LORQ_API int lorq_stream_isseekable(lorq_stream_t *stream);
LORQ_API int lorq_stream_flush(lorq_stream_t *stream);
LORQ_API int lorq_stream_display(lorq_stream_t *stream, FILE *fp, int n);

LORQ_INLINE int lorq_stream_eof(const lorq_stream_t *stream) { return (stream->flags_ & LORQ_STREAM_EOF) != 0; }
LORQ_INLINE int lorq_stream_error(const lorq_stream_t *stream) { return (stream->flags_ & LORQ_STREAM_ERR) != 0; }
LORQ_INLINE long lorq_stream_getrwcount(const lorq_stream_t *stream) { return stream->rwcnt_; }
LORQ_INLINE long lorq_stream_setrwcount(lorq_stream_t *stream, long rwcnt) {
  long old = stream->rwcnt_;
  stream->rwcnt_ = rwcnt;
  return old;
}
LORQ_INLINE long lorq_stream_setrwlimit(lorq_stream_t *stream, long rwlimit) {
  long old = stream->rwlimit_;
  stream->rwlimit_ = rwlimit;
  return old;
}

// Inline fast paths: a counter decrement and a pointer step; the back end is
// reached only when the buffer runs empty (reading) or full (writing).
LORQ_INLINE int lorq_stream_getc(lorq_stream_t *stream) {
  if (stream->flags_ & LORQ_STREAM_ERRMASK) return -1;
  if (stream->rwlimit_ >= 0 && stream->rwcnt_ >= stream->rwlimit_) {
    stream->flags_ |= LORQ_STREAM_RWLIMIT;
    return -1;
  }
  // A buffer holding write data is never read from: the slow path sorts it out.
  if ((stream->bufmode_ & LORQ_STREAM_WRBUF) || --stream->cnt_ < 0) return lorq_stream_fillbuf(stream, 1);
  ++stream->rwcnt_;
  return *stream->ptr_++;
}

LORQ_INLINE int lorq_stream_putc(lorq_stream_t *stream, int c) {
  if (stream->flags_ & LORQ_STREAM_ERRMASK) return -1;
  if (stream->rwlimit_ >= 0 && stream->rwcnt_ >= stream->rwlimit_) {
    stream->flags_ |= LORQ_STREAM_RWLIMIT;
    return -1;
  }
  // A buffer holding read data is never written into: the slow path refuses.
  if (stream->bufmode_ & LORQ_STREAM_RDBUF) return lorq_stream_flushbuf(stream, c & 0xff);
  stream->bufmode_ |= LORQ_STREAM_WRBUF;
  if (--stream->cnt_ < 0) return lorq_stream_flushbuf(stream, c & 0xff);
  ++stream->rwcnt_;
  return *stream->ptr_++ = (unsigned char)c;
}

LORQ_END_DECLS
