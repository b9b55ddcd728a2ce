// gemm_cpu against OpenBLAS sgemm on the convolution shapes of a small detector and a training step, one
// thread and all cores. Each row times both libraries in the same run and reports GFLOP/s and their ratio;
// the untransposed rows also time the layers' fused multiply (fused_GFLOPs).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "bench_random.h"
#include "math/gemm.h"
#include "math/gemm_fused.h"

#ifdef QX_HAVE_OPENBLAS
#include <cblas.h>
#endif

namespace {

struct Case {
    int TA, TB, M, N, K;
};

// Convolutions as im2col + GEMM (M filters, N output pixels, K = size * size * channels), then the weight
// gradient (TN) and the input gradient (NT) shapes of one training step.
const Case kCases[] = {
    {0, 0, 16, 43264, 27},  {0, 0, 32, 10816, 144}, {0, 0, 64, 2704, 576},  {0, 0, 128, 676, 1152},
    {0, 0, 256, 169, 2304}, {0, 0, 255, 169, 256},  {0, 0, 512, 512, 512},  {0, 0, 1024, 1024, 1024},
    {1, 0, 288, 2704, 64},  {0, 1, 64, 576, 2704},
};

using qx_bench::seconds_of;

void set_threads(int threads) {
    omp_set_num_threads(threads);
#ifdef QX_HAVE_OPENBLAS
    openblas_set_num_threads(threads);
#endif
}

void run_case(benchmark::State &state, Case c, int threads) {
    set_threads(threads);
    const int lda = c.TA ? c.M : c.K, ldb = c.TB ? c.K : c.N, ldc = c.N;
    const std::vector<float> A = qx_bench::random_floats(static_cast<std::size_t>(c.M) * c.K, 1);
    const std::vector<float> B = qx_bench::random_floats(static_cast<std::size_t>(c.K) * c.N, 2);
    std::vector<float> C(static_cast<std::size_t>(c.M) * c.N, 0.0f);
    const double flops = 2.0 * c.M * c.N * c.K;

    auto ours = [&] { gemm_cpu(c.TA, c.TB, c.M, c.N, c.K, 1.0f, A.data(), lda, B.data(), ldb, 1.0f, C.data(), ldc); };
    // The other library's workers spin for a while after their last call: let them go idle before timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ours();  // warm the caches and the thread team
    double ours_s = 0;
    for (auto _ : state) {
        const double s = seconds_of(ours);
        state.SetIterationTime(s);
        ours_s += s;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["qx_GFLOPs"] = flops * runs / ours_s / 1e9;
    if (!c.TA && !c.TB) {
        // The layers' fused multiply (fused multiply-adds, C overwritten) on the same operands.
        auto fused = [&] { gemm_fused(c.M, c.N, c.K, A.data(), lda, B.data(), ldb, C.data(), ldc, false, nullptr); };
        fused();
        const double fused_s = seconds_of([&] {
            for (double i = 0; i < runs; ++i) fused();
        });
        state.counters["fused_GFLOPs"] = flops * runs / fused_s / 1e9;
    }
#ifdef QX_HAVE_OPENBLAS
    auto theirs = [&] {
        cblas_sgemm(CblasRowMajor, c.TA ? CblasTrans : CblasNoTrans, c.TB ? CblasTrans : CblasNoTrans, c.M, c.N,
                    c.K, 1.0f, A.data(), lda, B.data(), ldb, 1.0f, C.data(), ldc);
    };
    // A kernel OpenBLAS picks wrongly for this processor shows up here before its speed is believed.
    std::vector<float> mine(C.size()), ref(C.size());
    gemm_cpu(c.TA, c.TB, c.M, c.N, c.K, 1.0f, A.data(), lda, B.data(), ldb, 0.0f, mine.data(), ldc);
    cblas_sgemm(CblasRowMajor, c.TA ? CblasTrans : CblasNoTrans, c.TB ? CblasTrans : CblasNoTrans, c.M, c.N, c.K,
                1.0f, A.data(), lda, B.data(), ldb, 0.0f, ref.data(), ldc);
    double worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(double(mine[i]) - ref[i]));
    state.counters["max_abs_diff"] = worst;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    theirs();
    const double theirs_s = seconds_of([&] {
        for (double i = 0; i < runs; ++i) theirs();
    });
    state.counters["blas_GFLOPs"] = flops * runs / theirs_s / 1e9;
    state.counters["ratio"] = theirs_s / ours_s;
#endif
    benchmark::DoNotOptimize(C.data());
}

// The layers' fused multiply on the 1x1 and wide shapes of the two benchmark detectors (M filters, N pixels,
// K channels): the fastest of several rounds of runs, so that other work on a shared machine weighs less.
const Case kFusedCases[] = {
    {0, 0, 32, 65536, 64},  {0, 0, 64, 16384, 128}, {0, 0, 128, 4096, 128}, {0, 0, 256, 4096, 256},
    {0, 0, 256, 1024, 512}, {0, 0, 512, 256, 2048}, {0, 0, 64, 43264, 32},  {0, 0, 128, 2704, 128},
    {0, 0, 255, 676, 256},  {0, 0, 512, 676, 4608},
};

void run_fused(benchmark::State &state, Case c, int threads) {
    set_threads(threads);
    const std::vector<float> A = qx_bench::random_floats(static_cast<std::size_t>(c.M) * c.K, 1);
    const std::vector<float> B = qx_bench::random_floats(static_cast<std::size_t>(c.K) * c.N, 2);
    std::vector<float> C(static_cast<std::size_t>(c.M) * c.N, 0.0f);
    const double flops = 2.0 * c.M * c.N * c.K;
    const int runs = std::max(3, static_cast<int>(2e8 * threads / flops));
    double best = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < 7; ++round) {
            gemm_fused(c.M, c.N, c.K, A.data(), c.K, B.data(), c.N, C.data(), c.N, false, nullptr);
            const double s = seconds_of([&] {
                for (int i = 0; i < runs; ++i)
                    gemm_fused(c.M, c.N, c.K, A.data(), c.K, B.data(), c.N, C.data(), c.N, false, nullptr);
            });
            best = std::min(best, s / runs);
        }
        state.SetIterationTime(best);
    }
    state.counters["GFLOPs"] = flops / best / 1e9;
    benchmark::DoNotOptimize(C.data());
}

const char *pair_name(const Case &c) {
    static const char *names[2][2] = {{"NN", "NT"}, {"TN", "TT"}};
    return names[c.TA][c.TB];
}

const bool registered = [] {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int threads : {1, cores})
        for (const Case &c : kCases) {
            const std::string name = std::string("gemm/") + pair_name(c) + "/" + std::to_string(c.M) + "x" +
                                     std::to_string(c.N) + "x" + std::to_string(c.K) + "/threads:" +
                                     std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), run_case, c, threads)->UseManualTime()->Unit(
                benchmark::kMillisecond);
        }
    for (int threads : {1, cores})
        for (const Case &c : kFusedCases) {
            const std::string name = "fused/" + std::to_string(c.M) + "x" + std::to_string(c.N) + "x" +
                                     std::to_string(c.K) + "/threads:" + std::to_string(threads);
            benchmark::RegisterBenchmark(name.c_str(), run_fused, c, threads)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
#ifdef QX_HAVE_OPENBLAS
    benchmark::AddCustomContext("openblas_corename", openblas_get_corename());
    benchmark::AddCustomContext("openblas_config", openblas_get_config());
#else
    benchmark::AddCustomContext("openblas", "not found: ratios unavailable");
#endif
    return true;
}();

}  // namespace
