// String helpers.
#include "lorq/lorq_string.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lorq/lorq_malloc.h"

char *lorq_strdup(const char *s) {
  size_t n = std::strlen(s) + 1;
  char *copy = static_cast<char *>(lorq_malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

int lorq_strtoint(const char *s, long long lo, long long hi, long long *v) {
  // strtoll skips leading white space and accepts "0x"-less text only in
  // base 10 here; the first character must already belong to the number.
  if (!s || !*s || std::isspace(static_cast<unsigned char>(*s))) return -1;
  char *end = nullptr;
  errno = 0;
  const long long x = std::strtoll(s, &end, 10);
  if (end == s || *end || errno == ERANGE || x < lo || x > hi) return -1;
  *v = x;
  return 0;
}

int lorq_strtoreal(const char *s, double lo, double hi, double *v) {
  if (!s || !*s || std::isspace(static_cast<unsigned char>(*s))) return -1;
  char *end = nullptr;
  errno = 0;
  const double x = std::strtod(s, &end);
  // Overflow gives HUGE_VAL (refused as not finite); underflow to a tiny
  // value is fine.
  if (end == s || *end || !std::isfinite(x) || x < lo || x > hi) return -1;
  *v = x;
  return 0;
}
