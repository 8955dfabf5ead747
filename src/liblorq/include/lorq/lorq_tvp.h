/// @file
/// Tag-value option parser: items "tag" or "tag=value" separated by white space.
///
/// A tag is one or more letters, digits or underscores; a value runs from
/// the "=" to the next white space (there is no quoting).  This is the
/// syntax of the option texts that lorq_image_decode() and
/// lorq_image_encode() pass to the codecs.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// One row of a table of known tags, ended by a row with a negative `id`.
typedef struct lorq_taginfo_t {
  int id;            ///< The caller's code for the tag (0 or more).
  const char *name;  ///< The tag, matched exactly.
} lorq_taginfo_t;

/// The state of one parse, made by lorq_tvparser_create().
typedef struct lorq_tvparser_t {
  char *buf;        ///< Private copy of the option text, modified in place.
  char *tag;        ///< Current tag.
  char *val;        ///< Current value ("" for a tag without "=").
  char *pos;        ///< Where the next step starts.
} lorq_tvparser_t;

/// Returns a parser over a private copy of `s` (null: the empty text), to
/// be released with lorq_tvparser_destroy(); null if memory runs out.
LORQ_API lorq_tvparser_t *lorq_tvparser_create(const char *s);
/// Releases a parser and its copy of the text; null does nothing.
LORQ_API void lorq_tvparser_destroy(lorq_tvparser_t *tvp);
/// Steps to the next item.  0: a tag was found; 1: text exhausted;
/// -1: syntax error (nothing consumed; see lorq_tvparser_badsyntax()).
/// Prints nothing.
LORQ_API int lorq_tvparser_next(lorq_tvparser_t *tvp);
/// The current tag; valid until the parser is destroyed.
LORQ_API const char *lorq_tvparser_gettag(const lorq_tvparser_t *tvp);
/// The current value ("" when the item has none); valid until the parser is
/// destroyed.
LORQ_API const char *lorq_tvparser_getval(const lorq_tvparser_t *tvp);

/// The current value as a whole integer within [lo, hi]: 0 with `*v` set, or
/// -1 after printing "error: invalid value for option TAG: VALUE".
LORQ_API int lorq_tvparser_getint(const lorq_tvparser_t *tvp, long long lo, long long hi, long long *v);
/// The current value as a finite real within [lo, hi]: 0 with `*v` set, or
/// -1 after printing "error: invalid value for option TAG: VALUE".
LORQ_API int lorq_tvparser_getreal(const lorq_tvparser_t *tvp, double lo, double hi, double *v);
/// Prints "error: invalid value for option TAG: VALUE" for the current item
/// and returns -1: for values checked by other means.
LORQ_API int lorq_tvparser_badval(const lorq_tvparser_t *tvp);
/// Prints "error: invalid option text at TEXT" for the place where
/// lorq_tvparser_next() reported a syntax error, and returns -1.
LORQ_API int lorq_tvparser_badsyntax(const lorq_tvparser_t *tvp);

/// The first row of `taginfos` whose name equals `name` (case-sensitive),
/// or null.
LORQ_API const lorq_taginfo_t *lorq_taginfos_lookup(const lorq_taginfo_t *taginfos, const char *name);
/// The first row of `taginfos` whose name equals `name` regardless of the
/// case of ASCII letters, or null: for looking up the value of an option
/// among enumerated names, so that "RPCL" selects the row "rpcl".
LORQ_API const lorq_taginfo_t *lorq_taginfos_lookupval(const lorq_taginfo_t *taginfos, const char *name);
/// Returns `taginfo`, or for null a constant row with id -1 and no name, so
/// that `lorq_taginfo_nonull(lorq_taginfos_lookup(t, tag))->id` is -1 for an
/// unknown tag.
LORQ_API const lorq_taginfo_t *lorq_taginfo_nonull(const lorq_taginfo_t *taginfo);

LORQ_END_DECLS
