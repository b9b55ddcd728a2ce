// The [contrastive] section reader: the class count, the [vorn] head the layer may be tied to, and the loss
// settings set after construction.
#include <cfloat>

#include "core/option_list.h"
#include "core/utils.h"
#include "layers/contrastive_layer.h"
#include "network/parser.h"

layer parse_contrastive(list *options, size_params params, network net) {
    const int classes = option_find_int(options, "classes", 1000, kPositiveInt);
    int position = option_find_int_quiet(options, "vorn_layer", 0);
    layer *head = nullptr;
    if (position < 0) position = params.index + position;
    if (position != 0) {
        if (position < 0 || position >= params.index)
            config_error("[contrastive] vorn_layer=%d does not name an earlier layer", position);
        if (net.layers[position].type != LAYER_VORN)
            config_error(" Error: [contrastive] layer should point to the [vorn] layer instead of %d layer! ",
                         position);
        head = &net.layers[position];
    }
    // The similarities are divided by the temperature: 0 or less (or NaN) gives no usable loss at any step.
    const float temperature = option_find_float_quiet(options, "temperature", 1, kPositiveReal);
    layer l = make_contrastive_layer(params.batch, params.w, params.h, params.c, classes, params.inputs, head);
    l.temperature = temperature;
    l.steps = params.time_steps;
    l.cls_normalizer = option_find_float_quiet(options, "cls_normalizer", 1, kNonNegativeReal);
    l.max_delta = option_find_float_quiet(options, "max_delta", FLT_MAX, kNonNegativeReal);
    l.contrastive_neg_max = option_find_int_quiet(options, "contrastive_neg_max", 3, kNonNegativeInt);
    return l;
}
