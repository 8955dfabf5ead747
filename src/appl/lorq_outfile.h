// Output files that change only when they are complete.  A named output is
// written to a new temporary file in the same directory and renamed over
// the target once the encoder and the final close have succeeded, so that
// a failing run leaves an existing file byte for byte as it was and creates
// no file.
//
// Renaming would go wrong in two cases: where the directory cannot take a
// new file (it is not writable, but the file is), and where the file has
// other hard links (they would keep the old contents).  There the image is
// written completely to an anonymous temporary file first and its bytes
// are then copied over the target, which keeps its inode, links, owner and
// permissions.  Only that copy can still fail midway (a full disk): the
// space is reserved before the first byte is overwritten where the file
// system allows it, so that a lack of space is usually found while the old
// contents are still intact.
//
// Outputs that are not regular files (devices, pipes) are written
// directly, as renaming over them would replace them.
//
// Failures leave errno telling why.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"

struct outfile_t {
  char *target = nullptr;   // the file finally written (symbolic links resolved)
  char *tmppath = nullptr;  // the temporary file to rename, or null
  int targetfd = -1;        // the target, open for the copy; -1: no copy
  bool damaged = false;     // a copy failed after it began overwriting the target
};

namespace outfile_detail {

// The temporary file of the running program, removed by the signal handler
// when the program is interrupted.  Only one output is open at a time.
inline char pending[PATH_MAX + 32];
inline volatile std::sig_atomic_t have_pending = 0;

// The signals whose default action ends the process and that come from
// outside the program's own faults: the terminal's interrupt and quit,
// termination, hang-up, and exceeding the file size limit (ulimit -f).
inline constexpr int fatal_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXFSZ};

// Removes the temporary file, then ends the process by the same signal
// with its default action, so that the parent sees the usual status.
inline void on_signal(int sig) {
  if (have_pending) ::unlink(pending);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Installs on_signal for the fatal signals, except those the program was
// started with ignored (nohup, a shell's background job): they stay so.
inline void catch_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : fatal_signals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    std::signal(sig, on_signal);
  }
}

inline char *dup(const char *s) {
  const size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(lorq_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

inline void forget(outfile_t *of) {
  const int e = errno;
  have_pending = 0;
  lorq_free(of->tmppath);
  lorq_free(of->target);
  of->tmppath = of->target = nullptr;
  if (of->targetfd >= 0) ::close(of->targetfd);
  of->targetfd = -1;
  errno = e;
}

// Creates "DIR/.BASE.XXXXXX" beside the target (".lorq.XXXXXX" where the
// base name is too long for that); its descriptor, or -1 (errno set).
inline int make_tmp(outfile_t *of) {
  const char *slash = std::strrchr(of->target, '/');
  const size_t dirlen = slash ? static_cast<size_t>(slash - of->target) + 1 : 0;
  const char *base = of->target + dirlen;
  const bool fits = std::strlen(base) + 8 <= NAME_MAX;
  const size_t n = dirlen + 1 + (fits ? std::strlen(base) : 4) + 7;
  if (n >= sizeof pending) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!(of->tmppath = static_cast<char *>(lorq_malloc(n + 1)))) {
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(of->tmppath, of->target, dirlen);
  std::strcpy(of->tmppath + dirlen, ".");
  std::strcat(of->tmppath, fits ? base : "lorq");
  std::strcat(of->tmppath, ".XXXXXX");
  // A unique name, created exclusively, readable by us alone until it has
  // its final permissions.  Signals that end the program remove the
  // temporary file first; they wait while the file is made and its name
  // recorded, so that none can end the program in between and leave it.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : fatal_signals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  catch_signals();
  const int fd = ::mkstemp(of->tmppath);
  const int e = errno;
  if (fd >= 0) {
    std::memcpy(pending, of->tmppath, n + 1);
    have_pending = 1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    lorq_free(of->tmppath);
    of->tmppath = nullptr;
    errno = e;
    return -1;
  }
  return fd;
}

// Writes all `n` bytes; 0, or -1 (errno set).
inline int writeall(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return -1;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}

// Copies the bytes of the temporary stream `tmp` over the target; 0, or -1
// (errno set, of->damaged when the target was already changed).
inline int copy_over(outfile_t *of, lorq_stream_t *tmp) {
  const int fd = of->targetfd;
  struct stat st;
  const long len = lorq_stream_flush(tmp) == 0 ? lorq_stream_tell(tmp) : -1;
  if (len < 0 || ::fstat(fd, &st) != 0 || lorq_stream_rewind(tmp) != 0) {
    if (len < 0 && lorq_stream_syserr(tmp)) errno = lorq_stream_syserr(tmp);
    return -1;
  }
#ifdef FALLOC_FL_KEEP_SIZE
  // Reserve the space beyond the old contents first, keeping the file's
  // size: a full disk is then found before anything is overwritten.  File
  // systems (and systems) that cannot reserve space are written without.
  if (len > st.st_size && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
    const int e = errno;
    (void)!::ftruncate(fd, st.st_size);  // give back what was reserved
    errno = e;
    return -1;
  }
#endif
  // The copy runs to its end: signals that would stop the program wait
  // (not SIGXFSZ: the temporary file of the same size was written within
  // the same file size limit).
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : fatal_signals)
    if (sig != SIGXFSZ) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  int ret = 0;
  if (::lseek(fd, 0, SEEK_SET) != 0) ret = -1;
  unsigned char buf[LORQ_STREAM_BUFSIZE];
  for (long done = 0; ret == 0 && done < len;) {
    const int want = static_cast<int>(len - done < static_cast<long>(sizeof buf) ? len - done : sizeof buf);
    const int got = lorq_stream_read(tmp, buf, want);
    if (got != want) {
      errno = lorq_stream_syserr(tmp) ? lorq_stream_syserr(tmp) : EIO;
      ret = -1;
      break;
    }
    of->damaged = true;
    if (writeall(fd, buf, static_cast<size_t>(got)) != 0) ret = -1;
    done += got;
  }
  if (ret == 0 && ::ftruncate(fd, len) != 0) ret = -1;
  if (ret == 0) of->damaged = false;
  const int e = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return ret;
}

}  // namespace outfile_detail

// Opens a stream that writes `name`; null on failure (nothing created,
// errno set).
inline lorq_stream_t *outfile_open(outfile_t *of, const char *name) {
  namespace d = outfile_detail;
  *of = outfile_t{};
  struct stat st;
  const bool exists = ::stat(name, &st) == 0;
  char *resolved = exists ? ::realpath(name, nullptr) : nullptr;
  if ((exists && (!S_ISREG(st.st_mode) || !resolved)) || std::strlen(resolved ? resolved : name) > PATH_MAX) {
    // Not a regular file (or one we cannot name): write it in place.
    std::free(resolved);
    return lorq_stream_fopen(name, "w+b");
  }
  of->target = d::dup(resolved ? resolved : name);
  std::free(resolved);
  if (!of->target) {
    errno = ENOMEM;
    return nullptr;
  }

  int fd;
  if (exists) {
    // The file must be writable, as it would have to be for writing it
    // directly; kept open (nothing truncated) in case it is copied over.
    // Not blocking: a pipe put in the file's place meanwhile is refused.
    of->targetfd = ::open(of->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (of->targetfd < 0 || ::fstat(of->targetfd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (of->targetfd >= 0) errno = EINVAL;
      d::forget(of);
      return nullptr;
    }
    // Renaming keeps no hard links, and needs a writable directory.
    fd = st.st_nlink > 1 ? -1 : d::make_tmp(of);
    if (fd < 0) {
      lorq_stream_t *out = lorq_stream_tmpfile();
      if (!out) d::forget(of);
      return out;
    }
    ::close(of->targetfd);
    of->targetfd = -1;
  } else if ((fd = d::make_tmp(of)) < 0) {
    d::forget(of);
    return nullptr;
  }

  // The permissions a file opened for writing would have: those of the file
  // it replaces, or 0666 less the creation mask for a new one.
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
    // Keep the owner where the user may (root replacing another's file).
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  lorq_stream_t *out = nullptr;
  if (::fchmod(fd, mode) != 0 || !(out = lorq_stream_fdopen(fd, "w+b"))) {
    const int e = out ? errno : ENOMEM;
    ::close(fd);
    ::unlink(of->tmppath);
    d::forget(of);
    errno = e;
    return nullptr;
  }
  return out;
}

// Closes the stream and puts the output in place; 0, or -1 when the close,
// the rename or the copy failed (errno set; the temporary file is removed;
// of->damaged tells whether the target was left partly overwritten).
inline int outfile_commit(outfile_t *of, lorq_stream_t *out) {
  int ret = 0, err = 0;
  if (of->targetfd >= 0) {
    if (outfile_detail::copy_over(of, out) != 0) {
      ret = -1;
      err = errno;
    }
    lorq_stream_close(out);
    if (::close(of->targetfd) != 0 && ret == 0) {
      ret = -1;
      err = errno;
    }
    of->targetfd = -1;
  } else if (lorq_stream_close(out) != 0) {
    ret = -1;
    err = errno;
  }
  if (of->tmppath) {
    if (ret == 0 && ::rename(of->tmppath, of->target) != 0) {
      ret = -1;
      err = errno;
    }
    if (ret != 0) ::unlink(of->tmppath);
  }
  outfile_detail::forget(of);
  errno = err;
  return ret;
}

// Closes the stream and removes what was written (a direct output stays
// as far as it was written; a target to be copied over is not touched).
inline void outfile_abort(outfile_t *of, lorq_stream_t *out) {
  if (out) lorq_stream_close(out);
  if (of->tmppath) ::unlink(of->tmppath);
  outfile_detail::forget(of);
}
