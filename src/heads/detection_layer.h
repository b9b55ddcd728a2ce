// The single-grid detection layer: side x side cells, each with one set of class scores and n boxes with a
// confidence each; no anchors. Construction, the forward pass with its training loss, backward and decoding.
//
// Output layout per image: side*side*classes class scores (cell-major), side*side*n confidences, then
// side*side*n*coords box values (x, y inside the cell, w, h of the picture, or their square roots with sqrt).
// Truth per cell: [object flag, classes one-hot values, x, y, w, h].
#pragma once

#include "quillax/network.h"

layer make_detection_layer(int batch, int inputs, int n, int side, int classes, int coords, int rescore);

// CPU forward: copy, per-cell class softmax when set; while training, the loss (delta, cost and report line).
void forward_detection_layer(layer l, network_state state);
void backward_detection_layer(layer l, network_state state);
// GPU forward: copy (and softmax) on the device; in training the CPU forward on pulled copies, output and delta
// pushed back.
void forward_detection_layer_gpu(layer l, network_state state);
void backward_detection_layer_gpu(layer l, network_state state);

// Every cell and box is a record: side*side*n.
int detection_layer_num_detections(layer l);
// Fills side*side*n records of image `batch` (w, h scale the boxes) and returns how many.
int get_detection_layer_detections_batch(layer l, int w, int h, float thresh, detection *dets, int batch);
void get_detection_layer_detections(layer l, int w, int h, float thresh, detection *dets);
// The same boxes and probabilities as parallel arrays; with only_objectness probs[r][0] is the confidence.
void get_detection_layer_boxes(layer l, int w, int h, float thresh, float **probs, box *boxes, int only_objectness);
