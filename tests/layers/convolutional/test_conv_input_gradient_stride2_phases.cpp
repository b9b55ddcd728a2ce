// The stride-2 gathered input gradient summed by output phase: within rounding of the sums in double, storing over
// stale NaNs and adding into held values, the same bits on 1, 3 and 8 threads, and nothing written outside the
// previous layer's gradient.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "layers/convolutional/convolutional_input_gradient_stride2.h"
#include "layers/convolutional/convolutional_layer.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_input_gradient_stride2_phases {

using namespace convtest;

struct Geometry {
    int batch, c, h, w, n, groups;
    const char *what;
};

// Channels 8, 16, 32 (one to four tiles of four), filters 1 to 32, odd and even sizes (with an odd width the even
// columns have one pixel more and the last is reached by its middle tap only), rows ending in a tile of one, two or
// three vectors, batches, groups.
const Geometry kShapes[] = {
    {2, 16, 19, 130, 32, 1, "16 -> 32, odd height, a last vector of one pixel"},
    {3, 8, 10, 131, 16, 1, "8 -> 16, odd width"},
    {2, 32, 5, 128, 32, 1, "32 -> 32, two tiles of three vectors less one pixel"},
    {1, 8, 4, 200, 1, 1, "one filter"},
    {1, 16, 7, 150, 5, 1, "16 -> 5, a last tile of two vectors"},
    {2, 64, 6, 140, 32, 2, "two groups of 32 channels"},
    {2, 48, 9, 208, 64, 2, "two groups of 24 channels and 32 filters"},
    {8, 16, 12, 208, 32, 1, "the small detector's second layer, a band of its rows"},
    {2, 16, 80, 208, 32, 1, "tall images"},
    {1, 8, 160, 209, 16, 1, "a tall image of odd width"},
    {2, 8, 6, 143, 16, 1, "rows ending 15 floats into a pair of AVX2 vectors"},
    // Narrow rows (on AVX2 every width takes this path): one vector a parity or less, down to a single pixel.
    {2, 16, 9, 52, 32, 1, "rows of 26 output columns"},
    {2, 32, 6, 26, 32, 1, "rows of 13 output columns"},
    {3, 8, 7, 13, 16, 1, "an odd width of 13"},
    {2, 8, 5, 5, 8, 1, "rows of 3 output columns"},
    {2, 16, 4, 2, 16, 1, "two columns"},
    {2, 8, 3, 1, 8, 1, "a single column"},
};

constexpr float kCanary = -12345.f;
constexpr size_t kMargin = 37;

// One call of input_gradient_stride2 on `threads` threads into a gradient with canaries on both sides: the
// gradient and its margins.
std::vector<float> gathered(const layer &l, const std::vector<float> &start, bool store, int threads) {
    std::vector<float> prev(start.size() + 2 * kMargin, kCanary);
    std::copy(start.begin(), start.end(), prev.begin() + kMargin);
    omp_set_num_threads(threads);
    network_state st{};
    st.delta = prev.data() + kMargin;
    st.train = 1;
    input_gradient_stride2(l, st, store);
    return prev;
}

class ConvInputGradientStride2Phases : public qxtest::ThreadCountRestored {
  protected:
    void SetUp() override {
        if (!cpu_has_avx512() && !cpu_has_fma_avx2())
            GTEST_SKIP() << "the gathered stride-2 input gradient needs AVX-512 or AVX2";
    }
};

TEST_F(ConvInputGradientStride2Phases, NearTheSumsInDoubleOnEveryThreadCount) {
    for (const Geometry &g : kShapes)
        for (bool store : {true, false}) {
            SCOPED_TRACE(std::string(g.what) + (store ? ", storing" : ", adding"));
            OwnedLayer l(quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, g.groups, 3, 2, 2, 1, 1}, LINEAR, 0, 1));
            ASSERT_TRUE(input_gradient_stride2_applies(l.l));
            const auto delta = random_vector((size_t)l->batch * l->outputs, 31);
            const auto weights = random_vector((size_t)l->nweights, 32);
            std::copy(delta.begin(), delta.end(), l->delta);
            std::copy(weights.begin(), weights.end(), l->weights);
            const size_t n = (size_t)l->batch * l->inputs;
            const auto start = store ? std::vector<float>(n, std::nanf("")) : random_vector(n, 33, -.5f, .5f);

            std::vector<float> one;
            ASSERT_TRUE(thread_counts_agree([&] { return gathered(l.l, start, store, omp_get_max_threads()); },
                                            &one));
            for (size_t i = 0; i < one.size(); ++i) {
                if (i >= kMargin && i < kMargin + n) continue;
                ASSERT_EQ(one[i], kCanary) << "written outside the gradient at " << i;
            }
            // The AVX2 tiles run the AVX-512 tiles' chains: the same bits (AVX-512 turned off where it is there).
            if (cpu_has_avx512() && cpu_has_fma_avx2()) {
                force_cpu_features(-1, -1, 0);
                const std::vector<float> avx2 = gathered(l.l, start, store, 1);
                force_cpu_features(-1, -1, -1);
                ASSERT_EQ(avx2.size(), one.size());
                for (size_t i = 0; i < one.size(); ++i)
                    ASSERT_TRUE(std::memcmp(&avx2[i], &one[i], sizeof(float)) == 0) << "AVX2 against AVX-512 at " << i;
            }
            // The input gradient alone (the input itself, which only the weight gradient reads, left at zero).
            std::vector<SumInDouble> want = conv_gradients_in_double(l.l, std::vector<float>(n, 0.f), l->delta, start,
                                                                     store);
            want.resize(n);
            EXPECT_TRUE(near_double_sums(one.data() + kMargin, want, 2e-5));
        }
}

// Through the layer's own backward pass (batch normalization and leaky before it, the weight gradient beside it in
// one loop on several threads): the previous layer's gradient and the weight gradient near the sums in double of
// the delta the normalization passed on, the same bits on 1, 3 and 8 threads.
TEST_F(ConvInputGradientStride2Phases, TheLayersBackwardTakesIt) {
    const Geometry g{8, 16, 24, 208, 32, 1, "16 -> 32, a band of the small detector's second layer"};
    for (const BackwardPass &p : kAddingAndStoring) {
        SCOPED_TRACE(p.what);
        OwnedLayer l(quiet_conv_layer({g.batch, g.c, g.h, g.w, g.n, g.groups, 3, 2, 2, 1, 1}, LEAKY, 1, 1));
        ASSERT_TRUE(input_gradient_stride2_applies(l.l));
        auto x = random_vector((size_t)l->batch * l->inputs, 41);
        const auto delta = random_vector((size_t)l->batch * l->outputs, 42);
        const auto prev = starting_gradient(p, x.size(), 43);
        std::vector<float> one;
        ASSERT_TRUE(thread_counts_agree([&] { return backward_into(l.l, x, delta, prev, p.backward); }, &one));
        EXPECT_TRUE(near_double_sums(one.data(), conv_gradients_in_double(l.l, x, l->delta, prev, p.stale_nans), 2e-5));
    }
}

}  // namespace qxt_layers_convolutional_test_conv_input_gradient_stride2_phases
}  // namespace
