/// @file
/// Memory allocation: every allocation of the library goes through these.
/// Memory the library hands to the caller (such as a string from
/// lorq_strdup()) is released with lorq_free().
#pragma once

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// Allocates `size` bytes, as malloc(); null if memory runs out.  Each
/// request of these functions that the system refuses records the failure
/// kind LORQ_ERR_NOMEM for the calling thread (lorq/lorq_error.h).
LORQ_API void *lorq_malloc(size_t size);
/// Allocates `count * size` bytes set to zero; null if memory runs out or
/// the product overflows.
LORQ_API void *lorq_calloc(size_t count, size_t size);
/// Resizes a block to `size` bytes, as realloc(); null on failure, leaving
/// the block as it was.
LORQ_API void *lorq_realloc(void *ptr, size_t size);
/// Releases a block from these functions; null does nothing.
LORQ_API void lorq_free(void *ptr);

/// Allocates `count * size` bytes (not cleared), failing (null) when the
/// product overflows.
LORQ_API void *lorq_alloc2(size_t count, size_t size);
/// Resizes a block to `count * size` bytes; null when the product
/// overflows or memory runs out, leaving the block as it was.
LORQ_API void *lorq_realloc2(void *ptr, size_t count, size_t size);

/// The number of allocations through these functions that failed because
/// the system had no memory for them, in the whole process since it began
/// (sizes whose product overflows are not counted).  A caller compares the
/// count before and after a failed call to tell a lack of memory from other
/// causes.
LORQ_API unsigned long lorq_allocfailures(void);
/// Stores `a * b` in `*res`; false when the exact result does not fit a
/// size_t.
LORQ_INLINE bool lorq_safe_size_mul(size_t a, size_t b, size_t *res) {
  return !__builtin_mul_overflow(a, b, res);
}
/// Stores `a + b` in `*res`; false when the exact result does not fit a
/// size_t.
LORQ_INLINE bool lorq_safe_size_add(size_t a, size_t b, size_t *res) {
  return !__builtin_add_overflow(a, b, res);
}

LORQ_END_DECLS
