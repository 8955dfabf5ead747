// MIF codec.  The header lists the components, one "component" line of
// tag=value items each, and ends with a line "end"; the samples of each
// component are an image in any detectable format, either in a file that
// the line names or following the header in the same stream.  The encoder
// writes every component as a PNM greymap after the header.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_string.h"
#include "mif/mif_cod.h"
#include "pnm/pnm_cod.h"
#include "base/lorq_owners.h"
#include "base/lorq_imgcod.h"

const lorq_taginfo_t mif_tags[] = {
    {MIF_TLX, "tlx"},           {MIF_TLY, "tly"},   {MIF_WIDTH, "width"}, {MIF_HEIGHT, "height"},
    {MIF_SAMPPERX, "sampperx"}, {MIF_SAMPPERY, "samppery"},               {MIF_PREC, "prec"},
    {MIF_SGND, "sgnd"},         {MIF_DATA, "data"}, {-1, nullptr},
};

const lorq_taginfo_t mif_tags2[] = {
    {MIF_CMPT, "component"},
    {MIF_END, "end"},
    {-1, nullptr},
};

namespace {

// ---- Header records ----

void mif_cmpt_destroy(mif_cmpt_t *cmpt) {
  if (!cmpt) return;
  lorq_free(cmpt->data);
  lorq_free(cmpt);
}

mif_cmpt_t *mif_cmpt_create() {
  auto *cmpt = static_cast<mif_cmpt_t *>(lorq_malloc(sizeof(mif_cmpt_t)));
  if (!cmpt) return nullptr;
  cmpt->tlx = 0;
  cmpt->tly = 0;
  cmpt->width = 0;
  cmpt->height = 0;
  cmpt->sampperx = 0;
  cmpt->samppery = 0;
  cmpt->prec = 0;
  cmpt->sgnd = -1;
  cmpt->data = nullptr;
  return cmpt;
}

void mif_hdr_destroy(mif_hdr_t *hdr) {
  if (!hdr) return;
  for (int i = 0; i < hdr->numcmpts; ++i) mif_cmpt_destroy(hdr->cmpts[i]);
  lorq_free(hdr->cmpts);
  lorq_free(hdr);
}

mif_hdr_t *mif_hdr_create() {
  auto *hdr = static_cast<mif_hdr_t *>(lorq_malloc(sizeof(mif_hdr_t)));
  if (!hdr) return nullptr;
  hdr->magic = MIF_MAGIC;
  hdr->numcmpts = 0;
  hdr->maxcmpts = 0;
  hdr->cmpts = nullptr;
  return hdr;
}

using hdr_ptr = lorq_owner<mif_hdr_t, mif_hdr_destroy>;

// Appends a component; on failure the component is destroyed.
int mif_hdr_addcmpt(mif_hdr_t *hdr, mif_cmpt_t *cmpt) {
  if (hdr->numcmpts >= hdr->maxcmpts) {
    if (hdr->maxcmpts > INT32_MAX - MIF_CMPTSGROWTH) {
      mif_cmpt_destroy(cmpt);
      return -1;
    }
    const int newmax = hdr->maxcmpts + MIF_CMPTSGROWTH;
    auto *p = static_cast<mif_cmpt_t **>(lorq_realloc2(hdr->cmpts, static_cast<size_t>(newmax), sizeof(mif_cmpt_t *)));
    if (!p) {
      mif_cmpt_destroy(cmpt);
      return -1;
    }
    hdr->cmpts = p;
    hdr->maxcmpts = newmax;
  }
  hdr->cmpts[hdr->numcmpts++] = cmpt;
  return 0;
}

// ---- Header reading ----

// Reads one header line into buf (terminated; MIF_MAXLINELEN characters at
// most) and returns its length, or -1 at the end of the data or for a line
// that is too long.  A "#" starts a comment that is dropped together with
// the line feed ending it, so the next line continues this one.  A
// backslash is dropped, and a line feed right after it too.
int mif_getline(lorq_stream_t *in, char *buf) {
  int n = 0;
  for (;;) {
    int c = lorq_stream_getc(in);
    if (c == EOF) return -1;
    if (c == '#') {
      do {
        c = lorq_stream_getc(in);
      } while (c != EOF && c != '\n');
      if (c == EOF) return -1;
      continue;
    }
    if (c == '\\') {
      if (lorq_stream_peekc(in) == '\n') lorq_stream_getc(in);
      continue;
    }
    if (c == '\n') break;
    if (n >= MIF_MAXLINELEN) return -1;
    buf[n++] = static_cast<char>(c);
  }
  buf[n] = '\0';
  return n;
}

// A decimal integer from lo to hi, with an optional sign and nothing else.
int mif_getnum(const char *s, long lo, long hi, long *val) {
  if (!*s || std::isspace(static_cast<unsigned char>(*s))) return -1;
  char *end;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return -1;
  *val = v;
  return 0;
}

using tvp_ptr = lorq::tvparser_ptr;

// Reads the items of a component line (after its keyword) and adds the
// component to the header if it has both sampling steps.
int mif_process_cmpt(mif_hdr_t *hdr, const char *line) {
  tvp_ptr tvp(lorq_tvparser_create(line));
  if (!tvp || lorq_tvparser_next(tvp.get())) return -1;  // the keyword
  mif_cmpt_t *cmpt = mif_cmpt_create();
  if (!cmpt) return -1;
  std::unique_ptr<mif_cmpt_t, decltype(&mif_cmpt_destroy)> guard(cmpt, mif_cmpt_destroy);
  int r;
  while ((r = lorq_tvparser_next(tvp.get())) == 0) {
    const int id = lorq_taginfo_nonull(lorq_taginfos_lookup(mif_tags, lorq_tvparser_gettag(tvp.get())))->id;
    const char *val = lorq_tvparser_getval(tvp.get());
    long v = 0;
    switch (id) {
      case MIF_TLX:
      case MIF_TLY:
      case MIF_WIDTH:
      case MIF_HEIGHT:
      case MIF_SAMPPERX:
      case MIF_SAMPPERY:
        if (mif_getnum(val, INT32_MIN, INT32_MAX, &v)) {
          lorq_eprintf("error: bad MIF component item %s=%s (a 32-bit integer)\n", lorq_tvparser_gettag(tvp.get()), val);
          return -1;
        }
        break;
      case MIF_PREC:
      case MIF_SGND:
        if (mif_getnum(val, INT16_MIN, INT16_MAX, &v)) {
          lorq_eprintf("error: bad MIF component item %s=%s (a 16-bit integer)\n", lorq_tvparser_gettag(tvp.get()), val);
          return -1;
        }
        break;
      default:
        break;
    }
    switch (id) {
      case MIF_TLX:
        cmpt->tlx = static_cast<int32_t>(v);
        break;
      case MIF_TLY:
        cmpt->tly = static_cast<int32_t>(v);
        break;
      case MIF_WIDTH:
        cmpt->width = static_cast<int32_t>(v);
        break;
      case MIF_HEIGHT:
        cmpt->height = static_cast<int32_t>(v);
        break;
      case MIF_SAMPPERX:
        cmpt->sampperx = static_cast<int32_t>(v);
        break;
      case MIF_SAMPPERY:
        cmpt->samppery = static_cast<int32_t>(v);
        break;
      case MIF_PREC:
        cmpt->prec = static_cast<int16_t>(v);
        break;
      case MIF_SGND:
        cmpt->sgnd = static_cast<int16_t>(v);
        break;
      case MIF_DATA: {
        char *name = lorq_strdup(val);
        if (!name) return -1;
        lorq_free(cmpt->data);
        cmpt->data = name;
        break;
      }
      default:
        break;  // other items are ignored
    }
  }
  if (r < 0) {
    lorq_eprintf("error: bad MIF component line: %s\n", line);
    return -1;
  }
  // Without both sampling steps the component is dropped.
  if (!cmpt->sampperx || !cmpt->samppery) return 0;
  guard.release();
  return mif_hdr_addcmpt(hdr, cmpt);
}

mif_hdr_t *mif_hdr_get(lorq_stream_t *in) {
  unsigned char magicbuf[MIF_MAGICLEN];
  if (lorq_stream_read(in, magicbuf, MIF_MAGICLEN) != MIF_MAGICLEN) {
    lorq_eprintf("error: the MIF signature is cut short\n");
    return nullptr;
  }
  const uint32_t magic = (uint32_t{magicbuf[0]} << 24) | (uint32_t{magicbuf[1]} << 16) |
                         (uint32_t{magicbuf[2]} << 8) | magicbuf[3];
  if (magic != MIF_MAGIC) {
    lorq_eprintf("error: bad signature\n");
    return nullptr;
  }
  hdr_ptr hdr(mif_hdr_create());
  if (!hdr) return nullptr;
  lorq::free_ptr<char> buf(static_cast<char *>(lorq_malloc(MIF_MAXLINELEN + 1)));
  if (!buf) return nullptr;
  for (;;) {
    const int len = mif_getline(in, buf.get());
    if (len < 0) {
      if (lorq_stream_eof(in))
        lorq_eprintf("error: the MIF header ends before its line \"end\"\n");
      else
        lorq_eprintf("error: a MIF header line is longer than %d characters\n", MIF_MAXLINELEN);
      return nullptr;
    }
    if (len == 0) continue;
    tvp_ptr tvp(lorq_tvparser_create(buf.get()));
    if (!tvp || lorq_tvparser_next(tvp.get())) {
      lorq_eprintf("error: bad MIF header line: %s\n", buf.get());
      return nullptr;
    }
    switch (lorq_taginfo_nonull(lorq_taginfos_lookup(mif_tags2, lorq_tvparser_gettag(tvp.get())))->id) {
      case MIF_END:
        return hdr.release();
      case MIF_CMPT:
        if (mif_process_cmpt(hdr.get(), buf.get())) return nullptr;
        break;
      default:
        break;  // lines of other kinds are ignored
    }
  }
}

// ---- Header writing ----

mif_hdr_t *mif_makehdrfromimage(const lorq_image_t *image) {
  hdr_ptr hdr(mif_hdr_create());
  if (!hdr) return nullptr;
  for (int c = 0; c < lorq_image_numcmpts(image); ++c) {
    mif_cmpt_t *cmpt = mif_cmpt_create();
    if (!cmpt) return nullptr;
    cmpt->tlx = lorq_image_cmpttlx(image, c);
    cmpt->tly = lorq_image_cmpttly(image, c);
    cmpt->width = lorq_image_cmptwidth(image, c);
    cmpt->height = lorq_image_cmptheight(image, c);
    cmpt->sampperx = lorq_image_cmpthstep(image, c);
    cmpt->samppery = lorq_image_cmptvstep(image, c);
    cmpt->prec = static_cast<int16_t>(lorq_image_cmptprec(image, c));
    cmpt->sgnd = static_cast<int16_t>(lorq_image_cmptsgnd(image, c) ? 1 : 0);
    if (mif_hdr_addcmpt(hdr.get(), cmpt)) return nullptr;
  }
  return hdr.release();
}

int mif_hdr_put(const mif_hdr_t *hdr, lorq_stream_t *out) {
  const char magic[MIF_MAGICLEN] = {static_cast<char>((hdr->magic >> 24) & 0xff),
                                    static_cast<char>((hdr->magic >> 16) & 0xff),
                                    static_cast<char>((hdr->magic >> 8) & 0xff), static_cast<char>(hdr->magic & 0xff)};
  if (lorq_stream_write(out, magic, MIF_MAGICLEN) != MIF_MAGICLEN) return -1;
  for (int i = 0; i < hdr->numcmpts; ++i) {
    const mif_cmpt_t *c = hdr->cmpts[i];
    lorq_stream_printf(out, "component tlx=%ld tly=%ld sampperx=%ld samppery=%ld width=%ld height=%ld prec=%d sgnd=%d",
                       static_cast<long>(c->tlx), static_cast<long>(c->tly), static_cast<long>(c->sampperx),
                       static_cast<long>(c->samppery), static_cast<long>(c->width), static_cast<long>(c->height),
                       c->prec, c->sgnd);
    if (c->data) lorq_stream_printf(out, " data=%s", c->data);
    lorq_stream_printf(out, "\n");
  }
  lorq_stream_printf(out, "end\n");
  return lorq_stream_error(out) ? -1 : 0;
}

// ---- Samples ----

using lorq::image_ptr;

// Copies the width x height window at (0, 0) of component sc of src into
// component dc of dst, adding `offset` to every sample (modulo 2^32; only
// the low bits of the precision are stored).
int mif_copysamples(lorq_image_t *dst, int dc, lorq_image_t *src, int sc, int width, int height, uint32_t offset) {
  // Pieces of at most MIF_CHUNK samples: wide rows are cut, narrow rows are
  // taken several at a time, so a tall narrow image is not copied a row a
  // call.
  const int cols = width < MIF_CHUNK ? width : MIF_CHUNK;
  const int band = cols > 0 ? MIF_CHUNK / cols : 1;
  lorq::matrix_ptr m(lorq_matrix_create(band, cols));
  if (!m) return -1;
  for (int y = 0; y < height; y += band) {
    const int h = height - y < band ? height - y : band;
    for (int x0 = 0; x0 < width; x0 += cols) {
      const int n = width - x0 < cols ? width - x0 : cols;
      // readcmpt resizes the matrix for the last, smaller pieces.
      if (lorq_image_readcmpt(src, sc, x0, y, n, h, m.get())) return -1;
      if (offset) {
        for (int r = 0; r < h; ++r) {
          lorq_seqent_t *row = lorq_matrix_getref(m.get(), r, 0);
          for (int x = 0; x < n; ++x)
            row[x] = static_cast<lorq_seqent_t>(static_cast<uint32_t>(row[x]) + offset);
        }
      }
      if (lorq_image_writecmpt(dst, dc, x0, y, n, h, m.get())) return -1;
    }
  }
  return 0;
}

// How deep decoding is inside nested images; bounds the recursion that an
// image holding (or naming) another image, or itself, would cause. Each
// thread decodes images of its own, so each counts its own depth.
thread_local int mif_nesting = 0;

// Decodes the image holding the samples of one component: from the named
// file, which must be a regular file (a device or a pipe could block or
// never end), or from the stream itself.
// The nested image may hold at most `maxsamples` samples.
lorq_image_t *mif_getcmptdata(lorq_stream_t *in, const mif_cmpt_t *cmpt, uint64_t maxsamples) {
  char opts[48];
  std::snprintf(opts, sizeof opts, "maxsamples=%llu", static_cast<unsigned long long>(maxsamples));
  if (!cmpt->data) return lorq_image_decode(in, -1, opts);
  struct stat st;
  if (stat(cmpt->data, &st) != 0) {
    lorq_fail(LORQ_ERR_IO, "error: cannot open the MIF component data file %s: %s\n", cmpt->data, std::strerror(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    lorq_eprintf("error: the MIF component data file %s is not a regular file\n", cmpt->data);
    return nullptr;
  }
  lorq_stream_t *s = lorq_stream_fopen(cmpt->data, "rb");
  if (!s) {
    lorq_fail(LORQ_ERR_IO, "error: cannot open the MIF component data file %s: %s\n", cmpt->data, std::strerror(errno));
    return nullptr;
  }
  lorq_image_t *im = lorq_image_decode(s, -1, opts);
  lorq_stream_close(s);
  return im;
}

uint64_t mif_numsamples(const lorq_image_t *image) {
  uint64_t n = 0;
  for (int c = 0; c < lorq_image_numcmpts(image); ++c)
    n += static_cast<uint64_t>(lorq_image_cmptwidth(image, c)) * static_cast<uint64_t>(lorq_image_cmptheight(image, c));
  return n;
}

}  // namespace

lorq_image_t *mif_decode(lorq_stream_t *in, const char *optstr) {
  (void)optstr;
  if (mif_nesting >= MIF_MAXNESTING) return nullptr;
  ++mif_nesting;
  const lorq_scope_exit unnest([] { --mif_nesting; });

  hdr_ptr hdr(mif_hdr_get(in));
  if (!hdr) return nullptr;
  image_ptr image(lorq_image_create0());
  if (!image) return nullptr;

  for (int i = 0; i < hdr->numcmpts; ++i) {
    const mif_cmpt_t *cmpt = hdr->cmpts[i];
    // The data of a component count against the sample limit together with
    // the components already made, so that the limit bounds what the decode
    // holds at once.
    const uint64_t limit = lorq_image_maxsamples(), held = mif_numsamples(image.get());
    if (held >= limit) {
      lorq_image_checksamples(held + 1);
      return nullptr;
    }
    image_ptr tmp(mif_getcmptdata(in, cmpt, limit - held));
    if (!tmp || lorq_image_numcmpts(tmp.get()) < 1) {
      lorq_eprintf("error: cannot decode the data of MIF component %d\n", i);
      return nullptr;
    }

    lorq_image_cmptparm_t parm;
    parm.tlx = cmpt->tlx;
    parm.tly = cmpt->tly;
    parm.hstep = cmpt->sampperx;
    parm.vstep = cmpt->samppery;
    parm.width = cmpt->width ? cmpt->width : lorq_image_cmptwidth(tmp.get(), 0);
    parm.height = cmpt->height ? cmpt->height : lorq_image_cmptheight(tmp.get(), 0);
    parm.prec = cmpt->prec ? cmpt->prec : lorq_image_cmptprec(tmp.get(), 0);
    parm.sgnd = cmpt->sgnd < 0 ? lorq_image_cmptsgnd(tmp.get(), 0) : cmpt->sgnd != 0;
    // The samples are a window of the data at (0, 0): check it fits before
    // making room for it.
    const lorq_image_coord_t dw = lorq_image_cmptwidth(tmp.get(), 0), dh = lorq_image_cmptheight(tmp.get(), 0);
    if (parm.width < 1 || parm.height < 1 || parm.width > dw || parm.height > dh) {
      lorq_eprintf("error: MIF component %d of %ld x %ld samples does not fit in its data of %ld x %ld samples\n", i,
                   static_cast<long>(parm.width), static_cast<long>(parm.height), static_cast<long>(dw),
                   static_cast<long>(dh));
      return nullptr;
    }
    if (parm.hstep < 1 || parm.vstep < 1) {
      lorq_eprintf("error: MIF component %d has sampling steps %ld, %ld (they must be positive)\n", i,
                   static_cast<long>(parm.hstep), static_cast<long>(parm.vstep));
      return nullptr;
    }
    if (parm.prec < 1 || parm.prec > 32) {
      lorq_eprintf("error: MIF component %d has precision %d (1 to 32 bits)\n", i, parm.prec);
      return nullptr;
    }
    // Signed samples are held offset by 2^(prec - 1) to make them unsigned.
    const uint32_t offset = parm.sgnd ? 0u - (uint32_t{1} << (parm.prec - 1)) : 0u;
    if (!offset && lorq_image_movecmpt(image.get(), -1, tmp.get(), 0, &parm) == 0) {
      // Like a component made for the data, it has no known type.
      lorq_image_setcmpttype(image.get(), lorq_image_numcmpts(image.get()) - 1, LORQ_IMAGE_CT_UNKNOWN);
      continue;
    }
    // A component that changes its data's size, precision or signedness is
    // copied, and the copy and the data exist at once: both must fit.
    if (lorq_image_checksamples(held + mif_numsamples(tmp.get()) + static_cast<uint64_t>(parm.width) * parm.height))
      return nullptr;
    errno = 0;
    if (lorq_image_addcmpt(image.get(), -1, &parm)) {
      if (errno == ENOMEM)
        lorq_imgcod_nomem("MIF");
      else if (errno)
        lorq_fail(LORQ_ERR_IO, "error: cannot make the temporary sample file of MIF component %d: %s\n", i, std::strerror(errno));
      else
        lorq_eprintf("error: MIF component %d at (%ld, %ld) with steps %ld, %ld lies beyond the image grid\n", i,
                     static_cast<long>(parm.tlx), static_cast<long>(parm.tly), static_cast<long>(parm.hstep),
                     static_cast<long>(parm.vstep));
      return nullptr;
    }
    errno = 0;
    if (mif_copysamples(image.get(), lorq_image_numcmpts(image.get()) - 1, tmp.get(), 0, parm.width, parm.height,
                        offset)) {
      lorq_imgcod_storefail("MIF");
      return nullptr;
    }
  }
  return image.release();
}

int mif_encode(lorq_image_t *image, lorq_stream_t *out, const char *optstr) {
  if (lorq_imgcod_hascmpts(image)) return -1;
  if (optstr && *optstr) lorq_eprintf("warning: ignoring unsupported options\n");
  // The component data are written as PNM, samples of any precision.
  const lorq_image_fmtinfo_t *pnm = lorq_image_lookupfmtbyname("pnm");
  if (!pnm || !pnm->ops.encode) {
    lorq_fail(LORQ_ERR_UNSUPPORTED, "error: PNM support required\n");
    return -1;
  }
  // The component data are greymaps, whose reader takes a maximum value of
  // at most 2^31 - 1: a deeper component would make a file that does not
  // decode.
  for (int c = 0; c < lorq_image_numcmpts(image); ++c) {
    if (lorq_image_cmptprec(image, c) > 31) {
      lorq_eprintf("error: MIF holds at most 31 bits a sample (component %d has %d)\n", c,
                   lorq_image_cmptprec(image, c));
      return -1;
    }
  }
  hdr_ptr hdr(mif_makehdrfromimage(image));
  if (!hdr || mif_hdr_put(hdr.get(), out)) return -1;

  for (int c = 0; c < lorq_image_numcmpts(image); ++c) {
    lorq_image_cmptparm_t parm;
    parm.tlx = 0;
    parm.tly = 0;
    parm.hstep = lorq_image_cmpthstep(image, c);
    parm.vstep = lorq_image_cmptvstep(image, c);
    parm.width = lorq_image_cmptwidth(image, c);
    parm.height = lorq_image_cmptheight(image, c);
    parm.prec = lorq_image_cmptprec(image, c);
    parm.sgnd = 0;
    // A grey image, so that the PNM encoder writes it as a greymap.
    image_ptr tmp(lorq_image_create(1, &parm, LORQ_CLRSPC_SGRAY));
    if (!tmp) return -1;
    lorq_image_setcmpttype(tmp.get(), 0, LORQ_IMAGE_CT_GRAY_Y);
    const uint32_t offset = lorq_image_cmptsgnd(image, c) ? uint32_t{1} << (parm.prec - 1) : 0u;
    if (mif_copysamples(tmp.get(), 0, image, c, parm.width, parm.height, offset)) return -1;
    if (pnm_encode_deep(tmp.get(), out, nullptr)) return -1;
  }
  return 0;
}

int mif_validate(lorq_stream_t *in) {
  unsigned char buf[MIF_MAGICLEN];
  const int n = lorq_stream_read(in, buf, MIF_MAGICLEN);
  for (int i = n - 1; i >= 0; --i) {
    if (lorq_stream_ungetc(in, buf[i]) == EOF) return -1;
  }
  if (n < MIF_MAGICLEN) return -1;
  const uint32_t magic = (uint32_t{buf[0]} << 24) | (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | buf[3];
  return magic == MIF_MAGIC ? 0 : -1;
}
