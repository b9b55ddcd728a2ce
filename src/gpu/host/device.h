// Kernel execution on the host: the built-in variables, qualifiers, barriers, warp operations, atomics and
// intrinsics that the system's kernels use, so that g++ compiles the .cu modules as C++ and runs them on the CPU.
// Blocks run in parallel on a thread pool. The threads of a block run as a plain loop, or as fibers when the
// kernel uses barriers or warp operations, so that every thread reaches a barrier before any passes it.
#pragma once

#include <math.h>  // the C math functions (expf, isnan, ...) in the global namespace, as device code has them

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "gpu/host/runtime.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __constant__ static
// A block's threads share one OS thread, blocks never do: thread-local statics are per-block shared memory.
#define __shared__ static thread_local
// Dynamic shared memory of the launch, as an array of T: `extern __shared__ T name[]` on a GPU.
#define QX_DYNAMIC_SHARED(T, name) T *name = static_cast<T *>(::gpu_host::dynamic_shared())
// A shared array of the block: `__shared__ T name[count]` on a GPU. Here it lies in the block's shared memory
// arena beside the dynamic bytes, where the race check sees it (a bare __shared__ variable is a thread-local
// static that the check cannot watch).
#define QX_SHARED(T, name, count)                                                                        \
    static const char qx_shared_key_##name = 0;                                                         \
    T(&name)[count] = *static_cast<T(*)[count]>(                                                         \
        ::gpu_host::static_shared(&qx_shared_key_##name, sizeof(T) * static_cast<std::size_t>(count), alignof(T)))
// First statement of a kernel whose barriers or warp operations depend on its data or its block: the
// threads then always run as fibers.
#define QX_USES_BARRIERS() ::gpu_host::note_barrier_use()

namespace gpu_host {
struct ThreadContext {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};
// Read by every thread of every kernel: constant-initialised (no per-access initialisation check) and in the
// initial-exec model (no call to find it, also in the shared library; it is only 48 bytes of static TLS).
#define QX_CONTEXT_TLS thread_local constinit __attribute__((tls_model("initial-exec")))
extern QX_CONTEXT_TLS ThreadContext context;

void *dynamic_shared();
void *static_shared(const void *key, std::size_t bytes, std::size_t alignment);
// Set while an atomic runs, so that the race check leaves its accesses out.
extern QX_CONTEXT_TLS bool in_atomic;
struct AtomicScope {
    AtomicScope() { in_atomic = true; }
    ~AtomicScope() { in_atomic = false; }
    AtomicScope(const AtomicScope &) = delete;
    AtomicScope &operator=(const AtomicScope &) = delete;
};
void note_barrier_use();
void sync_block();
// Exchanges one 64-bit word among the lanes of mask: every lane gives `mine` and gets lane `source`'s word.
std::uint64_t warp_exchange(unsigned mask, std::uint64_t mine, int source);
unsigned warp_ballot(unsigned mask, bool predicate);
void sync_warp(unsigned mask);
unsigned lane_id();

// Type-erased body of one launch: runs the kernel for the thread whose indexes are in `context`.
struct KernelBody {
    virtual ~KernelBody() = default;
    virtual void run_thread() const = 0;
    mutable std::atomic<unsigned> references{0};
};
// Shared ownership of a body by its launch and the graphs that recorded it. Counted by hand: std::shared_ptr
// would make the shared library export the typeinfo of the standard library's control blocks.
class BodyRef {
public:
    explicit BodyRef(const KernelBody *body) : body_(body) { retain(); }
    BodyRef(const BodyRef &other) : body_(other.body_) { retain(); }
    BodyRef &operator=(const BodyRef &) = delete;
    ~BodyRef() {
        if (body_ && body_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete body_;
    }
    const KernelBody &operator*() const { return *body_; }

private:
    void retain() {
        if (body_) body_->references.fetch_add(1, std::memory_order_relaxed);
    }
    const KernelBody *body_;
};
void launch(const void *kernel, dim3 grid, dim3 block, std::size_t shared, cudaStream_t stream, const BodyRef &body,
            const void *const *pointers, std::size_t pointer_count);

template <typename... P>
struct BoundKernel final : KernelBody {
    void (*function)(P...);
    std::tuple<std::decay_t<P>...> arguments;
    template <typename... A>
    explicit BoundKernel(void (*f)(P...), A &&...a) : function(f), arguments(std::forward<A>(a)...) {}
    void run_thread() const override { std::apply(function, arguments); }
};

template <typename T>
inline void collect_pointer(const T &value, const void **out, std::size_t &count) {
    if constexpr (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>)
        out[count++] = static_cast<const void *>(value);
    else
        (void)value, (void)out, (void)count;
}

template <typename... P, typename... A>
inline void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, std::size_t shared, cudaStream_t stream,
                          A &&...args) {
    static_assert(sizeof...(P) == sizeof...(A), "kernel argument count");
    auto *body = new BoundKernel<P...>(kernel, std::forward<A>(args)...);
    BodyRef reference(body);
    const void *pointers[sizeof...(P) + 1] = {};
    std::size_t count = 0;
    std::apply([&](const auto &...a) { (collect_pointer(a, pointers, count), ...); }, body->arguments);
    launch(reinterpret_cast<const void *>(kernel), grid, block, shared, stream, reference, pointers, count);
}

template <typename T>
inline T from_word(std::uint64_t word) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, &word, sizeof(T));
    return value;
}
template <typename T>
inline std::uint64_t to_word(T value) {
    std::uint64_t word = 0;
    std::memcpy(&word, &value, sizeof(T));
    return word;
}
}  // namespace gpu_host

#define threadIdx (::gpu_host::context.thread_idx)
#define blockIdx (::gpu_host::context.block_idx)
#define blockDim (::gpu_host::context.block_dim)
#define gridDim (::gpu_host::context.grid_dim)
constexpr int warpSize = 32;

inline void __syncthreads() { gpu_host::sync_block(); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { gpu_host::sync_warp(mask); }
inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Warp shuffles: the source lane is taken within groups of `width` lanes, as on the GPU.
template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
    int lane = static_cast<int>(gpu_host::lane_id());
    int source = (lane & ~(width - 1)) + (src_lane & (width - 1));
    return gpu_host::from_word<T>(gpu_host::warp_exchange(mask, gpu_host::to_word(var), source));
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    int lane = static_cast<int>(gpu_host::lane_id());
    int source = lane + static_cast<int>(delta);
    if ((source & ~(width - 1)) != (lane & ~(width - 1))) source = lane;
    return gpu_host::from_word<T>(gpu_host::warp_exchange(mask, gpu_host::to_word(var), source));
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    int lane = static_cast<int>(gpu_host::lane_id());
    int source = lane - static_cast<int>(delta);
    if (source < (lane & ~(width - 1))) source = lane;
    return gpu_host::from_word<T>(gpu_host::warp_exchange(mask, gpu_host::to_word(var), source));
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
    int lane = static_cast<int>(gpu_host::lane_id());
    int source = lane ^ lane_mask;
    if ((source & ~(width - 1)) != (lane & ~(width - 1))) source = lane;
    return gpu_host::from_word<T>(gpu_host::warp_exchange(mask, gpu_host::to_word(var), source));
}
inline unsigned __ballot_sync(unsigned mask, int predicate) { return gpu_host::warp_ballot(mask, predicate != 0); }
inline int __all_sync(unsigned mask, int predicate) {
    return gpu_host::warp_ballot(mask, predicate != 0) == (mask & gpu_host::warp_ballot(mask, true));
}
inline int __any_sync(unsigned mask, int predicate) { return gpu_host::warp_ballot(mask, predicate != 0) != 0; }
// The lanes the thread's warp has (threads of a block run converged here): no synchronisation, as on the GPU.
inline unsigned __activemask() {
    unsigned threads = blockDim.x * blockDim.y * blockDim.z;
    unsigned first = (threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)) / 32 * 32;
    unsigned lanes = threads - first < 32 ? threads - first : 32;
    return lanes == 32 ? 0xffffffffu : (1u << lanes) - 1;
}

// Atomics: read-modify-write on device memory, returning the old value, for exactly the types the GPU offers
// (so that an argument converts as it would under nvcc).
namespace gpu_host {
template <typename T>
inline std::atomic_ref<T> atomic(T *address) {
    return std::atomic_ref<T>(*address);
}
// Stores value while replaces(old, value) holds for the stored old one; returns the old value.
template <typename T, typename Replaces>
inline T atomic_replace_while(T *address, T value, Replaces replaces) {
    std::atomic_ref<T> ref(*address);
    T old = ref.load(std::memory_order_relaxed);
    while (replaces(old, value) && !ref.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}
template <typename T>
inline T atomic_max(T *address, T value) {
    return atomic_replace_while(address, value, [](T old, T v) { return old < v; });
}
template <typename T>
inline T atomic_min(T *address, T value) {
    return atomic_replace_while(address, value, [](T old, T v) { return v < old; });
}
template <typename T>
inline T atomic_cas(T *address, T compare, T value) {
    AtomicScope scope;
    std::atomic_ref<T>(*address).compare_exchange_strong(compare, value, std::memory_order_relaxed);
    return compare;
}
}  // namespace gpu_host

#define QX_ATOMIC_RMW(name, T, op) \
    inline T name(T *address, T value) {                                                          \
        gpu_host::AtomicScope scope;                                                              \
        return gpu_host::atomic(address).op(value, std::memory_order_relaxed);                    \
    }
QX_ATOMIC_RMW(atomicAdd, int, fetch_add)
QX_ATOMIC_RMW(atomicAdd, unsigned, fetch_add)
QX_ATOMIC_RMW(atomicAdd, unsigned long long, fetch_add)
QX_ATOMIC_RMW(atomicAdd, float, fetch_add)
QX_ATOMIC_RMW(atomicAdd, double, fetch_add)
QX_ATOMIC_RMW(atomicSub, int, fetch_sub)
QX_ATOMIC_RMW(atomicSub, unsigned, fetch_sub)
QX_ATOMIC_RMW(atomicExch, int, exchange)
QX_ATOMIC_RMW(atomicExch, unsigned, exchange)
QX_ATOMIC_RMW(atomicExch, unsigned long long, exchange)
QX_ATOMIC_RMW(atomicExch, float, exchange)
QX_ATOMIC_RMW(atomicAnd, int, fetch_and)
QX_ATOMIC_RMW(atomicAnd, unsigned, fetch_and)
QX_ATOMIC_RMW(atomicAnd, unsigned long long, fetch_and)
QX_ATOMIC_RMW(atomicOr, int, fetch_or)
QX_ATOMIC_RMW(atomicOr, unsigned, fetch_or)
QX_ATOMIC_RMW(atomicOr, unsigned long long, fetch_or)
QX_ATOMIC_RMW(atomicXor, int, fetch_xor)
QX_ATOMIC_RMW(atomicXor, unsigned, fetch_xor)
QX_ATOMIC_RMW(atomicXor, unsigned long long, fetch_xor)
#undef QX_ATOMIC_RMW
#define QX_ATOMIC_CALL(name, T, f) \
    inline T name(T *address, T value) {       \
        gpu_host::AtomicScope scope;           \
        return gpu_host::f(address, value);    \
    }
QX_ATOMIC_CALL(atomicMax, int, atomic_max)
QX_ATOMIC_CALL(atomicMax, unsigned, atomic_max)
QX_ATOMIC_CALL(atomicMax, long long, atomic_max)
QX_ATOMIC_CALL(atomicMax, unsigned long long, atomic_max)
QX_ATOMIC_CALL(atomicMin, int, atomic_min)
QX_ATOMIC_CALL(atomicMin, unsigned, atomic_min)
QX_ATOMIC_CALL(atomicMin, long long, atomic_min)
QX_ATOMIC_CALL(atomicMin, unsigned long long, atomic_min)
#undef QX_ATOMIC_CALL
inline int atomicCAS(int *address, int compare, int value) { return gpu_host::atomic_cas(address, compare, value); }
inline unsigned atomicCAS(unsigned *address, unsigned compare, unsigned value) {
    return gpu_host::atomic_cas(address, compare, value);
}
inline unsigned long long atomicCAS(unsigned long long *address, unsigned long long compare, unsigned long long value) {
    return gpu_host::atomic_cas(address, compare, value);
}

// Integer and bit intrinsics.
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned __brev(unsigned x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return (x >> 16) | (x << 16);
}
template <typename T>
inline T __ldg(const T *address) {
    return *address;
}

// Float intrinsics: the fast forms compute the accurate value here (the GPU's approximations are not modelled).
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __tanf(float x) { return std::tan(x); }
inline float __fdividef(float x, float y) { return x / y; }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : (x == x ? x : 0.0f)); }
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline int __float2int_rn(float x) { return static_cast<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline unsigned __float2uint_rn(float x) { return static_cast<unsigned>(std::nearbyint(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned x) { return static_cast<float>(x); }
inline int __float_as_int(float x) { return gpu_host::from_word<int>(gpu_host::to_word(x)); }
inline float __int_as_float(int x) { return gpu_host::from_word<float>(gpu_host::to_word(x)); }
inline unsigned __float_as_uint(float x) { return gpu_host::from_word<unsigned>(gpu_host::to_word(x)); }
inline float __uint_as_float(unsigned x) { return gpu_host::from_word<float>(gpu_host::to_word(x)); }
inline int max(int a, int b) { return a > b ? a : b; }
inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline float max(float a, float b) { return std::fmax(a, b); }
inline float min(float a, float b) { return std::fmin(a, b); }

// Half precision: IEEE binary16 with round-to-nearest-even conversions.
struct __half {
    unsigned short x;
};
namespace gpu_host {
unsigned short float_to_half_bits(float value);
float half_bits_to_float(unsigned short bits);
}  // namespace gpu_host
inline __half __float2half(float value) { return __half{gpu_host::float_to_half_bits(value)}; }
inline __half __float2half_rn(float value) { return __half{gpu_host::float_to_half_bits(value)}; }
inline float __half2float(__half value) { return gpu_host::half_bits_to_float(value.x); }
inline unsigned short __half_as_ushort(__half value) { return value.x; }
inline __half __ushort_as_half(unsigned short bits) { return __half{bits}; }
