// Threads in the JPEG-2000 codec: the code stream written and the image
// decoded are the same for every thread count (and every copy of the array
// kernels); the option "threads" and its messages; many decodes and encodes
// at once from many threads give what they give one at a time.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "lorq/lorq_debug.h"
#include "jpc/transform/jpc_simd.h"
#include "lorq/lorq_image.h"
#include "testsupport.h"

namespace {

using lorqtest::ImagePtr;

struct Registry {
  Registry() { lorq_init(); }
  ~Registry() { lorq_cleanup(); }
};
// Built during static initialisation, so lorq_init has run before main starts a test, and
// lorq_cleanup runs only after main has returned.
const Registry registry;

// The lookup result is dereferenced unchecked, so fmt must name a format that is registered by the
// time of the call.
const lorq_image_fmtops_t &ops(const char *fmt) { return lorq_image_lookupfmtbyname(fmt)->ops; }

// A photograph-like image: smooth shapes, edges and some noise, within the
// precision.
ImagePtr make_photo(int numcmpts, int w, int h, int prec) {
  std::vector<lorq_image_cmptparm_t> parms(numcmpts, lorq_image_cmptparm_t{0, 0, 1, 1, w, h, prec, 0});
  ImagePtr im(lorq_image_create(numcmpts, parms.data(), numcmpts >= 3 ? LORQ_CLRSPC_SRGB : LORQ_CLRSPC_SGRAY));
  if (!im) return im;
  // Largest sample value of an unsigned component: 255 for precision 8, 4095 for 12.
  const double top = std::ldexp(1.0, prec) - 1;
  // One matrix of h rows and w columns serves all components; each pass overwrites every element
  // before it is written to the image.
  lorq_matrix_t *m = lorq_matrix_create(h, w);
  for (int c = 0; c < numcmpts; ++c) {
    lorq_image_setcmpttype(im.get(), c, c);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The noise is a hash of position and component, not a random generator, so repeated calls
        // give the same image. The arithmetic is unsigned because these products overflow, which
        // is undefined for signed int.
        const unsigned hsh = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                             (static_cast<unsigned>(c) * 83492791u);
        // The waves stay within 0.2 to 0.8, and a checkerboard of 37 by 29 cells adds or takes
        // 0.1, which makes the sharp edges. Adding c shifts the wave, so components differ.
        double v = 0.5 + 0.3 * std::sin(x * 0.05 + c) * std::cos(y * 0.03) + ((x / 37 + y / 29) % 2 ? 0.1 : -0.1);
        // The remainder is 0 to 64, so the noise is at most 32/2048, about 4 levels at 8 bits. The
        // sum stays between about 0.08 and 0.92, so the clamp below changes nothing unless these
        // amplitudes are raised.
        v += (static_cast<double>((hsh >> 7) % 65) - 32) / 2048.0;
        lorq_matrix_set(m, y, x, static_cast<lorq_seqent_t>(std::clamp(v, 0.0, 1.0) * top));
      }
    }
    lorq_image_writecmpt(im.get(), c, 0, 0, w, h, m);
  }
  lorq_matrix_destroy(m);
  return im;
}

// One vector per component, so comparing two results with == also catches a differing number of
// components or samples.
std::vector<std::vector<long>> samples(lorq_image_t *im) {
  std::vector<std::vector<long>> s;
  for (int c = 0; c < lorq_image_numcmpts(im); ++c) s.push_back(lorqtest::cmpt_samples(im, c));
  return s;
}

// The space goes in only after existing options: "lazy" with 2 gives "lazy threads=2", while no
// options gives just "threads=2". The cases' own options must therefore not set threads.
std::string with_threads(const std::string &opts, int threads) {
  return opts + (opts.empty() ? "" : " ") + "threads=" + std::to_string(threads);
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores, as GoogleTest demands.
struct Case {
  const char *name;
  const char *fmt;
  const char *opts;
  int numcmpts, w, h, prec;
};

// Sizes large enough that code blocks, wavelet rows and column groups, and
// the rows of the colour transform are shared among threads.
const Case cases[] = {
    {"lossless", "jpc", "", 3, 333, 251, 8},
    {"real", "jpc", "mode=real rate=0.05", 3, 333, 251, 8},
    {"tiles", "jpc", "mode=real rate=0.1 tilewidth=64 tileheight=48 tilegrdtlx=5 tilegrdtly=3 imgareatlx=7 imgareatly=4",
     3, 333, 251, 8},
    {"tileslossless", "jpc", "tilewidth=100 tileheight=90 prg=cprl", 3, 333, 251, 8},
    {"precinctslayers", "jpc", "prcwidth=32 prcheight=32 ilyrrates=0.01,0.03 rate=0.08 prg=rpcl sop eph", 3, 333,
     251, 8},
    {"modes", "jpc", "lazy termall segsym vcausal pterm resetprob cblkwidth=16 cblkheight=8", 3, 333, 251, 8},
    {"realmodes", "jpc", "mode=real rate=0.2 lazy segsym vcausal cblkwidth=32 cblkheight=16 numrlvls=3", 3, 333, 251,
     8},
    {"grey12", "jpc", "numrlvls=8 rate=0.3", 1, 517, 149, 12},
    {"four", "jpc", "mode=real rate=0.3 nomct cblkwidth=128 cblkheight=32", 4, 201, 199, 8},
    {"jp2", "jp2", "mode=real rate=0.03 ilyrrates=0.01", 3, 333, 251, 8},
    // Enough code blocks that tier-1 stops early where rate control cannot
    // keep the passes.
    {"stopearly", "jpc", "mode=real rate=0.02 ilyrrates=0.005", 3, 700, 500, 8},
    {"stopearlytiles", "jpc", "rate=0.05 tilewidth=400 tileheight=300 cblkwidth=32 cblkheight=32", 3, 700, 500, 8},
};

class Determinism : public testing::TestWithParam<Case> {};

TEST_P(Determinism, SameStreamAndSamplesForEveryThreadCount) {
  const Case &c = GetParam();
  ImagePtr im = make_photo(c.numcmpts, c.w, c.h, c.prec);
  ASSERT_TRUE(im);
  std::string cs1;
  // The stream made with one thread is the reference. Every decode below reads it rather than the
  // stream just encoded, so an encoder difference can't show up as a decoder one.
  ASSERT_EQ(lorqtest::encode_with(ops(c.fmt).encode, im.get(), with_threads(c.opts, 1).c_str(), &cs1), 0);
  ImagePtr ref = lorqtest::decode_with(ops(c.fmt).decode, cs1, nullptr, "threads=1");
  ASSERT_TRUE(ref);
  const auto want = samples(ref.get());
  for (int threads : {2, 7, 15}) {
    std::string cs;
    ASSERT_EQ(lorqtest::encode_with(ops(c.fmt).encode, im.get(), with_threads(c.opts, threads).c_str(), &cs), 0);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary streams.
    EXPECT_TRUE(cs == cs1) << threads << " threads: a different code stream";
    // The second round repeats the same decode, giving a fault that depends on thread timing
    // another chance to show.
    for (int round = 0; round < 2; ++round) {
      ImagePtr out = lorqtest::decode_with(ops(c.fmt).decode, cs1, nullptr, with_threads("", threads).c_str());
      ASSERT_TRUE(out);
      EXPECT_TRUE(samples(out.get()) == want) << threads << " threads: different samples";
    }
  }
  // A partial decode (first layer only) too.
  ImagePtr one = lorqtest::decode_with(ops(c.fmt).decode, cs1, nullptr, "maxlyrs=1 threads=1");
  ImagePtr many = lorqtest::decode_with(ops(c.fmt).decode, cs1, nullptr, "maxlyrs=1 threads=5");
  ASSERT_TRUE(one && many);
  EXPECT_TRUE(samples(one.get()) == samples(many.get()));
}

// Every copy of the kernels this processor runs (plain, AVX2, AVX-512)
// writes the same code stream and decodes the same samples, in full and in
// a window, as the plain one.
TEST_P(Determinism, SameStreamAndSamplesForEveryKernelCopy) {
  const int best = jpc_simd_bestlevel();
  if (best == JPC_SIMD_PLAIN) GTEST_SKIP() << "this processor runs only the plain copy of the kernels";
  struct Restore {
    ~Restore() { jpc_simd_setlevel(-1); }
  } restore;
  const Case &c = GetParam();
  ImagePtr im = make_photo(c.numcmpts, c.w, c.h, c.prec);
  ASSERT_TRUE(im);
  const std::string opts = with_threads(c.opts, 3);
  std::string want;
  std::vector<std::vector<long>> wantfull, wantwindow;
  for (int level = JPC_SIMD_PLAIN; level <= best; ++level) {
    jpc_simd_setlevel(level);
    ASSERT_EQ(jpc_simd_level(), level);
    std::string cs;
    ASSERT_EQ(lorqtest::encode_with(ops(c.fmt).encode, im.get(), opts.c_str(), &cs), 0);
    ImagePtr full = lorqtest::decode_with(ops(c.fmt).decode, cs, nullptr, "threads=3");
    ImagePtr window = lorqtest::decode_with(ops(c.fmt).decode, cs, nullptr, "area=17,9,301,140 threads=3");
    ASSERT_TRUE(full && window) << "level " << level;
    if (level == JPC_SIMD_PLAIN) {
      want = cs;
      wantfull = samples(full.get());
      wantwindow = samples(window.get());
      continue;
    }
    EXPECT_TRUE(cs == want) << "level " << level << ": a different code stream";
    EXPECT_TRUE(samples(full.get()) == wantfull) << "level " << level << ": different samples";
    EXPECT_TRUE(samples(window.get()) == wantwindow) << "level " << level << ": different samples in a window";
  }
}

// Window and reduced decodes (per-level buffers, the synthesis of each
// level's window shared among threads) give the same samples for every
// thread count.
TEST_P(Determinism, SameWindowForEveryThreadCount) {
  const Case &c = GetParam();
  ImagePtr im = make_photo(c.numcmpts, c.w, c.h, c.prec);
  ASSERT_TRUE(im);
  std::string cs;
  // Any thread count would do for this stream: it is only input here, and its equality across
  // counts is checked by the test above.
  ASSERT_EQ(lorqtest::encode_with(ops(c.fmt).encode, im.get(), with_threads(c.opts, 4).c_str(), &cs), 0);
  // The same requests go to every case whatever its size. Some numbers pass the edge of the
  // smaller images, such as 251 against the height 149 of grey12, and the decode must still return
  // an image.
  for (const char *req : {"area=17,9,301,190", "area=40,30,41,31", "reduce=1 area=3,100,333,251"}) {
    ImagePtr ref = lorqtest::decode_with(ops(c.fmt).decode, cs, nullptr, with_threads(req, 1).c_str());
    ASSERT_TRUE(ref) << req;
    const auto want = samples(ref.get());
    for (int threads : {2, 7}) {
      ImagePtr out = lorqtest::decode_with(ops(c.fmt).decode, cs, nullptr, with_threads(req, threads).c_str());
      ASSERT_TRUE(out) << req;
      EXPECT_TRUE(samples(out.get()) == want) << req << ", " << threads << " threads: different samples";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, Determinism, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// Streams of other encoders, with ROI shifts, several tile-parts, POC,
// PPM/PPT and odd geometry: the same image with one thread and with many.
TEST(Threads, ConformanceStreamsDecodeTheSameWithManyThreads) {
  LORQ_REQUIRE_DATA(dir, "conformance");
  DIR *d = opendir(dir.c_str());
  ASSERT_TRUE(d);
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    // The size test comes first because size() - 4 would wrap around for shorter names such as "."
    // and "..".
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".j2k") == 0) names.push_back(n);
  }
  closedir(d);
  // Without this, a directory with no matching file would let the test pass having compared
  // nothing.
  ASSERT_FALSE(names.empty());
  for (const std::string &n : names) {
    const std::string data = lorqtest::read_file(dir + "/" + n);
    std::string err1, err6;
    ImagePtr one = lorqtest::decode_with(ops("jpc").decode, data, &err1, "threads=1");
    ImagePtr six = lorqtest::decode_with(ops("jpc").decode, data, &err6, "threads=6");
    // A stream may fail to decode, but then it must fail with both counts. The negations reduce
    // the pointers to null or not null, as two separate images never share an address.
    ASSERT_EQ(!one, !six) << n;
    if (one) {
      EXPECT_TRUE(samples(one.get()) == samples(six.get())) << n;
    }
  }
}

TEST(Threads, InvalidCountsAreRefused) {
  ImagePtr im = make_photo(3, 40, 30, 8);
  std::string cs;
  // A valid stream is made first, so that the decodes below have only the option to object to.
  ASSERT_EQ(lorqtest::encode_with(ops("jpc").encode, im.get(), nullptr, &cs), 0);
  // Covers zero, a negative number, one that is too large, text, a fraction and trailing
  // characters: "4x" must not be read as 4.
  for (const char *v : {"0", "-2", "1025", "abc", "", "2.5", "4x"}) {
    const std::string opt = std::string("threads=") + v;
    // The closing newline makes the match exact: a message that cut "2.5" down to "2" would not be
    // found.
    const std::string msg = std::string("error: invalid value for option threads: ") + v + "\n";
    for (const char *fmt : {"jpc", "jp2"}) {
      std::string out, err;
      EXPECT_NE(lorqtest::encode_with(ops(fmt).encode, im.get(), opt.c_str(), &out, &err), 0) << fmt << " " << opt;
      EXPECT_NE(err.find(msg), std::string::npos) << fmt << " " << opt << ": " << err;
    }
    std::string err;
    EXPECT_FALSE(lorqtest::decode_with(ops("jpc").decode, cs, &err, opt.c_str())) << opt;
    EXPECT_NE(err.find(msg), std::string::npos) << opt << ": " << err;
  }
  // The same refusal must reach the user of the program, as exit status 1 and the message on its
  // error output.
  const lorqtest::RunResult r = lorqtest::run_program("lorq", {"-T", "pnm", "-o", "threads=0"}, cs);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: invalid value for option threads: 0\n"), std::string::npos) << r.err;
}

// Independent images coded at once from many threads (each coder itself
// with threads), against the results of one at a time.
TEST(Threads, ConcurrentDecodesAndEncodesMatchSequentialOnes) {
  struct Job {
    const Case *c;
    ImagePtr im;
    std::string cs;
    std::vector<std::vector<long>> decoded;
  };
  std::vector<Job> jobs;
  for (const Case &c : cases) {
    // Halved in integers, so 333 by 251 becomes 166 by 125. The expected stream and samples are
    // made here with one thread, before any worker starts.
    Job j{&c, make_photo(c.numcmpts, c.w / 2, c.h / 2, c.prec), {}, {}};
    ASSERT_TRUE(j.im);
    ASSERT_EQ(lorqtest::encode_with(ops(c.fmt).encode, j.im.get(), with_threads(c.opts, 1).c_str(), &j.cs), 0);
    ImagePtr d = lorqtest::decode_with(ops(c.fmt).decode, j.cs, nullptr, "threads=1");
    ASSERT_TRUE(d);
    j.decoded = samples(d.get());
    jobs.push_back(std::move(j));
  }
  // Each thread gets images of its own: reading samples moves the position
  // of their streams.
  constexpr int numthreads = 8;
  std::vector<std::vector<ImagePtr>> images(numthreads);
  for (auto &v : images) {
    for (const Job &j : jobs) {
      v.emplace_back(lorq_image_copy(j.im.get()));
      ASSERT_TRUE(v.back());
    }
  }
  std::vector<std::thread> threads;
  // Each worker touches only its own element and the vector never grows, so no lock is needed; the
  // joins make the counts visible to the main thread.
  std::vector<int> wrong(numthreads, 0);
  for (int t = 0; t < numthreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the workers, which are joined before the test returns.
    threads.emplace_back([&, t] {
      lorq_msgbuf_t quiet{};  // the warnings of the small images' layers
      lorq_msgbuf_divert(&quiet);
      for (size_t k = 0; k < jobs.size(); ++k) {
        // Worker t starts at job t and wraps around: with 12 jobs, worker 7 does 7 to 11, then 0
        // to 6. Each worker covers every job, while different jobs tend to overlap in time.
        const size_t jobno = (k + static_cast<size_t>(t)) % jobs.size();
        const Job &j = jobs[jobno];
        // Gives 1, 2 or 3 coder threads, so single- and multi-threaded coders run side by side.
        const int n = 1 + t % 3;
        lorq_stream_t *out = lorq_stream_memopen(nullptr, 0);
        if (lorq_image_encode(images[static_cast<size_t>(t)][jobno].get(), out, lorq_image_strtofmt(j.c->fmt),
                              with_threads(j.c->opts, n).c_str()) ||
            lorqtest::mem_contents(out) != j.cs)
          ++wrong[t];
        lorq_stream_close(out);
        // Workers open streams of their own over the same bytes of j.cs, which therefore must not
        // be modified while they run.
        lorq_stream_t *in = lorq_stream_memopen(const_cast<char *>(j.cs.data()), static_cast<int>(j.cs.size()));
        lorq_image_t *d = lorq_image_decode(in, -1, with_threads("", n).c_str());
        if (!d || samples(d) != j.decoded) ++wrong[t];
        lorq_image_destroy(d);
        lorq_stream_close(in);
      }
      // The diversion must end before quiet goes out of scope, or later messages would go to a
      // dead buffer.
      lorq_msgbuf_divert(nullptr);
      // Zeroing the length before the flush drops the collected warnings instead of printing them.
      quiet.len = 0;
      lorq_msgbuf_flush(&quiet);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int t = 0; t < numthreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
