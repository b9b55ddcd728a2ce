// The fused multiply on the shapes of the large benchmark detector's 1x1 layers and column products (filters x map
// columns x depth): the product as it runs, and with A kept packed against read in place, interleaved; the minimum
// of each is reported.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench_interleaved.h"
#include "math/gemm_fused.h"

namespace {

struct Shape {
    int M, N, K;
};
const Shape kShapes[] = {
    {256, 4096, 1152},  // 3x3 stride 2 onto 64x64
    {512, 1024, 2304},  // 3x3 stride 2 onto 32x32
    {1024, 256, 4608},  // 3x3 stride 2 onto 16x16
    {512, 256, 1024},   // 1x1 at 16x16
    {256, 1024, 512},   // 1x1 at 32x32
    {128, 4096, 256},   // 1x1 at 64x64
    {255, 1024, 512},   // head at 32x32
};

// The operands of the shape range(0) picks from kShapes: a pattern of small values, no subnormals.
struct Operands {
    Shape s;
    std::vector<float> A, B, C;
    explicit Operands(const benchmark::State &state)
        : s(kShapes[state.range(0)]), A(static_cast<size_t>(s.M) * s.K), B(static_cast<size_t>(s.K) * s.N),
          C(static_cast<size_t>(s.M) * s.N) {
        for (size_t i = 0; i < A.size(); ++i) A[i] = static_cast<float>(i % 13) * 0.01f;
        for (size_t i = 0; i < B.size(); ++i) B[i] = static_cast<float>(i % 7) * 0.02f;
    }
};

// The product of a matrix B, the fastest of 100 calls. range(0): the shape, range(1): threads.
void BM_FusedTiles(benchmark::State &state) {
    omp_set_num_threads(static_cast<int>(state.range(1)));
    Operands o(state);
    const Shape &s = o.s;
    double best = 1e300;
    for (auto _ : state)
        for (int r = 0; r < 100; ++r) {
            const auto t = std::chrono::steady_clock::now();
            gemm_fused(s.M, s.N, s.K, o.A.data(), s.K, o.B.data(), s.N, o.C.data(), s.N, false, nullptr);
            best = std::min(best, qx_bench::ms_since(t));
        }
    state.counters["best_ms"] = best;
    state.counters["GFLOPs"] = 2e-6 * s.M * s.N * s.K / best;
}

struct SourceMatrix {
    const float *B;
    int ldb;
};
// Rows of B into panels of nr columns, zero past n1 (as the fused multiply packs a matrix).
void pack_source(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const SourceMatrix &s = *static_cast<const SourceMatrix *>(ctx);
    for (int k = 0; k < kc; ++k)
        for (int j = n0; j < n1; j += nr) {
            float *dst = out + static_cast<long>((j - n0) / nr) * kc * nr + static_cast<long>(k) * nr;
            const int cols = std::min(nr, n1 - j);
            std::copy(s.B + static_cast<long>(k0 + k) * s.ldb + j, s.B + static_cast<long>(k0 + k) * s.ldb + j + cols,
                      dst);
            std::fill(dst + cols, dst + nr, 0.0f);
        }
}

// The same products with A kept packed in register-tile order (a layer's weights) and read in place, interleaved.
void BM_FusedPackA(benchmark::State &state) {
    omp_set_num_threads(static_cast<int>(state.range(1)));
    Operands o(state);
    const Shape &s = o.s;
    FusedPackedA kept;
    gemm_fused_pack_a(s.M, s.K, o.A.data(), s.K, kept);
    const SourceMatrix src{o.B.data(), s.N};
    const FusedPackedA *use = nullptr;
    const qx_bench::BeforeAfter t = qx_bench::interleaved(
        state, 20, [&](bool packed) { use = packed ? &kept : nullptr; },
        [&] {
            gemm_fused_source_packed(s.M, s.N, s.K, o.A.data(), s.K, use, FusedSource{pack_source, &src}, o.C.data(),
                                     s.N, false, nullptr);
        });
    qx_bench::report(state, t, "in_place_ms", "packed_ms");
    state.counters["GFLOPs"] = 2e-6 * s.M * s.N * s.K / t.after_ms;
}

}  // namespace

BENCHMARK(BM_FusedTiles)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {8, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FusedPackA)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
