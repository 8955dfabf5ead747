// Two-dimensional integer matrices and their sequence views.
#include <sys/mman.h>

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lorq/lorq_malloc.h"
#include "lorq/lorq_seq.h"

namespace {

// Whether matrices created on this thread are asked for in huge pages.
thread_local bool hugepages = false;

// Large matrices (the coefficients of whole tiles) of codecs running many
// threads are mapped on their own, aligned to huge pages and asked for in
// huge pages where the system offers them: their memory is touched first
// by many threads at once, and each fault of a small page costs a lock of
// its page table that the threads would queue for (an unaligned start and
// end would leave up to two such pieces in small pages). With one thread
// small pages from the allocator are cheaper (a huge page is cleared whole
// on the first touch). Fresh mappings read as zero.
constexpr size_t hugepage = size_t{2} << 20;

// Flag of a matrix whose elements are such a mapping (released by munmap).
constexpr int matrix_mapped = 0x0100;

size_t mapped_bytes(size_t bytes) { return (bytes + hugepage - 1) & ~(hugepage - 1); }

lorq_seqent_t *alloc_elems(size_t count, int *flags) {
  const size_t bytes = count * sizeof(lorq_seqent_t);
#if defined(MADV_HUGEPAGE) && defined(MAP_ANONYMOUS)
  if (hugepages && bytes >= 2 * hugepage) {
    const size_t len = mapped_bytes(bytes);
    void *p = mmap(nullptr, len + hugepage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      const uintptr_t a = reinterpret_cast<uintptr_t>(p);
      const uintptr_t start = (a + hugepage - 1) & ~(hugepage - 1);
      if (start > a) munmap(p, start - a);
      if (a + hugepage > start) munmap(reinterpret_cast<void *>(start + len), a + hugepage - start);
      madvise(reinterpret_cast<void *>(start), len, MADV_HUGEPAGE);
      *flags |= matrix_mapped;
      return reinterpret_cast<lorq_seqent_t *>(start);
    }
  }
#endif
  return static_cast<lorq_seqent_t *>(lorq_calloc(count, sizeof(lorq_seqent_t)));
}

// Releases the elements a matrix owns.
void free_elems(lorq_matrix_t *m) {
  if (m->flags_ & LORQ_MATRIX_REF) return;
  if (m->flags_ & matrix_mapped) {
    munmap(m->data_, mapped_bytes(static_cast<size_t>(m->datasize_) * sizeof(lorq_seqent_t)));
    m->flags_ &= ~matrix_mapped;
  } else {
    lorq_free(m->data_);
  }
}

// Allocates an owning matrix of the given shape and coordinates, all elements
// zero.  Shapes whose element count does not fit an int are refused.
lorq_matrix_t *matrix_new(int numrows, int numcols, int xstart, int ystart) {
  if (numrows < 0 || numcols < 0) return nullptr;
  int64_t size = static_cast<int64_t>(numrows) * numcols;
  if (size > INT_MAX) return nullptr;
  auto *m = static_cast<lorq_matrix_t *>(lorq_malloc(sizeof(lorq_matrix_t)));
  if (!m) return nullptr;
  m->flags_ = 0;
  m->numrows_ = numrows;
  m->numcols_ = numcols;
  m->maxrows_ = numrows;
  m->rows_ = nullptr;
  m->data_ = nullptr;
  m->datasize_ = static_cast<int>(size);
  m->xstart_ = xstart;
  m->ystart_ = ystart;
  m->xend_ = xstart + numcols;
  m->yend_ = ystart + numrows;
  if (numrows > 0) {
    m->rows_ = static_cast<lorq_seqent_t **>(lorq_alloc2(numrows, sizeof(lorq_seqent_t *)));
    if (!m->rows_) {
      lorq_free(m);
      return nullptr;
    }
  }
  if (size > 0) {
    m->data_ = alloc_elems(static_cast<size_t>(size), &m->flags_);
    if (!m->data_) {
      lorq_free(m->rows_);
      lorq_free(m);
      return nullptr;
    }
  }
  for (int i = 0; i < numrows; ++i) m->rows_[i] = m->data_ ? m->data_ + static_cast<size_t>(i) * numcols : nullptr;
  return m;
}

// Applies f to every element, row by row, honouring the row step.
template <typename F>
void for_each_elem(lorq_matrix_t *m, F f) {
  const int cols = m->numcols_;
  for (int i = 0; i < m->numrows_; ++i) {
    lorq_seqent_t *p = m->rows_[i];
    for (int j = 0; j < cols; ++j) p[j] = f(p[j]);
  }
}

void copy_elems(lorq_matrix_t *dst, const lorq_matrix_t *src) {
  const size_t rowbytes = static_cast<size_t>(src->numcols_) * sizeof(lorq_seqent_t);
  if (rowbytes == 0) return;
  for (int i = 0; i < src->numrows_; ++i) std::memcpy(dst->rows_[i], src->rows_[i], rowbytes);
}

}  // namespace

int lorq_matrix_sethugepages(int on) {
  const int old = hugepages ? 1 : 0;
  hugepages = on != 0;
  return old;
}

lorq_matrix_t *lorq_matrix_create(int numrows, int numcols) { return matrix_new(numrows, numcols, 0, 0); }

void lorq_matrix_destroy(lorq_matrix_t *matrix) {
  if (!matrix) return;
  free_elems(matrix);
  lorq_free(matrix->rows_);
  lorq_free(matrix);
}

lorq_seq2d_t *lorq_seq2d_create(int xstart, int ystart, int xend, int yend) {
  if (xstart > xend || ystart > yend) return nullptr;
  int64_t w = static_cast<int64_t>(xend) - xstart;
  int64_t h = static_cast<int64_t>(yend) - ystart;
  if (w > INT_MAX || h > INT_MAX) return nullptr;
  return matrix_new(static_cast<int>(h), static_cast<int>(w), xstart, ystart);
}

lorq_matrix_t *lorq_matrix_copy(const lorq_matrix_t *x) {
  lorq_matrix_t *m = lorq_matrix_create(x->numrows_, x->numcols_);
  if (m) copy_elems(m, x);
  return m;
}

lorq_seq2d_t *lorq_seq2d_copy(const lorq_seq2d_t *x) {
  lorq_matrix_t *m = matrix_new(x->numrows_, x->numcols_, x->xstart_, x->ystart_);
  if (m) copy_elems(m, x);
  return m;
}

void lorq_matrix_bindsub(lorq_matrix_t *mat0, lorq_matrix_t *mat1, int r0, int c0, int r1, int c1) {
  assert(mat0 != mat1);
  assert(r0 >= 0 && c0 >= 0 && r1 >= r0 - 1 && c1 >= c0 - 1);
  assert(r1 < mat1->numrows_ && c1 < mat1->numcols_);
  free_elems(mat0);
  mat0->data_ = nullptr;
  mat0->datasize_ = 0;
  mat0->flags_ |= LORQ_MATRIX_REF;
  const int numrows = r1 - r0 + 1;
  const int numcols = c1 - c0 + 1;
  // The codec re-binds one window per band or code block: keep the row table
  // when it is already large enough.
  if (numrows > mat0->maxrows_ || !mat0->rows_) {
    lorq_free(mat0->rows_);
    mat0->rows_ = nullptr;
    mat0->maxrows_ = 0;
    if (numrows > 0) {
      mat0->rows_ = static_cast<lorq_seqent_t **>(lorq_alloc2(numrows, sizeof(lorq_seqent_t *)));
      if (!mat0->rows_) {
        // Out of memory: leave an empty window rather than a dangling one.
        mat0->numrows_ = mat0->numcols_ = 0;
        mat0->xstart_ = mat0->xend_ = mat1->xstart_ + c0;
        mat0->ystart_ = mat0->yend_ = mat1->ystart_ + r0;
        return;
      }
      mat0->maxrows_ = numrows;
    }
  }
  mat0->numrows_ = numrows;
  mat0->numcols_ = numcols;
  for (int i = 0; i < numrows; ++i) mat0->rows_[i] = mat1->rows_[r0 + i] + c0;
  mat0->xstart_ = mat1->xstart_ + c0;
  mat0->ystart_ = mat1->ystart_ + r0;
  mat0->xend_ = mat0->xstart_ + numcols;
  mat0->yend_ = mat0->ystart_ + numrows;
}

void lorq_seq2d_bindsub(lorq_seq2d_t *s, lorq_seq2d_t *s1, int xstart, int ystart, int xend, int yend) {
  lorq_matrix_bindsub(s, s1, ystart - s1->ystart_, xstart - s1->xstart_, yend - s1->ystart_ - 1,
                      xend - s1->xstart_ - 1);
}

int lorq_matrix_resize(lorq_matrix_t *matrix, int numrows, int numcols) {
  if (numrows < 0 || numcols < 0) return -1;
  int64_t size = static_cast<int64_t>(numrows) * numcols;
  if (size > matrix->datasize_ || numrows > matrix->maxrows_) return -1;
  matrix->numrows_ = numrows;
  matrix->numcols_ = numcols;
  for (int i = 0; i < numrows; ++i)
    matrix->rows_[i] = matrix->data_ ? matrix->data_ + static_cast<size_t>(i) * numcols : nullptr;
  return 0;
}

int lorq_matrix_cmp(const lorq_matrix_t *mat0, const lorq_matrix_t *mat1) {
  if (mat0->numrows_ != mat1->numrows_ || mat0->numcols_ != mat1->numcols_) return 1;
  const size_t rowbytes = static_cast<size_t>(mat0->numcols_) * sizeof(lorq_seqent_t);
  if (rowbytes == 0) return 0;
  for (int i = 0; i < mat0->numrows_; ++i)
    if (std::memcmp(mat0->rows_[i], mat1->rows_[i], rowbytes) != 0) return 1;
  return 0;
}

void lorq_matrix_setall(lorq_matrix_t *matrix, lorq_seqent_t val) {
  for_each_elem(matrix, [val](lorq_seqent_t) { return val; });
}

void lorq_matrix_clip(lorq_matrix_t *matrix, lorq_seqent_t minval, lorq_seqent_t maxval) {
  for_each_elem(matrix, [minval, maxval](lorq_seqent_t v) {
    return v < minval ? minval : (v > maxval ? maxval : v);
  });
}

void lorq_matrix_divpow2(lorq_matrix_t *matrix, int n) {
  assert(n >= 0);
  const int s = n > 32 ? 32 : n;
  for_each_elem(matrix, [s](lorq_seqent_t v) {
    int64_t w = v;
    return static_cast<lorq_seqent_t>(w >= 0 ? (w >> s) : -((-w) >> s));
  });
}

void lorq_matrix_asr(lorq_matrix_t *matrix, int n) {
  assert(n >= 0);
  const int s = n > 31 ? 31 : n;  // beyond 31 the result is already 0 or -1
  for_each_elem(matrix, [s](lorq_seqent_t v) { return static_cast<lorq_seqent_t>(v >> s); });
}

void lorq_matrix_asl(lorq_matrix_t *matrix, int n) {
  assert(n >= 0);
  if (n >= 32) {
    lorq_matrix_setall(matrix, 0);
    return;
  }
  // Shift the bit pattern: negative values shift as their two's complement.
  for_each_elem(matrix, [n](lorq_seqent_t v) {
    return static_cast<lorq_seqent_t>(static_cast<uint32_t>(v) << n);
  });
}

// Text form.

namespace {

// Reads one integer: optional white space, an optional sign, digits.  Returns
// false on a missing, malformed or out-of-range integer.
bool read_int(FILE *in, int *val) {
  int c;
  do {
    c = std::fgetc(in);
  } while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
  bool neg = false;
  if (c == '-' || c == '+') {
    neg = c == '-';
    c = std::fgetc(in);
  }
  if (c < '0' || c > '9') return false;
  int64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) return false;
    c = std::fgetc(in);
  }
  if (c != EOF) std::ungetc(c, in);
  if (neg) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *val = static_cast<int>(v);
  return true;
}

}  // namespace

lorq_seq2d_t *lorq_seq2d_input(FILE *in) {
  int xstart, ystart, width, height;
  if (!read_int(in, &xstart) || !read_int(in, &ystart) || !read_int(in, &width) || !read_int(in, &height))
    return nullptr;
  if (width < 0 || height < 0) return nullptr;
  if (static_cast<int64_t>(xstart) + width > INT_MAX || static_cast<int64_t>(ystart) + height > INT_MAX)
    return nullptr;
  lorq_seq2d_t *s = lorq_seq2d_create(xstart, ystart, xstart + width, ystart + height);
  if (!s) return nullptr;
  for (int i = 0; i < height; ++i) {
    lorq_seqent_t *row = s->rows_[i];
    for (int j = 0; j < width; ++j) {
      int v;
      if (!read_int(in, &v)) {
        lorq_matrix_destroy(s);
        return nullptr;
      }
      row[j] = v;
    }
  }
  return s;
}

int lorq_seq2d_output(const lorq_seq2d_t *matrix, FILE *out) {
  constexpr int maxlinelen = 80;
  std::fprintf(out, "%d %d\n", matrix->xstart_, matrix->ystart_);
  std::fprintf(out, "%d %d\n", matrix->numcols_, matrix->numrows_);
  char line[maxlinelen + 1];
  char elem[32];
  for (int i = 0; i < matrix->numrows_; ++i) {
    int linelen = 0;
    line[0] = '\0';
    const lorq_seqent_t *row = matrix->rows_[i];
    for (int j = 0; j < matrix->numcols_; ++j) {
      int n = std::snprintf(elem, sizeof elem, "%s%4ld", linelen > 0 ? " " : "", static_cast<long>(row[j]));
      if (linelen + n > maxlinelen) {
        std::fputs(line, out);
        std::fputc('\n', out);
        linelen = 0;
        line[0] = '\0';
      }
      std::memcpy(line + linelen, elem, n + 1);
      linelen += n;
    }
    std::fputs(line, out);
    std::fputc('\n', out);
  }
  return 0;
}
