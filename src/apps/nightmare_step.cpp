// The picture optimiser's steps on the CPU: one excitation step (optimize_picture), one reconstruction iteration,
// the smoothing term and the activation filter.
#include <cmath>
#include <cstdio>
#include <vector>

#include "apps/nightmare.h"
#include "core/random.h"
#include "image/image.h"
#include "math/blas.h"
#include "network/network.h"

namespace {
// Gradients start from nothing in every layer the passes run through: backward passes add into them.
void clear_deltas(const network &net) {
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.delta) fill_cpu(l.batch * l.outputs, 0, l.delta, 1);
    }
}

// The gradient of the network's error with respect to input (the error set by prepare between the passes).
template <typename Prepare>
void input_gradient(const network &net, float *input, float *truth, float *gradient, Prepare prepare) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.truth = truth;
    state.delta = gradient;
    state.train = 0;
    clear_deltas(net);
    forward_network(net, state);
    prepare();
    backward_network(net, state);
}

// Layers 0..max_layer run at the step picture's size; they are brought back to the caller's input size before the
// layer count returns, so that the later layers (never resized) fit them again.
struct cut_network {
    network *net;
    int n, w, h;
    cut_network(network *net, int max_layer, int view_w, int view_h) : net(net), n(net->n), w(net->w), h(net->h) {
        net->n = max_layer + 1;
        resize_to(view_w, view_h);
    }
    ~cut_network() {
        resize_to(w, h);
        net->n = n;
    }
    // Only a real change of size resizes: layers that cannot be resized (connected) still run at their own size.
    void resize_to(int width, int height) {
        if (net->w != width || net->h != height) resize_network(net, width, height);
    }
    cut_network(const cut_network &) = delete;
    cut_network &operator=(const cut_network &) = delete;
};

bool step_refused(const network *net, image orig, int max_layer, float scale) {
    const char *why = !net || max_layer < 0 || max_layer >= net->n ? "the layer is not one of the network's"
                      : orig.c != net->c                          ? "the picture's channels differ from the network's"
                      : !(scale > 0) || static_cast<int>(orig.w * scale) < 1 || static_cast<int>(orig.h * scale) < 1
                          ? "the scale leaves no pixel"
                          : nullptr;
    if (why) std::fprintf(stderr, "optimize_picture: %s (layer %d)\n", why, max_layer);
    return why != nullptr;
}

// The step's view of the picture: shifted by (dx, dy), scaled, mirrored when flip is set.
image step_view(image orig, int dx, int dy, int flip, float scale) {
    image crop = crop_image(orig, dx, dy, orig.w, orig.h);
    image im = resize_image(crop, static_cast<int>(orig.w * scale), static_cast<int>(orig.h * scale));
    free_image(crop);
    if (flip) flip_image(im);
    return im;
}

// The gradient brought back to the picture's frame: mirrored back, resized, shifted back.
image back_to_picture(image delta, image orig, int dx, int dy, int flip) {
    if (flip) flip_image(delta);
    image resized = resize_image(delta, orig.w, orig.h);
    image out = crop_image(resized, -dx, -dy, orig.w, orig.h);
    free_image(resized);
    return out;
}
}  // namespace

void keep_above_mean_stddev(const float *src, float *dst, int n, float k) {
    if (n <= 0) return;
    const float mean = array_mean(src, n), limit = mean + k * std::sqrt(array_variance(src, n));
    for (int i = 0; i < n; ++i) dst[i] = dst[i] > limit ? src[i] : 0;
}

float array_abs_mean(const float *a, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::fabs(a[i]);
    return n > 0 ? static_cast<float>(sum / n) : 0;
}

int optimize_picture(network *net, image orig, int max_layer, float scale, float rate, float thresh, int norm) {
    if (step_refused(net, orig, max_layer, scale)) return -1;
    if (net->batch != 1) set_batch_network(net, 1);
    fuse_conv_batchnorm(*net);
    const int dx = qx_rand() % 16 - 8, dy = qx_rand() % 16 - 8, flip = qx_rand() % 2;
    image view = step_view(orig, dx, dy, flip, scale);
    image delta = make_image(view.w, view.h, view.c);
    {
        cut_network cut(net, max_layer, view.w, view.h);
        const layer &l = net->layers[max_layer];
        input_gradient(*net, view.data, nullptr, delta.data, [&l, thresh] {
            copy_cpu(l.outputs, l.output, 1, l.delta, 1);
            keep_above_mean_stddev(l.delta, l.delta, l.outputs, thresh);
        });
    }
    image gradient = back_to_picture(delta, orig, dx, dy, flip);
    const int size = gradient.w * gradient.h * gradient.c;
    // A flat gradient (nothing above the threshold) stays 0 rather than becoming 0 / 0.
    if (norm && array_variance(gradient.data, size) > 0) standardize_array(gradient.data, size);
    axpy_cpu(orig.w * orig.h * orig.c, rate, gradient.data, 1, orig.data, 1);
    constrain_image(orig);
    free_image(gradient);
    free_image(delta);
    free_image(view);
    return 0;
}

void smooth_image_gradient(image recon, image update, float lambda, int num) {
    for (int k = 0; k < recon.c; ++k)
        for (int j = 0; j < recon.h; ++j)
            for (int i = 0; i < recon.w; ++i) {
                const int out = i + recon.w * (j + recon.h * k);
                for (int l = j - num; l <= j + num; ++l) {
                    if (l < 0 || l >= recon.h) continue;
                    for (int m = i - num; m <= i + num; ++m) {
                        if (m < 0 || m >= recon.w) continue;
                        const int in = m + recon.w * (l + recon.h * k);
                        update.data[out] += lambda * (recon.data[in] - recon.data[out]);
                    }
                }
            }
}

void reconstruct_picture(network net, const float *features, int feature_count, image recon, image update, float rate,
                         float momentum, float lambda, int smooth_size, int iters) {
    const int outputs = get_network_output_size(net), size = recon.w * recon.h * recon.c;
    if (recon.w != net.w || recon.h != net.h || recon.c != net.c || net.batch != 1) {
        std::fprintf(stderr, "reconstruct_picture: the picture is not the network's one input\n");
        return;
    }
    std::vector<float> truth(static_cast<size_t>(outputs), 0.f);
    for (int i = 0; i < outputs && i < feature_count; ++i) truth[static_cast<size_t>(i)] = features[i];
    for (int iter = 0; iter < iters; ++iter) {
        image delta = make_image(recon.w, recon.h, recon.c);
        input_gradient(net, recon.data, truth.data(), delta.data, [] {});
        axpy_cpu(size, 1, delta.data, 1, update.data, 1);
        smooth_image_gradient(recon, update, lambda, smooth_size);
        axpy_cpu(size, rate, update.data, 1, recon.data, 1);
        scal_cpu(size, momentum, update.data, 1);
        constrain_image(recon);
        free_image(delta);
    }
}
