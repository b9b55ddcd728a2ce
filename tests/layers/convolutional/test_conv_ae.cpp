// Assisted excitation: the host and device schedules, the truth mask, and the excitation itself on the host and
// (host back end) on the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "layers/assisted_excitation.h"
#include "layers/convolutional/convolutional_layer.h"
#include "network/layer.h"

#if QX_GPU_HOST
#include "gpu/quil_cuda.h"
#include "test_gpu_twin_util.h"
#endif

namespace {
namespace qxt_layers_convolutional_test_conv_ae {

// A network record with the counters the schedules read and a head whose truth records are 6 floats.
struct AeNetwork {
    uint64_t seen = 0;
    int iteration = 0;
    layer head{};
    network net{};
    // The record points at this object's own head, seen and iteration, so an AeNetwork must stay
    // where it was built: a copy would keep pointing at the source's members. Copying only the
    // inner net, as the tests do into network_state, is fine while the object lives, and such a
    // copy follows later at_iteration calls.
    AeNetwork(int max_batches, int burn_in, int num_boxes) {
        head.truth_size = 6;
        net.n = 1;
        net.layers = &head;
        net.batch = 2;
        net.subdivisions = 2;
        net.seen = &seen;
        net.current_iteration = &iteration;
        net.max_batches = max_batches;
        net.burn_in = burn_in;
        net.num_boxes = num_boxes;
    }
    // Moves both counters together so that they describe the same moment: with batch 2 and 2
    // subdivisions, iteration 500 means 2000 images seen.
    void at_iteration(int i) {
        iteration = i;
        seen = (uint64_t)i * net.batch * net.subdivisions;
    }
};

layer ae_layer(int value) {
    layer l{};
    l.assisted_excitation = value;
    return l;
}

TEST(AssistedExcitation, HostScheduleFallsByCosineFromTwo) {
    // The values follow 1 + cos(pi * iteration / end): 1000 at 500 gives 1 + cos(pi / 2) = 1. A
    // setting of 1 is a switch rather than an end and takes max_batches, here 2000, so its
    // midpoint is iteration 1000. Burn-in does not hold this schedule back: iteration 0 already
    // gives 2.
    struct Case {
        int ae, iteration;
        float alpha;
    } cases[] = {
        {1000, 0, 2.f}, {1000, 500, 1.f}, {1000, 1000, 0.f}, {1000, 1001, 0.f},
        {1, 0, 2.f},    {1, 2000, 0.f},   {1, 1000, 1.f},
    };
    AeNetwork n(2000, 100, 1);
    for (const Case &c : cases) {
        n.at_iteration(c.iteration);
        EXPECT_NEAR(assisted_excitation_alpha_cpu(ae_layer(c.ae), n.net), c.alpha, 1e-5)
            << c.ae << " at " << c.iteration;
    }
}

// Negative: the device routine does nothing at that iteration.
TEST(AssistedExcitation, DeviceScheduleActsBetweenBurnInAndItsEnd) {
    // The values are half of 1 + cos. With an explicit end the angle is pi * iteration / (end +
    // burn_in): 550 / 1100 gives 0.5, and 100 / 1100 gives 0.9797, not 1. Both limits are
    // inclusive, so 100 and 1000 act while 99 and 1001 do not. With the setting 1 the angle is pi
    // * iteration / 2000, burn-in is ignored, and the routine stops after half of max_batches,
    // which is why 1000 gives 0.5 and 1001 is negative.
    struct Case {
        int ae, iteration;
        float alpha;
    } cases[] = {
        {1000, 550, 0.5f}, {1000, 100, 0.9797464f}, {1000, 99, -1.f}, {1000, 1000, 0.0202536f},
        {1000, 1001, -1.f}, {1, 0, 1.f},           {1, 1000, 0.5f},  {1, 1001, -1.f},
    };
    AeNetwork n(2000, 100, 1);
    for (const Case &c : cases) {
        n.at_iteration(c.iteration);
        EXPECT_NEAR(assisted_excitation_alpha_gpu(ae_layer(c.ae), n.net), c.alpha, 1e-5)
            << c.ae << " at " << c.iteration;
    }
}

// Positions are flat over the whole batch, so on 4 x 4 maps cell p of the second image shows up as
// 16 + p.
std::vector<int> marked(const std::vector<float> &gt) {
    std::vector<int> cells;
    for (size_t i = 0; i < gt.size(); ++i)
        if (gt[i] != 0) cells.push_back((int)i);
    return cells;
}

TEST(AssistedExcitation, MaskCoversTheBoxCells) {
    // Columns run through the right edge's cell while rows stop before the bottom edge's. The
    // quarter box spans 0.5 to 0.75 both ways, cells 2 to 3 of 4: columns 2 and 3 but only row 2,
    // giving 2 * 4 + 2 = 10 and 11. At the far border the right edge lands on column 4, which is
    // clipped, leaving only 15.
    struct Case {
        const char *name;
        std::vector<float> truth;  // records of 6 floats, one image
        std::vector<int> cells;    // marked positions of the 4 x 4 map
    } cases[] = {
        {"quarter box", {0.625f, 0.625f, 0.25f, 0.25f, 1, 0}, {10, 11}},
        {"touching the far border", {0.875f, 0.875f, 0.25f, 0.25f, 0, 0}, {15}},
        {"two boxes in six-float rows", {0.125f, 0.125f, 0.25f, 0.25f, 0, 0, 0.625f, 0.625f, 0.25f, 0.25f, 2, 0},
         {0, 1, 10, 11}},
        {"x = 0 ends the image's boxes", {0, 0.5f, 0.5f, 0.5f, 0, 0, 0.625f, 0.625f, 0.25f, 0.25f, 2, 0}, {}},
    };
    for (const Case &c : cases) {
        // All box edges here are multiples of a quarter, exact in float and double alike, so both
        // precisions must mark the same cells.
        for (bool single : {false, true}) {
            std::vector<float> gt(16, 0.f);
            assisted_excitation_mask(c.truth.data(), (int)c.truth.size() / 6, 6, 1, 4, 4, single, gt.data());
            EXPECT_EQ(marked(gt), c.cells) << c.name << (single ? " (single precision)" : "");
        }
    }
}

TEST(AssistedExcitation, RecordSizeComesFromTheHeads) {
    AeNetwork n(100, 0, 1);
    EXPECT_EQ(truth_record_size(n.net), 6);
    // A head that gives no record size falls back to records of 5 floats.
    n.head.truth_size = 0;
    EXPECT_EQ(truth_record_size(n.net), 5);
}

// out[b, f, p] + alpha * gt[b, p] * (mean over channels of out[b, ., p]).
std::vector<float> excited(const std::vector<float> &out, const std::vector<float> &gt, float alpha, int batch, int c,
                           int size) {
    std::vector<float> expected = out;
    for (int b = 0; b < batch; ++b)
        for (int p = 0; p < size; ++p) {
            // The mean is read from the untouched input, never from values already excited, and it
            // is one number for all channels of a position.
            float avg = 0;
            for (int f = 0; f < c; ++f) avg += out[((size_t)b * c + f) * size + p];
            avg /= c;
            for (int f = 0; f < c; ++f)
                expected[((size_t)b * c + f) * size + p] += alpha * gt[(size_t)b * size + p] * avg;
        }
    return expected;
}

struct AeFixture {
    static constexpr int batch = 2, c = 3, side = 4, size = side * side;
    // Two boxes per image make 12 floats of truth each; image 0 fills its unused second record
    // with zeros, whose x = 0 ends its list.
    AeNetwork n{2000, 100, 2};
    // Image 0: one box; image 1: two boxes.
    std::vector<float> truth = {0.625f, 0.625f, 0.25f, 0.25f, 1, 0, 0, 0, 0, 0, 0, 0,
                                0.125f, 0.125f, 0.25f, 0.25f, 0, 0, 0.5f, 0.875f, 0.5f, 0.25f, 0, 0};
    std::vector<float> output;
    AeFixture() {
        output.resize((size_t)batch * c * size);
        for (size_t i = 0; i < output.size(); ++i) output[i] = (float)((i * 7) % 11) - 5.f;
    }
    // Sets only the fields the excitation routines need here and no output buffer: the caller
    // attaches its own storage, which must outlive the call and stays the caller's to free.
    layer make(int ae) const {
        layer l{};
        l.assisted_excitation = ae;
        l.batch = batch;
        l.out_c = c;
        l.out_w = l.out_h = side;
        return l;
    }
    // Uses the routine under test elsewhere, so the expected values are only as good as this mask;
    // the host test pins its cells explicitly.
    std::vector<float> mask() const {
        std::vector<float> gt((size_t)batch * size, 0.f);
        assisted_excitation_mask(truth.data(), 2, 6, batch, side, side, false, gt.data());
        return gt;
    }
};

TEST(AssistedExcitation, HostRoutineExcitesInsideTheBoxes) {
    AeFixture f;
    f.n.at_iteration(500);
    layer l = f.make(1000);
    // The routine works in place, so it gets a copy and f.output stays as the reference. Alpha is
    // 1 at iteration 500: at position 10 of image 0 the channels hold -1, 1 and 3, their mean is
    // 1, and they become 0, 2 and 4.
    std::vector<float> out = f.output;
    l.output = out.data();
    network_state s{};
    s.truth = f.truth.data();
    s.net = f.n.net;
    s.train = 1;
    assisted_excitation_forward(l, s);
    EXPECT_EQ(marked(f.mask()), (std::vector<int>{10, 11, 16, 17, 16 + 13, 16 + 14, 16 + 15}));
    const std::vector<float> expected =
        excited(f.output, f.mask(), assisted_excitation_alpha_cpu(l, f.n.net), f.batch, f.c, f.size);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-5) << i;
}

// Through the convolution's forward: a training pass excites the output (after the activation); a layer built
// without training, or an inference pass, leaves it alone. Host and device, each with its schedule.
TEST(AssistedExcitation, ConvolutionForwardExcitesOnlyTrainingPassesOnHostAndGpu) {
    struct Case {
        const char *name;
        bool gpu;
        int layer_train, pass_train;
    } cases[] = {
        {"host training", false, 1, 1},         {"host frozen layer", false, 0, 1},
        {"host inference pass", false, 1, 0},   {"device training", true, 1, 1},
        {"device frozen layer", true, 0, 1},    {"device inference pass", true, 1, 0},
    };
    AeFixture f;
    // Iteration 550 lies inside both schedules but gives them different strengths, about 0.84 on
    // the host and 0.5 on the device, so a mix-up of the two would show.
    f.n.at_iteration(550);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
#if !QX_GPU_HOST
        if (c.gpu) continue;
#else
        if (c.gpu) cuda_set_device(0);
#endif
        testing::internal::CaptureStderr();
        // A 3x3 filter with stride 1 and padding 1 keeps the 4 x 4 map, and the 3 filters match
        // the fixture's channels, so its mask and truth fit this output.
        layer l = make_convolutional_layer(f.batch, 1, f.side, f.side, 2, f.c, 1, 3, 1, 1, 1, 1, LINEAR, 0, 0, 0, 0, 0,
                                           0, 0, nullptr, 1000, 0, c.layer_train);
        testing::internal::GetCapturedStderr();
        for (int i = 0; i < l.nweights; ++i) l.weights[i] = (float)((i * 5) % 7 - 3) / 4;
        // The extra element rounds a partial float up and keeps the buffer non-empty when the
        // layer needs no workspace.
        std::vector<float> input((size_t)l.inputs * l.batch), workspace(l.workspace_size / sizeof(float) + 1);
        for (size_t i = 0; i < input.size(); ++i) input[i] = (float)((i * 3) % 5) - 2;
        std::vector<float> result, base;
        // The second pass, with the setting at 0, gives the plain convolution output to compare
        // with. Each pass is a shallow copy of l and writes the same output buffer, so the result
        // has to be copied out before the next pass overwrites it.
        for (int ae : {1000, 0}) {
            layer pass = l;
            pass.assisted_excitation = ae;
            network_state s{};
            s.train = c.pass_train;
            s.net = f.n.net;
            std::vector<float> &out = ae ? result : base;
            if (!c.gpu) {
                s.input = input.data();
                s.truth = f.truth.data();
                s.workspace = workspace.data();
                forward_convolutional_layer(pass, s);
                out.assign(l.output, l.output + (size_t)l.outputs * l.batch);
                continue;
            }
#if QX_GPU_HOST
            // The weights were filled in on the host after the layer was built, so they have to be
            // copied to the device before its forward.
            push_convolutional_layer(l);
            gpu_twin::DeviceVector in(input), truth(f.truth), ws(workspace.size());
            s.input = in.get();
            s.truth = truth.get();
            s.workspace = ws.get();
            forward_convolutional_layer_gpu(pass, s);
            out.resize((size_t)l.outputs * l.batch);
            cuda_pull_array(l.output_gpu, out.data(), out.size());
#endif
        }
        const bool excited_pass = c.layer_train && c.pass_train;
        // l still carries the setting 1000, since only the copies were changed, so the schedule
        // can be read from it here.
        const float alpha =
            c.gpu ? assisted_excitation_alpha_gpu(l, f.n.net) : assisted_excitation_alpha_cpu(l, f.n.net);
        const std::vector<float> expected = excited_pass ? excited(base, f.mask(), alpha, f.batch, f.c, f.size) : base;
        ASSERT_EQ(result.size(), expected.size());
        for (size_t i = 0; i < result.size(); ++i) EXPECT_NEAR(result[i], expected[i], 1e-4) << i;
        // Without this check an empty mask or a zero alpha would satisfy the comparison above with
        // nothing excited.
        if (excited_pass) {
            EXPECT_NE(result, base);
        }
        free_layer(l);
#if QX_GPU_HOST
        current_gpu_index.store(-1);
#endif
    }
}

#if QX_GPU_HOST
class AssistedExcitationGpu : public gpu_twin::GpuTwinTest {
protected:
    // The test framework runs this after a fatal assertion too, so the device index does not leak
    // into later tests.
    void TearDown() override {
        current_gpu_index.store(-1);
        gpu_twin::GpuTwinTest::TearDown();
    }
};

TEST_F(AssistedExcitationGpu, DeviceRoutineExcitesInsideTheBoxesOfEveryImage) {
    cuda_set_device(0);
    // At 550 the device schedule gives 0.5; 99 is one short of burn-in, so the output must come
    // back unchanged.
    for (int iteration : {550, 99}) {
        SCOPED_TRACE(iteration);
        AeFixture f;
        f.n.at_iteration(iteration);
        layer l = f.make(1000);
        // The layer only borrows these buffers. The mask and the channel mean need one value per
        // position and image, without a channel dimension.
        gpu_twin::DeviceVector out(f.output), truth(f.truth), gt((size_t)f.batch * f.size),
            avg((size_t)f.batch * f.size);
        l.output_gpu = out.get();
        l.truth_mask_gpu = gt.get();
        l.avg_activation_gpu = avg.get();
        network_state s{};
        s.truth = truth.get();
        s.net = f.n.net;
        s.train = 1;
        assisted_excitation_forward_gpu(l, s);
        const float alpha = assisted_excitation_alpha_gpu(l, f.n.net);
        const std::vector<float> expected =
            alpha < 0 ? f.output : excited(f.output, f.mask(), alpha, f.batch, f.c, f.size);
        const std::vector<float> got = out.pull();
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << i;
    }
}

// The kernels alone: the channel mean, and the second form that damps what lies outside the boxes.
TEST_F(AssistedExcitationGpu, KernelsAverageAndDampByTheMask) {
    cuda_set_device(0);
    const std::vector<float> out = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2 images, 2 channels, 3 positions
    const std::vector<float> mask = {1, 0, 1, 0, 0, 1};
    gpu_twin::DeviceVector src(out), avg(6), gt(mask);
    // The mean runs over channels within an image: position 0 gives (1 + 4) / 2 = 2.5 in the first
    // image and (7 + 10) / 2 = 8.5 in the second.
    calc_avg_activation_gpu(src.get(), avg.get(), 3, 2, 2);
    EXPECT_EQ(avg.pull(), (std::vector<float>{2.5f, 3.5f, 4.5f, 8.5f, 9.5f, 10.5f}));
    // Where the mask is 1 the value stays; where it is 0 it is scaled by 1 - 0.25, in every
    // channel: position 1 of the first image turns 2 into 1.5 and 5 into 3.75. The averages passed
    // in leave no trace in these results.
    assisted_activation2_gpu(0.25f, src.get(), gt.get(), avg.get(), 3, 2, 2);
    EXPECT_EQ(src.pull(), (std::vector<float>{1, 1.5f, 3, 4, 3.75f, 6, 5.25f, 6, 9, 7.5f, 8.25f, 12}));
}
#endif

}  // namespace qxt_layers_convolutional_test_conv_ae
}  // namespace
