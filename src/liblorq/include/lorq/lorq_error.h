/// @file
/// Kinds of failure: beside the text it prints, a failing call records on
/// the calling thread what kind of failure it was, so that a caller can tell
/// a damaged file from a feature the library lacks, a limit, a bad option,
/// an I/O error or a lack of memory without reading the messages.
///
/// The calls that record a kind are the library's entry points: opening a
/// stream (lorq_stream_fopen() and the others), lorq_image_decode() and
/// lorq_image_encode().  Each clears the kind when it begins (a call made
/// from inside another, such as the decode of a MIF component's data,
/// leaves that to the outer one) and leaves LORQ_ERR_NONE behind when it
/// succeeds.  During a failing call the first kind recorded stands: the
/// "unsupported" of a deep check is not replaced by the generic "cannot
/// decode" that its callers print after it.  A failure that recorded no
/// kind of its own counts as LORQ_ERR_CORRUPT for a decode (the data did not
/// make an image) and LORQ_ERR_UNSUPPORTED for an encode (the format cannot
/// hold the image as asked); a failed open of a file is LORQ_ERR_IO, one of
/// a memory stream LORQ_ERR_NOMEM.  Other calls leave the kind as it was,
/// apart from the allocator's LORQ_ERR_NOMEM and the LORQ_ERR_IO of a failed
/// read or write of a stream, which they record when none is recorded yet:
/// clear it with lorq_clearerr() before calling them to learn what their
/// failure was (a failed lorq_stream_close() after an encode, for one).
///
/// Every allocation that the library's allocator (lorq_malloc() and the
/// others) cannot satisfy records LORQ_ERR_NOMEM on its own; so does a
/// std::bad_alloc caught at an entry point, which fails the call with the
/// message "error: out of memory".  The tasks that a decode or encode runs
/// on worker threads hand their kinds to the calling thread: the call gets
/// the kind of the first task (in task order) that recorded one, whatever
/// the number of threads.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// What kind of failure a call had.
typedef enum lorq_errkind_t {
  LORQ_ERR_NONE = 0,         ///< No failure recorded.
  LORQ_ERR_CORRUPT = 1,      ///< The data is damaged, truncated or not of the format.
  LORQ_ERR_UNSUPPORTED = 2,  ///< Valid data or a request using a feature the library lacks.
  LORQ_ERR_LIMIT = 3,        ///< A resource limit: the sample limit, a size cap, the memory or disk at hand.
  LORQ_ERR_OPTION = 4,       ///< An unknown option or a bad option value.
  LORQ_ERR_IO = 5,           ///< Reading, writing or opening a file failed (see lorq_geterrno()).
  LORQ_ERR_NOMEM = 6         ///< Memory ran out.
} lorq_errkind_t;

/// The kind of failure of the calling thread's most recent failed call
/// (LORQ_ERR_NONE after an entry point that succeeded, or before any
/// failure).
LORQ_API lorq_errkind_t lorq_geterrkind(void);
/// The system error number (errno) recorded with LORQ_ERR_IO, such as
/// ENOENT for a file that does not exist; 0 for the other kinds and where
/// the system gave none.  Unlike errno it is not changed by the calls that
/// run after the failure (closing streams, freeing memory).
LORQ_API int lorq_geterrno(void);
/// Forgets the calling thread's kind (LORQ_ERR_NONE) and error number.
LORQ_API void lorq_clearerr(void);
/// A short name of a kind: "none", "corrupt data", "unsupported feature",
/// "resource limit", "bad option", "I/O error", "out of memory"; "unknown"
/// for a value that is none of these.
LORQ_API const char *lorq_errkind_tostr(lorq_errkind_t kind);

/// Records `kind` for the calling thread unless a kind is already recorded
/// (the first stands).  LORQ_ERR_IO records errno with it.  For codecs:
/// call it where a failure is detected, beside the message.
LORQ_API void lorq_seterrkind(lorq_errkind_t kind);
/// Records LORQ_ERR_IO with the error number `errnum` (as
/// lorq_seterrkind() does, the first kind stands).
LORQ_API void lorq_seterrno(int errnum);
/// Prints a message as lorq_eprintf() does and records `kind`; returns -1,
/// so that a failing function can end with `return lorq_fail(...)`.
LORQ_API int lorq_fail(lorq_errkind_t kind, const char *fmt, ...) LORQ_PRINTF(2, 3);

LORQ_END_DECLS
