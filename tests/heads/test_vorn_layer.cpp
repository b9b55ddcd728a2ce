// The anchor-based head: layout, forward activation, decoding, letterbox correction, embeddings and resizing.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "heads/box.h"
#include "quillax/image.h"
#include "quillax/network.h"
#include "heads/vorn_layer.h"
#include "math/activations.h"
#include "math/blas.h"

namespace {
namespace qxt_heads_test_vorn_layer {

// A head of one image whose raw input the test writes entry by entry, run through the CPU forward.
struct Head {
    // l must stay declared before input, since members are initialised in that order and the size
    // of input comes from l.outputs.
    layer l;
    std::vector<float> input;
    network net{};
    Head(int w, int h, int n, int total, int classes, int batch = 1, int *mask = nullptr)
        : l(make_vorn_layer(batch, w, h, n, total, mask, classes, 90)),
          input(static_cast<size_t>(l.outputs) * batch, -100.f) {  // logistic(-100) = 0: nothing fires
        net.gpu_index = -1;
    }
    ~Head() { free_layer(l); }
    // The cell and slot are flattened as a * w * h + row * w + col, and vorn_entry_index finds the
    // plane of the entry. The reference is into input, so it is stale once input is reassigned.
    float &at(int b, int a, int row, int col, int entry) {
        return input[vorn_entry_index(l, b, a * l.w * l.h + row * l.w + col, entry)];
    }
    // The state starts zeroed, which means no training and no truth. net is copied in, so a test
    // that needs an embedding layer must set net.layers and net.n before the call.
    void forward() {
        network_state s{};
        s.input = input.data();
        s.net = net;
        forward_vorn_layer(l, s);
    }
    // The records point into the member probs, which the next call refills. The prob pointers of
    // earlier records must not be used after that. The fill of -1 lets an unwritten probability
    // stand out, and the extra element keeps the buffer non-empty for a count of 0.
    std::vector<detection> dets(int count, int classes) {
        probs.assign(static_cast<size_t>(count) * classes + 1, -1.f);
        std::vector<detection> d(count);
        for (int i = 0; i < count; ++i) d[i].prob = probs.data() + static_cast<size_t>(i) * classes;
        return d;
    }
    std::vector<float> probs;
};

TEST(VornLayer, ConstructionFields) {
    // The layer keeps this very pointer instead of copying the values, so the mask is heap memory
    // and the test does not free it itself.
    int *mask = static_cast<int *>(std::calloc(3, sizeof(int)));
    mask[0] = 6, mask[1] = 7, mask[2] = 8;
    layer l = make_vorn_layer(2, 13, 13, 3, 9, mask, 80, 90);
    EXPECT_EQ(l.type, LAYER_VORN);
    // 255 channels are 3 slots times 80 classes plus 4 box values and 1 objectness. The 540 truth
    // values below are 90 records of 6.
    EXPECT_EQ(l.outputs, 13 * 13 * 255);
    EXPECT_EQ(l.inputs, l.outputs);
    EXPECT_EQ(l.out_c, 255);
    EXPECT_EQ(l.truths, 540);
    EXPECT_EQ(l.mask, mask);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(l.biases[i], .5f);
    // The last slot of the last image, so the fill with -1 has to cover the whole batch.
    EXPECT_EQ(l.labels[2 * 13 * 13 * 3 - 1], -1);
    EXPECT_EQ(l.class_ids[0], -1);
    // entry 4 of slot 2 at row 1, col 3 of image 1
    EXPECT_EQ(vorn_entry_index(l, 1, 2 * 169 + 13 + 3, 4), l.outputs + 2 * 169 * 85 + 4 * 169 + 16);
    free_layer(l);
    layer own = make_vorn_layer(1, 2, 2, 3, 3, nullptr, 1, 90);
    // Without a mask the slots take the anchors in order, so slot 2 uses anchor 2.
    EXPECT_EQ(own.mask[2], 2);
    free_layer(own);
}

TEST(VornLayer, ForwardActivation) {
    Head plain(2, 1, 1, 1, 1);
    plain.at(0, 0, 0, 1, 0) = 0;   // x -> 0.5
    plain.at(0, 0, 0, 1, 2) = .7f; // w stays raw
    plain.at(0, 0, 0, 1, 5) = 0;   // class -> 0.5
    plain.forward();
    EXPECT_EQ(plain.l.output[vorn_entry_index(plain.l, 0, 1, 0)], .5f);
    EXPECT_EQ(plain.l.output[vorn_entry_index(plain.l, 0, 1, 2)], .7f);
    EXPECT_EQ(plain.l.output[vorn_entry_index(plain.l, 0, 1, 5)], .5f);
    // Objectness was not set and still has the -100 fill, which must come out as exactly 0.
    EXPECT_EQ(plain.l.output[vorn_entry_index(plain.l, 0, 1, 4)], 0.f);

    Head scaled(1, 1, 1, 1, 1);
    // The shift is v * 2 - .5 * (2 - 1), so 1 becomes 1.5 and .5 stays in the middle. x and y can
    // then reach beyond their own cell.
    scaled.l.scale_x_y = 2;
    scaled.at(0, 0, 0, 0, 0) = 100;  // activated x = 1 -> 1.5
    scaled.at(0, 0, 0, 0, 1) = 0;    // 0.5 stays 0.5
    scaled.forward();
    EXPECT_EQ(scaled.l.output[0], 1.5f);
    EXPECT_EQ(scaled.l.output[1], .5f);

    Head raw(1, 1, 1, 1, 1);
    // new_coords skips the logistic, so the .3 written below has to arrive unchanged.
    raw.l.new_coords = 1;
    raw.at(0, 0, 0, 0, 4) = .3f;
    raw.forward();
    EXPECT_EQ(raw.l.output[4], .3f);
    EXPECT_EQ(raw.l.delta[4], 0.f);
}

// The forward's one pass over the planes against the whole-array steps it replaces (copy, activate each plane,
// shift x and y, clear the gradient), bit for bit on every thread count, with the input apart from the output and
// the output as its own input.
TEST(VornLayer, ForwardPassMatchesCopyThenActivateOnEveryThreadCount) {
    struct Case {
        int w, h, n, classes, batch, new_coords;
        float scale_x_y;
    };
    // The rows cover the plain path, a small shift of x and y, and raw values with a shift on a
    // grid that is not square.
    const Case cases[] = {{26, 26, 3, 80, 2, 0, 1.f}, {13, 13, 3, 80, 1, 0, 1.05f}, {7, 5, 2, 3, 3, 1, 2.f}};
    // The OpenMP thread count is a process-wide setting; it is saved here and put back at the end
    // for the tests that follow.
    const int saved = omp_get_max_threads();
    for (const Case &c : cases)
        for (bool in_place : {false, true})
            for (int threads : {1, 3, 8}) {
                omp_set_num_threads(threads);
                Head head(c.w, c.h, c.n, c.n, c.classes, c.batch);
                layer &l = head.l;
                l.new_coords = c.new_coords;
                l.scale_x_y = c.scale_x_y;
                // The generator is seeded afresh for each combination, so all thread counts and
                // both input placements of a case work on the same numbers.
                std::mt19937 gen(4);
                std::uniform_real_distribution<float> dist(-6.f, 6.f);
                for (float &v : head.input) v = dist(gen);
                std::vector<float> expected = head.input;
                const int plane = c.w * c.h;
                for (int b = 0; b < c.batch; ++b)
                    for (int a = 0; a < c.n; ++a) {
                        float *x = expected.data() + vorn_entry_index(l, b, a * plane, 0);
                        // Planes 2 and 3, the raw width and height, are left out: the first call
                        // covers x and y, the second starts at plane 4 and covers objectness and
                        // the classes.
                        if (!c.new_coords) {
                            logistic_array_vector(x, 2 * plane, x);
                            logistic_array_vector(x + 4 * plane, (1 + c.classes) * plane, x + 4 * plane);
                        }
                        if (c.scale_x_y != 1) scal_add_cpu(2 * plane, c.scale_x_y, -0.5f * (c.scale_x_y - 1), x, 1);
                    }
                const std::size_t n = head.input.size();
                // A value other than 0, so that the check at the end proves the forward cleared
                // the gradient.
                std::fill(l.delta, l.delta + n, 9.f);
                network_state s{};
                s.net = head.net;
                s.input = head.input.data();
                // The values must be in l.output before the input pointer is aimed at it, as the
                // forward then reads and writes the same memory.
                if (in_place) {
                    std::copy(head.input.begin(), head.input.end(), l.output);
                    s.input = l.output;
                }
                forward_vorn_layer(l, s);
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " new_coords " << c.new_coords << " in place "
                                                << in_place << " threads " << threads);
                ASSERT_EQ(std::vector<float>(l.output, l.output + n), expected);
                ASSERT_EQ(std::vector<float>(l.delta, l.delta + n), std::vector<float>(n, 0.f));
            }
    omp_set_num_threads(saved);
}

TEST(VornLayer, DecodeBoxForms) {
    float biases[] = {.5f, .5f, 100, 50};
    float x[] = {.5f, .25f, 0.f, std::log(2.f)};
    // Anchor 1 is 100 x 50 in a 200 x 100 network. x = (.5 + 3) / 4 and y = (.25 + 1) / 2; the
    // width is e^0 * 100 / 200 = .5 and the height e^(ln 2) * 50 / 100 = 1.
    box b = get_vorn_box(x, biases, 1, 0, 3, 1, 4, 2, 200, 100, 1, 0);
    EXPECT_FLOAT_EQ(b.x, 3.5f / 4);
    EXPECT_FLOAT_EQ(b.y, 1.25f / 2);
    EXPECT_FLOAT_EQ(b.w, .5f);
    EXPECT_FLOAT_EQ(b.h, 1.f);
    float y[] = {0, 0, .5f, .5f};
    box c = get_vorn_box(y, biases, 1, 0, 0, 0, 1, 1, 200, 100, 1, 1);
    EXPECT_EQ(c.w, 100.f / 200);  // 0.5^2 * 4 = 1: exactly the anchor
    EXPECT_EQ(c.h, 50.f / 100);
}

TEST(VornLayer, DetectionsThresholdsOrderAndCount) {
    Head h(2, 2, 2, 2, 2);
    h.l.new_coords = 1;  // raw outputs: exact values reach the decoder
    const float thresh = .25f;
    // Writes one slot of one cell. The four box values of .5 put the centre in the middle of the
    // cell and give exactly the anchor's size, since .5^2 * 4 = 1.
    auto fire = [&](int a, int row, int col, float obj, float c0, float c1) {
        h.at(0, a, row, col, 4) = obj;
        h.at(0, a, row, col, 5) = c0;
        h.at(0, a, row, col, 6) = c1;
        h.at(0, a, row, col, 0) = .5f;
        h.at(0, a, row, col, 1) = .5f;
        h.at(0, a, row, col, 2) = .5f;
        h.at(0, a, row, col, 3) = .5f;
    };
    // Raw values reach the output as they are, so the -100 fill is replaced by 0, which stays
    // below the threshold.
    for (float &v : h.input) v = 0;
    fire(1, 0, 0, .5f, .5f, .9f);   // class 0 product exactly thresh: prob 0
    fire(0, 0, 1, .25f, 1, 1);      // objectness exactly thresh: no record
    fire(0, 1, 1, .8f, 1, .1f);
    fire(1, 1, 1, .6f, .2f, 1);
    h.l.biases[0] = 10, h.l.biases[1] = 20, h.l.biases[2] = 30, h.l.biases[3] = 40;
    h.forward();
    // The count sizes the record array, so it must agree with the number of records the decoder
    // writes. Objectness has to be above the threshold, and .25 is not above .25.
    int count = vorn_num_detections(h.l, thresh);
    ASSERT_EQ(count, 3);
    auto d = h.dets(count, 2);
    // Records come cell by cell and then slot by slot, although the output stores whole slots one
    // after another.
    ASSERT_EQ(get_vorn_detections(h.l, 100, 100, 100, 100, thresh, nullptr, 1, d.data(), 0), count);
    // cell (0,0) slot 1, then cell (1,1) slots 0 and 1
    EXPECT_EQ(d[0].objectness, .5f);
    EXPECT_EQ(d[0].prob[0], 0.f);
    EXPECT_FLOAT_EQ(d[0].prob[1], .45f);
    EXPECT_FLOAT_EQ(d[0].bbox.w, .3f);  // anchor 1, width 30 of 100
    EXPECT_EQ(d[1].objectness, .8f);
    EXPECT_FLOAT_EQ(d[1].bbox.x, .75f);
    EXPECT_FLOAT_EQ(d[1].bbox.w, .1f);
    EXPECT_EQ(d[2].objectness, .6f);
    EXPECT_EQ(d[2].classes, 2);
    // The probability is objectness times class score, .8 * .1 = .08, and products not above the
    // threshold are stored as 0.
    EXPECT_EQ(d[1].prob[1], 0.f);  // .08 below thresh
    // A smaller capacity is never exceeded.
    auto few = h.dets(1, 2);
    // The last argument is the capacity: three slots qualify, one record fits, and the first in
    // order is kept.
    EXPECT_EQ(get_vorn_detections_capped(h.l, 100, 100, 100, 100, thresh, 1, few.data(), 0, 0, 1), 1);
    EXPECT_EQ(few[0].objectness, .5f);
}

// Anchors that were never set keep the default of .5. A raw size of .5 gives exactly the anchor,
// so the width is .5 / 10 = .05.
TEST(VornLayer, WithoutAnchorsEveryAnchorIsHalfAPixel) {
    Head h(1, 1, 1, 1, 1);
    h.l.new_coords = 1;
    for (float &v : h.input) v = .5f;
    h.forward();
    auto d = h.dets(1, 1);
    ASSERT_EQ(get_vorn_detections(h.l, 10, 10, 10, 10, .1f, nullptr, 1, d.data(), 0), 1);
    EXPECT_FLOAT_EQ(d[0].bbox.w, .05f);
}

struct CorrectCase {
    const char *name;
    int w, h, relative, letter;
    box in, out;
};

TEST(VornLayer, CorrectBoxes) {
    // A 1280 x 720 picture fills 416 x 234 of the network input, with bars of 91 pixels above and
    // below. A height of .2 is 83.2 network pixels, or .3556 of the picture's 234, which is 256
    // pixels of the 720 in the letterboxed pixel case.
    const float H = 0.2f * 416 / 234;
    const CorrectCase cases[] = {
        {"top border", 1280, 720, 1, 1, {.5f, 91.f / 416, .2f, .2f}, {.5f, 0, .2f, H}},
        {"centre", 1280, 720, 1, 1, {.5f, .5f, .2f, .2f}, {.5f, .5f, .2f, H}},
        {"pixels", 1280, 720, 0, 0, {.5f, .5f, .2f, .2f}, {640, 360, 256, 144}},
        {"pixels letterboxed", 1280, 720, 0, 1, {.5f, .5f, .2f, .2f}, {640, 360, 256, 256}},
        {"untouched", 1280, 720, 1, 0, {.3f, .7f, .1f, .2f}, {.3f, .7f, .1f, .2f}},
        {"portrait", 720, 1280, 1, 1, {91.f / 416, .5f, .2f, .2f}, {0, .5f, H, .2f}},
        {"no picture size", 0, 0, 1, 1, {.3f, .7f, .1f, .2f}, {.3f, .7f, .1f, .2f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        detection d{};
        d.bbox = c.in;
        correct_vorn_boxes(&d, 1, c.w, c.h, 416, 416, c.relative, c.letter);
        // The tolerance grows with expected values above 1, so pixel results are held to the same
        // relative precision: .064 for 640.
        EXPECT_NEAR(d.bbox.x, c.out.x, 1e-4 * std::max(1.f, c.out.x));
        EXPECT_NEAR(d.bbox.y, c.out.y, 1e-4 * std::max(1.f, c.out.y));
        EXPECT_NEAR(d.bbox.w, c.out.w, 1e-4 * std::max(1.f, c.out.w));
        EXPECT_NEAR(d.bbox.h, c.out.h, 1e-4 * std::max(1.f, c.out.h));
    }
}

// A bright rectangle letterboxed into the network input and found there is mapped back onto the picture.
TEST(VornLayer, CorrectionUndoesLetterboxGeometry) {
    const struct {
        int w, h;
    } sizes[] = {{1280, 720}, {300, 500}, {417, 415}, {100, 100}};
    for (auto s : sizes) {
        image im = make_image(s.w, s.h, 3);
        // The rectangle lies off centre in both directions, so a wrong offset cannot be hidden by
        // symmetry. In the 1280 x 720 picture it spans 256 to 640 across and 240 to 540 down.
        int x0 = s.w / 5, y0 = s.h / 3, x1 = s.w / 2, y1 = 3 * s.h / 4;
        for (int k = 0; k < 3; ++k)
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) im.data[x + s.w * (y + s.h * k)] = 1;
        image boxed = letterbox_image(im, 416, 416);
        // Bright extent in the boxed image (network pixels).
        int bx0 = 416, by0 = 416, bx1 = -1, by1 = -1;
        // All three channels were painted alike, so scanning the first is enough. The limits start
        // inverted, and the first bright pixel sets all four.
        for (int y = 0; y < 416; ++y)
            for (int x = 0; x < 416; ++x)
                if (boxed.data[x + 416 * y] > .75f) {
                    bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x), by1 = std::max(by1, y);
                }
        detection d{};
        // The right and lower limits are inclusive, hence the + 1: pixels 83 to 207 give a width
        // of 125 and a centre of 145.5.
        d.bbox = box{(bx0 + bx1 + 1) / 2.f / 416, (by0 + by1 + 1) / 2.f / 416, (bx1 + 1 - bx0) / 416.f,
                     (by1 + 1 - by0) / 416.f};
        correct_vorn_boxes(&d, 1, s.w, s.h, 416, 416, 0, 1);
        // The extent is found in whole network pixels, so the error allowed on the picture is
        // counted in them: for a width of 1280 one is about 3.08 picture pixels.
        float scale = std::max(s.w, s.h) / 416.f;  // picture pixels per network pixel
        EXPECT_NEAR(d.bbox.x, (x0 + x1) / 2.f, 1.5f * scale) << s.w << "x" << s.h;
        EXPECT_NEAR(d.bbox.y, (y0 + y1) / 2.f, 1.5f * scale) << s.w << "x" << s.h;
        EXPECT_NEAR(d.bbox.w, x1 - x0, 2 * scale) << s.w << "x" << s.h;
        EXPECT_NEAR(d.bbox.h, y1 - y0, 2 * scale) << s.w << "x" << s.h;
        free_image(im);
        free_image(boxed);
    }
}

// The CPU forward fills the embeddings from the embedding layer; a filter count that n does not divide reads
// only the channels the decoder uses.
TEST(VornLayer, CpuForwardCopiesEmbeddings) {
    // 7 filters over 2 slots give an embedding size of 7 / 2 = 3 in integer division, so 6
    // channels are used and channel 6 is skipped.
    const int batch = 2, n = 2, w = 2, h = 1, filters = 7;  // embedding_size 3, one spare channel
    Head head(w, h, n, n, 1, batch);
    layer src{};
    src.out_w = w, src.out_h = h, src.out_c = filters;
    src.outputs = filters * w * h;
    std::vector<float> src_out(static_cast<size_t>(batch) * src.outputs);
    // Each source value is its own index, so an expected embedding names the place it was read
    // from.
    for (size_t i = 0; i < src_out.size(); ++i) src_out[i] = static_cast<float>(i);
    src.output = src_out.data();
    // Entry 1 is a copy of the head's layer taken before its embedding fields are set; the forward
    // itself runs on head.l.
    std::vector<layer> layers = {src, head.l};
    head.net.layers = layers.data();
    head.net.n = 2;
    head.l.embedding_layer_id = 0;
    head.l.embedding_size = filters / n;
    head.l.embedding_output = static_cast<float *>(std::calloc(batch * 3 * n * w * h, sizeof(float)));
    head.l.new_coords = 1;
    for (float &v : head.input) v = 0;
    head.at(1, 1, 0, 1, 4) = .9f;  // image 1, slot 1, column 1
    head.at(0, 0, 0, 0, 4) = .9f;  // image 0, slot 0, column 0
    head.forward();
    std::vector<float> emb(3, -1);
    auto d = head.dets(1, 1);
    // The caller supplies the buffer for the embedding. It is used for both images below, so the
    // second call overwrites the first one's values.
    d[0].embeddings = emb.data();
    ASSERT_EQ(get_vorn_detections_batch(head.l, 1, 1, 1, 1, .5f, nullptr, 1, d.data(), 0, 1), 1);
    // image 1 starts at 14; slot 1 takes channels 3..5; column 1
    EXPECT_EQ(emb[0], 14 + 3 * 2 + 1);
    EXPECT_EQ(emb[1], 14 + 4 * 2 + 1);
    EXPECT_EQ(emb[2], 14 + 5 * 2 + 1);
    EXPECT_EQ(d[0].embedding_size, 3);
    ASSERT_EQ(get_vorn_detections(head.l, 1, 1, 1, 1, .5f, nullptr, 1, d.data(), 0), 1);
    // Image 0, slot 0, column 0 reads channels 0 to 2 at indices 0, 2 and 4, a step of one plane
    // of 2 cells.
    EXPECT_EQ(emb[0], 0);
    EXPECT_EQ(emb[2], 4);
}

TEST(VornLayer, ResizeKeepsArraysConsistent) {
    Head h(2, 2, 2, 2, 3, 2);
    h.l.embedding_size = 4;
    // Sized for the old 2 x 2 grid: 2 images * 4 values * 2 slots * 4 cells. The resize must
    // enlarge it to 15 cells for the writes below to fit.
    h.l.embedding_output = static_cast<float *>(std::calloc(2 * 4 * 2 * 4, sizeof(float)));
    resize_vorn_layer(&h.l, 5, 3);
    EXPECT_EQ(h.l.outputs, 5 * 3 * 2 * 8);
    EXPECT_EQ(h.l.out_w, 5);
    // Every array is written at its new full size (the sanitizer build checks the extents).
    std::fill(h.l.output, h.l.output + 2 * h.l.outputs, 1.f);
    std::fill(h.l.delta, h.l.delta + 2 * h.l.outputs, 1.f);
    std::fill(h.l.labels, h.l.labels + 2 * 15 * 2, 0);
    std::fill(h.l.class_ids, h.l.class_ids + 2 * 15 * 2, 0);
    std::fill(h.l.embedding_output, h.l.embedding_output + 2 * 4 * 2 * 15, 0.f);
    // An embedding layer on the new grid feeds the resized head.
    layer src{};
    src.out_w = 5, src.out_h = 3, src.out_c = 8, src.outputs = 8 * 15;
    std::vector<float> src_out(2 * 8 * 15, 2.f);
    src.output = src_out.data();
    h.net.layers = &src;
    h.net.n = 1;
    // The head's input vector is not part of the layer, so the test resizes it by hand. Zeros give
    // an objectness of .5, below the .6 asked for at the end.
    h.input.assign(2 * h.l.outputs, 0.f);
    h.forward();
    // The very last element, so the copy has to reach the end of image 1.
    EXPECT_EQ(h.l.embedding_output[2 * 4 * 2 * 15 - 1], 2.f);
    EXPECT_EQ(vorn_num_detections_batch(h.l, .6f, 1), 0);
}

TEST(VornLayer, MirroredAveraging) {
    Head h(4, 1, 1, 1, 1, 2);  // even width: every column has a mirror partner
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-1, 1);
    int o = h.l.outputs;
    for (int i = 0; i < o; ++i) h.l.output[i] = u(gen);
    for (int z = 0; z < 6; ++z)
        for (int c = 0; c < 4; ++c) {
            // Image 1 is built as the mirror of image 0: columns are reversed in all 6 planes, and
            // the x plane also changes sign. Averaging undoes both, so the mean of two equal
            // values must leave image 0 as it was.
            float v = h.l.output[z * 4 + (3 - c)];
            h.l.output[o + z * 4 + c] = z == 0 ? -v : v;
        }
    std::vector<float> before(h.l.output, h.l.output + o);
    average_flipped_vorn_output(h.l);
    for (int i = 0; i < o; ++i) EXPECT_FLOAT_EQ(h.l.output[i], before[i]) << i;
}

}  // namespace qxt_heads_test_vorn_layer
}  // namespace
