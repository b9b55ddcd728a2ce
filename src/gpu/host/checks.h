// The checks a test can ask of the host back end's kernel execution (src/gpu/host/testing.h): the settings
// each launch takes, the orders of threads and blocks they ask for, and the race reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/host/testing.h"

namespace gpu_host {

struct CheckSettings {
    ThreadOrder order;
    unsigned seed;
    bool race_check;
};
// The settings current now: each launch takes them when it runs.
CheckSettings current_checks();
// Whether this launch of `kernel` is one of those the race check watches (the first few per kernel).
bool take_check_budget(const void *kernel);
// Reports a race found in a launch of `kernel` (where: the block and the race), counts it and fails the launch.
void report_race(const void *kernel, const std::string &where);

// A small seeded generator (splitmix64) for the shuffled orders.
struct Shuffler {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    void shuffle(std::vector<unsigned> &v) {
        for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[next() % i]);
    }
};

// The order in which the threads of a block run between barriers: empty for the plain increasing order.
struct ThreadPlan {
    ThreadOrder order = ThreadOrder::forward;
    Shuffler shuffler{0};
    std::vector<unsigned> sequence;
    void start(ThreadOrder o, unsigned seed, unsigned long long block, unsigned threads) {
        order = o;
        sequence.clear();
        if (o == ThreadOrder::forward) return;
        sequence.resize(threads);
        for (unsigned t = 0; t < threads; ++t) sequence[t] = o == ThreadOrder::reversed ? threads - 1 - t : t;
        shuffler.state = (static_cast<std::uint64_t>(seed) << 32) ^ block;
        next_round();
    }
    // Shuffled orders change at every round of the scheduler, so between every two barriers.
    void next_round() {
        if (order == ThreadOrder::shuffled) shuffler.shuffle(sequence);
    }
    unsigned at(unsigned k) const { return sequence.empty() ? k : sequence[k]; }
};

// Blocks run in the order (step * b + offset) mod total, with step prime to total so that each runs once.
struct BlockOrder {
    unsigned __int128 step;
    unsigned long long offset;
};
BlockOrder plan_block_order(ThreadOrder order, unsigned seed, unsigned long long total);

}  // namespace gpu_host
