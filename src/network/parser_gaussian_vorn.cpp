// Section reader of the Gaussian detection head ([Gaussian_vorn]).
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/option_list.h"
#include "core/utils.h"
#include "image/augmentation_ranges.h"
#include "heads/gaussian_vorn_layer.h"
#include "heads/vorn_layer.h"
#include "network/parser.h"
#include "network/parser_heads.h"

namespace {

// Serves both iou_loss and iou_thresh_kind. A name outside the list gives IOU without a message,
// so a misspelt loss ends up as IOU and not as the "mse" that an absent key gives.
int gaussian_iou_loss(const char *name) {
    if (!std::strcmp(name, "mse")) return MSE;
    if (!std::strcmp(name, "giou")) return GIOU;
    if (!std::strcmp(name, "diou")) return DIOU;
    if (!std::strcmp(name, "ciou")) return CIOU;
    return IOU;
}

// Unlisted names, "default" among them, fall through to NMS_DEFAULT without a message.
int gaussian_nms_kind(const char *name) {
    if (!std::strcmp(name, "greedynms")) return NMS_GREEDY;
    if (!std::strcmp(name, "diounms")) return NMS_DIOU;
    if (!std::strcmp(name, "cornersnms")) return NMS_CORNERS;
    return NMS_DEFAULT;
}

// Everything but the two corner names means the center, which is also what an absent key gives.
int gaussian_point(const char *name) {
    if (!std::strcmp(name, "left_top")) return POINT_LEFT_TOP;
    if (!std::strcmp(name, "right_bottom")) return POINT_RIGHT_BOTTOM;
    return POINT_CENTER;
}

// Fills in the keys that the constructor does not take. It runs on a constructed layer because it
// needs l.classes, and it leaves the map and the anchors to parse_gaussian_vorn.
void read_gaussian_settings(list *options, layer &l) {
    l.max_delta = option_find_float_quiet(options, "max_delta", FLT_MAX, kNonNegativeReal);
    // max_delta has to be read before this line, as it caps the multipliers. Its default FLT_MAX
    // leaves them uncapped.
    l.classes_multipliers = get_classes_multipliers(options, l.classes, l.max_delta);
    l.label_smooth_eps = option_find_float_quiet(options, "label_smooth_eps", 0.0f, kUnitReal);
    l.scale_x_y = option_find_float_quiet(options, "scale_x_y", 1, kNonNegativeReal);
    l.objectness_smooth = option_find_int_quiet(options, "objectness_smooth", 0, kFlag);
    l.uc_normalizer = option_find_float_quiet(options, "uc_normalizer", 1.0f, kNonNegativeReal);
    l.iou_normalizer = option_find_float_quiet(options, "iou_normalizer", 0.75f, kNonNegativeReal);
    l.obj_normalizer = option_find_float_quiet(options, "obj_normalizer", 1.0f, kNonNegativeReal);
    l.cls_normalizer = option_find_float_quiet(options, "cls_normalizer", 1, kNonNegativeReal);
    l.delta_normalizer = option_find_float_quiet(options, "delta_normalizer", 1, kNonNegativeReal);
    l.iou_loss = gaussian_iou_loss(option_find_str_quiet(options, "iou_loss", "mse"));
    const char *thresh_kind = option_find_str_quiet(options, "iou_thresh_kind", "iou");
    l.iou_thresh_kind = gaussian_iou_loss(thresh_kind);
    // The shared name table also knows "mse", which is no measure of overlap to hold against a
    // threshold, so that one answer is turned into IOU.
    if (l.iou_thresh_kind == MSE) l.iou_thresh_kind = IOU;
    l.beta_nms = option_find_float_quiet(options, "beta_nms", 0.6f, kNonNegativeReal);
    l.nms_kind = gaussian_nms_kind(option_find_str_quiet(options, "nms_kind", "default"));
    l.vorn_point = gaussian_point(option_find_str_quiet(options, "vorn_point", "center"));
    l.jitter = option_find_float(options, "jitter", .2f, augmentation_range::jitter);
    l.resize = option_find_float_quiet(options, "resize", 1.0f, augmentation_range::resize);
    l.ignore_thresh = option_find_float(options, "ignore_thresh", .5f, kThreshold);
    l.truth_thresh = option_find_float(options, "truth_thresh", 1, kThreshold);
    l.iou_thresh = option_find_float_quiet(options, "iou_thresh", 1, kThreshold);
    l.random = option_find_float_quiet(options, "random", 0, kNonNegativeReal);
}

}  // namespace

// Builds the head in a fixed order: sizes and mask, checks against the input, construction,
// settings, then map and anchors. The checks rely on config_error not coming back, since the code
// after them uses the values they refuse.
layer parse_gaussian_vorn(list *options, size_params params) {
    int classes = option_find_int(options, "classes", 20, kPositiveInt);
    int max_boxes = option_find_int_quiet(options, "max", 200, kNonNegativeInt);
    int total = option_find_int(options, "num", 1, kPositiveInt);
    int num = total;
    // This check and the image check stand before the mask is read, so they have no array to free
    // when they fail.
    int other = head_with_other_max(params, max_boxes);
    if (other >= 0)
        config_error("[Gaussian_vorn] max = %d differs from max = %d of the detection head at layer %d: every head "
                     "reads the truth rows of the batch, which have one width",
                     max_boxes, params.net.layers[other].max_boxes, other);
    if (!(params.h > 0 && params.w > 0 && params.c > 0))
        config_error("Layer before [Gaussian_vorn] layer must output image.");
    int *mask = read_head_mask(options, total, &num);
    // Each anchor of the mask takes classes + 9 channels: a mask of 3 with classes = 80 needs 3 *
    // 89 = 267. The 9LL makes the product 64 bits wide, so a huge classes cannot wrap round to a
    // matching number. Without a mask num is still total.
    if (static_cast<long long>(num) * (classes + 9LL) != params.c) {
        std::free(mask);
        std::printf("Error: l.outputs == params.inputs \n");
        std::printf("filters= in the [convolutional]-layer doesn't correspond to classes= or mask= in "
                    "[Gaussian_vorn]-layer \n");
        config_error("[Gaussian_vorn] %d anchors x (classes = %d + 9) for an input of %d channels", num, classes,
                     params.c);
    }
    require_layer_count("[Gaussian_vorn]", "truth values", 6LL * max_boxes, params.batch);
    layer l = make_gaussian_vorn_layer(params.batch, params.w, params.h, num, total, mask, classes, max_boxes);
    read_gaussian_settings(options, l);
    if (const char *map_file = option_find_str_quiet(options, "map", nullptr)) read_vorn_map(&l, map_file);
    // The list covers all l.total anchors, not just the ones in the mask, because mask entries are
    // indexes into the full set.
    read_head_anchors(options, l.total, l.biases);
    std::fprintf(stderr,
                 "Gaussian_vorn: iou loss: %d, iou_norm: %2.2f, cls_norm: %2.2f, uc_norm: %2.2f, scale_x_y: %2.2f, "
                 "nms_kind: %d, vorn_point: %d\n",
                 l.iou_loss, l.iou_normalizer, l.cls_normalizer, l.uc_normalizer, l.scale_x_y, l.nms_kind,
                 l.vorn_point);
    return l;
}
