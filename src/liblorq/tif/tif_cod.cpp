// TIFF codec: detection by the file header, and libtiff handles over
// streams with errors turned into return values.
#include "tif/tif_cod.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "lorq/lorq_debug.h"

// Checks a stream's first four bytes without consuming them, and gives libtiff callbacks that
// read, write, seek and measure a lorq stream. tif_open records the stream's position as base,
// then passes the tif_file_t to libtiff as the callbacks' handle, so that object must stay in
// place while the TIFF is open. The seek and size callbacks translate between stream positions and
// offsets from base. Errors collect in lasterror, which tif_fail prints.
int tif_validate(lorq_stream_t *in) {
  unsigned char buf[TIF_MAGICLEN];
  const int n = lorq_stream_read(in, buf, TIF_MAGICLEN);
  // Bytes go back last first, so the next reader gets them in their original order; a short read
  // is restored too, before it is rejected.
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < TIF_MAGICLEN) return -1;
  int version;
  // Little-endian bytes 42, 0 and big-endian bytes 0, 42 both give version 42.
  if (buf[0] == 'I' && buf[1] == 'I')
    version = buf[2] | (buf[3] << 8);
  else if (buf[0] == 'M' && buf[1] == 'M')
    version = (buf[2] << 8) | buf[3];
  else
    return -1;
  return version == 42 || version == 43 ? 0 : -1;
}

#if LORQ_HAVE_LIBTIFF

namespace {

// libtiff may allocate no single block larger than this; what an image
// really needs (a strip, a tile, a row) stays far below it.
constexpr tmsize_t TIF_MAXALLOC = tmsize_t{1} << 30;

tmsize_t tif_readproc(thandle_t h, void *buf, tmsize_t size) {
  auto *file = static_cast<tif_file_t *>(h);
  auto *p = static_cast<char *>(buf);
  tmsize_t done = 0;
  while (done < size) {
    const tmsize_t left = size - done;
    // The stream calls count in int, so larger requests go in pieces of at most 1 GiB.
    const int n = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
    const int got = lorq_stream_read(file->stream, p + done, n);
    if (got > 0) done += got;
    // A short piece ends the loop, and the caller gets the count so far.
    if (got < n) break;
  }
  return done;
}

tmsize_t tif_writeproc(thandle_t h, void *buf, tmsize_t size) {
  auto *file = static_cast<tif_file_t *>(h);
  const auto *p = static_cast<const char *>(buf);
  tmsize_t done = 0;
  while (done < size) {
    const tmsize_t left = size - done;
    const int n = left > 0x40000000 ? 0x40000000 : static_cast<int>(left);
    // One short piece fails the whole request, even after earlier pieces were written.
    if (lorq_stream_write(file->stream, p + done, n) != n) return -1;
    done += n;
  }
  return done;
}

toff_t tif_seekproc(thandle_t h, toff_t off, int whence) {
  auto *file = static_cast<tif_file_t *>(h);
  // libtiff passes signed offsets for relative seeks in an unsigned type.
  const auto rel = static_cast<int64_t>(off);
  long pos;
  if (whence == SEEK_SET) {
    // Subtracting base from the limit keeps the sum below from overflowing. With base 100, offset
    // 8 seeks to 108 and returns 8.
    if (off > static_cast<toff_t>(LONG_MAX - file->base)) return static_cast<toff_t>(-1);
    pos = lorq_stream_seek(file->stream, file->base + static_cast<long>(off), SEEK_SET);
  } else {
    if (rel > LONG_MAX || rel < LONG_MIN) return static_cast<toff_t>(-1);
    pos = lorq_stream_seek(file->stream, static_cast<long>(rel), whence);
  }
  // Base is never negative after tif_open, so this catches negative results as well as positions
  // before the TIFF.
  if (pos < file->base) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(pos - file->base);
}

// TIFFClose ends up here; the stream stays open for its owner.
int tif_closeproc(thandle_t) { return 0; }

toff_t tif_sizeproc(thandle_t h) {
  auto *file = static_cast<tif_file_t *>(h);
  const long len = lorq_stream_length(file->stream);
  return len < file->base ? 0 : static_cast<toff_t>(len - file->base);
}

// Zero means no mapping, so libtiff reads through tif_readproc.
int tif_mapproc(thandle_t, void **, toff_t *) { return 0; }
void tif_unmapproc(thandle_t, void *, toff_t) {}

int tif_errorhandler(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
  auto *file = static_cast<tif_file_t *>(user);
  char msg[192];
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  // At most 60 + 2 + 191 characters and the terminator fit in lasterror's 256 bytes.
  if (module && *module)
    std::snprintf(file->lasterror, sizeof file->lasterror, "%.60s: %s", module, msg);
  else
    std::snprintf(file->lasterror, sizeof file->lasterror, "%s", msg);
  if (lorq_getdbglevel() > 0) lorq_eprintf("TIFF: %s\n", file->lasterror);
  return 1;  // handled: libtiff's own handler prints nothing
}

// Warnings never enter lasterror, so tif_fail cannot report one as the cause.
int tif_warninghandler(TIFF *, void *, const char *module, const char *fmt, va_list ap) {
  if (lorq_getdbglevel() > 0) {
    char msg[256];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    lorq_eprintf("warning: TIFF: %s%s%s\n", module ? module : "", module ? ": " : "", msg);
  }
  return 1;
}

}  // namespace

int tif_open(tif_file_t *file, lorq_stream_t *stream, const char *mode) {
  file->stream = stream;
  // Needed before the open call, which already uses the callbacks.
  file->base = lorq_stream_tell(stream);
  if (file->base < 0) {
    lorq_eprintf("error: TIFF: cannot position the stream\n");
    return -1;
  }
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts) return -1;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, TIF_MAXALLOC);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tif_errorhandler, file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tif_warninghandler, file);
  file->tif = TIFFClientOpenExt("lorq", mode, file, tif_readproc, tif_writeproc, tif_seekproc, tif_closeproc,
                                tif_sizeproc, tif_mapproc, tif_unmapproc, opts);
  // libtiff has copied the settings by now, whether or not the open succeeded.
  TIFFOpenOptionsFree(opts);
  return file->tif ? 0 : tif_fail(file, "cannot open the file");
}

int tif_fail(const tif_file_t *file, const char *what) {
  lorq_eprintf("error: TIFF: %s\n", file->lasterror[0] ? file->lasterror : what);
  return -1;
}

#endif  // LORQ_HAVE_LIBTIFF
