// What each command needs of its network, checked when the command starts (before it reads its data, trains or
// predicts): a network built for another job would otherwise train at a loss of 0 or inf, or score every picture
// wrong, and still end with status 0. A network that does not fit is refused with one line on standard error
// naming the command and both sides (what it needs, what the network has), through the fatal path (exit status 1).
// cfgfile may be null (a trainer's set-up check does not know it); the line then leaves it out.
#pragma once

#include "quillax/network.h"

// The detector's runs decode a detection head: a [vorn], [Gaussian_vorn] or [region] layer anywhere, or a
// [detection] layer as the last layer (the one the runs fall back to when they find no other head).
void require_detection_head(const network &net, const char *command, const char *cfgfile);

// The classifier's runs score one output per class of the data file: the network's output (its last layer that
// is not a cost layer) must give exactly `classes` values. A last softmax or cost layer of another size is reported
// first with the classifier's own line ("num of filters = ... doesn't match to classes = ..."). With a class tree
// the tree must have one node per output as well, since the scores are propagated over its nodes.
void require_class_outputs(const network &net, const char *command, const char *cfgfile, int classes,
                           const char *datacfg);

// The network's output must give `needed` values, one per `what` (for example "CIFAR-10 class").
void require_output_count(const network &net, const char *command, const char *cfgfile, int needed,
                          const char *what);

// The network's output picture (get_network_image) must exist and measure w x h x c; a size of 0 accepts any.
void require_output_picture(const network &net, const char *command, const char *cfgfile, int w, int h, int c);

// ---- what a trainer needs of its network ----
// The truth rows a trainer's data gives: width values a picture (0: the rows the network takes, its last layer's
// truths when it has them, else one per output), and what gives them, for the refusal line (for example "the data
// file c.data (classes=8)"; null: "the training data").
struct truth_rows {
    int width;
    const char *source;
};

// The start-up checks every trainer makes before it reads its data or writes anything; each refusal is one line
// naming the command and the cfg:
// - The network produces a loss: a [cost], [softmax] (without noloss), [contrastive] or detection layer ([vorn],
//   [Gaussian_vorn], [region], [detection]). Without one every step reports a loss of 0, the weights never change,
//   and the trainer would save them as if it had trained.
// - Every layer that reads the truth reads rows of the width the data gives: a [softmax] or [cost] one per input,
//   a [contrastive] layer without a head one per class (its classes key, 1000 when left out), a detection head its
//   box records. A wider row would be read past its end (into the next picture's row, past the last), a narrower
//   one misread. On a GPU the step stages the rows at the network's own width (its last layer's truths, else its
//   outputs), which must then be the data's as well.
// - The network trains for a set number of iterations: max_batches above 0, unless until_stopped (the trainers
//   that train for ever when it is 0). Otherwise the loop would not run and an untrained "_final" be saved.
void require_trainable(const network &net, const char *command, const char *cfgfile, truth_rows rows,
                       bool until_stopped);
