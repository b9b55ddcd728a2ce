// Times the training step (forward in training mode, backward, update) of a detector cfg at its [net] batch on
// a given thread count, from the random initial weights, and prints the forward and backward milliseconds of
// every layer, the update's, and the best and median whole step.
//
// The loss is the heads' own, on random truth boxes (bench_step::random_truths, 12 per picture), as in the
// side-by-side benchmark's training row; the step is the one that benchmark times (training_step_timing.h).
//
// A change is compared by building two commits side by side (bench/compare_commits.sh) and running both.
//
// Usage: quillax_train_step_time CFG THREADS STEPS
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_clock.h"
#include "network/network.h"
#include "training_step_timing.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CFG THREADS STEPS\n", argv[0]);
        return 2;
    }
    const int threads = std::atoi(argv[2]);
    const int steps = std::atoi(argv[3]);
    if (threads < 1 || steps < 1) {
        std::fprintf(stderr, "THREADS and STEPS must be at least 1\n");
        return 2;
    }
    omp_set_num_threads(threads);
    network net{};
    if (!bench_step::load_training_network(net, argv[1], nullptr)) return 1;
    std::vector<float> input = bench_step::random_input(net, 11);
    std::vector<float> truth = bench_step::truth_array(net, bench_step::random_truths(net, 12, 5));

    std::vector<double> fwd(net.n), bwd(net.n);
    double upd = 0;
    bench_step::timed_step(net, input.data(), truth.data(), fwd, bwd, upd);  // warm-up
    // Per-layer columns keep the minimum over the steps, as the whole step does.
    std::vector<double> best_f(net.n, 1e30), best_b(net.n, 1e30), step;
    double best_u = 1e30;
    for (int s = 0; s < steps; ++s) {
        std::fill(fwd.begin(), fwd.end(), 0.0);
        std::fill(bwd.begin(), bwd.end(), 0.0);
        upd = 0;
        const auto t = std::chrono::steady_clock::now();
        bench_step::timed_step(net, input.data(), truth.data(), fwd, bwd, upd);
        step.push_back(qx_bench::ms_since(t));
        for (int i = 0; i < net.n; ++i) {
            best_f[i] = std::min(best_f[i], fwd[i]);
            best_b[i] = std::min(best_b[i], bwd[i]);
        }
        best_u = std::min(best_u, upd);
    }
    double sum_f = 0, sum_b = 0;
    for (int i = 0; i < net.n; ++i) {
        std::printf("%3d %-10s forward %8.3f ms  backward %8.3f ms\n", i, layer_type_to_string(net.layers[i].type),
                    best_f[i], best_b[i]);
        sum_f += best_f[i];
        sum_b += best_b[i];
    }
    std::sort(step.begin(), step.end());
    std::printf("forward_ms=%.3f backward_ms=%.3f update_ms=%.3f\n", sum_f, sum_b, best_u);
    std::printf("step_min_ms=%.3f step_median_ms=%.3f threads=%d batch=%d\n", step.front(), step[step.size() / 2],
                threads, net.batch);
    free_network(net);
    return 0;
}
