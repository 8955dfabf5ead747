// BMP codec: decoding of hand-made files, damaged and unsupported headers,
// the encoder's output, round trips, and interoperability with ImageMagick
// and the reference files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bmp/bmp_cod.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;
using lorqtest::make_image;

const std::string banner =
    "THE BMP FORMAT IS NOT FULLY SUPPORTED!\n"
    "THAT IS, THE LORQ SOFTWARE CANNOT DECODE ALL TYPES OF BMP DATA.\n"
    "IF YOU HAVE ANY PROBLEMS, PLEASE TRY CONVERTING YOUR IMAGE DATA\n"
    "TO THE PNM FORMAT, AND USING THIS FORMAT INSTEAD.\n";

ImagePtr decode(const std::string &data, std::string *err = nullptr, const char *opts = nullptr) {
  return lorqtest::decode_with(bmp_decode, data, err, opts);
}

int encode(lorq_image_t *im, const char *opts, std::string *out, std::string *err = nullptr) {
  return lorqtest::encode_with(bmp_encode, im, opts, out, err);
}

// Interleaved 8-bit samples of all components, as ImageMagick's gray: or
// rgb: output gives them (grey expanded to three channels when `asrgb`).
std::string raw_dump(lorq_image_t *im, bool asrgb = false) {
  int n = lorq_image_numcmpts(im);
  std::vector<std::vector<long>> v;
  for (int k = 0; k < n; ++k) v.push_back(cmpt_samples(im, k));
  std::string s;
  for (size_t i = 0; i < v[0].size(); ++i)
    for (int k = 0; k < (asrgb && n == 1 ? 3 : n); ++k) s.push_back(static_cast<char>(v[n == 1 ? 0 : k][i]));
  return s;
}

void put(std::string &s, int n, uint32_t v) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t get(const std::string &s, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// A BMP file put together field by field.  `rows` are the stored rows in
// file order, already padded; off = 0 means right behind the palette.
struct BmpFile {
  int32_t width = 1, height = 1;
  int depth = 24, planes = 1, enctype = 0, len = 40, reserved = 0;
  static constexpr int64_t kAuto = INT64_MIN;
  int64_t numcolors = kAuto;  // kAuto: the palette's size
  uint32_t off = 0;
  std::vector<uint32_t> palette;  // 0x00RRGGBB
  std::string gapdata, rows;

  std::string bytes() const {
    std::string info;
    put(info, 4, static_cast<uint32_t>(len));
    put(info, 4, static_cast<uint32_t>(width));
    put(info, 4, static_cast<uint32_t>(height));
    put(info, 2, static_cast<uint32_t>(planes));
    put(info, 2, static_cast<uint32_t>(depth));
    put(info, 4, static_cast<uint32_t>(enctype));
    put(info, 4, static_cast<uint32_t>(rows.size()));
    put(info, 4, 2835);
    put(info, 4, 2835);
    put(info, 4, static_cast<uint32_t>(numcolors == kAuto ? static_cast<int64_t>(palette.size()) : numcolors));
    put(info, 4, 0);
    if (len > 40) info.append(static_cast<size_t>(len - 40), '\0');
    for (uint32_t e : palette) put(info, 4, e);
    const uint32_t o = off ? off : static_cast<uint32_t>(14 + info.size() + gapdata.size());
    std::string s = "BM";
    put(s, 4, static_cast<uint32_t>(o + rows.size()));
    put(s, 2, static_cast<uint32_t>(reserved));
    put(s, 2, 0);
    put(s, 4, o);
    return s + info + gapdata + rows;
  }
};

std::vector<uint32_t> grey_palette(int n = 256) {
  std::vector<uint32_t> p;
  for (int i = 0; i < n; ++i) p.push_back(static_cast<uint32_t>(i) * 0x010101u);
  return p;
}

// ---- Decoding ----

TEST(BmpDecode, PaletteImages) {
  // Width 5: rows of 5 index bytes and 3 padding bytes, bottom row first.
  BmpFile f;
  f.width = 5;
  f.height = 2;
  f.depth = 8;
  f.palette = grey_palette();
  f.palette[7] = 0x00706050;  // a gap in the grey ramp that no pixel uses here
  f.rows = std::string("\x01\x02\x03\x04\x05\xee\xee\xee", 8) + std::string("\x0a\x0b\x0c\x0d\xff\xee\xee\xee", 8);
  for (bool grey : {true, false}) {
    SCOPED_TRACE(grey ? "grey palette" : "one coloured entry");
    if (grey) f.palette[7] = 7 * 0x010101u;
    else f.palette[7] = 0x00706050;
    std::string err;
    ImagePtr im = decode(f.bytes(), &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, banner);
    ASSERT_EQ(lorq_image_numcmpts(im.get()), grey ? 1 : 3);
    EXPECT_EQ(lorq_image_clrspc(im.get()), grey ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB);
    EXPECT_EQ(lorq_image_cmptwidth(im.get(), 0), 5);
    EXPECT_EQ(lorq_image_cmptheight(im.get(), 0), 2);
    EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), 8);
    for (int k = 0; k < lorq_image_numcmpts(im.get()); ++k) {
      EXPECT_EQ(lorq_image_cmpttype(im.get(), k), k);
      EXPECT_EQ(cmpt_samples(im.get(), k), (std::vector<long>{10, 11, 12, 13, 255, 1, 2, 3, 4, 5}));
    }
  }

  // Indices beyond a short palette are grey levels of their own value.
  f.width = 3;
  f.height = 1;
  f.palette = {0x00112233, 0x00445566};
  f.rows = std::string("\x01\x00\xc8\x00", 4);
  ImagePtr im = decode(f.bytes());
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{0x44, 0x11, 200}));
  EXPECT_EQ(cmpt_samples(im.get(), 1), (std::vector<long>{0x55, 0x22, 200}));
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{0x66, 0x33, 200}));

  // Without a palette every index is a grey level.
  f.palette.clear();
  im = decode(f.bytes());
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 1);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{1, 0, 200}));

  // A colour count of 0 with a full palette behind the header: the palette
  // is used, as other readers do.
  f.palette = grey_palette();
  f.palette[200] = 0x00010203;
  f.numcolors = 0;
  im = decode(f.bytes());
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{1, 0, 3}));

  // More entries than an 8-bit index reaches: the extra ones are passed over.
  f.numcolors = BmpFile::kAuto;
  f.palette = grey_palette();
  f.palette.resize(300, 0x00ff0000);
  im = decode(f.bytes());
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 1);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{1, 0, 200}));
}

TEST(BmpDecode, ColourImagesAndRowOrder) {
  // Width 5 at 24 bits: 15 bytes per row plus 1 of padding.
  BmpFile f;
  f.width = 5;
  f.height = 3;
  std::string rows;
  for (int k = 0; k < 3; ++k) {
    for (int x = 0; x < 5; ++x) {
      rows.push_back(static_cast<char>(100 + 10 * k + x));  // blue
      rows.push_back(static_cast<char>(50 + 10 * k + x));   // green
      rows.push_back(static_cast<char>(10 * k + x));        // red
    }
    rows.push_back('\x7f');
  }
  f.rows = rows;
  for (bool topdown : {false, true}) {
    SCOPED_TRACE(topdown ? "top-down" : "bottom-up");
    f.height = topdown ? -3 : 3;
    ImagePtr im = decode(f.bytes());
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
    EXPECT_EQ(lorq_image_cmptheight(im.get(), 0), 3);
    std::vector<long> red = cmpt_samples(im.get(), 0), grn = cmpt_samples(im.get(), 1), blu = cmpt_samples(im.get(), 2);
    for (int y = 0; y < 3; ++y) {
      const int k = topdown ? y : 2 - y;  // stored row of image row y
      for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(red[y * 5 + x], 10 * k + x);
        EXPECT_EQ(grn[y * 5 + x], 50 + 10 * k + x);
        EXPECT_EQ(blu[y * 5 + x], 100 + 10 * k + x);
      }
    }
  }

  // Unknown data between the palette and the pixels is skipped; a palette
  // on a 24-bit file is read and not used; options are ignored.
  f.height = 3;
  f.palette = {0x00ffffff};
  f.gapdata = "junk";
  std::string err;
  ImagePtr im = decode(f.bytes(), &err, "foo=1");
  ASSERT_NE(im, nullptr) << err;
  EXPECT_EQ(err, "warning: ignoring BMP decoder options\n" + banner + "skipping unknown data in BMP file\n");
  EXPECT_EQ(cmpt_samples(im.get(), 0)[0], 20);
}

TEST(BmpDecode, BadAndUnsupportedFilesFail) {
  auto base = [] {
    BmpFile f;
    f.width = 2;
    f.height = 2;
    f.rows = std::string(16, '\x01');
    return f;
  };
  struct Case {
    const char *what;
    std::string data;
    std::string msg;  // the last line printed
  };
  std::vector<Case> cases;
  auto add = [&](const char *what, auto change, const std::string &msg) {
    BmpFile f = base();
    change(f);
    cases.push_back({what, f.bytes(), msg});
  };
  add("header length 56", [](BmpFile &f) { f.len = 56; }, "cannot get info\n");
  add("header length 124", [](BmpFile &f) { f.len = 124; }, "cannot get info\n");
  add("run-length 8", [](BmpFile &f) { f.enctype = 1; f.depth = 8; },
      "unsupported BMP encoding\ncannot get info\n");
  add("bit fields", [](BmpFile &f) { f.enctype = 3; f.depth = 16; },
      "unsupported BMP encoding\ncannot get info\n");
  add("depth 16", [](BmpFile &f) { f.depth = 16; }, "error: unsupported BMP encoding\n");
  add("depth 32", [](BmpFile &f) { f.depth = 32; }, "error: unsupported BMP encoding\n");
  add("depth 4", [](BmpFile &f) { f.depth = 4; }, "error: unsupported BMP encoding\n");
  add("two planes", [](BmpFile &f) { f.planes = 2; }, "error: unsupported BMP encoding\n");
  add("reserved field", [](BmpFile &f) { f.reserved = 1; }, "error: unsupported BMP encoding\n");
  add("zero width", [](BmpFile &f) { f.width = 0; }, "cannot get info\n");
  add("negative width", [](BmpFile &f) { f.width = -2; }, "cannot get info\n");
  add("height of -2^31", [](BmpFile &f) { f.height = INT32_MIN; }, "cannot get info\n");
  add("zero planes", [](BmpFile &f) { f.planes = 0; }, "cannot get info\n");
  add("negative colour count", [](BmpFile &f) { f.numcolors = -5; }, "cannot get info\n");
  add("palette cut short", [](BmpFile &f) { f.numcolors = 1000000; f.off = 54 + 4000000; },
      "cannot get info\n");
  add("offset inside the palette", [](BmpFile &f) { f.palette = {0, 0}; f.off = 58; },
      "error: possibly bad bitmap offset?\n");
  add("offset beyond the end", [](BmpFile &f) { f.off = 100000; },
      "skipping unknown data in BMP file\nerror: image data truncated\n");
  add("rows cut short", [](BmpFile &f) { f.rows.resize(15); }, "error: image data truncated\n");
  add("huge size, no data", [](BmpFile &f) { f.width = INT32_MAX; f.height = -INT32_MAX; f.rows.clear(); },
      "error: image data truncated\n");
  std::string good = base().bytes();
  cases.push_back({"not BM", "BA" + good.substr(2), "cannot get header\n"});
  cases.push_back({"header cut short", good.substr(0, 10), "cannot get header\n"});
  cases.push_back({"info cut short", good.substr(0, 40), "cannot get info\n"});

  ASSERT_NE(decode(good), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    ASSERT_GE(err.size(), c.msg.size());
    EXPECT_EQ(err.substr(err.size() - c.msg.size()), c.msg);
    // Through the transcoder's standard input (a pipe, so no length check
    // up front): the same outcome, a message and status 1.
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-T", "pnm"}, c.data);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
}

TEST(BmpCod, Validate) {
  for (const std::string &data : {std::string("BM"), std::string("BMxyz"), std::string("B"), std::string("MB"),
                                 std::string()}) {
    std::string copy = data;
    lorq_stream_t *s = lorq_stream_memopen(copy.data(), static_cast<int>(copy.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(bmp_validate(s), data.substr(0, 2) == "BM" ? 0 : -1) << data;
    // The stream still starts at its first byte.
    for (char ch : data) EXPECT_EQ(lorq_stream_getc(s), static_cast<unsigned char>(ch));
    EXPECT_EQ(lorq_stream_getc(s), -1);
    lorq_stream_close(s);
  }
}

// ---- Encoding ----

TEST(BmpEncode, GreyFileLayout) {
  ImagePtr im = make_image(1, 4, 2, 8, 0, LORQ_CLRSPC_SGRAY, 3);
  std::string out, err;
  ASSERT_EQ(encode(im.get(), nullptr, &out, &err), 0);
  EXPECT_EQ(err, "");
  ASSERT_EQ(out.size(), 1086u);
  EXPECT_EQ(out.substr(0, 2), "BM");
  EXPECT_EQ(get(out, 2, 4), 1086u);
  EXPECT_EQ(get(out, 6, 4), 0u);
  EXPECT_EQ(get(out, 10, 4), 1078u);
  const uint32_t info[] = {40, 4, 2, 1 | (8 << 16), 0, 8, 0, 0, 256, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(out, 14 + 4 * i, 4), info[i]) << "info word " << i;
  for (int i = 0; i < 256; ++i) EXPECT_EQ(get(out, 54 + 4 * i, 4), static_cast<uint32_t>(i) * 0x010101u);
  // Bottom row first.
  std::vector<long> v = cmpt_samples(im.get(), 0);
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(static_cast<unsigned char>(out[1078 + i]), v[(i < 4 ? 4 : 0) + i % 4]) << i;
}

TEST(BmpEncode, ColourFileLayout) {
  // Width 5: 15 bytes of blue, green, red per row and 1 byte of padding.
  ImagePtr im = make_image(3, 5, 2, 8, 0, LORQ_CLRSPC_SRGB, 4);
  std::string out;
  ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
  ASSERT_EQ(out.size(), 54u + 32u);
  EXPECT_EQ(get(out, 10, 4), 54u);
  EXPECT_EQ(get(out, 28, 2), 24u);
  EXPECT_EQ(get(out, 34, 4), 32u);
  EXPECT_EQ(get(out, 46, 4), 0u);
  std::vector<long> r = cmpt_samples(im.get(), 0), g = cmpt_samples(im.get(), 1), b = cmpt_samples(im.get(), 2);
  for (int k = 0; k < 2; ++k) {
    const int y = 1 - k;
    for (int x = 0; x < 5; ++x) {
      const size_t p = 54 + 16 * k + 3 * x;
      EXPECT_EQ(static_cast<unsigned char>(out[p]), b[y * 5 + x]);
      EXPECT_EQ(static_cast<unsigned char>(out[p + 1]), g[y * 5 + x]);
      EXPECT_EQ(static_cast<unsigned char>(out[p + 2]), r[y * 5 + x]);
    }
    EXPECT_EQ(out[54 + 16 * k + 15], '\0');
  }

  // Channels are found by type, not by position.
  ImagePtr sw(lorq_image_copy(im.get()));
  lorq_image_setclrspc(sw.get(), LORQ_CLRSPC_SRGB);
  lorq_image_setcmpttype(sw.get(), 0, LORQ_IMAGE_CT_RGB_B);
  lorq_image_setcmpttype(sw.get(), 2, LORQ_IMAGE_CT_RGB_R);
  std::string out2;
  ASSERT_EQ(encode(sw.get(), nullptr, &out2), 0);
  EXPECT_EQ(static_cast<unsigned char>(out2[54]), r[5]);
  EXPECT_EQ(static_cast<unsigned char>(out2[56]), b[5]);
}

TEST(BmpEncode, RoundTripsOddSizes) {
  for (int ncmpts : {1, 3}) {
    for (int w : {1, 2, 3, 4, 5, 7, 4099}) {
      SCOPED_TRACE(testing::Message() << ncmpts << " components, width " << w);
      ImagePtr im = make_image(ncmpts, w, 3, 8, 0, ncmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, w + ncmpts);
      std::string out;
      ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
      EXPECT_EQ(out.size() % 4, 2u);  // 54 + palette + rows of multiples of 4
      ImagePtr back = decode(out);
      ASSERT_NE(back, nullptr);
      ASSERT_EQ(lorq_image_numcmpts(back.get()), ncmpts);
      EXPECT_TRUE(raw_dump(back.get()) == raw_dump(im.get()));
    }
  }
}

TEST(BmpEncode, Refusals) {
  std::string out, err;
  ImagePtr im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_GENRGB, 1);
  EXPECT_EQ(encode(im.get(), "x=1", &out, &err), 0);
  EXPECT_EQ(err, "warning: ignoring BMP encoder options\nwarning: inaccurate color\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SYCBCR, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: BMP output needs a grey or RGB image (the image's colour space is sYCC)\n"
                 "error: BMP format does not support color space\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SRGB, 1);
  lorq_image_setcmpttype(im.get(), 1, LORQ_IMAGE_CT_OPACITY);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: the image has no green component for BMP output\nerror: missing color component\n");

  const std::string geom =
      "error: BMP output needs unsigned colour components alike in size, precision and sampling, placed at the origin\n"
      "The BMP format cannot be used to represent an image with this geometry.\n";
  im = make_image(1, 2, 2, 8, 1, LORQ_CLRSPC_SGRAY, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);

  lorq_image_cmptparm_t parms[3] = {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}};
  im.reset(lorq_image_create(3, parms, LORQ_CLRSPC_SRGB));
  for (int k = 0; k < 3; ++k) lorq_image_setcmpttype(im.get(), k, k);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);

  lorq_image_cmptparm_t moved = {1, 0, 1, 1, 2, 2, 8, 0};
  im.reset(lorq_image_create(1, &moved, LORQ_CLRSPC_SGRAY));
  lorq_image_setcmpttype(im.get(), 0, 0);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);

  for (int prec : {1, 4, 12, 16}) {
    im = make_image(1, 2, 2, prec, 0, LORQ_CLRSPC_SGRAY, 1);
    EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1) << prec;
    EXPECT_EQ(err, "error: BMP format supports 8-bit samples only\n");
  }
}

// ---- Interoperability with ImageMagick, the reference files and the transcoder ----

const std::string convert = lorqtest::imagemagick("convert");

TEST(BmpPeer, ReferenceFilesDecodeAsImageMagickDoes) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  struct Case {
    const char *name;
    int numcmpts;      // 0: not handled by this codec
    const char *why;   // last line printed when not handled
  } cases[] = {
      {"images/rome.bmp", 3, nullptr},
      {"images/bmp/issue203-32x32-bgr.bmp", 3, nullptr},
      {"images/bmp/issue203-34x34-bgr.bmp", 3, nullptr},
      {"images/bmp/issue203-35x35-bgr.bmp", 3, nullptr},
      {"images/bmp/issue203-32x32-y8.bmp", 1, nullptr},
      {"images/bmp/issue203-8bpp-width1.bmp", 1, nullptr},
      {"images/bmp/issue203-127x64-bgr16.bmp", 0, "unsupported BMP encoding\ncannot get info\n"},
      {"images/bmp/issue203-32x32-bgr-rle4.bmp", 0, "unsupported BMP encoding\ncannot get info\n"},
      {"images/bmp/issue203-32x32-y-rle4.bmp", 0, "unsupported BMP encoding\ncannot get info\n"},
      {"images/bmp/issue203-32x32-bgra.bmp", 0, "cannot get info\n"},
      {"images/bmp/issue203-32x32-bgrx.bmp", 0, "cannot get info\n"},
      {"images/bmp/issue203-33x33-bgr16.bmp", 0, "cannot get info\n"},
      {"images/bmp/issue203-33x33-bgrx16.bmp", 0, "cannot get info\n"},
      {"images/bmp/issue982.bmp", 0, "cannot get info\n"},
  };
  for (const Case &c : cases) {
    LORQ_REQUIRE_DATA(path, c.name);
    SCOPED_TRACE(c.name);
    std::string err;
    ImagePtr im = decode(lorqtest::read_file(path), &err);
    if (!c.numcmpts) {
      EXPECT_EQ(im, nullptr);
      EXPECT_EQ(err, banner + c.why);
      continue;
    }
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    std::string dump;
    ASSERT_EQ(lorqtest::run_shell(convert + " " + path + " -depth 8 rgb:-", &dump), 0);
    EXPECT_TRUE(dump == raw_dump(im.get(), true));
  }
}

TEST(BmpPeer, ImageMagickReadsWhatLorqWrites) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  for (bool colour : {false, true}) {
    for (int w : {1, 6, 37}) {
      SCOPED_TRACE(testing::Message() << (colour ? "colour" : "grey") << " width " << w);
      ImagePtr im =
          make_image(colour ? 3 : 1, w, 9, 8, 0, colour ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, w * 2 + colour);
      std::string file;
      ASSERT_EQ(encode(im.get(), nullptr, &file), 0);
      std::string path = lorqtest::scratch_path("lorq.bmp");
      lorqtest::write_file(path, file);
      std::string dump;
      ASSERT_EQ(lorqtest::run_shell(convert + " " + path + " -depth 8 rgb:-", &dump), 0);
      EXPECT_TRUE(dump == raw_dump(im.get(), true));
    }
  }
}

TEST(BmpPeer, PhotographsRoundTripThroughLorq) {
  for (const char *name : {"images/bretagne1.ppm", "images/cevennes2.ppm"}) {
    LORQ_REQUIRE_DATA(path, name);
    SCOPED_TRACE(name);
    const std::string orig = lorqtest::read_file(path);
    const size_t datasize = 640 * 480 * 3;
    ASSERT_GT(orig.size(), datasize);
    const std::string expect = "P6\n640 480\n255\n" + orig.substr(orig.size() - datasize);
    std::string bmp = lorqtest::scratch_path("photo.bmp"), back = lorqtest::scratch_path("photo.ppm");
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", path, "-F", bmp});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lorqtest::read_file(bmp).size(), 54u + datasize);
    r = lorqtest::run_program("lorq", {"-f", bmp, "-F", back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lorqtest::read_file(back) == expect);
    // The same through standard input and output (a pipe: the format is
    // detected, and no length is known ahead).
    r = lorqtest::run_program("lorq", {"-T", "bmp"}, orig);
    ASSERT_EQ(r.status, 0) << r.err;
    r = lorqtest::run_program("lorq", {"-T", "pnm"}, r.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expect);
  }
}

}  // namespace
