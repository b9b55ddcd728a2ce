// Trains a small two-head detector from scratch on the CPU on synthetic pictures (coloured rectangles of a few
// classes, made in memory) and reports the falling loss and mAP@0.5, recall and precision on held-out pictures.
//
//   quillax_train_synthetic [iterations=600] [batch=16] [side=64] [classes=3] [held_out=192] [rate=0.004]
//                           [head=vorn]
//
// head "vorn" trains the two-head anchor detector; "region" or "Gaussian_vorn" a one-head detector of that kind.
// The heads' per-step loss lines are silenced; this program's own report goes to stdout. On a machine shared with
// other work, run it with OMP_WAIT_POLICY=passive: spinning OpenMP workers otherwise take most of the time.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_quiet.h"
#include "heads/synthetic_detection.h"
#include "network/parser.h"

namespace {

std::string processor_name() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

int arg(int argc, char **argv, int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; }

}  // namespace

int main(int argc, char **argv) {
    int iterations = arg(argc, argv, 1, 600), batch = arg(argc, argv, 2, 16), side = arg(argc, argv, 3, 64);
    int classes = arg(argc, argv, 4, 3), held_out = arg(argc, argv, 5, 192);
    float rate = argc > 6 ? static_cast<float>(std::atof(argv[6])) : 0.004f;
    const std::string head = argc > 7 ? argv[7] : "vorn";
    const int max_boxes = 10;
    std::string cfg_path = "/tmp/quillax_synthetic_" + std::to_string(getpid()) + ".cfg";
    std::ofstream(cfg_path) << (head == "vorn" ? qxsyn::detector_cfg(side, classes, batch, iterations, rate, max_boxes)
                                               : qxsyn::single_head_cfg(head, side, classes, batch, iterations, rate,
                                                                        max_boxes));
    network net;
    {
        QuietStderr quiet_err;
        QuietStdout quiet_out;
        net = parse_network_cfg(cfg_path.c_str());
    }
    std::remove(cfg_path.c_str());
    const char *threads = std::getenv("OMP_NUM_THREADS");
    std::printf("processor: %s, threads: %s\n", processor_name().c_str(), threads ? threads : "all");
    std::printf("network %d x %d, head %s, batch %d, %d classes, %d iterations\n", net.w, net.h, head.c_str(),
                net.batch, classes, iterations);

    const size_t per = 3 * static_cast<size_t>(side) * side, row = 6 * static_cast<size_t>(max_boxes);
    qxsyn::picture_maker train_maker(side, classes, 1), test_maker(side, classes, 2);
    std::vector<float> input(net.batch * per), truth(net.batch * row);
    std::vector<float> test_pictures(held_out * per), test_truth(row);
    std::vector<std::vector<qxsyn::object>> test_objects;
    for (int i = 0; i < held_out; ++i)
        test_objects.push_back(test_maker.make(test_pictures.data() + i * per, test_truth.data(), max_boxes));

    qxsyn::evaluation before = qxsyn::evaluate(net, test_pictures, test_objects, classes);
    std::printf("before training: mAP@0.5 = %.4f\n", before.map);
    auto start = std::chrono::steady_clock::now();
    double window = 0, first_window = -1;
    for (int it = 1; it <= iterations; ++it) {
        for (int b = 0; b < net.batch; ++b)
            train_maker.make(input.data() + b * per, truth.data() + b * row, max_boxes);
        float loss;
        {
            QuietStderr quiet_err;  // the heads' loss lines of every step
            QuietStdout quiet_out;
            loss = qxsyn::train_step(net, input.data(), truth.data());
        }
        window += loss;
        if (it % 20 == 0) {
            if (first_window < 0) first_window = window / 20;
            std::printf("iteration %4d: mean loss of the last 20 = %8.4f, rate %g\n", it, window / 20,
                        get_current_rate(net));
            std::fflush(stdout);
            window = 0;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    qxsyn::evaluation after = qxsyn::evaluate(net, test_pictures, test_objects, classes);
    std::printf("training: %.1f s, %.1f ms per iteration\n", seconds, 1000 * seconds / iterations);
    std::printf("held-out %d pictures: mAP@0.5 = %.4f; at confidence 0.25: recall %.4f, precision %.4f\n", held_out,
                after.map, after.recall, after.precision);
    std::printf("first window loss %.4f\n", first_window);
    free_network(net);
    return 0;
}
