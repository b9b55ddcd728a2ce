// The training forward (activation and loss) and backward of the region head, the single-grid detection layer and
// the Gaussian head at batch 16 on 13 x 13 and 26 x 26 grids of 80 classes, 20 truths per image. The region head
// runs with 3 anchors (as each head of bench/side_by_side/detect416_groups.cfg has) and with 5.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench_box_truths.h"
#include "bench_quiet.h"
#include "heads/detection_layer.h"
#include "heads/gaussian_vorn_layer.h"
#include "heads/region_layer.h"
#include "network/network.h"

namespace {

// A head on random input with its truths, the loss's messages kept out of the report; finish() once l and truth
// are set, then steps() times training steps.
struct Rig {
    QuietStderr quiet_err;  // the loss report lines of every step
    QuietStdout quiet_out;
    network net = make_network(0);
    layer l{};
    std::vector<float> input, truth, prev_delta;
    network_state s{};
    void finish(std::mt19937 &gen) {
        std::uniform_real_distribution<float> u(-2, 2);
        input.resize(static_cast<size_t>(l.batch) * l.inputs);
        prev_delta.assign(input.size(), 0.f);
        for (float &v : input) v = u(gen);
        *net.seen = 100000;
        s.input = input.data();
        s.truth = truth.data();
        s.delta = prev_delta.data();
        s.train = 1;
        s.net = net;
    }
    // Times the step (forward then backward), l.batch images each.
    void steps(benchmark::State &state, void (*forward)(layer, network_state),
               void (*backward)(layer, network_state)) {
        for (auto _ : state) {
            forward(l, s);
            backward(l, s);
            benchmark::DoNotOptimize(prev_delta[0]);
        }
        state.SetItemsProcessed(state.iterations() * l.batch);
    }
    ~Rig() {
        free_layer(l);
        free_network(net);
    }
};

using qx_bench::box_truths;

void BM_RegionTrainingStep(benchmark::State &state) {
    const int grid = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1)), batch = 16;
    const int classes = 80;
    Rig rig;
    rig.l = make_region_layer(batch, grid, grid, n, classes, 4, 30);
    const float anchors[] = {.57f, .68f, 1.87f, 2.06f, 3.34f, 5.47f, 7.88f, 3.53f, 9.77f, 9.17f};
    for (int k = 0; k < 2 * n; ++k) rig.l.biases[k] = anchors[k];
    rig.l.softmax = 1;
    rig.l.coord_scale = rig.l.object_scale = rig.l.noobject_scale = rig.l.class_scale = 1;
    rig.l.thresh = .6f;
    std::mt19937 gen(1);
    rig.truth = box_truths(batch, rig.l.truths, classes, gen);
    rig.finish(gen);
    rig.steps(state, forward_region_layer, backward_region_layer);
}
BENCHMARK(BM_RegionTrainingStep)
    ->ArgNames({"grid", "anchors"})
    ->ArgsProduct({{13, 26}, {3, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DetectionTrainingStep(benchmark::State &state) {
    const int side = static_cast<int>(state.range(0)), batch = 16, classes = 80, n = 2;
    Rig rig;
    rig.l = make_detection_layer(batch, side * side * (5 * n + classes), n, side, classes, 4, 1);
    rig.l.softmax = 1;
    rig.l.sqrt = 1;
    rig.l.coord_scale = rig.l.object_scale = rig.l.noobject_scale = rig.l.class_scale = 1;
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> u(0, 1);
    rig.truth.assign(static_cast<size_t>(batch) * rig.l.truths, 0.f);
    const int per_cell = 5 + classes;
    for (int b = 0; b < batch; ++b)
        for (int t = 0; t < 20; ++t) {
            float *r = rig.truth.data() + (static_cast<size_t>(b) * side * side + (t * 7) % (side * side)) * per_cell;
            r[0] = 1, r[1 + t % classes] = 1;
            for (int k = 0; k < 4; ++k) r[1 + classes + k] = u(gen) * .9f + .05f;
        }
    rig.finish(gen);
    rig.steps(state, forward_detection_layer, backward_detection_layer);
}
BENCHMARK(BM_DetectionTrainingStep)->ArgName("side")->Arg(13)->Arg(26)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GaussianTrainingStep(benchmark::State &state) {
    const int grid = static_cast<int>(state.range(0)), batch = 16, classes = 80;
    Rig rig;
    rig.l = make_gaussian_vorn_layer(batch, grid, grid, 3, 9, nullptr, classes, 30);
    const float anchors[] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
    for (int k = 0; k < 18; ++k) rig.l.biases[k] = anchors[k];
    rig.l.iou_loss = CIOU, rig.l.iou_normalizer = .07f, rig.l.uc_normalizer = .07f, rig.l.obj_normalizer = 1;
    rig.l.cls_normalizer = 1, rig.l.ignore_thresh = .7f, rig.l.truth_thresh = 1, rig.l.iou_thresh = .213f;
    rig.l.max_delta = 3.4028235e38f, rig.l.vorn_point = POINT_CENTER;
    rig.net.w = rig.net.h = 416;
    std::mt19937 gen(1);
    rig.truth = box_truths(batch, rig.l.truths, classes, gen);
    rig.finish(gen);
    rig.steps(state, forward_gaussian_vorn_layer, backward_gaussian_vorn_layer);
}
BENCHMARK(BM_GaussianTrainingStep)->ArgName("grid")->Arg(13)->Arg(26)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
