// GPU im2col and col2im against the host forms, their adjointness, and their place in stream capture.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <vector>

#include "math/col2im.h"
#include "math/col2im_kernels.h"
#include "math/im2col.h"
#include "math/im2col_kernels.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_im2col_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;
using gpu_twin::random_integers;
using gpu_twin::same_bits;

// Runs the device im2col and col2im beside the host functions on the same random input and
// compares the pulled device result. Two shape tables drive the tests: kPlain holds square kernels
// without dilation, kExt holds separate vertical and horizontal settings with dilation. im2col
// copies pixels or writes zeros, so its results are compared bit for bit on random floats. col2im
// adds overlapping entries, so its tests use small integers, whose sums are exact, or allow a few
// ulps. The last test records both extended forms into a graph and replays it on new input.
class Im2colGpu : public gpu_twin::GpuTwinTest {};

// One kernel size k, stride s and padding p serve both directions. The position counts use integer
// division, so a remainder shorter than a stride is dropped: h 8, k 3, s 2, p 0 gives 5 / 2 + 1 =
// 3. The formula holds only while k is at most h + 2 * p, and likewise for w.
struct Plain {
    int c, h, w, k, s, p;
    int height_col() const { return (h + 2 * p - k) / s + 1; }
    int width_col() const { return (w + 2 * p - k) / s + 1; }
    std::size_t image_size() const { return static_cast<std::size_t>(c) * h * w; }
    std::size_t col_size() const { return static_cast<std::size_t>(c) * k * k * height_col() * width_col(); }
};

// The fields stand in the argument order of the extended functions, padding before stride, so a
// row of kExt reads like a call. All are ints, so two exchanged values would still compile.
struct Ext {
    int c, h, w, kh, kw, ph, pw, sh, sw, dh, dw;
    int height_col() const { return im2col_out_size(h, kh, ph, sh, dh); }
    int width_col() const { return im2col_out_size(w, kw, pw, sw, dw); }
    std::size_t image_size() const { return static_cast<std::size_t>(c) * h * w; }
    std::size_t col_size() const { return static_cast<std::size_t>(c) * kh * kw * height_col() * width_col(); }
};

// For {1, 13, 13, 5, 3, 2} there are (13 + 4 - 5) / 3 + 1 = 5 positions each way, so col_size is
// 25 * 25 = 625. The 2 x 2 kernel with stride 2 tiles its image without overlap; 3 x 3 with stride
// 1 makes neighbouring fields share pixels, which col2im must sum.
const Plain kPlain[] = {
    {1, 1, 1, 3, 1, 1},  // a single pixel in the centre of a 3 x 3 field
    {2, 3, 4, 1, 1, 0},  // 1 x 1: the column matrix is the image
    {3, 7, 5, 3, 1, 1}, {2, 8, 6, 2, 2, 0}, {2, 9, 9, 3, 2, 1}, {1, 13, 13, 5, 3, 2},
    {4, 20, 17, 3, 1, 0},  // more positions than one block
};

// The second and fourth rows use different vertical and horizontal settings, so an exchanged
// height and width value changes the result.
const Ext kExt[] = {
    {2, 7, 9, 3, 3, 1, 1, 1, 1, 2, 2}, {3, 10, 8, 3, 2, 2, 1, 2, 1, 1, 2}, {1, 6, 6, 1, 1, 0, 0, 1, 1, 1, 1},
    {2, 11, 13, 3, 5, 3, 2, 2, 3, 2, 1}, {5, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1}, {1, 5, 5, 3, 3, 0, 0, 1, 1, 2, 2},
};

TEST_F(Im2colGpu, Im2colMatchesTheHostForms) {
    for (const Plain &s : kPlain) {
        SCOPED_TRACE(::testing::Message() << s.c << "x" << s.h << "x" << s.w << " k" << s.k << " s" << s.s << " p" << s.p);
        std::vector<float> im = random_floats(s.image_size(), -5, 5, 1), col(s.col_size(), -7.f);
        im2col_cpu(im.data(), s.c, s.h, s.w, s.k, s.s, s.p, col.data());
        // The fill of -7 lies outside the image's range of -5 to 5, so an entry the device leaves
        // unwritten cannot pass for a pixel or a padding zero.
        DeviceVector imd(im), cold(std::vector<float>(s.col_size(), -7.f));
        im2col_ongpu(imd.get(), s.c, s.h, s.w, s.k, s.s, s.p, cold.get());
        EXPECT_TRUE(same_bits(col, cold.pull()));
    }
    for (const Ext &s : kExt) {
        SCOPED_TRACE(::testing::Message() << s.c << "x" << s.h << "x" << s.w << " k" << s.kh << "x" << s.kw << " d"
                                          << s.dh << "x" << s.dw);
        std::vector<float> im = random_floats(s.image_size(), -5, 5, 2), col(s.col_size(), -7.f);
        im2col_cpu_dilated(im.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, col.data());
        DeviceVector imd(im), cold(std::vector<float>(s.col_size(), -7.f));
        im2col_gpu_ext(imd.get(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, cold.get());
        EXPECT_TRUE(same_bits(col, cold.pull()));
    }
}

TEST_F(Im2colGpu, AlignedRowsHoldThePlainRows) {
    for (const Plain &s : kPlain) {
        // bit_align is the distance between row starts, five floats more than a row holds. For the
        // 2 x 3 x 4 image with k 1, rows of 12 values start at 0 and 17.
        const int row_length = s.height_col() * s.width_col(), bit_align = row_length + 5;
        const int rows = s.c * s.k * s.k;
        std::vector<float> im = random_floats(s.image_size(), -5, 5, 3), col(s.col_size());
        im2col_cpu(im.data(), s.c, s.h, s.w, s.k, s.s, s.p, col.data());
        // The gaps between rows keep -7 here and in the device buffer, and the whole buffers are
        // compared, so a device write into a gap fails the test.
        std::vector<float> expected(static_cast<std::size_t>(rows) * bit_align, -7.f);
        for (int r = 0; r < rows; ++r)
            std::copy(col.begin() + r * row_length, col.begin() + (r + 1) * row_length, expected.begin() + r * bit_align);
        DeviceVector imd(im), aligned(std::vector<float>(expected.size(), -7.f));
        im2col_align_ongpu(imd.get(), s.c, s.h, s.w, s.k, s.s, s.p, aligned.get(), bit_align);
        EXPECT_TRUE(same_bits(expected, aligned.pull())) << s.c << "x" << s.h << "x" << s.w;
    }
}

// On integers the gathered sums are exact, so the gather order of the device does not matter.
TEST_F(Im2colGpu, Col2imMatchesTheHostForms) {
    for (const Plain &s : kPlain) {
        std::vector<float> col = random_integers(s.col_size(), -4, 4, 4), im = random_integers(s.image_size(), -9, 9, 5);
        // The device copies are taken before the host call because col2im_cpu changes im in place;
        // taken later, they would already contain the sums.
        DeviceVector cold(col), imd(im);
        col2im_cpu(col.data(), s.c, s.h, s.w, s.k, s.s, s.p, im.data());  // adds onto the image
        col2im_ongpu(cold.get(), s.c, s.h, s.w, s.k, s.s, s.p, imd.get());
        EXPECT_TRUE(same_bits(im, imd.pull())) << s.c << "x" << s.h << "x" << s.w;
    }
    for (const Ext &s : kExt) {
        SCOPED_TRACE(::testing::Message() << s.c << "x" << s.h << "x" << s.w << " k" << s.kh << "x" << s.kw);
        const std::vector<float> col = random_integers(s.col_size(), -4, 4, 6);
        const std::vector<float> before = random_integers(s.image_size(), -9, 9, 7);
        // Both forms start from the same nonzero image: the first must discard it and the second
        // must add to it, so a device form with the wrong behaviour differs by the prior content.
        std::vector<float> replaced = before, added = before;
        col2im_cpu_ext(col.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, replaced.data());
        col2im_cpu_ext_add(col.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, added.data());
        DeviceVector cold(col), r(before), a(before);
        col2im_gpu_ext(cold.get(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, r.get());
        col2im_gpu_ext_add(cold.get(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, a.get());
        EXPECT_TRUE(same_bits(replaced, r.pull()));
        EXPECT_TRUE(same_bits(added, a.pull()));
    }
}

// <im2col(x), y> = <x, col2im(y)>: the device col2im is the adjoint of the device im2col.
TEST_F(Im2colGpu, Col2imIsTheAdjointOfIm2col) {
    for (const Ext &s : kExt) {
        const std::vector<float> x = random_integers(s.image_size(), -5, 5, 8), y = random_integers(s.col_size(), -5, 5, 9);
        DeviceVector xd(x), yd(y), col(s.col_size()), im(s.image_size());
        im2col_gpu_ext(xd.get(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, col.get());
        col2im_gpu_ext(yd.get(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, im.get());
        const std::vector<float> ax = col.pull(), aty = im.pull();
        // The products are summed in double and compared for equality. A pixel gathers at most kh
        // * kw entries of size 5, at most 75 for the 3 x 5 kernel, so the float results are exact
        // too.
        double left = 0, right = 0;
        for (std::size_t i = 0; i < y.size(); ++i) left += static_cast<double>(ax[i]) * y[i];
        for (std::size_t i = 0; i < x.size(); ++i) right += static_cast<double>(x[i]) * aty[i];
        EXPECT_EQ(left, right) << s.c << "x" << s.h << "x" << s.w << " k" << s.kh << "x" << s.kw;
    }
}

// The extended forms launch on the current stream, so a captured graph holds them and its replays read the
// workspace as it is at replay time.
TEST_F(Im2colGpu, ExtendedFormsAreCapturedAndReplayed) {
    const Ext s = kExt[0];
    // The graph records the device addresses of these three buffers, so they must stay allocated
    // until the replay has finished.
    DeviceVector im(random_floats(s.image_size(), -5, 5, 10)), col(s.col_size()), back(s.image_size());
    cudaStream_t stream = get_cuda_stream();
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
    const unsigned long long before = gpu_host::kernels_run();
    im2col_gpu_ext(im.get(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, col.get());
    // This call reads the col that the previous call writes. Recording both on one stream keeps
    // that order in the graph.
    col2im_gpu_ext(col.get(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, back.get());
    EXPECT_EQ(gpu_host::kernels_run(), before);  // recorded, not run
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);

    // New pixels go to the recorded address after the graph is built. A replay that used the
    // values present at capture time would not match the host results computed from fresh.
    std::vector<float> fresh = random_floats(s.image_size(), -5, 5, 11);
    cuda_push_array(im.get(), fresh.data(), fresh.size());
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    // A graph launch returns before its work is done, so the stream is synchronised before the
    // results are compared.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    std::vector<float> col_host(s.col_size()), back_host(s.image_size());
    im2col_cpu_dilated(fresh.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, col_host.data());
    col2im_cpu_ext(col_host.data(), s.c, s.h, s.w, s.kh, s.kw, s.ph, s.pw, s.sh, s.sw, s.dh, s.dw, back_host.data());
    EXPECT_TRUE(same_bits(col_host, col.pull()));
    // The column matrix holds copies and must match in every bit, but these sums are of arbitrary
    // floats and may be gathered in another order, hence the allowance of 4 ulps.
    EXPECT_TRUE(gpu_twin::within_ulps(back_host, back.pull(), 4));
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

}  // namespace qxt_math_test_im2col_gpu
}  // namespace
#endif
