// Assisted excitation on the host, and the schedules and truth mask both routines share.
#include "layers/assisted_excitation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// Raises a layer's activations in place inside ground-truth boxes, by alpha times the mean over
// the channels at the same position. The forward routine gets alpha from the host schedule,
// returns early when it is 0 or the truth is null, then rasterises the boxes into a zeroed mask
// and finishes the channel means before changing the output. The host schedule derives the
// iteration from the images seen and falls along a half cosine from 2 to 0; the device schedule
// reads the iteration counter, stays within 0 to 1 and returns -1 for idle steps.
float assisted_excitation_alpha_cpu(const layer &l, const network &net) {
    const uint64_t per_iteration = (uint64_t)net.batch * (uint64_t)net.subdivisions;
    const int iteration = per_iteration && net.seen ? (int)(*net.seen / per_iteration) : 0;
    if (l.assisted_excitation > 1) {
        if (iteration > l.assisted_excitation) return 0;
        return (float)(1 + std::cos(3.141592 * iteration / l.assisted_excitation));
    }
    return (float)(1 + std::cos(3.141592 * iteration / net.max_batches));
}

float assisted_excitation_alpha_gpu(const layer &l, const network &net) {
    const int64_t iteration = net.current_iteration ? *net.current_iteration : 0;
    // A setting of 1 ties the schedule to max_batches: with 1000 batches, iteration 500 still
    // gives 0.5 and 501 gives -1.
    if (l.assisted_excitation == 1) {
        if (iteration > net.max_batches / 2) return -1;
        return (float)((1 + std::cos(3.141592 * (double)iteration / net.max_batches)) / 2);
    }
    // Larger settings name the last active iteration: burn_in 100 and setting 900 give about 0.98
    // at iteration 100, 0.02 at 900 and -1 at 901.
    if (iteration < net.burn_in || iteration > l.assisted_excitation) return -1;
    return (float)((1 + std::cos(3.141592 * (double)iteration / (net.burn_in + l.assisted_excitation))) / 2);
}

int truth_record_size(const network &net) {
    // The first layer with a positive truth_size decides for the whole network.
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].truth_size > 0) return net.layers[i].truth_size;
    return 5;
}

void assisted_excitation_mask(const float *truth, int num_boxes, int record_size, int batch, int out_w, int out_h,
                              bool single_precision, float *gt) {
    auto lower = [&](float v) { return single_precision ? (int)floorf(v) : (int)std::floor((double)v); };
    auto upper = [&](float v) { return single_precision ? (int)ceilf(v) : (int)std::ceil((double)v); };
    for (int b = 0; b < batch; ++b) {
        float *image_gt = gt + (size_t)b * out_w * out_h;
        for (int t = 0; t < num_boxes; ++t) {
            const float *r = truth + ((size_t)b * num_boxes + t) * record_size;
            const float x = r[0], y = r[1], w = r[2], h = r[3];
            if (x == 0) break;
            // Columns include right while rows stop before bottom, so these clamps keep writes
            // inside the plane. On an 8 x 8 output, a centred box of half the width and height
            // marks columns 2 to 6 and rows 2 to 5.
            const int left = std::max(0, lower((x - w / 2) * out_w));
            const int right = std::min(out_w - 1, upper((x + w / 2) * out_w));
            const int top = std::max(0, lower((y - h / 2) * out_h));
            const int bottom = std::min(out_h, upper((y + h / 2) * out_h));
            for (int row = top; row < bottom; ++row)
                for (int col = left; col <= right; ++col) image_gt[row * out_w + col] = 1;
        }
    }
}

void assisted_excitation_forward(layer l, network_state state) {
    const float alpha = assisted_excitation_alpha_cpu(l, state.net);
    if (!state.truth || alpha == 0) return;
    const int size = l.out_w * l.out_h;
    std::vector<float> gt((size_t)size * l.batch, 0.f), a_avg((size_t)size * l.batch, 0.f);
    assisted_excitation_mask(state.truth, state.net.num_boxes, truth_record_size(state.net), l.batch, l.out_w,
                             l.out_h, false, gt.data());
    for (int b = 0; b < l.batch; ++b) {
        float *out = l.output + (size_t)b * l.out_c * size;
        float *avg = a_avg.data() + (size_t)b * size;
        for (int f = 0; f < l.out_c; ++f)
            for (int i = 0; i < size; ++i) avg[i] += out[(size_t)f * size + i];
        for (int i = 0; i < size; ++i) avg[i] /= l.out_c;
        const float *mask = gt.data() + (size_t)b * size;
        for (int f = 0; f < l.out_c; ++f)
            for (int i = 0; i < size; ++i) out[(size_t)f * size + i] += alpha * mask[i] * avg[i];
    }
}
