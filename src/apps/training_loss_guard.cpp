// The trainers' stop on a NaN or infinite loss, or on trained parameters that have become so.
#include "apps/training_loss_guard.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "network/layer_kinds.h"

namespace {
[[noreturn]] void stop_training(long iteration, const std::string &what) {
    fatal_message("Training stopped at iteration %ld: %s; the weights are broken, so nothing more is saved (the "
                  "checkpoints written before are kept)",
                  iteration, what.c_str());
}

bool all_finite(const float *x, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// The first trained array of l (or of the inner layers it stores) holding a NaN or infinite value; null when none.
const char *broken_array(const layer &l) {
    std::vector<const layer *> parts{&l};
    for (const layer *inner : inner_weight_layers(l))
        if (inner) parts.push_back(inner);
    for (const layer *part : parts) {
        for (const param_block &b : weight_blocks(static_cast<LAYER_TYPE>(part->type))) {
            if (!b.updates || !block_present(*part, b)) continue;
            const float *x = part->*b.array;
            if (x && !all_finite(x, b.count(*part))) return b.name;
        }
    }
    return nullptr;
}
}  // namespace

void stop_on_broken_loss(const network &net, float loss, long iteration) {
    // The device passes mend NaN and infinite values only on a GPU; on the CPU the option changes nothing.
    const bool mended = net.try_fix_nan && net.gpu_index >= 0;
    if (!std::isfinite(loss) && !mended) {
        char text[64];
        std::snprintf(text, sizeof text, "the loss is %f", static_cast<double>(loss));
        stop_training(iteration, text);
    }
    if (net.gpu_index >= 0) return;
    for (int i = 0; i < net.n; ++i) {
        if (const char *name = broken_array(net.layers[i]))
            stop_training(iteration, "the " + std::string(name) + " of layer " + std::to_string(i) +
                                         " hold NaN or infinite values");
    }
}
