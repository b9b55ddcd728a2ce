// The region detection head on the host and its device steps.
#include "heads/region_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <immintrin.h>

#include "core/parallel.h"
#include "core/random.h"
#include "core/tree.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "heads/class_softmax.h"
#include "heads/head_arrays.h"
#include "heads/host_loss.h"
#include "heads/region_loss.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "math/layer_kernels.h"

namespace {
int slot_size(const layer &l) { return l.coords + l.classes + 1; }
size_t per_batch(const layer &l) { return static_cast<size_t>(l.batch) * l.outputs; }
int slot_count(const layer &l) { return l.w * l.h * l.n * l.batch; }

// The class softmax of one slot-major slot: flat, or over each group of the tree.
void normalize_slot_classes(const layer &l, float *slot) {
    float *cls = slot + 5;
    if (l.softmax_tree) {
        const tree *t = l.softmax_tree;
        for (int g = 0; g < t->group_count; ++g) class_softmax_in_place(cls + t->group_offset[g], t->group_size[g]);
    } else if (l.softmax) {
        class_softmax_in_place(cls, l.classes);
    }
}

// The device twin of normalize_slot_classes over the batch: one launch per tree group (or one for the flat
// softmax).
void normalize_classes_gpu(const layer &l) {
    const int size = slot_size(l);
    if (l.softmax_tree) {
        const tree *t = l.softmax_tree;
        for (int g = 0; g < t->group_count; ++g) {
            float *first = l.output_gpu + 5 + t->group_offset[g];
            softmax_gpu(first, t->group_size[g], size, slot_count(l), 1, first);
        }
    } else if (l.softmax) {
        softmax_gpu(l.output_gpu + 5, l.classes, size, slot_count(l), 1, l.output_gpu + 5);
    }
}

// The objectness logistic of image b's slots of the slot-major output.
void activate_image_objectness(const layer &l, int b) {
    const int size = slot_size(l), slots = l.w * l.h * l.n;
    for (int s = b * slots; s < (b + 1) * slots; ++s) {
        float &o = l.output[static_cast<size_t>(s) * size + 4];
        o = logistic_activate_region(o);
    }
}

// The reorderings between the planar layout (every location of channel 0, then of channel 1, ...) and the
// slot-major one (every channel of location 0, then of location 1, ...) go 4 x 4 through SSE registers, a block
// of locations at a time so that the block's rows stay in cache.
constexpr int kReorderBlock = 16;

template <bool Add>
inline void put4(float *to, __m128 v) {
    if constexpr (Add) v = _mm_add_ps(_mm_loadu_ps(to), v);
    _mm_storeu_ps(to, v);
}
template <bool Add>
inline void put1(float &to, float v) {
    if constexpr (Add) to += v;
    else to = v;
}

// dst[j*ds + i] = src[i*ss + j] (or += with Add) for i < rows, j < cols: the same values and the same single
// additions as the element-by-element loop.
template <bool Add>
void transpose_block(const float *src, int ss, float *dst, int ds, int rows, int cols) {
    int i = 0;
    for (; i + 4 <= rows; i += 4) {
        int j = 0;
        for (; j + 4 <= cols; j += 4) {
            const float *s = src + i * ss + j;
            __m128 r0 = _mm_loadu_ps(s), r1 = _mm_loadu_ps(s + ss), r2 = _mm_loadu_ps(s + 2 * ss);
            __m128 r3 = _mm_loadu_ps(s + 3 * ss);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            float *d = dst + j * ds + i;
            put4<Add>(d, r0);
            put4<Add>(d + ds, r1);
            put4<Add>(d + 2 * ds, r2);
            put4<Add>(d + 3 * ds, r3);
        }
        for (; j < cols; ++j)
            for (int k = i; k < i + 4; ++k) put1<Add>(dst[j * ds + k], src[k * ss + j]);
    }
    for (; i < rows; ++i)
        for (int j = 0; j < cols; ++j) put1<Add>(dst[j * ds + i], src[i * ss + j]);
}

// Image b's planar values into activated slot-major rows: each block of rows is normalised and activated as soon
// as it is written, while it is in cache.
void planar_to_activated_slots(const layer &l, const float *from, float *to) {
    const int plane = l.w * l.h, size = slot_size(l), channels = size * l.n;
    for (int p0 = 0; p0 < plane; p0 += kReorderBlock) {
        const int p1 = std::min(plane, p0 + kReorderBlock);
        transpose_block<false>(from + p0, plane, to + p0 * channels, channels, channels, p1 - p0);
        for (int p = p0; p < p1; ++p)
            for (int a = 0; a < l.n; ++a) {
                float *slot = to + p * channels + a * size;
                normalize_slot_classes(l, slot);
                slot[4] = logistic_activate_region(slot[4]);
            }
    }
}

// Whether n values are all zero (of either sign): one OR over their bits, which the compiler vectorises.
bool all_zero(const float *x, int n) {
    std::uint32_t bits = 0;
    for (int i = 0; i < n; ++i) {
        std::uint32_t u;
        std::memcpy(&u, x + i, sizeof u);
        bits |= u;
    }
    return (bits & 0x7fffffffu) == 0;
}

// The way back, added into a planar gradient. The loss leaves the classes of most slots at zero (only slots that
// train a class have them): a block of locations whose anchor has none adds just the box and objectness entries.
// Adding a zero changes no value (but for the sign of a zero).
void add_slots_to_planar(const layer &l, const float *from, float *to) {
    const int plane = l.w * l.h, size = slot_size(l), channels = size * l.n;
    for (int p0 = 0; p0 < plane; p0 += kReorderBlock) {
        const int p1 = std::min(plane, p0 + kReorderBlock);
        for (int a = 0; a < l.n; ++a) {
            const int c0 = a * size;
            bool classes_zero = true;
            for (int p = p0; p < p1 && classes_zero; ++p)
                classes_zero = all_zero(from + p * channels + c0 + 5, size - 5);
            transpose_block<true>(from + p0 * channels + c0, channels, to + c0 * plane + p0, plane, p1 - p0,
                                  classes_zero ? 5 : size);
        }
    }
}
}  // namespace

float logistic_activate_region(float x) { return 1.f / (1.f + std::exp(-x)); }
float logistic_gradient_region(float y) { return (1 - y) * y; }

layer make_region_layer(int batch, int w, int h, int n, int classes, int coords, int max_boxes) {
    layer l{};
    l.type = LAYER_REGION;
    l.n = n;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.classes = classes;
    l.coords = coords;
    l.c = l.out_c = n * (classes + coords + 1);
    l.out_w = w;
    l.out_h = h;
    l.outputs = l.inputs = h * w * l.c;
    l.max_boxes = max_boxes;
    l.truth_size = 4 + 2;
    l.truths = max_boxes * l.truth_size;
    l.cost = xcalloc_t(float, 1);
    l.biases = xcalloc_t(float, 2 * static_cast<size_t>(n));
    for (int i = 0; i < 2 * n; ++i) l.biases[i] = .5f;
    l.bias_updates = xcalloc_t(float, 2 * static_cast<size_t>(n));
    make_head_arrays(l, false);
    l.forward = forward_region_layer;
    l.backward = backward_region_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_region_layer_gpu;
        l.backward_gpu = backward_region_layer_gpu;
    }
    std::fprintf(stderr, "detection\n");
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    return l;
}

void resize_region_layer(layer *l, int w, int h) {
    resize_head(*l, w, h, l->n * slot_size(*l));
}

int region_entry_index(layer l, int batch, int location, int entry) {
    int a = location / (l.w * l.h);
    int loc = location % (l.w * l.h);
    return batch * l.outputs + a * l.w * l.h * slot_size(l) + entry * l.w * l.h + loc;
}

int region_slot_index(const layer &l, int b, int a, int col, int row) {
    return b * l.outputs + (a + l.n * (col + row * l.w)) * slot_size(l);
}

// The images are apart: each is reordered, normalised and activated on one of the library's workers, and while
// training with truths its loss follows at once, while its values are in cache.
void forward_region_layer(layer l, network_state state) {
    const bool image_losses = state.train && state.truth;
    std::vector<region_image_sums> sums(image_losses ? static_cast<size_t>(l.batch) : 0);
    parallel_for(l.batch, [&](long b) {
        const size_t at = static_cast<size_t>(b) * l.outputs;
        planar_to_activated_slots(l, state.input + at, l.output + at);
        if (image_losses) region_image_loss(l, state, static_cast<int>(b), sums[static_cast<size_t>(b)]);
    });
    if (image_losses) finish_region_loss(l, sums);
    else if (state.train) forward_region_layer_loss(l, state);
}

void backward_region_layer(layer l, network_state state) {
    if (!state.delta) return;
    parallel_for(l.batch, [&](long b) {
        const size_t at = static_cast<size_t>(b) * l.outputs;
        add_slots_to_planar(l, l.delta + at, state.delta + at);
    });
}

void forward_region_layer_gpu(layer l, network_state state) {
    flatten_ongpu(state.input, l.w * l.h, slot_size(l) * l.n, l.batch, 1, l.output_gpu);
    normalize_classes_gpu(l);
    cuda_pull_array(l.output_gpu, l.output, per_batch(l));
    // The truth is read only in training: outside it, it is not pulled.
    network_state pulled = state;
    if (!state.train) pulled.truth = nullptr;
    std::vector<float> truth;
    parallel_for(l.batch, [&](long b) { activate_image_objectness(l, static_cast<int>(b)); });
    if (state.train) forward_region_layer_loss(l, host_loss_state(l, pulled, l.output, truth));
    cuda_push_array(l.output_gpu, l.output, per_batch(l));
    if (state.train) cuda_push_array(l.delta_gpu, l.delta, per_batch(l));
}

void backward_region_layer_gpu(layer l, network_state state) {
    if (!state.delta) return;
    float *planar = cuda_make_array(nullptr, per_batch(l));
    flatten_ongpu(l.delta_gpu, l.w * l.h, slot_size(l) * l.n, l.batch, 0, planar);
    axpy_ongpu(static_cast<int>(per_batch(l)), 1, planar, 1, state.delta, 1);
    cuda_free(planar);
}
