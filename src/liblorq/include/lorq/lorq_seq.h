/// @file
/// Two-dimensional integer matrices, possibly windows onto another matrix,
/// and the sequence views of them that carry grid coordinates.
///
/// Element (i, j) is row i, column j, both counted from 0.  A sequence
/// (#lorq_seq2d_t) is the same record whose columns and rows also carry
/// coordinates from (`xstart_`, `ystart_`) up to (`xend_`, `yend_`),
/// exclusive.  No function checks indices; none prints anything.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// Element of a matrix: a 32-bit signed integer.
typedef int32_t lorq_seqent_t;

/// Flag of `flags_`: the matrix is a window onto another matrix's data and
/// owns none.
#define LORQ_MATRIX_REF 0x0001

/// A matrix of #lorq_seqent_t.  Elements within a row are contiguous; rows
/// lie a constant distance apart (the row step).  The fields are read
/// through the accessors below.
typedef struct lorq_matrix_t {
  int flags_;              ///< #LORQ_MATRIX_REF or 0 (further bits are the library's own).
  int xstart_;             ///< Coordinate of column 0.
  int ystart_;             ///< Coordinate of row 0.
  int xend_;               ///< Coordinate one past the last column.
  int yend_;               ///< Coordinate one past the last row.
  int numrows_;            ///< Number of rows.
  int numcols_;            ///< Number of columns.
  lorq_seqent_t **rows_;   ///< Start of each row; owned by the matrix.
  int maxrows_;            ///< Entries of `rows_`.
  lorq_seqent_t *data_;    ///< The elements, row after row; null for a window.
  int datasize_;           ///< Elements of `data_`.
} lorq_matrix_t;

/// A matrix whose rows and columns carry grid coordinates.
typedef lorq_matrix_t lorq_seq2d_t;
/// A one-row sequence indexed from `xstart_`.
typedef lorq_matrix_t lorq_seq_t;

/// Returns a new matrix of all zeros at coordinates (0, 0), to be released
/// with lorq_matrix_destroy(); null for a negative size, more than INT_MAX
/// elements, or when memory runs out.
LORQ_API lorq_matrix_t *lorq_matrix_create(int numrows, int numcols);
/// Matrices of 4 MB and more created on the calling thread from now on are
/// asked for in huge pages (`on` not 0) or not (0, the initial setting);
/// returns the previous setting.  Codecs running many threads turn it on.
LORQ_API int lorq_matrix_sethugepages(int on);
/// Releases a matrix: a window frees only its row table, never the data it
/// shows.  Null does nothing.
LORQ_API void lorq_matrix_destroy(lorq_matrix_t *matrix);
/// Returns a new owning copy of the elements of `x` (also of a window), at
/// coordinates (0, 0); null if memory runs out.
LORQ_API lorq_matrix_t *lorq_matrix_copy(const lorq_matrix_t *x);
/// Makes `mat0` a window onto rows `r0` to `r1` and columns `c0` to `c1`
/// (inclusive) of `mat1`, freeing any data `mat0` owned.  Writes through the
/// window change `mat1`, which must outlive it; the region must lie inside
/// `mat1`.  If memory runs out, `mat0` becomes an empty window.
LORQ_API void lorq_matrix_bindsub(lorq_matrix_t *mat0, lorq_matrix_t *mat1, int r0, int c0, int r1, int c1);
/// Changes the shape within the existing allocation (coordinates are kept,
/// elements not moved): 0, or -1 if it needs more rows or elements than
/// were allocated (so a window cannot grow).
LORQ_API int lorq_matrix_resize(lorq_matrix_t *matrix, int numrows, int numcols);
/// 0 if both matrices have the same shape and elements, else 1.
LORQ_API int lorq_matrix_cmp(const lorq_matrix_t *mat0, const lorq_matrix_t *mat1);
/// Sets every element to `val`.
LORQ_API void lorq_matrix_setall(lorq_matrix_t *matrix, lorq_seqent_t val);
/// Clamps every element to [`minval`, `maxval`].
LORQ_API void lorq_matrix_clip(lorq_matrix_t *matrix, lorq_seqent_t minval, lorq_seqent_t maxval);
/// Divides every element by 2^n (n >= 0), rounding toward zero.
LORQ_API void lorq_matrix_divpow2(lorq_matrix_t *matrix, int n);
/// Shifts every element right arithmetically by n >= 0 bits (rounding
/// toward minus infinity).
LORQ_API void lorq_matrix_asr(lorq_matrix_t *matrix, int n);
/// Shifts the bit pattern of every element left by n >= 0 bits (32 or more
/// gives 0).
LORQ_API void lorq_matrix_asl(lorq_matrix_t *matrix, int n);

/// Returns a new sequence of all zeros with columns `xstart` to `xend` and
/// rows `ystart` to `yend` (exclusive ends), to be released with
/// lorq_matrix_destroy(); null if an end lies before its start or memory
/// runs out.  lorq_seq2d_create(0, 0, 0, 0) makes an empty matrix to bind
/// as a window.
LORQ_API lorq_seq2d_t *lorq_seq2d_create(int xstart, int ystart, int xend, int yend);
/// Returns a new owning copy of a sequence, with its coordinates; null if
/// memory runs out.
LORQ_API lorq_seq2d_t *lorq_seq2d_copy(const lorq_seq2d_t *x);
/// Makes `s` a window onto the region [`xstart`, `xend`) x [`ystart`,
/// `yend`) of `s1`, in the grid coordinates of `s1`; as
/// lorq_matrix_bindsub().
LORQ_API void lorq_seq2d_bindsub(lorq_seq2d_t *s, lorq_seq2d_t *s1, int xstart, int ystart, int xend, int yend);
/// Reads a sequence in the text form of lorq_seq2d_output() (any white
/// space between the integers); null on a missing or malformed integer.
LORQ_API lorq_seq2d_t *lorq_seq2d_input(FILE *in);
/// Writes a sequence as text: "xstart ystart", "width height", then the
/// elements row by row, each right-aligned in 4 characters, lines of at
/// most 80.  Returns 0.
LORQ_API int lorq_seq2d_output(const lorq_seq2d_t *matrix, FILE *out);

/// Number of rows.
LORQ_INLINE int lorq_matrix_numrows(const lorq_matrix_t *m) { return m->numrows_; }
/// Number of columns.
LORQ_INLINE int lorq_matrix_numcols(const lorq_matrix_t *m) { return m->numcols_; }
/// Element (i, j): row i, column j from 0.
LORQ_INLINE lorq_seqent_t lorq_matrix_get(const lorq_matrix_t *m, int i, int j) { return m->rows_[i][j]; }
/// Sets element (i, j) to `v`.
LORQ_INLINE void lorq_matrix_set(lorq_matrix_t *m, int i, int j, lorq_seqent_t v) { m->rows_[i][j] = v; }
/// Address of element (i, j).
LORQ_INLINE lorq_seqent_t *lorq_matrix_getref(const lorq_matrix_t *m, int i, int j) { return &m->rows_[i][j]; }
/// Distance in elements from one row to the next (0 with fewer than two
/// rows).
LORQ_INLINE long lorq_matrix_rowstep(const lorq_matrix_t *m) {
  return m->numrows_ > 1 ? (long)(m->rows_[1] - m->rows_[0]) : 0;
}

/// Coordinate of the first column.
LORQ_INLINE int lorq_seq2d_xstart(const lorq_seq2d_t *s) { return s->xstart_; }
/// Coordinate of the first row.
LORQ_INLINE int lorq_seq2d_ystart(const lorq_seq2d_t *s) { return s->ystart_; }
/// Coordinate one past the last column.
LORQ_INLINE int lorq_seq2d_xend(const lorq_seq2d_t *s) { return s->xend_; }
/// Coordinate one past the last row.
LORQ_INLINE int lorq_seq2d_yend(const lorq_seq2d_t *s) { return s->yend_; }
/// Number of columns.
LORQ_INLINE int lorq_seq2d_width(const lorq_seq2d_t *s) { return s->xend_ - s->xstart_; }
/// Number of rows.
LORQ_INLINE int lorq_seq2d_height(const lorq_seq2d_t *s) { return s->yend_ - s->ystart_; }
/// Distance in elements from one row to the next.
LORQ_INLINE long lorq_seq2d_rowstep(const lorq_seq2d_t *s) { return lorq_matrix_rowstep(s); }
/// Address of the element at grid position (x, y).
LORQ_INLINE lorq_seqent_t *lorq_seq2d_getref(const lorq_seq2d_t *s, int x, int y) {
  return lorq_matrix_getref(s, y - s->ystart_, x - s->xstart_);
}

/// Returns a new one-row sequence of all zeros indexed from `start` to
/// `end` (exclusive), or null; release it with lorq_seq_destroy().
LORQ_INLINE lorq_seq_t *lorq_seq_create(int start, int end) { return lorq_seq2d_create(start, 0, end, 1); }
/// Releases a one-row sequence.
LORQ_INLINE void lorq_seq_destroy(lorq_seq_t *s) { lorq_matrix_destroy(s); }
/// First index.
LORQ_INLINE int lorq_seq_start(const lorq_seq_t *s) { return s->xstart_; }
/// One past the last index.
LORQ_INLINE int lorq_seq_end(const lorq_seq_t *s) { return s->xend_; }
/// Element at index i.
LORQ_INLINE lorq_seqent_t lorq_seq_get(const lorq_seq_t *s, int i) { return s->rows_[0][i - s->xstart_]; }
/// Sets the element at index i to `v`.
LORQ_INLINE void lorq_seq_set(lorq_seq_t *s, int i, lorq_seqent_t v) { s->rows_[0][i - s->xstart_] = v; }
/// Address of the element at index i.
LORQ_INLINE lorq_seqent_t *lorq_seq_getref(const lorq_seq_t *s, int i) { return &s->rows_[0][i - s->xstart_]; }

LORQ_END_DECLS
