// Section readers of the convolution family: key handling, the layer references of share_index, and the
// configuration errors for values no sound layer can be built from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "layers/convolutional/convolutional_layer.h"
#include "network/parser.h"
#include "test_conv_util.h"

namespace {
namespace qxt_network_test_parser_conv {

using namespace convtest;
using ::testing::ExitedWithCode;

// A builder's view: `count` layer slots of which the first `index` are built, the reader building `index`.
struct Builder {
    // params.net.layers points into this vector, so it must keep its size, and a Builder must not
    // be copied: the copy would point at the old slots and free the same arrays again.
    std::vector<layer> layers;
    size_params params{};
    // The arguments run height, width, channels. inputs must agree with them, as the connected
    // reader takes its input count from there: 3, 4, 5 gives 60.
    Builder(int h, int w, int c, int index = 0, int count = 16) : layers(count) {
        params.batch = 2;
        params.h = h;
        params.w = w;
        params.c = c;
        params.inputs = h * w * c;
        params.index = index;
        params.time_steps = 1;
        params.train = 1;
        params.net.n = count;
        params.net.layers = layers.data();
        params.net.batch = 2;
    }
    ~Builder() {
        // Runs over every slot, including those never filled, which are still zeroed. A layer
        // belongs to the Builder only once it is stored in a slot; other layers need an
        // OwnedLayer.
        for (layer &l : layers) free_layer_arrays(l);
    }
};

// Hides the reader's messages and hands the new layer's arrays to the caller. Tests that check the
// text call parse_convolutional themselves.
layer read_conv(Options &o, Builder &b) {
    CaptureStderr();
    CaptureStdout();
    layer l = parse_convolutional(o.options, b.params);
    GetCapturedStdout();
    GetCapturedStderr();
    return l;
}

TEST(ParseConvolutional, KeysAndDefaults) {
    // stride_x and stride_y each win over stride, and whichever is missing falls back to it:
    // stride_y=2 with stride=3 gives 3 across and 2 down. The other rows show values that override
    // or drop a key: size=1 resets dilation to 1, pad=1 means size / 2 and ignores padding=5,
    // cbn=1 stores 2 despite batch_normalize=0, and assisted_excitation is cut to an integer, so
    // 0.9 turns it off and 2.7 becomes 2.
    struct Case {
        // The strings of a braced list live as long as the cases array it initializes; copying the
        // initializer_list elsewhere would not keep them alive.
        std::initializer_list<const char *> keys;
        int stride_x, stride_y, dilation, pad, batch_normalize, assisted_excitation;
    } cases[] = {
        {{"filters=4", "size=3", "stride=2"}, 2, 2, 1, 0, 0, 0},
        {{"filters=4", "size=3", "stride_x=2", "stride_y=1", "stride=3"}, 2, 1, 1, 0, 0, 0},
        {{"filters=4", "size=3", "stride_y=2", "stride=3"}, 3, 2, 1, 0, 0, 0},
        {{"filters=4", "size=1", "dilation=2"}, 1, 1, 1, 0, 0, 0},
        {{"filters=4", "size=3", "pad=1", "padding=5"}, 1, 1, 1, 1, 0, 0},
        {{"filters=4", "size=5", "pad=0", "padding=1"}, 1, 1, 1, 1, 0, 0},
        {{"filters=4", "size=3", "cbn=1", "batch_normalize=0"}, 1, 1, 1, 0, 2, 0},
        {{"filters=4", "size=3", "assisted_excitation=0.9"}, 1, 1, 1, 0, 0, 0},
        {{"filters=4", "size=3", "assisted_excitation=2.7"}, 1, 1, 1, 0, 0, 2},
    };
    for (const Case &c : cases) {
        Builder b(8, 8, 4);
        Options o(c.keys);
        OwnedLayer l(read_conv(o, b));
        EXPECT_EQ(l->stride_x, c.stride_x);
        EXPECT_EQ(l->stride_y, c.stride_y);
        EXPECT_EQ(l->dilation, c.dilation);
        EXPECT_EQ(l->pad, c.pad);
        EXPECT_EQ(l->batch_normalize, c.batch_normalize);
        EXPECT_EQ(l->assisted_excitation, c.assisted_excitation);
        EXPECT_EQ(l->n, 4);
        EXPECT_EQ(l->batch, 2);
        EXPECT_EQ(l->train, 1);
    }
}

// Looking up a missing key prints its default, so the text on stderr shows whether stride was
// consulted. With both stride_x and stride_y given it is not needed and must not be mentioned.
TEST(ParseConvolutional, AnnouncesStrideOnlyWhenItIsUsed) {
    Builder b(8, 8, 4);
    Options used({"filters=4", "size=3"});
    CaptureStderr();
    OwnedLayer l1(parse_convolutional(used.options, b.params));
    const std::string announced = GetCapturedStderr();
    EXPECT_NE(announced.find("stride"), std::string::npos) << announced;
    Options quiet({"filters=4", "size=3", "stride_x=1", "stride_y=2", "activation=leaky"});
    CaptureStderr();
    OwnedLayer l2(parse_convolutional(quiet.options, b.params));
    const std::string silent = GetCapturedStderr();
    EXPECT_EQ(silent.find("stride"), std::string::npos) << silent;
}

TEST(ParseConvolutional, OptionalFieldsAndAdam) {
    Builder b(8, 8, 4);
    // These settings come from the network and not from the section's own keys. B1 and B2 differ
    // so that swapping them would show.
    b.params.net.adam = 1;
    b.params.net.B1 = 0.8f;
    b.params.net.B2 = 0.7f;
    b.params.net.eps = 0.01f;
    Options o({"filters=2", "size=3", "flipped=1", "dot=0.5", "angle=30", "grad_centr=1", "reverse=1.5",
               "coordconv=1", "stream=2", "wait_stream=1", "activation=mish"});
    OwnedLayer l(read_conv(o, b));
    EXPECT_EQ(l->flipped, 1);
    EXPECT_FLOAT_EQ(l->dot, 0.5f);
    EXPECT_FLOAT_EQ(l->angle, 30);
    EXPECT_EQ(l->grad_centr, 1);
    EXPECT_FLOAT_EQ(l->reverse, 1.5f);
    EXPECT_EQ(l->coordconv, 1);
    EXPECT_EQ(l->stream, 2);
    EXPECT_EQ(l->wait_stream, 1);
    EXPECT_EQ(l->activation, MISH);
    EXPECT_EQ(l->adam, 1);
    EXPECT_FLOAT_EQ(l->B1, 0.8f);
    EXPECT_FLOAT_EQ(l->B2, 0.7f);
    EXPECT_FLOAT_EQ(l->eps, 0.01f);
}

TEST(ParseConvolutional, ShareIndexResolvesToAnEarlierLayer) {
    // A negative share_index counts back from the layer being read, so -2 at index 10 means slot
    // 8. Zero or more is an absolute slot.
    struct Case {
        const char *key;
        int owner;
    } cases[] = {{"share_index=-2", 8}, {"share_index=0", 0}};
    for (const Case &c : cases) {
        Builder b(6, 6, 3, 10);
        Options first({"filters=4", "size=3", "pad=1", "batch_normalize=1"});
        // The owner has to be in its slot before the sharing layer is read, because the reader
        // looks it up there and takes over its array pointers.
        b.layers[c.owner] = read_conv(first, b);
        Options o({"filters=4", "size=3", "pad=1", "batch_normalize=1", c.key});
        // Declared after b, so the sharing layer is released while the owner of the arrays still
        // exists.
        OwnedLayer l(read_conv(o, b));
        EXPECT_EQ(l->share_layer, &b.layers[c.owner]) << c.key;
        EXPECT_EQ(l->weights, b.layers[c.owner].weights);
        EXPECT_EQ(l->rolling_variance, b.layers[c.owner].rolling_variance);
    }
    Builder b(6, 6, 3, 10);
    Options o({"filters=4", "size=3"});
    OwnedLayer l(read_conv(o, b));
    // Slot 0 is a valid owner, so a missing key must not be treated as share_index=0.
    EXPECT_EQ(l->share_layer, nullptr);
}

// Reads one section as layer 3 of a network in which slot 1 alone is built. It never returns, so
// call it only inside a death test.
void read_conv_or_die(std::initializer_list<const char *> keys, int h = 8, int w = 8, int c = 4) {
    Builder b(h, w, c, 3);
    Options first({"filters=4", "size=3"});
    // The earlier layer always gets a sound 8 x 8 x 4 input. Otherwise a bad shape under test,
    // such as h = 0, would already fail here and the test would pass for the wrong reason.
    b.params.h = b.params.w = 8;
    b.params.c = 4;
    b.layers[1] = parse_convolutional(first.options, b.params);
    b.params.h = h;
    b.params.w = w;
    b.params.c = c;
    Options o(keys);
    parse_convolutional(o.options, b.params);
    // Reached when the keys were accepted. Code 0 then fails a test that expects 1.
    exit(0);
}

TEST(ParseConvolutionalDeath, RefusesValuesNoLayerCanBeBuiltFrom) {
    // With stride_y=0 the reader falls back to stride, so the error names stride=-1. The
    // share_index cases start from index 3: -4 gives -1, 0 is an empty slot, while 1 and -2 both
    // lead to the built layer, which has 4 filters of size 3.
    struct Case {
        std::initializer_list<const char *> keys;
        // A regular expression searched for in the child's stderr, so the name of the key is
        // enough.
        const char *message;
    } cases[] = {
        {{"filters=0", "size=3"}, "filters"},
        {{"filters=4", "size=0"}, "size"},
        {{"filters=4", "size=3", "stride=0"}, "stride: '0' is out of range"},
        {{"filters=4", "size=3", "stride_x=2", "stride=-1", "stride_y=0"}, "stride: '-1' is out of range"},
        {{"filters=4", "size=3", "dilation=0"}, "dilation"},
        {{"filters=4", "size=3", "padding=-1"}, "padding"},
        {{"filters=4", "size=3", "groups=3"}, "groups"},     // 3 does not divide c = 4
        {{"filters=6", "size=3", "groups=4"}, "groups"},     // 4 divides c but not n = 6
        {{"filters=4", "size=11"}, "size"},                  // does not fit 8×8
        {{"filters=4", "size=3", "share_index=5"}, "share_index"},   // not built yet
        {{"filters=4", "size=3", "share_index=-4"}, "share_index"},  // before layer 0
        {{"filters=4", "size=3", "share_index=0"}, "share_index"},   // an empty slot, not convolutional
        {{"filters=8", "size=3", "share_index=1"}, "share_index"},   // other filter count
        {{"filters=4", "size=1", "share_index=-2"}, "share_index"},  // other size
    };
    for (const Case &c : cases)
        EXPECT_EXIT(read_conv_or_die(c.keys), ExitedWithCode(1), c.message);
}

// The deformation messages go to standard output; the death test reads standard error.
void read_conv_or_die_on_stderr(std::initializer_list<const char *> keys) {
    // Text still buffered has to go to the old stdout before the descriptor is switched, or it
    // would end up in the stderr being matched.
    fflush(stdout);
    // Redirects the whole process for good, which is harmless only because it happens in the death
    // test's child.
    dup2(2, 1);
    read_conv_or_die(keys);
}

TEST(ParseConvolutionalDeath, DeformationKeysAndInputShape) {
    // The brackets are escaped because the expected message is a regular expression.
    EXPECT_EXIT(read_conv_or_die_on_stderr({"filters=4", "size=3", "sway=1", "rotate=1"}), ExitedWithCode(1),
                " Error: should be used only 1 param: sway=1, rotate=1 or stretch=1 in the \\[convolutional\\] "
                "layer \n");
    EXPECT_EXIT(read_conv_or_die_on_stderr({"filters=4", "size=1", "stretch=1"}), ExitedWithCode(1),
                " Error: params \\(sway=1, rotate=1 or stretch=1\\) should be used only with size >=3 in the "
                "\\[convolutional\\] layer \n");
    EXPECT_EXIT(read_conv_or_die({"filters=4", "size=1"}, 0, 8, 4), ExitedWithCode(1),
                "Layer before convolutional layer must output image.");
    // The transforms fill kernels in whole stages: 4 x 4 / 1 = 16 kernels make two stages of 8, 3 x 4 = 12 do not.
    EXPECT_EXIT(read_conv_or_die({"filters=3", "size=3", "stretch_sway=1"}), ExitedWithCode(1),
                "stretch_sway needs .* a multiple of 8 \\(here 12\\)");
    // The accepted counterpart. Its code 0 already comes from the end of read_conv_or_die, so the
    // exit after the comma is not reached.
    EXPECT_EXIT((read_conv_or_die({"filters=4", "size=3", "stretch_sway=1"}), std::exit(0)), ExitedWithCode(0), "");
}

TEST(ParseLocal, SizesAndRefusals) {
    // Here pad is a switch: at stride 1 it keeps the side, so 7 stays 7 even with size=5. Without
    // it the side shrinks to 5 - 3 + 1 = 3.
    struct Case {
        std::initializer_list<const char *> keys;
        int hw, out;
    } cases[] = {
        {{"filters=2", "size=3"}, 5, 3},
        {{"filters=2", "size=3", "pad=1"}, 5, 5},
        {{"filters=2", "size=5", "pad=1"}, 7, 7},  // 49 locations
    };
    for (const Case &c : cases) {
        Builder b(c.hw, c.hw, 2);
        Options o(c.keys);
        CaptureStderr();
        layer built = parse_local(o.options, b.params);
        GetCapturedStderr();
        OwnedLayer l(built);
        EXPECT_EQ(l->out_h * l->out_w, c.out * c.out);
        EXPECT_EQ(l->type, LAYER_LOCAL);
    }
    // Unlike the convolution cases, this needs no earlier layer. The final exit(0) marks keys that
    // were accepted.
    auto die = [](std::initializer_list<const char *> keys, int hw) {
        Builder b(hw, hw, 2);
        Options o(keys);
        parse_local(o.options, b.params);
        exit(0);
    };
    // pad is refused with size 1, with an even size, and when it is neither 0 nor 1.
    EXPECT_EXIT(die({"filters=2", "size=1", "pad=1"}, 5), ExitedWithCode(1), "pad");
    EXPECT_EXIT(die({"filters=2", "size=2", "pad=1"}, 5), ExitedWithCode(1), "pad");
    EXPECT_EXIT(die({"filters=2", "size=3", "pad=2"}, 5), ExitedWithCode(1), "pad");
    EXPECT_EXIT(die({"filters=0", "size=3"}, 5), ExitedWithCode(1), "filters");
    EXPECT_EXIT(die({"filters=2", "size=3", "stride=0"}, 5), ExitedWithCode(1), "stride");
    EXPECT_EXIT(die({"filters=2", "size=7"}, 5), ExitedWithCode(1), "size");
    // No exit(0) is needed in this block: running off its end also fails EXPECT_EXIT.
    EXPECT_EXIT(
        {
            Builder b(0, 5, 2);
            Options o({"filters=2"});
            parse_local(o.options, b.params);
        },
        ExitedWithCode(1), "Layer before local layer must output image.");
}

TEST(ParseOtherKinds, ShapesAndTraining) {
    {
        Builder b(13, 13, 256);
        Options o({"activation=leaky"});
        CaptureStderr();
        OwnedLayer l(parse_activation(o.options, b.params));
        GetCapturedStderr();
        EXPECT_EQ(l->out_w, 13);
        EXPECT_EQ(l->out_h, 13);
        EXPECT_EQ(l->out_c, 256);
        EXPECT_EQ(l->outputs, 13 * 13 * 256);
        EXPECT_EQ(l->activation, LEAKY);
    }
    {
        Builder b(3, 4, 5);
        b.params.train = 0;  // a frozen part of the network
        Options o({});
        CaptureStderr();
        OwnedLayer l(parse_batchnorm(o.options, b.params));
        // The message puts the width first, so h = 3 and w = 4 print as 4 x 3.
        EXPECT_EQ(GetCapturedStderr(), "Batch Normalization Layer: 4 x 3 x 5 image\n");
        EXPECT_EQ(l->train, 0);
        EXPECT_EQ(l->outputs, 60);
    }
    {
        Builder b(3, 4, 5);
        Options o({"output=7", "activation=relu", "batch_normalize=1"});
        CaptureStderr();
        OwnedLayer l(parse_connected(o.options, b.params));
        GetCapturedStderr();
        // The connected layer flattens the image: 3 * 4 * 5 = 60 inputs.
        EXPECT_EQ(l->inputs, 60);
        EXPECT_EQ(l->outputs, 7);
        EXPECT_EQ(l->batch_normalize, 1);
    }
    {
        Builder b(3, 4, 5, 6);
        // std=0 makes each weight exactly the mean. Checking the last of the 16 * 2 = 32 values
        // shows that the fill covers both atoms.
        Options o({"filters=16", "atoms=2", "mean=1", "std=0"});
        CaptureStderr();
        OwnedLayer l(parse_implicit(o.options, b.params, b.params.net));
        GetCapturedStderr();
        EXPECT_EQ(l->outputs, 32);
        EXPECT_EQ(l->index, 6);
        EXPECT_FLOAT_EQ(l->weights[31], 1.f);
    }
}

TEST(ParseOtherKinds, LayersWithoutATrainingArgumentTakeTheBuildersFlag) {
    // The passes clear a gradient and update weights only for layers whose train flag is set.
    for (int train : {0, 1}) {
        Builder b(5, 5, 2);
        b.params.train = train;
        Options conn({"output=3"}), local({"filters=2", "size=3"}), act({}), imp({"filters=4"});
        CaptureStderr();
        OwnedLayer c(parse_connected(conn.options, b.params));
        OwnedLayer l(parse_local(local.options, b.params));
        OwnedLayer a(parse_activation(act.options, b.params));
        OwnedLayer i(parse_implicit(imp.options, b.params, b.params.net));
        GetCapturedStderr();
        EXPECT_EQ(c->train, train);
        EXPECT_EQ(l->train, train);
        EXPECT_EQ(a->train, train);
        EXPECT_EQ(i->train, train);
    }
}

TEST(ParseOtherKindsDeath, RefusesEmptyLayers) {
    // Each call sets a single key to zero and leaves the others at their defaults, so the error
    // can be traced to the key named.
    auto implicit = [](std::initializer_list<const char *> keys) {
        Builder b(3, 4, 5);
        Options o(keys);
        parse_implicit(o.options, b.params, b.params.net);
        exit(0);
    };
    EXPECT_EXIT(implicit({"filters=0"}), ExitedWithCode(1), "filters");
    EXPECT_EXIT(implicit({"atoms=0"}), ExitedWithCode(1), "atoms");
    EXPECT_EXIT(
        {
            Builder b(3, 4, 5);
            Options o({"output=0"});
            parse_connected(o.options, b.params);
        },
        ExitedWithCode(1), "output");
}

}  // namespace qxt_network_test_parser_conv
}  // namespace
