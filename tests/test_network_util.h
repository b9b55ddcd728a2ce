// Fixtures shared by the network-core tests: temporary files and small hand-built layers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quillax/network.h"

namespace qxtest {

// A directory of its own for these tests, inside the test process's temporary directory (removed at its end).
inline const std::string &temp_dir() {
    static std::string dir = [] {
        std::string pattern = ::testing::TempDir() + "qx_net_XXXXXX";
        const char *made = mkdtemp(pattern.data());
        if (!made) std::abort();
        return std::string(made);
    }();
    return dir;
}

inline std::string write_file(const std::string &name, const std::string &content) {
    std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

inline std::vector<char> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qxtest
