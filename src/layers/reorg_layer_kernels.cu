// The space-to-depth permutation of the reorg layers, added into its target: the backward passes hand their
// gradient to the previous layer without overwriting what other consumers put there.
#include "gpu/quil_cuda.h"
#include "layers/reorg_layer.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

// The index pairing of reorg_ongpu; each target element is written by exactly one thread.
__global__ void reorg_add_kernel(int n, const float *x, int w, int h, int c, int stride, int forward, float *out) {
    const std::size_t t = thread_index();
    if (t >= static_cast<std::size_t>(n)) return;
    const int in_index = static_cast<int>(t);
    const int i = in_index % w, j = (in_index / w) % h, k = (in_index / (w * h)) % c, b = in_index / (w * h * c);
    const int out_c = c / (stride * stride);
    const int c2 = k % out_c, offset = k / out_c;
    const int w2 = i * stride + offset % stride, h2 = j * stride + offset / stride;
    const int out_index = w2 + w * stride * (h2 + h * stride * (c2 + out_c * b));
    if (forward)
        out[out_index] += x[in_index];
    else
        out[in_index] += x[out_index];
}

void reorg_add_ongpu(const float *x, int w, int h, int c, int batch, int stride, int forward, float *out) {
    if (stride <= 0 || c % (stride * stride) != 0)
        QX_FATAL_AT("reorg_add_ongpu: channels %d are not a multiple of stride*stride (stride %d)", c, stride);
    const int n = w * h * c * batch;
    if (n <= 0) return;
    launch_kernel(reorg_add_kernel, cuda_grid_dims(static_cast<std::size_t>(n)), dim3(BLOCK), 0, get_cuda_stream(), n,
                  x, w, h, c, stride, forward, out);
    CHECK_LAUNCH();
}
