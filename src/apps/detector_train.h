// The detector training loop's rules as small pure functions: random resizing, checkpoint and mAP cadence, the
// running loss average, and the backup-folder check made at set-up.
#pragma once

// Coefficient of the random resize for a head's `random` value: 1 gives 1.4, any other non-zero value itself.
float random_resize_coefficient(float random);

// One side of a resized input: the whole part of round(factor x initial / step + 1) x step.
int random_resize_side(float factor, int initial, int step);

struct resize_plan {
    int w, h;          // the size to train at
    int max_w, max_h;  // the largest size the coefficient allows
};

// The input size for a drawn factor: a factor below 1 never grows a side past the initial one; use_maximum (the
// first resize of a run, or the last 100 iterations) takes the largest size; each side is at least step.
resize_plan plan_random_resize(float factor, float coefficient, int initial_w, int initial_h, int step,
                               bool use_maximum);

// The batch of a dynamic mini-batch at w x h: the initial batch scaled by the area ratio to the maximum size,
// B = initial x max area / area, then 0.8 x B when that still exceeds the initial batch.
int dynamic_minibatch_size(int initial_batch, int max_w, int max_h, int w, int h);

// A numbered checkpoint: every 10000 iterations (or 10000 after the last one), and every 1000 as well when
// max_batches is below 10000.
bool numbered_checkpoint_due(int iteration, int mark, int max_batches);
// A "_last" checkpoint: 100 iterations after the last one, or at a multiple of 100 above 1.
bool last_checkpoint_due(int iteration, int mark);

// Iterations between two mAP measurements: 4 passes' worth of iterations over the training images, at least 100.
int map_period(int train_images, int batch, int subdivisions);
// The iteration of the next mAP measurement: the last one plus the period, not before burn_in.
int next_map_iteration(int last_map_mark, int period, int burn_in);
bool map_due(int iteration, int next_map, int max_batches);

// The running loss average: the first loss (or the one after a NaN average) starts it, then 0.9 old + 0.1 new.
float average_loss(float average, float loss);

// True when dir is a folder this process may create files in.
bool backup_folder_writable(const char *dir);
