// Sixteen-lane float vectors, element-wise passes and fixed-order sums over them whose results do not depend on
// how the work is split over threads; and when a pass is worth waking the library's workers.
#pragma once

#include <omp.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

#include "core/parallel.h"

// Below this many values a pass is not worth waking the workers for; inside an OpenMP parallel region (a caller
// running layers or images on threads of its own) passes stay on the calling thread.
inline bool worth_threads(long values) { return values >= (1L << 15) && !omp_in_parallel(); }

// f(i) for every i in [0, n), spread over the library's workers when `threads` is set. The training passes go
// through this one place; they split their work so that no result depends on which thread runs an index.
template <class F>
void for_each_index(long n, bool threads, F &&f) {
    parallel_for(n, f, threads ? 2 : std::numeric_limits<long>::max());
}

// Sixteen float lanes as two halves of eight; the compiler maps each half onto whatever vector registers the
// target has, lane for lane. As one 64-byte vector type, GCC kept the lanes on the stack on AVX2 (sums added
// through memory) and compared them a lane at a time through general registers; halves of 32 bytes stay in
// registers there and are split into pairs of 16 on the base instruction set. The operators are element-wise and
// always inlined into the pass that uses them, so no lanes cross a call (whose vector ABI would depend on the
// target: hence the silenced note on it).
typedef float lanes8 __attribute__((vector_size(32)));
typedef int ilanes8 __attribute__((vector_size(32)));
struct lanes16 {
    lanes8 half[2];
    float operator[](int j) const { return half[j / 8][j % 8]; }
    void add(int j, float v) { half[j / 8][j % 8] += v; }
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#define QX_LANES_OPERATOR(op)                                                                                   \
    __attribute__((always_inline)) inline lanes16 operator op(const lanes16 &a, const lanes16 &b) {            \
        return {{a.half[0] op b.half[0], a.half[1] op b.half[1]}};                                            \
    }                                                                                                          \
    __attribute__((always_inline)) inline lanes16 operator op(const lanes16 &a, float b) {                     \
        return {{a.half[0] op b, a.half[1] op b}};                                                             \
    }                                                                                                          \
    __attribute__((always_inline)) inline lanes16 &operator op##=(lanes16 &a, const lanes16 &b) {              \
        a.half[0] op##= b.half[0];                                                                             \
        a.half[1] op##= b.half[1];                                                                             \
        return a;                                                                                              \
    }
QX_LANES_OPERATOR(+)
QX_LANES_OPERATOR(-)
QX_LANES_OPERATOR(*)
#undef QX_LANES_OPERATOR
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
// Half by half: one 64-byte copy went through the stack in pieces of 16 bytes, each reread whole.
__attribute__((always_inline)) inline void load_lanes(lanes16 &v, const float *p) {
    std::memcpy(&v.half[0], p, sizeof v.half[0]);
    std::memcpy(&v.half[1], p + 8, sizeof v.half[1]);
}
__attribute__((always_inline)) inline void store_lanes(float *p, const lanes16 &v) {
    std::memcpy(p, &v.half[0], sizeof v.half[0]);
    std::memcpy(p + 8, &v.half[1], sizeof v.half[1]);
}

// An element-wise pass over n positions: vec(i) for i = 0, 16, 32, ... while 16 positions remain (on lanes16),
// then one(i) for each remaining position.
template <typename Vec, typename One>
__attribute__((always_inline)) inline void for_lanes(int n, Vec vec, One one) {
    int i = 0;
    for (; i + 16 <= n; i += 16) vec(i);
    for (; i < n; ++i) one(i);
}

// N sums over the `planes` runs of `spatial` consecutive positions starting at first(p). Within a run, position
// i goes to float lane i % 16 (vec(k, acc) adds the N terms of positions k..k+15 into acc[0..N-1], one(k) gives
// those of position k alone);
// each run's lanes are then added into double lanes, and the double lanes pairwise at the end. The order is fixed
// by the shape alone, so a sum is the same whatever the thread computing it, and the float chains of a run are
// short enough to stay accurate. Always inlined, so that a caller built for wide vectors runs the sums on them.
template <int N, typename First, typename Vec, typename One>
__attribute__((always_inline)) inline std::array<double, N> lane_sums(int planes, int spatial, First first, Vec vec,
                                                                      One one) {
    double total[N][16] = {};
    for (int p = 0; p < planes; ++p) {
        const std::size_t base = first(p);
        lanes16 acc[N] = {};
        int i = 0;
        for (; i + 16 <= spatial; i += 16) vec(base + i, acc);
        for (int j = 0; i < spatial; ++i, ++j) {
            const std::array<float, N> t = one(base + i);
            for (int n = 0; n < N; ++n) acc[n].add(j, t[n]);
        }
        for (int n = 0; n < N; ++n)
            for (int j = 0; j < 16; ++j) total[n][j] += acc[n][j];
    }
    std::array<double, N> sums{};
    for (int n = 0; n < N; ++n) {
        const double *t = total[n];
        double pair[8];
        for (int j = 0; j < 8; ++j) pair[j] = t[2 * j] + t[2 * j + 1];
        sums[n] = ((pair[0] + pair[1]) + (pair[2] + pair[3])) + ((pair[4] + pair[5]) + (pair[6] + pair[7]));
    }
    return sums;
}
