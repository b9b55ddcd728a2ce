// Training pictures named by path lists, and their label files: path pickers, label reading, box mapping
// through the augmentation and the detection truth row.
#pragma once

// One object of a label file.
typedef struct labeled_box {
    int id;        // class id from the file
    int track_id;  // (djb2(label path) mod 4000) * 4000 + index of the object in the file
    float x, y, w, h;
    float left, right, top, bottom;
} labeled_box;

// n paths drawn at random from the first m entries (pair mode: odd slots repeat the previous slot's pick).
// A new array of borrowed strings; the caller releases the array only. Empty entries are never picked; a list
// without a usable entry ends the process with "no usable paths".
char **get_random_paths_custom(char **paths, int n, int m, int contrastive);
char **get_random_paths_basic(char **paths, int n, int m);
// n paths in `mini_batch` interleaved sequences, each stepping through the list by one random step.
char **get_sequential_paths(char **paths, int n, int m, int mini_batch, int augment_speed, int contrastive);
// Each path with the first occurrence of find replaced; new strings in a new array (the caller releases both).
char **find_replace_paths(char **paths, int n, const char *find, const char *replace);

// The objects of a label file; never null (the count may be 0). A missing file is reported and listed in
// "bad.list"; unreadable or non-finite objects are reported and listed in "bad_label.list".
labeled_box *read_boxes(const char *filename, int *n);
void shuffle_label_boxes(labeled_box *boxes, int n);
// Maps relative boxes into a crop window (offset dx, dy; scale sx, sy) and mirrors them with flip; boxes wholly
// outside the picture are marked with 999999.
void correct_label_boxes(labeled_box *boxes, int n, float dx, float dy, float sx, float sy, int flip);
// Reads the picture's label file, maps the boxes and writes the kept ones (x, y, w, h, class, track id) into the
// truth row of num_boxes * truth_size floats, reporting wrong annotations.
void fill_detection_truth(const char *path, int num_boxes, int truth_size, float *truth, int classes, int flip,
                          float dx, float dy, float sx, float sy, int net_w, int net_h);
