// Scoring a detector against label files for the mean average precision: the ranked entries of a run, the
// threshold report, the per-class precision/recall curves and their average precision. Everything here works on
// detection records and truth boxes, so a run over pictures and a test feed it the same way.
#pragma once

#include <vector>

#include "data/labels.h"
#include "quillax/network.h"

// One (detection, class) pair with a score above 0.
struct ranked_detection {
    box bbox;                // relative to the picture
    float prob;              // the class's score
    int class_id;
    int image_index;         // index in the validation list
    int truth_flag;          // 1 when it matched a truth box
    int unique_truth_index;  // the matched box's number among all truth boxes of the run, -1 none
};

// One point of a class's precision/recall curve: the counts after a ranked entry of that class.
struct pr_point {
    double prob, precision, recall;
    int tp, fp, fn;
};

// What a run gathers picture by picture.
class map_tally {
public:
    map_tally(int classes, float thresh_calc_avg_iou, float iou_thresh);

    // Scores one picture's detections, in their order, against its truth boxes (file order) and its difficult
    // boxes. Every class id of truth and difficult must lie in 0..classes-1 (see boxes_with_valid_classes).
    void add_image(int image_index, const detection *dets, int count, const std::vector<labeled_box> &truth,
                   const std::vector<labeled_box> &difficult);

    int classes() const { return classes_; }

    std::vector<ranked_detection> ranked;
    std::vector<int> truth_per_class;
    // At the confidence threshold: true and false positives per class and for the run, the IoU sum of the
    // true positives.
    std::vector<int> tp_per_class, fp_per_class;
    int tp = 0, fp = 0;
    float iou_sum = 0;
    int unique_truth_count = 0;

private:
    void add_pair(const detection &d, int c, float p, int image_index, int image_start,
                  const std::vector<labeled_box> &truth, const std::vector<labeled_box> &difficult);

    int classes_;
    float thresh_, iou_thresh_;
};

// The boxes whose class id lies in 0..classes-1. Each other one is reported with one line on standard output and
// noted in "bad_label.list" under label_path.
std::vector<labeled_box> boxes_with_valid_classes(const char *label_path, const labeled_box *boxes, int n,
                                                  int classes);

// Sorts ranked by score, highest first (equal scores keep their order of arrival), and builds each class's
// curve: one point per ranked entry of that class. The first detection of a truth box is a true positive, any
// later one a false positive. Equal to a table of every class at every rank with the counts carried forward,
// as far as the average precision and the report see it.
std::vector<std::vector<pr_point>> precision_recall_curves(std::vector<ranked_detection> &ranked,
                                                            const std::vector<int> &truth_per_class,
                                                            int unique_truth_count);

// The average precision of one curve: map_points 0 is the area under the curve with precision made monotone
// from the end; N > 0 the mean over the recall levels k / (N - 1) (level 0 alone for N = 1) of the best precision
// at that recall or above (0 when the curve never gets there). An empty curve has AP 0.
double average_precision(const std::vector<pr_point> &curve, int map_points);

// The report at the confidence threshold; every ratio whose denominator is 0 is 0.
struct threshold_report {
    float precision, recall, f1, avg_iou;
    int fn;
};
threshold_report make_threshold_report(const map_tally &tally);
