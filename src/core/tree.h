// Class trees: hierarchical predictions over groups of sibling classes.
#pragma once

#include "quillax.h"

// Marks as leaves exactly the nodes whose names are lines of the list file; prints "Found %d leaves.".
void mark_tree_leaves(tree *t, const char *leaf_list);
// Product of the predictions of node c and of each of its ancestors.
float tree_path_probability(const float *predictions, const tree *t, int c);
// Turns conditional predictions into absolute ones in index order (parents come first); with only_leaves, inner
// nodes become 0.
void tree_propagate_predictions(float *predictions, int n, const tree *t, int only_leaves);
// The most specific node whose path probability stays above the threshold; node i's prediction is at
// predictions[i * stride].
int tree_top_prediction(const float *predictions, const tree *t, float threshold, int stride);
// Releases every array of the tree and the record.
void free_tree(tree *t);
