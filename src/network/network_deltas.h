// Where a training step clears the layers' gradients. A layer's gradient is the sum of what its consumers add in
// the backward pass, so it must be zero before the first of them writes. Clearing every gradient before its
// layer's forward pass is a pass over memory of its own; where the kinds of the whole network say who writes
// which gradient, a gradient is instead cleared just before its first writer's backward pass (when it is about
// to be touched anyway), or not at all when that writer can store rather than add.
#pragma once

#include <vector>

#include "quillax/network.h"

struct delta_plan {
    std::vector<char> deferred;                 // per layer: its gradient waits for the backward pass
    std::vector<std::vector<int>> clear_before;  // per layer: deferred gradients it writes first, to clear then
    std::vector<layer_op_t> storing;             // per layer: its backward pass that stores, or null
    std::vector<char> cleared;                   // per layer: its deferred gradient has been cleared or stored
    std::vector<char> stored;                    // per layer: its first writer's storing pass replaces the clearing
};

// The plan for one training step of net. With nothing known about some layer's kind, no
// gradient is deferred: each is cleared before its layer's forward pass.
delta_plan plan_delta_clearing(const network &net);

// The functions below take the plan by pointer; null is the plan that defers nothing (every gradient cleared
// before its layer's forward pass, the layers' own backward passes).

// Before layer i's forward pass in training: clears its gradient unless the plan defers it.
void clear_delta_for_forward(const network &net, const delta_plan *plan, int i, int train);

// Before layer i's backward pass (or where it would run, when `runs` is false: the layer is skipped): clears the
// deferred gradients layer i writes first, except those layer i stores into when it runs.
// Returns the backward pass to run (the layer's own or its storing one).
layer_op_t prepare_delta_for_backward(const network &net, delta_plan *plan, int i, bool runs);

// After the backward pass (also when it stopped early): clears the deferred gradients no layer has written.
void finish_delta_clearing(const network &net, delta_plan *plan);
