// The network utility commands that only measure or show a network: ops, speed, statistics and visualize.
#include <cinttypes>
#include <cstdio>
#include <initializer_list>

#include "apps/net_tools.h"
#include "core/random.h"
#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "quillax/image.h"

namespace {
// Measures or prints a network built from its cfg file and leaves no changed weights behind. The
// operation count sums a cost for each layer, where a connected block costs a multiplication and
// an addition per weight and a null block costs nothing; recurrent layers are added up from such
// blocks. The other commands time repeated predictions, print weight statistics or draw the
// network, and each frees the network it parsed.
int64_t connected_operations(const layer *l) { return l ? 2 * int64_t{l->inputs} * l->outputs : 0; }

int64_t layer_operations(const layer &l) {
    switch (l.type) {
    case LAYER_CONVOLUTIONAL:
        // The factor 2 counts a multiplication and an addition. With 16 filters of size 3 over 3
        // channels and a 10 by 10 output this is 2 * 16 * 9 * 3 * 100 = 86400. Widening l.n first
        // keeps the whole product in 64 bits, where int could overflow.
        return 2 * int64_t{l.n} * l.size * l.size * l.c * l.out_h * l.out_w;
    case LAYER_CONNECTED:
        return connected_operations(&l);
    case LAYER_RNN:
        return connected_operations(l.input_layer) + connected_operations(l.self_layer) +
               connected_operations(l.output_layer);
    case LAYER_GRU: {
        int64_t sum = 0;
        for (const layer *p : {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer,
                               l.state_h_layer})
            sum += connected_operations(p);
        return sum;
    }
    case LAYER_LSTM: {
        int64_t sum = 0;
        for (const layer *p : {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo}) sum += connected_operations(p);
        return sum;
    }
    // Other layer types add nothing, so the total is the cost of the convolutional, connected and
    // recurrent layers alone.
    default:
        return 0;
    }
}

struct labelled_part {
    const char *label;
    layer *part;
};

// A label is printed even when its part is null, so the list keeps its shape.
void print_parts(std::initializer_list<labelled_part> parts) {
    for (const labelled_part &p : parts) {
        std::printf("%s\n", p.label);
        if (p.part) statistics_connected_layer(*p.part);
    }
}
}  // namespace

int64_t network_operations(const network &net) {
    int64_t sum = 0;
    for (int i = 0; i < net.n; ++i) sum += layer_operations(net.layers[i]);
    return sum;
}

// The sizes from the cfg are enough for the count, so no weights are loaded and the CPU is chosen
// before parsing. 5580000000 operations print as 5.58 Bn.
void count_network_operations(const char *cfgfile) {
    current_gpu_index = -1;
    network net = parse_network_cfg(cfgfile);
    int64_t ops = network_operations(net);
    std::printf("Floating Point Operations: %" PRId64 "\n", ops);
    std::printf("Floating Point Operations: %.2f Bn\n", static_cast<double>(ops) / 1e9);
    free_network(net);
}

void speed_test(const char *cfgfile, int tics) {
    // Zero stands for the default and also must not reach the division by tics below.
    if (tics == 0) tics = 1000;
    network net = parse_network_cfg(cfgfile);
    // With a batch of 1 each evaluation handles one image, which is what the single image made
    // next can feed.
    set_batch_network(&net, 1);
    image im = make_image(net.w, net.h, net.c);
    // The steady clock, to the microsecond: calendar seconds made a fast network's time 0 (and its speed inf).
    const double start = current_time_seconds();
    for (int i = 0; i < tics; ++i) network_predict(net, im.data);
    const double t = current_time_seconds() - start;
    std::printf("\n%d evals, %f Seconds\n", tics, t);
    // The two speeds are inverses: 1000 evaluations in 2 seconds give 0.002 sec/eval and 500 Hz.
    std::printf("Speed: %f sec/eval\n", t / tics);
    std::printf("Speed: %f Hz\n", tics / t);
    free_image(im);
    free_network(net);
}

void statistics_net(const char *cfgfile, const char *weightfile) {
    current_gpu_index = -1;
    network net = parse_network_cfg(cfgfile);
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        // Layers without batch normalization, or of another type, print just the empty line below;
        // the number shown is still the layer's place in the whole network.
        if (l.batch_normalize && l.type == LAYER_CONNECTED) {
            std::printf("Connected Layer %d\n", i);
            statistics_connected_layer(l);
        } else if (l.batch_normalize && l.type == LAYER_GRU) {
            std::printf("GRU Layer %d\n", i);
            print_parts({{"Input Z", l.input_z_layer}, {"Input R", l.input_r_layer}, {"Input H", l.input_h_layer},
                         {"State Z", l.state_z_layer}, {"State R", l.state_r_layer}, {"State H", l.state_h_layer}});
        } else if (l.batch_normalize && l.type == LAYER_LSTM) {
            std::printf("LSTM Layer %d\n", i);
            print_parts({{"wf", l.wf}, {"wi", l.wi}, {"wg", l.wg}, {"wo", l.wo}, {"uf", l.uf}, {"ui", l.ui},
                         {"ug", l.ug}, {"uo", l.uo}});
        }
        std::printf("\n");
    }
    free_network(net);
}

void visualize_net(const char *cfgfile, const char *weightfile) {
    network net = parse_network_cfg(cfgfile);
    // A null or empty path skips loading, and the network is shown with the weights the parser
    // gave it.
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    visualize_network(net);
    free_network(net);
}
