// Tag trees: layout, exact bits of small cases, and encode/decode against a
// brute-force model with random sizes, values and thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "jpc/t2/jpc_tagtree.h"
#include "lorq/lorq_stream.h"

namespace {

// Writes bits into a memory stream and counts them.
struct BitSink {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "w");
  ~BitSink() {
    if (bs) jpc_bitstream_close(bs);
    lorq_stream_close(s);
  }
  std::vector<unsigned char> bytes() {
    lorq_stream_flush(s);
    auto *mo = static_cast<lorq_stream_memobj_t *>(s->obj_);
    return std::vector<unsigned char>(mo->buf_, mo->buf_ + mo->len_);
  }
  // Data bits written so far: 8 per byte handed over (7 after a 0xFF), plus
  // the bits of the pending byte.
  long numbits() {
    std::vector<unsigned char> b = bytes();
    long n = 0;
    for (size_t i = 0; i < b.size(); ++i) n += (i > 0 && b[i - 1] == 0xff) ? 7 : 8;
    if (bs->cnt_ < 8) n += ((bs->buf_ >> 8) == 0xff ? 7 : 8) - bs->cnt_;
    return n;
  }
  std::vector<unsigned char> finish() {
    jpc_bitstream_close(bs);
    bs = nullptr;
    return bytes();
  }
};

// Bits written by one encode call, as a string of 0s and 1s.
std::string encode_bits(jpc_tagtree_t *tree, int leafno, int threshold, int *ret) {
  BitSink sink;
  *ret = jpc_tagtree_encode(tree, jpc_tagtree_getleaf(tree, leafno), threshold, sink.bs);
  const long n = sink.numbits();
  std::vector<unsigned char> bytes = sink.finish();
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  if (!bytes.empty()) lorq_stream_write(s, bytes.data(), static_cast<int>(bytes.size()));
  lorq_stream_rewind(s);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
  std::string bits;
  for (long i = 0; i < n; ++i) bits += jpc_bitstream_getbit(bs) ? '1' : '0';
  jpc_bitstream_close(bs);
  lorq_stream_close(s);
  return bits;
}

TEST(JpcTagtree, Layout) {
  jpc_tagtree_t *t = jpc_tagtree_create(3, 2);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->numnodes_, 9);  // 6 + 2 + 1
  jpc_tagtreenode_t *n = t->nodes_;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(n[i].parent_, &n[6 + (i % 3) / 2]) << i;
    EXPECT_EQ(n[i].value_, INT_MAX);
    EXPECT_EQ(n[i].low_, 0);
    EXPECT_EQ(n[i].known_, 0);
  }
  EXPECT_EQ(n[6].parent_, &n[8]);
  EXPECT_EQ(n[7].parent_, &n[8]);
  EXPECT_EQ(n[8].parent_, nullptr);
  jpc_tagtree_destroy(t);

  t = jpc_tagtree_create(1, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->numnodes_, 1);
  EXPECT_EQ(t->nodes_[0].parent_, nullptr);
  jpc_tagtree_destroy(t);

  // Parents are the nodes at halved coordinates of the next level.
  const int w = 13, h = 7;
  t = jpc_tagtree_create(w, h);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->numnodes_, 13 * 7 + 7 * 4 + 4 * 2 + 2 * 1 + 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(t->nodes_[y * w + x].parent_, &t->nodes_[w * h + (y / 2) * 7 + x / 2]);
    }
  }
  FILE *f = std::tmpfile();
  jpc_tagtree_dump(t, f);
  long lines = 0;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
  std::fclose(f);
  EXPECT_EQ(lines, t->numnodes_);
  jpc_tagtree_destroy(t);
}

TEST(JpcTagtree, ExactBits) {
  int ret;
  jpc_tagtree_t *t = jpc_tagtree_create(1, 1);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 0), 0);
  EXPECT_EQ(encode_bits(t, 0, 1, &ret), "1");
  EXPECT_EQ(ret, 1);

  jpc_tagtree_reset(t);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 0), 3);
  EXPECT_EQ(encode_bits(t, 0, 2, &ret), "00");
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(encode_bits(t, 0, 5, &ret), "01");
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(encode_bits(t, 0, 9, &ret), "");  // already known
  EXPECT_EQ(ret, 1);
  jpc_tagtree_destroy(t);

  t = jpc_tagtree_create(2, 1);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 0), 2);
  jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, 1), 0);
  EXPECT_EQ(t->nodes_[2].value_, 0);
  EXPECT_EQ(encode_bits(t, 0, 3, &ret), "1001");
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(encode_bits(t, 1, 3, &ret), "1");
  EXPECT_EQ(ret, 1);
  jpc_tagtree_destroy(t);

  // Decoding with threshold 0 after a reset reads nothing.
  t = jpc_tagtree_create(4, 4);
  unsigned char none = 0;
  lorq_stream_t *s = lorq_stream_memopen(reinterpret_cast<char *>(&none), 1);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
  EXPECT_EQ(jpc_tagtree_decode(t, jpc_tagtree_getleaf(t, 5), 0, bs), 0);
  EXPECT_EQ(lorq_stream_tell(s), 0);
  jpc_bitstream_close(bs);
  lorq_stream_close(s);
  jpc_tagtree_destroy(t);
}

struct Call {
  int leaf;
  int threshold;
};

// Encodes the calls, decodes them into a fresh tree and checks both sides
// against the plain values.
void check_round_trip(int w, int h, const std::vector<int> &values, const std::vector<Call> &calls) {
  jpc_tagtree_t *enc = jpc_tagtree_create(w, h);
  ASSERT_NE(enc, nullptr);
  for (int i = 0; i < w * h; ++i) jpc_tagtree_setvalue(enc, jpc_tagtree_getleaf(enc, i), values[i]);

  // Every node holds the minimum over the leaves below it: check the
  // level-l node (x, y) against the leaves whose coordinates halve to it.
  int lw = w, lh = h, base = 0;
  for (int l = 0;; ++l) {
    for (int y = 0; y < lh; ++y) {
      for (int x = 0; x < lw; ++x) {
        int m = INT_MAX;
        for (int j = 0; j < w * h; ++j) {
          if (((j % w) >> l) == x && ((j / w) >> l) == y) m = std::min(m, values[j]);
        }
        ASSERT_EQ(enc->nodes_[base + y * lw + x].value_, m) << "level " << l;
      }
    }
    base += lw * lh;
    if (lw * lh == 1) break;
    lw = (lw + 1) / 2;
    lh = (lh + 1) / 2;
  }
  ASSERT_EQ(base, enc->numnodes_);

  BitSink sink;
  for (const Call &c : calls) {
    int r = jpc_tagtree_encode(enc, jpc_tagtree_getleaf(enc, c.leaf), c.threshold, sink.bs);
    ASSERT_EQ(r, values[c.leaf] < c.threshold ? 1 : 0);
  }
  std::vector<unsigned char> bytes = sink.finish();

  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  if (!bytes.empty()) lorq_stream_write(s, bytes.data(), static_cast<int>(bytes.size()));
  lorq_stream_rewind(s);
  jpc_bitstream_t *bs = jpc_bitstream_sopen(s, "r");
  jpc_tagtree_t *dec = jpc_tagtree_create(w, h);
  std::vector<int> maxthr(w * h, 0);
  for (const Call &c : calls) {
    int r = jpc_tagtree_decode(dec, jpc_tagtree_getleaf(dec, c.leaf), c.threshold, bs);
    ASSERT_EQ(r, values[c.leaf] < c.threshold ? 1 : 0);
    maxthr[c.leaf] = std::max(maxthr[c.leaf], c.threshold);
  }
  EXPECT_EQ(jpc_bitstream_inalign(bs, 0, 0), 0);
  EXPECT_FALSE(jpc_bitstream_eof(bs));
  EXPECT_EQ(lorq_stream_tell(s), static_cast<long>(bytes.size()));  // every bit consumed
  for (int i = 0; i < w * h; ++i) {
    if (values[i] < maxthr[i]) {
      EXPECT_EQ(dec->nodes_[i].value_, values[i]) << "leaf " << i;
    } else {
      EXPECT_GE(dec->nodes_[i].low_, std::min(maxthr[i], values[i]));
    }
  }
  jpc_bitstream_close(bs);
  lorq_stream_close(s);
  jpc_tagtree_destroy(dec);
  jpc_tagtree_destroy(enc);
}

TEST(JpcTagtree, RandomRoundTrips) {
  std::mt19937 rng(4711);
  for (int iter = 0; iter < 300; ++iter) {
    const int w = 1 + static_cast<int>(rng() % 17);
    const int h = 1 + static_cast<int>(rng() % 11);
    const int maxval = 1 + static_cast<int>(rng() % 12);
    std::vector<int> values(w * h);
    for (int &v : values) v = static_cast<int>(rng() % (maxval + 1));
    // Layers of rising thresholds over all leaves in order, as packet
    // headers do, then random calls whose per-leaf thresholds never fall.
    std::vector<Call> calls;
    std::vector<int> thr(w * h, 0);
    const int layers = 1 + static_cast<int>(rng() % 4);
    for (int l = 1; l <= layers; ++l) {
      for (int i = 0; i < w * h; ++i) {
        thr[i] = l * (maxval + 2) / layers;
        calls.push_back({i, thr[i]});
      }
    }
    for (int k = 0; k < 2 * w * h; ++k) {
      int i = static_cast<int>(rng() % (w * h));
      thr[i] += static_cast<int>(rng() % 3);
      calls.push_back({i, thr[i]});
    }
    if (iter % 2) std::shuffle(calls.begin(), calls.end(), rng);
    // A shuffle may make a leaf's thresholds fall; restore the order per leaf.
    std::vector<std::vector<int>> perleaf(w * h);
    for (const Call &c : calls) perleaf[c.leaf].push_back(c.threshold);
    for (auto &v : perleaf) std::sort(v.begin(), v.end());
    std::vector<size_t> next(w * h, 0);
    for (Call &c : calls) c.threshold = perleaf[c.leaf][next[c.leaf]++];
    SCOPED_TRACE("w " + std::to_string(w) + " h " + std::to_string(h) + " iter " +
                 std::to_string(iter));
    check_round_trip(w, h, values, calls);
    if (HasFatalFailure()) return;
  }
}

// With one threshold above every value, each node costs its distance from
// its parent's value in 0 bits plus one terminating 1 bit.
TEST(JpcTagtree, BitCountMatchesClosedForm) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 50; ++iter) {
    const int w = 1 + static_cast<int>(rng() % 9), h = 1 + static_cast<int>(rng() % 9);
    jpc_tagtree_t *t = jpc_tagtree_create(w, h);
    std::vector<int> values(w * h);
    for (int i = 0; i < w * h; ++i) {
      // Odd rounds: neighbours share most of their value.
      values[i] = static_cast<int>(iter % 2 ? 4 + rng() % 2 : rng() % 6);
      jpc_tagtree_setvalue(t, jpc_tagtree_getleaf(t, i), values[i]);
    }
    long expect = 0;
    for (int i = 0; i < t->numnodes_; ++i) {
      const jpc_tagtreenode_t &n = t->nodes_[i];
      expect += n.value_ - (n.parent_ ? n.parent_->value_ : 0) + 1;
    }
    BitSink sink;
    for (int i = 0; i < w * h; ++i)
      ASSERT_EQ(jpc_tagtree_encode(t, jpc_tagtree_getleaf(t, i), 6, sink.bs), 1);
    EXPECT_EQ(sink.numbits(), expect);
    // Shared ancestors make such a tree cheaper than separate 1 x 1 trees.
    if (iter % 2 && w * h >= 4) {
      long separate = 0;
      for (int v : values) separate += v + 1;
      EXPECT_LT(expect, separate);
    }
    jpc_tagtree_destroy(t);
  }
}

TEST(JpcTagtree, CopyIsIndependent) {
  jpc_tagtree_t *a = jpc_tagtree_create(5, 3);
  for (int i = 0; i < 15; ++i) jpc_tagtree_setvalue(a, jpc_tagtree_getleaf(a, i), (i * 7) % 5);
  BitSink s1;
  for (int i = 0; i < 8; ++i) jpc_tagtree_encode(a, jpc_tagtree_getleaf(a, i), 2, s1.bs);
  std::vector<jpc_tagtreenode_t> saved(a->nodes_, a->nodes_ + a->numnodes_);

  jpc_tagtree_t *b = jpc_tagtree_create(5, 3);
  jpc_tagtree_copy(b, a);
  for (int i = 0; i < b->numnodes_; ++i) {
    EXPECT_EQ(b->nodes_[i].value_, a->nodes_[i].value_);
    EXPECT_EQ(b->nodes_[i].low_, a->nodes_[i].low_);
    EXPECT_EQ(b->nodes_[i].known_, a->nodes_[i].known_);
    // Parent links stay within the destination tree.
    if (b->nodes_[i].parent_) {
      EXPECT_EQ(b->nodes_[i].parent_ - b->nodes_, a->nodes_[i].parent_ - a->nodes_);
    }
  }
  BitSink s2;
  for (int i = 0; i < 15; ++i) jpc_tagtree_encode(b, jpc_tagtree_getleaf(b, i), 6, s2.bs);
  jpc_tagtree_setvalue(b, jpc_tagtree_getleaf(b, 14), 0);
  for (int i = 0; i < a->numnodes_; ++i) {
    EXPECT_EQ(a->nodes_[i].value_, saved[i].value_);
    EXPECT_EQ(a->nodes_[i].low_, saved[i].low_);
    EXPECT_EQ(a->nodes_[i].known_, saved[i].known_);
  }
  jpc_tagtree_destroy(a);
  jpc_tagtree_destroy(b);
}

}  // namespace
