// BMP codec: helpers shared by the decoder and the encoder.
#include "bmp/bmp_cod.h"

#include "lorq/lorq_malloc.h"

bmp_info_t *bmp_info_create() {
  auto *info = static_cast<bmp_info_t *>(lorq_calloc(1, sizeof(bmp_info_t)));
  return info;
}

void bmp_info_destroy(bmp_info_t *info) {
  if (!info) return;
  // The palette belongs to the info, so palents must be null or a block that lorq_free accepts.
  lorq_free(info->palents);
  lorq_free(info);
}

int bmp_isgrayscalepal(const bmp_palent_t *palents, int numpalents) {
  for (int i = 0; i < numpalents; ++i) {
    const bmp_palent_t &e = palents[i];
    if (e.red != e.grn || e.red != e.blu) return 0;
  }
  return 1;
}

int bmp_numcmpts(const bmp_info_t *info) {
  if (info->depth > 8) return 3;
  return bmp_isgrayscalepal(info->palents, info->numpalents) ? 1 : 3;
}

int bmp_getint(lorq_stream_t *in, int n, uint32_t *val) {
  unsigned char b[4];
  // The range check comes first because b holds only 4 bytes; a short read leaves *val untouched.
  if (n < 1 || n > 4 || lorq_stream_read(in, b, n) != n) return -1;
  uint32_t v = 0;
  // Goes from the last byte, the most significant, down: bytes 42 4d give 0x4d, then 0x4d42.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  *val = v;
  return 0;
}

int bmp_putint(lorq_stream_t *out, int n, uint32_t val) {
  unsigned char b[4];
  if (n < 1 || n > 4) return -1;
  // Bits above the n bytes are dropped without an error: 0x12345 with n = 2 is written as 45 23.
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((val >> (8 * i)) & 0xff);
  return lorq_stream_write(out, b, n) == n ? 0 : -1;
}
