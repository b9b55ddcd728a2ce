// The host forward, backward and update passes, prediction, and the shared counters of network copies.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "network/network.h"
#include "core/utils.h"

namespace {
namespace qxt_network_test_network_passes {

// A tiny layer kind used only here: output = 2·input, and every call is logged with what it received.
struct call {
    // One of 'f', 'b' or 'u', for forward, backward and update.
    char op;
    int layer;
    // Input and delta stay null for updates, while batch and rate stay zero for the two passes.
    float *input;
    float *delta;
    int train;
    int batch;
    float rate;
};
// Shared by all tests here and emptied by each new ProbeNet, so the log describes the newest one.
std::vector<call> g_calls;

// The layer arrives by value, but its output pointer still leads to the network's own buffer.
void probe_forward(layer l, network_state s) {
    g_calls.push_back({'f', s.index, s.input, s.delta, s.train, 0, 0});
    for (int i = 0; i < l.outputs * l.batch; ++i) l.output[i] = 2 * s.input[i];
}
void probe_backward(layer, network_state s) { g_calls.push_back({'b', s.index, s.input, s.delta, s.train, 0, 0}); }
// An update receives no network state, so the position comes from the layer's own index, which
// ProbeNet fills in.
void probe_update(layer l, int batch, float rate, float, float) {
    g_calls.push_back({'u', l.index, nullptr, nullptr, 0, batch, rate});
}

struct ProbeNet {
    network net;
    // Two images of three inputs, all ones.
    std::vector<float> input = std::vector<float>(6, 1.0f);
    explicit ProbeNet(int n) : net(make_network(n)) {
        g_calls.clear();
        // Batch 2 times 3 subdivisions makes 6 images per iteration, the number the update and
        // counter tests rely on.
        net.batch = 2;
        net.subdivisions = 3;
        net.learning_rate = 0.5f;
        for (int i = 0; i < n; ++i) {
            layer &l = net.layers[i];
            l.type = LAYER_ACTIVATION;
            l.index = i;
            l.batch = 2;
            l.inputs = l.outputs = 3;
            l.train = 1;
            // Six values cover 3 outputs for each of 2 images.
            l.output = xcalloc_t(float, 6);
            l.delta = xcalloc_t(float, 6);
            l.forward = probe_forward;
            l.backward = probe_backward;
            l.update = probe_update;
        }
    }
    // Frees the layers and counters, so copies of net taken in a test must not be freed again.
    ~ProbeNet() { free_network(net); }
    network_state state(int train) {
        network_state s{};
        s.net = net;
        s.input = input.data();
        s.train = train;
        return s;
    }
    // Gives entries such as "f0 f1 " in call order, with a space after each, the last included.
    std::string ops() const {
        std::string out;
        for (const call &c : g_calls) out += c.op + std::to_string(c.layer) + " ";
        return out;
    }
};

TEST(ForwardNetwork, ChainsOutputsAndFillsTrainingDeltasWithZero) {
    ProbeNet p(3);
    // Multiplying NaN or infinity by zero gives NaN, so only a real fill with zeros passes.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 6; ++i) p.net.layers[1].delta[i] = nan;
    p.net.layers[2].delta[0] = std::numeric_limits<float>::infinity();
    forward_network(p.net, p.state(1));
    EXPECT_EQ(p.ops(), "f0 f1 f2 ");
    EXPECT_EQ(g_calls[1].input, p.net.layers[0].output);
    EXPECT_EQ(g_calls[2].input, p.net.layers[1].output);
    // The input 1 doubles through three layers: 2, 4, 8.
    EXPECT_EQ(p.net.layers[2].output[5], 8.0f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p.net.layers[1].delta[i], 0.0f) << i;
    EXPECT_EQ(p.net.layers[2].delta[0], 0.0f);
}

TEST(ForwardNetwork, PredictionClearsNoDelta) {
    ProbeNet p(2);
    p.net.layers[0].delta[3] = 7;
    float *out = network_predict(p.net, p.input.data());
    EXPECT_EQ(p.net.layers[0].delta[3], 7.0f);
    // The result is the last layer's own buffer, not a copy, so a later pass overwrites it.
    EXPECT_EQ(out, p.net.layers[1].output);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(g_calls[0].train, 0);
}

TEST(ForwardNetwork, FrozenLayerKeepsItsDeltaInTraining) {
    ProbeNet p(2);
    // The clearing depends on the layer's own train flag as well as on the state's.
    p.net.layers[0].train = 0;
    p.net.layers[0].delta[0] = 3;
    forward_network(p.net, p.state(1));
    EXPECT_EQ(p.net.layers[0].delta[0], 3.0f);
}

TEST(BackwardNetwork, WalksBackwardWithPreviousLayersArrays) {
    ProbeNet p(3);
    float entry_delta[6] = {};
    network_state s = p.state(1);
    // Layer 0 has no predecessor, so it must receive the caller's input and delta; every other
    // layer gets those of the layer before it.
    s.delta = entry_delta;
    backward_network(p.net, s);
    EXPECT_EQ(p.ops(), "b2 b1 b0 ");
    EXPECT_EQ(g_calls[0].input, p.net.layers[1].output);
    EXPECT_EQ(g_calls[0].delta, p.net.layers[1].delta);
    EXPECT_EQ(g_calls[2].input, p.input.data());
    EXPECT_EQ(g_calls[2].delta, entry_delta);
}

TEST(BackwardNetwork, StopAndSkipRules) {
    const struct {
        int layer, stopbackward, onlyforward, iteration;
        const char *ops;
    } cases[] = {
        {2, 1, 0, 0, "b3 "},           // the stopping layer itself gets no call
        {1, 1, 0, 0, "b3 b2 "},
        {1, 1000, 0, 5, "b3 b2 "},     // frozen while the iteration is below 1000
        {1, 1000, 0, 1000, "b3 b2 b1 b0 "},
        {1, 1000, 0, 2000, "b3 b2 b1 b0 "},
        {2, 0, 1, 0, "b3 b1 b0 "},     // onlyforward is skipped, earlier layers still run
    };
    // A stopbackward of 1 ends the walk at any iteration, while a larger value is the iteration
    // from which the walk goes through again: 5 stops, 1000 and 2000 do not.
    for (const auto &c : cases) {
        ProbeNet p(4);
        p.net.layers[c.layer].stopbackward = c.stopbackward;
        p.net.layers[c.layer].onlyforward = c.onlyforward;
        *p.net.current_iteration = c.iteration;
        backward_network(p.net, p.state(1));
        EXPECT_EQ(p.ops(), c.ops) << "layer " << c.layer << " stop " << c.stopbackward << " it " << c.iteration;
    }
}

TEST(UpdateNetwork, GatesMatchTheGpuRules) {
    // The dont_update limit is inclusive: 500 is still held back and 501 goes through. The
    // burnin_update factor multiplies burn_in, so 2 * 1000 holds back 1999 and lets 2000 pass.
    const struct {
        int train, train_only_bn, dont_update, burnin_update, burn_in, iteration;
        bool updated;
    } cases[] = {
        {1, 0, 0, 0, 0, 1, true},
        {0, 0, 0, 0, 0, 1, false},
        {1, 1, 0, 0, 0, 10, false},
        {1, 0, 500, 0, 0, 500, false},
        {1, 0, 500, 0, 0, 501, true},
        {1, 0, 0, 2, 1000, 1999, false},
        {1, 0, 0, 2, 1000, 2000, true},
    };
    for (const auto &c : cases) {
        ProbeNet p(1);
        layer &l = p.net.layers[0];
        l.train = c.train;
        l.train_only_bn = c.train_only_bn;
        l.dont_update = c.dont_update;
        l.burnin_update = c.burnin_update;
        p.net.burn_in = c.burn_in;
        *p.net.seen = static_cast<uint64_t>(c.iteration) * p.net.batch * p.net.subdivisions;
        // The iteration is derived from the images seen: iteration 500 is stored as 500 * 2 * 3 =
        // 3000 images.
        update_network(p.net);
        EXPECT_EQ(!g_calls.empty(), c.updated) << "case iteration " << c.iteration << " train_only_bn "
                                              << c.train_only_bn << " dont_update " << c.dont_update;
        if (!g_calls.empty()) {
            // The update is told the full count of 2 * 3 images whose gradients were summed.
            EXPECT_EQ(g_calls[0].batch, 6);
            EXPECT_EQ(g_calls[0].rate, get_current_rate(p.net));
        }
    }
}

TEST(NetworkOutput, CostLayersAreSkippedButLayerZeroIsTheFloor) {
    ProbeNet p(3);
    // An odd size tells layer 1 apart from its neighbours; no pass runs here, so the six-value
    // buffers are not overrun.
    p.net.layers[1].outputs = 5;
    p.net.layers[2].type = LAYER_COST;
    EXPECT_EQ(get_network_output_size(p.net), 5);
    EXPECT_EQ(get_network_output(p.net), p.net.layers[1].output);
    // With nothing but a cost layer the search ends at layer 0 and reports that one.
    ProbeNet q(1);
    q.net.layers[0].type = LAYER_COST;
    q.net.layers[0].outputs = 4;
    EXPECT_EQ(get_network_output_size(q.net), 4);
    EXPECT_EQ(get_network_input_size(q.net), 3);
}

TEST(NetworkCost, MeanOverLayersWithCostAndZeroWithout) {
    ProbeNet p(3);
    // With no cost to average the result is zero, not a division by zero.
    EXPECT_EQ(get_network_cost(p.net), 0.0f);
    p.net.layers[0].cost = xcalloc_t(float, 1);
    p.net.layers[2].cost = xcalloc_t(float, 1);
    p.net.layers[0].cost[0] = 1;
    p.net.layers[2].cost[0] = 4;
    // Layer 1 has no cost and is left out of the divisor: (1 + 4) / 2 = 2.5.
    EXPECT_EQ(get_network_cost(p.net), 2.5f);
}

TEST(NetworkRecord, CopiesShareCountersAndLayers) {
    ProbeNet p(2);
    // Copying the record copies pointers, so writes through the copy show up in the original.
    network copy = p.net;
    *copy.seen = 640;
    *copy.current_iteration = 7;
    EXPECT_EQ(*p.net.seen, 640u);
    EXPECT_EQ(get_current_iteration(p.net), 7);
    // Integer division: 640 images at 6 per batch give 106.
    EXPECT_EQ(get_current_batch(p.net), 640 / 6);
    EXPECT_EQ(get_network_layer(&p.net, 1), &p.net.layers[1]);
    // An index equal to the layer count is already out of range and yields null.
    EXPECT_EQ(get_network_layer(&p.net, 2), nullptr);
    p.net.w = 3;
    p.net.h = 5;
    EXPECT_EQ(network_width(&p.net), 3);
    EXPECT_EQ(network_height(&p.net), 5);
}

TEST(NetworkRecord, ImageViewsOfLayerOutputs) {
    ProbeNet p(3);
    // Only layer 0 gets an image shape, so the search has to pass by the others, and asking for
    // layer 2 gives an empty image.
    p.net.layers[0].out_w = p.net.layers[0].out_h = 1;
    p.net.layers[0].out_c = 3;
    image m = get_network_image(p.net);
    EXPECT_EQ(m.data, p.net.layers[0].output);
    EXPECT_EQ(m.c, 3);
    EXPECT_EQ(get_network_image_layer(p.net, 2).data, nullptr);
    testing::internal::CaptureStderr();
    layer d = get_network_detection_layer(p.net);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Detection layer not found!!\n");
    // The fallback is a zeroed layer, so callers get a record with type 0 rather than an abort.
    EXPECT_EQ(d.type, 0);
}

}  // namespace qxt_network_test_network_passes
}  // namespace
