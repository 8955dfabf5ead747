// Helpers shared by the encoders.
#include "base/lorq_imgcod.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"

int lorq_imgcod_hascmpts(const lorq_image_t *image) {
  if (lorq_image_numcmpts(image) > 0) return 0;
  lorq_fail(LORQ_ERR_UNSUPPORTED, "error: cannot write an image without components\n");
  return -1;
}

// The three indexes are a build flag and two comparisons, so a channel count other than 1 counts
// as colour. In a build with libtiff, 3 channels of 12 bits pick names[1][0][1], "PNM, TIFF or
// JP2". The result is a string literal, which the caller must not free.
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

// Works in three steps: the colour space sets the number of colour channels, component types or
// positions give their numbers, then one loop checks the geometry and records the precisions.
// `chans` is filled along the way, so after -1 its contents are partial and must not be used.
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
        lorq_fail(LORQ_ERR_UNSUPPORTED, "error: %s format does not support color space\n", fmtname);
        return -1;
      }
      // Two components of unknown colour give one grey channel and five give three. The components
      // beyond those are written only if one of them is typed as opacity, which the lookup further
      // down finds.
      chans->numchans = lorq_image_numcmpts(image) < 3 ? 1 : 3;
      for (int i = 0; i < chans->numchans; ++i) chans->cmpts[i] = i;
      unknown = true;
      break;
  }
  // Components of unknown colour were already numbered by position and may carry no colour type,
  // so the search by type is skipped for them.
  for (int i = 0; i < chans->numchans && !unknown; ++i) {
    if ((chans->cmpts[i] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(i))) < 0) {
      lorq_eprintf("error: missing color component\n");
      return -1;
    }
  }
  chans->numcmpts = chans->numchans;
  const int alpha = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_OPACITY);
  // Opacity goes after the colour channels, so numcmpts becomes 2 or 4 while numchans stays 1 or
  // 3.
  if (alpha >= 0) chans->cmpts[chans->numcmpts++] = alpha;

  const int c0 = chans->cmpts[0];
  chans->maxprec = 0;
  chans->sgnd = lorq_image_cmptsgnd(image, c0);
  // Opacity is checked like the colour channels, so an opacity plane of another size refuses the
  // whole image. Offsets are compared with 0, not with the first component, so a shift common to
  // the components is refused too. Precisions may differ, which is why each is kept beside the
  // largest.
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

// Returning the text by value lets a caller use .text directly as a printf argument: the temporary
// lives until that full call ends, and two sizes in one message do not share a buffer.
lorq_imgcod_size_t lorq_imgcod_fmtsize(uint64_t bytes) {
  lorq_imgcod_size_t s;
  static constexpr const char *units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Small counts are given exactly: 9999 prints as "9999 bytes", while 10000 becomes "10 KB".
  if (bytes < 10000) {
    std::snprintf(s.text, sizeof s.text, "%llu byte%s", static_cast<unsigned long long>(bytes), bytes == 1 ? "" : "s");
    return s;
  }
  double v = static_cast<double>(bytes) / 1000;
  int u = 0;
  // The bound on u keeps the index inside the table. 2100000000 bytes start as 2100000 KB and take
  // two divisions to become "2.1 GB"; UINT64_MAX ends at "18 EB".
  while (v >= 1000 && u < 5) {
    v /= 1000;
    ++u;
  }
  std::snprintf(s.text, sizeof s.text, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return s;
}

namespace {

void imgcod_announce(lorq_stream_t *in, const char *fmtname, uint64_t announced, uint64_t left, const char *how) {
  const long total = lorq_stream_length(in);
  lorq_eprintf("error: the %s header announces %s of samples, but the file holds only %s (%llu after the header%s%s)\n",
               fmtname, lorq_imgcod_fmtsize(announced).text,
               lorq_imgcod_fmtsize(total > 0 ? static_cast<uint64_t>(total) : 0).text,
               static_cast<unsigned long long>(left), how ? "; " : "", how ? how : "");
}

}  // namespace

int lorq_imgcod_checkinput(lorq_stream_t *in, const char *fmtname, uint64_t announced, uint64_t need,
                           const char *how) {
  const long left = lorq_stream_remaining(in);
  // Only `need` decides; `announced` merely appears in the message. The two differ for coded
  // samples, whose smallest coded form can be far below their decoded size.
  if (left < 0 || static_cast<uint64_t>(left) >= need) return 0;
  imgcod_announce(in, fmtname, announced, static_cast<uint64_t>(left), how);
  return -1;
}

int lorq_imgcod_checkpadded(lorq_stream_t *in, const char *fmtname, uint64_t announced, uint64_t need,
                            uint64_t slack) {
  const long left = lorq_stream_remaining(in);
  if (left < 0 || static_cast<uint64_t>(left) >= need) return 0;
  // The subtraction cannot wrap, because the test above leaves only have < need. With need 1000
  // and slack 100, a file holding 600 bytes lacks 400 and passes, while one holding 300 lacks 700,
  // more than both bounds, and is refused.
  const uint64_t have = static_cast<uint64_t>(left), missing = need - have;
  if (missing <= have || missing <= slack) return 0;
  imgcod_announce(in, fmtname, announced, have, nullptr);
  return -1;
}

lorq_image_t *lorq_imgcod_create(const char *fmtname, int numcmpts, const lorq_image_cmptparm_t *parms,
                                 lorq_clrspc_t clrspc) {
  // Cleared first so that a value left by an earlier call is not reported as the cause of this
  // failure.
  errno = 0;
  lorq_image_t *image = lorq_image_create(numcmpts, parms, clrspc);
  if (image) return image;
  // Saved at once, since later library calls may change errno.
  const int err = errno;
  // The messages and the size test below use the first component only, so `parms` must have at
  // least one entry.
  const lorq_image_cmptparm_t &p = parms[0];
  const auto w = static_cast<unsigned long long>(p.width), h = static_cast<unsigned long long>(p.height);
  // What one component holds at most (bytes of its samples).
  constexpr uint64_t maxcmptbytes = uint64_t{1} << 40;
  if (err == ENOMEM) {
    lorq_fail(LORQ_ERR_NOMEM, "error: out of memory for the %s image of %llu x %llu samples (%d component%s)\n", fmtname, w, h,
              numcmpts, numcmpts == 1 ? "" : "s");
  } else if (err) {
    lorq_fail(LORQ_ERR_IO, "error: cannot make the temporary sample files of the %s image of %llu x %llu samples: %s\n",
              fmtname, w, h, std::strerror(err));
  } else if (p.width > 0 && p.height > 0 && p.prec > 0 &&
             w * h * static_cast<uint64_t>((p.prec + 7) / 8) > maxcmptbytes) {
    // Samples count in whole bytes here, so 12 bits take (12 + 7) / 8 = 2. The limit of 2^40 bytes
    // is printed as "1.1 TB".
    lorq_fail(LORQ_ERR_LIMIT, "error: the %s image of %llu x %llu samples is larger than an image component holds (%s)\n",
              fmtname, w, h, lorq_imgcod_fmtsize(maxcmptbytes).text);
  }
  // Otherwise the sample limit refused the image and said so.
  return nullptr;
}

void lorq_imgcod_storefail(const char *fmtname) {
  // Call this directly after the failed store, before anything else can change errno. A value of 0
  // gives the message without a cause.
  const int err = errno;
  if (err == ENOMEM)
    lorq_imgcod_nomem(fmtname);
  else if (!err)
    lorq_eprintf("error: cannot store the decoded samples of the %s image\n", fmtname);
  else
    lorq_fail(LORQ_ERR_IO, "error: cannot write the temporary sample file of the %s image: %s\n", fmtname, std::strerror(err));
}

void lorq_imgcod_nomem(const char *fmtname) { lorq_fail(LORQ_ERR_NOMEM, "error: out of memory decoding the %s image\n", fmtname); }

uint64_t lorq_imgcod_numsamples(uint64_t width, uint64_t height, uint64_t numcmpts) {
  uint64_t n;
  // Each product is checked by itself, so an overflow of width x height yields UINT64_MAX even
  // when numcmpts is 0. Saturating instead of wrapping keeps an enormous image from looking small
  // in a later comparison.
  if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, numcmpts, &n)) return UINT64_MAX;
  return n;
}
