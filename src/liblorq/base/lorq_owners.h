// Owners inside the library: the public owners of lorq_cxx.h for the
// records of the interface, lorq_owner for the library's internal records
// (any type with a destroy function), lorq_scope_exit for the clean-up that
// is no record's, and scratch buffers that grow to the largest use and are
// kept for the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "lorq/lorq_cxx.h"
#include "lorq/lorq_malloc.h"

// Calls Destroy on a record; unique_ptr never calls it with null.
template <auto Destroy>
struct lorq_fn_deleter {
  template <class T>
  void operator()(T *p) const noexcept {
    Destroy(p);
  }
};

// Owner of an internal record released by Destroy, e.g.
// lorq_owner<jpc_ms_t, jpc_ms_destroy>.
template <class T, auto Destroy>
using lorq_owner = std::unique_ptr<T, lorq_fn_deleter<Destroy>>;

// Runs a callable when the scope ends, unless released first:
//   ++depth;
//   const lorq_scope_exit undo([] { --depth; });
template <class F>
class [[nodiscard]] lorq_scope_exit {
 public:
  explicit lorq_scope_exit(F f) noexcept : f_(std::move(f)) {}
  lorq_scope_exit(const lorq_scope_exit &) = delete;
  lorq_scope_exit &operator=(const lorq_scope_exit &) = delete;
  ~lorq_scope_exit() {
    if (armed_) f_();
  }
  // The callable will not run.
  void release() noexcept { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// Room for n elements (at least one) in buf, whose capacity is cap: buf
// itself when large enough, else a new allocation replacing it (the old
// contents are lost). Null without memory, buf then empty. The owner frees
// buf with lorq_free.
template <class T>
T *lorq_reserve(T *&buf, size_t &cap, size_t n) {
  n = std::max<size_t>(n, 1);
  if (n > cap) {
    lorq_free(buf);
    cap = 0;
    if (!(buf = static_cast<T *>(lorq_alloc2(n, sizeof(T))))) return nullptr;
    cap = n;
  }
  return buf;
}
