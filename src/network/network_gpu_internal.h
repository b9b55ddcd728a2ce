// Internals of the GPU driver shared by its modules.
#pragma once

#include "quillax/network.h"

// The forward pass; while `capturing` a graph it neither times the layers nor waits for streams.
void forward_pass_gpu(network net, network_state state, bool capturing);
