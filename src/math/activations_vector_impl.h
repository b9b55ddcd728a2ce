// The vector forms of logistic, swish and mish, written once over a vector type and included by each
// instruction-set file, which defines QX_VECTOR_TARGET first as its target attribute. Every lane, the tail of an
// array included (masked loads and stores), runs the same operations with fused multiply-adds, so a value does
// not depend on where it sits in the array, on how the array is cut, or on the vector width. Internal linkage only.
#pragma once

#include "math/activations.h"

// The four routines of one instruction set, for the dispatcher in activations_vector.cpp.
using VectorActivations = VectorActivationRoutines;
VectorActivations vector_activations_avx512();
VectorActivations vector_activations_avx2();

#ifndef QX_VECTOR_TARGET
#error "define QX_VECTOR_TARGET (the instruction set's target attribute) before including this file"
#endif

namespace {

// V provides: T (floats), I (ints), W (lanes), load, loadn / storen (the first n lanes, n < W; the rest read as
// zero), store, set1, fmadd(a, b, c) = a * b + c fused, fnmadd(a, b, c) = c - a * b fused, add, sub, mul, div,
// min / max (the second operand when either is NaN, as the x86 instructions do), round (to nearest even),
// to_int (of an integral value), pow2(n) (2^n for n in the normal range), scale2(r, k) (r 2^k for an integral k,
// where 2^k and the product are normal floats: exact, so the same bits as mul(r, pow2(to_int(k)))), below(x, limit,
// a, b) (a where x < limit, else b).

// e^r for |r| <= ln 2 / 2 and the power of two n (integral, as a float) such that e^x = e^r 2^n.
template <class V>
QX_VECTOR_TARGET inline typename V::T exp_reduced(typename V::T x, typename V::T &n) {
    using T = typename V::T;
    n = V::round(V::mul(x, V::set1(1.44269504088896341f)));
    // x - n ln 2 in two steps, so that r keeps its low bits.
    T r = V::fnmadd(n, V::set1(0.693359375f), x);
    r = V::fnmadd(n, V::set1(-2.12194440e-4f), r);
    // exp(r) on |r| <= ln 2 / 2: 1 + r + r^2 p(r).
    T p = V::set1(1.9875691500e-4f);
    p = V::fmadd(p, r, V::set1(1.3981999507e-3f));
    p = V::fmadd(p, r, V::set1(8.3334519073e-3f));
    p = V::fmadd(p, r, V::set1(4.1665795894e-2f));
    p = V::fmadd(p, r, V::set1(1.6666665459e-1f));
    p = V::fmadd(p, r, V::set1(5.0000001201e-1f));
    return V::add(V::fmadd(p, V::mul(r, r), r), V::set1(1.0f));
}

// p 2^n for an integral n in [-150, 129] (NaN: NaN), rounded once, into the subnormals or to infinity where the
// result lies there. An instruction-set file whose processor does this in one instruction specializes it before
// its routines (the same bits: AVX-512's scalef); elsewhere 2^n in two factors, each a normal float, so that the
// first product is exact and only the second rounds.
template <class V>
struct WideScale {
    QX_VECTOR_TARGET static typename V::T apply(typename V::T p, typename V::T n) {
        const typename V::I ni = V::to_int(n);
        const typename V::I half = V::shift_right(ni);
        return V::mul(V::mul(p, V::pow2(half)), V::pow2(V::sub_int(ni, half)));
    }
};

// e^x for x in [-104, 89] or NaN (the clamps of exp_lanes already applied).
template <class V>
QX_VECTOR_TARGET inline typename V::T exp_in_range(typename V::T x) {
    typename V::T n;
    const typename V::T p = exp_reduced<V>(x, n);
    return WideScale<V>::apply(p, n);
}

template <class V>
QX_VECTOR_TARGET inline typename V::T exp_lanes(typename V::T x) {
    // Past these every float result is infinity or zero; the clamp keeps the exponent arithmetic in range.
    // NaN passes both clamps and stays NaN.
    x = V::max(V::set1(-104.0f), x);
    return exp_in_range<V>(V::min(V::set1(89.0f), x));
}

// Past x = 80 the logistic is 1 in floats; the clamp keeps e^-x out of the subnormals, whose arithmetic costs
// the processor a hundred cycles and more. It also makes exp_lanes' own lower clamp a no-op (NaN included), so
// only the upper one is applied: one step less on the chain each value waits through, the same bits.
template <class V>
QX_VECTOR_TARGET inline typename V::T logistic_lanes(typename V::T x) {
    const typename V::T one = V::set1(1.0f);
    const typename V::T minus_x = V::max(V::set1(-80.0f), V::sub(V::set1(0.0f), x));
    return V::div(one, V::add(one, exp_in_range<V>(V::min(V::set1(89.0f), minus_x))));
}

// x tanh(ln(1 + e^x)) = x n / (n + 2) with n = e^x (e^x + 2): one exponential, and no cancellation for negative
// x, where the logarithm and hyperbolic tangent of 1 + e^x lose most of their digits. Past x = 20 the product is
// x itself, as in the scalar form (the clamp keeps n finite); below x = -80 it is x * 0 (|mish| < 1e-33 there,
// and the scalar form gives x * 0 from -17 on), which keeps the arithmetic out of the subnormals. On [-80, 20]
// e^x is a normal float, so 2^n is one factor and the product with it exact: the bits exp_lanes gives, without
// its clamps and second factor.
template <class V>
QX_VECTOR_TARGET inline typename V::T mish_lanes(typename V::T x) {
    const typename V::T low = V::set1(-80.0f);
    typename V::T k;
    const typename V::T r = exp_reduced<V>(V::max(low, V::min(V::set1(20.0f), x)), k);
    const typename V::T e = V::scale2(r, k);
    const typename V::T n = V::mul(e, V::add(e, V::set1(2.0f)));
    const typename V::T y = V::mul(x, V::div(n, V::add(n, V::set1(2.0f))));
    return V::below(x, low, V::mul(x, V::set1(0.0f)), y);
}

template <class V>
QX_VECTOR_TARGET inline typename V::T load_some(const float *p, int count) {
    return count == V::W ? V::load(p) : V::loadn(p, count);
}

template <class V>
QX_VECTOR_TARGET inline void store_some(float *p, int count, typename V::T v) {
    if (count == V::W) V::store(p, v);
    else V::storen(p, count, v);
}

// Each loop takes whole vectors, then the tail (count < W) through the same lanes.
template <class V>
QX_VECTOR_TARGET void exp_array_lanes(const float *x, int n, float *out) {
    for (int i = 0; i < n; i += V::W) {
        const int count = n - i < V::W ? n - i : V::W;
        store_some<V>(out + i, count, exp_lanes<V>(load_some<V>(x + i, count)));
    }
}

template <class V>
QX_VECTOR_TARGET void logistic_array_lanes(const float *x, int n, float *out) {
    // Four vectors at a time, their operations interleaved: each value's logistic is one long chain of dependent
    // steps (the exponential, then the division), and a vector at a time left the processor waiting on it.
    int i = 0;
    for (; i + 4 * V::W <= n; i += 4 * V::W) {
        typename V::T v[4];
        for (int u = 0; u < 4; ++u) v[u] = V::load(x + i + u * V::W);
        for (int u = 0; u < 4; ++u) v[u] = logistic_lanes<V>(v[u]);
        for (int u = 0; u < 4; ++u) V::store(out + i + u * V::W, v[u]);
    }
    for (; i < n; i += V::W) {
        const int count = n - i < V::W ? n - i : V::W;
        store_some<V>(out + i, count, logistic_lanes<V>(load_some<V>(x + i, count)));
    }
}

template <class V>
QX_VECTOR_TARGET void swish_array_lanes(const float *x, int n, float *sigmoid, float *out) {
    for (int i = 0; i < n; i += V::W) {
        const int count = n - i < V::W ? n - i : V::W;
        const typename V::T v = load_some<V>(x + i, count);
        const typename V::T s = logistic_lanes<V>(v);
        if (sigmoid) store_some<V>(sigmoid + i, count, s);
        store_some<V>(out + i, count, V::mul(v, s));
    }
}

template <class V>
QX_VECTOR_TARGET void mish_array_lanes(const float *x, int n, float *keep, float *out) {
    for (int i = 0; i < n; i += V::W) {
        const int count = n - i < V::W ? n - i : V::W;
        const typename V::T v = load_some<V>(x + i, count);
        if (keep) store_some<V>(keep + i, count, v);
        store_some<V>(out + i, count, mish_lanes<V>(v));
    }
}

}  // namespace
