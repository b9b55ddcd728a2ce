// The fused multiply's other entry points: B given transposed (packed straight into the panels), the connected
// layer's dot products, and the stride-2 gather of the column packing.
#include <algorithm>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "math/conv/conv_stride2_copy.h"
#include "math/gemm_fused.h"
#include "math/gemm_fused_plan.h"

namespace {

struct Transposed {
    const float *S;
    long lds;
};

// Columns [n0, n1) of rows [k0, k0 + kc) of B = S^T, S stored N x K: row j of S becomes column j of the panels.
void pack_transposed(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const float *S = static_cast<const Transposed *>(ctx)->S;
    const long lds = static_cast<const Transposed *>(ctx)->lds;
    const bool wide = cpu_has_avx512(), avx2 = !wide && cpu_has_fma_avx2();
    for (int j0 = n0; j0 < n1; j0 += nr) {
        const int cols = std::min(nr, n1 - j0);
        float *panel = out + static_cast<long>((j0 - n0) / nr) * kc * nr;
        int c = 0;
        if (wide)
            for (; c + 16 <= cols; c += 16)
                pack_transposed16_avx512(S + static_cast<long>(j0 + c) * lds + k0, lds, kc, nr, panel + c);
        if (avx2)
            for (; c + 8 <= cols; c += 8)
                pack_transposed8_avx2(S + static_cast<long>(j0 + c) * lds + k0, lds, kc, nr, panel + c);
        for (; c < cols; ++c) {
            const float *src = S + static_cast<long>(j0 + c) * lds + k0;
            for (int k = 0; k < kc; ++k) panel[static_cast<long>(k) * nr + c] = src[k];
        }
        for (int c = cols; c < nr; ++c)
            for (int k = 0; k < kc; ++k) panel[static_cast<long>(k) * nr + c] = 0.0f;
    }
}

}  // namespace

void gemm_fused_bt(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc,
                   bool accumulate) {
    const Transposed source{B, ldb};
    gemm_fused_source(M, N, K, A, lda, FusedSource{pack_transposed, &source}, C, ldc, accumulate, nullptr);
}

float dot16_plain(const float *a, const float *b, int K) {
    constexpr int L = 16;
    float part[L] = {};
    int k = 0;
    for (; k + L <= K; k += L)
        for (int l = 0; l < L; ++l) part[l] += a[k + l] * b[k + l];
    for (int l = 0; k + l < K; ++l) part[l] += a[k + l] * b[k + l];
    return dot16_reduce(part);
}

void gemm_fused_nt(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc) {
    if (M <= 0 || N <= 0) return;
    K = std::max(K, 0);
    constexpr long kColumns = 16;
    const double work = 2.0 * M * N * std::max(K, 1);
    // At batch 1 (a recurrent network generating text) the weights stream through once: the wide loads pay.
    float (*const dot16)(const float *, const float *, int) = cpu_has_avx512() ? dot16_avx512 : dot16_plain;
    parallel_for(
        (N + kColumns - 1) / kColumns,
        [&](long chunk) {
            const int j1 = static_cast<int>(std::min<long>(N, (chunk + 1) * kColumns));
            for (int j = static_cast<int>(chunk * kColumns); j < j1; ++j)
                for (int i = 0; i < M; ++i)
                    C[static_cast<long>(i) * ldc + j] =
                        dot16(A + static_cast<long>(i) * lda, B + static_cast<long>(j) * ldb, K);
        },
        work >= kFusedParallelFlops ? 2 : (1L << 40));
}

namespace {
void gather_stride2_plain(float *dst, const float *src, int n) {
    for (int t = 0; t < n; ++t) dst[t] = src[2 * t];
}
}  // namespace

GatherStride2 gather_stride2_routine() {
    return cpu_has_avx512() ? gather_stride2_avx512 : cpu_has_fma_avx2() ? gather_stride2_avx2 : gather_stride2_plain;
}

void gather_stride2(float *dst, const float *src, int n) { gather_stride2_routine()(dst, src, n); }
