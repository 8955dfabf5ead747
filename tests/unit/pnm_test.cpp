// PNM codec: header and sample decoding, the encoder's output, round trips,
// damaged headers, and interoperability with ImageMagick and the photographs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "pnm/pnm_cod.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;
using lorqtest::make_image;
using lorqtest::random_bytes;

// Decodes data with the codec directly; *err receives what it printed.
ImagePtr decode(const std::string &data, std::string *err = nullptr) {
  return lorqtest::decode_with(pnm_decode, data, err);
}

// Encodes with the codec directly; returns the status and the bytes.
int encode(lorq_image_t *im, const char *opts, std::string *out, std::string *err = nullptr) {
  return lorqtest::encode_with(pnm_encode, im, opts, out, err);
}

long sample(lorq_image_t *im, int c, int x, int y) {
  lorq_matrix_t *m = lorq_matrix_create(1, 1);
  EXPECT_EQ(lorq_image_readcmpt(im, c, x, y, 1, 1, m), 0);
  long v = lorq_matrix_get(m, 0, 0);
  lorq_matrix_destroy(m);
  return v;
}

TEST(PnmCod, Helpers) {
  EXPECT_EQ(pnm_maxvaltodepth(0), 0);
  EXPECT_EQ(pnm_maxvaltodepth(1), 1);
  EXPECT_EQ(pnm_maxvaltodepth(255), 8);
  EXPECT_EQ(pnm_maxvaltodepth(256), 9);
  EXPECT_EQ(pnm_maxvaltodepth(65535), 16);
  EXPECT_EQ(pnm_type(PNM_MAGIC_BINPPM), PNM_TYPE_PPM);
  EXPECT_EQ(pnm_type(PNM_MAGIC_TXTPBM), PNM_TYPE_PBM);
  EXPECT_EQ(pnm_fmt(PNM_MAGIC_TXTPGM), PNM_FMT_TXT);
  EXPECT_EQ(pnm_fmt(PNM_MAGIC_BINPGM), PNM_FMT_BIN);
  EXPECT_EQ(pnm_type(0x5037), PNM_TYPE_INV);
}

TEST(PnmDecode, Headers) {
  struct Case {
    std::string data;
    int numcmpts, width, height, prec, sgnd;
  } cases[] = {
      {"P6\n# made by hand\n2 1\n255\n" + std::string("\x01\x02\x03\x04\x05\x06", 6), 3, 2, 1, 8, 0},
      {"P5\n3 1\n-127\n" + std::string("\x00\x3f\x7f", 3), 1, 3, 1, 7, 1},
      {"P5 1 1 65535\n" + std::string("\x12\x34", 2), 1, 1, 1, 16, 0},
      {"P5\n1 1\n70000\n" + std::string("\x01\x11\x70", 3), 1, 1, 1, 17, 0},
      {"P5\n1 1\n2147483647\n" + std::string("\x7f\xff\xff\xff", 4), 1, 1, 1, 31, 0},
      {"P2\n2 2\n1\n0 1\n1 0\n", 1, 2, 2, 1, 0},
      {"P1\n3 1\n1 0 1\n", 1, 3, 1, 1, 0},
      {"P3 1 1 4095 4095 0 7\n", 3, 1, 1, 12, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data.substr(0, 12));
    ImagePtr im = decode(c.data);
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(im.get()), c.numcmpts);
    EXPECT_EQ(lorq_image_clrspc(im.get()), c.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY);
    for (int k = 0; k < c.numcmpts; ++k) {
      EXPECT_EQ(lorq_image_cmpttype(im.get(), k), k);
      EXPECT_EQ(lorq_image_cmptwidth(im.get(), k), c.width);
      EXPECT_EQ(lorq_image_cmptheight(im.get(), k), c.height);
      EXPECT_EQ(lorq_image_cmptprec(im.get(), k), c.prec);
      EXPECT_EQ(lorq_image_cmptsgnd(im.get(), k), c.sgnd);
    }
  }
}

TEST(PnmDecode, SampleValues) {
  ImagePtr im = decode("P6\n# made by hand\n2 1\n255\n" + std::string("\x01\x02\x03\x04\x05\x06", 6));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{1, 4}));
  EXPECT_EQ(cmpt_samples(im.get(), 1), (std::vector<long>{2, 5}));
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{3, 6}));

  // Signed 7-bit samples: two's complement within the precision.
  im = decode("P5\n3 1\n-127\n" + std::string("\x00\x3f\x7f", 3));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{0, 63, -1}));

  im = decode("P5 1 1 65535\n" + std::string("\x12\x34", 2));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(sample(im.get(), 0, 0, 0), 0x1234);
  im = decode("P5\n1 1\n70000\n" + std::string("\x01\x11\x70", 3));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(sample(im.get(), 0, 0, 0), 70000);

  // Text greymap: a comment inside a number joins its digits; signed text.
  im = decode("P2\n3 1\n255\n12#x\n3 5\t6\n");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{123, 5, 6}));
  im = decode("P2\n3 1\n-255\n-7 + 9\n");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{-7, 0, 9}));
  // A malformed token reads as 0 and reading goes on; the last number may
  // end at the end of the data.
  im = decode("P2\n3 1\n255\n4 x 5");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{4, 0, 5}));

  // Bitmaps: bit 1 (black) is the sample 0; rows start on a byte boundary.
  im = decode("P4\n10 2\n" + std::string("\x80\x40\xff\xc0", 4));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{0, 1, 1, 1, 1, 1, 1, 1, 1, 0,  //
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  im = decode("P1\n4 1\n1 0x1\n\n0\n");
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{0, 1, 0, 1}));
}

// Every refusal names its cause; headers that announce more than the file
// can hold are refused before anything is allocated.
TEST(PnmDecode, Failures) {
  const std::string big = "error: the PNM header announces ";
  const struct Case {
    std::string data;
    std::string msg;  // the end of what is printed
  } cases[] = {
      {"P7\n1 1\n255\n\x01", "error: PNM magic number P7 is not supported (P1 to P6)\n"},
      {"P5\n0 1\n255\n\x01", "error: the PNM image size 0 x 1 is not positive\n"},
      {"P5\n1 -1\n255\n\x01", "error: the PNM image size 1 x -1 is not positive\n"},
      {"P5\n1 1\n0\n\x01", "error: the PNM maximum value is 0 (it must be 1 or more, or -1 or less for signed samples)\n"},
      {"P2\n1 1\n-0\n1\n", "error: the PNM maximum value is 0 (it must be 1 or more, or -1 or less for signed samples)\n"},
      {"P5\n1x 1\n255\n\x01", "error: the PNM header's image size is not a number\n"},
      {"P5\n1 1\n255", "error: the PNM header ends before its maximum value\n"},
      {"P", ""},
      {"P4\n10 2\n\x80\x40\xff", big + "4 bytes of samples, but the file holds only 11 bytes (3 after the header)\n"},
      {"P1\n4 1\n1 0 1", "error: PNM bitmap data truncated\n"},
      {"P1\n2000000 2000\n0101\n",
       big + "500 MB of samples, but the file holds only 21 bytes (5 after the header; a plain bitmap takes a byte a sample)\n"},
      {"P1\n2000000000 2000000000\n0101\n", "error: image too large: 4000000000000000000 samples, more than the limit"},
      {"P4\n30000 30000\n", big + "112 MB of samples, but the file holds only 15 bytes (0 after the header)\n"},
      {"P6\n30000 30000\n255\n" + std::string(10, '\0'), big + "2.7 GB of samples, but the file holds only 29 bytes (10 after the header)\n"},
      {"P5\n2147483647 1\n-32767\n\x01", big + "4.3 GB of samples, but the file holds only 24 bytes (1 after the header)\n"},
      {"P2\n30000 30000\n255\n1 2 3\n", big + "900 MB of samples, but the file holds only 25 bytes (6 after the header)\n"},
      {"P6\n2147483647 2147483647\n65535\n", "error: image size too large\n"},
      {"P5\n4294967296 1\n255\n", "error: image size too large\n"},
      {"P5\n1 1\n4294967295\n", "error: maximum value too large\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
    if (c.msg.empty()) {
      EXPECT_EQ(err, "");
    }
  }
  // From a pipe, whose length is not known, bitmap data missing still fail.
  for (const char *d : {"P4\n10 2\n\x80\x40\xff", "P1\n2000000 2000\n0101\n"}) {
    SCOPED_TRACE(d);
    std::string err;
    EXPECT_EQ(lorqtest::decode_with(pnm_decode, d, &err, nullptr, true), nullptr);
    EXPECT_EQ(err, "error: PNM bitmap data truncated\n");
  }
}

TEST(PnmDecode, Validate) {
  for (auto [data, ok] : {std::pair<std::string, bool>{"P6\n", true}, {"P7", true}, {"P0", true},
                          {"PG ML", false}, {"Px", false}, {"P", false}, {"", false}}) {
    std::string copy = data;
    lorq_stream_t *s = lorq_stream_memopen(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(pnm_validate(s), ok ? 0 : -1) << data;
    // The bytes are still there.
    for (char ch : data) EXPECT_EQ(lorq_stream_getc(s), static_cast<unsigned char>(ch));
    lorq_stream_close(s);
  }
}

// Binary pixmaps are read and written by strips of rows, large ones with
// threads, their bytes moved straight into components in memory or in
// temporary files (a raw size of 16 MiB and more): the same samples, the
// bits above the precision dropped, also when the data ends inside a pixel
// of a later strip.  Rows wider than a strip are written a piece at a time:
// the same bytes.
TEST(PnmDecode, LargePixmapsByStrips) {
  struct Case {
    int w, h, maxval;
  };
  for (const Case &t : {Case{1031, 1100, 255}, Case{1031, 1100, 4095}, Case{1031, 1100, 100},
                        Case{1700, 1700, 65535}, Case{1600001, 4, 255}, Case{800001, 2, 65535}}) {
    const int w = t.w, h = t.h, maxval = t.maxval;
    const int cps = maxval > 255 ? 2 : 1;
    const long mask = (long{1} << pnm_maxvaltodepth(maxval)) - 1;
    std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    const size_t hdr = data.size();
    // Values above a maximum below 255 fill the spare bits of the byte.
    auto value = [&](size_t k) {
      return static_cast<long>((k * 2654435761u >> 7) % (maxval == 100 ? 256 : maxval + 1));
    };
    const size_t numsamples = size_t{3} * w * h;
    data.resize(hdr + numsamples * cps);
    for (size_t k = 0; k < numsamples; ++k) {
      const long v = value(k);
      if (cps == 2) data[hdr + 2 * k] = static_cast<char>(v >> 8);
      data[hdr + (k + 1) * cps - 1] = static_cast<char>(v & 255);
    }
    std::vector<size_t> cuts = {data.size()};
    cuts.push_back(h > 100 ? hdr + (size_t{3} * w * (h - 100) + 3 * 517 + 1) * cps
                           : hdr + (size_t{3} * w * (h - 1) - 3 * 1000 + 1) * cps);
    for (size_t cut : cuts) {
      SCOPED_TRACE(testing::Message() << "size " << w << "x" << h << " maxval " << maxval << " cut " << cut);
      std::string err;
      ImagePtr im = decode(data.substr(0, cut), &err);
      ASSERT_NE(im, nullptr);
      EXPECT_EQ(im->cmpts_[0]->stream_->ops_ == &lorq_stream_memops, w * h * 3 * cps < (1 << 24));
      const size_t have = (cut - hdr) / cps;
      EXPECT_EQ(err, have < size_t{3} * w * h ? "warning: image data truncated\n" : "");
      for (int c = 0; c < 3; ++c) {
        std::vector<long> want(static_cast<size_t>(w) * h);
        for (size_t i = 0; i < want.size(); ++i) {
          const size_t k = 3 * i + static_cast<size_t>(c);
          want[i] = k < have ? value(k) & mask : 0;
        }
        EXPECT_TRUE(cmpt_samples(im.get(), c) == want) << "component " << c;
      }
      // Written back by strips as well: the same bytes.
      if (cut == data.size() && maxval == mask) {
        std::string out;
        ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
        EXPECT_TRUE(out == data);
      }
    }
  }
}

// Running out of memory says so, in the reader (the image, or the buffers
// of components in temporary files) and in the writer.
TEST(PnmCodec, OutOfMemoryNamesTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string grey = lorqtest::scratch_path("oom.pgm"), colour = lorqtest::scratch_path("oom.ppm");
  lorqtest::write_file(grey, "P5\n2000 2000\n255\n" + std::string(size_t{2000} * 2000, '\x07'));
  lorqtest::write_file(colour, "P6\n2400 2400\n255\n" + std::string(size_t{2400} * 2400 * 3, '\x07'));
  // The 24-bit raster's rows are read into small buffers: what fails is the
  // PNM writer's strip.
  const std::string ras = lorqtest::scratch_path("oom.ras");
  lorqtest::write_file(ras, std::string("\x59\xa6\x6a\x95\0\0\x09\x60\0\0\x09\x60\0\0\0\x18", 16) +
                                std::string(16, '\0') + std::string(size_t{2400} * 2400 * 3, '\x07'));
  const struct Case {
    std::string in, msg;
  } cases[] = {
      {grey, "error: out of memory for the PNM image of 2000 x 2000 samples (1 component)\n"},
      {colour, "error: out of memory decoding the PNM image\n"},
      {ras, "error: out of memory writing the PNM image\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    // Allocations above 1 MB fail as they would when memory runs out.
    const int status = lorqtest::run_shell("ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1 '" +
                                               lorqtest::program_path("lorq") + "' -f '" + c.in +
                                               "' -F /dev/null -T pnm 2>&1 | grep -v AddressSanitizer",
                                           &out);
    EXPECT_EQ(status, 0);  // of grep
    EXPECT_NE(out.find(c.msg), std::string::npos) << out;
  }
#else
  GTEST_SKIP() << "needs the address sanitizer's allocation limit to make allocations fail";
#endif
}

TEST(PnmDecode, TruncatedDataAndHugeHeaders) {
  // A pixmap that ends half-way decodes with zeros and a warning.
  std::string err;
  ImagePtr im = decode("P6\n2 2\n255\n" + std::string("\x0a\x0b\x0c\x0d\x0e\x0f", 6), &err);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{10, 13, 0, 0}));
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{12, 15, 0, 0}));
  EXPECT_EQ(err, "warning: image data truncated\n");
  im = decode("P2\n3 1\n255\n1 2", &err);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{1, 2, 0}));
  EXPECT_EQ(err, "warning: image data truncated\n");
  im = decode("P5\n2 1\n255\n\x09\x08", &err);
  EXPECT_EQ(err, "");

  // Cut short by less than they hold, or by at most 16 MB: padded.
  im = decode("P5\n3000 3000\n255\n" + std::string(1000, '\x05'), &err);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(sample(im.get(), 0, 999, 0), 5);
  EXPECT_EQ(sample(im.get(), 0, 1000, 0), 0);
  EXPECT_EQ(err, "warning: image data truncated\n");

  // A header announcing billions of samples over a few bytes of data is
  // refused where the length of the file is known; from a pipe the decoder
  // stops at the end of the data instead of walking every sample.
  const std::string huge = "P5\n65536 65536\n65535\n\x01\x02\x03\x04";
  EXPECT_EQ(decode(huge, &err), nullptr);
  EXPECT_EQ(err, "error: the PNM header announces 8.6 GB of samples, but the file holds only 25 bytes (4 after the header)\n");
  im = lorqtest::decode_with(pnm_decode, huge, &err, nullptr, true);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(sample(im.get(), 0, 0, 0), 0x0102);
  EXPECT_EQ(sample(im.get(), 0, 1, 0), 0x0304);
  EXPECT_EQ(sample(im.get(), 0, 70, 9000), 0);
  EXPECT_EQ(err, "warning: image data truncated\n");
  const std::string text = "P3\n30000 30000\n255\n1 2 3 4 5 6 7 x";
  EXPECT_EQ(decode(text, &err), nullptr);
  EXPECT_EQ(err, "error: the PNM header announces 2.7 GB of samples, but the file holds only 34 bytes (15 after the header)\n");
  im = lorqtest::decode_with(pnm_decode, text, &err, nullptr, true);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(sample(im.get(), 1, 1, 0), 5);
  EXPECT_EQ(sample(im.get(), 2, 2, 0), 0);
  EXPECT_EQ(decode("P5\n1 99999999999999999999\n255\n", &err), nullptr);
  EXPECT_EQ(err, "error: image size too large\n");
}

TEST(PnmEncode, HeaderAndBinaryLayout) {
  ImagePtr im = make_image(3, 2, 1, 8, 0, LORQ_CLRSPC_SRGB, 1);
  std::string out;
  ASSERT_EQ(encode(im.get(), nullptr, &out), 0);
  // make_image puts the minimum and the maximum first in every component.
  EXPECT_EQ(out, std::string("P6\n2 1\n255\n\x00\x00\x00\xff\xff\xff", 17));

  // Signed: negative maximum in the header, two's complement samples.
  im = make_image(1, 2, 1, 8, 1, LORQ_CLRSPC_SGRAY, 1);
  std::string err;
  ASSERT_EQ(encode(im.get(), nullptr, &out, &err), 0);
  EXPECT_EQ(out, std::string("P5\n2 1\n-255\n\x80\x7f", 14));
  EXPECT_NE(err.find("nonstandard extension"), std::string::npos);

  // 17 bits, as the component data of MIF files: three bytes a sample, high
  // byte first.
  im = make_image(1, 2, 1, 17, 0, LORQ_CLRSPC_SGRAY, 1);
  ASSERT_EQ(lorqtest::encode_with(pnm_encode_deep, im.get(), nullptr, &out), 0);
  EXPECT_EQ(out, std::string("P5\n2 1\n131071\n\x00\x00\x00\x01\xff\xff", 20));

  // Text form of a 16-bit grey image: P2, no line of 80 characters or more,
  // every row on new lines.
  im = make_image(1, 40, 3, 16, 0, LORQ_CLRSPC_SGRAY, 5);
  ASSERT_EQ(encode(im.get(), "text", &out), 0);
  ASSERT_EQ(out.substr(0, 15), "P2\n40 3\n65535\n0");
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) lines.push_back(out.substr(pos, nl - pos));
  EXPECT_EQ(pos, out.size());
  int rowstarts = 0;
  for (size_t i = 3; i < lines.size(); ++i) {
    EXPECT_LT(lines[i].size(), 80u);
    if (lines[i][0] != ' ') ++rowstarts;
  }
  EXPECT_EQ(rowstarts, 3);
}

// Samples of more than 16 bits are written only as MIF component data.
TEST(PnmEncode, RoundTrips) {
  struct Case {
    int numcmpts, prec, sgnd;
  } cases[] = {{1, 1, 0}, {1, 8, 0}, {3, 8, 0}, {3, 16, 0}, {1, 12, 1}, {3, 24, 0}, {1, 31, 0}, {1, 20, 1}};
  for (const Case &c : cases) {
    for (const char *opts : {static_cast<const char *>(nullptr), "text"}) {
      SCOPED_TRACE(testing::Message() << c.numcmpts << " cmpts, prec " << c.prec << " sgnd " << c.sgnd
                                      << (opts ? " text" : " binary"));
      ImagePtr im = make_image(c.numcmpts, 97, 5, c.prec, c.sgnd,
                               c.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, c.prec * 7 + c.sgnd);
      std::string out;
      ASSERT_EQ(lorqtest::encode_with(c.prec > 16 ? pnm_encode_deep : pnm_encode, im.get(), opts, &out), 0);
      ImagePtr back = decode(out);
      ASSERT_NE(back, nullptr);
      ASSERT_EQ(lorq_image_numcmpts(back.get()), c.numcmpts);
      for (int k = 0; k < c.numcmpts; ++k) {
        EXPECT_EQ(lorq_image_cmptprec(back.get(), k), c.prec);
        EXPECT_EQ(lorq_image_cmptsgnd(back.get(), k), c.sgnd);
        EXPECT_EQ(cmpt_samples(back.get(), k), cmpt_samples(im.get(), k));
      }
    }
  }
}

// Other programs read at most 16 bits a sample (ImageMagick's reading of 16
// bits is checked below): deeper images are refused with the formats that
// hold them, and nothing is written.
TEST(PnmEncode, RefusesMoreThan16Bits) {
  struct Case {
    int numcmpts, prec, sgnd;
    const char *err;
  } cases[] = {
      {1, 17, 0, "error: PNM holds at most 16 bits a sample (the image has 17); use PGX, TIFF or JP2\n"},
      {1, 20, 1, "error: PNM holds at most 16 bits a sample (the image has 20); use PGX, TIFF or JP2\n"},
      {3, 24, 0, "error: PNM holds at most 16 bits a sample (the image has 24); use TIFF or JP2\n"},
      {3, 32, 0, "error: PNM holds at most 16 bits a sample (the image has 32); use TIFF or JP2\n"},
  };
  for (const Case &c : cases) {
    for (const char *opts : {static_cast<const char *>(nullptr), "text"}) {
      SCOPED_TRACE(testing::Message() << c.numcmpts << " cmpts, prec " << c.prec << (opts ? " text" : ""));
      ImagePtr im = make_image(c.numcmpts, 5, 3, c.prec, c.sgnd,
                               c.numcmpts == 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY, 3);
      std::string out, err;
      EXPECT_EQ(encode(im.get(), opts, &out, &err), -1);
#if LORQ_HAVE_LIBTIFF
      EXPECT_EQ(err, c.err);
#else
      EXPECT_NE(err.find("error: PNM holds at most 16 bits a sample"), std::string::npos) << err;
#endif
      EXPECT_EQ(out, "");
    }
  }
}

TEST(PnmEncode, Refusals) {
  std::string out, err;
  ImagePtr im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SYCBCR, 1);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: PNM output needs a grey or RGB image (the image's colour space is sYCC)\n"
                 "error: unsupported color space\n");

  im = make_image(3, 2, 2, 8, 0, LORQ_CLRSPC_SRGB, 1);
  lorq_image_setcmpttype(im.get(), 2, LORQ_IMAGE_CT_OPACITY);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err, "error: the image has no blue component for PNM output\nerror: missing color component\n");

  // Components of different sizes.
  lorq_image_cmptparm_t parms[3] = {{0, 0, 1, 1, 4, 4, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}, {0, 0, 2, 2, 2, 2, 8, 0}};
  im.reset(lorq_image_create(3, parms, LORQ_CLRSPC_SRGB));
  for (int k = 0; k < 3; ++k) lorq_image_setcmpttype(im.get(), k, k);
  EXPECT_EQ(encode(im.get(), nullptr, &out, &err), -1);
  EXPECT_EQ(err,
            "error: PNM output needs colour components alike in size, precision, signedness, position and sampling\n"
            "error: The PNM format cannot be used to represent an image with this geometry.\n");

  im = make_image(1, 2, 2, 8, 0, LORQ_CLRSPC_GENGRAY, 1);
  EXPECT_EQ(encode(im.get(), "text,x", &out, &err), -1);
  EXPECT_EQ(err, "error: invalid option text at text,x\ninvalid PNM encoder options specified\n");
  EXPECT_EQ(encode(im.get(), "bogus=1 text", &out, &err), 0);
  EXPECT_EQ(err, "warning: ignoring invalid option bogus\nwarning: inaccurate color\n");
  EXPECT_EQ(out.substr(0, 2), "P2");
}

// ---- Interoperability with ImageMagick and the transcoder ----

const std::string convert = lorqtest::imagemagick("convert");

// Big-endian raw samples of an image, interleaved, in the given width.
std::string raw_dump(lorq_image_t *im, int bytes) {
  int n = lorq_image_numcmpts(im);
  std::vector<std::vector<long>> v;
  for (int k = 0; k < n; ++k) v.push_back(cmpt_samples(im, k));
  std::string s;
  for (size_t i = 0; i < v[0].size(); ++i)
    for (int k = 0; k < n; ++k)
      for (int b = bytes - 1; b >= 0; --b) s.push_back(static_cast<char>((v[k][i] >> (8 * b)) & 0xff));
  return s;
}

TEST(PnmPeer, DecodesWhatImageMagickWrites) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  const int w = 37, h = 11;
  for (int depth : {8, 16}) {
    for (bool colour : {false, true}) {
      for (bool plain : {false, true}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth << (colour ? " colour" : " grey")
                                        << (plain ? " plain" : " raw"));
        const int ncmpts = colour ? 3 : 1;
        std::string raw = random_bytes(static_cast<size_t>(w) * h * ncmpts * depth / 8, depth + colour * 2 + plain);
        std::string rawpath = lorqtest::scratch_path("in.raw");
        std::string out = lorqtest::scratch_path(colour ? "im.ppm" : "im.pgm");
        lorqtest::write_file(rawpath, raw);
        std::string cmd = convert + " -endian MSB -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth " +
                          std::to_string(depth) + (colour ? " rgb:" : " gray:") + rawpath +
                          (plain ? " -compress none " : " ") + out;
        ASSERT_EQ(lorqtest::run_shell(cmd), 0) << cmd;
        std::string file = lorqtest::read_file(out);
        char magic = colour ? (plain ? '3' : '6') : (plain ? '2' : '5');
        ASSERT_EQ(file.substr(0, 2), std::string("P") + magic);
        ImagePtr im = decode(file);
        ASSERT_NE(im, nullptr);
        ASSERT_EQ(lorq_image_numcmpts(im.get()), ncmpts);
        EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), depth);
        EXPECT_TRUE(raw_dump(im.get(), depth / 8) == raw);
        // ImageMagick's own reading of its file agrees.
        std::string dump;
        ASSERT_EQ(lorqtest::run_shell(convert + " " + out + " -endian MSB -depth " + std::to_string(depth) +
                                          (colour ? " rgb:-" : " gray:-"),
                                      &dump),
                  0);
        EXPECT_TRUE(dump == raw);
      }
    }
  }
}

TEST(PnmPeer, ImageMagickReadsWhatLorqWrites) {
  LORQ_REQUIRE_IMAGEMAGICK("convert");
  for (int depth : {8, 16}) {
    for (bool colour : {false, true}) {
      for (const char *opt : {"", "text"}) {
        SCOPED_TRACE(testing::Message() << "depth " << depth << (colour ? " colour " : " grey ") << opt);
        ImagePtr im = make_image(colour ? 3 : 1, 29, 7, depth, 0, colour ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY,
                                 depth + colour);
        std::string src;
        ASSERT_EQ(encode(im.get(), nullptr, &src), 0);
        std::string in = lorqtest::scratch_path("src.pnm"), out = lorqtest::scratch_path("lorq.pnm");
        lorqtest::write_file(in, src);
        std::vector<std::string> args = {"-f", in, "-F", out, "-T", "pnm"};
        if (*opt) args.insert(args.end(), {"-O", opt});
        lorqtest::RunResult r = lorqtest::run_program("lorq", args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string file = lorqtest::read_file(out);
        EXPECT_EQ(file[1], colour ? (*opt ? '3' : '6') : (*opt ? '2' : '5'));
        std::string dump;
        ASSERT_EQ(lorqtest::run_shell(convert + " " + out + " -endian MSB -depth " + std::to_string(depth) +
                                          (colour ? " rgb:-" : " gray:-"),
                                      &dump),
                  0);
        EXPECT_TRUE(dump == raw_dump(im.get(), depth / 8));
      }
    }
  }
}

TEST(PnmPeer, PhotographsRoundTripThroughLorq) {
  for (const char *name : {"images/bretagne1.ppm", "images/cevennes2.ppm"}) {
    LORQ_REQUIRE_DATA(path, name);
    SCOPED_TRACE(name);
    const std::string orig = lorqtest::read_file(path);
    // The photographs are 640 x 480 pixmaps of maximum 255; one carries a
    // comment in its header, which is not kept.
    const size_t datasize = 640 * 480 * 3;
    ASSERT_GT(orig.size(), datasize);
    const std::string expect = "P6\n640 480\n255\n" + orig.substr(orig.size() - datasize);
    std::string out = lorqtest::scratch_path("photo.ppm");
    lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", path, "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lorqtest::read_file(out) == expect);
    // The same through standard input and output, and once more from the
    // copy: the bytes stay the same.
    r = lorqtest::run_program("lorq", {"-T", "pnm"}, orig);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expect);
    r = lorqtest::run_program("lorq", {"-T", "pnm"}, r.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == expect);
  }
}

}  // namespace
