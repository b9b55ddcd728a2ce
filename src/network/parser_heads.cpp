// Section reader of the anchor-based detection head ([vorn]) and its list helpers.
#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/option_list.h"
#include "image/augmentation_ranges.h"
#include "network/parser.h"
#include "network/parser_heads.h"
#include "core/utils.h"
#include "heads/vorn_layer.h"

namespace {

// Unknown names give IOU silently, while an absent key gives "mse" and so MSE. The parameter line
// printed by parse_vorn shows both the name and the code, which makes a slip visible.
int iou_loss_code(const char *name) {
    if (!std::strcmp(name, "mse")) return MSE;
    if (!std::strcmp(name, "giou")) return GIOU;
    if (!std::strcmp(name, "diou")) return DIOU;
    if (!std::strcmp(name, "ciou")) return CIOU;
    return IOU;
}

// Unlike iou_loss_code this reports an unknown name before it falls back to IOU. "mse" is unknown
// here, since a threshold needs a measure of overlap.
int iou_thresh_kind_code(const char *name) {
    if (!std::strcmp(name, "iou")) return IOU;
    if (!std::strcmp(name, "giou")) return GIOU;
    if (!std::strcmp(name, "diou")) return DIOU;
    if (!std::strcmp(name, "ciou")) return CIOU;
    std::fprintf(stderr, " Wrong iou_thresh_kind = %s \n", name);
    return IOU;
}

// beta is only printed, not used in the choice. "default" returns before the message, and an
// unknown name is printed together with the code of NMS_DEFAULT, which shows that it was not
// recognised.
int nms_kind_code(const char *name, float beta) {
    if (!std::strcmp(name, "default")) return NMS_DEFAULT;
    int code = NMS_DEFAULT;
    if (!std::strcmp(name, "greedynms")) code = NMS_GREEDY;
    else if (!std::strcmp(name, "diounms")) code = NMS_DIOU;
    std::printf("nms_kind: %s (%d), beta = %f \n", name, code, beta);
    return code;
}

// Ties the head to a layer whose output holds per-anchor embedding vectors on the head's grid.
void read_embedding_layer(list *options, const size_params &params, layer &l) {
    // 999999 marks an absent key. A configuration that writes this very number is treated as
    // having no embedding layer.
    int value = option_find_int_quiet(options, "embedding_layer", 999999);
    if (value == 999999) return;
    int index = resolve_layer_reference(params, value, "embedding_layer");
    const layer &src = params.net.layers[index];
    std::printf(" embedding_layer_id = %d, ", index);
    // Vectors are looked up by the head's own cell positions, so both grids must agree in width
    // and height.
    if (src.out_w != l.w || src.out_h != l.h)
        config_error("embedding_layer = %d: layer %d has a %d x %d grid, the [vorn] head a %d x %d grid", value,
                     index, src.out_w, src.out_h, l.w, l.h);
    // The vectors come from the embedding layer's filters (its n); the decoder then reads n·embedding_size
    // channels of each cell of that layer's output, which must hold them.
    int filters = src.n;
    l.embedding_layer_id = index;
    // Integer division shares the filters among the anchors: 384 filters for 3 anchors give 128
    // each. With fewer filters than anchors the result is 0, which the check below refuses.
    l.embedding_size = filters / l.n;
    std::printf(" embedding_size = %d \n", l.embedding_size);
    if (l.embedding_size < 1)
        config_error("embedding_layer = %d: layer %d has %d channels, fewer than the %d anchors of the head", value,
                     index, filters, l.n);
    if (static_cast<long long>(l.embedding_size) * l.n > src.out_c)
        config_error("embedding_layer = %d: layer %d has %d filters but only %d output channels", value, index,
                     filters, src.out_c);
    // A remainder is allowed but its channels go unused: 128 filters for 3 anchors give vectors of
    // 42, so 126 channels are read and 2 are left over.
    if (filters % l.n != 0) {
        std::printf(" Warning: filters=%d number in embedding_layer=%d isn't divisable by number of anchors %d \n",
                    filters, index, l.n);
        wait_for_key_if_interactive();
    }
    // The decoder reads n*embedding_size channels of each cell; the forward pass copies exactly those.
    l.embedding_output = xcalloc_t(float, static_cast<size_t>(l.batch) * l.embedding_size * l.n * l.w * l.h);
}

}  // namespace

// Position of an earlier detection head whose truth records per image differ from `max_boxes`, or -1. The heads
// stride through the same truth array by their own max, so a different one would read other images' rows or
// past the array.
int head_with_other_max(const size_params &params, int max_boxes) {
    // Only layers before the one being built are looked at, and a null layer array counts as
    // having none. The first mismatch is returned, so its position can be named in the error.
    for (int k = 0; k < params.index && params.net.layers; ++k) {
        const layer &l = params.net.layers[k];
        bool head = l.type == LAYER_VORN || l.type == LAYER_GAUSSIAN_VORN || l.type == LAYER_REGION;
        if (head && l.max_boxes != max_boxes) return k;
    }
    return -1;
}

namespace {
// The bounds come from augmentation_range, as in the other detection readers, so one jitter or
// resize value is accepted or refused alike by all of them.
void read_crop_ranges(list *options, layer &l) {
    l.jitter = option_find_float(options, "jitter", .2f, augmentation_range::jitter);
    l.resize = option_find_float_quiet(options, "resize", 1.0f, augmentation_range::resize);
}

}  // namespace

// A null result with *count untouched lets the callers preset *count to total, which makes a head
// without a mask use every anchor. The caller owns the array until it hands it to the layer
// constructor, and frees it on the error paths before that.
int *read_head_mask(list *options, int total, int *count) {
    std::vector<int> mask;
    // With total = 9 the accepted indexes are 0 to 8. The 1LL makes the upper bound a 64-bit
    // value.
    if (!option_find_int_list(options, "mask", integer_range{0, total - 1LL}, &mask)) return nullptr;
    int *values = xcalloc_t(int, mask.size());
    std::copy(mask.begin(), mask.end(), values);
    *count = static_cast<int>(mask.size());
    return values;
}

// Works in two passes: the first raises low counts to 1 and finds the largest, the second divides.
// Counts of 100, 50 and 0 give multipliers 1, 2 and 100, and with max_delta = 10 the last becomes
// 10.
float *get_classes_multipliers(list *options, int classes, float max_delta) {
    std::vector<int> counts;
    if (!option_find_int_list(options, "counters_per_class", kAnyInt, &counts)) return nullptr;
    const int count = static_cast<int>(counts.size());
    if (count != classes) {
        std::printf(" number of values in counters_per_class = %d doesn't match with classes = %d \n", count,
                    classes);
        option_value_error(option_find_entry(options, "counters_per_class"), "%d values for %d classes", count,
                           classes);
    }
    int largest = 1;
    // The loop variable is a reference, so the raised counts stay in the vector and the division
    // below cannot meet a zero.
    for (int &c : counts) {
        c = std::max(c, 1);
        largest = std::max(largest, c);
    }
    float *multipliers = xcalloc_t(float, classes);
    std::printf(" classes_multipliers: ");
    for (int i = 0; i < classes; ++i) {
        // The cast comes before the division. In int arithmetic 100 / 60 would be 1 instead of
        // about 1.67.
        multipliers[i] = std::min(static_cast<float>(largest) / counts[static_cast<std::size_t>(i)], max_delta);
        std::printf("%.1f, ", multipliers[i]);
    }
    std::printf("\n");
    return multipliers;
}

void read_head_anchors(list *options, int anchors, float *biases) {
    std::vector<float> values;
    if (!option_find_float_list(options, "anchors", kPositiveReal, &values)) return;
    // Missing anchors would stay at their defaults and give boxes of the wrong size with full confidence.
    const long long needed = 2LL * anchors;
    // The callers pass the head's total, so num = 9 needs 18 values even when the mask picks 3
    // anchors.
    if (static_cast<long long>(values.size()) < needed)
        option_value_error(option_find_entry(options, "anchors"),
                           "%zu values for num = %d anchors, which need %lld (a width and a height each)",
                           values.size(), anchors, needed);
    // Copies exactly 2 * anchors values, so a longer list cannot run past the biases.
    std::copy(values.begin(), values.begin() + needed, biases);
}

// Reads the size keys, proves that they fit the input, constructs the head and then fills in the
// rest. Up to construction this function owns the mask, so each failing check frees it before
// config_error. The later keys are stored in the layer, and some of them depend on others read
// just before.
layer parse_vorn(list *options, size_params params) {
    int classes = option_find_int(options, "classes", 20, kNonNegativeInt);
    int total = option_find_int(options, "num", 1, kPositiveInt);
    int num = total;
    // num starts as total and changes only when a mask is given; the constructor gets both numbers
    // as well as the mask, which may be null.
    int *mask = read_head_mask(options, total, &num);
    int max_boxes = option_find_int_quiet(options, "max", 200, kNonNegativeInt);
    int other = head_with_other_max(params, max_boxes);
    if (other >= 0) {
        std::free(mask);
        config_error("[vorn] max = %d differs from max = %d of the detection head at layer %d: every head reads "
                     "the truth rows of the batch, which have one width",
                     max_boxes, params.net.layers[other].max_boxes, other);
    }
    if (!(params.h > 0 && params.w > 0 && params.c > 0)) {
        std::free(mask);
        config_error("Layer before [vorn] layer must output image.");
    }
    // The head takes its input unchanged: its anchors times (classes + 5) entries are the input's channels.
    // Checked before construction, counted wide, so that a num or classes no input can hold allocates nothing.
    if (static_cast<long long>(num) * (classes + 5LL) != params.c || total > params.inputs) {
        // For 3 masked anchors and 80 classes the input must have 3 * (80 + 5) = 255 channels.
        // total is tested apart from that product, because a short mask would otherwise let a num
        // of any size through.
        std::free(mask);
        std::printf("Error: l.outputs == params.inputs \n");
        std::printf("filters= in the [convolutional]-layer doesn't correspond to classes= or mask= in [vorn]-layer \n");
        config_error("[vorn] %d anchors (num = %d) x (classes = %d + 5) for an input of %d channels", num, total,
                     classes, params.c);
    }
    require_layer_count("[vorn]", "truth values", 6LL * max_boxes, params.batch);
    layer l = make_vorn_layer(params.batch, params.w, params.h, num, total, mask, classes, max_boxes);
    // Compares the size the constructor arrived at with the values that really come in. The
    // channel check above does not look at the whole grid.
    if (l.outputs != params.inputs)
        config_error("[vorn] the head holds %d values per image, its input %d", l.outputs, params.inputs);
    l.show_details = option_find_int_quiet(options, "show_details", 1, kFlag);
    l.max_delta = option_find_float_quiet(options, "max_delta", FLT_MAX, kNonNegativeReal);
    // Needs l.max_delta from the line before as its cap, so the two must stay in this order.
    l.classes_multipliers = get_classes_multipliers(options, classes, l.max_delta);
    l.label_smooth_eps = option_find_float_quiet(options, "label_smooth_eps", 0.0f, kUnitReal);
    l.scale_x_y = option_find_float_quiet(options, "scale_x_y", 1, kNonNegativeReal);
    l.objectness_smooth = option_find_int_quiet(options, "objectness_smooth", 0, kFlag);
    l.new_coords = option_find_int_quiet(options, "new_coords", 0, kFlag);
    l.iou_normalizer = option_find_float_quiet(options, "iou_normalizer", 0.75, kNonNegativeReal);
    l.obj_normalizer = option_find_float_quiet(options, "obj_normalizer", 1, kNonNegativeReal);
    l.cls_normalizer = option_find_float_quiet(options, "cls_normalizer", 1, kNonNegativeReal);
    l.delta_normalizer = option_find_float_quiet(options, "delta_normalizer", 1, kNonNegativeReal);
    const char *iou_loss = option_find_str_quiet(options, "iou_loss", "mse");
    l.iou_loss = iou_loss_code(iou_loss);
    std::fprintf(stderr,
                 "[vorn] params: iou loss: %s (%d), iou_norm: %2.2f, obj_norm: %2.2f, cls_norm: %2.2f, "
                 "delta_norm: %2.2f, scale_x_y: %2.2f\n",
                 iou_loss, l.iou_loss, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, l.delta_normalizer,
                 l.scale_x_y);
    l.iou_thresh_kind = iou_thresh_kind_code(option_find_str_quiet(options, "iou_thresh_kind", "iou"));
    l.beta_nms = option_find_float_quiet(options, "beta_nms", 0.6f, kNonNegativeReal);
    // beta_nms is read first because nms_kind_code prints it beside the chosen kind.
    l.nms_kind = nms_kind_code(option_find_str_quiet(options, "nms_kind", "default"), l.beta_nms);
    read_crop_ranges(options, l);
    l.focal_loss = option_find_int_quiet(options, "focal_loss", 0, kFlag);
    l.ignore_thresh = option_find_float(options, "ignore_thresh", .5f, kThreshold);
    l.truth_thresh = option_find_float(options, "truth_thresh", 1, kThreshold);
    l.iou_thresh = option_find_float_quiet(options, "iou_thresh", 1, kThreshold);
    l.random = option_find_float_quiet(options, "random", 0, kNonNegativeReal);
    l.track_history_size = option_find_int_quiet(options, "track_history_size", 5, kPositiveInt);
    l.sim_thresh = option_find_float_quiet(options, "sim_thresh", 0.8f, kThreshold);
    l.dets_for_track = option_find_int_quiet(options, "dets_for_track", 1, kNonNegativeInt);
    l.dets_for_show = option_find_int_quiet(options, "dets_for_show", 1, kNonNegativeInt);
    l.track_ciou_norm = option_find_float_quiet(options, "track_ciou_norm", 0.01f, kNonNegativeReal);
    // Has to follow construction: it compares grids with l.w and l.h, divides by l.n and sizes its
    // buffer by l.batch.
    read_embedding_layer(options, params, l);
    if (const char *map_file = option_find_str_quiet(options, "map", nullptr)) read_vorn_map(&l, map_file);
    // Runs after the constructor, which supplies the biases array and the defaults that remain
    // when the section has no anchors.
    read_head_anchors(options, l.total, l.biases);
    return l;
}
