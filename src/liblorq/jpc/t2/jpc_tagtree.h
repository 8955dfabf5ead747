// Tag trees: incremental coding of a two-dimensional array of non-negative
// integers against rising thresholds (one tree per precinct and purpose).
#pragma once

#include <climits>
#include <cstdio>

#include "jpc/cs/jpc_bs.h"

#define JPC_TAGTREE_MAXDEPTH 32

struct jpc_tagtreenode_t {
  jpc_tagtreenode_t *parent_;
  int value_;  // leaf: its value; inner node: the minimum of its leaves; INT_MAX unset
  int low_;    // the value is known to be at least this
  int known_;  // encoder: the terminating 1 bit has been sent
};

struct jpc_tagtree_t {
  int numleafsh_;
  int numleafsv_;
  int numnodes_;
  jpc_tagtreenode_t *nodes_;
};

jpc_tagtree_t *jpc_tagtree_create(int numleafsh, int numleafsv);
void jpc_tagtree_destroy(jpc_tagtree_t *tree);
void jpc_tagtree_copy(jpc_tagtree_t *dsttree, const jpc_tagtree_t *srctree);
void jpc_tagtree_reset(jpc_tagtree_t *tree);
void jpc_tagtree_setvalue(jpc_tagtree_t *tree, jpc_tagtreenode_t *leaf, int value);
jpc_tagtreenode_t *jpc_tagtree_getleaf(jpc_tagtree_t *tree, int n);
int jpc_tagtree_encode(jpc_tagtree_t *tree, jpc_tagtreenode_t *leaf, int threshold,
                       jpc_bitstream_t *out);
int jpc_tagtree_decode(jpc_tagtree_t *tree, jpc_tagtreenode_t *leaf, int threshold,
                       jpc_bitstream_t *in);
void jpc_tagtree_dump(jpc_tagtree_t *tree, FILE *out);
