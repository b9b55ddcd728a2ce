// Fibers of the host back end: one stack per thread of a block, and the switch between those threads at
// barriers and warp operations.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define QX_FIBER_ASAN 1
#else
#define QX_FIBER_ASAN 0
#endif
#if defined(__SANITIZE_THREAD__)
#define QX_FIBER_TSAN 1
#else
#define QX_FIBER_TSAN 0
#endif
#if defined(__x86_64__)
#define QX_FAST_FIBERS 1
#else
#define QX_FAST_FIBERS 0
#include <ucontext.h>
#endif

namespace gpu_host {

// A saved execution context: where a fiber (or the scheduler) goes on when it is switched to.
struct FiberContext {
#if QX_FAST_FIBERS
    void *sp = nullptr;
#else
    ucontext_t uc;
#endif
#if QX_FIBER_TSAN
    void *tsan = nullptr;
#endif
};

// Saves the running context in `from` and continues `to`.
void switch_context(FiberContext &from, FiberContext &to);
// Prepares a context that starts `entry` (which never returns) on the given stack.
void make_context(FiberContext &c, char *stack, std::size_t size, void (*entry)());
// Forgets a context made by make_context once its fiber has finished.
void drop_context(FiberContext &c);
// Makes `c` stand for the running context (the scheduler's), before the first switch away from it.
void adopt_current(FiberContext &c);
// The stack of thread i of a block run by the calling OS thread (kept and reused by later blocks), and the
// bytes of it a fiber may use.
char *fiber_stack(unsigned i, std::size_t *size);

}  // namespace gpu_host
