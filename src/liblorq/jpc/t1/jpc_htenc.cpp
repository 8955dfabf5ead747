// High-throughput block encoder: the HT cleanup pass and the refinement
// passes (SigProp, MagRef) that may follow it one bit plane lower.
//
// The block is scanned in quads (2 x 2 samples) row of quads by row of
// quads, the quads of a row in pairs. For each quad the VLC stream gets the
// codeword of its significance pattern and exponent bits in its context and
// the unsigned residual of its exponent bound (U-VLC); the MEL stream gets
// whether a quad of context 0 has any significant sample (and, in the first
// row of quads, whether both quads of a pair have large residuals); the
// MagSgn stream gets each significant sample's magnitude and sign bits. The
// segment is MagSgn, then MEL, then VLC written backwards from the end,
// whose last 12 bits give the length of MEL and VLC together. The
// refinement segment is the SigProp bits forward (stuffed as MagSgn), then
// the MagRef bits backward from its end (stuffed as VLC).
#include "jpc/t1/jpc_htenc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstring>

#include "base/lorq_owners.h"
#include "jpc/t1/jpc_httables.h"
#include "jpc/t1/jpc_t1cod.h"
#include "jpc/tree/jpc_enctree.h"
#include "lorq/lorq_malloc.h"

namespace {

constexpr int kFracBits = 6;  // fraction bits of the magnitudes in a block's data (none when wide)
constexpr int kMaxSuffix = 4079;  // the largest MEL + VLC length 12 bits can give

// ---------------------------------------------------------------------------
// Codeword lookup

// The shortest codeword for a quad: by table (0 initial row, 1 other rows),
// context, significance pattern, whether a U-VLC value follows and, when it
// does, the samples whose exponent reaches the bound (any codeword whose
// e_k pattern implies exactly those of its samples that do is right).
struct vlcentry {
  uint8_t cwd, len, ek;  // len 0: none
};
using vlctable = std::array<vlcentry, 2 * 8 * 16 * 2 * 16>;

constexpr size_t vlcindex(int tab, int cq, int rho, int uoff, int eps) {
  return static_cast<size_t>((((tab * 8 + cq) * 16 + rho) * 2 + uoff) * 16 + eps);
}

template <size_t N>
constexpr void add_rows(vlctable &t, int tab, const jpc_htvlc_row_t (&rows)[N]) {
  for (const jpc_htvlc_row_t &r : rows) {
    for (int eps = 0; eps < 16; ++eps) {
      // Only the samples of the pattern can reach the bound; without a
      // U-VLC value the bound is the context's and no bit is implied.
      if ((eps & ~r.rho) || (!r.uoff && eps)) continue;
      if ((eps & r.ek) != r.e1) continue;
      vlcentry &e = t[vlcindex(tab, r.cq, r.rho, r.uoff, eps)];
      if (e.len == 0 || r.len < e.len) e = {r.cwd, r.len, r.ek};
    }
  }
}

constexpr vlctable make_vlctable() {
  vlctable t{};
  add_rows(t, 0, jpc_htvlc_initial);
  add_rows(t, 1, jpc_htvlc_other);
  return t;
}

constexpr vlctable kVlc = make_vlctable();

// Every quad the coder can meet has a codeword: each significance pattern,
// with a U-VLC value and any non-empty set of samples at the bound, or
// without (a pattern of none only outside context 0 of the first row, where
// MEL says it).
constexpr bool vlctable_complete() {
  for (int tab = 0; tab < 2; ++tab) {
    for (int cq = 0; cq < 8; ++cq) {
      for (int rho = 0; rho < 16; ++rho) {
        if (rho == 0 && cq == 0) continue;
        if (kVlc[vlcindex(tab, cq, rho, 0, 0)].len == 0) return false;
        for (int eps = 1; eps < 16 && rho; ++eps) {
          if ((eps & ~rho) == 0 && kVlc[vlcindex(tab, cq, rho, 1, eps)].len == 0) return false;
        }
      }
    }
  }
  return true;
}
static_assert(vlctable_complete(), "the CxtVLC rows leave a quad without a codeword");

// ---------------------------------------------------------------------------
// Bit writers

// MagSgn: bits from the least significant of each byte up, a byte after
// 0xFF taking only 7 (its top bit stays 0).
struct magsgn_writer {
  unsigned char *buf;
  size_t cap;
  size_t pos = 0;
  uint64_t acc = 0;
  int n = 0;
  int room = 8;
  bool over = false;

  void put(uint32_t v, int nb) {
    acc |= static_cast<uint64_t>(v) << n;
    n += nb;
    while (n >= room) emit();
  }
  void emit() {
    const auto b = static_cast<unsigned char>(acc & ((1u << room) - 1));
    if (pos < cap) buf[pos++] = b; else over = true;
    acc >>= room;
    n -= room;
    room = b == 0xff ? 7 : 8;
  }
  // Pads the last byte with zeros; a last 0xFF gets a byte after it, so
  // that no marker code forms with what follows.
  void finish() {
    if (n > 0) {
      n = room;
      emit();
    }
    n = 0;
    if (pos > 0 && buf[pos - 1] == 0xff) {
      if (pos < cap) buf[pos++] = 0; else over = true;
    }
  }
};

// MEL: an adaptive run-length code of binary symbols, its bits from the most
// significant of each byte down, a byte after 0xFF taking only 7.
struct mel_writer {
  unsigned char *buf;
  size_t cap;
  size_t pos = 0;
  unsigned tmp = 0;
  int room = 8;  // bits the current byte takes
  int rem = 8;   // of which still free
  int k = 0;    // state
  int run = 0;  // zero symbols not yet coded
  bool over = false;

  void putbit(int b) {
    tmp = (tmp << 1) | static_cast<unsigned>(b);
    if (--rem == 0) {
      if (pos < cap) buf[pos++] = static_cast<unsigned char>(tmp); else over = true;
      room = rem = tmp == 0xff ? 7 : 8;
      tmp = 0;
    }
  }
  void code(bool one) {
    const int e = jpc_htmel_e[k];
    if (!one) {
      if (++run == 1 << e) {
        putbit(1);
        run = 0;
        k = std::min(k + 1, 12);
      }
    } else {
      putbit(0);
      for (int i = e - 1; i >= 0; --i) putbit((run >> i) & 1);
      run = 0;
      k = std::max(k - 1, 0);
    }
  }
  // A pending run is ended as if it were complete (the decoder needs no
  // more symbols than there are); the last byte is padded with zeros and,
  // when 0xFF, followed by a byte that keeps a marker code from forming.
  void finish() {
    if (run > 0) putbit(1);
    if (rem < room) {
      const size_t at = pos;
      while (pos == at && !over) putbit(0);
    }
    if (pos > 0 && buf[pos - 1] == 0xff) {
      if (pos < cap) buf[pos++] = 0; else over = true;
    }
  }
};

// VLC: written backwards from the end of the segment (kept here in the
// order written), bits from the least significant of each byte up; after a
// byte above 0x8F, a byte whose low 7 bits would all be 1 takes only those 7.
// The first byte starts with 4 bits that the segment's length replaces.
struct vlc_writer {
  unsigned char *buf;
  size_t cap;
  size_t pos = 0;
  uint64_t acc = 0xf;
  int n = 4;
  bool stuff = true;  // the last byte written is above 0x8F (the first byte counts as after one)
  bool over = false;

  void put(uint32_t v, int nb) {
    acc |= static_cast<uint64_t>(v) << n;
    n += nb;
    drain();
  }
  void drain() {
    for (;;) {
      if (stuff && n >= 7 && (acc & 0x7f) == 0x7f) {
        byte(0x7f, 7);
      } else if (n >= 8) {
        byte(static_cast<unsigned>(acc & 0xff), 8);
      } else {
        break;
      }
    }
  }
  void byte(unsigned b, int nb) {
    if (pos < cap) buf[pos++] = static_cast<unsigned char>(b); else over = true;
    acc >>= nb;
    n -= nb;
    stuff = b > 0x8f;
  }
  void finish() {
    if (n > 0) {
      // Zero fill: 7 bits of ones cannot result with fewer than 7 pending.
      n = 8;
      drain();
    }
    n = 0;
  }
};

// U-VLC code of u >= 1: prefix (first bit read in bit 0) and length, suffix
// and its length, and the 4-bit extension when the suffix reaches 28.
struct uvlc {
  uint32_t pfx, sfx, ext;
  int pfxlen, sfxlen, extlen;
};

inline uvlc uvlc_of(int u) {
  const jpc_htuvlc_row_t &r = jpc_htuvlc[u <= 2 ? u - 1 : u <= 4 ? 2 : 3];
  uvlc c{r.prefix, static_cast<uint32_t>(u - r.upfx), 0, r.prefixlen, r.suffixlen, 0};
  if (c.sfx >= 28) {
    const uint32_t over = c.sfx - 28;
    c.sfx = 28 + (over & 3);
    c.ext = over >> 2;
    c.extlen = 4;
  }
  return c;
}

// Exponent of a magnitude: the bits of 2 (mu - 1) + sign; 0 for mu = 0.
inline int exponent(uint32_t mu) { return mu ? std::bit_width(mu - 1) + 1 : 0; }

// One quad: magnitudes, signs, exponents of its samples (top-left,
// bottom-left, top-right, bottom-right) and its significance pattern.
struct quad {
  uint32_t mu[4];
  uint8_t sgn[4];
  uint8_t e[4];
  int rho;
  int emax;
};

}  // namespace

long jpc_htenc_cleanup(jpc_t1enc_scratch_t &scratch, const uint32_t *mag, const uint8_t *neg, int w, int h,
                       size_t stride, unsigned char *out, size_t outcap) {
  if (w < 1 || h < 1 || w > 1024 || h > 1024 || w * h > 4096) return -1;
  // Stream buffers: the worst case of each (33 bits per sample of MagSgn;
  // a few bytes per quad of MEL and VLC), with room for stuffing.
  const size_t mscap = 4096 * 5 + 64, melcap = 4096, vlccap = 8192;
  unsigned char *bufs = lorq_reserve(scratch.htbuf, scratch.htbufcap, mscap + melcap + vlccap);
  if (!bufs) return -1;
  magsgn_writer ms{bufs, mscap};
  mel_writer mel{bufs + mscap, melcap};
  vlc_writer vlc{bufs + mscap + melcap, vlccap};

  const int qw = (w + 1) / 2;
  const int qh = (h + 1) / 2;
  // Per column, the exponent of the sample in the bottom row of the row of
  // quads above, with a zero column on each side; per quad of that row, its
  // pattern, with a zero quad on each side.
  uint8_t eabove[1024 + 4] = {};
  uint8_t ecur[1024 + 4] = {};
  uint8_t rhoabove[512 + 4] = {};
  uint8_t rhocur[512 + 4] = {};

  auto load = [&](int qx, int qy, quad &q) {
    q.rho = 0;
    if (2 * qx + 1 < w && 2 * qy + 1 < h) {
      // A whole quad inside the block.
      const uint32_t *m0 = mag + static_cast<size_t>(2 * qy) * stride + 2 * qx;
      const uint8_t *n0 = neg + static_cast<size_t>(2 * qy) * stride + 2 * qx;
      const uint32_t m[4] = {m0[0], m0[stride], m0[1], m0[stride + 1]};
      const uint8_t s[4] = {n0[0], n0[stride], n0[1], n0[stride + 1]};
      int emax = 0;
      for (int i = 0; i < 4; ++i) {
        q.mu[i] = m[i];
        q.sgn[i] = m[i] ? s[i] : 0;
        q.e[i] = static_cast<uint8_t>(exponent(m[i]));
        q.rho |= (m[i] != 0) << i;
        emax = std::max<int>(emax, q.e[i]);
      }
      q.emax = emax;
      return;
    }
    q.emax = 0;
    for (int i = 0; i < 4; ++i) {
      const int x = 2 * qx + (i >> 1);
      const int y = 2 * qy + (i & 1);
      uint32_t m = 0;
      uint8_t s = 0;
      if (x < w && y < h) {
        const size_t off = static_cast<size_t>(y) * stride + static_cast<size_t>(x);
        m = mag[off];
        s = m ? neg[off] : 0;
      }
      q.mu[i] = m;
      q.sgn[i] = s;
      q.e[i] = static_cast<uint8_t>(exponent(m));
      if (m) q.rho |= 1 << i;
      q.emax = std::max<int>(q.emax, q.e[i]);
    }
  };

  for (int qy = 0; qy < qh; ++qy) {
    const bool first = qy == 0;
    const int tab = first ? 0 : 1;
    for (int qx = 0; qx < qw; qx += 2) {
      const int nq = qx + 1 < qw ? 2 : 1;
      quad q[2];
      int uq[2] = {0, 0};  // exponent bounds
      int u[2] = {0, 0};   // their residuals above kappa; 0: none coded
      for (int j = 0; j < nq; ++j) {
        const int x = qx + j;
        load(x, qy, q[j]);
        const int left = rhocur[x];  // quad x - 1 (index shifted by one)
        int cq;
        int kappa = 1;
        if (first) {
          cq = ((left >> 1) | (left & 1)) & 7;
        } else {
          const int nw = (rhoabove[x] >> 3) & 1;
          const int n = (rhoabove[x + 1] >> 1) & 1;
          const int ne = (rhoabove[x + 1] >> 3) & 1;
          const int nf = (rhoabove[x + 2] >> 1) & 1;
          const int wv = ((left >> 2) | (left >> 3)) & 1;
          cq = (nw | n) | (wv << 1) | ((ne | nf) << 2);
          if (q[j].rho & (q[j].rho - 1)) {  // more than one significant sample
            // Columns 2x - 1 .. 2x + 2 of the row above (shifted by one).
            const int ea = std::max(std::max(eabove[2 * x], eabove[2 * x + 1]),
                                    std::max(eabove[2 * x + 2], eabove[2 * x + 3]));
            kappa = std::max(1, ea - 1);
          }
        }
        rhocur[x + 1] = static_cast<uint8_t>(q[j].rho);
        ecur[2 * x + 1] = q[j].e[1];
        ecur[2 * x + 2] = q[j].e[3];

        if (cq == 0) mel.code(q[j].rho != 0);
        if (q[j].rho == 0) {
          if (cq != 0) {
            const vlcentry &v = kVlc[vlcindex(tab, cq, 0, 0, 0)];
            vlc.put(v.cwd, v.len);
          }
          continue;
        }
        const bool uoff = q[j].emax > kappa;
        uq[j] = uoff ? q[j].emax : kappa;
        u[j] = uoff ? q[j].emax - kappa : 0;
        int eps = 0;
        if (uoff) {
          for (int i = 0; i < 4; ++i) eps |= (q[j].e[i] == uq[j]) << i;
        }
        const vlcentry &v = kVlc[vlcindex(tab, cq, q[j].rho, uoff, eps)];
        vlc.put(v.cwd, v.len);
        for (unsigned r = static_cast<unsigned>(q[j].rho); r; r &= r - 1) {
          const int i = std::countr_zero(r);
          const int m = uq[j] - ((v.ek >> i) & 1);
          const uint32_t val = 2 * (q[j].mu[i] - 1) + q[j].sgn[i];
          ms.put(m >= 32 ? val : val & ((uint32_t{1} << m) - 1), m);
        }
      }

      // Exponent residuals: both prefixes, then both suffixes, then the
      // extensions. In the first row a pair whose quads both have one
      // says in MEL whether both exceed 2 (each then coded less 2); if not
      // and the first exceeds 2, the second (1 or 2) is a single bit.
      uvlc c[2] = {};
      if (first && u[0] && u[1]) {
        const bool big = u[0] > 2 && u[1] > 2;
        mel.code(big);
        if (big) {
          c[0] = uvlc_of(u[0] - 2);
          c[1] = uvlc_of(u[1] - 2);
        } else {
          c[0] = uvlc_of(u[0]);
          if (u[0] > 2) {
            c[1] = uvlc{static_cast<uint32_t>(u[1] - 1), 0, 0, 1, 0, 0};
          } else {
            c[1] = uvlc_of(u[1]);
          }
        }
      } else {
        for (int j = 0; j < nq; ++j) {
          if (u[j]) c[j] = uvlc_of(u[j]);
        }
      }
      for (int j = 0; j < 2; ++j) {
        if (c[j].pfxlen) vlc.put(c[j].pfx, c[j].pfxlen);
      }
      for (int j = 0; j < 2; ++j) {
        if (c[j].sfxlen) vlc.put(c[j].sfx, c[j].sfxlen);
      }
      for (int j = 0; j < 2; ++j) {
        if (c[j].extlen) vlc.put(c[j].ext, c[j].extlen);
      }
    }
    // This row's bottom samples and patterns become the row above.
    // (Only the columns and quads of the block and their borders are used.)
    std::memcpy(eabove, ecur, static_cast<size_t>(2 * qw + 4));
    std::memcpy(rhoabove, rhocur, static_cast<size_t>(qw + 4));
    std::memset(ecur, 0, static_cast<size_t>(2 * qw + 4));
    std::memset(rhocur, 0, static_cast<size_t>(qw + 4));
  }

  ms.finish();
  mel.finish();
  vlc.finish();
  if (ms.over || mel.over || vlc.over) return -1;
  // MagSgn, MEL, the VLC bytes reversed, and the length byte.
  const size_t suffix = mel.pos + vlc.pos + 1;
  const size_t len = ms.pos + suffix;
  if (suffix > kMaxSuffix || len > outcap || vlc.pos == 0) return -1;
  unsigned char *o = out;
  std::memcpy(o, ms.buf, ms.pos);
  o += ms.pos;
  std::memcpy(o, mel.buf, mel.pos);
  o += mel.pos;
  for (size_t i = vlc.pos; i > 0; --i) *o++ = vlc.buf[i - 1];
  *o = static_cast<unsigned char>(suffix >> 4);
  out[len - 2] = static_cast<unsigned char>((out[len - 2] & 0xf0) | (suffix & 0xf));
  return static_cast<long>(len);
}

long jpc_htenc_refine(jpc_t1enc_scratch_t &scratch, const uint32_t *absmag, const uint8_t *neg, int w, int h,
                      int shift, unsigned char *out, size_t outcap, jpc_htenc_refsizes *sizes, bool vcausal) {
  if (w < 1 || h < 1 || w > 1024 || h > 1024 || w * h > 4096 || shift < 1) return -1;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  // The significance of each sample (what the caller gets), and a copy with
  // a border of insignificant samples for the neighbourhood tests.
  const size_t ps = static_cast<size_t>(w) + 2;
  const size_t padn = ps * (static_cast<size_t>(h) + 2);
  uint8_t *sig = lorq_reserve(scratch.htsig, scratch.htsigcap, n + padn);
  // At most a significance and a sign bit per sample, and one bit per
  // sample, in bytes of 7 bits at worst (stuffing), and a last byte.
  const size_t spcap = 2 * 4096 / 7 + 2, mrcap = 4096 / 7 + 2;
  unsigned char *bufs = lorq_reserve(scratch.htbuf, scratch.htbufcap, spcap + mrcap);
  if (!sig || !bufs) return -1;
  uint8_t *pad = sig + n;
  std::memset(pad, 0, padn);
  for (int y = 0; y < h; ++y) {
    const uint32_t *a = absmag + static_cast<size_t>(y) * w;
    uint8_t *s = sig + static_cast<size_t>(y) * w;
    uint8_t *q = pad + (static_cast<size_t>(y) + 1) * ps + 1;
    for (int x = 0; x < w; ++x) q[x] = s[x] = (a[x] >> shift) != 0;
  }
  magsgn_writer sp{bufs, spcap};
  vlc_writer mr{bufs + spcap, mrcap};
  mr.acc = 0;
  mr.n = 0;
  // Its first byte is stuffed as though a byte above 0x8F followed it, so
  // that the segment never ends in 0xFF.
  mr.stuff = true;
  const int b = shift - 1;
  long spbits = 0;
  // SigProp: the samples in stripes of four rows, column by column, each
  // column top down; one bit for each that is not significant but has a
  // significant neighbour (significance spreads within the pass), and the
  // signs of the samples that became significant in a group of four
  // columns of the stripe after the group's bits. MagRef: one bit for each
  // sample significant in the cleanup pass, in the same order.
  int pending[16];
  for (int y0 = 0; y0 < h; y0 += 4) {
    const int y1 = std::min(y0 + 4, h);
    for (int x0 = 0; x0 < w; x0 += 4) {
      int npending = 0;
      for (int x = x0; x < std::min(x0 + 4, w); ++x) {
        for (int y = y0; y < y1; ++y) {
          const int i = y * w + x;
          if (sig[i]) continue;
          // In the vertically causal mode the stripe below is not looked at.
          const uint8_t *c = pad + (static_cast<size_t>(y) + 1) * ps + x + 1;
          const bool below = !vcausal || y + 1 < y1;
          const ptrdiff_t r = static_cast<ptrdiff_t>(ps);  // signed: the row above is at -r
          if (!(c[-r - 1] | c[-r] | c[-r + 1] | c[-1] | c[1] | (below ? c[r - 1] | c[r] | c[r + 1] : 0))) continue;
          const uint32_t bit = (absmag[i] >> b) & 1;
          sp.put(bit, 1);
          ++spbits;
          if (!bit) continue;
          sig[i] = 2;
          pad[(static_cast<size_t>(y) + 1) * ps + x + 1] = 2;
          pending[npending++] = i;
        }
      }
      for (int k = 0; k < npending; ++k) {
        sp.put(neg[pending[k]], 1);
        ++spbits;
      }
    }
  }
  for (int y0 = 0; y0 < h; y0 += 4) {
    for (int x = 0; x < w; ++x) {
      for (int y = y0; y < std::min(y0 + 4, h); ++y) {
        const int i = y * w + x;
        if (sig[i] == 1) mr.put((absmag[i] >> b) & 1, 1);
      }
    }
  }
  sp.finish();
  mr.finish();
  if (sp.over || mr.over || sp.pos + mr.pos > outcap) return -1;
  std::memcpy(out, sp.buf, sp.pos);
  for (size_t i = 0; i < mr.pos; ++i) out[sp.pos + i] = mr.buf[mr.pos - 1 - i];
  sizes->splen = spbits ? static_cast<long>(sp.pos) : 0;
  sizes->sigprop = sig;
  return static_cast<long>(sp.pos + mr.pos);
}

namespace {

// Appends n bytes to the scratch's output, growing it (keeping what it
// holds). 0, or -1 without memory.
int append(jpc_t1enc_scratch_t &scratch, size_t &used, const unsigned char *src, size_t n) {
  if (used + n > scratch.htoutcap) {
    const size_t cap = std::max(used + n, 2 * scratch.htoutcap);
    auto *grown = static_cast<unsigned char *>(lorq_malloc(cap));
    if (!grown) return -1;
    if (used) std::memcpy(grown, scratch.htout, used);
    lorq_free(scratch.htout);
    scratch.htout = grown;
    scratch.htoutcap = cap;
  }
  std::memcpy(scratch.htout + used, src, n);
  used += n;
  return 0;
}

int htenccblk(jpc_t1enc_scratch_t &scratch, const jpc_blkenc_t *job) {
  jpc_enc_cblk_t *cblk = job->cblk;
  jpc_enc_cblk_release(cblk);
  cblk->ht = true;
  if (!cblk->data) return -1;
  lorq_matrix_t *data = cblk->data;
  const int h = lorq_matrix_numrows(data);
  const int w = lorq_matrix_numcols(data);
  if (cblk->numbps <= 0 || w <= 0 || h <= 0) {
    cblk->numbps = 0;
    return 0;
  }
  // Without distortion wanted nothing chooses among bit planes: plane 0.
  const int numcands = job->dist ? cblk->numbps : 1;
  const int fracbits = job->wide ? 0 : kFracBits;

  // Magnitudes and signs, row by row.
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  uint32_t *absmag = lorq_reserve(scratch.htabs, scratch.htabscap, 2 * n);
  uint8_t *neg = lorq_reserve(scratch.htneg, scratch.htnegcap, n);
  if (!absmag || !neg) return -1;
  uint32_t *mag = absmag + n;
  for (int y = 0; y < h; ++y) {
    const int32_t *row = lorq_matrix_getref(data, y, 0);
    uint32_t *a = absmag + static_cast<size_t>(y) * w;
    uint8_t *s = neg + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const int32_t v = row[x];
      a[x] = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
      s[x] = v < 0;
    }
  }

  // The HT sets, coarse to fine: at each bit plane p the cleanup pass
  // alone, then with the SigProp pass at p - 1, then with the MagRef pass
  // too (but at plane 0 the cleanup pass alone).
  const int maxsets = 3 * numcands - 2;
  cblk->passes = static_cast<jpc_enc_pass_t *>(lorq_alloc2(static_cast<size_t>(maxsets), sizeof(jpc_enc_pass_t)));
  if (!cblk->passes) return -1;
  cblk->numpasses = 0;
  cblk->numbps = numcands;

  const double wc = job->cmptweight / 8192.0;
  const double wb = job->bandweight / 8192.0;
  const double weight = wc * wc * wb * wb * job->absstep * job->absstep /
                        static_cast<double>(int64_t{1} << (2 * fracbits));
  const size_t segcap = 4096 * 5 + 64 + 4096 + 8192;
  unsigned char *seg = lorq_reserve(scratch.htseg, scratch.htsegcap, segcap);
  if (!seg) return -1;
  // The value a decoder gives a sample whose magnitude is known down to
  // bit `k` of the data (the middle of what is left; exact at plane 0).
  auto recon = [&](uint32_t a, int k) {
    const uint32_t mu = a >> k;
    if (!mu) return 0.0;
    return k > fracbits ? (static_cast<double>(mu) + 0.5) * static_cast<double>(uint64_t{1} << k)
                        : static_cast<double>(uint64_t{mu} << k);
  };
  double energy = 0;
  if (job->dist) {
    for (size_t i = 0; i < n; ++i) energy += static_cast<double>(absmag[i]) * absmag[i];
  }
  size_t used = 0;
  int maxend = 0;
  auto addset = [&](int plane, int numpasses, int off, int len, int refoff, int reflen, double err) {
    // A coarser set that costs as much and removes less error is never the
    // better choice: it goes.
    const double gain = weight * (energy - err);
    while (job->dist && cblk->numpasses > 0 && cblk->passes[cblk->numpasses - 1].end >= len + reflen &&
           cblk->passes[cblk->numpasses - 1].cumwmsedec <= gain)
      --cblk->numpasses;
    maxend = cblk->numpasses > 0 ? cblk->passes[cblk->numpasses - 1].end : 0;
    jpc_enc_pass_t *pass = &cblk->passes[cblk->numpasses];
    *pass = jpc_enc_pass_t{};
    pass->htoff = off;
    pass->htlen = len;
    pass->htrefoff = refoff;
    pass->htreflen = reflen;
    pass->htnumpasses = numpasses;
    pass->htplane = plane;
    // What rate control counts: the bytes of the block when cut here. A
    // finer set is never cheaper for it, so that ends never fall.
    maxend = std::max(maxend, len + reflen);
    pass->start = 0;
    pass->end = maxend;
    pass->term = 1;
    pass->type = JPC_SEG_MQ;
    pass->lyrno = -1;
    if (job->dist) {
      const double prev = cblk->numpasses > 0 ? (pass - 1)->cumwmsedec : 0.0;
      // Never below the coarser sets: the allocator wants gains that add up.
      pass->cumwmsedec = std::max(prev, gain);
      pass->wmsedec = pass->cumwmsedec - prev;
      const int shift = numcands - 1 - plane + fracbits - (numpasses > 1 ? 1 : 0);
      pass->nmsedec = static_cast<int64_t>(pass->wmsedec / weight * 8192.0 /
                                           static_cast<double>(uint64_t{1} << (2 * shift)));
    }
    ++cblk->numpasses;
  };
  for (int j = 0; j < numcands; ++j) {
    const int p = numcands - 1 - j;
    const int shift = p + fracbits;
    for (size_t i = 0; i < n; ++i) mag[i] = absmag[i] >> shift;
    const long len = jpc_htenc_cleanup(scratch, mag, neg, w, h, static_cast<size_t>(w), seg, segcap);
    if (len < 0 || used + static_cast<size_t>(len) > INT_MAX / 2) return -1;
    const int off = static_cast<int>(used);
    if (append(scratch, used, seg, static_cast<size_t>(len))) return -1;
    double err = 0;
    if (p == 0) {
      if (job->dist) {
        for (size_t i = 0; i < n; ++i) {
          const double d = absmag[i] - recon(absmag[i], shift);
          err += d * d;
        }
      }
      addset(j, 1, off, static_cast<int>(len), 0, 0, err);
      continue;
    }
    jpc_htenc_refsizes rs{};
    const long reflen = jpc_htenc_refine(scratch, absmag, neg, w, h, shift, seg, segcap, &rs);
    if (reflen < 0 || used + static_cast<size_t>(reflen) > INT_MAX / 2) return -1;
    const int refoff = static_cast<int>(used);
    if (append(scratch, used, seg, static_cast<size_t>(reflen))) return -1;
    // The error after the cleanup pass, and with the samples SigProp makes
    // significant, then those MagRef refines, too.
    double errsp = 0, errmr = 0;
    if (job->dist) {
      for (size_t i = 0; i < n; ++i) {
        const double a = absmag[i];
        const double dc = a - recon(absmag[i], shift);
        const double df = a - recon(absmag[i], shift - 1);
        err += dc * dc;
        errsp += rs.sigprop[i] == 2 ? df * df : dc * dc;
        errmr += rs.sigprop[i] != 0 ? df * df : dc * dc;
      }
    }
    addset(j, 1, off, static_cast<int>(len), 0, 0, err);
    if (rs.splen > 0) addset(j, 2, off, static_cast<int>(len), refoff, static_cast<int>(rs.splen), errsp);
    addset(j, 3, off, static_cast<int>(len), refoff, static_cast<int>(reflen), errmr);
  }
  if (used) {
    if (!(cblk->bytes = static_cast<unsigned char *>(lorq_malloc(used)))) return -1;
    std::memcpy(cblk->bytes, scratch.htout, used);
    cblk->numbytes = static_cast<int>(used);
  }
  return 0;
}

}  // namespace

int jpc_t1enc_htencode(const jpc_blkenc_t *job) {
  if (job->scratch) return htenccblk(*job->scratch, job);
  jpc_t1enc_scratch_t scratch;
  return htenccblk(scratch, job);
}
