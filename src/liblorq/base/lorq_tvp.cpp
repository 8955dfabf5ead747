// Tag-value option parser and tag tables.
#include "lorq/lorq_tvp.h"

#include <cctype>
#include <cstring>

#include "base/lorq_opts.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_malloc.h"
#include "lorq/lorq_string.h"

namespace {

// Stands in for an absent tag or value, so both getters return a valid string even before the
// first tag is parsed.
char emptystr[1] = {'\0'};

bool istagchar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isspacechar(char c) { return std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

// Works on a private copy of `s` because lorq_tvparser_next() writes terminators into the text it
// splits.
lorq_tvparser_t *lorq_tvparser_create(const char *s) {
  auto *tvp = static_cast<lorq_tvparser_t *>(lorq_malloc(sizeof(lorq_tvparser_t)));
  if (!tvp) return nullptr;
  tvp->buf = lorq_strdup(s ? s : "");
  if (!tvp->buf) {
    lorq_free(tvp);
    return nullptr;
  }
  tvp->tag = emptystr;
  tvp->val = emptystr;
  tvp->pos = tvp->buf;
  return tvp;
}

void lorq_tvparser_destroy(lorq_tvparser_t *tvp) {
  if (!tvp) return;
  lorq_free(tvp->buf);
  lorq_free(tvp);
}

// Returns 0 with the next tag and value set, 1 at the end, or -1 on bad syntax. Splitting is done
// in place: "a=1 b" yields "a" with "1", then "b" with an empty value. The strings point into the
// parser's buffer and last until it is destroyed.
int lorq_tvparser_next(lorq_tvparser_t *tvp) {
  char *p = tvp->pos;
  while (*p && isspacechar(*p)) ++p;
  if (!*p) {
    tvp->pos = p;
    return 1;
  }
  if (!istagchar(*p)) return -1;
  char *tag = p;
  while (istagchar(*p)) ++p;
  if (!*p) {
    tvp->tag = tag;
    tvp->val = emptystr;
    tvp->pos = p;
    return 0;
  }
  if (*p == '=') {
    *p++ = '\0';
    // The value runs to the next white space, so "a=b=c" gives "b=c", and "a=" looks the same as a
    // bare "a".
    char *val = p;
    while (*p && !isspacechar(*p)) ++p;
    if (*p) *p++ = '\0';
    tvp->tag = tag;
    tvp->val = val;
    tvp->pos = p;
    return 0;
  }
  if (isspacechar(*p)) {
    *p++ = '\0';
    tvp->tag = tag;
    tvp->val = emptystr;
    tvp->pos = p;
    return 0;
  }
  return -1;
}

const char *lorq_tvparser_gettag(const lorq_tvparser_t *tvp) { return tvp->tag; }

const char *lorq_tvparser_getval(const lorq_tvparser_t *tvp) { return tvp->val; }

int lorq_tvparser_badval(const lorq_tvparser_t *tvp) { return lorq_opts_badval(tvp->tag, tvp->val); }

// A failed lorq_tvparser_next() leaves `pos` where it was, so the message shows the text from the
// offending tag on.
int lorq_tvparser_badsyntax(const lorq_tvparser_t *tvp) {
  const char *p = tvp->pos;
  while (*p && isspacechar(*p)) ++p;
  lorq_seterrkind(LORQ_ERR_OPTION);
  lorq_eprintf("error: invalid option text at %s\n", p);
  return -1;
}

// A tag without a value is refused too, since lorq_strtoint() rejects an empty string; `*v` is
// then left unchanged.
int lorq_tvparser_getint(const lorq_tvparser_t *tvp, long long lo, long long hi, long long *v) {
  return lorq_strtoint(tvp->val, lo, hi, v) ? lorq_tvparser_badval(tvp) : 0;
}

int lorq_tvparser_getreal(const lorq_tvparser_t *tvp, double lo, double hi, double *v) {
  return lorq_strtoreal(tvp->val, lo, hi, v) ? lorq_tvparser_badval(tvp) : 0;
}

// The table must end with an entry whose id is negative; the first exact match wins.
const lorq_taginfo_t *lorq_taginfos_lookup(const lorq_taginfo_t *taginfos, const char *name) {
  for (const lorq_taginfo_t *t = taginfos; t->id >= 0; ++t) {
    if (t->name && std::strcmp(t->name, name) == 0) return t;
  }
  return nullptr;
}

const lorq_taginfo_t *lorq_taginfos_lookupval(const lorq_taginfo_t *taginfos, const char *name) {
  // ASCII only: the result must not depend on the locale.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (const lorq_taginfo_t *t = taginfos; t->id >= 0; ++t) {
    if (!t->name) continue;
    const char *a = t->name, *b = name;
    while (*a && lower(static_cast<unsigned char>(*a)) == lower(static_cast<unsigned char>(*b))) ++a, ++b;
    // Both strings must end together, so "ab" does not match "abc".
    if (!*a && !*b) return t;
  }
  return nullptr;
}

// Lets a caller read the id of a failed lookup, -1, without testing for null.
const lorq_taginfo_t *lorq_taginfo_nonull(const lorq_taginfo_t *taginfo) {
  static const lorq_taginfo_t invalid = {-1, nullptr};
  return taginfo ? taginfo : &invalid;
}
