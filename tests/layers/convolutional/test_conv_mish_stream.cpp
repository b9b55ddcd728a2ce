// Mish layers on the fused multiply whose kept activation input is far past the caches (written in whole lines
// that skip them, the columns shifted onto its lines, and an output written in one depth block likewise): the
// output and the kept input must be the bits of the same layer with a linear activation followed by
// mish_array_vector, on 1, 3 and 8 threads, for each way a layer reaches the multiply.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "test_conv_util.h"

namespace {
namespace qxt_layers_convolutional_test_conv_mish_stream {

using namespace convtest;

struct LayerCase {
    ConvShape s;
    int bn;
    const char *what;
};

// batch c h w n groups size sx sy dil pad; every kept input (per image where the images go one at a time) at
// least 4 MB.
const LayerCase kCases[] = {
    {{1, 3, 192, 192, 32, 1, 3, 1, 1, 1, 1}, 1, "3-channel 3x3: columns packed from the image"},
    {{1, 64, 192, 192, 32, 1, 1, 1, 1, 1, 0}, 1, "1x1 on its input"},
    {{2, 64, 128, 128, 80, 1, 1, 1, 1, 1, 0}, 0, "1x1, batch 2, bias only"},
    {{1, 3, 384, 384, 32, 1, 3, 1, 1, 1, 1}, 1, "3-channel 3x3 at 384x384"},
};

class ConvMishStream : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!detect_cpu_features().avx512) GTEST_SKIP() << "the streamed stores are the AVX-512 register tiles'";
    }
    void TearDown() override { omp_set_num_threads(saved_); }
    int saved_ = omp_get_max_threads();
};

TEST_F(ConvMishStream, SameBitsAsTheLinearLayerThenTheVectorMish) {
    for (const LayerCase &c : kCases) {
        OwnedLayer l(build_seeded_layer(c.s, MISH, c.bn, 81));
        ASSERT_NE(l->activation_input, nullptr) << c.what;
        auto x = random_vector((size_t)c.s.batch * l->inputs, 82, -4.f, 4.f);
        omp_set_num_threads(1);
        std::vector<float> want = mish_after_linear(l.l, c.s, c.bn, 81, x);
        want.resize(want.size() / 3 * 2);  // the inference pass's outputs and kept inputs
        EXPECT_TRUE(thread_counts_give(want, [&] {
            std::fill(l->output, l->output + (size_t)l->outputs * l->batch, -9.f);
            std::fill(l->activation_input, l->activation_input + (size_t)l->outputs * l->batch, -9.f);
            return forward_outputs(l.l, x, false);
        })) << c.what;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_mish_stream
}  // namespace
