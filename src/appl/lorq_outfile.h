// Output files that appear only when they are complete.  A named output is
// written to a new temporary file in the same directory and renamed over
// the target once the encoder and the final close have succeeded, so that
// a failing run leaves an existing file byte for byte as it was and creates
// no file.  Outputs that are not regular files (devices, pipes) are written
// directly, as renaming over them would replace them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <initializer_list>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"

struct outfile_t {
  char *target;   // the file finally written (symbolic links resolved)
  char *tmppath;  // the temporary file, or null when writing directly
};

namespace outfile_detail {

// The temporary file of the running program, removed by the signal handler
// when the program is interrupted.  Only one output is open at a time.
inline char pending[PATH_MAX + 32];
inline volatile std::sig_atomic_t have_pending = 0;

inline void on_signal(int sig) {
  if (have_pending) ::unlink(pending);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

inline char *dup(const char *s) {
  const size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(lorq_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

inline void forget(outfile_t *of) {
  have_pending = 0;
  lorq_free(of->tmppath);
  lorq_free(of->target);
  of->tmppath = of->target = nullptr;
}

}  // namespace outfile_detail

// Opens a stream that writes `name`; null on failure (nothing created).
inline lorq_stream_t *outfile_open(outfile_t *of, const char *name) {
  namespace d = outfile_detail;
  of->target = of->tmppath = nullptr;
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
  if (!of->target) return nullptr;

  // "DIR/.BASE.XXXXXX" beside the target.
  const char *slash = std::strrchr(of->target, '/');
  const size_t dirlen = slash ? static_cast<size_t>(slash - of->target) + 1 : 0;
  const char *base = of->target + dirlen;
  const size_t n = dirlen + 1 + std::strlen(base) + 8;
  if (n >= sizeof d::pending || !(of->tmppath = static_cast<char *>(lorq_malloc(n + 1)))) {
    d::forget(of);
    return nullptr;
  }
  std::memcpy(of->tmppath, of->target, dirlen);
  std::strcpy(of->tmppath + dirlen, ".");
  std::strcat(of->tmppath, base);
  std::strcat(of->tmppath, ".XXXXXX");

  // A unique name, created exclusively, readable by us alone until it has
  // its final permissions.
  const int fd = ::mkstemp(of->tmppath);
  if (fd < 0) {
    d::forget(of);
    return nullptr;
  }
  // Signals that end the program remove the temporary file first.
  std::memcpy(d::pending, of->tmppath, n + 1);
  d::have_pending = 1;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, d::on_signal);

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
    ::close(fd);
    ::unlink(of->tmppath);
    d::forget(of);
    return nullptr;
  }
  return out;
}

// Closes the stream and puts the output in place; 0, or -1 when the close
// or the rename failed (the temporary file is then removed).
inline int outfile_commit(outfile_t *of, lorq_stream_t *out) {
  int ret = lorq_stream_close(out) ? -1 : 0;
  if (of->tmppath) {
    if (ret == 0 && ::rename(of->tmppath, of->target) != 0) ret = -1;
    if (ret != 0) ::unlink(of->tmppath);
    outfile_detail::forget(of);
  }
  return ret;
}

// Closes the stream and removes what was written (a direct output stays
// as far as it was written).
inline void outfile_abort(outfile_t *of, lorq_stream_t *out) {
  if (out) lorq_stream_close(out);
  if (of->tmppath) {
    ::unlink(of->tmppath);
    outfile_detail::forget(of);
  }
}
