// Plain CPU vector math. Every loop keeps its documented order and precision: the GPU twins are checked
// against these bit for bit.
#include "math/blas.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lanes.h"
#include "core/random.h"
#include "core/utils.h"

// Runs element-wise updates, channel statistics, losses, softmax and layout changes over float
// arrays the caller owns. Most routines are plain loops whose visiting order fixes how sums round,
// so reordering one can change its low bits. The threaded passes split the work so that each value
// has a single writer, which keeps their results independent of the thread count. Reorg, flatten
// and upsample use one index mapping for both directions and let a flag choose which side is read.
// Losses overwrite their outputs, while bias and mixing gradients are added to what is already
// there.
void axpy_cpu(int n, float alpha, const float *x, int incx, float *y, int incy) {
    for (int i = 0; i < n; ++i) y[i * incy] += alpha * x[i * incx];
}

void copy_cpu(int n, const float *x, int incx, float *y, int incy) {
    for (int i = 0; i < n; ++i) y[i * incy] = x[i * incx];
}

void scal_cpu(int n, float alpha, float *x, int incx) {
    for (int i = 0; i < n; ++i) x[i * incx] *= alpha;
}

namespace {

// The workers deal out items one at a time through a shared counter: an element-wise pass hands them runs of
// kElementChunk values, not single values, or the counter would cost far more than the arithmetic.
constexpr long kElementChunk = 1L << 14;

// Runs f(i) for each i below n, in runs that may land on different threads, so f may only write
// data belonging to element i.
template <class F>
void for_each_element(long n, F f) {
    // Rounds up so the last, shorter run is counted: n = 20000 gives 2 runs, the second covering
    // 16384 to 19999. n = 0 gives none.
    const long chunks = (n + kElementChunk - 1) / kElementChunk;
    for_each_index(chunks, worth_threads(n), [=](long c) {
        const long end = std::min(n, (c + 1) * kElementChunk);
        for (long i = c * kElementChunk; i < end; ++i) f(i);
    });
}

}  // namespace

// Each parameter in one visit, with the arithmetic of the separate axpy and scal passes; values spread over the
// threads, which changes nothing since every value is its own.
void momentum_step_cpu(int n, float rate, float momentum, float *updates, float *params) {
    for_each_element(n, [=](long i) {
        // The parameter moves by the update before momentum shrinks it: update 2, rate 0.1 and
        // momentum 0.9 add 0.2 and leave 1.8 for the next step.
        params[i] += rate * updates[i];
        updates[i] *= momentum;
    });
}

void decayed_momentum_step_cpu(int n, float decay, float rate, float momentum, float *updates, float *params) {
    const float minus_decay = -decay;
    for_each_element(n, [=](long i) {
        // The decay must read the parameter before the next line changes it.
        updates[i] += minus_decay * params[i];
        params[i] += rate * updates[i];
        updates[i] *= momentum;
    });
}

void scal_add_cpu(int n, float alpha, float beta, float *x, int incx) {
    for (int i = 0; i < n; ++i) x[i * incx] = x[i * incx] * alpha + beta;
}

void fill_cpu(int n, float alpha, float *x, int incx) {
    if (incx == 1 && alpha == 0) {
        // A negative n would become a huge size_t, hence the guard; the loop in const_cpu simply
        // does not run for one.
        if (n > 0) std::memset(x, 0, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    const_cpu(n, alpha, x, incx);
}

void const_cpu(int n, float alpha, float *x, int incx) {
    for (int i = 0; i < n; ++i) x[i * incx] = alpha;
}

void mul_cpu(int n, const float *x, int incx, float *y, int incy) {
    for (int i = 0; i < n; ++i) y[i * incy] *= x[i * incx];
}

// Works in double and rounds once to float. A negative base with a fractional alpha gives NaN.
void pow_cpu(int n, float alpha, const float *x, int incx, float *y, int incy) {
    for (int i = 0; i < n; ++i)
        y[i * incy] = static_cast<float>(std::pow(static_cast<double>(x[i * incx]), static_cast<double>(alpha)));
}

// Accumulates in a single float from the first element to the last; splitting the sum would change
// its rounding.
float dot_cpu(int n, const float *x, int incx, const float *y, int incy) {
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += x[i * incx] * y[i * incy];
    return sum;
}

// alpha must not be negative, or every element becomes alpha. fmax prefers a number to NaN, so a
// NaN element comes out as -alpha.
void constrain_cpu(int n, float alpha, float *x) {
    for (int i = 0; i < n; ++i) x[i] = std::fmin(alpha, std::fmax(-alpha, x[i]));
}

void mult_add_into_cpu(int n, const float *x, const float *y, float *z) {
    for (int i = 0; i < n; ++i) z[i] += x[i] * y[i];
}

void fix_nan_and_inf_cpu(float *x, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) x[i] = 1.0f / static_cast<float>(i + 1);
}

// Averages each filter over all positions of all batch items: batch 2 with 4 positions divides by
// 8.
void mean_cpu(const float *x, int batch, int filters, int spatial, float *mean) {
    float scale = static_cast<float>(1.0 / (batch * spatial));
    for (int f = 0; f < filters; ++f) {
        mean[f] = 0;
        for (int b = 0; b < batch; ++b)
            for (int s = 0; s < spatial; ++s) mean[f] += x[s + spatial * (f + filters * b)];
        mean[f] *= scale;
    }
}

// Needs the means of the same data, as mean_cpu writes them, and divides by the sample count minus
// one.
void variance_cpu(const float *x, const float *mean, int batch, int filters, int spatial, float *variance) {
    // One sample gives 1/0 = infinity here and 0 * infinity = NaN below: the unbiased estimate is undefined.
    float scale = static_cast<float>(1.0 / (batch * spatial - 1));
    for (int f = 0; f < filters; ++f) {
        variance[f] = 0;
        for (int b = 0; b < batch; ++b)
            for (int s = 0; s < spatial; ++s) {
                // The difference is taken in float and then widened; squaring and adding happen in
                // double, and the sum is rounded back to float at every step.
                double d = x[s + spatial * (f + filters * b)] - mean[f];
                variance[f] = static_cast<float>(variance[f] + d * d);
            }
        variance[f] *= scale;
    }
}

// Overwrites x, so mean and variance must be computed beforehand. The small constant under the
// root keeps a channel of zero variance from dividing by zero.
void normalize_cpu(float *x, const float *mean, const float *variance, int batch, int filters, int spatial) {
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < filters; ++f)
            for (int s = 0; s < spatial; ++s) {
                int index = s + spatial * (f + filters * b);
                x[index] = (x[index] - mean[f]) / std::sqrt(variance[f] + 0.00001f);
            }
}

// apply(plane value, channel value) over every plane of the batch. The per-channel value is held in a local: read
// through the pointer, it could alias the plane and the loop would not vectorize.
template <typename Apply>
static void per_channel(float *output, const float *values, int batch, int n, int size, Apply apply) {
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < n; ++f) {
            // The cast comes first so that the plane offset is computed in size_t and a large
            // batch does not overflow int.
            float *o = output + ((size_t)b * n + f) * size;
            const float value = values[f];
            for (int i = 0; i < size; ++i) apply(o[i], value);
        }
}

void add_bias(float *output, const float *biases, int batch, int n, int size) {
    per_channel(output, biases, batch, n, size, [](float &o, float bias) { o += bias; });
}

void scale_bias(float *output, const float *scales, int batch, int n, int size) {
    per_channel(output, scales, batch, n, size, [](float &o, float scale) { o *= scale; });
}

// A bias is added to every value of its plane, so its gradient is the sum of that plane's deltas,
// gathered over the batch. The caller clears bias_updates when a fresh total is wanted.
void backward_bias(float *bias_updates, const float *delta, int batch, int n, int size) {
    for (int b = 0; b < batch; ++b)
        for (int f = 0; f < n; ++f) bias_updates[f] += array_sum(delta + ((size_t)b * n + f) * size, size);
}

// delta is the direction that lowers the error, not its derivative, which for d * d with respect
// to pred would be -2d.
void l2_cpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    for (int i = 0; i < n; ++i) {
        float d = truth[i] - pred[i];
        error[i] = d * d;
        delta[i] = d;
    }
}

void l1_cpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    for (int i = 0; i < n; ++i) {
        float d = truth[i] - pred[i];
        error[i] = std::fabs(d);
        // Only the sign is kept, and a difference of exactly 0 takes the -1 branch.
        delta[i] = d > 0 ? 1.0f : -1.0f;
    }
}

// Quadratic near zero and linear beyond, with both branches giving error 1 at |d| = 1. For
// example, d = 0.5 gives error 0.25 and delta 0.5, while d = -3 gives 5 and -1.
void smooth_l1_cpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    for (int i = 0; i < n; ++i) {
        float d = truth[i] - pred[i];
        float abs_d = std::fabs(d);
        if (abs_d < 1) {
            error[i] = d * d;
            delta[i] = d;
        } else {
            error[i] = 2 * abs_d - 1;
            delta[i] = d > 0 ? 1.0f : -1.0f;
        }
    }
}

// pred must lie strictly between 0 and 1 for both logarithms to stay finite. delta is the descent
// direction for the input of the logistic that produced pred, which is why no p * (1 - p) appears.
void logistic_x_ent_cpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    for (int i = 0; i < n; ++i) {
        float t = truth[i], p = pred[i];
        error[i] = -t * std::log(p) - (1 - t) * std::log(1 - p);
        delta[i] = t - p;
    }
}

void softmax_x_ent_cpu(int n, const float *pred, const float *truth, float *delta, float *error) {
    for (int i = 0; i < n; ++i) {
        float t = truth[i], p = pred[i];
        // A zero truth skips the logarithm, so pred = 0 there costs nothing. Any other truth acts
        // as a switch and does not scale the error.
        error[i] = t ? -std::log(p) : 0;
        delta[i] = t - p;
    }
}

// temp must be positive. Subtracting the largest input makes the top exponent 0, so no exponential
// overflows and the sum is at least about 1. Inputs 1 and 3 at temp 2 give exponents -1 and 0,
// then outputs of about 0.27 and 0.73.
void softmax(const float *input, int n, float temp, float *output, int stride) {
    float largest = -FLT_MAX;
    for (int i = 0; i < n; ++i)
        if (input[i * stride] > largest) largest = input[i * stride];
    float sum = 0;
    for (int i = 0; i < n; ++i) {
        float d = input[i * stride] / temp - largest / temp;
        float e = static_cast<float>(std::exp(static_cast<double>(d)));
        // Writing in place works because the largest value was found in an earlier pass and this
        // element has already been read.
        output[i * stride] = e;
        sum += e;
    }
    for (int i = 0; i < n; ++i) output[i * stride] /= sum;
}

// Input and output share the same offsets. To normalize across channels at each cell of a planar
// map, n is the channel count, groups and stride are w * h, and group_offset is 1.
void softmax_cpu(const float *input, int n, int batch, int batch_offset, int groups, int group_offset, int stride,
                 float temp, float *output) {
    for (int b = 0; b < batch; ++b)
        for (int g = 0; g < groups; ++g) {
            int offset = b * batch_offset + g * group_offset;
            softmax(input + offset, n, temp, output + offset, stride);
        }
}

void reorg_cpu(const float *x, int w, int h, int c, int batch, int stride, int forward, float *out) {
    // Otherwise the output channel count rounds down and the permutation writes outside out (or divides by 0).
    if (stride <= 0 || c % (stride * stride) != 0) {
        char message[128];
        std::snprintf(message, sizeof message, "reorg_cpu: channels %d are not a multiple of stride*stride (stride %d)",
                      c, stride);
        QX_FATAL(message);
    }
    // w, h and c describe the side with more channels in both directions. Forward spreads stride *
    // stride of its channels over a block of a wider, higher map; otherwise x is that larger map
    // and is gathered back.
    int out_c = c / (stride * stride);
    for (int b = 0; b < batch; ++b)
        for (int k = 0; k < c; ++k)
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i) {
                    int in_index = i + w * (j + h * (k + c * b));
                    // Channel k picks the output channel by remainder and the place within the
                    // block by quotient: with c = 8 and stride 2, k = 5 goes to channel 1, block
                    // cell 2, which is column 0 of row 1.
                    int c2 = k % out_c;
                    int offset = k / out_c;
                    int w2 = i * stride + offset % stride;
                    int h2 = j * stride + offset / stride;
                    int out_index = w2 + w * stride * (h2 + h * stride * (c2 + out_c * b));
                    if (forward)
                        out[out_index] = x[in_index];
                    else
                        out[in_index] = x[out_index];
                }
}

void transpose_matrix(float *a, int rows, int cols) {
    size_t count = static_cast<size_t>(rows) * cols;
    // Writing straight into a would destroy elements not yet moved, so the result is built aside.
    // A 2 x 3 matrix 0 1 2 3 4 5 becomes 0 3 1 4 2 5.
    float *transposed = xcalloc_t(float, count);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            transposed[i + static_cast<size_t>(rows) * j] = a[static_cast<size_t>(i) * cols + j];
    std::memcpy(a, transposed, count * sizeof(float));
    std::free(transposed);
}

void flatten(float *x, int size, int layers, int batch, int forward) {
    size_t total = static_cast<size_t>(size) * layers * batch;
    // calloc may return null for zero bytes, which looks like a failed allocation, so empty input
    // leaves first.
    if (total == 0) return;
    float *scratch = static_cast<float *>(calloc_or_exit(total, sizeof(float), QX_FILE, "flatten", __LINE__));
    for (int b = 0; b < batch; ++b)
        for (int c = 0; c < layers; ++c)
            for (int i = 0; i < size; ++i) {
                // i1 counts layer by layer, i2 keeps the layers of one position together: with
                // size 3 and 2 layers, position 0 of layer 1 is i1 = 3 and i2 = 1.
                int i1 = b * layers * size + c * size + i;
                int i2 = b * layers * size + i * layers + c;
                if (forward)
                    scratch[i2] = x[i1];
                else
                    scratch[i1] = x[i2];
            }
    std::memcpy(x, scratch, total * sizeof(float));
    std::free(scratch);
}

void upsample_cpu(float *in, int w, int h, int c, int batch, int stride, int forward, float scale, float *out) {
    for (int b = 0; b < batch; ++b)
        for (int k = 0; k < c; ++k)
            for (int j = 0; j < h * stride; ++j)
                for (int i = 0; i < w * stride; ++i) {
                    int in_index = b * w * h * c + k * w * h + (j / stride) * w + i / stride;
                    int out_index = b * w * h * c * stride * stride + k * w * h * stride * stride + j * w * stride + i;
                    // stride * stride output cells share one input cell, so backward adds them up,
                    // and in must hold zeros or a gradient to extend.
                    if (forward)
                        out[out_index] = scale * in[in_index];
                    else
                        in[in_index] += scale * out[out_index];
                }
}

void shortcut_cpu(int batch, int w1, int h1, int c1, const float *add, int w2, int h2, int c2, float *out) {
    // Integer division leaves one ratio at 0 when the widths differ, and it is raised to 1 below:
    // w1 = 8 and w2 = 4 give stride 2 and sample 0, then 1. No width or height may be zero.
    int stride = w1 / w2;
    int sample = w2 / w1;
    if (!(stride == h1 / h2)) QX_FATAL("stride == h1/h2");
    if (!(sample == h2 / h1)) QX_FATAL("sample == h2/h1");
    if (stride < 1) stride = 1;
    if (sample < 1) sample = 1;
    int minw = w1 < w2 ? w1 : w2;
    int minh = h1 < h2 ? h1 : h2;
    // Channels beyond the smaller count are ignored in add and left unchanged in out.
    int minc = c1 < c2 ? c1 : c2;
    for (int b = 0; b < batch; ++b)
        for (int k = 0; k < minc; ++k)
            for (int j = 0; j < minh; ++j)
                for (int i = 0; i < minw; ++i) {
                    // Only one factor exceeds 1 along the width: for w1 = 4 and w2 = 8, columns 0,
                    // 2, 4 and 6 of out receive columns 0 to 3 of add.
                    int out_index = i * sample + w2 * (j * sample + h2 * (k + c2 * b));
                    int add_index = i * stride + w1 * (j * stride + h1 * (k + c1 * b));
                    out[out_index] += add[add_index];
                }
}

void weighted_sum_cpu(const float *a, const float *b, const float *s, int n, float *c) {
    for (int i = 0; i < n; ++i) c[i] = s[i] * a[i] + (1 - s[i]) * (b ? b[i] : 0);
}

void weighted_delta_cpu(const float *a, const float *b, const float *s, float *da, float *db, float *ds, int n,
                        const float *dc) {
    for (int i = 0; i < n; ++i) {
        if (da) da[i] += dc[i] * s[i];
        if (db) db[i] += dc[i] * (1 - s[i]);
        // The derivative of s*a + (1 - s)*b with respect to s is a - b. Unlike da and db, ds is
        // required.
        ds[i] += dc[i] * (a[i] - (b ? b[i] : 0));
    }
}

// Each output row is nx values of x followed by ny of y, so out must hold rows * (nx + ny) floats
// and overlap neither input.
void interleave_cpu(int nx, const float *x, int ny, const float *y, int rows, float *out) {
    int index = 0;
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < nx; ++j) out[index++] = x[r * nx + j];
        for (int j = 0; j < ny; ++j) out[index++] = y[r * ny + j];
    }
}

void deinterleave_add_cpu(int nx, float *x, int ny, float *y, int rows, const float *out) {
    int index = 0;
    for (int r = 0; r < rows; ++r) {
        // index advances even when x is null, so the values meant for y are still read from the
        // right place.
        for (int j = 0; j < nx; ++j, ++index)
            if (x) x[r * nx + j] += out[index];
        for (int j = 0; j < ny; ++j, ++index)
            if (y) y[r * ny + j] += out[index];
    }
}

void get_embedding(const float *src, int w, int h, int c, int embedding_size, int cur_w, int cur_h, int cur_n,
                   int cur_b, float *dst) {
    // The values of one embedding lie a whole plane (h * w) apart, and each cur_n owns
    // embedding_size consecutive planes.
    for (int i = 0; i < embedding_size; ++i)
        dst[i] = src[cur_b * (c * h * w) + cur_n * (embedding_size * h * w) + i * h * w + cur_h * w + cur_w];
}

float cosine_similarity(const float *a, const float *b, int n) {
    float ab = 0, aa = 0, bb = 0;
    for (int i = 0; i < n; ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // Separate roots keep the product in range: sums of 1e30 each would overflow a float if
    // multiplied first.
    float lengths = std::sqrt(aa) * std::sqrt(bb);
    // A zero vector gives 0 instead of 0/0, and a NaN length fails the comparison and also gives
    // 0.
    return lengths > 0 ? ab / lengths : 0;
}

float vector_length(const float *a, int n) { return array_magnitude(a, n); }

// NaN fails the comparison and becomes 0.
float relu_scalar(float v) { return v > 0 ? v : 0; }

// ---- threaded passes the layers call (the routines above stay the single-thread references) ----

void backward_bias_threaded(float *bias_updates, const float *delta, int batch, int n, int size) {
    // Split by channel, not by batch item, so each bias_updates[f] has one writer and adds its
    // planes in the same order as backward_bias, giving the same bits.
    for_each_index(n, worth_threads((long)batch * n * size), [=](long f) {
        for (int b = 0; b < batch; ++b) bias_updates[f] += array_sum(delta + ((size_t)b * n + f) * size, size);
    });
}

void clear_threaded(long n, float *x) {
    constexpr long kChunk = 1L << 14;
    const long chunks = (n + kChunk - 1) / kChunk;
    // The last run clears only what remains: for n = 20000 the second covers 3616 floats. All-zero
    // bytes are +0.0.
    for_each_index(chunks, worth_threads(n), [=](long c) {
        std::memset(x + c * kChunk, 0, sizeof(float) * std::min(kChunk, n - c * kChunk));
    });
}

void add_into_threaded(long n, const float *x, float *y) {
    // x and y may be the same array, which doubles it, but ranges shifted against each other would
    // let one thread read what another writes.
    for_each_element(n, [=](long i) { y[i] += x[i]; });
}
