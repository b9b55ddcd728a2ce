// Region head decoding: boxes, class probabilities and detection records, from the slot-major output of the
// forward pass or from a planar output.
#include "heads/region_decode.h"

#include <cmath>
#include <vector>

#include "core/tree.h"
#include "heads/region_layer.h"
#include "heads/vorn_layer.h"

namespace {

int slot_size(const layer &l) { return l.coords + l.classes + 1; }

// Tree decoding without a map: only the most specific class above 0.5 (searched from the last) keeps its value.
void keep_deepest_class(float *cls, int classes) {
    bool found = false;
    for (int j = classes - 1; j >= 0; --j) {
        if (!found && cls[j] > .5f) found = true;
        else cls[j] = 0;
    }
}

// The objectness of a slot as the decoder weighs it: with classfix -1 a slot below one half counts as 0.
float slot_scale(const layer &l, int start) {
    float scale = l.output[start + 4];
    if (l.classfix == -1 && static_cast<double>(scale) < .5) scale = 0;
    return scale;
}

// The class probabilities of one slot's class values into prob[0 .. classes-1]; map entries outside the classes
// give 0. With a tree the values are made absolute in place; without a map the tree's rows are left to the
// caller, which keeps one class of its choice (false is returned).
bool class_probabilities(const layer &l, float *cls, float scale, float thresh, const int *map, float *prob) {
    if (l.softmax_tree) {
        tree_propagate_predictions(cls, l.classes, l.softmax_tree, 0);
        if (!map) return false;
        for (int j = 0; j < l.classes; ++j) {
            float p = map[j] >= 0 && map[j] < l.classes ? scale * cls[map[j]] : 0;
            prob[j] = p > thresh ? p : 0;
        }
        return true;
    }
    for (int j = 0; j < l.classes; ++j) {
        float p = scale * cls[j];
        prob[j] = p > thresh ? p : 0;
    }
    return true;
}

// The first class with the highest probability above 0, or -1.
int best_class_of(const float *prob, int classes) {
    int best = -1;
    float top = 0;
    for (int c = 0; c < classes; ++c)
        if (prob[c] > top) {
            top = prob[c];
            best = c;
        }
    return best;
}

// Slot-major slot at `start`: a tree without a map keeps its deepest class above one half, in `output` too.
void slot_probabilities(const layer &l, int start, float scale, float thresh, const int *map, float *prob) {
    float *cls = l.output + start + 5;
    if (class_probabilities(l, cls, scale, thresh, map, prob)) return;
    keep_deepest_class(cls, l.classes);
    for (int j = 0; j < l.classes; ++j) prob[j] = scale > thresh ? cls[j] : 0;
}

// The values of anchor a's slot at location `cell` of image 0 of a planar output, made contiguous.
void gather_planar_slot(const layer &l, int a, int cell, float *slot) {
    const int plane = l.w * l.h;
    const float *first = l.output + region_entry_index(l, 0, a * plane + cell, 0);
    for (int e = 0; e < slot_size(l); ++e) slot[e] = first[e * plane];
}

// One record of the planar decoder from its gathered slot.
void planar_record(const layer &l, float *slot, int a, int cell, float thresh, const int *map, float tree_thresh,
                   detection &d) {
    const float scale = slot[4];
    d.bbox = get_region_box(slot, l.biases, a, 0, cell % l.w, cell / l.w, l.w, l.h);
    d.objectness = scale > thresh ? scale : 0;
    d.classes = l.classes;
    if (d.mask)
        for (int m = 0; m < l.coords - 4; ++m) d.mask[m] = slot[5 + l.classes + m];
    float *cls = slot + 5;
    if (!class_probabilities(l, cls, scale, thresh, map, d.prob)) {
        const int top = tree_top_prediction(cls, l.softmax_tree, tree_thresh, 1);
        for (int j = 0; j < l.classes; ++j) d.prob[j] = j == top && scale > thresh ? cls[j] : 0;
    }
    d.best_class = best_class_of(d.prob, l.classes);
}

}  // namespace

box get_region_box(const float *x, const float *biases, int n, int index, int i, int j, int w, int h) {
    box b;
    b.x = (i + logistic_activate_region(x[index + 0])) / w;
    b.y = (j + logistic_activate_region(x[index + 1])) / h;
    b.w = static_cast<float>(std::exp(static_cast<double>(x[index + 2])) * biases[2 * n] / w);
    b.h = static_cast<float>(std::exp(static_cast<double>(x[index + 3])) * biases[2 * n + 1] / h);
    return b;
}

void get_region_boxes(layer l, int w, int h, float thresh, float **probs, box *boxes, int only_objectness,
                      int *map) {
    for (int cell = 0; cell < l.w * l.h; ++cell) {
        const int row = cell / l.w, col = cell % l.w;
        for (int a = 0; a < l.n; ++a) {
            const int k = cell * l.n + a;
            const int start = k * slot_size(l);
            const float scale = slot_scale(l, start);
            boxes[k] = get_region_box(l.output, l.biases, a, start, col, row, l.w, l.h);
            boxes[k].x *= w;
            boxes[k].y *= h;
            boxes[k].w *= w;
            boxes[k].h *= h;
            slot_probabilities(l, start, scale, thresh, map, probs[k]);
            if (only_objectness) probs[k][0] = scale;
        }
    }
}

int region_num_detections(layer l) { return l.w * l.h * l.n; }

int get_region_detections_batch(layer l, int w, int h, int netw, int neth, float thresh, int *map, int relative,
                                detection *dets, int letter, int batch) {
    const int *classes_of = map ? map : l.map;
    for (int cell = 0; cell < l.w * l.h; ++cell) {
        const int row = cell / l.w, col = cell % l.w;
        for (int a = 0; a < l.n; ++a) {
            const int k = cell * l.n + a;
            const int start = region_slot_index(l, batch, a, col, row);
            const float scale = slot_scale(l, start);
            detection &d = dets[k];
            d.bbox = get_region_box(l.output, l.biases, a, start, col, row, l.w, l.h);
            d.objectness = 1;
            d.classes = l.classes;
            slot_probabilities(l, start, scale, thresh, classes_of, d.prob);
            d.best_class = best_class_of(d.prob, l.classes);
        }
    }
    correct_vorn_boxes(dets, region_num_detections(l), w, h, netw, neth, relative, letter);
    return region_num_detections(l);
}

void get_region_detections(layer l, int w, int h, int netw, int neth, float thresh, int *map, float tree_thresh,
                           int relative, detection *dets) {
    if (l.batch == 2) {
        // The planar layout is the anchor head's; its mirror average counts 5 + classes entries a slot, so the
        // region's mask entries go with the classes.
        layer as_anchor_head = l;
        as_anchor_head.classes = slot_size(l) - 5;
        average_flipped_vorn_output(as_anchor_head);
    }
    const int plane = l.w * l.h;
    std::vector<float> slot(static_cast<size_t>(slot_size(l)));
    for (int a = 0; a < l.n; ++a)
        for (int cell = 0; cell < plane; ++cell) {
            gather_planar_slot(l, a, cell, slot.data());
            planar_record(l, slot.data(), a, cell, thresh, map, tree_thresh, dets[a * plane + cell]);
        }
    correct_region_boxes(dets, region_num_detections(l), w, h, netw, neth, relative);
}

void correct_region_boxes(detection *dets, int n, int w, int h, int netw, int neth, int relative) {
    correct_vorn_boxes(dets, n, w, h, netw, neth, relative, 1);
}

void zero_region_objectness(layer l) {
    for (int location = 0; location < l.w * l.h * l.n; ++location) l.output[region_entry_index(l, 0, location, 4)] = 0;
}

float logit_region(float x) { return std::log(x / (1 - x)); }

int is_nan_float(float f) { return std::isnan(f) ? 1 : 0; }
