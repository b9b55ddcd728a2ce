// The anchor-based detection head on the host.
#include "heads/vorn_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "gpu/quil_cuda.h"
#include "math/activation_kernels.h"
#include "math/activations.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "heads/box.h"
#include "heads/head_arrays.h"
#include "heads/host_loss.h"
#include "core/parallel.h"
#include "heads/vorn_loss.h"
#include "core/random.h"
#include "core/utils.h"

namespace {
// The cast comes first so that the product is formed in size_t and cannot overflow an int at large
// batch sizes; the two helpers below do the same.
size_t per_batch(const layer &l) { return static_cast<size_t>(l.batch) * l.outputs; }
size_t cells_and_slots(const layer &l) { return static_cast<size_t>(l.batch) * l.w * l.h * l.n; }
// The part of the embedding layer's output the decoder reads: n*embedding_size channels on the head's grid.
size_t embedding_values(const layer &l) {
    return static_cast<size_t>(l.batch) * l.embedding_size * l.n * l.w * l.h;
}
}  // namespace

// Builds a head that predicts n anchors per cell out of a shared list of total anchors. Each
// anchor takes 4 box values, one objectness and one value per class, so n = 3 with 80 classes
// needs 3 * 85 = 255 input channels. Activation happens value by value, hence inputs equals
// outputs.
layer make_vorn_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes) {
    layer l{};
    l.type = LAYER_VORN;
    l.n = n;
    l.total = total;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.c = n * (classes + 4 + 1);
    l.out_w = l.w;
    l.out_h = l.h;
    l.out_c = l.c;
    l.classes = classes;
    l.cost = xcalloc_t(float, 1);
    // Room for a width and a height of all total anchors, not just this head's n, because the mask
    // entries index into the whole list.
    l.biases = xcalloc_t(float, 2 * static_cast<size_t>(total));
    for (int i = 0; i < 2 * total; ++i) l.biases[i] = .5f;
    if (mask) {
        // The caller's array is kept by pointer, not copied, so it must outlive the layer's use of
        // it. Without a mask the head uses anchors 0 to n-1.
        l.mask = mask;
    } else {
        l.mask = xcalloc_t(int, n);
        for (int i = 0; i < n; ++i) l.mask[i] = i;
    }
    l.outputs = h * w * n * (classes + 4 + 1);
    l.inputs = l.outputs;
    l.max_boxes = max_boxes;
    l.truth_size = 4 + 2;
    l.truths = l.max_boxes * l.truth_size;
    l.labels = xcalloc_t(int, cells_and_slots(l));
    l.class_ids = xcalloc_t(int, cells_and_slots(l));
    // The allocation leaves zeros, and 0 is a valid class id, so every slot is set to -1
    // explicitly. The closure captures the pointers and the count by value and therefore holds no
    // reference to the local l.
    write_initial_values([labels = l.labels, class_ids = l.class_ids, slots = cells_and_slots(l)] {
        for (size_t i = 0; i < slots; ++i) labels[i] = class_ids[i] = -1;
    });
    make_head_arrays(l, true);
    l.forward = forward_vorn_layer;
    l.backward = backward_vorn_layer;
    // Without a selected device the GPU entry points stay null from the value initialisation of l.
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_vorn_layer_gpu;
        l.backward_gpu = backward_vorn_layer_gpu;
    }
    std::fprintf(stderr, "vorn\n");
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    return l;
}

void resize_vorn_layer(layer *l, int w, int h) {
    // This has to come first: the reallocations below compute their sizes from the layer's own w
    // and h. Arrays that were never allocated stay null.
    resize_head(*l, w, h, l->n * (l->classes + 4 + 1));
    if (l->embedding_output)
        l->embedding_output = static_cast<float *>(xrealloc(l->embedding_output, embedding_values(*l) * sizeof(float)));
    if (l->labels) l->labels = static_cast<int *>(xrealloc(l->labels, cells_and_slots(*l) * sizeof(int)));
    if (l->class_ids) l->class_ids = static_cast<int *>(xrealloc(l->class_ids, cells_and_slots(*l) * sizeof(int)));
}

void read_vorn_map(layer *l, const char *filename) {
    int count = 0;
    int *map = read_map_counted(filename, &count);
    // Checked before the old map is touched. A longer file is accepted; a shorter one would let a
    // class index read past the end of the map.
    if (count < l->classes) {
        std::free(map);
        QX_FATAL_AT("[vorn] map = %s has %d class ids, fewer than the head's classes = %d", filename, count,
                    l->classes);
    }
    // Replaces any map read earlier; freeing null on the first call is harmless.
    std::free(l->map);
    l->map = map;
}

// Maps (image, anchor * w * h + cell, entry) to an offset in the output. Values lie in planes, so
// the same cell's next entry is w * h further on, which is the stride the box and class functions
// expect. On a 13 x 13 grid with 80 classes, location 174 is anchor 1, cell 5, and its entry 4
// (objectness) lies at 169 * 85 + 4 * 169 + 5 = 15046 within the image.
int vorn_entry_index(layer l, int batch, int location, int entry) {
    int n = location / (l.w * l.h);
    int loc = location % (l.w * l.h);
    return batch * l.outputs + n * l.w * l.h * (4 + l.classes + 1) + entry * l.w * l.h + loc;
}

namespace {

// One pass over the (image, anchor, entry) planes on the threads: each plane is copied from the input and
// activated while in cache, and its gradient cleared where a backward pass may follow. `in` may be the output
// itself.
void activate_vorn_output(const layer &l, const float *in, bool clear_delta) {
    const int plane = l.w * l.h;
    const int entries = 4 + l.classes + 1;
    parallel_for(
        static_cast<long>(l.batch) * l.n * entries,
        [&](long p) {
            // Unpacks the flat plane number with the entry running fastest, then the anchor, then
            // the image. With 85 entries and 3 anchors, p = 300 gives e = 45, a = 0, b = 1. No two
            // jobs share a plane, so they write without locking.
            const int e = static_cast<int>(p % entries), a = static_cast<int>(p / entries % l.n);
            const int b = static_cast<int>(p / entries / l.n);
            const int at = vorn_entry_index(l, b, a * plane, e);
            float *x = l.output + at;
            // The loss needs zeros here: box deltas are added with +=, and a nonzero class delta
            // is taken to mean that an earlier truth already claimed the slot.
            if (clear_delta) std::memset(l.delta + at, 0, sizeof(float) * plane);
            // Width and height stay raw because get_vorn_box applies the exponential itself. With
            // new_coords every entry is passed through unchanged.
            if (e == 2 || e == 3 || l.new_coords) {
                if (in != l.output) std::memcpy(x, in + at, sizeof(float) * plane);
            } else {
                logistic_array_vector(in + at, plane, x);
            }
            // Stretches x and y about 0.5 so that a centre can reach the cell's border without an
            // extreme raw value. A scale of 1.2 maps 0 to -0.1, 0.5 to 0.5 and 1 to 1.1.
            if (e < 2 && l.scale_x_y != 1) scal_add_cpu(plane, l.scale_x_y, -0.5f * (l.scale_x_y - 1), x, 1);
        },
        std::max(2L, (1L << 14) / std::max(1, plane)));
}

// The embedding layer's output must hold the head's n*embedding_size channels on the head's grid.
const layer &embedding_source(const layer &l, const network &net, bool device) {
    const layer &src = net.layers[l.embedding_layer_id];
    size_t per_image = static_cast<size_t>(l.embedding_size) * l.n * l.w * l.h;
    const bool present = device ? src.output_gpu != nullptr : src.output != nullptr;
    // The source may have more values per image than needed, since only the first per_image are
    // copied, but its grid must match exactly or the embeddings would belong to other cells.
    if (src.out_w != l.w || src.out_h != l.h || static_cast<size_t>(src.outputs) < per_image || !present) {
        std::fprintf(stderr, "embedding layer %d has a %d x %d x %d output; the [vorn] head needs %d x %d x %d\n",
                     l.embedding_layer_id, src.out_w, src.out_h, src.out_c, l.w, l.h, l.embedding_size * l.n);
        QX_FATAL("embedding layer does not match the [vorn] grid");
    }
    return src;
}

// Copies the per-anchor embedding channels of the embedding layer (on this head's grid) for every image.
void copy_embeddings(const layer &l, const network &net) {
    const layer &src = embedding_source(l, net, false);
    size_t per_image = static_cast<size_t>(l.embedding_size) * l.n * l.w * l.h;
    // Copied image by image because the strides differ: the source advances by src.outputs, while
    // the destination is packed at per_image.
    for (int b = 0; b < l.batch; ++b)
        std::memcpy(l.embedding_output + b * per_image, src.output + static_cast<size_t>(b) * src.outputs,
                    per_image * sizeof(float));
}

}  // namespace

void forward_vorn_layer(layer l, network_state state) {
    // Activation must precede the loss, which works on l.output. The layer is passed by value, but
    // its buffers are shared through the pointers, so the results reach the caller.
    activate_vorn_output(l, state.input, true);
    if (l.embedding_output) copy_embeddings(l, state.net);
    if (state.train) forward_vorn_layer_loss(l, state);
}

void forward_vorn_layer_inference(layer l, network_state state) {
    // No backward pass follows, so delta is left as it was.
    activate_vorn_output(l, state.input, false);
    if (l.embedding_output) copy_embeddings(l, state.net);
}

void backward_vorn_layer(layer l, network_state state) {
    // Adding with factor 1 on the threads: the same sums as axpy_cpu with alpha 1.
    if (state.delta) add_into_threaded(static_cast<long>(l.batch) * l.inputs, l.delta, state.delta);
}

namespace {

// The device twin of activate_vorn_output: two launches per image and anchor slot, plus the shift.
void activate_vorn_output_gpu(const layer &l) {
    const int plane = l.w * l.h;
    for (int b = 0; b < l.batch; ++b)
        for (int a = 0; a < l.n; ++a) {
            // Entries 0 and 1 are adjacent planes, so one launch over 2 * plane values covers x
            // and y. The second launch starts at entry 4 and covers objectness and all classes,
            // which skips the raw width and height.
            float *xy = l.output_gpu + vorn_entry_index(l, b, a * plane, 0);
            if (!l.new_coords) {
                activate_array_ongpu(xy, 2 * plane, LOGISTIC);
                activate_array_ongpu(l.output_gpu + vorn_entry_index(l, b, a * plane, 4), (1 + l.classes) * plane,
                                     LOGISTIC);
            }
            if (l.scale_x_y != 1) scal_add_ongpu(2 * plane, l.scale_x_y, -0.5f * (l.scale_x_y - 1), xy, 1);
        }
}

// Starts copying the embedding vectors of every image to the host, per image as the host forward copies them.
void pull_embeddings_async(const layer &l, const network &net) {
    const layer &src = embedding_source(l, net, true);
    size_t per_image = static_cast<size_t>(l.embedding_size) * l.n * l.w * l.h;
    // These copies are only started here; the host buffer must not be read until the device work
    // has been synchronised.
    for (int b = 0; b < l.batch; ++b)
        cuda_pull_array_async(src.output_gpu + static_cast<size_t>(b) * src.outputs, l.embedding_output + b * per_image,
                              per_image);
}

// The loss is computed on the host from the activated device output; its delta goes back to the device.
void train_vorn_layer_gpu(const layer &l, const network_state &state) {
    run_host_loss(l, state, [](const layer &head, const network_state &host) { forward_vorn_layer_loss(head, host); });
}

}  // namespace

void forward_vorn_layer_gpu(layer l, network_state state) {
    if (l.embedding_output) pull_embeddings_async(l, state.net);
    simple_copy_ongpu(static_cast<int>(per_batch(l)), state.input, l.output_gpu);
    activate_vorn_output_gpu(l);
    // Without training the activated output is merely sent to the host, and the function may
    // return before that copy finishes. The error check below reports failures already recorded
    // and does not wait for it.
    if (!state.train || l.onlyforward) {
        cuda_pull_array_async(l.output_gpu, l.output, per_batch(l));
        CHECK_CUDA(cudaPeekAtLastError());
        return;
    }
    train_vorn_layer_gpu(l, state);
}

void backward_vorn_layer_gpu(layer l, network_state state) {
    // The gradient is multiplied by the loss scale and the head's normalizer as it is added to
    // whatever state.delta already holds; a null state.delta means there is nothing to pass on.
    if (state.delta)
        axpy_ongpu(l.batch * l.inputs, state.net.loss_scale * l.delta_normalizer, l.delta_gpu, 1, state.delta, 1);
}

// Decodes one slot into a box whose centre and size are fractions of the network input. Column 6
// with x = 0.5 on a 13-wide grid gives 6.5 / 13 = 0.5. The anchor argument indexes the full list,
// so callers pass the mask's entry and not the slot number.
box get_vorn_box(const float *x, const float *biases, int anchor, int index, int col, int row, int lw, int lh,
                 int netw, int neth, int stride, int new_coords) {
    box b;
    b.x = (col + x[index + 0 * stride]) / lw;
    b.y = (row + x[index + 1 * stride]) / lh;
    if (new_coords) {
        float vw = x[index + 2 * stride], vh = x[index + 3 * stride];
        // A value of 0.5 yields the anchor's own size, and 1 yields four times it. The square also
        // keeps the size from going negative for a negative raw value.
        b.w = vw * vw * 4 * biases[2 * anchor] / netw;
        b.h = vh * vh * 4 * biases[2 * anchor + 1] / neth;
    } else {
        b.w = std::exp(x[index + 2 * stride]) * biases[2 * anchor] / netw;
        b.h = std::exp(x[index + 3 * stride]) * biases[2 * anchor + 1] / neth;
    }
    return b;
}

void correct_vorn_boxes(detection *dets, int n, int w, int h, int netw, int neth, int relative, int letter) {
    int new_w = netw, new_h = neth;
    // A picture without size has no letterbox geometry to undo (and must not divide by zero).
    if (letter && w > 0 && h > 0) {
        // The side with the smaller ratio fills the network input and the other is padded. A 640 x
        // 480 picture in a 416 x 416 network has ratios 0.65 and 0.87, so new_w = 416 and new_h =
        // 480 * 416 / 640 = 312.
        if (static_cast<float>(netw) / w < static_cast<float>(neth) / h) {
            new_w = netw;
            new_h = (h * netw) / w;
        } else {
            new_h = neth;
            new_w = (w * neth) / h;
        }
    }
    // Half the padding is removed from the centre, then the rest is stretched back. In the 640 x
    // 480 example dh = 104 and rh = 0.75, so y = 0.125 becomes (0.125 - 0.125) / 0.75 = 0, the
    // picture's top edge. Without letterboxing the padding is 0 and the ratios are 1.
    double dw = netw - new_w, dh = neth - new_h;
    double rw = static_cast<double>(new_w) / netw, rh = static_cast<double>(new_h) / neth;
    for (int i = 0; i < n; ++i) {
        box &b = dets[i].bbox;
        b.x = static_cast<float>((b.x - dw / 2 / netw) / rw);
        b.y = static_cast<float>((b.y - dh / 2 / neth) / rh);
        b.w = static_cast<float>(b.w * (1 / rw));
        b.h = static_cast<float>(b.h * (1 / rh));
        if (!relative) {
            b.x *= w;
            b.w *= w;
            b.y *= h;
            b.h *= h;
        }
    }
}

// Counts slots by the same strict objectness test that the decoder uses, so the result is exactly
// the number of records the decoder will fill for the same output and threshold.
int vorn_num_detections_batch(layer l, float thresh, int batch) {
    int count = 0;
    for (int a = 0; a < l.n; ++a)
        for (int i = 0; i < l.w * l.h; ++i)
            if (l.output[vorn_entry_index(l, batch, a * l.w * l.h + i, 4)] > thresh) ++count;
    return count;
}

int vorn_num_detections(layer l, float thresh) { return vorn_num_detections_batch(l, thresh, 0); }

int get_vorn_detections_capped(layer l, int w, int h, int netw, int neth, float thresh, int relative,
                               detection *dets, int letter, int batch, int capacity) {
    const float *predictions = l.output;
    int plane = l.w * l.h;
    int count = 0;
    for (int i = 0; i < plane; ++i) {
        int row = i / l.w, col = i % l.w;
        for (int a = 0; a < l.n; ++a) {
            float objectness = predictions[vorn_entry_index(l, batch, a * plane + i, 4)];
            // Written as a negated comparison so that a NaN objectness is skipped, just as the
            // counter does not count it.
            if (!(objectness > thresh)) continue;
            if (count >= capacity) {
                std::fprintf(stderr, " Warning: [vorn] head has more candidates than the %d records it was given\n",
                             capacity);
                // The records already filled still need their boxes corrected before this early
                // return, as on the normal path.
                correct_vorn_boxes(dets, count, w, h, netw, neth, relative, letter);
                return count;
            }
            detection &d = dets[count];
            int box_index = vorn_entry_index(l, batch, a * plane + i, 0);
            // The slot number a is translated through the mask to the anchor's place in the full
            // list.
            d.bbox = get_vorn_box(predictions, l.biases, l.mask[a], box_index, col, row, l.w, l.h, netw, neth,
                                  plane, l.new_coords);
            d.objectness = objectness;
            d.classes = l.classes;
            if (l.embedding_output && d.embeddings) {
                get_embedding(l.embedding_output, l.w, l.h, l.n * l.embedding_size, l.embedding_size, col, row, a,
                              batch, d.embeddings);
                d.embedding_size = l.embedding_size;
            }
            for (int j = 0; j < l.classes; ++j) {
                // The class score is objectness times class probability, tested against the
                // threshold again. Objectness 0.6 and class 0.3 give 0.18, which becomes 0 at a
                // threshold of 0.25, so a record may end up with all its probabilities 0.
                float prob = objectness * predictions[vorn_entry_index(l, batch, a * plane + i, 4 + 1 + j)];
                d.prob[j] = prob > thresh ? prob : 0;
            }
            ++count;
        }
    }
    correct_vorn_boxes(dets, count, w, h, netw, neth, relative, letter);
    return count;
}

int get_vorn_detections_batch(layer l, int w, int h, int netw, int neth, float thresh, int *, int relative,
                              detection *dets, int letter, int batch) {
    // The capacity is the exact candidate count, so the limit is not reached here; the caller must
    // supply at least that many records.
    return get_vorn_detections_capped(l, w, h, netw, neth, thresh, relative, dets, letter, batch,
                                      vorn_num_detections_batch(l, thresh, batch));
}

int get_vorn_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                        detection *dets, int letter) {
    return get_vorn_detections_batch(l, w, h, netw, neth, thresh, map, relative, dets, letter, 0);
}

void average_flipped_vorn_output(layer l) {
    // The second image of the batch is the flipped one, so the batch must hold at least two. It is
    // mirrored in place, which destroys its original order.
    float *flip = l.output + l.outputs;
    int entries = 4 + l.classes + 1;
    for (int j = 0; j < l.h; ++j) {
        // Half the width is enough because each step swaps a column with its mirror; on a 13-wide
        // grid column 0 trades with 12 and column 5 with 7.
        for (int i = 0; i < l.w / 2; ++i) {
            for (int a = 0; a < l.n; ++a) {
                for (int z = 0; z < entries; ++z) {
                    int i1 = z * l.w * l.h + j * l.w + i + a * l.w * l.h * entries;
                    int i2 = z * l.w * l.h + j * l.w + (l.w - i - 1) + a * l.w * l.h * entries;
                    std::swap(flip[i1], flip[i2]);
                    if (z == 0) {
                        flip[i1] = -flip[i1];
                        flip[i2] = -flip[i2];
                    }
                }
            }
        }
    }
    // The average replaces the first image's output, so decoding batch 0 afterwards uses both
    // predictions.
    for (int i = 0; i < l.outputs; ++i) l.output[i] = (l.output[i] + flip[i]) / 2.f;
}
