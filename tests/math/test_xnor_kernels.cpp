// Bit-packed (XNOR) GPU routines against their host twins (math/gemm_bits, math/xnor_pack) and worked values.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "math/gemm_bits.h"
#include "math/xnor_kernels.h"
#include "math/xnor_pack.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_xnor_kernels {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;
using gpu_twin::same_bits;

// Pushes inputs to the GPU, runs one bit-packed routine, pulls the result back and compares it
// with a host twin or a worked value. DeviceBytes and DeviceVector carry the data across,
// random_bytes and bit_rows make packed inputs, and run_gemm wraps the long product call. Results
// are compared for equality, not within a tolerance, so the inputs come from fixed seeds or
// patterns. Output buffers are often filled with a marker first, so that a word the routine skips
// shows up. The last two tests cover the shapes the routines accept and the messages they die
// with.
class XnorGpu : public gpu_twin::GpuTwinTest {};

// Device bytes, freed on scope exit.
class DeviceBytes {
public:
    // Uses EXPECT rather than ASSERT because an ASSERT macro returns from its function, which a
    // constructor does not allow. A failed allocation is therefore recorded and the test goes on.
    explicit DeviceBytes(const std::vector<unsigned char> &host) : n_(host.size()) {
        EXPECT_EQ(cudaMalloc(&p_, n_), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(p_, host.data(), n_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceBytes() { cudaFree(p_); }
    // One owner per allocation: a copy would free the same device pointer twice.
    DeviceBytes(const DeviceBytes &) = delete;
    DeviceBytes &operator=(const DeviceBytes &) = delete;
    unsigned char *get() const { return p_; }
    // The same memory seen as 32-bit words. On a little-endian machine bit i of word w is bit 32 *
    // w + i of the byte view, so bit() can check word output too.
    uint32_t *words() const { return reinterpret_cast<uint32_t *>(p_); }
    std::vector<unsigned char> pull() const {
        std::vector<unsigned char> out(n_);
        EXPECT_EQ(cudaMemcpy(out.data(), p_, n_, cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }

private:
    std::size_t n_;
    unsigned char *p_ = nullptr;
};

// Keeps the low 8 bits of each generator draw. The mt19937 sequence is fixed by the C++ standard,
// so a seed gives the same bytes on every platform.
std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v) b = static_cast<unsigned char>(gen());
    return v;
}

// Bits are numbered from the low end of each byte: bit 13 is byte 1, position 5.
int bit(const std::vector<unsigned char> &v, std::size_t i) { return v[i / 8] >> (i % 8) & 1; }

TEST_F(XnorGpu, FloatsToBitsWriteWholeBlocks) {
    std::vector<float> x = random_floats(40, -1, 1, 1);
    x[7] = 0;  // exactly 0 gives 0
    std::vector<unsigned char> host(5);
    floats_to_bits(x.data(), host.data(), 40);
    DeviceVector dx(x);
    // The routine fills a whole block of 4096 bytes (32768 bits) even for 40 values, so the buffer
    // must be that large. The 0xaa marker makes any byte left unwritten fail the zero check below.
    DeviceBytes out(std::vector<unsigned char>(4096, 0xaa));
    float_to_bit_gpu(dx.get(), out.get(), 40);
    std::vector<unsigned char> got = out.pull();
    EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.begin() + 5), host);
    EXPECT_EQ(bit(got, 7), 0);
    for (std::size_t i = 5; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;  // 24 upper bits, then 1022 words
    // Three blocks, the last partial.
    std::vector<float> big = random_floats(70000, -1, 1, 2);
    std::vector<unsigned char> big_host(70000 / 8);
    floats_to_bits(big.data(), big_host.data(), 70000);
    DeviceVector dbig(big);
    // 70000 = 2 * 32768 + 4464, hence room for three blocks. Only the first 8750 bytes hold packed
    // values, and only those are compared.
    DeviceBytes big_out(std::vector<unsigned char>(3 * 4096, 0xaa));
    float_to_bit_gpu(dbig.get(), big_out.get(), 70000);
    std::vector<unsigned char> big_got = big_out.pull();
    EXPECT_EQ(std::vector<unsigned char>(big_got.begin(), big_got.begin() + 70000 / 8), big_host);
}

TEST_F(XnorGpu, BitTransposeIsTheTrueTransposeAndMatchesTheHost) {
    // One 32 x 32 block: bit (r, c) of A is bit (c, r) of B; twice restores A.
    std::vector<unsigned char> a = random_bytes(128, 3);
    // 32 x 32 bits are 1024 bits, or 128 bytes.
    DeviceBytes da(a), db(std::vector<unsigned char>(128)), dc(std::vector<unsigned char>(128));
    transpose_bin_gpu(da.get(), db.get(), 32, 32, 32, 32, 8);
    std::vector<unsigned char> b = db.pull();
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) ASSERT_EQ(bit(b, c * 32 + r), bit(a, r * 32 + c)) << r << " " << c;
    transpose_bin_gpu(db.get(), dc.get(), 32, 32, 32, 32, 8);
    EXPECT_EQ(dc.pull(), a);
    // 64 x 96 bits with padded rows, against the host twin.
    const int n = 64, m = 96, lda = 128, ldb = 96;
    // The padding bits of A (96 to 127 of each row) are random as well, so reading them as data
    // would change the result. Both destinations start at zero, so bits that neither side writes
    // compare equal.
    std::vector<unsigned char> big = random_bytes(n * lda / 8, 4), host(m * ldb / 8, 0);
    transpose_bits(big.data(), host.data(), n, m, lda, ldb);
    DeviceBytes dbig(big), dout(std::vector<unsigned char>(m * ldb / 8, 0));
    transpose_bin_gpu(dbig.get(), dout.get(), n, m, lda, ldb, 8);
    EXPECT_EQ(dout.pull(), host);
    // Words: dst[j * dst_align / 32 + i] = src[i * src_align + j].
    std::vector<uint32_t> words(7 * 40), host_words(40 * 8, 0);
    // The multiplier is odd, so different k give different words modulo 2^32 and a misplaced word
    // cannot match by chance.
    for (std::size_t k = 0; k < words.size(); ++k) words[k] = static_cast<uint32_t>(k * 2654435761u);
    // 256 bits make a destination row of 8 words, of which 7 are used; the eighth keeps its zero.
    // Source word 2 * 40 + 3 = 83 goes to 3 * 8 + 2 = 26.
    transpose_words_32(words.data(), host_words.data(), 7, 40, 40, 256);
    std::vector<unsigned char> raw(words.size() * 4);
    std::memcpy(raw.data(), words.data(), raw.size());
    DeviceBytes dsrc(raw), ddst(std::vector<unsigned char>(host_words.size() * 4, 0));
    transpose_uint32_gpu(dsrc.words(), ddst.words(), 7, 40, 40, 256);
    std::vector<unsigned char> got = ddst.pull();
    EXPECT_EQ(std::memcmp(got.data(), host_words.data(), got.size()), 0);
    // The second routine is held to the output of the first, which has just been matched with the
    // host.
    DeviceBytes tiled(std::vector<unsigned char>(host_words.size() * 4, 0));
    transpose_uint32_gpu_2(dsrc.words(), tiled.words(), 7, 40, 40, 256);
    EXPECT_EQ(tiled.pull(), got);
}

TEST_F(XnorGpu, DirectConvolutionMatchesTheNaiveOne) {
    const int w = 9, h = 7, c = 3, n = 4;
    for (int size : {1, 3})
        for (int pad : {0, size / 2}) {
            SCOPED_TRACE(size * 10 + pad);
            // Small integers keep every sum exact, whatever order the two forms add in.
            std::vector<float> x = gpu_twin::random_integers(w * h * c, -3, 3, 12),
                               k = gpu_twin::random_integers(n * c * size * size, -2, 2, 13), host(w * h * n, 0.f);
            // With inputs up to 3 and weights up to 2 in size, a 3 x 3 x 3 sum stays within 162,
            // far below 2^24, where floats stop holding each integer.
            convolution_2d_naive(w, h, size, n, c, pad, 1, k.data(), x.data(), host.data());
            DeviceVector dx(x), dk(k), out(w * h * n);
            convolve_gpu(dx.get(), dk.get(), out.get(), w, h, c, n, size, pad);
            EXPECT_TRUE(same_bits(host, out.pull()));
        }
}

// 13 x 13 x 1024 needs 6 warps per 32 channels: every word written, as the host packs it.
TEST_F(XnorGpu, RepackedChannelWordsEqualTheHostPacking) {
    struct Case {
        // Planes of 169, 32 and 15 positions: several warps with a partial last one, exactly one
        // warp, and less than one.
        int w, h, c;
    } cases[] = {{13, 13, 1024}, {8, 4, 32}, {5, 3, 64}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.w * 10000 + k.c);
        const int plane = k.w * k.h;
        std::vector<float> x = random_floats(static_cast<std::size_t>(plane) * k.c, -1, 1, 5);
        // One word per position for each 32 channels: 13 x 13 x 1024 gives 169 * 32 = 5408 words.
        std::vector<uint32_t> host(static_cast<std::size_t>(plane) * k.c / 32);
        repack_input_bin_cpu(x.data(), host.data(), k.w, k.h, k.c);
        DeviceVector dx(x);
        DeviceBytes out(std::vector<unsigned char>(host.size() * 4, 0xff));
        repack_input_gpu_bin(dx.get(), out.words(), k.w, k.h, k.c);
        std::vector<unsigned char> got = out.pull();
        ASSERT_EQ(std::memcmp(got.data(), host.data(), got.size()), 0);
        // With a single channel group the layout can be checked directly: word p belongs to
        // position p and its bit b to channel b, while x stores whole planes one after another.
        // This ties the host packing to a fixed layout too.
        if (k.c == 32) {
            for (int p = 0; p < plane; ++p)
                for (int b = 0; b < 32; ++b) ASSERT_EQ(bit(got, 32 * p + b), x[b * plane + p] > 0 ? 1 : 0);
        }
    }
}

// Rows of A and B as bytes: `rows` rows of `ld` bits, each from a pattern.
std::vector<unsigned char> bit_rows(int rows, int ld, unsigned char data, unsigned char pad, int K) {
    std::vector<unsigned char> v(static_cast<std::size_t>(rows) * ld / 8, 0);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < ld; ++k) {
            const unsigned char source = k < K ? data : pad;
            // Byte (r * ld + k) / 8 and bit k % 8 belong together only when ld is a multiple of 8.
            // With K 100, data 0x33 and pad 0xff, bits 0, 1, 4 and 5 of each byte are set up to
            // bit 99, and bits 100 to 127 all are.
            if (source >> (k % 8) & 1) v[(static_cast<std::size_t>(r) * ld + k) / 8] |= 1 << (k % 8);
        }
    return v;
}

// shortcut_out has meaning only when run_gemm was given a shortcut input; otherwise the routine
// never receives that buffer.
struct GemmRun {
    std::vector<float> c, shortcut_out;
};

GemmRun run_gemm(int M, int N, int K, const std::vector<unsigned char> &A, const std::vector<unsigned char> &B, int ld,
                 const std::vector<float> &mean, const std::vector<float> &bias, int leaky,
                 const std::vector<float> *shortcut_in) {
    DeviceBytes da(A), db(B);
    DeviceVector dc(static_cast<std::size_t>(M) * N), dm(mean), dbias(bias), so(static_cast<std::size_t>(M) * N);
    // The buffer is made in either case, with one dummy value when there is no shortcut; the call
    // below then passes null instead of it.
    DeviceVector si(shortcut_in ? *shortcut_in : std::vector<float>(1));
    gemm_nn_custom_bin_mean_transposed_gpu(M, N, K, da.get(), ld, db.get(), ld, dc.get(), N, dm.get(), dbias.get(),
                                           leaky, shortcut_in ? si.get() : nullptr, shortcut_in ? so.get() : nullptr);
    return {dc.pull(), so.pull()};
}

TEST_F(XnorGpu, XnorProductGivesTheWorkedValues) {
    // The smallest product the routine accepts: 8 rows of A by 16 of B. With mean 1 and bias 0 a
    // cell is the number of differing bits minus the number of equal ones, so 128 equal bits give
    // -128. For K 100, counting the 28 differing pad bits would give -72 instead of -100.
    const int M = 8, N = 16;
    const std::vector<float> ones(M, 1.f), zeros(M, 0.f);
    struct Case {
        const char *name;
        int K;
        unsigned char a, b, a_pad, b_pad;
        float expected;
    } cases[] = {
        {"equal bits, K 128", 128, 0x5a, 0x5a, 0, 0, -128},
        {"all bits different", 128, 0x0f, 0xf0, 0, 0, 128},
        {"K 100: the 28 pad bits differ and are taken off", 100, 0x33, 0x33, 0xff, 0, -100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GemmRun r = run_gemm(M, N, c.K, bit_rows(M, 128, c.a, c.a_pad, c.K), bit_rows(N, 128, c.b, c.b_pad, c.K), 128,
                             ones, zeros, 0, nullptr);
        EXPECT_EQ(r.c, std::vector<float>(M * N, c.expected));
    }
    // Mean 10 / 128 turns -128 into -10; leaky makes it -1, and the shortcut output adds its input.
    std::vector<float> shortcut_in = random_floats(M * N, -1, 1, 6);
    // 10 / 128 is exact in binary, so the product is exactly -10 before the leaky step and the
    // result can be compared for equality.
    GemmRun r = run_gemm(M, N, 128, bit_rows(M, 128, 1, 0, 128), bit_rows(N, 128, 1, 0, 128), 128,
                         std::vector<float>(M, 10.f / 128), zeros, 1, &shortcut_in);
    EXPECT_EQ(r.c, std::vector<float>(M * N, -1.f));
    for (int i = 0; i < M * N; ++i) EXPECT_EQ(r.shortcut_out[i], shortcut_in[i] + -1.f);
}

// Sizes that are not whole tiles: the last tiles overlap their neighbours and write the same values.
TEST_F(XnorGpu, XnorProductMatchesTheHostOnRaggedSizes) {
    struct Case {
        // 20 x 37 leaves 4 rows and 5 columns beyond whole 8 x 16 tiles; 8 x 16 is a single tile,
        // with a K shorter than one 128-bit step.
        int M, N, K;
    } cases[] = {{20, 37, 300}, {8, 16, 64}, {13, 100, 1000}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.M * 100000 + k.N * 1000 + k.K);
        // Rounds K up to whole 128-bit steps: 300 becomes 384, 64 becomes 128, 1000 becomes 1024.
        const int ld = (k.K + 127) / 128 * 128;
        // Bits between K and ld are random in both matrices, so the results agree only if both
        // sides leave the padding out of the count.
        std::vector<unsigned char> A = random_bytes(static_cast<std::size_t>(k.M) * ld / 8, 7),
                                   B = random_bytes(static_cast<std::size_t>(k.N) * ld / 8, 8);
        std::vector<float> mean = random_floats(k.M, 0.1f, 2, 9), bias = random_floats(k.M, -1, 1, 10),
                           shortcut_in = random_floats(static_cast<std::size_t>(k.M) * k.N, -1, 1, 11);
        std::vector<float> c(static_cast<std::size_t>(k.M) * k.N), so(c.size());
        xnor_gemm_mean_bias_cpu(k.M, k.N, k.K, A.data(), ld, B.data(), ld, c.data(), k.N, mean.data(), bias.data(), 1,
                                shortcut_in.data(), so.data());
        GemmRun r = run_gemm(k.M, k.N, k.K, A, B, ld, mean, bias, 1, &shortcut_in);
        EXPECT_TRUE(same_bits(c, r.c));
        EXPECT_TRUE(same_bits(so, r.shortcut_out));
    }
}

// The limits are those of the routines on the path: channels in whole groups of 32, at least 8
// filters and 16 positions. The first case sits on all three limits; each refused case breaks one
// condition.
TEST_F(XnorGpu, BitPathTakesOnlyShapesItsRoutinesTile) {
    const struct {
        int c, n, positions, dilation;
        bool fits;
    } cases[] = {{32, 8, 16, 1, true},   {1024, 512, 169, 1, true}, {48, 8, 16, 1, false}, {3, 16, 400, 1, false},
                 {64, 7, 400, 1, false}, {64, 16, 15, 1, false},    {64, 16, 400, 2, false}};
    for (const auto &c : cases)
        EXPECT_EQ(xnor_gpu_bit_path_fits(c.c, c.n, c.positions, c.dilation), c.fits) << c.c << " " << c.n << " " << c.positions;
}

TEST_F(XnorGpu, ShapesTheBitRoutinesCannotTileAreRefused) {
    // The threadsafe style starts the test binary afresh for each death check. A plain fork would
    // inherit a CUDA context that the child cannot use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBytes a(std::vector<unsigned char>(4096)), b(std::vector<unsigned char>(4096));
    DeviceVector c(1024), f(64);
    EXPECT_DEATH(gemm_nn_custom_bin_mean_transposed_gpu(4, 16, 128, a.get(), 128, b.get(), 128, c.get(), 16, f.get(),
                                                         f.get(), 0, nullptr, nullptr),
                 "at least 8 rows of A and 16 of B \\(4, 16\\)");
    // A's row of 128 bits is a whole step but shorter than K = 200, while B's 256 would do.
    EXPECT_DEATH(gemm_nn_custom_bin_mean_transposed_gpu(8, 16, 200, a.get(), 128, b.get(), 256, c.get(), 16, f.get(),
                                                         f.get(), 0, nullptr, nullptr),
                 "whole 128-bit steps holding K");
    EXPECT_DEATH(transpose_bin_gpu(a.get(), b.get(), 40, 32, 64, 64, 8), "whole 32 x 32 bit blocks \\(40, 32\\)");
    EXPECT_DEATH(repack_input_gpu_bin(f.get(), a.words(), 4, 4, 16), "not a multiple of 32");
}

}  // namespace qxt_math_test_xnor_kernels
}  // namespace
#endif
