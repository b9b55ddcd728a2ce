// The host back end's driver context, cuBLAS and cuRAND stand-ins, and the half-precision conversions.
#include "gpu/host/libraries.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "math/gemm.h"
#include "gpu/host/internal.h"
#include "gpu/host/testing.h"

namespace gpu_host {

struct Context {
    int device;
};
// Created by cublasCreate and freed by cublasDestroy. The stream is only referenced: neither
// function creates or destroys one, and null stays in place until cublasSetStream.
struct BlasHandle {
    cudaStream_t stream;
};
// The whole state of a generator: each number is a pure function of the seed and its position, and
// counter is the position the next request starts from.
struct RandGenerator {
    std::uint64_t seed;
    std::uint64_t counter;
};

namespace {
std::atomic<bool> context_fails{false};
std::mutex injection_mutex;
std::vector<std::pair<std::string, int>> status_injections;  // call name, status

// Removes and returns the oldest status queued for this call, or 0 when there is none. Two
// statuses queued for one call are thus used up by two successive calls, while entries for other
// calls keep their place. The callers treat 0 as "go on normally", so a queued zero status is
// consumed without effect.
int take_injection(const char *call) {
    std::lock_guard<std::mutex> lock(injection_mutex);
    for (auto it = status_injections.begin(); it != status_injections.end(); ++it) {
        if (it->first == call) {
            int status = it->second;
            status_injections.erase(it);
            return status;
        }
    }
    return 0;
}
}  // namespace

// The name must equal the string the function passes to take_injection; an entry under another
// name just stays queued until clear_status_injections.
void inject_blas_status(const char *call, cublasStatus_t status) {
    std::lock_guard<std::mutex> lock(injection_mutex);
    status_injections.emplace_back(call, status);
}
// Shares one list with the cuBLAS statuses; only the call name tells them apart.
void inject_rand_status(const char *call, curandStatus_t status) {
    std::lock_guard<std::mutex> lock(injection_mutex);
    status_injections.emplace_back(call, status);
}
// Unlike a queued status this is a switch: it holds for every query until set back, and
// clear_status_injections leaves it alone.
void fail_context_query(bool fail) { context_fails.store(fail); }
void clear_status_injections() {
    std::lock_guard<std::mutex> lock(injection_mutex);
    status_injections.clear();
}

// Rounds to the nearest half, ties to the even mantissa. For 1.0f the exponent 127 becomes 15 and
// the result is 0x3c00.
unsigned short float_to_half_bits(float value) {
    std::uint32_t x;
    std::memcpy(&x, &value, 4);
    std::uint32_t sign = (x >> 16) & 0x8000u;
    std::uint32_t exponent = (x >> 23) & 0xffu;
    std::uint32_t mantissa = x & 0x7fffffu;
    // The forced bit 0x200 keeps a NaN a NaN: if its payload sits only in the 13 dropped bits, the
    // shifted mantissa is zero and the result would otherwise read as infinity.
    if (exponent == 0xff) return static_cast<unsigned short>(sign | 0x7c00u | (mantissa ? 0x200u | (mantissa >> 13) : 0));
    int e = static_cast<int>(exponent) - 127 + 15;
    // Magnitudes from 65536 up. Those from 65520 up to there become infinity through the rounding
    // carry further down: 0x7bff + 1 is 0x7c00.
    if (e >= 31) return static_cast<unsigned short>(sign | 0x7c00u);
    if (e <= 0) {
        // Below 2^-25, less than half the smallest subnormal half (2^-24), so only the sign
        // survives. Zeros and subnormal floats also end here, with e = -112.
        if (e < -10) return static_cast<unsigned short>(sign);
        // A subnormal half has no implicit leading one, so it is made explicit before shifting.
        // For 2^-24, e is -9, the shift is 23 and h becomes 1.
        mantissa |= 0x800000u;
        unsigned shift = static_cast<unsigned>(14 - e);
        std::uint32_t h = mantissa >> shift;
        std::uint32_t rest = mantissa & ((1u << shift) - 1);
        std::uint32_t half = 1u << (shift - 1);
        // A carry out of 0x3ff gives 0x400, which is the smallest normal half, so it needs no
        // special case.
        if (rest > half || (rest == half && (h & 1u))) ++h;
        return static_cast<unsigned short>(sign | h);
    }
    std::uint32_t h = sign | (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    std::uint32_t rest = mantissa & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // a carry into the exponent is the right result
    return static_cast<unsigned short>(h);
}

// Exact for every finite input, since a float holds all half values.
float half_bits_to_float(unsigned short bits) {
    std::uint32_t sign = (bits & 0x8000u) << 16;
    std::uint32_t exponent = (bits >> 10) & 0x1fu;
    std::uint32_t mantissa = bits & 0x3ffu;
    std::uint32_t x;
    // Zero and subnormals are mantissa * 2^-24. Negating the float rather than setting a bit still
    // gives -0.0 for 0x8000.
    if (exponent == 0) {
        float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31)
        x = sign | 0x7f800000u | (mantissa << 13);
    else
        x = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
    float value;
    std::memcpy(&value, &x, 4);
    return value;
}

}  // namespace gpu_host

using gpu_host::BlasHandle;
using gpu_host::Context;
using gpu_host::RandGenerator;

CUresult cuCtxGetCurrent(CUcontext *context) {
    static Context contexts[16] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}};
    // The output is cleared before the failure checks, so a failed query leaves null and not a
    // stale context.
    if (!context) return CUDA_ERROR_INVALID_VALUE;
    *context = nullptr;
    if (gpu_host::context_fails.load()) return CUDA_ERROR_INVALID_CONTEXT;
    int device = 0;
    if (cudaGetDevice(&device) != cudaSuccess) return CUDA_ERROR_NO_DEVICE;
    *context = &contexts[device];
    return CUDA_SUCCESS;
}

cublasStatus_t cublasCreate(cublasHandle_t *handle) {
    if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
    // Injections are taken after the null check, so a call with a null argument does not use one
    // up.
    if (int s = gpu_host::take_injection("cublasCreate")) return static_cast<cublasStatus_t>(s);
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) return CUBLAS_STATUS_NOT_INITIALIZED;
    *handle = new BlasHandle{nullptr};
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasDestroy(cublasHandle_t handle) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasSetStream(cublasHandle_t handle, cudaStream_t stream) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (int s = gpu_host::take_injection("cublasSetStream")) return static_cast<cublasStatus_t>(s);
    // Affects later cublasSgemm calls only; work already issued went to the stream set at that
    // time.
    handle->stream = stream;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetStream(cublasHandle_t handle, cudaStream_t *stream) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (!stream) return CUBLAS_STATUS_INVALID_VALUE;
    *stream = handle->stream;
    return CUBLAS_STATUS_SUCCESS;
}

const char *cublasGetStatusString(cublasStatus_t status) {
    switch (status) {
        case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
        case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
        case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
        case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
        case CUBLAS_STATUS_ARCH_MISMATCH: return "CUBLAS_STATUS_ARCH_MISMATCH";
        case CUBLAS_STATUS_MAPPING_ERROR: return "CUBLAS_STATUS_MAPPING_ERROR";
        case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
        case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
        case CUBLAS_STATUS_NOT_SUPPORTED: return "CUBLAS_STATUS_NOT_SUPPORTED";
        case CUBLAS_STATUS_LICENSE_ERROR: return "CUBLAS_STATUS_LICENSE_ERROR";
    }
    // Reached by values outside the enumerators, which an injected status may be.
    return "CUBLAS_STATUS_UNKNOWN";
}

cublasStatus_t cublasSgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                           int k, const float *alpha, const float *A, int lda, const float *B, int ldb,
                           const float *beta, float *C, int ldc) {
    if (!handle) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (int s = gpu_host::take_injection("cublasSgemm")) return static_cast<cublasStatus_t>(s);
    auto valid_op = [](cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C; };
    if (!valid_op(transa) || !valid_op(transb) || m < 0 || n < 0 || k < 0 || !alpha || !beta)
        return CUBLAS_STATUS_INVALID_VALUE;
    bool ta = transa != CUBLAS_OP_N, tb = transb != CUBLAS_OP_N;
    // Storage is column-major, so a leading dimension must cover the rows as stored: with m = 2
    // and k = 5, A needs lda >= 2 plain but >= 5 transposed.
    if (lda < std::max(1, ta ? k : m) || ldb < std::max(1, tb ? n : k) || ldc < std::max(1, m))
        return CUBLAS_STATUS_INVALID_VALUE;
    // k == 0 does not return here, because C must still be scaled by beta.
    if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
    if (gpu_host::enter("cublasSgemm") != cudaSuccess) return CUBLAS_STATUS_EXECUTION_FAILED;
    // The extents each matrix spans: reading or writing outside device memory faults as a kernel would.
    auto extent = [](int rows, int cols, int ld) {
        // Up to the last element used, without the padding of the last column: 2 rows, 3 columns
        // and ld 4 span 2 * 4 + 2 = 10 floats. It needs cols >= 1, since cols - 1 would wrap; the
        // k == 0 tests at its uses ensure that.
        return (static_cast<std::size_t>(cols - 1) * static_cast<std::size_t>(ld) + static_cast<std::size_t>(rows)) *
               sizeof(float);
    };
    bool a_ok = k == 0 || gpu_host::device_range(A, extent(ta ? k : m, ta ? m : k, lda));
    bool b_ok = k == 0 || gpu_host::device_range(B, extent(tb ? n : k, tb ? k : n, ldb));
    if (!a_ok || !b_ok || !gpu_host::device_range(C, extent(m, n, ldc))) {
        std::fprintf(stderr, "gpu_host: cublasSgemm given a matrix outside device memory\n");
        gpu_host::set_sticky(cudaErrorIllegalAddress);
        return CUBLAS_STATUS_EXECUTION_FAILED;
    }
    // The scalars are copied now, so the caller may change them once the call returns; the
    // matrices are read when the work runs.
    float a = *alpha, b = *beta;
    cudaError_t e = gpu_host::submit(handle->stream, [=] {
        // Checked again because the work may run later than issued, when the memory may no longer
        // be there.
        if ((k > 0 && (!gpu_host::fault_unless_device(A, extent(ta ? k : m, ta ? m : k, lda), "cublasSgemm's A") ||
                       !gpu_host::fault_unless_device(B, extent(tb ? n : k, tb ? k : n, ldb), "cublasSgemm's B"))) ||
            !gpu_host::fault_unless_device(C, extent(m, n, ldc), "cublasSgemm's C"))
            return;
        gpu_host::count_kernel_run();
        // Column-major C (m x n) is row-major C^T (n x m): C^T = alpha op(B)^T op(A)^T + beta C^T.
        if (b == 0.0f) {
            // Filled, not multiplied, so NaN or infinity in the old C does not survive a zero
            // beta. Only m entries per column are written; the padding up to ldc stays.
            for (int j = 0; j < n; ++j) std::fill(C + static_cast<std::size_t>(j) * ldc, C + static_cast<std::size_t>(j) * ldc + m, 0.0f);
        } else if (b != 1.0f) {
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < m; ++i) C[static_cast<std::size_t>(j) * ldc + i] *= b;
        }
        if (a == 0.0f || k == 0) return;
        // Column-major data read as row-major is already transposed, so swapping the operands and
        // m with n suffices and the flags pass unchanged. Beta is 1 because C was scaled above.
        gemm_cpu(tb, ta, n, m, k, a, B, ldb, A, lda, 1.0f, C, ldc);
    });
    return e == cudaSuccess ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_EXECUTION_FAILED;
}

curandStatus_t curandCreateGenerator(curandGenerator_t *generator, curandRngType_t type) {
    if (!generator) return CURAND_STATUS_NOT_INITIALIZED;
    if (int s = gpu_host::take_injection("curandCreateGenerator")) return static_cast<curandStatus_t>(s);
    // Both accepted types get the same sequence.
    if (type != CURAND_RNG_PSEUDO_DEFAULT && type != CURAND_RNG_PSEUDO_XORWOW) return CURAND_STATUS_TYPE_ERROR;
    *generator = new RandGenerator{0, 0};
    return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandDestroyGenerator(curandGenerator_t generator) {
    if (!generator) return CURAND_STATUS_NOT_INITIALIZED;
    delete generator;
    return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator, unsigned long long seed) {
    if (!generator) return CURAND_STATUS_NOT_INITIALIZED;
    generator->seed = seed;
    // Restarting the position makes the same seed repeat the same numbers.
    generator->counter = 0;
    return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandGenerateUniform(curandGenerator_t generator, float *output, std::size_t count) {
    if (!generator) return CURAND_STATUS_NOT_INITIALIZED;
    if (int s = gpu_host::take_injection("curandGenerateUniform")) return static_cast<curandStatus_t>(s);
    if (count == 0) return CURAND_STATUS_SUCCESS;
    if (gpu_host::enter("curandGenerateUniform") != cudaSuccess) return CURAND_STATUS_LAUNCH_FAILURE;
    if (!gpu_host::device_range(output, count * sizeof(float))) {
        gpu_host::set_sticky(cudaErrorIllegalAddress);
        return CURAND_STATUS_LAUNCH_FAILURE;
    }
    std::uint64_t seed = generator->seed, start = generator->counter;
    // Start is captured by value and the counter moves on at issue, so later calls or a reseed
    // cannot alter this work. Requests for 10 and then 5 numbers give the same values as one for
    // 15.
    generator->counter += count;
    cudaError_t e = gpu_host::submit(nullptr, [=] {
        for (std::size_t i = 0; i < count; ++i) {
            // splitmix64 of (seed, position): 24 random bits, then (bits + 1) / 2^24, which lies in (0, 1].
            std::uint64_t z = seed * 0x9e3779b97f4a7c15ull + start + i + 1;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            z ^= z >> 31;
            // The sum runs from 1 to 2^24, which a float holds exactly, so the results go from
            // 2^-24 to 1.0 and are never zero.
            output[i] = static_cast<float>((z >> 40) + 1) * (1.0f / 16777216.0f);
        }
    });
    return e == cudaSuccess ? CURAND_STATUS_SUCCESS : CURAND_STATUS_LAUNCH_FAILURE;
}
