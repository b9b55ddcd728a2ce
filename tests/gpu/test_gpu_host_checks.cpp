// The host back end's checks: threads (and blocks) in other orders, and the shared-memory race check. A kernel
// with a missing barrier or an order-dependent result must fail under them; correct kernels must pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check_kernels.h"
#include "gpu/host/testing.h"
#include "gpu/quil_cuda.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_gpu_test_gpu_host_checks {

using gpu_host::ThreadOrder;
using gpu_twin::DeviceVector;

// The test program's choice of checks for every GPU case: QX_GPU_CHECKS="reversed", "shuffled:SEED", with
// ",race" for the race check (the test command runs the GPU cases again so).
class ChecksFromEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char *text = std::getenv("QX_GPU_CHECKS");
        if (!text) return;
        std::string s = text;
        ThreadOrder order = ThreadOrder::forward;
        unsigned seed = 1;
        if (s.rfind("reversed", 0) == 0) order = ThreadOrder::reversed;
        if (s.rfind("shuffled", 0) == 0) {
            order = ThreadOrder::shuffled;
            if (s.size() > 9 && s[8] == ':') seed = static_cast<unsigned>(std::strtoul(s.c_str() + 9, nullptr, 10));
        }
        gpu_host::set_default_checks(order, seed, s.find("race") != std::string::npos);
    }
};
[[maybe_unused]] ::testing::Environment *const checks_environment =
    ::testing::AddGlobalTestEnvironment(new ChecksFromEnvironment);

class GpuHostChecks : public gpu_twin::GpuTwinTest {};

struct OrderCase {
    const char *name;
    ThreadOrder order;
    unsigned seed;
};
const OrderCase orders[] = {
    {"forward", ThreadOrder::forward, 1},
    {"reversed", ThreadOrder::reversed, 1},
    {"shuffled 3", ThreadOrder::shuffled, 3},
    {"shuffled 11", ThreadOrder::shuffled, 11},
};

std::vector<float> block_sums(const std::vector<float> &x, int block) {
    std::vector<float> sums(x.size() / block, 0.f);
    for (std::size_t i = 0; i < x.size(); ++i) sums[i / block] += x[i];
    return sums;
}

// Correct kernels give the same results in every order, with the race check on.
TEST_F(GpuHostChecks, CorrectKernelsPassInEveryOrderUnderTheRaceCheck) {
    const int block = 256, n = 4 * block;
    std::vector<float> x = gpu_twin::random_integers(n, -50, 50, 5);
    std::vector<float> rotated(n), swapped(n);
    for (int i = 0; i < n; ++i) rotated[i] = x[i / block * block + (i % block + 1) % block];
    for (int i = 0; i < n; ++i) swapped[i] = x[i ^ 1];
    for (const OrderCase &c : orders) {
        SCOPED_TRACE(c.name);
        gpu_host::set_thread_order(c.order, c.seed);
        gpu_host::set_race_check(true);
        const unsigned long long races = gpu_host::races_found();
        DeviceVector dx(x), sums(n / block), y(n), z(n);
        check_tree_sums_gpu(dx.get(), n, block, true, sums.get());
        EXPECT_EQ(sums.pull(), block_sums(x, block));
        check_rotate_gpu(dx.get(), n, block, true, y.get());
        EXPECT_EQ(y.pull(), rotated);
        check_warp_exchange_gpu(dx.get(), n, z.get());
        EXPECT_EQ(z.pull(), swapped);
        int *count = nullptr;
        ASSERT_EQ(cudaMalloc(&count, sizeof(int)), cudaSuccess);
        check_atomic_count_gpu(block, count);
        int host_count = 0;
        cudaMemcpy(&host_count, count, sizeof(int), cudaMemcpyDeviceToHost);
        EXPECT_EQ(host_count, block);
        cudaFree(count);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(gpu_host::races_found(), races);
    }
}

// Without the first barrier, some thread adds a slot its owner has not filled yet in a shuffled order.
TEST_F(GpuHostChecks, MissingBarrierGivesWrongSumsInAShuffledOrder) {
    const int block = 256, n = 8 * block;
    std::vector<float> x = gpu_twin::random_integers(n, 1, 9, 7);
    gpu_host::set_thread_order(ThreadOrder::shuffled, 5);
    gpu_host::set_race_check(false);
    DeviceVector dx(x), sums(n / block);
    check_tree_sums_gpu(dx.get(), n, block, false, sums.get());
    EXPECT_NE(sums.pull(), block_sums(x, block));
}

// A global write by two threads: the last one wins, so the orders disagree.
TEST_F(GpuHostChecks, OrderDependentGlobalWritesDifferBetweenOrders) {
    const int n = 1024;
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(i);
    std::vector<float> forward, reversed;
    for (ThreadOrder order : {ThreadOrder::forward, ThreadOrder::reversed}) {
        gpu_host::set_thread_order(order);
        gpu_host::set_race_check(false);
        DeviceVector dx(x), y(n / 2);
        check_pairs_last_wins_gpu(dx.get(), n, y.get());
        (order == ThreadOrder::forward ? forward : reversed) = y.pull();
    }
    EXPECT_EQ(forward[3], 7.f);
    EXPECT_EQ(reversed[3], 6.f);
}

// Shared memory starts as garbage under the checks: a read before any write shows.
TEST_F(GpuHostChecks, MissingBarrierReadsGarbageInTheReversedOrder) {
    const int block = 128, n = 2 * block;
    std::vector<float> x = gpu_twin::random_integers(n, 1, 9, 3);
    gpu_host::set_thread_order(ThreadOrder::reversed);
    gpu_host::set_race_check(false);
    DeviceVector dx(x), y(n);
    check_rotate_gpu(dx.get(), n, block, false, y.get());
    std::vector<float> out = y.pull();
    EXPECT_TRUE(std::isnan(out[block - 1]));
}

struct RaceCase {
    const char *name;
    void (*run)();
    const char *report;
};

void tree_without_first_barrier() {
    DeviceVector dx(std::vector<float>(512, 1.f)), sums(2);
    check_tree_sums_gpu(dx.get(), 512, 256, false, sums.get());
}
void rotate_without_barrier() {
    DeviceVector dx(std::vector<float>(256, 1.f)), y(256);
    check_rotate_gpu(dx.get(), 256, 64, false, y.get());
}
void every_thread_writes_one_word() {
    int *out = nullptr;
    cudaMalloc(&out, sizeof(int));
    check_last_writer_gpu(64, out);
}

// Each race is reported with the block, the byte and both threads, and ends the launch with an error (which
// the wrapper's status check turns into the end of the process).
TEST_F(GpuHostChecks, RacesAreReportedWithBothThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RaceCase cases[] = {
        {"read of a slot filled in the same interval", tree_without_first_barrier,
         "kernel .*tree_sums_kernel.*, block \\(0, 0, 0\\): shared-memory race at byte 512 .*thread 0 read it and thread 128 wrote it"},
        {"neighbour read without a barrier", rotate_without_barrier,
         "shared-memory race at byte [0-9]+ .*thread [0-9]+ (wrote|read) it and thread [0-9]+ (wrote|read) it"},
        {"two writers of one word", every_thread_writes_one_word,
         "shared-memory race at byte 0 .*thread 0 wrote it and thread 1 wrote it.*\n.*unspecified launch failure"},
    };
    for (const RaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                gpu_twin::stdout_to_stderr();
                gpu_host::set_thread_order(ThreadOrder::forward);
                gpu_host::set_race_check(true);
                c.run();
            },
            c.report);
    }
}

// A kernel of the test's own, launched without the wrappers' status check.
__global__ void shared_write_race_kernel(int *out) {
    QX_SHARED(int, word, 1);
    word[0] = static_cast<int>(threadIdx.x);
    if (threadIdx.x == 0) *out = 1;
}

// Without a wrapper's check the launch's error is there for the caller (sticky until a reset), with the report.
TEST_F(GpuHostChecks, ARaceFailsTheLaunchStickily) {
    gpu_host::set_thread_order(ThreadOrder::forward);
    gpu_host::set_race_check(true);
    const unsigned long long races = gpu_host::races_found();
    int *out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, sizeof(int)), cudaSuccess);
    launch_kernel(shared_write_race_kernel, dim3(1), dim3(40), 0, nullptr, out);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(gpu_host::races_found(), races + 1);
    const std::string report = gpu_host::last_race_report();
    // The kernel by its demangled name (the namespaces it lies in, then the name and the parameters) and the block.
    EXPECT_THAT(report, ::testing::ContainsRegex("kernel \\(anonymous namespace\\)::[A-Za-z0-9_:]*shared_write_race_kernel"
                                                 "\\(int\\*\\), block \\(0, 0, 0\\)"));
    EXPECT_NE(report.find("thread 0 wrote it and thread 1 wrote it"), std::string::npos);
    gpu_host::reset_for_tests();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    cudaFree(out);
}

}  // namespace qxt_gpu_test_gpu_host_checks
}  // namespace
#endif
