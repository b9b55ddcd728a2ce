// The [history] layer: each output row is the current input followed by the inputs of the previous
// history_size - 1 steps of the same sequence position (no parameters). It keeps the whole network batch; row j
// of step i is row i x (batch / steps) + j. The last step's output block is kept in prev_state_cpu (on the
// device prev_state_gpu), so the first step of a call continues the history of the previous call. With one step
// a call there is no history within the call: each row gets its input and zeros behind it.
#pragma once

#include "quillax/network.h"

layer make_history_layer(int batch, int h, int w, int c, int history_size, int steps, int train);
void forward_history_layer(layer l, network_state state);
void backward_history_layer(layer l, network_state state);
void forward_history_layer_gpu(layer l, network_state state);
void backward_history_layer_gpu(layer l, network_state state);
