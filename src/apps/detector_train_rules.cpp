// The detector training loop's pure rules.
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "apps/detector_train.h"

// Answers the training loop's questions from arguments alone: the caller holds the marks and the
// average and passes them back in. The coefficient feeds plan_random_resize, which turns factors
// into sides through random_resize_side. Only backup_folder_writable reaches outside, by probing
// the disk.
float random_resize_coefficient(float random) { return random == 1.f ? 1.4f : random; }

// For side 416 and step 32, factor 1.4 gives 18.2 + 1, rounded to 19 steps, so 608. Factor 1 gives
// 448, one step above the initial side.
int random_resize_side(float factor, int initial, int step) {
    // Product, quotient and sum in single precision; the final product in double precision, truncated.
    float steps = std::round(factor * static_cast<float>(initial) / static_cast<float>(step) + 1.f);
    return static_cast<int>(static_cast<double>(steps) * step);
}

resize_plan plan_random_resize(float factor, float coefficient, int initial_w, int initial_h, int step,
                               bool use_maximum) {
    resize_plan p{};
    p.w = random_resize_side(factor, initial_w, step);
    p.h = random_resize_side(factor, initial_h, step);
    // The added step can make a shrinking factor grow a side: 0.98 on 416 rounds 13.74 to 14
    // steps, 448. Both sides then go back together.
    if (factor < 1 && (p.w > initial_w || p.h > initial_h)) {
        p.w = initial_w;
        p.h = initial_h;
    }
    p.max_w = random_resize_side(coefficient, initial_w, step);
    p.max_h = random_resize_side(coefficient, initial_h, step);
    if (use_maximum) {
        p.w = p.max_w;
        p.h = p.max_h;
    }
    p.w = std::max(p.w, step);
    p.h = std::max(p.h, step);
    return p;
}

// A batch of 8 at 416 x 416 under a 608 x 608 maximum gives b = 17, cut to 13. With b = 11 the cut
// gives 8, which is not above 8, so 11 stays.
int dynamic_minibatch_size(int initial_batch, int max_w, int max_h, int w, int h) {
    long long area = static_cast<long long>(w) * h;
    int b = area > 0 ? static_cast<int>(static_cast<long long>(initial_batch) * max_w * max_h / area) : initial_batch;
    int reduced = static_cast<int>(0.8f * static_cast<float>(b));
    return reduced > initial_batch ? reduced : b;
}

bool numbered_checkpoint_due(int iteration, int mark, int max_batches) {
    if (iteration >= mark + 10000 || iteration % 10000 == 0) return true;
    return max_batches < 10000 && (iteration >= mark + 1000 || iteration % 1000 == 0);
}

bool last_checkpoint_due(int iteration, int mark) {
    return iteration >= mark + 100 || (iteration % 100 == 0 && iteration > 1);
}

int map_period(int train_images, int batch, int subdivisions) {
    // The floor of 1 keeps a zero product from dividing.
    int per_iteration = std::max(1, batch * subdivisions);
    return std::max(100, 4 * train_images / per_iteration);
}

int next_map_iteration(int last_map_mark, int period, int burn_in) { return std::max(last_map_mark + period, burn_in); }

bool map_due(int iteration, int next_map, int max_batches) { return iteration >= next_map || iteration == max_batches; }

float average_loss(float average, float loss) {
    // Replacing a negative or NaN average first makes the result equal the loss itself.
    if (average < 0 || std::isnan(average)) average = loss;
    return average * .9f + loss * .1f;
}

bool backup_folder_writable(const char *dir) {
    struct stat st{};
    if (!dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A file really made and removed: permission bits alone say nothing for a privileged user or a read-only mount.
    std::string probe = std::string(dir) + "/.quillax_write_probeXXXXXX";
    // mkstemp fills in the X's in place, so the unlink below gets the name really created.
    int fd = mkstemp(probe.data());
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}
