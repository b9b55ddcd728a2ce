// The classifier command: reads every option, the positional paths, and runs one subcommand; the "classify" and
// "art" words.
#include "apps/classifier.h"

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
    o.mjpeg_port = find_int_argument(argc, argv, "-mjpeg_port", -1);
    o.dont_show = find_flag_argument(argc, argv, "-dont_show");
    o.benchmark = find_flag_argument(argc, argv, "-benchmark");
    o.benchmark_layers = find_flag_argument(argc, argv, "-benchmark_layers");
    if (o.benchmark_layers) o.benchmark = 1;
    o.dontuse_opencv = find_flag_argument(argc, argv, "-dontuse_opencv");
    o.show_imgs = find_flag_argument(argc, argv, "-show_imgs");
    o.calc_topk = find_flag_argument(argc, argv, "-topk");
    o.cam_index = find_int_argument(argc, argv, "-c", 0);
    o.top = find_int_argument(argc, argv, "-t", 0);
    o.clear = find_flag_argument(argc, argv, "-clear");
    o.chart = find_string_argument(argc, argv, "-chart", nullptr);
    return o;
}

// A whole decimal integer, nothing else.
bool parse_whole_int(const char *text, int *value) {
    long v = 0;
    if (!read_whole_number(text, &v) || v < -2147483647L || v > 2147483647L) return false;
    *value = static_cast<int>(v);
    return true;
}

int usage(const char *program, const char *word) {
    std::fprintf(stderr, "usage: %s %s [train/test/valid] [cfg] [weights (optional)]\n", program, word);
    return QX_EXIT_USAGE;
}

}  // namespace

int run_classifier(int argc, char **argv) {
    classifier_options o = read_options(argc, argv);
    const int positions = count_positions(argc, argv);
    if (positions < 4) return usage(argv[0], argv[1]);
    const char *sub = argv[2];
    const char *data = argv[3];
    const char *cfg = positions > 4 ? argv[4] : nullptr;
    const char *weights = positions > 5 ? argv[5] : nullptr;
    const char *filename = positions > 6 ? argv[6] : nullptr;
    int layer = -1;
    if (positions > 7 && !parse_whole_int(argv[7], &layer)) {
        std::fprintf(stderr, "classifier: the layer must be a whole number, not %s\n", argv[7]);
        return usage(argv[0], argv[1]);
    }
    int gpus[QX_MAX_GPUS] = {current_gpu_index.load()};
    int ngpus = 1;
    if (o.gpu_list) {
        std::printf("%s\n", o.gpu_list);
        ngpus = parse_gpu_list(o.gpu_list, cuda_usable_device_count(), gpus, QX_MAX_GPUS);
        if (ngpus < 0) return usage(argv[0], argv[1]);
    }
    static const char *const words[] = {"predict", "try",   "train", "demo",       "gun",     "threat",    "test",
                                        "label",   "valid", "validmulti", "valid10", "validcrop", "validfull"};
    bool known = false;
    for (const char *w : words) known = known || std::strcmp(sub, w) == 0;
    if (!known) {
        std::fprintf(stderr, "classifier: there is no subcommand %s\n", sub);
        return usage(argv[0], argv[1]);
    }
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
    const int positions = count_positions(argc, argv);
    if (positions < 4) {
        std::fprintf(stderr, "usage: %s %s <cfg> <weights> [image]\n", argv[0], argv[1]);
        return QX_EXIT_USAGE;
    }
    predict_classifier("cfg/imagenet1k.data", argv[2], argv[3], positions > 4 ? argv[4] : nullptr, 5);
    return QX_EXIT_OK;
}

int run_art_command(int argc, char **argv) {
    const int cam_index = find_int_argument(argc, argv, "-c", 0);
    if (count_positions(argc, argv) < 4) {
        std::fprintf(stderr, "usage: %s %s <cfg> <weights> [-c camera]\n", argv[0], argv[1]);
        return QX_EXIT_USAGE;
    }
    demo_art(argv[2], argv[3], cam_index);
    return QX_EXIT_FAILED;
}
