// The line protocol by which the side-by-side drivers (sbs_rounds.py, rnn_rounds.py) talk to our timing programs
// (qx_time.cpp, qx_rnn_time.cpp), and the timing rule every engine follows.
//
// A program loads its networks once, prints one "ready ..." line of its own, then answers each line
// "run PASS THREADS SECONDS" of standard input with one line "result median_ms=... min_ms=... passes=..." (or
// "error <why>"), until "quit" or the end of its input; empty lines are passed over. Loading and warm-up thus
// happen once however many rounds the driver times.
//
// A measurement runs one untimed pass (the caches and thread pool come back from whatever ran before), then timed
// passes until SECONDS are spent (see enough()), and reports their median and best time.
#pragma once

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace serve_protocol {

struct Timing {
    double median_ms, min_ms;
    size_t passes;
};

// At least 3 timed passes and SECONDS, at most 200 passes; fewer than 3 once they take longer than 10 times
// SECONDS (at least 5 s), so that a pass slowed a hundredfold by an overloaded machine does not hold the run for
// minutes. The drivers' other engines (sbs.py, rnn_torch.py) follow the same rule.
inline bool enough(size_t passes, double spent_ms, double slice_ms) {
    const double cap_ms = std::max(10 * slice_ms, 5000.0);
    return passes >= 200 || (passes >= 3 && spent_ms >= slice_ms) || (passes >= 1 && spent_ms >= cap_ms);
}

// Times `pass()` on THREADS threads for about SECONDS, after one untimed pass.
template <class Pass>
Timing measure(int threads, double seconds, Pass &&pass) {
    omp_set_num_threads(threads);
    pass();
    std::vector<double> ms;
    double spent = 0;
    while (!enough(ms.size(), spent, 1000.0 * seconds)) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        spent += ms.back();
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.front(), ms.size()};
}

using Channel = std::unique_ptr<FILE, int (*)(FILE *)>;

// The library reports on standard output while it builds and runs; only the protocol's lines may reach the driver
// there. Returns a stream on the original standard output for them and sends everything else written to standard
// output to standard error; null (with the reason on standard error) when that cannot be done.
inline Channel open_channel() {
    std::fflush(stdout);
    const int fd = dup(STDOUT_FILENO);
    FILE *file = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!file && fd >= 0) close(fd);
    Channel channel(file, [](FILE *f) { return f ? std::fclose(f) : 0; });
    if (!channel || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("cannot set standard output apart for the protocol");
        return Channel(nullptr, [](FILE *) { return 0; });
    }
    return channel;
}

// Answers the "run" lines of standard input on `channel` until "quit" or its end. `pass_for(name)` gives the
// function that runs one pass named `name`, or an empty function where there is none; `passes` names the
// passes there are, for the error line ("infer|train").
inline void answer_runs(FILE *channel, const char *passes,
                        const std::function<std::function<void()>(const std::string &)> &pass_for) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, pass;
        int threads = 0;
        double seconds = -1;
        words >> command;
        if (command == "quit") break;
        if (command.empty()) continue;
        words >> pass >> threads >> seconds;
        const std::function<void()> run = command == "run" ? pass_for(pass) : nullptr;
        if (!run || !words || threads < 1 || seconds < 0) {
            std::fprintf(channel, "error cannot do \"%s\": expected run %s THREADS SECONDS\n", line.c_str(), passes);
        } else {
            const Timing t = measure(threads, seconds, run);
            std::fprintf(channel, "result median_ms=%.4f min_ms=%.4f passes=%zu\n", t.median_ms, t.min_ms, t.passes);
        }
        std::fflush(channel);
    }
}

}  // namespace serve_protocol
