// Training steps and iterations over data records, and prediction over whole data sets with the classifier
// accuracies.
#pragma once

#include "quillax/network.h"

// ---- training ----
// Stops with a configuration message when the learning-rate policy cannot give a rate: poly needs max_batches,
// sgdr a cycle and multiplier of 1 or more, step a step of 1 or more. Training checks this before the first
// update; loading a network for inference never does.
void check_learning_rate_policy(network net);
// One forward and backward pass on a staged mini-batch (batch input rows, batch truth rows), counting its images
// first; returns the cost. Updates nothing. A GPU network (gpu_index >= 0) takes the GPU step.
float train_network_datum(network net, float *x, float *y);
// One iteration over the whole record (its rows a multiple of the batch), then one weight update, the moving
// average of the weights and the rejection of similar filters; returns the mean cost per sample.
float train_network_waitkey(network net, data d, int flag);
float train_network(network net, data d);
// n steps on random mini-batches without an update of their own; returns the mean cost per sample.
float train_network_sgd(network net, data d, int n);
// n rounds of two single-sample host steps and a host update (a network of batch 1); returns the mean cost.
float train_network_random_batches(network net, data d, int n);

// ---- prediction over data sets ----
// One row of get_network_output_size values per data row; the caller releases the matrix.
matrix network_predict_data(network net, data test);
// The mean of n predictions of every row.
matrix network_predict_data_multi(network net, data test, int n);
// Top-1 and top-k accuracy in a two-float array the module keeps (overwritten by the next call).
float *network_accuracies(network net, data d, int k);
float network_accuracy(network net, data d);
float network_accuracy_multi(network net, data d, int n);
// The indexes of the k highest outputs of the last prediction (top_k).
void network_top_k(network net, int k, int *index);
// Index of the highest output (the first on ties).
int get_predicted_class_network(network net);
// Prints the agreement table of two classifiers on d and McNemar's statistic (0 when they never disagree).
void compare_networks(network n1, network n2, data d);
