// The Gaussian detection head: the anchor-based head with one uncertainty per box coordinate. Construction,
// resizing, the forward activation, the backward passes and decoding into detection records.
//
// Output layout per image: anchor slot, then entry plane, then row-major cells, classes + 9 planes per slot:
// 0 x, 1 its uncertainty, 2 y, 3 its uncertainty, 4 w (raw), 5 its uncertainty, 6 h (raw), 7 its uncertainty,
// 8 objectness, 9.. class scores. The predicted point is the centre, the top-left or the bottom-right corner
// (vorn_point); decoded boxes are always centre form.
#pragma once

#include "quillax/network.h"

// On a GPU network (current_gpu_index >= 0) the head also gets output_gpu and delta_gpu, its host output and
// delta move to pinned memory when that can be had, and the GPU slots are set.
layer make_gaussian_vorn_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes);
void resize_gaussian_vorn_layer(layer *l, int w, int h);
int gaussian_vorn_entry_index(layer l, int batch, int location, int entry);

// CPU forward: copy, activate (logistic on everything but the raw w and h; the scale_x_y shift of x and y),
// clear delta; while training, the loss of heads/gaussian_vorn_loss.h on the activated output.
void forward_gaussian_vorn_layer(layer l, network_state state);
void backward_gaussian_vorn_layer(layer l, network_state state);
// GPU forward: copy and activate on the device; outside training start copying the output to the host; in
// training pull the output and truth and run the loss on the host (the output is activated once).
void forward_gaussian_vorn_layer_gpu(layer l, network_state state);
// Adds delta_gpu times delta_normalizer into the previous layer's device gradient.
void backward_gaussian_vorn_layer_gpu(layer l, network_state state);

// Decodes one box relative to the network input (centre form whatever the point kind).
box get_gaussian_vorn_box(const float *x, const float *biases, int anchor, int index, int col, int row, int lw,
                          int lh, int netw, int neth, int stride, int point);
// Candidates (objectness > thresh) of image `batch`.
int gaussian_vorn_num_detections_batch(layer l, float thresh, int batch);
int gaussian_vorn_num_detections(layer l, float thresh);
// Fills records for the candidates of image `batch`, never more than `capacity`; each record needs prob of
// l.classes floats, and its uncertainty array (4 floats) is filled when it has one. Returns how many it filled.
int get_gaussian_vorn_detections_capped(layer l, int w, int h, int netw, int neth, float thresh, int relative,
                                        detection *dets, int letter, int batch, int capacity);
int get_gaussian_vorn_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                                 detection *dets, int letter);
