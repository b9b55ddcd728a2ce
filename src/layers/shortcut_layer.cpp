// Shortcut layer on the host.
#include "layers/shortcut_layer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "math/blas.h"
#include "layers/layer_common.h"
#include "layers/storing_backward.h"
#include "math/shortcut_sums.h"
#include "math/streamed_sum.h"
#include "core/lanes.h"
#include "core/parallel.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/activation_layer.h"
#include "math/blas_kernels.h"
#include "math/shortcut_kernels.h"

namespace {

// The "from" layers' arrays are read from the network at every pass: a layer can get (or change) its host
// gradient after this layer was built, and a frozen layer may have none at all.
void refresh_tables(const layer &l, const network &net) {
    // The layer is const, yet the pointer tables are shared storage, so these writes also reach
    // the network's own copy of the layer. Entry i is always that of input_layers[i], the order in
    // which input_sizes is kept too.
    for (int i = 0; i < l.n; ++i) {
        const layer &from = net.layers[l.input_layers[i]];
        l.layers_output[i] = from.output;
        l.layers_delta[i] = from.delta;
    }
}

// On a device layer the host tables hold 2n pointers: the "from" layers' host arrays, then a copy of what the
// device tables hold (so that a pass can tell, without reading the device, whether they are current).
float **device_mirror(float **table, int n) { return table + n; }

// Copies the mirror half of each table, never the host half: the device must receive device
// addresses. The mirror therefore has to be filled before this call.
void push_device_tables(const layer &l) {
    memcpy_ongpu(l.layers_output_gpu, device_mirror(l.layers_output, l.n), sizeof(float *) * l.n);
    memcpy_ongpu(l.layers_delta_gpu, device_mirror(l.layers_delta, l.n), sizeof(float *) * l.n);
}

// Grows both host tables from n to 2n entries in place, so the arrays handed to the constructor
// must be ones that xrealloc can take. With n = 2, entries 0 and 1 stay the host arrays and
// entries 2 and 3 become the device ones.
void make_device_tables(layer &l, float **layers_output_gpu, float **layers_delta_gpu) {
    const std::size_t n = static_cast<std::size_t>(l.n);
    l.layers_output = static_cast<float **>(xrealloc(l.layers_output, 2 * n * sizeof(float *)));
    l.layers_delta = static_cast<float **>(xrealloc(l.layers_delta, 2 * n * sizeof(float *)));
    for (std::size_t i = 0; i < n; ++i) {
        // Without a caller's table the mirror starts as null pointers; the first refresh then sees
        // a difference from the network's real arrays and sends them.
        device_mirror(l.layers_output, l.n)[i] = layers_output_gpu ? layers_output_gpu[i] : nullptr;
        device_mirror(l.layers_delta, l.n)[i] = layers_delta_gpu ? layers_delta_gpu[i] : nullptr;
    }
    l.input_sizes_gpu = cuda_make_int_array_new_api(l.input_sizes, n);
    l.layers_output_gpu = reinterpret_cast<float **>(
        cuda_make_array_pointers(reinterpret_cast<void **>(device_mirror(l.layers_output, l.n)), n));
    l.layers_delta_gpu = reinterpret_cast<float **>(
        cuda_make_array_pointers(reinterpret_cast<void **>(device_mirror(l.layers_delta, l.n)), n));
}

// Used both at construction and after a resize, so outputs, batch and the host arrays must already
// have their new size. Gradient and pre-activation twins are made only where the layer has the
// host array.
void make_device_buffers(layer &l) {
    const std::size_t size = static_cast<std::size_t>(l.outputs) * l.batch;
    l.output_gpu = cuda_make_array(l.output, size);
    if (l.train) l.delta_gpu = cuda_make_array(l.delta, size);
    if (l.activation_input) l.activation_input_gpu = cuda_make_array(l.activation_input, size);
}

void make_device_arrays(layer &l, float **layers_output_gpu, float **layers_delta_gpu) {
    make_device_buffers(l);
    if (l.nweights > 0) {
        l.weights_gpu = cuda_make_array(l.weights, static_cast<std::size_t>(l.nweights));
        if (l.train) l.weight_updates_gpu = cuda_make_array(l.weight_updates, static_cast<std::size_t>(l.nweights));
        // Set only for a weighted layer, since an unweighted one has nothing to learn.
        l.update_gpu = update_shortcut_layer_gpu;
    }
    make_device_tables(l, layers_output_gpu, layers_delta_gpu);
    l.forward_gpu = forward_shortcut_layer_gpu;
    l.backward_gpu = backward_shortcut_layer_gpu;
}

// Takes the pointer by reference and clears it. A buffer that make_device_buffers does not make
// again, such as the gradient of a layer that is not trained, then stays null instead of naming
// freed memory.
void release_device(float *&p) {
    if (p) cuda_free(p);
    p = nullptr;
}

}  // namespace

// Compares the network's current device pointers with the mirror and uploads only on a difference,
// so a pass with stable buffers costs n comparisons and no copy. A layer without device tables
// returns at once.
void refresh_shortcut_layer_gpu(layer *l, const network &net) {
    if (!l->layers_output_gpu) return;
    float **outputs = device_mirror(l->layers_output, l->n), **deltas = device_mirror(l->layers_delta, l->n);
    bool changed = false;
    for (int i = 0; i < l->n; ++i) {
        const layer &from = net.layers[l->input_layers[i]];
        changed |= outputs[i] != from.output_gpu || deltas[i] != from.delta_gpu;
        // The mirror is brought up to date before the upload because push_device_tables sends its
        // contents. One changed pointer is enough to send both tables whole.
        outputs[i] = from.output_gpu;
        deltas[i] = from.delta_gpu;
    }
    if (changed) push_device_tables(*l);
}

layer make_shortcut_layer(int batch, int n, int *input_layers, int *input_sizes, int w, int h, int c,
                          float **layers_output, float **layers_delta, float **layers_output_gpu,
                          float **layers_delta_gpu, int weights_type, int weights_normalization, int activation,
                          int train) {
    std::fprintf(stderr, "Shortcut Layer: ");
    for (int i = 0; i < n; ++i) std::fprintf(stderr, "%d, ", input_layers[i]);
    if (n < 1) QX_LAYER_FATAL("Route Layer must specify input layers: from = ...");
    layer l{};
    l.type = LAYER_SHORTCUT;
    l.train = train;
    l.batch = batch;
    l.activation = activation;
    l.n = n;
    l.input_layers = input_layers;
    l.input_sizes = input_sizes;
    l.layers_output = layers_output;
    l.layers_delta = layers_delta;
    l.weights_type = weights_type;
    l.weights_normalization = weights_normalization;
    l.learning_rate_scale = 1;
    l.w = l.out_w = w;
    l.h = l.out_h = h;
    l.c = l.out_c = c;
    l.outputs = l.inputs = w * h * c;
    // Keeps the first "from" layer apart from the table: the forward pass reads its shape through
    // this index to decide whether the single-input path fits.
    l.index = input_layers[0];
    const std::size_t size = static_cast<std::size_t>(l.outputs) * batch;
    if (train) l.delta = xcalloc_t(float, size);
    l.output = xcalloc_t(float, size);
    if (activation_needs_input(static_cast<ACTIVATION>(activation))) l.activation_input = xcalloc_t(float, size);
    // The extra 1 is the weight of the layer's own input beside the n "from" layers. With n = 1
    // and c = 64, per-feature weights number 2 and per-channel weights 128; any other weights_type
    // gives 0, which the passes take as unweighted.
    l.nweights = weights_type == WEIGHTS_PER_FEATURE   ? n + 1
                 : weights_type == WEIGHTS_PER_CHANNEL ? (n + 1) * c
                                                       : 0;
    if (l.nweights > 0) {
        l.weights = xcalloc_t(float, static_cast<std::size_t>(l.nweights));
        // The allocation is zero-filled, and zero weights would remove every input from the sum,
        // so all of them start at 1.
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = 1;
        if (train) l.weight_updates = xcalloc_t(float, static_cast<std::size_t>(l.nweights));
        l.update = update_shortcut_layer;
    }
    l.forward = forward_shortcut_layer;
    l.backward = backward_shortcut_layer;
    // One addition per output value and "from" layer, widened to 64 bits before multiplying so
    // that large maps do not overflow an int. A 52 x 52 x 256 output with n = 1 gives 692224
    // operations, printed as 0.001 BF.
    const std::int64_t ops = static_cast<std::int64_t>(l.out_w) * l.out_h * l.out_c * n;
    l.bflops = static_cast<float>(static_cast<double>(ops) / 1000000000.);
    // A weighted sum has a multiplication beside each addition, so the count doubles.
    if (weights_type) l.bflops *= 2;
    // Comes after all host arrays and nweights are set, because the device twins are sized and
    // made from them.
    if (current_gpu_index >= 0) make_device_arrays(l, layers_output_gpu, layers_delta_gpu);
    std::fprintf(stderr, " wt = %d, wn = %d, outputs:%4d x%4d x%4d %5.3f BF\n", weights_type, weights_normalization,
                 l.out_w, l.out_h, l.out_c, l.bflops);
    return l;
}

void resize_shortcut_layer(layer *l, int w, int h, network *net) {
    // Taken before outputs changes: resize_floats needs the old length as well as the new one.
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->w = l->out_w = w;
    l->h = l->out_h = h;
    l->outputs = l->inputs = w * h * l->out_c;
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    if (l->train) l->delta = resize_floats(l->delta, old_n, n);
    l->output = resize_floats(l->output, old_n, n);
    if (activation_needs_input(static_cast<ACTIVATION>(l->activation)))
        l->activation_input = resize_floats(l->activation_input, old_n, n);
    // The "from" layers must already have their new size when this runs, since their out_w and
    // out_h are compared with the new input. Channel counts are not compared; a differing value
    // count is simply recorded in input_sizes.
    for (int i = 0; i < l->n; ++i) {
        const int index = l->input_layers[i];
        const layer &from = net->layers[index];
        if (from.out_w != w || from.out_h != h)
            QX_LAYER_FATAL("[shortcut] from layer %d is %d x %d, the input is %d x %d "
                           "(l->w == net->layers[index].out_w && l->h == net->layers[index].out_h)",
                           index, from.out_w, from.out_h, w, h);
        l->input_sizes[i] = from.outputs;
    }
    // Resizing the "from" layers can have moved their arrays, so the host pointers are read again.
    refresh_tables(*l, *net);
    if (l->output_gpu) {
        release_device(l->output_gpu);
        release_device(l->delta_gpu);
        release_device(l->activation_input_gpu);
        make_device_buffers(*l);
        // The number of inputs does not change with the size, so this array is overwritten in
        // place while the buffers above are made anew.
        memcpy_ongpu(l->input_sizes_gpu, l->input_sizes, sizeof(int) * l->n);
        refresh_shortcut_layer_gpu(l, *net);
    }
}

void forward_shortcut_layer(layer l, network_state state) {
    const int size = l.outputs * l.batch;
    const layer &from = state.net.layers[l.index];
    refresh_tables(l, state.net);
    // The short path needs one unweighted input of exactly this shape, so position i means the
    // same in both arrays and no sizes have to be looked up per image. Everything else goes
    // through shortcut_multilayer_cpu.
    if (l.nweights == 0 && l.n == 1 && from.out_w == l.w && from.out_h == l.h && from.out_c == l.c) {
        // The sum and a value-by-value activation of each chunk while it is in cache: one pass over the memory.
        const ACTIVATION a = static_cast<ACTIVATION>(l.activation);
        // Only an activation whose result depends on one value alone may be applied chunk by
        // chunk; one that looks across channels needs the finished output. LINEAR changes nothing
        // and is left out.
        const bool fused = a != LINEAR && activation_is_elementwise(a);
        // A linear sum of a large map goes past the caches, skipping the read of each output line before it is
        // written: the large detector's sums of 4-16 MB 1.3-1.6x faster on one thread and eight, the layers that
        // read them back from memory instead of the shared cache even to 1.07x slower (streamed_sum_pays).
        const bool streamed = a == LINEAR && streamed_sum_pays(size);
        // A chunk is 16384 floats, or 64 KiB per array. The count is rounded up: 692224 values
        // make 43 chunks, the last of them 4096 values long.
        constexpr long kChunk = 1L << 14;
        parallel_for(
            (size + kChunk - 1) / kChunk,
            [&](long c) {
                // The last chunk is cut at size, so neither the sum nor the activation runs past
                // the arrays.
                const long begin = c * kChunk, end = std::min<long>(size, begin + kChunk);
                if (streamed)
                    add_arrays_streamed(state.input + begin, from.output + begin, l.output + begin, end - begin);
                else
                    for (long i = begin; i < end; ++i) l.output[i] = state.input[i] + from.output[i];
                if (fused)
                    activate_layer_output(l.output + begin, l.activation_input ? l.activation_input + begin : nullptr,
                                          static_cast<int>(end - begin), 1, 1, static_cast<int>(end - begin), a);
            },
            2);
        // An activation that was not fused runs here, once every chunk of the sum is complete.
        // Running it after a fused pass would apply it twice.
        if (!fused) activate_output(l);
        return;
    }
    // Handles several inputs, weights and inputs of another size. It reads the pointers that
    // refresh_tables has just stored, so the refresh has to come first.
    shortcut_multilayer_cpu(size, l.outputs, l.batch, l.n, l.input_sizes, l.layers_output, l.output, state.input,
                            l.weights, l.nweights, l.weights_normalization);
    activate_output(l);
}

// True when no two of the arrays the plain backward adds into are the same array (absent ones aside): then every
// value is written by one position of the layer's gradient only.
static bool distinct_targets(const layer &l, const float *delta_out) {
    // A clash arises when "from" names the same layer twice, or names the layer whose gradient is
    // also delta_out. Null entries are skipped, so two frozen layers do not count as a clash.
    for (int i = 0; i < l.n; ++i) {
        const float *a = l.layers_delta[i];
        if (!a) continue;
        if (a == delta_out) return false;
        for (int j = i + 1; j < l.n; ++j)
            if (l.layers_delta[j] == a) return false;
    }
    return true;
}

// The unweighted backward of backward_shortcut_multilayer_cpu with the images and runs of positions spread over
// the threads; each value receives the same additions as there. With `gradient` set, each run first takes the
// derivative of a value-by-value activation while it is in cache (what gradient_output does to the whole array).
// With `store`, the gradients are written instead of added to: each value is the gradient plus zero, what adding
// it to a cleared gradient gives (a negative zero included).
static void backward_plain_shortcut(const layer &l, float *delta_out, bool gradient, bool store) {
    // Each image is cut into runs of 4096 positions. For 10000 outputs that is 3 runs: 0 to 4096,
    // 4096 to 8192 and 8192 to 10000.
    constexpr int kRun = 4096;
    const int runs = (l.outputs + kRun - 1) / kRun;
    const ACTIVATION a = static_cast<ACTIVATION>(l.activation);
    for_each_index((long)l.batch * runs, worth_threads((long)l.outputs * l.batch), [&](long t) {
        // One task index covers image and run together. With 3 runs per image, t = 4 is image 1,
        // run 1, thus positions 4096 to 8192. No two tasks share a position of a target, so the
        // threads need no locking as long as the targets are distinct.
        const int b = (int)(t / runs), i0 = (int)(t % runs) * kRun, i1 = std::min(l.outputs, i0 + kRun);
        float *grad = l.delta + (size_t)b * l.outputs;
        // The derivative changes this run of the layer's gradient in place, so it must come before
        // the run is passed on, and only once per pass.
        if (gradient) {
            const size_t at = (size_t)b * l.outputs + i0;
            gradient_layer_output(l.output + at, l.activation_input ? l.activation_input + at : nullptr, i1 - i0, 1, 1,
                                  i1 - i0, a, grad + i0);
        }
        const auto pass_into = [&](float *dst, int end) {
            if (store)
                for (int i = i0; i < end; ++i) dst[i] = grad[i] + 0.f;
            else
                for (int i = i0; i < end; ++i) dst[i] += grad[i];
        };
        // Null when the previous layer takes no gradient; the "from" layers still receive theirs.
        if (delta_out) pass_into(delta_out + (size_t)b * l.outputs, i1);
        for (int k = 0; k < l.n; ++k) {
            float *dst = l.layers_delta[k];
            const int add_outputs = l.input_sizes[k];
            // Images in a target lie that input's own size apart, and the run is cut at that size.
            // With 10000 outputs and an input of 6000 values, the second run stops at 6000 and the
            // third, starting at 8192, writes nothing.
            if (dst) pass_into(dst + (size_t)b * add_outputs, std::min(i1, add_outputs));
        }
    });
}

// Chooses between three routes: plain with the derivative taken inside the runs, plain after a
// separate derivative pass, and the general pass for weighted layers or shared targets.
static void backward_shortcut(layer l, network_state state, bool store) {
    refresh_tables(l, state.net);
    const ACTIVATION a = static_cast<ACTIVATION>(l.activation);
    // Plain needs distinct targets because the threaded runs would otherwise add into one array
    // from several places, or, when storing, overwrite one contribution with another.
    const bool plain = !(l.weights && l.nweights > 0) && distinct_targets(l, state.delta);
    if (plain && activation_is_elementwise(a)) {
        backward_plain_shortcut(l, state.delta, a != LINEAR, store);
        return;
    }
    // From here the derivative is taken over the whole array first, which an activation that is
    // not value by value requires. The plain pass below is told not to take it again.
    gradient_output(l);
    if (plain) {
        backward_plain_shortcut(l, state.delta, false, store);
        return;
    }
    // This pass only adds and takes no store flag. Storing is meant for layers that
    // shortcut_storing_backward accepts, which excludes the weighted ones.
    backward_shortcut_multilayer_cpu(l.outputs * l.batch, l.outputs, l.batch, l.n, l.input_sizes, l.layers_delta,
                                     state.delta, l.delta, l.weights, l.weight_updates, l.nweights, state.input,
                                     l.layers_output, l.weights_normalization);
}

void backward_shortcut_layer(layer l, network_state state) { backward_shortcut(l, state, false); }

void backward_shortcut_layer_storing(layer l, network_state state) { backward_shortcut(l, state, true); }

layer_op_t shortcut_storing_backward(const layer &l) {
    // Weighted sums add through the general pass, and an input of another size would be written only in part.
    bool whole = l.backward == backward_shortcut_layer && !(l.weights && l.nweights > 0);
    // One input of another size is enough to refuse: a smaller one cuts the runs short and a
    // larger one keeps values past l.outputs that no run writes, so old contents would survive
    // there.
    for (int k = 0; k < l.n; ++k) whole = whole && l.input_sizes[k] == l.outputs;
    return whole ? backward_shortcut_layer_storing : nullptr;
}

void update_shortcut_layer(layer l, int batch, float learning_rate, float momentum, float decay) {
    if (l.nweights <= 0 || !l.weight_updates) return;
    const float rate = learning_rate * l.learning_rate_scale;
    // Decay is added to the accumulated updates first and multiplied by batch, because the next
    // line divides by batch. With decay 0.0005, batch 64 and a weight of 1 the update gains
    // -0.032; at a rate of 0.001 the weight then moves by -0.0000005.
    axpy_cpu(l.nweights, -decay * batch, l.weights, 1, l.weight_updates, 1);
    axpy_cpu(l.nweights, rate / batch, l.weight_updates, 1, l.weights, 1);
    // What remains after the step is the momentum share, to which the next backward passes add.
    // Scaling before the step would shrink the step itself.
    scal_cpu(l.nweights, momentum, l.weight_updates, 1);
}

void forward_shortcut_layer_gpu(layer l, network_state state) {
    // The refresh works on a by-value copy of the layer, but mirror and device tables are reached
    // through pointers, so the new addresses persist for later passes.
    refresh_shortcut_layer_gpu(&l, state.net);
    shortcut_multilayer_gpu(l.outputs, l.batch, l.n, l.input_sizes_gpu, l.layers_output_gpu, l.output_gpu,
                            state.input, l.weights_gpu, l.nweights, l.weights_normalization);
    activate_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.out_c,
                              l.out_w * l.out_h, static_cast<ACTIVATION>(l.activation));
}

void backward_shortcut_layer_gpu(layer l, network_state state) {
    refresh_shortcut_layer_gpu(&l, state.net);
    // The activation's derivative goes into delta_gpu before the next call hands that gradient to
    // the inputs and the weights.
    gradient_layer_output_gpu(l.output_gpu, l.activation_input_gpu, l.outputs * l.batch, l.batch, l.out_c,
                              l.out_w * l.out_h, static_cast<ACTIVATION>(l.activation), l.delta_gpu);
    backward_shortcut_multilayer_gpu(l.outputs, l.batch, l.n, l.input_sizes_gpu, l.layers_delta_gpu, state.delta,
                                     l.delta_gpu, l.weights_gpu, l.weight_updates_gpu, l.nweights, state.input,
                                     l.layers_output_gpu, l.weights_normalization);
}

void update_shortcut_layer_gpu(layer l, int batch, float learning_rate, float momentum, float, float loss_scale) {
    if (l.nweights <= 0 || !l.weight_updates_gpu) return;
    // The device gradients carry the loss scale, so dividing the rate by it gives a step of the
    // unscaled size.
    const float rate = learning_rate * l.learning_rate_scale / loss_scale;
    reset_nan_and_inf(l.weight_updates_gpu, static_cast<std::size_t>(l.nweights));
    fix_nan_and_inf(l.weights_gpu, static_cast<std::size_t>(l.nweights));
    // Clipping comes after the non-finite values are dealt with and before the step, so one update
    // moves a weight by at most rate / batch: an accumulated 5 counts as 1. The bound applies to
    // the updates while they still carry the loss scale.
    constrain_ongpu(l.nweights, 1, l.weight_updates_gpu, 1);
    axpy_ongpu(l.nweights, rate / batch, l.weight_updates_gpu, 1, l.weights_gpu, 1);
    scal_ongpu(l.nweights, momentum, l.weight_updates_gpu, 1);
}

void pull_shortcut_layer(layer l) {
    if (l.nweights <= 0 || !l.weights_gpu) return;
    if (l.weight_updates_gpu) {
        // Clips on the device itself, not just in the copy, so the next device update also starts
        // from the clipped values.
        constrain_ongpu(l.nweights, 1, l.weight_updates_gpu, 1);
        cuda_pull_array_async(l.weight_updates_gpu, l.weight_updates, static_cast<std::size_t>(l.nweights));
    }
    cuda_pull_array_async(l.weights_gpu, l.weights, static_cast<std::size_t>(l.nweights));
    CHECK_CUDA(cudaPeekAtLastError());
    // Both copies are asynchronous; the host arrays may be read only after this wait, so it has to
    // stay behind the last copy.
    CHECK_CUDA(cudaStreamSynchronize(get_cuda_stream()));
}

void push_shortcut_layer(layer l) {
    if (l.nweights <= 0 || !l.weights_gpu) return;
    // Only the weights go over. The updates accumulated on the device stay as they are and still
    // take part in the next update.
    cuda_push_array(l.weights_gpu, l.weights, static_cast<std::size_t>(l.nweights));
    CHECK_CUDA(cudaPeekAtLastError());
}
