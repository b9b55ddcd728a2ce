// Crop layer on the device: colour jitter and value mapping of the input in place, then a (possibly mirrored and
// rotated) window sampled bilinearly. Eight uniform numbers per image drive one pass.
#include "layers/crop_layer.h"

#include <cmath>

#include "gpu/quil_cuda.h"
#include "math/device_util.cuh"

using qx_device::thread_index;

namespace {

// Hue in sixths of a turn, [0, 6); -1 for black.
__device__ void rgb_to_hsv_kernel(float r, float g, float b, float &h, float &s, float &v) {
    const float max = fmaxf(r, fmaxf(g, b)), min = fminf(r, fminf(g, b));
    const float delta = max - min;
    v = max;
    if (max == 0) {
        s = 0;
        h = -1;
        return;
    }
    s = delta / max;
    if (r == max) h = (g - b) / delta;
    else if (g == max) h = 2 + (b - r) / delta;
    else h = 4 + (r - g) / delta;
    if (h < 0) h += 6;
}

__device__ float clamp01(float x) { return x < 0 ? 0.f : (x > 1 ? 1.f : x); }

__device__ void hsv_to_rgb_kernel(float h, float s, float v, float &r, float &g, float &b) {
    if (s == 0) {
        r = g = b = v;
    } else {
        const int i = static_cast<int>(floorf(h));
        const float f = h - static_cast<float>(i);
        const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
        switch (i) {
            case 0: r = v, g = t, b = p; break;
            case 1: r = q, g = v, b = p; break;
            case 2: r = p, g = v, b = t; break;
            case 3: r = p, g = q, b = v; break;
            case 4: r = t, g = p, b = v; break;
            default: r = v, g = p, b = q; break;
        }
    }
    r = clamp01(r);
    g = clamp01(g);
    b = clamp01(b);
}

// One thread per pixel of a three-channel image: saturation and exposure jitter (training only), the value
// mapping v * m + t, and the per-channel shift.
__global__ void levels_image_kernel(float *image, const float *rand, int batch, int w, int h, int train,
                                    float saturation, float exposure, float translate, float scale, float shift) {
    const std::size_t id = thread_index();
    const std::size_t size = static_cast<std::size_t>(batch) * w * h;
    if (id >= size) return;
    const int x = static_cast<int>(id % w), y = static_cast<int>(id / w % h);
    const int b = static_cast<int>(id / w / h);
    const float *u = rand + 8 * b;
    float sat = u[0] * (saturation - 1) + 1;
    if (u[1] > .5f) sat = 1.f / sat;
    float expo = u[2] * (exposure - 1) + 1;
    if (u[3] > .5f) expo = 1.f / expo;
    float shifts[3] = {rand[0], rand[1], rand[2]};
    const std::size_t plane = static_cast<std::size_t>(w) * h;
    float *pixel = image + static_cast<std::size_t>(b) * plane * 3 + static_cast<std::size_t>(y) * w + x;
    float r = pixel[0], g = pixel[plane], bl = pixel[2 * plane];
    double amount = shift;
    if (train) {
        float hue, s, v;
        rgb_to_hsv_kernel(r, g, bl, hue, s, v);
        s *= sat;
        v *= expo;
        hsv_to_rgb_kernel(hue, s, v, r, g, bl);
    } else {
        amount = 0;
    }
    const float values[3] = {r, g, bl};
    for (int k = 0; k < 3; ++k)
        pixel[k * plane] = static_cast<float>(values[k] * scale + translate + (shifts[k] - .5) * amount);
}

// Images of another channel count get the value mapping only: the colour steps need red, green and blue.
__global__ void map_values_kernel(float *x, std::size_t n, float translate, float scale) {
    const std::size_t i = thread_index();
    if (i < n) x[i] = x[i] * scale + translate;
}

__device__ float get_pixel_kernel(const float *image, int w, int h, int x, int y, int c) {
    if (x < 0 || x >= w || y < 0 || y >= h) return 0;
    return image[x + w * (y + c * h)];
}

__device__ float bilinear_interpolate_kernel(const float *image, int w, int h, float x, float y, int c) {
    const int ix = static_cast<int>(floorf(x)), iy = static_cast<int>(floorf(y));
    const float dx = x - static_cast<float>(ix), dy = y - static_cast<float>(iy);
    return (1 - dy) * (1 - dx) * get_pixel_kernel(image, w, h, ix, iy, c) +
           dy * (1 - dx) * get_pixel_kernel(image, w, h, ix, iy + 1, c) +
           (1 - dy) * dx * get_pixel_kernel(image, w, h, ix + 1, iy, c) +
           dy * dx * get_pixel_kernel(image, w, h, ix + 1, iy + 1, c);
}

__global__ void forward_crop_layer_kernel(const float *input, const float *rand, std::size_t size, int c, int h, int w,
                                          int crop_height, int crop_width, int train, int flip, float angle,
                                          float *output) {
    const std::size_t id = thread_index();
    if (id >= size) return;
    std::size_t count = id;
    const int j = static_cast<int>(count % crop_width);
    count /= crop_width;
    const int i = static_cast<int>(count % crop_height);
    count /= crop_height;
    const int k = static_cast<int>(count % c);
    const int b = static_cast<int>(count / c);
    const float cx = w / 2.f, cy = h / 2.f;
    const float *u = rand + 8 * b;
    float dw = (w - crop_width) * u[4];
    float dh = (h - crop_height) * u[5];
    bool mirror = flip && u[6] > .5f;
    float a = 2 * angle * u[7] - angle;
    if (!train) {
        dw = (w - crop_width) / 2.f;
        dh = (h - crop_height) / 2.f;
        mirror = false;
        a = 0;
    }
    const float x = mirror ? w - dw - j - 1 : j + dw;
    const float y = i + dh;
    const float rx = cosf(a) * (x - cx) - sinf(a) * (y - cy) + cx;
    const float ry = sinf(a) * (x - cx) + cosf(a) * (y - cy) + cy;
    output[id] = bilinear_interpolate_kernel(input + static_cast<std::size_t>(w) * h * c * b, w, h, rx, ry, k);
}

}  // namespace

void forward_crop_layer_gpu(layer l, network_state state) {
    cuda_random(l.rand_gpu, static_cast<std::size_t>(l.batch) * 8);
    const float radians = static_cast<float>(l.angle * 3.14159265 / 180.);
    const float scale = l.noadjust ? 1.f : 2.f;
    const float translate = l.noadjust ? 0.f : -1.f;
    const std::size_t pixels = static_cast<std::size_t>(l.batch) * l.w * l.h;
    if (l.c == 3) {
        launch_kernel(levels_image_kernel, cuda_grid_dims(pixels), dim3(BLOCK), 0, get_cuda_stream(), state.input,
                      static_cast<const float *>(l.rand_gpu), l.batch, l.w, l.h, state.train, l.saturation,
                      l.exposure, translate, scale, l.shift);
    } else {
        launch_kernel(map_values_kernel, cuda_grid_dims(pixels * l.c), dim3(BLOCK), 0, get_cuda_stream(), state.input,
                      pixels * l.c, translate, scale);
    }
    CHECK_LAUNCH();
    const std::size_t size = static_cast<std::size_t>(l.batch) * l.c * l.out_w * l.out_h;
    launch_kernel(forward_crop_layer_kernel, cuda_grid_dims(size), dim3(BLOCK), 0, get_cuda_stream(),
                  static_cast<const float *>(state.input), static_cast<const float *>(l.rand_gpu), size, l.c, l.h, l.w,
                  l.out_h, l.out_w, state.train, l.flip, radians, l.output_gpu);
    CHECK_LAUNCH();
}

void backward_crop_layer_gpu(layer, network_state) {}
