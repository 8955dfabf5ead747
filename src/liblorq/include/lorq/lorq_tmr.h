// Interval timer with microsecond resolution.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

typedef struct lorq_tmr_timeval_t {
  long sec;
  long usec;
} lorq_tmr_timeval_t;

typedef struct lorq_tmr_t {
  lorq_tmr_timeval_t start;
  lorq_tmr_timeval_t stop;
} lorq_tmr_t;

LORQ_API int lorq_tmr_start(lorq_tmr_t *tmr);
LORQ_API int lorq_tmr_stop(lorq_tmr_t *tmr);
LORQ_API double lorq_tmr_get(const lorq_tmr_t *tmr);

LORQ_END_DECLS
