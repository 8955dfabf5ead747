// Kinds of failure: what each kind of bad input records, that the first
// kind of a call stands and a success clears it, one thread's kind apart
// from another's, the same kind whatever the number of threads, and memory
// failures (the allocator's and std::bad_alloc from the containers) turned
// into LORQ_ERR_NOMEM with no exception leaving the library.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/lorq_errcall.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_opts.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

// The operator new of this program can be told to throw std::bad_alloc at
// the n-th request of a thread, as the containers of the library would when
// memory runs out.
namespace {
thread_local long newcountdown = -1;
}  // namespace

void *operator new(size_t n) {
  if (newcountdown >= 0 && newcountdown-- == 0) throw std::bad_alloc();
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void *operator new(size_t n, const std::nothrow_t &) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using lorqtest::ImagePtr;
using lorqtest::StreamPtr;

// The format registry, for every test.
class Registry : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(lorq_init(), 0); }
};
const testing::Environment *const registry = testing::AddGlobalTestEnvironment(new Registry);

// What a call left behind on the calling thread.
struct Outcome {
  bool failed = false;
  lorq_errkind_t kind = LORQ_ERR_NONE;
  int err = 0;
  std::string messages;
};

// Collects the messages of the calling thread while it lives.
class Capture {
 public:
  // Room enough that collecting a message needs no memory (the memory tests
  // make requests fail while messages arrive).
  Capture() : old_(lorq_setmsgsink({&Capture::collect, this})) { text_.reserve(1 << 16); }
  ~Capture() { lorq_setmsgsink(old_); }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;
  const std::string &text() const { return text_; }

 private:
  static void collect(void *arg, const char *text, size_t len) { static_cast<Capture *>(arg)->text_.append(text, len); }
  lorq_msgsink_t old_;
  std::string text_;
};

Outcome outcome(bool failed, const Capture &cap) {
  return {failed, lorq_geterrkind(), lorq_geterrno(), cap.text()};
}

// Decodes `data` from memory (format detected) with the option text `opts`.
Outcome decode_bytes(const std::string &data, const char *opts = nullptr) {
  Capture cap;
  StreamPtr in(lorq_stream_memopen(const_cast<char *>(data.data()), static_cast<int>(data.size())));
  if (!in) return outcome(true, cap);
  ImagePtr image(lorq_image_decode(in.get(), -1, opts));
  return outcome(!image, cap);
}

Outcome decode_path(const std::string &path, const char *opts = nullptr) {
  return decode_bytes(lorqtest::read_file(path), opts);
}

Outcome encode(lorq_image_t *image, const char *fmt, const char *opts) {
  Capture cap;
  StreamPtr out(lorq_stream_memopen(nullptr, 0));
  if (!out) return outcome(true, cap);
  const int ret = lorq_image_encode(image, out.get(), lorq_image_strtofmt(fmt), opts);
  return outcome(ret != 0, cap);
}

// A small lossless code stream of a 3-component image, for the memory tests.
std::string small_jpc(const char *opts = nullptr) {
  ImagePtr image = lorqtest::make_image(3, 24, 20, 8, 0, LORQ_CLRSPC_SRGB, 7);
  StreamPtr out(lorq_stream_memopen(nullptr, 0));
  EXPECT_EQ(lorq_image_encode(image.get(), out.get(), lorq_image_strtofmt("jpc"), opts), 0);
  return lorqtest::mem_contents(out.get());
}

TEST(ErrorKind, NamesAndFirstKindStands) {
  const std::pair<lorq_errkind_t, const char *> names[] = {
      {LORQ_ERR_NONE, "none"},          {LORQ_ERR_CORRUPT, "corrupt data"},
      {LORQ_ERR_UNSUPPORTED, "unsupported feature"}, {LORQ_ERR_LIMIT, "resource limit"},
      {LORQ_ERR_OPTION, "bad option"},  {LORQ_ERR_IO, "I/O error"},
      {LORQ_ERR_NOMEM, "out of memory"}, {static_cast<lorq_errkind_t>(7), "unknown"},
  };
  for (const auto &[kind, name] : names) EXPECT_STREQ(lorq_errkind_tostr(kind), name);

  lorq_clearerr();
  lorq_seterrkind(LORQ_ERR_UNSUPPORTED);
  lorq_seterrkind(LORQ_ERR_CORRUPT);
  lorq_seterrno(ENOENT);
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_UNSUPPORTED);
  EXPECT_EQ(lorq_geterrno(), 0);
  lorq_clearerr();
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_NONE);
  // The I/O kind keeps the error number of its failure, whatever errno
  // becomes afterwards.
  errno = EACCES;
  {
    Capture cap;
    EXPECT_EQ(lorq_fail(LORQ_ERR_IO, "error: cannot open %s\n", "x"), -1);
    EXPECT_EQ(cap.text(), "error: cannot open x\n");
  }
  errno = 0;
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_IO);
  EXPECT_EQ(lorq_geterrno(), EACCES);
  lorq_clearerr();
}

// One case of each kind, from real files where a kind needs one; the
// message that names the cause comes first, before the generic one after it.
TEST(ErrorKind, EachFailureRecordsItsKind) {
  LORQ_REQUIRE_DATA(ht, "htj2k/ds0_ht_01_b11.j2k");
  LORQ_REQUIRE_DATA(conf, "conformance/p0_01.j2k");
  LORQ_REQUIRE_DATA(huge, "corrupt/edf_c2_1000671.jp2");
  const std::string jpc = lorqtest::read_file(conf);
  struct Case {
    const char *what;
    Outcome got;
    lorq_errkind_t want;
    const char *message;  // a line the messages must hold
  } cases[] = {
      {"HT code stream", decode_path(ht), LORQ_ERR_UNSUPPORTED,
       "error: high-throughput (HT) code blocks are not supported\n"},
      {"code stream cut short in its main header", decode_bytes(jpc.substr(0, 60)), LORQ_ERR_CORRUPT, nullptr},
      {"no known format", decode_bytes("not an image at all"), LORQ_ERR_UNSUPPORTED, nullptr},
      {"maxsamples=1", decode_path(conf, "maxsamples=1"), LORQ_ERR_LIMIT, "error: image too large: "},
      {"header announcing a huge image", decode_path(huge), LORQ_ERR_LIMIT, "error: image too large: "},
      {"bad decoder option value", decode_path(conf, "reduce=abc"), LORQ_ERR_OPTION,
       "error: invalid value for option reduce: abc\n"},
      {"bad sample limit", decode_path(conf, "maxsamples=0"), LORQ_ERR_OPTION,
       "error: invalid value for option maxsamples: 0\n"},
      {"MIF component data file missing",
       decode_bytes("MIF\ncomponent sampperx=1 samppery=1 data=" + lorqtest::scratch_path("none.pgm") + "\nend\n"),
       LORQ_ERR_IO, "error: cannot open the MIF component data file "},
      {"PNM of maximum value 0", decode_bytes("P5\n4 4\n0\nabcdefghijklmnop"), LORQ_ERR_CORRUPT, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.got.failed);
    EXPECT_EQ(c.got.err, c.want == LORQ_ERR_IO ? ENOENT : 0);
    EXPECT_EQ(c.got.kind, c.want) << lorq_errkind_tostr(c.got.kind) << "\n" << c.got.messages;
    if (c.message) {
      EXPECT_NE(c.got.messages.find(c.message), std::string::npos) << c.got.messages;
    }
  }

  ImagePtr rgb = lorqtest::make_image(3, 16, 16, 8, 0, LORQ_CLRSPC_SRGB, 1);
  ImagePtr deep = lorqtest::make_image(1, 16, 16, 16, 0, LORQ_CLRSPC_SGRAY, 2);
  struct EncCase {
    const char *what;
    lorq_image_t *image;
    const char *fmt, *opts;
    lorq_errkind_t want;
  } enccases[] = {
      {"bad rate", rgb.get(), "jpc", "rate=abc", LORQ_ERR_OPTION},
      {"bad option text", rgb.get(), "jp2", "rate=0.5 ,", LORQ_ERR_OPTION},
      {"too many resolution levels", rgb.get(), "jpc", "numrlvls=40", LORQ_ERR_OPTION},
      {"16-bit BMP", deep.get(), "bmp", nullptr, LORQ_ERR_UNSUPPORTED},
  };
  for (const EncCase &c : enccases) {
    SCOPED_TRACE(c.what);
    const Outcome got = encode(c.image, c.fmt, c.opts);
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.kind, c.want) << lorq_errkind_tostr(got.kind) << "\n" << got.messages;
  }

  // Opening: the error number stays with the kind.
  const std::string missing = lorqtest::scratch_path("no/such/file.jp2");
  errno = 0;
  EXPECT_EQ(lorq_stream_fopen(missing.c_str(), "rb"), nullptr);
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_IO);
  EXPECT_EQ(lorq_geterrno(), ENOENT);
  EXPECT_EQ(lorq_stream_fopen(lorqtest::scratch_dir().c_str(), "w+b"), nullptr);
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_IO);
  EXPECT_EQ(lorq_geterrno(), EISDIR);

  // A write that fails, in the encoder or when the stream is closed after
  // it, is an I/O error with the system's reason.
  {
    StreamPtr full(lorq_stream_fopen("/dev/full", "wb"));
    ASSERT_NE(full, nullptr) << "/dev/full";
    Capture cap;
    const bool failed = lorq_image_encode(rgb.get(), full.get(), lorq_image_strtofmt("pnm"), nullptr) != 0;
    const bool closefailed = lorq_stream_close(full.release()) != 0;
    EXPECT_TRUE(failed || closefailed);
    EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_IO) << cap.text();
    EXPECT_EQ(lorq_geterrno(), ENOSPC);
  }

  // A call that succeeds leaves no kind behind.
  StreamPtr in(lorq_stream_memopen(const_cast<char *>(jpc.data()), static_cast<int>(jpc.size())));
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_NONE);
  lorq_seterrkind(LORQ_ERR_LIMIT);
  ImagePtr image(lorq_image_decode(in.get(), -1, nullptr));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_NONE);
}

// The typed entry points record the same kinds as the option texts.
TEST(ErrorKind, TypedOptionsRecordTheirKinds) {
  LORQ_REQUIRE_DATA(conf, "conformance/p0_01.j2k");
  const std::string jpc = lorqtest::read_file(conf);
  {
    Capture cap;
    StreamPtr in(lorq_stream_memopen(const_cast<char *>(jpc.data()), static_cast<int>(jpc.size())));
    const lorq_optval_t bad[] = {{"reduce", LORQ_OPTVAL_TEXT, 0, 0, "abc", nullptr, nullptr, 0}};
    ImagePtr image(lorq_image_decode_opts(in.get(), -1, bad, 1));
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_OPTION) << cap.text();
  }
  ImagePtr rgb = lorqtest::make_image(3, 16, 16, 8, 0, LORQ_CLRSPC_SRGB, 1);
  const lorq_optval_t deep[] = {{"numrlvls", LORQ_OPTVAL_INT, 40, 0, nullptr, nullptr, nullptr, 0}};
  for (const char *fmt : {"jpc", "jp2"}) {
    SCOPED_TRACE(fmt);
    Capture cap;
    StreamPtr out(lorq_stream_memopen(nullptr, 0));
    EXPECT_NE(lorq_image_encode_opts(rgb.get(), out.get(), lorq_image_strtofmt(fmt), deep, 1), 0);
    EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_OPTION) << cap.text();
  }
}

// Threads that fail differently at the same time each see their own kind.
TEST(ErrorKind, KindsArePerThread) {
  LORQ_REQUIRE_DATA(ht, "htj2k/ds0_ht_01_b11.j2k");
  LORQ_REQUIRE_DATA(conf, "conformance/p0_01.j2k");
  const std::string htdata = lorqtest::read_file(ht), confdata = lorqtest::read_file(conf);
  lorq_clearerr();
  lorq_seterrkind(LORQ_ERR_IO);
  std::vector<lorq_errkind_t> seen[2];
  auto run = [&](int t) {
    for (int i = 0; i < 20; ++i) {
      const Outcome o = t == 0 ? decode_bytes(htdata) : decode_bytes(confdata, "maxsamples=1");
      seen[t].push_back(o.kind);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (lorq_errkind_t k : seen[0]) EXPECT_EQ(k, LORQ_ERR_UNSUPPORTED);
  for (lorq_errkind_t k : seen[1]) EXPECT_EQ(k, LORQ_ERR_LIMIT);
  EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_IO);
  lorq_clearerr();
}

// Every damaged file that fails with 15 threads fails with one too, and with
// the same kind, also where the failure arises in a task on a worker.
TEST(ErrorKind, SameKindWithFifteenThreads) {
  LORQ_REQUIRE_DATA(dir, "corrupt");
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  int failures = 0;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::string data = lorqtest::read_file(dir + "/" + name);
    const Outcome many = decode_bytes(data, "threads=15");
    if (!many.failed) {
      EXPECT_EQ(many.kind, LORQ_ERR_NONE);
      continue;  // the thread tests compare what decodes
    }
    ++failures;
    const Outcome one = decode_bytes(data, "threads=1");
    EXPECT_TRUE(one.failed);
    EXPECT_NE(one.kind, LORQ_ERR_NONE);
    EXPECT_EQ(many.kind, one.kind) << lorq_errkind_tostr(many.kind) << " against " << lorq_errkind_tostr(one.kind);
  }
  EXPECT_GT(failures, 10);
}

// Every allocation of a decode and an encode refused in turn: each call
// fails with LORQ_ERR_NOMEM (or gets by without the memory and succeeds),
// never crashes, leaks or reports another kind.
TEST(ErrorKind, EachRefusedAllocationIsOutOfMemory) {
  const std::string jpc = small_jpc("rate=0.5 ilyrrates=0.2 threads=1");
  ImagePtr rgb = lorqtest::make_image(3, 24, 20, 8, 0, LORQ_CLRSPC_SRGB, 3);
  struct Call {
    const char *what;
    std::function<Outcome()> run;
  } calls[] = {
      {"jpc decode", [&] { return decode_bytes(jpc, "threads=1"); }},
      {"jpc encode", [&] { return encode(rgb.get(), "jpc", "rate=0.5 ilyrrates=0.2 threads=1"); }},
      {"jp2 encode", [&] { return encode(rgb.get(), "jp2", "threads=1"); }},
      {"pnm encode", [&] { return encode(rgb.get(), "pnm", nullptr); }},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.what);
    int refused = 0;
    for (long n = 0;; ++n) {
      lorq_malloc_failafter(n);
      const Outcome o = c.run();
      const bool hit = lorq_malloc_failafter(-1) < 0;  // the countdown ran out in the call
      if (!o.failed) {
        EXPECT_EQ(o.kind, LORQ_ERR_NONE);
        if (!hit) break;
        continue;
      }
      ++refused;
      EXPECT_EQ(o.kind, LORQ_ERR_NOMEM) << "allocation " << n << ": " << lorq_errkind_tostr(o.kind) << "\n"
                                        << o.messages;
      ASSERT_LT(n, 100000) << "the call never succeeds";
    }
    EXPECT_GT(refused, 5);
  }
}

// The same with std::bad_alloc from the containers: caught where the call
// enters the library, it fails the call with "error: out of memory" and
// releases what the call had built.
TEST(ErrorKind, BadAllocBecomesOutOfMemory) {
  const std::string jpc = small_jpc("rate=0.5 ilyrrates=0.2 threads=1");
  ImagePtr rgb = lorqtest::make_image(3, 24, 20, 8, 0, LORQ_CLRSPC_SRGB, 4);
  std::string jp2;
  {
    StreamPtr out(lorq_stream_memopen(nullptr, 0));
    ASSERT_EQ(lorq_image_encode(rgb.get(), out.get(), lorq_image_strtofmt("jp2"), "rate=0.5"), 0);
    jp2 = lorqtest::mem_contents(out.get());
  }
  struct Call {
    const char *fmt;
    const std::string *data;  // decode these bytes; null: encode rgb
    const char *opts;
  } calls[] = {
      {"jpc", &jpc, "threads=1"},
      {"jp2", &jp2, "threads=1"},
      {"jpc", nullptr, "rate=0.5 ilyrrates=0.2 threads=1"},
      {"jp2", nullptr, "rate=0.5 threads=1"},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(std::string(c.data ? "decoding " : "encoding ") + c.fmt);
    int thrown = 0;
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 100000) << "the call never succeeds";
      // The outcome's own strings are made once the countdown is over.
      Capture cap;
      bool failed;
      newcountdown = n;
      if (c.data) {
        StreamPtr in(lorq_stream_memopen(const_cast<char *>(c.data->data()), static_cast<int>(c.data->size())));
        ImagePtr image(lorq_image_decode(in.get(), lorq_image_strtofmt(c.fmt), c.opts));
        failed = !image;
      } else {
        StreamPtr out(lorq_stream_memopen(nullptr, 0));
        failed = lorq_image_encode(rgb.get(), out.get(), lorq_image_strtofmt(c.fmt), c.opts) != 0;
      }
      const bool ran_out = newcountdown < 0;
      newcountdown = -1;
      const Outcome o = outcome(failed, cap);
      if (!ran_out) {
        EXPECT_FALSE(o.failed) << o.messages;
        break;
      }
      if (!o.failed) continue;
      ++thrown;
      EXPECT_EQ(o.kind, LORQ_ERR_NOMEM) << "request " << n << ": " << o.messages;
      EXPECT_NE(o.messages.find("error: out of memory\n"), std::string::npos) << o.messages;
    }
    EXPECT_GT(thrown, 0);
  }
}

}  // namespace
