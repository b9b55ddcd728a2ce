// Small fixtures shared by the image, label and batch tests: literal pictures, a scratch working directory,
// file reading.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "core/random.h"

namespace qx_test {

// A picture owning its pixels, released at scope end; values are given in planar order.
struct Picture {
    image im{};
    Picture(int w, int h, int c) : im(make_image(w, h, c)) {}
    Picture(int w, int h, int c, std::initializer_list<float> values) : im(make_image(w, h, c)) {
        int i = 0;
        for (float v : values) im.data[i++] = v;
    }
    explicit Picture(image taken) : im(taken) {}
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    ~Picture() { free_image(im); }
    float at(int x, int y, int k = 0) const { return im.data[x + im.w * (y + im.h * k)]; }
    float &at(int x, int y, int k = 0) { return im.data[x + im.w * (y + im.h * k)]; }
    operator image() const { return im; }
};

// Runs a test inside a fresh temporary directory (notes such as "bad.list" land there) and removes it after.
class ScratchDir {
public:
    ScratchDir() {
        old_ = std::filesystem::current_path();
        std::string tmpl = (std::filesystem::temp_directory_path() / "qx_test_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) std::abort();
        dir_ = buf.data();
        std::filesystem::current_path(dir_);
    }
    ~ScratchDir() {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path old_, dir_;
};

// Feeds the given 32-bit values to the next strong draws, for the lifetime of the object.
struct InjectedDraws {
    explicit InjectedDraws(std::vector<uint32_t> values) : v(std::move(values)) {
        random_strong_inject(v.data(), v.size() * sizeof(uint32_t));
    }
    ~InjectedDraws() { random_strong_inject(nullptr, 0); }
    std::vector<uint32_t> v;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace qx_test
