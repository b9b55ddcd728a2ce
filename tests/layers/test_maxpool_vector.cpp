// The fast max-pool forward against the plain window scan: values and argmax indexes bit for bit on a table of
// shapes full of ties, on the vector and the scalar path, and the same bits whatever the thread count; the
// threaded backward against the serial scatter.
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/cpu_features.h"
#include "layers/maxpool_layer.h"
#include "layers/maxpool_vector.h"
#include "quillax/network.h"
#include "test_layer_fixtures.h"

namespace {
namespace qxt_layers_test_maxpool_vector {

struct Shape {
    int w, h, c, size, stride_x, stride_y, pad, batch;
};

// A few levels only, so that most windows hold equal maxima; signed zeros, NaN, -inf and the lowest finite float
// test the strictly-greater rule where a careless vector max would differ.
std::vector<float> tied_values(std::size_t n, unsigned seed) {
    const float levels[] = {-1.0f, 0.0f, -0.0f, 1.0f, 2.0f, 2.0f, -FLT_MAX, -INFINITY, NAN, 0.5f};
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<float> v(n);
    for (float &x : v) x = levels[pick(gen)];
    return v;
}

struct Result {
    std::vector<float> out;
    std::vector<int> idx;
};

Result run(const layer &l, const float *input, bool plain) {
    const std::size_t n = static_cast<std::size_t>(l.outputs) * l.batch;
    std::fill(l.output, l.output + n, 123.0f);
    if (l.indexes) std::fill(l.indexes, l.indexes + n, 77);
    if (plain) forward_maxpool_layer_plain(l, input);
    else forward_maxpool_spatial(l, input);
    Result r{std::vector<float>(l.output, l.output + n), {}};
    if (l.indexes) r.idx.assign(l.indexes, l.indexes + n);
    return r;
}

// Bitwise, so that -0.0 against 0.0 counts as a difference.
void expect_same_bits(const Result &a, const Result &b, const char *what) {
    ASSERT_EQ(a.out.size(), b.out.size());
    for (std::size_t i = 0; i < a.out.size(); ++i)
        ASSERT_EQ(std::memcmp(&a.out[i], &b.out[i], sizeof(float)), 0)
            << what << ": output " << i << " is " << b.out[i] << ", expected " << a.out[i];
    EXPECT_EQ(a.idx, b.idx) << what;
}

class MaxpoolVector : public ::testing::Test {
  protected:
    void TearDown() override {
        force_cpu_features(-1, -1, -1);
        omp_set_num_threads(saved_threads_);
    }
    int saved_threads_ = omp_get_max_threads();
};

const Shape kShapes[] = {
    {40, 6, 3, 2, 2, 2, 1, 2},     // 2x2/2: one vector of 16 outputs and a tail
    {37, 5, 2, 2, 2, 2, 1, 1},     // odd width and height: the last window hangs over the border
    {70, 3, 1, 2, 2, 2, 0, 1},     // no padding, two vectors a row
    {35, 7, 2, 2, 2, 2, 2, 2},     // padding 2: the windows start one column and row before the input
    {23, 9, 2, 5, 1, 1, 4, 2},     // spatial pyramid 5/1
    {20, 20, 2, 13, 1, 1, 12, 1},  // window wider than the vector's reach into the row
    {40, 3, 1, 9, 1, 1, 8, 1},
    {19, 4, 2, 2, 1, 1, 1, 2},     // 2/1 keeps the size
    {33, 9, 2, 3, 2, 2, 2, 1},     // 3/2
    {34, 6, 2, 2, 2, 1, 1, 2},     // stride_x 2, stride_y 1
    {40, 7, 1, 3, 1, 2, 2, 1},     // stride_x 1, stride_y 2
    {17, 2, 3, 1, 1, 1, 0, 1},     // 1x1 windows copy the input
    {1, 1, 2, 1, 1, 1, 0, 3},
    {20, 20, 1, 3, 3, 3, 0, 1},    // disjoint 3x3 windows
    {52, 52, 16, 2, 2, 2, 1, 2},   // large enough to spread over the threads
    {16, 16, 96, 5, 1, 1, 4, 1},
    {104, 6, 2, 2, 2, 2, 1, 1},    // rows wide enough to ask for the lines ahead
    {13, 13, 3, 9, 1, 1, 8, 1},    // a spatial pyramid's planes narrower than a vector
};

// With and without the vector routines: AVX-512 (a whole plane per routine), AVX2 (8 lanes) and none, each where
// the processor has it.
TEST_F(MaxpoolVector, MatchesThePlainScanOnEveryShape) {
    struct Features {
        int fma_avx2, avx512;
    };
    for (const Features f : {Features{-1, -1}, Features{-1, 0}, Features{0, 0}}) {
        force_cpu_features(-1, f.fma_avx2, f.avx512);
        for (const Shape &s : kShapes)
            for (int train : {1, 0}) {
                layer l = make_maxpool_layer(s.batch, s.h, s.w, s.c, s.size, s.stride_x, s.stride_y, s.pad, 0, 1, 0,
                                             0, train);
                const auto x = tied_values(static_cast<std::size_t>(l.inputs) * l.batch, 7u + s.w);
                SCOPED_TRACE(testing::Message()
                             << s.w << "x" << s.h << "x" << s.c << " size " << s.size << " stride " << s.stride_x << ","
                             << s.stride_y << " pad " << s.pad << " batch " << s.batch << " train " << train
                             << " avx2 " << f.fma_avx2 << " avx512 " << f.avx512);
                expect_same_bits(run(l, x.data(), true), run(l, x.data(), false), "fast path");
                free_layer(l);
            }
    }
}

TEST_F(MaxpoolVector, SameBitsOnEveryThreadCount) {
    for (const Shape &s : {kShapes[14], kShapes[15], kShapes[4]}) {
        layer l = make_maxpool_layer(s.batch, s.h, s.w, s.c, s.size, s.stride_x, s.stride_y, s.pad, 0, 1, 0, 0, 1);
        const auto x = tied_values(static_cast<std::size_t>(l.inputs) * l.batch, 99);
        omp_set_num_threads(1);
        const Result one = run(l, x.data(), false);
        for (int threads : {3, 8}) {
            omp_set_num_threads(threads);
            expect_same_bits(one, run(l, x.data(), false), "threads");
        }
        free_layer(l);
    }
}

// Every value equal: each output records the first position of its window that lies inside the input, also
// where a column-first order would pick another one.
TEST_F(MaxpoolVector, EqualValuesRecordTheWindowsFirstPosition) {
    struct Case {
        int size, stride, pad;
    };
    for (const Case &c : {Case{3, 1, 2}, Case{2, 2, 1}, Case{2, 2, 2}, Case{5, 1, 4}}) {
        const int w = 40, h = 5;
        layer l = make_maxpool_layer(1, h, w, 1, c.size, c.stride, c.stride, c.pad, 0, 1, 0, 0, 1);
        std::vector<float> x(static_cast<std::size_t>(w) * h, 3.0f);
        forward_maxpool_spatial(l, x.data());
        for (int i = 0; i < l.out_h; ++i)
            for (int j = 0; j < l.out_w; ++j) {
                const int y = std::max(0, i * c.stride - c.pad / 2), xx = std::max(0, j * c.stride - c.pad / 2);
                ASSERT_EQ(l.indexes[i * l.out_w + j], y * w + xx) << "size " << c.size << " at " << i << "," << j;
                ASSERT_EQ(l.output[i * l.out_w + j], 3.0f);
            }
        free_layer(l);
    }
}

// The backward over the threads against the serial scatter, on overlapping windows (several outputs adding into
// one input, in output order) and disjoint ones; the gradient already holds values.
TEST_F(MaxpoolVector, BackwardMatchesTheSerialScatterOnEveryThreadCount) {
    for (const Shape &s : {kShapes[15], kShapes[14], kShapes[4], kShapes[1]}) {
        layer l = make_maxpool_layer(s.batch, s.h, s.w, s.c, s.size, s.stride_x, s.stride_y, s.pad, 0, 1, 0, 0, 1);
        const std::size_t n_in = static_cast<std::size_t>(l.inputs) * l.batch;
        const std::size_t n_out = static_cast<std::size_t>(l.outputs) * l.batch;
        const auto x = tied_values(n_in, 3);
        forward_maxpool_spatial(l, x.data());
        std::mt19937 gen(8);
        std::uniform_real_distribution<float> dist(-1.f, 1.f);
        for (std::size_t i = 0; i < n_out; ++i) l.delta[i] = dist(gen);
        std::vector<float> start(n_in);
        for (float &v : start) v = dist(gen);
        std::vector<float> want = start;
        for (std::size_t i = 0; i < n_out; ++i)
            if (l.indexes[i] >= 0) want[static_cast<std::size_t>(l.indexes[i])] += l.delta[i];
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            std::vector<float> grad = start;
            network_state st{};
            st.input = const_cast<float *>(x.data());
            st.delta = grad.data();
            l.backward(l, st);
            EXPECT_EQ(grad, want) << s.w << "x" << s.h << " size " << s.size << " threads " << threads;
        }
        free_layer(l);
    }
}

TEST_F(MaxpoolVector, DepthModeMatchesAWorkedExampleOnEveryThreadCount) {
    // 4 channels pooled into 2 over a map big enough for the threads: channel g takes max(ch g, ch g + 2).
    const int w = 64, h = 64, c = 4, batch = 3;
    layer l = make_maxpool_layer(batch, h, w, c, 1, 1, 1, 0, 1, 2, 0, 0, 1);
    const auto x = tied_values(static_cast<std::size_t>(w) * h * c * batch, 5);
    std::vector<float> expected(static_cast<std::size_t>(l.outputs) * batch);
    std::vector<int> expected_idx(expected.size());
    for (int b = 0; b < batch; ++b)
        for (int g = 0; g < 2; ++g)
            for (int p = 0; p < w * h; ++p) {
                const int a = p + w * h * (g + c * b), d = p + w * h * (g + 2 + c * b);
                const std::size_t o = static_cast<std::size_t>(p) + w * h * (g + 2 * b);
                float best = -FLT_MAX;
                int at = -1;
                if (x[a] > best) best = x[a], at = a;
                if (x[d] > best) best = x[d], at = d;
                expected[o] = best;
                expected_idx[o] = at;
            }
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        forward_maxpool_depth(l, x.data());
        expect_same_bits({expected, expected_idx}, {std::vector<float>(l.output, l.output + expected.size()),
                                                    std::vector<int>(l.indexes, l.indexes + expected.size())},
                         "depth");
    }
    free_layer(l);
}

}  // namespace qxt_layers_test_maxpool_vector
}  // namespace
