// Image model (components, sample storage, windows, resampling, palettes)
// and the format registry with detection and dispatch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lorq/lorq_cm.h"
#include "lorq/lorq_image.h"
#include "lorq/lorq_opts.h"
#include "lorq/lorq_seq.h"
#include "lorq/lorq_stream.h"
#include "base/lorq_imgcod.h"
#include "testsupport.h"

namespace {

using Image = lorqtest::ImagePtr;
// Lets unique_ptr release matrices through the library's own destroy call, so a fatal assertion
// that returns early from a test still frees what was created before it.
struct MatrixDeleter {
  void operator()(lorq_matrix_t *m) const { lorq_matrix_destroy(m); }
};
using Matrix = std::unique_ptr<lorq_matrix_t, MatrixDeleter>;
using Stream = lorqtest::StreamPtr;

// Argument order differs from the field order of the struct: size, precision and sign come first
// here, while the initializer below lists offset, step, size, precision, sign. It is positional,
// so a reordered field would swap values silently. parm(50, 50, 8, 0, 1, 2, 2, 2) is a 50 x 50
// unsigned 8-bit component at (1, 2) with steps of 2.
lorq_image_cmptparm_t parm(int width, int height, int prec, int sgnd = 0, int tlx = 0, int tly = 0, int hstep = 1,
                           int vstep = 1) {
  return {tlx, tly, hstep, vstep, width, height, prec, sgnd};
}

// Wraps whatever the creation call returns, null included; tests that may fail at this point check
// the handle before using it.
Image one_cmpt(const lorq_image_cmptparm_t &p) { return Image(lorq_image_create(1, &p, LORQ_CLRSPC_UNKNOWN)); }

// The stored bytes of a component, read straight from its stream.
std::vector<int> stored_bytes(lorq_image_t *image, int cmptno, int n) {
  // Reading here moves the position of the component's own stream. Going past the sample functions
  // shows the byte layout itself, without masking or sign extension.
  lorq_stream_t *s = image->cmpts_[cmptno]->stream_;
  EXPECT_EQ(lorq_stream_seek(s, 0, SEEK_SET), 0);
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(lorq_stream_getc(s));
  return v;
}

// Returns the samples row by row, (x, y) at index x + w * y. Widening w before the multiplication
// keeps the element count out of int arithmetic. For unsigned components only, since
// lorq_image_readcmpt2 refuses signed ones.
std::vector<long> read_all(lorq_image_t *image, int cmptno) {
  const int w = lorq_image_cmptwidth(image, cmptno), h = lorq_image_cmptheight(image, cmptno);
  std::vector<long> v(static_cast<size_t>(w) * h);
  EXPECT_EQ(lorq_image_readcmpt2(image, cmptno, 0, 0, w, h, v.data()), 0);
  return v;
}

// Resolves the descriptor through /proc, so it depends on Linux. readlink adds no terminating
// zero, which is why the string is built from the returned length; a failed call gives an empty
// string.
std::string fd_target(int fd) {
  char buf[512];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The length test must come first: with a shorter s the unsigned subtraction would wrap and
// compare would throw.
bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// --- Creation and storage -------------------------------------------------

TEST(Image, SmallImageLivesInMemory) {
  // The third component differs from the others in size, offset and step. That makes the image
  // non-homogeneous and lets it stretch the bounding box one row past the first two.
  const lorq_image_cmptparm_t p[3] = {parm(100, 100, 8), parm(100, 100, 8), parm(50, 50, 8, 0, 1, 2, 2, 2)};
  Image img(lorq_image_create(3, p, LORQ_CLRSPC_SRGB));
  ASSERT_TRUE(img);
  EXPECT_EQ(lorq_image_numcmpts(img.get()), 3);
  EXPECT_EQ(lorq_image_clrspc(img.get()), LORQ_CLRSPC_SRGB);
  EXPECT_EQ(lorq_image_cmprof(img.get()), nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(img->cmpts_[i]->stream_->ops_, &lorq_stream_memops);
    EXPECT_EQ(img->cmpts_[i]->cps_, 1);
    EXPECT_EQ(lorq_image_cmpttype(img.get(), i), LORQ_IMAGE_CT_UNKNOWN);
  }
  // At one byte a sample: 100 * 100 + 100 * 100 + 50 * 50 = 22500.
  EXPECT_EQ(lorq_image_rawsize(img.get()), 22500u);
  EXPECT_EQ(lorq_image_ishomosamp(img.get()), 0);
  // Bounding box: component 2 reaches 1 + 2 * 49 + 1 = 100 and 2 + 98 + 1 = 101.
  EXPECT_EQ(lorq_image_tlx(img.get()), 0);
  EXPECT_EQ(lorq_image_tly(img.get()), 0);
  EXPECT_EQ(lorq_image_brx(img.get()), 100);
  EXPECT_EQ(lorq_image_bry(img.get()), 101);
  EXPECT_EQ(lorq_image_height(img.get()), 101);

  // An image without components has no samples to take bounds from, and its width and raw size are
  // expected to be 0.
  Image empty(lorq_image_create0());
  ASSERT_TRUE(empty);
  EXPECT_EQ(lorq_image_numcmpts(empty.get()), 0);
  EXPECT_EQ(lorq_image_clrspc(empty.get()), LORQ_CLRSPC_UNKNOWN);
  EXPECT_EQ(lorq_image_width(empty.get()), 0);
  EXPECT_EQ(lorq_image_rawsize(empty.get()), 0u);
}

TEST(Image, LargeImageUsesAnonymousTemporaryFiles) {
  // 4096 x 4096 one-bit samples: a raw size of exactly 16 MiB by the
  // creation formula, the first size kept out of memory.
  Image big = one_cmpt(parm(4096, 4096, 1));
  ASSERT_TRUE(big);
  lorq_stream_t *s = big->cmpts_[0]->stream_;
  ASSERT_EQ(s->ops_, &lorq_stream_fileops);
  // The cast holds only because the fatal check above has established file operations; a memory
  // stream keeps a different object behind obj_. Linux appends "(deleted)" to the link target of
  // an unlinked file, which is how the temporary file shows that it has no name left.
  const int fd = static_cast<lorq_stream_fileobj_t *>(s->obj_)->fd;
  EXPECT_TRUE(ends_with(fd_target(fd), "(deleted)")) << fd_target(fd);
  // Samples that were never written read as 0, at the far corner as well as in the middle.
  EXPECT_EQ(lorq_image_readcmptsample(big.get(), 0, 4095, 4095), 0);
  EXPECT_EQ(lorq_image_readcmptsample(big.get(), 0, 1234, 2345), 0);
  Matrix row(lorq_matrix_create(1, 4096));
  // Filled with a non-zero value so that the zeros found afterwards must come from the read and
  // not from the matrix's earlier contents.
  lorq_matrix_setall(row.get(), 7);
  ASSERT_EQ(lorq_image_readcmpt(big.get(), 0, 0, 3000, 4096, 1, row.get()), 0);
  for (int j = 0; j < 4096; ++j) ASSERT_EQ(lorq_matrix_get(row.get(), 0, j), 0);
  lorq_image_writecmptsample(big.get(), 0, 4095, 4095, 1);
  EXPECT_EQ(lorq_image_readcmptsample(big.get(), 0, 4095, 4095), 1);

  // One row less stays in memory.
  Image below = one_cmpt(parm(4096, 4095, 1));
  ASSERT_TRUE(below);
  EXPECT_EQ(below->cmpts_[0]->stream_->ops_, &lorq_stream_memops);
}

// The stored bytes of a component, in memory or in a file: what went in
// through the samples is there, also while the stream still holds it;
// bytes put in directly read back as samples, also over stale read-ahead.
TEST(Image, StoredBytesMoveDirectly) {
  // With 12 bits a sample takes two bytes: 4096 x 100 x 2 = 819200 bytes stay in memory, 4096 x
  // 4096 x 2 = 32 MiB go to a file.
  for (int h : {100, 4096}) {  // 4096 x 4096 x 2 bytes: in temporary files
    SCOPED_TRACE(h);
    Image img = one_cmpt(parm(4096, h, 12));
    ASSERT_TRUE(img);
    const bool inmem = h == 100;
    EXPECT_EQ(img->cmpts_[0]->stream_->ops_, inmem ? &lorq_stream_memops : &lorq_stream_fileops);
    lorq_image_writecmptsample(img.get(), 0, 1, 2, 0xabc);  // left in the stream buffer
    unsigned char two[2];
    // Sample (1, 2) starts at byte 2 * (1 + 2 * 4096) = 16386, high byte first, so 0xabc appears
    // as 0x0a, 0xbc. The direct read has to take account of bytes that may still sit in the stream
    // buffer.
    ASSERT_EQ(lorq_image_readcmptbytes(img.get(), 0, 2 * (1 + 2 * 4096), two, 2), 0);
    EXPECT_EQ(two[0], 0x0a);
    EXPECT_EQ(two[1], 0xbc);
    // A direct pointer exists only for a component held in memory; a file component gives null,
    // and callers must then use the byte read and write calls.
    unsigned char *mem = lorq_image_cmptbytes(img.get(), 0);
    EXPECT_EQ(mem != nullptr, inmem);
    if (mem) {
      EXPECT_EQ(mem[2 * (1 + 2 * 4096)], 0x0a);
    }

    // Fill the stream buffer with read-ahead, then store bytes under it.
    EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 5, 3), 0);
    std::vector<unsigned char> row(2 * 4096);
    // Even positions become high bytes and are kept below 16, so each pair is a valid 12-bit
    // sample and can be compared without masking. Odd positions take the low eight bits of i.
    for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(i % 2 ? i : i % 16);
    ASSERT_EQ(lorq_image_writecmptbytes(img.get(), 0, 2 * 4096 * 3, row.data(), row.size()), 0);
    // Sample 5 of row 3 occupies bytes 10 and 11 of the row, so the expected value is 10 * 256 +
    // 11 = 2571. A stale buffer would still give the 0 read above.
    EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 5, 3), (row[10] << 8) | row[11]);
    Matrix m(lorq_matrix_create(1, 4096));
    ASSERT_EQ(lorq_image_readcmpt(img.get(), 0, 0, 3, 4096, 1, m.get()), 0);
    for (int x = 0; x < 4096; ++x) ASSERT_EQ(lorq_matrix_get(m.get(), 0, x), (row[2 * x] << 8) | row[2 * x + 1]);
    EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 0, h - 1), 0);

    // Ranges outside the component are refused.
    const int64_t size = int64_t{2} * 4096 * h;
    // The last legal two-byte range starts at size - 2; one byte later it would run past the end.
    // An offset beyond the end is refused even for zero bytes, as are a negative offset and a
    // component index that does not exist.
    EXPECT_EQ(lorq_image_readcmptbytes(img.get(), 0, size - 2, two, 2), 0);
    EXPECT_EQ(lorq_image_readcmptbytes(img.get(), 0, size - 1, two, 2), -1);
    EXPECT_EQ(lorq_image_writecmptbytes(img.get(), 0, size + 1, two, 0), -1);
    EXPECT_EQ(lorq_image_readcmptbytes(img.get(), 0, -1, two, 1), -1);
    EXPECT_EQ(lorq_image_readcmptbytes(img.get(), 1, 0, two, 1), -1);
    EXPECT_EQ(lorq_image_cmptbytes(img.get(), 1), nullptr);
  }
}

TEST(Image, SizesDoNotWrap) {
  // 65536 x 65536 x 15 wraps to 0 in 32 bits; the exact size sends this
  // 4 GiB component to a (sparse) temporary file.
  Image huge = one_cmpt(parm(65536, 65536, 8));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->cmpts_[0]->stream_->ops_, &lorq_stream_fileops);
  // The 64-bit size is exactly 2 to the power 32, whose low 32 bits are all zero, hence the 0 from
  // the narrower call.
  EXPECT_EQ(lorq_image_rawsize64(huge.get()), uint64_t{1} << 32);
  EXPECT_EQ(lorq_image_rawsize(huge.get()), 0u);  // the 32-bit value callers get
  // The last sample lies at byte offset 4294967295, beyond the reach of a signed 32-bit offset.
  // Its left neighbour must stay 0, which shows that the write landed on one byte.
  lorq_image_writecmptsample(huge.get(), 0, 65535, 65535, 200);
  EXPECT_EQ(lorq_image_readcmptsample(huge.get(), 0, 65535, 65535), 200);
  EXPECT_EQ(lorq_image_readcmptsample(huge.get(), 0, 65534, 65535), 0);
  // A large component added later goes to a temporary file too; a small
  // one stays in memory.
  lorq_image_cmptparm_t p = parm(65536, 65536, 8);
  // Position -1 appends, so the new component gets index 1 and the small one below gets index 2.
  // Storage is chosen per component: the small one stays in memory although its image is huge.
  ASSERT_EQ(lorq_image_addcmpt(huge.get(), -1, &p), 0);
  EXPECT_EQ(huge->cmpts_[1]->stream_->ops_, &lorq_stream_fileops);
  EXPECT_EQ(lorq_image_readcmptsample(huge.get(), 1, 65535, 65535), 0);
  p = parm(16, 16, 8);
  ASSERT_EQ(lorq_image_addcmpt(huge.get(), -1, &p), 0);
  EXPECT_EQ(huge->cmpts_[2]->stream_->ops_, &lorq_stream_memops);
  EXPECT_EQ(lorq_image_numcmpts(huge.get()), 3);
  // Copying this image is expected to fail with null, so no handle is needed to own the result.
  EXPECT_EQ(lorq_image_copy(huge.get()), nullptr);
}

TEST(Image, InvalidDescriptionsAreRefused) {
  // Entries cover zero and negative sizes, precisions 0 and 33, bad steps and overflowing extents.
  // An offset of INT_MAX - 5 with width 10 ends 5 past INT_MAX, and 1 << 20 columns with step 4096
  // span about 2 to the power 32 grid positions.
  const lorq_image_cmptparm_t bad[] = {
      parm(0, 10, 8),          parm(10, 0, 8),           parm(-1, 10, 8),
      parm(10, -5, 8),         parm(10, 10, 0),          parm(10, 10, 33),
      parm(10, 10, 8, 0, 0, 0, 0, 1), parm(10, 10, 8, 0, 0, 0, 1, -1),
      parm(INT_MAX, INT_MAX, 32),                         // absurd byte size
      parm(10, 10, 8, 0, INT_MAX - 5, 0),                 // grid extent beyond a coordinate
      parm(1 << 20, 10, 8, 0, 0, 0, 4096, 1),
  };
  for (const auto &p : bad) {
    // The bad description comes second, after a valid one, so creation must fail as a whole even
    // though its first component is acceptable.
    const lorq_image_cmptparm_t two[2] = {parm(4, 4, 8), p};
    EXPECT_EQ(lorq_image_create(2, two, LORQ_CLRSPC_UNKNOWN), nullptr)
        << p.width << "x" << p.height << " prec " << p.prec << " steps " << p.hstep << "," << p.vstep;
  }
  EXPECT_EQ(lorq_image_create(-1, nullptr, LORQ_CLRSPC_UNKNOWN), nullptr);
  // The accepted counterpart: full 32-bit signed precision and negative offsets are legal. The
  // bottom edge is -20 + 2 = -18.
  Image ok = one_cmpt(parm(2, 2, 32, 1, -10, -20));
  ASSERT_TRUE(ok);
  EXPECT_EQ(lorq_image_tlx(ok.get()), -10);
  EXPECT_EQ(lorq_image_bry(ok.get()), -18);
}

TEST(Image, StoredBitsAndValues) {
  // Written is the value handed in, bytes what the stream must then hold, readback what the sample
  // functions return after masking and sign extension. The length of bytes doubles as the expected
  // bytes per sample.
  struct Case {
    int prec, sgnd;
    long written;
    std::vector<int> bytes;
    int readback;
  };
  // Worked cases: 300 keeps its low eight bits, 300 - 256 = 44. 200 in a signed 8-bit component
  // reads back as 200 - 256 = -56. -2 in 12 bits is stored as 0x0ffe, with the bits above the
  // precision cleared, and is sign-extended again on reading. 17 bits need a third byte.
  const Case cases[] = {
      {8, 1, -1, {255}, -1},
      {8, 1, 200, {200}, -56},
      {8, 0, 300, {44}, 44},  // only the low bits are stored
      {12, 0, 0xabc, {0x0a, 0xbc}, 0xabc},
      {12, 1, -2, {0x0f, 0xfe}, -2},
      {12, 0, 0x1abc, {0x0a, 0xbc}, 0xabc},
      {16, 0, 0xbeef, {0xbe, 0xef}, 0xbeef},
      {16, 1, -32768, {0x80, 0x00}, -32768},
      {17, 0, 0x1abcd, {0x01, 0xab, 0xcd}, 0x1abcd},
      {17, 1, -1, {0x01, 0xff, 0xff}, -1},
      {32, 1, -5, {0xff, 0xff, 0xff, 0xfb}, -5},
      {32, 1, INT_MIN, {0x80, 0x00, 0x00, 0x00}, INT_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("prec " + std::to_string(c.prec) + " sgnd " + std::to_string(c.sgnd) + " value " +
                 std::to_string(c.written));
    Image img = one_cmpt(parm(3, 2, c.prec, c.sgnd));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->cmpts_[0]->cps_, static_cast<int>(c.bytes.size()));
    lorq_image_writecmptsample(img.get(), 0, 0, 0, static_cast<int>(c.written));
    EXPECT_EQ(stored_bytes(img.get(), 0, static_cast<int>(c.bytes.size())), c.bytes);
    EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 0, 0), c.readback);
    Matrix m(lorq_matrix_create(1, 1));
    ASSERT_EQ(lorq_image_readcmpt(img.get(), 0, 0, 0, 1, 1, m.get()), 0);
    EXPECT_EQ(lorq_matrix_get(m.get(), 0, 0), c.readback);
    // Reading into an array of long is refused for signed components, so the value is compared
    // only in the unsigned cases.
    long l = -99;
    EXPECT_EQ(lorq_image_readcmpt2(img.get(), 0, 0, 0, 1, 1, &l), c.sgnd ? -1 : 0);
    if (!c.sgnd) {
      EXPECT_EQ(l, c.readback);
    }
  }

  // Bits above the precision in the stored bytes are ignored on reading.
  Image img = one_cmpt(parm(1, 1, 12, 1));
  // Both bytes are set to 0xff behind the sample functions, including four bits above the 12-bit
  // precision. The same bytes then read as -1 while the component is signed and as 0xfff once
  // sgnd_ is cleared.
  lorq_stream_t *s = img->cmpts_[0]->stream_;
  lorq_stream_seek(s, 0, SEEK_SET);
  lorq_stream_putc(s, 0xff);
  lorq_stream_putc(s, 0xff);
  EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 0, 0), -1);
  img->cmpts_[0]->sgnd_ = 0;
  EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 0, 0), 0xfff);
}

TEST(Image, WindowBoundsAndRowLayout) {
  Image img = one_cmpt(parm(5, 4, 16));
  ASSERT_TRUE(img);
  std::vector<long> all(20);
  // Each sample holds 1000 + x + 5 * y, so a value found later tells which position it was read
  // from.
  for (int i = 0; i < 20; ++i) all[i] = 1000 + i;
  ASSERT_EQ(lorq_image_writecmpt2(img.get(), 0, 0, 0, 5, 4, all.data()), 0);
  // Sample (x, y) is at byte 2 * (x + 5 * y), high byte first.
  EXPECT_EQ(stored_bytes(img.get(), 0, 4), (std::vector<int>{1000 >> 8, 1000 & 255, 1001 >> 8, 1001 & 255}));

  // A window ending at the right edge; the matrix is resized to fit.
  Matrix m(lorq_matrix_create(4, 5));
  // The 4 x 5 matrix shrinks to 3 rows of 2. Its first element is sample (3, 1), 1000 + 3 + 5 =
  // 1008; its last is sample (4, 3), 1000 + 4 + 15 = 1019.
  ASSERT_EQ(lorq_image_readcmpt(img.get(), 0, 3, 1, 2, 3, m.get()), 0);
  EXPECT_EQ(lorq_matrix_numrows(m.get()), 3);
  EXPECT_EQ(lorq_matrix_numcols(m.get()), 2);
  EXPECT_EQ(lorq_matrix_get(m.get(), 0, 0), 1008);
  EXPECT_EQ(lorq_matrix_get(m.get(), 2, 1), 1019);

  struct Bad {
    int cmptno, x, y, w, h;
  };
  // Includes empty windows placed at the far edges, which are refused although they cover nothing,
  // and x = 4 with width INT_MAX, where x + width does not fit in an int and a plain sum would
  // wrap.
  const Bad bad[] = {{0, 3, 1, 3, 3}, {0, 5, 0, 0, 1}, {0, 0, 4, 1, 0}, {0, -1, 0, 1, 1}, {0, 0, -1, 1, 1},
                     {0, 1, 1, -1, 1}, {0, 0, 0, 5, 5}, {1, 0, 0, 1, 1}, {-1, 0, 0, 1, 1},
                     {0, 4, 0, INT_MAX, 1}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.w) + "x" +
                 std::to_string(b.h));
    EXPECT_EQ(lorq_image_readcmpt(img.get(), b.cmptno, b.x, b.y, b.w, b.h, m.get()), -1);
    // The reference array serves as the output buffer here. If a refused read stored samples in
    // it, the comparison with the component after these loops could fail.
    EXPECT_EQ(lorq_image_readcmpt2(img.get(), b.cmptno, b.x, b.y, b.w, b.h, all.data()), -1);
  }
  for (const auto &[x, y] : std::vector<std::pair<int, int>>{{5, 0}, {0, 4}, {-1, 0}, {0, -1}}) {
    // The component is unsigned, so -1 cannot be a stored sample and stands for a position
    // outside.
    EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, x, y), -1) << x << "," << y;
    lorq_image_writecmptsample(img.get(), 0, x, y, 5);  // ignored
  }
  EXPECT_EQ(read_all(img.get(), 0), all);
  // A matrix too small to be resized to the window.
  Matrix small(lorq_matrix_create(1, 1));
  EXPECT_EQ(lorq_image_readcmpt(img.get(), 0, 0, 0, 2, 2, small.get()), -1);

  // Writing through a window of a larger matrix; the shape must match exactly.
  Matrix parent(lorq_matrix_create(3, 3));
  // The window binds rows 1 to 2 and columns 1 to 2 of the parent, both ends included, so its
  // element (1, 1) is the parent's (2, 2). It is declared after the parent and therefore destroyed
  // before the storage it points into.
  lorq_matrix_setall(parent.get(), 7);
  Matrix win(lorq_seq2d_create(0, 0, 0, 0));
  lorq_matrix_bindsub(win.get(), parent.get(), 1, 1, 2, 2);
  lorq_matrix_set(win.get(), 1, 1, 9);
  EXPECT_EQ(lorq_image_writecmpt(img.get(), 0, 1, 2, 3, 2, win.get()), -1);
  // The 2 x 2 window lands on columns 3 and 4 of rows 2 and 3: three sevens and the 9 at (4, 3).
  // The samples just left of it, 1012 and 1017, must survive.
  ASSERT_EQ(lorq_image_writecmpt(img.get(), 0, 3, 2, 2, 2, win.get()), 0);
  std::vector<long> after = read_all(img.get(), 0);
  EXPECT_EQ(after[2 * 5 + 2], 1012);
  EXPECT_EQ(after[2 * 5 + 3], 7);
  EXPECT_EQ(after[3 * 5 + 4], 9);
  EXPECT_EQ(after[3 * 5 + 2], 1017);

  // Long rows go through the conversion buffer in several pieces.
  Image wide = one_cmpt(parm(3000, 2, 24, 1));
  Matrix wm(lorq_matrix_create(2, 3000));
  for (int j = 0; j < 3000; ++j) {
    // Row 0 runs from -3000000 to 2998000, inside the signed 24-bit range, so nothing is lost to
    // masking and the matrices can be compared whole.
    lorq_matrix_set(wm.get(), 0, j, j * 2000 - 3000000);
    lorq_matrix_set(wm.get(), 1, j, -j);
  }
  ASSERT_EQ(lorq_image_writecmpt(wide.get(), 0, 0, 0, 3000, 2, wm.get()), 0);
  Matrix back(lorq_matrix_create(2, 3000));
  ASSERT_EQ(lorq_image_readcmpt(wide.get(), 0, 0, 0, 3000, 2, back.get()), 0);
  EXPECT_EQ(lorq_matrix_cmp(back.get(), wm.get()), 0);
}

// Windows of whole rows are converted in one piece when the matrix rows are
// contiguous, row by row otherwise; both must land on the same samples, in
// memory and in a temporary file.
TEST(Image, FullWidthWindowsContiguousOrNot) {
  // At one byte a sample, height 8 gives 32 KiB in memory and height 4096 gives 16 MiB, the first
  // size that goes to a file.
  for (int height : {8, 4096}) {
    SCOPED_TRACE(height);
    Image img = one_cmpt(parm(4096, height, 8));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->cmpts_[0]->stream_->ops_ == &lorq_stream_fileops, height == 4096);
    // Neighbouring rows differ by 31 at the same column, so a row stored or read at the wrong
    // place shows up.
    Matrix rows(lorq_matrix_create(3, 4096));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4096; ++j) lorq_matrix_set(rows.get(), i, j, (i * 31 + j) & 255);
    ASSERT_EQ(lorq_image_writecmpt(img.get(), 0, 0, 2, 4096, 3, rows.get()), 0);
    // Read back through a window of a wider matrix: rows not contiguous.
    Matrix parent(lorq_matrix_create(5, 4100));
    Matrix win(lorq_seq2d_create(0, 0, 0, 0));
    // Columns 2 to 4097 inclusive make 4096 columns of a parent 4100 wide. Four elements therefore
    // lie between the end of one window row and the start of the next.
    lorq_matrix_bindsub(win.get(), parent.get(), 1, 2, 3, 4097);
    ASSERT_EQ(lorq_image_readcmpt(img.get(), 0, 0, 2, 4096, 3, win.get()), 0);
    EXPECT_EQ(lorq_matrix_cmp(win.get(), rows.get()), 0);
    // And contiguously, one row into the neighbours on either side.
    Matrix five(lorq_matrix_create(5, 4096));
    // Reads image rows 1 to 5 while rows 2 to 4 were written. Matrix rows 0 and 4 must therefore
    // be zero, and matrix row 2 is the written row 1, which holds (31 + j) & 255.
    ASSERT_EQ(lorq_image_readcmpt(img.get(), 0, 0, 1, 4096, 5, five.get()), 0);
    for (int j = 0; j < 4096; j += 97) {
      EXPECT_EQ(lorq_matrix_get(five.get(), 0, j), 0);
      EXPECT_EQ(lorq_matrix_get(five.get(), 2, j), (31 + j) & 255);
      EXPECT_EQ(lorq_matrix_get(five.get(), 4, j), 0);
    }
    std::vector<long> flat(4096 * 3);
    ASSERT_EQ(lorq_image_readcmpt2(img.get(), 0, 0, 2, 4096, 3, flat.data()), 0);
    // Row 2 of the pattern starts at 2 * 31 = 62, so column 5 holds 67.
    EXPECT_EQ(flat[4096 * 2 + 5], (62 + 5) & 255);
  }
}

// Large windows move between the matrix and the component without the
// stream buffer, the rows shared among threads: the same samples as the
// row-by-row path, for memory and file components, whole-width and narrower
// windows, one and two bytes a sample, and with single samples written and
// read through the stream before and after (nothing stale left behind).
TEST(Image, LargeWindowsMoveTheSameSamplesWithThreads) {
  struct Case {
    int width, height, prec, sgnd;
  };
  // The first case takes 1 MiB and stays in memory; the second takes 4096 x 4096 x 2 bytes = 32
  // MiB and goes to a file.
  for (const Case &k : {Case{1024, 1024, 8, 0}, Case{4096, 4096, 12, 1}}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << k.width << "x" << k.height << " prec " << k.prec << " threads " << threads);
      Image img = one_cmpt(parm(k.width, k.height, k.prec, k.sgnd));
      ASSERT_TRUE(img);
      EXPECT_EQ(img->cmpts_[0]->stream_->ops_ == &lorq_stream_fileops, k.width == 4096);
      // Lowest value and number of values of the component: 0 and 256 for unsigned 8 bits, -2048
      // and 4096 for signed 12 bits.
      const int lo = k.sgnd ? -(1 << (k.prec - 1)) : 0, span = 1 << k.prec;
      // Gives each position a repeatable value within the component's range. For (5, 3) the sum is
      // 35 + 39 + 6 = 80, which is 80 in the 8-bit case and -1968 in the signed 12-bit case.
      // Coordinates are not negative, so the remainder is not either.
      auto value = [&](int x, int y) { return lo + (x * 7 + y * 13 + (x ^ y)) % span; };
      // A pending single-sample write must reach the bulk read.
      lorq_image_writecmptsample(img.get(), 0, 5, 3, value(5, 3));
      // The first window spans whole rows, the second starts at column 3 and stops seven columns
      // short of the right edge. Both leave out the top two and bottom two rows, which is why the
      // corners can be checked for untouched zeros later.
      for (auto [x0, w] : {std::pair{0, k.width}, std::pair{3, k.width - 10}}) {
        const int y0 = 2, h = k.height - 4;
        Matrix m(lorq_matrix_create(h, w));
        for (int i = 0; i < h; ++i)
          for (int j = 0; j < w; ++j) lorq_matrix_set(m.get(), i, j, value(x0 + j, y0 + i));
        ASSERT_EQ(lorq_image_writecmpt_threads(img.get(), 0, x0, y0, w, h, m.get(), threads), 0);
        // Single samples read through the stream see the bulk write.
        EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, x0, y0), value(x0, y0));
        EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, x0 + w - 1, y0 + h - 1),
                  value(x0 + w - 1, y0 + h - 1));
        Matrix back(lorq_matrix_create(h, w));
        ASSERT_EQ(lorq_image_readcmpt_threads(img.get(), 0, x0, y0, w, h, back.get(), threads), 0);
        EXPECT_EQ(lorq_matrix_cmp(back.get(), m.get()), 0);
        // Row by row, through the stream, the same samples.
        Matrix row(lorq_matrix_create(1, w));
        // Steps of 97 rows and 31 columns keep this slower check affordable while still hitting
        // changing positions.
        for (int i = 0; i < h; i += 97) {
          ASSERT_EQ(lorq_image_readcmpt(img.get(), 0, x0, y0 + i, w, 1, row.get()), 0);
          for (int j = 0; j < w; j += 31) ASSERT_EQ(lorq_matrix_get(row.get(), 0, j), value(x0 + j, y0 + i)) << i << "," << j;
        }
      }
      // Samples outside every window keep what they had.
      EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 0, 0), 0);
      EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, k.width - 1, k.height - 1), 0);
      // A single sample written after the bulk transfers is read back in bulk.
      lorq_image_writecmptsample(img.get(), 0, 100, 50, value(1, 1));
      // Position (100, 50) held value(100, 50), 156 in the 8-bit case, and now holds value(1, 1) =
      // 20, so a bulk read that missed the single write would be noticed.
      Matrix all(lorq_matrix_create(k.height, k.width));
      ASSERT_EQ(lorq_image_readcmpt_threads(img.get(), 0, 0, 0, k.width, k.height, all.get(), threads), 0);
      EXPECT_EQ(lorq_matrix_get(all.get(), 50, 100), value(1, 1));
      EXPECT_EQ(lorq_matrix_get(all.get(), 7, 9), value(9, 7));
    }
  }
}

// --- Component list -------------------------------------------------------

TEST(Image, AddDeleteAndCopyComponents) {
  const lorq_image_cmptparm_t p[3] = {parm(10, 10, 8, 0, 5, 5), parm(4, 4, 8), parm(3, 3, 8)};
  Image img(lorq_image_create(3, p, LORQ_CLRSPC_GENRGB));
  ASSERT_TRUE(img);
  for (int i = 0; i < 3; ++i) {
    // Type and first sample tag the components, 10, 20 and 30, so later checks can tell which one
    // ended up at which index.
    lorq_image_setcmpttype(img.get(), i, LORQ_IMAGE_CT_COLOR(i));
    lorq_image_writecmptsample(img.get(), i, 0, 0, 10 * (i + 1));
  }
  EXPECT_EQ(lorq_image_getcmptbytype(img.get(), LORQ_IMAGE_CT_RGB_B), 2);
  EXPECT_EQ(lorq_image_getcmptbytype(img.get(), LORQ_IMAGE_CT_OPACITY), -1);
  EXPECT_EQ(lorq_image_brx(img.get()), 15);

  // Removing the component at (5, 5) shifts the other two down by one and shrinks the bounding box
  // from 15 to the 4 x 4 of the larger one left.
  lorq_image_delcmpt(img.get(), 0);
  ASSERT_EQ(lorq_image_numcmpts(img.get()), 2);
  EXPECT_EQ(lorq_image_readcmptsample(img.get(), 0, 0, 0), 20);
  EXPECT_EQ(lorq_image_readcmptsample(img.get(), 1, 0, 0), 30);
  EXPECT_EQ(lorq_image_brx(img.get()), 4);
  EXPECT_EQ(lorq_image_bry(img.get()), 4);
  lorq_image_delcmpt(img.get(), 2);  // out of range: nothing happens
  lorq_image_delcmpt(img.get(), -1);
  EXPECT_EQ(lorq_image_numcmpts(img.get()), 2);

  // Insertion in front, at the end and past the end.
  lorq_image_cmptparm_t q = parm(2, 2, 8, 0, -1, -1);
  // Inserting at 0 moves the existing components up, and the new offset of -1 pulls the image's
  // top left corner with it. The failed additions that follow, at index 4 of three and with zero
  // width, must not change the count.
  ASSERT_EQ(lorq_image_addcmpt(img.get(), 0, &q), 0);
  EXPECT_EQ(lorq_image_cmptwidth(img.get(), 0), 2);
  EXPECT_EQ(lorq_image_readcmptsample(img.get(), 1, 0, 0), 20);
  EXPECT_EQ(lorq_image_tlx(img.get()), -1);
  EXPECT_EQ(lorq_image_addcmpt(img.get(), 4, &q), -1);
  q.width = 0;
  EXPECT_EQ(lorq_image_addcmpt(img.get(), -1, &q), -1);
  EXPECT_EQ(lorq_image_numcmpts(img.get()), 3);

  // The component array grows past its first extension.
  q = parm(1, 1, 8);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(lorq_image_addcmpt(img.get(), -1, &q), 0);
  EXPECT_EQ(lorq_image_numcmpts(img.get()), 303);
  EXPECT_GE(img->maxcmpts_, 303);
  // Deleting index 3 repeatedly works because the following components move down each time; the
  // first three remain for the copy checks.
  for (int i = 0; i < 300; ++i) lorq_image_delcmpt(img.get(), 3);

  // Copies are deep: writing the original leaves them alone.
  Image other(lorq_image_create0());
  // Source index 2 is the blue component that holds 30. Index 3 no longer exists after the
  // deletions, so the second copy is refused.
  ASSERT_EQ(lorq_image_copycmpt(other.get(), -1, img.get(), 2), 0);
  EXPECT_EQ(lorq_image_copycmpt(other.get(), 0, img.get(), 3), -1);
  EXPECT_EQ(lorq_image_cmpttype(other.get(), 0), LORQ_IMAGE_CT_RGB_B);
  Image copy(lorq_image_copy(img.get()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(lorq_image_clrspc(copy.get()), LORQ_CLRSPC_GENRGB);
  lorq_image_writecmptsample(img.get(), 2, 0, 0, 99);
  EXPECT_EQ(lorq_image_readcmptsample(other.get(), 0, 0, 0), 30);
  EXPECT_EQ(lorq_image_readcmptsample(copy.get(), 2, 0, 0), 30);
  EXPECT_EQ(lorq_image_numcmpts(copy.get()), 3);
  EXPECT_EQ(lorq_image_tlx(copy.get()), -1);
  EXPECT_EQ(lorq_image_brx(copy.get()), 4);
  EXPECT_EQ(lorq_image_cmpttype(copy.get(), 1), LORQ_IMAGE_CT_RGB_G);
}

TEST(Image, DumpShowsFirstAndLastRows) {
  Image img = one_cmpt(parm(3, 2, 8));
  const long v[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(lorq_image_writecmpt2(img.get(), 0, 0, 0, 3, 2, v), 0);
  char *buf = nullptr;
  size_t len = 0;
  // open_memstream makes buf and len valid only after a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the caller and is released with free.
  FILE *f = open_memstream(&buf, &len);
  lorq_image_dump(img.get(), f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len),
            "prec=8, sgnd=0, cmpttype=65536\n f(0,0)=1 f(1,0)=2 f(2,0)=3\n f(0,1)=4 f(1,1)=5 f(2,1)=6\n");
  free(buf);
}

// --- Resampling and palettes ---------------------------------------------

TEST(Image, SampcmptPicksNearestOldSample) {
  // A 2 x 2 component with steps 2 covers grid positions 0 and 2.
  Image img = one_cmpt(parm(2, 2, 8, 0, 0, 0, 2, 2));
  const long v[4] = {10, 20, 30, 40};
  ASSERT_EQ(lorq_image_writecmpt2(img.get(), 0, 0, 0, 2, 2, v), 0);
  // The image spans grid positions 0 to 2, so steps of 1 give three columns and rows. Position 1
  // is equally far from both old samples and takes the lower one, hence 10, 10, 20 in the first
  // row.
  ASSERT_EQ(lorq_image_sampcmpt(img.get(), 0, 1, 0, 0, 1, 1, 0, 8), 0);
  ASSERT_EQ(lorq_image_numcmpts(img.get()), 2);
  EXPECT_EQ(lorq_image_cmptwidth(img.get(), 1), 3);
  EXPECT_EQ(lorq_image_cmptheight(img.get(), 1), 3);
  EXPECT_EQ(read_all(img.get(), 1), (std::vector<long>{10, 10, 20, 10, 10, 20, 30, 30, 40}));

  // Precision changes shift the samples; the result goes in front here.
  ASSERT_EQ(lorq_image_sampcmpt(img.get(), 0, 0, 0, 0, 2, 2, 0, 10), 0);
  // Going from 8 to 10 bits shifts left by two: 10 becomes 40. Inserting in front moves the source
  // component to index 1, which the next call uses.
  EXPECT_EQ(read_all(img.get(), 0), (std::vector<long>{40, 80, 120, 160}));
  // Starting at (2, 2) with steps of 2 leaves one sample on the grid, the old 40. From 8 to 4 bits
  // it shifts right by four and becomes 2.
  ASSERT_EQ(lorq_image_sampcmpt(img.get(), 1, -1, 2, 2, 2, 2, 0, 4), 0);
  EXPECT_EQ(read_all(img.get(), 3), (std::vector<long>{40 >> 4}));
}

TEST(Image, SampcmptRefusalsAndWiderGrid) {
  const lorq_image_cmptparm_t p[3] = {parm(2, 2, 8), parm(4, 3, 8), parm(2, 2, 8, 1)};
  Image img(lorq_image_create(3, p, LORQ_CLRSPC_UNKNOWN));
  const long v[4] = {1, 2, 3, 4};
  ASSERT_EQ(lorq_image_writecmpt2(img.get(), 0, 0, 0, 2, 2, v), 0);
  // Component 1 makes the grid wider than component 0: the new samples
  // beyond it repeat its last column and row.
  ASSERT_EQ(lorq_image_sampcmpt(img.get(), 0, -1, 0, 0, 1, 1, 0, 8), 0);
  EXPECT_EQ(read_all(img.get(), 3), (std::vector<long>{1, 2, 2, 2, 3, 4, 4, 4, 3, 4, 4, 4}));

  Image off = one_cmpt(parm(2, 2, 8, 0, 1, 0));
  // The source starts at x = 1 while samples are asked for from x = 0, and the call is refused.
  EXPECT_EQ(lorq_image_sampcmpt(off.get(), 0, 1, 0, 0, 1, 1, 0, 8), -1);
  EXPECT_EQ(lorq_image_sampcmpt(img.get(), 2, -1, 0, 0, 1, 1, 0, 8), -1);  // signed
  EXPECT_EQ(lorq_image_sampcmpt(img.get(), 5, -1, 0, 0, 1, 1, 0, 8), -1);
  EXPECT_EQ(lorq_image_sampcmpt(img.get(), 0, -1, 0, 0, 0, 1, 0, 8), -1);
  // Refused calls must leave no half-made component behind: one here, and the original three plus
  // the one good result in the other image.
  EXPECT_EQ(lorq_image_numcmpts(off.get()), 1);
  EXPECT_EQ(lorq_image_numcmpts(img.get()), 4);
}

TEST(Image, DepalettizeClampsIndices) {
  // The index component is signed with 16 bits so that it can hold indices outside the palette on
  // both sides. Its unusual offset and steps show whether the new component inherits them.
  Image img = one_cmpt(parm(4, 1, 16, 1, 3, 4, 2, 1));
  const int idx[4] = {300, -5, 7, 255};
  for (int x = 0; x < 4; ++x) lorq_image_writecmptsample(img.get(), 0, x, 0, idx[x]);
  std::vector<int> lut(256);
  for (int i = 0; i < 256; ++i) lut[i] = 1000 + i;
  const int dtype = LORQ_IMAGE_CDT_SETPREC(12) | LORQ_IMAGE_CDT_SETSGND(0);
  // Index 300 is clamped to 255 and gives 1255, -5 is clamped to 0 and gives 1000, 7 gives 1007.
  // The values fit in the 12 bits requested. Inserting at 0 pushes the index component to 1.
  ASSERT_EQ(lorq_image_depalettize(img.get(), 0, 256, lut.data(), dtype, 0), 0);
  ASSERT_EQ(lorq_image_numcmpts(img.get()), 2);
  EXPECT_EQ(lorq_image_cmptprec(img.get(), 0), 12);
  EXPECT_EQ(lorq_image_cmptsgnd(img.get(), 0), 0);
  EXPECT_EQ(lorq_image_cmpttlx(img.get(), 0), 3);
  EXPECT_EQ(lorq_image_cmpttly(img.get(), 0), 4);
  EXPECT_EQ(lorq_image_cmpthstep(img.get(), 0), 2);
  EXPECT_EQ(read_all(img.get(), 0), (std::vector<long>{1255, 1000, 1007, 1255}));
  EXPECT_EQ(lorq_image_readcmptsample(img.get(), 1, 1, 0), -5);  // the index component moved up

  // A signed palette of 8 bits.
  const int slut[2] = {-100, 100};
  // With two entries the indices clamp to 0 and 1: only -5 at x = 1 picks -100, while 300, 7 and
  // 255 pick 100.
  ASSERT_EQ(lorq_image_depalettize(img.get(), 1, 2, slut, LORQ_IMAGE_CDT_SETPREC(8) | LORQ_IMAGE_CDT_SETSGND(1), -1),
            0);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(lorq_image_readcmptsample(img.get(), 2, x, 0), x == 1 ? -100 : 100);
  EXPECT_EQ(lorq_image_depalettize(img.get(), 1, 0, slut, 8, -1), -1);
  EXPECT_EQ(lorq_image_depalettize(img.get(), 3, 2, slut, 8, -1), -1);
  EXPECT_EQ(lorq_image_numcmpts(img.get()), 3);
}

// --- Registry ------------------------------------------------------------

// Fake codecs: "fakea" accepts streams starting with "FA", "fakeb" with "FB";
// both peek at two bytes and put them back.
struct FakeState {
  int decodes = 0;
  std::string lastopts;
  lorq_clrspc_t clrspc = LORQ_CLRSPC_GENGRAY;
};
FakeState fake;

// The bytes go back in reverse order, last read first, so that the stream returns them in their
// original order. An end-of-stream result is not pushed back: for the input "F" only one byte is
// returned to the stream.
int peek_magic(lorq_stream_t *in, char second) {
  int c0 = lorq_stream_getc(in);
  int c1 = lorq_stream_getc(in);
  if (c1 >= 0) lorq_stream_ungetc(in, c1);
  if (c0 >= 0) lorq_stream_ungetc(in, c0);
  return c0 == 'F' && c1 == second ? 0 : -1;
}

// Ignores the stream, so a decode can succeed whatever the data is. Null options are recorded as
// "(null)" because a std::string cannot be built from a null pointer.
lorq_image_t *fake_decode(lorq_stream_t *, const char *opts) {
  ++fake.decodes;
  fake.lastopts = opts ? opts : "(null)";
  lorq_image_cmptparm_t p = parm(2, 2, 8);
  return lorq_image_create(1, &p, fake.clrspc);
}
int fake_encode(lorq_image_t *, lorq_stream_t *, const char *opts) {
  fake.lastopts = opts ? opts : "(null)";
  // A value other than 0 or -1, so a test can see that the dispatcher hands the codec's own result
  // back.
  return 7;
}
int fakea_validate(lorq_stream_t *in) { return peek_magic(in, 'A'); }
int fakeb_validate(lorq_stream_t *in) { return peek_magic(in, 'B'); }

// The format registry is global to the process, so it is emptied before and after each test;
// otherwise entries would carry over into the next one.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    lorq_image_clearfmts();
    fake = FakeState{};
  }
  void TearDown() override { lorq_image_clearfmts(); }

  // Registers four entries: one without operations, one codec twice under id 1 with different
  // extensions, and one that cannot encode and has no description. A fatal assertion in here
  // leaves only this helper, not the calling test.
  static void add_fakes() {
    const lorq_image_fmtops_t none{nullptr, nullptr, nullptr};
    const lorq_image_fmtops_t a{fake_decode, fake_encode, fakea_validate};
    const lorq_image_fmtops_t b{fake_decode, nullptr, fakeb_validate};
    ASSERT_EQ(lorq_image_addfmt(0, "blank", "blk", "no operations", &none), 0);
    ASSERT_EQ(lorq_image_addfmt(1, "fakea", "fa", "Fake A", &a), 0);
    ASSERT_EQ(lorq_image_addfmt(1, "fakea", "fa2", "Fake A", &a), 0);
    ASSERT_EQ(lorq_image_addfmt(2, "fakeb", "fb", nullptr, &b), 0);
  }

  static Stream mem_with(const std::string &data) {
    Stream s(lorq_stream_memopen(nullptr, 0));
    lorq_stream_write(s.get(), data.data(), static_cast<int>(data.size()));
    // Writing leaves the position at the end, so without the rewind a reader would find nothing.
    lorq_stream_rewind(s.get());
    return s;
  }

  // Consumes the stream up to its end, so it suits a last check on a stream.
  static std::string rest_of(lorq_stream_t *s) {
    std::string out;
    int c;
    while ((c = lorq_stream_getc(s)) >= 0) out.push_back(static_cast<char>(c));
    return out;
  }
};

TEST_F(Registry, AddLookupAndNames) {
  add_fakes();
  EXPECT_EQ(lorq_image_numfmts, 4);
  const lorq_image_fmtops_t a{fake_decode, fake_encode, fakea_validate};
  EXPECT_EQ(lorq_image_addfmt(-1, "x", "x", "x", &a), -1);
  EXPECT_EQ(lorq_image_addfmt(3, nullptr, "x", "x", &a), -1);
  EXPECT_EQ(lorq_image_addfmt(3, "x", nullptr, "x", &a), -1);
  EXPECT_EQ(lorq_image_addfmt(3, "x", "x", "x", nullptr), -1);
  EXPECT_EQ(lorq_image_numfmts, 4);

  EXPECT_EQ(lorq_image_strtofmt("fakeb"), 2);
  EXPECT_EQ(lorq_image_strtofmt("nope"), -1);
  EXPECT_STREQ(lorq_image_fmttostr(1), "fakea");
  EXPECT_EQ(lorq_image_fmttostr(9), nullptr);
  EXPECT_EQ(lorq_image_lookupfmtbyid(1), &lorq_image_fmtinfos[1]);  // the first entry stands for the id
  EXPECT_STREQ(lorq_image_lookupfmtbyname("fakeb")->desc, "");
  EXPECT_EQ(lorq_image_lookupfmtbyname("nope"), nullptr);
  EXPECT_EQ(lorq_image_fmtfromname("dir.x/pic.fa2"), 1);

  // The registry keeps copies of the texts.
  char name[] = "temp";
  ASSERT_EQ(lorq_image_addfmt(5, name, name, name, &a), 0);
  name[0] = 'X';
  EXPECT_EQ(lorq_image_strtofmt("temp"), 5);
  // An exact extension wins over an earlier one that differs in case only.
  ASSERT_EQ(lorq_image_addfmt(6, "upper", "TEMP", "u", &a), 0);
  EXPECT_EQ(lorq_image_fmtfromname("x.TEMP"), 6);
  EXPECT_EQ(lorq_image_fmtfromname("x.temp"), 5);
  EXPECT_EQ(lorq_image_fmtfromname("x.Temp"), 5);

  while (lorq_image_numfmts < LORQ_IMAGE_MAXFMTS) ASSERT_EQ(lorq_image_addfmt(6, "more", "m", "m", &a), 0);
  EXPECT_EQ(lorq_image_addfmt(6, "more", "m", "m", &a), -1);  // the 33rd
  lorq_image_clearfmts();
  EXPECT_EQ(lorq_image_numfmts, 0);
  EXPECT_EQ(lorq_image_lookupfmtbyid(1), nullptr);
}

TEST_F(Registry, FormatFromFileName) {
  ASSERT_EQ(lorq_init(), 0);
  // The eight formats of ids 0 to 7 (PNM with three extensions, the code
  // stream with jpc, j2k and j2c, JPEG with jpg and jpeg), then PNG and TIFF
  // (two extensions), JPH and the HT code stream.
  ASSERT_EQ(lorq_image_numfmts, 18);
  struct Case {
    const char *name;
    int id;
  };
  const Case cases[] = {{"a.b.pgm", 1},  {"x.jp2", 4},   {"in.ppm", 1},   {"a.mif", 0},     {"out.pgx", 7},
                        {"ends.", -1},   {"noext", -1},  {"x.jpg", 6},    {".jpc", 5},      {"a.png", 8},
                        {"b.tif", 9},    {"c.tiff", 9},  {"cs.j2k", 5},   {"cs.j2c", 5},    {"p.jpeg", 6},
                        {"h.jph", 10},   {"h.jhc", 11},
                        // Either case of the letters, for every extension.
                        {"in.PPM", 1},   {"d.TIF", 9},   {"X.JP2", 4},    {"p.JPEG", 6},    {"cs.J2K", 5},
                        {"a.Png", 8},    {"dir.PGM/x", -1}, {"x.jp2x", -1}, {"x.J", -1}};
  for (const Case &c : cases) EXPECT_EQ(lorq_image_fmtfromname(c.name), c.id) << c.name;
  EXPECT_EQ(lorq_image_strtofmt("ras"), 3);
  EXPECT_STREQ(lorq_image_fmttostr(2), "bmp");
  EXPECT_STREQ(lorq_image_lookupfmtbyid(5)->desc, "JPEG-2000 Code Stream Syntax (ISO/IEC 15444-1)");
  EXPECT_STREQ(lorq_image_fmttostr(8), "png");
  EXPECT_STREQ(lorq_image_fmttostr(9), "tif");
  EXPECT_STREQ(lorq_image_fmttostr(10), "jph");
  EXPECT_STREQ(lorq_image_fmttostr(11), "jhc");
  EXPECT_EQ(lorq_image_lookupfmtbyid(12), nullptr);
}

TEST_F(Registry, DetectionLeavesStreamUnchanged) {
  add_fakes();
  // For "FB" the two "fakea" entries look first and must put both bytes back before "fakeb" can
  // match. The one-byte and empty inputs check the end-of-stream path, and the entry without a
  // validate operation has to be skipped.
  for (const auto &[data, id] : std::vector<std::pair<std::string, int>>{
           {"FB rest of data", 2}, {"FA more", 1}, {"FC", -1}, {"F", -1}, {"", -1}}) {
    Stream s = mem_with(data);
    EXPECT_EQ(lorq_image_getfmt(s.get()), id) << data;
    EXPECT_EQ(rest_of(s.get()), data);
  }
}

TEST_F(Registry, DetectsPnmHeader) {
  ASSERT_EQ(lorq_init(), 0);
  // Without a validate operation the format cannot be detected from its content, so the test is
  // skipped rather than failed.
  if (!lorq_image_lookupfmtbyid(1)->ops.validate) GTEST_SKIP() << "PNM codec not registered yet";
  const std::string data = "P5\n2 1\n255\n\x01\x02";
  Stream s = mem_with(data);
  EXPECT_EQ(lorq_image_getfmt(s.get()), 1);
  EXPECT_EQ(rest_of(s.get()), data);
}

TEST_F(Registry, DecodeAndEncodeDispatch) {
  add_fakes();
  {
    Stream s = mem_with("FB...");
    // Id -1 asks for detection, which picks "fakeb" from the first two bytes; the option string
    // must reach the codec unchanged.
    Image img(lorq_image_decode(s.get(), -1, "tag=1 other"));
    ASSERT_TRUE(img);
    EXPECT_EQ(fake.lastopts, "tag=1 other");
    EXPECT_EQ(lorq_image_clrspc(img.get()), LORQ_CLRSPC_GENGRAY);
    EXPECT_EQ(lorq_image_cmprof(img.get()), nullptr);  // generic spaces get no profile
  }
  {
    Stream s = mem_with("zz");
    EXPECT_EQ(lorq_image_decode(s.get(), -1, nullptr), nullptr);  // nothing detected
    EXPECT_EQ(lorq_image_decode(s.get(), 0, nullptr), nullptr);   // no decode operation
    EXPECT_EQ(lorq_image_decode(s.get(), 9, nullptr), nullptr);   // unregistered
    fake.clrspc = LORQ_CLRSPC_UNKNOWN;
    // The data "zz" matches neither fake codec, so success here shows that the validate step was
    // not consulted.
    Image img(lorq_image_decode(s.get(), 1, nullptr));  // an explicit id skips detection
    ASSERT_TRUE(img);
    EXPECT_EQ(fake.lastopts, "(null)");
    EXPECT_EQ(lorq_image_cmprof(img.get()), nullptr);
    // One decode from the first block and one from the explicit id: the three refused calls never
    // reached a codec.
    EXPECT_EQ(fake.decodes, 2);

    EXPECT_EQ(lorq_image_encode(img.get(), s.get(), 1, "rate=0.5"), 7);
    EXPECT_EQ(fake.lastopts, "rate=0.5");
    EXPECT_EQ(lorq_image_encode(img.get(), s.get(), 2, nullptr), -1);  // cannot encode
    EXPECT_EQ(lorq_image_encode(img.get(), s.get(), 9, nullptr), -1);
  }
}

// A codec that a caller registers gets typed options as text, the sample
// limit taken out; one registered under a library codec's name is not
// bypassed by the library's own typed entry points.
TEST_F(Registry, TypedOptionsReachCallersCodecsAsText) {
  add_fakes();
  const lorq_image_fmtops_t a{fake_decode, fake_encode, fakea_validate};
  ASSERT_EQ(lorq_image_addfmt(3, "jpc", "jpc", "not the library's", &a), 0);
  const lorq_optval_t vals[] = {
      {"maxsamples", LORQ_OPTVAL_INT, 99, 0, nullptr, nullptr, nullptr, 0},
      {"tag", LORQ_OPTVAL_REAL, 0, 0.1, nullptr, nullptr, nullptr, 0},
      {"other", LORQ_OPTVAL_NONE, 0, 0, nullptr, nullptr, nullptr, 0},
  };
  for (int fmt : {1, 3}) {
    Stream s = mem_with("FA");
    Image img(lorq_image_decode_opts(s.get(), fmt, vals, 3));
    ASSERT_TRUE(img);
    EXPECT_EQ(fake.lastopts, "tag=0.1\nother");
    Image none(lorq_image_decode_opts(s.get(), fmt, vals, 1));
    EXPECT_EQ(fake.lastopts, "(null)");
    EXPECT_EQ(lorq_image_encode_opts(img.get(), s.get(), fmt, vals + 1, 2), 7);
    EXPECT_EQ(fake.lastopts, "tag=0.1\nother");
  }
  // A typed value is one item of the text: one that would make more, or a
  // name that is no tag, is refused before the codec runs.
  const lorq_optval_t smuggled[] = {
      {"tag", LORQ_OPTVAL_TEXT, 0, 0, "1 evil=2", nullptr, nullptr, 0},
      {"bad name", LORQ_OPTVAL_INT, 1, 0, nullptr, nullptr, nullptr, 0},
  };
  for (const lorq_optval_t &v : smuggled) {
    Stream s = mem_with("FA");
    fake.lastopts = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(lorq_image_decode_opts(s.get(), 1, &v, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("error: invalid value for option ") + v.name + ": " + (v.s ? v.s : "1") + "\n");
    EXPECT_EQ(fake.lastopts, "untouched");
  }
  EXPECT_STREQ(lorq_image_optinfo(1, 0, 0)->name, "maxsamples");
  EXPECT_EQ(lorq_image_optinfo(1, 0, 1), nullptr);
  EXPECT_EQ(lorq_image_optinfo(1, 1, 0), nullptr);
}

// An image without components (a MIF file that lists none decodes to one)
// is refused by every encoder with a message, through the registry and at
// the codec's own entry, and nothing is written.
TEST_F(Registry, NoEncoderWritesAnImageWithoutComponents) {
  ASSERT_EQ(lorq_init(), 0);
  Stream in = mem_with("MIF\nend\n");
  Image empty(lorq_image_decode(in.get(), -1, nullptr));
  ASSERT_TRUE(empty);
  ASSERT_EQ(lorq_image_numcmpts(empty.get()), 0);
  std::vector<std::string> names;
  for (int i = 0; i < lorq_image_numfmts; ++i) {
    const lorq_image_fmtinfo_t &f = lorq_image_fmtinfos[i];
    if (!f.ops.encode || (i > 0 && lorq_image_fmtinfos[i - 1].id == f.id)) continue;
    names.push_back(f.name);
    for (bool direct : {false, true}) {
      SCOPED_TRACE(testing::Message() << f.name << (direct ? " entry" : " registry"));
      Stream out(lorq_stream_memopen(nullptr, 0));
      testing::internal::CaptureStderr();
      const int r = direct ? f.ops.encode(empty.get(), out.get(), nullptr)
                           : lorq_image_encode(empty.get(), out.get(), f.id, nullptr);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: cannot write an image without components\n");
      EXPECT_EQ(r, -1);
      EXPECT_EQ(lorqtest::mem_contents(out.get()), "");
    }
  }
  std::vector<std::string> want = {"mif", "pnm", "bmp", "ras", "jp2", "jpc", "jpg", "pgx", "png", "tif", "jph", "jhc"};
#if !LORQ_HAVE_LIBJPEG
  std::erase(want, "jpg");
#endif
#if !LORQ_HAVE_LIBPNG
  std::erase(want, "png");
#endif
#if !LORQ_HAVE_LIBTIFF
  std::erase(want, "tif");
#endif
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(Registry, DecodeAttachesProfileForStandardSpaces) {
  // A trial profile decides whether the test can run at all, and it is destroyed at once because
  // the test needs no more than the answer.
  lorq_cmprof_t *probe = lorq_cmprof_createfromclrspc(LORQ_CLRSPC_SRGB);
  if (!probe) GTEST_SKIP() << "colour profiles cannot be created yet";
  lorq_cmprof_destroy(probe);
  add_fakes();
  fake.clrspc = LORQ_CLRSPC_SRGB;
  Stream s = mem_with("FA");
  Image img(lorq_image_decode(s.get(), -1, nullptr));
  ASSERT_TRUE(img);
  EXPECT_NE(lorq_image_cmprof(img.get()), nullptr);
  Image copy(lorq_image_copy(img.get()));
  ASSERT_TRUE(copy);
  EXPECT_NE(lorq_image_cmprof(copy.get()), nullptr);
  // The copy must hold a profile object of its own; with a shared pointer this comparison would
  // fail.
  EXPECT_NE(lorq_image_cmprof(copy.get()), lorq_image_cmprof(img.get()));
}

// Restores the measured resources when a test that fixed them ends.
struct FixedResources {
  FixedResources(uint64_t memory, uint64_t disk) { lorq_image_setresources(memory, disk); }
  ~FixedResources() { lorq_image_setresources(0, 0); }
};

// By default a decode is refused when it needs more memory than is
// available, counting small images' samples, or more temporary file space
// than is free, counting large images' samples; the message says what is
// short and how to raise the limit.  The sample limit still holds.
TEST(ImageLimit, DefaultBoundsMemoryAndTemporaryFiles) {
  FixedResources fixed(100000000, 1000000000);  // 100 MB of memory, 1 GB of disk
  const char *t = std::getenv("TMPDIR");
  const std::string tmp = t && *t ? t : "/tmp";
  const std::string hint = " (raise the limit with the decoder option maxsamples=N or lorq --max-samples N)\n";
  struct Case {
    uint64_t samples, store, work;
    std::string err;
  } cases[] = {
      {1000, 1000, 99000000, ""},
      {1000, 1000, 200000000,
       "error: image too large: decoding it needs about 200.0 MB of memory, more than the 100.0 MB available" + hint},
      // Below the in-memory threshold the samples count as memory.
      {4000000, 16000000, 90000000,
       "error: image too large: decoding it needs about 106.0 MB of memory, more than the 100.0 MB available" + hint},
      // Above it they go to temporary files.
      {500000000, 900000000, 90000000, ""},
      {500000000, 2000000000, 0,
       "error: image too large: its samples need about 2.0 GB of temporary files in " + tmp +
           ", more than the 1.0 GB free there" + hint},
      {5000000000, 5000000000, 0,
       "error: image too large: 5000000000 samples, more than the limit of 4294967296"
       " (raise it with the decoder option maxsamples=N or lorq --max-samples N)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    testing::internal::CaptureStderr();
    const int r = lorq_image_checkneeds(c.samples, c.store, c.work);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(r, c.err.empty() ? 0 : -1);
  }
}

// Every decoder is held to the bound from the header, and a given sample
// limit replaces it: a 64 x 48 colour image (9216 bytes of samples) with
// 5 kB of memory available fails, and decodes with maxsamples=9216.
TEST(ImageLimit, EveryDecoderHonoursTheMemoryBound) {
  ASSERT_EQ(lorq_init(), 0);
  Image img = lorqtest::make_image(3, 64, 48, 8, 0, LORQ_CLRSPC_SRGB, 7);
  std::string skipped;
  for (const char *fmt : {"pnm", "bmp", "ras", "mif", "png", "jpg", "tif", "jpc", "jp2"}) {
    SCOPED_TRACE(fmt);
    if (!lorqtest::codec_built(fmt)) {
      skipped += std::string(" ") + fmt;
      continue;
    }
    Stream out(lorq_stream_memopen(nullptr, 0));
    ASSERT_EQ(lorq_image_encode(img.get(), out.get(), lorq_image_strtofmt(fmt), nullptr), 0);
    const std::string data = lorqtest::mem_contents(out.get());
    auto decode = [&](const char *opts, std::string *err) {
      Stream in(lorq_stream_memopen(nullptr, 0));
      lorq_stream_write(in.get(), data.data(), static_cast<int>(data.size()));
      lorq_stream_rewind(in.get());
      testing::internal::CaptureStderr();
      Image im(lorq_image_decode(in.get(), -1, opts));
      *err = testing::internal::GetCapturedStderr();
      return im;
    };
    std::string err;
    {
      FixedResources fixed(5000, 1000000000);
      EXPECT_FALSE(decode(nullptr, &err));
      EXPECT_EQ(err.rfind("error: image too large: decoding it needs about ", 0), 0u) << err;
      EXPECT_NE(err.find(" of memory, more than the 5.0 kB available (raise the limit with the decoder option"
                         " maxsamples=N or lorq --max-samples N)\n"),
                std::string::npos)
          << err;
      Image im = decode("maxsamples=9216", &err);
      ASSERT_TRUE(im) << err;
      EXPECT_EQ(lorq_image_numcmpts(im.get()), 3);
    }
    EXPECT_TRUE(decode(nullptr, &err)) << err;
  }
  if (!skipped.empty()) GTEST_SKIP() << "formats whose codec is built without its library skipped:" << skipped;
}

// A JPEG 2000 decode counts the coefficients of its largest tile, four
// bytes a sample: a header announcing one tile of 60000 x 60000 samples
// needs about 14.4 GB, while a small area of it needs little.
TEST(ImageLimit, CodeStreamsCountTheirLargestTile) {
  LORQ_REQUIRE_CODEC("jpc");
  ASSERT_EQ(lorq_init(), 0);
  Image img = lorqtest::make_image(1, 64, 64, 8, 0, LORQ_CLRSPC_SGRAY, 3);
  Stream out(lorq_stream_memopen(nullptr, 0));
  ASSERT_EQ(lorq_image_encode(img.get(), out.get(), lorq_image_strtofmt("jpc"), nullptr), 0);
  std::string data = lorqtest::mem_contents(out.get());
  for (int off : {8, 12, 24, 28})  // Xsiz, Ysiz, XTsiz, YTsiz
    for (int i = 0; i < 4; ++i) data[off + i] = static_cast<char>(60000 >> (24 - 8 * i));
  FixedResources fixed(1000000000, 1000000000000);  // 1 GB of memory, 1 TB of disk
  for (const char *opts : {static_cast<const char *>(nullptr), "area=0,0,64,64"}) {
    SCOPED_TRACE(opts ? opts : "whole image");
    Stream in(lorq_stream_memopen(nullptr, 0));
    lorq_stream_write(in.get(), data.data(), static_cast<int>(data.size()));
    lorq_stream_rewind(in.get());
    testing::internal::CaptureStderr();
    Image im(lorq_image_decode(in.get(), -1, opts));
    const std::string err = testing::internal::GetCapturedStderr();
    if (!opts) {
      EXPECT_EQ(err.rfind("error: image too large: decoding it needs about 14.4 GB of memory, more than the 1.0 GB"
                          " available",
                          0),
                0u)
          << err;
    } else {
      EXPECT_EQ(err.find("image too large"), std::string::npos) << err;
    }
  }
}

// ---------------------------------------------------------------------------
// The codecs' published options

// A value each kind of option takes, typed and as text.
struct OptValue {
  lorq_optval_t val;
  std::string text;
};

OptValue sample_value(const lorq_optinfo_t *o) {
  static const long long area[] = {0, 0, 8, 8};
  lorq_optval_t v{};
  v.name = o->name;
  switch (o->kind) {
    case LORQ_OPTKIND_FLAG: v.kind = LORQ_OPTVAL_NONE; return {v, o->name};
    case LORQ_OPTKIND_INT:
      v.kind = LORQ_OPTVAL_INT;
      v.i = o->lo;
      return {v, std::string(o->name) + "=" + std::to_string(o->lo)};
    case LORQ_OPTKIND_REAL:
      v.kind = LORQ_OPTVAL_INT;
      v.i = o->lo;
      return {v, std::string(o->name) + "=" + std::to_string(o->lo)};
    case LORQ_OPTKIND_RATE:
    case LORQ_OPTKIND_RATES:
      v.kind = LORQ_OPTVAL_REAL;
      v.r = 0.5;
      return {v, std::string(o->name) + "=0.5"};
    case LORQ_OPTKIND_CHOICE: {
      int last = 0;
      while (o->choices[last + 1]) ++last;
      v.kind = LORQ_OPTVAL_TEXT;
      v.s = o->choices[last];
      return {v, std::string(o->name) + "=" + o->choices[last]};
    }
    case LORQ_OPTKIND_AREA:
      v.kind = LORQ_OPTVAL_INTS;
      v.ints = area;
      v.n = 4;
      return {v, std::string(o->name) + "=0,0,8,8"};
  }
  ADD_FAILURE() << o->name;
  return {v, ""};
}

std::vector<const lorq_optinfo_t *> published(int fmt, int enc) {
  std::vector<const lorq_optinfo_t *> rows;
  for (int i = 0; const lorq_optinfo_t *o = lorq_image_optinfo(fmt, enc, i); ++i) rows.push_back(o);
  return rows;
}

// Each format lists its options; every decoder takes the sample limit; JP2
// takes the options of its code stream; what the codecs pass between
// themselves is not listed.
TEST(CodecOptions, PublishedTables) {
  ASSERT_EQ(lorq_init(), 0);
  const int jp2 = lorq_image_strtofmt("jp2"), jpc = lorq_image_strtofmt("jpc");
  EXPECT_EQ(published(jp2, 0), published(jpc, 0));
  EXPECT_EQ(published(jp2, 1), published(jpc, 1));
  for (int fmt = 0; lorq_image_fmttostr(fmt); ++fmt) {
    const auto dec = published(fmt, 0);
    ASSERT_FALSE(dec.empty());
    EXPECT_STREQ(dec[0]->name, "maxsamples");
    EXPECT_EQ(dec[0]->kind, LORQ_OPTKIND_INT);
    EXPECT_EQ(dec[0]->lo, 1);
    for (int enc = 0; enc < 2; ++enc) {
      std::vector<std::string> names;
      for (const lorq_optinfo_t *o : published(fmt, enc)) {
        names.push_back(o->name);
        EXPECT_NE(o->name[0], '_') << o->name;
        EXPECT_GE(o->kind, LORQ_OPTKIND_FLAG);
        EXPECT_LE(o->kind, LORQ_OPTKIND_AREA);
        EXPECT_EQ(o->kind == LORQ_OPTKIND_CHOICE, o->choices != nullptr) << o->name;
        if (o->kind == LORQ_OPTKIND_INT || o->kind == LORQ_OPTKIND_AREA) {
          EXPECT_LE(o->lo, o->hi) << o->name;
        }
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << lorq_image_fmttostr(fmt);
    }
  }
  EXPECT_EQ(lorq_image_optinfo(-1, 0, 0), nullptr);
  EXPECT_EQ(lorq_image_optinfo(jpc, 1, -1), nullptr);
  EXPECT_EQ(published(lorq_image_strtofmt("bmp"), 1).size(), 0u);
  // The JPEG-2000 encoder's names, in their published order, start so.
  const auto enc = published(jpc, 1);
  ASSERT_GE(enc.size(), 5u);
  EXPECT_STREQ(enc[0]->name, "rate");
  EXPECT_STREQ(enc[2]->name, "mode");
  EXPECT_STREQ(enc[4]->name, "prg");
  EXPECT_STREQ(enc[4]->choices[2], "rpcl");
}

// Every published option is taken by its codec (neither unknown nor a bad
// value at its published smallest value), and the typed value gives the
// same result, bytes and messages as its text.
TEST(CodecOptions, EveryPublishedOptionIsTakenAndTypedEqualsText) {
  ASSERT_EQ(lorq_init(), 0);
  Image image(lorqtest::make_image(3, 24, 16, 8, 0, LORQ_CLRSPC_SRGB, 5));
  ASSERT_TRUE(image);
  size_t tried = 0;
  for (int fmt = 0; lorq_image_fmttostr(fmt); ++fmt) {
    const std::string name = lorq_image_fmttostr(fmt);
    if (!lorqtest::codec_built(name)) continue;
    std::string coded;
    {
      Stream s(lorq_stream_memopen(nullptr, 0));
      testing::internal::CaptureStderr();
      const int r = lorq_image_encode(image.get(), s.get(), fmt, nullptr);
      testing::internal::GetCapturedStderr();
      if (r) continue;  // a format that cannot hold the image (MIF components, PGX of one)
      coded = lorqtest::mem_contents(s.get());
    }
    for (const lorq_optinfo_t *o : published(fmt, 1)) {
      const OptValue v = sample_value(o);
      ++tried;
      std::string out[2], err[2];
      int ret[2];
      for (int typed = 0; typed < 2; ++typed) {
        Stream s(lorq_stream_memopen(nullptr, 0));
        testing::internal::CaptureStderr();
        ret[typed] = typed ? lorq_image_encode_opts(image.get(), s.get(), fmt, &v.val, 1)
                           : lorq_image_encode(image.get(), s.get(), fmt, v.text.c_str());
        err[typed] = testing::internal::GetCapturedStderr();
        out[typed] = lorqtest::mem_contents(s.get());
      }
      EXPECT_EQ(err[0].find("ignoring invalid option"), std::string::npos) << v.text << ": " << err[0];
      EXPECT_EQ(err[0].find("invalid value for option"), std::string::npos) << v.text << ": " << err[0];
      EXPECT_EQ(ret[0], ret[1]) << name << " " << v.text;
      EXPECT_EQ(err[0], err[1]) << name << " " << v.text;
      EXPECT_TRUE(out[0] == out[1]) << name << " " << v.text;
    }
    for (const lorq_optinfo_t *o : published(fmt, 0)) {
      const OptValue v = sample_value(o);
      Image img[2];
      std::string err[2];
      for (int typed = 0; typed < 2; ++typed) {
        Stream s(lorq_stream_memopen(nullptr, 0));
        lorq_stream_write(s.get(), coded.data(), static_cast<int>(coded.size()));
        lorq_stream_rewind(s.get());
        testing::internal::CaptureStderr();
        img[typed].reset(typed ? lorq_image_decode_opts(s.get(), fmt, &v.val, 1)
                               : lorq_image_decode(s.get(), fmt, v.text.c_str()));
        err[typed] = testing::internal::GetCapturedStderr();
      }
      EXPECT_EQ(err[0].find("ignoring invalid option"), std::string::npos) << v.text << ": " << err[0];
      EXPECT_EQ(err[0].find("invalid value for option"), std::string::npos) << v.text << ": " << err[0];
      EXPECT_EQ(err[0], err[1]) << name << " " << v.text;
      ASSERT_EQ(!img[0], !img[1]) << name << " " << v.text;
      if (!img[0]) continue;
      ASSERT_EQ(lorq_image_numcmpts(img[0].get()), lorq_image_numcmpts(img[1].get()));
      for (int c = 0; c < lorq_image_numcmpts(img[0].get()); ++c)
        EXPECT_EQ(lorqtest::cmpt_samples(img[0].get(), c), lorqtest::cmpt_samples(img[1].get(), c)) << v.text;
    }
  }
  EXPECT_GE(tried, 2 * published(lorq_image_strtofmt("jpc"), 1).size() + 1);  // JP2, JPEG-2000, PNM at least
}

// ht given typed to the JP2 encoder makes the JPH file the jph format
// writes (also from text), and a typed 0 leaves it out: a JP2 file of MQ
// code blocks; jhc is jpc with ht.
TEST(CodecOptions, TypedHtMakesJph) {
  ASSERT_EQ(lorq_init(), 0);
  Image image(lorqtest::make_image(3, 40, 30, 8, 0, LORQ_CLRSPC_SRGB, 9));
  ASSERT_TRUE(image);
  auto code = [&](const char *fmt, const lorq_optval_t *vals, size_t n, const char *text) {
    Stream s(lorq_stream_memopen(nullptr, 0));
    const int f = lorq_image_strtofmt(fmt);
    const int r = vals ? lorq_image_encode_opts(image.get(), s.get(), f, vals, n)
                       : lorq_image_encode(image.get(), s.get(), f, text);
    return r ? std::string() : lorqtest::mem_contents(s.get());
  };
  const lorq_optval_t on[] = {{"ht", LORQ_OPTVAL_NONE, 0, 0, nullptr, nullptr, nullptr, 0},
                              {"mode", LORQ_OPTVAL_TEXT, 0, 0, "real", nullptr, nullptr, 0},
                              {"rate", LORQ_OPTVAL_REAL, 0, 0.3, nullptr, nullptr, nullptr, 0}};
  const lorq_optval_t off[] = {{"ht", LORQ_OPTVAL_INT, 0, 0, nullptr, nullptr, nullptr, 0}};
  const std::string jph = code("jph", nullptr, 0, "mode=real rate=0.3");
  ASSERT_GT(jph.size(), 32u);
  EXPECT_EQ(jph.substr(16, 8), "ftypjph ");
  EXPECT_TRUE(code("jp2", on, 3, nullptr) == jph);
  EXPECT_TRUE(code("jp2", nullptr, 0, "ht mode=real rate=0.3") == jph);
  EXPECT_TRUE(code("jph", on + 1, 2, nullptr) == jph);
  const std::string jp2 = code("jp2", off, 1, nullptr);
  EXPECT_EQ(jp2.substr(16, 8), "ftypjp2 ");
  EXPECT_TRUE(jp2 == code("jp2", nullptr, 0, nullptr));
  EXPECT_TRUE(code("jhc", on + 1, 2, nullptr) == code("jpc", on, 3, nullptr));
  EXPECT_TRUE(code("jhc", on + 1, 2, nullptr) != code("jpc", on + 1, 2, nullptr));
}

// Several options at once, typed and as text, code and decode alike; an
// unknown or badly typed value warns or fails as its text would.
TEST(CodecOptions, TypedListsMatchTheirText) {
  ASSERT_EQ(lorq_init(), 0);
  Image image(lorqtest::make_image(3, 40, 30, 8, 0, LORQ_CLRSPC_SRGB, 9));
  ASSERT_TRUE(image);
  const int jp2 = lorq_image_strtofmt("jp2");
  const double lyrs[] = {0.1, 0.2};
  const long long area[] = {3, 5, 31, 27};
  const lorq_optval_t enc[] = {
      {"rate", LORQ_OPTVAL_REAL, 0, 0.5, nullptr, nullptr, nullptr, 0},
      {"ilyrrates", LORQ_OPTVAL_REALS, 0, 0, nullptr, nullptr, lyrs, 2},
      {"mode", LORQ_OPTVAL_TEXT, 0, 0, "REAL", nullptr, nullptr, 0},
      {"prg", LORQ_OPTVAL_TEXT, 0, 0, "Rpcl", nullptr, nullptr, 0},
      {"numrlvls", LORQ_OPTVAL_INT, 3, 0, nullptr, nullptr, nullptr, 0},
      {"sop", LORQ_OPTVAL_NONE, 0, 0, nullptr, nullptr, nullptr, 0},
      {"eph", LORQ_OPTVAL_INT, 0, 0, nullptr, nullptr, nullptr, 0},  // left out
      {"bogus", LORQ_OPTVAL_INT, 1, 0, nullptr, nullptr, nullptr, 0},
  };
  const char *enctext = "rate=0.5 ilyrrates=0.1,0.2 mode=real prg=rpcl numrlvls=3 sop bogus=1";
  std::string coded[2], err[2];
  for (int typed = 0; typed < 2; ++typed) {
    Stream s(lorq_stream_memopen(nullptr, 0));
    testing::internal::CaptureStderr();
    EXPECT_EQ(typed ? lorq_image_encode_opts(image.get(), s.get(), jp2, enc, std::size(enc))
                    : lorq_image_encode(image.get(), s.get(), jp2, enctext),
              0);
    err[typed] = testing::internal::GetCapturedStderr();
    coded[typed] = lorqtest::mem_contents(s.get());
  }
  EXPECT_EQ(err[0], "warning: ignoring invalid option bogus\n");
  EXPECT_EQ(err[1], err[0]);
  EXPECT_TRUE(coded[0] == coded[1]);
  EXPECT_NE(coded[0].find("\xff\x91"), std::string::npos);  // SOP

  const lorq_optval_t dec[] = {
      {"area", LORQ_OPTVAL_INTS, 0, 0, nullptr, area, nullptr, 4},
      {"reduce", LORQ_OPTVAL_INT, 1, 0, nullptr, nullptr, nullptr, 0},
      {"maxlyrs", LORQ_OPTVAL_TEXT, 0, 0, "1", nullptr, nullptr, 0},
      {"maxsamples", LORQ_OPTVAL_INT, 1000, 0, nullptr, nullptr, nullptr, 0},
  };
  Image part[2];
  for (int typed = 0; typed < 2; ++typed) {
    Stream s(lorq_stream_memopen(nullptr, 0));
    lorq_stream_write(s.get(), coded[0].data(), static_cast<int>(coded[0].size()));
    lorq_stream_rewind(s.get());
    part[typed].reset(typed ? lorq_image_decode_opts(s.get(), -1, dec, std::size(dec))
                            : lorq_image_decode(s.get(), -1, "area=3,5,31,27 reduce=1 maxlyrs=1 maxsamples=1000"));
    ASSERT_TRUE(part[typed]);
  }
  EXPECT_EQ(lorq_image_width(part[0].get()), 14);
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(lorqtest::cmpt_samples(part[0].get(), c), lorqtest::cmpt_samples(part[1].get(), c));

  // The sample limit given typed holds for the codec as its text does.
  const lorq_optval_t few = {"maxsamples", LORQ_OPTVAL_INT, 10, 0, nullptr, nullptr, nullptr, 0};
  const lorq_optval_t badtype = {"reduce", LORQ_OPTVAL_REAL, 0, 1.5, nullptr, nullptr, nullptr, 0};
  for (const lorq_optval_t *v : {&few, &badtype}) {
    Stream s(lorq_stream_memopen(nullptr, 0));
    lorq_stream_write(s.get(), coded[0].data(), static_cast<int>(coded[0].size()));
    lorq_stream_rewind(s.get());
    testing::internal::CaptureStderr();
    EXPECT_EQ(lorq_image_decode_opts(s.get(), jp2, v, 1), nullptr) << v->name;
    const std::string e = testing::internal::GetCapturedStderr();
    if (v == &badtype) {
      EXPECT_NE(e.find("error: invalid value for option reduce: 1.5\n"), std::string::npos) << e;
    }
  }
}

}  // namespace
