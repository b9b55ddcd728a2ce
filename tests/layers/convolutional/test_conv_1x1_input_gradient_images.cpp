// The input gradient of plain 1x1 layers on small maps an image per thread: within rounding of the sums in double,
// adding into a gradient that holds values and storing into one of stale NaNs, the same bits on 1, 3 and 8
// threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_1x1_input_gradient_images {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, groups, bn;
    ACTIVATION activation;
    const char *what;
};

// A head's input layer (no normalization), the largest map that goes an image per thread, odd maps and counts
// off the multiply's blocks, groups (images and groups both index the arrays), more images than threads, a batch
// that fills three threads but not eight, and a weight gradient in fewer runs than images.
const Geometry kShapes[] = {
    {8, 256, 13, 13, 255, 1, 0, LINEAR, "256 -> 255 at 13x13, linear"},
    {8, 128, 26, 26, 64, 1, 1, LEAKY, "128 -> 64 at 26x26, normalized leaky"},
    {9, 24, 5, 7, 17, 1, 1, LEAKY, "odd map, 24 -> 17, nine images"},
    {8, 32, 6, 6, 16, 2, 1, LEAKY, "two groups of 16 channels"},
    {4, 16, 3, 5, 8, 1, 0, LINEAR, "batch 4: an image per thread on three, not on eight"},
    // A gradient of 512 KB sums in eight runs of two images each: the runs go before the images in the loop.
    {16, 512, 2, 3, 256, 1, 1, LEAKY, "512 -> 256 at batch 16: runs of two images first"},
};

layer build(const Geometry &g) {
    return quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, g.groups, 1, 1, 1, 1, 0}, g.activation, g.bn, 1);
}

class Conv1x1InputGradientImages : public qxtest::ThreadCountRestored {};

// Every pixel of the previous layer's gradient, and the weight gradient, within rounding of the sums in double,
// the same bits whatever the thread count.
TEST_F(Conv1x1InputGradientImages, GiveTheSumsInDouble) {
    for (const Geometry &g : kShapes) expect_backward_sums([&] { return build(g); }, 61, g.what);
}

}  // namespace qxt_layers_convolutional_test_conv_1x1_input_gradient_images
}  // namespace
