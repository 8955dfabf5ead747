// Helpers shared by the encoders.
#include "base/lorq_imgcod.h"

#include "lorq/lorq_debug.h"

int lorq_imgcod_hascmpts(const lorq_image_t *image) {
  if (lorq_image_numcmpts(image) > 0) return 0;
  lorq_eprintf("error: cannot write an image without components\n");
  return -1;
}

const char *lorq_imgcod_deepfmts(int numchans, int prec) {
  // [with TIFF][grey][up to 16 bits]
  static constexpr const char *names[2][2][2] = {
      {{"JP2", "PNM or JP2"}, {"PGX or JP2", "PNM, PGX or JP2"}},
      {{"TIFF or JP2", "PNM, TIFF or JP2"}, {"PGX, TIFF or JP2", "PNM, PGX, TIFF or JP2"}},
  };
#if LORQ_HAVE_LIBTIFF
  constexpr int tif = 1;
#else
  constexpr int tif = 0;
#endif
  return names[tif][numchans == 1][prec <= 16];
}

int lorq_imgcod_getchans(lorq_image_t *image, const char *fmtname, bool allowsigned, lorq_imgcod_chans_t *chans) {
  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  bool unknown = false;
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      chans->numchans = 1;
      break;
    case LORQ_CLRSPC_FAM_RGB:
      chans->numchans = 3;
      break;
    default:
      // Of unknown colour: written as grey (fewer than three components)
      // or RGB (the first three); the colour chunks of the format then say
      // that the colour is inaccurate.
      if (!lorq_clrspc_isunknown(clrspc) || lorq_image_numcmpts(image) < 1) {
        lorq_eprintf("error: %s format does not support color space\n", fmtname);
        return -1;
      }
      chans->numchans = lorq_image_numcmpts(image) < 3 ? 1 : 3;
      for (int i = 0; i < chans->numchans; ++i) chans->cmpts[i] = i;
      unknown = true;
      break;
  }
  for (int i = 0; i < chans->numchans && !unknown; ++i) {
    if ((chans->cmpts[i] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(i))) < 0) {
      lorq_eprintf("error: missing color component\n");
      return -1;
    }
  }
  chans->numcmpts = chans->numchans;
  const int alpha = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_OPACITY);
  if (alpha >= 0) chans->cmpts[chans->numcmpts++] = alpha;

  const int c0 = chans->cmpts[0];
  chans->maxprec = 0;
  chans->sgnd = lorq_image_cmptsgnd(image, c0);
  for (int i = 0; i < chans->numcmpts; ++i) {
    const int c = chans->cmpts[i];
    if (lorq_image_cmptwidth(image, c) != lorq_image_cmptwidth(image, c0) ||
        lorq_image_cmptheight(image, c) != lorq_image_cmptheight(image, c0) ||
        lorq_image_cmpttlx(image, c) != 0 || lorq_image_cmpttly(image, c) != 0 ||
        lorq_image_cmpthstep(image, c) != lorq_image_cmpthstep(image, c0) ||
        lorq_image_cmptvstep(image, c) != lorq_image_cmptvstep(image, c0) ||
        lorq_image_cmptsgnd(image, c) != chans->sgnd || (chans->sgnd && !allowsigned)) {
      lorq_eprintf("error: The %s format cannot be used to represent an image with this geometry.\n", fmtname);
      return -1;
    }
    chans->precs[i] = lorq_image_cmptprec(image, c);
    if (chans->precs[i] > chans->maxprec) chans->maxprec = chans->precs[i];
  }
  return 0;
}
