// What the programs say about inputs and outputs that fail: the system's
// reason where there is one, an input that holds no data at all, a lack of
// memory, and standard output that cannot be written.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lorq/lorq_malloc.h"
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

// After a failed library call: says so when the library ran out of memory
// during it, `before` being lorq_allocfailures() from before the call.
inline void say_if_out_of_memory(unsigned long before) {
  if (lorq_allocfailures() != before) std::fprintf(stderr, "error: out of memory\n");
}

// Writes out and closes what the program printed on standard output, as
// its last step: a full disk or a closed pipe must not end in success.
// The exit status: 0, or 1 after "error: cannot write standard output: ...".
inline int finish_stdout() {
  const bool failed = std::ferror(stdout);
  errno = 0;
  if (std::fclose(stdout) == 0 && !failed) return 0;
  std::fprintf(stderr, "error: cannot write standard output: %s\n", errno ? std::strerror(errno) : "write failed");
  return 1;
}
