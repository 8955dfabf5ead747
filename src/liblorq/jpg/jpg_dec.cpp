// JPEG decoder.  libjpeg reads from a standard-library file, so the input
// stream is first copied into an anonymous temporary file.
#include "jpg/jpg_cod.h"

#if LORQ_HAVE_LIBJPEG

#include <jerror.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "base/lorq_imgcod.h"
#include "base/lorq_tmpfile.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"

namespace {

// Bound on libjpeg's working memory, raised to what the image needs when
// the decode is given its own limit ("maxsamples=N").  A progressive or multi-scan file is
// held whole as coefficients (two bytes per sample); without a bound a
// header of a few bytes announcing a huge image makes libjpeg allocate and
// clear gigabytes.  Larger needs fail with libjpeg's message.
constexpr long JPG_MAXMEM = 1024L * 1024 * 1024;

// libjpeg's messages go to standard error like the library's own.
void jpg_output_message(j_common_ptr cinfo) {
  char buf[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, buf);
  lorq_eprintf("%s\n", buf);
}

// A fatal error: print the message and return to the codec, which releases
// everything and fails.  libjpeg's own handler would end the process.
[[noreturn]] void jpg_error_exit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<jpg_errmgr_t *>(cinfo->err)->env, 1);
}

// Warnings and trace messages pass through libjpeg's own filter.  The end
// of the compressed data before the end-of-image marker is noted instead:
// the decoder fails with its own message, and the warnings that follow
// from it (data segments cut short) are not shown.
void jpg_emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<jpg_errmgr_t *>(cinfo->err)->dataended = 1;
    ++cinfo->err->num_warnings;
    return;
  }
  if (msg_level < 0 && reinterpret_cast<jpg_errmgr_t *>(cinfo->err)->dataended) return;
  jpeg_error_mgr std{};
  jpeg_std_error(&std);
  (*std.emit_message)(cinfo, msg_level);
}

void jpg_start_output(j_decompress_ptr, jpg_dest_t *) {}
void jpg_finish_output(j_decompress_ptr, jpg_dest_t *) {}

// Splits the interleaved row in the buffer into one image row per
// component.  After a failed write later rows are skipped.
void jpg_put_pixel_rows(j_decompress_ptr cinfo, jpg_dest_t *dinfo, JDIMENSION rows_supplied) {
  if (dinfo->error) return;
  const int nc = cinfo->output_components;
  const JDIMENSION width = cinfo->output_width;
  for (JDIMENSION r = 0; r < rows_supplied; ++r) {
    const JSAMPLE *src = dinfo->buffer[r];
    lorq_seqent_t *dst = lorq_matrix_getref(dinfo->data, 0, 0);
    for (int i = 0; i < nc; ++i) {
      for (JDIMENSION x = 0; x < width; ++x) dst[x] = src[x * nc + i];
      if (lorq_image_writecmpt(dinfo->image, i, 0, dinfo->row, static_cast<lorq_image_coord_t>(width), 1,
                               dinfo->data)) {
        dinfo->error = 1;
        return;
      }
    }
    ++dinfo->row;
  }
}

struct jpg_decctx_t {
  jpeg_decompress_struct cinfo{};
  jpg_errmgr_t err{};
  FILE *file = nullptr;
  jpg_dest_t dest{};
};

// Copies the rest of the stream into the file, at most `maxbytes` of it;
// 0 or -1 (after a message when the limit is reached).
int jpg_copyin(lorq_stream_t *in, FILE *file, uint64_t maxbytes) {
  char buf[LORQ_STREAM_BUFSIZE];
  int n;
  uint64_t total = 0;
  while ((n = lorq_stream_read(in, buf, sizeof(buf))) > 0) {
    if ((total += static_cast<uint64_t>(n)) > maxbytes) {
      lorq_fail(LORQ_ERR_LIMIT, "error: JPEG data larger than %llu bytes, beyond the image size limit"
                " (raise it with the decoder option maxsamples=N or lorq --max-samples N)\n",
                static_cast<unsigned long long>(maxbytes));
      return -1;
    }
    if (std::fwrite(buf, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) return -1;
  }
  if (lorq_stream_error(in)) return -1;
  if (std::fflush(file) != 0) return -1;
  std::rewind(file);
  return 0;
}

// Whether the file is too short for the image its header announces, with
// a message.  Huffman-coded data spend at least one bit on every 8 x 8
// block of the first component (a DC difference code; sequential files also
// an end-of-block code), so a file of n bytes holds at most 8n such blocks:
// a header of a few bytes announcing a huge image is refused here instead
// of being decoded into billions of made-up rows.  Arithmetic coding can
// spend less than a bit on a block and is not bounded.
bool jpg_tooshort(j_decompress_ptr cinfo, FILE *file) {
  struct stat st;
  if (cinfo->arith_code || cinfo->num_components < 1 || ::fstat(fileno(file), &st) != 0) return false;
  int hmax = 1, vmax = 1;
  for (int i = 0; i < cinfo->num_components; ++i) {
    hmax = std::max(hmax, cinfo->comp_info[i].h_samp_factor);
    vmax = std::max(vmax, cinfo->comp_info[i].v_samp_factor);
  }
  const jpeg_component_info &c0 = cinfo->comp_info[0];
  const auto blocks = [](uint64_t size, int samp, int max) { return ((size * samp + max - 1) / max + 7) / 8; };
  const uint64_t numblocks = blocks(cinfo->image_width, c0.h_samp_factor, hmax) *
                             blocks(cinfo->image_height, c0.v_samp_factor, vmax);
  const auto bytes = static_cast<uint64_t>(st.st_size);
  if (numblocks <= 8 * bytes) return false;
  lorq_eprintf("error: the JPEG header announces a %u x %u image, but the file holds only %llu bytes"
               " (its coded data take at least one bit for each 8 x 8 block)\n",
               static_cast<unsigned>(cinfo->image_width), static_cast<unsigned>(cinfo->image_height),
               static_cast<unsigned long long>(bytes));
  return true;
}

// The libjpeg part of decoding.  A fatal libjpeg error comes back here
// through the jump; all state lives in the context, which the caller
// releases either way.
int jpg_dec_run(jpg_decctx_t *ctx) {
  if (setjmp(ctx->err.env)) return -1;
  j_decompress_ptr cinfo = &ctx->cinfo;
  cinfo->err = jpg_std_error(&ctx->err);
  jpeg_CreateDecompress(cinfo, JPEG_LIB_VERSION, sizeof(*cinfo));
  cinfo->mem->max_memory_to_use = JPG_MAXMEM;
  jpeg_stdio_src(cinfo, ctx->file);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return -1;
  // The announced size against the limits, before libjpeg allocates
  // anything for it: one byte a sample stored; libjpeg's coefficients of
  // the whole image (two bytes a sample) for a multi-scan file, else a few
  // rows of blocks; the decoder's rows.
  {
    const uint64_t numsamples =
        uint64_t{cinfo->image_width} * cinfo->image_height * static_cast<uint64_t>(cinfo->num_components);
    const uint64_t rowsamples = uint64_t{cinfo->image_width} * static_cast<uint64_t>(cinfo->num_components);
    uint64_t work = rowsamples * (64 + 8);
    if (jpeg_has_multiple_scans(cinfo)) work += 2 * numsamples;
    if (lorq_image_checkneeds(numsamples, numsamples, work)) return -1;
    // libjpeg's bound stays unless the decode was given its own limit.
    if (work > static_cast<uint64_t>(JPG_MAXMEM)) {
      if (!lorq_image_limitgiven()) {
        char need[32];
        std::snprintf(need, sizeof need, "%.1f GB", static_cast<double>(work) / 1e9);
        lorq_fail(LORQ_ERR_LIMIT, "error: image too large: decoding this multi-scan JPEG needs about %s of memory, more than"
                  " the 1.1 GB allowed (raise the limit with the decoder option maxsamples=N or"
                  " lorq --max-samples N)\n",
                  need);
        return -1;
      }
      cinfo->mem->max_memory_to_use = work > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(work);
    }
  }
  if (jpg_tooshort(cinfo, ctx->file)) return -1;
  jpeg_start_decompress(cinfo);

  const int nc = cinfo->output_components;
  if (nc < 1 || nc > 4) return -1;
  lorq_image_cmptparm_t parms[4];
  for (int i = 0; i < nc; ++i) {
    parms[i] = {0, 0, 1, 1, static_cast<lorq_image_coord_t>(cinfo->image_width),
                static_cast<lorq_image_coord_t>(cinfo->image_height), 8, 0};
  }
  jpg_dest_t *dest = &ctx->dest;
  if (!(dest->image = lorq_image_create(nc, parms, LORQ_CLRSPC_UNKNOWN))) return -1;
  if (nc == 3) {
    lorq_image_setclrspc(dest->image, LORQ_CLRSPC_SRGB);
    lorq_image_setcmpttype(dest->image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_R));
    lorq_image_setcmpttype(dest->image, 1, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_G));
    lorq_image_setcmpttype(dest->image, 2, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_RGB_B));
  } else {
    lorq_image_setclrspc(dest->image, LORQ_CLRSPC_SGRAY);
    lorq_image_setcmpttype(dest->image, 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_GRAY_Y));
  }

  dest->start_output = jpg_start_output;
  dest->put_pixel_rows = jpg_put_pixel_rows;
  dest->finish_output = jpg_finish_output;
  dest->buffer_height = 1;
  dest->buffer = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                             cinfo->output_width * static_cast<JDIMENSION>(nc),
                                             dest->buffer_height);
  if (!(dest->data = lorq_matrix_create(1, static_cast<int>(cinfo->output_width)))) return -1;

  // A single-scan file is decoded row by row as the data are read; a
  // multi-scan file has been read whole (within the memory bound) by now.
  // Data that end before the last row has been decoded fail the decoding,
  // as a truncated file of the other formats does: libjpeg would make up
  // the missing rows (and, for a header announcing a huge image over a few
  // bytes, spend time and disk in proportion to the announced size).
  (*dest->start_output)(cinfo, dest);
  while (!ctx->err.dataended && cinfo->output_scanline < cinfo->output_height) {
    const JDIMENSION n = jpeg_read_scanlines(cinfo, dest->buffer, dest->buffer_height);
    if (n == 0) return -1;  // no progress: a file source never suspends
    (*dest->put_pixel_rows)(cinfo, dest, n);
  }
  (*dest->finish_output)(cinfo, dest);
  if (ctx->err.dataended) {
    lorq_eprintf("error: JPEG image data truncated (the file ends before its last row)\n");
    jpeg_abort_decompress(cinfo);
    return -1;
  }
  jpeg_finish_decompress(cinfo);
  return dest->error ? -1 : 0;
}

}  // namespace

jpeg_error_mgr *jpg_std_error(jpg_errmgr_t *err) {
  jpeg_error_mgr *pub = jpeg_std_error(&err->pub);
  pub->error_exit = jpg_error_exit;
  pub->output_message = jpg_output_message;
  pub->emit_message = jpg_emit_message;
  err->dataended = 0;
  return pub;
}

lorq_image_t *jpg_decode(lorq_stream_t *in, const char *optstr) {
  static_cast<void>(optstr);
  // The signature first: anything else is refused before a byte is copied.
  if (jpg_validate(in)) {
    lorq_eprintf("error: not a JPEG file (no start-of-image marker)\n");
    return nullptr;
  }
  jpg_decctx_t ctx;
  if (!(ctx.file = lorq_tmpfile_stdio())) return nullptr;
  // Compressed data take well under two bytes a sample; more than that for
  // the largest image allowed is not a JPEG file worth copying.
  const uint64_t limit = lorq_image_maxsamples();
  int ret = jpg_copyin(in, ctx.file, limit > UINT64_MAX / 2 ? UINT64_MAX : 2 * limit + (uint64_t{1} << 20));
  if (ret == 0) ret = jpg_dec_run(&ctx);
  jpeg_destroy_decompress(&ctx.cinfo);
  std::fclose(ctx.file);
  if (ctx.dest.data) lorq_matrix_destroy(ctx.dest.data);
  if (ret != 0) {
    if (ctx.dest.image) lorq_image_destroy(ctx.dest.image);
    return nullptr;
  }
  return ctx.dest.image;
}

#endif  // LORQ_HAVE_LIBJPEG
