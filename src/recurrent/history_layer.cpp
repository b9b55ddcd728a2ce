// The [history] layer: construction and its passes, written once for the host and the device arrays.
#include "recurrent/history_layer.h"

#include <cstdio>

#include "core/fatal.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "recurrent/recurrent_common.h"
#include "recurrent/recurrent_ops.h"

namespace {

// Stacks recent inputs of a sequence into one wider output row, newest first. Forward builds a
// step's block from the block before it, so the steps must run in order; the last block is saved
// in prev_state to seed the next call. Backward has no recurrence: it adds the gradient of the
// newest part of each row to the caller's delta. Host and device share this code and differ only
// in the arrays picked.
template <bool Gpu>
void forward_history(const layer &l, const network_state &state) {
    using ops = recurrent_ops<Gpu>;
    float *output = ops::array(l, &layer::output, &layer::output_gpu);
    float *prev_state = ops::array(l, &layer::prev_state_cpu, &layer::prev_state_gpu);
    // A batch of 8 with 4 steps has 2 rows a step; history_size = 3 with 5 inputs carries 10 older
    // values a row.
    const int rows = l.batch / l.steps, older = (l.history_size - 1) * l.inputs;
    const size_t block = static_cast<size_t>(rows) * l.outputs;
    // With one step the loop writes only the newest part, so the rest has to be cleared here.
    if (l.steps == 1) ops::fill(static_cast<int>(block), output);
    const float *p = prev_state;
    for (int i = 0; i < l.steps; ++i) {
        for (int j = 0; j < rows; ++j) {
            const size_t row = static_cast<size_t>(i) * rows + j;
            float *dst = output + row * l.outputs;
            // Shifts the history by one place: a previous row of [x2, x1, x0] leaves x2 and x1
            // behind the new input, and x0 drops out.
            if (l.steps > 1 && older > 0) ops::copy(older, p + static_cast<size_t>(j) * l.outputs, dst + l.inputs);
            ops::copy(l.inputs, state.input + row * l.inputs, dst);
        }
        // The next step reads its history from the block just written.
        p = output + i * block;
    }
    ops::copy(static_cast<int>(block), output + (l.steps - 1) * block, prev_state);
}

// Only the newest block's gradient reaches the caller.
template <bool Gpu>
void backward_history(const layer &l, const network_state &state) {
    using ops = recurrent_ops<Gpu>;
    if (!state.delta) return;
    const float *delta = ops::array(l, &layer::delta, &layer::delta_gpu);
    // The strides differ: a row is l.outputs wide in delta but l.inputs wide in the caller's, and
    // the newest input comes first in it.
    for (size_t row = 0; row < static_cast<size_t>(l.batch); ++row)
        ops::add(l.inputs, delta + row * l.outputs, state.delta + row * l.inputs);
}

}  // namespace

layer make_history_layer(int batch, int h, int w, int c, int history_size, int steps, int train) {
    if (h < 1 || w < 1 || c < 1) config_error("[history] the input of %d x %d x %d is empty", w, h, c);
    if (history_size < 1) config_error("[history] history_size = %d: it must be 1 or more", history_size);
    // Used for the message only: l.batch keeps the whole network batch, and the forward pass
    // divides it by the steps itself.
    const int rows = per_step_batch("[history]", batch, steps);
    layer l{};
    l.type = LAYER_HISTORY;
    l.train = train;
    l.batch = batch;
    l.steps = steps;
    l.history_size = history_size;
    l.h = l.out_h = h;
    l.w = l.out_w = w;
    l.c = c;
    // The history is stacked along the channels: 3 channels with history_size = 4 become 12, while
    // width and height stay.
    l.out_c = c * history_size;
    l.inputs = h * w * c;
    l.outputs = l.inputs * history_size;
    l.forward = forward_history_layer;
    l.backward = backward_history_layer;
    std::fprintf(stderr, "HISTORY b = %d, s = %2d, steps = %2d   %4d x%4d x%4d -> %4d x%4d x%4d \n", rows,
                 history_size, steps, w, h, c, l.out_w, l.out_h, l.out_c);
    const size_t n = static_cast<size_t>(batch) * l.outputs;
    l.output = xcalloc_t(float, n);
    l.delta = xcalloc_t(float, n);
    l.prev_state_cpu = xcalloc_t(float, n);
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_history_layer_gpu;
        l.backward_gpu = backward_history_layer_gpu;
        l.output_gpu = zeroed_device_array(n);
        l.delta_gpu = zeroed_device_array(n);
        l.prev_state_gpu = zeroed_device_array(n);
    }
    return l;
}

void forward_history_layer(layer l, network_state state) { forward_history<false>(l, state); }
void backward_history_layer(layer l, network_state state) { backward_history<false>(l, state); }
void forward_history_layer_gpu(layer l, network_state state) { forward_history<true>(l, state); }
void backward_history_layer_gpu(layer l, network_state state) { backward_history<true>(l, state); }
