// The fused multiply on the shapes of the benchmark detectors' 1x1 stride-1 layers (filters x map columns x
// input channels, B the layer's input read as a matrix), with the epilogue of a leaky layer or of a mish layer
// that keeps its activation's input (fourth argument 1), or of a head's linear layer, bias only (2), A read in
// place or kept packed as a layer's weights are (third argument): the minimum of many runs reported.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "math/activations.h"
#include "math/gemm_fused.h"

namespace {

struct Shape {
    int M, N, K;
};
const Shape kShapes[] = {
    {32, 10816, 32},    // small: 32 -> 32 at 104x104
    {64, 2704, 64},     // small: at 52x52
    {128, 676, 128},    // small: at 26x26
    {255, 169, 256},    // small: head at 13x13
    {255, 676, 128},    // small: head at 26x26
    {32, 65536, 64},    // large: at 256x256
    {64, 16384, 128},   // large: at 128x128
    {128, 4096, 256},   // large: at 64x64
    {256, 1024, 512},   // large: at 32x32
    {512, 256, 1024},   // large: at 16x16
    {255, 4096, 256},   // large: head at 64x64
    {512, 256, 2048},   // large: after the spatial pyramid at 16x16
    {128, 4096, 384},   // large: 384 -> 128 at 64x64, B a route's concatenation
    {256, 1024, 768},   // large: 768 -> 256 at 32x32, likewise
    {255, 256, 1024},   // large: head at 16x16
    {256, 256, 512},    // large: 512 -> 256 at 16x16, before the upsampling
    {128, 1024, 256},   // large: 256 -> 128 at 32x32, likewise
    {16, 10816, 32},    // residual: 32 -> 16 at 104x104
    {32, 2704, 64},     // residual: 64 -> 32 at 52x52
    {64, 676, 128},     // residual: 128 -> 64 at 26x26
    {128, 169, 256},    // residual: 256 -> 128 at 13x13
    {64, 169, 128},     // residual: 128 -> 64 at 13x13, before the upsampling
};
constexpr long kShapeCount = static_cast<long>(sizeof kShapes / sizeof kShapes[0]);

// The mish layer's activation: the input kept at the same place in a second array.
struct Kept {
    const float *output;
    float *keep;
};
void mish_keeping(float *values, int n, void *ctx) {
    const auto *k = static_cast<const Kept *>(ctx);
    mish_array_vector(values, n, k->keep + (values - k->output), values);
}

void BM_Fused1x1(benchmark::State &state) {
    omp_set_num_threads(static_cast<int>(state.range(1)));
    const Shape s = kShapes[state.range(0)];
    const bool packed_a = state.range(2) != 0;
    // As in a network: B was just written by the layer before, C is one of several outputs that left the
    // caches since this layer last ran.
    constexpr int kOutputs = 8;
    std::vector<float> A(static_cast<size_t>(s.M) * s.K), B(static_cast<size_t>(s.K) * s.N),
        bias(static_cast<size_t>(s.M), 0.1f);
    std::vector<std::vector<float>> C(kOutputs, std::vector<float>(static_cast<size_t>(s.M) * s.N));
    std::vector<std::vector<float>> keep(kOutputs, std::vector<float>(static_cast<size_t>(s.M) * s.N));
    const bool mish = state.range(3) == 1, linear = state.range(3) == 2;
    Kept kept{};
    std::vector<float> evict(static_cast<size_t>(8) << 20);
    int next = 0;
    for (size_t i = 0; i < A.size(); ++i) A[i] = static_cast<float>(i % 13) * 0.01f - 0.05f;
    for (size_t i = 0; i < B.size(); ++i) B[i] = static_cast<float>(i % 7) * 0.02f;
    FusedEpilogue ep;
    ep.scale = linear ? nullptr : bias.data();
    ep.bias = bias.data();
    ep.activation = mish ? FusedActivation::kMish : linear ? FusedActivation::kNone : FusedActivation::kLeaky;
    ep.apply = mish_keeping;
    ep.ctx = &kept;
    FusedPackedA packed;
    gemm_fused_pack_a(s.M, s.K, A.data(), s.K, packed);
    double best = 1e300;
    for (auto _ : state) {
        for (int rep = 0; rep < 30; ++rep) {
            for (size_t i = 0; i < evict.size(); i += 16) evict[i] += 1.f;
            for (size_t i = 0; i < B.size(); ++i) B[i] = static_cast<float>((i + rep) % 7) * 0.02f;
            float *out = C[static_cast<size_t>(next % kOutputs)].data();
            kept = Kept{out, keep[static_cast<size_t>(next++ % kOutputs)].data()};
            ep.keep = kept.keep;
            ep.keep_of = out;
            const auto t = std::chrono::steady_clock::now();
            gemm_fused_packed(s.M, s.N, s.K, A.data(), s.K, packed_a ? &packed : nullptr, B.data(), s.N, out, s.N,
                              false, &ep);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
            best = std::min(best, ms);
        }
    }
    const double flops = 2.0 * s.M * s.N * s.K;
    state.counters["best_ms"] = best;
    state.counters["GFLOPs"] = flops / best / 1e6;
}

}  // namespace

BENCHMARK(BM_Fused1x1)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kShapeCount - 1, 1), {1, 8}, {0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
