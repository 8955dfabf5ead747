// JP2 decoder.  The boxes are walked as if the file were flat (superboxes
// are read as headers only, so their members follow in the walk); the first
// box of each header kind is kept, the code stream of the first code-stream
// box is decoded, and the image is then shaped by what the header boxes say.
#include "jp2/jp2_dec.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_malloc.h"

#include "base/lorq_opts.h"
#include "jpc/jpc_codec.h"

namespace {

// A component's data type as compared here, and as a JP2 bit-depth byte.
int cmpt_dtype(const lorq_image_t *image, int c) {
  return (lorq_image_cmptsgnd(image, c) ? 0x80 : 0) | lorq_image_cmptprec(image, c);
}
int bpc_dtype(int bpc) { return (bpc & JP2_BPC_SGND) | ((bpc & JP2_BPC_PRECMASK) + 1); }

// Each palette-mapped channel becomes a new component as large as its index
// component, so a mapping box that names palette columns tens of thousands
// of times would make a small file need unbounded memory.  Mapping one
// column to several channels is legal; the count of palette-mapped
// channels is bounded instead by the most columns a palette can have, so
// that no mapping costs more than the largest palette would.
constexpr int kMaxPaletteChannels = 255;

int count_palette_channels(const jp2_cmap_t &cmap) {
  int n = 0;
  for (int i = 0; i < cmap.numchans; ++i)
    if (cmap.ents[i].map == JP2_CMAP_PALETTE) ++n;
  return n;
}

void keep_first(jp2_box_t **slot, jp2_box_t *&box) {
  if (!*slot) {
    *slot = box;
    box = nullptr;
  }
}

}  // namespace

lorq_clrspc_t jp2_getcs(const jp2_colr_t *colr) {
  if (colr->method == JP2_COLR_ENUM) {
    switch (colr->csid) {
      case JP2_COLR_SRGB:
        return LORQ_CLRSPC_SRGB;
      case JP2_COLR_SGRAY:
        return LORQ_CLRSPC_SGRAY;
      case JP2_COLR_SYCC:
        return LORQ_CLRSPC_SYCBCR;
      default:
        break;
    }
  }
  return LORQ_CLRSPC_UNKNOWN;
}

lorq_clrspc_t jp2_fromiccpcs(uint32_t sig) {
  switch (sig) {
    case LORQ_ICC_CS_GRAY:
      return LORQ_CLRSPC_GENGRAY;
    case LORQ_ICC_CS_RGB:
      return LORQ_CLRSPC_GENRGB;
    case LORQ_ICC_CS_YCBCR:
      return LORQ_CLRSPC_GENYCBCR;
    default:
      return LORQ_CLRSPC_UNKNOWN;
  }
}

lorq_image_cmpttype_t jp2_getct(lorq_clrspc_t clrspc, int type, int assoc) {
  if (type == JP2_CDEF_TYPE_OPACITY && assoc == JP2_CDEF_ASOC_ALL) return LORQ_IMAGE_CT_OPACITY;
  if (type != JP2_CDEF_TYPE_COLOR || assoc < 1 || assoc > 65534) return LORQ_IMAGE_CT_UNKNOWN;
  switch (lorq_clrspc_fam(clrspc)) {
    case LORQ_CLRSPC_FAM_GRAY:
      return assoc == 1 ? LORQ_IMAGE_CT_COLOR(0) : LORQ_IMAGE_CT_UNKNOWN;
    case LORQ_CLRSPC_FAM_RGB:
    case LORQ_CLRSPC_FAM_YCBCR:
      return assoc <= 3 ? LORQ_IMAGE_CT_COLOR(assoc - 1) : LORQ_IMAGE_CT_UNKNOWN;
    default:
      return LORQ_IMAGE_CT_COLOR(assoc - 1);
  }
}

int jp2_validate(lorq_stream_t *in) {
  unsigned char buf[16];
  int n = 0;
  while (n < 16) {
    int c = lorq_stream_getc(in);
    if (c < 0) break;
    buf[n++] = static_cast<unsigned char>(c);
  }
  // Put everything back, last byte first.
  for (int i = n - 1; i >= 0; --i)
    if (lorq_stream_ungetc(in, buf[i]) < 0) return -1;
  if (n < 16) return -1;
  uint32_t type = JP2_BOX_TYPE(buf[4], buf[5], buf[6], buf[7]);
  return type == JP2_BOX_JP ? 0 : -1;
}

jp2_dec_t *jp2_dec_create() { return static_cast<jp2_dec_t *>(lorq_calloc(1, sizeof(jp2_dec_t))); }

void jp2_dec_destroy(jp2_dec_t *dec) {
  if (!dec) return;
  for (jp2_box_t *b : {dec->pclr, dec->cdef, dec->ihdr, dec->bpcc, dec->cmap, dec->colr}) jp2_box_destroy(b);
  if (dec->image) lorq_image_destroy(dec->image);
  lorq_free(dec->chantocmptlut);
  lorq_free(dec);
}

int jp2_dec_getboxes(jp2_dec_t *dec, lorq_stream_t *in) {
  jp2_box_t *box = jp2_box_get(in);
  if (!box) {
    lorq_eprintf("error: cannot get box\n");
    return -1;
  }
  if (box->type != JP2_BOX_JP) {
    lorq_eprintf("error: expecting signature box\n");
    jp2_box_destroy(box);
    return -1;
  }
  if (box->data.jp.magic != JP2_JP_MAGIC) {
    lorq_eprintf("error: not a JP2 file: the signature box holds 0x%08x instead of 0x0d0a870a\n",
                 static_cast<unsigned>(box->data.jp.magic));
    lorq_eprintf("incorrect magic number\n");
    jp2_box_destroy(box);
    return -1;
  }
  jp2_box_destroy(box);

  if (!(box = jp2_box_get(in))) return -1;
  if (box->type != JP2_BOX_FTYP) {
    lorq_eprintf("error: not a JP2 file: the signature box is not followed by a file type box\n");
    lorq_eprintf("expecting file type box\n");
    jp2_box_destroy(box);
    return -1;
  }
  jp2_box_destroy(box);

  bool found = false;
  while ((box = jp2_box_get(in))) {
    if (lorq_getdbglevel() > 0) lorq_eprintf("box type %s\n", box->info->name);
    switch (box->type) {
      case JP2_BOX_JP2C:
        found = true;
        break;
      case JP2_BOX_IHDR:
        keep_first(&dec->ihdr, box);
        break;
      case JP2_BOX_BPCC:
        keep_first(&dec->bpcc, box);
        break;
      case JP2_BOX_COLR:
        keep_first(&dec->colr, box);
        break;
      case JP2_BOX_PCLR:
        keep_first(&dec->pclr, box);
        break;
      case JP2_BOX_CMAP:
        keep_first(&dec->cmap, box);
        break;
      case JP2_BOX_CDEF:
        keep_first(&dec->cdef, box);
        break;
      default:
        break;
    }
    jp2_box_destroy(box);
    if (found) break;
  }
  if (!found) {
    lorq_eprintf("error: no code stream found\n");
    return -1;
  }
  return 0;
}

namespace {

// The image header and bit-depth boxes against the code stream: mismatches
// are warnings, a missing header or another compression type an error.
bool check_header(const jp2_dec_t *dec, const lorq_image_t *image) {
  if (!dec->ihdr) {
    lorq_eprintf("error: missing IHDR box\n");
    return false;
  }
  const jp2_ihdr_t &ihdr = dec->ihdr->data.ihdr;
  const int numcmpts = lorq_image_numcmpts(image);
  if (ihdr.numcmpts != numcmpts) lorq_eprintf("warning: number of components mismatch\n");
  if (numcmpts == 0) {
    lorq_eprintf("error: no components\n");
    return false;
  }

  bool samedtype = true;
  for (int i = 1; i < numcmpts; ++i)
    if (cmpt_dtype(image, i) != cmpt_dtype(image, 0)) samedtype = false;
  if (samedtype ? (ihdr.bpc == JP2_IHDR_BPCNULL || bpc_dtype(ihdr.bpc) != cmpt_dtype(image, 0))
                : ihdr.bpc != JP2_IHDR_BPCNULL)
    lorq_eprintf("warning: component data type mismatch\n");

  if (ihdr.comptype != JP2_IHDR_COMPTYPE) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: unsupported compression type\n");
    return false;
  }

  if (dec->bpcc) {
    const jp2_bpcc_t &bpcc = dec->bpcc->data.bpcc;
    if (bpcc.numcmpts != static_cast<uint32_t>(numcmpts)) lorq_eprintf("warning: number of components mismatch\n");
    if (samedtype) {
      lorq_eprintf("warning: superfluous BPCC box\n");
    } else {
      for (int i = 0; i < numcmpts && static_cast<uint32_t>(i) < bpcc.numcmpts; ++i)
        if (bpc_dtype(bpcc.bpcs[i]) != cmpt_dtype(image, i))
          lorq_eprintf("warning: component data type mismatch\n");
    }
  }
  return true;
}

// The colour space of the colour box: an enumerated space, or the family of
// an ICC profile's space with the profile for colour management.
bool apply_colr(const jp2_dec_t *dec, lorq_image_t *image) {
  if (!dec->colr) {
    lorq_eprintf("error: no COLR box\n");
    return false;
  }
  const jp2_colr_t &colr = dec->colr->data.colr;
  if (colr.method == JP2_COLR_ENUM) {
    lorq_image_setclrspc(image, jp2_getcs(&colr));
  } else if (colr.method == JP2_COLR_ICC) {
    // A profile that cannot be parsed, or that the colour-management
    // engine cannot use (CMYK, Lab, curves it does not know), leaves the
    // samples as they are; only the colour management is lost.
    lorq_iccprof_t *icc = colr.iccplen ? lorq_iccprof_createfrombuf(colr.iccp, colr.iccplen) : nullptr;
    if (!icc) {
      lorq_eprintf("warning: cannot parse the ICC profile; samples decoded without colour management\n");
      lorq_image_setclrspc(image, LORQ_CLRSPC_UNKNOWN);
    } else {
      lorq_icchdr_t hdr;
      lorq_iccprof_gethdr(icc, &hdr);
      // Informational: shown only when asked for, like the box walk.
      if (lorq_getdbglevel() > 0) lorq_eprintf("ICC Profile CS %08x\n", static_cast<unsigned>(hdr.colorspc));
      lorq_cmprof_t *prof = lorq_cmprof_createfromiccprof(icc);
      lorq_iccprof_destroy(icc);
      // The family of the profile's space (grey, RGB, YCbCr) still holds.
      lorq_image_setclrspc(image, jp2_fromiccpcs(hdr.colorspc));
      if (prof) {
        lorq_image_setcmprof(image, prof);
      } else {
        lorq_eprintf("warning: ICC profile unusable for colour management; samples decoded without it\n");
      }
    }
  }
  return true;
}

// A palette box needs a mapping box and the other way round (one without
// the other is dropped with a warning); each mapping names a component and
// a palette column that exist.
bool check_palette(jp2_dec_t *dec, int numcmpts) {
  if (dec->cmap && !dec->pclr) {
    lorq_eprintf("warning: missing PCLR box or superfluous CMAP box\n");
    jp2_box_destroy(dec->cmap);
    dec->cmap = nullptr;
  }
  if (dec->pclr && !dec->cmap) {
    lorq_eprintf("warning: missing CMAP box or superfluous PCLR box\n");
    jp2_box_destroy(dec->pclr);
    dec->pclr = nullptr;
  }

  // More components than 16-bit channel numbers can name cannot be mapped.
  if (!dec->cmap && numcmpts > 0xffff) return false;
  dec->numchans = dec->cmap ? dec->cmap->data.cmap.numchans : static_cast<uint16_t>(numcmpts);

  if (dec->cmap) {
    const jp2_cmap_t &cmap = dec->cmap->data.cmap;
    const jp2_pclr_t &pclr = dec->pclr->data.pclr;
    for (int i = 0; i < cmap.numchans; ++i) {
      const jp2_cmapent_t &e = cmap.ents[i];
      if (e.cmptno >= numcmpts) {
        lorq_eprintf("error: invalid component number in CMAP box\n");
        return false;
      }
      if (e.pcol >= pclr.numchans) {
        lorq_eprintf("error: invalid CMAP LUT index\n");
        return false;
      }
      if (e.map != JP2_CMAP_DIRECT && e.map != JP2_CMAP_PALETTE) return false;
    }
    if (count_palette_channels(cmap) > kMaxPaletteChannels) {
      lorq_eprintf("error: too many palette-mapped channels in CMAP box\n");
      return false;
    }
  }
  return true;
}

// The component of each channel: the channel's own number without a
// mapping box; else the mapped component, or for a palette column a new
// component holding the column's values at the indices.
bool map_channels(jp2_dec_t *dec, lorq_image_t *image) {
  lorq_free(dec->chantocmptlut);
  dec->chantocmptlut = static_cast<uint16_t *>(lorq_alloc2(dec->numchans ? dec->numchans : 1, sizeof(uint16_t)));
  if (!dec->chantocmptlut) {
    lorq_fail(LORQ_ERR_NOMEM, "error: no memory\n");
    return false;
  }

  if (!dec->cmap) {
    for (int i = 0; i < dec->numchans; ++i) dec->chantocmptlut[i] = static_cast<uint16_t>(i);
    return true;
  }
  const jp2_cmap_t &cmap = dec->cmap->data.cmap;
  const jp2_pclr_t &pclr = dec->pclr->data.pclr;
  int *lut = nullptr;
  if (pclr.numlutents && !(lut = static_cast<int *>(lorq_alloc2(pclr.numlutents, sizeof(int))))) {
    lorq_fail(LORQ_ERR_NOMEM, "error: no memory\n");
    return false;
  }
  for (int i = 0; i < dec->numchans; ++i) {
    const jp2_cmapent_t &e = cmap.ents[i];
    if (e.map == JP2_CMAP_DIRECT) {
      dec->chantocmptlut[i] = e.cmptno;
      continue;
    }
    for (int k = 0; k < pclr.numlutents; ++k) lut[k] = pclr.lutdata[e.pcol + k * pclr.numchans];
    int bpc = pclr.bpc[e.pcol];
    int dtype = LORQ_IMAGE_CDT_SETSGND((bpc & JP2_BPC_SGND) ? 1 : 0) |
                LORQ_IMAGE_CDT_SETPREC((bpc & JP2_BPC_PRECMASK) + 1);
    int newcmptno = lorq_image_numcmpts(image);
    // Channel numbers are 16-bit, so are the components they name.
    if (newcmptno > 0xffff || lorq_image_depalettize(image, e.cmptno, pclr.numlutents, lut, dtype, newcmptno)) {
      lorq_free(lut);
      return false;
    }
    dec->chantocmptlut[i] = static_cast<uint16_t>(newcmptno);
  }
  lorq_free(lut);
  return true;
}

// Each channel's component type from the channel definition box, or the
// colours of the space in channel order without one; every other component
// is of unknown type.
bool set_channel_types(const jp2_dec_t *dec, lorq_image_t *image) {
  for (int i = 0; i < lorq_image_numcmpts(image); ++i) lorq_image_setcmpttype(image, i, LORQ_IMAGE_CT_UNKNOWN);

  const lorq_clrspc_t clrspc = lorq_image_clrspc(image);
  if (!dec->cdef) {
    for (int i = 0; i < dec->numchans; ++i)
      lorq_image_setcmpttype(image, dec->chantocmptlut[i], jp2_getct(clrspc, JP2_CDEF_TYPE_COLOR, i + 1));
    return true;
  }
  const jp2_cdef_t &cdef = dec->cdef->data.cdef;
  if (cdef.numchans < dec->numchans) return false;
  for (int i = 0; i < cdef.numchans; ++i)
    if (cdef.ents[i].channo >= dec->numchans) return false;
  // A colour channel associated with the whole image (association 0,
  // which names no colour) is taken as the next colour of the space, as
  // other decoders do, instead of being dropped.
  int numcolours = 0;
  for (int i = 0; i < dec->numchans; ++i) {
    const jp2_cdefchan_t &e = cdef.ents[i];
    int assoc = e.assoc;
    if (e.type == JP2_CDEF_TYPE_COLOR) {
      ++numcolours;
      if (assoc == JP2_CDEF_ASOC_ALL) assoc = numcolours;
    }
    lorq_image_setcmpttype(image, dec->chantocmptlut[e.channo], jp2_getct(clrspc, e.type, assoc));
  }
  return true;
}

// Every component of the code stream is kept, those that are no colour
// channel with the type unknown, except the index components that a
// palette replaced by its columns and that no channel uses directly.
void drop_replaced_indices(const jp2_dec_t *dec, lorq_image_t *image, int numcmpts) {
  if (!dec->cmap) return;
  const jp2_cmap_t &cmap = dec->cmap->data.cmap;
  std::vector<char> replaced(static_cast<size_t>(numcmpts), 0);
  for (int i = 0; i < cmap.numchans; ++i)
    if (cmap.ents[i].map == JP2_CMAP_PALETTE) replaced[cmap.ents[i].cmptno] = 1;
  for (int i = 0; i < cmap.numchans; ++i)
    if (cmap.ents[i].map == JP2_CMAP_DIRECT) replaced[cmap.ents[i].cmptno] = 0;
  for (int i = numcmpts - 1; i >= 0; --i)
    if (replaced[static_cast<size_t>(i)]) lorq_image_delcmpt(image, i);
}

}  // namespace

lorq_image_t *jp2_dec_finish(jp2_dec_t *dec) {
  lorq_image_t *image = dec->image;
  if (!image) return nullptr;
  const int numcmpts = lorq_image_numcmpts(image);
  if (!check_header(dec, image) || !apply_colr(dec, image) || !check_palette(dec, numcmpts) ||
      !map_channels(dec, image) || !set_channel_types(dec, image))
    return nullptr;
  drop_replaced_indices(dec, image, numcmpts);
  if (lorq_image_numcmpts(image) == 0) {
    lorq_eprintf("error: no components\n");
    return nullptr;
  }
  dec->image = nullptr;
  return image;
}

lorq_image_t *jp2_decode(lorq_stream_t *in, const char *optstr) {
  lorq_opts_t *opts = lorq_opts_fromtext(optstr);
  if (!opts) return nullptr;
  lorq_image_t *image = jp2_decodeopts(in, opts);
  lorq_opts_destroy(opts);
  return image;
}

lorq_image_t *jp2_decodeopts(lorq_stream_t *in, lorq_opts_t *opts) {
  jp2_dec_t *dec = jp2_dec_create();
  if (!dec) return nullptr;
  lorq_image_t *image = nullptr;
  if (!jp2_dec_getboxes(dec, in)) {
    dec->image = jpc_decodeopts(in, opts);
    if (!dec->image)
      lorq_eprintf("error: cannot decode code stream\n");
    else
      image = jp2_dec_finish(dec);
  }
  jp2_dec_destroy(dec);
  return image;
}
