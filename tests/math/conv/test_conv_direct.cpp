// The direct convolution against a scalar chain written out here: each output one chain of multiply-adds over
// (channel, ky, kx) in increasing order from zero (fused on the FMA kernels, rounded apart on the plain one),
// then scale, bias and activation, which must give the same bits on every kernel family and thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/conv/conv_direct.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_conv_direct {

using convtest::direct_conv_shape;
using convtest::random_vector;
using convtest::twice_plus_one;

// Checks conv_direct and conv_direct_images for exact equality with the plain loops written here.
// A case names a shape, an activation and whether to scale; Inputs draws its weights, image,
// scales and biases from a seed, run makes the call, and this function computes the reference from
// the same data. Floating-point sums depend on order and rounding, so the reference must know
// whether the kernel in use fuses its multiply-adds. The tests vary kernel family, thread count,
// batch layout and filter count, and put the global thread and feature settings back afterwards.
std::vector<float> expected(const DirectConvShape &s, const std::vector<float> &w, const std::vector<float> &x,
                            const FusedEpilogue *ep, bool fused) {
    std::vector<float> out((size_t)s.filters * s.out_h * s.out_w);
    for (int f = 0; f < s.filters; ++f)
        for (int oy = 0; oy < s.out_h; ++oy)
            for (int ox = 0; ox < s.out_w; ++ox) {
                float acc = 0.f;
                // Counts through one filter's weights without restarting at a new channel or row,
                // which is their storage order: channel, ky, kx.
                int k = 0;
                for (int c = 0; c < s.channels; ++c)
                    for (int ky = 0; ky < s.size; ++ky)
                        for (int kx = 0; kx < s.size; ++kx, ++k) {
                            // With stride 2 and pad 1, output row 0 reads input rows -1, 0 and 1,
                            // and output row 1 reads rows 1, 2 and 3.
                            const int iy = oy * s.stride + ky - s.pad, ix = ox * s.stride + kx - s.pad;
                            const bool inside = iy >= 0 && iy < s.height && ix >= 0 && ix < s.width;
                            // Cells in the padding count as zero; the test comes first so that the
                            // array is not read outside its bounds.
                            const float v = inside ? x[((size_t)c * s.height + iy) * s.width + ix] : 0.f;
                            const float a = w[(size_t)f * s.channels * s.size * s.size + k];
                            // The fused form rounds once, the other after the product and again
                            // after the sum, so the last bits can differ. The flag has to match
                            // the kernel under test.
                            acc = fused ? std::fmaf(a, v, acc) : a * v + acc;
                        }
                // Scale, then bias, then activation: another order would change the values, not
                // just their rounding.
                if (ep) {
                    if (ep->scale) acc *= ep->scale[f];
                    if (ep->bias) acc += ep->bias[f];
                    // For -2 the larger of -2 and -0.2 is -0.2; for 2 it is 2 itself, so positive
                    // values pass unchanged.
                    if (ep->activation == FusedActivation::kLeaky) acc = std::max(acc, acc * .1f);
                    if (ep->activation == FusedActivation::kRelu) acc = std::max(acc, 0.f);
                    if (ep->activation == FusedActivation::kCustom) twice_plus_one(&acc, 1, nullptr);
                }
                out[((size_t)f * s.out_h + oy) * s.out_w + ox] = acc;
            }
    return out;
}

// One shape with its epilogue choices; the text goes into failure messages to tell which case
// broke.
struct Case {
    DirectConvShape s;
    FusedActivation a;
    bool scale;
    const char *what;
};

// The numbers of a shape are channels, height, width, filters, kernel size, stride and padding.
// The second case, 21 x 23 with size 3, stride 2 and pad 1, gives (21 + 2 - 3) / 2 + 1 = 11 rows
// and 12 columns.
const Case kCases[] = {
    {direct_conv_shape(3, 17, 19, 13, 3, 1, 1), FusedActivation::kLeaky, true, "3 channels, stride 1, odd sizes"},
    {direct_conv_shape(3, 21, 23, 16, 3, 2, 1), FusedActivation::kLeaky, false, "3 channels, stride 2, odd sizes"},
    {direct_conv_shape(1, 9, 50, 5, 3, 1, 0), FusedActivation::kRelu, true, "1 channel, no padding, a row past 48"},
    {direct_conv_shape(4, 12, 104, 9, 3, 2, 0), FusedActivation::kNone, false, "stride 2, no padding, even width"},
    {direct_conv_shape(2, 8, 7, 3, 5, 1, 2), FusedActivation::kCustom, true, "5x5, pad 2, narrow"},
    {direct_conv_shape(3, 11, 10, 17, 1, 2, 0), FusedActivation::kCustom, false, "1x1 stride 2"},
    {direct_conv_shape(16, 10, 9, 24, 3, 2, 1), FusedActivation::kLeaky, true, "16 channels, several depth blocks"},
    {direct_conv_shape(40, 7, 8, 12, 3, 2, 1), FusedActivation::kRelu, false, "40 channels: depth blocks continue the chain"},
    {direct_conv_shape(3, 4, 4, 2, 3, 2, 2), FusedActivation::kLeaky, false, "padding wider than the image reaches"},
    {direct_conv_shape(2, 1, 33, 8, 3, 1, 1), FusedActivation::kNone, true, "one input row"},
};

// The three flags are passed to force_cpu_features in this order. The name also decides whether
// the reference fuses, so "plain" must keep its spelling.
struct Family {
    int avx, fma_avx2, avx512;
    const char *name;
};

// The plain family is on the list in any case; the wider ones are added just when the processor
// reports them, since forcing a kernel it lacks would run unknown instructions.
std::vector<Family> families() {
    const CpuFeatures f = detect_cpu_features();
    std::vector<Family> out{{1, 0, 0, "plain"}};
    if (f.fma_avx2) out.push_back({1, 1, 0, "avx2"});
    if (f.avx512) out.push_back({1, 1, 1, "avx512"});
    return out;
}

// The epilogue points into the vectors of the same object, so the object must outlive the call,
// and a copy would still point at the vectors of its source.
struct Inputs {
    std::vector<float> w, x, scale, bias;
    FusedEpilogue ep;
    // Uses the four seeds from seed to seed + 3, so callers step by 10 to give the next case
    // different data.
    Inputs(const Case &c, unsigned seed)
        : w(random_vector((size_t)c.s.filters * c.s.channels * c.s.size * c.s.size, seed)),
          x(random_vector((size_t)c.s.channels * c.s.height * c.s.width, seed + 1)),
          scale(random_vector(c.s.filters, seed + 2)),
          bias(random_vector(c.s.filters, seed + 3)) {
        // A null scale means that the scaling step is left out, as in the reference.
        ep.scale = c.scale ? scale.data() : nullptr;
        ep.bias = bias.data();
        ep.activation = c.a;
        // Set for any activation, but the reference applies the function for kCustom alone.
        ep.apply = twice_plus_one;
    }
};

std::vector<float> run(const Case &c, Inputs &in) {
    // Filled with -7 so that an element the convolution does not write shows up as a mismatch.
    std::vector<float> out((size_t)c.s.filters * c.s.out_h * c.s.out_w, -7.f);
    conv_direct(c.s, in.w.data(), in.x.data(), out.data(), &in.ep);
    return out;
}

class ConvDirect : public ::testing::Test {
  protected:
    // Runs even when an ASSERT leaves a test early, so a forced family does not carry over into
    // the next test.
    void TearDown() override { force_cpu_features(-1, -1, -1); }
};

TEST_F(ConvDirect, GivesTheChainBitForBitOnEveryKernelFamily) {
    unsigned seed = 70;
    for (const Case &c : kCases) {
        // Stops the test here, because results of a shape that conv_direct declines would mean
        // nothing.
        ASSERT_TRUE(conv_direct_supported(c.s)) << c.what;
        Inputs in(c, seed += 10);
        // The list is made once before the loop over it starts, so forcing a family inside does
        // not change the list being walked.
        for (const Family &f : families()) {
            force_cpu_features(f.avx, f.fma_avx2, f.avx512);
            const bool fused = std::string(f.name) != "plain";
            EXPECT_EQ(run(c, in), expected(c.s, in.w, in.x, &in.ep, fused)) << c.what << " on " << f.name;
        }
    }
}

TEST_F(ConvDirect, WithoutEpilogueLeavesTheSums) {
    const Case c{direct_conv_shape(3, 9, 13, 10, 3, 2, 1), FusedActivation::kNone, false, "no epilogue"};
    Inputs in(c, 5);
    std::vector<float> out((size_t)c.s.filters * c.s.out_h * c.s.out_w);
    conv_direct(c.s, in.w.data(), in.x.data(), out.data(), nullptr);
    // No family is forced here, so the kernel the program picks decides how the reference rounds.
    const bool fused = gemm_fused_kernel() != FusedKernel::kPlain;
    EXPECT_EQ(out, expected(c.s, in.w, in.x, nullptr, fused));
}

TEST_F(ConvDirect, ThreadCountsGiveTheSameBits) {
    const int saved = omp_get_max_threads();
    const Case cases[] = {
        {direct_conv_shape(3, 67, 61, 20, 3, 1, 1), FusedActivation::kCustom, true, "3 channels, stride 1"},
        {direct_conv_shape(3, 90, 77, 16, 3, 2, 1), FusedActivation::kLeaky, false, "3 channels, stride 2"},
        {direct_conv_shape(32, 30, 34, 40, 3, 2, 1), FusedActivation::kRelu, true, "32 channels, stride 2"},
    };
    for (const Case &c : cases) {
        Inputs in(c, 90);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = run(c, in);
            // The run on one thread becomes the reference for 3 and 8 threads; its own comparison
            // is trivially true. Agreement with the chain itself is left to the other tests.
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << c.what << " threads=" << threads;
        }
    }
    omp_set_num_threads(saved);
}

// A batch in one loop of every image's row blocks: each image's outputs the chain's bits with its own input, on 1,
// 3 and 8 threads, for few-channel, stride-2 (split row copies shared between a thread's blocks, which must not cross
// images) and filter-lane shapes, with the epilogue; the gaps left between images in both arrays stay untouched.
TEST_F(ConvDirect, ImagesInOneLoopGiveEachImageTheChain) {
    const Case cases[] = {
        {direct_conv_shape(3, 37, 29, 16, 3, 2, 1), FusedActivation::kLeaky, true, "3 channels, stride 2"},
        {direct_conv_shape(3, 23, 31, 13, 3, 1, 1), FusedActivation::kCustom, true, "3 channels, stride 1"},
        {direct_conv_shape(16, 34, 40, 32, 3, 2, 1), FusedActivation::kNone, false, "16 channels: filter lanes"},
        {direct_conv_shape(24, 29, 20, 12, 3, 2, 1), FusedActivation::kRelu, true, "24 channels, stride 2"},
    };
    const bool fused = gemm_fused_kernel() != FusedKernel::kPlain;
    const int saved = omp_get_max_threads();
    const int images = 5;
    // The distance between images is their size plus this gap, so a pass that assumed packed
    // images would read and write at the wrong place from image 1 on. The first case has 3 * 37 *
    // 29 + 19 = 3238 input floats per image.
    const long gap = 19;
    unsigned seed = 500;
    for (const Case &c : cases) {
        Inputs in(c, seed += 10);
        const long in_image = (long)c.s.channels * c.s.height * c.s.width + gap;
        const long out_image = (long)c.s.filters * c.s.out_h * c.s.out_w + gap;
        // Seed + 5 lies outside the four seeds Inputs uses. The images come from here; the
        // weights, scales and biases come from in.
        const auto x = random_vector((size_t)(images * in_image), seed + 5);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            std::vector<float> out((size_t)(images * out_image), -7.f);
            conv_direct_images(c.s, in.w.data(), x.data(), in_image, out.data(), out_image, images, &in.ep);
            for (int b = 0; b < images; ++b) {
                // Cuts out image b without its gap, since the reference expects a packed image.
                const std::vector<float> image(x.begin() + b * in_image, x.begin() + (b + 1) * in_image - gap);
                const std::vector<float> want = expected(c.s, in.w, image, &in.ep, fused);
                const std::vector<float> got(out.begin() + b * out_image, out.begin() + (b + 1) * out_image - gap);
                EXPECT_EQ(got, want) << c.what << " image " << b << " threads " << threads;
                // One past the gap of image b. The array has a gap after the last image as well,
                // so this range stays inside it.
                const auto end = out.begin() + (b + 1) * out_image;
                EXPECT_EQ(std::vector<float>(end - gap, end), std::vector<float>(gap, -7.f))
                    << c.what << " after image " << b;
            }
        }
    }
    omp_set_num_threads(saved);
}

// Few-channel layers with a custom activation walk their filters in even blocks of at most 8 along whole rows:
// blocks that leave a short last one, blocks of 8, and layers of no more filters than a block give the chain's bits,
// with each block's scale and bias (any block reading another's shows) and its activation applied once per element.
TEST_F(ConvDirect, FilterBlocksAlongRowsGiveTheChain) {
    const Case cases[] = {
        {direct_conv_shape(3, 13, 37, 20, 3, 1, 1), FusedActivation::kCustom, true, "3 channels, stride 1, odd width"},
        {direct_conv_shape(3, 17, 41, 13, 3, 2, 1), FusedActivation::kCustom, true, "3 channels, stride 2"},
        {direct_conv_shape(1, 6, 70, 9, 3, 1, 0), FusedActivation::kCustom, false, "1 channel, rows past 48, no scale"},
        {direct_conv_shape(4, 9, 11, 32, 1, 1, 0), FusedActivation::kCustom, true, "4 channels, 1x1: blocks of 8"},
        {direct_conv_shape(2, 7, 29, 8, 3, 1, 1), FusedActivation::kCustom, true, "8 filters: one block, no walk"},
        {direct_conv_shape(3, 12, 20, 11, 3, 1, 1), FusedActivation::kLeaky, true, "leaky keeps the column-block order"},
    };
    const bool fused = gemm_fused_kernel() != FusedKernel::kPlain;
    const int saved = omp_get_max_threads();
    unsigned seed = 300;
    for (const Case &c : cases) {
        Inputs in(c, seed += 10);
        // Worked out once per case: the reference does not depend on the thread count.
        const std::vector<float> want = expected(c.s, in.w, in.x, &in.ep, fused);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            EXPECT_EQ(run(c, in), want) << c.what << " threads " << threads;
        }
    }
    omp_set_num_threads(saved);
}

TEST_F(ConvDirect, DeclinesShapesItCannotRun) {
    // The shapes in braces give the output height and width by hand as their last two numbers, so
    // they can contradict the rest: 20 + 2 - 3 + 1 = 20, not 19 or 21. The shape with padding -1
    // has the matching size 20 - 2 - 3 + 1 = 16, so the sign alone must get it declined. In the
    // last one, a single row over its channels is 4096 * 8192 = 33,554,432 values.
    const struct {
        DirectConvShape s;
        const char *what;
    } cases[] = {
        {direct_conv_shape(3, 20, 20, 4, 3, 3, 1), "stride 3"},
        {{3, 20, 20, 4, 3, 1, 1, 19, 20}, "output height that the sizes do not give"},
        {{3, 20, 20, 4, 3, 1, 1, 20, 21}, "output width that the sizes do not give"},
        {{0, 20, 20, 4, 3, 1, 1, 20, 20}, "no channels"},
        {{3, 20, 20, 4, 3, 1, -1, 16, 16}, "negative padding"},
        {{4096, 3, 8192, 4, 3, 1, 1, 3, 8192}, "a row buffer too large"},
    };
    // Asks just the check and does not run the convolution on these shapes.
    for (const auto &c : cases) EXPECT_FALSE(conv_direct_supported(c.s)) << c.what;
}

}  // namespace qxt_math_conv_test_conv_direct
}  // namespace
