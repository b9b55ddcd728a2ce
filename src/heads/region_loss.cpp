// The region head's training loss, the images apart on the library's workers.
#include "heads/region_loss.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/parallel.h"
#include "core/tree.h"
#include "core/utils.h"
#include "heads/box.h"
#include "heads/host_loss.h"
#include "heads/region_decode.h"
#include "heads/region_layer.h"
#include "math/blas.h"

namespace {

// A record whose x and y are both past 100000 names a class for the whole picture and no box.
bool class_only(const box &t) { return t.x > 100000 && t.y > 100000; }
bool is_class(int id, int classes) { return id >= 0 && id < classes; }

box truth_box(const layer &l, const network_state &state, int b, int t) {
    return float_to_box(state.truth + static_cast<size_t>(t) * l.truth_size + static_cast<size_t>(b) * l.truths);
}
int truth_class(const layer &l, const network_state &state, int b, int t) {
    return static_cast<int>(state.truth[static_cast<size_t>(t) * l.truth_size + static_cast<size_t>(b) * l.truths + 4]);
}

void warn_class_id(int id, int classes) {
    std::printf("\n Warning: in txt-labels class_id=%d >= classes=%d in cfg-file. In txt-labels class_id should be "
                "[from 0 to %d] \n",
                id, classes, classes - 1);
    wait_for_key_if_interactive();
}

// The id a truth trains, mapped through the head's map; -1 (after the warning) when it is not one of the classes.
int checked_class(const layer &l, int id) {
    if (!is_class(id, l.classes)) {
        warn_class_id(id, l.classes);
        return -1;
    }
    const int mapped = l.map ? l.map[id] : id;
    if (!is_class(mapped, l.classes)) {
        warn_class_id(mapped, l.classes);
        return -1;
    }
    return mapped;
}

// With a class tree, the first class-only label of image b trains the class of the slot that predicts it best;
// returns whether the image had one (then nothing else of the image trains).
bool class_only_pass(const layer &l, const network_state &state, int b, region_image_sums &s) {
    for (int t = 0; t < l.max_boxes; ++t) {
        box truth = truth_box(l, state, b, t);
        if (!truth.x) break;
        if (!class_only(truth)) continue;
        int id = truth_class(l, state, b, t);
        if (!is_class(id, l.classes) || (l.map && !is_class(l.map[id], l.classes))) {
            warn_class_id(id, l.classes);
            continue;
        }
        if (l.map) id = l.map[id];
        float best = 0;
        int best_index = region_slot_index(l, b, 0, 0, 0);
        for (int cell = 0; cell < l.w * l.h; ++cell)
            for (int a = 0; a < l.n; ++a) {
                int index = region_slot_index(l, b, a, cell % l.w, cell / l.w);
                float p = l.output[index + 4] * tree_path_probability(l.output + index + 5, l.softmax_tree, id);
                if (p > best) {
                    best = p;
                    best_index = index;
                }
            }
        delta_region_class(l.output, l.delta, best_index + 5, id, l.classes, l.softmax_tree, l.class_scale,
                           &s.avg_cat, l.focal_loss);
        ++s.class_count;
        return true;
    }
    return false;
}

// The truths of image b that a slot can match: the boxes before the first empty record, with a class id among
// the classes (others are passed over, as the label's warning says elsewhere).
struct image_truth {
    box b;
    int id;
};

void gather_truths(const layer &l, const network_state &state, int b, std::vector<image_truth> &out) {
    out.clear();
    for (int t = 0; t < l.max_boxes; ++t) {
        box truth = truth_box(l, state, b, t);
        int id = truth_class(l, state, b, t);
        if (!is_class(id, l.classes)) continue;
        if (!truth.x) break;
        out.push_back({truth, id});
    }
}

// The image's truths as lanes of edges and areas, so that a slot's overlaps with all of them are worked out four
// at a time (box_iou_lanes gives box_iou's values bit for bit).
struct truth_lanes {
    std::vector<float> left, right, top, bottom, area, iou;
    void load(const std::vector<image_truth> &truths) {
        const size_t n = truths.size();
        for (std::vector<float> *v : {&left, &right, &top, &bottom, &area, &iou}) v->resize(n);
        for (size_t t = 0; t < n; ++t) {
            const box_extent e = box_to_extent(truths[t].b);
            left[t] = e.left, right[t] = e.right, top[t] = e.top, bottom[t] = e.bottom, area[t] = e.area;
        }
    }
};

// Best IoU of a predicted box with the image's truths, and that truth's class (the first of equal ones).
float best_truth_iou(const std::vector<image_truth> &truths, truth_lanes &lanes, box pred, int *best_class) {
    float best_iou = 0;
    *best_class = -1;
    const int n = static_cast<int>(truths.size());
    if (!n) return best_iou;
    box_iou_lanes(box_to_extent(pred),
                  box_lanes{lanes.left.data(), lanes.right.data(), lanes.top.data(), lanes.bottom.data(),
                            lanes.area.data()},
                  n, lanes.iou.data());
    for (int t = 0; t < n; ++t)
        if (lanes.iou[static_cast<size_t>(t)] > best_iou) {
            best_iou = lanes.iou[static_cast<size_t>(t)];
            *best_class = truths[static_cast<size_t>(t)].id;
        }
    return best_iou;
}

// Objectness of every slot towards 0 (or its best IoU with classfix -1), the class targets of slots that
// already overlap a truth, and the pull towards the anchor during the first 12800 images.
void slot_pass(const layer &l, const network_state &state, int b, region_image_sums &s) {
    thread_local std::vector<image_truth> truths;
    thread_local truth_lanes lanes;
    gather_truths(l, state, b, truths);
    lanes.load(truths);
    for (int j = 0; j < l.h; ++j)
        for (int i = 0; i < l.w; ++i)
            for (int a = 0; a < l.n; ++a) {
                const int index = region_slot_index(l, b, a, i, j);
                box pred = get_region_box(l.output, l.biases, a, index, i, j, l.w, l.h);
                int best_class = -1;
                float best_iou = best_truth_iou(truths, lanes, pred, &best_class);
                const float o = l.output[index + 4], g = logistic_gradient_region(o);
                s.avg_anyobj += o;
                l.delta[index + 4] = l.noobject_scale * (0 - o) * g;
                if (l.classfix == -1) {
                    l.delta[index + 4] = l.noobject_scale * (best_iou - o) * g;
                } else if (best_iou > l.thresh) {
                    l.delta[index + 4] = 0;
                    if (l.classfix > 0) {
                        float wc = l.classfix == 2 ? o : 1.f;
                        delta_region_class(l.output, l.delta, index + 5, best_class, l.classes, l.softmax_tree,
                                           l.class_scale * wc, &s.avg_cat, l.focal_loss);
                        ++s.class_count;
                    }
                }
                if (*state.net.seen < 12800) {
                    box prior = {(i + .5f) / l.w, (j + .5f) / l.h, l.biases[2 * a] / l.w, l.biases[2 * a + 1] / l.h};
                    delta_region_box(prior, l.output, l.biases, a, index, i, j, l.w, l.h, l.delta, .01f);
                }
            }
}

int clamp_cell(float v, int size) {
    // Beyond the grid (x = 1 or a wrong label) the truth belongs to the border cell, never to another image.
    if (!(v >= 0)) return 0;
    if (v >= size) return size - 1;
    return static_cast<int>(v);
}

// The responsible slot of every truth: box, objectness and class deltas.
void truth_pass(const layer &l, const network_state &state, int b, region_image_sums &s) {
    for (int t = 0; t < l.max_boxes; ++t) {
        box truth = truth_box(l, state, b, t);
        int id = checked_class(l, truth_class(l, state, b, t));
        if (!truth.x) break;
        if (id < 0 || class_only(truth)) continue;
        const int i = clamp_cell(truth.x * l.w, l.w), j = clamp_cell(truth.y * l.h, l.h);
        box shift = {0, 0, truth.w, truth.h};
        float best_iou = 0;
        int best_index = region_slot_index(l, b, 0, i, j), best_n = 0;
        for (int a = 0; a < l.n; ++a) {
            int index = region_slot_index(l, b, a, i, j);
            box p = get_region_box(l.output, l.biases, a, index, i, j, l.w, l.h);
            if (l.bias_match) {
                p.w = l.biases[2 * a] / l.w;
                p.h = l.biases[2 * a + 1] / l.h;
            }
            p.x = p.y = 0;
            float iou = box_iou(p, shift);
            if (iou > best_iou) {
                best_iou = iou;
                best_index = index;
                best_n = a;
            }
        }
        float iou = delta_region_box(truth, l.output, l.biases, best_n, best_index, i, j, l.w, l.h, l.delta,
                                     l.coord_scale);
        if (iou > .5f) s.recall += 1;
        s.avg_iou += iou;
        const float o = l.output[best_index + 4], g = logistic_gradient_region(o);
        s.avg_obj += o;
        l.delta[best_index + 4] = l.object_scale * ((l.rescore ? iou : 1.f) - o) * g;
        delta_region_class(l.output, l.delta, best_index + 5, id, l.classes, l.softmax_tree, l.class_scale,
                           &s.avg_cat, l.focal_loss);
        ++s.count;
        ++s.class_count;
    }
}

}  // namespace

float delta_region_box(box truth, const float *x, const float *biases, int n, int index, int i, int j, int w, int h,
                       float *delta, float scale) {
    box pred = get_region_box(x, biases, n, index, i, j, w, h);
    float iou = box_iou(pred, truth);
    float tx = truth.x * w - i, ty = truth.y * h - j;
    float tw = std::log(truth.w * w / biases[2 * n]), th = std::log(truth.h * h / biases[2 * n + 1]);
    float sx = logistic_activate_region(x[index + 0]), sy = logistic_activate_region(x[index + 1]);
    delta[index + 0] = scale * (tx - sx) * logistic_gradient_region(sx);
    delta[index + 1] = scale * (ty - sy) * logistic_gradient_region(sy);
    delta[index + 2] = scale * (tw - x[index + 2]);
    delta[index + 3] = scale * (th - x[index + 3]);
    return iou;
}

void delta_region_class(const float *output, float *delta, int index, int class_id, int classes, const tree *hier,
                        float scale, float *avg_cat, int focal_loss) {
    if (hier) {
        float pred = 1;
        for (int c = class_id; c >= 0; c = hier->parent[c]) {
            pred *= output[index + c];
            const int g = hier->group_of[c], offset = hier->group_offset[g];
            for (int k = 0; k < hier->group_size[g]; ++k)
                delta[index + offset + k] = scale * (0 - output[index + offset + k]);
            delta[index + c] = scale * (1 - output[index + c]);
        }
        *avg_cat += pred;
        return;
    }
    if (focal_loss) {
        // An output of exactly 0 would give ln 0: pt is kept at least at the smallest normal float.
        float pt = std::fmax(output[index + class_id], FLT_MIN);
        float grad = -(1 - pt) * (2 * pt * std::log(pt) + pt - 1);
        for (int c = 0; c < classes; ++c)
            delta[index + c] = .5f * grad * scale * ((c == class_id ? 1.f : 0.f) - output[index + c]);
    } else {
        for (int c = 0; c < classes; ++c)
            delta[index + c] = scale * ((c == class_id ? 1.f : 0.f) - output[index + c]);
    }
    *avg_cat += output[index + class_id];
}

void region_image_loss(const layer &l, const network_state &state, int b, region_image_sums &s) {
    s = region_image_sums{};
    float *delta = l.delta + static_cast<size_t>(b) * l.outputs;
    std::memset(delta, 0, static_cast<size_t>(l.outputs) * sizeof(float));
    if (!(l.softmax_tree && class_only_pass(l, state, b, s))) {
        slot_pass(l, state, b, s);
        truth_pass(l, state, b, s);
    }
    s.squares = sum_of_squares(delta, static_cast<size_t>(l.outputs));
}

void finish_region_loss(const layer &l, const std::vector<region_image_sums> &sums) {
    region_image_sums s;
    for (const region_image_sums &one : sums) {
        s.avg_iou += one.avg_iou;
        s.recall += one.recall;
        s.avg_cat += one.avg_cat;
        s.avg_obj += one.avg_obj;
        s.avg_anyobj += one.avg_anyobj;
        s.count += one.count;
        s.class_count += one.class_count;
        s.squares += one.squares;
    }
    *l.cost = static_cast<float>(s.squares);
    std::printf("Region Avg IOU: %f, Class: %f, Obj: %f, No Obj: %f, Avg Recall: %f,  count: %d\n",
                s.count ? s.avg_iou / s.count : 0.f, s.class_count ? s.avg_cat / s.class_count : 0.f,
                s.count ? s.avg_obj / s.count : 0.f, s.avg_anyobj / (l.w * l.h * l.n * l.batch),
                s.count ? s.recall / s.count : 0.f, s.count);
}

void forward_region_layer_loss(const layer &l, const network_state &state) {
    *l.cost = 0;
    if (!state.truth) {
        std::memset(l.delta, 0, static_cast<size_t>(l.batch) * l.outputs * sizeof(float));
        return;
    }
    // Every pass of an image writes only that image's deltas: the images go to the library's workers, each with
    // its own sums, added in image order afterwards so that the report does not depend on the thread count.
    std::vector<region_image_sums> sums(static_cast<size_t>(l.batch));
    parallel_for(l.batch,
                 [&](long b) { region_image_loss(l, state, static_cast<int>(b), sums[static_cast<size_t>(b)]); });
    finish_region_loss(l, sums);
}
