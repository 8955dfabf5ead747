// Bit streams: stuffing after 0xFF, alignment, fill checks, end of data and
// random round trips.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "lorq/lorq_stream.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A growable memory stream and its contents.
struct MemStream {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  MemStream() = default;
  explicit MemStream(const Bytes &data) {
    if (!data.empty()) lorq_stream_write(s, data.data(), static_cast<int>(data.size()));
    lorq_stream_rewind(s);
  }
  ~MemStream() { lorq_stream_close(s); }
  Bytes bytes() {
    lorq_stream_flush(s);
    auto *mo = static_cast<lorq_stream_memobj_t *>(s->obj_);
    return Bytes(mo->buf_, mo->buf_ + mo->len_);
  }
};

Bytes write_bits(const std::vector<int> &bits, int filldata = 0) {
  MemStream ms;
  jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "w");
  for (int b : bits) EXPECT_EQ(jpc_bitstream_putbit(bs, b), b);
  EXPECT_EQ(jpc_bitstream_outalign(bs, filldata), 0);
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
  return ms.bytes();
}

TEST(JpcBitstream, WriterStuffsAfterFF) {
  // Eight 1 bits, then a ninth: 0xFF, then a byte with top bit 0 and the
  // ninth bit next.
  EXPECT_EQ(write_bits({1, 1, 1, 1, 1, 1, 1, 1, 1}), (Bytes{0xff, 0x40}));
  EXPECT_EQ(write_bits({1, 1, 1, 1, 1, 1, 1, 1, 0}), (Bytes{0xff, 0x00}));
  // A completed 0xFF is followed by a whole stuffed byte on alignment.
  EXPECT_EQ(write_bits(std::vector<int>(8, 1)), (Bytes{0xff, 0x00}));
  EXPECT_EQ(write_bits(std::vector<int>(8, 1), 0x2a), (Bytes{0xff, 0x2a}));
  // Nothing pending: alignment writes nothing.
  EXPECT_EQ(write_bits({}), Bytes{});
  // Partial byte: fill bits come from the top of the 7-bit pattern.
  EXPECT_EQ(write_bits({1, 1, 1, 1, 1}, 0x2a), (Bytes{0xfa}));
  EXPECT_EQ(write_bits({1}, 0x2a), (Bytes{0xaa}));
  // Fifteen ones span 0xFF and a seven-bit stuffed byte.
  EXPECT_EQ(write_bits(std::vector<int>(15, 1)), (Bytes{0xff, 0x7f}));
}

TEST(JpcBitstream, WriterStateQueries) {
  MemStream ms;
  jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "w+");
  EXPECT_EQ(bs->openmode_, JPC_BITSTREAM_WRITE);
  EXPECT_EQ(jpc_bitstream_pending(bs), 0);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 0);
  EXPECT_EQ(jpc_bitstream_putbits(bs, 3, 5), 0);
  EXPECT_EQ(jpc_bitstream_pending(bs), 1);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 1);
  EXPECT_EQ(jpc_bitstream_align(bs), 0);
  EXPECT_EQ(jpc_bitstream_pending(bs), 0);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 0);
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
  EXPECT_EQ(ms.bytes(), (Bytes{0xa0}));

  MemStream rs(Bytes{0x00});
  bs = jpc_bitstream_sopen(rs.s, "r+");
  EXPECT_EQ(bs->openmode_, JPC_BITSTREAM_READ);
  EXPECT_EQ(jpc_bitstream_pending(bs), -1);
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
}

TEST(JpcBitstream, ReaderDropsStuffedBit) {
  MemStream ms(Bytes{0xff, 0x7f, 0x00});
  jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "r");
  for (int i = 0; i < 15; ++i) EXPECT_EQ(jpc_bitstream_getbit(bs), 1) << i;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(jpc_bitstream_getbit_func(bs), 0) << i;
  EXPECT_FALSE(jpc_bitstream_eof(bs));
  // Past the end every bit is 1 and the end-of-data flag stays set.
  EXPECT_EQ(jpc_bitstream_getbits(bs, 20), (1L << 20) - 1);
  EXPECT_TRUE(jpc_bitstream_eof(bs));
  EXPECT_EQ(jpc_bitstream_getbits(bs, 31), (1L << 31) - 1);
  EXPECT_TRUE(jpc_bitstream_eof(bs));
  EXPECT_EQ(jpc_bitstream_close(bs), 0);
}

TEST(JpcBitstream, ReaderNeverReadsAhead) {
  MemStream ms(Bytes{0xff, 0x12, 0x34, 0x56});
  jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "r");
  EXPECT_EQ(jpc_bitstream_getbits(bs, 8), 0xff);
  EXPECT_EQ(lorq_stream_tell(ms.s), 1);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 1);  // the stuffed byte must be skipped
  EXPECT_EQ(jpc_bitstream_inalign(bs, 0, 0), 0);
  EXPECT_EQ(lorq_stream_tell(ms.s), 2);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 0);
  EXPECT_EQ(jpc_bitstream_getbit(bs), 0);
  EXPECT_EQ(lorq_stream_tell(ms.s), 3);
  EXPECT_EQ(jpc_bitstream_needalign(bs), 1);
  EXPECT_EQ(jpc_bitstream_close(bs), 0);  // aligns: the rest of 0x34 is skipped
  EXPECT_EQ(lorq_stream_getc(ms.s), 0x56);
}

TEST(JpcBitstream, InalignChecksFillPattern) {
  struct Case {
    Bytes data;
    int skipbits;  // bits read before aligning
    int expect;
  };
  const Case cases[] = {
      {{0x2a}, 1, 0},        // skipped 0101010
      {{0x2b}, 1, 1},        // last skipped bit wrong
      {{0xaa}, 1, 0},        // the read bit is not checked
      {{0x8a}, 3, 0},        // skipped 0,1,0,1,0
      {{0x8b}, 3, 1},
      {{0xff, 0x2a}, 8, 0},  // after a whole 0xFF the stuffed byte is checked
      {{0xff, 0x2e}, 8, 1},
      {{0xfe}, 7, 0},        // one skipped bit: 0
      {{0xff, 0x55}, 4, 1},  // 1111, then the stuffed byte: the first seven are 1111101
      {{0x55}, 0, 0},        // nothing to skip
  };
  for (const Case &c : cases) {
    MemStream ms(c.data);
    jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "r");
    jpc_bitstream_getbits(bs, c.skipbits);
    EXPECT_EQ(jpc_bitstream_inalign(bs, 0x7f, 0x2a), c.expect)
        << "first byte " << int(c.data[0]) << " skip " << c.skipbits;
    jpc_bitstream_close(bs);
  }
  // Mask 0x7F, data 0: an empty packet's header rest must be zero.
  MemStream ms(Bytes{0x40});
  jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "r");
  EXPECT_EQ(jpc_bitstream_getbit(bs), 0);
  EXPECT_EQ(jpc_bitstream_inalign(bs, 0x7f, 0), 1);
  jpc_bitstream_close(bs);
}

TEST(JpcBitstream, RefusedByteFailsWrite) {
  MemStream ms;
  lorq_stream_setrwlimit(ms.s, 1);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "w");
  EXPECT_EQ(jpc_bitstream_putbits(bs, 8, 0x12), 0);
  EXPECT_EQ(jpc_bitstream_putbits(bs, 8, 0x34), 0);   // 0x12 is handed over
  EXPECT_EQ(jpc_bitstream_putbits(bs, 8, 0x56), -1);  // 0x34 is refused
  EXPECT_EQ(jpc_bitstream_close(bs), -1);
}

// Random mix of bit runs and alignments, biased toward 1 bits so that 0xFF
// bytes are frequent; read back and compare, including byte positions.
TEST(JpcBitstream, RandomRoundTrip) {
  std::mt19937 rng(12345);
  long numff = 0;
  for (int iter = 0; iter < 200; ++iter) {
    struct Op {
      int n;        // bit count, or -1 for align
      long v;       // value, or fill data for align
      long bytepos; // writer's byte count after an align
    };
    std::vector<Op> ops;
    const int bias = static_cast<int>(rng() % 4);  // 0: uniform, else mostly ones
    MemStream ms;
    jpc_bitstream_t *bs = jpc_bitstream_sopen(ms.s, "w");
    const int numops = 1 + static_cast<int>(rng() % 300);
    for (int i = 0; i < numops; ++i) {
      if (rng() % 16 == 0) {
        int fill = static_cast<int>(rng() % 64);
        ASSERT_EQ(jpc_bitstream_outalign(bs, fill), 0);
        ASSERT_EQ(jpc_bitstream_pending(bs), 0);
        ops.push_back({-1, fill, lorq_stream_tell(ms.s)});
        continue;
      }
      int n = static_cast<int>(rng() % 32);
      long v = 0;
      for (int k = 0; k < n; ++k) v = (v << 1) | (bias ? (rng() % 8 != 0) : (rng() & 1));
      ASSERT_EQ(jpc_bitstream_putbits(bs, n, v), 0);
      ops.push_back({n, v, 0});
    }
    ASSERT_EQ(jpc_bitstream_close(bs), 0);
    Bytes data = ms.bytes();
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] != 0xff) continue;
      ++numff;
      if (i + 1 < data.size()) {
        ASSERT_LT(data[i + 1], 0x80) << "byte " << i + 1;
      }
    }
    ASSERT_TRUE(data.empty() || data.back() != 0xff);

    MemStream rs(data);
    jpc_bitstream_t *rb = jpc_bitstream_sopen(rs.s, "r");
    for (const Op &op : ops) {
      if (op.n < 0) {
        // The fill bits are the pattern's leading bits, so the check passes.
        ASSERT_EQ(jpc_bitstream_inalign(rb, 0x7f, static_cast<int>(op.v)), 0);
        ASSERT_EQ(lorq_stream_tell(rs.s), op.bytepos);
      } else {
        ASSERT_EQ(jpc_bitstream_getbits(rb, op.n), op.v);
      }
    }
    ASSERT_EQ(jpc_bitstream_inalign(rb, 0, 0), 0);
    EXPECT_FALSE(jpc_bitstream_eof(rb));
    EXPECT_EQ(lorq_stream_tell(rs.s), static_cast<long>(data.size()));
    jpc_bitstream_close(rb);
  }
  EXPECT_GT(numff, 1000);  // the runs did exercise stuffing
}

}  // namespace
