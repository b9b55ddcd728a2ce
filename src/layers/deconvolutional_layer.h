// Deconvolutional (transposed convolution) layer: each input pixel spreads a size x size patch per filter into an
// output larger by the stride. Its forward pass is the adjoint of the convolution's (by output phase where the size
// is a multiple of the stride: each phase a small correlation of the input; else multiply, then col2im), its
// backward pass the adjoint of the convolution's backward (im2col, then multiply). No cfg section builds it; code
// calls the constructor. On a GPU network the constructor also makes the device arrays and installs the GPU
// passes. Weights are c x (size*size*n), biases n; the weight step is lr * sum / batch, the bias step lr * sum.
#pragma once

#include "quillax/network.h"
#include "quillax/types.h"

// Fatal for any size, stride, count or input side below 1.
layer make_deconvolutional_layer(int batch, int h, int w, int c, int n, int size, int stride, ACTIVATION activation);
void forward_deconvolutional_layer(layer l, network_state state);
// Adds into the previous layer's delta (never clears it).
void backward_deconvolutional_layer(layer l, network_state state);
void update_deconvolutional_layer(layer l, int batch, float learning_rate, float momentum, float decay);
void resize_deconvolutional_layer(layer *l, int h, int w);
int deconvolutional_out_height(layer l);
int deconvolutional_out_width(layer l);
int deconvolutional_out_size(layer l);
// Views of the output and delta of the first image (no copy).
image get_deconvolutional_image(layer l);
image get_deconvolutional_delta(layer l);

// Device passes and copies (host back end or CUDA).
void make_deconvolutional_layer_gpu(layer &l);
void free_deconvolutional_layer_gpu(layer &l);
void forward_deconvolutional_layer_gpu(layer l, network_state state);
void backward_deconvolutional_layer_gpu(layer l, network_state state);
void update_deconvolutional_layer_gpu(layer l, int batch, float learning_rate, float momentum, float decay,
                                      float loss_scale);
void push_deconvolutional_layer(layer l);
void pull_deconvolutional_layer(layer l);
