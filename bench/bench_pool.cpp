// The pooling, copying and head layers before and after, at the shapes of the two benchmark detectors, interleaved
// in one process, the minimum of the repetitions of each.
//
// BM_MaxpoolBeforeAfter/<threads>/<shape>: the plain window scan (what training ran) or the AVX routine (what
// inference ran) against the layer's forward as it is now.
// BM_CopyLayersBeforeAfter/<threads>/<case>: route, upsample, shortcut and head passes as they were (copied
// here) against the layers' own.
// Counters: before_ms, after_ms and speedup (before / after).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "core/lanes.h"
#include "core/parallel.h"
#include "heads/vorn_layer.h"
#include "layers/layer_common.h"
#include "layers/maxpool_layer.h"
#include "layers/route_layer.h"
#include "layers/shortcut_layer.h"
#include "layers/upsample_layer.h"
#include "math/activations.h"
#include "math/blas.h"
#include "math/gemm_avx.h"
#include "quillax/network.h"

namespace {

// Times earlier pooling, copying and head passes against the layers' current forward or backward.
// Each benchmark builds one layer on seeded random data, runs the two versions in turn on that
// same layer and keeps the least time of each. CopyBench supplies the network from which route and
// shortcut read their sources, and the old_* functions take the layer and state that the layer's
// own function pointers take, so one loop can time any case. The thread count outlives a run, so
// both benchmarks set it before they build anything.
struct PoolShape {
    // `stride` serves both axes; `train` goes to the layer's constructor and the network state
    // alike, and also picks the baseline.
    int w, h, c, size, stride, batch, train;
};

// Training: the small detector's three 2x2/2 pools at batch 8. Inference: its first pool at batch 1, and the large
// detector's spatial pyramid (13, 9 and 5 at stride 1 on 16x16x512).
const PoolShape kPoolShapes[] = {
    {104, 104, 64, 2, 2, 8, 1}, {52, 52, 128, 2, 2, 8, 1}, {26, 26, 256, 2, 2, 8, 1}, {104, 104, 64, 2, 2, 1, 0},
    {16, 16, 512, 13, 1, 1, 0}, {16, 16, 512, 9, 1, 1, 0},  {16, 16, 512, 5, 1, 1, 0},
};

// Wall time of one call; the steady clock cannot step back, so no clock adjustment yields a
// negative time that would win every minimum.
double ms_of(auto &&f) {
    const auto t = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_MaxpoolBeforeAfter(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    // A count of 0 or less stands for every processor.
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    // An index outside the table is clamped to its first or last row.
    const PoolShape &s = kPoolShapes[std::clamp<int64_t>(state.range(1), 0, std::size(kPoolShapes) - 1)];
    layer l = make_maxpool_layer(s.batch, s.h, s.w, s.c, s.size, s.stride, s.stride, s.size - 1, 0, 1, 0, 0, s.train);
    // `inputs` counts one image, so the buffer needs it once per batch entry: 104 * 104 * 64 * 8 =
    // 5,537,792 floats for the first shape.
    std::vector<float> input(static_cast<size_t>(l.inputs) * l.batch);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (float &v : input) v = dist(gen);
    network_state st{};
    st.input = input.data();
    st.train = s.train;
    auto before = [&] {
        if (s.train)
            forward_maxpool_layer_plain(l, input.data());
        else
            forward_maxpool_layer_avx(input.data(), l.output, l.indexes, l.size, l.w, l.h, l.out_w, l.out_h, l.c,
                                      l.pad, l.stride, l.batch);
    };
    auto after = [&] { l.forward(l, st); };
    // Larger than any measured time, so the first repetition replaces it.
    double best[2] = {1e300, 1e300};
    // Three iterations of five pairs give 15 samples of each version; alternating them spreads a
    // slow spell of the machine over both.
    for (auto _ : state)
        for (int r = 0; r < 5; ++r) {
            best[0] = std::min(best[0], ms_of(before));
            best[1] = std::min(best[1], ms_of(after));
        }
    state.counters["before_ms"] = best[0];
    state.counters["after_ms"] = best[1];
    // Above 1 the current layer is faster: 3 ms before and 2 ms after give 1.5.
    state.counters["speedup"] = best[0] / best[1];
    free_layer(l);
}
// The second list holds row indexes of kPoolShapes, so a new row runs only once its index is added
// here.
BENCHMARK(BM_MaxpoolBeforeAfter)
    ->ArgsProduct({{1, 8}, {0, 1, 2, 3, 4, 5, 6}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// ---- route, upsample, shortcut and the detection head: the passes as they were against the layers' own ----

namespace {

// A network of `inputs` fake layers (random outputs, zero gradients) followed by the layer under test.
struct CopyBench {
    // Entry i of both belongs to layers[i]; the top layer that state() appends has no entry.
    std::vector<std::vector<float>> outputs, deltas;
    std::vector<layer> layers;
    network net{};
    // Appends a fake layer with equal input and output shape. Its seed is its position plus one,
    // so two layers of one shape differ while every run repeats them. Its output and delta
    // pointers stay unset until state().
    void add(int w, int h, int c, int batch) {
        layer l{};
        l.out_w = l.w = w;
        l.out_h = l.h = h;
        l.out_c = l.c = c;
        l.batch = batch;
        l.outputs = l.inputs = w * h * c;
        std::mt19937 gen(static_cast<unsigned>(layers.size()) + 1);
        std::uniform_real_distribution<float> dist(-2.f, 2.f);
        outputs.emplace_back(static_cast<size_t>(l.outputs) * batch);
        for (float &v : outputs.back()) v = dist(gen);
        deltas.emplace_back(static_cast<size_t>(l.outputs) * batch, 0.f);
        layers.push_back(l);
    }
    // Call once, after the last add() and with `top` fully built, since the network receives a
    // copy of it. Another push to `layers` could move the array that net.layers points to.
    network_state state(layer &top) {
        for (size_t i = 0; i < outputs.size(); ++i) {
            layers[i].output = outputs[i].data();
            layers[i].delta = deltas[i].data();
        }
        layers.push_back(top);
        net.n = static_cast<int>(layers.size());
        net.layers = layers.data();
        network_state s{};
        s.net = net;
        // The top layer reads from the one just before it: with two fake layers the size is 3 and
        // this is layer 1. At least one add() must have come first.
        s.input = layers[layers.size() - 2].output;
        s.delta = layers[layers.size() - 2].delta;
        return s;
    }
};

// Joins the sources image by image: source i lands `offset` values into each image's output.
// Sources and images are walked in series, one copy per pair.
void old_route_forward(const layer &l, const network_state &s) {
    int offset = 0;
    for (int i = 0; i < l.n; ++i) {
        const float *src = s.net.layers[l.input_layers[i]].output;
        // Only one group's share of each source is taken: 692,224 values in 2 groups give a part
        // of 346,112, and group_id 1 starts at that offset.
        const int size = l.input_sizes[i], part = size / l.groups;
        for (int j = 0; j < l.batch; ++j)
            parallel_copy(l.output + offset + j * l.outputs, src + j * size + part * l.group_id, part);
        offset += part;
    }
}

// Splits the work by image: an image writes only its own stretch of each source's delta, so
// threads do not collide, and a source listed twice is still handled in series.
void old_route_backward(const layer &l, const network_state &s) {
    for_each_index(l.batch, worth_threads((long)l.outputs * l.batch), [&](long j) {
        int offset = 0;
        for (int i = 0; i < l.n; ++i) {
            float *dst = s.net.layers[l.input_layers[i]].delta;
            const int size = l.input_sizes[i], part = size / l.groups;
            // Adds instead of overwriting, because a source layer may collect gradient from
            // several consumers.
            axpy_cpu(part, 1, l.delta + offset + j * l.outputs, 1, dst + j * size + part * l.group_id, 1);
            offset += part;
        }
    });
}

void old_upsample_forward(const layer &l, const network_state &s) {
    const long in_plane = static_cast<long>(l.w) * l.h, out_plane = in_plane * l.stride * l.stride;
    // One item is one channel of one image. The last argument shrinks as planes grow: a 26x26
    // plane at stride 2 has 2704 output values, giving 32768 / 2704 = 12, and it never drops below
    // 2.
    parallel_for(
        static_cast<long>(l.c) * l.batch,
        [&](long p) {
            upsample_cpu(s.input + p * in_plane, l.w, l.h, 1, 1, l.stride, 1, l.scale, l.output + p * out_plane);
        },
        std::max(2L, (1L << 15) / std::max(1L, out_plane)));
}

void old_upsample_backward(const layer &l, const network_state &st) {
    const int s = l.stride, w = l.w, h = l.h;
    const long planes = (long)l.batch * l.c;
    for_each_index(planes, worth_threads(planes * w * h * s * s), [&](long p) {
        float *in = st.delta + p * w * h;
        const float *out = l.delta + p * w * h * s * s;
        // Each input cell sums the s * s output cells it was spread to: at s = 2 and w = 26,
        // output row 3, column 5 adds to cell 1 * 26 + 2 = 28.
        for (int j = 0; j < h * s; ++j)
            for (int i = 0; i < w * s; ++i) in[(j / s) * w + i / s] += l.scale * out[j * w * s + i];
    });
}

void old_head_forward(const layer &l, const network_state &s) {
    const size_t n = static_cast<size_t>(l.batch) * l.outputs;
    std::memcpy(l.output, s.input, n * sizeof(float));
    // With 80 classes this is 85 entries, so 3 anchors fill the 255 channels of the benchmark's
    // head.
    const int plane = l.w * l.h, entries = 4 + l.classes + 1;
    parallel_for(
        static_cast<long>(l.batch) * l.n * entries,
        [&](long p) {
            // The entry varies fastest, then the anchor, then the image: with 85 entries and 3
            // anchors, p = 175 is entry 5 of anchor 2 in image 0.
            const int e = static_cast<int>(p % entries), a = static_cast<int>(p / entries % l.n);
            const int b = static_cast<int>(p / entries / l.n);
            // Entries 2 and 3 keep the raw values copied above; the return skips just this plane.
            if (e == 2 || e == 3) return;
            float *x = l.output + vorn_entry_index(l, b, a * plane, e);
            logistic_array_vector(x, plane, x);
        },
        std::max(2L, (1L << 14) / std::max(1, plane)));
    std::memset(l.delta, 0, n * sizeof(float));
}

void old_shortcut_forward(const layer &l, const network_state &s) {
    const long size = static_cast<long>(l.outputs) * l.batch;
    const float *from = s.net.layers[l.index].output;
    constexpr long kChunk = 1L << 14;
    // Rounding up keeps a partial last chunk, whose end is then cut to `size`; 128x128x128 values
    // make exactly 128 chunks.
    parallel_for(
        (size + kChunk - 1) / kChunk,
        [&](long c) {
            const long end = std::min<long>(size, (c + 1) * kChunk);
            for (long i = c * kChunk; i < end; ++i) l.output[i] = s.input[i] + from[i];
        },
        2);
    // A second pass over the output, which needs the finished sums.
    activate_output(l);
}

// The values are the benchmark's second argument, so their order must match the case list below
// and the registered range.
enum CopyCase {
    kRouteForward,
    kRouteBackward,
    kRouteGroup,
    kUpsampleForward,
    kUpsampleBackward,
    kHead,
    kShortcut,
    kShortcutLeaky
};

// 0, 1: the small detector's widest route at batch 8 (two 104x104x32 maps); 2: its group slice at batch 1;
// 3, 4: its upsample at batch 8; 5: its 26x26 head at batch 1; 6: a linear shortcut as the large detector has
// them (128x128x128); 7: the same with a leaky activation.
void BM_CopyLayersBeforeAfter(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
    const auto which = static_cast<CopyCase>(state.range(1));
    CopyBench bench;
    layer l{};
    std::function<void(const layer &, const network_state &)> before;
    bool backward = false;
    if (which == kRouteForward || which == kRouteBackward || which == kRouteGroup) {
        const bool group = which == kRouteGroup;
        const int batch = group ? 1 : 8;
        bench.add(104, 104, group ? 64 : 32, batch);
        if (!group) bench.add(104, 104, 32, batch);
        const int n = group ? 1 : 2;
        // Both arrays are handed to the layer and not freed here.
        int *indexes = static_cast<int *>(std::calloc(n, sizeof(int)));
        int *sizes = static_cast<int *>(std::calloc(n, sizeof(int)));
        for (int i = 0; i < n; ++i) indexes[i] = i, sizes[i] = bench.layers[i].outputs;
        l = make_route_layer(batch, n, indexes, sizes, group ? 2 : 1, group ? 1 : 0);
        backward = which == kRouteBackward;
        before = backward ? old_route_backward : old_route_forward;
    } else if (which == kUpsampleForward || which == kUpsampleBackward) {
        bench.add(26, 26, 64, 8);
        l = make_upsample_layer(8, 26, 26, 64, 2);
        backward = which == kUpsampleBackward;
        before = backward ? old_upsample_backward : old_upsample_forward;
    } else if (which == kHead) {
        bench.add(26, 26, 255, 1);
        l = make_vorn_layer(1, 26, 26, 3, 6, nullptr, 80, 90);
        before = old_head_forward;
    } else {
        // Two equal shapes, as the sum runs element by element: layer 1 becomes the input and
        // layer 0 the added source, its index being the zero that calloc leaves.
        bench.add(128, 128, 128, 1);
        bench.add(128, 128, 128, 1);
        int *indexes = static_cast<int *>(std::calloc(1, sizeof(int)));
        int *sizes = static_cast<int *>(std::calloc(1, sizeof(int)));
        float **outs = static_cast<float **>(std::calloc(1, sizeof(float *)));
        float **deltas = static_cast<float **>(std::calloc(1, sizeof(float *)));
        sizes[0] = bench.layers[0].outputs;
        // These pointers stay valid because the inner vectors are never resized after add().
        outs[0] = bench.outputs[0].data();
        deltas[0] = bench.deltas[0].data();
        l = make_shortcut_layer(1, 1, indexes, sizes, 128, 128, 128, outs, deltas, nullptr, nullptr, 0, 0,
                                which == kShortcut ? LINEAR : LEAKY, 0);
        before = old_shortcut_forward;
    }
    network_state st = bench.state(l);
    // The backward passes read the layer's own delta, so it is given a nonzero gradient first.
    if (backward) std::fill(l.delta, l.delta + static_cast<size_t>(l.outputs) * l.batch, 0.5f);
    auto after = [&] {
        if (backward) l.backward(l, st);
        else l.forward(l, st);
    };
    double best[2] = {1e300, 1e300};
    for (auto _ : state)
        for (int r = 0; r < 7; ++r) {
            best[0] = std::min(best[0], ms_of([&] { before(l, st); }));
            best[1] = std::min(best[1], ms_of(after));
        }
    state.counters["before_ms"] = best[0];
    state.counters["after_ms"] = best[1];
    state.counters["speedup"] = best[0] / best[1];
    // Frees only the tested layer; the fake layers' buffers belong to the vectors in `bench`.
    free_layer(l);
}
BENCHMARK(BM_CopyLayersBeforeAfter)
    ->ArgsProduct({{1, 8}, {0, 1, 2, 3, 4, 5, 6, 7}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
