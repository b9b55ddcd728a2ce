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
        pending_.store(threads - 1, std::memory_order_relaxed);
        // The participant count travels in the same word as the loop's number, so that a worker waking late
        // reads the count of the loop it woke for. A participant cannot miss a loop: none ends without it.
        const std::uint64_t counter = (generation_.load(std::memory_order_relaxed) >> 16) + 1;
        generation_.store(counter << 16 | static_cast<std::uint64_t>(threads - 1), std::memory_order_release);
        generation_.notify_all();
        in_loop = true;
        work();
        in_loop = false;
        for (int spin = 0; pending_.load(std::memory_order_acquire) != 0; ++spin) {
            if (spin < kSpinRounds) {
                _mm_pause();
                continue;
            }
            const int left = pending_.load(std::memory_order_acquire);
            if (left != 0) pending_.wait(left, std::memory_order_acquire);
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
            // The worker starts from the present loop number, so it sees the loop about to be published even
            // when it starts running only after the publication.
            const std::uint64_t seen = generation_.load(std::memory_order_relaxed);
            workers_.emplace_back([this, index, seen] { worker(index, seen); });
            workers_.back().detach();
        }
    }

    void worker(int index, std::uint64_t seen) {
        in_loop = true;
        for (;;) {
            std::uint64_t now = seen;
            for (int spin = 0; now == seen; ++spin) {
                if (spin < kSpinRounds) {
                    _mm_pause();
                } else {
                    generation_.wait(seen, std::memory_order_acquire);
                }
                now = generation_.load(std::memory_order_acquire);
            }
            seen = now;
            if (index >= static_cast<int>(now & 0xffff)) continue;
            work();
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
        }
    }

    std::mutex busy_;
    std::vector<std::thread> workers_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> pending_{0};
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
