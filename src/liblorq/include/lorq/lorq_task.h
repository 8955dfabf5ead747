/// @file
/// Task system: a pool of worker threads, created on first use and shared by
/// every caller, that runs batches of independent tasks; and the thread
/// counts of the codecs (the option "threads=N", the environment variable
/// LORQ_NUM_THREADS, the cores available to the process).
#pragma once

#include <stddef.h>

#include "lorq/lorq_export.h"

/// Largest thread count an option or the environment may ask for.
#define LORQ_TASK_MAXTHREADS 1024

LORQ_BEGIN_DECLS

/// The thread count of a decode or encode whose option text does not name
/// one: the value of the environment variable LORQ_NUM_THREADS when it holds
/// a valid count, else the number of processors the process may run on (its
/// affinity mask, bounded by the CPU quota of its control group). Read once;
/// at least 1.
LORQ_API int lorq_task_defaultthreads(void);

/// Reads a thread count: a whole decimal number from 1 to
/// LORQ_TASK_MAXTHREADS and nothing else. 0 with the count in *n, or -1
/// (*n unchanged).
LORQ_API int lorq_task_parsethreads(const char *s, int *n);

/// The thread count that an option text (tag-value items, null for none)
/// asks for with its last "threads=N" item, or lorq_task_defaultthreads()
/// when it has none; -1 when that value is not a valid count.
LORQ_API int lorq_task_optthreads(const char *optstr);

/// Worker threads the pool holds (none until a batch runs on more than one
/// thread).
LORQ_API int lorq_task_numworkers(void);

/// Runs fn(ctx, i, slot) once for every i in [0, n) and returns when all
/// have returned. At most numthreads threads work on the batch: the caller
/// and up to numthreads - 1 workers of the pool, which is grown to that size
/// (as far as the system lets it; with fewer workers the caller does more of
/// the work). With numthreads 1 or less, or n below 2, the caller runs every
/// task itself in order and no thread is involved. The tasks run in no
/// particular order, so they must not depend on each other; slot (0 to
/// numthreads - 1, the caller's is 0) names the thread running a task among
/// those working on this batch, so per-slot scratch space needs no lock. A
/// task may itself run a batch; a thread that waits for its batch helps run
/// the tasks of others.
///
/// Failure kinds (lorq/lorq_error.h) that tasks record on the threads that
/// run them reach the caller as if the tasks had run in order on its own
/// thread: the kind of the first task, by index, that recorded one, unless
/// the caller had recorded one before.  An exception thrown by a task (from
/// C++) goes on to the caller: on one thread at once, on several once every
/// task has ended (the first by index when several throw).
LORQ_API void lorq_task_run(int numthreads, size_t n, void (*fn)(void *ctx, size_t i, int slot), void *ctx);

LORQ_END_DECLS

#ifdef __cplusplus
/// lorq_task_run with a callable f(i, slot).
template <class F>
LORQ_INLINE void lorq_parallel_for(int numthreads, size_t n, F &&f) {
  auto call = [](void *ctx, size_t i, int slot) { (*static_cast<F *>(ctx))(i, slot); };
  lorq_task_run(numthreads, n, call, &f);
}

/// Splits [0, n) into consecutive ranges of at least grain elements (a few
/// per thread, so that uneven ranges even out) and calls f(begin, end, slot)
/// for each, in parallel as lorq_parallel_for does.
template <class F>
LORQ_INLINE void lorq_parallel_ranges(int numthreads, size_t n, size_t grain, F &&f) {
  if (n == 0) return;
  const size_t parts = numthreads > 1 ? static_cast<size_t>(numthreads) * 4 : 1;
  size_t step = (n + parts - 1) / parts;
  if (step < grain) step = grain;
  const size_t count = (n + step - 1) / step;
  lorq_parallel_for(numthreads, count, [&](size_t k, int slot) {
    const size_t begin = k * step;
    f(begin, begin + step < n ? begin + step : n, slot);
  });
}
#endif
