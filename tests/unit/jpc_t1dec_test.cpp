// Tier-1 decoding of code blocks, checked against a small, deliberately plain
// encoder written here: it keeps explicit significance and sign arrays, works
// out every neighbourhood from them, and codes the three passes with the MQ
// encoder or the raw bit writer, segment by segment as the style requires.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "jpc/jpc_bs.h"
#include "jpc/jpc_dec.h"
#include "jpc/jpc_mqenc.h"
#include "jpc/jpc_t1cod.h"
#include "jpc/jpc_t1dec.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes stream_bytes(lorq_stream_t *s) {
  EXPECT_EQ(lorq_stream_flush(s), 0);
  auto *m = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return Bytes(m->buf_, m->buf_ + m->len_);
}

struct EncSeg {
  int passno = 0;
  int numpasses = 0;
  int type = JPC_SEG_MQ;
  Bytes bytes;
};

constexpr int kNoPlane = 99;

struct Encoded {
  int top = -1;       // most significant bit plane of the block
  int numpasses = 0;
  std::vector<EncSeg> segs;
  // After each pass: for every sample, the lowest bit plane coded so far
  // (kNoPlane while the sample is insignificant).
  std::vector<std::vector<int>> lowplane;
};

struct Block {
  int w = 0;
  int h = 0;
  std::vector<int32_t> v;  // row-major coefficients
  int32_t at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

class MiniEncoder {
 public:
  MiniEncoder(const Block &b, int orient, int style, bool badsegsym = false)
      : b_(b), orient_(orient), style_(style), badsegsym_(badsegsym),
        n_(static_cast<size_t>(b.w) * b.h), sig_(n_), visit_(n_), refined_(n_), low_(n_, kNoPlane) {}

  Encoded run() {
    Encoded e;
    uint32_t maxmag = 0;
    for (int32_t v : b_.v) maxmag = std::max(maxmag, mag(v));
    if (!maxmag) return e;
    e.top = 31 - __builtin_clz(maxmag);
    e.numpasses = 3 * (e.top + 1) - 2;
    const bool lazy = style_ & JPC_COX_LAZY;
    const bool termall = style_ & JPC_COX_TERMALL;
    const bool pterm = style_ & JPC_COX_PTERM;
    lorq_stream_t *out = nullptr;
    jpc_mqenc_t *mq = jpc_mqenc_create(JPC_NUMCTXS, nullptr);
    jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
    int segend = 0;
    for (int pass = 0; pass < e.numpasses; ++pass) {
      if (pass == segend) {
        EncSeg s;
        s.passno = pass;
        s.numpasses = JPC_SEGPASSCNT(pass, 0, e.numpasses, lazy, termall);
        s.type = JPC_SEGTYPE(pass, 0, lazy);
        segend = pass + s.numpasses;
        e.segs.push_back(s);
        out = lorq_stream_memopen(nullptr, 0);
        if (s.type == JPC_SEG_MQ) {
          mq->out = out;
          jpc_mqenc_init(mq);
          mq_ = mq;
          bs_ = nullptr;
        } else {
          bs_ = jpc_bitstream_sopen(out, "w");
          mq_ = nullptr;
        }
      }
      const int p = e.top - (pass + 2) / 3;
      switch (JPC_PASSTYPE(pass)) {
        case JPC_SIGPASS: sigpass(p); break;
        case JPC_REFPASS: refpass(p); break;
        default: clnpass(p); break;
      }
      if (style_ & JPC_COX_RESET) jpc_mqenc_setctxs(mq, JPC_NUMCTXS, jpc_mqctxs);
      e.lowplane.push_back(low_);
      if (pass + 1 == segend) {
        if (mq_) {
          jpc_mqenc_flush(mq_, pterm ? JPC_MQENC_PTERM : JPC_MQENC_DEFTERM);
          EXPECT_EQ(mq_->err, 0);
        } else {
          EXPECT_EQ(jpc_bitstream_outalign(bs_, pterm ? 0x2a : 0), 0);
          jpc_bitstream_close(bs_);
          bs_ = nullptr;
        }
        e.segs.back().bytes = stream_bytes(out);
        lorq_stream_close(out);
      }
    }
    jpc_mqenc_destroy(mq);
    return e;
  }

 private:
  static uint32_t mag(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }
  size_t idx(int x, int y) const { return static_cast<size_t>(y) * b_.w + x; }

  bool nbsig(int x, int y, int dx, int dy) const {
    // In vertically causal mode the last row of a stripe ignores the stripe
    // below.
    if (dy == 1 && (style_ & JPC_COX_VSC) && y % 4 == 3) return false;
    const int xx = x + dx;
    const int yy = y + dy;
    if (xx < 0 || yy < 0 || xx >= b_.w || yy >= b_.h) return false;
    return sig_[idx(xx, yy)];
  }
  bool nbneg(int x, int y, int dx, int dy) const { return nbsig(x, y, dx, dy) && b_.at(x + dx, y + dy) < 0; }

  int flags(int x, int y) const {
    int f = 0;
    if (nbsig(x, y, 1, -1)) f |= JPC_NESIG;
    if (nbsig(x, y, 1, 1)) f |= JPC_SESIG;
    if (nbsig(x, y, -1, 1)) f |= JPC_SWSIG;
    if (nbsig(x, y, -1, -1)) f |= JPC_NWSIG;
    if (nbsig(x, y, 0, -1)) f |= JPC_NSIG;
    if (nbsig(x, y, 1, 0)) f |= JPC_ESIG;
    if (nbsig(x, y, 0, 1)) f |= JPC_SSIG;
    if (nbsig(x, y, -1, 0)) f |= JPC_WSIG;
    if (nbneg(x, y, 0, -1)) f |= JPC_NSGN;
    if (nbneg(x, y, 1, 0)) f |= JPC_ESGN;
    if (nbneg(x, y, 0, 1)) f |= JPC_SSGN;
    if (nbneg(x, y, -1, 0)) f |= JPC_WSGN;
    return f;
  }

  void code(int ctx, int bit) {
    if (mq_) {
      jpc_mqenc_setcurctx(mq_, ctx);
      EXPECT_EQ(jpc_mqenc_putbit(mq_, bit), 0);
    } else {
      jpc_bitstream_putbit(bs_, bit);
    }
  }
  void codesign(int x, int y) {
    const int neg = b_.at(x, y) < 0;
    const int i = (flags(x, y) >> 4) & 0xff;
    code(jpc_scctxnolut[i], mq_ ? neg ^ jpc_spblut[i] : neg);
  }
  int bit(int x, int y, int p) const { return (mag(b_.at(x, y)) >> p) & 1; }
  void becomesig(int x, int y, int p) {
    sig_[idx(x, y)] = 1;
    low_[idx(x, y)] = p;
  }

  template <class F>
  void scan(F f) {
    for (int y0 = 0; y0 < b_.h; y0 += 4)
      for (int x = 0; x < b_.w; ++x)
        for (int y = y0; y < std::min(y0 + 4, b_.h); ++y) f(x, y);
  }

  void sigpass(int p) {
    scan([&](int x, int y) {
      const int f = flags(x, y);
      if (sig_[idx(x, y)] || !(f & 0xff)) return;
      const int d = bit(x, y, p);
      code(jpc_zcctxnolut[orient_ * 256 + (f & 0xff)], d);
      if (d) {
        codesign(x, y);
        becomesig(x, y, p);
      }
      visit_[idx(x, y)] = 1;
    });
  }

  void refpass(int p) {
    scan([&](int x, int y) {
      if (!sig_[idx(x, y)] || visit_[idx(x, y)]) return;
      const int f = flags(x, y);
      code(jpc_magctxnolut[(refined_[idx(x, y)] ? 2048 : 0) + (f & 0xff)], bit(x, y, p));
      refined_[idx(x, y)] = 1;
      low_[idx(x, y)] = p;
    });
  }

  void clnpass(int p) {
    for (int y0 = 0; y0 < b_.h; y0 += 4) {
      const int n = std::min(4, b_.h - y0);
      for (int x = 0; x < b_.w; ++x) {
        int start = 0;
        bool run = n == 4;
        for (int y = y0; y < y0 + n && run; ++y)
          run = !sig_[idx(x, y)] && !visit_[idx(x, y)] && !(flags(x, y) & 0xff);
        if (run) {
          int r = 0;
          while (r < 4 && !bit(x, y0 + r, p)) ++r;
          if (r == 4) {
            code(JPC_AGGCTXNO, 0);
            continue;
          }
          code(JPC_AGGCTXNO, 1);
          code(JPC_UCTXNO, r >> 1);
          code(JPC_UCTXNO, r & 1);
          codesign(x, y0 + r);
          becomesig(x, y0 + r, p);
          start = r + 1;
        }
        for (int y = y0 + start; y < y0 + n; ++y) {
          if (sig_[idx(x, y)] || visit_[idx(x, y)]) continue;
          const int d = bit(x, y, p);
          code(jpc_zcctxnolut[orient_ * 256 + (flags(x, y) & 0xff)], d);
          if (d) {
            codesign(x, y);
            becomesig(x, y, p);
          }
        }
        for (int y = y0; y < y0 + n; ++y) visit_[idx(x, y)] = 0;
      }
    }
    if (style_ & JPC_COX_SEGSYM) {
      const int sym = badsegsym_ ? 0x6 : 0xa;
      for (int i = 3; i >= 0; --i) code(JPC_UCTXNO, (sym >> i) & 1);
    }
  }

  const Block &b_;
  int orient_;
  int style_;
  bool badsegsym_;
  size_t n_;
  std::vector<uint8_t> sig_, visit_, refined_;
  std::vector<int> low_;
  jpc_mqenc_t *mq_ = nullptr;
  jpc_bitstream_t *bs_ = nullptr;
};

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

  int decode(int maxlyrs = JPC_DEC_MAXLYRS) {
    return jpc_dec_decodecblk(nullptr, &tile, &tcomp, &band, &cblk, 1, maxlyrs);
  }

  int32_t value(int x, int y) const { return lorq_matrix_get(cblk.data, y, x); }
};

Block random_block(std::mt19937 &rng, int w, int h, int maxbits) {
  Block b;
  b.w = w;
  b.h = h;
  b.v.resize(static_cast<size_t>(w) * h);
  std::uniform_int_distribution<int> nbits(1, maxbits);
  std::bernoulli_distribution zero(0.45), neg(0.5);
  for (int32_t &v : b.v) {
    if (zero(rng)) continue;
    const int n = nbits(rng);
    const uint32_t hi = n >= 31 ? 0x7fffffffu : (1u << n) - 1;
    const uint32_t m = std::uniform_int_distribution<uint32_t>(1u << (n - 1), hi)(rng);
    v = neg(rng) ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
  }
  // At least one sample is significant.
  if (std::all_of(b.v.begin(), b.v.end(), [](int32_t v) { return v == 0; })) b.v[0] = 1;
  return b;
}

// Decodes the first numpasses passes of e and compares every sample with what
// those passes determine.
void check_decode(const Block &b, const Encoded &e, int style, int orient, int numpasses, int extra,
                  int roishift) {
  Harness hs(b.w, b.h, style, orient);
  hs.band.roishift = roishift;
  hs.band.numbps = e.top + 1 + extra;
  hs.cblk.numimsbs = roishift + hs.band.numbps - 1 - e.top;
  hs.ccp.roishift = static_cast<uint8_t>(roishift);
  hs.add_passes(e, numpasses);
  ASSERT_EQ(hs.decode(), 0);
  EXPECT_EQ(hs.cblk.segs.head, nullptr);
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
// pass alone) give the mid-interval values of the bits they carry.
TEST_P(T1DecStyle, RoundTripsThroughMiniEncoder) {
  const int style = GetParam();
  const struct {
    int w, h;
  } sizes[] = {{4, 4}, {64, 64}, {32, 8}, {8, 32}, {1, 37}, {37, 1}, {13, 7}, {5, 3}, {3, 6}, {16, 2}};
  std::mt19937 rng(1000 + style);
  testing::internal::CaptureStderr();
  for (const auto &sz : sizes) {
    for (int rep = 0; rep < 2; ++rep) {
      const int orient = static_cast<int>(rng() % 4);
      const int maxbits = rep == 0 ? 12 : 31;
      const Block b = random_block(rng, sz.w, sz.h, maxbits);
      const Encoded e = MiniEncoder(b, orient, style).run();
      SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " orient " << orient << " bits " << maxbits);
      check_decode(b, e, style, orient, e.numpasses, static_cast<int>(rng() % 3), 0);
      check_decode(b, e, style, orient, 1, 0, 0);
      check_decode(b, e, style, orient, 1 + static_cast<int>(rng() % e.numpasses), 1, 0);
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The encoder's own segments carry good termination and symbols: only
  // truncated raw segments may leave a fill that is not the pattern.
  EXPECT_EQ(err.find("segmentation"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Styles, T1DecStyle,
    ::testing::Values(0, JPC_COX_LAZY, JPC_COX_RESET, JPC_COX_TERMALL, JPC_COX_VSC, JPC_COX_PTERM,
                      JPC_COX_SEGSYM, JPC_COX_LAZY | JPC_COX_TERMALL, JPC_COX_LAZY | JPC_COX_PTERM,
                      JPC_COX_LAZY | JPC_COX_RESET | JPC_COX_VSC, JPC_COX_TERMALL | JPC_COX_PTERM | JPC_COX_SEGSYM,
                      0x3f),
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

// Random bytes, pass counts, styles, bit-plane numbers and missing streams
// decode to something without failing and without touching memory outside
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
      hs.add_seg(bytes, pass, got, n, JPC_SEGTYPE(pass, 0, lazy), 0, rng() % 10 == 0);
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
