// Runs of whole panel rows for AVX2: 8 floats per load and store, the last vector of a panel masked.
#include <immintrin.h>

#include "math/conv/panel_rows.h"
#include "math/fused_vectors.h"

#define QX_KERNEL_TARGET __attribute__((target("avx2,fma")))

QX_KERNEL_TARGET void copy_panel_rows_avx2(float *dst, long step, const float *src, int nr, int panels) {
    const int whole = nr / 8 * 8;
    const __m256i tail = V256::mask_of(nr - whole);
    for (int p = 0; p < panels; ++p, dst += step, src += nr) {
        for (int i = 0; i < whole; i += 8) _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + i));
        if (whole < nr) _mm256_maskstore_ps(dst + whole, tail, _mm256_maskload_ps(src + whole, tail));
    }
}
