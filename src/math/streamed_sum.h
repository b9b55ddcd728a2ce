// The sum of two arrays into a third that the pass writes once and no longer needs in the caches: its whole
// cache lines stored past them, with no read of each line before it is written.
#pragma once

// out[i] = a[i] + b[i] for i in [0, n). On processors with AVX-512 the lines of out that lie wholly inside it go
// past the caches (a fence at the end orders them before whatever the caller does next); elsewhere, and for the
// partial lines at its ends, plain stores. The same values as the plain sum.
void add_arrays_streamed(const float *a, const float *b, float *out, long n);
void add_arrays_streamed_avx512(const float *a, const float *b, float *out, long n);

// Whether outputs of this many floats are worth storing past the caches.
bool streamed_sum_pays(long n);
