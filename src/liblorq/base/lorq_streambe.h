// Big-endian integers on a stream, for the formats whose fields are stored
// most significant byte first (code-stream markers, JP2 boxes).
#pragma once

#include <cstdint>

#include "lorq/lorq_stream.h"

namespace lorq_streambe {

// Reads `N` bytes into an unsigned value; 0, or -1 when the data ends first.
template <typename T, int N>
inline int getuint(lorq_stream_t *in, T *val) {
  uint32_t v = 0;
  for (int i = 0; i < N; ++i) {
    int c = lorq_stream_getc(in);
    if (c < 0) return -1;
    v = (v << 8) | static_cast<uint32_t>(c);
  }
  if (val) *val = static_cast<T>(v);
  return 0;
}

// Writes the low `N` bytes of `val`; 0 or -1.
template <int N>
inline int putuint(lorq_stream_t *out, uint32_t val) {
  for (int i = N - 1; i >= 0; --i) {
    if (lorq_stream_putc(out, static_cast<int>((val >> (8 * i)) & 0xff)) == -1) return -1;
  }
  return 0;
}

}  // namespace lorq_streambe

// 0 or -1.  A null `val` skips the value.
inline int lorq_stream_getuint8(lorq_stream_t *in, uint8_t *val) { return lorq_streambe::getuint<uint8_t, 1>(in, val); }
inline int lorq_stream_getuint16(lorq_stream_t *in, uint16_t *val) { return lorq_streambe::getuint<uint16_t, 2>(in, val); }
inline int lorq_stream_getuint32(lorq_stream_t *in, uint32_t *val) { return lorq_streambe::getuint<uint32_t, 4>(in, val); }
inline int lorq_stream_putuint8(lorq_stream_t *out, uint32_t val) { return lorq_streambe::putuint<1>(out, val); }
inline int lorq_stream_putuint16(lorq_stream_t *out, uint32_t val) { return lorq_streambe::putuint<2>(out, val); }
inline int lorq_stream_putuint32(lorq_stream_t *out, uint32_t val) { return lorq_streambe::putuint<4>(out, val); }
