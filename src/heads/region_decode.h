// Decoding the region head's outputs into boxes, class probabilities and detection records.
//
// The network's collector reads the slot-major `output` the forward pass leaves (get_region_boxes and
// get_region_detections_batch). get_region_detections reads `output` in the planar layout of the head's input
// instead (anchor a, entry e, then the row-major cells); nothing in the library calls it, it serves callers that
// fill `output` themselves, as do zero_region_objectness, logit_region and is_nan_float.
#pragma once

#include "quillax/network.h"

// Decodes one slot (slot-major `index`): centre relative to the picture, anchor size in grid cells.
box get_region_box(const float *x, const float *biases, int n, int index, int i, int j, int w, int h);
// Boxes and class probabilities of every slot of image 0 (w*h*n rows of l.classes floats). With a class tree
// the values are propagated in `output` first; a map picks tree node map[j] for probability j (it must hold
// l.classes entries; one outside the classes gives 0).
void get_region_boxes(layer l, int w, int h, float thresh, float **probs, box *boxes, int only_objectness,
                      int *map);

// Every slot is a record: w*h*n per image.
int region_num_detections(layer l);
// Fills w*h*n records for image `batch` (each prob of at least l.classes floats; objectness 1, best_class the
// first highest probability above 0 or -1), boxes corrected to the picture as correct_vorn_boxes does; returns
// how many it filled. `map` is the caller's class map; without one the head's own (l.map, the map its truth ids
// were trained through, checked by the reader to cover every class) is used.
int get_region_detections_batch(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                                detection *dets, int letter, int batch);

// The planar decoder: w*h*n records in planar order (record a*w*h + cell). A batch of 2 is first averaged with
// its second image mirrored (into image 0 of `output`). Objectness is the raw entry 4 (0 when not above thresh);
// coords - 4 mask values follow the classes and are copied into d.mask when the record has one; class
// probabilities as get_region_boxes gives them, except that a tree without a map keeps the class of
// tree_top_prediction (over the propagated values, threshold tree_thresh). Boxes as correct_region_boxes
// leaves them.
void get_region_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, float tree_thresh,
                           int relative, detection *dets);
// correct_vorn_boxes with the letterbox border always removed.
void correct_region_boxes(detection *dets, int n, int w, int h, int netw, int neth, int relative);
// Sets the objectness (entry 4) of every slot of image 0 of the planar `output` to 0.
void zero_region_objectness(layer l);
// ln(x / (1 - x)), the inverse of the logistic.
float logit_region(float x);
// 1 for a NaN, else 0.
int is_nan_float(float f);
