// The library's worker pool: every item once, nested and concurrent loops on their caller, the thread count
// taken from the OpenMP setting.
#include <gtest/gtest.h>
#include <omp.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace {

class Parallel : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override {
        omp_set_num_threads(saved_);
        set_parallel_lean_rounds(true);
    }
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

// Both ways of running a loop, at item counts around the runs of items one take hands out (a run is an eighth of
// a thread's share): the last, shorter run and counts just below and above a multiple of the run.
TEST_F(Parallel, EveryItemRunsOnceInRunsOfItems) {
    for (bool lean : {true, false}) {
        set_parallel_lean_rounds(lean);
        for (int threads : {2, 3, 8}) {
            omp_set_num_threads(threads);
            for (long n : {3L, 63L, 64L, 65L, 127L, 129L, 4099L}) {
                std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
                parallel_for(n, [&](long i) { hits[static_cast<size_t>(i)].fetch_add(1); });
                for (long i = 0; i < n; ++i)
                    ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << lean << " " << threads << " " << n << " " << i;
            }
        }
    }
}

// Idle workers poll only for a bounded time and then sleep: a process that stops starting loops burns no CPU
// (workers that never stopped polling would use seven cores for the whole wait).
TEST_F(Parallel, IdleWorkersStopPolling) {
    omp_set_num_threads(8);
    std::atomic<long> sum{0};
    for (int round = 0; round < 50; ++round) parallel_for(64, [&](long i) { sum += i; });
    ASSERT_EQ(sum.load(), 50L * 64 * 63 / 2);
    auto cpu_seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Seven workers polling 100 us each use under a millisecond; polling on would use 1.4 s.
    EXPECT_LT(cpu_seconds() - before, 0.1);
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
