// The Gaussian head: layout, activation and decoding worked examples, the Gaussian box delta against its
// closed form and finite differences, the class and averaging rules, the loss options, and truths that must not
// write outside their image.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/quil_cuda.h"
#include "heads/box.h"
#include "heads/gaussian_vorn_layer.h"
#include "heads/gaussian_vorn_loss.h"
#include "network/network.h"

namespace {
namespace qxt_heads_test_gaussian_vorn {

// Builds a small Gaussian head on the CPU with neutral settings and drives it through its forward
// pass, so the tests can read outputs, deltas, cost and the printed report directly. Each slot
// holds 9 + classes planes: a mean and an uncertainty for x, y, w and h in entries 0 to 7,
// objectness in 8, class scores from 9. truth_rows() builds the truth array, train() computes the
// loss and its deltas, infer() only activates, and at() finds an entry. Tests change fields of l
// between construction and the forward call.
struct Gaussian {
    network net;
    layer l;
    Gaussian(int batch, int w, int h, int n, int classes, int max_boxes = 4) : net(make_network(0)) {
        const int saved = current_gpu_index.load();
        // The layer is made with no GPU selected, and the earlier index is put back right after so
        // that other tests are not affected.
        current_gpu_index.store(-1);
        l = make_gaussian_vorn_layer(batch, w, h, n, n, nullptr, classes, max_boxes);
        current_gpu_index.store(saved);
        net.w = net.h = 100;
        // With every normalizer at 1 the deltas come out as plain differences that can be checked
        // by hand.
        l.iou_normalizer = l.obj_normalizer = l.cls_normalizer = l.uc_normalizer = l.delta_normalizer = 1;
        l.ignore_thresh = .5f;
        l.truth_thresh = 1;
        // No overlap exceeds 1, so extra anchors are not trained on IoU and just the best one
        // answers for a truth.
        l.iou_thresh = 1;
        l.max_delta = FLT_MAX;
        l.vorn_point = POINT_CENTER;
        l.iou_loss = MSE;
        // With a 100 x 100 input, a raw size of 0 decodes to exp(0) * 50 / 100 = .5 of the
        // picture.
        for (int k = 0; k < 2 * n; ++k) l.biases[k] = 50;
    }
    ~Gaussian() {
        free_layer(l);
        free_network(net);
    }
    Gaussian(const Gaussian &) = delete;
    Gaussian &operator=(const Gaussian &) = delete;
    size_t size() const { return static_cast<size_t>(l.batch) * l.outputs; }
    // Takes the column before the row. The result is an index into the whole batch, so it fits
    // output and delta alike.
    int at(int b, int a, int col, int row, int e) const {
        return gaussian_vorn_entry_index(l, b, a * l.w * l.h + row * l.w + col, e);
    }
    // Runs the CPU forward with training; returns what the loss printed on standard error.
    std::string train(std::vector<float> &input, std::vector<float> &truth) {
        network_state s{};
        s.input = input.data();
        s.truth = truth.data();
        s.train = 1;
        s.net = net;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        forward_gaussian_vorn_layer(l, s);
        ::testing::internal::GetCapturedStdout();
        // The loss report goes to standard error; standard output is captured only to keep the
        // test log quiet.
        return ::testing::internal::GetCapturedStderr();
    }
    void infer(std::vector<float> &input) {
        network_state s{};
        s.input = input.data();
        s.net = net;
        // The state has no truth and train is 0, so this call stops at the activated outputs.
        forward_gaussian_vorn_layer(l, s);
    }
    // Each inner vector is one image's truths laid end to end, six floats each, starting with x,
    // y, w, h and class. Images not given, and the rest of each row, stay 0, meaning no truth.
    std::vector<float> truth_rows(const std::vector<std::vector<float>> &images) const {
        std::vector<float> t(static_cast<size_t>(l.batch) * l.truths, 0.f);
        for (size_t b = 0; b < images.size(); ++b)
            for (size_t k = 0; k < images[b].size(); ++k) t[b * l.truths + k] = images[b][k];
        return t;
    }
};

float logistic(float x) { return 1 / (1 + std::exp(-x)); }

TEST(GaussianVorn, LayoutActivationAndBoxes) {
    Gaussian g(2, 3, 2, 2, 2);
    EXPECT_EQ(g.l.outputs, 3 * 2 * 2 * 11);
    // Entries are stored as planes of 3 * 2 = 6 cells: 132 for the first image, 66 for anchor 0, 5
    // * 6 for the entries before this one, and cell 4, which makes 232.
    EXPECT_EQ(gaussian_vorn_entry_index(g.l, 1, 1 * 6 + 4, 5), g.l.outputs + 1 * 6 * 11 + 5 * 6 + 4);
    g.l.scale_x_y = 2;
    std::vector<float> input(g.size(), 2.f);
    g.infer(input);
    EXPECT_FLOAT_EQ(g.l.output[g.at(1, 1, 2, 1, 0)], 2 * logistic(2) - .5f);  // x shifted
    EXPECT_FLOAT_EQ(g.l.output[g.at(1, 1, 2, 1, 1)], logistic(2));            // its uncertainty is not
    EXPECT_FLOAT_EQ(g.l.output[g.at(1, 1, 2, 1, 4)], 2);                      // w and h stay raw
    EXPECT_FLOAT_EQ(g.l.output[g.at(1, 1, 2, 1, 6)], 2);
    EXPECT_FLOAT_EQ(g.l.output[g.at(1, 1, 2, 1, 7)], logistic(2));
    EXPECT_FLOAT_EQ(g.l.output[g.at(1, 1, 2, 1, 10)], logistic(2));
    std::vector<float> zero(g.size(), 0.f);
    g.infer(zero);
    // 2 * .5 - .5 = .5: the scaling stretches the range around the cell's centre and leaves the
    // centre in place.
    EXPECT_FLOAT_EQ(g.l.output[g.at(0, 0, 0, 0, 0)], .5f);  // raw 0 with scale_x_y 2

    const float biases[] = {116, 90};
    const float raw[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    box b = get_gaussian_vorn_box(raw, biases, 0, 0, 0, 0, 13, 13, 416, 416, 1, POINT_CENTER);
    // exp(0) * 116 / 416: the anchor's width as a share of the input.
    EXPECT_NEAR(b.w, 0.278846f, 1e-6);
    box lt = get_gaussian_vorn_box(raw, biases, 0, 0, 0, 0, 13, 13, 416, 416, 1, POINT_LEFT_TOP);
    // Here the predicted point is the box's corner, at the origin of the grid, so the centre lies
    // half a box to the right and below it.
    EXPECT_FLOAT_EQ(lt.x, b.w / 2);
    EXPECT_FLOAT_EQ(lt.y, b.h / 2);
    box rb = get_gaussian_vorn_box(raw, biases, 0, 0, 1, 1, 13, 13, 416, 416, 1, POINT_RIGHT_BOTTOM);
    // The predicted point is now the opposite corner, at 1 / 13, so the centre moves back by half
    // a width.
    EXPECT_FLOAT_EQ(rb.x, 1.f / 13 - b.w / 2);
}

// One slot with objectness o, class score .8 and all four uncertainties u, decoded at threshold .3.
struct Decoded {
    int count;
    float prob;
};
Decoded decode_with(float o, float u) {
    Gaussian g(1, 1, 1, 1, 1);
    std::vector<float> zero(g.size(), 0.f);
    // Gives valid activated values to the entries not set below; the overrides must follow it,
    // since a forward pass rewrites the output.
    g.infer(zero);
    for (int e : {1, 3, 5, 7}) g.l.output[e] = u;
    g.l.output[8] = o;
    g.l.output[9] = .8f;
    float prob = 0, unc[4];
    detection d{};
    d.prob = &prob;
    d.uncertainty = unc;
    // Counting looks at objectness alone, while the fill also weighs class score and uncertainty.
    // The two numbers must match, because callers allocate by the count.
    int count = gaussian_vorn_num_detections(g.l, .3f);
    int filled = get_gaussian_vorn_detections_capped(g.l, 10, 10, 100, 100, .3f, 1, &d, 0, 0, 1);
    EXPECT_EQ(filled, count);
    if (filled) {
        EXPECT_FLOAT_EQ(unc[2], u);
        EXPECT_EQ(d.point_kind, POINT_CENTER);
    }
    return {count, prob};
}

TEST(GaussianVorn, UncertaintyLowersProbabilities) {
    EXPECT_FLOAT_EQ(decode_with(1, 0).prob, .8f);
    // 1 * .8 * (1 - .5) = .4, which still passes the threshold of .3.
    EXPECT_FLOAT_EQ(decode_with(1, .5f).prob, .4f);  // halved
    // The factor 1 - mean falls to 0, so the probability is 0, yet the record was already counted
    // on its objectness of 1.
    Decoded sure = decode_with(1, 1);               // mean 1: no class passes, the record stays
    EXPECT_EQ(sure.count, 1);
    EXPECT_EQ(sure.prob, 0);
    EXPECT_EQ(decode_with(.3f, 0).count, 0);  // objectness equal to thresh
}

TEST(GaussianVornBoxDelta, PerfectMeanPushesTheSpreadDown) {
    const float biases[] = {20, 50};
    // Truth 0.2 x 0.5 of a 100 x 100 input at (0.35, 0.65) of a 2 x 2 grid; means exactly on target.
    const box truth = {.35f, .65f, .2f, .5f};
    // Pairs of mean and spread. In cell (0, 1) the targets are .35 * 2 - 0 = .7 and .65 * 2 - 1 =
    // .3, and both sizes equal their anchors, so their logarithms are 0.
    float out[8] = {.7f, .2f, .3f, .2f, 0, .2f, 0, .2f};
    float delta[8] = {};
    float iou = delta_gaussian_vorn_box(truth, out, biases, 0, 0, 0, 1, 2, 2, 100, 100, delta, 1.9f, 1, 1, MSE, 1,
                                        POINT_CENTER, FLT_MAX);
    EXPECT_NEAR(iou, 1, 1e-5);
    for (int k : {0, 2, 4, 6}) EXPECT_NEAR(delta[k], 0, 1e-5) << k;  // the targets are rounded floats
    // With no error left, only ln(sigma + 0.3) has a slope: 1 / (.2 + .3) = 2, times 1.9 / 2,
    // gives a push of 1.9 towards a smaller spread.
    for (int k : {1, 3, 5, 7}) EXPECT_NEAR(delta[k], -1.9f, 1e-6) << k;
    // A spread of 0: the deltas it touches are stored as 0.
    float zero_out[8] = {.5f, 0, .3f, .2f, 0, .2f, 0, .2f};
    float zero_delta[8] = {};
    delta_gaussian_vorn_box(truth, zero_out, biases, 0, 0, 0, 1, 2, 2, 100, 100, zero_delta, 1, 1, 1, MSE, 1,
                            POINT_CENTER, FLT_MAX);
    EXPECT_EQ(zero_delta[0], 0);
    EXPECT_EQ(zero_delta[1], 0);
}

// d = -T dNLL/dmu and u = -T dNLL/dsigma with NLL = r^2/2 + ln(sigma + 0.3), T = scale/2 (the density is far
// above the epsilon).
TEST(GaussianVornBoxDelta, MatchesFiniteDifferencesOfTheLikelihood) {
    const float biases[] = {30, 40};
    const box truth = {.3f, .6f, .25f, .35f};
    const float out[8] = {.45f, .4f, .1f, .7f, .2f, .9f, -.1f, .6f};
    float delta[8] = {};
    const float scale = 1.7f;
    delta_gaussian_vorn_box(truth, out, biases, 0, 0, 0, 1, 2, 2, 100, 100, delta, scale, 1, 1, MSE, 1,
                            POINT_CENTER, FLT_MAX);
    // Targets in the units of the raw output: grid offsets for the centre and logarithms of size
    // over anchor. For x that is .6, so r = (.6 - .45) / .4 = .375 and the expected delta is .85 *
    // .375 / .4 = .797.
    const double target[4] = {truth.x * 2 - 0, truth.y * 2 - 1, std::log(truth.w * 100 / 30.0),
                              std::log(truth.h * 100 / 40.0)};
    for (int k = 0; k < 4; ++k) {
        auto nll = [&](double mu, double sigma) {
            double r = (target[k] - mu) / sigma;
            return r * r / 2 + std::log(sigma + .3);
        };
        const double mu = out[2 * k], sigma = out[2 * k + 1], e = 1e-4, t = scale / 2.0;
        // Central differences need no derivative written by hand, so an error in the closed form
        // cannot be repeated in the test.
        double dmu = (nll(mu + e, sigma) - nll(mu - e, sigma)) / (2 * e);
        double dsigma = (nll(mu, sigma + e) - nll(mu, sigma - e)) / (2 * e);
        // The tolerance is relative for large slopes and absolute below 1, because the deltas are
        // floats and the difference quotient has an error of its own.
        EXPECT_NEAR(delta[2 * k], -t * dmu, 2e-3 * std::max(1.0, std::fabs(t * dmu))) << k;
        EXPECT_NEAR(delta[2 * k + 1], -t * dsigma, 2e-3 * std::max(1.0, std::fabs(t * dsigma))) << k;
    }
    // GIoU's return may be negative (disjoint boxes).
    const box far = {.9f, .1f, .05f, .05f};
    float unused[8] = {};
    float giou = delta_gaussian_vorn_box(far, out, biases, 0, 0, 0, 1, 2, 2, 100, 100, unused, 1, 1, 1, GIOU, 1,
                                         POINT_CENTER, FLT_MAX);
    EXPECT_LT(giou, 0);
}

TEST(GaussianVornDeltas, ClassesAndAveraging) {
    {
        SCOPED_TRACE("a slot with two positive classes halves its box deltas");
        float delta[11] = {2, 4, 6, 8, 10, 12, 14, 16, 0, .5f, .25f};
        // Two class deltas are above 0, so the slot has gathered box deltas for two truths and
        // each is divided by 2. The divisor counts positive class deltas, not truths.
        average_gaussian_vorn_deltas(9, 0, 1, 2, delta);
        const float want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        for (int e = 0; e < 8; ++e) EXPECT_FLOAT_EQ(delta[e], want[e]);
    }
    {
        SCOPED_TRACE("class deltas: a second truth rewrites only its class");
        const float out[3] = {.2f, .3f, .4f};
        float delta[3] = {}, avg = 0;
        const float multipliers[3] = {1, 2, 3};
        delta_gaussian_vorn_class(out, delta, 0, 1, 3, 1, &avg, 0, multipliers, .5f);
        EXPECT_FLOAT_EQ(delta[0], -.2f);
        // (1 - .3) times the class multiplier 2 times cls_normalizer .5. The negative classes
        // around it take neither factor.
        EXPECT_FLOAT_EQ(delta[1], .7f * 2 * .5f);
        EXPECT_FLOAT_EQ(delta[2], -.4f);
        // The slot is already trained for class 1. Starting afresh would set that class back to a
        // negative target and lose the first truth.
        delta_gaussian_vorn_class(out, delta, 0, 2, 3, 1, &avg, 0, multipliers, .5f);
        EXPECT_FLOAT_EQ(delta[2], .6f * 3);  // without cls_normalizer
        EXPECT_FLOAT_EQ(delta[0], -.2f);
        // The running sum takes the output of each call's truth class, .3 and then .4, as it was
        // before any training.
        EXPECT_FLOAT_EQ(avg, .3f + .4f);
    }
}

TEST(GaussianVornLoss, ReportSumsAndObjectness) {
    Gaussian g(1, 2, 2, 1, 2);
    std::vector<float> input(g.size(), 0.f);
    // Two truths in one image: (.3, .3) falls into cell (0, 0) and (.8, .7) into cell (1, 1) of
    // the 2 x 2 grid, which leaves the other two cells without an object.
    std::vector<float> truth = g.truth_rows({{.3f, .3f, .4f, .4f, 1, 0, .8f, .7f, .3f, .2f, 0, 0}});
    std::string report = g.train(input, truth);
    float cls = 0, iou = 0, uc = 0, total = 0;
    const char *at = std::strstr(report.c_str(), "class_loss");
    ASSERT_NE(at, nullptr) << report;
    ASSERT_EQ(std::sscanf(at, "class_loss = %f, iou_loss = %f, uc_loss = %f, total_loss = %f", &cls, &iou, &uc,
                          &total),
              4);
    // The parts are printed with rounding, so their sum can miss the total by a little.
    EXPECT_NEAR(cls + iou + uc, total, .02f);
    EXPECT_GT(uc, 0);
    EXPECT_NEAR(*g.l.cost, total, .01f);
    // Responsible slots train their objectness towards 1, the others towards 0.
    EXPECT_FLOAT_EQ(g.l.delta[g.at(0, 0, 0, 0, 8)], .5f);
    EXPECT_FLOAT_EQ(g.l.delta[g.at(0, 0, 1, 1, 8)], .5f);
    // An objectness of raw 0 is activated to .5, so a cell without a truth gets 0 - .5, and a
    // responsible one 1 - .5.
    EXPECT_FLOAT_EQ(g.l.delta[g.at(0, 0, 1, 0, 8)], -.5f);
}

// The loss divides a trained slot's 8 box deltas by its number of positive class deltas, in every image of the
// batch: label smoothing 1 makes both class targets 0.5, above both outputs, where without it only the truth's
// class is positive.
TEST(GaussianVornLoss, BoxDeltasAveragedOverPositiveClassesInEveryImage) {
    std::vector<float> box_deltas[2];
    const float smoothing[2] = {0, 1};
    for (int run = 0; run < 2; ++run) {
        Gaussian g(2, 2, 2, 1, 2);
        g.l.label_smooth_eps = smoothing[run];
        std::vector<float> input(g.size(), 0.f);
        // Raw -2 activates to about .12, which is below the smoothed target of .5, so both class
        // deltas turn positive when smoothing is on.
        for (int b = 0; b < 2; ++b)
            for (int cell = 0; cell < 4; ++cell)
                for (int c = 0; c < 2; ++c) input[static_cast<size_t>(g.at(b, 0, cell % 2, cell / 2, 9 + c))] = -2;
        std::vector<float> truth = g.truth_rows({{.3f, .3f, .4f, .4f, 1, 0}, {.7f, .7f, .4f, .3f, 0, 0}});
        g.train(input, truth);
        // Read from image 1, where (.7, .7) falls into cell (1, 1). Averaging that forgot the
        // batch offset would still look right in image 0.
        for (int e = 0; e < 8; ++e) box_deltas[run].push_back(g.l.delta[g.at(1, 0, 1, 1, e)]);
    }
    // Without this, deltas of 0 in both runs would satisfy the halving below and prove nothing.
    EXPECT_NE(box_deltas[0][0], 0.f);
    for (size_t e = 0; e < 8; ++e) EXPECT_FLOAT_EQ(box_deltas[1][e], box_deltas[0][e] / 2) << e;
}

TEST(GaussianVornLoss, SmoothObjectnessOfAnIgnoredSlot) {
    Gaussian g(1, 2, 1, 1, 1);
    g.l.objectness_smooth = 1;
    g.l.ignore_thresh = .1f;
    std::vector<float> input(g.size(), 0.f);
    // Cell (1, 0) predicts (0.75, 0.5) of size 0.5 x 0.5; the truth in cell 0 overlaps it.
    std::vector<float> truth = g.truth_rows({{.45f, .5f, .5f, .5f, 0, 0}});
    g.train(input, truth);
    // The prediction is decoded from the layer's own output with a stride of 2, the number of
    // cells, so the overlap is the one the loss saw.
    box pred = get_gaussian_vorn_box(g.l.output, g.l.biases, 0, g.at(0, 0, 1, 0, 0), 1, 0, 2, 1, 100, 100, 2,
                                     POINT_CENTER);
    const float m = box_iou(pred, box{.45f, .5f, .5f, .5f});
    // The truth spans .2 to .7 and the box .5 to 1, so the IoU is .2 / .8 = .25. It has to be
    // above ignore_thresh, or the slot would be trained as plain background.
    ASSERT_GT(m, .1f);
    // The target is the squared overlap, .0625, instead of 0, which gives about -.4375.
    EXPECT_FLOAT_EQ(g.l.delta[g.at(0, 0, 1, 0, 8)], m * m - .5f);
}

// Truths that used to write into another image's slots or past the array, or trained a class outside the head.
TEST(GaussianVornLoss, TruthsThatMustStayInsideTheirImage) {
    struct Case {
        const char *name;
        int point;
        std::vector<float> row;
        int col, row_index;  // the cell that trains, -1 for none
    };
    // On the 3 x 3 grid, x = 1 gives column 3, held at 2; unheld, row 1 and column 3 would index
    // the first cell of row 2. A y of 1.4 gives row 4, also held at 2. The right-bottom corner .95
    // + .1 = 1.05 passes the edge in the same way.
    const Case cases[] = {
        {"centre at x = 1", POINT_CENTER, {1.f, .5f, .2f, .2f, 0, 0}, 2, 1},
        {"centre past the bottom", POINT_CENTER, {.5f, 1.4f, .2f, .2f, 0, 0}, 1, 2},
        {"right_bottom at the right edge", POINT_RIGHT_BOTTOM, {.95f, .2f, .2f, .2f, 0, 0}, 2, 0},
        {"class id = classes", POINT_CENTER, {.5f, .5f, .2f, .2f, 2, 0}, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Gaussian g(2, 3, 3, 1, 2);
        g.l.vorn_point = c.point;
        std::vector<float> input(g.size(), 0.f);
        std::vector<float> truth = g.truth_rows({c.row});
        g.train(input, truth);
        for (int k = 0; k < g.l.outputs; ++k) {
            // Undoes the layout: planes of 9 cells, 11 entries per anchor.
            const int e = k / 9 % 11;
            // Objectness is left out because an image without truths still trains it towards 0;
            // its box and class deltas must be untouched.
            if (e != 8) {
                ASSERT_EQ(g.l.delta[g.l.outputs + k], 0) << k;  // image 1 has no truth
            }
        }
        int trained = 0;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                if (g.l.delta[g.at(0, 0, col, row, 8)] > 0) {
                    ++trained;
                    EXPECT_EQ(col, c.col);
                    EXPECT_EQ(row, c.row_index);
                }
        EXPECT_EQ(trained, c.col < 0 ? 0 : 1);
    }
}

TEST(GaussianVornLoss, AMappedClassOutsideTheClassesTrainsNothing) {
    Gaussian g(1, 2, 2, 1, 2);
    // The truth's class 1 is valid for two classes, but the map turns it into 9. The range check
    // therefore has to look at the mapped id.
    int map[] = {0, 9};
    g.l.map = map;
    std::vector<float> input(g.size(), 0.f);
    std::vector<float> truth = g.truth_rows({{.3f, .3f, .4f, .4f, 1, 0}});
    g.train(input, truth);
    // Every cell is pushed towards no object, so the truth was dropped as a whole and not trained
    // for box or objectness alone.
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) EXPECT_LT(g.l.delta[g.at(0, 0, col, row, 8)], 0);
    // The map is a local array, and the destructor passes the layer to free_layer, so the pointer
    // must not still be there.
    g.l.map = nullptr;
}

}  // namespace qxt_heads_test_gaussian_vorn
}  // namespace
