// Matrices, windows and sequences.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lorq/lorq_seq.h"

namespace {

// Frees a matrix whenever its owner goes out of scope, including when a failed ASSERT returns
// early from a test. unique_ptr skips the deleter for null, so the result of a failed create can
// be held too.
struct MatrixDeleter {
  void operator()(lorq_matrix_t *m) const { lorq_matrix_destroy(m); }
};
using Matrix = std::unique_ptr<lorq_matrix_t, MatrixDeleter>;

// Matrix of the given shape filled row by row with the values.
Matrix filled(int rows, int cols, const std::vector<int> &vals) {
  // vals must hold at least rows * cols values. With 3 columns, element (1, 2) comes from vals[1 *
  // 3 + 2], the sixth value.
  Matrix m(lorq_matrix_create(rows, cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) lorq_matrix_set(m.get(), i, j, vals[i * cols + j]);
  return m;
}

// Reads through the accessor in row order, so a window yields just its own elements, without the
// parent's elements that lie between its rows.
std::vector<int> elems(const lorq_matrix_t *m) {
  std::vector<int> v;
  for (int i = 0; i < lorq_matrix_numrows(m); ++i)
    for (int j = 0; j < lorq_matrix_numcols(m); ++j) v.push_back(lorq_matrix_get(m, i, j));
  return v;
}

std::string output_text(const lorq_seq2d_t *s) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(lorq_seq2d_output(s, f), 0);
  // Closing brings buf and len up to date, so the string can be built only after this. The buffer
  // stays allocated and has to be freed by the caller.
  std::fclose(f);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Text that cannot be parsed comes back as an empty Matrix, which callers test as a bool.
Matrix input_text(const std::string &text) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  Matrix m(lorq_seq2d_input(f));
  std::fclose(f);
  return m;
}

TEST(Matrix, CreateGivesZerosAndPlainCoordinates) {
  Matrix m(lorq_matrix_create(2, 3));
  ASSERT_TRUE(m);
  EXPECT_EQ(elems(m.get()), std::vector<int>(6, 0));
  EXPECT_EQ(lorq_matrix_rowstep(m.get()), 3);
  EXPECT_EQ(lorq_seq2d_xstart(m.get()), 0);
  EXPECT_EQ(lorq_seq2d_ystart(m.get()), 0);
  EXPECT_EQ(lorq_seq2d_xend(m.get()), 3);
  EXPECT_EQ(lorq_seq2d_yend(m.get()), 2);

  // A shape with no rows is valid and gives an object without storage, unlike the refused shapes
  // below, which give null.
  Matrix empty(lorq_matrix_create(0, 5));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows_, nullptr);
  EXPECT_EQ(empty->data_, nullptr);
  EXPECT_EQ(lorq_matrix_rowstep(empty.get()), 0);

  EXPECT_EQ(lorq_matrix_create(-1, 2), nullptr);
  EXPECT_EQ(lorq_matrix_create(1 << 16, 1 << 16), nullptr);  // element count beyond an int
  // The end x of 4 lies before the start x of 5, which would make the width -1.
  EXPECT_EQ(lorq_seq2d_create(5, 0, 4, 1), nullptr);
}

// Large matrices made while many threads code are mapped on their own in
// huge pages: they read as zero, keep their data through windows and copies,
// and are released whether destroyed or re-bound as a window.
TEST(Matrix, LargeMatricesInHugePages) {
  const int old = lorq_matrix_sethugepages(1);
  for (const int cols : {1100, 2048, 3001}) {
    SCOPED_TRACE(cols);
    Matrix m(lorq_matrix_create(1500, cols));
    ASSERT_TRUE(m);
    // Nonzero elements are counted and checked once, since the widest case has 1500 * 3001 =
    // 4,501,500 of them.
    int64_t nonzero = 0;
    for (int i = 0; i < 1500; ++i)
      for (int j = 0; j < cols; ++j) nonzero += lorq_matrix_get(m.get(), i, j) != 0;
    EXPECT_EQ(nonzero, 0);
    lorq_matrix_set(m.get(), 0, 0, 7);
    lorq_matrix_set(m.get(), 1499, cols - 1, -9);
    Matrix c(lorq_matrix_copy(m.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(lorq_matrix_get(c.get(), 1499, cols - 1), -9);
    lorq_matrix_bindsub(c.get(), m.get(), 1, 1, 1499, cols - 1);  // c lets go of its own data
    // The window starts at (1, 1), so the parent's (1499, cols - 1) is now (1498, cols - 2). In
    // the copy's former data that place held 0, so -9 shows that c reads from m.
    EXPECT_EQ(lorq_matrix_get(c.get(), 1498, cols - 2), -9);
  }
  lorq_matrix_sethugepages(old);
}

TEST(Matrix, WindowWritesThroughToParent) {
  Matrix parent(lorq_matrix_create(4, 4));
  Matrix win(lorq_seq2d_create(0, 0, 0, 0));
  // The bounds are top, left, bottom, right, and both ends are inclusive: rows 1 to 2 and columns
  // 1 to 2. The row step stays 4 because the window's rows lie in the parent's data.
  lorq_matrix_bindsub(win.get(), parent.get(), 1, 1, 2, 2);
  EXPECT_TRUE(win->flags_ & LORQ_MATRIX_REF);
  EXPECT_EQ(lorq_matrix_numrows(win.get()), 2);
  EXPECT_EQ(lorq_matrix_numcols(win.get()), 2);
  EXPECT_EQ(lorq_matrix_rowstep(win.get()), 4);
  EXPECT_EQ(lorq_seq2d_xstart(win.get()), 1);
  EXPECT_EQ(lorq_seq2d_ystart(win.get()), 1);
  EXPECT_EQ(lorq_seq2d_xend(win.get()), 3);
  EXPECT_EQ(lorq_seq2d_yend(win.get()), 3);
  lorq_matrix_set(win.get(), 0, 0, 7);
  EXPECT_EQ(lorq_matrix_get(parent.get(), 1, 1), 7);

  // Element-wise operations on a window touch only the window.
  lorq_matrix_setall(win.get(), 9);
  // Only indices 5, 6, 9 and 10 change. Filling four consecutive elements from the window's start
  // would have hit 5 to 8 instead.
  EXPECT_EQ(elems(parent.get()), (std::vector<int>{0, 0, 0, 0, 0, 9, 9, 0, 0, 9, 9, 0, 0, 0, 0, 0}));

  // Re-binding to a larger region and to a window of a window.
  lorq_matrix_bindsub(win.get(), parent.get(), 0, 0, 3, 3);
  EXPECT_EQ(lorq_matrix_numrows(win.get()), 4);
  Matrix inner(lorq_seq2d_create(0, 0, 0, 0));
  // Row 3, columns 2 to 3 of a window that itself starts at (0, 0), so inner (0, 1) is the
  // parent's (3, 3).
  lorq_matrix_bindsub(inner.get(), win.get(), 3, 2, 3, 3);
  lorq_matrix_set(inner.get(), 0, 1, 5);
  EXPECT_EQ(lorq_matrix_get(parent.get(), 3, 3), 5);

  // An owning matrix bound as a window drops its data (leak-checked by ASan).
  Matrix owner(lorq_matrix_create(3, 3));
  lorq_matrix_bindsub(owner.get(), parent.get(), 0, 0, 0, 0);
  EXPECT_EQ(owner->data_, nullptr);
  EXPECT_EQ(lorq_matrix_get(owner.get(), 0, 0), 0);
}

TEST(Matrix, SequenceBindUsesGridCoordinates) {
  // Arguments are start x, start y, end x, end y with exclusive ends: 5 columns by 4 rows. Grid
  // point (12, 21) is column 12 - 10 = 2 and row 21 - 20 = 1.
  Matrix parent(lorq_seq2d_create(10, 20, 15, 24));
  *lorq_seq2d_getref(parent.get(), 12, 21) = 42;
  EXPECT_EQ(lorq_matrix_get(parent.get(), 1, 2), 42);
  Matrix win(lorq_seq2d_create(0, 0, 0, 0));
  // Unlike lorq_matrix_bindsub, this takes x before y, in the parent's grid coordinates, and
  // excludes the ends: 14 - 12 = 2 wide and 22 - 21 = 1 high.
  lorq_seq2d_bindsub(win.get(), parent.get(), 12, 21, 14, 22);
  EXPECT_EQ(lorq_seq2d_width(win.get()), 2);
  EXPECT_EQ(lorq_seq2d_height(win.get()), 1);
  EXPECT_EQ(lorq_matrix_get(win.get(), 0, 0), 42);
  EXPECT_EQ(*lorq_seq2d_getref(win.get(), 12, 21), 42);

  Matrix copy(lorq_seq2d_copy(win.get()));
  EXPECT_FALSE(copy->flags_ & LORQ_MATRIX_REF);
  EXPECT_EQ(lorq_seq2d_xstart(copy.get()), 12);
  EXPECT_EQ(lorq_seq2d_ystart(copy.get()), 21);
  // The copy has a single row, so there is no second row to step to and the step is 0.
  EXPECT_EQ(lorq_matrix_rowstep(copy.get()), 0);
  EXPECT_EQ(lorq_matrix_cmp(copy.get(), win.get()), 0);

  // The end is exclusive here too: indices -2 to 2 are valid, and -2 is stored at column 0.
  lorq_seq_t *seq = lorq_seq_create(-2, 3);
  lorq_seq_set(seq, -2, 4);
  lorq_seq_set(seq, 2, 6);
  EXPECT_EQ(lorq_seq_start(seq), -2);
  EXPECT_EQ(lorq_seq_end(seq), 3);
  EXPECT_EQ(lorq_matrix_get(seq, 0, 0), 4);
  EXPECT_EQ(lorq_seq_get(seq, 2), 6);
  lorq_seq_destroy(seq);
}

TEST(Matrix, ElementWiseOperations) {
  const std::vector<int> in{-3, 3, -4, 5, -2147483647 - 1, 2147483647};
  struct Case {
    const char *name;
    void (*op)(lorq_matrix_t *);
    std::vector<int> out;
  };
  // divpow2 rounds toward zero and asr rounds down, so -3 becomes -1 and -2. A shift of 40, wider
  // than the element, leaves just the sign: -1 or 0. asl drops the bits shifted out, turning the
  // smallest int into 0 and the largest into -4.
  const Case cases[] = {
      {"divpow2 1", [](lorq_matrix_t *m) { lorq_matrix_divpow2(m, 1); }, {-1, 1, -2, 2, -1073741824, 1073741823}},
      {"asr 1", [](lorq_matrix_t *m) { lorq_matrix_asr(m, 1); }, {-2, 1, -2, 2, -1073741824, 1073741823}},
      {"asr 40", [](lorq_matrix_t *m) { lorq_matrix_asr(m, 40); }, {-1, 0, -1, 0, -1, 0}},
      {"asl 2", [](lorq_matrix_t *m) { lorq_matrix_asl(m, 2); }, {-12, 12, -16, 20, 0, -4}},
      {"clip", [](lorq_matrix_t *m) { lorq_matrix_clip(m, -3, 4); }, {-3, 3, -3, 4, -3, 4}},
  };
  for (const Case &c : cases) {
    // The operations work in place, so each case needs a fresh matrix.
    Matrix m = filled(2, 3, in);
    c.op(m.get());
    EXPECT_EQ(elems(m.get()), c.out) << c.name;
  }
}

TEST(Matrix, ResizeCopyAndCompare) {
  Matrix m = filled(4, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // 2 * 8 uses the same 16 elements in their old order, so (1, 0) is now the ninth value. The
  // limits below are those of the original 4 by 4: 5 * 3 = 15 elements would fit but 5 rows do
  // not, while 3 * 6 = 18 elements are too many. A refused resize keeps the shape.
  EXPECT_EQ(lorq_matrix_resize(m.get(), 2, 8), 0);
  EXPECT_EQ(lorq_matrix_rowstep(m.get()), 8);
  EXPECT_EQ(lorq_matrix_get(m.get(), 1, 0), 9);
  EXPECT_EQ(lorq_matrix_resize(m.get(), 5, 3), -1);  // more rows than the row table
  EXPECT_EQ(lorq_matrix_resize(m.get(), 3, 6), -1);  // more elements than the data
  EXPECT_EQ(lorq_matrix_numrows(m.get()), 2);

  Matrix win(lorq_seq2d_create(0, 0, 0, 0));
  lorq_matrix_bindsub(win.get(), m.get(), 0, 0, 1, 1);
  EXPECT_EQ(lorq_matrix_resize(win.get(), 1, 1), -1);  // a window holds no data

  Matrix a = filled(1, 2, {1, 2}), b = filled(2, 1, {1, 2});
  // The elements are equal, but a different shape already counts as a difference.
  EXPECT_EQ(lorq_matrix_cmp(a.get(), b.get()), 1);
  Matrix c(lorq_matrix_copy(a.get()));
  EXPECT_EQ(lorq_matrix_cmp(a.get(), c.get()), 0);
  lorq_matrix_set(c.get(), 0, 1, 3);
  EXPECT_EQ(lorq_matrix_cmp(a.get(), c.get()), 1);
  EXPECT_EQ(lorq_matrix_get(a.get(), 0, 1), 2);
}

TEST(Matrix, TextFormRoundTrips) {
  Matrix m = filled(2, 2, {1, 2, 3, 4});
  EXPECT_EQ(output_text(m.get()), "0 0\n2 2\n   1    2\n   3    4\n");

  // Long rows wrap before 80 characters; the wrapped element keeps its space.
  Matrix wide(lorq_seq2d_create(-1, 3, 19, 4));
  // Values run from -5000 to 14000, and wide ones overflow the four-character field. The first 15
  // take 79 characters and the next would need 6 more, so the 20 values need two lines.
  for (int j = 0; j < 20; ++j) lorq_matrix_set(wide.get(), 0, j, j * 1000 - 5000);
  std::string text = output_text(wide.get());
  EXPECT_EQ(text.substr(0, 10), "-1 3\n20 1\n");
  size_t pos = 10, nl;
  int lines = 0;
  while ((nl = text.find('\n', pos)) != std::string::npos) {
    EXPECT_LE(nl - pos, 80u);
    if (lines > 0) {
      EXPECT_EQ(text[pos], ' ');
    }
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 2);
  Matrix back = input_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(lorq_seq2d_xstart(back.get()), -1);
  EXPECT_EQ(lorq_seq2d_ystart(back.get()), 3);
  EXPECT_EQ(lorq_matrix_cmp(back.get(), wide.get()), 0);

  // Any run of blanks, tabs or newlines separates numbers, line breaks need not match the rows,
  // and a plus sign is accepted.
  Matrix loose = input_text("  5\t-6 3 1\n 7\n\n-8 +9 ");
  ASSERT_TRUE(loose);
  EXPECT_EQ(lorq_seq2d_xstart(loose.get()), 5);
  EXPECT_EQ(lorq_seq2d_ystart(loose.get()), -6);
  EXPECT_EQ(elems(loose.get()), (std::vector<int>{7, -8, 9}));

  // In order: no text, a header cut short, one element of two, a word in place of a number, a
  // negative width, and a value too large for an int.
  for (const char *bad : {"", "0 0 2", "0 0 2 1 4", "0 0 2 1 4 x", "0 0 -1 1", "0 0 1 1 99999999999"})
    EXPECT_FALSE(input_text(bad)) << bad;
}

}  // namespace
