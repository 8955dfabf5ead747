/* Converts an image to sRGB or to grey and writes it in the format that the
   output file's extension names.  Usage: colour IN OUT srgb|grey */
#include <stdio.h>
#include <string.h>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[3], "srgb") && strcmp(argv[3], "grey"))) {
    fprintf(stderr, "usage: %s IN OUT srgb|grey\n", argv[0]);
    return 1;
  }
  if (lorq_init()) return 1;
  int outfmt = lorq_image_fmtfromname(argv[2]); /* from the extension, such as .ppm */
  if (outfmt < 0) {
    fprintf(stderr, "unknown output format: %s\n", argv[2]);
    return 1;
  }

  lorq_stream_t *in = lorq_stream_fopen(argv[1], "rb");
  lorq_image_t *image = in ? lorq_image_decode(in, -1, NULL) : NULL;
  if (in) lorq_stream_close(in);
  if (!image) {
    fprintf(stderr, "cannot decode %s\n", argv[1]);
    return 1;
  }

  /* Images in sRGB, standard grey or sYCC come with a colour profile.  One
     without (a generic RGB file, say) is taken to be sRGB here: the image
     takes the new profile over and destroys it with itself. */
  if (!lorq_image_cmprof(image)) lorq_image_setcmprof(image, lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB));

  /* The conversion makes a new image (8-bit samples, one component per
     channel of the target) and leaves the input as it was. */
  lorq_cmprof_t *target = lorq_cmprof_createfromclrspc(strcmp(argv[3], "srgb") ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB);
  lorq_image_t *converted = target ? lorq_image_chclrspc(image, target, LORQ_CMXFORM_INTENT_PER) : NULL;
  lorq_cmprof_destroy(target); /* the new image holds a copy */
  lorq_image_destroy(image);
  if (!converted) {
    fprintf(stderr, "cannot convert %s to %s\n", argv[1], argv[3]);
    return 1;
  }

  lorq_stream_t *out = lorq_stream_fopen(argv[2], "wb");
  int ret = out ? lorq_image_encode(converted, out, outfmt, NULL) : -1;
  if (out && lorq_stream_close(out)) ret = -1;
  if (!ret)
    printf("%s: %s, %d component%s\n", argv[2], lorq_clrspc_name(lorq_image_clrspc(converted)),
           lorq_image_numcmpts(converted), lorq_image_numcmpts(converted) == 1 ? "" : "s");
  lorq_image_destroy(converted);
  return ret ? 1 : 0;
}
