// Max-pool and local average-pool layer on the device: one thread per output value forward, one per input value
// backward (gathering the outputs whose window covers it, so that no two threads write the same gradient).
#include <cfloat>
#include <cmath>

#include "gpu/quil_cuda.h"
#include "layers/layer_common.h"
#include "layers/maxpool_layer.h"
#include "math/blas_kernels.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

// The outputs whose window may cover input row (or column) i: a superset of them, from the first output row
// whose window could reach i to the last; the callers check the window exactly.
struct Span {
    int first, last;
};
__device__ inline Span covering(int i, int size, int stride, int offset) {
    // Output o covers i when o * stride + offset <= i < o * stride + offset + size (offset = -pad / 2).
    const int hi = i - offset;                 // o * stride <= hi
    const int lo = i - offset - size + 1;      // o * stride >= lo
    Span s;
    s.last = hi >= 0 ? hi / stride : -1;
    s.first = lo > 0 ? (lo + stride - 1) / stride : 0;
    return s;
}

// The number of window positions of output (oy, ox) inside the input.
__device__ inline int window_count(int oy, int ox, int h, int w, int size, int stride_x, int stride_y, int offset) {
    const int y0 = oy * stride_y + offset, x0 = ox * stride_x + offset;
    const int rows = min(y0 + size, h) - max(y0, 0);
    const int cols = min(x0 + size, w) - max(x0, 0);
    return rows > 0 && cols > 0 ? rows * cols : 0;
}

}  // namespace

__global__ void forward_maxpool_depth_layer_kernel(int n, int w, int h, int c, int out_c, int batch,
                                                   const float *input, float *output, int *indexes) {
    const std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(n)) return;
    const int j = static_cast<int>(id % w);
    const int i = static_cast<int>((id / w) % h);
    const int b = static_cast<int>((id / (static_cast<std::size_t>(w) * h)) % batch);
    for (int g = 0; g < out_c; ++g) {
        const int out_index = j + w * (i + h * (g + out_c * b));
        float max = -FLT_MAX;
        int max_i = -1;
        for (int k = g; k < c; k += out_c) {
            const int in_index = j + w * (i + h * (k + c * b));
            if (input[in_index] > max) {
                max = input[in_index];
                max_i = in_index;
            }
        }
        output[out_index] = max;
        if (indexes) indexes[out_index] = max_i;
    }
}

__global__ void backward_maxpool_depth_layer_kernel(int n, const float *delta, float *prev_delta,
                                                    const int *indexes) {
    const std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(n)) return;
    // Output channels read disjoint input channels: no two threads add into the same gradient.
    const int index = indexes[id];
    if (index >= 0) prev_delta[index] += delta[id];
}

__global__ void forward_maxpool_layer_kernel(int n, int h, int w, int c, int stride_x, int stride_y, int size,
                                             int pad, const float *input, float *output, int *indexes) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(n)) return;
    const int out_h = (h + pad - size) / stride_y + 1;
    const int out_w = (w + pad - size) / stride_x + 1;
    int id = static_cast<int>(t);
    const int j = id % out_w;
    id /= out_w;
    const int i = id % out_h;
    id /= out_h;
    const int k = id % c;
    const int b = id / c;
    const int offset = -pad / 2;
    float max = -INFINITY;
    int max_i = -1;
    for (int l = 0; l < size; ++l)
        for (int m = 0; m < size; ++m) {
            const int y = i * stride_y + offset + l, x = j * stride_x + offset + m;
            if (y < 0 || y >= h || x < 0 || x >= w) continue;
            const int index = x + w * (y + h * (k + b * c));
            if (input[index] > max) {
                max = input[index];
                max_i = index;
            }
        }
    output[t] = max;
    if (indexes) indexes[t] = max_i;
}

__global__ void backward_maxpool_layer_kernel(int n, int h, int w, int c, int stride_x, int stride_y, int size,
                                              int pad, const float *delta, float *prev_delta, const int *indexes) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(n)) return;
    const int out_h = (h + pad - size) / stride_y + 1;
    const int out_w = (w + pad - size) / stride_x + 1;
    const int index = static_cast<int>(t);
    int id = index;
    const int j = id % w;
    id /= w;
    const int i = id % h;
    id /= h;
    const int k = id % c;
    const int b = id / c;
    const int offset = -pad / 2;
    const Span rows = covering(i, size, stride_y, offset), cols = covering(j, size, stride_x, offset);
    float sum = 0;
    for (int oy = rows.first; oy <= rows.last && oy < out_h; ++oy)
        for (int ox = cols.first; ox <= cols.last && ox < out_w; ++ox) {
            const int out_index = ox + out_w * (oy + out_h * (k + c * b));
            if (indexes[out_index] == index) sum += delta[out_index];
        }
    prev_delta[index] += sum;
}

// Clears the outputs that are not the maximum of their own input position's window (output and input have the
// same size). A cleared output no longer depends on the input: its argmax becomes -1, so the backward pass sends
// it no gradient and every other gradient of the input stays as it is.
__global__ void forward_zero_nonmax_kernel(int n, const float *input, float *output, int *indexes) {
    const std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(n)) return;
    if (input[id] != output[id]) {
        output[id] = 0;
        if (indexes) indexes[id] = -1;
    }
}

__global__ void forward_local_avgpool_layer_kernel(int n, int h, int w, int c, int stride_x, int stride_y, int size,
                                                   int pad, const float *input, float *output) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(n)) return;
    const int out_h = (h + pad - size) / stride_y + 1;
    const int out_w = (w + pad - size) / stride_x + 1;
    int id = static_cast<int>(t);
    const int j = id % out_w;
    id /= out_w;
    const int i = id % out_h;
    id /= out_h;
    const int k = id % c;
    const int b = id / c;
    const int offset = -pad / 2;
    float sum = 0;
    int count = 0;
    for (int l = 0; l < size; ++l)
        for (int m = 0; m < size; ++m) {
            const int y = i * stride_y + offset + l, x = j * stride_x + offset + m;
            if (y < 0 || y >= h || x < 0 || x >= w) continue;
            sum += input[x + w * (y + h * (k + b * c))];
            ++count;
        }
    output[t] = count ? sum / count : 0.f;
}

// Each covering output hands back its gradient divided by the number of input positions its mean was taken
// over, as on the host.
__global__ void backward_local_avgpool_layer_kernel(int n, int h, int w, int c, int stride_x, int stride_y, int size,
                                                    int pad, const float *delta, float *prev_delta) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(n)) return;
    const int out_h = (h + pad - size) / stride_y + 1;
    const int out_w = (w + pad - size) / stride_x + 1;
    int id = static_cast<int>(t);
    const int j = id % w;
    id /= w;
    const int i = id % h;
    id /= h;
    const int k = id % c;
    const int b = id / c;
    const int offset = -pad / 2;
    const Span rows = covering(i, size, stride_y, offset), cols = covering(j, size, stride_x, offset);
    float sum = 0;
    for (int oy = rows.first; oy <= rows.last && oy < out_h; ++oy)
        for (int ox = cols.first; ox <= cols.last && ox < out_w; ++ox) {
            const int count = window_count(oy, ox, h, w, size, stride_x, stride_y, offset);
            if (count) sum += delta[ox + out_w * (oy + out_h * (k + c * b))] / count;
        }
    prev_delta[t] += sum;
}

namespace {

// The blur's passes see the flags, workspace and network of the owner's pass.
network_state blur_state(const network_state &state, float *input, float *delta) {
    network_state s{};
    s.train = state.train;
    s.workspace = state.workspace;
    s.net = state.net;
    if (!state.train) s.index = state.index;
    s.input = input;
    s.delta = delta;
    return s;
}

void forward_pool_blur_gpu(const layer &l, const network_state &state) {
    layer &blur = *l.input_layer;
    blur.forward_gpu(blur, blur_state(state, l.output_gpu, nullptr));
    simple_copy_ongpu(l.outputs * l.batch, l.output_gpu, l.antialiasing_input_gpu);
    simple_copy_ongpu(blur.outputs * blur.batch, blur.output_gpu, l.output_gpu);
}

// The blurred output's gradient goes to the blur; the pool's own gradient is what the blur hands back.
void backward_pool_blur_gpu(const layer &l, const network_state &state) {
    layer &blur = *l.input_layer;
    simple_copy_ongpu(blur.outputs * blur.batch, l.delta_gpu, blur.delta_gpu);
    fill_ongpu(l.outputs * l.batch, 0, l.delta_gpu, 1);
    blur.backward_gpu(blur, blur_state(state, l.antialiasing_input_gpu, l.delta_gpu));
}

// zero-nonmax pairs each output with the input value at the same position: only for outputs of the input's size.
bool zero_nonmax_applies(const layer &l) {
    return l.maxpool_zero_nonmax && !l.maxpool_depth && l.out_w == l.w && l.out_h == l.h && l.out_c == l.c;
}

}  // namespace

void forward_maxpool_layer_gpu(layer l, network_state state) {
    if (l.maxpool_depth) {
        const int n = l.out_h * l.out_w * l.batch;
        launch_kernel(forward_maxpool_depth_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                      get_cuda_stream(), n, l.w, l.h, l.c, l.out_c, l.batch, state.input, l.output_gpu,
                      l.indexes_gpu);
        CHECK_LAUNCH();
        return;
    }
    const int n = l.out_h * l.out_w * l.out_c * l.batch;
    launch_kernel(forward_maxpool_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                  get_cuda_stream(), n, l.h, l.w, l.c, l.stride_x, l.stride_y, l.size, l.pad, state.input,
                  l.output_gpu, l.indexes_gpu);
    CHECK_LAUNCH();
    if (zero_nonmax_applies(l)) {
        launch_kernel(forward_zero_nonmax_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                      get_cuda_stream(), n, state.input, l.output_gpu, l.indexes_gpu);
        CHECK_LAUNCH();
    }
    if (l.antialiasing) forward_pool_blur_gpu(l, state);
}

void backward_maxpool_layer_gpu(layer l, network_state state) {
    if (!state.delta || !l.indexes_gpu) return;
    if (l.antialiasing) backward_pool_blur_gpu(l, state);
    if (l.maxpool_depth) {
        const int n = l.out_h * l.out_w * l.out_c * l.batch;
        launch_kernel(backward_maxpool_depth_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                      get_cuda_stream(), n, l.delta_gpu, state.delta, l.indexes_gpu);
        CHECK_LAUNCH();
        return;
    }
    const int n = l.h * l.w * l.c * l.batch;
    launch_kernel(backward_maxpool_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                  get_cuda_stream(), n, l.h, l.w, l.c, l.stride_x, l.stride_y, l.size, l.pad, l.delta_gpu, state.delta,
                  l.indexes_gpu);
    CHECK_LAUNCH();
}

void forward_local_avgpool_layer_gpu(layer l, network_state state) {
    const int n = l.out_h * l.out_w * l.out_c * l.batch;
    launch_kernel(forward_local_avgpool_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                  get_cuda_stream(), n, l.h, l.w, l.c, l.stride_x, l.stride_y, l.size, l.pad, state.input,
                  l.output_gpu);
    CHECK_LAUNCH();
}

void backward_local_avgpool_layer_gpu(layer l, network_state state) {
    if (!state.delta) return;
    const int n = l.h * l.w * l.c * l.batch;
    launch_kernel(backward_local_avgpool_layer_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0,
                  get_cuda_stream(), n, l.h, l.w, l.c, l.stride_x, l.stride_y, l.size, l.pad, l.delta_gpu,
                  state.delta);
    CHECK_LAUNCH();
}
