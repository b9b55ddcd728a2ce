// Fibers of the host back end: stacks with guards (and a clear report when a thread runs past one), and the
// context switch.
#include "gpu/host/fiber.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gpu/host/internal.h"

#if QX_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// glibc's swapcontext saves and restores the signal mask, a system call on every switch: a block of 512
// threads with ten barriers would make ten thousand of them. On x86-64 a fiber switch is a few instructions
// instead: the callee-saved registers and the stack pointer. The SSE and x87 control words are not switched:
// kernels never change them, so every fiber of an OS thread has that thread's (loading them costs more than
// all the rest of a switch).
#if QX_FAST_FIBERS
extern "C" void qx_gpu_host_fiber_switch(void **save_sp, void *load_sp);
asm(R"(
    .pushsection .text
    .p2align 4
    .globl qx_gpu_host_fiber_switch
    .hidden qx_gpu_host_fiber_switch
    .type qx_gpu_host_fiber_switch, @function
qx_gpu_host_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size qx_gpu_host_fiber_switch, .-qx_gpu_host_fiber_switch
    .popsection
)");
#endif

namespace gpu_host {

namespace {

#if QX_FIBER_ASAN || QX_FIBER_TSAN
constexpr std::size_t fiber_stack_size = 576 * 1024;
#else
constexpr std::size_t fiber_stack_size = 256 * 1024;
#endif
// Wide enough that a large frame cannot step over it into the neighbouring stack (code compiled without
// stack-clash probes moves the stack pointer by a whole frame at once).
constexpr std::size_t guard_size = 64 * 1024;
constexpr std::size_t usable_stack_size = fiber_stack_size - guard_size;
// Stacks lie a power of two apart, so their tops would all fall into the same cache sets and every switch
// would miss: each fiber starts its stack a different number of cache lines below the top (up to 16 KiB).
constexpr std::size_t stack_colour(unsigned thread) { return (thread * 1088u) % 16384u; }

// Stacks are kept per OS thread and reused by later blocks; the lowest pages are a guard.
struct StackPool;
void watch_for_overflow(StackPool &pool);
void stop_watching(StackPool &pool);

struct StackPool {
    std::vector<char *> stacks;
    char *signal_stack = nullptr;  // where the overflow report runs, since the fiber's own stack is full
    ~StackPool() {
        stop_watching(*this);
        for (char *s : stacks) munmap(s, fiber_stack_size);
    }
    char *get(std::size_t i) {
        if (stacks.empty()) watch_for_overflow(*this);
        while (stacks.size() <= i) {
            void *p = mmap(nullptr, fiber_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            if (p == MAP_FAILED) host_fatal("cannot map a fiber stack");
            mprotect(p, guard_size, PROT_NONE);
            stacks.push_back(static_cast<char *>(p));
        }
        return stacks[i];
    }
    bool in_guard(const void *address) const {
        auto a = reinterpret_cast<std::uintptr_t>(address);
        for (char *s : stacks)
            if (a >= reinterpret_cast<std::uintptr_t>(s) && a < reinterpret_cast<std::uintptr_t>(s) + guard_size) return true;
        return false;
    }
};

// A kernel thread that runs past its fiber stack hits the guard page: say so instead of a bare segmentation
// fault. (The sanitizers report overflows themselves and keep their own handlers.)
#if !QX_FIBER_ASAN && !QX_FIBER_TSAN
constexpr std::size_t signal_stack_size = 64 * 1024;
thread_local StackPool *watched_pool = nullptr;  // trivially destructible: safe to read in the handler
struct sigaction previous_segv_action;
std::once_flag segv_handler_once;
char overflow_message[192];
std::size_t overflow_message_length = 0;

void on_segv(int, siginfo_t *info, void *) {
    if (watched_pool && watched_pool->in_guard(info->si_addr)) {
        (void)!write(STDERR_FILENO, overflow_message, overflow_message_length);
        std::abort();
    }
    // Not a fiber overflow: the previous handler (or the default action) takes the fault when it repeats.
    sigaction(SIGSEGV, &previous_segv_action, nullptr);
}

void watch_for_overflow(StackPool &pool) {
    std::call_once(segv_handler_once, [] {
        int n = std::snprintf(overflow_message, sizeof overflow_message,
                              "gpu_host: a kernel thread overflowed its fiber stack (%zu KiB): its local arrays or its "
                              "recursion are too large for the host back end\n",
                              (usable_stack_size - stack_colour(255)) / 1024);
        overflow_message_length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof overflow_message - 1) : 0;
        struct sigaction action {};
        action.sa_sigaction = on_segv;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &previous_segv_action);
    });
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        watched_pool = &pool;  // the thread has a signal stack of its own already
        return;
    }
    void *p = mmap(nullptr, signal_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t alternate{};
    alternate.ss_sp = p;
    alternate.ss_size = signal_stack_size;
    if (sigaltstack(&alternate, nullptr) != 0) {
        munmap(p, signal_stack_size);
        return;
    }
    pool.signal_stack = static_cast<char *>(p);
    watched_pool = &pool;
}

void stop_watching(StackPool &pool) {
    if (watched_pool == &pool) watched_pool = nullptr;
    if (!pool.signal_stack) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(pool.signal_stack, signal_stack_size);
    pool.signal_stack = nullptr;
}
#else
void watch_for_overflow(StackPool &) {}
void stop_watching(StackPool &) {}
#endif
thread_local StackPool stack_pool;

}  // namespace

void switch_context(FiberContext &from, FiberContext &to) {
#if QX_FIBER_TSAN
    __tsan_switch_to_fiber(to.tsan, 0);
#endif
#if QX_FAST_FIBERS
    qx_gpu_host_fiber_switch(&from.sp, to.sp);
#else
    swapcontext(&from.uc, &to.uc);
#endif
}

// Prepares a context that starts `entry` (which never returns) on the given stack.
void make_context(FiberContext &c, char *stack, std::size_t size, void (*entry)()) {
#if QX_FAST_FIBERS
    // The frame qx_gpu_host_fiber_switch pops: r15..r12, rbx, rbp, then the return address, which is the
    // entry; above it a null return address ends backtraces. After the return the stack pointer is 8 modulo
    // 16, as at the start of any called function.
    auto top = (reinterpret_cast<std::uintptr_t>(stack) + size) & ~std::uintptr_t{15};
    auto *words = reinterpret_cast<std::uint64_t *>(top) - 8;
    for (int r = 0; r < 6; ++r) words[r] = 0;
    words[6] = reinterpret_cast<std::uint64_t>(entry);
    words[7] = 0;
    c.sp = words;
#else
    getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = stack;
    c.uc.uc_stack.ss_size = size;
    c.uc.uc_link = nullptr;
    makecontext(&c.uc, entry, 0);
#endif
#if QX_FIBER_TSAN
    c.tsan = __tsan_create_fiber(0);
#endif
}

void drop_context(FiberContext &c) {
#if QX_FIBER_TSAN
    if (c.tsan) __tsan_destroy_fiber(c.tsan);
    c.tsan = nullptr;
#else
    (void)c;
#endif
}

void adopt_current(FiberContext &c) {
#if QX_FIBER_TSAN
    c.tsan = __tsan_get_current_fiber();
#else
    (void)c;
#endif
}

char *fiber_stack(unsigned i, std::size_t *size) {
    *size = usable_stack_size - stack_colour(i);
    return stack_pool.get(i) + guard_size;
}

}  // namespace gpu_host
