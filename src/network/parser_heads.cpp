// Section reader of the anchor-based detection head ([vorn]) and its list helpers.
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/option_list.h"
#include "network/parser.h"
#include "network/parser_heads.h"
#include "core/utils.h"
#include "heads/vorn_layer.h"

namespace {

// Entries of a comma list: 1 plus the commas before the first "#" (or the end).
int count_list_entries(const char *text) {
    int count = 1;
    for (const char *p = text; *p && *p != '#'; ++p)
        if (*p == ',') ++count;
    return count;
}

// Waits for one character when a person is at the terminal; never blocks otherwise.
void wait_for_key_if_interactive() {
    if (isatty(STDIN_FILENO)) std::getchar();
}

int iou_loss_code(const char *name) {
    if (!std::strcmp(name, "mse")) return MSE;
    if (!std::strcmp(name, "giou")) return GIOU;
    if (!std::strcmp(name, "diou")) return DIOU;
    if (!std::strcmp(name, "ciou")) return CIOU;
    return IOU;
}

int iou_thresh_kind_code(const char *name) {
    if (!std::strcmp(name, "iou")) return IOU;
    if (!std::strcmp(name, "giou")) return GIOU;
    if (!std::strcmp(name, "diou")) return DIOU;
    if (!std::strcmp(name, "ciou")) return CIOU;
    std::fprintf(stderr, " Wrong iou_thresh_kind = %s \n", name);
    return IOU;
}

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
    int value = option_find_int_quiet(options, "embedding_layer", 999999);
    if (value == 999999) return;
    int index = resolve_layer_reference(params, value, "embedding_layer");
    const layer &src = params.net.layers[index];
    std::printf(" embedding_layer_id = %d, ", index);
    if (src.out_w != l.w || src.out_h != l.h)
        config_error("embedding_layer = %d: layer %d has a %d x %d grid, the [vorn] head a %d x %d grid", value,
                     index, src.out_w, src.out_h, l.w, l.h);
    // The vectors come from the embedding layer's filters (its n); the decoder then reads n·embedding_size
    // channels of each cell of that layer's output, which must hold them.
    int filters = src.n;
    l.embedding_layer_id = index;
    l.embedding_size = filters / l.n;
    std::printf(" embedding_size = %d \n", l.embedding_size);
    if (l.embedding_size < 1)
        config_error("embedding_layer = %d: layer %d has %d channels, fewer than the %d anchors of the head", value,
                     index, filters, l.n);
    if (static_cast<long long>(l.embedding_size) * l.n > src.out_c)
        config_error("embedding_layer = %d: layer %d has %d filters but only %d output channels", value, index,
                     filters, src.out_c);
    if (filters % l.n != 0) {
        std::printf(" Warning: filters=%d number in embedding_layer=%d isn't divisable by number of anchors %d \n",
                    filters, index, l.n);
        wait_for_key_if_interactive();
    }
    // The decoder reads n*embedding_size channels of each cell; the forward pass copies exactly those.
    l.embedding_output = xcalloc_t(float, static_cast<size_t>(l.batch) * l.embedding_size * l.n * l.w * l.h);
}

void read_anchors(const char *text, layer &l) {
    if (!text) return;
    int count = std::min(count_list_entries(text), 2 * l.total);
    const char *p = text;
    for (int i = 0; i < count; ++i) {
        l.biases[i] = std::strtof(p, nullptr);
        const char *comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
}

}  // namespace

// Position of an earlier detection head whose truth records per image differ from `max_boxes`, or -1. The heads
// stride through the same truth array by their own max, so a different one would read other images' rows or
// past the array.
int head_with_other_max(const size_params &params, int max_boxes) {
    for (int k = 0; k < params.index && params.net.layers; ++k) {
        const layer &l = params.net.layers[k];
        bool head = l.type == LAYER_VORN || l.type == LAYER_GAUSSIAN_VORN || l.type == LAYER_REGION;
        if (head && l.max_boxes != max_boxes) return k;
    }
    return -1;
}

namespace {
// The training crop moves each side by up to jitter times the picture and scales it by up to resize (or its
// inverse): beyond these ranges a crop grows to many times the picture, and NaN reaches integer conversions.
constexpr float kMaxCropResize = 4;

void read_crop_ranges(list *options, layer &l) {
    l.jitter = require_float_range("[vorn]", "jitter", option_find_float(options, "jitter", .2f), 0, 1);
    l.resize = require_float_range("[vorn]", "resize", option_find_float_quiet(options, "resize", 1.0f),
                                   1 / kMaxCropResize, kMaxCropResize);
}

}  // namespace

int *parse_vorn_mask(const char *text, int *count) {
    if (!text) return nullptr;
    int n = count_list_entries(text);
    int *values = xcalloc_t(int, n);
    const char *p = text;
    for (int i = 0; i < n; ++i) {
        values[i] = option_value_to_int("mask", p);
        const char *comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    *count = n;
    return values;
}

float *get_classes_multipliers(const char *text, int classes, float max_delta) {
    if (!text) return nullptr;
    int count = 0;
    int *counts = parse_vorn_mask(text, &count);
    if (count != classes) {
        std::printf(" number of values in counters_per_class = %d doesn't match with classes = %d \n", count,
                    classes);
        std::free(counts);
        config_error("counters_per_class holds %d values for %d classes", count, classes);
    }
    int largest = 1;
    for (int i = 0; i < count; ++i) {
        counts[i] = std::max(counts[i], 1);
        largest = std::max(largest, counts[i]);
    }
    float *multipliers = xcalloc_t(float, classes);
    std::printf(" classes_multipliers: ");
    for (int i = 0; i < classes; ++i) {
        multipliers[i] = std::min(static_cast<float>(largest) / counts[i], max_delta);
        std::printf("%.1f, ", multipliers[i]);
    }
    std::printf("\n");
    std::free(counts);
    return multipliers;
}

layer parse_vorn(list *options, size_params params) {
    int classes = option_find_int(options, "classes", 20);
    int total = option_find_int(options, "num", 1);
    int num = total;
    if (total < 1) config_error("[vorn] num = %d: a head needs at least one anchor", total);
    if (classes < 0) config_error("[vorn] classes = %d: the class count cannot be negative", classes);
    int *mask = parse_vorn_mask(option_find_str_quiet(options, "mask", nullptr), &num);
    for (int i = 0; mask && i < num; ++i) {
        if (mask[i] < 0 || mask[i] >= total) {
            int bad = mask[i];
            std::free(mask);
            config_error("[vorn] mask value %d is not an anchor index 0 to %d (num = %d)", bad, total - 1, total);
        }
    }
    int max_boxes = option_find_int_quiet(options, "max", 200);
    if (max_boxes < 0) config_error("[vorn] max = %d: the truth box count cannot be negative", max_boxes);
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
        std::free(mask);
        std::printf("Error: l.outputs == params.inputs \n");
        std::printf("filters= in the [convolutional]-layer doesn't correspond to classes= or mask= in [vorn]-layer \n");
        config_error("[vorn] %d anchors (num = %d) x (classes = %d + 5) for an input of %d channels", num, total,
                     classes, params.c);
    }
    require_layer_count("[vorn]", "truth values", 6LL * max_boxes, params.batch);
    layer l = make_vorn_layer(params.batch, params.w, params.h, num, total, mask, classes, max_boxes);
    if (l.outputs != params.inputs)
        config_error("[vorn] the head holds %d values per image, its input %d", l.outputs, params.inputs);
    l.show_details = option_find_int_quiet(options, "show_details", 1);
    l.max_delta = option_find_float_quiet(options, "max_delta", FLT_MAX);
    l.classes_multipliers =
        get_classes_multipliers(option_find_str_quiet(options, "counters_per_class", nullptr), classes, l.max_delta);
    l.label_smooth_eps = option_find_float_quiet(options, "label_smooth_eps", 0.0f);
    l.scale_x_y = option_find_float_quiet(options, "scale_x_y", 1);
    l.objectness_smooth = option_find_int_quiet(options, "objectness_smooth", 0);
    l.new_coords = option_find_int_quiet(options, "new_coords", 0);
    l.iou_normalizer = option_find_float_quiet(options, "iou_normalizer", 0.75);
    l.obj_normalizer = option_find_float_quiet(options, "obj_normalizer", 1);
    l.cls_normalizer = option_find_float_quiet(options, "cls_normalizer", 1);
    l.delta_normalizer = option_find_float_quiet(options, "delta_normalizer", 1);
    const char *iou_loss = option_find_str_quiet(options, "iou_loss", "mse");
    l.iou_loss = iou_loss_code(iou_loss);
    std::fprintf(stderr,
                 "[vorn] params: iou loss: %s (%d), iou_norm: %2.2f, obj_norm: %2.2f, cls_norm: %2.2f, "
                 "delta_norm: %2.2f, scale_x_y: %2.2f\n",
                 iou_loss, l.iou_loss, l.iou_normalizer, l.obj_normalizer, l.cls_normalizer, l.delta_normalizer,
                 l.scale_x_y);
    l.iou_thresh_kind = iou_thresh_kind_code(option_find_str_quiet(options, "iou_thresh_kind", "iou"));
    l.beta_nms = option_find_float_quiet(options, "beta_nms", 0.6f);
    l.nms_kind = nms_kind_code(option_find_str_quiet(options, "nms_kind", "default"), l.beta_nms);
    read_crop_ranges(options, l);
    l.focal_loss = option_find_int_quiet(options, "focal_loss", 0);
    l.ignore_thresh = option_find_float(options, "ignore_thresh", .5f);
    l.truth_thresh = option_find_float(options, "truth_thresh", 1);
    l.iou_thresh = option_find_float_quiet(options, "iou_thresh", 1);
    l.random = option_find_float_quiet(options, "random", 0);
    l.track_history_size = option_find_int_quiet(options, "track_history_size", 5);
    l.sim_thresh = option_find_float_quiet(options, "sim_thresh", 0.8f);
    l.dets_for_track = option_find_int_quiet(options, "dets_for_track", 1);
    l.dets_for_show = option_find_int_quiet(options, "dets_for_show", 1);
    l.track_ciou_norm = option_find_float_quiet(options, "track_ciou_norm", 0.01f);
    read_embedding_layer(options, params, l);
    if (const char *map_file = option_find_str_quiet(options, "map", nullptr)) read_vorn_map(&l, map_file);
    read_anchors(option_find_str_quiet(options, "anchors", nullptr), l);
    return l;
}
