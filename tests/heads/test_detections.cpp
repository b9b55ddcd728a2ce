// Detections over every head of a network, image prediction checks, and the detection JSON text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/network.h"
#include "network/network_detect.h"
#include "quillax/detect.h"
#include "quillax/image.h"
#include "heads/detection_layer.h"
#include "heads/vorn_layer.h"

namespace {
namespace qxt_heads_test_detections {

// A network made of detection heads only; each head's output is written by the test (raw, new_coords 1).
struct HeadNet {
    network net;
    // The heads are copied into the network's layer array, and from then on the network's copies
    // are the ones to change. The destructor releases them through free_network, so a caller must
    // not free the layers it passed in.
    explicit HeadNet(std::vector<layer> heads, int batch = 1) : net(make_network(static_cast<int>(heads.size()))) {
        for (size_t i = 0; i < heads.size(); ++i) {
            // With raw coordinates the value .5 written by fire() lands in the middle of the cell,
            // which makes the expected positions easy to work out.
            heads[i].new_coords = 1;
            net.layers[i] = heads[i];
        }
        net.batch = net.allocated_batch = batch;
        net.w = 32;
        net.h = 32;
        net.c = heads.empty() ? 3 : heads[0].c;
    }
    ~HeadNet() { free_network(net); }
    // Makes slot a at (row, col) of image b of head k fire with objectness obj and class c at score 1.
    void fire(int k, int b, int a, int row, int col, float obj, int cls, box raw = {.5f, .5f, .5f, .5f}) {
        layer &l = net.layers[k];
        // Slots are numbered anchor first, then row, then column. On a 3 x 3 head, slot 1 at row
        // 2, column 0 is 1 * 9 + 2 * 3 + 0 = 15.
        int loc = a * l.w * l.h + row * l.w + col;
        l.output[vorn_entry_index(l, b, loc, 0)] = raw.x;
        l.output[vorn_entry_index(l, b, loc, 1)] = raw.y;
        l.output[vorn_entry_index(l, b, loc, 2)] = raw.w;
        l.output[vorn_entry_index(l, b, loc, 3)] = raw.h;
        l.output[vorn_entry_index(l, b, loc, 4)] = obj;
        // A class score of 1 makes the final probability equal to the objectness, so tests can
        // expect obj itself in prob.
        l.output[vorn_entry_index(l, b, loc, 5 + cls)] = 1;
    }
};

layer head(int w, int h, int n, int classes, int batch = 1) {
    return make_vorn_layer(batch, w, h, n, n, nullptr, classes, 90);
}

// Both orders are tried because sizing prob by the first or the last head alone would pass in one
// of them and be too short in the other.
TEST(Detections, ProbSizedByLargestClassCountWhateverTheOrder) {
    const int orders[2][2] = {{80, 20}, {20, 80}};
    for (const auto &o : orders) {
        HeadNet hn({head(2, 2, 1, o[0]), head(1, 1, 1, o[1])});
        // Firing the last class of each head reaches index 79 of the larger one, the far end of
        // the array.
        hn.fire(0, 0, 0, 1, 1, .9f, o[0] - 1);
        hn.fire(1, 0, 0, 0, 0, .8f, o[1] - 1);
        testing::internal::CaptureStdout();
        int num = 0;
        detection *d = get_network_boxes(&hn.net, 100, 100, .5f, .5f, nullptr, 1, &num, 0);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(num, 2);
        // The differing counts are reported on standard output but do not stop the call: both
        // records are still returned. The first head's count is named first.
        EXPECT_NE(out.find(" Error: Different [vorn] layers have different number of classes = " +
                           std::to_string(o[0]) + " and " + std::to_string(o[1]) + " - check your cfg-file! \n"),
                  std::string::npos);
        EXPECT_EQ(d[0].classes, o[0]);
        EXPECT_FLOAT_EQ(d[0].prob[o[0] - 1], .9f);
        // Each record keeps its own head's class count even though its prob array has room for the
        // larger one, so loops over prob must use the record's count.
        EXPECT_EQ(d[1].classes, o[1]);
        EXPECT_FLOAT_EQ(d[1].prob[o[1] - 1], .8f);
        d[1].prob[79] = 1;  // every record has room for 80 (the sanitizer build checks)
        free_detections(d, num);
    }
}

// The count and the fill are separate passes over the heads and have to agree on which slots
// qualify; a mismatch would leave records unfilled or overrun the array.
TEST(Detections, CountEqualsRecordsFilledAndRelativeScales) {
    HeadNet hn({head(3, 3, 2, 2), head(2, 2, 1, 2)});
    hn.fire(0, 0, 1, 2, 0, .9f, 1);
    hn.fire(0, 0, 0, 0, 2, .7f, 0);
    hn.fire(1, 0, 0, 1, 0, .6f, 1);
    hn.fire(1, 0, 0, 1, 1, .5f, 1);  // not above thresh
    // Objectness must be strictly above the threshold, so the slot at exactly .5 is left out and
    // three of the four fired slots remain.
    EXPECT_EQ(count_network_detections(&hn.net, .5f), 3);
    int rel_n = 0, px_n = 0;
    detection *rel = get_network_boxes(&hn.net, 640, 480, .5f, .5f, nullptr, 1, &rel_n, 0);
    detection *px = get_network_boxes(&hn.net, 640, 480, .5f, .5f, nullptr, 0, &px_n, 0);
    ASSERT_EQ(rel_n, 3);
    ASSERT_EQ(px_n, 3);
    // First head first, cell by cell: (0,2) slot 0, then (2,0) slot 1; then the second head.
    EXPECT_EQ(rel[0].objectness, .7f);
    EXPECT_EQ(rel[1].objectness, .9f);
    EXPECT_EQ(rel[2].objectness, .6f);
    for (int i = 0; i < 3; ++i) {
        // Both arrays come from the same outputs in the same order, so record i can be compared
        // directly. Only the scale differs: x and w by the width 640, y and h by the height 480.
        EXPECT_FLOAT_EQ(px[i].bbox.x, rel[i].bbox.x * 640);
        EXPECT_FLOAT_EQ(px[i].bbox.w, rel[i].bbox.w * 640);
        EXPECT_FLOAT_EQ(px[i].bbox.y, rel[i].bbox.y * 480);
        EXPECT_FLOAT_EQ(px[i].bbox.h, rel[i].bbox.h * 480);
    }
    // Record 1 is the slot at row 2, column 0 of the 3 x 3 head: x = (0 + .5) / 3 and y = (2 + .5)
    // / 3.
    EXPECT_FLOAT_EQ(rel[1].bbox.x, .5f / 3);
    EXPECT_FLOAT_EQ(rel[1].bbox.y, 2.5f / 3);
    free_detections(rel, rel_n);
    free_detections(px, px_n);
}

// The single-grid layer's boxes follow the relative flag like every other head's: pixels of the given size, or
// fractions of the picture (callers such as the recall report compare them with relative truths).
TEST(Detections, SingleGridBoxesFollowTheRelativeFlag) {
    const struct {
        int relative;
        box expected;
    } rows[] = {{0, {75, 75, 40, 30}}, {1, {.75f, .75f, .4f, .3f}}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.relative);
        network net = make_network(1);
        net.layers[0] = make_detection_layer(1, 24, 1, 2, 1, 4, 0);  // side 2, one box, one class
        net.batch = 1;
        float *out = net.layers[0].output;
        // The 24 outputs are 4 class scores, 4 confidences and 4 boxes of 4 values. Cell 3 is row
        // 1, column 1, so its box starts at 4 + 4 + 3 * 4 = 20 and its centre is (1 + .5) / 2 =
        // .75 of the picture on both axes.
        out[3] = 1;       // class score of cell 3
        out[4 + 3] = .9f;  // its confidence
        const float raw[4] = {.5f, .5f, .4f, .3f};
        for (int k = 0; k < 4; ++k) out[20 + k] = raw[k];
        int num = 0;
        detection *d = get_network_boxes(&net, 100, 100, .5f, .5f, nullptr, r.relative, &num, 0);
        // Unlike the other heads, this layer gives a record for each box of each cell, even the
        // three cells whose confidence is 0. Callers have to look at prob to tell them apart.
        ASSERT_EQ(num, 4);
        EXPECT_FLOAT_EQ(d[3].bbox.x, r.expected.x);
        EXPECT_FLOAT_EQ(d[3].bbox.y, r.expected.y);
        EXPECT_FLOAT_EQ(d[3].bbox.w, r.expected.w);
        EXPECT_FLOAT_EQ(d[3].bbox.h, r.expected.h);
        EXPECT_FLOAT_EQ(d[3].prob[0], .9f);
        free_detections(d, num);
        free_network(net);
    }
}

TEST(Detections, NoHeadsGiveAnEmptyArray) {
    network net = make_network(0);
    // Starts at -1 so that the 0 below must have been written by the call.
    int num = -1;
    detection *d = get_network_boxes(&net, 10, 10, .5f, .5f, nullptr, 1, &num, 0);
    EXPECT_EQ(num, 0);
    // The pointer is not null even for zero records, so a caller can free it without a special
    // case.
    EXPECT_NE(d, nullptr);
    free_detections(d, num);
    free_network(net);
}

// Arrays that only a later head needs are still made for every record.
TEST(Detections, EmbeddingsMadeWhenAnyHeadNeedsThem) {
    HeadNet hn({head(1, 1, 1, 1), head(1, 1, 1, 1)});
    // A reference into the network's array: setting these fields on a local copy of the layer
    // would have no effect on the decoding.
    layer &l = hn.net.layers[1];
    l.embedding_size = 3;
    // Three floats are enough for one image, one anchor and one cell with an embedding size of 3.
    l.embedding_output = static_cast<float *>(std::calloc(3, sizeof(float)));
    l.embedding_output[2] = 7;
    hn.fire(0, 0, 0, 0, 0, .9f, 0);
    hn.fire(1, 0, 0, 0, 0, .9f, 0);
    int num = 0;
    detection *d = get_network_boxes(&hn.net, 1, 1, .5f, .5f, nullptr, 1, &num, 0);
    ASSERT_EQ(num, 2);
    // Record 1 comes from the second head, the only one with embeddings. Deciding on the first
    // head alone would leave this pointer null.
    ASSERT_NE(d[1].embeddings, nullptr);
    EXPECT_EQ(d[1].embeddings[2], 7);
    EXPECT_EQ(d[1].embedding_size, 3);
    free_detections(d, num);
}

// A single-head network whose input is the head's raw output: prediction gives back what the test put in.
struct PredictNet {
    HeadNet hn;
    explicit PredictNet(int batch) : hn({head(2, 2, 1, 1, batch)}, batch) {
        // A 2 x 2 head with one anchor and one class has 2 * 2 * (4 + 1 + 1) = 24 values per
        // image. A picture of 2 x 2 with 6 channels has the same size, so each channel stands for
        // one entry of the head.
        hn.net.w = 2;
        hn.net.h = 2;
        hn.net.c = 6;
        hn.net.inputs = 24;
    }
    // Writes one firing cell in the head's own layout, planes of 4 cells, 24 floats per picture.
    // For b = 1, row 1, column 1 the objectness goes to 24 + 4 * 4 + 3 = 43.
    static void put(image &im, int b, int row, int col, float obj) {
        float *p = im.data + b * 24;
        for (int e = 0; e < 4; ++e) p[e * 4 + row * 2 + col] = .5f;
        p[4 * 4 + row * 2 + col] = obj;
        p[5 * 4 + row * 2 + col] = 1;
    }
};

TEST(Detections, BatchFormsDecodeTheirOwnItem) {
    PredictNet pn(2);
    // The pictures lie one after the other in a single buffer, so 12 channels hold two pictures
    // and the second starts at float 24.
    image im = make_image(2, 2, 12);  // two pictures of 2 x 2 x 6
    PredictNet::put(im, 0, 0, 0, .9f);
    PredictNet::put(im, 1, 1, 1, .8f);
    PredictNet::put(im, 1, 0, 1, .7f);
    detection_batch *out = network_predict_batch(&pn.hn.net, im, 2, 2, 2, .5f, .5f, nullptr, 1, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out[0].num, 1);
    EXPECT_EQ(out[0].dets[0].objectness, .9f);
    ASSERT_EQ(out[1].num, 2);
    // Records follow cell order, not the order of writing or the score: row 0, column 1 comes
    // before row 1, column 1.
    EXPECT_EQ(out[1].dets[0].objectness, .7f);
    EXPECT_EQ(out[1].dets[1].objectness, .8f);
    // Column 1 of 2 gives (1 + .5) / 2. A relative position also shows that the batch index does
    // not leak into the cell's coordinates.
    EXPECT_FLOAT_EQ(out[1].dets[1].bbox.x, .75f);
    free_batch_detections(out, 2);
    testing::internal::CaptureStderr();
    // The network was allocated for 2 images, so a larger batch is refused with null before it can
    // index past the outputs.
    EXPECT_EQ(network_predict_batch(&pn.hn.net, im, 3, 2, 2, .5f, .5f, nullptr, 1, 0), nullptr);
    // Holds 24 values, half of what the network's two-image batch takes. It is refused although
    // the call asks for a batch of 1.
    image half = make_image(2, 2, 6);
    EXPECT_EQ(network_predict_batch(&pn.hn.net, half, 1, 2, 2, .5f, .5f, nullptr, 1, 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("batch_size 3 is outside 1..2"), std::string::npos);
    EXPECT_NE(err.find("holds 24 values"), std::string::npos);
    free_image(half);
    free_image(im);
}

TEST(Detections, PredictImageChecksAndRebatches) {
    PredictNet pn(2);
    image thin = make_image(2, 2, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(network_predict_image(&pn.hn.net, thin), nullptr);
    EXPECT_EQ(network_predict_image_letterbox(&pn.hn.net, thin), nullptr);
    // The shape is right here, so it is the null data pointer alone that has to be caught.
    EXPECT_EQ(network_predict_image(&pn.hn.net, image{2, 2, 6, nullptr}), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("network_predict_image: the image (2 x 2 x 3)"), std::string::npos);
    EXPECT_NE(err.find("network_predict_image_letterbox"), std::string::npos);
    // The checks must come before the switch to a batch of 1, or a refused image would still leave
    // the network changed.
    EXPECT_EQ(pn.hn.net.batch, 2);  // nothing happened
    image im = make_image(2, 2, 6);
    PredictNet::put(im, 0, 1, 0, .9f);
    float *out = network_predict_image(&pn.hn.net, im);
    EXPECT_EQ(pn.hn.net.batch, 1);
    // The result points at the head's own output, not at a copy. It must not be freed, and a later
    // prediction can overwrite it.
    EXPECT_EQ(out, pn.hn.net.layers[0].output);
    // Entry 4 is the objectness plane, and row 1, column 0 is its cell 2.
    EXPECT_EQ(out[4 * 4 + 2], .9f);  // the caller's pixels, unchanged by a resize
    free_image(thin);
    free_image(im);
}

// ---- JSON ----

struct JsonFixture {
    std::vector<float> probs;
    std::vector<detection> dets;
    JsonFixture(std::vector<box> boxes, std::vector<std::vector<float>> p) {
        // All rows go into probs before any pointer into it is taken; growing the vector
        // afterwards could move its storage and leave each d.prob dangling.
        for (const auto &row : p) probs.insert(probs.end(), row.begin(), row.end());
        // The first row sets the stride for all of them, so the rows must have equal lengths.
        size_t k = p.empty() ? 0 : p[0].size();
        for (size_t i = 0; i < boxes.size(); ++i) {
            detection d{};
            d.bbox = boxes[i];
            d.prob = probs.data() + i * k;
            dets.push_back(d);
        }
    }
};

// Calls the C interface and hands the text over as a string. The returned buffer belongs to the
// caller and is released with free; a null result becomes a visible marker, so the comparison
// fails instead of crashing.
std::string json(JsonFixture &f, int classes, std::vector<const char *> names, long long frame,
                 const char *file) {
    char *t = detection_to_json(f.dets.data(), static_cast<int>(f.dets.size()), classes,
                                const_cast<char **>(names.data()), frame, const_cast<char *>(file));
    std::string s = t ? t : "<null>";
    std::free(t);
    return s;
}

TEST(DetectionJson, Texts) {
    // A score of .005 is already too low to be listed, which leaves an objects list with nothing
    // in it.
    JsonFixture none({{.5f, .5f, .1f, .1f}}, {{.005f, 0}});
    EXPECT_EQ(json(none, 2, {"a", "b"}, 7, nullptr), "{\n \"frame_id\":7, \n \"objects\": [ \n\n ] \n}");
    // Each backslash of the path has to be doubled, or the text would not be valid JSON.
    EXPECT_EQ(json(none, 2, {"a", "b"}, 7, "c:\\pics\\x.jpg"),
              "{\n \"frame_id\":7, \n \"filename\":\"c:\\\\pics\\\\x.jpg\", \n \"objects\": [ \n\n ] \n}");

    JsonFixture two({{.5f, .25f, .1f, .2f}, {NAN, INFINITY, .3f, .4f}}, {{.9f, .6f, .8f}, {0, .5f, INFINITY}});
    // Class 0 carries the name that hides a class, so its .9 is not listed although it is the best
    // score. The other names need escaping for a quote, a backslash and a control character.
    std::string text = json(two, 3, {"dont_show_me", "say \"hi\"\\", "tab\there"}, -1, "f.png");
    // One object is written per box and passing class, box by box, so the first box appears twice.
    // NaN and infinity have no form in JSON and become null. The separator stands only between
    // objects, with none after the last.
    const std::string expected =
        "{\n \"frame_id\":-1, \n \"filename\":\"f.png\", \n \"objects\": [ \n"
        "  {\"class_id\":1, \"name\":\"say \\\"hi\\\"\\\\\", \"relative_coordinates\":{\"center_x\":0.500000, "
        "\"center_y\":0.250000, \"width\":0.100000, \"height\":0.200000}, \"confidence\":0.600000}, \n"
        "  {\"class_id\":2, \"name\":\"tab\\u0009here\", \"relative_coordinates\":{\"center_x\":0.500000, "
        "\"center_y\":0.250000, \"width\":0.100000, \"height\":0.200000}, \"confidence\":0.800000}, \n"
        "  {\"class_id\":1, \"name\":\"say \\\"hi\\\"\\\\\", \"relative_coordinates\":{\"center_x\":null, "
        "\"center_y\":null, \"width\":0.300000, \"height\":0.400000}, \"confidence\":0.500000}, \n"
        "  {\"class_id\":2, \"name\":\"tab\\u0009here\", \"relative_coordinates\":{\"center_x\":null, "
        "\"center_y\":null, \"width\":0.300000, \"height\":0.400000}, \"confidence\":null}"
        "\n ] \n}";
    EXPECT_EQ(text, expected);
}

}  // namespace qxt_heads_test_detections
}  // namespace
