// The bits of a byte in reverse order, for host and device code: bit by bit, and two forms of the
// multiply-and-mask trick (the same formula). Included by .cu modules (it needs the kernel language of
// src/gpu/gpu.h).
#pragma once

#include "gpu/gpu.h"

__host__ __device__ inline unsigned char reverse_byte(unsigned char a) {
    unsigned char r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<unsigned char>(r | ((a >> i & 1) << (7 - i)));
    return r;
}
__host__ __device__ inline unsigned char reverse_byte_2(unsigned char a) {
    return static_cast<unsigned char>(((a * 0x0802u & 0x22110u) | (a * 0x8020u & 0x88440u)) * 0x10101u >> 16);
}
__host__ __device__ inline unsigned char reverse_8_bit(unsigned char a) { return reverse_byte_2(a); }
