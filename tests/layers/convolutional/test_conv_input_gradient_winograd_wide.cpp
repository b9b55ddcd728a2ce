// The Winograd input gradient of maps past 64x64 an image per thread (a batch with an image per thread or more):
// within rounding of the sums in double, adding into a gradient that holds values and storing into one of stale
// NaNs, the same bits on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_input_gradient.h"
#include "layers/convolutional/convolutional_layer.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_input_gradient_winograd_wide {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n;
    const char *what;
};

// The small detector's 104x104 layers, an odd map between 64x64 and 128x128 with filters unlike channels, a batch
// of fewer images than eight threads (image after image there, an image per thread on 1 and 3).
const Geometry kShapes[] = {
    {8, 16, 104, 104, 16, "16 -> 16 at 104x104"},
    {9, 32, 67, 93, 24, "32 -> 24 at 67x93, batch 9"},
    {4, 16, 72, 72, 32, "batch 4"},
};

class ConvInputGradientWinogradWide : public qxtest::ThreadCountRestored {};

TEST_F(ConvInputGradientWinogradWide, GivesTheSumsInDouble) {
    for (const Geometry &g : qxtest::sanitized_rows(kShapes))
        expect_backward_sums(
            [&] {
                layer l = quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, 1, 3, 1, 1, 1, 1}, LINEAR, 0, 1);
                EXPECT_TRUE(convolution_input_gradient_by_winograd(l)) << g.what;
                return l;
            },
            81, g.what);
}

}  // namespace qxt_layers_convolutional_test_conv_input_gradient_winograd_wide
}  // namespace
