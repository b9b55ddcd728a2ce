// The checks a test can ask of the host back end: their settings (and the session's defaults that
// reset_for_tests returns to), the block orders, and the race reports.
#include "gpu/host/checks.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "gpu/host/internal.h"
#include "gpu/host/race.h"

namespace gpu_host {

namespace {
std::atomic<int> order_setting{static_cast<int>(ThreadOrder::forward)};
std::atomic<unsigned> seed_setting{1};
std::atomic<bool> race_setting{false};
std::atomic<int> default_order{static_cast<int>(ThreadOrder::forward)};
std::atomic<unsigned> default_seed{1};
std::atomic<bool> default_race{false};
std::atomic<unsigned long long> race_count{0};
// Launches of each kernel checked since the check was last turned on: the first two are, to bound its cost.
constexpr unsigned checked_launches_per_kernel = 2;
std::unordered_map<const void *, unsigned> checked_launches;
std::mutex report_mutex;
std::string last_report;
}  // namespace

CheckSettings current_checks() {
    return CheckSettings{static_cast<ThreadOrder>(order_setting.load()), seed_setting.load(), race_setting.load()};
}

bool take_check_budget(const void *kernel) {
    std::lock_guard<std::mutex> lock(report_mutex);
    return ++checked_launches[kernel] <= checked_launches_per_kernel;
}

BlockOrder plan_block_order(ThreadOrder order, unsigned seed, unsigned long long total) {
    if (order == ThreadOrder::reversed) return BlockOrder{total - 1, total - 1};
    if (order != ThreadOrder::shuffled || total <= 1) return BlockOrder{1, 0};
    Shuffler s{seed};
    unsigned long long step = s.next() % total | 1;
    while (std::gcd(step, total) != 1) step += 2;
    return BlockOrder{step, s.next() % total};
}

// Names the kernel when the dynamic symbol table knows it, else gives its address within its module.
void report_race(const void *kernel, const std::string &where) {
    char text[700];
    Dl_info info{};
    if (dladdr(kernel, &info) && info.dli_sname) {
        int status = 0;
        char *name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::snprintf(text, sizeof text, "kernel %s, %s", status == 0 && name ? name : info.dli_sname, where.c_str());
        std::free(name);
    } else {
        std::snprintf(text, sizeof text, "kernel at %p (%s+0x%zx), %s", kernel, info.dli_fname ? info.dli_fname : "?",
                      static_cast<std::size_t>(static_cast<const char *>(kernel) -
                                               static_cast<const char *>(info.dli_fbase)),
                      where.c_str());
    }
    std::fprintf(stderr, "gpu_host: %s\n", text);
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        last_report = text;
    }
    race_count.fetch_add(1);
    // As a kernel that faults on a GPU: the launch fails, and so does every later call until a reset.
    set_sticky(cudaErrorLaunchFailure);
}

void set_thread_order(ThreadOrder order, unsigned seed) {
    order_setting.store(static_cast<int>(order));
    seed_setting.store(seed);
}

void set_race_check(bool on) {
    if (on) race_install_handlers();
    {
        std::lock_guard<std::mutex> lock(report_mutex);
        checked_launches.clear();
    }
    race_setting.store(on);
}

void set_default_checks(ThreadOrder order, unsigned seed, bool race_check) {
    default_order.store(static_cast<int>(order));
    default_seed.store(seed);
    default_race.store(race_check);
    reset_checks();
}

void reset_checks() {
    set_thread_order(static_cast<ThreadOrder>(default_order.load()), default_seed.load());
    set_race_check(default_race.load());
}

unsigned long long races_found() { return race_count.load(); }

std::string last_race_report() {
    std::lock_guard<std::mutex> lock(report_mutex);
    return last_report;
}

}  // namespace gpu_host
