// Values the readers refuse because training would run on without learning: crop sides that scale the
// classification pictures to nothing, and a contrastive temperature that gives no loss.
#include <gtest/gtest.h>

#include <string>

#include "network/network.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_reader_refusals {

network parse(const std::string &name, const std::string &cfg) {
    const std::string path = qxtest::write_file(name, cfg);
    return parse_network_cfg_custom(const_cast<char *>(path.c_str()), 2, 1);
}

network parse_quietly(const std::string &name, const std::string &cfg) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    network net = parse(name, cfg);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return net;
}

const char *kImageNet = "[net]\nwidth=8\nheight=8\nchannels=3\nbatch=2\n";
const char *kLayer = "\n[convolutional]\nfilters=2\nsize=1\nactivation=linear\n";

TEST(ReaderRefusalsDeath, CropSidesOutOfRange) {
    const struct {
        const char *keys, *message;
    } cases[] = {
        {"min_crop=0\nmax_crop=0\n", "line 7, \\[net\\] max_crop: '0' is out of range: it must be an integer of at least 1"},
        {"min_crop=-3\n", "\\[net\\] min_crop: '-3' is out of range"},
        {"max_crop=0\n", "\\[net\\] max_crop: '0' is out of range"},
        {"min_crop=20\nmax_crop=10\n", "min_crop = 20 is more than max_crop = 10"},
        {"min_crop=20\n", "min_crop = 20 is more than max_crop = 16"},  // the default max is twice the width
    };
    for (const auto &c : cases)
        EXPECT_EXIT(parse("crop_refused.cfg", std::string(kImageNet) + c.keys + kLayer), ::testing::ExitedWithCode(1),
                    c.message)
            << c.keys;
}

// Crop sides of 1, and a network read by its inputs (width 0, so default sides of 0) without crop keys, load.
TEST(ReaderRefusals, UsableCropSidesLoad) {
    const std::string cfgs[] = {
        std::string(kImageNet) + "min_crop=1\nmax_crop=1\n" + kLayer,
        "[net]\ninputs=4\nbatch=2\n\n[connected]\noutput=2\nactivation=linear\n",
    };
    for (const std::string &cfg : cfgs) {
        network net = parse_quietly("crop_usable.cfg", cfg);
        EXPECT_EQ(net.n, 1) << cfg;
        free_network(net);
    }
}

TEST(ReaderRefusalsDeath, ContrastiveTemperatureAboveZero) {
    const char *temperatures[] = {"0", "-0.5", "nan"};
    for (const char *t : temperatures)
        EXPECT_EXIT(parse("contrastive_temperature.cfg",
                          "[net]\nwidth=1\nheight=1\nchannels=6\nbatch=4\n\n[contrastive]\nclasses=2\n"
                          "temperature=" + std::string(t) + "\n"),
                    ::testing::ExitedWithCode(1), "\\[contrastive\\] temperature: '.*' is (out of range: it must be|not) a number above 0")
            << t;
}

}  // namespace qxt_network_test_reader_refusals
}  // namespace
