// The table of layer kinds: every code has its row with the documented keywords and name, and the
// weights-file array lists agree with the file layout and with what a save/load round trip carries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "network/layer_kinds.h"
#include "network/network.h"
#include "network/parser.h"
#include "network/weights.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_layer_kinds {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Checks the layer-kind table against a hand-written copy of its codes, keywords and names,
// against the arrays that save_weights writes and load_weights reads, and against the lists of
// device arrays. For the file check a weighted_case pairs cfg text with a layout function: build
// makes a network from the text, the layout lists the arrays of its last layer with their counts,
// and the test fills them, saves, compares the bytes and loads the file into a second network. A
// block names its array by pointer to member, so one list serves both networks.
struct documented_kind {
    int code;
    // Order matters, as the test compares whole lists. An empty list means that no section name
    // selects this kind.
    std::vector<std::string> keywords;
    const char *name;
};

// The keyword and name table of the configuration format, written out independently of the rows.
const documented_kind kDocumented[] = {
    {0, {"[conv]", "[convolutional]"}, "convolutional"},
    {1, {}, "deconvolutional"},
    {2, {"[conn]", "[connected]"}, "connected"},
    {3, {"[max]", "[maxpool]"}, "maxpool"},
    {4, {"[local_avg]", "[local_avgpool]"}, "none"},
    {5, {"[soft]", "[softmax]"}, "softmax"},
    {6, {"[detection]"}, "detection"},
    {7, {"[dropout]"}, "dropout"},
    {8, {"[crop]"}, "crop"},
    {9, {"[route]"}, "route"},
    {10, {"[cost]"}, "cost"},
    {11, {"[lrn]", "[normalization]"}, "normalization"},
    {12, {"[avg]", "[avgpool]"}, "avgpool"},
    {13, {"[local]"}, "local"},
    {14, {"[shortcut]"}, "shortcut"},
    {15, {"[scale_channels]"}, "scale_channels"},
    {16, {"[sam]"}, "sam"},
    {17, {"[activation]"}, "activation"},
    {18, {"[rnn]"}, "rnn"},
    {19, {"[gru]"}, "gru"},
    {20, {"[lstm]"}, "lstm"},
    {21, {"[conv_lstm]"}, "none"},
    {22, {"[history]"}, "none"},
    {23, {"[crnn]"}, "crnn"},
    {24, {"[batchnorm]"}, "batchnorm"},
    {25, {"[net]", "[network]"}, "none"},
    {26, {}, "none"},
    {27, {"[region]"}, "region"},
    {28, {"[vorn]"}, "vorn"},
    {29, {"[Gaussian_vorn]"}, "Gaussian_vorn"},
    {30, {}, "none"},
    {31, {"[reorg3d]"}, "reorg"},
    {32, {"[reorg]"}, "none"},
    {33, {"[upsample]"}, "none"},
    {34, {}, "none"},
    {35, {}, "none"},
    {36, {"[empty]", "[silence]"}, "none"},
    {37, {}, "none"},
    {38, {"[contrastive]"}, "none"},
    {39, {"[implicit]"}, "none"},
};

TEST(LayerKindTable, EveryCodeHasItsRowWithTheDocumentedKeywordsAndName) {
    // Together with the loop over the codes 0 to 39 this rules out a surplus row: a new kind needs
    // an entry in kDocumented as well.
    ASSERT_EQ(layer_kinds().size(), std::size(kDocumented));
    for (const documented_kind &d : kDocumented) {
        const layer_kind &k = kind_of(d.code);
        EXPECT_EQ(k.code, d.code);
        EXPECT_STREQ(k.name, d.name) << d.code;
        EXPECT_STREQ(layer_type_to_string(d.code), d.name) << d.code;
        std::vector<std::string> words;
        // A row's keyword slots may be null when it has fewer keywords than slots; those are
        // skipped before the comparison.
        for (const char *w : k.keywords)
            if (w) words.emplace_back(w);
        EXPECT_EQ(words, d.keywords) << d.code;
        for (const std::string &w : d.keywords) EXPECT_EQ(string_to_layer_type(w.c_str()), d.code) << w;
    }
}

TEST(LayerKindTable, EveryKeywordOfEveryRowParsesBackToItsRow) {
    int keywords = 0;
    for (const layer_kind &k : layer_kinds())
        for (const char *w : k.keywords)
            if (w) {
                EXPECT_EQ(string_to_layer_type(w), k.code) << w;
                ++keywords;
            }
    // Nine rows with two keywords and 25 rows with one give 9 * 2 + 25 = 43; the other six rows
    // have none. Adding a keyword means changing this number and kDocumented.
    EXPECT_EQ(keywords, 43);
    // Near misses: matching is case-sensitive and wants the whole word with both brackets.
    // Whatever does not match becomes LAYER_BLANK instead of an error.
    for (const char *other : {"[Conv]", "[conv", "conv", "[]", ""}) EXPECT_EQ(string_to_layer_type(other), LAYER_BLANK);
    // Codes just outside the table, on either side, still give a row that can be read: one with
    // code -1 below it, one without parameter arrays above it.
    EXPECT_EQ(kind_of(-1).code, -1);
    EXPECT_EQ(kind_of(LAYER_TYPE_COUNT).params.size(), 0u);
}

// Both sets are compared whole, so a kind that gains or loses parameter arrays or inner layers
// fails here until its entry is changed too.
TEST(LayerKindTable, OnlyTheParameterKindsHaveWeightsFileArraysAndOnlyRecurrentKindsInnerLayers) {
    std::set<int> with_params, with_inner;
    for (const layer_kind &k : layer_kinds()) {
        if (!k.params.empty()) with_params.insert(k.code);
        if (k.inner) with_inner.insert(k.code);
    }
    EXPECT_EQ(with_params, (std::set<int>{LAYER_CONVOLUTIONAL, LAYER_CONNECTED, LAYER_LOCAL, LAYER_SHORTCUT,
                                          LAYER_BATCHNORM, LAYER_IMPLICIT}));
    EXPECT_EQ(with_inner, (std::set<int>{LAYER_RNN, LAYER_GRU, LAYER_LSTM, LAYER_CONV_LSTM, LAYER_CRNN}));
}

// Inner layers in file order, which is not the order their constructors make them in.
TEST(LayerKindTable, ConvLstmInnerLayersFollowPeepholeAndBottleneck) {
    layer parts[11]{};
    layer l{};
    l.type = LAYER_CONV_LSTM;
    // The slots are listed in file order and point to parts in the same order, so a returned
    // pointer minus parts is its place: vf, vi, vo are 0 to 2, wf, wi, wg, wo are 3 to 6, and uf,
    // ui, ug, uo are 7 to 10.
    layer **slots[] = {&l.vf, &l.vi, &l.vo, &l.wf, &l.wi, &l.wg, &l.wo, &l.uf, &l.ui, &l.ug, &l.uo};
    for (int i = 0; i < 11; ++i) *slots[i] = &parts[i];
    // peephole adds 0, 1 and 2 at the front. bottleneck drops 4, 5 and 6 but keeps 3, so
    // bottleneck alone leaves 3, 7, 8, 9, 10.
    struct {
        int peephole, bottleneck;
        std::vector<int> want;
    } cases[] = {
        {1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {0, 1, {3, 7, 8, 9, 10}},
        {1, 1, {0, 1, 2, 3, 7, 8, 9, 10}},
        {0, 0, {3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto &c : cases) {
        l.peephole = c.peephole;
        l.bottleneck = c.bottleneck;
        std::vector<int> got;
        for (layer *p : inner_weight_layers(l)) got.push_back(static_cast<int>(p - parts));
        EXPECT_EQ(got, c.want) << c.peephole << c.bottleneck;
    }
    l.type = LAYER_GRU;
    // Just the count is compared, since l is still the bare struct from above and not a built GRU
    // layer.
    EXPECT_EQ(inner_weight_layers(l).size(), 6u);
}

// ---- weights-file arrays against a real save and load ----

struct block {
    std::string name;
    // A member of layer rather than an address: the same entry writes into the saved network and
    // reads from the reloaded one.
    float *layer::*array;
    // Number of floats, not bytes.
    int count;
};

struct weighted_case {
    // Goes into the cfg and weights file names and the failure trace, so it must be unique among
    // the cases and fit for a file name.
    const char *what;
    std::string layers;  // cfg sections after [net]; the last one is the layer under test
    // The documented block layout of that layer, in file order.
    std::vector<block> (*layout)(const layer &l);
};

// One bias per filter and one size x size kernel per filter and input channel. The "conv" case has
// 3 biases and 3 * 2 * 3 * 3 = 54 weights.
std::vector<block> conv_plain(const layer &l) {
    return {{"biases", &layer::biases, l.n}, {"weights", &layer::weights, l.n * l.c * l.size * l.size}};
}
// Scales and running statistics stand between biases and weights here. With 1 x 1 kernels the case
// stores 4 * 3 + 3 * 2 = 18 floats.
std::vector<block> conv_bn(const layer &l) {
    return {{"biases", &layer::biases, l.n},
            {"scales", &layer::scales, l.n},
            {"rolling_mean", &layer::rolling_mean, l.n},
            {"rolling_variance", &layer::rolling_variance, l.n},
            {"weights", &layer::weights, l.n * l.c * l.size * l.size}};
}
// The input is 4 x 4 x 2 = 32 values, so 5 outputs make 5 biases and 160 weights.
std::vector<block> connected_plain(const layer &l) {
    return {{"biases", &layer::biases, l.outputs}, {"weights", &layer::weights, l.outputs * l.inputs}};
}
// Unlike in a convolution, the weights come straight after the biases. Using the convolution's
// order would keep the file size the same and still put values into the wrong arrays.
std::vector<block> connected_bn(const layer &l) {
    return {{"biases", &layer::biases, l.outputs},
            {"weights", &layer::weights, l.outputs * l.inputs},
            {"scales", &layer::scales, l.outputs},
            {"rolling_mean", &layer::rolling_mean, l.outputs},
            {"rolling_variance", &layer::rolling_variance, l.outputs}};
}
// Four arrays with one value per input channel and no weights: 4 * 2 = 8 floats.
std::vector<block> batchnorm_blocks(const layer &l) {
    return {{"biases", &layer::biases, l.c},
            {"scales", &layer::scales, l.c},
            {"rolling_mean", &layer::rolling_mean, l.c},
            {"rolling_variance", &layer::rolling_variance, l.c}};
}
// One weight per channel for each of the two layers being added, so 2 * 2 = 4 here.
std::vector<block> shortcut_per_channel(const layer &l) { return {{"weights", &layer::weights, 2 * l.out_c}}; }
std::vector<block> implicit_blocks(const layer &l) { return {{"weights", &layer::weights, l.out_c}}; }
// A local layer has separate kernels for each output position, hence the factor out_w * out_h: 1 *
// 1 * 2 * 2 * 4 * 4 = 64 weights and 2 * 4 * 4 = 32 biases.
std::vector<block> local_blocks(const layer &l) {
    return {{"biases", &layer::biases, l.outputs},
            {"weights", &layer::weights, l.size * l.size * l.c * l.n * l.out_w * l.out_h}};
}

// The device list test takes entry 1 by index, so the batch-normalized convolution must stay
// there. The shortcut entry brings a [maxpool] of its own because from=-2 counts back two layers,
// past it to the one that build puts first.
const weighted_case kWeighted[] = {
    {"conv", "[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n", conv_plain},
    {"conv_bn", "[convolutional]\nbatch_normalize=1\nfilters=3\nsize=1\nactivation=linear\n", conv_bn},
    {"connected", "[connected]\noutput=5\nactivation=linear\n", connected_plain},
    {"connected_bn", "[connected]\nbatch_normalize=1\noutput=5\nactivation=linear\n", connected_bn},
    {"batchnorm", "[batchnorm]\n", batchnorm_blocks},
    {"shortcut", "[maxpool]\nsize=1\nstride=1\n[shortcut]\nfrom=-2\nweights_type=per_channel\nactivation=linear\n",
     shortcut_per_channel},
    {"implicit", "[implicit]\nfilters=6\n", implicit_blocks},
    {"local", "[local]\nfilters=2\nsize=1\nstride=1\nactivation=linear\n", local_blocks},
};

// The leading 1 x 1 [maxpool] passes the 4 x 4 x 2 input on in its shape and has no parameters, so
// the weights file holds nothing but the arrays of the layer under test.
network build(const weighted_case &c) {
    std::string path = qxtest::write_file(std::string("kinds_") + c.what + ".cfg",
                                          "[net]\nbatch=1\nsubdivisions=1\nwidth=4\nheight=4\nchannels=2\n"
                                          "[maxpool]\nsize=1\nstride=1\n" +
                                              c.layers);
    CaptureStdout();
    CaptureStderr();
    network net = parse_network_cfg_custom(path.c_str(), 1, 0);
    GetCapturedStderr();
    GetCapturedStdout();
    return net;
}

TEST(LayerKindTable, WeightsFileArraysAreWhatASaveWritesAndALoadReads) {
    for (const weighted_case &c : kWeighted) {
        SCOPED_TRACE(c.what);
        network net = build(c);
        layer &l = net.layers[net.n - 1];
        std::vector<block> want = c.layout(l);

        // The row's list, with its conditions applied, is the documented layout.
        std::vector<std::string> names, want_names;
        std::vector<int> counts, want_counts;
        // The row lists what its kind can store; block_present drops what this layer lacks, such
        // as scales without batch_normalize.
        for (const param_block &b : weight_blocks(static_cast<LAYER_TYPE>(l.type)))
            if (block_present(l, b)) {
                names.emplace_back(b.name);
                counts.push_back(b.count(l));
            }
        for (const block &b : want) {
            want_names.push_back(b.name);
            want_counts.push_back(b.count);
        }
        // These two must stop the test on failure: the counts from want bound the writes below,
        // and a wrong one would run past the end of an array.
        ASSERT_EQ(names, want_names);
        ASSERT_EQ(counts, want_counts);

        // Distinct values in every array; the file holds exactly them, in that order, after the header.
        std::vector<float> expected;
        // Steps of 0.5 from 1 upwards are exact in a float at this length; the longest case has
        // 180 values and ends at 90.5. Exact comparison is therefore sound, and a swapped or
        // shifted array shows up.
        float v = 1;
        for (const block &b : want)
            for (int i = 0; i < b.count; ++i) {
                (l.*b.array)[i] = v;
                expected.push_back(v);
                v += 0.5f;
            }
        std::string file = qxtest::temp_dir() + "/kinds_" + c.what + ".weights";
        CaptureStderr();
        save_weights(net, file.c_str());
        GetCapturedStderr();
        std::vector<char> bytes = qxtest::read_bytes(file);
        // Three 32-bit integers and one 64-bit counter make 20 bytes. The "conv" case adds 57
        // floats, so its file has 20 + 228 = 248 bytes.
        const size_t header = 3 * sizeof(int32_t) + sizeof(uint64_t);
        ASSERT_EQ(bytes.size(), header + expected.size() * sizeof(float));
        std::vector<float> stored(expected.size());
        // Copied rather than read through a float pointer, which a char buffer need not be aligned
        // for. The size check above makes the byte count fit stored exactly.
        std::memcpy(stored.data(), bytes.data() + header, bytes.size() - header);
        EXPECT_EQ(stored, expected);

        // A fresh network of the same cfg reads every array back.
        network again = build(c);
        CaptureStderr();
        load_weights(&again, file.c_str());
        GetCapturedStderr();
        const layer &m = again.layers[again.n - 1];
        std::vector<float> loaded;
        // Joined in file order, so the result can be compared with the same expected list as the
        // file.
        for (const block &b : want) loaded.insert(loaded.end(), m.*b.array, m.*b.array + b.count);
        EXPECT_EQ(loaded, expected);
        free_network(net);
        free_network(again);
    }
}

TEST(LayerKindTable, DeviceListsComeFromTheWeightsFileArrays) {
    network net = build(kWeighted[1]);  // batch-normalized convolution
    const layer &l = net.layers[net.n - 1];
    // Members are compared, not addresses, so the test needs no device memory.
    std::vector<float *layer::*> sync, moved;
    for (const device_array &a : sync_arrays(l)) sync.push_back(a.device);
    for (const device_array &a : push_pull_arrays(l)) moved.push_back(a.device);
    // Averaged across devices: the trained parameters; the running statistics stay per device.
    EXPECT_EQ(sync, (std::vector<float *layer::*>{&layer::biases_gpu, &layer::scales_gpu, &layer::weights_gpu}));
    // Order follows the weights file, with an array's updates right behind it. The rolling mean
    // and variance have no updates, as they are not trained by gradient.
    EXPECT_EQ(moved, (std::vector<float *layer::*>{&layer::biases_gpu, &layer::bias_updates_gpu, &layer::scales_gpu,
                                                    &layer::scale_updates_gpu, &layer::rolling_mean_gpu,
                                                    &layer::rolling_variance_gpu, &layer::weights_gpu,
                                                    &layer::weight_updates_gpu}));
    // A shallow copy whose arrays still belong to net, so it must not be freed. With share_layer
    // set, the layer has nothing of its own to average.
    layer shared = l;
    shared.share_layer = &net.layers[0];
    EXPECT_TRUE(sync_arrays(shared).empty());
    free_network(net);
}

}  // namespace qxt_network_test_layer_kinds
}  // namespace
