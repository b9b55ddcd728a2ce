// The host multiply. ALPHA * op(A) is packed once into row panels, op(B) is read in place (or packed into
// column stripes when transposed), and threads take whole tiles of C, so every element of C is computed by one
// thread with the same operations in the same order whatever the thread count or the instruction set.
#include "gemm.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "cpu_features.h"
#include "quillax/gemm.h"

namespace {

// A growable 64-byte aligned scratch array, one per calling thread (the workers of its team only read it).
class Scratch {
  public:
    ~Scratch() { ::operator delete[](data_, std::align_val_t(64)); }
    float *get(std::size_t n) {
        if (n > size_) {
            ::operator delete[](data_, std::align_val_t(64));
            data_ = static_cast<float *>(::operator new[](n * sizeof(float), std::align_val_t(64)));
            size_ = n;
        }
        return data_;
    }

  private:
    float *data_ = nullptr;
    std::size_t size_ = 0;
};

thread_local Scratch a_scratch, b_scratch;

// Transposing copies go through the cache in chunks of this many k steps, so that the rows being gathered
// and the lines being written both stay in L1.
constexpr int kPackChunk = 32;
// Plain B is packed once at least this many row panels of A will pass over it.
constexpr int kPackBPanels = 6;

// dst[c * ldd + r] = scale * src[r * lds + c] for an 8 x 8 block (SCALE false: a plain copy, bits kept).
template <bool SCALE>
__attribute__((target("avx"))) void transpose_8x8(const float *src, long lds, float *dst, long ldd, float scale) {
    __m256 r[8], t[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * lds);
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xee);
        r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xee);
    }
    t[0] = _mm256_permute2f128_ps(r[0], r[4], 0x20);
    t[1] = _mm256_permute2f128_ps(r[1], r[5], 0x20);
    t[2] = _mm256_permute2f128_ps(r[2], r[6], 0x20);
    t[3] = _mm256_permute2f128_ps(r[3], r[7], 0x20);
    t[4] = _mm256_permute2f128_ps(r[0], r[4], 0x31);
    t[5] = _mm256_permute2f128_ps(r[1], r[5], 0x31);
    t[6] = _mm256_permute2f128_ps(r[2], r[6], 0x31);
    t[7] = _mm256_permute2f128_ps(r[3], r[7], 0x31);
    const __m256 s8 = _mm256_set1_ps(scale);
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * ldd, SCALE ? _mm256_mul_ps(s8, t[i]) : t[i]);
}

// out(k, r) = scale * in(r, k) for r < rows, k < K, into a panel of width w (out(k, r) at k * w + r); rows past
// `rows` up to w become 0. The vector path needs AVX, which every packed back end has.
template <bool SCALE>
void pack_transposed(const float *in, long ld, int rows, int K, float scale, float *out, int w) {
    const int rows8 = rows / 8 * 8, K8 = K / 8 * 8;
    for (int k0 = 0; k0 < K; k0 += kPackChunk) {
        const int k1 = std::min(K, k0 + kPackChunk), k1v = std::min(k1, K8);
        for (int r0 = 0; r0 < rows8; r0 += 8)
            for (int k = k0; k < k1v; k += 8)
                transpose_8x8<SCALE>(in + r0 * ld + k, ld, out + static_cast<long>(k) * w + r0, w, scale);
        for (int r = 0; r < w; ++r) {
            const float *src = in + r * ld;
            const int from = r < rows8 ? k1v : k0;
            for (int k = from; k < k1; ++k)
                out[static_cast<long>(k) * w + r] = r < rows ? (SCALE ? scale * src[k] : src[k]) : 0.0f;
        }
    }
}

// Panel p of ALPHA * op(A): rows p*mr.. (zeros past M), element (r, k) at k * mr + r.
void pack_a_panel(int p, int mr, int TA, int M, int K, float ALPHA, const float *A, long lda, float *out) {
    const int i0 = p * mr, rows = std::min(mr, M - i0);
    float *dst = out + static_cast<long>(p) * mr * K;
    if (!TA) return pack_transposed<true>(A + i0 * lda, lda, rows, K, ALPHA, dst, mr);
    for (int k = 0; k < K; ++k) {
        const float *src = A + k * lda + i0;
        float *d = dst + static_cast<long>(k) * mr;
        for (int r = 0; r < rows; ++r) d[r] = ALPHA * src[r];
        for (int r = rows; r < mr; ++r) d[r] = 0;
    }
}

// Stripe s of op(B): columns s*nr.. (zeros past N), element (k, c) at k * nr + c.
void pack_b_stripe(int s, int nr, int TB, int N, int K, const float *B, long ldb, float *out) {
    const int j0 = s * nr, cols = std::min(nr, N - j0);
    float *dst = out + static_cast<long>(s) * nr * K;
    if (TB) return pack_transposed<false>(B + j0 * ldb, ldb, cols, K, 1.0f, dst, nr);
    for (int k = 0; k < K; ++k) {
        const float *src = B + k * ldb + j0;
        float *d = dst + static_cast<long>(k) * nr;
        std::copy(src, src + cols, d);
        std::fill(d + cols, d + nr, 0.0f);
    }
}

// Without vector units: the reference loops, one row of C per step.
void gemm_rows_plain(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                     int ldb, float BETA, float *C, int ldc, bool parallel) {
#pragma omp parallel for schedule(static) if (parallel)
    for (int i = 0; i < M; ++i) {
        float *c = C + static_cast<long>(i) * ldc;
        if (BETA != 1)
            for (int j = 0; j < N; ++j) c[j] *= BETA;
        if (!TA && !TB)
            gemm_nn_scalar(1, N, K, ALPHA, A + static_cast<long>(i) * lda, lda, B, ldb, c, ldc);
        else if (TA && !TB)
            gemm_tn(1, N, K, ALPHA, A + i, lda, B, ldb, c, ldc);
        else if (!TA && TB)
            gemm_nt(1, N, K, ALPHA, A + static_cast<long>(i) * lda, lda, B, ldb, c, ldc);
        else
            gemm_tt(1, N, K, ALPHA, A + i, lda, B, ldb, c, ldc);
    }
}

// Tile sizes: a block of packed A (rows x K) small enough to stay in the L2 cache while the column stripes pass
// over it, and enough tiles to keep every thread busy.
struct Tiling {
    int mc, nc;
};

Tiling choose_tiling(int M, int N, int K, int mr, int nr, int threads) {
    const long a_budget = 256 * 1024 / sizeof(float);
    int mc = static_cast<int>(std::clamp<long>(a_budget / std::max(K, 1) / mr, 1, 24)) * mr;
    mc = std::min(mc, (M + mr - 1) / mr * mr);
    int nc = (N + nr - 1) / nr * nr;
    // Halve the tiles (columns first, they share the packed A block) until every thread has a few of them.
    const long want = threads > 1 ? 3L * threads : 1;
    auto tiles = [&] { return static_cast<long>((M + mc - 1) / mc) * ((N + nc - 1) / nc); };
    while (tiles() < want) {
        if (nc > nr)
            nc = (nc / 2 + nr - 1) / nr * nr;
        else if (mc > mr)
            mc = (mc / 2 + mr - 1) / mr * mr;
        else
            break;
    }
    return {mc, nc};
}

}  // namespace

void gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
          float BETA, float *C, int ldc) {
    gemm_cpu(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, BETA, C, ldc);
}

void gemm_cpu(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B, int ldb,
              float BETA, float *C, int ldc) {
    cpu_has_avx();  // both queries print their report on the first call
    cpu_has_fma_avx2();
    if (M <= 0 || N <= 0) return;
    K = std::max(K, 0);
    const double work = 2.0 * M * N * std::max(K, 1);
    const bool parallel = work >= 2e5 && !omp_in_parallel() && omp_get_max_threads() > 1;

    GemmKernel kernel{};
    if (cpu_has_avx512())
        kernel = gemm_kernel_avx512();
    else if (cpu_has_avx())
        kernel = gemm_kernel_avx();
    else
        return gemm_rows_plain(TA, TB, M, N, K, ALPHA, A, lda, B, ldb, BETA, C, ldc, parallel);

    const int mr = kernel.mr, nr = kernel.nr;
    const int panels = (M + mr - 1) / mr;
    // Transposed B is always packed. Plain B is read in place when few row panels pass over it (packing would
    // cost more than it saves), and packed when it is reused often.
    const bool pack_b = TB || panels >= kPackBPanels;
    const int stripes = pack_b ? (N + nr - 1) / nr : 0;
    float *apack = a_scratch.get(static_cast<std::size_t>(panels) * mr * std::max(K, 1));
    float *bpack = pack_b ? b_scratch.get(static_cast<std::size_t>(stripes) * nr * std::max(K, 1)) : nullptr;
    const Tiling tl = choose_tiling(M, N, K, mr, nr, parallel ? omp_get_max_threads() : 1);
    const int row_blocks = (M + tl.mc - 1) / tl.mc, col_blocks = (N + tl.nc - 1) / tl.nc;

    GemmTile base{};
    base.K = K;
    base.apack = apack;
    base.B = pack_b ? bpack : B;
    base.ldb = ldb;
    base.b_packed = pack_b;
    base.C = C;
    base.ldc = ldc;
    base.beta = BETA;
    base.scale = !(BETA == 1);
    base.sum_first = TB != 0;

#pragma omp parallel if (parallel)
    {
#pragma omp for schedule(static)
        for (int p = 0; p < panels; ++p) pack_a_panel(p, mr, TA, M, K, ALPHA, A, lda, apack);
#pragma omp for schedule(static)
        for (int s = 0; s < stripes; ++s) pack_b_stripe(s, nr, TB, N, K, B, ldb, bpack);
#pragma omp for schedule(dynamic) collapse(2)
        for (int ib = 0; ib < row_blocks; ++ib)
            for (int jb = 0; jb < col_blocks; ++jb) {
                GemmTile t = base;
                t.m0 = ib * tl.mc;
                t.m1 = std::min(M, t.m0 + tl.mc);
                t.n0 = jb * tl.nc;
                t.n1 = std::min(N, t.n0 + tl.nc);
                kernel.tile(t);
            }
    }
}

extern "C" void init_cpu(void) {
    cpu_has_avx();
    cpu_has_fma_avx2();
}
