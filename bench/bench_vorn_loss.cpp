// The anchor head's training loss alone (no activation): one step over a batch of 16 images on the grids of a
// 416 x 416 detector's three heads (13, 26, 52 cells; 3 anchors, 80 classes), 20 truths per image, with the
// per-image jobs on the library's workers and, for comparison, one after the other on the caller's thread.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_box_truths.h"
#include "bench_quiet.h"
#include "heads/vorn_layer.h"
#include "heads/vorn_loss.h"
#include "network/network.h"
#include "quillax/network.h"

namespace {

// One head on a 416 x 416 network with random activated outputs and 20 random truths per image.
struct loss_rig {
    network net;
    layer l;
    std::vector<float> output, truth;
    network_state s{};

    explicit loss_rig(int grid, int batch = 16) : net(make_network(0)) {
        const int classes = 80, max_boxes = 90;
        net.w = net.h = 416;
        l = make_vorn_layer(batch, grid, grid, 3, 9, nullptr, classes, max_boxes);
        const float anchors[] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
        std::memcpy(l.biases, anchors, sizeof anchors);
        l.iou_loss = CIOU, l.iou_normalizer = .07f, l.obj_normalizer = 1, l.cls_normalizer = 1;
        l.ignore_thresh = .7f, l.truth_thresh = 1, l.iou_thresh = .213f, l.show_details = 1, l.scale_x_y = 1;
        l.max_delta = 3.4028235e38f;
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> u(0, 1);
        output.resize(static_cast<size_t>(batch) * l.outputs);
        for (float &v : output) v = u(gen);
        truth = qx_bench::box_truths(batch, l.truths, classes, gen);
        s.truth = truth.data();
        s.train = 1;
        s.net = net;
    }
    ~loss_rig() {
        free_layer(l);
        free_network(net);
    }
    void reset() {
        std::memcpy(l.output, output.data(), output.size() * sizeof(float));
        std::memset(l.delta, 0, output.size() * sizeof(float));
    }
    size_t size() const { return output.size(); }
};

void BM_VornLoss(benchmark::State &state) {
    const vorn_jobs mode = state.range(1) ? vorn_jobs::threaded : vorn_jobs::sequential;
    QuietStderr quiet;  // one loss line per step
    loss_rig rig(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rig.reset();
        forward_vorn_layer_loss(rig.l, rig.s, mode);
        benchmark::DoNotOptimize(rig.l.delta[0]);
    }
    state.SetItemsProcessed(state.iterations() * rig.l.batch);
}
BENCHMARK(BM_VornLoss)
    ->ArgNames({"grid", "threaded"})
    ->ArgsProduct({{13, 26, 52}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
