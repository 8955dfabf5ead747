// Packet iterator: the order of the packets of a tile under the progression
// order of the COD marker segment and the progression changes of POC marker
// segments.
#pragma once

#include <cstdint>

// Progression orders (as coded in COD and POC).
#ifndef JPC_COD_LRCPPRG
#define JPC_COD_LRCPPRG 0
#define JPC_COD_RLCPPRG 1
#define JPC_COD_RPCLPRG 2
#define JPC_COD_PCRLPRG 3
#define JPC_COD_CPRLPRG 4
#endif

// Largest sampling step of a component on the reference grid.
#define JPC_PI_MAXSAMP 255

// One progression change; the same layout as a POC entry.
struct jpc_pchg_t {
  uint8_t prgord;
  uint8_t rlvlnostart;   // inclusive
  uint8_t rlvlnoend;     // exclusive
  uint16_t compnostart;  // inclusive
  uint16_t compnoend;    // exclusive
  uint16_t lyrnoend;     // exclusive; layers start at 0
};

struct jpc_pchglist_t {
  int numpchgs;
  int maxpchgs;
  jpc_pchg_t **pchgs;  // owned, with the changes
};

// One resolution level of one component.
struct jpc_pirlvl_t {
  int numprcs;
  int *prclyrnos;     // per precinct: the next layer not yet produced
  int prcwidthexpn;   // log2 of the precinct width at this level
  int prcheightexpn;
  int numhprcs;       // precincts per row
};

struct jpc_picomp_t {
  int numrlvls;
  jpc_pirlvl_t *pirlvls;  // owned
  int hsamp;              // sampling steps on the reference grid
  int vsamp;
};

// The creator fills numcomps, picomps (allocated with lorq_malloc and
// friends; the iterator frees them), maxrlvls, numlyrs, the tile bounds and
// defaultpchg after jpc_pi_create0.
struct jpc_pi_t {
  int numlyrs;
  int maxrlvls;
  int numcomps;
  jpc_picomp_t *picomps;
  jpc_picomp_t *picomp;
  jpc_pirlvl_t *pirlvl;
  int compno;
  int rlvlno;
  int prcno;
  int lyrno;
  int x;
  int y;
  int xstep;
  int ystep;
  int xstart;
  int ystart;
  int xend;
  int yend;
  jpc_pchg_t *pchg;
  jpc_pchglist_t *pchglist;
  jpc_pchg_t defaultpchg;
  int pchgno;
  int prgvolfirst;
  int valid;
  int pktno;
  // Position scan of the position-driven orders: the precinct extents on the
  // reference grid (none a multiple of another) whose multiples are visited.
  int numxexts;
  int numyexts;
  int64_t xexts[JPC_PI_MAXSAMP];
  int64_t yexts[JPC_PI_MAXSAMP];
};

jpc_pi_t *jpc_pi_create0();
void jpc_pi_destroy(jpc_pi_t *pi);
// Appends a change; the list takes ownership on success. 0, or -1 when memory
// runs out (the caller keeps the change then).
int jpc_pi_addpchg(jpc_pi_t *pi, jpc_pchg_t *pchg);
// Checks the geometry and prepares iteration. Returns -1, without preparing
// anything, when counts, sampling steps or precinct sizes do not fit (negative
// values, a component with more levels than maxrlvls, precinct extents on the
// reference grid beyond 64-bit range, tile bounds outside 0 to INT_MAX).
int jpc_pi_init(jpc_pi_t *pi);
// 0 with the next packet's position set, or 1 when the tile has no more.
int jpc_pi_next(jpc_pi_t *pi);

inline int jpc_pi_cmptno(const jpc_pi_t *pi) { return pi->compno; }
inline int jpc_pi_rlvlno(const jpc_pi_t *pi) { return pi->rlvlno; }
inline int jpc_pi_prcno(const jpc_pi_t *pi) { return pi->prcno; }
inline int jpc_pi_lyrno(const jpc_pi_t *pi) { return pi->lyrno; }
inline int jpc_pi_prg(const jpc_pi_t *pi) { return pi->pchg ? pi->pchg->prgord : -1; }

jpc_pchglist_t *jpc_pchglist_create();
void jpc_pchglist_destroy(jpc_pchglist_t *list);
jpc_pchglist_t *jpc_pchglist_copy(const jpc_pchglist_t *list);
// Inserts at pos (negative: append), shifting later entries up. 0 or -1.
int jpc_pchglist_insert(jpc_pchglist_t *list, int pos, jpc_pchg_t *pchg);
// Takes the change at pos out of the list and returns it (not freed).
jpc_pchg_t *jpc_pchglist_remove(jpc_pchglist_t *list, int pos);
jpc_pchg_t *jpc_pchglist_get(const jpc_pchglist_t *list, int pos);
int jpc_pchglist_numpchgs(const jpc_pchglist_t *list);

jpc_pchg_t *jpc_pchg_copy(const jpc_pchg_t *pchg);
void jpc_pchg_destroy(jpc_pchg_t *pchg);
