// im2col and its adjoint col2im on the convolution shapes of a 416x416 detector, one thread (the convolution calls
// them from inside its own parallel region). Throughput is the size of the column matrix per second: im2col writes
// it once, col2im reads it once.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench_random.h"
#include "math/col2im.h"
#include "math/gemm_avx.h"
#include "math/im2col.h"

namespace {

struct ConvShape {
    int c, h, w, k, stride, pad;
    int out(int size) const { return (size + 2 * pad - k) / stride + 1; }
    std::size_t image_floats() const { return static_cast<std::size_t>(c) * h * w; }
    std::size_t col_floats() const { return static_cast<std::size_t>(c) * k * k * out(h) * out(w); }
};

// 3x3 "same" layers down the pyramid, their stride-2 downsampling twins, and a 1x1 layer.
const ConvShape kShapes[] = {
    {3, 416, 416, 3, 1, 1},  {32, 208, 208, 3, 1, 1}, {64, 104, 104, 3, 1, 1}, {128, 52, 52, 3, 1, 1},
    {256, 26, 26, 3, 1, 1},  {512, 13, 13, 3, 1, 1},  {16, 416, 416, 3, 2, 1}, {32, 208, 208, 3, 2, 1},
    {64, 104, 104, 3, 2, 1}, {128, 52, 52, 3, 2, 1},  {256, 26, 26, 1, 1, 0},
};

void label(benchmark::State &state, const ConvShape &s) {
    state.SetLabel("c=" + std::to_string(s.c) + " h=w=" + std::to_string(s.h) + " k=" + std::to_string(s.k) +
                   " s=" + std::to_string(s.stride) + " p=" + std::to_string(s.pad));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s.col_floats()) *
                            static_cast<int64_t>(sizeof(float)));
}

void BM_im2col(benchmark::State &state) {
    const ConvShape &s = kShapes[state.range(0)];
    const auto image = qx_bench::random_floats(s.image_floats(), 42);
    std::vector<float> col(s.col_floats());
    for (auto _ : state) {
        im2col_cpu_dilated(image.data(), s.c, s.h, s.w, s.k, s.k, s.pad, s.pad, s.stride, s.stride, 1, 1, col.data());
        benchmark::DoNotOptimize(col.data());
        benchmark::ClobberMemory();
    }
    label(state, s);
}

// The vector im2col of host inference (same-size 3x3 layers take its interior/border fast path).
void BM_im2col_avx(benchmark::State &state) {
    const ConvShape &s = kShapes[state.range(0)];
    const auto image = qx_bench::random_floats(s.image_floats(), 42);
    std::vector<float> col(s.col_floats());
    for (auto _ : state) {
        im2col_cpu_avx(image.data(), s.c, s.h, s.w, s.k, s.stride, s.pad, col.data());
        benchmark::DoNotOptimize(col.data());
        benchmark::ClobberMemory();
    }
    label(state, s);
}

void BM_col2im_add(benchmark::State &state) {
    const ConvShape &s = kShapes[state.range(0)];
    const auto col = qx_bench::random_floats(s.col_floats(), 42);
    std::vector<float> image(s.image_floats());
    for (auto _ : state) {
        col2im_cpu_ext_add(col.data(), s.c, s.h, s.w, s.k, s.k, s.pad, s.pad, s.stride, s.stride, 1, 1,
                           image.data());
        benchmark::DoNotOptimize(image.data());
        benchmark::ClobberMemory();
    }
    label(state, s);
}

void shape_args(benchmark::internal::Benchmark *b) {
    for (int i = 0; i < static_cast<int>(std::size(kShapes)); ++i) b->Arg(i);
}

}  // namespace

BENCHMARK(BM_im2col)->Apply(shape_args)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_im2col_avx)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_col2im_add)->Apply(shape_args)->Unit(benchmark::kMicrosecond);
