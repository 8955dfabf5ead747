// JPEG-2000 code-stream decoder: the option table.

#include <climits>

#include "base/lorq_opts.h"
#include "jpc/dec/jpc_dec.h"
#include "lorq/lorq_task.h"

namespace {

using opts_t = jpc_dec_importopts_t;

int store_area(void *rec, const lorq_optarg_t *a) {
  auto *o = static_cast<opts_t *>(rec);
  o->hasarea = 1;
  o->areaxstart = a->area[0];
  o->areaystart = a->area[1];
  o->areaxend = a->area[2];
  o->areayend = a->area[3];
  return 0;
}

// Limits of 0 are meaningful (no layer, no packet); negative or malformed
// values are errors.
const lorq_optrow_t decrows[] = {
    lorq_optint("maxlyrs", 0, INT_MAX, lorq_optset<&opts_t::maxlyrs>),
    lorq_optint("maxpkts", 0, INT_MAX, lorq_optset<&opts_t::maxpkts>),
    lorq_optint("reduce", 0, JPC_MAXRLVLS - 1, lorq_optset<&opts_t::reduce>),
    lorq_optfails(lorq_optrow("area", LORQ_OPTKIND_AREA, 0, UINT32_MAX, store_area),
                  "error: invalid value for option area (x0,y0,x1,y1 with x0 < x1, y0 < y1): %s\n"),
    lorq_optint("tile", 0, 65534, lorq_optset<&opts_t::tileno>),
    lorq_optint("threads", 1, LORQ_TASK_MAXTHREADS, lorq_optset<&opts_t::numthreads>),
    lorq_optint("debug", INT_MIN, INT_MAX, lorq_optset<&opts_t::debug>),
};

}  // namespace

const std::span<const lorq_optrow_t> jpc_dec_optrows(decrows);

int jpc_dec_parseopts(lorq_opts_t *o, jpc_dec_importopts_t *opts) {
  *opts = jpc_dec_importopts_t{};
  opts->numthreads = lorq_task_defaultthreads();
  return lorq_opts_parse(jpc_dec_optrows, o, opts, LORQ_OPTS_SYNTAXAT);
}
