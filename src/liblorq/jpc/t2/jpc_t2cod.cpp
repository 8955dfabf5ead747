// Packet iterator and progression-change lists.
//
// Each progression order is a generator: a set of nested loops whose indices
// live in the iterator, so that a call can return from the innermost loop
// with a packet and the next call can jump back to just after that point.
#include "jpc/t2/jpc_t2cod.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <utility>

#include "lorq/lorq_malloc.h"

namespace {

// Largest shift of a sampling step kept in 64 bits: 8-bit steps shifted by
// up to 54 stay below 2^62.
constexpr int PI_MAXSHIFT = 54;
constexpr int PI_MAXSAMP = JPC_PI_MAXSAMP;

// A step beyond int (or none, when there is no level) is as good as INT_MAX:
// the scan stops after the tile's first position either way.
int pi_clampstep(int64_t step) {
  return (step <= 0 || step > INT_MAX) ? INT_MAX : static_cast<int>(step);
}

// The position scan. A precinct can only start at the tile start or at a
// multiple of its extent, so the scan visits exactly those positions: the
// next position is the nearest multiple above the current one of any of the
// extents. Extents are samp * 2^k; per sampling step only the smallest k
// matters, and an extent that is a multiple of another adds no position. For
// power-of-two sampling steps one extent remains, the smallest, and the scan
// is a plain step; other steps (3, say) need several to meet every precinct.
struct pi_exts {
  int minshift[PI_MAXSAMP + 1];  // per sampling step, smallest shift; -1 none
};

void pi_exts_clear(pi_exts *e) { std::fill(e->minshift, e->minshift + PI_MAXSAMP + 1, -1); }

void pi_exts_add(pi_exts *e, int samp, int shift) {
  int &m = e->minshift[samp];
  if (m < 0 || shift < m) m = shift;
}

// Reduces to the extents that are no multiple of another; returns the count
// and the smallest extent.
int pi_exts_reduce(const pi_exts *e, int64_t *out, int64_t *minext) {
  int64_t all[PI_MAXSAMP];
  int n = 0;
  for (int s = 1; s <= PI_MAXSAMP; ++s) {
    if (e->minshift[s] >= 0) all[n++] = static_cast<int64_t>(s) << e->minshift[s];
  }
  int k = 0;
  *minext = 0;
  for (int i = 0; i < n; ++i) {
    bool redundant = false;
    for (int j = 0; j < n && !redundant; ++j)
      redundant = j != i && all[i] % all[j] == 0 && (all[i] != all[j] || j < i);
    if (!redundant) out[k++] = all[i];
    if (*minext == 0 || all[i] < *minext) *minext = all[i];
  }
  return k;
}

void pi_addcompexts(const jpc_picomp_t *picomp, pi_exts *xe, pi_exts *ye) {
  for (int r = 0; r < picomp->numrlvls; ++r) {
    const jpc_pirlvl_t *l = &picomp->pirlvls[r];
    const int d = picomp->numrlvls - 1 - r;
    pi_exts_add(xe, picomp->hsamp, l->prcwidthexpn + d);
    pi_exts_add(ye, picomp->vsamp, l->prcheightexpn + d);
  }
}

// Sets up the scan over the extents of one component (compno >= 0) or of
// all components (compno < 0).
void pi_setscan(jpc_pi_t *pi, int compno) {
  pi_exts xe, ye;
  pi_exts_clear(&xe);
  pi_exts_clear(&ye);
  if (compno >= 0) {
    pi_addcompexts(&pi->picomps[compno], &xe, &ye);
  } else {
    for (int c = 0; c < pi->numcomps; ++c) pi_addcompexts(&pi->picomps[c], &xe, &ye);
  }
  int64_t minx, miny;
  pi->numxexts = pi_exts_reduce(&xe, pi->xexts, &minx);
  pi->numyexts = pi_exts_reduce(&ye, pi->yexts, &miny);
  pi->xstep = pi_clampstep(minx);
  pi->ystep = pi_clampstep(miny);
}

// The next position above v (v >= 0), or INT_MAX when there is none within
// int; the tile bounds are ints, so INT_MAX always ends the scan.
int pi_nextpos(int v, const int64_t *exts, int numexts) {
  int64_t next = INT64_MAX;
  for (int i = 0; i < numexts; ++i) next = std::min(next, v + exts[i] - v % exts[i]);
  return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}
inline int pi_nextx(const jpc_pi_t *pi) { return pi_nextpos(pi->x, pi->xexts, pi->numxexts); }
inline int pi_nexty(const jpc_pi_t *pi) { return pi_nextpos(pi->y, pi->yexts, pi->numyexts); }

// Whether a precinct of the current component and level starts at the
// current position; if so its number goes into prcno.
bool pi_atprecinct(jpc_pi_t *pi) {
  const jpc_picomp_t *picomp = pi->picomp;
  const jpc_pirlvl_t *pirlvl = pi->pirlvl;
  const int d = picomp->numrlvls - 1 - pi->rlvlno;
  const int ppx = pirlvl->prcwidthexpn;
  const int ppy = pirlvl->prcheightexpn;
  const int64_t xs = static_cast<int64_t>(picomp->hsamp) << d;  // one sample of this level
  const int64_t ys = static_cast<int64_t>(picomp->vsamp) << d;
  const int64_t trx0 = (pi->xstart + xs - 1) / xs;
  const int64_t try0 = (pi->ystart + ys - 1) / ys;
  const int64_t prcw = int64_t{1} << ppx;
  const int64_t prch = int64_t{1} << ppy;
  const bool xok = pi->x % (xs << ppx) == 0 || (pi->x == pi->xstart && trx0 % prcw != 0);
  const bool yok = pi->y % (ys << ppy) == 0 || (pi->y == pi->ystart && try0 % prch != 0);
  if (!xok || !yok) return false;
  const int64_t rx = (pi->x + xs - 1) / xs;
  const int64_t ry = (pi->y + ys - 1) / ys;
  const int64_t prcx = rx / prcw - trx0 / prcw;
  const int64_t prcy = ry / prch - try0 / prch;
  // Precinct counts that disagree with the geometry must not lead outside
  // the layer counters.
  if (prcx >= pirlvl->numhprcs) return false;
  const int64_t prcno = prcx + static_cast<int64_t>(pirlvl->numhprcs) * prcy;
  if (prcno < 0 || prcno >= pirlvl->numprcs) return false;
  pi->prcno = static_cast<int>(prcno);
  return true;
}

// Produces the current packet if its layer has not been produced yet.
inline bool pi_take(jpc_pi_t *pi) {
  int &next = pi->pirlvl->prclyrnos[pi->prcno];
  if (pi->lyrno < next) return false;
  next = pi->lyrno + 1;
  return true;
}

struct pi_bounds {
  int lyrend, rlvlend, compend;
};

pi_bounds pi_getbounds(const jpc_pi_t *pi) {
  const jpc_pchg_t *c = pi->pchg;
  return {std::min<int>(pi->numlyrs, c->lyrnoend), std::min<int>(c->rlvlnoend, pi->maxrlvls),
          std::min<int>(pi->numcomps, c->compnoend)};
}

// The progressions below produce one packet a call. The first call starts
// each loop at its beginning; a later one resumes at the position the last
// call left: every loop keeps its counter, what lies between the loops is
// worked out again for that position (with the same result), and the
// innermost loop steps past the packet produced last before looking on.

int pi_nextlrcp(jpc_pi_t *pi) {
  const jpc_pchg_t *c = pi->pchg;
  const pi_bounds b = pi_getbounds(pi);
  bool resume = !pi->prgvolfirst;
  pi->prgvolfirst = 0;
  for (pi->lyrno = resume ? pi->lyrno : 0; pi->lyrno < b.lyrend; ++pi->lyrno) {
    for (pi->rlvlno = resume ? pi->rlvlno : c->rlvlnostart; pi->rlvlno < b.rlvlend; ++pi->rlvlno) {
      for (pi->compno = resume ? pi->compno : c->compnostart; pi->compno < b.compend; ++pi->compno) {
        pi->picomp = &pi->picomps[pi->compno];
        if (pi->rlvlno >= pi->picomp->numrlvls) continue;
        pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
        for (pi->prcno = resume ? pi->prcno : 0; pi->prcno < pi->pirlvl->numprcs; ++pi->prcno) {
          if (!std::exchange(resume, false) && pi_take(pi)) return 0;
        }
      }
    }
  }
  return 1;
}

int pi_nextrlcp(jpc_pi_t *pi) {
  const jpc_pchg_t *c = pi->pchg;
  const pi_bounds b = pi_getbounds(pi);
  bool resume = !pi->prgvolfirst;
  pi->prgvolfirst = 0;
  for (pi->rlvlno = resume ? pi->rlvlno : c->rlvlnostart; pi->rlvlno < b.rlvlend; ++pi->rlvlno) {
    for (pi->lyrno = resume ? pi->lyrno : 0; pi->lyrno < b.lyrend; ++pi->lyrno) {
      for (pi->compno = resume ? pi->compno : c->compnostart; pi->compno < b.compend; ++pi->compno) {
        pi->picomp = &pi->picomps[pi->compno];
        if (pi->rlvlno >= pi->picomp->numrlvls) continue;
        pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
        for (pi->prcno = resume ? pi->prcno : 0; pi->prcno < pi->pirlvl->numprcs; ++pi->prcno) {
          if (!std::exchange(resume, false) && pi_take(pi)) return 0;
        }
      }
    }
  }
  return 1;
}

int pi_nextrpcl(jpc_pi_t *pi) {
  const jpc_pchg_t *c = pi->pchg;
  const pi_bounds b = pi_getbounds(pi);
  bool resume = !pi->prgvolfirst;
  pi->prgvolfirst = 0;
  if (!resume) pi_setscan(pi, -1);
  for (pi->rlvlno = resume ? pi->rlvlno : c->rlvlnostart; pi->rlvlno < b.rlvlend; ++pi->rlvlno) {
    for (pi->y = resume ? pi->y : pi->ystart; pi->y < pi->yend; pi->y = pi_nexty(pi)) {
      for (pi->x = resume ? pi->x : pi->xstart; pi->x < pi->xend; pi->x = pi_nextx(pi)) {
        for (pi->compno = resume ? pi->compno : c->compnostart; pi->compno < b.compend; ++pi->compno) {
          pi->picomp = &pi->picomps[pi->compno];
          if (pi->rlvlno >= pi->picomp->numrlvls) continue;
          pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
          if (pi->pirlvl->numprcs == 0 || !pi_atprecinct(pi)) continue;
          for (pi->lyrno = resume ? pi->lyrno : 0; pi->lyrno < b.lyrend; ++pi->lyrno) {
            if (!std::exchange(resume, false) && pi_take(pi)) return 0;
          }
        }
      }
    }
  }
  return 1;
}

int pi_nextpcrl(jpc_pi_t *pi) {
  const jpc_pchg_t *c = pi->pchg;
  const pi_bounds b = pi_getbounds(pi);
  bool resume = !pi->prgvolfirst;
  pi->prgvolfirst = 0;
  if (!resume) pi_setscan(pi, -1);
  for (pi->y = resume ? pi->y : pi->ystart; pi->y < pi->yend; pi->y = pi_nexty(pi)) {
    for (pi->x = resume ? pi->x : pi->xstart; pi->x < pi->xend; pi->x = pi_nextx(pi)) {
      for (pi->compno = resume ? pi->compno : c->compnostart; pi->compno < b.compend; ++pi->compno) {
        pi->picomp = &pi->picomps[pi->compno];
        const int rlvlend = std::min<int>(c->rlvlnoend, pi->picomp->numrlvls);
        for (pi->rlvlno = resume ? pi->rlvlno : c->rlvlnostart; pi->rlvlno < rlvlend; ++pi->rlvlno) {
          pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
          if (pi->pirlvl->numprcs == 0 || !pi_atprecinct(pi)) continue;
          for (pi->lyrno = resume ? pi->lyrno : 0; pi->lyrno < b.lyrend; ++pi->lyrno) {
            if (!std::exchange(resume, false) && pi_take(pi)) return 0;
          }
        }
      }
    }
  }
  return 1;
}

int pi_nextcprl(jpc_pi_t *pi) {
  const jpc_pchg_t *c = pi->pchg;
  const pi_bounds b = pi_getbounds(pi);
  bool resume = !pi->prgvolfirst;
  pi->prgvolfirst = 0;
  for (pi->compno = resume ? pi->compno : c->compnostart; pi->compno < b.compend; ++pi->compno) {
    pi->picomp = &pi->picomps[pi->compno];
    if (!resume) pi_setscan(pi, pi->compno);  // a resumed call finds it set
    const int rlvlend = std::min<int>(c->rlvlnoend, pi->picomp->numrlvls);
    for (pi->y = resume ? pi->y : pi->ystart; pi->y < pi->yend; pi->y = pi_nexty(pi)) {
      for (pi->x = resume ? pi->x : pi->xstart; pi->x < pi->xend; pi->x = pi_nextx(pi)) {
        for (pi->rlvlno = resume ? pi->rlvlno : c->rlvlnostart; pi->rlvlno < rlvlend; ++pi->rlvlno) {
          pi->pirlvl = &pi->picomp->pirlvls[pi->rlvlno];
          if (pi->pirlvl->numprcs == 0 || !pi_atprecinct(pi)) continue;
          for (pi->lyrno = resume ? pi->lyrno : 0; pi->lyrno < b.lyrend; ++pi->lyrno) {
            if (!std::exchange(resume, false) && pi_take(pi)) return 0;
          }
        }
      }
    }
  }
  return 1;
}

// Whether the iterator's geometry can be iterated without overflow.
bool pi_isvalid(const jpc_pi_t *pi) {
  if (pi->numlyrs < 0 || pi->numcomps < 0 || pi->maxrlvls < 0) return false;
  if (pi->numcomps > 0 && !pi->picomps) return false;
  if (pi->xstart < 0 || pi->ystart < 0 || pi->xend < pi->xstart || pi->yend < pi->ystart)
    return false;
  for (int c = 0; c < pi->numcomps; ++c) {
    const jpc_picomp_t *picomp = &pi->picomps[c];
    if (picomp->numrlvls < 0 || picomp->numrlvls > pi->maxrlvls) return false;
    if (picomp->numrlvls > 0 && !picomp->pirlvls) return false;
    if (picomp->hsamp < 1 || picomp->hsamp > PI_MAXSAMP || picomp->vsamp < 1 ||
        picomp->vsamp > PI_MAXSAMP)
      return false;
    for (int r = 0; r < picomp->numrlvls; ++r) {
      const jpc_pirlvl_t *l = &picomp->pirlvls[r];
      const int d = picomp->numrlvls - 1 - r;
      if (l->numprcs < 0 || (l->numprcs > 0 && !l->prclyrnos)) return false;
      if (l->numhprcs < 0 || l->prcwidthexpn < 0 || l->prcheightexpn < 0) return false;
      if (d + l->prcwidthexpn > PI_MAXSHIFT || d + l->prcheightexpn > PI_MAXSHIFT) return false;
    }
  }
  return true;
}

}  // namespace

jpc_pi_t *jpc_pi_create0() {
  auto *pi = static_cast<jpc_pi_t *>(lorq_calloc(1, sizeof(jpc_pi_t)));
  if (!pi) return nullptr;
  pi->pchglist = jpc_pchglist_create();
  if (!pi->pchglist) {
    lorq_free(pi);
    return nullptr;
  }
  pi->pchgno = -1;
  pi->pktno = -1;
  return pi;
}

void jpc_pi_destroy(jpc_pi_t *pi) {
  if (!pi) return;
  if (pi->picomps) {
    for (int c = 0; c < pi->numcomps; ++c) {
      jpc_picomp_t *picomp = &pi->picomps[c];
      if (!picomp->pirlvls) continue;
      for (int r = 0; r < picomp->numrlvls; ++r) lorq_free(picomp->pirlvls[r].prclyrnos);
      lorq_free(picomp->pirlvls);
    }
    lorq_free(pi->picomps);
  }
  jpc_pchglist_destroy(pi->pchglist);
  lorq_free(pi);
}

int jpc_pi_addpchg(jpc_pi_t *pi, jpc_pchg_t *pchg) {
  return jpc_pchglist_insert(pi->pchglist, -1, pchg);
}

int jpc_pi_init(jpc_pi_t *pi) {
  if (!pi_isvalid(pi)) return -1;
  pi->prgvolfirst = 0;
  pi->valid = 0;
  pi->pktno = -1;
  pi->pchgno = -1;
  pi->pchg = nullptr;
  for (int c = 0; c < pi->numcomps; ++c) {
    jpc_picomp_t *picomp = &pi->picomps[c];
    for (int r = 0; r < picomp->numrlvls; ++r) {
      jpc_pirlvl_t *l = &picomp->pirlvls[r];
      std::fill(l->prclyrnos, l->prclyrnos + l->numprcs, 0);
    }
  }
  return 0;
}

int jpc_pi_next(jpc_pi_t *pi) {
  for (;;) {
    pi->valid = 0;
    if (!pi->pchg) {
      ++pi->pchgno;
      pi->compno = 0;
      pi->rlvlno = 0;
      pi->prcno = 0;
      pi->lyrno = 0;
      pi->prgvolfirst = 1;
      const int n = jpc_pchglist_numpchgs(pi->pchglist);
      if (pi->pchgno < n) {
        pi->pchg = jpc_pchglist_get(pi->pchglist, pi->pchgno);
      } else if (pi->pchgno == n) {
        pi->pchg = &pi->defaultpchg;
      } else {
        // Stay past the end, so that further calls keep returning 1.
        pi->pchgno = n + 1;
        return 1;
      }
    }
    int ret;
    switch (pi->pchg->prgord) {
      case JPC_COD_LRCPPRG: ret = pi_nextlrcp(pi); break;
      case JPC_COD_RLCPPRG: ret = pi_nextrlcp(pi); break;
      case JPC_COD_RPCLPRG: ret = pi_nextrpcl(pi); break;
      case JPC_COD_PCRLPRG: ret = pi_nextpcrl(pi); break;
      case JPC_COD_CPRLPRG: ret = pi_nextcprl(pi); break;
      default: ret = 1; break;
    }
    if (ret == 0) {
      pi->valid = 1;
      ++pi->pktno;
      return 0;
    }
    pi->pchg = nullptr;
  }
}

jpc_pchglist_t *jpc_pchglist_create() {
  return static_cast<jpc_pchglist_t *>(lorq_calloc(1, sizeof(jpc_pchglist_t)));
}

void jpc_pchglist_destroy(jpc_pchglist_t *list) {
  if (!list) return;
  for (int i = 0; i < list->numpchgs; ++i) jpc_pchg_destroy(list->pchgs[i]);
  lorq_free(list->pchgs);
  lorq_free(list);
}

jpc_pchglist_t *jpc_pchglist_copy(const jpc_pchglist_t *list) {
  jpc_pchglist_t *copy = jpc_pchglist_create();
  if (!copy) return nullptr;
  for (int i = 0; i < list->numpchgs; ++i) {
    jpc_pchg_t *pchg = jpc_pchg_copy(list->pchgs[i]);
    if (!pchg || jpc_pchglist_insert(copy, -1, pchg)) {
      jpc_pchg_destroy(pchg);
      jpc_pchglist_destroy(copy);
      return nullptr;
    }
  }
  return copy;
}

int jpc_pchglist_insert(jpc_pchglist_t *list, int pos, jpc_pchg_t *pchg) {
  if (pos < 0) pos = list->numpchgs;
  assert(pos <= list->numpchgs);
  if (list->numpchgs >= list->maxpchgs) {
    if (list->maxpchgs > INT_MAX - 128) return -1;
    const int newmax = list->maxpchgs + 128;
    auto *p = static_cast<jpc_pchg_t **>(
        lorq_realloc2(list->pchgs, static_cast<size_t>(newmax), sizeof(jpc_pchg_t *)));
    if (!p) return -1;
    list->pchgs = p;
    list->maxpchgs = newmax;
  }
  std::memmove(&list->pchgs[pos + 1], &list->pchgs[pos],
               static_cast<size_t>(list->numpchgs - pos) * sizeof(jpc_pchg_t *));
  list->pchgs[pos] = pchg;
  ++list->numpchgs;
  return 0;
}

jpc_pchg_t *jpc_pchglist_remove(jpc_pchglist_t *list, int pos) {
  assert(pos >= 0 && pos < list->numpchgs);
  jpc_pchg_t *pchg = list->pchgs[pos];
  std::memmove(&list->pchgs[pos], &list->pchgs[pos + 1],
               static_cast<size_t>(list->numpchgs - pos - 1) * sizeof(jpc_pchg_t *));
  --list->numpchgs;
  return pchg;
}

jpc_pchg_t *jpc_pchglist_get(const jpc_pchglist_t *list, int pos) {
  assert(pos >= 0 && pos < list->numpchgs);
  return list->pchgs[pos];
}

int jpc_pchglist_numpchgs(const jpc_pchglist_t *list) { return list->numpchgs; }

jpc_pchg_t *jpc_pchg_copy(const jpc_pchg_t *pchg) {
  auto *copy = static_cast<jpc_pchg_t *>(lorq_malloc(sizeof(jpc_pchg_t)));
  if (copy) *copy = *pchg;
  return copy;
}

void jpc_pchg_destroy(jpc_pchg_t *pchg) { lorq_free(pchg); }
