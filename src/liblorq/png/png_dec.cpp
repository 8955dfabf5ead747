// PNG decoder: every colour type and bit depth, interlaced or not, with
// palettes expanded to their colours, transparency as an opacity
// component, and the colour information of the file as the image's colour
// space or profile.
#include "png/png_cod.h"

#if LORQ_HAVE_LIBPNG

#include <algorithm>
#include <cstdint>

#include "base/lorq_imgprof.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_opts.h"

namespace {

struct png_decctx_t {
  png_errctx_t err{};
  png_memctx_t mem{};
  png_structp png = nullptr;
  png_infop info = nullptr;
  lorq_stream_t *in = nullptr;
  lorq_image_t *image = nullptr;
  lorq_matrix_t *rows[4] = {};
  unsigned char *buf = nullptr;  // one row as libpng delivers it
};

void png_dec_read(png_structp png, png_bytep data, size_t len) {
  auto *ctx = static_cast<png_decctx_t *>(png_get_io_ptr(png));
  while (len > 0) {
    const int n = len > 0x40000000 ? 0x40000000 : static_cast<int>(len);
    if (lorq_stream_read(ctx->in, data, n) != n) png_error(png, "file truncated");
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// The colour space or profile of the image from the file's colour chunks:
// an ICC profile, the sRGB chunk, or gamma and chromaticities; sRGB when
// the file says nothing (or nothing usable).
void png_dec_colour(png_decctx_t *ctx, int numchans) {
  png_structp png = ctx->png;
  png_infop info = ctx->info;
  lorq_image_t *image = ctx->image;
  const lorq_clrspc_t srgb = numchans == 1 ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB;
  lorq_image_setclrspc(image, srgb);
  png_charp name;
  int comp;
  png_bytep prof;
  png_uint_32 proflen;
  if (png_get_iCCP(png, info, &name, &comp, &prof, &proflen) == PNG_INFO_iCCP) {
    if (lorq_image_seticc(image, prof, proflen, numchans) == 0) return;
    lorq_eprintf("warning: ignoring the ICC profile of the PNG file\n");
  }
  if (png_get_valid(png, info, PNG_INFO_sRGB)) return;
  png_fixed_point gama = 0;
  const bool hasgamma = png_get_gAMA_fixed(png, info, &gama) == PNG_INFO_gAMA && gama > 0;
  double chroma[8];
  bool haschroma = false;
  if (numchans == 3) {
    png_fixed_point c[8];
    if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) == PNG_INFO_cHRM) {
      haschroma = true;
      for (int i = 0; i < 8; ++i) chroma[i] = c[i] / 100000.0;
    }
  }
  if (!hasgamma && !haschroma) return;
  // The file's gamma is the exponent of encoding; the profile's curve
  // decodes.  Chromaticities without a gamma keep the usual 2.2.
  const double gamma = hasgamma ? 100000.0 / gama : 2.2;
  const double *c = haschroma ? chroma : nullptr;
  if (lorq_gammaprof_issrgb(gamma, c)) return;
  if (lorq_image_setgammaprof(image, numchans, gamma, c))
    lorq_eprintf("warning: ignoring the gamma and chromaticities of the PNG file\n");
}

// Splits one row (or, interlaced, one row of a pass) into the component
// rows: pixel i goes to column x0 + i * dx.
void png_dec_unpack(const png_decctx_t *ctx, int numcmpts, int depth, png_uint_32 n, png_uint_32 x0,
                    png_uint_32 dx) {
  const unsigned char *p = ctx->buf;
  lorq_seqent_t *r[4];
  for (int c = 0; c < numcmpts; ++c) r[c] = lorq_matrix_getref(ctx->rows[c], 0, 0) + x0;
  if (depth == 16) {
    for (png_uint_32 i = 0, x = 0; i < n; ++i, x += dx)
      for (int c = 0; c < numcmpts; ++c, p += 2) r[c][x] = (p[0] << 8) | p[1];
  } else {
    for (png_uint_32 i = 0, x = 0; i < n; ++i, x += dx)
      for (int c = 0; c < numcmpts; ++c) r[c][x] = *p++;
  }
}

// The libpng part of decoding.  A fatal libpng error comes back here
// through the jump; all state lives in the context, which the caller
// releases either way.
int png_dec_run(png_decctx_t *ctx) {
  if (setjmp(png_jmpbuf(ctx->png))) return ctx->err.soft ? 0 : -1;
  png_structp png = ctx->png;
  png_infop info = ctx->info;
  png_set_read_fn(png, ctx, png_dec_read);
  // Sizes are bounded by the sample and memory limits, checked below before
  // libpng allocates its rows, rather than by libpng's default of a million
  // pixels a side.  Ancillary chunks are bounded so that reading up to the
  // image data allocates little: at most a thousand chunks kept, none over
  // 8 MB (libpng's own defaults, set here so that a differently built
  // libpng bounds them too).
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, 8000000);
  // libpng does not hold every chunk to that bound (a palette-suggestion
  // chunk announcing gigabytes is allocated whole): the allocator holds it.
  ctx->mem.maxalloc = 8000000;
  png_read_info(png, info);

  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const int colortype = png_get_color_type(png, info);
  const int bitdepth = png_get_bit_depth(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // The components and bytes a sample of the image as decoded, known from
  // the header: refused here when too large, before libpng's rows exist.
  int numcmpts = 0;
  switch (colortype) {
    case PNG_COLOR_TYPE_GRAY: numcmpts = trns ? 2 : 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: numcmpts = 2; break;
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB: numcmpts = trns ? 4 : 3; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: numcmpts = 4; break;
    default: return -1;
  }
  if (width < 1 || height < 1 || width > 0x7fffffff || height > 0x7fffffff) return -1;
  {
    const uint64_t numsamples = uint64_t{width} * height * static_cast<unsigned>(numcmpts);
    const uint64_t bps = bitdepth == 16 ? 2 : 1;
    // libpng keeps a few rows (the row as read, the previous one, the row
    // delivered); the decoder one row of 4-byte samples per component.
    const uint64_t rowsamples = uint64_t{width} * static_cast<unsigned>(numcmpts);
    if (lorq_image_checkneeds(numsamples, numsamples * bps, rowsamples * (3 * bps + 4))) return -1;
    // Deflate shrinks data at most about 1032 times: a file far too short
    // for the announced rows is refused before any of them is made.
    const long len = lorq_stream_length(ctx->in);
    const int chans = colortype == PNG_COLOR_TYPE_GRAY ? 1 : colortype == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                      : colortype == PNG_COLOR_TYPE_PALETTE ? 1 : colortype == PNG_COLOR_TYPE_RGB ? 3 : 4;
    const uint64_t rawbytes = uint64_t{height} * (1 + (uint64_t{width} * static_cast<unsigned>(chans * bitdepth) + 7) / 8);
    if (len >= 0 && rawbytes / 1100 > static_cast<uint64_t>(len) + 1024) {
      lorq_eprintf("error: PNG file too short for its image: %ld bytes cannot hold %lux%lu samples\n", len,
                   static_cast<unsigned long>(width), static_cast<unsigned long>(height));
      return -1;
    }
  }
  // The header passed the limits: libpng's row buffers (at most 8 bytes a
  // pixel, a few rows) are allowed beside the chunk bound.
  ctx->mem.maxalloc = std::max<size_t>(ctx->mem.maxalloc, 4 * (size_t{width} * 8 + 64));
  if (colortype == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Grey of 1, 2 or 4 bits keeps its precision: one byte per sample,
  // values unchanged.  With transparency it is widened to 8 bits.
  bool packed = false;
  if (trns) {
    png_set_tRNS_to_alpha(png);
  } else if (bitdepth < 8) {
    png_set_packing(png);
    packed = colortype == PNG_COLOR_TYPE_GRAY;
  }
  const int passes = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7 ? 7 : 1;
  png_read_update_info(png, info);

  const int depth = png_get_bit_depth(png, info);
  const int prec = packed ? bitdepth : depth;
  if (png_get_channels(png, info) != numcmpts) return -1;
  const int numchans = numcmpts >= 3 ? 3 : 1;
  lorq_image_cmptparm_t parms[4];
  for (int c = 0; c < numcmpts; ++c)
    parms[c] = {0, 0, 1, 1, static_cast<lorq_image_coord_t>(width), static_cast<lorq_image_coord_t>(height), prec, 0};
  if (!(ctx->image = lorq_image_create(numcmpts, parms, LORQ_CLRSPC_UNKNOWN))) return -1;
  for (int c = 0; c < numcmpts; ++c)
    lorq_image_setcmpttype(ctx->image, c, c < numchans ? LORQ_IMAGE_CT_COLOR(c) : LORQ_IMAGE_CT_OPACITY);
  png_dec_colour(ctx, numchans);

  for (int c = 0; c < numcmpts; ++c)
    if (!(ctx->rows[c] = lorq_matrix_create(1, static_cast<int>(width)))) return -1;
  if (!(ctx->buf = static_cast<unsigned char *>(lorq_malloc(png_get_rowbytes(png, info))))) return -1;

  // Without libpng's interlace handling, each pass comes as a smaller
  // image; its pixels are put into the image rows they belong to, on top
  // of what the earlier passes left there.
  for (int pass = 0; pass < passes; ++pass) {
    const png_uint_32 pw = passes == 1 ? width : PNG_PASS_COLS(width, pass);
    const png_uint_32 ph = passes == 1 ? height : PNG_PASS_ROWS(height, pass);
    if (pw == 0 || ph == 0) continue;  // libpng skips empty passes too
    const png_uint_32 x0 = passes == 1 ? 0 : PNG_PASS_START_COL(pass);
    const png_uint_32 dx = passes == 1 ? 1 : PNG_PASS_COL_OFFSET(pass);
    for (png_uint_32 yp = 0; yp < ph; ++yp) {
      png_read_row(png, ctx->buf, nullptr);
      const auto y = static_cast<lorq_image_coord_t>(passes == 1 ? yp : PNG_ROW_FROM_PASS_ROW(yp, pass));
      if (pass > 0)
        for (int c = 0; c < numcmpts; ++c)
          if (lorq_image_readcmpt(ctx->image, c, 0, y, static_cast<lorq_image_coord_t>(width), 1, ctx->rows[c]))
            return -1;
      png_dec_unpack(ctx, numcmpts, depth, pw, x0, dx);
      for (int c = 0; c < numcmpts; ++c)
        if (lorq_image_writecmpt(ctx->image, c, 0, y, static_cast<lorq_image_coord_t>(width), 1, ctx->rows[c]))
          return -1;
    }
  }
  // The samples are complete: what follows them (the end chunk, damaged
  // or missing) only gives a warning.
  ctx->err.soft = 1;
  png_read_end(png, nullptr);
  return 0;
}

}  // namespace

lorq_image_t *png_decode(lorq_stream_t *in, const char *optstr) {
  // The decoder takes no options: each warns.
  if (optstr && lorq_opts_parsetext({}, optstr, nullptr, LORQ_OPTS_SYNTAXPLAIN)) return nullptr;
  png_decctx_t ctx;
  ctx.in = in;
  ctx.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &ctx.err, png_cod_error, png_cod_warning, &ctx.mem,
                                     png_cod_malloc, png_cod_free);
  if (!ctx.png) return nullptr;
  if (!(ctx.info = png_create_info_struct(ctx.png))) {
    png_destroy_read_struct(&ctx.png, nullptr, nullptr);
    return nullptr;
  }
  const int ret = png_dec_run(&ctx);
  png_destroy_read_struct(&ctx.png, &ctx.info, nullptr);
  lorq_free(ctx.buf);
  for (lorq_matrix_t *m : ctx.rows)
    if (m) lorq_matrix_destroy(m);
  if (ret != 0) {
    if (ctx.image) lorq_image_destroy(ctx.image);
    return nullptr;
  }
  return ctx.image;
}

#endif  // LORQ_HAVE_LIBPNG
