// JPEG encoder.  libjpeg writes to a standard-library file, so the data
// are compressed into an anonymous temporary file and then copied to the
// output stream.
#include "jpg/jpg_cod.h"

#include <climits>

#include "base/lorq_opts.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"

namespace {

// An out-of-range value is only warned about and is stored as given: 150 stays 150 here and
// becomes 100 inside jpeg_set_quality. A quality of 0 raises no warning, yet libjpeg encodes it as
// 1. The qualset flag is what makes jpg_enc_run apply the value; without it the setting from
// jpeg_set_defaults stands.
int store_quality(void *rec, const lorq_optarg_t *a) {
  auto *o = static_cast<jpg_encopts_t *>(rec);
  // Any integer goes to libjpeg, which clamps it to its scale.
  if (a->i < 0 || a->i > 100) lorq_eprintf("warning: quality %d outside 0..100, clamped by libjpeg\n", static_cast<int>(a->i));
  o->qual = static_cast<int>(a->i);
  o->qualset = true;
  return 0;
}

// Resets the whole record, qualset included, to the state in which jpg_encodeopts starts it.
void reset_quality(void *rec) { *static_cast<jpg_encopts_t *>(rec) = jpg_encopts_t{}; }

const lorq_optrow_t jpg_encrows[] = {
    lorq_optwarns(lorq_optint("quality", 0, 100, INT_MIN, INT_MAX, store_quality), "ignoring bad quality specifier %s\n",
                  reset_quality),
};

}  // namespace

const std::span<const lorq_optrow_t> jpg_enc_optrows(jpg_encrows);

#if LORQ_HAVE_LIBJPEG

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lorq/lorq_debug.h"
#include "base/lorq_imgcod.h"
#include "base/lorq_tmpfile.h"

namespace {

// Looks only at the family, so calibrated and generic spaces map alike. An unknown space has to be
// replaced by a generic one beforehand, as jpg_encodeopts does.
J_COLOR_SPACE tojpgcs(lorq_clrspc_t clrspc) {
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_RGB:
      return JCS_RGB;
    case LORQ_CLRSPC_FAM_YCBCR:
      return JCS_YCbCr;
    case LORQ_CLRSPC_FAM_GRAY:
      return JCS_GRAYSCALE;
    default:
      return JCS_UNKNOWN;
  }
}

// Interleaves the next image row of every channel into the buffer; 0 or -1.
int jpg_get_pixel_rows(j_compress_ptr cinfo, jpg_src_t *sinfo) {
  const int nc = sinfo->enc->numcmpts;
  const JDIMENSION width = cinfo->image_width;
  // Channel i of pixel x goes to x * nc + i. With three channels and a width of 2 the row is laid
  // out c0 c1 c2 c0 c1 c2, and channel 2 of pixel 1 lands at index 5.
  JSAMPLE *dst = sinfo->buffer[0];
  // Fetched once for all channels: each read below asks for 1 x width samples, the size the matrix
  // was created with.
  const lorq_seqent_t *src = lorq_matrix_getref(sinfo->data, 0, 0);
  for (int i = 0; i < nc; ++i) {
    if (lorq_image_readcmpt(sinfo->image, sinfo->enc->cmpts[i], 0, sinfo->row,
                            static_cast<lorq_image_coord_t>(width), 1, sinfo->data)) {
      sinfo->error = 1;
      return -1;
    }
    // The components were checked to be 8-bit unsigned, so every sample
    // lies in 0..255.
    for (JDIMENSION x = 0; x < width; ++x) dst[x * nc + i] = static_cast<JSAMPLE>(src[x]);
  }
  // Advanced only after every channel has been read, which keeps it in step with next_scanline in
  // the caller's loop.
  ++sinfo->row;
  return 0;
}

// Lives in the frame of jpg_encodeopts, outside the function that calls setjmp, so its contents
// are still valid after a jump. The zeroed cinfo and null pointers let the cleanup run however
// early the encoding stopped.
struct jpg_encctx_t {
  jpeg_compress_struct cinfo{};
  jpg_errmgr_t err{};
  FILE *file = nullptr;
  jpg_src_t src{};
  jpg_enc_t enc{};
  jpg_encopts_t encopts{};
  lorq_clrspc_t clrspc = LORQ_CLRSPC_UNKNOWN;
};

// The libjpeg part of encoding, compressing into ctx->file.  A fatal
// libjpeg error comes back here through the jump; all state lives in the
// context, which the caller releases either way.
int jpg_enc_run(jpg_encctx_t *ctx) {
  if (setjmp(ctx->err.env)) return -1;
  j_compress_ptr cinfo = &ctx->cinfo;
  // The error manager has to be in place before jpeg_CreateCompress, which already reports its
  // failures through it.
  cinfo->err = jpg_std_error(&ctx->err);
  jpeg_CreateCompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo));
  jpeg_stdio_dest(cinfo, ctx->file);

  jpg_src_t *src = &ctx->src;
  const lorq_image_t *image = src->image;
  cinfo->in_color_space = tojpgcs(ctx->clrspc);
  cinfo->image_width = static_cast<JDIMENSION>(lorq_image_width(image));
  cinfo->image_height = static_cast<JDIMENSION>(lorq_image_height(image));
  cinfo->input_components = ctx->enc.numcmpts;
  // Chooses defaults from in_color_space, so that must be set first. It also resets the quality,
  // so a requested quality can only be applied afterwards.
  jpeg_set_defaults(cinfo);

  src->buffer_height = 1;
  // One interleaved row, for example 640 * 3 = 1920 samples. It belongs to libjpeg's image pool
  // and is released with it, so it must not be freed here or used after jpeg_finish_compress.
  src->buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                            cinfo->image_width * static_cast<JDIMENSION>(ctx->enc.numcmpts),
                                            src->buffer_height);
  // Not libjpeg's memory: it is kept in the context so that the caller can free it even after a
  // jump.
  if (!(src->data = lorq_matrix_create(1, static_cast<int>(cinfo->image_width)))) return -1;
  // libjpeg clamps the quality to 1..100.
  if (ctx->encopts.qualset) jpeg_set_quality(cinfo, ctx->encopts.qual, TRUE);
  // RGB and YCbCr input are both stored as YCbCr, grey input as grey.
  jpeg_default_colorspace(cinfo);
  jpeg_start_compress(cinfo, TRUE);

  while (cinfo->next_scanline < cinfo->image_height) {
    if (jpg_get_pixel_rows(cinfo, src)) return -1;
    jpeg_write_scanlines(cinfo, src->buffer, src->buffer_height);
  }
  jpeg_finish_compress(cinfo);
  return 0;
}

// Copies the whole file to the stream; 0 or -1.
int jpg_copyout(FILE *file, lorq_stream_t *out) {
  // Pushes out buffered data, so that a late write failure, such as a full disk, is noticed before
  // anything is copied.
  if (std::fflush(file) != 0 || std::ferror(file)) return -1;
  std::rewind(file);
  char buf[LORQ_STREAM_BUFSIZE];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), file)) > 0) {
    if (lorq_stream_write(out, buf, static_cast<int>(n)) != static_cast<int>(n)) return -1;
  }
  // fread returns 0 both at the end and on an error; only this test tells them apart.
  if (std::ferror(file)) return -1;
  return lorq_stream_flush(out) ? -1 : 0;
}

}  // namespace

int jpg_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return -1;
  const int ret = jpg_encodeopts(image, out, opts);
  lorq_opts_destroy(opts);
  return ret;
}

// Everything that can be rejected is checked before the temporary file is opened, so those early
// returns have nothing to release. The caller keeps ownership of opts.
int jpg_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  jpg_encctx_t ctx;
  if (lorq_opts_parse(jpg_enc_optrows, opts, &ctx.encopts, LORQ_OPTS_SYNTAXAT)) return -1;

  jpg_enc_t *enc = &ctx.enc;
  lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_RGB:
      if (clrspc != LORQ_CLRSPC_SRGB) lorq_eprintf("warning: inaccurate color\n");
      enc->numcmpts = 3;
      // The order of cmpts is the order of samples within a pixel. A missing component shows up as
      // a negative index, caught after the switch.
      enc->cmpts[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_R));
      enc->cmpts[1] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_G));
      enc->cmpts[2] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_B));
      break;
    case LORQ_CLRSPC_FAM_YCBCR:
      if (clrspc != LORQ_CLRSPC_SYCBCR) lorq_eprintf("warning: inaccurate color\n");
      enc->numcmpts = 3;
      enc->cmpts[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_YCBCR_Y));
      enc->cmpts[1] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_YCBCR_CB));
      enc->cmpts[2] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_YCBCR_CR));
      break;
    case LORQ_CLRSPC_FAM_GRAY:
      if (clrspc != LORQ_CLRSPC_SGRAY) lorq_eprintf("warning: inaccurate color\n");
      enc->numcmpts = 1;
      enc->cmpts[0] = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_GRAY_Y));
      break;
    default:
      // Of unknown colour: written as grey or RGB where the components fit.
      if (!lorq_clrspc_isunknown(clrspc) || !(enc->numcmpts = lorq_image_unknowncolorcmpts(image, enc->cmpts))) {
        lorq_eprintf("error: JPEG output needs a grey, RGB or YCbCr image (the image's colour space is %s)\n",
                     lorq_clrspc_name(clrspc));
        lorq_fail(LORQ_ERR_UNSUPPORTED, "error: JPG format does not support color space\n");
        return -1;
      }
      // From here on the image counts as generic grey or RGB, which gives tojpgcs a family it can
      // map.
      clrspc = enc->numcmpts == 1 ? LORQ_CLRSPC_GENGRAY : LORQ_CLRSPC_GENRGB;
      break;
  }
  // Must come before the geometry checks, which use these indices.
  for (int i = 0; i < enc->numcmpts; ++i) {
    if (enc->cmpts[i] < 0) {
      lorq_eprintf("error: the image has no %s component for JPEG output\n", lorq_clrspc_channame(clrspc, i));
      lorq_eprintf("error: missing color component\n");
      return -1;
    }
  }
  // One row number and one width serve all channels, so each component must match the image grid
  // exactly; 8 unsigned bits make the samples fit JSAMPLE.
  for (int i = 0; i < enc->numcmpts; ++i) {
    const int c = enc->cmpts[i];
    if (lorq_image_cmptwidth(image, c) != lorq_image_width(image) ||
        lorq_image_cmptheight(image, c) != lorq_image_height(image) || lorq_image_cmpttlx(image, c) != 0 ||
        lorq_image_cmpttly(image, c) != 0 || lorq_image_cmpthstep(image, c) != 1 ||
        lorq_image_cmptvstep(image, c) != 1 || lorq_image_cmptprec(image, c) != 8 ||
        lorq_image_cmptsgnd(image, c)) {
      lorq_eprintf("error: JPEG output needs unsigned 8-bit colour components covering the image without"
                   " sub-sampling\n");
      lorq_eprintf("error: The JPG encoder cannot handle an image with this geometry.\n");
      return -1;
    }
  }

  if (!(ctx.file = lorq_tmpfile_stdio())) return -1;
  ctx.clrspc = clrspc;
  ctx.src.image = image;
  ctx.src.enc = enc;
  int ret = jpg_enc_run(&ctx);
  // Runs after success, failure or a jump alike, and also drops a compression left unfinished.
  jpeg_destroy_compress(&ctx.cinfo);
  if (ctx.src.data) lorq_matrix_destroy(ctx.src.data);
  // The output stream receives nothing unless the whole image was compressed.
  if (ret == 0) ret = jpg_copyout(ctx.file, out);
  std::fclose(ctx.file);
  return ret;
}

#endif  // LORQ_HAVE_LIBJPEG
