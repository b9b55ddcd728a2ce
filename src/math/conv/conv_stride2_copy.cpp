// The phase split of stride-2 input rows: the plain routine (the reference of the vector one) and the dispatch.
#include "math/conv/conv_stride2_copy.h"

#include "core/cpu_features.h"

void split_stride2_row_plain(const float *row, int width, int pad, int q, float *even, float *odd, long) {
    for (int j = 0; j < q; ++j) {
        const long x = 2L * j - pad;
        even[j] = x >= 0 && x < width ? row[x] : 0.f;
        odd[j] = x + 1 >= 0 && x + 1 < width ? row[x + 1] : 0.f;
    }
}

SplitStride2Row split_stride2_row_routine() {
    return cpu_has_avx512()     ? split_stride2_row_avx512
           : cpu_has_fma_avx2() ? split_stride2_row_avx2
                                : split_stride2_row_plain;
}
