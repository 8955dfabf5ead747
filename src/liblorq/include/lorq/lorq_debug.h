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

/// Hex dump of `len` bytes at `data` to `out`: lines "%04x:" followed by
/// " %02x" per byte, 16 bytes a line.  Returns 0.
LORQ_API int lorq_memdump(FILE *out, const void *data, size_t len);

LORQ_END_DECLS
