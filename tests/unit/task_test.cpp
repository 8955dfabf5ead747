// Task system: thread counts from options and the environment, batches that
// run every task once on a free slot, nesting without deadlock, callers on
// many threads at once, and no thread at all for one-thread batches.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lorq/lorq_error.h"
#include "lorq/lorq_task.h"
#include "testsupport.h"

namespace {

// Threads of this process, as the system lists them.
int os_threads() {
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// What the tasks of a batch record reaches the caller as if they had run in
// order on its thread: the kind of the first task (by index) that recorded
// one, unless the caller had one already; an exception of a task goes on
// to the caller once the batch is over.
TEST(Task, FirstTaskFailureReachesTheCaller) {
  for (int rep = 0; rep < 20; ++rep) {
    lorq_clearerr();
    std::atomic<int> ran{0};
    lorq_parallel_for(15, 300, [&](size_t i, int) {
      ++ran;
      // Work enough that the tasks overlap on the threads.
      volatile unsigned spin = 0;
      for (unsigned k = 0; k < 2000; ++k) spin = spin + k;
      if (i == 250) lorq_seterrkind(LORQ_ERR_CORRUPT);
      if (i == 41) lorq_seterrno(EACCES);
      if (i == 40) lorq_seterrkind(LORQ_ERR_LIMIT);
    });
    EXPECT_EQ(ran.load(), 300);
    ASSERT_EQ(lorq_geterrkind(), LORQ_ERR_LIMIT);
    // A batch whose tasks record nothing leaves the kind alone, and one
    // that records another does not replace it.
    lorq_parallel_for(15, 100, [](size_t, int) {});
    lorq_parallel_for(15, 100, [](size_t i, int) {
      if (i == 3) lorq_seterrkind(LORQ_ERR_OPTION);
    });
    ASSERT_EQ(lorq_geterrkind(), LORQ_ERR_LIMIT);
    lorq_clearerr();
    lorq_parallel_for(15, 100, [](size_t i, int) {
      if (i == 70) lorq_seterrno(EACCES);
      if (i == 90) lorq_seterrno(EIO);
    });
    EXPECT_EQ(lorq_geterrkind(), LORQ_ERR_IO);
    EXPECT_EQ(lorq_geterrno(), EACCES);
  }
  lorq_clearerr();

  std::atomic<int> ran{0};
  EXPECT_THROW(lorq_parallel_for(15, 200,
                                 [&](size_t i, int) {
                                   ++ran;
                                   if (i == 77 || i == 150) throw std::bad_alloc();
                                 }),
               std::bad_alloc);
  EXPECT_EQ(ran.load(), 200);
  // The pool goes on working after it.
  std::atomic<int> again{0};
  lorq_parallel_for(15, 100, [&](size_t, int) { ++again; });
  EXPECT_EQ(again.load(), 100);
}

TEST(Task, ParsesThreadCounts) {
  struct Case {
    const char *text;
    int want;  // -1: refused
  } cases[] = {
      {"1", 1},   {"8", 8},  {"0008", 8}, {"1024", 1024}, {"0", -1},   {"1025", -1}, {"-1", -1},
      {"+4", -1}, {"", -1},  {"4x", -1},  {" 4", -1},     {"abc", -1}, {"2.5", -1},  {"99999999999999999999", -1},
  };
  for (const Case &c : cases) {
    int n = -7;
    const int ret = lorq_task_parsethreads(c.text, &n);
    if (c.want < 0) {
      EXPECT_EQ(ret, -1) << c.text;
      EXPECT_EQ(n, -7) << c.text;
    } else {
      EXPECT_EQ(ret, 0) << c.text;
      EXPECT_EQ(n, c.want) << c.text;
    }
  }
  EXPECT_EQ(lorq_task_optthreads("rate=0.1 threads=3 mode=real"), 3);
  EXPECT_EQ(lorq_task_optthreads("threads=3\nthreads=5"), 5);
  EXPECT_EQ(lorq_task_optthreads("threads=none"), -1);
  EXPECT_EQ(lorq_task_optthreads("rate=0.1"), lorq_task_defaultthreads());
  EXPECT_EQ(lorq_task_optthreads(nullptr), lorq_task_defaultthreads());
  EXPECT_GE(lorq_task_defaultthreads(), 1);
}

TEST(Task, RunsEveryTaskOnceOnAFreeSlot) {
  for (int threads : {1, 2, 3, 8, 16}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{2000}}) {
      std::vector<std::atomic<int>> runs(n);
      std::vector<std::atomic<int>> busy(static_cast<size_t>(threads));
      std::atomic<int> badslot{0}, shared{0};
      lorq_parallel_for(threads, n, [&](size_t i, int slot) {
        if (slot < 0 || slot >= threads) {
          ++badslot;
          return;
        }
        if (busy[static_cast<size_t>(slot)].exchange(1)) ++shared;  // another task holds the slot
        ++runs[i];
        std::this_thread::yield();  // let others run into the slot if they could
        busy[static_cast<size_t>(slot)] = 0;
      });
      EXPECT_EQ(badslot, 0);
      EXPECT_EQ(shared, 0);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i], 1) << "task " << i << " of " << n << ", " << threads;
    }
  }
}

TEST(Task, SplitsRangesWithoutGapsOrOverlap) {
  for (int threads : {1, 3, 15}) {
    for (size_t n : {size_t{1}, size_t{10}, size_t{1000}, size_t{12345}}) {
      for (size_t grain : {size_t{1}, size_t{64}, size_t{100000}}) {
        std::vector<std::atomic<int>> cover(n);
        lorq_parallel_ranges(threads, n, grain, [&](size_t b, size_t e, int) {
          EXPECT_LT(b, e);
          EXPECT_TRUE(e - b >= grain || e == n);
          for (size_t i = b; i < e; ++i) ++cover[i];
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(cover[i], 1) << i << " of " << n;
      }
    }
  }
}

// Batches inside tasks inside tasks, with more tasks than threads at every
// level: a waiting thread must never wait for a task that nobody can run.
TEST(Task, NestedBatchesFinish) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<long> sum{0};
    lorq_parallel_for(8, 12, [&](size_t i, int) {
      lorq_parallel_for(8, 10, [&](size_t j, int) {
        lorq_parallel_for(4, 9, [&](size_t k, int) { sum += static_cast<long>(i * 100 + j * 10 + k); });
      });
    });
    long want = 0;
    for (long i = 0; i < 12; ++i)
      for (long j = 0; j < 10; ++j)
        for (long k = 0; k < 9; ++k) want += i * 100 + j * 10 + k;
    ASSERT_EQ(sum, want) << "round " << round;
  }
}

TEST(Task, ServesManyCallersAtOnce) {
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&wrong, t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<int> out(300, 0);
        lorq_parallel_for(1 + (t + round) % 6, out.size(), [&](size_t i, int) { out[i] = static_cast<int>(i) * t; });
        for (size_t i = 0; i < out.size(); ++i)
          if (out[i] != static_cast<int>(i) * t) ++wrong;
      }
    });
  }
  for (std::thread &c : callers) c.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Task, OneThreadNeedsNoThread) {
  const int workers = lorq_task_numworkers();
  const int threads = os_threads();
  std::vector<int> order;
  lorq_parallel_for(1, 100, [&](size_t i, int slot) {
    EXPECT_EQ(slot, 0);
    order.push_back(static_cast<int>(i));
  });
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);  // in order, on the caller
  // And a whole decode and encode with one thread.
  lorq_init();
  lorqtest::ImagePtr im = lorqtest::make_image(3, 97, 61, 8, 0, LORQ_CLRSPC_SRGB, 5);
  ASSERT_TRUE(im);
  std::string cs;
  ASSERT_EQ(lorqtest::encode_with(lorq_image_lookupfmtbyname("jpc")->ops.encode, im.get(), "threads=1", &cs), 0);
  EXPECT_TRUE(lorqtest::decode_with(lorq_image_lookupfmtbyname("jpc")->ops.decode, cs, nullptr, "threads=1"));
  EXPECT_EQ(lorq_task_numworkers(), workers);
  EXPECT_EQ(os_threads(), threads);
  lorq_cleanup();
}

// The default count: the environment variable when valid (a warning and the
// processors otherwise), else the processors the process may use.
TEST(Task, DefaultCountFromEnvironmentAndAffinity) {
  const std::string lorq = lorqtest::program_path("lorq");
  const std::string dir = lorqtest::scratch_dir();
  lorqtest::write_file(dir + "/t.pgm", "P5\n4 4\n255\n0123456789abcdef");
  auto verbose = [&](const std::string &prefix, const std::string &fmt) {
    std::string out;
    lorqtest::run_shell(prefix + " '" + lorq + "' --verbose -f '" + dir + "/t.pgm' -T " + fmt + " -F '" + dir +
                            "/t.out' 2>&1",
                        &out);
    return out;
  };
  EXPECT_NE(verbose("LORQ_NUM_THREADS=3", "jpc").find("encoding threads = 3\n"), std::string::npos);
  EXPECT_NE(verbose("LORQ_NUM_THREADS=3", "jp2").find("encoding threads = 3\n"), std::string::npos);
  EXPECT_EQ(verbose("LORQ_NUM_THREADS=3", "pgx").find("threads"), std::string::npos);  // no threads there
  const std::string bad = verbose("LORQ_NUM_THREADS=lots", "jpc");
  EXPECT_NE(bad.find("warning: ignoring invalid value of LORQ_NUM_THREADS: lots\n"), std::string::npos) << bad;
  EXPECT_NE(verbose("LORQ_NUM_THREADS=3", "jpc -O threads=2").find("encoding threads = 2\n"), std::string::npos);
  if (!lorqtest::have_tool("taskset")) GTEST_SKIP() << "taskset not installed";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor only";
  EXPECT_NE(verbose("env -u LORQ_NUM_THREADS taskset -c 0,1", "jpc").find("encoding threads = 2\n"),
            std::string::npos);
  EXPECT_NE(verbose("env -u LORQ_NUM_THREADS taskset -c 1", "jpc").find("encoding threads = 1\n"),
            std::string::npos);
}

}  // namespace
