// TIFF codec: detection, the TIFF test files and the layouts ImageMagick
// writes against ImageMagick's decoding, the encoder's output read back by
// ImageMagick, ICC profiles, round trips through JP2, pipes, options and
// damaged files.
#include <gtest/gtest.h>

#include <cctype>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/lorq_imgprof.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"
#include "tif/tif_cod.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;
using lorqtest::make_image;

// The signatures are built with explicit lengths because they hold NUL bytes that a plain C string
// would stop at. The byte order mark and the number after it have to agree: `II*\0` is 42 read
// little-endian and passes, while `II\0*` is the same number in the wrong order and is refused.
// `+` is 43, the BigTIFF variant.
TEST(TifVal, Detection) {
  for (auto [data, ok] : {std::pair<std::string, bool>{std::string("II*\0\x08\0\0\0", 8), true},
                          {std::string("MM\0*", 4), true},
                          {std::string("II+\0", 4), true},
                          {std::string("MM\0+", 4), true},
                          {std::string("II\0*", 4), false},
                          {std::string("IM*\0", 4), false},
                          {std::string("II*", 3), false},
                          {"", false}}) {
    // The stream gets its own copy, so the bytes read back below are compared with data the stream
    // cannot have altered. The empty case is opened as a null pointer of size 0.
    std::string copy = data;
    lorq_stream_t *s = lorq_stream_memopen(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tif_validate(s), ok ? 0 : -1);
    // Validation has to leave the stream where it found it, for refused data as well as accepted:
    // reading from here must still give the first byte.
    for (char ch : data) EXPECT_EQ(lorq_stream_getc(s), static_cast<unsigned char>(ch));
    lorq_stream_close(s);
  }
  lorq_init();
  // One id, 9, is expected whether the format is looked up by its name, by either file extension
  // or, further down, by content.
  EXPECT_EQ(lorq_image_strtofmt("tif"), 9);
  EXPECT_EQ(lorq_image_fmtfromname("x.tif"), 9);
  EXPECT_EQ(lorq_image_fmtfromname("x.tiff"), 9);
  // A bare big-endian header whose directory offset, 8, points just past the end: recognising the
  // format must not depend on a directory being there.
  std::string data("MM\0*\0\0\0\x08", 8);
  lorq_stream_t *s = lorq_stream_memopen(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(lorq_image_getfmt(s), 9);
  lorq_stream_close(s);
  lorq_image_clearfmts();
}

#if LORQ_HAVE_LIBTIFF

// The returned pointer owns the image; null means that decoding failed, with the messages in `err`
// if the caller passes one.
ImagePtr decode(const std::string &data, std::string *err = nullptr, const char *opts = nullptr) {
  return lorqtest::decode_with(tif_decode, data, err, opts);
}

// Returns 0 on success and -1 on failure, with the file's bytes left in `out`.
int encode(lorq_image_t *im, const char *opts, std::string *out, std::string *err = nullptr) {
  return lorqtest::encode_with(tif_encode, im, opts, out, err);
}

// ImageMagick's channel maps, indexed by the number of components: 2 gives `graya`, 4 gives
// `rgba`. Entry 0 is a placeholder so that the count can be used as it is; the count must be
// between 1 and 4.
const char *const maps[] = {"", "gray", "graya", "rgb", "rgba"};

// Gives 0 for an image without components. Where components differ in precision, the largest one
// is reported.
int maxprec(lorq_image_t *im) {
  int p = 0;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) p = std::max(p, lorq_image_cmptprec(im, c));
  return p;
}

// The indices 0 to n - 1 in stored order. Interleaving in this order matches the channel maps
// above as long as the colours come first and the opacity last.
std::vector<int> all_cmpts(lorq_image_t *im) {
  std::vector<int> v;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) v.push_back(c);
  return v;
}

// The largest difference between two interleaved sample strings of one
// depth; -1 if their sizes differ.
long maxdiff(const std::string &a, const std::string &b, int depth) {
  if (a.size() != b.size()) return -1;
  long d = 0;
  // Samples deeper than 8 bits take two bytes, high byte first, so the loop moves by whole samples
  // and the strings must have an even length.
  const size_t step = depth > 8 ? 2 : 1;
  for (size_t i = 0; i < a.size(); i += step) {
    long x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // The bytes are joined before subtracting, since a step in the high byte counts for 256: 01 00
    // against 00 ff differ by 1, although both of their bytes differ.
    if (step == 2) {
      x = (x << 8) | static_cast<unsigned char>(a[i + 1]);
      y = (y << 8) | static_cast<unsigned char>(b[i + 1]);
    }
    d = std::max(d, std::labs(x - y));
  }
  return d;
}

// Our decoding of the file against ImageMagick's, at 16 bits (ImageMagick
// rounds its own way from odd precisions to 8 bits); `converted` for files
// whose colour both sides convert to RGB (CMYK, YCbCr), with `tolerance`.
void expect_as_imagemagick(lorq_image_t *im, const std::string &path, long tolerance = 0, bool converted = false) {
  // At this depth an 8-bit sample v stands as v * 257, with 255 becoming 65535. A tolerance of 257
  // therefore allows one level of an 8-bit image, and 2 * 257 allows two.
  const int depth = 16;
  int status;
  const std::string ref =
      lorqtest::imagemagick_raw(path, maps[lorq_image_numcmpts(im)], depth, &status, !converted);
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next case.
  ASSERT_EQ(status, 0);
  const std::string ours = lorqtest::interleaved(im, all_cmpts(im), depth);
  // The sizes are settled first because `maxdiff` answers -1 for unequal sizes, and -1 would pass
  // the upper bound checked below.
  ASSERT_EQ(ours.size(), ref.size());
  // The exact comparison is made inside EXPECT_TRUE so that a failure does not print two long
  // binary strings.
  if (tolerance == 0)
    EXPECT_TRUE(ours == ref);
  else
    EXPECT_LE(maxdiff(ours, ref, depth), tolerance);
}

TEST(TifPeer, TestFilesDecodeAsImageMagick) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  struct Case {
    const char *name;
    // The expected number of components and the largest precision among them. `basn4a08.tif` is
    // grey with opacity, hence two components.
    int numcmpts, prec;
  } cases[] = {
      {"basn4a08.tif", 2, 8},
      {"byte.tif", 1, 8},
      {"flower-minisblack-02.tif", 1, 2},
      {"flower-minisblack-04.tif", 1, 4},
      {"flower-minisblack-06.tif", 1, 6},
      {"flower-minisblack-08.tif", 1, 8},
      {"flower-minisblack-10.tif", 1, 10},
      {"flower-minisblack-12.tif", 1, 12},
      {"flower-minisblack-14.tif", 1, 14},
      {"flower-minisblack-16.tif", 1, 16},
      {"flower-rgb-contig-04.tif", 3, 4},
      {"flower-rgb-contig-10.tif", 3, 10},
      {"flower-rgb-contig-14.tif", 3, 14},
      {"flower-rgb-planar-02.tif", 3, 2},
      {"flower-rgb-planar-08.tif", 3, 8},
      {"flower-rgb-planar-12.tif", 3, 12},
      {"flower-rgb-planar-16.tif", 3, 16},
      {"issue571.tif", 1, 8},
  };
  for (const Case &c : cases) {
    // The macro declares `path`, which is used for our decoder here and for ImageMagick further
    // down, so both read the same file.
    LORQ_REQUIRE_DATA(path, std::string("images/tiff/") + c.name);
    SCOPED_TRACE(c.name);
    std::string err;
    ImagePtr im = decode(lorqtest::read_file(path), &err);
    ASSERT_NE(im, nullptr) << err;
    // Decoding must also be silent: a warning on one of these files counts as a failure even when
    // the samples are right.
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(maxprec(im.get()), c.prec);
    expect_as_imagemagick(im.get(), path);
  }
}

// The start of the shell commands put together below. It is set before any test runs, so a test
// has to make sure that ImageMagick is installed before using it.
const std::string convert = lorqtest::imagemagick("convert");

// Source pictures of noise, 37 x 23 pixels, 16 bits: RGB, RGB with
// opacity.
struct Sources {
  // Paths of the PNG files, not their contents.
  std::string rgb, rgba;
};
const Sources &sources() {
  // Built on the first call and shared by the tests that follow in this process; an empty `rgb`
  // means that the files have not been made yet.
  static Sources s;
  if (s.rgb.empty()) {
    const std::string raw = lorqtest::scratch_path("src.raw");
    // Four samples of two bytes for each pixel, 37 * 23 * 4 * 2 = 6808 bytes. The odd size matters
    // for the layouts: with 16 x 16 tiles the last column covers only 5 pixels and the last row
    // only 7, and a row of 37 one-bit samples ends inside a byte.
    lorqtest::write_file(raw, lorqtest::random_bytes(37 * 23 * 4 * 2, 11));
    s.rgba = lorqtest::scratch_path("srca.png");
    s.rgb = lorqtest::scratch_path("src.png");
    // The picture without opacity is made from the one with it, so both hold the same colours. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(lorqtest::run_shell(convert + " -size 37x23 -depth 16 rgba:" + raw + " " + s.rgba + " && " + convert +
                                  " " + s.rgba + " -alpha off " + s.rgb),
              0);
  }
  return s;
}

// What ImageMagick writes for its options, decoded as ImageMagick decodes
// it: the layouts (strips, tiles, planes, byte orders), the compression
// schemes, the precisions and the kinds of image.
TEST(TifPeer, LayoutsImageMagickWritesDecodeAsImageMagick) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  struct Case {
    const char *what;
    bool alpha;          // from the source with opacity
    const char *opts;    // for convert
    // These describe the image after decoding, not the samples in the file. A palette image gives
    // the looked-up colours, so 4-bit indices into 8-bit colours are expected as three components
    // of 8 bits, or one if the palette is grey. CMYK comes out as three components, or four with
    // opacity.
    int numcmpts, prec;  // expected image
    // Zero asks for identical bytes. Lossy JPEG cases can ask for it too, since both sides decode
    // the same file and nothing is compared with the source picture.
    long tolerance;      // at 16 bits
    // The default lets most rows leave this out; it is given where the two sides do their own
    // colour conversion, and is passed on to the comparison.
    bool converted = false;  // colour converted by both sides
  } cases[] = {
      {"8 bits, no compression", false, "-depth 8 -compress None", 3, 8, 0},
      {"16 bits, little-endian", false, "-depth 16 -endian LSB", 3, 16, 0},
      {"16 bits, big-endian", false, "-depth 16 -endian MSB -compress None", 3, 16, 0},
      {"tiles", false, "-depth 8 -define tiff:tile-geometry=16x16", 3, 8, 0},
      {"tiles, 16 bits, big-endian", false, "-depth 16 -endian MSB -define tiff:tile-geometry=16x32", 3, 16, 0},
      {"planar", false, "-depth 8 -interlace Plane", 3, 8, 0},
      {"planar tiles", false, "-depth 16 -interlace Plane -define tiff:tile-geometry=16x16", 3, 16, 0},
      {"one row a strip", false, "-depth 8 -define tiff:rows-per-strip=1", 3, 8, 0},
      {"LZW", false, "-depth 8 -compress LZW", 3, 8, 0},
      {"LZW, predictor", false, "-depth 16 -compress LZW -define tiff:predictor=2", 3, 16, 0},
      {"Deflate", false, "-depth 16 -compress Zip", 3, 16, 0},
      {"PackBits", false, "-depth 8 -compress RLE", 3, 8, 0},
      {"LZMA", false, "-depth 8 -compress LZMA", 3, 8, 0},
      {"JPEG", false, "-depth 8 -compress JPEG -quality 90", 3, 8, 0},
      {"JPEG, tiles", false, "-depth 8 -compress JPEG -quality 90 -define tiff:tile-geometry=16x16", 3, 8, 0},
      // YCbCr samples in the JPEG data, made RGB by libjpeg here and by
      // ImageMagick's own conversion there.
      {"JPEG, YCbCr", false, "-colorspace YCbCr -compress JPEG -quality 90", 3, 8, 2 * 257, true},
      {"opacity", true, "-depth 8", 4, 8, 0},
      {"opacity, 16 bits, planar", true, "-depth 16 -interlace Plane", 4, 16, 0},
      {"opacity, premultiplied", true, "-depth 16 -define tiff:alpha=associated", 4, 16, 0},
      {"opacity, premultiplied, 8 bits", true, "-depth 8 -define tiff:alpha=associated", 4, 8, 257},
      {"grey", false, "-colorspace gray -depth 8", 1, 8, 0},
      {"grey with opacity", true, "-colorspace gray -depth 8", 2, 8, 0},
      {"grey, 12 bits, big-endian", false, "-colorspace gray -depth 12 -endian MSB", 1, 12, 0},
      {"grey, 4 bits, tiles", false, "-colorspace gray -depth 4 -define tiff:tile-geometry=16x16", 1, 4, 0},
      {"bilevel", false, "-colorspace gray -threshold 50% -depth 1", 1, 1, 0},
      {"bilevel, fill order reversed", false,
       "-colorspace gray -threshold 50% -depth 1 -define tiff:fill-order=lsb", 1, 1, 0},
      {"bilevel, CCITT group 4", false, "-colorspace gray -threshold 50% -compress Group4", 1, 1, 0},
      {"bilevel, CCITT group 3", false, "-colorspace gray -threshold 50% -compress Fax", 1, 1, 0},
      {"white at zero", false, "-colorspace gray -depth 8 -define quantum:polarity=min-is-white", 1, 8, 0},
      {"white at zero, 1 bit", false,
       "-colorspace gray -threshold 50% -depth 1 -define quantum:polarity=min-is-white", 1, 1, 0},
      {"palette of 8-bit colours", false, "-colors 40 -depth 8 -type Palette", 3, 8, 0},
      {"palette of 16-bit colours", false, "-colors 40 -type Palette", 3, 16, 0},
      {"palette, 4 bits", false, "-colors 12 -depth 4 -type Palette", 3, 8, 0},
      {"grey palette", false, "-colorspace gray -colors 9 -depth 8 -type Palette -define tiff:photometric=palette", 1,
       8, 0},
      // ImageMagick converts in 16 bits with rounding, libtiff and we in
      // the file's precision, truncating.
      {"CMYK", false, "-colorspace CMYK -depth 8", 3, 8, 257, true},
      {"CMYK, 16 bits", false, "-colorspace CMYK -depth 16", 3, 16, 1, true},
      {"CMYK, planar", false, "-colorspace CMYK -depth 8 -interlace Plane", 3, 8, 257, true},
      {"CMYK with opacity", true, "-colorspace CMYK -depth 8", 4, 8, 257, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The same scratch file is written again for each case, so it has to be decoded and compared
    // before the next turn of the loop.
    const std::string tif = lorqtest::scratch_path("im.tif");
    // The conversion is an ASSERT: if it failed, an old file from the case before could be tested
    // in place of the new one.
    ASSERT_EQ(lorqtest::run_shell(convert + " " + (c.alpha ? sources().rgba : sources().rgb) + " " + c.opts + " " +
                                  tif),
              0);
    std::string err;
    ImagePtr im = decode(lorqtest::read_file(tif), &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(maxprec(im.get()), c.prec);
    expect_as_imagemagick(im.get(), tif, c.tolerance, c.converted);
  }
}

// JPEG data with an opacity sample: ImageMagick reads such files through
// libtiff's RGBA interface, which premultiplies the colour by the opacity;
// we keep the colour as stored.
TEST(TifPeer, JpegWithOpacity) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  const std::string tif = lorqtest::scratch_path("ja.tif");
  ASSERT_EQ(lorqtest::run_shell(convert + " " + sources().rgba + " -depth 8 -compress JPEG -quality 90 " + tif), 0);
  std::string err;
  ImagePtr im = decode(lorqtest::read_file(tif), &err);
  ASSERT_NE(im, nullptr) << err;
  EXPECT_EQ(err, "");
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 4);
  // The fourth component must be marked as opacity, because the calculation below takes it as the
  // factor for the other three.
  EXPECT_EQ(lorq_image_cmpttype(im.get(), 3), LORQ_IMAGE_CT_OPACITY);
  int status;
  const std::string ref = lorqtest::imagemagick_raw(tif, "rgba", 8, &status);
  ASSERT_EQ(status, 0);
  // One vector for each component in pixel order, so `v[c][i]` belongs to byte `4 * i + c` of the
  // interleaved reference.
  std::vector<long> v[4];
  for (int c = 0; c < 4; ++c) v[c] = cmpt_samples(im.get(), c);
  ASSERT_EQ(ref.size(), v[0].size() * 4);
  long worst = 0;
  for (size_t i = 0; i < v[0].size(); ++i) {
    const long a = v[3][i];
    for (int c = 0; c < 4; ++c) {
      // Our colour is premultiplied here to match the reference; adding 127 before dividing by 255
      // rounds to the nearest level. Colour 200 with opacity 128 gives (25600 + 127) / 255 = 100.
      // The opacity itself is compared unchanged.
      const long ours = c == 3 ? a : (v[c][i] * a + 127) / 255;
      worst = std::max(worst, std::labs(ours - static_cast<unsigned char>(ref[4 * i + c])));
    }
  }
  // One level is left for a different rounding in the two premultiplications.
  EXPECT_LE(worst, 1);
}

// Signed samples stay signed; ImageMagick shows their bits as unsigned.
TEST(TifPeer, SignedSamples) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  const std::string tif = lorqtest::scratch_path("s.tif");
  ASSERT_EQ(lorqtest::run_shell(convert + " " + sources().rgb + " -depth 16 -define quantum:format=signed " + tif), 0);
  ImagePtr im = decode(lorqtest::read_file(tif));
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  const std::string ref = lorqtest::imagemagick_raw(tif, "rgb", 16);
  // Three samples of two bytes for each pixel, 5106 bytes in all. This is checked first because
  // the loop indexes `ref` without further tests.
  ASSERT_EQ(ref.size(), 37u * 23 * 3 * 2);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(lorq_image_cmptsgnd(im.get(), c), 1);
    std::vector<long> v = cmpt_samples(im.get(), c);
    for (size_t i = 0; i < v.size(); ++i) {
      // A pixel takes six bytes, so component c starts at `6 * i + 2 * c`, high byte first.
      const long u = (static_cast<unsigned char>(ref[6 * i + 2 * c]) << 8) | static_cast<unsigned char>(ref[6 * i + 2 * c + 1]);
      // The mask turns our signed value into its 16-bit two's complement pattern: -1 becomes 65535
      // and -32768 becomes 32768. ASSERT stops at the first mismatch instead of reporting
      // thousands of samples.
      ASSERT_EQ(v[i] & 0xffff, u) << "sample " << i;
    }
  }
}

// Kinds that are refused with a message of their own.
TEST(TifPeer, RefusedKinds) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  // The messages are compared in full, so a second message or a warning printed along with the
  // right one also fails the test.
  for (auto [opts, msg] : {std::pair<const char *, const char *>{"-depth 32 -define quantum:format=floating-point",
                                                                 "error: TIFF: floating-point samples are not supported\n"},
                           {"-colorspace Lab -depth 8", "error: TIFF: CIE L*a*b* images are not supported\n"}}) {
    SCOPED_TRACE(opts);
    const std::string tif = lorqtest::scratch_path("r.tif");
    ASSERT_EQ(lorqtest::run_shell(convert + " " + sources().rgb + " " + opts + " " + tif), 0);
    std::string err;
    EXPECT_EQ(decode(lorqtest::read_file(tif), &err), nullptr);
    EXPECT_EQ(err, msg);
  }
}

// ---- Files put together tag by tag ----

struct Tag {
  uint16_t tag, type;  // type 3 short, 4 long
  // Values are kept in 32 bits for both types; a short is cut to its low 16 bits when written. The
  // number of values becomes the entry's count.
  std::vector<uint32_t> vals;
};

// Writes the low byte first whatever the machine's own order: 0x0102 becomes 02 01. Bits above the
// sixteenth are dropped.
void put16(std::string &s, uint32_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
// The low half goes first, which together with `put16` gives the four bytes in ascending order of
// weight.
void put32(std::string &s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A little-endian TIFF file: the header, `data` from offset 8, the
// directory of `tags` (sorted by tag) and their values.
std::string make_tiff(const std::vector<Tag> &tags, const std::string &data) {
  std::string s = "II*";
  // The NUL is added by itself because assigning the literal would stop at it.
  s.push_back('\0');
  // The directory follows the data directly: with 64 bytes of data it starts at offset 72.
  const uint32_t ifd = 8 + static_cast<uint32_t>(data.size());
  put32(s, ifd);
  s += data;
  // Where values too long for their entries will start: after the 2-byte entry count, 12 bytes for
  // each tag and the 4-byte link to the next directory. With 64 bytes of data and 9 tags that is
  // 72 + 2 + 108 + 4 = 186.
  uint32_t extra = ifd + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  std::string dir, vals;
  put16(dir, static_cast<uint32_t>(tags.size()));
  for (const Tag &t : tags) {
    put16(dir, t.tag);
    put16(dir, t.type);
    put32(dir, static_cast<uint32_t>(t.vals.size()));
    std::string v;
    for (uint32_t x : t.vals) (t.type == 3 ? put16 : put32)(v, x);
    // Up to four bytes of values stand in the entry itself, at its start and padded with zeros.
    // Two shorts fit there; three shorts, as in the bits per sample of an RGB image, take six
    // bytes and go behind the directory.
    if (v.size() <= 4) {
      v.resize(4, '\0');
      dir += v;
    } else {
      // The entry then holds an offset from the start of the file, past the long values already
      // collected from earlier tags.
      put32(dir, extra + static_cast<uint32_t>(vals.size()));
      vals += v;
    }
  }
  // A zero link ends the chain, so the file has a single directory.
  put32(dir, 0);
  // The offsets worked out above hold only for this order: header and data, directory, long
  // values.
  return s + dir + vals;
}

// YCbCr is rendered by libtiff: within two levels of ImageMagick's own
// conversion without subsampling, and with 2 x 2 subsampling (which
// ImageMagick 6 misreads) as the formulas give it.
std::string ycbcr_tiff(uint32_t w, uint32_t h, uint32_t sub, const std::string &data) {
  // The whole image is one uncompressed strip at offset 8, where `make_tiff` puts the data. `sub`
  // is used for both directions, and the tags are listed in ascending order as `make_tiff`
  // expects.
  return make_tiff({{256, 4, {w}},
                    {257, 4, {h}},
                    {258, 3, {8, 8, 8}},
                    {259, 3, {1}},
                    {262, 3, {6}},
                    {273, 4, {8}},
                    {277, 3, {3}},
                    {278, 4, {h}},
                    {279, 4, {static_cast<uint32_t>(data.size())}},
                    {284, 3, {1}},
                    {530, 3, {sub, sub}}},
                   data);
}

TEST(TifDecode, YCbCrThroughLibtiff) {
  // Blocks of 2 x 2 luma samples followed by one Cb and one Cr.
  const unsigned char blocks[][6] = {{100, 100, 100, 100, 128, 128}, {50, 60, 70, 80, 200, 60}, {200, 10, 255, 0, 90, 170}};
  std::string data;
  for (const auto &b : blocks) data.append(reinterpret_cast<const char *>(b), 6);
  std::string err;
  // Six by two pixels are three blocks side by side, 18 bytes in all.
  ImagePtr im = decode(ycbcr_tiff(6, 2, 2, data), &err);
  ASSERT_NE(im, nullptr) << err;
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  // The sRGB colour space shows that the samples were converted and not handed over as luma and
  // chroma.
  EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_SRGB);
  std::vector<long> rgb[3] = {cmpt_samples(im.get(), 0), cmpt_samples(im.get(), 1), cmpt_samples(im.get(), 2)};
  // The formulas leave the range of a sample for strong colours: the second block has luma 50 and
  // Cr 60, so red is 50 + 1.402 * -68, about -45, and has to be read as 0.
  auto clip = [](double v) { return std::min(255.0, std::max(0.0, v)); };
  for (int b = 0; b < 3; ++b) {
    const double cb = blocks[b][4] - 128.0, cr = blocks[b][5] - 128.0;
    for (int k = 0; k < 4; ++k) {
      const double y = blocks[b][k];
      // k runs through a block row by row, and an image row has 6 pixels. Block 1 with k = 3 is
      // the second row, fourth column: 6 + 2 + 1 = 9.
      const size_t i = static_cast<size_t>((k / 2) * 6 + 2 * b + k % 2);
      // The four pixels of a block are expected to use its one Cb and Cr as they are, without
      // blending with the neighbouring blocks. The margin of 1 covers rounding.
      EXPECT_NEAR(rgb[0][i], clip(y + 1.402 * cr), 1.0) << b << " " << k;
      EXPECT_NEAR(rgb[1][i], clip(y - 0.344136 * cb - 0.714136 * cr), 1.0) << b << " " << k;
      EXPECT_NEAR(rgb[2][i], clip(y + 1.772 * cb), 1.0) << b << " " << k;
    }
  }

  // Placed here so that the check against the formulas above also runs where ImageMagick is not
  // installed.
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  // Without subsampling the data are plain triples of Y, Cb and Cr, 6 * 4 * 3 = 72 bytes.
  const std::string file = ycbcr_tiff(6, 4, 1, lorqtest::random_bytes(6 * 4 * 3, 9));
  im = decode(file, &err);
  ASSERT_NE(im, nullptr) << err;
  const std::string path = lorqtest::scratch_path("ycc.tif");
  lorqtest::write_file(path, file);
  expect_as_imagemagick(im.get(), path, 2 * 257, true);
}

// Premultiplied opacity declared without a sample for it: the colour is
// read as it is.
TEST(TifDecode, ExtraSampleWithoutRoom) {
  const std::string px(64, '\x40');
  // The samples-per-pixel tag, 277, is left out, so its default of one applies and the 64 bytes
  // are 8 x 8 single samples. Tag 338 still declares a premultiplied opacity sample, and tag 258
  // lists two depths.
  const std::string file = make_tiff({{256, 3, {8}},
                                      {257, 3, {8}},
                                      {258, 3, {8, 8}},
                                      {259, 3, {1}},
                                      {262, 3, {1}},
                                      {273, 4, {8}},
                                      {278, 3, {8}},
                                      {279, 4, {64}},
                                      {338, 3, {1}}},
                                     px);
  std::string err;
  ImagePtr im = decode(file, &err);
  // Either outcome is accepted: a refusal with an error message, or an image. If there is an
  // image, its first sample must be the stored 0x40, not divided by an opacity that is not there.
  if (!im) {
    EXPECT_NE(err.find("error: "), std::string::npos) << err;
    return;
  }
  ASSERT_GE(lorq_image_numcmpts(im.get()), 1);
  EXPECT_EQ(cmpt_samples(im.get(), 0)[0], 0x40);
}

// ---- Encoding ----

// The (first) value of the first directory's entry `tag` (little- or
// big-endian file, short or long entries), or -1 if absent.
long ifd_value(const std::string &f, uint16_t tag) {
  // The first letter settles the byte order. `f` has to be a complete file, since the positions
  // read from it are followed as they are.
  const bool le = f[0] == 'I';
  // Reads n bytes as one number. In a big-endian file the first byte weighs most: 00 2a is 0 << 8
  // | 42 = 42.
  auto get = [&](size_t pos, int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(f[pos + k])) << (8 * (le ? k : n - 1 - k));
    return v;
  };
  const uint32_t off = get(4, 4);
  const uint32_t n = get(off, 2);
  for (uint32_t k = 0; k < n; ++k) {
    // Entries are 12 bytes long and follow the 2-byte count: tag at 0, type at 2, number of values
    // at 4, value or offset at 8.
    const size_t e = off + 2 + 12 * k;
    if (get(e, 2) != tag) continue;
    const int size = get(e + 2, 2) == 3 ? 2 : 4;
    // This mirrors `make_tiff`: three shorts for bits per sample need 6 bytes, so the entry holds
    // an offset to follow, while a single short is read from the entry itself.
    const size_t pos = size * get(e + 4, 4) > 4 ? get(e + 8, 4) : e + 8;  // the first of several values
    return get(pos, size);
  }
  return -1;
}

// `numchans` counts the colours alone; opacity is an extra component behind them. Three colours
// make an sRGB image, any other number a grey one.
ImagePtr make_tif_image(int numchans, bool alpha, int prec, int sgnd, int w, int h, unsigned seed) {
  ImagePtr im = make_image(numchans + (alpha ? 1 : 0), w, h, prec, sgnd,
                           numchans == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, seed);
  if (alpha) lorq_image_setcmpttype(im.get(), numchans, LORQ_IMAGE_CT_OPACITY);
  return im;
}

TEST(TifEncode, LayoutsReadBackByImageMagickAndLorq) {
  struct Case {
    int numchans;
    bool alpha;
    int prec, sgnd;
    const char *opts;
    // The tag values expected in the file, with -1 for a predictor tag that is absent. In these
    // cases the predictor, 2, goes with LZW or Deflate at 8, 16 or 32 bits; other precisions and
    // uncompressed data have none. Without options the encoder is expected to use Deflate, 8.
    int compression, predictor;  // expected tags
  } cases[] = {
      {1, false, 8, 0, nullptr, 8, 2},         {1, false, 1, 0, nullptr, 8, -1},
      {1, false, 4, 0, "compression=lzw", 5, -1}, {1, false, 12, 0, "compression=none", 1, -1},
      {1, false, 16, 0, nullptr, 8, 2},        {1, true, 8, 0, "compression=lzw", 5, 2},
      {3, false, 8, 0, "compression=none", 1, -1}, {3, false, 16, 0, "compression=lzw", 5, 2},
      {3, false, 10, 0, nullptr, 8, -1},       {3, true, 8, 0, nullptr, 8, 2},
      {3, true, 16, 0, "compression=deflate", 8, 2}, {1, false, 24, 0, nullptr, 8, -1},
      {1, false, 32, 0, nullptr, 8, 2},        {1, false, 16, 1, nullptr, 8, 2},
      {3, false, 8, 1, "compression=none", 1, -1},
  };
  int seed = 0;
  for (const Case &c : cases) {
    // A single pixel is the smallest image; the width of 37 makes rows end inside a byte at odd
    // precisions, as 37 samples of 12 bits are 444 bits, or 55 and a half bytes.
    for (auto [w, h] : {std::pair{1, 1}, {37, 9}}) {
      SCOPED_TRACE(testing::Message() << c.numchans << (c.alpha ? "+alpha" : "") << " prec " << c.prec
                                      << (c.sgnd ? " signed " : " ") << (c.opts ? c.opts : "") << " " << w << "x" << h);
      // The seed changes with each image, so a result left over from the turn before does not
      // match.
      ImagePtr im = make_tif_image(c.numchans, c.alpha, c.prec, c.sgnd, w, h, ++seed);
      std::string out, err;
      ASSERT_EQ(encode(im.get(), c.opts, &out, &err), 0) << err;
      EXPECT_EQ(err, "");
      EXPECT_EQ(ifd_value(out, 258), c.prec);
      EXPECT_EQ(ifd_value(out, 259), c.compression);
      EXPECT_EQ(ifd_value(out, 317), c.predictor);
      // The sample format must be written out even for unsigned samples: 1 is required, and an
      // absent tag would give -1.
      EXPECT_EQ(ifd_value(out, 339), c.sgnd ? 2 : 1);
      ImagePtr back = decode(out, &err);
      ASSERT_NE(back, nullptr) << err;
      ASSERT_EQ(lorq_image_numcmpts(back.get()), lorq_image_numcmpts(im.get()));
      EXPECT_EQ(lorq_image_clrspc(back.get()), lorq_image_clrspc(im.get()));
      for (int k = 0; k < lorq_image_numcmpts(im.get()); ++k) {
        EXPECT_EQ(lorq_image_cmpttype(back.get(), k), lorq_image_cmpttype(im.get(), k));
        EXPECT_EQ(lorq_image_cmptprec(back.get(), k), c.prec);
        EXPECT_EQ(lorq_image_cmptsgnd(back.get(), k), c.sgnd);
        // The compression schemes used here are lossless, so the samples have to come back
        // exactly, signed and 32-bit ones included.
        EXPECT_EQ(cmpt_samples(back.get(), k), cmpt_samples(im.get(), k));
      }
      // The comparison below works on unsigned samples of at most 16 bits. Moving on to the next
      // case, instead of skipping the test, keeps our own read-back checks running without
      // ImageMagick.
      if (c.sgnd || c.prec > 16 || !lorqtest::have_imagemagick("convert")) continue;
      const std::string path = lorqtest::scratch_path("e.tif");
      lorqtest::write_file(path, out);
      // The original image is compared, not `back`, so an error made alike by our encoder and
      // decoder still shows.
      expect_as_imagemagick(im.get(), path);
    }
  }
  // Components of different precisions are written at the largest, the
  // others scaled.
  ImagePtr im = make_tif_image(3, true, 8, 0, 5, 3, 99);
  // The new opacity component has the same 5 x 3 grid as the colours but one bit of precision,
  // against their 8.
  lorq_image_cmptparm_t p1{0, 0, 1, 1, 5, 3, 1, 0};
  lorq_image_delcmpt(im.get(), 3);
  ASSERT_EQ(lorq_image_addcmpt(im.get(), -1, &p1), 0);
  lorq_image_setcmpttype(im.get(), 3, LORQ_IMAGE_CT_OPACITY);
  // The sample in column 2 of row 1 is set, which is index 1 * 5 + 2 = 7 in the rows of five read
  // back below.
  lorq_image_writecmptsample(im.get(), 3, 2, 1, 1);
  std::string out;
  ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
  ImagePtr back = decode(out);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(back.get()), 4);
  EXPECT_EQ(lorq_image_cmptprec(back.get(), 3), 8);
  std::vector<long> a = cmpt_samples(back.get(), 3);
  // The largest 1-bit value becomes the largest 8-bit one, so full opacity stays full; carried
  // over unscaled it would be 1.
  EXPECT_EQ(a[7], 255);
  EXPECT_EQ(a[0], 0);
}

TEST(TifEncode, OptionsAndRefusals) {
  ImagePtr im = make_tif_image(3, false, 8, 0, 4, 4, 1);
  std::string out, err;
  // The value has to match a known name as a whole: empty, a longer name such as `LZW2` and other
  // names for a scheme are refused.
  for (const char *bad : {"compression=jpeg", "compression=", "compression=LZW2", "compression=zip"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(encode(im.get(), bad, &out, &err), -1);
    // Twelve is the length of `compression=`, so the message is expected to quote the value
    // exactly as given.
    EXPECT_EQ(err, "error: invalid value for option compression: " + std::string(bad).substr(12) + "\n");
  }
  // The names in any case: the same file as in lower case.
  for (const char *name : {"none", "lzw", "deflate"}) {
    // Despite its name, `upper` holds the lower-case option at first; the reference file is
    // encoded from it before it is changed.
    std::string lower, upper = std::string("compression=") + name;
    ASSERT_EQ(encode(im.get(), upper.c_str(), &lower, &err), 0) << err;
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The loop has raised the option's own name too. It is put back in lower case so that the case
    // of the value alone is tested.
    upper = "compression=" + upper.substr(12);
    SCOPED_TRACE(upper);
    EXPECT_EQ(encode(im.get(), upper.c_str(), &out, &err), 0);
    EXPECT_EQ(err, "");
    // Equal bytes also require the encoder to give the same file for the same image on every run.
    EXPECT_EQ(out, lower);
  }
  // An unknown option, unlike a bad value for a known one, gives a warning and the file is still
  // written.
  EXPECT_EQ(encode(im.get(), "quality=3", &out, &err), 0);
  EXPECT_EQ(err, "warning: ignoring invalid option quality\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SYCBCR, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: TIFF format does not support color space\n");
  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SRGB, 1);
  // Changing the type of component 0 leaves an sRGB image without one of its colours, though it
  // still has three components.
  lorq_image_setcmpttype(im.get(), 0, LORQ_IMAGE_CT_OPACITY);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: missing color component\n");
  const std::string geom = "error: The TIFF format cannot be used to represent an image with this geometry.\n";
  // The first component is signed and the other two are not. Sizes and precisions agree, so the
  // sign alone brings the refusal, reported with the geometry message.
  lorq_image_cmptparm_t parms[3] = {{0, 0, 1, 1, 4, 4, 8, 1}, {0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 1, 1, 4, 4, 8, 0}};
  im.reset(lorq_image_create(3, parms, LORQ_CLRSPC_SRGB));
  for (int k = 0; k < 3; ++k) lorq_image_setcmpttype(im.get(), k, k);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);
  // A single component that starts one column to the right of the origin.
  lorq_image_cmptparm_t moved[1] = {{1, 0, 1, 1, 4, 4, 8, 0}};
  im.reset(lorq_image_create(1, moved, LORQ_CLRSPC_SGRAY));
  lorq_image_setcmpttype(im.get(), 0, 0);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, geom);
}

// An empty string stands for an image without a profile. The buffer belongs to the caller, so it
// is copied and then released with `lorq_free`.
std::string icc_of(lorq_image_t *im) {
  size_t len = 0;
  unsigned char *buf = lorq_image_geticc(im, &len);
  if (!buf) return "";
  std::string s(reinterpret_cast<char *>(buf), len);
  lorq_free(buf);
  return s;
}

// The ICC profile of an image survives TIFF encoding, is what ImageMagick
// finds, and reaches a JP2 file written from the TIFF file.
TEST(TifColour, IccProfiles) {
  lorq_init();
  ImagePtr im = make_tif_image(1, false, 16, 0, 7, 5, 3);
  ASSERT_EQ(lorq_image_setgammaprof(im.get(), 1, 1.0, nullptr), 0);
  const std::string icc = icc_of(im.get());
  // Without this check, two missing profiles would compare as equal further down.
  ASSERT_FALSE(icc.empty());
  std::string out, err;
  ASSERT_EQ(encode(im.get(), nullptr, &out, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_NE(ifd_value(out, 34675), -1);
  ImagePtr back = decode(out);
  ASSERT_NE(back, nullptr);
  // With the embedded profile the colour space is reported as general grey, not as the sGray the
  // image was created with.
  EXPECT_EQ(lorq_image_clrspc(back.get()), LORQ_CLRSPC_GENGRAY);
  EXPECT_TRUE(icc_of(back.get()) == icc);
  const std::string tif = lorqtest::scratch_path("icc.tif"), jp2 = lorqtest::scratch_path("icc.jp2");
  lorqtest::write_file(tif, out);
  lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", tif, "-F", jp2});
  ASSERT_EQ(r.status, 0) << r.err;
  ImagePtr j = lorqtest::decode_file(jp2, -1, &err);
  ASSERT_NE(j, nullptr) << err;
  EXPECT_EQ(lorq_image_clrspc(j.get()), LORQ_CLRSPC_GENGRAY);
  EXPECT_TRUE(icc_of(j.get()) == icc);
  // The skip stands last so that the round trips above are checked in any case; only the look
  // through ImageMagick's eyes depends on it.
  if (!lorqtest::have_imagemagick("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string extracted;
  // `icc:-` makes ImageMagick write the bare profile to standard output, where it is caught in
  // `extracted`.
  ASSERT_EQ(lorqtest::run_shell(convert + " " + tif + " icc:-", &extracted), 0);
  EXPECT_TRUE(extracted == icc);
}

// TIFF -> JP2 -> TIFF through the transcoder keeps every sample and the
// layout of the test files; the result comes out the same through pipes.
TEST(TifPeer, RoundTripsThroughJp2AndPipes) {
  LORQ_REQUIRE_DATA(dir, "images/tiff");
  const char *names[] = {"basn4a08",
                         "byte",
                         "flower-minisblack-02",
                         "flower-minisblack-06",
                         "flower-minisblack-10",
                         "flower-minisblack-16",
                         "flower-rgb-contig-04",
                         "flower-rgb-contig-14",
                         "flower-rgb-planar-02",
                         "flower-rgb-planar-12",
                         "flower-rgb-planar-16",
                         "issue571"};
  // Both files are written again for each name; `tif` is read twice in a turn, for its samples and
  // for the comparison with the piped output.
  const std::string jp2 = lorqtest::scratch_path("rt.jp2"), tif = lorqtest::scratch_path("rt.tif");
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const std::string src = dir + "/" + name + ".tif";
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", src, "-F", jp2});
    ASSERT_EQ(r.status, 0) << r.err;
    r = lorqtest::run_program("lorq", {"-f", jp2, "-F", tif});
    ASSERT_EQ(r.status, 0) << r.err;
    ImagePtr a = decode(lorqtest::read_file(src)), b = decode(lorqtest::read_file(tif));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // An ASSERT, because the loop uses the component numbers of `a` on `b` as well.
    ASSERT_EQ(lorq_image_numcmpts(a.get()), lorq_image_numcmpts(b.get()));
    for (int c = 0; c < lorq_image_numcmpts(a.get()); ++c) {
      EXPECT_EQ(lorq_image_cmptprec(a.get(), c), lorq_image_cmptprec(b.get(), c));
      EXPECT_EQ(lorq_image_cmpttype(a.get(), c), lorq_image_cmpttype(b.get(), c));
      EXPECT_EQ(cmpt_samples(a.get(), c), cmpt_samples(b.get(), c));
    }
    // Standard input cannot seek and standard output is a pipe.
    r = lorqtest::run_program("lorq", {"-T", "tif"}, lorqtest::read_file(src));
    ASSERT_EQ(r.status, 0) << r.err;
    // The direct conversion through pipes must give the very bytes of the file that went through
    // JP2. This holds only if the JP2 step loses nothing and the encoder's output does not depend
    // on whether it can seek.
    EXPECT_TRUE(r.out == lorqtest::read_file(tif));
    ImagePtr p = decode(r.out);
    ASSERT_NE(p, nullptr);
    for (int c = 0; c < lorq_image_numcmpts(a.get()); ++c) EXPECT_EQ(cmpt_samples(a.get(), c), cmpt_samples(p.get(), c));
  }
}

// A file that starts further into a stream has its offsets counted from
// its own start.
TEST(TifDecode, FileInsideAStream) {
  ImagePtr im = make_tif_image(3, false, 8, 0, 9, 4, 8);
  std::string out;
  ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
  std::string data = "junk!" + out;
  lorq_stream_t *s = lorq_stream_memopen(data.data(), static_cast<int>(data.size()));
  // The five bytes of `junk!` are consumed, so the decoder starts at the header. An offset of 8 in
  // the file is then byte 13 of the stream.
  ASSERT_EQ(lorq_stream_gobble(s, 5), 5);
  ImagePtr back(tif_decode(s, nullptr));
  lorq_stream_close(s);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(cmpt_samples(back.get(), 2), cmpt_samples(im.get(), 2));
}

// ---- Damaged files ----

TEST(TifDecode, DamagedFilesFail) {
  ImagePtr im = make_tif_image(3, false, 8, 0, 64, 40, 4);
  std::string good;
  ASSERT_EQ(encode(im.get(), "compression=lzw", &good), 0);
  const std::string px(64, '\x55');
  // Builds a grey file around the fixed 64 bytes of `px`. The strip's byte count stays 64 whatever
  // size is asked for, so a larger image announces more than it holds. Tags in `more` replace
  // those of the same number or are added.
  auto grey = [&](uint32_t w, uint32_t h, std::vector<Tag> more = {}) {
    std::vector<Tag> tags = {{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8}},  {259, 3, {1}},
                             {262, 3, {1}}, {273, 4, {8}}, {277, 3, {1}},  {278, 4, {h}},
                             {279, 4, {static_cast<uint32_t>(px.size())}}};
    for (const Tag &t : more) {
      bool replaced = false;
      // Replacing keeps a tag from appearing twice, which would leave it open which of the two
      // values a reader takes.
      for (Tag &o : tags)
        if (o.tag == t.tag) {
          o = t;
          replaced = true;
        }
      if (!replaced) tags.push_back(t);
    }
    // `make_tiff` writes the entries in the order given, and a directory has to be sorted by tag,
    // so added tags are moved into place.
    std::sort(tags.begin(), tags.end(), [](const Tag &a, const Tag &b) { return a.tag < b.tag; });
    return make_tiff(tags, px);
  };
  // The unchanged file must decode, 8 * 8 samples being exactly the 64 bytes. The failures below
  // are then due to what each case alters.
  ASSERT_NE(decode(grey(8, 8)), nullptr);
  struct Case {
    const char *what;
    // The damage lies in the numbers: 64 x 64 samples need 4096 bytes where 64 are present, 200000
    // x 200000 would be 40 thousand million bytes, and one tile of 2^20 x 2^20 samples would be
    // 2^40 bytes for an image of 64 pixels.
    std::string data;
  } cases[] = {
      {"header only", good.substr(0, 8)},
      {"cut in the data", good.substr(0, good.size() / 3)},
      {"no directory", std::string("II*\0\0\0\0\0", 8)},
      {"directory beyond the end", std::string("II*\0\xff\xff\0\0", 8)},
      {"huge image, little data", grey(200000, 200000)},
      {"zero width", grey(0, 8)},
      {"strips beyond the end", grey(8, 8, {{273, 4, {100000}}})},
      {"strip cut short", grey(64, 64)},
      // 65535 rows of 64 bytes announced in a file of a few hundred bytes.
      {"uncompressed rows beyond the file", grey(64, 65535, {{278, 4, {1}}})},
      {"tiles far larger than the image", grey(8, 8, {{322, 4, {1u << 20}}, {323, 4, {1u << 20}}, {324, 4, {8}},
                                                     {325, 4, {64}}})},
      {"40 bits a sample", grey(8, 8, {{258, 3, {40}}})},
      {"no samples", grey(8, 8, {{277, 3, {0}}})},
      {"unknown compression", grey(8, 8, {{259, 3, {12345}}})},
      {"garbage directory", std::string("II*\0\x08\0\0\0", 8) + lorqtest::random_bytes(300, 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    // Only the presence of an error is required, since the wording differs from one kind of damage
    // to the next.
    EXPECT_NE(err.find("error: "), std::string::npos) << err;
    // The same bytes go through the whole program on standard input. Status 1 is demanded exactly,
    // so that ending by a crash does not pass for a refusal.
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-T", "pnm"}, c.data);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
  std::string err;
  // The decoder treats an unknown option as the encoder does: one warning, and the image is still
  // returned.
  ImagePtr back = decode(grey(8, 8), &err, "x=1");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(err, "warning: ignoring invalid option x\n");
}

#else

// Without libtiff the codec only detects its files; what needs decoding or
// encoding is not tested.
TEST(TifCodec, DecodingAndEncoding) { LORQ_REQUIRE_CODEC("tif"); }

#endif  // LORQ_HAVE_LIBTIFF



}  // namespace
