// Process-wide debug level, messages on standard error and memory dumps.
#include "lorq/lorq_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lorq/lorq_malloc.h"
#include "base/lorq_errcall.h"

int lorq_dbglevel = 0;

namespace {

// Where lorq_eprintf sends the messages of this thread (null: standard error).
thread_local lorq_msgsink_t msgsink = {nullptr, nullptr};

}  // namespace

int lorq_setdbglevel(int level) {
  int old = lorq_dbglevel;
  lorq_dbglevel = level;
  return old;
}

int lorq_getdbglevel() { return lorq_dbglevel; }

lorq_msgsink_t lorq_setmsgsink(lorq_msgsink_t sink) {
  lorq_msgsink_t old = msgsink;
  msgsink = sink;
  return old;
}

namespace {

// Where the calling thread's messages go instead of standard error.
thread_local lorq_msgbuf_t *diverted = nullptr;

// Appends a formatted message to buf; the number of characters, or -1 when
// memory runs out (the message is then lost).
int msgbuf_vappend(lorq_msgbuf_t *buf, const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  const size_t need = buf->len + static_cast<size_t>(n) + 1;
  if (need > buf->cap) {
    const size_t cap = need > 2 * buf->cap ? need : 2 * buf->cap;
    char *text = static_cast<char *>(lorq_realloc(buf->text, cap));
    if (!text) {
      va_end(again);
      return -1;
    }
    buf->text = text;
    buf->cap = cap;
  }
  std::vsnprintf(buf->text + buf->len, static_cast<size_t>(n) + 1, fmt, again);
  va_end(again);
  buf->len += static_cast<size_t>(n);
  return n;
}

}  // namespace

int lorq_eprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int ret = lorq_veprintf(fmt, ap);
  va_end(ap);
  return ret;
}

int lorq_veprintf(const char *fmt, va_list ap) {
  int ret;
  if (diverted) {
    // Held back for the thread that runs the batch to print in order.
    ret = msgbuf_vappend(diverted, fmt, ap);
  } else if (!msgsink.write) {
    ret = std::vfprintf(stderr, fmt, ap);
  } else {
    // Most messages are one short line; a longer one is formatted again
    // into a buffer of its size (or handed on cut short if there is none).
    char buf[512];
    va_list again;
    va_copy(again, ap);
    ret = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (ret >= 0) {
      const size_t len = static_cast<size_t>(ret);
      char *big = len < sizeof buf ? nullptr : static_cast<char *>(lorq_malloc(len + 1));
      if (big) {
        std::vsnprintf(big, len + 1, fmt, again);
        msgsink.write(msgsink.arg, big, len);
        lorq_free(big);
      } else {
        msgsink.write(msgsink.arg, buf, len < sizeof buf ? len : sizeof buf - 1);
      }
    }
    va_end(again);
  }
  return ret;
}

lorq_msgbuf_t *lorq_msgbuf_divert(lorq_msgbuf_t *buf) {
  lorq_msgbuf_t *old = diverted;
  diverted = buf;
  return old;
}

void lorq_msgbuf_flush(lorq_msgbuf_t *buf) {
  if (buf->text && buf->len > 0) lorq_eprintf("%.*s", static_cast<int>(buf->len), buf->text);
  lorq_free(buf->text);
  buf->text = nullptr;
  buf->len = 0;
  buf->cap = 0;
}

int lorq_memdump(FILE *out, const void *data, size_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < len; i += 16) {
    std::fprintf(out, "%04zx:", i);
    for (size_t j = i; j < len && j < i + 16; ++j) std::fprintf(out, " %02x", p[j]);
    std::fputc('\n', out);
  }
  return 0;
}
