// Runs of whole panel rows: the plain routine (the reference of the vector one) and the dispatch.
#include "math/conv/panel_rows.h"

#include <algorithm>

#include "core/cpu_features.h"

void copy_panel_rows_plain(float *dst, long step, const float *src, int nr, int panels) {
    for (int p = 0; p < panels; ++p) std::copy(src + (long)p * nr, src + (long)(p + 1) * nr, dst + p * step);
}

// The plain copy calls the library's copy once per panel row (24 floats on AVX2), which cost more than the copy.
CopyPanelRows copy_panel_rows_routine() {
    return cpu_has_avx512() ? copy_panel_rows_avx512 : cpu_has_fma_avx2() ? copy_panel_rows_avx2 : copy_panel_rows_plain;
}
