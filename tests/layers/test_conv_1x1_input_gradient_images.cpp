// The input gradient of plain 1x1 layers on small maps an image per thread: the bits of the loop of multiplies
// on all threads it replaces, adding into a gradient that holds values and storing into one of stale NaNs, on 1,
// 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "layers/convolutional_backward.h"
#include "layers/convolutional_layer.h"
#include "test_conv_util.h"

namespace {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, groups, bn;
    ACTIVATION activation;
    const char *what;
};

// A head's input layer (no normalization), the largest map that goes an image per thread, odd maps and counts
// off the multiply's blocks, groups (images and groups both index the arrays), more images than threads, and a
// batch that fills three threads but not eight.
const Geometry kShapes[] = {
    {8, 256, 13, 13, 255, 1, 0, LINEAR, "256 -> 255 at 13x13, linear"},
    {8, 128, 26, 26, 64, 1, 1, LEAKY, "128 -> 64 at 26x26, normalized leaky"},
    {9, 24, 5, 7, 17, 1, 1, LEAKY, "odd map, 24 -> 17, nine images"},
    {8, 32, 6, 6, 16, 2, 1, LEAKY, "two groups of 16 channels"},
    {4, 16, 3, 5, 8, 1, 0, LINEAR, "batch 4: an image per thread on three, not on eight"},
};

layer build(const Geometry &g) {
    return quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, g.groups, 1, 1, 1, 1, 0}, g.activation, g.bn, 1);
}

class Conv1x1InputGradientImages : public ::testing::Test {
  protected:
    void TearDown() override {
        set_convolution_1x1_input_gradient_images_on_threads(true);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// Every pixel of the previous layer's gradient, and the weight and bias gradients, the same bits as image after
// image on all threads, whatever the thread count.
TEST_F(Conv1x1InputGradientImages, GiveTheBitsOfImageAfterImage) {
    for (const Geometry &g : kShapes)
        expect_backward_path_bits([&] { return build(g); }, set_convolution_1x1_input_gradient_images_on_threads, 61,
                                  g.what);
}

}  // namespace
