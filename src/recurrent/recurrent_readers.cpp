// Readers of [rnn], [gru], [lstm], [history], [crnn] and [conv_lstm].
#include "recurrent/recurrent_readers.h"

#include <algorithm>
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

// The inputs of the layer and the weights and values its inner layers count in int.
void require_counts(const char *section, const size_params &params, long long widest, long long values) {
    if (params.inputs < 1) config_error("%s the previous layer has no outputs", section);
    // The largest weight matrix a fully connected inner layer may need: the input side takes
    // widest x inputs, the state side widest x widest. With widest 1024 and 512 inputs the larger
    // is 1024 x 1024 = 1048576. The arithmetic is in long long, so the comparison sees the true
    // product.
    const long long weights = widest * (widest > params.inputs ? widest : params.inputs);
    // `values` is counted per row and params.batch holds the rows of all time steps, so the second
    // test bounds an array that spans the whole sequence.
    if (weights > INT_MAX || values * params.batch > INT_MAX)
        config_error("%s sizes of %lld values leave the int range the layers count in", section, weights);
    // Called only for its checks; the quotient is dropped. A batch that does not divide into time
    // steps is thus reported before the layer is built.
    per_step_batch(section, params.batch, params.time_steps);
}

// The output size and batch_normalize of the gated layers ([gru], [lstm]), checked.
std::pair<int, int> read_gated(list *options, const size_params &params, const char *section) {
    const int output = option_find_int(options, "output", 1, kPositiveInt);
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0, kFlag);
    // A gated layer is as wide as its output and yields that many values per row, hence the same
    // number twice.
    require_counts(section, params, output, output);
    return {output, batch_normalize};
}

// The window of the convolutional recurrent layers; pad = 1 makes the padding size / 2.
struct conv_window {
    int size, stride, dilation, padding;
};

conv_window read_conv_window(list *options) {
    // The options are independent of each other here; whether the window keeps the image size is
    // not decided in this function.
    conv_window w{};
    w.size = option_find_int_quiet(options, "size", 3, kPositiveInt);
    w.stride = option_find_int_quiet(options, "stride", 1, kPositiveInt);
    w.dilation = option_find_int_quiet(options, "dilation", 1, kPositiveInt);
    const int pad = option_find_int_quiet(options, "pad", 0, kFlag);
    w.padding = option_find_int_quiet(options, "padding", 0, kNonNegativeInt);
    // pad = 1 overrides an explicit padding. The division truncates: size 3 gives 1, size 5 gives
    // 2. With stride 1 and dilation 1, an odd size then keeps the image size, as in 26 + 2 x 1 - 3
    // + 1 = 26, which the inner convolutions need.
    if (pad) w.padding = w.size / 2;
    return w;
}

}  // namespace

// Sizes are checked before make_rnn_layer runs, because the layer counts its weights and values in
// int and would otherwise be built from wrapped numbers.
layer parse_rnn(list *options, size_params params) {
    const int output = option_find_int(options, "output", 1, kPositiveInt);
    const int hidden = option_find_int(options, "hidden", 1, kPositiveInt);
    const ACTIVATION activation = get_activation(option_find_str(options, "activation", "logistic"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0, kFlag);
    // The recurrent inner layer's activation: 1 logistic, 2 loggy, any other value the configured one.
    const int logistic = option_find_int_quiet(options, "logistic", 0);
    // The wider of the two sizes bounds the matrices, and their sum bounds the values per row:
    // hidden 256 and output 128 pass 256 and 384. One operand is cast first so that the sum itself
    // cannot wrap.
    require_counts("[rnn]", params, hidden > output ? hidden : output, static_cast<long long>(hidden) + output);
    layer l = make_rnn_layer(params.batch, params.inputs, hidden, output, params.time_steps, activation,
                             batch_normalize, logistic);
    // Set on the finished layer because make_rnn_layer takes no such argument; the constructor
    // therefore cannot depend on it.
    l.shortcut = option_find_int_quiet(options, "shortcut", 0, kFlag);
    return l;
}

layer parse_gru(list *options, size_params params) {
    const auto [output, batch_normalize] = read_gated(options, params, "[gru]");
    // Hands over the whole batch together with the step count; the batch has only been checked so
    // far, not divided.
    return make_gru_layer(params.batch, params.inputs, output, params.time_steps, batch_normalize);
}

// Follows the same path as parse_gru with its own section name in the errors. Neither reader takes
// an activation key, so the configuration cannot choose one.
layer parse_lstm(list *options, size_params params) {
    const auto [output, batch_normalize] = read_gated(options, params, "[lstm]");
    return make_lstm_layer(params.batch, params.inputs, output, params.time_steps, batch_normalize);
}

layer parse_history(list *options, size_params params) {
    const int history_size = option_find_int(options, "history_size", 4, kPositiveInt);
    // Each row of the output holds history_size copies' worth of the input: 43264 inputs, 4
    // entries and 8 rows make 1384448 values. The cast on the first factor carries the whole
    // product into 64 bits.
    if (static_cast<long long>(params.inputs) * history_size * params.batch > INT_MAX)
        config_error("[history] history_size = %d: the output leaves the int range the layers count in",
                     history_size);
    return make_history_layer(params.batch, params.h, params.w, params.c, history_size, params.time_steps,
                              params.train);
}

layer parse_crnn(list *options, size_params params) {
    const conv_window win = read_conv_window(options);
    const int size = win.size;
    const int output = option_find_int(options, "output", 1, kPositiveInt);
    const int hidden = option_find_int(options, "hidden", 1, kPositiveInt);
    const int groups = option_find_int_quiet(options, "groups", 1, kPositiveInt);
    const ACTIVATION activation = get_activation(option_find_str(options, "activation", "logistic"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0, kFlag);
    const int xnor = option_find_int_quiet(options, "xnor", 0, kFlag);
    // Grouped convolutions split their input and output channels evenly, and hidden and output
    // channels serve as filter counts, so each must divide. With groups = 4, hidden = 64 passes
    // but output = 30 leaves 2 over and is refused.
    if (params.c % groups || hidden % groups || output % groups)
        config_error("[crnn] groups = %d must divide the input channels (%d), hidden (%d) and output (%d)", groups,
                     params.c, hidden, output);
    const long long widest = static_cast<long long>(hidden > output ? hidden : output);
    const long long plane = static_cast<long long>(params.w) * params.h;
    // Two separate limits: the values of one array over all rows, and the weights of a convolution
    // between the widest channel counts. For 256 channels and size 3 the latter is 256 x 256 x 9 =
    // 589824. Groups would only lower it, so they are left out of the bound.
    if (plane * widest * params.batch > INT_MAX || widest * widest * size * size > INT_MAX)
        config_error("[crnn] sizes leave the int range the layers count in");
    layer l = make_crnn_layer(params.batch, params.h, params.w, params.c, hidden, output, groups, params.time_steps,
                              size, win.stride, win.dilation, win.padding, activation, batch_normalize, xnor,
                              params.train);
    l.shortcut = option_find_int_quiet(options, "shortcut", 0, kFlag);
    return l;
}

layer parse_conv_lstm(list *options, size_params params) {
    const conv_window win = read_conv_window(options);
    const int size = win.size;
    const int output = option_find_int(options, "output", 1, kPositiveInt);
    const int groups = option_find_int_quiet(options, "groups", 1, kPositiveInt);
    // The fallback is linear here, whereas [rnn] and [crnn] fall back to logistic.
    const ACTIVATION activation = get_activation(option_find_str(options, "activation", "linear"));
    const int batch_normalize = option_find_int_quiet(options, "batch_normalize", 0, kFlag);
    const int xnor = option_find_int_quiet(options, "xnor", 0, kFlag);
    const int peephole = option_find_int_quiet(options, "peephole", 0, kFlag);
    const int bottleneck = option_find_int_quiet(options, "bottleneck", 0, kFlag);
    if (params.c % groups || output % groups)
        config_error("[conv_lstm] groups = %d must divide the input channels (%d) and output (%d)", groups, params.c,
                     output);
    const long long plane = static_cast<long long>(params.w) * params.h;
    // The bottleneck's wf reads 2 x output channels.
    const long long wide = static_cast<long long>(output) * (bottleneck ? 2 : 1);
    // Only the input side of the weight count doubles with the bottleneck, the filters stay at
    // `output`: 256 outputs and size 3 give 512 x 256 x 9 = 1179648.
    if (plane * wide * params.batch > INT_MAX || wide * output * size * size > INT_MAX)
        config_error("[conv_lstm] sizes leave the int range the layers count in");
    layer l = make_conv_lstm_layer(params.batch, params.h, params.w, params.c, output, groups, params.time_steps,
                                   size, win.stride, win.dilation, win.padding, activation, batch_normalize, peephole,
                                   xnor, bottleneck, params.train);
    // The default limit grows with the sequence, so 4 steps give 128. Multiplying in 64 bits and
    // capping matters from 67108864 steps on, where 32 x steps passes INT_MAX.
    const int constrain = static_cast<int>(std::min<long long>(32LL * params.time_steps, INT_MAX));
    // From here on the fields are filled in after construction, since make_conv_lstm_layer
    // receives none of them.
    l.state_constrain = option_find_int_quiet(options, "state_constrain", constrain, kNonNegativeInt);
    l.shortcut = option_find_int_quiet(options, "shortcut", 0, kFlag);
    const char *cell = option_find_str(options, "lstm_activation", "tanh");
    l.lstm_activation = get_activation(cell);
    // Tested on the parsed value, while the message quotes the text from the configuration. This
    // setting is separate from `activation`, which is not restricted here.
    if (l.lstm_activation != LINEAR && l.lstm_activation != TANH && l.lstm_activation != LEAKY)
        config_error("[conv_lstm] lstm_activation = %s: only linear, tanh and leaky are available", cell);
    l.time_normalizer = option_find_float_quiet(options, "time_normalizer", 1, kNonNegativeReal);
    return l;
}
