// Detection and classification batches through the loader pool, from the same pictures (32 JPEG files of 400 to
// 640 x 300 to 480) to the same 416 x 416 input: 64 augmented pictures per batch. Detection: decode, jittered
// crop, resize, flip, colour distortion, truth rows. Classification: decode, random scale (shorter side 416 to
// 624) and shift, crop, flip, colour distortion, label rows. One loader thread, 8 (the classifier trainer's
// case on this machine) and one per hardware thread; classification should cost no more than detection a picture.
// At load 14 to 16 on 8 cores of an Intel Xeon at 2.0 GHz (KVM), 8 threads: classification 220-382 ms a batch,
// 11.3-12.5 ms of processor a picture; detection 376-448 ms, 13.0-14.2 ms.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "../tests/data/synthetic_set.h"
#include "quillax/data.h"
#include "bench_machine.h"
#include "bench_temp_folder.h"

namespace {

// Training-sized JPEG pictures with their labels, made once in a temporary folder.
struct picture_set {
    qx_bench::TempFolder folder{"qx_bench_data_"};
    std::vector<std::string> names;
    std::vector<char *> paths;
    picture_set() {
        qx_test::synthetic_options options{400, 640, 300, 480, true};
        for (const auto &p : qx_test::make_synthetic_set(folder.path(), 32, 416, 4, 4, options))
            names.push_back(p.path);
        for (auto &n : names) paths.push_back(n.data());
    }
};

using qx_bench::process_cpu_seconds;

// Runs the batches of a job and reports, beside the wall time, the processor milliseconds a picture.
void run_batches(benchmark::State &state, load_args args) {
    data d{};
    args.d = &d;
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        pthread_join(load_data(args), nullptr);
        benchmark::DoNotOptimize(d.X.vals);
        free_data(d);
    }
    const double pictures = static_cast<double>(state.iterations()) * args.n;
    state.counters["cpu_ms/picture"] = (process_cpu_seconds() - cpu0) * 1000 / pictures;
    free_load_threads(args);
    state.SetItemsProcessed(state.iterations() * args.n);
    state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

picture_set &pictures() {
    static picture_set set;
    return set;
}

// What both kinds share: 64 pictures of the set a batch on the state's thread count, to a 416 x 416 x 3 input of
// 4 classes, flipped and colour-distorted alike.
load_args picture_job(benchmark::State &state, int type) {
    picture_set &set = pictures();
    load_args args{};
    args.type = type;
    args.paths = set.paths.data();
    args.m = static_cast<int>(set.paths.size());
    args.n = 64;
    args.threads = static_cast<int>(state.range(0));
    args.w = args.h = 416;
    args.c = 3;
    args.classes = 4;
    args.flip = 1;
    args.hue = .1f;
    args.saturation = args.exposure = 1.5f;
    return args;
}

void BM_DetectionBatch416(benchmark::State &state) {
    load_args args = picture_job(state, DATA_DETECTION);
    args.num_boxes = 90;
    args.truth_size = 6;
    args.jitter = .3f;
    args.resize = 1.5f;
    args.mixup = static_cast<int>(state.range(1));
    run_batches(state, args);
}

void BM_ClassificationBatch416(benchmark::State &state) {
    const char *labels[] = {"0", "1", "2", "3"};
    load_args args = picture_job(state, DATA_CLASSIFICATION_AUGMENTED);
    args.labels = const_cast<char **>(labels);
    args.min_crop = 416;
    args.max_crop = 624;
    run_batches(state, args);
}

int all_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

BENCHMARK(BM_DetectionBatch416)
    ->ArgNames({"threads", "mixup"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({all_threads(), 0})
    ->Args({all_threads(), 1})
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ClassificationBatch416)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->Arg(all_threads())
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
