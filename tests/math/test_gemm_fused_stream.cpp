// A kMish epilogue's kept copy (and an output written in one depth block) written past the caches, with the columns
// shifted onto the kept copy's lines: the same bits as the plain epilogue followed by mish_array_vector, on 1, 3 and 8
// threads, for every placement of C and the kept copy against the cache lines, and nothing written outside their
// rows.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "core/cpu_features.h"
#include "math/activations.h"
#include "math/gemm_fused.h"
#include "test_conv_util.h"
#include "test_gemm_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_math_test_gemm_fused_stream {

using qx_test::random_floats;
using qx_test::RowEpilogue;

// A matrix of rows x ld floats placed `offset` floats past a cache line, with canaries before and after it.
struct Placed {
    std::vector<float> storage;
    float *start;
    long floats;
    Placed(int rows, int ld, int offset) : floats(static_cast<long>(rows) * ld + 64) {
        storage.resize(static_cast<std::size_t>(floats) + 32);
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        start = storage.data() + (64 - address % 64) % 64 / sizeof(float);
        fill();
        start += offset;
    }
    void fill() { std::fill(storage.begin(), storage.end(), -7777.0f); }
};

enum class Form { kMatrix, kSource };

struct Case {
    int M, N, K, ldc;
    int c_offset, keep_offset;  // floats past a cache line
    bool accumulate;
    Form form;
    const char *what;
};

// Kept copies of at least 4 MB are streamed: every case but the last is past that.
const Case kCases[] = {
    {32, 32800, 27, 32816, 4, 4, false, Form::kSource, "a 3-channel 3x3 layer: both 16 bytes into a line, shifted"},
    {32, 32800, 64, 32816, 4, 4, false, Form::kMatrix, "a 1x1 layer, both 16 bytes into a line"},
    {32, 32800, 7, 32816, 4, 4, false, Form::kMatrix, "a small B, read in place on several threads"},
    {40, 30000, 64, 30000, 4, 9, false, Form::kMatrix, "C and the kept copy on different offsets"},
    {33, 32001, 27, 32016, 0, 0, false, Form::kMatrix, "both on lines: nothing shifted"},
    {33, 32001, 300, 32016, 4, 4, true, Form::kMatrix, "ragged, three depth blocks, accumulating"},
    {33, 32001, 300, 32016, 4, 4, false, Form::kSource, "a deep source: not shifted"},
    {100000, 11, 5, 16, 4, 4, false, Form::kMatrix, "fewer columns than up to the first line"},
    {100000, 20, 5, 32, 2, 2, false, Form::kMatrix, "past the first line only part of a vector"},
    {32, 131077, 3, 131088, 4, 4, false, Form::kMatrix, "a wide shallow product"},
    {32, 131077, 3, 131088, 4, 8, false, Form::kSource, "C off the kept copy's offset: only the copy streamed"},
    {30, 2000, 27, 2048, 4, 4, false, Form::kSource, "a small copy: through the caches"},
};

struct Matrix {
    const float *B;
    int ldb;
};

// The documented packing of a source, from a row-major matrix.
void pack_rows(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const auto *m = static_cast<const Matrix *>(ctx);
    for (int j = n0; j < (n1 - n0 + nr - 1) / nr * nr + n0; ++j)
        for (int k = k0; k < k0 + kc; ++k)
            out[((j - n0) / nr) * kc * nr + (k - k0) * nr + (j - n0) % nr] = j < n1 ? m->B[(long)k * m->ldb + j] : 0.0f;
}

// C and the kept copy, canaries and gaps included, after the product with mish; `in_tiles` false: after the product
// with the plain epilogue, each row then through mish_array_vector here (the reference).
std::vector<float> run(const Case &c, const std::vector<float> &A, const std::vector<float> &B, const RowEpilogue &rows,
                       Placed &C, Placed &keep, bool in_tiles = true) {
    C.fill();
    keep.fill();
    if (c.accumulate)
        for (int i = 0; i < c.M; ++i)
            for (int j = 0; j < c.N; ++j) C.start[(long)i * c.ldc + j] = 0.25f * static_cast<float>((i * 7 + j) % 13);
    FusedEpilogue ep = rows.ep;
    ep.activation = FusedActivation::kMish;
    ep.apply = convtest::mish_keeping;
    convtest::KeptInput kept{C.start, keep.start};
    ep.ctx = &kept;
    ep.keep = keep.start;
    ep.keep_of = C.start;
    if (!in_tiles) ep = rows.ep;
    const Matrix m{B.data(), c.N};
    if (c.form == Form::kMatrix)
        gemm_fused(c.M, c.N, c.K, A.data(), c.K, B.data(), c.N, C.start, c.ldc, c.accumulate, &ep);
    else
        gemm_fused_source(c.M, c.N, c.K, A.data(), c.K, FusedSource{pack_rows, &m}, C.start, c.ldc, c.accumulate, &ep);
    if (!in_tiles)
        for (int i = 0; i < c.M; ++i) {
            float *row = C.start + (long)i * c.ldc;
            mish_array_vector(row, c.N, keep.start + (long)i * c.ldc, row);
        }
    std::vector<float> out = C.storage;
    out.insert(out.end(), keep.storage.begin(), keep.storage.end());
    return out;
}

class FusedGemmStream : public qxtest::ThreadCountRestored {
  protected:
    void SetUp() override {
        if (!detect_cpu_features().avx512) GTEST_SKIP() << "the streamed stores are the AVX-512 register tiles'";
    }
};

TEST_F(FusedGemmStream, SameBitsAsTheEpilogueThenTheVectorMish) {
    unsigned seed = 90;
    for (const Case &c : kCases) {
        const std::vector<float> A = random_floats((size_t)c.M * c.K, seed++);
        const std::vector<float> B = random_floats((size_t)c.K * c.N, seed++);
        RowEpilogue rows(c.M, seed++, FusedActivation::kNone);
        for (float &s : rows.scale) s *= 8.0f;  // mish's every branch
        Placed C(c.M, c.ldc, c.c_offset), keep(c.M, c.ldc, c.keep_offset);
        omp_set_num_threads(1);
        const std::vector<float> want = run(c, A, B, rows, C, keep, false);
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            EXPECT_TRUE(convtest::same_bits(run(c, A, B, rows, C, keep), want)) << c.what << " threads=" << threads;
        }
    }
}

}  // namespace qxt_math_test_gemm_fused_stream
}  // namespace
