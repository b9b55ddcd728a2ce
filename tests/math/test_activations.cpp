// Activation functions: names, scalar formulas, array routines, the kept-array families and the channel
// normalisations.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "math/activations.h"

namespace {
namespace qxt_math_test_activations {

// Checks the host activation code in layers, so that a failure points at one of them. The scalar
// activate and gradient are held to separate double-precision formulas and to central differences,
// and the array routines are then compared with the scalar ones for exact equality. Swish, mish
// and hard mish go through a forward call that fills a kept array and a gradient call that reads
// it, while the channel normalisations are checked against small cases worked by hand. The
// threaded gradient comes last and must reproduce the single-thread results bit for bit.
TEST(ActivationNames, ExactLookupAndFallback) {
    struct Case {
        const char *text;
        ACTIVATION kind;
        bool reported;
    };
    // RELU is both a proper match and the fallback, so the returned kind alone cannot tell them
    // apart; the message on stderr does. Wrong case, an empty name and a trailing space all count
    // as unknown.
    const Case cases[] = {
        {"relu", RELU, false},        {"relu6", RELU6, false},   {"leaky", LEAKY, false},
        {"hard_mish", HARD_MISH, false},
        {"normalize_channels_softmax_maxval", NORMALIZE_CHANNELS_SOFTMAX_MAXVAL, false},
        {"normalize_channels_softmax", NORMALIZE_CHANNELS_SOFTMAX, false},
        {"stair", STAIR, false},      {"logistic", LOGISTIC, false}, {"revleaky", REVLEAKY, false},
        {"RELU", RELU, true},         {"", RELU, true},          {"mish ", RELU, true},
    };
    for (const auto &c : cases) {
        // Googletest allows one stderr capture at a time, so each capture has to be closed by
        // GetCapturedStderr before the next case opens another.
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_activation(c.text), c.kind) << c.text;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.reported)
            EXPECT_EQ(err, std::string("Couldn't find activation function ") + c.text + ", going with ReLU\n");
        else
            EXPECT_EQ(err, "") << c.text;
    }
}

TEST(ActivationNames, StringsFoldUnnamedKindsToRelu) {
    // The kind is held as an int so that bare numbers such as 23 and 31 can stand beside the
    // enumerators. Name and kind do not round-trip for each kind: "relu6" is read as RELU6, which
    // prints as "relu".
    const std::pair<int, const char *> cases[] = {
        {LOGISTIC, "logistic"}, {RELU, "relu"},   {RELU6, "relu"},     {RELIE, "relie"}, {LINEAR, "linear"},
        {RAMP, "ramp"},         {TANH, "tanh"},   {PLSE, "plse"},      {REVLEAKY, "relu"}, {LEAKY, "leaky"},
        {ELU, "elu"},           {LOGGY, "loggy"}, {STAIR, "stair"},    {HARDTAN, "hardtan"}, {LHTAN, "lhtan"},
        {SELU, "selu"},         {GELU, "gelu"},   {SWISH, "relu"},     {MISH, "relu"},   {HARD_MISH, "relu"},
        {NORMALIZE_CHANNELS, "relu"}, {NORMALIZE_CHANNELS_SOFTMAX_MAXVAL, "relu"}, {23, "relu"}, {31, "relu"},
    };
    for (const auto &[kind, text] : cases) EXPECT_STREQ(get_activation_string(static_cast<ACTIVATION>(kind)), text);
}

// Forward formulas written independently in double precision.
double ref_forward(double x, ACTIVATION a) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new kind. Kinds without a formula here reach the NAN at the end, and EXPECT_NEAR fails
    // on NaN, so listing one by mistake in a test does not pass silently.
    switch (a) {
        case LOGISTIC: return 1 / (1 + std::exp(-x));
        case RELU: return x > 0 ? x : 0;
        case RELU6: return std::min(std::max(x, 0.0), 6.0);
        case RELIE: return x > 0 ? x : 0.01 * x;
        case LINEAR: return x;
        case RAMP: return (x > 0 ? x : 0) + 0.1 * x;
        case TANH: return std::tanh(x);
        // The pieces meet at the ends: 0.125 * 4 + 0.5 = 1 and 0.125 * -4 + 0.5 = 0. Beyond them
        // the slope is 0.01.
        case PLSE: return x < -4 ? 0.01 * (x + 4) : (x > 4 ? 0.01 * (x - 4) + 1 : 0.125 * x + 0.5);
        case REVLEAKY:
        case LEAKY: return x > 0 ? x : 0.1 * x;
        // expm1 computes e^x - 1 without the loss of digits that the plain subtraction suffers
        // near x = 0.
        case ELU: return x >= 0 ? x : std::expm1(x);
        case LOGGY: return 2 / (1 + std::exp(-x)) - 1;
        case HARDTAN: return std::clamp(x, -1.0, 1.0);
        case LHTAN: return x < 0 ? 0.001 * x : (x > 1 ? 0.001 * (x - 1) + 1 : x);
        case SELU: return x >= 0 ? 1.0507 * x : 1.0507 * 1.6732 * std::expm1(x);
        case GELU: return 0.5 * x * (1 + std::tanh(0.797885 * x + 0.035677 * x * x * x));
        case STAIR:
        case SWISH:
        case MISH:
        case HARD_MISH:
        case NORMALIZE_CHANNELS:
        case NORMALIZE_CHANNELS_SOFTMAX:
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL: break;
    }
    return NAN;
}

TEST(ActivationScalar, ForwardMatchesDoubleFormulas) {
    // STAIR is left out since ref_forward has no formula for it; the worked examples below cover
    // it.
    const ACTIVATION kinds[] = {LOGISTIC, RELU, RELU6, RELIE, LINEAR, RAMP, TANH, PLSE, REVLEAKY,
                                LEAKY,    ELU,  LOGGY, HARDTAN, LHTAN, SELU, GELU};
    const float xs[] = {-30, -5, -4.5f, -2, -1, -0.3f, 0, 0.25f, 0.9f, 1, 1.5f, 3, 5.5f, 6, 7, 40};
    for (ACTIVATION a : kinds) {
        for (float x : xs) {
            const double want = ref_forward(x, a);
            // The tolerance is 2e-6 for results up to 1 and relative above that: RAMP at 40 gives
            // 44, which allows about 8.8e-5.
            EXPECT_NEAR(activate(x, a), want, 2e-6 * std::max(1.0, std::fabs(want))) << get_activation_string(a)
                                                                                      << "(" << x << ")";
        }
    }
}

TEST(ActivationScalar, WorkedExamples) {
    struct Case {
        float got, want;
        const char *what;
    };
    // The argument of gradient is an output, which explains some of the rows: an output of 6 means
    // RELU6 is saturated and has slope 0, a PLSE output of 1.5 lies above 1 and so on the 0.01
    // piece, and an ELU output of -1 is its lower limit, where the slope y + 1 is 0. For SELU's
    // negative side the slope is y + 1.0507 * 1.6732, or y + 1.7580311.
    const Case cases[] = {
        {activate(7, RELU6), 6, "relu6(7)"},        {activate(-1, RELU6), 0, "relu6(-1)"},
        {activate(3, RELU6), 3, "relu6(3)"},        {gradient(6, RELU6), 0, "relu6'(6)"},
        {gradient(5.9f, RELU6), 1, "relu6'(5.9)"},  {activate(2.5f, STAIR), 1, "stair(2.5)"},
        {activate(3.5f, STAIR), 1.5f, "stair(3.5)"}, {gradient(2.0f, STAIR), 0, "stair'(2)"},
        {gradient(2.5f, STAIR), 1, "stair'(2.5)"},  {activate(-1.5f, STAIR), -1, "stair(-1.5)"},
        {gradient(0.5f, PLSE), 0.125f, "plse'"},    {gradient(1.5f, PLSE), 0.01f, "plse' outside"},
        {gradient(-1, ELU), 0, "elu'(-1)"},         {gradient(0.5f, LHTAN), 1, "lhtan'"},
        {gradient(-0.5f, RELIE), 0.01f, "relie'"},  {gradient(-0.5f, REVLEAKY), 0.1f, "revleaky' on the host"},
        {gradient(-0.5f, SELU), -0.5f + 1.7580311f, "selu'"},
    };
    for (const auto &c : cases) EXPECT_FLOAT_EQ(c.got, c.want) << c.what;
    // Large inputs stay finite where a product form would give 0 * inf.
    EXPECT_EQ(activate(100, ELU), 100);
    EXPECT_FLOAT_EQ(activate(100, SELU), 105.07f);
}

TEST(ActivationScalar, DedicatedKindsGiveZeroPerElement) {
    // The loop walks the enumerators by number, so it relies on the dedicated kinds being
    // consecutive, from SWISH to NORMALIZE_CHANNELS_SOFTMAX_MAXVAL.
    for (int a = SWISH; a <= NORMALIZE_CHANNELS_SOFTMAX_MAXVAL; ++a)
        EXPECT_EQ(activate(1.5f, static_cast<ACTIVATION>(a)), 0) << a;
    // This one stops at HARD_MISH because the scalar gradient of a channel kind ends the process,
    // as the death test below expects.
    for (int a = SWISH; a <= HARD_MISH; ++a) EXPECT_EQ(gradient(1.5f, static_cast<ACTIVATION>(a)), 0) << a;
    // 31 is the largest value the enumeration can hold (its enumerators fit in 5 bits) without naming a kind;
    // values outside that range cannot be formed without undefined behaviour.
    EXPECT_EQ(activate(1.5f, static_cast<ACTIVATION>(31)), 0);
    EXPECT_EQ(gradient(1.5f, static_cast<ACTIVATION>(31)), 0);
}

// Derivative from the stored output, against a central difference of the forward formula.
TEST(ActivationScalar, GradientAtOutputMatchesFiniteDifference) {
    const ACTIVATION kinds[] = {LOGISTIC, TANH, LOGGY, ELU, SELU, LEAKY, RELIE, RAMP, PLSE, HARDTAN, LHTAN};
    // The points stay well over h away from the kinks at 0, 1, -1, 4 and -4. A central difference
    // taken across a kink would average the slopes of both sides and match neither.
    const double xs[] = {-3.1, -1.7, -0.6, -0.2, 0.3, 0.7, 1.9, 3.3};
    const double h = 1e-3;
    for (ACTIVATION a : kinds) {
        for (double x : xs) {
            const double fd = (ref_forward(x + h, a) - ref_forward(x - h, a)) / (2 * h);
            // The derivative is taken at the output y, not at x. For TANH at 0.3, y is about 0.291
            // and the slope 1 - y * y about 0.915. HARDTAN at 1.9 gives y = 1, so an output
            // exactly on the limit has to yield slope 0.
            const float y = activate(static_cast<float>(x), a);
            EXPECT_NEAR(gradient(y, a), fd, 2e-3) << get_activation_string(a) << " at " << x;
        }
    }
}

// GELU's derivative is written in terms of the input, with a cubic coefficient slightly different from the
// forward one, so it only agrees with the forward's slope to about 1e-3.
TEST(ActivationScalar, GeluDerivativeCloseToForwardSlope) {
    const double h = 1e-3;
    for (double x : {-3.0, -1.2, -0.4, 0.0, 0.5, 1.3, 2.8}) {
        const double fd = (ref_forward(x + h, GELU) - ref_forward(x - h, GELU)) / (2 * h);
        EXPECT_NEAR(gradient(static_cast<float>(x), GELU), fd, 1e-3) << x;
    }
}

TEST(ActivationArray, MatchesScalarAndLinearLeavesNaN) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-6, 6);
    // 37 is odd, so a loop working on 4 or 8 values at a time is left with a remainder to handle.
    std::vector<float> base(37);
    for (float &v : base) v = dist(rng);
    // Relies on the element-wise kinds being numbered without a gap from LOGISTIC to GELU; a kind
    // with a dedicated routine in that range would end the process in activate_array.
    for (int a = LOGISTIC; a <= GELU; ++a) {
        const auto kind = static_cast<ACTIVATION>(a);
        std::vector<float> x = base;
        activate_array(x.data(), static_cast<int>(x.size()), kind);
        // Starting from 2 rather than 1 or 0 shows that gradient_array multiplies into delta
        // instead of overwriting it. It runs after activate_array because it needs the outputs now
        // held in x.
        std::vector<float> delta(base.size(), 2.f);
        gradient_array(x.data(), static_cast<int>(x.size()), kind, delta.data());
        for (size_t i = 0; i < x.size(); ++i) {
            ASSERT_EQ(x[i], activate(base[i], kind)) << a;
            ASSERT_EQ(delta[i], 2.f * gradient(x[i], kind)) << a;
        }
    }
    // NaN compares unequal to everything, itself included, so isnan is used for the first element
    // instead of EXPECT_EQ.
    float nan_in[3] = {NAN, 1, -1};
    activate_array(nan_in, 3, LINEAR);
    EXPECT_TRUE(std::isnan(nan_in[0]));
    EXPECT_EQ(nan_in[2], -1);
}

using ActivationDeathTest = ::testing::Test;

TEST_F(ActivationDeathTest, ChannelKindsHaveNoScalarGradient) {
    for (int a = NORMALIZE_CHANNELS; a <= NORMALIZE_CHANNELS_SOFTMAX_MAXVAL; ++a) {
        EXPECT_EXIT(gradient(0.5f, static_cast<ACTIVATION>(a)), ::testing::ExitedWithCode(1),
                    "should be used custom NORM_CHAN or NORM_CHAN_SOFTMAX-function for gradient");
        // The array routine is matched only on the end of the message, which the scalar routine's
        // text shares.
        float x = 1, d = 1;
        EXPECT_EXIT(gradient_array(&x, 1, static_cast<ACTIVATION>(a), &d), ::testing::ExitedWithCode(1),
                    "NORM_CHAN_SOFTMAX-function for gradient");
    }
}

// A hard-mish (or any dedicated) kind through the element-wise array routines would output zeros.
TEST_F(ActivationDeathTest, ArrayRoutinesRefuseDedicatedKinds) {
    // The names are searched for as patterns within the message, so "mish" would also be found in
    // "hard_mish".
    const std::pair<ACTIVATION, const char *> cases[] = {
        {SWISH, "swish"}, {MISH, "mish"}, {HARD_MISH, "hard_mish"}, {NORMALIZE_CHANNELS_SOFTMAX, "softmax"}};
    for (const auto &[kind, name] : cases) {
        float x[2] = {1, 2}, d[2] = {1, 1};
        EXPECT_EXIT(activate_array(x, 2, kind), ::testing::ExitedWithCode(1), name);
        // The channel kinds are skipped here because their gradient stops with a different
        // message, checked in the test above.
        if (kind <= HARD_MISH) {
            EXPECT_EXIT(gradient_array(x, 2, kind, d), ::testing::ExitedWithCode(1), std::string("activation ") + name);
        }
    }
}

double swish_ref(double x) { return x / (1 + std::exp(-x)); }
double mish_ref(double x) { return x * std::tanh(std::log1p(std::exp(x))); }
// The pieces meet at -2, where 4 / 2 - 2 = 0, and at 0. The slope jumps from 0 to -1 at -2, so the
// sample points keep away from it. At -1.7 the value is 1.445 - 1.7 = -0.255.
double hard_mish_ref(double x) { return x > 0 ? x : (x > -2 ? x * x / 2 + x : 0); }

TEST(ActivationKeptArray, ForwardAndGradientsAgainstFiniteDifferences) {
    const std::vector<float> xs = {-4.5f, -1.7f, -0.6f, -0.1f, 0.4f, 1.3f, 2.9f, 25.0f};
    const int n = static_cast<int>(xs.size());
    const double h = 1e-4;
    // The gradient calls take different arguments: swish needs its output and the kept sigmoid,
    // mish and hard mish only the kept input. Wrapping forward and gradient in run gives the loop
    // below one signature for all three.
    struct Family {
        const char *name;
        std::function<double(double)> ref;
        std::function<void(std::vector<float> &, std::vector<float> &, std::vector<float> &)> run;  // x, kept, delta
    };
    const Family families[] = {
        {"swish", swish_ref,
         [n](auto &x, auto &kept, auto &delta) {
             activate_array_swish(x.data(), n, kept.data(), x.data());  // in place, as the layers call it
             gradient_array_swish(x.data(), n, kept.data(), delta.data());
         }},
        {"mish", mish_ref,
         [n](auto &x, auto &kept, auto &delta) {
             // Input and output are the same array, so the routine has to save each input in kept
             // before overwriting it; the gradient has no other copy to read.
             activate_array_mish(x.data(), n, kept.data(), x.data());
             gradient_array_mish(n, kept.data(), delta.data());
         }},
        {"hard_mish", hard_mish_ref,
         [n](auto &x, auto &kept, auto &delta) {
             activate_array_hard_mish(x.data(), n, kept.data(), x.data());
             gradient_array_hard_mish(n, kept.data(), delta.data());
         }},
    };
    for (const auto &f : families) {
        // The -9 in kept matches no expected value, so an element the forward pass missed would
        // show. With delta at 3 the gradient must come out as three times the slope, which proves
        // that it multiplies.
        std::vector<float> x = xs, kept(n, -9), delta(n, 3.f);
        f.run(x, kept, delta);
        for (int i = 0; i < n; ++i) {
            const double xi = xs[i];
            EXPECT_NEAR(x[i], f.ref(xi), 2e-6 * std::max(1.0, std::fabs(xi))) << f.name << " " << xi;
            const double fd = (f.ref(xi + h) - f.ref(xi - h)) / (2 * h);
            EXPECT_NEAR(delta[i], 3 * fd, 3e-4) << f.name << "' " << xi;
        }
        // Swish keeps the sigmoid, for the input -1.7 about 0.154; the other two must keep the
        // input unchanged.
        if (std::string(f.name) == "swish")
            EXPECT_FLOAT_EQ(kept[1], 1 / (1 + std::exp(1.7f)));
        else
            EXPECT_EQ(kept, xs) << f.name;
    }
}

// Two channels planes of 2 positions, batch 2: n = 8, positions at p + k*2 + b*4.
TEST(ActivationChannels, NormalizePositiveValues) {
    // In batch 0, position 0 holds -1 and 0, so nothing is positive and both outputs are 0, while
    // position 1 holds 3 and 1 and divides by 4.0001. In batch 1, position 0 holds 2 and 6 and
    // divides by 8.0001, and position 1 has no positive value.
    const float in[8] = {-1, 3, 0, 1, /* b = 1 */ 2, -5, 6, -0.0f};
    float out[8];
    activate_array_normalize_channels(in, 8, 2, 2, 2, out);
    const float eps = 0.0001f;
    const float want[8] = {0, 3 / (3 + 1 + eps), 0, 1 / (3 + 1 + eps), 2 / (8 + eps), 0, 6 / (8 + eps), 0};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(out[i], want[i]) << i;
    // One positive value alone: v / (v + 0.0001); all non-positive: zeros.
    float single[3] = {0.5f, -1, 0};
    activate_array_normalize_channels(single, 3, 1, 3, 1, single);
    EXPECT_FLOAT_EQ(single[0], 0.5f / (0.5f + eps));
    EXPECT_EQ(single[1], 0);
    EXPECT_EQ(single[2], 0);
}

TEST(ActivationChannels, SoftmaxOfEqualValues) {
    const int C = 4;
    struct Case {
        float v;
        int use_max;
        float want;
    };
    const float eps = 0.0001f;
    // With the maximum subtracted each term is e^0 = 1, so the result is 1 / 4.0001 whatever the
    // common value. Without it eps is weighed against the raw exponentials. At -100 those would
    // vanish beside eps, so that row needs the maximum.
    const Case cases[] = {
        {2.5f, 1, 1 / (C + eps)},
        {2.5f, 0, std::exp(2.5f) / (eps + C * std::exp(2.5f))},
        {0.f, 0, 1 / (C + eps)},
        {-100.f, 1, 1 / (C + eps)},
    };
    for (const auto &c : cases) {
        std::vector<float> x(C, c.v);
        activate_array_normalize_channels_softmax(x.data(), C, 1, C, 1, x.data(), c.use_max);
        for (float y : x) EXPECT_NEAR(y, c.want, 1e-6f * c.want) << c.v << " max " << c.use_max;
    }
    // Large values overflow without the maximum, not with it.
    float big[2] = {100, 100};
    // e^100 is about 2.7e43, above the largest float of about 3.4e38. Relative to the maximum both
    // terms are 1, and each output is 1 / 2.0001.
    activate_array_normalize_channels_softmax(big, 2, 1, 2, 1, big, 1);
    EXPECT_NEAR(big[0], 1 / (2 + eps), 1e-6);
}

TEST(ActivationChannels, GradientsScaleByWeightedSum) {
    // One position, three channels.
    const float y[3] = {0.5f, 0, 0.25f};
    const float g = 0.5f * 2 + 0 * 4 + 0.25f * -1;  // 0.75
    float d1[3] = {2, 4, -1};
    // The weighted sum has to be complete before any delta is scaled in place. Had the first delta
    // already become 2 * 0.75 = 1.5, the sum would no longer be 0.75.
    gradient_array_normalize_channels(y, 3, 1, 3, 1, d1);
    EXPECT_FLOAT_EQ(d1[0], 2 * g);
    EXPECT_FLOAT_EQ(d1[1], 4);  // output 0: untouched
    EXPECT_FLOAT_EQ(d1[2], -g);
    float d2[3] = {2, 4, -1};
    gradient_array_normalize_channels_softmax(y, 3, 1, 3, 1, d2);
    // Unlike the plain normalisation, the softmax form also scales a channel whose output is 0: 4
    // * 0.75 = 3.
    EXPECT_FLOAT_EQ(d2[1], 4 * g);
    // Positions are independent: a second plane position does not mix into the first.
    const float y2[4] = {1, 0, 1, 0};  // channel planes of 2 positions; position 1 holds zeros
    float d3[4] = {1, 7, 1, 7};
    // Position 0 owns indexes 0 and 2 and has the sum 1 * 1 + 1 * 1 = 2; position 1 owns 1 and 3
    // with the sum 0, which turns its deltas of 7 into 0.
    gradient_array_normalize_channels_softmax(y2, 4, 1, 2, 2, d3);
    EXPECT_FLOAT_EQ(d3[0], 2);
    EXPECT_FLOAT_EQ(d3[1], 0);
}

// The threaded gradient of a layer's outputs gives the bits of the single-thread routines, for every element-wise
// kind, over more values than one chunk and a remainder.
TEST(ActivationGradient, ThreadedPassMatchesThePlainRoutinesBitForBit) {
    const int n = 3 * (1 << 14) + 77;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-3, 3);
    std::vector<float> x(n), kept(n), delta(n);
    // kept is random and unrelated to x, which is enough here: both sides do the same arithmetic
    // on the same numbers, so no real forward pass is needed.
    for (int i = 0; i < n; ++i) {
        x[i] = dist(rng);
        kept[i] = dist(rng);
        delta[i] = dist(rng);
    }
    x[5] = 0;  // the boundary of the piecewise kinds
    const ACTIVATION kinds[] = {LOGISTIC, RELU, RELU6, RELIE, LINEAR, RAMP, TANH, PLSE, REVLEAKY, LEAKY, ELU,
                                LOGGY, STAIR, HARDTAN, LHTAN, SELU, GELU, SWISH, MISH, HARD_MISH};
    for (ACTIVATION a : kinds) {
        std::vector<float> want = delta, got = delta;
        // The reference picks the routine by kind because gradient_array ends the process for
        // swish, mish and hard mish. The threaded routine takes x and kept for each kind and does
        // this choice itself.
        if (a == SWISH) gradient_array_swish(x.data(), n, kept.data(), want.data());
        else if (a == MISH) gradient_array_mish(n, kept.data(), want.data());
        else if (a == HARD_MISH) gradient_array_hard_mish(n, kept.data(), want.data());
        else gradient_array(x.data(), n, a, want.data());
        gradient_array_threaded(a, x.data(), kept.data(), n, got.data());
        // Comparing bytes tells 0 from -0, which == would treat as equal.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(std::memcmp(&want[i], &got[i], sizeof(float)), 0) << get_activation_string(a) << " " << i;
    }
}

}  // namespace qxt_math_test_activations
}  // namespace
