// The classifier's small rules: loss average, top-k and checkpoint cadence, truth classes, ranking bounds and crop
// origins.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "apps/classifier.h"
#include "apps/detector_train.h"

// -1 is also the value training starts its average with, so an infinite average is treated like a
// fresh start instead of staying infinite.
float classifier_average_loss(float average, float loss) {
    return average_loss(std::isinf(average) ? -1.f : average, loss);
}

// Two passes over the pictures separate checks: 50000 pictures at 32 x 4 give 100000 / 128 = 781
// iterations. Burn-in and 100 are lower bounds.
int next_topk_iteration(int last_check, int train_images, int batch, int subdivisions, int burn_in) {
    const int per_iteration = std::max(1, batch * subdivisions);
    const int due = last_check + 2 * train_images / per_iteration;
    return std::max(std::max(due, burn_in), 100);
}

// Comparing with >= still fires when the counter jumps past the exact multiple.
bool classifier_checkpoint_due(int iteration, int mark, int period) { return iteration >= mark + period; }

int classifier_truth_class(const char *path, char **names, int classes) {
    // Empty names are skipped because strstr finds an empty string in any path.
    for (int i = 0; i < classes; ++i)
        if (names[i] && names[i][0] && std::strstr(path, names[i])) return i;
    return -1;
}

int ranked_classes(int classes, int outputs) { return std::max(0, std::min(classes, outputs)); }

int validcrop_parts(int m) { return std::max(1, m / 1000); }

void try_crop_origin(int w, int h, int *x, int *y) {
    *x = (w - 225) / 2 + 1;
    *y = (h - 225) / 2 + 1;
}

std::string class_label(char **names, int count, int i) {
    if (names && i >= 0 && i < count && names[i]) return names[i];
    return std::to_string(i);
}
