// Winograd loops on several threads dealing their last round in pieces: the blocked path's last blocks by groups of
// filter panels (output straight into the planes or staged, mish computed and its input kept per piece), and the
// streamed multiply's last panels by rows of the transformed filter; and the plane items over row blocks of equal
// whole register tiles. Against one thread's path bit for bit, output and kept input, on 3 and 8 threads, with
// nothing written outside either array. Every kernel family.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "math/conv/winograd.h"
#include "sanitized_rows.h"
#include "test_conv_util.h"
#include "winograd_test_util.h"

namespace {
namespace qxt_math_conv_test_winograd_split_tails {

using namespace wintest;

class WinogradSplitTails : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

enum class Act { kNone, kFoldedLeaky, kMish };
const char *name(Act a) { return a == Act::kNone ? "no epilogue" : a == Act::kFoldedLeaky ? "leaky" : "mish"; }

// The output then the kept input (mish only; canaries on either side of both).
std::vector<float> run(const std::vector<float> &w, const Shape &s, const std::vector<float> &in, Act a,
                       bool prepared) {
    const size_t n = static_cast<size_t>(s.M) * s.H * s.W;
    std::vector<float> out(n + 2, kCanary), keep(n + 2, kCanary);
    FoldedLeaky folded(s.M);
    FusedEpilogue ep = folded.ep;
    convtest::KeptInput kept{out.data() + 1, keep.data() + 1};
    if (a == Act::kMish) {
        ep.activation = FusedActivation::kMish;
        ep.apply = convtest::mish_keeping;
        ep.ctx = &kept;
        ep.keep = kept.keep;
        ep.keep_of = kept.out;
    }
    const FusedEpilogue *e = a == Act::kNone ? nullptr : &ep;
    if (prepared) {
        WinogradFilters f;
        winograd_prepare_filters(w.data(), s.M, s.C, f);
        winograd_convolve_prepared(f, s.H, s.W, in.data(), out.data() + 1, e);
    } else {
        winograd_convolve(w.data(), s.M, s.C, s.H, s.W, in.data(), out.data() + 1, e);
    }
    EXPECT_EQ(out.front(), kCanary);
    EXPECT_EQ(out.back(), kCanary);
    EXPECT_EQ(keep.front(), kCanary);
    EXPECT_EQ(keep.back(), kCanary);
    out.insert(out.end(), keep.begin(), keep.end());
    return out;
}

void expect_bits_of_one_thread(const Shape &s, bool prepared, const char *family) {
    const std::vector<float> w = he_weights(s, 31), in = leaky_input(s, 32);
    const Act acts[] = {Act::kNone, Act::kFoldedLeaky, Act::kMish};
    expect_bits_of_one_thread_on_more(
        3, [&](int a) { return run(w, s, in, acts[a], prepared); },
        [&](int a) { return testing::Message() << family << ", " << s.what << ", " << name(acts[a]); });
}

// Maps of 64 tiles or more (the blocked path) with filters for two pieces of 64 or more and blocks enough to cut
// on 3 threads (6), some on 8 too (16): outputs straight into the planes below 96 pixels a row, staged from 96
// (streamed from 128); a ragged last panel (its piece narrower than the others), blocks across tile rows.
const Shape kBlockShapes[] = {
    {256, 128, 40, 40, "10x10 tiles, 256 filters over 128 channels"},
    {200, 150, 37, 45, "10x12 tiles, 200 filters: a ragged last panel"},
    {256, 192, 64, 64, "16x16 tiles, 256 filters over 192 channels: cut on 8 threads too"},
    {128, 16, 24, 196, "6x49 tiles, staged and streamed: blocks across tile rows"},
    {160, 17, 37, 229, "10x58 tiles, staged and streamed: ragged rows, columns, channels and panels"},
};

TEST_F(WinogradSplitTails, BlockPiecesGiveTheBitsOfOneThread) {
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : qxtest::sanitized_rows(kBlockShapes)) expect_bits_of_one_thread(s, true, k.name);
    }
}

// Few tiles, filters transformed on the call, panels enough for whole panels an item on 3 threads (6 or more) or
// on 8 (16 or more): the last round by rows of the transformed filter; a ragged last panel, several depth blocks.
const Shape kStreamedShapes[] = {
    {512, 32, 13, 13, "13x13, 512 filters: cut on 3 and 8 threads"},
    {100, 40, 7, 9, "2x3 tiles, 100 filters: a ragged last panel"},
    {256, 400, 8, 8, "2x2 tiles, 400 channels: several depth blocks"},
};

TEST_F(WinogradSplitTails, StreamedRowPiecesGiveTheBitsOfOneThread) {
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : qxtest::sanitized_rows(kStreamedShapes)) expect_bits_of_one_thread(s, false, k.name);
    }
}

// Prepared filters of few tiles, or of channels and filters too deep for the blocks (their planes past 1 MB a 16
// tiles), filters past 1 MB: the plane items on several threads. Tiles just under 64 (60 and 3 before), 64 (60 and
// 4), 100 (two blocks of 60 and 40, now 60 and 40 or 50 and 50 by the register tile).
const Shape kRowBlockShapes[] = {
    {128, 64, 28, 36, "7x9 tiles"},
    {352, 112, 32, 32, "8x8 tiles, too deep for the blocks"},
    {256, 224, 40, 40, "10x10 tiles, too deep for the blocks"},
    {256, 224, 28, 40, "7x10 tiles: 60 and 10 before, 36 and 34 now on the 12-row tile"},
};

TEST_F(WinogradSplitTails, PlaneItemRowBlocksGiveTheBitsOfOneThread) {
    for (const Forced &k : families()) {
        k.force();
        for (const Shape &s : qxtest::sanitized_rows(kRowBlockShapes)) expect_bits_of_one_thread(s, true, k.name);
    }
}

}  // namespace qxt_math_conv_test_winograd_split_tails
}  // namespace
