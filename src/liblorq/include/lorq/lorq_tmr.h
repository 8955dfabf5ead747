/// @file
/// Interval timer with microsecond resolution, on the time of day.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// A time of day.
typedef struct lorq_tmr_timeval_t {
  long sec;   ///< Seconds since the epoch.
  long usec;  ///< Microseconds, 0 to 999999.
} lorq_tmr_timeval_t;

/// An interval timer; needs no set-up or clean-up.
typedef struct lorq_tmr_t {
  lorq_tmr_timeval_t start;  ///< Set by lorq_tmr_start().
  lorq_tmr_timeval_t stop;   ///< Set by lorq_tmr_stop().
} lorq_tmr_t;

/// Records the current time as the start; returns 0.  Ends the process
/// (abort) if the clock cannot be read.
LORQ_API int lorq_tmr_start(lorq_tmr_t *tmr);
/// Records the current time as the stop; returns 0.  Ends the process
/// (abort) if the clock cannot be read.
LORQ_API int lorq_tmr_stop(lorq_tmr_t *tmr);
/// Returns the seconds from start to stop.
LORQ_API double lorq_tmr_get(const lorq_tmr_t *tmr);

LORQ_END_DECLS
