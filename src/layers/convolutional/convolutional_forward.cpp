// The convolution's host forward on the fused multiply: the column matrix packed straight from the image (a
// 1x1 stride-1 layer multiplies its input), batch normalization of inference, bias and element-wise activation
// applied in the multiply's output tiles, Winograd's transforms for deep 3x3 layers and the direct convolution.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/cpu_features.h"
#include "core/parallel.h"
#include "layers/assisted_excitation.h"
#include "layers/batchnorm_layer.h"
#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_forward_pieces.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/layer_common.h"
#include "math/activations.h"
#include "math/conv/conv_columns.h"
#include "math/conv/conv_direct.h"
#include "math/conv/conv_direct_lanes.h"
#include "math/conv/conv_dispatch.h"
#include "math/conv/conv_stride2_columns.h"
#include "math/conv/conv_stride2_panels.h"
#include "math/conv/conv_stride2_staged.h"
#include "math/gemm_fused.h"
#include "math/lane_masks.h"
#include "math/conv/winograd.h"

namespace {

// The activation the epilogue hands a finished row segment to, with the segment's place in activation_input and
// the vector routines looked up once for the pass.
struct SegmentActivation {
    float *output;
    float *keep;
    ACTIVATION a;
    VectorActivationRoutines vector;
};

// Mish, swish and logistic go through their vector forms while the segment is still in L1 (their scalar
// exponentials and logarithms cost more than the multiply itself on a mish network); the other kinds through
// the layer's own routine.
void activate_segment(float *values, int n, void *ctx) {
    const auto *s = static_cast<const SegmentActivation *>(ctx);
    float *keep = s->keep ? s->keep + (values - s->output) : nullptr;
    if (s->a == MISH) s->vector.mish(values, n, keep, values);
    else if (s->a == SWISH) s->vector.swish(values, n, keep, values);
    else if (s->a == LOGISTIC) s->vector.logistic(values, n, values);
    else activate_layer_output(values, keep, n, 1, 1, n, s->a);
}

// values = max(x, x / 10) + addend for x from src (values itself, or rows staged elsewhere), as the register tiles
// take leaky: sixteen floats at a time.
__attribute__((target("avx512f"))) void leaky_sum_avx512(const float *src, float *values, const float *addend,
                                                         int n) {
    const __m512 tenth = _mm512_set1_ps(.1f);
    for (int i = 0; i < n; i += 16) {
        const __mmask16 m = first_lanes(n - i);
        const __m512 x = _mm512_maskz_loadu_ps(m, src + i);
        const __m512 y = _mm512_maskz_max_ps(m, x, _mm512_mul_ps(x, tenth));
        _mm512_mask_storeu_ps(values + i, m, _mm512_add_ps(y, _mm512_maskz_loadu_ps(m, addend + i)));
    }
}

void leaky_sum(const float *src, float *values, const float *addend, int n) {
    for (int i = 0; i < n; ++i) {
        const float x = src[i], tenth = x * .1f;
        values[i] = (x > tenth ? x : tenth) + addend[i];
    }
}

// A residual sum finished with the layer's own activation: each segment activated as activate_segment does, the
// addend's values at the same place added, then the join's activation, while the segment is still in cache.
struct JoinedSegment {
    SegmentActivation own;
    const ConvolutionJoin *join;
    void (*leaky_sum)(const float *src, float *values, const float *addend, int n);
    // Two output planes (floats): how far ahead a finish from staged rows asks for the lines it will write and add.
    long ahead;
    long plane;  // the output's

    // The addend's values for the segment at `values` (a segment lies within one plane).
    const float *addend_of(const float *values) const {
        const long at = values - own.output;
        if (!join->addend_plane) return join->addend + at;
        return join->addend + at / plane * join->addend_plane + at % plane;
    }
    // Floats from a segment's addend to the same rows' two planes on.
    long addend_ahead() const { return join->addend_plane ? 2 * join->addend_plane : ahead; }
};

void activate_joined_segment(float *values, int n, void *ctx) {
    const auto *s = static_cast<const JoinedSegment *>(ctx);
    const float *addend = s->addend_of(values);
    // The residual blocks' usual case, leaky and a linear sum, in one pass over the segment (leaky as the register
    // tiles take it: the larger of x and x / 10, through vector maxima rather than a branch per value).
    if (s->own.a == LEAKY && s->join->activation == LINEAR) return s->leaky_sum(values, values, addend, n);
    if (s->own.a != LINEAR) activate_segment(values, n, const_cast<SegmentActivation *>(&s->own));
    for (int i = 0; i < n; ++i) values[i] = values[i] + addend[i];
    if (s->join->activation != LINEAR)
        activate_layer_output(values, nullptr, n, 1, 1, n, s->join->activation);
}

// Leaky and a linear sum from a segment finished elsewhere (Winograd's staged rows) into values: src read and
// values written in one pass, instead of a copy and a second pass over it. The staged output hands over a tile
// row's pixel rows filter after filter, planes apart, beyond what the processor fetches ahead by itself: the lines
// of the same rows two filters on, of the output and of the addend, are asked for here (the residual detector's
// 104x104 and 52x52 layers about 1.1x faster on one thread, layer by layer in the network). The other joins have
// none: a copy and then their finish measured slower staged on 64x64 maps (the large detector's mish layers).
void leaky_joined_from(const float *src, float *values, int n, void *ctx) {
    const auto *s = static_cast<const JoinedSegment *>(ctx);
    const float *addend = s->addend_of(values);
    // As addresses: past the last filter they lie beyond the arrays, where a prefetch does no harm.
    const std::uintptr_t ahead = sizeof(float) * static_cast<std::uintptr_t>(s->ahead);
    const std::uintptr_t next_out = reinterpret_cast<std::uintptr_t>(values) + ahead;
    const std::uintptr_t next_addend = reinterpret_cast<std::uintptr_t>(addend) +
                                       sizeof(float) * static_cast<std::uintptr_t>(s->addend_ahead());
    for (std::uintptr_t b = 0; b < sizeof(float) * static_cast<std::uintptr_t>(n); b += 64) {
        _mm_prefetch(reinterpret_cast<const char *>(next_out + b), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(next_addend + b), _MM_HINT_T0);
    }
    s->leaky_sum(src, values, addend, n);
}

FusedActivation fused_activation(ACTIVATION a) {
    if (a == LINEAR) return FusedActivation::kNone;
    if (a == LEAKY) return FusedActivation::kLeaky;
    if (a == RELU) return FusedActivation::kRelu;
    return FusedActivation::kCustom;
}

thread_local std::vector<float> folded_scratch;
// The kernels and the batch's walk over the threads are chosen in conv_dispatch (math/conv/conv_dispatch.h), its
// table of shapes beside each choice. Stride-2 layers left to the fused multiply gather their columns straight into
// its panels (pack_stride2_panels; a whole output row at a time through pack_stride2_columns without AVX-512).
// Column products at least this deep and this wide multiply weights kept in the fused multiply's order (on the
// small detector's 13x13 maps, 169 columns, the copy measured no faster on one thread and slower on eight).
// Stride-2 panels at that depth keep them at any width: the residual detector's 26 -> 13 layer (256 filters, 1152
// deep, 169 columns) reads its 1.2 MB of weights from memory once a pass, and read in place, rows 4.6 KB apart,
// it ran 1.06x slower on one thread (the same on eight; shallower ones, 64 -> 128 and 32 -> 64, measured the same
// either way).
constexpr int kPackedDepth = 1024, kPackedColumns = 256;
// 1x1 layers (their input multiplied as it lies) from this depth: 1.04x-1.11x faster on 1 and 8 threads for 512 to
// 2048 channels at 32x32 and 16x16 (bench_gemm_fused_1x1, the packed-weights switch).
constexpr int kPacked1x1Depth = 512;
// and at any depth on maps of up to this many pixels, where every panel of the input meets the whole of the weights
// again: one stream instead of eight rows a row apart (one thread, the two builds alternated pass by pass: the
// residual detector's 1x1 layers from 52x52 down 1.02x-1.1x faster, the small detector's 1.03x-1.07x, the large
// detector's mish layers at 64x64 and 32x32 within the noise, 0.95x-1.03x; on eight threads within 3% either way.
// The large detector's layers at 128x128 and 256x256 and the residual one's at 104x104, whose input streams from
// memory, measured no faster).
constexpr int kPacked1x1Columns = 64 * 64;

// A mish layer's epilogue on a fused multiply: mish in its register tiles, the input kept where the segment
// activation keeps it (which stays the fallback of kernels without mish in registers). The row callback's second
// pass over each finished tile costs as much as the multiply on shallow products (1.25x faster in the tiles on the
// large detector's 3-channel input layer at 512, 1.07x-1.1x on its 64-deep 1x1 layer at 256); deeper ones, their
// kept lines fetched in the last depth block, 1.04x-1.35x faster on one thread and 1.05x-1.2x on eight. Other
// kinds: the epilogue as it is.
const FusedEpilogue *mish_in_tiles(const FusedEpilogue *e, FusedEpilogue &out) {
    if (!e || e->apply != activate_segment) return e;
    const auto *s = static_cast<const SegmentActivation *>(e->ctx);
    if (s->a != MISH) return e;
    out = *e;
    out.activation = FusedActivation::kMish;
    out.keep = s->keep;
    out.keep_of = s->output;
    return &out;
}

// Filters [m0, m1) of image b, group j: a deep 3x3 stride-1 layer through Winograd's transforms, the direct
// convolution's shapes through it, and the others through the fused multiply (a 1x1 stride-1 layer multiplies the
// input itself, any other packs its columns from the image as the multiply goes). Every output is the same chain
// of operations whichever filters the call covers.
void convolve_group(const layer &l, const float *input, int b, int j, const FusedEpilogue *ep, bool training,
                    int m0 = 0, int m1 = -1) {
    const int group_filters = l.n / l.groups;
    if (m1 < 0) m1 = group_filters;
    const bool whole = m0 == 0 && m1 == group_filters;
    const int m = m1 - m0;
    const int k = l.size * l.size * l.c / l.groups;
    const int n = l.out_h * l.out_w;
    const int cg = l.c / l.groups;
    const ConvKernel kernel = conv_forward_kernel(convolutional_dispatch_shape(l, training));
    const bool direct = kernel == ConvKernel::kInPlace1x1;
    const float *a = l.weights + (size_t)j * l.nweights / l.groups + (size_t)m0 * k;
    float *c = l.output + ((size_t)b * l.groups + j) * n * group_filters + (size_t)m0 * n;
    const float *im = input + ((size_t)b * l.groups + j) * cg * l.h * l.w;
    FusedEpilogue group_ep;
    const FusedEpilogue *e = fused_epilogue_from(ep, j * group_filters + m0, group_ep);
    FusedEpilogue mish_ep;
    if (kernel == ConvKernel::kWinograd) {
        // The layer's filters prepared once (until its weights change), else transformed on this call (always for
        // a share of the filters: the kept ones are prepared for all of them). Mish as kMish, which the staged
        // output computes as it copies each row out (else applied as kCustom).
        // In training the weights stay the same over the batch, so filters prepared once serve every image: on one
        // thread, where the 13x13 maps' filters are not kept, each image transformed them again (batch 8, AVX2:
        // 256 -> 256 at 13x13 23.4 against 16.9 ms, 128 -> 256 8.4 against 5.6 ms, medians of three alternating
        // runs of the training forward).
        const bool keep = whole && (winograd_keeps_filters(m, cg, l.h, l.w) || (training && l.batch > 1));
        const FusedEpilogue *we = mish_in_tiles(e, mish_ep);
        if (const WinogradFilters *f = keep ? convolutional_winograd_filters(l) : nullptr) {
            winograd_convolve_prepared(*f, l.h, l.w, im, c, we);
            return;
        }
        // Else their taps kept in the transforms' lanes (as many floats as the weights) where the weights stay
        // the same from call to call (not in training): the transform reads them as one stream instead of turning
        // 16 filters' runs of taps into lanes on every call. Alternating in the network on one thread: the residual
        // detector's 13x13 layers (128 channels into 256 filters) 1.08x-1.1x faster, the small detector's 13x13
        // ones 1.12x-1.15x, the large detector's 1024 filters over 512 channels of 16x16 1.2x (also on eight
        // threads, where those filters are too large to keep transformed).
        const bool taps = whole && !training && l.groups == 1;
        winograd_convolve(a, m, cg, l.h, l.w, im, c, we, taps ? convolutional_winograd_taps(l) : nullptr);
        return;
    }
    // Deep layers read their weights as one stream, copied once until they change: read in place, the rows of
    // A lie thousands of floats apart and the multiply waits on memory for them. Not in training, where the
    // weights change on every step and the copy cost more than it saved (2-5% on the small detector's layers).
    const bool wide = n >= kPackedColumns || kernel == ConvKernel::kStride2Panels;
    const bool keep_1x1 = n <= kPacked1x1Columns || (wide && k >= kPacked1x1Depth);
    const bool keep_a = whole && !training && l.groups == 1 && (direct ? keep_1x1 : wide && k >= kPackedDepth);
    if (direct) {
        const FusedPackedA *packed = keep_a ? convolutional_packed_weights(l) : nullptr;
        gemm_fused_packed(m, n, k, a, k, packed, im, n, c, n, false, mish_in_tiles(e, mish_ep));
        return;
    }
    if (kernel == ConvKernel::kDirectLanes || kernel == ConvKernel::kDirect) {
        DirectConvShape shape = conv_direct_shape(convolutional_dispatch_shape(l, training));
        shape.filters = m;
        // The filter-lane kernel's weights packed once until they change, as the fused multiply's are for deep
        // layers (not in training, where they change on every step, nor for a share of the filters): packed on
        // every call they cost a serial 4 us before the threads start on the small detector's 32-filter layer.
        const bool keep_lanes = !training && l.groups == 1 && whole && kernel == ConvKernel::kDirectLanes;
        // Mish handed over as such (at any depth): the filter-lane kernel computes it as it stores each row.
        const float *lanes = keep_lanes ? convolutional_lanes_weights(l) : nullptr;
        conv_direct(shape, a, im, c, mish_in_tiles(e, mish_ep), lanes);
        return;
    }
    if (kernel == ConvKernel::kStride2Staged) {
        DirectConvShape shape = conv_direct_shape(convolutional_dispatch_shape(l, training));
        shape.filters = m;
        conv_stride2_staged(shape, a, im, c, mish_in_tiles(e, mish_ep));
        return;
    }
    const ImageColumns columns{im, l.h, l.w, l.size, l.stride_x, l.stride_y, l.dilation, l.pad * l.dilation, l.out_w};
    Stride2Columns stride2{im, l.h, l.w, l.size, l.pad * l.dilation, l.out_h, l.out_w};
    const bool stride2_rows = kernel == ConvKernel::kStride2Panels;
    // Without AVX-512 the panels are packed a column-matrix row at a time: from the image split by parity once per
    // call (its next rows asked into the cache as it goes), each row is runs of plain copies instead of a gather of
    // every other float. Training forward at batch 8 (AVX2, best of 4 alternating runs): 32 -> 64 on 104 -> 52 and
    // 128 -> 256 on 26 -> 13 1.04x-1.05x faster on one thread, 64 -> 128 on 52 -> 26 1.07x; even to 1.05x on eight
    // (an image a thread). (Without asking ahead the split waited on memory: the 32-channel layer ran 1.04x slower
    // than the gather.) Only where the multiply runs on this thread alone: before a multiply spread over the threads
    // the split is a serial pass that the gather, inside the threads' packing, is not (the residual detector's
    // inference at batch 1 on eight threads ran 1.12x slower).
    static thread_local std::vector<float> phases;
    if (stride2_rows && parallel_threads() == 1 && stride2_phases_apply(stride2)) {
        phases.resize((size_t)stride2_phase_floats(stride2, cg));
        stride2_phase_planes(stride2, cg, phases.data());
        stride2.phases = phases.data();
    }
    // Stride-2 columns gather straight into the panels (a vector from two or three output rows where the rows are
    // no multiple of 16 wide: 1.1x-1.3x faster than a row at a time on the residual detector's layers at 416).
    const Stride2Panels panels{stride2, cg};
    const FusedSource source = !stride2_rows
                                   ? FusedSource{pack_image_columns, &columns}
                                   : FusedSource{pack_stride2_panels, &panels, stride2_panels_gather_per_tile,
                                                 kStride2PanelDepth};
    const FusedPackedA *packed = keep_a ? convolutional_packed_weights(l) : nullptr;
    gemm_fused_source_packed(m, n, k, a, k, packed, source, c, n, false, mish_in_tiles(e, mish_ep));
}

// Columns [n0, n1) of image b of a plain 1x1 layer of one group: those columns of its input multiplied as they
// lie, each output the same chain of operations as the whole image's.
void convolve_1x1_columns(const layer &l, const float *input, int b, int n0, int n1, const FusedEpilogue *ep) {
    const int n = l.out_h * l.out_w;
    const float *im = input + ((size_t)b * l.c) * n + n0;
    float *c = l.output + ((size_t)b * l.n) * n + n0;
    FusedEpilogue mish_ep;
    gemm_fused_packed(l.n, n1 - n0, l.c, l.weights, l.c, nullptr, im, n, c, n, false, mish_in_tiles(ep, mish_ep));
}

// Every image of the batch through the direct convolution in one loop of blocks of output rows (one group): the
// bits of convolve_group an image at a time.
void convolve_direct_images(const layer &l, const float *input, const FusedEpilogue *ep) {
    FusedEpilogue mish_ep;
    const size_t in_image = (size_t)l.c * l.h * l.w, out_image = (size_t)l.n * l.out_h * l.out_w;
    conv_direct_images(conv_direct_shape(convolutional_dispatch_shape(l, true)), l.weights, input, (long)in_image,
                       l.output, (long)out_image, l.batch, mish_in_tiles(ep, mish_ep));
}

// A training batch of an image per thread or more through a deep 3x3 stride-1 layer on several threads: the
// layer's filters prepared once on all threads, then the images' parts (bands of tiles by groups of filters) in
// one loop (an image a thread leaves every thread idle from its own image's end to the slowest one's, and this
// machine's cores often run at uneven speeds). The bits of an image per thread, which transforms them on each
// call where they are not kept. False where the layer keeps no prepared filters: it goes an image per thread.
bool convolve_winograd_parts(const layer &l, const float *input) {
    const WinogradFilters *f = convolutional_winograd_filters(l);
    if (!f) return false;
    const WinogradParts parts = winograd_batch_parts(*f, l.h, l.w, l.batch);
    const long count = parts.count();
    const size_t in_image = (size_t)l.c * l.h * l.w, out_image = (size_t)l.n * l.out_h * l.out_w;
    parallel_for((long)l.batch * count, [&](long i) {
        const size_t b = (size_t)(i / count);
        winograd_convolve_part(*f, parts, l.h, l.w, input + b * in_image, l.output + b * out_image, (int)(i % count));
    });
    return true;
}

}  // namespace

namespace {

// The epilogue of the kernels' finish: batch normalization folded into `folded` (fold_rolling_statistics) or the
// bias, the element-wise activation, and with `join` the residual sum. Built in place: the epilogue points into it.
// l.output is where the finish writes (the join's output).
struct ConvolutionFinish {
    SegmentActivation segment;
    JoinedSegment joined;
    FusedEpilogue ep;

    ConvolutionFinish(const layer &l, const ConvolutionJoin *join, const std::vector<float> &folded)
        : segment{l.output, l.activation_input, (ACTIVATION)l.activation, {}},
          joined{segment, join, cpu_has_avx512() ? leaky_sum_avx512 : leaky_sum, 2L * l.out_h * l.out_w,
                 (long)l.out_h * l.out_w} {
        const ACTIVATION a = segment.a;
        if (l.batch_normalize) {
            ep.scale = folded.data();
            ep.bias = folded.data() + l.n;
        } else {
            ep.bias = l.biases;
        }
        if (activation_is_elementwise(a)) {
            segment.vector = vector_activation_routines();
            joined.own.vector = segment.vector;
            ep.activation = fused_activation(a);
            ep.apply = activate_segment;
            ep.ctx = &segment;
        }
        if (join) {
            ep.activation = FusedActivation::kCustom;
            ep.apply = activate_joined_segment;
            if (a == LEAKY && join->activation == LINEAR) ep.apply_from = leaky_joined_from;
            ep.ctx = &joined;
        }
    }
    ConvolutionFinish(const ConvolutionFinish &) = delete;
    ConvolutionFinish &operator=(const ConvolutionFinish &) = delete;
};

// With `join` (inference only), the finish also takes the residual sum and writes it to the join's output.
void forward_convolution(layer l, network_state state, const ConvolutionJoin *join) {
    const ACTIVATION a = (ACTIVATION)l.activation;
    // The joined sum goes where the layer's output would: the segments find their place in the addend from there.
    if (join) l.output = join->output;
    // Training statistics need the whole output before anything can be normalized; otherwise batch
    // normalization, bias and an element-wise activation finish each tile of the multiply.
    const bool batch_stats = l.batch_normalize && state.train && l.train;
    const bool elementwise = activation_is_elementwise(a);
    if (l.batch_normalize) fold_rolling_statistics(l, folded_scratch);
    const ConvolutionFinish finish(l, join, folded_scratch);
    const FusedEpilogue *epilogue = batch_stats ? nullptr : &finish.ep;
    // With batch statistics and an element-wise activation the convolution goes straight into bn_input, where
    // the normalization keeps it anyway: one copy of the output fewer.
    const bool fused_training = batch_stats && elementwise;
    float *const output = l.output;
    if (fused_training) l.output = l.bn_input;

    const long images = (long)l.batch * l.groups;
    const bool training = state.train && l.train;
    const ConvDispatchShape shape = convolutional_dispatch_shape(l, training);
    ConvBatchWalk walk = conv_forward_walk(shape);
    // A layer without prepared filters goes an image per thread instead of in parts.
    if (walk == ConvBatchWalk::kWinogradParts && !convolve_winograd_parts(l, state.input))
        walk = ConvBatchWalk::kImagesOnThreads;
    const ImagePieces p = walk == ConvBatchWalk::kImagesOnThreads
                              ? training_image_pieces(l, images, conv_forward_kernel(shape) == ConvKernel::kWinograd)
                              : ImagePieces{};
    // Images and small groups go to the threads themselves; otherwise image after image, each on every thread.
    const long min_groups =
        walk == ConvBatchWalk::kImagesOnThreads || walk == ConvBatchWalk::kGroupsOnThreads ? 2 : images + 1;
    if (walk == ConvBatchWalk::kWinogradParts) {
        // Done in parts of images.
    } else if (walk == ConvBatchWalk::kDirectRows) {
        convolve_direct_images(l, state.input, epilogue);
    } else if (p.count > 1 && p.columns) {
        const int n = l.out_h * l.out_w;
        parallel_for(images * p.count, [&](long i) {
            const int n0 = (int)(i % p.count) * p.size;
            convolve_1x1_columns(l, state.input, (int)(i / p.count), n0, std::min(n, n0 + p.size), epilogue);
        });
    } else if (p.count > 1) {
        parallel_for(images * p.count, [&](long i) {
            const long image = i / p.count;
            const int m0 = (int)(i % p.count) * p.size;
            convolve_group(l, state.input, (int)(image / l.groups), (int)(image % l.groups), epilogue, training, m0,
                           std::min(l.n / l.groups, m0 + p.size));
        });
    } else {
        parallel_for(
            images,
            [&](long i) {
                convolve_group(l, state.input, (int)(i / l.groups), (int)(i % l.groups), epilogue, training);
            },
            min_groups);
    }

    l.output = output;
    if (fused_training) {
        // Each normalized plane is activated while still in cache: one pass over the output fewer.
        forward_batchnorm_activated(l, state, a, true);
    } else if (batch_stats) {
        forward_batchnorm_layer(l, state);
        bias_and_activate(l.output, l.activation_input, nullptr, l.batch, l.out_c, l.out_h * l.out_w, a);
    } else if (!elementwise) {
        activate_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.out_c,
                              l.out_h * l.out_w, a);
    }

    // A layer built without training runs as in inference, also inside a training pass.
    if (l.assisted_excitation && state.train && l.train) assisted_excitation_forward(l, state);
    if (l.antialiasing) forward_blur_sublayer(l, state);
}

}  // namespace

void forward_convolutional_layer(layer l, network_state state) {
    // The binary paths keep the exported multiply (and the bit GEMM).
    if (l.xnor) return forward_convolutional_layer_reference(l, state);
    forward_convolution(l, state, nullptr);
}

void forward_convolutional_layer_joined(layer l, network_state state, const ConvolutionJoin &join) {
    l.activation_input = nullptr;
    forward_convolution(l, state, &join);
}

void forward_convolutional_layer_inference(layer l, network_state state) {
    if (l.xnor) return forward_convolutional_layer_reference(l, state);
    // Only a backward pass reads an element-wise activation's input back.
    if (activation_is_elementwise((ACTIVATION)l.activation)) l.activation_input = nullptr;
    forward_convolution(l, state, nullptr);
}

struct ConvolutionBands::State {
    layer l;
    const float *input;
    ConvKernel kernel;
    std::vector<float> folded;
    std::unique_ptr<ConvolutionFinish> finish;
    FusedEpilogue mish_ep;
    const FusedEpilogue *ep;
    std::unique_ptr<ConvDirectBands> direct;
    const WinogradFilters *filters = nullptr;
    const FusedPackedA *packed = nullptr;
};

ConvolutionBands::ConvolutionBands(const layer &l, const float *input, const ConvolutionJoin *join)
    : state_(new State) {
    State &b = *state_;
    b.l = l;
    b.input = input;
    // As forward_convolutional_layer_inference and _joined leave them: no kept activation input.
    b.l.activation_input = nullptr;
    if (join) b.l.output = join->output;
    b.kernel = conv_forward_kernel(convolutional_dispatch_shape(b.l, false));
    if (b.l.batch_normalize) fold_rolling_statistics(b.l, b.folded);
    b.finish = std::make_unique<ConvolutionFinish>(b.l, join, b.folded);
    b.ep = mish_in_tiles(&b.finish->ep, b.mish_ep);
    const int n = b.l.out_h * b.l.out_w;
    if (b.kernel == ConvKernel::kDirectLanes || b.kernel == ConvKernel::kDirect) {
        const float *lanes = b.kernel == ConvKernel::kDirectLanes ? convolutional_lanes_weights(b.l) : nullptr;
        b.direct = std::make_unique<ConvDirectBands>(conv_direct_shape(convolutional_dispatch_shape(b.l, false)),
                                                     b.l.weights, input, b.l.output, b.ep, lanes);
    } else if (b.kernel == ConvKernel::kWinograd) {
        b.filters = convolutional_winograd_filters(b.l);
    } else if (b.kernel == ConvKernel::kInPlace1x1 && n >= kPackedColumns && b.l.c >= kPacked1x1Depth) {
        b.packed = convolutional_packed_weights(b.l);
    }
}

ConvolutionBands::~ConvolutionBands() { delete state_; }

void ConvolutionBands::rows(int oy0, int oy1) {
    const layer &l = state_->l;
    rows(oy0, oy1, state_->input, (long)l.h * l.w, l.output, (long)l.out_h * l.out_w);
}

void ConvolutionBands::rows(int oy0, int oy1, const float *in, long in_plane, float *out, long out_plane) {
    State &b = *state_;
    const layer &l = b.l;
    oy1 = std::min(oy1, l.out_h);
    if (oy1 <= oy0) return;
    if (b.direct) return b.direct->rows(oy0, oy1, in, in_plane, out, out_plane);
    if (b.filters) return winograd_convolve_prepared_rows(*b.filters, l.h, l.w, in, l.output, b.ep, oy0, oy1, in_plane);
    // A 1x1 stride-1 layer: input and output pixels alike, its rows' columns of each plane.
    const long n0 = (long)oy0 * l.out_w;
    gemm_fused_packed(l.n, (oy1 - oy0) * l.out_w, l.c, l.weights, l.c, b.packed, in + n0, (int)in_plane, out + n0,
                      (int)out_plane, false, b.ep);
}

bool convolution_band_output_window(const layer &l) {
    return conv_forward_kernel(convolutional_dispatch_shape(l, false)) != ConvKernel::kWinograd;
}

int convolution_band_rows(const layer &l) {
    if (l.type != LAYER_CONVOLUTIONAL || l.forward != forward_convolutional_layer || l.xnor || l.antialiasing)
        return 0;
    if (l.batch != 1 || l.groups != 1 || !activation_is_elementwise((ACTIVATION)l.activation)) return 0;
    switch (conv_forward_kernel(convolutional_dispatch_shape(l, false))) {
        case ConvKernel::kDirectLanes:
        case ConvKernel::kDirect:
        case ConvKernel::kInPlace1x1: return 1;
        case ConvKernel::kWinograd: {
            // The kept filters the whole forward would use (on maps of few tiles it transforms them on the call).
            if (!winograd_keeps_filters(l.n, l.c, l.h, l.w)) return 0;
            const WinogradFilters *f = convolutional_winograd_filters(l);
            return f && winograd_rows_take(*f, l.h, l.w) ? 4 : 0;
        }
        case ConvKernel::kStride2Staged:
        case ConvKernel::kStride2Panels:
        case ConvKernel::kImageColumns: return 0;
    }
    return 0;
}
