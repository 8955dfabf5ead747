// JP2 boxes and the JP2 decoder: box headers and contents byte by byte,
// round trips of the writable boxes, hostile counts and lengths, detection,
// the walk over real and damaged files, and the shaping of a decoded image
// by colour specification, palette, component mapping and channel
// definitions.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jp2/jp2_cod.h"
#include "jp2/jp2_dec.h"
#include "lorq/lorq_cm.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

// Frees boxes from jp2_box_create and jp2_box_get. A test that points a box's data at its own
// arrays has to clear data before this runs.
struct BoxDel {
  void operator()(jp2_box_t *b) const { jp2_box_destroy(b); }
};
using BoxPtr = std::unique_ptr<jp2_box_t, BoxDel>;
using lorqtest::cmpt_samples;
using lorqtest::decode_file;
using lorqtest::ImagePtr;
using lorqtest::mem_contents;
using lorqtest::StreamPtr;
// finish() below gives the decoder an image to hold. The image is still in the decoder when
// jp2_dec_finish fails, and the pointer there is null after a success.
struct DecDel {
  void operator()(jp2_dec_t *d) const { jp2_dec_destroy(d); }
};
using DecPtr = std::unique_ptr<jp2_dec_t, DecDel>;

// Byte-string builders for box headers and contents.
std::string u8(unsigned v) { return std::string(1, static_cast<char>(v & 0xff)); }
std::string u16(unsigned v) { return u8(v >> 8) + u8(v); }
std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }
std::string box(const std::string &type, const std::string &contents) {
  return u32(static_cast<uint32_t>(contents.size() + 8)) + type + contents;
}
// The contents without a header, so that a test can also put them behind a header of its own, such
// as one with length 0. Height is the first field here, whereas the parsed ihdr structure starts
// with width. comptype is a parameter because HeaderChecks passes 6, which the decoder refuses.
std::string ihdr_contents(uint32_t h, uint32_t w, unsigned nc, unsigned bpc, unsigned comptype = 7) {
  return u32(h) + u32(w) + u16(nc) + u8(bpc) + u8(comptype) + u8(0) + u8(0);
}
std::string colr_enum(uint32_t csid) { return box("colr", u8(1) + u8(0) + u8(0) + u32(csid)); }
const std::string sig_ftyp = box("jP  ", u32(0x0d0a870a)) + box("ftyp", u32(0x6a703220) + u32(0) + u32(0x6a703220));
const std::string codestream_start("\xff\x4f\xff\x51", 4);

// The stream is opened on the string's own buffer, so the string must outlive it. The non-const
// reference keeps temporaries out; getbox and walk hold their data in a parameter, which lives as
// long as their stream.
StreamPtr memin(std::string &data) {
  return StreamPtr(lorq_stream_memopen(data.data(), static_cast<int>(data.size())));
}

// Reads one box from `data`, capturing what is printed.
BoxPtr getbox(std::string data, std::string *err = nullptr, std::string *rest = nullptr) {
  StreamPtr s = memin(data);
  // Capturing starts just before the call and ends just after it, so err holds the messages of
  // jp2_box_get alone. It is overwritten on each call, so one string can serve a whole test.
  testing::internal::CaptureStderr();
  BoxPtr b(jp2_box_get(s.get()));
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  // What is left in the stream shows how far the reader went: an ordinary box should leave the
  // bytes after it, a superbox its members and a code-stream box the code stream. The end is a
  // negative value, so a byte of 0xff is not mistaken for it.
  if (rest) {
    rest->clear();
    for (int c; (c = lorq_stream_getc(s.get())) >= 0;) rest->push_back(static_cast<char>(c));
  }
  return b;
}

// Returns what was written even if *rc reports a failure. For a box with contents jp2_box_put also
// stores the length it worked out in b->len; for superboxes and the code-stream box it writes the
// length it finds there.
std::string putbox(jp2_box_t *b, int *rc) {
  StreamPtr s(lorq_stream_memopen(nullptr, 0));
  *rc = jp2_box_put(b, s.get());
  return mem_contents(s.get());
}

std::string dump(jp2_box_t *b) {
  return lorqtest::printed([&](FILE *f) { jp2_box_dump(b, f); });
}

// ---------------------------------------------------------------------------
// Boxes

TEST(Jp2Box, TableAndLookup) {
  EXPECT_STREQ(jp2_boxinfolookup(JP2_BOX_JP)->name, "JP");
  EXPECT_STREQ(jp2_boxinfolookup(JP2_BOX_RES)->name, "RES");
  EXPECT_EQ(jp2_boxinfolookup(JP2_BOX_JP2H)->flags, JP2_BOX_SUPER);
  EXPECT_EQ(jp2_boxinfolookup(JP2_BOX_UINF)->flags, JP2_BOX_SUPER);
  EXPECT_EQ(jp2_boxinfolookup(JP2_BOX_JP2C)->flags, JP2_BOX_NODATA);
  // An unknown type gives the shared jp2_boxinfo_unk record and not null, so the name can be read
  // from the result without a test.
  EXPECT_EQ(jp2_boxinfolookup(JP2_BOX_TYPE('a', 'b', 'c', 'd')), &jp2_boxinfo_unk);
  int n = 0;
  while (jp2_boxinfos[n].name) ++n;
  EXPECT_EQ(n, 19);

  BoxPtr b(jp2_box_create(JP2_BOX_CDEF));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 0u);
  EXPECT_EQ(b->data.cdef.numchans, 0);
  EXPECT_STREQ(b->info->name, "CDEF");
  // The fields are channel, type and association. Channel 2 is listed twice and the first entry
  // wins; channel 1 is not listed and gives null.
  jp2_cdefchan_t ents[3] = {{0, 0, 1}, {2, 1, 0}, {2, 0, 3}};
  jp2_cdef_t cdef{3, ents};
  EXPECT_EQ(jp2_cdef_lookup(&cdef, 2), &ents[1]);
  EXPECT_EQ(jp2_cdef_lookup(&cdef, 1), nullptr);
}

TEST(Jp2Box, IhdrBytesAndRoundTrip) {
  BoxPtr b(jp2_box_create(JP2_BOX_IHDR));
  b->data.ihdr = {640, 480, 3, 7, 7, 0, 0};  // width, height, ...
  int rc;
  std::string bytes = putbox(b.get(), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(bytes, box("ihdr", ihdr_contents(480, 640, 3, 7)));
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_EQ(b->len, 22u);

  std::string rest;
  BoxPtr r = getbox(bytes + "tail", nullptr, &rest);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->len, 22u);
  // len counts the header and datalen does not: 22 against 14. The reader has to stop there and
  // leave the tail in the stream.
  EXPECT_EQ(r->datalen, 14u);
  EXPECT_EQ(r->data.ihdr.width, 640u);
  EXPECT_EQ(r->data.ihdr.height, 480u);
  EXPECT_EQ(r->data.ihdr.numcmpts, 3);
  EXPECT_EQ(r->data.ihdr.bpc, 7);
  EXPECT_EQ(r->data.ihdr.comptype, 7);
  EXPECT_EQ(rest, "tail");
}

// Every writable box survives a write and a read unchanged.
TEST(Jp2Box, WritableBoxesRoundTrip) {
  std::vector<uint8_t> icc(200);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<uint8_t>(i * 7);
  uint8_t bpcs[3] = {0x07, 0x0b, 0x8b};
  jp2_cdefchan_t chans[2] = {{0, 0, 1}, {1, 1, 0}};

  std::vector<BoxPtr> boxes;
  boxes.emplace_back(jp2_box_create(JP2_BOX_JP));
  boxes.back()->data.jp.magic = JP2_JP_MAGIC;
  boxes.emplace_back(jp2_box_create(JP2_BOX_FTYP));
  boxes.back()->data.ftyp = {JP2_FTYP_MAJVER, 0, 2, {JP2_FTYP_COMPATCODE, 0x6a707820}};
  boxes.emplace_back(jp2_box_create(JP2_BOX_BPCC));
  boxes.back()->data.bpcc = {3, bpcs};
  boxes.emplace_back(jp2_box_create(JP2_BOX_COLR));
  // The fields are method, pri, approx and csid, then the profile and its length. With unequal
  // values in pri and approx, a swap of the two neighbouring bytes would show.
  boxes.back()->data.colr = {1, 2, 1, JP2_COLR_SYCC, nullptr, 0};
  boxes.emplace_back(jp2_box_create(JP2_BOX_COLR));
  boxes.back()->data.colr = {2, 0, 0, 0, icc.data(), static_cast<int>(icc.size())};
  boxes.emplace_back(jp2_box_create(JP2_BOX_CDEF));
  boxes.back()->data.cdef = {2, chans};

  // In the order of boxes: 8 + 4 for jP, 8 + 4 + 4 + 2 * 4 for ftyp, 8 + 3 for bpcc, 8 + 3 + 4 for
  // the enumerated colr, 8 + 3 + 200 with the profile, and 8 + 2 + 2 * 6 for cdef. A box added to
  // the list needs its length in the same place here.
  const size_t expect_len[] = {12, 24, 11, 15, 211, 22};
  for (size_t k = 0; k < boxes.size(); ++k) {
    jp2_box_t *b = boxes[k].get();
    SCOPED_TRACE(b->info->name);
    int rc;
    std::string bytes = putbox(b, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(bytes.size(), expect_len[k]);
    BoxPtr r = getbox(bytes);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, b->type);
    EXPECT_EQ(r->len, bytes.size());
    switch (b->type) {
      case JP2_BOX_JP:
        EXPECT_EQ(r->data.jp.magic, JP2_JP_MAGIC);
        break;
      case JP2_BOX_FTYP:
        EXPECT_EQ(r->data.ftyp.majver, JP2_FTYP_MAJVER);
        ASSERT_EQ(r->data.ftyp.numcompatcodes, 2u);
        EXPECT_EQ(r->data.ftyp.compatcodes[1], 0x6a707820u);
        break;
      case JP2_BOX_BPCC:
        ASSERT_EQ(r->data.bpcc.numcmpts, 3u);
        EXPECT_EQ(std::vector<uint8_t>(r->data.bpcc.bpcs, r->data.bpcc.bpcs + 3), std::vector<uint8_t>(bpcs, bpcs + 3));
        break;
      case JP2_BOX_COLR:
        EXPECT_EQ(r->data.colr.method, b->data.colr.method);
        EXPECT_EQ(r->data.colr.pri, b->data.colr.pri);
        EXPECT_EQ(r->data.colr.approx, b->data.colr.approx);
        EXPECT_EQ(r->data.colr.csid, b->data.colr.csid);
        ASSERT_EQ(r->data.colr.iccplen, b->data.colr.iccplen);
        if (r->data.colr.iccplen) {
          EXPECT_EQ(std::vector<uint8_t>(r->data.colr.iccp, r->data.colr.iccp + r->data.colr.iccplen), icc);
        }
        break;
      case JP2_BOX_CDEF:
        ASSERT_EQ(r->data.cdef.numchans, 2);
        EXPECT_EQ(r->data.cdef.ents[1].type, 1);
        EXPECT_EQ(r->data.cdef.ents[1].assoc, 0);
        EXPECT_EQ(r->data.cdef.ents[0].assoc, 1);
        break;
    }
  }
  // The boxes above do not own the test's arrays.
  for (auto &b : boxes) b->data = {};

  // Superboxes and the code-stream box: only the header, with the caller's length.
  BoxPtr c(jp2_box_create(JP2_BOX_JP2C));
  int rc;
  EXPECT_EQ(putbox(c.get(), &rc), u32(0) + "jp2c");
  EXPECT_EQ(rc, 0);
  BoxPtr h(jp2_box_create(JP2_BOX_JP2H));
  // The length of a superbox has to be set before the write, as its members are not part of the
  // box object. 45 would be right for a header of 8 bytes followed by ihdr and an enumerated colr,
  // 22 and 15 bytes.
  h->len = 45;
  EXPECT_EQ(putbox(h.get(), &rc), u32(45) + "jp2h");

  // Palettes and component mappings cannot be written.
  for (uint32_t t : {JP2_BOX_PCLR, JP2_BOX_CMAP}) {
    BoxPtr p(jp2_box_create(static_cast<int>(t)));
    putbox(p.get(), &rc);
    EXPECT_EQ(rc, -1);
  }
}

TEST(Jp2Box, HeaderForms) {
  std::string err, rest;
  // 64-bit length form.
  BoxPtr b = getbox(u32(1) + "ihdq" + u32(0) + u32(20) + "abcd" + "next", &err, &rest);
  ASSERT_NE(b, nullptr);
  // A length field of 1 puts the real length in eight bytes after the type, so the header takes 16
  // bytes and a total of 20 leaves 4 of contents.
  EXPECT_EQ(b->len, 20u);
  EXPECT_EQ(b->datalen, 4u);
  EXPECT_EQ(rest, "next");
  EXPECT_EQ(err, "");

  // A 64-bit length beyond 32 bits is clamped, with a warning.
  b = getbox(u32(1) + "jp2c" + u32(1) + u32(0) + codestream_start, &err, &rest);
  ASSERT_NE(b, nullptr);
  // The length given is 2^32, one more than len can hold, so it becomes 0xffffffff, and datalen is
  // that minus the 16-byte header. The read still succeeds because the contents of a jp2c box are
  // not copied but left in the stream.
  EXPECT_EQ(b->len, 0xffffffffu);
  EXPECT_EQ(b->datalen, 0xffffffffu - 16);
  EXPECT_EQ(err, "warning: cannot handle large 64-bit box length\n");
  EXPECT_EQ(rest, codestream_start);

  // A code stream running to the end of the file is left in the stream.
  b = getbox(u32(0) + "jp2c" + codestream_start, &err, &rest);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->len, 0u);
  EXPECT_EQ(rest, codestream_start);

  // An ordinary box running to the end of the file cannot be copied.
  b = getbox(u32(0) + "ihdr" + ihdr_contents(1, 1, 1, 7), &err);
  // The zero length that jp2c may have is refused here, since the contents of ihdr have to be
  // copied and no size is given for them.
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(err, "error: JP2 box \"ihdr\" without a length cannot be read\ncannot copy box data\n");

  // Lengths too short for the header itself, in both forms; short headers.
  for (const std::string &bad : {u32(1) + "xml " + u32(0) + u32(15) + std::string(8, 'x'),
                                 u32(7) + "xml " + std::string(8, 'x'), u32(1) + "jp2c" + u32(0),
                                 u32(12) + "ih", std::string()}) {
    // In order: a 64-bit length of 15, less than its 16-byte header; a length of 7, less than the
    // 8-byte header; a 64-bit length cut off after its high half; a type cut off after two
    // letters; and no bytes at all.
    EXPECT_EQ(getbox(bad, &err), nullptr) << bad.size();
  }
  // Length 1 selects the 64-bit form, so the eight x bytes are taken as the length, which is far
  // beyond the data. Lengths 2 to 7 are shorter than the header itself.
  for (uint32_t len = 1; len < 8; ++len) EXPECT_EQ(getbox(u32(len) + "xml " + std::string(8, 'x')), nullptr);

  // Contents longer than what the file holds.
  b = getbox(u32(4000) + "xml " + "short", &err);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(err, "error: JP2 box \"xml \" truncated or too large\ncannot copy box data\n");
}

TEST(Jp2Box, UnknownAndUnparsedTypesAreSkipped) {
  std::string err, rest;
  BoxPtr b = getbox(box("abcd", "whatever") + "next", &err, &rest);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->info->name, "Unknown");
  EXPECT_EQ(b->type, JP2_BOX_TYPE('a', 'b', 'c', 'd'));
  EXPECT_EQ(rest, "next");
  EXPECT_NE(dump(b.get()).find("type=\"Unknown\" (0x61626364); length=16\n"), std::string::npos);
  b = getbox(box("xml ", "<a/>") + "next", &err, &rest);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->info->name, "XML");
  EXPECT_EQ(rest, "next");
  // A superbox is read as a header only.
  b = getbox(box("jp2h", box("ihdr", ihdr_contents(1, 2, 1, 7))), &err, &rest);
  ASSERT_NE(b, nullptr);
  // 30 is the length of the whole superbox, yet the reader has taken just its 8 bytes of header.
  // The next read therefore starts at the ihdr inside it, which the flat walk tested further down
  // depends on.
  EXPECT_EQ(b->len, 30u);
  EXPECT_EQ(rest, box("ihdr", ihdr_contents(1, 2, 1, 7)));
}

TEST(Jp2Box, FtypCompatibilityLimit) {
  std::string codes;
  for (int i = 0; i < 32; ++i) codes += u32(0x6a703220);
  BoxPtr b = getbox(box("ftyp", u32(0x6a703220) + u32(0) + codes));
  ASSERT_NE(b, nullptr);
  // 8 bytes of header, 4 of brand, 4 of version and 32 codes of 4 bytes make 144. That many codes
  // are accepted; one more makes the box malformed, although its length is right.
  EXPECT_EQ(b->len, 144u);
  EXPECT_EQ(b->data.ftyp.numcompatcodes, 32u);
  std::string err;
  b = getbox(box("ftyp", u32(0x6a703220) + u32(0) + codes + u32(0)), &err);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(err, "error: malformed JP2 box \"ftyp\"\ncannot parse box data\n");
}

TEST(Jp2Box, PaletteValues) {
  // Three columns: 8-bit signed, 12-bit unsigned (two bytes, masked), 1-bit.
  std::string c = u16(2) + u8(3) + u8(0x87) + u8(0x0b) + u8(0x00);
  // A value takes as many whole bytes as its depth needs, and bits above the depth are dropped:
  // 0xfe is -2 as signed 8-bit, 0xfabc becomes 0xabc = 2748 in 12 bits, and 0xff becomes 1 in one
  // bit.
  c += u8(0xfe) + u16(0xfabc) + u8(0xff);
  c += u8(0x05) + u16(0x0123) + u8(0x00);
  BoxPtr b = getbox(box("pclr", c));
  ASSERT_NE(b, nullptr);
  const jp2_pclr_t &p = b->data.pclr;
  ASSERT_EQ(p.numlutents, 2);
  ASSERT_EQ(p.numchans, 3);
  // lutdata is stored entry by entry, so the value of column c in entry e is at e * numchans + c;
  // the 5 that starts the second entry is at index 3.
  EXPECT_EQ(std::vector<int32_t>(p.lutdata, p.lutdata + 6), (std::vector<int32_t>{-2, 0xabc, 1, 5, 0x123, 0}));
  EXPECT_EQ(dump(b.get()),
            "JP2 box: type=\"PCLR\" (0x70636c72); length=22\nnuments=2; numchans=3\n"
            "LUT[0][0]=-2\nLUT[0][1]=2748\nLUT[0][2]=1\nLUT[1][0]=5\nLUT[1][1]=291\nLUT[1][2]=0\n");

  // 32-bit signed values; a precision beyond 32 bits cannot be held.
  b = getbox(box("pclr", u16(1) + u8(1) + u8(0x9f) + u32(0x80000000)));
  ASSERT_NE(b, nullptr);
  // Depth byte 0x9f means signed with 31 + 1 bits, the widest that a 32-bit value can hold. 0x20
  // on the next line means 33 bits and is refused, although its five bytes are there.
  EXPECT_EQ(b->data.pclr.lutdata[0], INT32_MIN);
  EXPECT_EQ(getbox(box("pclr", u16(1) + u8(1) + u8(0x20) + std::string(5, '\0'))), nullptr);
}

// Counts that promise more than the box holds fail before allocation.
TEST(Jp2Box, CountsCheckedAgainstLength) {
  std::string err;
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"pclr entries", box("pclr", u16(65535) + u8(255) + std::string(255, '\x0f') + "abc")},
      {"pclr channels", box("pclr", u16(1) + u8(200) + std::string(10, '\x07'))},
      {"cdef entries", box("cdef", u16(65535) + u16(0) + u16(0) + u16(1))},
      {"colr enumerated", box("colr", u8(1) + u8(0) + u8(0) + u16(16))},
      {"colr header", box("colr", u8(1))},
      {"ihdr", box("ihdr", u32(1) + u32(1))},
      {"jP", box("jP  ", u16(0x0d0a))},
  };
  // box() writes lengths that fit the contents, so copying succeeds and the rows fail in the
  // parser, as the message confirms. The fault is inside: the first pclr promises 65535 entries of
  // 255 columns and has three bytes of values, and the cdef promises 65535 entries and has one.
  // The name in the message is taken from the row's own type bytes.
  for (const Case &k : cases) {
    EXPECT_EQ(getbox(k.bytes, &err), nullptr) << k.what;
    EXPECT_EQ(err, "error: malformed JP2 box \"" + k.bytes.substr(4, 4) + "\"\ncannot parse box data\n") << k.what;
  }
  // The mapping count comes from the length; a trailing partial entry is ignored.
  BoxPtr b = getbox(box("cmap", u16(0) + u8(1) + u8(2) + u16(0) + u8(0) + u8(0) + "xy"));
  ASSERT_NE(b, nullptr);
  // Ten bytes of contents hold two mappings of 4 bytes with two bytes left over, so the count is
  // 2. The length printed below still includes those two: 8 + 10 = 18.
  ASSERT_EQ(b->data.cmap.numchans, 2);
  EXPECT_EQ(b->data.cmap.ents[0].pcol, 2);
  EXPECT_EQ(dump(b.get()), "JP2 box: type=\"CMAP\" (0x636d6170); length=18\nnumchans = 2\n"
                           "cmptno=0; map=1; pcol=2\ncmptno=0; map=0; pcol=0\n");
  // Colour specification of another method: nothing more is read.
  b = getbox(box("colr", u8(3) + u8(0) + u8(0) + "vendor data"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data.colr.method, 3);
}

TEST(Jp2Box, Dumps) {
  BoxPtr b = getbox(colr_enum(16));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dump(b.get()), "JP2 box: type=\"COLR\" (0x636f6c72); length=15\nmethod=1; pri=0; approx=0\ncsid=16\n");
  b = getbox(box("colr", u8(2) + u8(0) + u8(0) + "\x01\x02"));
  ASSERT_NE(b, nullptr);
  std::string d = dump(b.get());
  // The first find ends the first line and the outer one the second, and the text is compared up
  // to there. The layout of the hex dump after it is left open, apart from the two bytes looked
  // for below.
  EXPECT_EQ(d.substr(0, d.find('\n', d.find('\n') + 1) + 1),
            "JP2 box: type=\"COLR\" (0x636f6c72); length=13\nmethod=2; pri=0; approx=0\n");
  EXPECT_NE(d.find(" 01 02"), std::string::npos);
  b = getbox(box("cdef", u16(1) + u16(3) + u16(1) + u16(0)));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dump(b.get()), "JP2 box: type=\"CDEF\" (0x63646566); length=16\nchanno=3; type=1; assoc=0\n");

  // With a debug level above 0 every box read is dumped to standard error.
  int old = lorq_getdbglevel();
  // The level outlasts the test, so it is put back before anything is checked. If it stayed at 1,
  // box dumps would turn up in the messages that later tests capture and compare.
  lorq_setdbglevel(1);
  std::string err;
  b = getbox(box("jP  ", u32(JP2_JP_MAGIC)), &err);
  lorq_setdbglevel(old);
  EXPECT_EQ(err, "JP2 box: type=\"JP\" (0x6a502020); length=12\n");
}

// ---------------------------------------------------------------------------
// Detection

TEST(Jp2Validate, SignatureInFirstSixteenBytes) {
  std::string ok = sig_ftyp;
  StreamPtr s = memin(ok);
  EXPECT_EQ(jp2_validate(s.get()), 0);
  std::string again;
  // jp2_validate has to put back what it looked at, because a decoder that is chosen by it starts
  // from the first byte. Reading the 16 bytes again shows that it did.
  for (int i = 0, c; i < 16 && (c = lorq_stream_getc(s.get())) >= 0; ++i) again.push_back(static_cast<char>(c));
  EXPECT_EQ(again, sig_ftyp.substr(0, 16));

  // The signature box is complete in these 15 bytes, followed by three of the four length bytes of
  // the next box. One byte short of 16 is still refused.
  std::string shortone = sig_ftyp.substr(0, 15);
  s = memin(shortone);
  EXPECT_EQ(jp2_validate(s.get()), -1);
  EXPECT_EQ(lorq_stream_getc(s.get()), 0);  // still at the start

  std::string cs = codestream_start + std::string(20, '\0');
  s = memin(cs);
  EXPECT_EQ(jp2_validate(s.get()), -1);
  EXPECT_EQ(lorq_stream_getc(s.get()), 0xff);

  // Through the registry.
  lorq_init();
  std::string file = sig_ftyp;
  s = memin(file);
  EXPECT_EQ(lorq_image_getfmt(s.get()), lorq_image_strtofmt("jp2"));
}

// ---------------------------------------------------------------------------
// Decoder: walking the boxes

struct Walk {
  // Holds the boxes that the walk kept, in ihdr, colr, pclr, cmap and cdef; a kind that the file
  // does not have is null. It outlives the stream, which is closed when walk returns, so
  // jp2_dec_finish has to manage without the stream later.
  DecPtr dec;
  int rc = -1;
  std::string err;
  std::string rest;  // the first bytes after the walk
};

Walk walk(std::string data) {
  Walk w;
  w.dec.reset(jp2_dec_create());
  StreamPtr s = memin(data);
  testing::internal::CaptureStderr();
  w.rc = jp2_dec_getboxes(w.dec.get(), s.get());
  w.err = testing::internal::GetCapturedStderr();
  // Four bytes at most are read, enough to tell whether the stream was left at the SOC and SIZ
  // markers, where decoding of the code stream has to start.
  for (int i = 0, c; i < 4 && (c = lorq_stream_getc(s.get())) >= 0; ++i) w.rest.push_back(static_cast<char>(c));
  return w;
}

Walk walk_file(const std::string &path) { return walk(lorqtest::read_file(path)); }

TEST(Jp2DecBoxes, ConformanceFiles) {
  LORQ_REQUIRE_DATA(dir, "jp2");
  struct Expect {
    const char *file;
    unsigned numcmpts;
    bool pclr, cmap, cdef;
  } files[] = {
      {"file1.jp2", 3, false, false, false}, {"file2.jp2", 3, false, false, true},
      {"file4.jp2", 1, false, false, false}, {"file6.jp2", 1, false, false, false},
      {"file9.jp2", 1, true, true, false},
  };
  for (const Expect &e : files) {
    SCOPED_TRACE(e.file);
    Walk w = walk_file(dir + "/" + e.file);
    ASSERT_EQ(w.rc, 0) << w.err;
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(w.rest, codestream_start);
    ASSERT_NE(w.dec->ihdr, nullptr);
    ASSERT_NE(w.dec->colr, nullptr);
    EXPECT_EQ(w.dec->ihdr->data.ihdr.numcmpts, e.numcmpts);
    EXPECT_EQ(w.dec->ihdr->data.ihdr.comptype, 7);
    EXPECT_EQ(w.dec->colr->data.colr.method, 1);
    EXPECT_EQ(w.dec->pclr != nullptr, e.pclr);
    EXPECT_EQ(w.dec->cmap != nullptr, e.cmap);
    EXPECT_EQ(w.dec->cdef != nullptr, e.cdef);
  }
  Walk w = walk_file(dir + "/file9.jp2");
  ASSERT_NE(w.dec->pclr, nullptr);
  EXPECT_EQ(w.dec->pclr->data.pclr.numlutents, 256);
  EXPECT_EQ(w.dec->pclr->data.pclr.numchans, 3);
  ASSERT_EQ(w.dec->cmap->data.cmap.numchans, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(w.dec->cmap->data.cmap.ents[i].map, 1);
    EXPECT_EQ(w.dec->cmap->data.cmap.ents[i].pcol, i);
  }
  w = walk_file(dir + "/file2.jp2");
  ASSERT_NE(w.dec->cdef, nullptr);
  EXPECT_EQ(w.dec->cdef->data.cdef.numchans, 3);
}

TEST(Jp2DecBoxes, StructuralErrors) {
  const std::string hdr = box("jp2h", box("ihdr", ihdr_contents(1, 1, 1, 7)) + colr_enum(17));
  const std::string cs = u32(0) + "jp2c" + codestream_start;
  struct Case {
    const char *what;
    std::string data;
    // The whole text expected on standard error, with the innermost cause first: what the box
    // reader says comes before the message of the walk that called it.
    const char *msg;
  } cases[] = {
      {"empty", "", "error: cannot get box\n"},
      // The first eight bytes of a code stream make a box far longer than the data.
      {"code stream instead of JP2", codestream_start + std::string(60, '\0'), "error: JP2 box \"....\" truncated or too large\ncannot copy box data\nerror: cannot get box\n"},
      {"other first box", box("ftyp", u32(0) + u32(0)) + sig_ftyp, "error: expecting signature box\n"},
      {"bad magic", box("jP  ", u32(0x0d0a870b)) + sig_ftyp.substr(12) + hdr + cs,
       "error: not a JP2 file: the signature box holds 0x0d0a870b instead of 0x0d0a870a\nincorrect magic number\n"},
      {"no file type", sig_ftyp.substr(0, 12) + hdr + cs,
       "error: not a JP2 file: the signature box is not followed by a file type box\nexpecting file type box\n"},
      {"nothing after file type", sig_ftyp, "error: no code stream found\n"},
      {"no code stream", sig_ftyp + hdr + box("xml ", "x"), "error: no code stream found\n"},
      {"broken box before the code stream", sig_ftyp + hdr + u32(5) + "xml " + cs, "error: no code stream found\n"},
  };
  for (const Case &k : cases) {
    // In the code-stream row the markers FF4F FF51 are taken as a length and four zero bytes as
    // the type, printed as dots. In the last row a length of 5 is too small for a header; after
    // the signature and file type boxes, a box that cannot be read ends the walk as the end of the
    // file does, so the code stream behind it is not found.
    Walk w = walk(k.data);
    EXPECT_EQ(w.rc, -1) << k.what;
    EXPECT_EQ(w.err, k.msg) << k.what;
  }
  EXPECT_EQ(walk(box("jP  ", u32(JP2_JP_MAGIC))).err, "");  // a missing second box fails silently
}

TEST(Jp2DecBoxes, FlatWalkKeepsFirstOfEachKind) {
  // Members of superboxes come up in the same sequence as the boxes outside them. Of the two colr
  // boxes the first, with 16, is kept, and the 9 by 9 ihdr after jp2h does not replace the earlier
  // one. The jp2c box ends the walk with the stream at its contents.
  std::string data = sig_ftyp + box("xml ", "<x/>") +
                     box("jp2h", box("ihdr", ihdr_contents(4, 5, 3, 7)) + colr_enum(16) + colr_enum(17) +
                                     box("res ", box("resc", std::string(10, '\0')))) +
                     box("ihdr", ihdr_contents(9, 9, 9, 9)) + box("uuid", std::string(16, 'u')) + u32(0) +
                     "jp2c" + codestream_start + "more";
  int old = lorq_getdbglevel();
  lorq_setdbglevel(1);
  Walk w = walk(data);
  lorq_setdbglevel(old);
  ASSERT_EQ(w.rc, 0);
  EXPECT_EQ(w.rest, codestream_start);
  EXPECT_EQ(w.dec->ihdr->data.ihdr.width, 5u);
  EXPECT_EQ(w.dec->colr->data.colr.csid, 16u);
  for (const char *name : {"box type XML\n", "box type JP2H\n", "box type RES\n", "box type RESC\n",
                           "box type UUID\n", "box type JP2C\n"})
    EXPECT_NE(w.err.find(name), std::string::npos) << name;
}

// Damaged files from the field: the walk ends cleanly, with a message when
// it fails, and never reads past what it was given (the sanitizers watch).
TEST(Jp2DecBoxes, CorruptFilesWalkCleanly) {
  LORQ_REQUIRE_DATA(dir, "corrupt");
  int n = 0;
  for (const auto &ent : std::filesystem::directory_iterator(dir)) {
    if (ent.path().extension() != ".jp2") continue;
    ++n;
    Walk w = walk_file(ent.path().string());
    if (w.rc != 0) {
      EXPECT_NE(w.err, "") << ent.path().filename();
    }
  }
  // Guards against a directory that is there but nearly empty, in which case the loop would check
  // little and still pass.
  EXPECT_GT(n, 40);
}

// ---------------------------------------------------------------------------
// Decoder: shaping the decoded image

ImagePtr make_image(int numcmpts, int prec, int sgnd, const std::vector<std::vector<long>> &vals, int w = 2,
                    int h = 2) {
  // The components share size, depth and sign. vals lists the samples row by row: with w = 2,
  // vals[c][3] goes to x = 1, y = 1. Components without an entry in vals keep the samples they
  // were created with.
  std::vector<lorq_image_cmptparm_t> parms(numcmpts, lorq_image_cmptparm_t{0, 0, 1, 1, w, h, prec, sgnd});
  // As the code-stream decoder leaves it: grey or sRGB with colour channels.
  ImagePtr im(lorq_image_create(numcmpts, parms.data(), numcmpts < 3 ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB));
  // Up to three components are marked as colour, even the second one of a two-component grey
  // image, so that a test can see whether jp2_dec_finish corrects the type.
  for (int c = 0; c < numcmpts && c < 3; ++c) lorq_image_setcmpttype(im.get(), c, LORQ_IMAGE_CT_COLOR(c));
  for (int c = 0; c < numcmpts && c < static_cast<int>(vals.size()); ++c)
    for (int i = 0; i < w * h; ++i) lorq_image_writecmptsample(im.get(), c, i % w, i / w, static_cast<int>(vals[c][i]));
  return im;
}

struct Finished {
  ImagePtr image;
  std::string err;
};

// Walks a file made of the given header boxes, hands it `image` as the
// decoded code stream and returns what the decoder makes of it.
Finished finish(const std::string &hdrboxes, ImagePtr image) {
  Finished f;
  Walk w = walk(sig_ftyp + box("jp2h", hdrboxes) + u32(0) + "jp2c" + codestream_start);
  EXPECT_EQ(w.rc, 0) << w.err;
  // release() passes the image to the decoder. The expectation at the end pins down the exchange:
  // an image that is returned is no longer in the decoder, and a failed call leaves it there, so
  // it is neither freed twice nor lost.
  w.dec->image = image.release();
  testing::internal::CaptureStderr();
  f.image.reset(jp2_dec_finish(w.dec.get()));
  f.err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.image == nullptr, w.dec->image != nullptr);
  return f;
}

std::vector<int> types(lorq_image_t *im) {
  std::vector<int> t;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) t.push_back(lorq_image_cmpttype(im, c));
  return t;
}

std::string repeat(const std::string &x, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += x;
  return r;
}

// Fits make_image(3, 8, 0, ...) with its default size of 2 by 2, so that no mismatch warning gets
// into err.
const std::string ihdr3x8 = box("ihdr", ihdr_contents(2, 2, 3, 7));

TEST(Jp2DecFinish, EnumeratedColourSpaces) {
  const std::vector<std::vector<long>> rgb = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  Finished f = finish(ihdr3x8 + colr_enum(16), make_image(3, 8, 0, rgb));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(lorq_image_clrspc(f.image.get()), LORQ_CLRSPC_SRGB);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 2), rgb[2]);

  // Grey: only the first component is a colour channel; the others stay,
  // of no known type.
  f = finish(ihdr3x8 + colr_enum(17), make_image(3, 8, 0, rgb));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(lorq_image_clrspc(f.image.get()), LORQ_CLRSPC_SGRAY);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, LORQ_IMAGE_CT_UNKNOWN, LORQ_IMAGE_CT_UNKNOWN}));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(cmpt_samples(f.image.get(), c), rgb[c]);

  f = finish(ihdr3x8 + colr_enum(18), make_image(3, 8, 0, rgb));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(lorq_image_clrspc(f.image.get()), LORQ_CLRSPC_SYCBCR);

  // An unknown enumerated space: the channels become colour channels 0, 1, 2.
  f = finish(ihdr3x8 + colr_enum(12), make_image(3, 8, 0, rgb));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(lorq_image_clrspc(f.image.get()), LORQ_CLRSPC_UNKNOWN);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, 1, 2}));

  // Another method keeps the colour space of the code stream, and with it
  // the components beyond its colour channels.
  f = finish(ihdr3x8 + box("colr", u8(4) + u8(0) + u8(0)), make_image(3, 8, 0, rgb));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(lorq_image_clrspc(f.image.get()), LORQ_CLRSPC_SRGB);
  // Method 4 gives the decoder no colour space to use, so the one that make_image chose stays,
  // grey for two components. The second component arrives as colour channel 1, which grey does not
  // have, and has to come out as unknown.
  f = finish(box("ihdr", ihdr_contents(2, 2, 2, 7)) + box("colr", u8(4) + u8(0) + u8(0)),
             make_image(2, 8, 0, {rgb[0], rgb[1]}));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(lorq_image_clrspc(f.image.get()), LORQ_CLRSPC_SGRAY);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, LORQ_IMAGE_CT_UNKNOWN}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 1), rgb[1]);
}

TEST(Jp2DecFinish, EmbeddedIccProfile) {
  lorq_iccprof_t *icc = lorq_iccprof_createfromclrspc(LORQ_CLRSPC_SRGB);
  ASSERT_NE(icc, nullptr);
  StreamPtr s(lorq_stream_memopen(nullptr, 0));
  ASSERT_EQ(lorq_iccprof_save(icc, s.get()), 0);
  lorq_iccprof_destroy(icc);
  std::string iccbytes = mem_contents(s.get());

  Finished f = finish(ihdr3x8 + box("colr", u8(2) + u8(0) + u8(0) + iccbytes), make_image(3, 8, 0, {}));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "");
  // The profile's colour space is shown only when the debug level asks.
  const int oldlevel = lorq_setdbglevel(1);
  Finished shown = finish(ihdr3x8 + box("colr", u8(2) + u8(0) + u8(0) + iccbytes), make_image(3, 8, 0, {}));
  lorq_setdbglevel(oldlevel);
  // The box dumps of debug level 1 fall into the capture inside walk, so err has just the one line
  // from jp2_dec_finish. 52474220 is the text "RGB " in ASCII.
  EXPECT_EQ(shown.err, "ICC Profile CS 52474220\n");
  // The profile was built for sRGB, but an embedded profile makes the image's space the generic
  // one of its family, and the attached profile carries the details.
  EXPECT_EQ(lorq_image_clrspc(f.image.get()), LORQ_CLRSPC_GENRGB);
  ASSERT_NE(lorq_image_cmprof(f.image.get()), nullptr);
  EXPECT_EQ(lorq_cmprof_clrspc(lorq_image_cmprof(f.image.get())), LORQ_CLRSPC_GENRGB);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, 1, 2}));

  // A profile that cannot be parsed, or is empty, or that colour
  // management cannot use (here one claiming CMYK data): the samples are
  // decoded without colour management, with a warning.
  std::string cmyk = iccbytes;
  // Bytes 16 to 19 of an ICC header name the colour space of the data. Four letters replace four,
  // so the profile still parses and the refusal comes from colour management, as the different
  // warning shows.
  cmyk.replace(16, 4, "CMYK");
  const struct {
    std::string icc;
    const char *err;
    int clrspc;
  } unusable[] = {
      {iccbytes.substr(0, 100), "warning: cannot parse the ICC profile; samples decoded without colour management\n",
       LORQ_CLRSPC_UNKNOWN},
      {"", "warning: cannot parse the ICC profile; samples decoded without colour management\n", LORQ_CLRSPC_UNKNOWN},
      {cmyk, "warning: ICC profile unusable for colour management; samples decoded without it\n",
       LORQ_CLRSPC_UNKNOWN},
  };
  for (const auto &u : unusable) {
    f = finish(ihdr3x8 + box("colr", u8(2) + u8(0) + u8(0) + u.icc), make_image(3, 8, 0, {{1, 2, 3, 4}}));
    ASSERT_NE(f.image, nullptr) << u.err;
    // (after what the profile parser says)
    EXPECT_TRUE(f.err.ends_with(u.err)) << f.err;
    // None of the three profiles is fatal: the image comes back with an unknown colour space and
    // no profile, and with the samples that the code stream gave.
    EXPECT_EQ(lorq_image_clrspc(f.image.get()), u.clrspc);
    EXPECT_EQ(lorq_image_cmprof(f.image.get()), nullptr);
    EXPECT_EQ(cmpt_samples(f.image.get(), 0), (std::vector<long>{1, 2, 3, 4}));
  }
}

TEST(Jp2DecFinish, PaletteAndComponentMapping) {
  // One index component, a three-column palette of 4 entries, three channels
  // mapped to columns 0, 1, 2 of component 0.
  std::string pclr = u16(4) + u8(3) + u8(0x07) + u8(0x07) + u8(0x8b);
  const int lut[4][3] = {{10, 20, -30}, {11, 21, 1000}, {12, 22, -2048}, {13, 23, 2047}};
  // The 8-bit columns take one byte and the signed 12-bit column two. The mask leaves the upper
  // four bits zero, so the reader has to extend the sign from bit 11: -30 is stored as 0x0fe2.
  for (const auto &e : lut) pclr += u8(e[0]) + u8(e[1]) + u16(static_cast<unsigned>(e[2]) & 0xfff);
  std::string cmap = u16(0) + u8(1) + u8(0) + u16(0) + u8(1) + u8(1) + u16(0) + u8(1) + u8(2);
  std::string hdr = box("ihdr", ihdr_contents(2, 2, 1, 7)) + colr_enum(16) + box("pclr", pclr) + box("cmap", cmap);
  Finished f = finish(hdr, make_image(1, 8, 0, {{3, 0, 2, 9}}));  // 9 is clamped to the last entry
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "");
  ASSERT_EQ(lorq_image_numcmpts(f.image.get()), 3);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, 1, 2}));
  // The indexes 3, 0, 2 and 9 pick the entries 3, 0, 2 and 3, which hold 13, 10, 12 and 13 in
  // column 0.
  EXPECT_EQ(cmpt_samples(f.image.get(), 0), (std::vector<long>{13, 10, 12, 13}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 1), (std::vector<long>{23, 20, 22, 23}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 2), (std::vector<long>{2047, -30, -2048, 2047}));
  // A component made from the palette takes depth and sign from its column, here 0x8b for signed
  // 12-bit, and not from the 8-bit index component.
  EXPECT_EQ(lorq_image_cmptprec(f.image.get(), 2), 12);
  EXPECT_EQ(lorq_image_cmptsgnd(f.image.get(), 2), 1);

  // A direct channel beside palette channels.
  std::string cmap2 = u16(1) + u8(0) + u8(0) + u16(0) + u8(1) + u8(0) + u16(0) + u8(1) + u8(1);
  std::string hdr2 = box("ihdr", ihdr_contents(2, 2, 2, 7)) + colr_enum(16) + box("pclr", pclr) + box("cmap", cmap2);
  f = finish(hdr2, make_image(2, 8, 0, {{0, 1, 2, 3}, {7, 7, 7, 7}}));
  ASSERT_NE(f.image, nullptr);
  // Component 0 served only as an index, so the two palette channels take its place; component 1
  // is used directly and stays, which makes three.
  ASSERT_EQ(lorq_image_numcmpts(f.image.get()), 3);
  EXPECT_EQ(cmpt_samples(f.image.get(), 0), (std::vector<long>{7, 7, 7, 7}));     // R: component 1
  EXPECT_EQ(cmpt_samples(f.image.get(), 1), (std::vector<long>{10, 11, 12, 13}));  // G: column 0
  EXPECT_EQ(cmpt_samples(f.image.get(), 2), (std::vector<long>{20, 21, 22, 23}));  // B: column 1

  // Only index components that the palette replaced go: one that a
  // channel also uses directly stays, and so does a component that no
  // channel names.
  std::string cmap3 = u16(0) + u8(0) + u8(0) + u16(0) + u8(1) + u8(0) + u16(0) + u8(1) + u8(1);
  f = finish(box("ihdr", ihdr_contents(2, 2, 2, 7)) + colr_enum(16) + box("pclr", pclr) + box("cmap", cmap3),
             make_image(2, 8, 0, {{0, 1, 2, 3}, {7, 6, 5, 4}}));
  ASSERT_NE(f.image, nullptr);
  // Component 0 is both red and the index, so it stays. Component 1 has no mapping and follows as
  // unknown. The two palette channels come after them as green and blue, which makes four
  // components from two.
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, LORQ_IMAGE_CT_UNKNOWN, 1, 2}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 0), (std::vector<long>{0, 1, 2, 3}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 1), (std::vector<long>{7, 6, 5, 4}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 2), (std::vector<long>{10, 11, 12, 13}));

  // Mapping errors.
  struct Case {
    const char *what;
    std::string cmap;
    const char *msg;
  } cases[] = {
      {"component", u16(1) + u8(1) + u8(0), "error: invalid component number in CMAP box\n"},
      {"column", u16(0) + u8(1) + u8(3), "error: invalid CMAP LUT index\n"},
      {"mapping type", u16(0) + u8(2) + u8(0), ""},
      // Each palette channel costs a component: their number is bounded.
      {"too many palette channels", repeat(u16(0) + u8(1) + u8(1), 256),
       "error: too many palette-mapped channels in CMAP box\n"},
  };
  // The image has one component and the palette three columns, so component 1 and column 3 are
  // each the first number out of range. Mapping type 2 fails too, but without a message. In the
  // last row component and column are in range, and the count of 256 alone is refused.
  for (const Case &k : cases) {
    f = finish(box("ihdr", ihdr_contents(2, 2, 1, 7)) + colr_enum(17) + box("pclr", pclr) + box("cmap", k.cmap),
               make_image(1, 8, 0, {}));
    EXPECT_EQ(f.image, nullptr) << k.what;
    EXPECT_EQ(f.err, k.msg) << k.what;
  }
  // One column mapped to several channels is legal.
  f = finish(box("ihdr", ihdr_contents(2, 2, 1, 7)) + colr_enum(16) + box("pclr", pclr) +
                 box("cmap", u16(0) + u8(1) + u8(1) + u16(0) + u8(1) + u8(0) + u16(0) + u8(1) + u8(1)),
             make_image(1, 8, 0, {{0, 1, 2, 3}}));
  ASSERT_NE(f.image, nullptr);
  ASSERT_EQ(lorq_image_numcmpts(f.image.get()), 3);
  EXPECT_EQ(cmpt_samples(f.image.get(), 0), (std::vector<long>{20, 21, 22, 23}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 1), (std::vector<long>{10, 11, 12, 13}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 2), (std::vector<long>{20, 21, 22, 23}));

  // A palette without entries cannot be applied.
  f = finish(box("ihdr", ihdr_contents(2, 2, 1, 7)) + colr_enum(17) + box("pclr", u16(0) + u8(1) + u8(7)) +
                 box("cmap", u16(0) + u8(1) + u8(0)),
             make_image(1, 8, 0, {}));
  // With no entries there is no last entry to clamp an index to, so this fails, whereas a palette
  // without a mapping is merely ignored below.
  EXPECT_EQ(f.image, nullptr);

  // A palette or a mapping alone is ignored with a warning.
  f = finish(box("ihdr", ihdr_contents(2, 2, 1, 7)) + colr_enum(17) + box("pclr", pclr), make_image(1, 8, 0, {}));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "warning: missing CMAP box or superfluous PCLR box\n");
  EXPECT_EQ(lorq_image_numcmpts(f.image.get()), 1);
  f = finish(box("ihdr", ihdr_contents(2, 2, 1, 7)) + colr_enum(17) + box("cmap", cmap), make_image(1, 8, 0, {}));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "warning: missing PCLR box or superfluous CMAP box\n");
}

TEST(Jp2DecFinish, ChannelDefinitions) {
  auto cdef = [](const std::vector<std::array<unsigned, 3>> &ents) {
    std::string c = u16(static_cast<unsigned>(ents.size()));
    for (const auto &e : ents) c += u16(e[0]) + u16(e[1]) + u16(e[2]);
    return box("cdef", c);
  };
  const std::string ihdr4 = box("ihdr", ihdr_contents(2, 2, 4, 7));
  const std::vector<std::vector<long>> vals = {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}};

  // Opacity kept, in a channel order other than the code stream's.
  Finished f = finish(ihdr4 + colr_enum(16) + cdef({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}, {3, 1, 0}}),
                      make_image(4, 8, 0, vals));
  ASSERT_NE(f.image, nullptr);
  // In RGB, association n becomes colour channel n - 1, so the associations 3, 2, 1 give the types
  // 2, 1, 0 in the order of the code stream's components.
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{2, 1, 0, LORQ_IMAGE_CT_OPACITY}));

  // Grey and opacity both associated with the whole image (as some
  // writers put it): the grey channel is the colour, the opacity kept.
  f = finish(box("ihdr", ihdr_contents(2, 2, 2, 7)) + colr_enum(17) + cdef({{0, 0, 0}, {1, 1, 0}}),
             make_image(2, 8, 0, {vals[1], vals[2]}));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, LORQ_IMAGE_CT_OPACITY}));
  EXPECT_EQ(cmpt_samples(f.image.get(), 1), vals[2]);

  // Association 4 in RGB, and an unspecified channel, are kept as
  // components of no known type.
  constexpr int U = LORQ_IMAGE_CT_UNKNOWN;
  f = finish(ihdr4 + colr_enum(16) + cdef({{0, 0, 1}, {1, 0, 4}, {2, 0, 2}, {3, 65535, 65535}}),
             make_image(4, 8, 0, vals));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{0, U, 1, U}));
  for (int c = 0; c < 4; ++c) EXPECT_EQ(cmpt_samples(f.image.get(), c), vals[c]);

  // Too few entries, or an entry naming a channel that does not exist.
  f = finish(ihdr4 + colr_enum(16) + cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}), make_image(4, 8, 0, vals));
  // Four channels need four definitions, and their numbers run from 0 to 3, so three entries here
  // and a channel 4 below both make the decoder fail.
  EXPECT_EQ(f.image, nullptr);
  f = finish(ihdr4 + colr_enum(16) + cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {4, 1, 0}}), make_image(4, 8, 0, vals));
  EXPECT_EQ(f.image, nullptr);

  // No colour channel at all: the data is still all there.
  f = finish(ihdr4 + colr_enum(16) + cdef({{0, 2, 0}, {1, 2, 0}, {2, 2, 0}, {3, 2, 0}}), make_image(4, 8, 0, vals));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(types(f.image.get()), (std::vector<int>{U, U, U, U}));

  // The mapping of definition types and associations.
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SGRAY, 0, 1), LORQ_IMAGE_CT_GRAY_Y);
  // Grey has a single colour, so association 2 is unknown, while CIELAB takes 7 as channel 6 by
  // the plain minus-one rule. Association 0, the whole image, suits opacity but not colour, and
  // opacity tied to one colour is unknown as well.
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SGRAY, 0, 2), LORQ_IMAGE_CT_UNKNOWN);
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SYCBCR, 0, 3), LORQ_IMAGE_CT_YCBCR_CR);
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_CIELAB, 0, 7), LORQ_IMAGE_CT_COLOR(6));
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SRGB, 0, 0), LORQ_IMAGE_CT_UNKNOWN);
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SRGB, 0, 65535), LORQ_IMAGE_CT_UNKNOWN);
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SRGB, 1, 0), LORQ_IMAGE_CT_OPACITY);
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SRGB, 1, 1), LORQ_IMAGE_CT_UNKNOWN);
  EXPECT_EQ(jp2_getct(LORQ_CLRSPC_SRGB, 2, 0), LORQ_IMAGE_CT_UNKNOWN);
}

TEST(Jp2DecFinish, HeaderChecks) {
  const std::vector<std::vector<long>> none;
  // Image header says 8-bit while the code stream has 12-bit components.
  Finished f = finish(ihdr3x8 + colr_enum(16), make_image(3, 12, 0, none));
  ASSERT_NE(f.image, nullptr);
  // A disagreement between the header and the code stream is reported but does not stop the
  // decoding; an image is returned all the same.
  EXPECT_EQ(f.err, "warning: component data type mismatch\n");

  f = finish(box("ihdr", ihdr_contents(2, 2, 4, 7)) + colr_enum(16), make_image(3, 8, 0, none));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "warning: number of components mismatch\n");

  // Signed 8-bit and a bits-per-component box that is not needed.
  f = finish(box("ihdr", ihdr_contents(2, 2, 3, 0x87)) + box("bpcc", "\x87\x87\x87") + colr_enum(16),
             make_image(3, 8, 1, none));
  ASSERT_NE(f.image, nullptr);
  EXPECT_EQ(f.err, "warning: superfluous BPCC box\n");

  // Mixed depths: 255 in the image header and one wrong bits-per-component entry.
  {
    // Built by hand, because make_image gives one depth to all components. The bpcc entries below
    // mean 8, 12 and 11 bits against 8, 12 and 12 in the image, so the third alone is wrong.
    lorq_image_cmptparm_t parms[3] = {{0, 0, 1, 1, 2, 2, 8, 0}, {0, 0, 1, 1, 2, 2, 12, 0}, {0, 0, 1, 1, 2, 2, 12, 0}};
    ImagePtr im(lorq_image_create(3, parms, LORQ_CLRSPC_SRGB));
    f = finish(box("ihdr", ihdr_contents(2, 2, 3, 255)) + box("bpcc", "\x07\x0b\x0a") + colr_enum(16), std::move(im));
    ASSERT_NE(f.image, nullptr);
    EXPECT_EQ(f.err, "warning: component data type mismatch\n");
  }

  struct Case {
    const char *what;
    std::string boxes;
    const char *msg;
  } cases[] = {
      {"no image header", colr_enum(16), "error: missing IHDR box\n"},
      {"compression type", box("ihdr", ihdr_contents(2, 2, 3, 7, 6)) + colr_enum(16),
       "error: unsupported compression type\n"},
      {"no colour specification", ihdr3x8, "error: no COLR box\n"},
  };
  for (const Case &k : cases) {
    f = finish(k.boxes, make_image(3, 8, 0, none));
    EXPECT_EQ(f.image, nullptr) << k.what;
    EXPECT_EQ(f.err, k.msg) << k.what;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// End to end: real files through the whole decoder

namespace e2e {

// Initializes the library and then looks for the decode operation itself, since a format entry can
// be there without one.
bool decoder_registered() {
  lorq_init();
  const lorq_image_fmtinfo_t *f = lorq_image_lookupfmtbyname("jp2");
  return f && f->ops.decode;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body, before anything that needs the decoder.
#define REQUIRE_JP2_DECODER() \
  if (!decoder_registered()) GTEST_SKIP() << "the JP2 decode operation is not registered"

// The largest absolute error and the mean of the squared errors. Errors of 0, 1, 2 and 1 give a
// peak of 2 and an mse of 1.5.
struct Diff {
  long peak = 0;
  double mse = 0;
};

Diff compare(lorq_image_t *a, int ca, lorq_image_t *b, int cb, int shift = 0) {
  Diff d;
  std::vector<long> va = cmpt_samples(a, ca), vb = cmpt_samples(b, cb);
  EXPECT_EQ(va.size(), vb.size());
  // Sample lists of different length cannot be compared, so besides the failed expectation the
  // result is made so large that the callers' tolerance checks fail too.
  if (va.size() != vb.size()) return {1 << 30, 1e30};
  double sum = 0;
  for (size_t i = 0; i < va.size(); ++i) {
    // shift brings the first image down to the depth of the second before the subtraction: with a
    // shift of 4 the 12-bit value 2748 becomes 171.
    long e = std::labs((va[i] >> shift) - vb[i]);
    d.peak = std::max(d.peak, e);
    sum += static_cast<double>(e) * e;
  }
  d.mse = va.empty() ? 0 : sum / static_cast<double>(va.size());
  return d;
}

// The conformance files rendered in 8-bit sRGB (grey files in grey) match
// their reference renderings within the listed tolerances.
TEST(Jp2Decode, ConformanceFilesMatchReferences) {
  REQUIRE_JP2_DECODER();
  LORQ_REQUIRE_DATA(dir, "jp2");
  std::string tsv = lorqtest::read_file(dir + "/tolerances.tsv");
  std::istringstream lines(tsv);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    // A line holds a file, its reference, the allowed peak and the allowed mean squared error,
    // separated by white space; empty lines and lines that start with # are passed over.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, ref;
    long peak;
    double mse;
    fields >> file >> ref >> peak >> mse;
    SCOPED_TRACE(file);
    ++n;
    std::string err;
    ImagePtr im = decode_file(dir + "/" + file, lorq_image_strtofmt("jp2"), &err);
    ASSERT_NE(im, nullptr) << err;
    ImagePtr want = decode_file(dir + "/" + ref, -1);
    ASSERT_NE(want, nullptr);
    const int nref = lorq_image_numcmpts(want.get());
    if (nref == 1) {
      // Grey: the decoded grey channel, scaled to 8 bits.
      ASSERT_EQ(lorq_image_numcmpts(im.get()), 1);
      EXPECT_EQ(lorq_clrspc_fam(lorq_image_clrspc(im.get())), LORQ_CLRSPC_FAM_GRAY);
      // The shift is the depth minus 8, which is 0 for an 8-bit file, so the decoded channel needs
      // at least 8 bits.
      Diff d = compare(im.get(), 0, want.get(), 0, lorq_image_cmptprec(im.get(), 0) - 8);
      EXPECT_LE(d.peak, peak);
      EXPECT_LE(d.mse, mse);
      continue;
    }
    lorq_cmprof_t *srgb = lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB);
    ImagePtr out(lorq_image_chclrspc(im.get(), srgb, LORQ_CMXFORM_INTENT_PER));
    lorq_cmprof_destroy(srgb);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(out.get()), nref);
    for (int c = 0; c < nref; ++c) {
      Diff d = compare(out.get(), c, want.get(), c);
      EXPECT_LE(d.peak, peak) << "channel " << c;
      EXPECT_LE(d.mse, mse) << "channel " << c;
    }
  }
  // Without this count an empty or shortened list of tolerances would pass.
  EXPECT_EQ(n, 5);
}

// A test picture: smooth gradients with some texture.
std::string make_pnm(int w, int h, int nc, unsigned seed) {
  std::string s = std::string(nc == 1 ? "P5\n" : "P6\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < nc; ++c) {
        seed = seed * 1103515245u + 12345u;
        // Ramps across and down, 60 more for each component and noise of 0 to 23, wrapped into a
        // byte. In a 77 by 53 picture, x = 76, y = 52 and c = 2 give 251 + 125 + 120 = 496 plus
        // noise, which comes to 240 plus noise and wraps once more when the noise is 16 or above.
        int v = (x * 255 / w + y * 128 / h + c * 60 + static_cast<int>((seed >> 16) % 24)) % 256;
        s.push_back(static_cast<char>(v));
      }
  return s;
}

// A 12-bit PGX picture, signed or not.
std::string make_pgx(int w, int h, bool sgnd) {
  // ML in the PGX header says that the most significant byte comes first, which matches u16; a
  // 12-bit sample takes two bytes.
  std::string s = std::string("PG ML ") + (sgnd ? "-" : "+") + " 12 " + std::to_string(w) + " " + std::to_string(h) + "\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = (x * 4095 / w + y * 37 + (x * y) % 50) % 4096;
      if (sgnd) v -= 2048;
      // Cutting to 16 bits leaves the two's complement form, so -2048 is written as F8 00.
      s += u16(static_cast<unsigned>(v) & 0xffff);
    }
  return s;
}

// Files written by OpenJPEG decode as OpenJPEG decodes them.
TEST(Jp2Decode, FilesWrittenByOpenJpeg) {
  REQUIRE_JP2_DECODER();
  LORQ_REQUIRE_TOOL("opj_compress");
  LORQ_REQUIRE_TOOL("opj_decompress");
  struct Case {
    const char *name;
    int nc;  // 1 or 3 for PNM sources; 0 for 12-bit unsigned PGX, -1 for signed
    const char *opts;
    // 0 asks for the very same samples. Only the -I row may differ, by 1: it uses the irreversible
    // transform, whose arithmetic two decoders may round differently, while the reversible one
    // works on integers.
    long peak;  // allowed difference from OpenJPEG's own decoding
  } cases[] = {
      {"rgb-lossless", 3, "", 0},
      {"grey-lossless", 1, "", 0},
      {"rgb-tiles-precincts", 3, "-t 32,24 -c [32,32],[16,16] -n 4 -p RPCL -SOP -EPH", 0},
      {"rgb-lossy-97", 3, "-I -r 20,5", 1},
      {"grey-layers-modes", 1, "-r 40,10,1 -M 63 -b 16,16", 0},
      {"grey12-unsigned", 0, "", 0},
      {"grey12-signed", -1, "-r 8", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const bool pgx = k.nc <= 0;
    const int nc = pgx ? 1 : k.nc;
    std::string ext = pgx ? ".pgx" : nc == 1 ? ".pgm" : ".ppm";
    std::string src = lorqtest::scratch_path(std::string(k.name) + ext);
    std::string jp2 = lorqtest::scratch_path(std::string(k.name) + ".jp2");
    std::string ref = lorqtest::scratch_path(std::string(k.name) + "-opj" + ext);
    // 77 by 53 is not a multiple of the 32 by 24 tiles in one of the rows, so the last tiles in
    // both directions are cut short.
    lorqtest::write_file(src, pgx ? make_pgx(61, 43, k.nc < 0) : make_pnm(77, 53, nc, 7));
    ASSERT_EQ(lorqtest::run_shell("opj_compress -i " + src + " -o " + jp2 + " " + k.opts + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(lorqtest::run_shell("opj_decompress -i " + jp2 + " -o " + ref + " >/dev/null 2>&1"), 0);
    // OpenJPEG numbers the components of PGX output.
    if (pgx) ref = lorqtest::scratch_path(std::string(k.name) + "-opj_0.pgx");
    std::string err;
    ImagePtr im = decode_file(jp2, -1, &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ImagePtr want = decode_file(ref, -1);
    ASSERT_NE(want, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(im.get()), nc);
    EXPECT_EQ(lorq_image_clrspc(im.get()), nc == 1 ? LORQ_CLRSPC_SGRAY : LORQ_CLRSPC_SRGB);
    for (int c = 0; c < nc; ++c) {
      EXPECT_EQ(lorq_image_cmpttype(im.get(), c), LORQ_IMAGE_CT_COLOR(c));
      EXPECT_EQ(lorq_image_cmptprec(im.get(), c), lorq_image_cmptprec(want.get(), c));
      EXPECT_EQ(lorq_image_cmptsgnd(im.get(), c), lorq_image_cmptsgnd(want.get(), c));
      EXPECT_LE(compare(im.get(), c, want.get(), c).peak, k.peak) << "channel " << c;
    }
  }
}

// Files whose colour space covers fewer components than the code stream
// holds keep every component, as OpenJPEG and Grok read them, through the
// library and the programs.
TEST(Jp2Decode, EveryComponentKept) {
  REQUIRE_JP2_DECODER();
  LORQ_REQUIRE_TOOL("opj_compress");
  struct Case {
    const char *name;
    int nc;
    int method;  // 0: the colour box as OpenJPEG writes it; else its method replaced
    lorq_clrspc_t clrspc;
  } cases[] = {
      {"rgb+5", 8, 0, LORQ_CLRSPC_SRGB},
      {"grey+1-method4", 2, 4, LORQ_CLRSPC_SGRAY},
      {"rgb+2-method4", 5, 4, LORQ_CLRSPC_SRGB},
  };
  const int w = 64, h = 48;
  std::string skipped;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string raw = lorqtest::scratch_path(std::string(k.name) + ".raw");
    const std::string jp2 = lorqtest::scratch_path(std::string(k.name) + ".jp2");
    const std::string planes = lorqtest::random_bytes(static_cast<size_t>(w * h * k.nc), 5);
    lorqtest::write_file(raw, planes);
    // The layout of the raw input: width, height, number of components, depth, u for unsigned,
    // then the subsampling of each component. Two components give -F 64,48,2,8,u@1x1:1x1.
    std::string fmt = "-F " + std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(k.nc) + ",8,u@1x1";
    for (int c = 1; c < k.nc; ++c) fmt += ":1x1";
    ASSERT_EQ(lorqtest::run_shell("opj_compress -i " + raw + " " + fmt + " -o " + jp2 + " >/dev/null 2>&1"), 0);
    if (k.method) {
      std::string file = lorqtest::read_file(jp2);
      // The first match is the type of the colour box, as the header comes before the code stream
      // with its random data. The method is the first byte of the contents, right after these four
      // letters. One byte replaces another, so the box lengths stay valid.
      const size_t at = file.find("colr");
      ASSERT_NE(at, std::string::npos);
      file[at + 4] = static_cast<char>(k.method);
      lorqtest::write_file(jp2, file);
    }
    std::string err;
    ImagePtr im = decode_file(jp2, -1, &err);
    ASSERT_NE(im, nullptr) << err;
    EXPECT_EQ(err, "");
    ASSERT_EQ(lorq_image_numcmpts(im.get()), k.nc);
    EXPECT_EQ(lorq_image_clrspc(im.get()), k.clrspc);
    const int ncolour = k.clrspc == LORQ_CLRSPC_SGRAY ? 1 : 3;
    std::string ours;
    for (int c = 0; c < k.nc; ++c) {
      EXPECT_EQ(lorq_image_cmpttype(im.get(), c), c < ncolour ? LORQ_IMAGE_CT_COLOR(c) : LORQ_IMAGE_CT_UNKNOWN);
      for (long v : cmpt_samples(im.get(), c)) ours.push_back(static_cast<char>(v));
    }
    // opj_compress is lossless when no rate is given, so the decoded bytes must equal the random
    // ones that went in.
    EXPECT_TRUE(ours == planes);
    // The peers' raw output holds the components one after another.
    for (const char *peer : {"opj_decompress", "grk_decompress"}) {
      if (!lorqtest::have_tool(peer)) {
        skipped += std::string(peer) + " not installed; ";
        continue;
      }
      const std::string out = lorqtest::scratch_path(std::string(k.name) + "-" + peer + ".raw");
      ASSERT_EQ(lorqtest::run_shell(std::string(peer) + " -i " + jp2 + " -o " + out + " >/dev/null 2>&1"), 0);
      EXPECT_TRUE(lorqtest::read_file(out) == planes) << peer;
    }
    // The information program counts them all; transcoding to formats that
    // hold them all keeps them.
    lorqtest::RunResult r = lorqtest::run_program("lorqstat", {"-f", jp2});
    EXPECT_EQ(r.status, 0) << r.err;
    // For the rgb+5 row the line is jp2 8 64 48 8 24576: format, components, width, height and
    // depth, then 64 * 48 * 8 samples of one byte.
    EXPECT_EQ(r.out, "jp2 " + std::to_string(k.nc) + " 64 48 8 " + std::to_string(w * h * k.nc) + "\n");
    for (const char *ext : {".mif", ".jp2"}) {
      const std::string out = lorqtest::scratch_path(std::string(k.name) + "-lorq" + ext);
      r = lorqtest::run_program("lorq", {"-f", jp2, "-F", out});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "") << ext;
      ImagePtr back = decode_file(out, -1);
      ASSERT_NE(back, nullptr) << ext;
      ASSERT_EQ(lorq_image_numcmpts(back.get()), k.nc) << ext;
      for (int c = 0; c < k.nc; ++c) EXPECT_EQ(cmpt_samples(back.get(), c), cmpt_samples(im.get(), c)) << ext;
    }
    // A format of colour samples writes the colour channels and says what
    // it leaves out.
    const std::string pnm = lorqtest::scratch_path(std::string(k.name) + ".pnm");
    r = lorqtest::run_program("lorq", {"-f", jp2, "-F", pnm});
    EXPECT_EQ(r.status, 0) << r.err;
    // Leaving components out is a warning and not a failure, so the status above stays 0. For
    // rgb+5 the text says 5 of 8, for grey+1-method4 1 of 2.
    EXPECT_EQ(r.err, "warning: " + std::to_string(k.nc - ncolour) + " of the image's " + std::to_string(k.nc) +
                         " components (of no known type) are not written in pnm output; jp2, jpc and mif keep "
                         "every component\n");
    // What it writes is the colour channels, as they are.
    EXPECT_EQ(lorqtest::read_file(pnm).substr(0, 2), ncolour == 1 ? "P5" : "P6");
    ImagePtr colour = decode_file(pnm, -1);
    ASSERT_NE(colour, nullptr);
    ASSERT_EQ(lorq_image_numcmpts(colour.get()), ncolour);
    for (int c = 0; c < ncolour; ++c) EXPECT_EQ(cmpt_samples(colour.get(), c), cmpt_samples(im.get(), c)) << c;
  }
  // The text is collected inside the loop, so a peer that is not installed is named once for each
  // row. Our own decoding and the programs are checked in any case.
  if (!skipped.empty()) GTEST_SKIP() << skipped << "the rest was checked";
}

}  // namespace e2e
