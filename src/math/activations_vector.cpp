// The vector forms of exp, logistic, swish and mish: the instruction set chosen from the processor's features on
// every call (tests force one through force_cpu_features), and a plain form with the same operations one float
// at a time (std::fma for the fused steps), so that every family gives the same bits (for every input but a NaN,
// whose sign each family's instructions propagate in their own way).
#include <climits>
#include <cmath>
#include <cstring>

#include "core/cpu_features.h"
#include "math/activations.h"

#define QX_VECTOR_TARGET  // the plain form is baseline code
#include "math/activations_vector_impl.h"
#undef QX_VECTOR_TARGET

namespace {

struct V1 {
    using T = float;
    using I = int;
    static constexpr int W = 1;
    static T load(const float *p) { return *p; }
    static T loadn(const float *p, int) { return *p; }
    static void store(float *p, T v) { *p = v; }
    static void storen(float *p, int, T v) { *p = v; }
    static T set1(float x) { return x; }
    static T fmadd(T a, T b, T c) { return std::fma(a, b, c); }
    static T fnmadd(T a, T b, T c) { return std::fma(-a, b, c); }
    static T add(T a, T b) { return a + b; }
    static T sub(T a, T b) { return a - b; }
    static T mul(T a, T b) { return a * b; }
    static T div(T a, T b) { return a / b; }
    // The second operand when either is NaN, as minps / maxps.
    static T min(T a, T b) { return a < b ? a : b; }
    static T max(T a, T b) { return a > b ? a : b; }
    static T below(T x, T limit, T a, T b) { return x < limit ? a : b; }
    static T round(T a) { return std::nearbyint(a); }
    // The integer the vector conversion gives a NaN.
    static I to_int(T a) { return std::isnan(a) ? INT_MIN : static_cast<int>(a); }
    static I shift_right(I n) { return n >> 1; }
    static I sub_int(I a, I b) { return static_cast<int>(static_cast<unsigned>(a) - static_cast<unsigned>(b)); }
    static T pow2(I n) {
        const unsigned bits = (static_cast<unsigned>(n) + 127u) << 23;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }    static T scale2(T r, T k) { return r * pow2(to_int(k)); }
};

void exp_plain(const float *x, int n, float *out) { exp_array_lanes<V1>(x, n, out); }
void logistic_plain(const float *x, int n, float *out) { logistic_array_lanes<V1>(x, n, out); }
void swish_plain(const float *x, int n, float *sigmoid, float *out) { swish_array_lanes<V1>(x, n, sigmoid, out); }
void mish_plain(const float *x, int n, float *keep, float *out) { mish_array_lanes<V1>(x, n, keep, out); }

VectorActivations routines() {
    if (cpu_has_avx512()) return vector_activations_avx512();
    if (cpu_has_fma_avx2()) return vector_activations_avx2();
    return {exp_plain, logistic_plain, swish_plain, mish_plain};
}

}  // namespace

VectorActivationRoutines vector_activation_routines() { return routines(); }

void exp_array_vector(const float *x, int n, float *out) { routines().exp(x, n, out); }
void logistic_array_vector(const float *x, int n, float *out) { routines().logistic(x, n, out); }
void swish_array_vector(const float *x, int n, float *sigmoid, float *output) {
    routines().swish(x, n, sigmoid, output);
}
void mish_array_vector(const float *x, int n, float *activation_input, float *output) {
    routines().mish(x, n, activation_input, output);
}
