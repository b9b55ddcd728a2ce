// The network utility commands: averaging weight files, folding or adding batch normalization, colour-plane
// surgery on the first convolution, cutting a network, counting operations, timing, statistics and filter pictures.
// File and parse failures end the process through the fatal path; the handlers returning int give the exit status.
#pragma once

#include "quillax/network.h"

// The dispatcher's entry for the words average, rgbgr, reset, denormalize, statistics, normalize, rescale, ops,
// speed, oneoff, partial and visualize: reads the positions (usage and status 2 when one is missing), checks that
// the output's folder is writable before any work, runs the command and returns the exit status.
int run_network_tool(int argc, char **argv);

// Averages the weight files paths[0 .. count - 1] of cfgfile and saves the mean to outfile.
void average_networks(const char *cfgfile, const char *outfile, char **paths, int count);
void denormalize_net(const char *cfgfile, const char *weightfile, const char *outfile);
void normalize_net(const char *cfgfile, const char *weightfile, const char *outfile);
void reset_normalize_net(const char *cfgfile, const char *weightfile, const char *outfile);
void rescale_net(const char *cfgfile, const char *weightfile, const char *outfile);
void rgbgr_net(const char *cfgfile, const char *weightfile, const char *outfile);
// Returns the exit status: the surgery needs a convolutional layer of at least 9377 one-by-one filters before the
// last layer.
int oneoff_net(const char *cfgfile, const char *weightfile, const char *outfile);
void partial_weights(const char *cfgfile, const char *weightfile, const char *outfile, int max);

// Floating-point operations of one forward pass (convolutional, connected and the recurrent kinds' connected parts).
int64_t network_operations(const network &net);
void count_network_operations(const char *cfgfile);
void speed_test(const char *cfgfile, int tics);
void statistics_net(const char *cfgfile, const char *weightfile);
void visualize_net(const char *cfgfile, const char *weightfile);

// The layer with batch normalization on and identity arrays of n entries (scales 1, rolling mean 0, rolling
// variance 1); the arrays it replaces are released.
layer normalize_layer(layer l, int n);
