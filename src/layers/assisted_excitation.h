// Assisted excitation: a training aid of the convolutional layer that adds, inside the ground-truth boxes of the
// batch, a decaying multiple of the channel-averaged activation to every channel of the layer's output.
#pragma once

#include "quillax/network.h"

// The factor of a training step, or a negative value where the routine does nothing. Host schedule: from the
// images seen; device schedule: from the iteration counter, with the burn-in.
float assisted_excitation_alpha_cpu(const layer &l, const network &net);
float assisted_excitation_alpha_gpu(const layer &l, const network &net);

// Floats per truth record of the network: the record size of its detection heads (5 without one).
int truth_record_size(const network &net);
// The truth mask, one float per output position and image (out_w·out_h·batch, cleared by the caller): 1 inside
// the boxes of each image's num_boxes records (record_size floats each; a record with x = 0 ends the image's
// boxes). single_precision rounds the box edges as the device routine does.
void assisted_excitation_mask(const float *truth, int num_boxes, int record_size, int batch, int out_w, int out_h,
                              bool single_precision, float *gt);

// The host routine on l.output (host truth), and the device routine on l.output_gpu (device truth).
void assisted_excitation_forward(layer l, network_state state);
void assisted_excitation_forward_gpu(layer l, network_state state);

// Device kernels' wrappers: a_avg = channel mean per position and image; output += alpha·gt·a_avg per channel;
// the second form scales the outputs outside the boxes by 1 − alpha.
void calc_avg_activation_gpu(const float *src, float *dst, int size, int channels, int batches);
void assisted_activation_gpu(float alpha, float *output, const float *gt_gpu, const float *a_avg_gpu, int size,
                             int channels, int batches);
void assisted_activation2_gpu(float alpha, float *output, const float *gt_gpu, const float *a_avg_gpu, int size,
                              int channels, int batches);
