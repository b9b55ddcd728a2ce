// Where a training step clears the layers' gradients (network_deltas.h): the step gives what it gives from cleared
// gradients, whatever stale values the gradients held, also when the backward pass
// skips a layer or stops early; the same bits on 1, 3 and 8 threads; and the plan defers only what it may.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../test_network_util.h"
#include "core/random.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/network.h"
#include "network/network_deltas.h"
#include "network/parser.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_network_test_network_deltas {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Every kind whose gradient the plan handles: convolutions (3x3 through Winograd's transforms on 16 channels,
// stride 2, 1x1), a route of half the channels, a shortcut, max-pool, upsample, a joining route, and cost layers
// whose forward pass writes their own gradient, one of them with a layer after it. Layer 0's gradient is written
// by layers 1 and 4 (the shortcut), layer 5's by 6 and 8 (the joining route), layer 9's by 10 (the first cost
// layer) and 11 (a route past it); the 1x1 convolutions 3, 9 and 12 write theirs first.
const char *kCfg = R"([net]
batch=3
subdivisions=1
width=24
height=24
channels=3
momentum=0.9
decay=0.0005
learning_rate=0.01

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[convolutional]
batch_normalize=1
filters=16
size=3
stride=1
pad=1
activation=leaky

[route]
layers=-1
groups=2
group_id=1

[convolutional]
batch_normalize=1
filters=16
size=1
stride=1
pad=1
activation=leaky

[shortcut]
from=-4
activation=linear

[maxpool]
size=2
stride=2

[convolutional]
batch_normalize=1
filters=8
size=3
stride=2
pad=1
activation=leaky

[upsample]
stride=2

[route]
layers=-1,5

[convolutional]
filters=4
size=1
stride=1
pad=1
activation=linear

[cost]
type=sse

[route]
layers=-2

[convolutional]
filters=4
size=1
stride=1
pad=1
activation=linear

[cost]
type=sse
)";

struct Net {
    network net;
    std::vector<float> input, truth, input_delta;
    explicit Net(const char *text = kCfg) {
        const std::string cfg = qxtest::write_file("deltas.cfg", text);
        qx_srand(7);
        CaptureStdout();
        CaptureStderr();
        net = parse_network_cfg_custom(cfg.c_str(), 0, 0);
        GetCapturedStderr();
        GetCapturedStdout();
        input.resize(static_cast<size_t>(net.inputs) * net.batch);
        truth.resize(static_cast<size_t>(net.outputs) * net.batch);
        input_delta.assign(input.size(), 0.f);
        qx_srand(8);
        for (float &v : input) v = static_cast<float>(qx_rand()) / QX_RAND_MAX;
        for (float &v : truth) v = static_cast<float>(qx_rand()) / QX_RAND_MAX;
    }
    ~Net() { free_network(net); }
    Net(const Net &) = delete;
    Net &operator=(const Net &) = delete;

    // Every gradient filled with a stale value, as an earlier batch (or a NaN in it) could leave it.
    void spoil_deltas(float stale) {
        for (int i = 0; i < net.n; ++i) {
            const layer &l = net.layers[i];
            if (l.delta) std::fill(l.delta, l.delta + static_cast<size_t>(l.outputs) * l.batch, stale);
        }
    }
    void step() {
        network_state state{};
        state.net = net;
        state.input = input.data();
        state.truth = truth.data();
        state.delta = input_delta.data();
        state.train = 1;
        *net.seen += static_cast<uint64_t>(net.batch);
        forward_backward_network(net, state);
        update_network(net);
    }
    // Every gradient, output and trained parameter after the step.
    std::vector<float> snapshot() const {
        std::vector<float> all(input_delta);
        auto add = [&](const float *p, size_t n) {
            if (p) all.insert(all.end(), p, p + n);
        };
        for (int i = 0; i < net.n; ++i) {
            const layer &l = net.layers[i];
            const size_t total = static_cast<size_t>(l.outputs) * l.batch;
            add(l.output, total);
            add(l.delta, total);
            if (l.type != LAYER_CONVOLUTIONAL) continue;
            add(l.weights, l.nweights);
            add(l.weight_updates, l.nweights);
            add(l.biases, l.n);
            add(l.bias_updates, l.n);
            if (l.batch_normalize)
                for (const float *p : {l.scales, l.scale_updates, l.rolling_mean, l.rolling_variance}) add(p, l.n);
        }
        return all;
    }
};

// Two steps with stale values in every gradient before each, through `setup` (which may mark layers to skip).
// With a stale value of zero: what clearing every gradient before the forward pass gives (storing into a
// gradient gives the values of adding into a cleared one).
std::vector<float> two_steps(void (*setup)(network &), float stale, const char *cfg = kCfg) {
    Net n(cfg);
    setup(n.net);
    for (int s = 0; s < 2; ++s) {
        n.spoil_deltas(stale);
        n.step();
    }
    return n.snapshot();
}

void as_built(network &) {}
// The shortcut does no backward pass: layer 0's gradient has only layer 1 to write it.
void shortcut_skipped(network &net) { net.layers[4].onlyforward = 1; }
// The backward pass stops at the max-pool: nothing below it is written, and every gradient there must be zero.
void stops_at_maxpool(network &net) { net.layers[5].stopbackward = 1; }
// The last convolution is skipped: the joining route's gradient, which it would have stored, stays zero.
void conv_skipped(network &net) { net.layers[9].onlyforward = 1; }

struct Variant {
    void (*setup)(network &);
    const char *what;
};
const Variant kVariants[] = {
    {as_built, "as built"},
    {shortcut_skipped, "shortcut skipped"},
    {stops_at_maxpool, "stopped at the max-pool"},
    {conv_skipped, "last convolution skipped"},
};

class NetworkDeltas : public qxtest::ThreadCountRestored {};

// From stale NaNs and from stale finite values against cleared gradients, on one thread and on eight: the same
// values everywhere (a stored negative zero may keep its sign).
TEST_F(NetworkDeltas, StepMatchesClearedGradients) {
    for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        for (const Variant &v : kVariants) {
            const std::vector<float> want = two_steps(v.setup, 0.f);
            for (float stale : {std::nanf(""), 3.f}) {
                const std::vector<float> got = two_steps(v.setup, stale);
                ASSERT_EQ(got.size(), want.size()) << v.what;
                for (size_t i = 0; i < want.size(); ++i)
                    ASSERT_EQ(got[i], want[i]) << v.what << ", stale " << stale << ", " << threads << " threads: at "
                                               << i;
            }
        }
    }
}

TEST_F(NetworkDeltas, ThreadCountsGiveTheSameBits) {
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        const std::vector<float> got = two_steps(as_built, 1.f);
        if (first.empty()) {
            first = got;
            continue;
        }
        ASSERT_EQ(got.size(), first.size());
        EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0) << threads << " threads";
    }
}

// Deferred: every gradient with a known first writer, not the cost layer's (its forward pass writes it). Listed
// at their first writer: layer 0's at the shortcut, layer 5's at the joining route, the others at the next layer.
// Stored: by the convolutions and the max-pool that write the previous gradient first, and by the shortcut, the
// joining route and the last route, first writers of every gradient they write.
TEST_F(NetworkDeltas, PlanForTheTestNetwork) {
    Net n;
    const delta_plan plan = plan_delta_clearing(n.net);
    const std::vector<char> deferred{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0};
    EXPECT_EQ(plan.deferred, deferred);
    const std::vector<std::vector<int>> before{{}, {}, {1}, {2}, {0, 3}, {4}, {}, {6}, {5, 7}, {8}, {}, {9}, {11}, {12}};
    EXPECT_EQ(plan.clear_before, before);
    // Layers 1 and 6 write the previous gradient after the shortcut and the joining route: they add.
    for (int i = 0; i < n.net.n; ++i)
        EXPECT_EQ(plan.storing[i] != nullptr, i == 3 || i == 4 || i == 5 || i == 8 || i == 9 || i == 11 || i == 12)
            << "layer " << i;
}

// Route 2 reads layers 1 and 0, route 4 layers 3 and 0: route 4 writes both its gradients first and stores, route
// 2 writes layer 1's first but layer 0's after route 4, so it must add (storing would drop route 4's share).
// Two 3x3 convolutions of 4 filters on 8 x 8 pictures of 2 channels, batch 2: the start of the small networks below.
const std::string kTwoConvolutions = R"([net]
batch=2
subdivisions=1
width=8
height=8
channels=2
learning_rate=0.01

[convolutional]
filters=4
size=3
stride=1
pad=1
activation=leaky

[convolutional]
filters=4
size=3
stride=1
pad=1
activation=leaky

)";

const std::string kRoutesCfg = kTwoConvolutions + R"([route]
layers=-1,-2

[convolutional]
filters=4
size=1
stride=1
pad=1
activation=leaky

[route]
layers=-1,0

[convolutional]
filters=2
size=1
stride=1
pad=1
activation=linear

[cost]
type=sse
)";

// Two steps of the network from stale NaNs and from stale finite values: the values of cleared gradients.
void expect_stale_steps_match(const std::string &cfg, const char *what) {
    const std::vector<float> want = two_steps(as_built, 0.f, cfg.c_str());
    for (float stale : {std::nanf(""), 3.f}) {
        const std::vector<float> got = two_steps(as_built, stale, cfg.c_str());
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << what << ", stale " << stale << ": at " << i;
    }
}

TEST_F(NetworkDeltas, RouteStoresOnlyWhereItWritesEveryGradientFirst) {
    Net n(kRoutesCfg.c_str());
    const delta_plan plan = plan_delta_clearing(n.net);
    EXPECT_EQ(plan.storing[2], nullptr);
    EXPECT_NE(plan.storing[4], nullptr);
    EXPECT_EQ(plan.stored, (std::vector<char>{1, 0, 1, 1, 1, 0, 0}));
    expect_stale_steps_match(kRoutesCfg, "routes");
}

// The two convolutions, a shortcut (as given) and, with `route_after`, a route of the shortcut and layer 0 before
// the last convolution and the cost layer.
std::string shortcut_cfg(const char *shortcut, bool route_after) {
    std::string cfg = kTwoConvolutions + shortcut;
    if (route_after) cfg += "\n[route]\nlayers=-1,0\n";
    cfg += "\n[convolutional]\nfilters=2\nsize=1\nstride=1\npad=1\nactivation=linear\n\n[cost]\ntype=sse\n";
    return cfg;
}

// The shortcut (layer 2) stores into the previous gradient and its input's only where it writes both first, they
// are two arrays and it adds them unweighted; from stale values, every form gives the cleared gradients' step.
TEST_F(NetworkDeltas, ShortcutStoresOnlyWhereItWritesBothGradientsFirst) {
    struct Case {
        const char *shortcut;
        bool route_after, stores;
        const char *what;
    };
    const Case kCases[] = {
        {"[shortcut]\nfrom=-2\nactivation=linear\n", false, true, "plain"},
        {"[shortcut]\nfrom=-2\nactivation=leaky\n", false, true, "leaky"},
        {"[shortcut]\nfrom=-1\nactivation=linear\n", false, false, "from the layer before"},
        {"[shortcut]\nfrom=-2\nweights_type=per_feature\nactivation=linear\n", false, false, "weighted"},
        {"[shortcut]\nfrom=-2\nactivation=linear\n", true, false, "layer 0 written first by a route"},
    };
    for (const Case &c : kCases) {
        const std::string cfg = shortcut_cfg(c.shortcut, c.route_after);
        Net n(cfg.c_str());
        const delta_plan plan = plan_delta_clearing(n.net);
        EXPECT_EQ(plan.storing[2] != nullptr, c.stores) << c.what;
        expect_stale_steps_match(cfg, c.what);
    }
}

// A kind the plan knows nothing about (dropout works on its predecessor's arrays) anywhere in the network: every
// gradient is cleared before the forward pass, as always.
TEST_F(NetworkDeltas, UnknownKindDefersNothing) {
    std::string cfg = kCfg;
    cfg.insert(cfg.find("[cost]"), "[dropout]\nprobability=.1\n\n");
    const std::string path = qxtest::write_file("deltas_dropout.cfg", cfg);
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg_custom(path.c_str(), 0, 0);
    GetCapturedStderr();
    GetCapturedStdout();
    const delta_plan plan = plan_delta_clearing(net);
    EXPECT_EQ(plan.deferred, std::vector<char>(net.n, 0));
    for (const auto &c : plan.clear_before) EXPECT_TRUE(c.empty());
    free_network(net);
}

}  // namespace qxt_network_test_network_deltas
}  // namespace
