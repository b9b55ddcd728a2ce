// The "vorn" command: its fixed files, class names and per-class result files.
#include "apps/voc.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/coco_grid.h"
#include "apps/detector_results.h"
#include "core/utils.h"

// Runs the single-grid detector on the VOC lists and turns its detections into per-class text
// lines. run_vorn_command describes the command in one table and hands it to
// run_single_grid_command; the table's open_results makes the result set, whose write passes each
// picture's boxes to write_vorn_result_lines. The order of these names ties it together: a class
// number indexes this array and the result files alike.
const char *const kVocNames[20] = {"aeroplane", "bicycle", "bird",  "boat",        "bottle", "bus",   "car",
                                   "cat",       "chair",   "cow",   "diningtable", "dog",    "horse", "motorbike",
                                   "person",    "pottedplant", "sheep", "sofa",    "train",  "tvmonitor"};

namespace {
// One file per VOC class, "results/comp4_det_test_<name>.txt", each written under a temporary name: the
// evaluation reads all twenty, so a detector of fewer classes leaves the others empty.
class vorn_results final : public grid_result_files {
public:
    vorn_results() {
        // Opening the files in the order of kVocNames makes fps_[c] the file of class c: class 14
        // goes to comp4_det_test_person.txt.
        for (const char *name : kVocNames) {
            files_.push_back(
                std::make_unique<staged_file>(std::string(QX_GRID_RESULTS) + "comp4_det_test_" + name + ".txt"));
            fps_.push_back(files_.back()->fp());
        }
    }
    void write(const grid_detections &d) override {
        char *id = path_stem(d.path.c_str());
        // Class numbers index fps_ without a check, so d.classes must not exceed the 20 files
        // opened; the table's max_classes states the same limit.
        write_vorn_result_lines(fps_.data(), id, d.boxes, d.probs, d.count, d.classes, d.w, d.h);
        std::free(id);
    }
    void finish() override {
        for (auto &f : files_) f->finish();
    }

private:
    std::vector<std::unique_ptr<staged_file>> files_;
    // The handles of files_, index for index, kept as a plain array for write_vorn_result_lines.
    std::vector<FILE *> fps_;
};
}  // namespace

void write_vorn_result_lines(FILE *const *files, const char *image_id, const box *boxes, float *const *probs,
                             int count, int classes, int w, int h) {
    for (int i = 0; i < count; ++i) {
        const grid_corners k = grid_box_corners(boxes[i], w, h);
        for (int c = 0; c < classes; ++c) {
            // Only an exact 0 is skipped, so a box with two nonzero classes gives two lines with
            // the same corners, each in its own class's file.
            if (probs[i][c] == 0) continue;
            std::fprintf(files[c], "%s %f %f %f %f %f\n", image_id, static_cast<double>(probs[i][c]),
                         static_cast<double>(k.left), static_cast<double>(k.top), static_cast<double>(k.right),
                         static_cast<double>(k.bottom));
        }
    }
}

int run_vorn_command(int argc, char **argv) {
    static const grid_app app = {
        .word = "vorn",
        .max_classes = 20,
        .names = kVocNames,
        .train_list = "data/voc/train.txt",
        .valid_list = "data/voc/2007_test.txt",
        .recall_list = "data/voc.2007.test",
        .test_picture = "predictions",
        .backup_every_100 = false,
        .valid_thresh = .001f,
        .open_results = []() -> std::unique_ptr<grid_result_files> { return std::make_unique<vorn_results>(); },
    };
    return run_single_grid_command(app, argc, argv);
}
