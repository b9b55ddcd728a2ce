// Masks of the first lanes of a 16-float vector, for the kernels' ragged ends.
#pragma once

#include <immintrin.h>

// The mask of the first n lanes: none for n <= 0, all for n >= 16.
inline __mmask16 first_lanes(int n) { return static_cast<__mmask16>(n <= 0 ? 0 : n >= 16 ? 0xffff : (1u << n) - 1u); }
