// Keeps the library's build messages (a network's or layer's table) out of a benchmark report: standard error
// goes to /dev/null while one of these lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        null_fd_ = open("/dev/null", O_WRONLY);
        if (null_fd_ >= 0) dup2(null_fd_, STDERR_FILENO);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
        if (null_fd_ >= 0) close(null_fd_);
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

private:
    int saved_ = -1, null_fd_ = -1;
};
