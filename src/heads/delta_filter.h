// Filtering of a detection head's deltas against bad labels late in a training run: a threshold from running
// statistics of the deltas (num_sigmas_reject_badlabels), a self-adjusting threshold aiming at a percentage of
// rejected deltas (badlabels_rejection_percentage), and a lower threshold that zeroes the small deltas of
// well-learned outputs (equidistant_point).
//
// The running statistics live in the network's heap cells, shared by every head and every copy of the record;
// they are updated from the finite non-zero deltas only, so an all-zero batch or a stray NaN leaves them finite.
// Messages go to standard output, once per head and step.
#pragma once

#include "quillax/network.h"

// Filters `count` deltas of a head with `classes` classes in place, at the network's current iteration. Does
// nothing (and prints nothing) unless one of the three mechanisms is switched on and due; returns whether one
// ran (and so may have changed deltas).
bool filter_bad_label_deltas(network net, float *delta, int count, int classes);
