// The training forward's items for a batch that goes an image per thread (internal to the convolution's forward).
#pragma once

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
// True when `images` images of a layer on the direct convolution go as blocks of output rows of every image in one
// loop (conv_direct_images) rather than an image per thread.
bool training_direct_rows(const layer &l, long images);
