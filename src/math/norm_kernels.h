// GPU batch-normalization arithmetic: per-filter mean and variance of a batch and their gradients,
// normalization with and without scale and bias, cross-iteration statistics, per-filter bias and scale.
//
// Feature maps are batch x filters x spatial floats, planar; position p belongs to filter (p / spatial) % filters.
// The "fast" forms reduce a filter over one block of 512 threads with a fixed-order final sum, so their results
// are the same from run to run. The gradient routines use the epsilon 0.000001; the forward normalization
// uses 0.00001.
#pragma once

// Serial forms: one thread per filter, adding in the CPU's order (mean_cpu, variance_cpu).
void mean_gpu(const float *x, int batch, int filters, int spatial, float *mean);
void variance_gpu(const float *x, const float *mean, int batch, int filters, int spatial, float *variance);
// mean_delta[f] = (sum of delta over the filter) * -1 / sqrt(variance[f] + 0.000001).
void mean_delta_gpu(const float *delta, const float *variance, int batch, int filters, int spatial,
                    float *mean_delta);

// Block-reduction forms.
void fast_mean_gpu(const float *x, int batch, int filters, int spatial, float *mean);
// Unbiased: divides by spatial * batch - 1 (one sample gives infinity or NaN, as on the CPU).
void fast_variance_gpu(const float *x, const float *mean, int batch, int filters, int spatial, float *variance);
void fast_mean_delta_gpu(const float *delta, const float *variance, int batch, int filters, int spatial,
                         float *mean_delta);
// variance_delta[f] = (sum of delta * (x - mean[f])) * -0.5 * (variance[f] + 0.000001)^-1.5.
void fast_variance_delta_gpu(const float *x, const float *delta, const float *mean, const float *variance,
                             int batch, int filters, int spatial, float *variance_delta);
// Cross-iteration statistics: averages the mean and second moment over the mini-batches of one iteration
// (minibatch_index counts from 1), writes the averaged mean into mean and the variance (or 1/sqrt(var + eps)
// when inverse_variance is nonzero) into variance; updates the rolling arrays when they are given. One sample per
// filter (spatial * batch = 1) gives variance 0.
void fast_v_cbn_gpu(const float *x, float *mean, int batch, int filters, int spatial, int minibatch_index,
                    int max_minibatch_index, float *m_avg, float *v_avg, float *variance, float alpha,
                    float *rolling_mean, float *rolling_variance, int inverse_variance, float epsilon);

// x = (x - mean[f]) / sqrt(variance[f] + 0.00001), as normalize_cpu.
void normalize_gpu(float *x, const float *mean, const float *variance, int batch, int filters, int spatial);
void normalize_delta_gpu(const float *x, const float *mean, const float *variance, const float *mean_delta,
                         const float *variance_delta, int batch, int filters, int spatial, float *delta);
// dst[i] = 1 / sqrt(src[i] + epsilon).
void inverse_variance_ongpu(int size, const float *src, float *dst, float epsilon);
// x = ((x - mean) * variance or / sqrt(variance + epsilon)) * scale + bias; a NaN or infinite result leaves
// the position unchanged.
void normalize_scale_bias_gpu(float *x, const float *mean, const float *variance, const float *scales,
                              const float *biases, int batch, int filters, int spatial, int inverse_variance,
                              float epsilon);
void scale_bias_gpu(float *output, const float *scales, int batch, int filters, int spatial);
void add_bias_gpu(float *output, const float *biases, int batch, int filters, int spatial);
// Add onto the existing updates (never clear them).
void backward_scale_gpu(const float *x_norm, const float *delta, int batch, int filters, int spatial,
                        float *scale_updates);
void backward_bias_gpu(float *bias_updates, const float *delta, int batch, int filters, int spatial);
