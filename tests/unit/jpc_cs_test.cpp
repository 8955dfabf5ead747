// Marker segments: byte-exact writing and reading of every kind, component
// number widths, malformed and truncated input, dumps, detection, and the
// main headers of the conformance code streams.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jpc/cs/jpc_cs.h"
#include "jpc/jpc_codec.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns hex digits into bytes, pairing them in order. Anything outside 0-9 and a-f is skipped,
// capitals included, so spaces may stand anywhere: "ff90 000a" gives ff 90 00 0a. An unpaired last
// digit is dropped, so every byte in a test string needs both of its digits.
Bytes hx(const char *text) {
  Bytes b;
  // Holds the high digit of a pair until the low one arrives; -1 means that no digit is waiting,
  // since 0 is a valid digit.
  int nib = -1;
  for (const char *p = text; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else continue;
    if (nib < 0) {
      nib = v;
    } else {
      b.push_back(static_cast<unsigned char>(nib * 16 + v));
      nib = -1;
    }
  }
  return b;
}

// Two lower-case digits per byte without spaces. Comparing tohex(b) with tohex(hx(text)) removes
// the spacing of the expected text and makes a mismatch readable in the test output.
std::string tohex(const Bytes &b) {
  std::string s;
  char buf[4];
  for (unsigned char c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

// unique_ptr calls this only for a non-null pointer, so the null result of a failed jpc_getms can
// be held in an MsPtr like any other.
struct MsDeleter {
  void operator()(jpc_ms_t *ms) const { jpc_ms_destroy(ms); }
};
using MsPtr = std::unique_ptr<jpc_ms_t, MsDeleter>;

// A memory stream filled with the given bytes and rewound, so that the first read starts at offset
// 0. It closes the stream when it goes out of scope; use it in place, because a copy would close
// the same stream again.
struct MemIn {
  lorq_stream_t *s;
  explicit MemIn(const Bytes &data) {
    s = lorq_stream_memopen(nullptr, 0);
    // An empty vector may return a null data pointer, so nothing is written for it and the stream
    // simply stays empty.
    if (!data.empty()) lorq_stream_write(s, data.data(), static_cast<int>(data.size()));
    lorq_stream_rewind(s);
  }
  ~MemIn() { lorq_stream_close(s); }
};

// Copies everything the stream holds, whatever its current position. The flush comes first because
// bytes may still sit in the stream's own buffer. The cast is valid only for streams from
// lorq_stream_memopen. The result stays usable after the stream is closed.
Bytes contents(lorq_stream_t *s) {
  lorq_stream_flush(s);
  auto *mo = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return Bytes(mo->buf_, mo->buf_ + mo->len_);
}

// Writes one segment; returns its bytes, or sets *ok to false.
Bytes put(jpc_ms_t *ms, int numcomps, bool *ok = nullptr) {
  // The state is local, so each call starts from the given component count and nothing carries
  // over between segments. The count decides how wide component numbers are: one byte up to 256
  // components, two bytes above.
  jpc_cstate_t cstate{static_cast<uint16_t>(numcomps)};
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  int r = jpc_putms(s, &cstate, ms);
  if (ok) *ok = r == 0;
  Bytes b = contents(s);
  lorq_stream_close(s);
  return b;
}

// Reads one segment; *used gets the bytes consumed, *err what went to stderr.
MsPtr get(const Bytes &data, int numcomps, long *used = nullptr, std::string *err = nullptr) {
  // As in put, a fresh state stands in for an earlier SIZ. A failed read gives a null pointer,
  // while *used and *err are still filled in.
  jpc_cstate_t cstate{static_cast<uint16_t>(numcomps)};
  MemIn in(data);
  // The capture is always ended below, even when the caller passes no err, because gtest allows
  // only one capture of stderr at a time.
  testing::internal::CaptureStderr();
  MsPtr ms(jpc_getms(in.s, &cstate));
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  if (used) *used = lorq_stream_tell(in.s);
  return ms;
}

// Zeroed memory from the library's own allocator. The tests hang these arrays on a record and
// never free them; they go away with the record in jpc_ms_destroy. Nothing is constructed, so T
// has to be a plain type.
template <typename T>
T *owned(size_t n) {
  return static_cast<T *>(lorq_calloc(n, sizeof(T)));
}

// One segment as a record and as bytes. A null fill leaves the record as jpc_ms_create made it,
// and a null check leaves the comparison of bytes as the only test. The length inside bytes counts
// its own two bytes but not the marker.
struct KindCase {
  const char *name;
  int numcomps;  // state before the segment
  std::function<void(jpc_ms_t *)> fill;
  const char *bytes;
  std::function<void(const jpc_ms_t *)> check;  // on the record read back
};

// The entries run parallel to kind_ids, so a case added or moved here needs the same change there.
// Lengths can be checked by hand: SOT has 2 for the length, 2 for the tile number, 4 for the
// tile-part length and 1 each for the last two fields, giving 10 or 000a.
const KindCase kind_cases[] = {
    {"SOC", 1, nullptr, "ff4f", nullptr},
    {"SOD", 1, nullptr, "ff93", nullptr},
    {"EOC", 1, nullptr, "ffd9", nullptr},
    {"EPH", 1, nullptr, "ff92", nullptr},
    {"SOT", 1,
     [](jpc_ms_t *ms) { ms->parms.sot = {3, 0x12345678, 1, 2}; },
     "ff90 000a 0003 12345678 01 02",
     [](const jpc_ms_t *ms) {
       EXPECT_EQ(ms->parms.sot.len, 0x12345678u);
       EXPECT_EQ(ms->parms.sot.numparts, 2);
     }},
    {"SIZ", 0,
     [](jpc_ms_t *ms) {
       // The length is 38 fixed bytes plus 3 for each component: 38 + 3 * 2 = 44, or 002c. The
       // state before this case has 0 components because the SIZ itself supplies the count.
       jpc_siz_t &s = ms->parms.siz;
       s.caps = 0;
       s.width = 128, s.height = 96, s.xoff = 1, s.yoff = 2;
       s.tilewidth = 64, s.tileheight = 32, s.tilexoff = 0, s.tileyoff = 1;
       s.numcomps = 2;
       s.comps = owned<jpc_sizcomp_t>(2);
       // The precision is stored minus one with the sign flag in the top bit: 8 bits signed
       // becomes 0x87, and 12 bits unsigned becomes 0x0b.
       s.comps[0] = {8, 1, 1, 1};
       s.comps[1] = {12, 0, 2, 2};
     },
     "ff51 002c 0000 00000080 00000060 00000001 00000002 00000040 00000020 00000000 00000001"
     " 0002 87 01 01 0b 02 02",
     [](const jpc_ms_t *ms) {
       EXPECT_EQ(ms->parms.siz.comps[0].prec, 8);
       EXPECT_EQ(ms->parms.siz.comps[0].sgnd, 1);
       EXPECT_EQ(ms->parms.siz.comps[1].prec, 12);
       EXPECT_EQ(ms->parms.siz.comps[1].vsamp, 2);
     }},
    {"COD with precincts", 1,
     [](jpc_ms_t *ms) {
       jpc_cod_t &c = ms->parms.cod;
       // The record holds the style twice, once for the segment and once in the component part,
       // and both are set alike here. With JPC_COX_PRT one precinct byte follows for each
       // resolution level.
       c.csty = c.compparms.csty = JPC_COX_PRT;
       c.prg = 2, c.numlyrs = 3, c.mctrans = 1;
       c.compparms.numdlvls = 5, c.compparms.numrlvls = 6;
       c.compparms.cblkwidthval = 4, c.compparms.cblkheightval = 3;
       c.compparms.cblksty = 0x08, c.compparms.qmfbid = JPC_COX_RFT;
       // A precinct byte has the height in its upper four bits and the width in the lower four.
       // Even levels give width 4 and height 5, or 54; odd levels give 55. Six such bytes raise
       // the length from 12 to 18, or 0012.
       for (int i = 0; i < 6; ++i) c.compparms.rlvls[i] = {static_cast<uint8_t>(4 + (i & 1)), 5};
     },
     "ff52 0012 01 02 0003 01 05 04 03 08 01 54 55 54 55 54 55",
     [](const jpc_ms_t *ms) {
       EXPECT_EQ(ms->parms.cod.compparms.numrlvls, 6);
       EXPECT_EQ(ms->parms.cod.compparms.rlvls[0].parwidthval, 4);
       EXPECT_EQ(ms->parms.cod.compparms.rlvls[0].parheightval, 5);
     }},
    {"COD default precincts", 1,
     [](jpc_ms_t *ms) {
       jpc_cod_t &c = ms->parms.cod;
       // Even with no decomposition there is one resolution level, since numrlvls must be numdlvls
       // + 1. The style stays 0, so no precinct bytes are written and the length is the bare 12.
       c.numlyrs = 1, c.compparms.numdlvls = 0, c.compparms.numrlvls = 1;
     },
     "ff52 000c 00 00 0001 00 00 00 00 00 00", nullptr},
    {"COC", 3,
     [](jpc_ms_t *ms) {
       jpc_coc_t &c = ms->parms.coc;
       c.compno = 2;
       c.compparms.numdlvls = 3, c.compparms.numrlvls = 4;
       c.compparms.cblkwidthval = 2, c.compparms.cblkheightval = 3, c.compparms.cblksty = 0x3f;
     },
     "ff53 0009 02 00 03 02 03 3f 00", nullptr},
    {"COC 257 components", 257,
     [](jpc_ms_t *ms) {
       jpc_coc_t &c = ms->parms.coc;
       // 256 is the first component number that does not fit in one byte, so a reader or writer
       // using the wrong width would shift every field after it.
       c.compno = 256;
       c.compparms.csty = JPC_COX_PRT;
       c.compparms.numdlvls = 1, c.compparms.numrlvls = 2;
       // Both extremes of the four-bit fields: width and height 15 give ff, while width 0 and
       // height 1 give 10, which also shows that the height is in the upper half.
       c.compparms.rlvls[0] = {15, 15};
       c.compparms.rlvls[1] = {0, 1};
       c.compparms.qmfbid = 1;
     },
     "ff53 000c 0100 01 01 00 00 00 01 ff 10",
     [](const jpc_ms_t *ms) { EXPECT_EQ(ms->parms.coc.compno, 256); }},
    {"RGN", 2, [](jpc_ms_t *ms) { ms->parms.rgn = {1, 0, 7}; }, "ff5e 0005 01 00 07", nullptr},
    {"RGN 300 components", 300, [](jpc_ms_t *ms) { ms->parms.rgn = {299, 0, 7}; },
     "ff5e 0006 012b 00 07", nullptr},
    {"QCD none", 1,
     [](jpc_ms_t *ms) {
       // The style byte combines the guard bits, shifted left by 5, with the style: 2 * 32 + 0 =
       // 0x40. In this style each step size is one byte with the exponent shifted left by 3, so 8,
       // 9 and 10 become 40, 48 and 50. In the record the exponent sits at bit 11 instead.
       jpc_qcxcp_t &q = ms->parms.qcd.compparms;
       q.qntsty = JPC_QCX_NOQNT, q.numguard = 2, q.numstepsizes = 3;
       q.stepsizes = owned<uint16_t>(3);
       for (int i = 0; i < 3; ++i) q.stepsizes[i] = JPC_QCX_EXPN(8 + i);
     },
     "ff5c 0006 40 40 48 50",
     [](const jpc_ms_t *ms) { EXPECT_EQ(ms->parms.qcd.compparms.stepsizes[1], 9 << 11); }},
    {"QCD derived", 1,
     [](jpc_ms_t *ms) {
       jpc_qcxcp_t &q = ms->parms.qcd.compparms;
       q.qntsty = JPC_QCX_SIQNT, q.numguard = 2, q.numstepsizes = 1;
       q.stepsizes = owned<uint16_t>(1);
       // Exponent 17 at bit 11 is 0x8800, and the mantissa 2 fills the low bits, giving 8802. This
       // style carries a single step size.
       q.stepsizes[0] = JPC_QCX_EXPN(17) | JPC_QCX_MANT(2);
     },
     "ff5c 0005 41 8802", nullptr},
    {"QCD expounded", 1,
     [](jpc_ms_t *ms) {
       jpc_qcxcp_t &q = ms->parms.qcd.compparms;
       q.qntsty = JPC_QCX_SEQNT, q.numguard = 1, q.numstepsizes = 3;
       q.stepsizes = owned<uint16_t>(3);
       // 0x4123 splits into exponent 8 (0x4000 is 8 << 11) and mantissa 0x123. 0x07ff is the
       // largest mantissa with exponent 0, so a mask that is off by one bit would show.
       q.stepsizes[0] = 0x4123, q.stepsizes[1] = 0x4800, q.stepsizes[2] = 0x07ff;
     },
     "ff5c 0009 22 4123 4800 07ff",
     [](const jpc_ms_t *ms) {
       EXPECT_EQ(ms->parms.qcd.compparms.numstepsizes, 3);
       EXPECT_EQ(JPC_QCX_GETMANT(ms->parms.qcd.compparms.stepsizes[0]), 0x123);
       EXPECT_EQ(JPC_QCX_GETEXPN(ms->parms.qcd.compparms.stepsizes[0]), 8);
     }},
    {"QCC", 256,
     [](jpc_ms_t *ms) {
       jpc_qcc_t &q = ms->parms.qcc;
       // With 256 components the highest number is 255, which still fits in one byte; this is the
       // last count with the narrow form.
       q.compno = 255;
       q.compparms.qntsty = JPC_QCX_NOQNT, q.compparms.numstepsizes = 1;
       q.compparms.stepsizes = owned<uint16_t>(1);
       q.compparms.stepsizes[0] = JPC_QCX_EXPN(5);
     },
     "ff5d 0005 ff 00 28", nullptr},
    {"QCC 257 components", 257,
     [](jpc_ms_t *ms) {
       jpc_qcc_t &q = ms->parms.qcc;
       q.compno = 0x0102;
       q.compparms.qntsty = JPC_QCX_SEQNT, q.compparms.numguard = 3, q.compparms.numstepsizes = 1;
       q.compparms.stepsizes = owned<uint16_t>(1);
       q.compparms.stepsizes[0] = 0x1234;
     },
     "ff5d 0007 0102 62 1234",
     [](const jpc_ms_t *ms) { EXPECT_EQ(ms->parms.qcc.compparms.numstepsizes, 1); }},
    {"POC", 256,
     [](jpc_ms_t *ms) {
       jpc_poc_t &p = ms->parms.poc;
       p.numpchgs = 2;
       p.pchgs = owned<jpc_pocpchg_t>(2);
       // The initializer order is not the order in the segment. The record has progression, first
       // and end level, first and end component, end layer. The segment has first level, first
       // component, end layer, end level, end component, progression: 00 00 0005 03 03 01.
       p.pchgs[0] = {1, 0, 3, 0, 3, 5};
       p.pchgs[1] = {4, 1, 6, 1, 256, 0xffff};  // an end of 256 is written as 0
     },
     "ff5f 0010 00 00 0005 03 03 01 01 01 ffff 06 00 04",
     [](const jpc_ms_t *ms) {
       EXPECT_EQ(ms->parms.poc.numpchgs, 2);
       EXPECT_EQ(ms->parms.poc.pchgs[1].compnoend, 256);
       EXPECT_EQ(ms->parms.poc.pchgs[1].prgord, 4);
     }},
    {"POC 257 components", 257,
     [](jpc_ms_t *ms) {
       jpc_poc_t &p = ms->parms.poc;
       p.numpchgs = 1;
       p.pchgs = owned<jpc_pocpchg_t>(1);
       // With two-byte component numbers an entry takes 9 bytes instead of 7, so the length is 2 +
       // 9 = 11, or 000b. The end 0x101 is written as it is, unlike 256 in the narrow form.
       p.pchgs[0] = {0, 0, 1, 0x100, 0x101, 1};
     },
     "ff5f 000b 00 0100 0001 01 0101 00",
     [](const jpc_ms_t *ms) { EXPECT_EQ(ms->parms.poc.numpchgs, 1); }},
    {"PPM", 1,
     [](jpc_ms_t *ms) {
       ms->parms.ppm.ind = 0, ms->parms.ppm.len = 3;
       ms->parms.ppm.data = owned<unsigned char>(3);
       std::memcpy(ms->parms.ppm.data, "\x01\x02\x03", 3);
     },
     "ff60 0006 00 010203", nullptr},
    {"PPT", 1,
     [](jpc_ms_t *ms) {
       ms->parms.ppt.ind = 1, ms->parms.ppt.len = 2;
       ms->parms.ppt.data = owned<unsigned char>(2);
       // The data contains a zero byte, so its size is given explicitly and never taken from a
       // string length.
       std::memcpy(ms->parms.ppt.data, "\xff\x00", 2);
     },
     "ff61 0005 01 ff00", nullptr},
    {"SOP", 1, [](jpc_ms_t *ms) { ms->parms.sop.seqno = 0x1234; }, "ff91 0004 1234", nullptr},
    {"CRG", 2,
     [](jpc_ms_t *ms) {
       // The count has to equal the number of components in the state, which is 2 for this case;
       // the writer refuses a CRG that disagrees.
       ms->parms.crg.numcomps = 2;
       ms->parms.crg.comps = owned<jpc_crgcomp_t>(2);
       ms->parms.crg.comps[0] = {1, 2};
       ms->parms.crg.comps[1] = {3, 4};
     },
     "ff63 000a 0001 0002 0003 0004", nullptr},
    {"COM", 1,
     [](jpc_ms_t *ms) {
       ms->parms.com.regid = 1, ms->parms.com.len = 2;
       ms->parms.com.data = owned<unsigned char>(2);
       std::memcpy(ms->parms.com.data, "hi", 2);
     },
     "ff64 0006 0001 6869", nullptr},
    {"CAP", 1,
     [](jpc_ms_t *ms) {
       // Part n is flagged by bit 32 - n: part 2 by 0x40000000 and part 15 by 0x00020000. Each
       // flagged part has one 16-bit word, in rising order of part, so part 2 owns the first word
       // and part 15 the second.
       ms->parms.cap.pcap = JPC_CAP_PART15 | 0x40000000u, ms->parms.cap.numccaps = 2;
       ms->parms.cap.ccaps[0] = 0x1234, ms->parms.cap.ccaps[1] = 0xd823;
     },
     "ff50 000a 40020000 1234 d823",
     [](const jpc_ms_t *ms) {
       // Each part's word by its bit, in the order of the parts.
       EXPECT_EQ(jpc_cap_ccap(&ms->parms.cap, 2), 0x1234);
       EXPECT_EQ(jpc_cap_ccap(&ms->parms.cap, 15), 0xd823);
       // Parts 16 and 1 have no bit in pcap, so there is no word for them and the lookup gives -1.
       EXPECT_EQ(jpc_cap_ccap(&ms->parms.cap, 16), -1);
       EXPECT_EQ(jpc_cap_ccap(&ms->parms.cap, 1), -1);
     }},
};

// The marker for each entry of kind_cases, matched by position. Kinds with several cases are
// repeated as often as they appear there.
const int kind_ids[] = {JPC_MS_SOC, JPC_MS_SOD, JPC_MS_EOC, JPC_MS_EPH, JPC_MS_SOT, JPC_MS_SIZ,
                        JPC_MS_COD, JPC_MS_COD, JPC_MS_COC, JPC_MS_COC, JPC_MS_RGN, JPC_MS_RGN,
                        JPC_MS_QCD, JPC_MS_QCD, JPC_MS_QCD, JPC_MS_QCC, JPC_MS_QCC, JPC_MS_POC,
                        JPC_MS_POC, JPC_MS_PPM, JPC_MS_PPT, JPC_MS_SOP, JPC_MS_CRG, JPC_MS_COM,
                        JPC_MS_CAP};
// Catches an entry missing from one of the tables. It compares only the counts, so the order has
// to be kept in step by hand.
static_assert(std::size(kind_ids) == std::size(kind_cases));

// Makes a new record on each call, so a test may write or change it without affecting later users
// of the same case.
MsPtr build(size_t i) {
  MsPtr ms(jpc_ms_create(kind_ids[i]));
  if (kind_cases[i].fill) kind_cases[i].fill(ms.get());
  return ms;
}

// Each case goes from record to bytes, back to a record and to bytes again. The first write is
// checked against the hand-made bytes, so an error shared by reader and writer cannot cancel
// itself out.
TEST(JpcCs, WriteThenReadEveryKind) {
  for (size_t i = 0; i < std::size(kind_cases); ++i) {
    const KindCase &c = kind_cases[i];
    SCOPED_TRACE(c.name);
    MsPtr ms = build(i);
    bool ok = false;
    Bytes b = put(ms.get(), c.numcomps, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(tohex(b), tohex(hx(c.bytes)));
    // len counts the parameters alone. A kind with parameters adds 2 bytes of marker and 2 of
    // length: SOT has len 8 and takes 12 bytes. A bare marker takes 2.
    EXPECT_EQ(ms->len + (jpc_ms_hasparms(ms->id) ? 4u : 2u), b.size());

    long used = 0;
    std::string err;
    MsPtr back = get(b, c.numcomps, &used, &err);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, kind_ids[i]);
    EXPECT_EQ(used, static_cast<long>(b.size()));
    EXPECT_EQ(err, "");
    if (c.check) c.check(back.get());
    // Writing the record that was read shows up fields the reader lost, also for the cases without
    // a check function.
    EXPECT_EQ(tohex(put(back.get(), c.numcomps)), tohex(b));
  }
}

TEST(JpcCs, SizSetsComponentNumberWidth) {
  jpc_cstate_t *cstate = jpc_cstate_create();
  ASSERT_NE(cstate, nullptr);
  EXPECT_EQ(cstate->numcomps, 0);
  // 256 is the last count with one-byte component numbers and 257 the first with two. Both rounds
  // use the same writing state, so the second also shows that a later SIZ replaces the earlier
  // count.
  for (int n : {256, 257}) {
    MsPtr siz(jpc_ms_create(JPC_MS_SIZ));
    jpc_siz_t &s = siz->parms.siz;
    s.width = s.height = s.tilewidth = s.tileheight = 8;
    s.numcomps = static_cast<uint16_t>(n);
    s.comps = owned<jpc_sizcomp_t>(n);
    for (int k = 0; k < n; ++k) s.comps[k] = {8, 0, 1, 1};
    lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
    ASSERT_EQ(jpc_putms(out, cstate, siz.get()), 0);
    EXPECT_EQ(cstate->numcomps, n);
    MsPtr rgn(jpc_ms_create(JPC_MS_RGN));
    ASSERT_EQ(jpc_putms(out, cstate, rgn.get()), 0);
    // The RGN holds a component number, a style and a shift: 1 + 1 + 1 = 3 bytes, or 2 + 1 + 1 = 4
    // with the wide number. The record is otherwise the same in both rounds.
    EXPECT_EQ(rgn->len, n > 256 ? 4 : 3);

    // Reading through a fresh state learns the width from the SIZ.
    jpc_cstate_t *in_state = jpc_cstate_create();
    lorq_stream_rewind(out);
    MsPtr a(jpc_getms(out, in_state));
    ASSERT_TRUE(a);
    EXPECT_EQ(in_state->numcomps, n);
    MsPtr b(jpc_getms(out, in_state));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, JPC_MS_RGN);
    EXPECT_EQ(b->len, n > 256 ? 4 : 3);
    jpc_cstate_destroy(in_state);
    lorq_stream_close(out);
  }
  jpc_cstate_destroy(cstate);
}

TEST(JpcCs, ReadRules) {
  std::string err;
  long used;
  // CAP: Ccap words left out at the end are missing, not an error; bytes
  // beyond the words are trailing garbage; a segment without Pcap fails.
  MsPtr cap = get(hx("ff50 0006 00020000"), 1, &used, &err);
  ASSERT_TRUE(cap);
  // Pcap flags part 15, but the segment ends before its word. The record therefore has no words,
  // and the lookup reports -1 although the bit is set.
  EXPECT_EQ(cap->parms.cap.numccaps, 0);
  EXPECT_EQ(jpc_cap_ccap(&cap->parms.cap, 15), -1);
  EXPECT_EQ(err, "");
  // The length 10 leaves 8 bytes of parameters: 4 for Pcap, 2 for the one flagged part and 2 too
  // many. The whole segment is still consumed, 10 bytes plus the marker, so the next read would
  // start at the next marker.
  cap = get(hx("ff50 000a 00020000 0003 0000"), 1, &used, &err);
  ASSERT_TRUE(cap);
  EXPECT_EQ(jpc_cap_ccap(&cap->parms.cap, 15), 3);
  EXPECT_EQ(used, 12);
  EXPECT_EQ(err, "warning: trailing garbage in marker segment (2 bytes)\n");
  EXPECT_FALSE(get(hx("ff50 0004 0002"), 1));

  // Style-0 step sizes: the low three bits are dropped.
  MsPtr ms = get(hx("ff5c 0006 00 4d 50 58"), 1);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->parms.qcd.compparms.numstepsizes, 3);
  // 0x4d is 01001 101 in binary: the upper five bits give exponent 9 and the low three are lost.
  // Writing the record back therefore gives 48, not 4d.
  EXPECT_EQ(ms->parms.qcd.compparms.stepsizes[0], 9 << 11);
  EXPECT_EQ(tohex(put(ms.get(), 1)), "ff5c0006004850" "58");

  // Style 1 carries one step size whatever the length; the rest is garbage.
  ms = get(hx("ff5c 0007 01 1234 5678"), 1, &used, &err);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->parms.qcd.compparms.numstepsizes, 1);
  EXPECT_EQ(used, 9);
  EXPECT_EQ(err, "warning: trailing garbage in marker segment (2 bytes)\n");
  // Style 2 rounds the count down.
  ms = get(hx("ff5c 000a 02 1111 2222 3333 44"), 1, &used, &err);
  ASSERT_TRUE(ms);
  // After the style byte 7 bytes remain, which make three 16-bit step sizes and leave one byte
  // over.
  EXPECT_EQ(ms->parms.qcd.compparms.numstepsizes, 3);
  EXPECT_EQ(err, "warning: trailing garbage in marker segment (1 bytes)\n");
  // An unknown style has no step sizes.
  ms = get(hx("ff5c 0005 03 1111"), 1, &used, &err);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->parms.qcd.compparms.numstepsizes, 0);
  EXPECT_EQ(ms->parms.qcd.compparms.stepsizes, nullptr);

  // POC leftovers are trailing garbage.
  ms = get(hx("ff5f 000b 00 00 0001 01 01 00 aa bb"), 1, &used, &err);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->parms.poc.numpchgs, 1);
  EXPECT_EQ(err, "warning: trailing garbage in marker segment (2 bytes)\n");

  // Markers 0xff30..0xff3f have no length field.
  {
    // One state and one stream serve all three reads, because the point is where each read stops.
    // Were a length expected after ff30, the following ff3f would be swallowed as that length.
    jpc_cstate_t cstate{1};
    MemIn in(hx("ff30 ff3f ff4f"));
    MsPtr a(jpc_getms(in.s, &cstate));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 0xff30);
    EXPECT_EQ(a->len, 0);
    EXPECT_STREQ(jpc_mstab_lookup(a->id)->name, "UNKNOWN");
    MsPtr b(jpc_getms(in.s, &cstate));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, 0xff3f);
    MsPtr c(jpc_getms(in.s, &cstate));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, JPC_MS_SOC);
  }
  // Unlisted codes and TLM/PLM are kept as raw bytes.
  for (const char *text : {"ff58 0005 aabbcc", "ff55 0005 aabbcc", "ff57 0005 aabbcc"}) {
    ms = get(hx(text), 1, &used, &err);
    ASSERT_TRUE(ms) << text;
    EXPECT_EQ(ms->parms.unk.len, 3);
    EXPECT_EQ(tohex(Bytes(ms->parms.unk.data, ms->parms.unk.data + 3)), "aabbcc");
    // Keeping a segment as raw bytes uses up all of its data, so no warning about trailing garbage
    // appears.
    EXPECT_EQ(err, "");
  }
  // Empty optional data.
  ms = get(hx("ff60 0003 07"), 1);
  ASSERT_TRUE(ms);
  // The one parameter byte is the index. With nothing after it the length is 0 and the data
  // pointer is null, so code using these records must look at len first.
  EXPECT_EQ(ms->parms.ppm.ind, 7);
  EXPECT_EQ(ms->parms.ppm.len, 0);
  EXPECT_EQ(ms->parms.ppm.data, nullptr);
  ms = get(hx("ff64 0004 0001"), 1);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->parms.com.len, 0);
  EXPECT_EQ(ms->parms.com.data, nullptr);
}

TEST(JpcCs, MalformedSegmentsFail) {
  // The length 0x29 is 41, which is 38 fixed bytes and one component. Cases without components
  // spell out their own head with 0x26, or 38, so that the length is right and only the count is
  // at fault.
  const char *siz_head = "ff51 0029 0000 ";
  // Each entry aims at one rule. In the case with cut short precincts, 3 decomposition levels need
  // 4 precinct bytes, but the length 15 leaves room for only 3 after the 12 fixed ones. Where
  // numcomps is 300, the component number takes both parameter bytes and nothing remains for the
  // fields behind it.
  struct Case {
    const char *what;
    std::string bytes;
    int numcomps;
  };
  auto siz = [&](const char *geometry, const char *tail) {
    return std::string(siz_head) + geometry + tail;
  };
  // A valid geometry: an image of 128 by 128 in a single tile of that size. Cases that use it fail
  // because of the part that follows. Among the others, a tile offset of 8 with a tile width of 8
  // ends at 16, just where an image with offset 0x10 begins.
  const char *geo = "00000080 00000080 00000000 00000000 00000080 00000080 00000000 00000000";
  const Case cases[] = {
      {"empty", "", 1},
      {"one byte", "ff", 1},
      {"no marker", "0012 0004 0000", 1},
      {"no length", "ff51", 1},
      {"length 2", "ff90 0002", 1},
      {"length 0", "ff90 0000", 1},
      {"short segment", "ff90 000a 0000 0000", 1},
      {"short SOT", "ff90 0009 0000 00000000 00", 1},
      {"SIZ zero width", siz("00000000 00000080 00000000 00000000 00000080 00000080 00000000 00000000",
                             " 0001 07 01 01"), 1},
      {"SIZ zero tile height",
       siz("00000080 00000080 00000000 00000000 00000080 00000000 00000000 00000000", " 0001 07 01 01"), 1},
      {"SIZ no components", std::string("ff51 0026 0000 ") + geo + " 0000", 1},
      {"SIZ 16385 components", std::string("ff51 0026 0000 ") + geo + " 4001", 1},
      {"SIZ components beyond segment", siz(geo, " 0002 07 01 01"), 1},
      {"SIZ precision 39", siz(geo, " 0001 26 01 01"), 1},
      {"SIZ zero step", siz(geo, " 0001 07 00 01"), 1},
      {"SIZ offset at width",
       siz("00000080 00000080 00000080 00000000 00000080 00000080 00000000 00000000", " 0001 07 01 01"), 1},
      {"SIZ tile offset beyond image offset",
       siz("00000080 00000080 00000010 00000010 00000080 00000080 00000011 00000000", " 0001 07 01 01"), 1},
      {"SIZ first tile misses the image",
       siz("00000080 00000080 00000010 00000010 00000008 00000080 00000008 00000000", " 0001 07 01 01"), 1},
      {"COD 33 levels", "ff52 000c 00 00 0001 00 21 04 04 00 00", 1},
      {"COD precincts cut short", "ff52 000f 01 00 0001 00 03 04 04 00 00 00 00 00", 1},
      {"COC short", "ff53 0005 00 00 03", 1},
      {"COC two-byte number", "ff53 0004 00 00", 300},
      {"RGN short", "ff5e 0004 00 00", 1},
      {"QCD derived without step", "ff5c 0003 01", 1},
      {"QCC without record", "ff5d 0003 00", 1},
      {"QCC two-byte number", "ff5d 0004 00 00", 300},
      {"POC level end before start", "ff5f 0009 02 00 0001 01 01 00", 1},
      {"POC component end before start", "ff5f 0009 00 03 0001 01 02 00", 1},
      {"CRG beyond segment", "ff63 0006 0001 0002", 2},
      {"COM without regid", "ff64 0003 00", 1},
      {"SOP short", "ff91 0003 00", 1},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(get(hx(c.bytes.c_str()), c.numcomps)) << c.what;
  }
}

TEST(JpcCs, WriteRules) {
  bool ok = true;
  // Raw kinds and segment-less unknown codes cannot be written.
  for (int id : {0xff58, JPC_MS_TLM, JPC_MS_PLM, 0xff30}) {
    // These records are written just as jpc_ms_create made them. The refusal belongs to the kind
    // and needs no bad field.
    MsPtr ms(jpc_ms_create(id));
    put(ms.get(), 1, &ok);
    EXPECT_FALSE(ok) << std::hex << id;
  }
  struct Case {
    const char *what;
    int id;
    std::function<void(jpc_ms_t *)> fill;
  };
  const Case cases[] = {
      {"SIZ zero width", JPC_MS_SIZ,
       [](jpc_ms_t *ms) {
         // The width is the one size left at 0.
         ms->parms.siz.height = ms->parms.siz.tilewidth = ms->parms.siz.tileheight = 1;
         ms->parms.siz.numcomps = 1;
         ms->parms.siz.comps = owned<jpc_sizcomp_t>(1);
       }},
      {"COD no layers", JPC_MS_COD, [](jpc_ms_t *ms) { ms->parms.cod.compparms.numrlvls = 1; }},
      {"COD level counts disagree", JPC_MS_COD,
       [](jpc_ms_t *ms) {
         ms->parms.cod.numlyrs = 1;
         // Two decomposition levels would need three resolution levels.
         ms->parms.cod.compparms.numdlvls = 2, ms->parms.cod.compparms.numrlvls = 2;
       }},
      {"COD 33 levels", JPC_MS_COD,
       [](jpc_ms_t *ms) {
         ms->parms.cod.numlyrs = 1;
         // The two counts agree here, 33 and 34, so the disagreement rule of the case before does
         // not apply and the limit on levels is what refuses the record.
         ms->parms.cod.compparms.numdlvls = 33, ms->parms.cod.compparms.numrlvls = 34;
       }},
      {"COC 33 levels", JPC_MS_COC, [](jpc_ms_t *ms) { ms->parms.coc.compparms.numdlvls = 33; }},
      {"CRG count differs from state", JPC_MS_CRG,
       [](jpc_ms_t *ms) {
         ms->parms.crg.numcomps = 2;
         ms->parms.crg.comps = owned<jpc_crgcomp_t>(2);
       }},
      {"COM longer than a segment", JPC_MS_COM,
       [](jpc_ms_t *ms) {
         // The length field would have to hold 2 for itself, 2 for regid and 65532 of data, which
         // is 65536 and one more than 16 bits can express.
         ms->parms.com.len = 65532;
         ms->parms.com.data = owned<unsigned char>(65532);
       }},
  };
  for (const Case &c : cases) {
    MsPtr ms(jpc_ms_create(c.id));
    c.fill(ms.get());
    put(ms.get(), 1, &ok);
    EXPECT_FALSE(ok) << c.what;
  }
  // The longest comment that fits.
  MsPtr com(jpc_ms_create(JPC_MS_COM));
  // 2 + 2 + 65531 = 65535, so the length is ffff. With the marker the segment takes 65537 bytes.
  com->parms.com.len = 65531;
  com->parms.com.data = owned<unsigned char>(65531);
  Bytes b = put(com.get(), 1, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(b.size(), 65537u);
  EXPECT_EQ(tohex(Bytes(b.begin(), b.begin() + 4)), "ff64ffff");
  EXPECT_TRUE(get(b, 1));
}

// Collects the dump through open_memstream. The buffer and size are reliable only after a flush or
// close, so the file is closed before the string is made. The C library allocates the buffer,
// hence std::free and not the library's own allocator.
std::string dump(jpc_ms_t *ms) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  jpc_ms_dump(ms, f);
  std::fclose(f);
  std::string s(buf, size);
  std::free(buf);
  return s;
}

TEST(JpcCs, DumpFormats) {
  // Dumps a record that was never written or read. A name that matches no case gives a text that
  // fails the comparison, so a renamed case is noticed.
  auto dump_of = [](const char *name) {
    for (size_t i = 0; i < std::size(kind_cases); ++i) {
      if (std::strcmp(kind_cases[i].name, name) == 0) return dump(build(i).get());
    }
    return std::string("no such case");
  };
  // Dumps a record that was read, which has its len set. The state has one component, so component
  // numbers are one byte wide here.
  auto dump_bytes = [](const char *text) {
    MsPtr ms = get(hx(text), 1);
    return ms ? dump(ms.get()) : std::string("unreadable");
  };
  // Records built in memory keep len 0 until written.
  EXPECT_EQ(dump_of("SOC"), "type = 0xff4f (SOC);\n");
  EXPECT_EQ(dump_bytes("ff90 000a 0003 12345678 01 02"),
            "type = 0xff90 (SOT); len = 10;tileno = 3; len = 305419896; partno = 1; numparts = 2\n");
  // The printed length is len + 2, counting the length field as the segment does. An unwritten
  // record therefore shows 2.
  EXPECT_EQ(dump_of("SIZ"),
            "type = 0xff51 (SIZ); len = 2;caps = 0x00;\n"
            "width = 128; height = 96; xoff = 1; yoff = 2;\n"
            "tilewidth = 64; tileheight = 32; tilexoff = 0; tileyoff = 1;\n"
            "prec[0] = 8; sgnd[0] = 1; hsamp[0] = 1; vsamp[0] = 1\n"
            "prec[1] = 12; sgnd[1] = 0; hsamp[1] = 2; vsamp[1] = 2\n");
  EXPECT_EQ(dump_bytes("ff52 000e 01 02 0003 01 01 04 03 08 01 54 55"),
            "type = 0xff52 (COD); len = 14;csty = 0x01;\n"
            "numdlvls = 1; qmfbid = 1; mctrans = 1\n"
            "prg = 2; numlyrs = 3;\n"
            "cblkwidthval = 4; cblkheightval = 3; cblksty = 0x08;\n"
            "prcwidth[0] = 4, prcheight[0] = 5\n"
            "prcwidth[1] = 5, prcheight[1] = 5\n");
  EXPECT_EQ(dump_bytes("ff53 0009 02 00 03 02 03 3f 00"),
            "type = 0xff53 (COC); len = 9;compno = 2; csty = 0x00; numdlvls = 3;\n"
            "cblkwidthval = 2; cblkheightval = 3; cblksty = 0x3f; qmfbid = 0;\n");
  EXPECT_EQ(dump_bytes("ff5e 0005 01 00 07"),
            "type = 0xff5e (RGN); len = 5;compno = 1; roisty = 0; roishift = 7\n");
  EXPECT_EQ(dump_bytes("ff5c 0006 40 40 48 50"),
            "type = 0xff5c (QCD); len = 6;qntsty = 0; numguard = 2; numstepsizes = 3\n"
            "expn[0] = 0x0008; mant[0] = 0x0000;\n"
            "expn[1] = 0x0009; mant[1] = 0x0000;\n"
            "expn[2] = 0x000a; mant[2] = 0x0000;\n");
  EXPECT_EQ(dump_bytes("ff5d 0006 01 22 4123"),
            "type = 0xff5d (QCC); len = 6;compno = 1; qntsty = 2; numguard = 1; numstepsizes = 1\n"
            "expn[0] = 0x0008; mant[0] = 0x0123;\n");
  EXPECT_EQ(dump_bytes("ff5f 0009 01 02 0005 03 04 01"),
            "type = 0xff5f (POC); len = 9;po[0] = 1; cs[0] = 2; ce[0] = 4; rs[0] = 1; re[0] = 3; "
            "le[0] = 5\n");
  EXPECT_EQ(dump_bytes("ff60 0006 00 010203"),
            "type = 0xff60 (PPM); len = 6;ind=0; len = 3;\ndata =\n0000: 01 02 03\n");
  EXPECT_EQ(dump_bytes("ff61 0003 05"), "type = 0xff61 (PPT); len = 3;ind=5; len = 0;\n");
  EXPECT_EQ(dump_bytes("ff91 0004 0012"), "type = 0xff91 (SOP); len = 4;seqno = 18;\n");
  EXPECT_EQ(dump_bytes("ff64 0006 0001 6869"),
            "type = 0xff64 (COM); len = 6;regid = 1;\ndata = hi\n");
  EXPECT_EQ(dump_bytes("ff64 0006 0000 6801"), "type = 0xff64 (COM); len = 6;regid = 0;\n");
  // A TLM prints no data, while the unlisted code on the next line prints its raw bytes, although
  // the reader keeps both in the same form.
  EXPECT_EQ(dump_bytes("ff55 0005 aabbcc"), "type = 0xff55 (TLM); len = 5;\n");
  EXPECT_EQ(dump_bytes("ff58 0005 aabbcc"), "type = 0xff58 (UNKNOWN); len = 5;aa bb cc \n");
  EXPECT_EQ(dump_bytes("ff31"), "type = 0xff31 (UNKNOWN);\n");
  {
    // A CRG has no count of its own; the reader takes it from the state. Two components are needed
    // here, so dump_bytes with its single one would not do.
    jpc_cstate_t cstate{2};
    MemIn in(hx("ff63 000a 0001 0002 0003 0004"));
    MsPtr crg(jpc_getms(in.s, &cstate));
    ASSERT_TRUE(crg);
    EXPECT_EQ(dump(crg.get()),
              "type = 0xff63 (CRG); len = 10;hoff[0] = 1; voff[0] = 2\nhoff[1] = 3; voff[1] = 4\n");
  }

  // Above debug level 0 every segment read is dumped to standard error.
  int old = lorq_setdbglevel(1);
  std::string err;
  MsPtr ms = get(hx("ff4f"), 1, nullptr, &err);
  lorq_setdbglevel(old);
  EXPECT_TRUE(ms);
  EXPECT_EQ(err, "type = 0xff4f (SOC);\n");
}

TEST(JpcCs, Validate) {
  struct Case {
    const char *bytes;
    int expect;
  };
  // The first two bytes alone decide: ff4f is accepted with or without more data behind it, and
  // fewer than two bytes are refused.
  const Case cases[] = {
      {"ff4f ff51", 0}, {"ff4f", 0}, {"ff", -1}, {"", -1}, {"ff51 ff4f", -1}, {"4fff", -1},
      {"0000 000c 6a50", -1},
  };
  for (const Case &c : cases) {
    Bytes b = hx(c.bytes);
    MemIn in(b);
    EXPECT_EQ(jpc_validate(in.s), c.expect) << c.bytes;
    EXPECT_EQ(lorq_stream_tell(in.s), 0) << c.bytes;
    // One byte more than the data, so the read can show that the stream holds exactly the original
    // bytes and no extra one. Checking the position alone would miss a byte lost or doubled when
    // the detection put its bytes back.
    Bytes again(b.size() + 1);
    EXPECT_EQ(lorq_stream_read(in.s, again.data(), static_cast<int>(again.size())),
              static_cast<int>(b.size()));
    again.resize(b.size());
    EXPECT_EQ(again, b) << c.bytes;
  }
}

TEST(JpcCs, IntegerHelpers) {
  MemIn in(hx("12 3456 789abcde ff"));
  uint8_t a;
  uint16_t b;
  uint32_t c;
  EXPECT_EQ(jpc_getuint8(in.s, &a), 0);
  EXPECT_EQ(jpc_getuint16(in.s, &b), 0);
  EXPECT_EQ(jpc_getuint32(in.s, &c), 0);
  EXPECT_EQ(a, 0x12);
  EXPECT_EQ(b, 0x3456);
  EXPECT_EQ(c, 0x789abcdeu);
  EXPECT_EQ(jpc_getuint16(in.s, nullptr), -1);  // one byte left

  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  // Only the low bits that fit are written: 0x1ab gives ab and 0x1cdef gives cdef.
  EXPECT_EQ(jpc_putuint8(out, 0x1ab), 0);
  EXPECT_EQ(jpc_putuint16(out, 0x1cdef), 0);
  EXPECT_EQ(jpc_putuint32(out, 0x01234567), 0);
  EXPECT_EQ(tohex(contents(out)), "abcdef01234567");
  lorq_stream_rewind(out);
  lorq_stream_t *copy = lorq_stream_memopen(nullptr, 0);
  // The two copies take their arguments in opposite order: jpc_getdata has the source first,
  // jpc_putdata the destination. The second call fails for lack of data but still copies the 4
  // bytes it found, so the copy ends up with all 7.
  EXPECT_EQ(jpc_getdata(out, copy, 3), 0);
  EXPECT_EQ(jpc_putdata(copy, out, 5), -1);  // only 4 left
  EXPECT_EQ(tohex(contents(copy)), "abcdef01234567");
  lorq_stream_close(copy);
  lorq_stream_close(out);
}

// Conformance code streams, read from the data directory.
std::vector<std::string> conformance_streams() {
  std::vector<std::string> files;
  std::string dir = lorqtest::testdata("conformance");
  // An empty list stands for a missing directory as well as for one without matching files; the
  // caller skips its test in both cases.
  if (dir.empty()) return files;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".j2k") == 0)
        files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir gives no fixed order, so sorting keeps the runs and their failure messages comparable.
  std::sort(files.begin(), files.end());
  return files;
}

Bytes file_bytes(const std::string &path) {
  std::string s = lorqtest::read_file(path);
  return Bytes(s.begin(), s.end());
}

// Reads segments up to and including the first SOT; returns them, or an
// empty list if a segment failed or the data ended first.
std::vector<MsPtr> read_main_header(const Bytes &data, long *end = nullptr) {
  std::vector<MsPtr> segs;
  lorq_stream_t *in = lorq_stream_memopen(nullptr, 0);
  if (!data.empty()) lorq_stream_write(in, data.data(), static_cast<int>(data.size()));
  lorq_stream_rewind(in);
  // One state lasts for the whole header, because the SIZ near its start sets the width of the
  // component numbers in the segments after it.
  jpc_cstate_t *cstate = jpc_cstate_create();
  for (;;) {
    MsPtr ms(jpc_getms(in, cstate));
    if (!ms) {
      // Segments read so far are dropped, so callers can tell a failure by the empty list alone.
      segs.clear();
      break;
    }
    // The id has to be read before the move, which leaves ms null.
    bool sot = ms->id == JPC_MS_SOT;
    segs.push_back(std::move(ms));
    // The limit bounds the work on damaged data made of endless small segments. It ends the loop
    // with a list that is not empty and has no SOT at its end.
    if (sot || segs.size() > 1000) break;
  }
  if (end) *end = lorq_stream_tell(in);
  jpc_cstate_destroy(cstate);
  lorq_stream_close(in);
  return segs;
}

TEST(JpcCs, ConformanceMainHeaders) {
  std::vector<std::string> files = conformance_streams();
  if (files.empty()) GTEST_SKIP() << "conformance code streams not found";
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    Bytes data = file_bytes(path);
    long end = 0;
    testing::internal::CaptureStderr();
    std::vector<MsPtr> segs = read_main_header(data, &end);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // This has to stop the test on failure, since the lines below index the list and use its last
    // element.
    ASSERT_GE(segs.size(), 4u);
    EXPECT_EQ(segs[0]->id, JPC_MS_SOC);
    EXPECT_EQ(segs[1]->id, JPC_MS_SIZ);
    EXPECT_EQ(segs.back()->id, JPC_MS_SOT);
    bool cod = false, qcd = false;
    for (const MsPtr &ms : segs) {
      cod |= ms->id == JPC_MS_COD;
      qcd |= ms->id == JPC_MS_QCD;
    }
    EXPECT_TRUE(cod && qcd);

    // Writing the segments again reproduces the header byte for byte
    // (raw kinds, which cannot be written, are copied through).
    jpc_cstate_t *cstate = jpc_cstate_create();
    lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
    for (const MsPtr &ms : segs) {
      // Gives both copies of the style the same value before writing, as the hand-made COD case
      // does.
      if (ms->id == JPC_MS_COD) ms->parms.cod.compparms.csty = ms->parms.cod.csty;
      // Looking up -1 gives the table entry for unlisted codes, so a record whose ops point into
      // that entry is of an unknown kind. TLM and PLM have entries of their own and are named
      // separately.
      if (ms->ops == &jpc_mstab_lookup(-1)->ops || ms->id == JPC_MS_TLM || ms->id == JPC_MS_PLM) {
        jpc_putuint16(out, ms->id);
        if (!jpc_ms_hasparms(ms->id)) continue;
        // len leaves out the length field, so its 2 bytes are added back. A marker without
        // parameters has already gone on to the next segment, having no length to write.
        jpc_putuint16(out, ms->len + 2u);
        lorq_stream_write(out, ms->parms.unk.data, ms->parms.unk.len);
        continue;
      }
      ASSERT_EQ(jpc_putms(out, cstate, ms.get()), 0) << std::hex << ms->id;
    }
    // end is the position right after the first SOT, so the comparison covers exactly the segments
    // that were read.
    EXPECT_EQ(tohex(contents(out)), tohex(Bytes(data.begin(), data.begin() + end)));
    lorq_stream_close(out);
    jpc_cstate_destroy(cstate);
  }
}

TEST(JpcCs, DamagedMainHeaderFailsCleanly) {
  LORQ_REQUIRE_DATA(path, "conformance/p0_01.j2k");
  Bytes data = file_bytes(path);
  long end = 0;
  ASSERT_FALSE(read_main_header(data, &end).empty());
  // The intact header has just been read successfully, so the failures below come from the cut or
  // the changed byte and not from the file.
  Bytes header(data.begin(), data.begin() + end);
  // Every truncation fails before the first SOT is complete.
  for (long k = 0; k < end; ++k) {
    testing::internal::CaptureStderr();
    // Even the longest prefix lacks the last byte of the SOT, so no prefix may return a list.
    std::vector<MsPtr> segs = read_main_header(Bytes(header.begin(), header.begin() + k));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(segs.empty()) << "prefix " << k;
  }
  // Damaged bytes must not crash or leak, whatever they decode to.
  for (long k = 0; k < end; ++k) {
    for (unsigned char v : {0x00, 0xff, 0x80, 0x7f}) {
      Bytes d = header;
      // Odd positions are overwritten with v and even ones are combined with it by exclusive or:
      // 0x80 flips the top bit and 0xff all of them. With v = 0 an even position stays as it was.
      // The result is ignored, because a changed byte may still give a readable header.
      d[k] = static_cast<unsigned char>(k % 2 ? v : d[k] ^ v);
      testing::internal::CaptureStderr();
      read_main_header(d);
      testing::internal::GetCapturedStderr();
    }
  }
}

// Damaged code streams from bug reports: their headers either read or fail,
// without a crash, a sanitizer report or a leak.
TEST(JpcCs, CorruptStreamHeaders) {
  std::string dir = lorqtest::testdata("corrupt");
  if (dir.empty()) GTEST_SKIP() << "test data corrupt/ not found";
  int count = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".j2k") != 0) continue;
      testing::internal::CaptureStderr();
      read_main_header(file_bytes(dir + "/" + name));
      testing::internal::GetCapturedStderr();
      ++count;
    }
    closedir(d);
  }
  // A directory without matching files would otherwise pass without having tested anything.
  EXPECT_GT(count, 0);
}

TEST(JpcCs, RegistryDetectsCodeStream) {
  LORQ_REQUIRE_DATA(path, "conformance/p0_01.j2k");
  Bytes data = file_bytes(path);
  // The registry has to be filled before a format can be looked up; lorq_cleanup at the end undoes
  // it for the tests that follow.
  ASSERT_EQ(lorq_init(), 0);
  lorq_stream_t *in = lorq_stream_memopen(nullptr, 0);
  lorq_stream_write(in, data.data(), static_cast<int>(data.size()));
  lorq_stream_rewind(in);
  EXPECT_EQ(lorq_image_getfmt(in), 5);
  // Detection must leave the stream at its start, since the decoder chosen by it reads the same
  // bytes again. The first 16 are read to prove that the content is intact as well as the
  // position.
  EXPECT_EQ(lorq_stream_tell(in), 0);
  Bytes head(16);
  EXPECT_EQ(lorq_stream_read(in, head.data(), 16), 16);
  EXPECT_EQ(head, Bytes(data.begin(), data.begin() + 16));
  lorq_stream_close(in);

  // The same two markers in the wrong order: a code stream has to begin with SOC.
  MemIn other(hx("ff51 ff4f"));
  EXPECT_NE(lorq_image_getfmt(other.s), 5);
  lorq_cleanup();
}

TEST(JpcCs, TranscoderDetectsAndDecodes) {
  LORQ_REQUIRE_DATA(path, "conformance/p0_01.j2k");
  // The program is a separate build target, so its absence skips the test and does not fail it.
  if (access(lorqtest::program_path("lorq").c_str(), X_OK) != 0)
    GTEST_SKIP() << "lorq program not built yet";
  // Only the output format is named, so the program has to find the input format from the data
  // itself.
  lorqtest::RunResult r = lorqtest::run_program("lorq", {"-T", "pnm"}, lorqtest::read_file(path));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // P5 is the signature of a binary graymap in the PNM family. Only the header's first line is
  // compared, not the decoded samples.
  EXPECT_EQ(r.out.compare(0, 3, "P5\n"), 0);
}

}  // namespace
