// The vorn command's result lines: image id, probability and corners in pixels, one file per class.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/voc.h"
#include "test_network_util.h"

namespace {
namespace qxt_apps_test_voc {

TEST(VornResults, OneLinePerBoxAndClassInTheClassFile) {
    std::vector<std::string> paths;
    std::vector<FILE *> files;
    for (int c = 0; c < 3; ++c) {
        paths.push_back(qxtest::write_file("vorn_lines_" + std::to_string(c) + ".txt", ""));
        files.push_back(std::fopen(paths.back().c_str(), "wb"));
    }
    // Centre (10, 20), 40 x 30 in 100 x 100; the second box reaches past the bottom edge.
    std::vector<box> boxes = {{10, 20, 40, 30}, {50, 90, 20, 40}};
    std::vector<std::vector<float>> probs = {{.5f, 0.f, 0.f}, {.25f, 0.f, .125f}};
    std::vector<float *> rows = {probs[0].data(), probs[1].data()};
    write_vorn_result_lines(files.data(), "000001", boxes.data(), rows.data(), 2, 3, 100, 100);
    for (FILE *f : files) std::fclose(f);
    auto text = [&](int c) {
        auto bytes = qxtest::read_bytes(paths[static_cast<std::size_t>(c)]);
        return std::string(bytes.begin(), bytes.end());
    };
    EXPECT_EQ(text(0),
              "000001 0.500000 0.000000 5.000000 30.000000 35.000000\n"
              "000001 0.250000 40.000000 70.000000 60.000000 100.000000\n");
    EXPECT_EQ(text(1), "");
    EXPECT_EQ(text(2), "000001 0.125000 40.000000 70.000000 60.000000 100.000000\n");
}

}  // namespace qxt_apps_test_voc
}  // namespace
