// GPU layer-structure routines.
#include "math/layer_kernels.h"

#include <cfloat>
#include <cstdio>

#include "math/blas_kernels.h"
#include "math/device_util.cuh"
#include "math/layer_kernels_device.cuh"

using qx_device::blocks_for;
using qx_device::thread_index;
using qx_device::warpAllReduceSum;

namespace {

// Softmax with temperature of n values `stride` apart, in single precision.
__device__ void softmax_device(const float *input, int n, float temp, int stride, float *output) {
    float largest = -FLT_MAX;
    for (int i = 0; i < n; ++i)
        if (input[i * stride] > largest) largest = input[i * stride];
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        const float e = expf(input[i * stride] / temp - largest / temp);
        sum += e;
        output[i * stride] = e;
    }
    for (int i = 0; i < n; ++i) output[i * stride] /= sum;
}

void check_resampling(int w1, int h1, int w2, int h2, int &stride, int &sample, bool blanks) {
    stride = w1 / w2;
    sample = w2 / w1;
    if (!(stride == h1 / h2)) QX_FATAL(blanks ? "stride == h1 / h2" : "stride == h1/h2");
    if (!(sample == h2 / h1)) QX_FATAL(blanks ? "sample == h2 / h1" : "sample == h2/h1");
    if (stride < 1) stride = 1;
    if (sample < 1) sample = 1;
}

}  // namespace

__global__ void reorg_kernel(int N, const float *x, int w, int h, int c, int batch, int stride, int forward,
                             float *out) {
    (void)batch;
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(N)) return;
    const int in_index = static_cast<int>(t);
    const int i = in_index % w, j = (in_index / w) % h, k = (in_index / (w * h)) % c, b = in_index / (w * h * c);
    const int out_c = c / (stride * stride);
    const int c2 = k % out_c, offset = k / out_c;
    const int w2 = i * stride + offset % stride, h2 = j * stride + offset / stride;
    const int out_index = w2 + w * stride * (h2 + h * stride * (c2 + out_c * b));
    if (forward)
        out[out_index] = x[in_index];
    else
        out[in_index] = x[out_index];
}

__global__ void flatten_kernel(int N, const float *x, int spatial, int layers, int batch, int forward, float *out) {
    (void)batch;
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(N)) return;
    const int i = static_cast<int>(t);
    const int s = i % spatial, c = (i / spatial) % layers, b = i / (spatial * layers);
    const int i1 = b * layers * spatial + c * spatial + s;
    const int i2 = b * layers * spatial + s * layers + c;
    if (forward)
        out[i2] = x[i1];
    else
        out[i1] = x[i2];
}

__global__ void upsample_kernel(std::size_t N, float *in, int w, int h, int c, int batch, int stride, int forward,
                                float scale, float *out) {
    const std::size_t t = thread_index();
    if (t >= N) return;
    const std::size_t ws = static_cast<std::size_t>(w) * stride, hs = static_cast<std::size_t>(h) * stride;
    const std::size_t out_w = t % ws, t1 = t / ws, out_h = t1 % hs, t2 = t1 / hs;
    const std::size_t out_c = t2 % c, b = (t2 / c) % batch;
    const std::size_t plane = static_cast<std::size_t>(w) * h;
    const std::size_t in_index = b * plane * c + out_c * plane + (out_h / stride) * w + out_w / stride;
    if (forward)
        out[t] += scale * in[in_index];
    else
        atomicAdd(in + in_index, scale * out[t]);
}

__global__ void shortcut_kernel(int count, int minw, int minh, int minc, int stride, int sample, int batch, int w1,
                                int h1, int c1, const float *add, int w2, int h2, int c2, float *out) {
    (void)batch;
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(count)) return;
    int id = static_cast<int>(t);
    const int i = id % minw;
    id /= minw;
    const int j = id % minh;
    id /= minh;
    const int k = id % minc;
    const int b = id / minc;
    const int out_index = i * sample + w2 * (j * sample + h2 * (k + c2 * b));
    const int add_index = i * stride + w1 * (j * stride + h1 * (k + c1 * b));
    out[out_index] += add[add_index];
}

// The one-step form of input_shortcut_gpu's resampling path (no wrapper launches it): at every position of the
// resampled region, out at the output-side index = in at that index + add at the input-side index.
__global__ void input_shortcut_kernel(const float *in, int count, int minw, int minh, int minc, int stride, int sample,
                                      int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2,
                                      float *out) {
    (void)batch;
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(count)) return;
    int id = static_cast<int>(t);
    const int i = id % minw;
    id /= minw;
    const int j = id % minh;
    id /= minh;
    const int k = id % minc;
    const int b = id / minc;
    const int out_index = i * sample + w2 * (j * sample + h2 * (k + c2 * b));
    const int add_index = i * stride + w1 * (j * stride + h1 * (k + c1 * b));
    out[out_index] = in[out_index] + add[add_index];
}

__global__ void simple_input_shortcut_kernel(const float *in, int size, const float *add, float *out) {
    const std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(size)) out[i] = in[i] + add[i];
}

__global__ void softmax_kernel(int n, int offset, int groups, const float *input, float temp, float *output) {
    const std::size_t g = thread_index();
    if (g >= static_cast<std::size_t>(groups)) return;
    softmax_device(input + g * offset, n, temp, 1, output + g * offset);
}

__global__ void softmax_kernel_new_api(const float *input, int n, int batch, int batch_offset, int groups,
                                       int group_offset, int stride, float temp, float *output) {
    const std::size_t id = thread_index();
    if (id >= static_cast<std::size_t>(batch) * groups) return;
    const int b = static_cast<int>(id / groups), g = static_cast<int>(id % groups);
    const std::size_t offset = static_cast<std::size_t>(b) * batch_offset + static_cast<std::size_t>(g) * group_offset;
    softmax_device(input + offset, n, temp, stride, output + offset);
}

__global__ void softmax_tree_kernel(const float *input, int spatial, int batch, int stride, float temp, float *output,
                                    int groups, const int *group_size, const int *group_offset) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(spatial) * batch * groups) return;
    const int s = static_cast<int>(t % spatial), g = static_cast<int>((t / spatial) % groups),
              b = static_cast<int>((t / spatial) / groups);
    const std::size_t offset =
        static_cast<std::size_t>(group_offset[g]) * spatial + static_cast<std::size_t>(b) * stride + s;
    softmax_device(input + offset, group_size[g], temp, spatial, output + offset);
}

__device__ inline int scale_index(int i, int channel_size, int batch_size, int scale_wh) {
    return scale_wh ? i % channel_size + (i / batch_size) * channel_size : i / channel_size;
}

__global__ void scale_channels_kernel(const float *input, int size, int channel_size, int batch_size, int scale_wh,
                                      const float *scales, float *output) {
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(size)) return;
    output[i] = input[i] * scales[scale_index(static_cast<int>(i), channel_size, batch_size, scale_wh)];
}

__global__ void backward_scale_channels_kernel(const float *delta, int size, int channel_size, int batch_size,
                                               int scale_wh, const float *scales, float *input_delta,
                                               const float *input, float *scales_delta) {
    QX_USES_BARRIERS();  // whether a warp sums depends on the channel size
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(size)) return;
    const int i = static_cast<int>(t);
    const int k = scale_index(i, channel_size, batch_size, scale_wh);
    if (input_delta) input_delta[i] += scales[k] * delta[i];
    if (!scales_delta) return;  // the same for every thread of the launch
    if (scale_wh) {
        atomicAdd(scales_delta + k, delta[i] * input[i] / static_cast<float>(channel_size));
    } else {
        // A warp whose 32 positions all lie below size and in one channel sums first and adds once.
        const int first = 32 * (i / 32), last = first + 31;
        if (last < size && first / channel_size == last / channel_size) {
            const float sum = warpAllReduceSum(delta[i] * input[i]);
            if (i % 32 == 0) atomicAdd(scales_delta + k, sum);
        } else {
            atomicAdd(scales_delta + k, delta[i] * input[i]);
        }
    }
}

__global__ void sam_kernel(const float *input, int size, int channel_size, const float *scales, float *output) {
    (void)channel_size;
    const std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(size)) output[i] = input[i] * scales[i];
}

__global__ void backward_sam_kernel(const float *delta, int size, int channel_size, const float *scales,
                                    float *input_delta, const float *input, float *scales_delta) {
    (void)channel_size;
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(size)) return;
    if (scales_delta) scales_delta[i] += delta[i] * input[i];
    if (input_delta) input_delta[i] += scales[i] * delta[i];
}

__global__ void forward_implicit_kernel(int N, int batch, int nweights, const float *weights, float *output) {
    (void)batch;
    const std::size_t i = thread_index();
    if (i < static_cast<std::size_t>(N)) output[i] = weights[i % nweights];
}

__global__ void backward_implicit_kernel(int N, int batch, int nweights, float *weight_updates, const float *delta) {
    const std::size_t i = thread_index();
    if (i >= static_cast<std::size_t>(N)) return;
    for (int b = 0; b < batch; ++b) weight_updates[i] += delta[i + static_cast<std::size_t>(b) * nweights];
}

__global__ void coord_conv_kernel(float *dst, int w, int h, int chan, int batch, int type) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(w) * h * chan * batch) return;
    const int x = static_cast<int>(t % w), y = static_cast<int>((t / w) % h), k = static_cast<int>((t / (w * h)) % chan);
    if (k > 2) return;
    if (type == 1) dst[t] = 0;
    if (type != 0) return;
    const float x_val = 2.0f * static_cast<float>(x) / static_cast<float>(w) - 1;
    const float y_val = 2.0f * static_cast<float>(y) / static_cast<float>(h) - 1;
    dst[t] = k == 0 ? x_val : k == 1 ? y_val : sqrtf(x_val * x_val + y_val * y_val);
}

// ---- Wrappers.

void reorg_ongpu(const float *x, int w, int h, int c, int batch, int stride, int forward, float *out) {
    if (stride <= 0 || c % (stride * stride) != 0) {
        char message[128];
        std::snprintf(message, sizeof message, "reorg_ongpu: channels %d are not a multiple of stride*stride (stride %d)",
                      c, stride);
        QX_FATAL(message);
    }
    const int size = w * h * c * batch;
    if (size <= 0) return;
    launch_kernel(reorg_kernel, cuda_grid_dims(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(), size,
                  x, w, h, c, batch, stride, forward, out);
    CHECK_LAUNCH();
}

void flatten_ongpu(const float *x, int spatial, int layers, int batch, int forward, float *out) {
    const int size = spatial * layers * batch;
    if (size <= 0) return;
    launch_kernel(flatten_kernel, cuda_grid_dims(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(),
                  size, x, spatial, layers, batch, forward, out);
    CHECK_LAUNCH();
}

void upsample_gpu(float *in, int w, int h, int c, int batch, int stride, int forward, float scale, float *out) {
    const std::size_t size = static_cast<std::size_t>(w) * h * c * batch * stride * stride;
    if (size == 0) return;
    launch_kernel(upsample_kernel, cuda_grid_dims(size), dim3(BLOCK), 0, get_cuda_stream(), size, in, w, h, c, batch,
                  stride, forward, scale, out);
    CHECK_LAUNCH();
}

namespace {
void launch_shortcut(int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2, float *out,
                     int stride, int sample) {
    const int minw = w1 < w2 ? w1 : w2, minh = h1 < h2 ? h1 : h2, minc = c1 < c2 ? c1 : c2;
    const int size = batch * minw * minh * minc;
    if (size <= 0) return;
    launch_kernel(shortcut_kernel, cuda_grid_dims(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(),
                  size, minw, minh, minc, stride, sample, batch, w1, h1, c1, add, w2, h2, c2, out);
}
}  // namespace

void shortcut_gpu(int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2, float *out) {
    int stride, sample;
    check_resampling(w1, h1, w2, h2, stride, sample, false);
    launch_shortcut(batch, w1, h1, c1, add, w2, h2, c2, out, stride, sample);
    CHECK_LAUNCH();
}

void input_shortcut_gpu(const float *in, int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2,
                        float *out) {
    if (w1 == w2 && h1 == h2 && c1 == c2) {
        const int size = batch * w1 * h1 * c1;
        if (size <= 0) return;
        launch_kernel(simple_input_shortcut_kernel, cuda_grid_dims(static_cast<std::size_t>(size)), dim3(BLOCK), 0,
                      get_cuda_stream(), in, size, add, out);
        CHECK_LAUNCH();
        return;
    }
    int stride, sample;
    check_resampling(w1, h1, w2, h2, stride, sample, true);
    simple_copy_ongpu(w2 * h2 * c2 * batch, in, out);
    launch_shortcut(batch, w1, h1, c1, add, w2, h2, c2, out, stride, sample);
    CHECK_LAUNCH();
}

void softmax_gpu(const float *input, int n, int offset, int groups, float temp, float *output) {
    if (groups <= 0) return;
    launch_kernel(softmax_kernel, cuda_grid_dims(static_cast<std::size_t>(groups)), dim3(BLOCK), 0, get_cuda_stream(),
                  n, offset, groups, input, temp, output);
    CHECK_LAUNCH();
}

void softmax_gpu_new_api(const float *input, int n, int batch, int batch_offset, int groups, int group_offset,
                         int stride, float temp, float *output) {
    const std::size_t count = static_cast<std::size_t>(batch) * groups;
    if (count == 0) return;
    launch_kernel(softmax_kernel_new_api, cuda_grid_dims(count), dim3(BLOCK), 0, get_cuda_stream(), input, n, batch,
                  batch_offset, groups, group_offset, stride, temp, output);
    CHECK_LAUNCH();
}

void softmax_tree_gpu_arrays(const float *input, int spatial, int batch, int stride, float temp, float *output,
                             int groups, const int *group_size_gpu, const int *group_offset_gpu) {
    const std::size_t count = static_cast<std::size_t>(spatial) * batch * groups;
    if (count == 0) return;
    launch_kernel(softmax_tree_kernel, cuda_grid_dims(count), dim3(BLOCK), 0, get_cuda_stream(), input, spatial, batch,
                  stride, temp, output, groups, group_size_gpu, group_offset_gpu);
    CHECK_LAUNCH();
}

void softmax_tree_gpu(const float *input, int spatial, int batch, int stride, float temp, float *output, tree hier) {
    int *sizes = cuda_make_int_array_new_api(hier.group_size, static_cast<std::size_t>(hier.group_count));
    int *offsets = cuda_make_int_array_new_api(hier.group_offset, static_cast<std::size_t>(hier.group_count));
    softmax_tree_gpu_arrays(input, spatial, batch, stride, temp, output, hier.group_count, sizes, offsets);
    cuda_free(sizes);
    cuda_free(offsets);
}

void scale_channels_gpu(const float *input, int size, int channel_size, int batch_size, int scale_wh,
                        const float *scales, float *output) {
    if (size <= 0) return;
    launch_kernel(scale_channels_kernel, blocks_for(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(),
                  input, size, channel_size, batch_size, scale_wh, scales, output);
    CHECK_LAUNCH();
}

void backward_scale_channels_gpu(const float *delta, int size, int channel_size, int batch_size, int scale_wh,
                                 const float *scales, float *input_delta, const float *input, float *scales_delta) {
    if (size <= 0) return;
    launch_kernel(backward_scale_channels_kernel, blocks_for(static_cast<std::size_t>(size)), dim3(BLOCK), 0,
                  get_cuda_stream(), delta, size, channel_size, batch_size, scale_wh, scales, input_delta, input,
                  scales_delta);
    CHECK_LAUNCH();
}

void sam_gpu(const float *input, int size, int channel_size, const float *scales, float *output) {
    if (size <= 0) return;
    launch_kernel(sam_kernel, blocks_for(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(), input,
                  size, channel_size, scales, output);
    CHECK_LAUNCH();
}

void backward_sam_gpu(const float *delta, int size, int channel_size, const float *scales, float *input_delta,
                      const float *input, float *scales_delta) {
    if (size <= 0) return;
    launch_kernel(backward_sam_kernel, blocks_for(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(),
                  delta, size, channel_size, scales, input_delta, input, scales_delta);
    CHECK_LAUNCH();
}

void forward_implicit_gpu(int batch, int nweights, const float *weights, float *output) {
    const int size = batch * nweights;
    if (size <= 0) return;
    launch_kernel(forward_implicit_kernel, cuda_grid_dims(static_cast<std::size_t>(size)), dim3(BLOCK), 0,
                  get_cuda_stream(), size, batch, nweights, weights, output);
    CHECK_LAUNCH();
}

void backward_implicit_gpu(int batch, int nweights, float *weight_updates, const float *delta) {
    if (nweights <= 0) return;
    launch_kernel(backward_implicit_kernel, cuda_grid_dims(static_cast<std::size_t>(nweights)), dim3(BLOCK), 0,
                  get_cuda_stream(), nweights, batch, nweights, weight_updates, delta);
    CHECK_LAUNCH();
}

void coord_conv_gpu(float *dst, int size, int w, int h, int chan, int batch, int type) {
    if (size <= 0) return;
    launch_kernel(coord_conv_kernel, blocks_for(static_cast<std::size_t>(size)), dim3(BLOCK), 0, get_cuda_stream(), dst,
                  w, h, chan, batch, type);
    CHECK_LAUNCH();
}
