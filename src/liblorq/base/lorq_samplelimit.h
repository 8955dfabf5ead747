// Bound on the samples one decode may create, checked against the size a
// header announces before anything large is allocated.
#pragma once

#include <cinttypes>
#include <cstdint>

#include "lorq/lorq_debug.h"

inline uint64_t lorq_samplelimit_max() { return uint64_t{1} << 32; }

// 0 when `numsamples` lies within the limit; otherwise prints why not and
// returns -1.
inline int lorq_samplelimit_check(uint64_t numsamples) {
  if (numsamples <= lorq_samplelimit_max()) return 0;
  lorq_eprintf("error: image of %" PRIu64 " samples exceeds the limit of %" PRIu64 " samples\n", numsamples,
               lorq_samplelimit_max());
  return -1;
}
