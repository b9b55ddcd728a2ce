// Readers of [rnn], [gru], [lstm], [history], [crnn] and [conv_lstm].
#include "recurrent/recurrent_readers.h"

#include <climits>
#include <utility>

#include "core/fatal.h"
#include "core/option_list.h"
#include "math/activations.h"
#include "recurrent/conv_lstm_layer.h"
#include "recurrent/crnn_layer.h"
#include "recurrent/gru_layer.h"
#include "recurrent/history_layer.h"
#include "recurrent/lstm_layer.h"
#include "recurrent/recurrent_common.h"
#include "recurrent/rnn_layer.h"

namespace {

void require_size(const char *section, const char *key, int value) {
    if (value < 1) config_error("%s %s = %d: it must be 1 or more", section, key, value);
}

// The inputs of the layer and the weights and values its inner layers count in int.
void require_counts(const char *section, const size_params &params, long long widest, long long values) {
    if (params.inputs < 1) config_error("%s the previous layer has no outputs", section);
    const long long weights = widest * (widest > params.inputs ? widest : params.inputs);
    if (weights > INT_MAX || values * params.batch > INT_MAX)
        config_error("%s sizes of %lld values leave the int range the layers count in", section, weights);
    per_step_batch(section, params.batch, params.time_steps);
}

}  // namespace

layer parse_rnn(list *options, size_params params) {
    const int output = option_find_int(options, "output", 1);
    const int hidden = option_find_int(options, "hidden", 1);
    const ACTIVATION activation = get_activation(option_find_str(options, "activation", "logistic"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    const int logistic = option_find_int_quiet(options, "logistic", 0);
    require_size("[rnn]", "output", output);
    require_size("[rnn]", "hidden", hidden);
    require_counts("[rnn]", params, hidden > output ? hidden : output, static_cast<long long>(hidden) + output);
    layer l = make_rnn_layer(params.batch, params.inputs, hidden, output, params.time_steps, activation,
                             batch_normalize, logistic);
    l.shortcut = option_find_int_quiet(options, "shortcut", 0);
    return l;
}

layer parse_gru(list *options, size_params params) {
    const int output = option_find_int(options, "output", 1);
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    require_size("[gru]", "output", output);
    require_counts("[gru]", params, output, output);
    return make_gru_layer(params.batch, params.inputs, output, params.time_steps, batch_normalize);
}

layer parse_lstm(list *options, size_params params) {
    const int output = option_find_int(options, "output", 1);
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    require_size("[lstm]", "output", output);
    require_counts("[lstm]", params, output, output);
    return make_lstm_layer(params.batch, params.inputs, output, params.time_steps, batch_normalize);
}

layer parse_history(list *options, size_params params) {
    const int history_size = option_find_int(options, "history_size", 4);
    if (static_cast<long long>(params.inputs) * history_size * params.batch > INT_MAX)
        config_error("[history] history_size = %d: the output leaves the int range the layers count in",
                     history_size);
    return make_history_layer(params.batch, params.h, params.w, params.c, history_size, params.time_steps,
                              params.train);
}

layer parse_crnn(list *options, size_params params) {
    const int size = option_find_int_quiet(options, "size", 3);
    const int stride = option_find_int_quiet(options, "stride", 1);
    const int dilation = option_find_int_quiet(options, "dilation", 1);
    const int pad = option_find_int_quiet(options, "pad", 0);
    int padding = option_find_int_quiet(options, "padding", 0);
    if (pad) padding = size / 2;
    const int output = option_find_int(options, "output", 1);
    const int hidden = option_find_int(options, "hidden", 1);
    const int groups = option_find_int_quiet(options, "groups", 1);
    const ACTIVATION activation = get_activation(option_find_str(options, "activation", "logistic"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    const int xnor = option_find_int_quiet(options, "xnor", 0);
    require_size("[crnn]", "size", size);
    require_size("[crnn]", "stride", stride);
    require_size("[crnn]", "dilation", dilation);
    require_size("[crnn]", "groups", groups);
    require_size("[crnn]", "output", output);
    require_size("[crnn]", "hidden", hidden);
    if (params.c % groups || hidden % groups || output % groups)
        config_error("[crnn] groups = %d must divide the input channels (%d), hidden (%d) and output (%d)", groups,
                     params.c, hidden, output);
    const long long widest = static_cast<long long>(hidden > output ? hidden : output);
    const long long plane = static_cast<long long>(params.w) * params.h;
    if (plane * widest * params.batch > INT_MAX || widest * widest * size * size > INT_MAX)
        config_error("[crnn] sizes leave the int range the layers count in");
    layer l = make_crnn_layer(params.batch, params.h, params.w, params.c, hidden, output, groups, params.time_steps,
                              size, stride, dilation, padding, activation, batch_normalize, xnor, params.train);
    l.shortcut = option_find_int_quiet(options, "shortcut", 0);
    return l;
}

layer parse_conv_lstm(list *options, size_params params) {
    const int size = option_find_int_quiet(options, "size", 3);
    const int stride = option_find_int_quiet(options, "stride", 1);
    const int dilation = option_find_int_quiet(options, "dilation", 1);
    const int pad = option_find_int_quiet(options, "pad", 0);
    int padding = option_find_int_quiet(options, "padding", 0);
    if (pad) padding = size / 2;
    const int output = option_find_int(options, "output", 1);
    const int groups = option_find_int_quiet(options, "groups", 1);
    const ACTIVATION activation = get_activation(option_find_str(options, "activation", "linear"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0);
    const int xnor = option_find_int_quiet(options, "xnor", 0);
    const int peephole = option_find_int_quiet(options, "peephole", 0);
    const int bottleneck = option_find_int_quiet(options, "bottleneck", 0);
    for (auto [key, value] : {std::pair{"size", size}, {"stride", stride}, {"dilation", dilation},
                              {"groups", groups}, {"output", output}})
        require_size("[conv_lstm]", key, value);
    if (params.c % groups || output % groups)
        config_error("[conv_lstm] groups = %d must divide the input channels (%d) and output (%d)", groups, params.c,
                     output);
    const long long plane = static_cast<long long>(params.w) * params.h;
    if (plane * output * params.batch > INT_MAX || static_cast<long long>(output) * output * size * size > INT_MAX)
        config_error("[conv_lstm] sizes leave the int range the layers count in");
    layer l = make_conv_lstm_layer(params.batch, params.h, params.w, params.c, output, groups, params.time_steps,
                                   size, stride, dilation, padding, activation, batch_normalize, peephole, xnor,
                                   bottleneck, params.train);
    l.state_constrain = option_find_int_quiet(options, "state_constrain", params.time_steps * 32);
    l.shortcut = option_find_int_quiet(options, "shortcut", 0);
    const char *cell = option_find_str(options, "lstm_activation", "tanh");
    l.lstm_activation = get_activation(cell);
    if (l.lstm_activation != LINEAR && l.lstm_activation != TANH && l.lstm_activation != LEAKY)
        config_error("[conv_lstm] lstm_activation = %s: only linear, tanh and leaky are available", cell);
    l.time_normalizer = option_find_float_quiet(options, "time_normalizer", 1);
    return l;
}
