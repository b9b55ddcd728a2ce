// The element-wise steps of the gated layers written once for both paths: recurrent_ops<false> works on host
// arrays with the host routines, recurrent_ops<true> on device arrays with their GPU twins. A pass template over
// the flag is then one definition of the step order for the CPU and the GPU.
//
// The connected inner layers' passes also come in parts, so that a sequence layer can multiply the rows of many
// time steps at once: product (output = input x weights^T over `rows` rows), finish (the forward's rest, one
// step), gradient (the backward's part before its products, one step), weight_gradient (weight_updates +=
// delta^T x input over `rows` rows) and input_delta (to += delta x weights). The host runs them on the fused
// multiply, but for the weight gradient, whose transposed left operand the fused multiply does not read.
#pragma once

#include "layers/connected_layer.h"
#include "math/activation_kernels.h"
#include "math/activations.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "math/gemm.h"
#include "math/gemm_fused.h"
#include "math/gemm_gpu.h"
#include "quillax/network.h"

#include <vector>

template <bool Gpu>
struct recurrent_ops;

template <>
struct recurrent_ops<false> {
    static void copy(int n, const float *x, float *y) { copy_cpu(n, x, 1, y, 1); }
    static void fill(int n, float *x) { fill_cpu(n, 0, x, 1); }
    static void add(int n, const float *x, float *y) { axpy_cpu(n, 1, x, 1, y, 1); }
    static void mul(int n, const float *x, float *y) { mul_cpu(n, x, 1, y, 1); }
    static void mult_add(int n, const float *a, const float *b, float *c) { mult_add_into_cpu(n, a, b, c); }
    // The gates' logistic and tanh on the vector routine (tanh(x) = 2 logistic(2x) - 1).
    static void activate(float *x, int n, ACTIVATION a) {
        if (a == LOGISTIC) {
            logistic_array_vector(x, n, x);
        } else if (a == TANH) {
            for (int i = 0; i < n; ++i) x[i] *= 2;
            logistic_array_vector(x, n, x);
            for (int i = 0; i < n; ++i) x[i] = 2 * x[i] - 1;
        } else {
            activate_array(x, n, a);
        }
    }
    // The gates' derivatives in loops the compiler vectorizes (the same values as gradient_array's).
    static void gradient(const float *y, int n, ACTIVATION a, float *d) {
        if (a == LOGISTIC) {
            for (int i = 0; i < n; ++i) d[i] *= (1 - y[i]) * y[i];
        } else if (a == TANH) {
            for (int i = 0; i < n; ++i) d[i] *= 1 - y[i] * y[i];
        } else {
            gradient_array(y, n, a, d);
        }
    }
    static void weighted_sum(const float *a, const float *b, const float *s, int n, float *c) {
        weighted_sum_cpu(a, b, s, n, c);
    }
    static void weighted_delta(const float *a, const float *b, const float *s, float *da, float *db, float *ds,
                               int n, const float *dc) {
        weighted_delta_cpu(a, b, s, da, db, ds, n, dc);
    }
    static void product(const layer &l, const float *input, int rows, float *output) {
        gemm_fused_bt(rows, l.outputs, l.inputs, input, l.inputs, l.weights, l.inputs, output, l.outputs, false);
    }
    // A state-side layer multiplies its few rows on every step of a pass with the same weights: transposed once
    // per pass (inputs x outputs), the steps' multiplies read them in place instead of each transposing all the
    // weights into its panels again. The same chain per output as product's, so the same bits.
    static void transpose_weights(const layer &l, std::vector<float> &out) {
        out.resize(static_cast<size_t>(l.inputs) * l.outputs);
        for (int o = 0; o < l.outputs; ++o)
            for (int i = 0; i < l.inputs; ++i)
                out[static_cast<size_t>(i) * l.outputs + o] = l.weights[static_cast<size_t>(o) * l.inputs + i];
    }
    static void product_transposed(const layer &l, const float *weights_t, const float *input, int rows,
                                   float *output) {
        gemm_fused(rows, l.outputs, l.inputs, input, l.inputs, weights_t, l.outputs, output, l.outputs, false,
                   nullptr);
    }
    static void finish(const layer &l, network_state s) { forward_connected_finish(l, s); }
    static void gradient(const layer &l, network_state s) { backward_connected_gradient(l, s); }
    static void weight_gradient(const layer &l, const float *delta, const float *input, int rows) {
        gemm(1, 0, l.outputs, l.inputs, rows, 1, delta, l.outputs, input, l.inputs, 1, l.weight_updates, l.inputs);
    }
    static void input_delta(const layer &l, const float *delta, int rows, float *to) {
        gemm_fused(rows, l.inputs, l.outputs, delta, l.outputs, l.weights, l.inputs, to, l.inputs, true, nullptr);
    }
    static float *array(const layer &l, float *layer::*host, float *layer::*) { return l.*host; }
};

template <>
struct recurrent_ops<true> {
    static void copy(int n, const float *x, float *y) { copy_ongpu(n, x, 1, y, 1); }
    static void fill(int n, float *x) { fill_ongpu(n, 0, x, 1); }
    static void add(int n, const float *x, float *y) { axpy_ongpu(n, 1, x, 1, y, 1); }
    static void mul(int n, const float *x, float *y) { mul_ongpu(n, x, 1, y, 1); }
    static void mult_add(int n, const float *a, const float *b, float *c) { mult_add_into_gpu(n, a, b, c); }
    static void activate(float *x, int n, ACTIVATION a) { activate_array_ongpu(x, n, a); }
    static void gradient(const float *y, int n, ACTIVATION a, float *d) { gradient_array_ongpu(y, n, a, d); }
    static void weighted_sum(const float *a, const float *b, const float *s, int n, float *c) {
        weighted_sum_gpu(a, b, s, n, c);
    }
    static void weighted_delta(const float *a, const float *b, const float *s, float *da, float *db, float *ds,
                               int n, const float *dc) {
        weighted_delta_gpu(a, b, s, da, db, ds, n, dc);
    }
    static void product(const layer &l, const float *input, int rows, float *output) {
        fill_ongpu(rows * l.outputs, 0, output, 1);
        gemm_ongpu(0, 1, rows, l.outputs, l.inputs, 1, input, l.inputs, l.weights_gpu, l.inputs, 1, output,
                   l.outputs);
    }
    // The device multiply reads the weights as they are.
    static void transpose_weights(const layer &, std::vector<float> &) {}
    static void product_transposed(const layer &l, const float *, const float *input, int rows, float *output) {
        product(l, input, rows, output);
    }
    static void finish(const layer &l, network_state s) { forward_connected_finish_gpu(l, s); }
    static void gradient(const layer &l, network_state s) { backward_connected_gradient_gpu(l, s); }
    static void weight_gradient(const layer &l, const float *delta, const float *input, int rows) {
        gemm_ongpu(1, 0, l.outputs, l.inputs, rows, 1, delta, l.outputs, input, l.inputs, 1, l.weight_updates_gpu,
                   l.inputs);
    }
    static void input_delta(const layer &l, const float *delta, int rows, float *to) {
        gemm_ongpu(0, 0, rows, l.inputs, l.outputs, 1, delta, l.outputs, l.weights_gpu, l.inputs, 1, to, l.inputs);
    }
    static float *array(const layer &l, float *layer::*, float *layer::*device) { return l.*device; }
};

// The output and delta of an inner layer copy on the path's side.
template <bool Gpu>
float *inner_output(const layer &l) { return recurrent_ops<Gpu>::array(l, &layer::output, &layer::output_gpu); }
template <bool Gpu>
float *inner_delta(const layer &l) { return recurrent_ops<Gpu>::array(l, &layer::delta, &layer::delta_gpu); }
