// Two small steps of a detection pass, each timed beside the form it replaced, interleaved in one process
// (minimum of several rounds; the machine is shared): the resize of a 640x480 picture to 416x416 (the two-pass
// routine with a picture-sized buffer, then the banded one) and the head's logistic over its planes (the scalar
// activation, then the vector one). Milliseconds per call as counters "before_ms" and "after_ms".
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "bench_clock.h"
#include "core/parallel.h"
#include "image/image.h"
#include "math/activations.h"

namespace {

using clock_type = std::chrono::steady_clock;
using qx_bench::ms_since;

int thread_count(const benchmark::State &state) {
    return state.range(0) > 0 ? static_cast<int>(state.range(0)) : omp_get_num_procs();
}

struct Tap {
    int index;
    float frac;
};

std::vector<Tap> taps_for(int n, int m) {
    std::vector<Tap> taps(static_cast<std::size_t>(n));
    float scale = n > 1 ? static_cast<float>(m - 1) / static_cast<float>(n - 1) : 0;
    for (int i = 0; i < n; ++i) {
        float s = i * scale;
        int ix = static_cast<int>(s);
        taps[i] = i == n - 1 || m == 1 || ix >= m - 1 ? Tap{m - 1, 0} : Tap{ix, s - ix};
    }
    return taps;
}

// The earlier resize: every source row sampled along x into a fresh picture-sized buffer, then blended along y.
image two_pass_resize(image im, int w, int h) {
    image resized = make_image(w, h, im.c);
    image part = make_image(w, im.h, im.c);
    std::vector<Tap> cols = taps_for(w, im.w), rows = taps_for(h, im.h);
    parallel_for(static_cast<long>(im.c) * im.h, [&](long kr) {
        const int k = static_cast<int>(kr / im.h), r = static_cast<int>(kr % im.h);
        const float *src = im.data + im.w * (r + im.h * k);
        float *dst = part.data + w * (r + im.h * k);
        for (int x = 0; x < w; ++x) {
            const Tap &t = cols[x];
            if (t.frac == 0 && t.index == im.w - 1) dst[x] = src[im.w - 1];
            else dst[x] = (1 - t.frac) * src[t.index] + t.frac * src[t.index + 1];
        }
    });
    parallel_for(static_cast<long>(im.c) * h, [&](long ky) {
        const int k = static_cast<int>(ky / h), y = static_cast<int>(ky % h);
        const Tap &t = rows[y];
        const float *upper = part.data + w * (t.index + im.h * k);
        float *dst = resized.data + w * (y + h * k);
        for (int x = 0; x < w; ++x) dst[x] = (1 - t.frac) * upper[x];
        if (y == h - 1 || im.h == 1 || t.index == im.h - 1) return;
        const float *lower = upper + w;
        for (int x = 0; x < w; ++x) dst[x] += t.frac * lower[x];
    });
    free_image(part);
    return resized;
}

void BM_ResizeBeforeAfter(benchmark::State &state) {
    const int threads = thread_count(state);
    omp_set_num_threads(threads);
    image picture = make_image(640, 480, 3);
    for (int i = 0; i < 640 * 480 * 3; ++i) picture.data[i] = 0.5f + 0.5f * std::sin(0.013f * static_cast<float>(i));
    double best[2] = {1e30, 1e30};
    for (auto _ : state)
        for (int round = 0; round < 20; ++round)
            for (int form = 0; form < 2; ++form) {
                auto start = clock_type::now();
                image out = form == 0 ? two_pass_resize(picture, 416, 416) : resize_image(picture, 416, 416);
                best[form] = std::min(best[form], ms_since(start));
                benchmark::DoNotOptimize(out.data);
                free_image(out);
            }
    free_image(picture);
    state.counters["before_ms"] = best[0];
    state.counters["after_ms"] = best[1];
    state.counters["threads"] = threads;
}

// The head's planes: 3 anchors of 85 entries on a 13x13 and a 26x26 grid, one plane per item over the threads.
void BM_HeadLogisticBeforeAfter(benchmark::State &state) {
    const int threads = thread_count(state);
    omp_set_num_threads(threads);
    const int planes = 3 * 85;
    std::vector<float> values(static_cast<std::size_t>(planes) * (13 * 13 + 26 * 26));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37f * static_cast<float>(i)) * 8;
    std::vector<float> work(values.size());
    double best[2] = {1e30, 1e30};
    for (auto _ : state)
        for (int round = 0; round < 50; ++round)
            for (int form = 0; form < 2; ++form) {
                work = values;
                auto start = clock_type::now();
                for (int side : {13, 26}) {
                    const int plane = side * side;
                    float *base = work.data() + (side == 13 ? 0 : static_cast<std::size_t>(planes) * 13 * 13);
                    parallel_for(
                        planes,
                        [&](long p) {
                            float *x = base + static_cast<std::size_t>(p) * plane;
                            if (form == 0) activate_array(x, plane, LOGISTIC);
                            else logistic_array_vector(x, plane, x);
                        },
                        std::max(2L, (1L << 14) / plane));
                }
                best[form] = std::min(best[form], ms_since(start));
                benchmark::DoNotOptimize(work.data());
            }
    state.counters["before_ms"] = best[0];
    state.counters["after_ms"] = best[1];
    state.counters["threads"] = threads;
}

}  // namespace

// 1 thread, then 0 = every core.
BENCHMARK(BM_ResizeBeforeAfter)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadLogisticBeforeAfter)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
