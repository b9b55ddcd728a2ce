// A region head built on the CPU path with a network record of its own (images seen), for the region tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "heads/region_layer.h"
#include "gpu/quil_cuda.h"
#include "network/network.h"

namespace region_test {

struct Region {
    network net;
    layer l;
    Region(int batch, int w, int h, int n, int classes, int max_boxes = 4) : net(make_network(0)) {
        const int saved = current_gpu_index.load();
        current_gpu_index.store(-1);
        ::testing::internal::CaptureStderr();
        l = make_region_layer(batch, w, h, n, classes, 4, max_boxes);
        ::testing::internal::GetCapturedStderr();
        current_gpu_index.store(saved);
        l.coord_scale = l.object_scale = l.noobject_scale = l.class_scale = 1;
        l.thresh = .5f;
        *net.seen = 20000;  // past the prior pull unless a test wants it
    }
    ~Region() {
        free_layer(l);
        free_network(net);
    }
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;
    std::size_t size() const { return static_cast<std::size_t>(l.batch) * l.outputs; }
    int slot(int b, int a, int col, int row) const { return region_slot_index(l, b, a, col, row); }
    // Planar input index of entry e of anchor a at (col, row) of image b.
    int planar(int b, int a, int col, int row, int e) const {
        return region_entry_index(l, b, a * l.w * l.h + row * l.w + col, e);
    }
    network_state state(float *input, float *truth, int train, float *delta = nullptr) const {
        network_state s{};
        s.input = input;
        s.truth = truth;
        s.delta = delta;
        s.train = train;
        s.net = net;
        return s;
    }
    // Runs the CPU forward, the loss's report line captured.
    void forward(std::vector<float> &input, std::vector<float> *truth, int train) {
        ::testing::internal::CaptureStdout();
        forward_region_layer(l, state(input.data(), truth ? truth->data() : nullptr, train));
        ::testing::internal::GetCapturedStdout();
    }
    std::vector<float> truth_rows(const std::vector<std::vector<float>> &rows_of_image) const {
        std::vector<float> t(static_cast<std::size_t>(l.batch) * l.truths, 0.f);
        for (std::size_t b = 0; b < rows_of_image.size(); ++b)
            for (std::size_t k = 0; k < rows_of_image[b].size(); ++k) t[b * l.truths + k] = rows_of_image[b][k];
        return t;
    }
};

}  // namespace region_test
