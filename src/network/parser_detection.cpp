// Section reader of the single-grid detection layer ([detection]).
#include <cstdio>

#include "core/option_list.h"
#include "heads/detection_layer.h"
#include "image/augmentation_ranges.h"
#include "network/parser.h"

// Reads one [detection] section, checks it against the input it will get, and only then builds the
// layer. The keys that set array sizes come first and their products are counted in 64 bits, so a
// mismatch ends in config_error before make_detection_layer runs. The remaining loss and
// augmentation keys go straight into the finished layer, since the constructor takes none of them.
layer parse_detection(list *options, size_params params) {
    // The loss reads 4-value truth boxes and writes 4 box deltas per box, and the decoders step by 4.
    int coords = option_find_int(options, "coords", 1, integer_range{4, 4});
    int classes = option_find_int(options, "classes", 1, kPositiveInt);
    int rescore = option_find_int(options, "rescore", 0, kFlag);
    int num = option_find_int(options, "num", 1, kPositiveInt);
    int side = option_find_int(options, "side", 7, kPositiveInt);
    if (coords != 4) config_error("[detection] coords = %d: the layer predicts exactly 4 box values", coords);
    // With side = 7, num = 2 and classes = 20 a cell needs (1 + 4) * 2 + 20 = 30 values, so the
    // layer in front must give exactly 7 * 7 * 30 = 1470.
    long long needed = count_product({side, side, (1LL + coords) * num + classes});
    if (needed != params.inputs)
        config_error("side*side*((1 + l.coords)*l.n + l.classes) == inputs: [detection] side = %d, num = %d, "
                     "classes = %d need %lld inputs, the layer in front gives %d",
                     side, num, classes, needed, params.inputs);
    // The truth has one box per cell whatever num is: 7 * 7 * (1 + 4 + 20) = 1225 values per image
    // in the same example.
    require_layer_count("[detection]", "truth values", count_product({side, side, 1LL + coords + classes}),
                        params.batch);
    layer l = make_detection_layer(params.batch, params.inputs, num, side, classes, coords, rescore);
    l.softmax = option_find_int(options, "softmax", 0, kFlag);
    l.sqrt = option_find_int(options, "sqrt", 0, kFlag);
    l.max_boxes = option_find_int_quiet(options, "max", 200, kNonNegativeInt);
    l.coord_scale = option_find_float(options, "coord_scale", 1, kNonNegativeReal);
    l.forced = option_find_int(options, "forced", 0, kFlag);
    l.object_scale = option_find_float(options, "object_scale", 1, kNonNegativeReal);
    l.noobject_scale = option_find_float(options, "noobject_scale", 1, kNonNegativeReal);
    l.class_scale = option_find_float(options, "class_scale", 1, kNonNegativeReal);
    l.jitter = option_find_float(options, "jitter", .2f, augmentation_range::jitter);
    l.resize = option_find_float_quiet(options, "resize", 1.0f, augmentation_range::resize);
    l.random = option_find_int_quiet(options, "random", 0, kFlag);
    l.reorg = option_find_int_quiet(options, "reorg", 0, kFlag);
    return l;
}
