// The head's training loss on the library's workers: every thread count gives the same deltas, labels, cost,
// counters and loss line, and the cost and class loss are the plain in-order float sums of squares.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "heads/box.h"
#include "heads/vorn_layer.h"
#include "heads/vorn_loss.h"
#include "image_test_support.h"
#include "network/network.h"

namespace {
namespace qxt_heads_test_vorn_loss_threads {

constexpr int kGrid = 15;

struct LossCase {
    const char *name;
    IOU_LOSS kind;
    float iou_thresh, truth_thresh;
    int focal, smooth, show_details;
    bool multipliers, poisoned;  // poisoned: image 3's raw box widths are NaN
    bool filtered;               // late in the run, so that the small deltas are zeroed after the jobs
};

// The outcome of one training step of the head.
struct Step {
    std::vector<float> delta, output;
    std::vector<int> labels, class_ids;
    float cost;
    int total_bbox, rewritten_bbox;
    std::string line;
};

// A 15 x 15 head (planes that are no multiple of the packing's groups) with 3 of 5 anchors and 20 classes over
// 8 images of 3 to 9 truths each (some on the corner, off the picture, or on the same box as another), enough
// images for the workers to share.
Step train_once(const LossCase &c, int threads) {
    const int grid = kGrid;
    const int batch = 8, classes = 20, max_boxes = 12;
    int *mask = static_cast<int *>(std::malloc(3 * sizeof(int)));
    mask[0] = 0, mask[1] = 2, mask[2] = 3;
    network net = make_network(0);
    net.w = net.h = 128;
    layer l = make_vorn_layer(batch, grid, grid, 3, 5, mask, classes, max_boxes);
    const float anchors[] = {8, 10, 16, 30, 33, 23, 30, 61, 70, 60};
    std::memcpy(l.biases, anchors, sizeof anchors);
    l.iou_loss = c.kind, l.iou_normalizer = .07f, l.obj_normalizer = 1.5f, l.cls_normalizer = 1;
    l.ignore_thresh = .6f, l.truth_thresh = c.truth_thresh, l.iou_thresh = c.iou_thresh;
    l.show_details = c.show_details, l.scale_x_y = 1, l.max_delta = 3.4028235e38f;
    l.focal_loss = c.focal, l.objectness_smooth = c.smooth;
    if (c.multipliers) {
        l.classes_multipliers = static_cast<float *>(std::malloc(classes * sizeof(float)));
        for (int k = 0; k < classes; ++k) l.classes_multipliers[k] = 1 + .25f * (k % 5);
    }
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> raw(-3, 3), pos(.01f, .99f), size(.03f, .7f);
    std::vector<float> input(static_cast<size_t>(batch) * l.outputs), truth(static_cast<size_t>(batch) * l.truths);
    for (float &v : input) v = raw(gen);
    if (c.poisoned)
        for (int a = 0; a < 3; ++a)
            for (int p = 0; p < grid * grid; ++p) input[vorn_entry_index(l, 3, a * grid * grid + p, 2)] = NAN;
    for (int b = 0; b < batch; ++b) {
        const int count = 3 + (b * 5) % 7;
        for (int t = 0; t < count; ++t) {
            float *r = truth.data() + static_cast<size_t>(b) * l.truths + 6 * t;
            r[0] = pos(gen), r[1] = pos(gen), r[2] = size(gen), r[3] = size(gen);
            r[4] = static_cast<float>((t * 7 + b) % classes), r[5] = static_cast<float>(t);
        }
        float *last = truth.data() + static_cast<size_t>(b) * l.truths + 6 * (count - 1);
        if (b == 2) last[0] = 1, last[1] = 1;             // on the corner
        if (b == 5) last[0] = 1.2f;                       // off the picture
        if (b == 6) std::memcpy(last, last - 6, 4 * 4);  // the same box again, another class
    }
    if (c.filtered) {
        net.equidistant_point = 10, net.max_batches = 20;
        *net.current_iteration = 19;
        *net.delta_rolling_avg = .3f, *net.delta_rolling_max = 1;
    }
    network_state s{};
    s.input = input.data();
    s.truth = truth.data();
    s.train = 1;
    s.index = 3;
    s.net = net;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    forward_vorn_layer(l, s);
    ::testing::internal::GetCapturedStdout();
    Step step;
    step.line = ::testing::internal::GetCapturedStderr();
    omp_set_num_threads(saved);
    const size_t n = static_cast<size_t>(batch) * l.outputs, slots = static_cast<size_t>(batch) * grid * grid * 3;
    step.delta.assign(l.delta, l.delta + n);
    step.output.assign(l.output, l.output + n);
    step.labels.assign(l.labels, l.labels + slots);
    step.class_ids.assign(l.class_ids, l.class_ids + slots);
    step.cost = l.cost[0];
    step.total_bbox = *net.total_bbox;
    step.rewritten_bbox = *net.rewritten_bbox;
    free_layer(l);
    free_network(net);
    return step;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(VornLossThreads, EveryThreadCountGivesTheSameStep) {
    const LossCase cases[] = {
        {"mse plain", MSE, 1, 1, 0, 0, 0, false, false, false},
        {"ciou averaged details", CIOU, .213f, 1, 0, 0, 1, false, false, false},
        {"giou close matches smooth", GIOU, .3f, .6f, 0, 1, 1, true, false, false},
        {"diou focal multipliers", DIOU, .5f, 1, 1, 0, 0, true, false, false},
        {"mse details nan output", MSE, .4f, 1, 0, 0, 1, false, true, false},
        {"ciou details small deltas filtered", CIOU, .213f, 1, 0, 0, 1, false, false, true},
        {"mse filtered", MSE, .5f, 1, 0, 0, 0, false, false, true},
    };
    for (const LossCase &c : cases) {
        SCOPED_TRACE(c.name);
        qx_test::ScratchDir dir;
        const Step one = train_once(c, 1);
        EXPECT_GT(one.total_bbox, 15);  // many truth-slot pairs trained
        for (int threads : {3, 8}) {
            SCOPED_TRACE(threads);
            const Step many = train_once(c, threads);
            EXPECT_EQ(std::memcmp(one.delta.data(), many.delta.data(), one.delta.size() * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(one.output.data(), many.output.data(), one.output.size() * sizeof(float)), 0);
            EXPECT_EQ(one.labels, many.labels);
            EXPECT_EQ(one.class_ids, many.class_ids);
            EXPECT_TRUE(same_bits(one.cost, many.cost));
            EXPECT_EQ(one.total_bbox, many.total_bbox);
            EXPECT_EQ(one.rewritten_bbox, many.rewritten_bbox);
            EXPECT_EQ(one.line, many.line);
        }
        // The loss (the cost without details or with squared error) and the class loss on the line are the
        // plain in-order float sums of squares, whatever runs of zeros the step skipped.
        const int entries = 20 + 5, plane = kGrid * kGrid;
        float loss = 0, class_loss = 0;
        for (float d : one.delta) loss += d * d;
        for (size_t slot = 0; slot < one.delta.size() / (static_cast<size_t>(entries) * plane); ++slot)
            for (int k = 4 * plane; k < entries * plane; ++k) {
                float d = one.delta[slot * entries * plane + k];
                class_loss += d * d;
            }
        float magnitude = std::sqrt(loss), class_magnitude = std::sqrt(class_loss);
        loss = magnitude * magnitude;
        class_loss = 1.5f * (class_magnitude * class_magnitude);
        if (!c.show_details || c.kind == MSE) {
            EXPECT_TRUE(same_bits(one.cost, loss)) << one.cost << " vs " << loss;
        }
        if (c.show_details) {
            char expected[64];
            std::snprintf(expected, sizeof expected, "class_loss = %f,", class_loss / 8);
            EXPECT_NE(one.line.find(expected), std::string::npos) << one.line << " lacks " << expected;
        }
        if (c.poisoned) {
            EXPECT_TRUE(std::isnan(one.cost));
        }
        if (c.filtered) {  // the filter zeroed part of the deltas, and the sums saw that
            size_t zeros = 0;
            for (float d : one.delta) zeros += d == 0;
            EXPECT_GT(zeros, one.delta.size() / 2);
            EXPECT_LT(zeros, one.delta.size());
        }
    }
}

}  // namespace qxt_heads_test_vorn_loss_threads
}  // namespace
