// Training one network on several GPUs: one replica per device, each trained on its own equal share of a batch in
// its own thread, and every `interval` iterations the replicas' trained parameters averaged and written back to
// every device. Replica 0 is the base whose counters drive the schedule; after every step all replicas carry the
// base's counters. A batch of the wrong size or a thread that cannot start ends the process with a message.
#pragma once

#include "quillax/network.h"

// One parallel training step (an iteration on every replica); returns the mean of the replicas' losses. d must
// hold exactly batch x subdivisions x n rows (of the base replica).
float train_networks_multi_gpu(network *nets, int n, data d, int interval);
// Gives every replica the base's counters and averages every layer over the replicas.
void sync_networks(network *nets, int n, int interval);
// Averages layer j over the n replicas: afterwards every replica holds the element-wise mean on its device.
void sync_layer(network *nets, int n, int j);

// ---- one layer's synchronised arrays (those the layer-kind table lists for averaging) ----
void pull_weights(layer l);
void push_weights(layer l);
// base's host arrays += l's host arrays.
void merge_weights(layer l, layer base);
void scale_weights(layer l, float s);
// base's host arrays into l's device arrays.
void distribute_weights(layer l, layer base);
// The same four on the accumulated gradients.
void pull_updates(layer l);
void push_updates(layer l);
void merge_updates(layer l, layer base);
void distribute_updates(layer l, layer base);
// One device update of the layer with the network's hyper-parameters.
void update_layer(layer l, network net);
