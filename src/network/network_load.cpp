// Loading a network: build it from its cfg file and, when a weights file is named, read its weights.
#include <cstdio>

#include "core/utils.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {
// The built network moves to the heap and takes the weights file when one is named.
network *with_weights(network built, char *weights) {
    network *net = static_cast<network *>(xcalloc(1, sizeof(network)));
    *net = built;
    if (weights && weights[0] != '\0') {
        std::printf(" Try to load weights: %s \n", weights);
        load_weights(net, weights);
    }
    return net;
}

network *cleared_if(network *net, int clear) {
    if (clear) {
        *net->seen = 0;
        *net->current_iteration = 0;
    }
    return net;
}
}  // namespace

extern "C" network *load_network_custom(char *cfg, char *weights, int clear, int batch) {
    std::printf(" Try to load cfg: %s, weights: %s, clear = %d \n", cfg, weights ? weights : "(null)", clear);
    network *net = with_weights(parse_network_cfg_custom(cfg, batch, 1), weights);
    fuse_conv_batchnorm(*net);
    return cleared_if(net, clear);
}

extern "C" network *load_network(char *cfg, char *weights, int clear) {
    std::printf(" Try to load cfg: %s, clear = %d \n", cfg, clear);
    return cleared_if(with_weights(parse_network_cfg(cfg), weights), clear);
}
