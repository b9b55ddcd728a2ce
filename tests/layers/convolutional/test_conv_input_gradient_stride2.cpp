// The input gradient of 3x3 stride-2 layers gathered pixel by pixel: within rounding of the sums in double, adding
// into a gradient that holds values and storing into one of stale NaNs, the same bits on 1, 3 and 8 threads; and
// which layers take it.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_backward.h"
#include "layers/convolutional/convolutional_input_gradient_stride2.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/gemm_fused.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_input_gradient_stride2 {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, groups;
    const char *what;
};

// Odd heights and widths (a parity with one pixel more, the last output column reached by one tap only), phase
// rows that end inside a pair of vectors or a single one, one to three channel blocks, filters from one to 32,
// groups.
const Geometry kShapes[] = {
    {2, 16, 19, 130, 32, 1, "16 -> 32, odd height, a parity's last vector of one pixel"},
    {1, 8, 10, 131, 5, 1, "8 -> 5, odd width"},
    {2, 32, 5, 128, 32, 1, "32 -> 32, whole vector pairs"},
    {1, 8, 4, 200, 1, 1, "one filter"},
    {2, 64, 6, 140, 16, 2, "two groups of 32 channels"},
    {3, 24, 2, 135, 7, 1, "three channel blocks, two rows"},
};

layer build(const Geometry &g) {
    return quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, g.groups, 3, 2, 2, 1, 1}, LEAKY, 1, 1);
}

class ConvInputGradientStride2 : public qxtest::ThreadCountRestored {
  protected:
    void SetUp() override {
        if (!cpu_has_avx512() && !cpu_has_fma_avx2())
            GTEST_SKIP() << "the gathered stride-2 input gradient needs AVX-512 or AVX2";
    }
};

// Adding into a gradient that other consumers filled, and storing into one of stale NaNs: every pixel within
// rounding of the sums in double, the same bits whatever the thread count.
TEST_F(ConvInputGradientStride2, GivesTheSumsInDouble) {
    for (const Geometry &g : kShapes)
        expect_backward_sums(
            [&] {
                layer l = build(g);
                EXPECT_TRUE(input_gradient_stride2_applies(l)) << g.what;
                return l;
            },
            71, g.what);
}

// 3x3 stride 2 both ways, padding 1, no dilation, channels per group in whole blocks of 8 up to 32, at most 32
// filters per group; with AVX-512's tiles output rows of 64 columns or more, with AVX2's any (`narrow` rows).
TEST_F(ConvInputGradientStride2, WhichLayersTakeIt) {
    struct Shape {
        int c, n, w, groups, size, stride_x, stride_y, dilation, pad;
        bool gathered, narrow = false;
    };
    const Shape shapes[] = {
        {16, 32, 208, 1, 3, 2, 2, 1, 1, true},   {32, 32, 127, 1, 3, 2, 2, 1, 1, true},
        {8, 1, 128, 1, 3, 2, 2, 1, 1, true},     {64, 64, 208, 2, 3, 2, 2, 1, 1, true},
        {16, 32, 126, 1, 3, 2, 2, 1, 1, false, true}, {32, 16, 26, 1, 3, 2, 2, 1, 1, false, true},
        {12, 32, 208, 1, 3, 2, 2, 1, 1, false},
        {64, 32, 208, 1, 3, 2, 2, 1, 1, false},  {16, 64, 208, 1, 3, 2, 2, 1, 1, false},
        {16, 32, 208, 1, 3, 1, 1, 1, 1, false},  {16, 32, 208, 1, 3, 2, 1, 1, 1, false},
        {16, 32, 208, 1, 3, 2, 2, 1, 0, false},  {16, 32, 208, 1, 3, 2, 2, 2, 2, false},
        {16, 32, 208, 1, 5, 2, 2, 1, 2, false},  {24, 32, 208, 2, 3, 2, 2, 1, 1, false},
};
    const bool avx2_tiles = gemm_fused_kernel() == FusedKernel::kAvx2;
    for (const Shape &s : shapes) {
        const ConvShape shape{1, s.c, 8, s.w, s.n, s.groups, s.size, s.stride_x, s.stride_y, s.dilation, s.pad};
        OwnedLayer l(quiet_conv_layer(shape, LINEAR, 0, 1));
        EXPECT_EQ(input_gradient_stride2_applies(l.l), s.gathered || (s.narrow && avx2_tiles))
            << s.c << " -> " << s.n << " at width " << s.w << ", groups " << s.groups << ", size " << s.size
            << ", strides " << s.stride_x << "x" << s.stride_y << ", dilation " << s.dilation << ", pad " << s.pad;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_input_gradient_stride2
}  // namespace
