// PNG encoder: grey, grey with opacity, RGB and RGB with opacity, 8 or 16
// bits (grey of 1, 2 or 4 bits as it is), with the image's ICC profile or
// the sRGB chunk.
#include "png/png_cod.h"

#include "base/lorq_opts.h"

namespace {

struct png_encopts_t {
  int compression = -1;  // zlib level 0 to 9, -1 for libpng's default
};

const lorq_optrow_t png_encrows[] = {lorq_optint("compression", 0, 9, lorq_optset<&png_encopts_t::compression>)};

}  // namespace

const std::span<const lorq_optrow_t> png_enc_optrows(png_encrows);

#if LORQ_HAVE_LIBPNG

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/lorq_imgprof.h"
#include "base/lorq_imgcod.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"

namespace {

// What is written: the channels, the bits per sample in the file and the
// PNG colour type.
struct png_enc_t {
  lorq_imgcod_chans_t ch;
  int depth;
  int colortype;
};

// Chooses the components and the file's layout; -1 after printing why not.
int png_getcmpts(lorq_image_t *image, png_enc_t *enc) {
  if (lorq_imgcod_getchans(image, "PNG", false, &enc->ch)) return -1;
  const lorq_imgcod_chans_t &ch = enc->ch;
  // Grey of 1, 2 or 4 bits is stored as it is; everything else in 8 or 16
  // bits, each component scaled to the file's depth.
  if (ch.numcmpts == 1 && (ch.maxprec == 1 || ch.maxprec == 2 || ch.maxprec == 4))
    enc->depth = ch.maxprec;
  else
    enc->depth = ch.maxprec <= 8 ? 8 : 16;
  if (ch.maxprec > 16) lorq_eprintf("warning: samples reduced to 16 bits\n");
  static constexpr int types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                  PNG_COLOR_TYPE_RGB_ALPHA};
  enc->colortype = types[(ch.numchans == 3 ? 2 : 0) + (ch.numcmpts > ch.numchans ? 1 : 0)];
  return 0;
}

struct png_encctx_t {
  png_errctx_t err{};
  png_structp png = nullptr;
  png_infop info = nullptr;
  lorq_stream_t *out = nullptr;
  lorq_image_t *image = nullptr;
  png_enc_t enc{};
  png_encopts_t opts{};
  lorq_matrix_t *rows[4] = {};
  unsigned char *buf = nullptr;  // one row as libpng takes it
  unsigned char *icc = nullptr;
  size_t icclen = 0;
};

void png_enc_write(png_structp png, png_bytep data, size_t len) {
  auto *ctx = static_cast<png_encctx_t *>(png_get_io_ptr(png));
  while (len > 0) {
    const int n = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    if (lorq_stream_write(ctx->out, data, n) != n) png_error(png, "write error");
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void png_enc_flush(png_structp png) {
  auto *ctx = static_cast<png_encctx_t *>(png_get_io_ptr(png));
  if (lorq_stream_flush(ctx->out)) png_error(png, "write error");
}

// The colour chunks: sRGB for the standard spaces, else the image's ICC
// profile.
void png_enc_colour(png_encctx_t *ctx) {
  const lorq_clrspc_t clrspc = lorq_image_clrspc(ctx->image);
  if (clrspc == LORQ_CLRSPC_SRGB || clrspc == LORQ_CLRSPC_SGRAY) {
    png_set_sRGB_gAMA_and_cHRM(ctx->png, ctx->info, PNG_sRGB_INTENT_PERCEPTUAL);
    return;
  }
  if ((ctx->icc = lorq_image_geticc(ctx->image, &ctx->icclen)) && ctx->icclen <= 0xffffffffu) {
    png_set_iCCP(ctx->png, ctx->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, ctx->icc,
                 static_cast<png_uint_32>(ctx->icclen));
    if (png_get_valid(ctx->png, ctx->info, PNG_INFO_iCCP)) return;
  }
  lorq_eprintf("warning: inaccurate color\n");
}

// Interleaves image row y of the channels into the row buffer, scaled to
// the file's depth.
int png_enc_pack(png_encctx_t *ctx, lorq_image_coord_t y) {
  const lorq_imgcod_chans_t &ch = ctx->enc.ch;
  const int depth = ctx->enc.depth;
  const lorq_image_coord_t width = lorq_image_cmptwidth(ctx->image, ch.cmpts[0]);
  const lorq_seqent_t *r[4];
  for (int i = 0; i < ch.numcmpts; ++i) {
    if (lorq_image_readcmpt(ctx->image, ch.cmpts[i], 0, y, width, 1, ctx->rows[i])) return -1;
    r[i] = lorq_matrix_getref(ctx->rows[i], 0, 0);
  }
  unsigned char *p = ctx->buf;
  for (lorq_image_coord_t x = 0; x < width; ++x) {
    for (int i = 0; i < ch.numcmpts; ++i) {
      const uint32_t v = lorq_sample_rescale(static_cast<uint32_t>(r[i][x]), ch.precs[i], depth);
      if (depth == 16) *p++ = static_cast<unsigned char>(v >> 8);
      *p++ = static_cast<unsigned char>(v);
    }
  }
  return 0;
}

// The libpng part of encoding; a fatal libpng error comes back here through
// the jump, and the caller releases the context either way.
int png_enc_run(png_encctx_t *ctx) {
  if (setjmp(png_jmpbuf(ctx->png))) return -1;
  png_structp png = ctx->png;
  png_infop info = ctx->info;
  const png_enc_t &enc = ctx->enc;
  const lorq_imgcod_chans_t &ch = enc.ch;
  const int c0 = ch.cmpts[0];
  const lorq_image_coord_t width = lorq_image_cmptwidth(ctx->image, c0);
  const lorq_image_coord_t height = lorq_image_cmptheight(ctx->image, c0);
  png_set_write_fn(png, ctx, png_enc_write, png_enc_flush);
  // A profile that libpng finds unfit for the image is left out with a
  // warning instead of failing the file.
  png_set_benign_errors(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), enc.depth, enc.colortype,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (ctx->opts.compression >= 0) png_set_compression_level(png, ctx->opts.compression);
  bool scaled = false;
  for (int i = 0; i < ch.numcmpts; ++i) scaled = scaled || ch.precs[i] != enc.depth;
  if (scaled) {
    // The significant bits of each channel tell readers the precisions.
    auto bits = [&](int i) { return static_cast<png_byte>(ch.precs[i] < enc.depth ? ch.precs[i] : enc.depth); };
    png_color_8 sig{};
    if (ch.numchans == 3) {
      sig.red = bits(0);
      sig.green = bits(1);
      sig.blue = bits(2);
    } else {
      sig.gray = bits(0);
    }
    if (ch.numcmpts > ch.numchans) sig.alpha = bits(ch.numchans);
    png_set_sBIT(png, info, &sig);
  }
  png_enc_colour(ctx);
  png_write_info(png, info);
  if (enc.depth < 8) png_set_packing(png);

  for (int i = 0; i < ch.numcmpts; ++i)
    if (!(ctx->rows[i] = lorq_matrix_create(1, width))) return -1;
  const size_t rowbytes = static_cast<size_t>(width) * static_cast<size_t>(ch.numcmpts) * (enc.depth == 16 ? 2 : 1);
  if (!(ctx->buf = static_cast<unsigned char *>(lorq_malloc(rowbytes)))) return -1;
  for (lorq_image_coord_t y = 0; y < height; ++y) {
    if (png_enc_pack(ctx, y)) return -1;
    png_write_row(png, ctx->buf);
  }
  png_write_end(png, info);
  return 0;
}

}  // namespace

int png_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return -1;
  const int ret = png_encodeopts(image, out, opts);
  lorq_opts_destroy(opts);
  return ret;
}

int png_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  png_encctx_t ctx;
  if (lorq_opts_parse(png_enc_optrows, opts, &ctx.opts, LORQ_OPTS_SYNTAXPLAIN)) return -1;
  if (png_getcmpts(image, &ctx.enc)) return -1;
  ctx.out = out;
  ctx.image = image;
  ctx.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &ctx.err, png_cod_error, png_cod_warning, nullptr,
                                      png_cod_malloc, png_cod_free);
  if (!ctx.png) return -1;
  if (!(ctx.info = png_create_info_struct(ctx.png))) {
    png_destroy_write_struct(&ctx.png, nullptr);
    return -1;
  }
  int ret = png_enc_run(&ctx);
  png_destroy_write_struct(&ctx.png, &ctx.info);
  lorq_free(ctx.buf);
  lorq_free(ctx.icc);
  for (lorq_matrix_t *m : ctx.rows)
    if (m) lorq_matrix_destroy(m);
  if (ret == 0 && lorq_stream_flush(out)) ret = -1;
  return ret;
}

#endif  // LORQ_HAVE_LIBPNG
