// Contrastive-loss arithmetic: pair probabilities from records and the matrix, lookups, the gradient parts on
// worked fixtures and against a reference of the loss, the unusable-sample returns, and the device twin.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "math/contrastive.h"
#include "test_gpu_twin_util.h"

namespace {
namespace qxt_math_test_contrastive {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Checks contrastive-loss arithmetic on fixtures small enough to work by hand, then against a
// double-precision loss and, where the GPU build is on, against the device version. Pair data
// comes in two layouts: a flat n x n matrix indexed row * n + column, and a list of records
// searched by (i, j). Similarities and probabilities are prepared first, since the gradient
// functions read them as input and add their result into the caller's delta. Many expectations are
// exact float comparisons, so their inputs are values binary floats hold exactly.
contrastive_params record(int i, int j, float sim, float exp_sim) {
    // Zeroes the fields not set here, p included; a test whose gradient depends on p has to set it
    // afterwards.
    contrastive_params r{};
    r.sim = sim;
    r.exp_sim = exp_sim;
    r.i = i;
    r.j = j;
    return r;
}

TEST(ContrastiveProbability, RecordFormWorkedCases) {
    // The denominator sums exp_sim over records with the same j but another i. For (0, 1) that is
    // exp(log 2) = 2 over the other record's 3; counting its own 2 as well would give 2 / 5.
    const std::vector<contrastive_params> two = {record(0, 1, std::log(2.f), 2), record(2, 1, 0, 3)};
    EXPECT_NEAR(P_constrastive_f(0, 1, nullptr, nullptr, 2, 1, two.data(), two.size()), 2.f / 3, 1e-6f);
    EXPECT_NEAR(P_constrastive_f_det(0, nullptr, nullptr, 2, 1, two.data(), two.size()), 2.f / 3, 1e-6f);
    // This record stores exp_sim 3 but sim 0, so .5 = exp(0) / 2 shows that the numerator is
    // recomputed from sim and only the denominator uses the stored exp_sim.
    EXPECT_NEAR(P_constrastive_f_det(1, nullptr, nullptr, 2, 1, two.data(), two.size()), .5f, 1e-6f);
    // no other record points at 1: zero denominator
    EXPECT_EQ(P_constrastive_f_det(0, nullptr, nullptr, 2, 1, two.data() + 1, 1), 0.9999f);
    // exp(3) is about 20.1 and the only other record adds 1, so the raw quotient is far above 1
    // and the result is capped at 0.9999.
    const std::vector<contrastive_params> big = {record(0, 1, 3, 20), record(2, 1, 0, 1)};
    EXPECT_EQ(P_constrastive_f(0, 1, nullptr, nullptr, 2, 1, big.data(), big.size()), 0.9999f) << "quotient above 1";
    // The device test copies arrays of this struct as raw bytes, so a change of size is worth
    // noticing here.
    EXPECT_EQ(sizeof(contrastive_params), 28u);
}

TEST(ContrastiveProbability, MatrixFormSumsTheColumnWithoutTheRow) {
    // Column 1 holds 2, 5 and 8. Row 0 supplies the numerator 2 and is left out of the sum, giving
    // 2 / 13.
    const float exp_cos[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FLOAT_EQ(P_constrastive(0, 1, nullptr, 3, nullptr, 1, 1, nullptr, exp_cos), 2.f / (5 + 8));
}

TEST(ContrastiveLookup, MissingPairsReturnZeroAfterTheMessage) {
    const std::vector<contrastive_params> list = {record(0, 1, .5f, 1), record(1, 0, .25f, 1)};
    EXPECT_EQ(find_sim(1, 0, list.data(), list.size()), .25f);
    // Index 0 is a real hit here, so a caller cannot treat a zero index as "not found".
    EXPECT_EQ(find_sim_index(0, 1, list.data(), list.size()), 0);
    EXPECT_EQ(has_sim_entry(2, 0, list.data(), list.size()), 0);
    CaptureStdout();
    // A miss returns 0, which is also a legal similarity; only the printed line tells them apart.
    // The z in the message is the list length.
    EXPECT_EQ(find_sim(5, 6, list.data(), list.size()), 0);
    EXPECT_EQ(find_P_constrastive(5, 6, list.data(), list.size()), 0);
    EXPECT_EQ(GetCapturedStdout(),
              " Error: find_sim(): sim isn't found: i = 5, j = 6, z = 2 \n"
              " Error: find_P_constrastive(): P isn't found: i = 5, j = 6, z = 2 \n");
}

TEST(ContrastiveGradient, PositivePartWorkedCase) {
    std::vector<float> zi = {1, 0}, zj = {0, 1};
    float *z[] = {zi.data(), zj.data()};
    const int labels[] = {4, 4}, classes[] = {0, 0};
    const float cos_sim[4] = {1, 0, 0, 1}, p[4] = {0, .5f, .5f, 0};
    std::vector<float> delta(2, 0);
    // The part of zj across zi is zj - sim * zi = (0, 1) with sim 0. One other positive,
    // temperature 1 and length 1 leave the factor at 1, and the probability .5 halves the step to
    // (0, .5).
    grad_contrastive_loss_positive(0, labels, 2, z, 2, 1, cos_sim, p, delta.data(), 1);
    EXPECT_EQ(delta, (std::vector<float>{0, .5f}));
    std::vector<contrastive_params> list = {record(0, 1, 0, 1)};
    list[0].p = .5f;
    std::vector<float> delta_f(2, 0);
    grad_contrastive_loss_positive_f(0, classes, labels, 2, z, 2, 1, delta_f.data(), 1, list.data(), list.size());
    EXPECT_EQ(delta_f, delta);
}

// Samples that cannot form the gradient (no positive but itself in the matrix form's mult, label -1, zero
// temperature or length) leave delta as it was.
TEST(ContrastiveGradient, UnusableSamplesLeaveDeltaUntouched) {
    std::vector<float> a = {1, 0}, b = {0, 1}, zero = {0, 0};
    const struct {
        int label0;
        float temperature;
        bool zero_vector;
        const char *printed;
    } cases[] = {
        {-1, 1, false, "N=0.000000"},
        {3, 0, false, "temperature=0.000000"},
        {3, 1, true, "vec_len=0.000000"},
    };
    for (const auto &c : cases) {
        float *z[] = {c.zero_vector ? zero.data() : a.data(), b.data(), a.data()};
        // In the first case samples 0 and 2 share label -1, so comparing labels alone would count
        // two positives; the expected N=0 requires negative labels to be excluded.
        const int labels[] = {c.label0, 3, c.label0}, classes[] = {0, 0, 0};
        const float cos_sim[9] = {}, p[9] = {};
        const std::vector<contrastive_params> list = {record(0, 1, .5f, 1), record(0, 2, .5f, 1)};
        // Starts from a nonzero value so that clearing delta would be caught as well as adding to
        // it.
        std::vector<float> delta(2, .125f);
        // One capture spans all the calls of a case, so the message check needs just one of them
        // to print, while the delta check covers them all.
        CaptureStderr();
        grad_contrastive_loss_positive_f(0, classes, labels, 3, z, 2, c.temperature, delta.data(), 1, list.data(),
                                         list.size());
        grad_contrastive_loss_negative_f(0, classes, labels, 3, z, 2, c.temperature, delta.data(), 1, list.data(),
                                         list.size(), 10);
        if (c.label0 >= 0) {
            grad_contrastive_loss_positive(0, labels, 3, z, 2, c.temperature, cos_sim, p, delta.data(), 1);
            grad_contrastive_loss_negative(0, labels, 3, z, 2, c.temperature, cos_sim, p, delta.data(), 1);
        }
        EXPECT_NE(GetCapturedStderr().find(c.printed), std::string::npos) << c.printed;
        EXPECT_EQ(delta, std::vector<float>(2, .125f)) << c.printed;
    }
    // Npos 1: the only one of its label; no pair qualifies
    float *z[] = {a.data(), b.data()};
    const int labels[] = {1, 2};
    const float cos_sim[4] = {}, p[4] = {};
    std::vector<float> delta(2, .125f);
    grad_contrastive_loss_positive(0, labels, 2, z, 2, 1, cos_sim, p, delta.data(), 1);
    EXPECT_EQ(delta, std::vector<float>(2, .125f));
}

TEST(ContrastiveGradient, NegativesStopAtTheLimitAndFollowTheirForm) {
    // sample 0 and 1 share label 7; samples 2 and 3 are negatives of class 0; sample 4 shares the label too.
    std::vector<std::vector<float>> vectors = {{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 3}};
    std::vector<float *> z;
    for (auto &v : vectors) z.push_back(v.data());
    const int labels[] = {7, 7, 5, 6, 7}, classes[] = {0, 0, 0, 0, 0};
    // the record (0, 2) is missing: it still counts towards neg_max
    std::vector<contrastive_params> list = {record(0, 1, .1f, 1), record(0, 3, .3f, 1), record(0, 4, .2f, 1)};
    // Only the pair (0, 3) gets a nonzero probability, so whatever reaches delta in the record
    // form comes from sample 3.
    list[1].p = .5f;
    std::vector<float> one(2, 0), all(2, 0);
    grad_contrastive_loss_negative_f(0, classes, labels, 5, z.data(), 2, 1, one.data(), 1, list.data(), 3, 1);
    EXPECT_EQ(one, std::vector<float>(2, 0)) << "the first negative (2) has no record and used up neg_max";
    grad_contrastive_loss_negative_f(0, classes, labels, 5, z.data(), 2, 1, all.data(), 1, list.data(), 3, 100);
    // two positives (1 and 4), each applying negative 3 once; same-label 4 is never a negative in the record form
    const float mult = 1 / (2 * 1 * 1.f);
    // Each positive contributes -.5 * (2 - .3) * .5 = -.425, so the two together give -.85; the
    // second component is -.5 in the same way.
    EXPECT_NEAR(all[0], -2 * mult * (2 - .3f * 1) * .5f, 1e-6f);
    EXPECT_NEAR(all[1], -2 * mult * (1 - 0.f) * .5f, 1e-6f);
    // the matrix form counts the same-label sample 4 among the negatives of positive 1
    std::vector<float> cos_sim(25, 0), p(25, 0);
    // Samples 2 and 3 keep probability 0 and add nothing. Sample 4 = (1, 3) counts once, under
    // positive 1, giving -.5 * 3 = -1.5; counting it under itself too would double that.
    p[0 * 5 + 4] = 1;
    std::vector<float> matrix(2, 0);
    grad_contrastive_loss_negative(0, labels, 5, z.data(), 2, 1, cos_sim.data(), p.data(), matrix.data(), 1);
    EXPECT_NEAR(matrix[1], -mult * 3, 1e-6f);
}

// A reference of the loss on a fixture of unit embeddings: for sample 0 with its one positive,
// L = -log P(0, 1), P(0, j) = exp(s_0j / T) / sum_{k != 0} exp(s_0k / T), s the cosine. The positive part's delta
// points downhill: a small step along it lowers L.
TEST(ContrastiveGradient, PositivePartDescendsTheReferenceLoss) {
    const int n = 4, f = 3;
    const int labels[] = {0, 0, 1, 1};
    const float T = .5f;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<std::vector<float>> vectors(n, std::vector<float>(f));
    for (auto &v : vectors) {
        for (float &x : v) x = u(gen);
        // Written out for three components, so changing f means changing this line.
        const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (float &x : v) x /= len;
    }
    // Divides by both lengths because the moved vector is no longer of unit length when the loss
    // is taken again.
    auto cosine = [&](const std::vector<float> &a, const std::vector<float> &b) {
        double dot = 0, la = 0, lb = 0;
        for (int m = 0; m < f; ++m) dot += a[m] * b[m], la += a[m] * a[m], lb += b[m] * b[m];
        return dot / std::sqrt(la * lb);
    };
    // Varies sample 0 alone: the other vectors stay fixed, and k starts at 1 to leave out the pair
    // of sample 0 with itself.
    auto loss = [&](const std::vector<float> &zi) {
        double sum_k = 0;
        for (int k = 1; k < n; ++k) sum_k += std::exp(cosine(zi, vectors[k]) / T);
        return -(cosine(zi, vectors[1]) / T - std::log(sum_k));
    };
    std::vector<float *> z;
    for (auto &v : vectors) z.push_back(v.data());
    std::vector<float> cos_sim(n * n), p(n * n, 0);
    double denominator = 0;
    for (int k = 1; k < n; ++k) denominator += std::exp(cosine(vectors[0], vectors[k]) / T);
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) cos_sim[a * n + b] = (float)cosine(vectors[a], vectors[b]);
    // Fills row 0 only, the row that belongs to the sample whose gradient is taken.
    for (int b = 1; b < n; ++b) p[b] = (float)(std::exp(cos_sim[b] / T) / denominator);
    EXPECT_NEAR(p[1], std::exp(-loss(vectors[0])), 1e-5) << "P(0, 1) is the reference's probability";
    std::vector<float> delta(f, 0);
    grad_contrastive_loss_positive(0, labels, n, z.data(), f, T, cos_sim.data(), p.data(), delta.data(), 1);
    std::vector<float> moved = vectors[0];
    // The step is added, not subtracted, because delta already points downhill. It must stay
    // small, as the gradient predicts the change in loss only near the starting point.
    for (int m = 0; m < f; ++m) moved[m] += 1e-2f * delta[m];
    EXPECT_LT(loss(moved), loss(vectors[0]));
}

#if QX_GPU_HOST
class ContrastiveGpu : public gpu_twin::GpuTwinTest {};

TEST_F(ContrastiveGpu, DeviceProbabilitiesMatchTheHostOnes) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<contrastive_params> list;
    for (int r = 0; r < 700; ++r) {
        // The indices repeat every 13 * 11 = 143 records, so the list holds the same pair several
        // times with different similarities, and many records share each j.
        float sim = u(gen);
        // The .3 must equal the temperature passed below: the numerator is recomputed from sim but
        // the denominator sums this stored value, so a mismatch would mix two temperatures in one
        // quotient.
        list.push_back(record(r % 13, (r * 7) % 11, sim, std::exp(sim / .3f)));
    }
    void *device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, list.size() * sizeof(contrastive_params)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device, list.data(), list.size() * sizeof(contrastive_params), cudaMemcpyHostToDevice),
              cudaSuccess);
    // Writes each p into the device array in place, which is why the same buffer is copied back
    // afterwards.
    P_constrastive_f_det_gpu(nullptr, 4, .3f, static_cast<contrastive_params *>(device), (int)list.size());
    std::vector<contrastive_params> back(list.size());
    ASSERT_EQ(cudaMemcpy(back.data(), device, list.size() * sizeof(contrastive_params), cudaMemcpyDeviceToHost),
              cudaSuccess);
    cudaFree(device);
    // The host values are computed from the original list, whose p fields are still 0, so the
    // device results cannot leak into the expected side.
    for (size_t r = 0; r < list.size(); ++r)
        ASSERT_NEAR(back[r].p, P_constrastive_f_det(r, nullptr, nullptr, 4, .3f, list.data(), list.size()), 1e-6f)
            << r;
}
#endif

}  // namespace qxt_math_test_contrastive
}  // namespace
