// GPU weight updates and kernel transforms against their host twins (math/weight_updates) and worked values.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <numeric>
#include <vector>

#include "math/update_kernels.h"
#include "math/weight_updates.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_update_kernels {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;
using gpu_twin::same_bits;

// Runs each GPU routine on device copies of seeded host data, pulls the result back and compares
// it with the CPU twin or with numbers worked by hand. Inputs live in host vectors, a DeviceVector
// uploads them, and pull() returns the values after the call. Routines that work in place need the
// device copy made before the host twin changes the same vector. Comparisons with a twin are by
// bits, so both sides must do the same float operations in the same order; tolerances appear only
// where the expected value is computed another way. The last test covers kernel and group counts
// that do not divide evenly.
class UpdateGpu : public gpu_twin::GpuTwinTest {};

TEST_F(UpdateGpu, AdamAtStepOneDividesByOneMinusTheRates) {
    std::vector<float> x = random_floats(1000, -1, 1, 1), m = random_floats(1000, -0.1f, 0.1f, 2),
                       v = random_floats(1000, 0, 0.01f, 3);
    // Element 0 has a known answer: m / (1 - 0.9) = 0.1 and v / (1 - 0.999) = 0.1, so the step is
    // 0.1 / sqrt(0.1), about 0.316. Starting x at 0 makes the result the step itself.
    m[0] = 0.01f, v[0] = 0.0001f, x[0] = 0;
    // The upload comes before adam_cpu, which updates x in place; uploading afterwards would start
    // the GPU from weights already moved.
    DeviceVector dx(x), dm(m), dv(v);
    adam_gpu(1000, dx.get(), dm.get(), dv.get(), 0.9f, 0.999f, 1.f, 0.f, 1);
    adam_cpu(1000, x.data(), m.data(), v.data(), 0.9f, 0.999f, 1.f, 0.f, 1);
    std::vector<float> got = dx.pull();
    EXPECT_TRUE(same_bits(x, got));
    EXPECT_NEAR(got[0], (0.01 / 0.1) / std::sqrt(0.0001 / 0.001), 1e-5);
}

// With rate 0 the weights stay, the moments take the step and the gradient is cleared.
TEST_F(UpdateGpu, AdamUpdateMovesTheMomentsAndClearsTheGradient) {
    const int n = 700, batch = 4;
    const float B1 = 0.9f, B2 = 0.999f, decay = 0.0005f;
    std::vector<float> w = random_floats(n, -1, 1, 4), d = random_floats(n, -1, 1, 5), m = random_floats(n, -1, 1, 6),
                       v = random_floats(n, 0, 1, 7);
    DeviceVector dw(w), dd(d), dm(m), dv(v);
    // The rate is 0 and the step number 3, so only the moments and the gradient may differ
    // afterwards.
    adam_update_gpu(dw.get(), dd.get(), dm.get(), dv.get(), B1, B2, 1e-6f, decay, 0.f, n, batch, 3);
    std::vector<float> em(n), ev(n);
    for (int i = 0; i < n; ++i) {
        // Decay is scaled by the batch, here 0.0005 * 4 = 0.002. With w = 0.5 and d = 0.1 the
        // gradient becomes 0.1 - 0.002 * 0.5 = 0.099. The grouping of the operations matters
        // because the moments are compared by bits.
        const float g = d[i] + (-decay * batch) * w[i];
        em[i] = m[i] * B1 + (1 - B1) * g;
        ev[i] = v[i] * B2 + (1 - B2) * (g * g);
    }
    EXPECT_TRUE(same_bits(w, dw.pull()));
    EXPECT_TRUE(same_bits(std::vector<float>(n, 0.f), dd.pull()));
    EXPECT_TRUE(same_bits(em, dm.pull()));
    EXPECT_TRUE(same_bits(ev, dv.pull()));
}

TEST_F(UpdateGpu, UpdatesAreLimitedRelativeToTheWeights) {
    std::vector<float> w = {2, 2, 2, -4, 1}, u = {-3, 0.5f, 0, 3, -0.25f};
    DeviceVector dw(w), du(u);
    // Each update is clamped to half the magnitude of its weight and keeps its sign. The limits
    // here are 1, 1, 1, 2 and 0.5, so -3 becomes -1 and 3 becomes 2 although its weight is
    // negative; the others already fit.
    constrain_weight_updates_ongpu(5, 0.5f, dw.get(), du.get());
    EXPECT_EQ(du.pull(), (std::vector<float>{-1, 0.5f, 0, 2, -0.25f}));
}

TEST_F(UpdateGpu, GradientCentralizationMakesFiltersSumToZero) {
    struct Case {
        int w, h, c, f;
        bool changes;
    } cases[] = {{3, 3, 3, 4, false}, {3, 3, 32, 5, true}, {1, 1, 64, 40, true}};
    // The first case, 27 weights per filter, must come back untouched, while filters of 288 and 64
    // weights are centred. Inputs from -1 to 2 average about 0.5, so a filter that was skipped
    // would be far from a zero sum.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c);
        const int size = c.w * c.h * c.c;
        std::vector<float> x = random_floats(static_cast<std::size_t>(size) * c.f, -1, 2, 8), host = x;
        DeviceVector dx(x);
        gradient_centralization_gpu(c.w, c.h, c.c, c.f, dx.get());
        gradient_centralization_cpu(c.w, c.h, c.c, c.f, host.data());
        std::vector<float> got = dx.pull();
        EXPECT_TRUE(same_bits(host, got));
        EXPECT_EQ(got != x, c.changes);
        if (c.changes) {
            // The 0.0 start value makes accumulate add in double, which keeps the error of the
            // check itself well under the tolerance.
            for (int f = 0; f < c.f; ++f)
                EXPECT_NEAR(std::accumulate(got.begin() + f * size, got.begin() + (f + 1) * size, 0.0), 0.0, 1e-4);
        }
    }
}

// Every transform against its host twin, forward and reverse, on 3 x 3 and 5 x 5 kernels.
TEST_F(UpdateGpu, KernelTransformsMatchTheHostBitForBit) {
    for (int size : {3, 5})
        for (int reverse : {0, 1}) {
            SCOPED_TRACE(size * 10 + reverse);
            // Sixteen kernels divide evenly into both four stages (4 each) and eight stages (2
            // each), so one input serves every transform.
            const int nweights = 16 * size * size;
            std::vector<float> src = random_floats(nweights, -1, 1, 9);
            // The lambdas capture nothing, so they convert to plain function pointers, and they
            // fix each transform's angle or scale so that all share one signature. The last int is
            // ignored. They pass 0 where the tests below pass the kernel count.
            struct Run {
                const char *name;
                void (*gpu)(const float *, float *, int, int, int, int);
                void (*cpu)(const float *, float *, int, int, int, int);
            };
            const Run runs[] = {
                {"smooth", [](const float *s, float *d, int nw, int sz, int r, int) { smooth_rotate_weights_gpu(s, d, nw, 0, sz, 30, r); },
                 [](const float *s, float *d, int nw, int sz, int r, int) { smooth_rotate_weights_cpu(s, d, nw, 0, sz, 30, r); }},
                {"quarters", [](const float *s, float *d, int nw, int sz, int r, int) { rotate_weights_gpu(s, d, nw, 0, sz, r); },
                 [](const float *s, float *d, int nw, int sz, int r, int) { rotate_weights_cpu(s, d, nw, 0, sz, r); }},
                {"stretch", [](const float *s, float *d, int nw, int sz, int r, int) { stretch_weights_gpu(s, d, nw, 0, sz, 1.5f, r); },
                 [](const float *s, float *d, int nw, int sz, int r, int) { stretch_weights_cpu(s, d, nw, 0, sz, 1.5f, r); }},
                {"sway", [](const float *s, float *d, int nw, int sz, int r, int) { sway_and_flip_weights_gpu(s, d, nw, 0, sz, 20, r); },
                 [](const float *s, float *d, int nw, int sz, int r, int) { sway_and_flip_weights_cpu(s, d, nw, 0, sz, 20, r); }},
                {"eight-way", [](const float *s, float *d, int nw, int sz, int r, int) { stretch_sway_flip_weights_gpu(s, d, nw, 0, sz, 15, r); },
                 [](const float *s, float *d, int nw, int sz, int r, int) { stretch_sway_flip_weights_cpu(s, d, nw, 0, sz, 15, r); }},
            };
            for (const Run &run : runs) {
                SCOPED_TRACE(run.name);
                std::vector<float> host(nweights, 0.f);
                // Both destinations start as zeros, so a cell that neither side writes, or one
                // that is added to, still compares equal.
                DeviceVector dsrc(src), ddst(host);
                run.gpu(dsrc.get(), ddst.get(), nweights, size, reverse, 0);
                run.cpu(src.data(), host.data(), nweights, size, reverse, 0);
                EXPECT_TRUE(same_bits(host, ddst.pull()));
            }
        }
}

// Kernel k of a 3 x 3 kernel array, cells 0..8 in order, as a vector.
std::vector<float> kernel_of(const std::vector<float> &w, int k) { return {w.begin() + 9 * k, w.begin() + 9 * k + 9}; }

// Eight kernels give two per stage: 0 and 1 are copied, 2 and 3 turn once, 4 and 5 twice, 6 and 7
// three times. Numbering the cells with iota makes every value unique, so any misplaced cell
// shows.
TEST_F(UpdateGpu, QuarterTurnsGoByStageAndReverseUndoesThem) {
    std::vector<float> src(8 * 9);
    std::iota(src.begin(), src.end(), 0.f);
    DeviceVector dsrc(src), turned(8 * 9), back(8 * 9);
    rotate_weights_gpu(dsrc.get(), turned.get(), 8 * 9, 8, 3, 0);
    std::vector<float> t = turned.pull();
    EXPECT_EQ(kernel_of(t, 1), kernel_of(src, 1));  // stage 0: copies
    // Stage 1, a quarter turn: cell (x, y) goes to (2 - y, x).
    const std::vector<float> k2 = kernel_of(src, 2);
    // Output cell (0, 0) needs 2 - y = 0 and x = 0, which is source cell (0, 2), index 6. Kernel 2
    // holds 18 to 26, so its first output row is 24, 21, 18.
    EXPECT_EQ(kernel_of(t, 2), (std::vector<float>{k2[6], k2[3], k2[0], k2[7], k2[4], k2[1], k2[8], k2[5], k2[2]}));
    const std::vector<float> k5 = kernel_of(src, 5);
    EXPECT_EQ(kernel_of(t, 5), std::vector<float>(k5.rbegin(), k5.rend()));  // stage 2: half turn
    // The turned kernels are the input here, so the round trip also covers the last stage, which
    // has no direct check above.
    rotate_weights_gpu(turned.get(), back.get(), 8 * 9, 8, 3, 1);
    EXPECT_EQ(back.pull(), src);
}

TEST_F(UpdateGpu, RotationByZeroIsExactAndStretchExtrasTakeTheScale) {
    std::vector<float> src = random_floats(6 * 25, -1, 1, 10);
    DeviceVector dsrc(src), out(6 * 25), a(6 * 25), b(6 * 25);
    // With an angle of 0 the interpolation must land exactly on the source cells in every stage,
    // so the bits have to match.
    smooth_rotate_weights_gpu(dsrc.get(), out.get(), 6 * 25, 6, 5, 0, 0);
    EXPECT_TRUE(same_bits(src, out.pull()));
    // Six kernels in four stages: one kernel each, and kernels 4 and 5 stretch by the scale argument.
    stretch_weights_gpu(dsrc.get(), a.get(), 6 * 25, 6, 5, 1.5f, 0);
    stretch_weights_gpu(dsrc.get(), b.get(), 6 * 25, 6, 5, 2.5f, 0);
    std::vector<float> pa = a.pull(), pb = b.pull();
    // The first 100 floats are kernels 0 to 3, 25 cells each. They must not depend on the scale
    // argument, and kernel 0 is a plain copy.
    EXPECT_TRUE(same_bits({pa.begin(), pa.begin() + 100}, {pb.begin(), pb.begin() + 100}));
    EXPECT_EQ(std::vector<float>(pa.begin(), pa.begin() + 25), std::vector<float>(src.begin(), src.begin() + 25));
    EXPECT_NE(std::vector<float>(pa.begin() + 100, pa.begin() + 125), std::vector<float>(pb.begin() + 100, pb.begin() + 125));
    EXPECT_NE(std::vector<float>(pa.begin() + 125, pa.end()), std::vector<float>(pb.begin() + 125, pb.end()));
}

TEST_F(UpdateGpu, GroupsAndSignedPowerGiveTheWorkedValues) {
    DeviceVector src(std::vector<float>{1, 2, 3, 4}), dst(4), expanded(4), power(std::vector<float>{0, 0.1f, -0.9f}),
        inverse(3);
    // Two groups of two are averaged position by position, (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3,
    // and the averages are written to both groups. expand_array_gpu instead repeats the first two
    // values and does not use 3 and 4.
    reduce_and_expand_array_gpu(src.get(), dst.get(), 4, 2);
    EXPECT_EQ(dst.pull(), (std::vector<float>{2, 3, 2, 3}));
    expand_array_gpu(src.get(), expanded.get(), 4, 2);
    EXPECT_EQ(expanded.pull(), (std::vector<float>{1, 2, 1, 2}));
    mult_inverse_array_gpu(power.get(), inverse.get(), 3, -1, 1, 0, 1);
    std::vector<float> got = inverse.pull();
    // A zero input must give a finite 1 even with the argument -1, and the negative input keeps
    // its sign.
    EXPECT_FLOAT_EQ(got[0], 1.f);
    EXPECT_FLOAT_EQ(got[1], 0.5f);
    EXPECT_FLOAT_EQ(got[2], -0.1f);
    std::vector<float> big = random_floats(999, -3, 3, 11), host(999);
    // Forces a zero into the random data so that the special input is also compared between host
    // and device.
    big[3] = 0;
    DeviceVector dbig(big), dout(999);
    mult_inverse_array_gpu(dbig.get(), dout.get(), 999, -2.5f, 3, 0.7f, 0);
    mult_inverse_array_cpu(big.data(), host.data(), 999, -2.5f, 3, 0.7f, 0);
    EXPECT_TRUE(same_bits(host, dout.pull()));
}

// Counts that would leave kernels unwritten (or make the stage step 0) end the process with a message.
TEST_F(UpdateGpu, StagedTransformsRefuseUnevenKernelCounts) {
    // This style runs the test binary again for each death check instead of continuing in a forked
    // child, where an already initialised CUDA runtime cannot be used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceVector a(100), b(100);
    EXPECT_DEATH(rotate_weights_gpu(a.get(), b.get(), 6 * 9, 6, 3, 0), "6 kernels of 3 x 3 cannot be split into 4");
    // Three kernels over four stages give a stage step of 3 / 4 = 0. Six kernels are accepted by
    // this transform, as shown above, but refused by rotate_weights_gpu.
    EXPECT_DEATH(stretch_weights_gpu(a.get(), b.get(), 3 * 9, 3, 3, 1.f, 0), "3 kernels of 3 x 3 cannot be split");
    EXPECT_DEATH(stretch_sway_flip_weights_gpu(a.get(), b.get(), 4 * 9, 4, 3, 10, 0), "split into 8 equal stages");
    // The host routine is handed device pointers, so it has to refuse the count before it reads or
    // writes through either one.
    EXPECT_DEATH(sway_and_flip_weights_cpu(a.get(), b.get(), 10 * 9, 10, 3, 10, 0), "multiple of 4");
    EXPECT_DEATH(reduce_and_expand_array_gpu(a.get(), b.get(), 5, 2), "5 values cannot be split into 2 equal groups");
}

}  // namespace qxt_math_test_update_kernels
}  // namespace
#endif
