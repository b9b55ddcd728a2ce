// Keeps the library's messages out of a benchmark report: while a QuietStderr lives, standard error goes to
// /dev/null (a network's or layer's build table, the heads' loss lines); while a QuietStdout lives, standard
// output does (the loss report of a training step, generated text); a QuietBuild holds both.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Sends standard output or standard error (`fd`) to /dev/null for the life of the object; what its C stream
// holds is flushed first, so that nothing written before lands in /dev/null or after it is lost.
template <int fd>
class QuietStream {
public:
    QuietStream() {
        std::fflush(stream());
        saved_ = dup(fd);
        null_fd_ = open("/dev/null", O_WRONLY);
        if (null_fd_ >= 0) dup2(null_fd_, fd);
    }
    ~QuietStream() {
        std::fflush(stream());
        if (saved_ >= 0) {
            dup2(saved_, fd);
            close(saved_);
        }
        if (null_fd_ >= 0) close(null_fd_);
    }
    QuietStream(const QuietStream &) = delete;
    QuietStream &operator=(const QuietStream &) = delete;

private:
    static FILE *stream() { return fd == STDOUT_FILENO ? stdout : stderr; }
    int saved_ = -1, null_fd_ = -1;
};

using QuietStderr = QuietStream<STDERR_FILENO>;
using QuietStdout = QuietStream<STDOUT_FILENO>;

// Both streams, for building a network: the parser writes its layer table to standard error and a few of the
// network's settings to standard output, which would land amid the benchmark report's rows.
struct QuietBuild {
    QuietStderr err;
    QuietStdout out;
};
