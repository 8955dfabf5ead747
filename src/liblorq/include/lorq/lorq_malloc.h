// Memory allocation: every allocation of the library goes through these.
#pragma once

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

LORQ_API void *lorq_malloc(size_t size);
LORQ_API void *lorq_calloc(size_t count, size_t size);  // null also when count * size overflows
LORQ_API void *lorq_realloc(void *ptr, size_t size);
LORQ_API void lorq_free(void *ptr);

// Allocates count * size bytes, failing (null) when the product overflows.
LORQ_API void *lorq_alloc2(size_t count, size_t size);
LORQ_API void *lorq_realloc2(void *ptr, size_t count, size_t size);

// Overflow-checked multiplication and addition on sizes: return false when the
// exact result does not fit.
LORQ_INLINE bool lorq_safe_size_mul(size_t a, size_t b, size_t *res) {
  return !__builtin_mul_overflow(a, b, res);
}
LORQ_INLINE bool lorq_safe_size_add(size_t a, size_t b, size_t *res) {
  return !__builtin_add_overflow(a, b, res);
}

LORQ_END_DECLS
