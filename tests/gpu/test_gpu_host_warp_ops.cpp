// Warp-collective and bit operations of the host back end that the bit-packed and dropout kernels need:
// shuffles and votes of partial masks in any thread order, bit reversal, the 64-bit atomic minimum in shared
// memory, and full 1024-thread blocks with 32 KiB of shared memory.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cstdint>
#include <vector>

#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_gpu_test_gpu_host_warp_ops {

using gpu_host::ThreadOrder;

class GpuHostWarpOps : public gpu_twin::GpuTwinTest {};

template <typename T>
struct Device {
    T *p = nullptr;
    std::size_t n;
    explicit Device(std::size_t count) : n(count) { EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess); }
    ~Device() { cudaFree(p); }
    std::vector<T> pull() const {
        std::vector<T> out(n);
        EXPECT_EQ(cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }
};

// The two halves of each warp sum their lanes separately (masks 0x0000ffff and 0xffff0000), the lanes of a
// quarter vote separately, and lane values are exchanged within each half.
__global__ void partial_mask_kernel(float *sums, unsigned *votes, float *swapped) {
    const unsigned lane = threadIdx.x % 32;
    const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    float v = static_cast<float>(threadIdx.x);
    for (int d = 8; d > 0; d /= 2) v += __shfl_xor_sync(half, v, d);
    sums[threadIdx.x] = v;
    const unsigned quarter = 0xffu << (lane / 8 * 8);
    votes[threadIdx.x] = __ballot_sync(quarter, threadIdx.x % 3 == 0);
    swapped[threadIdx.x] = __shfl_xor_sync(half, static_cast<float>(threadIdx.x), 15);
}

TEST_F(GpuHostWarpOps, PartialMasksSynchroniseTheirOwnLanesInEveryOrder) {
    const unsigned threads = 96;
    for (ThreadOrder order : {ThreadOrder::forward, ThreadOrder::reversed, ThreadOrder::shuffled}) {
        SCOPED_TRACE(static_cast<int>(order));
        gpu_host::set_thread_order(order, 9);
        Device<float> sums(threads), swapped(threads);
        Device<unsigned> votes(threads);
        launch_kernel(partial_mask_kernel, dim3(1), dim3(threads), 0, nullptr, sums.p, votes.p, swapped.p);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        std::vector<float> s = sums.pull(), w = swapped.pull();
        std::vector<unsigned> v = votes.pull();
        for (unsigned t = 0; t < threads; ++t) {
            const unsigned first = t / 16 * 16;
            EXPECT_EQ(s[t], static_cast<float>(16 * first + 120)) << t;
            EXPECT_EQ(w[t], static_cast<float>(first + (t % 16 ^ 15))) << t;
            unsigned expected = 0;
            const unsigned quarter = t / 8 * 8;
            for (unsigned l = quarter; l < quarter + 8; ++l)
                if (l % 3 == 0) expected |= 1u << (l % 32);
            EXPECT_EQ(v[t], expected) << t;
        }
    }
}

TEST_F(GpuHostWarpOps, BitReversalAndPopulationCount) {
    const struct {
        unsigned in, reversed;
        int ones;
    } cases[] = {{0u, 0u, 0}, {1u, 0x80000000u, 1}, {0x0000ffffu, 0xffff0000u, 16}, {0x12345678u, 0x1e6a2c48u, 13},
                 {0xffffffffu, 0xffffffffu, 32}};
    for (const auto &c : cases) {
        EXPECT_EQ(__brev(c.in), c.reversed) << c.in;
        EXPECT_EQ(__brev(__brev(c.in)), c.in);
        EXPECT_EQ(__popc(c.in), c.ones);
    }
}

// Every thread offers (draw, position) as one 64-bit word to a shared minimum: the smallest draw wins, ties
// go to the smallest position, and no update is lost to a race.
__global__ void shared_min_kernel(const float *draws, unsigned long long *best) {
    QX_SHARED(unsigned long long, smallest, 1);
    if (threadIdx.x == 0) smallest[0] = ~0ull;
    __syncthreads();
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned long long key = static_cast<unsigned long long>(__float_as_uint(draws[i])) << 32 | i;
    atomicMin(&smallest[0], key);
    __syncthreads();
    if (threadIdx.x == 0) best[blockIdx.x] = smallest[0];
}

TEST_F(GpuHostWarpOps, SixtyFourBitSharedMinimumKeepsTheSmallestDraw) {
    const unsigned blocks = 4, threads = 1024, n = blocks * threads;
    std::vector<float> draws = gpu_twin::random_floats(n, 0.001f, 1, 12);
    draws[2000] = draws[2500] = 0.0001f;  // a tie in block 1
    gpu_twin::DeviceVector d(draws);
    Device<unsigned long long> best(blocks);
    gpu_host::set_race_check(true);
    const unsigned long long races = gpu_host::races_found();
    launch_kernel(shared_min_kernel, dim3(blocks), dim3(threads), 0, nullptr, d.get(), best.p);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(gpu_host::races_found(), races);
    std::vector<unsigned long long> got = best.pull();
    for (unsigned b = 0; b < blocks; ++b) {
        unsigned arg = b * threads;
        for (unsigned i = b * threads; i < (b + 1) * threads; ++i)
            if (draws[i] < draws[arg]) arg = i;
        EXPECT_EQ(got[b] & 0xffffffffu, arg) << b;
        EXPECT_EQ(static_cast<uint32_t>(got[b] >> 32), __float_as_uint(draws[arg]));
    }
    EXPECT_EQ(got[1] & 0xffffffffu, 2000u);
}

// 1024 threads share 32 KiB: each writes eight floats, then reads those of the thread opposite.
__global__ void big_block_kernel(float *out) {
    QX_DYNAMIC_SHARED(float, slots);
    const unsigned t = threadIdx.x;
    for (int k = 0; k < 8; ++k) slots[8 * t + k] = static_cast<float>(t * 8 + k);
    __syncthreads();
    const unsigned other = blockDim.x - 1 - t;
    float sum = 0;
    for (int k = 0; k < 8; ++k) sum += slots[8 * other + k];
    out[t] = sum;
}

TEST_F(GpuHostWarpOps, FullBlocksWithThirtyTwoKibibytesOfSharedMemory) {
    Device<float> out(1024);
    launch_kernel(big_block_kernel, dim3(1), dim3(1024), 32 * 1024, nullptr, out.p);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<float> got = out.pull();
    for (unsigned t = 0; t < 1024; ++t) EXPECT_EQ(got[t], static_cast<float>(64 * (1023 - t) + 28)) << t;
}

}  // namespace qxt_gpu_test_gpu_host_warp_ops
}  // namespace
#endif
