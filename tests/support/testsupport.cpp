/*
 * Runs programs, moves samples between images and plain containers, and turns codec calls into
 * values a test can compare. The decode and encode wrappers open a stream, capture standard error
 * just around the codec call, and hand back the image or the bytes. run_program drives a child
 * process through its own pipes, whereas run_shell leaves the piping to popen. The scratch
 * functions share one directory, created at first use and removed at exit. Failures come back as
 * values such as -1, a null image or an empty string, in several helpers along with a recorded
 * gtest failure.
 */
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lorq/lorq_seq.h"

namespace lorqtest {

std::string program_path(const std::string &prog) { return std::string(LORQ_BIN_DIR) + "/" + prog; }

// One poll loop feeds the input and collects both outputs at the same time. Writing all input
// first, or reading one output to its end before the other, could leave parent and child each
// waiting on a full pipe.
RunResult run_program(const std::string &prog, const std::vector<std::string> &args,
                      const std::string &input) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return r;
  // A program that exits without reading its input would otherwise kill the test process with
  // SIGPIPE; now the write fails and the loop closes the pipe. The setting stays in force for the
  // whole process and is inherited by the child.
  signal(SIGPIPE, SIG_IGN);
  // The arguments are built before the fork: the child of a process with
  // threads (the codec's worker pool) may only call async-signal-safe
  // functions, as another thread may hold the allocator's lock.
  std::vector<std::string> words;
  words.push_back(prog);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // argv points into the strings of words, so words must not grow or change from here until execv.
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string path = program_path(prog);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A copy of in[1] left open in the child would keep it from ever seeing the end of its own
    // input.
    close(in[0]); close(in[1]); close(out[0]); close(out[1]); close(err[0]); close(err[1]);
    execv(path.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise remove the scratch directory or print text twice. A program that cannot be started
    // shows up as status 127.
    _exit(127);
  }
  // While the parent held the write ends of the outputs, read would never return 0 and the loop
  // below would not end.
  close(in[0]); close(out[1]); close(err[1]);
  // A writable pipe may have room for just part of the input; a blocking write would then stall
  // the loop while the child waits to have its output read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) { close(in[1]); in[1] = -1; }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open || in[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    // Positions in fds for this round, -1 for a pipe already closed, as the array is packed anew
    // each time.
    int io = -1, ie = -1, ii = -1;
    if (out_open) { fds[n] = {out[0], POLLIN, 0}; io = n++; }
    if (err_open) { fds[n] = {err[0], POLLIN, 0}; ie = n++; }
    if (in[1] >= 0) { fds[n] = {in[1], POLLOUT, 0}; ii = n++; }
    if (poll(fds, n, -1) < 0) break;
    // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
    // that returns 0 is what marks it as finished.
    if (io >= 0 && fds[io].revents) {
      ssize_t k = read(out[0], buf, sizeof buf);
      if (k <= 0) out_open = false; else r.out.append(buf, k);
    }
    if (ie >= 0 && fds[ie].revents) {
      ssize_t k = read(err[0], buf, sizeof buf);
      if (k <= 0) err_open = false; else r.err.append(buf, k);
    }
    if (ii >= 0 && fds[ii].revents) {
      ssize_t k = write(in[1], input.data() + written, input.size() - written);
      if (k > 0) written += k;
      if (k < 0 || written == input.size()) { close(in[1]); in[1] = -1; }
    }
  }
  close(out[0]); close(err[0]);
  int st = 0;
  struct rusage ru {};
  // wait4 rather than waitpid, because it also gives the resource usage of this one child, the
  // source of maxrss_kb.
  wait4(pid, &st, 0, &ru);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.maxrss_kb = ru.ru_maxrss;
  return r;
}

std::string testdata(const std::string &rel) {
  std::string p = std::string(LORQ_TESTDATA_DIR) + "/" + rel;
  return std::filesystem::exists(p) ? p : std::string();
}

namespace {
struct Scratch {
  std::string dir;
  Scratch() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lorqtest.XXXXXX";
    const char *d = mkdtemp(tmpl);
    dir = d ? d : "/tmp";
  }
  ~Scratch() {
    std::error_code ec;
    // /tmp itself is the fallback when no directory could be made and must not be deleted. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    if (dir != "/tmp") std::filesystem::remove_all(dir, ec);
  }
};
Scratch &scratch() {
  static Scratch s;
  return s;
}
}  // namespace

std::string scratch_dir() { return scratch().dir; }
std::string scratch_path(const std::string &name) { return scratch().dir + "/" + name; }

// A file that cannot be opened reads as an empty string, with no failure recorded.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool have_tool(const std::string &name) {
  std::string cmd = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool codec_built(const std::string &fmt) {
  struct optional_codec {
    const char *fmt;
    bool built;
  };
  static constexpr optional_codec codecs[] = {
#ifdef LORQ_HAVE_LIBJPEG
      {"jpg", true},
#else
      {"jpg", false},
#endif
#ifdef LORQ_HAVE_LIBPNG
      {"png", true},
#else
      {"png", false},
#endif
#ifdef LORQ_HAVE_LIBTIFF
      {"tif", true},
#else
      {"tif", false},
#endif
  };
  // Formats outside the table do not depend on an optional library here and fall through to true.
  for (const optional_codec &c : codecs)
    if (fmt == c.fmt) return c.built;
  return true;
}

int run_shell(const std::string &cmd, std::string *out) {
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[65536];
  size_t k;
  // Output is read to the end even when the caller does not want it, so that the command cannot
  // block on a full pipe.
  while ((k = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, k);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The stream must come from lorq_stream_memopen, as its object is taken to be a
// lorq_stream_memobj_t. Without the flush, bytes still in the stream's buffer would be absent.
std::string mem_contents(lorq_stream_t *s) {
  lorq_stream_flush(s);
  auto *m = static_cast<lorq_stream_memobj_t *>(s->obj_);
  return std::string(reinterpret_cast<char *>(m->buf_), static_cast<size_t>(m->len_));
}

ImagePtr decode_with(lorq_image_t *(*decode)(lorq_stream_t *, const char *), const std::string &data,
                     std::string *err, const char *opts, bool pipe) {
  // A writable copy for the memory stream; it also has to outlive the writer thread, which holds a
  // reference to it.
  std::string copy = data;
  std::thread writer;
  lorq_stream_t *s = nullptr;
  if (pipe) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so larger data written from this thread would block before
    // the decoder had begun to read.
    writer = std::thread([fd = fds[1], &copy] {
      for (size_t done = 0; done < copy.size();) {
        const ssize_t n = ::write(fd, copy.data() + done, copy.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    s = lorq_stream_fdopen(fds[0], "rb");
  } else {
    s = lorq_stream_memopen(copy.data(), static_cast<int>(copy.size()));
  }
  EXPECT_NE(s, nullptr);
  if (!s) {
    // Destroying a thread that is still joinable ends the process, so this early return joins as
    // well.
    if (writer.joinable()) writer.join();
    return nullptr;
  }
  testing::internal::CaptureStderr();
  lorq_image_t *im = decode(s, opts);
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  // The rest of a pipe is drained so that the writer ends.
  if (pipe) while (lorq_stream_getc(s) != EOF) {}
  lorq_stream_close(s);
  if (writer.joinable()) writer.join();
  return ImagePtr(im);
}

// *out is filled even when the encoder fails, and must not be null; err may be.
int encode_with(int (*encode)(lorq_image_t *, lorq_stream_t *, const char *), lorq_image_t *image,
                const char *opts, std::string *out, std::string *err) {
  StreamPtr s(lorq_stream_memopen(nullptr, 0));
  EXPECT_NE(s, nullptr);
  if (!s) return -1;
  testing::internal::CaptureStderr();
  int r = encode(image, s.get(), opts);
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  *out = mem_contents(s.get());
  return r;
}

ImagePtr decode_file(const std::string &path, int fmt, std::string *err) {
  StreamPtr s(lorq_stream_fopen(path.c_str(), "rb"));
  EXPECT_NE(s, nullptr) << path;
  if (!s) return nullptr;
  testing::internal::CaptureStderr();
  ImagePtr im(lorq_image_decode(s.get(), fmt, nullptr));
  std::string e = testing::internal::GetCapturedStderr();
  if (err) *err = e;
  return im;
}

ImagePtr make_image(int numcmpts, int w, int h, int prec, int sgnd, lorq_clrspc_t clrspc, unsigned seed) {
  std::vector<lorq_image_cmptparm_t> parms(numcmpts, lorq_image_cmptparm_t{0, 0, 1, 1, w, h, prec, sgnd});
  ImagePtr im(lorq_image_create(numcmpts, parms.data(), clrspc));
  EXPECT_NE(im, nullptr);
  if (!im) return im;
  std::mt19937 rng(seed);
  // At 8 bits the range is -128 to 127 signed and 0 to 255 unsigned. The 64-bit arithmetic keeps 1
  // << prec valid for 32-bit samples.
  const int64_t lo = sgnd ? -(int64_t{1} << (prec - 1)) : 0;
  const int64_t hi = sgnd ? (int64_t{1} << (prec - 1)) - 1 : (int64_t{1} << prec) - 1;
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  lorq_matrix_t *m = lorq_matrix_create(h, w);
  for (int c = 0; c < numcmpts; ++c) {
    lorq_image_setcmpttype(im.get(), c, c);
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) lorq_matrix_set(m, i, j, static_cast<lorq_seqent_t>(dist(rng)));
    // The extremes are set after the random fill, which would overwrite them otherwise.
    lorq_matrix_set(m, 0, 0, static_cast<lorq_seqent_t>(lo));
    if (w > 1) lorq_matrix_set(m, 0, 1, static_cast<lorq_seqent_t>(hi));
    EXPECT_EQ(lorq_image_writecmpt(im.get(), c, 0, 0, w, h, m), 0);
  }
  lorq_matrix_destroy(m);
  return im;
}

std::vector<long> cmpt_samples(lorq_image_t *image, int cmptno) {
  const int w = lorq_image_cmptwidth(image, cmptno), h = lorq_image_cmptheight(image, cmptno);
  lorq_matrix_t *m = lorq_matrix_create(h, w);
  EXPECT_EQ(lorq_image_readcmpt(image, cmptno, 0, 0, w, h, m), 0);
  std::vector<long> v;
  v.reserve(static_cast<size_t>(w) * h);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) v.push_back(lorq_matrix_get(m, i, j));
  lorq_matrix_destroy(m);
  return v;
}

std::string printed(const std::function<void(FILE *)> &print) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  print(f);
  // open_memstream settles buf and len when the stream is flushed or closed, so the string is
  // built after fclose; the buffer is then the caller's to free.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

std::string imagemagick(const std::string &tool) { return "/usr/bin/" + tool; }

bool have_imagemagick(const std::string &tool) { return access(imagemagick(tool).c_str(), X_OK) == 0; }

std::string interleaved(lorq_image_t *image, const std::vector<int> &cmpts, int depth) {
  std::vector<std::vector<long>> v;
  std::vector<int> precs;
  for (int c : cmpts) {
    v.push_back(cmpt_samples(image, c));
    precs.push_back(lorq_image_cmptprec(image, c));
  }
  std::string s;
  if (v.empty()) return s;
  const uint64_t max = (uint64_t{1} << depth) - 1;
  for (size_t i = 0; i < v[0].size(); ++i) {
    for (size_t k = 0; k < v.size(); ++k) {
      const uint64_t from = (uint64_t{1} << precs[k]) - 1;
      // Scaling with rounding: a 5-bit 3 brought to 8 bits is (3 * 255 + 15) / 31 = 25. The cast
      // to 32 bits keeps a sample that reads as negative from being sign-extended to 64. The loops
      // take their length from the first component, so the components must be alike in size.
      const uint64_t x = (static_cast<uint64_t>(static_cast<uint32_t>(v[k][i])) * max + from / 2) / from;
      if (depth == 16) s.push_back(static_cast<char>(x >> 8));
      s.push_back(static_cast<char>(x));
    }
  }
  return s;
}

std::string imagemagick_raw(const std::string &path, const std::string &map, int depth, int *status, bool asstored) {
  std::string out;
  const std::string space = map.compare(0, 4, "gray") == 0 ? "gray" : "sRGB";
  // -set relabels the colour space without converting samples, which is what keeps the stored
  // values.
  const std::string set = asstored ? " -set colorspace " + space : "";
  const int st = run_shell(imagemagick("convert") + " '" + path + "'" + set + " -endian MSB -depth " +
                               std::to_string(depth) + " " + map + ":- 2>/dev/null",
                           &out);
  if (status) *status = st;
  return out;
}

// Unlike cmpt_samples, a failed read gives an empty list and records no gtest failure; compare
// then reports the largest peak for it.
std::vector<int32_t> samples(lorq_image_t *im, int c) {
  const int w = lorq_image_cmptwidth(im, c);
  const int h = lorq_image_cmptheight(im, c);
  lorq_matrix_t *m = lorq_matrix_create(h, w);
  std::vector<int32_t> v;
  if (m && lorq_image_readcmpt(im, c, 0, 0, w, h, m) == 0) {
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) v.push_back(lorq_matrix_get(m, i, j));
  }
  lorq_matrix_destroy(m);
  return v;
}

Diff compare(const std::vector<int32_t> &a, const std::vector<int32_t> &b) {
  Diff d;
  if (a.size() != b.size() || a.empty()) {
    d.peak = INT64_MAX;
    return d;
  }
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Widened before subtracting, as two 32-bit samples can differ by more than 32 bits hold. For
    // {3, 5} against {1, 6} the errors 2 and -1 give a peak of 2 and an mse of 2.5.
    const int64_t e = static_cast<int64_t>(a[i]) - b[i];
    d.peak = std::max(d.peak, e < 0 ? -e : e);
    sum += static_cast<double>(e) * static_cast<double>(e);
  }
  d.mse = sum / static_cast<double>(a.size());
  return d;
}

// Empty fields between separators are kept, but a trailing separator adds none: "a,,b," gives "a",
// "" and "b", and an empty string gives no field.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

}  // namespace lorqtest
