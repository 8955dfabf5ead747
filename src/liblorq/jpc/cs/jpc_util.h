// Miscellaneous helpers of the JPEG-2000 codec: parsing lists of reals and
// a few operations on one-dimensional fixed-point sequences (filter taps).
#pragma once

#include "jpc/cs/jpc_fix.h"
#include "lorq/lorq_seq.h"

// Parses a list of reals separated by commas, blanks, tabs or newlines (runs
// of separators count as one). Stores the count and a new array of values
// (freed with lorq_free by the caller; null when the count is 0). Returns 0,
// or -1 when memory runs out (the outputs are then left untouched). Only the
// first 4095 characters of the text are considered.
int jpc_atoaf(const char *s, int *numvalues, double **values);

// Upsampled copy of x by the factor m (m >= 1): the result runs from
// start(x) * m to (end(x) - 1) * m + 1 and holds x[i / m] at multiples of m,
// 0 elsewhere. Null when memory runs out.
lorq_seq_t *jpc_seq_upsample(const lorq_seq_t *x, int m);

// Euclidean norm of a sequence of fixed-point values, as a fixed-point value.
jpc_fix_t jpc_seq_norm(const lorq_seq_t *x);

// Convolution of two sequences of fixed-point values, from start(x) + start(y)
// to end(x) + end(y) - 1. Null when memory runs out.
lorq_seq_t *jpc_seq_conv(const lorq_seq_t *x, const lorq_seq_t *y);
