// The [vorn] section reader: geometry checks, keys and codes, anchors, class multipliers and embeddings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/list.h"
#include "core/option_list.h"
#include "network/parser.h"
#include "network/parser_heads.h"
#include "core/utils.h"
#include "test_network_util.h"

namespace {
namespace qxt_network_test_vorn_parser {

// An option list of heap lines, as the cfg reader builds it.
list *options(const std::vector<std::string> &lines) {
    list *l = make_list();
    // Each line is duplicated because the strings in `lines` can die with the caller's expression,
    // while the list stays in use until release().
    for (const auto &line : lines) read_option(copy_string(line.c_str()), l);
    return l;
}

void release(list *l) {
    // The contents go first: they are reached through the list's nodes, which free_list then gives
    // up.
    free_list_contents_kvp(l);
    free_list(l);
}

size_params grid(int w, int h, int filters) {
    // Value-initialization zeroes every field not set below, including the embedded network, so a
    // test whose section refers to other layers has to fill p.net itself.
    size_params p{};
    p.batch = 1;
    p.w = w;
    p.h = h;
    p.c = filters;
    p.inputs = w * h * filters;
    p.index = 1;
    return p;
}

layer parse(const std::vector<std::string> &lines, size_params p) {
    list *o = options(lines);
    layer l = parse_vorn(o, p);
    // The options are freed before the layer is handed back, so every check a test makes also
    // relies on the layer holding no pointer into the option text. The caller owns the layer and
    // frees it with free_layer.
    release(o);
    return l;
}

TEST(VornParser, GeometryFromMaskAndNum) {
    // The filter count must be masks * (classes + 5): 3 * (80 + 5) = 255. The remaining
    // expectations are the defaults for keys this section leaves out.
    layer l = parse({"num=9", "mask=6,7,8", "classes=80"}, grid(13, 13, 255));
    EXPECT_EQ(l.n, 3);
    EXPECT_EQ(l.total, 9);
    EXPECT_EQ(l.mask[0], 6);
    EXPECT_EQ(l.mask[2], 8);
    EXPECT_EQ(l.iou_loss, MSE);
    EXPECT_EQ(l.nms_kind, NMS_DEFAULT);
    EXPECT_FLOAT_EQ(l.beta_nms, .6f);
    EXPECT_FLOAT_EQ(l.iou_normalizer, .75f);
    EXPECT_EQ(l.embedding_output, nullptr);
    free_layer(l);
    // Without mask= the head uses all num anchors, so n is 3 and the mask is filled with 0, 1, 2.
    // The filters follow the same rule: 3 * (1 + 5) = 18.
    layer nomask = parse({"num=3", "classes=1"}, grid(2, 2, 18));
    EXPECT_EQ(nomask.n, 3);
    EXPECT_EQ(nomask.mask[2], 2);
    free_layer(nomask);
    // Text glued to the last number must neither add a fourth entry nor make the third one
    // invalid.
    layer note = parse({"num=3", "mask=0,1,2#note", "classes=1"}, grid(2, 2, 18));
    EXPECT_EQ(note.n, 3);
    free_layer(note);
}

TEST(VornParserDeath, SizeMismatchAndBadIndexes) {
    auto run = [](std::vector<std::string> lines, size_params p) {
        dup2(2, 1);  // the size error goes to standard output
        parse(lines, p);
        // Reached only if the parser accepts the section. Status 0 then fails the expectation of
        // status 1, so an accepted section can't pass as a refusal.
        std::exit(0);
    };
    // One filter too many: the section needs 3 * 85 = 255 and the grid offers 256.
    EXPECT_EXIT(run({"num=9", "mask=6,7,8", "classes=80"}, grid(13, 13, 256)), ::testing::ExitedWithCode(1),
                "Error: l.outputs == params.inputs \n"
                "filters= in the \\[convolutional\\]-layer doesn't correspond to classes= or mask= in \\[vorn\\]-layer");
    // With num=3 the valid indexes are 0 to 2. The grid has 2 * 6 = 12 filters, which suits two
    // masks, so the index is the only thing wrong. The message counts entries from 1.
    EXPECT_EXIT(run({"num=3", "mask=0,3", "classes=1"}, grid(1, 1, 12)), ::testing::ExitedWithCode(1),
                "mask: entry 2 of 2: '3' is out of range");
    EXPECT_EXIT(run({"num=3", "mask=-1", "classes=1"}, grid(1, 1, 6)), ::testing::ExitedWithCode(1),
                "mask: entry 1 of 1: '-1' is out of range");
    EXPECT_EXIT(run({"num=0", "classes=1"}, grid(1, 1, 6)), ::testing::ExitedWithCode(1), "num: '0' is out of range");
    // The size is right here too, 1 * (3 + 5) = 8, which leaves the two counters for three classes
    // as the only mismatch.
    EXPECT_EXIT(run({"num=1", "classes=3", "counters_per_class=1,2"}, grid(1, 1, 8)), ::testing::ExitedWithCode(1),
                "number of values in counters_per_class = 2 doesn't match with classes = 3");
}

TEST(VornParserDeath, RefusesWhatNoInputCanHoldBeforeAllocating) {
    size_params flat = grid(1, 1, 18);
    flat.w = flat.h = 0;  // a softmax or cost layer that lost the image shape
    // Most rows carry values whose products leave the 32-bit range: 421474836 anchors * 6 values
    // is 2528849016, above 2147483647. The last mask entry, 4294967298, is 2^32 + 2, so a reader
    // that narrowed it first would see the valid index 2. The messages are regular expressions,
    // hence the escaped brackets.
    const struct {
        std::vector<std::string> lines;
        size_params p;
        const char *message;
    } cases[] = {
        {{"num=3", "classes=1"}, flat, "Layer before \\[vorn\\] layer must output image"},
        {{"num=421474836", "classes=1"}, grid(2, 2, 18), "num = 421474836"},
        {{"num=9", "mask=0", "classes=2147483600"}, grid(2, 2, 18), "classes = 2147483600"},
        {{"num=3", "mask=0,1,2", "classes=1", "max=-1"}, grid(2, 2, 18), "max: '-1' is out of range"},
        {{"num=3", "mask=0,1,2", "classes=1", "max=2147483647"}, grid(2, 2, 18), "truth values"},
        {{"num=3", "mask=0,1,4294967298", "classes=1"}, grid(2, 2, 18), "mask: entry 3 of 3: '4294967298' is out of range"},
    };
    for (const auto &c : cases) EXPECT_EXIT(parse(c.lines, c.p), ::testing::ExitedWithCode(1), c.message);
}

TEST(VornParser, Anchors) {
    // Anchors are stored flat as pairs, two floats for each of the three anchors, and the text
    // after the final 23 must not spoil that value.
    layer l = parse({"num=3", "classes=1", "anchors=10,13,16,30,33,23#x"}, grid(1, 1, 18));
    const float expected[] = {10, 13, 16, 30, 33, 23};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(l.biases[i], expected[i]) << i;
    free_layer(l);
    // Builds 18 values, more than the 12 that num=6 has room for.
    std::string many = "anchors=1";
    for (int i = 2; i <= 18; ++i) {
        many += ',';
        many += std::to_string(i);
    }
    // One mask needs only 6 filters, but the anchor array is sized by num and not by the mask
    // count: 2 * 6 = 12 values, the last at index 11.
    layer six = parse({"num=6", "mask=0", "classes=1", many}, grid(1, 1, 6));
    EXPECT_EQ(six.biases[11], 12);  // only 2*num values stored (the sanitizer build catches a 13th)
    free_layer(six);
}

struct CodeCase {
    std::vector<std::string> lines;
    int iou_loss, thresh_kind, nms_kind;
    std::string out_has = "", err_has = "";
};

TEST(VornParser, WordCodes) {
    // An unknown iou_thresh_kind is reported on standard error and leaves the kind at IOU instead
    // of ending the program. The name cornersnms is accepted but gives the same code as the
    // default, 0.
    const CodeCase cases[] = {
        {{"iou_loss=ciou"}, CIOU, IOU, NMS_DEFAULT, "", "[vorn] params: iou loss: ciou (4), iou_norm: 0.75"},
        {{"iou_loss=l1"}, IOU, IOU, NMS_DEFAULT},
        {{"iou_loss=giou", "iou_thresh_kind=diou", "nms_kind=greedynms"}, GIOU, DIOU, NMS_GREEDY},
        {{"iou_thresh_kind=bogus", "nms_kind=cornersnms"}, MSE, IOU, NMS_DEFAULT, "nms_kind: cornersnms (0)",
         " Wrong iou_thresh_kind = bogus \n"},
        {{"nms_kind=diounms"}, MSE, IOU, NMS_DIOU, "nms_kind: diounms (2), beta = 0.600000 \n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> lines = c.lines;
        // None of the cases sets num= or mask=, so the head has one anchor and needs 1 * (1 + 5) =
        // 6 filters, as the grid below supplies.
        lines.push_back("classes=1");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        layer l = parse(lines, grid(1, 1, 6));
        // Both captures must be ended in every round, because googletest allows only one active
        // capture per stream and the next case starts new ones.
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.iou_loss, c.iou_loss) << lines[0];
        EXPECT_EQ(l.iou_thresh_kind, c.thresh_kind) << lines[0];
        EXPECT_EQ(l.nms_kind, c.nms_kind) << lines[0];
        EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
        free_layer(l);
    }
}

TEST(VornParser, ClassMultipliers) {
    list *counts = options({"counters_per_class=100,50,0"});
    float *m = get_classes_multipliers(counts, 3, 1000);
    // Each multiplier is the largest count divided by the class's own: 100/100 = 1 and 100/50 = 2.
    // The zero count gives 100, as if it were 1, so there is no division by zero.
    EXPECT_FLOAT_EQ(m[0], 1);
    EXPECT_FLOAT_EQ(m[1], 2);
    EXPECT_FLOAT_EQ(m[2], 100);
    std::free(m);
    // The last argument is an upper limit: the same zero count that gave 100 now stops at 10.
    float *capped = get_classes_multipliers(counts, 3, 10);
    EXPECT_FLOAT_EQ(capped[2], 10);
    std::free(capped);
    release(counts);
    list *none = options({"classes=3"});
    EXPECT_EQ(get_classes_multipliers(none, 3, 10), nullptr);
    // A missing mask= is reported by a null result, and the count keeps what the caller put in it;
    // 7 is a marker that would show a write.
    int count = 7;
    EXPECT_EQ(read_head_mask(none, 9, &count), nullptr);
    EXPECT_EQ(count, 7);
    release(none);
}

// A network copy whose layer `index` - 2 holds 128 channels on the head's grid.
struct EmbeddingNet {
    std::vector<layer> layers;
    size_params p;
    // The head's own input is fixed at 2 x 2 with 3 * (1 + 5) = 18 filters, so only the embedding
    // layer varies between tests. `index` must be at least 2, or index - 2 falls outside the
    // vector.
    EmbeddingNet(int index, int emb_w, int emb_h, int filters) : layers(index), p(grid(2, 2, 6 * 3)) {
        p.index = index;
        layer &e = layers[index - 2];
        // Filters (n) and output channels (out_c) start equal; the parser reads both, and a test
        // can change one to make them disagree.
        e.out_w = emb_w, e.out_h = emb_h, e.out_c = e.n = filters;
        e.outputs = emb_w * emb_h * filters;
        // p.net points into this object's own vector. Growing the vector would leave the pointer
        // dangling, and a copy of the object would still refer to the original's layers.
        p.net.layers = layers.data();
        p.net.n = index;
    }
};

TEST(VornParser, EmbeddingLayer) {
    EmbeddingNet net(30, 2, 2, 128);
    testing::internal::CaptureStdout();
    // A negative embedding_layer counts back from the head: 30 - 2 = 28. The size per anchor is
    // the integer quotient 128 / 3 = 42, and the 2 channels left over cause the warning.
    layer l = parse({"num=3", "classes=1", "embedding_layer=-2"}, net.p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.embedding_layer_id, 28);
    EXPECT_EQ(l.embedding_size, 42);
    EXPECT_NE(out.find(" Warning: filters=128 number in embedding_layer=28 isn't divisable by number of anchors 3"),
              std::string::npos);
    // Sized for what the decoder reads: n * embedding_size channels of every cell.
    std::fill(l.embedding_output, l.embedding_output + 3 * 42 * 4, 1.f);
    free_layer(l);
    // A non-negative number is an absolute layer index, so 28 names the same layer that -2 did.
    layer abs = parse({"num=3", "classes=1", "embedding_layer=28"}, net.p);
    EXPECT_EQ(abs.embedding_layer_id, 28);
    free_layer(abs);
}

TEST(VornParserDeath, EmbeddingLayerRangeAndGrid) {
    EmbeddingNet net(30, 2, 2, 128);
    // The head can't name itself: for a head at index 30 the highest usable layer is 29.
    EXPECT_EXIT(parse({"num=3", "classes=1", "embedding_layer=30"}, net.p), ::testing::ExitedWithCode(1),
                "embedding_layer = 30");
    // This resolves to 30 - 31 = -1, before the first layer. The message shows the number as
    // written in the section, not the resolved one.
    EXPECT_EXIT(parse({"num=3", "classes=1", "embedding_layer=-31"}, net.p), ::testing::ExitedWithCode(1),
                "embedding_layer = -31");
    // The size comes from the layer's filters (n); the decoder reads n * embedding_size of its output channels.
    EmbeddingNet narrow(30, 2, 2, 128);
    // Three anchors would read 3 * 42 = 126 channels from an output that has 64.
    narrow.layers[28].out_c = 64;
    EXPECT_EXIT(parse({"num=3", "classes=1", "embedding_layer=-2"}, narrow.p), ::testing::ExitedWithCode(1),
                "128 filters but only 64 output channels");
    // The channels suffice here, but a 4 x 4 output can't be matched cell by cell with the head's
    // 2 x 2 grid.
    EmbeddingNet other(30, 4, 4, 128);
    EXPECT_EXIT(parse({"num=3", "classes=1", "embedding_layer=-2"}, other.p), ::testing::ExitedWithCode(1),
                "4 x 4 grid");
}

TEST(VornParserDeath, HeadsWithDifferentMaxAreRefused) {
    // Every head strides through the same truth rows; an earlier head (or region head) with another max would
    // read other images' records.
    std::vector<layer> earlier(3);
    earlier[1].type = LAYER_VORN;
    earlier[1].max_boxes = 200;
    size_params p = grid(1, 1, 6);
    // Placing the new head at index 3 makes all three prepared layers earlier ones, so the head at
    // layer 1 is among those it is compared with.
    p.index = 3;
    p.net.layers = earlier.data();
    p.net.n = 3;
    EXPECT_EXIT(parse({"classes=1", "max=90"}, p), ::testing::ExitedWithCode(1),
                "max = 90 differs from max = 200 of the detection head at layer 1");
    // Only the type changes, which shows that a region head is held to the same rule.
    earlier[1].type = LAYER_REGION;
    EXPECT_EXIT(parse({"classes=1", "max=90"}, p), ::testing::ExitedWithCode(1), "max = 90 differs");
    layer same = parse({"classes=1"}, p);  // the default 200 matches
    EXPECT_EQ(same.max_boxes, 200);
    free_layer(same);
}

TEST(VornParserDeath, HeadsWithDifferentMaxInACfgAreRefused) {
    // [net] isn't counted as a layer, so the first head is layer 1 and the second is layer 4. The
    // route at layer 2 goes back two, to the convolution at layer 0. Both heads get the 1 * (1 +
    // 5) = 6 filters they need, leaving the differing max as the only conflict.
    std::string cfg = "[net]\nwidth=32\nheight=32\nchannels=3\n"
                      "[convolutional]\nfilters=6\nsize=1\nstride=1\nactivation=linear\n"
                      "[vorn]\nclasses=1\nnum=1\nmax=200\n"
                      "[route]\nlayers=-2\n"
                      "[convolutional]\nfilters=6\nsize=1\nstride=1\nactivation=linear\n"
                      "[vorn]\nclasses=1\nnum=1\nmax=90\n";
    std::string path = qxtest::write_file("two_heads_max.cfg", cfg);
    EXPECT_EXIT(parse_network_cfg(path.c_str()), ::testing::ExitedWithCode(1),
                "max = 90 differs from max = 200 of the detection head at layer 1");
}

}  // namespace qxt_network_test_vorn_parser
}  // namespace
