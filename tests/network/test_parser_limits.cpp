// Untrusted cfg files: sizes that would wrap or exhaust memory, shapes lost between layers, and the lists and
// values users write, read through the whole builder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "sanitized_rows.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_parser_limits {

#define IMAGE8 "[net]\nwidth=8\nheight=8\nchannels=3\n"

network build_quietly(const std::string &body) {
    std::string path = qxtest::write_file("limits.cfg", body);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    network net = parse_network_cfg_custom(path.c_str(), 1, 1);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return net;
}

TEST(ParserLimitsDeath, TinyFilesAskingTheImpossibleAreConfigurationErrors) {
    const struct {
        const char *body;
        const char *message;
    } cases[] = {
        // A flat input has no image shape for per-channel statistics or a detection grid.
        {"[net]\ninputs=18\n[batchnorm]\n", "Layer before batchnorm layer must output image"},
        {"[net]\ninputs=18\n[vorn]\nnum=3\nclasses=1\n", "Layer before \\[vorn\\] layer must output image"},
        // Counts past the int range, refused before anything is allocated.
        {IMAGE8 "[convolutional]\nfilters=1000000000\nsize=3\n", "\\[convolutional\\] (outputs|weights)"},
        {IMAGE8 "[convolutional]\nfilters=4\nsize=3\npadding=1500000000\n", "\\[convolutional\\] padded input"},
        {IMAGE8 "[convolutional]\nfilters=4294967300\nsize=1\n", "\\[convolutional\\] filters: '4294967300' is out of range"},
        {IMAGE8 "[maxpool]\nsize=2\nstride=1\npadding=2147483000\n", "\\[maxpool\\] outputs"},
        {IMAGE8 "[maxpool]\nsize=2\nstride=1\npadding=2147483646\n", "\\[maxpool\\] padded input"},
        {IMAGE8 "[maxpool]\nmaxpool_depth=1\nout_channels=2147483647\n", "\\[maxpool\\] outputs"},
        {IMAGE8 "[upsample]\nstride=1000000\n", "\\[upsample\\] outputs"},
        {IMAGE8 "[upsample]\nstride=-2147483648\n", "\\[upsample\\] stride: '-2147483648' is out of range"},
        {IMAGE8 "[connected]\noutput=2147483647\n", "\\[connected\\] weights"},
        {IMAGE8 "[crop]\ncrop_width=100000\ncrop_height=100000\n", "\\[crop\\] outputs"},
        {IMAGE8 "[implicit]\nfilters=100000\natoms=100000\n", "\\[implicit\\] weights"},
        {IMAGE8 "[local]\nfilters=100000000\nsize=1\n", "\\[local\\] outputs"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\nbatch=4000000\n[connected]\noutput=1000\n",
         "\\[connected\\] outputs"},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=421474836\nclasses=1\n", "num = 421474836"},
        // Windows beyond what the input can use: their scan and scratch rows grow with the window.
        {IMAGE8 "[maxpool]\nsize=500000000\nstride=1\n", "\\[maxpool\\] size = 500000000 is larger than the 8 x 8"},
        {IMAGE8 "[maxpool]\nsize=2000000000\n", "\\[maxpool\\] size = 2000000000 is larger"},
        {IMAGE8 "[local_avgpool]\nsize=65\nstride=1\n", "\\[local_avgpool\\] size = 65 is larger"},
        // Augmentation ranges: NaN, infinities and values whose crops or colours make no picture.
        {"[net]\nwidth=8\nheight=8\nchannels=3\nhue=nan\n[connected]\noutput=2\n", "\\[net\\] hue: 'nan' is not a number from -1 to 1"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\nhue=1.5\n[connected]\noutput=2\n", "\\[net\\] hue: '1.5' is out of range"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\nsaturation=0\n[connected]\noutput=2\n", "saturation: '0' is out of range: it must be a number above 0 and at most 100"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\nexposure=inf\n[connected]\noutput=2\n", "exposure: 'inf' is not a number"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\nexposure=-2\n[connected]\noutput=2\n", "exposure: '-2' is out of range"},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\njitter=25\n", "\\[vorn\\] jitter: '25' is out of range: it must be a number from 0 to 1"},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\njitter=1e10\n", "jitter: '1e10' is out of range"},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\njitter=-0.1\n", "jitter: '-0.1' is out of range"},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\nresize=inf\n", "\\[vorn\\] resize: 'inf' is not a number"},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\nresize=0\n", "resize: '0' is out of range: it must be a number from 0.25 to 4"},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\nresize=nan\n", "resize: 'nan' is not a number"},
        // Float values stored into int fields.
        {IMAGE8 "[convolutional]\nfilters=2\nsize=1\nassisted_excitation=1e20\n", "assisted_excitation: '1e20' is out of range"},
        {IMAGE8 "[softmax]\nspatial=inf\n", "spatial: 'inf' is not a number"},
        {IMAGE8 "[dropout]\n", "cannot be the first layer"},
        {IMAGE8 "[convolutional]\nfilters=2\nsize=1\n[dropout]\ndropblock_size_abs=-1e30\n",
         "dropblock_size_abs: '-1e30' is out of range"},
        {"[net]\nwidth=8\nheight=8\nchannels=3\nshow_receptive_field=1e30\n[connected]\noutput=2\n",
         "show_receptive_field: '1e30' is out of range"},
        // Layer lists: an entry without a number names no layer.
        {IMAGE8 "[connected]\noutput=2\n[route]\nlayers=-1,,-1\n", "layers: entry 2 of 3: '' is not an integer"},
        {IMAGE8 "[connected]\noutput=2\n[route]\nlayers=#all\n", "layers: entry 1 of 1: '' is not an integer"},
        {IMAGE8 "[connected]\noutput=2\n[route]\nlayers=-1,-9999999999\n", "layers: entry 2 of 2: '-9999999999' is out of range"},
        {IMAGE8 "[connected]\noutput=2\n[route]\nlayers=-1,-5\n", "layers = -5 in layer 1"},
        // Configuration errors end with status 1 everywhere.
        {IMAGE8 "[convolutional]\nfilters=2\nsize=3\nsway=1\nrotate=1\n", ""},  // the message goes to standard output
        {IMAGE8 "[convolutional]\nfilters=2\nsize=1\nstretch=1\n", ""},
    };
    for (const auto &c : cases) {
        std::string path = qxtest::write_file("limits_bad.cfg", c.body);
        EXPECT_EXIT(parse_network_cfg(path.c_str()), testing::ExitedWithCode(1), c.message) << c.body;
    }
}

// The layers after a softmax or cost layer see the image it was given, and a detection head on top of them runs.
TEST(ParserLimits, SoftmaxAndCostKeepTheImageShape) {
    for (const char *middle : {"[softmax]\n", "[cost]\n"}) {
        network net = build_quietly(std::string(IMAGE8 "[convolutional]\nfilters=18\nsize=1\nactivation=linear\n") +
                                    middle + "[batchnorm]\n[vorn]\nnum=3\nclasses=1\n");
        ASSERT_EQ(net.n, 4);
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(net.layers[i].w, 8) << middle << i;
            EXPECT_EQ(net.layers[i].h, 8) << middle << i;
            EXPECT_EQ(net.layers[i].c, 18) << middle << i;
        }
        EXPECT_EQ(net.layers[1].out_c, 18) << middle;
        std::vector<float> x(8 * 8 * 3, 0.5f);
        network_predict(net, x.data());
        EXPECT_EQ(net.layers[3].outputs, 8 * 8 * 18);
        free_network(net);
    }
}

TEST(ParserLimits, LayerListsIgnoreACommentAfterTheList) {
    const struct {
        const char *list;
        std::vector<int> want;
    } cases[] = {
        {"layers = -1, -2   # concat", {1, 0}},
        {"layers=-1,0;both", {1, 0}},
    };
    for (const auto &c : cases) {
        // Appended rather than summed: GCC 12 warns falsely (-Warray-bounds) on a chain of string sums here.
        std::string cfg = IMAGE8 "[convolutional]\nfilters=2\nsize=1\n[convolutional]\nfilters=3\nsize=1\n[route]\n";
        cfg += c.list;
        cfg += '\n';
        network net = build_quietly(cfg);
        const layer &route = net.layers[2];
        ASSERT_EQ(route.n, static_cast<int>(c.want.size())) << c.list;
        for (int i = 0; i < route.n; ++i) EXPECT_EQ(route.input_layers[i], c.want[i]) << c.list;
        free_network(net);
    }
    network net = build_quietly(IMAGE8 "[convolutional]\nfilters=3\nsize=1\n[convolutional]\nfilters=3\nsize=1\n"
                                       "[shortcut]\nfrom=-2 ; residual\n");
    EXPECT_EQ(net.layers[2].input_layers[0], 0);
    free_network(net);
}

// The ends of the ranges are taken: pool windows up to 64 (a spatial pyramid on a small map) or up to twice the
// input's side, and the augmentation ranges' limits.
TEST(ParserLimits, WindowAndAugmentationRangesTakeTheirEnds) {
    const struct {
        const char *body;
        int out_w;  // of the last layer
    } cases[] = {
        {IMAGE8 "[maxpool]\nsize=64\nstride=1\n", 8},
        {"[net]\nwidth=1\nheight=1\nchannels=3\n[maxpool]\nsize=13\nstride=1\n", 1},
        {"[net]\nwidth=40\nheight=3\nchannels=3\n[maxpool]\nsize=79\nstride=1\n", 40},
        {"[net]\nwidth=8\nheight=8\nchannels=3\nhue=-1\nsaturation=100\nexposure=0.01\n[maxpool]\nsize=2\n", 8},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\njitter=1\nresize=0.25\n", 8},
        {IMAGE8 "[convolutional]\nfilters=18\nsize=1\n[vorn]\nnum=3\nclasses=1\njitter=0\nresize=4\n", 8},
    };
    for (const auto &c : cases) {
        network net = build_quietly(c.body);
        EXPECT_EQ(net.layers[net.n - 1].out_w, c.out_w) << c.body;
        free_network(net);
    }
}

// A network whose arrays together exceed the machine's memory is refused with the total, while its arrays are
// still untouched (each layer here would take 16 GiB of outputs and gradients: only address space).
TEST(ParserLimitsDeath, ANetworkLargerThanTheMachineIsRefusedWithItsTotal) {
    const double machine = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    std::string body = "[net]\nwidth=8\nheight=8\nchannels=3\nbatch=2730\n";
    for (double planned = 0; planned <= machine; planned += 16.0 * (1 << 30))
        body += "[upsample]\nstride=" + std::string(body.find("[upsample]") == std::string::npos ? "64" : "1") + "\n";
    std::string path = qxtest::write_file("limits_memory.cfg", body);
    EXPECT_EXIT(parse_network_cfg(path.c_str()), testing::ExitedWithCode(1),
                "Config file error: the network needs at least [0-9.]+ GiB of memory by layer [0-9]+ .*more than this "
                "machine's");
}

// A layer whose weights alone would pass what the process may take is refused before they are allocated (and
// written): here under an address-space limit 256 MiB above what the process holds, a connected layer of 768 MB of
// weights. Without the check before allocating, the weights' block would fail as a bare allocation error. (The
// sanitizers reserve terabytes of shadow address space: no address-space limit can be set under them.)
TEST(ParserLimitsDeath, ALayerPastTheAddressSpaceLimitIsRefusedBeforeItsWeightsExist) {
    if (qxtest::kSanitizedBuild) GTEST_SKIP() << "no address-space limit under the sanitizers";
    std::string path = qxtest::write_file("limits_rlimit.cfg", IMAGE8 "[connected]\noutput=1000000\n");
    auto build_under_limit = [&path] {
        qxtest::parse_under_address_space_limit(path, 256u << 20);
    };
    EXPECT_EXIT(build_under_limit(), testing::ExitedWithCode(1),
        "Config file error: the network needs at least 0\\.[0-9]+ GiB of memory by layer 0 .*address-space limit");
}

// Any non-zero antialiasing value blurs after a max-pool, as after a convolution: 2 with the 2x2 kernel, every
// other value with the 3x3 one.
TEST(ParserLimits, MaxpoolAntialiasingAcceptsAnyNonZeroValue) {
    const struct {
        int value, blur_size;
    } cases[] = {{1, 3}, {2, 2}, {3, 3}, {-1, 3}};
    for (const auto &c : cases) {
        // Appended piece by piece: g++ 12 warns falsely about the chain of + on a temporary here.
        std::string cfg = IMAGE8;
        cfg += "[maxpool]\nsize=2\nstride=2\nantialiasing=" + std::to_string(c.value) + "\n";
        network net = build_quietly(cfg);
        const layer &pool = net.layers[0];
        ASSERT_NE(pool.input_layer, nullptr) << c.value;
        EXPECT_EQ(pool.input_layer->size, c.blur_size) << c.value;
        EXPECT_EQ(pool.input_layer->out_w, 4) << c.value;
        free_network(net);
    }
}

}  // namespace qxt_network_test_parser_limits
}  // namespace
