// Stride-2 column packing into the panels: the shapes the AVX-512 gather takes, the rest through the row packer.
#include "math/conv_stride2_panels.h"

#include <atomic>

#include "core/cpu_features.h"

namespace {
std::atomic<bool> panels{true};
std::atomic<bool> fetch_ahead{true};
std::atomic<bool> three_taps{true};
std::atomic<bool> tile_gather{true};
std::atomic<bool> fixed_rows{true};
}  // namespace

void set_stride2_panels_three_taps(bool enabled) { three_taps.store(enabled); }
bool stride2_panels_three_taps() { return three_taps.load(std::memory_order_relaxed); }

void set_stride2_panels_fixed_rows(bool enabled) { fixed_rows.store(enabled); }
bool stride2_panels_fixed_rows() { return fixed_rows.load(std::memory_order_relaxed); }

void set_stride2_panels_tile_gather(bool enabled) { tile_gather.store(enabled); }

bool stride2_panels_gather_per_tile(const void *ctx, int row_tiles) {
    if (row_tiles > kGatherRowTiles || !tile_gather.load(std::memory_order_relaxed)) return false;
    // Only where the gather into the panels runs: the row packer's copies cost more per float.
    const Stride2Panels &s = *static_cast<const Stride2Panels *>(ctx);
    return cpu_has_avx512() && s.columns.out_w % 16 == 0;
}

void set_stride2_panels(bool enabled) { panels.store(enabled); }
bool stride2_panels_enabled() { return panels.load(std::memory_order_relaxed); }

void set_stride2_panels_fetch_ahead(bool enabled) { fetch_ahead.store(enabled); }
bool stride2_panels_fetch_ahead() { return fetch_ahead.load(std::memory_order_relaxed); }

void pack_stride2_panels(const void *ctx, int k0, int kc, int n0, int n1, int nr, float *out) {
    const Stride2Panels &s = *static_cast<const Stride2Panels *>(ctx);
    if (cpu_has_avx512() && s.columns.out_w % 16 == 0 && nr % 16 == 0 && n0 % 16 == 0)
        pack_stride2_panels_avx512(s, k0, kc, n0, n1, nr, out);
    else
        pack_stride2_columns(&s.columns, k0, kc, n0, n1, nr, out);
}
