// What the classifier's runs share: the class names of a data file, the centre crop,
// ranking within the output array, the hit counters and the picture paths typed on standard input.
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

#include "quillax/image.h"
#include "quillax/network.h"
#include "quillax/types.h"

// The lines of a names file as given (no padding: a made-up name such as "3" would match paths).
class classifier_names {
public:
    explicit classifier_names(const char *filename);
    ~classifier_names();
    classifier_names(const classifier_names &) = delete;
    classifier_names &operator=(const classifier_names &) = delete;
    char **list() const { return names_; }
    int count() const { return count_; }
    std::string label(int i) const;

private:
    char **names_ = nullptr;
    int count_ = 0;
};

// The names every classifier run that tells classes by name needs (training, the measures, predict, try, label):
// one at least per class of the data file. A picture's truth is the first name its path holds, so a class without
// a name would never be a truth (its pictures counted as missed), and a best class without one could not be
// named. Fewer is refused as a configuration error naming both counts; more are allowed.
void require_class_names(const classifier_names &names, const char *names_file, int classes, const char *datacfg);

// The truth class of a measured picture: the first of the classes' names its path holds (-1: none). A path that
// holds none of the names, or several, is reported as training reports it ("Too many or too few labels"), after
// lead.
int measured_truth_class(const char *path, const classifier_names &names, int classes, const char *lead = "");

// The classes a run can score: the data file's count, bounded by the network's outputs and by the names read.
int scored_classes(int classes, const network &net, int names);

// The classifier's pictures are decoded as three colour planes: a network that takes another channel count would
// read past (or beside) every picture, so it is refused with a configuration error.
void refuse_non_colour_network(const network &net, const char *cfgfile);

// resize_min to min_side, then the w x h crop at the centre; the caller releases the result only.
image centre_crop(image im, int min_side, int w, int h);

// The indexes of the k best of the first n scores, best first (k entries; -1 past n).
std::vector<int> rank_scores(const float *scores, int n, int k);

// Running top-1 and top-k hit counts.
struct topk_hits {
    float top1 = 0, topk = 0;
    void count(const std::vector<int> &ranked, int truth);
};

// One loading job kept in flight: started, then joined before its batch is read. pooled: the batch is split over
// the permanent loader pool (training); otherwise one thread loads it alone (the measuring runs).
class classifier_loader {
public:
    explicit classifier_loader(bool pooled) : pooled_(pooled) {}
    ~classifier_loader();
    classifier_loader(const classifier_loader &) = delete;
    classifier_loader &operator=(const classifier_loader &) = delete;
    load_args args{};
    void start();
    // The loaded batch (the caller frees it); an empty record when nothing is in flight.
    data wait();

private:
    bool pooled_;
    bool running_ = false;
    data incoming_{};
    pthread_t thread_{};
};
