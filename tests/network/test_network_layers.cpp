// A detector-shaped network built from a cfg file: convolution, max-pool (stride 2 and the stride-1 pyramid
// form), route with groups, shortcut, upsample and a cost layer build, run forward and backward, and their
// weights round-trip through a weights file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "test_layer_fixtures.h"
#include "network/weights.h"

namespace {
namespace qxt_network_test_network_layers {

// Turns a cfg text of thirteen layers into a network through a temporary file and checks each
// layer's type before any pass runs. Two identical forward and backward passes must agree on a
// gradient, and the update comes only after them, since moved weights would spoil that comparison.
// The trained weights are then saved and loaded into a second network parsed from the same cfg,
// and both must predict exactly the same values.
const char *kCfg = R"([net]
batch=2
subdivisions=1
width=16
height=16
channels=3
learning_rate=0.001
momentum=0.9
decay=0.0005

[convolutional]
batch_normalize=1
filters=8
size=3
stride=1
pad=1
activation=leaky

[maxpool]
size=2
stride=2

[convolutional]
filters=16
size=3
stride=1
pad=1
activation=leaky

[route]
layers=-1
groups=2
group_id=1

[convolutional]
filters=8
size=1
stride=1
activation=linear

[shortcut]
from=1
activation=leaky
weights_type=per_feature
weights_normalization=softmax

[maxpool]
size=5
stride=1

[route]
layers=-1,-2

[convolutional]
filters=8
size=1
stride=1
activation=leaky

[upsample]
stride=2

[route]
layers=-1,0

[convolutional]
filters=4
size=1
stride=1
activation=linear

[cost]
type=sse
)";

// Closing the file before returning flushes the buffered text, so the parser finds the whole cfg
// at the path.
std::string write_file(const std::string &name, const char *text) {
    const std::string path = testing::TempDir() + name;
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    return path;
}

// The last layer is the cost, so the prediction is read one layer earlier, at n - 2: 16 * 16 * 4
// outputs for 2 images, 2048 values. They are copied out because the buffer belongs to the
// network.
std::vector<float> predict(network &net, std::vector<float> x) {
    network_state s = qxt::host_state(x.data(), nullptr, 0, net);
    forward_network(net, s);
    const layer &last = net.layers[net.n - 2];
    return std::vector<float>(last.output, last.output + last.outputs * last.batch);
}

TEST(DetectorShapedNetwork, BuildsTrainsAndRoundTripsItsWeights) {
    const std::string cfg = write_file("h9_detector.cfg", kCfg);
    network net = parse_network_cfg(cfg.c_str());
    // A wrong count ends the test here, as the checks below index layers up to 12.
    ASSERT_EQ(net.n, 13);
    // Columns are type, width, height and channels. The grouped route keeps half of 16 channels,
    // 8; route 7 joins layers 6 and 5, and route 10 joins layers 9 and 0, each giving 8 + 8 = 16.
    const int expect[][4] = {{LAYER_CONVOLUTIONAL, 16, 16, 8}, {LAYER_MAXPOOL, 8, 8, 8},   {LAYER_CONVOLUTIONAL, 8, 8, 16},
                             {LAYER_ROUTE, 8, 8, 8},           {LAYER_CONVOLUTIONAL, 8, 8, 8}, {LAYER_SHORTCUT, 8, 8, 8},
                             {LAYER_MAXPOOL, 8, 8, 8},         {LAYER_ROUTE, 8, 8, 16},     {LAYER_CONVOLUTIONAL, 8, 8, 8},
                             {LAYER_UPSAMPLE, 16, 16, 8},      {LAYER_ROUTE, 16, 16, 16},   {LAYER_CONVOLUTIONAL, 16, 16, 4}};
    for (int i = 0; i < 12; ++i) {
        const layer &l = net.layers[i];
        EXPECT_EQ(l.type, expect[i][0]) << i;
        EXPECT_EQ(l.out_w, expect[i][1]) << i;
        EXPECT_EQ(l.out_h, expect[i][2]) << i;
        EXPECT_EQ(l.out_c, expect[i][3]) << i;
    }
    EXPECT_EQ(net.layers[12].type, LAYER_COST);

    // One training pass: the loss is finite and the gradient reaches the first layer's weights.
    auto x = qxt::random_values(16 * 16 * 3 * 2, 1, 0.f, 1.f);
    // Sized to the output of layer 11, the one before the cost.
    auto truth = qxt::random_values(16 * 16 * 4 * 2, 2);
    network_state s = qxt::host_state(x.data(), nullptr, 1, net);
    s.truth = truth.data();
    forward_network(net, s);
    backward_network(net, s);
    EXPECT_TRUE(std::isfinite(net.layers[12].cost[0]));
    EXPECT_GT(net.layers[12].cost[0], 0.f);
    // Absolute values are summed so that gradients of opposite sign cannot cancel to zero.
    float first = 0, shortcut = 0;
    for (int i = 0; i < net.layers[0].nweights; ++i) first += std::fabs(net.layers[0].weight_updates[i]);
    for (int i = 0; i < net.layers[5].nweights; ++i) shortcut += std::fabs(net.layers[5].weight_updates[i]);
    EXPECT_GT(first, 0.f);
    EXPECT_GT(shortcut, 0.f);
    // A second pass gives the same gradients: every layer's own gradient was cleared in between.
    const std::vector<float> route_delta(net.layers[7].delta, net.layers[7].delta + net.layers[7].outputs * 2);
    // The weights have not moved since the first pass, which is why the comparison can be exact.
    forward_network(net, s);
    backward_network(net, s);
    EXPECT_EQ(route_delta, std::vector<float>(net.layers[7].delta, net.layers[7].delta + net.layers[7].outputs * 2));
    update_network(net);

    const std::string weights = testing::TempDir() + "h9_detector.weights";
    save_weights(net, weights.c_str());
    network again = parse_network_cfg(cfg.c_str());
    load_weights(&again, weights.c_str());
    EXPECT_EQ(again.layers[5].weights[0], net.layers[5].weights[0]);
    const auto probe = qxt::random_values(16 * 16 * 3 * 2, 3, 0.f, 1.f);
    // Batch normalization predicts from its rolling statistics, so equality needs those to survive
    // the file as well as the weights.
    EXPECT_EQ(predict(net, probe), predict(again, probe));
    free_network(net);
    free_network(again);
    std::remove(cfg.c_str());
    std::remove(weights.c_str());
}

}  // namespace qxt_network_test_network_layers
}  // namespace
