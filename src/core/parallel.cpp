// A small pool of worker threads: one loop at a time, items dealt out one by one through an atomic counter,
// workers that spin briefly and then sleep on a futex (std::atomic wait) until the next loop.
#include "core/parallel.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How long an idle worker keeps polling before it sleeps: about the gap between two layers of a forward pass,
// so that consecutive loops do not pay a wake-up each, and short enough to cost nothing on a busy machine.
constexpr int kSpinRounds = 2000;

thread_local bool in_loop = false;

// The state word: loop number << 17 | open << 16 | participants. A worker joins a loop by counting itself in
// `active_` and then checking that the word still names that loop, open; the caller closes the loop (a new word)
// once every item has been handed out and then waits for `active_` to drain. So the caller never waits for a
// worker that has not yet woken: a late worker finds the loop closed and goes back to sleep.
class Pool {
  public:
    void run(long n, int threads, void (*body)(void *, long), void *ctx) {
        if (in_loop) return serial(n, body, ctx);
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        if (!lock.owns_lock()) return serial(n, body, ctx);
        grow(threads - 1);
        body_ = body;
        ctx_ = ctx;
        n_ = n;
        next_.store(0, std::memory_order_relaxed);
        const std::uint64_t number = (state_.load(std::memory_order_relaxed) >> 17) + 1;
        state_.store(number << 17 | 1u << 16 | static_cast<std::uint64_t>(threads - 1));
        state_.notify_all();
        in_loop = true;
        work();
        in_loop = false;
        state_.store(number << 17);
        for (int spin = 0;; ++spin) {
            const int left = active_.load();
            if (left == 0) break;
            if (spin < kSpinRounds) _mm_pause();
            else active_.wait(left);
        }
    }

  private:
    static void serial(long n, void (*body)(void *, long), void *ctx) {
        for (long i = 0; i < n; ++i) body(ctx, i);
    }

    void work() {
        for (long i = next_.fetch_add(1, std::memory_order_relaxed); i < n_;
             i = next_.fetch_add(1, std::memory_order_relaxed))
            body_(ctx_, i);
    }

    void grow(int wanted) {
        while (static_cast<int>(workers_.size()) < wanted) {
            const int index = static_cast<int>(workers_.size());
            workers_.emplace_back([this, index] { worker(index); });
            workers_.back().detach();
        }
    }

    void worker(int index) {
        in_loop = true;
        std::uint64_t seen = 0;
        for (;;) {
            std::uint64_t now = state_.load();
            for (int spin = 0; now == seen || !(now >> 16 & 1); ++spin) {
                if (spin < kSpinRounds) _mm_pause();
                else state_.wait(now);
                now = state_.load();
            }
            seen = now;
            if (index >= static_cast<int>(now & 0xffff)) continue;
            active_.fetch_add(1);
            if (state_.load() == now) work();
            if (active_.fetch_sub(1) == 1) active_.notify_one();
        }
    }

    std::mutex busy_;
    std::vector<std::thread> workers_;
    std::atomic<std::uint64_t> state_{0};
    std::atomic<int> active_{0};
    std::atomic<long> next_{0};
    void (*body_)(void *, long) = nullptr;
    void *ctx_ = nullptr;
    long n_ = 0;
};

// Never destroyed: the workers sleep in it until the process ends.
Pool &pool() {
    static Pool *p = new Pool;
    return *p;
}

}  // namespace

int parallel_threads() {
    if (in_loop || omp_in_parallel()) return 1;
    return std::max(1, omp_get_max_threads());
}

void parallel_for_raw(long n, int threads, void (*body)(void *ctx, long i), void *ctx) {
    threads = static_cast<int>(std::min<long>({threads, n, 0xffff}));
    if (threads <= 1) {
        for (long i = 0; i < n; ++i) body(ctx, i);
        return;
    }
    pool().run(n, threads, body, ctx);
}

void parallel_copy(float *dst, const float *src, long n) {
    constexpr long kChunk = 1L << 14;
    const long chunks = (n + kChunk - 1) / kChunk;
    parallel_for(
        chunks,
        [&](long c) {
            const long begin = c * kChunk, end = std::min(n, begin + kChunk);
            std::copy(src + begin, src + end, dst + begin);
        },
        4);
}
