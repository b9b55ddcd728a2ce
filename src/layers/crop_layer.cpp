// Crop layer on the host.
#include "layers/crop_layer.h"

#include <cstdio>

#include "gpu/quil_cuda.h"
#include "layers/layer_common.h"
#include "core/random.h"
#include "core/utils.h"

namespace {

// Shared by construction and resize. Passing it guarantees l.h - l.out_h and l.w - l.out_w are at
// least 0, which keeps the remainders in forward_crop_layer at 1 or more.
void check_crop(const layer &l) {
    if (l.out_h < 1 || l.out_h > l.h)
        QX_LAYER_FATAL("[crop] crop_height = %d must be between 1 and the input height %d", l.out_h, l.h);
    if (l.out_w < 1 || l.out_w > l.w)
        QX_LAYER_FATAL("[crop] crop_width = %d must be between 1 and the input width %d", l.out_w, l.w);
}

}  // namespace

layer make_crop_layer(int batch, int h, int w, int c, int crop_height, int crop_width, int flip, float angle,
                      float saturation, float exposure) {
    std::fprintf(stderr, "Crop Layer: %d x %d -> %d x %d x %d image\n", h, w, crop_height, crop_width, c);
    // Has to come before the scale computation, which divides by h.
    if (batch < 1 || h < 1 || w < 1 || c < 1)
        QX_LAYER_FATAL("Layer before crop layer must output image (got %d x %d x %d, batch %d).", w, h, c, batch);
    layer l{};
    l.type = LAYER_CROP;
    l.batch = batch;
    l.h = h;
    l.w = w;
    l.c = c;
    // Taken from the heights alone and later applied to both sides by resize_crop_layer: a 224
    // crop of height 256 gives 0.875.
    l.scale = static_cast<float>(crop_height) / static_cast<float>(h);
    l.flip = flip;
    l.angle = angle;
    l.saturation = saturation;
    l.exposure = exposure;
    l.out_w = crop_width;
    l.out_h = crop_height;
    l.out_c = c;
    check_crop(l);
    l.inputs = w * h * c;
    l.outputs = l.out_w * l.out_h * l.out_c;
    l.output = xcalloc_t(float, static_cast<std::size_t>(l.outputs) * batch);
    l.forward = forward_crop_layer;
    l.backward = backward_crop_layer;
    if (current_gpu_index >= 0) {
        l.forward_gpu = forward_crop_layer_gpu;
        l.backward_gpu = backward_crop_layer_gpu;
        l.output_gpu = cuda_make_array(l.output, static_cast<std::size_t>(l.outputs) * batch);
        l.rand_gpu = cuda_make_array(nullptr, static_cast<std::size_t>(batch) * 8);
    }
    return l;
}

void resize_crop_layer(layer *l, int w, int h) {
    l->w = w;
    l->h = h;
    // The cast drops the fraction: at scale 0.875 a width of 300 gives 262.5 and becomes 262. A
    // width ratio that differed at construction is not preserved.
    l->out_w = static_cast<int>(l->scale * static_cast<float>(w));
    l->out_h = static_cast<int>(l->scale * static_cast<float>(h));
    // Truncation can bring a side down to 0, for example scale 0.05 on a width of 10, so the
    // limits are checked again before any buffer is sized.
    check_crop(*l);
    l->inputs = w * h * l->c;
    l->outputs = l->out_h * l->out_w * l->out_c;
    l->output =
        static_cast<float *>(xrealloc(l->output, static_cast<std::size_t>(l->outputs) * l->batch * sizeof(float)));
    // Only output_gpu depends on the image size; rand_gpu is sized by batch and stays.
    if (l->output_gpu) {
        cuda_free(l->output_gpu);
        l->output_gpu = cuda_make_array(l->output, static_cast<std::size_t>(l->outputs) * l->batch);
    }
}

// The output stores the batch image after image, so this view shows the first one.
image get_crop_image(layer l) { return image{l.out_w, l.out_h, l.out_c, l.output}; }

void forward_crop_layer(layer l, network_state state) {
    // With the default factors 0 maps to -1, 0.5 to 0 and 1 to 1.
    const float m = l.noadjust ? 1.0f : 2.0f;
    const float t = l.noadjust ? 0.0f : -1.0f;
    int flip = l.flip ? qx_rand() % 2 : 0;
    // The + 1 makes the last offset reachable: 256 cropped to 224 draws 0 to 32. Flip and offsets
    // are drawn once per call, so all images of the batch share them.
    int dh = qx_rand() % (l.h - l.out_h + 1);
    int dw = qx_rand() % (l.w - l.out_w + 1);
    // The draws above have already happened, so the random generator advances outside training
    // too.
    if (!state.train) {
        flip = 0;
        dh = (l.h - l.out_h) / 2;
        dw = (l.w - l.out_w) / 2;
    }
    // Advances once per written value; the loop order batch, channel, row, column is therefore the
    // output's memory layout.
    int count = 0;
    for (int b = 0; b < l.batch; ++b)
        for (int k = 0; k < l.c; ++k)
            for (int i = 0; i < l.out_h; ++i)
                for (int j = 0; j < l.out_w; ++j) {
                    const int row = i + dh;
                    // Mirrored columns run backwards from the right edge: with w 10, out_w 6 and
                    // dw 1, j from 0 to 5 reads columns 8 down to 3, against 1 to 6 unflipped.
                    const int col = flip ? l.w - dw - j - 1 : j + dw;
                    l.output[count++] = state.input[col + l.w * (row + l.h * (k + l.c * b))] * m + t;
                }
}

void backward_crop_layer(layer, network_state) {}
