// Few-tile Winograd with the filters transformed on the call, on one thread: the products and the output transform
// panel by panel, each panel's activation over its finished planes. Against the rounds of several threads (which
// activate whole output items after the products) bit for bit, on every kernel family, from plain weights and from
// taps in lanes; the activations used would show a panel activated twice (an affine map), missed, or over another
// panel's planes (a sum with an addend read at the output's own offset), and canaries a store past the planes.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "math/conv/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_panel_outputs {

using namespace wintest;

class WinogradPanelOutputs : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

// Leaky plus an addend at the value's own offset in the output (a joined shortcut), and an affine map.
struct Join {
    const float *addend;
    const float *base;
};
void leaky_join(float *values, int n, void *ctx) {
    const Join *j = static_cast<const Join *>(ctx);
    const float *a = j->addend + (values - j->base);
    for (int i = 0; i < n; ++i) values[i] = (values[i] > 0 ? values[i] : .1f * values[i]) + a[i];
}
void affine(float *values, int n, void *) {
    for (int i = 0; i < n; ++i) values[i] = 3.0f * values[i] + .5f;
}

enum class Act { kFoldedLeaky, kJoin, kAffine };
const char *name_of(Act a) { return a == Act::kFoldedLeaky ? "folded leaky" : a == Act::kJoin ? "join" : "affine"; }

// Fewer than 64 tiles (the streamed planes): several panels with two depth blocks, a ragged last panel, one panel
// of padded filters, a single tile, deep channels.
const Shape kShapes[] = {
    {256, 128, 13, 13, "the residual detector's 13x13 blocks: 8 panels, two depth blocks"},
    {100, 40, 15, 13, "ragged last panel"},
    {40, 24, 8, 8, "one panel of padded filters, 4 tiles"},
    {33, 20, 3, 4, "a single tile"},
    {64, 300, 9, 11, "deep: several depth blocks"},
};

std::vector<float> run(const Shape &s, const std::vector<float> &w, const std::vector<float> &in,
                       const std::vector<float> &addend, const WinogradTaps *taps, Act a) {
    const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
    std::vector<float> out(n + 2, kCanary);
    const FoldedLeaky folded(s.M);
    Join join{addend.data(), out.data() + 1};
    FusedEpilogue ep = folded.ep;
    if (a != Act::kFoldedLeaky) {
        ep.activation = FusedActivation::kCustom;
        ep.apply = a == Act::kJoin ? leaky_join : affine;
        ep.ctx = &join;
    }
    winograd_convolve(w.data(), s.M, s.C, s.H, s.W, in.data(), out.data() + 1, &ep, taps);
    EXPECT_EQ(out.front(), kCanary);
    EXPECT_EQ(out.back(), kCanary);
    return std::vector<float>(out.begin() + 1, out.end() - 1);
}

TEST_F(WinogradPanelOutputs, OneThreadGivesTheBitsOfTheRoundsOnMore) {
    for (const Forced &f : families()) {
        f.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = he_weights(s, 3), in = leaky_input(s, 4);
            const std::vector<float> addend = leaky_input({s.M, s.M, s.H, s.W, ""}, 5);
            WinogradTaps taps;
            winograd_prepare_taps(w.data(), s.M, s.C, taps);
            const Act acts[] = {Act::kFoldedLeaky, Act::kJoin, Act::kAffine};
            expect_bits_of_one_thread_on_more(
                6, [&](int c) { return run(s, w, in, addend, c % 2 ? &taps : nullptr, acts[c / 2]); },
                [&](int c) {
                    char what[200];
                    std::snprintf(what, sizeof what, "%s, %s, %s, %s", f.name, s.what, name_of(acts[c / 2]),
                                  c % 2 ? "taps" : "weights");
                    return std::string(what);
                });
        }
    }
}

// The panel path against the exact convolution: every panel's filters finished, each with its own scale and bias.
TEST_F(WinogradPanelOutputs, OneThreadMatchesTheExactConvolution) {
    omp_set_num_threads(1);
    for (const Forced &f : families()) {
        f.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = he_weights(s, 7), in = leaky_input(s, 8);
            const std::vector<float> addend = leaky_input({s.M, s.M, s.H, s.W, ""}, 9);
            const convtest::ConvShape cs{1, s.C, s.H, s.W, s.M, 1, 3, 1, 1, 1, 1};
            const std::vector<double> exact = convtest::direct_convolution_in_double(cs, in.data(), w.data());
            const FoldedLeaky folded(s.M);
            const size_t plane = static_cast<size_t>(s.H) * s.W;
            std::vector<float> want(exact.size());
            for (size_t i = 0; i < exact.size(); ++i) {
                const size_t m = i / plane;
                const double x = exact[i] * folded.scale[m] + folded.bias[m];
                want[i] = static_cast<float>((x > 0 ? x : .1 * x) + addend[i]);
            }
            EXPECT_TRUE(within_of_largest(run(s, w, in, addend, nullptr, Act::kJoin), want, 1e-5f))
                << f.name << ", " << s.what;
        }
    }
}

}  // namespace qxt_math_conv_test_winograd_panel_outputs
}  // namespace
