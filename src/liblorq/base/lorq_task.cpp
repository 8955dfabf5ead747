// Task system: the worker pool, batches of tasks, and the thread counts.
#include "lorq/lorq_task.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "lorq/lorq_debug.h"
#include "lorq/lorq_tvp.h"
#include "base/lorq_errcall.h"

namespace {

// ---------------------------------------------------------------------------
// Batches and the pool
//
// A batch lives on the stack of the thread that runs it and is linked into
// the pool's queue while threads may still join it. Its tasks are claimed
// one at a time through an atomic counter, so a thread takes the next task
// as soon as it is free and no task list is built. Everything else about a
// batch and the queue is guarded by the pool's mutex.

struct Batch {
  void (*fn)(void *, size_t, int);
  void *ctx;
  size_t n;
  std::atomic<size_t> next{0};  // first task not yet claimed
  int maxslots;                 // threads that may work on it
  int slots = 1;                // slots handed out; the caller holds slot 0
  int active = 0;               // workers that joined and have not yet left
  unsigned long seq;            // order of creation
  bool queued = false;
  Batch *prev = nullptr;  // queue links
  Batch *succ = nullptr;
  std::condition_variable idle;  // signalled when active drops to 0
  // The failure kind and the exception of the first task (by index) that
  // had one, for the caller; guarded by errmutex, which only a task that
  // failed takes.
  std::mutex errmutex;
  size_t errtask = SIZE_MAX;
  lorq_errstate_t err = {LORQ_ERR_NONE, 0};
  size_t exctask = SIZE_MAX;
  std::exception_ptr exc;
};

// Runs task i of b on a thread of the pool or on the caller, keeping what
// it records apart from the thread's own state: its failure kind and any
// exception go to the batch, so that the caller sees those of the first
// task whichever thread ran it.
void run_task(Batch *b, size_t i, int slot) {
  const lorq_errtask_t outer = lorq_errtask_begin();
  std::exception_ptr exc;
  try {
    b->fn(b->ctx, i, slot);
  } catch (...) {
    exc = std::current_exception();
  }
  const lorq_errstate_t mine = lorq_errtask_end(outer);
  if (mine.kind == LORQ_ERR_NONE && !exc) return;
  std::lock_guard<std::mutex> lock(b->errmutex);
  if (mine.kind != LORQ_ERR_NONE && i < b->errtask) {
    b->errtask = i;
    b->err = mine;
  }
  if (exc && i < b->exctask) {
    b->exctask = i;
    b->exc = exc;
  }
}

struct Pool {
  std::mutex mutex;
  std::condition_variable work;  // signalled when a batch is queued
  Batch *head = nullptr;         // newest first: nested batches are served first
  int numworkers = 0;
  unsigned long nextseq = 0;
};

// The pool is made on first use and never destroyed: its workers wait on it
// until the process ends, also while static objects are being destroyed.
Pool &pool() {
  static Pool *p = new Pool;
  return *p;
}

void enqueue(Pool &p, Batch *b) {
  b->succ = p.head;
  if (p.head) p.head->prev = b;
  p.head = b;
  b->queued = true;
}

void dequeue(Pool &p, Batch *b) {
  if (!b->queued) return;
  if (b->prev) b->prev->succ = b->succ;
  else p.head = b->succ;
  if (b->succ) b->succ->prev = b->prev;
  b->prev = b->succ = nullptr;
  b->queued = false;
}

// Takes a slot of b for the calling thread (lock held). A batch whose slots
// are all taken leaves the queue.
int join(Pool &p, Batch *b) {
  const int slot = b->slots++;
  ++b->active;
  if (b->slots >= b->maxslots) dequeue(p, b);
  return slot;
}

// Runs tasks of b until none is left to claim, then leaves it (lock held on
// entry and on return). b must not be touched once active has dropped to 0:
// its owner may return at once.
void work_on(Pool &p, Batch *b, int slot, std::unique_lock<std::mutex> &lock) {
  lock.unlock();
  for (size_t i; (i = b->next.fetch_add(1, std::memory_order_relaxed)) < b->n;) run_task(b, i, slot);
  lock.lock();
  dequeue(p, b);  // nothing left to claim: nobody else need join
  if (--b->active == 0) b->idle.notify_all();
}

// The newest queued batch if it was created after seq (sequence numbers
// start at 1, so seq 0 takes any).
Batch *find_newer(Pool &p, unsigned long seq) {
  return p.head && p.head->seq > seq ? p.head : nullptr;
}

void worker_main() {
  Pool &p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    Batch *b = find_newer(p, 0);
    if (!b) {
      p.work.wait(lock);
      continue;
    }
    work_on(p, b, join(p, b), lock);
  }
}

// Grows the pool to want workers (lock held), as far as threads can be made.
void grow(Pool &p, int want) {
  while (p.numworkers < want) {
    try {
      std::thread(worker_main).detach();
    } catch (...) {
      // std::system_error, or std::bad_alloc where even that exception
      // finds no memory: the batches get by with the workers there are.
      return;
    }
    ++p.numworkers;
  }
}

// ---------------------------------------------------------------------------
// Thread counts

// Processors in the affinity mask of the process.
int affinity_cpus() {
  for (int ncpus = 1024; ncpus <= (1 << 16); ncpus *= 4) {
    cpu_set_t *set = CPU_ALLOC(ncpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(ncpus);
    const int ret = sched_getaffinity(0, size, set);
    const int count = ret == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (ret == 0) return count;
    if (errno != EINVAL) break;  // EINVAL: the mask is larger than the set
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

bool read_line(const std::string &path, std::string *line) {
  FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[256];
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (ok) *line = buf;
  return ok;
}

// Processors' worth of time a CPU quota allows (quota / period, rounded
// up), or 0 for no quota.
int quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, INT_MAX));
}

// The CPU quota of the process's control group (version 2: cpu.max; version
// 1: cpu.cfs_quota_us over cpu.cfs_period_us), looked for in the group's
// directory and its parents as the process sees them; 0 when there is none.
int cgroup_cpus() {
  FILE *f = std::fopen("/proc/self/cgroup", "r");
  if (!f) return 0;
  std::string v2, v1;
  bool hasv1 = false;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f)) {
    // hierarchy-id:controllers:path
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string ctrls = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (line.compare(0, a, "0") == 0 && ctrls.empty()) v2 = path;
    for (size_t s = 0; s <= ctrls.size();) {
      size_t e = ctrls.find(',', s);
      if (e == std::string::npos) e = ctrls.size();
      if (ctrls.compare(s, e - s, "cpu") == 0) {
        v1 = path;
        hasv1 = true;
      }
      s = e + 1;
    }
  }
  std::fclose(f);
  int best = 0;
  auto take = [&best](int n) {
    if (n > 0 && (best == 0 || n < best)) best = n;
  };
  // Each directory from the group up to the root of the mount.
  auto walk = [](std::string path, auto &&visit) {
    for (;;) {
      visit(path);
      if (path.empty() || path == "/") break;
      const size_t k = path.find_last_of('/');
      path = k == std::string::npos || k == 0 ? std::string() : path.substr(0, k);
    }
  };
  if (!v2.empty() || !hasv1) {
    walk(v2, [&](const std::string &dir) {
      std::string line;
      if (!read_line("/sys/fs/cgroup" + (dir == "/" ? std::string() : dir) + "/cpu.max", &line)) return;
      long long quota = 0, period = 0;
      if (std::sscanf(line.c_str(), "%lld %lld", &quota, &period) == 2) take(quota_cpus(quota, period));
    });
  }
  if (hasv1) {
    for (const char *mnt : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
      walk(v1, [&](const std::string &dir) {
        const std::string base = mnt + (dir == "/" ? std::string() : dir);
        std::string q, per;
        if (read_line(base + "/cpu.cfs_quota_us", &q) && read_line(base + "/cpu.cfs_period_us", &per))
          take(quota_cpus(std::atoll(q.c_str()), std::atoll(per.c_str())));
      });
    }
  }
  return best;
}

int compute_default() {
  if (const char *env = std::getenv("LORQ_NUM_THREADS")) {
    int n;
    if (lorq_task_parsethreads(env, &n) == 0) return n;
    lorq_eprintf("warning: ignoring invalid value of LORQ_NUM_THREADS: %s\n", env);
  }
  int n = affinity_cpus();
  const int quota = cgroup_cpus();
  if (quota > 0) n = std::min(n, quota);
  return std::clamp(n, 1, LORQ_TASK_MAXTHREADS);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

int lorq_task_defaultthreads() {
  static const int n = compute_default();
  return n;
}

int lorq_task_parsethreads(const char *s, int *n) {
  if (!s || !*s) return -1;
  long v = 0;
  for (const char *p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    if (v > LORQ_TASK_MAXTHREADS) return -1;
  }
  if (v < 1) return -1;
  *n = static_cast<int>(v);
  return 0;
}

int lorq_task_optthreads(const char *optstr) {
  lorq_tvparser_t *tvp = lorq_tvparser_create(optstr ? optstr : "");
  if (!tvp) return -1;
  int n = lorq_task_defaultthreads();
  while (lorq_tvparser_next(tvp) == 0) {
    if (std::strcmp(lorq_tvparser_gettag(tvp), "threads") != 0) continue;
    const char *val = lorq_tvparser_getval(tvp);
    if (lorq_task_parsethreads(val ? val : "", &n)) {
      n = -1;
      break;
    }
  }
  lorq_tvparser_destroy(tvp);
  return n;
}

int lorq_task_numworkers() {
  Pool &p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.numworkers;
}

void lorq_task_run(int numthreads, size_t n, void (*fn)(void *ctx, size_t i, int slot), void *ctx) {
  if (numthreads <= 1 || n < 2) {
    for (size_t i = 0; i < n; ++i) fn(ctx, i, 0);
    return;
  }
  numthreads = std::min(numthreads, LORQ_TASK_MAXTHREADS);
  Pool &p = pool();
  Batch b;
  b.fn = fn;
  b.ctx = ctx;
  b.n = n;
  b.maxslots = static_cast<int>(std::min<size_t>(static_cast<size_t>(numthreads), n));
  std::unique_lock<std::mutex> lock(p.mutex);
  grow(p, numthreads - 1);
  b.seq = ++p.nextseq;
  enqueue(p, &b);
  for (int k = 1; k < b.maxslots; ++k) p.work.notify_one();
  lock.unlock();
  for (size_t i; (i = b.next.fetch_add(1, std::memory_order_relaxed)) < n;) run_task(&b, i, 0);
  lock.lock();
  dequeue(p, &b);
  // The tasks still running belong to workers. Meanwhile help with batches
  // begun after this one (those of the running tasks among them); older
  // ones may be waiting further up this thread's own stack.
  while (b.active > 0) {
    if (Batch *o = find_newer(p, b.seq)) {
      work_on(p, o, join(p, o), lock);
      continue;
    }
    b.idle.wait(lock);
  }
  lock.unlock();
  // As if the tasks had run one after another on the caller: the first
  // kind stands, and the first exception goes on up.
  if (b.err.kind != LORQ_ERR_NONE) lorq_errstate_merge(b.err);
  if (b.exc) std::rethrow_exception(b.exc);
}
