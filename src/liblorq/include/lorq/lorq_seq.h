// Two-dimensional integer matrices, possibly windows onto another matrix,
// and the sequence views of them that carry grid coordinates.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

typedef int32_t lorq_seqent_t;

#define LORQ_MATRIX_REF 0x0001

typedef struct lorq_matrix_t {
  int flags_;
  int xstart_;
  int ystart_;
  int xend_;
  int yend_;
  int numrows_;
  int numcols_;
  lorq_seqent_t **rows_;
  int maxrows_;
  lorq_seqent_t *data_;
  int datasize_;
} lorq_matrix_t;

typedef lorq_matrix_t lorq_seq2d_t;
typedef lorq_matrix_t lorq_seq_t;

LORQ_API lorq_matrix_t *lorq_matrix_create(int numrows, int numcols);
LORQ_API void lorq_matrix_destroy(lorq_matrix_t *matrix);
LORQ_API lorq_matrix_t *lorq_matrix_copy(const lorq_matrix_t *x);
LORQ_API void lorq_matrix_bindsub(lorq_matrix_t *mat0, lorq_matrix_t *mat1, int r0, int c0, int r1, int c1);
LORQ_API int lorq_matrix_resize(lorq_matrix_t *matrix, int numrows, int numcols);
LORQ_API int lorq_matrix_cmp(const lorq_matrix_t *mat0, const lorq_matrix_t *mat1);
LORQ_API void lorq_matrix_setall(lorq_matrix_t *matrix, lorq_seqent_t val);
LORQ_API void lorq_matrix_clip(lorq_matrix_t *matrix, lorq_seqent_t minval, lorq_seqent_t maxval);
LORQ_API void lorq_matrix_divpow2(lorq_matrix_t *matrix, int n);
LORQ_API void lorq_matrix_asr(lorq_matrix_t *matrix, int n);
LORQ_API void lorq_matrix_asl(lorq_matrix_t *matrix, int n);

LORQ_API lorq_seq2d_t *lorq_seq2d_create(int xstart, int ystart, int xend, int yend);
LORQ_API lorq_seq2d_t *lorq_seq2d_copy(const lorq_seq2d_t *x);
LORQ_API void lorq_seq2d_bindsub(lorq_seq2d_t *s, lorq_seq2d_t *s1, int xstart, int ystart, int xend, int yend);
LORQ_API lorq_seq2d_t *lorq_seq2d_input(FILE *in);
LORQ_API int lorq_seq2d_output(const lorq_seq2d_t *matrix, FILE *out);

LORQ_INLINE int lorq_matrix_numrows(const lorq_matrix_t *m) { return m->numrows_; }
LORQ_INLINE int lorq_matrix_numcols(const lorq_matrix_t *m) { return m->numcols_; }
LORQ_INLINE lorq_seqent_t lorq_matrix_get(const lorq_matrix_t *m, int i, int j) { return m->rows_[i][j]; }
LORQ_INLINE void lorq_matrix_set(lorq_matrix_t *m, int i, int j, lorq_seqent_t v) { m->rows_[i][j] = v; }
LORQ_INLINE lorq_seqent_t *lorq_matrix_getref(const lorq_matrix_t *m, int i, int j) { return &m->rows_[i][j]; }
LORQ_INLINE long lorq_matrix_rowstep(const lorq_matrix_t *m) {
  return m->numrows_ > 1 ? (long)(m->rows_[1] - m->rows_[0]) : 0;
}

LORQ_INLINE int lorq_seq2d_xstart(const lorq_seq2d_t *s) { return s->xstart_; }
LORQ_INLINE int lorq_seq2d_ystart(const lorq_seq2d_t *s) { return s->ystart_; }
LORQ_INLINE int lorq_seq2d_xend(const lorq_seq2d_t *s) { return s->xend_; }
LORQ_INLINE int lorq_seq2d_yend(const lorq_seq2d_t *s) { return s->yend_; }
LORQ_INLINE int lorq_seq2d_width(const lorq_seq2d_t *s) { return s->xend_ - s->xstart_; }
LORQ_INLINE int lorq_seq2d_height(const lorq_seq2d_t *s) { return s->yend_ - s->ystart_; }
LORQ_INLINE long lorq_seq2d_rowstep(const lorq_seq2d_t *s) { return lorq_matrix_rowstep(s); }
LORQ_INLINE lorq_seqent_t *lorq_seq2d_getref(const lorq_seq2d_t *s, int x, int y) {
  return lorq_matrix_getref(s, y - s->ystart_, x - s->xstart_);
}

LORQ_INLINE lorq_seq_t *lorq_seq_create(int start, int end) { return lorq_seq2d_create(start, 0, end, 1); }
LORQ_INLINE void lorq_seq_destroy(lorq_seq_t *s) { lorq_matrix_destroy(s); }
LORQ_INLINE int lorq_seq_start(const lorq_seq_t *s) { return s->xstart_; }
LORQ_INLINE int lorq_seq_end(const lorq_seq_t *s) { return s->xend_; }
LORQ_INLINE lorq_seqent_t lorq_seq_get(const lorq_seq_t *s, int i) { return s->rows_[0][i - s->xstart_]; }
LORQ_INLINE void lorq_seq_set(lorq_seq_t *s, int i, lorq_seqent_t v) { s->rows_[0][i - s->xstart_] = v; }
LORQ_INLINE lorq_seqent_t *lorq_seq_getref(const lorq_seq_t *s, int i) { return &s->rows_[0][i - s->xstart_]; }

LORQ_END_DECLS
