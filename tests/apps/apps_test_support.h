// Small helpers of the application tests: a working directory of the test's own (the applications write their
// notes and results there), whole-file reading, and a test network parsed quietly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gpu/quil_cuda.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace qxtest::apps {

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Moves into a fresh directory for the scope, so that files written to the working directory by one test are not
// seen by another.
class scoped_workdir {
public:
    explicit scoped_workdir(const std::string &name) : path_(qxtest::temp_dir() + "/" + name) {
        std::string command = "rm -rf '" + path_ + "' && mkdir -p '" + path_ + "'";
        if (std::system(command.c_str()) != 0 || !getcwd(old_, sizeof old_) || chdir(path_.c_str()) != 0) std::abort();
    }
    ~scoped_workdir() {
        if (chdir(old_) != 0) std::abort();
    }
    scoped_workdir(const scoped_workdir &) = delete;
    scoped_workdir &operator=(const scoped_workdir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return read_text(path_ + "/" + name); }

private:
    std::string path_;
    char old_[4096] = {};
};

// The cfg text written to the temporary file name and parsed on the CPU, the parser's set-up lines swallowed.
inline network parse_test_network(const std::string &name, const std::string &cfg) {
    current_gpu_index = -1;
    const std::string path = qxtest::write_file(name, cfg);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return net;
}

// A command's standard output without the processor-feature notes that the first vector multiply of a process
// prints (" Used FMA & AVX2 " and the like): which of them appear, and where, depends on the processor.
inline std::string without_feature_notes(std::string out) {
    for (const char *note : {" Used AVX \n", " Not used AVX \n", " Used FMA & AVX2 \n", " Not used FMA & AVX2 \n"})
        for (std::size_t at; (at = out.find(note)) != std::string::npos;) out.erase(at, std::string(note).size());
    return out;
}

}  // namespace qxtest::apps
