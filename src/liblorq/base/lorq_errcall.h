// The library side of the failure kinds: the entry-point wrapper that
// clears and settles the calling thread's kind and turns std::bad_alloc into
// a failure, and the thread state that the task system hands between
// threads.
#pragma once

#include <cstdarg>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "lorq/lorq_error.h"

// What one thread has recorded.
struct lorq_errstate_t {
  lorq_errkind_t kind;
  int err;
};

// Replaces the calling thread's recorded state with `st`; returns the old.
lorq_errstate_t lorq_errstate_swap(lorq_errstate_t st);

// lorq_eprintf() with the values in `ap`.
int lorq_veprintf(const char *fmt, va_list ap);

// Records `st` unless the calling thread has a kind already.
void lorq_errstate_merge(lorq_errstate_t st);

// A task run on behalf of another thread's call: lorq_errtask_begin() puts
// the thread's own state aside and lets the task run as part of a call;
// lorq_errtask_end() restores it and returns what the task recorded.
struct lorq_errtask_t {
  lorq_errstate_t state;
  int depth;
};
lorq_errtask_t lorq_errtask_begin();
lorq_errstate_t lorq_errtask_end(lorq_errtask_t outer);

// For tests: the calling thread's allocation through the lorq_ allocator
// that comes `n` requests from now (0: the next) is refused as if memory had
// run out; a negative `n` refuses none.  Returns the requests that were
// still to come before the refusal, negative once it has happened.
long lorq_malloc_failafter(long n);

// Entry-point nesting on this thread: 1 for the outermost call.
int lorq_errcall_enter();
// Leaves an entry point: the outermost one clears the kind when the call
// succeeded and records `dflt` when it failed without one.
void lorq_errcall_leave(bool failed, lorq_errkind_t dflt);
// Prints "error: out of memory" and records LORQ_ERR_NOMEM.
void lorq_errcall_nomem();

// Runs `f` (returning 0 or non-zero for failure) and turns a std::bad_alloc
// from it into a failure (-1) with the message of lorq_errcall_nomem(): for
// a codec whose records must be released on the way out, which unwinding
// past them would leak.
template <class F>
int lorq_nothrow(F &&f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  lorq_errcall_nomem();
  return -1;
}

// Runs the body of an entry point `f` (a callable returning a pointer, null
// for failure, or an int, non-zero for failure): clears the kind on entry
// to the outermost call, records `dflt` on a failure that recorded no kind,
// and turns a std::bad_alloc (or std::length_error, a container asked for
// more than it can hold) into a failure with LORQ_ERR_NOMEM, so that no
// exception leaves the library.
template <class F>
auto lorq_errcall(lorq_errkind_t dflt, F &&f) noexcept -> decltype(f()) {
  using R = decltype(f());
  static_assert(std::is_pointer_v<R> || std::is_same_v<R, int>);
  lorq_errcall_enter();
  R r;
  try {
    r = f();
  } catch (const std::bad_alloc &) {
    lorq_errcall_nomem();
    r = std::is_pointer_v<R> ? R{} : R(-1);
  } catch (const std::length_error &) {
    lorq_errcall_nomem();
    r = std::is_pointer_v<R> ? R{} : R(-1);
  }
  bool failed;
  if constexpr (std::is_pointer_v<R>) failed = r == nullptr;
  else failed = r != 0;
  lorq_errcall_leave(failed, dflt);
  return r;
}
