// Winograd's products on 16-filter panels over rows of 16 or 32 channels, which AVX-512 runs on a register tile of
// their own: within 1e-4 of the largest magnitude of the exact convolution and the same bits on 1, 3 and 8 threads
// on every driver path (blocks, fused items, plane items, filters transformed on the call), with row counts that
// leave a last partial tile and strides the own tile does not take. Every kernel family.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "core/cpu_features.h"
#include "math/conv/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_register_16 {

using wintest::Shape;
using wintest::convolve;

class WinogradRegister16 : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

const Shape kShapes[] = {
    {16, 16, 104, 104, "16 over 16 channels, 104x104: blocks"},
    {16, 16, 60, 60, "16 over 16, 225 tiles: a last block of 33 rows (tiles of 24, 6 and 3)"},
    {16, 32, 44, 44, "16 over 32, 121 tiles: a last block of 25 rows (tiles of 24 and 1)"},
    {16, 16, 44, 48, "16 over 16, 132 tiles: a last block of 60 rows (tiles of 24 and 12)"},
    {16, 8, 101, 18, "16 over 8, 101x18: blocks from inside a tile row, pixels copied several tile rows at once"},
    {16, 32, 30, 50, "16 over 32 channels, 30x50: blocks, a last partial row tile"},
    {80, 20, 64, 36, "80 filters (five 16-wide panels) over 20 channels (rows of 32)"},
    {16, 48, 40, 40, "rows of 48 channels: the generic tile"},
    {16, 16, 22, 26, "16 over 16, 42 tiles: fused or plane items"},
    {16, 16, 13, 13, "16 over 16, 16 tiles: filters transformed on the call"},
};

TEST_F(WinogradRegister16, NearTheExactConvolutionWithTheBitsOfOneThreadOnEveryPath) {
    for (const wintest::Forced &k : wintest::families()) {
        k.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = wintest::he_weights(s, 71);
            const std::vector<float> in = wintest::leaky_input(s, 72);
            const convtest::ConvShape cs{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
            const std::vector<float> exact = convtest::direct_convolution(cs, in.data(), w.data());
            for (bool prepared : {true, false}) {
                omp_set_num_threads(1);
                const std::vector<float> want = convolve(w, s, in, nullptr, prepared);
                EXPECT_TRUE(wintest::within_of_largest(want, exact, 1e-4f))
                    << k.name << ", " << s.what << (prepared ? ", prepared" : ", on the call");
                for (int threads : {3, 8}) {
                    omp_set_num_threads(threads);
                    EXPECT_TRUE(convtest::same_bits(want, convolve(w, s, in, nullptr, prepared)))
                        << k.name << ", " << s.what << (prepared ? ", prepared, " : ", on the call, ") << threads
                        << " threads";
                }
            }
        }
    }
}

}  // namespace qxt_math_conv_test_winograd_register_16
}  // namespace
