// Our side of the side-by-side benchmark: times the inference of a detector (batch 1, batch normalization
// folded) or one training step (forward in training mode, backward, update) with the weights the script wrote.
//
// Training uses the heads' own loss on truth boxes (the script's, or bench_step::random_truths), through the step
// driver that train_step_time.cpp shares (training_step_timing.h); PyTorch computes the same loss (sbs.py).
//
// Usage:
//   quillax_side_by_side serve CFG WEIGHTS INPUT HEADS_OUT [train TRAIN_INPUT TRUTHS DELTAS_OUT]
//     The script's mode. Builds the inference network (and, with `train`, the training network at the [net]
//     batch of the cfg), runs the input read from INPUT (raw floats) once and writes the heads' outputs (the
//     activated detections) to HEADS_OUT, head after head, for the check that both sides compute the same graph.
//     With `train`, the training network takes its input from TRAIN_INPUT and its truths from TRUTHS (per picture
//     of the batch the same number of records x, y, w, h, class as raw floats), runs one forward pass in training
//     mode and writes the heads' gradients (their deltas) to DELTAS_OUT, head after head, for the check that both sides compute
//     the same loss. Then prints "ready batch=<training batch or 0>" and answers the lines
//     "run infer|train THREADS SECONDS" of serve_protocol.h.
//   quillax_side_by_side infer|train CFG WEIGHTS THREADS SECONDS [INPUT HEADS_OUT]
//     One measurement of about SECONDS in a process of its own, printed as "median_ms=... min_ms=..." on the last
//     line (training on random truths); with QX_PROFILE_LAYERS set, train first prints the per-layer forward and
//     backward times.
//   quillax_side_by_side layers CFG WEIGHTS THREADS RUNS
//     Inference layer by layer (as network_predict runs them) for layers.py: after 5 untimed passes, RUNS timed
//     ones; prints one line "layer INDEX KIND MS" per layer (the median over the runs; 0 for a layer the pass
//     joins to the one before it) and "total MS" (the median of the per-pass sums).
//
// A measurement is serve_protocol.h's: one untimed pass, then timed passes until SECONDS are spent; their median
// and best time.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "bench_clock.h"
#include "forward_by_layers.h"
#include "side_by_side/serve_protocol.h"
#include "training_step_timing.h"

namespace {

bool read_input(const char *path, std::vector<float> &input) {
    FILE *file = std::fopen(path, "rb");
    if (!file) return false;
    const bool ok = std::fread(input.data(), sizeof(float), input.size(), file) == input.size();
    std::fclose(file);
    return ok;
}

// Every float of the file; false when it cannot be read or holds no whole number of floats.
bool read_all_floats(const char *path, std::vector<float> &values) {
    FILE *file = std::fopen(path, "rb");
    if (!file) return false;
    values.clear();
    float chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, sizeof(float), 4096, file)) > 0) values.insert(values.end(), chunk, chunk + got);
    const bool ok = !std::ferror(file) && std::fgetc(file) == EOF;
    std::fclose(file);
    return ok;
}

// The truth boxes of TRUTHS: records of 5 floats, the same number for every picture of the batch.
bool read_truths(const char *path, int batch, std::vector<bench_step::truth_box> &boxes) {
    std::vector<float> values;
    const size_t per_box = sizeof(bench_step::truth_box) / sizeof(float);
    if (!read_all_floats(path, values) || values.size() % (per_box * batch) != 0) return false;
    boxes.resize(values.size() / per_box);
    for (size_t k = 0; k < boxes.size(); ++k) {
        const float *r = values.data() + k * per_box;
        boxes[k] = {r[0], r[1], r[2], r[3], r[4]};
    }
    return true;
}

// Writes, head after head, `pick(head index)`'s batch x outputs floats to PATH (through a temporary name).
template <class Pick>
bool write_per_head(const network &net, const char *path, Pick &&pick) {
    std::string tmp(path);
    tmp += ".tmp";
    FILE *file = std::fopen(tmp.c_str(), "wb");
    if (!file) return false;
    bool ok = true;
    for (int i = 1; i < net.n; ++i) {
        if (net.layers[i].type != LAYER_VORN) continue;
        const size_t count = static_cast<size_t>(net.layers[i].inputs) * net.layers[i].batch;
        ok = ok && std::fwrite(pick(i), sizeof(float), count, file) == count;
    }
    ok = std::fclose(file) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path) == 0;
}

// The activated detections, as a caller reads them after network_predict.
bool write_heads(const network &net, const char *path) {
    return write_per_head(net, path, [&](int i) { return net.layers[i].output; });
}

bool write_deltas(const network &net, const char *path) {
    return write_per_head(net, path, [&](int i) { return net.layers[i].delta; });
}

// One network with its input, ready to run one pass.
struct Bench {
    network net{};
    std::vector<float> input, truth;
    bool train = false;

    void run() {
        if (train) bench_step::training_step(net, input.data(), truth.data());
        else network_predict(net, input.data());
    }
};

// Builds the network of CFG with WEIGHTS: batch 1 with batch normalization folded for inference, the cfg's batch
// with the heads' loss on truth boxes for training. The input is random unless INPUT is given, the truths unless
// TRUTHS is.
bool build(Bench &b, const char *cfg, const char *weights, bool train, const char *input_path,
           const char *truths_path = nullptr) {
    b.train = train;
    if (train) {
        if (!bench_step::load_training_network(b.net, cfg, weights)) return false;
    } else {
        b.net = parse_network_cfg_custom(cfg, 1, 0);
        load_weights(&b.net, weights);
        fuse_conv_batchnorm(b.net);
    }
    b.input = bench_step::random_input(b.net, 11);
    if (input_path && !read_input(input_path, b.input)) {
        std::fprintf(stderr, "%s: cannot read %zu floats\n", input_path, b.input.size());
        return false;
    }
    if (!train) return true;
    std::vector<bench_step::truth_box> boxes = bench_step::random_truths(b.net, 12, 5);
    if (truths_path && !read_truths(truths_path, b.net.batch, boxes)) {
        std::fprintf(stderr, "%s: cannot read records of 5 floats for %d pictures\n", truths_path, b.net.batch);
        return false;
    }
    b.truth = bench_step::truth_array(b.net, boxes);
    return true;
}

void profile_training(Bench &b) {
    network &net = b.net;
    std::vector<double> fwd(net.n), bwd(net.n);
    double upd = 0;
    // The first steps grow every thread's scratch and touch the network's arrays for the first time: untimed.
    constexpr int kUntimed = 2, kTimed = 5;
    for (int i = 0; i < kUntimed + kTimed; ++i) {
        if (i == kUntimed) {
            std::fill(fwd.begin(), fwd.end(), 0.0);
            std::fill(bwd.begin(), bwd.end(), 0.0);
            upd = 0;
        }
        bench_step::timed_step(net, b.input.data(), b.truth.data(), fwd, bwd, upd);
    }
    for (int i = 0; i < net.n; ++i)
        std::printf("%3d %-12s forward %8.2f ms  backward %8.2f ms\n", i, layer_type_to_string(net.layers[i].type),
                    fwd[i] / kTimed, bwd[i] / kTimed);
    std::printf("update %8.2f ms\n", upd / kTimed);
}

int layer_times(const char *cfg, const char *weights, int threads, int runs) {
    omp_set_num_threads(threads);
    Bench b;
    if (!build(b, cfg, weights, false, nullptr)) return 1;
    network &net = b.net;
    std::vector<std::vector<double>> ms(static_cast<size_t>(net.n));
    std::vector<double> totals;
    for (int r = -5; r < runs; ++r) {
        double total = 0;
        qx_bench::forward_by_layers(net, b.input.data(), [&](int i, auto &&work) {
            const auto start = std::chrono::steady_clock::now();
            work();
            const double t = qx_bench::ms_since(start);
            if (r >= 0) ms[static_cast<size_t>(i)].push_back(t);
            total += t;
        });
        if (r >= 0) totals.push_back(total);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (int i = 0; i < net.n; ++i)
        std::printf("layer %d %s %.4f\n", i, layer_type_to_string(net.layers[i].type),
                    median(ms[static_cast<size_t>(i)]));
    std::printf("total %.4f\n", median(totals));
    return 0;
}

int serve(int argc, char **argv) {
    const bool with_train = argc == 10 && std::strcmp(argv[6], "train") == 0;
    if (argc != 6 && !with_train) {
        std::fprintf(stderr, "usage: %s serve CFG WEIGHTS INPUT HEADS_OUT [train TRAIN_INPUT TRUTHS DELTAS_OUT]\n",
                     argv[0]);
        return 2;
    }
    const serve_protocol::Channel channel = serve_protocol::open_channel();
    FILE *protocol = channel.get();
    if (!protocol) return 1;
    Bench infer, train;
    if (!build(infer, argv[2], argv[3], false, argv[4])) return 1;
    infer.run();
    if (!write_heads(infer.net, argv[5])) {
        std::fprintf(stderr, "cannot write %s\n", argv[5]);
        return 1;
    }
    if (with_train) {
        if (!build(train, argv[2], argv[3], true, argv[7], argv[8])) return 1;
        bench_step::training_forward(train.net, train.input.data(), train.truth.data());
        if (!write_deltas(train.net, argv[9])) {
            std::fprintf(stderr, "cannot write %s\n", argv[9]);
            return 1;
        }
    }
    std::fprintf(protocol, "ready batch=%d\n", with_train ? train.net.batch : 0);
    std::fflush(protocol);

    const auto pass_for = [&](const std::string &pass) -> std::function<void()> {
        if (pass == "infer") return [&] { infer.run(); };
        if (pass == "train" && with_train) return [&] { train.run(); };
        return nullptr;
    };
    serve_protocol::answer_runs(protocol, with_train ? "infer|train" : "infer", pass_for);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "layers") == 0) {
        const int threads = argc == 6 ? std::atoi(argv[4]) : 0, runs = argc == 6 ? std::atoi(argv[5]) : 0;
        if (threads < 1 || runs < 1) {
            std::fprintf(stderr, "usage: %s layers CFG WEIGHTS THREADS RUNS (THREADS and RUNS at least 1)\n", argv[0]);
            return 2;
        }
        return layer_times(argv[2], argv[3], threads, runs);
    }
    if ((argc != 6 && argc != 8) || (std::strcmp(argv[1], "infer") != 0 && std::strcmp(argv[1], "train") != 0)) {
        std::fprintf(stderr,
                     "usage: %s serve CFG WEIGHTS INPUT HEADS_OUT [train TRAIN_INPUT TRUTHS DELTAS_OUT]\n"
                     "       %s infer|train CFG WEIGHTS THREADS SECONDS [INPUT HEADS_OUT]\n"
                     "       %s layers CFG WEIGHTS THREADS RUNS\n",
                     argv[0], argv[0], argv[0]);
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
    const serve_protocol::Timing t = serve_protocol::measure(threads, seconds, [&] { b.run(); });
    if (argc == 8 && !train && !write_heads(b.net, argv[7])) {
        std::fprintf(stderr, "cannot write %s\n", argv[7]);
        return 1;
    }
    std::printf("median_ms=%.3f min_ms=%.3f batch=%d threads=%d\n", t.median_ms, t.min_ms, b.net.batch, threads);
    return 0;
}
