// GPU layer-structure routines: re-layouts (space-to-depth, flattening, nearest upsampling, resampling
// shortcuts), softmax over groups (plain, strided, per class-tree group), attention scaling with its gradients,
// the learned constant layer and coordinate channels. Device arrays; launched on the current stream and checked
// as every wrapper is. The host twins are in math/blas.h (reorg_cpu, flatten, upsample_cpu, shortcut_cpu,
// softmax_cpu) and math/layer_structure.h.
#pragma once

#include "quillax/core.h"

// What reorg_cpu computes (out of place); c must be a multiple of stride * stride.
void reorg_ongpu(const float *x, int w, int h, int c, int batch, int stride, int forward, float *out);
// What flatten computes, out of place: forward out[i2] = x[i1], otherwise out[i1] = x[i2].
void flatten_ongpu(const float *x, int spatial, int layers, int batch, int forward, float *out);
// forward: out += scale * nearest input (the caller clears out first for upsample_cpu's result);
// backward: in += scale * the sum of its stride x stride output gradients (atomic additions).
void upsample_gpu(float *in, int w, int h, int c, int batch, int stride, int forward, float scale, float *out);
// What shortcut_cpu computes, with the same assertions.
void shortcut_gpu(int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2, float *out);
// out = in + add resampled to out's size (w2 x h2 x c2).
void input_shortcut_gpu(const float *in, int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2,
                        float *out);
// Softmax with temperature of the n contiguous values at input + g * offset, for g < groups (single precision).
void softmax_gpu(const float *input, int n, int offset, int groups, float temp, float *output);
// What softmax_cpu computes, one thread per (batch item, group).
void softmax_gpu_new_api(const float *input, int n, int batch, int batch_offset, int groups, int group_offset,
                         int stride, float temp, float *output);
// Softmax over the tree's groups at every position and batch item (softmax_tree_cpu). This form copies the
// group sizes and offsets to the device and frees them again on every call (no stream capture around it);
// a layer keeps them on the device once and calls the second form.
void softmax_tree_gpu(const float *input, int spatial, int batch, int stride, float temp, float *output, tree hier);
void softmax_tree_gpu_arrays(const float *input, int spatial, int batch, int stride, float temp, float *output,
                             int groups, const int *group_size_gpu, const int *group_offset_gpu);
void scale_channels_gpu(const float *input, int size, int channel_size, int batch_size, int scale_wh,
                        const float *scales, float *output);
// scales_delta gets atomic additions (a warp inside one channel adds its sum once); see backward_scale_channels_cpu.
// A null input_delta or scales_delta (here and in backward_sam_gpu) is skipped.
void backward_scale_channels_gpu(const float *delta, int size, int channel_size, int batch_size, int scale_wh,
                                 const float *scales, float *input_delta, const float *input, float *scales_delta);
void sam_gpu(const float *input, int size, int channel_size, const float *scales, float *output);
void backward_sam_gpu(const float *delta, int size, int channel_size, const float *scales, float *input_delta,
                      const float *input, float *scales_delta);
void forward_implicit_gpu(int batch, int nweights, const float *weights, float *output);
void backward_implicit_gpu(int batch, int nweights, float *weight_updates, const float *delta);
void coord_conv_gpu(float *dst, int size, int w, int h, int chan, int batch, int type);
