// The [region], [detection] and [Gaussian_vorn] section readers: geometry, keys and the inputs they refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/option_list.h"
#include "core/utils.h"
#include "network/parser.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_region_detection_parser {

// Builds cfg sections in memory, runs the real section readers on them and checks either the layer
// that comes back or the message and exit code of a refusal. Key lines become an option list, a
// size record stands in for the previous layer's output, and one template helper passes both to
// the reader and frees the list. Accepted sections are checked in the test process. Refused ones
// run in death tests, where the reader must end the process with code 1 before the helper returns.
list *options(const std::vector<std::string> &lines) {
    list *l = make_list();
    for (const auto &line : lines) read_option(copy_string(line.c_str()), l);
    return l;
}

// The input count is derived from the three sides, so a test can break the match between filters
// and section keys by changing one number: grid(13, 13, 125) gives 21125 inputs.
size_params grid(int w, int h, int filters) {
    size_params p{};
    p.batch = 1;
    p.w = w;
    p.h = h;
    p.c = filters;
    p.inputs = w * h * filters;
    p.index = 1;
    return p;
}

// Leaves w, h and c at 0, for a reader that is checked against the total input count alone.
size_params flat(int inputs) {
    size_params p{};
    p.batch = 1;
    p.inputs = inputs;
    p.index = 1;
    return p;
}

// The reader's table lines are kept out of the test output, except inside a death test, which captures them.
template <layer (*parse)(list *, size_params)>
layer read(const std::vector<std::string> &lines, size_params p, bool quiet = true) {
    // The reader is a template argument, so one helper serves all three section kinds.
    list *o = options(lines);
    if (quiet) ::testing::internal::CaptureStderr();
    layer l = parse(o, p);
    if (quiet) ::testing::internal::GetCapturedStderr();
    // The entries go first, since they are reached through the list. The tests look at the layer
    // after this point, so nothing they check may still point into the options.
    free_list_contents_kvp(o);
    free_list(o);
    return l;
}

TEST(RegionParser, KeysAndAnchors) {
    // 125 filters fit the keys: 5 anchors times (20 classes + 4 coordinates + 1 objectness).
    // Eleven anchor values are given for the ten that are used.
    layer l = read<parse_region>({"classes=20", "num=5",
                                  "anchors=1.08,1.19,3.42,4.41,6.63,11.38,9.42,5.11,16.62,10.52,9",
                                  "softmax=1", "rescore=1", "classfix=-1", "bias_match=1", "object_scale=5",
                                  "noobject_scale=.5"},
                                 grid(13, 13, 125));
    EXPECT_EQ(l.type, LAYER_REGION);
    EXPECT_EQ(l.n, 5);
    EXPECT_EQ(l.outputs, 13 * 13 * 125);
    EXPECT_FLOAT_EQ(l.biases[0], 1.08f);
    EXPECT_FLOAT_EQ(l.biases[9], 10.52f);  // at most 2*num values taken
    EXPECT_EQ(l.softmax, 1);
    EXPECT_EQ(l.rescore, 1);
    EXPECT_EQ(l.classfix, -1);
    EXPECT_EQ(l.bias_match, 1);
    EXPECT_FLOAT_EQ(l.object_scale, 5);
    EXPECT_FLOAT_EQ(l.noobject_scale, .5f);
    // Neither thresh nor max is among the keys above, so these two checks pin the reader's
    // defaults.
    EXPECT_FLOAT_EQ(l.thresh, .5f);
    EXPECT_EQ(l.max_boxes, 200);
    free_layer(l);
}

TEST(RegionParser, TreeAndMap) {
    // a and b are roots and form one group; c, a child of a, forms the second, hence the group
    // count of 2.
    std::string tree = qxtest::write_file("parser_region_tree.txt", "a -1\nb -1\nc 0\n");
    // The fourth line is surplus for three classes: its 7 would be no valid class id, yet the
    // section must still load.
    std::string map = qxtest::write_file("parser_region_map.txt", "2\n0\n1\n7\n");
    layer l = read<parse_region>({"classes=3", "num=1", "tree=" + tree, "map=" + map}, grid(2, 2, 8));
    ASSERT_NE(l.softmax_tree, nullptr);
    EXPECT_EQ(l.softmax_tree->group_count, 2);
    ASSERT_NE(l.map, nullptr);
    EXPECT_EQ(l.map[0], 2);
    free_layer(l);  // the tree and the map with it
}

TEST(RegionParserDeath, RefusedSections) {
    std::string tree = qxtest::write_file("parser_region_tree_small.txt", "a -1\nb -1\n");
    std::string short_map = qxtest::write_file("parser_region_short_map.txt", "0\n1\n");
    std::string bad_map = qxtest::write_file("parser_region_bad_map.txt", "0\n3\n1\n");
    // A section that is wrongly accepted reaches exit(0), which fails the expected code of 1
    // instead of letting the child run on.
    auto run = [](std::vector<std::string> lines, size_params p) {
        // Death tests match standard error only, so standard output is pointed at it.
        dup2(2, 1);  // the size error goes to standard output
        read<parse_region>(lines, p, false);
        std::exit(0);
    };
    // One filter short of the 125 that 5 * (20 + 4 + 1) asks for.
    EXPECT_EXIT(run({"classes=20", "num=5"}, grid(13, 13, 124)), ::testing::ExitedWithCode(1),
                "Error: l.outputs == params.inputs \n"
                "filters= in the \\[convolutional\\]-layer doesn't correspond to classes= or num= in "
                "\\[region\\]-layer");
    // Filter counts mostly agree with the bad keys, so the size check can't refuse the section
    // first: coords=3 with two classes and one anchor needs 3 + 2 + 1 = 6. In the bad map, 3 is
    // just past the last id of three classes.
    const struct {
        std::vector<std::string> lines;
        int filters;
        const char *message;
    } rows[] = {
        {{"classes=2", "coords=3"}, 6, "coords: '3' is out of range"},
        {{"classes=2", "coords=5"}, 8, "coords: '5' is out of range"},
        {{"classes=2", "num=0"}, 7, "num: '0' is out of range"},
        {{"classes=0"}, 5, "classes: '0' is out of range"},
        {{"classes=3", "tree=" + tree}, 8, "has 2 nodes"},
        {{"classes=3", "map=" + short_map}, 8, "has 2 class ids"},
        {{"classes=3", "map=" + bad_map}, 8, "line 2 holds 3"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EXIT(run(row.lines, grid(2, 2, row.filters)), ::testing::ExitedWithCode(1), row.message);
    }
}

TEST(DetectionParser, GeometryAndKeys) {
    // 1470 inputs are 49 cells of 2 * (1 + 4) + 20 = 30 values. The truth has one box per cell
    // whatever num is, so 1 + 4 + 20 = 25 values.
    layer l = read<parse_detection>({"side=7", "num=2", "coords=4", "classes=20", "sqrt=1", "forced=1",
                                     "noobject_scale=.5", "softmax=1"},
                                    flat(1470));
    EXPECT_EQ(l.type, LAYER_DETECTION);
    EXPECT_EQ(l.outputs, 1470);
    EXPECT_EQ(l.truths, 49 * 25);
    EXPECT_EQ(l.sqrt, 1);
    EXPECT_EQ(l.forced, 1);
    EXPECT_FLOAT_EQ(l.noobject_scale, .5f);
    EXPECT_EQ(l.max_boxes, 200);
    free_layer(l);
}

TEST(DetectionParserDeath, RefusedSections) {
    // No redirection here, so these messages have to arrive on standard error.
    auto run = [](std::vector<std::string> lines, int inputs) {
        read<parse_detection>(lines, flat(inputs), false);
        std::exit(0);
    };
    // The first row is one input short. The others match their own keys, so the key itself must be
    // refused: with coords at 1, 4 cells of 1 * (1 + 1) + 1 values make 12.
    const struct {
        std::vector<std::string> lines;
        int inputs;
        const char *message;
    } rows[] = {
        {{"side=7", "num=2", "coords=4", "classes=20"}, 1469, "need 1470 inputs"},
        {{"side=2", "num=1", "classes=1"}, 12, "coords = 1"},  // the default coords
        {{"side=2", "num=0", "coords=4", "classes=1"}, 4, "num: '0' is out of range"},
        {{"side=0", "num=1", "coords=4", "classes=1"}, 0, "side: '0' is out of range"},
        {{"side=2", "num=1", "coords=4", "classes=0"}, 20, "classes: '0' is out of range"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EXIT(run(row.lines, row.inputs), ::testing::ExitedWithCode(1), row.message);
    }
}

TEST(GaussianVornParser, KeysAndCodes) {
    // Each anchor takes 80 classes + 8 box values + 1 objectness = 89 filters, so three need 267.
    // The last anchor carries trailing text, and 23 must still be read from it.
    layer l = read<parse_gaussian_vorn>({"classes=80", "num=3", "mask=0,1,2", "anchors=10,13,16,30,33,23#x",
                                         "nms_kind=cornersnms", "vorn_point=left_top", "uc_normalizer=.5",
                                         "iou_loss=giou", "scale_x_y=1.1"},
                                        grid(13, 13, 267));
    EXPECT_EQ(l.type, LAYER_GAUSSIAN_VORN);
    EXPECT_EQ(l.n, 3);
    EXPECT_EQ(l.total, 3);
    EXPECT_EQ(l.nms_kind, NMS_CORNERS);
    EXPECT_EQ(l.vorn_point, POINT_LEFT_TOP);
    EXPECT_FLOAT_EQ(l.uc_normalizer, .5f);
    EXPECT_EQ(l.iou_loss, GIOU);
    EXPECT_FLOAT_EQ(l.biases[5], 23);
    free_layer(l);
    // The last row is a name that matches neither corner, which falls back to the center.
    const struct {
        const char *point;
        int code;
    } points[] = {{"left_top", POINT_LEFT_TOP}, {"right_bottom", POINT_RIGHT_BOTTOM}, {"middle", POINT_CENTER}};
    for (const auto &p : points) {
        // One anchor and one class: 8 + 1 + 1 = 10 filters.
        layer g = read<parse_gaussian_vorn>({"classes=1", std::string("vorn_point=") + p.point}, grid(2, 2, 10));
        EXPECT_EQ(g.vorn_point, p.code) << p.point;
        free_layer(g);
    }
}

TEST(GaussianVornParserDeath, RefusedSections) {
    auto run = [](std::vector<std::string> lines, size_params p) {
        dup2(2, 1);
        read<parse_gaussian_vorn>(lines, p, false);
        std::exit(0);
    };
    // Filters follow the three masked anchors, not num=9: 3 * 89 = 267, and 266 is one short.
    EXPECT_EXIT(run({"classes=80", "num=9", "mask=0,1,2"}, grid(13, 13, 266)), ::testing::ExitedWithCode(1),
                "Error: l.outputs == params.inputs \n");
    // With num=3 the mask may hold 0 to 2, so 3 and -1 lie just outside either end. Two mask
    // entries of 10 filters give the 20 in the first row. The last row lists two counters for
    // three classes.
    const struct {
        std::vector<std::string> lines;
        int filters;
        const char *message;
    } rows[] = {
        {{"classes=1", "num=3", "mask=0,3"}, 20, "mask: entry 2 of 2: '3' is out of range"},
        {{"classes=1", "num=3", "mask=-1"}, 10, "mask: entry 1 of 1: '-1' is out of range"},
        {{"classes=1", "num=0"}, 10, "num: '0' is out of range"},
        {{"classes=0", "num=1"}, 9, "classes: '0' is out of range"},
        {{"classes=3", "counters_per_class=2,1"}, 12, "doesn't match with classes"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EXIT(run(row.lines, grid(2, 2, row.filters)), ::testing::ExitedWithCode(1), row.message);
    }
}

}  // namespace qxt_network_test_region_detection_parser
}  // namespace
