// The sum stored past the caches: the plain sum's values at every offset of the output from a cache line and
// lengths around a vector, and nothing written outside the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/cpu_features.h"
#include "math/streamed_sum.h"

TEST(StreamedSum, PlainSumsAtEveryLineOffsetAndNothingOutside) {
    constexpr float kCanary = -7.5f;
    std::vector<float> a(1200), b(1200);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = 0.37f * static_cast<float>(i % 101) - 11.0f;
        b[i] = 1.0f / static_cast<float>(i + 3);
    }
    for (long n : {0L, 1L, 15L, 16L, 17L, 31L, 33L, 100L, 1000L})
        for (int offset = 0; offset < 16; ++offset)
            for (bool vector_path : {false, true}) {
                if (vector_path && !cpu_has_avx512()) continue;
                std::vector<float> store(n + 64, kCanary);
                // out starts `offset` floats past a 64-byte line.
                const auto base = reinterpret_cast<std::uintptr_t>(store.data());
                float *out = store.data() + ((64 - base % 64) % 64) / sizeof(float) + offset;
                if (vector_path) add_arrays_streamed_avx512(a.data() + 1, b.data() + 2, out, n);
                else add_arrays_streamed(a.data() + 1, b.data() + 2, out, n);
                SCOPED_TRACE(testing::Message() << "n " << n << " offset " << offset << " avx512 " << vector_path);
                for (long i = 0; i < n; ++i) ASSERT_EQ(out[i], a[i + 1] + b[i + 2]) << "at " << i;
                for (float *p = store.data(); p < out; ++p) ASSERT_EQ(*p, kCanary);
                for (float *p = out + n; p < store.data() + store.size(); ++p) ASSERT_EQ(*p, kCanary);
            }
}
