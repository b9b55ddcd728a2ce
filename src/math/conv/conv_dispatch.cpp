// The CPU convolution engine's choice of kernel and of the batch's walk over the threads, one function per pass:
// each is an ordered list of candidates, the first that takes the shape runs.
#include "math/conv/conv_dispatch.h"

#include "core/cpu_features.h"

#include "math/conv/conv_direct_lanes.h"
#include "math/conv/conv_stride2_staged.h"
#include "math/gemm_fused.h"
#include "math/conv/winograd.h"

namespace {

// Training batches of plain 1x1 layers go an image per thread on maps up to 26x26. On eight threads of a loaded
// machine (medians of five runs of BM_ConvTrainingForward, before and after interleaved, two sessions): the small
// detector's 13x13 and 26x26 layers 1.2x-1.3x and 1.05x-1.1x faster, its heads' 1.5x-1.8x and 1.15x-1.4x; at
// 52x52 even alone and mixed inside the training step, so left image after image with the larger maps.
constexpr int kSmall1x1Map = 26 * 26;
// Fewer images than this per thread leave threads idle at the end of an image per thread (see
// convolutional_forward_pieces.cpp): the direct kernels' layers then go as bands of rows of every image.
constexpr int kPiecesPerThread = 2;
// Groups of less multiply than this (depth-wise layers) go to the threads themselves.
constexpr double kSmallGroupFlops = 4e6;

bool plain_1x1(const ConvDispatchShape &s) {
    return s.size == 1 && s.stride_x == 1 && s.stride_y == 1 && s.dilation == 1 && s.pad == 0;
}

bool winograd_takes(const ConvDispatchShape &s) {
    return s.size == 3 && s.stride_x == 1 && s.stride_y == 1 && s.dilation == 1 && s.pad == 1 && s.groups == 1 &&
           winograd_pays(s.n, s.c, s.h, s.w);
}

bool direct_takes(const ConvDispatchShape &s) {
    return s.dilation == 1 && s.stride_x == s.stride_y && conv_direct_pays(conv_direct_shape(s));
}

bool direct_lanes_take(const ConvDispatchShape &s) {
    return direct_takes(s) && conv_direct_lanes_shape(conv_direct_shape(s));
}

// Measured against the stride-2 panels on the residual detector's 32 -> 64 layer at 104 -> 52: 1.05x-1.1x faster on
// one thread, in the network and alone; its 64 -> 128 one at 52 -> 26 ran 1.05x-1.1x slower in the network (its
// 295 KB of weights packed on every call from memory) and 128 -> 256 at 26 -> 13 1.6x slower, as did the large
// detector's layers of 128 channels and more.
constexpr int kStagedMostChannels = 32, kStagedMostFilters = 64;

bool stride2_staged_take(const ConvDispatchShape &s) {
    return s.stride_x == 2 && s.stride_y == 2 && s.dilation == 1 && s.c / s.groups <= kStagedMostChannels &&
           s.n / s.groups <= kStagedMostFilters && conv_stride2_staged_shape(conv_direct_shape(s));
}

bool stride2_panels_take(const ConvDispatchShape &s) { return s.stride_x == 2 && s.stride_y == 2 && s.dilation == 1; }

// A training batch normalized by its own statistics, or a training 1x1 layer on a small map without batch
// normalization (a detection head), of at least an image per thread: an image per thread, each multiply on one
// thread, rather than every thread woken for each image (except a 1x1 layer's on large maps, whose input all
// threads read in place: 1.3x slower an image per thread on the benchmark detector).
bool images_on_threads(const ConvDispatchShape &s) {
    const bool batch_stats = s.training && s.batch_normalize;
    const bool small_1x1 = plain_1x1(s) && s.out_h * s.out_w <= kSmall1x1Map;
    const bool unnormalized = small_1x1 && s.training && !s.batch_normalize;
    return (batch_stats || unnormalized) && (!plain_1x1(s) || small_1x1) && (long)s.batch * s.groups >= s.threads;
}

// On several threads with AVX2, each image spread over them, stride-2 3x3 layers of up to kAvx2LanesMostFilters
// filters take the filter-lane kernel, a map of few rows in items of a group of filters each, its weights kept
// packed. Eight threads, fastest of 200 calls against the panels: 64 -> 128 on 52 -> 26 0.65x-0.72x, on 64 -> 32
// 0.68x; 128 -> 256 on 26 -> 13 0.63x, on 32 -> 16 0.73x; the large detector's mish layers (fastest of 30) 128 ->
// 256 on 128 -> 64 0.84x, 64 -> 128 on 256 -> 128 0.97x, 256 -> 512 on 64 -> 32 level (0.97x), 512 -> 1024 on 32 ->
// 16 1.35x slower, which keeps the layers of more than 256 filters on the panels. On one thread the panels stay as
// fast or faster from 128 filters up (1.0x-1.1x).
bool avx2_lanes_threads_take(const ConvDispatchShape &s) {
    constexpr int kFewestColumns = 13;
    const DirectConvShape d = conv_direct_shape(s);
    return gemm_fused_kernel() == FusedKernel::kAvx2 && s.threads > 1 && !images_on_threads(s) && s.groups == 1 &&
           s.dilation == 1 && s.stride_x == s.stride_y && d.size == 3 && d.out_w >= kFewestColumns &&
           conv_direct_supported(d) && conv_direct_lanes_shape(d);
}

bool winograd_parts_take(const ConvDispatchShape &s) {
    return images_on_threads(s) && s.training && s.batch_normalize && s.threads > 1 && winograd_takes(s) &&
           winograd_image_parts_pay(s.h, s.w);
}

bool direct_rows_take(const ConvDispatchShape &s) {
    return images_on_threads(s) && direct_takes(s) && s.threads > 1 && s.groups == 1 &&
           (long)s.batch < (long)kPiecesPerThread * s.threads;
}

bool small_groups_take(const ConvDispatchShape &s) {
    const long nweights = (long)(s.c / s.groups) * s.n * s.size * s.size;
    const double group_flops = 2.0 * (double)nweights / s.groups * s.out_h * s.out_w;
    return s.groups > 1 && group_flops < kSmallGroupFlops;
}

// The input gradient of a 3x3 stride-1 pad-1 layer is the same convolution of its delta with the filters flipped:
// Winograd's transforms compute it faster than the multiply and col2im where they pay with prepared filters.
bool input_winograd_takes(const ConvDispatchShape &s) {
    return s.size == 3 && s.stride_x == 1 && s.stride_y == 1 && s.dilation == 1 && s.pad == 1 && s.groups == 1 &&
           s.out_w == s.w && s.out_h == s.h && winograd_prepared_pays(s.c, s.n, s.h, s.w);
}

// Measured against the multiply and col2im at batch 8 (bench_conv_input_gradient_stride2): faster for 16 and 32
// channels of 32 filters on 104-column output rows; slower for 64 filters (the multiply's register blocks reuse
// more, and col2im's share shrinks) and on rows of 52 columns or fewer (a row's parity fills its last vector only
// partly). Its AVX2 tiles (8 pixels a vector), the layer's backward with batch normalization against the multiply
// and col2im, median of 6 alternating runs: 16 -> 32 on 208 -> 104 1.2x faster on one thread and eight, 32 -> 32
// 1.2x and 1.15x, 16 -> 16 1.45x on one thread, 16 and 32 channels on 128 -> 64 1.1x-1.2x. With 8 pixels a vector
// a narrow row's parity wastes little of its last one, and the AVX2 tiles win on narrower rows too: 16 -> 32 on
// 104 -> 52 1.15x faster on one thread and 1.2x on eight, 32 -> 32 1.15x and 1.2x, 16 -> 16 1.3x; 32 -> 32 on
// 64 -> 32 1.15x; on 52 -> 26 8 -> 16 1.25x, 16 -> 32 1.08x, 32 -> 32 1.08x on eight threads; on 26 -> 13 16 -> 32
// and 32 -> 32 1.1x (eight threads even). 64 filters stay on the multiply there too (32 -> 64 on 104 -> 52 even).
bool input_gathered_takes(const ConvDispatchShape &s) {
    constexpr int kAvx512FewestColumns = 64;
    const int cg = s.c / s.groups;
    const bool shape = s.size == 3 && s.stride_x == 2 && s.stride_y == 2 && s.pad == 1 && s.dilation == 1 &&
                       cg % kGatheredChannelBlock == 0 && cg <= 32 && s.n / s.groups <= 32;
    if (!shape) return false;
    if (gemm_fused_kernel() == FusedKernel::kAvx2) return true;
    return cpu_has_avx512() && gemm_fused_kernel() == FusedKernel::kAvx512 && s.out_w >= kAvx512FewestColumns;
}

// A plain 1x1 layer's multiply reads its input in place, with nothing to pack: it measured faster there.
// On AVX2 (4 filters by 3 taps in registers), measured against the packed multiply at batch 8, best of three
// alternating runs on one and eight threads: 1.15x-1.3x faster for 16-32 channels into 16-32 filters on 104-208
// columns at stride 1 and 2, even to 1.1x faster on 3-channel input layers of 416 columns; even on 52 columns,
// 2x slower on 26; slower with 64 filters (1.1x at 32 -> 64 stride 2, 1.25x at 64 -> 64 on 52 columns, 2x at
// 64 -> 128 stride 2), where the multiply's panels pay for their packing.
bool weight_direct_takes(const ConvDispatchShape &s) {
    constexpr int kAvx2MostChannels = 32, kAvx2FewestColumns = 96;
    const bool plain_1x1 = s.size == 1 && s.stride_x == 1 && s.pad == 0;
    if (s.groups != 1 || s.dilation != 1 || s.stride_x != s.stride_y || plain_1x1) return false;
    if (cpu_has_avx512()) return s.size * s.size * s.c <= kWeightGradientDirectTaps;
    return cpu_has_fma_avx2() && s.c <= kAvx2MostChannels && s.n <= kAvx2MostChannels &&
           s.out_w >= kAvx2FewestColumns;
}

// Measured against the multiply at batch 8 (bench_conv_weight_gradient_lanes): 1.2x-1.45x faster from 52 to 208
// columns; at 26 columns faster for 64 filters, slower for 128 (from 13 down the multiply wins).
bool weight_lanes_take(const ConvDispatchShape &s) {
    return s.groups == 1 && s.size == 3 && s.pad == 1 && s.dilation == 1 && s.stride_x == s.stride_y &&
           (s.stride_x == 1 || s.stride_x == 2) && s.n % 16 == 0 && s.n <= 64 && s.c <= 64 && s.out_w >= 26 &&
           cpu_has_avx512();
}

// Measured against the packed multiply on the benchmark detector's layers at batch 8: 1.1x-1.4x faster on one and
// eight threads for 128-256 channels into as many filters or fewer on 13x13 and 26x26 maps, slower on 52x52 maps.
// Up to twice as many filters as channels (128 into 256 at 13x13): 1.15x-1.25x faster on one thread, where the
// packed multiply sums its images into partial gradients of their own; 64 into 128 at 26x26 (the residual
// detector's blocks), with the channels in vector lanes: 1.8x-2.2x faster on one thread, 1.65x-1.75x on eight.
// With the AVX2 kernels (no AVX-512), on one thread, it pays more widely: against the packed multiply at batch 8
// (best of 6-8 alternating runs of the backward with batch normalization), 64 channels into 64 filters 1.3x-1.4x
// faster on 52x52 (batch 16 too) and 1.25x on 26x26 and 104x104, 64 into 128 and 128 into 128 on 52x52 1.25x,
// 128 into 64 on 26x26 1.3x; even for 64 into 64 on 13x13 and 32 into 32 on 26x26; 1.1x for 32 channels on
// 52x52, where eight threads ran 1.2x slower. Since its transforms run in vector loops over groups of block rows,
// it takes 64 channels and filters or more on maps from 13x13 on every thread count (so that one thread and
// several give the same bits; median of 4-12 alternating runs of the backward against the rule before, which took
// them on one thread from 26x26): on one thread 64 into 64 on 13x13 0.81x of the time; on eight threads 64 into 64
// 0.91x-0.92x on 13x13, 0.95x-0.98x on 26x26, 0.81x on 40x40, 0.88x on 52x52 (batch 16: 0.97x-0.98x; on two and
// four threads 0.79x-0.82x), level on 104x104 and 208x208; 128 into 64 on 26x26 0.87x; 64 into 128 and 128 into
// 128 on 52x52 0.89x and 0.87x, on 104x104 0.91x and 0.89x. Layers of 32 channels measured 0.86x-0.97x on one
// thread (13x13 to 52x52) but 1.1x-1.18x slower on eight, and keep the multiply. (Layers of 32 channels or fewer
// on rows of 96 columns or more take the direct kernel first: it beat this one there.)
bool weight_winograd_takes(const ConvDispatchShape &s) {
    constexpr long kLargestMap = 26 * 26;
    constexpr int kFewest = 128, kFewestChannels = 64, kAvx2Fewest = 64;
    constexpr long kAvx2SmallestMap = 13 * 13;
    const bool winograd_shape = s.size == 3 && s.stride_x == 1 && s.stride_y == 1 && s.dilation == 1 &&
                                s.pad == 1 && s.groups == 1 && s.out_w == s.w && s.out_h == s.h;
    if (!winograd_shape) return false;
    const long map = (long)s.h * s.w;
    const bool channels = s.c >= s.n || (s.c >= kFewestChannels && 2L * s.c >= s.n);
    if (map <= kLargestMap && s.n >= kFewest && channels) return true;
    return gemm_fused_kernel() == FusedKernel::kAvx2 && map >= kAvx2SmallestMap && s.c >= kAvx2Fewest &&
           s.n >= kAvx2Fewest;
}

bool always(const ConvDispatchShape &) { return true; }

template <typename Choice>
struct Candidate {
    Choice choice;
    bool (*takes)(const ConvDispatchShape &);
};

template <typename Choice, std::size_t N>
Choice first_taking(const Candidate<Choice> (&candidates)[N], const ConvDispatchShape &s) {
    for (const Candidate<Choice> &c : candidates)
        if (c.takes(s)) return c.choice;
    return candidates[N - 1].choice;
}

}  // namespace

bool conv_direct_pays(const DirectConvShape &s) {
    if (!conv_direct_supported(s)) return false;
    // Few channels: stride 2 (1.3x-1.4x faster than packed columns on the 3-channel input layers at 416) and few
    // filters (1.2x at 8); at stride 1 from 16 filters up the fused multiply's full tiles win (even at 16, 1.4x
    // at 32 on one thread, 1.1x-1.25x on eight: the 3-channel input layer at 512).
    if (s.channels <= 4) return s.stride == 2 || s.filters < 16;
    // Many channels: wide rows only (measured 1.15x-1.35x faster from 104 to 256 output columns, slower from
    // 64 down, where the fused multiply's tiles span several rows and the direct blocks waste lanes), and no more
    // filters than the filter-lane kernel takes: beyond them the column-lane kernels ran slower than the fused
    // multiply with mish in its tiles.
    if (s.filters > kLanesMostFilters) return false;
    // With AVX2 the filter-lane kernel (no column matrix, no lanes of a row's last vector wasted) beat the stride-2
    // panels on narrower rows too, on one thread (thread time, the two builds alternated): 32 -> 64 on 104 -> 52
    // 0.90x-0.95x, 64 -> 64 on 52 -> 26 0.88x and on 26 -> 13 0.87x-0.93x; 128 and 256 filters, which the kernel
    // does not take, ran 1.02x-1.18x slower on it.
    constexpr int kAvx2FewestColumns = 13;
    const bool avx2_lanes = gemm_fused_kernel() == FusedKernel::kAvx2 && s.filters >= kLanesWidth;
    return s.stride == 2 && s.size == 3 && s.out_w >= (avx2_lanes ? kAvx2FewestColumns : 96);
}

DirectConvShape conv_direct_shape(const ConvDispatchShape &s) {
    return {s.c / s.groups, s.h, s.w, s.n / s.groups, s.size, s.stride_x, s.pad, s.out_h, s.out_w};
}

// One image of one group, inference and training forward:
//   shape                                         kernel            why
//   3x3 stride 1 pad 1, one group, winograd_pays  kWinograd         1.2x-3.3x fewer multiplies than columns
//   1x1 stride 1 no pad                           kInPlace1x1       the input is already the column matrix
//   direct_pays, filter-lane kernel takes it      kDirectLanes      stride 2, 16-64 filters: image read in place
//   direct_pays (few channels, wide stride 2)     kDirect           no column matrix for a shallow product
//   3x3 stride 2, 65-256 filters, 13 columns or   kDirectLanes      no column matrix; few rows in items of a
//     more, AVX2, an image over several threads                       group of filters each
//   3x3 stride 2, 8-32 channels in blocks of 8,   kStride2Staged    each input row staged once, no nine-fold
//     at most 64 filters, AVX-512                                     gather of a column matrix
//   stride 2 both ways, no dilation               kStride2Panels    columns gathered straight into the panels
//   the rest (dilated, odd strides, ...)          kImageColumns     columns packed from the image as the multiply goes
ConvKernel conv_forward_kernel(const ConvDispatchShape &s) {
    static constexpr Candidate<ConvKernel> kCandidates[] = {
        {ConvKernel::kWinograd, winograd_takes},        {ConvKernel::kInPlace1x1, plain_1x1},
        {ConvKernel::kDirectLanes, direct_lanes_take},  {ConvKernel::kDirect, direct_takes},
        {ConvKernel::kDirectLanes, avx2_lanes_threads_take},
        {ConvKernel::kStride2Staged, stride2_staged_take}, {ConvKernel::kStride2Panels, stride2_panels_take},
        {ConvKernel::kImageColumns, always},
    };
    return first_taking(kCandidates, s);
}

// The batch over the threads, inference and training forward:
//   shape                                               walk              why
//   images on threads, batch statistics, Winograd with  kWinogradParts    no thread idle at the end of its image
//     parts that pay, several threads
//   images on threads, direct kernel, one group, fewer  kDirectRows       a share of filters would copy the
//     than 2 images a thread, several threads                             image again; bands of rows do not
//   images on threads (see images_on_threads)           kImagesOnThreads  each multiply on one thread
//   several groups of little multiply each              kGroupsOnThreads  each group too small to split
//   the rest (inference, large 1x1 maps, ...)            kEachImage        each multiply on every thread
ConvBatchWalk conv_forward_walk(const ConvDispatchShape &s) {
    static constexpr Candidate<ConvBatchWalk> kCandidates[] = {
        {ConvBatchWalk::kWinogradParts, winograd_parts_take}, {ConvBatchWalk::kDirectRows, direct_rows_take},
        {ConvBatchWalk::kImagesOnThreads, images_on_threads}, {ConvBatchWalk::kGroupsOnThreads, small_groups_take},
        {ConvBatchWalk::kEachImage, always},
    };
    return first_taking(kCandidates, s);
}

// The input gradient:
//   shape                                               kernel            why
//   3x3 stride 1 pad 1, same size, one group,           kWinograd         the same convolution of the delta
//     winograd_prepared_pays (channels as filters)
//   1x1 stride 1 no pad                                 kInPlace1x1       no columns to scatter back
//   3x3 stride 2 pad 1, 8-32 channels in blocks of 8,   kStride2Gathered  faster than multiply and col2im
//     at most 32 filters; AVX-512 64 columns or more,
//     AVX2 any
//   the rest                                            kColumns          multiply, then col2im
ConvInputKernel conv_input_gradient_kernel(const ConvDispatchShape &s) {
    static constexpr Candidate<ConvInputKernel> kCandidates[] = {
        {ConvInputKernel::kWinograd, input_winograd_takes},
        {ConvInputKernel::kInPlace1x1, plain_1x1},
        {ConvInputKernel::kStride2Gathered, input_gathered_takes},
        {ConvInputKernel::kColumns, always},
    };
    return first_taking(kCandidates, s);
}

// The weight gradient, summed over the batch:
//   shape                                               kernel      why
//   one group, no dilation, equal strides, not a plain  kDirect     every tap's sums in registers
//     1x1; AVX-512: at most 48 taps; AVX2: at most 32
//     channels and filters, 96 columns or more
//   3x3 pad 1, stride 1 or 2, 16-64 filters in whole    kLanes      1.2x-1.45x faster from 52 to 208 columns
//     vectors, at most 64 channels, 26 columns or more
//   3x3 stride 1 pad 1 on maps up to 26x26, at least    kWinograd   1.1x-2.2x faster than the packed multiply
//     128 filters, no more than twice the channels
//     (at least 64); AVX2, one thread: 64 channels and
//     filters or more on maps of 26x26 or more
//   the rest                                            kColumns    the fused multiply over the column matrix
ConvWeightKernel conv_weight_gradient_kernel(const ConvDispatchShape &s) {
    static constexpr Candidate<ConvWeightKernel> kCandidates[] = {
        {ConvWeightKernel::kDirect, weight_direct_takes},     {ConvWeightKernel::kLanes, weight_lanes_take},
        {ConvWeightKernel::kWinograd, weight_winograd_takes}, {ConvWeightKernel::kColumns, always},
    };
    return first_taking(kCandidates, s);
}

const char *conv_weight_kernel_name(ConvWeightKernel k) {
    switch (k) {
        case ConvWeightKernel::kDirect: return "direct";
        case ConvWeightKernel::kLanes: return "filter lanes";
        case ConvWeightKernel::kWinograd: return "winograd";
        case ConvWeightKernel::kColumns: return "columns";
    }
    return "?";
}

const char *conv_kernel_name(ConvKernel k) {
    switch (k) {
        case ConvKernel::kWinograd: return "winograd";
        case ConvKernel::kInPlace1x1: return "in-place 1x1";
        case ConvKernel::kDirectLanes: return "direct filter lanes";
        case ConvKernel::kDirect: return "direct";
        case ConvKernel::kStride2Staged: return "stride-2 staged rows";
        case ConvKernel::kStride2Panels: return "stride-2 panels";
        case ConvKernel::kImageColumns: return "image columns";
    }
    return "?";
}

const char *conv_batch_walk_name(ConvBatchWalk w) {
    switch (w) {
        case ConvBatchWalk::kWinogradParts: return "winograd parts";
        case ConvBatchWalk::kDirectRows: return "direct rows";
        case ConvBatchWalk::kImagesOnThreads: return "images on threads";
        case ConvBatchWalk::kGroupsOnThreads: return "groups on threads";
        case ConvBatchWalk::kEachImage: return "each image";
    }
    return "?";
}
