// The library's own worker threads for its hot loops (use them instead of OpenMP teams). Idle workers spin for a
// few microseconds and then sleep, whatever OMP_WAIT_POLICY says, so that a busy machine does not leave a
// preempted worker holding up spinning ones (the OpenMP default spins for milliseconds after every region). The
// thread count follows the OpenMP setting (omp_set_num_threads / OMP_NUM_THREADS), the one knob of the library.
//
// Results never depend on the thread count: callers split their work into pieces whose arithmetic does not
// depend on which thread runs them.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

// The number of threads a parallel loop started now would use (at least 1).
int parallel_threads();

// Runs body(ctx, i) for every i in [0, n), spread over up to `threads` threads (the calling thread takes part);
// returns when all are done. A call from inside a running loop, or while another thread's loop holds the
// workers, runs on the calling thread alone.
void parallel_for_raw(long n, int threads, void (*body)(void *ctx, long i), void *ctx);

using ParallelRaw = void (*)(long n, int threads, void (*body)(void *ctx, long i), void *ctx);

// f(i) for i in [0, n) through `raw` (one of the two raw loops); on one thread when n is below `min_items` or only
// one thread is set.
template <class F>
void parallel_for_through(ParallelRaw raw, long n, F &&f, long min_items) {
    if (n <= 0) return;
    const int threads = n >= min_items ? parallel_threads() : 1;
    if (threads <= 1 || n == 1) {
        for (long i = 0; i < n; ++i) f(i);
        return;
    }
    using Fn = std::remove_reference_t<F>;
    void *ctx = const_cast<void *>(static_cast<const void *>(&f));
    raw(n, threads, [](void *c, long i) { (*static_cast<Fn *>(c))(i); }, ctx);
}

// Items of one parallel_for loop that must follow earlier items of the same loop: each earlier item counts itself
// done with parallel_done(counter) when it has finished, and a later one calls parallel_wait(counter, count) before
// it starts. parallel_for hands out its items in order (to one thread or to several), so the items waited for are
// all held by running threads by then (not so by shares: no waiting there). The waiting thread polls, yielding its
// core now and then.
void parallel_done(std::atomic<long> &counter);
void parallel_wait(const std::atomic<long> &counter, long count);

// Convenience form: f(i) for i in [0, n); on one thread when n is below `min_items` or only one thread is set.
template <class F>
void parallel_for(long n, F &&f, long min_items = 2) {
    parallel_for_through(parallel_for_raw, n, std::forward<F>(f), min_items);
}

// Like parallel_for_raw, but item i goes first to the thread whose share of [0, n) holds it: the calling thread
// takes the first of `threads` equal consecutive shares, the pool's worker k the share k + 1, each in order; a thread
// done with its share then takes the items left in the others'. So neighbouring loops of the same shape give a
// thread the same part of their data (rows one layer writes, the next one reads) while every thread is on time.
void parallel_for_raw_by_shares(long n, int threads, void (*body)(void *ctx, long i), void *ctx);

// Convenience form of parallel_for_raw_by_shares, as parallel_for.
template <class F>
void parallel_for_by_shares(long n, F &&f, long min_items = 2) {
    parallel_for_through(parallel_for_raw_by_shares, n, std::forward<F>(f), min_items);
}

// How many loops have been handed to the worker threads since the process started (loops that ran on their
// caller alone are not counted): for benchmarks that weigh the pool's own cost.
long parallel_rounds();

// How many times a worker has stopped polling and gone to sleep since the process started: a loop that finds
// workers asleep pays their wake-up (tens of microseconds under a hypervisor) before they help.
long parallel_worker_sleeps();

// What one loop handed to the workers cost, for diagnosing a pass's time between and around its loops: times in
// nanoseconds on the steady clock; worker fields are -1 when no worker joined.
struct ParallelRoundTrace {
    long long call_ns = 0;         // the caller entered the loop
    long long first_start_ns = -1; // the first worker started on items
    long long last_start_ns = -1;  // the last worker started on items
    long long caller_done_ns = 0;  // the caller found no items left
    long long first_done_ns = -1;  // the first worker finished its items
    long long last_done_ns = -1;   // the last worker finished its items
    long long end_ns = 0;          // the caller returned
    int threads = 0;               // threads the loop asked for (the caller included)
    int asleep = 0;                // the pool's workers asleep when the loop started (they pay a wake-up)
    int joined = 0;                // workers that took part
    long items = 0;
};

// Records every loop handed to the workers into `trace` (up to `capacity` of them) until
// parallel_trace_stop(), which returns how many were recorded. For benchmarks: off otherwise.
void parallel_trace_start(ParallelRoundTrace *trace, long capacity);
long parallel_trace_stop();

// dst[i] = src[i] for i < n, in chunks over the threads when n is large (non-overlapping arrays).
void parallel_copy(float *dst, const float *src, long n);
