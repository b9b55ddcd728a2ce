// The network utility commands that change weights and write a new file: average, normalize, reset, denormalize,
// rescale, rgbgr, oneoff and partial. Their networks live on the CPU.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apps/net_tools.h"
#include "core/fatal.h"
#include "gpu/quil_cuda.h"
#include "layers/connected_layer.h"
#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/blas.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {
// Rewrites trained weights: each command parses the cfg on the CPU, loads the weights, changes the
// arrays in place and saves them to a new file. Setting the GPU index to -1 has to come before
// parsing, because the network is built for the device chosen then. Batch normalization can be
// folded into the weights or added as a neutral step, and several files can be averaged array by
// array. Saving usually also frees the network, so it is the last step of a command.
network parse_on_cpu(const char *cfgfile, const char *weightfile) {
    current_gpu_index = -1;
    network net = parse_network_cfg(cfgfile);
    if (weightfile && weightfile[0]) load_weights(&net, weightfile);
    return net;
}

// Ends the network's life: the struct is passed by value, so the caller's copy must not be used
// afterwards.
void save_and_free(network net, const char *outfile) {
    save_weights(net, outfile);
    free_network(net);
}

// The connected sub-layers of a recurrent layer whose batch normalization the commands fold or add.
std::vector<layer *> recurrent_parts(const layer &l) {
    if (l.type == LAYER_GRU)
        return {l.input_z_layer, l.input_r_layer, l.input_h_layer, l.state_z_layer, l.state_r_layer, l.state_h_layer};
    if (l.type == LAYER_LSTM) return {l.wf, l.wi, l.wg, l.wo, l.uf, l.ui, l.ug, l.uo};
    // Other types give an empty list, so a loop over the parts does nothing.
    return {};
}

// Folds batch normalization into the weights of every layer that has it; off clears the flags as well.
void fold_batch_normalization(network &net, bool off) {
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        if (!l.batch_normalize) continue;
        if (l.type == LAYER_CONVOLUTIONAL) {
            // The flag stays set when off is false: the layer still counts as normalized, with its
            // old statistics worked into the weights.
            denormalize_convolutional_layer(l);
            if (off) l.batch_normalize = 0;
        } else if (l.type == LAYER_CONNECTED) {
            denormalize_connected_layer(l);
            if (off) l.batch_normalize = 0;
        } else if (l.type == LAYER_GRU || l.type == LAYER_LSTM) {
            for (layer *part : recurrent_parts(l)) {
                denormalize_connected_layer(*part);
                if (off) part->batch_normalize = 0;
            }
            // The outer flag is cleared along with those of the parts, since it is the one that
            // tests on the whole layer read, as at the top of this loop.
            if (off) l.batch_normalize = 0;
        }
    }
}

// Returns null when there is no such layer; rescale and rgbgr then save the network without that
// change.
layer *first_convolutional(network &net) {
    for (int i = 0; i < net.n; ++i)
        if (net.layers[i].type == LAYER_CONVOLUTIONAL) return &net.layers[i];
    return nullptr;
}

// The arrays average sums: biases, weights and, with batch normalization, the three statistics (a connected
// layer's too, so that the mean network's statistics belong to its mean weights).
struct sum_array {
    // A pointer to member rather than an address, so one table entry picks the same array in the
    // summed network and in the one just loaded.
    float *layer::*array;
    bool batchnorm;
};
constexpr sum_array kSummed[] = {{&layer::biases, false}, {&layer::weights, false}, {&layer::scales, true},
                                 {&layer::rolling_mean, true}, {&layer::rolling_variance, true}};

// The number of floats to add for this array, or 0 when the layer has nothing to average there. A
// connected layer with 100 inputs and 10 outputs gives 1000 for weights and 10 for the others; a
// convolutional one gives nweights, and one value per filter for the rest.
int summed_count(const layer &l, const sum_array &a) {
    if (l.type != LAYER_CONVOLUTIONAL && l.type != LAYER_CONNECTED) return 0;
    if (a.batchnorm && !l.batch_normalize) return 0;
    if (l.type == LAYER_CONNECTED) return a.array == &layer::weights ? l.outputs * l.inputs : l.outputs;
    return a.array == &layer::weights ? l.nweights : l.n;
}
}  // namespace

// Gives a layer fresh normalization arrays of n values: scale 1, variance 1, and mean 0 from the
// zeroed allocation. Subtracting 0, dividing by about 1 and multiplying by 1 leaves the outputs
// practically as they were. It works on a copy and frees the old arrays, so the caller must store
// the result back over the original, which would otherwise keep freed pointers.
layer normalize_layer(layer l, int n) {
    std::free(l.scales);
    std::free(l.rolling_mean);
    std::free(l.rolling_variance);
    l.batch_normalize = 1;
    l.scales = static_cast<float *>(xcalloc(n, sizeof(float)));
    for (int i = 0; i < n; ++i) l.scales[i] = 1;
    l.rolling_mean = static_cast<float *>(xcalloc(n, sizeof(float)));
    l.rolling_variance = static_cast<float *>(xcalloc(n, sizeof(float)));
    for (int i = 0; i < n; ++i) l.rolling_variance[i] = 1;
    return l;
}

// Needs at least one path: the first file is loaded straight into the network that collects the
// sums, and the loop starts with the second. Layers that summed_count gives 0 for keep the first
// file's values.
void average_networks(const char *cfgfile, const char *outfile, char **paths, int count) {
    network sum = parse_on_cpu(cfgfile, paths[0]);
    network work = parse_on_cpu(cfgfile, nullptr);
    for (int f = 1; f < count; ++f) {
        // The same work network is loaded again for each file, so at most two networks are in
        // memory.
        load_weights(&work, paths[f]);
        for (int j = 0; j < sum.n; ++j)
            for (const sum_array &a : kSummed) {
                int n = summed_count(sum.layers[j], a);
                if (n > 0) axpy_cpu(n, 1, work.layers[j].*a.array, 1, sum.layers[j].*a.array, 1);
            }
    }
    for (int j = 0; j < sum.n; ++j)
        for (const sum_array &a : kSummed) {
            int n = summed_count(sum.layers[j], a);
            // Scaling waits until all files are added: weights 1, 2 and 6 sum to 9, and a third of
            // that is 3. The count includes the file that began the sum.
            if (n > 0) scal_cpu(n, 1.f / static_cast<float>(count), sum.layers[j].*a.array, 1);
        }
    free_network(work);
    save_and_free(sum, outfile);
}

void normalize_net(const char *cfgfile, const char *weightfile, const char *outfile) {
    network net = parse_on_cpu(cfgfile, weightfile);
    for (int i = 0; i < net.n; ++i) {
        layer &l = net.layers[i];
        // A layer that is already normalized is passed over, as new arrays would wipe out its
        // learned statistics. The arrays hold one value per filter here and one per output for a
        // connected layer.
        if (l.type == LAYER_CONVOLUTIONAL && !l.batch_normalize) {
            l = normalize_layer(l, l.n);
        } else if (l.type == LAYER_CONNECTED && !l.batch_normalize) {
            l = normalize_layer(l, l.outputs);
        } else if ((l.type == LAYER_GRU || l.type == LAYER_LSTM) && l.batch_normalize) {
            for (layer *part : recurrent_parts(l)) *part = normalize_layer(*part, part->outputs);
            l.batch_normalize = 1;
        }
    }
    save_and_free(net, outfile);
}

void reset_normalize_net(const char *cfgfile, const char *weightfile, const char *outfile) {
    network net = parse_on_cpu(cfgfile, weightfile);
    // With false the flags survive, so the layers are saved as normalized ones; denormalize_net
    // passes true and saves them as plain layers.
    fold_batch_normalization(net, false);
    save_and_free(net, outfile);
}

void denormalize_net(const char *cfgfile, const char *weightfile, const char *outfile) {
    network net = parse_on_cpu(cfgfile, weightfile);
    fold_batch_normalization(net, true);
    save_and_free(net, outfile);
}

void rescale_net(const char *cfgfile, const char *weightfile, const char *outfile) {
    network net = parse_on_cpu(cfgfile, weightfile);
    if (layer *l = first_convolutional(net)) rescale_weights(*l, 2, -.5f);
    save_and_free(net, outfile);
}

void rgbgr_net(const char *cfgfile, const char *weightfile, const char *outfile) {
    network net = parse_on_cpu(cfgfile, weightfile);
    if (layer *l = first_convolutional(net)) rgbgr_weights(*l);
    save_and_free(net, outfile);
}

// Loads and saves up to the same limit max, so the new file ends where the loading did. The seen
// and iteration counters are zeroed before saving, so the cut network does not carry on the old
// run's progress.
void partial_weights(const char *cfgfile, const char *weightfile, const char *outfile, int max) {
    current_gpu_index = -1;
    network net = parse_network_cfg_custom(cfgfile, 1, 1);
    if (weightfile && weightfile[0]) load_weights_upto(&net, weightfile, max);
    *net.seen = 0;
    *net.current_iteration = 0;
    save_weights_upto(net, outfile, max, 0);
    free_network(net);
}

namespace {
constexpr int kOneoffStored = 9372;  // filters the stored layer holds
constexpr int kOneoffSkipped = 5;    // filters in front of them that the file leaves as they are

// The stored filters land behind the first few: the layer is loaded as a narrower one shifted forward.
void load_shifted(network &net, layer &l, const char *weightfile) {
    // The original sizes are kept for the restore below; filter is the number of weights in one
    // filter.
    const int n = l.n, nweights = l.nweights, filter = l.nweights / l.n;
    l.n = kOneoffStored;
    l.nweights = kOneoffStored * filter;
    // The layer is a reference into net, so load_weights works with the moved pointers: stored
    // filter 0 lands in filter 5. With 1024 weights per filter the weights pointer moves by 5120.
    // The caller must have checked that the layer has room for the skipped and stored filters
    // together, or the load would write past the end.
    l.biases += kOneoffSkipped;
    l.weights += kOneoffSkipped * filter;
    load_weights(&net, weightfile);
    // The pointers must go back before anything frees them or reads the layer in full, as a moved
    // pointer is not one the allocator gave out.
    l.biases -= kOneoffSkipped;
    l.weights -= kOneoffSkipped * filter;
    l.n = n;
    l.nweights = nweights;
    // Called once the full sizes are back, so that whatever the layer derives from its parameters
    // covers all filters.
    convolutional_parameters_changed(l);
}
}  // namespace

int oneoff_net(const char *cfgfile, const char *weightfile, const char *outfile) {
    // Parsed without weights, because the file fits the layer only while load_shifted has narrowed
    // it.
    network net = parse_on_cpu(cfgfile, nullptr);
    // The layer wanted is the one before the last; a network of fewer than two layers has none and
    // is refused below.
    layer *l = net.n >= 2 ? &net.layers[net.n - 2] : nullptr;
    if (!l || l->type != LAYER_CONVOLUTIONAL || l->n < kOneoffStored + kOneoffSkipped) {
        std::fprintf(stderr, "oneoff: %s needs a convolutional layer of at least %d filters before its last layer\n",
                     cfgfile, kOneoffStored + kOneoffSkipped);
        free_network(net);
        return 1;
    }
    load_shifted(net, *l, weightfile);
    std::printf("%d\n", l->n);
    // Copies the first third of the filters over the second and last thirds. With 9420 filters t
    // is 3140 and the copies start at 3140 and 6280. Source and target never overlap, as both
    // starts are at least t, and the rounding down keeps the last copy inside the layer.
    const int filter = l->nweights / l->n, t = l->n / 3, two_thirds = 2 * l->n / 3;
    for (int start : {t, two_thirds}) {
        copy_cpu(t, l->biases, 1, l->biases + start, 1);
        copy_cpu(t * filter, l->weights, 1, l->weights + start * filter, 1);
    }
    // Needed a second time, since the copies changed the weights after load_shifted had reported
    // its own change.
    convolutional_parameters_changed(*l);
    *net.seen = 0;
    *net.current_iteration = 0;
    save_and_free(net, outfile);
    return 0;
}
