// Truth boxes for the heads' benchmarks: random boxes in the heads' truth rows.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace qx_bench {

// 20 random boxes of every image (centres in [0, 1), sides in [0.02, 0.5), class t % classes for the t-th) in
// truth rows of `truths` floats, records of 6.
inline std::vector<float> box_truths(int batch, int truths, int classes, std::mt19937 &gen) {
    std::uniform_real_distribution<float> u(0, 1), size(.02f, .5f);
    std::vector<float> truth(static_cast<size_t>(batch) * truths, 0.f);
    for (int b = 0; b < batch; ++b)
        for (int t = 0; t < 20; ++t) {
            float *r = truth.data() + static_cast<size_t>(b) * truths + 6 * t;
            r[0] = u(gen), r[1] = u(gen), r[2] = size(gen), r[3] = size(gen), r[4] = static_cast<float>(t % classes);
        }
    return truth;
}

}  // namespace qx_bench
