// The whole detection road from files on disk: cfg and weights made here, so the right answer is known.
//
// Network (8 x 8 x 3 input): a 1x1 convolution copies channel 0 into 4 channels; a 2x2 max-pool gives a 4 x 4
// grid for head A; a route back to the pool, an upsample to 8 x 8 and a route joined with the first layer give
// head B its 8 x 8 grid. One bright pixel at (5, 2) makes exactly one cell of each head fire:
//   head A (4 x 4, anchor 1 = 4 x 6 px): cell (2, 1), class 1, box centre (2.5/4, 1.5/4), size (4/8, 6/8);
//   head B (8 x 8, anchor 0 = 2 x 4 px): cell (5, 2), class 0, box centre (5.5/8, 2.5/8), size (2/8, 4/8).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillax/detect.h"
#include "quillax/image.h"
#include "quillax/network.h"
#include "test_network_util.h"

namespace {

const char *kCfg = R"([net]
width=8
height=8
channels=3
batch=1

# 0: 8 x 8 x 4
[convolutional]
filters=4
size=1
stride=1
activation=linear

# 1: 4 x 4 x 4
[maxpool]
size=2
stride=2

# 2: 4 x 4 x 7
[convolutional]
filters=7
size=1
stride=1
activation=linear

# 3: head A
[vorn]
mask=1
anchors=2,4,4,6
classes=2
num=2

# 4: 4 x 4 x 4
[route]
layers=1

# 5: 8 x 8 x 4
[upsample]
stride=2

# 6: 8 x 8 x 8
[route]
layers=-1,0

# 7: 8 x 8 x 7
[convolutional]
filters=7
size=1
stride=1
activation=linear

# 8: head B
[vorn]
mask=0
anchors=2,4,4,6
classes=2
num=2
)";

// One 1x1 convolution's biases and weights (filter-major: weight[f * c + ch]).
struct Conv {
    int n, c;
    std::vector<float> biases, weights;
    Conv(int n_, int c_) : n(n_), c(c_), biases(n_, 0.f), weights(static_cast<size_t>(n_) * c_, 0.f) {}
};

// A head's filters: x, y, w, h at 0 (centre of the cell, the anchor's size), objectness 40 * input[ch] - 20,
// class `cls` on, the other off.
Conv head_filters(int c, int bright_channel, int cls) {
    Conv conv(7, c);
    conv.weights[4 * c + bright_channel] = 40;
    conv.biases[4] = -20;
    conv.biases[5 + cls] = 20;
    conv.biases[5 + (1 - cls)] = -20;
    return conv;
}

std::string write_weights() {
    Conv copy(4, 3);
    for (int f = 0; f < 4; ++f) copy.weights[f * 3 + 0] = 1;
    Conv a = head_filters(4, 0, 1), b = head_filters(8, 4, 0);
    std::string bytes;
    auto put = [&](const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); };
    int32_t version[3] = {0, 2, 5};
    uint64_t seen = 64;
    put(version, sizeof version);
    put(&seen, sizeof seen);
    for (const Conv *conv : {&copy, &a, &b}) {
        put(conv->biases.data(), conv->biases.size() * sizeof(float));
        put(conv->weights.data(), conv->weights.size() * sizeof(float));
    }
    return qxtest::write_file("detect_e2e.weights", bytes);
}

TEST(DetectEndToEnd, TwoHeadsFromFilesToJson) {
    std::string cfg = qxtest::write_file("detect_e2e.cfg", kCfg);
    std::string weights = write_weights();
    network *net = load_network_custom(const_cast<char *>(cfg.c_str()), const_cast<char *>(weights.c_str()), 0, 1);
    ASSERT_NE(net, nullptr);
    ASSERT_EQ(net->n, 9);

    image im = make_image(8, 8, 3);
    im.data[2 * 8 + 5] = 1;  // channel 0 at x 5, y 2
    ASSERT_NE(network_predict_image(net, im), nullptr);

    int num = 0;
    detection *dets = get_network_boxes(net, 8, 8, .5f, .5f, nullptr, 0, &num, 0);
    ASSERT_EQ(num, 2);
    do_nms_sort(dets, num, 2, .45f);
    // Both survive (different classes); after the sort by the last class, head A's class-1 record is first.
    const detection &a = dets[0].prob[1] > 0 ? dets[0] : dets[1];
    const detection &b = dets[0].prob[1] > 0 ? dets[1] : dets[0];
    EXPECT_FLOAT_EQ(a.bbox.x, 5);
    EXPECT_FLOAT_EQ(a.bbox.y, 3);
    EXPECT_FLOAT_EQ(a.bbox.w, 4);
    EXPECT_FLOAT_EQ(a.bbox.h, 6);
    EXPECT_FLOAT_EQ(a.prob[1], 1);
    EXPECT_EQ(a.prob[0], 0);
    EXPECT_FLOAT_EQ(b.bbox.x, 5.5f);
    EXPECT_FLOAT_EQ(b.bbox.y, 2.5f);
    EXPECT_FLOAT_EQ(b.bbox.w, 2);
    EXPECT_FLOAT_EQ(b.bbox.h, 4);
    EXPECT_FLOAT_EQ(b.prob[0], 1);
    EXPECT_EQ(b.prob[1], 0);

    const char *names[] = {"cat", "dog"};
    char *json = detection_to_json(dets, num, 2, const_cast<char **>(names), 3, const_cast<char *>("pic.png"));
    ASSERT_NE(json, nullptr);
    std::string text = json;
    std::free(json);
    EXPECT_NE(text.find("{\"class_id\":1, \"name\":\"dog\", \"relative_coordinates\":{\"center_x\":5.000000, "
                        "\"center_y\":3.000000, \"width\":4.000000, \"height\":6.000000}, \"confidence\":1.000000}"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("{\"class_id\":0, \"name\":\"cat\", \"relative_coordinates\":{\"center_x\":5.500000, "
                        "\"center_y\":2.500000, \"width\":2.000000, \"height\":4.000000}, \"confidence\":1.000000}"),
              std::string::npos)
        << text;
    free_detections(dets, num);

    // Relative coordinates on a picture of another size: the network's own answer, unscaled.
    image big = make_image(16, 16, 3);
    for (int y = 4; y < 6; ++y)
        for (int x = 10; x < 12; ++x) big.data[y * 16 + x] = 1;
    ASSERT_NE(network_predict_image(net, big), nullptr);
    dets = get_network_boxes(net, 16, 16, .5f, .5f, nullptr, 1, &num, 0);
    ASSERT_GE(num, 1);
    bool found = false;
    for (int i = 0; i < num; ++i)
        found = found || (dets[i].prob[1] > .5f && dets[i].bbox.x == 2.5f / 4 && dets[i].bbox.w == .5f);
    EXPECT_TRUE(found);
    free_detections(dets, num);

    free_image(big);
    free_image(im);
    free_network_ptr(net);
    std::free(net);
}

}  // namespace
