// Memory allocation: thin wrappers over the platform allocator, so that every
// allocation of the library passes one place.  Requests the platform
// refuses are counted and recorded as the calling thread's failure kind, so
// that a caller can tell a lack of memory from other failures.
#include "lorq/lorq_malloc.h"

#include <atomic>
#include <cstdlib>

#include "base/lorq_errcall.h"
#include "lorq/lorq_error.h"

namespace {

std::atomic<unsigned long> allocfailures{0};

// Allocations of this thread left before one is refused on purpose (tests);
// negative: none is.
thread_local long failcountdown = -1;

// Whether this request is the one a test asked to refuse.
inline bool fail_now() { return failcountdown >= 0 && failcountdown-- == 0; }

// `p` as returned for a request of `size` bytes, a refusal counted.
void *counted(void *p, size_t size) {
  if (!p && size > 0) {
    allocfailures.fetch_add(1, std::memory_order_relaxed);
    lorq_seterrkind(LORQ_ERR_NOMEM);
  }
  return p;
}

}  // namespace

void *lorq_malloc(size_t size) { return counted(fail_now() ? nullptr : std::malloc(size), size); }

void *lorq_calloc(size_t count, size_t size) {
  size_t total;
  if (!lorq_safe_size_mul(count, size, &total)) return nullptr;
  return counted(fail_now() ? nullptr : std::calloc(count, size), total);
}

void *lorq_realloc(void *ptr, size_t size) { return counted(fail_now() ? nullptr : std::realloc(ptr, size), size); }

void lorq_free(void *ptr) { std::free(ptr); }

void *lorq_alloc2(size_t count, size_t size) {
  size_t total;
  if (!lorq_safe_size_mul(count, size, &total)) return nullptr;
  return counted(fail_now() ? nullptr : std::malloc(total), total);
}

void *lorq_realloc2(void *ptr, size_t count, size_t size) {
  size_t total;
  if (!lorq_safe_size_mul(count, size, &total)) return nullptr;
  return counted(fail_now() ? nullptr : std::realloc(ptr, total), total);
}

unsigned long lorq_allocfailures() { return allocfailures.load(std::memory_order_relaxed); }

long lorq_malloc_failafter(long n) {
  const long left = failcountdown;
  failcountdown = n;
  return left;
}
