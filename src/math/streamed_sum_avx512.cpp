#include <immintrin.h>

#include <cstdint>

#include "math/streamed_sum.h"

__attribute__((target("avx512f"))) void add_arrays_streamed_avx512(const float *a, const float *b, float *out,
                                                                   long n) {
    long i = 0;
    // Plain stores up to out's first line boundary (an out not on a float's boundary never gets there).
    const auto misplaced = reinterpret_cast<std::uintptr_t>(out) % 64;
    const long head = misplaced % sizeof(float) ? n : static_cast<long>((64 - misplaced) % 64 / sizeof(float));
    for (; i < n && i < head; ++i) out[i] = a[i] + b[i];
    for (; i + 16 <= n; i += 16)
        _mm512_stream_ps(out + i, _mm512_add_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    for (; i < n; ++i) out[i] = a[i] + b[i];
    _mm_sfence();
}
