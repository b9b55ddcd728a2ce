// Convolutional layer tools: views of its output, gradient and filters as images, the filter tools of the
// command-line utilities, the plain reference multiply and the self-test.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/random.h"
#include "core/utils.h"
#include "image/image.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/blas.h"

// Wraps a layer's own arrays as images and builds the filter tools on those views. The two
// rewriting tools edit the weights in place through get_convolutional_weight, while get_weights
// copies each view before normalizing, so the layer keeps its values. No view takes a batch index,
// so output and delta show the batch's first image.
image get_convolutional_image(layer l) { return float_to_image(l.out_w, l.out_h, l.n, l.output); }
image get_convolutional_delta(layer l) { return float_to_image(l.out_w, l.out_h, l.n, l.delta); }
image get_convolutional_weight(layer l, int i) {
    // A filter spans only its group's channels: 3x3 filters over 64 channels in 2 groups start 3 *
    // 3 * 32 = 288 floats apart.
    const int c = l.c / l.groups;
    return float_to_image(l.size, l.size, c, l.weights + (size_t)i * l.size * l.size * c);
}

image *get_weights(layer l) {
    image *weights = xcalloc_t(image, l.n);
    for (int i = 0; i < l.n; ++i) {
        weights[i] = copy_image(get_convolutional_weight(l, i));
        normalize_image(weights[i]);
    }
    return weights;
}

image *visualize_convolutional_layer(layer l, const char *window, image *) {
    image *single_weights = get_weights(l);
    show_images(single_weights, l.n, window);

    image output = get_convolutional_image(l);
    image stacked = stack_image_channels(output, 1);
    char title[256];
    snprintf(title, sizeof(title), "%s: Output", window);
    show_image(stacked, title);
    // Only the stacked picture is freed; output still points into the layer's array.
    free_image(stacked);
    return single_weights;
}

// Accumulates into C, so a caller wanting the plain product must clear C first.
void gemm_nn_reference(int M, int N, int K, float ALPHA, float *A, int lda, float *B, int ldb, float *C, int ldc) {
    for (int i = 0; i < M; ++i)
        for (int k = 0; k < K; ++k) {
            const float a = ALPHA * A[i * lda + k];
            for (int j = 0; j < N; ++j) C[i * ldc + j] += a * B[k * ldb + j];
        }
}

// ---------------------------------------------------------------------------------------------------------------
// Filter tools of the command-line utilities

void rescale_weights(layer l, float scale, float trans) {
    for (int i = 0; i < l.n; ++i) {
        image im = get_convolutional_weight(l, i);
        if (im.c != 3) continue;
        const int count = im.w * im.h * im.c;
        for (int k = 0; k < count; ++k) im.data[k] *= scale;
        // Summed after the scaling above: weights totalling 2 with scale 0.5 and trans 3 raise the
        // bias by 3.
        l.biases[i] += array_sum(im.data, count) * trans;
    }
}

void rgbgr_weights(layer l) {
    for (int i = 0; i < l.n; ++i) {
        image im = get_convolutional_weight(l, i);
        if (im.c != 3) continue;
        const int plane = im.w * im.h;
        // The middle plane stays put, so a second call restores the original order.
        std::swap_ranges(im.data, im.data + plane, im.data + 2 * plane);
    }
}

void test_convolutional_layer() {
    layer l = make_convolutional_layer(1, 1, 5, 5, 3, 2, 1, 5, 2, 2, 1, 1, LEAKY, 1, 0, 0, 0, 0, 0, 0, nullptr, 0,
                                       0, 0);
    std::vector<float> data(75);
    for (int i = 0; i < 75; ++i) data[i] = (float)(i / 25 + 1);
    // workspace_size is in bytes; the extra float covers a rounded-down division and keeps the
    // buffer non-empty at zero.
    std::vector<float> workspace(l.workspace_size / sizeof(float) + 1);
    network_state state{};
    state.input = data.data();
    state.workspace = workspace.data();
    forward_convolutional_layer(l, state);
    free_layer(l);
}
