// Encoder harness for libFuzzer: the input describes a small image (its
// components, sizes, sampling, precisions, signedness, colour space and
// samples), one of the registered formats and an option text for its
// encoder.  The image is encoded to memory and the result decoded again.
//
// An encoder may refuse the image or the options (a non-zero result after a
// message); a crash, undefined behaviour, a leak or a decoder failure on the
// encoder's own output are faults.  Where the format holds the image and the
// options keep the coding lossless, the decoded image must equal the
// original sample for sample: a difference aborts.
//
// The first input byte picks the format, the second how the image is made:
// bit 0 set makes an image the format holds (grey or RGB of the depths it
// stores, for MIF and JPEG-2000 any image), else the image is arbitrary.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "lorq_fuzz_util.h"

namespace {

using lorq_fuzz::Bytes;

struct ImageDel {
  void operator()(lorq_image_t *i) const { lorq_image_destroy(i); }
};
struct StreamDel {
  void operator()(lorq_stream_t *s) const { lorq_stream_close(s); }
};
using ImagePtr = std::unique_ptr<lorq_image_t, ImageDel>;
using StreamPtr = std::unique_ptr<lorq_stream_t, StreamDel>;

// Integer mode of the JPEG-2000 encoder codes any depth up to 31 bits while
// the transformed samples fit its wavelet (and refuses the rest).
constexpr int jpc_maxprec = 31;

struct Layout {
  std::vector<lorq_image_cmptparm_t> parms;
  std::vector<lorq_image_cmpttype_t> types;
  lorq_clrspc_t clrspc = LORQ_CLRSPC_UNKNOWN;
};

lorq_image_cmptparm_t plain(int w, int h, int prec, int sgnd) {
  return lorq_image_cmptparm_t{0, 0, 1, 1, w, h, prec, sgnd};
}

// Grey (1), grey and opacity (2), RGB (3) or RGB and opacity (4) components
// of one geometry.
Layout colour_layout(int n, int w, int h, int prec, int sgnd) {
  Layout l;
  l.clrspc = n < 3 ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB;
  const int ncolour = n < 3 ? 1 : 3;
  for (int c = 0; c < n; ++c) {
    l.parms.push_back(plain(w, h, prec, sgnd));
    l.types.push_back(c < ncolour ? LORQ_IMAGE_CT_COLOR(c) : LORQ_IMAGE_CT_OPACITY);
  }
  return l;
}

// Any image: up to 4 components, now and then a dozen, each of its own
// geometry, precision (mostly up to 16 bits) and signedness.
Layout any_layout(Bytes &b, int maxprec) {
  static const lorq_clrspc_t spaces[] = {LORQ_CLRSPC_UNKNOWN, LORQ_CLRSPC_SGRAY,   LORQ_CLRSPC_SRGB,
                                         LORQ_CLRSPC_SYCBCR,  LORQ_CLRSPC_GENGRAY, LORQ_CLRSPC_GENRGB,
                                         LORQ_CLRSPC_CIELAB,  LORQ_CLRSPC_CIEXYZ,  LORQ_CLRSPC_GENYCBCR};
  Layout l;
  const int n = b.one_in(8) ? b.range(1, 12) : b.range(1, 4);
  l.clrspc = spaces[b.u8() % (sizeof spaces / sizeof spaces[0])];
  const bool alike = !b.one_in(4);
  const bool typed = !b.one_in(4);
  lorq_image_cmptparm_t first{};
  for (int c = 0; c < n; ++c) {
    lorq_image_cmptparm_t p{};
    if (c == 0 || !alike) {
      const bool sub = b.one_in(4);
      p.hstep = sub ? b.range(1, 4) : 1;
      p.vstep = sub ? b.range(1, 4) : 1;
      p.tlx = b.one_in(4) ? b.range(0, 9) : 0;
      p.tly = b.one_in(4) ? b.range(0, 9) : 0;
      p.width = b.range(1, 64);
      p.height = b.range(1, 64);
      if (c == 0) first = p;
    } else {
      p = first;
    }
    p.prec = b.one_in(8) ? b.range(17, maxprec) : b.range(1, 16);
    p.sgnd = b.one_in(3);
    l.parms.push_back(p);
    lorq_image_cmpttype_t t = LORQ_IMAGE_CT_UNKNOWN;
    if (typed) t = c < 3 ? LORQ_IMAGE_CT_COLOR(c) : (b.one_in(2) ? LORQ_IMAGE_CT_OPACITY : LORQ_IMAGE_CT_UNKNOWN);
    l.types.push_back(t);
  }
  return l;
}

// An image the format `name` holds exactly, or an empty layout where the
// format holds none (JPEG).
Layout held_layout(Bytes &b, const std::string &name) {
  const int w = b.range(1, 64), h = b.range(1, 64);
  const bool colour = b.one_in(2);
  if (name == "pnm") return colour_layout(colour ? 3 : 1, w, h, b.range(1, 16), 0);
  if (name == "bmp") return colour_layout(colour ? 3 : 1, w, h, 8, 0);
  if (name == "ras") return colour_layout(colour ? 3 : 1, w, h, colour || b.one_in(2) ? 8 : 1, 0);
  if (name == "pgx") return colour_layout(1, w, h, b.range(1, 24), b.one_in(2));
  if (name == "png") {
    const int n = b.range(1, 4);
    static const int greyprecs[] = {1, 2, 4, 8, 16};
    return colour_layout(n, w, h, n == 1 ? greyprecs[b.u8() % 5] : (b.one_in(2) ? 8 : 16), 0);
  }
  if (name == "tif") return colour_layout(colour ? 3 : 1, w, h, b.one_in(2) ? 8 : 16, b.one_in(3));
  if (name == "mif") return any_layout(b, 32);
  if (name == "jpc" || name == "jp2") return any_layout(b, jpc_maxprec);
  return Layout{};
}

// Fills every component: bytes of the input, a pseudo-random sequence, the
// extremes of the range, or a ramp.
void fill(Bytes &b, lorq_image_t *image) {
  const int mode = b.u8() % 4;
  uint32_t seed = b.u32() | 1;
  for (int c = 0; c < lorq_image_numcmpts(image); ++c) {
    const int prec = lorq_image_cmptprec(image, c);
    const bool sgnd = lorq_image_cmptsgnd(image, c);
    const int64_t lo = sgnd ? -(int64_t{1} << (prec - 1)) : 0;
    const int64_t span = int64_t{1} << prec;
    const int w = lorq_image_cmptwidth(image, c), h = lorq_image_cmptheight(image, c);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint64_t r;
        switch (mode) {
          case 0: r = b.left() ? b.u32() : static_cast<uint64_t>(x * 7 + y * 13); break;
          case 1:
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            r = seed;
            break;
          case 2: r = (x + y) % 2 ? static_cast<uint64_t>(span - 1) : 0; break;
          default: r = static_cast<uint64_t>(x + y * w) * 997; break;
        }
        const int64_t v = lo + static_cast<int64_t>(r % static_cast<uint64_t>(span));
        lorq_image_writecmptsample(image, c, x, y, static_cast<int>(v));
      }
    }
  }
}

// Whether the options leave the coding of `name` lossless; *samegrid false
// when they move the image on the reference grid.
bool lossless_options(const std::string &name, const std::vector<lorq_fuzz::Item> &items, bool *samegrid) {
  *samegrid = true;
  if (name == "jpg") return false;
  if (name != "jpc" && name != "jp2") return true;
  for (const auto &it : items) {
    if (it.tag == "mode" && !(it.has_val && it.val == "int")) return false;
    if (it.tag == "rate" || it.tag == "ilyrrates" || it.tag == "numgbits" || it.tag == "_jp2overhead") return false;
    if (it.tag.compare(0, 7, "imgarea") == 0 || it.tag.compare(0, 7, "tilegrd") == 0) *samegrid = false;
  }
  return true;
}

void describe(const char *label, lorq_image_t *image) {
  std::fprintf(stderr, "%s: colour space %#x\n", label, static_cast<unsigned>(lorq_image_clrspc(image)));
  for (int c = 0; c < lorq_image_numcmpts(image); ++c)
    std::fprintf(stderr, "  component %d: %dx%d at (%d,%d) step (%d,%d), %d bits %s, type %#x\n", c,
                 lorq_image_cmptwidth(image, c), lorq_image_cmptheight(image, c), lorq_image_cmpttlx(image, c),
                 lorq_image_cmpttly(image, c), lorq_image_cmpthstep(image, c), lorq_image_cmptvstep(image, c),
                 lorq_image_cmptprec(image, c), lorq_image_cmptsgnd(image, c) ? "signed" : "unsigned",
                 static_cast<unsigned>(lorq_image_cmpttype(image, c)));
}

// What of the reference grid a format keeps: MIF the position and steps of
// each component; a JPEG-2000 code stream the steps (it starts the image
// area at 0 unless told otherwise); the others neither.
struct Grid {
  bool steps;
  bool position;
};

void compare(const std::string &name, const std::string &opts, lorq_image_t *a, lorq_image_t *b, Grid grid) {
  auto mismatch = [&](const std::string &, const std::string &, const char *what, int c) {
    std::fprintf(stderr, "lossless round trip through %s (options \"%s\") differs: %s (component %d)\n",
                 name.c_str(), opts.c_str(), what, c);
    describe("encoded", a);
    describe("decoded", b);
    std::abort();
  };
  if (lorq_image_numcmpts(a) != lorq_image_numcmpts(b)) mismatch(name, opts, "number of components", -1);
  for (int c = 0; c < lorq_image_numcmpts(a); ++c) {
    const int w = lorq_image_cmptwidth(a, c), h = lorq_image_cmptheight(a, c);
    if (w != lorq_image_cmptwidth(b, c) || h != lorq_image_cmptheight(b, c)) mismatch(name, opts, "size", c);
    if (lorq_image_cmptprec(a, c) != lorq_image_cmptprec(b, c)) mismatch(name, opts, "precision", c);
    if (lorq_image_cmptsgnd(a, c) != lorq_image_cmptsgnd(b, c)) mismatch(name, opts, "signedness", c);
    if (grid.steps && (lorq_image_cmpthstep(a, c) != lorq_image_cmpthstep(b, c) ||
                       lorq_image_cmptvstep(a, c) != lorq_image_cmptvstep(b, c)))
      mismatch(name, opts, "sampling steps", c);
    if (grid.position &&
        (lorq_image_cmpttlx(a, c) != lorq_image_cmpttlx(b, c) || lorq_image_cmpttly(a, c) != lorq_image_cmpttly(b, c)))
      mismatch(name, opts, "position", c);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (lorq_image_readcmptsample(a, c, x, y) != lorq_image_readcmptsample(b, c, x, y))
          mismatch(name, opts, "samples", c);
  }
}

std::vector<const lorq_image_fmtinfo_t *> fmts;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lorq_fuzz::one_thread();
  lorq_init();
  fmts = lorq_fuzz::codecs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lorq_fuzz::quiet_messages();
  if (fmts.empty()) return 0;
  Bytes b(data, size);
  const lorq_image_fmtinfo_t *fmt = fmts[b.u8() % fmts.size()];
  const std::string name = fmt->name;
  const uint8_t how = b.u8();

  Layout l = how & 1 ? held_layout(b, name) : Layout{};
  const bool held = !l.parms.empty();
  if (!held) l = any_layout(b, name == "jpc" || name == "jp2" ? jpc_maxprec : 32);
  ImagePtr image(lorq_image_create(static_cast<int>(l.parms.size()), l.parms.data(), l.clrspc));
  if (!image) return 0;
  for (int c = 0; c < lorq_image_numcmpts(image.get()); ++c) lorq_image_setcmpttype(image.get(), c, l.types[c]);
  fill(b, image.get());

  const lorq_fuzz::CodecTags *tags = lorq_fuzz::tags_of(name);
  const std::vector<lorq_fuzz::Item> items =
      lorq_fuzz::make_items(b, tags ? tags->enc : std::vector<const char *>{}, how & 2 ? 6 : 2);
  const std::string opts = lorq_fuzz::join_items(b, items);

  StreamPtr out(lorq_stream_memopen(nullptr, 0));
  if (!out) return 0;
  if (lorq_image_encode(image.get(), out.get(), fmt->id, opts.empty() ? nullptr : opts.c_str()) != 0) return 0;
  std::string coded = lorq_fuzz::mem_data(out.get());
  if (coded.empty()) {
    std::fprintf(stderr, "%s encoder reported success but wrote nothing (options \"%s\")\n", name.c_str(),
                 opts.c_str());
    std::abort();
  }
  // LORQ_FUZZ_KEEP names a file to receive the encoded bytes (to look into
  // a reported fault).
  if (const char *keep = std::getenv("LORQ_FUZZ_KEEP")) {
    if (FILE *f = std::fopen(keep, "wb")) {
      std::fwrite(coded.data(), 1, coded.size(), f);
      std::fclose(f);
    }
  }
  StreamPtr in(lorq_stream_memopen(coded.data(), static_cast<int>(coded.size())));
  if (!in) return 0;
  ImagePtr back(lorq_image_decode(in.get(), fmt->id, nullptr));
  bool samegrid;
  const bool lossless = held && lossless_options(name, items, &samegrid);
  if (!back) {
    // A decoder that refuses what its own encoder wrote is a fault wherever
    // the image is one the format holds.
    if (lossless) {
      std::fprintf(stderr, "%s decoder refuses its encoder's output (options \"%s\")\n", name.c_str(), opts.c_str());
      std::abort();
    }
    return 0;
  }
  const bool jpc = name == "jpc" || name == "jp2";
  if (lossless) compare(name, opts, image.get(), back.get(), Grid{name == "mif" || (jpc && samegrid), name == "mif"});
  return 0;
}
