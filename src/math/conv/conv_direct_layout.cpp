// The direct convolution's row buffer layout and its stride-1 rows.
#include "math/conv/conv_direct_layout.h"

#include <algorithm>
#include <cstring>

namespace {

// Column-block width in vectors: the widest block unless a narrower one wastes clearly fewer lanes on the
// row's last block (a 104-wide row in blocks of 48 computes 144 columns, in blocks of 16 only 112).
// A narrower block costs more per computed column: each tap's input vectors feed fewer multiply-adds, and every
// multiply-add takes a broadcast weight. With 8 lanes (AVX2, whose multiply-add cannot broadcast from memory) that
// cost is larger: stride-2 layers of 16-32 channels on rows of 100-152 output columns, one thread, measured 1.08x
// per column in blocks of two vectors and 1.26x-1.31x in blocks of one against blocks of three (the 16 -> 32 layer
// at 208 ran 1.12x faster in blocks of three than in the blocks of one that the 16-lane costs picked).
int block_vectors(int out_w, int lanes) {
    const double two = lanes == 8 ? 1.08 : 1.03, one = lanes == 8 ? 1.28 : 1.1;
    int best = 3;
    double best_cost = 1e300;
    for (int nv = 3; nv >= 1; --nv) {
        const int span = nv * lanes;
        const double penalty = nv == 3 ? 1.0 : nv == 2 ? two : one;
        const double cost = static_cast<double>((out_w + span - 1) / span) * span * penalty;
        if (cost < best_cost) {
            best_cost = cost;
            best = nv;
        }
    }
    return best;
}

}  // namespace

DirectLayout direct_layout_for(const DirectConvShape &s, int lanes, bool tail) {
    DirectLayout l{};
    l.vectors = tail ? 3 : block_vectors(s.out_w, lanes);
    l.span = l.vectors * lanes;
    l.xblocks = (s.out_w + l.span - 1) / l.span;
    l.q = l.xblocks * l.span + (s.size - 1) / s.stride + 1;
    const int last = s.out_w - (l.xblocks - 1) * l.span;
    l.tail_vectors = tail ? (last + lanes - 1) / lanes : l.vectors;
    return l;
}

void direct_fill_row(const DirectConvShape &s, const float *plane, int iy, int q, float *dst) {
    if (iy < 0 || iy >= s.height) {
        std::fill(dst, dst + q, 0.0f);
        return;
    }
    // Columns [lo, hi) of dst lie inside the image.
    const int lo = std::min(s.pad, q), hi = std::clamp(s.width + s.pad, lo, q);
    std::fill(dst, dst + lo, 0.0f);
    if (hi > lo) std::memcpy(dst + lo, plane + (long)iy * s.width + (lo - s.pad), sizeof(float) * (hi - lo));
    std::fill(dst + hi, dst + q, 0.0f);
}
