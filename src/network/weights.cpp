// Reading and writing weights files.
#include "network/weights.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "layers/convolutional/convolutional_cache.h"
#include "layers/convolutional/convolutional_layer.h"
#include "math/blas.h"
#include "network/layer_kinds.h"
#include "network/network.h"
#include "core/utils.h"
#include "gpu/quil_cuda.h"
#include "network/network_gpu.h"

namespace {

constexpr int kMaxVersionPart = 1000000;

// Filter-major (c/groups)·size·size by n matrix of a convolutional layer's weights stored transposed.
int conv_filter_length(const layer &l) { return l.nweights / (l.n > 0 ? l.n : 1); }

[[noreturn]] void weights_error(const char *filename, const std::string &what) {
    std::fflush(stdout);
    std::fprintf(stderr, "\n Error: weights file %s: %s\n", filename, what.c_str());
    fatal_exit(("Error: weights file " + std::string(filename) + ": " + what).c_str());
}

struct reader {
    FILE *file;
    const char *filename;
    bool transpose_connected;
    bool complete = true;  // false once the file ended at a layer boundary before the last layer

    // Reads one layer's record. Returns false when the file ended cleanly before the layer's first float (a
    // partial file cut at a layer boundary); a file that ends anywhere inside the record is an error.
    bool read_layer(layer &l, int index) {
        bool first = true;
        if (!read_own_blocks(l, index, first)) return false;
        for (layer *inner : inner_weight_layers(l))
            if (inner && !read_own_blocks(*inner, index, first)) return false;
        return true;
    }

    bool read_own_blocks(layer &l, int index, bool &first) {
        for (const param_block &b : weight_blocks(static_cast<LAYER_TYPE>(l.type))) {
            if (!block_present(l, b)) continue;
            if (b.batchnorm_triple && l.dontloadscales) continue;
            size_t count = static_cast<size_t>(b.count(l));
            if (count == 0) continue;
            float *array = l.*b.array;
            size_t got = std::fread(array, sizeof(float), count, file);
            if (got == 0 && first && std::feof(file)) return false;
            if (got < count)
                weights_error(filename, "it ends inside layer " + std::to_string(index) + " (" +
                                            layer_type_to_string(l.type) + "): " + b.name + " is missing " +
                                            std::to_string(count - got) + " of " + std::to_string(count) + " floats");
            first = false;
        }
        after_read(l);
        return true;
    }

    void after_read(layer &l) const {
        convolutional_parameters_changed(l);
        if (l.share_layer) return;
        if (l.type == LAYER_CONVOLUTIONAL && l.flipped) transpose_matrix(l.weights, conv_filter_length(l), l.n);
        if (l.type == LAYER_CONNECTED && transpose_connected) transpose_matrix(l.weights, l.inputs, l.outputs);
    }
};

struct writer {
    FILE *file;
    bool ok = true;
    bool gpu = false;  // the layers were just pulled from the device

    void put(const void *data, size_t size, size_t count) {
        if (ok && std::fwrite(data, size, count, file) != count) ok = false;
    }

    void write_layer(const layer &l, bool save_ema) {
        write_own_blocks(l, save_ema);
        for (const layer *inner : inner_weight_layers(l))
            if (inner) write_own_blocks(*inner, false);
    }

    void write_own_blocks(const layer &l, bool save_ema) {
        if (l.type == LAYER_SHORTCUT && l.nweights > 0) {
            if (gpu) std::printf("\n pull_shortcut_layer \n");
            for (int i = 0; i < l.nweights; ++i) std::printf(" %f, ", static_cast<double>(l.weights[i]));
            std::printf(" l.nweights = %d \n\n", l.nweights);
        }
        for (const param_block &b : weight_blocks(static_cast<LAYER_TYPE>(l.type))) {
            if (!block_present(l, b)) continue;
            size_t count = static_cast<size_t>(b.count(l));
            const float *array = l.*b.array;
            // Frozen layers have no averages: the live array stands in for a missing one.
            if (save_ema && b.ema && l.*b.ema) array = l.*b.ema;
            if (b.array == &layer::weights && l.type == LAYER_CONVOLUTIONAL && l.flipped) {
                // The reader transposes flipped weights on load; store them back in the file's order.
                std::vector<float> stored(array, array + count);
                transpose_matrix(stored.data(), l.n, conv_filter_length(l));
                put(stored.data(), sizeof(float), count);
            } else {
                put(array, sizeof(float), count);
            }
        }
    }
};

// Where a read of a weights file stopped: the layers before `loaded` were read (or have no weights); with
// complete false the file ended cleanly before the weights of layer `loaded`.
struct weights_read {
    int loaded;
    bool complete;
};

weights_read read_weights_file(network *net, const char *filename, int cutoff) {
    if (net->gpu_index >= 0) cuda_set_device(net->gpu_index);
    std::fprintf(stderr, "Loading weights from %s...", filename);
    std::fflush(stdout);
    FILE *file = std::fopen(filename, "rb");
    if (!file) fatal_file_error(filename);

    auto read_header = [&](void *into, size_t size, size_t count, const char *what) {
        if (std::fread(into, size, count, file) == count) return;
        std::fclose(file);
        weights_error(filename, std::string("truncated header (") + what + ")");
    };
    int32_t version[3];
    read_header(version, sizeof(int32_t), 3, "fewer than 12 bytes of version");
    const int major = version[0], minor = version[1];
    // The writers of this format use small versions (0.2.5; above 1000 marks transposed connected weights). A
    // negative or huge part is not a version but a file of another kind, and reading it as one would pick the
    // width of the seen count by accident.
    for (int k = 0; k < 3; ++k) {
        if (version[k] < 0 || version[k] > kMaxVersionPart) {
            std::fclose(file);
            weights_error(filename, "version " + std::to_string(version[0]) + "." + std::to_string(version[1]) +
                                        "." + std::to_string(version[2]) +
                                        " is not a weights file version (each part is 0 to " +
                                        std::to_string(kMaxVersionPart) + ")");
        }
    }
    uint64_t seen = 0;
    if (static_cast<int64_t>(major) * 10 + minor >= 2) {
        std::fprintf(stderr, "\n seen 64");
        read_header(&seen, sizeof(uint64_t), 1, "no 64-bit seen count");
    } else {
        std::fprintf(stderr, "\n seen 32");
        uint32_t seen32 = 0;
        read_header(&seen32, sizeof(uint32_t), 1, "no 32-bit seen count");
        seen = seen32;
    }
    *net->seen = seen;
    *net->current_iteration = get_current_batch(*net);
    std::fprintf(stderr, ", trained: %.0f K-images (%.0f Kilo-batches_64) \n", static_cast<double>(seen / 1000),
                 static_cast<double>(seen / 64000));

    reader r{file, filename, major > 1000 || minor > 1000};
    int i = 0;
    for (; i < net->n && i < cutoff; ++i) {
        layer &l = net->layers[i];
        if (l.dontload) continue;
        if (!r.read_layer(l, i)) {
            r.complete = false;
            break;
        }
        if (net->gpu_index >= 0) push_layer_arrays(l);
    }
    // Every layer read and bytes still left: the file was written for a larger or different network.
    if (i == net->n && r.complete && std::fgetc(file) != EOF)
        std::fprintf(stderr, "\n Warning: weights file %s has bytes left after the last layer: the cfg and the "
                             "weights file probably do not match \n",
                     filename);
    std::fprintf(stderr, "Done! Loaded %d layers from weights-file \n", i);
    std::fclose(file);
    return {i, r.complete};
}

}  // namespace

void load_weights_upto(network *net, const char *filename, int cutoff) { read_weights_file(net, filename, cutoff); }

void load_weights(network *net, const char *filename) { load_weights_upto(net, filename, net->n); }

void load_trained_weights(network *net, const char *filename) {
    const weights_read read = read_weights_file(net, filename, net->n);
    if (read.complete) return;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\n Warning: weights file %s holds only %d of the %d layers of this network (it ends before layer %d, "
                 "%s): the rest keep their random start, so what this run gives is not a trained network's answer \n",
                 filename, read.loaded, net->n, read.loaded, layer_type_to_string(net->layers[read.loaded].type));
}

void save_weights_upto(network net, const char *filename, int cutoff, int save_ema) {
    if (net.gpu_index >= 0) cuda_set_device(net.gpu_index);
    std::fprintf(stderr, "Saving weights to %s\n", filename);
    // Written beside the target and renamed over it only once every byte is on disk, so a failed save never
    // leaves a truncated checkpoint under the real name.
    std::string temp = std::string(filename) + ".tmp" + std::to_string(static_cast<long>(getpid()));
    FILE *file = std::fopen(temp.c_str(), "wb");
    if (!file) weights_error(filename, std::string("cannot be written: ") + std::strerror(errno));

    writer w{file};
    w.gpu = net.gpu_index >= 0;
    const int32_t version[3] = {0, 2, 5};
    w.put(version, sizeof(int32_t), 3);
    *net.seen = static_cast<uint64_t>(get_current_iteration(net)) * static_cast<uint64_t>(net.batch) *
                static_cast<uint64_t>(net.subdivisions);
    w.put(net.seen, sizeof(uint64_t), 1);
    for (int i = 0; i < net.n && i < cutoff; ++i) {
        // The device holds the trained values of a GPU network.
        if (net.gpu_index >= 0) pull_layer_arrays(net.layers[i]);
        w.write_layer(net.layers[i], save_ema != 0);
    }

    int saved_errno = 0;
    if (!w.ok) saved_errno = errno;
    if (std::fflush(file) != 0 && w.ok) {
        w.ok = false;
        saved_errno = errno;
    }
    if (std::fclose(file) != 0 && w.ok) {
        w.ok = false;
        saved_errno = errno;
    }
    if (!w.ok) {
        std::remove(temp.c_str());
        weights_error(filename, std::string("write failed: ") + std::strerror(saved_errno) + "; nothing was saved");
    }
    if (std::rename(temp.c_str(), filename) != 0) {
        saved_errno = errno;
        std::remove(temp.c_str());
        weights_error(filename, std::string("cannot rename the finished file: ") + std::strerror(saved_errno));
    }
}

void save_weights(network net, const char *filename) { save_weights_upto(net, filename, net.n, 0); }

bool save_convolutional_weights_binary(const layer &l, FILE *fp) {
    int k = conv_filter_length(l);
    std::vector<float> binary(static_cast<size_t>(l.nweights));
    std::vector<float> weights(l.weights, l.weights + l.nweights);
    binarize_weights(weights.data(), l.n, k, binary.data());
    writer w{fp};
    w.put(l.biases, sizeof(float), static_cast<size_t>(l.n));
    if (l.batch_normalize) {
        w.put(l.scales, sizeof(float), static_cast<size_t>(l.n));
        w.put(l.rolling_mean, sizeof(float), static_cast<size_t>(l.n));
        w.put(l.rolling_variance, sizeof(float), static_cast<size_t>(l.n));
    }
    std::vector<unsigned char> bits(static_cast<size_t>((k + 7) / 8));
    for (int f = 0; f < l.n; ++f) {
        const float *filter = binary.data() + static_cast<size_t>(f) * k;
        float mean = std::fabs(filter[0]);
        std::fill(bits.begin(), bits.end(), 0);
        for (int j = 0; j < k; ++j)
            if (filter[j] > 0) bits[j / 8] |= static_cast<unsigned char>(1u << (j % 8));
        w.put(&mean, sizeof(float), 1);
        w.put(bits.data(), 1, bits.size());
    }
    return w.ok;
}

void load_convolutional_weights_binary(layer l, FILE *fp, const char *filename) {
    auto read = [&](void *data, size_t size, size_t count, const char *what) {
        if (std::fread(data, size, count, fp) != count)
            // (Appended, not joined with +: g++ 12 warns falsely about the copy inside a chain of string sums.)
            weights_error(filename,
                          std::string("it ends inside the binary convolutional block (").append(what).append(")"));
    };
    read(l.biases, sizeof(float), static_cast<size_t>(l.n), "biases");
    if (l.batch_normalize && !l.dontloadscales) {
        read(l.scales, sizeof(float), static_cast<size_t>(l.n), "scales");
        read(l.rolling_mean, sizeof(float), static_cast<size_t>(l.n), "rolling_mean");
        read(l.rolling_variance, sizeof(float), static_cast<size_t>(l.n), "rolling_variance");
    }
    int k = conv_filter_length(l);
    std::vector<unsigned char> bits(static_cast<size_t>((k + 7) / 8));
    for (int f = 0; f < l.n; ++f) {
        float mean = 0;
        read(&mean, sizeof(float), 1, "filter mean");
        read(bits.data(), 1, bits.size(), "filter bits");
        for (int j = 0; j < k; ++j)
            l.weights[static_cast<size_t>(f) * k + j] = (bits[j / 8] >> (j % 8)) & 1 ? mean : -mean;
    }
    convolutional_parameters_changed(l);
}
