// Direct access to what lies behind a stream, for modules that move large
// blocks of bytes at known offsets (the image's component storage): the
// memory of a memory stream and positioned transfers on a file stream.
// None of these functions reads or changes the stream's buffer, position,
// counters or state flags; callers empty the buffer first (a seek to the
// current position) when its bytes and the storage must agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lorq/lorq_stream.h"

// The memory of a memory stream as its back end holds it (bytes still in
// the stream's buffer not included): 0 with `*buf` and `*len` (its length
// in bytes) set, or -1, nothing set, for a stream of another back end. The
// memory stays the stream's, and moves when the stream writes past its end.
int lorq_stream_memview(const lorq_stream_t *s, unsigned char **buf, int64_t *len);

// Whether lorq_stream_pread() and lorq_stream_pwrite() work on `s`: a
// stream over a file descriptor that was not opened to append (appended
// writes go to the end of the file whatever the offset).
bool lorq_stream_haspio(const lorq_stream_t *s);

// Reads exactly `n` bytes at byte `off` of the file behind `s` into `buf`,
// or writes `n` bytes from `buf` there, with positioned transfers that
// leave the descriptor's offset alone, retried over short transfers and
// interruptions; several threads may transfer at disjoint offsets at once.
// 0, or -1 on failure (also at the end of the file before `n` bytes, and
// for a stream without positioned transfers).
int lorq_stream_pread(const lorq_stream_t *s, void *buf, size_t n, int64_t off);
int lorq_stream_pwrite(const lorq_stream_t *s, const void *buf, size_t n, int64_t off);
