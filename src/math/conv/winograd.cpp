// Winograd F(2x2, 3x3): filter transform G g G^T, input transform B^T d B, 16 fused multiplies, output
// transform A^T m A with the epilogue. Planes are stored [xi][rows][columns], xi = 4 * row + column of the 4x4
// transformed block.
#include "math/conv/winograd.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/parallel.h"

namespace {

// Turns filters and input into 16 planes each, multiplies them plane by plane and folds the
// products back into output pixels. Control runs through winograd_f2_convolve: it fills u_planes
// from the filters and v_planes from the input, gemm_fused combines them into m_planes, and the
// last loop reads those. Each stage reads what the earlier ones wrote, so their order is fixed.
// The three buffers belong to the calling thread and keep their storage between calls.
thread_local std::vector<float> u_planes, v_planes, m_planes;

// G g G^T of one 3x3 filter into 16 values: rows of G are (1, 0, 0), (1/2, 1/2, 1/2), (1/2, -1/2, 1/2), (0, 0, 1).
void filter_transform(const float *g, float *u) {
    // Columns first, then rows. A filter of nine ones gives t rows of 1, 1.5, 0.5 and 1, hence
    // u[5] = 0.5 * 4.5 = 2.25.
    float t[4][3];
    for (int c = 0; c < 3; ++c) {
        const float g0 = g[c], g1 = g[3 + c], g2 = g[6 + c];
        t[0][c] = g0;
        t[1][c] = 0.5f * (g0 + g1 + g2);
        t[2][c] = 0.5f * (g0 - g1 + g2);
        t[3][c] = g2;
    }
    for (int r = 0; r < 4; ++r) {
        const float g0 = t[r][0], g1 = t[r][1], g2 = t[r][2];
        u[4 * r + 0] = g0;
        u[4 * r + 1] = 0.5f * (g0 + g1 + g2);
        u[4 * r + 2] = 0.5f * (g0 - g1 + g2);
        u[4 * r + 3] = g2;
    }
}

// B^T d B of one 4x4 input block: rows of B^T are (1, 0, -1, 0), (0, 1, 1, 0), (0, -1, 1, 0), (0, 1, 0, -1).
void input_transform(const float d[4][4], float *v) {
    // A block of ones cancels in every difference: only t[1] is non-zero (2), leaving v[5] = 4 and
    // zeros elsewhere.
    float t[4][4];
    for (int c = 0; c < 4; ++c) {
        t[0][c] = d[0][c] - d[2][c];
        t[1][c] = d[1][c] + d[2][c];
        t[2][c] = d[2][c] - d[1][c];
        t[3][c] = d[1][c] - d[3][c];
    }
    for (int r = 0; r < 4; ++r) {
        v[4 * r + 0] = t[r][0] - t[r][2];
        v[4 * r + 1] = t[r][1] + t[r][2];
        v[4 * r + 2] = t[r][2] - t[r][1];
        v[4 * r + 3] = t[r][1] - t[r][3];
    }
}

// A^T m A of one 4x4 product block into 2x2: rows of A^T are (1, 1, 1, 0), (0, 1, -1, -1).
void output_transform(const float m[16], float y[2][2]) {
    // Continuing the example of ones, m[5] = 2.25 * 4 = 9 is the only product, and all four
    // outputs become 9, the sum of the nine taps.
    float t[2][4];
    for (int c = 0; c < 4; ++c) {
        t[0][c] = m[c] + m[4 + c] + m[8 + c];
        t[1][c] = m[4 + c] - m[8 + c] - m[12 + c];
    }
    for (int r = 0; r < 2; ++r) {
        y[r][0] = t[r][0] + t[r][1] + t[r][2];
        y[r][1] = t[r][1] - t[r][2] - t[r][3];
    }
}

// A kCustom activation passes through here with scale and bias applied; it needs whole rows and
// runs later.
float finish(float x, const FusedEpilogue *ep, float scale, float bias) {
    if (!ep) return x;
    if (ep->scale) x = x * scale;
    if (ep->bias) x = x + bias;
    if (ep->activation == FusedActivation::kLeaky) x = std::max(x, x * .1f);
    else if (ep->activation == FusedActivation::kRelu) x = std::max(x, 0.0f);
    return x;
}

}  // namespace

bool winograd_f2_pays(int M, int C, int H, int W) { return M >= 32 && C >= 32 && H >= 8 && W >= 8; }

void winograd_f2_convolve(const float *weights, int M, int C, int H, int W, const float *in, float *out,
                          const FusedEpilogue *ep) {
    // Rounding up covers odd sizes: H = 5 gives three tile rows, the last producing rows 4 and 5,
    // of which row 5 is discarded on writing.
    const int th = (H + 1) / 2, tw = (W + 1) / 2, tiles = th * tw;
    const std::size_t mc = static_cast<std::size_t>(M) * C, ct = static_cast<std::size_t>(C) * tiles;
    const std::size_t mt = static_cast<std::size_t>(M) * tiles;
    // The lambdas capture plain pointers taken after the resizes; naming the thread_local vectors
    // inside them would select the running thread's own buffers.
    std::vector<float> &U = u_planes, &V = v_planes, &P = m_planes;
    U.resize(16 * mc);
    V.resize(16 * ct);
    P.resize(16 * mt);
    float *u = U.data(), *v = V.data(), *p = P.data();

    parallel_for(
        M,
        [&](long m) {
            float block[16];
            for (int c = 0; c < C; ++c) {
                filter_transform(weights + (static_cast<std::size_t>(m) * C + c) * 9, block);
                // Each filter writes only its own row m in every plane, so items never overlap.
                for (int xi = 0; xi < 16; ++xi) u[xi * mc + static_cast<std::size_t>(m) * C + c] = block[xi];
            }
        },
        2);
    parallel_for(
        C,
        [&](long c) {
            const float *plane = in + static_cast<std::size_t>(c) * H * W;
            float d[4][4], block[16];
            for (int ty = 0; ty < th; ++ty)
                for (int tx = 0; tx < tw; ++tx) {
                    for (int r = 0; r < 4; ++r) {
                        // Blocks start one pixel before their output and advance by two, so
                        // neighbours share two rows: -1 to 2, then 1 to 4.
                        const int y = 2 * ty - 1 + r;
                        for (int s = 0; s < 4; ++s) {
                            const int x = 2 * tx - 1 + s;
                            d[r][s] = y >= 0 && y < H && x >= 0 && x < W ? plane[y * W + x] : 0.0f;
                        }
                    }
                    input_transform(d, block);
                    const std::size_t t = static_cast<std::size_t>(ty) * tw + tx;
                    for (int xi = 0; xi < 16; ++xi) v[xi * ct + static_cast<std::size_t>(c) * tiles + t] = block[xi];
                }
        },
        2);
    // The epilogue has to wait for the output transform, since an activation on transformed
    // products would not equal one on pixels.
    for (int xi = 0; xi < 16; ++xi)
        gemm_fused(M, tiles, C, u + xi * mc, C, v + xi * ct, tiles, p + xi * mt, tiles, false, nullptr);
    parallel_for(
        M,
        [&](long m) {
            const float scale = ep && ep->scale ? ep->scale[m] : 1.0f, bias = ep && ep->bias ? ep->bias[m] : 0.0f;
            float *plane = out + static_cast<std::size_t>(m) * H * W;
            float block[16], y[2][2];
            for (int ty = 0; ty < th; ++ty) {
                for (int tx = 0; tx < tw; ++tx) {
                    const std::size_t t = static_cast<std::size_t>(m) * tiles + static_cast<std::size_t>(ty) * tw + tx;
                    for (int xi = 0; xi < 16; ++xi) block[xi] = p[xi * mt + t];
                    output_transform(block, y);
                    // The bounds drop the tile's surplus row or column when H or W is odd.
                    for (int r = 0; r < 2 && 2 * ty + r < H; ++r)
                        for (int s = 0; s < 2 && 2 * tx + s < W; ++s)
                            plane[(2 * ty + r) * W + 2 * tx + s] = finish(y[r][s], ep, scale, bias);
                }
                // Runs once all tiles of this row are written, so apply receives complete rows of
                // W values, each exactly once.
                if (ep && ep->activation == FusedActivation::kCustom)
                    for (int r = 0; r < 2 && 2 * ty + r < H; ++r) ep->apply(plane + (2 * ty + r) * W, W, ep->ctx);
            }
        },
        2);
}
