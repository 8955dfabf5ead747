// Option-text harness for libFuzzer: the input is an option text given to
// one codec's decoder, on a small stream of that format, and to its encoder,
// on a small fixed image.
//
// The first input byte picks the codec, the second how the text is made:
// bit 0 set takes the rest of the input as the text itself (the option
// parser sees arbitrary bytes), else the text is built from the codec's own
// tags with plausible and hostile values.  Any option text must end in a
// result or a clean refusal; whatever the encoder writes with success must
// decode again.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "lorq_fuzz_util.h"

namespace {

using lorq_fuzz::Bytes;

struct Codec {
  const lorq_image_fmtinfo_t *fmt;
  lorq_image_t *image;  // what the encoder is given
  std::string stream;   // what the decoder is given
};

// A 5x4 RGB image of 8 bits, or a 3x7 grey one of 12 bits, with a pattern.
lorq_image_t *small_image(bool colour) {
  const int n = colour ? 3 : 1;
  const int w = colour ? 5 : 3, h = colour ? 4 : 7, prec = colour ? 8 : 12;
  std::vector<lorq_image_cmptparm_t> parms(n, lorq_image_cmptparm_t{0, 0, 1, 1, w, h, prec, 0});
  lorq_image_t *image = lorq_image_create(n, parms.data(), colour ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
  if (!image) return nullptr;
  for (int c = 0; c < n; ++c) {
    lorq_image_setcmpttype(image, c, LORQ_IMAGE_CT_COLOR(c));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) lorq_image_writecmptsample(image, c, x, y, (x * 53 + y * 31 + c * 97) % (1 << prec));
  }
  return image;
}

std::string encode(lorq_image_t *image, int fmt, const char *opts) {
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  if (!out) return {};
  std::string s;
  if (lorq_image_encode(image, out, fmt, opts) == 0) s = lorq_fuzz::mem_data(out);
  lorq_stream_close(out);
  return s;
}

lorq_image_t *decode(const std::string &data, int fmt, const char *opts) {
  std::string copy = data;
  lorq_stream_t *in = lorq_stream_memopen(copy.data(), static_cast<int>(copy.size()));
  if (!in) return nullptr;
  lorq_image_t *image = lorq_image_decode(in, fmt, opts);
  lorq_stream_close(in);
  return image;
}

// Each codec with the image its encoder takes (colour if it can, else grey)
// and that image coded without options.
std::vector<Codec> make_codecs() {
  std::vector<Codec> v;
  for (const lorq_image_fmtinfo_t *f : lorq_fuzz::codecs()) {
    for (bool colour : {true, false}) {
      lorq_image_t *image = small_image(colour);
      if (!image) continue;
      std::string s = encode(image, f->id, nullptr);
      if (!s.empty()) {
        v.push_back(Codec{f, image, s});
        break;
      }
      lorq_image_destroy(image);
    }
  }
  return v;
}

// Made once before the first input, so that the leak check of each run does
// not count them, and released at exit.
struct Codecs : std::vector<Codec> {
  ~Codecs() {
    for (Codec &c : *this) lorq_image_destroy(c.image);
  }
} codecs;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  lorq_fuzz::one_thread();
  lorq_init();
  lorq_fuzz::quiet_messages();
  for (Codec &c : make_codecs()) codecs.push_back(c);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lorq_fuzz::quiet_messages();
  if (codecs.empty()) return 0;
  Bytes b(data, size);
  const Codec &codec = codecs[b.u8() % codecs.size()];
  const uint8_t how = b.u8();
  const lorq_fuzz::CodecTags *tags = lorq_fuzz::tags_of(codec.fmt->name);
  std::string decopts, encopts;
  if (how & 1) {
    decopts = encopts = std::string(reinterpret_cast<const char *>(b.rest()), b.left());
  } else {
    std::vector<const char *> dec, enc;
    if (tags) dec = tags->dec, enc = tags->enc;
    decopts = lorq_fuzz::join_items(b, lorq_fuzz::make_items(b, dec, 8));
    encopts = lorq_fuzz::join_items(b, lorq_fuzz::make_items(b, enc, 8));
  }

  // The text ends at its first NUL, as a C string does.
  if (lorq_image_t *image = decode(codec.stream, codec.fmt->id, decopts.c_str())) lorq_image_destroy(image);
  const std::string coded = encode(codec.image, codec.fmt->id, encopts.c_str());
  if (!coded.empty()) {
    lorq_image_t *back = decode(coded, codec.fmt->id, nullptr);
    if (!back) {
      std::fprintf(stderr, "%s decoder refuses what its encoder wrote with options \"%s\"\n", codec.fmt->name,
                   encopts.c_str());
      std::abort();
    }
    lorq_image_destroy(back);
  }
  return 0;
}
