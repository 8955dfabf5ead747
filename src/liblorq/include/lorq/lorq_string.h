/// @file
/// String helpers: duplication and complete, range-checked number parsing.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// Returns a copy of `s` that the caller releases with lorq_free(), or null
/// if memory runs out.
LORQ_API char *lorq_strdup(const char *s);

/// Parses all of `s` as a decimal integer (optional sign, digits, nothing
/// else, not even white space) and checks lo <= value <= hi.  Stores it in
/// `*v` and returns 0, or returns -1 leaving `*v` unchanged.  Prints nothing.
LORQ_API int lorq_strtoint(const char *s, long long lo, long long hi, long long *v);

/// Parses all of `s` as a finite real number and checks lo <= value <= hi.
/// Stores it in `*v` and returns 0, or returns -1 leaving `*v` unchanged.
/// Prints nothing.
LORQ_API int lorq_strtoreal(const char *s, double lo, double hi, double *v);

LORQ_END_DECLS
