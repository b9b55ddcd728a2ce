#include "math/streamed_sum.h"

#include <cstdint>

#include "core/cpu_features.h"

namespace {

// From 4 MB: smaller sums are read back by the next layer from the caches, where they fit.
constexpr long kStreamFloats = 1L << 20;

}  // namespace

void add_arrays_streamed(const float *a, const float *b, float *out, long n) {
    if (cpu_has_avx512()) {
        add_arrays_streamed_avx512(a, b, out, n);
        return;
    }
    for (long i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

bool streamed_sum_pays(long n) { return n >= kStreamFloats; }
