// Runs of whole panel rows for AVX-512: 16 floats per load and store, the last vector of a panel masked.
#include <immintrin.h>

#include "math/conv/panel_rows.h"

#define QX_KERNEL_TARGET __attribute__((target("avx512f")))

QX_KERNEL_TARGET void copy_panel_rows_avx512(float *dst, long step, const float *src, int nr, int panels) {
    const int whole = nr / 16 * 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << (nr - whole)) - 1);
    for (int p = 0; p < panels; ++p, dst += step, src += nr) {
        for (int i = 0; i < whole; i += 16) _mm512_storeu_ps(dst + i, _mm512_loadu_ps(src + i));
        if (tail) _mm512_mask_storeu_ps(dst + whole, tail, _mm512_maskz_loadu_ps(tail, src + whole));
    }
}
