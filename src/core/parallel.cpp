// A small pool of worker threads: one loop at a time, items dealt out in small runs through an atomic counter,
// workers that spin for a bounded time and then sleep on a futex (std::atomic wait) until the next loop; a
// polling worker wakes the sleeping ones, so that the caller rarely makes that system call itself.
#include "core/parallel.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// How long the caller polls for the last workers of a loop before it sleeps.
constexpr int kSpinRounds = 2000;

// How long an idle worker keeps polling before it sleeps, by the clock (a pause lasts 10 to 150 cycles depending
// on the processor). Waking a sleeping worker costs tens of microseconds here (a futex wake and, in a virtual
// machine, an interrupt per worker), so the workers bridge the short gaps between the loops of a forward pass;
// bounded, so that an idle process burns nothing. On a machine loaded with other work, longer polling made the
// small detector's passes slower in the median (polling workers take the cores the others need): 50 us about 2%,
// 100 us about 9%, against 8% faster at 30 us.
constexpr auto kWorkerSpin = std::chrono::microseconds(30);
// After that, a worker keeps looking for the next loop between yields of its core for this much longer before it
// sleeps. In a forward pass the threads that run out of items first wait out the rest of the loop (tens of
// microseconds on the large layers) and the serial work before the next one, which together often pass the
// polling budget; a sleeping worker then joins the next loop 60-80 us late (its virtual processor was halted). A
// yield costs about a microsecond when the core has nothing else to run and hands it over when it has (another
// process, or one of our own workers that was preempted holding items), which spinning would not.
// Whole passes on 8 threads measured 1.04x-1.15x faster with this yielding than with sleeping at once (small and
// large detector, load about 7) and training steps 1.05x-1.1x at moments of low load; with six busy loops of other
// work on the 8 cores even (0.94x-1.03x), where a slow yield sends the thread to sleep at once.
constexpr auto kWorkerYield = std::chrono::microseconds(300);

// Every 32 pauses a spinning worker reads the clock (a few nanoseconds against about 400 for the pauses).
constexpr int kClockEvery = 32;

// A yield that kept the thread off its core this long means other threads wanted the core: on a loaded machine
// an idle thread of ours should sleep rather than keep taking turns with them.
constexpr auto kBusyCoreYield = std::chrono::microseconds(20);

// Yields the core; false when something else ran on it meanwhile.
bool yield_briefly() {
    const clock_type::time_point start = clock_type::now();
    std::this_thread::yield();
    return clock_type::now() - start < kBusyCoreYield;
}

thread_local bool in_loop = false;

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

// The loops being recorded (parallel_trace_start), null when none.
std::atomic<ParallelRoundTrace *> trace_buffer{nullptr};
std::atomic<long> trace_capacity{0};
std::atomic<long> trace_count{0};

// Workers with a slot of their own in a recorded loop's timings (later ones are not timed).
constexpr int kTracedWorkers = 64;
// A loop dealt by shares has at most this many (more threads share them round the ring).
constexpr int kMostShares = 64;

// The state word: loop number << 17 | open << 16 | participants. A worker joins a loop by counting itself in
// `active_` and then checking that the word still names that loop, open; the caller closes the loop (a new word)
// once every item has been handed out and then waits for `active_` to drain. So the caller never waits for a
// worker that has not yet woken: a late worker finds the loop closed and goes back to sleep.
class Pool {
  public:
    void run(long n, int threads, void (*body)(void *, long), void *ctx, bool by_shares = false) {
        if (in_loop) return serial(n, body, ctx);
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        if (!lock.owns_lock()) return serial(n, body, ctx);
        grow(threads - 1);
        rounds_.fetch_add(1, std::memory_order_relaxed);
        body_ = body;
        ctx_ = ctx;
        n_ = n;
        // Runs of several items per take when there are many: each take is an atomic add on a line every worker
        // writes (a hundred nanoseconds or more across cores). A run is an eighth of a thread's share of the items
        // still left, so runs shrink to single items towards the end of the loop, where a long last run would
        // leave the other threads idle. Fewer items go one at a time.
        run_share_ = 8L * threads;
        shrinking_ = n >= 2 * run_share_;
        next_.store(0, std::memory_order_relaxed);
        shares_ = by_shares ? std::min(threads, kMostShares) : 0;
        for (int k = 0; k < shares_; ++k) share_next_[k].value.store(share_begin(k), std::memory_order_relaxed);
        ParallelRoundTrace *const trace = begin_trace(n, threads);
        const std::uint64_t number = (state_.load(std::memory_order_relaxed) >> 17) + 1;
        const std::uint64_t open = number << 17 | 1u << 16 | static_cast<std::uint64_t>(threads - 1);
        // Waking sleeping workers is a system call (tens of microseconds under a hypervisor): when a worker is
        // polling, it sees the loop at once and makes that call while this thread starts on the items. A worker
        // that stops polling just now still sees the new word (its futex compares it), so someone always takes the
        // wake-up, and a sleeper that misses one only misses helping with this loop.
        wake_owed_.store(true);
        state_.store(open);
        if (polling_.load() == 0 && wake_owed_.exchange(false)) state_.notify_all();
        in_loop = true;
        work(0);
        in_loop = false;
        if (trace) trace->caller_done_ns = now_ns();
        state_.store(number << 17);
        // The caller too yields its core for a while before it sleeps: a caller asleep when the last worker
        // finishes returns only after a wake-up, which lies on the path of the whole pass.
        clock_type::time_point yield_until{};
        for (int spin = 0;; ++spin) {
            const int left = active_.load();
            if (left == 0) break;
            if (spin < kSpinRounds) {
                _mm_pause();
            } else if (spin == kSpinRounds || clock_type::now() < yield_until) {
                if (spin == kSpinRounds) yield_until = clock_type::now() + kWorkerYield;
                if (!yield_briefly()) yield_until = clock_type::time_point{};
            } else {
                active_.wait(left);
            }
        }
        if (trace) end_trace(*trace);
    }

    long rounds() const { return rounds_.load(std::memory_order_relaxed); }
    long sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

  private:
    ParallelRoundTrace *begin_trace(long n, int threads) {
        ParallelRoundTrace *const buffer = trace_buffer.load(std::memory_order_relaxed);
        const long capacity = trace_capacity.load(std::memory_order_relaxed);
        const long slot = buffer ? trace_count.load(std::memory_order_relaxed) : capacity;
        traced_ = slot < capacity;
        if (!traced_) return nullptr;
        trace_count.store(slot + 1, std::memory_order_relaxed);
        ParallelRoundTrace &t = buffer[slot];
        t = ParallelRoundTrace{};
        t.call_ns = now_ns();
        t.threads = threads;
        t.items = n;
        t.asleep = asleep_.load();
        std::fill(std::begin(started_), std::end(started_), -1LL);
        std::fill(std::begin(done_), std::end(done_), -1LL);
        return &t;
    }

    void end_trace(ParallelRoundTrace &t) {
        for (int w = 0; w < kTracedWorkers; ++w) {
            if (started_[w] < 0) continue;
            ++t.joined;
            t.first_start_ns = t.first_start_ns < 0 ? started_[w] : std::min(t.first_start_ns, started_[w]);
            t.last_start_ns = std::max(t.last_start_ns, started_[w]);
            t.first_done_ns = t.first_done_ns < 0 ? done_[w] : std::min(t.first_done_ns, done_[w]);
            t.last_done_ns = std::max(t.last_done_ns, done_[w]);
        }
        t.end_ns = now_ns();
    }

    static void serial(long n, void (*body)(void *, long), void *ctx) {
        for (long i = 0; i < n; ++i) body(ctx, i);
    }

    // Item k's first taker: share k's own thread (the caller 0, worker w share w + 1); then the others, the
    // following shares first.
    long share_begin(int k) const { return n_ * k / shares_; }

    void work_shares(int own) {
        for (int step = 0; step < shares_; ++step) {
            const int k = (own + step) % shares_;
            const long end = share_begin(k + 1);
            std::atomic<long> &next = share_next_[k].value;
            if (next.load(std::memory_order_relaxed) >= end) continue;
            for (long i = next.fetch_add(1, std::memory_order_relaxed); i < end;
                 i = next.fetch_add(1, std::memory_order_relaxed))
                body_(ctx_, i);
        }
    }

    // `own`: the calling thread's share (0 for the caller, worker w's w + 1) where the loop deals by shares.
    void work(int own) {
        if (shares_ > 0) return work_shares(own % shares_);
        const long n = n_;
        if (shrinking_) {
            // The run is sized from a look at the counter that may be stale by the time of the add; the add alone
            // decides which items this thread gets, so every item still runs once.
            const long share = run_share_;
            for (;;) {
                const long seen = next_.load(std::memory_order_relaxed);
                if (seen >= n) return;
                const long run = std::max(1L, (n - seen) / share);
                const long i = next_.fetch_add(run, std::memory_order_relaxed);
                if (i >= n) return;
                for (long k = i, end = std::min(n, i + run); k < end; ++k) body_(ctx_, k);
            }
        }
        for (long i = next_.fetch_add(1, std::memory_order_relaxed); i < n;
             i = next_.fetch_add(1, std::memory_order_relaxed))
            body_(ctx_, i);
    }

    // Waits until the state word differs from `seen` and names an open loop; returns the new word.
    std::uint64_t await_loop(std::uint64_t seen) {
        const clock_type::time_point until = clock_type::now() + kWorkerSpin;
        clock_type::time_point yield_until = until + kWorkerYield;
        bool pausing = true;
        polling_.fetch_add(1);
        std::uint64_t now = state_.load();
        for (int spin = 0; now == seen || !(now >> 16 & 1); ++spin) {
            if (pausing && (spin % kClockEvery != 0 || clock_type::now() < until)) {
                _mm_pause();
            } else if (clock_type::now() < yield_until) {
                pausing = false;
                if (!yield_briefly()) yield_until = clock_type::time_point{};
            } else {
                polling_.fetch_sub(1);
                sleeps_.fetch_add(1, std::memory_order_relaxed);
                asleep_.fetch_add(1, std::memory_order_relaxed);
                state_.wait(now);
                asleep_.fetch_sub(1, std::memory_order_relaxed);
                polling_.fetch_add(1);
            }
            now = state_.load();
        }
        polling_.fetch_sub(1);
        if (wake_owed_.load(std::memory_order_relaxed) && wake_owed_.exchange(false)) state_.notify_all();
        return now;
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
            const std::uint64_t now = await_loop(seen);
            seen = now;
            if (index >= static_cast<int>(now & 0xffff)) continue;
            active_.fetch_add(1);
            if (state_.load() == now) {
                const bool timed = traced_ && index < kTracedWorkers;
                if (timed) started_[index] = now_ns();
                work(index + 1);
                if (timed) done_[index] = now_ns();
            }
            if (active_.fetch_sub(1) == 1) active_.notify_one();
        }
    }

    // The words the workers poll, the one they take items from and the one they count themselves in lie on lines
    // of their own, so that taking an item does not pull the others' polled line away from them.
    alignas(64) std::atomic<std::uint64_t> state_{0};
    alignas(64) std::atomic<long> next_{0};
    alignas(64) std::atomic<int> active_{0};
    // Workers polling for a loop now, and whether the current loop's wake-up of sleeping workers is still to do
    // (read by every worker at every loop, written seldom: a line of its own).
    alignas(64) std::atomic<int> polling_{0};
    alignas(64) std::atomic<bool> wake_owed_{false};
    alignas(64) void (*body_)(void *, long) = nullptr;
    void *ctx_ = nullptr;
    long n_ = 0, run_share_ = 8;
    bool shrinking_ = false;
    // A loop dealt by shares: their count (0: one counter for all, next_) and each share's next item, a line each.
    int shares_ = 0;
    struct alignas(64) ShareCounter {
        std::atomic<long> value{0};
    };
    ShareCounter share_next_[kMostShares];
    std::mutex busy_;
    std::vector<std::thread> workers_;
    std::atomic<long> rounds_{0};
    // A recorded loop's per-worker start and finish times: written by the caller before it opens the loop and
    // read after the loop drains, by each worker in between.
    bool traced_ = false;
    long long started_[kTracedWorkers] = {};
    long long done_[kTracedWorkers] = {};
    // Written by a worker only when it goes to sleep: a line of its own all the same.
    alignas(64) std::atomic<long> sleeps_{0};
    std::atomic<int> asleep_{0};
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

namespace {
void run_loop(long n, int threads, void (*body)(void *ctx, long i), void *ctx, bool by_shares) {
    threads = static_cast<int>(std::min<long>({threads, n, 0xffff}));
    if (threads <= 1) {
        for (long i = 0; i < n; ++i) body(ctx, i);
        return;
    }
    pool().run(n, threads, body, ctx, by_shares);
}
}  // namespace

void parallel_for_raw(long n, int threads, void (*body)(void *ctx, long i), void *ctx) {
    run_loop(n, threads, body, ctx, false);
}

void parallel_for_raw_by_shares(long n, int threads, void (*body)(void *ctx, long i), void *ctx) {
    run_loop(n, threads, body, ctx, true);
}

void parallel_done(std::atomic<long> &counter) { counter.fetch_add(1, std::memory_order_release); }

void parallel_wait(const std::atomic<long> &counter, long count) {
    for (int spin = 1; counter.load(std::memory_order_acquire) < count; ++spin) {
        if (spin % 64 == 0) std::this_thread::yield();
        else _mm_pause();
    }
}

long parallel_rounds() { return pool().rounds(); }

long parallel_worker_sleeps() { return pool().sleeps(); }

void parallel_trace_start(ParallelRoundTrace *trace, long capacity) {
    trace_buffer.store(nullptr);
    trace_count.store(0);
    trace_capacity.store(trace ? capacity : 0);
    trace_buffer.store(trace);
}

long parallel_trace_stop() {
    trace_buffer.store(nullptr);
    const long recorded = trace_count.load();
    trace_capacity.store(0);
    return recorded;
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
