// The one-thread inference pass's band chains (network_bands.h): which convolutions the plan chains, and that the
// banded run gives every output it writes the bits of the layer-by-layer pass, whatever the band height.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../test_network_util.h"
#include "../test_threads_restored.h"
#include "core/random.h"
#include "network/network.h"
#include "network/network_bands.h"
#include "network/network_inference.h"
#include "network/parser.h"

namespace {
namespace qxt_network_test_network_bands {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

network bands_test_net(const std::string &text) {
    const std::string cfg = qxtest::write_file("bands.cfg", text);
    qx_srand(5);
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg_custom(cfg.c_str(), 0, 0);
    GetCapturedStderr();
    GetCapturedStdout();
    return net;
}

std::string net_of(int w, int h, int batch = 1) {
    return "[net]\nbatch=" + std::to_string(batch) + "\nwidth=" + std::to_string(w) + "\nheight=" +
           std::to_string(h) + "\nchannels=3\n\n";
}

std::string conv(int filters, int size, int stride, const char *activation, const std::string &extra = "pad=1\n") {
    return "[convolutional]\nbatch_normalize=1\nfilters=" + std::to_string(filters) + "\nsize=" + std::to_string(size) +
           "\nstride=" + std::to_string(stride) + "\n" + extra + "activation=" + activation + "\n\n";
}

std::string shortcut(const char *from) { return std::string("[shortcut]\nfrom=") + from + "\nactivation=linear\n\n"; }

// The residual detector's first block: two stride-2 layers on the direct filter-lane kernel (at 416 x 416, maps of
// 2.8 MB and 1.4 MB), a 1x1 layer (692 KB) and a Winograd 3x3 layer with the block's shortcut joined.
std::string first_block(const std::string &net, const std::string &second = conv(32, 3, 2, "leaky")) {
    return net + conv(16, 3, 2, "leaky") + second + conv(16, 1, 1, "leaky") + conv(32, 3, 1, "leaky") +
           shortcut("-3") + conv(8, 1, 1, "leaky");
}

struct PlanCase {
    const char *what;
    std::string cfg;
    int threads;
    std::vector<std::pair<int, int>> chains;
};

TEST(NetworkBands, ChainsOnlyLargeMapsOfPlainConvolutionsOnOneThread) {
    const std::string one = net_of(416, 416);
    const PlanCase cases[] = {
        {"the residual block", first_block(one), 1, {{0, 3}}},
        {"on two threads", first_block(one), 2, {}},
        {"a batch of two", first_block(net_of(416, 416, 2)), 1, {}},
        {"maps within L2", first_block(net_of(416, 64)), 1, {}},
        {"an activation over the channels", first_block(one, conv(32, 3, 2, "normalize_channels")), 1, {{2, 3}}},
        {"two groups", first_block(one, conv(32, 3, 2, "leaky", "pad=1\ngroups=2\n")), 1, {{2, 3}}},
        // Winograd's staged output streams past the caches: it only ends a chain.
        {"Winograd inside", one + conv(16, 3, 2, "leaky") + conv(16, 3, 1, "leaky") + conv(16, 1, 1, "leaky"), 1,
         {{0, 1}}},
        // Image columns (3 channels into 32 filters at stride 1) have no row form.
        {"a kernel without bands", one + conv(32, 3, 1, "leaky") + conv(32, 3, 2, "leaky"), 1, {}},
    };
    for (const PlanCase &c : cases) {
        omp_set_num_threads(c.threads);
        network net = bands_test_net(c.cfg);
        std::vector<std::pair<int, int>> chains;
        for (const BandChain &b : band_chains(net)) {
            chains.emplace_back(b.first, b.last);
            EXPECT_GT(b.rows, 0) << c.what;
        }
        EXPECT_EQ(chains, c.chains) << c.what;
        free_network(net);
    }
    omp_set_num_threads(1);
}

// Every output of the separate passes, one layer after the other.
std::vector<std::vector<float>> separate_passes(const network &net, float *input) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.workspace = net.workspace;
    std::vector<std::vector<float>> outputs;
    for (int i = 0; i < net.n; ++i) {
        state.index = i;
        const layer l = net.layers[i];
        l.forward(l, state);
        state.input = l.output;
        outputs.emplace_back(l.output, l.output + static_cast<size_t>(l.outputs) * l.batch);
    }
    return outputs;
}

// The inference pass with chain c run in bands (the other layers as the pass runs them).
void banded_pass(const network &net, float *input, const BandChain &c) {
    network_state state{};
    state.net = net;
    state.input = input;
    state.workspace = net.workspace;
    const RoutesAssembledInPlace assembled(net);
    for (int i = 0; i < net.n;)
        i += i == c.first ? forward_band_chain(net, state, c) : forward_inference_layer(net, state, i);
}

struct BitsCase {
    const char *what;
    std::string cfg;
    int first, last;
    std::vector<int> rows;
    std::vector<int> windowed;  // layers whose rows stay in a window (their arrays unwritten)
};

class NetworkBandsBits : public qxtest::ThreadCountRestored {};

TEST_F(NetworkBandsBits, BandsGiveTheLayerByLayerBits) {
    // Odd sizes (the last band short), padding 0 and 1, strides 1 and 2, the direct kernels' column lanes (8
    // filters at stride 1) and filter lanes (rows of 96 columns or more), the 1x1 multiply, Winograd at the end
    // with a joined shortcut whose addend is in the chain, mish and swish, a route reading a chained layer.
    const std::string odd = net_of(387, 61);
    const std::string block = odd + conv(16, 3, 2, "leaky") + conv(32, 3, 2, "mish") + conv(16, 1, 1, "swish") +
                              conv(32, 3, 1, "leaky") + shortcut("-3") + conv(8, 1, 1, "leaky");
    const std::string unpadded = odd + conv(8, 3, 1, "leaky") + conv(16, 3, 2, "leaky", "pad=0\n") +
                                 conv(32, 3, 2, "leaky", "pad=0\n") + conv(8, 1, 1, "leaky");
    const std::string routed = odd + conv(16, 3, 2, "leaky") + conv(16, 3, 2, "leaky") + conv(8, 1, 1, "leaky") +
                               "[route]\nlayers=-2\n\n" + conv(8, 1, 1, "leaky");
    const BitsCase cases[] = {
        // The addend of the joined sum is kept in a window too, until the sum has read it.
        {"a residual block", block, 0, 3, {4, 8, 12, 64}, {0, 1, 2}},
        {"padding 0, stride 1", unpadded, 0, 3, {1, 2, 3, 5, 40}, {0, 1, 2}},
        {"a route reading the chain", routed, 0, 2, {1, 3, 7}, {0}},
    };
    omp_set_num_threads(1);
    for (const BitsCase &c : cases) {
        network net = bands_test_net(c.cfg);
        std::vector<float> input(static_cast<size_t>(net.inputs) * net.batch);
        qx_srand(9);
        for (float &v : input) v = static_cast<float>(qx_rand()) / QX_RAND_MAX - 0.5f;
        const std::vector<std::vector<float>> want = separate_passes(net, input.data());
        std::vector<int> windowed;
        for (int i = 0; i < net.n; ++i)
            if (band_output_windowed(net, BandChain{c.first, c.last, 1}, i)) windowed.push_back(i);
        EXPECT_EQ(windowed, c.windowed) << c.what;
        for (int rows : c.rows) {
            for (int i = 0; i < net.n; ++i) {
                const layer &l = net.layers[i];
                std::fill(l.output, l.output + static_cast<size_t>(l.outputs) * l.batch, -7.0f);
            }
            banded_pass(net, input.data(), BandChain{c.first, c.last, rows});
            for (int i = 0; i < net.n; ++i) {
                const BandChain chain{c.first, c.last, rows};
                if (band_output_windowed(net, chain, i) || shortcut_joins_convolution(net, i) ||
                    route_reads_in_place(net, i))
                    continue;
                const layer &l = net.layers[i];
                EXPECT_EQ(std::memcmp(l.output, want[i].data(), want[i].size() * sizeof(float)), 0)
                    << c.what << ": layer " << i << ", bands of " << rows << " rows";
            }
        }
        free_network(net);
    }
}

// The whole pass on one thread, with the chain the plan makes, and on three threads, where it makes none.
TEST_F(NetworkBandsBits, PredictGivesTheLayerByLayerBitsOnAnyThreadCount) {
    network net = bands_test_net(first_block(net_of(419, 413)));
    std::vector<float> input(static_cast<size_t>(net.inputs));
    qx_srand(3);
    for (float &v : input) v = static_cast<float>(qx_rand()) / QX_RAND_MAX - 0.5f;
    omp_set_num_threads(1);
    const std::vector<std::vector<float>> want = separate_passes(net, input.data());
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        const std::vector<BandChain> chains = band_chains(net);
        EXPECT_EQ(chains.empty(), threads > 1);
        for (int i = 0; i < net.n; ++i) {
            const layer &l = net.layers[i];
            std::fill(l.output, l.output + static_cast<size_t>(l.outputs) * l.batch, -7.0f);
        }
        network_predict(net, input.data());
        std::vector<int> written;
        for (int i = 0; i < net.n; ++i) {
            bool windowed = false;
            for (const BandChain &c : chains) windowed = windowed || band_output_windowed(net, c, i);
            if (windowed || shortcut_joins_convolution(net, i)) continue;
            written.push_back(i);
            EXPECT_EQ(std::memcmp(net.layers[i].output, want[i].data(), want[i].size() * sizeof(float)), 0)
                << "layer " << i << ", " << threads << " threads";
        }
        // One thread: the joined sum and the layer after the chain; three: every layer but the joined convolution.
        const std::vector<int> want_written = threads > 1 ? std::vector<int>{0, 1, 2, 4, 5} : std::vector<int>{4, 5};
        EXPECT_EQ(written, want_written);
    }
    free_network(net);
}

}  // namespace qxt_network_test_network_bands
}  // namespace
