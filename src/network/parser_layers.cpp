// Section readers of the pooling, reshaping, dropout, normalization, softmax and cost layers, and of the layers
// that read earlier layers by position (route, shortcut, scale_channels, sam).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "math/activations.h"
#include "layers/avgpool_layer.h"
#include "layers/cost_layer.h"
#include "layers/crop_layer.h"
#include "layers/dropout_layer.h"
#include "layers/maxpool_layer.h"
#include "layers/normalization_layer.h"
#include "core/option_list.h"
#include "image/augmentation_ranges.h"
#include "network/parser.h"
#include "layers/reorg_layer.h"
#include "layers/route_layer.h"
#include "layers/sam_layer.h"
#include "layers/scale_channels_layer.h"
#include "layers/shortcut_layer.h"
#include "layers/softmax_layer.h"
#include "layers/upsample_layer.h"
#include "core/utils.h"

namespace {

// Flat outputs, with a zero in their width, height or channels, are refused here. The message goes
// through "%s" so that a percent sign in it would not be taken for a format.
void require_image(const size_params &params, const char *message) {
    if (params.h == 0 || params.w == 0 || params.c == 0) config_error("%s", message);
}

// The comma-separated layer positions of key, each read whole, resolved against the layer being built and
// range-checked; false when the key is absent.
bool read_layer_list(list *options, const size_params &params, const char *key, std::vector<int> *indexes) {
    std::vector<int> positions;
    // Leaves *indexes as it was when the key is absent; it is cleared only once a list has been
    // read.
    if (!option_find_int_list(options, key, kAnyInt, &positions)) return false;
    indexes->clear();
    // Order and duplicates are kept, so a layer named twice appears twice. The callers rely on
    // entry i of the result matching entry i of the list.
    for (int position : positions) indexes->push_back(resolve_layer_reference(params, position, key));
    return true;
}

// Makes a heap copy that outlives the caller's vector, for constructors that take plain arrays.
int *copy_ints(const std::vector<int> &v) {
    int *out = xcalloc_t(int, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

// The stride keys shared by [maxpool] and [local_avgpool]; each stride's errors name the key it was read from.
struct PoolKeys {
    // All four numbers are filled by read_pool_keys, and the strides and the size are at least 1,
    // so check_pool_counts may divide by the strides.
    int stride_x, stride_y, size, padding;
    // Both point at string literals, so they stay valid for as long as the program runs and need
    // no freeing.
    const char *stride_x_key, *stride_y_key;
};

// Each key supplies the default of later ones, so the reading order matters. With only stride = 2
// given, both strides are 2, size is 2 and padding is 1; an input 416 wide then gives (416 + 1 -
// 2) / 2 + 1 = 208.
PoolKeys read_pool_keys(list *options) {
    const int stride = option_find_int(options, "stride", 1, kPositiveInt);
    PoolKeys k{};
    // Records where the value will come from: with stride_x absent the value is that of "stride",
    // and an error that named stride_x would point at a key the section does not have.
    k.stride_x_key = option_find(options, "stride_x") ? "stride_x" : "stride";
    k.stride_y_key = option_find(options, "stride_y") ? "stride_y" : "stride";
    k.stride_x = option_find_int_quiet(options, "stride_x", stride, kPositiveInt);
    k.stride_y = option_find_int_quiet(options, "stride_y", stride, kPositiveInt);
    k.size = option_find_int(options, "size", stride, kPositiveInt);
    // size is at least 1, so this default is at least 0. With a stride of 1 it keeps the input's
    // size: width 13 and size 3 give (13 + 2 - 3) / 1 + 1 = 13.
    k.padding = option_find_int_quiet(options, "padding", k.size - 1, kNonNegativeInt);
    return k;
}

// The pool's output counted in 64 bits before the constructor multiplies it out in int.
void check_pool_counts(const char *section, const size_params &params, const PoolKeys &k, int depth_channels) {
    // Pooling over depth keeps the width and height and replaces the channels, so strides and
    // padding play no part in the count and the checks below are skipped.
    if (depth_channels) {
        require_layer_count(section, "outputs", static_cast<long long>(params.w) * params.h * depth_channels,
                            params.batch);
        return;
    }
    // Widened before the addition, since an int sum of a large side and a large padding could
    // overflow.
    const long long padded_w = static_cast<long long>(params.w) + k.padding;
    const long long padded_h = static_cast<long long>(params.h) + k.padding;
    // A step past the whole padded input gives the one output a step of that side gives, while the passes'
    // scratch rows grow with the step: such a stride is a slip, not a shape.
    const struct {
        // Each row pairs a stride with the key it was read from and the padded side it moves
        // along, so one loop can check both directions and still name the right one.
        int stride;
        const char *key;
        long long side;
        const char *name;
    } steps[] = {{k.stride_x, k.stride_x_key, padded_w, "wide"}, {k.stride_y, k.stride_y_key, padded_h, "high"}};
    // Equality is allowed: on a padded side of 14 a stride of 14 passes and 15 is refused.
    for (const auto &s : steps)
        if (s.stride > s.side)
            config_error("%s %s = %d is larger than the padded input, %lld %s", section, s.key, s.stride, s.side,
                         s.name);
    // The longer side stands for both, because the shorter one fits whenever it does. It is a
    // length and not a per-image count, hence the batch of 1.
    require_layer_count(section, "padded input", padded_w > padded_h ? padded_w : padded_h, 1);
    // The division rounds down, so a last step that would leave the padded input is dropped: a
    // padded side of 14 with size 3 and stride 2 gives 11 / 2 + 1 = 6.
    const long long out_w = (padded_w - k.size) / k.stride_x + 1, out_h = (padded_h - k.size) / k.stride_y + 1;
    require_layer_count(section, "outputs", count_product({out_w, out_h, params.c}), params.batch);
}

// Shared by the layers that combine their input with one other layer. It returns a resolved index,
// ready for use in net.layers, and relies on config_error not returning, since indexes[0] needs at
// least one entry.
int single_reference(list *options, const size_params &params, const char *section) {
    std::vector<int> indexes;
    if (!read_layer_list(options, params, "from", &indexes))
        config_error("%s layer must specify its input layer: from = ...", section);
    // A list such as "-1,-3" is refused instead of using its first entry. The message shows the
    // text as it stands in the section.
    if (indexes.size() != 1)
        config_error("%s from = %s must name exactly one layer", section, option_find(options, "from"));
    return indexes[0];
}

// Kinds whose constructors take no train flag keep their own gradient: the driver clears a layer's gradient before
// a training pass only when the layer is marked as training.
layer trained(layer l, const size_params &params) {
    // The layer comes in by value, so the mark is set on this copy and callers must use the
    // returned one.
    l.train = params.train;
    return l;
}

// An absent key means "linear", so a section without an activation leaves the values unchanged.
ACTIVATION read_quiet_activation(list *options) {
    return get_activation(option_find_str_quiet(options, "activation", "linear"));
}

}  // namespace

// Keys and checks come before the constructor, which then receives sizes already known to fit.
// maxpool_zero_nonmax is the exception: its check needs the output size, which is known only after
// construction.
layer parse_maxpool(list *options, size_params params) {
    const PoolKeys k = read_pool_keys(options);
    const int maxpool_depth = option_find_int_quiet(options, "maxpool_depth", 0, kFlag);
    const int out_channels = option_find_int_quiet(options, "out_channels", 1, kPositiveInt);
    // 2: a 2x2 blur after the pool carries its strides; any other value but 0 a 3x3 one.
    const int antialiasing = option_find_int_quiet(options, "antialiasing", 0);
    require_image(params, "Layer before [maxpool] layer must output image.");
    // The channel count doubles as a switch: 0 tells check_pool_counts that this is an ordinary
    // pool over width and height. out_channels is at least 1, so pooling over depth cannot be
    // mistaken for it.
    check_pool_counts("[maxpool]", params, k, maxpool_depth ? out_channels : 0);
    layer l = make_maxpool_layer(params.batch, params.h, params.w, params.c, k.size, k.stride_x, k.stride_y,
                                 k.padding, maxpool_depth, out_channels, antialiasing, 0, params.train);
    l.maxpool_zero_nonmax = option_find_int_quiet(options, "maxpool_zero_nonmax", 0, kFlag);
    // Clearing the outputs that are not their own window's maximum compares input and output one to one.
    if (l.maxpool_zero_nonmax && (l.maxpool_depth || l.out_w != l.w || l.out_h != l.h))
        config_error("[maxpool] maxpool_zero_nonmax = %d needs an output of the input's size (stride 1, padding = "
                     "size - 1, no maxpool_depth), got %d x %d -> %d x %d",
                     l.maxpool_zero_nonmax, l.w, l.h, l.out_w, l.out_h);
    // The train flag went in through the constructor, so this layer does not pass through
    // trained().
    return l;
}

// Builds on the max pooling constructor. The arguments 0, 1, 0 switch off pooling over depth and
// antialiasing, and the 1 after them, which is 0 in parse_maxpool, selects averaging.
layer parse_local_avgpool(list *options, size_params params) {
    const PoolKeys k = read_pool_keys(options);
    require_image(params, "Layer before [local_avgpool] layer must output image.");
    // The final 0 says that there is no pooling over depth, so the strides and the padded sides
    // are checked in both directions.
    check_pool_counts("[local_avgpool]", params, k, 0);
    return make_maxpool_layer(params.batch, params.h, params.w, params.c, k.size, k.stride_x, k.stride_y, k.padding,
                              0, 1, 0, 1, params.train);
}

// Takes no keys, so the list is unnamed; the output follows from the input's shape alone.
layer parse_avgpool(list *, size_params params) {
    require_image(params, "Layer before avgpool layer must output image.");
    return trained(make_avgpool_layer(params.batch, params.w, params.h, params.c), params);
}

// Whether stride divides the input's shape is not tested here; this reader only ensures a stride
// of at least 1 and an input that is an image.
layer parse_reorg(list *options, size_params params) {
    const int stride = option_find_int(options, "stride", 1, kPositiveInt);
    const int reverse = option_find_int_quiet(options, "reverse", 0, kFlag);
    require_image(params, "Layer before reorg layer must output image.");
    return trained(make_reorg_layer(params.batch, params.w, params.h, params.c, stride, reverse), params);
}

// Reads the same keys as parse_reorg but ends in a different constructor, so the two sections are
// not interchangeable. The line it prints shows in the log which one was used.
layer parse_reorg_old(list *options, size_params params) {
    std::printf("\n reorg_old \n");
    const int stride = option_find_int(options, "stride", 1, kPositiveInt);
    const int reverse = option_find_int_quiet(options, "reverse", 0, kFlag);
    require_image(params, "Layer before reorg layer must output image.");
    return trained(make_reorg_old_layer(params.batch, params.w, params.h, params.c, stride, reverse), params);
}

layer parse_upsample(list *options, size_params params, network) {
    // A negative stride downsamples; 0 does neither. Upsampling multiplies both sides by it, so count the result
    // wide first.
    const int stride = option_find_int(options, "stride", 2, integer_range{-INT_MAX, INT_MAX});
    // Only a positive stride can make the output larger than the input. For 13 x 13 x 256 and
    // stride = 2 the count is 26 * 26 * 256 = 173056 per image.
    if (stride > 0)
        require_layer_count("[upsample]", "outputs",
                            count_product({params.w, stride, params.h, stride, params.c}), params.batch);
    layer l = make_upsample_layer(params.batch, params.w, params.h, params.c, stride);
    // Set after construction because the constructor does not take it. No range is given, so zero
    // and negative factors are accepted.
    l.scale = option_find_float_quiet(options, "scale", 1);
    return trained(l, params);
}

// The output takes its width and height from the section and only its channels from the input.
// Both crop sides default to 1, so a section that leaves them out gives a single position.
layer parse_crop(list *options, size_params params) {
    const int crop_height = option_find_int(options, "crop_height", 1, kPositiveInt);
    const int crop_width = option_find_int(options, "crop_width", 1, kPositiveInt);
    const int flip = option_find_int(options, "flip", 0, kFlag);
    const float angle = option_find_float(options, "angle", 0, augmentation_range::angle);
    const float saturation = option_find_float(options, "saturation", 1, augmentation_range::saturation);
    const float exposure = option_find_float(options, "exposure", 1, augmentation_range::exposure);
    require_image(params, "Layer before crop layer must output image.");
    const int noadjust = option_find_int_quiet(options, "noadjust", 0, kFlag);
    // Counts the cropped size and not the input's, because that is what the layer will hold for
    // each image of the batch.
    require_layer_count("[crop]", "outputs", count_product({crop_width, crop_height, params.c}),
                        params.batch);
    layer l = make_crop_layer(params.batch, params.h, params.w, params.c, crop_height, crop_width, flip, angle,
                              saturation, exposure);
    // shift and noadjust are not constructor arguments, so they are stored afterwards.
    l.shift = option_find_float(options, "shift", 0);
    l.noadjust = noadjust;
    return l;
}

layer parse_dropout(list *options, size_params params) {
    // The kept values are scaled by 1 / (1 - probability).
    const float probability = option_find_float(options, "probability", .2f, real_range{0, 1, false, true});
    // The block size can be given relative to the layer or in cells. The steps below reduce the
    // two keys to one in a fixed order: limit the absolute size, supply a default when neither is
    // set, then let the absolute size win when both are.
    const int dropblock = option_find_int_quiet(options, "dropblock", 0, kFlag);
    float dropblock_size_rel = option_find_float_quiet(options, "dropblock_size_rel", 0, kUnitReal);
    int dropblock_size_abs = option_find_float_as_int_quiet(options, "dropblock_size_abs", 0, kNonNegativeInt);
    // A block cannot be larger than the map it is cut from, so the size drops to the shorter side:
    // 12 on a 10 x 8 layer becomes 8. An absent key gives 0 and does not get here.
    if (params.w < dropblock_size_abs || params.h < dropblock_size_abs) {
        std::printf(" [dropout] - dropblock_size_abs = %d that is bigger than layer size %d x %d \n",
                    dropblock_size_abs, params.w, params.h);
        dropblock_size_abs = params.w < params.h ? params.w : params.h;
    }
    // Applies only with dropblock on. Plain dropout needs no block size, so both values may stay 0
    // there.
    if (dropblock && !dropblock_size_rel && !dropblock_size_abs) {
        std::printf(" [dropout] - None of the parameters (dropblock_size_rel or dropblock_size_abs) are set, will be "
                    "used: dropblock_size_abs = 7 \n");
        dropblock_size_abs = 7;
    }
    // Clearing the relative size leaves one non-zero setting, so the constructor is not given two
    // that contradict each other. With 0.3 and 7 set, 0.3 becomes 0 and 7 stays.
    if (dropblock_size_rel && dropblock_size_abs) {
        std::printf(" [dropout] - Both parameters are set, only the parameter will be used: dropblock_size_abs = %d "
                    "\n",
                    dropblock_size_abs);
        dropblock_size_rel = 0;
    }
    layer l = make_dropout_layer(params.batch, params.inputs, probability, dropblock, dropblock_size_rel,
                                 dropblock_size_abs, params.w, params.h, params.c);
    // Dropout changes values and not their layout, so the input's shape is passed on; a following
    // layer that requires an image would otherwise not see one.
    l.out_w = params.w;
    l.out_h = params.h;
    l.out_c = params.c;
    return l;
}

layer parse_normalization(list *options, size_params params) {
    // Each value is divided by a power of kappa plus alpha times a sum of squares: both keep it above 0.
    const float alpha = option_find_float(options, "alpha", .0001f, kNonNegativeReal);
    // The exponent has no range: with the base kept above 0 any power is defined, and beta = 0
    // simply divides by 1.
    const float beta = option_find_float(options, "beta", .75f);
    const float kappa = option_find_float(options, "kappa", 1, kPositiveReal);
    const int size = option_find_int(options, "size", 5, kPositiveInt);
    return trained(make_normalization_layer(params.batch, params.w, params.h, params.c, size, alpha, beta, kappa),
                   params);
}

// Builds the layer over the flat input first, then adds the optional class tree and the image
// shape. The tree and the spatial mode are each checked against params.inputs, because both decide
// which inputs the softmax reads.
layer parse_softmax(list *options, size_params params) {
    const int groups = option_find_int_quiet(options, "groups", 1, kPositiveInt);
    layer l = make_softmax_layer(params.batch, params.inputs, groups);
    l.temperature = option_find_float_quiet(options, "temperature", 1, kPositiveReal);
    // Null stands for an absent key, and softmax_tree is then neither set nor read here.
    const char *tree_file = option_find_str(options, "tree", nullptr);
    if (tree_file) {
        set_softmax_tree(&l, read_tree(tree_file));
        // The groups lie one after another in the input, so their sizes add up to the inputs the
        // tree needs: groups of 3 and 4 need 7. More inputs than that are accepted.
        int total = 0;
        for (int g = 0; g < l.softmax_tree->group_count; ++g) total += l.softmax_tree->group_size[g];
        if (total > params.inputs)
            config_error("[softmax] tree = %s has %d classes, more than the %d inputs", tree_file, total,
                         params.inputs);
    }
    // The probabilities keep the input's shape, so that a layer after the softmax still sees an image.
    l.w = l.out_w = params.w;
    l.h = l.out_h = params.h;
    l.c = l.out_c = params.c;
    l.spatial = option_find_float_as_int_quiet(options, "spatial", 0, kFlag);
    // The shape may hold zeros when the layer in front has a flat output, which is fine until
    // spatial is set. The product must then match exactly, for example 13 * 13 * 20 = 3380 inputs.
    if (l.spatial && (l.w < 1 || l.h < 1 || l.c < 1 || l.w * l.h * l.c != params.inputs))
        config_error("[softmax] spatial = %d needs an image input, got %d x %d x %d for %d inputs", l.spatial, l.w,
                     l.h, l.c, params.inputs);
    l.noloss = option_find_int_quiet(options, "noloss", 0, kFlag);
    return trained(l, params);
}

// The layer is sized by the flat input count, so it accepts outputs that are not images; the shape
// copied below may then hold zeros.
layer parse_cost(list *options, size_params params) {
    const char *type_s = option_find_str(options, "type", "sse");
    const COST_TYPE type = get_cost_type(type_s);
    const float scale = option_find_float_quiet(options, "scale", 1);
    layer l = make_cost_layer(params.batch, params.inputs, type, scale);
    // The share of the largest errors kept.
    l.ratio = option_find_float_quiet(options, "ratio", 0, kUnitReal);
    // The per-element error has the input's shape; a layer after the cost layer reads it as such.
    l.w = l.out_w = params.w;
    l.h = l.out_h = params.h;
    l.c = l.out_c = params.c;
    return trained(l, params);
}

// Joins the outputs of earlier layers. The list is resolved first, because the sizes, the total
// and the output shape are all worked out from the indexes.
layer parse_route(list *options, size_params params) {
    std::vector<int> indexes;
    if (!read_layer_list(options, params, "layers", &indexes)) config_error("Route Layer must specify input layers");
    const int n = static_cast<int>(indexes.size());
    std::vector<int> sizes;
    long long total = 0;
    // Reads the sizes from layers already built. Entry i of sizes belongs to entry i of indexes,
    // and a layer listed twice is counted twice.
    for (int index : indexes) {
        sizes.push_back(params.net.layers[index].outputs);
        total += params.net.layers[index].outputs;
    }
    // The total is kept in 64 bits because each input may fit an int while their sum does not. It
    // covers the full inputs, before any split into groups.
    require_layer_count("[route]", "outputs", total, params.batch);
    const int groups = option_find_int_quiet(options, "groups", 1, kPositiveInt);
    const int group_id = option_find_int_quiet(options, "group_id", 0, kNonNegativeInt);
    // Groups are numbered from 0, so groups = 2 allows 0 and 1, and the default of one group
    // allows only 0.
    if (group_id >= groups)
        config_error("[route] group_id = %d must be between 0 and groups - 1 = %d", group_id, groups - 1);
    int out_w = 0, out_h = 0, out_c = 0;
    // The shape is worked out separately because it depends on all the inputs and on groups, not
    // just on the sizes added up above.
    route_output_shape(params.net, indexes.data(), n, groups, &out_w, &out_h, &out_c);
    // The layer gets heap copies, since both vectors are gone when this function returns.
    layer l = make_route_layer(params.batch, n, copy_ints(indexes), copy_ints(sizes), groups, group_id);
    const layer &first = params.net.layers[indexes[0]];
    l.out_w = out_w;
    l.out_h = out_h;
    l.out_c = out_c;
    // Width and height are those of the first listed layer's input, while the channel count is the
    // route's own output.
    l.w = first.w;
    l.h = first.h;
    l.c = out_c;
    l.stream = option_find_int_quiet(options, "stream", -1, kLayerStreamRange);
    l.wait_stream = option_find_int_quiet(options, "wait_stream", -1, kLayerStreamRange);
    // Pads the log line by the number of inputs so that the columns line up. The chosen text holds
    // no conversions, which is why it may stand as the format itself.
    std::fprintf(stderr, n > 3 ? " \t    " : n > 1 ? " \t            " : " \t\t            ");
    std::fprintf(stderr, "           ");
    if (groups > 1)
        std::fprintf(stderr, "%d/%d", group_id, groups);
    else
        std::fprintf(stderr, "   ");
    std::fprintf(stderr, " -> %4d x%4d x%4d \n", out_w, out_h, out_c);
    return trained(l, params);
}

// Adds earlier outputs to the current input. Three arrays run parallel to the index list, so entry
// i of sizes, layers_output and layers_delta describes the layer at indexes[i]. net supplies the
// buffers of those layers.
layer parse_shortcut(list *options, size_params params, network net) {
    const ACTIVATION activation = get_activation(option_find_str(options, "activation", "linear"));
    // Held as std::string so that the comparisons below test the text and not the pointer.
    const std::string weights_type_s = option_find_str_quiet(options, "weights_type", "none");
    int weights_type = WEIGHTS_NONE;
    // "per_layer" is a second name for per_feature; the error text further down lists only the
    // main names.
    if (weights_type_s == "per_feature" || weights_type_s == "per_layer")
        weights_type = WEIGHTS_PER_FEATURE;
    else if (weights_type_s == "per_channel")
        weights_type = WEIGHTS_PER_CHANNEL;
    else if (weights_type_s != "none")
        config_error("Incorrect weights_type = %s \n Use one of: none, per_feature, per_channel",
                     weights_type_s.c_str());
    const std::string norm_s = option_find_str_quiet(options, "weights_normalization", "none");
    int weights_normalization = NORMALIZATION_NONE;
    // "avg_relu" means the same as "relu" here.
    if (norm_s == "relu" || norm_s == "avg_relu")
        weights_normalization = NORMALIZATION_RELU;
    else if (norm_s == "softmax")
        weights_normalization = NORMALIZATION_SOFTMAX;
    else if (norm_s != "none")
        config_error("Incorrect weights_normalization = %s \n Use one of: none, relu, softmax", norm_s.c_str());
    std::vector<int> indexes;
    if (!read_layer_list(options, params, "from", &indexes))
        config_error("Route Layer must specify input layers: from = ...");
    const int n = static_cast<int>(indexes.size());
    int *sizes = xcalloc_t(int, indexes.size());
    float **layers_output = xcalloc_t(float *, indexes.size());
    float **layers_delta = xcalloc_t(float *, indexes.size());
    for (int i = 0; i < n; ++i) {
        const layer &src = net.layers[indexes[static_cast<std::size_t>(i)]];
        // The sum walks both maps position by position: only the channel count may differ.
        if (!(params.w == src.out_w && params.h == src.out_h))
            config_error("[shortcut] from layer %d is %d x %d, the input is %d x %d (params.w == net.layers[index].out_w "
                         "&& params.h == net.layers[index].out_h)",
                         indexes[static_cast<std::size_t>(i)], src.out_w, src.out_h, params.w, params.h);
        // The size is the source's own output count, which may differ from the input's because the
        // channels may differ.
        sizes[i] = src.outputs;
        // These are the source layers' own buffers and not copies. If such a layer later gets a
        // new output or delta array, the pointer stored here must be renewed too.
        layers_output[i] = src.output;
        layers_delta[i] = src.delta;
    }
    layer l = make_shortcut_layer(params.batch, n, copy_ints(indexes), sizes, params.w, params.h, params.c,
                                  layers_output, layers_delta, nullptr, nullptr, weights_type, weights_normalization,
                                  activation, params.train);
    // Only writes the log: a difference in channels is allowed, but both shapes are shown so that
    // an unintended one is noticed.
    for (int i = 0; i < n; ++i) {
        const layer &src = net.layers[indexes[static_cast<std::size_t>(i)]];
        if (src.out_c != params.c)
            std::fprintf(stderr, " (%4d x%4d x%4d) + (%4d x%4d x%4d) \n", params.w, params.h, params.c, src.out_w,
                         src.out_h, src.out_c);
    }
    return l;
}

// Combines the input with one earlier layer. The constructor receives both shapes, and scale_wh
// goes along with them to say how the two relate; this reader itself does not compare them.
layer parse_scale_channels(list *options, size_params params, network net) {
    const int index = single_reference(options, params, "[scale_channels]");
    const int scale_wh = option_find_int_quiet(options, "scale_wh", 0, kFlag);
    const layer &from = net.layers[index];
    layer l = make_scale_channels_layer(params.batch, index, params.w, params.h, params.c, from.out_w, from.out_h,
                                        from.out_c, scale_wh);
    l.activation = read_quiet_activation(options);
    // Comes after the activation is stored, since it is handed the layer and can act only on what
    // is already set.
    prepare_activation_input(&l);
    return trained(l, params);
}

// Follows the same steps as parse_scale_channels, but has no scale_wh key. Both shapes go to the
// constructor without being compared here.
layer parse_sam(list *options, size_params params, network net) {
    const int index = single_reference(options, params, "[sam]");
    const layer &from = net.layers[index];
    layer l = make_sam_layer(params.batch, index, params.w, params.h, params.c, from.out_w, from.out_h, from.out_c);
    // As in parse_scale_channels, the activation must be in the layer before
    // prepare_activation_input gets it.
    l.activation = read_quiet_activation(options);
    prepare_activation_input(&l);
    return trained(l, params);
}
