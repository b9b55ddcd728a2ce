// The geometric transforms of convolution kernels, one kernel at a time: written once for the host twins
// (math/weight_updates.cpp) and the GPU kernels (math/update_kernels.cu), which run it one thread per kernel.
//
// A kernel is size x size floats, cell (x, y) at x + y * size. The staged transforms split the kernels into equal
// stages by index (stage_step = kernels / stages); the wrappers refuse counts that would leave kernels unwritten.
#pragma once

#include <math.h>

#if defined(__CUDACC__)
#define QX_HOST_DEVICE __host__ __device__
#else
#define QX_HOST_DEVICE
#endif

namespace qx_weights {

enum Transform { smooth_rotate, rotate_quarters, stretch, sway_and_flip, stretch_sway_flip };

// Bilinear resampling of one kernel about its centre, rotated by `angle` degrees or (when `is_stretch`)
// stretched by `scale`; returns the summed weight of the corners that fell outside the kernel.
QX_HOST_DEVICE inline float resample(const float *src, float *dst, int size, bool is_stretch, float angle, float scale) {
    const float c = static_cast<float>(size / 2);
    const float r = static_cast<float>(angle * 3.14159265 / 180);
    const float ca = cosf(r), sa = sinf(r);
    float dropped = 0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const float dx = static_cast<float>(x) - c, dy = static_cast<float>(y) - c;
            const float xs = is_stretch ? c + dx / scale : c + dx * ca + dy * sa;
            const float ys = is_stretch ? c + dy / scale : c - dx * sa + dy * ca;
            const float x0 = floorf(xs), y0 = floorf(ys);
            float x1 = ceilf(xs), y1 = ceilf(ys);
            if (x1 == x0) x1 = x0 + 1;
            if (y1 == y0) y1 = y0 + 1;
            const float xs_[2] = {x0, x1}, ys_[2] = {y0, y1};
            const float cx[2] = {x1 - xs, xs - x0}, cy[2] = {y1 - ys, ys - y0};
            float val = 0;
            for (int corner = 0; corner < 4; ++corner) {
                const int i = corner % 2, j = corner / 2;
                const float w = cx[i] * cy[j];
                const int px = static_cast<int>(xs_[i]), py = static_cast<int>(ys_[j]);
                if (px >= 0 && px < size && py >= 0 && py < size)
                    val += src[px + py * size] * cx[i] * cy[j];
                else
                    dropped += w;
            }
            dst[x + y * size] = val;
        }
    return dropped;
}

QX_HOST_DEVICE inline void rotate_compensated(const float *src, float *dst, int size, float angle) {
    const float dropped = resample(src, dst, size, false, angle, 1);
    const float area = static_cast<float>(size * size);
    const float factor = area / (area - dropped);
    for (int i = 0; i < size * size; ++i) dst[i] *= factor;
}

// Stretches by `factor`, then divides every cell by it (always, or only for factors above 1).
QX_HOST_DEVICE inline void stretch_divided(const float *src, float *dst, int size, float factor, bool only_above_one) {
    resample(src, dst, size, true, 0, factor);
    if (!only_above_one || factor > 1)
        for (int i = 0; i < size * size; ++i) dst[i] /= factor;
}

QX_HOST_DEVICE inline void copy_kernel_cells(const float *src, float *dst, int size) {
    for (int i = 0; i < size * size; ++i) dst[i] = src[i];
}

// Exact turns by `quarters` quarter turns (1, 2 or 3) counter to the cell order; `reverse` undoes them.
QX_HOST_DEVICE inline void turn(const float *src, float *dst, int size, int quarters, bool reverse) {
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int to;
            if (quarters == 1)
                to = (size - 1 - y) + x * size;
            else if (quarters == 2)
                to = (size - 1 - x) + (size - 1 - y) * size;
            else
                to = y + (size - 1 - x) * size;
            if (reverse)
                dst[x + y * size] = src[to];
            else
                dst[to] = src[x + y * size];
        }
}

QX_HOST_DEVICE inline void mirror(const float *src, float *dst, int size) {
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) dst[(size - x - 1) + y * size] = src[x + y * size];
}

QX_HOST_DEVICE inline int stage_count(Transform t) { return t == smooth_rotate ? 1 : t == stretch_sway_flip ? 8 : 4; }

// Transforms kernel k of `kernels`; `value` is the angle, or the scale of the stretch transform's last stages.
QX_HOST_DEVICE inline void transform_kernel(Transform t, const float *weights, float *out, int k, int kernels, int size,
                                            float value, bool reverse) {
    const float *src = weights + k * size * size;
    float *dst = out + k * size * size;
    const float angle = reverse ? -value : value;
    if (t == smooth_rotate) {
        rotate_compensated(src, dst, size, angle);
        return;
    }
    const int stage = k / (kernels / stage_count(t));
    if (stage == 0) {
        copy_kernel_cells(src, dst, size);
    } else if (t == rotate_quarters) {
        if (stage < 4) turn(src, dst, size, stage, reverse);
    } else if (t == stretch) {
        const float factors[3] = {0.65f, 0.8f, 1.3f};
        float f = stage < 4 ? factors[stage - 1] : value;
        stretch_divided(src, dst, size, reverse ? 1 / f : f, false);
    } else if (t == sway_and_flip) {
        if (stage == 1) rotate_compensated(src, dst, size, angle);
        if (stage == 2) rotate_compensated(src, dst, size, -angle);
        if (stage == 3) mirror(src, dst, size);
    } else {
        const float factors[4] = {0.65f, 0.8f, 1.2f, 1.4f};
        if (stage <= 4) {
            float f = factors[stage - 1];
            stretch_divided(src, dst, size, reverse ? 1 / f : f, true);
        }
        if (stage == 5) rotate_compensated(src, dst, size, angle);
        if (stage == 6) rotate_compensated(src, dst, size, -angle);
        if (stage == 7) mirror(src, dst, size);
    }
}

}  // namespace qx_weights
