// The fused multiply under a kMish epilogue that keeps its input: the kept copy, written once and never read back
// by the pass, goes past the caches in whole lines once it is 4 MB or more, and C too when the product finishes
// it in one depth block (it is then written once) and it lies on the same line offset.
#include <cstdint>

#include "math/gemm_fused.h"
#include "math/gemm_fused_columns.h"
#include "math/gemm_fused_plan.h"

using fused_internal::fused_columns;
using fused_internal::kernel_info;
using fused_internal::Matrix;

namespace {

constexpr int kLineFloats = 64 / sizeof(float);
// Kept copies, and outputs written in one pass next to them, of at least this many bytes go past the caches (at
// 2 MB, the 64x64 maps of 128 filters, it measured even on one thread and up to 10% slower on eight).
constexpr double kStreamBytes = 4.0 * 1024 * 1024;

// B's columns from `lead` on: what the multiply of C's columns [lead, N) packs.
struct ShiftedSource {
    FusedSource inner;
    int lead;
};
void pack_shifted(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const auto *s = static_cast<const ShiftedSource *>(ctx);
    s->inner.pack(s->inner.ctx, k0, kc, n0 + s->lead, n1 + s->lead, nr, out);
}

// Floats from p to the next cache line (0 on one; -1 for a pointer not on a float).
int floats_to_line(const float *p) {
    const auto misplaced = reinterpret_cast<std::uintptr_t>(p) % 64;
    return misplaced % sizeof(float) ? -1 : static_cast<int>((64 - misplaced) % 64 / sizeof(float));
}

int depth_block() { return fused_plan_depth(kernel_info(FusedKernel::kAvx512).nr); }

// The kept copy is written once and never read back by the pass: its whole lines go past the caches, with no read
// of each line before it is written. Its rows start 16 bytes into a line (where large blocks land), so the columns
// up to its first line are multiplied on their own and the rest from there, every register tile then on whole
// lines: the number of those columns, or -1 where nothing is streamed. Only a copy far past a core's caches: on
// small maps that first product of its own read all of A once more (deep 1x1 layers at 16x16 ran 1.2x slower),
// and a copy of a few hundred KB written through the caches hardly waits on memory. A source that packs more
// slowly off its own column alignment (stride-2 panels) is only shifted when one depth block makes it short.
int streamed_lead(int M, int N, int K, const Matrix *matrix, const float *C, int ldc, const FusedEpilogue *e) {
    const bool mish = e && e->activation == FusedActivation::kMish && e->keep;
    if (!mish || M <= 0 || N <= 0 || ldc % kLineFloats != 0 || gemm_fused_kernel() != FusedKernel::kAvx512 ||
        static_cast<double>(M) * N * sizeof(float) < kStreamBytes)
        return -1;
    const int lead = floats_to_line(e->keep + (C - e->keep_of));
    if (lead < 0 || lead >= N || (lead > 0 && !matrix && K > depth_block())) return -1;
    return lead;
}

}  // namespace

void fused_internal::fused_product(int M, int N, int K, const float *A, int lda, const FusedSource &B,
                                   const Matrix *in_place, const Matrix *matrix, float *C, int ldc, bool accumulate,
                                   const FusedEpilogue *epilogue, const FusedPackedA *kept_a) {
    const int lead = streamed_lead(M, N, K, matrix, C, ldc, epilogue);
    if (lead < 0) {
        fused_columns(M, N, K, A, lda, B, in_place, matrix, C, ldc, accumulate, epilogue, kept_a);
        return;
    }
    FusedEpilogue streamed = *epilogue;
    streamed.stream_keep = true;
    // C too where it is written in one pass (the large detector's input layer and its 1x1 layers at 256x256 and
    // 128x128: 1.1x-1.2x faster on one thread and on eight than with C through the caches, and the layers that
    // read it next no slower).
    streamed.stream_c = !accumulate && K <= depth_block() && floats_to_line(C) == lead;
    if (lead == 0) {
        fused_columns(M, N, K, A, lda, B, in_place, matrix, C, ldc, accumulate, &streamed, kept_a);
        return;
    }
    fused_columns(M, lead, K, A, lda, B, in_place, matrix, C, ldc, accumulate, epilogue, kept_a);
    const ShiftedSource shifted{B, lead};
    const Matrix in_place_rest = in_place ? Matrix{in_place->B + lead, in_place->ldb} : Matrix{};
    const Matrix matrix_rest = matrix ? Matrix{matrix->B + lead, matrix->ldb} : Matrix{};
    fused_columns(M, N - lead, K, A, lda, FusedSource{pack_shifted, &shifted}, in_place ? &in_place_rest : nullptr,
                  matrix ? &matrix_rest : nullptr, C + lead, ldc, accumulate, &streamed, kept_a);
}
