// Runs of whole panel rows for AVX2: 8 floats per load and store, the last vector of a panel masked.
#include <immintrin.h>

#include "math/conv/panel_rows.h"

#define QX_KERNEL_TARGET __attribute__((target("avx2")))

QX_KERNEL_TARGET void copy_panel_rows_avx2(float *dst, long step, const float *src, int nr, int panels) {
    const int whole = nr / 8 * 8;
    alignas(32) int lanes[8];
    for (int i = 0; i < 8; ++i) lanes[i] = i < nr - whole ? -1 : 0;
    const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes));
    for (int p = 0; p < panels; ++p, dst += step, src += nr) {
        for (int i = 0; i < whole; i += 8) _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + i));
        if (whole < nr) _mm256_maskstore_ps(dst + whole, tail, _mm256_maskload_ps(src + whole, tail));
    }
}
