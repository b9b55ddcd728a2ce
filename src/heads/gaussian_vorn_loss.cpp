// The Gaussian head's training loss.
#include "heads/gaussian_vorn_loss.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/parallel.h"
#include "core/utils.h"
#include "heads/box.h"
#include "heads/gaussian_vorn_layer.h"
#include "heads/host_loss.h"
#include "heads/vorn_deltas.h"
#include "image/display_stubs.h"
#include "image/image.h"

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;

// Rejects negative ids as well as those past the end, so an id that passes can index the map and
// the multiplier arrays.
bool is_class(int id, int classes) { return id >= 0 && id < classes; }

// Despite the avg_ names these are running sums; report divides them by count, class_count or the
// number of slots when it prints.
struct gaussian_sums {
    float avg_iou = 0, recall = 0, recall75 = 0, avg_cat = 0, avg_obj = 0, avg_anyobj = 0;
    int count = 0, class_count = 0;
};

struct truth_row {
    box b;
    int id;  // as the label gives it
};

truth_row truth_at(const layer &l, const network_state &state, int b, int t) {
    // Images are l.truths floats apart and records l.truth_size apart, with x, y, w, h in the
    // first four floats and the class id, stored as a float, in the fifth.
    const float *p = state.truth + static_cast<size_t>(t) * l.truth_size + static_cast<size_t>(b) * l.truths;
    return {float_to_box_stride(p, 1), static_cast<int>(p[4])};
}

void warn_class_id(int id, const layer &l, const box &t) {
    std::printf("\n Warning: in txt-labels class_id=%d >= classes=%d in cfg-file. In txt-labels class_id should be "
                "[from 0 to %d] \n",
                id, l.classes, l.classes - 1);
    std::printf(" truth.x = %f, truth.y = %f, truth.w = %f, truth.h = %f, class_id = %d \n", t.x, t.y, t.w, t.h, id);
    if (check_mistakes_flag) wait_for_operator();
}

// The class a truth trains (mapped), or -1 when it or its mapped id is not one of the classes.
int trained_class(const layer &l, int id) {
    if (!is_class(id, l.classes)) return -1;
    const int mapped = l.map ? l.map[id] : id;
    return is_class(mapped, l.classes) ? mapped : -1;
}

struct slot_at {
    int box, obj, cls;
};

// The entry indexes of gaussian_vorn_entry_index, computed here from a reference: that function takes the whole
// layer record by value, a copy three times per slot.
slot_at slot_indexes(const layer &l, int b, int a, int i, int j) {
    // Values lie in planes of w * h, one per entry, so the next entry of a slot is a whole plane
    // away. On a 19 x 19 grid with 80 classes, b = 0, a = 1, i = 3, j = 2 gives first = 361 * 89 +
    // 41 = 32170, obj = 32170 + 2888 = 35058 and cls = 35419.
    const int plane = l.w * l.h;
    const int first = b * l.outputs + a * plane * (l.classes + 9) + j * l.w + i;
    return {first, first + 8 * plane, first + 9 * plane};
}

// average_gaussian_vorn_deltas over every slot of image b, row by row: the positive class deltas of each slot
// counted along the contiguous class rows, then the slot's 8 box deltas divided by the count (a count of 1
// divides by 1, which changes nothing, so only larger counts divide).
void average_image_deltas(const layer &l, int b, std::vector<int> &positive) {
    const int plane = l.w * l.h;
    positive.resize(static_cast<size_t>(plane));
    for (int a = 0; a < l.n; ++a) {
        float *slots = l.delta + static_cast<size_t>(b) * l.outputs + static_cast<size_t>(a) * plane * (l.classes + 9);
        // The buffer is reused between anchors and images, and resize leaves old counts in place,
        // so they are cleared for each anchor.
        std::fill(positive.begin(), positive.end(), 0);
        for (int c = 0; c < l.classes; ++c) {
            const float *row = slots + static_cast<size_t>(9 + c) * plane;
            for (int k = 0; k < plane; ++k) positive[static_cast<size_t>(k)] += row[k] > 0;
        }
        for (int k = 0; k < plane; ++k) {
            const int count = positive[static_cast<size_t>(k)];
            if (count < 2) continue;
            for (int e = 0; e < 8; ++e) slots[static_cast<size_t>(e) * plane + k] /= count;
        }
    }
}

// Indexes without a check, so id must be a mapped class from trained_class, not -1.
float multiplier(const layer &l, int id) { return l.classes_multipliers ? l.classes_multipliers[id] : 1.f; }

// The truth records of image b a slot walks through, read once for all its slots: up to the first empty record
// with a class the head trains (records of other classes before it are kept, to be warned about by every slot).
struct slot_truth {
    truth_row row;
    // Position in the image's label records, not in the gathered list; slot_pass reads the winning
    // record again through it.
    int t;
    bool trained;
};

void gather_truths(const layer &l, const network_state &state, int b, std::vector<slot_truth> &out) {
    out.clear();
    for (int t = 0; t < l.max_boxes; ++t) {
        truth_row tr = truth_at(l, state, b, t);
        const bool trained = trained_class(l, tr.id) >= 0;
        if (trained && !tr.b.x) break;
        out.push_back({tr, t, trained});
    }
}

// Sets the objectness delta of one slot by assignment, starting from "no object" and then revising
// it by the best overlaps. It therefore has to run before truth_pass, whose result for a
// responsible slot would otherwise be overwritten.
void slot_pass(const layer &l, const network_state &state, const std::vector<slot_truth> &truths, int b, int i,
               int j, int a, gaussian_sums &s) {
    const int stride = l.w * l.h;
    const network &net = state.net;
    const slot_at at = slot_indexes(l, b, a, i, j);
    const float *out = l.output;
    float *delta = l.delta;
    box pred = get_gaussian_vorn_box(out, l.biases, l.mask[a], at.box, i, j, l.w, l.h, net.w, net.h, stride,
                                     l.vorn_point);
    float best_match_iou = 0, best_iou = 0;
    int best_match_t = 0, best_t = 0;
    // The slot's own class scores: the same answer for every truth, so asked once.
    const int class_ok = vorn_class_above_threshold(out, l.classes, at.cls, stride, .25f);
    for (const slot_truth &st : truths) {
        const truth_row &tr = st.row;
        if (!st.trained) {
            // An id inside the class range can be untrained only because the map sends it outside,
            // so l.map is not null when it is read here.
            warn_class_id(is_class(tr.id, l.classes) ? l.map[tr.id] : tr.id, l, tr.b);
            continue;
        }
        float iou = box_iou(pred, tr.b);
        // Two maxima are kept: the best match counts only when the slot's class scores pass the
        // .25 test and drives the ignore rule, while best_iou takes any overlap and drives the
        // truth_thresh rule.
        if (iou > best_match_iou && class_ok) {
            best_match_iou = iou;
            best_match_t = st.t;
        }
        if (iou > best_iou) {
            best_iou = iou;
            best_t = st.t;
        }
    }
    s.avg_anyobj += out[at.obj];
    // The default pulls objectness towards 0; deltas in this file are target minus output, so a
    // positive one raises the output.
    delta[at.obj] = l.obj_normalizer * (0 - out[at.obj]);
    if (best_match_iou > l.ignore_thresh) {
        if (l.objectness_smooth) {
            // With smoothing, a well overlapping slot is trained towards the squared IoU instead
            // of being ignored: an IoU of 0.8 gives a target of 0.64.
            delta[at.obj] = l.obj_normalizer * (best_match_iou * best_match_iou - out[at.obj]);
            int id = trained_class(l, truth_at(l, state, b, best_match_t).id);
            delta_gaussian_vorn_class(out, delta, at.cls, id, l.classes, stride, nullptr, l.label_smooth_eps,
                                      l.classes_multipliers, l.cls_normalizer);
        } else {
            // The slot overlaps a truth well enough not to be punished as background, yet it is
            // not responsible for it, so its objectness gets no gradient.
            delta[at.obj] = 0;
        }
    } else if (net.adversarial) {
        float area = pred.w * pred.h;
        // The square root turns the area into a side length that weights the penalty: a 0.2 x 0.2
        // prediction has area 0.04 and weight 0.2, so larger false boxes are pushed down harder.
        if (area > 0) area = std::sqrt(area);
        delta[at.obj] = area * l.obj_normalizer * (0 - out[at.obj]);
        for (int c = 0; c < l.classes; ++c) {
            const int ci = at.cls + c * stride;
            // Only classes whose combined score passes .25 are pushed towards 0; the others keep
            // the delta they had.
            if (out[ci] * out[at.obj] > .25f) delta[ci] = area * (0 - out[ci]);
        }
    }
    // Runs after the ignore rule and replaces its objectness delta, so a slot above both
    // thresholds is trained as a positive.
    if (best_iou > l.truth_thresh) {
        const float m = best_iou * best_iou;
        delta[at.obj] = l.obj_normalizer * ((l.objectness_smooth ? m : 1.f) - out[at.obj]);
        truth_row tr = truth_at(l, state, b, best_t);
        int id = trained_class(l, tr.id);
        delta_gaussian_vorn_class(out, delta, at.cls, id, l.classes, stride, nullptr, l.label_smooth_eps,
                                  l.classes_multipliers, l.cls_normalizer);
        const float cm = multiplier(l, id);
        // Replaces the class delta just written, so the class target becomes the squared IoU too,
        // not 1 or its smoothed value.
        if (l.objectness_smooth) delta[at.cls + stride * id] = cm * (m - out[at.cls + stride * id]);
        // The factor 2 - w * h gives small truths more weight: a 0.5 x 0.4 truth gets 1.8, a tiny
        // one nearly 2.
        delta_gaussian_vorn_box(tr.b, out, l.biases, l.mask[a], at.box, i, j, l.w, l.h, net.w, net.h, delta,
                                2 - tr.b.w * tr.b.h, stride, l.iou_normalizer * cm, static_cast<IOU_LOSS>(l.iou_loss),
                                l.uc_normalizer, l.vorn_point, l.max_delta);
    }
}

// Makes slot a, whose anchor has index `anchor` in the full anchor list, responsible for one
// truth. Box deltas add up when several truths pick the same slot, while objectness is assigned
// and so keeps the value of the last one. average_image_deltas later divides the summed box
// deltas: two truths of different classes leave two positive class deltas, so the sum is halved.
void train_slot(const layer &l, const network_state &state, int b, int a, int anchor, int i, int j,
                const truth_row &tr, int id, gaussian_sums &s) {
    const int stride = l.w * l.h;
    const slot_at at = slot_indexes(l, b, a, i, j);
    const float cm = multiplier(l, id);
    float iou = delta_gaussian_vorn_box(tr.b, l.output, l.biases, anchor, at.box, i, j, l.w, l.h, state.net.w,
                                        state.net.h, l.delta, 2 - tr.b.w * tr.b.h, stride, l.iou_normalizer * cm,
                                        static_cast<IOU_LOSS>(l.iou_loss), l.uc_normalizer, l.vorn_point,
                                        l.max_delta);
    s.avg_obj += l.output[at.obj];
    l.delta[at.obj] = cm * l.obj_normalizer * (1 - l.output[at.obj]);
    delta_gaussian_vorn_class(l.output, l.delta, at.cls, id, l.classes, stride, &s.avg_cat, l.label_smooth_eps,
                              l.classes_multipliers, l.cls_normalizer);
    ++s.count;
    ++s.class_count;
    // For loss kinds other than MSE this value is the GIoU, so the recall counts and the average
    // are measured on that.
    if (static_cast<double>(iou) > .5) s.recall += 1;
    if (static_cast<double>(iou) > .75) s.recall75 += 1;
    s.avg_iou += iou;
}

// Column or row of a truth's point, inside the grid whatever the label says.
int grid_cell(float v, int size) {
    // Written as a negated comparison so that NaN, which fails every comparison, lands in cell 0
    // together with the negative values.
    if (!(v >= 0)) return 0;
    // A point on the far edge would fall one cell outside: v = 19 on a grid of 19 becomes cell 18.
    return std::min(static_cast<int>(v), size - 1);
}

// Translates an index in the full anchor list to this head's own slot number, or -1 when another
// head owns the anchor. With a mask of 3, 4, 5, anchor 4 is slot 1.
int mask_position(const layer &l, int anchor) {
    for (int a = 0; a < l.n; ++a)
        if (l.mask[a] == anchor) return a;
    return -1;
}

// Gives each truth to the anchor that fits its shape best and, when iou_thresh is below 1, also to
// every other anchor of this head that fits well enough. It adds to what slot_pass has left in the
// deltas.
void truth_pass(const layer &l, const network_state &state, int b, gaussian_sums &s) {
    const network &net = state.net;
    for (int t = 0; t < l.max_boxes; ++t) {
        truth_row tr = truth_at(l, state, b, t);
        // An x of exactly 0 marks the end of the image's labels, so nothing after it is read.
        if (!tr.b.x) break;
        const int id = trained_class(l, tr.id);
        if (id < 0) continue;
        float px = tr.b.x, py = tr.b.y;
        // The cell is chosen by the corner the head predicts from, not by the centre. A truth at x
        // = 0.5 with width 0.2 has its left edge at 0.4, which on 19 columns is 7.6, so column 7.
        if (l.vorn_point == POINT_LEFT_TOP) {
            px -= tr.b.w / 2;
            py -= tr.b.h / 2;
        } else if (l.vorn_point == POINT_RIGHT_BOTTOM) {
            px += tr.b.w / 2;
            py += tr.b.h / 2;
        }
        const int i = grid_cell(px * l.w, l.w), j = grid_cell(py * l.h, l.h);
        // Truth and anchors are both placed at the origin, so the overlap compares width and
        // height alone. Dividing the anchor sizes by the network size brings them to the truth's
        // relative units.
        const box shift = {0, 0, tr.b.w, tr.b.h};
        float best = 0;
        int best_n = 0;
        for (int k = 0; k < l.total; ++k) {
            float iou = box_iou({0, 0, l.biases[2 * k] / net.w, l.biases[2 * k + 1] / net.h}, shift);
            if (iou > best) {
                best = iou;
                best_n = k;
            }
        }
        // The search covers the anchors of all heads; if the best one is not in this head's mask,
        // the truth gets no best-fit slot here.
        const int slot = mask_position(l, best_n);
        if (slot >= 0) train_slot(l, state, b, slot, best_n, i, j, tr, id, s);
        if (l.iou_thresh >= 1) continue;
        for (int k = 0; k < l.total; ++k) {
            const int other = mask_position(l, k);
            // The best anchor has been trained above, and a second call would add its box deltas
            // twice.
            if (k == best_n || other < 0) continue;
            box anchor = {0, 0, l.biases[2 * k] / net.w, l.biases[2 * k + 1] / net.h};
            if (box_iou_kind(anchor, shift, static_cast<IOU_LOSS>(l.iou_thresh_kind)) > l.iou_thresh)
                train_slot(l, state, b, other, k, i, j, tr, id, s);
        }
    }
}

// Sums of squares of image b's values: every value, every value but the box entries 0..7, every value but the
// size and uncertainty entries 4..7 (the three sums the report splits the loss by).
struct square_parts {
    double all = 0, no_box = 0, no_wh = 0;
};

square_parts image_squares(const layer &l, int b) {
    square_parts p;
    const int plane = l.w * l.h, entries = l.classes + 9;
    const float *d = l.delta + static_cast<size_t>(b) * l.outputs;
    for (int a = 0; a < l.n; ++a)
        for (int e = 0; e < entries; ++e) {
            // One call covers a whole plane, that is one entry of one anchor over all cells, so
            // the sums can be split by entry number.
            const double sum = sum_of_squares(d + (static_cast<size_t>(a) * entries + e) * plane, plane);
            p.all += sum;
            if (e > 7) p.no_box += sum;
            if (e < 4 || e > 7) p.no_wh += sum;
        }
    return p;
}

void report(const layer &l, const network_state &state, const gaussian_sums &s, const square_parts &squares) {
    // cls covers entries 8 and up, so it includes objectness. The printed parts are differences:
    // with all = 10, no_wh = 7 and cls = 4 they are 4, 3 for entries 0..3 and 3 for entries 4..7,
    // each then divided by the batch size.
    const double all = squares.all, cls = squares.no_box, no_wh = squares.no_wh;
    *l.cost = static_cast<float>(all);
    std::fprintf(stderr,
                 "Region %d Avg IOU: %f, Class: %f, Obj: %f, No Obj: %f, .5R: %f, .75R: %f,  count: %d, "
                 "class_loss = %.2f, iou_loss = %.2f, uc_loss = %.2f, total_loss = %.2f \n",
                 state.index, s.avg_iou / s.count, s.avg_cat / s.class_count, s.avg_obj / s.count,
                 s.avg_anyobj / (l.w * l.h * l.n * l.batch), s.recall / s.count, s.recall75 / s.count, s.count,
                 cls / l.batch, (no_wh - cls) / l.batch, (all - no_wh) / l.batch, all / l.batch);
}

}  // namespace

// Works out Gaussian steps for the four means and four spreads first. For kinds other than MSE the
// mean steps are then replaced by IoU gradients, while the spread steps stay Gaussian.
float delta_gaussian_vorn_box(box truth, const float *x, const float *biases, int anchor, int index, int col, int row,
                              int lw, int lh, int netw, int neth, float *delta, float scale, int stride,
                              float iou_normalizer, IOU_LOSS iou_loss, float uc_normalizer, int point,
                              float max_delta) {
    box pred = get_gaussian_vorn_box(x, biases, anchor, index, col, row, lw, lh, netw, neth, stride, point);
    const float iou = box_iou(pred, truth), giou = box_giou(pred, truth);
    // Done after the overlaps are measured, so a zero size still counts as zero there but the IoU
    // gradient works with a nonzero one.
    if (pred.w == 0) pred.w = 1;
    if (pred.h == 0) pred.h = 1;
    const float shift_x = point == POINT_LEFT_TOP ? -truth.w / 2 : point == POINT_RIGHT_BOTTOM ? truth.w / 2 : 0;
    const float shift_y = point == POINT_LEFT_TOP ? -truth.h / 2 : point == POINT_RIGHT_BOTTOM ? truth.h / 2 : 0;
    // The truth is expressed in the units of the raw outputs: an offset from the cell, and the log
    // of the size over the anchor. A width of 0.25 on a 416 wide network with a 52 wide anchor
    // gives log(104 / 52) = 0.693. A zero width gives minus infinity, and the steps that follow
    // from it are filtered below.
    const float target[4] = {(truth.x + shift_x) * lw - col, (truth.y + shift_y) * lh - row,
                             std::log(truth.w * netw / biases[2 * anchor]),
                             std::log(truth.h * neth / biases[2 * anchor + 1])};
    const float epsilon = static_cast<float>(std::pow(10.0, -9));
    float d[4], u[4];
    for (int k = 0; k < 4; ++k) {
        // Means and spreads alternate by plane: k = 1 reads its mean two planes after index and
        // its spread three planes after.
        const float mu = x[index + 2 * k * stride], sigma = x[index + (2 * k + 1) * stride];
        const float r = (target[k] - mu) / sigma, q = r * r;
        const float n = static_cast<float>(std::exp(-q / 2.0) / (kSqrtTwoPi * (sigma + 0.3)));
        // n / (n + epsilon) is close to 1 for ordinary densities and fades to 0 for a target so
        // far off that the density vanishes; n = 1e-9 gives half. The epsilon also prevents 0 / 0
        // when the exponential underflows.
        const float scaled = 0.5f / (n + epsilon) * n * scale;
        d[k] = scaled * r * (1 / sigma);
        // The spread grows when the miss is large for it and shrinks otherwise: with sigma = 0.5,
        // q = 1 gives 2 - 1.25 = 0.75 and q = 0 gives -1.25.
        u[k] = scaled * (q / sigma - 1 / (sigma + 0.3f));
    }
    if (iou_loss != MSE) {
        box_gradient g = box_iou_loss_delta(pred, truth, iou_loss);
        // In the corner modes the output places a corner, half a size away from the centre, so
        // half of the size gradient is carried over to the position.
        d[0] = g.dx + (point == POINT_LEFT_TOP ? -g.dw / 2 : point == POINT_RIGHT_BOTTOM ? g.dw / 2 : 0);
        d[1] = g.dy + (point == POINT_LEFT_TOP ? -g.dh / 2 : point == POINT_RIGHT_BOTTOM ? g.dh / 2 : 0);
        // Sizes are exponentials of the raw output, so the chain rule multiplies the size gradient
        // by that exponential.
        d[2] = g.dw * std::exp(x[index + 4 * stride]);
        d[3] = g.dh * std::exp(x[index + 6 * stride]);
    }
    for (int k = 0; k < 4; ++k) {
        // Non-finite steps are filtered before clipping and before the addition, since one NaN
        // added to the array would stay there. A max_delta of FLT_MAX means no clipping.
        float dk = zero_if_not_finite(d[k] * iou_normalizer), uk = zero_if_not_finite(u[k] * uc_normalizer);
        if (max_delta != FLT_MAX) {
            dk = clip_symmetric(dk, max_delta);
            uk = clip_symmetric(uk, max_delta);
        }
        // Added, not assigned, because several truths may train the same slot.
        delta[index + 2 * k * stride] += dk;
        delta[index + (2 * k + 1) * stride] += uk;
    }
    return iou_loss == MSE ? iou : giou;
}

void delta_gaussian_vorn_class(const float *output, float *delta, int index, int class_id, int classes, int stride,
                               float *avg_cat, float label_smooth_eps, const float *classes_multipliers,
                               float cls_normalizer) {
    auto target = [&](int c) {
        float y = c == class_id ? 1.f : 0.f;
        // Smoothing with 0.1 moves the targets to 0.95 for the slot's class and 0.05 for the
        // others.
        return label_smooth_eps != 0 ? y * (1 - label_smooth_eps) + .5f * label_smooth_eps : y;
    };
    const int own = index + stride * class_id;
    // A nonzero delta for class 0 shows that an earlier truth has filled this slot's classes.
    // Running the full loop again would turn that truth's class into a negative, so only the new
    // class is written.
    if (delta[index]) {
        delta[own] = target(class_id) - output[own];
        if (classes_multipliers) delta[own] *= classes_multipliers[class_id];
        if (avg_cat) *avg_cat += output[own];
        return;
    }
    for (int c = 0; c < classes; ++c) {
        const int e = index + stride * c;
        delta[e] = target(c) - output[e];
        if (c != class_id) continue;
        if (classes_multipliers) delta[e] *= classes_multipliers[class_id] * cls_normalizer;
        if (avg_cat) *avg_cat += output[e];
    }
}

void average_gaussian_vorn_deltas(int class_index, int box_index, int stride, int classes, float *delta) {
    int positive = 0;
    for (int c = 0; c < classes; ++c)
        if (delta[class_index + c * stride] > 0) ++positive;
    // Without a positive class the box deltas stay as they are, which also avoids dividing by
    // zero.
    if (positive == 0) return;
    for (int e = 0; e < 8; ++e) delta[box_index + e * stride] /= positive;
}

void forward_gaussian_vorn_layer_loss(const layer &l, const network_state &state) {
    *l.cost = 0;
    // Without labels the cost stays 0 and the deltas are left untouched.
    if (!state.truth) return;
    // Every pass of an image writes only that image's deltas: the images go to the library's workers, each with
    // its own sums, added in image order afterwards so that the report does not depend on the thread count.
    std::vector<gaussian_sums> sums(static_cast<size_t>(l.batch));
    std::vector<square_parts> squares(static_cast<size_t>(l.batch));
    parallel_for(l.batch, [&](long image) {
        const int b = static_cast<int>(image);
        gaussian_sums &s = sums[static_cast<size_t>(b)];
        // One list per worker thread, keeping its capacity between images; gather_truths empties
        // it first.
        thread_local std::vector<slot_truth> truths;
        gather_truths(l, state, b, truths);
        for (int j = 0; j < l.h; ++j)
            for (int i = 0; i < l.w; ++i)
                for (int a = 0; a < l.n; ++a) slot_pass(l, state, truths, b, i, j, a, s);
        truth_pass(l, state, b, s);
        thread_local std::vector<int> positive;
        // Averaging needs the finished class and box deltas of the image, and the squares must
        // follow it so that the cost reflects the deltas that are propagated.
        average_image_deltas(l, b, positive);
        squares[static_cast<size_t>(b)] = image_squares(l, b);
    });
    gaussian_sums s;
    square_parts total;
    for (int b = 0; b < l.batch; ++b) {
        const gaussian_sums &one = sums[static_cast<size_t>(b)];
        s.avg_iou += one.avg_iou;
        s.recall += one.recall;
        s.recall75 += one.recall75;
        s.avg_cat += one.avg_cat;
        s.avg_obj += one.avg_obj;
        s.avg_anyobj += one.avg_anyobj;
        s.count += one.count;
        s.class_count += one.class_count;
        const square_parts &q = squares[static_cast<size_t>(b)];
        total.all += q.all;
        total.no_box += q.no_box;
        total.no_wh += q.no_wh;
    }
    report(l, state, s, total);
}
