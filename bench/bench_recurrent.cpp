// Three-layer LSTM and GRU networks (256 units, 64 time steps, 32 sequences of one-hot symbols out of 256) on the
// CPU path: a training step (forward, backward, update) and an inference pass, in milliseconds, on one thread
// and on every core, with the machine's load in the label.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "bench_machine.h"
#include "bench_quiet.h"
#include "side_by_side/recurrent_net.h"

namespace {

using recurrent_bench::one_hot_rows;

network build(const char *kind) {
    QuietBuild quiet;
    return recurrent_bench::build(kind);
}

network &cached(const char *kind) {
    static network lstm = build("lstm"), gru = build("gru");
    return std::string(kind) == "lstm" ? lstm : gru;
}

void label(benchmark::State &state, int threads, double total_ms) {
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    qx_bench::label_with_load(state, false);
}

void run(benchmark::State &state, const char *kind, bool training) {
    const int threads = qx_bench::thread_count(state);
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
