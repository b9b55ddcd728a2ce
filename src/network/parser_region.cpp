// Section reader of the region detection head ([region]).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/option_list.h"
#include "core/tree.h"
#include "core/utils.h"
#include "image/augmentation_ranges.h"
#include "heads/region_layer.h"
#include "network/parser.h"
#include "network/parser_heads.h"

namespace {

// The class tree must describe exactly the head's class values: the group softmax, the path probabilities and
// the decoder walk its nodes inside each slot.
void read_region_tree(const char *file, layer &l) {
    tree *t = read_tree(file);
    if (t->node_count != l.classes) {
        int nodes = t->node_count;
        free_tree(t);
        config_error("[region] tree = %s has %d nodes; the head has classes = %d", file, nodes, l.classes);
    }
    l.softmax_tree = t;
}

// The class-id map: truth id c trains class map[c], and the decoder reads node map[j] for class j; it must
// cover every class, with ids inside the classes.
void read_region_map(const char *file, layer &l) { l.map = read_class_map(file, l.classes, "[region] map", "head's"); }

void read_region_settings(list *options, layer &l) {
    l.log = option_find_int_quiet(options, "log", 0, kFlag);
    l.sqrt = option_find_int_quiet(options, "sqrt", 0, kFlag);
    l.softmax = option_find_int(options, "softmax", 0, kFlag);
    l.focal_loss = option_find_int_quiet(options, "focal_loss", 0, kFlag);
    l.jitter = option_find_float(options, "jitter", .2f, augmentation_range::jitter);
    l.resize = option_find_float_quiet(options, "resize", 1.0f, augmentation_range::resize);
    l.rescore = option_find_int_quiet(options, "rescore", 0, kFlag);
    l.thresh = option_find_float(options, "thresh", .5f, kThreshold);
    // -1: objectness weighed by the best overlap; 1 and 2: class targets weighed as well.
    l.classfix = option_find_int_quiet(options, "classfix", 0, integer_range{-1, 2});
    l.absolute = option_find_int_quiet(options, "absolute", 0, kFlag);
    l.random = option_find_float_quiet(options, "random", 0, kNonNegativeReal);
    l.coord_scale = option_find_float(options, "coord_scale", 1, kNonNegativeReal);
    l.object_scale = option_find_float(options, "object_scale", 1, kNonNegativeReal);
    l.noobject_scale = option_find_float(options, "noobject_scale", 1, kNonNegativeReal);
    l.mask_scale = option_find_float_quiet(options, "mask_scale", 1, kNonNegativeReal);
    l.class_scale = option_find_float(options, "class_scale", 1, kNonNegativeReal);
    l.bias_match = option_find_int_quiet(options, "bias_match", 0, kFlag);
}

}  // namespace

layer parse_region(list *options, size_params params) {
    // Every pass reads the box at 0..3, the objectness at 4 and the classes from 5 of each slot.
    int coords = option_find_int(options, "coords", 4, integer_range{4, 4});
    int classes = option_find_int(options, "classes", 20, kPositiveInt);
    int num = option_find_int(options, "num", 1, kPositiveInt);
    int max_boxes = option_find_int_quiet(options, "max", 200, kNonNegativeInt);
    int other = head_with_other_max(params, max_boxes);
    if (other >= 0)
        config_error("[region] max = %d differs from max = %d of the detection head at layer %d: every head reads "
                     "the truth rows of the batch, which have one width",
                     max_boxes, params.net.layers[other].max_boxes, other);
    if (!(params.h > 0 && params.w > 0 && params.c > 0)) config_error("Layer before [region] layer must output image.");
    if (static_cast<long long>(num) * (classes + coords + 1LL) != params.c) {
        std::printf("Error: l.outputs == params.inputs \n");
        std::printf("filters= in the [convolutional]-layer doesn't correspond to classes= or num= in "
                    "[region]-layer \n");
        config_error("[region] num = %d x (classes = %d + coords = %d + 1) for an input of %d channels", num, classes,
                     coords, params.c);
    }
    require_layer_count("[region]", "truth values", 6LL * max_boxes, params.batch);
    layer l = make_region_layer(params.batch, params.w, params.h, num, classes, coords, max_boxes);
    if (l.outputs != params.inputs)
        config_error("[region] the head holds %d values per image, its input %d", l.outputs, params.inputs);
    read_region_settings(options, l);
    if (const char *file = option_find_str_quiet(options, "tree", nullptr)) read_region_tree(file, l);
    if (const char *file = option_find_str_quiet(options, "map", nullptr)) read_region_map(file, l);
    read_head_anchors(options, l.n, l.biases);
    return l;
}
