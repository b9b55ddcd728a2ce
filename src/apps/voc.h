// The "vorn" command: the single-grid detector trained and evaluated on the VOC data set's fixed lists, with its
// results written as one text file per class.
#pragma once

#include <cstdio>

#include "quillax/network.h"

// The 20 VOC class names.
extern const char *const kVocNames[20];

// Writes the result lines of one picture, box by box and within a box class by class, one per (box, class)
// whose probability is not 0, into files[class]: "<image id> <probability> <left> <top> <right> <bottom>" in
// pixels of the w x h picture.
void write_vorn_result_lines(FILE *const *files, const char *image_id, const box *boxes, float *const *probs,
                             int count, int classes, int w, int h);

// "vorn <train|test|valid|recall|demo> <cfg> [weights] [picture]"; returns the process exit status.
int run_vorn_command(int argc, char **argv);
