// The host multiply. ALPHA * op(A) is packed once into row panels; op(B) is read in place, or packed into column
// stripes when many panels reuse it; with B transposed the roles of the operands are exchanged instead. Threads
// take whole tiles of C, so every element of C is computed by one thread with the same operations in the same
// order whatever the thread count or the instruction set.
#include "math/gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "quillax/gemm.h"
#include "core/random.h"
#include "core/utils.h"
#define QX_KERNEL_TARGET __attribute__((target("avx")))
#include "math/transpose8_avx.h"
#undef QX_KERNEL_TARGET

namespace {

// A growable 64-byte aligned scratch array, one per calling thread (the workers of its team only read it).
// Allocated through the checked path, so running out of memory ends the process with the usual report.
class Scratch {
  public:
    ~Scratch() { std::free(raw_); }
    float *get(std::size_t n) {
        if (n > size_) {
            std::free(raw_);
            raw_ = xmalloc(n * sizeof(float) + 64);
            size_ = n;
        }
        const auto addr = reinterpret_cast<std::uintptr_t>(raw_);
        return reinterpret_cast<float *>((addr + 63) & ~static_cast<std::uintptr_t>(63));
    }

  private:
    void *raw_ = nullptr;
    std::size_t size_ = 0;
};

thread_local Scratch a_scratch, b_scratch;

// Transposing copies go through the cache in chunks of this many k steps, so that the rows being gathered
// and the lines being written both stay in L1.
constexpr int kPackChunk = 32;
// Plain B read in place stays in the caches across the row panels unless its row stride is a multiple of this
// many floats (1 KiB): then its rows fall into a few cache sets and evict each other, and B is packed instead,
// provided enough row panels reuse it.
constexpr long kAliasStride = 256;
constexpr int kPackBPanels = 6;
// B transposed: below this depth the plain roles (B packed) are kept.
constexpr int kSwapMinK = 16;
// Products below this many floating-point operations run on one thread.
constexpr double kParallelFlops = 2e6;

// dst[c * ldd + r] = scale * src[r * lds + c] for an 8 x 8 block (SCALE false: a plain copy, bits kept).
template <bool SCALE>
__attribute__((target("avx"))) void transpose_8x8(const float *src, long lds, float *dst, long ldd, float scale) {
    __m256 t[8];
    for (int i = 0; i < 8; ++i) t[i] = _mm256_loadu_ps(src + i * lds);
    transpose8(t);
    const __m256 s8 = _mm256_set1_ps(scale);
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * ldd, SCALE ? _mm256_mul_ps(s8, t[i]) : t[i]);
}

// out(k, r) = scale * in(r, k) for r < rows, k < K, into a panel of width w (out(k, r) at k * w + r); rows past
// `rows` up to w become 0. Blocks of 8 x 8 go through AVX registers when `avx` is set.
template <bool SCALE>
void pack_transposed(const float *in, long ld, int rows, int K, float scale, float *out, int w, bool avx) {
    const int rows8 = avx ? rows / 8 * 8 : 0, K8 = K / 8 * 8;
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
void pack_a_panel(int p, int mr, int TA, int M, int K, float ALPHA, const float *A, long lda, float *out,
                  bool avx) {
    const int i0 = p * mr, rows = std::min(mr, M - i0);
    float *dst = out + static_cast<long>(p) * mr * K;
    if (!TA) return pack_transposed<true>(A + i0 * lda, lda, rows, K, ALPHA, dst, mr, avx);
    for (int k = 0; k < K; ++k) {
        const float *src = A + k * lda + i0;
        float *d = dst + static_cast<long>(k) * mr;
        for (int r = 0; r < rows; ++r) d[r] = ALPHA * src[r];
        for (int r = rows; r < mr; ++r) d[r] = 0;
    }
}

// Stripe s of op(B): columns s*nr.. (zeros past N), element (k, c) at k * nr + c.
void pack_b_stripe(int s, int nr, int TB, int N, int K, const float *B, long ldb, float *out, bool avx) {
    const int j0 = s * nr, cols = std::min(nr, N - j0);
    float *dst = out + static_cast<long>(s) * nr * K;
    if (TB) return pack_transposed<false>(B + j0 * ldb, ldb, cols, K, 1.0f, dst, nr, avx);
    for (int k = 0; k < K; ++k) {
        const float *src = B + k * ldb + j0;
        float *d = dst + static_cast<long>(k) * nr;
        std::copy(src, src + cols, d);
        std::fill(d + cols, d + nr, 0.0f);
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
    const bool avx = cpu_has_avx();  // both queries print their report on the first call
    cpu_has_fma_avx2();
    if (M <= 0 || N <= 0) return;
    K = std::max(K, 0);
    const double work = 2.0 * M * N * std::max(K, 1);
    // Small products stay on the calling thread: waking a team costs more than it saves.
    const bool parallel = work >= kParallelFlops && parallel_threads() > 1;

    GemmKernel kernel{};
    if (cpu_has_avx512())
        kernel = gemm_kernel_avx512();
    else if (avx)
        kernel = gemm_kernel_avx();
    else
        kernel = gemm_kernel_sse();

    // With B transposed and K long enough, the roles are exchanged (vector lanes over rows of C, broadcasts
    // straight from B's rows) so that only A is packed; the sums' transposed write-back costs little then.
    const bool swapped = TB && K >= kSwapMinK;
    const int mr = kernel.mr, nr = kernel.nr;
    // Units of the tile grid along M (packed A panels) and N.
    const int unit_m = swapped ? nr : mr, unit_n = swapped ? mr : nr;
    const int panels = (M + unit_m - 1) / unit_m;
    // Transposed B is packed unless the roles are exchanged; plain B is read in place unless its rows alias.
    const bool pack_b = !swapped && (TB || (panels >= kPackBPanels && ldb % kAliasStride == 0));
    const int stripes = pack_b ? (N + nr - 1) / nr : 0;
    float *apack = a_scratch.get(static_cast<std::size_t>(panels) * unit_m * std::max(K, 1));
    float *bpack = pack_b ? b_scratch.get(static_cast<std::size_t>(stripes) * nr * std::max(K, 1)) : nullptr;
    const Tiling tl = choose_tiling(M, N, K, unit_m, unit_n, parallel ? parallel_threads() : 1);
    const int row_blocks = (M + tl.mc - 1) / tl.mc, col_blocks = (N + tl.nc - 1) / tl.nc;
    void (*const tile)(const GemmTile &) = swapped ? kernel.tile_swapped : kernel.tile;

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

    // The library's workers (they sleep when idle, whatever the OpenMP wait policy): packing first, then the
    // tiles of C, each computed whole by one thread.
    const int threads = parallel ? parallel_threads() : 1;
    auto over = [threads](long n, auto &&f) {
        if (threads <= 1) {
            for (long i = 0; i < n; ++i) f(i);
            return;
        }
        parallel_for_raw(
            n, threads, [](void *ctx, long i) { (*static_cast<std::remove_reference_t<decltype(f)> *>(ctx))(i); },
            &f);
    };
    over(panels, [&](long p) { pack_a_panel(static_cast<int>(p), unit_m, TA, M, K, ALPHA, A, lda, apack, avx); });
    over(stripes, [&](long s) { pack_b_stripe(static_cast<int>(s), nr, TB, N, K, B, ldb, bpack, avx); });
    over(static_cast<long>(row_blocks) * col_blocks, [&](long index) {
        GemmTile t = base;
        t.m0 = static_cast<int>(index / col_blocks) * tl.mc;
        t.m1 = std::min(M, t.m0 + tl.mc);
        t.n0 = static_cast<int>(index % col_blocks) * tl.nc;
        t.n1 = std::min(N, t.n0 + tl.nc);
        tile(t);
    });
}

float *random_matrix(int rows, int cols) {
    const std::size_t n = static_cast<std::size_t>(rows) * cols;
    float *m = xcalloc_t(float, n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<float>(qx_rand()) / QX_RAND_MAX;
    return m;
}

// The figure is wall-clock milliseconds: processor time would add up the threads' time.
void time_gemm_cpu(int TA, int TB, int m, int k, int n) {
    float *a = TA ? random_matrix(k, m) : random_matrix(m, k);
    float *b = TB ? random_matrix(n, k) : random_matrix(k, n);
    float *c = random_matrix(m, n);
    const int lda = TA ? m : k, ldb = TB ? k : n;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) gemm_cpu(TA, TB, m, n, k, 1, a, lda, b, ldb, 1, c, n);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("Matrix Multiplication %dx%d * %dx%d, TA=%d, TB=%d: %lf ms\n", m, k, k, n, TA, TB, ms);
    std::free(a);
    std::free(b);
    std::free(c);
}

extern "C" void init_cpu(void) {
    cpu_has_avx();
    cpu_has_fma_avx2();
}
