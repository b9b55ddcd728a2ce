// The direct convolution's driver: blocks of output rows dealt to the threads, each block's input rows copied
// once into a zero-bordered, phase-split buffer, then the kernel family of this processor over every output row,
// column block and depth block. Also the plain kernel, for processors without FMA.
#include "math/conv/conv_direct.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/parallel.h"
#include "math/conv/conv_stride2.h"
#include "math/conv/conv_direct_lanes.h"
#include "math/conv/conv_direct_layout.h"
#include "math/conv/conv_stride2_copy.h"
#include "math/line_aligned.h"

#define QX_KERNEL_TARGET  // the plain kernel is baseline code
#include "math/fused_vectors.h"
#include "math/conv/conv_direct_impl.h"
#undef QX_KERNEL_TARGET

namespace {

void rows_plain(const DirectRows &d) { direct_rows<V1, 4, 4, 4>(d); }

// Taps per depth block: a block's row-buffer vectors for one column block stay in L1 (as the fused multiply's
// packed panels do) while every filter block runs over them.
constexpr int kDepth = 128;
// A row block's buffer is kept below this many floats (it stays in L2 while its rows are computed).
constexpr long kBufferFloats = 64 * 1024;
// Shapes whose buffer for a single output row would pass this are left to the fused multiply.
constexpr long kMaxBufferFloats = 16L * 1024 * 1024;
// Products below this many floating-point operations run on the calling thread.
constexpr double kParallelFlops = 2e6;
// Blocks of rows a thread that rows_per_block aims at: fewer leave the threads uneven shares (see conv_direct).
constexpr int kItemsPerThread = 4;

// Layers of at most 4 input channels and one depth block whose epilogue ends in a custom activation: filters in
// blocks of at most this many, each block along the whole output row before the next (other layers: every filter
// over one column block before the next). A few planes at a time keep the lines of the output, and of the kept
// activation input at the same offsets within their pages, in L1 until the activation has read them and the next
// column block has filled the lines they share: 1.2x-1.5x faster on the mish detector's first layer at 1 and 8
// threads. Without such an activation the blocks along rows measured 5-25 % slower (the input rows are walked once
// per block).
constexpr int kFewChannelFilterRows = 8;

thread_local std::vector<float> packed_weights, packed_lanes;

// Planes ahead whose rows the stride-2 copy asks into the cache as it reads the present plane's: the rows of every
// plane are one page apart for these layers, too short a run each for the hardware to fetch ahead, so without it
// every page's first lines wait on memory (2 planes: the copy 1.3x-1.8x faster alone, 4 and 8 no better).
constexpr int kAheadPlanes = 2;

thread_local std::vector<float> row_buffer;
thread_local std::vector<int> tap_offsets;

DirectKernelInfo kernel_for_processor() {
    switch (gemm_fused_kernel()) {
        case FusedKernel::kAvx512: return conv_direct_kernel_avx512();
        case FusedKernel::kAvx2: return conv_direct_kernel_avx2();
        case FusedKernel::kPlain: break;
    }
    return conv_direct_kernel_plain();
}

struct Job {
    const DirectConvShape *s;
    const float *weights, *input;
    float *output;
    const FusedEpilogue *epilogue;
    DirectKernelInfo kernel;
    DirectLayout layout;
    int rows_per_item;
    // Set: the epilogue's custom activation, applied to each whole output row of every filter once its column
    // blocks are done (the kernels' epilogue then stops at scale and bias).
    const FusedEpilogue *row_activation = nullptr;
    SplitStride2Row split = nullptr;  // set (stride 2): rows copied into both phases in one pass
    unsigned long call = 0;           // this call's number, for LastBlock
    LanesRoutines lanes{};  // set: every output row through the filter-lane kernel, from the image (weights packed)
};

// The block of output rows this thread copied last: the next block of the same call starts where it ended and
// shares its last size - 2 input rows, moved within the buffer instead of read again from the image (for the
// one-output-row blocks of the wide 3x3 layers, a third of the rows each block reads).
struct LastBlock {
    unsigned long call = 0;
    int oy1 = -1;
    long rows_in = 0;
};
thread_local LastBlock last_block;
std::atomic<unsigned long> calls{0};

// The input rows of output rows [oy0, oy1), plane by plane, each row into both phases in one pass.
void copy_split_rows(const Job &job, int oy0, int oy1, long rows_in, float *buf) {
    const DirectConvShape &s = *job.s;
    const int q = job.layout.q;
    const long plane = direct_in_plane(s), q2 = 2L * q;
    LastBlock &last = last_block;
    long r0 = 0;
    const long shared = std::max(0, s.size - 2);
    if (shared > 0 && last.call == job.call && last.oy1 == oy0) {
        // Ascending channels: the rows move down, never onto rows still to move.
        for (long c = 0; c < s.channels; ++c)
            std::memmove(buf + c * rows_in * q2, buf + (c * last.rows_in + last.rows_in - shared) * q2,
                         sizeof(float) * q2 * shared);
        r0 = shared;
    }
    for (int c = 0; c < s.channels; ++c) {
        const long ahead = c + kAheadPlanes < s.channels ? kAheadPlanes * plane : 0;
        for (long r = r0; r < rows_in; ++r) {
            float *even = buf + (c * rows_in + r) * q2;
            const long iy = 2L * oy0 - s.pad + r;
            if (iy < 0 || iy >= s.height) std::fill(even, even + q2, 0.0f);
            else job.split(job.input + c * plane + iy * s.width, s.width, s.pad, q, even, even + q, ahead);
        }
    }
    last = {job.call, oy1, rows_in};
}

// One output row of a one-depth-block layer: the filters in even blocks of at most `most`, each over every column
// block (the same chain per element as any other order).
void run_row_by_filter_blocks(const Job &job, const DirectRows &row_rows, const float *row, int oy, int most) {
    const DirectConvShape &s = *job.s;
    const DirectLayout &lay = job.layout;
    const long plane_out = direct_out_plane(s);
    const int blocks = (s.filters + most - 1) / most, per = (s.filters + blocks - 1) / blocks;
    DirectRows d = row_rows;
    d.k0 = 0;
    d.k1 = (int)d.ldw;
    d.load_c = false;
    FusedEpilogue block_ep;
    for (int f0 = 0; f0 < s.filters; f0 += per) {
        d.w = job.weights + f0 * d.ldw;
        d.filters = std::min(per, s.filters - f0);
        d.epilogue = fused_epilogue_from(job.epilogue, f0, block_ep);
        for (int xb = 0; xb < lay.xblocks; ++xb) {
            const int x0 = xb * lay.span;
            d.b = row + x0;
            d.c = job.output + f0 * plane_out + (long)oy * s.out_w + x0;
            d.cols = std::min(lay.span, s.out_w - x0);
            d.vectors = lay.vectors_of(xb);
            job.kernel.rows(d);
        }
    }
}

// Output rows [oy0, oy1): their input rows into the buffer, then every row, column block and depth block.
void run_rows(const Job &job, int oy0, int oy1) {
    const DirectConvShape &s = *job.s;
    const DirectLayout &lay = job.layout;
    if (job.lanes.span) {
        lanes_image_rows(job.lanes, s, job.weights, job.input, job.output, job.epilogue, oy0, oy1);
        return;
    }
    const int st = s.stride, taps = s.size * s.size, K = s.channels * taps;
    const long rows_in = lay.rows_in(oy1 - oy0, s);
    std::vector<float> &buf = row_buffer;
    if ((long)buf.size() < lay.floats(oy1 - oy0, s)) buf.resize(lay.floats(oy1 - oy0, s));
    if (job.split) {
        copy_split_rows(job, oy0, oy1, rows_in, buf.data());
    } else {
        last_block = {};  // the buffer is about to hold other rows
        for (int c = 0; c < s.channels; ++c) {
            const float *plane = job.input + (long)c * direct_in_plane(s);
            for (long r = 0; r < rows_in; ++r)
                direct_fill_row(s, plane, (int)(oy0 - s.pad + r), lay.q, buf.data() + (c * rows_in + r) * lay.q);
        }
    }
    std::vector<int> &off = tap_offsets;
    off.resize(K);
    for (int k = 0; k < K; ++k) {
        const int c = k / taps, ky = k % taps / s.size, kx = k % s.size;
        off[k] = (int)(((c * rows_in + ky) * st + kx % st) * lay.q + kx / st);
    }
    const long plane_out = direct_out_plane(s);
    DirectRows d{};
    d.w = job.weights;
    d.ldw = K;
    d.tapoff = off.data();
    d.ldc = plane_out;
    d.filters = s.filters;
    d.vectors = lay.vectors;
    const int most = kFewChannelFilterRows;
    const bool filter_major = s.channels <= 4 && K <= kDepth && most < s.filters && job.epilogue &&
                              job.epilogue->activation == FusedActivation::kCustom;
    for (int oy = oy0; oy < oy1; ++oy) {
        const float *row = buf.data() + (long)(oy - oy0) * st * st * lay.q;
        if (filter_major) {
            run_row_by_filter_blocks(job, d, row, oy, most);
            continue;
        }
        for (int xb = 0; xb < lay.xblocks; ++xb) {
            const int x0 = xb * lay.span;
            d.b = row + x0;
            d.c = job.output + (long)oy * s.out_w + x0;
            d.cols = std::min(lay.span, s.out_w - x0);
            d.vectors = lay.vectors_of(xb);
            for (int k0 = 0; k0 < K; k0 += kDepth) {
                d.k0 = k0;
                d.k1 = std::min(K, k0 + kDepth);
                d.load_c = k0 > 0;
                d.epilogue = d.k1 == K ? job.epilogue : nullptr;
                job.kernel.rows(d);
            }
        }
        if (const FusedEpilogue *a = job.row_activation)
            for (int f = 0; f < s.filters; ++f)
                a->apply(job.output + f * plane_out + (long)oy * s.out_w, s.out_w, a->ctx);
    }
}

}  // namespace

DirectKernelInfo conv_direct_kernel_plain() { return {V1::W, rows_plain}; }

bool conv_direct_supported(const DirectConvShape &s) {
    if (s.channels < 1 || s.filters < 1 || s.size < 1 || s.out_h < 1 || s.out_w < 1) return false;
    if (s.stride != 1 && s.stride != 2) return false;
    if (s.pad < 0 || s.out_w != (s.width + 2 * s.pad - s.size) / s.stride + 1 ||
        s.out_h != (s.height + 2 * s.pad - s.size) / s.stride + 1)
        return false;
    const DirectLayout l = direct_layout_for(s, 1);  // the narrowest lanes give the longest rows
    return l.floats(1, s) <= kMaxBufferFloats;
}

bool conv_direct_lanes_shape(const DirectConvShape &s) {
    // A single filter vector too: each multiply-add still loads a value of its own (as the column-lane kernel's 16
    // filters x 1 vector do), but the image read in place saves the row copy (the 16-filter input layer at 416
    // 1.15x-1.2x faster in the network on 1 and 8 threads).
    const LanesRoutines r = conv_direct_lanes_routines();
    const int most = r.groups ? kAvx2LanesMostFilters : kLanesMostFilters;
    return s.stride == 2 && s.filters >= kLanesWidth && s.filters <= most && r.span != nullptr;
}

namespace {

// The weights packed for the filter-lane kernel on the calling thread, once per call as the column-lane kernels'
// are (a layer that keeps them packed hands them over instead).
// Or, when the layer's packed copy `kept` does not start on a cache line, that copy moved onto one: each tap's
// weight vectors are then loaded from one line each instead of two.
const float *pack_call_lanes_weights(const DirectConvShape &s, const float *weights, const float *kept,
                                     std::vector<float> &store) {
    if (kept && reinterpret_cast<std::uintptr_t>(kept) % 64 == 0) return kept;
    const int K = s.channels * s.size * s.size;
    const long n = (long)lanes_padded_filters(s.filters) * K;
    float *at = line_aligned(store, (size_t)n);
    if (kept) std::copy(kept, kept + n, at);
    else pack_lanes_weights(weights, s.filters, K, at);
    return at;
}

// A call's job and the epilogues it may point at: built in place, never copied (the job holds pointers into it).
// The weights it packs go to the calling thread's arrays, or to `own` where the call lives on beside other layers'
// (ConvDirectBands).
struct Setup {
    Job job;
    FusedEpilogue as_custom, in_registers;
    std::vector<float> *own = nullptr;
};

// The kernels, packed weights and layout of a call (input, output and the call's number left to the caller). The
// kernel is the first of these that takes the shape:
//   filter lanes (conv_direct_lanes.h)  conv_direct_lanes_shape: stride 2, 16-64 filters, a processor with the
//                                       kernel; the image read in place
//   packed stride 2 (conv_stride2.h)    stride 2, more than 4 channels: weights packed per block of filters
//   column lanes                        the rest: weights read in place, rows in column blocks of three vectors
//                                       and a last block of only the vectors it needs
// Stride-2 calls off the filter-lane kernel copy each input row once into both column phases.
void prepare(Setup &st, const DirectConvShape &s, const float *weights, const FusedEpilogue *epilogue,
             const float *lanes_weights) {
    Job &job = st.job;
    job = Job{&s, weights, nullptr, nullptr, epilogue, kernel_for_processor(), {}, 1};
    job.layout = direct_layout_for(s, job.kernel.lanes);
    const LanesRoutines lanes = conv_direct_lanes_shape(s) ? conv_direct_lanes_routines() : LanesRoutines{};
    // A kMish epilogue stays whole only on the filter-lane kernel, which computes mish as it transposes each row into
    // the output; the other kernels call the epilogue's activation on each finished row segment, as for any custom
    // one.
    if (epilogue && epilogue->activation == FusedActivation::kMish && !lanes.span) {
        st.as_custom = *epilogue;
        st.as_custom.activation = FusedActivation::kCustom;
        epilogue = &st.as_custom;
        job.epilogue = epilogue;
    }
    const bool packed2 = s.stride == 2 && s.channels > 4;
    if (lanes.span) {
        job.lanes = lanes;
        job.weights = pack_call_lanes_weights(s, weights, lanes_weights, st.own ? *st.own : packed_lanes);
    } else if (packed2) {
        // Packed once per call: a small copy next to the convolution (64 filters x 288 taps against
        // 256 x 256 outputs of them).
        const PackedKernelInfo packed = conv_stride2_kernel();
        const int K = s.channels * s.size * s.size;
        std::vector<float> &w = st.own ? *st.own : packed_weights;
        if ((long)w.size() < (long)s.filters * K) w.resize((size_t)s.filters * K);
        pack_stride2_weights(weights, s.filters, K, packed.most[job.layout.vectors - 1], w.data());
        job.weights = w.data();
        job.kernel = packed.kernel;
    } else {
        // A 208-column row runs as 4 x 48 + 16 columns, where blocks of one width were 13 x 16, each tap's input
        // vector shared by only 16 multiply-adds of broadcast weights (bound by loads): the 3-channel input layer at
        // 416 measured 1.06x-1.15x faster alone on 8 threads.
        job.layout = direct_layout_for(s, job.kernel.lanes, true);
    }
    // A custom activation (mish, swish, logistic) once per whole output row instead of once per column block:
    // its calls on 16-32 floats each cost about as much again as their arithmetic.
    if (!lanes.span && packed2 && epilogue && epilogue->activation == FusedActivation::kCustom &&
        job.layout.xblocks > 1) {
        st.in_registers = *epilogue;
        st.in_registers.activation = FusedActivation::kNone;
        job.epilogue = &st.in_registers;
        job.row_activation = epilogue;
    }
    if (s.stride == 2) job.split = split_stride2_row_routine();
}

// Rows per block: enough blocks (of `images` images) for every thread to get several, few enough input rows
// copied twice (stride 1 shares size - 1 rows between neighbouring blocks), a buffer that stays in L2.
int rows_per_block(const Job &job, long images, int threads) {
    const DirectConvShape &s = *job.s;
    int rows = (int)std::clamp(s.out_h * images / ((long)kItemsPerThread * threads), 1L, 8L);
    while (rows > 1 && job.layout.floats(rows, s) > kBufferFloats) --rows;
    return rows;
}

}  // namespace

int conv_direct_threads(const DirectConvShape &s) {
    const double work = 2.0 * s.filters * s.channels * s.size * s.size * s.out_h * s.out_w;
    return work >= kParallelFlops ? parallel_threads() : 1;
}

void conv_direct(const DirectConvShape &s, const float *weights, const float *input, float *output,
                 const FusedEpilogue *epilogue, const float *lanes_weights) {
    const int threads = conv_direct_threads(s);
    Setup st{};
    prepare(st, s, weights, epilogue, lanes_weights);
    Job &job = st.job;
    job.input = input;
    job.output = output;
    if (job.split) job.call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    job.rows_per_item = rows_per_block(job, 1, threads);
    const long blocks = (s.out_h + job.rows_per_item - 1) / job.rows_per_item;
    // Few rows for the threads (a small map's deep layer): the filter-lane kernel's rows go in items of a group of
    // filters each.
    const int groups = job.lanes.groups && threads > 1 && blocks < kItemsPerThread * threads
                           ? job.lanes.groups(s.filters)
                           : 1;
    const long items = blocks * groups;
    // Items in the threads' shares group by group where the weights outweigh the input (each thread then reads a
    // group's weights rather than all of them, every thread the whole input), else row block by row block.
    const bool by_groups = (long)s.filters * s.channels * s.size * s.size > (long)s.channels * s.height * s.width;
    auto block = [&](long i) {
        const long rows = by_groups ? i % blocks : i / groups, group = by_groups ? i / blocks : i % groups;
        const int oy0 = (int)rows * job.rows_per_item, oy1 = std::min(s.out_h, oy0 + job.rows_per_item);
        if (groups == 1) run_rows(job, oy0, oy1);
        else lanes_image_rows(job.lanes, s, job.weights, job.input, job.output, job.epilogue, oy0, oy1, (int)group);
    };
    // Each block first to the thread whose share of the rows holds it, so that a layer reads the rows of the layer
    // before it that the same thread wrote, from its own core's cache.
    parallel_for_by_shares(items, block, threads > 1 ? 2 : items + 1);
}

void conv_direct_images(const DirectConvShape &s, const float *weights, const float *input, long input_stride,
                        float *output, long output_stride, int images, const FusedEpilogue *epilogue) {
    if (images <= 0) return;
    const int threads = parallel_threads();
    Setup st{};
    prepare(st, s, weights, epilogue, nullptr);
    st.job.rows_per_item = rows_per_block(st.job, images, threads);
    // Each image its own job and call number: a thread's next block shares rows with its last only in one image.
    std::vector<Job> jobs((size_t)images, st.job);
    const unsigned long first = st.job.split ? calls.fetch_add(images, std::memory_order_relaxed) + 1 : 0;
    for (int b = 0; b < images; ++b) {
        jobs[b].input = input + b * input_stride;
        jobs[b].output = output + b * output_stride;
        if (st.job.split) jobs[b].call = first + b;
    }
    const int rows = st.job.rows_per_item;
    const long blocks = (s.out_h + rows - 1) / rows;
    parallel_for_by_shares(images * blocks, [&](long i) {
        const int oy0 = (int)(i % blocks) * rows;
        run_rows(jobs[i / blocks], oy0, std::min(s.out_h, oy0 + rows));
    });
}

struct ConvDirectBands::State {
    DirectConvShape shape;
    std::vector<float> weights;
    Setup st;
};

ConvDirectBands::ConvDirectBands(const DirectConvShape &s, const float *weights, const float *input, float *output,
                                 const FusedEpilogue *epilogue, const float *lanes_weights)
    : state_(new State) {
    State &b = *state_;
    b.shape = s;
    b.st.own = &b.weights;
    prepare(b.st, b.shape, weights, epilogue, lanes_weights);
    Job &job = b.st.job;
    job.input = input;
    job.output = output;
    job.rows_per_item = rows_per_block(job, 1, 1);
}

ConvDirectBands::~ConvDirectBands() { delete state_; }

void ConvDirectBands::rows(int oy0, int oy1, const float *input, long in_plane, float *output, long out_plane) {
    State &b = *state_;
    b.st.job.input = input;
    b.st.job.output = output;
    b.shape.in_plane = in_plane;
    b.shape.out_plane = out_plane;
    rows(oy0, oy1);
}

void ConvDirectBands::rows(int oy0, int oy1) {
    Job &job = state_->st.job;
    // A call number of its own: the rows a block shares with the last one lie in the thread's buffer only if no
    // other layer's band ran in between.
    if (job.split) job.call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    oy1 = std::min(oy1, state_->shape.out_h);
    for (int oy = oy0; oy < oy1; oy += job.rows_per_item) run_rows(job, oy, std::min(oy1, oy + job.rows_per_item));
}
