// Kernel execution on the CPU: a thread pool over the blocks of a grid, and inside a block either a plain loop
// over the threads or one fiber per thread, switched at barriers and warp operations so that no thread passes
// a barrier before all of its block (or warp) reached it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gpu/host/checks.h"
#include "gpu/host/fiber.h"
#include "gpu/host/internal.h"
#include "gpu/host/race.h"
#include "gpu/host/testing.h"

namespace gpu_host {

QX_CONTEXT_TLS ThreadContext context{};

namespace {

// ---- How a kernel's threads are run, learned per kernel: the first launch runs fibers and notes whether any
// thread used a barrier or a warp operation; later launches of a kernel that did not run as a plain loop.
enum class Mode { unknown, loop, fibers };
std::mutex mode_mutex;
std::unordered_map<const void *, Mode> kernel_modes;

Mode mode_of(const void *kernel) {
    std::lock_guard<std::mutex> lock(mode_mutex);
    auto it = kernel_modes.find(kernel);
    return it == kernel_modes.end() ? Mode::unknown : it->second;
}
void learn_mode(const void *kernel, Mode mode) {
    std::lock_guard<std::mutex> lock(mode_mutex);
    Mode &m = kernel_modes[kernel];
    if (m != Mode::fibers) m = mode;
}

// ---- Fibers.
enum class FiberState { runnable, block_wait, warp_wait, done };

struct Fiber {
    FiberContext context;
    uint3 index;
    FiberState state;
    unsigned wait_generation;
    char *stack;
    std::size_t stack_size;
};

// A warp's synchronisations: each waiting lane with the mask it gave. The lanes of a mask go on together once
// all of its live lanes wait with that same mask, so disjoint groups of a warp (partial masks) synchronise
// independently, whatever order their lanes arrive in.
struct WarpState {
    std::uint64_t slots[32];
    unsigned live_mask;
    unsigned waiting;
    unsigned lane_masks[32];
    unsigned lane_generation[32];
    unsigned generation;  // any release of the warp (the race check's ordering of its accesses)
};

// Releases the lanes of `mask` when all of them wait with it; true when it did.
bool release_warp_group(WarpState &w, unsigned mask) {
    const unsigned members = mask & w.live_mask;
    if (members == 0 || (w.waiting & members) != members) return false;
    for (unsigned l = 0; l < 32; ++l)
        if ((members >> l & 1u) && w.lane_masks[l] != mask) return false;
    for (unsigned l = 0; l < 32; ++l)
        if (members >> l & 1u) ++w.lane_generation[l];
    w.waiting &= ~members;
    ++w.generation;
    return true;
}


struct BlockRun {
    const KernelBody *body;
    std::vector<Fiber> fibers;
    std::vector<WarpState> warps;
    FiberContext scheduler;
    int current;
    int live;
    int block_arrived;
    unsigned block_generation;
    void *scheduler_fake_stack;
    const void *scheduler_stack_bottom;
    std::size_t scheduler_stack_size;
};

thread_local BlockRun *current_block = nullptr;
thread_local bool sync_seen = false;

thread_local ThreadPlan thread_plan;

unsigned flat_thread(const uint3 &t) {
    return t.x + blockDim.x * (t.y + blockDim.y * t.z);
}

void switch_to_scheduler(BlockRun &run, bool finishing) {
    Fiber &f = run.fibers[static_cast<std::size_t>(run.current)];
#if QX_FIBER_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(finishing ? nullptr : &fake, run.scheduler_stack_bottom, run.scheduler_stack_size);
    switch_context(f.context, run.scheduler);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    (void)finishing;
    switch_context(f.context, run.scheduler);
#endif
}

void release_barriers(BlockRun &run) {
    if (run.block_arrived > 0 && run.block_arrived == run.live) {
        run.block_arrived = 0;
        ++run.block_generation;
        race_next_interval();
    }
    for (WarpState &w : run.warps)
        for (unsigned l = 0; l < 32; ++l)
            if (w.waiting >> l & 1u) release_warp_group(w, w.lane_masks[l]);
}

void fiber_entry() {
    BlockRun &run = *current_block;
#if QX_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &run.scheduler_stack_bottom, &run.scheduler_stack_size);
#endif
    run.body->run_thread();
    Fiber &f = run.fibers[static_cast<std::size_t>(run.current)];
    f.state = FiberState::done;
    --run.live;
    unsigned flat = flat_thread(f.index);
    run.warps[flat / 32].live_mask &= ~(1u << (flat % 32));
    release_barriers(run);
    switch_to_scheduler(run, true);
    host_fatal("a finished fiber was resumed");
}

void resume(BlockRun &run, int i) {
    Fiber &f = run.fibers[static_cast<std::size_t>(i)];
    run.current = i;
    context.thread_idx = f.index;
    race_set_thread(static_cast<unsigned>(i), &run.warps[static_cast<std::size_t>(i) / 32].generation);
#if QX_FIBER_ASAN
    void *fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.stack, f.stack_size);
    switch_context(run.scheduler, f.context);
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    switch_context(run.scheduler, f.context);
#endif
}

void run_block_fibers(const KernelBody &body, unsigned threads) {
    BlockRun run{};
    run.body = &body;
    run.fibers.resize(threads);
    run.warps.resize((threads + 31) / 32);
    for (unsigned w = 0; w < run.warps.size(); ++w) {
        unsigned lanes = std::min(32u, threads - 32 * w);
        run.warps[w].live_mask = lanes == 32 ? 0xffffffffu : ((1u << lanes) - 1);
    }
    run.live = static_cast<int>(threads);
    for (unsigned t = 0; t < threads; ++t) {
        Fiber &f = run.fibers[t];
        f.index = uint3{t % blockDim.x, (t / blockDim.x) % blockDim.y, t / (blockDim.x * blockDim.y)};
        f.state = FiberState::runnable;
        f.stack = fiber_stack(t, &f.stack_size);
#if QX_FIBER_ASAN
        // Frames of the fibers that last used this stack never returned; their poison must not linger.
        ASAN_UNPOISON_MEMORY_REGION(f.stack, f.stack_size);
#endif
        make_context(f.context, f.stack, f.stack_size, fiber_entry);
    }
    adopt_current(run.scheduler);
    BlockRun *saved = current_block;
    current_block = &run;
    while (run.live > 0) {
        bool progressed = false;
        for (unsigned k = 0; k < threads; ++k) {
            const unsigned t = thread_plan.at(k);
            Fiber &f = run.fibers[t];
            bool ready = false;
            switch (f.state) {
                case FiberState::runnable: ready = true; break;
                case FiberState::block_wait: ready = f.wait_generation != run.block_generation; break;
                case FiberState::warp_wait:
                    ready = f.wait_generation != run.warps[t / 32].lane_generation[t % 32];
                    break;
                case FiberState::done: break;
            }
            if (!ready) continue;
            f.state = FiberState::runnable;
            resume(run, static_cast<int>(t));
            progressed = true;
        }
        if (!progressed) host_fatal("deadlock: threads of a block wait at different barriers");
        thread_plan.next_round();
    }
    for (Fiber &f : run.fibers) drop_context(f.context);
    current_block = saved;
}

// Called by every barrier or warp operation: outside fibers only a one-thread block can go on.
BlockRun *fiber_block_or_single() {
    sync_seen = true;
    if (current_block) return current_block;
    if (blockDim.x * blockDim.y * blockDim.z == 1) return nullptr;
    host_fatal("a kernel reached a barrier or warp operation that its first block did not reach; "
               "it cannot run as a plain loop (start it with QX_USES_BARRIERS())");
}

void wait_warp(BlockRun &run, unsigned mask) {
    Fiber &f = run.fibers[static_cast<std::size_t>(run.current)];
    unsigned flat = flat_thread(f.index);
    WarpState &w = run.warps[flat / 32];
    const unsigned lane = flat % 32;
    w.waiting |= 1u << lane;
    w.lane_masks[lane] = mask;
    const unsigned before = w.lane_generation[lane];
    if (release_warp_group(w, mask) && w.lane_generation[lane] != before) return;
    f.state = FiberState::warp_wait;
    f.wait_generation = w.lane_generation[lane];
    switch_to_scheduler(run, false);
}

// ---- Thread pool over blocks.
struct Job {
    const void *kernel;
    dim3 grid, block;
    std::size_t shared;
    const KernelBody *body;
    Mode mode;
    unsigned long long total;
    std::atomic<unsigned long long> next{0};
    std::atomic<unsigned long long> done{0};
    std::atomic<bool> used_sync{false};
    ThreadOrder order;
    unsigned seed;
    bool race_check;
    unsigned __int128 block_step;  // blocks run in the order (step * b + offset) mod total
    unsigned long long block_offset;
    std::atomic<bool> race_found{false};
    std::string race_report;  // the first race, written by the block that set race_found
    std::atomic<unsigned> references{1};  // the launcher's; a pool queue entry and each worker in it hold one
    std::mutex m;
    std::condition_variable finished;
};

void retain(Job *job) { job->references.fetch_add(1, std::memory_order_relaxed); }
void release(Job *job) {
    if (job->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete job;
}

void note_block_race(Job &job, const char *message) {
    bool expected = false;
    if (!job.race_found.compare_exchange_strong(expected, true)) return;
    char text[512];
    std::snprintf(text, sizeof text, "block (%u, %u, %u): %s", context.block_idx.x, context.block_idx.y,
                  context.block_idx.z, message);
    job.race_report = text;
}

void run_threads_in_plan(Job &job, unsigned threads, bool checked) {
    const dim3 d = job.block;
    for (unsigned k = 0; k < threads; ++k) {
        unsigned t = thread_plan.at(k);
        context.thread_idx = uint3{t % d.x, (t / d.x) % d.y, t / (d.x * d.y)};
        if (checked) race_set_thread(t, nullptr);
        job.body->run_thread();
    }
}

void run_block(Job &job, unsigned long long sequence) {
    const unsigned long long b =
        static_cast<unsigned long long>((job.block_step * sequence + job.block_offset) % job.total);
    context.grid_dim = job.grid;
    context.block_dim = job.block;
    context.block_idx = uint3{static_cast<unsigned>(b % job.grid.x), static_cast<unsigned>((b / job.grid.x) % job.grid.y),
                              static_cast<unsigned>(b / (static_cast<unsigned long long>(job.grid.x) * job.grid.y))};
    unsigned threads = job.block.x * job.block.y * job.block.z;
    const bool strict = job.order != ThreadOrder::forward || job.race_check;
    arena_begin_block(job.shared, strict);
    thread_plan.start(job.order, job.seed, b, threads);
    // The check costs two signals per shared access: it watches the first and the last block of a grid.
    const bool checked = job.race_check && (b == 0 || b + 1 == job.total);
    if (checked) race_begin_block(threads);
    sync_seen = false;
    if (job.mode == Mode::loop && (strict || checked)) {
        run_threads_in_plan(job, threads, checked);
    } else if (job.mode == Mode::loop) {
        // Nested loops rather than dividing a flat index: the divisions would cost more than a small kernel.
        for (unsigned z = 0; z < job.block.z; ++z)
            for (unsigned y = 0; y < job.block.y; ++y)
                for (unsigned x = 0; x < job.block.x; ++x) {
                    context.thread_idx = uint3{x, y, z};
                    job.body->run_thread();
                }
    } else {
        run_block_fibers(*job.body, threads);
    }
    if (checked) {
        char message[400];
        if (race_end_block(message, sizeof message)) note_block_race(job, message);
    }
    if (sync_seen) job.used_sync.store(true, std::memory_order_relaxed);
}

// Takes one block of the job and runs it; false when none was left.
bool work_one(Job &job) {
    unsigned long long b = job.next.fetch_add(1);
    if (b >= job.total) return false;
    run_block(job, b);
    if (job.done.fetch_add(1) + 1 == job.total) {
        std::lock_guard<std::mutex> lock(job.m);
        job.finished.notify_all();
    }
    return true;
}

// Takes blocks of the job until none is left; returns after finishing the ones it took.
void work_on(Job &job) {
    while (work_one(job)) {
    }
}

// Workers share a job's blocks with the thread that launched it. A worker holds a reference to the job, so
// the launcher returns as soon as the last block is done, without waiting for workers that woke too late
// to find one.
class Pool {
public:
    Pool() : workers_(std::max(1u, std::min(8u, std::thread::hardware_concurrency())) - 1) {
        for (unsigned i = 0; i < workers_; ++i) std::thread([this] { loop(); }).detach();
    }
    // Workers live until the process ends: a pool torn down by static destructors could race with kernels
    // still launched from other static destructors.
    void run(Job *job) {
        {
            std::lock_guard<std::mutex> lock(m_);
            retain(job);
            jobs_.push_back(job);
        }
        // Only as many workers as there are blocks beyond the one the launcher takes itself.
        unsigned long long left = job->total - std::min(job->total, job->next.load());
        unsigned long long wake = std::min<unsigned long long>(workers_, left > 0 ? left - 1 : 0);
        for (unsigned long long i = 0; i < wake; ++i) wake_.notify_one();
        work_on(*job);
        {
            std::lock_guard<std::mutex> lock(m_);
            auto it = std::find(jobs_.begin(), jobs_.end(), job);
            if (it != jobs_.end()) {
                jobs_.erase(it);
                release(job);
            }
        }
        std::unique_lock<std::mutex> lock(job->m);
        job->finished.wait(lock, [&] { return job->done.load() == job->total; });
    }

private:
    void loop() {
        for (;;) {
            Job *job = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_);
                wake_.wait(lock, [&] {
                    while (!jobs_.empty() && jobs_.front()->next.load() >= jobs_.front()->total) {
                        release(jobs_.front());
                        jobs_.pop_front();
                    }
                    return !jobs_.empty();
                });
                job = jobs_.front();
                retain(job);
            }
            work_on(*job);
            release(job);
        }
    }
    unsigned workers_;
    std::mutex m_;
    std::condition_variable wake_;
    std::deque<Job *> jobs_;
};

Pool &pool() {
    static Pool *p = new Pool();
    return *p;
}

std::atomic<unsigned long long> kernel_count{0};
// Work below this much runs on the launching thread (about what waking the pool's workers costs).
constexpr unsigned long long inline_budget_ns = 20000;

}  // namespace

void count_kernel_run() { kernel_count.fetch_add(1, std::memory_order_relaxed); }
unsigned long long kernels_run() { return kernel_count.load(); }

void run_grid(const void *kernel, dim3 grid, dim3 block, std::size_t shared, const KernelBody &body) {
    count_kernel_run();
    Job *job = new Job();
    job->kernel = kernel;
    job->grid = grid;
    job->block = block;
    job->shared = shared;
    job->body = &body;
    job->total = static_cast<unsigned long long>(grid.x) * grid.y * grid.z;
    const CheckSettings checks = current_checks();
    job->order = checks.order;
    job->seed = checks.seed;
    job->race_check = checks.race_check && take_check_budget(kernel);
    const BlockOrder blocks = plan_block_order(checks.order, checks.seed, job->total);
    job->block_step = blocks.step;
    job->block_offset = blocks.offset;
    Mode known = mode_of(kernel);
    job->mode = known == Mode::loop ? Mode::loop : Mode::fibers;
    ThreadContext saved = context;
    if (known == Mode::unknown) {
        // A kernel not seen before: its first block runs as fibers and shows whether the kernel needs them;
        // the other blocks then run the cheaper way when it does not.
        run_block(*job, 0);
        job->next.store(1);
        job->done.store(1);
        job->mode = job->used_sync.load() ? Mode::fibers : Mode::loop;
        learn_mode(kernel, job->mode);
    }
    if (job->total - job->next.load() >= 2) {
        // Handing blocks to the pool costs some microseconds (waking workers): a grid whose blocks are few and
        // short runs faster on this thread alone. One block, timed, tells which.
        auto start = std::chrono::steady_clock::now();
        work_one(*job);
        auto block_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        unsigned long long left = job->total - std::min(job->total, job->next.load());
        if (static_cast<unsigned long long>(block_ns.count()) * left < inline_budget_ns)
            work_on(*job);
        else
            pool().run(job);
    } else {
        work_on(*job);
    }
    if (job->race_found.load()) report_race(kernel, job->race_report);
    release(job);
    context = saved;
}

void *dynamic_shared() { return arena_dynamic(); }

void note_barrier_use() { (void)fiber_block_or_single(); }

unsigned lane_id() { return flat_thread(threadIdx) % 32; }

void sync_block() {
    BlockRun *run = fiber_block_or_single();
    if (!run) return;
    Fiber &f = run->fibers[static_cast<std::size_t>(run->current)];
    ++run->block_arrived;
    if (run->block_arrived == run->live) {
        run->block_arrived = 0;
        ++run->block_generation;
        race_next_interval();
        return;
    }
    f.state = FiberState::block_wait;
    f.wait_generation = run->block_generation;
    switch_to_scheduler(*run, false);
}

void sync_warp(unsigned mask) {
    BlockRun *run = fiber_block_or_single();
    if (run) wait_warp(*run, mask);
}

std::uint64_t warp_exchange(unsigned mask, std::uint64_t mine, int source) {
    BlockRun *run = fiber_block_or_single();
    if (!run) return mine;
    unsigned flat = flat_thread(threadIdx);
    WarpState &w = run->warps[flat / 32];
    w.slots[flat % 32] = mine;
    wait_warp(*run, mask);
    std::uint64_t value = w.slots[static_cast<unsigned>(source) % 32];
    wait_warp(*run, mask);
    return value;
}

unsigned warp_ballot(unsigned mask, bool predicate) {
    BlockRun *run = fiber_block_or_single();
    if (!run) return predicate ? (mask & 1u) : 0u;
    unsigned flat = flat_thread(threadIdx);
    WarpState &w = run->warps[flat / 32];
    w.slots[flat % 32] = predicate ? 1 : 0;
    wait_warp(*run, mask);
    unsigned bits = 0;
    unsigned members = w.lane_masks[flat % 32] & w.live_mask;
    for (unsigned l = 0; l < 32; ++l)
        if ((members >> l & 1u) && w.slots[l]) bits |= 1u << l;
    wait_warp(*run, mask);
    return bits;
}

}  // namespace gpu_host
