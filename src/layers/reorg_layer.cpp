// Reorg layers on the host.
#include "layers/reorg_layer.h"

#include <cstdio>
#include <vector>

#include "math/blas.h"
#include "layers/layer_common.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "math/layer_kernels.h"

namespace {

// Builds, resizes and runs both reorg kinds through one shared constructor and one shared resize.
// The kinds differ in the sizes they hand to reorg_cpu: LAYER_REORG passes the output shape,
// LAYER_REORG_OLD the input shape, and the checks in set_output_size follow from that. A backward
// pass uses the same sizes as its forward with the direction flag flipped, which undoes the
// permutation. Sizes are settled before the buffers are allocated or resized, and the device
// copies are made last, from the host arrays.
const char *section_name(const layer &l) { return l.type == LAYER_REORG ? "[reorg3d]" : "[reorg]"; }

// Checks that reorg_cpu, called with the sizes this kind passes, stays inside batch x inputs values, then sets
// the output size.
void set_output_size(layer &l) {
    // Counted wide: the square of a stride the checks below refuse can leave the int range.
    const int s = l.stride;
    // The modulo and divisions below need a stride of at least 1, which make_reorg_kind checks
    // before calling here.
    const long long s2 = static_cast<long long>(s) * s;
    const char *name = section_name(l);
    const bool reverse = l.reverse != 0;
    if (!reverse && (l.w % s != 0 || l.h % s != 0))
        QX_LAYER_FATAL("%s stride = %d must divide the input width and height, got %d x %d", name, s, l.w, l.h);
    // The old kind passes its input channels to reorg_cpu in both modes, so they must split into
    // s2 groups even when not reversed: with stride 2, c = 64 passes and c = 6 is refused.
    if ((reverse || l.type == LAYER_REORG_OLD) && l.c % s2 != 0)
        QX_LAYER_FATAL("%s stride = %d needs a channel count that is a multiple of %lld, got %d", name, s, s2, l.c);
    // A reversed LAYER_REORG passes out_c = c / s2, and that count must itself be a multiple of
    // s2. With stride 2, c = 8 gives out_c = 2 and is refused, while c = 16 gives 4 and passes.
    if (reverse && l.type == LAYER_REORG && (l.c / s2) % s2 != 0)
        QX_LAYER_FATAL("%s reverse with stride = %d needs c / %lld to be a multiple of %lld, got c = %d", name, s, s2,
                       s2, l.c);
    // Past the checks s2 divides c (reverse) or s divides w and h, whose product with c fits an int: so does
    // every size below.
    if (reverse) {
        // Reverse trades channels for area: 13 x 13 x 256 with stride 2 becomes 26 x 26 x 64.
        l.out_w = l.w * s;
        l.out_h = l.h * s;
        l.out_c = static_cast<int>(l.c / s2);
    } else {
        // The plain mode trades area for channels: 26 x 26 x 64 with stride 2 becomes 13 x 13 x
        // 256.
        l.out_w = l.w / s;
        l.out_h = l.h / s;
        l.out_c = static_cast<int>(l.c * s2);
    }
    // Both counts come out equal, since the values are only moved: 13 * 13 * 256 = 26 * 26 * 64 =
    // 43264. The backward passes rely on this when they size the previous layer's gradient by
    // outputs.
    l.outputs = l.out_h * l.out_w * l.out_c;
    l.inputs = l.h * l.w * l.c;
}

// Needs l.output and l.delta already allocated for the current outputs, because both are handed
// over as the source of the device arrays. It overwrites the device pointers, so a resize frees
// the old ones first.
void make_device_arrays(layer &l) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    l.output_gpu = cuda_make_array(l.output, n);
    l.delta_gpu = cuda_make_array(l.delta, n);
}

layer make_reorg_kind(int type, int batch, int w, int h, int c, int stride, int reverse) {
    // Zero initialisation leaves output_gpu null on a host-only network, which is what
    // resize_reorg_kind tests.
    layer l{};
    l.type = type;
    l.batch = batch;
    l.stride = stride;
    l.w = w;
    l.h = h;
    l.c = c;
    // The layer stores the flag as a float, so the passes compare it with 0 to get a direction.
    l.reverse = static_cast<float>(reverse);
    const char *name = section_name(l);
    if (batch < 1 || w < 1 || h < 1 || c < 1)
        QX_LAYER_FATAL("Layer before reorg layer must output image (got %d x %d x %d, batch %d).", w, h, c, batch);
    if (stride < 1) QX_LAYER_FATAL("%s stride = %d must be at least 1", name, stride);
    set_output_size(l);
    if (type == LAYER_REORG)
        std::fprintf(stderr, "reorg                    /%2d %4d x%4d x%4d -> %4d x%4d x%4d\n", stride, w, h, c,
                     l.out_w, l.out_h, l.out_c);
    else
        std::fprintf(stderr, "reorg_old              /%2d  %4d x%4d x%4d   ->  %4d x%4d x%4d\n", stride, w, h, c,
                     l.out_w, l.out_h, l.out_c);
    const std::size_t n = static_cast<std::size_t>(l.outputs) * batch;
    l.output = xcalloc_t(float, n);
    l.delta = xcalloc_t(float, n);
    if (type == LAYER_REORG) {
        l.forward = forward_reorg_layer;
        l.backward = backward_reorg_layer;
    } else {
        l.forward = forward_reorg_old_layer;
        l.backward = backward_reorg_old_layer;
    }
    // Runs after the host buffers exist, since they are the source of the device copies.
    if (current_gpu_index >= 0) {
        make_device_arrays(l);
        l.forward_gpu = type == LAYER_REORG ? forward_reorg_layer_gpu : forward_reorg_old_layer_gpu;
        l.backward_gpu = type == LAYER_REORG ? backward_reorg_layer_gpu : backward_reorg_old_layer_gpu;
    }
    return l;
}

void resize_reorg_kind(layer *l, int w, int h) {
    // Taken before set_output_size overwrites l->outputs; resize_floats needs the old count as
    // well as the new one.
    const std::size_t old_n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->w = w;
    l->h = h;
    // Repeats the construction checks, so a new width or height that the stride does not divide
    // ends the process before a buffer is touched.
    set_output_size(*l);
    const std::size_t n = static_cast<std::size_t>(l->outputs) * l->batch;
    l->output = resize_floats(l->output, old_n, n);
    l->delta = resize_floats(l->delta, old_n, n);
    if (l->output_gpu) {
        cuda_free(l->output_gpu);
        cuda_free(l->delta_gpu);
        make_device_arrays(*l);
    }
}

// The permuted gradient is added into the previous layer's gradient, like every backward pass.
void add_permuted(const float *delta, int w, int h, int c, int batch, int s, int forward, float *state_delta,
                  int n) {
    // reorg_cpu writes its result into the array it is given, so the permuted values need a buffer
    // of their own before they can be added to what state_delta already holds.
    std::vector<float> permuted(static_cast<std::size_t>(n));
    reorg_cpu(delta, w, h, c, batch, s, forward, permuted.data());
    axpy_cpu(n, 1, permuted.data(), 1, state_delta, 1);
}

}  // namespace

layer make_reorg_layer(int batch, int w, int h, int c, int stride, int reverse) {
    return make_reorg_kind(LAYER_REORG, batch, w, h, c, stride, reverse);
}

layer make_reorg_old_layer(int batch, int w, int h, int c, int stride, int reverse) {
    return make_reorg_kind(LAYER_REORG_OLD, batch, w, h, c, stride, reverse);
}

void resize_reorg_layer(layer *l, int w, int h) { resize_reorg_kind(l, w, h); }
void resize_reorg_old_layer(layer *l, int w, int h) { resize_reorg_kind(l, w, h); }

void forward_reorg_layer(layer l, network_state state) {
    // With the output shape passed, the larger map reorg_cpu walks is the real input in plain
    // mode: 4 x 4 x 4 with stride 2 passes 2 x 2 x 16, which stands for a 4 x 4 x 4 map.
    reorg_cpu(state.input, l.out_w, l.out_h, l.out_c, l.batch, l.stride, l.reverse != 0, l.output);
}

void backward_reorg_layer(layer l, network_state state) {
    if (!state.delta) return;
    add_permuted(l.delta, l.out_w, l.out_h, l.out_c, l.batch, l.stride, l.reverse == 0, state.delta,
                 l.outputs * l.batch);
}

void forward_reorg_old_layer(layer l, network_state state) {
    // Passing the input shape makes the same 4 x 4 x 4 input with stride 2 be read as an 8 x 8 x 1
    // map, so the value order differs from LAYER_REORG although the output shape is the same.
    reorg_cpu(state.input, l.w, l.h, l.c, l.batch, l.stride, l.reverse != 0, l.output);
}

void backward_reorg_old_layer(layer l, network_state state) {
    if (!state.delta) return;
    add_permuted(l.delta, l.w, l.h, l.c, l.batch, l.stride, l.reverse == 0, state.delta, l.outputs * l.batch);
}

void forward_reorg_layer_gpu(layer l, network_state state) {
    reorg_ongpu(state.input, l.out_w, l.out_h, l.out_c, l.batch, l.stride, l.reverse != 0, l.output_gpu);
}

void backward_reorg_layer_gpu(layer l, network_state state) {
    if (!state.delta) return;
    // reorg_add_ongpu accumulates directly into state.delta, so no temporary is needed as on the
    // host.
    reorg_add_ongpu(l.delta_gpu, l.out_w, l.out_h, l.out_c, l.batch, l.stride, l.reverse == 0, state.delta);
}

void forward_reorg_old_layer_gpu(layer l, network_state state) {
    reorg_ongpu(state.input, l.w, l.h, l.c, l.batch, l.stride, l.reverse != 0, l.output_gpu);
}

void backward_reorg_old_layer_gpu(layer l, network_state state) {
    if (!state.delta) return;
    reorg_add_ongpu(l.delta_gpu, l.w, l.h, l.c, l.batch, l.stride, l.reverse == 0, state.delta);
}
