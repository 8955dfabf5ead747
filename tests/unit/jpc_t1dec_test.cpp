// Tier-1 decoding of code blocks, checked against the plain encoder of
// jpc_t1dec_minienc.h for every code-block style and many block shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "jpc/dec/jpc_dec.h"
#include "jpc/dec/jpc_dect1.h"
#include "jpc/t1/jpc_mqenc.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t1/jpc_t1dec.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"
#include "jpc_t1dec_minienc.h"
#include "jpc_t1dec_reference.h"

namespace {

using namespace t1test;

// The value a decoder must reconstruct from the bits coded down to plane low.
int32_t expected_value(int32_t v, int low) {
  if (low == kNoPlane) return 0;
  const uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  uint32_t r = (m >> low) << low;
  if (low > 0) r += 1u << (low - 1);
  return v < 0 ? -static_cast<int32_t>(r) : static_cast<int32_t>(r);
}

// The records tier-1 reads, for one code block of one band.
struct Harness {
  jpc_dec_ccp_t ccp{};
  jpc_dec_cp_t cp{};
  jpc_dec_tcomp_t tcomp{};
  jpc_dec_tile_t tile{};
  jpc_dec_band_t band{};
  jpc_dec_cblk_t cblk{};
  std::vector<Bytes> keep;  // segment bytes, read in place by the streams

  Harness(int w, int h, int style, int orient) {
    ccp.cblkctx = static_cast<uint8_t>(style);
    cp.numcomps = 1;
    cp.ccps = &ccp;
    tile.cp = &cp;
    tile.tcomps = &tcomp;
    band.orient = orient;
    cblk.data = lorq_matrix_create(h, w);
    cblk.firstpassno = 0;
  }
  ~Harness() {
    for (jpc_dec_seg_t *s = cblk.segs.head; s;) {
      jpc_dec_seg_t *next = s->next;
      jpc_seg_destroy(s);
      s = next;
    }
    if (cblk.mqdec) jpc_mqdec_destroy(cblk.mqdec);
    if (cblk.nulldec) jpc_bitstream_close(cblk.nulldec);
    lorq_matrix_destroy(cblk.flags);
    lorq_matrix_destroy(cblk.data);
  }

  void add_seg(const Bytes &bytes, int passno, int numpasses, int maxpasses, int type, int lyrno = 0,
               bool nostream = false) {
    jpc_dec_seg_t *s = jpc_seg_alloc();
    ASSERT_NE(s, nullptr);
    s->passno = passno;
    s->numpasses = numpasses;
    s->maxpasses = maxpasses;
    s->type = type;
    s->complete = numpasses == maxpasses;
    s->lyrno = lyrno;
    if (!nostream) {
      keep.push_back(bytes);
      Bytes &k = keep.back();
      s->stream = k.empty() ? lorq_stream_memopen(nullptr, 0)
                            : lorq_stream_memopen(reinterpret_cast<char *>(k.data()), static_cast<int>(k.size()));
    }
    jpc_seglist_insert(&cblk.segs, cblk.segs.tail, s);
    cblk.numpasses = std::max(cblk.numpasses, passno + numpasses);
  }

  // The encoded segments holding the first numpasses passes.
  void add_passes(const Encoded &e, int numpasses) {
    for (const EncSeg &s : e.segs) {
      if (s.passno >= numpasses) break;
      add_seg(s.bytes, s.passno, std::min(s.numpasses, numpasses - s.passno), s.numpasses, s.type);
    }
  }

  int decode(int maxlyrs = JPC_DEC_MAXLYRS, jpc_t1dec_scratch_t *scratch = nullptr) {
    return jpc_dec_decodecblk(&tile, &tcomp, &band, &cblk, 1, maxlyrs, scratch);
  }

  int32_t value(int x, int y) const { return lorq_matrix_get(cblk.data, y, x); }
};

// Decodes the first numpasses passes of e and compares every sample with what
// those passes determine.
void check_decode(const Block &b, const Encoded &e, int style, int orient, int numpasses, int extra,
                  int roishift, jpc_t1dec_scratch_t *scratch = nullptr) {
  ASSERT_TRUE(e.ok);
  Harness hs(b.w, b.h, style, orient);
  hs.band.roishift = roishift;
  hs.band.numbps = e.top + 1 + extra;
  hs.cblk.numimsbs = roishift + hs.band.numbps - 1 - e.top;
  hs.ccp.roishift = static_cast<uint8_t>(roishift);
  hs.add_passes(e, numpasses);
  ASSERT_EQ(hs.decode(JPC_DEC_MAXLYRS, scratch), 0);
  EXPECT_EQ(hs.cblk.segs.head, nullptr);
  EXPECT_EQ(hs.cblk.mqdec, nullptr);
  EXPECT_EQ(hs.cblk.flags, nullptr);
  const std::vector<int> &low = e.lowplane[numpasses - 1];
  int bad = 0;
  for (int y = 0; y < b.h; ++y) {
    for (int x = 0; x < b.w; ++x) {
      const int32_t want = expected_value(b.at(x, y), low[static_cast<size_t>(y) * b.w + x]);
      if (hs.value(x, y) != want && bad++ < 5)
        ADD_FAILURE() << "sample (" << x << ", " << y << "): got " << hs.value(x, y) << ", want " << want
                      << " (coefficient " << b.at(x, y) << ")";
    }
  }
  EXPECT_EQ(bad, 0) << "after " << numpasses << " of " << e.numpasses << " passes";
}

class T1DecStyle : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { jpc_initluts(); }
};

// Every style on blocks of many shapes: all passes reproduce the coefficients
// exactly; fewer passes (a truncated code stream, down to the first cleanup
// pass alone) give the mid-interval values of the bits they carry. Each
// block is decoded on its own and in one scratch shared by all blocks, which
// thus goes from large blocks to small ones and back.
TEST_P(T1DecStyle, RoundTripsThroughMiniEncoder) {
  const int style = GetParam();
  const struct {
    int w, h;
  } sizes[] = {{4, 4}, {64, 64}, {32, 8}, {8, 32}, {1, 37}, {37, 1}, {13, 7}, {5, 3}, {3, 6}, {16, 2}};
  std::mt19937 rng(1000 + style);
  jpc_t1dec_scratch_t scratch;
  testing::internal::CaptureStderr();
  for (const auto &sz : sizes) {
    for (int rep = 0; rep < 2; ++rep) {
      const int orient = static_cast<int>(rng() % 4);
      const int maxbits = rep == 0 ? 12 : 31;
      const Block b = random_block(rng, sz.w, sz.h, maxbits);
      const Encoded e = MiniEncoder(b, orient, style).run();
      SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " orient " << orient << " bits " << maxbits);
      const int extra = static_cast<int>(rng() % 3);
      const int some = 1 + static_cast<int>(rng() % e.numpasses);
      for (jpc_t1dec_scratch_t *sc : {static_cast<jpc_t1dec_scratch_t *>(nullptr), &scratch}) {
        check_decode(b, e, style, orient, e.numpasses, extra, 0, sc);
        check_decode(b, e, style, orient, 1, 0, 0, sc);
        check_decode(b, e, style, orient, some, 1, 0, sc);
      }
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The encoder's own segments carry good termination and symbols: only
  // truncated raw segments may leave a fill that is not the pattern.
  EXPECT_EQ(err.find("segmentation"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

// Runs every pass of e through the reference decoder's passes on a bordered
// flags matrix and returns the coefficients, row by row.
std::vector<int32_t> decode_with_reference(const Block &b, const Encoded &e, int style, int orient) {
  lorq_matrix_t *flags = lorq_matrix_create(b.h + 2, b.w + 2);
  lorq_matrix_t *data = lorq_matrix_create(b.h, b.w);
  jpc_mqdec_t *mq = jpc_mqdec_create(JPC_NUMCTXS, nullptr);
  jpc_mqdec_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
  const int vc = (style & JPC_COX_VSC) != 0;
  const int segsym = (style & JPC_COX_SEGSYM) != 0;
  for (const EncSeg &s : e.segs) {
    Bytes bytes = s.bytes;
    lorq_stream_t *in = bytes.empty() ? lorq_stream_memopen(nullptr, 0)
                                      : lorq_stream_memopen(reinterpret_cast<char *>(bytes.data()),
                                                            static_cast<int>(bytes.size()));
    jpc_bitstream_t *raw = nullptr;
    if (s.type == JPC_SEG_MQ) {
      jpc_mqdec_setinput(mq, in);
      jpc_mqdec_init(mq);
    } else {
      raw = jpc_bitstream_sopen(in, "r");
    }
    for (int k = 0; k < s.numpasses; ++k) {
      const int passno = s.passno + k;
      const int p = e.top - (passno + 2) / 3;
      int ret = -1;
      switch (JPC_PASSTYPE(passno)) {
        case JPC_SIGPASS:
          ret = raw ? t1ref::decode_rawsigpass(raw, p, vc, flags, data)
                    : t1ref::decode_sigpass(mq, p, orient, vc, flags, data);
          break;
        case JPC_REFPASS:
          ret = raw ? t1ref::decode_rawrefpass(raw, p, vc, flags, data)
                    : t1ref::decode_refpass(mq, p, vc, flags, data);
          break;
        default: ret = t1ref::decode_clnpass(mq, p, orient, vc, segsym, flags, data); break;
      }
      EXPECT_EQ(ret, 0) << "pass " << passno;
      if (style & JPC_COX_RESET) jpc_mqdec_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
    }
    if (raw) jpc_bitstream_close(raw);
    jpc_mqdec_setinput(mq, nullptr);
    lorq_stream_close(in);
  }
  std::vector<int32_t> out;
  for (int y = 0; y < b.h; ++y)
    for (int x = 0; x < b.w; ++x) out.push_back(lorq_matrix_get(data, y, x));
  jpc_mqdec_destroy(mq);
  lorq_matrix_destroy(data);
  lorq_matrix_destroy(flags);
  return out;
}

// The reference decoder, which works on the bordered flags matrix, and the
// whole-block decoder, which keeps its own flags layout, decode the same
// coefficients, in every style and on blocks with partial stripes.
TEST_P(T1DecStyle, ReferenceDecoderMatchesBlockDecoding) {
  const int style = GetParam();
  std::mt19937 rng(2000 + style);
  testing::internal::CaptureStderr();
  const std::pair<int, int> sizes[] = {{64, 64}, {13, 7}, {5, 3}, {1, 9}, {30, 1}};
  for (const auto &sz : sizes) {
    const int orient = static_cast<int>(rng() % 4);
    const Block b = random_block(rng, sz.first, sz.second, 14);
    const Encoded e = MiniEncoder(b, orient, style).run();
    ASSERT_TRUE(e.ok);
    Harness hs(b.w, b.h, style, orient);
    hs.band.numbps = e.top + 1;
    hs.add_passes(e, e.numpasses);
    ASSERT_EQ(hs.decode(), 0);
    const std::vector<int32_t> got = decode_with_reference(b, e, style, orient);
    for (int y = 0; y < b.h; ++y)
      for (int x = 0; x < b.w; ++x) {
        ASSERT_EQ(got[static_cast<size_t>(y) * b.w + x], hs.value(x, y))
            << sz.first << "x" << sz.second << " at " << x << "," << y;
        ASSERT_EQ(hs.value(x, y), b.at(x, y));
      }
  }
  testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(
    Styles, T1DecStyle,
    ::testing::ValuesIn(style_cases()),
    [](const testing::TestParamInfo<int> &info) { return "style" + std::to_string(info.param); });

class T1Dec : public ::testing::Test {
 protected:
  void SetUp() override { jpc_initluts(); }
};

// An ROI up-shift moves every pass up by the shift: the values come out
// shifted, with the middle of the five planes never coded added, as the later
// down-shift expects.
TEST_F(T1Dec, RoiShiftRaisesBitPlanes) {
  std::mt19937 rng(7);
  const Block b = random_block(rng, 16, 16, 8);
  const Encoded e = MiniEncoder(b, 0, 0).run();
  Harness hs(b.w, b.h, 0, 0);
  hs.band.roishift = 5;
  hs.band.numbps = e.top + 1;
  hs.ccp.roishift = 5;
  hs.cblk.numimsbs = 0;
  hs.add_passes(e, e.numpasses);
  ASSERT_EQ(hs.decode(), 0);
  for (int y = 0; y < b.h; ++y)
    for (int x = 0; x < b.w; ++x) {
      const int32_t v = b.at(x, y);
      ASSERT_EQ(hs.value(x, y), v == 0 ? 0 : v < 0 ? v * 32 - 16 : v * 32 + 16) << x << "," << y;
    }
}

// In bypass mode passes from the eleventh on come from raw segments while the
// cleanup passes between them continue the MQ contexts; predictable
// termination of the raw segments passes the fill check, a plain fill read
// with the check on is reported (at most once per raw segment) without
// changing the values.
TEST_F(T1Dec, BypassTerminationCheck) {
  std::mt19937 rng(11);
  const Block b = random_block(rng, 32, 32, 14);
  for (const int encstyle : {JPC_COX_LAZY | JPC_COX_PTERM, JPC_COX_LAZY}) {
    const Encoded e = MiniEncoder(b, 1, encstyle).run();
    int rawsegs = 0;
    for (const EncSeg &s : e.segs) rawsegs += s.type == JPC_SEG_RAW;
    ASSERT_GE(rawsegs, 4);
    Harness hs(b.w, b.h, JPC_COX_LAZY | JPC_COX_PTERM, 1);
    hs.band.numbps = e.top + 1;
    hs.add_passes(e, e.numpasses);
    testing::internal::CaptureStderr();
    ASSERT_EQ(hs.decode(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    int warnings = 0;
    for (size_t pos = 0; (pos = err.find("warning: bad termination pattern detected\n", pos)) != std::string::npos;
         ++pos)
      ++warnings;
    if (encstyle & JPC_COX_PTERM) {
      EXPECT_EQ(warnings, 0) << err;
    } else {
      EXPECT_GT(warnings, 0);
      EXPECT_LE(warnings, rawsegs);
    }
    for (int y = 0; y < b.h; ++y)
      for (int x = 0; x < b.w; ++x) ASSERT_EQ(hs.value(x, y), b.at(x, y));
  }
}

// A wrong segmentation symbol is reported once per cleanup pass; decoding
// goes on and stays exact.
TEST_F(T1Dec, BadSegmentationSymbolWarns) {
  std::mt19937 rng(5);
  const Block b = random_block(rng, 8, 8, 4);
  const Encoded e = MiniEncoder(b, 2, JPC_COX_SEGSYM, true).run();
  Harness hs(b.w, b.h, JPC_COX_SEGSYM, 2);
  hs.band.numbps = e.top + 1;
  hs.add_passes(e, e.numpasses);
  testing::internal::CaptureStderr();
  ASSERT_EQ(hs.decode(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  int warnings = 0;
  for (size_t pos = 0; (pos = err.find("warning: bad segmentation symbol\n", pos)) != std::string::npos; ++pos)
    ++warnings;
  EXPECT_EQ(warnings, e.top + 1);
  for (int y = 0; y < b.h; ++y)
    for (int x = 0; x < b.w; ++x) ASSERT_EQ(hs.value(x, y), b.at(x, y));
}

// Segments of layer 16384 and above stay undecoded and in the list; a layer
// limit cuts the decoding at the first segment of that layer.
TEST_F(T1Dec, LayerLimit) {
  std::mt19937 rng(3);
  const Block b = random_block(rng, 16, 16, 10);
  const Encoded e = MiniEncoder(b, 0, JPC_COX_TERMALL).run();
  ASSERT_GT(e.numpasses, 4);
  for (const int lyr : {JPC_DEC_MAXLYRS, 3}) {
    Harness hs(b.w, b.h, JPC_COX_TERMALL, 0);
    hs.band.numbps = e.top + 1;
    for (const EncSeg &s : e.segs) hs.add_seg(s.bytes, s.passno, 1, 1, s.type, s.passno < 4 ? 0 : lyr);
    ASSERT_EQ(hs.decode(lyr == 3 ? 3 : JPC_DEC_MAXLYRS), 0);
    ASSERT_NE(hs.cblk.segs.head, nullptr);
    EXPECT_EQ(hs.cblk.segs.head->passno, 4);
    for (int y = 0; y < b.h; ++y)
      for (int x = 0; x < b.w; ++x)
        ASSERT_EQ(hs.value(x, y), expected_value(b.at(x, y), e.lowplane[3][static_cast<size_t>(y) * b.w + x]));
  }
}

// A block decoded layer by layer keeps its own state between the calls
// while other blocks are decoded in the same scratch in between; the last
// call, which consumes the remaining segments, ends with the full values.
TEST_F(T1Dec, LayerByLayerBesideScratchBlocks) {
  std::mt19937 rng(5);
  const Block b = random_block(rng, 32, 16, 14);
  const Encoded e = MiniEncoder(b, 1, JPC_COX_TERMALL).run();
  ASSERT_GT(e.numpasses, 6);
  const Block other = random_block(rng, 64, 64, 20);
  const Encoded eo = MiniEncoder(other, 2, 0).run();
  jpc_t1dec_scratch_t scratch;
  Harness hs(b.w, b.h, JPC_COX_TERMALL, 1);
  hs.band.numbps = e.top + 1;
  for (const EncSeg &s : e.segs) hs.add_seg(s.bytes, s.passno, 1, 1, s.type, s.passno);
  for (int lyr = 1; lyr <= e.numpasses; ++lyr) {
    ASSERT_EQ(hs.decode(lyr, &scratch), 0);
    if (lyr < e.numpasses) {
      ASSERT_NE(hs.cblk.flags, nullptr);
      for (int y = 0; y < b.h; ++y)
        for (int x = 0; x < b.w; ++x)
          ASSERT_EQ(hs.value(x, y), expected_value(b.at(x, y), e.lowplane[lyr - 1][static_cast<size_t>(y) * b.w + x]));
    }
    check_decode(other, eo, 0, 2, eo.numpasses, 0, 0, &scratch);
  }
  EXPECT_EQ(hs.cblk.segs.head, nullptr);
  EXPECT_EQ(hs.cblk.flags, nullptr);
  for (int y = 0; y < b.h; ++y)
    for (int x = 0; x < b.w; ++x) ASSERT_EQ(hs.value(x, y), b.at(x, y));
}

// Bit planes that 32-bit coefficients cannot hold, or inconsistent segment
// records, skip the code block with a warning instead of shifting out of
// range; earlier coefficient contents are cleared.
TEST_F(T1Dec, UnrepresentablePlanesSkipBlock) {
  std::mt19937 rng(9);
  const Block b = random_block(rng, 8, 8, 6);
  const Encoded e = MiniEncoder(b, 0, 0).run();
  struct Case {
    int numbps, numimsbs, roishift, firstpassno, type;
  } cases[] = {{40, 0, 0, 0, JPC_SEG_MQ}, {20, 0, 255, 0, JPC_SEG_MQ}, {6, 0, 0, -1, JPC_SEG_MQ}};
  for (const Case &c : cases) {
    Harness hs(b.w, b.h, 0, 0);
    lorq_matrix_setall(hs.cblk.data, 12345);
    hs.band.numbps = c.numbps;
    hs.band.roishift = c.roishift;
    hs.ccp.roishift = static_cast<uint8_t>(c.roishift);
    hs.cblk.numimsbs = c.numimsbs;
    hs.cblk.firstpassno = c.firstpassno;
    hs.add_passes(e, e.numpasses);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hs.decode(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: corrupt code stream\n"), std::string::npos);
    EXPECT_EQ(hs.cblk.segs.head, nullptr);
    for (int y = 0; y < b.h; ++y)
      for (int x = 0; x < b.w; ++x) ASSERT_EQ(hs.value(x, y), 0);
  }
  // A segment claiming to be raw from the first pass (a cleanup pass) is
  // inconsistent and fails the code block.
  Harness hs(b.w, b.h, 0, 0);
  hs.band.numbps = e.top + 1;
  hs.add_seg(e.segs[0].bytes, 0, 1, 1, JPC_SEG_RAW);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hs.decode(), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("coding pass failed passtype=2 segtype=2\n"),
            std::string::npos);
}

// Random bytes, pass counts, pass numbers, styles, bit-plane numbers and
// missing streams decode to something without failing and without touching memory outside
// the block (the sanitizers watch).
TEST_F(T1Dec, GarbageNeverCrashes) {
  std::mt19937 rng(12345);
  testing::internal::CaptureStderr();
  for (int iter = 0; iter < 300; ++iter) {
    const int w = 1 + static_cast<int>(rng() % 40);
    const int h = 1 + static_cast<int>(rng() % 40);
    const int style = static_cast<int>(rng() % 64);
    const int orient = static_cast<int>(rng() % 4);
    Harness hs(w, h, style, orient);
    hs.band.numbps = static_cast<int>(rng() % 36);
    hs.band.roishift = rng() % 4 == 0 ? static_cast<int>(rng() % 40) : 0;
    hs.ccp.roishift = static_cast<uint8_t>(hs.band.roishift);
    hs.cblk.numimsbs = static_cast<int>(rng() % 40);
    const int numpasses = 1 + static_cast<int>(rng() % 120);
    const bool lazy = style & JPC_COX_LAZY;
    const bool termall = style & JPC_COX_TERMALL;
    for (int pass = 0; pass < numpasses;) {
      const int n = JPC_SEGPASSCNT(pass, 0, numpasses, lazy, termall);
      Bytes bytes(rng() % 64);
      for (unsigned char &c : bytes) c = static_cast<unsigned char>(rng() % 3 == 0 ? 0xff : rng());
      const int got = rng() % 5 == 0 ? 1 + static_cast<int>(rng() % n) : n;
      // Now and then a segment claims passes that were already decoded.
      const int passno = rng() % 8 == 0 ? static_cast<int>(rng() % (pass + 1)) : pass;
      hs.add_seg(bytes, passno, got, n, JPC_SEGTYPE(pass, 0, lazy), 0, rng() % 10 == 0);
      pass += n;
    }
    ASSERT_EQ(hs.decode(), 0) << "iteration " << iter;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int64_t v = hs.value(x, y);
        ASSERT_LT(v < 0 ? -v : v, int64_t{1} << 31);
      }
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
