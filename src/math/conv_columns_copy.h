// Runs of whole panel rows of a column matrix packed for the fused multiply: the image row's stretch that a run of
// panels takes, copied panel by panel into rows `step` floats apart (one call per run instead of one per panel, with
// whole vectors where the processor has them).
#pragma once

// dst + p * step gets src[p * nr, (p + 1) * nr) for p in [0, panels).
using CopyPanelRows = void (*)(float *dst, long step, const float *src, int nr, int panels);
void copy_panel_rows_plain(float *dst, long step, const float *src, int nr, int panels);
void copy_panel_rows_avx512(float *dst, long step, const float *src, int nr, int panels);
// The routine of this processor.
CopyPanelRows copy_panel_rows_routine();
