// Kernels with and without the faults that the host back end's checks (thread orders, race check) are there
// to find: one thread per element, blocks of `block` threads, launched as the system's wrappers launch.
#pragma once

// sums[b] = the sum of block b's elements of x (n a multiple of block, block a power of two), by a tree in a
// shared array; `first_barrier` false leaves out the barrier between filling the array and the first step.
void check_tree_sums_gpu(const float *x, int n, int block, bool first_barrier, float *sums);
// y[i] = x of the next thread of the block (cyclically), through dynamic shared memory, with or without the
// barrier between the write and the read.
void check_rotate_gpu(const float *x, int n, int block, bool barrier, float *y);
// Every thread stores its index into one shared word; thread 0 writes the word to *out after a barrier.
void check_last_writer_gpu(int block, int *out);
// Every thread adds 1 to one shared word atomically; thread 0 writes it to *out after a barrier.
void check_atomic_count_gpu(int block, int *out);
// Lanes exchange through shared memory, ordered by __syncwarp only: y[i] = x[i ^ 1].
void check_warp_exchange_gpu(const float *x, int n, float *y);
// y[i / 2] = x[i]: two threads write each output, so the result depends on their order.
void check_pairs_last_wins_gpu(const float *x, int n, float *y);
