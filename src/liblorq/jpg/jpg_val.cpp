// JPEG detection by the start-of-image marker.
#include "jpg/jpg_cod.h"

// Compares the first two bytes with the marker after pushing them back, last first, so decoding
// can reread them.
int jpg_validate(lorq_stream_t *in) {
  unsigned char buf[JPG_MAGICLEN];
  const int n = lorq_stream_read(in, buf, JPG_MAGICLEN);
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < JPG_MAGICLEN) return -1;
  return ((buf[0] << 8) | buf[1]) == JPG_MAGIC ? 0 : -1;
}
