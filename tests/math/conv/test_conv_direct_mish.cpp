// The direct convolution under a kMish epilogue: the filter-lane kernel computing mish as it stores each row, in
// column groups that start on the output's cache lines, the kept input's whole lines written past the cache, and the
// column-lane kernels handed the epilogue as a custom one, give the output and kept input of the fused chain written
// out with mish applied to each finished row (the vector activation with its input kept), on 1, 3 and 8 threads, for
// outputs that start anywhere within a cache line, and write nothing outside the output and kept-input arrays; so
// does mish handed over as a custom activation.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "core/cpu_features.h"
#include "math/activations.h"
#include "math/conv/conv_direct.h"
#include "test_conv_util.h"

namespace {
namespace qxt_math_conv_test_conv_direct_mish {

using convtest::direct_conv_shape;
using convtest::random_vector;

struct Case {
    DirectConvShape s;
    bool keep;
    const char *what;
};

DirectConvShape s2(int c, int h, int w, int filters) { return direct_conv_shape(c, h, w, filters, 3, 2, 1); }

const Case kCases[] = {
    {s2(32, 5, 512, 64), true, "64 filters, 256 columns: the wide mish layer's shape"},
    {s2(6, 6, 57, 40), true, "40 filters (padding lanes), 29 columns: rows whose lines fall differently"},
    {s2(3, 7, 416, 16), true, "16 filters, 208 columns"},
    {s2(5, 4, 1, 48), true, "48 filters, one column"},
    {s2(16, 4, 38, 64), false, "64 filters, 19 columns, input not kept"},
    {s2(8, 5, 260, 128), true, "128 filters: the column-lane kernels"},
};

// Output planes start this many floats past a cache line's start.
const int kOffsets[] = {0, 3, 4, 15};
// Floats of canary around each array.
constexpr int kMargin = 64;
constexpr float kCanary = -7.f;

// A 64-byte aligned block with the output's floats at `offset` floats past a line start and a canary margin.
struct Guarded {
    std::vector<float> store;
    float *data;
    size_t n;
    Guarded(size_t count, int offset) : store(count + 2 * kMargin + 32, kCanary), n(count) {
        auto at = reinterpret_cast<std::uintptr_t>(store.data() + kMargin);
        const std::uintptr_t line = (at + 63) / 64 * 64;
        data = reinterpret_cast<float *>(line) + offset;
    }
    std::vector<float> values() const { return std::vector<float>(data, data + n); }
    bool margins_intact() const {
        for (const float *p = store.data(); p < data; ++p)
            if (*p != kCanary) return false;
        for (const float *p = data + n; p < store.data() + store.size(); ++p)
            if (*p != kCanary) return false;
        return true;
    }
};

struct Conv {
    const Case &c;
    std::vector<float> w, x, scale, bias;
    Conv(const Case &cs, unsigned seed)
        : c(cs),
          w(random_vector((size_t)cs.s.filters * cs.s.channels * 9, seed)),
          // Wide enough that some outputs pass mish's clamps at -80 and 20.
          x(random_vector((size_t)cs.s.channels * cs.s.height * cs.s.width, seed + 1, -6.f, 6.f)),
          scale(random_vector(cs.s.filters, seed + 2, .5f, 2.f)),
          bias(random_vector(cs.s.filters, seed + 3, -3.f, 3.f)) {}
    // The chain with scale and bias, then mish on each row of each filter, as run() lays out output and kept input.
    std::vector<float> reference() const {
        FusedEpilogue ep;
        ep.scale = scale.data();
        ep.bias = bias.data();
        const bool fused = gemm_fused_kernel() != FusedKernel::kPlain;
        std::vector<float> out = convtest::direct_fma_chain(c.s, w, x, ep, fused);
        std::vector<float> kept(out.size());
        for (size_t at = 0; at < out.size(); at += c.s.out_w)
            mish_array_vector(out.data() + at, c.s.out_w, kept.data() + at, out.data() + at);
        if (c.keep) out.insert(out.end(), kept.begin(), kept.end());
        return out;
    }
    // Output and kept input, one after the other; `mish` hands the epilogue over as kMish, else as kCustom.
    std::vector<float> run(bool mish, int offset, bool *intact) {
        const size_t n = (size_t)c.s.filters * c.s.out_h * c.s.out_w;
        Guarded out(n, offset), keep(n, offset);
        convtest::KeptInput rows{out.data, c.keep ? keep.data : nullptr};
        FusedEpilogue ep;
        ep.scale = scale.data();
        ep.bias = bias.data();
        ep.activation = mish ? FusedActivation::kMish : FusedActivation::kCustom;
        ep.apply = convtest::mish_keeping;
        ep.ctx = &rows;
        if (mish) {
            ep.keep = rows.keep;
            ep.keep_of = out.data;
        }
        conv_direct(c.s, w.data(), x.data(), out.data, &ep);
        *intact = out.margins_intact() && keep.margins_intact();
        std::vector<float> got = out.values();
        if (c.keep) {
            const std::vector<float> kept = keep.values();
            got.insert(got.end(), kept.begin(), kept.end());
        }
        return got;
    }
};

class ConvDirectMish : public ::testing::Test {
  protected:
    void SetUp() override { saved_threads = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_threads); }
    int saved_threads = 1;
};

TEST_F(ConvDirectMish, GivesTheBitsOfMishOnFinishedRows) {
    unsigned seed = 1200;
    for (const Case &c : kCases) {
        ASSERT_TRUE(conv_direct_supported(c.s)) << c.what;
        Conv conv(c, seed += 10);
        const std::vector<float> want = conv.reference();
        for (int offset : kOffsets) {
            bool intact = false;
            const std::string what = std::string(c.what) + ", output " + std::to_string(offset) + " floats into a line";
            EXPECT_TRUE(convtest::thread_counts_give(want, [&] { return conv.run(true, offset, &intact); })) << what;
            EXPECT_TRUE(intact) << what << ": wrote outside its arrays";
            // Mish as a plain custom activation through the line groups as well.
            EXPECT_TRUE(convtest::thread_counts_give(want, [&] { return conv.run(false, offset, &intact); }))
                << what << ", custom activation";
            EXPECT_TRUE(intact) << what << ", custom activation: wrote outside its arrays";
        }
    }
}

}  // namespace qxt_math_conv_test_conv_direct_mish
}  // namespace
