// MIF codec: header reading rules, components from the stream and from
// named files, signed samples, damaged headers, the encoder's output and
// round trips of images that single-component formats cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "mif/mif_cod.h"
#include "testsupport.h"

namespace {

using lorqtest::cmpt_samples;
using lorqtest::ImagePtr;

// Every test starts from the registry that lorq_init fills: the decoder
// detects the formats of the component data through it.
class Mif : public testing::Test {
 protected:
  // EncoderOutput empties the registry on purpose, so clearing and refilling it here gives each
  // test the same formats whatever ran before.
  void SetUp() override {
    lorq_image_clearfmts();
    lorq_init();
  }

  // Calls the MIF decoder directly, without format detection for the outer file; only the
  // component data inside goes through the registry. The result is null on failure, and err may be
  // left out when the messages don't matter.
  static ImagePtr decode(const std::string &data, std::string *err = nullptr) {
    return lorqtest::decode_with(mif_decode, data, err);
  }

  // Returns the encoder's status, 0 for success and -1 for failure. Here out comes before opts,
  // the reverse of the order encode_with takes them in.
  static int encode(lorq_image_t *im, std::string *out, std::string *err = nullptr, const char *opts = nullptr) {
    return lorqtest::encode_with(mif_encode, im, opts, out, err);
  }
};

// An 8-bit binary greymap of w x h bytes.
std::string pgm(int w, int h, const std::string &bytes) {
  // The byte count is not compared with w * h. Data with a zero byte has to arrive as a string
  // built with an explicit length, or it would be cut at that byte.
  return "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + bytes;
}

// The defaulted comparison covers all eight fields, so one EXPECT_EQ checks the position, steps,
// size, precision and sign of a component together.
struct Geometry {
  int tlx, tly, hstep, vstep, width, height, prec, sgnd;
  bool operator==(const Geometry &) const = default;
};

// The initialisers follow the field order of Geometry. All of them are ints, so swapping two would
// still compile and only show up as wrong comparisons.
Geometry geometry(lorq_image_t *im, int c) {
  return {lorq_image_cmpttlx(im, c),   lorq_image_cmpttly(im, c),    lorq_image_cmpthstep(im, c),
          lorq_image_cmptvstep(im, c), lorq_image_cmptwidth(im, c),  lorq_image_cmptheight(im, c),
          lorq_image_cmptprec(im, c),  lorq_image_cmptsgnd(im, c)};
}

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages;
// without it a mismatch would be shown as raw bytes.
void PrintTo(const Geometry &g, std::ostream *os) {
  *os << "(" << g.tlx << "," << g.tly << " step " << g.hstep << "x" << g.vstep << " size " << g.width << "x"
      << g.height << " prec " << g.prec << " sgnd " << g.sgnd << ")";
}

TEST_F(Mif, DecodesHeaders) {
  const std::string g6 = pgm(3, 2, "\x01\x02\x03\x04\x05\x06");
  const std::string g2 = pgm(2, 1, "\x07\x08");
  // Each case lists the expected geometry and the samples in row order, one entry per surviving
  // component. In the window case, width=2 height=1 picks 1 and 2 from the top left of 3 x 2
  // samples, and prec=12 replaces the data's 8 bits without scaling them. In the signed case, 2^7
  // = 128 is subtracted, so the bytes 0, 128 and 255 become -128, 0 and 127.
  struct Case {
    const char *what;
    std::string data;
    std::vector<Geometry> cmpts;
    std::vector<std::vector<long>> samples;
  } cases[] = {
      {"size and precision from the data", "MIF\ncomponent sampperx=1 samppery=1\nend\n" + g6,
       {{0, 0, 1, 1, 3, 2, 8, 0}},
       {{1, 2, 3, 4, 5, 6}}},
      {"component without samppery dropped",
       "MIF\ncomponent sampperx=1\ncomponent sampperx=1 samppery=1\nend\n" + g2,
       {{0, 0, 1, 1, 2, 1, 8, 0}},
       {{7, 8}}},
      {"subsampled first component",
       "MIF\ncomponent sampperx=2 samppery=2\ncomponent sampperx=1 samppery=1\nend\n" + g2 + g6,
       {{0, 0, 2, 2, 2, 1, 8, 0}, {0, 0, 1, 1, 3, 2, 8, 0}},
       {{7, 8}, {1, 2, 3, 4, 5, 6}}},
      {"explicit items, window of the data",
       "MIF\ncomponent tlx=5 tly=-3 sampperx=3 samppery=2 width=2 height=1 prec=12 sgnd=0 other=9\nend\n" + g6,
       {{5, -3, 3, 2, 2, 1, 12, 0}},
       {{1, 2}}},
      {"signed: offset removed", "MIF\ncomponent sampperx=1 samppery=1 sgnd=1\nend\n" + pgm(3, 1, std::string("\x00\x80\xff", 3)),
       {{0, 0, 1, 1, 3, 1, 8, 1}},
       {{-128, 0, 127}}},
      {"line continued by a backslash", "MIF\ncomponent sampperx=1 \\\nsamppery=1\nend\n" + g2,
       {{0, 0, 1, 1, 2, 1, 8, 0}},
       {{7, 8}}},
      {"comment joins the next line, backslash dropped",
       "MIF\n# a comment\n\ncomponent sampp\\erx=1 # steps\nsamppery=1\nnote this is ignored\n\nend\n" + g2,
       {{0, 0, 1, 1, 2, 1, 8, 0}},
       {{7, 8}}},
      {"no components", "MIF\nend\n", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    ImagePtr im = decode(c.data, &err);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(lorq_image_clrspc(im.get()), LORQ_CLRSPC_UNKNOWN);
    // The count must match before the loop, which indexes both the image and the expected lists by
    // component.
    ASSERT_EQ(lorq_image_numcmpts(im.get()), static_cast<int>(c.cmpts.size()));
    for (size_t k = 0; k < c.cmpts.size(); ++k) {
      EXPECT_EQ(geometry(im.get(), static_cast<int>(k)), c.cmpts[k]);
      EXPECT_EQ(lorq_image_cmpttype(im.get(), static_cast<int>(k)), LORQ_IMAGE_CT_UNKNOWN);
      EXPECT_EQ(cmpt_samples(im.get(), static_cast<int>(k)), c.samples[k]);
    }
  }
  // The subsampled image's bounding box covers both components.
  ImagePtr im = decode(cases[2].data);
  ASSERT_NE(im, nullptr);
  // The box ends just after the last sample, not a whole step later: two samples at step 2 reach
  // column 2, giving width (2 - 1) * 2 + 1 = 3, the same as the three samples at step 1. The
  // height of 2 comes from the second component alone.
  EXPECT_EQ(lorq_image_width(im.get()), 3);
  EXPECT_EQ(lorq_image_height(im.get()), 2);
}

TEST_F(Mif, DataFromNamedFiles) {
  const std::string pgmfile = lorqtest::scratch_path("c0.pgm"), pgxfile = lorqtest::scratch_path("c1.pgx");
  lorqtest::write_file(pgmfile, pgm(2, 2, "\x0a\x0b\x0c\x0d"));
  // The PGX header takes 14 bytes and the samples 3, hence the length 17, which also keeps the
  // zero byte. The "+" marks the file's samples as unsigned, so the sgnd=1 of the MIF line is what
  // shifts them to -128, 0 and 127.
  lorqtest::write_file(pgxfile, std::string("PG ML + 8 3 1\n\x00\x80\xff", 17));
  // Components with and without a file, in header order.
  const std::string data = "MIF\ncomponent sampperx=1 samppery=1 data=" + pgmfile +
                           "\ncomponent sampperx=1 samppery=1\ncomponent sampperx=1 samppery=1 sgnd=1 data=" + pgxfile +
                           "\nend\n" + pgm(1, 1, "\x63");
  ImagePtr im = decode(data);
  ASSERT_NE(im, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  EXPECT_EQ(cmpt_samples(im.get(), 0), (std::vector<long>{10, 11, 12, 13}));
  // The middle component names no file and takes the greymap that follows the header (0x63 is 99).
  // Its neighbours read their own files and must leave the stream untouched, or this data would go
  // to the wrong component.
  EXPECT_EQ(cmpt_samples(im.get(), 1), (std::vector<long>{99}));
  EXPECT_EQ(geometry(im.get(), 2), (Geometry{0, 0, 1, 1, 3, 1, 8, 1}));
  EXPECT_EQ(cmpt_samples(im.get(), 2), (std::vector<long>{-128, 0, 127}));

  // A file that does not exist, a directory, a device.
  for (const std::string &name : {lorqtest::scratch_path("absent.pgm"), lorqtest::scratch_dir(), std::string("/dev/zero")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decode("MIF\ncomponent sampperx=1 samppery=1 data=" + name + "\nend\n"), nullptr);
  }
  // A file naming itself, and images nested in the stream: the nesting is
  // bounded, so both end in a clean failure.
  const std::string self = lorqtest::scratch_path("self.mif");
  // Decoding this file's only component opens the same file again, so nothing in the data itself
  // would ever stop the recursion.
  lorqtest::write_file(self, "MIF\ncomponent sampperx=1 samppery=1 data=" + self + "\nend\n");
  EXPECT_EQ(decode(lorqtest::read_file(self)), nullptr);
  std::string nested;
  // Every header's single component takes the next header as its data, so decoding goes one level
  // deeper per repetition. Only the innermost one is followed by a real image.
  for (int i = 0; i < 100000; ++i) nested += "MIF\ncomponent sampperx=1 samppery=1\nend\n";
  EXPECT_EQ(decode(nested + pgm(1, 1, "\x01")), nullptr);
  // A few levels are fine.
  ImagePtr two = decode("MIF\ncomponent sampperx=1 samppery=1\nend\nMIF\ncomponent sampperx=1 samppery=1\nend\n" +
                        pgm(1, 1, "\x2a"));
  ASSERT_NE(two, nullptr);
  // The value 0x2a is 42 and has to pass through both levels unchanged.
  EXPECT_EQ(cmpt_samples(two.get(), 0), (std::vector<long>{42}));
}

TEST_F(Mif, Failures) {
  const std::string g2 = pgm(2, 1, "\x07\x08");
  // A valid component line, reused so that each case holds a single defect and the message can be
  // tied to it.
  const std::string cmpt = "component sampperx=1 samppery=1\n";
  // Messages are compared whole, so an inner decoder's line must come before the MIF line. Some
  // inputs sit just past a limit: 4096 characters against 4095, or prec=33, which fits 16 bits but
  // exceeds 32, while prec=70000 already fails as a number. The 61 bytes of the PNM message count
  // the whole stream: 40 of MIF header, 20 of PNM header and 1 sample.
  struct Case {
    const char *what;
    std::string data;
    const char *err;
  } cases[] = {
      {"no line feed after MIF", "MIF " + cmpt + "end\n" + g2, "error: bad signature\n"},
      {"short magic", "MIF", "error: the MIF signature is cut short\n"},
      {"no end", "MIF\n" + cmpt + g2, "error: the MIF header ends before its line \"end\"\n"},
      {"end without line feed", "MIF\n" + cmpt + "end", "error: the MIF header ends before its line \"end\"\n"},
      {"line too long", "MIF\n" + cmpt + std::string(4096, 'x') + "\nend\n" + g2, "error: a MIF header line is longer than 4095 characters\n"},
      {"line of white space", "MIF\n" + cmpt + "  \nend\n" + g2, "error: bad MIF header line:   \n"},
      {"line starting with a bad character", "MIF\n" + cmpt + "-x\nend\n" + g2, "error: bad MIF header line: -x\n"},
      {"malformed number", "MIF\ncomponent sampperx=1 samppery=1 width=2x\nend\n" + g2, "error: bad MIF component item width=2x (a 32-bit integer)\n"},
      {"number out of range", "MIF\ncomponent sampperx=1 samppery=1 prec=70000\nend\n" + g2, "error: bad MIF component item prec=70000 (a 16-bit integer)\n"},
      {"syntax error in a component line", "MIF\ncomponent sampperx=1 samppery=1 a,b\nend\n" + g2, "error: bad MIF component line: component sampperx=1 samppery=1 a,b\n"},
      {"data missing", "MIF\n" + cmpt + "end\n", "error: cannot decode the data of MIF component 0\n"},
      {"data not an image", "MIF\n" + cmpt + "end\nnot an image at all", "error: cannot decode the data of MIF component 0\n"},
      {"second component's data missing", "MIF\n" + cmpt + cmpt + "end\n" + g2, "error: cannot decode the data of MIF component 1\n"},
      {"window larger than the data", "MIF\ncomponent sampperx=1 samppery=1 width=3\nend\n" + g2, "error: MIF component 0 of 3 x 1 samples does not fit in its data of 2 x 1 samples\n"},
      {"huge window over little data", "MIF\ncomponent sampperx=1 samppery=1 width=2000000000 height=2000000000\nend\n" + g2, "error: MIF component 0 of 2000000000 x 2000000000 samples does not fit in its data of 2 x 1 samples\n"},
      {"embedded header announcing more than the file holds", "MIF\n" + cmpt + "end\nP5\n2147483647 1\n255\n\x01",
       "error: the PNM header announces 2.1 GB of samples, but the file holds only 61 bytes (1 after the header)\n"
       "error: cannot decode the data of MIF component 0\n"},
      {"negative step", "MIF\ncomponent sampperx=-1 samppery=1\nend\n" + g2, "error: MIF component 0 has sampling steps -1, 1 (they must be positive)\n"},
      {"precision too large", "MIF\ncomponent sampperx=1 samppery=1 prec=33\nend\n" + g2, "error: MIF component 0 has precision 33 (1 to 32 bits)\n"},
      {"grid overflow", "MIF\ncomponent sampperx=1 samppery=1 tlx=2147483647\nend\n" + g2, "error: MIF component 0 at (2147483647, 0) with steps 1, 1 lies beyond the image grid\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(decode(c.data, &err), nullptr);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(Mif, Validate) {
  // Four bytes decide the matter: "MIF\n" passes with no end line after it, while a space in place
  // of the line feed, or a shorter input, is refused.
  for (auto [data, ok] : {std::pair<std::string, bool>{"MIF\nend\n", true}, {"MIF\n", true}, {"MIF ", false},
                          {"MI", false}, {"", false}}) {
    std::string copy = data;
    lorq_stream_t *s = lorq_stream_memopen(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mif_validate(s), ok ? 0 : -1) << data;
    // Validation must only peek. Reading back every byte, after a refusal as well, shows that
    // whichever decoder comes next starts at the beginning.
    for (char ch : data) EXPECT_EQ(lorq_stream_getc(s), static_cast<unsigned char>(ch));
    lorq_stream_close(s);
  }
  // Detection through the registry: id 0.
  std::string data = "MIF\nend\n";
  lorq_stream_t *s = lorq_stream_memopen(data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(lorq_image_getfmt(s), 0);
  lorq_stream_close(s);
}

TEST_F(Mif, EncoderOutput) {
  // The values stand in the order tlx, tly, horizontal step, vertical step, width, height,
  // precision, sign, and the expected header lines below repeat them in that order.
  lorq_image_cmptparm_t parms[2] = {{0, 0, 1, 1, 2, 1, 8, 1}, {4, 6, 2, 3, 1, 1, 12, 0}};
  // The image is created as sRGB, yet the expected output has no trace of it: the colour space is
  // not written.
  ImagePtr im(lorq_image_create(2, parms, LORQ_CLRSPC_SRGB));
  ASSERT_NE(im, nullptr);
  // Signed samples are stored with an offset of 2^7 = 128, so -128 and 127 come out as the bytes
  // 0x00 and 0xff. The 12-bit 0xabc needs two bytes, 0x0a 0xbc, since its maximum value 4095 is
  // above 255.
  lorq_image_writecmptsample(im.get(), 0, 0, 0, -128);
  lorq_image_writecmptsample(im.get(), 0, 1, 0, 127);
  lorq_image_writecmptsample(im.get(), 1, 0, 0, 0xabc);
  std::string out, err;
  ASSERT_EQ(encode(im.get(), &out, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "MIF\n"
                 "component tlx=0 tly=0 sampperx=1 samppery=1 width=2 height=1 prec=8 sgnd=1\n"
                 "component tlx=4 tly=6 sampperx=2 samppery=3 width=1 height=1 prec=12 sgnd=0\n"
                 "end\n"
                 "P5\n2 1\n255\n" +
                     std::string("\x00\xff", 2) + "P5\n1 1\n4095\n\x0a\xbc");

  // An unknown option only causes a warning and the encoding still succeeds; an empty option
  // string counts as no options.
  ASSERT_EQ(encode(im.get(), &out, &err, "x=1"), 0);
  EXPECT_EQ(err, "warning: ignoring unsupported options\n");
  ASSERT_EQ(encode(im.get(), &out, &err, ""), 0);
  EXPECT_EQ(err, "");

  // The encoder writes each component as a PNM image through the registry, so it has to fail once
  // that is empty.
  lorq_image_clearfmts();
  EXPECT_EQ(encode(im.get(), &out, &err), -1);
  EXPECT_EQ(err, "error: PNM support required\n");
  // Refilled before the next encoding, which could otherwise fail for want of PNM support instead
  // of reaching the check on precision.
  lorq_init();

  // 32-bit samples would make a greymap of maximum value 2^32 - 1, which the
  // decoder refuses: the encoder refuses them before writing anything.
  lorq_image_cmptparm_t deep[2] = {{0, 0, 1, 1, 2, 1, 31, 1}, {0, 0, 1, 1, 2, 1, 32, 0}};
  // Component 0 has exactly the permitted 31 bits and component 1 one too many. The error has to
  // name component 1, and the empty output shows that component 0 was not written before the
  // check.
  ImagePtr im32(lorq_image_create(2, deep, LORQ_CLRSPC_UNKNOWN));
  ASSERT_NE(im32, nullptr);
  EXPECT_EQ(encode(im32.get(), &out, &err), -1);
  EXPECT_EQ(err, "error: MIF holds at most 31 bits a sample (component 1 has 32)\n");
  EXPECT_EQ(out, "");
}

TEST_F(Mif, RoundTrips) {
  // Several precisions, signed and unsigned, offsets and sampling steps.
  const Geometry cmpts[] = {{0, 0, 1, 1, 37, 9, 8, 0},   {3, 1, 2, 2, 17, 4, 1, 0},  {0, 0, 1, 1, 37, 9, 12, 1},
                            {-5, 7, 3, 1, 11, 9, 16, 0}, {0, 0, 1, 1, 5, 2, 24, 1},  {1, 1, 1, 4, 4100, 2, 31, 0},
                            {0, 0, 1, 1, 3, 3, 2, 1}};
  std::vector<lorq_image_cmptparm_t> parms;
  for (const Geometry &g : cmpts) parms.push_back({g.tlx, g.tly, g.hstep, g.vstep, g.width, g.height, g.prec, g.sgnd});
  ImagePtr im(lorq_image_create(static_cast<int>(parms.size()), parms.data(), LORQ_CLRSPC_UNKNOWN));
  ASSERT_NE(im, nullptr);
  std::mt19937 rng(3);
  for (int c = 0; c < lorq_image_numcmpts(im.get()); ++c) {
    const Geometry &g = cmpts[c];
    // The shifts are done in 64 bits because 1 << 31 does not fit an int, and the 31-bit unsigned
    // component needs it for its upper limit of 2^31 - 1. For 24 signed bits the range is -8388608
    // to 8388607.
    const int64_t lo = g.sgnd ? -(int64_t{1} << (g.prec - 1)) : 0;
    const int64_t hi = g.sgnd ? (int64_t{1} << (g.prec - 1)) - 1 : (int64_t{1} << g.prec) - 1;
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    // Matrices take rows before columns, so height comes first here, while lorq_image_writecmpt
    // below takes width first.
    lorq_matrix_t *m = lorq_matrix_create(g.height, g.width);
    for (int i = 0; i < g.height; ++i)
      for (int j = 0; j < g.width; ++j) lorq_matrix_set(m, i, j, static_cast<lorq_seqent_t>(dist(rng)));
    // Random values would hardly ever hit the ends of a wide range, so both limits are put into
    // the first row. This needs a width of at least 2; the narrowest component in the table has 3.
    lorq_matrix_set(m, 0, 0, static_cast<lorq_seqent_t>(lo));
    lorq_matrix_set(m, 0, 1, static_cast<lorq_seqent_t>(hi));
    ASSERT_EQ(lorq_image_writecmpt(im.get(), c, 0, 0, g.width, g.height, m), 0);
    lorq_matrix_destroy(m);
  }
  std::string out;
  ASSERT_EQ(encode(im.get(), &out), 0);
  // Detected and decoded through the registry.
  lorq_stream_t *s = lorq_stream_memopen(out.data(), static_cast<int>(out.size()));
  ImagePtr back(lorq_image_decode(s, -1, nullptr));
  lorq_stream_close(s);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(back.get()), lorq_image_numcmpts(im.get()));
  for (int c = 0; c < lorq_image_numcmpts(im.get()); ++c) {
    SCOPED_TRACE(c);
    // Offsets, steps and sign have no place in a plain greymap, so they can survive only through
    // the MIF header lines; the negative tlx of -5 checks that its sign is kept too.
    EXPECT_EQ(geometry(back.get(), c), cmpts[c]);
    EXPECT_EQ(cmpt_samples(back.get(), c), cmpt_samples(im.get(), c));
  }

  // The same through the transcoder, from MIF to MIF.
  const std::string in = lorqtest::scratch_path("in.mif"), path = lorqtest::scratch_path("out.mif");
  lorqtest::write_file(in, out);
  lorqtest::RunResult r = lorqtest::run_program("lorq", {"-f", in, "-F", path});
  ASSERT_EQ(r.status, 0) << r.err;
  // The output must equal the input byte for byte, so decoding and encoding again may not alter
  // even the header text. EXPECT_TRUE on the comparison keeps a failure from printing both binary
  // files.
  EXPECT_TRUE(lorqtest::read_file(path) == out);
}

}  // namespace
