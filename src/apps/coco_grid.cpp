// The single-grid detector's runs: training on region-grid batches, test on pictures, the validation run that
// feeds a command's result files, and the recall report.
#include "apps/coco_grid.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/app_network_fit.h"
#include "apps/app_pictures.h"
#include "apps/app_support.h"
#include "apps/detector.h"
#include "apps/detector_map_loads.h"
#include "apps/detector_support.h"
#include "apps/detector_train.h"
#include "apps/training_loss_guard.h"
#include "core/list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/labels.h"
#include "heads/box.h"
#include "heads/detection_layer.h"
#include "image/display_stubs.h"
#include "image/image.h"
#include "image/image_checked.h"
#include "image/image_draw.h"
#include "network/network.h"
#include "network/network_train.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/data.h"
#include "quillax/detect.h"

namespace {

// The boxes and probability arrays the layer decodes into, allocated once per run.
struct grid_arrays {
    // Declared ahead of the vectors because members are initialised in declaration order and the
    // vectors are sized from count.
    int count, classes;
    std::vector<box> boxes;
    std::vector<std::vector<float>> rows;
    // Points into the buffers of rows, one pointer per box. Resizing rows, or copying the struct,
    // would leave these pointers aimed at the wrong storage.
    std::vector<float *> probs;
    explicit grid_arrays(const layer &l)
        : count(detection_layer_num_detections(l)), classes(l.classes), boxes(static_cast<std::size_t>(count)),
          rows(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(l.classes))) {
        for (auto &r : rows) probs.push_back(r.data());
    }
    // Overwrites the boxes and scores of the picture before. A w and h of 1 keep boxes as
    // fractions of the picture, while its real size gives pixels. With only_objectness set,
    // callers read just element 0 of each row.
    void decode(const layer &l, int w, int h, float thresh, int only_objectness) {
        get_detection_layer_boxes(l, w, h, thresh, probs.data(), boxes.data(), only_objectness);
    }
};

network load_grid_network(const grid_app &app, const char *cfgfile, const char *weightfile) {
    network net = load_detector_network(cfgfile, weightfile);
    require_single_grid_head(app, net, cfgfile);
    return net;
}

}  // namespace

// True at 100, 200 and so on to 900, then at 1000, 2000 and each further thousand; 1100 is not
// due, and neither is 0.
bool grid_numbered_checkpoint_due(int count) {
    return count > 0 && (count % 1000 == 0 || (count < 1000 && count % 100 == 0));
}

bool grid_backup_checkpoint_due(int count) { return count > 0 && count % 100 == 0; }

// The box is given by its centre and size. With x = 10 and w = 40 in a picture 100 wide, the sides
// fall at -10 and 30 and come out as 0 and 30.
grid_corners grid_box_corners(box b, int w, int h) {
    const double x = b.x, y = b.y, hw = b.w / 2.0, hh = b.h / 2.0;
    // Each corner inside the picture on both sides: a box lying wholly past an edge (a head's guess on a weakly
    // trained network) would otherwise come out inverted, its width or height negative in the result files.
    const auto inside = [](double v, int most) {
        return static_cast<float>(std::clamp(v, 0.0, static_cast<double>(most)));
    };
    return {inside(x - hw, w), inside(y - hh, h), inside(x + hw, w), inside(y + hh, h)};
}

// Later code takes the last layer as the detection layer without asking again, so each run passes
// this check before decoding or training.
void require_single_grid_head(const grid_app &app, const network &net, const char *cfgfile) {
    const layer &l = net.layers[net.n - 1];
    if (l.type != LAYER_DETECTION)
        QX_FATAL_AT("%s: the last layer of %s must be [detection] (the single-grid detection layer)", app.word,
                    cfgfile);
    // A class past max_classes would have no entry in app.names. Fewer classes are accepted.
    if (l.classes > app.max_classes)
        QX_FATAL_AT("%s: the [detection] layer of %s has %d classes; this command names at most %d", app.word,
                    cfgfile, l.classes, app.max_classes);
}

void train_single_grid(const grid_app &app, const char *cfgfile, const char *weightfile) {
    // Checked before anything else, so an unusable folder shows up now and not at the first
    // checkpoint.
    require_writable_folder(QX_GRID_BACKUP);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    char *stem = path_stem(cfgfile);
    std::printf("%s\n", stem);
    // A negative value means that no loss has been seen yet; the first loss then replaces it.
    float avg_loss = -1;
    network net = parse_network_cfg(cfgfile);
    require_single_grid_head(app, net, cfgfile);
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    // The region loader delivers colour pictures.
    if (net.c != 3) QX_FATAL_AT("%s: the network of %s reads %d channels; training pictures have 3", app.word, cfgfile,
                                net.c);
    const std::string command = std::string(app.word) + " train";
    require_trainable(net, command.c_str(), cfgfile, {net.layers[net.n - 1].truths, "the region loader"}, false);
    print_learning_rates(stdout, net);
    const int images_per_iteration = net.batch * net.subdivisions;
    // Resumes the iteration number from the pictures the network has already seen, so it must
    // follow load_weights. With 64 pictures per iteration, 64000 seen gives 1000.
    int count = static_cast<int>(*net.seen / static_cast<uint64_t>(images_per_iteration));

    std::vector<std::string> paths = read_required_paths(app.train_list);
    // These pointers lead into the strings of paths, which the background loader reads during the
    // whole run; paths must not be changed or destroyed before the last load is taken.
    std::vector<char *> path_ptrs;
    for (std::string &p : paths) path_ptrs.push_back(p.data());
    require_a_readable_picture(command.c_str(), app.train_list, path_ptrs.data(), static_cast<int>(paths.size()));

    load_args args = app_region_job(net, path_ptrs.data(), static_cast<int>(paths.size()), images_per_iteration);
    args.angle = net.angle;
    args.exposure = net.exposure;
    args.saturation = net.saturation;
    args.hue = net.hue;
    background_load load(args);
    load.start();

    while (get_current_iteration(net) < net.max_batches) {
        ++count;
        double time = current_time_seconds();
        // Taking one batch and at once starting the next lets loading run while the network
        // trains. The cost is that one load is still outstanding whenever the loop ends.
        data train = load.take();
        load.start();
        std::printf("Loaded: %lf seconds\n", current_time_seconds() - time);
        time = current_time_seconds();
        float loss = train_network(net, train);
        // Placed ahead of the average and the checkpoints, so that a broken loss is caught before
        // it can affect either.
        stop_on_broken_loss(net, loss, count);
        if (avg_loss < 0) avg_loss = loss;
        // A moving average with one tenth of the newest loss: a first loss of 10 followed by 5
        // gives 10, then 9.5.
        avg_loss = avg_loss * .9f + loss * .1f;
        std::printf("%d: %f, %f avg, %f rate, %lf seconds, %d images\n", count, static_cast<double>(loss),
                    static_cast<double>(avg_loss), static_cast<double>(get_current_rate(net)),
                    current_time_seconds() - time, count * images_per_iteration);
        std::fflush(stdout);
        if (grid_numbered_checkpoint_due(count))
            save_weights(net, app_checkpoint(QX_GRID_BACKUP, stem, "_", count, ".weights").c_str());
        if (app.backup_every_100 && grid_backup_checkpoint_due(count))
            save_weights(net, app_checkpoint(QX_GRID_BACKUP, stem, ".backup").c_str());
        free_data(train);
    }
    save_weights(net, app_checkpoint(QX_GRID_BACKUP, stem, "_final.weights").c_str());
    // Collects the load started by the last pass, or by the start before the loop if no pass ran.
    // It has to be taken before the path strings go away.
    free_data(load.take());
    report_replaced_pictures(command.c_str());
    std::free(stem);
    free_network(net);
}

void test_single_grid(const grid_app &app, const char *cfgfile, const char *weightfile, const char *path,
                      float thresh) {
    image **alphabet = load_alphabet();
    network net = load_grid_network(app, cfgfile, weightfile);
    // A copy of the layer struct that still points at the network's output buffer, so each
    // prediction is visible through it. Resizing the network afterwards could leave it out of
    // date.
    const layer l = net.layers[net.n - 1];
    // A fixed seed makes whatever is drawn from the generator repeat from run to run.
    qx_srand(2222222);
    const float nms = .4f;
    grid_arrays arrays(l);
    std::vector<char *> names;
    // The cast is there for the parameter type of draw_detections; the names are constants and
    // must not be written to.
    for (int c = 0; c < app.max_classes; ++c) names.push_back(const_cast<char *>(app.names[c]));
    std::string input;
    while (true) {
        // With a path given, the loop handles that one picture and leaves at the bottom; without
        // one, it asks for names until the input ends.
        if (path) input = path;
        else if (!read_typed_path(input)) break;
        image im;
        if (!load_test_picture(input, path != nullptr, 0, 0, 3, im)) continue;
        image sized = resize_image(im, net.w, net.h);
        std::clock_t start = std::clock();
        network_predict(net, sized.data);
        std::printf("%s: Predicted in %f seconds.\n", input.c_str(),
                    static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        // Decoded at size 1 x 1, because the boxes are drawn on im, whose size differs from the
        // network's input.
        arrays.decode(l, 1, 1, thresh, 0);
        do_nms_sort_v2(arrays.boxes.data(), arrays.probs.data(), arrays.count, l.classes, nms);
        draw_detections(im, arrays.count, thresh, arrays.boxes.data(), arrays.probs.data(), names.data(),
                        app.max_classes, alphabet, l.classes);
        save_image_or_exit(im, app.test_picture);
        show_image_or_exit(im, "predictions");
        free_image(im);
        free_image(sized);
        (void)wait_until_key_stub();
        close_display_windows_stub();
        if (path) break;
    }
    free_alphabet(alphabet);
    free_network(net);
}

void validate_single_grid(const grid_app &app, const char *cfgfile, const char *weightfile) {
    require_writable_folder(QX_GRID_RESULTS);
    network net = load_grid_network(app, cfgfile, weightfile);
    print_learning_rates(stderr, net);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    const layer l = net.layers[net.n - 1];
    std::vector<std::string> paths = read_required_paths(app.valid_list);
    std::unique_ptr<grid_result_files> files = app.open_results();
    grid_arrays arrays(l);
    const float nms = .5f;
    const std::time_t start = std::time(nullptr);
    // Eight pictures (fewer on a shorter list) decode in the background while the network runs.
    picture_loads loads(paths, net, 8);
    std::vector<loaded_picture> pictures;
    int position = 0;
    // Each call refills pictures with the next group. The images then belong to this loop, which
    // frees both the original and the resized one.
    while (loads.next(pictures, position)) {
        std::fprintf(stderr, "%d\n", position);
        for (loaded_picture &p : pictures) {
            network_predict(net, p.sized.data);
            // The network saw the resized picture, but the boxes are scaled to the original's
            // size, which is what the result files record.
            arrays.decode(l, p.im.w, p.im.h, app.valid_thresh, 0);
            do_nms_sort_v2(arrays.boxes.data(), arrays.probs.data(), arrays.count, l.classes, nms);
            // p.index finds the path in the full list. The record holds pointers into arrays,
            // which the next picture overwrites, so write() has to use them before returning.
            files->write({paths[static_cast<std::size_t>(p.index)], arrays.boxes.data(), arrays.probs.data(),
                          arrays.count, l.classes, p.im.w, p.im.h});
            free_image(p.im);
            free_image(p.sized);
        }
    }
    // Called once after the last picture, as the results are complete only then.
    files->finish();
    std::fprintf(stderr, "Total Detection Time: %f Seconds\n", static_cast<double>(std::time(nullptr) - start));
    free_network(net);
}

void validate_single_grid_recall(const grid_app &app, const char *cfgfile, const char *weightfile) {
    network net = load_grid_network(app, cfgfile, weightfile);
    print_learning_rates(stderr, net);
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    const layer l = net.layers[net.n - 1];
    std::vector<std::string> paths = read_required_paths(app.recall_list);
    grid_arrays arrays(l);
    const float thresh = .001f, iou_thresh = .5f;
    int total = 0, correct = 0, proposals = 0;
    double iou_sum = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        image im = load_image_color(paths[i].c_str(), 0, 0);
        image sized = resize_image(im, net.w, net.h);
        network_predict(net, sized.data);
        // Objectness alone is decoded: recall asks whether some box covers each object, not
        // whether its class is right. No overlapping boxes are suppressed beforehand.
        arrays.decode(l, 1, 1, thresh, 1);
        char label_path[QX_PATH_BUFFER];
        image_path_to_label_path(paths[i].c_str(), label_path, sizeof label_path);
        int truths = 0;
        labeled_box *truth = read_boxes(label_path, &truths);
        for (int k = 0; k < arrays.count; ++k) {
            if (arrays.probs[static_cast<std::size_t>(k)][0] > thresh) ++proposals;
        }
        // Each true box takes its best overlap independently, so one proposal may serve several of
        // them. Best overlaps of .8, .6, .5 and 0 count 2 as correct, because the comparison is
        // strict, and give 50% recall with a mean IOU of 47.5%.
        for (int j = 0; j < truths; ++j) {
            ++total;
            // Label boxes are compared in fractions of the picture, which is why the decoding
            // above used 1 x 1.
            box t = {truth[j].x, truth[j].y, truth[j].w, truth[j].h};
            float best = 0;
            for (int k = 0; k < arrays.count; ++k) {
                if (arrays.probs[static_cast<std::size_t>(k)][0] > thresh)
                    best = std::max(best, box_iou(arrays.boxes[static_cast<std::size_t>(k)], t));
            }
            iou_sum += best;
            if (best > iou_thresh) ++correct;
        }
        // With no truth box yet the quotients are 0/0: not a number.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // All figures are running totals over the list so far, so the last line holds the final
        // result.
        std::fprintf(stderr, "%5d %5d %5d\tRPs/Img: %.2f\tIOU: %.2f%%\tRecall:%.2f%%\n", static_cast<int>(i), correct,
                     total, static_cast<double>(proposals) / static_cast<double>(i + 1),
                     total ? iou_sum * 100 / total : nan, total ? 100.0 * correct / total : nan);
        std::free(truth);
        free_image(im);
        free_image(sized);
    }
    free_network(net);
}

int run_single_grid_command(const grid_app &app, int argc, char **argv) {
    set_app_usage(argv);
    // Every option is taken out first, so that none is read as a position.
    (void)find_flag_argument(argc, argv, "-dont_show");
    (void)find_int_argument(argc, argv, "-mjpeg_port", -1, {-1, 65535});
    (void)find_int_argument(argc, argv, "-json_port", -1, {-1, 65535});
    (void)find_string_argument(argc, argv, "-out_filename", nullptr);
    (void)find_string_argument(argc, argv, "-prefix", nullptr);
    // The one option value kept, and it reaches the test run alone; validation takes its threshold
    // from app.valid_thresh and recall has its own.
    const float thresh = find_float_argument(argc, argv, "-thresh", .2f, {0, 1});
    (void)find_float_argument(argc, argv, "-hier", .5f, {0, 1});
    (void)find_int_argument(argc, argv, "-c", 0, {0, INT_MAX});
    (void)find_int_argument(argc, argv, "-s", 0, {0, INT_MAX});
    (void)find_flag_argument(argc, argv, "-ext_output");
    // Positions include the program and the command: argv[2] is the run, argv[3] the cfg, argv[4]
    // the weights and argv[5] the picture. Four is the minimum, which leaves weights null.
    const int positions = count_positions(argc, argv);
    if (positions < 4) return print_app_usage(argv);
    const std::string sub = argv[2];
    const char *cfg = argv[3];
    const char *weights = positions > 4 ? argv[4] : nullptr;
    const char *path = positions > 5 ? argv[5] : nullptr;
    warn_unread_arguments(argc, argv, sub == "test" || sub == "demo" ? 6 : 5);
    // Handled before the weights check because training may start without a weights file.
    if (sub == "train") {
        train_single_grid(app, cfg, weights);
        return QX_EXIT_OK;
    }
    // Detection with untrained weights means nothing: every other run needs its weights file.
    if (!weights) return print_app_usage(argv);
    if (sub == "test") test_single_grid(app, cfg, weights, path, thresh);
    else if (sub == "valid") validate_single_grid(app, cfg, weights);
    else if (sub == "recall") validate_single_grid_recall(app, cfg, weights);
    else if (sub == "demo") {
        // Returns a failure status, so a calling script does not mistake this for a completed run.
        std::fprintf(stderr, "Demo needs OpenCV for webcam images.\n");
        return QX_EXIT_FAILED;
    } else
        return print_app_usage(argv);
    return QX_EXIT_OK;
}
