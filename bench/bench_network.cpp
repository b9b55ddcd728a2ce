// Forward pass of a convolution-heavy 416x416 network (bench/conv416.cfg, batch normalization folded), in
// milliseconds per image, on one thread and on every core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "network/network.h"
#include "network/parser.h"

namespace {

network &bench_network() {
    static network net = [] {
        // The build prints its layer table; keep it out of the benchmark report.
        std::fflush(stderr);
        int saved = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
        network n = parse_network_cfg_custom(QX_BENCH_DATA_DIR "/conv416.cfg", 1, 0);
        fuse_conv_batchnorm(n);
        std::fflush(stderr);
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
        if (null_fd >= 0) close(null_fd);
        return n;
    }();
    return net;
}

void BM_NetworkForward416(benchmark::State &state) {
    int threads = static_cast<int>(state.range(0));
    if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    omp_set_num_threads(threads);
    network &net = bench_network();
    std::vector<float> input(static_cast<size_t>(net.inputs));
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float &v : input) v = dist(gen);
    double total_ms = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(network_predict(net, input.data()));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_image"] = total_ms / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    // The all-cores figure depends on the machine's other work: report the load (and any wait policy the caller
    // set, which the library's own workers do not need) so that a figure is read together with them.
    const char *policy = std::getenv("OMP_WAIT_POLICY");
    double load[1] = {0};
    getloadavg(load, 1);
    char label[96];
    std::snprintf(label, sizeof label, "OMP_WAIT_POLICY=%s load=%.1f/%u", policy ? policy : "(default)", load[0],
                  std::thread::hardware_concurrency());
    state.SetLabel(label);
}

// 1 thread, then 0 = every core.
BENCHMARK(BM_NetworkForward416)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
