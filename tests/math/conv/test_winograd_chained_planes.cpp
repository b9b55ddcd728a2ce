// Few-tile Winograd on several threads: the plane items as one loop of items that wait for the items they read.
// Against one thread's path bit for bit on 3 and 8 threads, with nothing written outside the output; and the
// chained loop run serially while another caller holds the pool, where a wait for an item no other thread has
// taken would never end.
#include <gtest/gtest.h>
#include <omp.h>

#include <thread>
#include <vector>

#include "core/parallel.h"
#include "math/conv/winograd.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_chained_planes {

using namespace wintest;

class WinogradChainedPlanes : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

void custom_affine(float *values, int n, void *) {
    for (int i = 0; i < n; ++i) values[i] = 3.0f * values[i] + .5f;
}

// Transformed filters past 1 MB on fewer than 64 tiles (the chained plane items take them on several threads):
// output items whose filters span two groups of panels (144 filters on 48-filter panels: groups of 96, output items
// of 64), ragged panels and channels, several depth blocks, a single tile.
const Shape kShapes[] = {
    {144, 64, 13, 13, "4x4 tiles, 144 filters: output items across groups of panels"},
    {128, 64, 28, 36, "7x9 tiles: the most the chained loop takes"},
    {130, 70, 5, 9, "2x3 tiles, a ragged panel and channels"},
    {50, 200, 7, 15, "2x4 tiles, two depth blocks"},
    {72, 130, 1, 1, "one pixel: a single tile"},
};

// Folded batch norm with leaky in the output transform, a custom activation over each output item's planes, and
// none.
enum class Act { kNone, kFoldedLeaky, kCustom };

// A convolution of another input just before, so that the working arrays hold other values when an item reads
// them: a product or output item that ran before the items it reads would not find the right ones left there by
// the call before.
std::vector<float> run(const WinogradFilters &f, const Shape &s, const std::vector<float> &in, Act a) {
    const FoldedLeaky folded(s.M);
    FusedEpilogue custom;
    custom.bias = folded.bias.data();
    custom.activation = FusedActivation::kCustom;
    custom.apply = custom_affine;
    const FusedEpilogue *ep = a == Act::kNone ? nullptr : a == Act::kFoldedLeaky ? &folded.ep : &custom;
    convolve(f, s, leaky_input(s, 47), ep);
    return convolve(f, s, in, ep);
}

TEST_F(WinogradChainedPlanes, GiveTheBitsOfOneThread) {
    const char *acts[] = {"no epilogue", "leaky", "custom activation"};
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : kShapes) {
            const std::vector<float> w = he_weights(s, 41), in = leaky_input(s, 42);
            WinogradFilters f;
            winograd_prepare_filters(w.data(), s.M, s.C, f);
            expect_bits_of_one_thread_on_more(
                3, [&](int a) { return run(f, s, in, static_cast<Act>(a)); },
                [&](int a) { return testing::Message() << k.name << ", " << s.what << ", " << acts[a]; });
        }
    }
}

// Two threads convolving at once on 8 threads: while one's loop holds the pool's workers, the other's loops run
// on it alone, the chained slots one after the other, and must still finish with the bits of one thread.
TEST_F(WinogradChainedPlanes, FinishesWhileAnotherCallerHoldsThePool) {
    const Shape &s = kShapes[0];
    const std::vector<float> w = he_weights(s, 45), in = leaky_input(s, 46);
    WinogradFilters f;
    winograd_prepare_filters(w.data(), s.M, s.C, f);
    const FoldedLeaky folded(s.M);
    omp_set_num_threads(1);
    const std::vector<float> want = convolve(f, s, in, &folded.ep);
    omp_set_num_threads(8);
    constexpr int kCalls = 20;
    std::vector<std::vector<float>> got(2 * kCalls);
    auto caller = [&](int first) {
        omp_set_num_threads(8);
        for (int i = 0; i < kCalls; ++i) got[static_cast<size_t>(first + i)] = convolve(f, s, in, &folded.ep);
    };
    std::thread one(caller, 0), two(caller, kCalls);
    one.join();
    two.join();
    for (const std::vector<float> &g : got) EXPECT_TRUE(convtest::same_bits(want, g));
}

}  // namespace qxt_math_conv_test_winograd_chained_planes
}  // namespace
