// The direct bit routines on the GPU: the float channel interleave against its host twin, the direct XNOR
// convolution against the naive convolution of signs, and the byte reversals on host and device.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cstdint>
#include <random>
#include <vector>

#include "math/bit_reverse.cuh"
#include "math/gemm_bits.h"
#include "math/im2col.h"
#include "math/xnor_kernels.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_xnor_direct_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;

// Packs float signs into bits, runs the device bit routines on them, and checks the results
// against float or host versions of the same work. A value above zero becomes a set bit, and zero
// or less becomes a clear bit, on both sides of every comparison. Destinations are filled
// beforehand with a value the routine would not produce, or with known starting data, so that
// skipped or stray writes show. Float data travels through DeviceVector and packed bytes through
// DeviceBits. The byte reversals are also run inside a small kernel, since the same functions
// compile for host and device.
class XnorDirectGpu : public gpu_twin::GpuTwinTest {};

TEST_F(XnorDirectGpu, ChannelInterleaveEqualsTheHostOne) {
    const struct {
        int w, h, c;
    } cases[] = {{5, 3, 32}, {4, 4, 64}, {13, 13, 96}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.w * 1000 + k.c);
        const std::size_t size = static_cast<std::size_t>(k.w) * k.h * k.c;
        std::vector<float> x = random_floats(size, -1, 1, 3), host(size);
        interleave_channels_32(x.data(), host.data(), k.w, k.h, k.c);
        // Inputs lie between -1 and 1, so any 99 left in an output marks a position that was not
        // written.
        DeviceVector dx(x), out(std::vector<float>(size, 99.f)), out2(std::vector<float>(size, 99.f));
        repack_input_gpu(dx.get(), out.get(), k.w, k.h, k.c);
        repack_input_gpu_2(dx.get(), out2.get(), k.w, k.h, k.c);
        EXPECT_TRUE(gpu_twin::same_bits(host, out.pull()));
        EXPECT_TRUE(gpu_twin::same_bits(host, out2.pull()));
    }
}

// Bytes on the device, freed on scope exit.
struct DeviceBits {
    unsigned char *p = nullptr;
    // A failed allocation or copy is recorded but does not stop the test, because the fatal ASSERT
    // macros return from the function and cannot be used in a constructor.
    explicit DeviceBits(const std::vector<unsigned char> &host) {
        EXPECT_EQ(cudaMalloc(&p, host.size()), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(p, host.data(), host.size(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceBits() { cudaFree(p); }
    // The destructor frees p, so a copy would free the same device memory twice.
    DeviceBits(const DeviceBits &) = delete;
    DeviceBits &operator=(const DeviceBits &) = delete;
};

// Signs as ±1 floats, set bits where the value is positive.
std::vector<float> signs(const std::vector<float> &v) {
    std::vector<float> s(v.size());
    // Zero maps to -1, in line with a clear bit in the packed form.
    for (std::size_t i = 0; i < v.size(); ++i) s[i] = v[i] > 0 ? 1.f : -1.f;
    return s;
}

TEST_F(XnorDirectGpu, DirectXnorConvolutionAddsTheScaledSignConvolution) {
    const int w = 7, h = 5, c = 3, n = 4;
    for (int size : {1, 3})
        for (int pad : {0, size / 2}) {
            SCOPED_TRACE(size * 10 + pad);
            // new_lda is the distance between filters in bits. Each filter uses 3 or 27 of its 64
            // bits, filter f starts at byte 8 * f, and the unused bits stay 0.
            const int taps = c * size * size, new_lda = 64;
            std::vector<float> x = random_floats(static_cast<std::size_t>(w) * h * c, -1, 1, 4),
                               k = random_floats(static_cast<std::size_t>(n) * taps, -1, 1, 5),
                               mean = random_floats(n, 0.1f, 1, 6), start = random_floats(w * h * n, -1, 1, 7);
            std::vector<unsigned char> x_bits((x.size() + 7) / 8), k_bits(static_cast<std::size_t>(n) * new_lda / 8, 0);
            floats_to_bits(x.data(), x_bits.data(), x.size());
            for (int f = 0; f < n; ++f) floats_to_bits(k.data() + f * taps, k_bits.data() + f * new_lda / 8, taps);
            // Every sum of ±1 products is a small integer: exact in float, whatever the order.
            std::vector<float> sums(w * h * n, 0.f), expected(start);
            convolution_2d_naive(w, h, size, n, c, pad, 1, signs(k).data(), signs(x).data(), sums.data());
            // The result is added to what the output already held, so expected begins as a copy of
            // start. Dividing by w * h = 35 gives the filter whose mean applies; element 70, for
            // example, belongs to filter 2.
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += sums[i] * mean[i / (w * h)];
            DeviceBits dx(x_bits), dk(k_bits);
            DeviceVector dm(mean), out(start);
            convolve_bin_gpu(dx.p, dk.p, out.get(), w, h, c, n, size, pad, new_lda, dm.get());
            EXPECT_TRUE(gpu_twin::same_bits(expected, out.pull()));
        }
}

// Whole words for the positions of each row, the row's last unused word untouched (it keeps 0xaa here).
TEST_F(XnorDirectGpu, BitColumnsAreTheSignsOfTheColumnMatrix) {
    const struct {
        int c, h, w, ksize, stride, pad;
    } cases[] = {{3, 5, 6, 3, 1, 1}, {2, 7, 7, 3, 2, 0}, {40, 4, 4, 3, 1, 1}, {5, 8, 8, 1, 1, 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "c" << k.c << " " << k.w << "x" << k.h << " size" << k.ksize << " stride"
                                        << k.stride << " pad" << k.pad);
        const int out_h = (k.h + 2 * k.pad - k.ksize) / k.stride + 1;
        const int out_w = (k.w + 2 * k.pad - k.ksize) / k.stride + 1;
        const int positions = out_h * out_w, rows = k.c * k.ksize * k.ksize;
        // This adds between 1 and 32 bits, so a count that is already a multiple of 32 gains a
        // whole spare word: 30 positions give 32 bits, but the 64 of the last case give 96.
        const int bit_align = positions + (32 - positions % 32);
        std::vector<float> x = random_floats(static_cast<std::size_t>(k.c) * k.h * k.w, -1, 1, 8);
        x[0] = 0;  // zero gives 0
        std::vector<float> columns(static_cast<std::size_t>(rows) * positions);
        im2col_cpu(x.data(), k.c, k.h, k.w, k.ksize, k.stride, k.pad, columns.data());
        std::vector<unsigned char> expected(static_cast<std::size_t>(rows) * bit_align / 8, 0xaa);
        // Bits up to the end of the last word in use are written: 32 for 30 positions, 64 for 64.
        // Only the last case therefore has a word that must keep 0xaa.
        const int written = (positions + 31) / 32 * 32;
        for (int r = 0; r < rows; ++r)
            for (int b = 0; b < written; ++b) {
                const std::size_t at = static_cast<std::size_t>(r) * bit_align + b;
                // The position test comes first so that columns is not read beyond the row; the
                // leftover bits of a partly used word, such as 30 and 31 in the first case, are
                // expected to be 0.
                const bool set = b < positions && columns[static_cast<std::size_t>(r) * positions + b] > 0;
                // Bits fill each byte from the lowest up, so bit 10 of the array is bit 2 of byte
                // 1.
                expected[at / 8] = static_cast<unsigned char>(set ? expected[at / 8] | 1 << at % 8
                                                                  : expected[at / 8] & ~(1 << at % 8));
            }
        DeviceVector dx(x);
        DeviceBits out(std::vector<unsigned char>(expected.size(), 0xaa));
        im2col_align_bin_ongpu(dx.get(), k.c, k.h, k.w, k.ksize, k.stride, k.pad, out.p, bit_align);
        std::vector<unsigned char> got(expected.size());
        ASSERT_EQ(cudaMemcpy(got.data(), out.p, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(got, expected);
    }
}

// Each thread handles the byte equal to its index, so the launch must use one block of 256 threads
// and out must hold 512 bytes: reverse_byte results first, then those of reverse_8_bit.
__global__ void reverse_bytes_kernel(unsigned char *out) {
    const unsigned i = threadIdx.x;
    out[i] = reverse_byte(static_cast<unsigned char>(i));
    out[256 + i] = reverse_8_bit(static_cast<unsigned char>(i));
}

TEST_F(XnorDirectGpu, ByteReversalsAgreeOnHostAndDevice) {
    // For example, 0xb1 is 10110001, which reads backwards as 10001101, or 0x8d.
    const struct {
        unsigned char in, out;
    } worked[] = {{0x00, 0x00}, {0x01, 0x80}, {0x0f, 0xf0}, {0xb1, 0x8d}, {0xff, 0xff}};
    for (const auto &c : worked) {
        EXPECT_EQ(reverse_byte(c.in), c.out) << int(c.in);
        EXPECT_EQ(reverse_byte_2(c.in), c.out) << int(c.in);
        EXPECT_EQ(reverse_8_bit(c.in), c.out) << int(c.in);
    }
    DeviceBits out(std::vector<unsigned char>(512, 0));
    launch_kernel(reverse_bytes_kernel, dim3(1), dim3(256), 0, nullptr, out.p);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<unsigned char> got(512);
    // The launch returns before the kernel has finished; this copy waits for it, so got holds the
    // final bytes.
    ASSERT_EQ(cudaMemcpy(got.data(), out.p, got.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < 256; ++i) {
        const unsigned char b = static_cast<unsigned char>(i);
        ASSERT_EQ(reverse_byte_2(b), reverse_byte(b)) << i;
        // Reversing twice must restore the byte, which also rules out two inputs sharing one
        // result.
        ASSERT_EQ(reverse_byte(reverse_byte(b)), b) << i;
        ASSERT_EQ(got[i], reverse_byte(b)) << i;
        ASSERT_EQ(got[256 + i], reverse_byte(b)) << i;
    }
}

TEST_F(XnorDirectGpu, ShapesTheRoutinesCannotServeAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceVector x(48 * 4), out(48 * 4);
    EXPECT_DEATH(repack_input_gpu(x.get(), out.get(), 2, 2, 48), "not a multiple of 32");
    // An 8 x 8 map with 1 x 1 kernels has 64 positions. A row of 48 bits is not a whole number of
    // words, and one of 32 bits is whole but too short.
    DeviceBits bits(std::vector<unsigned char>(64));
    EXPECT_DEATH(im2col_align_bin_ongpu(x.get(), 1, 8, 8, 1, 1, 0, bits.p, 48), "whole words holding every position");
    // The pattern is a regular expression, so the parentheses of the message have to be escaped.
    EXPECT_DEATH(im2col_align_bin_ongpu(x.get(), 1, 8, 8, 1, 1, 0, bits.p, 32), "\\(32, 64\\)");
}

}  // namespace qxt_math_test_xnor_direct_gpu
}  // namespace
#endif
