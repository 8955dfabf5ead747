// Decoding part of an image: the options reduce, area and tile. A window
// decode gives exactly the samples of the same window cut from the whole
// image decoded at that resolution (the reconstruction is deterministic
// fixed point, for 5/3 and 9/7 alike), over many random windows, tile grids,
// odd origins, sub-sampled components, every progression order, precincts,
// layers and the code-block modes; the reduced resolution matches the
// conformance reference; OpenJPEG agrees on lossless streams; bad requests
// fail with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_image.h"
#include "testsupport.h"

namespace {

using lorqtest::ImagePtr;

struct Registry {
  Registry() { lorq_init(); }
  ~Registry() { lorq_cleanup(); }
};
const Registry registry;

const lorq_image_fmtops_t &ops(const char *fmt) { return lorq_image_lookupfmtbyname(fmt)->ops; }

int64_t ceildiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t ceilpow2(int64_t a, int n) { return (a + (int64_t{1} << n) - 1) >> n; }

// A stream to cut windows from: the encoder options, the image (component
// c sub-sampled by hsteps[c], vsteps[c]) and the geometry the options give
// on the reference grid.
struct Case {
  const char *name;
  const char *fmt;
  const char *opts;
  int numcmpts, w, h, prec;
  int x0, y0;        // image offset (imgareatlx, imgareatly)
  int tw, th;        // tile size, 0 for one tile
  int tx0, ty0;      // tile grid origin
  int hsub, vsub;    // sampling steps of components 1 and 2 (1: none)
  int maxreduce;     // decomposition levels of the stream
};

const Case cases[] = {
    {"lossless", "jpc", "numrlvls=5", 3, 157, 121, 8, 0, 0, 0, 0, 0, 0, 1, 1, 4},
    {"real", "jpc", "mode=real rate=0.3 numrlvls=5", 3, 157, 121, 8, 0, 0, 0, 0, 0, 0, 1, 1, 4},
    {"tilesodd", "jpc",
     "tilewidth=48 tileheight=40 tilegrdtlx=5 tilegrdtly=3 imgareatlx=7 imgareatly=4 numrlvls=4 cblkwidth=8 "
     "cblkheight=16",
     3, 150, 117, 8, 7, 4, 48, 40, 5, 3, 1, 1, 3},
    {"tilesoddreal", "jpc",
     "mode=real rate=0.5 tilewidth=37 tileheight=29 tilegrdtlx=2 tilegrdtly=1 imgareatlx=3 imgareatly=5 numrlvls=4",
     3, 121, 97, 8, 3, 5, 37, 29, 2, 1, 1, 1, 3},
    {"lrcpprecincts", "jpc", "prg=lrcp prcwidth=16 prcheight=32 cblkwidth=8 cblkheight=8 ilyrrates=0.2,0.5", 3, 143,
     111, 8, 0, 0, 0, 0, 0, 0, 1, 1, 5},
    {"rlcp", "jpc", "prg=rlcp prcwidth=32 prcheight=32 cblkwidth=16 cblkheight=16 sop eph tilewidth=64 tileheight=64",
     3, 143, 111, 8, 0, 0, 64, 64, 0, 0, 1, 1, 5},
    {"rpcl", "jpc", "prg=rpcl mode=real rate=0.4 prcwidth=64 prcheight=32 cblkwidth=16 cblkheight=16", 3, 143, 111,
     8, 0, 0, 0, 0, 0, 0, 1, 1, 5},
    {"pcrl", "jpc", "prg=pcrl prcwidth=32 prcheight=64 cblkwidth=16 cblkheight=8 imgareatlx=1 imgareatly=3", 3, 140,
     100, 8, 1, 3, 0, 0, 0, 0, 1, 1, 5},
    {"cprl", "jpc", "prg=cprl prcwidth=16 prcheight=16 cblkwidth=4 cblkheight=4 numrlvls=3 ilyrrates=0.3", 1, 99, 77,
     12, 0, 0, 0, 0, 0, 0, 1, 1, 2},
    {"modes", "jpc", "lazy termall segsym vcausal pterm resetprob cblkwidth=16 cblkheight=8 numrlvls=4", 3, 130, 90, 8,
     0, 0, 0, 0, 0, 0, 1, 1, 3},
    // The encoder multiplies the offsets of sub-sampled images by the
    // product of the steps (here 4).
    {"subsampled", "jpc", "nomct numrlvls=4 tilewidth=64 tileheight=48 imgareatlx=1 imgareatly=1", 3, 132, 100, 8, 4,
     4, 64, 48, 4, 4, 2, 2, 3},
    {"subsampledreal", "jpc", "nomct mode=real rate=0.6 numrlvls=4 imgareatlx=1 imgareatly=3", 3, 132, 101, 8, 4, 3,
     0, 0, 0, 0, 2, 1, 3},
    {"signed16", "jpc", "numrlvls=6 cblkwidth=32 cblkheight=32", 1, 200, 64, 16, 0, 0, 0, 0, 0, 0, 1, 1, 5},
    {"jp2", "jp2", "mode=real rate=0.2 tilewidth=50 tileheight=50 numrlvls=4", 3, 150, 120, 8, 0, 0, 50, 50, 0, 0, 1,
     1, 3},
    // Packet lengths and the tile-part index: packets and tiles outside the
    // window are skipped by their lengths.
    {"pltlayers", "jpc",
     "plt tlm prg=lrcp prcwidth=32 prcheight=32 cblkwidth=16 cblkheight=16 ilyrrates=0.2,0.5 tilewidth=60 "
     "tileheight=50 tilegrdtlx=1 tilegrdtly=2 imgareatlx=3 imgareatly=2",
     3, 141, 113, 8, 3, 2, 60, 50, 1, 2, 1, 1, 5},
    {"pltreal", "jp2", "plt tlm mode=real rate=0.4 prg=rpcl prcwidth=64 prcheight=64 cblkwidth=32 cblkheight=32", 3,
     150, 120, 8, 0, 0, 0, 0, 0, 0, 1, 1, 5},
    {"pltpcrl", "jpc", "plt prg=pcrl tilewidth=32 tileheight=32 cblkwidth=8 cblkheight=8 sop eph", 1, 100, 90, 8, 0, 0,
     32, 32, 0, 0, 1, 1, 5},
};

// A picture with edges and noise, of the case's components and sampling.
ImagePtr make_picture(const Case &c, unsigned seed) {
  std::vector<lorq_image_cmptparm_t> parms;
  for (int k = 0; k < c.numcmpts; ++k) {
    const int hs = k == 0 ? 1 : c.hsub, vs = k == 0 ? 1 : c.vsub;
    const int w = static_cast<int>(ceildiv(c.x0 + c.w, hs) - ceildiv(c.x0, hs));
    const int h = static_cast<int>(ceildiv(c.y0 + c.h, vs) - ceildiv(c.y0, vs));
    parms.push_back(lorq_image_cmptparm_t{0, 0, hs, vs, w, h, c.prec, c.prec == 16 ? 1 : 0});
  }
  ImagePtr im(lorq_image_create(c.numcmpts, parms.data(), c.numcmpts >= 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY));
  if (!im) return im;
  std::mt19937 rng(seed);
  for (int k = 0; k < c.numcmpts; ++k) {
    lorq_image_setcmpttype(im.get(), k, k);
    const int w = parms[k].width, h = parms[k].height;
    lorq_matrix_t *m = lorq_matrix_create(h, w);
    const long top = (1L << c.prec) - 1, off = parms[k].sgnd ? 1L << (c.prec - 1) : 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        long v = ((x * 7 + y * 3 + k * 50) % 97) * top / 120 + ((x / 9 + y / 7) % 2 ? top / 5 : 0);
        v = std::clamp<long>(v + static_cast<long>(rng() % 17) - 8, 0, top);
        lorq_matrix_set(m, y, x, static_cast<lorq_seqent_t>(v - off));
      }
    lorq_image_writecmpt(im.get(), k, 0, 0, w, h, m);
    lorq_matrix_destroy(m);
  }
  return im;
}

// The samples of a rectangle of a component.
std::vector<long> cut(lorq_image_t *im, int c, int64_t x, int64_t y, int64_t w, int64_t h) {
  std::vector<long> s;
  for (int64_t j = 0; j < h; ++j)
    for (int64_t i = 0; i < w; ++i)
      s.push_back(lorq_image_readcmptsample(im, c, static_cast<int>(x + i), static_cast<int>(y + j)));
  return s;
}

struct Window {
  int64_t x0, y0, x1, y1;
};

// Checks that decoding `win` (reference grid, already clipped to the image)
// with `opts` gives the window's part of `full`, decoded with `reduce`.
void expect_window(const Case &c, const std::string &cs, lorq_image_t *full, int reduce, const Window &win,
                   const std::string &opts) {
  std::string err;
  ImagePtr part = lorqtest::decode_with(ops(c.fmt).decode, cs, &err, opts.c_str());
  ASSERT_TRUE(part) << opts << ": " << err;
  for (int k = 0; k < c.numcmpts; ++k) {
    const int hs = lorq_image_cmpthstep(full, k), vs = lorq_image_cmptvstep(full, k);
    auto at = [&](int64_t v, int step) { return ceilpow2(ceildiv(v, step), reduce); };
    const int64_t ox = at(c.x0, hs), oy = at(c.y0, vs);
    const int64_t x0 = at(win.x0, hs), y0 = at(win.y0, vs), x1 = at(win.x1, hs), y1 = at(win.y1, vs);
    ASSERT_EQ(lorq_image_cmptwidth(part.get(), k), x1 - x0) << opts << " component " << k;
    ASSERT_EQ(lorq_image_cmptheight(part.get(), k), y1 - y0) << opts << " component " << k;
    EXPECT_TRUE(cut(part.get(), k, 0, 0, x1 - x0, y1 - y0) == cut(full, k, x0 - ox, y0 - oy, x1 - x0, y1 - y0))
        << opts << " component " << k << ": samples differ from the whole image's";
  }
}

class Windows : public testing::TestWithParam<Case> {};

TEST_P(Windows, EqualTheCropOfTheWholeImageAtEveryResolution) {
  const Case &c = GetParam();
  ImagePtr im = make_picture(c, 7);
  ASSERT_TRUE(im);
  std::string cs, err;
  ASSERT_EQ(lorqtest::encode_with(ops(c.fmt).encode, im.get(), c.opts, &cs, &err), 0) << err;
  std::mt19937 rng(11);
  const int64_t X0 = c.x0, Y0 = c.y0, X1 = c.x0 + c.w, Y1 = c.y0 + c.h;
  for (int reduce = 0; reduce <= c.maxreduce; ++reduce) {
    const std::string r = "reduce=" + std::to_string(reduce);
    ImagePtr full = lorqtest::decode_with(ops(c.fmt).decode, cs, &err, r.c_str());
    ASSERT_TRUE(full) << r << ": " << err;
    ASSERT_EQ(lorq_image_cmptwidth(full.get(), 0), ceilpow2(X1, reduce) - ceilpow2(X0, reduce));
    ASSERT_EQ(lorq_image_cmptheight(full.get(), 0), ceilpow2(Y1, reduce) - ceilpow2(Y0, reduce));
    // Random windows, 1 x 1 ones, the whole image and windows reaching past
    // the image (clipped).
    std::vector<Window> wins = {{X0, Y0, X1, Y1}, {X0, Y0, X0 + 1, Y0 + 1}, {X1 - 1, Y1 - 1, X1, Y1},
                                {X0 - 5, Y0 + 3, X1 + 9, Y1 - 2}};
    for (int i = 0; i < 14; ++i) {
      const int64_t w = 1 + rng() % (i < 7 ? 24 : c.w), h = 1 + rng() % (i < 7 ? 24 : c.h);
      const int64_t x = X0 + rng() % (c.w - std::min<int64_t>(w, c.w) + 1);
      const int64_t y = Y0 + rng() % (c.h - std::min<int64_t>(h, c.h) + 1);
      wins.push_back({x, y, x + w, y + h});
    }
    // Windows starting and ending on and beside code-block and precinct
    // edges (multiples of 16, 32 and 64 on the grid).
    for (int64_t e : {16, 32, 64}) {
      if (e + 2 >= c.w || e + 2 >= c.h) continue;
      wins.push_back({e, e, std::min<int64_t>(2 * e, X1), std::min<int64_t>(2 * e, Y1)});
      wins.push_back({e - 1, e + 1, e + 1, std::min<int64_t>(3 * e, Y1)});
    }
    if (c.tw > 0) {
      // Windows along tile edges, and one straddling a tile corner.
      const int64_t ex = c.tx0 + c.tw, ey = c.ty0 + c.th;
      wins.push_back({ex - 1, Y0, ex + 1, Y1});
      wins.push_back({X0, ey, X1, ey + 1});
      wins.push_back({ex - 3, ey - 2, ex + 4, ey + 5});
    }
    for (const Window &w0 : wins) {
      Window w{std::max(w0.x0, X0), std::max(w0.y0, Y0), std::min(w0.x1, X1), std::min(w0.y1, Y1)};
      // Sub-sampled components need a window that holds one of their samples.
      if (c.hsub > 1 && ceildiv(w.x1, c.hsub) == ceildiv(w.x0, c.hsub)) w.x1 = std::min<int64_t>(w.x0 + c.hsub, X1);
      if (c.vsub > 1 && ceildiv(w.y1, c.vsub) == ceildiv(w.y0, c.vsub)) w.y1 = std::min<int64_t>(w.y0 + c.vsub, Y1);
      const bool empty = [&] {
        for (int k = 0; k < c.numcmpts; ++k) {
          const int hs = k ? c.hsub : 1, vs = k ? c.vsub : 1;
          if (ceilpow2(ceildiv(w.x1, hs), reduce) == ceilpow2(ceildiv(w.x0, hs), reduce) ||
              ceilpow2(ceildiv(w.y1, vs), reduce) == ceilpow2(ceildiv(w.y0, vs), reduce))
            return true;
        }
        return false;
      }();
      const std::string opts = r + " area=" + std::to_string(w0.x0 < 0 ? 0 : w0.x0) + "," +
                               std::to_string(w0.y0 < 0 ? 0 : w0.y0) + "," + std::to_string(w.x1) + "," +
                               std::to_string(w.y1);
      if (w0.x0 != w.x0 || w0.y0 != w.y0) {
        // Start the request at the clipped corner (the option text holds no
        // negative numbers), the far corner beyond the image.
        const std::string o2 = r + " area=" + std::to_string(w.x0) + "," + std::to_string(w.y0) + "," +
                               std::to_string(w0.x1) + "," + std::to_string(w0.y1);
        if (!empty) expect_window(c, cs, full.get(), reduce, w, o2);
        continue;
      }
      if (empty) continue;
      expect_window(c, cs, full.get(), reduce, w, opts);
    }
    // Each tile alone.
    if (c.tw > 0) {
      const int64_t nh = ceildiv(X1 - c.tx0, c.tw), nv = ceildiv(Y1 - c.ty0, c.th);
      for (int64_t t = 0; t < nh * nv; t += 1 + static_cast<int64_t>(rng() % 3)) {
        const int64_t col = t % nh, row = t / nh;
        const Window w{std::max<int64_t>(c.tx0 + col * c.tw, X0), std::max<int64_t>(c.ty0 + row * c.th, Y0),
                       std::min<int64_t>(c.tx0 + (col + 1) * c.tw, X1), std::min<int64_t>(c.ty0 + (row + 1) * c.th, Y1)};
        bool empty = false;
        for (int k = 0; k < c.numcmpts; ++k) {
          const int hs = k ? c.hsub : 1, vs = k ? c.vsub : 1;
          if (ceilpow2(ceildiv(w.x1, hs), reduce) == ceilpow2(ceildiv(w.x0, hs), reduce) ||
              ceilpow2(ceildiv(w.y1, vs), reduce) == ceilpow2(ceildiv(w.y0, vs), reduce))
            empty = true;
        }
        if (!empty) expect_window(c, cs, full.get(), reduce, w, r + " tile=" + std::to_string(t));
      }
    }
  }
}

TEST_P(Windows, WorkWithTheLayerLimit) {
  const Case &c = GetParam();
  ImagePtr im = make_picture(c, 3);
  ASSERT_TRUE(im);
  std::string cs, err;
  ASSERT_EQ(lorqtest::encode_with(ops(c.fmt).encode, im.get(), c.opts, &cs, &err), 0) << err;
  const int reduce = std::min(1, c.maxreduce);
  const std::string base = "maxlyrs=1 reduce=" + std::to_string(reduce);
  ImagePtr full = lorqtest::decode_with(ops(c.fmt).decode, cs, &err, base.c_str());
  ASSERT_TRUE(full) << err;
  const Window w{c.x0 + c.w / 3, c.y0 + c.h / 4, c.x0 + c.w / 3 + 29, c.y0 + c.h / 4 + 23};
  expect_window(c, cs, full.get(), reduce, w,
                base + " area=" + std::to_string(w.x0) + "," + std::to_string(w.y0) + "," + std::to_string(w.x1) +
                    "," + std::to_string(w.y1));
}

INSTANTIATE_TEST_SUITE_P(Decode, Windows, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

uint32_t be32(const std::string &s, size_t off) {
  return (uint32_t{static_cast<unsigned char>(s[off])} << 24) | (uint32_t{static_cast<unsigned char>(s[off + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[off + 2])} << 8) | static_cast<unsigned char>(s[off + 3]);
}

// The conformance streams (POC, PPM, PPT, tile-parts, odd tile grids,
// sub-sampling, ROI, every code-block mode): windows, tiles and reduced
// decodes equal the crop of the whole image.
TEST(Windows, ConformanceStreamsEqualTheCrop) {
  const std::string dir = lorqtest::testdata("conformance");
  if (dir.empty()) GTEST_SKIP() << "no conformance test data";
  std::mt19937 rng(5);
  for (int n = 1; n <= 16; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/p0_%02d.j2k", n);
    const std::string cs = lorqtest::read_file(n == 8 ? lorqtest::testdata("reduced") + name : dir + name);
    if (cs.size() < 50) continue;
    SCOPED_TRACE(name);
    // SIZ right after SOC: the image and tile geometry.
    const int64_t X1 = be32(cs, 8), Y1 = be32(cs, 12), X0 = be32(cs, 16), Y0 = be32(cs, 20);
    const int64_t TW = be32(cs, 24), TH = be32(cs, 28), TX0 = be32(cs, 32), TY0 = be32(cs, 36);
    const int numcmpts = (static_cast<unsigned char>(cs[40]) << 8) | static_cast<unsigned char>(cs[41]);
    Case c{name, "jpc", "", numcmpts, static_cast<int>(X1 - X0), static_cast<int>(Y1 - Y0), 8,
           static_cast<int>(X0), static_cast<int>(Y0), static_cast<int>(TW), static_cast<int>(TH),
           static_cast<int>(TX0), static_cast<int>(TY0), 1, 1, 1};
    const int64_t numtiles = ceildiv(X1 - TX0, TW) * ceildiv(Y1 - TY0, TH);
    for (int reduce = 0; reduce <= 2; ++reduce) {
      std::string err;
      const std::string r = "reduce=" + std::to_string(reduce);
      ImagePtr full = lorqtest::decode_with(ops("jpc").decode, cs, &err, r.c_str());
      if (!full) {
        EXPECT_NE(err.find("cannot discard"), std::string::npos) << r << ": " << err;
        break;
      }
      std::vector<Window> wins;
      for (int i = 0; i < 4; ++i) {
        const int64_t w = 1 + rng() % std::min<int64_t>(X1 - X0, i < 2 ? 40 : 400);
        const int64_t h = 1 + rng() % std::min<int64_t>(Y1 - Y0, i < 2 ? 40 : 400);
        const int64_t x = X0 + rng() % (X1 - X0 - w + 1), y = Y0 + rng() % (Y1 - Y0 - h + 1);
        wins.push_back({x, y, x + w, y + h});
      }
      const int64_t t = static_cast<int64_t>(rng() % numtiles);
      const int64_t nh = ceildiv(X1 - TX0, TW);
      wins.push_back({std::max(X0, TX0 + (t % nh) * TW), std::max(Y0, TY0 + (t / nh) * TH),
                      std::min(X1, TX0 + (t % nh + 1) * TW), std::min(Y1, TY0 + (t / nh + 1) * TH)});
      for (size_t i = 0; i < wins.size(); ++i) {
        const Window &w = wins[i];
        // A window without a sample of some component at this resolution
        // is refused; those are left out.
        bool empty = false;
        for (int k = 0; k < numcmpts; ++k) {
          const int hs = lorq_image_cmpthstep(full.get(), k), vs = lorq_image_cmptvstep(full.get(), k);
          if (ceilpow2(ceildiv(w.x1, hs), reduce) == ceilpow2(ceildiv(w.x0, hs), reduce) ||
              ceilpow2(ceildiv(w.y1, vs), reduce) == ceilpow2(ceildiv(w.y0, vs), reduce))
            empty = true;
        }
        if (empty) continue;
        const std::string opts = i + 1 == wins.size() ? r + " tile=" + std::to_string(t)
                                                      : r + " area=" + std::to_string(w.x0) + "," + std::to_string(w.y0) +
                                                            "," + std::to_string(w.x1) + "," + std::to_string(w.y1);
        expect_window(c, cs, full.get(), reduce, w, opts);
      }
    }
  }
}

// The conformance stream p0_08 one resolution level down matches its
// references exactly.
TEST(Reduce, ConformanceReferenceOneLevelDown) {
  const std::string dir = lorqtest::testdata("reduced");
  if (dir.empty()) GTEST_SKIP() << "no reduced-resolution test data";
  const std::string cs = lorqtest::read_file(dir + "/p0_08.j2k");
  std::string err;
  ImagePtr im = lorqtest::decode_with(ops("jpc").decode, cs, &err, "reduce=1");
  ASSERT_TRUE(im) << err;
  ASSERT_EQ(lorq_image_numcmpts(im.get()), 3);
  for (int c = 0; c < 3; ++c) {
    ImagePtr ref = lorqtest::decode_file(dir + "/c1p0_08_" + std::to_string(c) + ".pgx");
    ASSERT_TRUE(ref);
    ASSERT_EQ(lorq_image_cmptwidth(im.get(), c), lorq_image_cmptwidth(ref.get(), 0));
    ASSERT_EQ(lorq_image_cmptheight(im.get(), c), lorq_image_cmptheight(ref.get(), 0));
    EXPECT_TRUE(lorqtest::cmpt_samples(im.get(), c) == lorqtest::cmpt_samples(ref.get(), 0)) << "component " << c;
  }
}

// OpenJPEG's -r, -d and -t on our lossless streams give the same samples.
TEST(Windows, AgreeWithOpenJpeg) {
  if (!lorqtest::have_tool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
  const Case &c = cases[2];  // tiles, odd origins
  ImagePtr im = make_picture(c, 5);
  ASSERT_TRUE(im);
  std::string cs, err;
  ASSERT_EQ(lorqtest::encode_with(ops("jpc").encode, im.get(), c.opts, &cs, &err), 0) << err;
  const std::string in = lorqtest::scratch_path("win.j2k");
  lorqtest::write_file(in, cs);
  struct Req {
    const char *opj;
    const char *ours;
  } reqs[] = {
      {"-r 1", "reduce=1"},
      {"-d 20,11,97,64", "area=20,11,97,64"},
      {"-d 20,11,97,64 -r 2", "area=20,11,97,64 reduce=2"},
      {"-t 4", "tile=4"},
      {"-t 0 -r 1", "tile=0 reduce=1"},
      {"-d 8,5,9,6", "area=8,5,9,6"},
  };
  for (const Req &q : reqs) {
    const std::string out = lorqtest::scratch_path("opj.pgx");
    const std::string cmd = "opj_decompress -i " + in + " -o " + out + " " + q.opj + " >/dev/null 2>&1";
    ASSERT_EQ(lorqtest::run_shell(cmd), 0) << cmd;
    ImagePtr ours = lorqtest::decode_with(ops("jpc").decode, cs, &err, q.ours);
    ASSERT_TRUE(ours) << q.ours << ": " << err;
    for (int k = 0; k < c.numcmpts; ++k) {
      const std::string path = lorqtest::scratch_path("opj_" + std::to_string(k) + ".pgx");
      ImagePtr theirs = lorqtest::decode_file(path);
      ASSERT_TRUE(theirs) << path;
      ASSERT_EQ(lorq_image_cmptwidth(ours.get(), k), lorq_image_cmptwidth(theirs.get(), 0)) << q.ours;
      ASSERT_EQ(lorq_image_cmptheight(ours.get(), k), lorq_image_cmptheight(theirs.get(), 0)) << q.ours;
      EXPECT_TRUE(lorqtest::cmpt_samples(ours.get(), k) == lorqtest::cmpt_samples(theirs.get(), 0))
          << q.ours << " component " << k;
      std::remove(path.c_str());
    }
  }
}

// Streams with PLT and TLM decode to the samples of the same stream without
// them, in our decoder and the peers'; a window decode passes over packets
// and tiles by their lengths.
TEST(PacketLengths, ReadByUsAndThePeers) {
  const Case &c = cases[2];
  ImagePtr im = make_picture(c, 9);
  ASSERT_TRUE(im);
  const std::string base = std::string(c.opts) + " prcwidth=16 prcheight=16";
  std::string plain, withlens, err;
  ASSERT_EQ(lorqtest::encode_with(ops("jpc").encode, im.get(), base.c_str(), &plain, &err), 0) << err;
  ASSERT_EQ(lorqtest::encode_with(ops("jpc").encode, im.get(), (base + " plt tlm").c_str(), &withlens, &err), 0)
      << err;
  EXPECT_GT(withlens.size(), plain.size());
  EXPECT_NE(withlens.find("\xff\x58"), std::string::npos);
  EXPECT_EQ(withlens.substr(0, 2), "\xff\x4f");
  ImagePtr a = lorqtest::decode_with(ops("jpc").decode, plain, &err);
  ImagePtr b = lorqtest::decode_with(ops("jpc").decode, withlens, &err);
  ASSERT_TRUE(a && b) << err;
  for (int k = 0; k < c.numcmpts; ++k) EXPECT_TRUE(lorqtest::cmpt_samples(a.get(), k) == lorqtest::cmpt_samples(b.get(), k));

  // The window decode skips packets by PLT and tiles by TLM.
  const int lvl = lorq_getdbglevel();
  lorq_setdbglevel(1);
  std::string dbg;
  ImagePtr w = lorqtest::decode_with(ops("jpc").decode, withlens, &dbg, "area=60,50,80,70 reduce=1");
  lorq_setdbglevel(lvl);
  ASSERT_TRUE(w) << dbg;
  EXPECT_NE(dbg.find("packet skipped by its length"), std::string::npos);
  EXPECT_NE(dbg.find("the tiles of the window are complete"), std::string::npos);
  EXPECT_NE(dbg.find("with the 4 unwanted tile-parts after it"), std::string::npos) << dbg;

  const std::string in = lorqtest::scratch_path("lens.j2k");
  lorqtest::write_file(in, withlens);
  for (const char *peer : {"opj_decompress", "grk_decompress"}) {
    if (!lorqtest::have_tool(peer)) {
      std::printf("%s not installed: not checked\n", peer);
      continue;
    }
    const std::string out = lorqtest::scratch_path(std::string(peer) + ".pgx");
    const std::string cmd = std::string(peer) + " -i " + in + " -o " + out + " >/dev/null 2>&1";
    ASSERT_EQ(lorqtest::run_shell(cmd), 0) << cmd;
    for (int k = 0; k < c.numcmpts; ++k) {
      const std::string path = lorqtest::scratch_path(std::string(peer) + "_" + std::to_string(k) + ".pgx");
      ImagePtr theirs = lorqtest::decode_file(path);
      ASSERT_TRUE(theirs) << path;
      EXPECT_TRUE(lorqtest::cmpt_samples(theirs.get(), 0) == lorqtest::cmpt_samples(a.get(), k)) << peer << " " << k;
    }
  }
}

// In resolution-major order the packets above the level kept, and in layer
// order those at the layer limit, end the tile-part: the rest is passed over
// by its length, and the samples are OpenJPEG's, which reads it all.
TEST(PacketLengths, RestOfTilePartSkipped) {
  const Case &c = cases[0];
  ImagePtr im = make_picture(c, 4);
  ASSERT_TRUE(im);
  struct Req {
    const char *enc, *dec, *opj;
  } reqs[] = {{"prg=rlcp", "reduce=2", "-r 2"}, {"prg=rpcl tilewidth=64 tileheight=64", "reduce=1", "-r 1"},
              {"prg=lrcp ilyrrates=0.1,0.3", "maxlyrs=1", "-l 1"}};
  const bool opj = lorqtest::have_tool("opj_decompress");
  if (!opj) std::printf("opj_decompress not installed: samples not checked\n");
  for (const Req &q : reqs) {
    std::string cs, err;
    ASSERT_EQ(lorqtest::encode_with(ops("jpc").encode, im.get(), q.enc, &cs, &err), 0) << err;
    const int lvl = lorq_getdbglevel();
    lorq_setdbglevel(1);
    std::string dbg;
    ImagePtr part = lorqtest::decode_with(ops("jpc").decode, cs, &dbg, q.dec);
    lorq_setdbglevel(lvl);
    ASSERT_TRUE(part) << q.dec;
    EXPECT_NE(dbg.find("rest of the tile-part skipped"), std::string::npos) << q.enc << " " << q.dec;
    // OpenJPEG reads every packet: the same samples (lossless).
    if (!opj) continue;
    const std::string in = lorqtest::scratch_path("rest.j2k"), out = lorqtest::scratch_path("rest.pgx");
    lorqtest::write_file(in, cs);
    const std::string cmd = "opj_decompress -i " + in + " -o " + out + " " + q.opj + " >/dev/null 2>&1";
    ASSERT_EQ(lorqtest::run_shell(cmd), 0) << cmd;
    for (int k = 0; k < c.numcmpts; ++k) {
      ImagePtr theirs = lorqtest::decode_file(lorqtest::scratch_path("rest_" + std::to_string(k) + ".pgx"));
      ASSERT_TRUE(theirs);
      EXPECT_TRUE(lorqtest::cmpt_samples(part.get(), k) == lorqtest::cmpt_samples(theirs.get(), 0)) << q.dec;
    }
  }
}

// The sample limit applies to the image produced: a window of an image
// beyond the limit decodes, the whole image does not.
TEST(Windows, SampleLimitCountsTheWindow) {
  const Case &c = cases[2];
  ImagePtr im = make_picture(c, 5);
  ASSERT_TRUE(im);
  std::string cs, err;
  ASSERT_EQ(lorqtest::encode_with(ops("jpc").encode, im.get(), c.opts, &cs, &err), 0) << err;
  lorqtest::StreamPtr in(lorq_stream_memopen(nullptr, 0));
  ASSERT_TRUE(in);
  ASSERT_EQ(lorq_stream_write(in.get(), cs.data(), static_cast<int>(cs.size())), static_cast<int>(cs.size()));
  ASSERT_EQ(lorq_stream_rewind(in.get()), 0);
  ImagePtr part(lorq_image_decode(in.get(), -1, "maxsamples=3000 area=20,20,50,50"));
  EXPECT_TRUE(part);
  ASSERT_EQ(lorq_stream_rewind(in.get()), 0);
  ImagePtr half(lorq_image_decode(in.get(), -1, "maxsamples=20000 reduce=1"));
  EXPECT_TRUE(half);
  ASSERT_EQ(lorq_stream_rewind(in.get()), 0);
  ImagePtr whole(lorq_image_decode(in.get(), -1, "maxsamples=20000"));
  EXPECT_FALSE(whole);
}

TEST(Windows, BadRequestsFailWithAMessage) {
  const Case &c = cases[2];
  ImagePtr im = make_picture(c, 5);
  ASSERT_TRUE(im);
  std::string cs, err;
  ASSERT_EQ(lorqtest::encode_with(ops("jpc").encode, im.get(), c.opts, &cs, &err), 0) << err;
  struct Bad {
    const char *opts;
    const char *msg;
  } bads[] = {
      {"reduce=4", "cannot discard 4 resolution levels"},
      {"reduce=x", "invalid value for option reduce"},
      {"reduce=-1", "invalid value for option reduce"},
      {"area=1,2,3", "invalid value for option area"},
      {"area=5,5,5,9", "invalid value for option area"},
      {"area=1,2,3,4,5", "invalid value for option area"},
      {"area=0,0,3,4", "lies outside the image"},
      {"area=500,500,600,600", "lies outside the image"},
      {"tile=99", "tile 99 asked for"},
      {"tile=0 area=100,100,120,120", "lies outside tile 0"},
  };
  for (const Bad &b : bads) {
    err.clear();
    ImagePtr out = lorqtest::decode_with(ops("jpc").decode, cs, &err, b.opts);
    EXPECT_FALSE(out) << b.opts;
    EXPECT_NE(err.find(b.msg), std::string::npos) << b.opts << ": " << err;
  }
}

}  // namespace
