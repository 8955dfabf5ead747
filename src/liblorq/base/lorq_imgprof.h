// Colour profiles of images for the codecs whose files carry colour
// information of their own (PNG, TIFF, BMP): embedded ICC profiles, and
// profiles made from a gamma value and chromaticities.
#pragma once

#include <cstddef>

#include "lorq/lorq_image.h"

// Makes the ICC profile of `len` bytes at `buf` the colour profile of
// `image`, whose colour is carried by `numchans` channels (1 grey, 3 RGB):
// the image gets the generic colour space of the profile's family and a
// colour-management profile built from it.  Returns 0, or -1 without
// printing anything when the profile cannot be read or used or belongs to
// another family; the image is then left as it was.
int lorq_image_seticc(lorq_image_t *image, const unsigned char *buf, size_t len, int numchans);

// The colour profile of `image` as the bytes of an ICC profile, in a buffer
// from lorq_malloc that the caller frees, its length in *len; null when the
// image has no ICC profile or it cannot be written.
unsigned char *lorq_image_geticc(const lorq_image_t *image, size_t *len);

// Gives `image` (with `numchans` colour channels, 1 or 3) a profile of a
// power-law tone curve with exponent `gamma` (the exponent that turns coded
// values into linear light, 2.2 for the usual displays) and, for RGB, the
// white point and primaries in `chroma` as CIE x, y pairs in the order
// white, red, green, blue, or those of sRGB when `chroma` is null.  The
// image gets the generic colour space of its family.  Returns 0, or -1 for
// values that make no profile (the image is then left as it was).
int lorq_image_setgammaprof(lorq_image_t *image, int numchans, double gamma, const double *chroma);

// True when a gamma and chromaticities (as for lorq_image_setgammaprof,
// `chroma` possibly null) are those of sRGB within the precision of the
// files that store them.
bool lorq_gammaprof_issrgb(double gamma, const double *chroma);
