// The resize and letterbox give the same bits on any number of threads, and the same bits as the plain
// two-pass routine (every source row sampled along x into a picture-sized buffer, then the rows blended along y).
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "image_test_support.h"

namespace {
namespace qxt_image_test_image_resize_threads {

using qx_test::Picture;

// A source position split in two: sample `index` gets weight 1 - frac and its successor gets
// `frac`.
struct Tap {
    int index;
    float frac;
};

// Maps n output positions onto m source samples with both ends aligned. For n = 5 and m = 3 the
// scale is 0.5, giving 0, 0.5, 1, 1.5 and a last tap pinned to sample 2. With n = 1 the pin wins,
// so the single output takes the last sample, not the first.
std::vector<Tap> reference_taps(int n, int m) {
    std::vector<Tap> taps(static_cast<std::size_t>(n));
    float scale = n > 1 ? static_cast<float>(m - 1) / static_cast<float>(n - 1) : 0;
    for (int i = 0; i < n; ++i) {
        if (i == n - 1 || m == 1) {
            taps[i] = {m - 1, 0};
            continue;
        }
        float s = i * scale;
        int ix = static_cast<int>(s);
        float d = s - ix;
        // Rounding can push a position up to the last sample early; pinning it keeps index + 1
        // inside the source for every tap left with a fraction.
        taps[i] = ix >= m - 1 ? Tap{m - 1, 0} : Tap{ix, d};
    }
    return taps;
}

std::vector<float> reference_resize(const image &im, int w, int h) {
    std::vector<float> part(static_cast<std::size_t>(w) * im.h * im.c), out(static_cast<std::size_t>(w) * h * im.c);
    const std::vector<Tap> cols = reference_taps(w, im.w), rows = reference_taps(h, im.h);
    for (int k = 0; k < im.c; ++k)
        for (int r = 0; r < im.h; ++r) {
            const float *src = im.data + static_cast<std::size_t>(im.w) * (r + im.h * k);
            float *dst = part.data() + static_cast<std::size_t>(w) * (r + im.h * k);
            for (int x = 0; x < w; ++x) {
                const Tap &t = cols[x];
                // The last column has no right neighbour, so it is copied instead of blended.
                if (t.frac == 0 && t.index == im.w - 1) dst[x] = src[im.w - 1];
                else dst[x] = (1 - t.frac) * src[t.index] + t.frac * src[t.index + 1];
            }
        }
    for (int k = 0; k < im.c; ++k)
        for (int y = 0; y < h; ++y) {
            const Tap &t = rows[y];
            const float *upper = part.data() + static_cast<std::size_t>(w) * (t.index + im.h * k);
            float *dst = out.data() + static_cast<std::size_t>(w) * (y + h * k);
            // The upper row is stored first and the lower one added in a separate loop. Keep this
            // order: merging them into one expression could change the rounding and with it the
            // expected bits.
            for (int x = 0; x < w; ++x) dst[x] = (1 - t.frac) * upper[x];
            // These rows have no row below to read. Their taps carry a fraction of 0, so the upper
            // row already went in with full weight.
            if (y == h - 1 || im.h == 1 || t.index == im.h - 1) continue;
            const float *lower = upper + w;
            for (int x = 0; x < w; ++x) dst[x] += t.frac * lower[x];
        }
    return out;
}

// Values with many significant bits, so that any change in the order of the operations shows.
void fill_noisy(Picture &p) {
    // Seeding from the shape makes each picture reproducible while different shapes get different
    // values.
    std::uint32_t state = 12345u + static_cast<std::uint32_t>(p.im.w * 31 + p.im.h * 7 + p.im.c);
    for (int i = 0; i < p.im.w * p.im.h * p.im.c; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly and the divisor is a power of two, so the values lie
        // in [0, 1) without rounding.
        p.im.data[i] = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    }
}

std::vector<float> pixels(const image &im) {
    return std::vector<float>(im.data, im.data + static_cast<std::size_t>(im.w) * im.h * im.c);
}

// The tests change the OpenMP thread count, which would outlast them; the fixture restores it even
// when an ASSERT leaves the test body early.
class ResizeThreads : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = omp_get_max_threads(); }
    void TearDown() override { omp_set_num_threads(saved_); }

  private:
    int saved_ = 1;
};

struct SizeCase {
    int src_w, src_h, c, w, h;
};

// Network-sized targets (spread over the threads) and small ones (one thread), shrinking and enlarging by odd
// factors, single-pixel rows and columns on either side.
const SizeCase kSizes[] = {
    {640, 480, 3, 416, 416}, {37, 23, 3, 301, 257}, {1001, 7, 2, 33, 999}, {5, 3, 1, 417, 211},
    {1, 1, 3, 200, 200},     {2000, 1500, 1, 257, 259}, {999, 777, 3, 1, 1}, {13, 11, 3, 7, 5},
    {300, 1, 3, 301, 301},   {1, 300, 3, 301, 299},
};

TEST_F(ResizeThreads, EveryThreadCountGivesThePlainRoutinesBits) {
    for (const SizeCase &s : kSizes) {
        Picture src(s.src_w, s.src_h, s.c);
        fill_noisy(src);
        const std::vector<float> expected = reference_resize(src.im, s.w, s.h);
        // Three threads cannot share 416 rows evenly, which exercises uneven splits.
        for (int threads : {1, 3, 8}) {
            omp_set_num_threads(threads);
            Picture r(resize_image(src.im, s.w, s.h));
            ASSERT_EQ(r.im.w, s.w);
            ASSERT_EQ(r.im.h, s.h);
            // The vectors are compared with no tolerance, so a single differing sample fails the
            // case.
            EXPECT_TRUE(pixels(r.im) == expected) << s.src_w << "x" << s.src_h << "x" << s.c << " -> " << s.w << "x"
                                                  << s.h << " on " << threads << " threads";
        }
    }
}

TEST_F(ResizeThreads, LetterboxIsTheSameOnEveryThreadCount) {
    // The sources are wider, taller and again wider in proportion than their targets, so the
    // padding falls on different sides.
    const SizeCase cases[] = {{640, 480, 3, 416, 416}, {333, 517, 3, 608, 608}, {9, 4, 3, 416, 256}};
    for (const SizeCase &s : cases) {
        Picture src(s.src_w, s.src_h, s.c);
        fill_noisy(src);
        // The single-thread result serves as the reference, so this test proves agreement between
        // thread counts, not the correctness of the values.
        omp_set_num_threads(1);
        Picture one(letterbox_image(src.im, s.w, s.h));
        for (int threads : {3, 8}) {
            omp_set_num_threads(threads);
            Picture many(letterbox_image(src.im, s.w, s.h));
            EXPECT_TRUE(pixels(many.im) == pixels(one.im))
                << s.src_w << "x" << s.src_h << " in " << s.w << "x" << s.h << " on " << threads << " threads";
        }
    }
}

}  // namespace qxt_image_test_image_resize_threads
}  // namespace
