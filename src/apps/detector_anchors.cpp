// Anchor calculation: the truth-box sizes of a training list, scaled to the network input, clustered by k-means
// with the distance 1 - IoU into anchors, with their fit and the number of boxes of each class.
#include "apps/detector_anchors.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/app_lists.h"
#include "apps/detector.h"
#include "core/list.h"
#include "core/matrix.h"
#include "core/option_list.h"
#include "core/random.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/labels.h"
#include "image/image.h"

namespace {
// Class ids beyond this are typing mistakes, not classes: growing the counters to them could take gigabytes.
constexpr int kLargestClassId = 1 << 20;

// Works on the first two floats of a row, so it serves rows of the k-means matrix and flat (w, h)
// pairs alike.
float area_of(const float *pair) { return pair[0] * pair[1]; }

// Answers in the qsort convention: 1, 0 or -1. The areas are compared, not subtracted, since a
// difference cast to int would turn 0.3 into 0 and make unequal areas look equal. A 10 x 30 pair
// (300) sorts after a 16 x 16 one (256), though it is narrower.
int compare_areas(const float *a, const float *b) {
    float x = area_of(a), y = area_of(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

// Formats one pair; snprintf cuts off what does not fit in the buffer instead of writing past it.
std::string format_text(const char *format, double a, double b) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, format, a, b);
    return buffer;
}

// Writes text under a temporary name and gives it its name when complete; false when any step fails.
bool write_whole_file(const char *path, const std::string &text) {
    // The text is built up beside the target, so a failed write leaves a file already at path as
    // it was.
    std::string temp = std::string(path) + ".tmp";
    FILE *fp = std::fopen(temp.c_str(), "wb");
    if (!fp) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It stands left
    // of && so that the file is closed even after a short write.
    ok = std::fclose(fp) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// Prints the note and appends it in quotes to bad_label.list. The run goes on afterwards, pausing
// for a key only when check_mistakes_flag is set.
void note_wrong_label(const std::string &note) {
    std::printf("\n\n%s \n", note.c_str());
    append_line_to_file("bad_label.list", "\"" + note + "\"");
    if (check_mistakes_flag) wait_for_key_if_interactive();
}

struct label_set {
    std::vector<float> sizes;  // (w * width, h * height) per box
    // Boxes per class, indexed by class id. It starts with the data file's class count and grows
    // when a label holds a higher id.
    std::vector<int> counters;
};

// Reports what is wrong with a box but keeps its size in either case, so sizes gains exactly two
// floats per call and half its length is the number of boxes read.
void add_box(label_set &set, const labeled_box &b, const char *label_path, int j, int width, int height) {
    char text[QX_PATH_BUFFER + 160];
    // The lower bounds are written as negated comparisons so that a NaN is reported too. A value
    // of exactly 1 passes, a value of 0 does not.
    if (b.x > 1 || b.y > 1 || b.w > 1 || b.h > 1 || !(b.x > 0) || !(b.y > 0) || !(b.w > 0) || !(b.h > 0)) {
        std::snprintf(text, sizeof text, "Wrong label: %s - j = %d, x = %f, y = %f, width = %f, height = %f",
                      label_path, j, static_cast<double>(b.x), static_cast<double>(b.y), static_cast<double>(b.w),
                      static_cast<double>(b.h));
        note_wrong_label(text);
    }
    if (b.id < 0 || b.id > kLargestClassId) {
        // No counter for it; its size still tells about the anchors.
        std::snprintf(text, sizeof text, "Wrong label: %s - j = %d, class_id = %d", label_path, j, b.id);
        note_wrong_label(text);
    } else {
        // With 20 counters, a box of class 25 grows them to 26; the new ones start at 0.
        if (b.id >= static_cast<int>(set.counters.size())) set.counters.resize(static_cast<std::size_t>(b.id) + 1, 0);
        ++set.counters[static_cast<std::size_t>(b.id)];
    }
    // Labels hold fractions of the picture, anchors are in units of the network input: a width of
    // 0.5 at an input width of 416 is stored as 208.
    set.sizes.push_back(b.w * static_cast<float>(width));
    set.sizes.push_back(b.h * static_cast<float>(height));
}

// Gathers every box of the training list into one flat set. The result holds its own copies, so
// the caller may free the options right after.
label_set read_label_set(list *options, int width, int height) {
    const char *train = option_find_str(options, "train", "data/train.list");
    const int classes = option_find_int(options, "classes", 1, kPositiveInt);
    label_set set;
    set.sizes.reserve(1000);
    set.counters.assign(static_cast<std::size_t>(classes), 0);
    list *paths_list = read_required_list(train);
    char **paths = reinterpret_cast<char **>(list_to_array(paths_list));
    int images = paths_list->size;
    // Seeds the generator from which cluster_anchors later draws its start, so runs at different
    // times can end in slightly different anchors.
    qx_srand(static_cast<unsigned>(std::time(nullptr)));
    std::printf(" read labels from %d images \n", images);
    for (int i = 0; i < images; ++i) {
        char label_path[QX_PATH_BUFFER];
        image_path_to_label_path(paths[i], label_path, sizeof label_path);
        int n = 0;
        labeled_box *boxes = read_boxes(label_path, &n);
        for (int j = 0; j < n; ++j) {
            add_box(set, boxes[j], label_path, j, width, height);
            // The box number is the running total over all pictures so far, not the position
            // within this label file.
            std::printf("\r loaded \t image: %d \t box: %d", i + 1, static_cast<int>(set.sizes.size() / 2));
        }
        std::free(boxes);
    }
    free_ptrs(reinterpret_cast<void **>(paths), images);
    free_list(paths_list);
    return set;
}

}  // namespace

// Packs the flat pairs into a matrix of one row per box, runs k-means and returns the centers as
// flat pairs in the same layout as sizes.
std::vector<float> cluster_anchors(const std::vector<float> &sizes, int k) {
    int boxes = static_cast<int>(sizes.size() / 2);
    matrix m = make_matrix(boxes, 2);
    for (int i = 0; i < boxes; ++i) {
        m.vals[i][0] = sizes[2 * static_cast<std::size_t>(i)];
        m.vals[i][1] = sizes[2 * static_cast<std::size_t>(i) + 1];
    }
    std::printf("\n");
    kmeans_model model = do_kmeans(m, k);
    // vals is an array of row pointers, so the sort moves pointers, not floats. That is why the
    // element size is that of a pointer and the comparator is the variant that dereferences once
    // more.
    std::qsort(model.centers.vals, static_cast<std::size_t>(k), sizeof(float *), compare_anchor_area_ptr);
    std::printf("\n");
    std::vector<float> anchors;
    for (int i = 0; i < k; ++i) {
        anchors.push_back(model.centers.vals[i][0]);
        anchors.push_back(model.centers.vals[i][1]);
    }
    std::free(model.assignments);
    free_matrix(model.centers);
    free_matrix(m);
    return anchors;
}

namespace {
// Sum of each box's IoU with its best anchor; boxes whose IoU makes no sense are reported and add nothing.
float fit_sum(const std::vector<float> &sizes, const std::vector<float> &anchors) {
    float sum = 0;
    for (std::size_t i = 0; 2 * i < sizes.size(); ++i) {
        float w = sizes[2 * i], h = sizes[2 * i + 1];
        // best_anchor counts pairs while the vector counts floats: anchor 2 has its width at index
        // 4 and its height at 5.
        std::size_t a = 2 * static_cast<std::size_t>(best_anchor(w, h, anchors));
        float iou = anchor_iou(w, h, anchors[a], anchors[a + 1]);
        // Negated so that NaN, such as the 0 / 0 of an empty box against an empty anchor, is
        // reported and cannot spoil the sum.
        if (!(iou >= 0 && iou <= 1)) {
            std::printf(" Wrong label: i = %d, box_w = %f, box_h = %f, anchor_w = %f, anchor_h = %f, iou = %f \n",
                        static_cast<int>(i), static_cast<double>(w), static_cast<double>(h),
                        static_cast<double>(anchors[a]), static_cast<double>(anchors[a + 1]),
                        static_cast<double>(iou));
        } else {
            sum += iou;
        }
    }
    return sum;
}

bool write_counters(const std::vector<int> &counters) {
    std::string text = "counters_per_class = ";
    // Counters 5, 0 and 12 give "counters_per_class = 5, 0, 12". Classes without boxes keep their
    // 0, since the position in the line is the class id.
    for (std::size_t i = 0; i < counters.size(); ++i) text += (i ? ", " : "") + std::to_string(counters[i]);
    if (!write_whole_file("counters_per_class.txt", text)) {
        std::printf(" Error: file counters_per_class.txt can't be open \n");
        return false;
    }
    std::printf("\n%s\n", text.c_str());
    return true;
}

bool write_anchors(const std::vector<float> &anchors, int width) {
    std::string text = format_anchors(anchors, width);
    if (!write_whole_file("anchors.txt", text)) {
        std::printf(" Error: file anchors.txt can't be open \n");
        return false;
    }
    std::printf("\nSaving anchors to the file: anchors.txt \n");
    std::printf("anchors = %s\n", text.c_str());
    return true;
}
}  // namespace

// qsort hands over the address of an element, and here the element is itself a pointer to the
// pair.
int compare_anchor_area_ptr(const void *a, const void *b) {
    return compare_areas(*static_cast<const float *const *>(a), *static_cast<const float *const *>(b));
}

// Here the element is the pair, so the element size given to qsort must be that of two floats.
int compare_anchor_area(const void *a, const void *b) {
    return compare_areas(static_cast<const float *>(a), static_cast<const float *>(b));
}

float anchor_iou(float w, float h, float anchor_w, float anchor_h) {
    // With a shared corner the overlap is the smaller width times the smaller height. Sizes 10 x
    // 20 and 20 x 10 overlap in 100 and cover 200 + 200 - 100 = 300, an IoU of 0.33.
    float inter = std::fmin(w, anchor_w) * std::fmin(h, anchor_h);
    return inter / (w * h + anchor_w * anchor_h - inter);
}

int best_anchor(float w, float h, const std::vector<float> &anchors) {
    int best = 0;
    float best_distance = FLT_MAX;
    for (std::size_t a = 0; 2 * a + 1 < anchors.size(); ++a) {
        float distance = 1 - anchor_iou(w, h, anchors[2 * a], anchors[2 * a + 1]);
        // The strict comparison keeps the first of equal anchors and is false for NaN, which
        // leaves best at 0.
        if (distance < best_distance) {
            best_distance = distance;
            best = static_cast<int>(a);
        }
    }
    return best;
}

std::string format_anchors(const std::vector<float> &anchors, int width) {
    // At width 416 the anchors 10.4 x 13.6 and 33 x 23 become " 10, 14,  33, 23": rounded to whole
    // pixels and padded to three places. Small widths keep four decimals, as rounding would lose
    // too much there.
    const char *format = width > 32 ? "%3.0f,%3.0f" : "%2.4f,%2.4f";
    std::string text;
    for (std::size_t a = 0; 2 * a + 1 < anchors.size(); ++a) {
        if (a) text += ", ";
        text += format_text(format, static_cast<double>(anchors[2 * a]), static_cast<double>(anchors[2 * a + 1]));
    }
    return text;
}

// Checks its arguments, reads the labels, clusters them, measures the fit and writes both files.
// The clustering must come after read_label_set, which also seeds the random generator.
int calc_anchors(const char *datacfg, int num_of_clusters, int width, int height) {
    std::printf("\n num_of_clusters = %d, width = %d, height = %d \n", num_of_clusters, width, height);
    // Checked before anything is read or written: anchors of a size of 0 would be written over anchors.txt.
    if (width < 1 || height < 1) {
        std::printf("Usage: quillax detector calc_anchors data/voc.data -num_of_clusters 9 -width 416 -height 416 \n");
        if (width == -1 || height == -1) std::printf("Error: set width and height \n");
        else std::printf("Error: width and height must be at least 1 \n");
        return QX_EXIT_USAGE;
    }
    if (num_of_clusters < 1) {
        std::printf(" Error: num_of_clusters = %d, at least 1 anchor is needed \n", num_of_clusters);
        return QX_EXIT_USAGE;
    }
    list *options = read_data_cfg(datacfg);
    label_set set = read_label_set(options, width, height);
    free_list_contents_kvp(options);
    free_list(options);
    int boxes = static_cast<int>(set.sizes.size() / 2);
    std::printf("\n all loaded. \n");
    // k-means starts from k distinct rows: it needs at least as many boxes as anchors.
    if (boxes == 0 || num_of_clusters > boxes) {
        std::printf(" Error: num_of_clusters = %d, but the labels hold %d boxes: need at least as many boxes \n",
                    num_of_clusters, boxes);
        return QX_EXIT_FAILED;
    }
    std::printf("\n calculating k-means++ ...");
    std::vector<float> anchors = cluster_anchors(set.sizes, num_of_clusters);
    float sum = fit_sum(set.sizes, anchors);
    bool written = write_counters(set.counters);
    // The mean runs over all boxes, including those fit_sum reported and left out of the sum. IoUs
    // of 0.8 and 0.6 over two boxes give 70 %.
    float avg_iou = 100 * sum / static_cast<float>(boxes);
    std::printf("\n avg IoU = %2.2f %% \n", static_cast<double>(avg_iou));
    // write_anchors stands on the left so that it runs even when the counters could not be
    // written; one failure is enough for the failed status.
    written = write_anchors(anchors, width) && written;
    std::fflush(stdout);
    wait_for_key_if_interactive();
    return written ? QX_EXIT_OK : QX_EXIT_FAILED;
}
