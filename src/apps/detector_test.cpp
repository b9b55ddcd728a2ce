// Running a trained detector on pictures: detection, drawing, the JSON array and the label files of "test".
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apps/app_network_fit.h"
#include "apps/app_pictures.h"
#include "apps/detector.h"
#include "apps/detector_results.h"
#include "apps/detector_support.h"
#include "core/fatal.h"
#include "core/option_list.h"
#include "core/random.h"
#include "core/utils.h"
#include "image/image.h"
#include "image/image_draw.h"
#include "quillax/apps.h"
#include "quillax/detect.h"
#include "quillax/runtime.h"

namespace {
// The label files a run could not write: each is reported when it fails, and the run ends with status 1 once
// every picture is done, naming the first, so that a script does not take the missing files for written ones.
struct label_failures {
    int count = 0;
    std::string first, reason;
    void note(const char *path, int error) {
        std::fprintf(stderr, " Warning: can't write the label file %s: %s \n", path, std::strerror(error));
        if (count++ == 0) {
            first = path;
            reason = std::strerror(error);
        }
    }
    [[noreturn]] void refuse_run() const {
        const std::string more =
            count > 1 ? " (and " + std::to_string(count - 1) + " more, in the warnings above)" : std::string();
        fatal_message("Cannot write the label file %s: %s%s", first.c_str(), reason.c_str(), more.c_str());
    }
};

// The label file beside the picture, unless its path would be the picture's own (an extension the label path
// rule does not know): then nothing is written.
void write_label_file(const std::string &picture, detection *dets, int count, int classes, float thresh,
                      label_failures &failures) {
    char label_path[QX_PATH_BUFFER];
    image_path_to_label_path(picture.c_str(), label_path, sizeof label_path);
    std::size_t n = std::strlen(label_path);
    if (n < 4 || std::strcmp(label_path + n - 4, ".txt") != 0 || picture == label_path) {
        std::fprintf(stderr, " Warning: no label file for %s (it would not be a .txt file beside it) \n",
                     picture.c_str());
        return;
    }
    FILE *fp = std::fopen(label_path, "wb");
    if (!fp) {
        failures.note(label_path, errno);
        return;
    }
    for (int i = 0; i < count; ++i) {
        int best = -1;
        for (int c = 0; c < classes; ++c) {
            if (dets[i].prob[c] > thresh && (best < 0 || dets[i].prob[c] > dets[i].prob[best])) best = c;
        }
        if (best < 0) continue;
        box b = dets[i].bbox;
        std::fprintf(fp, "%d %2.4f %2.4f %2.4f %2.4f\n", best, b.x, b.y, b.w, b.h);
    }
    if (const int error = close_written_file(fp)) failures.note(label_path, error);
}

struct test_run {
    network net;
    layer head;
    class_names names;
    image **alphabet;
    std::unique_ptr<staged_file> json;  // the -out file while it is written
    label_failures labels;
    int frame;
};

// A run that cannot write its pictures ends without its result file.
[[noreturn]] void abandon_run(test_run &run, const char *why) {
    run.json.reset();
    fatal_exit(why);
}

// Detects on one picture, which it frees.
void detect_one(test_run &run, const std::string &path, image im, float thresh, float hier_thresh, int dont_show,
                int ext_output, int save_labels, int letter_box) {
    network &net = run.net;
    image sized = letter_box ? letterbox_image(im, net.w, net.h) : resize_image(im, net.w, net.h);
    run.head = find_detection_layer(net);
    double start = get_time_point();
    network_predict(net, sized.data);
    std::printf("%s: Predicted in %lf milli-seconds.\n", path.c_str(), (get_time_point() - start) / 1000);
    int count = 0;
    detection *dets = get_network_boxes(&net, im.w, im.h, thresh, hier_thresh, nullptr, 1, &count, letter_box);
    apply_head_nms(run.head, dets, count, .45f);
    draw_selected_detections(im, dets, count, thresh, run.names.list(), run.names.count(), run.alphabet,
                             run.head.classes, ext_output);
    if (!save_image(im, "predictions") || (!dont_show && !show_image(im, "predictions")))
        abandon_run(run, "Failed to write image");
    if (run.json) {
        char *text = detection_to_json(dets, count, run.head.classes, run.names.list(), ++run.frame,
                                       const_cast<char *>(path.c_str()));
        if (text) {
            if (run.frame > 1) std::fputs(", \n", run.json->fp());
            std::fputs(text, run.json->fp());
            std::free(text);
        }
    }
    if (save_labels) write_label_file(path, dets, count, run.head.classes, thresh, run.labels);
    free_detections(dets, count);
    free_image(im);
    free_image(sized);
}
}  // namespace

extern "C" void test_detector(const char *datacfg, const char *cfgfile, const char *weightfile, const char *filename,
                              float thresh, float hier_thresh, int dont_show, int ext_output, int save_labels,
                              const char *outfile, int letter_box, int benchmark_layers) {
    require_unit_value("test_detector", "thresh", thresh);
    require_unit_value("test_detector", "hier_thresh", hier_thresh);
    list *options = read_data_cfg(datacfg);
    const char *names_file = option_find_str(options, "names", "data/names.list");
    test_run run{};
    run.net = load_detector_network(cfgfile, weightfile);
    require_detection_head(run.net, "detector test", cfgfile);
    if (run.net.letter_box) letter_box = 1;
    run.net.benchmark_layers = benchmark_layers;
    run.head = run.net.layers[run.net.n - 1];
    run.names = class_names(names_file, run.head.classes, cfgfile);
    run.alphabet = load_alphabet();
    qx_srand(2222222);
    // A picture named on the command line that cannot be read fails the run before anything is written.
    std::string path;
    image given{};
    if (filename) {
        path = filename;
        if (!path.empty() && path.back() == '\r') path.pop_back();
        load_test_picture(path, true, 0, 0, run.net.c, given);
    }
    if (outfile) {
        run.json = std::make_unique<staged_file>(outfile);
        std::fputs("[\n", run.json->fp());
    }
    if (filename) {
        detect_one(run, path, given, thresh, hier_thresh, dont_show, ext_output, save_labels, letter_box);
    } else {
        // Typed paths: an unreadable one is reported and the next is asked for.
        while (read_typed_path(path)) {
            image im;
            if (load_test_picture(path, false, 0, 0, run.net.c, im))
                detect_one(run, path, im, thresh, hier_thresh, dont_show, ext_output, save_labels, letter_box);
        }
    }
    if (run.json) {
        std::fputs("\n]", run.json->fp());
        run.json->finish();
    }
    free_alphabet(run.alphabet);
    free_list_contents_kvp(options);
    free_list(options);
    free_network(run.net);
    if (run.labels.count) run.labels.refuse_run();
}
