// Process-wide debug level and diagnostic output.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

LORQ_API extern int lorq_dbglevel;

LORQ_API int lorq_setdbglevel(int level);
LORQ_API int lorq_getdbglevel(void);

// Prints a message to standard error, or to the calling thread's message
// sink when one is set; returns the number of characters of the message.
LORQ_API int lorq_eprintf(const char *fmt, ...) LORQ_PRINTF(1, 2);

// Receiver of the messages of lorq_eprintf: `write` gets each message (`len`
// characters at `text`, not terminated) together with `arg`.
typedef struct lorq_msgsink_t {
  void (*write)(void *arg, const char *text, size_t len);
  void *arg;
} lorq_msgsink_t;

// Sends what lorq_eprintf prints on the calling thread to `sink` instead of
// standard error (a sink whose `write` is null restores standard error) and
// returns the sink it replaces.  Each thread has a sink of its own, so that
// callers on several threads each collect the messages of their own calls.
LORQ_API lorq_msgsink_t lorq_setmsgsink(lorq_msgsink_t sink);

// Hex dump: lines "%04x:" followed by " %02x" per byte, 16 bytes a line.
LORQ_API int lorq_memdump(FILE *out, const void *data, size_t len);

LORQ_END_DECLS
