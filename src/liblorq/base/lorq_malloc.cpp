// Memory allocation: thin wrappers over the platform allocator, so that every
// allocation of the library passes one place.
#include "lorq/lorq_malloc.h"

#include <cstdlib>

void *lorq_malloc(size_t size) { return std::malloc(size); }

void *lorq_calloc(size_t count, size_t size) {
  size_t total;
  if (!lorq_safe_size_mul(count, size, &total)) return nullptr;
  return std::calloc(count, size);
}

void *lorq_realloc(void *ptr, size_t size) { return std::realloc(ptr, size); }

void lorq_free(void *ptr) { std::free(ptr); }

void *lorq_alloc2(size_t count, size_t size) {
  size_t total;
  if (!lorq_safe_size_mul(count, size, &total)) return nullptr;
  return std::malloc(total);
}

void *lorq_realloc2(void *ptr, size_t count, size_t size) {
  size_t total;
  if (!lorq_safe_size_mul(count, size, &total)) return nullptr;
  return std::realloc(ptr, total);
}
