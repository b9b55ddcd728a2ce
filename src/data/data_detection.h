// Detection batches: jittered, rescaled, flipped and colour-shifted crops with their box truths, mixup, and the
// small operations the mixing modes use.
#pragma once

#include "quillax/types.h"

// The random values of one augmentation draw: crop fractions r1..r4 and resize fractions q1, q2 (all 0..1), the
// flip, the hue shift and the saturation and exposure factors.
struct detection_draw {
    float r1 = 0, r2 = 0, r3 = 0, r4 = 0, q1 = 0, q2 = 0;
    int flip = 0;
    float dhue = 0, dsat = 1, dexp = 1;
};

// A crop window in picture pixels: margins cut from each side (negative ones extend beyond the picture, where
// the edge pixels repeat) and the window's size, at least 1 x 1.
struct crop_window {
    int pleft = 0, pright = 0, ptop = 0, pbot = 0;
    int swidth = 1, sheight = 1;
};

// The window for an ow x oh picture and a w x h network under the jitter, resize range and letterbox settings.
// Margins that would leave less than one pixel are shrunk in proportion until one pixel remains; other windows
// are exactly those of the plain rule.
crop_window detection_crop_window(int ow, int oh, int w, int h, float jitter, float resize, int letter_box,
                                  const detection_draw &draw);

// The whole detection loader (see load_thread for the fields). Returns an owning record of n rows: X rows of
// w*h*c pixels (c = 3 when 0), y rows of num_boxes*truth_size truth floats. mixup 2, 3 and 4 end the process.
data load_data_detection(int n, char **paths, int m, int w, int h, int c, int num_boxes, int truth_size,
                         int classes, int use_flip, int gaussian_noise, int use_blur, int use_mixup, float jitter,
                         float resize, float hue, float saturation, float exposure, int mini_batch, int track,
                         int augment_speed, int letter_box, int mosaic_bound, int contrastive,
                         int contrastive_jit_flip, int contrastive_color, int show_imgs);

// The mixing codes the detector cannot load (2 cutmix, 3 and 4 mosaic) print their message and end the process
// through the fatal path; other codes return.
void refuse_detection_mixing(int mixup);

// As refuse_detection_mixing, and a network input size without pixels is refused too.
void refuse_detection_job(int mixup, int w, int h);

// In place: a = alpha * a + beta * b over a's w*h*c values; b must be at least as large.
void blend_two_images(image a, float alpha, image b, float beta);
// Appends the source row's boxes (x, y, w, h, class; the track id stays 0) after the row's own, in the free
// slots, up to the source's first empty slot.
void append_truth_boxes(float *truth, int num_boxes, int truth_size, const float *source);
// The truth of one mosaic quadrant: source boxes shifted into quadrant i of a w x h mosaic cut at
// (cut_x, cut_y), clipped, and appended when they keep a usable size.
void append_mosaic_truth_boxes(float *truth, int num_boxes, int truth_size, const float *source, int w, int h,
                               int cut_x, int cut_y, int quadrant, int left_shift, int right_shift, int top_shift,
                               int bot_shift, int net_w, int net_h, int mosaic_bound);
