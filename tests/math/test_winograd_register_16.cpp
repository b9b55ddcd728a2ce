// Winograd's products on 16-filter panels over rows of 16 or 32 channels on their own AVX-512 register tile
// against the fused multiply's generic 24-row tile: the same bits on every driver path (blocks, fused items,
// plane items, filters transformed on the call) and on 1, 3 and 8 threads, with row counts that leave a last
// partial tile and strides the own tile does not take.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {

using wintest::Shape;
using wintest::convolve;

class WinogradRegister16 : public ::testing::Test {
  protected:
    void TearDown() override {
        set_winograd_register_16(true);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

const Shape kShapes[] = {
    {16, 16, 104, 104, "16 over 16 channels, 104x104: blocks"},
    {16, 32, 30, 50, "16 over 32 channels, 30x50: blocks, a last partial row tile"},
    {80, 20, 64, 36, "80 filters (five 16-wide panels) over 20 channels (rows of 32)"},
    {16, 48, 40, 40, "rows of 48 channels: the generic tile"},
    {16, 16, 22, 26, "16 over 16, 42 tiles: fused or plane items"},
    {16, 16, 13, 13, "16 over 16, 16 tiles: filters transformed on the call"},
};

TEST_F(WinogradRegister16, SameBitsAsTheGenericTileOnEveryPathAndThreadCount) {
    if (!detect_cpu_features().avx512) GTEST_SKIP() << "only the AVX-512 family has the register tile";
    const wintest::FoldedLeaky folded(96);
    for (const Shape &s : kShapes) {
        const std::vector<float> w = wintest::he_weights(s, 71);
        const std::vector<float> in = wintest::leaky_input(s, 72);
        for (bool prepared : {true, false}) {
            omp_set_num_threads(1);
            set_winograd_register_16(false);
            const std::vector<float> want = convolve(w, s, in, &folded.ep, prepared);
            set_winograd_register_16(true);
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                EXPECT_TRUE(convtest::same_bits(want, convolve(w, s, in, &folded.ep, prepared)))
                    << s.what << (prepared ? ", prepared, " : ", on the call, ") << threads << " threads";
            }
        }
    }
}

}  // namespace
