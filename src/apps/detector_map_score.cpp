// Scoring detections against truth boxes for the mean average precision: matching, the threshold report, the
// per-class curves and their average precision.
#include <algorithm>
#include <cstdio>
#include <string>

#include "apps/detector_map.h"
#include "core/utils.h"
#include "heads/box.h"
#include "image/image.h"

namespace {
// Drops the class id, since box_iou compares bare boxes; callers check the class themselves.
box truth_box(const labeled_box &t) { return box{t.x, t.y, t.w, t.h}; }

// Counts and ratios of a class after one more ranked entry; a ratio with nothing to divide is 0.
void finish_point(pr_point &pt, int truths) {
    // Since tp + fn is the class's number of truth boxes, recall is the share of them found so
    // far. With 4 truths, 3 hits and 1 miss, fn is 1 and precision and recall are both 0.75.
    pt.fn = truths - pt.tp;
    pt.precision = pt.tp + pt.fp > 0 ? static_cast<double>(pt.tp) / (pt.tp + pt.fp) : 0;
    pt.recall = pt.tp + pt.fn > 0 ? static_cast<double>(pt.tp) / (pt.tp + pt.fn) : 0;
}

// Walks from the last point to the first, so precision holds the best value at this recall or any
// higher one. For (recall, precision) points (0.5, 1), (0.5, 0.5), (1, 0.67), the steps add 0.5 *
// 0.67 and then 0, and the return adds 0.5 * 1: an AP of 0.83. The curve must not be empty.
double area_under_curve(const std::vector<pr_point> &curve) {
    double recall = curve.back().recall, precision = curve.back().precision, ap = 0;
    for (int r = static_cast<int>(curve.size()) - 2; r >= 0; --r) {
        precision = std::max(precision, curve[r].precision);
        ap += (recall - curve[r].recall) * precision;
        recall = curve[r].recall;
    }
    // Adds the strip from recall 0 up to the first point, which the loop does not reach.
    return ap + recall * precision;
}

double recall_points(const std::vector<pr_point> &curve, int points) {
    double sum = 0;
    for (int k = 0; k < points; ++k) {
        // A single point would divide by 0, so it gets level 0. For 11 points the levels are 0,
        // 0.1 and so on up to 1.
        double level = points > 1 ? static_cast<double>(k) / (points - 1) : 0.0;
        double best = 0;
        for (const pr_point &pt : curve) {
            if (pt.recall >= level) best = std::max(best, pt.precision);
        }
        sum += best;
    }
    return sum / points;
}
}  // namespace

// A negative class count is treated as 0. The other two vectors take their size from
// truth_per_class, which works because it is declared before them and so is initialised first.
map_tally::map_tally(int classes, float thresh_calc_avg_iou, float iou_thresh)
    : truth_per_class(static_cast<std::size_t>(std::max(classes, 0))),
      tp_per_class(truth_per_class.size()),
      fp_per_class(truth_per_class.size()),
      classes_(std::max(classes, 0)),
      thresh_(thresh_calc_avg_iou),
      iou_thresh_(iou_thresh) {}

void map_tally::add_image(int image_index, const detection *dets, int count, const std::vector<labeled_box> &truth,
                          const std::vector<labeled_box> &difficult) {
    for (const labeled_box &t : truth) ++truth_per_class[t.id];
    // Marks where this picture's entries begin, so that add_pair can look for earlier matches in
    // this picture alone.
    int image_start = static_cast<int>(ranked.size());
    for (int i = 0; i < count; ++i) {
        const detection &d = dets[i];
        // A detection without scores is skipped, and the smaller class count keeps c inside both
        // its scores and the tally's counters.
        int classes = d.prob ? std::min(classes_, d.classes) : 0;
        for (int c = 0; c < classes; ++c) {
            if (d.prob[c] > 0) add_pair(d, c, d.prob[c], image_index, image_start, truth, difficult);
        }
    }
    // Must follow the loop: add_pair numbers a match as this count plus its position in truth.
    // After 5 earlier boxes, truth[2] is number 7 for each detection of the picture.
    unique_truth_count += static_cast<int>(truth.size());
}

void map_tally::add_pair(const detection &d, int c, float p, int image_index, int image_start,
                         const std::vector<labeled_box> &truth, const std::vector<labeled_box> &difficult) {
    // Entered as unmatched first; a match fills in the last two fields, and a difficult object
    // takes the entry out again.
    ranked.push_back(ranked_detection{d.bbox, p, c, image_index, 0, -1});
    float best_iou = 0;
    int match = -1;
    for (std::size_t j = 0; j < truth.size(); ++j) {
        float iou = box_iou(d.bbox, truth_box(truth[j]));
        // An IoU equal to the threshold does not match, and of several matching boxes the one with
        // the largest overlap wins, the first on ties.
        if (iou > iou_thresh_ && truth[j].id == c && iou > best_iou) {
            best_iou = iou;
            match = unique_truth_count + static_cast<int>(j);
        }
    }
    if (match >= 0) {
        ranked.back().truth_flag = 1;
        ranked.back().unique_truth_index = match;
    } else {
        // An object marked difficult neither counts nor punishes in the ranks.
        for (const labeled_box &t : difficult) {
            if (t.id == c && box_iou(d.bbox, truth_box(t)) > iou_thresh_) {
                // The break matters as much as the removal: a second overlapping difficult box
                // would otherwise take out another pair's entry. Only the ranks change; the
                // threshold counters below still see this pair.
                ranked.pop_back();
                break;
            }
        }
    }
    // A weaker pair stays in the ranks for the curves but leaves the threshold counters alone.
    if (!(p > thresh_)) return;
    // A truth box already found above the threshold in this picture makes this one a second detection. Entries
    // below the threshold do not count here: they are not part of the report.
    bool repeated = false;
    if (match >= 0) {
        // Stops before the last entry, which is this pair itself: with a match it was not removed
        // above.
        for (std::size_t k = static_cast<std::size_t>(image_start); k + 1 < ranked.size(); ++k) {
            // With a threshold of 0.25, scores of 0.9 and then 0.6 on the same box make the second
            // a false positive. Had the first been 0.2, the second would be the true positive.
            if (ranked[k].unique_truth_index == match && ranked[k].prob > thresh_) repeated = true;
        }
    }
    if (match < 0 || repeated) {
        ++fp;
        ++fp_per_class[c];
    } else {
        iou_sum += best_iou;
        ++tp;
        ++tp_per_class[c];
    }
}

std::vector<labeled_box> boxes_with_valid_classes(const char *label_path, const labeled_box *boxes, int n,
                                                  int classes) {
    std::vector<labeled_box> kept;
    for (int i = 0; i < n; ++i) {
        if (boxes[i].id >= 0 && boxes[i].id < classes) {
            kept.push_back(boxes[i]);
            continue;
        }
        std::printf("\n Wrong annotation: class_id = %d. But class_id should be [from 0 to %d], file: %s \n",
                    boxes[i].id, classes - 1, label_path);
        append_line_to_file("bad_label.list", std::string(label_path) + " \"Wrong annotation: class_id = " +
                                                  std::to_string(boxes[i].id) + ". But class_id should be [from 0 to " +
                                                  std::to_string(classes - 1) + "]\"");
    }
    return kept;
}

std::vector<std::vector<pr_point>> precision_recall_curves(std::vector<ranked_detection> &ranked,
                                                            const std::vector<int> &truth_per_class,
                                                            int unique_truth_count) {
    // Each curve point describes all entries scored at least this high, so the counts only make
    // sense in descending order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const ranked_detection &a, const ranked_detection &b) { return a.prob > b.prob; });
    std::vector<std::vector<pr_point>> curves(truth_per_class.size());
    // One flag per truth box of the whole run; the numbers are unique across pictures and classes,
    // so a single table serves all curves.
    std::vector<char> found(static_cast<std::size_t>(std::max(unique_truth_count, 0)));
    int ranks = static_cast<int>(ranked.size());
    for (int r = 0; r < ranks; ++r) {
        if (r % 100 == 0) std::printf(" rank = %d of ranks = %d \r", r, ranks);
        const ranked_detection &e = ranked[r];
        if (e.class_id < 0 || e.class_id >= static_cast<int>(curves.size())) {
            QX_FATAL_AT("ranked entry %d has class %d of %d", r, e.class_id, static_cast<int>(curves.size()));
        }
        std::vector<pr_point> &curve = curves[e.class_id];
        // Starting from a copy of the class's previous point carries its counts forward; the first
        // point starts from zeros.
        pr_point pt = curve.empty() ? pr_point{} : curve.back();
        pt.prob = e.prob;
        int t = e.unique_truth_index;
        if (e.truth_flag && t >= 0 && t < static_cast<int>(found.size()) && !found[t]) {
            found[t] = 1;
            ++pt.tp;
        } else {
            ++pt.fp;
        }
        finish_point(pt, truth_per_class[e.class_id]);
        curve.push_back(pt);
    }
    return curves;
}

double average_precision(const std::vector<pr_point> &curve, int map_points) {
    // area_under_curve reads the last point, so an empty curve must be answered here.
    if (curve.empty()) return 0;
    return map_points > 0 ? recall_points(curve, map_points) : area_under_curve(curve);
}

threshold_report make_threshold_report(const map_tally &tally) {
    threshold_report r{};
    float tp = static_cast<float>(tally.tp), fp = static_cast<float>(tally.fp);
    // Every truth box not found above the threshold is a miss, including those matched only by
    // weaker detections.
    r.fn = tally.unique_truth_count - tally.tp;
    float fn = static_cast<float>(r.fn);
    r.precision = tp + fp > 0 ? tp / (tp + fp) : 0;
    r.recall = tp + fn > 0 ? tp / (tp + fn) : 0;
    r.f1 = r.precision + r.recall > 0 ? 2 * r.precision * r.recall / (r.precision + r.recall) : 0;
    // False positives add no IoU but count in the divisor, so they pull the average down: an IoU
    // sum of 2.4 from 3 hits with 1 false positive gives 0.6, not 0.8.
    r.avg_iou = tp + fp > 0 ? tally.iou_sum / (tp + fp) : 0;
    return r;
}
