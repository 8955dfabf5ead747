// Buffered streams: putback, memory growth, seeking, limits, the text helpers,
// the behaviour of the file and standard-library back ends, and the direct
// access to the memory and the file behind a stream.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/lorq_streambe.h"
#include "base/lorq_streamdirect.h"
#include "lorq/lorq_stream.h"
#include "testsupport.h"

namespace {

// Closes a stream at the end of a test; `release` hands it back for an
// explicit close whose result is checked.
struct StreamGuard {
  lorq_stream_t *s;
  explicit StreamGuard(lorq_stream_t *st) : s(st) {}
  ~StreamGuard() {
    if (s) lorq_stream_close(s);
  }
  lorq_stream_t *release() {
    lorq_stream_t *t = s;
    s = nullptr;
    return t;
  }
  operator lorq_stream_t *() const { return s; }
};

lorq_stream_memobj_t *memobj(lorq_stream_t *s) { return static_cast<lorq_stream_memobj_t *>(s->obj_); }

std::string mem_contents(lorq_stream_t *s) {
  auto *m = memobj(s);
  return std::string(reinterpret_cast<char *>(m->buf_), m->len_);
}

std::vector<unsigned char> pattern(int n) {
  std::vector<unsigned char> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xff);
  return v;
}

TEST(StreamPutback, ReverseOrderRestoresBytes) {
  char data[] = "WXYZ-rest";
  StreamGuard s(lorq_stream_memopen(data, 9));
  ASSERT_TRUE(s.s);
  int got[4];
  for (int &c : got) c = lorq_stream_getc(s);
  for (int i = 3; i >= 0; --i) ASSERT_EQ(lorq_stream_ungetc(s, got[i]), 0);
  EXPECT_EQ(lorq_stream_getrwcount(s), 0);
  char again[5] = {};
  ASSERT_EQ(lorq_stream_read(s, again, 4), 4);
  EXPECT_STREQ(again, "WXYZ");
}

TEST(StreamPutback, SeventeenAfterOneReadThenFull) {
  char data[] = "abc";
  StreamGuard s(lorq_stream_memopen(data, 3));
  ASSERT_EQ(lorq_stream_getc(s), 'a');
  for (int i = 0; i < 17; ++i) ASSERT_EQ(lorq_stream_ungetc(s, 'A' + i), 0) << i;
  EXPECT_EQ(lorq_stream_ungetc(s, 'z'), -1);
  // The bytes come back last-in first-out, then the rest of the data.
  for (int i = 16; i >= 0; --i) ASSERT_EQ(lorq_stream_getc(s), 'A' + i);
  EXPECT_EQ(lorq_stream_getc(s), 'b');
}

TEST(StreamPutback, ClearsEndOfFile) {
  char data[] = "q";
  StreamGuard s(lorq_stream_memopen(data, 1));
  EXPECT_EQ(lorq_stream_getc(s), 'q');
  EXPECT_EQ(lorq_stream_getc(s), -1);
  EXPECT_TRUE(lorq_stream_eof(s));
  EXPECT_EQ(lorq_stream_ungetc(s, 'r'), 0);
  EXPECT_FALSE(lorq_stream_eof(s));
  EXPECT_EQ(lorq_stream_peekc(s), 'r');
  EXPECT_EQ(lorq_stream_getc(s), 'r');
}

TEST(StreamMemory, GrowableDoublesAndKeepsData) {
  StreamGuard s(lorq_stream_memopen(nullptr, 0));
  ASSERT_TRUE(s.s);
  EXPECT_EQ(memobj(s)->bufsize_, 1024);
  auto data = pattern(5000);
  int expect[] = {1024, 2048, 4096, 8192};
  int written = 0, step = 0;
  for (int upto : {1000, 1025, 3000, 5000}) {
    ASSERT_EQ(lorq_stream_write(s, data.data() + written, upto - written), upto - written);
    written = upto;
    ASSERT_EQ(lorq_stream_flush(s), 0);
    EXPECT_EQ(memobj(s)->bufsize_, expect[step++]);
  }
  EXPECT_EQ(mem_contents(s), std::string(data.begin(), data.end()));
  EXPECT_EQ(lorq_stream_length(s), 5000);
}

TEST(StreamMemory, FixedSizeAcceptsExactlyItsSize) {
  {
    StreamGuard s(lorq_stream_memopen(nullptr, 100));
    EXPECT_EQ(lorq_stream_pad(s, 100, 'x'), 100);
    EXPECT_EQ(lorq_stream_flush(s), 0);
    EXPECT_FALSE(lorq_stream_error(s));
  }
  // One byte too many: the flush is short, the error flag is set and stays,
  // and the close reports the lost byte.
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 100);
  EXPECT_EQ(lorq_stream_pad(s, 101, 'x'), 101);
  EXPECT_EQ(lorq_stream_flush(s), -1);
  EXPECT_TRUE(lorq_stream_error(s));
  EXPECT_EQ(lorq_stream_putc(s, 'y'), -1);
  EXPECT_EQ(lorq_stream_close(s), -1);
}

TEST(StreamMemory, CallerBufferIsDataAndIsNotGrown) {
  char buf[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  StreamGuard s(lorq_stream_memopen(buf, 8));
  EXPECT_EQ(lorq_stream_length(s), 8);
  EXPECT_EQ(lorq_stream_seek(s, 6, SEEK_SET), 6);
  EXPECT_EQ(lorq_stream_puts(s, "ab"), 0);
  EXPECT_EQ(lorq_stream_flush(s), 0);
  EXPECT_EQ(std::string(buf, 8), "123456ab");
  EXPECT_EQ(lorq_stream_putc(s, 'c'), 'c');
  EXPECT_EQ(lorq_stream_flush(s), -1);
  EXPECT_EQ(memobj(s)->buf_, reinterpret_cast<unsigned char *>(buf));
}

TEST(StreamMemory, SeekPastEndZeroFills) {
  StreamGuard s(lorq_stream_memopen(nullptr, 0));
  ASSERT_EQ(lorq_stream_puts(s, "abc"), 0);
  EXPECT_EQ(lorq_stream_seek(s, 10, SEEK_END), 13);
  EXPECT_EQ(lorq_stream_putc(s, 'x'), 'x');
  EXPECT_EQ(lorq_stream_length(s), 14);
  EXPECT_EQ(mem_contents(s), std::string("abc") + std::string(10, '\0') + "x");
}

TEST(StreamMemory, HugeOffsetsFailCleanly) {
  StreamGuard s(lorq_stream_memopen(nullptr, 0));
  EXPECT_EQ(lorq_stream_seek(s, -1, SEEK_SET), -1);
  if (sizeof(long) > sizeof(int)) {
    EXPECT_EQ(lorq_stream_seek(s, static_cast<long>(INT_MAX) + 1, SEEK_SET), -1);
  }
  // A write whose end would not fit in an int fails instead of growing.
  ASSERT_EQ(lorq_stream_seek(s, INT_MAX - 4, SEEK_SET), INT_MAX - 4);
  EXPECT_EQ(lorq_stream_pad(s, 10, 'z'), 10);
  EXPECT_EQ(lorq_stream_flush(s), -1);
  EXPECT_TRUE(lorq_stream_error(s));
  EXPECT_EQ(memobj(s)->bufsize_, 1024);
}

TEST(StreamPosition, SeekClearsEndOfFile) {
  char data[] = "xyz";
  StreamGuard s(lorq_stream_memopen(data, 3));
  EXPECT_EQ(lorq_stream_gobble(s, 5), 3);
  EXPECT_TRUE(lorq_stream_eof(s));
  EXPECT_EQ(lorq_stream_getc(s), -1);
  EXPECT_EQ(lorq_stream_rewind(s), 0);
  EXPECT_FALSE(lorq_stream_eof(s));
  EXPECT_EQ(lorq_stream_getc(s), 'x');
  EXPECT_EQ(lorq_stream_seek(s, 1, SEEK_CUR), 2);
  EXPECT_EQ(lorq_stream_getc(s), 'z');
}

TEST(StreamPosition, TellAccountsForBufferedBytes) {
  std::string path = lorqtest::scratch_path("ten.bin");
  lorqtest::write_file(path, "0123456789");
  StreamGuard s(lorq_stream_fopen(path.c_str(), "r+b"));
  ASSERT_TRUE(s.s);
  EXPECT_EQ(lorq_stream_isseekable(s), 1);
  char three[3];
  ASSERT_EQ(lorq_stream_read(s, three, 3), 3);
  EXPECT_EQ(lorq_stream_tell(s), 3);
  EXPECT_EQ(lorq_stream_seek(s, 2, SEEK_CUR), 5);
  EXPECT_EQ(lorq_stream_getc(s), '5');
  // Pending output counts as well.
  ASSERT_EQ(lorq_stream_seek(s, 0, SEEK_END), 10);
  ASSERT_EQ(lorq_stream_puts(s, "ab"), 0);
  EXPECT_EQ(lorq_stream_tell(s), 12);
  EXPECT_EQ(lorq_stream_length(s), 12);
  EXPECT_EQ(lorq_stream_close(s.release()), 0);
  EXPECT_EQ(lorqtest::read_file(path), "0123456789ab");
}

// The bytes left after the position: known for files and memory (also
// after bytes are put back), -1 for a pipe.
TEST(StreamPosition, RemainingBytes) {
  std::string path = lorqtest::scratch_path("remaining.bin");
  lorqtest::write_file(path, "0123456789");
  StreamGuard f(lorq_stream_fopen(path.c_str(), "rb"));
  ASSERT_TRUE(f.s);
  char buf[16] = "0123456789";
  StreamGuard m(lorq_stream_memopen(buf, 10));
  ASSERT_TRUE(m.s);
  for (lorq_stream_t *s : {f.s, m.s}) {
    EXPECT_EQ(lorq_stream_remaining(s), 10);
    char three[3];
    ASSERT_EQ(lorq_stream_read(s, three, 3), 3);
    EXPECT_EQ(lorq_stream_remaining(s), 7);
    ASSERT_NE(lorq_stream_ungetc(s, '2'), EOF);
    EXPECT_EQ(lorq_stream_remaining(s), 8);
    EXPECT_EQ(lorq_stream_getc(s), '2');  // the position is kept
    ASSERT_EQ(lorq_stream_skip(s, 100), 7);
    EXPECT_EQ(lorq_stream_remaining(s), 0);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  StreamGuard p(lorq_stream_fdopen(fds[0], "rb"));
  ASSERT_TRUE(p.s);
  EXPECT_EQ(lorq_stream_remaining(p), -1);
  EXPECT_EQ(lorq_stream_getc(p), 'a');
}

// The position reported must be the descriptor's, however it got there:
// handed over mid-file, moved by reads, writes and seeks, or by appending.
TEST(StreamPosition, TellFollowsTheDescriptor) {
  std::string path = lorqtest::scratch_path("pos.bin");
  lorqtest::write_file(path, std::string(10000, 'q'));
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
  StreamGuard s(lorq_stream_fdopen(fd, "r+b"));
  ASSERT_TRUE(s.s);
  EXPECT_EQ(lorq_stream_tell(s), 7);
  std::vector<char> buf(9000);
  ASSERT_EQ(lorq_stream_read(s, buf.data(), 9000), 9000);
  EXPECT_EQ(lorq_stream_tell(s), 9007);
  ASSERT_EQ(lorq_stream_seek(s, 100, SEEK_SET), 100);
  ASSERT_EQ(lorq_stream_write(s, buf.data(), 9000), 9000);
  EXPECT_EQ(lorq_stream_tell(s), 9100);
  ASSERT_EQ(lorq_stream_flush(s), 0);
  EXPECT_EQ(lorq_stream_tell(s), 9100);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 9100);
  EXPECT_EQ(lorq_stream_seek(s, -50, SEEK_END), 9950);
  EXPECT_EQ(lorq_stream_close(s.release()), 0);

  fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  StreamGuard a(lorq_stream_fdopen(fd, "ab"));
  ASSERT_TRUE(a.s);
  ASSERT_EQ(lorq_stream_seek(a, 0, SEEK_SET), 0);
  ASSERT_EQ(lorq_stream_puts(a, "tail"), 0);
  ASSERT_EQ(lorq_stream_flush(a), 0);
  EXPECT_EQ(lorq_stream_tell(a), 10004);
  EXPECT_EQ(lorq_stream_close(a.release()), 0);
}

TEST(StreamPosition, ReadWriteLimit) {
  auto data = pattern(50);
  StreamGuard s(lorq_stream_memopen(reinterpret_cast<char *>(data.data()), 50));
  lorq_stream_setrwlimit(s, 20);
  unsigned char buf[50];
  EXPECT_EQ(lorq_stream_read(s, buf, 50), 20);
  EXPECT_EQ(lorq_stream_getc(s), -1);
  EXPECT_FALSE(lorq_stream_eof(s));
  EXPECT_EQ(lorq_stream_getrwcount(s), 20);
  EXPECT_EQ(std::memcmp(buf, data.data(), 20), 0);
  EXPECT_EQ(lorq_stream_setrwcount(s, 0), 20);
  EXPECT_EQ(lorq_stream_getc(s), -1);  // the limit flag is never cleared
}

// Big-endian integers: most significant byte first, the high bits of a
// value wider than the field dropped; a write that passes the write limit
// fails with the bytes before it kept, a read that runs out fails.
TEST(StreamBigEndian, FieldsRoundTripAndFailAtTheLimit) {
  StreamGuard out(lorq_stream_memopen(nullptr, 0));
  lorq_stream_setrwlimit(out, 9);
  EXPECT_EQ(lorq_stream_putuint8(out, 0x1ab), 0);
  EXPECT_EQ(lorq_stream_putuint16(out, 0x1cdef), 0);
  EXPECT_EQ(lorq_stream_putuint32(out, 0x01234567), 0);
  EXPECT_EQ(lorq_stream_putuint32(out, 0x89abcdef), -1);  // room for two bytes
  lorq_stream_flush(out);
  EXPECT_EQ(mem_contents(out), std::string("\xab\xcd\xef\x01\x23\x45\x67\x89\xab", 9));

  std::string data = mem_contents(out);
  StreamGuard in(lorq_stream_memopen(data.data(), static_cast<int>(data.size())));
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  EXPECT_EQ(lorq_stream_getuint8(in, &a), 0);
  EXPECT_EQ(lorq_stream_getuint16(in, &b), 0);
  EXPECT_EQ(lorq_stream_getuint32(in, &c), 0);
  EXPECT_EQ(a, 0xab);
  EXPECT_EQ(b, 0xcdef);
  EXPECT_EQ(c, 0x01234567u);
  EXPECT_EQ(lorq_stream_getuint16(in, nullptr), 0);  // skipped
  EXPECT_EQ(lorq_stream_getuint8(in, &a), -1);
}

// Skipping input: by seeking on files and memory, by reading on pipes; the
// read count advances as if the bytes had been read, put-back bytes are
// taken first, and a skip past the end stops there.
TEST(StreamPosition, SkipSeeksOrReads) {
  const auto data = pattern(100000);
  const std::string path = lorqtest::scratch_path("skip.bin");
  lorqtest::write_file(path, std::string(reinterpret_cast<const char *>(data.data()), data.size()));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(fds[0]);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    std::vector<unsigned char> copy(data);
    StreamGuard s(kind == 0   ? lorq_stream_fopen(path.c_str(), "rb")
                  : kind == 1 ? lorq_stream_memopen(reinterpret_cast<char *>(copy.data()), static_cast<int>(copy.size()))
                              : lorq_stream_fdopen(fds[0], "rb"));
    ASSERT_NE(s.s, nullptr);
    EXPECT_EQ(lorq_stream_getc(s), data[0]);
    EXPECT_EQ(lorq_stream_getc(s), data[1]);
    EXPECT_EQ(lorq_stream_ungetc(s, data[1]), 0);
    EXPECT_EQ(lorq_stream_skip(s, 1), 1);  // the put-back byte
    EXPECT_EQ(lorq_stream_getc(s), data[2]);
    EXPECT_EQ(lorq_stream_skip(s, 50000), 50000);
    EXPECT_EQ(lorq_stream_getrwcount(s), 50003);
    EXPECT_EQ(lorq_stream_getc(s), data[50003]);
    EXPECT_EQ(lorq_stream_skip(s, 0), 0);
    EXPECT_EQ(lorq_stream_skip(s, 60000), 100000 - 50004);
    EXPECT_EQ(lorq_stream_getc(s), -1);
    EXPECT_EQ(lorq_stream_getrwcount(s), 100000);
  }
  waitpid(writer, nullptr, 0);
}

TEST(StreamPosition, WriteLimitKeepsAcceptedBytes) {
  lorq_stream_t *s = lorq_stream_memopen(nullptr, 0);
  lorq_stream_setrwlimit(s, 4);
  EXPECT_EQ(lorq_stream_write(s, "abcdef", 6), 4);
  EXPECT_EQ(lorq_stream_flush(s), 0);
  EXPECT_EQ(mem_contents(s), "abcd");
  EXPECT_EQ(lorq_stream_close(s), 0);
}

// Reads and writes larger than the buffer move straight between the back
// end and the caller: the same bytes in the same order around buffered
// ones, the counts, the limit, putting back and telling as with small ones.
TEST(StreamLarge, TransfersPastTheBufferKeepOrderCountsAndLimits) {
  const auto data = pattern(100000);
  const std::string path = lorqtest::scratch_path("large.bin");
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "file" : "memory");
    StreamGuard s(kind == 0 ? lorq_stream_fopen(path.c_str(), "w+b") : lorq_stream_memopen(nullptr, 0));
    ASSERT_NE(s.s, nullptr);
    // A few buffered bytes, a large block, a few more, a large block.
    ASSERT_EQ(lorq_stream_write(s, data.data(), 5), 5);
    ASSERT_EQ(lorq_stream_write(s, data.data() + 5, 60000), 60000);
    ASSERT_EQ(lorq_stream_write(s, data.data() + 60005, 3), 3);
    ASSERT_EQ(lorq_stream_write(s, data.data() + 60008, 39992), 39992);
    EXPECT_EQ(lorq_stream_getrwcount(s), 100000);
    EXPECT_EQ(lorq_stream_tell(s), 100000);
    ASSERT_EQ(lorq_stream_seek(s, 0, SEEK_SET), 0);

    std::vector<unsigned char> got(100000);
    ASSERT_EQ(lorq_stream_getc(s), data[0]);
    ASSERT_EQ(lorq_stream_read(s, got.data() + 1, 70000), 70000);
    EXPECT_EQ(lorq_stream_tell(s), 70001);
    // Putting back after a large read works as after a refill.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(lorq_stream_ungetc(s, got[70000 - i]), 0) << i;
    EXPECT_EQ(lorq_stream_tell(s), 69985);
    ASSERT_EQ(lorq_stream_read(s, got.data() + 69985, 16), 16);
    // A large read past the end returns what there is and sets the end flag.
    EXPECT_EQ(lorq_stream_read(s, got.data() + 70001, 50000), 29999);
    EXPECT_TRUE(lorq_stream_eof(s));
    EXPECT_FALSE(lorq_stream_error(s));
    got[0] = data[0];
    EXPECT_TRUE(got == data);

    // The read limit stops a large read exactly.
    ASSERT_EQ(lorq_stream_seek(s, 10, SEEK_SET), 10);
    lorq_stream_setrwcount(s, 0);
    lorq_stream_setrwlimit(s, 30000);
    EXPECT_EQ(lorq_stream_read(s, got.data(), 50000), 30000);
    EXPECT_EQ(std::memcmp(got.data(), data.data() + 10, 30000), 0);
    EXPECT_EQ(lorq_stream_getc(s), -1);
    EXPECT_EQ(lorq_stream_close(s.release()), 0);
  }

  // The write limit stops a large write exactly; a fixed memory stream
  // takes what fits and reports the rest as an error.
  StreamGuard lim(lorq_stream_memopen(nullptr, 0));
  lorq_stream_setrwlimit(lim, 40000);
  EXPECT_EQ(lorq_stream_write(lim, data.data(), 3), 3);
  EXPECT_EQ(lorq_stream_write(lim, data.data() + 3, 50000), 39997);
  EXPECT_EQ(lorq_stream_flush(lim), 0);
  EXPECT_EQ(mem_contents(lim), std::string(reinterpret_cast<const char *>(data.data()), 40000));
  StreamGuard fixed(lorq_stream_memopen(nullptr, 30000));
  EXPECT_EQ(lorq_stream_write(fixed, data.data(), 7), 7);
  EXPECT_LT(lorq_stream_write(fixed, data.data() + 7, 50000), 50000);
  EXPECT_TRUE(lorq_stream_error(fixed));
  EXPECT_EQ(memobj(fixed)->len_, 30000);
  EXPECT_EQ(std::memcmp(memobj(fixed)->buf_, data.data(), 30000), 0);
}

// A memory stream of zeros: all of its size is data, it cannot grow.
TEST(StreamMemory, ZeroedStreamHoldsItsSizeInZeros) {
  EXPECT_EQ(lorq_stream_memopen0(0), nullptr);
  StreamGuard s(lorq_stream_memopen0(100000));
  ASSERT_NE(s.s, nullptr);
  EXPECT_EQ(lorq_stream_length(s), 100000);
  std::vector<unsigned char> got(100000, 1);
  EXPECT_EQ(lorq_stream_read(s, got.data(), 100000), 100000);
  EXPECT_EQ(got, std::vector<unsigned char>(100000, 0));
  EXPECT_EQ(lorq_stream_seek(s, 99999, SEEK_SET), 99999);
  EXPECT_EQ(lorq_stream_putc(s, 7), 7);
  EXPECT_EQ(lorq_stream_putc(s, 8), 8);
  EXPECT_NE(lorq_stream_flush(s), 0);  // past the end of a fixed size
  EXPECT_EQ(memobj(s)->buf_[99999], 7);
}

TEST(StreamText, Gets) {
  char data[] = "one\ntwo";
  StreamGuard s(lorq_stream_memopen(data, 7));
  char buf[16];
  strcpy(buf, "junk");
  EXPECT_EQ(lorq_stream_gets(s, buf, 1), buf);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(lorq_stream_getrwcount(s), 0);
  EXPECT_STREQ(lorq_stream_gets(s, buf, 3), "on");
  EXPECT_STREQ(lorq_stream_gets(s, buf, 16), "e\n");
  EXPECT_STREQ(lorq_stream_gets(s, buf, 16), "two");
  EXPECT_STREQ(lorq_stream_gets(s, buf, 16), "");
  EXPECT_TRUE(lorq_stream_eof(s));
}

TEST(StreamText, PrintfCutsLongOutput) {
  StreamGuard s(lorq_stream_memopen(nullptr, 0));
  EXPECT_EQ(lorq_stream_printf(s, "%d-%s", 42, "x"), 4);
  std::string longtext(5000, 'L');
  EXPECT_EQ(lorq_stream_printf(s, "%s", longtext.c_str()), 4095);
  lorq_stream_flush(s);
  EXPECT_EQ(mem_contents(s), "42-x" + std::string(4095, 'L'));
}

TEST(StreamText, CopyCounts) {
  auto data = pattern(20000);
  auto open_in = [&] { return lorq_stream_memopen(reinterpret_cast<char *>(data.data()), 20000); };
  {
    StreamGuard in(open_in()), out(lorq_stream_memopen(nullptr, 0));
    EXPECT_EQ(lorq_stream_copy(out, in, -1), 0);
    lorq_stream_flush(out);
    EXPECT_EQ(mem_contents(out), std::string(data.begin(), data.end()));
  }
  {
    StreamGuard in(open_in()), out(lorq_stream_memopen(nullptr, 0));
    EXPECT_EQ(lorq_stream_copy(out, in, 9000), 0);
    EXPECT_EQ(lorq_stream_getc(in), data[9000]);
    EXPECT_EQ(lorq_stream_copy(out, in, 20000), -1);
  }
  {
    // The output holds 100 bytes; the failure shows once the copy has to
    // empty the output's buffer.
    StreamGuard in(open_in()), out(lorq_stream_memopen(nullptr, 100));
    EXPECT_EQ(lorq_stream_copy(out, in, 9000), -1);
  }
}

// Large writes and copies out of memory skip the stream buffer; the bytes
// must still come out in order after what is buffered, and a copy from a
// memory stream with unflushed writes must see them.
TEST(StreamText, LargeWritesKeepOrder) {
  auto data = pattern(100000);
  StreamGuard f(lorq_stream_tmpfile());
  ASSERT_NE(f.s, nullptr);
  EXPECT_EQ(lorq_stream_write(f, "abc", 3), 3);
  EXPECT_EQ(lorq_stream_write(f, data.data(), 100000), 100000);
  EXPECT_EQ(lorq_stream_tell(f), 100003);
  EXPECT_EQ(lorq_stream_write(f, "yz", 2), 2);
  StreamGuard src(lorq_stream_memopen(nullptr, 0));
  EXPECT_EQ(lorq_stream_write(src, "tail", 4), 4);
  EXPECT_EQ(lorq_stream_copy(f, src, -1), 0);  // nothing read: "tail" is ahead of the position
  ASSERT_EQ(lorq_stream_seek(src, 0, SEEK_SET), 0);
  EXPECT_EQ(lorq_stream_copy(f, src, 4), 0);
  ASSERT_EQ(lorq_stream_seek(f, 0, SEEK_SET), 0);
  std::vector<unsigned char> back(100009);
  EXPECT_EQ(lorq_stream_read(f, back.data(), 100009), 100009);
  EXPECT_EQ(lorq_stream_getc(f), EOF);
  EXPECT_EQ(std::string(back.begin(), back.begin() + 3), "abc");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 3));
  EXPECT_EQ(std::string(back.begin() + 100003, back.end()), "yztail");
}

TEST(StreamText, Display) {
  auto data = pattern(40);
  data[0] = 'A';
  StreamGuard s(lorq_stream_memopen(reinterpret_cast<char *>(data.data()), 40));
  char *text = nullptr;
  size_t size = 0;
  FILE *fp = open_memstream(&text, &size);
  EXPECT_EQ(lorq_stream_display(s, fp, 40), 0);
  EXPECT_EQ(lorq_stream_display(s, fp, 1), -1);  // data ended
  fclose(fp);
  std::string out(text, size);
  free(text);
  // Line at 0 and the last partial line at 32; the one at 16 is skipped.
  std::string l0 = "00000000:";
  for (int i = 0; i < 16; ++i) {
    char h[8];
    snprintf(h, sizeof h, " %02x", data[i]);
    l0 += h;
  }
  l0 += " ";
  for (int i = 0; i < 16; ++i) l0 += isprint(data[i]) ? static_cast<char>(data[i]) : ' ';
  std::string l1 = "00000020:";
  for (int i = 32; i < 40; ++i) {
    char h[8];
    snprintf(h, sizeof h, " %02x", data[i]);
    l1 += h;
  }
  l1 += " " + std::string(8 * 3, ' ');
  for (int i = 32; i < 40; ++i) l1 += isprint(data[i]) ? static_cast<char>(data[i]) : ' ';
  EXPECT_EQ(out, l0 + "\n" + l1 + "\n");
}

TEST(StreamModes, ReadOnlyAndMixedUseRefuseWrites) {
  std::string path = lorqtest::scratch_path("ro.txt");
  lorqtest::write_file(path, "abc");
  EXPECT_EQ(lorq_stream_fopen(lorqtest::scratch_path("missing").c_str(), "rb"), nullptr);
  lorq_stream_t *s = lorq_stream_fopen(path.c_str(), "rb");
  ASSERT_TRUE(s);
  EXPECT_EQ(lorq_stream_putc(s, 'X'), -1);
  EXPECT_FALSE(lorq_stream_error(s));
  EXPECT_EQ(lorq_stream_getc(s), 'a');
  // Writing into a buffer of read data is refused and leaves the data alone.
  EXPECT_EQ(lorq_stream_putc(s, 'Y'), -1);
  EXPECT_EQ(lorq_stream_getc(s), 'b');
  EXPECT_EQ(lorq_stream_close(s), 0);
  EXPECT_EQ(lorqtest::read_file(path), "abc");

  // "w" truncates; a write-only stream cannot be read.
  s = lorq_stream_fopen(path.c_str(), "wb");
  ASSERT_TRUE(s);
  EXPECT_EQ(lorq_stream_getc(s), -1);
  EXPECT_FALSE(lorq_stream_eof(s));
  EXPECT_EQ(lorq_stream_puts(s, "new"), 0);
  EXPECT_EQ(lorq_stream_close(s), 0);
  EXPECT_EQ(lorqtest::read_file(path), "new");

  // "a" appends, creating the file if needed.
  s = lorq_stream_fopen(path.c_str(), "ab");
  ASSERT_TRUE(s);
  EXPECT_EQ(lorq_stream_puts(s, "+more"), 0);
  EXPECT_EQ(lorq_stream_close(s), 0);
  EXPECT_EQ(lorqtest::read_file(path), "new+more");
}

TEST(StreamFile, CloseReportsFailedPendingWrite) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not available";
  lorq_stream_t *s = lorq_stream_fopen("/dev/full", "wb");
  ASSERT_TRUE(s);
  EXPECT_EQ(lorq_stream_puts(s, "lost"), 0);  // still buffered
  errno = 0;
  EXPECT_EQ(lorq_stream_close(s), -1);
  EXPECT_EQ(errno, ENOSPC);
}

// A failing back end leaves its reason with the stream, through the
// buffered and the direct paths alike; the end of the data and a full
// memory buffer are no system errors.
TEST(StreamFile, FailuresKeepTheSystemsReason) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not available";
  const std::string big(3 * LORQ_STREAM_BUFSIZE, 'x');
  for (int direct : {0, 1}) {
    SCOPED_TRACE(direct ? "direct write" : "buffered write");
    StreamGuard s(lorq_stream_fopen("/dev/full", "wb"));
    ASSERT_TRUE(s.s);
    EXPECT_EQ(lorq_stream_syserr(s.s), 0);
    if (direct) {
      EXPECT_LT(lorq_stream_write(s.s, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    } else {
      EXPECT_EQ(lorq_stream_puts(s.s, "x"), 0);
      EXPECT_EQ(lorq_stream_flush(s.s), -1);
    }
    EXPECT_TRUE(lorq_stream_error(s.s));
    EXPECT_EQ(lorq_stream_syserr(s.s), ENOSPC);
  }
  char buf[2 * LORQ_STREAM_BUFSIZE];
  for (int direct : {0, 1}) {
    SCOPED_TRACE(direct ? "direct read" : "buffered read");
    StreamGuard s(lorq_stream_fopen("/tmp", "rb"));  // a directory opens, but cannot be read
    ASSERT_TRUE(s.s);
    if (direct) {
      EXPECT_EQ(lorq_stream_read(s.s, buf, sizeof buf), 0);
    } else {
      EXPECT_EQ(lorq_stream_getc(s.s), -1);
    }
    EXPECT_EQ(lorq_stream_syserr(s.s), EISDIR);
  }

  errno = 0;
  EXPECT_EQ(lorq_stream_fopen("/nonexistent/file", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  StreamGuard empty(lorq_stream_memopen(nullptr, 0));
  EXPECT_EQ(lorq_stream_getc(empty.s), -1);
  EXPECT_FALSE(lorq_stream_error(empty.s));
  EXPECT_EQ(lorq_stream_syserr(empty.s), 0);
  char fixed[4];
  StreamGuard full(lorq_stream_memopen(fixed, sizeof fixed));
  errno = EINTR;  // a stale number is not taken for the reason
  lorq_stream_pad(full.s, 100, 'a');
  lorq_stream_flush(full.s);
  EXPECT_TRUE(lorq_stream_error(full.s));
  EXPECT_EQ(lorq_stream_syserr(full.s), 0);
}

// The directory of a temporary file: $TMPDIR where it is a usable
// directory, /tmp otherwise.  The file is anonymous: its link reads
// "<path> (deleted)" and the path no longer exists.  Other processes may
// create temporary files at the same time, so only this stream's own file
// is looked at.
TEST(StreamFile, TmpfileIsAnonymousAndRoundTrips) {
  const char *saved = std::getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  const std::string dir = lorqtest::scratch_path("tmpdir");
  mkdir(dir.c_str(), 0700);
  const std::string trailing = dir + "//";
  struct Case {
    const char *tmpdir;  // null: unset
    std::string where;   // the directory expected
  } cases[] = {
      {nullptr, "/tmp"}, {"", "/tmp"}, {dir.c_str(), dir}, {trailing.c_str(), dir}, {"/nonexistent/dir", "/tmp"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    if (c.tmpdir)
      setenv("TMPDIR", c.tmpdir, 1);
    else
      unsetenv("TMPDIR");
    StreamGuard t(lorq_stream_tmpfile());
    ASSERT_TRUE(t.s);
    auto *f = static_cast<lorq_stream_fileobj_t *>(t.s->obj_);
    EXPECT_EQ(f->flags & LORQ_STREAM_FILEOBJ_DELONCLOSE, 0);
    char link[4096] = {};
    std::string fdpath = "/proc/self/fd/" + std::to_string(f->fd);
    ASSERT_GT(readlink(fdpath.c_str(), link, sizeof link - 1), 0);
    std::string target = link;
    const std::string suffix = " (deleted)";
    ASSERT_GT(target.size(), suffix.size()) << target;
    ASSERT_EQ(target.substr(target.size() - suffix.size()), suffix) << target;
    std::string path = target.substr(0, target.size() - suffix.size());
    EXPECT_EQ(path.rfind(c.where + "/lorq.", 0), 0u) << path;
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << path;
  }
  if (saved)
    setenv("TMPDIR", keep.c_str(), 1);
  else
    unsetenv("TMPDIR");

  StreamGuard s(lorq_stream_tmpfile());
  ASSERT_TRUE(s.s);
  // Data crossing several buffer refills, written and read in odd pieces.
  auto data = pattern(30011);
  for (int off = 0; off < 30011;) {
    int n = std::min(1237, 30011 - off);
    if (off % 3 == 0) {
      ASSERT_EQ(lorq_stream_putc(s, data[off]), data[off]);
      ++off;
      continue;
    }
    ASSERT_EQ(lorq_stream_write(s, data.data() + off, n), n);
    off += n;
  }
  EXPECT_EQ(lorq_stream_length(s), 30011);
  ASSERT_EQ(lorq_stream_rewind(s), 0);
  std::vector<unsigned char> back(30011);
  int got = 0;
  while (got < 30011) {
    if (got % 5 == 0) {
      back[got++] = static_cast<unsigned char>(lorq_stream_getc(s));
      continue;
    }
    int n = lorq_stream_read(s, back.data() + got, std::min(999, 30011 - got));
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(back, data);
  EXPECT_EQ(lorq_stream_getc(s), -1);
  EXPECT_TRUE(lorq_stream_eof(s));
  EXPECT_EQ(lorq_stream_close(s.release()), 0);
}

TEST(StreamFile, PipeIsNotSeekable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "pq", 2), 2);
  close(fds[1]);
  StreamGuard s(lorq_stream_fdopen(fds[0], "rb"));
  EXPECT_EQ(lorq_stream_isseekable(s), 0);
  EXPECT_EQ(lorq_stream_tell(s), -1);
  EXPECT_EQ(lorq_stream_getc(s), 'p');
  EXPECT_EQ(lorq_stream_getc(s), 'q');
  EXPECT_EQ(lorq_stream_getc(s), -1);
  EXPECT_TRUE(lorq_stream_eof(s));
}

TEST(StreamFile, StandardLibraryHandle) {
  FILE *fp = std::tmpfile();
  ASSERT_TRUE(fp);
  StreamGuard s(lorq_stream_freopen("unused", "w+b", fp));
  EXPECT_EQ(lorq_stream_isseekable(s), 0);
  EXPECT_EQ(lorq_stream_printf(s, "value=%d\n", 7), 8);
  EXPECT_EQ(lorq_stream_tell(s), 8);
  EXPECT_EQ(lorq_stream_seek(s, 6, SEEK_SET), 6);
  EXPECT_EQ(lorq_stream_getc(s), '7');
  EXPECT_EQ(lorq_stream_length(s), 8);
  EXPECT_EQ(lorq_stream_getc(s), '\n');
  EXPECT_EQ(lorq_stream_getc(s), -1);
}

// The memory view shows what the back end holds: bytes still in the
// stream's buffer only after a flush, and the memory where it is after it
// has grown. A memory stream has no positioned transfers.
TEST(StreamDirect, MemoryViewFollowsTheBackEnd) {
  StreamGuard s(lorq_stream_memopen(nullptr, 0));
  ASSERT_TRUE(s.s);
  unsigned char *buf = nullptr;
  int64_t len = -1;
  ASSERT_EQ(lorq_stream_memview(s, &buf, &len), 0);
  EXPECT_EQ(len, 0);
  ASSERT_EQ(lorq_stream_puts(s, "abc"), 0);
  ASSERT_EQ(lorq_stream_memview(s, &buf, &len), 0);
  EXPECT_EQ(len, 0) << "buffered bytes are not in the view";
  ASSERT_EQ(lorq_stream_flush(s), 0);
  ASSERT_EQ(lorq_stream_memview(s, &buf, &len), 0);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 3), "abc");
  auto big = pattern(100000);
  ASSERT_EQ(lorq_stream_write(s, big.data(), 100000), 100000);
  ASSERT_EQ(lorq_stream_flush(s), 0);
  ASSERT_EQ(lorq_stream_memview(s, &buf, &len), 0);
  ASSERT_EQ(len, 100003);
  EXPECT_EQ(buf, memobj(s)->buf_);
  EXPECT_EQ(std::memcmp(buf + 3, big.data(), big.size()), 0);
  // The view writes through: the stream reads what was put there.
  buf[1] = 'X';
  ASSERT_EQ(lorq_stream_seek(s, 1, SEEK_SET), 1);
  EXPECT_EQ(lorq_stream_getc(s), 'X');

  EXPECT_FALSE(lorq_stream_haspio(s));
  unsigned char b[2] = {'-', '-'};
  EXPECT_EQ(lorq_stream_pread(s, b, 2, 0), -1);
  EXPECT_EQ(lorq_stream_pwrite(s, b, 2, 0), -1);
  EXPECT_EQ(b[0], '-');
  EXPECT_EQ(memobj(s)->buf_[0], 'a');
}

// Positioned transfers move exactly the bytes asked for at the offset
// asked for, and leave the stream's position, buffer and counts alone.
TEST(StreamDirect, FilePositionedTransfers) {
  const std::string path = lorqtest::scratch_path("pio.bin");
  const auto data = pattern(70000);
  lorqtest::write_file(path, std::string(data.begin(), data.end()));
  StreamGuard s(lorq_stream_fopen(path.c_str(), "r+b"));
  ASSERT_TRUE(s.s);
  unsigned char *mem = nullptr;
  int64_t len = 0;
  EXPECT_EQ(lorq_stream_memview(s, &mem, &len), -1);
  EXPECT_EQ(mem, nullptr);
  ASSERT_TRUE(lorq_stream_haspio(s));
  ASSERT_EQ(lorq_stream_getc(s), data[0]);  // the buffer holds read-ahead
  const long rw = lorq_stream_getrwcount(s);

  std::vector<unsigned char> got(5000);
  ASSERT_EQ(lorq_stream_pread(s, got.data(), got.size(), 60000), 0);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 60000));
  const std::vector<unsigned char> put(3000, 0xa5);
  ASSERT_EQ(lorq_stream_pwrite(s, put.data(), put.size(), 10000), 0);
  ASSERT_EQ(lorq_stream_pread(s, got.data(), 3000, 10000), 0);
  EXPECT_TRUE(std::equal(put.begin(), put.end(), got.begin()));
  // Past the end of the file, and before its start, nothing is read.
  EXPECT_EQ(lorq_stream_pread(s, got.data(), 10, 69995), -1);
  EXPECT_EQ(lorq_stream_pread(s, got.data(), 10, -1), -1);
  EXPECT_EQ(lorq_stream_pread(s, got.data(), 0, 70000), 0);

  EXPECT_EQ(lorq_stream_tell(s), 1);
  EXPECT_EQ(lorq_stream_getrwcount(s), rw);
  EXPECT_EQ(lorq_stream_getc(s), data[1]);
  EXPECT_FALSE(lorq_stream_error(s));
  EXPECT_EQ(lorq_stream_close(s.release()), 0);
  const std::string after = lorqtest::read_file(path);
  ASSERT_EQ(after.size(), data.size());
  EXPECT_EQ(static_cast<unsigned char>(after[10000]), 0xa5);
  EXPECT_EQ(static_cast<unsigned char>(after[12999]), 0xa5);
  EXPECT_EQ(static_cast<unsigned char>(after[13000]), data[13000]);
}

// Streams whose writes go to the end of the file (opened to append, or
// handed a descriptor with O_APPEND) and streams over a standard-library
// handle refuse positioned transfers and leave the file as it was.
TEST(StreamDirect, AppendingAndOtherStreamsRefusePositionedTransfers) {
  const std::string path = lorqtest::scratch_path("pio-append.bin");
  lorqtest::write_file(path, "0123456789");
  struct Case {
    const char *name;
    std::function<lorq_stream_t *()> open;
  } cases[] = {
      {"fopen ab", [&] { return lorq_stream_fopen(path.c_str(), "ab"); }},
      {"fdopen O_APPEND",
       [&] {
         const int fd = open(path.c_str(), O_RDWR | O_APPEND);
         return fd < 0 ? nullptr : lorq_stream_fdopen(fd, "r+b");
       }},
      {"standard-library handle",
       [] {
         FILE *fp = std::tmpfile();
         return fp ? lorq_stream_freopen("unused", "w+b", fp) : nullptr;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StreamGuard s(c.open());
    ASSERT_TRUE(s.s);
    EXPECT_FALSE(lorq_stream_haspio(s));
    unsigned char *mem = nullptr;
    int64_t len = 0;
    EXPECT_EQ(lorq_stream_memview(s, &mem, &len), -1);
    unsigned char b[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(lorq_stream_pwrite(s, b, 4, 2), -1);
    EXPECT_EQ(lorq_stream_pread(s, b, 4, 0), -1);
    EXPECT_EQ(b[0], 'w');
  }
  EXPECT_EQ(lorqtest::read_file(path), "0123456789");
}

}  // namespace
