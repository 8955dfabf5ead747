// The table of formats: every codec's operations, added to the format
// registry in their fixed order.
#include "formats/lorq_formats.h"

#include <cstring>

#include "base/lorq_opts.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_image.h"
#include "bmp/bmp_cod.h"
#include "jp2/jp2_dec.h"
#include "jp2/jp2_enc.h"
#include "jp2/jp2_transcode.h"
#include "jpc/jpc_codec.h"
#include "mif/mif_cod.h"
#include "jpg/jpg_cod.h"
#include "pgx/pgx_cod.h"
#include "png/png_cod.h"
#include "pnm/pnm_cod.h"
#include "ras/ras_cod.h"
#include "tif/tif_cod.h"

namespace {

// One row of the format table, filled by position, so reordering the members means reordering each
// initialiser. A codec with several file extensions takes several rows that repeat its name,
// description and operations: jpc has rows for jpc, j2k and j2c.
struct fmtdef {
  // Besides labelling the format, this decides the id: lorq_formats_register() compares it with
  // the name of the row before.
  const char *name;
  const char *ext;
  const char *desc;
  // Decoder, encoder and validator, in that order. Without its library a codec keeps its row with
  // a null decoder and encoder, so the ids after it stay the same in every build. The jph and jhc
  // rows have no validator and share the decoders of jp2 and jpc.
  lorq_image_fmtops_t ops;
};

// Registration order fixes the format ids (0 mif, 1 pnm, 2 bmp, 3 ras,
// 4 jp2, 5 jpc, 6 jpg, 7 pgx, then 8 png, 9 tif, 10 jph, 11 jhc) and the order of
// detection.  Rows sharing a
// name share an id.  A codec without operations is listed but can neither
// be detected nor used.
const fmtdef fmtdefs[] = {
    {"mif", "mif", "My Image Format (MIF)", {mif_decode, mif_encode, mif_validate}},
    {"pnm", "pnm", "Portable Graymap/Pixmap (PNM)", {pnm_decode, pnm_encode, pnm_validate}},
    {"pnm", "pgm", "Portable Graymap/Pixmap (PNM)", {pnm_decode, pnm_encode, pnm_validate}},
    {"pnm", "ppm", "Portable Graymap/Pixmap (PNM)", {pnm_decode, pnm_encode, pnm_validate}},
    {"bmp", "bmp", "Microsoft Bitmap (BMP)", {bmp_decode, bmp_encode, bmp_validate}},
    {"ras", "ras", "Sun Rasterfile (RAS)", {ras_decode, ras_encode, ras_validate}},
    {"jp2", "jp2", "JPEG-2000 JP2 File Format Syntax (ISO/IEC 15444-1)", {jp2_decode, jp2_encode, jp2_validate}},
    {"jpc", "jpc", "JPEG-2000 Code Stream Syntax (ISO/IEC 15444-1)", {jpc_decode, jpc_encode, jpc_validate}},
    {"jpc", "j2k", "JPEG-2000 Code Stream Syntax (ISO/IEC 15444-1)", {jpc_decode, jpc_encode, jpc_validate}},
    {"jpc", "j2c", "JPEG-2000 Code Stream Syntax (ISO/IEC 15444-1)", {jpc_decode, jpc_encode, jpc_validate}},
#if LORQ_HAVE_LIBJPEG
    {"jpg", "jpg", "JPEG (ISO/IEC 10918-1)", {jpg_decode, jpg_encode, jpg_validate}},
    {"jpg", "jpeg", "JPEG (ISO/IEC 10918-1)", {jpg_decode, jpg_encode, jpg_validate}},
#else
    {"jpg", "jpg", "JPEG (ISO/IEC 10918-1)", {nullptr, nullptr, jpg_validate}},
    {"jpg", "jpeg", "JPEG (ISO/IEC 10918-1)", {nullptr, nullptr, jpg_validate}},
#endif
    {"pgx", "pgx", "JPEG-2000 VM Format (PGX)", {pgx_decode, pgx_encode, pgx_validate}},
#if LORQ_HAVE_LIBPNG
    {"png", "png", "Portable Network Graphics (PNG)", {png_decode, png_encode, png_validate}},
#else
    {"png", "png", "Portable Network Graphics (PNG)", {nullptr, nullptr, png_validate}},
#endif
#if LORQ_HAVE_LIBTIFF
    {"tif", "tif", "Tagged Image File Format (TIFF)", {tif_decode, tif_encode, tif_validate}},
    {"tif", "tiff", "Tagged Image File Format (TIFF)", {tif_decode, tif_encode, tif_validate}},
#else
    {"tif", "tif", "Tagged Image File Format (TIFF)", {nullptr, nullptr, tif_validate}},
    {"tif", "tiff", "Tagged Image File Format (TIFF)", {nullptr, nullptr, tif_validate}},
#endif
    {"jph", "jph", "JPEG-2000 JPH File Format Syntax (ISO/IEC 15444-15)", {jp2_decode, jp2_encode_jph, nullptr}},
    {"jhc", "jhc", "JPEG-2000 High-Throughput Code Stream (ISO/IEC 15444-15)", {jpc_decode, jpc_encode_ht, nullptr}},
};

// The codecs' options.  JP2 files take the options of the code stream they
// hold.
const lorq_fmtopts_t fmtopts[] = {
    {"pnm", {}, pnm_enc_optrows, nullptr, pnm_encodeopts, nullptr, pnm_encode},
    {"jp2", jpc_dec_optrows, jpc_enc_optrows, jp2_decodeopts, jp2_encodeopts, jp2_decode, jp2_encode},
    {"jpc", jpc_dec_optrows, jpc_enc_optrows, jpc_decodeopts, jpc_encodeopts, jpc_decode, jpc_encode},
    {"jph", jpc_dec_optrows, jpc_enc_optrows, jp2_decodeopts, jp2_encodeopts_jph, jp2_decode, jp2_encode_jph},
    {"jhc", jpc_dec_optrows, jpc_enc_optrows, jpc_decodeopts, jpc_encodeopts_ht, jpc_decode, jpc_encode_ht},
#if LORQ_HAVE_LIBJPEG
    {"jpg", {}, jpg_enc_optrows, nullptr, jpg_encodeopts, nullptr, jpg_encode},
#else
    {"jpg", {}, jpg_enc_optrows, nullptr, nullptr, nullptr, nullptr},
#endif
#if LORQ_HAVE_LIBPNG
    {"png", {}, png_enc_optrows, nullptr, png_encodeopts, nullptr, png_encode},
#else
    {"png", {}, png_enc_optrows, nullptr, nullptr, nullptr, nullptr},
#endif
#if LORQ_HAVE_LIBTIFF
    {"tif", {}, tif_enc_optrows, nullptr, tif_encodeopts, nullptr, tif_encode},
#else
    {"tif", {}, tif_enc_optrows, nullptr, nullptr, nullptr, nullptr},
#endif
};

}  // namespace

// Searches fmtopts for an exact, case-sensitive match of the format name, not of an extension:
// "jpc" is found, "j2k" is not. The result points into a static table, so the caller must not free
// it.
const lorq_fmtopts_t *lorq_formats_opts(const char *name) {
  if (!name) return nullptr;
  for (const lorq_fmtopts_t &o : fmtopts)
    if (__builtin_strcmp(o.name, name) == 0) return &o;
  // Formats without a row in fmtopts, such as mif or bmp, end here as unknown names do, so callers
  // must expect null for a registered format too.
  return nullptr;
}

// Walks fmtdefs once and derives each id from the row's position, so inserting a format anywhere
// but at the end renumbers those behind it.
void lorq_formats_register() {
  // Starts one below the first id because the first row always increments it.
  int id = -1;
  const char *prev = nullptr;
  for (const fmtdef &d : fmtdefs) {
    // Only neighbouring rows are compared, so rows of one name must stay together. The first four
    // rows get 0 (mif), then 1, 1, 1 (pnm); a pnm row moved behind bmp would open a new id.
    if (!prev || __builtin_strcmp(prev, d.name) != 0) ++id;
    prev = d.name;
    // The operations are passed by address, which stays valid because fmtdefs has static storage.
    lorq_image_addfmt(id, d.name, d.ext, d.desc, &d.ops);
  }
}

// Reduces the four accepted names to a container flag and an "ht" option, then leaves the work to
// jp2_transcode(). The name must not be null, since it goes straight to strcmp.
int lorq_formats_transcode(lorq_stream_t *in, lorq_stream_t *out, const char *outname, lorq_opts_t *decopts,
                           lorq_opts_t *encopts) {
  // JPH and JHC are the JP2 file and the code stream with HT code blocks.
  const bool jph = std::strcmp(outname, "jph") == 0, jhc = std::strcmp(outname, "jhc") == 0;
  // True for both file formats; jpc and jhc leave it false and yield a bare code stream.
  const bool jp2 = jph || std::strcmp(outname, "jp2") == 0;
  // Tested before encopts is touched, so a refused name leaves the caller's options unchanged.
  if (!jp2 && !jhc && std::strcmp(outname, "jpc") != 0)
    return lorq_fail(LORQ_ERR_UNSUPPORTED, "error: transcoding writes JPEG-2000 code streams and JP2 files only\n");
  // Changes the caller's encopts, and must come before the transcoder is handed them. For "jhc"
  // the call below gets jp2 false with ht=1; for "jp2" it gets true and the options as given.
  if ((jph || jhc) && lorq_opts_addint(encopts, "ht", 1)) return -1;
  return jp2_transcode(in, out, jp2, decopts, encopts);
}
