// The training forward of batch normalization with its output streamed to memory: the same bits as plain stores
// on planes of every length (whole vectors, a ragged tail, shorter than a vector), with the output array at the
// normalized array's alignment and off it (plain stores then), and on 1, 3 and 8 threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "layers/batchnorm_layer.h"
#include "test_conv_util.h"

namespace {

using namespace convtest;

struct Shape {
    int batch, w, h, c;
    ACTIVATION a;
    const char *what;
};

const Shape kShapes[] = {
    {3, 16, 8, 4, LINEAR, "planes of whole vectors"},
    {2, 13, 11, 5, LEAKY, "ragged planes, leaky in registers"},
    {4, 3, 3, 6, LEAKY, "planes shorter than a vector"},
    {2, 21, 17, 3, LOGISTIC, "ragged planes, an activation pass of its own"},
};

// Output, kept input, normalized values and statistics of one training forward, its output written into a
// buffer of our own `shift` floats past the normalized array's alignment (0: streamed, else plain stores).
std::vector<float> forward(const Shape &s, const std::vector<float> &x, int shift) {
    CaptureStderr();
    OwnedLayer l(make_batchnorm_layer(s.batch, s.w, s.h, s.c, 1));
    GetCapturedStderr();
    const size_t n = (size_t)s.batch * l->outputs;
    std::vector<float> out(n + 64);
    const uintptr_t want = reinterpret_cast<uintptr_t>(l->bn_normalized) & 63;
    float *same = out.data();
    while ((reinterpret_cast<uintptr_t>(same) & 63) != want) ++same;
    layer copy = l.l;
    copy.output = same + shift;
    std::vector<float> in(x);
    forward_batchnorm_activated(copy, make_state(in.data(), nullptr, nullptr, 1), s.a);
    std::vector<float> all(copy.output, copy.output + n);
    for (const float *p : {l->bn_input, l->bn_normalized}) all.insert(all.end(), p, p + n);
    for (const float *p : {l->mean, l->variance, l->rolling_mean, l->rolling_variance}) all.insert(all.end(), p, p + s.c);
    return all;
}

class BatchnormStreamedOutput : public ::testing::Test {
  protected:
    void TearDown() override {
        set_batchnorm_streamed_output(true);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

TEST_F(BatchnormStreamedOutput, SameBitsAsPlainStores) {
    for (const Shape &s : kShapes)
        for (int shift : {0, 3, 16}) {
            const auto x = random_vector((size_t)s.batch * s.w * s.h * s.c, 31, -2, 3);
            set_batchnorm_streamed_output(false);
            const std::vector<float> want = forward(s, x, shift);
            set_batchnorm_streamed_output(true);
            const std::vector<float> got = forward(s, x, shift);
            EXPECT_TRUE(same_bits(got, want)) << s.what << ", output " << shift << " floats past a line";
        }
}

TEST_F(BatchnormStreamedOutput, ThreadCountsGiveTheSameBits) {
    for (const Shape &s : kShapes) {
        const auto x = random_vector((size_t)s.batch * s.w * s.h * s.c, 32, -2, 3);
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            const std::vector<float> got = forward(s, x, 5);
            if (first.empty()) first = got;
            else EXPECT_TRUE(same_bits(got, first)) << s.what << " on " << threads << " threads";
        }
    }
}

}  // namespace
