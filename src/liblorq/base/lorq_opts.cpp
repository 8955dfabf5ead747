// Codec options: the handle over an option text or typed values, and the
// table-driven parser that reads it into a codec's option record.
#include "base/lorq_opts.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_string.h"

namespace {

// The strings stay borrowed: for an option text, name and val.s are the pointers the parser gave
// out, and for a typed value they are the caller's. An item therefore lasts only as long as the
// parser or the caller's array behind it.
struct optitem {
  const char *name;
  lorq_optval_t val;
  bool fromtext;  // an item of an option text: val.s is its value
  bool taken;     // taken out by a LORQ_OPTS_PICK parse
};

}  // namespace

// A handle made from typed values has no parser, so a null tvp tells the two kinds apart in
// lorq_opts_rest(). The first n of cap items are in use, and items stays null until additem()
// stores the first one.
struct lorq_opts_t {
  lorq_tvparser_t *tvp = nullptr;  // the text's parser, which owns its copy
  bool syntaxerr = false;          // the parser stopped at a syntax error
  optitem *items = nullptr;
  size_t n = 0, cap = 0;
};

namespace {

// Capacity goes 8, 16, 32 and so on. When growing fails, the old array is untouched and still
// belongs to the handle, so callers can simply destroy the handle.
bool additem(lorq_opts_t *o, const optitem &it) {
  if (o->n == o->cap) {
    const size_t cap = o->cap ? 2 * o->cap : 8;
    auto *p = static_cast<optitem *>(lorq_realloc2(o->items, cap, sizeof(optitem)));
    if (!p) return false;
    o->items = p;
    o->cap = cap;
  }
  o->items[o->n++] = it;
  return true;
}

// The shortest text that reads back as `v`.
void realtext(double v, char *buf, size_t size) {
  // Seventeen significant digits bring back any finite double exactly, so the loop ends at the
  // latest there; 0.1 already matches at one digit and gives "0.1" instead of a long tail of
  // digits.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, size, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) return;
  }
}

// A typed value as text, for messages and for codecs that take text: the
// value that the option text would hold.  Owned by the caller, or null
// when memory runs out.
char *valtext(const lorq_optval_t &v) {
  // The longest long long takes 20 characters and the longest %.17g text 24, so 40 leaves room for
  // a comma and the terminator too.
  char num[40];
  switch (v.kind) {
    case LORQ_OPTVAL_INT:
      std::snprintf(num, sizeof num, "%lld", v.i);
      return lorq_strdup(num);
    case LORQ_OPTVAL_REAL:
      realtext(v.r, num, sizeof num);
      return lorq_strdup(num);
    case LORQ_OPTVAL_TEXT: return lorq_strdup(v.s ? v.s : "");
    case LORQ_OPTVAL_INTS:
    case LORQ_OPTVAL_REALS: {
      // Each number and its comma fit in sizeof num.
      const size_t size = (v.n + 1) * sizeof num;
      // The extra element makes an empty list yield an empty string rather than a request for no
      // memory.
      auto *s = static_cast<char *>(lorq_alloc2(v.n + 1, sizeof num));
      if (!s) return nullptr;
      size_t len = 0;
      s[0] = '\0';
      for (size_t k = 0; k < v.n; ++k) {
        if (v.kind == LORQ_OPTVAL_INTS)
          std::snprintf(num, sizeof num, "%lld", v.ints[k]);
        else
          realtext(v.reals[k], num, sizeof num - 1);
        len += static_cast<size_t>(std::snprintf(s + len, size - len, "%s%s", k ? "," : "", num));
      }
      return s;
    }
    default: return lorq_strdup("");
  }
}

// A comma-separated list of reals above 0: n and the reals (the caller
// frees them), or false.
bool textrates(const char *s, double **out, size_t *count) {
  // One more than the number of commas, so "0.5,0.25" gives 2. The loop below cuts the copy at the
  // same commas and so never writes past v.
  size_t n = 1;
  for (const char *p = s; *p; ++p) n += *p == ',';
  auto *v = static_cast<double *>(lorq_alloc2(n, sizeof(double)));
  char *buf = lorq_strdup(s);
  bool ok = v && buf;
  size_t i = 0;
  for (char *tok = buf, *next; ok && tok; tok = next, ++i) {
    next = std::strchr(tok, ',');
    if (next) *next++ = '\0';
    // DBL_MIN is the smallest normal positive double; as the lower bound it shuts out zero and
    // negative rates.
    ok = lorq_strtoreal(tok, DBL_MIN, DBL_MAX, &v[i]) == 0;
  }
  lorq_free(buf);
  if (!ok) {
    lorq_free(v);
    return false;
  }
  *out = v;
  *count = n;
  return true;
}

// A decimal number from 0 to 2^32 - 1, the whole text, without a sign.
bool areaint(const char *s, size_t len, uint32_t *out) {
  // Ten digits are enough for 4294967295, and buf relies on this limit. The test of the first
  // character refuses a sign or leading space before the number reader sees it.
  if (!len || len > 10 || *s < '0' || *s > '9') return false;
  char buf[12];
  std::memcpy(buf, s, len);
  buf[len] = '\0';
  long long v;
  if (lorq_strtoint(buf, 0, UINT32_MAX, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// x0,y0,x1,y1 with x0 < x1 and y0 < y1.
bool textarea(const char *s, uint32_t *a) {
  for (int k = 0; k < 4; ++k) {
    // The fourth number takes everything up to the end of the text, so whatever follows it has to
    // pass areaint() as well; fewer than three commas fail here.
    const char *end = k < 3 ? std::strchr(s, ',') : s + std::strlen(s);
    if (!end || !areaint(s, static_cast<size_t>(end - s), &a[k])) return false;
    s = end + 1;
  }
  return a[0] < a[2] && a[1] < a[3];
}

void ratebelow0(lorq_optarg_t *a) {
  lorq_eprintf("warning: rate %s is below 0; a rate of 0 is used\n", a->text);
  a->r = 0.0;
}

// Letter case is ignored for ASCII letters only, independent of the locale. Both strings must end
// together, so neither a prefix of a name nor a longer text matches. The list of choices ends with
// a null pointer.
bool lookupchoice(const lorq_optrow_t &row, const char *s, long long *id) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (int k = 0; row.info.choices[k]; ++k) {
    const char *p = row.info.choices[k], *q = s;
    while (*p && lower(static_cast<unsigned char>(*p)) == lower(static_cast<unsigned char>(*q))) ++p, ++q;
    if (!*p && !*q) {
      *id = row.ids ? row.ids[k] : k;
      return true;
    }
  }
  return false;
}

// With omit the option is treated as if it had not been given: lorq_opts_parse() neither stores it
// nor prints a message.
enum class conv { ok, bad, omit };

// The item's value read for the row into `a` (`*owned` gets memory the
// caller frees after the store).
conv convert(const lorq_optrow_t &row, const optitem &it, lorq_optarg_t *a, double **owned) {
  const lorq_optval_t &v = it.val;
  // A typed value of kind TEXT goes through the same readers as an option text, so a number passed
  // as a string is accepted wherever its text would be.
  const bool text = it.fromtext || v.kind == LORQ_OPTVAL_TEXT;
  const char *s = text ? (v.s ? v.s : "") : nullptr;
  switch (row.info.kind) {
    case LORQ_OPTKIND_FLAG:
      // The value of a flag in text is ignored; a typed 0 leaves it out.
      if (!text && v.kind == LORQ_OPTVAL_INT && v.i == 0) return conv::omit;
      a->i = 1;
      return conv::ok;
    case LORQ_OPTKIND_INT:
      if (text) return lorq_strtoint(s, row.plo, row.phi, &a->i) ? conv::bad : conv::ok;
      if (v.kind != LORQ_OPTVAL_INT || v.i < row.plo || v.i > row.phi) return conv::bad;
      a->i = v.i;
      return conv::ok;
    case LORQ_OPTKIND_REAL: {
      const double lo = static_cast<double>(row.info.lo), hi = static_cast<double>(row.info.hi);
      if (text) return lorq_strtoreal(s, lo, hi, &a->r) ? conv::bad : conv::ok;
      a->r = v.kind == LORQ_OPTVAL_INT ? static_cast<double>(v.i) : v.r;
      // The finite test is needed beside the range, because a NaN compares false with both bounds
      // and would slip through.
      if ((v.kind != LORQ_OPTVAL_INT && v.kind != LORQ_OPTVAL_REAL) || !std::isfinite(a->r) || a->r < lo || a->r > hi)
        return conv::bad;
      return conv::ok;
    }
    case LORQ_OPTKIND_RATE:
      if (text) return lorq_opts_readrate(s, a) ? conv::bad : conv::ok;
      if (v.kind != LORQ_OPTVAL_INT && v.kind != LORQ_OPTVAL_REAL) return conv::bad;
      a->r = v.kind == LORQ_OPTVAL_INT ? static_cast<double>(v.i) : v.r;
      if (!std::isfinite(a->r)) return conv::bad;
      // The warning prints a->text, which lorq_opts_parse() has to fill in before it calls this
      // function.
      if (a->r < 0.0) ratebelow0(a);
      return conv::ok;
    case LORQ_OPTKIND_RATES:
      if (text) {
        if (!textrates(s, owned, &a->n)) return conv::bad;
        // Only the list read from text is allocated; the typed cases below point straight into the
        // item's value or the caller's array and leave *owned null.
        a->reals = *owned;
        return conv::ok;
      }
      if (v.kind == LORQ_OPTVAL_REAL) {
        a->reals = &v.r;
        a->n = 1;
      } else if (v.kind == LORQ_OPTVAL_REALS && v.n > 0 && v.reals) {
        a->reals = v.reals;
        a->n = v.n;
      } else {
        return conv::bad;
      }
      for (size_t k = 0; k < a->n; ++k)
        if (!std::isfinite(a->reals[k]) || a->reals[k] < DBL_MIN) return conv::bad;
      return conv::ok;
    // A choice is accepted by name only; a typed integer is refused even when it equals one of the
    // ids.
    case LORQ_OPTKIND_CHOICE: return text && lookupchoice(row, s, &a->i) ? conv::ok : conv::bad;
    case LORQ_OPTKIND_AREA:
      if (text) return textarea(s, a->area) ? conv::ok : conv::bad;
      if (v.kind != LORQ_OPTVAL_INTS || v.n != 4 || !v.ints) return conv::bad;
      for (int k = 0; k < 4; ++k) {
        if (v.ints[k] < 0 || v.ints[k] > UINT32_MAX) return conv::bad;
        a->area[k] = static_cast<uint32_t>(v.ints[k]);
      }
      return a->area[0] < a->area[2] && a->area[1] < a->area[3] ? conv::ok : conv::bad;
    default: return conv::bad;
  }
}

// Guards the text built by lorq_opts_rest(), where items are separated by newlines: a value such
// as "1 b=2" could otherwise be read back as two options.
bool onetextitem(const char *name, const char *val) {
  if (!*name) return false;
  for (const char *p = name; *p; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  for (const char *p = val; *p; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Tags are compared with case, unlike the names of choices, and the first matching row wins.
const lorq_optrow_t *findrow(std::span<const lorq_optrow_t> rows, const char *name) {
  for (const lorq_optrow_t &r : rows)
    if (std::strcmp(r.info.name, name) == 0) return &r;
  return nullptr;
}

}  // namespace

// "1000B" sets bytes and i = 1000, while "0.1" sets r = 0.1 and leaves bytes alone, so the caller
// passes a zeroed record. A lone "B" is tried as a real.
int lorq_opts_readrate(const char *s, lorq_optarg_t *a) {
  const size_t len = std::strlen(s);
  a->text = s;
  if (len > 1 && s[len - 1] == 'B') {
    char digits[32];
    if (len - 1 >= sizeof digits) return -1;
    std::memcpy(digits, s, len - 1);
    digits[len - 1] = '\0';
    if (lorq_strtoint(digits, 0, UINT32_MAX, &a->i)) return -1;
    a->bytes = true;
    return 0;
  }
  if (lorq_strtoreal(s, -DBL_MAX, DBL_MAX, &a->r)) return -1;
  if (a->r < 0.0) ratebelow0(a);
  return 0;
}

// `msg` is used as a printf format with `val` as its one argument, so it may hold a single %s at
// most. The fixed -1 lets callers return the result directly.
int lorq_opts_badval(const char *tag, const char *val, const char *msg) {
  lorq_seterrkind(LORQ_ERR_OPTION);
  if (msg)
    lorq_eprintf(msg, val);
  else
    lorq_eprintf("error: invalid value for option %s: %s\n", tag, val);
  return -1;
}

// All items are read at once, but a syntax error does not fail here: the handle keeps the items
// before it and the parser's position, and the error is reported later by lorq_opts_badsyntax().
lorq_opts_t *lorq_opts_fromtext(const char *text) {
  auto *o = static_cast<lorq_opts_t *>(lorq_malloc(sizeof(lorq_opts_t)));
  if (!o) return nullptr;
  *o = lorq_opts_t{};
  if (!(o->tvp = lorq_tvparser_create(text ? text : ""))) {
    lorq_free(o);
    return nullptr;
  }
  int r;
  while ((r = lorq_tvparser_next(o->tvp)) == 0) {
    optitem it{};
    it.name = lorq_tvparser_gettag(o->tvp);
    it.val.kind = LORQ_OPTVAL_TEXT;
    it.val.s = lorq_tvparser_getval(o->tvp);
    it.fromtext = true;
    if (!additem(o, it)) {
      lorq_opts_destroy(o);
      return nullptr;
    }
  }
  o->syntaxerr = r < 0;
  return o;
}

// Each value is copied shallowly, so strings and arrays remain the caller's. A missing name
// becomes "", which keeps the later string comparisons valid.
lorq_opts_t *lorq_opts_fromvals(const lorq_optval_t *vals, size_t n) {
  auto *o = static_cast<lorq_opts_t *>(lorq_malloc(sizeof(lorq_opts_t)));
  if (!o) return nullptr;
  *o = lorq_opts_t{};
  for (size_t k = 0; k < n; ++k) {
    optitem it{};
    it.name = vals[k].name ? vals[k].name : "";
    it.val = vals[k];
    if (!additem(o, it)) {
      lorq_opts_destroy(o);
      return nullptr;
    }
  }
  return o;
}

void lorq_opts_destroy(lorq_opts_t *opts) {
  if (!opts) return;
  lorq_tvparser_destroy(opts->tvp);
  lorq_free(opts->items);
  lorq_free(opts);
}

int lorq_opts_addint(lorq_opts_t *opts, const char *name, long long v) {
  optitem it{};
  it.name = name;
  it.val.name = name;
  it.val.kind = LORQ_OPTVAL_INT;
  it.val.i = v;
  return additem(opts, it) ? 0 : -1;
}

int lorq_opts_badsyntax(const lorq_opts_t *opts, unsigned flags) {
  // The one place besides lorq_opts_badval() where an option text fails.
  if (!opts->syntaxerr) return 0;
  lorq_seterrkind(LORQ_ERR_OPTION);
  if (flags & LORQ_OPTS_SYNTAXPLAIN)
    lorq_eprintf("error: invalid option text\n");
  else
    lorq_tvparser_badsyntax(opts->tvp);
  return 1;
}

int lorq_opts_anytaken(const lorq_opts_t *opts) {
  for (size_t k = 0; k < opts->n; ++k)
    if (opts->items[k].taken) return 1;
  return 0;
}

// Typed values, or a text with items taken out, are written out anew. With "a" taken from a, b=1
// and c, the result is "b=1", a newline and "c".
int lorq_opts_rest(const lorq_opts_t *opts, const char *origtext, char **text) {
  *text = nullptr;
  // `origtext` must be the text the handle was made from, as it is copied without looking at the
  // items.
  if (opts->tvp && !lorq_opts_anytaken(opts)) {
    if (origtext && !(*text = lorq_strdup(origtext))) return -1;
    return 0;
  }
  // Each item's text; the size first.
  size_t size = 1;
  char **vals = static_cast<char **>(lorq_alloc2(opts->n + 1, sizeof(char *)));
  if (!vals) return -1;
  bool ok = true;
  for (size_t k = 0; k < opts->n; ++k) {
    const optitem &it = opts->items[k];
    // Every entry is set before anything can fail, and failures go on with the loop instead of
    // leaving it, because the clean-up at the end frees all n entries.
    vals[k] = nullptr;
    if (it.taken) continue;
    if (!(vals[k] = it.fromtext ? lorq_strdup(it.val.s) : valtext(it.val))) {
      ok = false;
      continue;
    }
    // A typed value becomes one item of the text, never more: a name that
    // is not a tag or a value holding white space is refused.
    if (!it.fromtext && !onetextitem(it.name, vals[k])) {
      lorq_opts_badval(it.name, vals[k]);
      ok = false;
      continue;
    }
    // The 2 covers "=" and the newline between items, and the initial 1 the terminator. Items
    // without a value need less, so this is an upper bound.
    size += std::strlen(it.name) + std::strlen(vals[k]) + 2;
  }
  const char *tail = nullptr;
  if (ok && opts->syntaxerr) {
    tail = opts->tvp->pos;
    size += std::strlen(tail) + 1;
  }
  char *out = ok ? static_cast<char *>(lorq_malloc(size)) : nullptr;
  if (out) {
    size_t len = 0;
    auto append = [&](const char *s) {
      const size_t m = std::strlen(s);
      std::memcpy(out + len, s, m);
      len += m;
    };
    for (size_t k = 0; k < opts->n; ++k) {
      if (opts->items[k].taken) continue;
      if (len) append("\n");
      append(opts->items[k].name);
      if (*vals[k]) {
        append("=");
        append(vals[k]);
      }
    }
    if (tail) {
      if (len) append("\n");
      append(tail);
    }
    out[len] = '\0';
    // When every item was taken and no tail follows, the buffer is dropped and *text stays null,
    // which still counts as success.
    if (len)
      *text = out;
    else
      lorq_free(out);
  }
  for (size_t k = 0; k < opts->n; ++k) lorq_free(vals[k]);
  lorq_free(vals);
  return ok && out ? 0 : -1;
}

// Items are stored one by one, so a failure leaves `rec` with the values read before it. A codec
// can first run a LORQ_OPTS_PICK parse with some rows and then a plain parse with others; the
// second skips what the first took.
int lorq_opts_parse(std::span<const lorq_optrow_t> rows, lorq_opts_t *opts, void *rec, unsigned flags) {
  const bool pick = flags & LORQ_OPTS_PICK;
  for (size_t k = 0; k < opts->n; ++k) {
    optitem &it = opts->items[k];
    if (it.taken) continue;
    const lorq_optrow_t *row = findrow(rows, it.name);
    if (!row) {
      if (!pick) lorq_eprintf("warning: ignoring invalid option %s\n", it.name);
      continue;
    }
    // Set before the value is read, so an item with a bad value also counts as taken.
    if (pick) it.taken = true;
    // Typed values get a text form up front, since warnings and bad-value messages need one; it is
    // freed after the store, so a store that keeps a.text must copy it.
    char *typedtext = it.fromtext ? nullptr : valtext(it.val);
    if (!it.fromtext && !typedtext) return -1;
    lorq_optarg_t a{};
    a.tag = it.name;
    a.text = it.fromtext ? it.val.s : typedtext;
    double *owned = nullptr;
    const conv c = convert(*row, it, &a, &owned);
    int ret = 0;
    if (c == conv::ok) {
      // A row without a store accepts and checks the value but records nothing.
      ret = row->store ? row->store(rec, &a) : 0;
    } else if (c == conv::bad && !row->badwarns) {
      ret = lorq_opts_badval(a.tag, a.text, row->badmsg);
    } else if (c == conv::bad) {
      // ret stays 0 here, so parsing goes on with the next item; reset lets the row undo what an
      // earlier item of the same tag stored.
      if (row->badmsg) lorq_eprintf(row->badmsg, a.text);
      if (row->reset) row->reset(rec);
    }
    lorq_free(owned);
    lorq_free(typedtext);
    if (ret) return -1;
  }
  // Checked last, so that bad values ahead of the syntax error are reported first. A picking parse
  // leaves the error for the parse that follows.
  if (!pick && lorq_opts_badsyntax(opts, flags)) return -1;
  return 0;
}

// The handle, and with it every tag and text given to the stores, is gone on return, so `rec` must
// not keep pointers to them.
int lorq_opts_parsetext(std::span<const lorq_optrow_t> rows, const char *text, void *rec, unsigned flags) {
  lorq_opts_t *opts = lorq_opts_fromtext(text);
  if (!opts) return -1;
  const int ret = lorq_opts_parse(rows, opts, rec, flags);
  lorq_opts_destroy(opts);
  return ret;
}
