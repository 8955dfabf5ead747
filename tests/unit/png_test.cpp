// PNG codec: detection, the PNG suite and interlaced files against
// ImageMagick's decoding, the encoder's output read back by ImageMagick,
// colour information, round trips through JP2, options and damaged files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/lorq_imgprof.h"
#include "lorq/lorq_cm.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "png/png_cod.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;
using lorqtest::make_image;

// Besides the verdict, this checks that png_validate leaves the stream where it found it, since
// the bytes are read again from the start afterwards.
TEST(PngVal, Detection) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  for (auto [data, ok] : {std::pair<std::string, bool>{sig + "\0\0\0\rIHDR", true}, {sig, true},
                          {sig.substr(0, 7), false}, {"\x89PNG\r\n\x1a\r", false}, {"", false}}) {
    std::string copy = data;
    // The empty case opens the stream on a null pointer with length 0. Otherwise the stream reads
    // from copy, which has to outlive it.
    lorq_stream_t *s = lorq_stream_memopen(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(png_validate(s), ok ? 0 : -1);
    // The cast matters for the first signature byte: 0x89 is negative where char is signed, while
    // the stream returns it as 137.
    for (char ch : data) EXPECT_EQ(lorq_stream_getc(s), static_cast<unsigned char>(ch));
    lorq_stream_close(s);
  }
  lorq_init();
  EXPECT_EQ(lorq_image_strtofmt("png"), 8);
  // The name has two dots, so the format must come from the text after the last one.
  EXPECT_EQ(lorq_image_fmtfromname("a.b.png"), 8);
  std::string data = sig + std::string(8, '\0');
  lorq_stream_t *s = lorq_stream_memopen(data.data(), static_cast<int>(data.size()));
  // Here the format is found from content alone: the signature followed by eight zero bytes, with
  // no file name to help.
  EXPECT_EQ(lorq_image_getfmt(s), 8);
  lorq_stream_close(s);
  lorq_image_clearfmts();
}

#if LORQ_HAVE_LIBPNG

// Calls the PNG decoder directly, so no format detection is involved. A null result means that
// decoding failed, and err then holds the message that the tests compare.
ImagePtr decode(const std::string &data, std::string *err = nullptr, const char *opts = nullptr) {
  return lorqtest::decode_with(png_decode, data, err, opts);
}

// Returns the encoder's own status, 0 on success and -1 on refusal. The tests reuse the same out
// and err strings from one call to the next.
int encode(lorq_image_t *im, const char *opts, std::string *out, std::string *err = nullptr) {
  return lorqtest::encode_with(png_encode, im, opts, out, err);
}

// Channel orders for ImageMagick's raw output, indexed by the number of components. The empty
// entry at 0 lets the count serve as the index directly, so an image passed here must have one to
// four components.
const char *const maps[] = {"", "gray", "graya", "rgb", "rgba"};

// Lists the components in stored order. That order has to agree with the maps entry for the same
// count, colour first and opacity last, or the byte comparisons would fail on correct samples.
std::vector<int> all_cmpts(lorq_image_t *im) {
  std::vector<int> v;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) v.push_back(c);
  return v;
}

// Takes the largest precision, so that one deep component is enough to move a comparison to 16
// bits. An image without components gives 0.
int maxprec(lorq_image_t *im) {
  int p = 0;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) p = std::max(p, lorq_image_cmptprec(im, c));
  return p;
}

// Decodes the file and compares every sample with ImageMagick's reading
// of it, at 16 bits where the image has more than 8.
void expect_as_imagemagick(const std::string &path, int numcmpts, int prec) {
  SCOPED_TRACE(path);
  std::string err;
  ImagePtr im = decode(lorqtest::read_file(path), &err);
  // A fatal assertion leaves only this helper, not the test that called it, so a loop over files
  // goes on with the next one.
  ASSERT_NE(im, nullptr) << err;
  ASSERT_EQ(lorq_image_numcmpts(im.get()), numcmpts);
  EXPECT_EQ(maxprec(im.get()), prec);
  // Three or more components mean three colours, fewer mean one, and whatever follows is opacity.
  // With 2 components, number 0 is colour and number 1 opacity; with 4, numbers 0 to 2 are colour
  // and number 3 opacity.
  for (int c = 0; c < numcmpts; ++c)
    EXPECT_EQ(lorq_image_cmpttype(im.get(), c),
              c < (numcmpts >= 3 ? 3 : 1) ? LORQ_IMAGE_CT_COLOR(c) : LORQ_IMAGE_CT_OPACITY);
  // Shallow samples are compared at 8 bits, so a 4-bit image is brought to 8 bits on both sides
  // before the bytes are matched.
  const int depth = prec > 8 ? 16 : 8;
  int status;
  const std::string ref = lorqtest::imagemagick_raw(path, maps[numcmpts], depth, &status);
  ASSERT_EQ(status, 0);
  const std::string ours = lorqtest::interleaved(im.get(), all_cmpts(im.get()), depth);
  ASSERT_EQ(ours.size(), ref.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both sample buffers in full.
  EXPECT_TRUE(ours == ref) << ours.compare(ref);
}

// The table fixes the component count and precision expected after decoding, and ImageMagick
// supplies the sample values. A decoder that got the layout right but the samples wrong would
// still fail.
TEST(PngPeer, SuiteDecodesAsImageMagick) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  struct Case {
    const char *name;
    int numcmpts, prec;
  } cases[] = {
      {"basn0g01.png", 1, 1},  {"basn0g04.png", 1, 4},   {"basn0g16.png", 1, 16},  {"basn2c16.png", 3, 16},
      {"basn3p02.png", 3, 8},  {"basn3p08.png", 3, 8},   {"basn4a16.png", 2, 16},  {"basn6a16.png", 4, 16},
      {"ftbbn0g02.png", 2, 8}, {"ftbbn2c16.png", 4, 16}, {"ftbgn2c16.png", 4, 16}, {"ftbrn2c08.png", 4, 8},
      {"ftbwn3p08.png", 4, 8}, {"ftp0n0g08.png", 1, 8},  {"ftp0n3p08.png", 3, 8},
  };
  for (const Case &c : cases) {
    LORQ_REQUIRE_DATA(path, std::string("images/png/") + c.name);
    expect_as_imagemagick(path, c.numcmpts, c.prec);
  }
}

// The samples of the file as ImageMagick sees them, and as lorq_image's
// interleaved layout gives them for `im`, at the depth the image needs.
void expect_same_as_imagemagick(lorq_image_t *im, const std::string &path) {
  // The depth follows from the decoded image itself, so a wrong precision can change what is
  // compared. Callers that care about the precision check it separately.
  const int depth = maxprec(im) > 8 ? 16 : 8;
  int status;
  const std::string ref = lorqtest::imagemagick_raw(path, maps[lorq_image_numcmpts(im)], depth, &status);
  ASSERT_EQ(status, 0);
  const std::string ours = lorqtest::interleaved(im, all_cmpts(im), depth);
  ASSERT_EQ(ours.size(), ref.size());
  EXPECT_TRUE(ours == ref);
}

// Interlaced files (Adam7) of sizes that leave passes empty or narrow,
// written by ImageMagick.
TEST(PngPeer, InterlacedFilesDecodeAsImageMagick) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  const std::string convert = lorqtest::imagemagick("convert");
  // Seeds the random samples. It goes up once for each of the 6 x 3 x 2 = 36 combinations, so no
  // two files are made from the same seed.
  int n = 0;
  // In a 9x1 image, the single row is spread over passes 1, 2, 4 and 6 with 2, 1, 2 and 4 pixels.
  // Passes 3, 5 and 7 begin at lower rows and stay empty, so the decoder must skip them without
  // expecting any filter bytes.
  for (auto [w, h] : {std::pair{1, 1}, {2, 9}, {7, 3}, {37, 11}, {9, 1}, {64, 17}}) {
    for (const char *kind : {"gray", "rgb", "rgba"}) {
      for (int depth : {8, 16}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " " << kind << " " << depth);
        const int nc = std::string(kind) == "gray" ? 1 : std::string(kind) == "rgb" ? 3 : 4;
        const std::string raw = lorqtest::scratch_path("i.raw"), png = lorqtest::scratch_path("i.png");
        // The raw file must have exactly the size that the command line announces: 7x3 RGB at 16
        // bits takes 7 * 3 * 3 * 16 / 8 = 126 bytes. The cast on w makes the whole product size_t.
        lorqtest::write_file(raw, lorqtest::random_bytes(static_cast<size_t>(w) * h * nc * depth / 8, ++n));
        // Raw input has no header, so the size and depth options must come before the input file.
        // The interlace option comes after it and applies to the PNG being written.
        ASSERT_EQ(lorqtest::run_shell(convert + " -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth " +
                                      std::to_string(depth) + " " + kind + ":" + raw + " -interlace PNG " + png),
                  0);
        const std::string file = lorqtest::read_file(png);
        ASSERT_GT(file.size(), 29u);
        // The interlace method is the last IHDR byte: 8 signature bytes, 4 of length, 4 of type
        // and 12 header bytes come before it, which gives offset 28. Without this check, a plain
        // file would pass the test without exercising the passes at all.
        ASSERT_EQ(file[28], 1) << "not interlaced";
        ImagePtr im = decode(file);
        ASSERT_NE(im, nullptr);
        expect_same_as_imagemagick(im.get(), png);
      }
    }
  }
}

// An image of the given layout: grey or RGB of `prec` bits, with an
// opacity component when `alpha`.
ImagePtr make_png_image(int numchans, bool alpha, int prec, int w, int h, unsigned seed) {
  ImagePtr im = make_image(numchans + (alpha ? 1 : 0), w, h, prec, 0,
                           numchans == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, seed);
  // The opacity component comes after the colours, so its index equals numchans: 1 for grey, 3 for
  // RGB.
  if (alpha) lorq_image_setcmpttype(im.get(), numchans, LORQ_IMAGE_CT_OPACITY);
  return im;
}

// Reads a big-endian 32-bit number, as PNG and ICC files store them; 00 00 00 0d gives 13. The
// cast to unsigned char stops bytes from 0x80 up from being sign-extended over the higher bits.
// The caller must make sure that four bytes exist at pos.
uint32_t be32(const std::string &s, size_t pos) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// PNG allows depths below 8 for grey without alpha, but not for RGB or for images with alpha. So
// grey of 4 bits stays at 4, grey of 5 bits goes to 8, and 1-bit grey with alpha also goes to 8.
// Precisions from 9 to 15 go to 16.
TEST(PngEncode, LayoutsReadBackByImageMagickAndLorq) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  struct Case {
    int numchans;
    bool alpha;
    int prec;
    int depth, colortype;  // expected in the file
  } cases[] = {
      {1, false, 1, 1, 0},  {1, false, 2, 2, 0},  {1, false, 4, 4, 0},  {1, false, 8, 8, 0},  {1, false, 16, 16, 0},
      {1, false, 5, 8, 0},  {1, false, 12, 16, 0}, {1, true, 8, 8, 4},   {1, true, 1, 8, 4},   {1, true, 16, 16, 4},
      {3, false, 8, 8, 2},  {3, false, 16, 16, 2}, {3, false, 10, 16, 2}, {3, true, 8, 8, 6},   {3, true, 16, 16, 6},
      {3, false, 3, 8, 2},
  };
  int seed = 0;
  for (const Case &c : cases) {
    for (auto [w, h] : {std::pair{1, 1}, {13, 7}}) {
      SCOPED_TRACE(testing::Message() << c.numchans << (c.alpha ? "+alpha" : "") << " prec " << c.prec << " " << w
                                      << "x" << h);
      ImagePtr im = make_png_image(c.numchans, c.alpha, c.prec, w, h, ++seed);
      std::string out, err;
      ASSERT_EQ(encode(im.get(), nullptr, &out, &err), 0) << err;
      EXPECT_EQ(err, "");
      // The signature and the complete IHDR chunk take 8 + 4 + 4 + 13 + 4 = 33 bytes, so the fixed
      // offsets read below lie inside the file.
      ASSERT_GT(out.size(), 33u);
      EXPECT_EQ(out.substr(12, 4), "IHDR");
      EXPECT_EQ(be32(out, 16), static_cast<uint32_t>(w));
      EXPECT_EQ(be32(out, 20), static_cast<uint32_t>(h));
      // The IHDR data starts at offset 16 with width and height, four bytes each. The bit depth is
      // therefore at 24 and the colour type at 25.
      EXPECT_EQ(out[24], c.depth);
      EXPECT_EQ(out[25], c.colortype);
      // Precisions that the file does not hold are noted in sBIT.
      EXPECT_EQ(out.find("sBIT") != std::string::npos, c.prec != c.depth);
      EXPECT_NE(out.find("sRGB"), std::string::npos);

      const std::string path = lorqtest::scratch_path("e.png");
      lorqtest::write_file(path, out);
      expect_same_as_imagemagick(im.get(), path);

      ImagePtr back = decode(out, &err);
      ASSERT_NE(back, nullptr) << err;
      ASSERT_EQ(lorq_image_numcmpts(back.get()), lorq_image_numcmpts(im.get()));
      EXPECT_EQ(lorq_image_clrspc(back.get()), c.numchans == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
      // Widened precisions come back at the file's depth, the same picture.
      const int prec = c.alpha && c.prec < 8 ? 8 : c.depth;
      for (int k = 0; k < lorq_image_numcmpts(im.get()); ++k) {
        EXPECT_EQ(lorq_image_cmpttype(back.get(), k), lorq_image_cmpttype(im.get(), k));
        EXPECT_EQ(lorq_image_cmptprec(back.get(), k), prec);
        // Both sides are asked for at the same depth. For a 5-bit source, the original is widened
        // to 8 bits and compared with the 8-bit samples read back.
        EXPECT_TRUE(lorqtest::interleaved(back.get(), {k}, prec) == lorqtest::interleaved(im.get(), {k}, prec));
      }
    }
  }
}

TEST(PngEncode, CompressionOption) {
  ImagePtr im = make_png_image(3, false, 8, 64, 64, 5);
  // Smooth content, so that the levels differ.
  lorq_matrix_t *m = lorq_matrix_create(64, 64);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) lorq_matrix_set(m, y, x, (x * y) & 0xff);
  // One matrix fills the three components, so the picture is grey in content although it is stored
  // as RGB.
  for (int c = 0; c < 3; ++c) lorq_image_writecmpt(im.get(), c, 0, 0, 64, 64, m);
  lorq_matrix_destroy(m);
  std::string none, best, deflt, err;
  ASSERT_EQ(encode(im.get(), "compression=0", &none), 0);
  ASSERT_EQ(encode(im.get(), "compression=9", &best), 0);
  ASSERT_EQ(encode(im.get(), nullptr, &deflt), 0);
  // Level 0 stores the data uncompressed, so the file must exceed the 3 * 64 * 64 = 12288 sample
  // bytes once filter bytes and chunk framing are added.
  EXPECT_GT(none.size(), 3u * 64 * 64);
  EXPECT_LT(best.size(), none.size() / 4);
  // The level may change the size of the file but not its samples.
  for (const std::string &f : {none, best}) {
    ImagePtr back = decode(f);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(cmpt_samples(back.get(), 2), cmpt_samples(im.get(), 2));
  }
  // Values just outside 0 to 9, text, an empty value, a number with trailing text, and one too
  // large for an integer type. Each must be refused outright, not clamped or cut short.
  for (const char *bad : {"compression=10", "compression=-1", "compression=x", "compression=", "compression=5x",
                          "compression=99999999999999999999"}) {
    SCOPED_TRACE(bad);
    std::string out;
    EXPECT_EQ(encode(im.get(), bad, &out, &err), -1);
    // The prefix "compression=" is 12 characters long, so substr(12) leaves the value that the
    // message quotes. For the case with no value, this is an empty string.
    EXPECT_EQ(err, "error: invalid value for option compression: " + std::string(bad).substr(12) + "\n");
  }
  std::string out;
  // An unknown option name only draws a warning and the file is still written, whereas an option
  // without a name stops the encoding.
  EXPECT_EQ(encode(im.get(), "level=3", &out, &err), 0);
  EXPECT_EQ(err, "warning: ignoring invalid option level\n");
  EXPECT_EQ(encode(im.get(), "=3", &out, &err), -1);
  EXPECT_NE(err.find("error: "), std::string::npos);
}

TEST(PngEncode, Refusals) {
  std::string out, err;
  ImagePtr im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SYCBCR, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: PNG format does not support color space\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SRGB, 1);
  // Turning the third component into opacity leaves an RGB image without its last colour. The
  // count of three alone must not satisfy the encoder.
  lorq_image_setcmpttype(im.get(), 2, LORQ_IMAGE_CT_OPACITY);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: missing color component\n");

  const std::string geom = "error: The PNG format cannot be used to represent an image with this geometry.\n";
  // The samples here are signed, which the encoder reports with the same message as mismatched
  // component sizes.
  im = make_image(1, 2, 2, 8, 1, LORQ_CLRSPC_SGRAY, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);
  // The second and third components are sampled at every second position, 2x2 samples over the 4x4
  // area of the first. The encoder refuses such an image instead of upsampling it.
  lorq_image_cmptparm_t parms[3] = {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}};
  im.reset(lorq_image_create(3, parms, LORQ_CLRSPC_SRGB));
  for (int k = 0; k < 3; ++k) lorq_image_setcmpttype(im.get(), k, k);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);

  // More than 16 bits: reduced, with a warning.
  im = make_image(1, 3, 2, 20, 0, LORQ_CLRSPC_SGRAY, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), 0);
  EXPECT_EQ(err, "warning: samples reduced to 16 bits\n");
  ImagePtr back = decode(out);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(lorq_image_cmptprec(back.get(), 0), 16);
  // Full scale must map to full scale: the largest 20-bit value, 1048575, becomes 65535 at 16
  // bits.
  EXPECT_EQ(cmpt_samples(back.get(), 0)[1], 65535);
}

// ---- Files put together chunk by chunk ----

std::string be32s(uint32_t v) {
  // Writes a number as four big-endian bytes, the inverse of be32; 13 becomes 00 00 00 0d. The
  // braces build the string from a list of characters, so zero bytes are kept and do not end it.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Builds one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// CRC covers type and data but not the length. A chunk without data therefore takes 12 bytes.
std::string chunk(const std::string &type, const std::string &data) {
  std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
  return be32s(static_cast<uint32_t>(data.size())) + body + be32s(static_cast<uint32_t>(crc));
}

// A PNG file of w x h pixels whose rows (unfiltered, without the filter
// byte) are `rows`, with `extra` chunks before the data.
std::string make_png(uint32_t w, uint32_t h, int depth, int colortype, const std::string &rows,
                     const std::string &extra = "") {
  // Rows have equal length, so rows.size() must be a multiple of h; the test for zero avoids a
  // division by zero. Nothing checks the row length against w, depth or colortype, which lets the
  // damaged-file tests build headers that contradict their data.
  const size_t rowlen = h ? rows.size() / h : 0;
  std::string filtered;
  // Each row is preceded by filter type 0, meaning that its bytes are stored as they are.
  for (uint32_t y = 0; y < h; ++y) filtered += '\0' + rows.substr(y * rowlen, rowlen);
  std::string z(compressBound(static_cast<uLong>(filtered.size())), '\0');
  // zlen goes in as the capacity of the buffer and comes back as the compressed length. The buffer
  // is sized for the worst case, so the resize afterwards is needed to drop the unused tail.
  uLongf zlen = static_cast<uLongf>(z.size());
  compress(reinterpret_cast<Bytef *>(z.data()), &zlen, reinterpret_cast<const Bytef *>(filtered.data()),
           static_cast<uLong>(filtered.size()));
  z.resize(zlen);
  // Width and height take 8 bytes, followed by depth, colour type, and zeros for compression
  // method, filter method and no interlacing, 13 bytes in all.
  std::string ihdr = be32s(w) + be32s(h) + std::string{static_cast<char>(depth), static_cast<char>(colortype), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + extra + chunk("IDAT", z) + chunk("IEND", "");
}

// Copies the profile into a string and frees the buffer that lorq_image_geticc handed over. When
// there is no buffer the result is empty, so two images without a profile compare equal.
std::string icc_of(lorq_image_t *im) {
  size_t len = 0;
  unsigned char *buf = lorq_image_geticc(im, &len);
  if (!buf) return "";
  std::string s(reinterpret_cast<char *>(buf), len);
  lorq_free(buf);
  return s;
}

// The XYZ value and the single curve exponent of a profile's attributes.
double icc_xyz(lorq_image_t *im, lorq_iccsig_t name, int i) {
  lorq_iccprof_t *icc = lorq_iccprof_createfromcmprof(lorq_image_cmprof(im));
  lorq_iccattrval_t *v = icc ? lorq_iccprof_getattr(icc, name) : nullptr;
  // NAN stands for a missing attribute or one of another type. It compares false with everything,
  // so the EXPECT_NEAR checks fail instead of passing by accident.
  double r = NAN;
  // The parts are fixed-point numbers with 16 fractional bits, so a stored 65536 means 1.0.
  if (v && v->type == LORQ_ICC_TYPE_XYZ) r = (i == 0 ? v->data.xyz.x : i == 1 ? v->data.xyz.y : v->data.xyz.z) / 65536.0;
  if (v) lorq_iccattrval_destroy(v);
  if (icc) lorq_iccprof_destroy(icc);
  return r;
}
// A curve with exactly one entry holds an exponent in 8.8 fixed point, so 256 means 1.0. Other
// curves, and a missing attribute, give -1, which matches none of the expected exponents.
int icc_exponent(lorq_image_t *im, lorq_iccsig_t name) {
  lorq_iccprof_t *icc = lorq_iccprof_createfromcmprof(lorq_image_cmprof(im));
  lorq_iccattrval_t *v = icc ? lorq_iccprof_getattr(icc, name) : nullptr;
  int r = -1;
  if (v && v->type == LORQ_ICC_TYPE_CURV && v->data.curv.numents == 1) r = v->data.curv.ents[0];
  if (v) lorq_iccattrval_destroy(v);
  if (icc) lorq_iccprof_destroy(icc);
  return r;
}

TEST(PngColour, ChunksGiveColourSpaceOrProfile) {
  // PNG stores gamma as the encoding exponent times 100000: 45455 is 1/2.2, 55556 is 1/1.8 and
  // 100000 is linear. The profile holds the inverse, so 55556 leads to 1.8 * 256 = 460.8, rounded
  // to 461.
  auto gama = [](uint32_t g) { return chunk("gAMA", be32s(g)); };
  auto chrm = [](std::vector<uint32_t> v) {
    std::string d;
    for (uint32_t x : v) d += be32s(x);
    return chunk("cHRM", d);
  };
  // Chromaticities times 100000, as x and y of white, red, green and blue in turn. The two sets
  // differ only in green.
  const std::vector<uint32_t> srgbxy = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  const std::vector<uint32_t> adobexy = {31270, 32900, 64000, 33000, 21000, 71000, 15000, 6000};
  struct Case {
    const char *what;
    int colortype;
    std::string chunks;
    lorq_clrspc_t clrspc;
    int exponent;  // of the profile's curves, 8.8 fixed point; 0: no profile of ours
  } cases[] = {
      {"nothing", 2, "", LORQ_CLRSPC_SRGB, 0},
      {"grey, nothing", 0, "", LORQ_CLRSPC_SGRAY, 0},
      {"sRGB chunk", 2, chunk("sRGB", std::string(1, '\0')) + gama(45455), LORQ_CLRSPC_SRGB, 0},
      {"gamma 1/2.2", 2, gama(45455), LORQ_CLRSPC_SRGB, 0},
      {"gamma 1/2.2, sRGB primaries", 2, gama(45455) + chrm(srgbxy), LORQ_CLRSPC_SRGB, 0},
      {"linear", 2, gama(100000), LORQ_CLRSPC_GENRGB, 256},
      {"grey, linear", 0, gama(100000), LORQ_CLRSPC_GENGRAY, 256},
      {"gamma 1/1.8, Adobe primaries", 2, gama(55556) + chrm(adobexy), LORQ_CLRSPC_GENRGB, 461},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One row of two pixels: six bytes for RGB, two for grey.
    const std::string rows = c.colortype == 2 ? std::string("\x01\x02\x03\x04\x05\x06", 6) : std::string("\x07\x08", 2);
    std::string err;
    ImagePtr im = decode(make_png(2, 1, 8, c.colortype, rows, c.chunks), &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(lorq_image_clrspc(im.get()), c.clrspc);
    if (!c.exponent) continue;
    ASSERT_NE(lorq_image_cmprof(im.get()), nullptr);
    EXPECT_EQ(icc_exponent(im.get(), c.colortype == 2 ? LORQ_ICC_TAG_RTRC : LORQ_ICC_TAG_KTRC), c.exponent);
    if (c.chunks.find("cHRM") != std::string::npos) {
      // Adobe RGB (1998) red under D50.
      EXPECT_NEAR(icc_xyz(im.get(), LORQ_ICC_TAG_RXYZ, 0), 0.6097, 0.002);
      // The file's white point is 0.3127, 0.3290, not that of D50, so these values come out only
      // if the primaries are adapted to the profile's white.
      EXPECT_NEAR(icc_xyz(im.get(), LORQ_ICC_TAG_RXYZ, 1), 0.3111, 0.002);
      EXPECT_NEAR(icc_xyz(im.get(), LORQ_ICC_TAG_GXYZ, 1), 0.6257, 0.002);
    }
  }

  // A profile that says nothing usable (only its description is kept from
  // the built-in sRGB profile): the file decodes as sRGB, with a warning.
  const std::string srgb(reinterpret_cast<const char *>(lorq_iccprofdata_srgb), lorq_iccprofdata_srgblen);
  std::string desc;
  // After the 128-byte ICC header comes the number of tags, then 12 bytes for each tag: signature,
  // offset and size. Entry i starts at 132 + 12 * i, with its offset 4 bytes and its size 8 bytes
  // further on.
  for (uint32_t i = 0; i < be32(srgb, 128); ++i)
    if (srgb.compare(132 + 12 * i, 4, "desc") == 0) desc = srgb.substr(be32(srgb, 136 + 12 * i), be32(srgb, 140 + 12 * i));
  ASSERT_FALSE(desc.empty());
  // The new profile keeps the old header and has a single tag. Its data starts at 128 + 4 + 12 =
  // 144, right after the one table entry.
  std::string prof = srgb.substr(0, 128) + be32s(1) + "desc" + be32s(144) + be32s(static_cast<uint32_t>(desc.size())) + desc;
  // The first four header bytes hold the total size of the profile and must agree with the
  // shortened length.
  prof.replace(0, 4, be32s(static_cast<uint32_t>(prof.size())));
  std::string z(compressBound(static_cast<uLong>(prof.size())), '\0');
  uLongf zlen = static_cast<uLongf>(z.size());
  compress(reinterpret_cast<Bytef *>(z.data()), &zlen, reinterpret_cast<const Bytef *>(prof.data()),
           static_cast<uLong>(prof.size()));
  std::string err;
  // iCCP data is a profile name ended by a zero byte, a compression method byte (0 for zlib) and
  // the compressed profile. The name here is "x". The pixel bytes "abc" make up one RGB pixel.
  ImagePtr im = decode(make_png(1, 1, 8, 2, "abc", chunk("iCCP", std::string("x\0\0", 3) + z.substr(0, zlen))), &err);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(err, "warning: ignoring the ICC profile of the PNG file\n");
  EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_SRGB);
}

// An ICC profile survives PNG encoding and decoding, is what ImageMagick
// finds in our file, is taken from ImageMagick's files, and reaches a JP2
// file written from the PNG.
TEST(PngColour, IccProfiles) {
  ImagePtr im = make_png_image(3, true, 8, 9, 5, 77);
  const double adobe[8] = {0.3127, 0.3290, 0.64, 0.33, 0.21, 0.71, 0.15, 0.06};
  // Arguments are the number of channels, the exponent, and x and y of white, red, green and blue.
  ASSERT_EQ(lorq_image_setgammaprof(im.get(), 3, 2.2, adobe), 0);
  const std::string icc = icc_of(im.get());
  ASSERT_GT(icc.size(), 128u);
  std::string out, err;
  ASSERT_EQ(encode(im.get(), nullptr, &out, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("iCCP"), std::string::npos);
  // The profile takes the place of the sRGB chunk that the encoder writes for images in the
  // standard colour spaces.
  EXPECT_EQ(out.find("sRGB"), std::string::npos);
  ImagePtr back = decode(out, &err);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(err, "");
  EXPECT_EQ(lorq_image_clrspc(back.get()), LORQ_CLRSPC_GENRGB);
  EXPECT_TRUE(icc_of(back.get()) == icc);

  const std::string png = lorqtest::scratch_path("icc.png"), jp2 = lorqtest::scratch_path("icc.jp2"),
                    png2 = lorqtest::scratch_path("icc2.png");
  lorqtest::write_file(png, out);
  lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", png, "-F", jp2});
  ASSERT_EQ(r.status, 0) << r.err;
  lorq_init();
  ImagePtr j = lorqtest::decode_file(jp2, -1, &err);
  ASSERT_NE(j, nullptr) << err;
  EXPECT_EQ(lorq_image_clrspc(j.get()), LORQ_CLRSPC_GENRGB);
  EXPECT_TRUE(icc_of(j.get()) == icc);
  r = lorqtest::run_program("lorq", {"-f", jp2, "-F", png2});
  ASSERT_EQ(r.status, 0) << r.err;
  // The way through JP2 must reproduce the first PNG byte for byte, profile and opacity included.
  EXPECT_TRUE(lorqtest::read_file(png2) == out);

  // The checks above need no outside tool, so they have already run by the time the test is marked
  // as skipped here.
  if (!lorqtest::have_imagemagick("convert")) GTEST_SKIP() << "ImageMagick not installed";
  const std::string convert = lorqtest::imagemagick("convert");
  std::string extracted;
  ASSERT_EQ(lorqtest::run_shell(convert + " " + png + " icc:-", &extracted), 0);
  EXPECT_TRUE(extracted == icc);
  // ImageMagick attaches the profile to a file of its own.
  const std::string iccfile = lorqtest::scratch_path("p.icc"), plain = lorqtest::scratch_path("plain.png"),
                    withicc = lorqtest::scratch_path("im-icc.png");
  lorqtest::write_file(iccfile, icc);
  // The plain file is written first and the profile attached in a second run, so the embedded
  // profile comes from ImageMagick's own writer.
  ASSERT_EQ(lorqtest::run_shell(convert + " -size 4x3 xc:orange " + plain + " && " + convert + " " + plain +
                                " -profile " + iccfile + " " + withicc),
            0);
  ImagePtr fromim = decode(lorqtest::read_file(withicc), &err);
  ASSERT_NE(fromim, nullptr) << err;
  EXPECT_EQ(lorq_image_clrspc(fromim.get()), LORQ_CLRSPC_GENRGB);
  EXPECT_TRUE(icc_of(fromim.get()) == icc);
}

// PNG -> JP2 -> PNG through the transcoder keeps every sample, the
// component types and the colour, for the whole suite.
TEST(PngPeer, RoundTripsThroughJp2) {
  LORQ_REQUIRE_DATA(dir, "images/png");
  const char *names[] = {"basn0g01", "basn0g04", "basn0g16", "basn2c16", "basn3p02", "basn3p08", "basn4a16", "basn6a16",
                         "ftbbn0g02", "ftbbn2c16", "ftbgn2c16", "ftbrn2c08", "ftbwn3p08", "ftp0n0g08", "ftp0n3p08"};
  // Both files are overwritten for each name, so they must be decoded before the next round
  // begins.
  const std::string jp2 = lorqtest::scratch_path("rt.jp2"), png = lorqtest::scratch_path("rt.png");
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string src = dir + "/" + name + ".png";
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", src, "-F", jp2});
    ASSERT_EQ(r.status, 0) << r.err;
    r = lorqtest::run_program("lorq", {"-f", jp2, "-F", png});
    ASSERT_EQ(r.status, 0) << r.err;
    // The decoded images are compared, not the files, because the same samples can be stored in a
    // different PNG layout.
    ImagePtr a = decode(lorqtest::read_file(src)), b = decode(lorqtest::read_file(png));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(a.get()), lorq_image_numcmpts(b.get()));
    EXPECT_EQ(lorq_image_clrspc(a.get()), lorq_image_clrspc(b.get()));
    EXPECT_TRUE(icc_of(a.get()) == icc_of(b.get()));
    for (int c = 0; c < lorq_image_numcmpts(a.get()); ++c) {
      EXPECT_EQ(lorq_image_cmptprec(a.get(), c), lorq_image_cmptprec(b.get(), c));
      EXPECT_EQ(lorq_image_cmpttype(a.get(), c), lorq_image_cmpttype(b.get(), c));
      EXPECT_EQ(cmpt_samples(a.get(), c), cmpt_samples(b.get(), c));
    }
  }
}

// ---- Damaged files ----

TEST(PngDecode, DamagedFilesFail) {
  ImagePtr im = make_png_image(3, false, 8, 40, 30, 3);
  std::string good;
  // At level 0 the file is larger than its 40 * 30 * 3 = 3600 sample bytes, so a cut at half its
  // size falls well inside the image data.
  ASSERT_EQ(encode(im.get(), "compression=0", &good), 0);
  // The search finds the chunk type, and the length field in front of it takes 4 bytes. So idat is
  // the start of the chunk, and idat + 8 its first data byte.
  const size_t idat = good.find("IDAT") - 4;
  std::string badcrc = good;
  // The 13 header bytes occupy offsets 16 to 28 and their checksum 29 to 32. Flipping a bit at 29
  // leaves width, height and depth readable but makes the checksum disagree with them.
  badcrc[29] ^= 1;  // inside the IHDR data
  std::string badzlib = good;
  // The low four bits of the first zlib byte name the method, 8 for deflate; 0x7f has 15 there, so
  // the stream is refused at its start.
  badzlib[idat + 8] = '\x7f';
  std::string cutzlib = good.substr(0, idat + 8) + good.substr(idat + 8, 2);
  // Cutting at 20 ends inside the header data, and cutting at 33 right behind the IHDR chunk. The
  // huge image announces 100000 * 100000 * 8 bytes, or 80 GB, while its data holds just one filter
  // byte per row.
  struct Case {
    const char *what;
    std::string data;
  } cases[] = {
      {"signature only", good.substr(0, 8)},
      {"cut in the header", good.substr(0, 20)},
      {"cut after the header", good.substr(0, 33)},
      {"cut in the data", good.substr(0, good.size() / 2)},
      {"header checksum wrong", badcrc},
      {"data not zlib", badzlib},
      {"zero width", make_png(0, 1, 8, 0, "")},
      {"bit depth 3", make_png(1, 1, 3, 0, "\x01")},
      {"colour type 1", make_png(1, 1, 8, 1, "\x01")},
      {"palette without PLTE", make_png(1, 1, 8, 3, "\x00")},
      {"huge, little data", make_png(100000, 100000, 16, 6, "")},
      {"garbage after the signature", good.substr(0, 8) + lorqtest::random_bytes(200, 5)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    EXPECT_NE(err.find("error: "), std::string::npos) << err;
    // The program gets the same bytes without a file name, so it has to recognise the format from
    // the content, then report the failure and exit with status 1.
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-T", "pnm"}, c.data);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
  // Without its end chunk the image is complete: a warning only.
  std::string err;
  // The end chunk carries no data and takes 12 bytes, so this cut removes exactly that chunk and
  // leaves the image data whole.
  ImagePtr back = decode(good.substr(0, good.size() - 12), &err);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(err, "warning: PNG: file truncated\n");
  EXPECT_EQ(cmpt_samples(back.get(), 1), cmpt_samples(im.get(), 1));
  // Options of the decoder: none.
  back = decode(good, &err, "foo=1");
  ASSERT_NE(back, nullptr);
  // As in the encoder, an unknown option is reported and passed over, and the image is still
  // decoded.
  EXPECT_EQ(err, "warning: ignoring invalid option foo\n");
}

#else

// Without libpng the codec only detects its files; what needs decoding or
// encoding is not tested.
TEST(PngCodec, DecodingAndEncoding) { LORQ_REQUIRE_CODEC("png"); }

#endif  // LORQ_HAVE_LIBPNG



}  // namespace
