// Small one-head detectors (region head, Gaussian head) trained from scratch on the CPU for a few dozen steps on
// synthetic pictures: the loss falls and stays finite. (bench/train_synthetic_detector.cpp trains them for long
// enough to score mAP.)
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "heads/synthetic_detection.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_heads_test_heads_training {

// Trains one small network per head kind and judges it by its loss curve. The kind's name goes
// into a generated cfg, the parsed network takes a newly made batch at each step, and the checks
// run on the collected losses once training is over.
struct Kind {
    const char *name;
    LAYER_TYPE type;
};

class HeadsTraining : public ::testing::TestWithParam<Kind> {};

TEST_P(HeadsTraining, LossFallsOnSyntheticPictures) {
    const int side = 32, classes = 3, batch = 4, max_boxes = 6, steps = 40;
    // The kind is part of the file name, so the two instances write separate cfgs.
    std::string path = qxtest::write_file(std::string("synthetic_") + GetParam().name + ".cfg",
                                          qxsyn::single_head_cfg(GetParam().name, side, classes, batch, steps, .01f,
                                                                 max_boxes));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    network net = parse_network_cfg(path.c_str());
    const int per = 3 * side * side;
    qxsyn::picture_maker maker(side, classes, 7);
    // Truth takes 6 floats per box slot: 4 * 6 * 6 = 144 in all, with picture b starting at 36 *
    // b.
    std::vector<float> input(static_cast<size_t>(batch) * per), truth(static_cast<size_t>(batch) * 6 * max_boxes);
    std::vector<float> losses;
    for (int step = 0; step < steps; ++step) {
        for (int b = 0; b < batch; ++b)
            maker.make(input.data() + static_cast<size_t>(b) * per, truth.data() + 6 * max_boxes * b, max_boxes);
        losses.push_back(qxsyn::train_step(net, input.data(), truth.data()));
    }
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(net.layers[net.n - 1].type, GetParam().type);
    // An infinite early loss would make the halving check below pass trivially.
    for (float l : losses) ASSERT_TRUE(std::isfinite(l));
    // Means of steps 0 to 4 and 30 to 39 damp the batch-to-batch noise; steps must be at least 10.
    double first = std::accumulate(losses.begin(), losses.begin() + 5, 0.0) / 5;
    double last = std::accumulate(losses.end() - 10, losses.end(), 0.0) / 10;
    EXPECT_LT(last, .5 * first) << "first steps " << first << ", last steps " << last;
    free_network(net);
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadsTraining,
                         ::testing::Values(Kind{"region", LAYER_REGION}, Kind{"Gaussian_vorn", LAYER_GAUSSIAN_VORN}),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             // Test names must be unique, so a third kind needs its own branch
                             // here.
                             return std::string(info.param.type == LAYER_REGION ? "Region" : "Gaussian");
                         });

}  // namespace qxt_heads_test_heads_training
}  // namespace
