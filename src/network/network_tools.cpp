// The network as the data loaders and the applications see it: the base loading job, the recurrent state of
// whole networks, and the filter views.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/image.h"
#include "image/image_checked.h"
#include "network/layer_kinds.h"
#include "recurrent/conv_lstm_layer.h"
#include "recurrent/crnn_layer.h"
#include "network/network.h"
#include "core/utils.h"

extern "C" load_args get_base_args(network *net) {
    load_args args{};
    args.w = net->w;
    args.h = net->h;
    args.crop_size = net->w;
    args.min_crop = net->min_crop;
    args.max_crop = net->max_crop;
    args.angle = net->angle;
    args.aspect = net->aspect;
    args.exposure = net->exposure;
    args.saturation = net->saturation;
    args.hue = net->hue;
    return args;
}

// Each recurrent kind clears its own carried state of stream b (its row size and arrays differ by kind).
void reset_network_state(network *net, int b) {
    for (int i = 0; i < net->n; ++i) {
        layer &l = net->layers[i];
        if (reset_stream_op reset = kind_of(l.type).reset_stream) reset(l, b);
    }
}

extern "C" void reset_rnn(network *net) { reset_network_state(net, 0); }

namespace {

using layer_state_op = void (*)(layer);

// Applies the routine of each recurrent kind to every layer of that kind, in layer order.
void for_recurrent_layers(network net, layer_state_op conv_lstm, layer_state_op crnn) {
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.type == LAYER_CONV_LSTM && conv_lstm) conv_lstm(l);
        else if (l.type == LAYER_CRNN && crnn) crnn(l);
    }
}

}  // namespace

void clear_network_recurrent_state(network net) {
    for_recurrent_layers(net, clear_conv_lstm_state, randomize_crnn_state);
}

void randomize_network_recurrent_state(network net) {
    for_recurrent_layers(net, randomize_conv_lstm_state, randomize_crnn_state);
}

void save_network_recurrent_state(network net) { for_recurrent_layers(net, remember_conv_lstm_state, nullptr); }

void restore_network_recurrent_state(network net) {
    for_recurrent_layers(net, restore_conv_lstm_state, randomize_crnn_state);
}

namespace {

// Each filter of a convolutional layer as its own picture, stretched to 0..1.
image *filter_images(const layer &l) {
    const int per_group = l.c / (l.groups > 0 ? l.groups : 1);
    const size_t filter = static_cast<size_t>(l.size) * l.size * per_group;
    image *filters = xcalloc_t(image, static_cast<size_t>(l.n));
    for (int i = 0; i < l.n; ++i) {
        filters[i] = copy_image(float_to_image(l.size, l.size, per_group, l.weights + i * filter));
        normalize_image(filters[i]);
    }
    return filters;
}

void free_images(image *images, int n) {
    if (!images) return;
    for (int i = 0; i < n; ++i) free_image(images[i]);
    std::free(images);
}

}  // namespace

void visualize_network(network net) {
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        if (l.type != LAYER_CONVOLUTIONAL) continue;
        const std::string title = "Layer " + std::to_string(i);
        image *filters = filter_images(l);
        show_images(filters, l.n, title.c_str());
        free_images(filters, l.n);

        image stacked = stack_image_channels(float_to_image(l.out_w, l.out_h, l.n, l.output), 1);
        show_image_or_exit(stacked, (title + ": Output").c_str());
        free_image(stacked);
    }
}
