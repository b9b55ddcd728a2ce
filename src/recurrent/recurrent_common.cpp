// The shared pieces of the sequence layers: per-step batch, slice walking, inner states and inner layers.
#include "recurrent/recurrent_common.h"

#include <algorithm>
#include <cstdio>

#include "core/fatal.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/blas.h"
#include "math/blas_kernels.h"

// Divides a network batch into the rows of one time step and supplies the sequence layers with
// inner layers, call states and zeroed arrays. The builders leave each inner layer's batch at the
// rows of one step, and the slice walk relies on it, because it multiplies outputs by that batch
// to find the length of a slice. Negative step counts walk back through time with the same
// arithmetic. Bad batches and window sizes end in a configuration error that names the section.
// The division is exact: 64 rows over 16 steps give 4, while 64 over 10 are refused.
int per_step_batch(const char *section, int batch, int steps) {
    if (steps < 1) config_error("%s time_steps = %d: it must be 1 or more", section, steps);
    if (batch < steps || batch % steps != 0)
        config_error("%s the batch of %d rows is not a whole number of time_steps = %d sequences", section, batch,
                     steps);
    return batch / steps;
}

namespace {

// Takes the pointer by reference so that the layer's own field moves. An array the layer does not
// have must stay null, since an offset added to it would make it look present.
void shift(float *&p, std::ptrdiff_t by) {
    if (p) p += by;
}

}  // namespace

void advance_inner_layer(layer *l, int steps) {
    // Widened before multiplying, so long walks do not overflow int: 256 outputs, 4 rows and -1
    // step move each pointer back 1024 floats.
    const std::ptrdiff_t by = static_cast<std::ptrdiff_t>(l->outputs) * l->batch * steps;
    shift(l->output, by);
    shift(l->delta, by);
    shift(l->bn_input, by);
    shift(l->bn_normalized, by);
    shift(l->activation_input, by);
    shift(l->output_gpu, by);
    shift(l->delta_gpu, by);
    shift(l->bn_input_gpu, by);
    shift(l->bn_normalized_gpu, by);
    shift(l->activation_input_gpu, by);
}

network_state inner_state(const network_state &outer, bool with_net) {
    // Zeroed first, so whatever is not copied below, input and delta included, starts out null or
    // 0.
    network_state s{};
    s.train = outer.train;
    s.workspace = outer.workspace;
    if (with_net) s.net = outer.net;
    return s;
}

layer *make_inner_connected(int batch, int steps, int inputs, int outputs, ACTIVATION activation,
                            int batch_normalize, std::size_t *workspace) {
    layer *inner = xcalloc_t(layer, 1);
    std::fprintf(stderr, "\t\t");
    *inner = make_connected_layer(batch, steps, inputs, outputs, activation, batch_normalize);
    inner->batch = batch;
    *workspace = std::max(*workspace, inner->workspace_size);
    return inner;
}

// Reads its geometry from `l`, so the caller must have filled in those fields before building any
// inner layer.
layer *make_inner_convolutional(const layer &l, int c, int filters, ACTIVATION activation, int batch_normalize) {
    layer *inner = xcalloc_t(layer, 1);
    *inner = make_convolutional_layer(l.batch, l.steps, l.h, l.w, c, filters, l.groups, l.size, l.stride, l.stride,
                                      l.dilation, l.pad, activation, batch_normalize, 0, l.xnor, 0, 0, 0, 0,
                                      nullptr, 0, 0, l.train);
    inner->batch = l.batch;
    return inner;
}

void require_same_size(const char *section, const layer &l, std::span<layer *const> inner) {
    for (const layer *in : inner)
        if (in->out_w != l.w || in->out_h != l.h)
            config_error("%s size = %d, stride = %d, dilation = %d, padding = %d turn the %d x %d image into "
                         "%d x %d: the inner convolutions must keep its size",
                         section, l.size, l.stride, l.dilation, l.pad, l.w, l.h, in->out_w, in->out_h);
}

float *zeroed_device_array(std::size_t n, bool always) {
    if (current_gpu_index < 0 && !always) return nullptr;
    // There is no host array to copy from here; the fill below is what gives the memory its
    // contents.
    float *x = cuda_make_array(nullptr, n);
    fill_ongpu(static_cast<int>(n), 0, x, 1);
    return x;
}

void make_zeroed_arrays(layer &l, std::span<const host_device_array> arrays, std::size_t count) {
    for (auto [host, device] : arrays) {
        l.*host = xcalloc_t(float, count);
        l.*device = zeroed_device_array(count);
    }
}

// Inner passes add into these deltas, so leftovers from an earlier pass would leak into the next
// one. Clearing starts at the pointer as it stands: pass layers that have not been advanced, and a
// count that covers every step.
void clear_inner_deltas(layer *const *inner, int n, std::size_t count, bool gpu) {
    for (int k = 0; k < n; ++k) {
        if (gpu) fill_ongpu(static_cast<int>(count), 0, inner[k]->delta_gpu, 1);
        else fill_cpu(static_cast<int>(count), 0, inner[k]->delta, 1);
    }
}
