/* Encodes an image as JPEG 2000: a lossy JP2 file in tiles with three quality
   layers, which is decoded again with all layers and with the first one only,
   and a lossless code stream in memory, which must decode exactly.
   Usage: encode IN OUT.jp2 */
#include <math.h>
#include <stdio.h>

#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

/* Decodes a file of any format (with decoder options), or null. */
static lorq_image_t *read_image(const char *path, const char *options) {
  lorq_stream_t *in = lorq_stream_fopen(path, "rb");
  if (!in) return NULL;
  lorq_image_t *image = lorq_image_decode(in, -1, options); /* -1: detect the format */
  lorq_stream_close(in);
  return image;
}

/* Peak signal-to-noise ratio of b against a over all components (0 for
   images of different shapes, 999 for equal ones). */
static double psnr(lorq_image_t *a, lorq_image_t *b) {
  if (lorq_image_numcmpts(a) != lorq_image_numcmpts(b)) return 0;
  double sqerr = 0, count = 0, peak = 0;
  for (int c = 0; c < lorq_image_numcmpts(a); ++c) {
    int w = lorq_image_cmptwidth(a, c), h = lorq_image_cmptheight(a, c);
    if (lorq_image_cmptwidth(b, c) != w || lorq_image_cmptheight(b, c) != h) return 0;
    lorq_matrix_t *ra = lorq_matrix_create(1, w), *rb = lorq_matrix_create(1, w);
    for (int y = 0; ra && rb && y < h; ++y) {
      if (lorq_image_readcmpt(a, c, 0, y, w, 1, ra) || lorq_image_readcmpt(b, c, 0, y, w, 1, rb)) break;
      for (int x = 0; x < w; ++x) {
        double d = (double)lorq_matrix_get(ra, 0, x) - lorq_matrix_get(rb, 0, x);
        sqerr += d * d;
      }
      count += w;
    }
    lorq_matrix_destroy(ra);
    lorq_matrix_destroy(rb);
    double max = ldexp(1.0, lorq_image_cmptprec(a, c)) - 1;
    if (max > peak) peak = max;
  }
  if (sqerr == 0) return 999;
  return 10 * log10(peak * peak * count / sqerr);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s IN OUT.jp2\n", argv[0]);
    return 1;
  }
  if (lorq_init()) return 1;
  lorq_image_t *image = read_image(argv[1], NULL);
  if (!image) {
    fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }

  /* Lossy: the whole stream in 5 % of the raw size, with intermediate
     quality layers at 1 % and 2 %; tiles of 64 x 64 grid units; the
     irreversible 9/7 wavelet (mode=real); resolution-major order. */
  const char *lossy = "rate=0.05 ilyrrates=0.01,0.02 tilewidth=64 tileheight=64 mode=real prg=rpcl";
  lorq_stream_t *out = lorq_stream_fopen(argv[2], "wb");
  if (!out) {
    fprintf(stderr, "cannot create %s\n", argv[2]);
    return 1;
  }
  int ret = lorq_image_encode(image, out, lorq_image_strtofmt("jp2"), lossy);
  long size = lorq_stream_tell(out);
  if (lorq_stream_close(out)) ret = -1; /* the last bytes are written here */
  if (ret) {
    fprintf(stderr, "cannot encode %s\n", argv[2]); /* after the encoder's message */
    return 1;
  }
  printf("%s: %ld bytes for %lu bytes of samples\n", argv[2], size, (unsigned long)lorq_image_rawsize(image));

  /* The decoder option maxlyrs=N stops after N quality layers. */
  lorq_image_t *all = read_image(argv[2], NULL), *first = read_image(argv[2], "maxlyrs=1");
  if (!all || !first) {
    fprintf(stderr, "cannot decode %s\n", argv[2]);
    return 1;
  }
  printf("PSNR: %.1f dB with all layers, %.1f dB with the first\n", psnr(image, all), psnr(image, first));
  lorq_image_destroy(all);
  lorq_image_destroy(first);

  /* Lossless (the default: the reversible 5/3 wavelet) into a memory stream
     that grows as the code stream is written. */
  lorq_stream_t *mem = lorq_stream_memopen(NULL, 0);
  if (!mem || lorq_image_encode(image, mem, lorq_image_strtofmt("jpc"), NULL)) return 1;
  long length = lorq_stream_tell(mem);
  lorq_stream_rewind(mem); /* read it back from the start */
  lorq_image_t *copy = lorq_image_decode(mem, lorq_image_strtofmt("jpc"), NULL);
  lorq_stream_close(mem);
  if (!copy) return 1;
  printf("lossless code stream: %ld bytes, %s\n", length, psnr(image, copy) == 999 ? "exact" : "not exact");

  lorq_image_destroy(copy);
  lorq_image_destroy(image);
  return 0;
}
