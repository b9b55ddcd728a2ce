// The loaders a loading job can select, by data kind. Each takes the fields it needs as plain arguments and
// returns a new record; none knows the job record.
//
// The classification, tag, comparison, super-resolution, writing, region and swag loaders live in modules of
// their own. A job can select one only when its module is part of the build (the job is refused otherwise), so
// the references are weak: they bind to the modules when these are linked in and are never called when they are
// not. Hidden: only this library's own modules may answer them.
#pragma once

#include "quillax/core.h"
#include "quillax/network.h"
#include "quillax/types.h"
#include "data/data_detection.h"

#define QX_OPTIONAL_LOADER __attribute__((weak, visibility("hidden")))

data load_classification_data(char **paths, int n, int m, char **labels, int k, int w, int h) QX_OPTIONAL_LOADER;
data load_classification_augmented(char **paths, int n, int m, char **labels, int k, tree *hierarchy, int use_flip,
                                   int min, int max, int w, int h, float angle, float aspect, float hue,
                                   float saturation, float exposure, int use_mixup, int use_blur, int show_imgs,
                                   float label_smooth_eps, int dontuse_opencv,
                                   int contrastive) QX_OPTIONAL_LOADER;
data load_data_super(char **paths, int n, int m, int w, int h, int scale) QX_OPTIONAL_LOADER;
data load_writing_data(char **paths, int n, int m, int w, int h, int out_w, int out_h) QX_OPTIONAL_LOADER;
data load_data_region(int n, char **paths, int m, int w, int h, int size, int classes, float jitter, float hue,
                      float saturation, float exposure) QX_OPTIONAL_LOADER;
data load_data_swag(char **paths, int n, int classes, float jitter) QX_OPTIONAL_LOADER;
data load_data_compare(int n, char **paths, int m, int classes, int w, int h) QX_OPTIONAL_LOADER;
data load_tag_data(char **paths, int n, int m, int k, int use_flip, int min, int max, int w, int h, float angle,
                   float aspect, float hue, float saturation, float exposure) QX_OPTIONAL_LOADER;

// Refuses, on the calling thread and before anything is loaded, a job that cannot run in this build: a loader
// whose module is missing, or a detection job with a mixing code the detector cannot load. Ends the process with
// the reason; returns for every job that can run (codes that load nothing included).
void refuse_unrunnable_job(const load_args &args);
