// Learning-rate policies, burn-in and the sequential-subdivision schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "network/network.h"

namespace {
namespace qxt_network_test_learning_rate {

// Checks the learning rate and the sequence schedule that a network without layers gives at chosen
// batch numbers. RateNet owns the network and its basic settings; a test sets a policy with its
// values, rate_at sets the image counter, and get_current_rate computes from both. The arrays
// steps, scales and seq_scales are part of RateNet, so a test that lends them to the network sets
// the pointers back to null before the destructor calls free_network. Expected values are worked
// by hand or come from model_rate.
struct RateNet {
    network net = make_network(0);
    int steps[2] = {400, 800};
    float scales[2] = {.1f, .1f};
    float seq_scales[2] = {2.0f, 4.0f};
    RateNet() {
        net.batch = 4;
        net.subdivisions = 16;
        net.learning_rate = 0.01f;
        net.learning_rate_min = 0.0001f;
        net.power = 4;
    }
    ~RateNet() { free_network(net); }
    // The 64 is batch 4 * subdivisions 16 from the constructor. A test that changes either must
    // set seen itself, as the sequence test does.
    float rate_at(int b) {
        *net.seen = static_cast<uint64_t>(b) * 64;
        return get_current_rate(net);
    }
};

TEST(LearningRate, WorkedSchedules) {
    RateNet r;
    const float lr = r.net.learning_rate;

    r.net.burn_in = 1000;
    // Halfway through burn-in with power 4: (500 / 1000)^4 = 1/16.
    EXPECT_FLOAT_EQ(r.rate_at(500), lr / 16);
    EXPECT_EQ(r.rate_at(0), 0.0f);
    // Burn-in has to go, or the batches below 1000 used next would still be on the ramp.
    r.net.burn_in = 0;

    r.net.policy = POLICY_STEPS;
    r.net.steps = r.steps;
    r.net.scales = r.scales;
    r.net.num_steps = 2;
    EXPECT_EQ(r.rate_at(399), lr);
    // A step counts from its own batch on: 399 still has the full rate, 400 the first factor, 800
    // both.
    EXPECT_EQ(r.rate_at(400), lr * .1f);
    EXPECT_EQ(r.rate_at(800), lr * .1f * .1f);
    r.net.steps = nullptr;
    r.net.scales = nullptr;
    r.net.num_steps = 0;

    r.net.policy = POLICY_STEP;
    r.net.step = 100;
    r.net.scale = 0.5f;
    // Whole steps count: 250 / 100 = 2, and 0.5^2 = 1/4.
    EXPECT_FLOAT_EQ(r.rate_at(250), lr / 4);

    r.net.policy = POLICY_SGDR;
    r.net.sgdr_cycle = 100;
    r.net.sgdr_mult = 2;
    // b 100 is the end of the first cycle (start 0): the rate has come down to the minimum.
    EXPECT_FLOAT_EQ(r.rate_at(100), r.net.learning_rate_min);
    // b 101 starts the second cycle (start 100, length 200).
    double want = r.net.learning_rate_min +
                  0.5 * (static_cast<double>(lr) - r.net.learning_rate_min) * (1 + std::cos(1 * 3.14159265 / 200));
    EXPECT_EQ(r.rate_at(101), static_cast<float>(want));
}

TEST(LearningRate, PolyPastTheEndStaysAtZero) {
    RateNet r;
    r.net.policy = POLICY_POLY;
    r.net.max_batches = 1000;
    r.net.power = 0.5f;
    EXPECT_EQ(r.rate_at(1000), 0.0f);
    // Here 1 - 1500 / 1000 = -0.5, and a negative base under the power 0.5 would give NaN; the
    // base is held at 0.
    float past = r.rate_at(1500);
    EXPECT_FALSE(std::isnan(past));
    EXPECT_EQ(past, 0.0f);
    r.net.max_batches = 0;
    EXPECT_FALSE(std::isnan(r.rate_at(10)));
}

TEST(LearningRate, SgdrDegenerateCycleTerminates) {
    RateNet r;
    r.net.policy = POLICY_SGDR;
    r.net.sgdr_cycle = 0;
    r.net.sgdr_mult = 0;
    // A cycle of length 0 that does not grow never gets to batch 5000, so a plain walk over the
    // cycles would hang here instead of failing.
    EXPECT_FALSE(std::isnan(r.rate_at(5000)));
}

TEST(LearningRate, UnknownPolicyGivesBaseRateWithMessage) {
    RateNet r;
    r.net.policy = 42;
    testing::internal::CaptureStderr();
    float rate = r.rate_at(10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Policy is weird!\n");
    EXPECT_EQ(rate, r.net.learning_rate);
}

// An independent double-precision model of each schedule, to one float ulp.
double model_rate(const network &n, int b) {
    double lr = n.learning_rate;
    // The quotient is rounded to float before the power is taken in double; without that the last
    // bit could differ.
    if (b < n.burn_in) return lr * std::pow(static_cast<double>(static_cast<float>(b) / n.burn_in), n.power);
    switch (n.policy) {
    // b / n.step is an integer division: with step 37, batch 105 has passed 2 steps.
    case POLICY_STEP: return lr * std::pow(n.scale, b / n.step);
    case POLICY_EXP: return lr * std::pow(n.gamma, b);
    case POLICY_POLY:  // the base 1 - b/max_batches is single precision
        return lr * std::pow(std::max(0.0f, 1.0f - static_cast<float>(b) / n.max_batches), n.power);
    case POLICY_SIGMOID: return lr / (1 + std::exp(static_cast<double>(n.gamma) * (b - n.step)));
    default: return lr;
    }
}

TEST(LearningRate, MatchesIndependentModelWithinOneUlp) {
    const struct {
        learning_rate_policy policy;
        float gamma, scale;
        int step;
    } cases[] = {
        {POLICY_STEP, 1, 0.7f, 37}, {POLICY_EXP, 0.999f, 1, 1}, {POLICY_POLY, 1, 1, 1},
        {POLICY_SIGMOID, 0.01f, 1, 300}, {POLICY_CONSTANT, 1, 1, 1},
    };
    for (const auto &c : cases) {
        RateNet r;
        r.net.policy = c.policy;
        r.net.gamma = c.gamma;
        r.net.scale = c.scale;
        r.net.step = c.step;
        r.net.max_batches = 1000;
        r.net.burn_in = 100;
        r.net.power = 3;
        // Batches 0 to 98 test the burn-in ramp, 105 to 994 the policy itself.
        for (int b = 0; b <= 1000; b += 7) {
            float got = r.rate_at(b);
            float want = static_cast<float>(model_rate(r.net, b));
            // The tolerance is the gap between want and the next float towards 1, so it shrinks
            // with the rate.
            EXPECT_LE(std::fabs(got - want), std::fabs(std::nextafter(want, 1.0f) - want))
                << "policy " << c.policy << " b " << b;
        }
    }
}

TEST(SequenceSchedule, SeqSubdivisionsStayWithinBounds) {
    RateNet r;
    r.net.subdivisions = 8;
    r.net.initial_sequential_subdivisions = 2;
    r.net.steps = r.steps;
    r.net.seq_scales = r.seq_scales;
    r.net.num_steps = 2;
    const struct {
        int b;
        // Start 2, times 2 from batch 400 is 4, times 4 from batch 800 would be 16 but is capped
        // at the 8 subdivisions.
        float want;
    } cases[] = {{0, 2}, {399, 2}, {400, 4}, {800, 8}, {5000, 8}};
    for (const auto &c : cases) {
        *r.net.seen = static_cast<uint64_t>(c.b) * r.net.batch * r.net.subdivisions;
        EXPECT_EQ(get_current_seq_subdivisions(r.net), c.want) << c.b;
    }
    float shrink[2] = {0.1f, 0.1f};
    r.net.seq_scales = shrink;
    *r.net.seen = 900ull * r.net.batch * r.net.subdivisions;
    // 2 * 0.1 * 0.1 = 0.02 is raised to the lower bound 1.
    EXPECT_EQ(get_current_seq_subdivisions(r.net), 1.0f);
    r.net.steps = nullptr;
    r.net.seq_scales = nullptr;
}

TEST(SequenceSchedule, SequenceValue) {
    RateNet r;
    r.net.subdivisions = 8;
    r.net.sequential_subdivisions = 0;
    // The value is subdivisions / sequential_subdivisions, here 8 / 2 = 4 for the middle case. A
    // zero divisor gives 1, and so does 8 / 16, which would come to 0.
    EXPECT_EQ(get_sequence_value(r.net), 1);
    r.net.sequential_subdivisions = 2;
    EXPECT_EQ(get_sequence_value(r.net), 4);
    r.net.sequential_subdivisions = 16;
    EXPECT_EQ(get_sequence_value(r.net), 1);
}

}  // namespace qxt_network_test_learning_rate
}  // namespace
