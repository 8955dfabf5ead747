// JPEG-2000 code-stream decoder: the option parser.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "jpc/dec/jpc_dec.h"
#include "lorq/lorq_debug.h"
#include "lorq/lorq_error.h"
#include "lorq/lorq_task.h"
#include "lorq/lorq_tvp.h"

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

namespace {

enum { OPT_MAXLYRS, OPT_MAXPKTS, OPT_DEBUG, OPT_THREADS, OPT_REDUCE, OPT_AREA, OPT_TILE };

const lorq_taginfo_t decopts[] = {
    {OPT_MAXLYRS, "maxlyrs"},
    {OPT_MAXPKTS, "maxpkts"},
    {OPT_DEBUG, "debug"},
    {OPT_THREADS, "threads"},
    {OPT_REDUCE, "reduce"},
    {OPT_AREA, "area"},
    {OPT_TILE, "tile"},
    {-1, nullptr},
};

// A decimal number from lo to hi, the whole text; false otherwise.
bool parse_uint(const char *s, long lo, long hi, long *out) {
  if (!s || *s < '0' || *s > '9') return false;
  char *end;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// x0,y0,x1,y1 with x0 < x1 and y0 < y1, each within 32 bits.
bool parse_area(const char *s, jpc_dec_importopts_t *opts) {
  long v[4];
  std::string text(s ? s : "");
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = i < 3 ? text.find(',', pos) : text.size();
    if (comma == std::string::npos) return false;
    if (!parse_uint(text.substr(pos, comma - pos).c_str(), 0, UINT32_MAX, &v[i])) return false;
    pos = comma + 1;
  }
  if (v[0] >= v[2] || v[1] >= v[3]) return false;
  opts->hasarea = 1;
  opts->areaxstart = static_cast<uint32_t>(v[0]);
  opts->areaystart = static_cast<uint32_t>(v[1]);
  opts->areaxend = static_cast<uint32_t>(v[2]);
  opts->areayend = static_cast<uint32_t>(v[3]);
  return true;
}

}  // namespace

int jpc_dec_parseopts(const char *optstr, jpc_dec_importopts_t *opts) {
  opts->debug = 0;
  opts->maxlyrs = JPC_DEC_MAXLYRS;
  opts->maxpkts = -1;
  opts->numthreads = lorq_task_defaultthreads();
  opts->reduce = 0;
  opts->hasarea = 0;
  opts->areaxstart = opts->areaystart = opts->areaxend = opts->areayend = 0;
  opts->tileno = -1;
  lorq_tvparser_t *tvp = lorq_tvparser_create(optstr ? optstr : "");
  if (!tvp) return -1;
  int r = 0, ret = 0;
  while (ret == 0 && (r = lorq_tvparser_next(tvp)) == 0) {
    const char *tag = lorq_tvparser_gettag(tvp);
    long long v = 0;
    switch (lorq_taginfo_nonull(lorq_taginfos_lookup(decopts, tag))->id) {
      // Limits of 0 are meaningful (no layer, no packet); negative or
      // malformed values are errors.
      case OPT_MAXLYRS:
        ret = lorq_tvparser_getint(tvp, 0, INT_MAX, &v);
        opts->maxlyrs = static_cast<int>(v);
        break;
      case OPT_MAXPKTS:
        ret = lorq_tvparser_getint(tvp, 0, INT_MAX, &v);
        opts->maxpkts = static_cast<int>(v);
        break;
      case OPT_DEBUG:
        ret = lorq_tvparser_getint(tvp, INT_MIN, INT_MAX, &v);
        opts->debug = static_cast<int>(v);
        break;
      case OPT_THREADS:
        ret = lorq_tvparser_getint(tvp, 1, LORQ_TASK_MAXTHREADS, &v);
        if (ret == 0) opts->numthreads = static_cast<int>(v);
        break;
      case OPT_REDUCE:
        ret = lorq_tvparser_getint(tvp, 0, JPC_MAXRLVLS - 1, &v);
        opts->reduce = static_cast<int>(v);
        break;
      case OPT_AREA:
      {
        const char *val = lorq_tvparser_getval(tvp);
        if (!parse_area(val, opts)) {
          lorq_fail(LORQ_ERR_OPTION, "error: invalid value for option area (x0,y0,x1,y1 with x0 < x1, y0 < y1): %s\n",
                    val ? val : "");
          ret = -1;
        }
        break;
      }
      case OPT_TILE:
        ret = lorq_tvparser_getint(tvp, 0, 65534, &v);
        opts->tileno = static_cast<int>(v);
        break;
      default: lorq_eprintf("warning: ignoring invalid option %s\n", tag); break;
    }
  }
  if (ret == 0 && r < 0) ret = lorq_tvparser_badsyntax(tvp);
  lorq_tvparser_destroy(tvp);
  return ret;
}
