// The head's training loss as it stood before it moved to the worker pool (one std::thread per image, every
// IoU out of line, plain serial sums of squares), kept so that the benchmark can time both forms side by side
// and check that they agree bit for bit.
#include "vorn_loss_before.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/random.h"
#include "core/utils.h"
#include "heads/box.h"
#include "heads/delta_filter.h"
#include "heads/vorn_deltas.h"
#include "heads/vorn_layer.h"
#include "image/display_stubs.h"
#include "image/image.h"

namespace {

void *process_vorn_image_before(void *job);

// One truth record as the head uses it.
struct truth_row {
    box b;
    int class_id;  // mapped through l.map when the head has one
    int shown_id;  // the id a warning names: the file's, or the mapped one when only that is out of range
    int track_id;
    bool finite;    // x, y, w and h are numbers
    bool class_ok;  // the file's id and the mapped id are both classes of the head
};

// Truncation towards zero; -1 for a value that is no int (NaN, infinity, out of range).
int truncated_id(float v) {
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return -1;
    return static_cast<int>(v);
}

bool is_class(int id, int classes) { return id >= 0 && id < classes; }

truth_row make_row(const layer &l, const float *record) {
    truth_row r{};
    r.b = float_to_box_stride(record, 1);
    r.finite = std::isfinite(r.b.x) && std::isfinite(r.b.y) && std::isfinite(r.b.w) && std::isfinite(r.b.h);
    int id = truncated_id(record[4]);
    r.track_id = truncated_id(record[5]);
    r.class_id = r.shown_id = id;
    if (is_class(id, l.classes) && l.map) r.class_id = r.shown_id = l.map[id];
    r.class_ok = is_class(id, l.classes) && is_class(r.class_id, l.classes);
    return r;
}

// Image b's truth list: records up to the first with x = 0, at most max_boxes of them.
std::vector<truth_row> read_truths(const layer &l, const float *truth, int b) {
    std::vector<truth_row> rows;
    if (!truth) return rows;
    for (int t = 0; t < l.max_boxes; ++t) {
        const float *record = truth + static_cast<size_t>(b) * l.truths + static_cast<size_t>(t) * l.truth_size;
        if (record[0] == 0) break;
        rows.push_back(make_row(l, record));
    }
    return rows;
}

void warn_class_id(const layer &l, const truth_row &t) {
    std::printf("\n Warning: in txt-labels class_id=%d >= classes=%d in cfg-file. In txt-labels class_id should be "
                "[from 0 to %d] \n",
                t.shown_id, l.classes, l.classes - 1);
    std::printf("\n truth.x = %f, truth.y = %f, truth.w = %f, truth.h = %f, class_id = %d \n", t.b.x, t.b.y, t.b.w,
                t.b.h, t.shown_id);
    if (check_mistakes_flag) wait_for_operator();
}

void report_wrong_label(const box &b) {
    char note[256];
    std::snprintf(note, sizeof note, "Wrong label: truth.x = %f, truth.y = %f, truth.w = %f, truth.h = %f", b.x, b.y,
                  b.w, b.h);
    std::printf(" %s \n", note);
    append_line_to_file("bad_label.list", std::string("\"") + note + "\"");
}

// A truth centre on the right or bottom edge (x = 1) or outside the picture still names a cell of the grid, so
// that its writes stay in this image's slice.
int cell_of(float v, int cells) {
    float scaled = v * cells;
    if (!(scaled > 0)) return 0;
    if (scaled >= static_cast<float>(cells)) return cells - 1;
    return static_cast<int>(scaled);
}

// The per-image work of one training step.
class image_trainer {
public:
    explicit image_trainer(vorn_image_job &job)
        : job_(job), l_(job.l), net_(job.state.net), b_(job.b), plane_(l_.w * l_.h),
          truths_(read_truths(l_, job.state.truth, job.b)) {}

    void run() {
        for (int j = 0; j < l_.h; ++j)
            for (int i = 0; i < l_.w; ++i)
                for (int a = 0; a < l_.n; ++a) match_slot(i, j, a);
        for (const truth_row &t : truths_) train_truth(t);
        if (l_.iou_thresh < 1.0f) average_positive_slots();
    }

private:
    int entry(int a, int i, int j, int e) const { return vorn_entry_index(l_, b_, a * plane_ + j * l_.w + i, e); }

    // Pass 1: every slot is pushed towards "no object" unless its prediction already covers a truth.
    void match_slot(int i, int j, int a) {
        float *out = l_.output, *delta = l_.delta;
        int box_index = entry(a, i, j, 0), obj = entry(a, i, j, 4), cls = entry(a, i, j, 5);
        // A non-finite objectness would turn every delta and the cost into NaN, truths or not.
        if (!std::isfinite(out[obj])) out[obj] = 0;
        box pred = get_vorn_box(out, l_.biases, l_.mask[a], box_index, i, j, l_.w, l_.h, net_.w, net_.h, plane_,
                                l_.new_coords);
        float best_match_iou = 0, best_iou = 0;
        const truth_row *best = nullptr;
        for (const truth_row &t : truths_) {
            if (!t.class_ok) {
                warn_class_id(l_, t);
                continue;
            }
            if (!t.finite) continue;
            float iou = box_iou(pred, t.b);
            if (iou > best_match_iou && vorn_class_above_threshold(out, l_.classes, cls, plane_, 0.25f))
                best_match_iou = iou;
            if (iou > best_iou) {
                best_iou = iou;
                best = &t;
            }
        }
        delta[obj] = l_.obj_normalizer * (0 - out[obj]);
        if (best_match_iou > l_.ignore_thresh) {
            if (l_.objectness_smooth) {
                float d = l_.obj_normalizer * (best_match_iou - out[obj]);
                if (d > delta[obj]) delta[obj] = d;
            } else {
                delta[obj] = 0;
            }
        } else if (net_.adversarial) {
            push_away(pred, box_index, obj, cls);
        }
        if (best && best_iou > l_.truth_thresh) train_close_match(*best, best_iou, a, i, j);
    }

    // The adversarial pass makes a slot that sees an object see none (and a class it does not see).
    void push_away(const box &pred, int box_index, int obj, int cls) {
        float *out = l_.output, *delta = l_.delta;
        float scale = pred.w * pred.h;
        if (scale > 0) scale = std::sqrt(scale);
        delta[obj] = scale * l_.obj_normalizer * (0 - out[obj]);
        bool seen = false;
        for (int c = 0; c < l_.classes; ++c) {
            int e = cls + plane_ * c;
            if (out[e] * out[obj] > 0.25f) {
                delta[e] = scale * (0 - out[e]);
                seen = true;
            }
        }
        if (!seen) return;
        for (int c = 0; c < l_.classes; ++c) {
            int e = cls + plane_ * c;
            if (out[e] * out[obj] < 0.25f) delta[e] = scale * (1 - out[e]);
        }
        for (int k = 0; k < 4; ++k) delta[box_index + k * plane_] += scale * (0 - out[box_index + k * plane_]);
    }

    // A prediction that already overlaps a truth above truth_thresh is trained as a positive as well.
    void train_close_match(const truth_row &t, float best_iou, int a, int i, int j) {
        float *out = l_.output, *delta = l_.delta;
        int box_index = entry(a, i, j, 0), obj = entry(a, i, j, 4), cls = entry(a, i, j, 5);
        float m = best_iou * best_iou;
        delta[obj] = l_.obj_normalizer * ((l_.objectness_smooth ? m : 1.0f) - out[obj]);
        delta_vorn_class(out, delta, cls, t.class_id, l_.classes, plane_, l_.focal_loss, l_.label_smooth_eps,
                         l_.classes_multipliers, l_.cls_normalizer);
        float cm = l_.classes_multipliers ? l_.classes_multipliers[t.class_id] : 1.0f;
        if (l_.objectness_smooth) {
            int e = cls + plane_ * t.class_id;
            delta[e] = cm * (m - out[e]);
        }
        delta_vorn_box(t.b, out, l_.biases, l_.mask[a], box_index, i, j, l_.w, l_.h, net_.w, net_.h, delta,
                       2 - t.b.w * t.b.h, plane_, l_.iou_normalizer * cm, static_cast<IOU_LOSS>(l_.iou_loss),
                       l_.max_delta, net_.rewritten_bbox, l_.new_coords);
        count_atomically(net_.total_bbox);
    }

    // First slot of this head that uses anchor k, or -1.
    int slot_of(int anchor) const {
        for (int s = 0; s < l_.n; ++s)
            if (l_.mask[s] == anchor) return s;
        return -1;
    }

    box anchor_shape(int k) const {
        return box{0, 0, l_.biases[2 * k] / net_.w, l_.biases[2 * k + 1] / net_.h};
    }

    // Pass 2: the slot whose anchor fits the truth's shape best (and, with iou_thresh < 1, every other anchor of
    // this head that fits well enough) learns the truth at the cell of its centre.
    void train_truth(const truth_row &t) {
        const box &b = t.b;
        if (!t.finite) {
            report_wrong_label(b);
            return;
        }
        if (b.x < 0 || b.y < 0 || b.x > 1 || b.y > 1 || b.w < 0 || b.h < 0) report_wrong_label(b);
        if (!t.class_ok) return;
        int i = cell_of(b.x, l_.w), j = cell_of(b.y, l_.h);
        box shape{0, 0, b.w, b.h};
        int best_n = 0;
        float best_iou = 0;
        for (int k = 0; k < l_.total; ++k) {
            float iou = box_iou(anchor_shape(k), shape);
            if (iou > best_iou) {
                best_iou = iou;
                best_n = k;
            }
        }
        int s = slot_of(best_n);
        if (s >= 0) {
            train_slot(t, s, best_n, i, j);
            size_t cell = static_cast<size_t>(b_) * l_.n * plane_ + static_cast<size_t>(s) * plane_ + j * l_.w + i;
            if (l_.labels) l_.labels[cell] = t.track_id;
            if (l_.class_ids) l_.class_ids[cell] = t.class_id;
        }
        if (l_.iou_thresh >= 1.0f) return;
        for (int k = 0; k < l_.total; ++k) {
            int other = slot_of(k);
            if (k == best_n || other < 0) continue;
            if (box_iou_kind(anchor_shape(k), shape, static_cast<IOU_LOSS>(l_.iou_thresh_kind)) > l_.iou_thresh)
                train_slot(t, other, k, i, j);
        }
    }

    void train_slot(const truth_row &t, int s, int anchor, int i, int j) {
        float *out = l_.output, *delta = l_.delta;
        int box_index = entry(s, i, j, 0), obj = entry(s, i, j, 4), cls = entry(s, i, j, 5);
        float cm = l_.classes_multipliers ? l_.classes_multipliers[t.class_id] : 1.0f;
        iou_set ious = delta_vorn_box(t.b, out, l_.biases, anchor, box_index, i, j, l_.w, l_.h, net_.w, net_.h,
                                      delta, 2 - t.b.w * t.b.h, plane_, l_.iou_normalizer * cm,
                                      static_cast<IOU_LOSS>(l_.iou_loss), l_.max_delta, net_.rewritten_bbox,
                                      l_.new_coords);
        count_atomically(net_.total_bbox);
        job_.tot_iou += ious.iou;
        job_.tot_iou_loss += 1 - ious.iou;
        job_.tot_giou_loss += 1 - ious.giou;
        if (!l_.objectness_smooth || delta[obj] == 0) delta[obj] = cm * l_.obj_normalizer * (1 - out[obj]);
        delta_vorn_class(out, delta, cls, t.class_id, l_.classes, plane_, l_.focal_loss, l_.label_smooth_eps,
                         l_.classes_multipliers, l_.cls_normalizer);
        ++job_.count;
    }

    void average_positive_slots() {
        for (int j = 0; j < l_.h; ++j)
            for (int i = 0; i < l_.w; ++i)
                for (int a = 0; a < l_.n; ++a)
                    if (l_.delta[entry(a, i, j, 4)] != 0)
                        average_vorn_deltas(entry(a, i, j, 5), entry(a, i, j, 0), plane_, l_.classes, l_.delta);
    }

    vorn_image_job &job_;
    const layer &l_;
    const network &net_;
    int b_;
    int plane_;
    std::vector<truth_row> truths_;
};

void run_jobs(std::vector<vorn_image_job> &jobs, vorn_jobs mode) {
    if (mode == vorn_jobs::sequential) {
        for (vorn_image_job &job : jobs) process_vorn_image_before(&job);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    try {
        for (vorn_image_job &job : jobs) threads.emplace_back(process_vorn_image_before, &job);
    } catch (const std::system_error &) {
        for (std::thread &t : threads) t.join();
        QX_FATAL("Thread creation failed");
    }
    for (std::thread &t : threads) t.join();
}

struct step_totals {
    float tot_iou = 0, tot_giou_loss = 0, tot_iou_loss = 0;
    int count = 0;
};

float squared_magnitude(const float *a, int n) {
    float m = array_magnitude(a, n);
    return m * m;
}

const char *loss_name(int iou_loss) {
    if (iou_loss == MSE) return "mse";
    if (iou_loss == GIOU) return "giou";
    return "iou";
}

// The class and objectness share of the loss: |delta|^2 without the four box entries of every slot, summed in
// the order of the whole array (the skipped entries would only have added zeros).
float class_loss_of(const layer &l) {
    size_t plane = static_cast<size_t>(l.w) * l.h, entries = static_cast<size_t>(l.classes) + 5;
    float sum = 0;
    for (size_t slot = 0; slot < static_cast<size_t>(l.batch) * l.n; ++slot) {
        const float *rest = l.delta + slot * entries * plane + 4 * plane;
        for (size_t i = 0; i < (entries - 4) * plane; ++i) sum += rest[i] * rest[i];
    }
    float magnitude = std::sqrt(sum);
    return l.obj_normalizer * (magnitude * magnitude);
}

void report_loss(const layer &l, const network_state &state, const step_totals &t) {
    int count = t.count ? t.count : 1;
    float loss = squared_magnitude(l.delta, l.batch * l.outputs);
    const char *name = loss_name(l.iou_loss);
    if (!l.show_details) {
        l.cost[0] = loss;
        std::fprintf(stderr,
                     "v3 (%s loss, Normalizer: (iou: %.2f, obj: %.2f, cls: %.2f) Region %d Avg (IOU: %f), count: %d, "
                     "total_loss = %f \n",
                     name, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, state.index, t.tot_iou / count,
                     count, loss / l.batch);
        return;
    }
    float class_loss = class_loss_of(l);
    float iou_part = loss - class_loss;
    if (l.iou_loss == MSE) {
        l.cost[0] = loss;
    } else {
        float mean_loss = (l.iou_loss == GIOU ? t.tot_giou_loss : t.tot_iou_loss) / count;
        l.cost[0] = l.iou_normalizer * mean_loss + class_loss;
    }
    std::fprintf(stderr,
                 "v3 (%s loss, Normalizer: (iou: %.2f, obj: %.2f, cls: %.2f) Region %d Avg (IOU: %f), count: %d, "
                 "class_loss = %f, iou_loss = %f, total_loss = %f \n",
                 name, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, state.index, t.tot_iou / count, count,
                 class_loss / l.batch, iou_part / l.batch, loss / l.batch);
}

void *process_vorn_image_before(void *job) {
    image_trainer(*static_cast<vorn_image_job *>(job)).run();
    return nullptr;
}

}  // namespace

void forward_vorn_layer_loss_before(layer l, network_state state, vorn_jobs mode) {
    size_t slots = static_cast<size_t>(l.batch) * l.w * l.h * l.n;
    if (l.labels) std::fill_n(l.labels, slots, -1);
    if (l.class_ids) std::fill_n(l.class_ids, slots, -1);
    l.cost[0] = 0;
    std::vector<vorn_image_job> jobs(static_cast<size_t>(l.batch));
    for (int b = 0; b < l.batch; ++b) {
        jobs[b] = vorn_image_job{};
        jobs[b].l = l;
        jobs[b].state = state;
        jobs[b].b = b;
    }
    run_jobs(jobs, mode);
    step_totals totals;
    for (const vorn_image_job &job : jobs) {
        totals.tot_iou += job.tot_iou;
        totals.tot_giou_loss += job.tot_giou_loss;
        totals.tot_iou_loss += job.tot_iou_loss;
        totals.count += job.count;
    }
    filter_bad_label_deltas(state.net, l.delta, l.batch * l.outputs, l.classes);
    report_loss(l, state, totals);
}
