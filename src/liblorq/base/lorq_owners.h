// Deleters for std::unique_ptr owners of the library's objects, so that an
// image, stream or matrix is released on every way out of a function, and
// scratch buffers that grow to the largest use and are kept for the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include "lorq/lorq_malloc.h"

#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

struct lorq_image_del {
  void operator()(lorq_image_t *p) const { lorq_image_destroy(p); }
};
struct lorq_stream_del {
  void operator()(lorq_stream_t *p) const { lorq_stream_close(p); }
};
struct lorq_matrix_del {
  void operator()(lorq_matrix_t *p) const { lorq_matrix_destroy(p); }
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
