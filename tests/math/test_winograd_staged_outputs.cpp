// Winograd's blocks transforming their outputs into a staging array and copying each filter's rows out (streamed
// past the caches, or mish computed on them with its input kept, or a kCustom activation run on them; blocks of
// whole tile rows or not) against the output transform straight into the planes with the activation a pass of
// its own: the same bits, on every kernel family and on 1, 3 and 8 threads, with nothing written outside the
// output; and a mish layer through Winograd against the reference convolution, output and kept input.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "math/activations.h"
#include "math/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {

using wintest::Shape;

class WinogradStagedOutputs : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        set_winograd_staged_outputs(true);
        set_winograd_stream_outputs(true);
        set_winograd_row_blocks(true);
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

enum class Act { kNone, kFoldedLeaky, kSquare, kMish, kMishUnkept };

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
        ep.apply = a == Act::kSquare ? square_and_keep : convtest::mish_keeping;
        ep.ctx = &kept;
    }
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

TEST_F(WinogradStagedOutputs, SameBitsAsTheOutputsInPlaceOnEveryFamilyAndThreadCount) {
    const struct {
        Act a;
        const char *name;
    } kActs[] = {{Act::kNone, "no epilogue (as the input gradient)"},
                 {Act::kFoldedLeaky, "folded leaky"},
                 {Act::kSquare, "kCustom keeping its input"},
                 {Act::kMish, "mish, input kept"},
                 {Act::kMishUnkept, "mish, input not kept"}};
    for (const wintest::Forced &family : wintest::families()) {
        family.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = wintest::he_weights(s, 61);
            const std::vector<float> in = wintest::leaky_input(s, 62);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            for (const auto &act : kActs) {
                omp_set_num_threads(1);
                set_winograd_staged_outputs(false);
                const std::vector<float> want = run(f, s, in, act.a);
                set_winograd_staged_outputs(true);
                for (bool stream : {true, false})
                    for (bool row_blocks : {true, false}) {
                        set_winograd_stream_outputs(stream);
                        set_winograd_row_blocks(row_blocks);
                        for (int threads : {1, 3, 8}) {
                            omp_set_num_threads(threads);
                            EXPECT_TRUE(convtest::same_bits(want, run(f, s, in, act.a)))
                                << family.name << ", " << s.what << ", " << act.name
                                << (stream ? ", streamed" : "") << (row_blocks ? ", whole-row blocks, " : ", ")
                                << threads << " threads";
                        }
                    }
            }
        }
    }
}

// A mish layer with batch norm on a Winograd shape: output and kept input near the reference convolution's, and
// the bits of the path without staging, on 1 and 8 threads.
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
        set_winograd_staged_outputs(false);
        omp_set_num_threads(1);
        const std::vector<float> old_path = convtest::forward_outputs(l.l, x, false);
        set_winograd_staged_outputs(true);
        for (int threads : {1, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = convtest::forward_outputs(l.l, x, false);
            EXPECT_TRUE(convtest::same_bits(got, old_path)) << c.what << ", " << threads << " threads";
            EXPECT_TRUE(wintest::within_of_largest(got, want, 1e-4f)) << c.what;
        }
    }
}

}  // namespace
