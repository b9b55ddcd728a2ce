// Shared memory of the host back end and its race check. Every block's shared memory (the launch's dynamic
// bytes and the arrays its kernels declare with QX_SHARED) lies in one arena of pages per OS thread. With the
// race check on, the arena of a checked block is read- and write-protected while its threads run: every access
// faults, is recorded with the thread that made it, and is then let through for one instruction (single step).
// A location written by one thread and read or written by another in the same barrier interval (and not ordered
// by a warp synchronisation of their common warp) is a race. Atomics are not recorded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gpu_host {

// ---- Arena.
// Starts a block: the dynamic region gets `dynamic_bytes`, static arrays are placed again on first use.
// With `poison` the used bytes start as 0xff (NaN floats), so that a read before any write shows.
void arena_begin_block(std::size_t dynamic_bytes, bool poison);
void *arena_dynamic();

// ---- Race check of one block, on the calling OS thread.
// Protects the arena and starts recording; `threads` is the block's thread count.
void race_begin_block(unsigned threads);
// The thread (flat index) that runs from now on, and the generation of its warp's synchronisations.
void race_set_thread(unsigned flat, const unsigned *warp_generation);
// A block barrier was passed: a new interval starts.
void race_next_interval();
// Unprotects the arena; returns true when a race was found, with its report in `message`.
bool race_end_block(char *message, std::size_t size);
// Installs the fault and single-step handlers (once).
void race_install_handlers();

}  // namespace gpu_host
