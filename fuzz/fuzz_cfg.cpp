// Fuzz target: a cfg file through the reader and the builder, then one forward pass and, when the network has
// detection heads, the boxes and their suppression. Builds in training mode for inputs of odd length, so that the
// training-only arrays and checks are reached too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "network/network.h"
#include "network/parser.h"
#include "quillax/detect.h"

namespace {

// What one forward pass may cost here: a few million values in all (the input batch this target allocates among
// them: a large picture pooled down to a few outputs is otherwise small) and a small fraction of a GFLOP, so that a
// legitimately large network is built (and freed) without running it.
bool small_enough_to_run(const network &net) {
    if (net.n <= 0) return false;
    std::size_t values = static_cast<std::size_t>(net.layers[0].inputs > 0 ? net.layers[0].inputs : 0) *
                         static_cast<std::size_t>(net.batch > 0 ? net.batch : 1);
    double bflops = 0;
    for (int i = 0; i < net.n; ++i) {
        const layer &l = net.layers[i];
        values += static_cast<std::size_t>(l.outputs) * static_cast<std::size_t>(l.batch > 0 ? l.batch : 1);
        values += l.workspace_size / sizeof(float);
        if (l.bflops > 0) bflops += l.bflops;
    }
    return values <= (std::size_t{1} << 21) && bflops * net.batch <= 0.005;
}

void build_and_run(const char *path, bool training) {
    network net = parse_network_cfg_custom(path, training ? 0 : 1, training ? 0 : 1);
    if (small_enough_to_run(net)) {
        const std::size_t n = static_cast<std::size_t>(net.layers[0].inputs) * static_cast<std::size_t>(net.batch);
        std::vector<float> input(n);
        for (std::size_t i = 0; i < n; ++i) input[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.25f;
        network_predict(net, input.data());
        // Boxes and their suppression for heads of a few thousand candidates at most.
        long long candidates = 0;
        for (int i = 0; i < net.n; ++i)
            if (net.layers[i].type == LAYER_VORN)
                candidates += static_cast<long long>(net.layers[i].w) * net.layers[i].h * net.layers[i].n;
        if (candidates > 0 && candidates <= 4096) {
            int count = 0;
            detection *dets = get_network_boxes(&net, 64, 48, 0.25f, 0.5f, nullptr, 1, &count, 0);
            const layer &last = net.layers[net.n - 1];
            do_nms_sort(dets, count, last.classes, 0.45f);
            free_detections(dets, count);
        }
    }
    free_network(net);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qxfuzz::initialize(argc, argv);
    // First use of OpenMP, stdio buffers and the other lazily made state, outside any run, so that no run owns it.
    static const char kWarmUp[] = "[net]\nwidth=8\nheight=8\nchannels=3\n[convolutional]\nfilters=18\nsize=3\npad=1\n"
                                  "[maxpool]\nsize=2\nstride=1\n[vorn]\nnum=3\nclasses=1\n";
    build_and_run(qxfuzz::input_path(reinterpret_cast<const std::uint8_t *>(kWarmUp), sizeof kWarmUp - 1), true);
    build_and_run(qxfuzz::input_path(reinterpret_cast<const std::uint8_t *>(kWarmUp), sizeof kWarmUp - 1), false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 8192) return 0;
    const char *path = qxfuzz::input_path(data, size);
    const bool training = (size & 1) != 0;
    qxfuzz::run([&] { build_and_run(path, training); });
    return 0;
}
