// The single-grid detection layer: layout and decoding worked examples, the choice of the responsible box
// (overlap, distance, forced, random, none), the deltas of cells with and without an object, and the cost.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "heads/detection_layer.h"
#include "gpu/quil_cuda.h"
#include "network/network.h"

namespace {
namespace qxt_heads_test_detection_layer {

// A layer on the CPU path with a network record of its own (images seen), side 2 and coords 4.
struct Grid {
    network net;
    layer l;
    Grid(int n, int classes, int batch = 1) : net(make_network(0)) {
        const int saved = current_gpu_index.load();
        current_gpu_index.store(-1);
        ::testing::internal::CaptureStderr();
        l = make_detection_layer(batch, 4 * ((1 + 4) * n + classes), n, 2, classes, 4, 0);
        ::testing::internal::GetCapturedStderr();
        current_gpu_index.store(saved);
        l.coord_scale = l.object_scale = l.noobject_scale = l.class_scale = 1;
        *net.seen = 100000;
    }
    ~Grid() {
        free_layer(l);
        free_network(net);
    }
    Grid(const Grid &) = delete;
    Grid &operator=(const Grid &) = delete;
    int conf(int i, int j) const { return 4 * l.classes + i * l.n + j; }
    int box_at(int i, int j) const { return 4 * (l.classes + l.n) + (i * l.n + j) * 4; }
    void forward(std::vector<float> &input, std::vector<float> &truth) {
        network_state s{};
        s.input = input.data();
        s.truth = truth.data();
        s.train = 1;
        s.net = net;
        ::testing::internal::CaptureStdout();
        forward_detection_layer(l, s);
        ::testing::internal::GetCapturedStdout();
    }
    // Truth of cell i: object flag, one-hot class, x, y (inside the cell), w, h.
    std::vector<float> truth_of_cell(int i, int cls, float x, float y, float w, float h) const {
        std::vector<float> t(static_cast<size_t>(l.batch) * l.truths, 0.f);
        float *row = t.data() + i * (5 + l.classes);
        row[0] = 1;
        row[1 + cls] = 1;
        row[1 + l.classes] = x;
        row[2 + l.classes] = y;
        row[3 + l.classes] = w;
        row[4 + l.classes] = h;
        return t;
    }
};

TEST(DetectionLayer, DecodingWorkedExample) {
    for (int sq : {0, 1}) {
        SCOPED_TRACE(sq);
        Grid g(1, 1);
        g.l.sqrt = sq;
        std::vector<float> out(24, 0.f);
        out[3] = .5f;   // class of cell 3
        out[4 + 3] = .8f;  // its confidence
        const float box[] = {.5f, .5f, .4f, .3f};
        for (int k = 0; k < 4; ++k) out[20 + k] = box[k];  // cell 3's box is output[20..23]
        EXPECT_EQ(g.box_at(3, 0), 20);
        std::copy(out.begin(), out.end(), g.l.output);
        std::vector<detection> dets(4);
        std::vector<float> probs(4);
        for (int r = 0; r < 4; ++r) dets[r].prob = &probs[r];
        EXPECT_EQ(get_detection_layer_detections_batch(g.l, 100, 100, .3f, dets.data(), 0), 4);
        EXPECT_FLOAT_EQ(dets[3].bbox.x, 75);
        EXPECT_FLOAT_EQ(dets[3].bbox.y, 75);
        EXPECT_FLOAT_EQ(dets[3].bbox.w, sq ? 16 : 40);
        EXPECT_FLOAT_EQ(dets[3].bbox.h, sq ? 9 : 30);
        EXPECT_FLOAT_EQ(dets[3].prob[0], .4f);
        EXPECT_EQ(dets[0].prob[0], 0);
        // Parallel arrays; only_objectness gives the confidence even below the threshold.
        std::vector<float> rows(4);
        float *p[] = {&rows[0], &rows[1], &rows[2], &rows[3]};
        std::vector<::box> boxes(4);
        get_detection_layer_boxes(g.l, 100, 100, .5f, p, boxes.data(), 1);
        EXPECT_FLOAT_EQ(rows[3], .8f);
        EXPECT_FLOAT_EQ(boxes[3].x, 75);
    }
}

TEST(DetectionLayer, CellWithoutObjectGetsOnlyConfidenceDeltas) {
    Grid g(2, 2);
    std::vector<float> input(g.l.inputs);
    for (size_t k = 0; k < input.size(); ++k) input[k] = .01f * static_cast<float>(k);
    std::vector<float> truth(g.l.truths, 0.f);
    g.l.noobject_scale = .5f;
    g.forward(input, truth);
    double sum = 0;
    for (int k = 0; k < g.l.inputs; ++k) {
        bool confidence = k >= 8 && k < 16;
        EXPECT_FLOAT_EQ(g.l.delta[k], confidence ? -.5f * input[k] : 0.f) << k;
        sum += static_cast<double>(g.l.delta[k]) * g.l.delta[k];
    }
    EXPECT_NEAR(*g.l.cost, sum, 1e-6);
}

// Which of the cell's two boxes answered: the one whose confidence was trained towards 1 (-1 for none).
int responsible(const Grid &g, int cell) {
    int found = -1;
    for (int j = 0; j < g.l.n; ++j)
        if (g.l.delta[g.conf(cell, j)] > 0) found = j;
    return found;
}

TEST(DetectionLayer, ResponsibleBox) {
    struct Case {
        const char *name;
        int n, forced;
        float tw, th;                  // truth size (centre of cell 0)
        float b0[4], b1[4];            // the two predicted boxes (x, y in the cell)
        int want;
    };
    const Case cases[] = {
        {"best overlap", 2, 0, .2f, .2f, {.5f, .5f, .2f, .2f}, {.5f, .5f, .6f, .6f}, 0},
        {"forced small truth", 2, 1, .3f, .3f, {.5f, .5f, .3f, .3f}, {0, 0, .01f, .01f}, 1},
        {"forced area 0.1", 2, 1, .5f, .2f, {0, 0, .01f, .01f}, {.5f, .5f, .5f, .2f}, 0},
        {"forced with one box", 1, 1, .3f, .3f, {.5f, .5f, .3f, .3f}, {}, 0},
        {"no overlap: smallest distance", 2, 0, .1f, .1f, {0, 0, .05f, .05f}, {.9f, .9f, .05f, .05f}, 1},
        {"nothing qualifies", 2, 0, .1f, .1f, {100, 100, .01f, .01f}, {-100, -100, .01f, .01f}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Grid g(c.n, 1);
        std::vector<float> input(g.l.inputs, 0.f);
        for (int k = 0; k < 4; ++k) input[g.box_at(0, 0) + k] = c.b0[k];
        if (c.n > 1)
            for (int k = 0; k < 4; ++k) input[g.box_at(0, 1) + k] = c.b1[k];
        g.l.forced = c.forced;
        std::vector<float> truth = g.truth_of_cell(0, 0, .5f, .5f, c.tw, c.th);
        g.forward(input, truth);
        EXPECT_EQ(responsible(g, 0), c.want);
        EXPECT_FLOAT_EQ(g.l.delta[0], 1);  // the class trains either way
        // No other cell's confidence or box is written.
        for (int i = 1; i < 4; ++i)
            for (int j = 0; j < c.n; ++j) {
                EXPECT_EQ(g.l.delta[g.conf(i, j)], 0);
                for (int k = 0; k < 4; ++k) EXPECT_EQ(g.l.delta[g.box_at(i, j) + k], 0);
            }
        if (c.want >= 0) {
            const int bi = g.box_at(0, c.want);
            EXPECT_FLOAT_EQ(g.l.delta[bi + 2], c.tw - input[bi + 2]);
        }
    }
}

TEST(DetectionLayer, SqrtAndRescoreTargets) {
    Grid g(1, 1);
    g.l.sqrt = 1;
    g.l.rescore = 1;
    std::vector<float> input(g.l.inputs, 0.f);
    const int bi = g.box_at(2, 0);
    const float pred[] = {.5f, .5f, .5f, .5f};  // 0.25 x 0.25 of the picture
    for (int k = 0; k < 4; ++k) input[bi + k] = pred[k];
    std::vector<float> truth = g.truth_of_cell(2, 0, .5f, .5f, .25f, .16f);
    g.forward(input, truth);
    EXPECT_FLOAT_EQ(g.l.delta[bi + 2], 0);           // sqrt(0.25) - 0.5
    EXPECT_FLOAT_EQ(g.l.delta[bi + 3], .4f - .5f);   // sqrt(0.16) - 0.5
    EXPECT_FLOAT_EQ(g.l.delta[g.conf(2, 0)], .16f / .25f);  // target is the IoU
}

TEST(DetectionLayer, RandomChoiceOnlyEarlyInTraining) {
    Grid g(2, 1);
    g.l.random = 1;
    std::vector<float> input(g.l.inputs, 0.f);
    const float good[] = {.5f, .5f, .2f, .2f};
    for (int k = 0; k < 4; ++k) input[g.box_at(0, 0) + k] = good[k];
    std::vector<float> truth = g.truth_of_cell(0, 0, .5f, .5f, .2f, .2f);
    int chosen[2] = {0, 0};
    *g.net.seen = 0;
    for (int t = 0; t < 40; ++t) {
        g.forward(input, truth);
        ++chosen[responsible(g, 0)];
    }
    EXPECT_GT(chosen[0], 0);
    EXPECT_GT(chosen[1], 0);
    *g.net.seen = 64000;
    for (int t = 0; t < 10; ++t) {
        g.forward(input, truth);
        EXPECT_EQ(responsible(g, 0), 0);
    }
}

}  // namespace qxt_heads_test_detection_layer
}  // namespace
