// Path pickers, label files and the detection truth row.
#include "data/labels.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "image/display_stubs.h"
#include "image/image.h"
#include "core/random.h"
#include "core/utils.h"

namespace {

// The loader threads draw their paths one after another.
std::mutex path_list_mutex;

// Redraws for an empty list entry before the pickers fall back to the next usable entry.
constexpr int kMaxRedraws = 64;

bool is_empty_path(const char *p) { return !p || !*p; }

[[noreturn]] void no_usable_paths(int m) {
    std::fprintf(stderr, "Error: no usable paths among the %d entries of the image list\n", m);
    QX_FATAL("no usable paths");
}

// The first non-empty entry at or after index (wrapping around); fatal when the list has none.
int next_usable_index(char **paths, int m, int index) {
    for (int k = 0; k < m; ++k) {
        int j = (index + k) % m;
        if (!is_empty_path(paths[j])) return j;
    }
    no_usable_paths(m);
}

void warn_if_small(const char *path) {
    if (std::strlen(path ? path : "") <= 4) std::printf(" Very small path to the image: %s \n", path ? path : "");
}

// Refuses a list with no usable entry before the pickers take the path lock, so that the fatal path is never taken
// with the lock held (a caller that leaves the fatal path by a long jump, as a fuzzing harness does, would keep it
// locked). The scan stops at the first usable entry.
void require_usable_list(char **paths, int m) {
    if (m <= 0) no_usable_paths(m);
    (void)next_usable_index(paths, m, 0);
}

// Takes candidates from next_index() until one is a usable (non-empty) entry; after a bounded number of empty
// ones, the next usable entry of the list. Small paths are announced.
template <typename Next>
int pick_usable(char **paths, int m, Next next_index) {
    int index = 0;
    for (int attempt = 0;; ++attempt) {
        index = next_index();
        if (!is_empty_path(paths[index])) break;
        warn_if_small(paths[index]);
        if (attempt + 1 >= kMaxRedraws) {
            index = next_usable_index(paths, m, index);
            break;
        }
    }
    warn_if_small(paths[index]);
    return index;
}

}  // namespace

char **get_random_paths_custom(char **paths, int n, int m, int contrastive) {
    require_usable_list(paths, m);
    char **random_paths = xcalloc_t(char *, n > 0 ? n : 1);
    std::lock_guard<std::mutex> lock(path_list_mutex);
    int previous = 0;
    for (int i = 0; i < n; ++i) {
        int index = pick_usable(paths, m, [&] {
            int r = static_cast<int>(random_u32_strong() % static_cast<uint32_t>(m));
            return (contrastive && (i % 2) == 1) ? previous : r;
        });
        if (!(contrastive && (i % 2) == 1)) previous = index;
        random_paths[i] = paths[index];
    }
    return random_paths;
}

char **get_random_paths_basic(char **paths, int n, int m) { return get_random_paths_custom(paths, n, m, 0); }

char **get_sequential_paths(char **paths, int n, int m, int mini_batch, int augment_speed, int contrastive) {
    int speed = random_int(1, augment_speed);
    if (speed < 1) speed = 1;
    int sequences = mini_batch > 0 ? mini_batch : 1;
    // The sequences' starts are drawn from the list even when no path is asked for: an empty list fails for every n.
    require_usable_list(paths, m);
    char **sequential_paths = xcalloc_t(char *, n > 0 ? n : 1);
    std::lock_guard<std::mutex> lock(path_list_mutex);
    std::vector<long long> start(static_cast<std::size_t>(sequences));
    for (int s = 0; s < sequences; ++s) {
        if (contrastive && (s % 2) == 1) start[s] = start[s - 1];
        else start[s] = random_u32_strong() % static_cast<uint32_t>(m);
    }
    for (int i = 0; i < n; ++i) {
        long long &position = start[i % sequences];
        int index = pick_usable(paths, m, [&] {
            int candidate = static_cast<int>(position % m);
            position += speed;
            return candidate;
        });
        sequential_paths[i] = paths[index];
    }
    return sequential_paths;
}

char **find_replace_paths(char **paths, int n, const char *find, const char *replace) {
    char **out = xcalloc_t(char *, n > 0 ? n : 1);
    for (int i = 0; i < n; ++i) {
        std::size_t capacity = std::strlen(paths[i]) + std::strlen(replace) + 1;
        std::vector<char> buffer(capacity);
        find_replace(paths[i], find, replace, buffer.data(), capacity);
        out[i] = copy_string(buffer.data());
    }
    return out;
}

namespace {

// Appends `<label path> "<note>"` to "bad_label.list".
void note_bad_label(const char *label_path, const std::string &note) {
    append_line_to_file("bad_label.list", std::string(label_path) + " \"" + note + "\"");
}

// A printed annotation problem stops for the operator when mistakes are being checked.
void after_annotation_message() {
    if (check_mistakes_flag) wait_for_operator();
}

// A whole whitespace-separated token as an int or a float; false when the token does not convert completely.
bool parse_int(const std::string &token, int *out) {
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(token.c_str(), &end, 10);
    if (end == token.c_str() || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}
bool parse_float(const std::string &token, float *out) {
    char *end = nullptr;
    float v = std::strtof(token.c_str(), &end);
    if (end == token.c_str() || *end) return false;
    *out = v;
    return true;
}

}  // namespace

namespace {
// Label files are regular files: a device (a picture path of /dev/zero gives that label path) would be read
// without end, a pipe would block.
bool is_regular_file(const char *path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}
}  // namespace

labeled_box *read_boxes(const char *filename, int *n) {
    std::vector<labeled_box> boxes;
    std::ifstream file;
    if (is_regular_file(filename)) file.open(filename);
    if (!file.is_open() || !file) {
        std::printf("Can't open label file. (This can be normal only if you use MSCOCO): %s \n", filename);
        append_line_to_file("bad.list", filename);
        if (check_mistakes_flag) {
            std::printf("\n Error in read_boxes() \n");
            wait_for_operator();
        }
    } else {
        std::vector<std::string> tokens{std::istream_iterator<std::string>(file), std::istream_iterator<std::string>()};
        uint32_t track_base = (hash_string_djb2(filename) % 4000) * 4000;
        int index = 0;
        for (std::size_t t = 0; t < tokens.size(); t += 5, ++index) {
            labeled_box b{};
            bool ok = t + 5 <= tokens.size() && parse_int(tokens[t], &b.id) && parse_float(tokens[t + 1], &b.x) &&
                      parse_float(tokens[t + 2], &b.y) && parse_float(tokens[t + 3], &b.w) &&
                      parse_float(tokens[t + 4], &b.h);
            if (!ok) {
                // Reading stops at the first object that does not convert; the rest of the file is ignored.
                std::printf("\n Wrong annotation: object %d cannot be read, file: %s \n", index, filename);
                note_bad_label(filename, "Wrong annotation: object " + std::to_string(index) + " cannot be read");
                after_annotation_message();
                break;
            }
            if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.w) || !std::isfinite(b.h)) {
                std::printf("\n Wrong annotation: x, y, w or h is not a finite number, file: %s \n", filename);
                note_bad_label(filename, "Wrong annotation: x, y, w or h is not a finite number");
                after_annotation_message();
                continue;
            }
            b.track_id = static_cast<int>(track_base + static_cast<uint32_t>(index));
            b.left = b.x - b.w / 2;
            b.right = b.x + b.w / 2;
            b.top = b.y - b.h / 2;
            b.bottom = b.y + b.h / 2;
            boxes.push_back(b);
        }
    }
    auto *out = xcalloc_t(labeled_box, boxes.empty() ? 1 : boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) out[i] = boxes[i];
    *n = static_cast<int>(boxes.size());
    return out;
}

void shuffle_label_boxes(labeled_box *boxes, int n) {
    for (int i = 0; i < n; ++i) {
        int j = static_cast<int>(random_u32_strong() % static_cast<uint32_t>(n));
        std::swap(boxes[i], boxes[j]);
    }
}

void correct_label_boxes(labeled_box *boxes, int n, float dx, float dy, float sx, float sy, int flip) {
    for (int i = 0; i < n; ++i) {
        labeled_box &b = boxes[i];
        if ((b.x == 0 && b.y == 0) || b.x + b.w / 2 < 0 || b.y + b.h / 2 < 0 || b.x - b.w / 2 > 1 ||
            b.y - b.h / 2 > 1) {
            b.x = b.y = b.w = b.h = 999999;
            continue;
        }
        b.left = b.left * sx - dx;
        b.right = b.right * sx - dx;
        b.top = b.top * sy - dy;
        b.bottom = b.bottom * sy - dy;
        if (flip) {
            float swap = b.left;
            b.left = 1 - b.right;
            b.right = 1 - swap;
        }
        b.left = clamp_float(0, 1, b.left);
        b.right = clamp_float(0, 1, b.right);
        b.top = clamp_float(0, 1, b.top);
        b.bottom = clamp_float(0, 1, b.bottom);
        b.x = (b.left + b.right) / 2;
        b.y = (b.top + b.bottom) / 2;
        b.w = clamp_float(0, 1, b.right - b.left);
        b.h = clamp_float(0, 1, b.bottom - b.top);
    }
}

void fill_detection_truth(const char *path, int num_boxes, int truth_size, float *truth, int classes, int flip,
                          float dx, float dy, float sx, float sy, int net_w, int net_h) {
    // Replacements never lengthen the path, so this capacity holds the whole label path.
    std::size_t capacity = std::strlen(path) + 16;
    std::vector<char> buffer(capacity);
    image_path_to_label_path(path, buffer.data(), capacity);
    const char *labelpath = buffer.data();

    int count = 0;
    labeled_box *boxes = read_boxes(labelpath, &count);
    float lowest_w = 1.F / net_w;
    float lowest_h = 1.F / net_h;
    shuffle_label_boxes(boxes, count);
    correct_label_boxes(boxes, count, dx, dy, sx, sy, flip);
    if (count > num_boxes) count = num_boxes;
    int dropped = 0;
    for (int i = 0; i < count; ++i) {
        const labeled_box &b = boxes[i];
        if (b.id < 0 || b.id >= classes) {
            std::printf("\n Wrong annotation: class_id = %d. But class_id should be [from 0 to %d], file: %s \n", b.id,
                        classes - 1, labelpath);
            note_bad_label(labelpath, "Wrong annotation: class_id = " + std::to_string(b.id) +
                                          ". But class_id should be [from 0 to " + std::to_string(classes - 1) + "]");
            after_annotation_message();
            ++dropped;
            continue;
        }
        if (b.w < lowest_w || b.h < lowest_h) {
            ++dropped;
            continue;
        }
        if (b.x == 999999 || b.y == 999999) {
            std::printf("\n Wrong annotation: x = 0, y = 0, < 0 or > 1, file: %s \n", labelpath);
            note_bad_label(labelpath, "Wrong annotation: x = 0 or y = 0");
            after_annotation_message();
            ++dropped;
            continue;
        }
        const float fields[6] = {b.x, b.y, b.w, b.h, static_cast<float>(b.id), static_cast<float>(b.track_id)};
        float *slot = truth + static_cast<std::size_t>(i - dropped) * truth_size;
        for (int f = 0; f < 6 && f < truth_size; ++f) slot[f] = fields[f];
    }
    std::free(boxes);
}
