// Codec options: the rows that describe a codec's options and the one
// parser that reads an option text or a list of typed values into the
// codec's option record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lorq/lorq_opts.h"
#include "lorq/lorq_tvp.h"

// One option's value as the parser read it, handed to the row's store.
struct lorq_optarg_t {
  const char *tag;       // the option's tag
  const char *text;      // the value as given, for messages ("" for none)
  long long i;           // INT; CHOICE: the id of the name; RATE with bytes: the count
  double r;              // REAL; RATE: the fraction of the raw size
  bool bytes;            // RATE: a byte count, in i
  const double *reals;   // RATES: n reals, valid during the store only
  size_t n;
  uint32_t area[4];      // AREA: x0, y0, x1, y1
};

// Stores a value into the record: 0, or -1 (after a message, or when
// memory runs out).
using lorq_optstore_t = int (*)(void *rec, const lorq_optarg_t *a);

// One option of a codec.  `info` is what the library publishes; a value
// read from text or given typed must lie within `plo`..`phi` (INT), which
// may be wider than the published range when the codec's validation
// step, not the parser, refuses or clamps the values beyond it.
struct lorq_optrow_t {
  lorq_optinfo_t info;
  long long plo, phi;
  const int *ids;          // CHOICE: the id of each name (null: its index)
  const char *badmsg;      // a bad value's message, given the value; null: the standard one
  bool badwarns;           // a bad value only warns and the option is left out
  lorq_optstore_t store;
  void (*reset)(void *rec);  // after a bad value that warns (may be null)
  bool hidden;             // passed between the library's codecs only: not published
};

// What the parser does with syntax errors and unknown tags.
enum : unsigned {
  LORQ_OPTS_SYNTAXAT = 0,     // "error: invalid option text at TEXT"
  LORQ_OPTS_SYNTAXPLAIN = 1,  // "error: invalid option text"
  LORQ_OPTS_PICK = 2,         // only the rows' tags, which are taken out; others and syntax left alone
};

// The options handed to a codec: the items of an option text (and what
// follows a syntax error in it), or a list of typed values.
struct lorq_opts_t;

// A handle over a copy of `text` (null: the empty text); null when memory
// runs out.
lorq_opts_t *lorq_opts_fromtext(const char *text);
// A handle over the caller's values, which must outlive it; null when
// memory runs out.
lorq_opts_t *lorq_opts_fromvals(const lorq_optval_t *vals, size_t n);
void lorq_opts_destroy(lorq_opts_t *opts);
// Appends a typed integer option (the caller's name must outlive the
// handle): 0, or -1 when memory runs out.
int lorq_opts_addint(lorq_opts_t *opts, const char *name, long long v);
// 1 when the text had a syntax error, after printing the message for
// `flags` (SYNTAXAT or SYNTAXPLAIN); else 0.
int lorq_opts_badsyntax(const lorq_opts_t *opts, unsigned flags);
// The items not yet taken out by a LORQ_OPTS_PICK parse, as option text
// ("tag" or "tag=value" one a line, then the text after a syntax error),
// for a codec that takes text only: *text null when there is none, else
// owned by the caller.  Without any item taken out, the handle's own
// text, unchanged.  0, or -1 when memory runs out.
int lorq_opts_rest(const lorq_opts_t *opts, const char *origtext, char **text);
// 1 when a LORQ_OPTS_PICK parse took an item out.
int lorq_opts_anytaken(const lorq_opts_t *opts);

// Reads the options into `rec` by `rows`, in their order: a tag that no
// row has warns "warning: ignoring invalid option TAG"; a bad value prints
// its row's message and fails (or only warns); the text after a syntax
// error fails with the message of `flags`.  0, or -1 after a message.
int lorq_opts_parse(std::span<const lorq_optrow_t> rows, lorq_opts_t *opts, void *rec, unsigned flags);
// lorq_opts_parse() of an option text (null: the empty text).
int lorq_opts_parsetext(std::span<const lorq_optrow_t> rows, const char *text, void *rec, unsigned flags);

// A rate text into a->bytes and a->i (a byte count "NB") or a->r (a real;
// below 0 it is 0, with a warning): 0, or -1 (no message).
int lorq_opts_readrate(const char *s, lorq_optarg_t *a);

// "error: invalid value for option TAG: VALUE", or the row's own message
// `msg` given the value: every bad value that fails a codec's options
// passes here (and a syntax error through lorq_opts_badsyntax()).  Returns
// -1.
int lorq_opts_badval(const char *tag, const char *val, const char *msg = nullptr);

// ---------------------------------------------------------------------------
// Rows.  The stores write a member of the record: lorq_optset<&rec::m> an
// integer or enumeration (the id of a choice), lorq_optbit<&rec::m, bit> ORs
// a bit into it, lorq_optreal<&rec::m> a real.

template <class T>
struct lorq_optmember;
template <class C, class F>
struct lorq_optmember<F C::*> {
  using rec = C;
  using field = F;
};

template <auto M>
int lorq_optset(void *rec, const lorq_optarg_t *a) {
  using P = lorq_optmember<decltype(M)>;
  static_cast<typename P::rec *>(rec)->*M = static_cast<typename P::field>(a->i);
  return 0;
}

template <auto M, unsigned Bit>
int lorq_optbit(void *rec, const lorq_optarg_t *) {
  using P = lorq_optmember<decltype(M)>;
  auto &f = static_cast<typename P::rec *>(rec)->*M;
  f = static_cast<typename P::field>(f | Bit);
  return 0;
}

template <auto M>
int lorq_optreal(void *rec, const lorq_optarg_t *a) {
  using P = lorq_optmember<decltype(M)>;
  static_cast<typename P::rec *>(rec)->*M = static_cast<typename P::field>(a->r);
  return 0;
}

constexpr lorq_optrow_t lorq_optflag(const char *name, lorq_optstore_t store) {
  return {{name, LORQ_OPTKIND_FLAG, 0, 0, nullptr}, 0, 0, nullptr, nullptr, false, store, nullptr, false};
}
// An integer published within lo..hi and read within plo..phi.
constexpr lorq_optrow_t lorq_optint(const char *name, long long lo, long long hi, long long plo, long long phi,
                                    lorq_optstore_t store) {
  return {{name, LORQ_OPTKIND_INT, lo, hi, nullptr}, plo, phi, nullptr, nullptr, false, store, nullptr, false};
}
constexpr lorq_optrow_t lorq_optint(const char *name, long long lo, long long hi, lorq_optstore_t store) {
  return lorq_optint(name, lo, hi, lo, hi, store);
}
constexpr lorq_optrow_t lorq_optchoice(const char *name, const char *const *choices, const int *ids,
                                       lorq_optstore_t store) {
  return {{name, LORQ_OPTKIND_CHOICE, 0, 0, choices}, 0, 0, ids, nullptr, false, store, nullptr, false};
}
constexpr lorq_optrow_t lorq_optrow(const char *name, int kind, long long lo, long long hi, lorq_optstore_t store) {
  return {{name, kind, lo, hi, nullptr}, lo, hi, nullptr, nullptr, false, store, nullptr, false};
}
// The row with a bad value only warning, with `msg` (given the value).
constexpr lorq_optrow_t lorq_optwarns(lorq_optrow_t row, const char *msg, void (*reset)(void *) = nullptr) {
  row.badmsg = msg;
  row.badwarns = true;
  row.reset = reset;
  return row;
}
// The row failing on a bad value with `msg` (given the value).
constexpr lorq_optrow_t lorq_optfails(lorq_optrow_t row, const char *msg) {
  row.badmsg = msg;
  return row;
}
constexpr lorq_optrow_t lorq_opthidden(lorq_optrow_t row) {
  row.hidden = true;
  return row;
}

// ---------------------------------------------------------------------------
// The options of the formats, for lorq_image_optinfo() and the typed entry
// points (formats/lorq_formats.cpp).

struct lorq_fmtopts_t {
  const char *name;                       // the format's name
  std::span<const lorq_optrow_t> dec;     // the decoder's rows (beside maxsamples)
  std::span<const lorq_optrow_t> enc;
  // Entry points that take the handle (null: the codec takes text only),
  // and the text entry points of the format operations they stand for.
  lorq_image_t *(*decode)(lorq_stream_t *in, lorq_opts_t *opts);
  int (*encode)(lorq_image_t *image, lorq_stream_t *out, lorq_opts_t *opts);
  lorq_image_t *(*textdecode)(lorq_stream_t *in, const char *opts);
  int (*textencode)(lorq_image_t *image, lorq_stream_t *out, const char *opts);
};

// The options of the format named `name`, or null (a format registered by
// a caller).
const lorq_fmtopts_t *lorq_formats_opts(const char *name);
