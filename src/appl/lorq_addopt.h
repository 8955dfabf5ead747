// Accumulation of codec option texts given by repeated command-line options.
#pragma once

#include <cstddef>
#include <cstring>

// Appends `s` to the NUL-terminated text `optstr`, separated from earlier
// text by a newline, when the result stays within `maxlen` characters
// (`optstr` must hold maxlen + 1 bytes).  Returns 0 on success, 1 if `s`
// does not fit, leaving the text unchanged.
inline int addopt(char *optstr, size_t maxlen, const char *s) {
  size_t n = std::strlen(optstr);
  size_t m = std::strlen(s);
  // n < maxlen always holds here, so n + 1 cannot wrap; compare m against
  // the room left rather than forming n + m + 1.
  if (n >= maxlen || m > maxlen - n - 1) return 1;
  if (n > 0) optstr[n++] = '\n';
  std::memcpy(&optstr[n], s, m + 1);
  return 0;
}
