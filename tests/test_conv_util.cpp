// The convolution tests' oracles and checks whose loops walk whole layers (sums in double, chains written out,
// element-by-element comparisons): defined here rather than in the header so that they are compiled optimised in
// every build (tests/CMakeLists.txt). Under the sanitizers the tests' own code is otherwise unoptimised, and these
// loops, inlined into each test file at -O0, took most of the sanitizer run's time.
#include "test_conv_util.h"
#include "test_random.h"

namespace convtest {

// Reference results are worked out here tap by tap, straight from the index arithmetic, for
// comparison with what the kernels produce. The float chain follows one fixed order of operations,
// so its rounding can be matched, while the double versions serve comparisons with a tolerance.
// Gradient references pair each sum with the sum of its terms' absolute values, and
// near_double_sums scales its bound by that magnitude. same_values instead asks for equality, for
// results that must not depend on the thread count.
std::vector<float> random_vector(size_t n, unsigned seed, float lo, float hi) {
    return qxtest::uniform_floats(n, seed, lo, hi);
}

// Each output is one chain over K = channels x size x size taps, in channel, row, column order.
// Every step rounds to float, so reordering the taps could change the last bits. With fused set, a
// step rounds once through fmaf; otherwise it is written as a product and a sum.
std::vector<float> direct_fma_chain(const DirectConvShape &s, const std::vector<float> &w,
                                    const std::vector<float> &x, const FusedEpilogue &ep, bool fused) {
    std::vector<float> out((size_t)s.filters * s.out_h * s.out_w);
    const int K = s.channels * s.size * s.size;
    for (int f = 0; f < s.filters; ++f)
        for (int oy = 0; oy < s.out_h; ++oy)
            for (int ox = 0; ox < s.out_w; ++ox) {
                float acc = 0.f;
                for (int k = 0; k < K; ++k) {
                    // Splits the flat tap index: with size 3, k = 14 is channel 1, row 1, column
                    // 2.
                    const int c = k / (s.size * s.size), ky = k / s.size % s.size, kx = k % s.size;
                    const int iy = oy * s.stride + ky - s.pad, ix = ox * s.stride + kx - s.pad;
                    const bool inside = iy >= 0 && iy < s.height && ix >= 0 && ix < s.width;
                    const float a = w[(size_t)f * K + k];
                    // A tap in the padding still takes its step with a zero input rather than
                    // being skipped, so an infinite or NaN weight there would show up in the
                    // result.
                    const float v = inside ? x[((size_t)c * s.height + iy) * s.width + ix] : 0.f;
                    acc = fused ? std::fmaf(a, v, acc) : a * v + acc;
                }
                // The order is scale, bias, activation; a null scale or bias leaves its step out.
                if (ep.scale) acc *= ep.scale[f];
                if (ep.bias) acc += ep.bias[f];
                // The larger of the two is the leaky slope without a branch: 2 stays 2, and -2
                // becomes -0.2.
                if (ep.activation == FusedActivation::kLeaky) acc = std::max(acc, acc * .1f);
                if (ep.activation == FusedActivation::kRelu) acc = std::max(acc, 0.f);
                if (ep.activation == FusedActivation::kCustom) twice_plus_one(&acc, 1, nullptr);
                out[((size_t)f * s.out_h + oy) * s.out_w + ox] = acc;
            }
    return out;
}

// Padding taps are skipped, which equals adding zero for finite weights. c and n must be multiples
// of groups, with n at least groups, or the divisions below lose channels or divide by zero.
std::vector<double> direct_convolution_in_double(const ConvShape &s, const float *in, const float *weights) {
    const int oh = direct_out(s.h, s.pad, s.size, s.dilation, s.stride_y);
    const int ow = direct_out(s.w, s.pad, s.size, s.dilation, s.stride_x);
    const int cg = s.c / s.groups, ng = s.n / s.groups;
    std::vector<double> out((size_t)s.batch * s.n * oh * ow, 0.);
    for (int b = 0; b < s.batch; ++b)
        for (int f = 0; f < s.n; ++f) {
            // With n = 4, c = 6 and 2 groups, filter 3 falls in group 1 and reads input channels 3
            // to 5.
            const int g = f / ng;
            for (int y = 0; y < oh; ++y)
                for (int x = 0; x < ow; ++x) {
                    double sum = 0;
                    for (int ci = 0; ci < cg; ++ci)
                        for (int ky = 0; ky < s.size; ++ky)
                            for (int kx = 0; kx < s.size; ++kx) {
                                // The pad is taken in input pixels and is not multiplied by the
                                // dilation: with pad 1 and dilation 2, output row 0 reads rows -1,
                                // 1 and 3 for size 3.
                                const int iy = y * s.stride_y - s.pad + ky * s.dilation;
                                const int ix = x * s.stride_x - s.pad + kx * s.dilation;
                                if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w) continue;
                                const float v = in[(((size_t)b * s.c + g * cg + ci) * s.h + iy) * s.w + ix];
                                const float wt = weights[(((size_t)f * cg + ci) * s.size + ky) * s.size + kx];
                                sum += (double)v * wt;
                            }
                    out[(((size_t)b * s.n + f) * oh + y) * ow + x] = sum;
                }
        }
    return out;
}

// Each sum is rounded to float once, at the end, instead of after each term.
std::vector<float> direct_convolution(const ConvShape &s, const float *in, const float *weights) {
    const std::vector<double> sums = direct_convolution_in_double(s, in, weights);
    return std::vector<float>(sums.begin(), sums.end());
}

// Returns the input gradient's entries first, prev.size() of them, then the l.nweights weight
// entries. Each delta is pushed back through every tap that reached it, feeding both gradients in
// the same pass.
std::vector<SumInDouble> conv_gradients_in_double(const layer &l, const std::vector<float> &x,
                                                  const float *delta, const std::vector<float> &prev,
                                                  bool store, const float *weights) {
    const int cg = l.c / l.groups, ng = l.n / l.groups, taps = l.size * l.size;
    // Sums and magnitudes in arrays of their own, filled row after row (the inner loop runs along an output row).
    std::vector<double> in(prev.size(), 0.), in_mag(prev.size(), 0.), w(l.nweights, 0.), w_mag(l.nweights, 0.);
    // With store set, the input gradient starts from zero and prev gives just its size; otherwise
    // prev is the starting value and counts towards the magnitude. A null weights pointer likewise
    // starts the weight gradient at zero.
    for (size_t i = 0; !store && i < prev.size(); ++i) in_mag[i] = std::fabs(in[i] = prev[i]);
    for (size_t i = 0; weights && i < w.size(); ++i) w_mag[i] = std::fabs(w[i] = weights[i]);
    for (int b = 0; b < l.batch; ++b)
        for (int f = 0; f < l.n; ++f)
            for (int t = 0; t < cg * taps; ++t) {
                const int ci = t / taps, ky = t % taps / l.size, kx = t % l.size;
                const size_t wi = (size_t)f * cg * taps + t;
                const double wv = l.weights[wi];
                const int dx = (kx - l.pad) * l.dilation;  // the layer pads by pad * dilation
                // Narrows [ox0, ox1) to the output columns whose tap lands inside the input row,
                // so the inner loop needs no test. With w = 5, stride 2 and out_w = 3, dx = -1
                // leaves columns 1 and 2, and dx = 1 leaves 0 and 1.
                int ox0 = 0, ox1 = l.out_w;
                while (ox0 < ox1 && ox0 * l.stride_x + dx < 0) ++ox0;
                while (ox1 > ox0 && (ox1 - 1) * l.stride_x + dx >= l.w) --ox1;
                for (int oy = 0; oy < l.out_h; ++oy) {
                    const int y = oy * l.stride_y + (ky - l.pad) * l.dilation;
                    if (y < 0 || y >= l.h) continue;
                    const float *d = delta + (((size_t)b * l.n + f) * l.out_h + oy) * l.out_w;
                    // dx may be negative, so this unsigned value can wrap below zero at the very
                    // start of the input; adding ox * stride_x for a column in the range brings it
                    // back to a valid index.
                    const size_t row = (((size_t)b * l.c + f / ng * cg + ci) * l.h + y) * l.w + dx;
                    double ws = 0, wm = 0;
                    for (int ox = ox0; ox < ox1; ++ox) {
                        const size_t at = row + (size_t)ox * l.stride_x;
                        const double wd = d[ox] * wv, xd = (double)d[ox] * x[at];
                        in[at] += wd;
                        in_mag[at] += std::fabs(wd);
                        ws += xd;
                        wm += std::fabs(xd);
                    }
                    w[wi] += ws;
                    w_mag[wi] += wm;
                }
            }
    // Callers find weight entry i at position in.size() + i.
    std::vector<SumInDouble> out(in.size() + w.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = {in[i], in_mag[i]};
    for (size_t i = 0; i < w.size(); ++i) out[in.size() + i] = {w[i], w_mag[i]};
    return out;
}

::testing::AssertionResult near_double_sums(const float *got, const std::vector<SumInDouble> &want,
                                            double relative, double floor) {
    // The bound follows the magnitude because cancelling terms keep their rounding error: 1000 -
    // 1000 sums to 0 but has magnitude 2000, so a relative bound of 1e-6 allows 0.002. The negated
    // comparison makes a NaN fail. got must hold at least want.size() values.
    for (size_t i = 0; i < want.size(); ++i)
        if (!(std::fabs(got[i] - want[i].sum) <= relative * want[i].magnitude + floor))
            return ::testing::AssertionFailure() << got[i] << " at " << i << " instead of " << want[i].sum
                                                 << " (magnitude " << want[i].magnitude << ")";
    return ::testing::AssertionSuccess();
}

std::vector<SumInDouble> weight_gradient_in_double(const layer &l, const std::vector<float> &x,
                                                   const std::vector<float> &delta,
                                                   const std::vector<float> &start) {
    const int taps = l.size * l.size, k = l.c * taps;
    std::vector<SumInDouble> out((size_t)l.n * k);
    for (int f = 0; f < l.n; ++f)
        for (int t = 0; t < k; ++t) {
            const int ch = t / taps, ky = t / l.size % l.size, kx = t % l.size;
            SumInDouble &s = out[(size_t)f * k + t];
            // The gradient accumulates on top of start, whose size must cover n x k entries; its
            // absolute value joins the magnitude.
            s.sum = start[(size_t)f * k + t];
            s.magnitude = std::fabs(s.sum);
            for (int b = 0; b < l.batch; ++b)
                for (int oy = 0; oy < l.out_h; ++oy)
                    for (int ox = 0; ox < l.out_w; ++ox) {
                        const int y = oy * l.stride + ky - l.pad, xx = ox * l.stride + kx - l.pad;
                        if (y < 0 || y >= l.h || xx < 0 || xx >= l.w) continue;
                        const double term = (double)delta[(((size_t)b * l.n + f) * l.out_h + oy) * l.out_w + ox] *
                                            x[(((size_t)b * l.c + ch) * l.h + y) * l.w + xx];
                        s.sum += term;
                        s.magnitude += std::fabs(term);
                    }
        }
    return out;
}

::testing::AssertionResult same_values(const std::vector<float> &got, const std::vector<float> &want,
                                       int threads) {
    // Sizes are compared first, so the loop below can index both vectors by got's length.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "on " << threads << " threads: " << got.size() << " values, not "
                                             << want.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (!(got[i] == want[i]))
            return ::testing::AssertionFailure() << "on " << threads << " threads: " << got[i] << " at " << i
                                                 << " instead of " << want[i];
    return ::testing::AssertionSuccess();
}

}  // namespace convtest
