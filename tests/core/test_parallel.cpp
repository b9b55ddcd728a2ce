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
namespace qxt_core_test_parallel {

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

// Item counts around the runs of items one take hands out (an eighth of a thread's share of the items left, single
// items below two runs a thread): the last, shorter run and counts just below and above a multiple of the run.
TEST_F(Parallel, EveryItemRunsOnceInRunsOfItems) {
    for (int threads : {2, 3, 8}) {
        omp_set_num_threads(threads);
        for (long n : {3L, 31L, 32L, 33L, 63L, 64L, 65L, 127L, 129L, 4099L, 100003L}) {
            std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
            parallel_for(n, [&](long i) { hits[static_cast<size_t>(i)].fetch_add(1); });
            for (long i = 0; i < n; ++i)
                ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << threads << " " << n << " " << i;
        }
    }
}

// Later items that wait for the first ones of the same loop: they find every one of those finished, and the loop
// ends (the items waited for are all held by running threads first), whether the loop hands out items one at a
// time or in runs, on one thread or several.
TEST_F(Parallel, LaterItemsWaitForTheFirstOnes) {
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        for (long first : {1L, 8L, 100L}) {
            for (long n : {first + 1, first + 40, first + 2000}) {
                std::vector<std::atomic<int>> done(static_cast<size_t>(first));
                std::atomic<long> counter{0};
                std::atomic<long> early{0};
                parallel_for(n, [&](long i) {
                    if (i < first) {
                        // Slower first items, so that a waiting item would see them unfinished without the wait.
                        std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 200 : 20));
                        done[static_cast<size_t>(i)].store(1);
                        parallel_done(counter);
                        return;
                    }
                    parallel_wait(counter, first);
                    for (long k = 0; k < first; ++k)
                        if (!done[static_cast<size_t>(k)].load()) early.fetch_add(1);
                });
                EXPECT_EQ(early.load(), 0) << threads << " threads, " << first << " of " << n;
                EXPECT_EQ(counter.load(), first);
            }
        }
    }
}

// Loops dealt by shares, at counts below, at and above the thread count and with ragged
// shares, each between two loops dealt from one counter (a share's counter left from the loop before must not
// leak into the next); and from inside a running loop, on its caller.
TEST_F(Parallel, EveryItemRunsOnceDealtByShares) {
    for (int threads : {2, 3, 8}) {
        omp_set_num_threads(threads);
        for (long n : {1L, 2L, 7L, 8L, 9L, 35L, 1000L}) {
            for (int loop = 0; loop < 3; ++loop) {
                std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
                auto hit = [&](long i) { hits[static_cast<size_t>(i)].fetch_add(1); };
                if (loop == 1) parallel_for_by_shares(n, hit);
                else parallel_for(n, hit);
                for (long i = 0; i < n; ++i)
                    ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1)
                        << threads << " " << n << " loop " << loop << " item " << i;
            }
        }
    }
    omp_set_num_threads(8);
    std::atomic<long> inner_items{0};
    parallel_for(8, [&](long) {
        const std::thread::id outer = std::this_thread::get_id();
        parallel_for_by_shares(16, [&](long) {
            EXPECT_EQ(std::this_thread::get_id(), outer);
            inner_items.fetch_add(1);
        });
    });
    EXPECT_EQ(inner_items.load(), 8 * 16);
}

// Idle workers poll and yield only for a bounded time and then sleep: a process that stops starting
// loops burns no CPU (workers that never stopped polling would use seven cores for the whole wait).
TEST_F(Parallel, IdleWorkersStopPolling) {
    omp_set_num_threads(8);
    auto cpu_seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    };
    std::atomic<long> sum{0};
    for (int round = 0; round < 50; ++round) parallel_for(64, [&](long i) { sum += i; });
    ASSERT_EQ(sum.load(), 50L * 64 * 63 / 2);
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Seven workers polling 30 us and yielding 300 us each use a few milliseconds; polling on would use 1.4 s.
    EXPECT_LT(cpu_seconds() - before, 0.1);
}

// The count of workers that stopped polling moves when the pool goes idle (the benchmarks read it per pass to
// weigh the wake-ups a pass pays). A try in which the caller itself was held up past the workers' polling window
// sees them asleep before it reads the count: a few tries.
TEST_F(Parallel, WorkersFallingAsleepAreCounted) {
    omp_set_num_threads(4);
    long slept = 0;
    for (int attempt = 0; attempt < 5 && slept == 0; ++attempt) {
        std::atomic<long> sum{0};
        parallel_for(64, [&](long i) { sum += i; });
        const long before = parallel_worker_sleeps();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slept = parallel_worker_sleeps() - before;
    }
    EXPECT_GT(slept, 0);
}

// Runs a loop of `threads` items in which each item waits (up to a time limit) until every thread of the loop has
// one, then keeps its thread `stagger(item)` microseconds longer; returns how many items saw all threads come.
template <class Stagger>
int loop_with_all_threads(int threads, Stagger stagger) {
    std::atomic<int> arrived{0}, complete{0};
    parallel_for(threads, [&](long i) {
        const int order = arrived.fetch_add(1);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived.load() < threads && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        if (arrived.load() == threads) complete.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(stagger(order, i));
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    return complete.load();
}

// Every worker comes to a loop however long the pool was idle before it: all polling, all asleep, or some of each
// (workers that finished the previous loop at different times; a polling one then wakes the sleeping ones). A
// worker whose wake-up was lost leaves the others waiting until the time limit. Idle times below, within and past
// the polling and yielding time.
TEST_F(Parallel, AllThreadsComeAfterAnyIdleTime) {
    for (int threads : {3, 8}) {
        omp_set_num_threads(threads);
        for (int idle_us : {0, 40, 90, 110, 150, 400, 3000})
            for (int repeat = 0; repeat < 3; ++repeat) {
                // The threads leave the first loop 30 us apart, so they stop polling at different times.
                loop_with_all_threads(threads, [](int order, long) { return 30 * order; });
                std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
                EXPECT_EQ(loop_with_all_threads(threads, [](int, long) { return 0; }), threads)
                    << threads << " threads after " << idle_us << " us idle";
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

// A recorded loop's times come in their order (the caller's call, the workers' starts and finishes, the caller's
// return), the workers counted are the ones that ran items, and loops on one thread or past the capacity are not
// recorded. A worker that writes its times into the wrong loop's slots, or a count taken before the loop drains,
// breaks the order.
TEST_F(Parallel, TraceRecordsEveryLoopInOrder) {
    omp_set_num_threads(4);
    std::vector<ParallelRoundTrace> trace(6);
    parallel_trace_start(trace.data(), static_cast<long>(trace.size()));
    for (int round = 0; round < 8; ++round) {
        // Every item waits (up to a limit) until two threads hold one, so at least one worker takes part.
        std::atomic<int> arrived{0};
        parallel_for(4, [&](long) {
            arrived.fetch_add(1);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (arrived.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        });
    }
    parallel_for(1, [](long) {});
    const long recorded = parallel_trace_stop();
    ASSERT_EQ(recorded, 6);
    for (const ParallelRoundTrace &t : trace) {
        EXPECT_EQ(t.threads, 4);
        EXPECT_EQ(t.items, 4);
        EXPECT_GE(t.asleep, 0);
        EXPECT_GE(t.joined, 1);
        EXPECT_LE(t.joined, 3);
        EXPECT_LE(t.call_ns, t.first_start_ns);
        EXPECT_LE(t.first_start_ns, t.last_start_ns);
        EXPECT_LE(t.first_start_ns, t.first_done_ns);
        EXPECT_LE(t.first_done_ns, t.last_done_ns);
        EXPECT_LE(t.call_ns, t.caller_done_ns);
        EXPECT_LE(t.caller_done_ns, t.end_ns);
        EXPECT_LE(t.last_done_ns, t.end_ns);
    }
    // Stopped: further loops leave the buffer alone.
    trace[0].items = -7;
    parallel_for(4, [](long) {});
    EXPECT_EQ(trace[0].items, -7);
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

}  // namespace qxt_core_test_parallel
}  // namespace
