/// @file
/// The options of each codec, listed and given as typed values.
///
/// Every decoder and encoder describes the options it takes in a table:
/// the name, the kind of value and the range of values that make a valid
/// option set.  lorq_image_optinfo() lists a format's table, so that a
/// caller can show the options or check values before a decode or encode;
/// lorq_image_decode_opts() and lorq_image_encode_opts() take the options
/// as typed values instead of the option text of lorq_image_decode() and
/// lorq_image_encode().  Both forms go through the same parser in the
/// codec and give the same results and messages.
#pragma once

#include <stddef.h>

#include "lorq/lorq_export.h"
#include "lorq/lorq_image.h"

LORQ_BEGIN_DECLS

/// The kinds of option value (lorq_optinfo_t::kind).
typedef enum lorq_optkind_t {
  LORQ_OPTKIND_FLAG = 0,    ///< No value: the option is given or not.
  LORQ_OPTKIND_INT = 1,     ///< A whole number from `lo` to `hi`.
  LORQ_OPTKIND_REAL = 2,    ///< A finite real from `lo` to `hi`.
  LORQ_OPTKIND_RATE = 3,    ///< A real >= 0 (a fraction of the raw image size), or a byte count "NB".
  LORQ_OPTKIND_RATES = 4,   ///< One or more reals above 0, in text a comma-separated list.
  LORQ_OPTKIND_CHOICE = 5,  ///< One of the names in `choices`, in any case of ASCII letters.
  LORQ_OPTKIND_AREA = 6     ///< x0,y0,x1,y1: integers from `lo` to `hi`, x0 < x1 and y0 < y1.
} lorq_optkind_t;

/// One option of a codec.
typedef struct lorq_optinfo_t {
  const char *name;            ///< The tag, matched exactly.
  int kind;                    ///< A #lorq_optkind_t.
  long long lo;                ///< LORQ_OPTKIND_INT, LORQ_OPTKIND_REAL, LORQ_OPTKIND_AREA: the smallest valid value.
  long long hi;                ///< ... and the largest.
  const char *const *choices;  ///< LORQ_OPTKIND_CHOICE: the names, ended by null; otherwise null.
} lorq_optinfo_t;

/// Option `i` (from 0) of the decoder (`enc` 0) or encoder (`enc` 1) of
/// format `fmt`, or null past the last one and for an unknown format.  The
/// rows are the library's constants.  Every decoder's first option is
/// "maxsamples" (see lorq_image_decode()), also for a codec a caller
/// registers, which lists no others; a codec this build has without its
/// library lists its options all the same.  Options that only the library
/// itself passes between codecs are not listed.
LORQ_API const lorq_optinfo_t *lorq_image_optinfo(int fmt, int enc, int i);

/// The kinds of typed value (lorq_optval_t::kind).
typedef enum lorq_optvalkind_t {
  LORQ_OPTVAL_NONE = 0,  ///< No value (a flag that is given).
  LORQ_OPTVAL_INT = 1,   ///< `i`.
  LORQ_OPTVAL_REAL = 2,  ///< `r`.
  LORQ_OPTVAL_TEXT = 3,  ///< `s`, read as the option text's value would be.
  LORQ_OPTVAL_INTS = 4,  ///< `n` integers at `ints` (an area: 4).
  LORQ_OPTVAL_REALS = 5  ///< `n` reals at `reals` (rates).
} lorq_optvalkind_t;

/// One option given as a typed value.  A flag is given by any value but
/// an integer 0, which leaves it out.  An integer option takes
/// LORQ_OPTVAL_INT, a real or rate LORQ_OPTVAL_REAL or LORQ_OPTVAL_INT,
/// rates LORQ_OPTVAL_REALS or one LORQ_OPTVAL_REAL, a name LORQ_OPTVAL_TEXT,
/// an area LORQ_OPTVAL_INTS; every option also takes LORQ_OPTVAL_TEXT.
/// Other values are invalid.
typedef struct lorq_optval_t {
  const char *name;    ///< The option's tag.
  int kind;            ///< A #lorq_optvalkind_t.
  long long i;         ///< LORQ_OPTVAL_INT.
  double r;            ///< LORQ_OPTVAL_REAL.
  const char *s;       ///< LORQ_OPTVAL_TEXT.
  const long long *ints;  ///< LORQ_OPTVAL_INTS.
  const double *reals;    ///< LORQ_OPTVAL_REALS.
  size_t n;               ///< LORQ_OPTVAL_INTS, LORQ_OPTVAL_REALS: the number of values.
} lorq_optval_t;

/// lorq_image_decode() with the `n` options at `vals` (null when `n` is 0)
/// instead of an option text, in that order; the values are read during
/// the call only.  The codec treats each as the item "name=value" of an
/// option text: unknown names give its warning, bad values its message.
LORQ_API lorq_image_t *lorq_image_decode_opts(lorq_stream_t *in, int fmt, const lorq_optval_t *vals, size_t n);
/// lorq_image_encode() with the `n` options at `vals` instead of an
/// option text, as lorq_image_decode_opts().
LORQ_API int lorq_image_encode_opts(lorq_image_t *image, lorq_stream_t *out, int fmt, const lorq_optval_t *vals,
                                    size_t n);

LORQ_END_DECLS
