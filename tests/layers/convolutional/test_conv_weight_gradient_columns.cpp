// The weight gradient over the column matrix packed from the image: runs of positions copied through register
// transposes (16 at a time on AVX-512, 8 on AVX2 at stride 1 and deep stride 2) and the rest gathered one by one
// must give the sums of the plain column matrix, on every width around a run's length, both strides and tap counts
// that leave part of a group of taps; a 1x1 layer's input, packed in 8 x 8 blocks on AVX2, on channel and position
// counts that leave part of a block. With AVX-512 turned off as well where the processor has it, so that the AVX2
// copies run.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_weight_gradient_columns {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, stride, size;
    const char *what;
};

// Widths below, at and past one and two runs of 8 and 16 (stride 2 reads twice as far), 54 and 63 taps (a
// ragged last group of taps), filters that no register-lane kernel takes.
const Geometry kGeometries[] = {
    {2, 6, 5, 7, 20, 1, 3, "narrower than a run of 8"},
    {1, 6, 4, 10, 20, 1, 3, "one run of 8 and a ragged end"},
    {2, 7, 6, 18, 24, 1, 3, "one run of 16 and two of 8"},
    {1, 7, 3, 35, 20, 1, 3, "two runs of 16 and the rest"},
    {2, 6, 7, 20, 72, 2, 3, "stride 2, a run of 8 reads 16"},
    {1, 7, 9, 37, 20, 2, 3, "stride 2, odd width"},
    {1, 6, 5, 70, 24, 2, 3, "stride 2, wide"},
    {2, 64, 6, 37, 20, 2, 3, "stride 2, 64 channels"},
    {3, 19, 5, 7, 12, 1, 1, "1x1, 19 channels over 35 positions"},
    {2, 8, 4, 4, 24, 1, 1, "1x1, one block of 8 channels and two of positions"},
    {1, 37, 13, 13, 40, 1, 1, "1x1, 37 channels on 13x13"},
};

class ConvWeightGradientColumns : public qxtest::ThreadCountRestored {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        qxtest::ThreadCountRestored::TearDown();
    }
};

void expect_sums_in_double(const Geometry &g, const char *isa) {
    const ConvShape shape{g.batch, g.c, g.h, g.w, g.n, 1, g.size, g.stride, g.stride, 1, g.size / 2};
    OwnedLayer l(quiet_conv_layer(shape, LINEAR, 0, 1));
    ASSERT_EQ(weight_kernel_of(l.l), ConvWeightKernel::kColumns) << g.what;
    auto x = random_vector((size_t)g.batch * l->inputs, 31);
    const auto delta = random_vector((size_t)g.batch * l->outputs, 32);
    const auto start = random_vector((size_t)l->nweights, 33, -.25f, .25f);
    const std::vector<float> got = gradients(l.l, x, delta, start);
    const std::vector<SumInDouble> want = weight_gradient_in_double(l.l, x, delta, start);
    ASSERT_TRUE(near_double_sums(got.data(), want, 1e-6, 0)) << g.what << " (" << isa << ")";
}

TEST_F(ConvWeightGradientColumns, PackedRunsGiveTheSumsOfTheColumns) {
    for (const Geometry &g : kGeometries) expect_sums_in_double(g, "as detected");
    if (!cpu_has_avx512() || !cpu_has_fma_avx2()) return;
    force_cpu_features(-1, -1, 0);
    for (const Geometry &g : kGeometries) expect_sums_in_double(g, "AVX-512 off");
}

}  // namespace qxt_layers_convolutional_test_conv_weight_gradient_columns
}  // namespace
