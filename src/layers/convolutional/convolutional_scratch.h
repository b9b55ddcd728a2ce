// The host memory the convolution's passes take beside the layer's arrays, at most, for the network builder's
// memory budget: the weights the forward keeps prepared (Winograd's transformed filters or their taps, the fused
// multiply's packed copy, the filter-lane copy) and, for a layer that trains, the backward's scratch (the
// transposed weights, the input gradient's prepared filters, the chosen weight-gradient kernel's partial sums and
// rows) on the threads of the moment.
#pragma once

#include "layers/layer_scratch.h"
#include "quillax/network.h"

layer_scratch convolutional_scratch(const layer &l);
