// Section readers of the pooling, reshaping, dropout, normalization, softmax, cost, route, shortcut,
// scale_channels and sam layers: keys and defaults, resolved and range-checked layer references, and the
// configuration errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/option_list.h"
#include "network/parser.h"
#include "core/tree.h"
#include "test_layer_fixtures.h"
#include "core/utils.h"

namespace {
namespace qxt_network_test_parser_layers {

// An option list of key=value lines, released with the object.
struct Options {
    // Created by the member initializer, so the list already exists when the constructor body
    // appends the first line to it.
    list *l = make_list();
    Options(std::initializer_list<const char *> lines) {
        // The literals are read-only, so read_option is handed a writable copy of each line
        // instead.
        for (const char *line : lines) read_option(copy_string(line), l);
    }
    ~Options() {
        // The contents go first: they are reached through the list, which is gone once free_list
        // has run.
        free_list_contents_kvp(l);
        free_list(l);
    }
};

// Builds what a reader learns about the layer before it. The flat input count is always w * h * c,
// so a zero in one dimension also gives zero inputs. index is the position of the layer being
// read, from which negative references count back: at index 10, -1 means layer 9. net matters only
// to readers that look up other layers, so it defaults to an empty one. Members not set here stay
// zero.
size_params params_for(int w, int h, int c, int index, network net = network{}, int batch = 1) {
    size_params p{};
    p.batch = batch;
    p.w = w;
    p.h = h;
    p.c = c;
    p.inputs = w * h * c;
    p.index = index;
    p.train = 1;
    p.net = net;
    return p;
}

// Without a padding key the expected pad is size - 1: 2 gives 1, 1 gives 0, and the local average
// pool's 3 gives 2.
TEST(ParseMaxpool, StridesSizeAndPaddingDefaults) {
    {
        Options o{"size=2", "stride=2"};
        testing::internal::CaptureStderr();
        layer l = parse_maxpool(o.l, params_for(8, 8, 1, 1));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.stride_x, 2);
        EXPECT_EQ(l.stride_y, 2);
        EXPECT_EQ(l.pad, 1);
        // A key that is present must not be reported as defaulted.
        EXPECT_EQ(err.find("size: Using default"), std::string::npos);
        free_layer(l);
    }
    {
        Options o{};
        testing::internal::CaptureStderr();
        layer l = parse_maxpool(o.l, params_for(8, 8, 1, 1));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.stride_x, 1);
        EXPECT_EQ(l.size, 1);
        EXPECT_EQ(l.pad, 0);
        EXPECT_NE(err.find("stride: Using default '1'"), std::string::npos);
        EXPECT_NE(err.find("size: Using default '1'"), std::string::npos);
        free_layer(l);
    }
    {
        // stride_x overrides the common stride on its own axis only; stride_y still falls back to
        // stride.
        Options o{"stride=2", "stride_x=1"};
        layer l = parse_maxpool(o.l, params_for(8, 8, 1, 1));
        EXPECT_EQ(l.stride_x, 1);
        EXPECT_EQ(l.stride_y, 2);
        free_layer(l);
    }
    {
        // No stride is given, so it defaults to 1 and the output stays 8 x 8. The flag depends on
        // that: the death test below shows it refused once the output shrinks.
        Options o{"size=5", "maxpool_zero_nonmax=1"};
        layer l = parse_maxpool(o.l, params_for(8, 8, 1, 1));
        EXPECT_EQ(l.maxpool_zero_nonmax, 1);
        free_layer(l);
    }
    {
        Options o{"size=3", "stride=2"};
        layer l = parse_local_avgpool(o.l, params_for(8, 8, 1, 1));
        EXPECT_EQ(l.type, LAYER_LOCAL_AVGPOOL);
        EXPECT_EQ(l.avgpool, 1);
        EXPECT_EQ(l.pad, 2);
        free_layer(l);
    }
}

// EXPECT_EXIT runs the reader in a child process and matches its standard error against a regular
// expression, which is why the brackets in the messages are escaped. The child ends inside the
// reader, so no layer comes back to be freed, and the option lists in this process stay usable for
// the next statement.
TEST(ParseLayersDeath, ReadersRefuseInputsWithoutAnImage) {
    Options o{};
    // One zero dimension is enough to count as no image. The zero moves from w to h to c over the
    // first three calls, while the other two dimensions stay 1.
    EXPECT_EXIT(parse_maxpool(o.l, params_for(0, 1, 1, 1)), ::testing::ExitedWithCode(1),
                "Layer before \\[maxpool\\] layer must output image.");
    EXPECT_EXIT(parse_local_avgpool(o.l, params_for(1, 0, 1, 1)), ::testing::ExitedWithCode(1),
                "Layer before \\[local_avgpool\\] layer must output image.");
    EXPECT_EXIT(parse_avgpool(o.l, params_for(1, 1, 0, 1)), ::testing::ExitedWithCode(1),
                "Layer before avgpool layer must output image.");
    EXPECT_EXIT(parse_reorg(o.l, params_for(0, 1, 1, 1)), ::testing::ExitedWithCode(1),
                "Layer before reorg layer must output image.");
    EXPECT_EXIT(parse_crop(o.l, params_for(0, 1, 1, 1)), ::testing::ExitedWithCode(1),
                "Layer before crop layer must output image.");
    Options bad_stride{"stride=0"};
    EXPECT_EXIT(parse_maxpool(bad_stride.l, params_for(4, 4, 1, 1)), ::testing::ExitedWithCode(1),
                "stride: '0' is out of range");
    // padding=0 replaces the default of size - 1, which would have let the window fit. A window of
    // 9 over a bare 4 x 4 input has no position at all.
    Options too_big{"size=9", "padding=0"};
    EXPECT_EXIT(parse_maxpool(too_big.l, params_for(4, 4, 1, 1)), ::testing::ExitedWithCode(1), "size = 9");
    // Stride 2 takes the 4 x 4 input down to 2 x 2, so the output no longer has the input's size.
    Options zero_nonmax{"size=2", "stride=2", "maxpool_zero_nonmax=1"};
    EXPECT_EXIT(parse_maxpool(zero_nonmax.l, params_for(4, 4, 1, 1)), ::testing::ExitedWithCode(1),
                "maxpool_zero_nonmax = 1 needs an output of the input's size");
    Options bad_groups{"groups=0"};
    EXPECT_EXIT(parse_softmax(bad_groups.l, params_for(4, 1, 1, 1)), ::testing::ExitedWithCode(1),
                "groups: '0' is out of range");
    // The upper end is excluded. Dropout scales the kept values by 1 / (1 - probability), as the
    // 0.2 and 1.25 pair further down shows, and at 1 that would divide by zero.
    Options bad_p{"probability=1"};
    EXPECT_EXIT(parse_dropout(bad_p.l, params_for(4, 4, 1, 1)), ::testing::ExitedWithCode(1), "probability");
    // Zero is the refused value between two valid directions: a positive stride enlarges and a
    // negative one shrinks.
    Options bad_up{"stride=0"};
    EXPECT_EXIT(parse_upsample(bad_up.l, params_for(4, 4, 1, 1), network{}), ::testing::ExitedWithCode(1),
                "stride = 0");
}

TEST(ParseDropout, DropBlockSizes) {
    struct Case {
        std::vector<const char *> lines;
        int w, h;
        const char *message;
        // The sizes expected in the layer after clamping and defaults, not the ones written in the
        // options.
        int size_abs;
        float size_rel;
    };
    // An absolute size is clamped to the smaller side, so 9 on 5 x 8 becomes 5. With neither size
    // given, 7 is used. When both are given the absolute one wins and the relative one is reset to
    // 0; a relative size alone leaves the absolute one at 0.
    const Case cases[] = {
        {{"dropblock=1", "dropblock_size_abs=9"}, 5, 8, "dropblock_size_abs = 9 that is bigger than layer size 5 x 8", 5, 0},
        {{"dropblock=1"}, 9, 9, "dropblock_size_abs = 7 \n", 7, 0},
        {{"dropblock=1", "dropblock_size_rel=0.5", "dropblock_size_abs=3"}, 9, 9,
         "Both parameters are set, only the parameter will be used: dropblock_size_abs = 3", 3, 0},
        {{"dropblock=1", "dropblock_size_rel=0.5"}, 9, 9, "", 0, 0.5f},
        {{"dropblock=1", "dropblock_size_abs=3.7"}, 9, 9, "", 3, 0},  // read as a number, truncated
    };
    for (const Case &c : cases) {
        // The lines come from a vector, which the initializer-list constructor cannot take, so the
        // list starts empty and is filled by hand.
        Options o{};
        for (const char *line : c.lines) read_option(copy_string(line), o.l);
        // Dropout writes these messages to standard output, whereas the notices about defaults go
        // to standard error.
        testing::internal::CaptureStdout();
        layer l = parse_dropout(o.l, params_for(c.w, c.h, 2, 1));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(l.dropblock_size_abs, c.size_abs);
        // Exact comparison is sound because 0 and 0.5 have exact binary forms.
        EXPECT_EQ(l.dropblock_size_rel, c.size_rel);
        EXPECT_EQ(l.out_w, c.w);
        EXPECT_EQ(l.out_h, c.h);
        EXPECT_EQ(l.out_c, 2);
        // Dropout keeps the shape, so the input count is still w * h * 2, with the 2 being the
        // channels passed to params_for.
        EXPECT_EQ(l.inputs, c.w * c.h * 2);
        free_layer(l);
    }
}

TEST(ParseLayers, ReorgUpsampleCropNormalizationSoftmaxAndCostKeys) {
    {
        Options o{"stride=2"};
        testing::internal::CaptureStdout();
        layer l = parse_reorg_old(o.l, params_for(4, 4, 8, 1));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n reorg_old \n");
        EXPECT_EQ(l.type, LAYER_REORG_OLD);
        free_layer(l);
        // The same option list is read a second time, so both reorg readers are tested on
        // identical keys.
        layer r = parse_reorg(o.l, params_for(4, 4, 8, 1));
        EXPECT_EQ(r.type, LAYER_REORG);
        // Stride 2 folds each 2 x 2 block of positions into channels: 8 * 2 * 2 = 32.
        EXPECT_EQ(r.out_c, 32);
        free_layer(r);
    }
    {
        // A negative stride makes the layer shrink its input: 4 / 2 = 2 columns. The sign selects
        // the direction and the magnitude the factor.
        Options o{"stride=-2", "scale=0.25"};
        layer l = parse_upsample(o.l, params_for(4, 4, 2, 1), network{});
        EXPECT_EQ(l.out_w, 2);
        EXPECT_EQ(l.scale, 0.25f);
        free_layer(l);
    }
    {
        Options o{"crop_height=3", "crop_width=2", "noadjust=1", "shift=0.5"};
        layer l = parse_crop(o.l, params_for(4, 5, 3, 1));
        EXPECT_EQ(l.out_h, 3);
        EXPECT_EQ(l.out_w, 2);
        EXPECT_EQ(l.noadjust, 1);
        EXPECT_EQ(l.shift, 0.5f);
        free_layer(l);
    }
    {
        Options o{"size=3"};
        layer l = parse_normalization(o.l, params_for(2, 2, 4, 1));
        EXPECT_EQ(l.size, 3);
        // 0.0001 has no exact binary form, so this comparison allows a few units in the last
        // place.
        EXPECT_FLOAT_EQ(l.alpha, .0001f);
        EXPECT_FLOAT_EQ(l.beta, .75f);
        EXPECT_EQ(l.kappa, 1.f);
        free_layer(l);
    }
    {
        // spatial is read as a number and kept as an integer, so 0.7 ends up as 0. The input is 2
        // * 1 * 5 = 10 values, which two groups divide evenly.
        Options o{"spatial=0.7", "groups=2", "temperature=3"};
        testing::internal::CaptureStderr();
        layer l = parse_softmax(o.l, params_for(2, 1, 5, 1));
        const std::string err = testing::internal::GetCapturedStderr();
        // A missing tree file is normal for softmax, so nothing about the key may be printed.
        EXPECT_EQ(err.find("tree"), std::string::npos);
        EXPECT_EQ(l.spatial, 0);
        EXPECT_EQ(l.groups, 2);
        EXPECT_EQ(l.temperature, 3.f);
        EXPECT_EQ(l.softmax_tree, nullptr);
        // Softmax works on a flat run of values but must still pass on the channel count of its
        // image input.
        EXPECT_EQ(l.c, 5);
        free_layer(l);
    }
    {
        Options masked{"type=masked", "scale=2", "ratio=0.5"};
        layer l = parse_cost(masked.l, params_for(3, 1, 1, 1));
        EXPECT_EQ(l.cost_type, COST_MASKED);
        EXPECT_EQ(l.scale, 2.f);
        EXPECT_EQ(l.ratio, 0.5f);
        free_layer(l);
        // An unknown cost word is not a configuration error: the reader warns, falls back to
        // COST_SSE and returns a usable layer. The word l2 is such an unknown one.
        Options l2{"type=l2"};
        testing::internal::CaptureStderr();
        layer m = parse_cost(l2.l, params_for(3, 1, 1, 1));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't find cost type l2, going with SSE"),
                  std::string::npos);
        EXPECT_EQ(m.cost_type, COST_SSE);
        free_layer(m);
    }
}

TEST(ParseLayers, DefaultsOfEveryKeyAndTheLinesThatAnnounceThem) {
    struct Case {
        const char *what;
        // Wrapping each reader in a function hides their different signatures, such as the extra
        // network upsample takes, and lets a row choose an input shape its layer accepts.
        std::function<layer(list *)> parse;
        const char *announced;  // what the reader writes before the layer's own table line
        const char *after;      // what it writes after it
        std::function<void(const layer &)> check;
    };
    // The announced text lists the defaults in the order the reader looks the keys up, so swapping
    // two lookups in a reader breaks its row. Crop is the row with text on both sides of the table
    // line, because shift is looked up only after the layer has been made.
    const Case cases[] = {
        {"local_avgpool", [](list *o) { return parse_local_avgpool(o, params_for(6, 6, 2, 1)); },
         "stride: Using default '1'\nsize: Using default '1'\n", "",
         [](const layer &l) {
             EXPECT_EQ(l.type, LAYER_LOCAL_AVGPOOL);
             EXPECT_EQ(l.size, 1);
             EXPECT_EQ(l.pad, 0);
             EXPECT_EQ(l.out_w, 6);
         }},
        {"reorg3d", [](list *o) { return parse_reorg(o, params_for(4, 4, 8, 1)); }, "stride: Using default '1'\n", "",
         [](const layer &l) {
             EXPECT_EQ(l.stride, 1);
             EXPECT_EQ(l.reverse, 0);
             // Stride 1 folds nothing, so the channels stay at 8 * 1 * 1.
             EXPECT_EQ(l.out_c, 8);
         }},
        {"upsample", [](list *o) { return parse_upsample(o, params_for(4, 3, 2, 1), network{}); },
         "stride: Using default '2'\n", "",
         [](const layer &l) {
             // The default stride of 2 doubles both sides: 4 x 3 becomes 8 x 6.
             EXPECT_EQ(l.out_w, 8);
             EXPECT_EQ(l.out_h, 6);
             EXPECT_EQ(l.scale, 1.f);
         }},
        {"crop", [](list *o) { return parse_crop(o, params_for(4, 5, 3, 1)); },
         "crop_height: Using default '1'\ncrop_width: Using default '1'\nflip: Using default '0'\n"
         "angle: Using default '0.000000'\nsaturation: Using default '1.000000'\nexposure: Using default '1.000000'\n",
         "shift: Using default '0.000000'\n",
         [](const layer &l) {
             EXPECT_EQ(l.out_h, 1);
             EXPECT_EQ(l.out_w, 1);
             EXPECT_EQ(l.flip, 0);
             EXPECT_EQ(l.saturation, 1.f);
             EXPECT_EQ(l.exposure, 1.f);
             EXPECT_EQ(l.noadjust, 0);
             EXPECT_EQ(l.shift, 0.f);
         }},
        {"dropout", [](list *o) { return parse_dropout(o, params_for(4, 5, 3, 1)); },
         "probability: Using default '0.200000'\n", "",
         [](const layer &l) {
             EXPECT_FLOAT_EQ(l.probability, .2f);
             // 1 / (1 - 0.2) = 1.25, which keeps the expected sum unchanged when a fifth of the
             // values is dropped.
             EXPECT_FLOAT_EQ(l.scale, 1.25f);
             EXPECT_EQ(l.dropblock, 0);
         }},
        {"normalization", [](list *o) { return parse_normalization(o, params_for(2, 2, 4, 1)); },
         "alpha: Using default '0.000100'\nbeta: Using default '0.750000'\nkappa: Using default '1.000000'\n"
         "size: Using default '5'\n",
         "", [](const layer &l) { EXPECT_EQ(l.size, 5); }},
        {"softmax announces nothing", [](list *o) { return parse_softmax(o, params_for(2, 1, 5, 1)); }, "", "",
         [](const layer &l) {
             EXPECT_EQ(l.groups, 1);
             EXPECT_EQ(l.temperature, 1.f);
             EXPECT_EQ(l.spatial, 0);
             EXPECT_EQ(l.noloss, 0);
             // The width of the 2 x 1 x 5 input survives, so a later layer still sees an image.
             EXPECT_EQ(l.w, 2);
         }},
        {"cost", [](list *o) { return parse_cost(o, params_for(3, 1, 1, 1)); }, "type: Using default 'sse'\n", "",
         [](const layer &l) {
             EXPECT_EQ(l.cost_type, COST_SSE);
             EXPECT_EQ(l.scale, 1.f);
             EXPECT_EQ(l.ratio, 0.f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Options none{};
        testing::internal::CaptureStderr();
        // Standard output is captured only to keep the test log quiet; its text is thrown away
        // below.
        testing::internal::CaptureStdout();
        layer l = c.parse(none.l);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Compares just the start of the text, because the layer's own table line follows and is
        // not under test here.
        EXPECT_EQ(err.substr(0, std::string(c.announced).size()), c.announced) << err;
        const std::string after = c.after;
        // Compares the end of the text. The minimum keeps the start position from wrapping below
        // zero when less was printed than expected; substr would then throw instead of letting the
        // comparison fail.
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), after.size())), after) << err;
        // the quiet lookups announce nothing
        const auto announcements = [](const std::string &text) {
            int n = 0;
            // Restarting one character past the last match finds the next occurrence and
            // guarantees progress.
            for (std::size_t at = text.find("Using default"); at != std::string::npos;
                 at = text.find("Using default", at + 1))
                ++n;
            return n;
        };
        // The two comparisons above leave the middle unchecked. Comparing the totals catches an
        // extra notice there: crop must print exactly 6 + 1 = 7.
        EXPECT_EQ(announcements(err), announcements(std::string(c.announced) + after)) << err;
        c.check(l);
        free_layer(l);
    }
}

TEST(ParseLayers, LocalAvgpoolStrideSetsSizeAndPaddingAndSoftmaxReadsNoloss) {
    Options o{"stride=2"};
    layer l = parse_local_avgpool(o.l, params_for(6, 6, 2, 1));
    // With no size key the window takes the stride, so 2 gives size 2, padding 2 - 1 = 1 and an
    // output 6 / 2 = 3 wide.
    EXPECT_EQ(l.size, 2);
    EXPECT_EQ(l.pad, 1);
    EXPECT_EQ(l.out_w, 3);
    EXPECT_EQ(l.avgpool, 1);
    free_layer(l);
    Options quiet{"noloss=1"};
    layer s = parse_softmax(quiet.l, params_for(2, 1, 5, 1));
    EXPECT_EQ(s.noloss, 1);
    free_layer(s);
}

TEST(ParseSoftmax, TreeFileGroupsMustFitTheInputs) {
    const std::string path = testing::TempDir() + "h9_softmax.tree";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // A line holds a name and the position of its parent, with -1 for a top-level entry. Entries a
    // and b form the first group, and c, d and e, all children of entry 0, form the second.
    std::fputs("a -1\nb -1\nc 0\nd 0\ne 0\n", f);
    std::fclose(f);
    Options o{};
    // The path is known only at run time, so this line cannot go into the initializer. The joined
    // string lives until the end of the statement, long enough to be copied.
    read_option(copy_string(("tree=" + path).c_str()), o.l);
    layer l = parse_softmax(o.l, params_for(5, 1, 1, 1));
    ASSERT_NE(l.softmax_tree, nullptr);
    EXPECT_EQ(l.softmax_tree->group_count, 2);
    std::vector<float> x = qxt::random_values(5, 1);
    network_state s = qxt::host_state(x.data(), nullptr, 0);
    l.forward(l, s);
    // Softmax runs inside each group separately, so the five outputs form two sums of 1 instead of
    // one. The tolerance absorbs float rounding.
    EXPECT_NEAR(l.output[0] + l.output[1], 1.f, 1e-6f);
    EXPECT_NEAR(l.output[2] + l.output[3] + l.output[4], 1.f, 1e-6f);
    // The test releases the tree itself, while the layer holding the pointer to it is still there.
    free_tree(l.softmax_tree);
    free_layer(l);
    // The child process reads the tree file again, so the file may be removed only after this
    // check. Five entries cannot be matched to four inputs.
    EXPECT_EXIT(parse_softmax(o.l, params_for(4, 1, 1, 1)), ::testing::ExitedWithCode(1), "5 classes, more than the 4");
    std::remove(path.c_str());
}

TEST(ParseRoute, ResolvesPositionsAndShapes) {
    qxt::FakeNet fake;
    // Layer 6 alone has 256 channels, so the channel sum of a route reveals whether it picked that
    // layer.
    for (int i = 0; i < 10; ++i) fake.add(13, 13, i == 6 ? 256 : 512, 1, static_cast<unsigned>(i));
    const network net = fake.net();
    {
        // Negative entries count back from the route's own index 10: -1 is layer 9 and -4 is layer
        // 6. Their channels add up to 512 + 256 = 768, while width and height stay the same.
        Options o{"layers=-1,-4"};
        layer l = parse_route(o.l, params_for(13, 13, 512, 10, net));
        EXPECT_EQ(l.n, 2);
        EXPECT_EQ(l.input_layers[0], 9);
        EXPECT_EQ(l.input_layers[1], 6);
        EXPECT_EQ(l.out_c, 768);
        EXPECT_EQ(l.out_w, 13);
        EXPECT_EQ(l.outputs, 13 * 13 * 768);
        free_layer(l);
    }
    {
        // An entry of zero or more is an absolute position, not an offset from the route.
        Options o{"layers=2"};
        layer l = parse_route(o.l, params_for(13, 13, 512, 10, net));
        EXPECT_EQ(l.input_layers[0], 2);
        free_layer(l);
    }
    {
        // Layer 6 has 256 channels; split into two groups, the route passes on only the second
        // half, 128.
        Options o{"layers=6", "groups=2", "group_id=1"};
        testing::internal::CaptureStderr();
        layer l = parse_route(o.l, params_for(13, 13, 512, 10, net));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.out_c, 128);
        EXPECT_EQ(l.c, 128);
        EXPECT_EQ(l.outputs, 13 * 13 * 128);
        EXPECT_NE(err.find("1/2 ->   13 x  13 x 128"), std::string::npos) << err;
        free_layer(l);
    }
}

TEST(ParseRoute, TableLineSpacingFollowsTheNumberOfInputs) {
    qxt::FakeNet fake;
    for (int i = 0; i < 10; ++i) fake.add(13, 13, i == 6 ? 256 : 512, 1, static_cast<unsigned>(i));
    const network net = fake.net();
    struct Case {
        std::vector<const char *> lines;
        std::string line;
    };
    // The whole line is compared, blanks and tabs included. The padding after the layer numbers
    // depends on how many there are, and channel counts of four digits use up the blank in front:
    // 3 * 512 = 1536.
    const Case cases[] = {
        {{"layers=6", "groups=2", "group_id=1"}, "route  6 \t\t            " "           " "1/2" " ->   13 x  13 x 128 \n"},
        {{"layers=-1,-4"}, "route  9 6 \t            " "           " "   " " ->   13 x  13 x 768 \n"},
        {{"layers=-1,-2,-3"}, "route  9 8 7 \t            " "           " "   " " ->   13 x  13 x1536 \n"},
        {{"layers=-1,-2,-3,-4"}, "route  9 8 7 6 \t    " "           " "   " " ->   13 x  13 x1792 \n"},
    };
    for (const Case &c : cases) {
        Options o{};
        for (const char *line : c.lines) read_option(copy_string(line), o.l);
        testing::internal::CaptureStderr();
        layer l = parse_route(o.l, params_for(13, 13, 512, 10, net));
        // Equality over the whole output also proves that the route reader announces no defaults.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(l.stream, -1);
        EXPECT_EQ(l.wait_stream, -1);
        free_layer(l);
    }
}

TEST(ParseRouteDeath, RefusesMissingBadAndOutOfRangeReferences) {
    qxt::FakeNet fake;
    // Layers 0 and 2 share a 13 x 13 map and layer 1 does not, so 0,1 fails on the shape while 0,2
    // gets through to the group check.
    fake.add(13, 13, 256, 1, 1);
    fake.add(26, 26, 128, 1, 2);
    fake.add(13, 13, 3, 1, 3);
    const network net = fake.net();
    const size_params p = params_for(13, 13, 3, 3, net);
    struct Case {
        std::vector<const char *> lines;
        const char *message;
    };
    // The reading layer has index 3, so 3 names the layer itself and -4 points one before the
    // first. Layers 0 and 2 together have 256 + 3 = 259 channels, which two groups cannot divide.
    // Group numbers start at 0, so with two groups 2 is one too many.
    const Case cases[] = {
        {{}, "Route Layer must specify input layers"},
        {{"layers=3"}, "layers = 3 in layer 3"},
        {{"layers=-4"}, "layers = -4 in layer 3"},
        {{"layers=0,x"}, "layers: entry 2 of 2: 'x' is not an integer"},
        {{"layers=0,1"}, "width and height"},
        {{"layers=0", "groups=0"}, "groups: '0' is out of range"},
        {{"layers=0,2", "groups=2"}, "groups = 2 does not divide"},
        {{"layers=0", "groups=2", "group_id=2"}, "group_id = 2"},
    };
    for (const Case &c : cases) {
        Options o{};
        for (const char *line : c.lines) read_option(copy_string(line), o.l);
        EXPECT_EXIT(parse_route(o.l, p), ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(ParseShortcut, WeightKindsAndUnequalChannels) {
    qxt::FakeNet fake;
    // Layer 4 is the odd one out with 128 channels, which makes the shortcut below one between
    // unequal channel counts.
    for (int i = 0; i < 7; ++i) fake.add(52, 52, i == 4 ? 128 : 64, 1, static_cast<unsigned>(i));
    const network net = fake.net();
    const size_params p = params_for(52, 52, 64, 7, net);
    {
        Options o{"from=-3", "weights_type=per_channel"};
        testing::internal::CaptureStderr();
        layer l = parse_shortcut(o.l, p, net);
        const std::string err = testing::internal::GetCapturedStderr();
        // index holds the resolved source, 7 - 3 = 4, and not the shortcut's own position.
        EXPECT_EQ(l.index, 4);
        EXPECT_EQ(l.weights_type, WEIGHTS_PER_CHANNEL);
        EXPECT_EQ(l.weights_normalization, NORMALIZATION_NONE);
        // One set of weights for the direct input and one for the source layer, each as long as
        // the 64 channels of the direct input; the source's 128 channels do not count.
        EXPECT_EQ(l.nweights, 2 * 64);
        EXPECT_NE(err.find(" (  52 x  52 x  64) + (  52 x  52 x 128) \n"), std::string::npos) << err;
        free_layer(l);
    }
    // The second column is the numeric value of the expected constant. avg_relu and relu are two
    // words for the same one.
    const char *norms[][2] = {{"avg_relu", "1"}, {"relu", "1"}, {"softmax", "2"}, {"none", "0"}};
    for (const auto &n : norms) {
        // Two sources are named here. n counts only those, while the weights also cover the direct
        // input: 2 + 1 = 3.
        Options o{"from=-1,0", "weights_type=per_feature"};
        read_option(copy_string((std::string("weights_normalization=") + n[0]).c_str()), o.l);
        layer l = parse_shortcut(o.l, p, net);
        EXPECT_EQ(l.weights_normalization, std::atoi(n[1]));
        EXPECT_EQ(l.n, 2);
        EXPECT_EQ(l.nweights, 3);
        free_layer(l);
    }
}

TEST(ParseShortcut, DefaultsAndTheWeightKindWords) {
    qxt::FakeNet fake;
    for (int i = 0; i < 3; ++i) fake.add(4, 4, 2, 1, static_cast<unsigned>(i));
    const network net = fake.net();
    const size_params p = params_for(4, 4, 2, 3, net);
    {
        Options o{"from=-2"};
        testing::internal::CaptureStderr();
        layer l = parse_shortcut(o.l, p, net);
        const std::string err = testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(err.rfind("activation: Using default 'linear'\n", 0), 0u) << err;
        EXPECT_EQ(err.find("weights_"), std::string::npos) << err;  // both weight keys are quiet
        EXPECT_EQ(l.activation, LINEAR);
        EXPECT_EQ(l.weights_type, WEIGHTS_NONE);
        EXPECT_EQ(l.weights_normalization, NORMALIZATION_NONE);
        EXPECT_EQ(l.nweights, 0);
        // From index 3, -2 resolves to layer 1.
        EXPECT_EQ(l.index, 1);
        free_layer(l);
    }
    // per_layer and per_feature select the same kind; per_channel is a kind of its own.
    const char *kinds[][2] = {{"per_layer", "1"}, {"per_feature", "1"}, {"per_channel", "2"}, {"none", "0"}};
    for (const auto &k : kinds) {
        Options o{"from=0"};
        read_option(copy_string((std::string("weights_type=") + k[0]).c_str()), o.l);
        layer l = parse_shortcut(o.l, p, net);
        EXPECT_EQ(l.weights_type, std::atoi(k[1])) << k[0];
        free_layer(l);
    }
}

TEST(ParseShortcutDeath, RefusesBadKeysAndShapes) {
    qxt::FakeNet fake;
    // The shortcut reads an 8 x 8 input. Layer 0 matches it and layer 1, at 4 x 4, does not, so
    // rows that test a bad word use from=0 to keep the shape from failing first.
    fake.add(8, 8, 4, 1, 1);
    fake.add(4, 4, 4, 1, 2);
    const network net = fake.net();
    const size_params p = params_for(8, 8, 4, 2, net);
    struct Case {
        std::vector<const char *> lines;
        const char *message;
    };
    // From index 2, -1 is the 4 x 4 layer, and 2 would be the shortcut itself.
    const Case cases[] = {
        {{"from=0", "weights_normalization=max"}, "Incorrect weights_normalization = max"},
        {{"from=0", "weights_type=per_pixel"}, "Incorrect weights_type = per_pixel"},
        {{}, "Route Layer must specify input layers: from = ..."},
        {{"from=-1"}, "from layer 1 is 4 x 4"},
        {{"from=2"}, "from = 2 in layer 2"},
    };
    for (const Case &c : cases) {
        Options o{};
        for (const char *line : c.lines) read_option(copy_string(line), o.l);
        EXPECT_EXIT(parse_shortcut(o.l, p, net), ::testing::ExitedWithCode(1), c.message);
    }
}

TEST(ParseScaleChannelsAndSam, ReferencesAndActivations) {
    qxt::FakeNet fake;
    // Layer 0 is the feature map and layer 1 holds one value per channel, the pair that
    // scale_channels combines.
    fake.add(6, 6, 8, 1, 1);
    fake.add(1, 1, 8, 1, 2);
    const network net = fake.net();
    {
        // The direct input is the 1 x 1 x 8 layer and -2 resolves to layer 0. The output takes the
        // size of the referenced map, 6 * 6 * 8 = 288, not that of the direct input.
        Options o{"from=-2"};
        testing::internal::CaptureStderr();
        layer l = parse_scale_channels(o.l, params_for(1, 1, 8, 2, net), net);
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("Using default"), std::string::npos);
        EXPECT_EQ(l.index, 0);
        EXPECT_EQ(l.scale_wh, 0);
        EXPECT_EQ(l.activation, LINEAR);
        EXPECT_EQ(l.outputs, 6 * 6 * 8);
        free_layer(l);
    }
    {
        Options o{"from=0", "activation=mish"};
        layer l = parse_sam(o.l, params_for(6, 6, 8, 2, net), net);
        EXPECT_EQ(l.activation, MISH);
        // The slope of mish depends on the value before activation, so the layer has to keep that
        // value. The test stops here if the buffer is absent, before the gradient check runs the
        // layer.
        ASSERT_NE(l.activation_input, nullptr);
        // One value for each of the 6 * 6 * 8 = 288 inputs.
        std::vector<float> x = qxt::random_values(288, 3);
        qxt::expect_input_gradient_matches(l, x, net);
        free_layer(l);
    }
    Options none{};
    EXPECT_EXIT(parse_scale_channels(none.l, params_for(1, 1, 8, 2, net), net), ::testing::ExitedWithCode(1),
                "must specify its input layer: from");
    EXPECT_EXIT(parse_sam(none.l, params_for(6, 6, 8, 2, net), net), ::testing::ExitedWithCode(1),
                "must specify its input layer: from");
    // Only layers 0 and 1 come before index 2, so 5 points ahead of the layer being read.
    Options ahead{"from=5"};
    EXPECT_EXIT(parse_sam(ahead.l, params_for(6, 6, 8, 2, net), net), ::testing::ExitedWithCode(1),
                "from = 5 in layer 2");
    // Both entries are valid positions, so it is their number that gets refused: sam takes a
    // single source, unlike shortcut.
    Options two{"from=0,1"};
    EXPECT_EXIT(parse_sam(two.l, params_for(6, 6, 8, 2, net), net), ::testing::ExitedWithCode(1), "exactly one");
}

}  // namespace qxt_network_test_parser_layers
}  // namespace
