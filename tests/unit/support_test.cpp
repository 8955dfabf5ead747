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
#include "base/lorq_opts.h"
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
  // Half of SIZE_MAX keeps the first five products within size_t, so those requests really reach
  // the system: n * 1, n / 8 * 8 and 2 * (n / 2) are all at most n. The same n times 3 no longer
  // fits, which gives the two overflowing rows.
  const size_t huge = SIZE_MAX / 2;  // more than any machine has
  struct Case {
    const char *what;
    void *(*call)(size_t);
    // How far one call must raise the failure counter: 1 when the system refuses the size, 0 when
    // the product does not fit size_t.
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
    // The counter is only compared with an earlier reading, never with a fixed number, so failures
    // counted by earlier cases or tests do not matter.
    const unsigned long before = lorq_allocfailures();
    EXPECT_EQ(c.call(huge), nullptr);
    EXPECT_EQ(lorq_allocfailures() - before, c.counted);
  }
  const unsigned long before = lorq_allocfailures();
  void *p = lorq_malloc(100);
  // What a request of 0 bytes returns is left open here; only the counter is checked, and the
  // result goes to lorq_free either way.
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
  // 37 elements of 3 bytes make 111 bytes, and each has to be zero.
  for (int i = 0; i < 111; ++i) ASSERT_EQ(p[i], 0);
  lorq_free(p);
  char *d = lorq_strdup("dup me");
  EXPECT_STREQ(d, "dup me");
  lorq_free(d);
}

TEST(Debug, LevelEprintfAndVersion) {
  int old = lorq_setdbglevel(7);
  EXPECT_EQ(lorq_getdbglevel(), 7);
  // Setting a level returns the one it replaces, so this call restores the old level for later
  // tests and at the same time checks that 7 was in force.
  EXPECT_EQ(lorq_setdbglevel(old), 7);
  testing::internal::CaptureStderr();
  int n = lorq_eprintf("warning: %s %d\n", "x", 12);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: x 12\n");
  // The result is the number of characters printed: 13 for the visible text and blanks, plus the
  // newline.
  EXPECT_EQ(n, 14);
  EXPECT_STREQ(lorq_getversion(), LORQ_VERSION);
}

TEST(Debug, MemdumpLines) {
  unsigned char data[20];
  // The sum passes 0xff at i = 16 and the cast wraps it to 0x00, so the second row starts again at
  // 00. Twenty bytes give one full row of 16 and a short one of 4, whose offset is printed in hex
  // as 0010.
  for (int i = 0; i < 20; ++i) data[i] = static_cast<unsigned char>(0xf0 + i);
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  EXPECT_EQ(lorq_memdump(fp, data, sizeof data), 0);
  // The memory stream sets text and size reliably only once it is flushed or closed, so the close
  // has to come before they are read. The buffer comes from the C library, hence free() rather
  // than lorq_free().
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
  // Tags and values are copied into strings as each item is read, so the list stays valid after
  // the parser is destroyed. The loop goes on while the parser returns 0; it stops at 1 for the
  // end of the text or at -1 for a syntax error, and items read before an error are kept.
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
  // A bare tag and a tag followed by "=" both give an empty value. Only the first "=" separates,
  // so "x_1=a=b,c" has the value "a=b,c", which runs up to white space. A bad character in a tag
  // spoils the whole item: "ok bad-tag" yields "ok" but no "bad".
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
    // 99 is not a status any case expects, so a status that was never stored would show up as a
    // mismatch.
    int final = 99;
    EXPECT_EQ(parse(c.text, &final), c.items) << '"' << c.text << '"';
    EXPECT_EQ(final, c.final) << '"' << c.text << '"';
  }
}

TEST(TagValueParser, SyntaxErrorLeavesPositionAndValuesOutliveSteps) {
  lorq_tvparser_t *tvp = lorq_tvparser_create("first=1 !");
  ASSERT_EQ(lorq_tvparser_next(tvp), 0);
  // Both pointers are taken before the two failing steps and read after them, so the parser has to
  // keep the text of an item until it is destroyed, not just until the next step.
  const char *tag = lorq_tvparser_gettag(tvp), *val = lorq_tvparser_getval(tvp);
  EXPECT_EQ(lorq_tvparser_next(tvp), -1);
  // The error is repeated rather than skipped: the parser stays at the "!" and does not turn to
  // reporting the end of the text.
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
    // The expected number, used only when ok is true; rows that must fail carry a 0 that is not
    // looked at.
    long long v;
  } ints[] = {{"42", 0, 100, true, 42},          {"-7", -10, 10, true, -7},       {"+3", 0, 5, true, 3},
              {"0", 1, 5, false, 0},             {"101", 0, 100, false, 0},       {"4x", 0, 100, false, 0},
              {" 4", 0, 100, false, 0},          {"4 ", 0, 100, false, 0},        {"", 0, 100, false, 0},
              {"1e3", 0, 10000, false, 0},       {"0x10", 0, 100, false, 0},      {"99999999999999999999", 0, LLONG_MAX, false, 0},
              {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX}};
  for (const IntCase &c : ints) {
    // The marker lies outside the range of every row, so a stray store on a failed parse cannot go
    // unnoticed.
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
    // With a range of 0 to 10, "-1" is a well-formed number that fails on the range alone. A nan
    // is neither below 0 nor above 10 in a plain comparison, so it needs to be refused in its own
    // right.
    EXPECT_EQ(lorq_strtoreal(c.s, 0.0, 10.0, &v), c.ok ? 0 : -1) << c.s;
    EXPECT_EQ(v, c.ok ? c.v : -1.5) << c.s;
  }
}

TEST(TagTable, LookupAndNonull) {
  // The last row, with id -1 and a null name, ends the table. Rows 1 and 2 share an id and differ
  // only in case, which tells the two lookups apart: the exact one passes over "Mode" to find
  // "mode", while the one that ignores case stops at "Mode".
  const lorq_taginfo_t table[] = {{3, "rate"}, {5, "Mode"}, {5, "mode"}, {-1, nullptr}};
  EXPECT_EQ(lorq_taginfos_lookup(table, "mode"), &table[2]);
  EXPECT_EQ(lorq_taginfo_nonull(lorq_taginfos_lookup(table, "rate"))->id, 3);
  EXPECT_EQ(lorq_taginfos_lookup(table, "MODE"), nullptr);
  // A failed lookup gives null; lorq_taginfo_nonull turns that into a record with id -1 and a null
  // name, so the result can be read without a check.
  EXPECT_EQ(lorq_taginfo_nonull(lorq_taginfos_lookup(table, "layers"))->id, -1);
  EXPECT_EQ(lorq_taginfo_nonull(nullptr)->name, nullptr);
  // Values: the first row equal regardless of the case of ASCII letters;
  // a prefix, a longer text or another letter does not match.
  const struct {
    const char *name;
    const lorq_taginfo_t *want;
  } vals[] = {{"mode", &table[1]}, {"MODE", &table[1]}, {"rAtE", &table[0]}, {"rate_", nullptr},
              {"rat", nullptr},    {"", nullptr},       {"m\xc3\xb6" "de", nullptr}};
  // Pointers are compared, not ids, because rows 1 and 2 have the same id. The literal with the
  // two UTF-8 bytes is split in its middle since a hex escape takes in all hex digits that follow,
  // and would otherwise swallow "de".
  for (const auto &v : vals) EXPECT_EQ(lorq_taginfos_lookupval(table, v.name), v.want) << v.name;
}

TEST(Timer, Arithmetic) {
  lorq_tmr_t tmr;
  // The microseconds run backwards here: 1 second minus 999998 microseconds leaves 2 microseconds.
  tmr.start = {10, 999999};
  tmr.stop = {11, 1};
  EXPECT_NEAR(lorq_tmr_get(&tmr), 0.000002, 1e-12);
  // Seconds and microseconds need to be subtracted separately. A double near 1.7e9 has steps of
  // about 2.4e-7, so turning each time into one double first would miss the tolerance of 1e-12.
  // The parts give 3 - 0.124999 = 2.875001.
  tmr.start = {1700000000, 250000};
  tmr.stop = {1700000003, 125001};
  EXPECT_NEAR(lorq_tmr_get(&tmr), 2.875001, 1e-12);
  lorq_tmr_start(&tmr);
  lorq_tmr_stop(&tmr);
  // Zero is allowed, as both readings may fall on the same clock tick.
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
    // A move hands over the pointer without cloning or destroying, so the count stays at 2 and ref
    // is left null.
    lorq::iccattrval_ptr moved(std::move(ref));
    EXPECT_FALSE(ref);
    EXPECT_EQ(val->refcnt, 2);
    lorq::iccattrval_ptr assigned(lorq_iccattrval_clone(val.get()));
    EXPECT_EQ(val->refcnt, 3);
    assigned = std::move(moved);  // drops the reference it held
    EXPECT_EQ(val->refcnt, 2);
  }
  // Of the three inner owners only assigned still holds a reference at the end of the block, so
  // the count falls by one, from 2 to 1.
  EXPECT_EQ(val->refcnt, 1);
  lorq_iccattrval_t *raw = lorq_iccattrval_clone(val.get());
  { lorq::iccattrval_ptr kept(raw); (void)kept.release(); }
  EXPECT_EQ(val->refcnt, 2);  // a released record is the caller's again
  // The clone in raw has no owner after release(), so it is dropped by hand; val then holds the
  // last reference and frees the record at the end of the test.
  lorq_iccattrval_destroy(raw);

  const std::string path = lorqtest::scratch_path("owners_stream.txt");
  {
    lorq::stream_ptr out = lorq::open_file(path.c_str(), "wb");
    ASSERT_TRUE(out);
    ASSERT_EQ(lorq_stream_puts(out.get(), "held in the buffer"), 0);
    // The text is short enough to stay in the stream's buffer, so an empty file shows that the
    // stream is still open. The same check after the move shows that moving neither flushes nor
    // closes it.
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
  // Each failure here has its own cause: a missing directory, a negative row count and an unknown
  // colour space. The other owners were never given anything.
  EXPECT_FALSE(image || stream || bad || prof || xform || icc || tvp || text);
  image.reset();
  lorq::image_ptr moved(std::move(image));
  EXPECT_FALSE(moved);

  const lorq_image_cmptparm_t parm = {0, 0, 1, 1, 4, 3, 8, false};
  lorq::image_ptr made = lorq::make_image(1, &parm, LORQ_CLRSPC_SGRAY);
  ASSERT_TRUE(made);
  lorq_image_setcmpttype(made.get(), 0, LORQ_IMAGE_CT_COLOR(LORQ_IMAGE_CT_GRAY_Y));
  // Position (3, 2) is the far corner of the 4 by 3 component, and 200 needs all 8 bits without a
  // sign, so swapped sizes or a signed reading would show after the round trip.
  lorq_image_writecmptsample(made.get(), 0, 3, 2, 200);
  // Declared outside the block because the memory stream is gone at its end; the encoded bytes are
  // copied out before that, and buf also outlives the stream that reads them below.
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
  // The two sizes differ so that rows and columns cannot be swapped unnoticed.
  EXPECT_EQ(lorq_matrix_numcols(m.get()), 3);
  lorq::free_ptr<char> copy(lorq_strdup("copied"));
  ASSERT_TRUE(copy);
  EXPECT_STREQ(copy.get(), "copied");
  lorq::tvparser_ptr parser(lorq_tvparser_create("a=1"));
  ASSERT_TRUE(parser);
  EXPECT_EQ(lorq_tvparser_next(parser.get()), 0);
  lorq::iccprof_ptr srgb(lorq_iccprof_createfromclrspc(LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(srgb);
  // The ICC profile is only lent through get(), so srgb keeps its ownership. Locals are destroyed
  // in reverse order, hence cm goes before srgb.
  lorq::cmprof_ptr cm(lorq_cmprof_createfromiccprof(srgb.get()));
  EXPECT_TRUE(cm);
}

// A capture holds back the thread's messages until flushed, nests, gives
// the previous diversion back when it ends and discards what it still
// holds when it is destroyed.
TEST(Owners, MessageCapture) {
  std::string seen;
  // A lambda without captures converts to the plain function pointer the sink needs, so the string
  // travels through arg instead. The text is taken by its length, not up to a terminator.
  lorq_msgsink_t sink = {[](void *arg, const char *text, size_t len) {
                           static_cast<std::string *>(arg)->append(text, len);
                         },
                         &seen};
  // The sink points at a local string, so the old sink has to be put back before the test returns.
  const lorq_msgsink_t old = lorq_setmsgsink(sink);
  {
    lorq::message_capture outer;
    lorq_eprintf("one\n");
    {
      lorq::message_capture inner;
      lorq_eprintf("two\n");
      EXPECT_EQ(std::string(inner.data(), inner.size()), "two\n");
      inner.flush();  // into the outer capture
      // Text printed after the flush must not be lost either: once inner has ended, the outer
      // capture holds it after "two".
      lorq_eprintf("three\n");
      inner.end();
    }
    EXPECT_EQ(std::string(outer.data(), outer.size()), "one\ntwo\nthree\n");
    EXPECT_EQ(seen, "");
    outer.flush();
    EXPECT_EQ(seen, "one\ntwo\nthree\n");
    // This capture is never flushed, so "lost" must not appear in seen. It is destroyed before
    // outer, which unwinds the diversions in the reverse of the order they were set up.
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

// ---------------------------------------------------------------------------
// The table-driven option parser, over a record with an option of each kind.

struct OptRec {
  int flag = 0;
  unsigned bits = 0;
  // The starting values of n and choice are ones no case stores (choice takes 10 and 20 as ids, 0
  // and 1 as positions), so an untouched field can be told from a written one.
  int n = 7;
  double r = 0.0;
  int choice = -1;
  std::string rate = "-";  // "B<count>" or the fraction, as text
  std::vector<double> rates;
  std::vector<uint32_t> area;
};

// The store functions get the record as an untyped pointer and return 0 for success. Here bytes
// selects which member counts: "2000B" arrives as the integer 2000, "0.25" as the real.
int store_rate(void *rec, const lorq_optarg_t *a) {
  static_cast<OptRec *>(rec)->rate = a->bytes ? "B" + std::to_string(a->i) : std::to_string(a->r);
  return 0;
}
int store_rates(void *rec, const lorq_optarg_t *a) {
  static_cast<OptRec *>(rec)->rates.assign(a->reals, a->reals + a->n);
  return 0;
}
int store_area(void *rec, const lorq_optarg_t *a) {
  // Exactly four values are read with no look at a count, so the parser has to refuse shorter or
  // longer lists before calling this.
  static_cast<OptRec *>(rec)->area.assign(a->area, a->area + 4);
  return 0;
}

constexpr const char *choicenames[] = {"lrcp", "rpcl", nullptr};
// Matched with choicenames by position, so "rpcl" gives 20. The row "strict" passes no ids and
// gets the position itself, which is 1 for the same name.
constexpr int choiceids[] = {10, 20};

// The number given to lorq_optbit is a mask, not a bit position: b2 and b4 together give 2 | 4 =
// 6. lorq_optwarns lets the parse go on after a bad value, while lorq_optfails changes the message
// but still fails; the %s in both stands for the value text.
const lorq_optrow_t optrows[] = {
    lorq_optflag("flag", lorq_optset<&OptRec::flag>),
    lorq_optflag("b2", lorq_optbit<&OptRec::bits, 2>),
    lorq_optflag("b4", lorq_optbit<&OptRec::bits, 4>),
    lorq_optint("n", 1, 5, 0, 10, lorq_optset<&OptRec::n>),
    lorq_optrow("r", LORQ_OPTKIND_REAL, 0, 2, lorq_optreal<&OptRec::r>),
    lorq_optwarns(lorq_optchoice("c", choicenames, choiceids, lorq_optset<&OptRec::choice>), "ignoring c %s\n"),
    lorq_optchoice("strict", choicenames, nullptr, lorq_optset<&OptRec::choice>),
    lorq_optrow("rate", LORQ_OPTKIND_RATE, 0, 0, store_rate),
    lorq_optrow("rs", LORQ_OPTKIND_RATES, 0, 0, store_rates),
    lorq_optfails(lorq_optrow("area", LORQ_OPTKIND_AREA, 0, UINT32_MAX, store_area), "error: bad area %s\n"),
};

// The whole record becomes one string, so a comparison also catches a change to a field the case
// does not mention. Reals are printed with six decimals, and smaller differences do not show.
std::string describe(const OptRec &o) {
  std::string s = "flag=" + std::to_string(o.flag) + " bits=" + std::to_string(o.bits) + " n=" + std::to_string(o.n) +
                  " r=" + std::to_string(o.r) + " c=" + std::to_string(o.choice) + " rate=" + o.rate + " rs=";
  for (double v : o.rates) s += std::to_string(v) + ";";
  s += " area=";
  for (uint32_t v : o.area) s += std::to_string(v) + ";";
  return s;
}

// Each kind, ranges, bad values that fail or warn, unknown tags, repeated
// tags and syntax errors: the record after the parse, the result and the
// messages.
TEST(OptionParser, TextCases) {
  OptRec def;
  // Builds the expected string from a fresh record with only the given changes applied.
  auto with = [&](auto set) {
    OptRec o;
    set(o);
    return describe(o);
  };
  struct Case {
    const char *text;
    unsigned flags;
    int ret;
    // Options are stored as they are read, so a failing parse keeps the earlier ones: "r=1.5
    // r=2.5" fails but leaves r at 1.5. A flag in text counts by its presence, so "flag=0" still
    // sets it to 1.
    std::string rec, err;
  } cases[] = {
      {nullptr, LORQ_OPTS_SYNTAXAT, 0, describe(def), ""},
      {"flag=0 b2 b4 b2", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.flag = 1, o.bits = 6; }), ""},
      // The read range is wider than the published one (1 to 5).
      {"n=0", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.n = 0; }), ""},
      {"n=3 n=10", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.n = 10; }), ""},
      {"n=11 flag", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option n: 11\n"},
      {"n=x", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option n: x\n"},
      {"n", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option n: \n"},
      {"r=1.5 r=2.5", LORQ_OPTS_SYNTAXAT, -1, with([](OptRec &o) { o.r = 1.5; }),
       "error: invalid value for option r: 2.5\n"},
      {"r=nan", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option r: nan\n"},
      {"bogus=1 n=2 other", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.n = 2; }),
       "warning: ignoring invalid option bogus\nwarning: ignoring invalid option other\n"},
      {"Flag", LORQ_OPTS_SYNTAXAT, 0, describe(def), "warning: ignoring invalid option Flag\n"},
      // Names in any case; a bad name warns and keeps the value, or fails.
      {"c=RPCL", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.choice = 20; }), ""},
      {"c=lrcp c=zz", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.choice = 10; }), "ignoring c zz\n"},
      {"strict=Rpcl", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.choice = 1; }), ""},
      {"strict=rpc", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option strict: rpc\n"},
      {"rate=2000B", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.rate = "B2000"; }), ""},
      {"rate=0.25", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.rate = std::to_string(0.25); }), ""},
      {"rate=-1", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.rate = std::to_string(0.0); }),
       "warning: rate -1 is below 0; a rate of 0 is used\n"},
      {"rate=12xB", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option rate: 12xB\n"},
      {"rs=0.1,0.2", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.rates = {0.1, 0.2}; }), ""},
      {"rs=0.1,", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option rs: 0.1,\n"},
      {"rs=0", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option rs: 0\n"},
      {"area=1,2,3,4", LORQ_OPTS_SYNTAXAT, 0, with([](OptRec &o) { o.area = {1, 2, 3, 4}; }), ""},
      {"area=3,2,3,4", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: bad area 3,2,3,4\n"},
      {"area=+1,2,3,4", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: bad area +1,2,3,4\n"},
      {"area=1,2,3,4,5", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: bad area 1,2,3,4,5\n"},
      {"area=0,0,4294967296,1", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: bad area 0,0,4294967296,1\n"},
      // The items before a syntax error are read, then it fails; a bad value
      // before it fails first.
      {"n=2 bogus !x n=3", LORQ_OPTS_SYNTAXAT, -1, with([](OptRec &o) { o.n = 2; }),
       "warning: ignoring invalid option bogus\nerror: invalid option text at !x n=3\n"},
      {"n=2 !x", LORQ_OPTS_SYNTAXPLAIN, -1, with([](OptRec &o) { o.n = 2; }), "error: invalid option text\n"},
      {"n=20 !x", LORQ_OPTS_SYNTAXAT, -1, describe(def), "error: invalid value for option n: 20\n"},
  };
  for (const Case &c : cases) {
    OptRec o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lorq_opts_parsetext(optrows, c.text, &o, c.flags), c.ret) << (c.text ? c.text : "(null)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << (c.text ? c.text : "(null)");
    EXPECT_EQ(describe(o), c.rec) << (c.text ? c.text : "(null)");
  }
}

// Typed values reach the same record as their text, with the same
// messages; a value of a kind the option does not take is a bad value.
TEST(OptionParser, TypedCases) {
  const long long area[] = {1, 2, 3, 4}, badarea[] = {1, 2, -3, 4};
  const double rates[] = {0.1, 0.2}, badrates[] = {0.1, 0.0};
  // Each helper fills the slot that belongs to its kind and leaves the others zero or null; lists
  // also carry their length in the last slot.
  auto I = [](const char *name, long long i) { return lorq_optval_t{name, LORQ_OPTVAL_INT, i, 0, nullptr, nullptr, nullptr, 0}; };
  auto R = [](const char *name, double r) { return lorq_optval_t{name, LORQ_OPTVAL_REAL, 0, r, nullptr, nullptr, nullptr, 0}; };
  auto T = [](const char *name, const char *s) { return lorq_optval_t{name, LORQ_OPTVAL_TEXT, 0, 0, s, nullptr, nullptr, 0}; };
  auto N = [](const char *name) { return lorq_optval_t{name, LORQ_OPTVAL_NONE, 0, 0, nullptr, nullptr, nullptr, 0}; };
  auto INTS = [](const char *name, const long long *v, size_t n) {
    return lorq_optval_t{name, LORQ_OPTVAL_INTS, 0, 0, nullptr, v, nullptr, n};
  };
  auto REALS = [](const char *name, const double *v, size_t n) {
    return lorq_optval_t{name, LORQ_OPTVAL_REALS, 0, 0, nullptr, nullptr, v, n};
  };
  struct Case {
    std::vector<lorq_optval_t> vals;
    // Null where no text is compared, as for a list of length 0. A typed integer 0 leaves a flag
    // off, unlike "=0" in text, so the counterpart of I("b4", 0) simply omits b4.
    const char *text;  // the same options as text
    int ret;
    std::string err;
  } cases[] = {
      {{N("flag"), I("b2", 1), I("b4", 0)}, "flag b2", 0, ""},
      {{I("n", 4), T("c", "Rpcl"), R("r", 1.5)}, "n=4 c=rpcl r=1.5", 0, ""},
      {{I("n", 11)}, "n=11", -1, "error: invalid value for option n: 11\n"},
      {{R("n", 2.5)}, "n=2.5", -1, "error: invalid value for option n: 2.5\n"},
      {{T("n", "3")}, "n=3", 0, ""},
      {{I("c", 1)}, "c=1", 0, "ignoring c 1\n"},
      {{R("rate", 0.1)}, "rate=0.1", 0, ""},
      {{I("rate", 2)}, "rate=2", 0, ""},
      {{R("rate", -0.5)}, "rate=-0.5", 0, "warning: rate -0.5 is below 0; a rate of 0 is used\n"},
      {{T("rate", "300B")}, "rate=300B", 0, ""},
      {{REALS("rs", rates, 2)}, "rs=0.1,0.2", 0, ""},
      {{R("rs", 0.1)}, "rs=0.1", 0, ""},
      {{REALS("rs", badrates, 2)}, "rs=0.1,0", -1, "error: invalid value for option rs: 0.1,0\n"},
      {{REALS("rs", rates, 0)}, nullptr, -1, "error: invalid value for option rs: \n"},
      {{INTS("area", area, 4)}, "area=1,2,3,4", 0, ""},
      {{INTS("area", badarea, 4)}, "area=1,2,-3,4", -1, "error: bad area 1,2,-3,4\n"},
      {{INTS("area", area, 3)}, "area=1,2,3", -1, "error: bad area 1,2,3\n"},
      {{I("bogus", 1), I("n", 2)}, "bogus=1 n=2", 0, "warning: ignoring invalid option bogus\n"},
  };
  for (const Case &c : cases) {
    // Both records start from the same defaults and go through separate parses, so they must agree
    // after failures as well.
    OptRec typed, text;
    lorq_opts_t *opts = lorq_opts_fromvals(c.vals.data(), c.vals.size());
    ASSERT_TRUE(opts);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lorq_opts_parse(optrows, opts, &typed, LORQ_OPTS_SYNTAXAT), c.ret) << c.err;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // The typed record is still read below; its lists are its own, since store_rates and
    // store_area copy the values into vectors.
    lorq_opts_destroy(opts);
    if (!c.text) continue;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lorq_opts_parsetext(optrows, c.text, &text, LORQ_OPTS_SYNTAXAT), c.ret) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
    EXPECT_EQ(describe(typed), describe(text)) << c.text;
  }
}

// A picking parse takes its tags out silently and leaves the rest, and the
// text after a syntax error, for the codec.
TEST(OptionParser, PickTakesItemsOut) {
  // The table knows only n, so a and b stand for options meant for someone else; under
  // LORQ_OPTS_PICK they cause no warning.
  const lorq_optrow_t nrow[] = {lorq_optint("n", 1, 5, lorq_optset<&OptRec::n>)};
  struct Case {
    const char *text;
    int n;
    const char *rest;  // null: none
  } cases[] = {
      {"a=1 n=3 b !x n=4", 3, "a=1\nb\n!x n=4"},
      {"n=2", 2, nullptr},
      {"  a=1   b ", 7, "  a=1   b "},  // nothing taken: the text as given
      {nullptr, 7, nullptr},
  };
  for (const Case &c : cases) {
    OptRec o;
    lorq_opts_t *opts = lorq_opts_fromtext(c.text);
    ASSERT_TRUE(opts);
    testing::internal::CaptureStderr();
    // The syntax error in the first case does not fail this parse. Reading stops at "!x", so the
    // n=4 behind it is not seen and n stays 3.
    EXPECT_EQ(lorq_opts_parse(nrow, opts, &o, LORQ_OPTS_PICK), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(o.n, c.n);
    char *rest = nullptr;
    // Items left over are joined by newlines, followed by the unread text from the error on. The
    // given text is passed as well because it comes back with its blanks intact when nothing was
    // taken.
    EXPECT_EQ(lorq_opts_rest(opts, c.text, &rest), 0);
    EXPECT_STREQ(rest, c.rest) << (c.text ? c.text : "(null)");
    lorq_free(rest);
    // What is left is read by the next parse: n was taken out.
    testing::internal::CaptureStderr();
    // The result is not checked as it differs by case: the "!x" left in the first one is now a
    // syntax error. What matters is that n keeps its value and is not mentioned in a message.
    lorq_opts_parse(nrow, opts, &o, LORQ_OPTS_SYNTAXAT);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o.n, c.n);
    EXPECT_EQ(err.find("option n"), std::string::npos) << err;
    lorq_opts_destroy(opts);
  }
  // A bad value of a picked tag fails with its message.
  OptRec o;
  testing::internal::CaptureStderr();
  // The unknown "a" is passed over in silence, so the message about n is the only output.
  EXPECT_EQ(lorq_opts_parsetext(nrow, "a n=x", &o, LORQ_OPTS_PICK), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: invalid value for option n: x\n");
}

}  // namespace
