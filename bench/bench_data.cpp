// Detection batches through the loader pool: 64 augmented 416 x 416 pictures per batch (decode, jittered crop,
// resize, flip, colour distortion, truth rows), with one loader thread and with one per hardware thread.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/data/synthetic_set.h"
#include "quillax/data.h"

namespace {

// Training-sized JPEG pictures with their labels, made once in a temporary folder.
struct picture_set {
    std::string dir;
    std::vector<std::string> names;
    std::vector<char *> paths;
    picture_set() {
        char pattern[] = "/tmp/qx_bench_data_XXXXXX";
        dir = mkdtemp(pattern);
        qx_test::synthetic_options options{400, 640, 300, 480, true};
        for (const auto &p : qx_test::make_synthetic_set(dir, 32, 416, 4, 4, options)) names.push_back(p.path);
        for (auto &n : names) paths.push_back(n.data());
    }
    ~picture_set() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

picture_set &pictures() {
    static picture_set set;
    return set;
}

void BM_DetectionBatch416(benchmark::State &state) {
    picture_set &set = pictures();
    load_args args{};
    args.type = DATA_DETECTION;
    args.paths = set.paths.data();
    args.m = static_cast<int>(set.paths.size());
    args.n = 64;
    args.threads = static_cast<int>(state.range(0));
    args.w = args.h = 416;
    args.c = 3;
    args.num_boxes = 90;
    args.truth_size = 6;
    args.classes = 4;
    args.jitter = .3f;
    args.resize = 1.5f;
    args.flip = 1;
    args.hue = .1f;
    args.saturation = args.exposure = 1.5f;
    args.mixup = static_cast<int>(state.range(1));
    data d{};
    args.d = &d;
    for (auto _ : state) {
        pthread_join(load_data(args), nullptr);
        benchmark::DoNotOptimize(d.X.vals);
        free_data(d);
    }
    free_load_threads(args);
    state.SetItemsProcessed(state.iterations() * 64);
    state.counters["batches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

int all_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

BENCHMARK(BM_DetectionBatch416)
    ->ArgNames({"threads", "mixup"})
    ->Args({1, 0})
    ->Args({all_threads(), 0})
    ->Args({all_threads(), 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
