// Times the training step (forward in training mode, backward, update) of a detector cfg at its [net] batch on
// a given thread count, from the random initial weights, and prints the forward and backward milliseconds of
// every layer, the update's, and the best and median whole step.
//
// The loss is half the sum of squares of every head's input (each head's gradient is its negated input), so the
// heads add no work of their own and the timing is the network's.
//
// With a fourth argument "compare", the steps alternate between the training passes as they were (the layers'
// path switches off) and as they are (each side first on every other step), and each layer's two minima are
// printed side by side with the two best steps: before and after in one process, interleaved, on the same busy or
// idle machine.
//
// "compare:N" switches only the Nth path of kSwitches below, "compare:N-M" the Nth to the Mth.
//
// Usage: quillax_train_step_time CFG THREADS STEPS [compare[:SWITCH[-LAST]]]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional_backward.h"
#include "layers/convolutional_forward.h"
#include "layers/convolutional_input_gradient.h"
#include "layers/convolutional_input_gradient_stride2.h"
#include "layers/convolutional_input_gradient_stride2_phases.h"
#include "layers/convolutional_layer.h"
#include "layers/convolutional_weight_gradient_direct.h"
#include "layers/convolutional_weight_gradient_lanes.h"
#include "layers/convolutional_weight_gradient_winograd.h"
#include "layers/convolutional_weight_gradient_winograd_lanes.h"
#include "layers/storing_backward.h"
#include "math/conv_columns.h"
#include "math/conv_direct.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"
#include "math/winograd.h"
#include "network/network.h"
#include "network/network_deltas.h"
#include "network/parser.h"
#include "training_step_timing.h"

namespace {

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point t) {
    return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}

// The switches of the training passes: off, the paths as they were before them.
using PathSwitch = void (*)(bool);
const PathSwitch kSwitches[] = {
    set_convolution_winograd_input_gradient,
    set_convolution_fused_batchnorm_activation,
    set_convolution_packed_weight_gradient,
    // Winograd filters and folded statistics kept per layer, and fused items on few-tile maps.
    [](bool on) {
        set_convolution_forward_cache(on);
        set_winograd_fused(on);
    },
    set_convolution_batched_weight_gradient,
    set_convolution_banded_input_gradient,
    set_convolution_training_images_on_threads,
    set_convolution_winograd_gradient_images_on_threads,
    set_convolution_large_gradient_runs,
    // The direct convolution in the training forward (few channels, stride 2 over wide rows).
    set_convolution_direct,
    // The weight gradient of few-tap layers (a first layer's 27) in registers instead of the multiply.
    set_convolution_direct_weight_gradient,
    // The leaky slope recomputed from the kept input in batch normalization's backward passes.
    set_convolution_recomputed_leaky_gate,
    // Leaky applied in registers in the training forward's normalization.
    set_batchnorm_leaky_in_registers,
    // The worker pool's way of running a loop.
    set_parallel_lean_rounds,
    // The weight gradient of 3x3 stride-1 layers on small maps in Winograd's domain.
    set_convolution_winograd_weight_gradient,
    // Deep column layers multiplying weights kept in the fused multiply's order; narrow last panels.
    set_gemm_fused_pack_a,
    set_gemm_fused_narrow_panels,
    // Gradients cleared just before their first writer's backward pass, or stored by a first-writing convolution.
    [](bool on) {
        set_network_deferred_delta_clearing(on);
        set_convolution_storing_backward(on);
    },
    // A plain 1x1 layer's weight gradient multiplied from its input in place.
    set_convolution_1x1_gradient_in_place,
    // Routes and spatial max-pools storing the gradients they write first instead of clearing and adding.
    set_routing_storing_backward,
    // The weight gradient of 3x3 layers of few channels and 16-64 filters in registers of filter lanes.
    set_convolution_lanes_weight_gradient,
    // The input gradient of 3x3 stride-2 layers of few channels gathered pixel by pixel in registers.
    set_convolution_stride2_input_gradient,
    // The Winograd input gradient of maps up to 128x128 an image per thread when the batch fills the threads.
    set_convolution_winograd_gradient_wide_images_on_threads,
    // The Winograd weight gradient of layers of up to twice as many filters as channels.
    set_convolution_winograd_weight_gradient_more_filters,
    // Plain 1x1 layers' training batches on maps up to 26x26 an image per thread too (with the next, the heads).
    set_convolution_training_1x1_images_on_threads,
    // Training 1x1 layers on small maps without batch normalization (the heads) an image per thread too.
    set_convolution_training_unnormalized_1x1_images_on_threads,
    // Winograd blocks of wide maps (forward and input gradient) staging their outputs and copying each filter's
    // rows out.
    set_winograd_staged_outputs,
    // Winograd products on 16-filter panels over 16 or 32 channels on their own register tile.
    set_winograd_register_16,
    // Winograd blocks of staged maps holding whole tile rows.
    set_winograd_row_blocks,
    // Idle pool threads yielding their cores for a while before they sleep.
    set_parallel_yield_polling,
    // The Winograd weight gradient's transforms in items of a few channels of every image of a run.
    set_convolution_winograd_weight_gradient_channel_runs,
    // The weights transposed for the input gradient an output row per item.
    set_convolution_transposed_weights_by_rows,
    // Plain 1x1 layers' input gradients on small maps an image per thread (with the previous, the weights
    // transposed by rows: either alone measured even).
    set_convolution_1x1_input_gradient_images_on_threads,
    // The pool's runs of items shrinking with the items left.
    set_parallel_shrinking_runs,
    // The filter-lane weight gradient and the Winograd input gradient an image per thread as items of one loop.
    set_convolution_gradients_in_one_loop,
    // Plain 1x1 layers on maps past 26x26 taking their weight gradient's runs and an image per thread in one loop.
    set_convolution_wide_1x1_gradients_in_one_loop,
    // 3x3 stride-2 layers taking their filter-lane weight gradient and gathered input gradient in one loop.
    set_convolution_gathered_gradients_in_one_loop,
    // Winograd layers' training forward images in parts of bands of tiles by groups of filters.
    set_winograd_image_parts,
    // The Winograd input gradient's images in such parts.
    set_convolution_winograd_gradient_parts,
    // The fused multiply packing a matrix B a vector at a time.
    set_gemm_fused_vector_pack,
    // Packed convolution columns following their panels, whole runs a vector at a time.
    set_conv_columns_running_panels,
    // Winograd loops on several threads ending in pieces.
    set_winograd_split_tails,
    // Matrix products two whole depth blocks deep on several threads cutting their last round from smaller tiles.
    set_gemm_fused_split_small_matrix,
    // The Winograd weight gradient's transformed values with channels (or filters) in the vector lanes.
    set_convolution_winograd_weight_gradient_lanes,
    // Training batches going an image per thread, with fewer than two images a thread, dealt as shares of each
    // image's filters (Winograd layers of few tiles).
    set_convolution_training_filter_pieces,
    // Plain 1x1 layers' images in such batches dealt as runs of columns.
    set_convolution_training_column_pieces,
    // Fused multiply tiles dealt by shares (each thread its own run of tiles first), products reading B in place
    // cut into thinner row tiles and dealt column tile after column tile; direct kernels' row blocks by shares.
    set_gemm_fused_tiles_by_shares,
    set_gemm_fused_in_place_row_cut,
    set_gemm_fused_in_place_by_columns,
    set_conv_direct_rows_by_shares,
    // The stride-2 gathered input gradient summed by output phase, each pixel one chain over its taps and filters.
    set_convolution_stride2_input_gradient_phases,
    // Training batches of few images a thread on the direct convolution as blocks of output rows of every image.
    set_convolution_training_direct_rows,
};
constexpr int kSwitchCount = static_cast<int>(sizeof kSwitches / sizeof kSwitches[0]);

// Switches `which` to `last` (every one when negative) on or off.
void set_new_training_paths(bool on, int which = -1, int last = -1) {
    for (int i = 0; i < kSwitchCount; ++i)
        if (which < 0 || (i >= which && i <= std::max(which, last))) kSwitches[i](on);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc == 5 ? argv[4] : "";
    const bool compare = mode.rfind("compare", 0) == 0;
    const int which = mode.size() > 8 && mode[7] == ':' ? std::atoi(mode.c_str() + 8) : -1;
    const size_t dash = mode.find('-', 8);
    const int last = which >= 0 && dash != std::string::npos ? std::atoi(mode.c_str() + dash + 1) : which;
    if (argc != 4 && !compare) {
        std::fprintf(stderr, "usage: %s CFG THREADS STEPS [compare[:SWITCH[-LAST]]]\n", argv[0]);
        return 2;
    }
    const int threads = std::atoi(argv[2]);
    const int steps = std::atoi(argv[3]);
    if (threads < 1 || steps < 1) {
        std::fprintf(stderr, "THREADS and STEPS must be at least 1\n");
        return 2;
    }
    omp_set_num_threads(threads);
    network net = parse_network_cfg_custom(argv[1], 0, 0);
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].type == LAYER_VORN) net.layers[i].forward = bench_step::l2_head_forward;

    std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch);
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float &v : input) v = dist(gen);

    std::vector<double> fwd(net.n), bwd(net.n);
    const int variants = compare ? 2 : 1;
    for (int v = 0; v < variants; ++v) {
        if (compare) set_new_training_paths(v == 1, which, last);
        std::vector<double> f(net.n), b(net.n);
        double u = 0;
        bench_step::timed_step(net, input.data(), f, b, u);  // warm-up
    }
    // Per-layer columns keep the minimum over the steps, as the whole step does; [0] before, [1] after.
    std::vector<double> best_f[2], best_b[2], step[2];
    double best_u[2] = {1e30, 1e30};
    for (int v = 0; v < 2; ++v) {
        best_f[v].assign(net.n, 1e30);
        best_b[v].assign(net.n, 1e30);
    }
    for (int s = 0; s < steps; ++s) {
        // The sides take turns going first: the step right after the other side's measured faster (about 2 ms of
        // backward on eight threads) whichever paths it ran.
        for (int turn = 0; turn < variants; ++turn) {
            const int v = s % 2 ? variants - 1 - turn : turn;
            const int slot = compare ? v : 1;
            if (compare) set_new_training_paths(v == 1, which, last);
            std::fill(fwd.begin(), fwd.end(), 0.0);
            std::fill(bwd.begin(), bwd.end(), 0.0);
            double upd = 0;
            const auto t = steady::now();
            bench_step::timed_step(net, input.data(), fwd, bwd, upd);
            step[slot].push_back(ms_since(t));
            for (int i = 0; i < net.n; ++i) {
                best_f[slot][i] = std::min(best_f[slot][i], fwd[i]);
                best_b[slot][i] = std::min(best_b[slot][i], bwd[i]);
            }
            best_u[slot] = std::min(best_u[slot], upd);
        }
    }
    set_new_training_paths(true);
    double sum_f[2] = {0, 0}, sum_b[2] = {0, 0};
    for (int i = 0; i < net.n; ++i) {
        if (compare)
            std::printf("%3d %-10s forward %8.3f -> %8.3f ms  backward %8.3f -> %8.3f ms\n", i,
                        layer_type_to_string(net.layers[i].type), best_f[0][i], best_f[1][i], best_b[0][i],
                        best_b[1][i]);
        else
            std::printf("%3d %-10s forward %8.3f ms  backward %8.3f ms\n", i, layer_type_to_string(net.layers[i].type),
                        best_f[1][i], best_b[1][i]);
        for (int v = 0; v < 2; ++v) {
            sum_f[v] += best_f[v][i];
            sum_b[v] += best_b[v][i];
        }
    }
    for (int v = compare ? 0 : 1; v < 2; ++v) {
        std::sort(step[v].begin(), step[v].end());
        const char *label = !compare ? "" : v == 0 ? "before: " : "after:  ";
        std::printf("%sforward_ms=%.3f backward_ms=%.3f update_ms=%.3f\n", label, sum_f[v], sum_b[v], best_u[v]);
        std::printf("%sstep_min_ms=%.3f step_median_ms=%.3f threads=%d batch=%d\n", label, step[v].front(),
                    step[v][step[v].size() / 2], threads, net.batch);
    }
    free_network(net);
    return 0;
}
