// JP2 encoder.  The header superbox's members are built in a memory stream
// first, since the superbox's length precedes them; the code-stream box is
// written with length 0 so the code stream can follow without its size
// being known, and the byte count of all boxes is handed to the code-stream
// encoder so that a rate target holds for the whole file.
#include "jp2/jp2_enc.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "jp2/jp2_cod.h"
#include "jpc/jpc_codec.h"
#include "lorq/lorq_cm.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_malloc.h"
#include "base/lorq_opts.h"
#include "base/lorq_owners.h"
#include "base/lorq_imgcod.h"

namespace {

using box_ptr = lorq_owner<jp2_box_t, jp2_box_destroy>;
using lorq::iccprof_ptr;
using lorq::stream_ptr;

// A JP2 bit-depth byte.
uint8_t bpc_byte(const lorq_image_t *image, int c) {
  // The low bits hold the precision minus one, so an unsigned 8-bit component gives 7; a signed
  // one has JP2_BPC_SGND set as well.
  return static_cast<uint8_t>((lorq_image_cmptsgnd(image, c) ? JP2_BPC_SGND : 0) |
                              ((lorq_image_cmptprec(image, c) - 1) & JP2_BPC_PRECMASK));
}

// Compares the later components with component 0, so a single-component image passes. The result
// chooses between one depth in the image header and a list in a bpcc box.
bool same_dtype(const lorq_image_t *image) {
  for (int c = 1; c < lorq_image_numcmpts(image); ++c)
    if (lorq_image_cmptsgnd(image, c) != lorq_image_cmptsgnd(image, 0) ||
        lorq_image_cmptprec(image, c) != lorq_image_cmptprec(image, 0))
      return false;
  return true;
}

// How the file describes the image's colours: the colour space written
// (its enumerated code, or the image's ICC profile), the number of colour
// channels, and whether the image's own space is unknown, in which case
// the leading components are written as the colour channels of a standard
// space whatever their types.
struct layout_t {
  int method = JP2_COLR_ENUM;
  int csid = 0;
  lorq_clrspc_t clrspc = LORQ_CLRSPC_UNKNOWN;  // the space the file states
  int ncolour = 0;
  bool unknown = false;
};

bool same_geometry(const lorq_image_t *image, int a, int b) {
  return lorq_image_cmpttlx(image, a) == lorq_image_cmpttlx(image, b) &&
         lorq_image_cmpttly(image, a) == lorq_image_cmpttly(image, b) &&
         lorq_image_cmptwidth(image, a) == lorq_image_cmptwidth(image, b) &&
         lorq_image_cmptheight(image, a) == lorq_image_cmptheight(image, b) &&
         lorq_image_cmpthstep(image, a) == lorq_image_cmpthstep(image, b) &&
         lorq_image_cmptvstep(image, a) == lorq_image_cmptvstep(image, b);
}

// Fails for the families a JP2 file has no place for (XYZ, Lab).
int get_layout(const lorq_image_t *image, layout_t &l) {
  lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  if (lorq_clrspc_isunknown(clrspc)) {
    // Read as other readers take such data: three components of one
    // geometry as RGB, anything less as grey, the rest unspecified.
    const int n = lorq_image_numcmpts(image);
    l.unknown = true;
    clrspc = n >= 3 && same_geometry(image, 0, 1) && same_geometry(image, 0, 2) ? LORQ_CLRSPC_SRGB
                                                                                 : LORQ_CLRSPC_SGRAY;
    lorq_eprintf("warning: inaccurate color\n");
  }
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      l.ncolour = 1;
      l.csid = JP2_COLR_SGRAY;
      break;
    case LORQ_CLRSPC_FAM_RGB:
      l.ncolour = 3;
      l.csid = JP2_COLR_SRGB;
      break;
    case LORQ_CLRSPC_FAM_YCBCR:
      l.ncolour = 3;
      l.csid = JP2_COLR_SYCC;
      break;
    default:
      return -1;
  }
  // A generic space with a profile carries the profile; one without (a
  // channel taken out of a colour image, say) is stated as the standard
  // space of its family.
  l.clrspc = clrspc;
  if (!l.unknown && lorq_clrspc_isgeneric(clrspc) && lorq_image_cmprof(image)) l.method = JP2_COLR_ICC;
  return 0;
}

// The channel type and association of component c as written.
uint32_t typeasoc(const lorq_image_t *image, const layout_t &l, int c) {
  const lorq_image_cmpttype_t ctype = lorq_image_cmpttype(image, c);
  if (!l.unknown) return jp2_gettypeasoc(l.clrspc, ctype);
  if (!(ctype & LORQ_IMAGE_CT_OPACITY) && c < l.ncolour)
    return (static_cast<uint32_t>(JP2_CDEF_TYPE_COLOR) << 16) | static_cast<uint32_t>(c + 1);
  return jp2_gettypeasoc(l.clrspc, ctype & LORQ_IMAGE_CT_OPACITY ? ctype : LORQ_IMAGE_CT_UNKNOWN);
}

// Without a channel definition a reader takes the first components as the
// colour channels in order and anything after them as unspecified.  So a
// definition is needed when the leading components are not exactly that,
// and also when an opacity component follows them: otherwise a reader
// would take it as a channel of no known use.
bool needs_cdef(const lorq_image_t *image, const layout_t &l) {
  const int n = lorq_image_numcmpts(image);
  if (n < l.ncolour) return true;
  for (int c = 0; c < l.ncolour; ++c)
    if (lorq_image_cmpttype(image, c) != LORQ_IMAGE_CT_COLOR(c)) return true;
  for (int c = l.ncolour; c < n; ++c)
    if (lorq_image_cmpttype(image, c) & LORQ_IMAGE_CT_OPACITY) return true;
  return false;
}

// Narrows the sizes and the component count without checking them; jp2_enc_putboxes has tested
// their ranges before it calls this.
int put_ihdr(const lorq_image_t *image, bool samedtype, lorq_stream_t *out) {
  box_ptr box(jp2_box_create(JP2_BOX_IHDR));
  if (!box) return -1;
  jp2_ihdr_t &ihdr = box->data.ihdr;
  ihdr.width = static_cast<uint32_t>(lorq_image_width(image));
  ihdr.height = static_cast<uint32_t>(lorq_image_height(image));
  ihdr.numcmpts = static_cast<uint16_t>(lorq_image_numcmpts(image));
  // JP2_IHDR_BPCNULL sends the reader to the bpcc box for the depths, so this choice and the
  // put_bpcc call must depend on the same flag.
  ihdr.bpc = samedtype ? bpc_byte(image, 0) : JP2_IHDR_BPCNULL;
  ihdr.comptype = JP2_IHDR_COMPTYPE;
  ihdr.csunk = 0;
  ihdr.ipr = 0;
  return jp2_box_put(box.get(), out);
}

int put_bpcc(const lorq_image_t *image, lorq_stream_t *out) {
  box_ptr box(jp2_box_create(JP2_BOX_BPCC));
  if (!box) return -1;
  jp2_bpcc_t &bpcc = box->data.bpcc;
  const int n = lorq_image_numcmpts(image);
  if (!(bpcc.bpcs = static_cast<uint8_t *>(lorq_alloc2(static_cast<size_t>(n), 1)))) return -1;
  bpcc.numcmpts = static_cast<uint32_t>(n);
  for (int c = 0; c < n; ++c) bpcc.bpcs[c] = bpc_byte(image, c);
  return jp2_box_put(box.get(), out);
}

// Serialises the image's ICC profile into a buffer owned by the box.
int get_iccp(const lorq_image_t *image, jp2_colr_t &colr) {
  const lorq_cmprof_t *cmprof = lorq_image_cmprof(image);
  if (!cmprof) return -1;
  iccprof_ptr icc(lorq_iccprof_createfromcmprof(cmprof));
  if (!icc) return -1;
  stream_ptr mem(lorq_stream_memopen(nullptr, 0));
  if (!mem || lorq_iccprof_save(icc.get(), mem.get()) || lorq_stream_flush(mem.get())) return -1;
  // The memory stream started empty, so its position after the save is the length of the profile.
  const long len = lorq_stream_tell(mem.get());
  // Refuses an empty profile and keeps the length within the int that iccplen and the read below
  // use.
  if (len <= 0 || len > INT32_MAX - 16) return -1;
  if (!(colr.iccp = static_cast<uint8_t *>(lorq_malloc(static_cast<size_t>(len))))) return -1;
  colr.iccplen = static_cast<int>(len);
  // The save left the position at the end, so without the rewind there would be nothing to read. A
  // short read counts as failure.
  if (lorq_stream_rewind(mem.get()) || lorq_stream_read(mem.get(), colr.iccp, colr.iccplen) != colr.iccplen)
    return -1;
  return 0;
}

int put_colr(const lorq_image_t *image, const layout_t &l, lorq_stream_t *out) {
  box_ptr box(jp2_box_create(JP2_BOX_COLR));
  if (!box) return -1;
  jp2_colr_t &colr = box->data.colr;
  colr.pri = JP2_COLR_PRI;
  colr.approx = 0;
  colr.method = static_cast<uint8_t>(l.method);
  if (l.method == JP2_COLR_ENUM)
    colr.csid = static_cast<uint32_t>(l.csid);
  else if (get_iccp(image, colr))
    return -1;
  return jp2_box_put(box.get(), out);
}

int put_cdef(const lorq_image_t *image, const layout_t &l, lorq_stream_t *out) {
  box_ptr box(jp2_box_create(JP2_BOX_CDEF));
  if (!box) return -1;
  jp2_cdef_t &cdef = box->data.cdef;
  const int n = lorq_image_numcmpts(image);
  if (!(cdef.ents = static_cast<jp2_cdefchan_t *>(lorq_alloc2(static_cast<size_t>(n), sizeof(jp2_cdefchan_t)))))
    return -1;
  cdef.numchans = static_cast<uint16_t>(n);
  for (int c = 0; c < n; ++c) {
    const uint32_t ta = typeasoc(image, l, c);
    cdef.ents[c].channo = static_cast<uint16_t>(c);
    cdef.ents[c].type = static_cast<uint16_t>(ta >> 16);
    cdef.ents[c].assoc = static_cast<uint16_t>(ta & 0xffff);
  }
  return jp2_box_put(box.get(), out);
}

// Writes a superbox or code-stream box header of the given length.
int put_header(uint32_t type, uint32_t len, lorq_stream_t *out) {
  box_ptr box(jp2_box_create(static_cast<int>(type)));
  if (!box) return -1;
  // The caller supplies the length because the contents are written separately, after this header.
  box->len = len;
  return jp2_box_put(box.get(), out);
}

}  // namespace

uint32_t jp2_gettypeasoc(lorq_clrspc_t clrspc, lorq_image_cmpttype_t ctype) {
  constexpr uint32_t unspec = (static_cast<uint32_t>(JP2_CDEF_TYPE_UNSPEC) << 16) | JP2_CDEF_ASOC_NONE;
  if (ctype & LORQ_IMAGE_CT_OPACITY)
    return (static_cast<uint32_t>(JP2_CDEF_TYPE_OPACITY) << 16) | JP2_CDEF_ASOC_ALL;
  // A component of no known type is no colour of the image.
  if (ctype == LORQ_IMAGE_CT_UNKNOWN) return unspec;
  const int chan = LORQ_IMAGE_CT_COLOR(ctype);
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      return (static_cast<uint32_t>(JP2_CDEF_TYPE_COLOR) << 16) | JP2_CDEF_GRAY_Y;
    case LORQ_CLRSPC_FAM_RGB:
    case LORQ_CLRSPC_FAM_YCBCR:
      if (chan <= 2) return (static_cast<uint32_t>(JP2_CDEF_TYPE_COLOR) << 16) | static_cast<uint32_t>(chan + 1);
      return unspec;
    default:
      return unspec;
  }
}

int jp2_enc_putboxes(lorq_image_t *image, lorq_stream_t *out, bool jph) {
  const int numcmpts = lorq_image_numcmpts(image);
  // The image header holds 16-bit component counts and 32-bit sizes.
  if (numcmpts < 1 || numcmpts > 0xffff) {
    lorq_eprintf("error: JP2 output holds 1 to 65535 components (the image has %d)\n", numcmpts);
    return -1;
  }
  layout_t layout;
  if (get_layout(image, layout)) {
    lorq_eprintf("error: JP2 output needs a grey, RGB or YCbCr image (the image's colour space is %s)\n",
                 lorq_clrspc_name(lorq_image_clrspc(image)));
    return -1;
  }
  if (lorq_image_width(image) <= 0 || lorq_image_height(image) <= 0 ||
      static_cast<uint64_t>(lorq_image_width(image)) > UINT32_MAX ||
      static_cast<uint64_t>(lorq_image_height(image)) > UINT32_MAX)
    return -1;
  const bool samedtype = same_dtype(image);

  {
    box_ptr jp(jp2_box_create(JP2_BOX_JP));
    if (!jp) return -1;
    jp->data.jp.magic = JP2_JP_MAGIC;
    if (jp2_box_put(jp.get(), out)) return -1;
    box_ptr ftyp(jp2_box_create(JP2_BOX_FTYP));
    if (!ftyp) return -1;
    ftyp->data.ftyp.majver = jph ? JP2_FTYP_JPH : JP2_FTYP_MAJVER;
    ftyp->data.ftyp.minver = JP2_FTYP_MINVER;
    ftyp->data.ftyp.numcompatcodes = 1;
    ftyp->data.ftyp.compatcodes[0] = jph ? JP2_FTYP_JPH : JP2_FTYP_COMPATCODE;
    if (jp2_box_put(ftyp.get(), out)) return -1;
  }

  stream_ptr hdr(lorq_stream_memopen(nullptr, 0));
  if (!hdr) return -1;
  if (put_ihdr(image, samedtype, hdr.get())) return -1;
  if (!samedtype && put_bpcc(image, hdr.get())) return -1;
  if (put_colr(image, layout, hdr.get())) return -1;
  if (needs_cdef(image, layout) && put_cdef(image, layout, hdr.get())) return -1;
  if (lorq_stream_flush(hdr.get())) return -1;
  const long hdrlen = lorq_stream_tell(hdr.get());
  if (hdrlen < 0 || hdrlen > INT32_MAX - 8) return -1;
  if (put_header(JP2_BOX_JP2H, static_cast<uint32_t>(hdrlen) + 8, out)) return -1;
  if (lorq_stream_rewind(hdr.get()) || lorq_stream_copy(out, hdr.get(), static_cast<int>(hdrlen))) return -1;

  return put_header(JP2_BOX_JP2C, 0, out);
}

char *jp2_enc_mkopts(const char *optstr, unsigned long overhead) {
  if (!optstr) optstr = "";
  static constexpr char fmt[] = "%s\n_jp2overhead=%lu\n";
  // The first call only measures. Its result leaves out the terminating null, hence the extra byte
  // in the allocation and in the size passed to the second call.
  const int n = std::snprintf(nullptr, 0, fmt, optstr, overhead);
  if (n < 0) return nullptr;
  char *opts = static_cast<char *>(lorq_malloc(static_cast<size_t>(n) + 1));
  if (!opts) return nullptr;
  std::snprintf(opts, static_cast<size_t>(n) + 1, fmt, optstr, overhead);
  return opts;
}

namespace {

struct jp2_enc_ht {
  bool ht = false;
};

// The ht flag alone, taken out of the options to be read here.
const lorq_optrow_t htrow[] = {lorq_optflag("ht", lorq_optset<&jp2_enc_ht::ht>)};

// The file and its code stream; jph: as a JPH file, with HT code blocks
// whether or not the options ask for them.
int encode_file(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts, bool jph) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  // The caller's options must be well formed on their own: the code-stream
  // encoder, which gets them with the overhead item appended, would
  // otherwise quote that internal item in its message.
  if (lorq_opts_badsyntax(opts, LORQ_OPTS_SYNTAXAT)) {
    lorq_eprintf("invalid JP encoder options\n");
    return -1;
  }
  // HT code blocks make a JPH file: the brand follows the option, which
  // goes on to the code-stream encoder.
  jp2_enc_ht ht;
  if (lorq_opts_parse(htrow, opts, &ht, LORQ_OPTS_PICK)) return -1;
  jph = jph || ht.ht;
  if (jph && lorq_opts_addint(opts, "ht", 1)) return -1;
  if (jp2_enc_putboxes(image, out, jph)) return -1;
  const auto overhead = static_cast<uint32_t>(lorq_stream_getrwcount(out));
  if (lorq_opts_addint(opts, "_jp2overhead", overhead)) return -1;
  return jpc_encodeopts(image, out, opts) ? -1 : 0;
}

int encode_text(lorq_image_t *image, lorq_stream_t *out, const char *optstr, bool jph) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return -1;
  const int ret = encode_file(image, out, opts, jph);
  lorq_opts_destroy(opts);
  return ret;
}

}  // namespace

int jp2_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  return encode_text(image, out, optstr, false);
}

int jp2_encode_jph(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  return encode_text(image, out, optstr, true);
}

int jp2_encodeopts(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts) {
  return encode_file(image, out, opts, false);
}

int jp2_encodeopts_jph(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts) {
  return encode_file(image, out, opts, true);
}
