/// @file
/// Owners for C++ callers: std::unique_ptr types that release each record
/// the library hands out, on every way out of a scope.
///
/// Each owner type pairs a record with the function that releases it, so
/// that
/// @code
///   lorq::stream_ptr in(lorq_stream_fopen(path, "rb"));
///   if (!in) return -1;
///   lorq::image_ptr image(lorq_image_decode(in.get(), -1, nullptr));
///   if (!image) return -1;   // the stream is closed here too
/// @endcode
/// needs no clean-up code.  An owner may be null (its deleter then does
/// nothing), is moved but not copied, and gives the record back with
/// release() to a caller that takes over the ownership.  The header needs
/// C++11; the rest of the interface is plain C (see lorq_export.h).
#pragma once

#ifndef __cplusplus
#error "lorq/lorq_cxx.h is a C++ header"
#endif

#include <cstddef>
#include <memory>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"
#include "lorq/lorq_tvp.h"

/// The C++ owners of the library's records.
namespace lorq {

/// Destroys an image with lorq_image_destroy().
struct image_deleter {
  /// Releases `p`; null does nothing.
  void operator()(lorq_image_t *p) const noexcept { lorq_image_destroy(p); }
};
/// Closes a stream with lorq_stream_close(), whose status it cannot pass
/// on: a caller who needs to know whether the last data reached the file
/// closes it itself, `lorq_stream_close(s.release())`.
struct stream_deleter {
  /// Closes `p`; null does nothing.
  void operator()(lorq_stream_t *p) const noexcept {
    if (p) lorq_stream_close(p);
  }
};
/// Destroys a matrix or sequence with lorq_matrix_destroy().
struct matrix_deleter {
  /// Releases `p`; null does nothing.
  void operator()(lorq_matrix_t *p) const noexcept { lorq_matrix_destroy(p); }
};
/// Destroys an ICC profile with lorq_iccprof_destroy().
struct iccprof_deleter {
  /// Releases `p`; null does nothing.
  void operator()(lorq_iccprof_t *p) const noexcept { lorq_iccprof_destroy(p); }
};
/// Gives up one reference to an ICC attribute value with
/// lorq_iccattrval_destroy().
struct iccattrval_deleter {
  /// Releases `p`; null does nothing.
  void operator()(lorq_iccattrval_t *p) const noexcept { lorq_iccattrval_destroy(p); }
};
/// Destroys a colour profile with lorq_cmprof_destroy().
struct cmprof_deleter {
  /// Releases `p`; null does nothing.
  void operator()(lorq_cmprof_t *p) const noexcept { lorq_cmprof_destroy(p); }
};
/// Destroys a colour transform with lorq_cmxform_destroy().
struct cmxform_deleter {
  /// Releases `p`; null does nothing.
  void operator()(lorq_cmxform_t *p) const noexcept { lorq_cmxform_destroy(p); }
};
/// Destroys a tag-value parser with lorq_tvparser_destroy().
struct tvparser_deleter {
  /// Releases `p`; null does nothing.
  void operator()(lorq_tvparser_t *p) const noexcept { lorq_tvparser_destroy(p); }
};
/// Releases memory of the library's allocator (lorq_malloc(),
/// lorq_strdup(), ...) with lorq_free().
struct free_deleter {
  /// Releases `p`; null does nothing.
  void operator()(void *p) const noexcept { lorq_free(p); }
};

/// Owner of an image (lorq_image_create(), lorq_image_decode(), ...).
typedef std::unique_ptr<lorq_image_t, image_deleter> image_ptr;
/// Owner of a stream (lorq_stream_fopen(), lorq_stream_memopen(), ...).
typedef std::unique_ptr<lorq_stream_t, stream_deleter> stream_ptr;
/// Owner of a matrix, two-dimensional sequence or sequence
/// (lorq_matrix_create(), lorq_seq2d_create(), lorq_seq_create()).
typedef std::unique_ptr<lorq_matrix_t, matrix_deleter> matrix_ptr;
/// Owner of an ICC profile (lorq_iccprof_load(), lorq_iccprof_copy(), ...).
typedef std::unique_ptr<lorq_iccprof_t, iccprof_deleter> iccprof_ptr;
/// Owner of one reference to an ICC attribute value
/// (lorq_iccattrval_create(), lorq_iccattrval_clone()).
typedef std::unique_ptr<lorq_iccattrval_t, iccattrval_deleter> iccattrval_ptr;
/// Owner of a colour profile (lorq_cmprof_createfromclrspc(), ...).
typedef std::unique_ptr<lorq_cmprof_t, cmprof_deleter> cmprof_ptr;
/// Owner of a colour transform (lorq_cmxform_create()).
typedef std::unique_ptr<lorq_cmxform_t, cmxform_deleter> cmxform_ptr;
/// Owner of a tag-value parser (lorq_tvparser_create()).
typedef std::unique_ptr<lorq_tvparser_t, tvparser_deleter> tvparser_ptr;
/// Owner of a block of the library's allocator: `free_ptr<char>` for a
/// string from lorq_strdup(), `free_ptr<int[]>` for an array.
template <class T>
using free_ptr = std::unique_ptr<T, free_deleter>;

/// An image of `numcmpts` components described by `cmptparms`, or a null
/// owner where lorq_image_create() fails.
inline image_ptr make_image(int numcmpts, const lorq_image_cmptparm_t *cmptparms, lorq_clrspc_t clrspc) {
  return image_ptr(lorq_image_create(numcmpts, cmptparms, clrspc));
}
/// The image decoded from `in` (format `fmt`, -1 to detect it, with the
/// decoder options `optstr`, which may be null), or a null owner where
/// lorq_image_decode() fails after printing why.
inline image_ptr decode_image(lorq_stream_t *in, int fmt, const char *optstr) {
  return image_ptr(lorq_image_decode(in, fmt, optstr));
}
/// The file `filename` opened as lorq_stream_fopen() does, or a null owner.
inline stream_ptr open_file(const char *filename, const char *mode) {
  return stream_ptr(lorq_stream_fopen(filename, mode));
}
/// A memory stream as lorq_stream_memopen() makes it, or a null owner.
inline stream_ptr open_memory(char *buf, int bufsize) {
  return stream_ptr(lorq_stream_memopen(buf, bufsize));
}
/// A matrix of `numrows` x `numcols` zeros, or a null owner where
/// lorq_matrix_create() fails.
inline matrix_ptr make_matrix(int numrows, int numcols) {
  return matrix_ptr(lorq_matrix_create(numrows, numcols));
}

/// Holds back the messages that lorq_eprintf() prints on the calling thread
/// for as long as it lives (see lorq_msgbuf_divert()), for instance to
/// inspect them or to print them later in a fixed order.  Ending the
/// capture (end(), flush() or the destructor) gives the thread back the
/// diversion that was in place before; captures therefore end in the
/// reverse order of their beginning.  The destructor discards messages
/// not flushed.
class message_capture {
 public:
  /// Begins collecting the calling thread's messages.
  message_capture() noexcept : outer_(lorq_msgbuf_divert(&buf_)) {}
  message_capture(const message_capture &) = delete;
  message_capture &operator=(const message_capture &) = delete;
  /// Ends the capture and frees the messages it holds.
  ~message_capture() {
    end();
    lorq_free(buf_.text);
  }
  /// Stops collecting; messages then go where they went before.  Ending
  /// twice does nothing.
  void end() noexcept {
    if (active_) lorq_msgbuf_divert(outer_);
    active_ = false;
  }
  /// Ends the capture and prints what it holds through lorq_eprintf().
  void flush() noexcept {
    end();
    lorq_msgbuf_flush(&buf_);
  }
  /// The messages collected so far (not terminated; see size()), null
  /// while there are none.
  const char *data() const noexcept { return buf_.text; }
  /// The number of characters at data().
  std::size_t size() const noexcept { return buf_.len; }

 private:
  lorq_msgbuf_t buf_ = {nullptr, 0, 0};
  lorq_msgbuf_t *outer_;
  bool active_ = true;
};

}  // namespace lorq
