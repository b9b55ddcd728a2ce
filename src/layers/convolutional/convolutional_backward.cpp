// The convolution's host backward pass: the activation's and batch normalization's gradients, the weight
// gradient (the image's columns packed straight into the multiply, convolutional_weight_gradient_packed.cpp, or
// the direct, filter-lane and Winograd ways), and the input gradient (Winograd's transforms for 3x3 stride-1
// layers where they pay, else the multiply by the transposed weights and col2im), added into the previous layer's
// gradient, or stored there by the layer that writes it first. Every sum runs in an order fixed by the shape
// alone, so the pass gives the same bits on every thread count.
#include <omp.h>

#include <algorithm>
#include <vector>

#include "core/lanes.h"
#include "core/parallel.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_input_gradient.h"
#include "layers/convolutional/convolutional_forward_pieces.h"
#include "layers/convolutional/convolutional_input_gradient_stride2.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/convolutional/convolutional_weight_gradient_direct.h"
#include "layers/convolutional/convolutional_weight_gradient_lanes.h"
#include "layers/convolutional/convolutional_weight_gradient_packed.h"
#include "layers/convolutional/convolutional_weight_gradient_winograd.h"
#include "layers/layer_common.h"
#include "math/blas.h"
#include "math/col2im.h"
#include "math/gemm_fused.h"
#include "math/conv/winograd.h"

namespace {

// A plain 1x1 layer's input gradient on maps up to this many pixels goes an image per thread (as its forward).
constexpr int kSmall1x1Map = 26 * 26;

// Which input gradient runs in one loop with the weight gradient in registers of filter lanes: none, Winograd's an
// image per thread, or the stride-2 gather's tasks. An image per thread alone leaves every thread idle from its
// own image's end to the slowest one's, and the weight gradient's smaller tasks then fill those gaps; beside the
// gather's many small tasks, the weight gradient's own tail goes. (On one thread the two loops run as before: one
// loop there measured even.)
enum class OneLoop { kNone, kWinograd, kGathered };

OneLoop both_gradients_in_one_loop(const layer &l, network_state state, ConvWeightKernel weights) {
    if (!state.delta || parallel_threads() <= 1 || weights != ConvWeightKernel::kLanes) return OneLoop::kNone;
    if (convolution_input_gradient_by_winograd(l))
        return convolution_input_gradient_winograd_images_on_threads(l) ? OneLoop::kWinograd : OneLoop::kNone;
    return convolution_input_gradient_gathered(l) ? OneLoop::kGathered : OneLoop::kNone;
}

// The larger items first (Winograd's images, or the weight gradient's tasks beside the gather's); each piece's
// arithmetic is the one it has in a loop of its own, so the bits are those of the two loops one after the other.
void both_gradients(const layer &l, network_state state, bool store, OneLoop way) {
    float *partials = weight_gradient_lanes_partials(l);
    const long weight_tasks = weight_gradient_lanes_tasks(l);
    if (way == OneLoop::kWinograd) {
        const WinogradFilters &filters = convolution_input_gradient_winograd_filters(l);
        parallel_for(l.batch + weight_tasks, [&](long i) {
            if (i < l.batch) convolution_input_gradient_winograd_image(l, filters, state, i, store);
            else weight_gradient_lanes_task(l, state.input, i - l.batch, partials);
        });
    } else {
        const float *by_tap = input_gradient_stride2_weights(l);
        parallel_for(weight_tasks + input_gradient_stride2_tasks(l), [&](long i) {
            if (i < weight_tasks) weight_gradient_lanes_task(l, state.input, i, partials);
            else input_gradient_stride2_task(l, by_tap, state, i - weight_tasks, store);
        });
    }
    weight_gradient_lanes_finish(l, partials);
}

// Whether a layer whose gradients both go through Winograd's transforms runs the weight gradient's last step (the
// products back to 3x3 weights, in groups of filters) after the input gradient's images in one loop: on several
// threads, where the images go one a thread (small maps). Each thread's image ends at its own time, and the
// filters' small items fill the gaps up to the slowest one. On eight threads of an AMD EPYC (Zen 3, AVX2), 128 ->
// 256 on 13x13 at batch 8: its backward 0.97-0.99 of the time (medians of the passes' medians, three sets of 12-16
// alternating runs; the old form against itself 0.99-1.0); 256 -> 512 at batch 8 and 256 -> 256 at batch 16 level.
bool winograd_gradients_in_one_loop(const layer &l) {
    return parallel_threads() > 1 && convolution_input_gradient_winograd_images_on_threads(l) &&
           !winograd_image_parts_pay(l.h, l.w);
}

void winograd_gradients(const layer &l, network_state state, bool store) {
    // The input gradient's filters transformed as items of the weight gradient's products loop, between its
    // transforms and its multiplies: 128 -> 256 on 13x13 on eight threads 0.975 of the backward's time against a
    // loop of their own (medians of 10 alternating runs, the old form against itself 1.0); 256 -> 512 and 256 ->
    // 256 level.
    const InputGradientFilters prep = convolution_input_gradient_winograd_filters_begin(l);
    const WinogradSideItems filter_items{
        prep.items, [&](long k) { convolution_input_gradient_winograd_filters_item(l, prep, (int)k); }};
    const float *products = weight_gradient_winograd_products(l, state.input, &filter_items);
    const WinogradFilters &filters = *prep.filters;
    // A few groups of filters a thread: with items enough the loop hands them out in runs, and a thread would take
    // several images at once.
    const long per = (l.n + 4L * parallel_threads() - 1) / (4L * parallel_threads());
    const long groups = (l.n + per - 1) / per;
    parallel_for(l.batch + groups, [&](long i) {
        if (i < l.batch) {
            convolution_input_gradient_winograd_image(l, filters, state, i, store);
            return;
        }
        const long f0 = (i - l.batch) * per, f1 = std::min<long>(l.n, f0 + per);
        for (long f = f0; f < f1; ++f) weight_gradient_winograd_filter(l, products, f);
    });
}

// A 1x1 layer's input gradient of one image and group: prev (k x n) = the transposed weights (wt, k x m) times the
// delta (m x n), or += when adding. On AVX2 the columns past the last whole vector of 8 (1 of 169 on 13x13 maps, 4
// of 676 on 26x26) go by rows in vectors from the weights as stored (w, m x k), where the register tiles spent a
// whole vector's multiply-adds on each: the same chains, so the same bits. On an AMD EPYC (Zen 3), medians of 5-8
// alternating runs: the backward of 1x1 512 -> 256 on 13x13 at batch 16 on one thread 0.977 of its time, 256 -> 128
// on 26x26 and both on eight threads level.
void input_gradient_1x1(int k, int n, int m, const float *wt, const float *w, const float *delta, float *prev,
                        bool add) {
    const int tail = gemm_fused_kernel() == FusedKernel::kAvx2 ? n % 8 : 0;
    if (n > tail) gemm_fused(k, n - tail, m, wt, m, delta, n, prev, n, add, nullptr);
    if (tail) gemm_fused_columns_at_avx2(k, n, n - tail, m, w, k, delta, n, prev, n, add);
}

// The backward pass; `store`: the previous layer's gradient holds nothing yet (this layer is its first writer
// and the network left it uncleared), so the input gradient is stored there instead of added.
void backward_convolutional(layer l, network_state state, bool store) {
    const int m = l.n / l.groups;
    const int k = l.size * l.size * l.c / l.groups;
    const int n = l.out_w * l.out_h;
    const int cg = l.c / l.groups;
    const size_t count = (size_t)l.outputs * l.batch;

    // The layer's own output before the blur replaced it.
    float *own_output = l.output;
    if (l.antialiasing) {
        own_output = l.input_layer->activation_input;
        backward_blur_sublayer(l, state);
    }

    // Behind batch normalization a leaky activation's gradient rides on the normalization's first pass, and a
    // linear one (a factor of exactly 1) needs no pass at all.
    const ACTIVATION activation = (ACTIVATION)l.activation;
    const bool leaky = activation == LEAKY || activation == REVLEAKY;
    // The slope recomputed from the kept input needs the output as the layer's own training forward left it. It
    // pays where a channel's planes (delta, output and kept input) outgrow the core's own cache between the two
    // passes; on smaller ones the arithmetic measured dearer than the reads it saves.
    constexpr long kLargeChannel = 1L << 17;
    const bool recomputed =
        state.train && l.train && !l.antialiasing && !l.assisted_excitation && (long)l.batch * n >= kLargeChannel;
    if (l.batch_normalize && leaky && recomputed) {
        backward_batchnorm_after_leaky_recomputed(l);
    } else if (l.batch_normalize && leaky) {
        backward_batchnorm_after_leaky(l, own_output);
    } else {
        if (activation != LINEAR)
            gradient_layer_output(own_output, l.activation_input, (int)count, l.batch, l.out_c, n, activation,
                                  l.delta);
        if (l.batch_normalize) backward_batchnorm_layer(l, state);
        else backward_bias_threaded(l.bias_updates, l.delta, l.batch, l.n, n);
    }

    const ConvWeightKernel weights = conv_weight_gradient_kernel(convolutional_dispatch_shape(l, true));
    if (const OneLoop way = both_gradients_in_one_loop(l, state, weights); way != OneLoop::kNone) {
        both_gradients(l, state, store, way);
        return;
    }
    const bool winograd_input = state.delta && convolution_input_gradient_by_winograd(l);
    if (winograd_input && weights == ConvWeightKernel::kWinograd && winograd_gradients_in_one_loop(l)) {
        winograd_gradients(l, state, store);
        return;
    }
    // The input gradient multiplies by each group's weights transposed (k x m); the fused multiply reads its left
    // side row by row, so they are transposed once here rather than once per image.
    static thread_local std::vector<float> transposed_weights;
    const float *transposed = nullptr;
    if (state.delta && !winograd_input) {
        if (transposed_weights.size() < (size_t)l.nweights) transposed_weights.resize(l.nweights);
        float *t = transposed_weights.data();
        for (int j = 0; j < l.groups; ++j) {
            const float *w = l.weights + (size_t)j * l.nweights / l.groups;
            float *tw = t + (size_t)j * l.nweights / l.groups;
            // An item per row of the transposed weights: each thread writes lines of its own, where an item per
            // column had every thread writing into the same lines.
            for_each_index(k, worth_threads((long)m * k), [&](long q) {
                for (int i = 0; i < m; ++i) tw[(size_t)q * m + i] = w[(size_t)i * k + q];
            });
        }
        transposed = t;
    }

    // A 1x1 stride-1 layer's column matrix is its input, and its column gradient is the input gradient itself.
    const bool in_place = l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0;
    // A 1x1 image on a small map is a few hundred columns, too few to split over every thread: the images' input
    // gradients go an image per thread (below).
    const long images = (long)l.batch * l.groups;
    const bool image_per_thread = transposed && in_place && parallel_threads() > 1 && images >= parallel_threads() &&
                                  !omp_in_parallel();
    const bool images_1x1 = image_per_thread && n <= kSmall1x1Map;
    // A weight gradient that goes in runs of slices can take them beside an image per thread, in one loop (an image
    // per thread alone leaves every thread idle from its own image's end to the slowest one's), also on larger
    // maps, whose images otherwise go one after the other, each a loop of its own.
    // So can the bands of input rows of a larger kernel's input gradient (a task a thread or more), the runs first:
    // on eight threads of an AMD EPYC (Zen 3, AVX2) at batch 8 the stride-2 layers' backward (median of 8
    // alternating runs against a loop each) 32 -> 64 on 104 -> 52 0.91-0.93, 64 -> 128 on 52 -> 26 0.95,
    // 128 -> 256 on 26 -> 13 0.99 (bands first: 0.97, 0.95, 0.99); the strided and residual detectors' training
    // step 0.99. The runs are planned only for the layers that may take them.
    const bool runs_kind = l.groups == 1 && weights == ConvWeightKernel::kColumns;
    const bool bands_wanted =
        runs_kind && transposed && !in_place && parallel_threads() > 1 && !convolution_input_gradient_gathered(l);
    const InputGradientBands bands = bands_wanted ? convolution_input_gradient_bands(l) : InputGradientBands{};
    const bool by_bands = bands.tasks > 0;
    const bool runs_wanted = runs_kind && (image_per_thread || by_bands);
    const BatchWeightRuns runs = runs_wanted ? batch_weight_gradient_plan(l, state.input) : BatchWeightRuns{};
    const bool weight_by_runs = runs.runs > 0;
    switch (weights) {
        case ConvWeightKernel::kDirect: weight_gradient_direct(l, state.input); break;
        case ConvWeightKernel::kLanes: weight_gradient_lanes(l, state.input); break;
        case ConvWeightKernel::kWinograd: weight_gradient_winograd(l, state.input); break;
        case ConvWeightKernel::kColumns:
            if (!weight_by_runs)
                for (int j = 0; j < l.groups; ++j)
                    batch_weight_gradient(l, j, state.input, l.weight_updates + (size_t)j * l.nweights / l.groups);
            break;
    }
    if (weight_by_runs && by_bands) {
        BatchWeightRunsThenSums(l, runs).loop(bands.tasks, [&](long t) {
            convolution_input_gradient_band_task(l, bands, transposed, state, store, t);
        });
        return;
    }
    if (transposed && !in_place && convolution_input_gradient_banded(l, transposed, state, store)) transposed = nullptr;
    // With the weight gradient summed over the batch already (or beside them), each image's input gradient is a
    // multiply on its own thread (its sums run in the same order on any thread, so the bits are those of the loop
    // below). With the weights transposed by rows, the benchmark detector's five such layers measured 0.1-0.3 ms
    // faster each on eight threads at batch 8 (either change alone measured even).
    auto image_1x1 = [&](long i) {
        const int j = (int)(i % l.groups);
        const size_t group = (size_t)j * l.nweights / l.groups;
        input_gradient_1x1(k, n, m, transposed + group, l.weights + group, l.delta + (size_t)i * m * n,
                           state.delta + (size_t)i * cg * l.h * l.w, !store);
    };
    // With the weight gradient's runs of slices as items of the same loop: the same bits. The larger items go
    // first, so that the threads that finish early share out the smaller ones at the end: the runs where each
    // holds more than an image's slices (their partial sums then added in the loop's last items), else the
    // images. On eight threads of an AMD EPYC (Zen 3, AVX2), medians of 8-10 alternating runs of the passes' median
    // times: 1x1 512 -> 256 on 13x13 at batch 16 (8 runs of two images) 0.84-0.89 of its backward time with the
    // runs first (the old order against itself 0.93-1.01); 64 -> 32 on 104x104 at batch 8 (a run an image)
    // 1.14x-1.2x slower so.
    if (weight_by_runs && runs.runs < images) {
        BatchWeightRunsThenSums(l, runs).loop(images, image_1x1);
        transposed = nullptr;
    } else if (weight_by_runs) {
        float *partials = gradient_partials(runs.block * runs.runs);
        parallel_for(images + runs.runs, [&](long i) {
            if (i < images) image_1x1(i);
            else batch_weight_gradient_run(l, runs, i - images, partials);
        });
        batch_weight_gradient_finish(l, runs, partials);
        transposed = nullptr;
    } else if (images_1x1) {
        parallel_for(images, image_1x1);
        transposed = nullptr;
    }
    for (int b = 0; transposed && b < l.batch; ++b) {
        for (int j = 0; j < l.groups; ++j) {
            const float *a = l.delta + ((size_t)b * l.groups + j) * m * n;
            const float *w = transposed + (size_t)j * l.nweights / l.groups;
            float *prev = state.delta + ((size_t)b * l.groups + j) * cg * l.h * l.w;
            if (in_place) {
                input_gradient_1x1(k, n, m, w, l.weights + (size_t)j * l.nweights / l.groups, a, prev, !store);
                continue;
            }
            gemm_fused(k, n, m, w, m, a, n, state.workspace, n, false, nullptr);
            if (store) clear_threaded((long)cg * l.h * l.w, prev);
            col2im_cpu_ext_add_threaded(state.workspace, cg, l.h, l.w, l.size, l.size, l.pad * l.dilation,
                                        l.pad * l.dilation, l.stride_y, l.stride_x, l.dilation, l.dilation, prev);
        }
    }
    if (winograd_input) convolution_input_gradient_winograd(l, state, store);
}

}  // namespace

void backward_convolutional_layer(layer l, network_state state) { backward_convolutional(l, state, false); }

void backward_convolutional_layer_storing(layer l, network_state state) { backward_convolutional(l, state, true); }

layer_op_t convolutional_storing_backward(const layer &l) {
    // The blur's backward pass runs before the input gradient and on arrays of its own; a layer with a backward
    // pass other than the plain one (replaced by its owner) keeps it.
    const bool plain = l.backward == backward_convolutional_layer && !l.antialiasing;
    return plain ? backward_convolutional_layer_storing : nullptr;
}
