// The staged stride-2 convolution's driver: the weights packed once per call, output rows dealt to the threads, each
// thread's ring of three staged input rows (row iy in slot iy mod 3, so the row two output rows share stays), then
// every group of filters over the row and the tile transposed into the output by the filter-lane kernel's finish.
#include "math/conv/conv_stride2_staged.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/parallel.h"
#include "math/conv/conv_direct_lanes.h"
#include "math/line_aligned.h"

namespace {

// Taps packed per item of the parallel packing on several threads (on one, the whole packing in one call).
constexpr int kPackTaps = 64;

struct Job {
    const DirectConvShape *s;
    const float *weights;  // packed
    const float *input;
    float *output;
    const FusedEpilogue *epilogue;
    LanesRoutines lanes;
    long pitch, row_floats;
    int pixels;
    unsigned long call;
};

// The rows this thread staged last, in slot iy mod 3 (tagged with the call, whose input they come from).
struct Ring {
    unsigned long call = 0;
    int held[3] = {-1, -1, -1};
    std::vector<float> data;
};
thread_local Ring ring;
thread_local std::vector<float> zero_rows, tile_data, packed_data;
std::atomic<unsigned long> calls{0};

// The array whose cache lines the finish's column groups follow (see conv_direct_lanes.h): the kept input's under
// a kMish epilogue that keeps it, else the output's.
const float *line_array(const FusedEpilogue *epilogue, const float *out) {
    if (epilogue && epilogue->activation == FusedActivation::kMish && epilogue->keep)
        return epilogue->keep + (out - epilogue->keep_of);
    return out;
}

// Output row oy's three input rows, staged where the ring does not hold them yet (rows outside the image: zeros).
void stage_rows(const Job &job, int oy, const float *rows[3]) {
    const DirectConvShape &s = *job.s;
    Ring &r = ring;
    float *slots = line_aligned(r.data, (size_t)(3 * job.row_floats));
    if (r.call != job.call) {
        r.call = job.call;
        std::fill(r.held, r.held + 3, -1);
    }
    std::vector<float> &zeros = zero_rows;
    if ((long)zeros.size() < job.row_floats) zeros.assign((size_t)job.row_floats, 0.0f);
    const long plane_in = (long)s.height * s.width;
    for (int ky = 0; ky < 3; ++ky) {
        const int iy = 2 * oy + ky - s.pad;
        if (iy < 0 || iy >= s.height) {
            rows[ky] = zeros.data();
            continue;
        }
        const int slot = iy % 3;
        float *row = slots + slot * job.row_floats;
        if (r.held[slot] != iy) {
            stage_row_avx512({job.input + (long)iy * s.width, plane_in, s.channels, s.width, s.pad, job.pixels,
                              job.pitch},
                             row);
            r.held[slot] = iy;
        }
        rows[ky] = row;
    }
}

void run_row(const Job &job, int oy) {
    const DirectConvShape &s = *job.s;
    StagedSpan d{};
    stage_rows(job, oy, d.rows);
    const long plane_in = (long)s.height * s.width, plane_out = (long)s.out_h * s.out_w;
    const int K = s.channels * 9;
    d.pitch = job.pitch;
    d.channels = s.channels;
    d.cols = s.out_w;
    d.tile = line_aligned(tile_data, (size_t)lanes_tile_floats(s.out_w + kLanesWidth, kStagedGroupFilters));
    // The next output row's new input rows (two, contiguous in each plane) asked into L2 while this one is computed,
    // and each group's output row before the finish stores it: the residual detector's 104 -> 52 layer in the
    // network spent 3x as long staging and 5x as long in the finish without (each input row's run of lines is too
    // short for the hardware to fetch ahead), some 1.15x longer in all.
    const int next = 2 * (oy + 1) + 1 - s.pad;
    const int fetch_rows = oy + 1 < s.out_h ? std::clamp(s.height - next, 0, 2) : 0;
    FusedEpilogue group_ep;
    for (int f0 = 0; f0 < s.filters; f0 += kStagedGroupFilters) {
        d.group = std::min(kStagedGroupFilters, s.filters - f0);
        d.w = job.weights + (long)f0 * K;
        d.epilogue = fused_epilogue_from(job.epilogue, f0, group_ep);
        float *out = job.output + f0 * plane_out + (long)oy * s.out_w;
        for (int c0 = 0; c0 < s.channels; c0 += kStagedSpanChannels) {
            d.c0 = c0;
            d.c1 = std::min(s.channels, c0 + kStagedSpanChannels);
            // The input rows with the first group's spans, each its own planes; the output row with the last span.
            d.fetch_in = {};
            if (f0 == 0 && fetch_rows > 0)
                d.fetch_in = {job.input + c0 * plane_in + (long)next * s.width, plane_in, (long)fetch_rows * s.width,
                              d.c1 - c0};
            d.fetch_out = {};
            if (d.c1 == s.channels) d.fetch_out = {out, plane_out, s.out_w, d.group};
            staged_span_avx512(d);
        }
        job.lanes.finish({d.tile, s.out_w, d.group, out, plane_out, d.epilogue,
                          lanes_first_group(line_array(d.epilogue, out), plane_out)});
    }
}

}  // namespace

bool conv_stride2_staged_shape(const DirectConvShape &s) {
    return conv_direct_supported(s) && s.size == 3 && s.stride == 2 && s.pad <= 2 &&
           s.channels % kStagedChannels == 0 && gemm_fused_kernel() == FusedKernel::kAvx512 &&
           conv_direct_lanes_routines().finish != nullptr;
}

void pack_staged_weights(const float *weights, int filters, int K, float *out) {
    for (int f0 = 0; f0 < filters; f0 += kStagedGroupFilters)
        pack_lanes_weights(weights + (long)f0 * K, std::min(kStagedGroupFilters, filters - f0), K, out + (long)f0 * K);
}

void conv_stride2_staged(const DirectConvShape &s, const float *weights, const float *input, float *output,
                         const FusedEpilogue *epilogue) {
    const int K = s.channels * 9, threads = conv_direct_threads(s);
    float *packed = line_aligned(packed_data, (size_t)lanes_padded_filters(s.filters) * K);
    // On several threads, the packing shared out too: on the calling thread alone it left the others waiting.
    if (threads > 1)
        parallel_for((K + kPackTaps - 1) / kPackTaps, [&](long i) {
            const int k0 = (int)i * kPackTaps;
            pack_staged_weights_avx512(weights, s.filters, K, k0, std::min(K, k0 + kPackTaps), packed);
        });
    else
        pack_staged_weights_avx512(weights, s.filters, K, 0, K, packed);
    // Column x reads pixels 2 x .. 2 x + 2.
    const int pixels = 2 * s.out_w + 1;
    const long pitch = (long)(pixels + 15) / 16 * 16 * kStagedChannels;
    const Job job{&s,    packed, input, output, epilogue, conv_direct_lanes_routines(), pitch,
                  pitch * (s.channels / kStagedChannels), pixels, calls.fetch_add(1) + 1};
    // Each row first to the thread whose share of the rows holds it (its input rows are those the same thread wrote
    // in the layer before, on a network of such layers), and a thread's rows in order, sharing staged rows.
    parallel_for_by_shares(
        s.out_h, [&](long oy) { run_row(job, (int)oy); }, threads > 1 ? 2 : s.out_h + 1);
}
