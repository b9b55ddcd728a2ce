// The weights file: a version header with the images-seen count, then every layer's parameter arrays.
#pragma once

#include "quillax/network.h"

void load_weights(network *net, const char *filename);
void load_weights_upto(network *net, const char *filename, int cutoff);
void save_weights(network net, const char *filename);
void save_weights_upto(network net, const char *filename, int cutoff, int save_ema);
