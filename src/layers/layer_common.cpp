// Helpers shared by the feed-forward layers.
#include "layers/layer_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layers/convolutional_layer.h"

int activation_keeps_input(int activation) { return activation_needs_input(static_cast<ACTIVATION>(activation)); }

void activate_output(const layer &l) {
    activate_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.out_c, l.out_w * l.out_h,
                          static_cast<ACTIVATION>(l.activation));
}

void gradient_output(const layer &l) {
    gradient_layer_output(l.output, l.activation_input, l.outputs * l.batch, l.batch, l.out_c, l.out_w * l.out_h,
                          static_cast<ACTIVATION>(l.activation), l.delta);
}

float *resize_floats(float *p, std::size_t old_n, std::size_t n) {
    auto *q = static_cast<float *>(xrealloc(p, (n ? n : 1) * sizeof(float)));
    if (n > old_n) std::memset(q + old_n, 0, (n - old_n) * sizeof(float));
    return q;
}

network_state inner_state(network_state state, float *input, float *delta) {
    network_state s = state;
    s.input = input;
    s.delta = delta;
    return s;
}
