// The head's training loss in its earlier form, for side-by-side timing in the benchmark only.
#pragma once

#include "heads/vorn_loss.h"

void forward_vorn_layer_loss_before(layer l, network_state state, vorn_jobs mode);
