// Three-layer LSTM and GRU networks (256 units, 64 time steps, 32 sequences of one-hot symbols out of 256) on the
// CPU path: a training step (forward, backward, update) and an inference pass, in milliseconds, on one thread
// and on every core, with the machine's load in the label.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "bench_quiet.h"

namespace {

constexpr int kSymbols = 256, kSteps = 64, kSequences = 32;

network build(const char *kind) {
    std::string cfg = "[net]\nbatch=" + std::to_string(kSequences) + "\ntime_steps=" + std::to_string(kSteps) +
                      "\ninputs=" + std::to_string(kSymbols) + "\nlearning_rate=0.01\nmomentum=0.9\ndecay=0\n";
    for (int i = 0; i < 3; ++i) cfg += std::string("[") + kind + "]\noutput=256\n";
    cfg += "[connected]\noutput=" + std::to_string(kSymbols) + "\nactivation=linear\n[softmax]\n";
    const std::string path = "/tmp/quillax_bench_" + std::string(kind) + ".cfg";
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(cfg.c_str(), f);
    std::fclose(f);
    QuietStderr quiet;
    return parse_network_cfg(path.c_str());
}

network &cached(const char *kind) {
    static network lstm = build("lstm"), gru = build("gru");
    return std::string(kind) == "lstm" ? lstm : gru;
}

void one_hot_rows(std::vector<float> &x, std::vector<float> &y) {
    x.assign(static_cast<size_t>(kSymbols) * kSteps * kSequences, 0);
    y = x;
    for (size_t row = 0; row < static_cast<size_t>(kSteps) * kSequences; ++row) {
        x[row * kSymbols + (row * 7) % kSymbols] = 1;
        y[row * kSymbols + (row * 7 + 1) % kSymbols] = 1;
    }
}

void label(benchmark::State &state, int threads, double total_ms) {
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    double load[1] = {0};
    getloadavg(load, 1);
    char text[64];
    std::snprintf(text, sizeof text, "load=%.1f/%u", load[0], std::thread::hardware_concurrency());
    state.SetLabel(text);
}

void run(benchmark::State &state, const char *kind, bool training) {
    int threads = static_cast<int>(state.range(0));
    if (threads == 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    omp_set_num_threads(threads);
    network &net = cached(kind);
    std::vector<float> x, y;
    one_hot_rows(x, y);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (training) {
            benchmark::DoNotOptimize(train_network_datum(net, x.data(), y.data()));
            update_network(net);
        } else {
            benchmark::DoNotOptimize(network_predict(net, x.data()));
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    label(state, threads, total_ms);
}

void BM_LstmTrainStep(benchmark::State &state) { run(state, "lstm", true); }
void BM_LstmInference(benchmark::State &state) { run(state, "lstm", false); }
void BM_GruTrainStep(benchmark::State &state) { run(state, "gru", true); }
void BM_GruInference(benchmark::State &state) { run(state, "gru", false); }

// Interleaved: each network on one thread, then on every core (0).
BENCHMARK(BM_LstmTrainStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GruTrainStep)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LstmInference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_GruInference)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
