// The base loading job, the recurrent-state routines of a network without recurrent layers, and the filter views.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_network_tools {

const char *kAugmentedNet =
    "[net]\nbatch=1\nwidth=64\nheight=32\nchannels=3\nmin_crop=40\nmax_crop=90\nangle=7\naspect=1.25\n"
    "exposure=1.5\nsaturation=1.75\nhue=.1\njitter=.3\nflip=0\n"
    "[convolutional]\nfilters=3\nsize=3\npad=1\nactivation=leaky\n"
    "[maxpool]\nsize=2\nstride=2\n"
    "[convolutional]\nfilters=2\nsize=1\nactivation=linear\n";

network build(const char *name) { return parse_network_cfg(qxtest::write_file(name, kAugmentedNet).c_str()); }

TEST(BaseArgs, CarryInputSizeAndAugmentationOnly) {
    network net = build("base.cfg");
    load_args a = get_base_args(&net);
    EXPECT_EQ(a.w, 64);
    EXPECT_EQ(a.h, 32);
    EXPECT_EQ(a.crop_size, 64);
    EXPECT_EQ(a.min_crop, 40);
    EXPECT_EQ(a.max_crop, 90);
    EXPECT_FLOAT_EQ(a.angle, 7);
    EXPECT_FLOAT_EQ(a.aspect, 1.25f);
    EXPECT_FLOAT_EQ(a.exposure, 1.5f);
    EXPECT_FLOAT_EQ(a.saturation, 1.75f);
    EXPECT_FLOAT_EQ(a.hue, .1f);
    // Nothing else comes from the network: the job's sizes, targets and loader stay for the caller to fill.
    EXPECT_EQ(a.c, 0);
    EXPECT_EQ(a.threads, 0);
    EXPECT_EQ(a.n, 0);
    EXPECT_EQ(a.classes, 0);
    EXPECT_EQ(a.flip, 0);
    EXPECT_EQ(a.jitter, 0);
    EXPECT_EQ(a.type, DATA_CLASSIFICATION_AUGMENTED);
    EXPECT_EQ(a.paths, nullptr);
    EXPECT_EQ(a.d, nullptr);
    EXPECT_EQ(a.hierarchy, nullptr);
    free_network(net);
}

// A host network holds no recurrent layer and no device array: the state routines leave every array alone.
TEST(RecurrentState, HostNetworkWithoutRecurrentLayersIsUnchanged) {
    network net = build("rnn_state.cfg");
    std::vector<float> x(64 * 32 * 3, 0.25f);
    const float *y = network_predict(net, x.data());
    std::vector<float> before(y, y + net.outputs);
    reset_rnn(&net);
    reset_network_state(&net, 0);
    clear_network_recurrent_state(net);
    save_network_recurrent_state(net);
    restore_network_recurrent_state(net);
    randomize_network_recurrent_state(net);
    EXPECT_EQ(std::vector<float>(net.output, net.output + net.outputs), before);
    free_network(net);
}

bool exists(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Every convolutional layer, and only those, gets its filter picture and its output picture.
TEST(VisualizeNetwork, ShowsConvolutionalLayersOnly) {
    network net = build("visualize.cfg");
    std::vector<float> x(64 * 32 * 3);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 17) / 17.0f;
    network_predict(net, x.data());
    std::string dir = qxtest::temp_dir() + "/visualize_layers";  // NetworkTools uses "visualize" in the same process
    mkdir(dir.c_str(), 0700);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    testing::internal::CaptureStderr();
    visualize_network(net);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(chdir(old), 0);
    for (const char *name : {"Layer 0.png", "Layer 0: Output.png", "Layer 2.png", "Layer 2: Output.png"})
        EXPECT_TRUE(exists(dir + "/" + name)) << name;
    EXPECT_FALSE(exists(dir + "/Layer 1.png"));
    free_network(net);
}

}  // namespace qxt_network_test_network_tools
}  // namespace
