// Detections over every head of a network: counting, allocation, filling (whole batch item 0 or item b).
// The exported entry points are declared in quillax/detect.h.
#pragma once

#include "quillax/detect.h"
#include "quillax/network.h"

// Candidates every head will give for thresh (image 0 / image `batch`).
int count_network_detections(network *net, float thresh);
int count_network_detections_batch(network *net, float thresh, int batch);
// Lets every head fill its share of dets, in layer order; never writes more records than the heads counted.
void fill_network_boxes(network *net, int w, int h, float thresh, float hier, int *map, int relative,
                        detection *dets, int letter);
detection *make_network_boxes_batch(network *net, float thresh, int *num, int batch);
void fill_network_boxes_batch(network *net, int w, int h, float thresh, float hier, int *map, int relative,
                              detection *dets, int letter, int batch);
