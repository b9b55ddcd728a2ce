// The weight gradients' partial sums added into the gradient (add_partials_in_order): every element takes its
// blocks one after the other in block order, bit for bit as a plain chain element by element, on any thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "layers/convolutional/convolutional_weight_gradient_packed.h"
#include "test_conv_util.h"
#include "test_threads_restored.h"

namespace {
namespace qxt_layers_convolutional_test_conv_weight_gradient_partials {

using namespace convtest;

class ConvWeightGradientPartials : public qxtest::ThreadCountRestored {};

// Blocks shorter than a task's run of elements, ending exactly on one, one element past it, and several runs with
// a ragged last one; one block, a few, and the sixteen of the most runs. Values of mixed magnitudes, so that a sum
// taken in another order (or a block added twice or skipped) shows in the bits.
TEST_F(ConvWeightGradientPartials, ChainsInBlockOrderOnEveryThreadCount) {
    struct Shape {
        size_t block;
        long count;
        const char *what;
    };
    const Shape shapes[] = {
        {1, 1, "one value, one block"},
        {7, 3, "shorter than a run"},
        {1024, 8, "one whole run"},
        {1025, 5, "one value past a run"},
        {3000, 16, "three runs, the last ragged, sixteen blocks"},
        {70000, 8, "many runs"},
    };
    for (const Shape &s : shapes) {
        const std::vector<float> start = random_vector(s.block, 11, -1e3f, 1e3f);
        std::vector<float> partial = random_vector(s.block * (size_t)s.count, 12);
        for (size_t i = 0; i < partial.size(); i += 3) partial[i] *= 1e-4f;
        std::vector<float> want = start;
        for (size_t i = 0; i < s.block; ++i) {
            float sum = start[i];
            for (long b = 0; b < s.count; ++b) sum += partial[s.block * (size_t)b + i];
            want[i] = sum;
        }
        const auto added = [&] {
            std::vector<float> c = start;
            add_partials_in_order(c.data(), partial.data(), s.block, s.count);
            return c;
        };
        std::vector<float> got;
        ASSERT_TRUE(thread_counts_agree(added, &got)) << s.what;
        EXPECT_TRUE(same_values(got, want, 1)) << s.what;
    }
}

}  // namespace qxt_layers_convolutional_test_conv_weight_gradient_partials
}  // namespace
