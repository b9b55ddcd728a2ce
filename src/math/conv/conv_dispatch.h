// The CPU convolution engine's choice of kernel, made in one place from a layer's shape and the thread count.
//
// The engine (src/math/conv; notes on each kernel and its measurements in docs/cpu-kernels.md):
//   winograd*          F(4x4,3x3) for deep 3x3 stride-1 layers: transforms, products on the fused multiply, parts
//   conv_direct*       the direct convolution for few input channels and stride 2 (column and filter lanes)
//   conv_stride2*      stride-2 columns, panels and packed weights for the layers left to the fused multiply, and
//                      the 3x3 stride-2 kernel over input rows staged channels-last (conv_stride2_staged)
//   conv_columns       the column matrix packed straight from the image as the fused multiply walks it
//   panel_rows         rows of a panel copied a vector at a time
//   weight_transform_impl.h  the filter transforms shared by Winograd's forward and gradients
//   conv_dispatch      this choice
// The fused multiply itself (math/gemm_fused*) serves the connected layers as well and stays in math.
#pragma once

#include "math/conv/conv_direct.h"

// A convolutional layer's shape as the choice sees it (one group's channels and filters are c / groups and
// n / groups). `training`: a training pass of a layer built for training; `batch_normalize`: the layer normalizes.
struct ConvDispatchShape {
    int c, h, w, n, size, stride_x, stride_y, dilation, groups, pad, out_h, out_w, batch, threads;
    bool training, batch_normalize;
};

// The kernel that convolves one image of one group, in inference and in the training forward alike.
enum class ConvKernel {
    kWinograd,       // F(4x4,3x3) transforms around the fused multiply
    kInPlace1x1,     // the fused multiply over the input as it lies
    kDirectLanes,    // the direct convolution on its filter-lane kernel
    kDirect,         // the direct convolution on its column-lane or packed stride-2 kernels
    kStride2Staged,  // 3x3 stride 2: input rows staged channels-last once, filters in vector lanes
    kStride2Panels,  // the fused multiply over stride-2 columns gathered straight into its panels
    kImageColumns,   // the fused multiply over columns packed from the image as it goes
};

// How the forward deals a batch to the threads.
enum class ConvBatchWalk {
    kWinogradParts,    // every image's Winograd parts in one loop over the filters prepared once
    kDirectRows,       // bands of output rows of every image in one loop
    kImagesOnThreads,  // an image (or a piece of one: shares of filters, runs of columns) per thread
    kGroupsOnThreads,  // many small groups: the groups go to the threads
    kEachImage,        // image after image, each multiply spread over the threads
};

// The kernel of the input gradient (the delta times the transposed weights, back onto the input's pixels).
enum class ConvInputKernel {
    kWinograd,          // 3x3 stride 1 pad 1, same size: itself such a convolution, through Winograd's transforms
    kInPlace1x1,        // 1x1 stride 1: the column gradient is the input gradient itself
    kStride2Gathered,   // 3x3 stride 2, few channels and filters, wide rows: gathered pixel by pixel
    kColumns,           // the rest: the multiply into columns, then col2im (in bands of rows where they pay)
};

// The channels the gathered stride-2 input gradient takes at a time (a layer's channels per group a multiple).
constexpr int kGatheredChannelBlock = 8;

// The kernel that sums the weight gradient over the batch.
enum class ConvWeightKernel {
    kDirect,    // few taps, or few channels and filters on wide rows: every tap's sums in registers
    kLanes,     // 3x3, 16-64 filters in whole vectors: sums in registers of filter lanes
    kWinograd,  // deep 3x3 stride-1 layers on small maps: products of the transformed delta and input
    kColumns,   // the rest: the fused multiply over each image's column matrix (or runs of slices)
};
// The most taps (channels x size x size) the direct weight gradient takes.
constexpr int kWeightGradientDirectTaps = 48;

// The shapes the direct convolution runs faster than the fused multiply over packed columns.
bool conv_direct_pays(const DirectConvShape &s);
// The direct convolution's view of one group of the layer.
DirectConvShape conv_direct_shape(const ConvDispatchShape &s);

ConvKernel conv_forward_kernel(const ConvDispatchShape &s);
ConvBatchWalk conv_forward_walk(const ConvDispatchShape &s);
ConvInputKernel conv_input_gradient_kernel(const ConvDispatchShape &s);
ConvWeightKernel conv_weight_gradient_kernel(const ConvDispatchShape &s);

// The names of the choices, for test and benchmark messages.
const char *conv_kernel_name(ConvKernel k);
const char *conv_batch_walk_name(ConvBatchWalk w);
const char *conv_weight_kernel_name(ConvWeightKernel k);
