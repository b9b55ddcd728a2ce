// A small two-head detector trained from scratch on the CPU for a few dozen steps: the loss falls, stays finite,
// and the heads' counters and labels follow the truths. (bench/train_synthetic_detector.cpp trains it for long
// enough to find the rectangles and reports mAP.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "heads/synthetic_detection.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_heads_test_vorn_training {

TEST(VornTraining, SmallDetectorLossFallsOnSyntheticPictures) {
    const int side = 32, classes = 3, batch = 4, max_boxes = 6, steps = 40;
    std::string path = qxtest::write_file("synthetic_detector.cfg",
                                          qxsyn::detector_cfg(side, classes, batch, steps, .01f, max_boxes));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    ASSERT_EQ(net.batch, batch);
    ASSERT_EQ(net.layers[8].type, LAYER_VORN);
    ASSERT_EQ(net.layers[14].type, LAYER_VORN);
    const int per = 3 * side * side;
    qxsyn::picture_maker maker(side, classes, 7);
    std::vector<float> input(static_cast<size_t>(batch) * per), truth(static_cast<size_t>(batch) * 6 * max_boxes);
    std::vector<float> losses;
    int objects = 0;
    for (int step = 0; step < steps; ++step) {
        for (int b = 0; b < batch; ++b)
            objects += static_cast<int>(
                maker.make(input.data() + static_cast<size_t>(b) * per, truth.data() + 6 * max_boxes * b, max_boxes)
                    .size());
        losses.push_back(qxsyn::train_step(net, input.data(), truth.data()));
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    for (float l : losses) ASSERT_TRUE(std::isfinite(l));
    double first = std::accumulate(losses.begin(), losses.begin() + 5, 0.0) / 5;
    double last = std::accumulate(losses.end() - 10, losses.end(), 0.0) / 10;
    EXPECT_LT(last, .5 * first) << "first steps " << first << ", last steps " << last;
    // Every truth is given to one slot of one head at least (the best anchor is in one of the two masks).
    EXPECT_GE(*net.total_bbox, objects);
    EXPECT_EQ(*net.current_iteration, steps);
    size_t lines = 0;
    for (size_t p = err.find("v3 ("); p != std::string::npos; p = err.find("v3 (", p + 1)) ++lines;
    EXPECT_EQ(lines, 2u * steps);  // one loss line per head and step
    free_network(net);
}

}  // namespace qxt_heads_test_vorn_training
}  // namespace
