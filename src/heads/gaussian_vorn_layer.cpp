// The Gaussian detection head on the host and its device steps.
#include "heads/gaussian_vorn_layer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/parallel.h"
#include "core/random.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "heads/gaussian_vorn_loss.h"
#include "heads/head_arrays.h"
#include "heads/host_loss.h"
#include "heads/vorn_layer.h"
#include "math/activation_kernels.h"
#include "math/activations.h"
#include "math/blas.h"
#include "math/blas_kernels.h"

namespace {
// Eight box planes (four values, each with its uncertainty) and the objectness come before the
// class scores.
int entries(const layer &l) { return l.classes + 9; }
size_t per_batch(const layer &l) { return static_cast<size_t>(l.batch) * l.outputs; }

// The logistic runs over these (first entry, entry count) ranges of every slot; w and h (4 and 6) stay raw.
struct entry_range {
    int first, count;
};
// Neighbouring planes are joined into one range so that each needs a single call; the last one
// covers the objectness and all class scores. Host and device share this list, which keeps their
// outputs alike.
std::vector<entry_range> logistic_ranges(const layer &l) {
    return {{0, 2}, {2, 2}, {5, 1}, {7, 1}, {8, l.classes + 1}};
}

// One (image, anchor) block of the output: copied from the input, activated while in cache (the vector logistic,
// as the anchor head's), and its gradient cleared.
void activate_host_block(const layer &l, const float *in, int b, int a) {
    // The planes of one anchor slot lie one after the other, so a single copy and a single clear
    // cover the whole block, and blocks of different slots never overlap.
    const int plane = l.w * l.h;
    const size_t first = static_cast<size_t>(b) * l.outputs + static_cast<size_t>(a) * plane * entries(l);
    const size_t count = static_cast<size_t>(plane) * entries(l);
    float *x = l.output + first;
    std::memcpy(x, in + first, count * sizeof(float));
    std::memset(l.delta + first, 0, count * sizeof(float));
    for (const entry_range &r : logistic_ranges(l)) {
        float *range = x + static_cast<size_t>(r.first) * plane;
        logistic_array_vector(range, r.count * plane, range);
    }
    // Must follow the logistic. It stretches x and y around 0.5 so that they can pass the cell's
    // border: with scale_x_y 1.2 the range 0 to 1 becomes -0.1 to 1.1, while 0.5 stays. A scale of
    // 1 changes nothing.
    for (int e : {0, 2})
        scal_add_cpu(plane, l.scale_x_y, -0.5f * (l.scale_x_y - 1), x + static_cast<size_t>(e) * plane, 1);
}

void activate_device(const layer &l) {
    const int plane = l.w * l.h;
    for (int b = 0; b < l.batch; ++b)
        for (int a = 0; a < l.n; ++a) {
            // Passing a * plane as the location selects the first cell of slot a, so the pointer
            // is the start of a whole plane.
            auto at = [&](int e) { return l.output_gpu + gaussian_vorn_entry_index(l, b, a * plane, e); };
            for (const entry_range &r : logistic_ranges(l))
                activate_array_ongpu(at(r.first), r.count * plane, LOGISTIC);
            for (int e : {0, 2}) scal_add_ongpu(plane, l.scale_x_y, -0.5f * (l.scale_x_y - 1), at(e), 1);
        }
}
}  // namespace

layer make_gaussian_vorn_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes) {
    layer l{};
    l.type = LAYER_GAUSSIAN_VORN;
    l.n = n;
    l.total = total;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.classes = classes;
    // The input must already have this depth: 3 anchors and 80 classes need 3 * 89 = 267 channels.
    l.c = l.out_c = n * (classes + 9);
    l.out_w = w;
    l.out_h = h;
    l.outputs = l.inputs = h * w * l.c;
    l.max_boxes = max_boxes;
    l.truth_size = 4 + 2;
    l.truths = max_boxes * l.truth_size;
    l.scale_x_y = 1;
    l.cost = xcalloc_t(float, 1);
    // Holds a width and a height for each of the total anchors, not just the n of this head; mask
    // picks which pairs belong to it.
    l.biases = xcalloc_t(float, 2 * static_cast<size_t>(total));
    for (int i = 0; i < 2 * total; ++i) l.biases[i] = .5f;
    l.bias_updates = xcalloc_t(float, 2 * static_cast<size_t>(n));
    if (mask) {
        // The caller's array is kept by pointer, not copied, so it has to live as long as the
        // layer.
        l.mask = mask;
    } else {
        l.mask = xcalloc_t(int, n);
        // Without a mask slot i uses anchor i, which needs n to be no larger than total when boxes
        // are decoded.
        for (int i = 0; i < n; ++i) l.mask[i] = i;
    }
    make_head_arrays(l, true);
    l.forward = forward_gaussian_vorn_layer;
    l.backward = backward_gaussian_vorn_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_gaussian_vorn_layer_gpu;
        l.backward_gpu = backward_gaussian_vorn_layer_gpu;
    }
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    return l;
}

void resize_gaussian_vorn_layer(layer *l, int w, int h) {
    resize_head(*l, w, h, l->n * entries(*l));
}

// location combines slot and cell as slot * plane + cell. On a 13 x 13 grid (plane 169) with 80
// classes, location 200 is slot 1, cell 31; for entry 8 of image 0 the index is 169 * 89 + 8 * 169
// + 31 = 16424. The division before the multiplication is what rounds down to the slot's start.
int gaussian_vorn_entry_index(layer l, int batch, int location, int entry) {
    const int plane = l.w * l.h;
    return batch * l.outputs + location / plane * plane * entries(l) + entry * plane + location % plane;
}

void forward_gaussian_vorn_layer(layer l, network_state state) {
    // One work item per image and slot: p / n is the image, p % n the slot. The loss starts only
    // after the loop, since it needs the activated output and the cleared deltas.
    parallel_for(static_cast<long>(l.batch) * l.n, [&](long p) {
        activate_host_block(l, state.input, static_cast<int>(p / l.n), static_cast<int>(p % l.n));
    });
    if (state.train) forward_gaussian_vorn_layer_loss(l, state);
}

void backward_gaussian_vorn_layer(layer l, network_state state) {
    if (!state.delta) return;
    parallel_for(l.batch, [&](long b) {
        const size_t at = static_cast<size_t>(b) * l.inputs;
        axpy_cpu(l.inputs, 1, l.delta + at, 1, state.delta + at, 1);
    });
}

void forward_gaussian_vorn_layer_gpu(layer l, network_state state) {
    copy_ongpu(l.batch * l.inputs, state.input, 1, l.output_gpu, 1);
    activate_device(l);
    if (!state.train || l.onlyforward) {
        // The copy may still be running on return, so the host output must not be decoded until
        // the device work has been waited for.
        cuda_pull_array_async(l.output_gpu, l.output, per_batch(l));
        CHECK_CUDA(cudaPeekAtLastError());
        return;
    }
    // Reached only in training, after the device activation, so the loss must not activate the
    // output again.
    run_host_loss(l, state, forward_gaussian_vorn_layer_loss);
}

void backward_gaussian_vorn_layer_gpu(layer l, network_state state) {
    if (state.delta) axpy_ongpu(l.batch * l.inputs, l.delta_normalizer, l.delta_gpu, 1, state.delta, 1);
}

// index points at entry 0 of the wanted cell, and stride is the distance between planes, so entry
// e is at index + e * stride. anchor is the number after the mask, not the slot.
box get_gaussian_vorn_box(const float *x, const float *biases, int anchor, int index, int col, int row, int lw,
                          int lh, int netw, int neth, int stride, int point) {
    box b;
    // The anchors are in pixels of the network input, hence the division by netw. A raw value of 0
    // keeps the anchor's size: 116 / 416 is about 0.279.
    b.w = static_cast<float>(std::exp(static_cast<double>(x[index + 4 * stride])) * biases[2 * anchor] / netw);
    b.h = static_cast<float>(std::exp(static_cast<double>(x[index + 6 * stride])) * biases[2 * anchor + 1] / neth);
    b.x = (col + x[index + 0 * stride]) / lw;
    b.y = (row + x[index + 2 * stride]) / lh;
    // x and y are a corner here, so half the size, computed above, leads to the centre: a left
    // edge at 0.4 with width 0.2 gives 0.5.
    if (point == POINT_LEFT_TOP) {
        b.x += b.w / 2;
        b.y += b.h / 2;
    } else if (point == POINT_RIGHT_BOTTOM) {
        b.x -= b.w / 2;
        b.y -= b.h / 2;
    }
    return b;
}

// Uses the same test as the decoder, so the result is a sufficient record count for the same
// output and threshold. An objectness of NaN fails it in both places.
int gaussian_vorn_num_detections_batch(layer l, float thresh, int batch) {
    const int plane = l.w * l.h;
    int count = 0;
    for (int a = 0; a < l.n; ++a)
        for (int i = 0; i < plane; ++i)
            if (l.output[gaussian_vorn_entry_index(l, batch, a * plane + i, 8)] > thresh) ++count;
    return count;
}

int gaussian_vorn_num_detections(layer l, float thresh) { return gaussian_vorn_num_detections_batch(l, thresh, 0); }

int get_gaussian_vorn_detections_capped(layer l, int w, int h, int netw, int neth, float thresh, int relative,
                                        detection *dets, int letter, int batch, int capacity) {
    const int plane = l.w * l.h;
    int count = 0;
    // Records come out cell by cell and, within a cell, slot by slot, packed without gaps.
    for (int i = 0; i < plane; ++i) {
        const int row = i / l.w, col = i % l.w;
        for (int a = 0; a < l.n; ++a) {
            auto at = [&](int e) { return gaussian_vorn_entry_index(l, batch, a * plane + i, e); };
            const float objectness = l.output[at(8)];
            if (!(objectness > thresh)) continue;
            // This leaves only the slot loop. Later cells are still visited, but count no longer
            // grows, so nothing is written past capacity.
            if (count >= capacity) break;
            detection &d = dets[count++];
            d.bbox = get_gaussian_vorn_box(l.output, l.biases, l.mask[a], at(0), col, row, l.w, l.h, netw, neth,
                                           plane, l.vorn_point);
            d.objectness = objectness;
            d.classes = l.classes;
            const float u[4] = {l.output[at(1)], l.output[at(3)], l.output[at(5)], l.output[at(7)]};
            if (d.uncertainty) std::memcpy(d.uncertainty, u, sizeof u);
            d.point_kind = l.vorn_point;
            const float mean = (u[0] + u[1] + u[2] + u[3]) / 4;
            for (int j = 0; j < l.classes; ++j) {
                // The mean uncertainty lowers the score. Objectness 0.9, class score 0.8 and
                // uncertainties 0.1, 0.2, 0.3 and 0.2 (mean 0.2) give 0.9 * 0.8 * 0.8 = 0.576.
                float p = objectness * l.output[at(9 + j)] * (1 - mean);
                d.prob[j] = p > thresh ? p : 0;
            }
        }
    }
    // Runs once over the filled records only, after the loop, because the boxes are still relative
    // to the network input until then.
    correct_vorn_boxes(dets, count, w, h, netw, neth, relative, letter);
    return count;
}

// Decodes image 0. The unnamed pointer argument is ignored, and the capacity is the candidate
// count itself, so dets must have room for that many records.
int get_gaussian_vorn_detections(layer l, int w, int h, int netw, int neth, float thresh, int *, int relative,
                                 detection *dets, int letter) {
    return get_gaussian_vorn_detections_capped(l, w, h, netw, neth, thresh, relative, dets, letter, 0,
                                               gaussian_vorn_num_detections(l, thresh));
}
