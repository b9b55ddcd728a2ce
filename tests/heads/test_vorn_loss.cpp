// The anchor head's training forward: matching, deltas, counters, labels, the loss line and the cost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "heads/box.h"
#include "heads/vorn_layer.h"
#include "heads/vorn_loss.h"
#include "image_test_support.h"
#include "network/network.h"

namespace {
namespace qxt_heads_test_vorn_loss {

// Inverse of the sigmoid, used to pick a raw input whose activation is a chosen value: logit(.3)
// is log(3/7), about -0.847, which activates back to .3. It needs p strictly between 0 and 1.
float logit(float p) { return std::log(p / (1 - p)); }

// A head on a network of its own (for the shared counters and cells), its raw input and truth rows.
struct Rig {
    // The declaration order matters: members are initialised in this order, and both vectors take
    // their sizes from l.
    network net;
    layer l;
    std::vector<float> input, truth;
    // Raw inputs start at -10, where the sigmoid is about 0.000045, so an untouched cell predicts
    // almost nothing. Truths start at 0, and x = 0 ends a truth list, so a fresh Rig has no
    // truths. An empty mask passes null to the layer.
    Rig(int batch, int w, int h, int n, int total, int classes, int max_boxes, int net_size,
        std::vector<int> mask = {})
        : net(make_network(0)),
          l(make_vorn_layer(batch, w, h, n, total, mask.empty() ? nullptr : copy_mask(mask), classes, max_boxes)),
          input(static_cast<size_t>(l.batch) * l.outputs, -10.f),
          truth(static_cast<size_t>(l.batch) * l.truths, 0.f) {
        net.w = net.h = net_size;
        l.iou_normalizer = .75f;
        l.obj_normalizer = 1;
        l.cls_normalizer = 1;
        // With both truth_thresh and iou_thresh at 1, a truth trains just its best-fitting anchor.
        // Tests lower one of them to switch on the first-pass match or the extra anchors.
        l.ignore_thresh = .5f;
        l.truth_thresh = 1;
        l.iou_thresh = 1;
        l.iou_loss = MSE;
        l.show_details = 1;
        l.scale_x_y = 1;
        // The largest finite float, so that clipping leaves the finite deltas unchanged and the
        // expected numbers hold.
        l.max_delta = 3.4028235e38f;
    }
    // The Rig owns the layer and the network and releases both here, so tests that loop over
    // several Rigs go through pointers instead of copies.
    ~Rig() {
        free_layer(l);
        free_network(net);
    }
    // Makes a malloc'd copy to hand to make_vorn_layer. The Rig keeps no pointer to the block and
    // does not free it itself.
    static int *copy_mask(const std::vector<int> &m) {
        int *p = static_cast<int *>(std::malloc(m.size() * sizeof(int)));
        std::memcpy(p, m.data(), m.size() * sizeof(int));
        return p;
    }
    void anchors(const std::vector<float> &wh) { std::copy(wh.begin(), wh.end(), l.biases); }
    // Maps batch, anchor slot, row, column and entry to a flat index. Entries 0 to 3 are the box,
    // 4 is objectness and 5 onwards are the classes. Slot a is the position within this head's
    // mask, not the index among the total anchors.
    int at(int b, int a, int row, int col, int e) const {
        return vorn_entry_index(l, b, a * l.w * l.h + row * l.w + col, e);
    }
    float &raw(int b, int a, int row, int col, int e) { return input[at(b, a, row, col, e)]; }
    float d(int b, int a, int row, int col, int e) const { return l.delta[at(b, a, row, col, e)]; }
    float out(int b, int a, int row, int col, int e) const { return l.output[at(b, a, row, col, e)]; }
    // Writes record t of image b as x, y, w, h, class, track. The track value is what the tests
    // later find in l.labels. A record is reached only if those before it have a nonzero x.
    void put_truth(int b, int t, box bx, float cls, float track = 0) {
        float *r = truth.data() + static_cast<size_t>(b) * l.truths + static_cast<size_t>(t) * l.truth_size;
        r[0] = bx.x, r[1] = bx.y, r[2] = bx.w, r[3] = bx.h, r[4] = cls, r[5] = track;
    }
    // Builds a state that points into the Rig's own vectors, so anything that resizes input or
    // truth must happen before this call. The network is copied, but its counters are pointers, so
    // total_bbox() and rewritten_bbox() see what the step wrote.
    network_state state(int train) {
        network_state s{};
        s.input = input.data();
        s.truth = truth.data();
        s.train = train;
        // Shows up in the loss line as "Region 7".
        s.index = 7;
        s.net = net;
        return s;
    }
    void train() { forward_vorn_layer(l, state(1)); }
    // Runs the step in two calls so that the loss can be given the sequential job mode. The order
    // is fixed: the first call fills l.output, which the loss then reads.
    void train_sequential() {
        forward_vorn_layer(l, state(0));  // activation only
        forward_vorn_layer_loss(l, state(1), vorn_jobs::sequential);
    }
    size_t size() const { return static_cast<size_t>(l.batch) * l.outputs; }
    size_t slots() const { return static_cast<size_t>(l.batch) * l.w * l.h * l.n; }
    int total_bbox() const { return *net.total_bbox; }
    int rewritten_bbox() const { return *net.rewritten_bbox; }
};

// Runs f with both streams captured and returns only stderr, where the loss line goes. googletest
// allows one capture per stream at a time, so f must not start its own; tests that need the stdout
// warnings capture by hand instead.
std::string quietly(const std::function<void()> &f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    ::testing::internal::GetCapturedStdout();
    return ::testing::internal::GetCapturedStderr();
}

// Counts matches by restarting one character after each hit, so overlapping matches count too.
int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// With no truths the expected delta is obj_normalizer * (0 - output) on objectness and 0 on the
// box and class entries. The inner loop covers 8 entries: 4 box, 1 objectness, 3 classes.
TEST(VornLoss, WithoutTruthsOnlyObjectnessIsPushedDown) {
    Rig r(2, 3, 3, 2, 2, 3, 4, 96);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-3, 3);
    for (float &v : r.input) v = u(gen);
    r.raw(1, 1, 2, 0, 4) = NAN;  // a broken objectness is reset before matching
    r.l.obj_normalizer = .7f;
    quietly([&] { r.train(); });
    double sum = 0;
    for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a)
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    for (int e = 0; e < 8; ++e) {
                        float expect = e == 4 ? -.7f * r.out(b, a, row, col, 4) : 0.f;
                        EXPECT_EQ(r.d(b, a, row, col, e), expect) << b << a << row << col << e;
                        sum += static_cast<double>(r.d(b, a, row, col, e)) * r.d(b, a, row, col, e);
                    }
    // The NaN written above must come out as 0, which also makes its expected delta 0 and keeps
    // the cost finite.
    EXPECT_EQ(r.out(1, 1, 2, 0, 4), 0.f);
    EXPECT_NEAR(r.l.cost[0], sum, 1e-5);
    EXPECT_EQ(r.total_bbox(), 0);
    for (size_t i = 0; i < r.slots(); ++i) EXPECT_EQ(r.l.labels[i], -1);
}

TEST(VornLoss, SquaredErrorWorkedNumbersThroughTheStep) {
    // 13 x 13 head, network 416, anchor 104 x 104, truth {0.5, 0.5, 0.25, 0.25} of class 1: cell (6, 6).
    Rig r(1, 13, 13, 1, 1, 2, 4, 416);
    r.anchors({104, 104});
    // Replaces the Rig's .75 so that the box deltas below are not scaled.
    r.l.iou_normalizer = 1;
    r.raw(0, 0, 6, 6, 0) = logit(.3f);
    r.raw(0, 0, 6, 6, 1) = 0;
    r.raw(0, 0, 6, 6, 2) = .1f;
    r.raw(0, 0, 6, 6, 3) = 0;
    r.raw(0, 0, 6, 6, 4) = 0;
    r.raw(0, 0, 6, 6, 5) = r.raw(0, 0, 6, 6, 6) = 0;
    r.put_truth(0, 0, {.5f, .5f, .25f, .25f}, 1, 42);
    std::string err = quietly([&] { r.train(); });
    // The truth centre is .5 * 13 = 6.5, so the target inside cell 6 is .5 and the error is .5 -
    // .3 = .2. The expected value includes a small-box weight of 2 - .25 * .25 = 1.9375, giving .2
    // * 1.9375 = .3875.
    EXPECT_NEAR(r.d(0, 0, 6, 6, 0), .3875f, 1e-5);
    EXPECT_NEAR(r.d(0, 0, 6, 6, 1), 0, 1e-6);
    // The target is log(.25 * 416 / 104) = log(1) = 0 against a raw .1, so -.1 * 1.9375 = -.19375.
    EXPECT_NEAR(r.d(0, 0, 6, 6, 2), -.19375f, 1e-6);
    EXPECT_NEAR(r.d(0, 0, 6, 6, 3), 0, 1e-6);
    // A raw 0 activates to .5, so objectness and the true class get 1 - .5 and the other class
    // gets 0 - .5.
    EXPECT_FLOAT_EQ(r.d(0, 0, 6, 6, 4), .5f);
    EXPECT_FLOAT_EQ(r.d(0, 0, 6, 6, 5), -.5f);
    EXPECT_FLOAT_EQ(r.d(0, 0, 6, 6, 6), .5f);
    // Labels are laid out by slot, then row, then column, so cell (6, 6) of the only slot is 6 *
    // 13 + 6 = 84. It holds the truth's track value, while class_ids holds its class.
    EXPECT_EQ(r.l.labels[6 * 13 + 6], 42);
    EXPECT_EQ(r.l.class_ids[6 * 13 + 6], 1);
    EXPECT_EQ(r.l.class_ids[6 * 13 + 5], -1);
    EXPECT_EQ(r.total_bbox(), 1);
    EXPECT_EQ(r.rewritten_bbox(), 0);
    EXPECT_NE(err.find("v3 (mse loss, Normalizer: (iou: 1.00, obj: 1.00, cls: 1.00) Region 7 Avg (IOU: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("count: 1, class_loss = "), std::string::npos);
}

TEST(VornLoss, SecondTruthInACellRewritesAndAveragingHalvesTheBox) {
    // Two truths, one cell, one best anchor; the second of another class gives the slot two positive classes.
    auto run = [](float iou_thresh, float second_class, std::vector<float> *box_deltas) {
        Rig r(1, 13, 13, 1, 1, 2, 4, 416);
        r.anchors({104, 104});
        r.l.iou_thresh = iou_thresh;
        r.put_truth(0, 0, {.5f, .5f, .25f, .25f}, 1);
        // Its centre is .52 * 13 = 6.76 and .48 * 13 = 6.24, so it falls in cell (6, 6) like the
        // first truth. That is why two boxes are counted and one of them as a rewrite.
        r.put_truth(0, 1, {.52f, .48f, .24f, .26f}, second_class);
        quietly([&] { r.train(); });
        EXPECT_EQ(r.total_bbox(), 2);
        EXPECT_EQ(r.rewritten_bbox(), 1);
        for (int k = 0; k < 4; ++k) box_deltas->push_back(r.d(0, 0, 6, 6, k));
        return std::vector<float>{r.d(0, 0, 6, 6, 5), r.d(0, 0, 6, 6, 6)};
    };
    std::vector<float> full, halved, same;
    std::vector<float> cls = run(1, 0, &full);
    EXPECT_NEAR(cls[0], 1, 1e-4);  // the first truth set class 0's entry: the second rewrites it in place
    // Averaging is expected only with iou_thresh below 1. At .99 the two positive classes in the
    // slot divide its box deltas by 2, while the run at 1 above keeps them whole.
    run(.99f, 0, &halved);
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(halved[k], full[k] / 2) << k;
    std::vector<float> one = run(.99f, 1, &same);  // one positive class: nothing to average
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(same[k], full[k]) << k;
    // When both truths are class 1, class 0 is a negative and is pushed down.
    EXPECT_LT(one[0], 0);
}

TEST(VornLoss, CloseMatchAboveTruthThreshTrainsInTheFirstPass) {
    // 4 x 4 head, network 64; anchor 0 = 16 x 16 fits the truth's shape, anchor 1 = 48 x 24 does not. Slot 1's
    // prediction at cell (1, 1) covers 0.9 of the truth.
    for (float truth_thresh : {.8f, 1.f}) {
        Rig r(1, 4, 4, 2, 2, 1, 4, 64);
        r.anchors({16, 16, 48, 24});
        r.l.truth_thresh = truth_thresh;
        r.put_truth(0, 0, {.375f, .375f, .25f, .25f}, 0);
        // Raw 0 puts the centre at (1 + .5) / 4 = .375, the truth's own centre. The width is .3 *
        // 48 / 64 = .225 and the height 2/3 * 24 / 64 = .25, so the overlap is .225 / .25 = .9:
        // above a truth_thresh of .8 but below 1.
        r.raw(0, 1, 1, 1, 0) = r.raw(0, 1, 1, 1, 1) = 0;
        r.raw(0, 1, 1, 1, 2) = std::log(.3f);
        r.raw(0, 1, 1, 1, 3) = std::log(2.f / 3);
        r.raw(0, 1, 1, 1, 4) = r.raw(0, 1, 1, 1, 5) = 0;
        quietly([&] { r.train(); });
        bool pass1 = truth_thresh < 1;
        EXPECT_EQ(r.total_bbox(), pass1 ? 2 : 1);
        EXPECT_NE(r.d(0, 0, 1, 1, 0), 0);  // the anchor match of the second pass
        // At truth_thresh 1 the slot is not trained, yet its delta is 0 and not -.5: an overlap of
        // .9 is above ignore_thresh (.5), which spares it the push towards 0.
        EXPECT_FLOAT_EQ(r.d(0, 1, 1, 1, 4), pass1 ? .5f : 0.f);
        EXPECT_EQ(r.d(0, 1, 1, 1, 2) != 0, pass1);
        EXPECT_EQ(r.l.labels[0 * 16 + 5], 0);   // slot 0, cell (1, 1)
        EXPECT_EQ(r.l.labels[1 * 16 + 5], -1);  // the first pass writes no label
    }
}

TEST(VornLoss, BestAnchorOfAnotherHeadTrainsOnlyAboveIouThresh) {
    // Mask {0}; the truth's shape fits anchor 1 (another head's). Anchor 0 overlaps it by 1/9 in shape.
    for (float iou_thresh : {1.f, .1f}) {
        // The head holds one of two anchors. The truth is .75 * 64 = 48 pixels square, an exact
        // fit for anchor 1, and the shape overlap with anchor 0 is 16 * 16 / (48 * 48) = .111,
        // just above the .1 tried here.
        Rig r(1, 4, 4, 1, 2, 1, 4, 64, {0});
        r.anchors({16, 16, 48, 48});
        r.l.iou_thresh = iou_thresh;
        r.put_truth(0, 0, {.375f, .375f, .75f, .75f}, 0, 9);
        quietly([&] { r.train(); });
        bool trained = iou_thresh < 1;
        EXPECT_EQ(r.total_bbox(), trained ? 1 : 0);
        EXPECT_EQ(r.d(0, 0, 1, 1, 0) != 0, trained);
        for (size_t i = 0; i < r.slots(); ++i) EXPECT_EQ(r.l.labels[i], -1);  // extra anchors write no label
    }
}

TEST(VornLoss, TruthsOnTheEdgeOrOutsideStayInTheirImage) {
    // The step writes bad_label.list, which is read back by its bare name. The exact line count at
    // the end holds only if nothing else has written to that file.
    qx_test::ScratchDir dir;
    // Both Rigs share the truth in image 0, and only edge gets the odd ones, in image 2. Any
    // difference in the first two images would therefore come from a cell index that left image 2,
    // as a negative row could.
    Rig base(3, 4, 4, 1, 1, 2, 4, 64), edge(3, 4, 4, 1, 1, 2, 4, 64);
    for (Rig *r : {&base, &edge}) {
        r->anchors({16, 16});
        r->put_truth(0, 0, {.6f, .3f, .2f, .2f}, 0);
    }
    edge.put_truth(2, 0, {1.f, .5f, .2f, .2f}, 0, 1);
    edge.put_truth(2, 1, {1.3f, 1.f, .2f, .2f}, 1, 2);
    edge.put_truth(2, 2, {NAN, .5f, .2f, .2f}, 0, 3);
    edge.put_truth(2, 3, {.5f, -.2f, .2f, .2f}, 1, 4);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    base.train();
    edge.train();
    ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    size_t per_image = static_cast<size_t>(base.l.outputs);
    for (size_t i = 0; i < 2 * per_image; ++i) ASSERT_EQ(edge.l.delta[i], base.l.delta[i]) << i;
    // 1 * 4 gives column 4 in a grid of 0 to 3, so it is held at 3. The leading 2 * 16 skips the
    // 16 slots of each earlier image.
    EXPECT_EQ(edge.l.labels[2 * 16 + 2 * 4 + 3], 1);  // x = 1: the last column
    EXPECT_EQ(edge.l.labels[2 * 16 + 3 * 4 + 3], 2);  // x = 1.3, y = 1: the bottom-right cell
    EXPECT_EQ(edge.l.labels[2 * 16 + 0 * 4 + 2], 4);  // y = -0.2: the top row
    // One truth from image 0 and three from image 2. The NaN record is not trained, but the valid
    // record after it still is.
    EXPECT_EQ(edge.total_bbox(), 1 + 3);
    // The records with x = 1.3, x = NaN and y = -0.2 are reported. The one at exactly x = 1 is
    // not.
    EXPECT_EQ(occurrences(out, " Wrong label: truth.x = "), 3);
    std::string listed = qx_test::read_file("bad_label.list");
    EXPECT_NE(listed.find("\"Wrong label: truth.x = 1.300000, truth.y = 1.000000, truth.w = 0.200000, "
                          "truth.h = 0.200000\"\n"),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("truth.x = nan"), std::string::npos);
    EXPECT_EQ(occurrences(listed, "\n"), 3);
}

TEST(VornLoss, TruthListEndsAtXZeroOrAtMax) {
    // max 3: image 0 stops at its second record; image 1 is full and a valid record follows the array.
    Rig r(2, 4, 4, 1, 1, 1, 3, 64);
    r.anchors({16, 16});
    r.put_truth(0, 0, {.1f, .1f, .2f, .2f}, 0);
    r.put_truth(0, 1, {0, .5f, .2f, .2f}, 0);
    r.put_truth(0, 2, {.6f, .6f, .2f, .2f}, 0);
    for (int t = 0; t < 3; ++t) r.put_truth(1, t, {.1f + .3f * t, .5f, .2f, .2f}, 0);
    std::vector<float> after = {.9f, .9f, .2f, .2f, 0, 0};
    // Placed right after image 1's last record, so reading past max_boxes would find a plausible
    // truth and raise the count to 5. The insert may reallocate, so it has to come before train()
    // takes the pointer.
    r.truth.insert(r.truth.end(), after.begin(), after.end());
    quietly([&] { r.train(); });
    EXPECT_EQ(r.total_bbox(), 1 + 3);
    EXPECT_EQ(r.l.labels[2 * 4 + 2], -1);  // image 0's third record is not read
}

TEST(VornLoss, ClassIdsOutOfRangeBeforeOrAfterTheMapAreSkipped) {
    Rig r(1, 2, 2, 1, 1, 3, 4, 64);
    r.anchors({32, 32});
    r.l.map = static_cast<int *>(std::malloc(3 * sizeof(int)));
    // The range check is needed twice. Class 5 is already outside the three-entry map, class 1 is
    // in range but maps to 7, and class 2 maps to 1 and is the one that trains.
    r.l.map[0] = 0, r.l.map[1] = 7, r.l.map[2] = 1;
    r.put_truth(0, 0, {.25f, .25f, .5f, .5f}, 5);
    r.put_truth(0, 1, {.75f, .25f, .5f, .5f}, 1);
    r.put_truth(0, 2, {.75f, .75f, .5f, .5f}, 2);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    r.train();
    ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "Warning: in txt-labels class_id=5 >= classes=3 in cfg-file. In txt-labels class_id "
                               "should be [from 0 to 2]"),
              4);  // once per slot
    // The same count as for class 5: the 2 x 2 head with one anchor has 4 slots, and the message
    // names the mapped id, not the 1 in the truth.
    EXPECT_EQ(occurrences(out, "class_id=7 >="), 4);
    EXPECT_EQ(r.total_bbox(), 1);
    EXPECT_EQ(r.l.class_ids[3], 1);
    EXPECT_EQ(r.l.class_ids[0], -1);
    EXPECT_EQ(r.l.class_ids[1], -1);
    // Entry 6 is 5 + mapped class 1.
    EXPECT_GT(r.d(0, 0, 1, 1, 6), 0);
}

struct LossLineCase {
    IOU_LOSS kind;
    int show_details;
    const char *prefix;
};

// Without details, or with squared error, the cost is the sum of all squared deltas. With details
// and an overlap loss it is iou_normalizer times the box loss plus obj_normalizer times the
// squares of the objectness and class deltas.
TEST(VornLoss, LossLineAndCostPerBoxLoss) {
    const LossLineCase cases[] = {
        {MSE, 0, "v3 (mse loss"},   {MSE, 1, "v3 (mse loss"},   {GIOU, 1, "v3 (giou loss"},
        {GIOU, 0, "v3 (giou loss"}, {DIOU, 1, "v3 (iou loss"},  {CIOU, 1, "v3 (iou loss"},
        {IOU, 1, "v3 (iou loss"},
    };
    for (const LossLineCase &c : cases) {
        SCOPED_TRACE(c.prefix);
        Rig r(2, 4, 4, 1, 1, 2, 4, 64);
        r.anchors({16, 16});
        r.l.iou_loss = c.kind;
        r.l.show_details = c.show_details;
        r.l.obj_normalizer = 2;  // the class share is weighted by it
        r.l.iou_normalizer = .5f;
        // The truth centre is .6 * 4 = 2.4 and .35 * 4 = 1.4, so row 1, column 2 is the cell that
        // trains. Nonzero raw values there give the prediction a real overlap to measure.
        r.raw(0, 0, 1, 2, 0) = r.raw(0, 0, 1, 2, 1) = .3f;
        r.raw(0, 0, 1, 2, 2) = .2f;
        r.put_truth(0, 0, {.6f, .35f, .3f, .2f}, 1);
        std::string err = quietly([&] { r.train(); });
        EXPECT_EQ(occurrences(err, "v3 ("), 1) << err;
        EXPECT_EQ(err.find(c.prefix), 0u) << err;
        double all = 0, rest = 0;
        for (size_t i = 0; i < r.size(); ++i) {
            double v = r.l.delta[i];
            all += v * v;
            // Recovers the entry from a flat index: one anchor on a 4 x 4 grid stores each entry
            // as a plane of 16 values, so indices 64 and up within an image are objectness and
            // classes.
            int entry = static_cast<int>((i % r.l.outputs) / 16);
            if (entry >= 4) rest += v * v;
        }
        double expected = all;
        if (c.show_details && c.kind != MSE) {
            box pred = get_vorn_box(r.l.output, r.l.biases, 0, r.at(0, 0, 1, 2, 0), 2, 1, 4, 4, 64, 64, 16, 0);
            box truth{.6f, .35f, .3f, .2f};
            // Only GIOU reports its own measure. DIOU and CIOU are expected to report plain IoU,
            // matching the "iou loss" prefix they share with IOU.
            double loss = 1 - (c.kind == GIOU ? box_giou(pred, truth) : box_iou(pred, truth));
            expected = .5 * loss + 2 * rest;
        }
        EXPECT_NEAR(r.l.cost[0], expected, 1e-4 * (1 + expected));
    }
}

// Settings that steer the step down different paths: a truth_thresh below 1 adds first-pass
// matches, an iou_thresh below 1 adds extra anchors, and the rest change the objectness and class
// deltas.
struct ParallelCase {
    const char *name;
    IOU_LOSS kind;
    float iou_thresh, truth_thresh;
    int focal, smooth;
    float eps;
    bool multipliers;
};

TEST(VornLoss, ThreadedAndSequentialStepsAreIdentical) {
    const ParallelCase cases[] = {
        {"mse", MSE, 1, 1, 0, 0, 0, false},
        {"ciou extras focal", CIOU, .3f, .7f, 1, 0, .1f, true},
        {"giou smooth", GIOU, .5f, 1, 0, 1, 0, true},
    };
    for (const ParallelCase &c : cases) {
        SCOPED_TRACE(c.name);
        qx_test::ScratchDir dir;
        Rig threaded(6, 5, 4, 2, 3, 3, 8, 96, {0, 2}), sequential(6, 5, 4, 2, 3, 3, 8, 96, {0, 2});
        std::mt19937 gen(11);
        // Positions stay clear of 0, since a truth with x = 0 would cut its list short.
        std::uniform_real_distribution<float> u(-2.5f, 2.5f), pos(.02f, .98f), size(.05f, .6f);
        std::vector<float> input(threaded.input.size());
        for (float &v : input) v = u(gen);
        for (Rig *r : {&threaded, &sequential}) {
            r->anchors({10, 14, 23, 27, 37, 58});
            r->l.iou_loss = c.kind;
            r->l.iou_thresh = c.iou_thresh;
            r->l.truth_thresh = c.truth_thresh;
            r->l.focal_loss = c.focal;
            r->l.objectness_smooth = c.smooth;
            r->l.label_smooth_eps = c.eps;
            if (c.multipliers) {
                r->l.classes_multipliers = static_cast<float *>(std::malloc(3 * sizeof(float)));
                r->l.classes_multipliers[0] = 1, r->l.classes_multipliers[1] = 2.5f, r->l.classes_multipliers[2] = 4;
            }
            r->input = input;
        }
        std::mt19937 tgen(3);
        for (int b = 0; b < 6; ++b) {
            int count = 2 + b % 4;
            for (int t = 0; t < count; ++t) {
                box bx{pos(tgen), pos(tgen), size(tgen), size(tgen)};
                float cls = static_cast<float>(t % 3);
                // Both Rigs get the same drawn box. Drawing separately for each would advance the
                // generator and give them different truths.
                threaded.put_truth(b, t, bx, cls, t);
                sequential.put_truth(b, t, bx, cls, t);
            }
        }
        for (Rig *r : {&threaded, &sequential}) {  // image 5 has 3 truths; these follow them
            // Adds a corner truth, one off the picture and one with class 7 of 3, so that the
            // held-back and rejected cases are compared too. They must start at record 3, as a gap
            // would end the list before them.
            r->put_truth(5, 3, {1.f, 1.f, .3f, .3f}, 2, 50);
            r->put_truth(5, 4, {1.3f, .4f, .3f, .3f}, 1, 51);
            r->put_truth(5, 5, {.5f, .5f, .3f, .3f}, 7, 52);
        }
        quietly([&] {
            threaded.train();
            sequential.train_sequential();
        });
        // Compares bytes, which is stricter than float equality: it tells 0 from -0 and would
        // accept only identical NaNs.
        EXPECT_EQ(std::memcmp(threaded.l.delta, sequential.l.delta, threaded.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(threaded.l.output, sequential.l.output, threaded.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(threaded.l.labels, sequential.l.labels, threaded.slots() * sizeof(int)), 0);
        EXPECT_EQ(std::memcmp(threaded.l.class_ids, sequential.l.class_ids, threaded.slots() * sizeof(int)), 0);
        EXPECT_EQ(threaded.l.cost[0], sequential.l.cost[0]);
        EXPECT_TRUE(std::isfinite(threaded.l.cost[0]));
        EXPECT_EQ(threaded.total_bbox(), sequential.total_bbox());
        EXPECT_EQ(threaded.rewritten_bbox(), sequential.rewritten_bbox());
        // Guards against a comparison that passes because hardly anything trained.
        EXPECT_GT(threaded.total_bbox(), 6);
    }
}

TEST(VornLoss, PredictionComputesNoLossAndBackwardAddsTheDelta) {
    Rig r(1, 2, 2, 1, 1, 1, 4, 64);
    r.put_truth(0, 0, {.5f, .5f, .2f, .2f}, 0);
    // A marker value: it survives only if the prediction pass leaves the cost alone. The truth is
    // set beforehand, so the zero deltas come from train = 0 and not from a lack of truths.
    r.l.cost[0] = 123;
    forward_vorn_layer(r.l, r.state(0));
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r.l.delta[i], 0);
    EXPECT_EQ(r.l.cost[0], 123);
    EXPECT_EQ(r.total_bbox(), 0);
    quietly([&] { r.train(); });
    // Starts at 1, not 0, so that adding the layer's delta can be told from overwriting with it.
    std::vector<float> previous(r.size(), 1.f);
    network_state s = r.state(1);
    s.delta = previous.data();
    backward_vorn_layer(r.l, s);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(previous[i], 1.f + r.l.delta[i]);
}

}  // namespace qxt_heads_test_vorn_loss
}  // namespace
