// The training forward's items for a batch that goes an image per thread (internal to the convolution's forward).
#pragma once

#include "math/conv/conv_dispatch.h"
#include "quillax/network.h"

// Each image of such a batch as `count` items: shares of `size` filters, or with `columns` runs of `size` output
// columns (the last piece may have fewer). A count of 1: an image an item.
struct ImagePieces {
    int count = 1, size = 0;
    bool columns = false;
};

// The pieces for `images` images of layer l on the threads of the moment; `winograd`: the layer convolves through
// Winograd's transforms an image at a time.
ImagePieces training_image_pieces(const layer &l, long images, bool winograd);
// The layer's shape as the engine's dispatch sees it, on the threads of the moment (inside a parallel loop, those a
// nested loop would use); `training`: a training pass of a layer built for training.
ConvDispatchShape convolutional_dispatch_shape(const layer &l, bool training);
