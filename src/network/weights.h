// The weights file: a version header with the images-seen count, then every layer's parameter arrays.
#pragma once

#include <cstdio>

#include "quillax/network.h"

void load_weights(network *net, const char *filename);
void load_weights_upto(network *net, const char *filename, int cutoff);
// load_weights for a run that uses the network's answers (prediction, validation): a file that ends at a layer
// boundary before the last layer with weights (as `partial` writes for fine-tuning, where that is the point)
// leaves the later layers at their random start, and is reported with the number of layers it holds.
void load_trained_weights(network *net, const char *filename);
void save_weights(network net, const char *filename);
void save_weights_upto(network net, const char *filename, int cutoff, int save_ema);

// The sign-bit layout of one convolutional layer: biases, the batch-norm triple, then per filter its mean
// magnitude and one bit per weight (set: +mean). The writer returns false when a write fails; the reader ends
// the process with a message naming `filename` when the file ends inside the block.
bool save_convolutional_weights_binary(const layer &l, FILE *fp);
void load_convolutional_weights_binary(layer l, FILE *fp, const char *filename);
