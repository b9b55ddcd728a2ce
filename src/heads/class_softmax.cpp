// The heads' class softmax on the vector exponential.
#include "heads/class_softmax.h"

#include <cfloat>

#include <immintrin.h>

#include "math/activations.h"

void class_softmax_in_place(float *x, int n) {
    // Four running maxima and sums, one an SSE lane, so that the loops do not wait on one register (the compiler
    // left the maxima scalar). The largest value is the same whatever the order: _mm_max_ps(v, top) is
    // v > top ? v : top, the scalar test, also for NaN and signed zeros. The sum may differ from the one-by-one
    // sum in its last bit.
    __m128 top4 = _mm_set1_ps(-FLT_MAX);
    int i = 0;
    for (; i + 4 <= n; i += 4) top4 = _mm_max_ps(_mm_loadu_ps(x + i), top4);
    float top[4];
    _mm_storeu_ps(top, top4);
    for (; i < n; ++i)
        if (x[i] > top[0]) top[0] = x[i];
    float largest = top[0];
    for (int k = 1; k < 4; ++k)
        if (top[k] > largest) largest = top[k];
    const __m128 shift = _mm_set1_ps(largest);
    for (i = 0; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, _mm_sub_ps(_mm_loadu_ps(x + i), shift));
    for (; i < n; ++i) x[i] -= largest;
    exp_array_vector(x, n, x);
    __m128 part4 = _mm_setzero_ps();
    for (i = 0; i + 4 <= n; i += 4) part4 = _mm_add_ps(part4, _mm_loadu_ps(x + i));
    float part[4];
    _mm_storeu_ps(part, part4);
    for (; i < n; ++i) part[0] += x[i];
    const float sum = (part[0] + part[1]) + (part[2] + part[3]);
    const __m128 sum4 = _mm_set1_ps(sum);
    for (i = 0; i + 4 <= n; i += 4) _mm_storeu_ps(x + i, _mm_div_ps(_mm_loadu_ps(x + i), sum4));
    for (; i < n; ++i) x[i] /= sum;
}
