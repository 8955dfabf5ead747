// PGX codec: header forms, byte orders, signed samples, deep samples in
// three or four bytes, the encoder's refusals, the reference components of
// the conformance suite, and OpenJPEG's deep files.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/enc/jpc_enc.h"
#include "pgx/pgx_cod.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;

// Decodes data with the codec directly; *err receives what it printed.
ImagePtr decode(const std::string &data, std::string *err = nullptr) {
  // A null result means failure. The codec is called directly, so these tests need no format
  // registry.
  return lorqtest::decode_with(pgx_decode, data, err);
}

// The null argument is the option string; no test here passes options to the encoder.
int encode(lorq_image_t *im, std::string *out, std::string *err = nullptr) {
  return lorqtest::encode_with(pgx_encode, im, nullptr, out, err);
}

// vals holds w * h samples row by row. The colour space is a parameter only so that a test can
// build an image the encoder has to refuse.
ImagePtr grey_image(int w, int h, int prec, int sgnd, const std::vector<long> &vals,
                    lorq_clrspc_t clrspc = LORQ_CLRSPC_SGRAY) {
  lorq_image_cmptparm_t parm{0, 0, 1, 1, w, h, prec, sgnd};
  ImagePtr im(lorq_image_create(1, &parm, clrspc));
  // The encoder looks for a component of this type and reports "missing color component" when
  // there is none.
  lorq_image_setcmpttype(im.get(), 0, LORQ_IMAGE_CT_GRAY_Y);
  lorq_matrix_t *m = lorq_matrix_create(h, w);
  // i / w is the row and i % w the column; with w = 3, value 4 goes to row 1, column 1.
  for (int i = 0; i < h * w; ++i) lorq_matrix_set(m, i / w, i % w, static_cast<lorq_seqent_t>(vals[i]));
  EXPECT_EQ(lorq_image_writecmpt(im.get(), 0, 0, 0, w, h, m), 0);
  lorq_matrix_destroy(m);
  return im;
}

// Six 16-bit words. The explicit length keeps the zero byte and what follows it.
const std::string twelve_bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x0f\xff\x00\x10", 12);

TEST(PgxDecode, HeaderFormsAndByteOrder) {
  ImagePtr im = decode("PG ML + 12 3 2\n" + twelve_bytes);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_SGRAY);
  EXPECT_EQ(lorq_image_cmpttype(im.get(), 0), LORQ_IMAGE_CT_GRAY_Y);
  EXPECT_EQ(lorq_image_cmptwidth(im.get(), 0), 3);
  EXPECT_EQ(lorq_image_cmptheight(im.get(), 0), 2);
  EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), 12);
  EXPECT_EQ(lorq_image_cmptsgnd(im.get(), 0), 0);
  // Values are masked to the precision.
  const std::vector<long> big = {0x102, 0x304, 0x506, 0x708, 0xfff, 0x010};
  EXPECT_EQ(cmpt_samples(im.get(), 0), big);

  // With the low byte first, 0x0f 0xff reads as 0xff0f and is cut to 12 bits, 0xf0f; 0x00 0x10
  // reads as 0x1000, of which nothing is left.
  const std::vector<long> little = {0x201, 0x403, 0x605, 0x807, 0xf0f, 0x000};
  im = decode("PG LM + 12 3 2\n" + twelve_bytes);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), little);

  // Equivalent spellings of the same header.
  for (const char *hdr : {"PG MLX + 12 3 2\n", "PG ML +12 3 2\n", "PG ML 12 3 2\n", "PG  ML\t+ 12\n3 2 ",
                          "PG ML # a comment\n+ 12 3 2\n"}) {
    // The spellings cover extra letters after the byte order, a sign joined to the precision, no
    // sign at all, which means unsigned, other white space between the items, and a comment. All
    // must give the big-endian result.
    im = decode(hdr + twelve_bytes);
    ASSERT_NE(im, nullptr) << hdr;
    EXPECT_EQ(lorq_image_cmptsgnd(im.get(), 0), 0) << hdr;
    EXPECT_EQ(cmpt_samples(im.get(), 0), big) << hdr;
  }

  // Signed samples.
  im = decode(std::string("PG ML - 8 3 1\n\xff\x80\x7f", 17));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(lorq_image_cmptsgnd(im.get(), 0), 1);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{-1, -128, 127}));
  // In four bits 0x0f has its sign bit set and means -1, while 0x07 stays 7. The sign is also
  // joined to the precision here.
  im = decode(std::string("PG ML -4 2 1\n\x0f\x07", 15));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{-1, 7}));
  // At 32 bits the sample fills the whole word, so no bits are left over for masking: 0xfffffffe
  // is -2.
  im = decode(std::string("PG LM - 32 1 1\n\xfe\xff\xff\xff", 19));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{-2}));

  // Samples of 17 to 24 bits take four bytes each, as OpenJPEG reads and
  // writes them; a three-byte reading would shift every later sample.
  im = decode(std::string("PG ML + 20 2 1\n\x00\x0f\xff\xff\x00\x01\x23\x45", 23));
  ASSERT_NE(im, nullptr);
  // The eight data bytes make two words, 0x000fffff and 0x00012345.
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{0xfffff, 0x12345}));
  im = decode(std::string("PG LM - 24 1 1\n\xfe\xff\xff\x00", 19));
  ASSERT_NE(im, nullptr);
  // The word is 0x00fffffe with a zero top byte, so the sign has to come from bit 23 of the sample
  // and not from the top bit of the word.
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{-2}));
}

// Every refusal names its cause; headers that announce more than the file
// can hold are refused before anything is allocated.
TEST(PgxDecode, Failures) {
  const std::string hdr = "error: bad or cut short PGX header: ";
  const struct Case {
    std::string data;
    std::string msg;  // the end of what is printed
  } cases[] = {
      {"PG ML + 12 3 2\n" + twelve_bytes.substr(0, 11),
       "error: the PGX header announces 12 bytes of samples, but the file holds only 26 bytes (11 after the header)\n"},
      {"PG XY + 8 1 1\n\x01", hdr + "byte order (ML or LM)\n"},
      {"PG ML * 8 1 1\n\x01", hdr + "signedness (+ or -)\n"},
      {"PG ML + 33 1 1\n\x01\x01\x01\x01\x01", "error: PGX precision 33 is not supported (1 to 32 bits)\n"},
      {"PG ML + 0 1 1\n\x01", "error: PGX precision 0 is not supported (1 to 32 bits)\n"},
      {"PG ML + 8 0 1\n", "error: the PGX image size 0 x 1 is not positive\n"},
      {"PG ML + 8 1 1", hdr + "height\n"},
      {"PG ML + 8 1x 1\n\x01", hdr + "width\n"},
      {"PGML + 8 1 1\n\x01", hdr + "no white space after PG\n"},
      {"PF ML + 8 1 1\n\x01", hdr + "no signature PG\n"},
      {"PG ML + 16 60000 60000\n\x01\x02",
       "error: the PGX header announces 7.2 GB of samples, but the file holds only 25 bytes (2 after the header)\n"},
      {"PG ML + 20 30000 30000\n" + std::string(10, '\0'),
       "error: the PGX header announces 3.6 GB of samples, but the file holds only 33 bytes (10 after the header)\n"},
      {"PG ML + 16 2147483647 1\n" + std::string(10, '\0'),
       "error: the PGX header announces 4.3 GB of samples, but the file holds only 34 bytes (10 after the header)\n"},
      {"PG ML + 8 4294967295 1\n",
       "error: image size too large: the PGX image is 4294967295 x 1 samples, more than 2^31 - 1 a side\n"},
      {"PG ML + 8 3000000000 3000000000\n",
       "error: image size too large: the PGX image is 3000000000 x 3000000000 samples, more than 2^31 - 1 a side\n"},
      {"PG ML + 8 2147483647 2147483647\n", "error: image too large: 4611686014132420609 samples, more than the limit"},
      {"PG ML + 32 2147483647 2147483647\n", "error: image too large: 4611686014132420609 samples, more than the limit"},
      {"PG ML + 8 99999999999 1\n", "error: header value too large\n" + hdr + "width\n"},
      {"PG ML + 99999999999 1 1\n", "error: header value too large\n" + hdr + "precision\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    EXPECT_NE(err.find(c.msg), std::string::npos) << err;
  }
  // From a pipe, whose length is not known, the decoder stops at the end of
  // the data.
  std::string err;
  EXPECT_EQ(lorqtest::decode_with(pgx_decode, "PG ML + 16 60000 60000\n\x01\x02", &err, nullptr, true), nullptr);
  EXPECT_EQ(err, "error: PGX image data truncated\n");
}

TEST(PgxCodec, ValidateAndEncode) {
  for (auto [data, ok] : {std::pair<std::string, bool>{"PG ML", true}, {"P5", false}, {"P", false}}) {
    std::string copy = data;
    lorq_stream_t *s = lorq_stream_memopen(copy.data(), static_cast<int>(copy.size()));
    EXPECT_EQ(pgx_validate(s), ok ? 0 : -1) << data;
    for (char ch : data) EXPECT_EQ(lorq_stream_getc(s), static_cast<unsigned char>(ch));
    lorq_stream_close(s);
  }

  std::string out, err;
  ImagePtr im = grey_image(3, 1, 8, 1, {-1, -128, 127});
  ASSERT_EQ(encode(im.get(), &out), 0);
  EXPECT_EQ(out, std::string("PG ML - 8 3 1\n\xff\x80\x7f", 17));
  im = grey_image(2, 1, 12, 0, {0xabc, 1});
  ASSERT_EQ(encode(im.get(), &out), 0);
  EXPECT_EQ(out, std::string("PG ML + 12 2 1\n\x0a\xbc\x00\x01", 19));
  // Negative samples fill the whole word.
  im = grey_image(2, 1, 12, 1, {-2, 5});
  ASSERT_EQ(encode(im.get(), &out), 0);
  EXPECT_EQ(out, std::string("PG ML - 12 2 1\n\xff\xfe\x00\x05", 19));

  // More than 16 bits: four bytes a sample, negative ones filling the word.
  im = grey_image(2, 1, 20, 1, {-2, 5});
  ASSERT_EQ(encode(im.get(), &out), 0);
  EXPECT_EQ(out, std::string("PG ML - 20 2 1\n\xff\xff\xff\xfe\x00\x00\x00\x05", 23));
  im = grey_image(1, 1, 32, 0, {0xdeadbeefL});
  ASSERT_EQ(encode(im.get(), &out), 0);
  EXPECT_EQ(out, std::string("PG ML + 32 1 1\n\xde\xad\xbe\xef", 19));

  // Refusals: not grey, no grey component, two components.
  im = grey_image(1, 1, 8, 0, {1}, LORQ_CLRSPC_SRGB);
  EXPECT_NE(encode(im.get(), &out, &err), 0);
  EXPECT_EQ(err, "error: PGX output needs a grey image of one component (the image is sRGB with 1 components)\n");
  im = grey_image(1, 1, 8, 0, {1});
  lorq_image_setcmpttype(im.get(), 0, LORQ_IMAGE_CT_OPACITY);
  EXPECT_NE(encode(im.get(), &out, &err), 0);
  EXPECT_EQ(err, "error: missing color component\n");
  lorq_image_cmptparm_t parms[2] = {{0, 0, 1, 1, 2, 2, 8, 0}, {0, 0, 1, 1, 2, 2, 8, 0}};
  im.reset(lorq_image_create(2, parms, LORQ_CLRSPC_SGRAY));
  lorq_image_setcmpttype(im.get(), 0, LORQ_IMAGE_CT_GRAY_Y);
  EXPECT_NE(encode(im.get(), &out, &err), 0);
  EXPECT_EQ(err, "error: PGX output needs a grey image of one component (the image is grey with 2 components)\n");
}

// Samples of 17 to 24 bits come in three bytes or in four, told apart by
// the length of the data, from memory and from a stream that cannot seek;
// deeper samples always take four.
TEST(PgxDecode, DeepSamplesInThreeOrFourBytes) {
  struct Case {
    int prec, sgnd, bytes;  // bytes a stored sample
    int extra;              // bytes after the samples (-1: one byte short)
    bool ok;
  } cases[] = {
      {17, 0, 3, 0, true},  {17, 1, 4, 0, true}, {20, 1, 3, 0, true},  {20, 0, 4, 0, true},
      {24, 0, 3, 0, true},  {24, 1, 4, 0, true}, {24, 0, 3, 5, true},  {24, 0, 4, 9, true},
      {28, 1, 4, 0, true},  {32, 0, 4, 0, true}, {20, 0, 3, -1, false}, {28, 0, 3, 0, false},
  };
  const int w = 5, h = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.prec << " bits" << (c.sgnd ? " signed" : "") << " in " << c.bytes
                                    << " bytes, extra " << c.extra);
    ImagePtr im = lorqtest::make_image(1, w, h, c.prec, c.sgnd, LORQ_CLRSPC_SGRAY, 7u + c.prec);
    const std::vector<long> want = cmpt_samples(im.get(), 0);
    std::string file = std::string("PG ML ") + (c.sgnd ? "-" : "+") + " " + std::to_string(c.prec) + " " +
                       std::to_string(w) + " " + std::to_string(h) + "\n";
    for (long v : want) {
      // Negative samples fill the word, as writers store them.
      const uint32_t word = static_cast<uint32_t>(v);
      for (int b = c.bytes - 1; b >= 0; --b) file += static_cast<char>(word >> (8 * b));
    }
    if (c.extra < 0)
      file.pop_back();
    else
      file += std::string(static_cast<size_t>(c.extra), '\x55');
    const std::string path = lorqtest::scratch_path("deep.pgx");
    lorqtest::write_file(path, file);
    FILE *fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    lorq_stream_t *pipe = lorq_stream_freopen(path.c_str(), "rb", fp);
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(lorq_stream_isseekable(pipe), 0);
    ImagePtr frompipe(pgx_decode(pipe, nullptr));
    lorq_stream_close(pipe);
    ImagePtr frommem = decode(file);
    for (const ImagePtr *back : {&frommem, &frompipe}) {
      if (!c.ok) {
        EXPECT_EQ(*back, nullptr);
        continue;
      }
      ASSERT_NE(*back, nullptr);
      EXPECT_EQ(lorq_image_cmptprec(back->get(), 0), c.prec);
      EXPECT_EQ(lorq_image_cmptsgnd(back->get(), 0), c.sgnd);
      EXPECT_EQ(cmpt_samples(back->get(), 0), want);
    }
  }
}

// The sign, precision, width and height a reference file's header states,
// read here independently of the codec.
struct RefHeader {
  // datapos is the offset of the first sample byte, which lets the sample data of two files be
  // compared when their headers are spelled differently.
  bool sgnd = false;
  int prec = 0, width = 0, height = 0;
  size_t datapos = 0;
};

// Expects the header on one line that starts with two signature letters and ends in a line feed,
// without comments. That is narrower than what the decoder accepts.
RefHeader parse_header(const std::string &file) {
  RefHeader h;
  size_t nl = file.find('\n');
  std::istringstream ss(file.substr(2, nl - 2));
  std::string order, tok;
  ss >> order >> tok;
  // The sign can stand alone, be joined to the precision or be absent. "-" leaves an empty token
  // and the precision is read next, "-12" leaves "12", and "12" is used as it is with sgnd false.
  if (tok[0] == '+' || tok[0] == '-') {
    h.sgnd = tok[0] == '-';
    tok = tok.substr(1);
    if (tok.empty()) ss >> tok;
  }
  h.prec = std::stoi(tok);
  ss >> h.width >> h.height;
  // The samples start right after the line feed.
  h.datapos = nl + 1;
  return h;
}

TEST(PgxConformance, ReferenceComponentsDecodeAndRoundTrip) {
  LORQ_REQUIRE_DATA(dir, "conformance");
  // Counts the files checked, so that a directory without any .pgx file fails at the end instead
  // of passing with nothing tested.
  int count = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".pgx") continue;
    SCOPED_TRACE(name);
    ++count;
    const std::string file = lorqtest::read_file(entry.path().string());
    const RefHeader h = parse_header(file);
    ImagePtr im = decode(file);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(lorq_image_cmptwidth(im.get(), 0), h.width);
    EXPECT_EQ(lorq_image_cmptheight(im.get(), 0), h.height);
    EXPECT_EQ(lorq_image_cmptprec(im.get(), 0), h.prec);
    EXPECT_EQ(lorq_image_cmptsgnd(im.get(), 0), h.sgnd);

    // Re-encoding writes the same sample bytes (the files are big-endian)
    // and decodes to the same samples.
    std::string out;
    ASSERT_EQ(encode(im.get(), &out), 0);
    const RefHeader h2 = parse_header(out);
    // The encoder may space its header differently from the reference, so only the bytes after
    // each header are compared. EXPECT_TRUE keeps binary data out of the failure message.
    EXPECT_TRUE(out.substr(h2.datapos) == file.substr(h.datapos));
    ImagePtr back = decode(out);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(cmpt_samples(back.get(), 0), cmpt_samples(im.get(), 0));
  }
  EXPECT_GT(count, 0);
}

TEST(PgxConformance, LorqstatReportsTheHeader) {
  LORQ_REQUIRE_DATA(dir, "conformance");
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".pgx") continue;
    const std::string path = entry.path().string();
    const std::string name = entry.path().filename().string();
    const RefHeader h = parse_header(lorqtest::read_file(path));
    lorqtest::RunResult r = lorqtest::run_program("lorqstat", {"-f", path});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    // The total is rounded up to whole bytes by adding 7 before the division: 180 bits give 187 /
    // 8 = 23. The cast to long comes first so that the product is not computed in int.
    const long raw = (static_cast<long>(h.width) * h.height * h.prec + 7) / 8;
    EXPECT_EQ(r.out, "pgx 1 " + std::to_string(h.width) + " " + std::to_string(h.height) + " " +
                         std::to_string(h.prec) + " " + std::to_string(raw) + "\n")
        << name;
  }
}

// Deep samples are stored as OpenJPEG stores them: what it writes from a
// code stream is byte for byte what this codec writes for the same image,
// and it reads what this codec writes (its reading of signed deep samples
// is wrong, so only unsigned ones are given to it).
TEST(PgxPeer, DeepSamplesAsOpenJpegWritesAndReadsThem) {
  LORQ_REQUIRE_TOOL("opj_decompress");
  LORQ_REQUIRE_TOOL("opj_compress");
  for (int prec : {17, 20, 24}) {
    for (int sgnd : {0, 1}) {
      SCOPED_TRACE(testing::Message() << prec << " bits" << (sgnd ? " signed" : ""));
      ImagePtr im = lorqtest::make_image(1, 13, 7, prec, sgnd, LORQ_CLRSPC_SGRAY, 5u + prec + sgnd);
      std::string ours;
      ASSERT_EQ(encode(im.get(), &ours), 0);
      std::string jpc;
      ASSERT_EQ(lorqtest::encode_with(jpc_encode, im.get(), "numrlvls=2", &jpc), 0);
      const std::string base = lorqtest::scratch_path("deep" + std::to_string(prec) + (sgnd ? "s" : "u"));
      lorqtest::write_file(base + ".j2k", jpc);
      ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + base + ".j2k -o " + base + ".pgx >/dev/null 2>&1"), 0);
      const std::string theirs = lorqtest::read_file(base + "_0.pgx");
      EXPECT_TRUE(theirs == ours);
      ImagePtr back = decode(theirs);
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(cmpt_samples(back.get(), 0) == cmpt_samples(im.get(), 0));
      if (sgnd) continue;

      lorqtest::write_file(base + "-ours.pgx", ours);
      ASSERT_EQ(lorqtest::run_shell("opj_compress -n 2 -i " + base + "-ours.pgx -o " + base + "-opj.j2k >/dev/null 2>&1"),
                0);
      ImagePtr coded = lorqtest::decode_with(jpc_decode, lorqtest::read_file(base + "-opj.j2k"));
      ASSERT_NE(coded, nullptr);
      EXPECT_EQ(lorq_image_cmptprec(coded.get(), 0), prec);
      EXPECT_TRUE(cmpt_samples(coded.get(), 0) == cmpt_samples(im.get(), 0));
    }
  }
}

}  // namespace
