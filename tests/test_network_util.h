// Fixtures shared by the network-core tests: temporary files and small hand-built layers.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quillax/network.h"

namespace qxtest {

// A directory of its own for this test process, removed by nobody (the system's temp cleaner owns it).
inline const std::string &temp_dir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/qx_net_XXXXXX";
        const char *made = mkdtemp(pattern);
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
