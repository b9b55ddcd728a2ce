// Non-maximum suppression over a dense head's candidates: 100k detection records (the count a 192x192 grid with
// a few anchors gives at a low threshold), 80 classes, random boxes and sparse class scores as thresholding
// leaves them. The records are refilled (untimed) before every call, since suppression works in place.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "heads/box.h"

namespace {

struct Candidates {
    int classes;
    std::vector<float> probs, fresh_probs;
    std::vector<detection> dets, fresh;

    Candidates(int n, int classes_, float score_density) : classes(classes_) {
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> u(0, 1);
        fresh_probs.resize(static_cast<size_t>(n) * classes);
        for (float &p : fresh_probs) p = u(gen) < score_density ? .25f + .75f * u(gen) : 0.f;
        probs = fresh_probs;
        fresh.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            detection &d = fresh[static_cast<size_t>(i)];
            d = detection{};
            d.bbox = box{u(gen), u(gen), .02f + .15f * u(gen), .02f + .15f * u(gen)};
            d.classes = classes;
            d.objectness = .5f + .5f * u(gen);
        }
        dets = fresh;
    }
    void reset() {
        probs = fresh_probs;
        dets = fresh;
        for (size_t i = 0; i < dets.size(); ++i) dets[i].prob = probs.data() + i * static_cast<size_t>(classes);
    }
};

void BM_DoNmsSort(benchmark::State &state) {
    Candidates c(static_cast<int>(state.range(0)), 80, static_cast<float>(state.range(1)) / 100.f);
    for (auto _ : state) {
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
        do_nms_sort(c.dets.data(), static_cast<int>(c.dets.size()), c.classes, .45f);
        benchmark::DoNotOptimize(c.dets.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Candidates, percent of (candidate, class) pairs that score.
BENCHMARK(BM_DoNmsSort)->Args({100000, 2})->Args({100000, 10})->Args({10000, 10})->Unit(benchmark::kMillisecond);

}  // namespace
