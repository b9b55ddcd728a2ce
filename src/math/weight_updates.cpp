// Weight updates and kernel transforms on the host.
#include "math/weight_updates.h"

#include <cmath>
#include <cstdio>

#include "core/utils.h"
#include "math/conv/weight_transform_impl.h"

namespace {

// The kernel count k runs over comes from nweights / (size * size), so check_weight_transform has
// to run first: it refuses a size of 0 or less, which would otherwise reach this division. Weights
// beyond the last whole kernel are not visited.
void transform_all(qx_weights::Transform t, const float *src, float *dst, int nweights, int size, float value,
                   int reverse) {
    const int kernels = nweights / (size * size);
    for (int k = 0; k < kernels; ++k) qx_weights::transform_kernel(t, src, dst, k, kernels, size, value, reverse != 0);
}

// The warps' sum of 32 lanes' values: lane l holds v[l]; exchanges at distances 16, 8, 4, 2, 1; lane 0's result.
float butterfly_sum(float *lanes) {
    // Each round adds to a lane the sum held by its partner l ^ d, so after five rounds every lane
    // holds all 32 values. Lane 0 gets v[0] + v[16], then adds lane 8's v[8] + v[24], and so on; a
    // plain running sum would round differently.
    for (int d = 16; d > 0; d /= 2) {
        // Both lanes of a pair need the other's old value, so the round is built aside and copied
        // back; adding in place would feed one lane an already updated partner.
        float next[32];
        for (int l = 0; l < 32; ++l) next[l] = lanes[l] + lanes[l ^ d];
        for (int l = 0; l < 32; ++l) lanes[l] = next[l];
    }
    return lanes[0];
}

}  // namespace

void check_weight_transform(const char *routine, int nweights, int size, int stages, bool remainder_allowed) {
    // A size of 0 or less counts as no kernels, which fails the test below for any positive stage
    // count. With 54 weights and size 3 there are 6 kernels: 4 stages leave 2 over, accepted only
    // if remainder_allowed.
    const int kernels = size > 0 ? nweights / (size * size) : 0;
    if (kernels >= stages && (remainder_allowed || kernels % stages == 0)) return;
    char message[256];
    std::snprintf(message, sizeof message,
                  "%s: %d kernels of %d x %d cannot be split into %d equal stages (the kernel count must be a "
                  "multiple of %d)",
                  routine, kernels, size, size, stages, stages);
    fatal_error(message, QX_FILE, routine, __LINE__);
}

void check_groups(const char *routine, int size, int groups) {
    // The sign test comes first so that the remainder is never taken by zero. A size of 0 passes,
    // and the callers' loops then do nothing.
    if (groups > 0 && size % groups == 0) return;
    char message[200];
    std::snprintf(message, sizeof message, "%s: %d values cannot be split into %d equal groups", routine, size, groups);
    fatal_error(message, QX_FILE, routine, __LINE__);
}

void adam_cpu(int n, float *x, const float *m, const float *v, float B1, float B2, float rate, float eps, int t) {
    // t counts from 1, since t = 0 would make both divisors zero. At t = 1 with B1 = 0.9, c1 is
    // 0.1, which scales a young m up tenfold.
    const float c1 = 1.f - std::pow(B1, static_cast<float>(t)), c2 = 1.f - std::pow(B2, static_cast<float>(t));
    for (int i = 0; i < n; ++i) {
        const float mhat = m[i] / c1, vhat = v[i] / c2;
        x[i] += rate * mhat / (std::sqrt(vhat) + eps);
    }
}

void constrain_weight_updates_cpu(int n, float coef, const float *weights, float *weight_updates) {
    for (int i = 0; i < n; ++i) {
        // The magnitude of the product keeps the limit non-negative for either sign of weight or
        // coef: weight -2 and coef 0.1 cut an update of -0.5 to -0.2. A zero weight allows no
        // update.
        const float limit = std::fabs(weights[i] * coef);
        if (std::fabs(weight_updates[i]) > limit) weight_updates[i] = weight_updates[i] > 0 ? limit : -limit;
    }
}

void gradient_centralization_cpu(int w, int h, int c, int f, float *weights) {
    const int size = w * h * c;
    // The loop below reads 32 weights at a time and would run past the filter's end otherwise: 3 x
    // 3 x 64 = 576 is centred, 3 x 3 x 3 = 27 is left as it is.
    if (size % 32 != 0) return;
    for (int filter = 0; filter < f; ++filter) {
        float *x = weights + filter * size;
        float total = 0;
        for (int i = 0; i < size; i += 32) {
            float lanes[32];
            for (int l = 0; l < 32; ++l) lanes[l] = x[i + l];
            total += butterfly_sum(lanes);
        }
        const float mean = total / static_cast<float>(size);
        for (int i = 0; i < size; ++i) x[i] -= mean;
    }
}

void smooth_rotate_weights_cpu(const float *src, float *dst, int nweights, int, int size, int angle, int reverse) {
    check_weight_transform("smooth_rotate_weights_cpu", nweights, size, 1, true);
    transform_all(qx_weights::smooth_rotate, src, dst, nweights, size, static_cast<float>(angle), reverse);
}

void rotate_weights_cpu(const float *src, float *dst, int nweights, int, int size, int reverse) {
    // Eight kernels pass as two per stage; six are refused.
    check_weight_transform("rotate_weights_cpu", nweights, size, 4, false);
    transform_all(qx_weights::rotate_quarters, src, dst, nweights, size, 0, reverse);
}

void stretch_weights_cpu(const float *src, float *dst, int nweights, int, int size, float scale, int reverse) {
    check_weight_transform("stretch_weights_cpu", nweights, size, 4, true);
    transform_all(qx_weights::stretch, src, dst, nweights, size, scale, reverse);
}

void sway_and_flip_weights_cpu(const float *src, float *dst, int nweights, int, int size, int angle, int reverse) {
    check_weight_transform("sway_and_flip_weights_cpu", nweights, size, 4, false);
    transform_all(qx_weights::sway_and_flip, src, dst, nweights, size, static_cast<float>(angle), reverse);
}

void stretch_sway_flip_weights_cpu(const float *src, float *dst, int nweights, int, int size, int angle,
                                   int reverse) {
    check_weight_transform("stretch_sway_flip_weights_cpu", nweights, size, 8, false);
    transform_all(qx_weights::stretch_sway_flip, src, dst, nweights, size, static_cast<float>(angle), reverse);
}

void reduce_and_expand_array_cpu(const float *src, float *dst, int size, int groups) {
    check_groups("reduce_and_expand_array_cpu", size, groups);
    const int m = size / groups;
    // Position i of all groups is summed before any of them is written, and no other i touches
    // them, so dst may be src. With size 6 and 2 groups, dst[0] and dst[3] both become (src[0] +
    // src[3]) / 2.
    for (int i = 0; i < m; ++i) {
        float sum = 0;
        for (int g = 0; g < groups; ++g) sum += src[i + g * m];
        sum /= static_cast<float>(groups);
        for (int g = 0; g < groups; ++g) dst[i + g * m] = sum;
    }
}

void expand_array_cpu(const float *src, float *dst, int size, int groups) {
    check_groups("expand_array_cpu", size, groups);
    const int m = size / groups;
    // Only the first m values of src are read: size 6 in 3 groups repeats src[0], src[1] three
    // times.
    for (int i = 0; i < m; ++i)
        for (int g = 0; g < groups; ++g) dst[i + g * m] = src[i];
}

void mult_inverse_array_cpu(const float *src, float *dst, int size, float power, float divider, float clip,
                            float abs_add) {
    for (int i = 0; i < size; ++i) {
        const float sign = src[i] < 0 ? -1.f : 1.f;
        // The power is taken of the magnitude and the sign is put back at the end: -0.4 with
        // abs_add 1, power 2 and divider 5 gives 5 * 5 / 5 = 5, stored as -5.
        float v = std::pow(std::fabs(src[i]) * 10 + abs_add, power) / divider;
        // This comes before the finite test, so with a positive clip an infinite result becomes
        // clip; with clip 0 it reaches the next line and becomes 0.
        if (clip != 0 && v > clip) v = clip;
        if (!std::isfinite(v)) v = 0;
        dst[i] = v * sign;
    }
}
