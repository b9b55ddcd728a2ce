// Our side of the side-by-side benchmark: times the inference of a detector (batch 1, batch normalization
// folded) or one training step (forward in training mode, backward, update) on a given thread count, with the
// weights the script wrote, and prints the median and the best time in milliseconds.
//
// Training uses the loss the reference engines use: half the sum of squares of every head's input (each head's
// gradient is its negated input), so that both sides do the same work whatever the heads would compute.
//
// Usage: quillax_side_by_side infer|train CFG WEIGHTS THREADS SECONDS [INPUT HEADS_OUT]
//   infer builds the network at batch 1; train at the [net] batch of the cfg. The passes repeat for about
//   SECONDS (at least 3 timed passes, at most 200). With INPUT and HEADS_OUT (infer only) the network reads its
//   input from INPUT (raw floats) and writes the heads' inputs to HEADS_OUT, head after head, for the script's
//   check that both sides compute the same graph.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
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

float *inference(network &net, float *input) { return network_predict(net, input); }

bool read_input(const char *path, std::vector<float> &input) {
    FILE *file = std::fopen(path, "rb");
    if (!file) return false;
    const bool ok = std::fread(input.data(), sizeof(float), input.size(), file) == input.size();
    std::fclose(file);
    return ok;
}

// A head's input is the output of the layer before it.
bool write_heads(const network &net, const char *path) {
    FILE *file = std::fopen(path, "wb");
    if (!file) return false;
    bool ok = true;
    for (int i = 1; i < net.n; ++i) {
        if (net.layers[i].type != LAYER_VORN) continue;
        const layer &in = net.layers[i - 1];
        const size_t count = static_cast<size_t>(in.outputs) * in.batch;
        ok = ok && std::fwrite(in.output, sizeof(float), count, file) == count;
    }
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if ((argc != 6 && argc != 8) || (std::strcmp(argv[1], "infer") != 0 && std::strcmp(argv[1], "train") != 0)) {
        std::fprintf(stderr, "usage: %s infer|train CFG WEIGHTS THREADS SECONDS [INPUT HEADS_OUT]\n", argv[0]);
        return 2;
    }
    const bool profile = std::getenv("QX_PROFILE_LAYERS") != nullptr;
    const bool train = std::strcmp(argv[1], "train") == 0;
    const int threads = std::atoi(argv[4]);
    const double budget_ms = 1000.0 * std::atof(argv[5]);
    if (threads < 1) {
        std::fprintf(stderr, "THREADS must be at least 1\n");
        return 2;
    }
    omp_set_num_threads(threads);

    network net{};
    net = parse_network_cfg_custom(argv[2], train ? 0 : 1, 0);
    load_weights(&net, argv[3]);
    if (!train) fuse_conv_batchnorm(net);
    int heads = 0;
    if (train)
        for (int i = 0; i < net.n; ++i)
            if (net.layers[i].type == LAYER_VORN) {
                net.layers[i].forward = bench_step::l2_head_forward;
                ++heads;
            }
    if (train && heads == 0) {
        std::fprintf(stderr, "%s: no detection head to put the loss on\n", argv[2]);
        return 1;
    }

    std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch);
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float &v : input) v = dist(gen);
    if (argc == 8 && !read_input(argv[6], input)) {
        std::fprintf(stderr, "%s: cannot read %zu floats\n", argv[6], input.size());
        return 1;
    }

    auto run = [&] {
        if (train) training_step(net, input.data());
        else inference(net, input.data());
    };
    if (profile && train) {
        std::vector<double> fwd(net.n), bwd(net.n);
        double upd = 0;
        for (int i = 0; i < 3; ++i) bench_step::timed_step(net, input.data(), fwd, bwd, upd);
        for (int i = 0; i < net.n; ++i)
            std::printf("%3d %-12s forward %8.2f ms  backward %8.2f ms\n", i,
                        layer_type_to_string(net.layers[i].type), fwd[i] / 3, bwd[i] / 3);
        std::printf("update %8.2f ms\n", upd / 3);
    }
    for (int i = 0; i < 2; ++i) run();
    std::vector<double> ms;
    double spent = 0;
    while (ms.size() < 3 || (spent < budget_ms && ms.size() < 200)) {
        const auto start = std::chrono::steady_clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        spent += ms.back();
    }
    if (argc == 8 && !train && !write_heads(net, argv[7])) {
        std::fprintf(stderr, "cannot write %s\n", argv[7]);
        return 1;
    }
    std::sort(ms.begin(), ms.end());
    // The build's reports went to standard output too: the result is the last line.
    std::printf("median_ms=%.3f min_ms=%.3f batch=%d threads=%d\n", ms[ms.size() / 2], ms.front(), net.batch,
                threads);
    return 0;
}
