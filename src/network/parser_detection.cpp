// Section reader of the single-grid detection layer ([detection]).
#include <cstdio>

#include "core/option_list.h"
#include "heads/detection_layer.h"
#include "network/parser.h"

layer parse_detection(list *options, size_params params) {
    int coords = option_find_int(options, "coords", 1);
    int classes = option_find_int(options, "classes", 1);
    int rescore = option_find_int(options, "rescore", 0);
    int num = option_find_int(options, "num", 1);
    int side = option_find_int(options, "side", 7);
    // The loss reads 4-value truth boxes and writes 4 box deltas per box, and the decoders step by 4.
    if (coords != 4) config_error("[detection] coords = %d: the layer predicts exactly 4 box values", coords);
    if (num < 1) config_error("[detection] num = %d: a cell needs at least one box", num);
    if (side < 1) config_error("[detection] side = %d: the grid needs at least one cell", side);
    if (classes < 1) config_error("[detection] classes = %d: the layer needs at least one class", classes);
    long long needed = count_product({side, side, (1LL + coords) * num + classes});
    if (needed != params.inputs)
        config_error("side*side*((1 + l.coords)*l.n + l.classes) == inputs: [detection] side = %d, num = %d, "
                     "classes = %d need %lld inputs, the layer in front gives %d",
                     side, num, classes, needed, params.inputs);
    require_layer_count("[detection]", "truth values", count_product({side, side, 1LL + coords + classes}),
                        params.batch);
    layer l = make_detection_layer(params.batch, params.inputs, num, side, classes, coords, rescore);
    l.softmax = option_find_int(options, "softmax", 0);
    l.sqrt = option_find_int(options, "sqrt", 0);
    l.max_boxes = option_find_int_quiet(options, "max", 200);
    l.coord_scale = option_find_float(options, "coord_scale", 1);
    l.forced = option_find_int(options, "forced", 0);
    l.object_scale = option_find_float(options, "object_scale", 1);
    l.noobject_scale = option_find_float(options, "noobject_scale", 1);
    l.class_scale = option_find_float(options, "class_scale", 1);
    l.jitter = option_find_float(options, "jitter", .2f);
    l.resize = option_find_float_quiet(options, "resize", 1.0f);
    l.random = option_find_int_quiet(options, "random", 0);
    l.reorg = option_find_int_quiet(options, "reorg", 0);
    return l;
}
