// A shortcut layer built over the "from" layers of a FakeNet, as the network's reader would build it.
#pragma once

#include <cstddef>
#include <vector>

#include "core/utils.h"
#include "layers/shortcut_layer.h"
#include "test_layer_fixtures.h"

namespace qxt {

// A shortcut over the previous layer (w x h x c) and the listed "from" layers of fake.
inline layer make_shortcut(FakeNet &fake, std::vector<int> from, int w, int h, int c, int weights_type,
                           int weights_normalization, ACTIVATION activation, int batch) {
    const std::size_t n = from.size();
    int *indexes = xcalloc_t(int, n);
    int *sizes = xcalloc_t(int, n);
    float **outputs = xcalloc_t(float *, n);
    float **deltas = xcalloc_t(float *, n);
    for (std::size_t i = 0; i < n; ++i) {
        indexes[i] = from[i];
        const layer &src = fake.layers[static_cast<std::size_t>(from[i])];
        sizes[i] = src.outputs;
        outputs[i] = src.output;
        deltas[i] = src.delta;
    }
    return make_shortcut_layer(batch, static_cast<int>(n), indexes, sizes, w, h, c, outputs, deltas, nullptr, nullptr,
                               weights_type, weights_normalization, activation, 1);
}

}  // namespace qxt
