// Sun Rasterfile codec: pixel layouts and padding, colour maps, damaged
// files, the encoder's output, round trips and ImageMagick as a peer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "ras/ras_cod.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;
using lorqtest::make_image;
using lorqtest::random_bytes;

// The result is null when decoding fails, and err, if given, receives the messages the decoder
// printed. Cases compare that text whole, so an expected empty string also proves that no warning
// was issued.
ImagePtr decode(const std::string &data, std::string *err = nullptr, const char *opts = nullptr) {
  return lorqtest::decode_with(ras_decode, data, err, opts);
}

// Returns 0 on success and -1 on refusal. The helper takes opts before out, the reverse of the
// order here, so keep the two argument lists apart when editing.
int encode(lorq_image_t *im, std::string *out, std::string *err = nullptr, const char *opts = nullptr) {
  return lorqtest::encode_with(ras_encode, im, opts, out, err);
}

// Most significant byte first. The casts are required because a braced list does not allow
// narrowing to char, and the list form keeps zero bytes: be32(10) is the four bytes 00 00 00 0a.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A rasterfile header: width, height, depth, length, type, maptype, maplength.
std::string header(int32_t w, int32_t h, int32_t depth, int32_t length, int32_t type = 1, int32_t maptype = 0,
                   int32_t maplength = 0) {
  // The magic and seven fields make 8 * 4 = 32 bytes, the size that later tests add to the pixel
  // data. Values are not checked, which lets the failure cases build bad headers; a height of -1
  // is stored as ff ff ff ff.
  std::string s = be32(RAS_MAGIC);
  for (int32_t v : {w, h, depth, length, type, maptype, maplength}) s += be32(static_cast<uint32_t>(v));
  return s;
}

// Every case is decoded from bytes written out by hand, so a mistake shared by the encoder and the
// decoder cannot hide here as it could in a round trip.
TEST(RasDecode, PixelLayouts) {
  struct Case {
    const char *what;
    // Literals with zero bytes are given an explicit length, since the constructor without one
    // would stop at the first zero. The length must be changed along with the bytes.
    std::string data;
    int numcmpts, width, height, prec;
    // One list for each component, row after row, without padding. In the 24-bit run-length case
    // the data expands to 3 + 1 + 1 + 15 = 20 bytes, two rows of 10. Pixel 1 of the first row is
    // then 80 22 33, which is blue 0x80, green 0x22 and red 0x33.
    std::vector<std::vector<long>> cmpts;
  } cases[] = {
      // Rows of 2 bytes: 8 pixels in the first, 2 in the high bits of the
      // second; a set bit is black.
      {"1 bit, width 10", header(10, 2, 1, 4) + std::string("\xa5\xc0\x0f\x7f", 4), 1, 10, 2, 1,
       {{0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0}}},
      // Rows of 10 bytes: 9 pixel bytes (blue, green, red) and 1 padding byte.
      {"24 bits, width 3", header(3, 1, 24, 10) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xee", 10), 3, 3,
       1, 8, {{3, 6, 9}, {2, 5, 8}, {1, 4, 7}}},
      // The first byte of a 32-bit pixel is opacity when any pixel sets it.
      {"32 bits", header(2, 1, 32, 8) + std::string("\0\x01\x02\x03\0\x04\x05\x06", 8), 3, 2, 1, 8,
       {{3, 6}, {2, 5}, {1, 4}}},
      {"32 bits with opacity", header(2, 1, 32, 8) + std::string("\xff\x01\x02\x03\0\x04\x05\x06", 8), 4, 2, 1,
       8, {{3, 6}, {2, 5}, {1, 4}, {255, 0}}},
      // Type 3: red, green, blue.
      {"24 bits, RGB order", header(3, 1, 24, 10, 3) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xee", 10),
       3, 3, 1, 8, {{1, 4, 7}, {2, 5, 8}, {3, 6, 9}}},
      {"32 bits, RGB order", header(2, 1, 32, 8, 3) + std::string("\x80\x01\x02\x03\x7f\x04\x05\x06", 8), 4, 2, 1,
       8, {{1, 4}, {2, 5}, {3, 6}, {128, 127}}},
      // Type 2: 0x80 n v is n + 1 bytes v, 0x80 0 one byte 0x80; runs cross
      // the ends of rows, padding included.
      {"run lengths, 24 bits", header(3, 2, 24, 9, 2) + std::string("\x80\x02\x11\x80\x00\x22\x80\x0e\x33", 9), 3,
       3, 2, 8, {{0x11, 0x33, 0x33, 0x33, 0x33, 0x33}, {0x11, 0x22, 0x33, 0x33, 0x33, 0x33}, {0x11, 0x80, 0x33, 0x33, 0x33, 0x33}}},
      {"run lengths, 8 bits", header(3, 2, 8, 6, 2) + std::string("\x05\x80\x02\x06\x80\x00\x80\x02\x07", 9), 1, 3, 2,
       8, {{5, 6, 6, 0x80, 7, 7}}},
      {"run lengths, 1 bit", header(16, 2, 1, 3, 2) + std::string("\x80\x03\xf0", 3), 1, 16, 2, 1,
       {{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1}}},
      // An odd width of bytes is padded to 16 bits.
      {"8 bits, width 3", header(3, 2, 8, 8) + std::string("\x00\x7f\xff\xaa\x10\x20\x30\xbb", 8), 1, 3, 2, 8,
       {{0, 127, 255, 16, 32, 48}}},
      {"12 bits", header(3, 1, 12, 6) + std::string("\xab\xcd\xef\x12\x30\x00", 6), 1, 3, 1, 12,
       {{0xabc, 0xdef, 0x123}}},
      {"4 bits, width 5", header(5, 1, 4, 4) + std::string("\x12\x34\x5f\xff", 4), 1, 5, 1, 4, {{1, 2, 3, 4, 5}}},
      {"16 bits", header(1, 2, 16, 4) + std::string("\xfe\xdc\x00\x01", 4), 1, 1, 2, 16, {{0xfedc, 1}}},
      // Old type: the length field is not used.
      {"type 0, length 0", header(2, 1, 8, 0, 0) + std::string("\x05\x06", 2), 1, 2, 1, 8, {{5, 6}}},
  };
  // In the first case 0xa5 is 10100101, and since a set bit is black the samples are its
  // complement 0 1 0 1 1 0 1 0. Just the top two bits of the next byte, 0xc0, belong to the row
  // and give 0 0.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    ImagePtr im = decode(c.data, &err);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(err, "");
    // Fatal on a mismatch, because the loop below uses the same count to index both the image and
    // the expected lists.
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(lorq_image_clrspc(im.get()), c.numcmpts >= 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
    for (int k = 0; k < c.numcmpts; ++k) {
      // Red, green and blue have the type numbers 0, 1 and 2, equal to their positions. A lone
      // grey component has type 0 as well, so one expression serves both kinds of image.
      EXPECT_EQ(lorq_image_cmpttype(im.get(), k), k < 3 ? k : LORQ_IMAGE_CT_OPACITY);
      EXPECT_EQ(lorq_image_cmptwidth(im.get(), k), c.width);
      EXPECT_EQ(lorq_image_cmptheight(im.get(), k), c.height);
      EXPECT_EQ(lorq_image_cmptprec(im.get(), k), c.prec);
      EXPECT_EQ(lorq_image_cmptsgnd(im.get(), k), 0);
      EXPECT_EQ(cmpt_samples(im.get(), k), c.cmpts[k]);
    }
  }
}

TEST(RasDecode, ColourMaps) {
  // The map is applied: red, green and blue of the entries.
  std::string map = std::string("\x10\x11\x12\x13", 4) + std::string(4, '\x20') + std::string(4, '\x30');
  std::string err;
  // The map is stored as three planes, not as triples: 12 / 3 = 4 red bytes, then 4 green, then 4
  // blue. Pixel index 3 therefore gives red 0x13 and index 1 gives red 0x11.
  ImagePtr im = decode(header(2, 1, 8, 2, 1, 1, 12) + map + std::string("\x03\x01", 2), &err);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(err, "");
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_SRGB);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{0x13, 0x11}));
  EXPECT_EQ(cmpt_samples(im.get(), 1), (std::vector<long>{0x20, 0x20}));
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{0x30, 0x30}));
  // A grey map makes a grey image; in a 1-bit image with a map the bit is
  // the index.
  im = decode(header(2, 1, 1, 2, 1, 1, 6) + std::string("\x00\xff\x00\xff\x00\xff\x80\x00", 8));
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 1);
  EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), 8);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{255, 0}));
  // A map shorter than the depth allows: the other indices are black.
  im = decode(header(2, 1, 8, 2, 1, 1, 3) + std::string("\x40\x50\x60\x00\x01", 5));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{0x60, 0}));
  // An empty map leaves the indices as grey levels.
  im = decode(header(1, 1, 8, 2, 1, 1, 0) + std::string("\x07\x00", 2));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{7}));

  const std::string pixels(64, '\0');
  // The first element names its pair type so that the braced elements after it can convert to it.
  for (auto [what, hdr] : {
           std::pair<const char *, std::string>{"map on 16 bits", header(2, 1, 16, 4, 1, 1, 12)},
           {"map on 24 bits", header(2, 1, 24, 6, 1, 1, 12)},
           {"map kind 2", header(2, 1, 8, 2, 1, 2, 12)},
           {"length not a multiple of 3", header(2, 1, 8, 2, 1, 1, 10)},
           {"more entries than 2^depth", header(2, 1, 1, 2, 1, 1, 9)},
           {"negative length", header(2, 1, 8, 2, 1, 1, -3)},
           {"map cut short", header(2, 1, 8, 2, 1, 1, 768)},
       }) {
    SCOPED_TRACE(what);
    // Twenty bytes cover the map and pixels of every case but the last; the 24-bit one needs the
    // most, 12 + 6 = 18. Those cases must thus be refused for what the header says, not for lack
    // of data. The last one asks for a map of 768 bytes and does run out.
    EXPECT_EQ(decode(hdr + pixels.substr(0, 20)), nullptr);
  }
}

TEST(RasDecode, Failures) {
  const std::string px(16, '\x11');
  struct Case {
    const char *what;
    std::string data;
    const char *err;
  } cases[] = {
      {"bad magic", "\x59\xa6\x6a\x96" + header(1, 1, 8, 2).substr(4) + px, "error: not a RAS file (bad magic number)\n"},
      {"width 0", header(0, 1, 8, 2) + px, "error: the RAS image size 0 x 1 is not positive\n"},
      {"negative height", header(1, -1, 8, 2) + px, "error: the RAS image size 1 x -1 is not positive\n"},
      {"depth 0", header(1, 1, 0, 2) + px, "error: RAS depth 0 is not supported (1 to 32 bits a pixel)\n"},
      {"depth 33", header(1, 1, 33, 2) + px, "error: RAS depth 33 is not supported (1 to 32 bits a pixel)\n"},
      {"colour map on 16 bits", header(1, 1, 16, 2, 1, 1, 3) + px,
       "error: bad or cut short RAS colour map (type 1, 3 bytes, depth 16)\n"},
      {"TIFF data", header(1, 1, 8, 2, 4) + px, "error: encoding method not supported\n"},
      {"type 5", header(1, 1, 24, 4, 5) + px, "error: encoding method not supported\n"},
      {"run lengths cut short", header(4, 1, 8, 4, 2) + "\x80\x02", "error: RAS image data truncated\n"},
      {"run lengths end in an escape", header(4, 1, 8, 4, 2) + "\x01\x02\x80", "error: RAS image data truncated\n"},
      {"header cut short", header(1, 1, 8, 2).substr(0, 30), "error: the RAS header is cut short\n"},
      {"last row cut short", header(3, 2, 8, 8) + std::string("\x01\x02\x03\x00\x04\x05\x06", 7),
       "error: the RAS header announces 8 bytes of samples, but the file holds only 39 bytes (7 after the header)\n"},
      {"24-bit pixels cut short", header(5, 1, 24, 16) + std::string(14, '\x01'),
       "error: the RAS header announces 16 bytes of samples, but the file holds only 46 bytes (14 after the header)\n"},
      // Far more pixels than data: refused before the image is made.
      {"huge image, no data", header(40000, 40000, 8, 0) + px,
       "error: the RAS header announces 1.6 GB of samples, but the file holds only 48 bytes (16 after the header)\n"},
      {"very wide image", header(0x7fffffff, 1, 32, 0) + px,
       "error: image too large: 8589934588 samples, more than the limit of 4294967296 (raise it with the decoder "
       "option maxsamples=N or lorq --max-samples N)\n"},
      {"run-length bomb", header(30000, 30000, 8, 0, 2) + std::string("\x80\xff\x00\x80\xff\x00", 6),
       "error: the RAS header announces 900 MB of samples, but the file holds only 38 bytes (6 after the header; "
       "run-length coded data expand at most 256 bytes for 3)\n"},
      // Too large to hold at all.
      {"impossible size", header(0x7fffffff, 0x7fffffff, 32, 0) + px,
       "error: image too large: 18446744056529682436 samples, more than the limit of 4294967296 (raise it with the "
       "decoder option maxsamples=N or lorq --max-samples N)\n"},
      // An old-format header: the length computed from the largest geometry
      // does not fit in 64 bits.
      {"impossible size, old format", header(0x7fffffff, 0x7fffffff, 32, 0, 0) + px,
       "error: image too large: 18446744056529682436 samples, more than the limit of 4294967296 (raise it with the "
       "decoder option maxsamples=N or lorq --max-samples N)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    EXPECT_EQ(err, c.err);
  }
  // From a pipe, whose length is not known: the image is made and the
  // decoder stops at the end of the data.
  std::string err;
  EXPECT_EQ(lorqtest::decode_with(ras_decode, header(40000, 40000, 8, 0) + px, &err, nullptr, true), nullptr);
  EXPECT_EQ(err, "error: RAS image data truncated\n");
  EXPECT_NE(decode(header(1, 1, 8, 2) + px, &err, "x"), nullptr);
  EXPECT_EQ(err, "warning: ignoring RAS decoder options\n");
}

// Samples that cannot be stored say why: a full temporary directory (a
// small one mounted over /tmp in a namespace of its own) is not "data
// truncated".
TEST(RasDecode, FullTemporaryDirectoryNamesTheCause) {
  if (lorqtest::run_shell("unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs /tmp' 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot mount a small /tmp in a mount namespace (needs unshare and root)";
  // 24-bit, 2400 x 2400: its components go to temporary files.
  const std::string path = lorqtest::scratch_path("full.ras");
  lorqtest::write_file(path, header(2400, 2400, 24, 0) + std::string(size_t{2400} * 2400 * 3, '\x41'));
  // By default the free space is checked first; with an explicit sample
  // limit the decode runs until a write fails.
  const auto run = [&](const std::string &opts, std::string *out) {
    return lorqtest::run_shell("exec 3<'" + path + "'; unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs /tmp && '\\''" +
                                   lorqtest::program_path("lorq") + "'\\'' -F /dev/null -T pnm" + opts + " <&3' 2>&1",
                               out);
  };
  std::string out;
  EXPECT_EQ(run("", &out), 1) << out;
  EXPECT_NE(out.find("error: image too large: its samples need about 17.3 MB of temporary files in /tmp, more than the"),
            std::string::npos)
      << out;
  out.clear();
  EXPECT_EQ(run(" --max-samples 100000000", &out), 1) << out;
  EXPECT_EQ(out, "error: cannot write the temporary sample file of the RAS image: No space left on device\n"
                 "error: cannot load image data\n");
}

TEST(RasDecode, Validate) {
  // The check looks at the magic number alone: four right bytes pass with no header behind them,
  // and three do not.
  for (auto [data, ok] : {std::pair<std::string, bool>{header(1, 1, 8, 2), true}, {be32(RAS_MAGIC), true},
                          {be32(RAS_MAGIC).substr(0, 3), false}, {"P5\n1 1\n", false}, {"", false}}) {
    std::string copy = data;
    // Empty input is passed as a null pointer with size 0. The copy is declared before the stream
    // is opened, so the buffer outlives the stream.
    lorq_stream_t *s = lorq_stream_memopen(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ras_validate(s), ok ? 0 : -1);
    // Validation must leave the read position unchanged, for accepted and refused input alike,
    // since a decoder run afterwards starts with the magic. Reading back every byte of data proves
    // it.
    for (char ch : data) EXPECT_EQ(lorq_stream_getc(s), static_cast<unsigned char>(ch));
    lorq_stream_close(s);
  }
}

TEST(RasEncode, Layout) {
  std::string out;
  // 24-bit colour of width 3: bytes blue, green, red and one padding byte.
  ImagePtr im = make_image(3, 3, 1, 8, 0, LORQ_CLRSPC_SRGB, 3);
  std::string expect = header(3, 1, 24, 10);
  std::vector<long> r = cmpt_samples(im.get(), 0), g = cmpt_samples(im.get(), 1), b = cmpt_samples(im.get(), 2);
  for (int x = 0; x < 3; ++x) expect += {static_cast<char>(b[x]), static_cast<char>(g[x]), static_cast<char>(r[x])};
  ASSERT_EQ(encode(im.get(), &out), 0);
  EXPECT_EQ(out, expect + '\0');

  // 1 bit, width 10: two bytes a row, the unused low bits zero; white (1)
  // is a clear bit, black a set one.
  lorq_image_cmptparm_t p1{0, 0, 1, 1, 10, 1, 1, 0};
  im.reset(lorq_image_create(1, &p1, LORQ_CLRSPC_SGRAY));
  lorq_image_setcmpttype(im.get(), 0, LORQ_IMAGE_CT_GRAY_Y);
  for (int x : {0, 2, 8, 9}) lorq_image_writecmptsample(im.get(), 0, x, 0, 1);
  ASSERT_EQ(encode(im.get(), &out), 0);
  EXPECT_EQ(out, header(10, 1, 1, 2) + std::string("\x5f\x00", 2));
}

TEST(RasEncode, RoundTrips) {
  struct Case {
    int numcmpts, prec, width;
  } cases[] = {{1, 1, 13}, {1, 8, 9}, {3, 8, 11}, {3, 8, 4099}, {1, 1, 4101}, {1, 8, 4101}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.numcmpts << " cmpts, prec " << c.prec << ", width " << c.width);
    ImagePtr im = make_image(c.numcmpts, c.width, 3, c.prec, 0, c.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY,
                             c.prec * 31 + c.width);
    std::string out;
    ASSERT_EQ(encode(im.get(), &out), 0);
    const int depth = c.numcmpts == 3 ? 24 : c.prec;
    EXPECT_EQ(out.size(), 32 + 3 * static_cast<size_t>(ras_rowsize(c.width, depth)));
    ImagePtr back = decode(out);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(back.get()), c.numcmpts);
    for (int k = 0; k < c.numcmpts; ++k) {
      EXPECT_EQ(lorq_image_cmptprec(back.get(), k), c.prec);
      EXPECT_EQ(cmpt_samples(back.get(), k), cmpt_samples(im.get(), k));
    }
  }
}

TEST(RasEncode, Refusals) {
  std::string out, err;
  ImagePtr im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SYCBCR, 1);
  EXPECT_EQ(encode(im.get(), &out, &err), -1);
  EXPECT_EQ(err, "error: RAS output needs a grey or RGB image (the image's colour space is sYCC)\n"
                 "error: unsupported color space\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SRGB, 1);
  lorq_image_setcmpttype(im.get(), 1, LORQ_IMAGE_CT_OPACITY);
  EXPECT_EQ(encode(im.get(), &out, &err), -1);
  EXPECT_EQ(err, "error: the image has no green component for RAS output\nerror: missing color component\n");

  const char *geometry =
      "error: RAS output needs unsigned colour components alike in size and precision, placed at the origin\n"
      "error: The RAS format cannot be used to represent an image with this geometry.\n";
  const lorq_image_cmptparm_t bad[][3] = {
      {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 1, 1, 4, 3, 8, 0}, {0, 0, 1, 1, 4, 4, 8, 0}},  // sizes differ
      {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 1, 1, 4, 4, 8, 1}, {0, 0, 1, 1, 4, 4, 8, 0}},  // signed
      {{1, 0, 1, 1, 4, 4, 8, 0}, {1, 0, 1, 1, 4, 4, 8, 0}, {1, 0, 1, 1, 4, 4, 8, 0}},  // offset
      {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 1, 1, 4, 4, 7, 0}, {0, 0, 1, 1, 4, 4, 8, 0}},  // precisions differ
  };
  for (const auto &parms : bad) {
    im.reset(lorq_image_create(3, parms, LORQ_CLRSPC_SRGB));
    for (int k = 0; k < 3; ++k) lorq_image_setcmpttype(im.get(), k, k);
    EXPECT_EQ(encode(im.get(), &out, &err), -1);
    EXPECT_EQ(err, geometry);
  }
  // Other readers take grey pixels of 1 and 8 bits and colour ones of 8
  // bits a channel only: other depths are refused with formats that hold
  // them, and nothing is written.
  struct Depth {
    int numcmpts, prec;
    const char *err;
  } depths[] = {
      {1, 2, "error: RAS holds grey images of 1 or 8 bits a sample only (the image has 2); use PNM, PGX, TIFF or JP2\n"},
      {1, 12, "error: RAS holds grey images of 1 or 8 bits a sample only (the image has 12); use PNM, PGX, TIFF or JP2\n"},
      {1, 16, "error: RAS holds grey images of 1 or 8 bits a sample only (the image has 16); use PNM, PGX, TIFF or JP2\n"},
      {1, 24, "error: RAS holds grey images of 1 or 8 bits a sample only (the image has 24); use PGX, TIFF or JP2\n"},
      {1, 32, "error: RAS holds grey images of 1 or 8 bits a sample only (the image has 32); use PGX, TIFF or JP2\n"},
      {3, 1, "error: RAS holds colour images of 8 bits a sample only (the image has 1); use PNM, TIFF or JP2\n"},
      {3, 10, "error: RAS holds colour images of 8 bits a sample only (the image has 10); use PNM, TIFF or JP2\n"},
      {3, 20, "error: RAS holds colour images of 8 bits a sample only (the image has 20); use TIFF or JP2\n"},
  };
  for (const Depth &d : depths) {
    SCOPED_TRACE(testing::Message() << d.numcmpts << " cmpts, prec " << d.prec);
    im = make_image(d.numcmpts, 2, 2, d.prec, 0, d.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, 1);
    EXPECT_EQ(encode(im.get(), &out, &err), -1);
#if LORQ_HAVE_LIBTIFF
    EXPECT_EQ(err, d.err);
#else
    EXPECT_EQ(err.substr(0, 14), "error: RAS hol") << err;
#endif
    EXPECT_EQ(out, "");
  }
  // Warnings that do not stop the encoder.
  im = make_image(1, 2, 2, 8, 0, LORQ_CLRSPC_GENGRAY, 1);
  EXPECT_EQ(encode(im.get(), &out, &err, "x"), 0);
  EXPECT_EQ(err, "warning: ignoring RAS encoder options\nwarning: inaccurate color\n");
  EXPECT_EQ(out.size(), 32u + 4u);
}

// ---- ImageMagick as a peer ----

const std::string convert = lorqtest::imagemagick("convert");

// Reads the i-th 32-bit word of the header, counting the magic as 0, so depth is 3, type 5 and map
// type 6. The cast to unsigned char matters: a negative char would set all the higher bits of v.
// The caller must make sure that the file holds 4 * i + 4 bytes.
uint32_t field(const std::string &file, int i) {
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b) v = (v << 8) | static_cast<unsigned char>(file[4 * i + b]);
  return v;
}

// Indexed by the number of components, so 4 selects "rgba". The empty entry fills index 0.
const char *const maps[] = {"", "gray", "graya", "rgb", "rgba"};

// What ImageMagick writes decodes to the samples ImageMagick reads: direct
// colour in RGB order (type 3) with or without opacity, colour-mapped 8-bit
// files for palette images, 1-bit files for bilevel ones (a set bit is
// black to both).
TEST(RasPeer, DecodesWhatImageMagickWrites) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  const std::string src = lorqtest::scratch_path("src.png"), srca = lorqtest::scratch_path("srca.png");
  const std::string gif = lorqtest::scratch_path("g.gif"), out = lorqtest::scratch_path("im.ras");
  // The second image gets an opacity ramp, column / width, running from 0 at the left to 36/37 at
  // the right, so opacity differs between columns and a misplaced byte shows up.
  ASSERT_EQ(lorqtest::run_shell(convert + " -size 37x11 xc: +noise Random -depth 8 " + src + " && " + convert + " " +
                                src + " -alpha set -channel A -fx 'i/w' +channel " + srca),
            0);
  struct Case {
    const char *what;
    // The palette cases pass through a GIF file, a format that is always colour-mapped, to make
    // the source a palette image.
    std::string make;  // the convert command after its program name
    int depth, type, maptype, numcmpts, prec;
  } cases[] = {
      {"direct colour", src + " " + out, 24, 3, 0, 3, 8},
      {"direct colour with opacity", srca + " " + out, 32, 3, 0, 4, 8},
      {"palette", src + " -colors 40 " + gif + " && " + convert + " " + gif + " " + out, 8, 1, 1, 3, 8},
      {"grey palette", src + " -colorspace gray -colors 40 " + gif + " && " + convert + " " + gif + " " + out, 8, 1, 1,
       1, 8},
      {"bilevel", src + " -colorspace gray -threshold 50% " + gif + " && " + convert + " " + gif + " " + out, 1, 1, 0,
       1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one output file, so it has to be read and compared before the next case
    // overwrites it.
    ASSERT_EQ(lorqtest::run_shell(convert + " " + c.make), 0);
    const std::string file = lorqtest::read_file(out);
    ASSERT_GE(file.size(), 32u);
    // Makes sure ImageMagick chose the variant that the case is meant to cover; otherwise the
    // samples could agree while another path of the decoder was being tested.
    EXPECT_EQ(field(file, 3), static_cast<uint32_t>(c.depth));
    EXPECT_EQ(field(file, 5), static_cast<uint32_t>(c.type));
    EXPECT_EQ(field(file, 6), static_cast<uint32_t>(c.maptype));
    std::string err;
    ImagePtr im = decode(file, &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), c.prec);
    std::vector<int> all;
    // Components are listed in their own order, with opacity last, which matches the channel order
    // of the map names.
    for (int k = 0; k < c.numcmpts; ++k) all.push_back(k);
    int status;
    const std::string ref = lorqtest::imagemagick_raw(out, maps[c.numcmpts], 8, &status);
    ASSERT_EQ(status, 0);
    // Compared with == inside EXPECT_TRUE so that a failure does not print the binary data.
    EXPECT_TRUE(lorqtest::interleaved(im.get(), all, 8) == ref);
  }
}

TEST(RasPeer, ImageMagickReadsWhatLorqWrites) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  // Kind 0 is 1-bit grey, kind 1 is 8-bit grey and kind 2 is 8-bit RGB.
  for (int kind = 0; kind < 3; ++kind) {
    const int ncmpts = kind == 2 ? 3 : 1, prec = kind == 0 ? 1 : 8;
    SCOPED_TRACE(testing::Message() << ncmpts << " cmpts, prec " << prec);
    ImagePtr im = make_image(ncmpts, 29, 7, prec, 0, ncmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, 11 + kind);
    std::string src;
    ASSERT_EQ(encode(im.get(), &src), 0);
    // Through the transcoder: RAS in, RAS out.
    const std::string in = lorqtest::scratch_path("src.ras"), out = lorqtest::scratch_path("lorq.ras");
    lorqtest::write_file(in, src);
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", in, "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    // Decoding and encoding again must reproduce the file byte for byte, header and padding
    // included.
    EXPECT_TRUE(lorqtest::read_file(out) == src);
    std::string dump;
    ASSERT_EQ(lorqtest::run_shell(convert + " " + out + " -depth 8 " + (ncmpts == 3 ? "rgb:-" : "gray:-"), &dump),
              0);
    std::string expect;
    std::vector<std::vector<long>> v;
    for (int k = 0; k < ncmpts; ++k) v.push_back(cmpt_samples(im.get(), k));
    // Builds the dump expected from ImageMagick, pixel by pixel with the components interleaved.
    // The dump has 8 bits a sample, so a 1-bit sample of 1 becomes 255.
    for (size_t i = 0; i < v[0].size(); ++i)
      for (int k = 0; k < ncmpts; ++k) expect.push_back(static_cast<char>(prec == 1 ? (v[k][i] ? 255 : 0) : v[k][i]));
    EXPECT_TRUE(dump == expect);
  }
}

}  // namespace
