// Whole-network maintenance: resize, re-batch, batch-norm folding, weight averages, filter rejection, freeing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layers/batchnorm_layer.h"
#include "math/blas.h"
#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "core/fatal.h"
#include "network/layer.h"
#include "network/layer_kinds.h"
#include "network/network.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "layers/convolutional/convolutional_xnor_gpu.h"
#include "network/network_gpu.h"
#include "network/network_memory.h"

namespace {
// Changes a network that is already built: its batch, its input size, its parameters, and finally
// its release. Batch and resize changes both drop the recorded graph on a GPU and then reallocate
// the one shared workspace to the largest need of any layer. The parameter passes work on host
// arrays. Weight averaging and filter rejection pull device values first, while folding, applying
// averages and rejection push their results back. Networks are often passed by value, but the
// copies share the layer array and the counter cells, so edits reach the caller's network.
size_t largest_workspace(const network &net) {
    size_t largest = 0;
    for (int i = 0; i < net.n; ++i) largest = std::max(largest, net.layers[i].workspace_size);
    return largest;
}

// Old contents are not carried over. The extra float covers a byte count that is not a multiple of
// four and keeps a zero request from being empty: 10 bytes give 10 / 4 + 1 = 3 floats.
void reallocate_host_workspace(network *net, size_t bytes) {
    std::free(net->workspace);
    net->workspace = xcalloc_t(float, bytes / sizeof(float) + 1);
}

// The workspace of the network's kind: device memory for a GPU network.
void reallocate_workspace(network *net, size_t bytes, const char *note) {
    if (net->gpu_index < 0) {
        reallocate_host_workspace(net, bytes);
        return;
    }
    // The old buffer goes before the new one is requested, so the device never has to hold both at
    // once.
    if (net->workspace) cuda_free(net->workspace);
    // The note is used as a printf format, so it must contain exactly one floating-point
    // conversion, which receives the size in megabytes.
    std::fprintf(stderr, note, bytes / 1000000.0);
    net->workspace = cuda_make_array(nullptr, bytes / sizeof(float) + 1);
    std::fprintf(stderr, " CUDA allocate done! \n");
}

// A cell is a host slot that holds a device pointer. The slot itself stays allocated and is only
// nulled, so releasing it twice does nothing the second time; free_network frees the slots
// themselves.
void release_device_cell(float **cell) {
    if (cell && *cell) cuda_free(*cell);
    if (cell) *cell = nullptr;
}

// A recorded graph names the buffers and sizes of the call that recorded it: after a resize or a new batch the
// next prediction records a new one.
void forget_graph(network *net) {
    // The flag cleared below is reached through a pointer, so by-value copies of this network see
    // the change too.
    release_network_gpu_state(*net);
    *net->graph_captured = 0;
}

// Before a resize: the buffers sized by the input go; the layers' own arrays are resized by their kinds.
void release_input_buffers(network *net) {
    release_device_cell(net->train_input_gpu);
    release_device_cell(net->train_truth_gpu);
    if (net->predict_input_gpu) cuda_free(net->predict_input_gpu);
    net->predict_input_gpu = nullptr;
    // The flag records which allocator produced the buffer, and each needs its own release call.
    // It may be reset only after this choice is made.
    if (net->predict_input_is_pinned) cuda_free_host(net->predict_input_pinned);
    else std::free(net->predict_input_pinned);
    net->predict_input_pinned = nullptr;
    net->predict_input_is_pinned = 0;
}

// Reads the first layer's input count, so it must run after the layers have been resized. For 416
// x 416 x 3 inputs at batch 4 the count is 2,076,672 floats.
void allocate_input_buffers(network *net) {
    const size_t count = static_cast<size_t>(net->layers[0].inputs) * net->batch;
    net->predict_input_gpu = cuda_make_array(nullptr, count);
    // A failed pinned allocation is not fatal: the pending CUDA error is cleared so that a later
    // check does not report it, and ordinary host memory takes its place.
    if (cudaHostAlloc(reinterpret_cast<void **>(&net->predict_input_pinned), count * sizeof(float),
                      cudaHostAllocMapped) == cudaSuccess) {
        net->predict_input_is_pinned = 1;
    } else {
        (void)cudaGetLastError();
        net->predict_input_pinned = xcalloc_t(float, count);
        net->predict_input_is_pinned = 0;
    }
}

// A GPU layer's parameters changed on the host: the device copies follow.
void push_if_gpu(const network &net, const layer &l) {
    if (net.gpu_index >= 0) push_layer_arrays(l);
}
void pull_if_gpu(const network &net, const layer &l) {
    if (net.gpu_index >= 0) pull_layer_arrays(l);
}

// Folds a layer's running batch-normalization statistics into its weights and biases.
void fold_batchnorm(layer &l) {
    // One filter's weights lie next to each other, so filter f starts at f * filter.
    int filter = l.nweights / l.n;
    for (int f = 0; f < l.n; ++f) {
        // Scaling a normalized value and adding a bias is linear in the input, so it collapses
        // into a factor s / d and a shifted bias. With variance 4, mean 1, scale 3 and bias 0.5, d
        // is about 2: the weights are multiplied by 1.5 and the bias becomes 0.5 - 1.5 = -1. The
        // small constant keeps d above zero when the variance is zero.
        double d = std::sqrt(static_cast<double>(l.rolling_variance[f]) + .00001);
        double s = l.scales[f];
        l.biases[f] = static_cast<float>(l.biases[f] - s * l.rolling_mean[f] / d);
        double factor = s / d;
        for (int i = 0; i < filter; ++i) {
            float &w = l.weights[static_cast<size_t>(f) * filter + i];
            w = static_cast<float>(w * factor);
        }
    }
}

// Call this only after fold_batchnorm, which still reads the statistics. Nulling the pointers
// matters because ema_update and ema_apply decide by a null test whether to touch the scale
// averages.
void release_batchnorm_arrays(layer &l) {
    free_convolutional_batchnorm(&l);
    // The scale averages and Adam moments go with the scales they follow.
    for (float **a : {&l.scales_ema, &l.scale_m, &l.scale_v}) {
        std::free(*a);
        *a = nullptr;
    }
}

// The floor is 0.001 rather than 0, so each input keeps a small positive share. A NaN fails the
// comparison and also becomes 0.001.
float relu_weight(float w) { return w > 0.001f ? w : 0.001f; }

// Writes the normalized values into the weights themselves, so that they can be used as they stand
// afterwards.
void normalize_shortcut_weights(layer &l, int j) {
    if (l.nweights > 0) {
        for (int i = 0; i < l.nweights; ++i) std::fprintf(stderr, " w = %f,", static_cast<double>(l.weights[i]));
        std::fprintf(stderr, " l->nweights = %d, j = %d \n", l.nweights, j);
    }
    // The weights form n + 1 groups of per entries, and one channel's weights are per apart. With
    // n = 2 and nweights = 12, k is 3 and per is 4, so channel 1 uses entries 1, 5 and 9. With no
    // weights, per is 0 and the loop does nothing.
    int k = l.n + 1;
    int per = l.nweights / k;
    for (int ch = 0; ch < per; ++ch) {
        float largest = -3.4028235e38f;
        // Softmax subtracts the largest weight before exp, so the largest exponent is 0 and cannot
        // overflow, while the ratios between the weights stay the same.
        if (l.weights_normalization == NORMALIZATION_SOFTMAX)
            for (int i = 0; i < k; ++i) largest = std::max(largest, l.weights[ch + per * i]);
        // The small start value guards the division, and the shares add up to slightly less than
        // one: in the RELU mode weights 1 and 3 become 1 / 4.0001 and 3 / 4.0001.
        float sum = .0001f;
        for (int i = 0; i < k; ++i) {
            float w = l.weights[ch + per * i];
            sum += l.weights_normalization == NORMALIZATION_RELU ? relu_weight(w) : std::exp(w - largest);
        }
        // A second pass is needed because the sum must be complete, and built from the old
        // weights, before any of them is overwritten.
        for (int i = 0; i < k; ++i) {
            float &w = l.weights[ch + per * i];
            w = l.weights_normalization == NORMALIZATION_RELU ? relu_weight(w) / sum : std::exp(w - largest) / sum;
        }
    }
    // Leaving the old mode set would ask for the same normalization again on weights that are
    // already divided.
    l.weights_normalization = NORMALIZATION_NONE;
}

// An in-place layer (dropout, empty) names the previous layer's arrays, which that layer's resize may have
// reallocated: take them again, at the new size.
void follow_previous_layer(layer &l, const network &net, int i, int w, int h) {
    if (i == 0) config_error("a %s layer cannot be the first layer", layer_type_to_string(l.type));
    // Input and output take the same size, since the layer works on its predecessor's arrays.
    l.w = l.out_w = w;
    l.h = l.out_h = h;
    borrow_previous_arrays(l, net.layers[i - 1]);
}
}  // namespace

// The batch may shrink and grow again up to the allocated one: a network built for 8 can go to 1
// and back to 8, but 9 is a configuration error.
void set_batch_network(network *net, int b) {
    // Layer arrays keep the size they were built with: a larger batch would run past every one of them.
    int allocated = net->allocated_batch > 0 ? net->allocated_batch : net->batch;
    if (b < 1 || b > allocated)
        config_error("set_batch_network: batch %d is outside 1..%d, the batch this network was built for", b,
                     allocated);
    net->batch = b;
    for (int i = 0; i < net->n; ++i) net->layers[i].batch = b;
    // Must follow the loop, because the workspace sizes are computed from the layers, whose batch
    // has just changed.
    recalculate_workspace_size(net);
}

// Convolutional and connected layers get a fresh size. Other types keep the workspace_size they
// already have, which still counts in the maximum.
void recalculate_workspace_size(network *net) {
    for (int i = 0; i < net->n; ++i) {
        layer &l = net->layers[i];
        if (l.type == LAYER_CONVOLUTIONAL) l.workspace_size = get_convolutional_workspace_size(l);
        else if (l.type == LAYER_CONNECTED) l.workspace_size = get_connected_workspace_size(l);
    }
    if (net->gpu_index >= 0) {
        // CUDA calls act on the calling thread's current device, so the network's device is
        // selected before anything is released or allocated.
        cuda_set_device(net->gpu_index);
        forget_graph(net);
    }
    reallocate_workspace(net, largest_workspace(*net), "\n try to allocate additional workspace_size = %1.2f MB \n");
}

// Walks the layers in order and hands each one's output size to the next as its input size. The
// parameters w and h serve as the running sizes, so the network's own w and h are stored before
// the loop starts.
int resize_network(network *net, int w, int h) {
    if (net->gpu_index >= 0) {
        cuda_set_device(net->gpu_index);
        forget_graph(net);
        release_input_buffers(net);
    }
    net->w = w;
    net->h = h;
    // The first layer is given 0 here; later layers get the output count of the layer before them.
    int inputs = 0;
    for (int i = 0; i < net->n; ++i) {
        // The work is done on a copy, which must be stored back before the next iteration, because
        // an in-place successor borrows its arrays from the stored layer.
        layer l = net->layers[i];
        const layer_kind &kind = kind_of(l.type);
        if (!kind.resize) {
            std::fprintf(stderr, "Resizing type %d \n", l.type);
            QX_FATAL("Cannot resize this type of layer");
        }
        planned_buffers detached = detach_planned_buffers(*net, l);
        kind.resize(l, net, w, h, inputs);
        if (net->gpu_index >= 0) reattach_planned_buffers(*net, l, detached);
        if (kind.in_place) follow_previous_layer(l, *net, i, w, h);
        net->layers[i] = l;
        // An anti-aliased layer's blur produces what the next layer reads, as in the build.
        const layer &next_input = l.antialiasing ? *l.input_layer : l;
        inputs = next_input.outputs;
        w = next_input.out_w;
        h = next_input.out_h;
    }
    // The current batch becomes the new ceiling for set_batch_network, even if the old one was
    // higher: built for 8, set to 2 and then resized, the network refuses 4.
    net->allocated_batch = net->batch;
    // The borrowed output pointer and the sizes follow the resized layers (the old output array may be gone).
    net->inputs = net->layers[0].inputs;
    net->outputs = get_network_output_size(*net);
    net->output = get_network_output_host(*net);
    if (net->gpu_index >= 0) {
        // Has to wait until the loop is done, since the largest workspace is known only when each
        // layer has its new size.
        reallocate_workspace(net, largest_workspace(*net), " try to allocate additional workspace_size = %1.2f MB \n");
        allocate_input_buffers(net);
        // The shared gradients and the pointer tables follow the resized layers.
        plan_device_gradients(*net, 0, net->shared_delta_gpu != nullptr);
        return 0;
    }
    reallocate_host_workspace(net, largest_workspace(*net));
    // Only an existing heap buffer is resized here. Pinned memory did not come from the heap and
    // cannot go through xrealloc.
    if (!net->predict_input_is_pinned && net->predict_input_pinned) {
        size_t count = static_cast<size_t>(net->layers[0].inputs) * net->batch;
        net->predict_input_pinned = static_cast<float *>(xrealloc(net->predict_input_pinned, count * sizeof(float)));
    }
    return 0;
}

// Repeating the call leaves folded convolutions alone, because their batch_normalize flag is
// already cleared.
extern "C" void fuse_conv_batchnorm(network net) {
    for (int j = 0; j < net.n; ++j) {
        layer &l = net.layers[j];
        if (l.type == LAYER_CONVOLUTIONAL) {
            // A layer with share_layer set only loses its flag; its weights are not scaled here.
            if (l.share_layer) {
                l.batch_normalize = 0;
                continue;
            }
            if (!l.batch_normalize) continue;
            // The order matters: the fold reads the statistics, the release then frees them, and
            // the push comes last so that the device receives the folded values.
            fold_batchnorm(l);
            convolutional_parameters_changed(l);
            release_batchnorm_arrays(l);
            l.batch_normalize = 0;
            push_if_gpu(net, l);
        } else if (l.type == LAYER_SHORTCUT && l.weights && l.weights_normalization) {
            normalize_shortcut_weights(l, j);
            push_if_gpu(net, l);
        }
    }
}

extern "C" void calculate_binary_weights(network net) {
    for (int j = 0; j < net.n; ++j) {
        layer &l = net.layers[j];
        if (l.type != LAYER_CONVOLUTIONAL || !l.xnor) continue;
        binary_align_weights(&l);
        if (l.use_bin_output) l.activation = LINEAR;
        // The fused sum is written by the GPU's bit path only, which adds the input as it stands: the shortcut
        // must be a plain one-input sum (no weights, linear) of the shape of this output, and the convolution must
        // take the bit path. A host network keeps its shortcut.
        if (net.gpu_index >= 0 && j + 1 < net.n && convolutional_takes_bit_path_gpu(l)) {
            layer &next = net.layers[j + 1];
            if (next.type == LAYER_SHORTCUT && next.w == l.out_w && next.h == l.out_h && next.c == l.out_c &&
                next.n == 1 && next.nweights == 0 && next.activation == LINEAR) {
                // The convolution takes over the addition: it gets the device array to add and the
                // shortcut's output array. The shortcut then turns blank with an empty forward
                // step, so the sum is not made twice, and its new type keeps a repeated call from
                // matching it again.
                l.fused_shortcut_in_gpu = net.layers[next.index].output_gpu;
                l.fused_shortcut_out_gpu = next.output_gpu;
                next.type = LAYER_BLANK;
                next.forward_gpu = empty_layer_op;
            }
        }
    }
}

// The averages are kept on the host, so device weights are pulled first and nothing is pushed.
// Alpha is the share of the history: with alpha 0.9, an average of 1 and a live value of 2 give
// 1.1.
void ema_update(network net, float alpha) {
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (l.type != LAYER_CONVOLUTIONAL) continue;
        pull_if_gpu(net, l);
        auto blend = [alpha](float *ema, const float *live, int count) {
            if (!ema) return;
            for (int k = 0; k < count; ++k) ema[k] = alpha * ema[k] + (1 - alpha) * live[k];
        };
        blend(l.weights_ema, l.weights, l.nweights);
        blend(l.biases_ema, l.biases, l.n);
        // The scales can be gone once batch normalization has been folded, hence the test on the
        // live array as well.
        if (l.scales) blend(l.scales_ema, l.scales, l.n);
    }
}

// Overwrites the live parameters with their averages and keeps no copy of the old values. Arrays
// without an average stay as they are.
void ema_apply(network net) {
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (l.type != LAYER_CONVOLUTIONAL) continue;
        if (l.weights_ema) std::memcpy(l.weights, l.weights_ema, sizeof(float) * l.nweights);
        if (l.biases_ema) std::memcpy(l.biases, l.biases_ema, sizeof(float) * l.n);
        if (l.scales_ema && l.scales) std::memcpy(l.scales, l.scales_ema, sizeof(float) * l.n);
        convolutional_parameters_changed(l);
        push_if_gpu(net, l);
    }
}

// Only the weight averages are examined. If they are all zero or absent, the result is 0.
int is_ema_initialized(network net) {
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.type != LAYER_CONVOLUTIONAL || !l.weights_ema) continue;
        for (int k = 0; k < l.nweights; ++k)
            if (l.weights_ema[k] != 0) return 1;  // NaN counts as not 0
    }
    return 0;
}

// Compares each pair of filters in a layer, so 64 filters take 2016 comparisons, and resets at
// most one filter per layer and call. Layer 0 and linear layers are left out.
void reject_similar_weights(network net, float threshold) {
    for (int i = 1; i < net.n; ++i) {
        // Layers feeding an anchor head within three positions keep their filters.
        bool near_head = false;
        for (int k = i + 1; k <= i + 3 && k < net.n; ++k)
            if (net.layers[k].type == LAYER_VORN) near_head = true;
        layer &l = net.layers[i];
        if (near_head || l.type != LAYER_CONVOLUTIONAL || l.activation == LINEAR) continue;
        pull_if_gpu(net, l);
        int groups = std::max(l.groups, 1);
        int k = l.size * l.size * l.c / groups;  // one filter's weights
        // Cosine similarity lies between -1 and 1, so the first pair normally replaces this value.
        // A layer with a single filter has no pair and keeps -1000, which stays below any ordinary
        // threshold.
        float best = -1000;
        int best_a = 0, best_b = 0;
        for (int a = 0; a < l.n; ++a)
            for (int b = a + 1; b < l.n; ++b) {
                float sim = cosine_similarity(l.weights + static_cast<size_t>(a) * k,
                                              l.weights + static_cast<size_t>(b) * k, k);
                if (sim > best) {
                    best = sim;
                    best_a = a;
                    best_b = b;
                }
            }
        std::printf(" reject_similar_weights: i = %d, l.n = %d, w1 = %d, w2 = %d, sim = %f, thresh = %f \n", i, l.n,
                    best_a, best_b, static_cast<double>(best), static_cast<double>(threshold));
        if (best > threshold) {
            std::printf(" rejecting... \n");
            // The range shrinks as filters grow: a 3 x 3 filter over 64 channels has k = 576, so
            // the new weights lie within about 0.059 of zero.
            float scale = std::sqrt(2.0f / k);
            for (int j = 0; j < k; ++j) l.weights[static_cast<size_t>(best_a) * k + j] = scale * random_uniform(-1, 1);
            if (l.biases) l.biases[best_a] = 0;
            if (l.scales) l.scales[best_a] = 1;
            convolutional_parameters_changed(l);
        }
        push_if_gpu(net, l);
    }
}

// Copies layer structs, not the arrays behind them, so both networks then point at the same
// weights and must not both free them. The target needs room for train.n layers.
void copy_network_weights(network train, network *target) {
    for (int k = 0; k < train.n; ++k) {
        layer l = train.layers[k];
        l.batch = 1;
        l.steps = 1;
        l.train = 0;
        target->layers[k] = l;
    }
}

// Only the layer array is new; the weights, outputs and counters still belong to the source.
// Passing the copy to free_network would release the source's arrays too.
network copy_network_single_batch(network source) {
    network copy = source;
    copy.layers = xcalloc_t(layer, static_cast<size_t>(source.n));
    for (int i = 0; i < source.n; ++i) {
        copy.layers[i] = source.layers[i];
        copy.layers[i].batch = 1;
    }
    copy.batch = 1;
    return copy;
}

// The network is passed by value, so the caller's struct keeps its old pointers and must not be
// used afterwards.
extern "C" void free_network(network net) {
    if (net.gpu_index >= 0) release_network_gpu_state(net);
    for (int i = 0; i < net.n; ++i) free_layer(net.layers[i]);
    std::free(net.layers);
    std::free(net.seq_scales);
    std::free(net.scales);
    std::free(net.steps);
    std::free(net.seen);
    std::free(net.graph_captured);
    std::free(net.badlabels_reject_threshold);
    std::free(net.delta_rolling_max);
    std::free(net.delta_rolling_avg);
    std::free(net.delta_rolling_std);
    std::free(net.current_iteration);
    std::free(net.total_bbox);
    std::free(net.rewritten_bbox);
    if (net.gpu_index >= 0) {
        if (net.workspace) cuda_free(net.workspace);
        if (net.predict_input_gpu) cuda_free(net.predict_input_gpu);
        if (net.predict_input_is_pinned) cuda_free_host(net.predict_input_pinned);
    } else {
        std::free(net.workspace);
    }
    // Stands outside the GPU branch because a GPU network also holds ordinary host memory when its
    // pinned allocation failed.
    if (!net.predict_input_is_pinned) std::free(net.predict_input_pinned);
    if (net.gpu_index >= 0) {
        // The device arrays must go first, since the cells that hold their addresses are freed at
        // the end.
        for (float **cell : {net.train_input_gpu, net.train_truth_gpu, net.half_input_gpu, net.half_output_gpu})
            release_device_cell(cell);
        if (net.shared_delta_gpu) cuda_free(net.shared_delta_gpu);
        if (net.shared_state_delta_gpu) cuda_free(net.shared_state_delta_gpu);
        // Layer buffers carved from the pinned pool go with the pool, once no other network holds any.
        release_pinned_pool_user(net);
    }
    std::free(net.train_input_gpu);
    std::free(net.train_truth_gpu);
    std::free(net.half_input_gpu);
    std::free(net.half_output_gpu);
    std::free(net.half_input_size);
    std::free(net.half_output_size);
}

// Releases what the struct points to; the struct itself stays with the caller.
extern "C" void free_network_ptr(network *net) { free_network(*net); }

// Reads the host outputs without pulling, so on a GPU network it shows whatever the host arrays
// last received.
void print_network(network net) {
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        const float *output = l.output;
        int n = l.outputs;
        std::fprintf(stderr, "Layer %d - Mean: %f, Variance: %f\n", i, static_cast<double>(array_mean(output, n)),
                     static_cast<double>(array_variance(output, n)));
        for (int j = 0; j < n && j < 100; ++j) std::fprintf(stderr, "%f, ", static_cast<double>(output[j]));
        if (n >= 100) std::fprintf(stderr, ".....\n");
        std::fprintf(stderr, "\n");
    }
}
