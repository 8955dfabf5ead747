// Interval timer on the time of day.
#include "lorq/lorq_tmr.h"

#include <sys/time.h>

#include <cstdlib>

namespace {

// The timer has no way to report failure to its callers; a clock that
// cannot be read ends the process.
void now(lorq_tmr_timeval_t *tv) {
  struct timeval t;
  if (gettimeofday(&t, nullptr) != 0) std::abort();
  tv->sec = static_cast<long>(t.tv_sec);
  tv->usec = static_cast<long>(t.tv_usec);
}

}  // namespace

int lorq_tmr_start(lorq_tmr_t *tmr) {
  now(&tmr->start);
  return 0;
}

int lorq_tmr_stop(lorq_tmr_t *tmr) {
  now(&tmr->stop);
  return 0;
}

double lorq_tmr_get(const lorq_tmr_t *tmr) {
  // Seconds and microseconds are subtracted apart: adding microseconds to a
  // present-day seconds count first would cost precision in the double.
  return static_cast<double>(tmr->stop.sec - tmr->start.sec) +
         static_cast<double>(tmr->stop.usec - tmr->start.usec) / 1e6;
}
