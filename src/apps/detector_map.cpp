// The detector's mean average precision over a validation list: runs the network on every picture, scores its
// detections against the label files and prints the per-class AP, the report at the confidence threshold and
// the mAP.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/detector.h"
#include "apps/detector_map.h"
#include "apps/detector_map_loads.h"
#include "apps/detector_support.h"
#include "core/list.h"
#include "core/option_list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "image/image.h"
#include "network/network.h"
#include "quillax/apps.h"
#include "quillax/detect.h"
#include "quillax/runtime.h"

namespace {
// Candidates below this score are not produced at all; the curves start there.
constexpr float kCandidateThresh = .005f;
// Overlap limit for suppressing duplicate detections. It is separate from the iou_thresh argument,
// which decides whether a detection matches a truth box.
constexpr float kNmsThresh = .45f;

// The picture's label boxes whose class the detector knows; the others are reported and left out.
std::vector<labeled_box> read_label_boxes(const std::string &picture, int classes) {
    char label_path[QX_PATH_BUFFER];
    image_path_to_label_path(picture.c_str(), label_path, sizeof label_path);
    int n = 0;
    labeled_box *boxes = read_boxes(label_path, &n);
    std::vector<labeled_box> kept = boxes_with_valid_classes(label_path, boxes, n, classes);
    // kept holds copies of the boxes, so the array from read_boxes can go.
    std::free(boxes);
    return kept;
}

// What stays the same for all pictures of a run. difficult is either empty or at least as long as
// valid, and entry i of both belongs to picture i.
struct map_run {
    network net;
    layer head;
    std::vector<std::string> valid, difficult;
};

// Takes one picture from network input to tally: predict, collect the candidates, suppress
// duplicates, read the labels, score. The caller keeps ownership of the picture's images.
void score_picture(map_run &run, map_tally &tally, const loaded_picture &picture) {
    network &net = run.net;
    const image &im = picture.im;
    network_predict(net, picture.sized.data);
    int count = 0;
    // Either way the boxes come out relative to the picture.
    detection *dets = net.letter_box ? get_network_boxes(&net, im.w, im.h, kCandidateThresh, 0, nullptr, 1, &count, 1)
                                     : get_network_boxes(&net, 1, 1, kCandidateThresh, 0, nullptr, 0, &count, 0);
    // Must run before the scoring: each surviving duplicate of a found object would enter the
    // ranks as a false positive.
    apply_head_nms(run.head, dets, count, kNmsThresh);
    std::size_t index = static_cast<std::size_t>(picture.index);
    // Filtering by the tally's class count is what allows add_image to use the label ids as
    // indexes without checking them.
    std::vector<labeled_box> truth = read_label_boxes(run.valid[index], tally.classes()), difficult;
    if (!run.difficult.empty()) difficult = read_label_boxes(run.difficult[index], tally.classes());
    tally.add_image(picture.index, dets, count, truth, difficult);
    // The tally has copied the boxes and scores it needs, so nothing in it points into dets.
    free_detections(dets, count);
}

// The pictures are decoded by up to four loading threads while the network runs on the ones they delivered.
void score_pictures(map_run &run, map_tally &tally) {
    picture_loads loads(run.valid, run.net);
    std::vector<loaded_picture> pictures;
    int position = 0;
    while (loads.next(pictures, position)) {
        // The position advances by whole steps: ten pictures in steps of four show 4, 8 and 12, so
        // the last number can exceed the length of the list.
        std::fprintf(stderr, "\r%d", position);
        for (loaded_picture &p : pictures) {
            score_picture(run, tally, p);
            // next hands over both images of each picture. Freeing them here keeps only this step
            // and the one being loaded in memory.
            free_image(p.im);
            free_image(p.sized);
        }
    }
}

// Falls back to the class number when there is no name. That can happen because the names are
// checked against the last layer's classes, while the tally uses those of the detection head. The
// returned pointer may point into buffer, which must therefore outlive its use.
const char *name_of(const class_names &names, int c, std::string &buffer) {
    if (c < names.count()) return names.name(c);
    buffer = std::to_string(c);
    return buffer.c_str();
}

// Prints the results and returns the mAP as a fraction. The tally is not const because building
// the curves sorts its ranked entries.
float report(map_tally &tally, const class_names &names, float thresh, float iou_thresh, int map_points) {
    threshold_report r = make_threshold_report(tally);
    // Counts (detection, class) pairs, not boxes: a detection with scores above 0 for two classes
    // counts twice.
    std::printf("\n detections_count = %d, unique_truth_count = %d  \n", static_cast<int>(tally.ranked.size()),
                tally.unique_truth_count);
    std::vector<std::vector<pr_point>> curves =
        precision_recall_curves(tally.ranked, tally.truth_per_class, tally.unique_truth_count);
    double sum = 0;
    for (int c = 0; c < tally.classes(); ++c) {
        double ap = average_precision(curves[static_cast<std::size_t>(c)], map_points);
        std::string buffer;
        // The two halves of this line have different bases: the AP uses every ranked candidate,
        // while TP and FP count only those above the confidence threshold.
        std::printf("class_id = %d, name = %s, ap = %2.2f%%   \t (TP = %d, FP = %d) \n", c, name_of(names, c, buffer),
                    ap * 100, tally.tp_per_class[static_cast<std::size_t>(c)],
                    tally.fp_per_class[static_cast<std::size_t>(c)]);
        sum += ap;
    }
    std::printf("\n for conf_thresh = %1.2f, precision = %1.2f, recall = %1.2f, F1-score = %1.2f \n",
                static_cast<double>(thresh), static_cast<double>(r.precision), static_cast<double>(r.recall),
                static_cast<double>(r.f1));
    std::printf(" for conf_thresh = %0.2f, TP = %d, FP = %d, FN = %d, average IoU = %2.2f %% \n",
                static_cast<double>(thresh), tally.tp, tally.fp, r.fn, static_cast<double>(r.avg_iou) * 100);
    // Each class weighs the same, and one without truth boxes or detections adds 0 but still
    // counts in the divisor: APs of 0.8, 0.6 and 0 give a mAP of 0.47.
    float map = tally.classes() > 0 ? static_cast<float>(sum / tally.classes()) : 0.f;
    std::printf("\n IoU threshold = %2.0f %%, ", static_cast<double>(iou_thresh) * 100);
    if (map_points) std::printf("used %d Recall-points \n", map_points);
    else std::printf("used Area-Under-Curve for each unique Recall \n");
    std::printf(" mean average precision (mAP@%0.2f) = %f, or %2.2f %% \n", static_cast<double>(iou_thresh),
                static_cast<double>(map), static_cast<double>(map) * 100);
    return map;
}

void print_points_help() {
    std::printf("\nSet -points flag:\n");
    std::printf(" `-points 101` for MS COCO \n");
    std::printf(" `-points 11` for PascalVOC 2007 (uncomment `difficult` in voc.data) \n");
    std::printf(" `-points 0` (AUC) for ImageNet, PascalVOC 2010-2012, your custom dataset\n");
}
}  // namespace

// Scores either a network the caller already holds (existing_net) or one loaded from cfgfile and
// weightfile. Returns the mAP from 0 to 1, and also 0 when map_points is negative.
float validate_detector_map(const char *datacfg, const char *cfgfile, const char *weightfile,
                            float thresh_calc_avg_iou, float iou_thresh, int map_points, int letter_box,
                            network *existing_net) {
    (void)letter_box;  // the network's own letter_box option decides how pictures are fitted
    require_unit_value("validate_detector_map", "thresh_calc_avg_iou", thresh_calc_avg_iou);
    require_unit_value("validate_detector_map", "iou_thresh", iou_thresh);
    // Rejected before anything is read or allocated, so there is nothing to free on this path.
    if (map_points < 0) {
        std::fprintf(stderr, " Error: the number of recall points must be 0 (area under the curve) or more, not %d \n",
                     map_points);
        return 0;
    }
    list *options = read_data_cfg(datacfg);
    // Only with existing_net does a data file without a "valid" entry fall back to its own "train"
    // list; otherwise the fixed default path is used.
    const char *valid_default = existing_net ? option_find_str(options, "train", "data/train.txt") : "data/train.txt";
    const char *valid_file = option_find_str(options, "valid", valid_default);
    const char *difficult_file = option_find_str(options, "difficult", nullptr);
    const char *names_file = option_find_str(options, "names", "data/names.list");
    map_run run{};
    run.valid = read_required_paths(valid_file);
    if (difficult_file) {
        run.difficult = read_required_paths(difficult_file);
        // The difficult list is read line for line beside the validation list: a shorter one has no entry for
        // the last pictures.
        if (run.difficult.size() < run.valid.size()) {
            QX_FATAL_AT("the difficult list %s has %d lines, fewer than the %d of the validation list %s",
                        difficult_file, static_cast<int>(run.difficult.size()), static_cast<int>(run.valid.size()),
                        valid_file);
        }
    }
    // An existing network is copied as a struct only and remains the caller's; one loaded here
    // belongs to this function.
    run.net = existing_net ? *existing_net : load_detector_network(cfgfile, weightfile);
    require_detection_head(run.net, "detector map", cfgfile);
    if (existing_net) {
        // The state must be saved before it is cleared. Clearing keeps the caller's earlier inputs
        // from influencing the first pictures, and the restore at the end lets the caller continue
        // where it was.
        save_network_recurrent_state(run.net);
        clear_network_recurrent_state(run.net);
    }
    int last_classes = run.net.layers[run.net.n - 1].classes;
    class_names names(names_file, last_classes, cfgfile ? cfgfile : "");
    // More names than classes: reported by class_names (which ends the run on fewer), and waited on at a terminal.
    if (names.count() > last_classes) wait_for_key_if_interactive();
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    std::printf("\n calculation mAP (mean average precision)...\n");
    run.head = find_detection_layer(run.net);
    // Sized by the head's class count, because the detections scored are those of that layer.
    map_tally tally(run.head.classes, thresh_calc_avg_iou, iou_thresh);
    double start = get_time_point();
    score_pictures(run, tally);
    float map = report(tally, names, thresh_calc_avg_iou, iou_thresh, map_points);
    // The time covers loading, prediction, scoring and the report, not the loading of the network.
    std::fprintf(stderr, "Total Detection Time: %d Seconds\n", static_cast<int>((get_time_point() - start) / 1e6));
    print_points_help();
    free_list_contents_kvp(options);
    free_list(options);
    // Matches the two cases above: the caller's network gets its recurrent state back, and only a
    // network loaded here is freed.
    if (existing_net) restore_network_recurrent_state(run.net);
    else free_network(run.net);
    return map;
}
