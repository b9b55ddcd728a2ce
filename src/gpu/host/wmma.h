// Warp matrix operations on the host back end: the 1-bit 8 x 8 x 128 tiles (exclusive or, population count)
// of the tensor cores, and integer accumulators. Every lane of the warp holds the whole tile; loads and
// stores synchronise the warp as the GPU's do, and only lane 0 writes a stored tile.
#pragma once

#include <cstdint>
#include <cstring>

#include "gpu/host/device.h"

namespace nvcuda {
namespace wmma {
struct matrix_a {};
struct matrix_b {};
struct accumulator {};
struct row_major {};
struct col_major {};
enum layout_t { mem_row_major, mem_col_major };
namespace experimental {
namespace precision {
struct b1 {};
}  // namespace precision
enum bmmaBitOp { bmmaBitOpXOR = 1, bmmaBitOpAND = 2 };
enum bmmaAccumulateOp { bmmaAccumulateOpPOPC = 1 };
}  // namespace experimental

template <typename Use, int M, int N, int K, typename T, typename Layout = void>
class fragment;

// An 8 x 128 (matrix_a, rows) or 128 x 8 (matrix_b, columns) tile of bits: 8 lines of four 32-bit words.
template <typename Use, typename Layout>
class fragment<Use, 8, 8, 128, experimental::precision::b1, Layout> {
public:
    std::uint32_t lines[8][4];
};

template <>
class fragment<accumulator, 8, 8, 128, int, void> {
public:
    static constexpr int num_elements = 64;
    int x[64];  // row-major 8 x 8
};

inline void fill_fragment(fragment<accumulator, 8, 8, 128, int, void> &f, int value) {
    for (int &v : f.x) v = value;
}

// Bits of line l start at bit l x ldm of the array (ldm in bits, a multiple of 128).
template <typename Use, typename Layout>
inline void load_matrix_sync(fragment<Use, 8, 8, 128, experimental::precision::b1, Layout> &f, const void *p,
                             unsigned ldm) {
    __syncwarp();
    const unsigned char *bytes = static_cast<const unsigned char *>(p);
    for (unsigned l = 0; l < 8; ++l) std::memcpy(f.lines[l], bytes + l * (ldm / 8), 16);
    __syncwarp();
}

inline void load_matrix_sync(fragment<accumulator, 8, 8, 128, int, void> &f, const int *p, unsigned ldm, layout_t layout) {
    __syncwarp();
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < 8; ++c) f.x[r * 8 + c] = layout == mem_row_major ? p[r * ldm + c] : p[c * ldm + r];
    __syncwarp();
}

inline void store_matrix_sync(int *p, const fragment<accumulator, 8, 8, 128, int, void> &f, unsigned ldm, layout_t layout) {
    __syncwarp();
    if (gpu_host::lane_id() == 0)
        for (unsigned r = 0; r < 8; ++r)
            for (unsigned c = 0; c < 8; ++c) (layout == mem_row_major ? p[r * ldm + c] : p[c * ldm + r]) = f.x[r * 8 + c];
    __syncwarp();
}

// d[r][c] = c_in[r][c] + popcount(op(row r of a, column c of b)).
inline void bmma_sync(fragment<accumulator, 8, 8, 128, int, void> &d,
                      const fragment<matrix_a, 8, 8, 128, experimental::precision::b1, row_major> &a,
                      const fragment<matrix_b, 8, 8, 128, experimental::precision::b1, col_major> &b,
                      const fragment<accumulator, 8, 8, 128, int, void> &c,
                      experimental::bmmaBitOp op = experimental::bmmaBitOpXOR,
                      experimental::bmmaAccumulateOp = experimental::bmmaAccumulateOpPOPC) {
    fragment<accumulator, 8, 8, 128, int, void> out;
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col) {
            int count = 0;
            for (int w = 0; w < 4; ++w) {
                std::uint32_t bits = op == experimental::bmmaBitOpAND ? (a.lines[r][w] & b.lines[col][w])
                                                                      : (a.lines[r][w] ^ b.lines[col][w]);
                count += __builtin_popcount(bits);
            }
            out.x[r * 8 + col] = c.x[r * 8 + col] + count;
        }
    d = out;
}
}  // namespace wmma
}  // namespace nvcuda
