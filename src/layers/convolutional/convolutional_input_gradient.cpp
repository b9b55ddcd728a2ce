// The input gradient of the convolution's host backward pass: Winograd's transforms for 3x3 stride-1 layers where
// they pay, and bands of input rows spread over the threads (the multiply by the transposed weights and col2im
// for the rows of one band at a time), or for 3x3 stride-2 layers of few channels and filters the same sums
// gathered pixel by pixel (convolutional_input_gradient_stride2.cpp). Each either adds into the previous layer's gradient, which other
// consumers of its output may already have filled, or, when this layer is its first writer, stores into it: the
// same values as adding into a cleared gradient, without the pass that clears it.
#include "layers/convolutional/convolutional_input_gradient.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/lanes.h"
#include "core/parallel.h"
#include "layers/convolutional/convolutional_input_gradient_stride2.h"
#include "layers/convolutional/convolutional_forward_pieces.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/blas.h"
#include "math/col2im.h"
#include "math/gemm_fused.h"
#include "math/conv/winograd.h"

namespace {

// Input rows [y0, y1) of one image and group: the column gradient of the output rows whose kernels reach them (the
// transposed weights wt, k x m, times those rows of the delta a, m x n), then added into those input rows only, row
// of the column matrix after row as col2im adds them, so that every pixel receives its sums in col2im's order and
// from the same products: the bits of the whole image's multiply and col2im. Neighbouring bands share the output
// rows that reach both, each computing them for its own rows. When storing, the band's rows are cleared first,
// while they are about to be written anyway (pixels no kernel reaches stay zero), except where every pixel is
// reached (3x3 stride 2 pad 1: below).
void input_gradient_band(const layer &l, const float *wt, const float *a, float *prev, int y0, int y1, bool store) {
    const int m = l.n / l.groups, k = l.size * l.size * l.c / l.groups, n = l.out_w * l.out_h;
    const int pad = l.pad * l.dilation, reach = (l.size - 1) * l.dilation, sy = l.stride_y, sx = l.stride_x;
    const int lowest = y0 + pad - reach;  // the first output row's top input row must reach this far
    const int oy0 = lowest <= 0 ? 0 : (lowest + sy - 1) / sy;
    const int oy1 = std::min(l.out_h, (y1 - 1 + pad) / sy + 1);
    const int cg = l.c / l.groups;
    const bool three_stride2 = l.size == 3 && sx == 2 && sy == 2 && l.dilation == 1 && pad == 1;
    if (store && !three_stride2)
        for (int ch = 0; ch < cg; ++ch)
            std::memset(prev + ((size_t)ch * l.h + y0) * l.w, 0, sizeof(float) * (size_t)(y1 - y0) * l.w);
    if (oy1 <= oy0) return;
    const int positions = (oy1 - oy0) * l.out_w;
    static thread_local std::vector<float> columns;
    if (columns.size() < (size_t)k * positions) columns.resize((size_t)k * positions);
    float *cols = columns.data();
    gemm_fused(k, positions, m, wt, m, a + (size_t)oy0 * l.out_w, n, cols, positions, false, nullptr);
    const int taps = l.size * l.size;
    if (three_stride2) {
        // A kernel row's three taps in one pass over the input row (the same sums in the same order): the row is
        // read and written once where three runs each read and wrote it. On an AMD EPYC (Zen 3, AVX2) at batch 8
        // the layers' backward (median of 6 alternating runs): one thread 32 -> 64 on 104 -> 52 and 64 -> 128 on
        // 52 -> 26 0.97, 128 -> 256 on 26 -> 13 0.98; eight threads 64 -> 128 0.96, 128 -> 256 0.95.
        // When storing, the first kernel row to reach an input row stores into it instead of the band being
        // cleared first: an even row is reached by the middle kernel row alone, an odd one by the top kernel row
        // of the output row below it, then by the bottom row of the one above (at the map's bottom edge, by that
        // alone). On an AMD EPYC (Zen 3, AVX2) at batch 8, one thread, the layers' backward (medians of 10
        // alternating runs; the old build against itself 0.995-1.002): 32 -> 64 on 104 -> 52 0.987, 64 -> 128 on
        // 52 -> 26 0.988-0.990, 128 -> 256 on 26 -> 13 0.992-0.996; eight threads within the noise (0.97-1.03).
        for (int r = 0; r < k; r += 3) {
            const int ch = r / taps, ky = r % taps / 3, dy = ky - pad;
            float *plane = prev + (size_t)ch * l.h * l.w;
            for (int oy = oy0; oy < oy1; ++oy) {
                const int y = oy * sy + dy;
                if (y < y0 || y >= y1) continue;
                const float *src = cols + (size_t)r * positions + (size_t)(oy - oy0) * l.out_w;
                const bool first = store && (ky < 2 || (y + 1) / 2 >= oy1);
                (first ? col2im_store_3x3_stride2_row : col2im_add_3x3_stride2_row)(
                    plane + (size_t)y * l.w, l.w, src, src + positions, src + 2 * positions, l.out_w);
            }
        }
        return;
    }
    for (int r = 0; r < k; ++r) {
        const int ch = r / taps, ky = r % taps / l.size, kx = r % taps % l.size;
        const int dx = kx * l.dilation - pad, dy = ky * l.dilation - pad;
        // Output columns whose input column lies inside the image.
        const int ox0 = dx >= 0 ? 0 : (-dx + sx - 1) / sx;
        const int ox1 = dx >= l.w ? 0 : std::min(l.out_w, (l.w - 1 - dx) / sx + 1);
        float *plane = prev + (size_t)ch * l.h * l.w;
        for (int oy = oy0; oy < oy1; ++oy) {
            const int y = oy * sy + dy;
            if (y < y0 || y >= y1) continue;
            const float *src = cols + (size_t)r * positions + (size_t)(oy - oy0) * l.out_w;
            if (ox1 > ox0) col2im_add_run(plane + (size_t)y * l.w + ox0 * sx + dx, src + ox0, ox1 - ox0, sx);
        }
    }
}

}  // namespace

// Whether the input gradient of this layer is the 3x3 stride-1 pad-1 convolution of its delta that Winograd's
// transforms compute faster than the multiply and col2im.
bool convolution_input_gradient_by_winograd(const layer &l) {
    return conv_input_gradient_kernel(convolutional_dispatch_shape(l, true)) == ConvInputKernel::kWinograd;
}

// The gradient with respect to the input of a 3x3 stride-1 pad-1 layer is itself such a convolution: of the
// delta (n planes) with the filters flipped in both axes and with channels and filters swapped (c filters of n
// planes), transformed here once per pass into the calling thread's own filters.
namespace {

// Channel ch's taps of every filter, each run of nine reversed into the flipped filters (c filters of n planes:
// filter ch, plane f at (ch * n + f) * 9).
void flip_taps(const layer &l, float *flipped, long ch) {
    constexpr size_t taps = 9;
    for (long f = 0; f < l.n; ++f) {
        const float *w = l.weights + ((size_t)f * l.c + ch) * taps;
        float *t = flipped + ((size_t)ch * l.n + f) * taps;
        for (size_t q = 0; q < taps; ++q) t[q] = w[taps - 1 - q];
    }
}

// The calling thread's filters, one set for the loop form and the items alike.
WinogradFilters &own_filters() {
    static thread_local WinogradFilters filters;
    return filters;
}

}  // namespace

const WinogradFilters &convolution_input_gradient_winograd_filters(const layer &l) {
    // The workers see their own thread-local arrays: they get the calling thread's by pointer.
    static thread_local std::vector<float> flipped;
    if (flipped.size() < (size_t)l.nweights) flipped.resize(l.nweights);
    float *into = flipped.data();
    for_each_index(l.c, worth_threads(l.nweights), [&](long ch) { flip_taps(l, into, ch); });
    WinogradFilters &filters = own_filters();
    winograd_prepare_filters(into, l.c, l.n, filters);
    return filters;
}

InputGradientFilters convolution_input_gradient_winograd_filters_begin(const layer &l) {
    WinogradFilters &filters = own_filters();
    const int items = winograd_filters_begin(l.c, l.n, filters);
    return {&filters, items};
}

// Each item reads its filters' taps flipped straight from the layer's weights: no flipped copy and no pass for it.
// On eight threads of an AMD EPYC (Zen 3, AVX2), 128 -> 256 on 13x13 at batch 8, the backward 0.987-0.993 of its
// time with each item flipping its taps into the copy first (medians of 14-16 alternating runs, three sets; the old
// form against itself 1.001); 256 -> 512 and 256 -> 256 level. The loop form above keeps the copy: on one thread
// the transform reading the weights flipped measured slower.
void convolution_input_gradient_winograd_filters_item(const layer &l, const InputGradientFilters &prep, int k) {
    winograd_filters_item_flipped(l.weights, *prep.filters, k);
}

// Maps up to 128x128 in a batch of an image per thread or more: the images side by side, each on one thread
// with a scratch image of its own (the transforms' arithmetic does not depend on the threads, so the bits are
// those of one image after the other on all threads). At batch 8 the small detector's 104x104 layers of 16 and
// 32 channels measured 1.3x faster so on 3 threads, 1.1x-1.5x on 8, as fast on one (bench_conv_input_gradient):
// image after image each takes rounds of its own for the input copy, the blocks and the addition.
bool convolution_input_gradient_winograd_images_on_threads(const layer &l) {
    constexpr long kSmallMap = 128 * 128;
    return l.batch > 1 && !omp_in_parallel() && (long)l.h * l.w <= kSmallMap && l.batch >= parallel_threads();
}

// Image b's input gradient on the calling thread alone, into the previous layer's gradient (added through a
// scratch image of the thread's own, or stored).
void convolution_input_gradient_winograd_image(const layer &l, const WinogradFilters &filters, network_state state,
                                               long b, bool store) {
    const size_t image = (size_t)l.c * l.h * l.w, outputs = (size_t)l.out_h * l.out_w * l.n;
    float *prev = state.delta + b * image;
    if (store) {
        winograd_convolve_prepared(filters, l.h, l.w, l.delta + b * outputs, prev, nullptr);
        return;
    }
    static thread_local std::vector<float> own;
    if (own.size() < image) own.resize(image);
    winograd_convolve_prepared(filters, l.h, l.w, l.delta + b * outputs, own.data(), nullptr);
    for (size_t i = 0; i < image; ++i) prev[i] += own[i];
}

namespace {

// On several threads the images go in parts (bands of tiles by groups of the previous layer's channels), about
// four a thread, each stored straight into the previous layer's gradient or added to it through the thread's own
// scratch image: the bits of an image per thread, without the idle tail an image a thread leaves.
void winograd_gradient_parts(const layer &l, const WinogradFilters &filters, network_state state, bool store) {
    const WinogradParts parts = winograd_batch_parts(filters, l.h, l.w, l.batch);
    const long count = parts.count();
    const size_t image = (size_t)l.c * l.h * l.w, outputs = (size_t)l.out_h * l.out_w * l.n;
    parallel_for((long)l.batch * count, [&](long i) {
        const size_t b = (size_t)(i / count);
        const int k = (int)(i % count);
        float *prev = state.delta + b * image;
        const float *delta = l.delta + b * outputs;
        if (store) {
            winograd_convolve_part(filters, parts, l.h, l.w, delta, prev, k);
            return;
        }
        static thread_local std::vector<float> own;
        if (own.size() < image) own.resize(image);
        winograd_convolve_part(filters, parts, l.h, l.w, delta, own.data(), k);
        winograd_add_part(filters, parts, l.h, l.w, own.data(), prev, k);
    });
}

}  // namespace

// Each image's result goes into a scratch image and is then added into the previous layer's delta, which other
// consumers of that output may already have filled; when storing, it goes there directly.
void convolution_input_gradient_winograd(const layer &l, network_state state, bool store) {
    const WinogradFilters &filters = convolution_input_gradient_winograd_filters(l);
    const bool images_on_threads = convolution_input_gradient_winograd_images_on_threads(l);
    if (images_on_threads && parallel_threads() > 1 && winograd_image_parts_pay(l.h, l.w)) {
        winograd_gradient_parts(l, filters, state, store);
        return;
    }
    if (images_on_threads) {
        parallel_for(l.batch, [&](long b) { convolution_input_gradient_winograd_image(l, filters, state, b, store); });
        return;
    }
    static thread_local std::vector<float> scratch;
    const size_t image = (size_t)l.c * l.h * l.w, outputs = (size_t)l.out_h * l.out_w * l.n;
    if (scratch.size() < image) scratch.resize(image);
    for (int b = 0; b < l.batch; ++b) {
        float *prev = state.delta + b * image;
        winograd_convolve_prepared(filters, l.h, l.w, l.delta + b * outputs, store ? prev : scratch.data(), nullptr);
        if (!store) add_into_threaded((long)image, scratch.data(), prev);
    }
}

// Whether the banded input gradient takes this layer's 3x3 stride-2 form, gathered pixel by pixel.
bool convolution_input_gradient_gathered(const layer &l) {
    return !omp_in_parallel() && input_gradient_stride2_applies(l);
}

// Bands of input rows: a column block of about a megabyte each, which stays in the core's own cache. A task a
// thread is enough: image after image, each multiply split over every thread, takes a round of the threads for
// every multiply and col2im of a map too small to share well. On eight threads of an AMD EPYC (Zen 3, AVX2) at
// batch 8, a band a picture: the input gradient of 128 into 256 filters at stride 2 on 26 -> 13 took 2.7-3.4 ms
// against 3.8-4.3 ms image after image, the layer's backward with batch normalization 1.15x faster (medians of 8
// alternating runs, 7.1 against 8.3 ms), 32 into 64 on 26 -> 13 1.3x.
InputGradientBands convolution_input_gradient_bands(const layer &l) {
    const int k = l.size * l.size * l.c / l.groups;
    const int out_rows = std::clamp((int)((1L << 18) / ((long)k * l.out_w)), 1, l.out_h);
    InputGradientBands b;
    b.rows = out_rows * l.stride_y;
    b.bands = (l.h + b.rows - 1) / b.rows;
    const long tasks = (long)l.batch * l.groups * b.bands;
    b.tasks = omp_in_parallel() || tasks < parallel_threads() ? 0 : tasks;
    // On several threads every image's first band before any image's second: the last band of an image is the
    // smallest (the rows left over), and the larger tasks first leave the smaller ones to the threads that finish
    // early. On eight threads of an AMD EPYC (Zen 3, AVX2), medians of the passes' medians over 10 alternating runs:
    // 64 -> 128 at stride 2 on 52 -> 26 (two bands an image, of 17 and 9 output rows) 0.90 of its backward time
    // (the old order against itself 1.0), 32 -> 64 on 104 -> 52 0.98. On one thread image after image keeps each
    // image's delta in cache (the other order measured 1.01-1.03 there).
    b.band_major = parallel_threads() > 1;
    return b;
}

void convolution_input_gradient_band_task(const layer &l, const InputGradientBands &b, const float *transposed,
                                          network_state state, bool store, long t) {
    const int m = l.n / l.groups, cg = l.c / l.groups;
    const size_t image = (size_t)cg * l.h * l.w, deltas = (size_t)m * l.out_h * l.out_w;
    const long images = (long)l.batch * l.groups;
    const long g = b.band_major ? t % images : t / b.bands;
    const int band = (int)(b.band_major ? t / images : t % b.bands), j = (int)(g % l.groups);
    const int y0 = band * b.rows, y1 = std::min(l.h, y0 + b.rows);
    input_gradient_band(l, transposed + (size_t)j * l.nweights / l.groups, l.delta + g * deltas,
                        state.delta + g * image, y0, y1, store);
}

// The input gradient of every image and group in bands of input rows spread over the threads, when there are
// enough of them; false when the caller should go image by image.
bool convolution_input_gradient_banded(const layer &l, const float *transposed, network_state state, bool store) {
    if (convolution_input_gradient_gathered(l)) {
        input_gradient_stride2(l, state, store);
        return true;
    }
    const InputGradientBands bands = convolution_input_gradient_bands(l);
    if (bands.tasks == 0) return false;
    parallel_for(bands.tasks,
                 [&](long t) { convolution_input_gradient_band_task(l, bands, transposed, state, store, t); });
    return true;
}
