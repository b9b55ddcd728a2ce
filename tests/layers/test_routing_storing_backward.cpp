// The storing backward passes of routes, spatial max-pools and shortcuts (storing_backward.h): into gradients
// holding stale values, the same bits as the adding pass into cleared gradients, on 1, 3 and 8 threads; and the
// layers that may not store (a group of channels, an input named twice, depth-wise pooling, a weighted shortcut or
// one over an input of another size) are refused.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/utils.h"
#include "layers/maxpool_layer.h"
#include "layers/route_layer.h"
#include "layers/shortcut_fixture.h"
#include "layers/shortcut_layer.h"
#include "layers/storing_backward.h"
#include "test_layer_fixtures.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_test_routing_storing_backward {

// Where a and b first differ in bits ("" when nowhere).
std::string first_difference(const std::vector<float> &a, const std::vector<float> &b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return "at " + std::to_string(i) + ": " + std::to_string(a[i]) + " and " + std::to_string(b[i]);
    return "";
}

// On `threads` threads: where the gradients `gradients(true)` stores first differ from those `gradients(false)`
// adds ("" when nowhere).
template <class F>
std::string stored_against_added(int threads, F gradients) {
    omp_set_num_threads(threads);
    return first_difference(gradients(true), gradients(false));
}

// The layer's storing backward pass (which it must have), or its own adding one.
void run_backward(layer &l, const network_state &s, layer_op_t (*storing)(const layer &), bool store) {
    const layer_op_t pass = store ? storing(l) : l.backward;
    EXPECT_NE(pass, nullptr);
    if (pass) pass(l, s);
}

// Sizes of the routes' and shortcuts' layers: small (one thread's walk) and large enough to be cut into pieces
// over the threads.
struct Shape {
    int w, h, batch;
};

class RoutingStoring : public qxtest::ThreadCountRestored {};

layer make_route(qxt::FakeNet &fake, std::vector<int> inputs, int groups = 1) {
    const int n = static_cast<int>(inputs.size());
    int *indexes = xcalloc_t(int, inputs.size());
    int *sizes = xcalloc_t(int, inputs.size());
    for (int i = 0; i < n; ++i) {
        indexes[i] = inputs[static_cast<std::size_t>(i)];
        sizes[i] = fake.layers[static_cast<std::size_t>(indexes[i])].outputs;
    }
    layer l = make_route_layer(fake.layers[0].batch, n, indexes, sizes, groups, groups - 1);
    const network net = fake.net();
    route_output_shape(net, indexes, n, groups, &l.out_w, &l.out_h, &l.out_c);
    return l;
}

// The inputs' gradients after the route's backward pass: stored into NaNs, or added into zeros.
std::vector<float> route_gradients(bool store, int w, int h, int batch) {
    qxt::FakeNet fake;
    fake.add(w, h, 3, batch, 1);
    fake.add(w, h, 5, batch, 2);
    layer l = make_route(fake, {1, 0});
    std::vector<float> d = qxt::random_values(static_cast<std::size_t>(l.outputs) * l.batch, 3);
    // Negative zeros: added to a cleared gradient they become positive ones, and so must they stored.
    for (std::size_t i = 0; i < d.size(); i += 7) d[i] = -0.f;
    std::copy(d.begin(), d.end(), l.delta);
    for (auto &v : fake.deltas) std::fill(v.begin(), v.end(), store ? std::nanf("") : 0.f);
    const network_state s = qxt::host_state(nullptr, nullptr, 1, fake.net());
    run_backward(l, s, route_storing_backward, store);
    free_layer(l);
    std::vector<float> all = fake.deltas[0];
    all.insert(all.end(), fake.deltas[1].begin(), fake.deltas[1].end());
    return all;
}

TEST_F(RoutingStoring, RouteStoresWhatAddingIntoClearedGradientsGives) {
    for (const Shape sh : {Shape{3, 2, 2}, Shape{64, 48, 4}})
        for (int threads : {1, 3, 8})
            EXPECT_EQ(stored_against_added(threads,
                                           [&](bool store) { return route_gradients(store, sh.w, sh.h, sh.batch); }),
                      "")
                << sh.w << "x" << sh.h << ", " << threads << " threads";
}

TEST_F(RoutingStoring, RoutesThatWriteOnlyPartOfAGradientOrOneTwiceAdd) {
    qxt::FakeNet fake;
    fake.add(2, 2, 4, 1, 1);
    fake.add(2, 2, 4, 1, 2);
    struct Case {
        std::vector<int> inputs;
        int groups;
        bool stores;
    };
    for (const Case &c : {Case{{0, 1}, 1, true}, Case{{0}, 2, false}, Case{{0, 0}, 1, false}}) {
        layer l = make_route(fake, c.inputs, c.groups);
        EXPECT_EQ(route_storing_backward(l) != nullptr, c.stores) << c.inputs.size() << " inputs, groups " << c.groups;
        free_layer(l);
    }
}

struct Pool {
    int h, w, c, batch, size, stride, pad;
};

// The input gradient after the max-pool's backward pass: stored into NaNs, or added into zeros.
std::vector<float> pool_gradient(const Pool &p, bool store) {
    layer l = make_maxpool_layer(p.batch, p.h, p.w, p.c, p.size, p.stride, p.stride, p.pad, 0, 0, 0, 0, 1);
    const std::vector<float> x = qxt::random_values(static_cast<std::size_t>(l.inputs) * l.batch, 4);
    std::vector<float> dx(x.size(), store ? std::nanf("") : 0.f);
    network_state s = qxt::host_state(const_cast<float *>(x.data()), dx.data(), 1);
    l.forward(l, s);
    const std::vector<float> d = qxt::random_values(static_cast<std::size_t>(l.outputs) * l.batch, 5);
    std::copy(d.begin(), d.end(), l.delta);
    run_backward(l, s, maxpool_storing_backward, store);
    free_layer(l);
    return dx;
}

// Odd sizes leave inputs in no window (they must come out zero, not stale); overlapping padded windows send
// several gradients to one input; the large shape spreads groups of planes over the threads.
TEST_F(RoutingStoring, MaxPoolStoresWhatAddingIntoAClearedGradientGives) {
    const Pool kPools[] = {
        {7, 7, 3, 2, 2, 2, 0},
        {6, 5, 2, 2, 3, 1, 2},
        {9, 9, 2, 1, 3, 2, 1},
        {64, 64, 16, 2, 2, 2, 0},
        {12, 12, 64, 2, 2, 2, 0},
    };
    for (const Pool &p : kPools)
        for (int threads : {1, 3, 8})
            EXPECT_EQ(stored_against_added(threads, [&](bool store) { return pool_gradient(p, store); }), "")
                << p.h << "x" << p.w << "x" << p.c << " size " << p.size << " stride " << p.stride << ", " << threads
                << " threads";
}

TEST_F(RoutingStoring, DepthWisePoolingAdds) {
    layer spatial = make_maxpool_layer(1, 4, 4, 4, 2, 2, 2, 0, 0, 0, 0, 0, 1);
    layer depth = make_maxpool_layer(1, 4, 4, 4, 1, 1, 1, 0, 1, 2, 0, 0, 1);
    EXPECT_NE(maxpool_storing_backward(spatial), nullptr);
    EXPECT_EQ(maxpool_storing_backward(depth), nullptr);
    free_layer(spatial);
    free_layer(depth);
}

// A shortcut over fake's layer `from` (w x h x c like it, unless `c` says otherwise).
layer make_shortcut(qxt::FakeNet &fake, int from, int c, int weights_type, ACTIVATION activation) {
    const layer &src = fake.layers[static_cast<std::size_t>(from)];
    return qxt::make_shortcut(fake, {from}, src.w, src.h, c, weights_type, NORMALIZATION_NONE, activation, src.batch);
}

// The previous layer's and the input's gradients after the shortcut's backward pass: stored into NaNs, or added
// into zeros.
std::vector<float> shortcut_gradients(bool store, int w, int h, int batch, ACTIVATION activation) {
    qxt::FakeNet fake;
    fake.add(w, h, 4, batch, 1);
    layer l = make_shortcut(fake, 0, 4, WEIGHTS_NONE, activation);
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    const std::vector<float> x = qxt::random_values(n, 2);
    network_state s = qxt::host_state(const_cast<float *>(x.data()), nullptr, 1, fake.net());
    l.forward(l, s);
    std::vector<float> d = qxt::random_values(n, 3);
    // Negative zeros: added to a cleared gradient they become positive ones, and so must they stored.
    for (std::size_t i = 0; i < d.size(); i += 7) d[i] = -0.f;
    std::copy(d.begin(), d.end(), l.delta);
    std::vector<float> previous(n, store ? std::nanf("") : 0.f);
    std::fill(fake.deltas[0].begin(), fake.deltas[0].end(), store ? std::nanf("") : 0.f);
    s.delta = previous.data();
    run_backward(l, s, shortcut_storing_backward, store);
    free_layer(l);
    previous.insert(previous.end(), fake.deltas[0].begin(), fake.deltas[0].end());
    return previous;
}

// Linear (the gradient passed on as it is), leaky (its derivative taken run by run) and a channel-wise
// normalizing activation (its derivative over the whole gradient first); one thread's walk and many runs.
TEST_F(RoutingStoring, ShortcutStoresWhatAddingIntoClearedGradientsGives) {
    for (const Shape sh : {Shape{3, 2, 2}, Shape{61, 47, 3}})
        for (ACTIVATION a : {LINEAR, LEAKY, NORMALIZE_CHANNELS_SOFTMAX})
            for (int threads : {1, 3, 8})
                EXPECT_EQ(stored_against_added(
                              threads, [&](bool store) { return shortcut_gradients(store, sh.w, sh.h, sh.batch, a); }),
                          "")
                    << sh.w << "x" << sh.h << ", activation " << a << ", " << threads << " threads";
}

TEST_F(RoutingStoring, WeightedShortcutsAndInputsOfAnotherSizeAdd) {
    qxt::FakeNet fake;
    fake.add(4, 4, 4, 1, 1);
    struct Case {
        int c, weights_type;
        bool stores;
    };
    for (const Case &c : {Case{4, WEIGHTS_NONE, true}, Case{4, WEIGHTS_PER_FEATURE, false},
                          Case{4, WEIGHTS_PER_CHANNEL, false}, Case{3, WEIGHTS_NONE, false}}) {
        layer l = make_shortcut(fake, 0, c.c, c.weights_type, LINEAR);
        EXPECT_EQ(shortcut_storing_backward(l) != nullptr, c.stores) << c.c << " channels, weights " << c.weights_type;
        free_layer(l);
    }
}

}  // namespace qxt_layers_test_routing_storing_backward
}  // namespace
