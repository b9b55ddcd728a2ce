// Result files of a detector run in the public layouts.
#include "apps/detector_results.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/utils.h"

// Turns a detector's boxes into the text files of each layout and gives a file its final name only
// once it is complete. The result_writer constructor picks the layout and opens its staged files,
// write() appends one picture's lines, and close() ends the JSON arrays and renames the files, so
// the calls must come in that order. Kitti differs: write() opens and finishes one file per
// picture. A failed open, close or rename ends the process.
staged_file::staged_file(std::string path) : path_(std::move(path)), temp_(path_ + ".tmp") {
    // A folder of that name would refuse the finished file only at the end, after the whole run: said now.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fatal_write_error(path_.c_str(), EISDIR);
    fp_ = std::fopen(temp_.c_str(), "wb");
    if (!fp_) fatal_write_error(path_.c_str(), errno);
}

// After finish() the handle is null and nothing is left to do. Otherwise only the temporary file
// goes; one already at the final path stays.
staged_file::~staged_file() {
    if (!fp_) return;
    std::fclose(fp_);
    std::remove(temp_.c_str());
}

void staged_file::finish() {
    if (!fp_) return;
    int error = close_written_file(fp_);
    // Cleared before the error check because fclose gives up the stream even when it fails, so the
    // destructor must not close it again.
    fp_ = nullptr;
    // Renamed only after a successful close, so that a cut-off file does not replace an earlier
    // complete one.
    if (!error && std::rename(temp_.c_str(), path_.c_str()) != 0) error = errno ? errno : EIO;
    if (error) {
        std::remove(temp_.c_str());
        fatal_write_error(path_.c_str(), error);
    }
}

int close_written_file(FILE *fp) {
    // Read before fclose, after which the stream may no longer be used.
    const bool written = std::ferror(fp) == 0;
    // Cleared so that a stale errno from an earlier call is not reported as the reason.
    errno = 0;
    if (std::fclose(fp) == 0 && written) return 0;
    return errno ? errno : EIO;
}

result_corners voc_corners(box b, int w, int h) {
    // 1-based; each corner inside the picture on both sides, so that a box wholly past an edge comes out flat on
    // it rather than inverted.
    const auto inside = [](float v, int most) {
        // std::clamp needs a lower bound that is not above the upper one; the inner max keeps that
        // true for a picture size of 0.
        return std::clamp(v, 1.0f, std::max(1.0f, static_cast<float>(most)));
    };
    // The box holds its centre and size: x 50 and w 20 in a picture 100 wide give 41 and 61, while
    // x 110 and w 10 give 106 and 116, both cut to 100.
    return {inside(b.x - b.w / 2 + 1, w), inside(b.y - b.h / 2 + 1, h), inside(b.x + b.w / 2 + 1, w),
            inside(b.y + b.h / 2 + 1, h)};
}

// No shift by one here: x 5 and w 20 in a picture 100 wide give -5 and 15, cut to 0 and 15, so the
// remaining width is 15.
result_corners clamped_corners(box b, int w, int h) {
    auto clamp = [](float v, int hi) { return std::clamp(v, 0.0f, static_cast<float>(hi)); };
    return {clamp(b.x - b.w / 2, w), clamp(b.y - b.h / 2, h), clamp(b.x + b.w / 2, w), clamp(b.y + b.h / 2, h)};
}

namespace {
// Indexed by class; the ids skip some numbers, so index 10 gives 11 but index 11 gives 13, and
// index 79 gives 90.
constexpr int kCocoIds[80] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                              22, 23, 24, 25, 27, 28, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44,
                              46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65,
                              67, 70, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 84, 85, 86, 87, 88, 89, 90};
constexpr const char *kBddNames[] = {"bike",  "bus",   "car",           "motor",        "person",
                                     "rider", "traffic light", "traffic sign", "train", "truck"};
constexpr const char *kKittiNames[] = {"car", "pedestrian", "cyclist"};

// Removes pattern left to right; after a removal at p the search goes on at p + (length - 1) of the shorter text.
void remove_substring(std::string &s, const std::string &pattern) {
    std::size_t p = s.find(pattern);
    while (p != std::string::npos) {
        s.erase(p, pattern.size());
        p = s.find(pattern, p + pattern.size() - 1);
    }
}

// write() indexes the class tables without a check, so a detector with more classes must stop
// here; one with fewer is accepted.
void refuse_more_classes(const char *layout, int table, int classes) {
    if (classes <= table) return;
    std::fprintf(stderr, "The %s result layout names %d classes; this detector has %d\n", layout, table, classes);
    QX_FATAL("too many classes for the result layout");
}

std::string stem_of(const std::string &path) {
    char *stem = path_stem(path.c_str());
    std::string s = stem;
    std::free(stem);
    return s;
}
}  // namespace

int coco_category(int class_index) { return kCocoIds[class_index]; }

std::string bdd_image_name(const std::string &path) {
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    remove_substring(name, ".jpg");
    remove_substring(name, "/");
    return name;
}

result_writer::result_writer(const char *eval, const char *results, const char *outfile, class_names &names,
                             int classes)
    : folder_(results), classes_(classes) {
    auto named = [&](const char *def) { return std::string(outfile ? outfile : def); };
    if (std::strcmp(eval, "coco") == 0) {
        layout_ = layout::coco;
        refuse_more_classes("coco", 80, classes);
        files_.push_back(std::make_unique<staged_file>(folder_ + "/" + named("coco_results") + ".json"));
    } else if (std::strcmp(eval, "bdd") == 0) {
        layout_ = layout::bdd;
        refuse_more_classes("bdd", 10, classes);
        files_.push_back(std::make_unique<staged_file>(folder_ + "/" + named("bdd_results") + ".json"));
    } else if (std::strcmp(eval, "kitti") == 0) {
        layout_ = layout::kitti;
        refuse_more_classes("kitti", 3, classes);
        name_ = named("kitti_results");
        std::printf("%s\n", name_.c_str());
        create_directory((folder_ + "/" + name_).c_str(), 0777);
        create_directory((folder_ + "/" + name_ + "/data").c_str(), 0777);
    } else if (std::strcmp(eval, "imagenet") == 0) {
        layout_ = layout::imagenet;
        files_.push_back(std::make_unique<staged_file>(folder_ + "/" + named("imagenet-detection") + ".txt"));
    } else {
        layout_ = layout::voc;
        name_ = named("comp4_det_test_");
        // One file per class, in class order, since write() picks files_[k] by class index.
        for (int c = 0; c < classes; ++c) {
            files_.push_back(std::make_unique<staged_file>(folder_ + "/" + name_ + names.name(c) + ".txt"));
        }
    }
    if (layout_ == layout::coco || layout_ == layout::bdd) std::fputs("[\n", files_[0]->fp());
}

void result_writer::write_json_record(const char *text) {
    // The comma goes in front of every record but the first, which leaves none after the last.
    if (!first_record_) std::fputs(",\n", files_[0]->fp());
    std::fputs(text, files_[0]->fp());
    first_record_ = false;
}

void result_writer::write(const std::string &path, int number, detection *dets, int count, int w, int h) {
    std::string stem = stem_of(path);
    std::unique_ptr<staged_file> kitti;
    // Made before the detections are looked at, so a picture without any still gets an empty file.
    if (layout_ == layout::kitti) kitti = std::make_unique<staged_file>(folder_ + "/" + name_ + "/data/" + stem + ".txt");
    // This layout takes at most the first 200 classes; a detector with 1000 has the others left
    // out.
    int classes = layout_ == layout::imagenet ? std::min(200, classes_) : classes_;
    char text[1024];
    for (int i = 0; i < count; ++i) {
        result_corners v = voc_corners(dets[i].bbox, w, h), c = clamped_corners(dets[i].bbox, w, h);
        for (int k = 0; k < classes; ++k) {
            double p = dets[i].prob[k];
            switch (layout_) {
            case layout::voc:
                if (p != 0) std::fprintf(files_[k]->fp(), "%s %f %f %f %f %f\n", stem.c_str(), p, double(v.xmin),
                                         double(v.ymin), double(v.xmax), double(v.ymax));
                break;
            case layout::coco:
                if (p <= 0) break;
                // atoi drops leading zeros, so the stem 000000000139 becomes image id 139. The
                // last two bbox numbers are width and height, while the bdd record holds the right
                // and bottom edges.
                std::snprintf(text, sizeof text, "{\"image_id\":%d, \"category_id\":%d, \"bbox\":[%f, %f, %f, %f], \"score\":%f}",
                              std::atoi(stem.c_str()), coco_category(k), double(c.xmin), double(c.ymin),
                              double(c.xmax - c.xmin), double(c.ymax - c.ymin), p);
                write_json_record(text);
                break;
            case layout::bdd:
                if (p == 0) break;
                std::snprintf(text, sizeof text, "\t{\n\t\t\"name\":\"%s\",\n\t\t\"category\":\"%s\",\n\t\t\"bbox\":[%f, %f, %f, %f],\n\t\t\"score\":%f\n\t}",
                              bdd_image_name(path).c_str(), kBddNames[k], double(c.xmin), double(c.ymin),
                              double(c.xmax), double(c.ymax), p);
                write_json_record(text);
                break;
            case layout::kitti:
                if (p != 0) std::fprintf(kitti->fp(), "%s -1 -1 -10 %f %f %f %f -1 -1 -1 -1000 -1000 -1000 -10 %f\n",
                                         kKittiNames[k], double(c.xmin), double(c.ymin), double(c.xmax),
                                         double(c.ymax), p);
                break;
            case layout::imagenet:
                if (p > 0) std::fprintf(files_[0]->fp(), "%d %d %f %f %f %f %f\n", number, k + 1, p, double(c.xmin),
                                        double(c.ymin), double(c.xmax), double(c.ymax));
                break;
            }
        }
    }
    if (kitti) kitti->finish();
}

void result_writer::close() {
    // Records end without a newline, so one is added before the bracket; with no record the file
    // holds an empty array.
    if (layout_ == layout::coco || layout_ == layout::bdd) std::fputs(first_record_ ? "]\n" : "\n]\n", files_[0]->fp());
    for (auto &f : files_) f->finish();
    // No staged file remains after this, so close() must be the last call on the writer.
    files_.clear();
}
