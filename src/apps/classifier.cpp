// The classifier command: reads every option, the positional paths, and runs one subcommand; the "classify" and
// "art" words.
#include "apps/classifier.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/detector.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"

namespace {

struct classifier_options {
    const char *gpu_list, *chart;
    int mjpeg_port, dont_show, benchmark, benchmark_layers, dontuse_opencv, show_imgs, calc_topk, cam_index, top,
        clear;
};

// Takes every option out of argv, whatever subcommand follows.
classifier_options read_options(int argc, char **argv) {
    classifier_options o{};
    o.gpu_list = find_string_argument(argc, argv, "-gpus", nullptr);
    o.mjpeg_port = find_int_argument(argc, argv, "-mjpeg_port", -1, {-1, 65535});
    o.dont_show = find_flag_argument(argc, argv, "-dont_show");
    o.benchmark = find_flag_argument(argc, argv, "-benchmark");
    o.benchmark_layers = find_flag_argument(argc, argv, "-benchmark_layers");
    if (o.benchmark_layers) o.benchmark = 1;
    o.dontuse_opencv = find_flag_argument(argc, argv, "-dontuse_opencv");
    o.show_imgs = find_flag_argument(argc, argv, "-show_imgs");
    o.calc_topk = find_flag_argument(argc, argv, "-topk");
    o.cam_index = find_int_argument(argc, argv, "-c", 0, {0, INT_MAX});
    // 0: the data file's "top".
    o.top = find_int_argument(argc, argv, "-t", 0, {0, INT_MAX});
    o.clear = find_flag_argument(argc, argv, "-clear");
    o.chart = find_string_argument(argc, argv, "-chart", nullptr);
    return o;
}

// The entries a subcommand reads: the command, the word, the subcommand and its paths (and the layer).
int classifier_entries_read(const char *sub) {
    for (const char *s : {"try", "test"})
        if (std::strcmp(sub, s) == 0) return 8;
    for (const char *s : {"predict", "demo", "gun", "threat"})
        if (std::strcmp(sub, s) == 0) return 7;
    return 6;
}

}  // namespace

int run_classifier(int argc, char **argv) {
    set_command_usage(argv, "[train/test/valid] [cfg] [weights (optional)]");
    classifier_options o = read_options(argc, argv);
    const int positions = count_positions(argc, argv);
    if (positions < 4) return print_command_usage();
    const char *sub = argv[2];
    const char *data = argv[3];
    const char *cfg = positions > 4 ? argv[4] : nullptr;
    const char *weights = positions > 5 ? argv[5] : nullptr;
    const char *filename = positions > 6 ? argv[6] : nullptr;
    // Read by try and test alone; whether the network has such a layer is their check.
    const bool reads_layer = classifier_entries_read(sub) == 8;
    const int layer =
        positions > 7 && reads_layer ? read_int_argument(argv[7], "the layer", {INT_MIN, INT_MAX}) : -1;
    int gpus[QX_MAX_GPUS] = {};
    const int ngpus = read_gpu_option(o.gpu_list, gpus);
    static const char *const words[] = {"predict", "try",   "train", "demo",       "gun",     "threat",    "test",
                                        "label",   "valid", "validmulti", "valid10", "validcrop", "validfull"};
    bool known = false;
    for (const char *w : words) known = known || std::strcmp(sub, w) == 0;
    if (!known) {
        std::fprintf(stderr, "classifier: there is no subcommand %s\n", sub);
        return print_command_usage();
    }
    warn_unread_arguments(argc, argv, classifier_entries_read(sub));
    if (!cfg || (std::strcmp(sub, "try") == 0 && positions < 8)) {
        std::fprintf(stderr, "usage: %s %s %s <data> <cfg> [weights]%s\n", argv[0], argv[1], sub,
                     std::strcmp(sub, "try") == 0 ? " <image or \"\"> <layer>" : "");
        return QX_EXIT_USAGE;
    }
    auto is = [sub](const char *w) { return std::strcmp(sub, w) == 0; };
    if (is("predict")) {
        predict_classifier(data, cfg, weights, filename, o.top);
    } else if (is("try")) {
        if (filename && !filename[0]) filename = nullptr;
        if (try_classifier(data, cfg, weights, filename, layer) != 0) return QX_EXIT_FAILED;
    } else if (is("train")) {
        train_classifier(data, cfg, weights, gpus, ngpus, o.clear, o.dontuse_opencv, o.dont_show, o.mjpeg_port,
                         o.calc_topk, o.show_imgs, o.chart);
    } else if (is("demo")) {
        demo_classifier(data, cfg, weights, o.cam_index, filename, o.benchmark, o.benchmark_layers);
        return QX_EXIT_FAILED;
    } else if (is("gun")) {
        gun_classifier(data, cfg, weights, o.cam_index, filename);
        return QX_EXIT_FAILED;
    } else if (is("threat")) {
        threat_classifier(data, cfg, weights, o.cam_index, filename);
        return QX_EXIT_FAILED;
    } else if (is("test")) {
        test_classifier(data, cfg, weights, layer);
    } else if (is("label")) {
        label_classifier(data, cfg, weights);
    } else if (is("valid")) {
        (void)validate_classifier_single(data, cfg, weights, nullptr, -1);
        std::printf("\n");
    } else if (is("validmulti")) {
        validate_classifier_multi(data, cfg, weights);
    } else if (is("valid10")) {
        validate_classifier_10(data, cfg, weights);
    } else if (is("validcrop")) {
        validate_classifier_crop(data, cfg, weights);
    } else {
        validate_classifier_full(data, cfg, weights);
    }
    return QX_EXIT_OK;
}

int run_classify_word(int argc, char **argv) {
    set_command_usage(argv, "<cfg> <weights> [image]");
    const int positions = count_positions(argc, argv);
    if (positions < 4) return print_command_usage();
    warn_unread_arguments(argc, argv, 5);
    predict_classifier("cfg/imagenet1k.data", argv[2], argv[3], positions > 4 ? argv[4] : nullptr, 5);
    return QX_EXIT_OK;
}

int run_art_command(int argc, char **argv) {
    set_command_usage(argv, "<cfg> <weights> [-c camera]");
    const int cam_index = find_int_argument(argc, argv, "-c", 0, {0, INT_MAX});
    if (count_positions(argc, argv) < 4) return print_command_usage();
    warn_unread_arguments(argc, argv, 4);
    demo_art(argv[2], argv[3], cam_index);
    return QX_EXIT_FAILED;
}
