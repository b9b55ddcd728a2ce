// What a layer's host passes allocate beside the arrays of its record, for the network builder's memory budget,
// which counts it before the first pass runs: a too large network is then refused with its total instead of
// failing in the middle of a training step.
#pragma once

struct layer_scratch {
    // Floats the layer keeps as long as it lives (its weights prepared for the passes: transformed, packed).
    double kept = 0;
    // Floats of the calling threads' scratch, kept from one pass to the next at the largest size asked for, so
    // that the layers of a network share it: the network takes the largest layer's.
    double passes = 0;
};
