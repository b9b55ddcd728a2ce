// What the classifier's runs share: names, the centre crop, ranking and hit counts.
#include "apps/classifier_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "apps/classifier.h"
#include "core/fatal.h"
#include "core/utils.h"
#include "data/data.h"
#include "data/data_classification.h"
#include "network/network.h"
#include "quillax/data.h"
#include "quillax/runtime.h"

// The constructor fills count_ along with the names, and label and the destructor rely on that
// pair agreeing.
classifier_names::classifier_names(const char *filename) { names_ = get_label_names_counted(filename, &count_); }

// Copying is deleted, so the names are freed once only.
classifier_names::~classifier_names() { free_ptrs(reinterpret_cast<void **>(names_), count_); }

std::string classifier_names::label(int i) const { return class_label(names_, count_, i); }

void require_class_names(const classifier_names &names, const char *names_file, int classes, const char *datacfg) {
    if (names.count() < classes)
        config_error("%s names %d classes; the data file %s has classes=%d", names_file, names.count(), datacfg,
                     classes);
}

int measured_truth_class(const char *path, const classifier_names &names, int classes, const char *lead) {
    // This call is for its report only; the truth comes from the lookup below.
    class_words_in_path(path, names.list(), classes, lead);
    return classifier_truth_class(path, names.list(), classes);
}

int scored_classes(int classes, const network &net, int names) {
    return std::min(ranked_classes(classes, get_network_output_size(net)), std::max(0, names));
}

void refuse_non_colour_network(const network &net, const char *cfgfile) {
    if (net.c != 3)
        config_error("%s takes %d channels; the classifier's pictures have 3 (red, green, blue)", cfgfile, net.c);
}

image centre_crop(image im, int min_side, int w, int h) {
    image resized = resize_min(im, min_side);
    // A 640 x 480 picture with min_side 224 becomes about 298 x 224, so a 224 crop starts at
    // column 37 and row 0.
    image crop = crop_image(resized, (resized.w - w) / 2, (resized.h - h) / 2, w, h);
    if (resized.data != im.data) free_image(resized);
    return crop;
}

std::vector<int> rank_scores(const float *scores, int n, int k) {
    // Prefilling with -1 marks the places for which no score exists.
    std::vector<int> index(static_cast<std::size_t>(std::max(k, 0)), -1);
    if (k > 0) top_k(scores, std::max(n, 0), k, index.data());
    return index;
}

void topk_hits::count(const std::vector<int> &ranked, int truth) {
    // A picture without a truth adds to neither counter.
    if (truth < 0) return;
    if (!ranked.empty() && ranked[0] == truth) ++top1;
    if (std::find(ranked.begin(), ranked.end(), truth) != ranked.end()) ++topk;
}

// Joins a running job first, since its thread still writes into incoming_, then frees the batch
// nobody collected.
classifier_loader::~classifier_loader() { free_data(wait()); }

void classifier_loader::start() {
    incoming_ = data{};
    // The job writes through this pointer into the object itself, so the loader must stay in place
    // until wait.
    args.d = &incoming_;
    thread_ = pooled_ ? load_data(args) : load_data_in_thread(args);
    running_ = true;
}

data classifier_loader::wait() {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
    data d = incoming_;
    // Emptying the member hands ownership to the caller, and a second wait returns an empty record
    // instead of the same batch.
    incoming_ = data{};
    return d;
}
