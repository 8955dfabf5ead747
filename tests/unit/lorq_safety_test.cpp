// The programs on bad input and bad requests: outputs that survive a failed
// run, option values that are checked, the limit on the size of a decoded
// image, and code streams that use tools this decoder lacks.

#include <dirent.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

using lorqtest::run_program;

const std::string SAMPLE = std::string(LORQ_SOURCE_DIR) + "/sample/bretagne-160.ppm";

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names in a directory, so that a test can see that nothing was left over.
std::vector<std::string> listdir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory per case.
std::string freshdir(const std::string &name) {
  const std::string dir = lorqtest::scratch_path(name);
  mkdir(dir.c_str(), 0755);
  return dir;
}

// A failing run, whether decoding, encoding or the options fail, leaves an
// existing output byte for byte as it was, and creates none where there was
// none; no temporary file is left behind.
TEST(LorqOutput, FailedRunsKeepTheOutput) {
  const std::string garbage = lorqtest::scratch_path("garbage.jp2");
  lorqtest::write_file(garbage, "this is not a JPEG 2000 file");
  const std::string truncated = lorqtest::scratch_path("truncated.jpc");
  ASSERT_EQ(run_program("lorq", {"-f", SAMPLE, "-F", truncated}).status, 0);
  const std::string cs = lorqtest::read_file(truncated);
  lorqtest::write_file(truncated, cs.substr(0, cs.size() / 2));
  struct Case {
    const char *what;
    std::vector<std::string> args;  // the output file is appended
  } cases[] = {
      {"the input cannot be decoded", {"-f", garbage, "-T", "pnm"}},
      {"the input is truncated", {"-f", truncated, "-T", "pnm"}},
      {"the encoder refuses the image", {"-f", SAMPLE, "-T", "pgx"}},
      {"an encoder option is invalid", {"-f", SAMPLE, "-T", "jpc", "-O", "rate=abc"}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = freshdir("keep" + std::to_string(n++));
    const std::string out = dir + "/photo.ppm";
    const std::string before = "the user's photograph";
    lorqtest::write_file(out, before);
    chmod(out.c_str(), 0640);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-F", out});
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lorqtest::read_file(out), before);
    EXPECT_EQ(listdir(dir), std::vector<std::string>{"photo.ppm"});

    // No output file existed: none appears.
    ASSERT_EQ(unlink(out.c_str()), 0);
    r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listdir(dir), std::vector<std::string>{});
  }
}

// A successful run replaces the file, keeping its permissions, or creates
// it with those of a new file; the target of a symbolic link is replaced,
// not the link, and devices are written in place.
TEST(LorqOutput, SuccessfulRunsReplaceTheOutput) {
  const std::string dir = freshdir("replace");
  const std::string out = dir + "/photo.pgm";
  lorqtest::write_file(out, "old");
  chmod(out.c_str(), 0640);
  auto r = run_program("lorq", {"-f", SAMPLE, "-F", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lorqtest::read_file(out), lorqtest::read_file(SAMPLE));
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string fresh = dir + "/new.ppm";
  r = run_program("lorq", {"-f", SAMPLE, "-F", fresh});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(lorqtest::read_file(fresh) == lorqtest::read_file(SAMPLE));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

  const std::string link = dir + "/link.ppm";
  ASSERT_EQ(symlink("photo.pgm", link.c_str()), 0);
  lorqtest::write_file(out, "old");
  r = run_program("lorq", {"-f", SAMPLE, "-F", link});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat lst;
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(lorqtest::read_file(out), lorqtest::read_file(SAMPLE));

  r = run_program("lorq", {"-f", SAMPLE, "-F", "/dev/null", "-T", "pnm"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"link.ppm", "new.ppm", "photo.pgm"}));
}

TEST(LorqOutput, DifferenceImageKeptOnFailure) {
  const std::string dir = freshdir("diff");
  const std::string grey = dir + "/grey.pgm";
  lorqtest::write_file(grey, std::string("P5\n160 120\n255\n") + std::string(160 * 120, '\x40'));
  const std::string diff = dir + "/diff.ppm";
  lorqtest::write_file(diff, "previous difference");
  // Component counts differ: the comparison fails before the image is made.
  auto r = run_program("lorqdiff", {"-f", SAMPLE, "-F", grey, "-d", diff});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lorqtest::read_file(diff), "previous difference");
  r = run_program("lorqdiff", {"-f", grey, "-F", grey, "-d", diff});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lorqtest::read_file(diff).substr(0, 2), "P6");
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"diff.ppm", "grey.pgm"}));
}

// Where renaming a new file over the output would go wrong, the output is
// overwritten in place: hard links then see the new contents.  The new
// contents may be shorter or longer than the old; a failed run still leaves
// the file as it was.
TEST(LorqOutput, HardLinksSeeTheNewContents) {
  const std::string dir = freshdir("hardlinks");
  const std::string out = dir + "/photo.ppm", other = dir + "/other-name.ppm";
  const std::string image = lorqtest::read_file(SAMPLE);
  for (const std::string &before : {std::string("short"), std::string(2 * image.size(), 'x')}) {
    SCOPED_TRACE(before.size());
    lorqtest::write_file(out, before);
    unlink(other.c_str());
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    struct stat st0, st1;
    ASSERT_EQ(stat(out.c_str(), &st0), 0);

    auto r = run_program("lorq", {"-f", SAMPLE, "-T", "pgx", "-F", out});  // refused by the encoder
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(lorqtest::read_file(other) == before) << "the old contents changed";

    r = run_program("lorq", {"-f", SAMPLE, "-F", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lorqtest::read_file(other) == image) << "the other link kept the old contents";
    EXPECT_TRUE(lorqtest::read_file(out) == image);
    ASSERT_EQ(stat(out.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_ino, st0.st_ino);
    EXPECT_EQ(st1.st_nlink, 2u);
    EXPECT_EQ(listdir(dir), (std::vector<std::string>{"other-name.ppm", "photo.ppm"}));
  }
}

// A full disk while a hard-linked output is copied over: the space is found
// missing before the first byte is overwritten, so the file stays as it
// was; with room enough it is overwritten.  A small file system of its own
// (tmpfs in a private mount namespace) needs root and unshare.
TEST(LorqOutput, FullDiskLeavesTheOutputAsItWas) {
  if (geteuid() != 0 || !lorqtest::have_tool("unshare"))
    GTEST_SKIP() << "needs root and unshare to mount a small file system";
  const std::string dir = freshdir("fulldisk");
  const std::string mnt = dir + "/mnt", script = dir + "/run.sh";
  mkdir(mnt.c_str(), 0755);
  // 64 pages: the old file takes 10, the filler 50, leaving 4, where the
  // new contents need 15.
  lorqtest::write_file(script,
                       "cd '" + mnt + "' || exit 2\n"
                       "mount -t tmpfs -o size=256k tmpfs . 2>/dev/null || exit 77\n"
                       "cd '" + mnt + "'\n"
                       "head -c 40000 /dev/zero | tr '\\0' x > photo.ppm && ln photo.ppm link.ppm || exit 2\n"
                       "dd if=/dev/zero of=filler bs=4096 count=50 2>/dev/null\n"
                       "'" + lorqtest::program_path("lorq") + "' -f '" + SAMPLE + "' -F photo.ppm 2> ../full.err\n"
                       "echo $? > ../full.status; cp link.ppm ../full.ppm; ls > ../full.ls\n"
                       "rm filler\n"
                       "'" + lorqtest::program_path("lorq") + "' -f '" + SAMPLE + "' -F photo.ppm 2> ../room.err\n"
                       "echo $? > ../room.status; cp link.ppm ../room.ppm\n");
  const int st = lorqtest::run_shell("unshare -m sh '" + script + "'");
  if (st == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(st, 0);
  EXPECT_EQ(lorqtest::read_file(dir + "/full.status"), "1\n");
  EXPECT_EQ(lorqtest::read_file(dir + "/full.err"), "error: cannot close output image file: No space left on device\n");
  EXPECT_TRUE(lorqtest::read_file(dir + "/full.ppm") == std::string(40000, 'x')) << "the old contents changed";
  EXPECT_EQ(lorqtest::read_file(dir + "/full.ls"), "filler\nlink.ppm\nphoto.ppm\n");
  EXPECT_EQ(lorqtest::read_file(dir + "/room.status"), "0\n");
  EXPECT_EQ(lorqtest::read_file(dir + "/room.err"), "");
  EXPECT_TRUE(lorqtest::read_file(dir + "/room.ppm") == lorqtest::read_file(SAMPLE)) << "not the new contents";
}

// Signals that end the transcoder while it writes remove its temporary
// output file, and the process still ends by that signal; a signal it was
// started with ignored (nohup) stays ignored.  The transcoder waits on an
// input pipe that stays open, with its temporary file already made, until
// the signal comes; exceeding the file size limit raises SIGXFSZ itself.
TEST(LorqOutput, SignalsLeaveNoTemporaryFile) {
  struct Case {
    int sig;          // sent once the temporary file exists; 0: none
    bool ignored;     // the signal is ignored when the program starts
    long fsizelimit;  // RLIMIT_FSIZE in bytes, 0: none
    int killedby;     // the signal that ends the process, 0: it exits with status 1
  } cases[] = {
      {SIGQUIT, false, 0, SIGQUIT}, {SIGTERM, false, 0, SIGTERM}, {SIGINT, false, 0, SIGINT},
      {SIGHUP, true, 0, 0},         {0, false, 20000, SIGXFSZ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << (c.sig ? c.sig : c.killedby));
    const std::string dir = freshdir("signal" + std::to_string(c.sig) + "-" + std::to_string(c.fsizelimit));
    const std::string out = dir + "/out.pnm", prog = lorqtest::program_path("lorq");
    // Without a limit the input is the pipe; with one the sample, whose PNM
    // output exceeds it.
    std::vector<std::string> args = {prog, "-F", out};
    if (c.fsizelimit) args.insert(args.end(), {"-f", SAMPLE});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      const int sig = c.sig ? c.sig : c.killedby;
      signal(sig, c.ignored ? SIG_IGN : SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct rlimit nocore = {0, 0};
      setrlimit(RLIMIT_CORE, &nocore);  // SIGQUIT and SIGXFSZ dump core
      if (c.fsizelimit) {
        struct rlimit fsize = {static_cast<rlim_t>(c.fsizelimit), static_cast<rlim_t>(c.fsizelimit)};
        setrlimit(RLIMIT_FSIZE, &fsize);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[0]);
    if (c.sig) {
      // Wait for the temporary file, then signal.
      for (int i = 0; i < 6000 && listdir(dir).empty(); ++i) usleep(10000);
      ASSERT_EQ(listdir(dir).size(), 1u);
      EXPECT_EQ(listdir(dir)[0].rfind(".out.pnm.", 0), 0u) << listdir(dir)[0];
      kill(pid, c.sig);
    }
    // A signal sent before the pipe closes is acted on before the read
    // returns: an ignored one lets the program go on to find its input
    // empty.
    close(fds[1]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    if (c.killedby) {
      ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
      EXPECT_EQ(WTERMSIG(st), c.killedby);
    } else {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 1);
    }
    EXPECT_EQ(listdir(dir), std::vector<std::string>{}) << "a temporary file was left behind";
  }
}

// A run of `prog` whose permission checks apply: run as is by an ordinary
// user; as root through setpriv as the user nobody.  Standard error comes
// in r.err.
lorqtest::RunResult run_unprivileged(const std::string &prog, const std::vector<std::string> &args) {
  if (geteuid() != 0) return run_program(prog, args);
  std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups '" + lorqtest::program_path(prog) + "'";
  for (const std::string &a : args) cmd += " '" + a + "'";
  lorqtest::RunResult r;
  r.status = lorqtest::run_shell(cmd + " 2>&1 >/dev/null", &r.err);
  return r;
}

// Files the user may not read or write, and a directory the user may not
// write: the messages give the system's reason; a writable file in that
// directory is overwritten in place.
TEST(LorqOutput, PermissionsAreHonoured) {
  const bool root = geteuid() == 0;
  if (root && !lorqtest::have_tool("setpriv")) GTEST_SKIP() << "running as root without setpriv";
  const std::string dir = freshdir("perm");
  chmod(lorqtest::scratch_dir().c_str(), 0755);  // nobody must reach the files
  if (root && run_unprivileged("lorqstat", {"-f", SAMPLE}).status != 0)
    GTEST_SKIP() << "the programs or the sample image cannot be reached by the user nobody";
  const std::string unreadable = dir + "/secret.ppm", readonly = dir + "/readonly.ppm",
                    writable = dir + "/writable.ppm", fresh = dir + "/new.ppm";
  lorqtest::write_file(unreadable, lorqtest::read_file(SAMPLE));
  lorqtest::write_file(readonly, "read-only");
  lorqtest::write_file(writable, "old");
  chmod(unreadable.c_str(), root ? 0600 : 0);
  chmod(readonly.c_str(), 0444);
  // The directory is not writable for the user; the file is.
  if (root) {
    ASSERT_EQ(chown(writable.c_str(), 65534, 65534), 0);
  } else {
    chmod(dir.c_str(), 0555);
  }
  struct stat st0, st1;
  ASSERT_EQ(stat(writable.c_str(), &st0), 0);

  const std::string denied = ": Permission denied\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-f", unreadable, "-T", "pnm"}, "error: cannot open input image file " + unreadable + denied},
      {{"-f", SAMPLE, "-F", readonly}, "error: cannot open output image file " + readonly + denied},
      {{"-f", SAMPLE, "-F", fresh}, "error: cannot open output image file " + fresh + denied},
      {{"-f", SAMPLE, "-F", writable}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    lorqtest::RunResult r = run_unprivileged("lorq", c.args);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.err);
  }
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(lorqtest::read_file(readonly), "read-only");
  EXPECT_TRUE(lorqtest::read_file(writable) == lorqtest::read_file(SAMPLE)) << "not overwritten";
  ASSERT_EQ(stat(writable.c_str(), &st1), 0);
  EXPECT_EQ(st1.st_ino, st0.st_ino);
  EXPECT_EQ(listdir(dir), (std::vector<std::string>{"readonly.ppm", "secret.ppm", "writable.ppm"}));
}

// Failures of the system are reported with its reason, by every program.
TEST(LorqMessages, SystemErrorsNameTheirCause) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not available";
  const std::string dir = freshdir("syserr");
  const std::string missing = dir + "/missing.ppm", empty = dir + "/empty.ppm";
  lorqtest::write_file(empty, "");
  const std::string full = ": No space left on device\n", none = ": No such file or directory\n",
                    isdir = ": Is a directory\n", nodata = ": input is empty\n";
  struct Case {
    const char *prog;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"lorq", {"-f", SAMPLE, "-F", "/dev/full", "-T", "pnm"}, "error: cannot write output image file /dev/full" + full},
      {"lorq", {"-f", SAMPLE, "-F", "/dev/full", "-T", "jp2"}, "error: cannot write output image file /dev/full" + full},
      {"lorq", {"-f", SAMPLE, "-T", "jpc"}, "error: cannot write standard output" + full},  // below: to /dev/full
      {"lorq", {"-f", missing, "-T", "pnm"}, "error: cannot open input image file " + missing + none},
      {"lorq", {"-f", dir, "-T", "pnm"}, "error: cannot read input image file " + dir + isdir},
      {"lorq", {"-f", empty, "-T", "pnm"}, "error: cannot read input image file " + empty + nodata},
      {"lorq", {"-f", empty, "-t", "pnm", "-T", "pnm"}, "error: cannot read input image file " + empty + nodata},
      {"lorq", {"-T", "pnm"}, "error: cannot read standard input" + nodata},
      {"lorqstat", {"-f", missing}, "error: cannot open input image file " + missing + none},
      {"lorqstat", {"-f", dir}, "error: cannot read input image file " + dir + isdir},
      {"lorqstat", {}, "error: cannot read standard input" + nodata},
      {"lorqdiff", {"-f", SAMPLE, "-F", missing}, "error: cannot open " + missing + none},
      {"lorqdiff", {"-f", dir, "-F", SAMPLE}, "error: cannot read " + dir + isdir},
      {"lorqdiff", {"-f", SAMPLE, "-F", empty}, "error: cannot read " + empty + nodata},
      {"lorqdiff", {"-f", SAMPLE, "-F", SAMPLE, "-d", "/dev/full"},
       "error: cannot write /dev/full" + full + "error: cannot save\n"},
  };
  for (const Case &c : cases) {
    std::string desc = c.prog;
    for (const std::string &a : c.args) desc += " " + a;
    SCOPED_TRACE(desc);
    lorqtest::RunResult r;
    if (c.args.size() == 4 && c.args[3] == "jpc") {
      // Standard output on the full device.
      std::string cmd = "'" + lorqtest::program_path(c.prog) + "'";
      for (const std::string &a : c.args) cmd += " '" + a + "'";
      r.status = lorqtest::run_shell(cmd + " 2>&1 >/dev/full", &r.err);
    } else {
      r = run_program(c.prog, c.args);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// A decode that runs out of memory says so.  A 8192 x 4096 grey code
// stream of a few hundred bytes needs 128 MB for its tile; the process may
// have 100 MB of address space (the sample limit raised out of the way).
TEST(LorqMessages, OutOfMemoryIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the memory limit of this test allows";
#else
  const std::string dir = freshdir("oom"), pgm = dir + "/big.pgm", jpc = dir + "/big.jpc";
  lorqtest::write_file(pgm, "P5\n8192 4096\n255\n" + std::string(8192 * 4096, 'M'));
  ASSERT_EQ(run_program("lorq", {"-f", pgm, "-F", jpc, "-O", "threads=1"}).status, 0);
  unlink(pgm.c_str());
  std::string err;
  const int st = lorqtest::run_shell("ulimit -v 100000 && '" + lorqtest::program_path("lorq") + "' -f '" + jpc +
                                         "' -T pnm -o threads=1 --max-samples 100000000 2>&1 >/dev/null",
                                     &err);
  EXPECT_EQ(st, 1);
  EXPECT_EQ(err, "error: out of memory\nerror: cannot load image data\n");
#endif
}

// An image without components (a MIF header that lists none) is refused by
// every program with a message.
TEST(LorqMessages, ImagesWithoutComponentsAreRefused) {
  const std::string dir = freshdir("nocmpts");
  const std::string none = dir + "/none.mif", out = dir + "/out.jp2";
  lorqtest::write_file(none, "MIF\nend\n");
  struct Case {
    const char *prog;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"lorq", {"-f", none, "-T", "pnm"}, "error: input image has no components\n"},
      {"lorq", {"-f", none, "-F", out}, "error: input image has no components\n"},
      {"lorq", {"-f", none, "-T", "mif", "--cmptno", "0"}, "error: input image has no components\n"},
      {"lorqstat", {"-f", none}, "error: image has no components\n"},
      {"lorqdiff", {"-f", none, "-F", none, "-m", "psnr"}, "error: original image has no components\n"},
      {"lorqdiff", {"-f", SAMPLE, "-F", none}, "error: reconstructed image has no components\n"},
  };
  for (const Case &c : cases) {
    std::string desc = c.prog;
    for (const std::string &a : c.args) desc += " " + a;
    SCOPED_TRACE(desc);
    auto r = run_program(c.prog, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(listdir(dir), std::vector<std::string>{"none.mif"});
}

// Option values that are not numbers, not finite or out of range are errors
// naming the option and the value; nothing is written.
TEST(LorqOptions, NonsenseValuesAreErrors) {
  const std::string jpc = lorqtest::scratch_path("values.jpc");
  ASSERT_EQ(run_program("lorq", {"-f", SAMPLE, "-F", jpc}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line printed
  } cases[] = {
      {{"-f", SAMPLE, "-T", "jpc", "-O", "rate=abc"}, "error: invalid value for option rate: abc\n"},
      {{"-f", SAMPLE, "-T", "jpc", "-O", "rate=nan"}, "error: invalid value for option rate: nan\n"},
      {{"-f", SAMPLE, "-T", "jpc", "-O", "rate=-5B"}, "error: invalid value for option rate: -5B\n"},
      {{"-f", SAMPLE, "-T", "jp2", "-O", "tilewidth=-5"}, "error: invalid value for option tilewidth: -5\n"},
      {{"-f", SAMPLE, "-T", "jp2", "-O", "tilewidth=99999999999"},
       "error: invalid value for option tilewidth: 99999999999\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxlyrs=-1"}, "error: invalid value for option maxlyrs: -1\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxlyrs=abc"}, "error: invalid value for option maxlyrs: abc\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxpkts=-1"}, "error: invalid value for option maxpkts: -1\n"},
      {{"-f", jpc, "-T", "pnm", "-o", "maxsamples=0"}, "error: invalid value for option maxsamples: 0\n"},
      {{"-f", SAMPLE, "-T", "pnm", "--max-samples", "lots"}, "error: invalid value for option max-samples: lots\n"},
      {{"-f", SAMPLE, "-T", "pnm", "--cmptno", "x"}, "error: invalid value for option cmptno: x\n"},
      {{"-f", SAMPLE, "-T", "pnm", "--debug-level", "1e3"}, "error: invalid value for option debug-level: 1e3\n"},
  };
  const std::string out = lorqtest::scratch_path("values.out");
  std::string skipped;
  for (const Case &c : cases) {
    std::string desc;
    for (const std::string &a : c.args) desc += a + " ";
    SCOPED_TRACE(desc);
    const auto to = std::find(c.args.begin(), c.args.end(), "-T");
    if (to + 1 < c.args.end() && !lorqtest::codec_built(to[1])) {
      skipped += " " + desc;
      continue;
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-F", out});
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << r.err;
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases of codecs built without their library skipped:" << skipped;
}

// Every format refuses an image above the sample limit while reading its
// header, with a message that says how to raise the limit; the same file
// decodes once the limit allows its size.  Small images with a lowered
// limit keep the test cheap; the default limit is checked on headers that
// announce 10^10 samples over a few bytes.
TEST(LorqLimit, EveryFormatHonoursTheSampleLimit) {
  lorq_init();  // the registry, for decoding the outputs here
  const std::string dir = freshdir("limit");
  // 160 x 120 x 3 = 57600 samples in every format that holds colour, 19200
  // in one component for the others.
  struct Fmt {
    const char *name;
    const char *extra;  // encoder options
    long samples;
  } fmts[] = {{"pnm", "", 57600}, {"bmp", "", 57600}, {"ras", "", 57600}, {"jpg", "", 57600},
              {"jp2", "", 57600}, {"jpc", "", 57600}, {"mif", "", 57600}, {"pgx", "", 19200},
              {"png", "", 57600}, {"tif", "", 57600}};
  std::string skipped;
  for (const Fmt &f : fmts) {
    SCOPED_TRACE(f.name);
    if (!lorqtest::codec_built(f.name)) {
      skipped += std::string(" ") + f.name;
      continue;
    }
    const std::string file = dir + "/image." + f.name;
    std::vector<std::string> enc = {"-f", SAMPLE, "-F", file, "-T", f.name};
    if (std::string(f.name) == "pgx") {
      // PGX holds one grey component: take it from a greymap.
      const std::string pgm = dir + "/grey.pgm";
      lorqtest::write_file(pgm, std::string("P5\n160 120\n255\n") + std::string(19200, '\x50'));
      enc = {"-f", pgm, "-F", file, "-T", "pgx"};
    }
    auto r = run_program("lorq", enc);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_program("lorq", {"-f", file, "-T", "mif", "-o", "maxsamples=" + std::to_string(f.samples - 1)});
    EXPECT_EQ(r.status, 1);
    // MIF finds the excess at its last component's data.
    const long over = std::string(f.name) == "mif" ? f.samples / 3 : f.samples;
    const long limit = std::string(f.name) == "mif" ? over - 1 : f.samples - 1;
    EXPECT_NE(r.err.find("error: image too large: " + std::to_string(over) + " samples, more than the limit of " +
                         std::to_string(limit) +
                         " (raise it with the decoder option maxsamples=N or lorq --max-samples N)\n"),
              std::string::npos)
        << r.err;
    r = run_program("lorq", {"-f", file, "-T", "mif", "--max-samples", std::to_string(f.samples)});
    ASSERT_EQ(r.status, 0) << r.err;
    // What it decoded is the image encoded: the samples themselves, or
    // near them for JPEG (about 30 dB at its default quality; a wrong
    // decoding gives far less).
    const std::string back = dir + "/back-" + f.name + ".mif";
    lorqtest::write_file(back, r.out);
    lorqtest::ImagePtr got = lorqtest::decode_file(back), want = lorqtest::decode_file(enc[1]);
    ASSERT_TRUE(got && want);
    ASSERT_EQ(lorq_image_numcmpts(got.get()), lorq_image_numcmpts(want.get()));
    double sq = 0;
    long n = 0;
    for (int c = 0; c < lorq_image_numcmpts(want.get()); ++c) {
      const std::vector<long> a = lorqtest::cmpt_samples(got.get(), c), b = lorqtest::cmpt_samples(want.get(), c);
      ASSERT_EQ(a.size(), b.size()) << "component " << c;
      if (std::string(f.name) != "jpg") {
        EXPECT_EQ(a, b) << "component " << c;
        continue;
      }
      for (size_t i = 0; i < a.size(); ++i, ++n) sq += double(a[i] - b[i]) * double(a[i] - b[i]);
    }
    if (n) {
      EXPECT_GT(10 * std::log10(255.0 * 255.0 * n / std::max(sq, 1.0)), 27.0) << "PSNR in dB";
    }
  }

  // Headers announcing 10^10 samples a component over a few bytes fail at
  // once.
  const std::string pgm = dir + "/huge.pgm";
  lorqtest::write_file(pgm, "P5\n100000 100000\n255\n" + std::string(1024, '\x11'));
  std::string jpc = lorqtest::read_file(dir + "/image.jpc");
  ASSERT_GT(jpc.size(), 16u);
  for (int off : {8, 12, 24, 28}) {  // Xsiz, Ysiz, XTsiz, YTsiz: one tile of 10^10 samples
    for (int i = 0; i < 4; ++i) jpc[off + i] = static_cast<char>(100000 >> (24 - 8 * i));
  }
  lorqtest::write_file(dir + "/huge.jpc", jpc);
  for (const auto &[file, samples] : {std::pair{pgm, "10000000000"}, {dir + "/huge.jpc", "30000000000"}}) {
    SCOPED_TRACE(file);
    auto r = run_program("lorq", {"-f", file, "-T", "pnm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: image too large: " + std::string(samples) + " samples, more than the limit of 4294967296", 0),
              0u)
        << r.err;
  }
  if (!skipped.empty()) GTEST_SKIP() << "formats whose codec is built without its library skipped:" << skipped;
}

// Big-endian 32 and 16-bit fields, and a PNG chunk with its check value.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string png_chunk(const std::string &type, const std::string &data) {
  uint32_t crc = 0xffffffff;
  for (unsigned char b : type + data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(~crc);
}

// A PNG of a few bytes whose header announces a width x height image of
// the given depth and colour type.
std::string hostile_png(uint32_t width, uint32_t height, int depth, int colortype) {
  const std::string ihdr = be32(width) + be32(height) + std::string{static_cast<char>(depth), static_cast<char>(colortype), 0, 0, 0};
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);  // one zero byte
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// A little-endian TIFF directory of 100000 x 100000 LZW-coded grey samples
// in one strip of 16 bytes.
std::string hostile_tiff() {
  auto le16 = [](unsigned v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto le32 = [&](uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
  struct Entry {
    unsigned tag, type;
    uint32_t value;
  } entries[] = {{256, 4, 100000}, {257, 4, 100000}, {258, 3, 8},      {259, 3, 5},  {262, 3, 1},
                 {273, 4, 200},    {277, 3, 1},      {278, 4, 100000}, {279, 4, 16}};
  std::string t = std::string("II*\0", 4) + le32(8) + le16(9);
  for (const Entry &e : entries) t += le16(e.tag) + le16(e.type) + le32(1) + (e.type == 3 ? le16(e.value) + le16(0) : le32(e.value));
  t += le32(0);
  t.resize(200, '\0');
  return t + std::string(16, '\x80');
}

// Headers of a few bytes announcing huge images are refused from the
// header, with a message naming the limit, before anything is allocated
// for the image: the program's peak memory stays small (the bound leaves
// room for a sanitizer's own memory).
TEST(LorqLimit, HostileHeadersAreRefusedBeforeAllocating) {
  const std::string dir = freshdir("hostile");
  // A multi-scan JPEG declaring 40000 x 35000: a baseline file of ours with
  // its frame marked progressive and its size changed.
  // The same size in the baseline frame: too many blocks for the file.
  std::string jpeg, basejpeg;
  if (lorqtest::codec_built("jpg")) {
    auto r = run_program("lorq", {"-f", SAMPLE, "-F", dir + "/small.jpg", "-T", "jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    jpeg = lorqtest::read_file(dir + "/small.jpg");
    const size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    jpeg.replace(sof + 5, 4, be32((35000u << 16) | 40000u));
    basejpeg = jpeg;
    jpeg[sof + 1] = '\xc2';
  }
  struct Case {
    const char *name, *fmt;
    std::string data;
    std::vector<std::string> opts;
    std::string err;
  } cases[] = {
      {"PNG 2^31-1 x 1 grey", "png", hostile_png(0x7fffffff, 1, 8, 0), {},
       "error: PNG file too short for its image: 66 bytes cannot hold 2147483647x1 samples\n"},
      {"PNG 2^31-1 x 1 grey, limit 1000", "png", hostile_png(0x7fffffff, 1, 8, 0), {"--max-samples", "1000"},
       "error: image too large: 2147483647 samples, more than the limit of 1000"},
      {"PNG 2^31-1 x 1 RGBA of 16 bits", "png", hostile_png(0x7fffffff, 1, 16, 6), {},
       "error: image too large: 8589934588 samples, more than the limit of 4294967296"},
      {"PNG chunk announcing 1.7 GB", "png",
       std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", be32(32) + be32(32) + std::string("\x08\x03\0\0\0", 5)) +
           be32(0x657d27a1) + "sPLT" + std::string("\xba\0END", 5),
       {}, "error: PNG: file truncated\n"},
      {"PNG 60000 x 60000 grey", "png", hostile_png(60000, 60000, 8, 0), {},
       "error: PNG file too short for its image: 66 bytes cannot hold 60000x60000 samples\n"},
      {"TIFF 100000 x 100000", "tif", hostile_tiff(), {},
       "error: image too large: 10000000000 samples, more than the limit of 4294967296"},
      {"JPEG progressive 40000 x 35000", "jpg", jpeg, {},
       "error: image too large: decoding this multi-scan JPEG needs about 8.4 GB of memory, more than the 1.1 GB"
       " allowed (raise the limit with the decoder option maxsamples=N or lorq --max-samples N)\n"},
      {"JPEG baseline 40000 x 35000", "jpg", basejpeg, {},
       "error: the JPEG header announces a 40000 x 35000 image, but the file holds only " +
           std::to_string(basejpeg.size()) + " bytes (its coded data take at least one bit for each 8 x 8 block)\n"},
  };
  std::string skipped;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (!lorqtest::codec_built(c.fmt)) {
      skipped += std::string(" ") + c.name + ";";
      continue;
    }
    const std::string file = dir + "/hostile." + c.fmt;
    lorqtest::write_file(file, c.data);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-f", file, "-T", "pnm"});
    auto r = run_program("lorq", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_LT(r.maxrss_kb, 150 * 1024);
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases whose codec is built without its library skipped:" << skipped;
}

// A MIF file counts the data of its components against the limit along
// with what it has already built, so nested headers cannot add up beyond it.
TEST(LorqLimit, NestedImagesShareTheLimit) {
  const std::string mif = lorqtest::scratch_path("two.mif");
  const std::string grey = std::string("P5\n100 100\n255\n") + std::string(10000, '\x33');
  lorqtest::write_file(mif, "MIF\ncomponent sampperx=1 samppery=1\ncomponent sampperx=1 samppery=1\nend\n" + grey + grey);
  auto r = run_program("lorq", {"-f", mif, "-T", "mif", "-o", "maxsamples=19999"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: image too large: 10000 samples, more than the limit of 9999"), std::string::npos)
      << r.err;
  r = run_program("lorq", {"-f", mif, "-T", "mif", "-o", "maxsamples=20000"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// High-throughput code streams, JPH files holding them and raw JHC streams
// are decoded by the program; one that cannot be decoded fails with a message
// and exit status 1, never with a crash or output.
TEST(LorqHighThroughput, FilesDecodeOrFailCleanly) {
  const std::string dir = lorqtest::testdata("htj2k");
  if (dir.empty()) GTEST_SKIP() << "shared test data (htj2k) not found";
  const std::vector<std::string> files = listdir(dir);
  ASSERT_GE(files.size(), 20u);
  int decoded = 0;
  for (const std::string &name : files) {
    SCOPED_TRACE(name);
    auto r = run_program("lorq", {"-f", dir + "/" + name, "-T", "pnm"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    if (r.status == 0) {
      ++decoded;
      EXPECT_EQ(r.out.compare(0, 1, "P"), 0);
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    }
  }
  // Those of one quality layer, and the files of other encoders, at least.
  EXPECT_GE(decoded, 12);
}

}  // namespace
