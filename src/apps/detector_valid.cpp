// The detector's runs over a validation list: result files in the public layouts (VOC, COCO, BDD, KITTI,
// ImageNet) and the running recall report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/detector.h"
#include "apps/detector_map_loads.h"
#include "apps/detector_results.h"
#include "apps/detector_support.h"
#include "core/list.h"
#include "core/option_list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/labels.h"
#include "heads/box.h"
#include "image/image.h"
#include "quillax/detect.h"
#include "quillax/runtime.h"

namespace {
// Runs a detector over a validation list in two ways, both sending each picture through
// predict_picture, collecting boxes above a very low threshold and suppressing overlaps.
// validate_detector takes pictures from background loads and hands the boxes to a result_writer,
// which must be closed at the end. validate_detector_recall loads one picture at a time and
// matches the boxes with the label file, keeping totals across the whole list. In both, the
// detection head is checked before it is looked up, and the network is released last.
void predict_picture(network &net, const image &sized) { network_predict(net, sized.data); }
}  // namespace

// The data file supplies the lists, names and output format, with a default for each except the
// class map, which stays null when absent. The network is loaded before the map, because the map
// is checked against the head's class count.
void validate_detector(const char *datacfg, const char *cfgfile, const char *weightfile, const char *outfile) {
    list *options = read_data_cfg(datacfg);
    const char *valid_list = option_find_str(options, "valid", "data/train.list");
    const char *names_file = option_find_str(options, "names", "data/names.list");
    const char *results = option_find_str(options, "results", "results");
    const char *map_file = option_find_str(options, "map", nullptr);
    const char *eval = option_find_str(options, "eval", "voc");
    network net = load_detector_network(cfgfile, weightfile);
    require_detection_head(net, "detector valid", cfgfile);
    // A region head with a class tree reads node map[j] for class j: the map must name a class for every class.
    int *map = map_file ? read_class_map(map_file, find_detection_layer(net).classes, "map", "network's") : nullptr;
    std::fprintf(stderr, "Learning Rate: %g, Momentum: %g, Decay: %g\n", static_cast<double>(net.learning_rate),
                 static_cast<double>(net.momentum), static_cast<double>(net.decay));
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    const std::vector<std::string> paths = read_required_paths(valid_list);
    layer head = find_detection_layer(net);
    class_names names(names_file, head.classes, cfgfile);
    result_writer writer(eval, results, outfile, names, head.classes);
    double start = get_time_point();
    int letter = net.letter_box;
    // Up to four loading threads decode the next pictures while the network runs on the delivered ones.
    picture_loads loads(paths, net);
    std::vector<loaded_picture> pictures;
    int position = 0;
    // Each pass delivers a group of pictures and updates position, which serves only as the
    // progress figure; p.index ties a picture to its path.
    while (loads.next(pictures, position)) {
        std::fprintf(stderr, "%d\n", position);
        for (loaded_picture &p : pictures) {
            image &im = p.im;
            predict_picture(net, p.sized);
            int count = 0;
            // Boxes are requested for the size of the picture as loaded, not the network's input,
            // because the writer is given im.w and im.h too. The letter flag must match the way
            // the picture was fitted to the input.
            detection *dets = get_network_boxes(&net, im.w, im.h, .001f, .5f, map, 0, &count, letter);
            apply_head_nms(head, dets, count, .6f);
            writer.write(paths[static_cast<std::size_t>(p.index)], p.index + 1, dets, count, im.w, im.h);
            free_detections(dets, count);
            // Both images of a delivered picture are released here, so memory stays bounded by the
            // loads in flight rather than by the list.
            free_image(p.im);
            free_image(p.sized);
        }
    }
    // Closing before the clock is read counts the writer's last work in the total. The time is cut
    // to whole seconds: 12.9 prints as 12.000000.
    writer.close();
    std::fprintf(stderr, "Total Detection Time: %f Seconds\n",
                 static_cast<double>(static_cast<long long>((get_time_point() - start) / 1e6)));
    std::free(map);
    free_list_contents_kvp(options);
    free_list(options);
    free_network(net);
}

// Recall is measured from the truth side: each labelled box looks for its best overlap among the
// detections, whatever their class. One detection may serve several truths, since none is marked
// as used.
void validate_detector_recall(const char *datacfg, const char *cfgfile, const char *weightfile) {
    network net = load_detector_network(cfgfile, weightfile);
    require_detection_head(net, "detector recall", cfgfile);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    list *options = read_data_cfg(datacfg);
    const std::vector<std::string> paths = read_required_paths(option_find_str(options, "valid", "data/train.txt"));
    layer head = find_detection_layer(net);
    int total = 0, correct = 0, proposals = 0;
    float iou_sum = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string &path = paths[i];
        image im = load_image(path.c_str(), 0, 0, net.c);
        // The picture is resized straight to the input size, without letterboxing, so the box
        // request below passes 0 as its letter flag.
        image sized = resize_image(im, net.w, net.h);
        predict_picture(net, sized);
        int count = 0;
        detection *dets = get_network_boxes(&net, sized.w, sized.h, .001f, .5f, nullptr, 1, &count, 0);
        do_nms_obj(dets, count, head.classes, .4f);
        char label_path[QX_PATH_BUFFER];
        image_path_to_label_path(path.c_str(), label_path, sizeof label_path);
        int truths = 0;
        labeled_box *truth = read_boxes(label_path, &truths);
        for (int k = 0; k < count; ++k) {
            // Counted after suppression, with the same .001 limit as the matching below, so both
            // see the same boxes.
            if (dets[k].objectness > .001f) ++proposals;
        }
        for (int j = 0; j < truths; ++j) {
            ++total;
            // The label's numbers go into box_iou unscaled, so the detections must be in the same
            // units as the label file.
            box t = {truth[j].x, truth[j].y, truth[j].w, truth[j].h};
            float best = 0;
            for (int k = 0; k < count; ++k) {
                if (dets[k].objectness > .001f) best = std::max(best, box_iou(dets[k].bbox, t));
            }
            iou_sum += best;
            // The limit is strict: an overlap of exactly .5 is a miss. Best overlaps of .8, .4 and
            // .6 give 2 correct of 3, a recall of 66.67% and a mean IOU of 60%.
            if (best > .5f) ++correct;
        }
        // Before the first truth box the percentages have nothing to divide: they read 0.
        double denominator = total > 0 ? total : 1;
        // Each line reports the totals so far, so the last one is the result for the list. i
        // starts at 0, hence the i + 1 in the average.
        std::fprintf(stderr, "%5d %5d %5d\tRPs/Img: %.2f\tIOU: %.2f%%\tRecall:%.2f%%\n", static_cast<int>(i), correct,
                     total, static_cast<double>(proposals) / static_cast<double>(i + 1),
                     static_cast<double>(iou_sum) * 100 / denominator, correct * 100 / denominator);
        std::free(truth);
        free_detections(dets, count);
        free_image(im);
        free_image(sized);
    }
    free_list_contents_kvp(options);
    free_list(options);
    free_network(net);
}
