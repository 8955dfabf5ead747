// lorqinfo.c in C++, with the owners of lorq/lorq_cxx.h: decodes an image
// and prints its format, its size and a checksum of its samples, as
// "pnm 3 160 120 8 4242424".
#include <cstdio>

#include "lorq/lorq_cxx.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 1;
  }
  if (lorq_init()) return 1;
  lorq::stream_ptr in = lorq::open_file(argv[1], "rb");
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const int fmt = lorq_image_getfmt(in.get());  // -1: unknown
  lorq::image_ptr image = fmt < 0 ? lorq::image_ptr() : lorq::decode_image(in.get(), fmt, nullptr);
  if (!image) {
    std::fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }

  // The sum of all samples, read a row at a time.
  long long sum = 0;
  for (int c = 0; c < lorq_image_numcmpts(image.get()); ++c) {
    const int w = lorq_image_cmptwidth(image.get(), c), h = lorq_image_cmptheight(image.get(), c);
    lorq::matrix_ptr row = lorq::make_matrix(1, w);
    if (!row) return 1;
    for (int y = 0; y < h; ++y) {
      if (lorq_image_readcmpt(image.get(), c, 0, y, w, 1, row.get())) {
        std::fprintf(stderr, "cannot read component %d\n", c);
        return 1;
      }
      for (int x = 0; x < w; ++x) sum += lorq_matrix_get(row.get(), 0, x);
    }
  }

  std::printf("%s %d %d %d %d %lld\n", lorq_image_fmttostr(fmt), lorq_image_numcmpts(image.get()),
              static_cast<int>(lorq_image_cmptwidth(image.get(), 0)),
              static_cast<int>(lorq_image_cmptheight(image.get(), 0)), lorq_image_cmptprec(image.get(), 0), sum);
  return 0;
}
