/// @file
/// Buffered byte streams over memory, file descriptors, temporary files and
/// standard-library file handles.
///
/// Every byte the library reads or writes passes through a #lorq_stream_t.
/// Byte operations return 0 to 255, or -1 at the end of the data or on
/// failure (lorq_stream_eof() and lorq_stream_error() tell which).  A stream
/// is used by one thread at a time.  No stream function prints anything.
#pragma once

#include <stdio.h>

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// Bytes that can always be put back with lorq_stream_ungetc() after a read.
#define LORQ_STREAM_MAXPUTBACK 16
/// Data area of a file stream's buffer, in bytes.
#define LORQ_STREAM_BUFSIZE 8192
/// Data area of a growable memory stream's buffer.
#define LORQ_STREAM_MEMBUFSIZE 512

/// Open mode: reading allowed ("r" or "+" in a mode string).
#define LORQ_STREAM_READ 0x0001
/// Open mode: writing allowed ("w" or "+").
#define LORQ_STREAM_WRITE 0x0002
/// Open mode: writes go to the end of the file ("a").
#define LORQ_STREAM_APPEND 0x0004
/// Open mode: binary ("b"; recorded, no effect).
#define LORQ_STREAM_BINARY 0x0008
/// Open mode: create the file and truncate it ("w").
#define LORQ_STREAM_CREATE 0x0010

/// Buffering mode: unbuffered (one byte at a time).
#define LORQ_STREAM_UNBUF 0x0000
/// Buffering mode: line buffered (treated as fully buffered).
#define LORQ_STREAM_LINEBUF 0x0001
/// Buffering mode: fully buffered, the mode of every stream the library opens.
#define LORQ_STREAM_FULLBUF 0x0002
/// The bits of `bufmode_` that hold the buffering mode.
#define LORQ_STREAM_BUFMODEMASK 0x000f
/// Buffer state: the stream allocated its buffer and frees it at close.
#define LORQ_STREAM_FREEBUF 0x0008
/// Buffer state: the buffer holds data read ahead.
#define LORQ_STREAM_RDBUF 0x0010
/// Buffer state: the buffer holds data not yet written.
#define LORQ_STREAM_WRBUF 0x0020

/// State flag: the end of the data was met (cleared by a seek or a putback).
#define LORQ_STREAM_EOF 0x0001
/// State flag: the back end failed to read or write (never cleared).
#define LORQ_STREAM_ERR 0x0002
/// State flag: the limit of lorq_stream_setrwlimit() was reached.
#define LORQ_STREAM_RWLIMIT 0x0004
/// All state flags: while one is set, byte reads and writes return -1.
#define LORQ_STREAM_ERRMASK (LORQ_STREAM_EOF | LORQ_STREAM_ERR | LORQ_STREAM_RWLIMIT)

/// File back end flag: remove `pathname` when the stream is closed.
#define LORQ_STREAM_FILEOBJ_DELONCLOSE 0x01
/// File back end flag: writes always go to the end of the file, so the
/// offset is not tracked.
#define LORQ_STREAM_FILEOBJ_APPENDS 0x02
/// Size of the `pathname` of the file back end.
#define LORQ_STREAM_FILEOBJ_PATHLEN 26

/// Operations of a stream back end; each takes the back end's object first.
typedef struct lorq_stream_ops_t {
  /// Reads up to `cnt` bytes into `buf`: the count read, 0 at the end of
  /// the data, negative on error.
  int (*read_)(void *obj, char *buf, int cnt);
  /// Writes `cnt` bytes from `buf`; returns the count written.
  int (*write_)(void *obj, const char *buf, int cnt);
  /// Moves to `offset` from `origin` (SEEK_SET, SEEK_CUR, SEEK_END); the
  /// new position, negative on failure.
  long (*seek_)(void *obj, long offset, int origin);
  /// Closes and frees the object; 0, or non-zero on failure.
  int (*close_)(void *obj);
} lorq_stream_ops_t;

/// A buffered byte stream.  Its fields are used by the inline functions
/// below; callers use the functions.
typedef struct lorq_stream_t {
  int openmode_;                  ///< Open mode bits (#LORQ_STREAM_READ ...).
  int bufmode_;                   ///< Buffering mode and buffer state bits.
  int flags_;                     ///< State flags (#LORQ_STREAM_EOF ...).
  unsigned char *bufbase_;        ///< Start of the buffer, putback area included.
  unsigned char *bufstart_;       ///< Start of the data area, #LORQ_STREAM_MAXPUTBACK bytes in.
  int bufsize_;                   ///< Size of the data area.
  unsigned char *ptr_;            ///< Current position in the buffer.
  int cnt_;                       ///< Bytes left to read, or room left to write, in the buffer.
  unsigned char tinybuf_[LORQ_STREAM_MAXPUTBACK + 1];  ///< Buffer of an unbuffered stream.
  const lorq_stream_ops_t *ops_;  ///< Back-end operations.
  void *obj_;                     ///< Back-end object, owned by the stream.
  long rwcnt_;                    ///< Bytes read or written so far.
  long rwlimit_;                  ///< Limit on `rwcnt_`; -1: none.
  int syserr_;                    ///< errno of the back end's last failed read or write; 0: none known.
} lorq_stream_t;

/// Object of the memory back end (#lorq_stream_memops).
typedef struct lorq_stream_memobj_t {
  unsigned char *buf_;  ///< The memory.
  int bufsize_;         ///< Allocated size of `buf_`.
  int len_;             ///< Length of the data.
  int pos_;             ///< Current position.
  int growable_;        ///< Non-zero if `buf_` may be enlarged.
  int myalloc_;         ///< Non-zero if the stream allocated `buf_` and frees it at close.
} lorq_stream_memobj_t;

/// Object of the file-descriptor back end (#lorq_stream_fileops).
typedef struct lorq_stream_fileobj_t {
  int fd;      ///< The descriptor, closed with the stream.
  int flags;   ///< #LORQ_STREAM_FILEOBJ_DELONCLOSE, #LORQ_STREAM_FILEOBJ_APPENDS.
  char pathname[LORQ_STREAM_FILEOBJ_PATHLEN];  ///< Name of a temporary file, else empty.
  long pos;    ///< Offset of the descriptor as last known, -1 if unknown.
} lorq_stream_fileobj_t;

/// Back end over memory (lorq_stream_memopen()).
LORQ_API extern const lorq_stream_ops_t lorq_stream_memops;
/// Back end over a file descriptor (lorq_stream_fopen(), lorq_stream_fdopen(),
/// lorq_stream_tmpfile()).
LORQ_API extern const lorq_stream_ops_t lorq_stream_fileops;
/// Back end over a standard-library FILE (lorq_stream_freopen()).
LORQ_API extern const lorq_stream_ops_t lorq_stream_sfileops;

/// Opens a file; `mode` is "rb" to read, "wb" (create or truncate) or
/// "w+b" to write, "ab" to append, as for fopen().  A created file gets
/// permissions 0666 less the umask.  Returns a stream that the caller
/// closes with lorq_stream_close(), or null if the file cannot be opened,
/// with the failure kind LORQ_ERR_IO and the system's error number in
/// lorq_geterrno() (also in errno) (see lorq/lorq_error.h).
LORQ_API lorq_stream_t *lorq_stream_fopen(const char *filename, const char *mode);
/// Returns a stream over the open descriptor `fd`, which it takes over
/// (closing the stream closes it), with the access of `mode`; null if
/// memory runs out, the descriptor staying the caller's.
LORQ_API lorq_stream_t *lorq_stream_fdopen(int fd, const char *mode);
/// Returns a stream over the open handle `fp`, which it takes over (closing
/// the stream closes it), with the access of `mode`; `path` is not used.
/// Null if memory runs out.  lorq_stream_isseekable() reports 0 for it.
LORQ_API lorq_stream_t *lorq_stream_freopen(const char *path, const char *mode, FILE *fp);
/// Returns a readable and writable memory stream, or null if memory runs out:
/// - `bufsize` > 0, `buf` given: over the caller's `bufsize` bytes, which are
///   the data; it stays the caller's, is not freed, and cannot grow;
/// - `bufsize` > 0, `buf` null: over `bufsize` bytes of its own, empty;
/// - `bufsize` <= 0 (`buf` null): empty, growing as data are written.
///
/// Writing past the end of a fixed buffer fails and sets the error flag.
LORQ_API lorq_stream_t *lorq_stream_memopen(char *buf, int bufsize);
/// A fixed-size memory stream holding `size` zero bytes (`size` > 0),
/// positioned at its start; null if memory runs out. Cheaper than writing
/// the zeros: the memory is cleared by the allocator or the system.
LORQ_API lorq_stream_t *lorq_stream_memopen0(int size);
/// Returns an anonymous temporary file, readable and writable, whose name is
/// removed at once; null on failure (LORQ_ERR_IO with lorq_geterrno(), or
/// LORQ_ERR_NOMEM).
LORQ_API lorq_stream_t *lorq_stream_tmpfile(void);
/// Writes out pending output, closes the back end and releases the stream,
/// in any case.  Returns 0, or -1 if the output could not be written or the
/// back end failed to close (errno then tells why, where the system said).
LORQ_API int lorq_stream_close(lorq_stream_t *stream);

/// Refills the buffer for the inline functions (`getflag` non-zero: and
/// consumes the first byte); not for direct use.  The byte, or -1.
LORQ_API int lorq_stream_fillbuf(lorq_stream_t *stream, int getflag);
/// Writes out the buffer for the inline functions, then stores byte `c`
/// (-1: none); not for direct use.  The byte (0 for none), or -1.
LORQ_API int lorq_stream_flushbuf(lorq_stream_t *stream, int c);

/// Function form of lorq_stream_getc().
LORQ_API int lorq_stream_getc_func(lorq_stream_t *stream);
/// Function form of lorq_stream_putc().
LORQ_API int lorq_stream_putc_func(lorq_stream_t *stream, int c);
/// Returns the next byte without consuming it, or -1.
LORQ_API int lorq_stream_peekc(lorq_stream_t *stream);
/// Puts byte `c` back in front of the read position (it need not be the
/// byte read) and clears the end flag.  0, or -1 when the putback area is
/// full or the buffer holds pending output.  At least
/// #LORQ_STREAM_MAXPUTBACK bytes can be put back after any read.
LORQ_API int lorq_stream_ungetc(lorq_stream_t *stream, int c);
/// Reads up to `cnt` bytes into `buf`; returns the count read, fewer at the
/// end of the data, on error or at the limit.
LORQ_API int lorq_stream_read(lorq_stream_t *stream, void *buf, int cnt);
/// Writes `cnt` bytes from `buf` (buffered: a failing back end may show
/// only at lorq_stream_flush() or lorq_stream_close()); returns the count
/// accepted.
LORQ_API int lorq_stream_write(lorq_stream_t *stream, const void *buf, int cnt);
/// Writes the characters of `s` up to its terminating zero; 0 or -1.
LORQ_API int lorq_stream_puts(lorq_stream_t *stream, const char *s);
/// Writes formatted text, as printf(), of at most 4095 characters (longer
/// output is cut); returns that length, or -1.
LORQ_API int lorq_stream_printf(lorq_stream_t *stream, const char *fmt, ...)
    LORQ_PRINTF(2, 3);
/// Reads at most `bufsize` - 1 bytes into `buf`, stopping after a newline
/// (kept) or at the end of the data, and terminates them with a zero byte.
/// Returns `buf`, also when nothing was read; null if `bufsize` < 1.
LORQ_API char *lorq_stream_gets(lorq_stream_t *stream, char *buf, int bufsize);
/// Reads and discards `n` bytes; returns `n`, or the count discarded before
/// the data ended.
LORQ_API int lorq_stream_gobble(lorq_stream_t *stream, int n);
/// Passes over `n` bytes of input: by seeking where the stream allows it
/// (files, memory), else by reading them. The read count advances as if they
/// had been read. Returns the number of bytes passed over, fewer than `n`
/// when the data end first.
LORQ_API long lorq_stream_skip(lorq_stream_t *stream, long n);
/// Writes byte `c` `n` times; returns `n`, or the count written before a
/// failure.
LORQ_API int lorq_stream_pad(lorq_stream_t *stream, int n, int c);
/// Copies `n` bytes from `in` to `out`, or everything up to the end of `in`
/// when `n` is negative.  0, or -1 if a write fails, `in` fails, or `in`
/// ends before `n` bytes.
LORQ_API int lorq_stream_copy(lorq_stream_t *out, lorq_stream_t *in, int n);

/// Moves to `offset` bytes from `origin` (SEEK_SET, SEEK_CUR or SEEK_END),
/// writing out pending output first and clearing the end flag.  Returns the
/// new position, or -1.  Memory streams may seek past the end (a write
/// there fills the gap with zeros).
LORQ_API long lorq_stream_seek(lorq_stream_t *stream, long offset, int origin);
/// Returns the current position in bytes, or -1.
LORQ_API long lorq_stream_tell(lorq_stream_t *stream);
/// Moves to position 0; 0 or -1.
LORQ_API int lorq_stream_rewind(lorq_stream_t *stream);
/// Returns the length of the data in bytes, keeping the position, or -1 if
/// the stream cannot seek.
LORQ_API long lorq_stream_length(lorq_stream_t *stream);
/// Returns the number of bytes from the current position to the end of the
/// data, or -1 when that is not known (a stream that cannot seek, such as a
/// pipe).
LORQ_API long lorq_stream_remaining(lorq_stream_t *stream);
/// 1 for a memory stream or a descriptor that can seek (a regular file),
/// else 0 (pipes, terminals, streams over a FILE).
LORQ_API int lorq_stream_isseekable(lorq_stream_t *stream);
/// Writes out pending output; 0, or -1 (setting the error flag if the back
/// end failed).
LORQ_API int lorq_stream_flush(lorq_stream_t *stream);
/// Debugging hex dump to `fp` of the next `n` bytes, which it consumes
/// (only the first and last lines when `n` > 16).  0, or -1 if the data end
/// first.
LORQ_API int lorq_stream_display(lorq_stream_t *stream, FILE *fp, int n);

/// Non-zero once the end of the data was met.
LORQ_INLINE int lorq_stream_eof(const lorq_stream_t *stream) { return (stream->flags_ & LORQ_STREAM_EOF) != 0; }
/// Non-zero once the back end failed to read or write.
LORQ_INLINE int lorq_stream_error(const lorq_stream_t *stream) { return (stream->flags_ & LORQ_STREAM_ERR) != 0; }
/// The system's error number (an errno value, such as ENOSPC) of the back
/// end's last failed read or write, or 0 when none failed or the back end
/// gave no number (a full fixed memory buffer).
LORQ_INLINE int lorq_stream_syserr(const lorq_stream_t *stream) { return stream->syserr_; }
/// Bytes read or written through the stream so far (seeks do not count).
LORQ_INLINE long lorq_stream_getrwcount(const lorq_stream_t *stream) { return stream->rwcnt_; }
/// Sets the count of bytes read or written; returns the former count.
LORQ_INLINE long lorq_stream_setrwcount(lorq_stream_t *stream, long rwcnt) {
  long old = stream->rwcnt_;
  stream->rwcnt_ = rwcnt;
  return old;
}
/// Limits the count of bytes read or written to `rwlimit` (-1: no limit);
/// reads and writes beyond it return -1.  Returns the former limit.
LORQ_INLINE long lorq_stream_setrwlimit(lorq_stream_t *stream, long rwlimit) {
  long old = stream->rwlimit_;
  stream->rwlimit_ = rwlimit;
  return old;
}

// Inline fast paths: a counter decrement and a pointer step; the back end is
// reached only when the buffer runs empty (reading) or full (writing).

/// Returns the next byte (0 to 255), or -1 at the end of the data, on
/// error or at the limit.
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

/// Writes byte `c`; returns it (0 to 255), or -1.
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
