// The classifier's training loop against its bare training step, in pictures per second on all cores: the loop
// takes the loaded batch, starts loading the next one (decode, random crop and scale, flip, colour distortion,
// through the loader pool) and trains on the taken one, as `quillax classifier train` does; the bare step trains
// the same network (bench/shapes_classifier.cfg, batch 32) on one batch loaded beforehand. The loop's goal is at
// least 0.8 x the bare step's rate: the loading must hide behind the step.
//
// Loading alone (BM_ClassifierBatchLoad) gives the wall and processor time of a batch; BM_ClassifierLoopPaired
// alternates stretches of the bare step and of the loop, so that on a shared machine a busy spell hits both.
//
// Measured on 8 cores of an Intel Xeon at 2.0 GHz (AVX-512, KVM). Idle, before the loader pool's waits ended at
// their flags' change: loop 10.3 ms a batch against 6.5-7.0 ms for the bare step (0.62-0.68 x), the batch visible
// only on the batch thread's 5 ms polls. Now, at load 10 to 15: a batch loads in 3.7-5.6 ms (9.8-11.7 before) for
// 6.4-7.0 ms of processor time (7.7-8.2 before); the paired ratio's median 0.78 to 0.82 (0.72 to 0.79 before).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "apps/classifier.h"
#include "apps/classifier_support.h"
#include "bench_interleaved.h"
#include "bench_machine.h"
#include "bench_quiet.h"
#include "bench_temp_folder.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "image/image.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "quillax/data.h"

namespace {

const char *kShapeNames[] = {"rectangle", "ellipse", "triangle", "frame"};

// Square PNG pictures of 40 to 96 pixels (the sizes of scripts/make_classifier_set.py), one bright block on a
// dark background, the class name in the file name; made once in a temporary folder.
struct shape_pictures {
    qx_bench::TempFolder folder{"qx_bench_cls_"};
    std::vector<std::string> names;
    std::vector<char *> paths;
    std::vector<char *> labels;
    shape_pictures() {
        std::mt19937 gen(7);
        for (int i = 0; i < 256; ++i) {
            const int side = std::uniform_int_distribution<int>(40, 96)(gen);
            image im = make_image(side, side, 3);
            for (int p = 0; p < side * side * 3; ++p) im.data[p] = .15f;
            for (int y = side / 4; y < side * 3 / 4; ++y)
                for (int x = side / 4; x < side * 3 / 4; ++x) im.data[(i % 3) * side * side + y * side + x] = .9f;
            const std::string stem = folder.path() + "/" + std::to_string(i) + "_" + kShapeNames[i % 4];
            save_image_png(im, stem.c_str());
            free_image(im);
            names.push_back(stem + ".png");
        }
        for (auto &n : names) paths.push_back(n.data());
        for (const char *n : kShapeNames) labels.push_back(const_cast<char *>(n));
    }
};

shape_pictures &shape_set() {
    static shape_pictures set;
    return set;
}

network shapes_network() {
    QuietBuild quiet;
    current_gpu_index = -1;
    return parse_network_cfg(QX_BENCH_DATA_DIR "/shapes_classifier.cfg");
}

load_args training_job(const network &net) {
    shape_pictures &set = shape_set();
    return classifier_training_job(net, set.paths.data(), static_cast<int>(set.paths.size()), set.labels.data(), 4,
                                   net.batch * net.subdivisions, 0, 0);
}

void BM_ClassifierBareStep(benchmark::State &state) {
    network net = shapes_network();
    load_args args = training_job(net);
    data batch{};
    args.d = &batch;
    pthread_join(load_data(args), nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(train_network(net, batch));
    state.SetItemsProcessed(state.iterations() * batch.X.rows);
    free_data(batch);
    free_network(net);
}
BENCHMARK(BM_ClassifierBareStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ClassifierTrainingLoop(benchmark::State &state) {
    network net = shapes_network();
    classifier_loader load(true);
    load.args = training_job(net);
    load.start();
    int rows = 0;
    double waited = 0, stepped = 0;
    for (auto _ : state) {
        double t0 = current_time_seconds();
        data batch = load.wait();
        load.start();
        double t1 = current_time_seconds();
        benchmark::DoNotOptimize(train_network(net, batch));
        stepped += current_time_seconds() - t1;
        waited += t1 - t0;
        rows = batch.X.rows;
        free_data(batch);
    }
    // Where the loop's time goes: waiting for a batch the step did not hide, and the step slowed by the loading.
    state.counters["wait_ms"] = waited * 1000 / state.iterations();
    state.counters["step_ms"] = stepped * 1000 / state.iterations();
    state.SetItemsProcessed(state.iterations() * rows);
    free_data(load.wait());
    free_network(net);
}
BENCHMARK(BM_ClassifierTrainingLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

using qx_bench::process_cpu_seconds;

// The loading alone, through the pool as the loop starts it: wall time a batch and processor time a batch.
void BM_ClassifierBatchLoad(benchmark::State &state) {
    network net = shapes_network();
    load_args args = training_job(net);
    data batch{};
    args.d = &batch;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        pthread_join(load_data(args), nullptr);
        free_data(batch);
    }
    state.counters["cpu_ms"] = (process_cpu_seconds() - cpu0) * 1000 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * args.n);
    free_load_threads(args);
    free_network(net);
}
BENCHMARK(BM_ClassifierBatchLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The loop against the bare step on a shared machine: stretches of kStretch batches, bare step and loop in turn
// (the order swapping every round), so that a busy spell of the machine hits both. Per round the ratio of the two
// stretches' rates; reported: the median and best ratio, and each side's median milliseconds a batch.
void BM_ClassifierLoopPaired(benchmark::State &state) {
    constexpr int kStretch = 30, kRounds = 8;
    network net = shapes_network();
    data fixed{};
    {
        load_args args = training_job(net);
        args.d = &fixed;
        pthread_join(load_data(args), nullptr);
    }
    classifier_loader load(true);
    load.args = training_job(net);
    auto bare_stretch = [&] {
        const auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < kStretch; ++i) benchmark::DoNotOptimize(train_network(net, fixed));
        return qx_bench::ms_since(t) / kStretch;
    };
    auto loop_stretch = [&] {
        load.start();  // the first batch is loaded before the stretch, as in a running loop
        data first = load.wait();
        load.start();
        free_data(first);
        const auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < kStretch; ++i) {
            data batch = load.wait();
            load.start();
            benchmark::DoNotOptimize(train_network(net, batch));
            free_data(batch);
        }
        const double ms = qx_bench::ms_since(t) / kStretch;
        free_data(load.wait());  // nothing loads during the next bare stretch
        return ms;
    };
    std::vector<double> ratios, bare, loop;
    for (auto _ : state)
        for (int r = 0; r < kRounds; ++r) {
            double times[2];
            for (int k = 0; k < 2; ++k) {
                const int side = qx_bench::first_then_second(r, k);
                times[side] = side == 0 ? bare_stretch() : loop_stretch();
            }
            bare.push_back(times[0]);
            loop.push_back(times[1]);
            ratios.push_back(times[0] / times[1]);
        }
    state.counters["ratio_median"] = qx_bench::median(ratios);
    state.counters["ratio_best"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["ratio_worst"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["bare_ms"] = qx_bench::median(bare);
    state.counters["loop_ms"] = qx_bench::median(loop);
    free_data(fixed);
    free_load_threads(load.args);
    free_network(net);
}
BENCHMARK(BM_ClassifierLoopPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
