// Support services: allocation, debug output, the tag-value parser, tag
// tables, the interval timer and the owners for C++ callers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "lorq/lorq_cxx.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_string.h"
#include "lorq/lorq_tmr.h"
#include "lorq/lorq_tvp.h"
#include "lorq/lorq_version.h"
#include "testsupport.h"

// A request the system cannot meet must come back as null here (under
// AddressSanitizer too, which would otherwise end the process).
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Requests the system refuses are counted; products that overflow, sizes
// of 0 and requests that succeed are not.
TEST(Memory, RefusedRequestsAreCounted) {
  const size_t huge = SIZE_MAX / 2;  // more than any machine has
  struct Case {
    const char *what;
    void *(*call)(size_t);
    unsigned long counted;
  } cases[] = {
      {"malloc", [](size_t n) { return lorq_malloc(n); }, 1},
      {"calloc", [](size_t n) { return lorq_calloc(n, 1); }, 1},
      {"realloc", [](size_t n) { return lorq_realloc(nullptr, n); }, 1},
      {"alloc2", [](size_t n) { return lorq_alloc2(n / 8, 8); }, 1},
      {"realloc2", [](size_t n) { return lorq_realloc2(nullptr, 2, n / 2); }, 1},
      {"overflowing alloc2", [](size_t n) { return lorq_alloc2(n, 3); }, 0},
      {"overflowing calloc", [](size_t n) { return lorq_calloc(n, 3); }, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const unsigned long before = lorq_allocfailures();
    EXPECT_EQ(c.call(huge), nullptr);
    EXPECT_EQ(lorq_allocfailures() - before, c.counted);
  }
  const unsigned long before = lorq_allocfailures();
  void *p = lorq_malloc(100);
  lorq_free(lorq_malloc(0));
  EXPECT_EQ(lorq_allocfailures(), before);
  lorq_free(p);
}

TEST(Memory, OverflowingProductsFail) {
  EXPECT_EQ(lorq_calloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(lorq_alloc2(SIZE_MAX / 4, 8), nullptr);
  EXPECT_EQ(lorq_realloc2(nullptr, 3, SIZE_MAX / 2), nullptr);
  auto *p = static_cast<unsigned char *>(lorq_calloc(37, 3));
  ASSERT_TRUE(p);
  for (int i = 0; i < 111; ++i) ASSERT_EQ(p[i], 0);
  lorq_free(p);
  char *d = lorq_strdup("dup me");
  EXPECT_STREQ(d, "dup me");
  lorq_free(d);
}

TEST(Debug, LevelEprintfAndVersion) {
  int old = lorq_setdbglevel(7);
  EXPECT_EQ(lorq_getdbglevel(), 7);
  EXPECT_EQ(lorq_setdbglevel(old), 7);
  testing::internal::CaptureStderr();
  int n = lorq_eprintf("warning: %s %d\n", "x", 12);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: x 12\n");
  EXPECT_EQ(n, 14);
  EXPECT_STREQ(lorq_getversion(), LORQ_VERSION);
}

TEST(Debug, MemdumpLines) {
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(0xf0 + i);
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  EXPECT_EQ(lorq_memdump(fp, data, sizeof data), 0);
  fclose(fp);
  std::string out(text, size);
  free(text);
  EXPECT_EQ(out,
            "0000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff\n"
            "0010: 00 01 02 03\n");
}

using TagVal = std::pair<std::string, std::string>;

// Runs the parser to its end; the last element records the final status.
std::vector<TagVal> parse(const char *text, int *final) {
  std::vector<TagVal> items;
  lorq_tvparser_t *tvp = lorq_tvparser_create(text);
  int ret;
  while ((ret = lorq_tvparser_next(tvp)) == 0) items.emplace_back(lorq_tvparser_gettag(tvp), lorq_tvparser_getval(tvp));
  *final = ret;
  lorq_tvparser_destroy(tvp);
  return items;
}

TEST(TagValueParser, Cases) {
  struct Case {
    const char *text;
    std::vector<TagVal> items;
    int final;
  };
  const Case cases[] = {
      {"  rate=0.5\nmode=real  lazy ", {{"rate", "0.5"}, {"mode", "real"}, {"lazy", ""}}, 1},
      {"a=", {{"a", ""}}, 1},
      {"=5", {}, -1},
      {"a,b", {}, -1},
      {"", {}, 1},
      {" \t\n\v ", {}, 1},
      {"x_1=a=b,c\ty", {{"x_1", "a=b,c"}, {"y", ""}}, 1},
      {"ok bad-tag", {{"ok", ""}}, -1},
      {"numrc=3 -x", {{"numrc", "3"}}, -1},
  };
  for (const Case &c : cases) {
    int final = 99;
    EXPECT_EQ(parse(c.text, &final), c.items) << '"' << c.text << '"';
    EXPECT_EQ(final, c.final) << '"' << c.text << '"';
  }
}

TEST(TagValueParser, SyntaxErrorLeavesPositionAndValuesOutliveSteps) {
  lorq_tvparser_t *tvp = lorq_tvparser_create("first=1 !");
  ASSERT_EQ(lorq_tvparser_next(tvp), 0);
  const char *tag = lorq_tvparser_gettag(tvp), *val = lorq_tvparser_getval(tvp);
  EXPECT_EQ(lorq_tvparser_next(tvp), -1);
  EXPECT_EQ(lorq_tvparser_next(tvp), -1);
  EXPECT_STREQ(tag, "first");
  EXPECT_STREQ(val, "1");
  lorq_tvparser_destroy(tvp);
}

// Numbers are taken whole or not at all; what does not parse, does not fit
// or lies outside the range leaves the value untouched.
TEST(NumberParsing, WholeAndInRange) {
  struct IntCase {
    const char *s;
    long long lo, hi;
    bool ok;
    long long v;
  } ints[] = {{"42", 0, 100, true, 42},          {"-7", -10, 10, true, -7},       {"+3", 0, 5, true, 3},
              {"0", 1, 5, false, 0},             {"101", 0, 100, false, 0},       {"4x", 0, 100, false, 0},
              {" 4", 0, 100, false, 0},          {"4 ", 0, 100, false, 0},        {"", 0, 100, false, 0},
              {"1e3", 0, 10000, false, 0},       {"0x10", 0, 100, false, 0},      {"99999999999999999999", 0, LLONG_MAX, false, 0},
              {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX}};
  for (const IntCase &c : ints) {
    long long v = -12345;
    EXPECT_EQ(lorq_strtoint(c.s, c.lo, c.hi, &v), c.ok ? 0 : -1) << c.s;
    EXPECT_EQ(v, c.ok ? c.v : -12345) << c.s;
  }
  struct RealCase {
    const char *s;
    bool ok;
    double v;
  } reals[] = {{"0.25", true, 0.25}, {"1e-3", true, 1e-3}, {"2", true, 2.0},  {"nan", false, 0}, {"inf", false, 0},
               {"1e999", false, 0},  {"-1", false, 0},     {"0.5x", false, 0}, {"", false, 0},   {" 1", false, 0}};
  for (const RealCase &c : reals) {
    double v = -1.5;
    EXPECT_EQ(lorq_strtoreal(c.s, 0.0, 10.0, &v), c.ok ? 0 : -1) << c.s;
    EXPECT_EQ(v, c.ok ? c.v : -1.5) << c.s;
  }
}

TEST(TagTable, LookupAndNonull) {
  const lorq_taginfo_t table[] = {{3, "rate"}, {5, "Mode"}, {5, "mode"}, {-1, nullptr}};
  EXPECT_EQ(lorq_taginfos_lookup(table, "mode"), &table[2]);
  EXPECT_EQ(lorq_taginfo_nonull(lorq_taginfos_lookup(table, "rate"))->id, 3);
  EXPECT_EQ(lorq_taginfos_lookup(table, "MODE"), nullptr);
  EXPECT_EQ(lorq_taginfo_nonull(lorq_taginfos_lookup(table, "layers"))->id, -1);
  EXPECT_EQ(lorq_taginfo_nonull(nullptr)->name, nullptr);
  // Values: the first row equal regardless of the case of ASCII letters;
  // a prefix, a longer text or another letter does not match.
  const struct {
    const char *name;
    const lorq_taginfo_t *want;
  } vals[] = {{"mode", &table[1]}, {"MODE", &table[1]}, {"rAtE", &table[0]}, {"rate_", nullptr},
              {"rat", nullptr},    {"", nullptr},       {"m\xc3\xb6" "de", nullptr}};
  for (const auto &v : vals) EXPECT_EQ(lorq_taginfos_lookupval(table, v.name), v.want) << v.name;
}

TEST(Timer, Arithmetic) {
  lorq_tmr_t tmr;
  tmr.start = {10, 999999};
  tmr.stop = {11, 1};
  EXPECT_NEAR(lorq_tmr_get(&tmr), 0.000002, 1e-12);
  tmr.start = {1700000000, 250000};
  tmr.stop = {1700000003, 125001};
  EXPECT_NEAR(lorq_tmr_get(&tmr), 2.875001, 1e-12);
  lorq_tmr_start(&tmr);
  lorq_tmr_stop(&tmr);
  EXPECT_GE(lorq_tmr_get(&tmr), 0.0);
}

// --- Owners (lorq_cxx.h)

// An owner releases its record when it goes out of scope, once, whichever
// owner holds it after moves; an attribute value's reference count shows
// each release, a file stream's buffered bytes show its close.
TEST(Owners, ReleaseOnScopeExitAndAfterMoves) {
  lorq::iccattrval_ptr val(lorq_iccattrval_create(LORQ_ICC_TYPE_TXT));
  ASSERT_TRUE(val);
  ASSERT_EQ(val->refcnt, 1);
  {
    lorq::iccattrval_ptr ref(lorq_iccattrval_clone(val.get()));
    EXPECT_EQ(val->refcnt, 2);
    lorq::iccattrval_ptr moved(std::move(ref));
    EXPECT_FALSE(ref);
    EXPECT_EQ(val->refcnt, 2);
    lorq::iccattrval_ptr assigned(lorq_iccattrval_clone(val.get()));
    EXPECT_EQ(val->refcnt, 3);
    assigned = std::move(moved);  // drops the reference it held
    EXPECT_EQ(val->refcnt, 2);
  }
  EXPECT_EQ(val->refcnt, 1);
  lorq_iccattrval_t *raw = lorq_iccattrval_clone(val.get());
  { lorq::iccattrval_ptr kept(raw); (void)kept.release(); }
  EXPECT_EQ(val->refcnt, 2);  // a released record is the caller's again
  lorq_iccattrval_destroy(raw);

  const std::string path = lorqtest::scratch_path("owners_stream.txt");
  {
    lorq::stream_ptr out = lorq::open_file(path.c_str(), "wb");
    ASSERT_TRUE(out);
    ASSERT_EQ(lorq_stream_puts(out.get(), "held in the buffer"), 0);
    EXPECT_EQ(lorqtest::read_file(path), "");
    lorq::stream_ptr later(std::move(out));
    EXPECT_EQ(lorqtest::read_file(path), "");
  }
  EXPECT_EQ(lorqtest::read_file(path), "held in the buffer");
  std::remove(path.c_str());
}

// Owners of failed creations and default owners are null and safe to
// destroy, reset and move; the helpers hand out what the C calls make.
TEST(Owners, NullSafeAndHelpers) {
  ASSERT_EQ(lorq_init(), 0);  // the format registry, for the PGX round trip
  lorq::image_ptr image;
  lorq::stream_ptr stream = lorq::open_file(lorqtest::scratch_path("no/such/dir/x").c_str(), "rb");
  lorq::matrix_ptr bad = lorq::make_matrix(-1, 2);
  lorq::cmprof_ptr prof(lorq_cmprof_createfromclrspc(LORQ_CLRSPC_UNKNOWN));
  lorq::cmxform_ptr xform;
  lorq::iccprof_ptr icc;
  lorq::tvparser_ptr tvp;
  lorq::free_ptr<char> text;
  EXPECT_FALSE(image || stream || bad || prof || xform || icc || tvp || text);
  image.reset();
  lorq::image_ptr moved(std::move(image));
  EXPECT_FALSE(moved);

  const lorq_image_cmptparm_t parm = {0, 0, 1, 1, 4, 3, 8, false};
  lorq::image_ptr made = lorq::make_image(1, &parm, LORQ_CLRSPC_SGRAY);
  ASSERT_TRUE(made);
  lorq_image_setcmpttype(made.get(), 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_GRAY_Y));
  lorq_image_writecmptsample(made.get(), 0, 3, 2, 200);
  std::string buf;
  {
    lorq::stream_ptr mem = lorq::open_memory(nullptr, 0);
    ASSERT_TRUE(mem);
    ASSERT_EQ(lorq_image_encode(made.get(), mem.get(), lorq_image_strtofmt("pgx"), nullptr), 0);
    buf = lorqtest::mem_contents(mem.get());
  }
  lorq::stream_ptr in = lorq::open_memory(buf.data(), static_cast<int>(buf.size()));
  lorq::image_ptr back = lorq::decode_image(in.get(), -1, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(lorq_image_readcmptsample(back.get(), 0, 3, 2), 200);

  lorq::matrix_ptr m = lorq::make_matrix(2, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(lorq_matrix_numcols(m.get()), 3);
  lorq::free_ptr<char> copy(lorq_strdup("copied"));
  ASSERT_TRUE(copy);
  EXPECT_STREQ(copy.get(), "copied");
  lorq::tvparser_ptr parser(lorq_tvparser_create("a=1"));
  ASSERT_TRUE(parser);
  EXPECT_EQ(lorq_tvparser_next(parser.get()), 0);
  lorq::iccprof_ptr srgb(lorq_iccprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(srgb);
  lorq::cmprof_ptr cm(lorq_cmprof_createfromiccprof(srgb.get()));
  EXPECT_TRUE(cm);
}

// A capture holds back the thread's messages until flushed, nests, gives
// the previous diversion back when it ends and discards what it still
// holds when it is destroyed.
TEST(Owners, MessageCapture) {
  std::string seen;
  lorq_msgsink_t sink = {[](void *arg, const char *text, size_t len) {
                           static_cast<std::string *>(arg)->append(text, len);
                         },
                         &seen};
  const lorq_msgsink_t old = lorq_setmsgsink(sink);
  {
    lorq::message_capture outer;
    lorq_eprintf("one\n");
    {
      lorq::message_capture inner;
      lorq_eprintf("two\n");
      EXPECT_EQ(std::string(inner.data(), inner.size()), "two\n");
      inner.flush();  // into the outer capture
      lorq_eprintf("three\n");
      inner.end();
    }
    EXPECT_EQ(std::string(outer.data(), outer.size()), "one\ntwo\nthree\n");
    EXPECT_EQ(seen, "");
    outer.flush();
    EXPECT_EQ(seen, "one\ntwo\nthree\n");
    lorq::message_capture dropped;
    lorq_eprintf("lost\n");
  }
  lorq_eprintf("four\n");
  lorq_setmsgsink(old);
  EXPECT_EQ(seen, "one\ntwo\nthree\nfour\n");
  lorq::message_capture empty;
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
