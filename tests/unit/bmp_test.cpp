// BMP codec: decoding of hand-made files, damaged and unsupported headers,
// the encoder's output, round trips, and interoperability with ImageMagick
// and the reference files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/lorq_imgprof.h"
#include "bmp/bmp_cod.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;
using lorqtest::make_image;

// The text expected ahead of the error for kinds of BMP that are recognised but not decoded; the
// refused helper further down puts it in front of its messages.
const std::string banner =
    "THE BMP FORMAT IS NOT FULLY SUPPORTED!\n"
    "THAT IS, THE LORQ SOFTWARE CANNOT DECODE ALL TYPES OF BMP DATA.\n"
    "IF YOU HAVE ANY PROBLEMS, PLEASE TRY CONVERTING YOUR IMAGE DATA\n"
    "TO THE PNM FORMAT, AND USING THIS FORMAT INSTEAD.\n";

// Reads from a memory stream; tests that also want a source that cannot seek call
// lorqtest::decode_with directly.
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
  // With one component, index 0 is used for each output channel, so a grey sample 9 becomes 9 9 9
  // when asrgb is set. The components must have equally many samples, as the first one sets the
  // count.
  for (size_t i = 0; i < v[0].size(); ++i)
    for (int k = 0; k < (asrgb && n == 1 ? 3 : n); ++k) s.push_back(static_cast<char>(v[n == 1 ? 0 : k][i]));
  return s;
}

// Appends the low n bytes of v, least significant first, the byte order of BMP fields: n = 2 and v
// = 0x0102 give 02 01. Negative sizes are cast by the callers and so come out in two's complement.
void put(std::string &s, int n, uint32_t v) {
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The reverse of put, starting from the most significant byte at pos + n - 1. There is no bounds
// check, so callers make sure of the string's length first.
uint32_t get(const std::string &s, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// A BMP file put together field by field.  `rows` are the stored rows in
// file order, already padded; off = 0 means right behind the palette.
// Header length 12 makes an OS/2 1.x header (16-bit sizes, 3-byte palette
// entries); bit fields go into a longer header or after a 40-byte one; the
// colour space and profile fields are those of a 108- or 124-byte header.
struct BmpFile {
  int32_t width = 1, height = 1;
  int depth = 24, planes = 1, enctype = 0, len = 40, reserved = 0;
  // Outside the range of a 32-bit field, so that tests can still write 0 or a negative colour
  // count on purpose.
  static constexpr int64_t kAuto = INT64_MIN;
  int64_t numcolors = kAuto;  // kAuto: the palette's size
  uint32_t off = 0;
  std::vector<uint32_t> palette;  // 0x00RRGGBB
  std::vector<uint32_t> masks;
  uint32_t cstype = 0, profoff = 0, profsize = 0;
  // gapdata goes between the palette and the rows, trailer behind the rows. An automatic offset
  // counts the gap; the file size field leaves the trailer out.
  std::string gapdata, rows, trailer;

  // Builds the information header and palette first, because the pixel offset in the 14-byte file
  // header depends on their length. Nothing is validated: the fields are written as set, even when
  // they contradict each other, which is how the damaged files of the tests are made.
  std::string bytes() const {
    std::string info;
    put(info, 4, static_cast<uint32_t>(len));
    if (len == 12) {
      put(info, 2, static_cast<uint32_t>(width));
      put(info, 2, static_cast<uint32_t>(height));
      put(info, 2, static_cast<uint32_t>(planes));
      put(info, 2, static_cast<uint32_t>(depth));
    } else {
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
      // The fields written so far come to 40 bytes. The masks thus follow a 40-byte header or fill
      // bytes 40 onwards of a longer one, the same place in the file either way.
      for (uint32_t m : masks) put(info, 4, m);
      if (len >= 108) {
        // Absent masks become zeros, which puts the colour space at byte 56 of the header; the
        // second resize puts the profile's offset and size at 112 and 116.
        info.resize(56, '\0');
        put(info, 4, cstype);
        info.resize(112, '\0');
        put(info, 4, profoff);
        put(info, 4, profsize);
      }
      if (static_cast<int>(info.size()) < len) info.resize(static_cast<size_t>(len), '\0');
      // A 108-byte header loses the profile fields again here, as they start at byte 112. Headers
      // of up to 40 bytes are not cut, since masks behind a 40-byte header have to stay.
      if (len > 40 && len < static_cast<int>(info.size())) info.resize(static_cast<size_t>(len));
    }
    // Written low byte first, 0x00RRGGBB becomes blue, green, red and a zero; a 12-byte header
    // leaves the zero out.
    for (uint32_t e : palette) put(info, len == 12 ? 3 : 4, e);
    const uint32_t o = off ? off : static_cast<uint32_t>(14 + info.size() + gapdata.size());
    std::string s = "BM";
    put(s, 4, static_cast<uint32_t>(o + rows.size()));
    put(s, 2, static_cast<uint32_t>(reserved));
    put(s, 2, 0);
    put(s, 4, o);
    return s + info + gapdata + rows + trailer;
  }
};

// The bytes of a string literal, zeros included.
template <size_t N>
std::string bytes_of(const char (&s)[N]) {
  // The length comes from the array, less the literal's terminator. Building a string from a plain
  // char pointer would stop at the first zero byte, and run-length data are full of them.
  return std::string(s, N - 1);
}

// Multiplying by 0x010101 copies the level into all three channels: entry 7 is 0x070707.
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
  // The explicit length of 8 is that of a padded row. The padding is not zero, so padding read as
  // pixels would show up in the samples.
  f.rows = std::string("\x01\x02\x03\x04\x05\xee\xee\xee", 8) + std::string("\x0a\x0b\x0c\x0d\xff\xee\xee\xee", 8);
  for (bool grey : {true, false}) {
    SCOPED_TRACE(grey ? "grey palette" : "one coloured entry");
    // One coloured entry decides between one component and three, even though no pixel refers to
    // it.
    if (grey) f.palette[7] = 7 * 0x010101u;
    else f.palette[7] = 0x00706050;
    std::string err;
    ImagePtr im = decode(f.bytes(), &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), grey ? 1 : 3);
    EXPECT_EQ(lorq_image_clrspc(im.get()), grey ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB);
    EXPECT_EQ(lorq_image_cmptwidth(im.get(), 0), 5);
    EXPECT_EQ(lorq_image_cmptheight(im.get(), 0), 2);
    EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), 8);
    for (int k = 0; k < lorq_image_numcmpts(im.get()); ++k) {
      EXPECT_EQ(lorq_image_cmpttype(im.get(), k), k);
      // The second stored row comes out on top. The three components of the coloured case are
      // expected to be equal, because the entries the pixels do use are grey.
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
  // Index 1 gives 0x44 from 0x00445566, index 0 gives 0x11, and index 200, beyond the two entries,
  // gives 200 in each component.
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
  // Entry 200 is made to differ from its own grey level: a decoder that ignored the palette would
  // return 200 here, not the blue value 3 expected below.
  f.palette[200] = 0x00010203;
  f.numcolors = 0;
  im = decode(f.bytes());
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{1, 0, 3}));

  // More entries than an 8-bit index reaches: the extra ones are passed over.
  f.numcolors = BmpFile::kAuto;
  f.palette = grey_palette();
  // The 44 extra entries are red; if they were taken into account, the image would have three
  // components instead of one.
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
  // Each sample encodes its channel, stored row and column, so a swapped channel or row is visible
  // in the value: green in stored row 2, column 3 is 50 + 20 + 3 = 73. The padding 0x7f is 127,
  // above the largest sample of 124.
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
    // A negative height marks rows stored from the top down; the decoded height is still expected
    // to be 3.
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
  // Both messages are expected in this order, and the decode succeeds in spite of them.
  EXPECT_EQ(err, "warning: ignoring BMP decoder options\nskipping unknown data in BMP file\n");
  // The file is bottom-up again, so the first sample is red from stored row 2: 10 * 2 + 0.
  EXPECT_EQ(cmpt_samples(im.get(), 0)[0], 20);
}

// 1-, 2- and 4-bit indices, leftmost pixel in the high bits, rows padded
// to 4 bytes; the palette of a file without a colour count is as long as
// its depth allows.
TEST(BmpDecode, PackedPaletteDepths) {
  const std::vector<int> idx[2] = {{1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1}};
  for (int depth : {1, 2, 4}) {
    SCOPED_TRACE(depth);
    const int max = (1 << depth) - 1;
    BmpFile f;
    f.width = 11;
    f.height = 2;
    f.depth = depth;
    // Neither grey nor alike, so the image has three components and a wrong index changes the
    // colour. Larger multiples carry from one channel into the next, which does no harm, as the
    // expected samples are read back from these same entries.
    for (int i = 0; i <= max; ++i) f.palette.push_back(0x00102030u * static_cast<uint32_t>(i + 1));
    f.numcolors = 0;
    // Samples of stored row 0 are appended, and those of row 1 are inserted at index x in front of
    // them, which yields the image order with the top row first.
    std::vector<long> expect[3];
    for (int k = 0; k < 2; ++k) {
      std::string row;
      int acc = 0, nbits = 0;
      for (int x = 0; x < 11; ++x) {
        // Turns the 0 and 1 patterns into indices near both ends of the range. At 4 bits the first
        // row starts with 15 and 1, packed as the byte 0xf1.
        const int v = idx[k][x] ? max - x % 2 : x % 3 % (max + 1);
        acc = (acc << depth) | v;
        // Each depth tested divides 8, so a byte fills up exactly and no pixel straddles two
        // bytes.
        if ((nbits += depth) == 8) {
          row.push_back(static_cast<char>(acc));
          acc = nbits = 0;
        }
        // Stored row 0 is the bottom row.
        for (int c = 0; c < 3; ++c)
          expect[c].insert(expect[c].begin() + (k == 0 ? static_cast<long>(expect[c].size()) : x),
                           ((f.palette[v] >> (16 - 8 * c)) & 0xff));
      }
      // Left-aligns an unfinished byte: 11 pixels at 1 bit leave 3 bits, shifted up by 5; at 2
      // bits they leave 6, and at 4 bits 4.
      if (nbits) row.push_back(static_cast<char>(acc << (8 - nbits)));
      // Rows of 2, 3 and 6 bytes for depths 1, 2 and 4 grow to 4, 4 and 8. The filler is not zero,
      // so reading it as pixels would be noticed.
      row.resize(4 * ((row.size() + 3) / 4), '\x5a');
      f.rows += row;
    }
    std::string err;
    ImagePtr im = decode(f.bytes(), &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(cmpt_samples(im.get(), c), expect[c]) << c;
  }
}

// 16 and 32 bits: the default layouts, bit fields in and after the header,
// fields of unequal widths widened to 8 bits, alpha fields as opacity.
TEST(BmpDecode, BitFields) {
  // Masks are listed as red, green, blue and opacity. Colour fields of equal width keep their
  // precision, as 5-5-5 does; with 5-6-5 all three go to 8 bits. There 0x8421 holds 16 of 31, 33
  // of 63 and 1 of 31, which become 132, 134 and 8. In the default 32-bit layout the fourth byte
  // counts as opacity when some pixel has it set, but not in the 124-byte header case, where the
  // opacity mask is zero.
  struct Case {
    const char *what;
    int len, depth, enctype;
    std::vector<uint32_t> masks;
    std::vector<uint32_t> pixels;  // one row
    int numcmpts;
    std::vector<int> precs;
    std::vector<std::vector<long>> expect;  // per component
  } cases[] = {
      {"16 bits, default 5-5-5", 40, 16, 0, {}, {0x7fff, 0x8000 | (3 << 10) | (7 << 5) | 31}, 3, {5, 5, 5},
       {{31, 3}, {31, 7}, {31, 31}}},
      {"16 bits, 5-6-5 after the header", 40, 16, 3, {0xf800, 0x07e0, 0x001f}, {0xffff, 0x8421}, 3, {8, 8, 8},
       {{255, 132}, {255, 134}, {255, 8}}},
      {"16 bits, 5-6-5 in a 52-byte header", 52, 16, 3, {0xf800, 0x07e0, 0x001f}, {0xffff, 0x8421}, 3, {8, 8, 8},
       {{255, 132}, {255, 134}, {255, 8}}},
      {"16 bits, 4-4-4-4 in a 56-byte header", 56, 16, 3, {0x0f00, 0x00f0, 0x000f, 0xf000}, {0x1234, 0xf0a5}, 4,
       {4, 4, 4, 4}, {{2, 0}, {3, 10}, {4, 5}, {1, 15}}},
      {"16 bits, alpha fields after a 40-byte header", 40, 16, 6, {0x7c00, 0x03e0, 0x001f, 0x8000}, {0x8001, 0x7c00},
       4, {5, 5, 5, 1}, {{0, 31}, {0, 0}, {1, 0}, {1, 0}}},
      {"32 bits, default layout with opacity", 40, 32, 0, {}, {0x80102030, 0x00405060}, 4, {8, 8, 8, 8},
       {{0x10, 0x40}, {0x20, 0x50}, {0x30, 0x60}, {0x80, 0}}},
      {"32 bits, default layout, fourth byte unused", 40, 32, 0, {}, {0x00102030, 0x00405060}, 3, {8, 8, 8},
       {{0x10, 0x40}, {0x20, 0x50}, {0x30, 0x60}}},
      {"32 bits, default layout, 124-byte header", 124, 32, 0, {}, {0x80102030, 0x00405060}, 3, {8, 8, 8},
       {{0x10, 0x40}, {0x20, 0x50}, {0x30, 0x60}}},
      {"32 bits, fields in a 108-byte header without alpha", 108, 32, 3, {0xff0000, 0xff00, 0xff, 0},
       {0x7f102030, 0x00405060}, 3, {8, 8, 8}, {{0x10, 0x40}, {0x20, 0x50}, {0x30, 0x60}}},
      {"32 bits, alpha field of all zeros", 56, 32, 3, {0xff0000, 0xff00, 0xff, 0xff000000}, {0x00102030, 0x00405060},
       4, {8, 8, 8, 8}, {{0x10, 0x40}, {0x20, 0x50}, {0x30, 0x60}, {0, 0}}},
      {"32 bits, 10-10-10-2", 124, 32, 3, {0x3ff00000, 0xffc00, 0x3ff, 0xc0000000},
       {(0x3ffu << 20) | (0x200 << 10) | 1, 0xc0000155}, 4, {10, 10, 10, 2}, {{1023, 0}, {512, 0}, {1, 0x155}, {0, 3}}},
      {"32 bits, blue, green, red the other way round", 56, 32, 3, {0xff, 0xff00, 0xff0000, 0}, {0x00102030}, 3,
       {8, 8, 8}, {{0x30}, {0x20}, {0x10}}},
      {"16 bits, no green field", 52, 16, 3, {0x7c00, 0, 0x1f}, {0x7c1f}, 3, {5, 5, 5}, {{31}, {0}, {31}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BmpFile f;
    f.len = c.len;
    f.depth = c.depth;
    f.enctype = c.enctype;
    f.masks = c.masks;
    // The image is one row high, so the number of pixel values is its width.
    f.width = static_cast<int32_t>(c.pixels.size());
    for (uint32_t px : c.pixels) put(f.rows, c.depth / 8, px);
    // Two 16-bit pixels fill 4 bytes already; the single one of the last case is padded from 2 to
    // 4.
    f.rows.resize(4 * ((f.rows.size() + 3) / 4), '\0');
    std::string err;
    ImagePtr im = decode(f.bytes(), &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_SRGB);
    for (int k = 0; k < c.numcmpts; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(lorq_image_cmpttype(im.get(), k), k < 3 ? k : LORQ_IMAGE_CT_OPACITY);
      EXPECT_EQ(lorq_image_cmptprec(im.get(), k), c.precs[k]);
      EXPECT_EQ(cmpt_samples(im.get(), k), c.expect[k]);
    }
  }
}

// Run lengths: runs, runs past the width (cut), absolute runs of odd and
// even lengths with their padding, ends of rows, moves, an early end of
// the bitmap; pixels skipped take index 0.
TEST(BmpDecode, RunLengths) {
  BmpFile f;
  f.width = 6;
  f.height = 4;
  // Entry i is the grey level 10 * i. The image therefore decodes to one component, and dividing a
  // sample by 10 gives back its index.
  f.palette = {0x000000, 0x0a0a0a, 0x141414, 0x1e1e1e, 0x282828, 0x323232, 0x3c3c3c, 0x464646,
               0x505050, 0x5a5a5a, 0x646464, 0x6e6e6e, 0x787878, 0x828282, 0x8c8c8c, 0x969696};
  // Marks the pixels that the data never set, to tell them apart in the tables from an index 0
  // that is coded.
  const long _ = 0;
  // In the RLE8 data the move comes at the start of the third stored row. It goes 2 right and 1
  // down, so that row stays empty and 10 to 13 start at column 2 of the fourth, which is the top
  // image row. In the RLE4 data a run alternates the two halves of its byte: 05 12 gives 1 2 1 2
  // 1.
  struct Case {
    const char *what;
    int depth, enctype;
    std::string data;
    std::vector<long> expect;  // image rows top first, in palette indices
  } cases[] = {
      {"RLE8", 8, 1,
       bytes_of("\x03\x05"                          // 5 5 5
                "\x00\x03\x01\x02\x03\x00"          // absolute 1 2 3, padded
                "\x00\x00"                          // end of row
                "\x09\x07"                          // 7 x 9, cut at the width
                "\x00\x00"                          //
                "\x00\x02\x02\x01"                  // move 2 right, 1 down
                "\x00\x04\x0a\x0b\x0c\x0d"          // absolute of even length
                "\x00\x01"),                        // end of the bitmap
       {_, _, 10, 11, 12, 13,  //
        _, _, _, _, _, _,      //
        7, 7, 7, 7, 7, 7,      //
        5, 5, 5, 1, 2, 3}},
      {"RLE4", 4, 2,
       bytes_of("\x05\x12"                          // 1 2 1 2 1
                "\x00\x00"                          //
                "\x00\x03\x34\x50"                  // absolute 3 4 5: two bytes
                "\x02\xff"                          // 15 15
                "\x00\x00"                          //
                "\x00\x05\x67\x89\xa0\x00"          // absolute 6 7 8 9 10: three bytes, padded
                "\x00\x01"),                        // end of the bitmap (the last row left out)
       {_, _, _, _, _, _,     //
        6, 7, 8, 9, 10, _,    //
        3, 4, 5, 15, 15, _,   //
        1, 2, 1, 2, 1, _}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    f.depth = c.depth;
    f.enctype = c.enctype;
    f.rows = c.data;
    // The pipe gives the decoder neither seeking nor a known length; the samples must be the same.
    for (bool pipe : {false, true}) {
      std::string err;
      ImagePtr im = pipe ? lorqtest::decode_with(bmp_decode, f.bytes(), &err, nullptr, true) : decode(f.bytes(), &err);
      ASSERT_NE(im, nullptr) << err;
      EXPECT_EQ(err, "");
      ASSERT_EQ(lorq_image_numcmpts(im.get()), 1);
      std::vector<long> v = cmpt_samples(im.get(), 0);
      for (long &x : v) x /= 10;
      EXPECT_EQ(v, c.expect);
    }
  }
}

// An early end of the bitmap leaves the rows after it at index 0 (here a
// colour of its own), bottom-up and top-down.
TEST(BmpDecode, RunLengthsEndEarly) {
  BmpFile f;
  f.width = 3;
  f.depth = 8;
  f.enctype = 1;
  // Index 0 is a grey of 0x70 rather than black, so pixels left at index 0 can be told from
  // samples that are merely zero.
  f.palette = {0x00707070, 0x00ffffff};
  // A run of two pixels of index 1, then the end of the bitmap; 13 of the 15 pixels are never
  // coded.
  f.rows = bytes_of("\x02\x01\x00\x01");
  for (bool topdown : {false, true}) {
    SCOPED_TRACE(topdown ? "top-down" : "bottom-up");
    f.height = topdown ? -5 : 5;
    for (bool pipe : {false, true}) {
      std::string err;
      ImagePtr im = lorqtest::decode_with(bmp_decode, f.bytes(), &err, nullptr, pipe);
      ASSERT_NE(im, nullptr) << err;
      ASSERT_EQ(lorq_image_numcmpts(im.get()), 1);
      std::vector<long> expect(15, 0x70);
      // Bottom-up, the first stored row is the last image row and starts at sample 4 * 3 = 12.
      const int first = topdown ? 0 : 12;  // the first stored row
      expect[first] = expect[first + 1] = 0xff;
      EXPECT_EQ(cmpt_samples(im.get(), 0), expect);
    }
  }
  // Up to 4 Mpixels may be left at index 0 by so short data; beyond that
  // the data must be able to code the rest with runs.
  f.width = 2048;
  // 2048 * 2048 is 4194304 pixels, exactly the limit, so the four bytes of data are still
  // accepted.
  f.height = 2048;
  std::string err;
  EXPECT_NE(decode(f.bytes(), &err), nullptr) << err;
  // One column more makes 2049 * 2048 = 4196352 pixels, which the message rounds to 4.2 MB.
  f.width = 2049;
  EXPECT_EQ(decode(f.bytes(), &err), nullptr);
  EXPECT_NE(err.find("error: the BMP header announces 4.2 MB of samples, but the file holds only "), std::string::npos)
      << err;
}

// OS/2 headers: 12 bytes with 16-bit sizes and 3-byte palette entries, and
// the OS/2 2.x forms of 16 and 64 bytes.
TEST(BmpDecode, Os2Headers) {
  BmpFile f;
  f.len = 12;
  f.width = 3;
  // Stored in 16 bits as 0xfffe, so the decoder has to read the short field as signed to find a
  // height of 2 and the row order.
  f.height = -2;  // top-down
  f.depth = 8;
  f.palette = {0x00112233, 0x00445566, 0x00778899};
  f.rows = std::string("\x00\x01\x02\x00\x02\x01\x00\x00", 8);
  std::string err;
  ImagePtr im = decode(f.bytes(), &err);
  ASSERT_NE(im, nullptr) << err;
  EXPECT_EQ(err, "");
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  // The stored rows are the indices 0 1 2 and 2 1 0, and they keep this order because the file is
  // top-down.
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{0x11, 0x44, 0x77, 0x77, 0x44, 0x11}));
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{0x33, 0x66, 0x99, 0x99, 0x66, 0x33}));
  for (int len : {16, 64}) {
    SCOPED_TRACE(len);
    BmpFile g;
    // For length 16, BmpFile still writes 40 bytes of header fields, so the pixels start 24 bytes
    // after the declared end and the offset field has to be followed. The messages are not
    // compared here for that reason. For length 64 the fields are padded with zeros.
    g.len = len;
    g.width = 2;
    g.depth = 24;
    g.rows = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8);
    im = decode(g.bytes(), &err);
    ASSERT_NE(im, nullptr) << err;
    // Pixels are stored as blue, green, red, so component 0 takes the third byte of each pixel and
    // component 2 the first.
    EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{3, 6}));
    EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{1, 4}));
  }
}

// Returns an empty string when the library gives no profile. The buffer belongs to the caller and
// is released with lorq_free after the copy; the length is passed on because a profile contains
// zero bytes.
std::string icc_of(lorq_image_t *im) {
  size_t len = 0;
  unsigned char *buf = lorq_image_geticc(im, &len);
  if (!buf) return "";
  std::string s(reinterpret_cast<char *>(buf), len);
  lorq_free(buf);
  return s;
}

// An embedded profile (before or after the pixel data, through a pipe
// too) becomes the image's colour; one that cannot be used is ignored with
// a warning.
TEST(BmpDecode, EmbeddedProfile) {
  // The samples of this image do not matter: it is there to have the library produce a genuine
  // profile, whose bytes then go into the BMP file.
  ImagePtr src = make_image(3, 2, 1, 8, 0, LORQ_CLRSPC_SRGB, 5);
  ASSERT_EQ(lorq_image_setgammaprof(src.get(), 3, 1.8, nullptr), 0);
  const std::string icc = icc_of(src.get());
  ASSERT_FALSE(icc.empty());
  BmpFile f;
  f.len = 124;
  f.width = 2;
  f.cstype = 0x4d424544;
  f.rows = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8);
  f.profsize = static_cast<uint32_t>(icc.size());
  for (bool before : {true, false}) {
    for (bool pipe : {false, true}) {
      SCOPED_TRACE(testing::Message() << (before ? "before" : "after") << (pipe ? ", pipe" : ""));
      f.gapdata = before ? "xy" + icc : "";
      f.trailer = before ? "" : "pad" + icc;
      // The offset counts from the start of the information header, not of the file. Ahead of the
      // pixels that is 124 header bytes and the 2 of "xy"; behind them it is 124, the 8 bytes of
      // the row and the 3 of "pad".
      f.profoff = before ? 124 + 2 : 124 + 8 + 3;
      std::string err;
      ImagePtr im = lorqtest::decode_with(bmp_decode, f.bytes(), &err, nullptr, pipe);
      ASSERT_NE(im, nullptr) << err;
      EXPECT_EQ(err, "");
      EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_GENRGB);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two binary profiles.
      EXPECT_TRUE(icc_of(im.get()) == icc);
      EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{3, 6}));
    }
  }
  // A profile that is not one, and one beyond the end of the file.
  f.gapdata = "";
  f.trailer = std::string(icc.size(), 'z');
  std::string err;
  ImagePtr im = decode(f.bytes(), &err);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(err, "warning: ignoring the ICC profile of the BMP file\n");
  // Without a usable profile the image falls back to sRGB, and the decode itself still succeeds.
  EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_SRGB);
  f.trailer = "";
  im = decode(f.bytes(), &err);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(err, "warning: ignoring the ICC profile of the BMP file\n");
}

TEST(BmpDecode, BadAndUnsupportedFilesFail) {
  auto base = [] {
    BmpFile f;
    f.width = 2;
    f.height = 2;
    // Two rows of 6 sample bytes and 2 of padding, so the unchanged file is complete. Each case
    // changes what it names and must fail for that reason alone.
    f.rows = std::string(16, '\x01');
    return f;
  };
  struct Case {
    const char *what;
    std::string data;
    std::string msg;  // the last line printed
  };
  std::vector<Case> cases;
  // Applies the change to a fresh base file and stores the finished bytes, so no case inherits
  // anything from the one before.
  auto add = [&](const char *what, auto change, const std::string &msg) {
    BmpFile f = base();
    change(f);
    cases.push_back({what, f.bytes(), msg});
  };
  // Kinds that are not decoded: the banner, what it is, the error.
  auto refused = [](const std::string &what) {
    // The tail lists the specific reason first, then the general error.
    return banner + "error: BMP " + what + " is not supported\nerror: unsupported BMP encoding\n";
  };
  add("header length 100", [](BmpFile &f) { f.len = 100; }, refused("header length 100"));
  add("header length 8", [](BmpFile &f) { f.len = 8; }, refused("header length 8"));
  add("JPEG data", [](BmpFile &f) { f.enctype = 4; }, refused("compression 4"));
  add("PNG data", [](BmpFile &f) { f.enctype = 5; }, refused("compression 5"));
  add("run-length 8 at depth 4", [](BmpFile &f) { f.enctype = 1; f.depth = 4; }, refused("compression 1"));
  add("run-length 4 at depth 8", [](BmpFile &f) { f.enctype = 2; f.depth = 8; }, refused("compression 2"));
  add("bit fields at depth 24", [](BmpFile &f) { f.enctype = 3; f.masks = {0xff, 0xff00, 0xff0000}; },
      refused("depth 24"));
  // Under a 64-byte OS/2 header the compression numbers have their own meanings: 3 is not bit
  // fields and 4 is not JPEG, hence the different wording of the message.
  add("OS/2 Huffman coding", [](BmpFile &f) { f.len = 64; f.enctype = 3; f.depth = 1; }, refused("OS/2 compression 3"));
  add("OS/2 24-bit run lengths", [](BmpFile &f) { f.len = 64; f.enctype = 4; }, refused("OS/2 compression 4"));
  add("depth 64", [](BmpFile &f) { f.depth = 64; }, refused("depth 64"));
  add("depth 3", [](BmpFile &f) { f.depth = 3; }, refused("depth 3"));
  // Bit fields that overlap, have gaps, are wider than 16 bits or are all
  // empty.
  for (auto m : {std::vector<uint32_t>{0xff0000, 0x1ff00, 0xff}, {0xff0000, 0xf0f0, 0xff},
                 {0xfffff000, 0xf00, 0xff}, {0, 0, 0}}) {
    // In the order listed: green shares bit 16 with red, the green mask has a hole, red is 20 bits
    // wide, and there is no field at all.
    add("bad bit fields", [m](BmpFile &f) { f.len = 52; f.enctype = 3; f.depth = 32; f.masks = m; },
        "error: bad BMP bit fields\n");
  }
  // Bits 16 and 17 lie outside a 16-bit pixel.
  add("fields beyond 16 bits", [](BmpFile &f) { f.len = 52; f.enctype = 3; f.depth = 16; f.masks = {0x30000, 0, 0}; },
      "error: bad BMP bit fields\n");
  // Three masks of 4 bytes each must follow the 40-byte header, but 2 bytes are left in the file.
  add("bit fields cut short", [](BmpFile &f) { f.enctype = 3; f.depth = 16; f.rows = "\x01\x02"; },
      "error: invalid or cut short BMP information header\ncannot get info\n");
  add("two planes", [](BmpFile &f) { f.planes = 2; }, "error: unsupported BMP encoding\n");
  add("reserved field", [](BmpFile &f) { f.reserved = 1; }, "error: unsupported BMP encoding\n");
  add("zero width", [](BmpFile &f) { f.width = 0; }, "error: invalid or cut short BMP information header\ncannot get info\n");
  add("negative width", [](BmpFile &f) { f.width = -2; }, "error: invalid or cut short BMP information header\ncannot get info\n");
  // This height has no positive counterpart in 32 bits, so it cannot be turned into a row count by
  // negation.
  add("height of -2^31", [](BmpFile &f) { f.height = INT32_MIN; }, "error: invalid or cut short BMP information header\ncannot get info\n");
  add("zero planes", [](BmpFile &f) { f.planes = 0; }, "error: invalid or cut short BMP information header\ncannot get info\n");
  add("negative colour count", [](BmpFile &f) { f.numcolors = -5; }, "error: invalid or cut short BMP information header\ncannot get info\n");
  // The offset agrees with a million entries of 4 bytes, so the header is consistent in itself and
  // the missing palette data are what must be noticed.
  add("palette cut short", [](BmpFile &f) { f.numcolors = 1000000; f.off = 54 + 4000000; },
      "error: invalid or cut short BMP information header\ncannot get info\n");
  // A 12-byte header has no colour count; at depth 8 the palette is 256 entries of 3 bytes, 768 in
  // all, and the file ends long before that.
  add("OS/2 palette cut short", [](BmpFile &f) { f.len = 12; f.depth = 8; f.numcolors = 0; f.off = 26 + 768; },
      "error: invalid or cut short BMP information header\ncannot get info\n");
  // Two palette entries end at byte 14 + 40 + 8 = 62, so an offset of 58 points into the second
  // one.
  add("offset inside the palette", [](BmpFile &f) { f.palette = {0, 0}; f.off = 58; },
      "error: possibly bad bitmap offset?\n");
  add("offset beyond the end", [](BmpFile &f) { f.off = 100000; },
      "skipping unknown data in BMP file\nerror: image data truncated\n");
  // 14 + 40 + 15 = 69 bytes in the file, one short of the 16 bytes of rows.
  add("rows cut short", [](BmpFile &f) { f.rows.resize(15); },
      "error: the BMP header announces 16 bytes of samples, but the file holds only 69 bytes (15 after the header)\n");
  // A row of two 1-bit pixels still takes 4 bytes, so two rows need 8. The palette's 8 bytes count
  // as header: 54 + 8 + 7 = 69.
  add("1-bit rows cut short", [](BmpFile &f) { f.depth = 1; f.palette = {0, 0xffffff}; f.rows.resize(7); },
      "error: the BMP header announces 8 bytes of samples, but the file holds only 69 bytes (7 after the header)\n");
  // A row is 20000 * 3 = 60000 bytes, which needs no padding, and 10000 of them make the 600 MB.
  add("huge rows over little data", [](BmpFile &f) { f.width = 20000; f.height = 10000; f.rows.resize(100); },
      "error: the BMP header announces 600 MB of samples, but the file holds only 154 bytes (100 after the header)\n");
  // At most 255 pixels for 2 bytes, beyond what moves and an early end of
  // the bitmap leave at index 0 (4 Mpixels).
  add("run-length bomb", [](BmpFile &f) {
        f.width = 30000; f.height = 28000; f.depth = 8; f.enctype = 1; f.palette = {0, 0xffffff};
        f.rows = std::string(100, '\0'); },
      "error: the BMP header announces 840 MB of samples, but the file holds only 162 bytes (100 after the header; "
      "run-length coded data expand at most 255 pixels for 2 bytes)\n");
  add("run lengths cut short", [](BmpFile &f) { f.depth = 8; f.enctype = 1; f.rows = "\x02\x01\x00"; },
      "error: image data truncated\n");
  // Five 4-bit pixels need 3 bytes, and one is there.
  add("absolute run cut short", [](BmpFile &f) { f.depth = 4; f.enctype = 2; f.rows = std::string("\0\x05\x12", 3); },
      "error: image data truncated\n");
  // The count in the message is (2^31 - 1) squared times 3 components. It is larger than a signed
  // 64-bit integer can hold, so the product has to be formed without wrapping for this to pass.
  add("huge size, no data", [](BmpFile &f) { f.width = INT32_MAX; f.height = -INT32_MAX; f.rows.clear(); },
      "error: image too large: 13835058042397261827 samples, more than the limit of 4294967296 (raise it with the "
      "decoder option maxsamples=N or lorq --max-samples N)\n");
  std::string good = base().bytes();
  cases.push_back({"not BM", "BA" + good.substr(2), "error: not a BMP file, or its file header is cut short\ncannot get header\n"});
  // 10 bytes end inside the 14-byte file header, and the 40 bytes of the next case end inside the
  // information header, which runs to byte 54.
  cases.push_back({"header cut short", good.substr(0, 10), "error: not a BMP file, or its file header is cut short\ncannot get header\n"});
  cases.push_back({"info cut short", good.substr(0, 40), "error: invalid or cut short BMP information header\ncannot get info\n"});

  // The base file has to decode; otherwise the failures below would prove nothing about the
  // changes.
  ASSERT_NE(decode(good), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    // The lengths are checked first, because the subtraction in the next line is unsigned and
    // would wrap for a shorter message.
    ASSERT_GE(err.size(), c.msg.size());
    EXPECT_EQ(err.substr(err.size() - c.msg.size()), c.msg) << err;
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
    // Inputs shorter than the two-byte signature must be refused too, the empty one included.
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
  // 14 bytes of file header, 40 of information header, 256 palette entries of 4 bytes and two rows
  // of 4 samples: 1086, with the pixels starting at 1078.
  ASSERT_EQ(out.size(), 1086u);
  EXPECT_EQ(out.substr(0, 2), "BM");
  EXPECT_EQ(get(out, 2, 4), 1086u);
  EXPECT_EQ(get(out, 6, 4), 0u);
  EXPECT_EQ(get(out, 10, 4), 1078u);
  // The fourth word joins two 16-bit fields, 1 plane in the low half and depth 8 in the high half;
  // the 8 after the compression word is the size of the pixel data.
  const uint32_t info[] = {40, 4, 2, 1 | (8 << 16), 0, 8, 0, 0, 256, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get(out, 14 + 4 * i, 4), info[i]) << "info word " << i;
  for (int i = 0; i < 256; ++i) EXPECT_EQ(get(out, 54 + 4 * i, 4), static_cast<uint32_t>(i) * 0x010101u);
  // Bottom row first.
  std::vector<long> v = cmpt_samples(im.get(), 0);
  // File bytes 0 to 3 are samples 4 to 7, the bottom row; byte 5 is sample 1 of the top row.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(static_cast<unsigned char>(out[1078 + i]), v[(i < 4 ? 4 : 0) + i % 4]) << i;
}

TEST(BmpEncode, ColourFileLayout) {
  // Width 5: 15 bytes of blue, green, red per row and 1 byte of padding.
  ImagePtr im = make_image(3, 5, 2, 8, 0, LORQ_CLRSPC_SRGB, 4);
  std::string out;
  ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
  // Two rows of 16 bytes behind the 54 header bytes, with no palette; the colour count at byte 46
  // is 0 accordingly.
  ASSERT_EQ(out.size(), 54u + 32u);
  EXPECT_EQ(get(out, 10, 4), 54u);
  EXPECT_EQ(get(out, 28, 2), 24u);
  EXPECT_EQ(get(out, 34, 4), 32u);
  EXPECT_EQ(get(out, 46, 4), 0u);
  std::vector<long> r = cmpt_samples(im.get(), 0), g = cmpt_samples(im.get(), 1), b = cmpt_samples(im.get(), 2);
  for (int k = 0; k < 2; ++k) {
    const int y = 1 - k;
    for (int x = 0; x < 5; ++x) {
      // Stored row k starts at 54 + 16 * k and holds image row 1 - k: the top left pixel, k = 1
      // and x = 0, is at byte 70.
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
  // Components 0 and 2 trade their types while their samples stay put, so the encoder must write
  // component 0, here r, as blue.
  lorq_image_setcmpttype(sw.get(), 0, LORQ_IMAGE_CT_RGB_B);
  lorq_image_setcmpttype(sw.get(), 2, LORQ_IMAGE_CT_RGB_R);
  std::string out2;
  ASSERT_EQ(encode(sw.get(), nullptr, &out2), 0);
  // Sample 5 is the start of the bottom row, which comes first in the file.
  EXPECT_EQ(static_cast<unsigned char>(out2[54]), r[5]);
  EXPECT_EQ(static_cast<unsigned char>(out2[56]), b[5]);
}

TEST(BmpEncode, RoundTripsOddSizes) {
  for (int ncmpts : {1, 3}) {
    // The widths cover every remainder modulo 4 and so every amount of row padding, for grey and
    // for colour; 4099 adds a long row.
    for (int w : {1, 2, 3, 4, 5, 7, 4099}) {
      SCOPED_TRACE(testing::Message() << ncmpts << " components, width " << w);
      ImagePtr im = make_image(ncmpts, w, 3, 8, 0, ncmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, w + ncmpts);
      std::string out;
      ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
      // 54 leaves 2 modulo 4, and the 1024 palette bytes and the padded rows add multiples of 4.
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
  // A general RGB space is written all the same, with a warning that the colour is not exact.
  EXPECT_EQ(encode(im.get(), "x=1", &out, &err), 0);
  EXPECT_EQ(err, "warning: ignoring BMP encoder options\nwarning: inaccurate color\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SYCBCR, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: BMP output needs a grey or RGB image (the image's colour space is sYCC)\n"
                 "error: BMP format does not support color space\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SRGB, 1);
  // The green component becomes an opacity one, so the count of three is right but one colour
  // cannot be found.
  lorq_image_setcmpttype(im.get(), 1, LORQ_IMAGE_CT_OPACITY);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: the image has no green component for BMP output\nerror: missing color component\n");

  const std::string geom =
      "error: BMP output needs unsigned colour components alike in size, precision and sampling, placed at the origin\n"
      "error: The BMP format cannot be used to represent an image with this geometry.\n";
  // Signed samples are refused with the same geometry message as unequal sizes or a shifted
  // origin.
  im = make_image(1, 2, 2, 8, 1, LORQ_CLRSPC_SGRAY, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);

  // Components 1 and 2 are 2 x 2 samples at steps of 2, covering the same area as the first with a
  // quarter of its samples.
  lorq_image_cmptparm_t parms[3] = {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}};
  im.reset(lorq_image_create(3, parms, LORQ_CLRSPC_SRGB));
  for (int k = 0; k < 3; ++k) lorq_image_setcmpttype(im.get(), k, k);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);

  // The first two numbers are the origin: one step to the right is enough for a refusal.
  lorq_image_cmptparm_t moved = {1, 0, 1, 1, 2, 2, 8, 0};
  im.reset(lorq_image_create(1, &moved, LORQ_CLRSPC_SGRAY));
  lorq_image_setcmpttype(im.get(), 0, 0);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);

  // Precisions below 8 are refused as well; the encoder does not scale samples up.
  for (int prec : {1, 4, 12, 16}) {
    im = make_image(1, 2, 2, prec, 0, LORQ_CLRSPC_SGRAY, 1);
    EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1) << prec;
    EXPECT_EQ(err, "error: BMP format supports 8-bit samples only\n");
  }
}

// ---- Interoperability with ImageMagick, the reference files and the transcoder ----

const std::string convert = lorqtest::imagemagick("convert");

// Indexed by the number of components. The empty entry at 0 just fills the place, as decoded
// images have at least one.
const char *const maps[] = {"", "gray", "graya", "rgb", "rgba"};

// Our decoding of the file against ImageMagick's: its 16-bit samples
// brought to the precision of each of our components.  ImageMagick widens
// 5- and 6-bit fields to 8 bits by repeating their bits, which this
// recovers exactly.
void expect_as_imagemagick(lorq_image_t *im, const std::string &path, long tolerance = 0) {
  const int n = lorq_image_numcmpts(im);
  // Keeps the index within maps. An ASSERT in here leaves this helper, not the test that called
  // it.
  ASSERT_LE(n, 4);
  int status;
  const std::string ref = lorqtest::imagemagick_raw(path, maps[n], 16, &status);
  ASSERT_EQ(status, 0);
  std::vector<std::vector<long>> ours;
  for (int c = 0; c < n; ++c) ours.push_back(cmpt_samples(im, c));
  // ImageMagick's raw output has 2 bytes per sample; a different size would mean another image
  // size or channel count, and the loop would read beyond the string.
  ASSERT_EQ(ref.size(), ours[0].size() * n * 2);
  long worst = 0;
  for (size_t i = 0; i < ours[0].size(); ++i) {
    for (int c = 0; c < n; ++c) {
      const size_t p = 2 * (i * n + c);
      const uint64_t q = (static_cast<unsigned char>(ref[p]) << 8) | static_cast<unsigned char>(ref[p + 1]);
      const uint64_t max = (uint64_t{1} << lorq_image_cmptprec(im, c)) - 1;
      // Rounds to the nearest step. A 5-bit 3 widened by repeating its bits is 24 of 255, or 6168
      // of 65535, and (6168 * 31 + 32767) / 65535 gives 3 again.
      const long v = static_cast<long>((q * max + 32767) / 65535);
      worst = std::max(worst, std::labs(v - ours[c][i]));
    }
  }
  EXPECT_LE(worst, tolerance);
}

TEST(BmpPeer, ReferenceFilesDecodeAsImageMagickDoes) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  struct Case {
    const char *name;
    int numcmpts, prec;  // numcmpts 0: refused
  } cases[] = {
      {"images/rome.bmp", 3, 8},
      {"images/bmp/issue203-32x32-bgr.bmp", 3, 8},
      {"images/bmp/issue203-34x34-bgr.bmp", 3, 8},
      {"images/bmp/issue203-35x35-bgr.bmp", 3, 8},
      {"images/bmp/issue203-32x32-y8.bmp", 1, 8},
      {"images/bmp/issue203-8bpp-width1.bmp", 1, 8},
      {"images/bmp/issue203-127x64-bgr16.bmp", 3, 8},  // 5-6-5
      {"images/bmp/issue203-32x32-bgr-rle4.bmp", 3, 8},
      {"images/bmp/issue203-32x32-y-rle4.bmp", 1, 8},
      {"images/bmp/issue203-32x32-bgra.bmp", 4, 8},
      {"images/bmp/issue203-32x32-bgrx.bmp", 3, 8},
      {"images/bmp/issue203-33x33-bgr16.bmp", 3, 8},
      {"images/bmp/issue203-33x33-bgrx16.bmp", 3, 5},
      // Overlapping bit fields, which ImageMagick also refuses.
      {"images/bmp/issue982.bmp", 0, 0},
  };
  for (const Case &c : cases) {
    // A missing file skips the whole test from here on, not just this entry, since the macro
    // returns from the test.
    LORQ_REQUIRE_DATA(path, c.name);
    SCOPED_TRACE(c.name);
    std::string err;
    ImagePtr im = decode(lorqtest::read_file(path), &err);
    if (!c.numcmpts) {
      EXPECT_EQ(im, nullptr);
      EXPECT_EQ(err, "error: bad BMP bit fields\n");
      std::string out;
      // Checks that ImageMagick fails on the same file, so the refusal is not ours alone.
      EXPECT_NE(lorqtest::run_shell(convert + " " + path + " rgb:- 2>/dev/null", &out), 0);
      continue;
    }
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), c.prec);
    expect_as_imagemagick(im.get(), path);
  }
}

// Pictures of noise, 37 x 23 pixels: RGB, and RGB with a gradient of
// opacity.
struct Sources {
  std::string rgb, rgba;
};
// Makes both pictures on the first call and returns the same paths afterwards; rgb being empty
// means they have not been made yet. The noise need not be the same from run to run, as the tests
// compare two decodings of one file.
const Sources &sources() {
  static Sources s;
  if (s.rgb.empty()) {
    s.rgb = lorqtest::scratch_path("bmpsrc.png");
    s.rgba = lorqtest::scratch_path("bmpsrca.png");
    // The opacity of column i is i / 37, from 0 at the left edge to just under full at the right,
    // so each row runs through many levels.
    EXPECT_EQ(lorqtest::run_shell(convert + " -size 37x23 xc: +noise Random -depth 8 " + s.rgb + " && " + convert +
                                  " " + s.rgb + " -alpha set -channel A -fx 'i/w' +channel " + s.rgba),
              0);
  }
  return s;
}

// The variants ImageMagick writes (headers of 12, 40, 108 and 124 bytes,
// every depth, run lengths, bit fields) decode as ImageMagick decodes them.
TEST(BmpPeer, VariantsImageMagickWritesDecodeAsImageMagick) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  // len, depth and enctype are compared with the written file first, so that a case cannot pass on
  // a variant other than the one it names.
  struct Case {
    const char *what;
    bool alpha;        // from the source with opacity
    const char *out;   // ImageMagick's format prefix
    const char *opts;  // for convert
    int len, depth, enctype;  // of the file written
    int numcmpts, prec;       // of the image decoded
    long tolerance;
  } cases[] = {
      {"1 bit", false, "bmp3", "-colors 2 -type Palette", 40, 1, 0, 3, 8, 0},
      {"1 bit, black and white", false, "bmp", "-monochrome", 108, 1, 0, 1, 8, 0},
      {"4 bits", false, "bmp3", "-colors 16 -type Palette", 40, 4, 0, 3, 8, 0},
      {"8 bits", false, "bmp3", "-colors 200 -type Palette -compress None", 40, 8, 0, 3, 8, 0},
      {"8 bits, grey", false, "bmp3", "-colorspace gray -colors 50 -type Palette -compress None", 40, 8, 0, 1, 8, 0},
      {"RLE8", false, "bmp3", "-colors 200 -type Palette", 40, 8, 1, 3, 8, 0},
      {"RLE8, few colours", false, "bmp3", "-colors 5 -type Palette -compress RLE", 40, 8, 1, 3, 8, 0},
      {"RLE8, 124-byte header", false, "bmp", "-colors 30 -type Palette -compress RLE", 124, 8, 1, 3, 8, 0},
      {"24 bits", false, "bmp3", "", 40, 24, 0, 3, 8, 0},
      {"24 bits, 124-byte header", false, "bmp", "", 124, 24, 0, 3, 8, 0},
      {"32 bits with opacity", true, "bmp", "", 124, 32, 3, 4, 8, 0},
      {"5-6-5", false, "bmp", "-define bmp:subtype=RGB565", 124, 16, 3, 3, 8, 0},
      {"5-5-5", false, "bmp", "-define bmp:subtype=RGB555", 124, 16, 3, 3, 5, 0},
      {"1-5-5-5", true, "bmp", "-define bmp:subtype=ARGB1555", 124, 16, 3, 4, 5, 0},
      // ImageMagick 6 reads a 4-bit field v as 16 v, so 15 becomes 240 of
      // 255: one step short at 4 bits.
      {"4-4-4-4", true, "bmp", "-define bmp:subtype=ARGB4444", 124, 16, 3, 4, 4, 1},
      {"OS/2 1 bit", false, "bmp2", "-colors 2 -type Palette", 12, 1, 0, 3, 8, 0},
      {"OS/2 4 bits", false, "bmp2", "-colors 16 -type Palette", 12, 4, 0, 3, 8, 0},
      {"OS/2 8 bits", false, "bmp2", "-colors 200 -type Palette", 12, 8, 0, 3, 8, 0},
      {"OS/2 24 bits", false, "bmp2", "", 12, 24, 0, 3, 8, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = lorqtest::scratch_path("im.bmp");
    ASSERT_EQ(lorqtest::run_shell(convert + " " + (c.alpha ? sources().rgba : sources().rgb) + " " + c.opts + " " +
                                  c.out + ":" + path),
              0);
    const std::string file = lorqtest::read_file(path);
    // Makes sure that the header fields read below lie within the file.
    ASSERT_GT(file.size(), 54u);
    EXPECT_EQ(get(file, 14, 4), static_cast<uint32_t>(c.len));
    // The depth follows two 16-bit sizes in a 12-byte header, at byte 24, and two 32-bit ones in
    // the others, at byte 28. The shorter header has no compression field at all, hence the
    // condition after this.
    EXPECT_EQ(get(file, c.len == 12 ? 24 : 28, 2), static_cast<uint32_t>(c.depth));
    if (c.len > 12) {
      EXPECT_EQ(get(file, 30, 4), static_cast<uint32_t>(c.enctype));
    }
    std::string err;
    ImagePtr im = decode(file, &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), c.prec);
    if (c.numcmpts == 4) {
      EXPECT_EQ(lorq_image_cmpttype(im.get(), 3), LORQ_IMAGE_CT_OPACITY);
    }
    expect_as_imagemagick(im.get(), path, c.tolerance);
    // The same through the transcoder's standard input.
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-T", "mif"}, file);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST(BmpPeer, ImageMagickReadsWhatLorqWrites) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  for (bool colour : {false, true}) {
    // With 9 rows of each width, the rows end in 1, 2 or 3 bytes of padding, which ImageMagick
    // must not take for pixels.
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
      // The rgb: output has three channels even for a grey file, so our samples are expanded to
      // match.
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
    // The pixels are taken from the end of the file, and the header is rebuilt in the form the
    // encoder is expected to write, as the original's may be laid out differently.
    const std::string expect = "P6\n640 480\n255\n" + orig.substr(orig.size() - datasize);
    std::string bmp = lorqtest::scratch_path("photo.bmp"), back = lorqtest::scratch_path("photo.ppm");
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", path, "-F", bmp});
    ASSERT_EQ(r.status, 0) << r.err;
    // A row of 640 * 3 = 1920 bytes is a multiple of 4, so there is no padding to add to the size.
    EXPECT_EQ(lorqtest::read_file(bmp).size(), 54u + datasize);
    r = lorqtest::run_program("lorq", {"-f", bmp, "-F", back});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lorqtest::read_file(back) == expect);
    // The same through standard input and output (a pipe: the format is
    // detected, and no length is known ahead).
    r = lorqtest::run_program("lorq", {"-T", "bmp"}, orig);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first run's standard output becomes the second run's input, so the BMP data never touch
    // a file.
    r = lorqtest::run_program("lorq", {"-T", "pnm"}, r.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expect);
  }
}

}  // namespace
