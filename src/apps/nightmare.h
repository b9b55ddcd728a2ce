// The picture optimiser (the nightmare command): a picture is changed step by step so that it excites a chosen
// layer more strongly, or, reconstructing, a random picture is moved towards a picture's network output. Every pass
// runs on the CPU. optimize_picture, one step, is exported (quillax/apps.h).
#pragma once

#include <string>

#include "quillax/apps.h"
#include "quillax/image.h"
#include "quillax/network.h"

// "nightmare <cfg> <weights> <picture> <layer> [options]": returns the exit status (2 with the usage for a short
// line or an option out of range, 1 when the output folder cannot be written or the layer does not exist).
int run_nightmare_command(int argc, char **argv);

// Moves recon towards reproducing features (the network's output size, feature_count values given; the rest 0),
// with momentum carried in update; both pictures change in place.
void reconstruct_picture(network net, const float *features, int feature_count, image recon, image update, float rate,
                         float momentum, float lambda, int smooth_size, int iters);
// update(i, j) += lambda x (recon(m, l) - recon(i, j)) over the neighbours within radius num, itself included.
void smooth_image_gradient(image recon, image update, float lambda, int num);
// dst[i] keeps src[i] when dst[i] > mean + k x standard deviation of src (population variance), else becomes 0.
void keep_above_mean_stddev(const float *src, float *dst, int n, float k);
float array_abs_mean(const float *a, int n);

// The saved picture's name for one cycle, without extension: "[prefix/]<picture stem>_<cfg stem>_<layer>_<cycle>".
std::string nightmare_picture_name(const char *prefix, const char *picture, const char *cfgfile, int layer, int cycle);
