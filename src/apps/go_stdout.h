// Library lines kept off standard output: the go engine and self-play write only GTP replies and game records
// there, and the rnn tools only the text they generate or measure, while the cfg parser announces every layer on
// standard output. Shared by the go and rnn commands.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "core/cpu_features.h"

// Points descriptor 1 at descriptor 2 for its lifetime (when active), so that what is printed on standard output
// meanwhile lands on standard error.
class stdout_to_stderr {
public:
    explicit stdout_to_stderr(bool active) {
        if (!active) return;
        std::fflush(stdout);
        saved_ = dup(1);
        if (saved_ >= 0 && dup2(2, 1) < 0) {
            close(saved_);
            saved_ = -1;
        }
    }
    ~stdout_to_stderr() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    stdout_to_stderr(const stdout_to_stderr &) = delete;
    stdout_to_stderr &operator=(const stdout_to_stderr &) = delete;

private:
    int saved_ = -1;
};

// The instruction-set lines are printed on standard output by the first multiply that asks for them, which on a
// GPU network comes with the first prediction: asked here, under a redirection, they land on standard error.
inline void report_cpu_features_now() {
    (void)cpu_has_avx();
    (void)cpu_has_fma_avx2();
}
