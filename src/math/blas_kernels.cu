// GPU vector math: element-wise twins of src/blas, losses, masking, numeric health and fused sums.
#include "math/blas_kernels.h"

#include <cstdio>

#include "math/device_util.cuh"
#include "gpu/quil_cuda.h"

using qx_device::blocks_for;
using qx_device::not_finite;
using qx_device::thread_index;

namespace {

// The element of an int-counted kernel's thread, when it is below n.
__device__ inline bool own_element(int n, int &i) {
    std::size_t t = thread_index();
    i = static_cast<int>(t);
    return t < static_cast<std::size_t>(n > 0 ? n : 0);
}

// n / BLOCK + 1 blocks: always one more block than needed when n is a multiple of BLOCK.
dim3 blocks_plus_one(std::size_t n) { return dim3(static_cast<unsigned>(n / BLOCK + 1)); }

// The activations the fused recurrent routines accept.
__device__ inline float fused_activate(float v, ACTIVATION a) {
    if (a == LOGISTIC) return 1.f / (1.f + expf(-v));
    if (a == TANH) return 2.f / (1.f + expf(-2 * v)) - 1;
    if (a == LEAKY) return v < 0 ? static_cast<float>(0.1 * v) : v;
    return v;
}

void require_fused_activation(ACTIVATION a, bool logistic_allowed, const char *func, const char *supported) {
    if (a == LINEAR || a == TANH || a == LEAKY || (logistic_allowed && a == LOGISTIC)) return;
    char message[200];
    std::snprintf(message, sizeof message, " %s() doesn't support activation %d, it supports only %s \n", func,
                  static_cast<int>(a), supported);
    std::fputs(message, stdout);
    std::fflush(stdout);
    fatal_error(message, QX_FILE, func, __LINE__);
}

}  // namespace

// ---- Kernels.

__global__ void axpy_kernel(int N, float ALPHA, const float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY) {
    int i;
    if (own_element(N, i)) Y[OFFY + i * INCY] += ALPHA * X[OFFX + i * INCX];
}

__global__ void copy_kernel(int N, const float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY) {
    int i;
    if (own_element(N, i)) Y[OFFY + i * INCY] = X[OFFX + i * INCX];
}

__global__ void scal_kernel(int N, float ALPHA, float *X, int INCX) {
    int i;
    if (own_element(N, i)) X[i * INCX] *= ALPHA;
}

__global__ void scal_add_kernel(int N, float ALPHA, float BETA, float *X, int INCX) {
    int i;
    if (own_element(N, i)) X[i * INCX] = X[i * INCX] * ALPHA + BETA;
}

__global__ void fill_kernel(int N, float ALPHA, float *X, int INCX) {
    int i;
    if (own_element(N, i)) X[i * INCX] = ALPHA;
}

__global__ void const_kernel(int N, float ALPHA, float *X, int INCX) {
    int i;
    if (own_element(N, i)) X[i * INCX] = ALPHA;
}

__global__ void mul_kernel(int N, const float *X, int INCX, float *Y, int INCY) {
    int i;
    if (own_element(N, i)) Y[i * INCY] *= X[i * INCX];
}

__global__ void pow_kernel(int N, float ALPHA, const float *X, int INCX, float *Y, int INCY) {
    int i;
    if (own_element(N, i)) Y[i * INCY] = powf(X[i * INCX], ALPHA);
}

__global__ void constrain_kernel(int N, float ALPHA, float *X, int INCX) {
    int i;
    if (own_element(N, i)) X[i * INCX] = fminf(ALPHA, fmaxf(-ALPHA, X[i * INCX]));
}

__global__ void constrain_min_max_kernel(int N, float MIN, float MAX, float *X, int INCX) {
    int i;
    if (own_element(N, i)) X[i * INCX] = fminf(MAX, fmaxf(MIN, X[i * INCX]));
}

__global__ void supp_kernel(int N, float ALPHA, float *X, int INCX) {
    int i;
    if (own_element(N, i) && X[i * INCX] * X[i * INCX] < ALPHA * ALPHA) X[i * INCX] = 0;
}

__global__ void mult_add_into_kernel(int n, const float *a, const float *b, float *c) {
    int i;
    if (own_element(n, i)) c[i] += a[i] * b[i];
}

__global__ void l2_kernel(int n, const float *pred, const float *truth, float *delta, float *error) {
    int i;
    if (!own_element(n, i)) return;
    float diff = truth[i] - pred[i];
    error[i] = diff * diff;
    delta[i] = diff;
}

__global__ void smooth_l1_kernel(int n, const float *pred, const float *truth, float *delta, float *error) {
    int i;
    if (!own_element(n, i)) return;
    float diff = truth[i] - pred[i];
    float abs_val = fabsf(diff);
    if (abs_val < 1) {
        error[i] = diff * diff;
        delta[i] = diff;
    } else {
        error[i] = 2 * abs_val - 1;
        delta[i] = diff > 0 ? 1.0f : -1.0f;
    }
}

__global__ void softmax_x_ent_kernel(int n, const float *pred, const float *truth, float *delta, float *error) {
    int i;
    if (!own_element(n, i)) return;
    float t = truth[i], p = pred[i];
    error[i] = t ? -logf(p) : 0;
    delta[i] = t - p;
}

__global__ void weighted_sum_kernel(int n, const float *a, const float *b, const float *s, float *c) {
    int i;
    if (own_element(n, i)) c[i] = s[i] * a[i] + (1 - s[i]) * (b ? b[i] : 0);
}

__global__ void weighted_delta_kernel(int n, const float *a, const float *b, const float *s, float *da, float *db,
                                      float *ds, const float *dc) {
    int i;
    if (!own_element(n, i)) return;
    if (da) da[i] += dc[i] * s[i];
    if (db) db[i] += dc[i] * (1 - s[i]);
    ds[i] += dc[i] * (a[i] - (b ? b[i] : 0));
}

__global__ void fix_nan_and_inf_kernel(float *input, std::size_t size) {
    std::size_t i = thread_index();
    if (i < size && not_finite(input[i])) input[i] = 1.0f / static_cast<float>(i + 1);
}

__global__ void reset_nan_and_inf_kernel(float *input, std::size_t size) {
    std::size_t i = thread_index();
    if (i < size && not_finite(input[i])) input[i] = 0;
}

__global__ void is_nan_or_inf_kernel(const float *input, std::size_t size, int *pinned_return) {
    std::size_t i = thread_index();
    // Any store means "found"; the exchange keeps the racing stores well-defined where blocks run concurrently.
    if (i < size && not_finite(input[i])) atomicExch(pinned_return, 1);
}

__global__ void compare_2_arrays_kernel(const float *one, const float *two, int size) {
    int i;
    if (!own_element(size, i)) return;
    float diff = 100 * fabsf(one[i] - two[i]) / fabsf(one[i]);
    if (diff > 10)
        printf(" i: %d - one = %f, two = %f, diff = %f %% \n", i, static_cast<double>(one[i]),
               static_cast<double>(two[i]), static_cast<double>(diff));
}

__global__ void simple_copy_kernel(int size, const float *src, float *dst) {
    int i;
    if (own_element(size, i)) dst[i] = src[i];
}

__global__ void mask_kernel(int n, float *x, float mask_num, const float *mask) {
    int i;
    if (own_element(n, i) && mask[i] == mask_num) x[i] = mask_num;
}

__global__ void mask_kernel_new_api(int n, float *x, float mask_num, const float *mask, float val) {
    int i;
    if (own_element(n, i) && mask[i] == mask_num) x[i] = val;
}

__global__ void mean_array_kernel(float *src, int size, float alpha, float *avg) {
    int i;
    if (!own_element(size, i)) return;
    avg[i] = avg[i] * (1 - alpha) + src[i] * alpha;
    src[i] = avg[i];
}

__global__ void add_3_arrays_activate_kernel(const float *a1, const float *a2, const float *a3, std::size_t size,
                                             ACTIVATION a, float *dst) {
    std::size_t i = thread_index();
    if (i >= size) return;
    float v = 0;
    if (a1) v += a1[i];
    if (a2) v += a2[i];
    if (a3) v += a3[i];
    dst[i] = fused_activate(v, a);
}

__global__ void sum_of_mults_kernel(const float *a1, const float *a2, const float *b1, const float *b2,
                                    std::size_t size, float *dst) {
    std::size_t i = thread_index();
    if (i < size) dst[i] = a1[i] * a2[i] + b1[i] * b2[i];
}

__global__ void activate_and_mult_kernel(const float *a1, const float *a2, std::size_t size, ACTIVATION a,
                                         float *dst) {
    std::size_t i = thread_index();
    if (i < size) dst[i] = fused_activate(a1[i], a) * a2[i];
}

// ---- Wrappers: twins of src/blas.

void axpy_ongpu(int N, float ALPHA, const float *X, int INCX, float *Y, int INCY) {
    axpy_ongpu_offset(N, ALPHA, X, 0, INCX, Y, 0, INCY);
}

void axpy_ongpu_offset(int N, float ALPHA, const float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY) {
    if (N <= 0) return;
    launch_kernel(axpy_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, X, OFFX, INCX, Y, OFFY, INCY);
    CHECK_LAUNCH();
}

void copy_ongpu(int N, const float *X, int INCX, float *Y, int INCY) { copy_ongpu_offset(N, X, 0, INCX, Y, 0, INCY); }

void copy_ongpu_offset(int N, const float *X, int OFFX, int INCX, float *Y, int OFFY, int INCY) {
    if (N <= 0) return;
    launch_kernel(copy_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, X, OFFX, INCX, Y, OFFY, INCY);
    CHECK_LAUNCH();
}

void scal_ongpu(int N, float ALPHA, float *X, int INCX) {
    if (N <= 0) return;
    launch_kernel(scal_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, X, INCX);
    CHECK_LAUNCH();
}

void scal_add_ongpu(int N, float ALPHA, float BETA, float *X, int INCX) {
    if (N <= 0) return;
    launch_kernel(scal_add_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, BETA, X, INCX);
    CHECK_LAUNCH();
}

void fill_ongpu(int N, float ALPHA, float *X, int INCX) {
    if (N <= 0) return;
    launch_kernel(fill_kernel, blocks_for(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, X, INCX);
    CHECK_LAUNCH();
}

void const_ongpu(int N, float ALPHA, float *X, int INCX) {
    if (N <= 0) return;
    launch_kernel(const_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, X, INCX);
    CHECK_LAUNCH();
}

void mul_ongpu(int N, const float *X, int INCX, float *Y, int INCY) {
    if (N <= 0) return;
    launch_kernel(mul_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, X, INCX, Y, INCY);
    CHECK_LAUNCH();
}

void pow_ongpu(int N, float ALPHA, const float *X, int INCX, float *Y, int INCY) {
    if (N <= 0) return;
    launch_kernel(pow_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, X, INCX, Y, INCY);
    CHECK_LAUNCH();
}

void constrain_ongpu(int N, float ALPHA, float *X, int INCX) {
    if (N <= 0) return;
    launch_kernel(constrain_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, X, INCX);
    CHECK_LAUNCH();
}

void mult_add_into_gpu(int num, const float *a, const float *b, float *c) {
    if (num <= 0) return;
    launch_kernel(mult_add_into_kernel, cuda_grid_dims(num), BLOCK, 0, get_cuda_stream(), num, a, b, c);
    CHECK_LAUNCH();
}

void l2_gpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    if (n <= 0) return;
    launch_kernel(l2_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), n, pred, truth, delta, error);
    CHECK_LAUNCH();
}

void smooth_l1_gpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    if (n <= 0) return;
    launch_kernel(smooth_l1_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), n, pred, truth, delta, error);
    CHECK_LAUNCH();
}

void softmax_x_ent_gpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    if (n <= 0) return;
    launch_kernel(softmax_x_ent_kernel, cuda_grid_dims(n), BLOCK, 0, get_cuda_stream(), n, pred, truth, delta, error);
    CHECK_LAUNCH();
}

void weighted_sum_gpu(const float *a, const float *b, const float *s, int num, float *c) {
    if (num <= 0) return;
    launch_kernel(weighted_sum_kernel, cuda_grid_dims(num), BLOCK, 0, get_cuda_stream(), num, a, b, s, c);
    CHECK_LAUNCH();
}

void weighted_delta_gpu(const float *a, const float *b, const float *s, float *da, float *db, float *ds, int num,
                        const float *dc) {
    if (num <= 0) return;
    launch_kernel(weighted_delta_kernel, cuda_grid_dims(num), BLOCK, 0, get_cuda_stream(), num, a, b, s, da, db, ds,
                  dc);
    CHECK_LAUNCH();
}

void fix_nan_and_inf(float *input, std::size_t size) {
    if (size == 0) return;
    launch_kernel(fix_nan_and_inf_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), input, size);
    CHECK_LAUNCH();
}

// ---- Wrappers: GPU-only routines.

void simple_copy_ongpu(int size, const float *src, float *dst) {
    if (size <= 0) return;
    launch_kernel(simple_copy_kernel, blocks_plus_one(size), BLOCK, 0, get_cuda_stream(), size, src, dst);
    CHECK_LAUNCH();
}

void memcpy_ongpu(void *dst, const void *src, std::size_t size) {
    CHECK_CUDA(cudaMemcpyAsync(dst, src, size, cudaMemcpyDefault, get_cuda_stream()));
    CHECK_LAUNCH();
}

void supp_ongpu(int N, float ALPHA, float *X, int INCX) {
    if (N <= 0) return;
    launch_kernel(supp_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, ALPHA, X, INCX);
    CHECK_LAUNCH();
}

void mask_ongpu(int N, float *X, float mask_num, const float *mask) {
    if (N <= 0) return;
    launch_kernel(mask_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, X, mask_num, mask);
    CHECK_LAUNCH();
}

void mask_gpu_new_api(int N, float *X, float mask_num, const float *mask, float val) {
    if (N <= 0) return;
    launch_kernel(mask_kernel_new_api, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, X, mask_num, mask, val);
    CHECK_LAUNCH();
}

void constrain_min_max_ongpu(int N, float MIN, float MAX, float *X, int INCX) {
    if (N <= 0) return;
    launch_kernel(constrain_min_max_kernel, cuda_grid_dims(N), BLOCK, 0, get_cuda_stream(), N, MIN, MAX, X, INCX);
    CHECK_LAUNCH();
}

void mean_array_gpu(float *src, int size, float alpha, float *avg) {
    if (size <= 0) return;
    launch_kernel(mean_array_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), src, size, alpha, avg);
    CHECK_LAUNCH();
}

void reset_nan_and_inf(float *input, std::size_t size) {
    if (size == 0) return;
    launch_kernel(reset_nan_and_inf_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), input, size);
    CHECK_LAUNCH();
}

int is_nan_or_inf(const float *input, std::size_t size) {
    int *pinned_return = nullptr;
    CHECK_CUDA(cudaHostAlloc(&pinned_return, sizeof(int), cudaHostAllocMapped));
    *pinned_return = 0;
    if (size > 0) {
        launch_kernel(is_nan_or_inf_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), input, size,
                      pinned_return);
        CHECK_CUDA(cudaDeviceSynchronize());
    }
    int ret_val = *pinned_return;
    CHECK_CUDA(cudaFreeHost(pinned_return));
    return ret_val;
}

void compare_2_arrays_gpu(const float *one, const float *two, int size) {
    if (size <= 0) return;
    launch_kernel(compare_2_arrays_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), one, two, size);
    CHECK_LAUNCH();
    // Every message of the device has been printed once the device is idle.
    CHECK_CUDA(cudaDeviceSynchronize());
}

void add_3_arrays_activate(const float *a1, const float *a2, const float *a3, std::size_t size, ACTIVATION a,
                           float *dst) {
    require_fused_activation(a, true, __func__, "LOGISTIC and TANH");
    if (size == 0) return;
    launch_kernel(add_3_arrays_activate_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), a1, a2, a3, size, a,
                  dst);
    CHECK_LAUNCH();
}

void sum_of_mults_gpu(const float *a1, const float *a2, const float *b1, const float *b2, std::size_t size,
                      float *dst) {
    if (size == 0) return;
    launch_kernel(sum_of_mults_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), a1, a2, b1, b2, size, dst);
    CHECK_LAUNCH();
}

void activat_and_mult(const float *a1, const float *a2, std::size_t size, ACTIVATION a, float *dst) {
    require_fused_activation(a, false, __func__, "TANH");
    if (size == 0) return;
    launch_kernel(activate_and_mult_kernel, blocks_for(size), BLOCK, 0, get_cuda_stream(), a1, a2, size, a, dst);
    CHECK_LAUNCH();
}
