// What the code-stream decoder tests share: the format registry for a test's
// lifetime, and decoding a file with its messages captured.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "jpc/dec/jpc_dec.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace jpctest {

// The registry of formats while it lives.
struct Registry {
  Registry() { lorq_init(); }
  ~Registry() { lorq_cleanup(); }
};

// Decodes the file at `path` as format `fmt` (negative: straight with the
// code-stream decoder) with the options `opts`; what the library printed
// goes to `err` when given. Null when the file cannot be opened or decoded.
inline lorqtest::ImagePtr decode_file(const std::string &path, int fmt, const char *opts = nullptr,
                                      std::string *err = nullptr) {
  lorq_stream_t *s = lorq_stream_fopen(path.c_str(), "rb");
  if (!s) return nullptr;
  testing::internal::CaptureStderr();
  lorq_image_t *im = fmt < 0 ? jpc_decode(s, opts) : lorq_image_decode(s, fmt, opts);
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  lorq_stream_close(s);
  return lorqtest::ImagePtr(im);
}

}  // namespace jpctest
