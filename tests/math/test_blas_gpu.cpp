// GPU element-wise, loss and array routines against their CPU twins and worked examples.
#include <gtest/gtest.h>

#if QX_GPU_HOST
#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "math/activations.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_blas_gpu {

using gpu_twin::DeviceVector;
using gpu_twin::random_floats;
using gpu_twin::same_bits;
using Arrays = std::vector<float *>;

// Adds nothing to the shared fixture; the class exists to give these tests their own suite name.
class BlasGpu : public gpu_twin::GpuTwinTest {};

constexpr int kN = 1000;                  // two blocks and a partial one
// At stride 3 the last element visited is 999 * 3 = 2997, and with offset 3 at stride 2 it is 3 +
// 1998 = 2001, both below the length of 3008.
constexpr std::size_t kLen = 3 * kN + 8;  // room for strides up to 3 and small offsets
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One routine in both versions. The harness makes the given number of random arrays, lets prepare
// adjust them on the host, uploads copies, and hands cpu and gpu lists of pointers in the same
// order, so a[k] means the same array in both lambdas.
struct TwinCase {
    const char *name;
    int arrays;
    std::function<void(std::vector<std::vector<float>> &)> prepare;  // may be empty
    std::function<void(const Arrays &)> cpu;
    std::function<void(const Arrays &)> gpu;
};

// Truth of 0 or 1 and predictions in (0, 1], as the cross-entropy expects.
void probabilities(std::vector<std::vector<float>> &a) {
    // Only the first two arrays are changed, the predictions and the truth; the outputs keep their
    // random contents. The added 0.001 keeps predictions away from 0, where the logarithm is
    // infinite, and every third truth is 1 so that both branches are taken.
    for (std::size_t i = 0; i < kLen; ++i) {
        a[0][i] = std::fabs(a[0][i]) / 3 + 0.001f;
        a[1][i] = i % 3 == 0 ? 1.f : 0.f;
    }
}

// Differences of exactly 1 and -1 (the linear branch of smooth L1) among the random ones.
void unit_differences(std::vector<std::vector<float>> &a) {
    a[1][0] = a[0][0] + 1;
    a[1][1] = a[0][1] - 1;
}

// The positions are edges: the first element, the last of the first block of 512, the first of the
// next block, and the last one processed. The replacement depends on the index, so an index
// restarted in each block would show at 512.
void non_finite_values(std::vector<std::vector<float>> &a) {
    a[0][0] = kNaN;
    a[0][511] = kInf;
    a[0][512] = -kInf;
    a[0][kN - 1] = kNaN;
}

// After both versions have run, all arrays are compared over their whole length, inputs included.
// A write into an input, into the gaps of a stride or past the last element therefore fails, not
// just a wrong result. To add a routine, add a row whose highest index stays below kLen.
TEST_F(BlasGpu, TwinsMatchTheCpuRoutinesBitForBit) {
    const TwinCase cases[] = {
        {"axpy", 2, {}, [](const Arrays &a) { axpy_cpu(kN, 1.5f, a[0], 1, a[1], 1); },
         [](const Arrays &a) { axpy_ongpu(kN, 1.5f, a[0], 1, a[1], 1); }},
        {"axpy strided", 2, {}, [](const Arrays &a) { axpy_cpu(kN, -0.3f, a[0], 3, a[1], 2); },
         [](const Arrays &a) { axpy_ongpu(kN, -0.3f, a[0], 3, a[1], 2); }},
        {"axpy offsets", 2, {}, [](const Arrays &a) { axpy_cpu(kN, 0.7f, a[0] + 3, 2, a[1] + 5, 1); },
         [](const Arrays &a) { axpy_ongpu_offset(kN, 0.7f, a[0], 3, 2, a[1], 5, 1); }},
        {"copy strided", 2, {}, [](const Arrays &a) { copy_cpu(kN, a[0], 2, a[1], 3); },
         [](const Arrays &a) { copy_ongpu(kN, a[0], 2, a[1], 3); }},
        {"copy offsets", 2, {}, [](const Arrays &a) { copy_cpu(kN, a[0] + 7, 1, a[1] + 2, 2); },
         [](const Arrays &a) { copy_ongpu_offset(kN, a[0], 7, 1, a[1], 2, 2); }},
        {"scal", 1, {}, [](const Arrays &a) { scal_cpu(kN, 0.1f, a[0], 2); },
         [](const Arrays &a) { scal_ongpu(kN, 0.1f, a[0], 2); }},
        {"scal_add", 1, {}, [](const Arrays &a) { scal_add_cpu(kN, 0.3f, -1.7f, a[0], 1); },
         [](const Arrays &a) { scal_add_ongpu(kN, 0.3f, -1.7f, a[0], 1); }},
        {"fill", 1, {}, [](const Arrays &a) { fill_cpu(kN, 2.5f, a[0], 2); },
         [](const Arrays &a) { fill_ongpu(kN, 2.5f, a[0], 2); }},
        {"const", 1, {}, [](const Arrays &a) { const_cpu(kN, -4.f, a[0], 3); },
         [](const Arrays &a) { const_ongpu(kN, -4.f, a[0], 3); }},
        {"mul", 2, {}, [](const Arrays &a) { mul_cpu(kN, a[0], 2, a[1], 1); },
         [](const Arrays &a) { mul_ongpu(kN, a[0], 2, a[1], 1); }},
        {"constrain", 1, {}, [](const Arrays &a) { constrain_cpu(kN, 1.2f, a[0]); },
         [](const Arrays &a) { constrain_ongpu(kN, 1.2f, a[0], 1); }},
        {"mult_add_into", 3, {}, [](const Arrays &a) { mult_add_into_cpu(kN, a[0], a[1], a[2]); },
         [](const Arrays &a) { mult_add_into_gpu(kN, a[0], a[1], a[2]); }},
        {"l2", 4, {}, [](const Arrays &a) { l2_cpu(kN, a[0], a[1], a[2], a[3]); },
         [](const Arrays &a) { l2_gpu(kN, a[0], a[1], a[2], a[3]); }},
        {"smooth_l1", 4, unit_differences, [](const Arrays &a) { smooth_l1_cpu(kN, a[0], a[1], a[2], a[3]); },
         [](const Arrays &a) { smooth_l1_gpu(kN, a[0], a[1], a[2], a[3]); }},
        {"softmax_x_ent", 4, probabilities, [](const Arrays &a) { softmax_x_ent_cpu(kN, a[0], a[1], a[2], a[3]); },
         [](const Arrays &a) { softmax_x_ent_gpu(kN, a[0], a[1], a[2], a[3]); }},
        {"weighted_sum", 4, {}, [](const Arrays &a) { weighted_sum_cpu(a[0], a[1], a[2], kN, a[3]); },
         [](const Arrays &a) { weighted_sum_gpu(a[0], a[1], a[2], kN, a[3]); }},
        {"weighted_sum without b", 3, {}, [](const Arrays &a) { weighted_sum_cpu(a[0], nullptr, a[1], kN, a[2]); },
         [](const Arrays &a) { weighted_sum_gpu(a[0], nullptr, a[1], kN, a[2]); }},
        {"weighted_delta", 7, {},
         [](const Arrays &a) { weighted_delta_cpu(a[0], a[1], a[2], a[3], a[4], a[5], kN, a[6]); },
         [](const Arrays &a) { weighted_delta_gpu(a[0], a[1], a[2], a[3], a[4], a[5], kN, a[6]); }},
        // An absent b counts as 0 (the GPU used to read it), an absent da or db is skipped.
        {"weighted_delta without b, da, db", 4, {},
         [](const Arrays &a) { weighted_delta_cpu(a[0], nullptr, a[1], nullptr, nullptr, a[2], kN, a[3]); },
         [](const Arrays &a) { weighted_delta_gpu(a[0], nullptr, a[1], nullptr, nullptr, a[2], kN, a[3]); }},
        {"fix_nan_and_inf", 1, non_finite_values, [](const Arrays &a) { fix_nan_and_inf_cpu(a[0], kN); },
         [](const Arrays &a) { fix_nan_and_inf(a[0], kN); }},
    };
    // Runs on across all cases, so no two arrays are drawn with the same seed.
    unsigned seed = 1;
    for (const TwinCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<float>> host;
        for (int k = 0; k < c.arrays; ++k) host.push_back(random_floats(kLen, -3.f, 3.f, seed++));
        // Must come before the upload, or the device copies would miss the adjusted values.
        if (c.prepare) c.prepare(host);
        // Owns the device memory that the pointers in d refer to. The vectors are held by pointer,
        // so they stay put while this list grows, and they live until the results have been pulled
        // back.
        std::vector<std::unique_ptr<DeviceVector>> device;
        Arrays h, d;
        for (auto &v : host) {
            device.push_back(std::make_unique<DeviceVector>(v));
            h.push_back(v.data());
            d.push_back(device.back()->get());
        }
        c.cpu(h);
        c.gpu(d);
        for (int k = 0; k < c.arrays; ++k) EXPECT_TRUE(same_bits(host[k], device[k]->pull())) << "array " << k;
    }
}

// Places where the GPU result is not meant to equal the CPU's bit for bit. They are kept out of
// the table above and pinned here, so that a change in either direction is noticed.
TEST_F(BlasGpu, DocumentedDifferencesFromTheCpu) {
    // fill writes element by element: -0.0 stays -0.0 where the CPU's contiguous zero fill stores +0.0.
    DeviceVector x(std::vector<float>(600, 1.f));
    fill_ongpu(600, -0.0f, x.get(), 1);
    // The test for zero alone would accept +0.0, and the sign bit alone would accept any negative
    // number, so both are needed.
    for (float v : x.pull()) ASSERT_TRUE(v == 0 && std::signbit(v));

    // pow is taken in single precision.
    std::vector<float> base = random_floats(kN, 0.1f, 4.f, 7);
    DeviceVector b(base), y(kN);
    pow_ongpu(kN, 2.7f, b.get(), 1, y.get(), 1);
    // Two references: powf must agree bit for bit, and the CPU routine only to within one unit in
    // the last place.
    std::vector<float> expected(kN), via_double(kN);
    for (int i = 0; i < kN; ++i) expected[i] = powf(base[i], 2.7f);
    pow_cpu(kN, 2.7f, base.data(), 1, via_double.data(), 1);
    EXPECT_TRUE(same_bits(expected, y.pull()));
    EXPECT_TRUE(gpu_twin::within_ulps(via_double, y.pull(), 1));
}

// Small cases with hand-computed results, compared by bits. The expected zeros are therefore +0.0,
// also where supp clears the negative -0.09.
TEST_F(BlasGpu, WorkedExamples) {
    struct Case {
        const char *name;
        std::vector<float> x;
        std::function<void(float *, int)> run;
        std::vector<float> expected;
    };
    // The elements at indices 0 and 2 hold the marker -1 and are the ones to be overwritten; 2 and
    // 0 are ordinary values and leave their elements alone. mask_ongpu writes the marker itself,
    // so 5 becomes -1, while the new api takes the value to write separately, so 5 becomes 9.
    const std::vector<float> mask = {-1, 2, -1, 0};
    DeviceVector m(mask);
    // The lambdas below capture this pointer by value, so m has to outlive the loop that runs
    // them.
    float *mask_gpu = m.get();
    // In supp the threshold itself is kept: 0.05 and -0.09 are smaller in size than 0.1 and become
    // 0, while 0.1 stays. The two repair routines differ in what they store: for bad values at
    // indices 0 and 2 the first gives 1 and 1/3, the second gives 0.
    const Case cases[] = {
        {"supp", {0.05f, -0.09f, 0.1f, -0.2f}, [](float *p, int n) { supp_ongpu(n, 0.1f, p, 1); },
         {0, 0, 0.1f, -0.2f}},
        {"mask", {5, 6, 7, 8}, [mask_gpu](float *p, int n) { mask_ongpu(n, p, -1, mask_gpu); }, {-1, 6, -1, 8}},
        {"mask new api", {5, 6, 7, 8}, [mask_gpu](float *p, int n) { mask_gpu_new_api(n, p, -1, mask_gpu, 9); },
         {9, 6, 9, 8}},
        {"constrain_min_max", {-5, 0.5f, 7, -0.1f}, [](float *p, int n) { constrain_min_max_ongpu(n, -1, 2, p, 1); },
         {-1, 0.5f, 2, -0.1f}},
        {"fix_nan_and_inf", {kNaN, 5, kInf}, [](float *p, int n) { fix_nan_and_inf(p, n); }, {1, 5, 1.f / 3}},
        {"reset_nan_and_inf", {kNaN, 5, kInf}, [](float *p, int n) { reset_nan_and_inf(p, n); }, {0, 5, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceVector x(c.x);
        c.run(x.get(), static_cast<int>(c.x.size()));
        EXPECT_TRUE(same_bits(c.expected, x.pull()));
    }
}

// The average is moved towards the input by alpha and then written back over the input, so both
// arrays are outputs. That is why each alpha gets its own pair of device vectors, and why the
// input is checked as well as the average.
TEST_F(BlasGpu, CopiesAndRunningAverage) {
    // simple_copy of exactly one block launches a second block that must not write.
    std::vector<float> src = random_floats(512, -1, 1, 3);
    DeviceVector s(src), dst(512);
    simple_copy_ongpu(512, s.get(), dst.get());
    EXPECT_TRUE(same_bits(src, dst.pull()));

    // memcpy_ongpu takes its direction from the addresses: host to device, then device to device.
    DeviceVector a(512), b(512);
    // The size is in bytes, unlike the element counts the other routines take.
    memcpy_ongpu(a.get(), src.data(), 512 * sizeof(float));
    memcpy_ongpu(b.get(), a.get(), 512 * sizeof(float));
    EXPECT_TRUE(same_bits(src, b.pull()));

    // alpha 1: the average becomes the input; alpha 0: the input becomes the old average.
    std::vector<float> avg = random_floats(700, -1, 1, 4), in = random_floats(700, -1, 1, 5);
    DeviceVector avg1(avg), in1(in), avg0(avg), in0(in);
    mean_array_gpu(in1.get(), 700, 1.f, avg1.get());
    EXPECT_TRUE(same_bits(in, avg1.pull()));
    EXPECT_TRUE(same_bits(in, in1.pull()));
    mean_array_gpu(in0.get(), 700, 0.f, avg0.get());
    EXPECT_TRUE(same_bits(avg, in0.pull()));
}

// One bad value among 5000 must be enough, whether it sits at the start, in the interior or at the
// very end. The middle one is a NaN and the outer two are negative infinities, so both kinds are
// covered.
TEST_F(BlasGpu, NanOrInfDetection) {
    std::vector<float> clean = random_floats(5000, -10, 10, 6);
    DeviceVector c(clean);
    EXPECT_EQ(is_nan_or_inf(c.get(), clean.size()), 0);
    for (std::size_t at : {std::size_t{0}, std::size_t{2600}, std::size_t{4999}}) {
        std::vector<float> v = clean;
        v[at] = at == 2600 ? kNaN : -kInf;
        DeviceVector d(v);
        EXPECT_EQ(is_nan_or_inf(d.get(), v.size()), 1) << at;
    }
}

// The difference is taken relative to the first array. 1 against 1.05 is 5 % and stays silent, 4
// against 5 is 1/4 = 25 % and is printed, and 0 against 3 divides by zero and is printed as inf.
TEST_F(BlasGpu, CompareReportsPositionsThatDifferByMoreThanTenPercent) {
    DeviceVector one(std::vector<float>{1, 0, 2, 4}), two(std::vector<float>{1.05f, 3, 2, 5});
    ::testing::internal::CaptureStdout();
    compare_2_arrays_gpu(one.get(), two.get(), 4);
    // Pushes text still held in the C library's buffer into the capture before it is read.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" i: 1 - one = 0.000000, two = 3.000000, diff = inf % \n"), std::string::npos) << out;
    EXPECT_NE(out.find(" i: 3 - one = 4.000000, two = 5.000000, diff = 25.000000 % \n"), std::string::npos) << out;
    EXPECT_EQ(out.find(" i: 0 "), std::string::npos) << out;
    EXPECT_EQ(out.find(" i: 2 "), std::string::npos) << out;
}

// Each fused kernel must give the same bits as its separate steps done on the host: add three
// arrays and activate the sum, or activate one array and multiply by another. Sums are formed from
// left to right, since float addition in another order can round differently.
TEST_F(BlasGpu, FusedRecurrentSums) {
    const std::size_t n = 700;
    std::vector<float> a1 = random_floats(n, -3, 3, 8), a2 = random_floats(n, -3, 3, 9), a3 = random_floats(n, -3, 3, 10),
                       b1 = random_floats(n, -3, 3, 11), b2 = random_floats(n, -3, 3, 12);
    DeviceVector d1(a1), d2(a2), d3(a3), e1(b1), e2(b2), dst(n);
    // The 0.1 is a double, so the product is formed in double precision and rounded once to float.
    // Writing 0.1f would change the last bit of some results and break the bitwise comparison.
    auto leaky = [](float v) { return v < 0 ? static_cast<float>(0.1 * v) : v; };
    struct Case {
        ACTIVATION a;
        std::function<float(float)> f;
    };
    const Case cases[] = {{LOGISTIC, [](float v) { return activate(v, LOGISTIC); }},
                          {TANH, [](float v) { return activate(v, TANH); }},
                          {LEAKY, leaky},
                          {LINEAR, [](float v) { return v; }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.a));
        std::vector<float> expected(n), product(n);
        for (std::size_t i = 0; i < n; ++i) expected[i] = c.f(a1[i] + a2[i] + a3[i]);
        add_3_arrays_activate(d1.get(), d2.get(), d3.get(), n, c.a, dst.get());
        EXPECT_TRUE(same_bits(expected, dst.pull()));
        // activat_and_mult refuses LOGISTIC and ends the process, as the death test below expects,
        // so only the sum is checked for it.
        if (c.a == LOGISTIC) continue;
        for (std::size_t i = 0; i < n; ++i) product[i] = c.f(a1[i]) * a2[i];
        activat_and_mult(d1.get(), d2.get(), n, c.a, dst.get());
        EXPECT_TRUE(same_bits(product, dst.pull()));
    }
    // Absent arrays are skipped: logistic of 0 is 0.5.
    add_3_arrays_activate(nullptr, nullptr, nullptr, n, LOGISTIC, dst.get());
    EXPECT_TRUE(same_bits(std::vector<float>(n, 0.5f), dst.pull()));
    // A real array of zeros with the other two absent must give the same 0.5 as no array at all.
    DeviceVector zeros(n);
    add_3_arrays_activate(zeros.get(), nullptr, nullptr, n, LOGISTIC, dst.get());
    EXPECT_TRUE(same_bits(std::vector<float>(n, 0.5f), dst.pull()));

    std::vector<float> sums(n);
    for (std::size_t i = 0; i < n; ++i) sums[i] = a1[i] * a2[i] + b1[i] * b2[i];
    sum_of_mults_gpu(d1.get(), d2.get(), e1.get(), e2.get(), n, dst.get());
    EXPECT_TRUE(same_bits(sums, dst.pull()));
}

// The null pointers show that no array is needed, and the launch counter shows that the routines
// return before starting a kernel; an empty launch would raise it.
TEST_F(BlasGpu, NothingIsLaunchedForZeroElements) {
    const unsigned long long before = gpu_host::kernels_run();
    axpy_ongpu(0, 1, nullptr, 1, nullptr, 1);
    fill_ongpu(0, 1, nullptr, 1);
    fix_nan_and_inf(nullptr, 0);
    sum_of_mults_gpu(nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(gpu_host::kernels_run(), before);
}

using BlasGpuDeathTest = BlasGpu;

// The messages print the activation as its number in the enum, 1 for RELU and 0 for LOGISTIC, so
// reordering the enum breaks these patterns. LOGISTIC is accepted by the first routine and refused
// by the second.
TEST_F(BlasGpuDeathTest, FusedRoutinesRefuseOtherActivations) {
    DeviceVector a(8), dst(8);
    EXPECT_EXIT(add_3_arrays_activate(a.get(), nullptr, nullptr, 8, RELU, dst.get()), ::testing::ExitedWithCode(1),
                "add_3_arrays_activate\\(\\) doesn't support activation 1, it supports only LOGISTIC and TANH");
    EXPECT_EXIT(activat_and_mult(a.get(), a.get(), 8, LOGISTIC, dst.get()), ::testing::ExitedWithCode(1),
                "activat_and_mult\\(\\) doesn't support activation 0, it supports only TANH");
}

// A failed launch is reported by the routine that launched, not by whatever checks next.
TEST_F(BlasGpuDeathTest, FusedRoutinesCheckTheirLaunch) {
    struct Case {
        const char *name;
        std::function<void(float *)> run;
    };
    const Case cases[] = {
        {"add_3_arrays_activate", [](float *p) { add_3_arrays_activate(p, p, p, 8, TANH, p); }},
        {"sum_of_mults_gpu", [](float *p) { sum_of_mults_gpu(p, p, p, p, 8, p); }},
        {"activat_and_mult", [](float *p) { activat_and_mult(p, p, 8, LEAKY, p); }},
    };
    DeviceVector a(8);
    // The same buffer stands in for every argument. Its contents do not matter, because the launch
    // is made to fail.
    float *p = a.get();
    for (const Case &c : cases) {
        // The block runs in the child process of the death test, so the injected error and the
        // redirected output do not leak into later cases. EXPECT_EXIT matches only what arrives on
        // stderr, hence the redirection first. The error must be armed before the call, and the
        // pattern demands the name of the routine that made the launch.
        EXPECT_EXIT(
            {
                gpu_twin::stdout_to_stderr();
                gpu_host::inject_error("cudaLaunchKernel", cudaErrorLaunchFailure);
                c.run(p);
            },
            ::testing::ExitedWithCode(1), std::string("src/blas_kernels : ") + c.name + "\\(\\) : line")
            << c.name;
    }
}

}  // namespace qxt_math_test_blas_gpu
}  // namespace
#endif
