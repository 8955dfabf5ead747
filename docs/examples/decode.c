/* Decodes an image file of any supported format and prints what it holds:
   the format, the colour space, and per component its geometry and the mean
   of its samples.  Usage: decode FILE */
#include <stdio.h>

#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

/* The mean of the samples of component c, read a row at a time; 0 or -1. */
static int cmpt_mean(lorq_image_t *image, int c, double *mean) {
  int width = lorq_image_cmptwidth(image, c), height = lorq_image_cmptheight(image, c);
  lorq_matrix_t *row = lorq_matrix_create(1, width);
  if (!row) return -1;
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    /* The window: width x 1 samples from sample (0, y); signed samples come
       sign-extended. */
    if (lorq_image_readcmpt(image, c, 0, y, width, 1, row)) {
      lorq_matrix_destroy(row);
      return -1;
    }
    for (int x = 0; x < width; ++x) sum += lorq_matrix_get(row, 0, x);
  }
  lorq_matrix_destroy(row);
  *mean = sum / ((double)width * height);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 1;
  }
  if (lorq_init()) return 1; /* registers the formats */

  lorq_stream_t *in = lorq_stream_fopen(argv[1], "rb");
  if (!in) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  int fmt = lorq_image_getfmt(in); /* from the first bytes; -1: unknown */
  lorq_image_t *image = fmt < 0 ? NULL : lorq_image_decode(in, fmt, NULL);
  lorq_stream_close(in); /* the image does not need the stream */
  if (!image) {
    fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }

  /* The bounding box is in units of the reference grid... */
  int numcmpts = lorq_image_numcmpts(image);
  printf("%s: %d components, %s, grid (%ld, %ld) to (%ld, %ld)\n", lorq_image_fmttostr(fmt), numcmpts,
         lorq_clrspc_name(lorq_image_clrspc(image)), (long)lorq_image_tlx(image), (long)lorq_image_tly(image),
         (long)lorq_image_brx(image), (long)lorq_image_bry(image));

  /* ...while a component counts its own samples: its sample (0, 0) lies at
     (cmpttlx, cmpttly) on the grid, and neighbouring samples lie hstep and
     vstep grid units apart. */
  int ret = 0;
  for (int c = 0; c < numcmpts; ++c) {
    double mean;
    if (cmpt_mean(image, c, &mean)) {
      fprintf(stderr, "cannot read component %d\n", c);
      ret = 1;
      break;
    }
    printf("component %d: %ld x %ld samples at (%ld, %ld), steps %ld x %ld, %d bits %s, mean %.2f\n", c,
           (long)lorq_image_cmptwidth(image, c), (long)lorq_image_cmptheight(image, c),
           (long)lorq_image_cmpttlx(image, c), (long)lorq_image_cmpttly(image, c),
           (long)lorq_image_cmpthstep(image, c), (long)lorq_image_cmptvstep(image, c),
           lorq_image_cmptprec(image, c), lorq_image_cmptsgnd(image, c) ? "signed" : "unsigned", mean);
  }

  lorq_image_destroy(image); /* with its components and colour profile */
  return ret;
}
