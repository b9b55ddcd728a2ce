// Our side of the recurrent side-by-side benchmark (rnn_rounds.py; PyTorch's side is rnn_torch.py): times the
// inference and one training step (forward, softmax cross-entropy, backward through time, update) of the network
// of recurrent_net.h.
//
// Usage: quillax_rnn_side_by_side lstm|gru
//   Builds the network, runs one training step and one inference pass, prints "ready loss=<the first step's mean
//   loss per symbol>", then answers each line "run infer|train THREADS SECONDS" of standard input with one line
//   "result median_ms=... min_ms=... passes=..." (or "error <why>") until "quit" or the end of its input. A
//   measurement is one untimed pass, then timed passes until SECONDS are spent: at least 3 (fewer once they take
//   over 10 times SECONDS and 5 s) and at most 200, the rule of the other engines' timers (sbs.py).
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/network_train.h"
#include "side_by_side/recurrent_net.h"

namespace {

struct Bench {
    network net{};
    std::vector<float> x, y;
    float train() {
        const float cost = train_network_datum(net, x.data(), y.data());
        update_network(net);
        return cost;
    }
    void infer() { network_predict(net, x.data()); }
};

struct Timing {
    double median_ms, min_ms;
    size_t passes;
};

Timing measure(Bench &b, bool train, int threads, double seconds) {
    omp_set_num_threads(threads);
    const auto pass = [&] {
        if (train) b.train();
        else b.infer();
    };
    pass();
    std::vector<double> ms;
    double spent = 0;
    const double slice_ms = 1000 * seconds, cap_ms = std::max(10 * slice_ms, 5000.0);
    while (!(ms.size() >= 200 || (ms.size() >= 3 && spent >= slice_ms) || (!ms.empty() && spent >= cap_ms))) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        spent += ms.back();
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front(), ms.size()};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || (std::strcmp(argv[1], "lstm") != 0 && std::strcmp(argv[1], "gru") != 0)) {
        std::fprintf(stderr, "usage: %s lstm|gru\n", argv[0]);
        return 2;
    }
    // The library reports on standard output while it builds: only the protocol's lines may reach it.
    std::fflush(stdout);
    const int protocol_fd = dup(STDOUT_FILENO);
    const std::unique_ptr<FILE, int (*)(FILE *)> protocol_file(
        protocol_fd < 0 ? nullptr : fdopen(protocol_fd, "w"), [](FILE *f) { return f ? std::fclose(f) : 0; });
    FILE *protocol = protocol_file.get();
    if (!protocol || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("cannot set standard output apart for the protocol");
        return 1;
    }
    Bench b;
    b.net = recurrent_bench::build(argv[1]);
    if (b.net.n == 0) {
        std::fprintf(stderr, "cannot write the cfg file under /tmp\n");
        return 1;
    }
    recurrent_bench::one_hot_rows(b.x, b.y);
    const float first = b.train() / (recurrent_bench::kSteps * recurrent_bench::kSequences);
    b.infer();
    std::fprintf(protocol, "ready loss=%.4f\n", first);
    std::fflush(protocol);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, pass;
        int threads = 0;
        double seconds = -1;
        words >> command;
        if (command == "quit") break;
        if (command.empty()) continue;
        words >> pass >> threads >> seconds;
        if (command != "run" || (pass != "infer" && pass != "train") || !words || threads < 1 || seconds < 0) {
            std::fprintf(protocol, "error cannot do \"%s\": expected run infer|train THREADS SECONDS\n", line.c_str());
        } else {
            const Timing t = measure(b, pass == "train", threads, seconds);
            std::fprintf(protocol, "result median_ms=%.4f min_ms=%.4f passes=%zu\n", t.median_ms, t.min_ms, t.passes);
        }
        std::fflush(protocol);
    }
    return 0;
}
