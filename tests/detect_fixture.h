// A two-head detector made from files written here, so that the right answer is known.
//
// Network (8 x 8 x 3 input): a 1x1 convolution copies channel 0 into 4 channels; a 2x2 max-pool gives a 4 x 4
// grid for head A; a route back to the pool, an upsample to 8 x 8 and a route joined with the first layer give
// head B its 8 x 8 grid. One bright pixel at (5, 2) makes exactly one cell of each head fire:
//   head A (4 x 4, anchor 1 = 4 x 6 px): cell (2, 1), class 1, box centre (2.5/4, 1.5/4), size (4/8, 6/8);
//   head B (8 x 8, anchor 0 = 2 x 4 px): cell (5, 2), class 0, box centre (5.5/8, 2.5/8), size (2/8, 4/8).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_network_util.h"

namespace qxtest::detect_fixture {

inline const char *kCfg = R"([net]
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
inline Conv head_filters(int c, int bright_channel, int cls) {
    Conv conv(7, c);
    conv.weights[4 * c + bright_channel] = 40;
    conv.biases[4] = -20;
    conv.biases[5 + cls] = 20;
    conv.biases[5 + (1 - cls)] = -20;
    return conv;
}

// head_b_class: the class head B reports (0 in the fixture; another value makes a detector told apart by its boxes).
inline std::string write_weights(int head_b_class = 0, const char *name = "detect_e2e.weights") {
    Conv copy(4, 3);
    for (int f = 0; f < 4; ++f) copy.weights[f * 3 + 0] = 1;
    Conv a = head_filters(4, 0, 1), b = head_filters(8, 4, head_b_class);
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
    return qxtest::write_file(name, bytes);
}

}  // namespace qxtest::detect_fixture
