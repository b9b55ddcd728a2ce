// Runs of whole panel rows for the fused multiply's packed panels: consecutive stretches of a source row copied
// panel by panel into rows `step` floats apart (one call per run instead of one per panel, with whole vectors where
// the processor has them). The image-column packer and the matrix packer both copy through it.
#pragma once

// dst + p * step gets src[p * nr, (p + 1) * nr) for p in [0, panels).
using CopyPanelRows = void (*)(float *dst, long step, const float *src, int nr, int panels);
void copy_panel_rows_plain(float *dst, long step, const float *src, int nr, int panels);
void copy_panel_rows_avx512(float *dst, long step, const float *src, int nr, int panels);
void copy_panel_rows_avx2(float *dst, long step, const float *src, int nr, int panels);
// The routine of this processor.
CopyPanelRows copy_panel_rows_routine();
