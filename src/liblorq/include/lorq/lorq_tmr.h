// Interval timer with microsecond resolution.
#pragma once

struct lorq_tmr_timeval_t {
  long sec;
  long usec;
};

struct lorq_tmr_t {
  lorq_tmr_timeval_t start;
  lorq_tmr_timeval_t stop;
};

int lorq_tmr_start(lorq_tmr_t *tmr);
int lorq_tmr_stop(lorq_tmr_t *tmr);
double lorq_tmr_get(const lorq_tmr_t *tmr);
