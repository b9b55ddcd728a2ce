// The class map of get_network_boxes reaches a region head with a class tree: the caller's map decides, and the
// head's own cfg map (the one its truth ids were trained through) is used when the caller gives none.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/parser.h"
#include "quillax/detect.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_region_class_map {

// A 1 x 1 input feeding the head directly: one slot of two root classes a, b (one softmax group); objectness
// 20 (activated to 1), class values ln 4 and 0, so a = 0.8 and b = 0.2 after the group softmax.
network head_network(const char *cfg_name, bool with_cfg_map) {
    const std::string tree = qxtest::write_file("region_map_tree.txt", "a -1\nb -1\n");
    const std::string map = qxtest::write_file("region_map_swap.txt", "1\n0\n");
    std::string cfg = "[net]\nwidth=1\nheight=1\nchannels=7\nbatch=1\n\n[region]\nclasses=2\nnum=1\ntree=" + tree + "\n";
    if (with_cfg_map) cfg += "map=" + map + "\n";
    const std::string path = qxtest::write_file(cfg_name, cfg);
    ::testing::internal::CaptureStderr();
    network net = parse_network_cfg_custom(const_cast<char *>(path.c_str()), 1, 1);
    ::testing::internal::GetCapturedStderr();
    return net;
}

TEST(RegionClassMap, CallersMapOrTheHeadsOwn) {
    int swap[] = {1, 0}, identity[] = {0, 1};
    const struct {
        const char *name;
        bool cfg_map;
        int *caller_map;
        float want0, want1;
        int best;
    } cases[] = {
        {"no map: the tree's deepest class above one half", false, nullptr, .8f, 0.f, 0},
        {"the caller's map swaps the classes", false, swap, 0.f, .8f, 1},
        {"the head's map when the caller gives none", true, nullptr, 0.f, .8f, 1},
        {"the caller's map over the head's", true, identity, .8f, 0.f, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        network net = head_network("region_map.cfg", c.cfg_map);
        std::vector<float> input = {0, 0, 0, 0, 20, std::log(4.f), 0};
        network_predict(net, input.data());
        int num = 0;
        detection *dets = get_network_boxes(&net, 1, 1, .5f, .5f, c.caller_map, 1, &num, 0);
        ASSERT_EQ(num, 1);
        EXPECT_NEAR(dets[0].prob[0], c.want0, 1e-5);
        EXPECT_NEAR(dets[0].prob[1], c.want1, 1e-5);
        EXPECT_EQ(dets[0].best_class, c.best);
        free_detections(dets, num);
        free_network(net);
    }
}

}  // namespace qxt_network_test_region_class_map
}  // namespace
