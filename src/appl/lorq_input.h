// What the programs say about inputs and outputs that fail: the system's
// reason where there is one, and an input that holds no data at all.
#pragma once

#include <cstring>

#include "lorq/lorq_stream.h"

// The reason a stream's reads or writes failed, as the system words it;
// null when none failed or no reason is known.
inline const char *stream_cause(const lorq_stream_t *s) {
  return lorq_stream_error(s) && lorq_stream_syserr(s) ? std::strerror(lorq_stream_syserr(s)) : nullptr;
}

// Why an input cannot be decoded before anything is tried: null when it
// holds at least one byte (which stays unread), else "input is empty" or the
// reason reading fails (a directory: "Is a directory").
inline const char *input_problem(lorq_stream_t *in) {
  if (lorq_stream_peekc(in) >= 0) return nullptr;
  if (!lorq_stream_error(in)) return "input is empty";
  const char *why = stream_cause(in);
  return why ? why : "read error";
}
