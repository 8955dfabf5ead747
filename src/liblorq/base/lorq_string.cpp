// String helpers.
#include "lorq/lorq_string.h"

#include <cstring>

#include "lorq/lorq_malloc.h"

char *lorq_strdup(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *copy = static_cast<char *>(lorq_malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}
