// Process-wide debug level, messages on standard error and memory dumps.
#include "lorq/lorq_debug.h"

#include <cstdarg>

int lorq_dbglevel = 0;

int lorq_setdbglevel(int level) {
  int old = lorq_dbglevel;
  lorq_dbglevel = level;
  return old;
}

int lorq_getdbglevel() { return lorq_dbglevel; }

int lorq_eprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int ret = std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  return ret;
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
