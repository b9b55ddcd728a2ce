// The direct weight gradient of few-tap convolutions. For each band of output rows of each image, the input
// values every tap meets are laid out as rows (tap t, output row r, output column x: the input pixel tap t reads
// for output (r, x), zero in the padding), beside the band's delta rows; then each weight (f, t) is the sum over
// the band of delta row f times tap row t, taken in AVX-512 registers for blocks of 4 filters by 6 taps. Each band
// sums into partial sums of its own, which are added into the gradient in image and band order afterwards.
#include "layers/convolutional/convolutional_weight_gradient_direct.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "layers/convolutional/convolutional_weight_gradient_packed.h"
#include "math/conv/conv_dispatch.h"
#include "math/fused_vectors.h"
#include "math/gemm_fused.h"

namespace {


// Output rows per band (the rows whose tap rows are laid out at once), bands per image part, and the register
// blocks of filters by taps.
constexpr int kBandRows = 8, kParts = 4, kFilterBlock = 4, kTapBlock = 6;

// The row counts and lengths that grow with the stride are long: a band reaches (kBandRows - 1) strides of rows.
struct Sizes {
    int m, k;          // filters, taps per filter
    int m_pad, k_pad;  // rounded up to whole register blocks
    int width;         // output columns rounded up to 16
    int parts;         // tasks per image: ranges of output rows
    long margin;       // zeros before each phase row (the taps left of the image)
    long length;       // floats of a phase row
    long rows_in;      // input rows a band reaches
    int lanes;         // floats of each weight's sums: one vector, of 16 lanes (AVX-512) or 8 (AVX2)
};

Sizes sizes_of(const layer &l) {
    Sizes z;
    z.m = l.n;
    z.k = l.size * l.size * l.c;
    z.m_pad = (z.m + kFilterBlock - 1) / kFilterBlock * kFilterBlock;
    z.k_pad = (z.k + kTapBlock - 1) / kTapBlock * kTapBlock;
    z.width = (l.out_w + 15) / 16 * 16;
    z.parts = std::min(kParts, l.out_h);
    const long s = l.stride_x;
    z.margin = (l.pad + s - 1) / s;
    z.length = z.margin + z.width + (l.size - 1) / s + 1;
    z.rows_in = (kBandRows - 1) * s + l.size;
    z.lanes = cpu_has_avx512() ? 16 : 8;
    return z;
}

// Floats of one task's phase rows: every channel's rows of a band, each split into its stride's phases. It grows
// with the square of the stride; counted in double, it cannot wrap.
double phase_floats(const layer &l, const Sizes &z) {
    return static_cast<double>(l.c) * static_cast<double>(z.rows_in) * l.stride_x * static_cast<double>(z.length);
}

double task_scratch_floats(const layer &l, const Sizes &z) {
    const double pointers = (static_cast<double>(z.k_pad) + z.m_pad) * kBandRows * sizeof(float *) / sizeof(float);
    const double sums = static_cast<double>(z.lanes) * z.m_pad * z.k_pad;
    return phase_floats(l, z) + static_cast<double>(z.length) + z.width + sums + pointers;
}

// Per-thread room of one task.
struct Scratch {
    std::vector<float> phases, zeros, sums;
    std::vector<const float *> tap_rows, delta_rows;
};

// Input row y of channel ch split into its stride's phases: phase p holds columns p, p + s, p + 2s, ... from
// `margin` on, zeros around them; so the value tap column kx reads for output column x, ((x * s + kx - pad)),
// sits at x + floor((kx - pad) / s) past the margin of phase (kx - pad) mod s.
void split_row(const layer &l, const Sizes &z, const float *row, float *out) {
    const int s = l.stride_x;
    for (int p = 0; p < s; ++p) {
        float *d = out + (size_t)p * z.length;
        const int count = p < l.w ? (l.w - p + s - 1) / s : 0;
        std::fill(d, d + z.margin, 0.f);
        if (s == 1) std::copy(row, row + count, d + z.margin);
        else if (s == 2) gather_stride2_routine()(d + z.margin, row + p, count);
        else
            for (int i = 0; i < count; ++i) d[z.margin + i] = row[p + (size_t)i * s];
        std::fill(d + z.margin + count, d + z.length, 0.f);
    }
}

// The tap rows of output rows [oy0, oy0 + rows) of image `im` as pointers: tap_rows[t * kBandRows + r] points at
// the width values tap t reads for output row r (zeros in the padding and for the taps past k).
void point_tap_rows(const layer &l, const Sizes &z, const float *im, int oy0, int rows, Scratch &w) {
    const int s = l.stride_x, pad = l.pad, area = l.size * l.size;
    const int y_first = oy0 * s - pad;
    for (int ch = 0; ch < l.c; ++ch)
        for (int i = 0; i < (rows - 1) * s + l.size; ++i) {
            const int y = y_first + i;
            if (y >= 0 && y < l.h)
                split_row(l, z, im + ((size_t)ch * l.h + y) * l.w,
                          w.phases.data() + ((size_t)ch * z.rows_in + i) * s * z.length);
        }
    for (int t = 0; t < z.k_pad; ++t) {
        const int ch = t / area, ky = t % area / l.size, kx = t % l.size, dx = kx - pad;
        const int p = ((dx % s) + s) % s, shift = (dx - p) / s;
        for (int r = 0; r < rows; ++r) {
            const int i = r * s + ky, y = y_first + i;
            const float *row = t < z.k && y >= 0 && y < l.h
                                   ? w.phases.data() + (((size_t)ch * z.rows_in + i) * s + p) * z.length
                                   : w.zeros.data();
            w.tap_rows[(size_t)t * kBandRows + r] = row + z.margin + (t < z.k ? shift : 0);
        }
    }
}

// The delta rows of the band, in place; the filters past m read zeros.
void point_delta_rows(const layer &l, const Sizes &z, const float *delta, int oy0, int rows, Scratch &w) {
    const size_t plane = (size_t)l.out_h * l.out_w;
    for (int f = 0; f < z.m_pad; ++f)
        for (int r = 0; r < rows; ++r)
            w.delta_rows[(size_t)f * kBandRows + r] =
                f < z.m ? delta + f * plane + (size_t)(oy0 + r) * l.out_w : w.zeros.data();
}

// sums (m_pad x k_pad vectors of 16 lanes) += the band's products over the first `columns` columns: per lane one
// chain of fused multiply-adds over the rows and the columns in order. The last vector's columns past the row
// are masked off in both rows (not multiplied by a zero delta), so that no value outside the row is read and a
// pixel no output reaches cannot bring an infinity or NaN in.
__attribute__((target("avx512f"))) void band_products(const Sizes &z, int rows, int columns,
                                                      const float *const *delta_rows, const float *const *tap_rows,
                                                      float *sums) {
    for (int f0 = 0; f0 < z.m_pad; f0 += kFilterBlock) {
        for (int t0 = 0; t0 < z.k_pad; t0 += kTapBlock) {
            __m512 acc[kFilterBlock][kTapBlock];
            for (int i = 0; i < kFilterBlock; ++i)
                for (int j = 0; j < kTapBlock; ++j)
                    acc[i][j] = _mm512_loadu_ps(sums + ((size_t)(f0 + i) * z.k_pad + t0 + j) * 16);
            for (int r = 0; r < rows; ++r) {
                const float *tr[kTapBlock], *dr[kFilterBlock];
                for (int j = 0; j < kTapBlock; ++j) tr[j] = tap_rows[(size_t)(t0 + j) * kBandRows + r];
                for (int i = 0; i < kFilterBlock; ++i) dr[i] = delta_rows[(size_t)(f0 + i) * kBandRows + r];
                for (int x = 0; x < columns; x += 16) {
                    const __mmask16 mask = columns - x >= 16 ? 0xffff : (__mmask16)((1u << (columns - x)) - 1);
                    __m512 tv[kTapBlock];
                    for (int j = 0; j < kTapBlock; ++j) tv[j] = _mm512_maskz_loadu_ps(mask, tr[j] + x);
                    for (int i = 0; i < kFilterBlock; ++i) {
                        const __m512 d = _mm512_maskz_loadu_ps(mask, dr[i] + x);
                        for (int j = 0; j < kTapBlock; ++j) acc[i][j] = _mm512_fmadd_ps(d, tv[j], acc[i][j]);
                    }
                }
            }
            for (int i = 0; i < kFilterBlock; ++i)
                for (int j = 0; j < kTapBlock; ++j)
                    _mm512_storeu_ps(sums + ((size_t)(f0 + i) * z.k_pad + t0 + j) * 16, acc[i][j]);
        }
    }
}

constexpr int kTapsAvx2 = 3;

// One vector of columns of a block: acc[i][j] += delta row i times tap row j (the tail's lanes through `mask`).
template <bool Masked>
__attribute__((target("avx2,fma"), always_inline)) inline void block_step_avx2(
    __m256 (&acc)[kFilterBlock][kTapsAvx2], const float *const (&dr)[kFilterBlock],
    const float *const (&tr)[kTapsAvx2], int x, __m256i mask) {
    __m256 tv[kTapsAvx2];
    for (int j = 0; j < kTapsAvx2; ++j)
        tv[j] = Masked ? _mm256_maskload_ps(tr[j] + x, mask) : _mm256_loadu_ps(tr[j] + x);
    for (int i = 0; i < kFilterBlock; ++i) {
        const __m256 d = Masked ? _mm256_maskload_ps(dr[i] + x, mask) : _mm256_loadu_ps(dr[i] + x);
        for (int j = 0; j < kTapsAvx2; ++j) acc[i][j] = _mm256_fmadd_ps(d, tv[j], acc[i][j]);
    }
}

// The same sums on AVX2: blocks of 4 filters by 3 taps fill twelve of the sixteen registers, each weight's sums a
// vector of 8 lanes (half the bytes of 16: a task's sums, 32 filters by 288 taps, then stay in L2; the backward of
// 16 -> 32 stride 2 on 208x208 on eight threads and of 16 -> 16 on 104x104 on one 0.98-0.99, the same bits). The
// row's last part vector is read through a mask, as above.
__attribute__((target("avx2,fma"))) void band_products_avx2(const Sizes &z, int rows, int columns,
                                                            const float *const *delta_rows,
                                                            const float *const *tap_rows, float *sums) {
    const int full = columns / 8 * 8;
    const __m256i tail = V256::mask_of(columns - full);
    for (int f0 = 0; f0 < z.m_pad; f0 += kFilterBlock) {
        for (int t0 = 0; t0 < z.k_pad; t0 += kTapsAvx2) {
            __m256 acc[kFilterBlock][kTapsAvx2];
            for (int i = 0; i < kFilterBlock; ++i)
                for (int j = 0; j < kTapsAvx2; ++j)
                    acc[i][j] = _mm256_loadu_ps(sums + ((size_t)(f0 + i) * z.k_pad + t0 + j) * 8);
            for (int r = 0; r < rows; ++r) {
                const float *tr[kTapsAvx2], *dr[kFilterBlock];
                for (int j = 0; j < kTapsAvx2; ++j) tr[j] = tap_rows[(size_t)(t0 + j) * kBandRows + r];
                for (int i = 0; i < kFilterBlock; ++i) dr[i] = delta_rows[(size_t)(f0 + i) * kBandRows + r];
                for (int x = 0; x < full; x += 8) block_step_avx2<false>(acc, dr, tr, x, tail);
                if (full < columns) block_step_avx2<true>(acc, dr, tr, full, tail);
            }
            for (int i = 0; i < kFilterBlock; ++i)
                for (int j = 0; j < kTapsAvx2; ++j)
                    _mm256_storeu_ps(sums + ((size_t)(f0 + i) * z.k_pad + t0 + j) * 8, acc[i][j]);
        }
    }
}

// Output rows [y0, y1) of image b into partial (m x k): bands of rows summed in vectors, the lanes of each weight
// added pairwise in a fixed order at the end.
void task_sums(const layer &l, const Sizes &z, const float *input, int b, int y0, int y1, float *partial) {
    static thread_local Scratch w;
    // The network's memory budget has counted this; a layer resized past it since still ends with a message.
    const double phases = phase_floats(l, z);
    if (phases > static_cast<double>(w.phases.max_size()))
        QX_FATAL_AT("convolutional layer: the weight gradient's rows of a %d x %d x %d input at stride %d would "
                    "take %.0f floats",
                    l.w, l.h, l.c, l.stride_x, phases);
    w.phases.resize(static_cast<size_t>(phases));
    w.zeros.assign((size_t)z.length + z.width, 0.f);
    w.sums.assign((size_t)z.m_pad * z.k_pad * z.lanes, 0.f);
    w.tap_rows.resize((size_t)z.k_pad * kBandRows);
    w.delta_rows.resize((size_t)z.m_pad * kBandRows);
    const float *im = input + (size_t)b * l.c * l.h * l.w;
    const float *delta = l.delta + (size_t)b * l.n * l.out_h * l.out_w;
    for (int oy0 = y0; oy0 < y1; oy0 += kBandRows) {
        const int rows = std::min(kBandRows, y1 - oy0);
        point_tap_rows(l, z, im, oy0, rows, w);
        point_delta_rows(l, z, delta, oy0, rows, w);
        if (cpu_has_avx512()) band_products(z, rows, l.out_w, w.delta_rows.data(), w.tap_rows.data(), w.sums.data());
        else band_products_avx2(z, rows, l.out_w, w.delta_rows.data(), w.tap_rows.data(), w.sums.data());
    }
    for (int f = 0; f < z.m; ++f)
        for (int t = 0; t < z.k; ++t) {
            float *lanes = w.sums.data() + ((size_t)f * z.k_pad + t) * z.lanes;
            for (int half = z.lanes / 2; half > 0; half /= 2)
                for (int i = 0; i < half; ++i) lanes[i] += lanes[i + half];
            partial[(size_t)f * z.k + t] = lanes[0];
        }
}

}  // namespace

double weight_gradient_direct_scratch_floats(const layer &l, int threads) {
    const Sizes z = sizes_of(l);
    const double partials = static_cast<double>(z.m) * z.k * l.batch * z.parts;
    return partials + std::max(threads, 1) * task_scratch_floats(l, z);
}

void weight_gradient_direct(const layer &l, const float *input) {
    const Sizes z = sizes_of(l);
    const long tasks = (long)l.batch * z.parts;
    const size_t block = (size_t)z.m * z.k;
    static thread_local std::vector<float> partials;
    if (partials.size() < block * tasks) partials.resize(block * tasks);
    float *all = partials.data();
    parallel_for(tasks, [&](long task) {
        const int b = (int)(task / z.parts), part = (int)(task % z.parts);
        const int y0 = (int)((long)l.out_h * part / z.parts), y1 = (int)((long)l.out_h * (part + 1) / z.parts);
        task_sums(l, z, input, b, y0, y1, all + block * task);
    });
    // Task after task, in image and row order, onto what the gradient already holds.
    add_partials_in_order(l.weight_updates, all, block, tasks);
}
