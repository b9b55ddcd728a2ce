// "rnn generate" of 1000 characters from a 3-layer LSTM of 256 units (256 symbols), on the CPU path and one
// thread: the whole command (parse, load, 1000 draws) and the per-character figure, goal under 1 ms a character.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/rnn.h"
#include "bench_quiet.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {

constexpr int kCharacters = 1000;

// The cfg and a weights file of random values, written once.
struct lstm_files {
    std::string cfg = "/tmp/quillax_bench_rnn_generate.cfg", weights = "/tmp/quillax_bench_rnn_generate.weights";
    lstm_files() {
        std::string text = "[net]\nbatch=1\ntime_steps=1\ninputs=256\n";
        for (int i = 0; i < 3; ++i) text += "[lstm]\noutput=256\n";
        text += "[connected]\noutput=256\nactivation=linear\n[softmax]\n";
        FILE *f = std::fopen(cfg.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        current_gpu_index = -1;
        qx_srand(1);
        QuietBuild quiet;
        network net = parse_network_cfg(cfg.c_str());
        save_weights(net, weights.c_str());
        free_network(net);
    }
};

void BM_RnnGenerate1000(benchmark::State &state) {
    static lstm_files files;
    current_gpu_index = -1;
    omp_set_num_threads(1);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        {
            QuietStderr quiet_err;
            QuietStdout quiet_out;  // the generated text is not the benchmark's report
            test_char_rnn(files.cfg.c_str(), files.weights.c_str(), kCharacters, "\n\n", .7f, 1, nullptr);
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_char"] = total_ms / (static_cast<double>(state.iterations()) * kCharacters);
    state.counters["threads"] = 1;
    double load[1] = {0};
    getloadavg(load, 1);
    char text[32];
    std::snprintf(text, sizeof text, "load=%.1f", load[0]);
    state.SetLabel(text);
}
BENCHMARK(BM_RnnGenerate1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
