// How the training forward deals the images of a batch that goes an image per thread when there are too few of
// them to keep every thread busy to the end.
#include <algorithm>
#include <limits>

#include "core/parallel.h"
#include "layers/convolutional/convolutional_forward_pieces.h"

namespace {

// A training batch going an image per thread leaves every thread idle from its last image's end to the slowest
// thread's, and this machine's cores run at uneven speeds (others' work preempts some): with fewer than
// kPiecesPerThread images a thread, each image goes as several items.
// - A Winograd layer's (3x3 maps of fewer tiles than its parts take) as shares of its filters, whole blocks of
//   kPieceFilters (its panels' rows): each share transforms its own filters on the call and the image's tiles
//   again, a small part of the multiply. The small detector's 13x13 layers ran 1.05x-1.25x faster in its training
//   step at batch 8 on eight threads of a busy machine (even at times).
// - A plain 1x1 layer's as runs of at least kLeastPieceColumns columns, whole blocks of kPieceColumns: each reads
//   only its own columns of the input. Its 26x26 layers ran 1.05x-1.15x faster in two runs; its 13x13 ones (169
//   columns) even to 1.3x slower in runs of 96 and 73, and in shares of filters (each reading the whole input
//   again) up to 1.2x slower.
// The direct kernels' layers (few channels, stride 2) not so: each share of filters copies the whole image again,
// and they ran up to 1.4x slower. They go instead as bands of output rows of every image in one loop, each thread
// first through its own share of the bands (about its own image), the fast ones then taking bands of the slow
// ones' images: a band reads only its own input rows and the rows above and below it (a row more per band).
constexpr int kPiecesPerThread = 2, kPieceFilters = 16, kPieceColumns = 16, kLeastPieceColumns = 256;

}  // namespace

ImagePieces training_image_pieces(const layer &l, long images, bool winograd) {
    ImagePieces p;
    const int threads = parallel_threads();
    if (threads <= 1 || images >= (long)kPiecesPerThread * threads) return p;
    const bool plain_1x1 = l.size == 1 && l.stride_x == 1 && l.stride_y == 1 && l.dilation == 1 && l.pad == 0 &&
                           l.groups == 1;
    int total, unit;
    long most = std::numeric_limits<int>::max();
    if (plain_1x1) {
        total = l.out_h * l.out_w;
        unit = kPieceColumns;
        most = total / kLeastPieceColumns;
        p.columns = true;
    } else if (winograd) {
        total = l.n / l.groups;
        unit = kPieceFilters;
    } else {
        return p;
    }
    const long wanted = ((long)kPiecesPerThread * threads + images - 1) / images;
    const int blocks = (total + unit - 1) / unit;
    const int count = (int)std::min({wanted, (long)blocks, most});
    if (count <= 1) return ImagePieces{};
    p.size = (blocks + count - 1) / count * unit;
    p.count = (total + p.size - 1) / p.size;
    return p;
}

ConvDispatchShape convolutional_dispatch_shape(const layer &l, bool training) {
    return {l.c,      l.h,   l.w,     l.n,     l.size,  l.stride_x,         l.stride_y, l.dilation,
            l.groups, l.pad, l.out_h, l.out_w, l.batch, parallel_threads(), training,   l.batch_normalize != 0};
}
