// Section readers of the layers that carry their own weights or act element-wise: [convolutional],
// [connected], [local], [batchnorm], [activation] and [implicit]. Each reads its keys, refuses values the
// constructor cannot build a sound layer from, and calls the kind's constructor. Kinds whose constructor takes no
// training flag get the builder's one here: the passes clear a layer's gradient and update its weights only
// when the flag is set.
#include <cstdio>
#include <cstdlib>

#include "layers/activation_layer.h"
#include "math/activations.h"
#include "layers/batchnorm_layer.h"
#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_layer.h"
#include "layers/implicit_layer.h"
#include "layers/local_layer.h"
#include "core/option_list.h"
#include "network/parser.h"
#include "core/utils.h"

static const int kNoShareIndex = -1000000000;
// The deformation's rotation of the kernels, in degrees.
static constexpr real_range kKernelAngle{-360, 360};

// A stride is read from stride_x or stride_y, or from stride where those are missing: its errors name the key
// the user wrote.
struct conv_stride {
    int value;
    const char *key;
};

// The sizes the constructor multiplies out, counted in 64 bits first: the padded extent, the output map and the
// weights must fit the int fields (and per-batch loops) of the layer.
static void check_convolution_counts(const size_params &params, int n, int groups, int size, conv_stride stride_x,
                                     conv_stride stride_y, int dilation, int padding, int antialiasing) {
    const long long extent = static_cast<long long>(dilation) * (size - 1) + 1;
    const long long pad = static_cast<long long>(padding) * dilation;
    const long long padded_h = params.h + 2 * pad, padded_w = params.w + 2 * pad;
    if (padded_h < extent || padded_w < extent)
        config_error("[convolutional] size=%d with dilation=%d does not fit the padded %d x %d input", size,
                     dilation, params.w, params.h);
    // A step past the whole padded input gives the one output a step of that side gives, while the training
    // passes' scratch grows with the step: such a stride is a slip, not a shape.
    const struct {
        conv_stride stride;
        long long side;
        const char *name;
    } steps[] = {{stride_x, padded_w, "wide"}, {stride_y, padded_h, "high"}};
    for (const auto &s : steps)
        if (s.stride.value > s.side)
            config_error("[convolutional] %s=%d is larger than the padded input, %lld %s", s.stride.key,
                         s.stride.value, s.side, s.name);
    require_layer_count("[convolutional]", "padded input", padded_h > padded_w ? padded_h : padded_w, 1);
    require_layer_count("[convolutional]", "kernel extent", extent, 1);
    // The blur that follows an antialiased convolution carries the strides; the convolution itself keeps them 1.
    const long long sy = antialiasing ? 1 : stride_y.value, sx = antialiasing ? 1 : stride_x.value;
    const long long out_h = (padded_h - extent) / sy + 1, out_w = (padded_w - extent) / sx + 1;
    require_layer_count("[convolutional]", "outputs", count_product({out_h, out_w, n}), params.batch);
    require_layer_count("[convolutional]", "weights", count_product({params.c / groups, n, size, size}), 1);
    require_layer_count("[convolutional]", "workspace", count_product({out_h, out_w, size, size, params.c / groups}),
                        1);
}

// Resolves share_index to an earlier convolutional layer whose weight arrays have this layer's shape.
static layer *resolve_share_layer(size_params params, int share_index, int size, int c, int n, int groups) {
    if (share_index == kNoShareIndex) return nullptr;
    // Negative values count back from this layer; the result must be a layer already built.
    const int resolved = resolve_layer_reference(params, share_index, "share_index");
    layer *share = &params.net.layers[resolved];
    const int nweights = (c / groups) * n * size * size;
    if (share->type != LAYER_CONVOLUTIONAL)
        config_error("[convolutional] share_index=%d names layer %d, which is not a convolutional layer",
                     share_index, resolved);
    if (share->size != size || share->nweights != nweights || share->c != c || share->n != n)
        config_error("[convolutional] share_index=%d: layer %d differs in size, nweights, channels or filters",
                     share_index, resolved);
    return share;
}

layer parse_convolutional(list *options, size_params params) {
    const int n = option_find_int(options, "filters", 1, kPositiveInt);
    int groups = option_find_int_quiet(options, "groups", 1, kPositiveInt);
    const int size = option_find_int(options, "size", 1, kPositiveInt);
    // A stride_x or stride_y of 0 or below takes the value of stride.
    int stride_x = option_find_int_quiet(options, "stride_x", -1);
    int stride_y = option_find_int_quiet(options, "stride_y", -1);
    const char *stride_x_key = stride_x < 1 ? "stride" : "stride_x";
    const char *stride_y_key = stride_y < 1 ? "stride" : "stride_y";
    if (stride_x < 1 || stride_y < 1) {
        const int stride = option_find_int(options, "stride", 1, kPositiveInt);
        if (stride_x < 1) stride_x = stride;
        if (stride_y < 1) stride_y = stride;
    } else {
        option_find_int_quiet(options, "stride", 1, kPositiveInt);
    }
    int dilation = option_find_int_quiet(options, "dilation", 1, kPositiveInt);
    // 2: a 2x2 blur after the convolution carries its strides; any other value but 0 a 3x3 one.
    const int antialiasing = option_find_int_quiet(options, "antialiasing", 0);
    if (size == 1) dilation = 1;
    const int pad = option_find_int_quiet(options, "pad", 0, kFlag);
    int padding = option_find_int_quiet(options, "padding", 0, kNonNegativeInt);
    if (pad) padding = size / 2;

    const char *activation_s = option_find_str(options, "activation", "logistic");
    const ACTIVATION activation = get_activation(activation_s);
    const int assisted_excitation = option_find_float_as_int_quiet(options, "assisted_excitation", 0, kNonNegativeInt);
    const int share_index = option_find_int_quiet(options, "share_index", kNoShareIndex);

    if (!(params.h && params.w && params.c)) QX_FATAL("Layer before convolutional layer must output image.");

    int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0, kFlag);
    const int cbn = option_find_int_quiet(options, "cbn", 0, kFlag);
    if (cbn) batch_normalize = 2;
    const int binary = option_find_int_quiet(options, "binary", 0, kFlag);
    const int xnor = option_find_int_quiet(options, "xnor", 0, kFlag);
    const int use_bin_output = option_find_int_quiet(options, "bin_output", 0, kFlag);
    const int sway = option_find_int_quiet(options, "sway", 0, kFlag);
    const int rotate = option_find_int_quiet(options, "rotate", 0, kFlag);
    const int stretch = option_find_int_quiet(options, "stretch", 0, kFlag);
    const int stretch_sway = option_find_int_quiet(options, "stretch_sway", 0, kFlag);
    if ((sway + rotate + stretch + stretch_sway) >= 2) {
        printf(" Error: should be used only 1 param: sway=1, rotate=1 or stretch=1 in the [convolutional] layer \n");
        fatal_exit("Error: should be used only 1 param: sway=1, rotate=1 or stretch=1 in the [convolutional] layer");
    }
    const int deform = sway || rotate || stretch || stretch_sway;
    // The transforms work in stages of 4 kernels (8 with stretch_sway): a partial stage would be left unwritten.
    if (deform && groups > 0) check_deform_kernels(static_cast<long>(n) * (params.c / groups), stretch_sway);
    if (deform && size == 1) {
        printf(" Error: params (sway=1, rotate=1 or stretch=1) should be used only with size >=3 in the "
               "[convolutional] layer \n");
        fatal_exit("Error: params (sway=1, rotate=1 or stretch=1) should be used only with size >=3 in the "
                   "[convolutional] layer");
    }

    // The constructor makes groups below 1 into 1, and xnor layers always have one group.
    if (groups < 1 || xnor) groups = 1;
    if (params.c % groups != 0)
        config_error("[convolutional] groups=%d does not divide the %d input channels", groups, params.c);
    if (n % groups != 0) config_error("[convolutional] groups=%d does not divide filters=%d", groups, n);
    check_convolution_counts(params, n, groups, size, {stride_x, stride_x_key}, {stride_y, stride_y_key}, dilation,
                             padding, antialiasing);

    layer *share_layer = resolve_share_layer(params, share_index, size, params.c, n, groups);

    layer l = make_convolutional_layer(params.batch, 1, params.h, params.w, params.c, n, groups, size, stride_x,
                                       stride_y, dilation, padding, activation, batch_normalize, binary, xnor,
                                       params.net.adam, use_bin_output, params.index, antialiasing, share_layer,
                                       assisted_excitation, deform, params.train);
    l.flipped = option_find_int_quiet(options, "flipped", 0, kFlag);
    l.dot = option_find_float_quiet(options, "dot", 0);
    l.sway = sway;
    l.rotate = rotate;
    l.stretch = stretch;
    l.stretch_sway = stretch_sway;
    l.angle = option_find_float_quiet(options, "angle", 15, kKernelAngle);
    l.grad_centr = option_find_int_quiet(options, "grad_centr", 0, kFlag);
    l.reverse = option_find_float_quiet(options, "reverse", 0);
    l.coordconv = option_find_int_quiet(options, "coordconv", 0, kFlag);
    l.stream = option_find_int_quiet(options, "stream", -1, kLayerStreamRange);
    l.wait_stream = option_find_int_quiet(options, "wait_stream", -1, kLayerStreamRange);
    if (params.net.adam) {
        l.B1 = params.net.B1;
        l.B2 = params.net.B2;
        l.eps = params.net.eps;
    }
    return l;
}

layer parse_connected(list *options, size_params params) {
    const int output = option_find_int(options, "output", 1, kPositiveInt);
    const char *activation_s = option_find_str(options, "activation", "logistic");
    const ACTIVATION activation = get_activation(activation_s);
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0, kFlag);
    if (params.inputs < 1) config_error("[connected] the previous layer has no outputs");
    require_layer_count("[connected]", "outputs", output, params.batch);
    require_layer_count("[connected]", "weights", static_cast<long long>(params.inputs) * output, 1);
    layer l = make_connected_layer(params.batch, 1, params.inputs, output, activation, batch_normalize);
    l.train = params.train;
    return l;
}

layer parse_local(list *options, size_params params) {
    const int n = option_find_int(options, "filters", 1, kPositiveInt);
    const int size = option_find_int(options, "size", 1, kPositiveInt);
    const int stride = option_find_int(options, "stride", 1, kPositiveInt);
    const int pad = option_find_int(options, "pad", 0, kNonNegativeInt);
    const char *activation_s = option_find_str(options, "activation", "logistic");
    const ACTIVATION activation = get_activation(activation_s);

    if (!(params.h && params.w && params.c)) QX_FATAL("Layer before local layer must output image.");
    // The layer sizes its output (and its column buffer) with pad as a flag, while the unrolling pads by pad
    // pixels; refuse the combinations whose unrolling would write more columns than the buffer holds.
    const int dims[2] = {params.h, params.w};
    long long locations = 1;
    for (int in : dims) {
        const long long rule = (pad ? in - 1LL : static_cast<long long>(in) - size) / stride + 1;
        const long long unrolled = (in + 2LL * pad - size) / stride + 1;
        locations = count_product({locations, rule});
        if (rule < 1 || in + 2 * pad < size)
            config_error("[local] size=%d does not fit the %d x %d input", size, params.w, params.h);
        if (unrolled > rule)
            config_error("[local] pad=%d with size=%d unrolls %lld positions where the layer holds %lld", pad, size,
                         unrolled, rule);
    }
    require_layer_count("[local]", "outputs", count_product({locations, n}), params.batch);
    require_layer_count("[local]", "weights", count_product({locations, n, size, size, params.c}), 1);
    require_layer_count("[local]", "column buffer", count_product({locations, size, size, params.c}), 1);
    layer l = make_local_layer(params.batch, params.h, params.w, params.c, n, size, stride, pad, activation);
    l.train = params.train;
    return l;
}

layer parse_batchnorm(list *, size_params params) {
    // Statistics are taken per channel over the positions of an image: a flat input has neither.
    if (!(params.h > 0 && params.w > 0 && params.c > 0)) config_error("Layer before batchnorm layer must output image.");
    return make_batchnorm_layer(params.batch, params.w, params.h, params.c, params.train);
}

layer parse_activation(list *options, size_params params) {
    const char *activation_s = option_find_str(options, "activation", "linear");
    const ACTIVATION activation = get_activation(activation_s);
    layer l = make_activation_layer(params.batch, params.inputs, activation);
    l.train = params.train;
    l.h = l.out_h = params.h;
    l.w = l.out_w = params.w;
    l.c = l.out_c = params.c;
    return l;
}

layer parse_implicit(list *options, size_params params, network) {
    const float mean_init = option_find_float(options, "mean", 0.0f);
    const float std_init = option_find_float(options, "std", 0.2f, kNonNegativeReal);
    const int filters = option_find_int(options, "filters", 128, kPositiveInt);
    const int atoms = option_find_int_quiet(options, "atoms", 1, kPositiveInt);
    require_layer_count("[implicit]", "weights", static_cast<long long>(filters) * atoms, params.batch);
    layer l = make_implicit_layer(params.batch, params.index, mean_init, std_init, filters, atoms);
    l.train = params.train;
    return l;
}
