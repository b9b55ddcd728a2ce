// The training loss of the anchor-based detection head ([vorn]).
//
// A training step compares the head's activated outputs with the truth rows of the batch and writes the gradient
// of its loss into `delta` (target minus output, already weighted; the backward pass hands it on without the
// logistic derivative). The work is one job per image, spread over the library's worker threads, each writing
// only its image's slices of output, delta, labels and class_ids; the network's box counters are shared and
// counted atomically. After
// the join the deltas are filtered against bad labels, the cost is formed and one loss line goes to stderr.
//
// Truth rows: per image l.truths floats, records of 6 (x, y, w, h, class id, track id) relative to the network
// input; the list ends at the first record with x = 0. Every head of a network reads rows of the same width (the
// cfg reader refuses heads with different `max`).
#pragma once

#include "quillax/network.h"

// One image's share of a training step. The layer and state are copies whose arrays are shared.
typedef struct vorn_image_job {
    layer l;
    network_state state;
    int b;
    float tot_iou;        // sum of IoU over the trained truth-slot pairs
    float tot_giou_loss;  // sum of 1 - GIoU over the same pairs
    float tot_iou_loss;   // sum of 1 - IoU over the same pairs
    int count;            // trained truth-slot pairs
} vorn_image_job;

// The per-image job (a worker's body); always returns null.
void *process_vorn_image(void *job);

// How a training step runs its per-image jobs. Both give bit-identical results; the sequential form exists so
// that this can be checked and for callers that already run on a worker.
enum class vorn_jobs { threaded, sequential };

// The training part of the head's forward pass: `l.output` holds the activated outputs and `l.delta` is zero.
// The CPU forward calls it after activating; a device training step calls it after pulling the device output
// (already activated there) into `l.output`, then pushes `l.delta` back.
void forward_vorn_layer_loss(layer l, network_state state, vorn_jobs jobs = vorn_jobs::threaded);
