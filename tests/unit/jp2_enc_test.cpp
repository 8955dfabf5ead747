// JP2 encoder: the boxes before the code stream byte by byte, the options
// handed to the code-stream encoder, embedded ICC profiles, refused images,
// and whole files read back by our decoder and by OpenJPEG.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "jp2/jp2_dec.h"
#include "jp2/jp2_enc.h"
#include "lorq/lorq_cm.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::decode_file;
using lorqtest::ImagePtr;
using lorqtest::mem_contents;
using lorqtest::StreamPtr;

struct BoxDel {
  void operator()(jp2_box_t *b) const { jp2_box_destroy(b); }
};
using BoxPtr = std::unique_ptr<jp2_box_t, BoxDel>;

// The low eight bits alone are kept, so u16 can pass v >> 8 and v without masking them. The
// composed helpers are big-endian, as JP2 fields are: u16(0x0102) gives the bytes 01 02, and u32
// puts its high half first.
std::string u8(unsigned v) { return std::string(1, static_cast<char>(v & 0xff)); }
std::string u16(unsigned v) { return u8(v >> 8) + u8(v); }
std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }
// The length field counts the eight header bytes as well as the contents, so seven bytes of
// contents make a box of 15. It is worked out from the contents, which gives a superbox built by
// nested calls its right length too.
std::string box(const std::string &type, const std::string &contents) {
  return u32(static_cast<uint32_t>(contents.size() + 8)) + type + contents;
}
const std::string sig_ftyp = box("jP  ", u32(0x0d0a870a)) + box("ftyp", "jp2 " + u32(0) + "jp2 ");
// A length of 0 says that the box runs to the end of the file, so this header is complete before
// the size of the code stream is known.
const std::string jp2c_header = u32(0) + "jp2c";

// Height comes before width, as in the file, while make_image takes width first. bpc is the depth
// minus one, with the top bit set for signed samples, so signed 9-bit is 8 | 0x80 = 0x88; 255 says
// that the depths differ and that a bpcc box lists them.
std::string ihdr(uint32_t h, uint32_t w, unsigned nc, unsigned bpc) {
  return box("ihdr", u32(h) + u32(w) + u16(nc) + u8(bpc) + u8(7) + u8(0) + u8(0));
}
std::string colr_enum(uint32_t csid) { return box("colr", u8(1) + u8(0) + u8(0) + u32(csid)); }
// One channel definition; the channel's number is its position in the list given to cdef. Type 0
// is colour, 1 is opacity and 0xffff is unspecified. assoc counts colours from 1 and uses 0 for
// the whole image, so {0, 2} is the second colour, green in RGB.
struct Chan {
  unsigned type, assoc;
};
std::string cdef(const std::vector<Chan> &chans) {
  std::string s = u16(static_cast<unsigned>(chans.size()));
  for (size_t i = 0; i < chans.size(); ++i) s += u16(static_cast<unsigned>(i)) + u16(chans[i].type) + u16(chans[i].assoc);
  return box("cdef", s);
}

struct Cmpt {
  int prec;
  int sgnd;
  int type;
};

// An image with a deterministic, textured picture in every component.
ImagePtr make_image(int w, int h, const std::vector<Cmpt> &cmpts, lorq_clrspc_t clrspc) {
  std::vector<lorq_image_cmptparm_t> parms;
  for (const Cmpt &c : cmpts) parms.push_back({0, 0, 1, 1, w, h, c.prec, c.sgnd});
  ImagePtr im(lorq_image_create(static_cast<int>(parms.size()), parms.data(), clrspc));
  if (!im) return im;
  unsigned seed = 12345;
  for (size_t c = 0; c < cmpts.size(); ++c) {
    lorq_image_setcmpttype(im.get(), static_cast<int>(c), cmpts[c].type);
    const long range = 1L << cmpts[c].prec;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        seed = seed * 1103515245u + 12345u;
        // A ramp across, half a ramp down, an offset of a fifth of the range per component and
        // noise of 0 to 15, wrapped into the range. For 8 bits in a 7 by 5 image, x = 6, y = 4 and
        // c = 2 give 219 + 102 + 102 = 423 plus noise, which wraps to 167 plus noise. The offset
        // keeps the components apart, so that swapped ones are noticed.
        long v = (static_cast<long>(x) * range / w + static_cast<long>(y) * range / (2 * h) +
                  static_cast<long>(c) * range / 5 + static_cast<long>((seed >> 16) % 16)) %
                 range;
        if (cmpts[c].sgnd) v -= range / 2;
        lorq_image_writecmptsample(im.get(), static_cast<int>(c), x, y, static_cast<int>(v));
      }
  }
  return im;
}

std::string putboxes(lorq_image_t *im, int *rc) {
  StreamPtr s(lorq_stream_memopen(nullptr, 0));
  *rc = jp2_enc_putboxes(im, s.get());
  return mem_contents(s.get());
}

// Same components, depths and samples.
void expect_same_image(lorq_image_t *got, lorq_image_t *want) {
  // A fatal assertion returns from this helper only, so the caller goes on after a failure. It has
  // to come first: with differing counts the loop could ask got for a component that it does not
  // have. Types and colour space are not compared here; tests that care about them check them
  // separately.
  ASSERT_EQ(lorq_image_numcmpts(got), lorq_image_numcmpts(want));
  for (int c = 0; c < lorq_image_numcmpts(want); ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    EXPECT_EQ(lorq_image_cmptprec(got, c), lorq_image_cmptprec(want, c));
    EXPECT_EQ(lorq_image_cmptsgnd(got, c), lorq_image_cmptsgnd(want, c));
    EXPECT_TRUE(cmpt_samples(got, c) == cmpt_samples(want, c));
  }
}

ImagePtr decode_bytes(const std::string &bytes, std::string *err = nullptr) {
  return lorqtest::decode_with(jp2_decode, bytes, err);
}

std::string encode_bytes(lorq_image_t *im, const char *opts, int *rc) {
  std::string out;
  *rc = lorqtest::encode_with(jp2_encode, im, opts, &out);
  return out;
}

std::string saved_icc(lorq_iccprof_t *icc) {
  StreamPtr s(lorq_stream_memopen(nullptr, 0));
  EXPECT_EQ(lorq_iccprof_save(icc, s.get()), 0);
  return mem_contents(s.get());
}

std::string saved_icc_of(const lorq_cmprof_t *prof) {
  lorq_iccprof_t *icc = lorq_iccprof_createfromcmprof(prof);
  // ASSERT_NE needs a function that returns void, so the failure is recorded here and the next
  // line leaves with an empty string.
  EXPECT_NE(icc, nullptr);
  if (!icc) return {};
  std::string s = saved_icc(icc);
  lorq_iccprof_destroy(icc);
  return s;
}

// The names fit RGB, but the values are plain channel numbers: in the YCbCr cases R, G and B stand
// for Y, Cb and Cr, and in the grey cases R is the grey channel.
constexpr int R = LORQ_IMAGE_CT_COLOR(0), G = LORQ_IMAGE_CT_COLOR(1), B = LORQ_IMAGE_CT_COLOR(2);
constexpr int A = LORQ_IMAGE_CT_OPACITY, U = LORQ_IMAGE_CT_UNKNOWN;

// ---------------------------------------------------------------------------
// Boxes before the code stream

TEST(Jp2EncBoxes, ExactBytes) {
  struct Case {
    const char *name;
    lorq_clrspc_t clrspc;
    std::vector<Cmpt> cmpts;
    // Put together from the helpers above, independently of the encoder. sRGB components in the
    // order R, G, B expect no cdef box, while the order G, R, B expects one with the associations
    // 2, 1, 3.
    std::string jp2h;  // members of the header superbox
  } cases[] = {
      {"srgb8", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}}, ihdr(5, 7, 3, 7) + colr_enum(16)},
      {"sgray16", LORQ_CLRSPC_SGRAY, {{16, 0, R}}, ihdr(5, 7, 1, 15) + colr_enum(17)},
      {"sycc9signed", LORQ_CLRSPC_SYCBCR, {{9, 1, R}, {9, 1, G}, {9, 1, B}}, ihdr(5, 7, 3, 0x88) + colr_enum(18)},
      // Components beyond the colour channels that are not opacity need no
      // definition.
      {"rgb+unknown", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}, {8, 0, U}},
       ihdr(5, 7, 4, 7) + colr_enum(16)},
      {"gbr", LORQ_CLRSPC_SRGB, {{8, 0, G}, {8, 0, R}, {8, 0, B}},
       ihdr(5, 7, 3, 7) + colr_enum(16) + cdef({{0, 2}, {0, 1}, {0, 3}})},
      // An opacity component after the colour channels is described, so
      // that readers keep it.
      {"rgba", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}, {8, 0, A}},
       ihdr(5, 7, 4, 7) + colr_enum(16) + cdef({{0, 1}, {0, 2}, {0, 3}, {1, 0}})},
      {"grey+alpha", LORQ_CLRSPC_SGRAY, {{8, 0, R}, {8, 0, A}},
       ihdr(5, 7, 2, 7) + colr_enum(17) + cdef({{0, 1}, {1, 0}})},
      {"alpha+grey", LORQ_CLRSPC_SGRAY, {{8, 0, A}, {8, 0, R}},
       ihdr(5, 7, 2, 7) + colr_enum(17) + cdef({{1, 0}, {0, 1}})},
      // Two components of an RGB image: a definition is needed; the third
      // colour type has no association in RGB and is left unspecified.
      {"rg", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, LORQ_IMAGE_CT_COLOR(3)}},
       ihdr(5, 7, 2, 7) + colr_enum(16) + cdef({{0, 1}, {0xffff, 0xffff}})},
      {"mixed depths", LORQ_CLRSPC_SRGB, {{8, 0, R}, {12, 0, G}, {12, 1, B}},
       ihdr(5, 7, 3, 255) + box("bpcc", u8(0x07) + u8(0x0b) + u8(0x8b)) + colr_enum(16)},
      // A component of no known type is unspecified, not a colour.
      {"rgb+unknown+alpha", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}, {8, 0, U}, {8, 0, A}},
       ihdr(5, 7, 5, 7) + colr_enum(16) + cdef({{0, 1}, {0, 2}, {0, 3}, {0xffff, 0xffff}, {1, 0}})},
      // A generic space without a profile (one channel taken out of a
      // colour image, say) is stated as its family's standard space.
      {"generic grey", LORQ_CLRSPC_GENGRAY, {{8, 0, R}}, ihdr(5, 7, 1, 7) + colr_enum(17)},
      {"generic rgb", LORQ_CLRSPC_GENRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}}, ihdr(5, 7, 3, 7) + colr_enum(16)},
      // An unknown space: three leading components of one geometry are
      // RGB, fewer are grey, the rest unspecified or opacity.
      {"unknown, 8 components", LORQ_CLRSPC_UNKNOWN, std::vector<Cmpt>(8, {8, 0, U}),
       ihdr(5, 7, 8, 7) + colr_enum(16) +
           cdef({{0, 1}, {0, 2}, {0, 3}, {0xffff, 0xffff}, {0xffff, 0xffff}, {0xffff, 0xffff}, {0xffff, 0xffff},
                 {0xffff, 0xffff}})},
      {"unknown, 2 components", LORQ_CLRSPC_UNKNOWN, {{8, 0, U}, {8, 0, A}},
       ihdr(5, 7, 2, 7) + colr_enum(17) + cdef({{0, 1}, {1, 0}})},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Width 7 and height 5 differ, so an encoder that swapped the two would not match ihdr(5, 7,
    // ...).
    ImagePtr im = make_image(7, 5, k.cmpts, k.clrspc);
    ASSERT_NE(im, nullptr);
    int rc;
    std::string got = putboxes(im.get(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, sig_ftyp + box("jp2h", k.jp2h) + jp2c_header);
  }
  // An 8-bit sRGB image has 85 bytes of boxes, which the code-stream
  // encoder is told.
  ImagePtr im = make_image(7, 5, cases[0].cmpts, LORQ_CLRSPC_SRGB);
  int rc;
  // 85 is 12 for the signature box, 20 for ftyp, 45 for jp2h (8 of header, 22 of ihdr, 15 of colr)
  // and 8 for the jp2c header. With a single depth and the standard component order there is
  // neither a bpcc nor a cdef box.
  EXPECT_EQ(putboxes(im.get(), &rc).size(), 85u);
  std::string file = encode_bytes(im.get(), nullptr, &rc);
  ASSERT_EQ(rc, 0);
  // The boxes are written once more after the encoding, which shows that encoding the image leaves
  // its header as it was. Right behind them the code stream has to begin with its SOC and SIZ
  // markers, FF4F and FF51.
  EXPECT_EQ(file.substr(0, 85), putboxes(im.get(), &rc));
  EXPECT_EQ(file.substr(85, 4), std::string("\xff\x4f\xff\x51", 4));
}

TEST(Jp2EncBoxes, CodeStreamOptions) {
  struct Case {
    const char *opts;
    unsigned long overhead;
    // The overhead goes on a line of its own after the caller's options, and the newline in front
    // of it is there even when the options are null or empty.
    const char *want;
  } cases[] = {
      {"rate=0.1", 85, "rate=0.1\n_jp2overhead=85\n"},
      {nullptr, 85, "\n_jp2overhead=85\n"},
      {"", 4294967295ul, "\n_jp2overhead=4294967295\n"},
  };
  for (const Case &k : cases) {
    // The returned text belongs to the caller and is freed with lorq_free; the smart pointer does
    // so even when an assertion leaves the test early.
    std::unique_ptr<char, void (*)(void *)> s(jp2_enc_mkopts(k.opts, k.overhead), lorq_free);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s.get(), k.want);
  }
  // A long option text is carried whole.
  std::string longopts(5000, 'x');
  std::unique_ptr<char, void (*)(void *)> s(jp2_enc_mkopts(longopts.c_str(), 7), lorq_free);
  EXPECT_EQ(std::string(s.get()), longopts + "\n_jp2overhead=7\n");
}

TEST(Jp2EncBoxes, RefusedImages) {
  struct Case {
    const char *name;
    lorq_clrspc_t clrspc;
  } cases[] = {
      {"Lab", LORQ_CLRSPC_CIELAB},
      {"XYZ", LORQ_CLRSPC_CIEXYZ},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Three 8-bit colour components are accepted when the image is sRGB, so the colour space alone
    // is the cause of the refusal.
    ImagePtr im = make_image(4, 4, {{8, 0, R}, {8, 0, G}, {8, 0, B}}, k.clrspc);
    ASSERT_NE(im, nullptr);
    int rc;
    std::string out, err;
    rc = lorqtest::encode_with(jp2_encode, im.get(), nullptr, &out, &err);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, std::string("error: JP2 output needs a grey, RGB or YCbCr image (the image's colour space is ") +
                       lorq_clrspc_name(k.clrspc) + ")\n");
  }
}

// ---------------------------------------------------------------------------
// Embedded ICC profiles

// An image in a generic colour space carries its profile in the file; the
// decoded image has the same profile, and encoding that image again
// writes the same header.
TEST(Jp2EncIcc, ProfileRoundTrips) {
  // builtin picks the profile and clrspc the generic space of the same family. The image has to be
  // in the generic space: ExactBytes shows that sRGB and grey images are written as an enumerated
  // value, and here the profile itself must appear in the colr box.
  struct Case {
    const char *name;
    lorq_clrspc_t builtin;  // the ICC profile used
    lorq_clrspc_t clrspc;   // the image's colour space
    std::vector<Cmpt> cmpts;
  } cases[] = {
      {"rgb", LORQ_CLRSPC_SRGB, LORQ_CLRSPC_GENRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}}},
      {"grey", LORQ_CLRSPC_SGRAY, LORQ_CLRSPC_GENGRAY, {{10, 0, R}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ImagePtr im = make_image(9, 6, k.cmpts, k.clrspc);
    ASSERT_NE(im, nullptr);
    lorq_iccprof_t *icc = lorq_iccprof_createfromclrspc(k.builtin);
    ASSERT_NE(icc, nullptr);
    lorq_cmprof_t *prof = lorq_cmprof_createfromiccprof(icc);
    const std::string iccbytes = saved_icc(icc);
    lorq_iccprof_destroy(icc);
    ASSERT_NE(prof, nullptr);
    lorq_image_setcmprof(im.get(), prof);
    ASSERT_FALSE(iccbytes.empty());

    int rc;
    std::string boxes = putboxes(im.get(), &rc);
    ASSERT_EQ(rc, 0);
    // After method 2 and two zero bytes the profile fills the rest of the box, which is therefore
    // 11 bytes longer than the profile.
    const std::string colr = box("colr", u8(2) + u8(0) + u8(0) + iccbytes);
    const unsigned nc = static_cast<unsigned>(k.cmpts.size());
    // The depth byte is taken from the first component, which is enough because the components in
    // a row share one depth; the 10-bit grey image gives 9.
    EXPECT_EQ(boxes, sig_ftyp + box("jp2h", ihdr(6, 9, nc, k.cmpts[0].prec - 1) + colr) + jp2c_header);

    std::string file = encode_bytes(im.get(), nullptr, &rc);
    ASSERT_EQ(rc, 0);
    std::string err;
    ImagePtr back = decode_bytes(file, &err);
    ASSERT_NE(back, nullptr) << err;
    EXPECT_EQ(lorq_image_clrspc(back.get()), k.clrspc);
    ASSERT_NE(lorq_image_cmprof(back.get()), nullptr);
    EXPECT_EQ(saved_icc_of(lorq_image_cmprof(back.get())), iccbytes);
    expect_same_image(back.get(), im.get());

    std::string again = putboxes(back.get(), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(again, boxes);
  }
}

// ---------------------------------------------------------------------------
// Whole files

// Images built here decode with our decoder to themselves, with their
// colour space and component types.
TEST(Jp2EncFile, LosslessRoundTrip) {
  struct Case {
    const char *name;
    lorq_clrspc_t clrspc;
    std::vector<Cmpt> cmpts;
    std::vector<int> types;  // after decoding
  } cases[] = {
      {"rgb8", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}}, {R, G, B}},
      {"rgba8", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}, {8, 0, A}}, {R, G, B, A}},
      {"grey16", LORQ_CLRSPC_SGRAY, {{16, 0, R}}, {R}},
      {"grey+alpha", LORQ_CLRSPC_SGRAY, {{8, 0, R}, {8, 0, A}}, {R, A}},
      {"bgr", LORQ_CLRSPC_SRGB, {{8, 0, B}, {8, 0, G}, {8, 0, R}}, {B, G, R}},
      {"mixed depths", LORQ_CLRSPC_SRGB, {{8, 0, R}, {12, 0, G}, {12, 1, B}}, {R, G, B}},
      {"sycc", LORQ_CLRSPC_SYCBCR, {{8, 0, R}, {8, 0, G}, {8, 0, B}}, {R, G, B}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ImagePtr im = make_image(33, 21, k.cmpts, k.clrspc);
    ASSERT_NE(im, nullptr);
    int rc;
    // Null options have to mean lossless, or the comparison of samples at the end would fail. The
    // size of 33 by 21 is odd in both directions, so the halving in the wavelet transform leaves
    // parts of unequal size.
    std::string file = encode_bytes(im.get(), nullptr, &rc);
    ASSERT_EQ(rc, 0);
    std::string err;
    ImagePtr back = decode_bytes(file, &err);
    ASSERT_NE(back, nullptr) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(lorq_image_clrspc(back.get()), k.clrspc);
    ASSERT_EQ(lorq_image_numcmpts(back.get()), static_cast<int>(k.types.size()));
    std::vector<int> types;
    for (int c = 0; c < lorq_image_numcmpts(back.get()); ++c) types.push_back(lorq_image_cmpttype(back.get(), c));
    // The order counts: the bgr row must come back as B, G, R, with the components where they were
    // and their types telling the colours apart.
    EXPECT_EQ(types, k.types);
    expect_same_image(back.get(), im.get());
  }
}

std::string make_pnm(int w, int h, int nc, int maxval) {
  std::string s = std::string(nc == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n" +
                  std::to_string(maxval) + "\n";
  unsigned seed = 99;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < nc; ++c) {
        seed = seed * 1103515245u + 12345u;
        // Two ramps, an offset per component and noise of 0 to 39, wrapped into 0..maxval. In the
        // 71 by 45 grey picture with maxval 255, x = 70 and y = 44 give 251 + 83 = 334 plus noise,
        // which wraps to 78 plus noise.
        long v = (static_cast<long>(x) * maxval / w + static_cast<long>(y) * maxval / (3 * h) + c * maxval / 4 +
                  static_cast<long>((seed >> 16) % 40)) %
                 (maxval + 1);
        // PNM stores samples in two bytes when maxval is above 255, high byte first, which is the
        // order that u16 produces.
        s += maxval > 255 ? u16(static_cast<unsigned>(v)) : u8(static_cast<unsigned>(v));
      }
  return s;
}

// The transcoder writes JP2 files, lossless and at a rate, that our decoder
// and OpenJPEG read alike; a rate limits the size of the whole file.
TEST(Jp2EncFile, TranscoderAndPeers) {
  lorq_init();
  struct Case {
    const char *name;
    std::string src;  // a PNM file
  } cases[] = {
      {"photo", lorqtest::testdata("images/bretagne1.ppm")},
      {"grey", ""},
      {"rgb16", ""},
  };
  lorqtest::write_file(lorqtest::scratch_path("grey.pgm"), make_pnm(71, 45, 1, 255));
  lorqtest::write_file(lorqtest::scratch_path("rgb16.ppm"), make_pnm(50, 37, 3, 65535));
  // The two generated sources are filled in by position, so the rows of cases have to stay in this
  // order.
  cases[1].src = lorqtest::scratch_path("grey.pgm");
  cases[2].src = lorqtest::scratch_path("rgb16.ppm");
  const bool peer = lorqtest::have_tool("opj_decompress") && lorqtest::have_tool("opj_dump");
  std::string skipped;
  if (!peer) skipped += "peer tools opj_decompress/opj_dump not installed; ";
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (k.src.empty()) {
      skipped += "test data images/bretagne1.ppm not found; ";
      continue;
    }
    ImagePtr in = decode_file(k.src);
    ASSERT_NE(in, nullptr);
    const std::string ext = lorq_image_numcmpts(in.get()) == 1 ? ".pgm" : ".ppm";
    for (const char *opts : {"", "rate=0.1"}) {
      SCOPED_TRACE(opts);
      const bool lossless = !*opts;
      const std::string jp2 = lorqtest::scratch_path(std::string(k.name) + (lossless ? "" : "-r") + ".jp2");
      std::vector<std::string> args = {"-f", k.src, "-F", jp2};
      if (!lossless) args.insert(args.end(), {"-O", opts});
      lorqtest::RunResult r = lorqtest::run_program("lorq", args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      const std::string file = lorqtest::read_file(jp2);
      if (!lossless) {
        // The limit covers the boxes too, which is why the code-stream encoder is told their size.
        // The 71 by 45 grey picture has 3195 one-byte samples, so its file may take 319 bytes, 85
        // of them boxes.
        EXPECT_LE(static_cast<double>(file.size()), 0.1 * lorq_image_rawsize(in.get()));
      }
      ImagePtr ours = decode_file(jp2);
      ASSERT_NE(ours, nullptr);
      // At a rate the samples may differ from the source, so the source is compared only in the
      // lossless run. The comparison with OpenJPEG further down is against our own decoding and
      // serves both runs.
      if (lossless) expect_same_image(ours.get(), in.get());
      if (!peer) continue;
      EXPECT_EQ(lorqtest::run_shell("opj_dump -i " + jp2 + " >/dev/null 2>&1"), 0);
      const std::string opj = lorqtest::scratch_path(std::string(k.name) + (lossless ? "" : "-r") + "-opj" + ext);
      ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + jp2 + " -o " + opj + " >/dev/null 2>&1"), 0);
      ImagePtr theirs = decode_file(opj);
      ASSERT_NE(theirs, nullptr);
      expect_same_image(theirs.get(), ours.get());
    }
  }
  // The skip comes last, so a missing tool or picture does not stop the checks that can run
  // without it. A failure recorded earlier still makes the test fail and not count as skipped.
  if (!skipped.empty()) GTEST_SKIP() << skipped << "the rest was checked";
}

// Images of more components than their colour space has, or of an unknown
// colour space, are written so that our decoder, OpenJPEG and Grok all read
// every component back.
TEST(Jp2EncFile, EveryComponentReadBack) {
  lorq_init();
  struct Case {
    const char *name;
    lorq_clrspc_t clrspc;
    std::vector<Cmpt> cmpts;
    lorq_clrspc_t back;      // the colour space read back
    std::vector<int> types;  // the component types read back
    const char *err;         // what the encoder says
  } cases[] = {
      {"srgb+5",
       LORQ_CLRSPC_SRGB,
       {{8, 0, R}, {8, 0, G}, {8, 0, B}, {8, 0, U}, {8, 0, U}, {8, 0, U}, {8, 0, U}, {8, 0, U}},
       LORQ_CLRSPC_SRGB, {R, G, B, U, U, U, U, U}, ""},
      {"unknown8", LORQ_CLRSPC_UNKNOWN, std::vector<Cmpt>(8, {8, 0, U}), LORQ_CLRSPC_SRGB, {R, G, B, U, U, U, U, U},
       "warning: inaccurate color\n"},
      {"unknown2", LORQ_CLRSPC_UNKNOWN, {{8, 0, U}, {8, 0, U}}, LORQ_CLRSPC_SGRAY, {R, U},
       "warning: inaccurate color\n"},
      {"unknown5+alpha", LORQ_CLRSPC_UNKNOWN, {{8, 0, U}, {8, 0, U}, {8, 0, U}, {8, 0, U}, {8, 0, A}},
       LORQ_CLRSPC_SRGB, {R, G, B, U, A}, "warning: inaccurate color\n"},
      {"generic-grey", LORQ_CLRSPC_GENGRAY, {{8, 0, R}}, LORQ_CLRSPC_SGRAY, {R}, ""},
  };
  std::string skipped;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ImagePtr im = make_image(29, 17, k.cmpts, k.clrspc);
    ASSERT_NE(im, nullptr);
    std::string file, err;
    ASSERT_EQ(lorqtest::encode_with(jp2_encode, im.get(), nullptr, &file, &err), 0) << err;
    EXPECT_EQ(err, k.err);
    // The same string now takes the decoder's messages, which have to replace its old text: in the
    // unknown rows it still holds the encoder's warning before this call.
    ImagePtr back = decode_bytes(file, &err);
    ASSERT_NE(back, nullptr) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(lorq_image_clrspc(back.get()), k.back);
    std::vector<int> types;
    for (int c = 0; c < lorq_image_numcmpts(back.get()); ++c) types.push_back(lorq_image_cmpttype(back.get(), c));
    EXPECT_EQ(types, k.types);
    expect_same_image(back.get(), im.get());

    // The peers' raw output holds the components one after another.
    std::string planes;
    // One byte per sample is enough, since the components in this table are 8-bit.
    for (int c = 0; c < lorq_image_numcmpts(im.get()); ++c)
      for (long v : cmpt_samples(im.get(), c)) planes.push_back(static_cast<char>(v));
    const std::string jp2 = lorqtest::scratch_path(std::string(k.name) + "-all.jp2");
    lorqtest::write_file(jp2, file);
    for (const char *peer : {"opj_decompress", "grk_decompress"}) {
      if (!lorqtest::have_tool(peer)) {
        skipped += std::string(peer) + " not installed; ";
        continue;
      }
      const std::string out = lorqtest::scratch_path(std::string(k.name) + "-" + peer + ".raw");
      ASSERT_EQ(lorqtest::run_shell(std::string(peer) + " -i " + jp2 + " -o " + out + " >/dev/null 2>&1"), 0) << peer;
      EXPECT_TRUE(lorqtest::read_file(out) == planes) << peer;
    }
  }

  // One component taken out of a colour image by the transcoder becomes an
  // enumerated greyscale file.
  const std::string ppm = lorqtest::scratch_path("cmptno.ppm");
  lorqtest::write_file(ppm, make_pnm(31, 19, 3, 255));
  ImagePtr src = decode_file(ppm);
  ASSERT_NE(src, nullptr);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE("component " + std::to_string(c));
    const std::string jp2 = lorqtest::scratch_path("cmptno" + std::to_string(c) + ".jp2");
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", ppm, "--cmptno", std::to_string(c), "-F", jp2});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string file = lorqtest::read_file(jp2);
    // The search is for the whole 15-byte box with colour space 17, so an sRGB box or an embedded
    // profile would not match.
    EXPECT_NE(file.find(colr_enum(17)), std::string::npos);
    ImagePtr back = decode_file(jp2);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(back.get()), 1);
    EXPECT_EQ(lorq_image_clrspc(back.get()), LORQ_CLRSPC_SGRAY);
    EXPECT_TRUE(cmpt_samples(back.get(), 0) == cmpt_samples(src.get(), c));
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped << "the rest was checked";
}

// OpenJPEG takes the opacity component as alpha (it writes a PNG with an
// alpha channel) and reads its samples as ours.
TEST(Jp2EncFile, OpacityReadByPeer) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  lorq_init();
  struct Case {
    const char *name;
    lorq_clrspc_t clrspc;
    std::vector<Cmpt> cmpts;
    int pngtype;  // PNG colour type with alpha
  } cases[] = {
      {"rgba", LORQ_CLRSPC_SRGB, {{8, 0, R}, {8, 0, G}, {8, 0, B}, {8, 0, A}}, 6},
      {"greya", LORQ_CLRSPC_SGRAY, {{8, 0, R}, {8, 0, A}}, 4},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ImagePtr im = make_image(40, 30, k.cmpts, k.clrspc);
    ASSERT_NE(im, nullptr);
    int rc;
    const std::string jp2 = lorqtest::scratch_path(std::string(k.name) + ".jp2");
    // The rate makes the coding lossy, so further down OpenJPEG's samples are held against our
    // decoding and not against im.
    lorqtest::write_file(jp2, encode_bytes(im.get(), "rate=0.5", &rc));
    ASSERT_EQ(rc, 0);
    const std::string base = lorqtest::scratch_path(std::string(k.name) + "-opj");
    ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + jp2 + " -o " + base + ".pgx >/dev/null 2>&1"), 0);
    ImagePtr ours = decode_bytes(lorqtest::read_file(jp2));
    ASSERT_NE(ours, nullptr);
    const int nc = static_cast<int>(k.cmpts.size());
    ASSERT_EQ(lorq_image_numcmpts(ours.get()), nc);
    EXPECT_EQ(lorq_image_cmpttype(ours.get(), nc - 1), A);
    for (int c = 0; c < nc; ++c) {
      // For PGX output OpenJPEG writes a file per component and adds the number to the name, so
      // greya gives greya-opj_0.pgx and greya-opj_1.pgx.
      ImagePtr theirs = decode_file(base + "_" + std::to_string(c) + ".pgx");
      ASSERT_NE(theirs, nullptr) << "component " << c;
      EXPECT_TRUE(cmpt_samples(theirs.get(), 0) == cmpt_samples(ours.get(), c)) << "component " << c;
    }
    // PNG output is optional in OpenJPEG builds.
    if (lorqtest::run_shell("opj_decompress -i " + jp2 + " -o " + base + ".png >/dev/null 2>&1") == 0) {
      const std::string png = lorqtest::read_file(base + ".png");
      // The colour type is byte 25: before it come 8 bytes of signature, 8 of chunk length and
      // type, 4 each of width and height, and one of bit depth. So at least 26 bytes have to be
      // there.
      ASSERT_GE(png.size(), 26u);
      EXPECT_EQ(png.substr(12, 4), "IHDR");
      EXPECT_EQ(png[25], k.pngtype);
    }
  }
}

}  // namespace
