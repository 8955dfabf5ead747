// A small, deliberately plain tier-1 encoder for testing and measuring the
// decoder: it keeps explicit significance and sign arrays, works out every
// neighbourhood from them, and codes the three passes with the MQ encoder or
// the raw bit writer, segment by segment as the code-block style requires.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "jpc/cs/jpc_bs.h"
#include "jpc/t1/jpc_mqenc.h"
#include "jpc/t1/jpc_t1cod.h"
#include "lorq/lorq_stream.h"

namespace t1test {

using Bytes = std::vector<unsigned char>;

// Builds random coefficient blocks and codes them into segments, with a record of what each pass
// reveals, so that a decoder's output can be checked. run() goes from the top bit plane down; the
// pass methods take contexts from flags() and send each decision to code(), which writes to mq_ or
// bs_, whichever is set. The passes share sig_, visit_, refined_ and low_ and depend on their
// order: marks left by a significance pass steer the next two passes, and the cleanup pass clears
// them. run() does not reset these arrays, so use a new encoder for each run.
inline Bytes stream_bytes(lorq_stream_t *s) {
  lorq_stream_flush(s);
  auto *m = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return Bytes(m->buf_, m->buf_ + m->len_);
}

struct EncSeg {
  int passno = 0;
  int numpasses = 0;
  int type = JPC_SEG_MQ;
  Bytes bytes;
};

// Lies above every real plane (0 to 31), so it cannot be mistaken for one.
inline constexpr int kNoPlane = 99;

struct Encoded {
  int top = -1;       // most significant bit plane of the block
  int numpasses = 0;
  std::vector<EncSeg> segs;
  // After each pass: for every sample, the lowest bit plane coded so far
  // (kNoPlane while the sample is insignificant).
  std::vector<std::vector<int>> lowplane;
  bool ok = true;  // no write failed
  long decisions = 0;  // arithmetic-coded decisions
  long rawbits = 0;    // raw bits
};

struct Block {
  int w = 0;
  int h = 0;
  std::vector<int32_t> v;  // row-major coefficients
  int32_t at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

class MiniEncoder {
 public:
  // Only a reference to b is kept, so the block must outlive the encoder. orient selects one of
  // the 256-entry parts of the zero-coding table.
  MiniEncoder(const Block &b, int orient, int style, bool badsegsym = false)
      : b_(b), orient_(orient), style_(style), badsegsym_(badsegsym),
        n_(static_cast<size_t>(b.w) * b.h), sig_(n_), visit_(n_), refined_(n_), low_(n_, kNoPlane) {}

  Encoded run() {
    Encoded e;
    uint32_t maxmag = 0;
    for (int32_t v : b_.v) maxmag = std::max(maxmag, mag(v));
    // An all-zero block has no passes or segments and keeps top at -1. Leaving here also keeps
    // zero away from __builtin_clz, which is undefined for it.
    if (!maxmag) return e;
    e.top = 31 - __builtin_clz(maxmag);
    // The top plane has only a cleanup pass, as nothing is significant yet; each lower plane has
    // three. A largest magnitude of 300 gives top 8 and 25 passes.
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
          // mq keeps hold of the coder for the whole block, while mq_ is set only during MQ
          // segments; code() relies on exactly one of mq_ and bs_ being set.
          mq_ = mq;
          bs_ = nullptr;
        } else {
          bs_ = jpc_bitstream_sopen(out, "w");
          mq_ = nullptr;
        }
      }
      // Pass 0 maps to top, passes 1 to 3 to top - 1, passes 4 to 6 to top - 2.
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
          if (mq_->err) e.ok = false;
        } else {
          if (jpc_bitstream_outalign(bs_, pterm ? 0x2a : 0)) e.ok = false;
          jpc_bitstream_close(bs_);
          bs_ = nullptr;
        }
        // The coder must be flushed, or the bit writer aligned and closed, before the bytes are
        // copied, and the copy must be made before the stream is closed.
        e.segs.back().bytes = stream_bytes(out);
        lorq_stream_close(out);
      }
    }
    jpc_mqenc_destroy(mq);
    e.decisions = decisions_;
    e.rawbits = rawbits_;
    return e;
  }

 private:
  // Negating in unsigned arithmetic gives 2^31 for INT32_MIN, where signed negation would
  // overflow.
  static uint32_t mag(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }
  size_t idx(int x, int y) const { return static_cast<size_t>(y) * b_.w + x; }

  bool nbsig(int x, int y, int dx, int dy) const {
    // In vertically causal mode the last row of a stripe ignores the stripe
    // below.
    if (dy == 1 && (style_ & JPC_COX_VSC) && y % 4 == 3) return false;
    const int xx = x + dx;
    const int yy = y + dy;
    // Samples outside the block count as insignificant. The test must come before idx(), which
    // would turn a negative coordinate into a wrong index.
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
    ++(mq_ ? decisions_ : rawbits_);
    if (mq_) {
      jpc_mqenc_putbit(mq_, ctx, bit);
    } else {
      jpc_bitstream_putbit(bs_, bit);
    }
  }
  void codesign(int x, int y) {
    const int neg = b_.at(x, y) < 0;
    const int i = (flags(x, y) >> 4) & 0xff;
    // MQ segments code whether the sign differs from its prediction: a negative sample predicted
    // negative codes 0. Raw segments carry the plain sign, and code() ignores the context.
    code(jpc_scctxnolut[i], mq_ ? neg ^ jpc_spblut[i] : neg);
  }
  int bit(int x, int y, int p) const { return (mag(b_.at(x, y)) >> p) & 1; }
  // Takes effect at once, so samples later in the same pass already see this one as a significant
  // neighbour.
  void becomesig(int x, int y, int p) {
    sig_[idx(x, y)] = 1;
    low_[idx(x, y)] = p;
  }

  template <class F>
  void scan(F f) {
    // Stripes of four rows, each taken column by column; with height 7 the last stripe has rows 4
    // to 6.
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
      // Set for a 0 decision too, so the cleanup pass does not code the sample again. For a new
      // significant sample it also holds off refinement in this plane.
      visit_[idx(x, y)] = 1;
    });
  }

  void refpass(int p) {
    scan([&](int x, int y) {
      if (!sig_[idx(x, y)] || visit_[idx(x, y)]) return;
      const int f = flags(x, y);
      // The first refinement of a sample uses the lower part of the table, later ones the part
      // from 2048 on, so refined_ may be set only after this lookup.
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
        // Run mode needs a full stripe column of four samples, none significant, visited or next
        // to a significant sample.
        bool run = n == 4;
        for (int y = y0; y < y0 + n && run; ++y)
          run = !sig_[idx(x, y)] && !visit_[idx(x, y)] && !(flags(x, y) & 0xff);
        if (run) {
          // r is the first row with a 1 bit. Bits 0, 0, 1, 0 give r = 2: code 1, then 1 and 0 for
          // the position, then the sign, and go on at row 3.
          int r = 0;
          while (r < 4 && !bit(x, y0 + r, p)) ++r;
          if (r == 4) {
            code(JPC_AGGCTXNO, 0);
            // Skipping the clearing of visit_ below is fine here, since run mode has just found
            // all four marks zero.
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
          // The flags are worked out afresh for each sample, because the one above may have become
          // significant a moment ago.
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
      // Sent highest bit first: 1010 is the symbol the decoder checks for, 0110 the deliberately
      // wrong one.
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
  long decisions_ = 0;
  long rawbits_ = 0;
};

// Random coefficients: about 45 % zeros, the others with 1 to maxbits
// magnitude bits (uniform in the bit count) and random signs.
// The code-block style combinations the tier-1 tests run through: none,
// each bit alone, the usual pairings and all six bits.
inline const std::vector<int> &style_cases() {
  static const std::vector<int> cases = {
      0, JPC_COX_LAZY, JPC_COX_RESET, JPC_COX_TERMALL, JPC_COX_VSC, JPC_COX_PTERM, JPC_COX_SEGSYM,
      JPC_COX_LAZY | JPC_COX_TERMALL, JPC_COX_LAZY | JPC_COX_PTERM, JPC_COX_LAZY | JPC_COX_RESET | JPC_COX_VSC,
      JPC_COX_TERMALL | JPC_COX_PTERM | JPC_COX_SEGSYM, 0x3f};
  return cases;
}

// Needs w and h of at least 1 and maxbits from 1 to 31, so that every magnitude can be negated
// within int32_t.
inline Block random_block(std::mt19937 &rng, int w, int h, int maxbits) {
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
    // The top bit is always set, so m has exactly n bits: n = 5 draws from 16 to 31.
    const uint32_t m = std::uniform_int_distribution<uint32_t>(1u << (n - 1), hi)(rng);
    v = neg(rng) ? -static_cast<int32_t>(m) : static_cast<int32_t>(m);
  }
  // At least one sample is significant.
  if (std::all_of(b.v.begin(), b.v.end(), [](int32_t v) { return v == 0; })) b.v[0] = 1;
  return b;
}

}  // namespace t1test
