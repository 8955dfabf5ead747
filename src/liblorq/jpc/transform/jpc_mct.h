// Multicomponent (colour) transforms of the JPEG-2000 codec, applied in place
// to the first three components of a tile: the reversible RCT on integers and
// the irreversible ICT with fixed-point constants.
#pragma once

#include "jpc/cs/jpc_fix.h"
#include "lorq/lorq_seq.h"

// Multicomponent transform identifiers.
#define JPC_MCT_NONE 0
#define JPC_MCT_ICT 1
#define JPC_MCT_RCT 2

// The three matrices must have equal numbers of rows and columns.
void jpc_rct(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2);
void jpc_irct(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2);
void jpc_ict(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2);
void jpc_iict(lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2);

// Transform mctid (JPC_MCT_RCT or JPC_MCT_ICT; others do nothing), forward
// or inverse, on rows rowstart to rowend - 1 only. Each row is transformed
// on its own, so threads may share the rows of a tile this way.
void jpc_mct_rows(int mctid, int inverse, lorq_matrix_t *c0, lorq_matrix_t *c1, lorq_matrix_t *c2, int rowstart,
                  int rowend);

// Synthesis weight of component cmptno under transform mctid.
jpc_fix_t jpc_mct_getsynweight(int mctid, int cmptno);
