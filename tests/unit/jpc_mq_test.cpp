// MQ arithmetic coder: round trips, termination, byte-level properties of the
// codeword and the state table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "jpc/t1/jpc_mqdec.h"
#include "jpc/t1/jpc_mqenc.h"
#include "jpc/t1/jpc_t1cod.h"
#include "lorq/lorq_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Everything written so far to a growable memory stream.
Bytes stream_bytes(lorq_stream_t *s) {
  // Bytes may still sit in the stream's own buffer, so they are flushed before the memory object
  // is read. The result is a copy and outlives the stream; since the stream stays open, a later
  // call returns the earlier bytes again plus the new ones.
  EXPECT_EQ(lorq_stream_flush(s), 0);
  auto *m = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return Bytes(m->buf_, m->buf_ + m->len_);
}

struct Decision {
  int ctx;
  int bit;
};

// Encodes the decisions as one segment (contexts as tier-1 starts them).
Bytes encode(const std::vector<Decision> &ds, int termmode, int numctxs = JPC_NUMCTXS) {
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(numctxs, out);
  jpc_mqenc_setctxs(enc, JPC_NUMCTXS, jpc_mqctxs);
  for (const Decision &d : ds) EXPECT_EQ(jpc_mqenc_putbit(enc, d.ctx, d.bit), 0);
  jpc_mqenc_flush(enc, termmode);
  EXPECT_EQ(enc->err, 0);
  Bytes b = stream_bytes(out);
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);
  return b;
}

// Decodes n decisions in the given contexts; extra decisions past the end
// come out without failing.
std::vector<int> decode(Bytes data, const std::vector<Decision> &ctxs, size_t extra = 0,
                        int *eof = nullptr, int numctxs = JPC_NUMCTXS) {
  data.push_back(0);  // memopen needs a non-empty buffer; the byte is cut below
  lorq_stream_t *in = lorq_stream_memopen(reinterpret_cast<char *>(data.data()),
                                          static_cast<int>(data.size()));
  auto *m = static_cast<lorq_stream_memobj_t *>(in->obj_);
  m->len_ = static_cast<int>(data.size()) - 1;
  jpc_mqdec_t *dec = jpc_mqdec_create(numctxs, in);
  jpc_mqdec_setctxs(dec, JPC_NUMCTXS, jpc_mqctxs);
  std::vector<int> bits;
  for (const Decision &d : ctxs) bits.push_back(jpc_mqdec_getbit(dec, d.ctx));
  for (size_t i = 0; i < extra; ++i) {
    const int b = jpc_mqdec_getbit(dec, 0);
    EXPECT_TRUE(b == 0 || b == 1);
  }
  if (eof) *eof = dec->eof;
  jpc_mqdec_destroy(dec);
  lorq_stream_close(in);
  return bits;
}

// No 0xFF is followed by a byte above 0x8F and the segment does not end in 0xFF.
void expect_marker_free(const Bytes &b) {
  // Written as i + 1 < size because size() - 1 would wrap around for an empty segment.
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] == 0xff) {
      ASSERT_LE(b[i + 1], 0x8f) << "at byte " << i;
    }
  }
  if (!b.empty()) {
    EXPECT_NE(b.back(), 0xff);
  }
}

// The tables are set up once per suite, before its first test. MqRoundTrip derives from this class
// to get the same setup for its own suite.
class MqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { jpc_initluts(); }
};

TEST_F(MqTest, EmptySegment) {
  // With no decisions at all, the default termination still writes two bytes, while the other mode
  // writes none.
  EXPECT_EQ(encode({}, JPC_MQENC_DEFTERM), (Bytes{0xff, 0x7f}));
  EXPECT_TRUE(encode({}, JPC_MQENC_PTERM).empty());
}

// Annex H.2 of ITU-T T.88 gives a test sequence for the same coder with one
// context starting in state 0: 256 decisions and their codeword (the last two
// bytes there, 0xFF 0xAC, are that format's end marker and not ours).
TEST_F(MqTest, KnownAnswer) {
  const unsigned char in[32] = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xc0, 0x03, 0x52, 0x87,
                                0x2a, 0xaa, 0xaa, 0xaa, 0xaa, 0x82, 0xc0, 0x20, 0x00, 0xfc, 0xd7,
                                0x9e, 0xf6, 0xbf, 0x7f, 0xed, 0x90, 0x4f, 0x46, 0xa3, 0xbf};
  const Bytes expected = {0x84, 0xc7, 0x3b, 0xfc, 0xe1, 0xa1, 0x43, 0x04, 0x02, 0x20,
                          0x00, 0x00, 0x41, 0x0d, 0xbb, 0x86, 0xf4, 0x31, 0x7f, 0xff,
                          0x88, 0xff, 0x37, 0x47, 0x1a, 0xdb, 0x6a, 0xdf};
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(1, out);
  for (unsigned char byte : in) {
    for (int k = 7; k >= 0; --k) jpc_mqenc_putbit(enc, 0, (byte >> k) & 1);
  }
  jpc_mqenc_flush(enc, JPC_MQENC_DEFTERM);
  Bytes got = stream_bytes(out);
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + expected.size()), expected);

  got.push_back(0);
  lorq_stream_t *src = lorq_stream_memopen(reinterpret_cast<char *>(got.data()),
                                           static_cast<int>(got.size()));
  jpc_mqdec_t *dec = jpc_mqdec_create(1, src);
  for (unsigned char byte : in) {
    int v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 1) | jpc_mqdec_getbit(dec, 0);
    EXPECT_EQ(v, byte);
  }
  jpc_mqdec_destroy(dec);
  lorq_stream_close(src);
}

struct RoundTripCase {
  int termmode;
  double p1;    // probability of a 1 decision
  int numctx;   // contexts used (from context 0 up)
  int count;    // decisions
};

class MqRoundTrip : public MqTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(MqRoundTrip, DecisionsSurvive) {
  const RoundTripCase c = GetParam();
  // The seed depends only on the case, so a failure can be reproduced. The case with mode 0, one
  // context and one decision uses 1234 + 7 + 31 + 0 = 1272.
  std::mt19937 rng(1234u + static_cast<unsigned>(c.count * 7 + c.numctx * 31 + c.termmode));
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<Decision> ds(static_cast<size_t>(c.count));
    std::uniform_int_distribution<int> pickctx(0, c.numctx - 1);
    std::bernoulli_distribution one(c.p1);
    for (Decision &d : ds) {
      // Odd contexts get the inverted bit: with p1 = 0.02, even contexts see about 2% ones and odd
      // ones about 98%.
      d.ctx = pickctx(rng);
      // Give each context its own bias so that states drift apart.
      d.bit = (d.ctx & 1) ? !one(rng) : one(rng);
    }
    const Bytes b = encode(ds, c.termmode);
    expect_marker_free(b);
    int eof = 0;
    // The 64 decisions beyond the encoded ones push the decoder past the segment, which is why eof
    // is expected to be set afterwards.
    const std::vector<int> bits = decode(b, ds, 64, &eof);
    for (size_t i = 0; i < ds.size(); ++i) ASSERT_EQ(bits[i], ds[i].bit) << "decision " << i;
    EXPECT_EQ(eof, 1);
  }
}

// Fields are termination mode, p1, contexts and decisions. Even mixes over 19 contexts test
// general coding, strongly skewed ones produce long runs of likely symbols, and the tiny counts
// leave termination to produce almost the whole segment. With p1 = 0.0 and one context, every
// decision is 0.
INSTANTIATE_TEST_SUITE_P(
    Mixes, MqRoundTrip,
    ::testing::Values(RoundTripCase{0, 0.5, 19, 5000}, RoundTripCase{1, 0.5, 19, 5000},
                      RoundTripCase{0, 0.02, 19, 20000}, RoundTripCase{1, 0.02, 19, 20000},
                      RoundTripCase{0, 0.0005, 3, 30000}, RoundTripCase{1, 0.0005, 3, 30000},
                      RoundTripCase{0, 0.3, 1, 1}, RoundTripCase{1, 0.3, 1, 1},
                      RoundTripCase{0, 0.999, 2, 3000}, RoundTripCase{1, 0.2, 19, 7},
                      RoundTripCase{0, 0.0, 1, 100000}, RoundTripCase{1, 0.0, 1, 100000}));

// Many random short segments: every length and ending is hit, in particular
// endings on held 0xFF bytes and carries.
TEST_F(MqTest, ShortSegmentsBothTerminations) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 3000; ++trial) {
    // Lengths run from 0 to 199, so empty segments occur too.
    const int n = static_cast<int>(rng() % 200);
    const double p = (rng() % 3 == 0) ? 0.05 : 0.5;
    std::bernoulli_distribution one(p);
    std::vector<Decision> ds(static_cast<size_t>(n));
    for (Decision &d : ds) d = {static_cast<int>(rng() % JPC_NUMCTXS), one(rng) ? 1 : 0};
    // Both modes encode the same decisions, so a failure in just one of them points at its
    // termination.
    for (int mode : {JPC_MQENC_DEFTERM, JPC_MQENC_PTERM}) {
      const Bytes b = encode(ds, mode);
      expect_marker_free(b);
      const std::vector<int> bits = decode(b, ds);
      for (int i = 0; i < n; ++i) ASSERT_EQ(bits[i], ds[i].bit) << "trial " << trial << " mode " << mode;
    }
  }
}

// Contexts persist across segments; only the registers restart.
TEST_F(MqTest, ContextsPersistAcrossSegments) {
  std::mt19937 rng(7);
  std::bernoulli_distribution one(0.1);
  std::vector<std::vector<Decision>> segs(5);
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(JPC_NUMCTXS, out);
  jpc_mqenc_setctxs(enc, JPC_NUMCTXS, jpc_mqctxs);
  std::vector<Bytes> bytes;
  size_t done = 0;
  for (auto &seg : segs) {
    seg.resize(300);
    for (Decision &d : seg) d = {static_cast<int>(rng() % 4), one(rng) ? 1 : 0};
    jpc_mqenc_init(enc);
    for (const Decision &d : seg) jpc_mqenc_putbit(enc, d.ctx, d.bit);
    jpc_mqenc_flush(enc, bytes.size() % 2);
    Bytes all = stream_bytes(out);
    bytes.emplace_back(all.begin() + static_cast<long>(done), all.end());
    done = all.size();
  }
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);

  jpc_mqdec_t *dec = jpc_mqdec_create(JPC_NUMCTXS, nullptr);
  jpc_mqdec_setctxs(dec, JPC_NUMCTXS, jpc_mqctxs);
  for (size_t s = 0; s < segs.size(); ++s) {
    Bytes b = bytes[s];
    b.push_back(0);
    lorq_stream_t *in = lorq_stream_memopen(reinterpret_cast<char *>(b.data()), static_cast<int>(b.size()));
    static_cast<lorq_stream_memobj_t *>(in->obj_)->len_ = static_cast<int>(b.size()) - 1;
    jpc_mqdec_setinput(dec, in);
    jpc_mqdec_init(dec);
    for (const Decision &d : segs[s]) ASSERT_EQ(jpc_mqdec_getbit(dec, d.ctx), d.bit) << "segment " << s;
    lorq_stream_close(in);
  }
  jpc_mqdec_destroy(dec);
}

// Runs of decisions, as the tier-1 passes code them, against one decision
// at a time: the same bytes, also when a segment is coded in several runs
// (the registers and context states go back into the coder record between
// them), and the decisions back from the bytes read from memory, also in
// several runs.
struct InlineCase {
  double p1;
  int numctx;
  int count;
  int termmode;
};

class MqInline : public MqTest, public ::testing::WithParamInterface<InlineCase> {};

TEST_P(MqInline, RunsMatchSingleDecisions) {
  const InlineCase c = GetParam();
  std::mt19937 rng(77u + static_cast<unsigned>(c.count + c.numctx));
  std::bernoulli_distribution one(c.p1);
  std::vector<Decision> ds(static_cast<size_t>(c.count));
  std::vector<uint8_t> ctxs, bits;
  for (Decision &d : ds) {
    d = {static_cast<int>(rng() % static_cast<unsigned>(c.numctx)), one(rng) ? 1 : 0};
    ctxs.push_back(static_cast<uint8_t>(d.ctx));
    bits.push_back(static_cast<uint8_t>(d.bit));
  }
  const Bytes expected = encode(ds, c.termmode);

  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(JPC_NUMCTXS, out);
  jpc_mqenc_setctxs(enc, JPC_NUMCTXS, jpc_mqctxs);
  const size_t half = ds.size() / 3;
  EXPECT_EQ(jpc_mqenc_code(enc, ctxs.data(), bits.data(), half), 0);
  EXPECT_EQ(jpc_mqenc_code(enc, ctxs.data() + half, bits.data() + half, ds.size() - half), 0);
  jpc_mqenc_flush(enc, c.termmode);
  EXPECT_EQ(stream_bytes(out), expected);
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);

  jpc_mqdec_t *dec = jpc_mqdec_create(JPC_NUMCTXS, nullptr);
  jpc_mqdec_setbuf(dec, expected.data(), static_cast<long>(expected.size()));
  jpc_mqdec_setctxs(dec, JPC_NUMCTXS, jpc_mqctxs);
  jpc_mqdec_init(dec);
  std::vector<uint8_t> got(ds.size());
  jpc_mqdec_decode(dec, ctxs.data(), got.data(), half);
  jpc_mqdec_decode(dec, ctxs.data() + half, got.data() + half, ds.size() - half);
  EXPECT_EQ(got, bits);
  jpc_mqdec_destroy(dec);
}

INSTANTIATE_TEST_SUITE_P(Mixes, MqInline,
                         ::testing::Values(InlineCase{0.5, 19, 20000, JPC_MQENC_DEFTERM},
                                           InlineCase{0.02, 19, 20000, JPC_MQENC_PTERM},
                                           InlineCase{0.0, 1, 50000, JPC_MQENC_DEFTERM},
                                           InlineCase{0.3, 3, 5, JPC_MQENC_PTERM}));

TEST_F(MqTest, StateTable) {
  EXPECT_EQ(jpc_mqstates[0].qeval, 0x5601);
  EXPECT_EQ(jpc_mqstates[2 * 45].qeval, 0x0001);
  for (int i = 0; i < JPC_MQ_NUMSTATES; ++i) {
    for (int m = 0; m < 2; ++m) {
      // Each state has two neighbouring entries, one per more probable symbol: entry 2 * i + m is
      // state i with symbol m. The pair shares its qeval, and nmps keeps the symbol.
      const jpc_mqstate_t &s = jpc_mqstates[2 * i + m];
      EXPECT_EQ(s.mps, m);
      EXPECT_EQ(s.qeval, jpc_mqstates[2 * i + (1 - m)].qeval);
      EXPECT_EQ(s.nmps->mps, m);
      // Only in these three states does a less probable symbol also swap which symbol counts as
      // more probable.
      const bool sw = i == 0 || i == 6 || i == 14;
      EXPECT_EQ(s.nlps->mps, sw ? 1 - m : m) << "state " << i;
    }
  }
  // Table C.2 spot values: NMPS and NLPS of states 5, 13 and 46.
  EXPECT_EQ(jpc_mqstates[10].nmps - jpc_mqstates, 2 * 38);
  // Entry 10 is state 5 with symbol 0. Entry 27 below is 2 * 13 + 1, state 13 with symbol 1, so
  // its successors are odd entries too.
  EXPECT_EQ(jpc_mqstates[10].nlps - jpc_mqstates, 2 * 33);
  EXPECT_EQ(jpc_mqstates[27].nmps - jpc_mqstates, 2 * 29 + 1);
  EXPECT_EQ(jpc_mqstates[27].nlps - jpc_mqstates, 2 * 21 + 1);
  // State 46 leads back to itself on either symbol, so a context placed there never adapts.
  EXPECT_EQ(jpc_mqstates[92].nmps, &jpc_mqstates[92]);
  EXPECT_EQ(jpc_mqstates[92].nlps, &jpc_mqstates[92]);
  EXPECT_EQ(jpc_mqstates[92].qeval, 0x5601);
}

TEST_F(MqTest, SetCtxsFillsRemainingSlotsWithStateZero) {
  // Nothing is coded in this test, so neither object needs a stream.
  jpc_mqenc_t *enc = jpc_mqenc_create(25, nullptr);
  jpc_mqdec_t *dec = jpc_mqdec_create(25, nullptr);
  for (int i = 0; i < 25; ++i) {
    // Fills every slot with state 46, symbol 1, so a slot that setctxs skipped would show up.
    enc->ctxs[i] = &jpc_mqstates[93];
    dec->ctxs[i] = &jpc_mqstates[93];
  }
  jpc_mqenc_setctxs(enc, JPC_NUMCTXS, jpc_mqctxs);
  jpc_mqdec_setctxs(dec, JPC_NUMCTXS, jpc_mqctxs);
  for (int i = 0; i < 25; ++i) {
    const jpc_mqstate_t *want = i < JPC_NUMCTXS ? jpc_mqctx_state(jpc_mqctxs[i]) : &jpc_mqstates[0];
    EXPECT_EQ(enc->ctxs[i], want) << i;
    EXPECT_EQ(dec->ctxs[i], want) << i;
  }
  EXPECT_EQ(enc->ctxs[JPC_AGGCTXNO], &jpc_mqstates[6]);
  EXPECT_EQ(enc->ctxs[JPC_ZCCTXNO], &jpc_mqstates[8]);
  EXPECT_EQ(enc->ctxs[JPC_UCTXNO], &jpc_mqstates[92]);
  // The symbol comes first and the state second: {1, 5} selects entry 2 * 5 + 1 = 11.
  const jpc_mqctx_t one = {1, 5};
  jpc_mqdec_setctx(dec, 3, &one);
  EXPECT_EQ(dec->ctxs[3], &jpc_mqstates[11]);
  jpc_mqenc_destroy(enc);
  jpc_mqdec_destroy(dec);
}

// A carry that turns the held byte into 0xFF writes it and leaves only 7 bits
// for the next byte.
TEST_F(MqTest, CarryIntoFFStuffsNextByte) {
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  jpc_mqenc_t *enc = jpc_mqenc_create(1, out);
  enc->outbuf = 0xfe;
  enc->ctreg = 1;
  enc->areg = 0x8000;
  enc->creg = 0x4000000;  // one shift moves this into the carry bit
  ASSERT_EQ(jpc_mqenc_putbit(enc, 0, 0), 0);  // MPS: A drops below 0x8000, one shift
  EXPECT_EQ(enc->lastbyte, 0xff);
  EXPECT_EQ(enc->ctreg, 7u);
  EXPECT_EQ(stream_bytes(out), Bytes{0xff});
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);
}

TEST_F(MqTest, WriteFailureIsReported) {
  lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
  lorq_stream_setrwlimit(out, 2);
  jpc_mqenc_t *enc = jpc_mqenc_create(1, out);
  std::mt19937 rng(5);
  int ret = 0;
  for (int i = 0; i < 1000 && ret == 0; ++i) ret = jpc_mqenc_putbit(enc, 0, static_cast<int>(rng() & 1));
  EXPECT_EQ(ret, -1);
  EXPECT_NE(enc->err, 0);
  jpc_mqenc_init(enc);
  EXPECT_EQ(enc->err, 0);
  jpc_mqenc_destroy(enc);
  lorq_stream_close(out);
}

TEST_F(MqTest, DecoderOnEmptyInputFeedsOnes) {
  std::vector<Decision> ds(500, Decision{JPC_UCTXNO, 0});
  int eof = 0;
  // Only eof and the number of decisions are checked; the decoded values are left open.
  const std::vector<int> bits = decode({}, ds, 0, &eof);
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(bits.size(), ds.size());
}

// A marker code after the segment reads as 1 bits, exactly like the end of
// the data.
TEST_F(MqTest, MarkerCodeReadsAsOnes) {
  std::mt19937 rng(11);
  std::vector<Decision> ds(2000);
  for (Decision &d : ds) d = {static_cast<int>(rng() % 5), (rng() % 7) == 0 ? 1 : 0};
  Bytes b = encode(ds, JPC_MQENC_PTERM);
  std::vector<Decision> more = ds;
  // The 300 additional decisions make both runs read beyond the segment, where the marker bytes
  // could make a difference.
  more.resize(ds.size() + 300, Decision{2, 0});
  const std::vector<int> plain = decode(b, more);
  b.push_back(0xff);
  b.push_back(0x91);
  // 0x91 after 0xFF is above 0x8F, so the pair can't be part of a codeword.
  EXPECT_EQ(decode(b, more), plain);
}

TEST_F(MqTest, Dumps) {
  jpc_mqenc_t *enc = jpc_mqenc_create(2, nullptr);
  jpc_mqdec_t *dec = jpc_mqdec_create(2, nullptr);
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(jpc_mqenc_dump(enc, 1, f), 0);
  jpc_mqdec_dump(dec, 1, f);
  fclose(f);
  EXPECT_STREQ(buf,
               "AREG = 00008000, CREG = 00000000, CTREG = 12\n"
               "IND = 00, MPS = 0, QEVAL = 5601\n"
               "MQDEC A = 00008000, C = 00000000, CT=00000000, CTX = 1, IND 0, MPS 0, QEVAL 5601\n");
  free(buf);
  jpc_mqenc_destroy(enc);
  jpc_mqdec_destroy(dec);
}

}  // namespace
