// Kernel execution of the host back end: indexes, barriers, shared memory, warp operations, atomics, launch
// checks and the device-pointer check.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>
#include <random>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "sample_kernels.h"

namespace {
namespace qxt_gpu_test_gpu_host_kernels {

// Launches small kernels on the host back end and compares what they leave in device memory with
// values worked out on the host. The usual path is that host data is copied into a device array,
// launch_kernel runs a kernel over a grid of blocks, and a copy back brings the result to the
// expectations. Errors and the count of kernels run outlive a launch, so the fixture resets the
// back end before and after a test. Cases that must end the process run their launches inside a
// death test, whose child process dies in place of the test program.
class GpuHostKernels : public ::testing::Test {
protected:
    void SetUp() override { gpu_host::reset_for_tests(); }
    void TearDown() override { gpu_host::reset_for_tests(); }
};

// The caller owns the result and frees it with cudaFree. Without init the helper writes nothing
// into the memory, so such an array must be filled by a kernel before it is read. A failed
// allocation is recorded as a test failure, but the function still returns.
template <typename T>
T *device_array(std::size_t n, const T *init = nullptr) {
    T *p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    if (init) {
        EXPECT_EQ(cudaMemcpy(p, init, n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    return p;
}
// Takes a device pointer, which may point into the middle of an allocation, and n elements from
// there on. A failed copy is recorded and leaves the value-initialised vector, so the caller's
// comparison runs on zeros.
template <typename T>
std::vector<T> pull(const T *p, std::size_t n) {
    std::vector<T> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
}

// ---- Indexes: every thread of every block runs once, with its own indexes.
__global__ void count_threads_kernel(int *hits, unsigned total) {
    // Indexes are flattened with x running fastest. In the case of grid 3 x 2 x 1 and block 32 x 4
    // x 2, the last block is 2 + 3 * 1 = 5 and its last thread is 31 + 32 * (3 + 4) = 255, so id
    // is 5 * 256 + 255 = 1535, the last of 1536.
    unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    unsigned id = block * blockDim.x * blockDim.y * blockDim.z + thread;
    // The bound keeps a wrong index from writing outside the array; the error then shows as a slot
    // left at 0. The add is atomic so that two threads with the same id count as 2 instead of
    // losing one hit.
    if (id < total) atomicAdd(&hits[id], 1);
}

TEST_F(GpuHostKernels, EveryThreadOfEveryBlockRunsOnce) {
    struct Case {
        dim3 grid, block;
    };
    // The cases cover a single thread, three-dimensional grids and blocks, many small blocks with
    // an odd size, and one block of 1024 threads, the largest the back end accepts.
    const Case cases[] = {
        {dim3(1), dim3(1)},
        {dim3(3, 2, 1), dim3(32, 4, 2)},
        {dim3(2, 3, 4), dim3(5, 3, 2)},
        {dim3(1000), dim3(7)},
        {dim3(1, 1, 1), dim3(1024)},
    };
    for (const Case &c : cases) {
        unsigned total = c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
        std::vector<int> zero(total, 0);
        int *hits = device_array<int>(total, zero.data());
        launch_kernel(count_threads_kernel, c.grid, c.block, 0, nullptr, hits, total);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        std::vector<int> h = pull(hits, total);
        // A 0 is a thread that did not run or had a wrong index, and a 2 is an index given out
        // twice; a plain sum over the hits could let the two cancel out.
        EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](int v) { return v == 1; }))
            << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " / " << c.block.x << "x" << c.block.y << "x" << c.block.z;
        cudaFree(hits);
    }
}

// ---- Barriers and shared memory.

// Every thread reads the value its neighbour wrote before the barrier: without a real barrier, thread t
// would read a neighbour that has not written yet.
__global__ void rotate_kernel(const int *in, int *out) {
    // One cell per thread, so the kernel may be launched with at most 256 threads in a block.
    __shared__ int cells[256];
    unsigned t = threadIdx.x;
    cells[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    int v = cells[(t + 1) % blockDim.x];
    // Without this second barrier a thread could overwrite its cell with the doubled value before
    // the neighbour has read the original.
    __syncthreads();
    cells[t] = v * 2;
    __syncthreads();
    // The left neighbour holds the double of what it read from this thread's cell, so out[t] is 2
    // * in[t]. Adding blockDim.x before subtracting 1 keeps the unsigned index from wrapping at t
    // = 0: (0 + 256 - 1) % 256 = 255.
    out[blockIdx.x * blockDim.x + t] = cells[(t + blockDim.x - 1) % blockDim.x];
}

// Tree reduction in static shared memory, thread 0 writes the block's sum.
__global__ void block_sum_kernel(const float *in, float *out) {
    // Bounds the block at 512 threads, the size that the tree reduction test uses.
    __shared__ float part[512];
    unsigned t = threadIdx.x;
    part[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    // The block size must be a power of two. With 512 threads, s runs 256, 128, down to 1, and
    // part[0] ends with the whole sum. With 6 threads, s would be 3 and then 1, and part[2] would
    // be left out.
    for (unsigned s = blockDim.x / 2; s > 0; s /= 2) {
        // Writers use slots below s and read slots from s upwards, so within one round no thread
        // reads a slot that another one is writing.
        if (t < s) part[t] += part[t + s];
        // The barrier stands outside the condition: threads with nothing left to add must still
        // reach it, and the next round reads sums finished in this one.
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = part[0];
}

// Reverses each block's slice through dynamic shared memory.
__global__ void reverse_kernel(const float *in, float *out) {
    // The size comes from the launch, which must pass blockDim.x * sizeof(float) bytes of shared
    // memory.
    QX_DYNAMIC_SHARED(float, cells);
    unsigned t = threadIdx.x, n = blockDim.x, base = blockIdx.x * n;
    cells[n - 1 - t] = in[base + t];
    // Slot t is filled by thread n - 1 - t, so a thread may not read its slot until the whole
    // block has written.
    __syncthreads();
    out[base + t] = cells[t];
}

TEST_F(GpuHostKernels, BarrierOrdersSharedMemoryOnEveryLaunch) {
    const int blocks = 8, threads = 256;
    std::vector<int> in(blocks * threads);
    // The input values are distinct, so a value taken from the wrong thread or the wrong block
    // cannot pass for the right one.
    std::iota(in.begin(), in.end(), 0);
    int *d_in = device_array<int>(in.size(), in.data());
    int *d_out = device_array<int>(in.size());
    for (int round = 0; round < 2; ++round) {  // the second launch runs with what the first one learned
        launch_kernel(rotate_kernel, dim3(blocks), dim3(threads), 0, nullptr, d_in, d_out);
        std::vector<int> out = pull(d_out, in.size());
        for (int i = 0; i < blocks * threads; ++i) ASSERT_EQ(out[i], 2 * in[i]) << "round " << round << " i " << i;
    }
    cudaFree(d_in);
    cudaFree(d_out);
}

TEST_F(GpuHostKernels, TreeReductionAndDynamicSharedMemory) {
    const int blocks = 6, threads = 512;
    std::vector<float> in(blocks * threads);
    // Small whole numbers keep the float sums exact in any order of addition: a block's sum is at
    // most 512 * 96 = 49152, far below 2^24.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97);
    float *d_in = device_array<float>(in.size(), in.data());
    float *d_sum = device_array<float>(blocks);
    float *d_rev = device_array<float>(in.size());
    launch_kernel(block_sum_kernel, dim3(blocks), dim3(threads), 0, nullptr, d_in, d_sum);
    // The fourth argument is the dynamic shared memory in bytes, here 512 * 4 = 2048; the static
    // array of block_sum_kernel needs none, hence the 0 in the launch above.
    launch_kernel(reverse_kernel, dim3(blocks), dim3(threads), threads * sizeof(float), nullptr, d_in, d_rev);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<float> sums = pull(d_sum, blocks), rev = pull(d_rev, in.size());
    for (int b = 0; b < blocks; ++b) {
        float expect = 0;
        for (int t = 0; t < threads; ++t) expect += in[b * threads + t];
        EXPECT_EQ(sums[b], expect) << b;
        for (int t = 0; t < threads; ++t) ASSERT_EQ(rev[b * threads + t], in[b * threads + threads - 1 - t]);
    }
    cudaFree(d_in);
    cudaFree(d_sum);
    cudaFree(d_rev);
}

// Host threads that each drive a device launch at the same time (as the multi-GPU trainer does).
TEST_F(GpuHostKernels, ConcurrentLaunchesFromSeveralHostThreads) {
    // Gives the four host threads below a device each; the count has to be set before they select
    // one.
    gpu_host::set_device_count(4);
    const int blocks = 8, threads = 128;
    std::vector<int> in(blocks * threads);
    std::iota(in.begin(), in.end(), 0);
    // One counter per device: a host thread writes only its own element, so the vector needs no
    // lock, and it is read only after the joins.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> hosts;
    for (int dev = 0; dev < 4; ++dev)
        hosts.emplace_back([&, dev] {
            // The current device belongs to the calling host thread, so each thread selects its
            // own before it allocates, copies or launches.
            cudaSetDevice(dev);
            int *d_in = nullptr, *d_out = nullptr;
            cudaMalloc(&d_in, in.size() * sizeof(int));
            cudaMalloc(&d_out, in.size() * sizeof(int));
            cudaMemcpy(d_in, in.data(), in.size() * sizeof(int), cudaMemcpyHostToDevice);
            std::vector<int> out(in.size());
            for (int round = 0; round < 5; ++round) {
                launch_kernel(rotate_kernel, dim3(blocks), dim3(threads), 0, nullptr, d_in, d_out);
                cudaMemcpy(out.data(), d_out, out.size() * sizeof(int), cudaMemcpyDeviceToHost);
                for (std::size_t i = 0; i < in.size(); ++i) failures[dev] += out[i] != 2 * in[i];
            }
            cudaFree(d_in);
            cudaFree(d_out);
        });
    for (auto &h : hosts) h.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Host threads on their own devices launch barrier kernels (fibers, static and dynamic shared memory) on grids
// large enough to go to the pool, many times at once: the pool's workers serve every launcher, and each block
// keeps its own fibers, shared memory and thread order. Integer-valued sums, so every result is exact.
TEST_F(GpuHostKernels, ConcurrentBarrierKernelsOnPooledGridsKeepTheirBlocksApart) {
    // Blocks of 64 threads: a few hundred fibers live at once, which ThreadSanitizer's fiber support still carries
    // (some thousands of its fibers at once end it with a fault inside its own runtime).
    const int devices = 4, blocks = 24, threads = 64, rounds = 12;
    std::vector<float> in(static_cast<std::size_t>(blocks) * threads);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97);
    // The expected sums are worked out once, before the threads start, and are only read by them.
    // With 64 values of at most 96 a sum stays below 6145 and is exact.
    std::vector<float> sums(blocks, 0.0f);
    for (std::size_t i = 0; i < in.size(); ++i) sums[i / threads] += in[i];
    gpu_host::set_device_count(devices);
    std::vector<int> failures(devices, 0);
    std::vector<std::thread> hosts;
    for (int dev = 0; dev < devices; ++dev)
        hosts.emplace_back([&, dev] {
            cudaSetDevice(dev);
            float *d_in = device_array<float>(in.size(), in.data());
            float *d_sum = device_array<float>(blocks);
            float *d_rev = device_array<float>(in.size());
            // The two kernels alternate, so that static and dynamic shared memory are in use by
            // different launchers at the same time.
            for (int round = 0; round < rounds; ++round) {
                launch_kernel(block_sum_kernel, dim3(blocks), dim3(threads), 0, nullptr, d_in, d_sum);
                launch_kernel(reverse_kernel, dim3(blocks), dim3(threads), threads * sizeof(float), nullptr, d_in,
                              d_rev);
                const std::vector<float> got = pull(d_sum, blocks), rev = pull(d_rev, in.size());
                int &wrong = failures[static_cast<std::size_t>(dev)];
                for (std::size_t b = 0; b < got.size(); ++b) wrong += got[b] != sums[b];
                for (std::size_t i = 0; i < in.size(); ++i) {
                    // base is the first index of the block that i lies in. For i = 70 it is 64,
                    // and the expected source is 64 + 63 - 6 = 121, the mirror position within the
                    // same block.
                    const std::size_t base = i / threads * threads;
                    wrong += rev[i] != in[base + threads - 1 - (i - base)];
                }
            }
            cudaFree(d_in);
            cudaFree(d_sum);
            cudaFree(d_rev);
        });
    for (auto &h : hosts) h.join();
    EXPECT_EQ(failures, std::vector<int>(devices, 0));
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Threads that leave early no longer hold up a barrier.
__global__ void early_exit_kernel(int *out, int live) {
    __shared__ int cells[64];
    int t = static_cast<int>(threadIdx.x);
    // These threads leave before the barrier, so it must open once the remaining live threads have
    // arrived; waiting for the full block would hang.
    if (t >= live) return;
    cells[t] = t + 1;
    __syncthreads();
    // The modulus is live and not the block size, so that thread 39 reads cell 0 and not cell 40,
    // which nobody fills.
    out[t] = cells[(t + 1) % live];
}

TEST_F(GpuHostKernels, ExitedThreadsDoNotHoldUpABarrier) {
    int *d = device_array<int>(64);
    launch_kernel(early_exit_kernel, dim3(1), dim3(64), 0, nullptr, d, 40);
    // Only the first 40 elements are read back: the threads that left early wrote nothing, and the
    // array was not initialised.
    std::vector<int> out = pull(d, 40);
    for (int t = 0; t < 40; ++t) EXPECT_EQ(out[t], (t + 1) % 40 + 1);
    cudaFree(d);
}

// A thread keeps a large local array across a barrier (a GPU gives a thread far more local memory than
// this): its fiber's stack must hold it.
__global__ void deep_stack_kernel(int *out) {
    constexpr int words = 16 * 1024;  // 64 KiB
    // volatile makes the compiler keep the array in memory with its reads and writes, so the stack
    // really has to hold the 64 KiB.
    volatile int local[words];
    int t = static_cast<int>(threadIdx.x);
    for (int i = 0; i < words; ++i) local[i] = t + i;
    // At the barrier the other threads of the block run and fill their own arrays while this one's
    // must stay intact.
    __syncthreads();
    long long sum = 0;
    for (int i = 0; i < words; ++i) sum += local[i] - i;
    // Each element gives back t once i is taken off, so the mean is exactly t. An array
    // overwritten by another thread would normally shift the sum.
    out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<int>(sum / words);
}

TEST_F(GpuHostKernels, FiberStacksHoldLargeLocalArrays) {
    int *d = device_array<int>(128);
    launch_kernel(deep_stack_kernel, dim3(2), dim3(64), 0, nullptr, d);
    std::vector<int> out = pull(d, 128);
    // The kernel stores the thread index within the block, which starts again at 0 in the second
    // block of 64.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(out[i], i % 64);
    cudaFree(d);
}

// Each level hands its frame to the next, so that no compiler can fold the levels into one frame or a loop.
__device__ int deep_recursion(int n, volatile char *previous) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(n);
    frame[4095] = previous ? previous[0] : 0;
    // The addition after the call reads this level's frame, so the frame has to stay alive until
    // the deeper levels have returned. The recursion ends at n = 0, after n + 1 frames of at least
    // 4 KiB.
    return n == 0 ? 0 : deep_recursion(n - 1, frame) + frame[4095];
}

__global__ void stack_overflow_kernel(int *out) {
    // The barrier makes the kernel run on fibers, so the recursion after it uses up a fiber's
    // stack and not that of the host thread.
    __syncthreads();
    out[threadIdx.x] = deep_recursion(1000, nullptr);  // about 4 MiB of stack
}

TEST_F(GpuHostKernels, FiberStackOverflowIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Skipped because the sanitizer ends the process with a message of its own, which would not
    // match the text expected below.
    GTEST_SKIP() << "the sanitizer reports the overflow itself";
#endif
    // In this style the child starts the test program afresh instead of continuing from a fork,
    // which matters when worker threads already exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            int *d = device_array<int>(32);
            launch_kernel(stack_overflow_kernel, dim3(1), dim3(32), 0, nullptr, d);
        },
        "overflowed its fiber stack");
}

// ---- Warp operations.
enum WarpOp { shfl_lane3, shfl_down1, shfl_up2, xor_sum, xor_sum_width8, shfl_width16, ballot_mod3, any_lane7, all_positive };

__global__ void warp_kernel(int op, float *out) {
    unsigned t = threadIdx.x;
    // A warp is 32 consecutive threads, and the shuffles and votes below work on the lane within
    // it.
    int lane = static_cast<int>(t % 32);
    float v = static_cast<float>(t);
    float r = 0;
    switch (op) {
        case shfl_lane3: r = __shfl_sync(0xffffffffu, v, 3); break;
        case shfl_down1: r = __shfl_down_sync(0xffffffffu, v, 1); break;
        case shfl_up2: r = __shfl_up_sync(0xffffffffu, v, 2); break;
        case xor_sum:
            r = v;
            // Each step adds the partner whose lane differs in one bit, so the number of values in
            // r doubles: 2, 4, 8, 16 and 32. After the distances 16, 8, 4, 2 and 1 every lane
            // holds the warp's total.
            for (int d = 16; d > 0; d /= 2) r += __shfl_xor_sync(0xffffffffu, r, d);
            break;
        case xor_sum_width8:
            r = v;
            // Three steps with distances 4, 2 and 1 stay inside groups of 8 lanes, so a lane ends
            // with the total of its group and not of the warp.
            for (int d = 4; d > 0; d /= 2) r += __shfl_xor_sync(0xffffffffu, r, d, 8);
            break;
        case shfl_width16: r = __shfl_sync(0xffffffffu, v, 1, 16); break;
        // Lanes 0, 3, up to 30 vote yes, which sets the bits of 0x49249249. The conversion to
        // float rounds this number, and the expected value goes through the same conversion, so
        // the two still compare equal.
        case ballot_mod3: r = static_cast<float>(__ballot_sync(0xffffffffu, lane % 3 == 0)); break;
        case any_lane7: r = static_cast<float>(__any_sync(0xffffffffu, lane == 7)); break;
        // Only thread 0 votes no. That turns the result to 0 for the whole first warp and leaves
        // the second warp at 1, so a vote taken over the block would be noticed.
        case all_positive: r = static_cast<float>(__all_sync(0xffffffffu, t > 0)); break;
    }
    out[blockIdx.x * blockDim.x + t] = r;
}

float warp_expect(int op, unsigned t) {
    // The index of the warp's first thread, not the warp's number: 32 for t = 40.
    unsigned warp = t / 32 * 32;
    unsigned lane = t % 32;
    switch (op) {
        case shfl_lane3: return static_cast<float>(warp + 3);
        // A source lane past the end of the warp leaves the lane its own value, so lane 31 keeps t
        // here, and lanes 0 and 1 do so for the shift by two in the other direction.
        case shfl_down1: return static_cast<float>(lane == 31 ? t : t + 1);
        case shfl_up2: return static_cast<float>(lane < 2 ? t : t - 2);
        // The values are warp + 0 up to warp + 31, so the total is 32 * warp + 496; for the second
        // warp that is 1024 + 496 = 1520.
        case xor_sum: return static_cast<float>(32 * warp + 496);
        case xor_sum_width8: {
            unsigned g = t / 8 * 8;
            // The same sum over a group of 8: for g = 8 it is 64 + 28 = 92, which is 8 + 9 + ... +
            // 15.
            return static_cast<float>(8 * g + 28);
        }
        case shfl_width16: return static_cast<float>(t / 16 * 16 + 1);
        case ballot_mod3: return static_cast<float>(0x49249249u);
        case any_lane7: return 1.0f;
        case all_positive: return warp == 0 ? 0.0f : 1.0f;
        // NaN compares unequal to everything, so an operation without an expected value fails the
        // test.
        default: return NAN;
    }
}

TEST_F(GpuHostKernels, WarpShufflesAndVotesInLockstep) {
    const unsigned threads = 128;
    float *d = device_array<float>(threads);
    for (int op : {shfl_lane3, shfl_down1, shfl_up2, xor_sum, xor_sum_width8, shfl_width16, ballot_mod3, any_lane7,
                   all_positive}) {
        launch_kernel(warp_kernel, dim3(2), dim3(threads / 2), 0, nullptr, op, d);
        // Two blocks of 64: thread indexes restart in the second block.
        std::vector<float> out = pull(d, threads);
        for (unsigned i = 0; i < threads; ++i)
            ASSERT_EQ(out[i], warp_expect(op, i % (threads / 2))) << "op " << op << " i " << i;
    }
    cudaFree(d);
}

// A partial warp (block of 40 threads): votes see only the 8 live lanes of the second warp.
__global__ void partial_warp_kernel(unsigned *out, unsigned *active) {
    // The mask names 32 lanes, but a block of 40 threads has only 40 - 32 = 8 in its second warp,
    // and lanes that do not exist leave their bits at 0: the result there is 0xff.
    out[threadIdx.x] = __ballot_sync(0xffffffffu, 1);
    active[threadIdx.x] = __activemask();
}

TEST_F(GpuHostKernels, VotesOfAPartialWarpSeeOnlyItsLanes) {
    unsigned *d = device_array<unsigned>(40), *a = device_array<unsigned>(40);
    launch_kernel(partial_warp_kernel, dim3(1), dim3(40), 0, nullptr, d, a);
    std::vector<unsigned> out = pull(d, 40), active = pull(a, 40);
    EXPECT_EQ(out[0], 0xffffffffu);
    EXPECT_EQ(out[39], 0xffu);
    EXPECT_EQ(active[0], 0xffffffffu);
    EXPECT_EQ(active[39], 0xffu);
    cudaFree(d);
    cudaFree(a);
}

// ---- Atomics under contention across blocks.
__global__ void contention_kernel(int *i, unsigned *u, unsigned long long *ull, float *f, double *d, int *mx, int *mn) {
    int id = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    atomicAdd(i, 1);
    atomicAdd(u, 2u);
    // The step lies above the low 32 bits, so an addition done in 32 bits would leave the total at
    // 0.
    atomicAdd(ull, 1ull << 33);
    atomicAdd(f, 1.0f);
    atomicAdd(d, 0.5);
    atomicMax(mx, id);
    // The negated id gives the minimum a target below its start value of 0: the expected result is
    // -(n - 1).
    atomicMin(mn, -id);
}

TEST_F(GpuHostKernels, AtomicsAreExactUnderContention) {
    // n is 128 * 256 = 32768. The float counter is exact up to 2^24, and the 64-bit total is 2^15
    // * 2^33 = 2^48, so any difference is a lost or doubled update and not rounding.
    const unsigned blocks = 128, threads = 256, n = blocks * threads;
    int zero_i = 0;
    unsigned zero_u = 0;
    unsigned long long zero_ull = 0;
    float zero_f = 0;
    double zero_d = 0;
    int *i = device_array<int>(1, &zero_i), *mx = device_array<int>(1, &zero_i), *mn = device_array<int>(1, &zero_i);
    unsigned *u = device_array<unsigned>(1, &zero_u);
    unsigned long long *ull = device_array<unsigned long long>(1, &zero_ull);
    float *f = device_array<float>(1, &zero_f);
    double *d = device_array<double>(1, &zero_d);
    launch_kernel(contention_kernel, dim3(blocks), dim3(threads), 0, nullptr, i, u, ull, f, d, mx, mn);
    EXPECT_EQ(pull(i, 1)[0], static_cast<int>(n));
    EXPECT_EQ(pull(u, 1)[0], 2 * n);
    EXPECT_EQ(pull(ull, 1)[0], static_cast<unsigned long long>(n) << 33);
    EXPECT_EQ(pull(f, 1)[0], static_cast<float>(n));
    EXPECT_EQ(pull(d, 1)[0], 0.5 * n);
    EXPECT_EQ(pull(mx, 1)[0], static_cast<int>(n - 1));
    EXPECT_EQ(pull(mn, 1)[0], -static_cast<int>(n - 1));
    // The pointers have different types, so they are cast to void * to fit in one list.
    for (void *p : {static_cast<void *>(i), static_cast<void *>(mx), static_cast<void *>(mn), static_cast<void *>(u),
                    static_cast<void *>(ull), static_cast<void *>(f), static_cast<void *>(d)})
        cudaFree(p);
}

__global__ void cas_kernel(int *value, int *winners) {
    // The exchange returns the old value, so only the thread that found 0 counts as a winner. The
    // + 1 matters for block 0: storing its index unchanged would write 0 again and let a second
    // thread win.
    if (atomicCAS(value, 0, static_cast<int>(blockIdx.x) + 1) == 0) atomicAdd(winners, 1);
    // The exchange always stores 1, yet only the first thread to arrive sees the initial 0.
    if (atomicExch(value + 1, 1) == 0) atomicAdd(winners + 1, 1);
}

TEST_F(GpuHostKernels, CompareAndSwapHasOneWinner) {
    int zeros[2] = {0, 0};
    int *value = device_array<int>(2, zeros), *winners = device_array<int>(2, zeros);
    launch_kernel(cas_kernel, dim3(64), dim3(64), 0, nullptr, value, winners);
    std::vector<int> w = pull(winners, 2);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 1);
    cudaFree(value);
    cudaFree(winners);
}

// ---- Launch checks.
__global__ void write_one_kernel(float *out) { out[0] = 1.0f; }

TEST_F(GpuHostKernels, BadLaunchConfigurationIsANonStickyError) {
    struct Case {
        dim3 grid, block;
        std::size_t shared;
        cudaError_t expect;
    };
    // The rows go just past one limit at a time: 1024 threads in a block, also as the product 32 *
    // 32 * 2 = 2048; 64 threads along z, although 65 in total would be few; 65535 blocks along y;
    // and 48 KiB of shared memory. An empty grid or block is refused as well.
    const Case cases[] = {
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(0), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
    };
    float zero = 0;
    float *d = device_array<float>(1, &zero);
    for (const Case &c : cases) {
        unsigned long long before = gpu_host::kernels_run();
        launch_kernel(write_one_kernel, c.grid, c.block, c.shared, nullptr, d);
        // The order of the three calls matters: peeking leaves the error in place, the first get
        // returns and clears it, and the second get shows that nothing stuck.
        EXPECT_EQ(cudaPeekAtLastError(), c.expect);
        EXPECT_EQ(cudaGetLastError(), c.expect);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(gpu_host::kernels_run(), before);
        // The array still holds its 0, and the copy itself succeeds, so the refused launch neither
        // ran the kernel nor blocked later calls.
        EXPECT_EQ(pull(d, 1)[0], 0.0f);
    }
    launch_kernel(write_one_kernel, dim3(1), dim3(1024), 48 * 1024, nullptr, d);  // the limits themselves are fine
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(pull(d, 1)[0], 1.0f);
    cudaFree(d);
}

TEST_F(GpuHostKernels, HostPointerPassedToAKernelFaultsStickily) {
    std::vector<float> host(4, 0.0f);
    unsigned long long before = gpu_host::kernels_run();
    // The pointer argument is checked before any thread runs, so the host array keeps its values
    // and the run count does not move.
    launch_kernel(write_one_kernel, dim3(1), dim3(1), 0, nullptr, host.data());
    EXPECT_EQ(host[0], 0.0f);  // the kernel did not run
    EXPECT_EQ(gpu_host::kernels_run(), before);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);  // sticky: reading it does not clear it
    void *p = nullptr;
    // While the sticky error stands, unrelated calls fail with it too; only the device reset below
    // brings the device back.
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(GpuHostKernels, PinnedMemoryAndInteriorPointersAreDeviceAccessible) {
    float *pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 8 * sizeof(float), cudaHostAllocMapped), cudaSuccess);
    float *dev = device_array<float>(8);
    // Both launches pass a pointer into an allocation rather than its start, and dev + 7 is the
    // last element, so the check has to accept the whole range of a block of memory.
    launch_kernel(write_one_kernel, dim3(1), dim3(1), 0, nullptr, pinned + 3);
    launch_kernel(write_one_kernel, dim3(1), dim3(1), 0, nullptr, dev + 7);
    // The pinned value is read directly by the host, with no copy that would wait for the kernel,
    // so the launches must be finished first.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(pinned[3], 1.0f);
    EXPECT_EQ(pull(dev + 7, 1)[0], 1.0f);
    cudaFreeHost(pinned);
    cudaFree(dev);
}

// Uses a barrier only when asked: a first launch without it teaches the back end a plain loop.
__global__ void sometimes_barrier_kernel(int use_barrier, float *out) {
    if (use_barrier) __syncthreads();
    out[threadIdx.x] = 1.0f;
}

// The declaration tells the back end about barriers even when a launch does not reach one, so a
// first launch without a barrier is not taken as proof that a plain loop will do.
__global__ void declared_barrier_kernel(int use_barrier, float *out) {
    QX_USES_BARRIERS();
    if (use_barrier) __syncthreads();
    out[threadIdx.x] = 1.0f;
}

TEST_F(GpuHostKernels, DeclaredBarriersRunAsFibersFromTheStart) {
    float *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 64 * sizeof(float)), cudaSuccess);
    // The first launch passes 0 and skips the barrier, the second passes 1 and uses it. This is
    // the same order that ends the process for the kernel without the declaration.
    launch_kernel(declared_barrier_kernel, dim3(1), dim3(64), 0, nullptr, 0, d);
    launch_kernel(declared_barrier_kernel, dim3(1), dim3(64), 0, nullptr, 1, d);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    cudaFree(d);
}

TEST_F(GpuHostKernels, BarrierAfterLearningAPlainLoopIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both launches stand inside the death test, because what the back end learns from the first
    // one decides how the second one runs.
    EXPECT_DEATH(
        {
            float *d = nullptr;
            cudaMalloc(&d, 64 * sizeof(float));
            launch_kernel(sometimes_barrier_kernel, dim3(1), dim3(64), 0, nullptr, 0, d);
            launch_kernel(sometimes_barrier_kernel, dim3(1), dim3(64), 0, nullptr, 1, d);
        },
        "cannot run as a plain loop");
}

// ---- Half precision.
TEST_F(GpuHostKernels, HalfConversionsRoundToNearestEven) {
    struct Case {
        float value;
        unsigned short bits;
    };
    // 65520 lies halfway between 65504 and 65536 and rounds to infinity. 1 + 3 * 2^-11 lies
    // halfway between 0x3c01 and 0x3c02 and goes to the even one, 0x3c02. 1.5 * 2^-25 is three
    // quarters of the smallest subnormal and rounds up to it.
    const Case cases[] = {
        {1.0f, 0x3c00},
        {-2.0f, 0xc000},
        {65504.0f, 0x7bff},
        {65520.0f, 0x7c00},                     // rounds up past the largest finite half
        {std::ldexp(1.0f, -24), 0x0001},        // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},        // half of it: tie to even
        {std::ldexp(1.5f, -25), 0x0001},
        {1.0f + std::ldexp(1.0f, -11), 0x3c00},  // tie to even, down
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},
        {-0.0f, 0x8000},
        {INFINITY, 0x7c00},
    };
    for (const Case &c : cases) EXPECT_EQ(__half_as_ushort(__float2half(c.value)), c.bits) << c.value;
    EXPECT_TRUE(std::isnan(__half2float(__float2half(NAN))));
    // Every half value can be written exactly as a float, so going there and back must return the
    // same 16 bits, including both zeros, the subnormals and the infinities.
    for (unsigned b = 0; b < 0x10000; ++b) {
        // An exponent of all ones with a non-zero fraction is a NaN, whose exact bits need not
        // survive the conversions; the check above covers one by value.
        if ((b & 0x7c00) == 0x7c00 && (b & 0x3ff)) continue;  // NaNs
        unsigned short bits = static_cast<unsigned short>(b);
        ASSERT_EQ(__half_as_ushort(__float2half(__half2float(__ushort_as_half(bits)))), bits) << b;
    }
}

// ---- Wrappers written as the system's modules write them (launch helper, stream, launch check).
TEST_F(GpuHostKernels, WrappersReduceLikeTheHost) {
    const int n = 5000;  // not a multiple of the block
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i % 13) - 6.0f;
    float *d = cuda_make_array(x.data(), n);
    int blocks = cuda_block_count(n, BLOCK);
    float *sums = cuda_make_array(nullptr, blocks);
    float zero = 0;
    float *total = cuda_make_array(&zero, 1);
    // Both sums are taken before the scaling, which changes d in place; in another order they
    // would see doubled values.
    sample_block_sums_gpu(d, n, sums);
    sample_warp_total_gpu(d, n, total);
    sample_scale_gpu(d, n, 2.0f);
    std::vector<float> got(blocks), scaled(n);
    cuda_pull_array(sums, got.data(), blocks);
    float all = 0;
    for (int b = 0; b < blocks; ++b) {
        float expect = 0;
        // The last block may be only partly filled, so the host sum stops at n just as the kernel
        // must.
        for (int i = b * BLOCK; i < std::min(n, (b + 1) * BLOCK); ++i) expect += x[i];
        EXPECT_EQ(got[b], expect) << b;  // small integers: exact in any order
        all += expect;
    }
    // zero was only the start value of the total and is reused here to receive the result.
    cuda_pull_array(total, &zero, 1);
    EXPECT_EQ(zero, all);
    cuda_pull_array(d, scaled.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(scaled[i], 2.0f * x[i]);
    cuda_free(d);
    cuda_free(sums);
    cuda_free(total);
}

TEST_F(GpuHostKernels, HalfRoundingAndVotesInAWrapper) {
    const int n = 64;
    std::vector<float> x(n);
    // Multiples of 3 get -1/3 and the others 1/3, so the sign drives the vote counts, while the
    // size of the value, which has no exact half, shows the rounding.
    for (int i = 0; i < n; ++i) x[i] = (i % 3 == 0 ? -1.0f : 1.0f) / 3.0f;
    float *d = cuda_make_array(x.data(), n), *y = cuda_make_array(nullptr, n);
    int *counts = cuda_make_int_array(BLOCK / 32);
    sample_half_and_vote_gpu(d, n, y, counts);
    std::vector<float> got(n);
    cuda_pull_array(y, got.data(), n);
    EXPECT_EQ(got[1], 0.333251953125f);  // 1/3 in half precision
    EXPECT_EQ(got[0], -0.333251953125f);
    int c[2];
    // One counter per warp of a block is allocated, and only the first two are read, since the 64
    // values fill just two warps.
    ASSERT_EQ(cudaMemcpy(c, counts, sizeof c, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(c[0], 21);  // lanes 0..31 not divisible by 3
    EXPECT_EQ(c[1], 21);  // 32..63: 33, 36, ..., 63 are the 11 divisible by 3
    cuda_free(d);
    cuda_free(y);
    cuda_free(counts);
}

TEST_F(GpuHostKernels, TensorTileCountsExclusiveOrBits) {
    std::mt19937 rng(11);
    // Each array is 8 rows of 4 words, which makes 32 words or the 128 bytes allocated and copied
    // below. The fixed seed gives the same bits in every run.
    std::vector<unsigned> a(32), b(32);
    for (unsigned &w : a) w = static_cast<unsigned>(rng());
    for (unsigned &w : b) w = static_cast<unsigned>(rng());
    unsigned *da = nullptr, *db = nullptr;
    int *dc = nullptr;
    ASSERT_EQ(cudaMalloc(&da, 128), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&db, 128), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dc, 64 * sizeof(int)), cudaSuccess);
    cudaMemcpy(da, a.data(), 128, cudaMemcpyHostToDevice);
    cudaMemcpy(db, b.data(), 128, cudaMemcpyHostToDevice);
    sample_xor_counts_gpu(da, db, dc);
    std::vector<int> c = pull(dc, 64);
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col) {
            int expect = 0;
            // The reference compares row r of a with row col of b over 4 * 32 = 128 bits, and the
            // count goes to position r * 8 + col, with the rows of a as the outer index.
            for (int w = 0; w < 4; ++w) expect += __builtin_popcount(a[r * 4 + w] ^ b[col * 4 + w]);
            EXPECT_EQ(c[r * 8 + col], expect) << r << "," << col;
        }
    cudaFree(da);
    cudaFree(db);
    cudaFree(dc);
}

TEST_F(GpuHostKernels, HostArrayGivenToAWrapperEndsWithItsLocation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test matches only standard error, so the child first sends standard output there,
    // which lets one pattern cover text from both streams. Standard input is taken from /dev/null
    // so that nothing can wait for a key. Exit code 1 is required as well, so a crash by signal
    // would not pass.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(2, 1);
            if (!std::freopen("/dev/null", "r", stdin)) std::abort();
            std::vector<float> host(10, 1.0f);
            sample_scale_gpu(host.data(), host.size(), 2.0f);
        },
        ::testing::ExitedWithCode(1),
        "kernel argument .* is not device memory.*"
        "CUDA status Error: file: tests/sample_kernels : sample_scale_gpu\\(\\) : line: [0-9]+.*"
        "CUDA Error: an illegal memory access was encountered");
}

}  // namespace qxt_gpu_test_gpu_host_kernels
}  // namespace
#endif
