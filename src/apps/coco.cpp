// The "coco" command: its fixed files, class names, category ids and result file.
#include "apps/coco.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "apps/coco_grid.h"
#include "apps/detector_results.h"

// Indexed by the network's class number, counted from 0; reordering it would mislabel detections.
// The length must agree with max_classes in run_coco_command, because the test run reads that many
// names.
const char *const kCocoNames[80] = {
    "person",        "bicycle",      "car",           "motorcycle",    "airplane",     "bus",
    "train",         "truck",        "boat",          "traffic light", "fire hydrant", "stop sign",
    "parking meter", "bench",        "bird",          "cat",           "dog",          "horse",
    "sheep",         "cow",          "elephant",      "bear",          "zebra",        "giraffe",
    "backpack",      "umbrella",     "handbag",       "tie",           "suitcase",     "frisbee",
    "skis",          "snowboard",    "sports ball",   "kite",          "baseball bat", "baseball glove",
    "skateboard",    "surfboard",    "tennis racket", "bottle",        "wine glass",   "cup",
    "fork",          "knife",        "spoon",         "bowl",          "banana",       "apple",
    "sandwich",      "orange",       "broccoli",      "carrot",        "hot dog",      "pizza",
    "donut",         "cake",         "chair",         "couch",         "potted plant", "bed",
    "dining table",  "toilet",       "tv",            "laptop",        "mouse",        "remote",
    "keyboard",      "cell phone",   "microwave",     "oven",          "toaster",      "sink",
    "refrigerator",  "book",         "clock",         "vase",          "scissors",     "teddy bear",
    "hair drier",    "toothbrush"};

namespace {
// The leading decimal digits of text as a number (0 without any), held at INT_MAX when they do not fit.
int leading_number(const char *text) {
    // Wider than int so that one more digit cannot overflow before the check below: value is at
    // most INT_MAX when multiplied by 10. "000139.jpg" passes through 0, 0, 0, 1, 13 and 139, then
    // stops at the dot.
    long long value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

// The result file: one JSON array of records, written under a temporary name.
class coco_results final : public grid_result_files {
public:
    coco_results() : file_(std::string(QX_GRID_RESULTS) + "coco_results.json") { std::fputs("[\n", file_.fp()); }
    // first_ is carried over from picture to picture, so commas separate records across the whole
    // array and not just within one picture.
    void write(const grid_detections &d) override {
        write_coco_detections_json(file_.fp(), get_coco_image_id(d.path), d.boxes, d.probs, d.count, d.classes, d.w,
                                   d.h, &first_);
    }
    // The closing bracket has to be written before the staged file is finished. A run without any
    // detection still leaves a valid, empty JSON array.
    void finish() override {
        std::fputs("\n]\n", file_.fp());
        file_.finish();
    }

private:
    staged_file file_;
    bool first_ = true;
};
}  // namespace

int get_coco_image_id(const std::string &path) {
    // Folders are cut off first so that an underscore in a folder name is not taken for the one
    // before the id: "val_2014/000042.jpg" gives 42, not 2014.
    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t underscore = name.rfind('_');
    // Text after the underscore that does not start with a digit gives 0; the digits before the
    // underscore are not tried instead.
    if (underscore != std::string::npos) return leading_number(name.c_str() + underscore + 1);
    return leading_number(name.c_str());
}

void write_coco_detections_json(FILE *fp, int image_id, const box *boxes, float *const *probs, int count,
                                int classes, int w, int h, bool *first) {
    for (int i = 0; i < count; ++i) {
        // Corners are clamped to the picture before the width and height are derived from them, so
        // a box hanging over an edge is written with its visible part only.
        const grid_corners k = grid_box_corners(boxes[i], w, h);
        for (int c = 0; c < classes; ++c) {
            if (probs[i][c] == 0) continue;
            // The flag changes per record written, not per picture, so pictures without detections
            // leave no stray comma.
            if (!*first) std::fputs(",\n", fp);
            *first = false;
            // A COCO bbox is left, top, width, height: corners (10, 20) and (50, 80) become [10,
            // 20, 40, 60]. COCO category ids have gaps, so the class index goes through
            // coco_category first.
            std::fprintf(fp, "{\"image_id\":%d, \"category_id\":%d, \"bbox\":[%f, %f, %f, %f], \"score\":%f}",
                         image_id, coco_category(c), static_cast<double>(k.left), static_cast<double>(k.top),
                         static_cast<double>(k.right - k.left), static_cast<double>(k.bottom - k.top),
                         static_cast<double>(probs[i][c]));
        }
    }
}

int run_coco_command(int argc, char **argv) {
    // open_results is a function rather than a ready object, so the result file is created when
    // validation calls it and not by a training or test run.
    static const grid_app app = {
        .word = "coco",
        .max_classes = 80,
        .names = kCocoNames,
        .train_list = "data/coco.trainval.txt",
        .valid_list = "data/coco_val_5k.list",
        .recall_list = "data/voc/test/2007_test.txt",
        .test_picture = "prediction",
        .backup_every_100 = true,
        .valid_thresh = .01f,
        .open_results = []() -> std::unique_ptr<grid_result_files> { return std::make_unique<coco_results>(); },
    };
    return run_single_grid_command(app, argc, argv);
}
