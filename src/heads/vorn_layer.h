// The anchor-based detection head: construction, resizing, the forward activation and decoding of its outputs
// into detection records.
//
// Output layout per image: anchor slot, then entry plane (0 x, 1 y, 2 w, 3 h, 4 objectness, 5.. class scores),
// then row-major cells; outputs = w*h*n*(classes + 5).
#pragma once

#include <cstddef>

#include "quillax/network.h"

// On a GPU network (current_gpu_index >= 0) the head also gets output_gpu and delta_gpu, its host output and
// delta move to pinned memory when that can be had (output_pinned, delta_pinned), and the GPU slots are set.
layer make_vorn_layer(int batch, int w, int h, int n, int total, int *mask, int classes, int max_boxes);
void resize_vorn_layer(layer *l, int w, int h);
// Reads the class-id map of the head (one id per line, truth class c becomes map[c]). A map with fewer lines
// than the head has classes would be read past its end: it is refused as a configuration error.
void read_vorn_map(layer *l, const char *filename);
// Index of entry `entry` of location a*w*h + cell of image `batch`.
int vorn_entry_index(layer l, int batch, int location, int entry);

// CPU forward: copy, activate (logistic on x, y, objectness and classes unless new_coords; then the scale_x_y
// shift), copy the embedding layer's vectors, clear delta; while training, the loss of heads/vorn_loss.h.
void forward_vorn_layer(layer l, network_state state);
// The same forward in a pass no backward pass follows (network_predict): the delta is not cleared.
void forward_vorn_layer_inference(layer l, network_state state);
// Adds the head's delta into the previous layer's gradient.
void backward_vorn_layer(layer l, network_state state);
// GPU forward: copy and activate on the device; outside training (or with onlyforward) start copying the output
// to the host (the prediction driver waits for the stream); in training pull the output and truth, compute the
// loss on the host as the CPU forward does, and push the delta back.
void forward_vorn_layer_gpu(layer l, network_state state);
// Adds delta_gpu times loss_scale * delta_normalizer into the previous layer's device gradient.
void backward_vorn_layer_gpu(layer l, network_state state);

// Decodes one box relative to the network input; `anchor` is the anchor index (mask[a]), `index` the x entry.
box get_vorn_box(const float *x, const float *biases, int anchor, int index, int col, int row, int lw, int lh,
                 int netw, int neth, int stride, int new_coords);
// Maps boxes from network-input space to the picture (w x h): removes the letterbox border when letter is set,
// and gives pixels when relative is 0.
void correct_vorn_boxes(detection *dets, int n, int w, int h, int netw, int neth, int relative, int letter);

// Candidates (objectness > thresh) of image 0 / of image `batch`.
int vorn_num_detections(layer l, float thresh);
int vorn_num_detections_batch(layer l, float thresh, int batch);

// Fills records for the candidates of image 0 (or `batch`), cell by cell and anchor by anchor, and returns how
// many it filled. Each record needs prob of at least l.classes floats (and embeddings of l.embedding_size when
// the head has embeddings). The plain forms have room for exactly vorn_num_detections records; the _capped
// forms never write more than `capacity` records. `map` is not consulted.
int get_vorn_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                        detection *dets, int letter);
int get_vorn_detections_batch(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                              detection *dets, int letter, int batch);
int get_vorn_detections_capped(layer l, int w, int h, int netw, int neth, float thresh, int relative,
                               detection *dets, int letter, int batch, int capacity);

// Averages image 0's output with the mirrored image 1 (x entries negated), into image 0.
void average_flipped_vorn_output(layer l);
