// Our side of the side-by-side benchmark: times the inference of a detector (batch 1, batch normalization
// folded) or one training step (forward in training mode, backward, update) with the weights the script wrote.
//
// Training uses the loss the reference engines use: half the sum of squares of every head's input (each head's
// gradient is its negated input), so that both sides do the same work whatever the heads would compute.
//
// Usage:
//   quillax_side_by_side serve CFG WEIGHTS INPUT HEADS_OUT [train]
//     The script's mode. Builds the inference network (and, with `train`, the training network at the [net]
//     batch of the cfg), runs the input read from INPUT (raw floats) once and writes the heads' inputs to
//     HEADS_OUT, head after head, for the check that both sides compute the same graph; then prints
//     "ready batch=<training batch or 0>" and answers each line "run infer|train THREADS SECONDS" of standard
//     input with one line "result median_ms=... min_ms=... passes=..." (or "error <why>"), until "quit" or the
//     end of the input. Loading and warm-up thus happen once however many rounds the script times.
//   quillax_side_by_side infer|train CFG WEIGHTS THREADS SECONDS [INPUT HEADS_OUT]
//     One measurement of about SECONDS in a process of its own, printed as "median_ms=... min_ms=..." on the last
//     line; with QX_PROFILE_LAYERS set, train first prints the per-layer forward and backward times.
//
// A measurement runs one untimed pass (the caches and thread pool come back from whatever ran before), then
// timed passes until SECONDS are spent (see enough()), and reports their median and best time.
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "training_step_timing.h"

namespace {

void training_step(network &net, float *input) {
    // The images seen so far: the update skips iteration 0.
    *net.seen += static_cast<uint64_t>(net.batch) * net.subdivisions;
    network_state state{};
    state.net = net;
    state.input = input;
    state.train = 1;
    forward_network(net, state);
    state.input = input;
    backward_network(net, state);
    update_network(net);
}

bool read_input(const char *path, std::vector<float> &input) {
    FILE *file = std::fopen(path, "rb");
    if (!file) return false;
    const bool ok = std::fread(input.data(), sizeof(float), input.size(), file) == input.size();
    std::fclose(file);
    return ok;
}

// A head's input is the output of the layer before it.
bool write_heads(const network &net, const char *path) {
    std::string tmp(path);
    tmp += ".tmp";
    FILE *file = std::fopen(tmp.c_str(), "wb");
    if (!file) return false;
    bool ok = true;
    for (int i = 1; i < net.n; ++i) {
        if (net.layers[i].type != LAYER_VORN) continue;
        const layer &in = net.layers[i - 1];
        const size_t count = static_cast<size_t>(in.outputs) * in.batch;
        ok = ok && std::fwrite(in.output, sizeof(float), count, file) == count;
    }
    ok = std::fclose(file) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path) == 0;
}

// One network with its input, ready to run one pass.
struct Bench {
    network net{};
    std::vector<float> input;
    bool train = false;

    void run() {
        if (train) training_step(net, input.data());
        else network_predict(net, input.data());
    }
};

// Builds the network of CFG with WEIGHTS: batch 1 with batch normalization folded for inference, the cfg's batch
// with the heads' loss replaced by the L2 loss for training. The input is random unless INPUT is given.
bool build(Bench &b, const char *cfg, const char *weights, bool train, const char *input_path) {
    b.train = train;
    b.net = parse_network_cfg_custom(cfg, train ? 0 : 1, 0);
    load_weights(&b.net, weights);
    if (!train) fuse_conv_batchnorm(b.net);
    int heads = 0;
    if (train)
        for (int i = 0; i < b.net.n; ++i)
            if (b.net.layers[i].type == LAYER_VORN) {
                b.net.layers[i].forward = bench_step::l2_head_forward;
                ++heads;
            }
    if (train && heads == 0) {
        std::fprintf(stderr, "%s: no detection head to put the loss on\n", cfg);
        return false;
    }
    b.input.resize(static_cast<size_t>(b.net.inputs) * b.net.batch);
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float &v : b.input) v = dist(gen);
    if (input_path && !read_input(input_path, b.input)) {
        std::fprintf(stderr, "%s: cannot read %zu floats\n", input_path, b.input.size());
        return false;
    }
    return true;
}

struct Timing {
    double median_ms, min_ms;
    size_t passes;
};

// At least 3 timed passes and SECONDS, at most 200 passes; fewer than 3 once they take longer than 10 times
// SECONDS (at least 5 s), so that a pass slowed a hundredfold by an overloaded machine does not hold the run for
// minutes. The script's engines follow the same rule.
bool enough(size_t passes, double spent_ms, double slice_ms) {
    const double cap_ms = std::max(10 * slice_ms, 5000.0);
    return passes >= 200 || (passes >= 3 && spent_ms >= slice_ms) || (passes >= 1 && spent_ms >= cap_ms);
}

Timing measure(Bench &b, int threads, double seconds) {
    omp_set_num_threads(threads);
    b.run();
    std::vector<double> ms;
    double spent = 0;
    while (!enough(ms.size(), spent, 1000.0 * seconds)) {
        const auto start = std::chrono::steady_clock::now();
        b.run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        spent += ms.back();
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front(), ms.size()};
}

void profile_training(Bench &b) {
    network &net = b.net;
    std::vector<double> fwd(net.n), bwd(net.n);
    double upd = 0;
    for (int i = 0; i < 3; ++i) bench_step::timed_step(net, b.input.data(), fwd, bwd, upd);
    for (int i = 0; i < net.n; ++i)
        std::printf("%3d %-12s forward %8.2f ms  backward %8.2f ms\n", i, layer_type_to_string(net.layers[i].type),
                    fwd[i] / 3, bwd[i] / 3);
    std::printf("update %8.2f ms\n", upd / 3);
}

int serve(int argc, char **argv) {
    const bool with_train = argc == 7 && std::strcmp(argv[6], "train") == 0;
    if (argc != 6 && !with_train) {
        std::fprintf(stderr, "usage: %s serve CFG WEIGHTS INPUT HEADS_OUT [train]\n", argv[0]);
        return 2;
    }
    // The library reports on standard output while it builds; only the protocol's lines may reach the script
    // there, so everything else written to it goes to standard error.
    std::fflush(stdout);
    const int protocol_fd = dup(STDOUT_FILENO);
    const std::unique_ptr<FILE, int (*)(FILE *)> protocol_file(
        protocol_fd < 0 ? nullptr : fdopen(protocol_fd, "w"), [](FILE *f) { return f ? std::fclose(f) : 0; });
    FILE *protocol = protocol_file.get();
    if (!protocol || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("cannot set standard output apart for the protocol");
        return 1;
    }
    Bench infer, train;
    if (!build(infer, argv[2], argv[3], false, argv[4])) return 1;
    infer.run();
    if (!write_heads(infer.net, argv[5])) {
        std::fprintf(stderr, "cannot write %s\n", argv[5]);
        return 1;
    }
    if (with_train && !build(train, argv[2], argv[3], true, nullptr)) return 1;
    std::fprintf(protocol, "ready batch=%d\n", with_train ? train.net.batch : 0);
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
        Bench *b = pass == "infer" ? &infer : pass == "train" && with_train ? &train : nullptr;
        if (command != "run" || !b || !words || threads < 1 || seconds < 0) {
            std::fprintf(protocol, "error cannot do \"%s\": expected run infer%s THREADS SECONDS\n", line.c_str(),
                        with_train ? "|train" : "");
        } else {
            const Timing t = measure(*b, threads, seconds);
            std::fprintf(protocol, "result median_ms=%.4f min_ms=%.4f passes=%zu\n", t.median_ms, t.min_ms,
                         t.passes);
        }
        std::fflush(protocol);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
    if ((argc != 6 && argc != 8) || (std::strcmp(argv[1], "infer") != 0 && std::strcmp(argv[1], "train") != 0)) {
        std::fprintf(stderr,
                     "usage: %s serve CFG WEIGHTS INPUT HEADS_OUT [train]\n"
                     "       %s infer|train CFG WEIGHTS THREADS SECONDS [INPUT HEADS_OUT]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const bool train = std::strcmp(argv[1], "train") == 0;
    const int threads = std::atoi(argv[4]);
    const double seconds = std::atof(argv[5]);
    if (threads < 1) {
        std::fprintf(stderr, "THREADS must be at least 1\n");
        return 2;
    }
    omp_set_num_threads(threads);
    Bench b;
    if (!build(b, argv[2], argv[3], train, argc == 8 ? argv[6] : nullptr)) return 1;
    if (train && std::getenv("QX_PROFILE_LAYERS") != nullptr) profile_training(b);
    const Timing t = measure(b, threads, seconds);
    if (argc == 8 && !train && !write_heads(b.net, argv[7])) {
        std::fprintf(stderr, "cannot write %s\n", argv[7]);
        return 1;
    }
    std::printf("median_ms=%.3f min_ms=%.3f batch=%d threads=%d\n", t.median_ms, t.min_ms, b.net.batch, threads);
    return 0;
}
