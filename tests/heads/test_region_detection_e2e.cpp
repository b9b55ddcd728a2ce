// The detection road from files on disk for the region head, the single-grid detection layer and the Gaussian
// head: a cfg and a
// weights file written here make one chosen cell fire, so the box and class in pixels are known.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillax/detect.h"
#include "quillax/image.h"
#include "quillax/network.h"
#include "test_network_util.h"

namespace {
namespace qxt_heads_test_region_detection_e2e {

// Serialises a weights file: the header, then each layer's arrays in order.
std::string weights_file(const char *name, const std::vector<std::vector<float>> &arrays) {
    std::string bytes;
    auto put = [&](const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); };
    int32_t version[3] = {0, 2, 5};
    uint64_t seen = 64;
    put(version, sizeof version);
    put(&seen, sizeof seen);
    for (const auto &a : arrays) put(a.data(), a.size() * sizeof(float));
    return qxtest::write_file(name, bytes);
}

network *load(const char *cfg_name, const char *cfg, const std::string &weights) {
    std::string path = qxtest::write_file(cfg_name, cfg);
    ::testing::internal::CaptureStderr();
    network *net = load_network_custom(const_cast<char *>(path.c_str()), const_cast<char *>(weights.c_str()), 0, 1);
    ::testing::internal::GetCapturedStderr();
    return net;
}

// The one record with a class above one half, after do_nms_sort; fails when there is not exactly one.
const detection *single_detection(detection *dets, int num, int classes) {
    do_nms_sort(dets, num, classes, .45f);
    const detection *found = nullptr;
    int count = 0;
    for (int i = 0; i < num; ++i)
        for (int c = 0; c < classes; ++c)
            if (dets[i].prob[c] > .5f) {
                found = &dets[i];
                ++count;
            }
    EXPECT_EQ(count, 1);
    return found;
}

// 8 x 8 input, 2x2 max-pool to a 4 x 4 grid, a 1x1 convolution gives each cell one anchor (2 x 3 cells) of two
// classes: objectness 40 * red - 20, class 1 on. A bright pixel at (5, 2) fires cell (2, 1): centre
// (2.5/4, 1.5/4), size (2/4, 3/4) of the picture.
const char *kRegionCfg = R"([net]
width=8
height=8
channels=3
batch=1

[maxpool]
size=2
stride=2

[convolutional]
filters=7
size=1
stride=1
activation=linear

[region]
anchors=2,3
classes=2
num=1
softmax=1
)";

TEST(RegionEndToEnd, PlantedCellFromFiles) {
    std::vector<float> biases(7, 0.f), weights(7 * 3, 0.f);
    biases[4] = -20;
    weights[4 * 3 + 0] = 40;
    biases[6] = 20;
    network *net = load("region_e2e.cfg", kRegionCfg, weights_file("region_e2e.weights", {biases, weights}));
    ASSERT_NE(net, nullptr);
    image im = make_image(8, 8, 3);
    im.data[2 * 8 + 5] = 1;
    ASSERT_NE(network_predict_image(net, im), nullptr);
    int num = 0;
    detection *dets = get_network_boxes(net, 16, 16, .5f, .5f, nullptr, 0, &num, 0);
    EXPECT_EQ(num, 16);  // every slot is a record
    const detection *d = single_detection(dets, num, 2);
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->bbox.x, 10);
    EXPECT_FLOAT_EQ(d->bbox.y, 6);
    EXPECT_FLOAT_EQ(d->bbox.w, 8);
    EXPECT_FLOAT_EQ(d->bbox.h, 12);
    EXPECT_GT(d->prob[1], .99f);
    EXPECT_EQ(d->prob[0], 0);
    EXPECT_EQ(d->best_class, 1);
    free_detections(dets, num);
    free_image(im);
    free_network_ptr(net);
    std::free(net);
}

// 2 x 2 input, a connected layer to the 24 values of a side-2 grid of one box and one class: class and box of
// cell 3 from the biases, its confidence the red value of pixel (1, 1).
const char *kDetectionCfg = R"([net]
width=2
height=2
channels=3
batch=1

[connected]
output=24
activation=linear

[detection]
classes=1
coords=4
rescore=1
side=2
num=1
)";

TEST(DetectionEndToEnd, PlantedCellFromFiles) {
    std::vector<float> biases(24, 0.f), weights(24 * 12, 0.f);
    biases[3] = 1;
    weights[(4 + 3) * 12 + 3] = 1;
    const float box[] = {.5f, .5f, .4f, .3f};
    for (int k = 0; k < 4; ++k) biases[20 + k] = box[k];
    network *net = load("detection_e2e.cfg", kDetectionCfg, weights_file("detection_e2e.weights", {biases, weights}));
    ASSERT_NE(net, nullptr);
    image im = make_image(2, 2, 3);
    im.data[1 * 2 + 1] = 1;
    ASSERT_NE(network_predict_image(net, im), nullptr);
    int num = 0;
    detection *dets = get_network_boxes(net, 100, 100, .5f, .5f, nullptr, 0, &num, 0);
    EXPECT_EQ(num, 4);
    const detection *d = single_detection(dets, num, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->bbox.x, 75);
    EXPECT_FLOAT_EQ(d->bbox.y, 75);
    EXPECT_FLOAT_EQ(d->bbox.w, 40);
    EXPECT_FLOAT_EQ(d->bbox.h, 30);
    EXPECT_FLOAT_EQ(d->prob[0], 1);
    free_detections(dets, num);
    free_image(im);
    free_network_ptr(net);
    std::free(net);
}

// As the region network, with a Gaussian head (anchor 2 x 4 pixels) whose four uncertainties are near 0.
const char *kGaussianCfg = R"([net]
width=8
height=8
channels=3
batch=1

[maxpool]
size=2
stride=2

[convolutional]
filters=11
size=1
stride=1
activation=linear

[Gaussian_vorn]
mask=0
anchors=2,4
classes=2
num=1
)";

TEST(GaussianVornEndToEnd, PlantedCellFromFiles) {
    std::vector<float> biases(11, 0.f), weights(11 * 3, 0.f);
    for (int e : {1, 3, 5, 7}) biases[e] = -20;
    biases[8] = -20;
    weights[8 * 3 + 0] = 40;
    biases[9] = -20;
    biases[10] = 20;
    network *net = load("gaussian_e2e.cfg", kGaussianCfg, weights_file("gaussian_e2e.weights", {biases, weights}));
    ASSERT_NE(net, nullptr);
    image im = make_image(8, 8, 3);
    im.data[2 * 8 + 5] = 1;
    ASSERT_NE(network_predict_image(net, im), nullptr);
    int num = 0;
    detection *dets = get_network_boxes(net, 16, 16, .5f, .5f, nullptr, 0, &num, 0);
    ASSERT_EQ(num, 1);
    ASSERT_NE(dets[0].uncertainty, nullptr);
    const detection *d = single_detection(dets, num, 2);
    ASSERT_NE(d, nullptr);
    EXPECT_FLOAT_EQ(d->bbox.x, 10);
    EXPECT_FLOAT_EQ(d->bbox.y, 6);
    EXPECT_FLOAT_EQ(d->bbox.w, 4);
    EXPECT_FLOAT_EQ(d->bbox.h, 8);
    EXPECT_GT(d->prob[1], .99f);
    EXPECT_LT(d->uncertainty[0], 1e-6f);
    free_detections(dets, num);
    free_image(im);
    free_network_ptr(net);
    std::free(net);
}

}  // namespace qxt_heads_test_region_detection_e2e
}  // namespace
