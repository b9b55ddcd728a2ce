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
