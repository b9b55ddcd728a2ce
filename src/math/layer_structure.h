// Host twins of the GPU layer-structure routines that src/blas has no form of: attention scaling by channel,
// by position (scale_wh) and per element (sam) with their gradients, the learned constant ("implicit") layer,
// coordinate channels and softmax over class-tree groups. Plain loops in the order the GPU forms document.
#pragma once

#include "quillax/core.h"

// output[i] = input[i] * scales[k], k = i / channel_size, or with scale_wh k = i % channel_size +
// (i / batch_size) * channel_size.
void scale_channels_cpu(const float *input, int size, int channel_size, int batch_size, int scale_wh,
                        const float *scales, float *output);
// The GPU's gradient: scales_delta[k] += delta * input (divided by channel_size with scale_wh, as the GPU
// form does), input_delta[i] += scales[k] * delta[i]. Sums each scale's terms in increasing i.
void backward_scale_channels_cpu(const float *delta, int size, int channel_size, int batch_size, int scale_wh,
                                 const float *scales, float *input_delta, const float *input, float *scales_delta);
void sam_cpu(const float *input, int size, const float *scales, float *output);
void backward_sam_cpu(const float *delta, int size, const float *scales, float *input_delta, const float *input,
                      float *scales_delta);
// output[i] = weights[i % nweights] over batch * nweights values.
void forward_implicit_cpu(int batch, int nweights, const float *weights, float *output);
// weight_updates[i] += delta[i + b * nweights] for b = 0, 1, ... in turn.
void backward_implicit_cpu(int batch, int nweights, float *weight_updates, const float *delta);
// type 0: channel 0 of every item gets 2x/w - 1, channel 1 2y/h - 1, channel 2 the distance sqrt(x'^2 + y'^2);
// type 1: those three channels are cleared; other channels and types are left alone.
void coord_conv_cpu(float *dst, int size, int w, int h, int chan, int batch, int type);
// Softmax with temperature over each group of the tree at every position s and batch item b: the group's values
// start at input + group_offset * spatial + b * stride + s, spatial apart.
void softmax_tree_cpu(const float *input, int spatial, int batch, int stride, float temp, float *output,
                      const tree *hier);
