// The "coco" command: the single-grid detector trained and evaluated on the COCO data set's fixed lists, with
// its results written as one COCO JSON array.
#pragma once

#include <cstdio>
#include <string>

#include "quillax/network.h"

// The 80 COCO category names, in the order of their ids.
extern const char *const kCocoNames[80];

// The image id of a picture path: the number after the last "_" of its file name ("..._000000000139.jpg" gives
// 139); a name without "_" gives the leading number of its stem ("000042.jpg" gives 42), and no number gives 0.
int get_coco_image_id(const std::string &path);

// Writes the records of one picture, one per (box, class) whose probability is not 0, each preceded by ",\n"
// unless *first is set (which it then clears). Boxes are in pixels of the w x h picture.
void write_coco_detections_json(FILE *fp, int image_id, const box *boxes, float *const *probs, int count,
                                int classes, int w, int h, bool *first);

// "coco <train|test|valid|recall|demo> <cfg> [weights] [picture]"; returns the process exit status.
int run_coco_command(int argc, char **argv);
