// The element-wise steps of the gated layers written once for both paths: recurrent_ops<false> works on host
// arrays with the host routines, recurrent_ops<true> on device arrays with their GPU twins. A pass template over
// the flag is then one definition of the step order for the CPU and the GPU.
#pragma once

#include "layers/connected_layer.h"
#include "math/activation_kernels.h"
#include "math/activations.h"
#include "math/blas.h"
#include "math/blas_kernels.h"
#include "quillax/network.h"

template <bool Gpu>
struct recurrent_ops;

template <>
struct recurrent_ops<false> {
    static void copy(int n, const float *x, float *y) { copy_cpu(n, x, 1, y, 1); }
    static void fill(int n, float *x) { fill_cpu(n, 0, x, 1); }
    static void add(int n, const float *x, float *y) { axpy_cpu(n, 1, x, 1, y, 1); }
    static void mul(int n, const float *x, float *y) { mul_cpu(n, x, 1, y, 1); }
    static void mult_add(int n, const float *a, const float *b, float *c) { mult_add_into_cpu(n, a, b, c); }
    static void activate(float *x, int n, ACTIVATION a) { activate_array(x, n, a); }
    static void gradient(const float *y, int n, ACTIVATION a, float *d) { gradient_array(y, n, a, d); }
    static void weighted_sum(const float *a, const float *b, const float *s, int n, float *c) {
        weighted_sum_cpu(a, b, s, n, c);
    }
    static void weighted_delta(const float *a, const float *b, const float *s, float *da, float *db, float *ds,
                               int n, const float *dc) {
        weighted_delta_cpu(a, b, s, da, db, ds, n, dc);
    }
    static void forward(const layer &l, network_state s) { forward_connected_layer(l, s); }
    static void backward(const layer &l, network_state s) { backward_connected_layer(l, s); }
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
    static void forward(const layer &l, network_state s) { forward_connected_layer_gpu(l, s); }
    static void backward(const layer &l, network_state s) { backward_connected_layer_gpu(l, s); }
    static float *array(const layer &l, float *layer::*, float *layer::*device) { return l.*device; }
};

// The output and delta of an inner layer copy on the path's side.
template <bool Gpu>
float *inner_output(const layer &l) { return recurrent_ops<Gpu>::array(l, &layer::output, &layer::output_gpu); }
template <bool Gpu>
float *inner_delta(const layer &l) { return recurrent_ops<Gpu>::array(l, &layer::delta, &layer::delta_gpu); }
