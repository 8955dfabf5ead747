// Buffered byte streams with three back ends: memory, file descriptor and
// standard-library file handle.
#include "lorq/lorq_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "base/lorq_streamdirect.h"
#include "base/lorq_errcall.h"
#include "base/lorq_tmpfile.h"
#include "lorq/lorq_malloc.h"

namespace {

// ---------------------------------------------------------------------------
// Memory back end

int mem_read(void *obj, char *buf, int cnt) {
  auto *m = static_cast<lorq_stream_memobj_t *>(obj);
  if (cnt <= 0 || m->pos_ >= m->len_) return 0;
  int n = std::min(cnt, m->len_ - m->pos_);
  std::memcpy(buf, m->buf_ + m->pos_, n);
  m->pos_ += n;
  return n;
}

// Enlarges a growable buffer so that it holds at least `end` bytes, doubling
// its size; the size never exceeds what an int can hold.
int mem_grow(lorq_stream_memobj_t *m, long long end) {
  if (end > INT_MAX) return -1;
  long long newsize = std::max(m->bufsize_, 1);
  while (newsize < end) newsize *= 2;
  if (newsize > INT_MAX) newsize = INT_MAX;
  auto *nb = static_cast<unsigned char *>(lorq_realloc(m->buf_, static_cast<size_t>(newsize)));
  if (!nb) return -1;
  m->buf_ = nb;
  m->bufsize_ = static_cast<int>(newsize);
  return 0;
}

int mem_write(void *obj, const char *buf, int cnt) {
  auto *m = static_cast<lorq_stream_memobj_t *>(obj);
  if (cnt < 0) return -1;
  long long end = static_cast<long long>(m->pos_) + cnt;
  if (end > m->bufsize_ && m->growable_) {
    if (mem_grow(m, end)) return -1;
  }
  if (m->pos_ > m->len_) {
    // A seek went past the end of the data: the gap reads as zeros.
    int gapend = std::min(m->pos_, m->bufsize_);
    if (gapend > m->len_) {
      std::memset(m->buf_ + m->len_, 0, gapend - m->len_);
      m->len_ = gapend;
    }
    if (m->pos_ > m->len_) return 0;
  }
  int n = std::min(cnt, m->bufsize_ - m->pos_);
  if (n <= 0) return 0;
  std::memcpy(m->buf_ + m->pos_, buf, n);
  m->pos_ += n;
  if (m->len_ < m->pos_) m->len_ = m->pos_;
  return n;
}

long mem_seek(void *obj, long offset, int origin) {
  auto *m = static_cast<lorq_stream_memobj_t *>(obj);
  long base;
  switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = m->pos_; break;
    case SEEK_END: base = m->len_; break;
    default: return -1;
  }
  long newpos;
  if (__builtin_add_overflow(base, offset, &newpos) || newpos < 0 || newpos > INT_MAX) return -1;
  m->pos_ = static_cast<int>(newpos);
  return newpos;
}

int mem_close(void *obj) {
  auto *m = static_cast<lorq_stream_memobj_t *>(obj);
  if (m->myalloc_) lorq_free(m->buf_);
  lorq_free(m);
  return 0;
}

// ---------------------------------------------------------------------------
// File-descriptor back end

int file_read(void *obj, char *buf, int cnt) {
  auto *f = static_cast<lorq_stream_fileobj_t *>(obj);
  ssize_t n;
  do {
    n = ::read(f->fd, buf, static_cast<size_t>(cnt));
  } while (n < 0 && errno == EINTR);
  if (n > 0 && f->pos >= 0) f->pos += n;
  return static_cast<int>(n);
}

// Writes everything unless the descriptor fails: pipes and signals may cut a
// single write short.
int file_write(void *obj, const char *buf, int cnt) {
  auto *f = static_cast<lorq_stream_fileobj_t *>(obj);
  int done = 0;
  while (done < cnt) {
    ssize_t n = ::write(f->fd, buf + done, static_cast<size_t>(cnt - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  if (f->pos >= 0) f->pos += done;
  return done;
}

// The descriptor's offset is remembered after each call so that asking for it
// (every tell) costs no system call; -1 means not known yet or not seekable.
long file_seek(void *obj, long offset, int origin) {
  auto *f = static_cast<lorq_stream_fileobj_t *>(obj);
  if (origin == SEEK_CUR && offset == 0 && f->pos >= 0) return f->pos;
  long pos = static_cast<long>(::lseek(f->fd, static_cast<off_t>(offset), origin));
  f->pos = pos >= 0 && !(f->flags & LORQ_STREAM_FILEOBJ_APPENDS) ? pos : -1;
  return pos;
}

int file_close(void *obj) {
  auto *f = static_cast<lorq_stream_fileobj_t *>(obj);
  int ret = ::close(f->fd);
  if (f->flags & LORQ_STREAM_FILEOBJ_DELONCLOSE) ::unlink(f->pathname);
  lorq_free(f);
  return ret;
}

// ---------------------------------------------------------------------------
// Standard-library file handle back end

int sfile_read(void *obj, char *buf, int cnt) {
  FILE *fp = static_cast<FILE *>(obj);
  size_t n = std::fread(buf, 1, static_cast<size_t>(cnt), fp);
  if (n == 0 && std::ferror(fp)) return -1;
  return static_cast<int>(n);
}

int sfile_write(void *obj, const char *buf, int cnt) {
  return static_cast<int>(std::fwrite(buf, 1, static_cast<size_t>(cnt), static_cast<FILE *>(obj)));
}

long sfile_seek(void *obj, long offset, int origin) {
  FILE *fp = static_cast<FILE *>(obj);
  if (std::fseek(fp, offset, origin) != 0) return -1;
  return std::ftell(fp);
}

int sfile_close(void *obj) { return std::fclose(static_cast<FILE *>(obj)); }

// ---------------------------------------------------------------------------
// Stream set-up

int lorq_strtoopenmode(const char *s) {
  int mode = 0;
  for (; *s; ++s) {
    switch (*s) {
      case 'r': mode |= LORQ_STREAM_READ; break;
      case 'w': mode |= LORQ_STREAM_WRITE | LORQ_STREAM_CREATE; break;
      case 'a': mode |= LORQ_STREAM_APPEND; break;
      case 'b': mode |= LORQ_STREAM_BINARY; break;
      case '+': mode |= LORQ_STREAM_READ | LORQ_STREAM_WRITE; break;
      default: break;
    }
  }
  return mode;
}

lorq_stream_t *lorq_stream_create() {
  auto *s = static_cast<lorq_stream_t *>(lorq_calloc(1, sizeof(lorq_stream_t)));
  if (!s) return nullptr;
  s->ops_ = nullptr;
  s->obj_ = nullptr;
  s->rwcnt_ = 0;
  s->rwlimit_ = -1;
  return s;
}

void lorq_stream_destroy(lorq_stream_t *s) {
  if ((s->bufmode_ & LORQ_STREAM_FREEBUF) && s->bufbase_) lorq_free(s->bufbase_);
  lorq_free(s);
}

// Sets up the buffer; a buffer the stream allocates itself has a data area
// of `datasize` bytes.
void lorq_stream_initbuf(lorq_stream_t *s, int bufmode, unsigned char *buf, int bufsize, int datasize) {
  if ((bufmode & LORQ_STREAM_BUFMODEMASK) == LORQ_STREAM_UNBUF) {
    s->bufbase_ = s->tinybuf_;
    s->bufsize_ = 1;
  } else if (buf && bufsize > LORQ_STREAM_MAXPUTBACK) {
    s->bufbase_ = buf;
    s->bufsize_ = bufsize - LORQ_STREAM_MAXPUTBACK;
  } else {
    s->bufbase_ = static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(datasize) + LORQ_STREAM_MAXPUTBACK));
    if (s->bufbase_) {
      s->bufmode_ |= LORQ_STREAM_FREEBUF;
      s->bufsize_ = datasize;
    } else {
      s->bufbase_ = s->tinybuf_;
      s->bufsize_ = 1;
    }
  }
  s->bufstart_ = s->bufbase_ + LORQ_STREAM_MAXPUTBACK;
  s->ptr_ = s->bufstart_;
  s->cnt_ = 0;
  s->bufmode_ |= bufmode & LORQ_STREAM_BUFMODEMASK;
}

// Builds a fully buffered stream over a back-end object; on failure the object
// is left to the caller.
lorq_stream_t *make_stream(int openmode, const lorq_stream_ops_t *ops, void *obj,
                           int datasize = LORQ_STREAM_BUFSIZE) {
  lorq_stream_t *s = lorq_stream_create();
  if (!s) return nullptr;
  s->openmode_ = openmode;
  s->ops_ = ops;
  s->obj_ = obj;
  lorq_stream_initbuf(s, LORQ_STREAM_FULLBUF, nullptr, 0, datasize);
  return s;
}

lorq_stream_fileobj_t *new_fileobj(int fd) {
  auto *f = static_cast<lorq_stream_fileobj_t *>(lorq_calloc(1, sizeof(lorq_stream_fileobj_t)));
  if (!f) return nullptr;
  f->fd = fd;
  f->flags = 0;
  if (fd >= 0) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_APPEND)) f->flags |= LORQ_STREAM_FILEOBJ_APPENDS;
  }
  f->pos = -1;
  f->pathname[0] = '\0';
  return f;
}

}  // namespace

const lorq_stream_ops_t lorq_stream_memops = {mem_read, mem_write, mem_seek, mem_close};
const lorq_stream_ops_t lorq_stream_fileops = {file_read, file_write, file_seek, file_close};
const lorq_stream_ops_t lorq_stream_sfileops = {sfile_read, sfile_write, sfile_seek, sfile_close};

// ---------------------------------------------------------------------------
// Opening and closing

lorq_stream_t *lorq_stream_fopen(const char *filename, const char *mode) {
  return lorq_errcall(LORQ_ERR_IO, [&]() -> lorq_stream_t * {
  int openmode = lorq_strtoopenmode(mode);
  // Appending means writing: an append-only stream gets write access and
  // the file is created when missing, as with the standard library.
  bool rd = openmode & LORQ_STREAM_READ;
  bool wr = openmode & (LORQ_STREAM_WRITE | LORQ_STREAM_APPEND);
  int oflags = (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  if (openmode & LORQ_STREAM_APPEND) oflags |= O_APPEND | O_CREAT;
  if (openmode & LORQ_STREAM_CREATE) oflags |= O_CREAT | O_TRUNC;
  int fd = ::open(filename, oflags, 0666);
  if (fd < 0) {
    lorq_seterrno(errno);
    return nullptr;
  }
  lorq_stream_fileobj_t *f = new_fileobj(fd);
  lorq_stream_t *s = f ? make_stream(openmode, &lorq_stream_fileops, f) : nullptr;
  if (!s) {
    lorq_free(f);
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  return s;
  });
}

lorq_stream_t *lorq_stream_fdopen(int fd, const char *mode) {
  return lorq_errcall(LORQ_ERR_NOMEM, [&] {
    lorq_stream_fileobj_t *f = new_fileobj(fd);
    lorq_stream_t *s = f ? make_stream(lorq_strtoopenmode(mode), &lorq_stream_fileops, f) : nullptr;
    if (!s) lorq_free(f);
    return s;
  });
}

lorq_stream_t *lorq_stream_freopen(const char *path, const char *mode, FILE *fp) {
  (void)path;
  return lorq_errcall(LORQ_ERR_NOMEM, [&] { return make_stream(lorq_strtoopenmode(mode), &lorq_stream_sfileops, fp); });
}

namespace {

// A memory stream over `bufsize` bytes: the caller's buffer, holding data
// (`buf`), or memory of the stream's own, empty or (`zeroed`) holding that
// many zero bytes.
lorq_stream_t *memopen(char *buf, int bufsize, bool zeroed) {
  auto *m = static_cast<lorq_stream_memobj_t *>(lorq_calloc(1, sizeof(lorq_stream_memobj_t)));
  if (!m) return nullptr;
  if (bufsize > 0) {
    m->bufsize_ = bufsize;
    m->growable_ = 0;
    if (buf) {
      m->buf_ = reinterpret_cast<unsigned char *>(buf);
      m->myalloc_ = 0;
      m->len_ = bufsize;
    } else if (zeroed) {
      // Large blocks come from the system already cleared, so the memory is
      // neither written nor faulted in here but by whoever fills it first.
      m->buf_ = static_cast<unsigned char *>(lorq_calloc(static_cast<size_t>(bufsize), 1));
      m->myalloc_ = 1;
      m->len_ = bufsize;
    } else {
      m->buf_ = static_cast<unsigned char *>(lorq_malloc(static_cast<size_t>(bufsize)));
      m->myalloc_ = 1;
      m->len_ = 0;
    }
  } else {
    m->bufsize_ = 1024;
    m->growable_ = 1;
    m->buf_ = static_cast<unsigned char *>(lorq_malloc(1024));
    m->myalloc_ = 1;
    m->len_ = 0;
  }
  m->pos_ = 0;
  if (!m->buf_) {
    lorq_free(m);
    return nullptr;
  }
  // The codecs keep many small memory streams (one per codeword segment of
  // a JPEG-2000 code block), and a memory back end costs only a copy per
  // refill, so a memory stream's buffer is no larger than its memory, and
  // a growable one starts with a small buffer.
  int datasize = bufsize > 0 ? std::clamp(bufsize, 64, LORQ_STREAM_BUFSIZE) : LORQ_STREAM_MEMBUFSIZE;
  lorq_stream_t *s = make_stream(LORQ_STREAM_READ | LORQ_STREAM_WRITE | LORQ_STREAM_BINARY,
                                 &lorq_stream_memops, m, datasize);
  if (!s) mem_close(m);
  return s;
}

}  // namespace

lorq_stream_t *lorq_stream_memopen(char *buf, int bufsize) {
  return lorq_errcall(LORQ_ERR_NOMEM, [&] { return memopen(buf, bufsize, false); });
}

lorq_stream_t *lorq_stream_memopen0(int size) {
  return lorq_errcall(LORQ_ERR_NOMEM, [&] { return size > 0 ? memopen(nullptr, size, true) : nullptr; });
}

int lorq_tmpfile_create(char *name, size_t size) {
  // $TMPDIR where it names a directory we can create files in, as other
  // programs take it; otherwise (unset, empty, missing, too long, not
  // writable) /tmp.  mkstemp picks a unique name and creates the file
  // exclusively in one step, so no other process can slip in between
  // naming and opening; the file is readable by its owner alone.
  const char *dirs[] = {std::getenv("TMPDIR"), "/tmp"};
  int err = ENOENT;
  for (const char *dir : dirs) {
    if (!dir || !*dir) continue;
    size_t len = std::strlen(dir);
    while (len > 1 && dir[len - 1] == '/') --len;  // "dir/" names no other directory
    static constexpr char base[] = "/lorq.XXXXXX";
    if (len + sizeof base > size) {
      err = ENAMETOOLONG;
      continue;
    }
    std::memcpy(name, dir, len);
    std::memcpy(name + (len == 1 && dir[0] == '/' ? 0 : len), base, sizeof base);
    const int fd = ::mkstemp(name);
    if (fd >= 0) return fd;
    err = errno;
  }
  name[0] = '\0';
  errno = err;
  return -1;
}

std::FILE *lorq_tmpfile_stdio() {
  char name[PATH_MAX];
  const int fd = lorq_tmpfile_create(name, sizeof name);
  if (fd < 0) return nullptr;
  std::FILE *fp = ::unlink(name) == 0 ? ::fdopen(fd, "w+b") : nullptr;
  if (!fp) {
    const int e = errno;
    ::close(fd);
    ::unlink(name);
    errno = e;
  }
  return fp;
}

namespace {

lorq_stream_t *tmpfile_open() {
  lorq_stream_fileobj_t *f = new_fileobj(-1);
  if (!f) return nullptr;
  char name[PATH_MAX];
  f->fd = lorq_tmpfile_create(name, sizeof name);
  if (f->fd < 0) {
    lorq_seterrno(errno);
    lorq_free(f);
    return nullptr;
  }
  // The file stays reachable only through the descriptor.  A name that
  // cannot be removed now is removed at close; one too long to keep for
  // that (under a long $TMPDIR) makes the call fail.
  if (::unlink(name) != 0) {
    if (std::strlen(name) >= sizeof f->pathname) {
      const int e = errno;
      lorq_seterrno(e);
      ::close(f->fd);
      lorq_free(f);
      errno = e;
      return nullptr;
    }
    std::strcpy(f->pathname, name);
    f->flags |= LORQ_STREAM_FILEOBJ_DELONCLOSE;
  }
  lorq_stream_t *s =
      make_stream(LORQ_STREAM_READ | LORQ_STREAM_WRITE | LORQ_STREAM_BINARY, &lorq_stream_fileops, f);
  if (!s) file_close(f);
  return s;
}

}  // namespace

lorq_stream_t *lorq_stream_tmpfile() { return lorq_errcall(LORQ_ERR_IO, tmpfile_open); }

int lorq_stream_close(lorq_stream_t *stream) {
  // The first failure's errno is what the caller learns.
  int ret = 0, err = 0;
  if (lorq_stream_flush(stream) != 0) {
    ret = -1;
    err = stream->syserr_;
  }
  errno = 0;
  if (stream->ops_->close_(stream->obj_) != 0) {
    if (ret == 0) err = errno;
    ret = -1;
  }
  lorq_stream_destroy(stream);
  if (ret) errno = err;
  return ret;
}

namespace {

// Marks a failed back-end read or write, keeping the system's reason.
// Callers clear errno before the call, so that a back end that sets none
// (memory) leaves no stale number behind.
void set_err(lorq_stream_t *stream) {
  stream->flags_ |= LORQ_STREAM_ERR;
  stream->syserr_ = errno;
  lorq_seterrno(stream->syserr_);
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffer primitives

int lorq_stream_fillbuf(lorq_stream_t *stream, int getflag) {
  if ((stream->flags_ & LORQ_STREAM_ERRMASK) || !(stream->openmode_ & LORQ_STREAM_READ)) {
    if (!(stream->bufmode_ & LORQ_STREAM_WRBUF)) stream->cnt_ = 0;
    return -1;
  }
  if (stream->bufmode_ & LORQ_STREAM_WRBUF) {
    // Pending write data must go out through a seek or a flush first.
    if (stream->ptr_ != stream->bufstart_) return -1;
    stream->bufmode_ &= ~LORQ_STREAM_WRBUF;
  }
  stream->bufmode_ |= LORQ_STREAM_RDBUF;
  stream->ptr_ = stream->bufstart_;
  errno = 0;
  int n = stream->ops_->read_(stream->obj_, reinterpret_cast<char *>(stream->bufstart_), stream->bufsize_);
  if (n <= 0) {
    if (n == 0)
      stream->flags_ |= LORQ_STREAM_EOF;
    else
      set_err(stream);
    stream->cnt_ = 0;
    return -1;
  }
  stream->cnt_ = n;
  if (!getflag) return *stream->ptr_;
  --stream->cnt_;
  ++stream->rwcnt_;
  return *stream->ptr_++;
}

int lorq_stream_flushbuf(lorq_stream_t *stream, int c) {
  // Only a failed write stops pending data from going out: bytes accepted
  // before the end flag or the write limit was raised are still written.
  if (stream->flags_ & LORQ_STREAM_ERR) return -1;
  if (!(stream->openmode_ & (LORQ_STREAM_WRITE | LORQ_STREAM_APPEND))) {
    if (stream->bufmode_ & LORQ_STREAM_WRBUF) {
      stream->bufmode_ &= ~LORQ_STREAM_WRBUF;
      stream->cnt_ = 0;
    }
    return -1;
  }
  if (stream->bufmode_ & LORQ_STREAM_RDBUF) return -1;
  int n = static_cast<int>(stream->ptr_ - stream->bufstart_);
  errno = 0;
  if (n > 0 && stream->ops_->write_(stream->obj_, reinterpret_cast<const char *>(stream->bufstart_), n) != n) {
    set_err(stream);
    stream->cnt_ = 0;
    return -1;
  }
  stream->cnt_ = stream->bufsize_;
  stream->ptr_ = stream->bufstart_;
  stream->bufmode_ |= LORQ_STREAM_WRBUF;
  if (c == -1) return 0;
  if (stream->flags_ & LORQ_STREAM_ERRMASK) return -1;
  --stream->cnt_;
  ++stream->rwcnt_;
  *stream->ptr_++ = static_cast<unsigned char>(c);
  return c & 0xff;
}

// ---------------------------------------------------------------------------
// Byte input and output

int lorq_stream_getc_func(lorq_stream_t *stream) { return lorq_stream_getc(stream); }

int lorq_stream_putc_func(lorq_stream_t *stream, int c) { return lorq_stream_putc(stream, c); }

int lorq_stream_peekc(lorq_stream_t *stream) {
  if ((stream->bufmode_ & LORQ_STREAM_RDBUF) && stream->cnt_ > 0 && !(stream->flags_ & LORQ_STREAM_ERRMASK))
    return *stream->ptr_;
  return lorq_stream_fillbuf(stream, 0);
}

int lorq_stream_ungetc(lorq_stream_t *stream, int c) {
  if (!stream->ptr_ || stream->ptr_ == stream->bufbase_) return -1;
  if (stream->bufmode_ & LORQ_STREAM_WRBUF) return -1;
  stream->flags_ &= ~LORQ_STREAM_EOF;
  stream->bufmode_ |= LORQ_STREAM_RDBUF;
  --stream->rwcnt_;
  --stream->ptr_;
  ++stream->cnt_;
  *stream->ptr_ = static_cast<unsigned char>(c);
  return 0;
}

// Bytes that may still pass before the read/write limit is reached.
static long room_to_limit(const lorq_stream_t *stream) {
  return stream->rwlimit_ < 0 ? LONG_MAX : stream->rwlimit_ - stream->rwcnt_;
}

// Bytes that a read or write of `left` bytes may move between the back end and
// the caller's memory in one call, bypassing the buffer: at least a whole
// buffer's worth, the buffer empty of data in the other direction, no state
// flag set. 0 when the transfer has to go through the buffer.
static long direct_count(const lorq_stream_t *stream, long left, int otherbuf) {
  if (left < stream->bufsize_ || (stream->bufmode_ & otherbuf) || (stream->flags_ & LORQ_STREAM_ERRMASK)) return 0;
  const long n = std::min(left, room_to_limit(stream));
  return n >= stream->bufsize_ ? n : 0;
}

int lorq_stream_read(lorq_stream_t *stream, void *buf, int cnt) {
  auto *dst = static_cast<unsigned char *>(buf);
  int done = 0;
  while (done < cnt) {
    // Copy straight out of the buffer where possible; the byte path handles
    // refills, flags and the limit.
    if ((stream->bufmode_ & LORQ_STREAM_RDBUF) && stream->cnt_ > 0 && !(stream->flags_ & LORQ_STREAM_ERRMASK)) {
      long n = std::min<long>({static_cast<long>(cnt - done), stream->cnt_, room_to_limit(stream)});
      if (n > 0) {
        std::memcpy(dst + done, stream->ptr_, static_cast<size_t>(n));
        stream->ptr_ += n;
        stream->cnt_ -= static_cast<int>(n);
        stream->rwcnt_ += n;
        done += static_cast<int>(n);
        continue;
      }
    }
    // The buffer is empty: a large rest goes from the back end straight into
    // the destination instead of a buffer's worth at a time. The buffer is
    // left empty in read mode, so that putting bytes back and telling the
    // position work as after a refill.
    if (const long n = (stream->openmode_ & LORQ_STREAM_READ) && stream->cnt_ <= 0
                           ? direct_count(stream, cnt - done, LORQ_STREAM_WRBUF)
                           : 0) {
      stream->bufmode_ |= LORQ_STREAM_RDBUF;
      stream->ptr_ = stream->bufstart_;
      stream->cnt_ = 0;
      errno = 0;
      const int got = stream->ops_->read_(stream->obj_, reinterpret_cast<char *>(dst + done), static_cast<int>(n));
      if (got <= 0) {
        if (got == 0)
          stream->flags_ |= LORQ_STREAM_EOF;
        else
          set_err(stream);
        break;
      }
      stream->rwcnt_ += got;
      done += got;
      continue;
    }
    int c = lorq_stream_getc(stream);
    if (c < 0) break;
    dst[done++] = static_cast<unsigned char>(c);
  }
  return done;
}

int lorq_stream_write(lorq_stream_t *stream, const void *buf, int cnt) {
  auto *src = static_cast<const unsigned char *>(buf);
  int done = 0;
  while (done < cnt) {
    // A large rest goes to the back end in one call, after the bytes
    // pending in the buffer, instead of a buffer's worth at a time.
    if (const long n = (stream->openmode_ & (LORQ_STREAM_WRITE | LORQ_STREAM_APPEND))
                           ? direct_count(stream, cnt - done, LORQ_STREAM_RDBUF)
                           : 0) {
      if (lorq_stream_flushbuf(stream, -1)) break;
      errno = 0;
      const int put = stream->ops_->write_(stream->obj_, reinterpret_cast<const char *>(src + done),
                                           static_cast<int>(n));
      if (put > 0) {
        stream->rwcnt_ += put;
        done += put;
      }
      if (put != n) {
        set_err(stream);
        stream->cnt_ = 0;
        break;
      }
      continue;
    }
    if ((stream->bufmode_ & LORQ_STREAM_WRBUF) && stream->cnt_ > 0 && !(stream->flags_ & LORQ_STREAM_ERRMASK)) {
      long n = std::min<long>({static_cast<long>(cnt - done), stream->cnt_, room_to_limit(stream)});
      if (n > 0) {
        std::memcpy(stream->ptr_, src + done, static_cast<size_t>(n));
        stream->ptr_ += n;
        stream->cnt_ -= static_cast<int>(n);
        stream->rwcnt_ += n;
        done += static_cast<int>(n);
        continue;
      }
    }
    if (lorq_stream_putc(stream, src[done]) < 0) break;
    ++done;
  }
  return done;
}

int lorq_stream_puts(lorq_stream_t *stream, const char *s) {
  for (; *s; ++s) {
    if (lorq_stream_putc(stream, static_cast<unsigned char>(*s)) < 0) return -1;
  }
  return 0;
}

int lorq_stream_printf(lorq_stream_t *stream, const char *fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int ret = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (ret < 0) return -1;
  if (lorq_stream_puts(stream, buf) != 0) return -1;
  return std::min(ret, static_cast<int>(sizeof(buf)) - 1);
}

char *lorq_stream_gets(lorq_stream_t *stream, char *buf, int bufsize) {
  if (bufsize < 1) return nullptr;
  char *p = buf;
  for (int n = bufsize - 1; n > 0; --n) {
    int c = lorq_stream_getc(stream);
    if (c < 0) break;
    *p++ = static_cast<char>(c);
    if (c == '\n') break;
  }
  *p = '\0';
  return buf;
}

int lorq_stream_gobble(lorq_stream_t *stream, int n) {
  for (int i = 0; i < n; ++i) {
    if (lorq_stream_getc(stream) < 0) return i;
  }
  return std::max(n, 0);
}

long lorq_stream_skip(lorq_stream_t *stream, long n) {
  if (n <= 0) return 0;
  if (stream->rwlimit_ >= 0) n = std::min(n, std::max(0L, stream->rwlimit_ - stream->rwcnt_));
  long done = 0;
  // Bytes already in the buffer (put-back ones included) are taken from it.
  if (stream->bufmode_ & LORQ_STREAM_RDBUF) {
    const long k = std::min<long>(n, stream->cnt_);
    stream->ptr_ += k;
    stream->cnt_ -= static_cast<int>(k);
    stream->rwcnt_ += k;
    done = k;
  }
  if (done < n && lorq_stream_isseekable(stream)) {
    const long pos = lorq_stream_tell(stream);
    const long end = pos >= 0 ? lorq_stream_length(stream) : -1;
    if (end >= 0) {
      const long k = std::min(n - done, std::max(0L, end - pos));
      if (lorq_stream_seek(stream, pos + k, SEEK_SET) >= 0) {
        stream->rwcnt_ += k;
        done += k;
        if (done < n) stream->flags_ |= LORQ_STREAM_EOF;
        return done;
      }
    }
  }
  char buf[4096];
  while (done < n) {
    const int k = lorq_stream_read(stream, buf, static_cast<int>(std::min<long>(n - done, sizeof buf)));
    if (k <= 0) break;
    done += k;
  }
  return done;
}

int lorq_stream_pad(lorq_stream_t *stream, int n, int c) {
  for (int i = 0; i < n; ++i) {
    if (lorq_stream_putc(stream, c) < 0) return i;
  }
  return std::max(n, 0);
}

int lorq_stream_copy(lorq_stream_t *out, lorq_stream_t *in, int n) {
  const bool all = n < 0;
  long left = n;
  if (in->ops_ == &lorq_stream_memops && !(in->bufmode_ & (LORQ_STREAM_RDBUF | LORQ_STREAM_WRBUF)) &&
      in->rwlimit_ < 0 && !(in->flags_ & LORQ_STREAM_ERRMASK)) {
    // A memory stream with nothing buffered: its bytes are written from
    // where they are.
    auto *m = static_cast<lorq_stream_memobj_t *>(in->obj_);
    const long avail = m->pos_ < m->len_ ? m->len_ - m->pos_ : 0;
    const long take = all ? avail : std::min(left, avail);
    if (take > 0 && lorq_stream_write(out, m->buf_ + m->pos_, static_cast<int>(take)) != take) return -1;
    m->pos_ += static_cast<int>(take);
    in->rwcnt_ += take;
    if (all || take < left) in->flags_ |= LORQ_STREAM_EOF;
    return !all && take < left ? -1 : 0;
  }
  unsigned char buf[LORQ_STREAM_BUFSIZE];
  while (all || left > 0) {
    int want = all ? static_cast<int>(sizeof(buf)) : static_cast<int>(std::min<long>(left, sizeof(buf)));
    int got = lorq_stream_read(in, buf, want);
    if (got > 0 && lorq_stream_write(out, buf, got) != got) return -1;
    left -= got;
    if (got < want) {
      if (lorq_stream_error(in) || !all) return -1;
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Positioning and state

long lorq_stream_seek(lorq_stream_t *stream, long offset, int origin) {
  stream->flags_ &= ~LORQ_STREAM_EOF;
  if (stream->bufmode_ & LORQ_STREAM_RDBUF) {
    // The back end is ahead of the reader by the bytes still in the buffer.
    if (origin == SEEK_CUR) offset -= stream->cnt_;
  } else if (stream->bufmode_ & LORQ_STREAM_WRBUF) {
    if (lorq_stream_flush(stream) != 0) return -1;
  }
  stream->cnt_ = 0;
  stream->ptr_ = stream->bufstart_;
  stream->bufmode_ &= ~(LORQ_STREAM_RDBUF | LORQ_STREAM_WRBUF);
  long pos = stream->ops_->seek_(stream->obj_, offset, origin);
  return pos < 0 ? -1 : pos;
}

long lorq_stream_tell(lorq_stream_t *stream) {
  long pos = stream->ops_->seek_(stream->obj_, 0, SEEK_CUR);
  if (pos < 0) return -1;
  if (stream->bufmode_ & LORQ_STREAM_RDBUF) return pos - stream->cnt_;
  if (stream->bufmode_ & LORQ_STREAM_WRBUF) return pos + (stream->ptr_ - stream->bufstart_);
  return pos;
}

int lorq_stream_rewind(lorq_stream_t *stream) { return lorq_stream_seek(stream, 0, SEEK_SET) < 0 ? -1 : 0; }

long lorq_stream_length(lorq_stream_t *stream) {
  long old = lorq_stream_tell(stream);
  if (old < 0) return -1;
  long end = lorq_stream_seek(stream, 0, SEEK_END);
  if (end < 0) return -1;
  if (lorq_stream_seek(stream, old, SEEK_SET) < 0) return -1;
  return end;
}

long lorq_stream_remaining(lorq_stream_t *stream) {
  if (!lorq_stream_isseekable(stream)) return -1;
  const long pos = lorq_stream_tell(stream);
  const long end = pos >= 0 ? lorq_stream_length(stream) : -1;
  return end >= pos && pos >= 0 ? end - pos : -1;
}

int lorq_stream_isseekable(lorq_stream_t *stream) {
  if (stream->ops_ == &lorq_stream_memops) return 1;
  if (stream->ops_ == &lorq_stream_fileops) {
    auto *f = static_cast<lorq_stream_fileobj_t *>(stream->obj_);
    return ::lseek(f->fd, 0, SEEK_CUR) < 0 ? 0 : 1;
  }
  return 0;
}

int lorq_stream_flush(lorq_stream_t *stream) {
  // Nothing pending (read data or an untouched buffer): nothing to do.
  if (!(stream->bufmode_ & LORQ_STREAM_WRBUF)) return 0;
  return lorq_stream_flushbuf(stream, -1);
}

int lorq_stream_display(lorq_stream_t *stream, FILE *fp, int n) {
  const int lastline = (n / 16) * 16;
  unsigned char line[16];
  for (int i = 0; i < n; i += 16) {
    int m = std::min(16, n - i);
    for (int j = 0; j < m; ++j) {
      int c = lorq_stream_getc(stream);
      if (c < 0) return -1;
      line[j] = static_cast<unsigned char>(c);
    }
    if (n > 16 && i != 0 && i < lastline) continue;
    std::fprintf(fp, "%08x:", static_cast<unsigned>(i));
    for (int j = 0; j < m; ++j) std::fprintf(fp, " %02x", line[j]);
    std::fputc(' ', fp);
    for (int j = m; j < 16; ++j) std::fputs("   ", fp);
    for (int j = 0; j < m; ++j) std::fputc(std::isprint(line[j]) ? line[j] : ' ', fp);
    std::fputc('\n', fp);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Direct access to the memory and the file behind a stream

int lorq_stream_memview(const lorq_stream_t *s, unsigned char **buf, int64_t *len) {
  if (s->ops_ != &lorq_stream_memops) return -1;
  const auto *m = static_cast<const lorq_stream_memobj_t *>(s->obj_);
  *buf = m->buf_;
  *len = m->len_;
  return 0;
}

bool lorq_stream_haspio(const lorq_stream_t *s) {
  return s->ops_ == &lorq_stream_fileops &&
         !(static_cast<const lorq_stream_fileobj_t *>(s->obj_)->flags & LORQ_STREAM_FILEOBJ_APPENDS);
}

namespace {

// Whole positioned transfers on the descriptor of s: a read into unsigned
// char, a write from const unsigned char.
template <class Byte>
int file_transfer(const lorq_stream_t *s, Byte *buf, size_t n, int64_t off) {
  if (!lorq_stream_haspio(s) || off < 0) return -1;
  const int fd = static_cast<const lorq_stream_fileobj_t *>(s->obj_)->fd;
  while (n > 0) {
    ssize_t k;
    if constexpr (std::is_const_v<Byte>)
      k = ::pwrite(fd, buf, n, static_cast<off_t>(off));
    else
      k = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    buf += k;
    n -= static_cast<size_t>(k);
    off += k;
  }
  return 0;
}

}  // namespace

int lorq_stream_pread(const lorq_stream_t *s, void *buf, size_t n, int64_t off) {
  return file_transfer(s, static_cast<unsigned char *>(buf), n, off);
}

int lorq_stream_pwrite(const lorq_stream_t *s, const void *buf, size_t n, int64_t off) {
  return file_transfer(s, static_cast<const unsigned char *>(buf), n, off);
}
