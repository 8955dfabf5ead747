// Tag trees.
#include "jpc/t2/jpc_tagtree.h"

#include <cassert>

#include "lorq/lorq_malloc.h"

// Codes grids of integers as trees in which a parent holds the minimum of up to four children, so
// a bound learnt high up is shared by the leaves below. Creation lays out the levels leaves first,
// each dimension halved and rounded up: 6x3 leaves give 18 + 6 + 2 + 1 = 27 nodes. An encoder sets
// leaf values, then asks about rising thresholds; a decoder repeats the same leaves and thresholds
// on a tree of equal size. Both keep their progress in the nodes, so a reset must come before new
// values are coded.
jpc_tagtree_t *jpc_tagtree_create(int numleafsh, int numleafsv) {
  assert(numleafsh > 0 && numleafsv > 0);
  int widths[JPC_TAGTREE_MAXDEPTH];
  int heights[JPC_TAGTREE_MAXDEPTH];
  int numlvls = 0;
  size_t numnodes = 0;
  int w = numleafsh;
  int h = numleafsv;
  for (;;) {
    if (numlvls >= JPC_TAGTREE_MAXDEPTH) return nullptr;
    size_t n;
    if (!lorq_safe_size_mul(static_cast<size_t>(w), static_cast<size_t>(h), &n) ||
        !lorq_safe_size_add(numnodes, n, &numnodes))
      return nullptr;
    widths[numlvls] = w;
    heights[numlvls] = h;
    ++numlvls;
    if (n == 1) break;
    // Unsigned arithmetic keeps the rounding defined when a dimension is INT_MAX, which needs
    // exactly 32 levels to come down to 1.
    w = static_cast<int>((static_cast<unsigned>(w) + 1) >> 1);
    h = static_cast<int>((static_cast<unsigned>(h) + 1) >> 1);
  }
  if (numnodes > static_cast<size_t>(INT_MAX)) return nullptr;

  auto *tree = static_cast<jpc_tagtree_t *>(lorq_malloc(sizeof(jpc_tagtree_t)));
  if (!tree) return nullptr;
  tree->nodes_ = static_cast<jpc_tagtreenode_t *>(lorq_alloc2(numnodes, sizeof(jpc_tagtreenode_t)));
  if (!tree->nodes_) {
    lorq_free(tree);
    return nullptr;
  }
  tree->numleafsh_ = numleafsh;
  tree->numleafsv_ = numleafsv;
  tree->numnodes_ = static_cast<int>(numnodes);

  // The node in column x, row y of a level has as parent the node in column
  // x/2, row y/2 of the level above.
  jpc_tagtreenode_t *level = tree->nodes_;
  for (int l = 0; l + 1 < numlvls; ++l) {
    jpc_tagtreenode_t *next = level + static_cast<size_t>(widths[l]) * heights[l];
    const int pw = widths[l + 1];
    jpc_tagtreenode_t *node = level;
    for (int y = 0; y < heights[l]; ++y) {
      jpc_tagtreenode_t *prow = next + static_cast<size_t>(y >> 1) * pw;
      for (int x = 0; x < widths[l]; ++x) (node++)->parent_ = prow + (x >> 1);
    }
    level = next;
  }
  level->parent_ = nullptr;  // the root
  jpc_tagtree_reset(tree);
  return tree;
}

void jpc_tagtree_destroy(jpc_tagtree_t *tree) {
  if (!tree) return;
  lorq_free(tree->nodes_);
  lorq_free(tree);
}

// Parent links are left alone, since they must point into each tree's own array. Equal leaf
// dimensions imply the same node layout, so index i means the same node in both.
void jpc_tagtree_copy(jpc_tagtree_t *dsttree, const jpc_tagtree_t *srctree) {
  assert(dsttree->numleafsh_ == srctree->numleafsh_ && dsttree->numleafsv_ == srctree->numleafsv_);
  for (int i = 0; i < srctree->numnodes_; ++i) {
    jpc_tagtreenode_t &d = dsttree->nodes_[i];
    const jpc_tagtreenode_t &s = srctree->nodes_[i];
    d.value_ = s.value_;
    d.low_ = s.low_;
    d.known_ = s.known_;
  }
}

void jpc_tagtree_reset(jpc_tagtree_t *tree) {
  for (int i = 0; i < tree->numnodes_; ++i) {
    tree->nodes_[i].value_ = INT_MAX;
    tree->nodes_[i].low_ = 0;
    tree->nodes_[i].known_ = 0;
  }
}

// Values can only be lowered: setting 5 and then 3 leaves 3, while 3 and then 5 changes nothing.
// The climb may stop at the first node that is not above value, because its ancestors are no
// larger.
void jpc_tagtree_setvalue(jpc_tagtree_t *, jpc_tagtreenode_t *leaf, int value) {
  assert(value >= 0);
  for (jpc_tagtreenode_t *node = leaf; node && node->value_ > value; node = node->parent_)
    node->value_ = value;
}

jpc_tagtreenode_t *jpc_tagtree_getleaf(jpc_tagtree_t *tree, int n) {
  assert(n >= 0 && n < tree->numleafsh_ * tree->numleafsv_);
  return &tree->nodes_[n];
}

namespace {

// Collects the path from the leaf to the root; returns its length.
inline int tagtree_path(jpc_tagtreenode_t *leaf, jpc_tagtreenode_t **stk) {
  int n = 0;
  for (jpc_tagtreenode_t *node = leaf; node; node = node->parent_) {
    assert(n < JPC_TAGTREE_MAXDEPTH);
    stk[n++] = node;
  }
  return n;
}

}  // namespace

// Returns 1 if the leaf's value is below threshold, 0 if not, -1 on a write failure, which may
// leave part of the path advanced. For a one-node tree of value 2, threshold 1 writes 0 and
// returns 0; threshold 4 then writes 0, 1 and returns 1.
int jpc_tagtree_encode(jpc_tagtree_t *, jpc_tagtreenode_t *leaf, int threshold,
                       jpc_bitstream_t *out) {
  assert(leaf && threshold >= 0);
  jpc_tagtreenode_t *stk[JPC_TAGTREE_MAXDEPTH];
  int n = tagtree_path(leaf, stk);
  int low = 0;
  while (--n >= 0) {
    jpc_tagtreenode_t *node = stk[n];
    // A child is never below its parent's minimum, so the bound reached above carries down without
    // spending bits on it.
    if (low > node->low_) {
      node->low_ = low;
    } else {
      low = node->low_;
    }
    while (low < threshold) {
      if (low >= node->value_) {
        if (!node->known_) {
          if (jpc_bitstream_putbit(out, 1) < 0) return -1;
          node->known_ = 1;
        }
        break;
      }
      if (jpc_bitstream_putbit(out, 0) < 0) return -1;
      ++low;
    }
    node->low_ = low;
  }
  return leaf->low_ < threshold ? 1 : 0;
}

int jpc_tagtree_decode(jpc_tagtree_t *, jpc_tagtreenode_t *leaf, int threshold,
                       jpc_bitstream_t *in) {
  assert(leaf && threshold >= 0);
  jpc_tagtreenode_t *stk[JPC_TAGTREE_MAXDEPTH];
  int n = tagtree_path(leaf, stk);
  int low = 0;
  while (--n >= 0) {
    jpc_tagtreenode_t *node = stk[n];
    if (low > node->low_) {
      node->low_ = low;
    } else {
      low = node->low_;
    }
    // A node whose value is already decoded reads nothing more, as its low_ has reached value_; an
    // undecoded one still holds INT_MAX.
    while (low < threshold && low < node->value_) {
      int b = jpc_bitstream_getbit(in);
      if (b < 0) return -1;
      if (b) {
        node->value_ = low;
      } else {
        ++low;
      }
    }
    node->low_ = low;
  }
  return leaf->value_ < threshold ? 1 : 0;
}

void jpc_tagtree_dump(jpc_tagtree_t *tree, FILE *out) {
  for (int i = 0; i < tree->numnodes_; ++i) {
    const jpc_tagtreenode_t &node = tree->nodes_[i];
    std::fprintf(out, "node %p, parent %p, value %d, lower %d, known %d\n",
                 static_cast<const void *>(&node), static_cast<const void *>(node.parent_),
                 node.value_, node.low_, node.known_);
  }
}
