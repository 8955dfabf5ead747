/* A C program using liblorq: decodes an image and prints its format, its
   size and a checksum of its samples, as "pnm 3 160 120 8 4242424". */
#include <stdio.h>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 1;
  }
  if (lorq_init()) return 1;
  lorq_stream_t *in = lorq_stream_fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  int fmt = lorq_image_getfmt(in); /* -1: unknown */
  lorq_image_t *image = fmt < 0 ? NULL : lorq_image_decode(in, fmt, NULL);
  lorq_stream_close(in);
  if (!image) {
    fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }

  /* The sum of all samples, read a row at a time. */
  long long sum = 0;
  for (int c = 0; c < lorq_image_numcmpts(image); ++c) {
    int w = lorq_image_cmptwidth(image, c), h = lorq_image_cmptheight(image, c);
    lorq_matrix_t *row = lorq_matrix_create(1, w);
    for (int y = 0; row && y < h; ++y) {
      if (lorq_image_readcmpt(image, c, 0, y, w, 1, row)) {
        fprintf(stderr, "cannot read component %d\n", c);
        return 1;
      }
      for (int x = 0; x < w; ++x) sum += lorq_matrix_get(row, 0, x);
    }
    if (!row) return 1;
    lorq_matrix_destroy(row);
  }

  printf("%s %d %d %d %d %lld\n", lorq_image_fmttostr(fmt), lorq_image_numcmpts(image),
         (int)lorq_image_cmptwidth(image, 0), (int)lorq_image_cmptheight(image, 0), lorq_image_cmptprec(image, 0), sum);
  lorq_image_destroy(image);
  return 0;
}
