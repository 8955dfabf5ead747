// Tier-1 encoding of code blocks: the segments must be the bytes an
// independent plain encoder writes, they must decode (whole and truncated at
// every pass) with the tier-1 decoder, and the pass records must describe
// them: truncation points, termination, distortion reductions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jpc/dec/jpc_dec.h"
#include "jpc/dec/jpc_dect1.h"
#include "jpc/enc/jpc_enct1.h"
#include "jpc/t1/jpc_htenc.h"
#include "jpc/enc/jpc_enc.h"
#include "jpc/t1/jpc_blkcoder.h"
#include "jpc/t1/jpc_htdec.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/t1/jpc_t1dec.h"
#include "jpc/t1/jpc_t1enc.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"
#include "jpc_t1dec_minienc.h"

namespace {

using namespace t1test;

// A one-block tile tree, just what tier-1 reads and fills.
struct EncTree {
  jpc_enc_t enc{};
  jpc_enc_tile_t tile{};
  jpc_enc_tcmpt_t tcmpt{};
  jpc_enc_rlvl_t rlvl{};
  jpc_enc_band_t band{};
  jpc_enc_prc_t prc{};
  jpc_enc_cblk_t cblk{};

  // coef holds quantisation indices; frac adds random fraction bits below
  // them, which tier-1 must ignore. In a wide band they are kept as plain
  // integers, without fraction bits.
  EncTree(const Block &b, int style, int orient, int extraplanes, std::mt19937 *frac = nullptr, bool wide = false) {
    enc.curtile = &tile;
    tile.numtcmpts = 1;
    tile.tcmpts = &tcmpt;
    tcmpt.numrlvls = 1;
    tcmpt.rlvls = &rlvl;
    tcmpt.cblksty = style;
    tcmpt.synweight = 8192;
    rlvl.numbands = 1;
    rlvl.bands = &band;
    rlvl.numprcs = 1;
    band.prcs = &prc;
    band.orient = orient;
    band.synweight = 8192;
    band.absstepsize = 8192;
    band.absstep = 1.0;
    band.wide = wide;
    prc.numcblks = 1;
    prc.cblks = &cblk;
    cblk.data = lorq_matrix_create(b.h, b.w);
    band.data = cblk.data;
    uint32_t acc = 0;
    for (int y = 0; y < b.h; ++y) {
      for (int x = 0; x < b.w; ++x) {
        const int32_t v = b.at(x, y);
        const uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        acc |= m;
        int32_t q = static_cast<int32_t>(wide ? m : m << 6);
        if (frac) q |= static_cast<int32_t>((*frac)() & 63);
        lorq_matrix_set(cblk.data, y, x, v < 0 ? -q : q);
      }
    }
    band.numbps = (acc ? 32 - __builtin_clz(acc) : 0) + extraplanes;
  }
  ~EncTree() {
    lorq_free(cblk.passes);
    lorq_free(cblk.bytes);
    lorq_matrix_destroy(cblk.data);
  }
  EncTree(const EncTree &) = delete;
  EncTree &operator=(const EncTree &) = delete;

  int code() { return jpc_enc_enccblks(&enc); }
  Bytes bytes() const { return cblk.bytes ? Bytes(cblk.bytes, cblk.bytes + cblk.numbytes) : Bytes{}; }
};

// A decoder-side code block fed with the first numpasses passes of an
// encoded block, cut at the truncation point of the last of them.
struct DecBlock {
  jpc_dec_ccp_t ccp{};
  jpc_dec_cp_t cp{};
  jpc_dec_tcomp_t tcomp{};
  jpc_dec_tile_t tile{};
  jpc_dec_band_t band{};
  jpc_dec_cblk_t cblk{};
  std::vector<Bytes> keep;

  DecBlock(const EncTree &t, const Bytes &all, int numpasses) {
    ccp.cblkctx = static_cast<uint8_t>(t.tcmpt.cblksty);
    cp.numcomps = 1;
    cp.ccps = &ccp;
    tile.cp = &cp;
    tile.tcomps = &tcomp;
    band.orient = t.band.orient;
    band.numbps = t.band.numbps;
    cblk.numimsbs = t.cblk.numimsbs;
    cblk.firstpassno = 0;
    cblk.data = lorq_matrix_create(lorq_matrix_numrows(t.cblk.data), lorq_matrix_numcols(t.cblk.data));
    keep.reserve(static_cast<size_t>(numpasses));
    int segstart = 0;  // byte offset of the current segment
    int first = 0;     // its first pass
    for (int k = 0; k < numpasses; ++k) {
      const jpc_enc_pass_t &pass = t.cblk.passes[k];
      if (!pass.term && k + 1 < numpasses) continue;
      int full = k;  // last pass of the whole segment
      while (!t.cblk.passes[full].term) ++full;
      jpc_dec_seg_t *s = jpc_seg_alloc();
      s->passno = first;
      s->numpasses = k + 1 - first;
      s->maxpasses = full + 1 - first;
      s->type = pass.type;
      s->complete = s->numpasses == s->maxpasses;
      s->lyrno = 0;
      keep.emplace_back(all.begin() + segstart, all.begin() + pass.end);
      Bytes &kb = keep.back();
      s->stream = kb.empty() ? lorq_stream_memopen(nullptr, 0)
                             : lorq_stream_memopen(reinterpret_cast<char *>(kb.data()), static_cast<int>(kb.size()));
      jpc_seglist_insert(&cblk.segs, cblk.segs.tail, s);
      segstart = pass.end;
      first = k + 1;
    }
    cblk.numpasses = numpasses;
  }
  ~DecBlock() {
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
  DecBlock(const DecBlock &) = delete;
  DecBlock &operator=(const DecBlock &) = delete;

  int decode() { return jpc_dec_decodecblk(&tile, &tcomp, &band, &cblk, 1, JPC_DEC_MAXLYRS); }
};

// The value the decoder reconstructs from the bits down to plane low.
int32_t expected_value(int32_t v, int low) {
  if (low == kNoPlane) return 0;
  const uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  uint32_t r = (m >> low) << low;
  if (low > 0) r += 1u << (low - 1);
  return v < 0 ? -static_cast<int32_t>(r) : static_cast<int32_t>(r);
}

// Decodes the first numpasses passes and compares with the values the bits
// of those passes determine.
void check_truncated_decode(const Block &b, const EncTree &t, const Bytes &all, const Encoded &ref, int numpasses) {
  DecBlock d(t, all, numpasses);
  ASSERT_EQ(d.decode(), 0);
  const std::vector<int> &low = ref.lowplane[static_cast<size_t>(numpasses) - 1];
  int bad = 0;
  for (int y = 0; y < b.h; ++y) {
    for (int x = 0; x < b.w; ++x) {
      const int32_t want = expected_value(b.at(x, y), low[static_cast<size_t>(y) * b.w + x]);
      const int32_t got = lorq_matrix_get(d.cblk.data, y, x);
      if (got != want && bad++ < 3)
        ADD_FAILURE() << "(" << x << ", " << y << "): got " << got << ", want " << want << " after " << numpasses
                      << " of " << t.cblk.numpasses << " passes";
    }
  }
  EXPECT_EQ(bad, 0);
}

// The pass records: kinds, termination, monotone truncation points ending at
// the end of the stream, no cut right after 0xFF.
void check_records(const EncTree &t, const Bytes &all, int style) {
  const jpc_enc_cblk_t &c = t.cblk;
  const bool lazy = style & JPC_COX_LAZY;
  const bool termall = style & JPC_COX_TERMALL;
  ASSERT_EQ(c.numpasses, c.numbps > 0 ? 3 * c.numbps - 2 : 0);
  int prevend = 0;
  for (int k = 0; k < c.numpasses; ++k) {
    const jpc_enc_pass_t &p = c.passes[k];
    SCOPED_TRACE(testing::Message() << "pass " << k);
    const bool raw = lazy && k >= 10 && k % 3 != 0;
    EXPECT_EQ(p.type, raw ? JPC_SEG_RAW : JPC_SEG_MQ);
    const bool term = termall || k == c.numpasses - 1 || (lazy && (k == 9 || (k >= 10 && k % 3 != 1)));
    EXPECT_EQ(p.term, term ? 1 : 0);
    EXPECT_EQ(p.lyrno, -1);
    EXPECT_LE(p.start, p.end);
    EXPECT_GE(p.end, prevend);
    if (!p.term && p.end > 0) {
      EXPECT_NE(all[static_cast<size_t>(p.end) - 1], 0xff);
    }
    prevend = p.end;
  }
  if (c.numpasses) {
    EXPECT_EQ(c.passes[c.numpasses - 1].end, static_cast<int>(all.size()));
  }
}

// Segment by segment, the bytes of the plain encoder. A terminated raw
// segment is filled with a fixed pattern here, which the plain encoder only
// uses with predictable termination, so its last byte may differ.
void check_segments(const EncTree &t, const Bytes &all, const Encoded &ref, int style) {
  size_t segno = 0;
  int segstart = 0;
  for (int k = 0; k < t.cblk.numpasses; ++k) {
    const jpc_enc_pass_t &p = t.cblk.passes[k];
    if (!p.term) continue;
    ASSERT_LT(segno, ref.segs.size());
    const Bytes &want = ref.segs[segno].bytes;
    Bytes got(all.begin() + segstart, all.begin() + p.end);
    ASSERT_EQ(got.size(), want.size()) << "segment " << segno;
    size_t cmp = got.size();
    if (p.type == JPC_SEG_RAW && !(style & JPC_COX_PTERM) && cmp) --cmp;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(cmp), want.begin())) << "segment " << segno;
    segstart = p.end;
    ++segno;
  }
  EXPECT_EQ(segno, ref.segs.size());
}

class T1EncStyle : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { jpc_initluts(); }
};

// Every style on blocks of many shapes: each segment has the bytes of the
// plain encoder, and the tier-1 decoder reconstructs the coefficients from
// all passes and from every prefix of them.
TEST_P(T1EncStyle, SegmentsMatchPlainEncoderAndDecode) {
  const int style = GetParam();
  const struct {
    int w, h;
  } sizes[] = {{4, 4}, {64, 64}, {32, 8}, {8, 32}, {1, 37}, {37, 1}, {1, 1}, {13, 7}, {5, 3}, {3, 6}, {16, 2}};
  std::mt19937 rng(77 + style);
  testing::internal::CaptureStderr();
  for (const auto &sz : sizes) {
    for (int rep = 0; rep < 2; ++rep) {
      const int orient = static_cast<int>(rng() % 4);
      const int maxbits = rep == 0 ? 9 : 24;
      const Block b = random_block(rng, sz.w, sz.h, maxbits);
      SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " orient " << orient << " bits " << maxbits);
      const Encoded ref = MiniEncoder(b, orient, style).run();
      ASSERT_TRUE(ref.ok);
      const int extra = static_cast<int>(rng() % 3);
      EncTree t(b, style, orient, extra, &rng);
      ASSERT_EQ(t.code(), 0);
      const Bytes all = t.bytes();
      EXPECT_EQ(t.cblk.numbps, ref.top + 1);
      EXPECT_EQ(t.cblk.numimsbs, extra);
      ASSERT_EQ(t.cblk.numpasses, ref.numpasses);
      check_records(t, all, style);

      check_segments(t, all, ref, style);

      // Every truncation point for the small planes; a spread of them for
      // the deep ones.
      for (int n = 1; n <= t.cblk.numpasses; ++n) {
        if (maxbits > 9 && n % 7 != 1 && n != t.cblk.numpasses) continue;
        check_truncated_decode(b, t, all, ref, n);
      }
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("segmentation"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

// The integer coefficients of a wide band, up to 31 bit planes deep: every
// style codes them to the plain encoder's bytes, and they decode exactly and
// at truncation points. Where they would also fit 32 bits with the fraction
// bits, both ways of coding give the same bytes and the same pass records.
TEST_P(T1EncStyle, WideBandsMatchPlainEncoderAndNarrowCoding) {
  const int style = GetParam();
  const struct {
    int w, h, bits;
  } cases[] = {{64, 64, 31}, {13, 7, 28}, {37, 1, 30}, {1, 37, 26}, {16, 16, 24}, {5, 3, 20}, {8, 5, 9}};
  std::mt19937 rng(177 + style);
  testing::internal::CaptureStderr();
  for (const auto &c : cases) {
    const int orient = static_cast<int>(rng() % 4);
    const Block b = random_block(rng, c.w, c.h, c.bits);
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " orient " << orient << " bits " << c.bits);
    const Encoded ref = MiniEncoder(b, orient, style).run();
    ASSERT_TRUE(ref.ok);
    const int extra = static_cast<int>(rng() % 2);
    EncTree t(b, style, orient, extra, nullptr, true);
    ASSERT_EQ(t.code(), 0);
    const Bytes all = t.bytes();
    EXPECT_EQ(t.cblk.numbps, ref.top + 1);
    EXPECT_EQ(t.cblk.numimsbs, extra);
    ASSERT_EQ(t.cblk.numpasses, ref.numpasses);
    check_records(t, all, style);
    check_segments(t, all, ref, style);
    for (int n = 1; n <= t.cblk.numpasses; n += 11) check_truncated_decode(b, t, all, ref, n);
    check_truncated_decode(b, t, all, ref, t.cblk.numpasses);
    if (c.bits > 24) continue;
    EncTree narrow(b, style, orient, extra);
    ASSERT_EQ(narrow.code(), 0);
    EXPECT_TRUE(narrow.bytes() == all);
    ASSERT_EQ(narrow.cblk.numpasses, t.cblk.numpasses);
    for (int k = 0; k < t.cblk.numpasses; ++k) {
      EXPECT_EQ(narrow.cblk.passes[k].end, t.cblk.passes[k].end) << "pass " << k;
      EXPECT_EQ(narrow.cblk.passes[k].nmsedec, t.cblk.passes[k].nmsedec) << "pass " << k;
      EXPECT_EQ(narrow.cblk.passes[k].wmsedec, t.cblk.passes[k].wmsedec) << "pass " << k;
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Styles, T1EncStyle,
    ::testing::ValuesIn(style_cases()),
    [](const testing::TestParamInfo<int> &info) { return "style" + std::to_string(info.param); });

class T1Enc : public ::testing::Test {
 protected:
  void SetUp() override { jpc_initluts(); }
};

// With magnitudes of at most 7 bits the distortion tables are exact: after
// each pass the summed reduction equals the block's energy minus the squared
// error of what a decoder reconstructs from the passes so far, and the
// weights scale it by the squares of the component and band weights and of
// the step size.
TEST_F(T1Enc, DistortionReductionsMatchReconstructionError) {
  std::mt19937 rng(5);
  for (const int style : {0, JPC_COX_LAZY | JPC_COX_VSC}) {
    const Block b = random_block(rng, 19, 11, 7);
    const Encoded ref = MiniEncoder(b, 1, style).run();
    EncTree t(b, style, 1, 0);
    ASSERT_EQ(t.code(), 0);
    ASSERT_EQ(t.cblk.numpasses, ref.numpasses);
    double energy = 0;
    for (int32_t v : b.v) energy += static_cast<double>(v) * v;
    for (int k = 0; k < t.cblk.numpasses; ++k) {
      double err = 0;
      const std::vector<int> &low = ref.lowplane[static_cast<size_t>(k)];
      for (size_t i = 0; i < b.v.size(); ++i) {
        const double d = b.v[i] - expected_value(b.v[i], low[i]);
        err += d * d;
      }
      EXPECT_EQ(t.cblk.passes[k].cumwmsedec, energy - err) << "pass " << k;
      const int plane = t.cblk.numbps - 1 - (k + 2) / 3;
      EXPECT_EQ(t.cblk.passes[k].wmsedec, static_cast<double>(t.cblk.passes[k].nmsedec) / 8192.0 *
                                              static_cast<double>(1 << plane) * static_cast<double>(1 << plane));
    }

    EncTree w(b, style, 1, 0);
    w.tcmpt.synweight = 3 * 8192;
    w.band.synweight = 8192 / 2;
    w.band.absstepsize = 8192 / 4;
    w.band.absstep = 0.25;
    ASSERT_EQ(w.code(), 0);
    const double scale = 9.0 * 0.25 * (1.0 / 16.0);
    EXPECT_DOUBLE_EQ(w.cblk.passes[w.cblk.numpasses - 1].cumwmsedec, energy * scale);
  }
}

// Blocks at the low end: nothing above the fraction bits, and one plane.
TEST_F(T1Enc, EmptyAndSinglePlaneBlocks) {
  Block b;
  b.w = 5;
  b.h = 6;
  b.v.assign(30, 0);
  {
    EncTree t(b, 0, 0, 3);
    lorq_matrix_set(t.cblk.data, 2, 2, -63);  // fraction bits only
    ASSERT_EQ(t.code(), 0);
    EXPECT_EQ(t.cblk.numbps, 0);
    EXPECT_EQ(t.cblk.numpasses, 0);
    EXPECT_EQ(t.cblk.numimsbs, 3);
  }
  b.v[7] = -1;
  b.v[29] = 1;
  for (const int style : {0, JPC_COX_PTERM}) {
    EncTree t(b, style, 2, 0);
    ASSERT_EQ(t.code(), 0);
    ASSERT_EQ(t.cblk.numpasses, 1);
    EXPECT_EQ(t.cblk.numbps, 1);
    EXPECT_EQ(t.cblk.passes[0].term, 1);
    EXPECT_EQ(t.cblk.passes[0].type, JPC_SEG_MQ);
    const Bytes all = t.bytes();
    EXPECT_EQ(t.cblk.passes[0].start, 0);
    EXPECT_EQ(t.cblk.passes[0].end, static_cast<int>(all.size()));
    DecBlock d(t, all, 1);
    ASSERT_EQ(d.decode(), 0);
    EXPECT_EQ(lorq_matrix_get(d.cblk.data, 1, 2), -1);
    EXPECT_EQ(lorq_matrix_get(d.cblk.data, 5, 4), 1);
  }
}

// A block whose magnitudes exceed what the band's bit planes allow cannot be
// signalled and is refused.
TEST_F(T1Enc, MorePlanesThanTheBandRefused) {
  std::mt19937 rng(9);
  const Block b = random_block(rng, 8, 8, 10);
  EncTree t(b, 0, 0, 0);
  --t.band.numbps;
  EXPECT_EQ(t.code(), -1);
}

// Coding a block again replaces what the first coding attached to it.
TEST_F(T1Enc, RecodingReplacesEarlierResult) {
  std::mt19937 rng(11);
  const Block b = random_block(rng, 16, 16, 12);
  EncTree t(b, JPC_COX_LAZY, 3, 0);
  ASSERT_EQ(t.code(), 0);
  const Bytes first = t.bytes();
  ASSERT_EQ(t.code(), 0);
  EXPECT_EQ(t.bytes(), first);
}

// The code-block style chooses the block coder: the HT coder for the styles
// of high-throughput code blocks (also with other bits), the MQ coder for
// every other style (bits beyond Part 1 the decoder refuses apart).
TEST(BlkCoder, StyleChoosesCoder) {
  for (int sty = 0; sty < 256; ++sty) {
    SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << sty);
    const jpc_blkcoder_t *coder = jpc_blkcoder_for(sty);
    ASSERT_EQ(coder, (sty & JPC_COX_HT) ? &jpc_ht_blkcoder : &jpc_mq_blkcoder);
  }
  EXPECT_STREQ(jpc_ht_blkcoder.name, "HT");
  EXPECT_EQ(jpc_ht_blkcoder.encode, &jpc_t1enc_htencode);
  EXPECT_EQ(jpc_ht_blkcoder.decode, &jpc_htdec_decode);
  EXPECT_STREQ(jpc_mq_blkcoder.name, "MQ");
  EXPECT_EQ(jpc_mq_blkcoder.encode, &jpc_t1enc_mqencode);
  EXPECT_EQ(jpc_mq_blkcoder.decode, &jpc_t1dec_mqdecode);
  EXPECT_STREQ(jpc_ht_blkcoder.name, "HT");
}

// HT code blocks are coded by the encoder's tile code with the HT coder,
// whatever other style bits are given with them.
TEST_F(T1Enc, HtStyleCodedByHtCoder) {
  std::mt19937 rng(23);
  const Block b = random_block(rng, 8, 8, 10);
  for (const int style : {JPC_COX_HT, JPC_COX_HT | JPC_COX_LAZY | JPC_COX_VSC}) {
    SCOPED_TRACE(testing::Message() << "style " << style);
    EncTree t(b, style, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.code(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(t.cblk.ht);
    EXPECT_GT(t.cblk.numpasses, 0);
  }
}

// The HT coder gives rate control HT sets for the bit planes of the block,
// from the most significant down: the cleanup pass of a plane alone, or
// with the SigProp and MagRef passes of the plane below in a segment of
// their own, each set an alternative to the others (the bytes hold them one
// after the other); the last, the cleanup pass at plane 0, removes all the
// error and is the one segment coded when no distortion is wanted. A block
// of zeros has no pass.
TEST_F(T1Enc, HtAlternativesPerBitPlane) {
  std::mt19937 rng(5);
  const Block b = random_block(rng, 32, 16, 10);
  EncTree t(b, JPC_COX_HT, 0, 0);
  ASSERT_EQ(t.code(), 0);
  ASSERT_TRUE(t.cblk.ht);
  EXPECT_EQ(t.cblk.numbps, t.band.numbps);
  double energy = 0;
  for (int y = 0; y < b.h; ++y) {
    for (int x = 0; x < b.w; ++x) energy += double(b.at(x, y)) * b.at(x, y);
  }
  // Sets coarse to fine: each bit plane's cleanup pass alone and with the
  // refinement passes (whose segment follows its cleanup segment), the
  // planes in order, ends and error removed never falling.
  int end = 0, plane = 0, withmagref = 0;
  double dist = 0;
  for (int k = 0; k < t.cblk.numpasses; ++k) {
    SCOPED_TRACE(k);
    const jpc_enc_pass_t &p = t.cblk.passes[k];
    EXPECT_GE(p.htplane, plane);
    EXPECT_LT(p.htplane, t.cblk.numbps);
    ASSERT_GE(p.htnumpasses, 1);
    ASSERT_LE(p.htnumpasses, 3);
    EXPECT_GE(p.htlen, 2);
    if (p.htnumpasses == 1) {
      EXPECT_EQ(p.htreflen, 0);
    } else {
      EXPECT_GT(p.htreflen, 0);
      EXPECT_LT(p.htplane, t.cblk.numbps - 1);
      EXPECT_GE(p.htrefoff, p.htoff + p.htlen);
    }
    withmagref += p.htnumpasses == 3;
    EXPECT_LE(p.htoff + p.htlen, t.cblk.numbytes);
    EXPECT_LE(p.htrefoff + p.htreflen, t.cblk.numbytes);
    EXPECT_EQ(p.start, 0);
    EXPECT_GE(p.end, std::max(end, p.htlen + p.htreflen));
    EXPECT_GE(p.cumwmsedec, dist);
    end = p.end;
    dist = p.cumwmsedec;
    plane = p.htplane;
  }
  EXPECT_GT(withmagref, 0);
  EXPECT_GT(t.cblk.numpasses, t.cblk.numbps);
  // The last: the cleanup pass of plane 0, which leaves no error.
  EXPECT_EQ(t.cblk.passes[t.cblk.numpasses - 1].htnumpasses, 1);
  EXPECT_EQ(t.cblk.passes[t.cblk.numpasses - 1].htplane, t.cblk.numbps - 1);
  EXPECT_NEAR(dist, energy, 1e-9 * energy);

  EncTree one(b, JPC_COX_HT, 0, 0);
  one.tcmpt.tile = &one.tile;
  one.tile.nodist = true;
  ASSERT_EQ(one.code(), 0);
  ASSERT_EQ(one.cblk.numpasses, 1);
  const jpc_enc_pass_t &last = t.cblk.passes[t.cblk.numpasses - 1];
  EXPECT_EQ(one.bytes(), Bytes(t.cblk.bytes + last.htoff, t.cblk.bytes + last.htoff + last.htlen));

  Block zero;
  zero.w = zero.h = 8;
  zero.v.assign(64, 0);
  EncTree z(zero, JPC_COX_HT, 0, 0);
  ASSERT_EQ(z.code(), 0);
  EXPECT_EQ(z.cblk.numpasses, 0);
  EXPECT_EQ(z.cblk.bytes, nullptr);
}

// The refinement segment of an HT set: no marker code forms in it (0xFF
// followed by a byte above 0x8F) and it does not end in 0xFF, for random
// blocks and for the blocks that stuff the most (every bit of SigProp or
// of MagRef a one), which also fill the streams' largest sizes; the
// SigProp part is what it says, and the samples it makes significant are
// those just below the cleanup pass's plane next to a significant one.
TEST_F(T1Enc, HtRefinementSegmentHasNoMarkers) {
  std::mt19937 rng(41);
  struct Case {
    int w, h, shift;
    int kind;  // 0 random, 1 SigProp all ones, 2 MagRef all ones
  };
  const Case cases[] = {{64, 64, 3, 0}, {17, 5, 1, 0}, {4, 1024, 7, 0}, {1024, 4, 2, 0},
                        {64, 64, 5, 1}, {64, 64, 5, 2}, {1, 1, 1, 2},   {3, 7, 4, 1}};
  jpc_t1enc_scratch_t scratch;
  std::vector<unsigned char> seg(20000);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " shift " << c.shift << " kind " << c.kind);
    const size_t n = size_t(c.w) * c.h;
    std::vector<uint32_t> mag(n);
    std::vector<uint8_t> neg(n);
    for (size_t i = 0; i < n; ++i) {
      switch (c.kind) {
        case 0: mag[i] = rng() % (8u << c.shift); neg[i] = rng() & 1; break;
        // One significant sample, from which significance spreads to all.
        case 1: mag[i] = i == 0 ? 1u << c.shift : 1u << (c.shift - 1); neg[i] = 1; break;
        default: mag[i] = (3u << (c.shift - 1)) | 1; neg[i] = 0; break;
      }
    }
    jpc_htenc_refsizes rs{};
    const long len = jpc_htenc_refine(scratch, mag.data(), neg.data(), c.w, c.h, c.shift, seg.data(), seg.size(), &rs);
    ASSERT_GT(len, 0);
    ASSERT_LE(rs.splen, len);
    for (long i = 0; i + 1 < len; ++i) {
      ASSERT_FALSE(seg[i] == 0xff && seg[i + 1] > 0x8f) << "at " << i;
    }
    EXPECT_NE(seg[len - 1], 0xff);
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const size_t i = size_t(y) * c.w + x;
        const bool was = (mag[i] >> c.shift) != 0;
        if (was) {
          EXPECT_EQ(rs.sigprop[i], 1);
        } else if (!((mag[i] >> (c.shift - 1)) & 1)) {
          EXPECT_EQ(rs.sigprop[i], 0);
        } else if (rs.sigprop[i] == 2) {
          bool nb = false;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int xx = x + dx, yy = y + dy;
              if ((dx || dy) && xx >= 0 && yy >= 0 && xx < c.w && yy < c.h && rs.sigprop[size_t(yy) * c.w + xx])
                nb = true;
            }
          EXPECT_TRUE(nb) << x << "," << y;
        }
      }
    }
    if (c.kind == 1) {
      // Every sample after the first: a one for its significance and one
      // for its sign, so every byte is 0xFF or follows one.
      EXPECT_EQ(std::count(rs.sigprop, rs.sigprop + n, 2), long(n - 1));
      EXPECT_GE(rs.splen, long(2 * (n - 1) / 8));
    }
  }
  // Too large a block, or no plane below the cleanup pass's.
  std::vector<uint32_t> mag(4096 * 2, 1);
  std::vector<uint8_t> neg(4096 * 2, 0);
  jpc_htenc_refsizes rs{};
  EXPECT_EQ(jpc_htenc_refine(scratch, mag.data(), neg.data(), 128, 64, 2, seg.data(), seg.size(), &rs), -1);
  EXPECT_EQ(jpc_htenc_refine(scratch, mag.data(), neg.data(), 8, 8, 0, seg.data(), seg.size(), &rs), -1);
}

// The coder's table called directly, one scratch serving blocks of falling
// and rising sizes (as a thread's does), codes each block as the tile's
// tier-1 does; and a block so coded decodes through the table to its
// coefficients.
TEST_F(T1Enc, CoderTableWithSharedScratchMatchesTileCoding) {
  std::mt19937 rng(29);
  const struct {
    int w, h;
  } sizes[] = {{64, 64}, {5, 3}, {32, 8}, {1, 37}, {64, 64}, {13, 7}};
  jpc_t1enc_scratch_t scratch;
  jpc_t1dec_scratch_t dscratch;
  for (const int style : {0, JPC_COX_LAZY | JPC_COX_TERMALL, JPC_COX_VSC | JPC_COX_SEGSYM | JPC_COX_RESET}) {
    for (const auto &sz : sizes) {
      SCOPED_TRACE(testing::Message() << "style " << style << ", " << sz.w << "x" << sz.h);
      const Block b = random_block(rng, sz.w, sz.h, 16);
      const int orient = static_cast<int>(rng() % 4);
      EncTree want(b, style, orient, 1);
      ASSERT_EQ(want.code(), 0);
      EncTree t(b, style, orient, 1);
      t.cblk.numbps = jpc_enc_cblknumbps(t.cblk.data);
      const jpc_blkenc_t job{&t.cblk,          style, orient, false, true, t.tcmpt.synweight, t.band.synweight,
                             t.band.absstep, &scratch};
      ASSERT_EQ(jpc_blkcoder_for(style)->encode(&job), 0);
      ASSERT_EQ(t.bytes(), want.bytes());
      ASSERT_EQ(t.cblk.numpasses, want.cblk.numpasses);
      for (int k = 0; k < t.cblk.numpasses; ++k) {
        EXPECT_EQ(t.cblk.passes[k].end, want.cblk.passes[k].end) << "pass " << k;
        EXPECT_EQ(t.cblk.passes[k].term, want.cblk.passes[k].term) << "pass " << k;
        EXPECT_EQ(t.cblk.passes[k].cumwmsedec, want.cblk.passes[k].cumwmsedec) << "pass " << k;
      }

      t.cblk.numimsbs = 1;
      DecBlock d(t, t.bytes(), t.cblk.numpasses);
      const jpc_blkdec_t djob{&d.cblk, style, orient, d.band.numbps, 0, 0, 1, -1, &dscratch};
      ASSERT_EQ(jpc_blkcoder_for(style)->decode(&djob), 0);
      EXPECT_EQ(d.cblk.segs.head, nullptr);
      for (int y = 0; y < sz.h; ++y)
        for (int x = 0; x < sz.w; ++x) ASSERT_EQ(lorq_matrix_get(d.cblk.data, y, x), b.at(x, y)) << x << "," << y;
    }
  }
}

// The pass coders of the interface, driven pass by pass over the data
// matrix (with fraction bits) and a state matrix of the block's shape plus a
// border, write the same bytes and distortion reductions as the block coder.
TEST_F(T1Enc, PassCodersMatchBlockCoder) {
  std::mt19937 rng(17);
  const struct {
    int w, h;
  } sizes[] = {{64, 64}, {13, 7}, {5, 3}, {1, 37}, {32, 6}};
  for (const int style : {0, JPC_COX_VSC, JPC_COX_VSC | JPC_COX_SEGSYM, JPC_COX_RESET | JPC_COX_TERMALL | JPC_COX_PTERM,
                          JPC_COX_LAZY, JPC_COX_LAZY | JPC_COX_VSC | JPC_COX_TERMALL}) {
    for (const auto &sz : sizes) {
      SCOPED_TRACE(testing::Message() << "style " << style << ", " << sz.w << "x" << sz.h);
      const Block b = random_block(rng, sz.w, sz.h, 14);
      const int orient = static_cast<int>(rng() % 4);
      EncTree t(b, style, orient, 0, &rng);
      ASSERT_EQ(t.code(), 0);
      const Bytes want = t.bytes();

      const bool lazy = style & JPC_COX_LAZY;
      const bool termall = style & JPC_COX_TERMALL;
      const bool vc = style & JPC_COX_VSC;
      const int n = t.cblk.numpasses;
      lorq_matrix_t *flags = lorq_matrix_create(sz.h + 2, sz.w + 2);
      lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
      jpc_mqenc_t *mq = jpc_mqenc_create(JPC_NUMCTXS, s);
      jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
      jpc_bitstream_t *bs = nullptr;
      int p = t.cblk.numbps - 1;
      for (int k = 0; k < n; ++k) {
        const bool raw = JPC_SEGTYPE(k, 0, lazy) == JPC_SEG_RAW;
        const bool term = JPC_ISTERMINATED(k, 0, n, termall, lazy);
        const int kind = !term ? JPC_T1ENC_NOTERM : (style & JPC_COX_PTERM) ? JPC_T1ENC_PTERM : JPC_T1ENC_TERM;
        if (raw && !bs) bs = jpc_bitstream_sopen(s, "w");
        int64_t d = -1;
        int ret;
        switch (JPC_PASSTYPE(k)) {
          case JPC_SIGPASS:
            ret = raw ? jpc_encrawsigpass(bs, p, vc, flags, t.cblk.data, kind, &d)
                      : jpc_encsigpass(mq, p, orient, vc, flags, t.cblk.data, kind, &d);
            break;
          case JPC_REFPASS:
            ret = raw ? jpc_encrawrefpass(bs, p, vc, flags, t.cblk.data, kind, &d)
                      : jpc_encrefpass(mq, p, vc, flags, t.cblk.data, kind, &d);
            break;
          default:
            ret = jpc_encclnpass(mq, p, orient, vc, style & JPC_COX_SEGSYM, flags, t.cblk.data, kind, &d);
            --p;
            break;
        }
        ASSERT_EQ(ret, 0) << "pass " << k;
        EXPECT_EQ(d, t.cblk.passes[k].nmsedec) << "pass " << k;
        if (!raw) {
          if (term) jpc_mqenc_init(mq);
          if (style & JPC_COX_RESET) jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
        } else if (term) {
          if (jpc_bitstream_pending(bs)) jpc_bitstream_outalign(bs, 0x2a);
          jpc_bitstream_close(bs);
          bs = nullptr;
        }
      }
      if (bs) jpc_bitstream_close(bs);
      EXPECT_EQ(stream_bytes(s), want);
      jpc_mqenc_destroy(mq);
      lorq_stream_close(s);
      lorq_matrix_destroy(flags);
    }
  }
}

// A stream that refuses every byte makes each pass coder fail.
TEST_F(T1Enc, PassCodersReportRefusedWrites) {
  std::mt19937 rng(13);
  const Block b = random_block(rng, 32, 32, 8);
  EncTree t(b, 0, 0, 0);
  const int top = jpc_enc_cblknumbps(t.cblk.data) - 1;
  ASSERT_GE(top, 2);
  lorq_matrix_t *flags = lorq_matrix_create(34, 34);
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  lorq_stream_setrwlimit(s, 0);
  jpc_mqenc_t *mq = jpc_mqenc_create(JPC_NUMCTXS, s);
  jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
  int64_t d = 0;
  EXPECT_EQ(jpc_encclnpass(mq, top, 0, 0, 0, flags, t.cblk.data, JPC_T1ENC_TERM, &d), -1);
  EXPECT_GT(d, 0);
  jpc_mqenc_init(mq);
  EXPECT_EQ(jpc_encsigpass(mq, top - 1, 0, 0, flags, t.cblk.data, JPC_T1ENC_PTERM, &d), -1);
  jpc_mqenc_init(mq);
  EXPECT_EQ(jpc_encrefpass(mq, top - 1, 0, flags, t.cblk.data, JPC_T1ENC_TERM, &d), -1);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  EXPECT_EQ(jpc_encrawsigpass(bs, top - 2, 0, flags, t.cblk.data, JPC_T1ENC_TERM, &d), -1);
  EXPECT_EQ(jpc_encrawrefpass(bs, top - 2, 0, flags, t.cblk.data, JPC_T1ENC_TERM, &d), -1);
  jpc_bitstream_close(bs);
  jpc_mqenc_destroy(mq);
  lorq_stream_close(s);
  lorq_matrix_destroy(flags);
}

// A state matrix too small for the block, or a bit plane beyond 32-bit
// magnitudes, is refused before anything is coded.
TEST_F(T1Enc, PassCodersRefuseBadArguments) {
  std::mt19937 rng(19);
  const Block b = random_block(rng, 16, 9, 8);
  EncTree t(b, 0, 0, 0);
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *mq = jpc_mqenc_create(JPC_NUMCTXS, s);
  jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  lorq_matrix_t *narrow = lorq_matrix_create(11, 17);  // one column short
  lorq_matrix_t *low = lorq_matrix_create(4, 18);      // 3 stripes need 5 rows
  lorq_matrix_t *fits = lorq_matrix_create(5, 18);
  int64_t d = 0;
  for (lorq_matrix_t *f : {narrow, low}) {
    EXPECT_EQ(jpc_encclnpass(mq, 2, 0, 0, 0, f, t.cblk.data, JPC_T1ENC_NOTERM, &d), -1);
    EXPECT_EQ(jpc_encsigpass(mq, 1, 0, 0, f, t.cblk.data, JPC_T1ENC_NOTERM, &d), -1);
    EXPECT_EQ(jpc_encrefpass(mq, 1, 0, f, t.cblk.data, JPC_T1ENC_NOTERM, &d), -1);
    EXPECT_EQ(jpc_encrawsigpass(bs, 0, 0, f, t.cblk.data, JPC_T1ENC_NOTERM, &d), -1);
    EXPECT_EQ(jpc_encrawrefpass(bs, 0, 0, f, t.cblk.data, JPC_T1ENC_NOTERM, &d), -1);
  }
  EXPECT_EQ(jpc_encclnpass(mq, 26, 0, 0, 0, fits, t.cblk.data, JPC_T1ENC_NOTERM, &d), -1);
  EXPECT_EQ(jpc_encsigpass(mq, -1, 0, 0, fits, t.cblk.data, JPC_T1ENC_NOTERM, &d), -1);
  EXPECT_EQ(lorq_stream_tell(s), 0);
  EXPECT_EQ(jpc_encclnpass(mq, 2, 0, 0, 0, fits, t.cblk.data, JPC_T1ENC_TERM, &d), 0);
  jpc_bitstream_close(bs);
  jpc_mqenc_destroy(mq);
  lorq_stream_close(s);
  for (lorq_matrix_t *f : {narrow, low, fits}) lorq_matrix_destroy(f);
}

TEST_F(T1Enc, GetTheByteKeepsPosition) {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(lorq_stream_putc(s, i & 0xff), i & 0xff);
  EXPECT_EQ(jpc_t1enc_getthebyte(s, 0), 0);
  EXPECT_EQ(jpc_t1enc_getthebyte(s, 257), 1);
  EXPECT_EQ(jpc_t1enc_getthebyte(s, 300), -1);
  EXPECT_EQ(lorq_stream_tell(s), 300);
  ASSERT_EQ(lorq_stream_putc(s, 0xab), 0xab);
  EXPECT_EQ(jpc_t1enc_getthebyte(s, 300), 0xab);
  lorq_stream_close(s);
}

}  // namespace
