// Sam layer on the host: the element-wise case of the product layers of src/scale_channels_layer.
#include "layers/sam_layer.h"

#include "layers/layer_common.h"
#include "layers/scale_channels_layer.h"

// Builds the element-wise product layer and hands its resize and passes to the shared
// product-layer routines. The shape checks come before allocate_product_layer, which also installs
// the device passes; the host passes are set here.
layer make_sam_layer(int batch, int index, int w, int h, int c, int out_w, int out_h, int out_c) {
    layer l = make_product_layer(LAYER_SAM, batch, index, w, h, c, out_w, out_h, out_c);
    if (!(l.out_c == l.c)) QX_LAYER_FATAL("[sam] input has %d channels, from layer %d: l.out_c == l.c", c, out_c);
    if (!(l.w == l.out_w && l.h == l.out_h))
        QX_LAYER_FATAL("[sam] input %d x %d, from layer %d x %d: l.w == l.out_w && l.h == l.out_h", w, h, out_w, out_h);
    allocate_product_layer(l);
    l.forward = forward_sam_layer;
    l.backward = backward_sam_layer;
    return l;
}

void resize_sam_layer(layer *l, int w, int h) {
    l->w = w;
    l->h = h;
    // The input and the from layer must have equal shapes, so the new input size is also the
    // output size; the channel count stays as built.
    resize_product_layer(l, w, h);
}

void forward_sam_layer(layer l, network_state state) { forward_product_layer(l, state); }
void backward_sam_layer(layer l, network_state state) { backward_product_layer(l, state); }
void forward_sam_layer_gpu(layer l, network_state state) { forward_product_layer_gpu(l, state); }
void backward_sam_layer_gpu(layer l, network_state state) { backward_product_layer_gpu(l, state); }
