// Tag-value option parser: items "tag" or "tag=value" separated by white space.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

typedef struct lorq_taginfo_t {
  int id;
  const char *name;
} lorq_taginfo_t;

typedef struct lorq_tvparser_t {
  char *buf;        // private copy of the option text, modified in place
  char *tag;        // current tag
  char *val;        // current value
  char *pos;        // where the next step starts
} lorq_tvparser_t;

LORQ_API lorq_tvparser_t *lorq_tvparser_create(const char *s);
LORQ_API void lorq_tvparser_destroy(lorq_tvparser_t *tvp);
// 0: a tag was found; 1: text exhausted; -1: syntax error.
LORQ_API int lorq_tvparser_next(lorq_tvparser_t *tvp);
LORQ_API const char *lorq_tvparser_gettag(const lorq_tvparser_t *tvp);
LORQ_API const char *lorq_tvparser_getval(const lorq_tvparser_t *tvp);

// The current value as a whole integer within [lo, hi] (or a finite real
// within [lo, hi]): 0 with *v set, or -1 after printing
// "error: invalid value for option TAG: VALUE".
LORQ_API int lorq_tvparser_getint(const lorq_tvparser_t *tvp, long long lo, long long hi, long long *v);
LORQ_API int lorq_tvparser_getreal(const lorq_tvparser_t *tvp, double lo, double hi, double *v);
// Prints "error: invalid value for option TAG: VALUE" for the current item
// and returns -1: for values checked by other means.
LORQ_API int lorq_tvparser_badval(const lorq_tvparser_t *tvp);
// Prints "error: invalid option text at TEXT" for the place where
// lorq_tvparser_next reported a syntax error, and returns -1.
LORQ_API int lorq_tvparser_badsyntax(const lorq_tvparser_t *tvp);

LORQ_API const lorq_taginfo_t *lorq_taginfos_lookup(const lorq_taginfo_t *taginfos, const char *name);
LORQ_API const lorq_taginfo_t *lorq_taginfo_nonull(const lorq_taginfo_t *taginfo);

LORQ_END_DECLS
