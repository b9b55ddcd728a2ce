// The weights file: header versions, per-kind blocks, partial and truncated files, EMA saves, safe writing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "network/network.h"
#include "test_network_util.h"
#include "core/utils.h"
#include "network/layer_kinds.h"
#include "network/weights.h"

namespace {
namespace qxt_network_test_weights {

// Base 0: a zeroed array (a layer to load into); otherwise base + offset, base + offset + 0.25, ...
float *filled(size_t n, float base, float offset = 0) {
    float *a = xcalloc_t(float, n);
    // A base of exactly 0 is a switch and not a start value: `offset` is then ignored too. For
    // base 1.5 and offset 100 the array runs 101.5, 101.75, 102. Quarter steps of this size are
    // exact in a float, so tests can compare with equality.
    if (base != 0)
        for (size_t i = 0; i < n; ++i) a[i] = base + offset + 0.25f * static_cast<float>(i);
    return a;
}

// Hand-built layers of the kinds with parameters; base 0 gives zeroed arrays to load into.
layer conv(int n, int per_filter, bool bn, float base) {
    // The arrays get offsets 0, 100, 200, 300 and 400, so a value that lands in the wrong array is
    // noticed. They are heap arrays owned by the layer, and the scale and rolling arrays stay null
    // without batch normalization.
    layer l{};
    l.type = LAYER_CONVOLUTIONAL;
    l.n = n;
    l.c = per_filter;
    l.size = 1;
    l.groups = 1;
    l.nweights = n * per_filter;
    l.batch_normalize = bn;
    l.biases = filled(n, base);
    l.weights = filled(l.nweights, base, 100);
    if (bn) {
        l.scales = filled(n, base, 200);
        l.rolling_mean = filled(n, base, 300);
        l.rolling_variance = filled(n, base, 400);
    }
    return l;
}

layer connected(int inputs, int outputs, bool bn, float base) {
    layer l{};
    l.type = LAYER_CONNECTED;
    l.inputs = inputs;
    l.outputs = outputs;
    l.batch_normalize = bn;
    l.biases = filled(outputs, base);
    // nweights stays 0 for this kind; the count is inputs * outputs, which expect_same_arrays has
    // to work out for itself.
    l.weights = filled(static_cast<size_t>(inputs) * outputs, base, 100);
    if (bn) {
        l.scales = filled(outputs, base, 200);
        l.rolling_mean = filled(outputs, base, 300);
        l.rolling_variance = filled(outputs, base, 400);
    }
    return l;
}

layer batchnorm(int c, float base) {
    // This kind has no weights array, and every array it has is c long.
    layer l{};
    l.type = LAYER_BATCHNORM;
    l.c = c;
    l.biases = filled(c, base);
    l.scales = filled(c, base, 200);
    l.rolling_mean = filled(c, base, 300);
    l.rolling_variance = filled(c, base, 400);
    return l;
}

layer weights_only(LAYER_TYPE type, int nweights, float base) {
    layer l{};
    l.type = type;
    l.nweights = nweights;
    // A layer with no weights gets a null pointer and not an empty allocation.
    l.weights = nweights ? filled(nweights, base) : nullptr;
    return l;
}

layer local(float base) {
    layer l{};
    l.type = LAYER_LOCAL;
    l.size = 1;
    l.c = 1;
    l.n = 2;
    // Unshared weights need a set for each output position: size * size * c * n * out_w * out_h =
    // 1 * 1 * 1 * 2 * 2 * 2 = 8. The biases number one per output, also 8, so the block holds 16
    // floats.
    l.out_w = l.out_h = 2;
    l.outputs = 8;
    l.biases = filled(8, base);
    l.weights = filled(8, base, 100);
    return l;
}

layer no_params() {
    layer l{};
    l.type = LAYER_MAXPOOL;
    return l;
}

// The mixed network every round-trip test uses: 11 layers, every kind with a block.
network mixed_network(float base) {
    // Gives each layer its own start value, so blocks swapped between layers would show. Zero has
    // to stay zero, since adding k would turn an empty layer to load into into a filled one.
    auto at = [base](int k) { return base != 0 ? base + static_cast<float>(k) : 0.0f; };
    network net = make_network(9);
    // One iteration covers 4 * 16 = 64 images, the factor between the iteration and the seen count
    // in the round-trip test.
    net.batch = 4;
    net.subdivisions = 16;
    net.layers[0] = conv(3, 4, true, base);
    net.layers[1] = conv(2, 3, false, at(1));
    net.layers[2] = no_params();
    net.layers[3] = connected(3, 2, true, at(2));
    net.layers[4] = connected(2, 2, false, at(3));
    net.layers[5] = batchnorm(2, at(4));
    net.layers[6] = weights_only(LAYER_SHORTCUT, 3, at(5));
    net.layers[7] = weights_only(LAYER_IMPLICIT, 4, at(6));
    net.layers[8] = local(at(7));
    return net;
}
// Floats per layer of mixed_network, in file order.
const int kLayerFloats[9] = {3 + 9 + 12, 2 + 6, 0, 2 + 6 + 6, 2 + 4, 8, 3, 4, 16};

// Sums the layers before `upto`, which gives the place where that layer's block starts. The whole
// network comes to 83 floats: 24 + 8 + 0 + 14 + 6 + 8 + 3 + 4 + 16.
size_t float_total(int upto = 9) {
    size_t sum = 0;
    for (int i = 0; i < upto; ++i) sum += static_cast<size_t>(kLayerFloats[i]);
    return sum;
}

void expect_same_arrays(const layer &a, const layer &b, int index) {
    auto same = [&](const float *x, const float *y, int n, const char *name) {
        // An array absent from both layers is fine, while one present on only one side fails. The
        // ASSERT leaves just this lambda, so the remaining arrays are still compared.
        if (!x && !y) return;
        ASSERT_TRUE(x && y) << "layer " << index << " " << name;
        // Comparing bytes is stricter than comparing floats: 0 and -0 differ, and equal NaN
        // patterns match.
        EXPECT_EQ(std::memcmp(x, y, sizeof(float) * static_cast<size_t>(n)), 0) << "layer " << index << " " << name;
    };
    // The length of the per-output arrays is kept in a different field for each kind. Shortcut and
    // implicit layers fall through to outputs, which is harmless because those arrays are null
    // there.
    int n = a.type == LAYER_CONVOLUTIONAL ? a.n : a.type == LAYER_BATCHNORM ? a.c : a.outputs;
    // Connected and local layers built here leave nweights at 0, so their weight counts are given
    // separately.
    int weights = a.type == LAYER_CONNECTED ? a.inputs * a.outputs : a.type == LAYER_LOCAL ? 8 : a.nweights;
    same(a.biases, b.biases, n, "biases");
    same(a.scales, b.scales, n, "scales");
    same(a.rolling_mean, b.rolling_mean, n, "rolling_mean");
    same(a.rolling_variance, b.rolling_variance, n, "rolling_variance");
    same(a.weights, b.weights, weights, "weights");
}

std::string header(int32_t major, int32_t minor, int32_t revision, uint64_t seen, bool seen64) {
    // Three 4-byte integers come first, then the seen count in 4 or 8 bytes, so a header is 16 or
    // 20 bytes long. The values are copied in the byte order of the machine running the test.
    std::string out(reinterpret_cast<const char *>(&major), 4);
    out.append(reinterpret_cast<const char *>(&minor), 4);
    out.append(reinterpret_cast<const char *>(&revision), 4);
    if (seen64) out.append(reinterpret_cast<const char *>(&seen), 8);
    else {
        uint32_t s32 = static_cast<uint32_t>(seen);
        out.append(reinterpret_cast<const char *>(&s32), 4);
    }
    return out;
}

std::string floats(std::vector<float> v) { return std::string(reinterpret_cast<const char *>(v.data()), v.size() * 4); }

TEST(WeightsFile, SaveLoadRoundTripIsBitExactAndResaveByteIdentical) {
    network a = mixed_network(1.5f);
    *a.current_iteration = 100;
    std::string path = qxtest::temp_dir() + "/mixed.weights";
    save_weights(a, path.c_str());
    // Saving derives the count from the iteration and stores it through the pointer, which is why
    // it can be checked on `a` although the network itself is passed by value.
    EXPECT_EQ(*a.seen, 6400u);  // 100 iterations x batch 4 x 16 subdivisions
    std::vector<char> bytes = qxtest::read_bytes(path);
    // A 20-byte header and 83 floats make 352 bytes. A block written twice or left out would
    // change this.
    ASSERT_EQ(bytes.size(), 20 + 4 * float_total());
    uint64_t seen_in_file;
    // The count follows three 4-byte integers, at byte 12. memcpy avoids reading a 64-bit value
    // through a pointer that may not be aligned for it.
    std::memcpy(&seen_in_file, bytes.data() + 12, 8);
    EXPECT_EQ(seen_in_file, 6400u);

    network b = mixed_network(0);
    load_weights(&b, path.c_str());
    EXPECT_EQ(*b.seen, 6400u);
    // The iteration isn't stored in the file; it comes back as 6400 / (4 * 16) = 100, so it
    // depends on both networks having the same batch and subdivisions.
    EXPECT_EQ(*b.current_iteration, 100);
    for (int i = 0; i < 9; ++i) expect_same_arrays(a.layers[i], b.layers[i], i);

    std::string again = qxtest::temp_dir() + "/mixed_again.weights";
    // Writing the loaded network again shows that loading lost nothing a save would write,
    // including the header.
    save_weights(b, again.c_str());
    EXPECT_EQ(qxtest::read_bytes(again), bytes);
    free_network(a);
    free_network(b);
}

TEST(WeightsFile, HeaderVersionsChooseTheSeenWidth) {
    // The width depends on major * 10 + minor: 1 means 32 bits, while 2 and 10 mean 64.
    const struct {
        int32_t major, minor;
        bool seen64;
        const char *line;
    } cases[] = {{0, 1, false, "seen 32"}, {0, 2, true, "seen 64"}, {1, 0, true, "seen 64"}};
    for (const auto &c : cases) {
        std::string path = qxtest::write_file("hdr.weights", header(c.major, c.minor, 0, 1234567, c.seen64) +
                                                                 floats({1, 2, 3, 4, 5, 6, 7, 8}));
        network net = make_network(1);
        net.batch = 1;
        net.subdivisions = 1;
        net.layers[0] = conv(2, 3, false, 0);
        testing::internal::CaptureStderr();
        load_weights(&net, path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(err.find("Done! Loaded 1 layers"), std::string::npos) << err;
        EXPECT_EQ(*net.seen, 1234567u);
        // A count read with the wrong width would move every float by one place or more, so
        // checking one bias and the last weight is enough to notice it.
        EXPECT_EQ(net.layers[0].biases[1], 2.0f);
        EXPECT_EQ(net.layers[0].weights[5], 8.0f);
        free_network(net);
    }
}

TEST(WeightsFile, TransposedVersionAffectsConnectedWeightsOnly) {
    // conv 1 filter x 2 weights, then connected 2 inputs -> 3 outputs stored as inputs x outputs.
    std::string body = floats({9, 1, 2}) + floats({0, 0, 0}) + floats({10, 11, 12, 13, 14, 15});
    // Minor version 1001 marks connected weights as transposed. The convolution in front has to
    // come through unchanged, so its weights stay 1, 2.
    std::string path = qxtest::write_file("t1001.weights", header(0, 1001, 0, 0, true) + body);
    network net = make_network(2);
    net.batch = net.subdivisions = 1;
    net.layers[0] = conv(1, 2, false, 0);
    net.layers[1] = connected(2, 3, false, 0);
    load_weights(&net, path.c_str());
    EXPECT_EQ(net.layers[0].weights[0], 1.0f);
    EXPECT_EQ(net.layers[0].weights[1], 2.0f);
    // The value for output o and input i sits at i * 3 + o in the file and at o * 2 + i in memory.
    // Output 0, input 1 is therefore file entry 3, the value 13, and lands at index 1.
    const float want[] = {10, 13, 11, 14, 12, 15};  // outputs x inputs
    for (int i = 0; i < 6; ++i) EXPECT_EQ(net.layers[1].weights[i], want[i]) << i;
    free_network(net);
}

TEST(WeightsFile, DontloadSharedAndCutoffConsumeNothing) {
    // Four layers of 3 floats would need 12, but only layers 1 and 3 read: the first takes 1, 2, 3
    // and the second 4, 5, 6. If a skipped layer consumed its block, layer 3 would start
    // elsewhere.
    std::string path = qxtest::write_file("skip.weights", header(0, 2, 0, 0, true) + floats({1, 2, 3, 4, 5, 6, 7}));
    network net = make_network(4);
    net.batch = net.subdivisions = 1;
    net.layers[0] = conv(1, 2, false, 0);
    net.layers[0].dontload = 1;
    net.layers[1] = conv(1, 2, false, 0);
    net.layers[2] = conv(1, 2, false, 0);
    net.layers[2].share_layer = &net.layers[1];
    // Remembered before the load so that the later check looks at layer 2's own array, whatever
    // the layer structure holds by then.
    float *own_biases = net.layers[2].biases;
    net.layers[3] = conv(1, 2, false, 0);
    load_weights_upto(&net, path.c_str(), 4);
    EXPECT_EQ(net.layers[0].biases[0], 0.0f);
    EXPECT_EQ(net.layers[1].biases[0], 1.0f);
    EXPECT_EQ(net.layers[1].weights[1], 3.0f);
    EXPECT_EQ(own_biases[0], 0.0f);
    EXPECT_EQ(net.layers[3].biases[0], 4.0f);
    EXPECT_EQ(net.layers[3].weights[1], 6.0f);
    // The sharing was set up only for the load. Layer 2 has arrays of its own, so the link is
    // removed before the network is freed.
    net.layers[2].share_layer = nullptr;

    // cutoff 3: layer 3 neither read nor written.
    network other = mixed_network(2.0f);
    std::string cut = qxtest::temp_dir() + "/cut3.weights";
    // The 3 is an exclusive layer limit, and the 0 asks for the live weights and not the averages.
    // Layers 0 to 2 hold 24 + 8 + 0 = 32 floats, so the file is 148 bytes.
    save_weights_upto(other, cut.c_str(), 3, 0);
    EXPECT_EQ(qxtest::read_bytes(cut).size(), 20 + 4 * float_total(3));
    network fresh = mixed_network(0);
    // The file also holds layer 1, but the limit of 1 stops the load before it, so that layer
    // keeps its zeros.
    load_weights_upto(&fresh, cut.c_str(), 1);
    expect_same_arrays(other.layers[0], fresh.layers[0], 0);
    EXPECT_EQ(fresh.layers[1].biases[0], 0.0f);
    free_network(net);
    free_network(other);
    free_network(fresh);
}

TEST(WeightsFile, DontloadscalesSkipsTheBatchNormTripleOnRead) {
    // A normalized layer of this shape has 6 floats; the file holds only the bias and two weights.
    // The scales, means and variances must be passed over without moving the file position, or the
    // weights would run out of data.
    std::string path = qxtest::write_file("noscales.weights", header(0, 2, 0, 0, true) + floats({1, 2, 3}));
    network net = make_network(1);
    net.batch = net.subdivisions = 1;
    net.layers[0] = conv(1, 2, true, 0);
    net.layers[0].dontloadscales = 1;
    load_weights(&net, path.c_str());
    EXPECT_EQ(net.layers[0].biases[0], 1.0f);
    EXPECT_EQ(net.layers[0].weights[1], 3.0f);
    EXPECT_EQ(net.layers[0].scales[0], 0.0f);
    free_network(net);
}

TEST(WeightsFile, PartialFileEndingOnLayerBoundaryIsAQuietPartialLoad) {
    network full = mixed_network(3.0f);
    std::string path = qxtest::temp_dir() + "/full.weights";
    save_weights(full, path.c_str());
    std::vector<char> bytes = qxtest::read_bytes(path);
    for (int cut = 0; cut <= 9; ++cut) {
        // Cutting after a layer without parameters gives the same file as cutting before it, so
        // cut 3 would repeat cut 2.
        if (cut > 0 && kLayerFloats[cut - 1] == 0) continue;
        size_t size = 20 + 4 * float_total(cut);
        std::string part = qxtest::write_file("part.weights", std::string(bytes.data(), size));
        network net = mixed_network(0);
        testing::internal::CaptureStderr();
        load_weights(&net, part.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        // The loop stops at the first layer whose block finds the end of the file.
        int stopped = cut;
        while (stopped < 9 && kLayerFloats[stopped] == 0) ++stopped;
        // Layers without a block are passed even at the end of the file. For cut 2, layer 2 has
        // nothing to read, the load stops at layer 3 and reports 3 layers.
        EXPECT_NE(err.find("Done! Loaded " + std::to_string(stopped) + " layers"), std::string::npos)
            << "cut " << cut << ": " << err;
        EXPECT_EQ(err.find("Warning"), std::string::npos) << "a start for fine-tuning: " << err;
        for (int i = 0; i < cut; ++i) expect_same_arrays(full.layers[i], net.layers[i], i);
        // Not every kind has biases: at cuts 2, 6 and 7 the first unloaded layer has none to look
        // at.
        if (cut < 9 && net.layers[cut].biases) {
            EXPECT_EQ(net.layers[cut].biases[0], 0.0f);
        }
        free_network(net);

        // Loaded to use its answers, the same file is reported with how much of the network it holds.
        network used = mixed_network(0);
        testing::internal::CaptureStderr();
        // This loader fills the same layers as load_weights, as the array checks below show; the
        // difference is that it speaks up about an incomplete file.
        load_trained_weights(&used, part.c_str());
        err = testing::internal::GetCapturedStderr();
        // Only a load that stopped early is reported. At cut 9 all layers are filled and the
        // warning must be absent.
        if (stopped < 9) {
            const std::string warning = "Warning: weights file " + part + " holds only " + std::to_string(stopped) +
                                        " of the 9 layers of this network (it ends before layer " +
                                        std::to_string(stopped) + ", " +
                                        layer_type_to_string(used.layers[stopped].type) + "): the rest keep";
            EXPECT_NE(err.find(warning), std::string::npos) << "cut " << cut << ": " << err;
        } else {
            EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
        }
        for (int i = 0; i < cut; ++i) expect_same_arrays(full.layers[i], used.layers[i], i);
        free_network(used);
    }
    free_network(full);
}

void load_into_mixed(const std::string &path) {
    // Meant for death tests, where it runs in a child process that is expected to exit during the
    // load, so the network isn't freed.
    network net = mixed_network(0);
    load_weights(&net, path.c_str());
}

TEST(WeightsFileDeath, TruncatedHeaderOrBlockEndsWithAnError) {
    network full = mixed_network(3.0f);
    std::string path = qxtest::temp_dir() + "/full_for_cuts.weights";
    save_weights(full, path.c_str());
    std::vector<char> bytes = qxtest::read_bytes(path);
    free_network(full);
    // The sizes show the order inside a block. A convolution stores its scales directly after its
    // 3 biases, so a cut there reports scales. A connected layer stores 2 biases and 6 weights
    // first, so one more float is the first of its 2 scales. The 16-byte file ends halfway through
    // the 64-bit seen count. Messages are regular expressions, hence the escaped parentheses.
    const struct {
        size_t size;
        const char *message;
    } cases[] = {
        {0, "truncated header"},
        {10, "truncated header"},
        {16, "truncated header \\(no 64-bit seen"},
        {20 + 4, "ends inside layer 0 \\(convolutional\\): biases is missing 2 of 3 floats"},
        {20 + 4 * 3, "ends inside layer 0 \\(convolutional\\): scales is missing 3 of 3 floats"},
        {20 + 4 * (24 + 8 + 1), "ends inside layer 3 \\(connected\\): biases is missing 1 of 2"},
        {20 + 4 * (24 + 8 + 2 + 6 + 1), "layer 3 \\(connected\\): scales is missing 1 of 2"},
        {bytes.size() - 4, "ends inside layer 8 \\(local\\): weights is missing 1 of 8 floats"},
    };
    for (const auto &c : cases) {
        std::string cut = qxtest::write_file("cut.weights", std::string(bytes.data(), c.size));
        EXPECT_EXIT(load_into_mixed(cut), testing::ExitedWithCode(1), c.message) << c.size;
    }
}

TEST(WeightsFileDeath, AbsurdVersionsAreRefused) {
    // major 858993459 made major * 10 + minor wrap to -2 in 32 bits: a 32-bit seen count, every float 4 bytes off.
    const int32_t versions[][3] = {{858993459, 0, 0}, {-1, 2, 0}, {0, -2, 0}, {0, 2, -5}, {0, 1000001, 0}};
    // The other rows cover a negative number in each of the three fields and a minor version that
    // is too large.
    for (const auto &v : versions) {
        // The 4096 zero bytes are far more than the 332 that the layers need, so the refusal can't
        // come from a file that ended early.
        std::string path =
            qxtest::write_file("absurd.weights", header(v[0], v[1], v[2], 0, true) + std::string(4096, '\0'));
        EXPECT_EXIT(load_into_mixed(path), testing::ExitedWithCode(1), "is not a weights file version") << v[0];
    }
}

TEST(WeightsFile, BytesLeftAfterTheLastLayerWarnButLoad) {
    network full = mixed_network(3.0f);
    std::string path = qxtest::temp_dir() + "/leftover.weights";
    save_weights(full, path.c_str());
    std::vector<char> bytes = qxtest::read_bytes(path);
    // A single byte is enough to warn, even though it isn't a whole float.
    const struct {
        std::string extra;
        bool warns;
    } cases[] = {{"", false}, {std::string(1, 'x'), true}, {floats({1, 2, 3}), true}};
    for (const auto &c : cases) {
        std::string file = qxtest::write_file("extra.weights", std::string(bytes.data(), bytes.size()) + c.extra);
        network net = mixed_network(0);
        testing::internal::CaptureStderr();
        load_weights(&net, file.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("has bytes left after the last layer") != std::string::npos, c.warns) << err;
        // The extra bytes only add a warning: the load still counts as complete and every array
        // must match the saved network.
        EXPECT_NE(err.find("Done! Loaded 9 layers"), std::string::npos) << err;
        for (int i = 0; i < 9; ++i) expect_same_arrays(full.layers[i], net.layers[i], i);
        free_network(net);
    }
    free_network(full);
}

TEST(WeightsFile, EmaSaveUsesAveragesWhereTheyExist) {
    network net = make_network(2);
    net.batch = net.subdivisions = 1;
    net.layers[0] = conv(1, 2, true, 1.0f);
    // Averages exist for weights, biases and scales. Their bases 50, 60 and 70 are far from the
    // live values, so the saved floats show which array they came from.
    net.layers[0].weights_ema = filled(2, 50);
    net.layers[0].biases_ema = filled(1, 60);
    net.layers[0].scales_ema = filled(1, 70);
    net.layers[1] = conv(1, 2, false, 5.0f);  // frozen: no averages
    std::string path = qxtest::temp_dir() + "/ema.weights";
    // The final 1 asks for the averages where a layer has them.
    save_weights_upto(net, path.c_str(), 2, 1);
    std::vector<char> bytes = qxtest::read_bytes(path);
    ASSERT_EQ(bytes.size(), 20u + 4 * (6 + 3));
    std::vector<float> v(9);
    std::memcpy(v.data(), bytes.data() + 20, 36);
    // The file order is biases, scales, rolling mean, rolling variance, weights. The rolling
    // statistics are saved live, and the second layer, which has no averages, falls back to its
    // live 5, 105 and 105.25.
    const std::vector<float> want = {60, 70, net.layers[0].rolling_mean[0], net.layers[0].rolling_variance[0],
                                     50, 50.25f, 5.0f, 105.0f, 105.25f};
    EXPECT_EQ(v, want);
    free_network(net);
}

TEST(WeightsFile, FlippedConvolutionSurvivesLoadSaveLoad) {
    // 2 filters of 3 weights stored transposed (3 x 2) in the file.
    std::string body = floats({7, 8}) + floats({1, 4, 2, 5, 3, 6});
    // The rows in the file are (1, 4), (2, 5), (3, 6). Column 0 belongs to filter 0, so loading
    // gives 1, 2, 3 and then 4, 5, 6.
    std::string path = qxtest::write_file("flipped.weights", header(0, 2, 5, 0, true) + body);
    network net = make_network(1);
    net.batch = net.subdivisions = 1;
    net.layers[0] = conv(2, 3, false, 0);
    net.layers[0].flipped = 1;
    load_weights(&net, path.c_str());
    const float want[] = {1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(net.layers[0].weights[i], want[i]) << i;
    std::string saved = qxtest::temp_dir() + "/flipped_saved.weights";
    save_weights(net, saved.c_str());
    std::vector<char> bytes = qxtest::read_bytes(saved);
    // Saving has to turn the weights back, because a later load with the same flag transposes them
    // again. Only the part after the 20-byte header is compared, so the version fields may differ.
    EXPECT_EQ(std::string(bytes.data() + 20, bytes.size() - 20), body);
    // The turn for the file must not remain in the network, or training that goes on after a save
    // would continue with transposed weights.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(net.layers[0].weights[i], want[i]) << "live weights unchanged " << i;
    free_network(net);
}

void save_under_file_size_limit(const std::string &path) {
    // By default this signal kills the process. Ignored, it lets the write return an error that
    // the saving code can report before it exits with status 1.
    std::signal(SIGXFSZ, SIG_IGN);
    // Large enough for the death test's own capture of standard error, far too small for the file.
    rlimit limit{8192, 8192};
    // The limit and the ignored signal last for the rest of the process, so this function belongs
    // inside a death test, whose child takes both with it.
    setrlimit(RLIMIT_FSIZE, &limit);
    network net = make_network(1);
    net.batch = net.subdivisions = 1;
    // 64 biases and 4096 weights take 16640 bytes, about twice the limit.
    net.layers[0] = conv(64, 64, false, 1.0f);
    save_weights(net, path.c_str());
}

TEST(WeightsFileDeath, FailedWriteKeepsThePreviousCheckpoint) {
    // The old content doesn't have to be a real weights file; it only has to be recognizable
    // afterwards.
    std::string path = qxtest::write_file("checkpoint.weights", "previous checkpoint");
    EXPECT_EXIT(save_under_file_size_limit(path), testing::ExitedWithCode(1), "write failed.*nothing was saved");
    // The child shares the file system with the test, so reading the path here shows what the
    // failed save left behind.
    std::vector<char> bytes = qxtest::read_bytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "previous checkpoint");
    // Here the failure comes at opening, since the directory doesn't exist, and the message has to
    // carry the system's reason.
    EXPECT_EXIT(save_weights(mixed_network(1), "/nonexistent/dir/x.weights"), testing::ExitedWithCode(1),
                "weights file /nonexistent/dir/x.weights: cannot be written: No such file or directory");
}

TEST(WeightsFileDeath, MissingFileCannotBeOpened) {
    EXPECT_EXIT(load_into_mixed("/nonexistent/w.weights"), testing::ExitedWithCode(1),
                "Couldn't open file: /nonexistent/w.weights");
}

}  // namespace qxt_network_test_weights
}  // namespace

namespace {
namespace qxt_network_test_weights {

TEST(WeightsFile, SignBitLayoutRoundTripsToSignTimesFilterMean) {
    // Two filters of 10 weights: 2 bytes of bits each, the last byte partly used.
    std::vector<float> w = {1, -2, 3, -4, 5, 0, 7, -8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, 2, -2};
    layer l = conv(2, 10, true, 1.0f);
    std::copy(w.begin(), w.end(), l.weights);
    std::string path = qxtest::temp_dir() + "/binary.weights";
    FILE *fp = std::fopen(path.c_str(), "wb");
    // This function writes only the layer's block to an open file, so unlike the files above there
    // is no header in front.
    ASSERT_TRUE(save_convolutional_weights_binary(l, fp));
    std::fclose(fp);
    // 2 biases and three normalization arrays of 2 make 32 bytes. Each filter then adds a 4-byte
    // mean and 2 bytes of sign bits, 12 in all, for a total of 44.
    EXPECT_EQ(qxtest::read_bytes(path).size(), 4u * (2 + 3 * 2) + 2 * (4 + 2));

    layer r = conv(2, 10, true, 0);
    fp = std::fopen(path.c_str(), "rb");
    load_convolutional_weights_binary(r, fp, path.c_str());
    std::fclose(fp);
    // The mean is taken over absolute values. Filter 0 sums to 49, and filter 1 to eight ones plus
    // 2 + 2 = 12, each divided by 10.
    const float mean0 = 49.0f / 10, mean1 = 12.0f / 10;
    // Only a weight above zero counts as positive, so the 0 at index 5 comes back as -4.9.
    for (int j = 0; j < 10; ++j) EXPECT_EQ(r.weights[j], w[j] > 0 ? mean0 : -mean0) << j;
    for (int j = 0; j < 10; ++j) EXPECT_EQ(r.weights[10 + j], w[10 + j] > 0 ? mean1 : -mean1) << j;
    EXPECT_EQ(r.biases[1], l.biases[1]);
    EXPECT_EQ(r.rolling_variance[0], l.rolling_variance[0]);
    free_layer(l);
    free_layer(r);

    // Keeps 30 of the 44 bytes, so the block is cut short and the loader has to exit instead of
    // using partly read arrays.
    std::string cut = qxtest::write_file("binary_cut.weights", std::string(qxtest::read_bytes(path).data(), 30));
    auto load_cut = [&] {
        layer c = conv(2, 10, true, 0);
        FILE *f = std::fopen(cut.c_str(), "rb");
        load_convolutional_weights_binary(c, f, cut.c_str());
    };
    EXPECT_EXIT(load_cut(), testing::ExitedWithCode(1), "ends inside the binary convolutional block");
}

}  // namespace qxt_network_test_weights
}  // namespace

namespace {
namespace qxt_network_test_weights {

layer *heap_copy(layer l) {
    // A shallow copy: the record is new, but its array pointers are those of `l`. Passing a
    // freshly built layer leaves the copy as the only owner of those arrays.
    layer *p = xcalloc_t(layer, 1);
    *p = l;
    return p;
}

float first_float_of_block(const std::vector<char> &bytes, size_t block, size_t floats_per_block) {
    float v;
    // Blocks are equally long and start after the 20-byte header; with 2 floats each, block 2
    // begins at byte 20 + 4 * 2 * 2 = 36. The first float of a block is its first bias.
    std::memcpy(&v, bytes.data() + 20 + 4 * block * floats_per_block, 4);
    return v;
}

TEST(WeightsFile, RecurrentKindsStoreInnerLayersInFileOrder) {
    // Each inner layer gets a distinct bias so that its block can be found in the file.
    const struct {
        LAYER_TYPE type;
        int peephole, bottleneck;
        std::vector<layer *layer::*> order;
    } cases[] = {
        {LAYER_GRU, 0, 0, {&layer::input_z_layer, &layer::input_r_layer, &layer::input_h_layer,
                           &layer::state_z_layer, &layer::state_r_layer, &layer::state_h_layer}},
        {LAYER_LSTM, 0, 0, {&layer::wf, &layer::wi, &layer::wg, &layer::wo, &layer::uf, &layer::ui, &layer::ug,
                            &layer::uo}},
        {LAYER_CONV_LSTM, 1, 0, {&layer::vf, &layer::vi, &layer::vo, &layer::wf, &layer::wi, &layer::wg, &layer::wo,
                                 &layer::uf, &layer::ui, &layer::ug, &layer::uo}},
        {LAYER_CONV_LSTM, 0, 1, {&layer::wf, &layer::uf, &layer::ui, &layer::ug, &layer::uo}},
        {LAYER_RNN, 0, 0, {&layer::input_layer, &layer::self_layer, &layer::output_layer}},
    };
    for (const auto &c : cases) {
        network net = make_network(1);
        net.batch = net.subdivisions = 1;
        layer &l = net.layers[0];
        l.type = c.type;
        l.peephole = c.peephole;
        l.bottleneck = c.bottleneck;
        // The convolutional LSTM is built from convolutions, the other kinds from connected
        // layers. Either way a block is one bias and one weight.
        bool conv_inner = c.type == LAYER_CONV_LSTM;
        for (size_t k = 0; k < c.order.size(); ++k) {
            // The biases are 10, 20, 30 and so on by position, so the first float of each block
            // tells which inner layer was written there.
            float base = 10.0f * static_cast<float>(k + 1);
            l.*(c.order[k]) = heap_copy(conv_inner ? conv(1, 1, false, base) : connected(1, 1, false, base));
        }
        std::string path = qxtest::temp_dir() + "/recurrent.weights";
        save_weights(net, path.c_str());
        std::vector<char> bytes = qxtest::read_bytes(path);
        // For the six layers of the GRU this is 20 + 4 * 2 * 6 = 68 bytes. The size also catches
        // an inner layer stored in addition to those listed.
        ASSERT_EQ(bytes.size(), 20 + 4 * 2 * c.order.size()) << c.type;
        for (size_t k = 0; k < c.order.size(); ++k)
            EXPECT_EQ(first_float_of_block(bytes, k, 2), 10.0f * static_cast<float>(k + 1)) << c.type << " " << k;

        // The type and both flags must be set as in the saved network, because the file holds no
        // layer kinds and they alone decide which inner layers are read.
        network back = make_network(1);
        back.batch = back.subdivisions = 1;
        back.layers[0].type = c.type;
        back.layers[0].peephole = c.peephole;
        back.layers[0].bottleneck = c.bottleneck;
        for (layer *layer::*member : c.order)
            back.layers[0].*member = heap_copy(conv_inner ? conv(1, 1, false, 0) : connected(1, 1, false, 0));
        // A wrong order that the save and the load shared would go unnoticed here, which is why
        // the file itself is checked above.
        load_weights(&back, path.c_str());
        for (layer *layer::*member : c.order)
            EXPECT_EQ((back.layers[0].*member)->weights[0], (l.*member)->weights[0]) << c.type;
        if (c.type == LAYER_CONV_LSTM && !c.peephole) {
            // Without peephole only the records of vf, vi and vo exist; freeing releases those records.
            l.vf = xcalloc_t(layer, 1);
            back.layers[0].vf = xcalloc_t(layer, 1);
        }
        free_network(net);
        free_network(back);
    }
}

}  // namespace qxt_network_test_weights
}  // namespace
