// The detector command: option reading, subcommand dispatch, and the detector's test and result-file runs.
#pragma once

#include "core/utils.h"
#include "quillax/network.h"

// Number of live positional entries: the count up to the first entry an option reader emptied.
int count_positions(int argc, char **argv);

// "detector <subcommand> <data> [cfg] [weights] [file]": takes every detector option out of argv and runs the
// subcommand. Returns the process exit status.
int run_detector(int argc, char **argv);

// Strict "-gpus" list: comma-separated integers, each in 0..device_count-1. Fills gpus (capacity entries) and
// returns the count, or -1 (with a message) when the text is not such a list.
int parse_gpu_list(const char *text, int device_count, int *gpus, int capacity);
// The GPUs of "-gpus" text (echoed on standard output) into gpus (QX_MAX_GPUS entries), or the current device alone
// when text is null; returns their count. Where the command may run on no device, the CPU (-1) with a note. A list
// that is not GPU indexes of this machine ends the command with its usage.
int read_gpu_option(const char *text, int *gpus);

// Picks the detection layer the detector commands read: the last head layer in a forward scan (each one found is
// announced), else the last layer.
layer find_detection_layer(const network &net);

// Runs a trained detector over the pictures in the validation list and writes result files in one of the public
// layouts; prints a running recall and IoU report.
void validate_detector(const char *datacfg, const char *cfgfile, const char *weightfile, const char *outfile);
void validate_detector_recall(const char *datacfg, const char *cfgfile, const char *weightfile);

// Clusters the truth-box sizes of the data file's "train" list, scaled to width x height, into num_of_clusters
// anchors and writes "anchors.txt" and "counters_per_class.txt" in the working directory. Returns the exit
// status: QX_EXIT_USAGE without a size or a cluster count, QX_EXIT_FAILED when the boxes cannot give that many
// clusters or a file cannot be written.
int calc_anchors(const char *datacfg, int num_of_clusters, int width, int height);
