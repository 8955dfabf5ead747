// ICC profiles: the built-in profiles, loading and saving, malformed data,
// values and attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_icc.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

// Profile data is held as raw bytes throughout, so a test can patch one field at a known offset
// and compare a saved profile byte for byte.
typedef std::vector<unsigned char> bytes;

struct IccDel {
  // Each owner below gives back one reference. unique_ptr does not call its deleter on null, so a
  // failed load or a missing attribute can be wrapped directly.
  void operator()(lorq_iccprof_t *p) const { lorq_iccprof_destroy(p); }
};
typedef std::unique_ptr<lorq_iccprof_t, IccDel> IccPtr;

struct ValDel {
  void operator()(lorq_iccattrval_t *v) const { lorq_iccattrval_destroy(v); }
};
// lorq_iccprof_getattr hands out a counted reference, so wrapping its result is what keeps the
// refcnt checks below in balance.
typedef std::unique_ptr<lorq_iccattrval_t, ValDel> ValPtr;

// Gives null when the library rejects the data. The malformed-data tests rest on that, and the
// others assert the pointer before using it.
IccPtr load(const bytes &b) { return IccPtr(lorq_iccprof_createfrombuf(b.data(), static_cast<int>(b.size()))); }

bytes builtin_srgb() { return bytes(lorq_iccprofdata_srgb, lorq_iccprofdata_srgb + lorq_iccprofdata_srgblen); }
bytes builtin_sgray() {
  return bytes(lorq_iccprofdata_sgray, lorq_iccprofdata_sgray + lorq_iccprofdata_sgraylen);
}

// Writes the profile to a growing memory stream and returns its bytes. Saving also refreshes
// hdr.size and tagtab in prof, which several tests read afterwards.
bytes save(lorq_iccprof_t *prof) {
  lorqtest::StreamPtr out(lorq_stream_memopen(nullptr, 0));
  EXPECT_TRUE(out);
  // ASSERT macros return void and cannot be used in a function with a result, so the null stream
  // needs its own exit.
  if (!out) return {};
  EXPECT_EQ(lorq_iccprof_save(prof, out.get()), 0);
  const std::string b = lorqtest::mem_contents(out.get());
  return bytes(b.begin(), b.end());
}

uint32_t get32(const bytes &b, size_t off) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
  // overflow when shifted by 24.
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}
void set32(bytes &b, size_t off, uint32_t v) {
  // Big-endian, as ICC data are: 0x00010000 is stored as 00 01 00 00. The four bytes must already
  // exist; put32 is the variant that appends.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
void put32(bytes &b, uint32_t v) {
  b.resize(b.size() + 4);
  set32(b, b.size() - 4, v);
}
// Copies exactly four characters, so a shorter signature has to be padded with spaces by the
// caller, as in "XYZ ".
void putsig(bytes &b, const char *s) { b.insert(b.end(), s, s + 4); }

// A profile of the given tags, each with its type and data, laid out in
// order and padded to 4 bytes; `off` overrides offsets where not zero.
struct TagSpec {
  const char *sig;
  bytes data;  // type signature, reserved word and contents
  // Zero means that build computes the field. An offset or a length of zero therefore cannot be
  // requested here and would have to be patched in afterwards with set32.
  uint32_t off = 0;
  uint32_t len = 0;
};

bytes build(const std::vector<TagSpec> &tags) {
  // The 128-byte header is borrowed from the built-in grey profile, so each built profile claims
  // to be a grey input profile unless the test overwrites those fields.
  bytes b(lorq_iccprofdata_sgray, lorq_iccprofdata_sgray + 128);
  put32(b, static_cast<uint32_t>(tags.size()));
  // The data start after the header, the 4-byte tag count and 12 bytes per tag (signature, offset,
  // length): at 144 for one tag, at 156 for two.
  uint32_t off = 128 + 4 + 12 * static_cast<uint32_t>(tags.size());
  std::vector<uint32_t> offs;
  for (const TagSpec &t : tags) {
    offs.push_back(off);
    // Rounds up to the next multiple of 4. An 18-byte curve at 144 ends at 162, so the next tag
    // starts at 164. A tag with empty data does not move the offset and shares it with its
    // successor.
    off = (off + static_cast<uint32_t>(t.data.size()) + 3) & ~3u;
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    putsig(b, tags[i].sig);
    put32(b, tags[i].off ? tags[i].off : offs[i]);
    put32(b, tags[i].len ? tags[i].len : static_cast<uint32_t>(tags[i].data.size()));
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    // Fills the gap before this tag with zeros. It cannot cut anything off, since offsets do not
    // decrease and lie at or past the end of the previous data. The last tag gets no padding after
    // it.
    b.resize(offs[i], 0);
    b.insert(b.end(), tags[i].data.begin(), tags[i].data.end());
  }
  // The size field comes first in the header and is known only now; until here it still holds the
  // size of the grey profile.
  set32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

// Puts the 8-byte type header, signature and zero reserved word, in front of the contents. Tag
// lengths include these 8 bytes, so an XYZ value takes 20.
bytes typed(const char *type, const bytes &contents) {
  bytes b(type, type + 4);
  put32(b, 0);
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}
bytes xyz(int32_t x, int32_t y, int32_t z) {
  bytes c;
  // The cast keeps the two's complement bits, so -1 is written as ff ff ff ff.
  put32(c, static_cast<uint32_t>(x));
  put32(c, static_cast<uint32_t>(y));
  put32(c, static_cast<uint32_t>(z));
  return typed("XYZ ", c);
}
bytes curv(const std::vector<uint16_t> &ents) {
  bytes c;
  // The entry count precedes the 16-bit entries: three entries give 8 + 4 + 6 = 18 bytes, which
  // also makes this a convenient unaligned tag.
  put32(c, static_cast<uint32_t>(ents.size()));
  for (uint16_t e : ents) {
    c.push_back(static_cast<unsigned char>(e >> 8));
    c.push_back(static_cast<unsigned char>(e));
  }
  return typed("curv", c);
}
bytes text(const std::string &s) {
  bytes c(s.begin(), s.end());
  // The terminating zero belongs to the stored text, so "odd" has four bytes of contents.
  c.push_back(0);
  return typed("text", c);
}

// A lut16 (or lut8) table with small, distinct values.
bytes lut(bool is16, int nin, int nout, int grid, int nintab, int nouttab) {
  bytes c = {static_cast<unsigned char>(nin), static_cast<unsigned char>(nout), static_cast<unsigned char>(grid), 0};
  // The 3x3 matrix, row by row: 1.0 on the diagonal (i = 0, 4, 8), -0.5 at row 0, column 1, and
  // zero elsewhere. The asymmetric entry would reveal swapped rows and columns.
  for (int i = 0; i < 9; ++i) put32(c, static_cast<uint32_t>((i % 4 == 0 ? 0x10000 : 0) - (i == 1 ? 0x8000 : 0)));
  int gridvals = nout;
  // The grid holds nout values for each of grid^nin points: 2 inputs, 3 outputs and 3 grid steps
  // give 3 * 9 = 27.
  for (int i = 0; i < nin; ++i) gridvals *= grid;
  int nvals;
  if (is16) {
    c.push_back(static_cast<unsigned char>(nintab >> 8));
    c.push_back(static_cast<unsigned char>(nintab));
    c.push_back(static_cast<unsigned char>(nouttab >> 8));
    c.push_back(static_cast<unsigned char>(nouttab));
    // With 4-entry input and 5-entry output tables, the same example comes to 4 * 2 + 27 + 5 * 3 =
    // 50 values of two bytes each.
    nvals = nintab * nin + gridvals + nouttab * nout;
  } else {
    // The 8-bit form stores no table lengths; its input and output tables have 256 entries each,
    // and nintab and nouttab are ignored.
    nvals = 256 * nin + gridvals + 256 * nout;
  }
  for (int i = 0; i < nvals; ++i) {
    if (is16) c.push_back(static_cast<unsigned char>(i >> 8));
    // Multiplying by 7, an odd number, makes the low byte run through all 256 values before it
    // repeats, so a table read from the wrong place shows up in the round trip.
    c.push_back(static_cast<unsigned char>(i * 7));
  }
  return typed(is16 ? "mft2" : "mft1", c);
}

std::string dump(const lorq_iccprof_t *prof) {
  return lorqtest::printed([&](FILE *f) { lorq_iccprof_dump(prof, f); });
}

// ICC fixed-point numbers have 16 fraction bits: 0xf6d6 is 63190 / 65536, about 0.9642.
double fix(int32_t v) { return v / 65536.0; }

TEST(IccBuiltin, Srgb) {
  // The tests below patch and compare at fixed places, so a changed table is reported here first.
  // The size field and the tag count at offset 128 must agree with it.
  ASSERT_EQ(lorq_iccprofdata_srgblen, 3144);
  bytes b = builtin_srgb();
  EXPECT_EQ(get32(b, 0), 3144u);
  EXPECT_EQ(get32(b, 128), 17u);
  IccPtr p = load(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hdr.clas, LORQ_ICC_CLAS_DISPLAY);
  EXPECT_EQ(p->hdr.colorspc, LORQ_ICC_CS_RGB);
  EXPECT_EQ(p->hdr.refcolorspc, LORQ_ICC_CS_XYZ);
  EXPECT_EQ(p->hdr.magic, LORQ_ICC_MAGIC);
  EXPECT_EQ(p->hdr.illum.x, 0xf6d6);
  EXPECT_EQ(p->hdr.illum.y, 0x10000);
  EXPECT_EQ(p->hdr.illum.z, 0xd32d);
  // 17 tags, of which "view", "meas" and "tech" have types the library skips.
  EXPECT_EQ(p->attrtab->numattrs, 14);

  // Bradford-adapted sRGB colorants; their sums give the D50 white.
  const lorq_iccsig_t cols[3] = {LORQ_ICC_TAG_RXYZ, LORQ_ICC_TAG_GXYZ, LORQ_ICC_TAG_BXYZ};
  const double expect[3][3] = {{0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}};
  int32_t sum[3] = {};
  for (int j = 0; j < 3; ++j) {
    ValPtr v(lorq_iccprof_getattr(p.get(), cols[j]));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->type, LORQ_ICC_TYPE_XYZ);
    EXPECT_NEAR(fix(v->data.xyz.x), expect[j][0], 2e-4);
    EXPECT_NEAR(fix(v->data.xyz.y), expect[j][1], 2e-4);
    EXPECT_NEAR(fix(v->data.xyz.z), expect[j][2], 2e-4);
    sum[0] += v->data.xyz.x;
    sum[1] += v->data.xyz.y;
    sum[2] += v->data.xyz.z;
  }
  // Exact, unlike the comparisons above: the rounded colorants must add up to the illuminant to
  // the last bit, so that full red, green and blue give white without a residue.
  EXPECT_EQ(sum[0], p->hdr.illum.x);
  EXPECT_EQ(sum[1], p->hdr.illum.y);
  EXPECT_EQ(sum[2], p->hdr.illum.z);

  ValPtr wtpt(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_WTPT));
  ASSERT_TRUE(wtpt);
  EXPECT_NEAR(fix(wtpt->data.xyz.x), 0.9505, 2e-4);
  EXPECT_NEAR(fix(wtpt->data.xyz.z), 1.0891, 2e-4);

  // One tone curve shared by the three tags.
  ValPtr r(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_RTRC));
  ValPtr g(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_GTRC));
  ValPtr bl(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_BTRC));
  ASSERT_TRUE(r && g && bl);
  // Pointer equality, not equal contents: tags that name the same offset are loaded as one value
  // with several references.
  EXPECT_EQ(r.get(), g.get());
  EXPECT_EQ(r.get(), bl.get());
  EXPECT_EQ(r->refcnt, 6);  // three attributes and our three references
  ASSERT_EQ(r->type, LORQ_ICC_TYPE_CURV);
  const lorq_icccurv_t &c = r->data.curv;
  ASSERT_EQ(c.numents, 1024u);
  EXPECT_EQ(c.ents[0], 0);
  EXPECT_EQ(c.ents[1023], 65535);
  // With 1024 entries, an input of 0.5 falls at index 511.5, between these two, hence the mean.
  double mid = (c.ents[511] + c.ents[512]) / 2.0 / 65535.0;
  EXPECT_NEAR(mid, 0.214, 1e-3);
  EXPECT_NEAR(c.ents[10] / 65535.0, 10 / 1023.0 / 12.92, 2e-5);  // linear toe
  for (int k = 1; k < 1024; ++k) ASSERT_LE(c.ents[k - 1], c.ents[k]);

  ValPtr desc(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_DESC));
  ASSERT_TRUE(desc);
  ASSERT_EQ(desc->type, LORQ_ICC_TYPE_TXTDESC);
  EXPECT_STREQ(desc->data.txtdesc.ascdata, "sRGB IEC61966-2.1");
}

TEST(IccBuiltin, Grey) {
  ASSERT_EQ(lorq_iccprofdata_sgraylen, 2440);
  IccPtr p = load(builtin_sgray());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hdr.clas, LORQ_ICC_CLAS_INPUT);
  EXPECT_EQ(p->hdr.colorspc, LORQ_ICC_CS_GRAY);
  EXPECT_EQ(p->hdr.refcolorspc, LORQ_ICC_CS_XYZ);
  ASSERT_EQ(p->attrtab->numattrs, 4);
  ValPtr k(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_KTRC));
  ASSERT_TRUE(k);
  ASSERT_EQ(k->type, LORQ_ICC_TYPE_CURV);
  // The tone curve is the sRGB one, entry for entry, so that grey keeps its
  // levels in sRGB.
  IccPtr srgb = load(builtin_srgb());
  ASSERT_TRUE(srgb);
  ValPtr r(lorq_iccprof_getattr(srgb.get(), LORQ_ICC_TAG_RTRC));
  ASSERT_TRUE(r);
  ASSERT_EQ(k->data.curv.numents, r->data.curv.numents);
  // The counts are asserted equal first because std::equal reads as many entries from the second
  // curve as the first one has.
  EXPECT_TRUE(std::equal(k->data.curv.ents, k->data.curv.ents + k->data.curv.numents, r->data.curv.ents));
  ValPtr w(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_WTPT));
  ASSERT_TRUE(w);
  EXPECT_NEAR(fix(w->data.xyz.x), 0.9505, 2e-4);
  EXPECT_NEAR(fix(w->data.xyz.y), 1.0, 2e-4);

  EXPECT_TRUE(IccPtr(lorq_iccprof_createfromclrspc(LORQ_CLRSPC_SGRAY)));
  EXPECT_TRUE(IccPtr(lorq_iccprof_createfromclrspc(LORQ_CLRSPC_SRGB)));
  // These two colour spaces have no built-in profile, and the call answers null.
  EXPECT_FALSE(IccPtr(lorq_iccprof_createfromclrspc(LORQ_CLRSPC_SYCBCR)));
  EXPECT_FALSE(IccPtr(lorq_iccprof_createfromclrspc(LORQ_CLRSPC_GENRGB)));
}

// The compiled-in data are what the generator in tools/ prints.
TEST(IccBuiltin, GeneratorReproducesData) {
  std::string gen = std::string(LORQ_BIN_DIR) + "/tools/lorq_mkiccdata";
  // The generator is an optional build product, so its absence skips the test instead of failing
  // it.
  if (access(gen.c_str(), X_OK) != 0) GTEST_SKIP() << "lorq_mkiccdata not built";
  std::string out;
  ASSERT_EQ(lorqtest::run_shell("'" + gen + "' 2>/dev/null", &out), 0);
  std::string committed = lorqtest::read_file(std::string(LORQ_SOURCE_DIR) + "/src/liblorq/base/lorq_iccdata.cpp");
  // Compared as a plain condition, so a mismatch prints the hint and not two copies of the whole
  // source text.
  EXPECT_TRUE(out == committed) << "regenerate with the lorq_iccdata target";
}

TEST(IccSave, GreyRoundTripIsByteExact) {
  bytes orig = builtin_sgray();
  IccPtr p = load(orig);
  ASSERT_TRUE(p);
  EXPECT_EQ(save(p.get()), orig);
  // A copy (sharing the values) writes the same bytes.
  IccPtr q(lorq_iccprof_copy(p.get()));
  ASSERT_TRUE(q);
  // The copy starts without a tag table, so the next line shows that saving lays the table out
  // afresh from the attributes.
  EXPECT_EQ(q->tagtab.numents, 0u);
  EXPECT_EQ(save(q.get()), orig);
}

TEST(IccSave, AllKnownTypesRoundTrip) {
  // A description with Unicode and ScriptCode parts.
  bytes desc;
  put32(desc, 6);
  for (char ch : std::string("hello")) desc.push_back(static_cast<unsigned char>(ch));
  desc.push_back(0);
  // The Unicode language code, printed in decimal by the dump: 0x656e5553 is 1701729619.
  put32(desc, 0x656e5553);
  put32(desc, 2);
  desc.insert(desc.end(), {0, 'h', 0, 'i'});
  // ScriptCode part: code 7 in two bytes, then a count of 3. The field that follows has 67 bytes
  // whatever the count says.
  desc.insert(desc.end(), {0, 7, 3});
  for (int i = 0; i < 67; ++i) desc.push_back(i < 3 ? 'm' : 0);
  bytes orig = build({{"desc", typed("desc", desc)},
                {"A2B0", lut(true, 2, 3, 3, 4, 5)},
                {"cprt", text("odd")},
                {"B2A0", lut(false, 3, 1, 2, 0, 0)},
                {"rTRC", curv({0, 100, 65535})},
                {"wtpt", xyz(-1, 0x10000, 0x7fffffff)}});
  IccPtr p = load(orig);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->attrtab->numattrs, 6);
  EXPECT_EQ(save(p.get()), orig);
  ValPtr l(lorq_iccprof_getattr(p.get(), LORQ_ICC_SIG('A', '2', 'B', '0')));
  ASSERT_TRUE(l);
  // The rows of intabs point into one buffer. With 4 entries per input table, the second channel
  // starts at index 4.
  EXPECT_EQ(l->data.lut16.intabs[1][0], l->data.lut16.intabsbuf[4]);
  EXPECT_EQ(l->data.lut16.e[0][1], -0x8000);
  std::string d = dump(p.get());
  EXPECT_NE(d.find("numattrs=6\n---\nattrno=0; attrname=\"desc\"(0x64657363); attrtype=\"desc\"(0x64657363)\n"),
            std::string::npos);
  EXPECT_NE(d.find("ascii = \"hello\"\nuclangcode = 1701729619; uclen = 2\nsccode = 7\nmaclen = 3\n"),
            std::string::npos);
  EXPECT_NE(d.find("numinchans=2, numoutchans=3, clutlen=3\ne[0][0]=1.000000 e[0][1]=-0.500000 "),
            std::string::npos);
  // The sizes come from the 8-bit table, which was built with 0 for both; 256 is implied by its
  // type.
  EXPECT_NE(d.find("numintabents=256, numouttabents=256\n"), std::string::npos);
  // The extremes of the fixed-point range as printed: -1 / 65536 and 0x7fffffff / 65536.
  EXPECT_NE(d.find("(-0.000015, 1.000000, 32767.999985)\n"), std::string::npos);
  EXPECT_NE(d.find("string = \"odd\"\n"), std::string::npos);
}

TEST(IccSave, SrgbSharesTheCurveAndAligns) {
  IccPtr p(lorq_iccprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(p);
  bytes b = save(p.get());
  const lorq_icctagtab_t &t = p->tagtab;
  // Read after the save: the three tags of skipped types are gone, which leaves 14 of the 17.
  ASSERT_EQ(t.numents, 14u);
  EXPECT_EQ(b.size(), p->hdr.size);
  EXPECT_EQ(get32(b, 0), p->hdr.size);
  int trc = -1;
  uint32_t end = 0;
  for (uint32_t i = 0; i < t.numents; ++i) {
    EXPECT_EQ(t.ents[i].off % 4, 0u);
    end = std::max(end, t.ents[i].off + t.ents[i].len);
    if (t.ents[i].tag == LORQ_ICC_TAG_RTRC) trc = static_cast<int>(i);
  }
  // The furthest end of any tag is the end of the profile, so nothing trails the data.
  EXPECT_EQ(end, p->hdr.size);
  ASSERT_GE(trc, 0);
  // Both tags must repeat the offset and length of the red curve, which is how sharing is
  // expressed in the file. The curve takes 8 + 4 + 2 * 1024 = 2060 bytes, so three copies alone
  // would exceed the limit checked below.
  for (uint32_t i = 0; i < t.numents; ++i)
    if (t.ents[i].tag == LORQ_ICC_TAG_GTRC || t.ents[i].tag == LORQ_ICC_TAG_BTRC) {
      EXPECT_EQ(t.ents[i].off, t.ents[trc].off);
      EXPECT_EQ(t.ents[i].len, t.ents[trc].len);
    }
  // The curve is written once: 2060 bytes of curve among the data.
  EXPECT_LT(b.size(), 3144u);
  IccPtr q = load(b);
  ASSERT_TRUE(q);
  EXPECT_EQ(save(q.get()), b);
}

TEST(IccLoad, MalformedDataFails) {
  bytes good = builtin_sgray();
  // Every truncation fails.
  for (size_t n = 0; n < good.size(); ++n) {
    bytes b(good.begin(), good.begin() + n);
    EXPECT_FALSE(load(b)) << n;
  }
  struct Case {
    const char *what;
    bytes data;
  };
  bytes huge = good;
  set32(huge, 128, 0xffffffffu);  // tag count far beyond the data
  bytes intable = good;
  // The first entry's offset field is at 136, after header, count and signature. The table of this
  // four-tag profile spans 132 to 180, so 140 lies inside it.
  set32(intable, 128 + 4 + 4, 140);  // first tag's data inside the tag table
  bytes curvcount = build({{"kTRC", curv({1, 2, 3})}});
  // A lone tag has its data at 144, and 8 bytes of type header come before the count.
  set32(curvcount, 128 + 4 + 12 + 8, 0x7fffffff);  // count disagrees with the length
  bytes curvlen = build({{"kTRC", curv({1, 2, 3})}});
  set32(curvlen, 128 + 4 + 8, 0xfffffff0u);  // length far beyond the data
  bytes desclen = builtin_sgray();
  // The tag's own offset is looked up in the table first, then its type header is skipped.
  set32(desclen, get32(desclen, 128 + 4 + 4) + 8, 0xfffffff0u);  // ASCII count beyond the tag
  bytes shortlen = build({{"wtpt", xyz(1, 2, 3)}});
  // Four bytes cannot hold even the 8-byte type header.
  set32(shortlen, 128 + 4 + 8, 4);
  const Case cases[] = {
      {"huge tag count", huge},
      {"tag inside the tag table", intable},
      {"curv count", curvcount},
      {"curv length", curvlen},
      {"desc ASCII count", desclen},
      {"tag shorter than its type header", shortlen},
      {"XYZ of 16 bytes", build({{"wtpt", typed("XYZ ", bytes(16))}})},
      {"empty text", build({{"cprt", typed("text", {})}})},
      {"text with an inner zero", build({{"cprt", typed("text", {'a', 0, 'b', 0})}})},
      {"desc shorter than its contents", build({{"desc", typed("desc", {0, 0, 0, 2, 'a', 0})}})},
      {"desc Unicode count beyond the tag",
       build({{"desc", typed("desc", {0, 0, 0, 2, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 'b', 0, 'c'})}})},
      {"desc of zero length", build({{"desc", typed("desc", bytes(90))}})},
      {"mft2 size mismatch", [] {
         bytes l = lut(true, 1, 1, 2, 2, 2);
         // Dropping the last byte leaves the table one byte shorter than its own dimensions
         // require.
         l.pop_back();
         return build({{"A2B0", l}});
       }()},
      {"mft1 grid overflow", build({{"A2B0", [] {
         // 255 inputs, outputs and grid steps ask for 255 * 255^255 values, which no integer type
         // holds. The 40 bytes are just the dimensions and the matrix, so a wrapped product must
         // not let the tag pass.
         bytes h = {255, 255, 255, 0};
         h.resize(40);
         return typed("mft1", h);
       }()}})},
      {"overlapping tags", build({{"wtpt", xyz(1, 2, 3)}, {"bkpt", xyz(1, 2, 3), 128 + 4 + 24 + 4}})},
  };
  for (const Case &c : cases) EXPECT_FALSE(load(c.data)) << c.what;
}

TEST(IccLoad, SharedOffsets) {
  // Two tags at one offset of an unknown type: neither is kept; a tag of a
  // known type at the same offset as another shares its value.
  bytes b = build({{"view", typed("view", bytes(28))}, {"vue2", {}, 0, 36}, {"wtpt", xyz(1, 2, 3)},
                   {"bkpt", {}, 0, 20}});
  // Entry 2 takes the offset of entry 1 (180), and below entry 4 takes that of entry 3 (216). The
  // lengths 36 and 20 were given in build because both tags have no data of their own.
  set32(b, 128 + 4 + 12 + 4, get32(b, 128 + 4 + 4));
  set32(b, 128 + 4 + 36 + 4, get32(b, 128 + 4 + 24 + 4));
  IccPtr p = load(b);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->attrtab->numattrs, 2);
  EXPECT_EQ(p->attrtab->attrs[0].val, p->attrtab->attrs[1].val);
  // One reference per attribute; loading keeps none of its own.
  EXPECT_EQ(p->attrtab->attrs[0].val->refcnt, 2);
}

// A description "abc" with the Unicode text "ab" and `script` as the
// ScriptCode part (code, count and field).
bytes shortdesc(const bytes &script) {
  // ASCII count 4 with its zero, language code 0, Unicode count 2 and two 16-bit characters: 20
  // bytes before the ScriptCode part.
  bytes c = {0, 0, 0, 4, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 'a', 0, 'b'};
  c.insert(c.end(), script.begin(), script.end());
  return typed("desc", c);
}

// Some writers cut the ScriptCode field of a description short, or leave
// the ScriptCode part out: such a description loads with what is there, and
// saves in the full layout.
TEST(IccLoad, DescWithShortScriptCodeLoads) {
  struct Case {
    const char *what;
    bytes script;
    uint16_t sccode;
    int maclen;
    const char *mac;  // the first 3 bytes of the field
  };
  bytes cut57 = {0, 0, 3, 'x', 'y', 'z'};  // a 57-byte field, as seen in a JP2 file
  cut57.resize(3 + 57);
  // The count is reduced to the bytes present, so maclen is expected to be 2 and not 9.
  bytes cut2 = {0, 5, 9, 'x', 'y'};  // the count claims more than is there
  // The string "\0\0" has three bytes with its terminator, so the 3-byte memcmp below stays within
  // it.
  const Case cases[] = {
      {"57-byte field", cut57, 0, 3, "xyz"},
      {"2-byte field", cut2, 5, 2, "xy"},
      {"no field", {0, 5, 0}, 5, 0, "\0\0"},
      {"code only", {0, 5}, 5, 0, "\0\0"},
      {"no ScriptCode part", {}, 0, 0, "\0\0"},
  };
  for (const Case &c : cases) {
    // A tag after the description checks that the stream stays in step.
    IccPtr p = load(build({{"desc", shortdesc(c.script)}, {"wtpt", xyz(1, 2, 3)}}));
    ASSERT_TRUE(p) << c.what;
    ValPtr d(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_DESC));
    ValPtr w(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_WTPT));
    ASSERT_TRUE(d && w) << c.what;
    const lorq_icctxtdesc_t &t = d->data.txtdesc;
    EXPECT_STREQ(t.ascdata, "abc") << c.what;
    ASSERT_EQ(t.uclen, 2u) << c.what;
    EXPECT_EQ(std::memcmp(t.ucdata, "\0a\0b", 4), 0) << c.what;
    EXPECT_EQ(t.sccode, c.sccode) << c.what;
    EXPECT_EQ(t.maclen, c.maclen) << c.what;
    EXPECT_EQ(std::memcmp(t.macdata, c.mac, 3), 0) << c.what;
    // The byte after the longest text used here must be zero: what the file does not supply is
    // cleared in memory.
    EXPECT_EQ(t.macdata[3], 0) << c.what;
    EXPECT_EQ(w->data.xyz.z, 3) << c.what;
    // Saved in full: 3 + 2 * 2 + 83 bytes of contents, loading again alike.
    bytes b = save(p.get());
    // The 83 bytes are three 4-byte words, the ASCII terminator, 2 bytes of code, 1 of count and
    // the full 67-byte field, so the tag grows to 98 bytes whatever was cut from the input.
    EXPECT_EQ(p->tagtab.ents[0].len, 8u + 3 + 4 + 83) << c.what;
    IccPtr q = load(b);
    ASSERT_TRUE(q) << c.what;
    EXPECT_EQ(save(q.get()), b) << c.what;
  }
}

// An RGB shaper-matrix profile whose description has a short ScriptCode
// field gives a colour-management profile.
TEST(IccLoad, ShaperMatrixWithShortDescGivesCmProfile) {
  std::vector<uint16_t> trc(700);
  // A gamma 1.8 curve. Index 699 maps to exactly 1.0, so the last entry is 65535.
  for (size_t i = 0; i < trc.size(); ++i) trc[i] = static_cast<uint16_t>(65535.0 * std::pow(i / 699.0, 1.8));
  bytes script = {0, 0, 3, 'x', 'y', 'z'};
  script.resize(3 + 57);
  bytes b = build({{"desc", shortdesc(script)},
                   {"wtpt", xyz(0xf6d6, 0x10000, 0xd32d)},
                   {"rTRC", curv(trc)},
                   {"gTRC", curv(trc)},
                   {"bTRC", curv(trc)},
                   {"rXYZ", xyz(0xa678, 0x51fe, 0)},
                   {"gXYZ", xyz(0x2d94, 0x9a20, 0x115d)},
                   {"bXYZ", xyz(0x22c9, 0x13e2, 0xc1d0)}});
  // Replaces the device class and colour space of the borrowed grey header at offsets 12 and 16.
  // Without this the profile would still call itself a grey input profile, at odds with its RGB
  // tags.
  std::memcpy(&b[12], "mntrRGB ", 8);
  IccPtr p = load(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->attrtab->numattrs, 8);
  lorq_cmprof_t *cm = lorq_cmprof_createfromiccprof(p.get());
  ASSERT_TRUE(cm);
  // Generic RGB, not sRGB: the curves and colorants are the profile's own.
  EXPECT_EQ(lorq_cmprof_clrspc(cm), LORQ_CLRSPC_GENRGB);
  lorq_cmprof_destroy(cm);
}

// A JP2 file from the field whose embedded RGB profile has such a
// description decodes, with a colour profile attached.
TEST(IccLoad, JP2FileWithShortDescDecodes) {
  LORQ_REQUIRE_DATA(path, "corrupt/issue171.jp2");
  ASSERT_EQ(lorq_init(), 0);
  lorq_stream_t *in = lorq_stream_fopen(path.c_str(), "rb");
  ASSERT_TRUE(in);
  lorqtest::ImagePtr im(lorq_image_decode(in, -1, nullptr));
  // Closed before the image is asserted, so a failed decode does not leak the stream. The image
  // stays usable without it.
  lorq_stream_close(in);
  ASSERT_TRUE(im);
  EXPECT_EQ(lorq_image_numcmpts(im.get()), 3);
  ASSERT_TRUE(lorq_image_cmprof(im.get()));
  EXPECT_EQ(lorq_cmprof_clrspc(lorq_image_cmprof(im.get())), LORQ_CLRSPC_GENRGB);
}

TEST(IccValue, AttributesAndSharing) {
  IccPtr p = load(builtin_sgray());
  ASSERT_TRUE(p);
  ValPtr t(lorq_iccattrval_create(LORQ_ICC_TYPE_TXT));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->refcnt, 1);
  EXPECT_FALSE(ValPtr(lorq_iccattrval_create(LORQ_ICC_SIG('v', 'i', 'e', 'w'))));
  lorq_iccsig_t name = LORQ_ICC_SIG('t', 'e', 's', 't');
  ASSERT_EQ(lorq_iccprof_setattr(p.get(), name, t.get()), 0);
  // Setting an attribute takes a reference of its own, and the caller keeps the one it had.
  EXPECT_EQ(t->refcnt, 2);
  EXPECT_EQ(p->attrtab->numattrs, 5);
  // Replacing with the same value and deleting keep the counts right.
  ASSERT_EQ(lorq_iccprof_setattr(p.get(), name, t.get()), 0);
  EXPECT_EQ(t->refcnt, 2);
  ASSERT_EQ(lorq_iccprof_setattr(p.get(), name, nullptr), 0);
  EXPECT_EQ(t->refcnt, 1);
  EXPECT_EQ(p->attrtab->numattrs, 4);
  // Deleting a name that is not there counts as success.
  EXPECT_EQ(lorq_iccprof_setattr(p.get(), name, nullptr), 0);
  EXPECT_FALSE(ValPtr(lorq_iccprof_getattr(p.get(), name)));

  // allowmodify: a shared text is duplicated, a shared curve cannot be.
  ValPtr cprt(lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_CPRT));
  ASSERT_TRUE(cprt);
  // The reference leaves the smart pointer because allowmodify may put another value in v. The
  // profile's attribute keeps the old value alive, so shared can still be read afterwards.
  lorq_iccattrval_t *shared = cprt.get(), *v = cprt.release();
  ASSERT_EQ(lorq_iccattrval_allowmodify(&v), 0);
  cprt.reset(v);
  EXPECT_NE(v, shared);
  EXPECT_EQ(v->refcnt, 1);
  EXPECT_EQ(shared->refcnt, 1);
  EXPECT_STREQ(v->data.txt.string, shared->data.txt.string);
  // Equal text at different addresses: the duplicate owns its string, and changing it leaves the
  // profile alone.
  EXPECT_NE(v->data.txt.string, shared->data.txt.string);
  ASSERT_EQ(lorq_iccattrval_allowmodify(&v), 0);  // unshared: unchanged
  EXPECT_EQ(v, cprt.get());

  lorq_iccattrval_t *k = lorq_iccprof_getattr(p.get(), LORQ_ICC_TAG_KTRC), *k0 = k;
  EXPECT_EQ(lorq_iccattrval_allowmodify(&k), -1);
  // A refusal leaves both the pointer and the count as they were, so the caller still holds its
  // reference and has to destroy it.
  EXPECT_EQ(k, k0);
  EXPECT_EQ(k->refcnt, 2);
  lorq_iccattrval_destroy(k);

  // A one-entry curve of 0x0100 is the identity gamma.
  ASSERT_EQ(lorq_iccprof_setattr(p.get(), LORQ_ICC_TAG_KTRC, nullptr), 0);
  // A single entry is a gamma with 8 fraction bits, so 0x0100 is 256 / 256 = 1.0. The second curve
  // is long enough for the dump to abbreviate it.
  IccPtr g = load(build({{"kTRC", curv({0x0100})}, {"rTRC", curv({0, 1, 2, 3, 4, 5, 65535})}}));
  ASSERT_TRUE(g);
  std::string d = dump(g.get());
  EXPECT_NE(d.find("refcnt = 1; type = 0x63757276 curv\nnumber of entires = 1\ngamma = 1.000000\n"),
            std::string::npos);
  // Of seven entries, the first three and the last three are printed and entry 3 is left out.
  // Values are divided by 65535, not 65536, or the last one would read 0.999985.
  EXPECT_NE(d.find("number of entires = 7\nentry[0] = 0.000000\nentry[1] = 0.000015\nentry[2] = 0.000031\n"
                   "entry[4] = 0.000061\nentry[5] = 0.000076\nentry[6] = 1.000000\n---\n"),
            std::string::npos);
}

}  // namespace
