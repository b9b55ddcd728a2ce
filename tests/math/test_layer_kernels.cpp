// GPU layer-structure routines against their host twins (math/blas, math/layer_structure) and worked values.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <numeric>
#include <vector>

#include "math/blas.h"
#include "gpu/quil_cuda.h"
#include "math/layer_kernels.h"
#include "math/layer_kernels_device.cuh"
#include "math/layer_structure.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_layer_kernels {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;
using gpu_twin::random_integers;
using gpu_twin::same_bits;
using gpu_twin::within_ulps;

// Runs each device layer routine on a copy of the host input and compares the pulled result with
// the host twin, with a sum worked out in the test, or with another device routine that must
// agree. Many routines add to their target, so host and device targets must begin with the same
// content. Where the order of additions could change the rounding, the inputs are mostly small
// integers, which keep the sums exact and allow a comparison of bits. Softmax results and the
// divided attention gradients get a small tolerance instead.
class LayerGpu : public gpu_twin::GpuTwinTest {};

TEST_F(LayerGpu, ReorgAndFlattenMatchTheHost) {
    const int w = 6, h = 4, c = 8, batch = 2, n = w * h * c * batch;
    std::vector<float> x = random_floats(n, -1, 1, 1);
    // Both directions start from the same x, so each is checked against the host by itself and not
    // as a round trip.
    for (int forward : {1, 0}) {
        SCOPED_TRACE(forward);
        std::vector<float> host(n, 0.f);
        DeviceVector dx(x), out(n);
        reorg_cpu(x.data(), w, h, c, batch, 2, forward, host.data());
        reorg_ongpu(dx.get(), w, h, c, batch, 2, forward, out.get());
        EXPECT_TRUE(same_bits(host, out.pull()));
        // The host flatten works in place and the device one writes to a separate array, so the
        // host gets its own copy and x stays intact for the next direction.
        std::vector<float> flat = x;
        flatten(flat.data(), w * h, c, batch, forward);
        flatten_ongpu(dx.get(), w * h, c, batch, forward, out.get());
        EXPECT_TRUE(same_bits(flat, out.pull()));
    }
}

TEST_F(LayerGpu, UpsampleAddsForwardAndSumsGradientsBackward) {
    const int w = 5, h = 3, c = 4, batch = 2, stride = 2, n = w * h * c * batch, big = n * stride * stride;
    // Scaling integers by 0.5 gives exact halves, so the results can be compared bit for bit, also
    // after the second call doubles them.
    std::vector<float> in = random_integers(n, -9, 9, 2), out(big, 0.f);
    upsample_cpu(in.data(), w, h, c, batch, stride, 1, 0.5f, out.data());
    // The forward pass adds to its output, so dout has to start at zero, as the host's out does.
    DeviceVector din(in), dout(big);
    upsample_gpu(din.get(), w, h, c, batch, stride, 1, 0.5f, dout.get());
    EXPECT_TRUE(same_bits(out, dout.pull()));
    upsample_gpu(din.get(), w, h, c, batch, stride, 1, 0.5f, dout.get());  // not cleared: adds
    std::vector<float> twice = out;
    for (float &v : twice) v *= 2;
    EXPECT_TRUE(same_bits(twice, dout.pull()));
    // Backward, scale 1: every input element gains the sum of its 4 output gradients.
    std::vector<float> grads = random_integers(big, -9, 9, 3), host_in = in;
    // The argument order stays the same backward: the small array comes first and is now the one
    // written. With scale 1, an input of 4 whose output gradients are 3, -2, 5 and 1 becomes 4 + 7
    // = 11. host_in is a copy because din still holds the original in.
    upsample_cpu(host_in.data(), w, h, c, batch, stride, 0, 1, grads.data());
    DeviceVector dgrads(grads);
    upsample_gpu(din.get(), w, h, c, batch, stride, 0, 1, dgrads.get());
    EXPECT_TRUE(same_bits(host_in, din.pull()));
}

TEST_F(LayerGpu, ShortcutsResampleAsTheHostDoes) {
    struct Case {
        int w1, h1, c1, w2, h2, c2;
    } cases[] = {{8, 8, 3, 4, 4, 5}, {4, 4, 6, 8, 8, 2}, {5, 5, 2, 5, 5, 2}};
    for (const Case &k : cases) {
        // The trace number packs both widths: the 8 to 4 case shows as 804.
        SCOPED_TRACE(k.w1 * 100 + k.w2);
        const int batch = 2;
        std::vector<float> add = random_floats(k.w1 * k.h1 * k.c1 * batch, -1, 1, 4),
                           out = random_floats(k.w2 * k.h2 * k.c2 * batch, -1, 1, 5), host = out;
        // The output starts with random values on both sides, since the shortcut works on what is
        // already there; host is the copy that the host call changes, and out remains the device's
        // starting content.
        shortcut_cpu(batch, k.w1, k.h1, k.c1, add.data(), k.w2, k.h2, k.c2, host.data());
        DeviceVector dadd(add), dout(out);
        shortcut_gpu(batch, k.w1, k.h1, k.c1, dadd.get(), k.w2, k.h2, k.c2, dout.get());
        EXPECT_TRUE(same_bits(host, dout.pull()));
    }
}

TEST_F(LayerGpu, InputShortcutAddsEqualOrRepeatedValues) {
    std::vector<float> in = random_integers(2 * 4 * 4, -5, 5, 6), add = random_integers(2 * 4 * 4, -5, 5, 7);
    DeviceVector din(in), dadd(add), out(2 * 4 * 4);
    input_shortcut_gpu(din.get(), 1, 4, 4, 2, dadd.get(), 4, 4, 2, out.get());
    std::vector<float> sum(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) sum[i] = in[i] + add[i];
    EXPECT_TRUE(same_bits(sum, out.pull()));
    // add of 2 x 2 into 4 x 4 (sample 2): each add value lands at every second row and column.
    DeviceVector small(std::vector<float>(add.begin(), add.begin() + 8));
    // out still holds the first sum here, so the comparison also shows that the wrapper starts
    // again from in.
    input_shortcut_gpu(din.get(), 1, 2, 2, 2, small.get(), 4, 4, 2, out.get());
    std::vector<float> got = out.pull(), expected = in;
    // For k 1, j 1, i 0 the target is 16 + 8 + 0 = 24 and the source is 4 + 2 + 0 = 6. Eight of
    // the 32 outputs gain a value; the other 24 must equal in.
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) expected[k * 16 + 2 * j * 4 + 2 * i] += add[k * 4 + j * 2 + i];
    EXPECT_TRUE(same_bits(expected, got));
}

// The one-step kernel equals the two-step wrapper on the region it covers (the wrapper also copies the rest).
TEST_F(LayerGpu, OneStepInputShortcutKernelEqualsTheWrapper) {
    // The added layer is smaller in width and height but has one channel more than the output. Its
    // second item starts at 2 * 2 * 3 = 12, while the output's starts at 4 * 4 * 2 = 32, so mixing
    // up the two layouts shows in the second item.
    const int batch = 2, w1 = 2, h1 = 2, c1 = 3, w2 = 4, h2 = 4, c2 = 2;
    const std::vector<float> in = random_integers(w2 * h2 * c2 * batch, -5, 5, 8),
                             add = random_integers(w1 * h1 * c1 * batch, -5, 5, 9);
    // one_step is filled with in because the kernel covers only its own region, while two_step
    // needs no content: the wrapper copies in first.
    DeviceVector din(in), dadd(add), two_step(in.size()), one_step(in);
    input_shortcut_gpu(din.get(), batch, w1, h1, c1, dadd.get(), w2, h2, c2, two_step.get());
    // With 2 x 2 x 2 shared values for each of 2 items, count is 16. The launch uses a single
    // block, so a larger shape here would need the grid reconsidered.
    const int count = batch * 2 * 2 * 2;  // minw x minh x minc per item
    launch_kernel(input_shortcut_kernel, dim3(1), dim3(BLOCK), 0, get_cuda_stream(), din.get(), count, 2, 2, 2, 1, 2,
                  batch, w1, h1, c1, dadd.get(), w2, h2, c2, one_step.get());
    CHECK_LAUNCH();
    EXPECT_TRUE(same_bits(two_step.pull(), one_step.pull()));
}

TEST_F(LayerGpu, SoftmaxFormsMatchTheHostWithinAnUlp) {
    std::vector<float> x = random_floats(3 * 2 * 35, -4, 4, 8);
    // Groups of 7 contiguous values, 5 groups per item, 2 items, temperature 0.7.
    std::vector<float> host(x.size());
    softmax_cpu(x.data(), 7, 2, 35, 5, 7, 1, 0.7f, host.data());
    DeviceVector dx(x), out(x.size()), plain(x.size());
    // Group g of item b starts at 35 * b + 7 * g, so item 1, group 3 covers 56 to 62. Only 2 * 35
    // = 70 of the 210 values are computed, which is why the comparison stops there.
    softmax_gpu_new_api(dx.get(), 7, 2, 35, 5, 7, 1, 0.7f, out.get());
    std::vector<float> got = out.pull();
    EXPECT_TRUE(within_ulps({host.begin(), host.begin() + 70}, {got.begin(), got.begin() + 70}, 2));
    // Because 5 groups of 7 fill an item's 35 values exactly, the two items form 10 groups in a
    // row. The plain form must therefore give the same bits as the general one.
    softmax_gpu(dx.get(), 7, 7, 10, 0.7f, plain.get());
    std::vector<float> p = plain.pull();
    EXPECT_TRUE(same_bits({got.begin(), got.begin() + 70}, {p.begin(), p.begin() + 70}));
    // Strided: 6 classes at 4 positions apart (spatial 4), 3 items.
    std::vector<float> strided(x.size());
    // Class c at position p of item b lies at 24 * b + 4 * c + p: item 1, class 3, position 2 is
    // 24 + 12 + 2 = 38. The three items take 72 values.
    softmax_cpu(x.data(), 6, 3, 24, 4, 1, 4, 1, strided.data());
    softmax_gpu_new_api(dx.get(), 6, 3, 24, 4, 1, 4, 1, out.get());
    got = out.pull();
    EXPECT_TRUE(within_ulps({strided.begin(), strided.begin() + 72}, {got.begin(), got.begin() + 72}, 2));
}

TEST_F(LayerGpu, TreeSoftmaxOfOneGroupIsTheStridedSoftmax) {
    const int classes = 9, spatial = 13, batch = 2, stride = classes * spatial;
    std::vector<float> x = random_floats(static_cast<std::size_t>(stride) * batch, -3, 3, 9);
    // The tree only points to these local arrays, so they must live as long as the calls that use
    // it. The fields not set below are zero from the empty initialiser.
    int one_size[] = {classes}, one_offset[] = {0};
    tree one{};
    one.group_count = 1;
    one.group_size = one_size;
    one.group_offset = one_offset;
    DeviceVector dx(x), a(x.size()), b(x.size());
    softmax_tree_gpu(dx.get(), spatial, batch, stride, 1, a.get(), one);
    // One group over all 9 classes is an ordinary softmax at each of the 13 positions, with a
    // position's classes 13 apart. Class 5 at position 4 lies at 5 * 13 + 4 = 69.
    softmax_gpu_new_api(dx.get(), classes, batch, stride, spatial, 1, spatial, 1, b.get());
    EXPECT_TRUE(same_bits(b.pull(), a.pull()));
    // Three groups of 2, 3 and 4 classes against the host twin.
    int sizes[] = {2, 3, 4}, offsets[] = {0, 2, 5};
    tree three{};
    three.group_count = 3;
    three.group_size = sizes;
    three.group_offset = offsets;
    std::vector<float> host(x.size());
    softmax_tree_cpu(x.data(), spatial, batch, stride, 0.5f, host.data(), &three);
    softmax_tree_gpu(dx.get(), spatial, batch, stride, 0.5f, a.get(), three);
    EXPECT_TRUE(within_ulps(host, a.pull(), 2));
}

TEST_F(LayerGpu, AttentionScalingMatchesTheHost) {
    const int channels = 5, channel_size = 169, batch = 2, batch_size = channels * channel_size,
              size = batch_size * batch;
    // Small integers: every product and sum is exact, so the warp sums equal the serial ones.
    std::vector<float> x = random_integers(size, -4, 4, 10), delta = random_integers(size, -4, 4, 11),
                       idelta = random_integers(size, -4, 4, 12);
    for (int scale_wh : {0, 1}) {
        SCOPED_TRACE(scale_wh);
        // There is one scale per position and item with scale_wh 1, 169 * 2 = 338, and one per
        // channel and item with 0, 5 * 2 = 10.
        const int scale_count = scale_wh ? channel_size * batch : channels * batch;
        std::vector<float> scales = random_integers(scale_count, -3, 3, 13), sdelta = random_integers(scale_count, -3, 3, 14);
        // hid and hsd start as copies of the random gradients that did and dsd also receive, so a
        // device routine that overwrites where the host adds gives a different result.
        std::vector<float> out(size), hid = idelta, hsd = sdelta;
        scale_channels_cpu(x.data(), size, channel_size, batch_size, scale_wh, scales.data(), out.data());
        backward_scale_channels_cpu(delta.data(), size, channel_size, batch_size, scale_wh, scales.data(), hid.data(),
                                    x.data(), hsd.data());
        DeviceVector dx(x), ds(scales), dout(size), dd(delta), did(idelta), dsd(sdelta);
        scale_channels_gpu(dx.get(), size, channel_size, batch_size, scale_wh, ds.get(), dout.get());
        backward_scale_channels_gpu(dd.get(), size, channel_size, batch_size, scale_wh, ds.get(), did.get(), dx.get(),
                                    dsd.get());
        EXPECT_TRUE(same_bits(out, dout.pull()));
        EXPECT_TRUE(same_bits(hid, did.pull()));
        // The divided terms of scale_wh round, and their sums then follow the order of the atomic additions.
        std::vector<float> got = dsd.pull();
        if (scale_wh) {
            for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], hsd[k], 1e-5f) << k;
        } else {
            EXPECT_TRUE(same_bits(hsd, got));
        }
    }
    // Here there is one scale for each element, not one per channel or position, so the scale
    // gradient also has size entries. The scales are arbitrary floats, and equal bits require the
    // device to round as the host does.
    std::vector<float> scales = random_floats(size, -1, 1, 15), out(size), hid = idelta, hsd(size, 0.f);
    sam_cpu(x.data(), size, scales.data(), out.data());
    backward_sam_cpu(delta.data(), size, scales.data(), hid.data(), x.data(), hsd.data());
    DeviceVector dx(x), ds(scales), dout(size), dd(delta), did(idelta), dsd(size);
    sam_gpu(dx.get(), size, channel_size, ds.get(), dout.get());
    backward_sam_gpu(dd.get(), size, channel_size, ds.get(), did.get(), dx.get(), dsd.get());
    EXPECT_TRUE(same_bits(out, dout.pull()));
    EXPECT_TRUE(same_bits(hid, did.pull()));
    EXPECT_TRUE(same_bits(hsd, dsd.pull()));
}

// A null target (a layer without a gradient array) is skipped; the other target gets what it gets with both.
TEST_F(LayerGpu, AttentionGradientsSkipAnAbsentTarget) {
    const int channels = 3, channel_size = 40, batch = 2, batch_size = channels * channel_size,
              size = batch_size * batch;
    const std::vector<float> x = random_integers(size, -4, 4, 20), delta = random_integers(size, -4, 4, 21),
                             scales = random_integers(channels * batch, -3, 3, 22);
    // The full and the single targets are built from a size alone and must start with equal
    // content, because the gradients are added to them.
    DeviceVector dx(x), ds(scales), dd(delta), full_id(size), full_sd(channels * batch), id(size), sd(channels * batch);
    backward_scale_channels_gpu(dd.get(), size, channel_size, batch_size, 0, ds.get(), full_id.get(), dx.get(),
                                full_sd.get());
    backward_scale_channels_gpu(dd.get(), size, channel_size, batch_size, 0, ds.get(), nullptr, dx.get(), sd.get());
    backward_scale_channels_gpu(dd.get(), size, channel_size, batch_size, 0, ds.get(), id.get(), dx.get(), nullptr);
    EXPECT_TRUE(same_bits(full_id.pull(), id.pull()));
    EXPECT_TRUE(same_bits(full_sd.pull(), sd.pull()));
    // x doubles as the scales, since both have size elements. Only device runs are compared with
    // each other, so the values themselves do not matter.
    DeviceVector s2(x), full_in(size), full_sc(size), in_only(size), sc_only(size);
    backward_sam_gpu(dd.get(), size, 1, s2.get(), full_in.get(), dx.get(), full_sc.get());
    backward_sam_gpu(dd.get(), size, 1, s2.get(), nullptr, dx.get(), sc_only.get());
    backward_sam_gpu(dd.get(), size, 1, s2.get(), in_only.get(), dx.get(), nullptr);
    EXPECT_TRUE(same_bits(full_in.pull(), in_only.pull()));
    EXPECT_TRUE(same_bits(full_sc.pull(), sc_only.pull()));
}

TEST_F(LayerGpu, ImplicitLayerRepeatsAndSumsOverTheBatch) {
    const int batch = 3, nweights = 700;
    // The updates start with random values, so the sums must be added to what is there. These are
    // arbitrary floats, for which the order of addition affects the last bits: equal bits require
    // the device to add the 3 items in an order that rounds like the host's.
    std::vector<float> w = random_floats(nweights, -1, 1, 16), delta = random_floats(batch * nweights, -1, 1, 17),
                       updates = random_floats(nweights, -1, 1, 18), out(batch * nweights), host_updates = updates;
    forward_implicit_cpu(batch, nweights, w.data(), out.data());
    backward_implicit_cpu(batch, nweights, host_updates.data(), delta.data());
    DeviceVector dw(w), dout(out.size()), dd(delta), du(updates);
    forward_implicit_gpu(batch, nweights, dw.get(), dout.get());
    backward_implicit_gpu(batch, nweights, du.get(), dd.get());
    EXPECT_TRUE(same_bits(out, dout.pull()));
    EXPECT_TRUE(same_bits(host_updates, du.pull()));
}

TEST_F(LayerGpu, CoordinateChannelsAreWrittenAndCleared) {
    const int w = 4, h = 3, chan = 5, batch = 2, size = w * h * chan * batch;
    // The inputs lie between 1 and 2, so a value left in place cannot be mistaken for a cleared
    // zero.
    std::vector<float> x = random_floats(size, 1, 2, 19), host = x;
    DeviceVector dx(x);
    coord_conv_gpu(dx.get(), size, w, h, chan, batch, 0);
    coord_conv_cpu(host.data(), size, w, h, chan, batch, 0);
    std::vector<float> got = dx.pull();
    EXPECT_TRUE(same_bits(host, got));
    // Channel 0 holds 2 * column / w - 1. Dividing by w = 4 and not by w - 1 makes the last column
    // 0.5, not 1.
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), (std::vector<float>{-1, -0.5f, 0, 0.5f}));
    EXPECT_FLOAT_EQ(got[w * h + 2 * w], 2.f * 2 / 3 - 1);  // channel 1, row 2
    // The last argument selects the mode: 0 wrote the coordinates, 1 clears those channels again,
    // working on the same array.
    coord_conv_gpu(dx.get(), size, w, h, chan, batch, 1);
    got = dx.pull();
    for (int b = 0; b < batch; ++b)
        for (int k = 0; k < chan; ++k)
            for (int p = 0; p < w * h; ++p) {
                // Channels 0 to 2 of each item must be zero, and channels 3 and 4 must still hold
                // x after both calls. Item 1, channel 3 starts at (5 + 3) * 12 = 96.
                const int i = (b * chan + k) * w * h + p;
                if (k < 3)
                    EXPECT_EQ(got[i], 0.f);
                else
                    EXPECT_EQ(got[i], x[i]);
            }
}

}  // namespace qxt_math_test_layer_kernels
}  // namespace
#endif
