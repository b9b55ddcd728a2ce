// The recurrent networks the benchmarks time (bench_recurrent.cpp, and qx_rnn_time.cpp against PyTorch): three
// [lstm] or [gru] layers of 256 units over 64 time steps of 32 sequences of one-hot symbols out of 256, then a
// connected layer of 256 outputs and a softmax, trained with rate 0.01, momentum 0.9, no decay; and their data.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"

namespace recurrent_bench {

constexpr int kSymbols = 256, kSteps = 64, kSequences = 32, kUnits = 256, kLayers = 3;

inline std::string cfg_text(const char *kind) {
    std::string cfg = "[net]\nbatch=" + std::to_string(kSequences) + "\ntime_steps=" + std::to_string(kSteps) +
                      "\ninputs=" + std::to_string(kSymbols) + "\nlearning_rate=0.01\nmomentum=0.9\ndecay=0\n";
    for (int i = 0; i < kLayers; ++i) cfg += std::string("[") + kind + "]\noutput=" + std::to_string(kUnits) + "\n";
    cfg += "[connected]\noutput=" + std::to_string(kSymbols) + "\nactivation=linear\n[softmax]\n";
    return cfg;
}

// The network of `kind` ("lstm" or "gru"), built from a cfg file written under /tmp; its build messages go where
// standard error goes.
inline network build(const char *kind) {
    const std::string path = "/tmp/quillax_bench_" + std::string(kind) + "_" + std::to_string(getpid()) + ".cfg";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return network{};
    std::fputs(cfg_text(kind).c_str(), f);
    std::fclose(f);
    network net = parse_network_cfg(path.c_str());
    std::remove(path.c_str());
    return net;
}

// Step-major rows (row = step x sequences + sequence): the input symbol (row x 7) % 256 and the next one as the
// target, one-hot.
inline void one_hot_rows(std::vector<float> &x, std::vector<float> &y) {
    x.assign(static_cast<size_t>(kSymbols) * kSteps * kSequences, 0);
    y = x;
    for (size_t row = 0; row < static_cast<size_t>(kSteps) * kSequences; ++row) {
        x[row * kSymbols + (row * 7) % kSymbols] = 1;
        y[row * kSymbols + (row * 7 + 1) % kSymbols] = 1;
    }
}

}  // namespace recurrent_bench
