// Fuzz target: weights files read into a fixed network that holds every layer kind with weights (convolutions
// plain, with batch normalization, grouped, flipped and sharing weights; connected with and without batch
// normalization; batchnorm; shortcut with weights; implicit; local; a layer marked dontload), then one forward
// pass over whatever was loaded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"

namespace {

const char kCfg[] =
    "[net]\nwidth=6\nheight=6\nchannels=3\n"
    "[convolutional]\nfilters=4\nsize=3\npad=1\nactivation=leaky\n"
    "[convolutional]\nbatch_normalize=1\nfilters=4\nsize=1\ngroups=2\nactivation=mish\n"
    "[convolutional]\nfilters=4\nsize=3\npad=1\nflipped=1\nactivation=linear\n"
    "[convolutional]\nfilters=4\nsize=3\npad=1\nshare_index=-1\nactivation=linear\n"
    "[batchnorm]\n"
    "[shortcut]\nfrom=-3\nweights_type=per_channel\nweights_normalization=softmax\nactivation=linear\n"
    "[local]\nfilters=2\nsize=3\nstride=1\npad=0\nactivation=logistic\n"
    "[convolutional]\nbatch_normalize=1\nfilters=3\nsize=1\ndontloadscales=1\nactivation=relu\n"
    "[convolutional]\nfilters=3\nsize=1\ndontload=1\n"
    "[connected]\noutput=5\nbatch_normalize=1\nactivation=tanh\n"
    "[connected]\noutput=4\nactivation=linear\n"
    "[implicit]\nfilters=4\n";

network g_net;
std::vector<float> g_input;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    qxfuzz::initialize(argc, argv);
    g_net = parse_network_cfg_custom(
        qxfuzz::input_path(reinterpret_cast<const std::uint8_t *>(kCfg), sizeof kCfg - 1, 1), 1, 1);
    g_input.assign(static_cast<std::size_t>(g_net.layers[0].inputs), 0.5f);
    network_predict(g_net, g_input.data());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 65536) return 0;
    const char *path = qxfuzz::input_path(data, size);
    qxfuzz::run([&] {
        load_weights(&g_net, path);
        network_predict(g_net, g_input.data());
    });
    return 0;
}
