// The network core: creation, the CPU passes, prediction, the learning-rate schedule and maintenance.
#pragma once

#include <cstdint>
#include "quillax/network.h"

// ---- creation and access ----
network make_network(int n);
image get_network_image_layer(network net, int i);
// The output picture: a view of the last layer's output that has a width, height and channels, a cost layer
// never being it (its output is the training error); an empty image when there is none.
image get_network_image(network net);
layer get_network_detection_layer(network net);

// ---- CPU passes and prediction ----
// Every layer's own forward pass in order, each output written (a backward pass may follow). network_predict
// runs the host inference pass of network_inference.h instead, which joins some layers.
void forward_network(network net, network_state state);
// network_predict for a caller that reads a layer's output other than the network's: on the host, every layer's
// own pass (forward_network, not training), so that each layer's output is its own afterwards.
float *network_predict_every_layer(network net, float *input);
void backward_network(network net, network_state state);
// A training step's two passes, forward then backward, as the two above; the gradients are cleared where it is
// cheapest (network_deltas.h): between the two passes they are not all zero, so nothing may write them there.
void forward_backward_network(network net, network_state state);
void update_network(network net);
// The index of the network's output layer: the last that is not a cost layer (layer 0 at the least).
int output_layer_index(const network &net);
int get_network_output_size(network net);
float *get_network_output(network net);
// The host array of that output as it stands, without bringing a GPU network's output over.
float *get_network_output_host(network net);
int get_network_input_size(network net);
float get_network_cost(network net);

// True when layer `l`'s host update may run at this iteration: the burn-in, dont_update and train_only_bn gates
// that the GPU update uses, so a frozen or BN-only layer is never changed by the host either.
bool layer_update_allowed(const layer &l, int64_t iteration, int burn_in);
// True when the backward pass stops at layer `l`: stopbackward 1, or a stopbackward above the current iteration.
bool layer_stops_backward(const layer &l, int64_t iteration);

// ---- training progress and learning rate ----
int get_current_batch(network net);
int64_t get_current_iteration(network net);
float get_current_rate(network net);
int get_sequence_value(network net);
float get_current_seq_subdivisions(network net);

// ---- maintenance ----
int resize_network(network *net, int w, int h);
void set_batch_network(network *net, int b);
void recalculate_workspace_size(network *net);
void ema_update(network net, float alpha);
void ema_apply(network net);
int is_ema_initialized(network net);
void reject_similar_weights(network net, float threshold);
void copy_network_weights(network train, network *target);
network copy_network_single_batch(network source);
void print_network(network net);

// ---- recurrent state and inspection ----
// Clears batch item b of every layer's recurrent state (the device arrays of a GPU network).
void reset_network_state(network *net, int b);
void clear_network_recurrent_state(network net);
void save_network_recurrent_state(network net);
void restore_network_recurrent_state(network net);
void randomize_network_recurrent_state(network net);
// Shows (saves, in this build) the filters of every convolutional layer, titled "Layer %d"; a picture that cannot be
// written ends the process.
void visualize_network(network net);
