/// @file
/// Process-wide debug level and diagnostic output.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// The debug level, initially 0.  Codecs print extra diagnostics when it
/// exceeds 0, 4 or 9; above 0 they also dump marker segments and boxes
/// straight to standard error.  Prefer lorq_setdbglevel() to writing it.
LORQ_API extern int lorq_dbglevel;

/// Sets the process-wide debug level and returns the previous one.
LORQ_API int lorq_setdbglevel(int level);
/// Returns the process-wide debug level.
LORQ_API int lorq_getdbglevel(void);

/// Prints a message to standard error, or to the calling thread's message
/// sink when one is set; returns the number of characters of the message
/// (negative if formatting fails).  The library prints all its messages
/// through this function.
LORQ_API int lorq_eprintf(const char *fmt, ...) LORQ_PRINTF(1, 2);

/// Receiver of the messages of lorq_eprintf() (see lorq_setmsgsink()).
typedef struct lorq_msgsink_t {
  /// Gets each message: `len` characters at `text`, not terminated, together
  /// with `arg`; null sends messages to standard error.
  void (*write)(void *arg, const char *text, size_t len);
  void *arg;  ///< Passed to `write` unchanged.
} lorq_msgsink_t;

/// Sends what lorq_eprintf() prints on the calling thread to `sink` instead of
/// standard error (a sink whose `write` is null restores standard error) and
/// returns the sink it replaces.  Each thread has a sink of its own, so that
/// callers on several threads each collect the messages of their own calls.
LORQ_API lorq_msgsink_t lorq_setmsgsink(lorq_msgsink_t sink);

/// Messages held back for printing later, in the order in which they were
/// printed (see lorq_msgbuf_divert()).  Zero-initialised when empty.
typedef struct lorq_msgbuf_t {
  char *text;  ///< The messages (owned), null while empty.
  size_t len;  ///< Characters held.
  size_t cap;  ///< Bytes allocated at `text`.
} lorq_msgbuf_t;

/// From now on the calling thread's lorq_eprintf() messages are appended to
/// `buf` (when it is not null) instead of going to the thread's sink or
/// standard error; returns the buffer that collected them so far (null for
/// none).  Tasks of one job that run in parallel collect their messages this
/// way, and the job prints them in a fixed order, whichever task ran first.
LORQ_API lorq_msgbuf_t *lorq_msgbuf_divert(lorq_msgbuf_t *buf);
/// Prints the messages held in `buf` through lorq_eprintf() and empties it
/// (its memory freed).
LORQ_API void lorq_msgbuf_flush(lorq_msgbuf_t *buf);

/// Hex dump of `len` bytes at `data` to `out`: lines "%04x:" followed by
/// " %02x" per byte, 16 bytes a line.  Returns 0.
LORQ_API int lorq_memdump(FILE *out, const void *data, size_t len);

LORQ_END_DECLS
