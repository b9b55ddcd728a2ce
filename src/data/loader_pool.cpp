// The loader threads: one thread per batch splits the job over a pool of permanent loader threads and joins
// their parts; single jobs can also run on a thread of their own.
//
// The batch thread writes a part's job into the thread's slot (under the slot mutex) before raising the thread's
// run flag, and the pool thread lowers it only after the part is complete. Both sides wait for a flag on a
// condition, woken by the side that changes it, and look at the flag again at least every 5 ms: a wait ends as
// soon as its flag changes, instead of at the next 5 ms poll. (With polling alone a batch became visible only on
// the batch thread's 5 ms ticks, so a trainer whose step takes 7 ms often waited until the tick at 10 ms.)
// One batch mutex serialises whole batches and the stopping of the pool, so that no two callers ever share the
// slots, and a pool is only ever replaced (never resized in place) while none of its threads is loading.
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/http_stream.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data_batch.h"
#include "data/loader_pool.h"
#include "data/loaders.h"

namespace {

struct loader_pool {
    int size = 0;
    std::vector<std::thread> threads;
    std::unique_ptr<std::atomic<int>[]> run;  // 1: a job waits in the slot or is loading; 0: idle, part complete
    std::vector<load_args> slots;
    std::atomic<int> exit{0};
    // The wake-ups: pool threads wait on work_raised for their run flag (or the exit flag), the batch thread on
    // part_done for a run flag to fall. They belong to the pool, not to the process's statics: a condition is
    // destroyed only after its waiters are joined (a process that ends with the pool running, or a forked child
    // without its threads, would otherwise wait at exit for waiters that never leave).
    std::mutex wake_mutex;
    std::condition_variable work_raised, part_done;
};

std::mutex batch_mutex;  // held through a whole batch, and while the pool stops
std::mutex slot_mutex;   // guards the job slots
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Wakes the waiters of one of the pool's conditions. Flags change outside the wake mutex; the changing side takes
// it once before notifying, so that a waiter that has just found its flag unchanged is already waiting when the
// notice comes.
void notify_waiters(loader_pool *p, std::condition_variable &cv) {
    { std::lock_guard<std::mutex> lock(p->wake_mutex); }
    cv.notify_all();
}
loader_pool *pool = nullptr;  // guarded by batch_mutex
std::atomic<void (*)(const load_args &)> job_probe{nullptr};

[[noreturn]] void thread_creation_failed() { QX_FATAL("Thread creation failed"); }

// A loader that runs out of memory in a container or string of its own ends through the fatal path with its
// message, as the checked allocations do, instead of terminating the process from a thread without one.
template <typename F>
void with_reported_failures(F &&f) {
    try {
        f();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        QX_FATAL("Out of memory while loading a batch");
    }
}

void run_thread_loop(loader_pool *p, int i) {
    // Every pool thread gets its own 15-bit sequence; loaders that draw from it must not repeat each other.
    qx_srand(random_u32_strong());
    // The parts already load in parallel: each thread's picture operations share the processors with the other
    // parts instead of each starting a team as large as the machine.
    omp_set_num_threads(std::max(1, omp_get_num_procs() / p->size));
    while (!p->exit.load()) {
        if (!p->run[i].load()) {
            std::unique_lock<std::mutex> lock(p->wake_mutex);
            p->work_raised.wait_for(lock, kPollInterval, [&] { return p->run[i].load() || p->exit.load(); });
            continue;
        }
        auto *job = xcalloc_t(load_args, 1);
        {
            std::lock_guard<std::mutex> lock(slot_mutex);
            *job = p->slots[i];
        }
        if (auto probe = job_probe.load()) probe(*job);
        with_reported_failures([&] { load_thread(job); });
        p->run[i].store(0);
        notify_waiters(p, p->part_done);
    }
}

loader_pool *start_pool(int size) {
    auto *p = new loader_pool;
    p->size = size;
    p->run = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) p->run[i].store(0);
    p->slots.resize(static_cast<std::size_t>(size));
    std::fprintf(stderr, " Create %d permanent cpu-threads \n", size);
    try {
        for (int i = 0; i < size; ++i) p->threads.emplace_back(run_thread_loop, p, i);
    } catch (const std::system_error &e) {
        errno = e.code().value();
        thread_creation_failed();
    }
    return p;
}

// Stops and joins every thread of the pool and releases it; the batch mutex is held and no part is loading.
void stop_pool() {
    if (!pool) return;
    pool->exit.store(1);
    notify_waiters(pool, pool->work_raised);
    for (std::thread &t : pool->threads) t.join();
    delete pool;
    pool = nullptr;
}

// A pool of at least `size` threads. A call that asks for more threads than the pool has gets a new, larger pool
// (one augmentation set per part is kept that way); the old one is idle while the batch mutex is held.
void ensure_pool(int size) {
    if (pool && pool->size >= size) return;
    stop_pool();
    pool = start_pool(size);
}

// Loader threads a batch may use whatever the processor count: pictures are read from files as well as decoded.
constexpr int kLoaderThreadsAnyMachine = 8;

// The parts a batch is split into: as asked, but no more than it has images or the machine can keep busy (each
// pool thread reserves its stack and allocator arenas, and a trainer asks for 64). Sequences (tracking) and
// contrastive pairs keep the split they ask for.
int loader_parts(const load_args &args) {
    const int asked = args.threads > 0 ? args.threads : 1;
    if (args.track || args.contrastive) return asked;
    const int usable = std::max(omp_get_num_procs(), kLoaderThreadsAnyMachine);
    return std::max(1, std::min({asked, std::max(args.n, 1), usable}));
}

void load_batch(load_args args) {
    const int t = loader_parts(args);
    data *out = args.d;
    int total = args.n;
    std::vector<data> parts(static_cast<std::size_t>(t));

    std::lock_guard<std::mutex> batch(batch_mutex);
    ensure_pool(t);
    for (int i = 0; i < t; ++i) {
        args.d = &parts[i];
        args.n = static_cast<int>(static_cast<long long>(i + 1) * total / t - static_cast<long long>(i) * total / t);
        {
            std::lock_guard<std::mutex> lock(slot_mutex);
            pool->slots[i] = args;
        }
        pool->run[i].store(1);
    }
    notify_waiters(pool, pool->work_raised);
    for (int i = 0; i < t; ++i) {
        std::unique_lock<std::mutex> lock(pool->wake_mutex);
        while (pool->run[i].load()) pool->part_done.wait_for(lock, kPollInterval);
    }

    *out = concat_data_array(parts.data(), t);
    out->shallow = 0;  // the joined record owns every row from now on
    for (data &part : parts) {
        part.shallow = 1;
        free_data(part);
    }
}

void *load_threads(void *ptr) {
    load_args args = *static_cast<load_args *>(ptr);
    std::free(ptr);
    with_reported_failures([&] { load_batch(args); });
    return nullptr;
}

pthread_t start_thread(void *(*routine)(void *), const load_args &args) {
    refuse_unrunnable_job(args);
    auto *job = xcalloc_t(load_args, 1);
    *job = args;
    pthread_t thread;
    if (int status = pthread_create(&thread, nullptr, routine, job)) {
        errno = status;  // pthread_create returns its reason instead of setting it
        thread_creation_failed();
    }
    return thread;
}

}  // namespace

extern "C" pthread_t load_data(load_args args) { return start_thread(load_threads, args); }

extern "C" pthread_t load_data_in_thread(load_args args) { return start_thread(load_thread, args); }

extern "C" void free_load_threads(load_args args) {
    (void)args;
    std::lock_guard<std::mutex> batch(batch_mutex);
    stop_pool();
}

void set_load_job_probe(void (*probe)(const load_args &)) { job_probe.store(probe); }
