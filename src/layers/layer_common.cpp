// Helpers shared by the feed-forward layers.
#include "layers/layer_common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layers/convolutional_layer.h"

void layer_fatal(const char *file, const char *func, int line, const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "Quillax error location: %s, %s, line #%d\n", file, func, line);
    std::fprintf(stderr, "%s\n", message);
    std::exit(1);
}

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
