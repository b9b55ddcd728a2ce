// Fixtures shared by the network-core tests: temporary files and small hand-built layers.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "network/parser.h"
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

// Parses the cfg at `path` with the process's address space limited to what it uses now plus `headroom` bytes:
// a budget that misses an array then fails on the allocation instead of refusing the network. For death tests
// only (the limit stays); the sanitizers reserve terabytes of shadow space, so no limit can be set under them.
inline void parse_under_address_space_limit(const std::string &path, rlim_t headroom) {
    long pages = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f || std::fscanf(f, "%ld", &pages) != 1) std::abort();
    std::fclose(f);
    rlimit r{};
    r.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGE_SIZE) + headroom;
    r.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_AS, &r) != 0) std::abort();
    parse_network_cfg(path.c_str());
}

}  // namespace qxtest
