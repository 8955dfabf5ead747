// PNG codec: detection by the signature, and the callbacks both directions
// give libpng.
#include "png/png_cod.h"

#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"

const unsigned char png_magic[PNG_MAGICLEN] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Returns 0 on a match, otherwise -1; the bytes read are put back so that decoding can start at
// the signature.
int png_validate(lorq_stream_t *in) {
  unsigned char buf[PNG_MAGICLEN];
  const int n = lorq_stream_read(in, buf, PNG_MAGICLEN);
  // Last byte first, so that the next read gets them in file order; an empty read skips the loop.
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < PNG_MAGICLEN) return -1;
  for (int i = 0; i < PNG_MAGICLEN; ++i)
    if (buf[i] != png_magic[i]) return -1;
  return 0;
}

#if LORQ_HAVE_LIBPNG

void png_cod_error(png_structp png, png_const_charp msg) {
  const auto *ctx = static_cast<const png_errctx_t *>(png_get_error_ptr(png));
  lorq_eprintf("%s: PNG: %s\n", ctx && ctx->soft ? "warning" : "error", msg);
  // When decoding, control lands at the setjmp in png_dec_run, which returns 0 if soft is set,
  // else -1.
  png_longjmp(png, 1);
}

void png_cod_warning(png_structp, png_const_charp msg) {
  if (lorq_getdbglevel() > 0) lorq_eprintf("warning: PNG: %s\n", msg);
}

png_voidp png_cod_malloc(png_structp png, png_alloc_size_t size) {
  const auto *mem = static_cast<const png_memctx_t *>(png_get_mem_ptr(png));
  // The bound is inclusive: at 8000000, a request for 8000000 bytes passes and one for 8000001 is
  // refused.
  if (mem && mem->maxalloc && size > mem->maxalloc) return nullptr;
  return lorq_malloc(size);
}

void png_cod_free(png_structp, png_voidp ptr) { lorq_free(ptr); }

#endif  // LORQ_HAVE_LIBPNG
