// The library's worker pool: every item once, nested and concurrent loops on their caller, the thread count
// taken from the OpenMP setting.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace {

class Parallel : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = 1;
};

TEST_F(Parallel, EveryItemRunsExactlyOnce) {
    for (int threads : {1, 2, 3, 8}) {
        omp_set_num_threads(threads);
        EXPECT_EQ(parallel_threads(), threads);
        for (long n : {0L, 1L, 2L, 7L, 1000L}) {
            std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
            parallel_for(n, [&](long i) { hits[static_cast<size_t>(i)].fetch_add(1); });
            for (long i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << threads << " " << i;
        }
    }
}

// Many short loops in a row: workers that sleep and wake must never miss one.
TEST_F(Parallel, ManyShortLoopsInARow) {
    omp_set_num_threads(4);
    std::atomic<long> sum{0};
    for (int round = 0; round < 2000; ++round) parallel_for(3 + round % 5, [&](long i) { sum += i; });
    long want = 0;
    for (int round = 0; round < 2000; ++round)
        for (int i = 0; i < 3 + round % 5; ++i) want += i;
    EXPECT_EQ(sum.load(), want);
}

TEST_F(Parallel, NestedLoopRunsOnItsCaller) {
    omp_set_num_threads(4);
    std::vector<std::atomic<int>> hits(64);
    parallel_for(8, [&](long i) {
        EXPECT_EQ(parallel_threads(), 1);
        const std::thread::id self = std::this_thread::get_id();
        parallel_for(8, [&](long j) {
            EXPECT_EQ(std::this_thread::get_id(), self);
            hits[static_cast<size_t>(i * 8 + j)].fetch_add(1);
        });
    });
    for (auto &h : hits) EXPECT_EQ(h.load(), 1);
}

// Two threads of the caller's own start loops at once: one gets the workers, the other runs alone; both finish
// with every item done.
TEST_F(Parallel, ConcurrentCallersBothFinish) {
    omp_set_num_threads(4);
    std::vector<std::atomic<int>> a(5000), b(5000);
    std::thread other([&] {
        for (int r = 0; r < 20; ++r) parallel_for(250, [&](long i) { b[static_cast<size_t>(r * 250 + i)] += 1; });
    });
    for (int r = 0; r < 20; ++r) parallel_for(250, [&](long i) { a[static_cast<size_t>(r * 250 + i)] += 1; });
    other.join();
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].load(), 1);
        ASSERT_EQ(b[i].load(), 1);
    }
}

}  // namespace
