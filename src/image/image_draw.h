// Drawing on pictures: frames, class colours, glyph labels, and the printed and drawn detections.
#pragma once

#include "image/image.h"
#include "quillax/network.h"

// A detection chosen for drawing, with the class it is drawn as.
typedef struct selected_detection {
    detection det;
    int best_class;
} selected_detection;

void draw_box(image a, int x1, int y1, int x2, int y2, float r, float g, float b);
void draw_box_bw(image a, int x1, int y1, int x2, int y2, float brightness);
void draw_box_width(image a, int x1, int y1, int x2, int y2, int w, float r, float g, float b);
void draw_box_width_bw(image a, int x1, int y1, int x2, int y2, int w, float brightness);
void draw_bbox(image a, box bbox, int w, float r, float g, float b);

// Component c (0..2) of the six-colour ramp at x of max.
float get_color(int c, int x, int max);
// The drawn colour of a class among `classes` (channels 0, 1, 2).
void class_color(int class_id, int classes, float rgb[3]);

// The glyph table: 8 sizes x 128 character codes, loaded from "data/labels/<code>_<size>.png" (codes 32-126).
image **load_alphabet();
// Releases the glyph table (applications keep it until the process ends).
void free_alphabet(image **alphabet);
image get_label(image **characters, const char *string, int size);
image get_label_scaled(image **characters, const char *string, int size);
image tile_images(image a, image b, int dx);
image border_image(image a, int border);
void draw_label(image a, int r, int c, image label, const float *rgb);
void draw_weighted_label(image a, int r, int c, image label, const float *rgb, float alpha);

// Class names come with their count: a class beyond the names file is shown as its number.
selected_detection *get_actual_detections(detection *dets, int dets_num, float thresh, int *selected_detections_num,
                                          char **names, int names_count);
int compare_by_left_edge(const void *a_ptr, const void *b_ptr);
int compare_by_best_prob(const void *a_ptr, const void *b_ptr);
// Prints and draws the detections above thresh. mask_size is the number of values each detection's mask holds;
// masks are drawn only when they hold the 14 x 14 values the drawing reads.
void draw_selected_detections(image im, detection *dets, int num, float thresh, char **names, int names_count,
                              image **alphabet, int classes, int ext_output, int mask_size = 0);
// The older routine over boxes and per-box class probabilities.
void draw_detections(image im, int num, float thresh, box *boxes, float **probs, char **names, int names_count,
                     image **alphabet, int classes);
