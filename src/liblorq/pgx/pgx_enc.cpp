// PGX encoder: one grey component of 1 to 32 bits, written big-endian in
// one, two or four bytes a sample.
#include <cstdint>
#include <memory>

#include "base/lorq_owners.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "pgx/pgx_cod.h"
#include "base/lorq_imgcod.h"

namespace {

// A sample value as its stored word of `bytes` bytes: the low prec bits,
// negative values in two's complement.  A negative value is sign-extended
// over the whole word, as the reference files have it; a reader that masks
// the word to the precision gets the same value.
inline uint32_t pgx_inttoword(long v, int prec, int bytes) {
  uint32_t w = static_cast<uint32_t>(static_cast<uint64_t>(v) & ((uint64_t{1} << prec) - 1));
  if (v < 0) w |= static_cast<uint32_t>(((uint64_t{1} << (8 * bytes)) - 1) & ~((uint64_t{1} << prec) - 1));
  return w;
}

}  // namespace

int pgx_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  (void)optstr;
  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  int cmptno = -1;
  if (lorq_clrspc_isunknown(clrspc) && lorq_image_numcmpts(image) == 1) {
    // One component of unknown colour: written as grey.
    lorq_image_unknowncolorcmpts(image, &cmptno);
  } else {
    if (lorq_clrspc_fam(clrspc) != LORQ_CLRSPC_FAM_GRAY || lorq_image_numcmpts(image) != 1) {
      lorq_eprintf("error: PGX output needs a grey image of one component (the image is %s with %d components)\n",
                   lorq_clrspc_name(clrspc), lorq_image_numcmpts(image));
      if (lorq_clrspc_fam(clrspc) != LORQ_CLRSPC_FAM_GRAY) return -1;
    }
    cmptno = lorq_image_getcmptbytype(image, LORQ_IMAGE_CT_GRAY_Y);
  }
  if (cmptno < 0) {
    lorq_eprintf("error: missing color component\n");
    return -1;
  }
  if (lorq_image_numcmpts(image) != 1) return -1;
  const int prec = lorq_image_cmptprec(image, cmptno);
  const int sgnd = lorq_image_cmptsgnd(image, cmptno);
  const int width = lorq_image_cmptwidth(image, cmptno);
  const int height = lorq_image_cmptheight(image, cmptno);
  if (prec < 1 || prec > 32) {
    lorq_eprintf("error: PGX output holds 1 to 32 bits per sample (the image has %d)\n", prec);
    return -1;
  }
  if (width < 1 || height < 1) return -1;

  lorq_stream_printf(out, "%c%c", 'P', 'G');
  lorq_stream_printf(out, " %s %s %d %ld %ld\n", "ML", sgnd ? "-" : "+", prec, static_cast<long>(width),
                     static_cast<long>(height));
  if (lorq_stream_error(out)) return -1;

  const int cps = pgx_wordsize(prec);
  const int cols = width < PGX_CHUNK ? width : PGX_CHUNK;
  lorq_matrix_t *m = lorq_matrix_create(1, cols);
  if (!m) return -1;
  lorq::matrix_ptr mguard(m);
  lorq::free_ptr<unsigned char> bytes(
      static_cast<unsigned char *>(lorq_alloc2(static_cast<size_t>(cols), cps)));
  if (!bytes) return -1;
  for (int y = 0; y < height; ++y) {
    for (int x0 = 0; x0 < width; x0 += cols) {
      const int n = width - x0 < cols ? width - x0 : cols;
      // readcmpt resizes the matrix for the last, narrower piece of a row.
      if (lorq_image_readcmpt(image, cmptno, x0, y, n, 1, m)) return -1;
      const lorq_seqent_t *row = lorq_matrix_getref(m, 0, 0);
      unsigned char *p = bytes.get();
      for (int x = 0; x < n; ++x) {
        const uint32_t w = pgx_inttoword(row[x], prec, cps);
        for (int b = cps - 1; b >= 0; --b) *p++ = static_cast<unsigned char>(w >> (8 * b));
      }
      if (lorq_stream_write(out, bytes.get(), n * cps) != n * cps) return -1;
    }
  }
  return 0;
}
