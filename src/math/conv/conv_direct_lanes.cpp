// The filter-lane kernel's dispatch and weight packing.
#include "math/conv/conv_direct_lanes.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "math/line_aligned.h"

namespace {
thread_local std::vector<const float *> image_taps, edge_taps;

// Each output row's lines asked into L2 for writing before its multiply-adds run, so that they arrive from memory
// while the row is computed instead of stalling the transposed stores after it (the small detector's stride-2 layers
// of 16 and 32 filters 1.1x-1.3x faster in the network on one thread; into L1 instead, the 64-filter rows of 64 KB
// pushed the weights out and ran slower).
void fetch_output_row(float *out, long ldo, int filters, int cols) {
    for (int f = 0; f < filters; ++f)
        for (int x = 0; x < cols; x += 16) __builtin_prefetch(out + f * ldo + x, 1, 2);
}

// The row whose cache lines the finish's column groups follow (stores that cross a line cost two: 1.07x-1.1x on the
// 64-filter mish layer at 512 on one thread, whose arrays start 16 bytes into a line): the kept input's under a kMish
// epilogue that keeps it (its whole lines are written past the cache, which takes lines the stores fill whole; 1.05x
// faster on that layer on 1 and 8 threads than through the cache), else the output's.
const float *line_array(const FusedEpilogue *epilogue, const float *out) {
    if (epilogue && epilogue->activation == FusedActivation::kMish && epilogue->keep)
        return epilogue->keep + (out - epilogue->keep_of);
    return out;
}

thread_local std::vector<float> zero_row, edge_patch, edge_values, image_tile;

float *row_tile(const DirectConvShape &s) {
    std::vector<float> &tile = image_tile;
    // Rows past out_w reach only masked lanes; the finish's groups may start up to 15 columns short of a multiple of
    // 16.
    // On a line boundary: every vector the blocks store and the transposes load then lies in one line (from the heap
    // the tile started 16 bytes into a line, and three vectors in four crossed one).
    return line_aligned(tile, (size_t)lanes_tile_floats(s.out_w + kLanesWidth, s.filters));
}

// f(k, row, kx) for every tap k = (channel, ky, kx) of output row oy, row being the input row the tap reads
// (nullptr above or below the image). Nested loops rather than a division per tap: these run once per output row.
template <class F>
void for_each_tap(const DirectConvShape &s, int oy, const float *input, F &&f) {
    for (int c = 0, k = 0; c < s.channels; ++c)
        for (int ky = 0; ky < s.size; ++ky) {
            const int iy = 2 * oy + ky - s.pad;
            const bool inside = iy >= 0 && iy < s.height;
            const float *src = inside ? input + (long)c * direct_in_plane(s) + (long)iy * s.width : nullptr;
            for (int kx = 0; kx < s.size; ++kx, ++k) f(k, src, kx);
        }
}

// Columns [x0, x1) whose taps cross a border: their values (zero outside the image) into `patch`, tap k's at
// patch + k * 2 (x1 - x0), two floats per column (the step the kernel reads the image with). A single column (3x3
// layers of padding 1) needs no copy: each tap points at its value in the image or at a zero (the copy of every tap's
// value took about as long as the column's multiply-adds: the 32-filter layer of 144 taps 1.03x faster without).
void edge_span(const LanesRoutines &r, const DirectConvShape &s, const LanesSpan &row, int oy, const float *input,
               const float *zeros, int x0, int x1) {
    if (x1 <= x0) return;
    const int w2 = 2 * (x1 - x0);
    if (x1 - x0 == 1) {
        std::vector<const float *> &ptr = edge_taps;
        ptr.resize(row.K);
        for_each_tap(s, oy, input, [&](int k, const float *src, int kx) {
            const int ix = 2 * x0 + kx - s.pad;
            ptr[k] = src && ix >= 0 && ix < s.width ? src + ix : zeros;
        });
        LanesSpan e = row;
        e.fetch_rows = 0;
        e.edge = nullptr;
        e.taps = ptr.data();
        e.x0 = x0;
        e.n = 1;
        r.span(e);
        return;
    }
    std::vector<float> &patch = edge_patch;
    if ((long)patch.size() < (long)row.K * w2) patch.resize((size_t)row.K * w2);
    std::vector<const float *> &ptr = edge_taps;
    ptr.resize(row.K);
    for_each_tap(s, oy, input, [&](int k, const float *src, int kx) {
        float *dst = patch.data() + (long)k * w2;
        ptr[k] = dst;
        // Only the even floats are read (the kernel's step).
        for (int x = x0; x < x1; ++x) {
            const int ix = 2 * x + kx - s.pad;
            dst[2 * (x - x0)] = src && ix >= 0 && ix < s.width ? src[ix] : 0.0f;
        }
    });
    LanesSpan e = row;
    e.fetch_rows = 0;
    e.edge = nullptr;
    e.taps = ptr.data();
    e.x0 = x0;
    e.n = x1 - x0;
    r.span(e);
}

// Tap k's value for output column 0 of row oy into values[k] (zero outside the image), for a span that takes the
// column in its first register block: its chain alone, one fused multiply-add waiting on the last at every tap, took
// about as long as a whole block.
void edge_column_values(const DirectConvShape &s, int oy, const float *input, float *values) {
    const int kx0 = std::min(s.size, s.pad), kx1 = std::clamp(s.width + s.pad, kx0, s.size);  // kx inside the image
    for (int c = 0, k = 0; c < s.channels; ++c)
        for (int ky = 0; ky < s.size; ++ky, k += s.size) {
            const int iy = 2 * oy + ky - s.pad;
            float *v = values + k;
            std::fill(v, v + s.size, 0.0f);
            if (iy < 0 || iy >= s.height) continue;
            const float *src = input + (long)c * direct_in_plane(s) + (long)iy * s.width - s.pad;
            for (int kx = kx0; kx < kx1; ++kx) v[kx] = src[kx];
        }
}

// The tap pointers (and the edge column's values) of the rows whose taps all read inside the image: tap k at
// off[k] from the start of input row 2 oy - pad of channel 0, its edge value at edge[k] from there (-1: a zero of
// the padding). One pass of adds per row instead of the nested walk of for_each_tap.
struct RowTaps {
    std::vector<long> off, edge;
    void prepare(const DirectConvShape &s, int lo, bool with_edge) {
        const int K = s.channels * s.size * s.size;
        off.resize(K);
        edge.resize(with_edge ? K : 0);
        for (int c = 0, k = 0; c < s.channels; ++c)
            for (int ky = 0; ky < s.size; ++ky)
                for (int kx = 0; kx < s.size; ++kx, ++k) {
                    const long row = (long)c * direct_in_plane(s) + (long)ky * s.width;
                    off[k] = row + (2L * lo - s.pad) + kx;
                    if (with_edge) edge[k] = kx - s.pad >= 0 && kx - s.pad < s.width ? row + kx - s.pad : -1;
                }
    }
    static bool inside(const DirectConvShape &s, int oy) {
        return 2 * oy - s.pad >= 0 && 2 * oy - s.pad + s.size <= s.height;
    }
    void set(const DirectConvShape &s, int oy, const float *input, const float **ptr, float *values) const {
        const float *base = input + (2L * oy - s.pad) * s.width;
        const int K = (int)off.size();
        for (int k = 0; k < K; ++k) ptr[k] = base + off[k];
        if (values)
            for (int k = 0; k < K; ++k) values[k] = edge[k] < 0 ? 0.0f : base[edge[k]];
    }
};
thread_local RowTaps row_taps;

// The first lines of output row oy's input rows asked into the cache before the row before it is finished: the
// span's first block, and the edge column's values, would otherwise wait on each of them (their rows, a plane
// apart, too many and too short for the hardware to fetch ahead in time). With RowTaps: the residual detector's two
// stride-2 input layers 1.05x-1.1x faster on one thread in paired runs; four lines a row instead of two, or asked
// before the span instead of before the finish, measured no better.
void fetch_row_starts(const DirectConvShape &s, int oy, const float *input) {
    for (int c = 0; c < s.channels; ++c)
        for (int ky = 0; ky < s.size; ++ky) {
            const int iy = 2 * oy + ky - s.pad;
            if (iy < 0 || iy >= s.height) continue;
            const float *row = input + (long)c * direct_in_plane(s) + (long)iy * s.width;
            __builtin_prefetch(row, 0, 3);
            __builtin_prefetch(row + 16, 0, 3);
        }
}

// A row's finish from the tile, its column groups starting on the lines of the array they follow.
void finish_row(const LanesRoutines &r, const DirectConvShape &s, float *tile, const FusedEpilogue *epilogue,
                float *out, int group) {
    const long plane = direct_out_plane(s);
    r.finish({tile, s.out_w, s.filters, out, plane, epilogue, lanes_first_group(line_array(epilogue, out), plane),
              group});
}

// Output rows of at least this many lines are fetched a share before each register block of the span rather than
// all at once before it (fetch_output_row): the 64-filter mish layer at 512 -> 256 (1024 lines a row) 1.02x-1.05x
// faster on one thread, in paired runs on a loaded machine; the small detectors' rows of 200-250 lines, each a short
// multiply, gain nothing from it (their 16-filter input layer measured 1.07x slower spread).
constexpr long kSpreadLines = 512;

}  // namespace

int lanes_first_group(const float *row, long ldo) {
    constexpr long kLineFloats = 64 / sizeof(float);
    const auto at = reinterpret_cast<std::uintptr_t>(row);
    if (ldo % kLineFloats != 0 || at % sizeof(float) != 0) return kLanesWidth;
    const int into = (int)(at / sizeof(float) % kLineFloats);  // floats of column 0's line before it
    return into == 0 ? kLanesWidth : (int)kLineFloats - into;
}

void lanes_image_rows(const LanesRoutines &r, const DirectConvShape &s, const float *packed, const float *input,
                      float *output, const FusedEpilogue *epilogue, int oy0, int oy1, int group) {
    const int K = s.channels * s.size * s.size;
    // Output columns [lo, hi) read only columns inside the image.
    const int lo = std::min(s.out_w, (s.pad + 1) / 2);
    const int last = s.width - s.size + s.pad;  // 2 x may reach this far
    const int hi = last < 0 ? lo : std::clamp(last / 2 + 1, lo, s.out_w);
    std::vector<float> &zeros = zero_row;
    if ((long)zeros.size() < 2L * s.out_w + s.size) zeros.assign(2L * s.out_w + s.size, 0.0f);
    float *tile = row_tile(s);
    std::vector<const float *> &ptr = image_taps;
    ptr.resize(K);
    const long plane_out = direct_out_plane(s);
    LanesSpan row{packed, K, ptr.data(), lo, hi - lo, s.filters, tile, epilogue};
    row.group = group;
    // The group's filters [f0, f1): the output lines its rows write.
    int f0 = 0, f1 = s.filters;
    if (group >= 0) r.group_filters(s.filters, group, &f0, &f1);
    // A single column left of the span (3x3 layers of padding 1) goes with the span's first block.
    const int edge_least = r.edge_columns ? r.edge_columns(s.filters) : 0;
    const bool edge = lo == 1 && edge_least > 0 && hi - lo >= edge_least;
    std::vector<float> &values = edge_values;
    if (edge) values.resize(K);
    const bool spread = (long)s.filters * ((s.out_w + 15) / 16) >= kSpreadLines;
    // Rows whose taps all read inside the image: tap k at a fixed offset from the row's start (RowTaps).
    RowTaps &fixed = row_taps;
    fixed.prepare(s, lo, edge);
    for (int oy = oy0; oy < oy1; ++oy) {
        if (fixed.inside(s, oy)) {
            fixed.set(s, oy, input, ptr.data(), edge ? values.data() : nullptr);
        } else {
            // Column x of the span reads image column 2 x + kx - pad.
            for_each_tap(s, oy, input, [&](int k, const float *src, int kx) {
                ptr[k] = src ? src + (2L * lo - s.pad) + kx : zeros.data();
            });
            if (edge) edge_column_values(s, oy, input, values.data());
        }
        row.fetch = output + f0 * plane_out + (long)oy * s.out_w;
        row.fetch_ld = plane_out;
        row.fetch_rows = spread && hi > lo ? f1 - f0 : 0;
        row.fetch_cols = s.out_w;
        if (!row.fetch_rows) fetch_output_row(output + f0 * plane_out + (long)oy * s.out_w, plane_out, f1 - f0, s.out_w);
        if (edge)
            row.edge = values.data();
        else
            edge_span(r, s, row, oy, input, zeros.data(), 0, lo);
        if (hi > lo) r.span(row);
        edge_span(r, s, row, oy, input, zeros.data(), hi, s.out_w);
        if (oy + 1 < oy1) fetch_row_starts(s, oy + 1, input);
        finish_row(r, s, tile, epilogue, output + (long)oy * s.out_w, group);
    }
}

LanesRoutines conv_direct_lanes_routines() {
    switch (gemm_fused_kernel()) {
        case FusedKernel::kAvx512: return conv_direct_lanes_avx512();
        case FusedKernel::kAvx2: return conv_direct_lanes_avx2();
        case FusedKernel::kPlain: break;
    }
    return LanesRoutines{};
}

void pack_lanes_weights(const float *weights, int filters, int K, float *out) {
    const int F = lanes_padded_filters(filters);
    for (int f = 0; f < F; ++f) {
        int width = 0;
        float *at = out + lanes_weights_offset(filters, K, f, &width);
        for (int k = 0; k < K; ++k) at[(long)k * width] = f < filters ? weights[(long)f * K + k] : 0.0f;
    }
}
