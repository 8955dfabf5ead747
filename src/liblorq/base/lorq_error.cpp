// Kinds of failure recorded per thread, and the entry-point bookkeeping.
#include "lorq/lorq_error.h"

#include <cerrno>
#include <cstdarg>
#include <iterator>

#include "lorq/lorq_debug.h"
#include "base/lorq_errcall.h"

namespace {

// The first failure on a thread stands: the recording functions store only while the kind is
// LORQ_ERR_NONE, so a later, more general failure does not hide the cause.
thread_local lorq_errstate_t state = {LORQ_ERR_NONE, 0};
// Counts nested entry points, so that a library call made inside another neither clears nor
// settles the outer call's record.
thread_local int depth = 0;

constexpr const char *kindnames[] = {"none",           "corrupt data", "unsupported feature", "resource limit",
                                     "bad option",     "I/O error",    "out of memory"};

}  // namespace

lorq_errkind_t lorq_geterrkind() { return state.kind; }

int lorq_geterrno() { return state.err; }

void lorq_clearerr() { state = {LORQ_ERR_NONE, 0}; }

const char *lorq_errkind_tostr(lorq_errkind_t kind) {
  const int k = static_cast<int>(kind);
  return k >= 0 && k < static_cast<int>(std::size(kindnames)) ? kindnames[k] : "unknown";
}

void lorq_seterrkind(lorq_errkind_t kind) {
  if (kind == LORQ_ERR_IO) {
    // errno is taken at this moment, so nothing that may change it can run between the failed
    // operation and this call.
    lorq_seterrno(errno);
  } else if (state.kind == LORQ_ERR_NONE) {
    state = {kind, 0};
  }
}

void lorq_seterrno(int errnum) {
  if (state.kind == LORQ_ERR_NONE) state = {LORQ_ERR_IO, errnum};
}

int lorq_fail(lorq_errkind_t kind, const char *fmt, ...) {
  // The kind first: errno is read before printing can change it.
  lorq_seterrkind(kind);
  va_list ap;
  va_start(ap, fmt);
  lorq_veprintf(fmt, ap);
  va_end(ap);
  return -1;
}

lorq_errstate_t lorq_errstate_swap(lorq_errstate_t st) {
  const lorq_errstate_t old = state;
  state = st;
  return old;
}

void lorq_errstate_merge(lorq_errstate_t st) {
  if (state.kind == LORQ_ERR_NONE) state = st;
}

lorq_errtask_t lorq_errtask_begin() {
  const lorq_errtask_t outer = {state, depth};
  state = {LORQ_ERR_NONE, 0};
  // Depth 1 stands for the call the task serves: entry points used by the task count as nested and
  // leave its record for lorq_errtask_end() to return.
  depth = 1;
  return outer;
}

lorq_errstate_t lorq_errtask_end(lorq_errtask_t outer) {
  const lorq_errstate_t mine = state;
  state = outer.state;
  depth = outer.depth;
  return mine;
}

int lorq_errcall_enter() {
  if (depth++ == 0) state = {LORQ_ERR_NONE, 0};
  return depth;
}

void lorq_errcall_leave(bool failed, lorq_errkind_t dflt) {
  // Only the outermost leave settles: success wipes kinds left by failures that were recovered
  // from.
  if (--depth > 0) return;
  if (!failed) {
    state = {LORQ_ERR_NONE, 0};
  } else if (state.kind == LORQ_ERR_NONE) {
    state = {dflt, 0};
  }
}

void lorq_errcall_nomem() {
  lorq_seterrkind(LORQ_ERR_NOMEM);
  lorq_eprintf("error: out of memory\n");
}
