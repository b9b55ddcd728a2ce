// Test helper: writes bytes to a fresh file under the test temp dir and returns its path.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

inline std::string write_fixture(const std::string &name, const std::string &bytes) {
    std::string path = ::testing::TempDir() + "qx_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}
