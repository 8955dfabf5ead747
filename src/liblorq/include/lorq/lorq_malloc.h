// Memory allocation: every allocation of the library goes through these.
#pragma once

#include <cstddef>

void *lorq_malloc(size_t size);
void *lorq_calloc(size_t count, size_t size);  // null also when count * size overflows
void *lorq_realloc(void *ptr, size_t size);
void lorq_free(void *ptr);

// Allocates count * size bytes, failing (null) when the product overflows.
void *lorq_alloc2(size_t count, size_t size);
void *lorq_realloc2(void *ptr, size_t count, size_t size);

// Overflow-checked multiplication and addition on sizes: return false when the
// exact result does not fit.
inline bool lorq_safe_size_mul(size_t a, size_t b, size_t *res) {
  return !__builtin_mul_overflow(a, b, res);
}
inline bool lorq_safe_size_add(size_t a, size_t b, size_t *res) {
  return !__builtin_add_overflow(a, b, res);
}
