// gemm_ongpu against gemm_cpu on convolution shapes, side by side in one run. Under the host back end the
// cuBLAS stand-in runs our CPU multiply, so the ratio shows what the device path adds (copies of the
// arguments, stream submission, the status check's wait): it should stay close to 1.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_random.h"
#include "math/gemm.h"
#include "math/gemm_gpu.h"
#include "gpu/quil_cuda.h"

namespace {

struct Shape {
    int TA, TB, M, N, K;
};

// im2col + GEMM forward shapes (M filters, N output pixels, K = size * size * channels), then the weight
// gradient (TN) and input gradient (NT) shapes of a training step.
const Shape kShapes[] = {
    {0, 0, 32, 10816, 144}, {0, 0, 64, 2704, 576}, {0, 0, 256, 169, 2304}, {0, 0, 512, 512, 512},
    {1, 0, 288, 2704, 64},  {0, 1, 64, 576, 2704},
};

using qx_bench::seconds_of;

void run_shape(benchmark::State &state, Shape s) {
    const int lda = s.TA ? s.M : s.K, ldb = s.TB ? s.K : s.N, ldc = s.N;
    std::vector<float> A = qx_bench::random_floats(static_cast<std::size_t>(s.M) * s.K, 1);
    std::vector<float> B = qx_bench::random_floats(static_cast<std::size_t>(s.K) * s.N, 2);
    std::vector<float> C(static_cast<std::size_t>(s.M) * s.N, 0.0f);
    float *A_gpu = cuda_make_array(A.data(), A.size());
    float *B_gpu = cuda_make_array(B.data(), B.size());
    float *C_gpu = cuda_make_array(C.data(), C.size());
    const double flops = 2.0 * s.M * s.N * s.K;

    auto device = [&] { gemm_ongpu(s.TA, s.TB, s.M, s.N, s.K, 1, A_gpu, lda, B_gpu, ldb, 1, C_gpu, ldc); };
    auto host = [&] { gemm_cpu(s.TA, s.TB, s.M, s.N, s.K, 1, A.data(), lda, B.data(), ldb, 1, C.data(), ldc); };
    device();  // the handle, the stream and the thread team
    host();
    double device_s = 0, host_s = 0;
    for (auto _ : state) {
        const double t = seconds_of(device);
        state.SetIterationTime(t);
        device_s += t;
        host_s += seconds_of(host);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["gpu_GFLOPs"] = flops * runs / device_s / 1e9;
    state.counters["cpu_GFLOPs"] = flops * runs / host_s / 1e9;
    state.counters["ratio"] = host_s / device_s;
    cuda_free(A_gpu);
    cuda_free(B_gpu);
    cuda_free(C_gpu);
}

const bool registered = [] {
    static const char *pairs[2][2] = {{"NN", "NT"}, {"TN", "TT"}};
    for (const Shape &s : kShapes) {
        const std::string name = std::string("gemm_ongpu/") + pairs[s.TA][s.TB] + "/" + std::to_string(s.M) + "x" +
                                 std::to_string(s.N) + "x" + std::to_string(s.K);
        benchmark::RegisterBenchmark(name.c_str(), run_shape, s)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
