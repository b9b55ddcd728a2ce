// The convolution engine's dispatch: for a table of shapes (the benchmark detectors' layers and the edge cases) the
// kernel and the batch walk each pass chooses, as the layer chose them before the choice had one home.
#include <gtest/gtest.h>

#include <initializer_list>

#include "core/cpu_features.h"
#include "math/conv/conv_direct_lanes.h"
#include "math/conv/conv_dispatch.h"
#include "math/gemm_fused.h"

namespace {
namespace qxt_math_conv_test_conv_dispatch {

// The layers below fill these fields by position, so the order is part of every entry: {64, 26,
// 26, 64, 3, 1, 2, 1, 2} is 64 channels of 26x26 into 64 filters, size 3, stride 1, dilation 2,
// one group, pad 2. Swapping two fields still compiles, since all are int, and silently describes
// another layer.
struct Layer {
    int c, h, w, n, size, stride, dilation, groups, pad;
};

// A dilated filter covers dilation * (size - 1) + 1 inputs, and the integer division drops a last
// step that does not fit. For 416 inputs, size 3, stride 2, pad 1: (416 + 2 - 2 - 1) / 2 + 1 = 207
// + 1 = 208. With dilation 2 and pad 2 at stride 1, 26 inputs stay 26.
int out_size(int in, const Layer &l) { return (in + 2 * l.pad - l.dilation * (l.size - 1) - 1) / l.stride + 1; }

// Derives the output height and width from the layer, so a table row cannot state a size that
// disagrees with its input. The list is positional and must follow the order ConvDispatchShape
// expects; the layer's single stride is passed twice. batch_normalize defaults to true, and the
// batch walk table is the one that sets it.
ConvDispatchShape shape(const Layer &l, int batch, int threads, bool training, bool batch_normalize = true) {
    return {l.c,      l.h,   l.w,              l.n,              l.size, l.stride, l.stride, l.dilation,
            l.groups, l.pad, out_size(l.h, l), out_size(l.w, l), batch,  threads,  training, batch_normalize};
}

// The filter-lane kernel needs a processor with it; elsewhere its shapes go to the other direct kernels.
ConvKernel lanes_or_direct() {
    // The presence of the span routine is the test, the same one that decides whether the
    // filter-lane tests run or skip. It is asked at run time, so the expected kernel follows the
    // processor the test runs on.
    return conv_direct_lanes_routines().span ? ConvKernel::kDirectLanes : ConvKernel::kDirect;
}

// The staged stride-2 kernel needs AVX-512 (with the filter-lane finish); elsewhere its shapes take the panels.
ConvKernel staged_or_panels() {
    // Both conditions are needed: the AVX-512 multiply family has to be the one in use and the
    // filter-lane routines have to offer finish. If either is absent the expectation is the
    // panels.
    return gemm_fused_kernel() == FusedKernel::kAvx512 && conv_direct_lanes_routines().finish
               ? ConvKernel::kStride2Staged
               : ConvKernel::kStride2Panels;
}

// With AVX2 the filter-lane kernel takes stride-2 rows of 13 columns or more too; elsewhere `other` does.
ConvKernel avx2_lanes_or(ConvKernel other) {
    // The test is on the multiply family in use, not on what the processor could do. With the
    // AVX-512 family this returns `other` even though a span routine may be there, so callers pass
    // the kernel expected on AVX-512 and on the plain family as `other`.
    return gemm_fused_kernel() == FusedKernel::kAvx2 && conv_direct_lanes_routines().span ? ConvKernel::kDirectLanes
                                                                                          : other;
}

// Several tables share these layers, so changing a number here moves expectations in more than one
// test; this one serves the forward, input-gradient and weight-gradient tables. Its filter has 3 *
// 3 * 3 = 27 taps.
const Layer kInput416{3, 416, 416, 32, 3, 1, 1, 1, 1};
const Layer kInput416Stride2{3, 416, 416, 16, 3, 2, 1, 1, 1};
const Layer kWide16Stride2{16, 208, 208, 32, 3, 2, 1, 1, 1};
// The tile counts quoted in the tables are of 4x4 outputs, rounded up on each side: 26x26 gives 7
// * 7 = 49 tiles, 13x13 gives 4 * 4 = 16, and 8x8 gives 2 * 2 = 4. The deep layers and kTiny8x8
// thus stand on different sides of the tile limits.
const Layer kDeep26{128, 26, 26, 256, 3, 1, 1, 1, 1};
const Layer kDeep13{256, 13, 13, 512, 3, 1, 1, 1, 1};
const Layer kResidual26{64, 26, 26, 128, 3, 1, 1, 1, 1};
// Neither side is a multiple of 4, so the last tiles are partly filled (5 * 5 tiles for 17x19),
// and 40 filters are two and a half vectors of 16. The first matters to the Winograd choices, the
// second to the weight-gradient one.
const Layer kOdd17x19{16, 17, 19, 40, 3, 1, 1, 1, 1};
const Layer kTiny8x8{16, 8, 8, 16, 3, 1, 1, 1, 1};
const Layer kPlain1x1Small{256, 13, 13, 128, 1, 1, 1, 1, 0};
const Layer kPlain1x1Large{64, 52, 52, 128, 1, 1, 1, 1, 0};
const Layer kStride2Narrow{64, 52, 52, 128, 3, 2, 1, 1, 1};
const Layer kStride2Staged32{32, 104, 104, 64, 3, 2, 1, 1, 1};
// Differs from kStride2Staged32 in its channels alone: 12 is one block of 8 and 4 over, where 32
// is four whole blocks. That is what moves it from the staged kernel to the panels on AVX-512.
const Layer kStride2Odd12{12, 104, 104, 64, 3, 2, 1, 1, 1};
const Layer kStride2Many32{32, 104, 104, 80, 3, 2, 1, 1, 1};
// This layer and the next lie on the two sides of the 13-column limit of the AVX2 filter lanes: 26
// inputs give 25 / 2 + 1 = 13 output columns, 13 inputs give 12 / 2 + 1 = 7.
const Layer kStride2To13{64, 26, 26, 64, 3, 2, 1, 1, 1};
const Layer kStride2To7{64, 13, 13, 64, 3, 2, 1, 1, 1};
const Layer kStride2Wide128{128, 208, 208, 128, 3, 2, 1, 1, 1};
const Layer k1x1Stride2{64, 26, 26, 128, 1, 2, 1, 1, 0};
const Layer kDilated{64, 26, 26, 64, 3, 1, 2, 1, 2};
const Layer kDepthwise{32, 26, 26, 32, 3, 1, 1, 32, 1};
const Layer kGroupedDeep{128, 26, 26, 128, 3, 1, 1, 2, 1};
const Layer k5x5{32, 20, 20, 32, 5, 1, 1, 1, 2};
const Layer kFewFilters{3, 64, 64, 8, 3, 1, 1, 1, 1};
// The layers from here on probe the limits of the AVX2 Winograd weight gradient. kThin52 and
// kHalved52 keep this 52x52 map and lower the channels and filters, or the filters alone;
// kNarrow12x13 is kNarrow13 with one row less.
const Layer kResidual52{64, 52, 52, 64, 3, 1, 1, 1, 1};
const Layer kNarrow13{64, 13, 13, 64, 3, 1, 1, 1, 1};
const Layer kThin52{32, 52, 52, 32, 3, 1, 1, 1, 1};
const Layer kResidual104{64, 104, 104, 64, 3, 1, 1, 1, 1};
const Layer kSquare26{64, 26, 26, 64, 3, 1, 1, 1, 1};
const Layer kNarrow12x13{64, 12, 13, 64, 3, 1, 1, 1, 1};
const Layer kHalved52{64, 52, 52, 32, 3, 1, 1, 1, 1};

// Fixes the kernel chosen for one image's forward pass at batch 8. A row's expectation has to hold
// for inference and training alike, so a shape whose answer depends on the mode belongs in the
// next test instead.
TEST(ConvDispatch, ForwardKernelPerShape) {
    struct Row {
        const char *what;
        Layer l;
        int threads;
        ConvKernel want;
    };
    const ConvKernel lanes = lanes_or_direct();
    // The shapes of 80 and 128 filters at stride 2 are listed with one thread on purpose: with
    // AVX2 and 8 threads, inference may take the filter lanes where a training batch takes the
    // panels, and one row cannot expect both. Rows of up to 64 filters can use 8 threads.
    const Row rows[] = {
        {"3-channel input layer, stride 1, 32 filters", kInput416, 8, ConvKernel::kImageColumns},
        {"3-channel input layer, stride 2, 16 filters on 8 threads", kInput416Stride2, 8, lanes},
        {"3-channel input layer, stride 2, 16 filters on 1 thread", kInput416Stride2, 1, lanes},
        {"16 channels, stride 2, 104 columns, 32 filters", kWide16Stride2, 8, lanes},
        {"deep 3x3 on 26x26", kDeep26, 8, ConvKernel::kWinograd},
        {"deep 3x3 on 13x13 (16 tiles)", kDeep13, 1, ConvKernel::kWinograd},
        {"3x3 on odd 17x19", kOdd17x19, 8, ConvKernel::kWinograd},
        {"3x3 on 8x8 (too few tiles)", kTiny8x8, 8, ConvKernel::kImageColumns},
        {"1x1 on 13x13", kPlain1x1Small, 8, ConvKernel::kInPlace1x1},
        {"1x1 on 52x52", kPlain1x1Large, 1, ConvKernel::kInPlace1x1},
        {"stride 2, 26 columns", kStride2Narrow, 1, ConvKernel::kStride2Panels},
        {"stride 2, 32 channels into 64 filters, 52 columns, 1 thread", kStride2Staged32, 1,
         avx2_lanes_or(staged_or_panels())},
        {"stride 2, 32 channels into 64 filters, 52 columns, 8 threads", kStride2Staged32, 8,
         avx2_lanes_or(staged_or_panels())},
        {"stride 2, 12 channels (not in blocks of 8)", kStride2Odd12, 8, avx2_lanes_or(ConvKernel::kStride2Panels)},
        {"stride 2, 64 filters, 13 columns", kStride2To13, 8, avx2_lanes_or(ConvKernel::kStride2Panels)},
        {"stride 2, 64 filters, 7 columns", kStride2To7, 8, ConvKernel::kStride2Panels},
        {"stride 2, 32 channels into 80 filters", kStride2Many32, 1, ConvKernel::kStride2Panels},
        {"stride 2, 104 columns, 128 filters (beyond the filter lanes)", kStride2Wide128, 1,
         ConvKernel::kStride2Panels},
        {"1x1 stride 2", k1x1Stride2, 8, ConvKernel::kStride2Panels},
        {"dilated 3x3", kDilated, 8, ConvKernel::kImageColumns},
        {"depth-wise 3x3 (a channel a group)", kDepthwise, 8, ConvKernel::kDirect},
        {"two groups of a deep 3x3", kGroupedDeep, 8, ConvKernel::kImageColumns},
        {"5x5", k5x5, 8, ConvKernel::kImageColumns},
        {"3 channels, 8 filters, stride 1", kFewFilters, 8, ConvKernel::kDirect},
    };
    for (const Row &r : rows) {
        // The same kernel in inference and in the training forward.
        for (bool training : {false, true}) {
            const ConvKernel got = conv_forward_kernel(shape(r.l, 8, r.threads, training));
            EXPECT_EQ(got, r.want) << r.what << (training ? " (training)" : " (inference)") << ": chose "
                                   << conv_kernel_name(got) << ", wanted " << conv_kernel_name(r.want);
        }
    }
}

// Stride-2 layers of 65-256 filters: the filter lanes with AVX2 where each image is spread over several threads
// (inference), the panels on one thread and where each image goes to a thread of its own (a training batch).
TEST(ConvDispatch, ForwardKernelOfManyFiltersOnThreads) {
    // 256 filters at 13 columns is the last size the filter lanes take in both respects. 512
    // filters at 7 columns is outside both limits, so its row expects the panels on every
    // processor.
    const Layer kStride2To13Of256{128, 26, 26, 256, 3, 2, 1, 1, 1};
    const Layer kStride2To7Of512{256, 13, 13, 512, 3, 2, 1, 1, 1};
    struct Row {
        const char *what;
        Layer l;
        int threads;
        bool training;
        ConvKernel want;
    };
    // Serves both as a plain expectation and as the fallback given to avx2_lanes_or, so outside
    // the AVX2 family every row of this table expects the panels.
    const ConvKernel panels = ConvKernel::kStride2Panels;
    const Row rows[] = {
        {"128 filters, 26 columns, 8 threads", kStride2Narrow, 8, false, avx2_lanes_or(panels)},
        {"80 filters, 52 columns, 8 threads", kStride2Many32, 8, false, avx2_lanes_or(panels)},
        {"128 filters, 104 columns, 8 threads", kStride2Wide128, 8, false, avx2_lanes_or(panels)},
        {"128 filters, 26 columns, 1 thread", kStride2Narrow, 1, false, panels},
        {"128 filters, a training batch of an image a thread", kStride2Narrow, 8, true, panels},
        {"256 filters, 8 threads", kStride2To13Of256, 8, false, avx2_lanes_or(panels)},
        {"512 filters, 8 threads", kStride2To7Of512, 8, false, panels},
    };
    for (const Row &r : rows) {
        // The batch size is what creates the two situations: 8 training images on 8 threads give
        // each thread an image of its own, while a single inference image is spread over all the
        // threads. A training row with batch 1 would no longer test the first.
        const ConvKernel got = conv_forward_kernel(shape(r.l, r.training ? 8 : 1, r.threads, r.training));
        EXPECT_EQ(got, r.want) << r.what << ": chose " << conv_kernel_name(got) << ", wanted " << conv_kernel_name(r.want);
    }
}

// The walk says how a batch is shared among threads, a choice apart from the kernel. The expected
// values do not depend on the processor: kInput416Stride2 may run on the filter lanes or on the
// other direct kernel, and its walk must be the same.
TEST(ConvDispatch, ForwardBatchWalkPerShape) {
    struct Row {
        const char *what;
        Layer l;
        int batch, threads;
        bool training, batch_normalize;
        ConvBatchWalk want;
    };
    // Read the rows in pairs that differ in one respect. A deep 26x26 layer in training goes in
    // Winograd parts with 8 images on 8 threads, but image by image with 4. A direct layer splits
    // into rows with 8 images on 8 threads, but hands out whole images with 16. The 1x1 layers
    // differ in work: about 5.5 million multiply-adds an image on 13x13, about 22 million on
    // 52x52.
    const Row rows[] = {
        {"inference of a deep 3x3", kDeep26, 1, 8, false, true, ConvBatchWalk::kEachImage},
        {"inference of a batch of 8", kDeep26, 8, 8, false, true, ConvBatchWalk::kEachImage},
        {"training, Winograd on 26x26 (49 tiles)", kDeep26, 8, 8, true, true, ConvBatchWalk::kWinogradParts},
        {"training, Winograd on 13x13 (16 tiles)", kDeep13, 8, 8, true, true, ConvBatchWalk::kImagesOnThreads},
        {"training, Winograd on 1 thread", kDeep26, 8, 1, true, true, ConvBatchWalk::kImagesOnThreads},
        {"training, fewer images than threads", kDeep26, 4, 8, true, true, ConvBatchWalk::kEachImage},
        {"training without batch normalization, 3x3", kDeep26, 8, 8, true, false, ConvBatchWalk::kEachImage},
        {"training, direct, 8 images on 8 threads", kInput416Stride2, 8, 8, true, true, ConvBatchWalk::kDirectRows},
        {"training, direct, 16 images on 8 threads", kInput416Stride2, 16, 8, true, true,
         ConvBatchWalk::kImagesOnThreads},
        {"training, direct, 1 thread", kInput416Stride2, 8, 1, true, true, ConvBatchWalk::kImagesOnThreads},
        {"training, 1x1 on 13x13", kPlain1x1Small, 8, 8, true, true, ConvBatchWalk::kImagesOnThreads},
        {"training, 1x1 head on 13x13 without batch normalization", kPlain1x1Small, 8, 8, true, false,
         ConvBatchWalk::kImagesOnThreads},
        {"training, 1x1 on 52x52", kPlain1x1Large, 8, 8, true, true, ConvBatchWalk::kEachImage},
        {"training, stride-2 panels", kStride2Narrow, 8, 8, true, true, ConvBatchWalk::kImagesOnThreads},
        {"training, depth-wise (many images of groups, no bands)", kDepthwise, 8, 8, true, true,
         ConvBatchWalk::kImagesOnThreads},
        {"inference, depth-wise (small groups)", kDepthwise, 1, 8, false, true, ConvBatchWalk::kGroupsOnThreads},
        {"inference, two groups of much multiply", kGroupedDeep, 1, 8, false, true, ConvBatchWalk::kEachImage},
    };
    for (const Row &r : rows) {
        const ConvBatchWalk got =
            conv_forward_walk(shape(r.l, r.batch, r.threads, r.training, r.batch_normalize));
        EXPECT_EQ(got, r.want) << r.what << ": chose " << conv_batch_walk_name(got) << ", wanted "
                               << conv_batch_walk_name(r.want);
    }
}

// Fixes the kernel that computes the gradient with respect to the layer's input. The table holds
// the answers for the vector families, and the loop below adjusts them to the family in use, so a
// new row states its AVX-512 answer and sets narrow where AVX2 differs.
TEST(ConvDispatch, InputGradientKernelPerShape) {
    struct Row {
        const char *what;
        Layer l;
        ConvInputKernel want;  // with the AVX-512 or the AVX2 multiply
        // Left false by rows that omit it. 96 input columns give 48 outputs and 26 give 13, both
        // under 64, so those rows set it. kStride2Narrow has 26 columns and leaves it unset,
        // because with its 64 channels into 128 filters it expects kColumns on AVX2 too.
        bool narrow = false;   // stride-2 rows under 64 columns: gathered by the AVX2 tiles, not by AVX-512's
    };
    const Row rows[] = {
        {"3-channel input layer", kInput416, ConvInputKernel::kColumns},
        {"3-channel input layer, stride 2 (channels not in blocks of 8)", kInput416Stride2, ConvInputKernel::kColumns},
        {"16 channels, stride 2, 32 filters, 104 columns", kWide16Stride2, ConvInputKernel::kStride2Gathered},
        {"16 channels, stride 2, 64 filters", {16, 208, 208, 64, 3, 2, 1, 1, 1}, ConvInputKernel::kColumns},
        {"16 channels, stride 2, 48 columns", {16, 96, 96, 32, 3, 2, 1, 1, 1}, ConvInputKernel::kColumns, true},
        {"32 channels, stride 2, 13 columns", {32, 26, 26, 32, 3, 2, 1, 1, 1}, ConvInputKernel::kColumns, true},
        {"stride 2, 64 channels", kStride2Narrow, ConvInputKernel::kColumns},
        {"deep 3x3 on 26x26", kDeep26, ConvInputKernel::kWinograd},
        {"deep 3x3 on 13x13", kDeep13, ConvInputKernel::kWinograd},
        {"3x3 on 12x12 (9 tiles: the prepared filters pay)", {16, 12, 12, 16, 3, 1, 1, 1, 1},
         ConvInputKernel::kWinograd},
        {"3x3 on 8x8 (4 tiles)", kTiny8x8, ConvInputKernel::kColumns},
        {"3x3 on odd 17x19", kOdd17x19, ConvInputKernel::kWinograd},
        {"1x1 on 13x13", kPlain1x1Small, ConvInputKernel::kInPlace1x1},
        {"1x1 on 52x52", kPlain1x1Large, ConvInputKernel::kInPlace1x1},
        {"1x1 stride 2", k1x1Stride2, ConvInputKernel::kColumns},
        {"dilated", kDilated, ConvInputKernel::kColumns},
        {"depth-wise", kDepthwise, ConvInputKernel::kColumns},
        {"two groups", kGroupedDeep, ConvInputKernel::kColumns},
        {"5x5", k5x5, ConvInputKernel::kColumns},
    };
    // The gathered kernel has AVX-512 and AVX2 tiles; the plain family multiplies and scatters.
    const FusedKernel family = gemm_fused_kernel();
    // For AVX-512 both the processor and the family in use must agree; for AVX2 the family is
    // enough. The plain family leaves this false.
    const bool gathers = (cpu_has_avx512() && family == FusedKernel::kAvx512) || family == FusedKernel::kAvx2;
    for (const Row &r : rows) {
        // The order matters: a narrow row is first raised to the gathered kernel on AVX2, then the
        // next line lowers any gathered expectation to kColumns where no gathered tiles exist.
        // AVX2 always counts as gathering, so the second step cannot undo the first. The
        // 104-column row of kWide16Stride2 stays gathered on AVX-512 and AVX2 and becomes kColumns
        // on the plain family.
        ConvInputKernel want = r.narrow && family == FusedKernel::kAvx2 ? ConvInputKernel::kStride2Gathered : r.want;
        if (want == ConvInputKernel::kStride2Gathered && !gathers) want = ConvInputKernel::kColumns;
        // One expectation for both counts: the input-gradient kernel must not change with the
        // number of threads.
        for (int threads : {1, 8})
            EXPECT_EQ(conv_input_gradient_kernel(shape(r.l, 8, threads, true)), want) << r.what << ", " << threads
                                                                                      << " threads";
    }
}

// The weight-gradient kernel the dispatch chooses for layer l at batch 8 in training, on each of `threads`.
void expect_weight_kernel(const char *what, const Layer &l, ConvWeightKernel want, std::initializer_list<int> threads) {
    for (int t : threads) {
        // Batch normalization is left at its default of true, so these expectations cover
        // batch-normalized layers.
        const ConvWeightKernel got = conv_weight_gradient_kernel(shape(l, 8, t, true));
        EXPECT_EQ(got, want) << what << " on " << t << " threads: chose " << conv_weight_kernel_name(got)
                             << ", wanted " << conv_weight_kernel_name(want);
    }
}

// Each row carries two answers because the AVX-512 and AVX2 rules differ; the answer for a
// processor with neither is derived from the AVX2 one in the loop.
TEST(ConvDispatch, WeightGradientKernelPerShape) {
    struct Row {
        const char *what;
        Layer l;
        ConvWeightKernel want;  // on a processor with AVX-512
        ConvWeightKernel avx2;  // on one with AVX2 and FMA only
    };
    const Row rows[] = {
        {"3-channel input layer, 3x3 (27 taps)", kInput416, ConvWeightKernel::kDirect, ConvWeightKernel::kDirect},
        {"3-channel input layer, stride 2", kInput416Stride2, ConvWeightKernel::kDirect, ConvWeightKernel::kDirect},
        {"3 channels, 8 filters", kFewFilters, ConvWeightKernel::kDirect, ConvWeightKernel::kColumns},
        {"16 channels, stride 2, 32 filters", kWide16Stride2, ConvWeightKernel::kLanes, ConvWeightKernel::kDirect},
        {"16 channels into 40 filters (not whole vectors) on 17x19", kOdd17x19, ConvWeightKernel::kColumns,
         ConvWeightKernel::kColumns},
        {"deep 3x3 on 26x26", kDeep26, ConvWeightKernel::kWinograd, ConvWeightKernel::kWinograd},
        {"deep 3x3 on 13x13", kDeep13, ConvWeightKernel::kWinograd, ConvWeightKernel::kWinograd},
        {"64 channels into 128 filters on 26x26", kResidual26, ConvWeightKernel::kWinograd,
         ConvWeightKernel::kWinograd},
        {"16 channels, 3x3 on 8x8 (too few columns)", kTiny8x8, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
        {"1x1 on 13x13 (read in place)", kPlain1x1Small, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
        {"1x1 on 52x52", kPlain1x1Large, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
        {"stride 2, 128 filters", kStride2Narrow, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
        {"dilated", kDilated, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
        {"depth-wise", kDepthwise, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
        {"two groups", kGroupedDeep, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
        {"5x5", k5x5, ConvWeightKernel::kColumns, ConvWeightKernel::kColumns},
    };
    for (const Row &r : rows) {
        // Without AVX-512 the filter-lane kernel is not built, and the direct kernel takes wide rows of few
        // channels and filters instead of few taps; without AVX2 it is not built either.
        const ConvWeightKernel plain = r.avx2 == ConvWeightKernel::kDirect ? ConvWeightKernel::kColumns : r.avx2;
        // The widest instruction set wins. The 16-channel stride-2 row expects kLanes with
        // AVX-512, kDirect with AVX2 and FMA, and kColumns with neither; a Winograd row expects
        // kWinograd in all three cases. The choice follows the processor's features, not the
        // multiply family the input-gradient test reads.
        const ConvWeightKernel want = cpu_has_avx512() ? r.want : cpu_has_fma_avx2() ? r.avx2 : plain;
        expect_weight_kernel(r.what, r.l, want, {1, 8});
    }
}

// The AVX2 kernels' Winograd weight gradient: 64 channels and filters or more on maps from 13x13, on one thread and
// on several alike (AVX-512 has its own rule).
TEST(ConvDispatch, WeightGradientWinogradOnAvx2) {
    // Asks for the multiply family in use, so a processor running the AVX-512 kernels skips this
    // test even though it has AVX2 as well.
    if (gemm_fused_kernel() != FusedKernel::kAvx2) GTEST_SKIP() << "the rule is the AVX2 kernels' own";
    struct Row {
        const char *what;
        Layer l;
        ConvWeightKernel want;
    };
    // The rejected rows each miss the rule in their own way: 12x13 is one row short of the 13x13
    // that passes, 64 into 32 has too few filters, and the last two fail on stride and on groups
    // whatever their channel counts.
    const Row rows[] = {
        {"64 into 64 on 52x52", kResidual52, ConvWeightKernel::kWinograd},
        {"64 into 64 on 104x104", kResidual104, ConvWeightKernel::kWinograd},
        {"64 into 64 on 26x26", kSquare26, ConvWeightKernel::kWinograd},
        {"64 into 64 on 13x13", kNarrow13, ConvWeightKernel::kWinograd},
        {"64 into 64 on 12x13 (too small a map)", kNarrow12x13, ConvWeightKernel::kColumns},
        {"32 into 32 on 52x52 (too few channels)", kThin52, ConvWeightKernel::kColumns},
        {"64 into 32 on 52x52 (too few filters)", kHalved52, ConvWeightKernel::kColumns},
        {"stride 2, 128 filters (not stride 1)", kStride2Narrow, ConvWeightKernel::kColumns},
        {"two groups", kGroupedDeep, ConvWeightKernel::kColumns},
    };
    // Three threads do not divide the batch of 8 evenly, so the choice is also checked where the
    // images cannot be shared out equally.
    for (const Row &r : rows) expect_weight_kernel(r.what, r.l, r.want, {1, 3, 8});
}

}  // namespace qxt_math_conv_test_conv_dispatch
}  // namespace
