// The vector activations on AVX-512: 16 lanes, tails through masked loads and stores.
#include <immintrin.h>

#define QX_VECTOR_TARGET __attribute__((target("avx512f")))
#include "math/activation_lanes_avx512.h"
#include "math/activations_vector_impl.h"

namespace {

using V512 = ActivationLanes512;

// One instruction for the power of two and both products (exp and the logistic): the lanes' scale2 (scalef) rounds
// p 2^n once over the whole range, into the subnormals and to infinity too, as the two factors do: the same bits.
template <>
struct WideScale<V512> {
    QX_VECTOR_TARGET static __m512 apply(__m512 p, __m512 n) { return V512::scale2(p, n); }
};

QX_VECTOR_TARGET void exp_avx512(const float *x, int n, float *out) { exp_array_lanes<V512>(x, n, out); }
QX_VECTOR_TARGET void logistic_avx512(const float *x, int n, float *out) { logistic_array_lanes<V512>(x, n, out); }
QX_VECTOR_TARGET void swish_avx512(const float *x, int n, float *sigmoid, float *out) {
    swish_array_lanes<V512>(x, n, sigmoid, out);
}
QX_VECTOR_TARGET void mish_avx512(const float *x, int n, float *keep, float *out) {
    mish_array_lanes<V512>(x, n, keep, out);
}

}  // namespace

VectorActivations vector_activations_avx512() { return {exp_avx512, logistic_avx512, swish_avx512, mish_avx512}; }
