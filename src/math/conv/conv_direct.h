// Direct convolution for the layers the column-packing multiply serves worst: few input channels (the first
// layers of an image network) and stride 2. Each call copies the input rows a block of output rows needs into
// a zero-bordered buffer, split into stride phases (for stride 2: even and odd columns), so that every tap
// reads contiguous vectors along the output row; registers hold a block of filters x a block of output columns.
//
// Arithmetic: each output element is one chain of fused multiply-adds over k = (channel, ky, kx) in increasing
// order from zero, then the epilogue (scale, bias, leaky/relu in registers, the custom activation on each
// finished row segment): the same chain as the fused multiply over the column matrix, so the same bits on
// every thread count and for the AVX-512 and AVX2 kernels (the plain kernel rounds products and sums apart).
#pragma once

#include "math/gemm_fused.h"

struct DirectConvShape {
    int channels, height, width;  // input planes, NCHW
    int filters, size, stride, pad;
    int out_h, out_w;
    // Floats between the input's channel planes and between the output's (0: height x width and out_h x out_w);
    // others for ConvDirectBands, whose bands may lie in windows of a few rows a plane.
    long in_plane = 0, out_plane = 0;
};
inline long direct_in_plane(const DirectConvShape &s) { return s.in_plane ? s.in_plane : (long)s.height * s.width; }
inline long direct_out_plane(const DirectConvShape &s) { return s.out_plane ? s.out_plane : (long)s.out_h * s.out_w; }

// True when conv_direct takes the shape: stride 1 or 2, no dilation, and sizes whose row buffer stays small.
bool conv_direct_supported(const DirectConvShape &s);

// output (filters planes of out_h x out_w) = weights (filters x channels*size*size, row-major) convolved with
// input, then the epilogue (null: none; its scale and bias are per filter; a kMish one also carries the apply that
// gives the same values, for the kernels without mish of their own). Spread over parallel_threads() threads in blocks
// of output rows, each block first to the thread whose equal share of the rows holds it (on the calling thread when
// called inside a running parallel loop).
// `lanes_weights`, when not null, holds the weights already packed by pack_lanes_weights (conv_direct_lanes.h; a
// layer keeps them from one pass to the next): the filter-lane kernel, where it takes the shape, reads them instead
// of packing its own copy on the calling thread.
void conv_direct(const DirectConvShape &s, const float *weights, const float *input, float *output,
                 const FusedEpilogue *epilogue, const float *lanes_weights = nullptr);

// `images` images (inputs `input_stride` floats apart, outputs `output_stride` apart) in one parallel loop over the
// blocks of output rows of every image, each thread first through its own share of them (a training batch of few
// images a thread: an image per thread left the fast threads idle at the end of the slowest one's image). The
// kernels are those of one image on one thread, so every output has the bits conv_direct gives it.
void conv_direct_images(const DirectConvShape &s, const float *weights, const float *input, long input_stride,
                        float *output, long output_stride, int images, const FusedEpilogue *epilogue);

// A conv_direct call prepared once (kernel, layout and packed weights, a copy of its own) and run a band of output
// rows at a time on the calling thread, for a pass that runs several layers' bands in turn while their rows are in
// cache: every output has the bits conv_direct gives it. The arrays and the epilogue must outlive it.
class ConvDirectBands {
  public:
    ConvDirectBands(const DirectConvShape &s, const float *weights, const float *input, float *output,
                    const FusedEpilogue *epilogue, const float *lanes_weights);
    ~ConvDirectBands();
    ConvDirectBands(const ConvDirectBands &) = delete;
    ConvDirectBands &operator=(const ConvDirectBands &) = delete;
    // Output rows [oy0, oy1).
    void rows(int oy0, int oy1);
    // The same from another input and into another output, row y of channel c at input + c * in_plane + y * width
    // (and likewise for the output): a window of the rows a band reads or writes.
    void rows(int oy0, int oy1, const float *input, long in_plane, float *output, long out_plane);

  private:
    struct State;
    State *state_;  // owned (no <memory> here: the GPU emulation's macros come before some includers' headers)
};

// The threads conv_direct spreads the shape over, called now (small layers stay on the calling thread).
int conv_direct_threads(const DirectConvShape &s);

// True when the filter-lane kernel takes the shape (stride 2, 16-64 filters, a processor with the kernel): the layers
// whose packed weights are worth keeping.
bool conv_direct_lanes_shape(const DirectConvShape &s);

// One output row's work for a kernel family: every filter over columns [x0, x0 + cols) of output row `c`, for
// taps [k0, k1). b points at the row buffer of this output row and column block; tap k reads b + tapoff[k].
struct DirectRows {
    const float *w;  // weights, row stride ldw
    long ldw;
    const float *b;
    const int *tapoff;
    int k0, k1;
    float *c;  // output element (filter 0, this row, x0); filters ldc apart
    long ldc;
    int filters, cols, vectors;  // vectors: the column block's width in vectors (1..3)
    bool load_c;                 // continue the chains held in c
    const FusedEpilogue *epilogue;
};
struct DirectKernelInfo {
    int lanes;  // floats per vector
    void (*rows)(const DirectRows &d);
};
DirectKernelInfo conv_direct_kernel_avx512();
DirectKernelInfo conv_direct_kernel_avx2();
DirectKernelInfo conv_direct_kernel_plain();
