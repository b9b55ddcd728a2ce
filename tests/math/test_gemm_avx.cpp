// Vector fast paths against their plain rules, bit for bit, with the processor flags forced both ways. Arrays are
// sized exactly so that any read or write outside them is caught under AddressSanitizer.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "math/activations.h"
#include "core/cpu_features.h"
#include "math/gemm_avx.h"
#include "math/gemm_bits.h"
#include "math/im2col.h"

namespace {
namespace qxt_math_test_gemm_avx {

// Runs body with the vector paths forced off, then (when the processor has them) forced on.
template <typename F>
void for_each_path(F &&body) {
    // Read once, before the loop forces anything, so the skips below rest on one answer for the
    // whole run.
    const CpuFeatures have = detect_cpu_features();
    // 0: plain, 1: AVX and FMA/AVX2, 2: AVX-512 on top.
    for (int on : {0, 1, 2}) {
        // A path the processor lacks is skipped, so on a machine without AVX2 the body runs just
        // once, with on = 0.
        if (on && !have.fma_avx2) continue;
        if (on == 2 && !have.avx512) continue;
        // The flags handed over are (0, 0, 0), then (1, 1, 0), then (1, 1, 1). The first two move
        // together and the third is set only on top of them.
        force_cpu_features(on > 0, on > 0, on == 2);
        body(on);
    }
    // The flags are global to the process, so they must not stay forced for the next test. A
    // failed ASSERT inside body returns from the lambda alone, so the loop goes on and this line
    // is still reached.
    force_cpu_features(-1, -1, -1);
}

std::vector<float> random_floats(size_t n, unsigned seed, float lo = -3, float hi = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float &x : v) x = dist(rng);
    return v;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    // The sizes must match first, because memcmp reads a.size() floats from both sides. The empty
    // case returns before memcmp since data() of an empty vector may be null. Comparing bytes also
    // tells -0.0 from 0.0, which == does not.
    if (a.size() != b.size()) return false;
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(ActivateAvx, SameBitsAsActivateArray) {
    // Covers empty and single-element arrays, whole multiples of 8, and 9, 17 and 33, which leave
    // one element after the blocks of 8.
    for (int n : {0, 1, 8, 9, 16, 17, 33}) {
        auto base = random_floats(n, 40 + n);
        if (n > 3) base[3] = -0.0f;
        if (n > 12) base[12] = -0.0f;  // inside a vector block once n > 16
        // Walks the enum by value, so a kind is covered here only while its value lies between
        // these two.
        for (int a = LOGISTIC; a <= GELU; ++a) {
            const auto kind = static_cast<ACTIVATION>(a);
            std::vector<float> want = base;
            // The reference comes from activate_array and is computed once per kind, outside the
            // forced paths. Both start from the same base, which is copied because activation
            // works in place.
            activate_array(want.data(), n, kind);
            for_each_path([&](int on) {
                std::vector<float> got = base;
                activate_array_cpu_avx(got.data(), n, kind);
                EXPECT_TRUE(same_bits(got, want)) << "kind " << a << " n " << n << " avx " << on;
            });
        }
    }
    // A zero of either sign compares equal to 0, so the check below needs signbit as well. Eight
    // elements make one whole block of 8 floats.
    std::vector<float> eight(8, -0.0f);
    for_each_path([&](int) {
        std::vector<float> x = eight;
        activate_array_cpu_avx(x.data(), 8, LEAKY);
        for (float v : x) EXPECT_TRUE(v == 0 && std::signbit(v));
    });
}

using ActivateAvxDeathTest = ::testing::Test;

TEST_F(ActivateAvxDeathTest, DedicatedKindsEndTheProcess) {
    // The call has to exit with code 1 and name itself on stderr. EXPECT_EXIT runs it in a child
    // process, so the loop survives each exit and goes on to the next kind.
    for (int a = SWISH; a <= NORMALIZE_CHANNELS_SOFTMAX_MAXVAL; ++a) {
        float x[4] = {1, 2, 3, 4};
        EXPECT_EXIT(activate_array_cpu_avx(x, 4, static_cast<ACTIVATION>(a)), ::testing::ExitedWithCode(1),
                    "activate_array_cpu_avx");
    }
}

struct Pool {
    int size, stride, pad, w, h, c, batch;
    // pad is the total over both sides, not the amount per side, so it is added once. For {3, 1,
    // 2, 20, ...} the width is (20 + 2 - 3) / 1 + 1 = 20, and for {2, 2, 1, 17, ...} it is 16 / 2
    // + 1 = 9.
    int out_w() const { return (w + pad - size) / stride + 1; }
    int out_h() const { return (h + pad - size) / stride + 1; }
    size_t outputs() const { return static_cast<size_t>(out_w()) * out_h() * c * batch; }
    size_t inputs() const { return static_cast<size_t>(w) * h * c * batch; }
};

const Pool kPools[] = {
    // size, stride, pad, w, h, c, batch
    {3, 1, 2, 20, 4, 2, 2}, {2, 2, 0, 16, 6, 2, 1}, {2, 2, 1, 17, 5, 1, 2}, {5, 1, 4, 23, 7, 1, 1},
    {1, 1, 0, 9, 2, 3, 1},  {2, 1, 1, 12, 3, 1, 1}, {3, 2, 2, 13, 9, 2, 1}, {2, 2, 2, 3, 3, 1, 1},
    {2, 2, 0, 40, 4, 3, 1}, {2, 2, 1, 35, 5, 2, 1},  // 16-column steps, then 8, then single columns
};

// Every pool shape, all-negative and mixed inputs: the vector stages give the one-at-a-time stage's outputs, and
// the one-at-a-time stage writes every index.
TEST(MaxpoolAvx, StagesAgreeAndStayInsideTheInput) {
    unsigned seed = 1;
    for (const Pool &p : kPools) {
        // With hi = -0.5 every input is negative, so a maximum that wrongly started from 0 would
        // show up as an output that no input holds.
        for (float hi : {-0.5f, 4.f}) {
            const auto in = random_floats(p.inputs(), seed++, -4, hi);
            std::vector<std::vector<float>> outs;
            for_each_path([&](int on) {
                // NaN and -7 mark slots that were never written: the inputs hold no NaN, and a
                // real index is at least 0.
                std::vector<float> out(p.outputs(), NAN);
                std::vector<int> idx(p.outputs(), -7);
                forward_maxpool_layer_avx(in.data(), out.data(), idx.data(), p.size, p.w, p.h, p.out_w(), p.out_h(),
                                          p.c, p.pad, p.stride, p.batch);
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_FALSE(std::isnan(out[i])) << i;
                    // Indexes are required of the plain path only; the other paths are held to the
                    // output values. An index counts from the start of the whole input, over batch
                    // and channels too, which is why in[idx[i]] needs no offset.
                    if (!on) {
                        ASSERT_GE(idx[i], 0) << "index not written at " << i;
                        ASSERT_EQ(out[i], in[idx[i]]);
                    }
                }
                outs.push_back(out);
            });
            // outs[0] is the plain run, because for_each_path starts with 0. Without vector paths
            // there is just one entry and nothing to compare.
            for (size_t k = 1; k < outs.size(); ++k) {
                EXPECT_TRUE(same_bits(outs[0], outs[k])) << "size " << p.size << " stride " << p.stride << " w " << p.w
                                                         << " path " << k;
            }
        }
    }
}

TEST(MaxpoolAvx, PaddedWindowReachesTheFirstColumn) {
    // A total pad of 2 puts one column on the left, so output x covers input columns x - 1 to x +
    // 1. Output 0 sees columns 0 and 1, output 1 sees 0 to 2, and output 2 sees 1 to 3, where the
    // 5 no longer counts.
    const Pool p{3, 1, 2, 20, 3, 1, 1};
    std::vector<float> in(p.inputs(), 1);
    in[0] = 5;  // row 0 = 5, 1, 1, ...
    for_each_path([&](int on) {
        std::vector<float> out(p.outputs(), 0);
        // No index array is passed here, so this also exercises the call with a null one.
        forward_maxpool_layer_avx(in.data(), out.data(), nullptr, p.size, p.w, p.h, p.out_w(), p.out_h(), p.c, p.pad,
                                  p.stride, p.batch);
        EXPECT_EQ(out[0], 5) << on;
        EXPECT_EQ(out[1], 5) << on;  // window covers input columns 0 to 2
        EXPECT_EQ(out[2], 1) << on;
        EXPECT_EQ(out[p.out_w()], 5) << on;  // output row 1 still sees input row 0
    });
}

struct Conv {
    int c, h, w, ksize, stride, pad;
    // Here pad is the amount per side, unlike in Pool, hence 2 * pad. For {2, 7, 7, 3, 2, 1} this
    // gives (7 + 2 - 3) / 2 + 1 = 4.
    int height_col() const { return (h + 2 * pad - ksize) / stride + 1; }
    int width_col() const { return (w + 2 * pad - ksize) / stride + 1; }
    int rows() const { return c * ksize * ksize; }
    size_t cols() const { return static_cast<size_t>(height_col()) * width_col(); }
};

const Conv kConvs[] = {
    // c, h, w, ksize, stride, pad
    {2, 5, 20, 3, 1, 1}, {1, 1, 1, 3, 1, 1}, {3, 2, 9, 3, 1, 1}, {1, 3, 11, 3, 1, 1}, {2, 7, 7, 3, 2, 1},
    {2, 6, 6, 3, 1, 0},  {1, 4, 12, 1, 1, 0}, {1, 8, 17, 3, 1, 1},
};

// One row per channel and kernel position, one column per window: entry (r, q) lies at r * cols()
// + q. The tests below read all the other layouts against this one.
std::vector<float> reference_columns(const Conv &s, const std::vector<float> &im) {
    std::vector<float> col(s.rows() * s.cols());
    im2col_cpu(im.data(), s.c, s.h, s.w, s.ksize, s.stride, s.pad, col.data());
    return col;
}

TEST(Im2colAvx, PlainAlignedAndTransposedLayoutsMatchIm2col) {
    unsigned seed = 100;
    for (const Conv &s : kConvs) {
        const auto im = random_floats(static_cast<size_t>(s.c) * s.h * s.w, seed++);
        const auto want = reference_columns(s, im);
        // Both strides are wider than the data, by 5 and by 3, so that the 777 filler between rows
        // reveals a write that runs past its row.
        const int row_width = static_cast<int>(s.cols()) + 5;
        const int ldb = s.rows() + 3;
        for_each_path([&](int on) {
            std::vector<float> col(want.size(), NAN);
            im2col_cpu_avx(im.data(), s.c, s.h, s.w, s.ksize, s.stride, s.pad, col.data());
            EXPECT_TRUE(same_bits(col, want)) << "w " << s.w << " avx " << on;

            std::vector<float> aligned(static_cast<size_t>(s.rows()) * row_width, 777);
            im2col_cpu_avx_aligned(im.data(), s.c, s.h, s.w, s.ksize, s.stride, s.pad, aligned.data(), row_width);
            std::vector<float> transposed(s.cols() * ldb, 777);
            im2col_cpu_avx_transposed(im.data(), s.c, s.h, s.w, s.ksize, s.stride, s.pad, transposed.data(), ldb);
            for (int r = 0; r < s.rows(); ++r) {
                for (size_t q = 0; q < static_cast<size_t>(row_width); ++q) {
                    // Past the last column the filler has to be intact, so a row may not spill
                    // into the slack before the next one.
                    const float expect = q < s.cols() ? want[r * s.cols() + q] : 777.f;
                    ASSERT_EQ(aligned[r * row_width + q], expect) << "aligned w " << s.w << " r " << r << " q " << q;
                }
                // The transposed layout swaps the roles: window q picks the row of length ldb and
                // r the place within it.
                for (size_t q = 0; q < s.cols(); ++q)
                    ASSERT_EQ(transposed[q * ldb + r], want[r * s.cols() + q]) << "transposed w " << s.w;
            }
            for (size_t q = 0; q < s.cols(); ++q)
                for (int r = s.rows(); r < ldb; ++r) ASSERT_EQ(transposed[q * ldb + r], 777.f);
        });
    }
}

// The bit layout sets exactly the positive entries, keeps bits already set, and touches no byte beyond the bits.
TEST(Im2colAvx, BitsSetPositiveEntriesAndKeepExistingBits) {
    unsigned seed = 200;
    for (const Conv &s : kConvs) {
        const auto im = random_floats(static_cast<size_t>(s.c) * s.h * s.w, seed++);
        const auto want = reference_columns(s, im);
        const int bit_align = static_cast<int>(s.cols());  // rows packed back to back: no slack at the end
        const size_t total_bits = static_cast<size_t>(s.rows()) * bit_align;
        // The last byte may be partly used. For {1, 1, 1, 3, 1, 1} there are 9 rows of one column,
        // so 9 bits take 2 bytes and leave 7 spare bits.
        const size_t bytes = (total_bits + 7) / 8;
        std::vector<unsigned char> prior(bytes, 0);
        std::mt19937 rng(seed);
        // Sets bit 0 and then bits 1 to 13 apart, so set bits fall on positive and non-positive
        // entries alike.
        for (size_t k = 0; k < total_bits; k += 1 + rng() % 13) set_bit(prior.data(), k);
        for_each_path([&](int on) {
            std::vector<unsigned char> bits = prior;
            im2col_cpu_avx_bits(im.data(), s.c, s.h, s.w, s.ksize, s.stride, s.pad, bits.data(), bit_align);
            for (size_t k = 0; k < total_bits; ++k) {
                // The old bit is ORed in: a bit that was set stays set even where the entry is not
                // positive, so storing whole bytes over the old ones would fail here.
                const int expect = get_bit(prior.data(), k) | (want[k] > 0 ? 1 : 0);
                ASSERT_EQ(get_bit(bits.data(), k), expect) << "w " << s.w << " stride " << s.stride << " bit " << k
                                                           << " avx " << on;
            }
            // The spare bits of the last byte, 9 to 15 in the 9-bit case, must come through
            // unchanged.
            for (size_t k = total_bits; k < bytes * 8; ++k) ASSERT_EQ(get_bit(bits.data(), k), get_bit(prior.data(), k));
        });
    }
}

}  // namespace qxt_math_test_gemm_avx
}  // namespace
