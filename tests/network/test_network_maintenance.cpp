// Batch-norm folding, shortcut weight normalization, weight averages, filter rejection, layer copies and freeing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "network/layer.h"
#include "network/network.h"
#include "core/utils.h"

namespace {
namespace qxt_network_test_network_maintenance {

// Builds small layers by hand, with weights simple enough to work out on paper, and checks what
// the network-wide maintenance calls do to them. The arrays are heap copies because the layer
// takes them over: free_network or free_layer releases them at the end of a test. Ownership is
// therefore the thread through the file, and where two records hold the same pointer, the test
// arranges for one release only.
float *values(std::vector<float> v) {
    float *a = xcalloc_t(float, v.size());
    for (size_t i = 0; i < v.size(); ++i) a[i] = v[i];
    return a;
}

// The filter size is 1, so each filter has c / groups weights and the list must hold n * c /
// groups values. Biases start at zero.
layer conv_layer(int n, int c, int groups, std::vector<float> weights) {
    layer l{};
    l.type = LAYER_CONVOLUTIONAL;
    l.n = n;
    l.c = c;
    l.size = 1;
    l.groups = groups;
    l.activation = LEAKY;
    l.nweights = static_cast<int>(weights.size());
    l.weights = values(weights);
    l.biases = xcalloc_t(float, n);
    return l;
}

TEST(FuseConvBatchnorm, FoldsStatisticsIntoWeightsAndBiases) {
    network net = make_network(1);
    layer &l = net.layers[0] = conv_layer(1, 2, 1, {1, 2});
    l.batch_normalize = 1;
    l.scales = values({2});
    l.rolling_mean = values({1});
    l.rolling_variance = values({3});
    l.scales_ema = values({2});
    fuse_conv_batchnorm(net);
    // Each weight is multiplied by scale / sqrt(variance + 0.00001), here 2 / sqrt(3.00001), about
    // 1.1547. The bias drops by mean times that factor, from 0 to -1.1547, and the weights 1 and 2
    // become 1.1547 and 2.3094.
    const double factor = 2 / std::sqrt(3.00001);
    EXPECT_FLOAT_EQ(l.biases[0], static_cast<float>(-factor));
    EXPECT_NEAR(l.biases[0], -1.1546986, 1e-6);
    EXPECT_FLOAT_EQ(l.weights[0], static_cast<float>(factor));
    EXPECT_FLOAT_EQ(l.weights[1], static_cast<float>(2 * factor));
    EXPECT_EQ(l.batch_normalize, 0);
    // The folded arrays are released and their pointers cleared, so free_network below does not
    // release them again.
    EXPECT_EQ(l.scales, nullptr);
    EXPECT_EQ(l.rolling_mean, nullptr);
    EXPECT_EQ(l.rolling_variance, nullptr);
    EXPECT_EQ(l.scales_ema, nullptr);
    free_network(net);
}

TEST(FuseConvBatchnorm, NormalizesWeightedShortcuts) {
    // The sum under each fraction includes an extra 0.0001. With RELU, -1 counts as 0.001, giving
    // 0.5 + 0.001 + 0.0001 = 0.5011; with SOFTMAX, exp(0) + exp(0) + 0.0001 = 2.0001. In the last
    // case channel 0 owns weights 0 and 2, and channel 1 owns weights 1 and 3, so 3 is divided by
    // 3 + 1 + 0.0001.
    const struct {
        int normalization;
        std::vector<float> in, want;
    } cases[] = {
        {NORMALIZATION_RELU, {0.5f, -1.0f}, {0.5f / 0.5011f, 0.001f / 0.5011f}},
        {NORMALIZATION_SOFTMAX, {0.0f, 0.0f}, {1 / 2.0001f, 1 / 2.0001f}},
        // Per channel: two inputs x two channels, each channel normalized over its own pair.
        {NORMALIZATION_RELU, {1.0f, 3.0f, 1.0f, 1.0f}, {1 / 2.0001f, 3 / 4.0001f, 1 / 2.0001f, 1 / 4.0001f}},
    };
    for (const auto &c : cases) {
        network net = make_network(1);
        layer &l = net.layers[0];
        l.type = LAYER_SHORTCUT;
        // One extra input besides the preceding layer makes two, so 2 weights mean one per input
        // and 4 mean one per input and channel.
        l.n = 1;
        l.nweights = static_cast<int>(c.in.size());
        l.weights = values(c.in);
        l.weights_normalization = c.normalization;
        testing::internal::CaptureStderr();
        fuse_conv_batchnorm(net);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(" l->nweights = "), std::string::npos);
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(l.weights[i], c.want[i], 1e-6) << i;
        // With the normalization now part of the weights, the mode is cleared so that it is not
        // applied a second time.
        EXPECT_EQ(l.weights_normalization, 0);
        free_network(net);
    }
}

TEST(Ema, UpdateWithZeroThenApplyIsIdentityAndAlphaBlends) {
    network net = make_network(1);
    layer &l = net.layers[0] = conv_layer(2, 1, 1, {1, -2});
    l.biases[0] = 0.5f;
    l.weights_ema = xcalloc_t(float, 2);
    l.biases_ema = xcalloc_t(float, 2);
    // Averages that are still all zero count as not initialized.
    EXPECT_EQ(is_ema_initialized(net), 0);
    // With alpha 0 the old average has no weight, so the averages become plain copies and applying
    // them changes nothing.
    ema_update(net, 0);
    EXPECT_EQ(is_ema_initialized(net), 1);
    ema_apply(net);
    EXPECT_EQ(l.weights[0], 1.0f);
    EXPECT_EQ(l.weights[1], -2.0f);
    EXPECT_EQ(l.biases[0], 0.5f);
    l.weights[0] = 3;
    ema_update(net, 0.75f);
    // The old average 1 and the new weight 3 blend to 0.75 + 0.75 = 1.5.
    EXPECT_EQ(l.weights_ema[0], 0.75f * 1 + 0.25f * 3);
    free_network(net);
}

TEST(RejectSimilarWeights, ComparesWholeFiltersOfGroupedLayers) {
    network net = make_network(2);
    net.layers[0] = conv_layer(1, 1, 1, {1});
    // groups 2 over 4 channels: filters of 2 weights; filters 0 and 2 point the same way.
    layer &l = net.layers[1] = conv_layer(3, 4, 2, {1, 2, 5, -1, 2, 4});
    // A nonzero bias makes its reset visible when filter 0 is rejected.
    l.biases[0] = 7;
    testing::internal::CaptureStdout();
    reject_similar_weights(net, 0.99f);
    std::string out = testing::internal::GetCapturedStdout();
    // Filters (1, 2) and (2, 4) have cosine 10 / (sqrt(5) * sqrt(20)) = 1, above 0.99. Filter (5,
    // -1) reaches only about 0.26 against the first, so it stays.
    EXPECT_NE(out.find("w1 = 0, w2 = 2"), std::string::npos) << out;
    EXPECT_NE(out.find(" rejecting... \n"), std::string::npos);
    EXPECT_EQ(l.biases[0], 0.0f);
    EXPECT_EQ(l.weights[2], 5.0f);
    EXPECT_EQ(l.weights[5], 4.0f);
    // New weights lie within sqrt(2 / weights per filter), here 1. The old second weight was 2, so
    // passing this bound shows that it was drawn again.
    const float bound = std::sqrt(2.0f / 2);
    EXPECT_LE(std::fabs(l.weights[0]), bound);
    EXPECT_LE(std::fabs(l.weights[1]), bound);
    free_network(net);
}

TEST(RejectSimilarWeights, LeavesLayersBeforeAnAnchorHeadAlone) {
    network net = make_network(4);
    net.layers[0] = conv_layer(1, 1, 1, {1});
    net.layers[1] = conv_layer(2, 1, 1, {1, 1});
    net.layers[2] = conv_layer(2, 1, 1, {2, 2});
    // Layers 1 and 2 each hold two equal filters that would exceed the 0.5 threshold; this layer
    // behind them is what keeps them untouched.
    net.layers[3].type = LAYER_VORN;
    testing::internal::CaptureStdout();
    reject_similar_weights(net, 0.5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(net.layers[1].weights[0], 1.0f);
    free_network(net);
}

TEST(CopyNetworkWeights, TargetSharesArraysAsASingleImageInferenceCopy) {
    network train = make_network(1);
    train.layers[0] = conv_layer(1, 1, 1, {4});
    train.layers[0].batch = 8;
    train.layers[0].train = 1;
    network target = make_network(1);
    copy_network_weights(train, &target);
    EXPECT_EQ(target.layers[0].weights, train.layers[0].weights);
    EXPECT_EQ(target.layers[0].batch, 1);
    EXPECT_EQ(target.layers[0].train, 0);
    // The source keeps its batch of 8: the layer records are separate although their arrays are
    // shared.
    EXPECT_EQ(train.layers[0].batch, 8);
    network single = copy_network_single_batch(train);
    EXPECT_EQ(single.layers[0].batch, 1);
    EXPECT_EQ(single.seen, train.seen);
    // Only the layer array is its own; counters and weights still belong to the training network.
    std::free(single.layers);
    // Emptying the record drops the borrowed pointers, leaving the training network to release the
    // arrays once.
    target.layers[0] = layer{};
    free_network(target);
    free_network(train);
}

// The record is on the heap too, since the tests hand it to an outer layer and leave its release
// to free_layer.
layer *heap_layer_with_arrays() {
    layer *l = xcalloc_t(layer, 1);
    l->type = LAYER_CONNECTED;
    l->output = xcalloc_t(float, 4);
    l->delta = xcalloc_t(float, 4);
    l->weights = xcalloc_t(float, 4);
    return l;
}

// Under the address sanitizer a second release of the borrowed output or delta would be reported.
TEST(FreeLayer, RecurrentKindsReleaseBorrowedOutputOnce) {
    for (LAYER_TYPE type : {LAYER_RNN, LAYER_CRNN}) {
        layer l{};
        l.type = type;
        l.input_layer = heap_layer_with_arrays();
        l.self_layer = heap_layer_with_arrays();
        l.output_layer = heap_layer_with_arrays();
        // Output and delta are borrowed from the inner output layer, while state belongs to the
        // outer layer.
        l.output = l.output_layer->output;
        l.delta = l.output_layer->delta;
        l.state = xcalloc_t(float, 4);
        free_layer(l);
    }
    layer gru{};
    gru.type = LAYER_GRU;
    for (layer **inner : {&gru.input_z_layer, &gru.state_z_layer, &gru.input_r_layer, &gru.state_r_layer,
                          &gru.input_h_layer, &gru.state_h_layer})
        *inner = heap_layer_with_arrays();
    // Here the lender is the state_h layer.
    gru.output = gru.state_h_layer->output;
    gru.delta = gru.state_h_layer->delta;
    free_layer(gru);
    // A zeroed layer has nothing but null pointers and must pass through harmlessly.
    free_layer(layer{});
}

TEST(FreeLayer, SharingLayerReleasesNothing) {
    layer owner = conv_layer(1, 1, 1, {2});
    layer sharer = owner;
    // A set share_layer marks the arrays as someone else's, so the owner's weight must still be
    // readable after the first call.
    sharer.share_layer = &owner;
    free_layer(sharer);
    EXPECT_EQ(owner.weights[0], 2.0f);
    free_layer(owner);
}

}  // namespace qxt_network_test_network_maintenance
}  // namespace
