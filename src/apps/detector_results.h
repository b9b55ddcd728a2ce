// Result files of a detector run over a validation list, in one of the public layouts: "voc" (one file per
// class; the default for any other name), "coco", "bdd", "kitti" and "imagenet". Every file is written under a
// temporary name and takes its own name when complete.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apps/detector_support.h"
#include "quillax/types.h"

// A file written under "<path>.tmp" and renamed to its path by finish(); dropped unfinished, it is removed. A path
// that cannot be written (a missing folder, a folder of that name, a full disk) ends the process naming it
// ("Cannot write <path>: <reason>").
class staged_file {
public:
    explicit staged_file(std::string path);
    ~staged_file();
    staged_file(const staged_file &) = delete;
    staged_file &operator=(const staged_file &) = delete;
    FILE *fp() const { return fp_; }
    void finish();

private:
    std::string path_, temp_;
    FILE *fp_ = nullptr;
};

// Closes fp, a file the caller wrote: 0 when every write and the close went through, else the reason (the close's
// errno; EIO for a write that failed without one).
int close_written_file(FILE *fp);

// Corners of a pixel box as the layouts write them.
struct result_corners {
    float xmin, ymin, xmax, ymax;
};
// VOC corners are 1-based and kept inside the picture; the others are clamped to 0..w and 0..h.
result_corners voc_corners(box b, int w, int h);
result_corners clamped_corners(box b, int w, int h);
// COCO category id of class index 0..79.
int coco_category(int class_index);
// The BDD image name: the last path component with every ".jpg" and "/" removed.
std::string bdd_image_name(const std::string &path);

class result_writer {
public:
    // Opens the layout's files under the results folder; outfile (when given) replaces the default file name.
    // Ends the process with a message when the layout's class table is shorter than the detector's classes.
    result_writer(const char *eval, const char *results, const char *outfile, class_names &names, int classes);
    // One picture: path, its number in the list (from 1), its detections in pixels, and its size.
    void write(const std::string &path, int number, detection *dets, int count, int w, int h);
    // Closes the arrays and gives every file its name.
    void close();

private:
    enum class layout { voc, coco, bdd, kitti, imagenet };
    layout layout_;
    std::string folder_, name_;
    int classes_;
    std::vector<std::unique_ptr<staged_file>> files_;
    bool first_record_ = true;
    void write_json_record(const char *text);
};
