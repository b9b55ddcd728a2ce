// im2col and col2im on the host: layouts, adjointness, and the clearing and accumulating scatter forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "math/col2im.h"
#include "math/im2col.h"

namespace {
namespace qxt_math_test_im2col {

struct Shape {
    int c, h, w, kh, kw, sh, sw, ph, pw, dh, dw;
    int height_col() const { return im2col_out_size(h, kh, ph, sh, dh); }
    int width_col() const { return im2col_out_size(w, kw, pw, sw, dw); }
    size_t image_size() const { return static_cast<size_t>(c) * h * w; }
    size_t col_size() const { return static_cast<size_t>(c) * kh * kw * height_col() * width_col(); }
};

std::vector<float> small_integers(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-4, 4);
    std::vector<float> v(n);
    for (float &x : v) x = static_cast<float>(dist(rng));
    return v;
}

std::vector<float> iota_image(int c, int h, int w) {
    std::vector<float> v(static_cast<size_t>(c) * h * w);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i + 1);
    return v;
}

TEST(Im2col, OneByOneCopiesAndCol2imAddsBack) {
    const auto im = iota_image(2, 3, 4);
    std::vector<float> col(im.size(), -1);
    im2col_cpu(im.data(), 2, 3, 4, 1, 1, 0, col.data());
    EXPECT_EQ(col, im);
    std::vector<float> back(im.size(), 10);
    col2im_cpu(col.data(), 2, 3, 4, 1, 1, 0, back.data());
    for (size_t i = 0; i < im.size(); ++i) EXPECT_EQ(back[i], im[i] + 10);
}

TEST(Im2col, ThreeByThreePadOneOnSinglePixel) {
    const float pixel = 7;
    std::vector<float> col(9, -1);
    im2col_cpu(&pixel, 1, 1, 1, 3, 1, 1, col.data());
    for (int r = 0; r < 9; ++r) EXPECT_EQ(col[r], r == 4 ? pixel : 0.f) << r;
    std::vector<float> col_ext(9, -1);
    im2col_cpu_dilated(&pixel, 1, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, col_ext.data());
    EXPECT_EQ(col_ext, col);
}

TEST(Im2col, StrideTwoKernelTwoHalvesTheWidth) {
    const auto im = iota_image(1, 4, 6);
    std::vector<float> col(4 * 2 * 3, -1);
    im2col_cpu(im.data(), 1, 4, 6, 2, 2, 0, col.data());
    // Row 3 = kernel offset (1, 1): pixels (1,1), (1,3), (1,5), (3,1), (3,3), (3,5).
    const std::vector<float> row3(col.begin() + 18, col.end());
    EXPECT_EQ(row3, (std::vector<float>{im[7], im[9], im[11], im[19], im[21], im[23]}));
}

// Dilation 2, 3x3, pad 2, stride 1 on a 1x5 row: kernel column j of output w samples column w - 2 + 2j.
TEST(Im2col, DilationSamplesEveryOtherPixel) {
    const auto im = iota_image(1, 1, 5);  // 1..5
    const Shape s{1, 1, 5, 1, 3, 1, 1, 0, 2, 1, 2};
    ASSERT_EQ(s.width_col(), 5);
    std::vector<float> col(s.col_size(), -1);
    im2col_cpu_dilated(im.data(), 1, 1, 5, 1, 3, 0, 2, 1, 1, 1, 2, col.data());
    const std::vector<float> want = {0, 0, 1, 2, 3,   // columns w-2
                                     1, 2, 3, 4, 5,   // columns w
                                     3, 4, 5, 0, 0};  // columns w+2
    EXPECT_EQ(col, want);
}

const Shape kShapes[] = {
    // c, h, w, kh, kw, sh, sw, ph, pw, dh, dw
    {1, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1}, {3, 7, 6, 3, 3, 2, 2, 1, 1, 1, 1}, {2, 6, 6, 2, 2, 2, 2, 0, 0, 1, 1},
    {2, 8, 7, 3, 3, 1, 1, 2, 2, 2, 2}, {1, 9, 4, 3, 1, 2, 1, 1, 0, 3, 1}, {4, 5, 6, 1, 1, 1, 1, 0, 0, 1, 1},
    {2, 6, 9, 5, 3, 3, 2, 2, 1, 1, 2}, {1, 3, 3, 3, 3, 1, 1, 3, 3, 1, 1},
};

double dot(const std::vector<float> &a, const std::vector<float> &b) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

// <im2col(x), y> = <x, col2im(y)>, exactly on small integers, for the plain and the extended pairs.
TEST(Im2col, Col2imIsTheExactAdjoint) {
    unsigned seed = 1;
    for (const Shape &s : kShapes) {
        const auto x = small_integers(s.image_size(), seed++);
        const auto y = small_integers(s.col_size(), seed++);
        std::vector<float> col(s.col_size()), back(s.image_size(), 123);
        im2col_cpu_dilated(x.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, col.data());
        col2im_cpu_ext(y.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, back.data());
        EXPECT_EQ(dot(col, y), dot(x, back)) << "shape c=" << s.c << " h=" << s.h << " w=" << s.w;
        const bool plain = s.kh == s.kw && s.sh == s.sw && s.ph == s.pw && s.dh == 1 && s.dw == 1;
        if (!plain) continue;
        std::vector<float> col_plain(s.col_size()), back_plain(s.image_size(), 0);
        im2col_cpu(x.data(), s.c, s.h, s.w, s.kh, s.sh, s.ph, col_plain.data());
        EXPECT_EQ(col_plain, col);  // both forms lay out the same matrix
        col2im_cpu(y.data(), s.c, s.h, s.w, s.kh, s.sh, s.ph, back_plain.data());
        EXPECT_EQ(back_plain, back);
    }
}

// Entry by entry from the layout's definition, on arbitrary floats: the row-segment im2col must give the same
// bits, and the row-segment scatter must add each pixel's entries in column-matrix order (the float sums then match
// bit for bit). The shapes push whole kernel rows and columns outside the image (pad beyond the kernel, stride
// beyond the width, a dilated kernel wider than the image) and give stride-2 rows long enough for the 4-wide steps.
TEST(Im2col, SegmentsMatchEntryByEntryBitForBit) {
    const Shape shapes[] = {
        // c, h, w, kh, kw, sh, sw, ph, pw, dh, dw
        {2, 7, 9, 3, 3, 1, 1, 1, 1, 1, 1}, {3, 9, 8, 3, 3, 2, 2, 1, 1, 1, 1}, {1, 5, 4, 3, 3, 1, 1, 4, 5, 1, 1},
        {2, 4, 3, 2, 2, 5, 4, 1, 2, 1, 1}, {1, 6, 5, 3, 3, 1, 3, 3, 3, 3, 4}, {2, 3, 3, 3, 3, 1, 1, 0, 0, 1, 1},
        {1, 1, 17, 1, 5, 1, 3, 0, 2, 1, 2}, {2, 5, 5, 1, 1, 2, 2, 0, 0, 1, 1}, {2, 6, 21, 3, 3, 2, 2, 1, 1, 1, 1},
        {1, 3, 30, 2, 2, 1, 2, 0, 0, 1, 1},
    };
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (const Shape &s : shapes) {
        std::vector<float> x(s.image_size()), y(s.col_size());
        for (float &v : x) v = dist(rng);
        for (float &v : y) v = dist(rng);
        const int hc = s.height_col(), wc = s.width_col();
        std::vector<float> want_col(s.col_size()), want_im(s.image_size(), 0.5f);
        size_t e = 0;
        for (int ch = 0; ch < s.c; ++ch)
            for (int i = 0; i < s.kh; ++i)
                for (int j = 0; j < s.kw; ++j)
                    for (int oh = 0; oh < hc; ++oh)
                        for (int ow = 0; ow < wc; ++ow, ++e) {
                            const int row = i * s.dh + oh * s.sh - s.ph, col = j * s.dw + ow * s.sw - s.pw;
                            const bool inside = row >= 0 && row < s.h && col >= 0 && col < s.w;
                            const size_t at = (static_cast<size_t>(ch) * s.h + (inside ? row : 0)) * s.w + col;
                            want_col[e] = inside ? x[at] : 0.f;
                            if (inside) want_im[at] += y[e];
                        }
        std::vector<float> col(s.col_size() + 1, -7), im(s.image_size() + 1, 0.5f);
        im2col_cpu_dilated(x.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, col.data());
        col2im_cpu_ext_add(y.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, im.data());
        const std::string what = "c=" + std::to_string(s.c) + " h=" + std::to_string(s.h) + " w=" + std::to_string(s.w);
        EXPECT_EQ(std::vector<float>(col.begin(), col.end() - 1), want_col) << what;
        EXPECT_EQ(col.back(), -7) << what;  // nothing written past the matrix
        EXPECT_EQ(std::vector<float>(im.begin(), im.end() - 1), want_im) << what;
        EXPECT_EQ(im.back(), 0.5f) << what;
    }
}

// col2im_cpu and the accumulating extended form add to the image; col2im_cpu_ext leaves only the sums.
TEST(Col2im, ClearingAndAccumulatingForms) {
    const Shape s{2, 4, 5, 3, 3, 1, 1, 1, 1, 1, 1};
    const auto y = small_integers(s.col_size(), 99);
    std::vector<float> sums(s.image_size(), 0);
    col2im_cpu(y.data(), s.c, s.h, s.w, 3, 1, 1, sums.data());

    struct Case {
        const char *name;
        void (*run)(const Shape &, const float *, float *);
        float kept;  // multiple of the prior content that survives
    };
    const Case cases[] = {
        {"col2im_cpu", [](const Shape &sh, const float *c, float *im) { col2im_cpu(c, sh.c, sh.h, sh.w, 3, 1, 1, im); },
         1},
        {"col2im_cpu_ext",
         [](const Shape &sh, const float *c, float *im) {
             col2im_cpu_ext(c, sh.c, sh.h, sh.w, 3, 3, 1, 1, 1, 1, 1, 1, im);
         },
         0},
        {"col2im_cpu_ext_add",
         [](const Shape &sh, const float *c, float *im) {
             col2im_cpu_ext_add(c, sh.c, sh.h, sh.w, 3, 3, 1, 1, 1, 1, 1, 1, im);
         },
         1},
    };
    for (const auto &c : cases) {
        std::vector<float> im(s.image_size() + 1, 50);  // one canary float after the image
        c.run(s, y.data(), im.data());
        for (size_t i = 0; i < s.image_size(); ++i) ASSERT_EQ(im[i], sums[i] + 50 * c.kept) << c.name << " " << i;
        EXPECT_EQ(im.back(), 50) << c.name;
    }
}

// im2col followed by a plain matrix product equals a direct convolution with the same geometry.
TEST(Im2col, ProductWithWeightsIsDirectConvolution) {
    const Shape shapes[] = {{3, 7, 6, 3, 3, 2, 1, 1, 1, 1, 1}, {2, 8, 8, 3, 2, 1, 2, 2, 0, 2, 1}};
    for (const Shape &s : shapes) {
        const int filters = 2, k = s.c * s.kh * s.kw, n = s.height_col() * s.width_col();
        const auto x = small_integers(s.image_size(), 5);
        const auto wts = small_integers(static_cast<size_t>(filters) * k, 6);
        std::vector<float> col(s.col_size());
        im2col_cpu_dilated(x.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, col.data());
        for (int f = 0; f < filters; ++f) {
            for (int oy = 0; oy < s.height_col(); ++oy) {
                for (int ox = 0; ox < s.width_col(); ++ox) {
                    float gemm = 0, direct = 0;
                    for (int r = 0; r < k; ++r) gemm += wts[f * k + r] * col[r * n + oy * s.width_col() + ox];
                    for (int ch = 0; ch < s.c; ++ch)
                        for (int i = 0; i < s.kh; ++i)
                            for (int j = 0; j < s.kw; ++j) {
                                const int y = oy * s.sh - s.ph + i * s.dh, xx = ox * s.sw - s.pw + j * s.dw;
                                if (y < 0 || y >= s.h || xx < 0 || xx >= s.w) continue;
                                direct += wts[f * k + (ch * s.kh + i) * s.kw + j] * x[(ch * s.h + y) * s.w + xx];
                            }
                    ASSERT_EQ(gemm, direct) << f << " " << oy << " " << ox;
                }
            }
        }
    }
}

TEST(Im2col, RangeTestsAreUnsigned) {
    const std::tuple<int, int, int> cases[] = {{0, 1, 1}, {-1, 5, 0}, {5, 5, 0}, {4, 5, 1}, {-2147483647 - 1, 3, 0}};
    for (const auto &[a, b, want] : cases) {
        EXPECT_EQ(is_index_in_range(a, b), want) << a;
        EXPECT_EQ(index_in_bounds(a, b), want) << a;
    }
    const auto im = iota_image(2, 2, 3);
    EXPECT_EQ(im2col_get_pixel(im.data(), 2, 3, 2, 1, 1, 1, 1), im[6]);
    EXPECT_EQ(im2col_get_pixel(im.data(), 2, 3, 2, 0, 2, 0, 1), 0);
    EXPECT_EQ(im2col_get_pixel(im.data(), 2, 3, 2, 2, 4, 0, 1), 0);
    std::vector<float> fill = {1, 2, 3, 4};
    col2im_fill(3, 2.5f, fill.data());
    EXPECT_EQ(fill, (std::vector<float>{2.5f, 2.5f, 2.5f, 4}));
}

// The threaded scatter (channels over the threads) gives the bits of the plain one, on shapes with strides,
// padding and dilation, into an image that already holds values.
TEST(Col2im, ThreadedFormMatchesThePlainOneBitForBit) {
    const Shape shapes[] = {
        {16, 33, 29, 3, 3, 1, 1, 1, 1, 1, 1},
        {8, 40, 40, 3, 3, 2, 2, 1, 1, 1, 1},
        {6, 31, 37, 3, 3, 1, 2, 2, 2, 2, 2},
        {1, 64, 64, 5, 5, 1, 1, 2, 2, 1, 1},
    };
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (const Shape &s : shapes) {
        std::vector<float> col(s.col_size()), start(s.image_size());
        for (float &v : col) v = dist(rng);
        for (float &v : start) v = dist(rng);
        std::vector<float> want = start, got = start;
        col2im_cpu_ext_add(col.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, want.data());
        col2im_cpu_ext_add_threaded(col.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw,
                                    got.data());
        ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0) << s.c << " channels";
    }
}

// A 3x3 stride-2 pad-1 kernel row's three runs in one pass give the bits of the three runs one after the other
// (left, middle, right), into a row that already holds values: widths odd and even, down to a single pixel, and
// long enough for the vector steps with each kind of tail. A float past the row's end is left alone. Its storing form
// writes every pixel of the row.
TEST(Col2im, ThreeTapStrideTwoRowMatchesThreeRunsBitForBit) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (int width : {1, 2, 3, 4, 5, 8, 9, 10, 15, 16, 17, 18, 26, 27, 52, 53}) {
        const int out_w = (width + 2 - 3) / 2 + 1;
        std::vector<float> taps(3 * (size_t)out_w), start((size_t)width + 1);
        for (float &v : taps) v = dist(rng);
        for (float &v : start) v = dist(rng);
        const float *left = taps.data(), *middle = left + out_w, *right = middle + out_w;
        std::vector<float> want = start, got = start;
        // Each tap's output columns whose input column lies inside the row, as the backward's col2im takes them.
        for (int kx = 0; kx < 3; ++kx) {
            const int dx = kx - 1, ox0 = dx >= 0 ? 0 : 1;
            const int ox1 = dx >= width ? 0 : std::min(out_w, (width - 1 - dx) / 2 + 1);
            if (ox1 > ox0) col2im_add_run(want.data() + 2 * ox0 + dx, taps.data() + kx * out_w + ox0, ox1 - ox0, 2);
        }
        col2im_add_3x3_stride2_row(got.data(), width, left, middle, right, out_w);
        ASSERT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0) << "width " << width;
        // The storing form over stale NaNs: the bits of adding into zeros, the float past the row still alone.
        std::vector<float> zeros((size_t)width + 1, 0.f), stored((size_t)width + 1, std::nanf(""));
        zeros[width] = stored[width] = 7.f;
        col2im_add_3x3_stride2_row(zeros.data(), width, left, middle, right, out_w);
        col2im_store_3x3_stride2_row(stored.data(), width, left, middle, right, out_w);
        ASSERT_EQ(std::memcmp(zeros.data(), stored.data(), zeros.size() * sizeof(float)), 0) << "width " << width;
    }
}

}  // namespace qxt_math_test_im2col
}  // namespace
