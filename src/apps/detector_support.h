// What the detector's runs share: loading a detector for inference, class names padded to the class count, the
// suppression the head asks for, and the picture paths typed at the prompt.
#pragma once

#include <string>
#include <vector>

#include "quillax/network.h"

// Parses cfgfile for one image at a time, loads weightfile when it is given (non-null, non-empty; one that holds
// fewer layers than the network is reported: load_trained_weights), and folds batch normalization and binary
// weights for inference.
network load_detector_network(const char *cfgfile, const char *weightfile);

// Class names of a names file, at least one per class of the detector. A count that differs from the class count
// is reported; fewer names than classes then end the process through the fatal path (status 1) before any box is
// labelled (a class without a name would be labelled with its bare number); more are kept and go unused.
class class_names {
public:
    class_names() = default;
    class_names(const char *names_file, int classes, const char *cfgfile);
    char **list() { return pointers_.empty() ? nullptr : pointers_.data(); }
    int count() const { return static_cast<int>(pointers_.size()); }
    const char *name(int c) const { return texts_[c].c_str(); }

private:
    std::vector<std::string> texts_;
    std::vector<char *> pointers_;
};

// Ends the process through the fatal path ("<function>: <name> <value> is not a number from 0 to 1") unless value
// is such a number: the thresholds and overlaps that programs pass to the exported detector runs.
void require_unit_value(const char *function, const char *name, float value);

// Suppresses overlapping detections the way the head asks (its nms_kind and beta_nms).
void apply_head_nms(const layer &head, detection *dets, int count, float thresh);

// The next path typed on standard input after the prompt "Enter Image Path: " (whole lines, any length; blank
// lines are skipped, the prompt repeated), or false at its end.
bool read_typed_path(std::string &path);
