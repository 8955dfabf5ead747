// One-level two-dimensional wavelet filter banks of the JPEG-2000 codec: the
// reversible 5/3 integer bank and the irreversible 9/7 fixed-point bank, both
// in lifting form, in place.
//
// Samples are signed 32-bit integers (plain integers for the 5/3 bank,
// jpc_fix_t values for the 9/7 bank); sample (row r, column c) of a region
// lies at offset r * stride + c. A signal whose first sample sits at an even
// absolute coordinate has parity 0, at an odd one parity 1; low-pass samples
// belong to even coordinates, high-pass samples to odd ones.
#pragma once

#include <cstddef>

#include "jpc/cs/jpc_fix.h"

// Number of adjacent columns the vertical passes process together.
#define JPC_QMFB_COLGRPSIZE 16

// Weight tables hold one entry per decomposition level, up to this many.
#define JPC_QMFB_MAXLVLS 32

struct jpc_qmfb2d_t {
  // One level of forward / inverse transform of a region, in place; 0 on
  // success, -1 when no scratch memory could be had.
  int (*analyze)(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride);
  int (*synthesize)(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride);
  // The two steps of one level, each on a part of the region, so that
  // threads can share a level: the horizontal step on rows r0 to r1 - 1, the
  // vertical step on columns c0 to c1 - 1 (c0 a multiple of
  // JPC_QMFB_COLGRPSIZE). Analysis is the vertical step over all columns,
  // then the horizontal step over all rows; synthesis undoes the horizontal
  // step first. buf holds jpc_qmfb_scratchsize(width, height) samples,
  // used by one call at a time.
  void (*analyze_rows)(jpc_fix_t *a, int xstart, int width, int stride, int r0, int r1, jpc_fix_t *buf);
  void (*analyze_cols)(jpc_fix_t *a, int ystart, int height, int stride, int c0, int c1, jpc_fix_t *buf);
  void (*synthesize_rows)(jpc_fix_t *a, int xstart, int width, int stride, int r0, int r1, jpc_fix_t *buf);
  void (*synthesize_cols)(jpc_fix_t *a, int ystart, int height, int stride, int c0, int c1, jpc_fix_t *buf);
  // L2 norms of the one-dimensional synthesis basis functions per level
  // (index = level - 1), JPC_QMFB_MAXLVLS entries each.
  const double *lpenergywts;
  const double *hpenergywts;
};

extern const double jpc_ft_lpenergywts[JPC_QMFB_MAXLVLS];
extern const double jpc_ft_hpenergywts[JPC_QMFB_MAXLVLS];
extern const double jpc_ns_lpenergywts[JPC_QMFB_MAXLVLS];
extern const double jpc_ns_hpenergywts[JPC_QMFB_MAXLVLS];

extern const jpc_qmfb2d_t jpc_ft_qmfb2d;  // reversible 5/3
extern const jpc_qmfb2d_t jpc_ns_qmfb2d;  // irreversible 9/7

// Scratch samples that the steps of a level of width x height need.
size_t jpc_qmfb_scratchsize(int width, int height);

int jpc_ft_analyze(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride);
int jpc_ft_synthesize(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride);
int jpc_ns_analyze(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride);
int jpc_ns_synthesize(jpc_fix_t *a, int xstart, int ystart, int width, int height, int stride);

// One-dimensional building blocks, in four layouts:
//   row    (a, numcols, parity)                  one contiguous row
//   col    (a, numrows, stride, parity)          one column
//   colgrp (a, numrows, stride, parity)          JPC_QMFB_COLGRPSIZE adjacent columns
//   colres (a, numrows, numcols, stride, parity) numcols adjacent columns
// Split moves the low-pass samples to the front and the high-pass samples
// behind them (signals shorter than 2 stay as they are); join undoes it. They
// return 0, or -1 when no scratch memory could be had (the samples are then
// unchanged).
int jpc_qmfb_split_row(jpc_fix_t *a, int numcols, int parity);
int jpc_qmfb_split_col(jpc_fix_t *a, int numrows, int stride, int parity);
int jpc_qmfb_split_colgrp(jpc_fix_t *a, int numrows, int stride, int parity);
int jpc_qmfb_split_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity);
int jpc_qmfb_join_row(jpc_fix_t *a, int numcols, int parity);
int jpc_qmfb_join_col(jpc_fix_t *a, int numrows, int stride, int parity);
int jpc_qmfb_join_colgrp(jpc_fix_t *a, int numrows, int stride, int parity);
int jpc_qmfb_join_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity);

// Lifting on split signals.
void jpc_ft_fwdlift_row(jpc_fix_t *a, int numcols, int parity);
void jpc_ft_fwdlift_col(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ft_fwdlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ft_fwdlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity);
void jpc_ft_invlift_row(jpc_fix_t *a, int numcols, int parity);
void jpc_ft_invlift_col(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ft_invlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ft_invlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity);
void jpc_ns_fwdlift_row(jpc_fix_t *a, int numcols, int parity);
void jpc_ns_fwdlift_col(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ns_fwdlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ns_fwdlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity);
void jpc_ns_invlift_row(jpc_fix_t *a, int numcols, int parity);
void jpc_ns_invlift_col(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ns_invlift_colgrp(jpc_fix_t *a, int numrows, int stride, int parity);
void jpc_ns_invlift_colres(jpc_fix_t *a, int numrows, int numcols, int stride, int parity);
