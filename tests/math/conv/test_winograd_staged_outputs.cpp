// Winograd's blocks transforming their outputs into a staging array and copying each filter's rows out (streamed
// past the caches, or mish computed on them with its input kept, or a kCustom activation run on them or computed
// from them into the output, over blocks of whole tile rows or not): the kept input near the exact convolution through the folded batch norm, the output
// the bits of the activation of the kept input, and the same bits on 1, 3 and 8 threads, on every kernel family,
// with nothing written outside either array; and a mish layer through Winograd against the reference
// convolution, output and kept input.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "math/activations.h"
#include "math/conv/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_staged_outputs {

using wintest::Shape;

class WinogradStagedOutputs : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// Maps of many tiles (the blocked path), 96 pixels wide or more (the staged ones) and 128 or more (streamed):
// blocks that start and end inside tile rows, ragged last rows and columns, filters past whole vectors, few
// channels.
const Shape kShapes[] = {
    {20, 24, 24, 128, "24x128: whole tile rows, streamed"},
    {40, 17, 37, 129, "37x129: ragged rows and columns, blocks across tile rows, streamed"},
    {16, 16, 36, 96, "36x96: the narrowest staged width, 16 filters"},
    {33, 32, 21, 100, "21x100: a tile row longer than a block, a bottom row of one pixel"},
    // At most 16 filters below 128 pixels: a fused finish (folded leaky) goes straight into the planes, the
    // others staged.
    {16, 16, 37, 104, "16 filters, 37x104: ragged last tile row, leaky unstaged"},
    {10, 24, 22, 101, "10 filters, 22x101: a ragged last tile column, leaky unstaged"},
    // From 48 pixels a row only a finish computed from the staged rows (apply_from) is staged.
    {24, 20, 30, 50, "30x50: staged only for a finish from the staged rows, ragged rows and columns"},
    // One thread keeps a block's planes within 256 KB in whole tile rows: here one tile row a block.
    {64, 32, 50, 52, "50x52: one tile row a block on one thread, a ragged last tile row"},
};

// The activation's input and output of every pixel, as the layers keep them: a kCustom callback that must see
// each pixel exactly once (squaring twice or never shows).
void square_and_keep(float *values, int n, void *ctx) {
    const auto *k = static_cast<const convtest::KeptInput *>(ctx);
    for (int i = 0; i < n; ++i) {
        if (k->keep) k->keep[values - k->out + i] = values[i];
        values[i] = values[i] * values[i] + 1.0f;
    }
}

// square_and_keep of the values at src written into values, as a finish from staged rows reads them: each pixel
// exactly once, src left as it was.
void square_from_keeping(const float *src, float *values, int n, void *ctx) {
    const auto *k = static_cast<const convtest::KeptInput *>(ctx);
    for (int i = 0; i < n; ++i) {
        if (k->keep) k->keep[values - k->out + i] = src[i];
        values[i] = src[i] * src[i] + 1.0f;
    }
}

enum class Act { kNone, kFoldedLeaky, kSquare, kMish, kMishUnkept, kSquareFrom };

// The output then the kept input (with canaries on either side of both), for an epilogue of kind a.
std::vector<float> run(const WinogradFilters &f, const Shape &s, const std::vector<float> &in, Act a) {
    const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
    std::vector<float> out(n + 2, wintest::kCanary), keep(n + 2, wintest::kCanary);
    wintest::FoldedLeaky folded(s.M);
    FusedEpilogue ep = folded.ep;
    convtest::KeptInput kept{out.data() + 1, keep.data() + 1};
    if (a == Act::kMishUnkept) kept.keep = nullptr;
    if (a != Act::kFoldedLeaky && a != Act::kNone) {
        ep.activation = FusedActivation::kCustom;
        ep.apply = a == Act::kSquare || a == Act::kSquareFrom ? square_and_keep : convtest::mish_keeping;
        ep.ctx = &kept;
    }
    if (a == Act::kSquareFrom) ep.apply_from = square_from_keeping;
    if (a == Act::kMish || a == Act::kMishUnkept) {
        ep.activation = FusedActivation::kMish;
        ep.keep = kept.keep;
        ep.keep_of = kept.out;
    }
    winograd_convolve_prepared(f, s.H, s.W, in.data(), out.data() + 1, a == Act::kNone ? nullptr : &ep);
    EXPECT_EQ(out.front(), wintest::kCanary);
    EXPECT_EQ(out.back(), wintest::kCanary);
    EXPECT_EQ(keep.front(), wintest::kCanary);
    EXPECT_EQ(keep.back(), wintest::kCanary);
    out.insert(out.end(), keep.begin(), keep.end());
    return out;
}

// The output (first) or the kept input (second) of a result of run, without the canaries.
std::vector<float> part_of(const std::vector<float> &r, bool kept) {
    const size_t n = r.size() / 2 - 2, at = kept ? n + 3 : 1;
    return std::vector<float>(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + n));
}

// The exact convolution through the folded batch norm: the activation's input.
std::vector<float> exact_folded(const Shape &s, const std::vector<float> &w, const std::vector<float> &in) {
    const wintest::FoldedLeaky folded(s.M);
    const convtest::ConvShape cs{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
    std::vector<float> out = convtest::direct_convolution(cs, in.data(), w.data());
    const size_t hw = static_cast<size_t>(s.H) * s.W;
    for (size_t i = 0; i < out.size(); ++i) out[i] = out[i] * folded.scale[i / hw] + folded.bias[i / hw];
    return out;
}

// One thread's results of every epilogue checked against the exact convolution (the activations applied by the
// test to the kept input, so that the output must be their bits), then 3 and 8 threads against one's bits.
TEST_F(WinogradStagedOutputs, NearTheExactConvolutionWithTheBitsOfOneThreadOnEveryFamily) {
    const struct {
        Act a;
        const char *name;
    } kActs[] = {{Act::kNone, "no epilogue (as the input gradient)"},
                 {Act::kFoldedLeaky, "folded leaky"},
                 {Act::kSquare, "kCustom keeping its input"},
                 {Act::kMish, "mish, input kept"},
                 {Act::kMishUnkept, "mish, input not kept"},
                 {Act::kSquareFrom, "kCustom from the staged rows, keeping its input"}};
    for (const wintest::Forced &family : wintest::families()) {
        family.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = wintest::he_weights(s, 61);
            const std::vector<float> in = wintest::leaky_input(s, 62);
            const convtest::ConvShape cs{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
            const std::vector<float> exact = convtest::direct_convolution(cs, in.data(), w.data());
            const std::vector<float> pre = exact_folded(s, w, in);
            std::vector<float> leaky = pre;
            for (float &v : leaky) v = v > 0 ? v : .1f * v;
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            omp_set_num_threads(1);
            std::vector<std::vector<float>> one;
            for (const auto &act : kActs) one.push_back(run(f, s, in, act.a));
            const std::string where = std::string(family.name) + ", " + s.what + ": ";
            EXPECT_TRUE(wintest::within_of_largest(part_of(one[0], false), exact, 1e-4f)) << where << kActs[0].name;
            EXPECT_TRUE(wintest::within_of_largest(part_of(one[1], false), leaky, 1e-4f)) << where << kActs[1].name;
            for (int k : {2, 3, 5}) {
                const std::vector<float> kept = part_of(one[static_cast<size_t>(k)], true);
                EXPECT_TRUE(wintest::within_of_largest(kept, pre, 1e-4f)) << where << kActs[k].name;
                std::vector<float> want = kept;
                if (kActs[k].a != Act::kMish) {
                    convtest::KeptInput none{want.data(), nullptr};
                    square_and_keep(want.data(), static_cast<int>(want.size()), &none);
                } else {
                    mish_array_vector(kept.data(), static_cast<int>(kept.size()), nullptr, want.data());
                }
                EXPECT_TRUE(convtest::same_bits(want, part_of(one[static_cast<size_t>(k)], false)))
                    << where << kActs[k].name;
            }
            EXPECT_TRUE(convtest::same_bits(part_of(one[3], false), part_of(one[4], false))) << where << "mish";
            for (int threads : {3, 8}) {
                omp_set_num_threads(threads);
                for (size_t k = 0; k < std::size(kActs); ++k)
                    EXPECT_TRUE(convtest::same_bits(one[k], run(f, s, in, kActs[k].a)))
                        << where << kActs[k].name << ", " << threads << " threads";
            }
        }
    }
}

// A mish layer with batch norm on a Winograd shape: output and kept input near the reference convolution's, and
// the same bits on 1 and 8 threads.
TEST_F(WinogradStagedOutputs, MishLayerNearTheReferenceAndKeepsItsInput) {
    struct LayerCase {
        convtest::ConvShape s;
        const char *what;
    };
    // batch c h w n groups size sx sy dil pad
    const LayerCase cases[] = {
        {{1, 32, 16, 128, 24, 1, 3, 1, 1, 1, 1}, "32 channels, 16x128"},
        {{2, 16, 37, 98, 20, 1, 3, 1, 1, 1, 1}, "16 channels, ragged 37x98, batch 2"},
    };
    for (const LayerCase &c : cases) {
        convtest::OwnedLayer l(convtest::build_seeded_layer(c.s, MISH, 1, 91));
        auto x = convtest::random_vector(static_cast<size_t>(c.s.batch) * l->inputs, 92, -2.f, 2.f);
        const std::vector<float> want = convtest::forward_outputs(l.l, x, true);
        omp_set_num_threads(1);
        const std::vector<float> one = convtest::forward_outputs(l.l, x, false);
        EXPECT_TRUE(wintest::within_of_largest(one, want, 1e-4f)) << c.what;
        omp_set_num_threads(8);
        EXPECT_TRUE(convtest::same_bits(one, convtest::forward_outputs(l.l, x, false))) << c.what << ", 8 threads";
    }
}

}  // namespace qxt_math_conv_test_winograd_staged_outputs
}  // namespace
