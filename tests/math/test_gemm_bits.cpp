// Bit-packed arithmetic: layout, packing, transposition, binary GEMMs against float GEMMs of +-1 matrices, and the
// AVX2 paths against their plain fallbacks bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "math/gemm_bits.h"

namespace {
namespace qxt_math_test_gemm_bits {

// Runs body once with the AVX2 paths forced off and, when the processor has them, once forced on.
template <typename F>
void for_each_path(F &&body) {
    // Taken before any forcing, and used to leave out the AVX2 run on a processor that cannot
    // execute it.
    const bool have = detect_cpu_features().fma_avx2;
    for (int avx2 : {0, 1}) {
        if (avx2 && !have) continue;
        // The third flag stays 0 in both runs, so AVX-512 is off and only the AVX2 choice differs
        // between them.
        force_cpu_features(avx2, avx2, 0);
        body(avx2);
    }
    // Undoes the forcing for the tests that follow. It is reached even after a failed ASSERT in
    // body, which leaves only the lambda.
    force_cpu_features(-1, -1, -1);
}

TEST(Bits, GetAndSetFollowTheLsbFirstLayout) {
    // Each case gives a bit index, then the byte and the value expected there: byte index / 8, bit
    // index % 8. Index 13 is bit 5 of byte 1, hence 0x20.
    const std::pair<size_t, std::pair<int, unsigned char>> cases[] = {
        {0, {0, 0x01}}, {7, {0, 0x80}}, {8, {1, 0x01}}, {13, {1, 0x20}}, {31, {3, 0x80}}};
    for (const auto &[index, where] : cases) {
        // Four bytes would hold index 31, but the check of index + 1 then reads bit 32, which
        // needs the fifth.
        unsigned char bytes[5] = {0, 0, 0, 0, 0};
        set_bit(bytes, index);
        for (int b = 0; b < 5; ++b) EXPECT_EQ(bytes[b], b == where.first ? where.second : 0) << index;
        EXPECT_EQ(get_bit(bytes, index), 1);
        EXPECT_EQ(get_bit(bytes, index + 1), 0);
    }
    unsigned char keep[1] = {0x81};
    set_bit(keep, 3);
    EXPECT_EQ(keep[0], 0x89);  // OR, not overwrite
}

TEST(Bits, FloatsToBitsSignsAndBounds) {
    for_each_path([](int avx2) {
        // Only values greater than 0 give a 1. NaN fails that comparison and both zeros are not
        // above 0, so indexes 3 and 5 alone are set among the first eight.
        const float special[9] = {0.0f, -0.0f, NAN, 1e-30f, -1e-30f, INFINITY, -INFINITY, -2, 2};
        // Starting from all ones shows that floats_to_bits overwrites its bytes, where set_bit
        // only adds to them.
        unsigned char out[2] = {0xff, 0xff};
        floats_to_bits(special, out, 9);
        EXPECT_EQ(out[0], 0x08 | 0x20) << avx2;  // only 1e-30 and +inf in the first block
        EXPECT_EQ(out[1], 0x01) << avx2;         // the 2 in the partial block

        std::mt19937 rng(3);
        std::uniform_real_distribution<float> dist(-1, 1);
        for (size_t n : {1, 7, 8, 9, 16, 17, 33}) {
            std::vector<float> src(n);  // exactly n floats: a read past the end is caught under AddressSanitizer
            for (float &v : src) v = dist(rng);
            const size_t bytes = (n + 7) / 8;
            // One byte more than needed serves as a guard; it must still hold 0xAB afterwards.
            std::vector<unsigned char> dst(bytes + 1, 0xAB);
            floats_to_bits(src.data(), dst.data(), n);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(get_bit(dst.data(), i), src[i] > 0 ? 1 : 0) << n << " " << i;
            // The unused bits of the last byte must be cleared, not left as they were. For n = 9
            // these are bits 9 to 15, some of which 0xAB had set.
            for (size_t i = n; i < bytes * 8; ++i) ASSERT_EQ(get_bit(dst.data(), i), 0) << n << " filler " << i;
            EXPECT_EQ(dst[bytes], 0xAB) << "byte after the bits cleared, n = " << n;
        }
    });
}

struct BitMatrix {
    int rows, ld;
    std::vector<unsigned char> bytes;
    // r * l has to be a multiple of 8, since the division drops any remainder. ld is counted in
    // bits, as everywhere in these tests.
    BitMatrix(int r, int l) : rows(r), ld(l), bytes(static_cast<size_t>(r) * l / 8, 0) {}
    int at(int r, int c) const { return get_bit(bytes.data(), static_cast<size_t>(r) * ld + c); }
};

TEST(Bits, TransposeSingleBitAndInvolution) {
    BitMatrix a(32, 64), b(32, 96);
    // Row 3, column 5 of A must land at row 5, column 3 of B. The strides differ, 64 and 96 bits,
    // so mixing them up would put the bit elsewhere.
    set_bit(a.bytes.data(), 3 * 64 + 5);
    transpose_bits(a.bytes.data(), b.bytes.data(), 32, 32, 64, 96);
    // Looks at every bit of B, including columns 32 to 95 of each row, which lie outside the 32 x
    // 32 block and must stay 0.
    for (size_t k = 0; k < b.bytes.size() * 8; ++k)
        ASSERT_EQ(get_bit(b.bytes.data(), k), k == 5 * 96 + 3 ? 1 : 0) << k;

    // n = m = 40 covers two block rows and columns: the filler rows and columns 40..63 are carried too.
    std::mt19937 rng(11);
    BitMatrix r(64, 64), t(64, 64), back(64, 64);
    for (auto &v : r.bytes) v = static_cast<unsigned char>(rng());
    transpose_bits(r.bytes.data(), t.bytes.data(), 40, 40, 64, 64);
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) ASSERT_EQ(t.at(j, i), r.at(i, j)) << i << "," << j;
    // Transposing twice must give back the start, filler included, which holds only because the
    // first call carried the whole 64 x 64 area.
    transpose_bits(t.bytes.data(), back.bytes.data(), 40, 40, 64, 64);
    EXPECT_EQ(back.bytes, r.bytes);
}

TEST(Bits, TransposeWordsAndInterleave) {
    const uint32_t a[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3, lda 3
    uint32_t b[12] = {};
    // The last argument is B's row stride in bits, so 128 means 4 words, while lda counts words.
    // A's entry (1, 2), the 6, goes to row 2, column 1 of B, at word 2 * 4 + 1 = 9.
    transpose_words_32(a, b, 2, 3, 3, 128);  // B rows of 4 words
    EXPECT_EQ(b[0], 1u);
    EXPECT_EQ(b[1], 4u);
    EXPECT_EQ(b[4], 2u);
    EXPECT_EQ(b[5], 5u);
    EXPECT_EQ(b[9], 6u);

    const int w = 3, h = 1, c = 64;
    std::vector<float> src(static_cast<size_t>(w) * h * c), dst(src.size(), -1);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    // The source holds one plane per channel, and the result holds groups of 32 channels with the
    // 32 lanes of a position side by side. The index is group * 32 * w * h + position * 32 + lane,
    // so the first check below reads dst[96 + 64 + 5] against src[113].
    interleave_channels_32(src.data(), dst.data(), w, h, c);
    // Group 1 (channels 32..63), position 2, lane 5 is channel 37 at position 2.
    EXPECT_EQ(dst[32 * 3 + 2 * 32 + 5], src[37 * 3 + 2]);
    EXPECT_EQ(dst[0], src[0]);
    EXPECT_EQ(dst[1], src[3]);  // lane 1 of position 0 = channel 1
}

TEST(Bits, PrintBitsLeastSignificantFirst) {
    testing::internal::CaptureStdout();
    print_bits_32(5);
    print_bits_64(1ull << 63);
    const std::string out = testing::internal::GetCapturedStdout();
    // Each call prints its full width and a newline: 5 is 101 followed by 29 zeros, and the top
    // bit of the 64-bit word comes last.
    EXPECT_EQ(out, "101" + std::string(29, '0') + "\n" + std::string(63, '0') + "1\n");
}

// The intrinsics stay inside this function and the results leave as plain integers, so the test
// body needs no vector types. The caller must have checked for AVX2 first.
QX_TARGET_AVX2 void popcount_ones(int64_t lanes[4], int *sum) {
    // All 256 bits are set, so each 64-bit lane counts 64 and the lanes add up to 256.
    const __m256i counts = popcount_256(_mm256_set1_epi8(-1));
    // An unaligned store, because an int64_t array is not guaranteed to lie on a 32-byte boundary.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lanes), counts);
    *sum = sum_lanes_int64(counts);
}

QX_TARGET_AVX2 int xnor_count(uint64_t a0, uint64_t b0) {
    // Starting at 10 rather than 0 shows that the counts are added to the accumulator and do not
    // replace it.
    __m256i acc = _mm256_set1_epi64x(10);
    // _mm256_set_epi64x takes the highest lane first, so a0 and b0 sit in lane 0 and the -1 of b
    // in lane 3.
    xnor_popcount_add_256(_mm256_set_epi64x(0, 0, 0, static_cast<long long>(a0)),
                          _mm256_set_epi64x(-1, 0, 0, static_cast<long long>(b0)), &acc);
    // Packs two lanes into one int. A lane holds at most 64 + 10 = 74, so the lower one cannot run
    // into the thousands.
    return extract_lane_int64(acc, 0) * 1000 + extract_lane_int64(acc, 3);
}

TEST(Bits, PopcountPrimitives) {
    // The helpers execute AVX2 instructions directly, with no plain fallback, so the test must
    // stop here on a processor without them.
    if (!detect_cpu_features().fma_avx2) GTEST_SKIP() << "no AVX2";
    int64_t lanes[4];
    int sum = 0;
    popcount_ones(lanes, &sum);
    for (int64_t l : lanes) EXPECT_EQ(l, 64);
    EXPECT_EQ(sum, 256);
    // Lane 0: a and b differ in 3 bits -> 61 agree (+10); lane 3: 0 vs all ones -> none agree (+10).
    EXPECT_EQ(xnor_count(0x7, 0x0), (61 + 10) * 1000 + 10);
}

// Rows of K +-1 values packed into bit rows of ld bits (filler 0), plus the float matrix itself.
struct SignRows {
    int rows, K, ld;
    std::vector<float> values;
    std::vector<unsigned char> bits;
    // ld is the next multiple of 256 strictly above K: 100 gives 256, 300 gives 512, and 256 gives
    // 512 rather than 256. Each row therefore ends in at least one filler bit.
    SignRows(int r, int k, std::mt19937 &rng)
        : rows(r), K(k), ld(k + (256 - k % 256)), values(static_cast<size_t>(r) * k),
          bits(static_cast<size_t>(r) * ld / 8, 0) {
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < k; ++j) {
                const bool on = rng() & 1;
                values[static_cast<size_t>(i) * k + j] = on ? 1.f : -1.f;
                // A set bit stands for +1 and a clear one for -1. Filler bits are clear in both
                // factors, so they agree under xnor, and a kernel that counted them would report
                // too large a dot product: for K = 100 there are 156 of them.
                if (on) set_bit(bits.data(), static_cast<size_t>(i) * ld + j);
            }
    }
};

TEST(BinaryGemm, MeanTransposedEqualsMeanTimesFloatGemm) {
    struct Case {
        int M, N, K;
    };
    // K falls below one 256-bit block, exactly on one, between two, and one bit past two (513). M
    // and N mostly differ, so swapped dimensions would show.
    const Case cases[] = {{3, 3, 100}, {4, 5, 256}, {5, 2, 300}, {1, 7, 513}, {2, 1, 31}};
    std::mt19937 rng(21);
    for (const Case &c : cases) {
        SignRows a(c.M, c.K, rng), b(c.N, c.K, rng);
        std::vector<float> mean(c.M);
        for (float &m : mean) m = std::uniform_real_distribution<float>(0.01f, 2.f)(rng);
        std::vector<std::vector<float>> results;
        for_each_path([&](int) {
            // The NaN fill shows that this function writes C afresh; adding to the old contents
            // would leave NaN everywhere.
            std::vector<float> C(static_cast<size_t>(c.M) * c.N, NAN);
            gemm_nn_bin_mean_transposed(c.M, c.N, c.K, 1, a.bits.data(), a.ld, b.bits.data(), b.ld, C.data(), c.N,
                                        mean.data());
            for (int i = 0; i < c.M; ++i)
                for (int j = 0; j < c.N; ++j) {
                    float dot = 0;  // exact: a sum of +-1
                    for (int k = 0; k < c.K; ++k) dot += a.values[i * c.K + k] * b.values[j * c.K + k];
                    ASSERT_EQ(C[i * c.N + j], dot * mean[i]) << c.M << "x" << c.N << "x" << c.K << " at " << i << j;
                }
            results.push_back(C);
        });
        // Two results exist only if the AVX2 run took place and neither run left early on a failed
        // ASSERT.
        if (results.size() == 2) {
            EXPECT_EQ(results[0], results[1]);
        }
    }
}

TEST(BinaryGemm, IdenticalAndComplementaryRowsOfK100) {
    std::mt19937 rng(5);
    SignRows a(3, 100, rng);
    SignRows b = a;  // rows 0, 1 identical; row 2 the complement of A's row 2
    // Only the K real bits of row 2 are flipped. The filler stays 0, as the packing requires.
    for (int k = 0; k < 100; ++k) {
        const size_t bit = 2 * static_cast<size_t>(b.ld) + k;
        b.bits[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    }
    const float mean[3] = {0.5f, 1.25f, 3.f};
    for_each_path([&](int avx2) {
        float C[9];
        gemm_nn_bin_mean_transposed(3, 3, 100, 1, a.bits.data(), a.ld, b.bits.data(), b.ld, C, 3, mean);
        // Identical rows agree in all 100 places and give +100, and the complement agrees in none
        // and gives -100, each times the mean of A's row. Only the diagonal entries 0, 4 and 8
        // have such known pairs.
        EXPECT_EQ(C[0], 100 * mean[0]) << avx2;
        EXPECT_EQ(C[4], 100 * mean[1]) << avx2;
        EXPECT_EQ(C[8], -100 * mean[2]) << avx2;
    });
}

std::vector<uint32_t> random_words(size_t n, std::mt19937 &rng) {
    std::vector<uint32_t> v(n);
    for (auto &x : v) x = rng();
    return v;
}

// The +-1 dot product of two words, from their bits.
int word_dot(uint32_t a, uint32_t b) {
    int s = 0;
    // Equal bits count +1 and unequal ones -1, so words that differ in 3 places give 29 - 3 = 26.
    for (int q = 0; q < 32; ++q) s += (((a >> q) & 1) == ((b >> q) & 1)) ? 1 : -1;
    return s;
}

TEST(BinaryGemm, PackedWordsAgreeWithBitDotsAndAcrossPaths) {
    std::mt19937 rng(8);
    // Sizes around a vector of 8 floats: less than one, exactly one, and one or two with a column
    // left over. K counts 32-bit words here, not single signs.
    for (int N : {1, 8, 9, 17}) {
        const int M = 3, K = 4;
        const auto A = random_words(static_cast<size_t>(M) * K, rng);
        const auto B = random_words(static_cast<size_t>(K) * N, rng);
        std::vector<uint32_t> Bt(static_cast<size_t>(N) * K);
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < N; ++j) Bt[j * K + k] = B[k * N + j];
        const float pow2_mean[3] = {0.5f, 0.25f, 2.f};  // exact products, so every summation order agrees
        // These products round, so the results depend on the order of summation. They are
        // therefore compared only between the two paths, which must add in the same order.
        const float odd_mean[3] = {0.3f, 1.7f, 0.011f};
        std::vector<std::vector<float>> odd;
        for_each_path([&](int avx2) {
            // C starts at 1 and the expected value is 1 + dot * mean, so the packed functions add
            // to C, unlike gemm_nn_bin_mean_transposed.
            std::vector<float> C(static_cast<size_t>(M) * N, 1), Ct(C), Co(C);
            gemm_nn_bin_packed(M, N, K, 1, A.data(), K, B.data(), N, C.data(), N, pow2_mean);
            // Takes B with rows and columns exchanged, so its stride is K instead of N; the result
            // must equal the untransposed one exactly.
            gemm_nn_bin_packed_transposed(M, N, K, 1, A.data(), K, Bt.data(), K, Ct.data(), N, pow2_mean);
            for (int i = 0; i < M; ++i)
                for (int j = 0; j < N; ++j) {
                    int dot = 0;
                    for (int k = 0; k < K; ++k) dot += word_dot(A[i * K + k], B[k * N + j]);
                    ASSERT_EQ(C[i * N + j], 1 + dot * pow2_mean[i]) << "N=" << N << " avx2=" << avx2;
                    ASSERT_EQ(Ct[i * N + j], C[i * N + j]);
                }
            gemm_nn_bin_packed(M, N, K, 1, A.data(), K, B.data(), N, Co.data(), N, odd_mean);
            odd.push_back(Co);
        });
        if (odd.size() == 2) {
            EXPECT_EQ(odd[0], odd[1]) << "N=" << N;
        }
    }
}

TEST(BinaryGemm, ByteSignsAddOrSubtract) {
    // Any nonzero byte, such as the 5, adds the row of B and a zero byte subtracts it. Row 0 of C
    // becomes 0.5 + 1 - 10 + 100 = 91.5 in its first column.
    const char A[2 * 3] = {1, 0, 5, 0, 0, 0};
    const float B[3 * 2] = {1, 2, 10, 20, 100, 200};
    float C[4] = {0.5f, 0.5f, 0, 0};
    gemm_bin(2, 2, 3, 1, A, 3, B, 2, C, 2);
    EXPECT_EQ(C[0], 0.5f + 1 - 10 + 100);
    EXPECT_EQ(C[1], 0.5f + 2 - 20 + 200);
    EXPECT_EQ(C[2], -111);
    EXPECT_EQ(C[3], -222);
}

std::vector<float> small_ints(size_t n, std::mt19937 &rng) {
    std::vector<float> v(n);
    // Whole numbers from -4 to 4 keep the sums exact in float. The cast to int comes before the
    // subtraction because the remainder is unsigned and would wrap below 0.
    for (float &x : v) x = static_cast<float>(static_cast<int>(rng() % 9) - 4);
    return v;
}

// The sign convolution leaves the weights alone and equals the plain convolution with the weights' signs.
TEST(BinaryConvolution, SignConvolutionMatchesNaiveWithSignWeights) {
    struct Case {
        int w, h, ksize, n, c, pad;
    };
    const Case cases[] = {{20, 5, 3, 2, 2, 1}, {9, 3, 1, 1, 3, 0}, {17, 4, 5, 2, 1, 2}};
    std::mt19937 rng(13);
    for (const Case &cs : cases) {
        const size_t plane = static_cast<size_t>(cs.w) * cs.h;
        const auto input = small_ints(plane * cs.c, rng);
        std::vector<float> weights(static_cast<size_t>(cs.n) * cs.c * cs.ksize * cs.ksize);
        for (float &x : weights) x = std::uniform_real_distribution<float>(-1, 1)(rng);
        weights[0] = -0.0f;  // a negative zero flips the sign too
        const std::vector<float> saved = weights;
        std::vector<float> signs(weights.size());
        // signbit rather than a comparison with 0, so that -0.0 counts as negative.
        for (size_t i = 0; i < weights.size(); ++i) signs[i] = std::signbit(weights[i]) ? -1.f : 1.f;
        // One mean per filter. The negative one shows that only its absolute value scales the
        // output, as the expected value below takes fabs.
        const float mean[2] = {-0.5f, 4.f};
        std::vector<float> ref(plane * cs.n, 0);
        convolution_2d_naive(cs.w, cs.h, cs.ksize, cs.n, cs.c, cs.pad, 1, signs.data(), input.data(), ref.data());
        for_each_path([&](int avx2) {
            std::vector<float> out(plane * cs.n, NAN);
            convolution_2d_sign_avx(cs.w, cs.h, cs.ksize, cs.n, cs.c, cs.pad, 1, weights.data(), input.data(),
                                    out.data(), mean);
            EXPECT_EQ(weights, saved) << "weights modified";
            // i / plane is the filter an output belongs to. Exact equality is fair: the sums are
            // small whole numbers, and scaling by 0.5 or 4 does not round them.
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], ref[i] * std::fabs(mean[i / plane])) << "w=" << cs.w << " avx2=" << avx2 << " " << i;
        });
    }
}

TEST(BinaryConvolution, XnorWordsMatchNaiveOfSigns) {
    const int w = 5, h = 4, c = 64, n = 2, ksize = 3, pad = 1, groups = c / 32;
    // 64 channels make 2 groups, so a filter takes 2 * 9 words plus the spare one: 608 bits, or 19
    // words.
    const int stride_bits = 32 * groups * ksize * ksize + 32;  // a filter row with one spare word
    std::mt19937 rng(17);
    const size_t plane = static_cast<size_t>(w) * h;
    std::vector<float> in_f(plane * c), w_f(static_cast<size_t>(n) * c * ksize * ksize);
    std::vector<uint32_t> in_words(plane * groups, 0), w_words(static_cast<size_t>(n) * stride_bits / 32, 0);
    for (int ch = 0; ch < c; ++ch)
        for (size_t p = 0; p < plane; ++p) {
            const bool on = rng() & 1;
            in_f[ch * plane + p] = on ? 1.f : -1.f;
            // One word holds 32 channels of one position, and each group has its own plane of
            // words. Channel 37 is bit 5 of the word in group 1.
            if (on) in_words[(ch / 32) * plane + p] |= 1u << (ch % 32);
        }
    for (int f = 0; f < n; ++f)
        for (int ch = 0; ch < c; ++ch)
            for (int k = 0; k < ksize * ksize; ++k) {
                const bool on = rng() & 1;
                w_f[(static_cast<size_t>(f) * c + ch) * ksize * ksize + k] = on ? 1.f : -1.f;
                // Filters start 19 words apart, and within one the groups follow each other, 9
                // words each. Filter 1, channel 37, k = 4 is bit 5 of word 19 + 9 + 4 = 32.
                if (on) w_words[f * stride_bits / 32 + (ch / 32) * ksize * ksize + k] |= 1u << (ch % 32);
            }
    std::vector<float> ref(plane * n, 0), out(plane * n, 0);
    convolution_2d_naive(w, h, ksize, n, c, pad, 1, w_f.data(), in_f.data(), ref.data());
    // Means of 1 leave the plain dot products, so both results are whole numbers and can be
    // compared exactly.
    const float mean[2] = {1, 1};
    convolution_2d_xnor(in_words.data(), w_words.data(), out.data(), w, h, c, n, ksize, pad, stride_bits, mean);
    // The comparison takes in the border outputs, whose windows hang over the input by one, so
    // both functions must treat the padding alike.
    EXPECT_EQ(out, ref);
}

}  // namespace qxt_math_test_gemm_bits
}  // namespace
