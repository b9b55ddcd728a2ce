// A convolution's stride and the memory its passes take beside its arrays, through the whole builder: a stride
// past the padded input is refused by its key, and the training scratch counts in the network's memory budget.
#include <gtest/gtest.h>

#include <string>

#include "network/network.h"
#include "network/parser.h"
#include "sanitized_rows.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_parser_conv_memory {

#define IMAGE8 "[net]\nwidth=8\nheight=8\nchannels=3\n"

TEST(ConvStrideDeath, AStridePastThePaddedInputNamesItsKey) {
    const struct {
        const char *keys;
        const char *message;
    } cases[] = {
        {"size=1\nstride=1000\n", "\\[convolutional\\] stride=1000 is larger than the padded input, 8 wide"},
        {"size=3\npad=1\nstride_x=11\nstride_y=1\n", "stride_x=11 is larger than the padded input, 10 wide"},
        {"size=3\npad=1\nstride_x=1\nstride_y=11\n", "stride_y=11 is larger than the padded input, 10 high"},
        {"size=3\npadding=2\nstride_x=2\nstride=13\n", "stride=13 is larger than the padded input, 12 high"},
    };
    for (const auto &c : cases) {
        std::string path = qxtest::write_file("stride.cfg", std::string(IMAGE8 "[convolutional]\nfilters=2\n") + c.keys);
        EXPECT_EXIT(parse_network_cfg(path.c_str()), testing::ExitedWithCode(1), c.message) << c.keys;
    }
}

// A stride of the whole padded side is still a shape: one output across.
TEST(ConvStride, AStrideOfThePaddedSideGivesOneOutput) {
    std::string path = qxtest::write_file("stride_side.cfg", IMAGE8 "[convolutional]\nfilters=2\nsize=3\npad=1\nstride=10\n");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    network net = parse_network_cfg(path.c_str());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(net.layers[0].out_w, 1);
    EXPECT_EQ(net.layers[0].out_h, 1);
    free_network(net);
}

// Under an address-space limit 400 MiB above what the process holds, a 1x1 convolution of 100 MB of weights: its
// weights, their updates and moving average (300 MB) fit, but a training step also takes the copies of the
// weights its passes make (packed for the forward, transposed for the input gradient) and the weight gradient's
// partial sums. The budget counts them and refuses the network with its total (about 0.5 GiB), where a training
// step would have ended on an uncaught allocation failure. (The sanitizers reserve terabytes of shadow address space: no limit can be set under them.)
TEST(ConvMemoryBudgetDeath, TheTrainingPassesScratchCountsInTheBudget) {
    if (qxtest::kSanitizedBuild) GTEST_SKIP() << "no address-space limit under the sanitizers";
    std::string path = qxtest::write_file(
        "scratch_budget.cfg", "[net]\nwidth=1\nheight=1\nchannels=512\n[convolutional]\nfilters=48828\nsize=1\n"
                              "activation=linear\n");
    auto build_under_limit = [&path] {
        qxtest::parse_under_address_space_limit(path, 400u << 20);
    };
    EXPECT_EXIT(build_under_limit(), testing::ExitedWithCode(1),
                "Config file error: the network needs at least 0\\.[45][0-9] GiB of memory by layer 0 .*the "
                "passes' scratch.*address-space limit");
}

}  // namespace qxt_network_test_parser_conv_memory
}  // namespace
