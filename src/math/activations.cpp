// Activation functions on host arrays.
#include "math/activations.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/lanes.h"
#include "core/utils.h"

namespace {

// Turns activation names from a configuration into kinds and applies those kinds and their
// derivatives to float arrays on the host. The forward passes replace or fill an output array, and
// the backward passes multiply an existing delta by a slope. For the element-wise kinds, array
// loops call a scalar function per value, and most slopes are worked out from the stored output
// rather than the input. Swish, mish and hard-mish have their own loops because their backward
// pass needs a second array that the forward must have filled first. The channel normalisations
// work on whole positions, so asking for a per-value slope ends the process.
struct ActivationName {
    const char *name;
    ACTIVATION kind;
};

// Lookup order matters only for readability: the comparison is exact, so "relu6" never matches "relu".
constexpr ActivationName kNames[] = {
    {"logistic", LOGISTIC},
    {"swish", SWISH},
    {"mish", MISH},
    {"hard_mish", HARD_MISH},
    {"normalize_channels", NORMALIZE_CHANNELS},
    {"normalize_channels_softmax", NORMALIZE_CHANNELS_SOFTMAX},
    {"normalize_channels_softmax_maxval", NORMALIZE_CHANNELS_SOFTMAX_MAXVAL},
    {"loggy", LOGGY},
    {"relu", RELU},
    {"relu6", RELU6},
    {"elu", ELU},
    {"selu", SELU},
    {"gelu", GELU},
    {"relie", RELIE},
    {"plse", PLSE},
    {"hardtan", HARDTAN},
    {"lhtan", LHTAN},
    {"linear", LINEAR},
    {"ramp", RAMP},
    {"revleaky", REVLEAKY},
    {"leaky", LEAKY},
    {"tanh", TANH},
    {"stair", STAIR},
};

// Finds the exact configuration name by kind, including kinds that get_activation_string reports
// as "relu", so that the fatal message in require_elementwise_activation names the real one.
const char *config_name(ACTIVATION a) {
    for (const auto &e : kNames)
        if (e.kind == a) return e.name;
    return "unknown";
}

// For very negative x the exponential becomes infinite and the quotient 0, so the result settles
// at -1 instead of turning into NaN. The same holds for loggy below.
float tanh_activate(float x) { return 2.f / (1 + std::exp(-2 * x)) - 1; }
float loggy_activate(float x) { return 2.f / (1 + std::exp(-x)) - 1; }

// Flat where the integer part is even, rising with slope 1 where it is odd: 2.5 gives floor(1.25)
// = 1, while 3.5 gives 0.5 + floor(1.75) = 1.5. A negative odd n has remainder -1, which also
// takes the rising branch.
float stair_activate(float x) {
    int n = static_cast<int>(std::floor(x));
    if (n % 2 == 0) return std::floor(x / 2);
    return (x - n) + std::floor(x / 2);
}

// The pieces meet at the ends: x = -4 gives 0 and x = 4 gives 1. The gradient relies on this to
// recognise the middle piece from the output alone, as 0 <= y <= 1.
float plse_activate(float x) {
    if (x < -4) return .01f * (x + 4);
    if (x > 4) return .01f * (x - 4) + 1;
    return .125f * x + .5f;
}

float lhtan_activate(float x) {
    if (x < 0) return .001f * x;
    if (x > 1) return .001f * (x - 1) + 1;
    return x;
}

// A NaN fails the comparison with 0 and comes out as 0.
float relu6_activate(float x) {
    float r = x > 0 ? x : 0;
    return r >= 6 ? 6.f : r;
}

// ELU and SELU take a branch instead of the "[x >= 0] * x + [x < 0] * (e^x - 1)" product form, which turns
// large positive inputs into NaN (0 * inf); finite results are the same.
float elu_activate(float x) { return x >= 0 ? x : std::exp(x) - 1; }
// The negative branch is scale * (e^x - 1) with scale = 1.0507 * 1.6732, so adding that scale to
// the output gives scale * e^x, which is how the gradient recovers the slope without the input.
float selu_activate(float x) { return x >= 0 ? 1.0507f * x : 1.0507f * 1.6732f * (std::exp(x) - 1); }

// A tanh approximation evaluated in double and rounded once at the end: x = 1 gives 0.5 * (1 +
// tanh(0.833562)), about 0.841.
float gelu_activate(float x) {
    const double xd = x;
    return static_cast<float>(0.5 * xd * (1 + std::tanh(0.797885 * xd + 0.035677 * std::pow(xd, 3))));
}

float gelu_gradient(float x) {
    const double xd = x;
    const double x3 = std::pow(xd, 3);
    const double u = 0.0356774 * x3 + 0.797885 * xd;
    const double sech = 2 / (std::exp(u) + std::exp(-u));
    return static_cast<float>(0.5 * std::tanh(u) + (0.0535161 * x3 + 0.398942 * xd) * sech * sech + 0.5);
}

// log(e^x + 1) with both tails cut off. Above the threshold the +1 no longer matters, and e^x
// would overflow a float for large x. Below it, 1 + e^x rounds to exactly 1 and the logarithm
// would be 0, so e^x itself is returned: at x = -21 that is about 7.6e-10.
float softplus(float x, float threshold) {
    if (x > threshold) return x;
    if (x < -threshold) return std::exp(x);
    return std::log(std::exp(x) + 1);
}

// Shared by the mish forward and its gradient, so both change formula at the same input.
constexpr float kMishThreshold = 20;

// Reads the slope from the output: the flat steps produce whole numbers (slope 0) and the rising
// parts fractions (slope 1).
float stair_gradient(float y) { return std::floor(static_cast<double>(y)) == static_cast<double>(y) ? 0.f : 1.f; }

constexpr const char *kChannelGradientError =
    " Error: should be used custom NORM_CHAN or NORM_CHAN_SOFTMAX-function for gradient \n";

// The three channel-wise routines visit every position of the n / channels positions; the callback receives the
// index of channel 0 of that position and the distance between channels.
template <typename F>
void for_each_position(int n, int channels, int wh_step, F &&f) {
    // Needs nonzero channels and wh_step, and n should be a whole number of blocks of channels *
    // wh_step floats, as leftovers are dropped by the division.
    const int size = n / channels;
    for (int i = 0; i < size; ++i) {
        const int wh_i = i % wh_step;
        const int b = i / wh_step;
        // With n = 24, channels = 3 and wh_step = 4 there are 8 positions. For i = 5, wh_i is 1
        // and b is 1, so base is 1 + 1 * 4 * 3 = 13 and the channels lie at 13, 17 and 21.
        f(wh_i + b * wh_step * channels, wh_step);
    }
}

}  // namespace

float logistic_activate(float x) { return 1.f / (1.f + std::exp(-x)); }

// Scans the table with strcmp, so s must be a valid terminated string. A misspelt name does not
// stop the run; it continues with RELU after the message.
ACTIVATION get_activation(const char *s) {
    for (const auto &e : kNames)
        if (std::strcmp(s, e.name) == 0) return e.kind;
    std::fprintf(stderr, "Couldn't find activation function %s, going with ReLU\n", s);
    return RELU;
}

// Not an inverse of get_activation: "mish" is read as MISH, but MISH comes back as "relu". The
// switch has no default label, so a compiler can warn when a new kind is not handled.
const char *get_activation_string(ACTIVATION a) {
    switch (a) {
        case LOGISTIC: return "logistic";
        case LOGGY: return "loggy";
        case RELU: return "relu";
        case ELU: return "elu";
        case SELU: return "selu";
        case GELU: return "gelu";
        case RELIE: return "relie";
        case RAMP: return "ramp";
        case LINEAR: return "linear";
        case TANH: return "tanh";
        case PLSE: return "plse";
        case LEAKY: return "leaky";
        case STAIR: return "stair";
        case HARDTAN: return "hardtan";
        case LHTAN: return "lhtan";
        case RELU6:
        case REVLEAKY:
        case SWISH:
        case MISH:
        case HARD_MISH:
        case NORMALIZE_CHANNELS:
        case NORMALIZE_CHANNELS_SOFTMAX:
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL: break;
    }
    return "relu";
}

float activate(float x, ACTIVATION a) {
    switch (a) {
        case LINEAR: return x;
        case LOGISTIC: return logistic_activate(x);
        case LOGGY: return loggy_activate(x);
        case RELU: return x * (x > 0);
        case RELU6: return relu6_activate(x);
        case ELU: return elu_activate(x);
        case SELU: return selu_activate(x);
        case GELU: return gelu_activate(x);
        case RELIE: return x > 0 ? x : .01f * x;
        // Positive inputs get both terms, 1.1 * x, and the others only 0.1 * x, which matches the
        // slopes 1.1 and 0.1 in gradient.
        case RAMP: return x * (x > 0) + .1f * x;
        case LEAKY:
        case REVLEAKY: return leaky_activate(x);
        case TANH: return tanh_activate(x);
        case PLSE: return plse_activate(x);
        case STAIR: return stair_activate(x);
        case HARDTAN: return x < -1 ? -1.f : (x > 1 ? 1.f : x);
        case LHTAN: return lhtan_activate(x);
        case SWISH:
        case MISH:
        case HARD_MISH:
        case NORMALIZE_CHANNELS:
        case NORMALIZE_CHANNELS_SOFTMAX:
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL: break;
    }
    // Reached by the kinds that leave the switch and by values outside the enumeration. Callers
    // working on arrays go through require_elementwise_activation first so that this 0 is not
    // taken for a result.
    return 0;
}

float gradient(float y, ACTIVATION a) {
    switch (a) {
        case LINEAR: return 1;
        case LOGISTIC: return (1 - y) * y;
        case LOGGY: {
            // Loggy is 2 * logistic(x) - 1, so t recovers the logistic value, whose slope is t *
            // (1 - t). For y = 0, t is 0.5 and the result 0.5.
            float t = (y + 1) / 2;
            return 2 * (1 - t) * t;
        }
        case RELU: return y > 0;
        case RELU6: return y > 0 && y < 6;
        // For negative inputs y = e^x - 1, so y + 1 is e^x, the derivative itself.
        case ELU: return y >= 0 ? 1.f : y + 1;
        case SELU: return y >= 0 ? 1.0507f : y + 1.0507f * 1.6732f;
        case GELU: return gelu_gradient(y);
        case RELIE: return y > 0 ? 1.f : .01f;
        case RAMP: return (y > 0) + .1f;
        case LEAKY:
        case REVLEAKY: return y > 0 ? 1.f : .1f;
        case TANH: return 1 - y * y;
        // The outer pieces of plse give outputs below 0 or above 1, so the output range tells
        // which slope applies.
        case PLSE: return (y < 0 || y > 1) ? .01f : .125f;
        case STAIR: return stair_gradient(y);
        case HARDTAN: return y > -1 && y < 1;
        case LHTAN: return (y > 0 && y < 1) ? 1.f : .001f;
        case SWISH:
        case MISH:
        case HARD_MISH: break;
        case NORMALIZE_CHANNELS:
        case NORMALIZE_CHANNELS_SOFTMAX:
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            // The message goes to standard output and is flushed before the fatal path ends the
            // process, so it is not lost in a buffer.
            std::fputs(kChannelGradientError, stdout);
            std::fflush(stdout);
            QX_FATAL(kChannelGradientError);
    }
    return 0;
}

void require_elementwise_activation(ACTIVATION a, const char *caller) {
    // A range test on the enumeration values: it depends on the kinds with dedicated routines
    // being numbered consecutively from SWISH to NORMALIZE_CHANNELS_SOFTMAX_MAXVAL. A new
    // element-wise kind must stay outside that range.
    if (a < SWISH || a > NORMALIZE_CHANNELS_SOFTMAX_MAXVAL) return;
    // A per-element pass would silently give zeros for these kinds: they need their own array routine.
    std::string message = std::string(" Error: activation ") + config_name(a) + " has no element-wise form in " +
                          caller + "; use its dedicated array routine \n";
    std::fputs(message.c_str(), stdout);
    std::fflush(stdout);
    QX_FATAL(message.c_str());
}

void activate_array(float *x, int n, ACTIVATION a) {
    require_elementwise_activation(a, "activate_array");
    if (a == LINEAR) return;
    // The two kinds written out avoid the switch for each value; the results equal those of
    // activate.
    if (a == LEAKY) {
        for (int i = 0; i < n; ++i) x[i] = leaky_activate(x[i]);
    } else if (a == LOGISTIC) {
        for (int i = 0; i < n; ++i) x[i] = logistic_activate(x[i]);
    } else {
        for (int i = 0; i < n; ++i) x[i] = activate(x[i], a);
    }
}

void gradient_array(const float *x, int n, ACTIVATION a, float *delta) {
    // Called only for its fatal exit, before the general check below, so the channel kinds report
    // the message that points to their own gradient functions.
    if (a >= NORMALIZE_CHANNELS && a <= NORMALIZE_CHANNELS_SOFTMAX_MAXVAL) gradient(0, a);  // the documented error
    require_elementwise_activation(a, "gradient_array");
    for (int i = 0; i < n; ++i) delta[i] *= gradient(x[i], a);
}

namespace {

// Chunks of this many values are the unit of work of the threaded gradients.
constexpr long kGradientChunk = 1L << 14;

template <typename Op>
void leaky_like(const float *x, long n, float *delta, Op slope) {
    for (long i = 0; i < n; ++i) delta[i] *= slope(x[i]);
}

// The gradient of one chunk: the plain routines, with the common kinds written out so that the loop has no
// per-value dispatch. Each value is the same as gradient_array computes.
void gradient_chunk(ACTIVATION a, const float *x, const float *kept, long n, float *delta) {
    switch (a) {
        // The slope is 1, so delta stays as it is.
        case LINEAR: return;
        case LEAKY: case REVLEAKY: return leaky_like(x, n, delta, [](float y) { return y > 0 ? 1.f : .1f; });
        case RELU: return leaky_like(x, n, delta, [](float y) { return (float)(y > 0); });
        case LOGISTIC: return leaky_like(x, n, delta, [](float y) { return (1 - y) * y; });
        // These three read kept without a null check, so the caller must pass the array filled by
        // the matching forward: the logistic values for swish, the inputs for mish and hard-mish.
        case SWISH: return gradient_array_swish(x, (int)n, kept, delta);
        case MISH: return gradient_array_mish((int)n, kept, delta);
        case HARD_MISH: return gradient_array_hard_mish((int)n, kept, delta);
        // The kinds are listed rather than caught by a default label. The channel kinds do not get
        // this far from gradient_array_threaded, which ends the process on them first.
        case RELU6: case RELIE: case RAMP: case TANH: case PLSE: case ELU: case LOGGY: case STAIR: case HARDTAN:
        case LHTAN: case SELU: case GELU: case NORMALIZE_CHANNELS: case NORMALIZE_CHANNELS_SOFTMAX:
        case NORMALIZE_CHANNELS_SOFTMAX_MAXVAL:
            return gradient_array(x, (int)n, a, delta);
    }
}

}  // namespace

void gradient_array_threaded(ACTIVATION a, const float *x, const float *kept, long n, float *delta) {
    if (a >= NORMALIZE_CHANNELS && a <= NORMALIZE_CHANNELS_SOFTMAX_MAXVAL) gradient(0, a);  // the documented error
    // Rounds up so that a partial last chunk is counted: n = 40000 gives 3 chunks of 16384, 16384
    // and 7232 values, and n = 0 gives none.
    const long chunks = (n + kGradientChunk - 1) / kGradientChunk;
    // Threads are considered only from two full chunks (32768 values) on. Chunks cover separate
    // ranges of delta, so they can run in any order without affecting each other.
    for_each_index(chunks, n >= 2 * kGradientChunk && worth_threads(n), [=](long c) {
        const long begin = c * kGradientChunk, len = std::min(kGradientChunk, n - begin);
        // A null kept stays null instead of becoming an offset from null. The length is at most
        // 16384, so the conversions to int in gradient_chunk lose nothing.
        gradient_chunk(a, x + begin, kept ? kept + begin : nullptr, len, delta + begin);
    });
}

void activate_array_swish(const float *x, int n, float *sigmoid, float *output) {
    for (int i = 0; i < n; ++i) {
        // Copied before the writes, because output may be the same array as x.
        float xi = x[i];
        float s = logistic_activate(xi);
        if (sigmoid) sigmoid[i] = s;
        output[i] = xi * s;
    }
}

void gradient_array_swish(const float *x, int n, const float *sigmoid, float *delta) {
    // With y = x * s, the derivative s + x * s * (1 - s) equals s + y * (1 - s), which rearranges
    // to y + s * (1 - y). That is why the output and the logistic values are enough; for input 0,
    // y = 0 and s = 0.5 give 0.5.
    for (int i = 0; i < n; ++i) delta[i] *= x[i] + sigmoid[i] * (1 - x[i]);
}

void activate_array_mish(const float *x, int n, float *activation_input, float *output) {
    for (int i = 0; i < n; ++i) {
        float xi = x[i];
        // The input is saved before the output is written, since an in-place call overwrites it
        // and the gradient needs it.
        if (activation_input) activation_input[i] = xi;
        output[i] = xi * tanh_activate(softplus(xi, kMishThreshold));
    }
}

void gradient_array_mish(int n, const float *activation_input, float *delta) {
    for (int i = 0; i < n; ++i) {
        const double inp = activation_input[i];
        const double sp = softplus(activation_input[i], kMishThreshold);
        // 1 - e^(-softplus(x)) is the logistic of x, the derivative of softplus.
        const double grad_sp = 1 - std::exp(-sp);
        const double tsp = std::tanh(sp);
        // Product rule on x * tanh(softplus(x)). At x = 0 softplus is ln 2 and its tanh 0.6, so
        // the slope is 0.6.
        const double grad = inp * (1 - tsp * tsp) * grad_sp + tsp;
        delta[i] = static_cast<float>(delta[i] * grad);
    }
}

void activate_array_hard_mish(const float *x, int n, float *activation_input, float *output) {
    for (int i = 0; i < n; ++i) {
        float xi = x[i];
        if (activation_input) activation_input[i] = xi;
        // The parabola meets both neighbours: 0 at x = -2 and 0 at x = 0, with its lowest value
        // -0.5 at x = -1.
        output[i] = xi > 0 ? xi : (xi > -2 ? xi * xi / 2 + xi : 0.f);
    }
}

void gradient_array_hard_mish(int n, const float *activation_input, float *delta) {
    for (int i = 0; i < n; ++i) {
        float xi = activation_input[i];
        // The slope of the parabola is x + 1, which joins the slope 1 at x = 0 but jumps from 0 to
        // about -1 just above x = -2.
        delta[i] *= xi > 0 ? 1.f : (xi > -2 ? xi + 1 : 0.f);
    }
}

void activate_array_normalize_channels(const float *x, int n, int /*batch*/, int channels, int wh_step,
                                       float *output) {
    const float eps = 0.0001f;
    for_each_position(n, channels, wh_step, [&](int base, int step) {
        // Starting from eps keeps the divisor above zero when no channel is positive; all outputs
        // are then 0. Channels 1, 3 and -2 give a sum of 4.0001 and outputs of about 0.25, 0.75
        // and 0.
        float sum = eps;
        for (int k = 0; k < channels; ++k) {
            float val = x[base + k * step];
            if (val > 0) sum += val;
        }
        // A separate loop, because the sum must be complete before the first write when x is also
        // the output.
        for (int k = 0; k < channels; ++k) {
            float val = x[base + k * step];
            output[base + k * step] = val > 0 ? val / sum : 0.f;
        }
    });
}

void activate_array_normalize_channels_softmax(const float *x, int n, int /*batch*/, int channels, int wh_step,
                                               float *output, int use_max_val) {
    const float eps = 0.0001f;
    for_each_position(n, channels, wh_step, [&](int base, int step) {
        // Without use_max_val nothing is subtracted, and large inputs go to exp as they are.
        float max_val = use_max_val ? -FLT_MAX : 0.f;
        if (use_max_val) {
            for (int k = 0; k < channels; ++k) {
                float val = x[base + k * step];
                // The first channel is taken whatever its value, so the maximum comes from the
                // data and not from the starting constant.
                if (val > max_val || k == 0) max_val = val;
            }
        }
        float sum = eps;
        // With the maximum subtracted, the exponents of finite inputs are at most 0 and exp cannot
        // overflow: two channels of 1000 each contribute 1, and both outputs are about 0.5.
        // Because of eps the outputs add up to slightly less than 1.
        for (int k = 0; k < channels; ++k) sum += std::exp(x[base + k * step] - max_val);
        for (int k = 0; k < channels; ++k) output[base + k * step] = std::exp(x[base + k * step] - max_val) / sum;
    });
}

namespace {
// g = sum over channels of y_k * d_k, then d_k *= g (for every channel, or only where y_k > 0).
void channel_gradient(const float *x, int n, int channels, int wh_step, float *delta, bool positive_only) {
    for_each_position(n, channels, wh_step, [&](int base, int step) {
        float grad = 0;
        // The sum is finished before any delta of the position is scaled, so each channel is
        // multiplied by the same factor. For x = (0.25, 0.75) and delta = (2, 4) it is 3.5, giving
        // (7, 14).
        for (int k = 0; k < channels; ++k) grad += x[base + k * step] * delta[base + k * step];
        for (int k = 0; k < channels; ++k)
            if (!positive_only || x[base + k * step] > 0) delta[base + k * step] *= grad;
    });
}
}  // namespace

void gradient_array_normalize_channels(const float *x, int n, int /*batch*/, int channels, int wh_step,
                                       float *delta) {
    // Passing true leaves the delta unchanged in channels whose x value is not above 0.
    channel_gradient(x, n, channels, wh_step, delta, true);
}

void gradient_array_normalize_channels_softmax(const float *x, int n, int /*batch*/, int channels, int wh_step,
                                               float *delta) {
    channel_gradient(x, n, channels, wh_step, delta, false);
}
