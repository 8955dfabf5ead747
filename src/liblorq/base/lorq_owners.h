// Deleters for std::unique_ptr owners of the library's objects, so that an
// image, stream or matrix is released on every way out of a function.
#pragma once

#include <memory>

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
