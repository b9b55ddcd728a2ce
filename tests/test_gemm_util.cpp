// The multiply tests' oracles and random data, whose loops walk whole matrices: defined here rather than in the
// header so that they are compiled optimised in every build (tests/CMakeLists.txt), as the convolution's are.
#include "test_gemm_util.h"
#include "test_random.h"

namespace qx_test {

std::vector<float> random_floats(std::size_t n, unsigned seed) { return qxtest::uniform_floats(n, seed, -2.0f, 2.0f); }

void oracle_gemm(int TA, int TB, int M, int N, int K, float ALPHA, const float *A, int lda, const float *B,
                 int ldb, float BETA, float *C, int ldc) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float &c = C[static_cast<std::size_t>(i) * ldc + j];
            // A BETA of 0 still multiplies, so a NaN or infinity already in C becomes NaN instead
            // of being cleared.
            if (BETA != 1) c *= BETA;
            float s = 0;
            for (int k = 0; k < K; ++k) {
                // ALPHA is multiplied into A's element first, since another grouping could round
                // differently. With lda 5, i = 1 and k = 2 this reads A[11] when transposed, A[7]
                // otherwise.
                const float a = ALPHA * (TA ? A[static_cast<std::size_t>(k) * lda + i] : A[static_cast<std::size_t>(i) * lda + k]);
                const float b = TB ? B[static_cast<std::size_t>(j) * ldb + k] : B[static_cast<std::size_t>(k) * ldb + j];
                const float p = a * b;
                // The two orders round differently: with c at 1e8 and two products of 4, adding
                // each leaves 1e8, while summing first gives 1e8 + 8.
                if (TB)
                    s += p;
                else
                    c += p;
            }
            if (TB) c += s;
        }
}

void fused_oracle(int M, int N, int K, const float *A, int lda, const float *B, int ldb, float *C, int ldc,
                  bool accumulate, const FusedEpilogue *ep, bool fused) {
    const FusedEpilogue none;
    const FusedEpilogue &e = ep ? *ep : none;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float &c = C[static_cast<std::size_t>(i) * ldc + j];
            // Without accumulate, C's old value is never read, so stale contents cannot reach the
            // result.
            float acc = accumulate ? c : 0.0f;
            for (int k = 0; k < K; ++k) {
                const float a = A[static_cast<std::size_t>(i) * lda + k], b = B[static_cast<std::size_t>(k) * ldb + j];
                acc = fused ? std::fma(a, b, acc) : acc + a * b;
            }
            // Scale and bias are indexed by row and also act on an accumulated starting value: 3
            // with scale 2 and bias 1 gives 7.
            if (e.scale) acc = acc * e.scale[i];
            if (e.bias) acc = acc + e.bias[i];
            // The maximum picks the slope by sign: -2 gives -0.2, 2 stays 2.
            if (e.activation == FusedActivation::kLeaky) acc = std::max(acc, acc * .1f);
            if (e.activation == FusedActivation::kRelu) acc = std::max(acc, 0.0f);
            c = acc;
        }
}

}  // namespace qx_test
