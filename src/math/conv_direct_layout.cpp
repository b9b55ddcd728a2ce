// The direct convolution's row buffer layout and phase rows.
#include "math/conv_direct_layout.h"

#include <algorithm>
#include <cstring>

#include "math/gemm_fused.h"

namespace {

// Column-block width in vectors: the widest block unless a narrower one wastes clearly fewer lanes on the
// row's last block (a 104-wide row in blocks of 48 computes 144 columns, in blocks of 16 only 112).
int block_vectors(int out_w, int lanes) {
    int best = 3;
    double best_cost = 1e300;
    for (int nv = 3; nv >= 1; --nv) {
        const int span = nv * lanes;
        const double penalty = nv == 3 ? 1.0 : nv == 2 ? 1.03 : 1.1;  // more weight loads per multiply-add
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

void direct_fill_phase(const DirectConvShape &s, const float *plane, int iy, int phi, int q, float *dst) {
    if (iy < 0 || iy >= s.height) {
        std::fill(dst, dst + q, 0.0f);
        return;
    }
    const int first = s.pad - phi;  // q * stride >= first keeps the column inside on the left
    int lo = first <= 0 ? 0 : (first + s.stride - 1) / s.stride;
    const int last = s.width - 1 + s.pad - phi;
    int hi = last < 0 ? 0 : last / s.stride + 1;
    lo = std::min(lo, q);
    hi = std::clamp(hi, lo, q);
    std::fill(dst, dst + lo, 0.0f);
    const float *src = plane + (long)iy * s.width + ((long)lo * s.stride + phi - s.pad);
    const int n = hi - lo;
    if (s.stride == 1) std::memcpy(dst + lo, src, sizeof(float) * n);
    else if (s.stride == 2 && n > 0) gather_stride2_routine()(dst + lo, src, n);
    else
        for (int t = 0; t < n; ++t) dst[lo + t] = src[(long)t * s.stride];
    std::fill(dst + hi, dst + q, 0.0f);
}

