// Upper bounds of the convolution's host scratch, from the same dispatch that chooses its kernels.
#include "layers/convolutional/convolutional_scratch.h"

#include <algorithm>

#include "core/parallel.h"
#include "layers/convolutional/convolutional_forward_pieces.h"
#include "layers/convolutional/convolutional_weight_gradient_direct.h"
#include "layers/convolutional/convolutional_weight_gradient_lanes.h"
#include "layers/convolutional/convolutional_weight_gradient_packed.h"
#include "layers/convolutional/convolutional_weight_gradient_winograd.h"
#include "math/conv/conv_direct_lanes.h"
#include "math/conv/conv_dispatch.h"
#include "math/conv/conv_stride2_columns.h"
#include "math/conv/winograd.h"

namespace {

// Filters rounded up to the widest panel any multiply packs them in, with room for alignment.
double panel_filters(const layer &l) { return (l.n + 31) / 32 * 32.0 + 16; }

// Winograd's prepared filters: 36 planes of panels of filters by channels.
double winograd_filters(const layer &l) { return 36 * panel_filters(l) * l.c; }

double taps(const layer &l) { return static_cast<double>(l.size) * l.size * l.c / std::max(l.groups, 1); }

double forward_kept(const layer &l) {
    const ConvKernel inference = conv_forward_kernel(convolutional_dispatch_shape(l, false));
    double kept = 0;
    if (inference == ConvKernel::kWinograd) {
        // Prepared filters where they are kept, else their taps in the transforms' lanes (as many as the weights).
        kept += winograd_keeps_filters(l.n, l.c, l.h, l.w) ? winograd_filters(l) : panel_filters(l) * taps(l);
    } else if (l.groups == 1) {
        const bool lanes = inference == ConvKernel::kDirectLanes;
        kept += (lanes ? lanes_padded_filters(l.n) : panel_filters(l)) * taps(l);
    }
    // A training batch prepares the filters of a Winograd layer once for all its images.
    if (l.train && conv_forward_kernel(convolutional_dispatch_shape(l, true)) == ConvKernel::kWinograd &&
        !(inference == ConvKernel::kWinograd && winograd_keeps_filters(l.n, l.c, l.h, l.w)))
        kept += winograd_filters(l);
    return kept;
}

double weight_gradient_passes(const layer &l, const ConvDispatchShape &shape) {
    switch (conv_weight_gradient_kernel(shape)) {
        case ConvWeightKernel::kDirect: return weight_gradient_direct_scratch_floats(l, shape.threads);
        case ConvWeightKernel::kLanes: return weight_gradient_lanes_scratch_floats(l, shape.threads);
        case ConvWeightKernel::kWinograd: return weight_gradient_winograd_scratch_floats(l, shape.threads);
        case ConvWeightKernel::kColumns: break;
    }
    return batch_weight_gradient_scratch_floats(l);
}

double input_gradient_passes(const layer &l, const ConvDispatchShape &shape) {
    const double weights = l.nweights;
    // The weights transposed for the multiply, or flipped and prepared for Winograd's transforms, or reordered by
    // tap and by phase for the stride-2 gather.
    const ConvInputKernel kernel = conv_input_gradient_kernel(shape);
    double prepared = weights;
    if (kernel == ConvInputKernel::kWinograd) prepared = weights + winograd_filters(l);
    else if (kernel == ConvInputKernel::kStride2Gathered) prepared = 3 * weights;
    // Each thread's image (an image's share of the previous gradient) and the bands' columns, together at most
    // one column matrix.
    const double image = static_cast<double>(l.c) * l.h * l.w;
    return prepared + shape.threads * 3 * image + static_cast<double>(l.workspace_size) / sizeof(float);
}

// Each thread's image split by parity for the stride-2 packing, where it takes it.
double forward_passes(const layer &l, const ConvDispatchShape &shape) {
    const Stride2Columns columns{nullptr, l.h, l.w, l.size, l.pad * l.dilation, l.out_h, l.out_w};
    if (conv_forward_kernel(shape) != ConvKernel::kStride2Panels || !stride2_phases_apply(columns)) return 0;
    return shape.threads * static_cast<double>(stride2_phase_floats(columns, l.c / std::max(l.groups, 1)));
}

}  // namespace

layer_scratch convolutional_scratch(const layer &l) {
    layer_scratch s;
    if (l.nweights <= 0 || l.n <= 0 || l.c <= 0) return s;
    s.kept = forward_kept(l);
    const ConvDispatchShape shape = convolutional_dispatch_shape(l, l.train != 0);
    s.passes = forward_passes(l, shape);
    if (!l.train) return s;
    s.passes += input_gradient_passes(l, shape) + weight_gradient_passes(l, shape);
    return s;
}
